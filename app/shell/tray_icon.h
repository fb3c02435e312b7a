// CTrayIconHandler: the process's message-only window "VeskuTrayWindow" and its notification-area icon.
//
// Model
// - The window is how other instances and the shell extensions reach this process (the instance endpoint
//   carries 30001 and WM_COPYDATA to it); it also receives the icon's clicks (callback 4000, icon id 1000).
// - States 0-6 pick the icon and tooltip; state 4 animates through icons 20-38 on timer 4002. Tooltips
//   hold at most 127 characters: a syncing line that would reach 128 is left out, later ones still tried.
// - A left press waits the double-click time plus 200 ms (timer 4001) before opening the menu, so that a
//   double click shows the main window and no menu; a right press opens the menu at once.
// - The menu is also published to the tray's hosts (SetTrayIconMenu), for panels that show it themselves:
//   when the icon is added, when its state changes and when a host asks before showing it (the callback
//   with WM_INITMENU). Their picks arrive as the menu's own, WM_COMMAND.
// - WM_COPYDATA from another program is read defensively: at most cbData bytes, an even length with a NUL
//   inside, at most 32767 UTF-16 units; anything else answers 0 and posts nothing.
// - Seams: everything the handler reaches outside its window (the application's share list, the shell's
//   opening of folders, menu tracking, the notifier) is a slot of TrayIconSeams; an empty slot is the real one.
//
// Threads: the main thread only (the window's thread); ShowNotification ignores calls from elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/app_messages.h"
#include "platform/gui/shell/menu.h"
#include "platform/gui/shell/tray.h"
#include "platform/gui/window/window.h"
#include "ui/toolkit/dialogs/fading_popup.h"

class IFSGUI;
class CSystrayNotifier;

// The tray window's name, which other instances and the shell extensions look for.
inline constexpr char16_t kTrayWindowName[] = u"VeskuTrayWindow";

// The longest path a WM_COPYDATA record may carry, in UTF-16 units.
inline constexpr size_t kCopyDataMaxPathUnits = 32767;

// Reads the path another program sent in a WM_COPYDATA record: at most cbData bytes, which must be an even
// number holding a NUL; the path is what comes before the first NUL and has at most kCopyDataMaxPathUnits
// units. A record without data carries the empty path. False (path untouched) for anything else.
bool ReadCopyDataPath(const COPYDATASTRUCT& copy, std::u16string* path);

// The icon's identity and callback.
inline constexpr UINT kTrayIconId = 1000;
inline constexpr UINT kTrayCallbackMessage = 4000;
inline constexpr UINT_PTR kTrayClickTimer = 4001;
inline constexpr UINT_PTR kTrayAnimationTimer = 4002;

// Tray states.
enum TrayState : int {
    kTrayStateIdle = 0,
    kTrayStateStarting = 1,
    kTrayStateDisconnected = 2,
    kTrayStateFirstRun = 3,
    kTrayStateSyncing = 4,
    kTrayStateExiting = 5,
    kTrayStatePaused = 6,
};

// Menu commands.
enum TrayCommand : uint32_t {
    kTrayCommandOpen = 23200,
    kTrayCommandWebSite = 23201,
    kTrayCommandShares = 23202,
    kTrayCommandRecent = 23203,
    kTrayCommandPause = 23204,
    kTrayCommandResume = 23205,
    kTrayCommandSettings = 23206,
    kTrayCommandFaq = 23207,
    kTrayCommandExit = 23208,
    kTrayCommandShareBase = 24000,    // + joined share index (below 1000)
    kTrayCommandSyncingBase = 25000,  // + syncing share index (at most 19)
    kTrayCommandRecentBase = 25020,   // + recent change index (at most 9)
};

struct TrayMenuItem {
    std::u16string text;
    uint32_t command = 0;
    bool separator = false;
    bool disabled = false;
    bool isDefault = false;
};

struct TrayJoinedShare {
    std::u16string name;
    std::u16string path;
    uint64_t shareId = 0;
};

struct TraySyncingShare {
    std::u16string line;
    uint32_t index = 0;
    uint64_t shareId = 0;
};

struct TrayIconSeams {
    // The joined shares for the share submenu (empty: none).
    std::function<void(std::vector<TrayJoinedShare>* shares)> collectJoinedShares;
    // Opens the product web site (empty: nothing) and a web address (empty: ShellExecuteW "open").
    std::function<void()> openWebSite;
    std::function<void(const std::u16string& url)> openUrl;
    // Opens a folder in the file manager (empty: ShellExecuteW "explore").
    std::function<void(const std::u16string& folder)> explore;
    // Shows a file selected in its folder (empty: ShowInExplorer).
    std::function<void(const std::u16string& path)> showInExplorer;
    // Whether a file exists (empty: GetFileAttributesW).
    std::function<bool(const std::u16string& path)> fileExists;
    // Closes every share's owned and transient popups (empty: the share model's).
    std::function<void()> closeSharePopups;
    // Tracks the built menu at the point; the pick arrives as WM_COMMAND (empty: TrackPopupMenu).
    std::function<void(HMENU menu, POINT at)> trackMenu;
    // Whether a full-screen window is in the foreground (empty: the foreground window covers its monitor).
    std::function<bool()> fullScreenForeground;
    // The engine's interface (empty: GetAppGUIInterface).
    std::function<IFSGUI*()> gui;
    // Opens the notifier for a notice over the tray window; false when none could be shown (empty: the
    // tray notifier). The handler forgets it when NotifierClosed is called.
    std::function<bool(HWND tray, const TrayNotificationRecord& notice)> openNotifier;
};

class CTrayIconHandler : private JUX::IPopupWithAlphaEffectOwner {
public:
    // The process's handler (made on first use; destroyed at static destruction).
    static CTrayIconHandler& Instance();

    CTrayIconHandler();
    virtual ~CTrayIconHandler();
    CTrayIconHandler(const CTrayIconHandler&) = delete;
    CTrayIconHandler& operator=(const CTrayIconHandler&) = delete;

    void SetSeams(TrayIconSeams seams) { m_seams = std::move(seams); }

    // Makes the message-only window "VeskuTrayWindow" on the calling thread (which becomes the main thread).
    HWND Create(HINSTANCE instance);
    // Deletes the icon when added, closes a notifier and destroys the window.
    void Destroy();
    HWND window() const { return m_window; }

    // Adds the icon (icon 4) and sets state 1. Also after the taskbar was re-created.
    void AddIcon();
    // Removes the icon (NIM_DELETE).
    void DeleteIcon();
    bool IconAdded() const { return m_data.cbSize != 0; }
    void SetState(int state);
    int state() const { return m_state; }
    bool animating() const { return m_animating; }
    int frame() const { return m_frame; }
    bool menuOpen() const { return m_menuOpen; }

    // Opens the notifier for the notice unless on another thread, with the menu open, a notifier showing or a
    // full-screen window in front. Whether a notifier was opened.
    bool ShowNotification(const TrayNotificationRecord& notice);
    // The notifier reports that it has closed.
    void NotifierClosed();
    bool NotifierShowing() const { return m_notifierShowing; }
    // The open notifier made by the handler itself (null with a seam's, or none).
    CSystrayNotifier* notifier() const { return m_notifier.get(); }

    // The lists as the menu last built them (tests).
    const std::vector<TrayMenuItem>& mainItems() const { return m_mainItems; }
    const std::vector<TraySyncingShare>& syncingShares() const { return m_syncingShares; }

    // The frame interval of animation frame i (0-18), in ms.
    static UINT FrameInterval(int frame);

    // Opens the menu at the point (also the cursor's place after a click).
    void OpenMenu(POINT at);
    // Publishes the menu as it would open now to the tray's hosts (not while the menu is open).
    void PublishMenu();
    void RunCommand(uint32_t command);

private:
    // The notifier's window is gone: forget the object once its last message has returned.
    void OnPopupNotify(int value, int cookie) override;
    static LRESULT WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT OnCopyData(WPARAM wParam, LPARAM lParam);
    void RebuildSyncingShares();
    void StopAnimation();
    void SetIcon(int resource);
    // The icon resource at the tray's size, loaded once: the tray's model keeps the handle, not the pixels.
    HICON Icon(int resource);
    void SetTip(const std::u16string& tip);
    // The menu as it opens now (the lists behind its commands refilled); the caller destroys it.
    HMENU MakeMenu();
    HMENU BuildMenu(const std::vector<TrayMenuItem>& items);
    static void SetSubmenu(HMENU menu, uint32_t command, HMENU submenu);
    void PostToMain(UINT message, WPARAM wParam, LPARAM lParam);

    TrayIconSeams m_seams;
    HINSTANCE m_instance = nullptr;
    HWND m_window = nullptr;
    DWORD m_threadId = 0;
    UINT m_taskbarCreated = 0;
    NOTIFYICONDATAW m_data{};
    int m_state = kTrayStateStarting;
    bool m_menuOpen = false;
    bool m_animating = false;
    int m_frame = 0;
    POINT m_clickPoint{};
    bool m_clickPending = false;
    std::vector<TrayMenuItem> m_mainItems;
    std::vector<TrayMenuItem> m_firstRunItems;
    std::vector<TrayJoinedShare> m_joinedShares;
    std::vector<std::u16string> m_recentChanges;
    std::vector<TraySyncingShare> m_syncingShares;
    std::u16string m_syncingHeader;
    bool m_notifierShowing = false;
    std::unique_ptr<CSystrayNotifier> m_notifier;
    std::map<int, HICON> m_icons;
};
