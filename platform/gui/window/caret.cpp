// The caret: one per thread, its show count, position and blink phase (see input.h).
#include <map>
#include <mutex>

#include "platform/base/last_error.h"
#include "platform/gui/window/display.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "platform/process/thread.h"
#include "platform/time/clock.h"

namespace vesku::platform::gui {
namespace {

// One thread's caret. The position is in the window's client coordinates and becomes a screen
// point only when CaretShowingIn asks, so the caret follows a window that moves.
struct Caret {
    HWND window = nullptr;
    int width = 1;
    int height = 1;
    POINT position{};
    int hidden = 1;           // made hidden: one ShowCaret shows it
    uint64_t phaseStart = 0;  // the on phase starts here, again at each move or show
};

// Keyed by the id of the thread that made the caret, so a thread has at most one entry. The lock
// covers the map and the carets in it.
struct Carets {
    std::mutex lock;
    std::map<DWORD, Caret> byThread;
};

// Made on first use and not destroyed, so a call during process exit still finds a live lock and
// map.
Carets& Table() {
    static Carets* carets = new Carets;
    return *carets;
}

// A caret that moves or shows starts in its on phase, so typing never hides it.
void Restart(Caret& caret) { caret.phaseStart = GetTickCount64(); }

// A null window stands for the thread's caret, whichever window it is in.
bool OwnsCaret(const Caret& caret, HWND window) { return window == nullptr || window == caret.window; }

}  // namespace

namespace detail {

// Answers where to draw the caret at this moment, or false when it is hidden, in its off phase or
// in a layered top-level window. The match is by root, so a caret in a nested child counts for its
// top-level window.
bool CaretShowingIn(HWND topLevel, RECT* screenRect) {
    Carets& carets = Table();
    Caret caret;
    bool found = false;
    {
        std::lock_guard lock(carets.lock);
        for (const auto& [thread, c] : carets.byThread) {
            if (c.hidden == 0 && GetAncestor(c.window, GA_ROOT) == topLevel) {
                // Copied out, so the time and coordinate calls below run without the caret lock.
                caret = c;
                found = true;
                break;
            }
        }
    }
    if (!found || (GetWindowLongW(topLevel, GWL_EXSTYLE) & WS_EX_LAYERED) != 0) return false;
    const uint64_t blink = GetCaretBlinkTime();
    // Even intervals since phaseStart are on, odd ones off. With a blink time of 500, 499 ms gives
    // 0 (on), 700 ms gives 1 (off) and 1000 ms gives 2 (on again).
    if (((GetTickCount64() - caret.phaseStart) / blink) % 2 != 0) return false;
    POINT origin = caret.position;
    ClientToScreen(caret.window, &origin);
    *screenRect = RECT{origin.x, origin.y, origin.x + caret.width, origin.y + caret.height};
    return true;
}

// Drops a caret in the window or in any of its descendants, whatever thread made it. IsChild reads
// the parent links, so this has to run while they still stand.
void CaretWindowGoing(HWND window) {
    Carets& carets = Table();
    std::lock_guard lock(carets.lock);
    std::erase_if(carets.byThread, [&](const auto& entry) {
        return entry.second.window == window || IsChild(window, entry.second.window);
    });
}

}  // namespace detail

}  // namespace vesku::platform::gui

using namespace vesku::platform::gui;

// Only the thread that owns the window may give it a caret. The bitmap argument is ignored: the
// caret is a plain width by height box.
BOOL CreateCaret(HWND window, void*, int width, int height) {
    const DWORD thread = GetWindowThreadProcessId(window, nullptr);
    if (thread != GetCurrentThreadId()) {
        if (thread != 0) SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    Caret caret;
    caret.window = window;
    // A size of zero or less means the system's border thickness.
    caret.width = width > 0 ? width : GetSystemMetrics(SM_CXBORDER);
    caret.height = height > 0 ? height : GetSystemMetrics(SM_CYBORDER);
    Restart(caret);
    Carets& carets = Table();
    std::lock_guard lock(carets.lock);
    // The whole record is replaced, so the position returns to 0,0 and the hide count to 1.
    carets.byThread[thread] = caret;  // a thread's earlier caret goes
    return TRUE;
}

BOOL DestroyCaret() {
    Carets& carets = Table();
    std::lock_guard lock(carets.lock);
    return carets.byThread.erase(GetCurrentThreadId()) != 0 ? TRUE : FALSE;
}

// Hides add up. A new caret hidden twice more stands at 3 and needs three calls to show; once the
// count is 0, a further call fails and leaves it there.
BOOL ShowCaret(HWND window) {
    Carets& carets = Table();
    std::lock_guard lock(carets.lock);
    auto it = carets.byThread.find(GetCurrentThreadId());
    if (it == carets.byThread.end() || !OwnsCaret(it->second, window) || it->second.hidden == 0) return FALSE;
    // Only the call that brings the count to 0 starts a new on phase.
    if (--it->second.hidden == 0) Restart(it->second);
    return TRUE;
}

BOOL HideCaret(HWND window) {
    Carets& carets = Table();
    std::lock_guard lock(carets.lock);
    auto it = carets.byThread.find(GetCurrentThreadId());
    if (it == carets.byThread.end() || !OwnsCaret(it->second, window)) return FALSE;
    ++it->second.hidden;
    return TRUE;
}

// Works on a hidden caret too, which then shows at the new place.
BOOL SetCaretPos(int x, int y) {
    Carets& carets = Table();
    std::lock_guard lock(carets.lock);
    auto it = carets.byThread.find(GetCurrentThreadId());
    if (it == carets.byThread.end()) return FALSE;
    it->second.position = POINT{x, y};
    Restart(it->second);
    return TRUE;
}

BOOL GetCaretPos(POINT* point) {
    if (point == nullptr) return FALSE;
    Carets& carets = Table();
    std::lock_guard lock(carets.lock);
    auto it = carets.byThread.find(GetCurrentThreadId());
    if (it == carets.byThread.end()) return FALSE;
    *point = it->second.position;
    return TRUE;
}

UINT GetCaretBlinkTime() { return CurrentDisplay().caretBlinkTime; }

// An unknown thread, or one without windows, still gets TRUE, with the window fields null.
BOOL GetGUIThreadInfo(DWORD threadId, GUITHREADINFO* info) {
    if (info == nullptr || info->cbSize != sizeof(GUITHREADINFO)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (threadId == 0) threadId = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
    // The active and focus windows are kept once for the process, so each is reported only when
    // the thread asked about owns it.
    const auto ofThread = [&](HWND window) {
        return window != nullptr && GetWindowThreadProcessId(window, nullptr) == threadId ? window : nullptr;
    };
    *info = GUITHREADINFO{sizeof(GUITHREADINFO),
                          0,
                          ofThread(GetActiveWindow()),
                          ofThread(GetFocus()),
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr,
                          RECT{}};
    // The captor is answered for the calling thread only (GetCapture's rule).
    if (threadId == GetCurrentThreadId()) info->hwndCapture = GetCapture();
    // Locked only now, after the window, focus and capture calls, so none of them runs under the
    // caret lock.
    Carets& carets = Table();
    std::lock_guard lock(carets.lock);
    auto it = carets.byThread.find(threadId);
    if (it != carets.byThread.end()) {
        const Caret& caret = it->second;
        info->hwndCaret = caret.window;
        info->rcCaret =
            RECT{caret.position.x, caret.position.y, caret.position.x + caret.width, caret.position.y + caret.height};
        // The flag follows the hide count, not the blink phase: it stays set while the caret is in
        // an off interval.
        if (caret.hidden == 0) info->flags |= GUI_CARETBLINKING;
    }
    return TRUE;
}
