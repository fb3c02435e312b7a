/*
 * Runs the tray icon of the application through a hidden message window: its picture, tooltip,
 * menu and pop-up notices. Tray callbacks, timers, menu picks and data sent by other programs
 * enter at WindowProcedure and go on to Handle, which acts on them or passes them to the main
 * window. SetState drives what the icon shows, while MakeMenu fills both a menu and the lists that
 * RunCommand later uses to turn a picked command number back into a share or path. Create must
 * come before AddIcon, since the icon is tied to the window, and Destroy undoes both. Where a hook
 * in m_seams is set, it takes the place of the real desktop or engine call.
 */
#include "app/shell/tray_icon.h"

#include <algorithm>

#include "app/shell/app_settings.h"
#include "app/shell/data_provider.h"
#include "app/shell/engine_call.h"
#include "app/shell/sync_ui_app.h"
#include "app/shell/tray_notifier.h"
#include "app/shell/ui_utilities.h"
#include "app/shell/vesku.h"
#include "engine/core/gui_interface.h"
#include "platform/files/files.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/gui/window/input.h"
#include "platform/process/thread.h"
#include "platform/shell/shell_execute.h"
#include "runtime/text/messages.h"

namespace {

constexpr char16_t kTrayClassName[] = u"VeskuTrayWindowClass";
constexpr size_t kTipLimit = 128;  // a tooltip stays under this many characters
// Caps the syncing lines in the menu and also bounds their command numbers in RunCommand, so the
// two stay in step.
constexpr uint32_t kMaxSyncingLines = 20;
constexpr size_t kMaxRecentChanges = 10;
// Frames run from 0 to 18 and map onto icon resources 20 to 38.
constexpr int kFrameCount = 19;
constexpr int kFirstFrameIcon = 20;
constexpr UINT kFirstAnimationInterval = 75;
// Posted to itself when the notifier's window is gone.
constexpr UINT kMsgNotifierGone = WM_APP + 70;

// The return value is built from the text's pointer before the local string goes, so the caller
// gets its own copy.
std::u16string CatalogueText(uint32_t number) {
    const TJUXStringW text = JUXGetMessageCatalogue().GetText(number);
    return text.CStr();
}

TJUXStringW Wide(const std::u16string& text) { return TJUXStringW(text.c_str()); }

// Picks the still icon for a state. The syncing state does not get here from SetState, which
// animates it and returns first.
int StateIcon(int state) {
    switch (state) {
        case kTrayStateStarting:
        case kTrayStateFirstRun:
        case kTrayStateExiting:
            return 4;
        case kTrayStateDisconnected:
            return 3;
        case kTrayStatePaused:
            return 9;
        default:
            return 5;
    }
}

// Gives the message catalogue number of a state's tooltip; SetState looks the text up.
uint32_t StateTip(int state) {
    switch (state) {
        case kTrayStateStarting:
        case kTrayStateDisconnected:
            return 191;
        case kTrayStateFirstRun:
            return 44;
        case kTrayStateExiting:
            return 206;
        case kTrayStatePaused:
            return 258;
        default:
            return 231;
    }
}

// Tells whether the foreground window covers its whole monitor, so that a notice does not
// interrupt it. A failed query counts as not full screen, which lets the notice through.
bool RealFullScreenForeground() {
    HWND front = GetForegroundWindow();
    // The desktop window spans the screen too, but it is no full-screen program.
    if (front == nullptr || front == GetDesktopWindow()) return false;
    RECT rect{};
    if (!GetWindowRect(front, &rect)) return false;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (!GetMonitorInfoW(MonitorFromWindow(front, MONITOR_DEFAULTTONEAREST), &monitor)) return false;
    // The test is against the full monitor, not its work area. On a 1920 by 1080 monitor, a window
    // ending at 1040 above a taskbar does not count, while one reaching past the edges does.
    return rect.left <= monitor.rcMonitor.left && rect.top <= monitor.rcMonitor.top &&
           rect.right >= monitor.rcMonitor.right && rect.bottom >= monitor.rcMonitor.bottom;
}

}  // namespace

CTrayIconHandler& CTrayIconHandler::Instance() {
    // Never destroyed: the application's own tear-down at exit still removes the icon through it, and a
    // static made after that tear-down was registered would be gone by then.
    static CTrayIconHandler* const handler = new CTrayIconHandler();
    return *handler;
}

// The first run's menu is fixed, so it is built once here; Destroy leaves it alone, unlike the
// lists MakeMenu refills.
CTrayIconHandler::CTrayIconHandler() { m_firstRunItems.push_back({CatalogueText(38), kTrayCommandExit}); }

// Destroy copes with a window or icon that was never made or is already gone, so an earlier
// explicit call does no harm.
CTrayIconHandler::~CTrayIconHandler() { Destroy(); }

// Makes the message window, or returns the one already there. The calling thread is remembered
// because ShowNotification refuses to run on another; a null result means creation failed.
HWND CTrayIconHandler::Create(HINSTANCE instance) {
    if (m_window != nullptr) return m_window;
    m_instance = instance;
    m_threadId = GetCurrentThreadId();
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &CTrayIconHandler::WindowProcedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kTrayClassName;
    RegisterClassExW(&windowClass);
    m_taskbarCreated = RegisterWindowMessageW(u"TaskbarCreated");
    // Passing this as the creation parameter lets WindowProcedure find the object at WM_NCCREATE.
    m_window =
        CreateWindowExW(0, kTrayClassName, kTrayWindowName, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
    return m_window;
}

// Takes everything down in dependency order: the notice and the icon first, then the loaded
// pictures, and the window last, because removing the icon and stopping the timer still need it.
void CTrayIconHandler::Destroy() {
    if (m_notifierShowing) NotifierClosed();
    DeleteIcon();
    StopAnimation();
    // No icon of the model names them any more.
    for (const auto& [resource, icon] : m_icons) DestroyIcon(icon);
    m_icons.clear();
    if (m_window != nullptr) {
        // The member is cleared before the window goes, so code that checks m_window already sees
        // none during the tear-down.
        HWND window = std::exchange(m_window, nullptr);
        if (IsWindow(window)) {
            // The window's last messages no longer reach this object.
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            DestroyWindow(window);
        }
        // A window class can be unregistered only once no window of it is left, hence after
        // DestroyWindow.
        UnregisterClassW(kTrayClassName, m_instance);
    }
    m_mainItems.clear();
    m_joinedShares.clear();
    m_recentChanges.clear();
    m_syncingShares.clear();
}

// Ties the window to its object: WM_NCCREATE stores the pointer in the window's user data, and
// later messages read it back. Messages that come before that, or after Destroy has cleared it,
// find null and get default handling.
LRESULT CTrayIconHandler::WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    CTrayIconHandler* self = nullptr;
    if (message == WM_NCCREATE) {
        self = static_cast<CTrayIconHandler*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        // Set here already, because messages sent while CreateWindowExW is still running reach
        // Handle, which uses m_window.
        if (self != nullptr) self->m_window = window;
    } else {
        self = reinterpret_cast<CTrayIconHandler*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    }
    if (self == nullptr || message == WM_NCCREATE) return DefWindowProcW(window, message, wParam, lParam);
    return self->Handle(message, wParam, lParam);
}

LRESULT CTrayIconHandler::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    // The registered number is zero if registration failed. Without the second test, the WM_NULL
    // that OpenMenu posts, which is also zero, would then be taken for a new taskbar.
    if (message == m_taskbarCreated && m_taskbarCreated != 0) {
        // A new host shows nothing of the old one's icons: add ours again as it stands.
        const int state = m_state;
        const bool added = IconAdded();
        if (added) DeleteIcon();
        AddIcon();
        // AddIcon leaves the state at starting, so the state saved above is put back.
        SetState(state);
        return 0;
    }
    switch (message) {
        case kTrayCallbackMessage:
            switch (static_cast<UINT>(lParam)) {
                case WM_LBUTTONDOWN:
                    GetCursorPos(&m_clickPoint);
                    m_clickPending = true;
                    // A single click waits to see whether a double click follows. With a
                    // double-click time of 500 ms, the menu opens after 700 ms, at the point saved
                    // here and not where the cursor has moved since.
                    SetTimer(m_window, kTrayClickTimer, GetDoubleClickTime() + 200, nullptr);
                    return 0;
                case WM_LBUTTONDBLCLK:
                    KillTimer(m_window, kTrayClickTimer);
                    // A timer message already in the queue may still arrive after KillTimer; the
                    // cleared flag makes it do nothing.
                    m_clickPending = false;
                    if (ISyncUIApp* app = GetSyncUIApp()) app->ShowMainWindow();
                    return 0;
                case WM_RBUTTONDOWN: {
                    POINT at{};
                    GetCursorPos(&at);
                    OpenMenu(at);
                    return 0;
                }
                case WM_INITMENU:
                    PublishMenu();
                    return 0;
                default:
                    return 0;
            }
        case WM_TIMER:
            if (wParam == kTrayClickTimer) {
                // The timer would repeat, and OpenMenu can stay in a menu loop for a long time, so
                // it is stopped first.
                KillTimer(m_window, kTrayClickTimer);
                if (std::exchange(m_clickPending, false)) OpenMenu(m_clickPoint);
            } else if (wParam == kTrayAnimationTimer) {
                // A tick queued before StopAnimation must not put a frame over the still icon.
                if (!m_animating) return 0;
                // Steps to the next frame and wraps from 18 to 0. The timer is then set anew
                // because frames last for different times, and the interval is that of the frame
                // about to be shown.
                m_frame = m_frame >= kFrameCount - 1 ? 0 : m_frame + 1;
                KillTimer(m_window, kTrayAnimationTimer);
                SetTimer(m_window, kTrayAnimationTimer, FrameInterval(m_frame), nullptr);
                SetIcon(kFirstFrameIcon + m_frame);
            }
            return 0;
        case WM_COMMAND:
            // Menu picks come with a zero lParam. Greyed headers carry command 0, which the lower
            // bound keeps out.
            if (lParam == 0 && LOWORD(wParam) > 1000) RunCommand(static_cast<uint32_t>(wParam));
            return 0;
        case kMessageInstance:
            PostToMain(kMessageInstance, wParam, lParam);
            return 0;
        // The sender waits for this return value, so the answer must be ready when OnCopyData
        // returns.
        case WM_COPYDATA:
            return OnCopyData(wParam, lParam);
        case kMsgNotifierGone:
            NotifierClosed();
            return 0;
        default:
            return DefWindowProcW(m_window, message, wParam, lParam);
    }
}

// Gives how long a frame stays, in milliseconds: 200 for the first, 50 each for 1 to 15, 500 for
// 16 and 15 each for the last two, so a full round is nominally 1480 ms.
UINT CTrayIconHandler::FrameInterval(int frame) {
    if (frame == 0) return 200;
    if (frame <= 15) return 50;
    if (frame == 16) return 500;
    return 15;
}

// Changes the picture alone. The flags are set on a copy, so m_data keeps the ones the icon was
// added with.
void CTrayIconHandler::SetIcon(int resource) {
    if (!IconAdded()) return;
    NOTIFYICONDATAW data = m_data;
    data.uFlags = NIF_ICON;
    data.hIcon = Icon(resource);
    Shell_NotifyIconW(NIM_MODIFY, &data);
}

// Loads each icon resource once and keeps it. The map owns the handles until Destroy, so callers
// must not destroy them; a failed load is not stored and is tried again next time.
HICON CTrayIconHandler::Icon(int resource) {
    auto found = m_icons.find(resource);
    if (found != m_icons.end()) return found->second;
    HICON icon = static_cast<HICON>(LoadImageW(m_instance != nullptr ? m_instance : GetModuleHandleW(nullptr),
                                               MAKEINTRESOURCEW(resource), IMAGE_ICON, 32, 32, 0));
    if (icon != nullptr) m_icons.emplace(resource, icon);
    return icon;
}

// Cuts the text to 127 characters. The buffer is zeroed first, which leaves a terminator and no
// remains of a longer earlier tip.
void CTrayIconHandler::SetTip(const std::u16string& tip) {
    if (!IconAdded()) return;
    const size_t length = std::min(tip.size(), kTipLimit - 1);
    std::fill(std::begin(m_data.szTip), std::end(m_data.szTip), u'\0');
    std::copy_n(tip.begin(), length, m_data.szTip);
    NOTIFYICONDATAW data = m_data;
    data.uFlags = NIF_TIP;
    Shell_NotifyIconW(NIM_MODIFY, &data);
}

// Adds the icon and puts it in the starting state whatever the state was before; a caller that
// wants to keep the state must save it and set it again.
void CTrayIconHandler::AddIcon() {
    if (m_window == nullptr) return;
    m_data = NOTIFYICONDATAW{};
    m_data.cbSize = sizeof(NOTIFYICONDATAW);
    m_data.hWnd = m_window;
    m_data.uID = kTrayIconId;
    m_data.uFlags = NIF_MESSAGE | NIF_ICON;
    m_data.uCallbackMessage = kTrayCallbackMessage;
    m_data.hIcon = Icon(4);
    if (!Shell_NotifyIconW(NIM_ADD, &m_data)) {
        // Already there (a host came back before we were told): change it instead.
        Shell_NotifyIconW(NIM_MODIFY, &m_data);
    }
    // The handle belongs to m_icons; SetIcon supplies one on its own copy whenever the picture
    // changes.
    m_data.hIcon = nullptr;
    // A new icon starts its animation afresh.
    StopAnimation();
    SetState(kTrayStateStarting);
    // SetState publishes the menu only when the state changed, so an icon added while the state
    // was already starting needs this call.
    PublishMenu();
}

void CTrayIconHandler::DeleteIcon() {
    if (!IconAdded()) return;
    StopAnimation();
    Shell_NotifyIconW(NIM_DELETE, &m_data);
    // Marks the record as unused; AddIcon fills it afresh.
    m_data.cbSize = 0;
}

void CTrayIconHandler::StopAnimation() {
    if (!m_animating) return;
    if (m_window != nullptr) KillTimer(m_window, kTrayAnimationTimer);
    m_animating = false;
}

// Records the state even while there is no icon, then brings menu, tip and picture into line.
// Setting the syncing state again refreshes the tip without restarting the running animation.
void CTrayIconHandler::SetState(int state) {
    const bool changed = m_state != state;
    m_state = state;
    if (!IconAdded()) return;
    // The menu a panel shows itself follows the state (the first run's, paused or not, connecting).
    if (changed) PublishMenu();
    if (state == kTrayStateSyncing) {
        RebuildSyncingShares();
        // The tip begins with a title and adds a line for each share that is moving data. With a
        // title of 20 characters, a first line of 105 fits, as 20 + 2 + 105 is 127, and one of 106
        // is left out.
        std::u16string tip = CatalogueText(151);
        for (const TraySyncingShare& share : m_syncingShares) {
            // A line that would not fit is left out whole; a shorter later one may still fit.
            if (tip.size() + 2 + share.line.size() < kTipLimit) tip += u"\r\n" + share.line;
        }
        SetTip(tip);
        if (!m_animating) {
            m_animating = true;
            // No frame is set here: the still icon stays until the first tick, 75 ms later.
            SetTimer(m_window, kTrayAnimationTimer, kFirstAnimationInterval, nullptr);
        }
        return;
    }
    StopAnimation();
    SetTip(CatalogueText(StateTip(state)));
    SetIcon(StateIcon(state));
}

// Collects the shares with bytes to transfer, together with the header text shown above them. It
// serves both the tooltip and the menu.
void CTrayIconHandler::RebuildSyncingShares() {
    m_syncingShares.clear();
    DataProvider* provider = DataProvider::Instance();
    std::vector<uint64_t> ids;
    provider->GetShareIds(ids);
    // Sorting by id keeps the lines in the same order from one rebuild to the next.
    std::sort(ids.begin(), ids.end());
    uint32_t index = 0;
    for (uint64_t id : ids) {
        CVesku* vesku = provider->FindVesku(id);
        if (vesku == nullptr) continue;
        const TransferCounters counters = vesku->GetTransferCounters();
        if (counters.uploadBytes + counters.downloadBytes == 0) continue;
        ShareInfo share;
        if (!provider->GetShareInfo(id, share)) continue;
        TJUXStringW line;
        FormatProgressText(share.Name, counters.uploadCount + counters.downloadCount,
                           counters.uploadBytes + counters.downloadBytes, &line);
        // The index counts listed shares only. With ids 3, 7 and 9 where 7 is idle, 3 gets index 0
        // and 9 gets 1; RunCommand finds the share again by this number.
        m_syncingShares.push_back({line.CStr(), index++, id});
    }
    IFSGUI* gui = m_seams.gui ? m_seams.gui() : GetAppGUIInterface();
    const bool paused = gui != nullptr && gui->IsPaused();
    m_syncingHeader = CatalogueText(paused ? 76 : !m_syncingShares.empty() ? 47 : 100);
}

// Turns a list of items into a popup menu, which the caller then owns. A separator takes no text
// or state, so it is filled in differently.
HMENU CTrayIconHandler::BuildMenu(const std::vector<TrayMenuItem>& items) {
    HMENU menu = CreatePopupMenu();
    UINT position = 0;
    for (const TrayMenuItem& item : items) {
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.wID = item.command;
        if (item.separator) {
            info.fMask = MIIM_ID | MIIM_FTYPE;
            info.fType = MFT_SEPARATOR;
        } else {
            info.fMask = MIIM_STRING | MIIM_ID | MIIM_STATE;
            info.dwTypeData = const_cast<LPWSTR>(item.text.c_str());
            info.cch = static_cast<UINT>(item.text.size());
            info.fState = (item.disabled ? MFS_GRAYED : 0u) | (item.isDefault ? MFS_DEFAULT : 0u);
        }
        InsertMenuItemW(menu, position++, TRUE, &info);
    }
    return menu;
}

// Hangs a submenu on the item with the given command number, not position. From then on the parent
// owns it, and destroying the parent destroys it too.
void CTrayIconHandler::SetSubmenu(HMENU menu, uint32_t command, HMENU submenu) {
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_SUBMENU;
    info.hSubMenu = submenu;
    SetMenuItemInfoW(menu, command, FALSE, &info);
}

// Builds the menu for the present state and refills the lists behind its commands. The caller
// destroys the returned menu, but the lists must stay as they are until a pick from it has been
// handled.
HMENU CTrayIconHandler::MakeMenu() {
    ISyncUIApp* app = GetSyncUIApp();
    IFSGUI* gui = m_seams.gui ? m_seams.gui() : GetAppGUIInterface();
    HMENU menu = nullptr;
    if (m_state == kTrayStateFirstRun) {
        menu = BuildMenu(m_firstRunItems);
    } else {
        const bool paused = gui != nullptr && gui->IsPaused();
        m_mainItems.clear();
        m_mainItems.push_back({CatalogueText(33), kTrayCommandOpen, false, false, true});
        m_mainItems.push_back({CatalogueText(139), kTrayCommandShares});
        m_mainItems.push_back({CatalogueText(182), kTrayCommandWebSite});
        m_mainItems.push_back({u"", 0, true});
        // A true answer leads to the syncing header and lines; otherwise one greyed line shows
        // text 191, the same as the disconnected tooltip.
        if (app != nullptr && app->IsSyncBlocked()) {
            RebuildSyncingShares();
            m_mainItems.push_back({m_syncingHeader, 0, false, true});
            if (!paused) {
                for (const TraySyncingShare& share : m_syncingShares) {
                    // Indexes 0 to 19 get a line; later ones would run past the range RunCommand
                    // accepts for syncing shares.
                    if (kTrayCommandSyncingBase + share.index >= kTrayCommandSyncingBase + kMaxSyncingLines) break;
                    m_mainItems.push_back({share.line, kTrayCommandSyncingBase + share.index});
                }
            }
        } else {
            m_mainItems.push_back({CatalogueText(191), 0, false, true});
        }
        m_mainItems.push_back({CatalogueText(147), kTrayCommandRecent});
        if (paused) {
            m_mainItems.push_back({CatalogueText(222), kTrayCommandResume});
        } else {
            m_mainItems.push_back({CatalogueText(36), kTrayCommandPause});
        }
        m_mainItems.push_back({u"", 0, true});
        m_mainItems.push_back({u"Settings", kTrayCommandSettings});
        m_mainItems.push_back({u"", 0, true});
        m_mainItems.push_back({CatalogueText(38), kTrayCommandExit});
        menu = BuildMenu(m_mainItems);

        // The joined shares.
        m_joinedShares.clear();
        if (m_seams.collectJoinedShares) m_seams.collectJoinedShares(&m_joinedShares);
        std::vector<TrayMenuItem> shareItems;
        if (m_joinedShares.empty()) {
            shareItems.push_back({CatalogueText(197), 0, false, true});
        } else {
            // The limit of 1000 matches the command range that RunCommand reserves for shares.
            for (size_t i = 0; i < m_joinedShares.size() && i < 1000; ++i) {
                std::u16string name = m_joinedShares[i].name;
                // Shortens the shown name only: one of 30 characters appears as its first 23 and
                // three dots. The pick goes by index, so the full path is still used.
                if (name.size() > 25) name = name.substr(0, 23) + u"...";
                shareItems.push_back({name, static_cast<uint32_t>(kTrayCommandShareBase + i)});
            }
        }
        SetSubmenu(menu, kTrayCommandShares, BuildMenu(shareItems));

        // The recent changes.
        m_recentChanges.clear();
        if (gui != nullptr) {
            std::vector<RecentChangeInfo> changes;
            gui->GetRecentChanges(changes, kMaxRecentChanges);
            for (size_t i = 0; i < changes.size() && i < kMaxRecentChanges; ++i)
                m_recentChanges.push_back(changes[i].path.CStr());
        }
        std::vector<TrayMenuItem> recentItems;
        if (m_recentChanges.empty()) {
            recentItems.push_back({CatalogueText(210), 0, false, true});
        } else {
            for (size_t i = 0; i < m_recentChanges.size(); ++i) {
                TJUXStringW text = Wide(m_recentChanges[i]);
                // The menu shows a shortened path, while m_recentChanges keeps the full one for
                // RunCommand.
                ShortenText(&text, 33, true);
                recentItems.push_back({text.CStr(), static_cast<uint32_t>(kTrayCommandRecentBase + i)});
            }
        }
        SetSubmenu(menu, kTrayCommandRecent, BuildMenu(recentItems));
    }
    return menu;
}

// Hands a freshly built menu to the tray host, which can show it without asking this object to
// open one.
void CTrayIconHandler::PublishMenu() {
    // The lists behind an open menu's commands stay as that menu showed them.
    if (m_window == nullptr || m_menuOpen || !IconAdded()) return;
    HMENU menu = MakeMenu();
    vesku::platform::gui::SetTrayIconMenu(m_window, kTrayIconId, menu);
    DestroyMenu(menu);
}

// Shows the menu at a point and returns once it has closed. Its loop handles other messages
// meanwhile, so m_menuOpen holds off a second menu, a republish and notices.
void CTrayIconHandler::OpenMenu(POINT at) {
    if (m_window == nullptr || m_menuOpen) return;
    HMENU menu = MakeMenu();
    // Windows needs the owner window in front, and the WM_NULL posted afterwards, for a tray menu
    // to close properly when the user clicks elsewhere.
    SetForegroundWindow(m_window);
    m_menuOpen = true;
    if (m_seams.trackMenu) {
        m_seams.trackMenu(menu, at);
    } else {
        TrackPopupMenu(menu, TPM_BOTTOMALIGN | TPM_RIGHTALIGN, at.x, at.y, 0, m_window, nullptr);
    }
    m_menuOpen = false;
    PostMessageW(m_window, WM_NULL, 0, 0);
    // The pick is a posted WM_COMMAND; the menu's items are copied into the lists above, so it can go now.
    DestroyMenu(menu);
}

// Forwards a message without waiting; it is dropped when there is no main window.
void CTrayIconHandler::PostToMain(UINT message, WPARAM wParam, LPARAM lParam) {
    ISyncUIApp* app = GetSyncUIApp();
    if (app != nullptr && app->HasMainWindow()) PostMessageW(app->GetMainWindow(), message, wParam, lParam);
}

// Carries out a menu pick. Fixed commands are handled in the switch; the rest are a base plus an
// index into a list MakeMenu filled, and each index is checked against that list because it may
// have shrunk.
void CTrayIconHandler::RunCommand(uint32_t command) {
    ISyncUIApp* app = GetSyncUIApp();
    switch (command) {
        case kTrayCommandOpen:
            if (app != nullptr) app->ShowMainWindow();
            return;
        case kTrayCommandWebSite:
            if (m_seams.openWebSite) m_seams.openWebSite();
            return;
        case kTrayCommandPause:
            PostToMain(kMessagePauseSync, 1, 0);
            return;
        case kTrayCommandResume:
            PostToMain(kMessagePauseSync, 0, 0);
            return;
        case kTrayCommandSettings:
            // Sent rather than posted, so this waits until the main window has handled it.
            if (app != nullptr && app->HasMainWindow()) SendMessageW(app->GetMainWindow(), kMessageOpenSettings, 0, 0);
            return;
        case kTrayCommandFaq:
            if (const TJUXStringW faq = GetProductPageUrl(u"/faq"); m_seams.openUrl) {
                m_seams.openUrl(std::u16string(faq.CStr(), static_cast<size_t>(faq.GetLength())));
            } else {
                ShellExecuteW(nullptr, u"open", faq.CStr(), nullptr, nullptr, SW_SHOWNORMAL);
            }
            return;
        case kTrayCommandExit:
            if (app != nullptr) app->RequestExit(false);
            return;
        default:
            break;
    }
    if (command >= kTrayCommandShareBase && command < kTrayCommandShareBase + 1000) {
        const size_t i = command - kTrayCommandShareBase;
        if (i >= m_joinedShares.size()) return;
        std::u16string path = m_joinedShares[i].path;
        if (path.empty() || path.back() != u'/') path += u'/';
        if (m_seams.explore) {
            m_seams.explore(path);
        } else {
            // Our shell opens the file it is given: the folder is both file and working folder.
            ShellExecuteW(GetDesktopWindow(), u"explore", path.c_str(), u"", path.c_str(), SW_SHOWNORMAL);
        }
    } else if (command >= kTrayCommandSyncingBase && command < kTrayCommandSyncingBase + kMaxSyncingLines) {
        const uint32_t i = command - kTrayCommandSyncingBase;
        auto found = std::find_if(m_syncingShares.begin(), m_syncingShares.end(),
                                  [i](const TraySyncingShare& share) { return share.index == i; });
        // A line that is no longer listed, or that has no share id, does nothing.
        if (found == m_syncingShares.end() || found->shareId == 0) return;
        if (m_seams.closeSharePopups) {
            m_seams.closeSharePopups();
        } else {
            DataProvider::Instance()->CloseOwnedPopups();
            DataProvider::Instance()->CloseTransientPopups();
        }
        if (app == nullptr || !app->HasMainWindow()) return;
        PostAppMessage<kMessageShowTransfers>(app->GetMainWindow(), 1, ShareIdRecord::Of(found->shareId));
    } else if (command >= kTrayCommandRecentBase && command < kTrayCommandRecentBase + kMaxRecentChanges) {
        const size_t i = command - kTrayCommandRecentBase;
        if (i >= m_recentChanges.size()) return;
        const std::u16string& path = m_recentChanges[i];
        // The file may have been moved or deleted since the change was recorded; then the pick is
        // ignored.
        const bool exists =
            m_seams.fileExists ? m_seams.fileExists(path) : GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
        if (!exists) return;
        if (m_seams.showInExplorer) {
            m_seams.showInExplorer(path);
        } else {
            ShowInExplorer(Wide(path));
        }
    }
}

// Reads the path out of a WM_COPYDATA record. A null buffer is a valid empty path, while a size of
// zero with a buffer fails for want of a terminator. On failure the output is left untouched.
bool ReadCopyDataPath(const COPYDATASTRUCT& copy, std::u16string* path) {
    if (copy.lpData == nullptr) {
        path->clear();
        return true;
    }
    // Another program's buffer: read no further than it said, and only a whole, terminated UTF-16 path.
    if (copy.cbData % 2 != 0) return false;
    const size_t units = copy.cbData / 2;
    const auto* text = static_cast<const char16_t*>(copy.lpData);
    // Looks one unit past the longest allowed path, so a path of exactly that length still finds
    // its terminator. For "/a" sent as 6 bytes, the end is at unit 2 of 3 and it passes; sent as 4
    // bytes without the terminator, the end equals the unit count and it is refused.
    const char16_t* end = std::find(text, text + std::min(units, kCopyDataMaxPathUnits + 1), u'\0');
    if (end == text + units || static_cast<size_t>(end - text) > kCopyDataMaxPathUnits) return false;
    path->assign(text, end);
    return true;
}

// Answers requests from other programs. Kind 0 asks about a folder and gets its answer in the
// return value; kinds 1 to 4 are handed to the main window with the path and return 0, as does
// anything refused.
LRESULT CTrayIconHandler::OnCopyData(WPARAM, LPARAM lParam) {
    const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (copy == nullptr) return 0;
    std::u16string path;
    if (!ReadCopyDataPath(*copy, &path)) return 0;
    const ULONG_PTR kind = copy->dwData;
    if (kind == 0) {
        IFSGUI* gui = m_seams.gui ? m_seams.gui() : GetAppGUIInterface();
        if (gui == nullptr) return 0;
        int32_t reason = 0;
        if (gui->CheckFolderForSharing(Wide(path), reason) != ER_Success) return 0;
        // The reason code forms the base of the answer, and bit 0x10000 is added when the folder
        // is a share whose record has IsHS set. Reason 3 with that flag gives 0x10003.
        LRESULT answer = reason;
        ShareInfo share;
        if (gui->GetShareByPath(Wide(path), share) == ER_Success) {
            ShareInfo record;
            if (gui->GetShare(share.ShareId, record) == ER_Success && record.IsHS) answer |= 0x10000;
        }
        return answer;
    }
    if (kind >= 1 && kind <= 4) {
        ISyncUIApp* app = GetSyncUIApp();
        if (app == nullptr || !app->HasMainWindow()) return 0;
        // The path travels in an object of its own, because the sender's buffer is valid only
        // while this message is being handled.
        PostAppMessage<kMessageShellCommand>(app->GetMainWindow(), kind,
                                             std::make_unique<PathHolder>(PathHolder{TJUXStringW(path.c_str())}));
    }
    return 0;
}

// Tries to show one notice and returns whether it is up. False means it was not shown: wrong
// thread, menu open, another notice showing, a full-screen program in front, or a window that
// could not be made.
bool CTrayIconHandler::ShowNotification(const TrayNotificationRecord& notice) {
    if (GetCurrentThreadId() != m_threadId || m_menuOpen || m_notifierShowing) return false;
    const bool fullScreen = m_seams.fullScreenForeground ? m_seams.fullScreenForeground() : RealFullScreenForeground();
    if (fullScreen) return false;
    if (m_seams.openNotifier) {
        m_notifierShowing = m_seams.openNotifier(m_window, notice);
        return m_notifierShowing;
    }
    auto notifier = std::make_unique<CSystrayNotifier>();
    notifier->SetNotice(notice);
    notifier->owner = this;
    if (notifier->CreateModeless(m_window, nullptr, true) != S_OK) return false;
    notifier->Position(m_window, kTrayIconId);
    // Kept only once its window exists; on the failure path above, the local pointer frees it.
    m_notifier = std::move(notifier);
    m_notifierShowing = true;
    return true;
}

// Called by the notifier itself, so it must not be destroyed here. The posted message lets this
// call return first, and NotifierClosed then frees the object.
void CTrayIconHandler::OnPopupNotify(int, int) {
    if (m_window != nullptr) PostMessageW(m_window, kMsgNotifierGone, 0, 0);
}

void CTrayIconHandler::NotifierClosed() {
    m_notifierShowing = false;
    if (m_notifier != nullptr) {
        // Cut the link back first, so that nothing the notifier does while being destroyed is
        // reported to this object.
        m_notifier->owner = nullptr;
        m_notifier.reset();
    }
}
