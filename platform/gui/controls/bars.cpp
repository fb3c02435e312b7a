// The "ScrollBar" and "msctls_progress32" procedures. The scroll bar control keeps its values in the
// window layer's scroll information (SB_CTL) and handles no mouse input: the skinned scroll bar
// replaces the procedure for that. The progress bar keeps a range, a position and a step.
#include <algorithm>

#include "platform/gui/controls/control_shared.h"
#include "platform/gui/controls/plain_look.h"
#include "platform/gui/gdi/gdi.h"

namespace vesku::platform::gui::detail {
namespace {

// Draws the track, then a thumb whose length shows the page and whose offset shows the position.
// Everything is read from the scroll information at paint time, so a changed value needs only an
// invalidation to show.
void PaintScrollBar(HWND bar, HDC dc) {
    RECT client{};
    GetClientRect(bar, &client);
    FillColor(dc, client, kPlainTrack);
    SCROLLINFO info{sizeof info, SIF_ALL, 0, 0, 0, 0, 0};
    GetScrollInfo(bar, SB_CTL, &info);
    const bool vertical = (StyleOf(bar) & SBS_VERT) != 0;
    const int length = vertical ? client.bottom - client.top : client.right - client.left;
    // Both limits belong to the range, so 0 to 99 spans 100. The widening comes before the
    // subtraction, which keeps extreme limits from overflowing.
    const long long span = static_cast<long long>(info.nMax) - info.nMin + 1;
    // An empty range or a disabled bar shows the bare track; returning here also keeps the span
    // from dividing by zero.
    if (span <= 0 || length <= 0 || !IsWindowEnabled(bar)) return;
    const long long page = info.nPage > 0 ? info.nPage : 1;
    // With a length of 200, a span of 100 and a page of 10 the thumb is 200 * 10 / 100 = 20
    // pixels. Very small pages still get 8 pixels.
    const int thumb = std::max(8, static_cast<int>(std::min<long long>(length, length * page / span)));
    // The last reachable position is a page short of the span's end. At least 1, as a page that
    // covers the whole span would otherwise divide by zero.
    const long long travel = std::max<long long>(1, span - page);
    // Continuing the example, travel is 90, so position 90 starts the thumb at (200 - 20) * 90 /
    // 90 = 180 and it ends exactly at 200.
    const int start = static_cast<int>((length - thumb) * (info.nPos - info.nMin) / travel);
    RECT thumbRect = vertical ? RECT{client.left + 1, start, client.right - 1, start + thumb}
                              : RECT{start, client.top + 1, start + thumb, client.bottom - 1};
    FillColor(dc, thumbRect, kPlainThumb);
}

// What one progress bar remembers between messages. Position changes go through MoveTo, which
// keeps pos between low and high.
struct ProgressRecord {
    int low = 0;
    int high = 100;
    int pos = 0;
    int step = 10;
    COLORREF bar = CLR_INVALID;  // CLR_DEFAULT: the highlight colour
    COLORREF background = CLR_INVALID;
};

// The table is allocated once and never destroyed, so a window message that arrives during process
// exit still finds it.
PerWindow<ProgressRecord>& Progresses() {
    static auto* table = new PerWindow<ProgressRecord>;
    return *table;
}

void PaintProgress(HWND control, const ProgressRecord& record, HDC dc) {
    RECT client{};
    GetClientRect(control, &client);
    FillColor(dc, client, record.background != CLR_INVALID ? record.background : kPlainTrack);
    FrameColor(dc, client, kPlainThumb);
    RECT inner = client;
    InflateRect(&inner, -1, -1);
    const long long range = static_cast<long long>(record.high) - record.low;
    // An empty or inverted range has no proportion to show and would break the division below, so
    // only the track and its frame appear.
    if (range <= 0) return;
    const bool vertical = (StyleOf(control) & PBS_VERTICAL) != 0;
    const long long done = static_cast<long long>(record.pos) - record.low;
    const COLORREF color = record.bar != CLR_INVALID ? record.bar : GetSysColor(COLOR_HIGHLIGHT);
    if (vertical) {
        // A vertical bar grows upwards: the bottom edge stays and the top moves.
        inner.top = inner.bottom - static_cast<int>((inner.bottom - inner.top) * done / range);
    } else {
        // With a range of 0 to 200, position 50 and 100 pixels inside the frame, the filled part
        // is 100 * 50 / 200 = 25 pixels wide.
        inner.right = inner.left + static_cast<int>((inner.right - inner.left) * done / range);
    }
    FillColor(dc, inner, color);
}

// Sets the position (clamped to the range), repaints, answers the previous one.
LRESULT MoveTo(HWND control, ProgressRecord& record, long long pos) {
    const int previous = record.pos;
    // std::clamp needs its upper bound to be no less than the lower one; with an inverted range
    // the maximum makes both equal low, and the position settles there.
    record.pos = static_cast<int>(std::clamp<long long>(pos, record.low, std::max(record.low, record.high)));
    if (record.pos != previous) InvalidateRect(control, nullptr, FALSE);
    return previous;
}

LRESULT SetRange(HWND control, ProgressRecord& record, int low, int high) {
    // The old limits are packed into 16 bits each, so larger ones are cut: a maximum of 70000
    // comes back as 4464. PBM_GETRANGE gives the full values.
    const LRESULT previous = MAKELONG(record.low, record.high);
    record.low = low;
    record.high = high;
    // The new limits must be stored first, since this call clamps the old position to them.
    MoveTo(control, record, record.pos);
    // MoveTo repaints only when the position changes, but a new range alters the filled proportion
    // even when it does not.
    InvalidateRect(control, nullptr, FALSE);
    return previous;
}

}  // namespace

LRESULT ScrollBarProc(HWND bar, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case SBM_SETPOS: {
            const int previous = GetScrollPos(bar, SB_CTL);
            SetScrollPos(bar, SB_CTL, static_cast<int>(wParam), static_cast<BOOL>(lParam));
            if (lParam) InvalidateRect(bar, nullptr, FALSE);
            return previous;
        }
        case SBM_GETPOS:
            return GetScrollPos(bar, SB_CTL);
        case SBM_SETRANGE:
        case SBM_SETRANGEREDRAW: {
            // Read before the range is stored, because a new range can move the position into its
            // limits. The answer is the old position, not the old range.
            const int previous = GetScrollPos(bar, SB_CTL);
            SCROLLINFO info{sizeof info, SIF_RANGE, static_cast<int>(wParam), static_cast<int>(lParam), 0, 0, 0};
            SetScrollInfo(bar, SB_CTL, &info, message == SBM_SETRANGEREDRAW);
            if (message == SBM_SETRANGEREDRAW) InvalidateRect(bar, nullptr, FALSE);
            return previous;
        }
        case SBM_GETRANGE: {
            SCROLLINFO info{sizeof info, SIF_RANGE, 0, 0, 0, 0, 0};
            GetScrollInfo(bar, SB_CTL, &info);
            // Either pointer may be null when the caller wants just one limit.
            if (wParam != 0) *reinterpret_cast<int*>(wParam) = info.nMin;
            if (lParam != 0) *reinterpret_cast<int*>(lParam) = info.nMax;
            return 0;
        }
        case SBM_SETSCROLLINFO: {
            const int pos =
                SetScrollInfo(bar, SB_CTL, reinterpret_cast<const SCROLLINFO*>(lParam), static_cast<BOOL>(wParam));
            if (wParam) InvalidateRect(bar, nullptr, FALSE);
            return pos;
        }
        case SBM_GETSCROLLINFO:
            return GetScrollInfo(bar, SB_CTL, reinterpret_cast<SCROLLINFO*>(lParam));
        case SBM_GETSCROLLBARINFO:
            return GetScrollBarInfo(bar, OBJID_CLIENT, reinterpret_cast<SCROLLBARINFO*>(lParam));
        case SBM_ENABLE_ARROWS:
            return TRUE;
        // Painting fills the whole client area, so erasing first would only add flicker.
        case WM_ERASEBKGND:
            return 1;
        case WM_PAINT:
        case WM_PRINTCLIENT:
            return PaintControl(bar, message, wParam, [&](HDC dc) { PaintScrollBar(bar, dc); });
        default:
            return DefWindowProcW(bar, message, wParam, lParam);
    }
}

LRESULT ProgressProc(HWND control, UINT message, WPARAM wParam, LPARAM lParam) {
    // The record exists from WM_NCCREATE to WM_NCDESTROY; messages outside that span get the
    // default handling. The shared pointer held here keeps the record alive until this call
    // returns, even if the window is destroyed meanwhile.
    if (message == WM_NCCREATE) Progresses().Make(control);
    auto record = Progresses().Get(control);
    if (!record || message == WM_NCDESTROY) {
        Progresses().Erase(control);
        return DefWindowProcW(control, message, wParam, lParam);
    }
    switch (message) {
        case PBM_SETRANGE:
            // Two unsigned words: 0xFFFF0000 is 0 to 65535.
            return SetRange(control, *record, LOWORD(lParam), HIWORD(lParam));
        case PBM_SETRANGE32:
            return SetRange(control, *record, static_cast<int>(wParam), static_cast<int>(lParam));
        case PBM_GETRANGE:
            if (lParam != 0) *reinterpret_cast<PBRANGE*>(lParam) = PBRANGE{record->low, record->high};
            // The result is a single limit: the low one for a nonzero wParam, else the high one.
            return wParam ? record->low : record->high;
        case PBM_SETPOS:
            return MoveTo(control, *record, static_cast<int>(wParam));
        case PBM_DELTAPOS:
            // Added in 64 bits, so a large delta is clamped to the range instead of wrapping
            // round.
            return MoveTo(control, *record, static_cast<long long>(record->pos) + static_cast<int>(wParam));
        case PBM_GETPOS:
            return record->pos;
        case PBM_SETSTEP: {
            const int previous = record->step;
            record->step = static_cast<int>(wParam);
            return previous;
        }
        case PBM_STEPIT: {
            // Past the maximum the bar starts over from the minimum, as a bar that keeps stepping does.
            long long next = static_cast<long long>(record->pos) + record->step;
            const long long range = static_cast<long long>(record->high) - record->low;
            // Landing exactly on a limit does not wrap, so a full bar is shown before the next
            // step starts over.
            if (range > 0 && (next > record->high || next < record->low)) {
                // In a range of 0 to 100, 95 plus a step of 10 gives 105 and becomes 5. The second
                // addition and remainder serve negative steps: 5 minus 10 gives -5, whose
                // remainder -5 turns into 95.
                next = ((next - record->low) % range + range) % range + record->low;
            }
            return MoveTo(control, *record, next);
        }
        case PBM_SETBARCOLOR:
        case PBM_SETBKCOLOR: {
            // Both messages share this code and differ only in the field they replace. Storing
            // CLR_INVALID brings back the default colour.
            COLORREF& slot = message == PBM_SETBARCOLOR ? record->bar : record->background;
            const COLORREF previous = slot;
            slot = static_cast<COLORREF>(lParam);
            InvalidateRect(control, nullptr, FALSE);
            return previous;
        }
        case WM_ERASEBKGND:
            return 1;
        case WM_PAINT:
        case WM_PRINTCLIENT:
            return PaintControl(control, message, wParam, [&](HDC dc) { PaintProgress(control, *record, dc); });
        default:
            return DefWindowProcW(control, message, wParam, lParam);
    }
}

}  // namespace vesku::platform::gui::detail
