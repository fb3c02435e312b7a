/*
 * Turns a popup dialog's window messages into layout passes and live drag corrections.
 * ProcessLayoutMessage is the entry: WM_SIZE and WM_SIZING lay out the children during a drag,
 * while kMsgLayoutPass, posted or sent, runs LayoutPass. A sizing pass computes the limits, lays
 * out the children, resizes the dialog and places it if placement is still pending; other passes
 * correct just the height. The limits left in m_limits by a sizing pass are what later border
 * drags are held to. m_busy marks a running pass, so that the size messages it causes are not
 * taken for the user's.
 */
#include "ui/toolkit/layout/popup_layout.h"

#include <algorithm>

#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"
#include "ui/toolkit/dialogs/window_utilities.h"

namespace JUX {
namespace {

// SWP_NOCOPYBITS discards the old client pixels, so the dialog is repainted after a resize rather
// than showing stale content.
constexpr UINT kSizeOnly = SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS;
constexpr UINT kMoveOnly = SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE;

bool DragFullWindows() {
    BOOL full = TRUE;
    // `full` starts as TRUE, so a failed query counts as full-window dragging.
    SystemParametersInfoW(SPI_GETDRAGFULLWINDOWS, 0, &full, 0);
    return full != FALSE;
}

// `value` within [minimum, maximum]; a maximum of 0 means none.
int32_t ClampToLimits(int32_t value, int32_t minimum, int32_t maximum) {
    // The minimum is applied last and wins if the two limits conflict.
    if (maximum != 0) value = std::min(value, maximum);
    return std::max(value, minimum);
}

// Where `size` starts along one axis for the flags (`low`, `centre`, `high`) relative to [from, to].
int32_t AlignAlong(uint32_t flags, uint32_t low, uint32_t centre, uint32_t high, int32_t from, int32_t to,
                   int32_t size) {
    // The low flag wins over the high one, and the high one over the centre; with no flag the
    // result is `from`. Centring 208 in [1200, 1600] gives 1200 + 200 - 104 = 1296. With `from`
    // equal to `to` the size is aligned on a point; with size 0 the result is a point of the range
    // itself.
    if (flags & low) return from;
    if (flags & high) return to - size;
    if (flags & centre) return from + (to - from) / 2 - size / 2;
    return from;
}

}  // namespace

// The placement flags, the point and the anchor survive, so values set before the window is
// created still apply.
void CAlignedWndPopupRoot::Reset() {
    m_pendingPlacement = true;
    m_busy = false;
    m_placement = CAWPlacement{};
    m_savedSize = {0, 0};
    m_hasSavedSize = false;
}

void CAlignedWndPopupRoot::SetPlacement(const CAWPlacement& placement) {
    m_placement = placement;
    m_savedSize = {0, 0};
    m_hasSavedSize = false;
    // Sent, not posted: the dialog has its new size on return. Without a window the record just
    // waits for the next sizing pass.
    if (HWND dialog = GetHwnd()) SendMessageW(dialog, kMsgLayoutPass, kLayoutSizeFromLimits, 0);
}

bool CAlignedWndPopupRoot::ProcessLayoutMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam,
                                                LRESULT& result) {
    switch (message) {
        case WM_NCCREATE:
            Reset();
            return false;
        case WM_INITDIALOG:
            m_pendingPlacement = true;
            // Posted so that the pass runs after the dialog's own initialisation has returned.
            PostMessageW(dialog, kMsgLayoutPass, m_initialLayoutFlags, 0);
            return false;
        case WM_SIZE:
            // SetWindowPos inside a pass sends WM_SIZE synchronously; handling it here would lay
            // out again or record the pass's own size as the user's.
            if (!m_busy) OnSize(dialog, lParam);
            return false;
        case WM_SIZING:
            if (m_busy || !DragFullWindows()) return false;
            OnSizing(static_cast<UINT>(wParam), reinterpret_cast<RECT*>(lParam));
            result = TRUE;
            return true;
        case kMsgLayoutPass:
            LayoutPass(static_cast<uint32_t>(wParam));
            result = 0;
            return true;
        default:
            return false;
    }
}

void CAlignedWndPopupRoot::OnSize(HWND dialog, LPARAM lParam) {
    const int32_t width = LOWORD(lParam);
    const int32_t height = HIWORD(lParam);
    if (DragFullWindows()) {
        SIZE content{0, 0};
        GetContentSize(content);
        // WM_SIZE carries the client size, so the content size is added back to get the outer size
        // that PlaceInRect takes.
        PlaceInRect(RECT{0, 0, width + content.cx, height + content.cy});
        return;
    }
    // The drag ends with one size change; the pass sizes the dialog for that width then.
    m_savedSize = {width, height};
    m_hasSavedSize = true;
    PostMessageW(dialog, kMsgLayoutPass, kLayoutSizeFromLimits, 0);
}

void CAlignedWndPopupRoot::OnSizing(UINT edge, RECT* rect) {
    SIZE content{0, 0};
    GetContentSize(content);
    const int32_t width = rect->right - rect->left - content.cx;
    const int32_t height = rect->bottom - rect->top - content.cy;
    // The correction is the clamped size minus the dragged one. With a maximum of 250 and a
    // dragged width of 550, dx is -300, and a left-edge drag moves `left` 300 to the right while
    // the right edge stays put.
    const int32_t dx = ClampToLimits(width, m_limits.minWidth, m_limits.maxWidth) - width;
    const int32_t dy = ClampToLimits(height, m_limits.minHeight, m_limits.maxHeight) - height;
    if (edge == WMSZ_LEFT || edge == WMSZ_TOPLEFT || edge == WMSZ_BOTTOMLEFT) rect->left -= dx;
    if (edge == WMSZ_RIGHT || edge == WMSZ_TOPRIGHT || edge == WMSZ_BOTTOMRIGHT) rect->right += dx;
    if (edge == WMSZ_TOP || edge == WMSZ_TOPLEFT || edge == WMSZ_TOPRIGHT) rect->top -= dy;
    if (edge == WMSZ_BOTTOM || edge == WMSZ_BOTTOMLEFT || edge == WMSZ_BOTTOMRIGHT) rect->bottom += dy;
    int32_t used = 0;
    // Runs after the width is clamped, because the height used depends on the final width. That
    // height then replaces whatever the drag asked for.
    PlaceInRect(*rect, &used);
    rect->bottom = rect->top + used;
}

void CAlignedWndPopupRoot::LayoutPass(uint32_t flags) {
    HWND dialog = GetHwnd();
    if (dialog == nullptr || !IsWindow(dialog)) return;
    m_busy = true;
    if (m_anchor == nullptr || !IsWindow(m_anchor)) {
        // The anchor found here is stored and serves later passes until it stops being a window.
        m_anchor = GetWindow(dialog, GW_OWNER);
        if (m_anchor == nullptr) m_anchor = GetDesktopWindow();
    }
    // Only SizeFromLimits acts on the pending flag, so kLayoutPlace without kLayoutSizeFromLimits
    // takes effect at the next sizing pass.
    if (flags & kLayoutPlace) m_pendingPlacement = true;
    if (flags & kLayoutSizeFromLimits) {
        SizeFromLimits(dialog);
    } else {
        const RECT rect = Rect();
        const int32_t height = GetCurrentHeight();
        if (height != rect.bottom - rect.top) {
            // The width stays as it is; only the bottom edge follows the height needed.
            SetStoredRect(RECT{rect.left, rect.top, rect.right, rect.top + height});
            SetWindowPos(dialog, nullptr, 0, 0, rect.right - rect.left, height, kSizeOnly);
        }
    }
    if (flags & kLayoutKeepOnScreen) KeepOnScreen(dialog, flags);
    m_busy = false;
}

void CAlignedWndPopupRoot::SizeFromLimits(HWND dialog) {
    CalcSize();
    CAWSizeLimits limits;
    GetSizeLimits(limits);
    // A configured minimum can only raise the children's minimum, but a configured maximum
    // replaces theirs. If they then conflict, the minimum is lowered to the maximum.
    if (m_placement.minSize.cx != 0) limits.minWidth = std::max(limits.minWidth, m_placement.minSize.cx);
    if (m_placement.minSize.cy != 0) limits.minHeight = std::max(limits.minHeight, m_placement.minSize.cy);
    if (m_placement.maxSize.cx != 0) limits.maxWidth = m_placement.maxSize.cx;
    if (m_placement.maxSize.cy != 0) limits.maxHeight = m_placement.maxSize.cy;
    if (limits.maxWidth != 0 && limits.minWidth > limits.maxWidth) limits.minWidth = limits.maxWidth;
    if (limits.maxHeight != 0 && limits.minHeight > limits.maxHeight) limits.minHeight = limits.maxHeight;
    m_limits = limits;

    // Without a size saved from a drag, the dialog takes its minimum size.
    SIZE size{limits.minWidth, limits.minHeight};
    if (m_hasSavedSize) {
        size.cx = ClampToLimits(m_savedSize.cx, limits.minWidth, limits.maxWidth);
        size.cy = ClampToLimits(m_savedSize.cy, limits.minHeight, limits.maxHeight);
    }
    size.cx += m_content.cx;
    size.cy += m_content.cy;

    RECT before{};
    GetWindowRect(dialog, &before);
    RECT rect{before.left, before.top, before.left + size.cx, before.top + size.cy};
    int32_t used = 0;
    PlaceInRect(rect, &used);
    rect.bottom = rect.top + used;
    // SetRect does nothing for the root, so the rectangle has to be stored explicitly for later
    // passes to compare with.
    SetStoredRect(rect);
    ApplyStateAll(AWS_VISIBLE | AWS_ENABLED);
    const int32_t width = rect.right - rect.left;
    const int32_t height = rect.bottom - rect.top;
    SetWindowPos(dialog, nullptr, 0, 0, width, height, kSizeOnly);
    if (m_pendingPlacement) {
        // PlaceInitially reads the window's size back, so it must come after the resize above.
        m_pendingPlacement = false;
        PlaceInitially(dialog);
    } else if (width != before.right - before.left || height != before.bottom - before.top || !DragFullWindows()) {
        SetWindowPos(dialog, nullptr, 0, 0, width, height, kSizeOnly);
    }
}

void CAlignedWndPopupRoot::PlaceInitially(HWND dialog) {
    RECT window{};
    GetWindowRect(dialog, &window);
    const int32_t width = window.right - window.left;
    const int32_t height = window.bottom - window.top;
    int32_t x = 0;
    int32_t y = 0;
    // The corner flag wins over the point, and the point over the anchor.
    if (m_placementFlags & kPlaceWorkAreaCorner) {
        RECT area{};
        GetMonitorWorkAreaForWindow(m_anchor, &area);
        x = area.right - width;
        y = area.bottom - height;
    } else if (m_placementFlags & kPlaceAtPoint) {
        // The point is the dialog's edge or centre the flags name.
        x = AlignAlong(m_placementFlags, kPlaceLeft, kPlaceHCenter, kPlaceRight, m_placementPoint.x, m_placementPoint.x,
                       width);
        y = AlignAlong(m_placementFlags, kPlaceTop, kPlaceVCenter, kPlaceBottom, m_placementPoint.y, m_placementPoint.y,
                       height);
    } else {
        RECT anchor{};
        // A minimised anchor counts with its restored rectangle.
        GetWindowNormalRect(m_anchor, &anchor);
        x = AlignAlong(m_placementFlags, kPlaceLeft, kPlaceHCenter, kPlaceRight, anchor.left, anchor.right, width);
        y = AlignAlong(m_placementFlags, kPlaceTop, kPlaceVCenter, kPlaceBottom, anchor.top, anchor.bottom, height);
    }
    SetWindowPos(dialog, nullptr, x, y, 0, 0, kMoveOnly);
}

void CAlignedWndPopupRoot::KeepOnScreen(HWND dialog, uint32_t flags) {
    RECT window{};
    GetWindowRect(dialog, &window);
    RECT area{};
    if (m_placementFlags != 0) {
        const uint32_t f = m_placementFlags;
        // Picks the monitor by the window point that the placement flags name; an axis without a
        // flag uses the middle.
        POINT reference{AlignAlong(f, kPlaceLeft, kPlaceHCenter, kPlaceRight, window.left, window.right, 0),
                        AlignAlong(f, kPlaceTop, kPlaceVCenter, kPlaceBottom, window.top, window.bottom, 0)};
        if ((f & (kPlaceLeft | kPlaceHCenter | kPlaceRight)) == 0) reference.x = (window.left + window.right) / 2;
        if ((f & (kPlaceTop | kPlaceVCenter | kPlaceBottom)) == 0) reference.y = (window.top + window.bottom) / 2;
        GetMonitorWorkAreaForPoint(reference, &area);
    } else {
        GetMonitorWorkAreaForWindow(m_anchor, &area);
    }
    // A window larger than the area keeps its top-left corner (caption and menu) on screen.
    int32_t dx = 0;
    int32_t dy = 0;
    if (window.right > area.right) dx = area.right - window.right;
    // The left and top checks come last and override the others. A window from 100 to 1300 in an
    // area from 0 to 1000 first gets dx -300, then -100, and ends at 0.
    if (window.left + dx < area.left) dx = area.left - window.left;
    if (window.bottom > area.bottom) dy = area.bottom - window.bottom;
    if (window.top + dy < area.top) dy = area.top - window.top;
    if (dx == 0 && dy == 0) return;
    RECT moved{window.left + dx, window.top + dy, window.right + dx, window.bottom + dy};
    if (flags & kLayoutNotifyMove) SendMessageW(dialog, kMsgMovingOnScreen, 0, reinterpret_cast<LPARAM>(&moved));
    // Reads `moved` after the message, so a handler that changes its left or top changes where the
    // dialog goes.
    SetWindowPos(dialog, nullptr, moved.left, moved.top, 0, 0, kMoveOnly);
}

}  // namespace JUX
