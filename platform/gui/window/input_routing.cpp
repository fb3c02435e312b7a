// The input state, the input slot of the queues, mouse routing and hit testing, capture, cursors and
// double clicks (see input.h for the model).
#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/base/last_error.h"
#include "platform/gui/gdi/gdi_internal.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window_internal.h"
#include "platform/process/thread.h"
#include "platform/time/clock.h"

namespace vesku::platform::gui {
namespace {

using detail::GetTables;
using detail::Tables;
using detail::Window;

struct RawMouse {
    UINT message;  // WM_MOUSEMOVE, a client button message, WM_MOUSEWHEEL, WM_KEYDOWN or WM_KEYUP
    POINT point;
    DWORD time;
    WPARAM buttons;  // MK_ bits just after the event
    int wheel = 0;
    BYTE key = 0;
    LPARAM keyBits = 0;  // repeat, scan code, extended, previous-state and transition bits
    bool alt = false;
    bool ctrl = false;
    bool outside = false;  // the pointer went to another process's window
    std::u16string text;
};

// A message routed to a thread, with the text a key press typed.
struct RoutedMessage {
    MSG msg;
    std::u16string text;
};

// What a thread has retrieved: its key state and the last key press's text, for TranslateMessage.
struct ThreadKeys {
    BYTE keys[256] = {};
    MSG lastPress{};
    std::u16string lastText;
};

// The last press, for double clicks.
struct LastPress {
    HWND window = nullptr;
    UINT message = 0;  // the plain button-down message, client or non-client
    DWORD time = 0;
    POINT point{};
};

// The one window the mouse is tracked over, and what for.
struct Tracking {
    HWND window = nullptr;
    DWORD thread = 0;
    bool hover = false;
    bool leave = false;
    bool nonClient = false;
    UINT hoverTime = 0;
    POINT anchor{};  // the hover rectangle's centre
    uint64_t hoverDue = kNoDeadline;
    int hit = HTCLIENT;  // the last hit code seen over it (for WM_NCMOUSEHOVER)
};

struct InputState {
    std::mutex lock;
    POINT cursor{0, 0};
    WPARAM buttons = 0;  // MK_ bits
    uint64_t lastInput = 0;
    HWND capture = nullptr;
    DWORD captureThread = 0;
    HCURSOR cursorShown = nullptr;
    LastPress last;
    BYTE asyncKeys[256] = {};
    std::deque<RawMouse> raw;
    std::map<DWORD, std::deque<RoutedMessage>> routed;  // per thread, in order
    std::map<DWORD, ThreadKeys> threadKeys;
    Tracking tracking;
};

InputState& State() {
    static InputState* state = new InputState;  // never destroyed: queues may ask at exit
    return *state;
}

WPARAM ButtonBit(UINT message) {
    switch (message) {
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
            return MK_LBUTTON;
        case WM_RBUTTONDOWN:
        case WM_RBUTTONUP:
            return MK_RBUTTON;
        case WM_MBUTTONDOWN:
        case WM_MBUTTONUP:
            return MK_MBUTTON;
        default:
            return 0;
    }
}

bool IsDown(UINT message) {
    return message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN || message == WM_MBUTTONDOWN;
}

// The non-client form of a client mouse message (the two ranges run in the same order).
UINT NonClient(UINT message) {
    return message == WM_MOUSEMOVE ? WM_NCMOUSEMOVE : message - WM_LBUTTONDOWN + WM_NCLBUTTONDOWN;
}

// Whether the point (screen) falls on the window's shape: its region, and for a layered window an
// image that is not clear there. Called without the window lock.
bool OnShape(HWND handle, bool layered, const RECT& screenRect, POINT point) {
    const int x = point.x - screenRect.left;
    const int y = point.y - screenRect.top;
    if (auto region = detail::WindowRegionOf(handle); region && !region->Contains(x, y)) return false;
    if (!layered) return true;
    // One pixel, never the whole image: every hit test and mouse tracking over the window asks.
    return (WindowPixelAt(handle, x, y) >> 24) != 0;
}

struct Candidate {
    HWND handle;
    RECT screen;
    bool layered;
    bool disabled;
    bool foreign;
};

// The visible windows among `parent`'s children (the top-level ones for the desktop) whose rectangle
// holds the point, top-down.
std::vector<Candidate> CandidatesUnder(HWND parent, POINT point, const std::unordered_set<HWND>& skipped) {
    std::vector<Candidate> found;
    Tables& tables = GetTables();
    std::lock_guard lock(tables.mutex);
    const Window* record = parent == nullptr ? tables.desktop.get() : detail::FindLocked(tables, parent).get();
    if (record == nullptr) return found;
    for (const Window* child : record->children) {
        if ((child->style & WS_VISIBLE) == 0 || skipped.count(child->handle) != 0) continue;
        const RECT screen = detail::ScreenRectLocked(tables, *child);
        if (!PtInRect(&screen, point)) continue;
        found.push_back(Candidate{child->handle, screen, (child->exStyle & WS_EX_LAYERED) != 0,
                                  (child->style & WS_DISABLED) != 0, child->foreign});
    }
    return found;
}

struct Hit {
    HWND window = nullptr;
    int code = HTNOWHERE;
    bool rootDisabled = false;
    bool foreign = false;
};

// The window under the point by geometry and shape alone.
Hit FindByShape(POINT point, const std::unordered_set<HWND>& skipped) {
    Hit hit;
    for (const Candidate& top : CandidatesUnder(nullptr, point, skipped)) {
        if (!top.foreign && !OnShape(top.handle, top.layered, top.screen, point)) continue;
        hit.window = top.handle;
        hit.foreign = top.foreign;
        hit.rootDisabled = top.disabled;
        break;
    }
    if (hit.window == nullptr || hit.foreign) return hit;
    for (bool deeper = true; deeper;) {
        deeper = false;
        for (const Candidate& child : CandidatesUnder(hit.window, point, skipped)) {
            if (!OnShape(child.handle, false, child.screen, point)) continue;
            if (child.disabled) break;  // the parent keeps the point
            hit.window = child.handle;
            deeper = true;
            break;
        }
    }
    return hit;
}

// The target of the point, hit code included: WM_NCHITTEST goes to the window found; HTTRANSPARENT
// passes the point on to the next window underneath of the same thread.
Hit HitTest(POINT point) {
    std::unordered_set<HWND> skipped;
    Hit first;
    for (;;) {
        Hit hit = FindByShape(point, skipped);
        if (hit.window == nullptr || hit.foreign) return first.window != nullptr ? first : hit;
        if (first.window != nullptr &&
            GetWindowThreadProcessId(hit.window, nullptr) != GetWindowThreadProcessId(first.window, nullptr)) {
            return first;
        }
        hit.code = static_cast<int>(SendMessageW(hit.window, WM_NCHITTEST, 0, MAKELPARAM(point.x, point.y)));
        if (hit.code != HTTRANSPARENT) return hit;
        if (first.window == nullptr) first = hit;
        skipped.insert(hit.window);
    }
}

bool HasDoubleClicks(HWND window) { return (GetClassLongPtrW(window, GCL_STYLE) & CS_DBLCLKS) != 0; }

// A press becomes a double click when it follows the last one on the same window and button, inside
// the double-click time and box; the double click ends the series, so a third press is plain.
UINT DoubleClicked(InputState& state, HWND window, UINT down, POINT point, DWORD time, bool client) {
    LastPress& last = state.last;
    const bool again = last.window == window && last.message == down && time - last.time < GetDoubleClickTime() &&
                       std::abs(point.x - last.point.x) <= GetSystemMetrics(SM_CXDOUBLECLK) &&
                       std::abs(point.y - last.point.y) <= GetSystemMetrics(SM_CYDOUBLECLK) &&
                       (!client || HasDoubleClicks(window));
    if (again) {
        last = LastPress{};
        return down + 2;  // the DBLCLK message follows DOWN and UP in both ranges
    }
    last = LastPress{window, down, time, point};
    return down;
}

// WM_SETCURSOR's default: the parent's word first, then the class cursor in the client area or a
// sizing cursor on a border.
HCURSOR CursorForHit(HWND window, int hit) {
    switch (hit) {
        case HTCLIENT:
            return reinterpret_cast<HCURSOR>(GetClassLongPtrW(window, GCLP_HCURSOR));
        case HTLEFT:
        case HTRIGHT:
            return LoadCursorW(nullptr, IDC_SIZEWE);
        case HTTOP:
        case HTBOTTOM:
            return LoadCursorW(nullptr, IDC_SIZENS);
        case HTTOPLEFT:
        case HTBOTTOMRIGHT:
            return LoadCursorW(nullptr, IDC_SIZENWSE);
        case HTTOPRIGHT:
        case HTBOTTOMLEFT:
            return LoadCursorW(nullptr, IDC_SIZENESW);
        default:
            return LoadCursorW(nullptr, IDC_ARROW);
    }
}

// The mouse is now over window (null: none of ours) in the client area or not: a tracked window
// that stops being the target hears it left; a move out of the hover rectangle starts the hover
// time again.
void Track(HWND window, int hit, POINT point) {
    InputState& state = State();
    DWORD wake = 0;
    {
        std::lock_guard lock(state.lock);
        Tracking& t = state.tracking;
        if (t.window == nullptr) return;
        const bool client = hit == HTCLIENT;
        if (window != t.window || client == t.nonClient) {
            // Queued as input, so the look at the queue that routed this move hands it out.
            if (t.leave) {
                const MSG leave{t.window, t.nonClient ? WM_NCMOUSELEAVE : WM_MOUSELEAVE, 0,
                                0,        static_cast<DWORD>(GetTickCount64()),          point};
                state.routed[t.thread].push_back(RoutedMessage{leave, {}});
                wake = t.thread;
            }
            t = Tracking{};
        } else {
            t.hit = hit;
            UINT width = 4, height = 4;
            SystemParametersInfoW(SPI_GETMOUSEHOVERWIDTH, 0, &width, 0);
            SystemParametersInfoW(SPI_GETMOUSEHOVERHEIGHT, 0, &height, 0);
            if (std::abs(point.x - t.anchor.x) > static_cast<int>(width / 2) ||
                std::abs(point.y - t.anchor.y) > static_cast<int>(height / 2)) {
                t.anchor = point;
                if (t.hover) t.hoverDue = GetTickCount64() + t.hoverTime;
            }
        }
    }
    if (wake != 0 && wake != GetCurrentThreadId()) WakeThreadQueue(wake);
}

// Keys go to the focus window; without one the active window gets them as WM_SYSKEY*. Alt (without
// Ctrl) makes them WM_SYSKEY* too.
std::optional<MSG> RouteKey(const RawMouse& raw) {
    HWND target = GetFocus();
    bool sys = raw.alt && !raw.ctrl;
    if (target == nullptr) {
        target = detail::ActiveWindow();
        sys = true;
    }
    if (target == nullptr) return std::nullopt;
    UINT message = raw.message;
    if (sys) message += WM_SYSKEYDOWN - WM_KEYDOWN;
    return MSG{target, message, raw.key, raw.keyBits, raw.time, raw.point};
}

// The wheel turns the focus window (the default passes it up to the parents).
std::optional<MSG> RouteWheel(const RawMouse& raw, HWND pointed) {
    HWND target = GetFocus();
    if (target == nullptr) target = pointed;
    if (target == nullptr) return std::nullopt;
    return MSG{target,
               WM_MOUSEWHEEL,
               MAKEWPARAM(static_cast<WORD>(raw.buttons), static_cast<WORD>(raw.wheel)),
               MAKELPARAM(raw.point.x, raw.point.y),
               raw.time,
               raw.point};
}

// A press in a root that is not active asks the window whether to activate and whether to keep the
// press. False when the press is eaten.
bool MouseActivate(HWND window, int hit, UINT message) {
    HWND root = GetAncestor(window, GA_ROOT);
    if (root == nullptr || root == detail::ActiveWindow()) return true;
    if ((GetWindowLongW(root, GWL_EXSTYLE) & WS_EX_NOACTIVATE) != 0) return true;
    const LRESULT answer = SendMessageW(window, WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(root),
                                        MAKELPARAM(static_cast<WORD>(hit), message));
    if (answer == MA_ACTIVATE || answer == MA_ACTIVATEANDEAT) detail::Activate(root, WA_CLICKACTIVE, nullptr);
    return answer != MA_ACTIVATEANDEAT && answer != MA_NOACTIVATEANDEAT;
}

// Routes one raw event: the message for its target (target thread in *thread), or none.
std::optional<MSG> RouteEvent(const RawMouse& raw) {
    InputState& state = State();
    HWND captor;
    {
        std::lock_guard lock(state.lock);
        captor = state.capture;
    }
    MSG msg{nullptr, raw.message, raw.buttons, 0, raw.time, raw.point};
    if (raw.outside) {
        // Nothing of ours is under the pointer: a captor hears of the next real move.
        if (captor == nullptr || !IsWindow(captor)) Track(nullptr, HTNOWHERE, raw.point);
        return std::nullopt;
    }
    if (captor != nullptr && IsWindow(captor)) {
        POINT client = raw.point;
        ScreenToClient(captor, &client);
        msg.hwnd = captor;
        msg.lParam = MAKELPARAM(client.x, client.y);
    } else {
        const Hit hit = HitTest(raw.point);
        if (raw.message == WM_MOUSEWHEEL) {
            return RouteWheel(raw, hit.foreign || hit.rootDisabled ? nullptr : hit.window);
        }
        if (hit.window == nullptr || hit.foreign || hit.rootDisabled) {
            Track(nullptr, HTNOWHERE, raw.point);
            return std::nullopt;
        }
        Track(hit.window, hit.code, raw.point);
        SendMessageW(hit.window, WM_SETCURSOR, reinterpret_cast<WPARAM>(hit.window),
                     MAKELPARAM(static_cast<WORD>(hit.code), raw.message));
        if (!IsWindow(hit.window)) return std::nullopt;
        msg.hwnd = hit.window;
        const bool client = hit.code == HTCLIENT;
        if (client) {
            POINT point = raw.point;
            ScreenToClient(hit.window, &point);
            msg.lParam = MAKELPARAM(point.x, point.y);
        } else {
            msg.message = NonClient(raw.message);
            msg.wParam = static_cast<WPARAM>(hit.code);
            msg.lParam = MAKELPARAM(raw.point.x, raw.point.y);
        }
        if (IsDown(raw.message)) {
            if (!MouseActivate(hit.window, hit.code, msg.message)) return std::nullopt;
            std::lock_guard lock(state.lock);
            msg.message = DoubleClicked(state, hit.window, msg.message, raw.point, raw.time, client);
        }
    }
    return msg;
}

std::optional<MSG> Route(const RawMouse& raw, DWORD* thread) {
    std::optional<MSG> msg;
    if (raw.message == WM_KEYDOWN || raw.message == WM_KEYUP) {
        msg = RouteKey(raw);
    } else if (raw.message == WM_MOUSEWHEEL && GetFocus() != nullptr) {
        msg = RouteWheel(raw, nullptr);
    } else {
        msg = RouteEvent(raw);
    }
    if (!msg) return std::nullopt;
    *thread = GetWindowThreadProcessId(msg->hwnd, nullptr);
    return *thread != 0 ? msg : std::nullopt;
}

bool IsKeyMessage(UINT message) { return message >= WM_KEYDOWN && message <= WM_SYSKEYUP && message != WM_CHAR; }

// The thread's key state moves as it retrieves key messages.
void Retrieved(InputState& state, DWORD threadId, const RoutedMessage& routed) {
    const MSG& msg = routed.msg;
    if (!IsKeyMessage(msg.message)) return;
    ThreadKeys& keys = state.threadKeys[threadId];
    BYTE& key = keys.keys[msg.wParam & 0xFF];
    const bool down = msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN;
    if (down) {
        if ((key & 0x80) == 0) key ^= 1;
        key |= 0x80;
        keys.lastPress = msg;
        keys.lastText = routed.text;
    } else {
        key &= ~0x80;
    }
}

class InputTable : public QueueSource {
public:
    bool Next(DWORD threadId, const MessageFilter& filter, bool remove, MSG* msg) override {
        RouteWaiting(threadId);
        HoverIfDue(threadId);
        InputState& state = State();
        std::lock_guard lock(state.lock);
        auto it = state.routed.find(threadId);
        if (it == state.routed.end()) return false;
        auto& queue = it->second;
        for (auto pending = queue.begin(); pending != queue.end(); ++pending) {
            if (!FilterAccepts(filter, pending->msg.hwnd, pending->msg.message)) continue;
            *msg = pending->msg;
            if (remove) {
                Retrieved(state, threadId, *pending);
                queue.erase(pending);
            }
            return true;
        }
        return false;
    }

    uint64_t NextDueTick(DWORD threadId) override {
        InputState& state = State();
        std::lock_guard lock(state.lock);
        const Tracking& t = state.tracking;
        return t.window != nullptr && t.hover && t.thread == threadId ? t.hoverDue : kNoDeadline;
    }

    void WindowDestroyed(HWND window) override {
        InputState& state = State();
        std::lock_guard lock(state.lock);
        for (auto& [thread, queue] : state.routed) {
            std::erase_if(queue, [&](const RoutedMessage& routed) { return routed.msg.hwnd == window; });
        }
        if (state.last.window == window) state.last = LastPress{};
    }

private:
    // The cursor rested long enough over the tracked window: one hover message, then no more.
    static void HoverIfDue(DWORD threadId) {
        InputState& state = State();
        HWND window;
        POINT cursor;
        bool nonClient;
        int hit;
        {
            std::lock_guard lock(state.lock);
            Tracking& t = state.tracking;
            if (t.window == nullptr || !t.hover || t.thread != threadId || GetTickCount64() < t.hoverDue) return;
            t.hover = false;
            window = t.window;
            nonClient = t.nonClient;
            hit = t.hit;
            cursor = state.cursor;
            if (!t.leave) t = Tracking{};
        }
        MSG msg{window, nonClient ? WM_NCMOUSEHOVER : WM_MOUSEHOVER, 0,
                0,      static_cast<DWORD>(GetTickCount64()),        cursor};
        if (nonClient) {
            msg.wParam = static_cast<WPARAM>(hit);
            msg.lParam = MAKELPARAM(cursor.x, cursor.y);
        } else {
            POINT client = cursor;
            ScreenToClient(window, &client);
            msg.lParam = MAKELPARAM(client.x, client.y);
        }
        std::lock_guard lock(state.lock);
        msg.wParam = nonClient ? msg.wParam : state.buttons;
        state.routed[threadId].push_back(RoutedMessage{msg, {}});
    }

    // Routes the raw events that came in, in order, until one is for this thread: each is routed as
    // things stand when it is its turn (a press may start a capture that routes what follows). The
    // ones for other threads wake them.
    static void RouteWaiting(DWORD self) {
        InputState& state = State();
        for (;;) {
            RawMouse raw;
            {
                std::lock_guard lock(state.lock);
                if (state.raw.empty()) return;
                if (auto own = state.routed.find(self); own != state.routed.end() && !own->second.empty()) return;
                raw = state.raw.front();
                state.raw.pop_front();
            }
            DWORD thread = 0;
            std::optional<MSG> msg = Route(raw, &thread);
            if (!msg) continue;
            {
                std::lock_guard lock(state.lock);
                auto& queue = state.routed[thread];
                // Moves pile up as one: the newest position is the one that matters.
                if (msg->message == WM_MOUSEMOVE && !queue.empty() && queue.back().msg.message == WM_MOUSEMOVE &&
                    queue.back().msg.hwnd == msg->hwnd) {
                    queue.back().msg = *msg;
                } else {
                    queue.push_back(RoutedMessage{*msg, raw.text});
                }
            }
            if (thread != self) WakeThreadQueue(thread);
        }
    }
};

InputTable& Table() {
    static InputTable* table = new InputTable;
    return *table;
}

void WakeThreads();

BYTE ButtonKey(WPARAM bit) { return bit == MK_LBUTTON ? VK_LBUTTON : bit == MK_RBUTTON ? VK_RBUTTON : VK_MBUTTON; }

void Inject(UINT message, POINT screen, int wheel = 0, bool outside = false) {
    InstallInput();
    InputState& state = State();
    {
        std::lock_guard lock(state.lock);
        state.cursor = screen;
        if (const WPARAM bit = ButtonBit(message)) {
            if (IsDown(message)) {
                state.buttons |= bit;
                state.asyncKeys[ButtonKey(bit)] |= 0x80;
            } else {
                state.buttons &= ~bit;
                state.asyncKeys[ButtonKey(bit)] &= ~0x80;
            }
        }
        state.lastInput = GetTickCount64();
        RawMouse raw{};
        raw.message = message;
        raw.point = screen;
        raw.time = static_cast<DWORD>(state.lastInput);
        raw.buttons = state.buttons;
        raw.wheel = wheel;
        raw.outside = outside;
        state.raw.push_back(std::move(raw));
    }
    WakeThreads();
}

void InjectKeyEvent(BYTE key, bool down, std::u16string_view text, BYTE scanCode, bool extended) {
    InstallInput();
    InputState& state = State();
    {
        std::lock_guard lock(state.lock);
        const bool wasDown = (state.asyncKeys[key] & 0x80) != 0;
        if (down) {
            if (!wasDown) state.asyncKeys[key] ^= 1;
            state.asyncKeys[key] |= 0x80;
        } else {
            state.asyncKeys[key] &= ~0x80;
        }
        state.lastInput = GetTickCount64();
        RawMouse raw{};
        raw.message = down ? WM_KEYDOWN : WM_KEYUP;
        raw.point = state.cursor;
        raw.time = static_cast<DWORD>(state.lastInput);
        raw.buttons = state.buttons;
        raw.key = key;
        raw.alt = (state.asyncKeys[VK_MENU] & 0x80) != 0;
        raw.ctrl = (state.asyncKeys[VK_CONTROL] & 0x80) != 0;
        DWORD bits = 1u | static_cast<DWORD>(scanCode) << 16;
        if (extended) bits |= 1u << 24;
        if (raw.alt) bits |= 1u << 29;
        if (wasDown) bits |= 1u << 30;
        if (!down) bits |= 1u << 31;
        raw.keyBits = static_cast<LPARAM>(bits);
        if (down) raw.text = std::u16string(text);
        state.raw.push_back(std::move(raw));
    }
    WakeThreads();
}

// Whoever looks at a queue first routes the raw events; wake the threads with windows.
void WakeThreads() {
    std::vector<DWORD> threads;
    {
        Tables& tables = GetTables();
        std::lock_guard lock(tables.mutex);
        for (const Window* top : tables.desktop->children) {
            if (!top->foreign && std::find(threads.begin(), threads.end(), top->threadId) == threads.end()) {
                threads.push_back(top->threadId);
            }
        }
    }
    for (DWORD thread : threads) WakeThreadQueue(thread);
}

void ChangeCapture(HWND captor, DWORD thread) {
    InputState& state = State();
    HWND previous;
    {
        std::lock_guard lock(state.lock);
        previous = state.capture;
        state.capture = captor;
        state.captureThread = thread;
    }
    if (previous != captor) {
        if (auto hook = detail::DisplayHooks().capture) hook(captor);
    }
    if (previous != nullptr && previous != captor) {
        SendMessageW(previous, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(captor));
    }
}

// Read from any thread; set when a display starts or stops.
std::atomic<void (*)(HWND)> g_captureHook{nullptr};
std::atomic<void (*)(HCURSOR)> g_cursorHook{nullptr};
std::atomic<void (*)(HWND)> g_foregroundHook{nullptr};

}  // namespace

void InjectMouseMove(POINT screen) { Inject(WM_MOUSEMOVE, screen); }

void InjectMouseWheel(int delta, POINT screen) { Inject(WM_MOUSEWHEEL, screen, delta); }

void InjectKey(BYTE virtualKey, bool down, std::u16string_view text, BYTE scanCode, bool extended) {
    InjectKeyEvent(virtualKey, down, text, scanCode, extended);
}

void InjectMouseButton(MouseButton button, bool down, POINT screen) {
    const UINT base = button == MouseButton::kLeft    ? WM_LBUTTONDOWN
                      : button == MouseButton::kRight ? WM_RBUTTONDOWN
                                                      : WM_MBUTTONDOWN;
    Inject(down ? base : base + 1, screen);
}

void SetInputDisplayHooks(const InputDisplayHooks& hooks) {
    g_captureHook = hooks.capture;
    g_cursorHook = hooks.cursor;
    g_foregroundHook = hooks.foreground;
}

void InstallInput() {
    static std::once_flag once;
    std::call_once(once, [] { SetQueueSource(QueueSlot::kInput, &Table()); });
}

namespace detail {
void InjectMouseLeft(POINT screen) { Inject(WM_MOUSEMOVE, screen, 0, true); }

InputDisplayHooks DisplayHooks() {
    InputDisplayHooks hooks;
    hooks.capture = g_captureHook.load();
    hooks.cursor = g_cursorHook.load();
    hooks.foreground = g_foregroundHook.load();
    return hooks;
}

void InputWindowGoing(HWND window) {
    {
        InputState& state = State();
        MSG leave{};
        {
            std::lock_guard lock(state.lock);
            Tracking& t = state.tracking;
            if (t.window != nullptr && (t.window == window || IsChild(window, t.window))) {
                if (t.leave) leave = MSG{t.window, t.nonClient ? WM_NCMOUSELEAVE : WM_MOUSELEAVE, 0, 0, 0, {}};
                t = Tracking{};
            }
        }
        if (leave.hwnd != nullptr) PostMessageW(leave.hwnd, leave.message, 0, 0);
    }
    HWND captor = GetCapture();
    if (captor != nullptr && (captor == window || IsChild(window, captor))) ChangeCapture(nullptr, 0);
    ActivationWindowGoing(window);
    CaretWindowGoing(window);
}
}  // namespace detail

}  // namespace vesku::platform::gui

using namespace vesku::platform::gui;

HWND WindowFromPoint(POINT point) {
    // The same rules as routing: what the point would reach, a foreign window included.
    return HitTest(point).window;
}

BOOL GetCursorPos(POINT* point) {
    if (point == nullptr) return FALSE;
    InputState& state = State();
    std::lock_guard lock(state.lock);
    *point = state.cursor;
    return TRUE;
}

HWND GetCapture() {
    InputState& state = State();
    std::lock_guard lock(state.lock);
    return state.captureThread == GetCurrentThreadId() ? state.capture : nullptr;
}

HWND SetCapture(HWND window) {
    const DWORD thread = GetWindowThreadProcessId(window, nullptr);
    if (thread == 0) return nullptr;
    HWND previous;
    {
        InputState& state = State();
        std::lock_guard lock(state.lock);
        previous = state.captureThread == GetCurrentThreadId() ? state.capture : nullptr;
    }
    ChangeCapture(window, thread);
    return previous;
}

BOOL ReleaseCapture() {
    ChangeCapture(nullptr, 0);
    return TRUE;
}

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name) {
    static const uintptr_t kSystem[] = {32512, 32513, 32514, 32515, 32642, 32643, 32644, 32645, 32646, 32648, 32649};
    const auto id = reinterpret_cast<uintptr_t>(name);
    if (instance == nullptr && std::find(std::begin(kSystem), std::end(kSystem), id) != std::end(kSystem)) {
        return reinterpret_cast<HCURSOR>(id);
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

HCURSOR SetCursor(HCURSOR cursor) {
    InputState& state = State();
    HCURSOR previous;
    {
        std::lock_guard lock(state.lock);
        previous = std::exchange(state.cursorShown, cursor);
    }
    if (auto hook = detail::DisplayHooks().cursor) hook(cursor);
    return previous;
}

HCURSOR GetCursor() {
    InputState& state = State();
    std::lock_guard lock(state.lock);
    return state.cursorShown;
}

UINT GetDoubleClickTime() { return 500; }

BOOL TrackMouseEvent(TRACKMOUSEEVENT* track) {
    if (track == nullptr || track->cbSize != sizeof(TRACKMOUSEEVENT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    InputState& state = State();
    if ((track->dwFlags & TME_QUERY) != 0) {
        std::lock_guard lock(state.lock);
        const Tracking& t = state.tracking;
        track->hwndTrack = t.window;
        track->dwFlags = (t.hover ? TME_HOVER : 0) | (t.leave ? TME_LEAVE : 0) | (t.nonClient ? TME_NONCLIENT : 0);
        track->dwHoverTime = t.hoverTime;
        return TRUE;
    }
    const DWORD thread = GetWindowThreadProcessId(track->hwndTrack, nullptr);
    if (thread == 0) return FALSE;
    const bool nonClient = (track->dwFlags & TME_NONCLIENT) != 0;
    if ((track->dwFlags & TME_CANCEL) != 0) {
        std::lock_guard lock(state.lock);
        Tracking& t = state.tracking;
        if (t.window == track->hwndTrack && t.nonClient == nonClient) {
            if ((track->dwFlags & TME_HOVER) != 0) t.hover = false;
            if ((track->dwFlags & TME_LEAVE) != 0) t.leave = false;
            if (!t.hover && !t.leave) t = Tracking{};
        }
        return TRUE;
    }
    POINT cursor;
    GetCursorPos(&cursor);
    const Hit hit = HitTest(cursor);
    const bool over = hit.window == track->hwndTrack && (hit.code == HTCLIENT) != nonClient;
    const bool leave = (track->dwFlags & TME_LEAVE) != 0;
    const bool hover = (track->dwFlags & TME_HOVER) != 0;
    if (!over) {
        // Not there now: the leave has already happened.
        if (leave) PostMessageW(track->hwndTrack, nonClient ? WM_NCMOUSELEAVE : WM_MOUSELEAVE, 0, 0);
        return TRUE;
    }
    UINT hoverTime = track->dwHoverTime;
    // 0 means the system's hover time too, as the system takes it: a window that tracks the hover
    // again on every hover (the toolkit's controls do) would otherwise hear one every timer tick
    // while the pointer rests, and burn a core doing so.
    if (hoverTime == HOVER_DEFAULT || hoverTime == 0) SystemParametersInfoW(SPI_GETMOUSEHOVERTIME, 0, &hoverTime, 0);
    hoverTime = std::max<UINT>(hoverTime, USER_TIMER_MINIMUM);
    std::lock_guard lock(state.lock);
    Tracking& t = state.tracking;
    if (t.window != track->hwndTrack || t.nonClient != nonClient) t = Tracking{};
    t.window = track->hwndTrack;
    t.thread = thread;
    t.nonClient = nonClient;
    t.hit = hit.code;
    t.leave = t.leave || leave;
    if (hover) {
        t.hover = true;
        t.hoverTime = hoverTime;
        t.anchor = cursor;
        t.hoverDue = GetTickCount64() + hoverTime;
    }
    return TRUE;
}

SHORT GetKeyState(int virtualKey) {
    InputState& state = State();
    std::lock_guard lock(state.lock);
    const BYTE key = state.threadKeys[GetCurrentThreadId()].keys[virtualKey & 0xFF];
    return static_cast<SHORT>(((key & 0x80) != 0 ? 0x8000 : 0) | (key & 1));
}

SHORT GetAsyncKeyState(int virtualKey) {
    InputState& state = State();
    std::lock_guard lock(state.lock);
    return static_cast<SHORT>((state.asyncKeys[virtualKey & 0xFF] & 0x80) != 0 ? 0x8000 : 0);
}

BOOL TranslateMessage(const MSG* msg) {
    if (msg == nullptr || !IsKeyMessage(msg->message)) return FALSE;
    if (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN) return TRUE;
    std::u16string text;
    bool ctrl;
    bool alt;
    {
        InputState& state = State();
        std::lock_guard lock(state.lock);
        ThreadKeys& keys = state.threadKeys[GetCurrentThreadId()];
        const MSG& last = keys.lastPress;
        if (last.hwnd != msg->hwnd || last.wParam != msg->wParam || last.lParam != msg->lParam ||
            last.time != msg->time) {
            return TRUE;  // not a press this thread retrieved: nothing to type
        }
        text = keys.lastText;
        ctrl = (keys.keys[VK_CONTROL] & 0x80) != 0;
        alt = (keys.keys[VK_MENU] & 0x80) != 0;
    }
    // Ctrl with a letter types its control character whatever the layout's text.
    if (ctrl && !alt && msg->wParam >= 'A' && msg->wParam <= 'Z')
        text = std::u16string(1, char16_t(msg->wParam - 'A' + 1));
    const UINT charMessage = msg->message == WM_SYSKEYDOWN ? WM_SYSCHAR : WM_CHAR;
    for (char16_t unit : text) PostMessageW(msg->hwnd, charMessage, unit, msg->lParam);
    return TRUE;
}

BOOL GetLastInputInfo(LASTINPUTINFO* info) {
    if (info == nullptr || info->cbSize != sizeof(LASTINPUTINFO)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    InputState& state = State();
    std::lock_guard lock(state.lock);
    info->dwTime = static_cast<DWORD>(state.lastInput);
    return TRUE;
}

namespace vesku::platform::gui::detail {

// WM_SETCURSOR and WM_CANCELMODE for DefWindowProcW; false for other messages.
bool DefaultInputMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    switch (message) {
        case WM_SETCURSOR: {
            HWND parent = (GetWindowLongW(window, GWL_STYLE) & WS_CHILD) != 0 ? GetParent(window) : nullptr;
            if (parent != nullptr && SendMessageW(parent, WM_SETCURSOR, wParam, lParam) != 0) {
                *result = TRUE;
                return true;
            }
            if (HCURSOR cursor = CursorForHit(window, static_cast<SHORT>(LOWORD(lParam)))) SetCursor(cursor);
            *result = FALSE;
            return true;
        }
        case WM_MOUSEWHEEL:
            if ((GetWindowLongW(window, GWL_STYLE) & WS_CHILD) != 0) {
                *result = SendMessageW(GetParent(window), message, wParam, lParam);
            } else {
                *result = 0;
            }
            return true;
        case WM_CANCELMODE:
            if (GetCapture() == window) ReleaseCapture();
            *result = 0;
            return true;
        default:
            return false;
    }
}

}  // namespace vesku::platform::gui::detail
