// CSUIMainDialog: the application's one main window. It shows one of eight pages at a time in an overlay
// container (setup pages at a fixed size, the share list resizable in whole rows), carries the UI thread's
// periodic work on its timers, receives the application's private messages, opens the popups that belong to
// it and keeps its size and position in the registry.
//
// Model
// - Messages run through: the per-pixel-alpha base, the dialog and form frameworks, the share list page
//   (every message, whichever page is current), the layout root, then the window's own handlers. The window
//   sizes itself: layout passes only place the children inside the client area.
// - Pages: built by the pages factory with the constructor (no windows yet), their controls made at
//   WM_INITDIALOG in index order; SwitchToPage asks the current page before it leaves it.
// - Popups: one slot per kind; a slot is filled while its popup runs and emptied when it ended. A second request
//   of the same kind activates the open one (a message box is refused with -1).
// - Exiting: once the application object says it exits, the messages worker threads send while they wait (tray
//   notices, proxy credentials, the high-security password) are answered at once without asking the user, so a
//   stop that waits for those threads completes.
// - Timers run on the platform's window timers; every WM_TIMER ends with one pass of the UI thread's managed
//   queue.
// - GUI thread only, but for DeferPanelDelete's list, which has its own lock.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/app_messages.h"
#include "app/shell/app_settings.h"
#include "app/windows/controls/message_bubbles.h"
#include "app/windows/main/main_geometry.h"
#include "app/windows/main/pages/sync_page.h"
#include "app/windows/popups/panel_page.h"
#include "app/windows/sharelist/share_list_page.h"
#include "runtime/system/lock.h"
#include "ui/toolkit/dialogs/jux_dialog.h"
#include "ui/toolkit/dialogs/ppa_dialog.h"
#include "ui/toolkit/layout/popup_layout.h"

class ISyncUIApp;
class CVeskuPopup;

namespace vesku::app {

class CSUIMainDialog;
class CTooltipManager;
class ISyncPanel;

// The main window's timers.
inline constexpr UINT_PTR kTimerDeferredPanels = 1002;
inline constexpr UINT_PTR kTimerComputerList = 1003;
inline constexpr UINT_PTR kTimerUpdateCheck = 1006;
inline constexpr UINT_PTR kTimerStatus = 1007;
inline constexpr UINT_PTR kTimerQueuePump = 1008;
inline constexpr UINT_PTR kTimerTick = 1011;
inline constexpr UINT kDeferredPanelDelayMs = 10000;

// The header buttons' control ids.
inline constexpr int kMinimizeButtonId = 2001;
inline constexpr int kCloseButtonId = 2002;

// The eight pages and what the main window asks of particular ones (empty hooks do nothing).
struct MainWindowPages {
    std::array<std::unique_ptr<ISyncPage>, kPageCount> pages;
    // The share list (page 7), reached for its message handler and actions; null: none.
    CNewNetworkListPage* shareList = nullptr;
    // 30027: the install progress bar's position.
    std::function<void(int position)> setInstallProgress;
    // 30026 for 1040 while the welcome page is current: its result handling.
    std::function<void(const HTTPSParams& request, int code)> welcomeResult;
    // 30029 to 30031: the formatted error on the register (1) or log-in (2) page, its busy state ended.
    std::function<void(int page, const std::u16string& text)> showInstallError;
};
using MainPagesFactory = std::function<MainWindowPages(HWND* window, ISyncPageHost* host, IShareListHost* listHost)>;

// The popups the main window opens itself.
enum class MainPopupKind {
    kSettings,
    kProxyCredentials,
    kMessage,
    kResumeSyncing,
    kHighSecurity,
    kInvitations,
    kPublicLinks,
    kVersions,
};

struct MainPopupRequest {
    MainPopupKind kind = MainPopupKind::kMessage;
    uint64_t shareId = 0;
    TJUXStringW path;                                     // public links, versions
    bool mainHidden = false;                              // settings, proxy credentials
    const SettingsRecord* settings = nullptr;             // settings
    ProxyCredentialsRequest* proxy = nullptr;             // proxy credentials
    HighSecurityPasswordRequest* highSecurity = nullptr;  // high-security password
    std::u16string title;                                 // message boxes
    std::u16string text;
    std::vector<std::u16string> buttons;
};

// A made popup and the kind-specific operations the main window uses on it.
struct MainPopup {
    std::unique_ptr<CVeskuPopup> popup;
    std::function<void(const TJUXStringW& path)> selectPath;                  // public links
    std::function<void(uint64_t shareId, const TJUXStringW& path)> retarget;  // versions
    std::function<SettingsRecord()> settingsRecord;                           // settings after "ok"
};
using MainPopupFactory = std::function<MainPopup(const MainPopupRequest& request)>;

// The real popups of app/windows/popups.
MainPopup MakeMainPopup(const MainPopupRequest& request);

struct MainDialogSeams {
    // The pages (empty: the real ones).
    MainPagesFactory pages;
    // The popups (empty: MakeMainPopup).
    MainPopupFactory popups;
    // The application object (null: GetSyncUIApp()).
    ISyncUIApp* app = nullptr;
    // The monitor test for a saved rectangle (empty: MonitorFromRect with MONITOR_DEFAULTTONULL).
    bool (*onMonitor)(const RECT&) = nullptr;
    // Saving and reading the window's rectangle (empty: the registry's "MainDialogPos"/"MainDialogSize").
    std::function<std::optional<RECT>()> readPlacement;
    std::function<void(const RECT&)> writePlacement;
    // Whether an install thread runs (empty: the setup context's flag).
    std::function<bool()> installRunning;
    // The "AutoUpdateInterval" minutes (empty: the Debug subkey's value).
    std::function<std::optional<uint32_t>()> updateIntervalMinutes;
    // Engine calls with the main window as reply window (empty: the engine-call thread).
    std::function<void(const ShareListCall& call)> postEngineCall;
    std::function<void(bool hidden)> postGuiHidden;
    // The folder browser for a new share (empty: the skinned folder chooser).
    std::function<bool(const std::u16string& title, std::u16string* path)> browseForFolder;
    // The share containing a path (empty: the engine's GetShareByPath); false when there is none.
    std::function<bool(const TJUXStringW& path, ShareInfo* share)> shareByPath;
    // Told the window's handle once it exists and null once it is gone (may be empty).
    std::function<void(HWND window)> publishWindow;
    // Whether the engine's interface exists (empty: GetAppGUIInterface).
    std::function<bool()> engineReady;
    // Whether the user paused syncing (empty: the engine's IsPaused).
    std::function<bool()> userPaused;
};

class CSUIMainDialog : public JUX::CJuxDialogImpl<CSUIMainDialog>,
                       public JUX::CPPADialogBase,
                       public JUX::CAlignedWndPopupDlg<CSUIMainDialog>,
                       public ISyncPageHost,
                       public IShareListHost {
public:
    // `slot`: where the window's handle is written (the application's main-window slot; may be null).
    explicit CSUIMainDialog(HWND* slot, MainDialogSeams seams = {});
    ~CSUIMainDialog() override;

    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void OnFinalMessage(HWND window) override;

    // ---- What the application and other windows call ----
    void SwitchToPage(int page) override;
    int CurrentPage() override { return m_current; }
    ISyncPage* GetPage(int page) override;
    void BringToFront();
    // Closes every popup and page popup and posts the window's own close (the modal loop then ends).
    void CloseAll();
    void EnableHeaderButtons(bool enable) override;
    // A message box over the main window: the pressed button's index, -1 when one is already open.
    int ShowMessage(const std::u16string& title, const std::u16string& text,
                    const std::vector<std::u16string>& buttons) override;
    void ShowErrorMessage(const std::u16string& title, const std::u16string& text) override;
    int AskResumeSyncing(const std::u16string& title, const std::u16string& text,
                         const std::vector<std::u16string>& buttons) override;
    // The settings dialog owned by the main window (owned by the desktop while it is hidden); standalone: owned
    // by the desktop, for the first-run window. A second open activates the first.
    void OpenSettings();
    void OpenSettingsStandalone();
    // Deletes a panel that closed itself 10 s after the last deferral (timer 1002).
    void DeferPanelDelete(ISyncPanel* panel) override;
    // 30038: a shell extension's command for a path.
    void OnShellCommand(UINT kind, std::unique_ptr<PathHolder> path);

    // ---- ISyncPageHost ----
    void CloseMessageBubbles() override;
    void RunLayout() override;
    bool IsUninstalling() override;
    bool IsFirstRun() override;
    void GetInvitationState(TJUXStringW* email, bool* newRegistration, bool* valid) override;
    void ShowStartPage() override;
    void RequestExit() override;
    void OpenWebSite() override;
    void StartInstall(const TJUXStringW& email, const TJUXSecureStringW& password, bool login, bool news) override;
    void PostWebCall(const HTTPSParams& request) override;

    // ---- IShareListHost ----
    HWND MainWindow() override { return m_hWnd; }
    ISyncPanel* MakePanel(PanelSlot kind, uint64_t shareId, IPanelPage* page) override;
    void ShowTooltip(uint64_t shareId, POINT anchor, const std::u16string& title, const std::u16string& text) override;
    void HideTooltips() override;
    bool HasPageTooltip() override;
    bool IsOnlineOrPaused() override;
    bool IsUserPaused() override;
    bool IsNetworkReady() override;
    void PostEngineCall(const ShareListCall& call) override;
    TJUXStringW LastChosenShareFolder() override;
    bool BrowseForFolder(const std::u16string& title, const std::u16string& status, std::u16string* path) override;

    // ---- Inspection (tests, pictures) ----
    CNewNetworkListPage* ShareList() const { return m_pages.shareList; }
    HWND MinimizeButton() const { return m_minimize.m_wnd.m_hWnd; }
    HWND CloseButton() const { return m_close.m_wnd.m_hWnd; }
    HWND Separator() const { return m_separator.m_wnd.m_hWnd; }
    bool PopupOpen(MainPopupKind kind) const { return Slot(kind) != nullptr; }
    CVeskuPopup* PopupInSlot(MainPopupKind kind) const { return Slot(kind); }
    size_t DeferredPanelCount();
    int32_t AutoHeightTargetClient() const { return m_targetClientHeight; }
    int32_t AutoHeightStepsLeft() const { return m_stepsLeft; }
    UINT TaskbarCreatedMessage() const { return m_taskbarCreated; }
    // The frame-state word's byte 2 (0xFF fixed, 0xE9 resizable at right and bottom).
    uint32_t FrameSizeByte() const;
    // Runs the auto-height check (animated: up to four steps on message 1179).
    void CheckAutoHeight(bool animated);

private:
    bool HandleOwnMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
    void OnInitDialog(HWND window);
    void CreateHeader();
    void OnCommand(WPARAM wParam, LPARAM lParam);
    void OnClose(WPARAM wParam);
    void OnTimer(UINT_PTR id);
    void OnShowWindow(bool shown);
    void OnEndSession();
    void OnEngineResult(std::unique_ptr<COMResultPacket> packet);
    LRESULT OnWebResult(int code, HTTPSParams* request);
    void OnTrayNotification(std::unique_ptr<TrayNotificationRecord> notice);
    void OnProxyCredentials(ProxyCredentialsRequest* request);
    void OnHighSecurityPassword(HighSecurityPasswordRequest* request);
    void OnPauseSync(bool pause);
    void OnDropAreaHover(bool hover);
    void OnInstallError(UINT message, WPARAM code);
    void ApplyAutoHeightStep();
    void RestorePlacement();
    void SavePlacement();
    void ApplyFrameByte(uint32_t byte);
    void SetClientSize(int32_t width, int32_t height);
    bool Exiting();
    ISyncUIApp* App() const;
    bool ShareListCurrent() const { return m_current == kPageShareList; }
    bool ClosingEnds() const;
    // The settings dialog over `owner`, or the one already open activated.
    void RunSettings(HWND owner, bool mainHidden);
    // A message box of the kind over the main window: the pressed button's index, -1 when its slot is taken.
    int RunMessageBox(MainPopupKind kind, const std::u16string& title, const std::u16string& text,
                      const std::vector<std::u16string>& buttons);
    // Runs a popup of the kind in its slot (null result: none was made) and empties the slot at its end.
    int RunPopup(const MainPopupRequest& request, HWND owner, std::function<void(MainPopup&)> before = nullptr,
                 std::function<void(MainPopup&, int)> after = nullptr);
    CVeskuPopup* Slot(MainPopupKind kind) const;
    MainPopup* SlotEntry(MainPopupKind kind);
    HWND VisibleOwner();
    bool OnMonitor(const RECT& rect) const;

    HWND* m_slot;
    MainDialogSeams m_seams;
    MainWindowPages m_pages;
    int m_current = -1;

    using Item = JUX::CAlignedWndDlgItem<JUX::CPlainWindow>;
    JUX::CAlignedWndCont m_header{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    Item m_logo;
    JUX::CAlignedWndCont m_buttonRow{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_HORIZONTAL};
    Item m_minimize, m_close;
    Item m_separator;
    JUX::CAlignedWndCont m_pageArea{JUX::AWS_VISIBLE | JUX::AWS_ENABLED | JUX::AWS_OVERLAY};

    std::array<std::optional<MainPopup>, 8> m_popups;
    CMessageBubbleHandler m_bubbles;
    std::unique_ptr<CTooltipManager> m_tooltips;

    CJUXCriticalSection m_panelLock;
    std::vector<ISyncPanel*> m_deferredPanels;

    bool m_lastIconic = false;
    bool m_inSizeMove = false;
    bool m_checkRunning = false;
    int32_t m_targetClientHeight = 0;
    int32_t m_stepsLeft = 0;
    int32_t m_rememberedHeight = 0;
    UINT m_taskbarCreated = 0;
    bool m_dropTargetRegistered = false;
};

}  // namespace vesku::app
