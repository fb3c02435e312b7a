// The notification-area model and the choice of its host (tray.h has the model).
#include "platform/gui/shell/tray.h"

#include <algorithm>
#include <cstddef>
#include <mutex>

#include "platform/base/last_error.h"
#include "platform/gui/shell/tray_sni.h"
#include "platform/gui/shell/tray_xembed.h"
#include "platform/gui/window/window.h"
#include "platform/gui/window/window_internal.h"

namespace vesku::platform::gui {
namespace {

// Keeps the process's notification icons in one shared list and passes changes in it to the chosen
// tray host. Shell_NotifyIconW and SetTrayIconMenu edit a record under the inner lock, copy it
// out, and call the host with only the outer lock held. SetTrayHost swaps hosts under the same two
// locks and replays the list to the new one. Clicks travel the other way: a host calls
// DeliverTrayClick, which looks up the record and posts to its window. SHAppBarMessage stands
// apart and works from monitor geometry alone.
constexpr size_t kTipUnits = 127;

struct TrayState {
    // Held while a change of the model or of the host is told to the hosts, so that the hosts hear the
    // changes in the model's order and none is told of an icon after it stopped being the chosen one
    // (or after it went). Taken before `mutex`; the hosts' Show and Remove only queue work.
    std::mutex telling;
    // Guards the fields below. It is released before a host is called, so code that needs both
    // locks takes `telling` first and works on copies.
    std::mutex mutex;
    std::vector<TrayIconView> icons;
    TrayHost* statusNotifier = nullptr;
    TrayHost* embedding = nullptr;
    // Equals PreferredLocked's answer as of the last SetTrayHost call, null when neither kind is
    // present. The host pointers are borrowed; nothing here deletes them.
    TrayHost* chosen = nullptr;
};

TrayState& State() {
    static auto* state = new TrayState;  // never destroyed: hosts may still call at exit
    return *state;
}

// The Locked suffix means the caller holds `mutex`.
TrayHost* PreferredLocked(const TrayState& state) {
    return state.statusNotifier != nullptr ? state.statusNotifier : state.embedding;
}

// The iterator is good only while `mutex` stays held and until the list next grows or shrinks.
std::vector<TrayIconView>::iterator FindLocked(TrayState& state, HWND window, UINT id) {
    return std::find_if(state.icons.begin(), state.icons.end(),
                        [&](const TrayIconView& icon) { return icon.window == window && icon.id == id; });
}

// Icons whose window is gone leave the model (and the host).
std::vector<TrayIconView> DropDeadLocked(TrayState& state) {
    std::vector<TrayIconView> dead;
    // The stable partition keeps the surviving icons in the order they were added, which TrayIcons
    // promises its callers.
    auto gone = std::stable_partition(state.icons.begin(), state.icons.end(),
                                      [](const TrayIconView& icon) { return IsWindow(icon.window) != FALSE; });
    dead.assign(gone, state.icons.end());
    state.icons.erase(gone, state.icons.end());
    return dead;
}

// Reads at most tip[127], the last unit of szTip, so a tip without a terminator is still handled
// within the array. Exactly 127 units followed by a zero are kept whole.
std::u16string CutTip(const WCHAR* tip) {
    size_t n = 0;
    while (n < kTipUnits && tip[n] != u'\0') ++n;
    // A tip cut between the halves of a pair keeps no lone high half.
    if (n == kTipUnits && tip[n] != u'\0' && n > 0 && tip[n - 1] >= 0xD800 && tip[n - 1] <= 0xDBFF) --n;
    return std::u16string(tip, n);
}

void BroadcastTaskbarCreated() {
    const UINT message = RegisterWindowMessageW(u"TaskbarCreated");
    // The lambda captures nothing so that it can serve as a plain callback; the message number
    // reaches it through lParam. Returning TRUE keeps the enumeration going.
    EnumWindows(
        [](HWND window, LPARAM lParam) -> BOOL {
            PostMessageW(window, static_cast<UINT>(lParam), 0, 0);
            return TRUE;
        },
        static_cast<LPARAM>(message));
}

}  // namespace

// A host being replaced or withdrawn may still get Remove calls in here, so it must stay alive
// until this returns.
void SetTrayHost(TrayHostKind kind, TrayHost* host) {
    TrayState& state = State();
    TrayHost* previous = nullptr;
    TrayHost* next = nullptr;
    std::vector<TrayIconView> icons;
    {
        std::lock_guard telling(state.telling);
        {
            std::lock_guard lock(state.mutex);
            (kind == TrayHostKind::kStatusNotifier ? state.statusNotifier : state.embedding) = host;
            previous = state.chosen;
            next = PreferredLocked(state);
            state.chosen = next;
            DropDeadLocked(state);
            // A copy, so that the hosts can be called after `mutex` is released.
            icons = state.icons;
        }
        if (previous != next && previous != nullptr && previous != host) {
            for (const TrayIconView& icon : icons) previous->Remove(icon.window, icon.id);
        }
        // The second condition covers the chosen host being set again: it gets every icon anew
        // although the choice did not change. An embedding tray that arrives while a status
        // notifier is chosen meets neither condition and is told nothing.
        if (next != nullptr && (previous != next || next == host)) {
            for (const TrayIconView& icon : icons) next->Show(icon);
        }
    }
    // Sent after both locks are released, and also when the new host was not the one chosen.
    if (host != nullptr) BroadcastTaskbarCreated();
}

TrayHost* CurrentTrayHost() {
    TrayState& state = State();
    std::lock_guard lock(state.mutex);
    return state.chosen;
}

bool DeliverTrayClick(HWND window, UINT id, UINT mouseMessage) {
    UINT callback = 0;
    {
        TrayState& state = State();
        std::lock_guard lock(state.mutex);
        auto it = FindLocked(state, window, id);
        if (it == state.icons.end()) return false;
        callback = it->callback;
    }
    // Posted after the lock is released, from the copied callback number. An icon without a
    // callback still counts as found, so the result is true.
    if (callback != 0) PostMessageW(window, callback, id, static_cast<LPARAM>(mouseMessage));
    return true;
}

TrayMenu CopyTrayMenu(HMENU menu) {
    TrayMenu out;
    const int count = GetMenuItemCount(menu);
    // A count of zero or less gives an empty menu.
    for (int i = 0; i < count; ++i) {
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STATE | MIIM_SUBMENU | MIIM_STRING;
        if (!GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info)) continue;
        TrayMenuEntry entry;
        entry.command = info.wID;
        entry.separator = (info.fType & MFT_SEPARATOR) != 0;
        entry.grayed = (info.fState & MFS_GRAYED) != 0;
        entry.checked = (info.fState & MFS_CHECKED) != 0;
        entry.isDefault = (info.fState & MFS_DEFAULT) != 0;
        if (!entry.separator) {
            // The first query had no buffer and left the text's length in cch; the second fills a
            // buffer one unit longer for the terminator. For "Open", cch is 4, the buffer holds 5
            // units, and the final resize drops the terminator again.
            std::u16string text(info.cch + 1, u'\0');
            // Asks for the text alone, so the second query leaves the hSubMenu read below as the
            // first one set it.
            info.fMask = MIIM_STRING;
            info.dwTypeData = text.data();
            info.cch = static_cast<UINT>(text.size());
            if (GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info)) text.resize(info.cch);
            entry.text = std::move(text);
        }
        if (info.hSubMenu != nullptr) entry.submenu = CopyTrayMenu(info.hSubMenu);
        out.push_back(std::move(entry));
    }
    return out;
}

bool SetTrayIconMenu(HWND window, UINT id, HMENU menu) {
    std::shared_ptr<const TrayMenu> copy;
    // Copied before either lock is taken, so the walk through the menu holds up no other tray
    // call.
    if (menu != nullptr) copy = std::make_shared<const TrayMenu>(CopyTrayMenu(menu));
    TrayState& state = State();
    std::lock_guard telling(state.telling);
    TrayHost* host = nullptr;
    TrayIconView shown;
    {
        std::lock_guard lock(state.mutex);
        auto it = FindLocked(state, window, id);
        if (it == state.icons.end()) return false;
        // The published menu is replaced, never edited, so icon views handed out earlier keep the
        // menu they were given.
        it->menu = std::move(copy);
        shown = *it;
        host = state.chosen;
    }
    if (host != nullptr) host->Show(shown);
    return true;
}

std::vector<TrayIconView> TrayIcons() {
    TrayState& state = State();
    std::lock_guard lock(state.mutex);
    return state.icons;
}

}  // namespace vesku::platform::gui

using namespace vesku::platform::gui;

BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data) {
    // The size test stops before dwState because no field from there on is read here, which lets
    // callers pass a shorter record.
    if (data == nullptr || data->cbSize < offsetof(NOTIFYICONDATAW, dwState) || message > NIM_DELETE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (message != NIM_DELETE && !IsWindow(data->hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Both calls come before `telling` is locked. SetTrayHost locks that mutex too and it is not
    // recursive, so a host registered on this thread while it was held would deadlock.
    EnsureXEmbedTray();
    EnsureStatusNotifierTray();
    TrayState& state = State();
    TrayHost* host = nullptr;
    TrayIconView shown;
    std::vector<TrayIconView> dead;
    bool removed = false;
    // Held to the end of the function, so no other change or host switch can slip in between the
    // edit and the host calls below.
    std::lock_guard telling(state.telling);
    {
        std::lock_guard lock(state.mutex);
        host = state.chosen;
        dead = DropDeadLocked(state);
        // Looked up only after the dead icons are erased, since the erase would invalidate the
        // iterator.
        auto it = FindLocked(state, data->hWnd, data->uID);
        if (message == NIM_ADD && it != state.icons.end()) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        if (message != NIM_ADD && it == state.icons.end()) {
            SetLastError(ERROR_NOT_FOUND);
            return FALSE;
        }
        if (message == NIM_DELETE) {
            state.icons.erase(it);
            removed = true;
        } else {
            if (message == NIM_ADD) {
                TrayIconView fresh;
                fresh.window = data->hWnd;
                fresh.id = data->uID;
                // Appending keeps the order of addition, and insert's result replaces the old end
                // iterator, which the growth invalidates.
                it = state.icons.insert(state.icons.end(), fresh);
            }
            // Only flagged fields are taken. A modify with just NIF_TIP keeps the callback and the
            // icon, while an add leaves unflagged fields at their defaults, such as callback 0.
            if (data->uFlags & NIF_MESSAGE) it->callback = data->uCallbackMessage;
            if (data->uFlags & NIF_ICON) it->icon = data->hIcon;
            if (data->uFlags & NIF_TIP) it->tip = CutTip(data->szTip);
            shown = *it;
        }
    }
    if (host != nullptr) {
        for (const TrayIconView& icon : dead) host->Remove(icon.window, icon.id);
        if (removed) {
            host->Remove(data->hWnd, data->uID);
        } else {
            host->Show(shown);
        }
    }
    return TRUE;
}

HRESULT Shell_NotifyIconGetRect(const NOTIFYICONIDENTIFIER* identifier, RECT* rect) {
    if (identifier == nullptr || rect == nullptr || identifier->cbSize < sizeof(NOTIFYICONIDENTIFIER)) {
        return static_cast<HRESULT>(0x80070057u);  // E_INVALIDARG
    }
    TrayState& state = State();
    TrayHost* host = nullptr;
    std::lock_guard telling(state.telling);  // the host stays while it is asked
    {
        std::lock_guard lock(state.mutex);
        if (FindLocked(state, identifier->hWnd, identifier->uID) == state.icons.end()) return E_FAIL;
        host = state.chosen;
    }
    // The host fills a local, so the caller's rectangle is written only on success.
    RECT found{};
    if (host == nullptr || !host->IconRect(identifier->hWnd, identifier->uID, &found)) return E_FAIL;
    *rect = found;
    return S_OK;
}

UINT_PTR SHAppBarMessage(DWORD message, APPBARDATA* data) {
    if (message != ABM_GETTASKBARPOS || data == nullptr) return 0;
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (!GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info)) return 0;
    const RECT& m = info.rcMonitor;
    const RECT& w = info.rcWork;
    // The side where the work area gives up the most is the band's.
    struct Side {
        UINT edge;
        LONG size;
        RECT band;
    };
    // On a 1920x1080 monitor whose work area ends at 1040, the bottom side has size 40 and band
    // (0, 1040, 1920, 1080), and the other three have size 0.
    const Side sides[] = {
        {ABE_BOTTOM, m.bottom - w.bottom, RECT{m.left, w.bottom, m.right, m.bottom}},
        {ABE_TOP, w.top - m.top, RECT{m.left, m.top, m.right, w.top}},
        {ABE_LEFT, w.left - m.left, RECT{m.left, m.top, w.left, m.bottom}},
        {ABE_RIGHT, m.right - w.right, RECT{w.right, m.top, m.right, m.bottom}},
    };
    const Side* best = nullptr;
    for (const Side& side : sides) {
        // The strict comparison gives a tie to the side listed first, so bottom wins over an
        // equally wide top.
        if (side.size > 0 && (best == nullptr || side.size > best->size)) best = &side;
    }
    if (best == nullptr) return 0;
    data->uEdge = best->edge;
    data->rc = best->band;
    return TRUE;
}
