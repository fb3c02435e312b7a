// A window's data (styles, procedure, id, user value, extra bytes, text), the default procedure and
// the questions about the tree.
#include <algorithm>
#include <cstring>

#include "platform/base/last_error.h"
#include "platform/gui/controls/control_shared.h"
#include "platform/gui/shell/endpoint.h"
#include "platform/gui/window/window_internal.h"
#include "platform/process/thread.h"

using namespace vesku::platform::gui;
using namespace vesku::platform::gui::detail;

namespace {

// Reads a window value and, given newValue, replaces it (styles excepted: see SetStyle). The
// previous value either way; 0 with ERROR_INVALID_INDEX for an index the window does not have.
LONG_PTR WindowLong(HWND handle, int index, const LONG_PTR* newValue) {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    auto window = FindLockedOrFail(tables, handle);
    if (!window) return 0;
    // One helper serves pointer and integer fields alike, which is why it uses C-style casts. A
    // null newValue makes it a plain read.
    auto swap = [&](auto& field) {
        const LONG_PTR previous = (LONG_PTR)(field);
        if (newValue != nullptr) field = (std::remove_reference_t<decltype(field)>)(*newValue);
        return previous;
    };
    switch (index) {
        case GWLP_WNDPROC:
            // The previous procedure returned here is what a subclassing procedure passes to
            // CallWindowProcW.
            return swap(window->proc);
        case GWLP_ID:
            return swap(window->id);
        case GWLP_USERDATA:
            return swap(window->userData);
        case GWLP_HINSTANCE:
            return swap(window->instance);
        case GWLP_HWNDPARENT:
            // A top-level window answers with its owner, any other window with its parent in the
            // tree.
            if (IsTopLevelLocked(tables, *window)) return reinterpret_cast<LONG_PTR>(window->owner);
            return window->parent != nullptr ? reinterpret_cast<LONG_PTR>(window->parent->handle) : 0;
        case GWL_STYLE:
            return window->style;
        case GWL_EXSTYLE:
            return window->exStyle;
        default:
            break;
    }
    // The whole value must fit into the extra bytes. With 8-byte values and 16 extra bytes, index
    // 8 is the last that works. Negative indexes are ruled out before the cast, which would turn
    // them into huge offsets.
    if (index >= 0 && static_cast<size_t>(index) + sizeof(LONG_PTR) <= window->extra.size()) {
        LONG_PTR previous;
        // Copied bytewise because the index need not be aligned for a LONG_PTR.
        std::memcpy(&previous, window->extra.data() + index, sizeof previous);
        if (newValue != nullptr) std::memcpy(window->extra.data() + index, newValue, sizeof *newValue);
        return previous;
    }
    // A stored value may also be 0, so a caller that must tell the two apart clears the last error
    // before the call.
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
}

// Style changes go through WM_STYLECHANGING, whose STYLESTRUCT the window may alter, and
// WM_STYLECHANGED.
LONG_PTR SetStyle(HWND handle, int index, DWORD value) {
    // The lock is held only inside WindowLong, because the messages below run the window's
    // procedure.
    const DWORD previous = static_cast<DWORD>(WindowLong(handle, index, nullptr));
    if (!IsWindow(handle)) return 0;
    STYLESTRUCT change{previous, value};
    // The structure lives on this stack frame. That is enough because the send returns only after
    // the handler has, and the handler's edits to styleNew are then read back from it.
    SendMessageW(handle, WM_STYLECHANGING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&change));
    {
        Tables& tables = GetTables();
        std::lock_guard lock(tables.mutex);
        auto window = FindLocked(tables, handle);
        // The record is looked up anew, since the WM_STYLECHANGING handler may have destroyed the
        // window.
        if (!window) return 0;
        (index == GWL_STYLE ? window->style : window->exStyle) = change.styleNew;
    }
    // Carries the same structure, so styleNew is the value actually stored, including the
    // handler's changes.
    SendMessageW(handle, WM_STYLECHANGED, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&change));
    return previous;
}

// Copies the stored text without sending anything, so it can serve a window of another thread.
LRESULT CopyText(HWND handle, WPARAM size, LPARAM buffer) {
    auto* out = reinterpret_cast<LPWSTR>(buffer);
    if (out == nullptr || size == 0) return 0;
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    auto window = FindLocked(tables, handle);
    if (!window) return 0;
    // The size counts the terminating NUL, which the result leaves out: "Hello" into a buffer of 4
    // gives "Hel" and returns 3. A size of 0 was refused above, where the subtraction would wrap
    // round.
    const size_t count = std::min(window->text.size(), static_cast<size_t>(size) - 1);
    std::copy_n(window->text.data(), count, out);
    out[count] = 0;
    return static_cast<LRESULT>(count);
}

LRESULT StoreText(HWND handle, LPCWSTR text) {
    {
        Tables& tables = GetTables();
        std::lock_guard lock(tables.mutex);
        auto window = FindLocked(tables, handle);
        if (!window) return FALSE;
        window->text = View(text);
    }
    // The observer is told after the lock is released, and also when the new text equals the old.
    NotifyObserver(handle, WindowChange::kText);
    return TRUE;
}

LRESULT SwapIcon(HWND handle, WPARAM kind, LPARAM icon, bool store) {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    auto window = FindLocked(tables, handle);
    if (!window) return 0;
    // Every kind but ICON_BIG shares the small slot, so ICON_SMALL and ICON_SMALL2 read and write
    // the same icon.
    HICON& slot = kind == ICON_BIG ? window->iconBig : window->iconSmall;
    // The replaced icon is handed back to the sender and not destroyed here.
    const HICON previous = slot;
    if (store) slot = reinterpret_cast<HICON>(icon);
    return reinterpret_cast<LRESULT>(previous);
}

}  // namespace

LONG_PTR GetWindowLongPtrW(HWND window, int index) { return WindowLong(window, index, nullptr); }

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
    // Styles are 32 bits wide and need the two style messages, so they take their own path. Every
    // other index is stored directly, without a message.
    if (index == GWL_STYLE || index == GWL_EXSTYLE) return SetStyle(window, index, static_cast<DWORD>(value));
    return WindowLong(window, index, &value);
}

// Cuts the value to 32 bits: enough for styles, but a 64-bit pointer needs the LongPtr form.
LONG GetWindowLongW(HWND window, int index) { return static_cast<LONG>(GetWindowLongPtrW(window, index)); }

LONG SetWindowLongW(HWND window, int index, LONG value) {
    return static_cast<LONG>(SetWindowLongPtrW(window, index, value));
}

// A direct call on the current thread, with no queue and no lookup of the window; a null procedure
// answers 0.
LRESULT CallWindowProcW(WNDPROC proc, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return proc != nullptr ? proc(window, message, wParam, lParam) : 0;
}

// Every window here takes wide-character text, so existing is all it needs.
BOOL IsWindowUnicode(HWND window) { return IsWindow(window); }

// Besides answering for messages a procedure leaves alone, this is where the window's text and
// icons get stored. A procedure that keeps WM_NCCREATE or WM_SETTEXT to itself leaves the record's
// text unchanged, and the lookups that read the record will see that.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_NCCREATE: {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            // A name can be a small number packed into the pointer, which must not be read as a
            // string.
            if (create != nullptr && create->lpszName != nullptr && !IS_INTRESOURCE(create->lpszName)) {
                StoreText(window, create->lpszName);
            }
            // CreateWindowExW abandons the window on a zero answer, so the default has to be TRUE.
            return TRUE;
        }
        case WM_NCCALCSIZE:
            return 0;  // no frame: the client area is the whole window
        case WM_SETTEXT:
            return StoreText(window, reinterpret_cast<LPCWSTR>(lParam));
        case WM_GETTEXT:
            return CopyText(window, wParam, lParam);
        case WM_GETTEXTLENGTH: {
            std::lock_guard lock(GetTables().mutex);
            auto record = FindLocked(GetTables(), window);
            return record ? static_cast<LRESULT>(record->text.size()) : 0;
        }
        case WM_CLOSE:
            // A procedure that wants to refuse or delay closing must handle WM_CLOSE and not pass
            // it on.
            DestroyWindow(window);
            return 0;
        case WM_SETICON:
            return SwapIcon(window, wParam, lParam, true);
        case WM_GETICON:
            return SwapIcon(window, wParam, 0, false);
        case WM_SYSCOMMAND:
            // The low four bits are not part of the command and are masked off: 0xF012 is treated
            // as SC_MOVE, 0xF010.
            switch (wParam & 0xFFF0) {
                case SC_CLOSE:
                    // Sent as WM_CLOSE rather than destroying directly, so the window's own close
                    // handling gets its say.
                    SendMessageW(window, WM_CLOSE, 0, 0);
                    return 0;
                case SC_MINIMIZE:
                    ShowWindow(window, SW_MINIMIZE);
                    return 0;
                case SC_MAXIMIZE:
                    ShowWindow(window, SW_MAXIMIZE);
                    return 0;
                case SC_RESTORE:
                    ShowWindow(window, SW_RESTORE);
                    return 0;
                case SC_MOVE:
                case SC_SIZE: {
                    LRESULT result = 0;
                    DefaultSizeMoveMessage(window, message, wParam, lParam, &result);
                    return result;
                }
                default:
                    return 0;
            }
        case WM_WINDOWPOSCHANGED: {
            const auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
            // WM_SIZE and WM_MOVE after a position change come from here. A procedure that handles
            // WM_WINDOWPOSCHANGED without passing it on does not get them this way.
            if (pos != nullptr) SendSizeAndMove(window, pos->flags);
            return 0;
        }
        case WM_NCHITTEST:
            return HTCLIENT;
        default: {
            LRESULT result = 0;
            // The helpers are asked in turn and the first to return true ends the search. The
            // paint helper comes last and its return value is not needed: result is still 0 if
            // nobody set it.
            if (DefaultInputMessage(window, message, wParam, lParam, &result)) return result;
            if (DefaultActivationMessage(window, message, wParam, lParam, &result)) return result;
            if (DefaultSizeMoveMessage(window, message, wParam, lParam, &result)) return result;
            if (DefaultControlColorMessage(message, wParam, &result)) return result;
            DefaultPaintMessage(window, message, wParam, lParam, &result);
            return result;
        }
    }
}

BOOL SetWindowTextW(HWND window, LPCWSTR text) {
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Goes through the procedure, so a window that keeps its own text can react to the change.
    return static_cast<BOOL>(SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)));
}

int GetWindowTextW(HWND window, LPWSTR buffer, int size) {
    if (buffer == nullptr || size <= 0) return 0;
    // Emptied first, so the caller holds a valid empty string even if the window is gone or its
    // handler writes nothing.
    buffer[0] = 0;
    auto record = Find(window);
    if (!record) return 0;
    // Another process's window, or another thread's, is answered from its record without a call.
    if (record->foreign || record->threadId != GetCurrentThreadId()) {
        return static_cast<int>(CopyText(window, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
    }
    // On its own thread the window is asked by message and may answer with text other than the
    // stored one, so the result can differ between threads.
    return static_cast<int>(
        SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLengthW(HWND window) {
    auto record = Find(window);
    if (!record) return 0;
    if (record->foreign || record->threadId != GetCurrentThreadId()) {
        // The record stays alive through the pointer from Find, but its text may be replaced by
        // the owning thread, so the size is read under the lock.
        std::lock_guard lock(GetTables().mutex);
        return static_cast<int>(record->text.size());
    }
    return static_cast<int>(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0));
}

HWND GetParent(HWND handle) {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    auto window = FindLockedOrFail(tables, handle);
    if (!window) return nullptr;
    // Tested before WS_POPUP, so a window with both styles answers with its parent.
    if ((window->style & WS_CHILD) != 0) return window->parent != nullptr ? window->parent->handle : nullptr;
    if ((window->style & WS_POPUP) != 0) return window->owner;
    // A top-level window without WS_POPUP answers null even when it has an owner; GetWindow with
    // GW_OWNER still finds that owner.
    return nullptr;
}

HWND GetAncestor(HWND handle, UINT flags) {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    auto window = FindLocked(tables, handle);
    if (!window || window.get() == tables.desktop.get()) return nullptr;
    switch (flags) {
        case GA_PARENT:
            // This is the tree parent, never the owner: a top-level window answers with the
            // desktop.
            return window->parent != nullptr ? window->parent->handle : nullptr;
        case GA_ROOT:
            return RootLocked(tables, window.get())->handle;
        case GA_ROOTOWNER: {
            Window* root = RootLocked(tables, window.get());
            // Alternates between owner and root while the root is an owned popup. Popup C owned by
            // popup B owned by frame A gives A. An owner that no longer exists ends the climb at
            // the last root found.
            while (root != nullptr && root->owner != nullptr && (root->style & WS_POPUP) != 0) {
                auto owner = FindLocked(tables, root->owner);
                if (!owner) break;
                root = RootLocked(tables, owner.get());
            }
            return root != nullptr ? root->handle : nullptr;
        }
        default:
            return nullptr;
    }
}

HWND GetWindow(HWND handle, UINT relation) {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    auto window = FindLockedOrFail(tables, handle);
    if (!window) return nullptr;
    // Owner and child are answered before the parent test, so a window without a parent, such as a
    // tree root, can still list its children.
    if (relation == GW_OWNER) return window->owner;
    if (relation == GW_CHILD) return window->children.empty() ? nullptr : window->children.front()->handle;
    if (window->parent == nullptr) return nullptr;
    // Siblings are kept top-down: the first is the topmost, and the next one lies below.
    const auto& siblings = window->parent->children;
    auto at = std::find(siblings.begin(), siblings.end(), window.get());
    switch (relation) {
        case GW_HWNDFIRST:
            return siblings.front()->handle;
        case GW_HWNDLAST:
            return siblings.back()->handle;
        case GW_HWNDNEXT:
            return at + 1 < siblings.end() ? (*(at + 1))->handle : nullptr;
        case GW_HWNDPREV:
            return at != siblings.begin() ? (*(at - 1))->handle : nullptr;
        default:
            return nullptr;
    }
}

BOOL IsChild(HWND parent, HWND handle) {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    auto ancestor = FindLocked(tables, parent);
    auto window = FindLocked(tables, handle);
    // Nesting at any depth counts, but a window is not its own child.
    if (!ancestor || !window) return FALSE;
    // Only the chain of child windows counts: a top-level window is nobody's child.
    for (Window* at = window.get(); at != nullptr && (at->style & WS_CHILD) != 0; at = at->parent) {
        if (at->parent == ancestor.get()) return TRUE;
    }
    return FALSE;
}

namespace {

// The starting window is left out: if it holds B, which holds D, and then C, the result is B, D,
// C. The caller must hold the window lock, as the walk follows raw child pointers.
void CollectPreOrder(const Window& window, std::vector<HWND>& out) {
    for (const Window* child : window.children) {
        out.push_back(child->handle);
        CollectPreOrder(*child, out);
    }
}

}  // namespace

BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lParam) {
    // The two functions report a stop differently: EnumWindows returns FALSE when the callback
    // ends it, while the loop below still returns TRUE.
    if (parent == nullptr) return EnumWindows(proc, lParam);
    std::vector<HWND> snapshot;
    {
        Tables& tables = GetTables();
        std::lock_guard lock(tables.mutex);
        auto window = FindLockedOrFail(tables, parent);
        if (!window) return FALSE;
        CollectPreOrder(*window, snapshot);
    }
    for (HWND child : snapshot) {
        // The callback runs without the lock and may destroy windows later in the snapshot, so
        // each handle is checked just before its turn.
        if (IsWindow(child) && !proc(child, lParam)) break;
    }
    return TRUE;
}

BOOL EnumWindows(WNDENUMPROC proc, LPARAM lParam) {
    std::vector<HWND> snapshot;
    {
        Tables& tables = GetTables();
        std::lock_guard lock(tables.mutex);
        for (const Window* window : tables.desktop->children) snapshot.push_back(window->handle);
    }
    for (HWND window : snapshot) {
        if (IsWindow(window) && !proc(window, lParam)) return FALSE;
    }
    return TRUE;
}

HWND FindWindowExW(HWND parent, HWND childAfter, LPCWSTR className, LPCWSTR windowName) {
    // Other instances' endpoints are looked up when asked for by their name, at each call: they come
    // and go with their processes.
    if (parent == HWND_MESSAGE && className == nullptr && windowName != nullptr && IsEndpointName(View(windowName))) {
        // Done before the lock is taken, so the search below already sees the refreshed records.
        RefreshForeignEndpoints();
    }
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    Window* where = tables.desktop.get();
    if (parent == HWND_MESSAGE) {
        where = tables.messageRoot.get();
    } else if (parent != nullptr) {
        auto found = FindLockedOrFail(tables, parent);
        if (!found) return nullptr;
        where = found.get();
    }
    std::shared_ptr<WindowClass> wanted;
    // An unknown class ends the search at once. A known one is compared by its record, so a name
    // and an atom for the same class find the same windows.
    if (className != nullptr) {
        wanted = FindClassLocked(tables, className);
        if (!wanted) return nullptr;
    }
    // The wanted name is folded once, each window's text as it is reached. The text comes from the
    // record and no message is sent, so other threads' windows cannot hold up the search.
    const std::u16string name = windowName != nullptr ? Fold(View(windowName)) : std::u16string();
    // With children A, B, C and childAfter A, the search starts at B. If childAfter is not a
    // direct child of the searched window, it never starts and the answer is null.
    bool started = childAfter == nullptr;
    for (const Window* window : where->children) {
        if (!started) {
            started = window->handle == childAfter;
            continue;
        }
        if (wanted && window->windowClass != wanted) continue;
        if (windowName != nullptr && Fold(window->text) != name) continue;
        return window->handle;
    }
    return nullptr;
}

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
    return FindWindowExW(nullptr, nullptr, className, windowName);
}

namespace vesku::platform::gui {

// Only the pointer is stored, so the source must stay alive until it is replaced or cleared with
// null. DescribeWindowParts calls it after the lock is released.
bool SetWindowPartsSource(HWND handle, WindowPartsSource* source) {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    auto window = FindLocked(tables, handle);
    if (!window) return false;
    window->partsSource = source;
    return true;
}

// Null means either no such window or no source set.
WindowPartsSource* GetWindowPartsSource(HWND handle) {
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    auto window = FindLocked(tables, handle);
    return window ? window->partsSource : nullptr;
}

std::vector<WindowPart> DescribeWindowParts(HWND window) {
    // Stays empty for a window that is gone or has no source.
    std::vector<WindowPart> parts;
    // Asked without the window lock: the source reads its own window's state.
    if (WindowPartsSource* source = GetWindowPartsSource(window)) source->DescribeParts(window, &parts);
    return parts;
}

// Passes on only the kind of change, not the parts themselves.
void WindowPartsChanged(HWND window) { NotifyObserver(window, WindowChange::kParts); }

}  // namespace vesku::platform::gui
