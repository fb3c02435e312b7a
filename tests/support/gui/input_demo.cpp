// The input demo (see input_demo.h).
#include "tests/support/gui/input_demo.h"

#include <algorithm>

#include "platform/gui/gdi/window_paint.h"
#include "platform/process/thread.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

// Frame's hit test and painting share both sizes, so the area that drags is the area drawn.
constexpr int kCaption = 24;
constexpr int kCorner = 12;

// Set and cleared by the hover child's handler, read by the state line and the marked picture. It
// is one value for the whole process, so building or destroying a demo resets it.
HWND g_hovered = nullptr;

void Fill(HDC dc, RECT rect, COLORREF color) {
    HBRUSH brush = CreateSolidBrush(color);
    FillRect(dc, &rect, brush);
    DeleteObject(brush);
}

// A top-level window: its colour, a darker caption band, a corner mark; caption and corner drag.
HWND Frame(RECT rect, COLORREF color, LPCWSTR name) {
    return CreateTestWindow(
        0, WS_POPUP | WS_VISIBLE, nullptr,
        [color](HWND w, UINT m, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
            // WM_NCHITTEST carries screen coordinates, hence the comparison with the window
            // rectangle rather than the client one. Answering with non-client codes leaves the
            // moving and sizing to the default window procedure, so there is no drag code here.
            if (m == WM_NCHITTEST) {
                RECT r;
                GetWindowRect(w, &r);
                const POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
                // For a window at 420,420,660,560 the corner starts at 648,548. It is tested
                // before the caption, so it wins where a very low window makes the two overlap.
                if (p.x >= r.right - kCorner && p.y >= r.bottom - kCorner) return HTBOTTOMRIGHT;
                if (p.y < r.top + kCaption) return HTCAPTION;
                return std::nullopt;
            }
            // The corner mark moves with the size, so the whole client area is repainted; with
            // just the newly exposed strip redrawn, the old mark would stay. Erasing is
            // unnecessary because the first fill covers the client area.
            if (m == WM_SIZE) InvalidateRect(w, nullptr, FALSE);
            if (m != WM_PAINT) return std::nullopt;
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(w, &ps);
            RECT client;
            GetClientRect(w, &client);
            Fill(dc, client, color);
            Fill(dc, RECT{0, 0, client.right, kCaption},
                 RGB(GetRValue(color) / 2, GetGValue(color) / 2, GetBValue(color) / 2));
            Fill(dc, RECT{client.right - kCorner, client.bottom - kCorner, client.right, client.bottom},
                 RGB(40, 40, 40));
            EndPaint(w, &ps);
            return 0;
        },
        rect, name);
}

void PaintChild(HWND w, COLORREF color) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    RECT client;
    GetClientRect(w, &client);
    Fill(dc, client, color);
    EndPaint(w, &ps);
}

HWND HoverChild(HWND parent) {
    return CreateTestWindow(
        0, WS_CHILD | WS_VISIBLE, parent,
        [](HWND w, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
            switch (m) {
                case WM_MOUSEMOVE:
                    // Tracking is requested on moves until the hover arrives. After that it is
                    // withheld, because a new request would bring further WM_MOUSEHOVER messages;
                    // the leave request is still pending.
                    if (g_hovered != w) {
                        TRACKMOUSEEVENT track{sizeof track, TME_HOVER | TME_LEAVE, w, HOVER_DEFAULT};
                        TrackMouseEvent(&track);
                    }
                    return 0;
                case WM_MOUSEHOVER:
                case WM_MOUSELEAVE:
                    g_hovered = m == WM_MOUSEHOVER ? w : nullptr;
                    InvalidateRect(w, nullptr, FALSE);
                    return 0;
                case WM_PAINT:
                    PaintChild(w, g_hovered == w ? RGB(255, 220, 90) : RGB(230, 230, 230));
                    return 0;
                default:
                    return std::nullopt;
            }
        },
        RECT{20, 50, 140, 100});
}

HWND CaretChild(HWND parent) {
    return CreateTestWindow(
        0, WS_CHILD | WS_VISIBLE, parent,
        [](HWND w, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
            switch (m) {
                case WM_LBUTTONDOWN:
                    // Default handling does not focus a child on a click. SetFocus sends
                    // WM_SETFOCUS before it returns and also activates the top-level parent, which
                    // is why the last step expects active=resized with focus=caret.
                    SetFocus(w);
                    return 0;
                case WM_SETFOCUS:
                    // A message queue has one caret, so it is created on gaining the focus and
                    // destroyed on losing it. It starts hidden, hence ShowCaret.
                    CreateCaret(w, nullptr, 2, 16);
                    SetCaretPos(8, 6);
                    ShowCaret(w);
                    return 0;
                case WM_KILLFOCUS:
                    DestroyCaret();
                    return 0;
                case WM_PAINT:
                    PaintChild(w, RGB(255, 255, 255));
                    return 0;
                default:
                    return std::nullopt;
            }
        },
        RECT{20, 50, 180, 78});
}

HWND ButtonChild(HWND parent) {
    return CreateTestWindow(
        0, WS_CHILD | WS_VISIBLE, parent,
        [](HWND w, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
            switch (m) {
                case WM_LBUTTONDOWN:
                    // The capture brings the release here even if the pointer has left the child.
                    // It also serves as the pressed state: WM_PAINT picks its colour from
                    // GetCapture(), so no flag is kept.
                    SetCapture(w);
                    InvalidateRect(w, nullptr, FALSE);
                    return 0;
                case WM_LBUTTONUP:
                    ReleaseCapture();
                    InvalidateRect(w, nullptr, FALSE);
                    return 0;
                case WM_PAINT:
                    PaintChild(w, GetCapture() == w ? RGB(90, 90, 200) : RGB(160, 160, 230));
                    return 0;
                default:
                    return std::nullopt;
            }
        },
        RECT{20, 50, 120, 80});
}

POINT Centre(HWND window) {
    RECT r;
    GetWindowRect(window, &r);
    return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

void Drag(InputDemoUser& user, POINT from, POINT to) {
    user.MoveTo(from);
    user.Button(true);
    // Multiplying before dividing makes the last of the four moves land exactly on `to`: a
    // distance of 50 gives offsets 12, 25, 37 and 50.
    for (int i = 1; i <= 4; ++i) user.MoveTo(POINT{from.x + (to.x - from.x) * i / 4, from.y + (to.y - from.y) * i / 4});
    user.Button(false);
    user.Settle();
}

void Outline(std::vector<uint8_t>& rgb, int width, int height, RECT r, int inset, uint32_t color) {
    InflateRect(&r, -inset, -inset);
    for (int y = std::max(0, static_cast<int>(r.top)); y < std::min(height, static_cast<int>(r.bottom)); ++y) {
        for (int x = std::max(0, static_cast<int>(r.left)); x < std::min(width, static_cast<int>(r.right)); ++x) {
            // Edges are measured from the unclipped rectangle, so a window partly outside the
            // picture gets no false border where the picture cuts it.
            const bool edge = x < r.left + 3 || x >= r.right - 3 || y < r.top + 3 || y >= r.bottom - 3;
            if (!edge) continue;
            uint8_t* out = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            out[0] = static_cast<uint8_t>(color >> 16);
            out[1] = static_cast<uint8_t>(color >> 8);
            out[2] = static_cast<uint8_t>(color);
        }
    }
}

std::string NameOf(const InputDemo& demo, HWND window) {
    const std::pair<HWND, const char*> names[] = {{demo.dragged, "dragged"},  {demo.resized, "resized"},
                                                  {demo.clicked, "clicked"},  {demo.hoverChild, "hoverChild"},
                                                  {demo.caretChild, "caret"}, {demo.button, "button"}};
    // Tested before the table, since the handles of a demo not yet built are null too and would
    // match.
    if (window == nullptr) return "-";
    for (const auto& [w, name] : names)
        if (w == window) return name;
    return "?";
}

std::string Rect(HWND window) {
    RECT r;
    GetWindowRect(window, &r);
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

}  // namespace

// The three windows start at 80,100 (300 x 200), 420,420 (240 x 140) and 700,120 (260 x 200).
const InputDemoStep kInputDemoSteps[6] = {
    {"drag-caption",
     "active=dragged focus=dragged capture=- hover=- caret=- dragged=200,160,500,360 resized=420,420,660,560"},
    {"resize-corner",
     "active=resized focus=resized capture=- hover=- caret=- dragged=200,160,500,360 resized=420,420,740,610"},
    {"click-activate",
     "active=clicked focus=clicked capture=- hover=- caret=- dragged=200,160,500,360 resized=420,420,740,610"},
    {"press-hold",
     "active=clicked focus=clicked capture=button hover=- caret=- dragged=200,160,500,360 resized=420,420,740,610"},
    {"hover-child",
     "active=clicked focus=clicked capture=- hover=hoverChild caret=- dragged=200,160,500,360 resized=420,420,740,610"},
    {"focus-caret",
     "active=resized focus=caret capture=- hover=- caret=caret dragged=200,160,500,360 resized=420,420,740,610"},
};

std::string InputDemoState(const InputDemo& demo) {
    GUITHREADINFO info{};
    // GetGUIThreadInfo fails unless the size is set. The queries below concern the calling thread,
    // so this must run on the thread that owns the windows.
    info.cbSize = sizeof info;
    GetGUIThreadInfo(GetCurrentThreadId(), &info);
    return "active=" + NameOf(demo, GetActiveWindow()) + " focus=" + NameOf(demo, GetFocus()) +
           " capture=" + NameOf(demo, GetCapture()) + " hover=" + NameOf(demo, g_hovered) +
           " caret=" + NameOf(demo, info.hwndCaret) + " dragged=" + Rect(demo.dragged) +
           " resized=" + Rect(demo.resized);
}

void InputDemo::Destroy() {
    // Children go with their parents, so ending the top-level windows is enough. Null or already
    // destroyed ones are skipped.
    for (HWND w : {dragged, resized, clicked})
        if (IsWindow(w)) DestroyWindow(w);
    g_hovered = nullptr;
}

HWND InputDemoHovered() { return g_hovered; }

InputDemo BuildInputDemo() {
    InputDemo demo;
    g_hovered = nullptr;
    // The frames stay clear of one another throughout the script (dragged ends at 200,160,500,360
    // and resized at 420,420,740,610), so none covers a point that a later step aims at.
    demo.clicked = Frame(RECT{700, 120, 960, 320}, RGB(120, 200, 120), u"Clicked");
    demo.button = ButtonChild(demo.clicked);
    demo.resized = Frame(RECT{420, 420, 660, 560}, RGB(200, 140, 110), u"Resized");
    demo.caretChild = CaretChild(demo.resized);
    demo.dragged = Frame(RECT{80, 100, 380, 300}, RGB(110, 150, 210), u"Dragged");
    demo.hoverChild = HoverChild(demo.dragged);
    SetActiveWindow(demo.dragged);
    return demo;
}

void PlayInputDemo(const InputDemo& demo, InputDemoUser& user, const std::function<void(const char*)>& after) {
    RECT r;
    GetWindowRect(demo.dragged, &r);
    // From the built position this is 230,112, halfway down the band; the drag ends at 350,172 and
    // takes the window from 80,100 to 200,160.
    const POINT caption{r.left + 150, r.top + kCaption / 2};
    Drag(user, caption, POINT{caption.x + kDragBy.x, caption.y + kDragBy.y});
    after("drag-caption");

    GetWindowRect(demo.resized, &r);
    // Grabs 6 pixels inside the corner: 654,554 dragged to 734,604 moves the bottom-right from
    // 660,560 to 740,610.
    const POINT corner{r.right - kCorner / 2, r.bottom - kCorner / 2};
    Drag(user, corner, POINT{corner.x + kResizeBy.cx, corner.y + kResizeBy.cy});
    after("resize-corner");

    GetWindowRect(demo.clicked, &r);
    // At 900,270 this is below the caption, clear of the corner mark and beside the button child,
    // so it is a plain client click.
    user.MoveTo(POINT{r.left + 200, r.top + 150});
    user.Button(true);
    user.Button(false);
    user.Settle();
    after("click-activate");

    user.MoveTo(Centre(demo.button));
    user.Button(true);
    user.Settle();
    // The callback runs with the button still down, because the release ends the capture. The
    // release must come before the next step, or the moves would go to the capturing child instead
    // of the hover child.
    after("press-hold");
    user.Button(false);
    user.Settle();

    user.MoveTo(Centre(demo.hoverChild));
    // Settling first lets the child handle WM_MOUSEMOVE and start tracking before the time passes;
    // the settle after the rest lets WM_MOUSEHOVER be handled.
    user.Settle();
    // The 400 stands if the query fails. The child tracks with HOVER_DEFAULT, which follows the
    // same system setting.
    UINT hoverTime = 400;
    SystemParametersInfoW(SPI_GETMOUSEHOVERTIME, 0, &hoverTime, 0);
    user.Rest(hoverTime);
    user.Settle();
    after("hover-child");

    user.MoveTo(Centre(demo.caretChild));
    user.Button(true);
    user.Button(false);
    user.Settle();
    after("focus-caret");
}

std::vector<uint8_t> MarkedDesktop(const InputDemo&, int* width, int* height) {
    const platform::gui::Image image = platform::gui::ComposeDesktop();
    std::vector<uint8_t> rgb(static_cast<size_t>(image.width) * image.height * 3);
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        rgb[i * 3] = static_cast<uint8_t>(image.pixels[i] >> 16);
        rgb[i * 3 + 1] = static_cast<uint8_t>(image.pixels[i] >> 8);
        rgb[i * 3 + 2] = static_cast<uint8_t>(image.pixels[i]);
    }
    const std::pair<HWND, uint32_t> marks[] = {
        {GetActiveWindow(), 0x20C020}, {GetFocus(), 0x2060FF}, {GetCapture(), 0xE02020}, {g_hovered, 0xF0D020}};
    int inset = 0;
    // After "click-activate" the active and focus windows are both `clicked`, so green is drawn at
    // inset 0 and blue at 3. A null entry uses up no inset.
    for (const auto& [window, color] : marks) {
        if (window == nullptr) continue;
        RECT r;
        GetWindowRect(window, &r);
        Outline(rgb, image.width, image.height, r, inset, color);
        inset += 3;  // marks of one window nest inside each other
    }
    *width = image.width;
    *height = image.height;
    return rgb;
}

}  // namespace vesku::test
