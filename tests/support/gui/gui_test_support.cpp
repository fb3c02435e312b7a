/*
 * Gives GUI tests windows with scripted behaviour and ways to observe what happens to them. One
 * window class serves the test windows: its procedure looks up a handler per window and falls back
 * to the default procedure when the handler declines a message. Spies for messages and diagnostics
 * install themselves as the current sink and put the previous one back when they end. The rest
 * turns the window tree into text or into PNG files, walking windows in stacking order. State that
 * several threads may reach is kept behind locks.
 */
#include "tests/support/gui/gui_test_support.h"


#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>

#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/png/png_writer.h"
#include "platform/gui/window/display.h"
#include "tests/support/wide_text.h"

namespace vesku::test {

namespace {

// Guards the map of handlers, not the handlers themselves, which run with the lock released.
std::mutex g_handlersLock;
std::map<HWND, TestHandler>& Handlers() {
    static std::map<HWND, TestHandler> handlers;
    return handlers;
}
// The handler of the window being created on this thread, until its first message names it.
thread_local TestHandler t_pending;

// CreateWindowExW sends messages before it returns the handle, so the handler cannot be stored
// under its window beforehand. The first message of a window without an entry claims the handler
// waiting on this thread, which lets a test see creation messages too.
LRESULT CALLBACK_TestProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    TestHandler handler;
    {
        std::lock_guard lock(g_handlersLock);
        auto& handlers = Handlers();
        auto it = handlers.find(window);
        if (it == handlers.end() && t_pending) {
            it = handlers.emplace(window, std::move(t_pending)).first;
            // A moved-from std::function has no guaranteed state. Clearing it keeps a window
            // created from inside the handler from claiming it again.
            t_pending = nullptr;
        }
        // The handler is copied out so that it runs without the lock; it may create windows or
        // send messages, which come back into this procedure.
        if (it != handlers.end()) handler = it->second;
    }
    if (handler) {
        // An empty result means the handler did not deal with the message, which then goes to
        // DefWindowProcW.
        if (auto result = handler(window, message, wParam, lParam)) return *result;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

LPCWSTR TestClassName() {
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = CALLBACK_TestProc;
        // Room for two pointer-sized values in each window, reached through SetWindowLongPtrW at
        // offsets 0 and 8.
        wc.cbWndExtra = 2 * sizeof(LONG_PTR);
        wc.lpszClassName = u"VeskuTestWindow";
        return RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
    return u"VeskuTestWindow";
}

HWND CreateTestWindow(DWORD exStyle, DWORD style, HWND parent, TestHandler handler, RECT rect, LPCWSTR text, HMENU id) {
    // Without a handler the window gets one that declines each message, so it still has an entry
    // and behaves by default. The rectangle gives edges, not a size.
    t_pending = handler ? std::move(handler) : TestHandler([](HWND, UINT, WPARAM, LPARAM) { return std::nullopt; });
    HWND window = CreateWindowExW(exStyle, TestClassName(), text, style, rect.left, rect.top, rect.right - rect.left,
                                  rect.bottom - rect.top, parent, id, nullptr, nullptr);
    // If creation failed before the first message, the handler is still waiting; it must not pass
    // to the next window made on this thread.
    t_pending = nullptr;
    return window;
}

// Builds one window of each sort that the tree functions tell apart: overlapped, nested children,
// a control, an owned popup, an unowned tool window and a message-only window.
DemoScene BuildDemoScene() {
    DemoScene scene;
    scene.main =
        CreateTestWindow(0, WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr, {}, {100, 80, 900, 680}, u"Quorbel Vesku");
    scene.panel = CreateTestWindow(0, WS_CHILD | WS_VISIBLE, scene.main, {}, {20, 20, 500, 400});
    CreateTestWindow(0, WS_CHILD | WS_VISIBLE, scene.panel, {}, {10, 10, 200, 60});
    CreateTestWindow(0, WS_CHILD | WS_VISIBLE, scene.panel, {}, {10, 80, 200, 130});
    CreateWindowExW(0, u"Button", u"OK", WS_CHILD | WS_VISIBLE, 600, 520, 160, 40, scene.main, nullptr, nullptr,
                    nullptr);
    scene.popup =
        CreateTestWindow(WS_EX_TOPMOST, WS_POPUP | WS_VISIBLE, scene.main, {}, {700, 200, 1000, 400}, u"popup");
    scene.tool = CreateWindowExW(WS_EX_TOOLWINDOW, u"tooltips_class32", u"tip", WS_POPUP | WS_VISIBLE, 300, 700, 220,
                                 30, nullptr, nullptr, nullptr, nullptr);
    scene.message = CreateTestWindow(0, 0, HWND_MESSAGE, {}, {0, 0, 0, 0}, u"VeskuTrayWindow");
    return scene;
}

void DemoScene::Destroy() {
    // Panel and popup are missing on purpose: a child and an owned window end with main. The other
    // two have no owner in the scene and need a call of their own.
    for (HWND window : {message, tool, main}) {
        if (IsWindow(window)) DestroyWindow(window);
    }
}

// Empties this thread's queue without waiting, including messages that handlers post meanwhile,
// and returns how many it dispatched. Key messages are not translated into characters.
int PumpMessages() {
    int count = 0;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&msg);
        ++count;
    }
    return count;
}

MessageSpy::MessageSpy(std::set<UINT> messages)
    : m_messages(std::move(messages)), m_previous(platform::gui::SetMessageTrace(this)) {}

// Puts back the trace found at construction, so nested spies must end in reverse order.
MessageSpy::~MessageSpy() { platform::gui::SetMessageTrace(m_previous); }

void MessageSpy::Add(const Entry& entry) {
    // An empty set means no filter: each message is recorded.
    if (!m_messages.empty() && !m_messages.contains(entry.message)) return;
    std::lock_guard lock(m_lock);
    m_entries.push_back(entry);
}

void MessageSpy::Sent(HWND window, UINT message, WPARAM wParam, LPARAM lParam, int depth) {
    Add(Entry{Kind::kSent, window, message, wParam, lParam, depth});
}
void MessageSpy::Posted(const MSG& msg) { Add(Entry{Kind::kPosted, msg.hwnd, msg.message, msg.wParam, msg.lParam, 0}); }
void MessageSpy::Dispatched(const MSG& msg) {
    Add(Entry{Kind::kDispatched, msg.hwnd, msg.message, msg.wParam, msg.lParam, 0});
}
void MessageSpy::Discarded(const MSG& msg) {
    Add(Entry{Kind::kDiscarded, msg.hwnd, msg.message, msg.wParam, msg.lParam, 0});
}

// Returns a copy taken under the lock, so a test can go through it while other threads go on
// recording.
std::vector<MessageSpy::Entry> MessageSpy::Entries() const {
    std::lock_guard lock(m_lock);
    return m_entries;
}

void MessageSpy::Clear() {
    std::lock_guard lock(m_lock);
    m_entries.clear();
}

void MessageSpy::Name(HWND window, std::string name) {
    std::lock_guard lock(m_lock);
    m_names.emplace_back(window, std::move(name));
}

// Makes one line per entry, such as "sent 1 main WM_SIZE". The depth appears for sent messages
// alone, and a window without a name shows as "?".
std::vector<std::string> MessageSpy::Lines() const {
    std::lock_guard lock(m_lock);
    std::vector<std::string> lines;
    for (const Entry& entry : m_entries) {
        std::string name = "?";
        for (const auto& [window, given] : m_names) {
            // The search does not stop at a match, so the name given last wins.
            if (window == entry.window) name = given;
        }
        // Indexed by the value of Kind, so the texts must stay in the order of that enum.
        static const char* const kKinds[] = {"sent", "posted", "dispatched", "discarded"};
        std::string line = kKinds[static_cast<int>(entry.kind)];
        if (entry.kind == Kind::kSent) line += " " + std::to_string(entry.depth);
        lines.push_back(line + " " + name + " " + MessageName(entry.message));
    }
    return lines;
}

std::string MessageName(UINT message) {
    static const std::map<UINT, const char*> kNames = {
        {WM_CREATE, "WM_CREATE"},
        {WM_DESTROY, "WM_DESTROY"},
        {WM_MOVE, "WM_MOVE"},
        {WM_SIZE, "WM_SIZE"},
        {WM_ENABLE, "WM_ENABLE"},
        {WM_SETREDRAW, "WM_SETREDRAW"},
        {WM_SETTEXT, "WM_SETTEXT"},
        {WM_GETTEXT, "WM_GETTEXT"},
        {WM_GETTEXTLENGTH, "WM_GETTEXTLENGTH"},
        {WM_PAINT, "WM_PAINT"},
        {WM_CLOSE, "WM_CLOSE"},
        {WM_QUIT, "WM_QUIT"},
        {WM_ERASEBKGND, "WM_ERASEBKGND"},
        {WM_SHOWWINDOW, "WM_SHOWWINDOW"},
        {WM_GETMINMAXINFO, "WM_GETMINMAXINFO"},
        {WM_WINDOWPOSCHANGING, "WM_WINDOWPOSCHANGING"},
        {WM_WINDOWPOSCHANGED, "WM_WINDOWPOSCHANGED"},
        {WM_COPYDATA, "WM_COPYDATA"},
        {WM_STYLECHANGING, "WM_STYLECHANGING"},
        {WM_STYLECHANGED, "WM_STYLECHANGED"},
        {WM_NCCREATE, "WM_NCCREATE"},
        {WM_NCDESTROY, "WM_NCDESTROY"},
        {WM_NCCALCSIZE, "WM_NCCALCSIZE"},
        {WM_NCPAINT, "WM_NCPAINT"},
        {WM_SYSCOMMAND, "WM_SYSCOMMAND"},
        {WM_TIMER, "WM_TIMER"},
        {WM_PARENTNOTIFY, "WM_PARENTNOTIFY"},
        {WM_ACTIVATE, "WM_ACTIVATE"},
        {WM_SETFOCUS, "WM_SETFOCUS"},
        {WM_KILLFOCUS, "WM_KILLFOCUS"},
        {WM_ACTIVATEAPP, "WM_ACTIVATEAPP"},
        {WM_CANCELMODE, "WM_CANCELMODE"},
        {WM_SETCURSOR, "WM_SETCURSOR"},
        {WM_MOUSEACTIVATE, "WM_MOUSEACTIVATE"},
        {WM_NCHITTEST, "WM_NCHITTEST"},
        {WM_NCACTIVATE, "WM_NCACTIVATE"},
        {WM_KEYDOWN, "WM_KEYDOWN"},
        {WM_KEYUP, "WM_KEYUP"},
        {WM_CHAR, "WM_CHAR"},
        {WM_NCMOUSEMOVE, "WM_NCMOUSEMOVE"},
        {WM_NCLBUTTONDOWN, "WM_NCLBUTTONDOWN"},
        {WM_NCLBUTTONUP, "WM_NCLBUTTONUP"},
        {WM_NCLBUTTONDBLCLK, "WM_NCLBUTTONDBLCLK"},
        {WM_MOUSEMOVE, "WM_MOUSEMOVE"},
        {WM_LBUTTONDOWN, "WM_LBUTTONDOWN"},
        {WM_LBUTTONUP, "WM_LBUTTONUP"},
        {WM_LBUTTONDBLCLK, "WM_LBUTTONDBLCLK"},
        {WM_RBUTTONDOWN, "WM_RBUTTONDOWN"},
        {WM_RBUTTONUP, "WM_RBUTTONUP"},
        {WM_RBUTTONDBLCLK, "WM_RBUTTONDBLCLK"},
        {WM_MOUSEWHEEL, "WM_MOUSEWHEEL"},
        {WM_CAPTURECHANGED, "WM_CAPTURECHANGED"},
        {WM_MOUSEHOVER, "WM_MOUSEHOVER"},
        {WM_MOUSELEAVE, "WM_MOUSELEAVE"},
        {WM_NCMOUSEHOVER, "WM_NCMOUSEHOVER"},
        {WM_NCMOUSELEAVE, "WM_NCMOUSELEAVE"},
        {WM_ENTERSIZEMOVE, "WM_ENTERSIZEMOVE"},
        {WM_EXITSIZEMOVE, "WM_EXITSIZEMOVE"},
        {WM_MOVING, "WM_MOVING"},
        {WM_SIZING, "WM_SIZING"},
        {WM_SYSKEYDOWN, "WM_SYSKEYDOWN"},
        {WM_SYSCHAR, "WM_SYSCHAR"},
    };
    auto it = kNames.find(message);
    // A message outside the table shows as its decimal number: WM_USER + 1 gives "1025".
    return it != kNames.end() ? it->second : std::to_string(message);
}

namespace {

std::string ClassOf(HWND window) {
    WCHAR name[128] = {};
    // Longer names are cut at 127 characters, leaving room for the terminator.
    GetClassNameW(window, name, 128);
    return Narrow(name);
}

std::string TextOf(HWND window) {
    WCHAR text[256] = {};
    GetWindowTextW(window, text, 256);
    return Narrow(text);
}

// Writes a window as one line, indented two spaces per level, then its children from the top of
// the stacking order down. Coordinates are screen coordinates at each level, not relative to the
// parent.
void DumpOne(HWND window, int depth, std::ostringstream& out) {
    RECT rect{};
    GetWindowRect(window, &rect);
    out << std::string(static_cast<size_t>(depth) * 2, ' ') << ClassOf(window) << " \"" << TextOf(window) << "\" ("
        << rect.left << "," << rect.top << ")-(" << rect.right << "," << rect.bottom << ")"
        << (IsWindowVisible(window) ? " visible" : "") << "\n";
    for (HWND child = GetWindow(window, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        DumpOne(child, depth + 1, out);
    }
}

}  // namespace

// A null root dumps all top-level windows. Message-only windows are not children of the desktop,
// so they follow in a section of their own.
std::string DumpTree(HWND root) {
    std::ostringstream out;
    if (root != nullptr) {
        DumpOne(root, 0, out);
        return out.str();
    }
    for (HWND top = GetWindow(GetDesktopWindow(), GW_CHILD); top != nullptr; top = GetWindow(top, GW_HWNDNEXT)) {
        DumpOne(top, 0, out);
    }
    out << "message-only:\n";
    // Each call takes the window just found as its starting point, which walks the list until
    // null.
    for (HWND window = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, nullptr); window != nullptr;
         window = FindWindowExW(HWND_MESSAGE, window, nullptr, nullptr)) {
        DumpOne(window, 1, out);
    }
    return out.str();
}

std::filesystem::path ScreenshotPath(const std::string& fileName) {
    // A name may hold subfolders ("x11-user/step.png"): they are made too.
    const std::filesystem::path path = std::filesystem::path(VESKU_SCREENSHOT_DIR) / fileName;
    std::error_code error;
    // An error is not reported here; if the folder is missing, writing the picture fails instead.
    std::filesystem::create_directories(path.parent_path(), error);
    return path;
}

namespace {

struct Canvas {
    RECT area;
    int width;
    int height;
    std::vector<uint8_t> pixels;  // RGB

    // Takes screen coordinates and clips them to the canvas: with area.left at -1920, a left edge
    // of 100 lands in column 2020. A rectangle wholly outside leaves empty loops. The outline is
    // worked out after clipping, so a window cut off by the canvas gets its border at the cut.
    void Fill(const RECT& r, uint32_t rgb, bool outline) {
        const LONG left = std::max(r.left, area.left) - area.left;
        const LONG top = std::max(r.top, area.top) - area.top;
        const LONG right = std::min(r.right, area.right) - area.left;
        const LONG bottom = std::min(r.bottom, area.bottom) - area.top;
        for (LONG y = top; y < bottom; ++y) {
            for (LONG x = left; x < right; ++x) {
                const bool edge = x == left || y == top || x == right - 1 || y == bottom - 1;
                const uint32_t colour = outline && edge ? 0x202020 : rgb;
                uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
                p[0] = static_cast<uint8_t>(colour >> 16);
                p[1] = static_cast<uint8_t>(colour >> 8);
                p[2] = static_cast<uint8_t>(colour);
            }
        }
    }
};

// A light colour that stays the same for a class name from run to run.
uint32_t ClassColour(const std::string& name) {
    // An FNV-1a hash, used because std::hash promises no equal results between runs or libraries.
    uint32_t hash = 2166136261u;
    for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
    // Each channel keeps 7 bits of the hash and has its top bit set, so it lies between 0x80 and
    // 0xFF and stands out from the dark outline; hash bits 0x12 give 0x92.
    return 0x808080 | (hash & 0x7F7F7F);
}

void DrawWindow(Canvas& canvas, HWND window) {
    // Leaving here skips the children too, as they cannot show without their parent.
    if (!IsWindowVisible(window)) return;
    RECT rect{};
    GetWindowRect(window, &rect);
    canvas.Fill(rect, ClassColour(ClassOf(window)), true);
    // Children bottom-up, so the top one is drawn last.
    std::vector<HWND> children;
    for (HWND child = GetWindow(window, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        children.push_back(child);
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) DrawWindow(canvas, *it);
}

}  // namespace

// Draws a schematic map of the monitors and visible windows, with a coloured box for each window
// instead of its real content.
bool WriteWindowMap(const std::filesystem::path& file) {
    const platform::gui::DisplayRecord display = platform::gui::CurrentDisplay();
    Canvas canvas{};
    // UnionRect ignores empty rectangles, so the zeroed start does not pull (0, 0) into the area.
    // Monitors left of or above the origin make area.left or area.top negative.
    for (const auto& monitor : display.monitors) UnionRect(&canvas.area, &canvas.area, &monitor.monitor);
    canvas.width = canvas.area.right - canvas.area.left;
    canvas.height = canvas.area.bottom - canvas.area.top;
    // Parts of the bounding area that no monitor covers stay white.
    canvas.pixels.assign(static_cast<size_t>(canvas.width) * canvas.height * 3, 0xFF);
    for (const auto& monitor : display.monitors) {
        canvas.Fill(monitor.monitor, 0x505868, false);
        // The work area goes over the monitor, which leaves reserved strips such as a taskbar
        // visible in the darker colour.
        canvas.Fill(monitor.work, 0x7888A0, false);
    }
    std::vector<HWND> tops;
    for (HWND top = GetWindow(GetDesktopWindow(), GW_CHILD); top != nullptr; top = GetWindow(top, GW_HWNDNEXT)) {
        tops.push_back(top);
    }
    // GetWindow lists from the top down, so drawing runs backwards to let upper windows cover
    // lower ones.
    for (auto it = tops.rbegin(); it != tops.rend(); ++it) DrawWindow(canvas, *it);

    return WritePng(file, canvas.width, canvas.height, canvas.pixels);
}

// Saves the composed screen area around a window, with margin pixels on each side, so neighbours
// and shadows inside that area are in the picture too.
bool SaveWindowPicture(HWND window, const std::string& fileName, int margin) {
    RECT r{};
    GetWindowRect(window, &r);
    const RECT area{r.left - margin, r.top - margin, r.right + margin, r.bottom + margin};
    const platform::gui::Image image = platform::gui::ComposeArea(area, nullptr);
    // An empty composition gives false before a file is written.
    if (image.width <= 0) return false;
    std::vector<uint8_t> rgb;
    rgb.reserve(image.pixels.size() * 3);
    for (uint32_t p : image.pixels) {
        // Pixels are 0xAARRGGBB; alpha is dropped and the bytes are put in R, G, B order.
        rgb.insert(rgb.end(), {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)});
    }
    return WritePng(ScreenshotPath(fileName), image.width, image.height, rgb);
}

// Expects rows from the top down without padding, three bytes per pixel: width * height * 3 in
// all.
bool WritePng(const std::filesystem::path& file, int width, int height, const std::vector<uint8_t>& rgb) {
    return platform::gui::WritePngRows(file, width, height, platform::gui::PngRows::kRgb, rgb);
}

CaptureDiagnostics::CaptureDiagnostics() : m_previous(platform::SetDiagnosticsSink(this)) {}

// As with MessageSpy, nested captures must end in reverse order so that the right sink comes back.
CaptureDiagnostics::~CaptureDiagnostics() { platform::SetDiagnosticsSink(m_previous); }

void CaptureDiagnostics::Write(std::string_view line) {
    std::lock_guard lock(m_lock);
    // The view may not outlive the call, so the text is stored as a string of its own.
    m_lines.emplace_back(line);
}

std::vector<std::string> CaptureDiagnostics::Lines() const {
    std::lock_guard lock(m_lock);
    return m_lines;
}

}  // namespace vesku::test
