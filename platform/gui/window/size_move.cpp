// The move and size loops DefWindowProcW runs for a press on the caption or a border.
//
// States of a loop: tracking (capture held, each move proposes a rectangle through WM_MOVING or
// WM_SIZING and the track sizes, then shows it, or with full-window dragging off keeps it for the
// end), ended (the button went up: the last rectangle stays, or is set once now), cancelled (Escape:
// the starting rectangle comes back), lost (the capture went elsewhere: it ends where it is). Posted
// messages and timers keep being dispatched while it runs.
#include <algorithm>

#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"

namespace vesku::platform::gui::detail {
namespace {

int Width(const RECT& r) { return r.right - r.left; }
int Height(const RECT& r) { return r.bottom - r.top; }

void Place(HWND window, const RECT& r) {
    SetWindowPos(window, nullptr, r.left, r.top, Width(r), Height(r), SWP_NOZORDER | SWP_NOACTIVATE);
}

// The rectangle a drag by (dx, dy) from start proposes: moved whole (edge 0) or by the dragged edges,
// kept within the track sizes.
RECT Proposed(const RECT& start, int edge, int dx, int dy, const MINMAXINFO& limits) {
    RECT r = start;
    if (edge == 0) {
        OffsetRect(&r, dx, dy);
        return r;
    }
    const bool left = edge == WMSZ_LEFT || edge == WMSZ_TOPLEFT || edge == WMSZ_BOTTOMLEFT;
    const bool right = edge == WMSZ_RIGHT || edge == WMSZ_TOPRIGHT || edge == WMSZ_BOTTOMRIGHT;
    const bool top = edge == WMSZ_TOP || edge == WMSZ_TOPLEFT || edge == WMSZ_TOPRIGHT;
    const bool bottom = edge == WMSZ_BOTTOM || edge == WMSZ_BOTTOMLEFT || edge == WMSZ_BOTTOMRIGHT;
    auto clampWidth = [&](int w) { return std::clamp<int>(w, limits.ptMinTrackSize.x, limits.ptMaxTrackSize.x); };
    auto clampHeight = [&](int h) { return std::clamp<int>(h, limits.ptMinTrackSize.y, limits.ptMaxTrackSize.y); };
    if (right) r.right = r.left + clampWidth(Width(start) + dx);
    if (left) r.left = r.right - clampWidth(Width(start) - dx);
    if (bottom) r.bottom = r.top + clampHeight(Height(start) + dy);
    if (top) r.top = r.bottom - clampHeight(Height(start) - dy);
    return r;
}

void RunLoop(HWND window, int edge, POINT origin) {
    RECT start;
    GetWindowRect(window, &start);
    MINMAXINFO limits{};
    limits.ptMinTrackSize = POINT{GetSystemMetrics(SM_CXMINTRACK), GetSystemMetrics(SM_CYMINTRACK)};
    limits.ptMaxTrackSize = POINT{GetSystemMetrics(SM_CXMAXTRACK), GetSystemMetrics(SM_CYMAXTRACK)};
    if (edge != 0) SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
    BOOL full = TRUE;
    SystemParametersInfoW(SPI_GETDRAGFULLWINDOWS, 0, &full, 0);

    SetCapture(window);
    SendMessageW(window, WM_ENTERSIZEMOVE, 0, 0);
    RECT current = start;
    bool cancelled = false;
    MSG msg;
    while (GetCapture() == window) {
        if (!GetMessageW(&msg, nullptr, 0, 0)) {
            PostQuitMessage(static_cast<int>(msg.wParam));  // the outer loop ends too
            break;
        }
        if (msg.message == WM_MOUSEMOVE && msg.hwnd == window) {
            RECT proposed = Proposed(start, edge, msg.pt.x - origin.x, msg.pt.y - origin.y, limits);
            SendMessageW(window, edge == 0 ? WM_MOVING : WM_SIZING, static_cast<WPARAM>(edge),
                         reinterpret_cast<LPARAM>(&proposed));
            current = proposed;
            if (full) Place(window, current);
            continue;
        }
        if (msg.message == WM_LBUTTONUP) break;
        if (msg.message == WM_KEYDOWN && msg.wParam == VK_ESCAPE) {
            cancelled = true;
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (GetCapture() == window) ReleaseCapture();
    if (cancelled) {
        if (full) Place(window, start);
    } else if (!full && !EqualRect(&current, &start)) {
        Place(window, current);
    }
    SendMessageW(window, WM_EXITSIZEMOVE, 0, 0);
}

}  // namespace

bool DefaultSizeMoveMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    *result = 0;
    switch (message) {
        case WM_NCLBUTTONDOWN: {
            const int hit = static_cast<int>(wParam);
            if (hit == HTCAPTION) {
                SendMessageW(window, WM_SYSCOMMAND, SC_MOVE | HTCAPTION, lParam);
            } else if (hit >= HTLEFT && hit <= HTBOTTOMRIGHT) {
                SendMessageW(window, WM_SYSCOMMAND, SC_SIZE | static_cast<WPARAM>(hit - HTLEFT + WMSZ_LEFT), lParam);
            }
            return true;
        }
        case WM_NCLBUTTONDBLCLK:
            if (wParam == HTCAPTION && (GetWindowLongW(window, GWL_STYLE) & WS_MAXIMIZEBOX) != 0) {
                SendMessageW(window, WM_SYSCOMMAND, IsZoomed(window) ? SC_RESTORE : SC_MAXIMIZE, lParam);
            }
            return true;
        case WM_SYSCOMMAND: {
            const UINT command = static_cast<UINT>(wParam & 0xFFF0);
            if (command != SC_MOVE && command != SC_SIZE) return false;
            // Only top-level windows are dragged here.
            if ((GetWindowLongW(window, GWL_STYLE) & WS_CHILD) != 0) return true;
            const int edge = command == SC_MOVE ? 0 : static_cast<int>(wParam & 0xF);
            POINT origin{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            RunLoop(window, edge, origin);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace vesku::platform::gui::detail
