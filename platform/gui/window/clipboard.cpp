/*
 * Keeps one text block for the process and lets one thread at a time work on it between
 * OpenClipboard and CloseClipboard. Setting or emptying the text only marks the record as changed;
 * the close then tells the X side once, however many changes were made. Reading asks the X side
 * first, and text from another client replaces the kept block. Blocks on their way out are
 * detached under the lock and freed after it is released.
 */
#include "platform/gui/window/clipboard.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "platform/base/last_error.h"
#include "platform/gui/window/clipboard_internal.h"
#include "platform/process/thread.h"

namespace {

// The open flag stands apart from openWindow because a thread may open the clipboard with a null
// window.
struct Clipboard {
    std::mutex lock;
    bool open = false;
    DWORD openThread = 0;
    HWND openWindow = nullptr;
    HWND owner = nullptr;
    HGLOBAL text = nullptr;
    bool changed = false;  // set or emptied since it was opened
};

Clipboard& State() {
    static auto* state = new Clipboard;
    return *state;
}

// True when the calling thread has the clipboard open; else ERROR_CLIPBOARD_NOT_OPEN.
bool OpenHereLocked(const Clipboard& clipboard) {
    // The thread decides, not the window: any code on the opening thread may go on.
    if (clipboard.open && clipboard.openThread == GetCurrentThreadId()) return true;
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return false;
}

}  // namespace

BOOL OpenClipboard(HWND owner) {
    Clipboard& clipboard = State();
    std::lock_guard lock(clipboard.lock);
    // The same thread may open again with the same window. Opens do not nest, so a single
    // CloseClipboard ends them all.
    if (clipboard.open && (clipboard.openThread != GetCurrentThreadId() || clipboard.openWindow != owner)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    clipboard.open = true;
    clipboard.openThread = GetCurrentThreadId();
    clipboard.openWindow = owner;
    return TRUE;
}

// The owner and the text outlast the close; only the opener is forgotten.
BOOL CloseClipboard() {
    bool changed = false;
    bool hasText = false;
    {
        Clipboard& clipboard = State();
        std::lock_guard lock(clipboard.lock);
        if (!OpenHereLocked(clipboard)) return FALSE;
        clipboard.open = false;
        clipboard.openWindow = nullptr;
        clipboard.openThread = 0;
        // Read and reset in one step, so the next open starts unchanged. Emptying and then setting
        // text gives one notice, with hasText true; emptying alone gives one with hasText false.
        changed = std::exchange(clipboard.changed, false);
        hasText = clipboard.text != nullptr;
    }
    // Other X clients see the new text from now on.
    if (changed) vesku::platform::gui::detail::X11ClipboardChanged(hasText);
    return TRUE;
}

BOOL EmptyClipboard() {
    HGLOBAL freed = nullptr;
    {
        Clipboard& clipboard = State();
        std::lock_guard lock(clipboard.lock);
        if (!OpenHereLocked(clipboard)) return FALSE;
        freed = clipboard.text;
        clipboard.text = nullptr;
        // Ownership changes here and not in SetClipboardData, so a new owner has to empty the
        // clipboard before setting its text.
        clipboard.owner = clipboard.openWindow;
        clipboard.changed = true;
    }
    GlobalFree(freed);
    return TRUE;
}

// When this fails, the block was not taken and remains the caller's to free.
HANDLE SetClipboardData(UINT format, HANDLE data) {
    if (format != CF_UNICODETEXT) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HGLOBAL freed = nullptr;
    {
        Clipboard& clipboard = State();
        std::lock_guard lock(clipboard.lock);
        if (!OpenHereLocked(clipboard)) return nullptr;
        freed = clipboard.text;
        clipboard.text = data;
        clipboard.changed = true;
    }
    // Handing in the block already held must not free it, as the clipboard still keeps it.
    if (freed != data) GlobalFree(freed);
    return data;
}

// The lock is released while the X side is asked, then taken again to store the answer.
HANDLE GetClipboardData(UINT format) {
    Clipboard& clipboard = State();
    {
        std::lock_guard lock(clipboard.lock);
        if (!OpenHereLocked(clipboard)) return nullptr;
        if (format != CF_UNICODETEXT) return nullptr;
    }
    // While another X client owns the clipboard, its text is the clipboard's.
    std::u16string foreignText;
    bool foreign = false;
    if (vesku::platform::gui::detail::X11ClipboardForeignText(&foreignText, &foreign) && foreign) {
        HGLOBAL block = nullptr;
        if (!foreignText.empty()) {
            // One more unit for the terminator: "abc" needs 4 units, 8 bytes.
            block = GlobalAlloc(GMEM_MOVEABLE, (foreignText.size() + 1) * sizeof(char16_t));
            if (block != nullptr) {
                auto* data = static_cast<char16_t*>(GlobalLock(block));
                std::memcpy(data, foreignText.c_str(), (foreignText.size() + 1) * sizeof(char16_t));
                GlobalUnlock(block);
            }
        }
        HGLOBAL freed = nullptr;
        {
            std::lock_guard lock(clipboard.lock);
            freed = clipboard.text;
            // The block of an earlier call is freed below, so a caller may not keep it past the
            // next call. The changed flag stays as it was: fetched text is not announced back to X
            // as ours.
            clipboard.text = block;
        }
        GlobalFree(freed);
        return block;
    }
    std::lock_guard lock(clipboard.lock);
    return clipboard.text;
}

BOOL IsClipboardFormatAvailable(UINT format) {
    Clipboard& clipboard = State();
    std::lock_guard lock(clipboard.lock);
    return format == CF_UNICODETEXT && clipboard.text != nullptr;
}

HWND GetClipboardOwner() {
    Clipboard& clipboard = State();
    std::lock_guard lock(clipboard.lock);
    return clipboard.owner;
}

// Null means either closed or opened without a window.
HWND GetOpenClipboardWindow() {
    Clipboard& clipboard = State();
    std::lock_guard lock(clipboard.lock);
    return clipboard.open ? clipboard.openWindow : nullptr;
}

namespace vesku::platform::gui::detail {

// Works from any thread, as it does not ask who has the clipboard open.
void ClipboardTextCopy(std::u16string* text) {
    text->clear();
    Clipboard& clipboard = State();
    std::lock_guard lock(clipboard.lock);
    if (clipboard.text == nullptr) return;
    const auto* data = static_cast<const char16_t*>(GlobalLock(clipboard.text));
    const size_t units = GlobalSize(clipboard.text) / sizeof(char16_t);
    // The search is bounded by the block's size, so text without a terminator ends at the block's
    // end.
    if (data != nullptr) text->assign(data, std::find(data, data + units, u'\0'));
    GlobalUnlock(clipboard.text);
}

}  // namespace vesku::platform::gui::detail
