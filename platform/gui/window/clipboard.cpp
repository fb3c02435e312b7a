#include "platform/gui/window/clipboard.h"

#include <mutex>

#include "platform/last_error.h"
#include "platform/thread.h"

namespace {

struct Clipboard {
    std::mutex lock;
    bool open = false;
    DWORD openThread = 0;
    HWND openWindow = nullptr;
    HWND owner = nullptr;
    HGLOBAL text = nullptr;
};

Clipboard& State() {
    static auto* state = new Clipboard;
    return *state;
}

// True when the calling thread has the clipboard open; else ERROR_CLIPBOARD_NOT_OPEN.
bool OpenHereLocked(const Clipboard& clipboard) {
    if (clipboard.open && clipboard.openThread == GetCurrentThreadId()) return true;
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return false;
}

}  // namespace

BOOL OpenClipboard(HWND owner) {
    Clipboard& clipboard = State();
    std::lock_guard lock(clipboard.lock);
    if (clipboard.open && (clipboard.openThread != GetCurrentThreadId() || clipboard.openWindow != owner)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    clipboard.open = true;
    clipboard.openThread = GetCurrentThreadId();
    clipboard.openWindow = owner;
    return TRUE;
}

BOOL CloseClipboard() {
    Clipboard& clipboard = State();
    std::lock_guard lock(clipboard.lock);
    if (!OpenHereLocked(clipboard)) return FALSE;
    clipboard.open = false;
    clipboard.openWindow = nullptr;
    clipboard.openThread = 0;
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
        clipboard.owner = clipboard.openWindow;
    }
    GlobalFree(freed);
    return TRUE;
}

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
    }
    if (freed != data) GlobalFree(freed);
    return data;
}

HANDLE GetClipboardData(UINT format) {
    Clipboard& clipboard = State();
    std::lock_guard lock(clipboard.lock);
    if (!OpenHereLocked(clipboard)) return nullptr;
    return format == CF_UNICODETEXT ? clipboard.text : nullptr;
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

HWND GetOpenClipboardWindow() {
    Clipboard& clipboard = State();
    std::lock_guard lock(clipboard.lock);
    return clipboard.open ? clipboard.openWindow : nullptr;
}
