// The notification-area icons: one model for the process, shown by whichever host the desktop offers.
//
// Model
// - One record per (window, id) under the "tray lock": callback message, icon, tip (at most 127
//   units, cut there). Adding a (window, id) that exists fails, as do changing or deleting one that
//   does not; a window that is gone takes its icons with it at the next call.
// - Hosts: a host shows the model's icons and turns clicks on them into the callback, posted to the
//   window as (callback, id, mouse message). Two hosts may be available, a status-notifier host and
//   an embedding tray; the status-notifier one is preferred. Whenever the chosen host changes, the old
//   one drops every icon, the new one shows them all, and when a host came (not when one merely went)
//   the registered message "TaskbarCreated" is posted to every top-level window. With no host the
//   icons live in the model only. Hosts are told on the thread that changed the model, without the
//   tray lock but under the "host lock", which orders every telling of the hosts: a host hears the
//   changes in the model's order, and never one after it stopped being the chosen host, so an icon
//   shows on one host only. Hosts' Show and Remove only queue work and must not call back into the
//   tray.
// - Shell_NotifyIconGetRect answers the host's rectangle of the icon and fails (E_FAIL) when the host
//   has none or there is no host: callers then fall back on their own guess.
// - Menus: a host that shows an icon's menu itself (the status-notifier host's exported menu) reads
//   the copy the icon's window published with SetTrayIconMenu. Before it shows the menu it asks for a
//   fresh one: the icon's callback with WM_INITMENU as the mouse message, answered by publishing the
//   menu again. A pick there reaches the window as WM_COMMAND (command, 0), like a pick in a menu the
//   window tracks itself.
// - SHAppBarMessage(ABM_GETTASKBARPOS): the band between the primary monitor and its work area (the
//   widest side that differs), edge and rectangle; FALSE when the work area is the whole monitor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/gui/shell/menu.h"
#include "platform/gui/window/window_types.h"

#define NIM_ADD 0x00000000u
#define NIM_MODIFY 0x00000001u
#define NIM_DELETE 0x00000002u

#define NIF_MESSAGE 0x00000001u
#define NIF_ICON 0x00000002u
#define NIF_TIP 0x00000004u

#ifndef WM_INITMENU
#define WM_INITMENU 0x0116u
#endif

struct NOTIFYICONDATAW {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    WCHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    WCHAR szInfo[256];
    UINT uTimeout;
    WCHAR szInfoTitle[64];
    DWORD dwInfoFlags;
};
using PNOTIFYICONDATAW = NOTIFYICONDATAW*;

struct NOTIFYICONIDENTIFIER {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
};

#define ABM_GETTASKBARPOS 0x00000005u
#define ABE_LEFT 0u
#define ABE_TOP 1u
#define ABE_RIGHT 2u
#define ABE_BOTTOM 3u

struct APPBARDATA {
    DWORD cbSize;
    HWND hWnd;
    UINT uCallbackMessage;
    UINT uEdge;
    RECT rc;
    LPARAM lParam;
};

// cbSize must cover the record up to and including szTip. FALSE with ERROR_INVALID_PARAMETER for a
// bad record or message, ERROR_INVALID_WINDOW_HANDLE for a window that is not there, and
// ERROR_ALREADY_EXISTS / ERROR_NOT_FOUND for an add of a present icon / a change of an absent one.
BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data);
HRESULT Shell_NotifyIconGetRect(const NOTIFYICONIDENTIFIER* identifier, RECT* rect);
// Only ABM_GETTASKBARPOS (0 for others).
UINT_PTR SHAppBarMessage(DWORD message, APPBARDATA* data);

namespace vesku::platform::gui {

// One entry of an icon's published menu.
struct TrayMenuEntry {
    std::u16string text;  // '&' marks the mnemonic ("&&" is one '&')
    UINT command = 0;
    bool separator = false;
    bool grayed = false;
    bool checked = false;
    bool isDefault = false;
    std::vector<TrayMenuEntry> submenu;

    bool operator==(const TrayMenuEntry&) const = default;
};
using TrayMenu = std::vector<TrayMenuEntry>;

struct TrayIconView {
    HWND window = nullptr;
    UINT id = 0;
    UINT callback = 0;  // 0: no callback
    HICON icon = nullptr;
    std::u16string tip;
    std::shared_ptr<const TrayMenu> menu;  // null: none published
};

class TrayHost {
public:
    virtual ~TrayHost() = default;
    // The icon was added or changed (or is shown anew on this host).
    virtual void Show(const TrayIconView& icon) = 0;
    virtual void Remove(HWND window, UINT id) = 0;
    // The icon's rectangle on screen, false when the host cannot tell.
    virtual bool IconRect(HWND window, UINT id, RECT* rect) = 0;
};

enum class TrayHostKind { kStatusNotifier, kEmbedding };

// A host became available (host) or went (null). Re-chooses the host as the model above says.
void SetTrayHost(TrayHostKind kind, TrayHost* host);
// The host in use (null: none).
TrayHost* CurrentTrayHost();

// What a host calls for a click: posts (callback, id, mouseMessage) to the icon's window when the
// icon has a callback. False when the icon is not in the model.
bool DeliverTrayClick(HWND window, UINT id, UINT mouseMessage);

// Publishes the icon's menu: a copy of the menu's items and submenus as they stand now (null: none), for
// the hosts that show the menu themselves. False when the icon is not in the model.
bool SetTrayIconMenu(HWND window, UINT id, HMENU menu);
// The items of a menu and its submenus, as SetTrayIconMenu copies them.
TrayMenu CopyTrayMenu(HMENU menu);

// The model's icons in the order they were added (tests, hosts).
std::vector<TrayIconView> TrayIcons();

}  // namespace vesku::platform::gui
