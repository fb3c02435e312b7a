// Layout nodes: style, counters, the node's own window and the plain-node size calculation. The
// container's passes are in aligned_wnd_cont.cpp.
#include "ui/toolkit/layout/aligned_wnd.h"

#include <algorithm>

#include "platform/gui/window/window.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"

namespace JUX {
namespace {

class WindowProtocol final : public ILayoutWindowProtocol {
public:
    LRESULT SendLayoutMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override {
        return SendMessageW(window, message, wParam, lParam);
    }
    void MoveLayoutWindow(HWND window, const RECT& rect) override {
        // MoveWindow takes a position and a size: {10, 20, 110, 50} becomes 100 by 30 at (10, 20).
        MoveWindow(window, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, FALSE);
    }
    void ShowLayoutWindow(HWND window, bool show) override { ShowWindow(window, show ? SW_SHOW : SW_HIDE); }
    void EnableLayoutWindow(HWND window, bool enable) override { EnableWindow(window, enable ? TRUE : FALSE); }
};

}  // namespace

ILayoutWindowProtocol& WindowLayoutProtocol() {
    // Built on first use, so a node constructed during static initialisation already finds it. It
    // has no data, so nodes can share it.
    static WindowProtocol protocol;
    return protocol;
}

// A missing style bit counts as one reason to be hidden or disabled. ModifyStyle relies on this
// when it moves a counter by one for each flipped bit.
CAlignedWnd::CAlignedWnd(uint32_t style)
    : m_style(style & ~AWS_CONTAINER),
      m_disableCount((style & AWS_ENABLED) ? 0 : 1),
      m_hideCount((style & AWS_VISIBLE) ? 0 : 1),
      m_protocol(&WindowLayoutProtocol()) {}

CAlignedWnd::~CAlignedWnd() {
    if (m_listed.value) m_parent->RemoveChild(this);
}

// The caller sets the bit in `changed` beforehand, and what remains decides whether the window is
// touched. Going from 2 to 1 clears it, since the node is still hidden; going from 1 to 0 keeps
// it.
void CAlignedWnd::AddHideCount(uint32_t& changed, int32_t delta) {
    const bool wasHidden = m_hideCount != 0;
    m_hideCount += delta;
    // Only a crossing of zero changes what the window shows; counting up from 0 by more than one at
    // a time (a child attached under a doubly hidden container) still hides it.
    if (wasHidden == (m_hideCount != 0)) changed &= ~AWS_VISIBLE;
}

void CAlignedWnd::AddDisableCount(uint32_t& changed, int32_t delta) {
    const bool wasDisabled = m_disableCount != 0;
    m_disableCount += delta;
    if (wasDisabled == (m_disableCount != 0)) changed &= ~AWS_ENABLED;
}

uint32_t CAlignedWnd::EffectiveFrom(uint32_t stored) const {
    uint32_t style = stored;
    if (m_hideCount != 0) style &= ~AWS_VISIBLE;
    if (m_disableCount != 0) style &= ~AWS_ENABLED;
    // Comes after the disable counter has been applied, so these nodes report enabled whatever the
    // counter says.
    if (style & (AWS_OWNWINDOW | AWS_ALWAYSENABLED)) style |= AWS_ENABLED;
    return style & ~AWS_CONTAINERBITS;
}

uint32_t CAlignedWnd::GetEffectiveStyle() const { return EffectiveFrom(m_style); }

// A hidden node still takes part when it keeps its space or collapses, but AWS_EXCLUDED overrules
// all three bits. Since the effective style is used, hide counts passed down by a container matter
// as well.
bool CAlignedWnd::Participates() const {
    const uint32_t style = GetEffectiveStyle();
    return (style & (AWS_VISIBLE | AWS_KEEPSPACE | AWS_COLLAPSE)) != 0 && (style & AWS_EXCLUDED) == 0;
}

void CAlignedWnd::GetContentSize(SIZE& size) {
    size = {0, 0};
    if (HWND window = GetHwnd()) {
        m_protocol->SendLayoutMessage(window, kMsgContentSize, 0, reinterpret_cast<LPARAM>(&size));
    }
}

void CAlignedWnd::CalcSize() {
    // FinishCalcSize does not write the cell, grid and settled fields, so without this clear they
    // would carry over from the previous pass.
    m_calc = CAWSizeCalcData{};
    FinishCalcSize();
}

// Limits describe the content alone, so they are clamped first and the fixed part is added
// afterwards. With content 10 and margins 5 + 5 the fixed width is 20; limits of minimum 100 and
// maximum 80 clamp to 80, and both end at 100.
void CAlignedWnd::FinishCalcSize() {
    GetContentSize(m_content);
    m_calc.fixedWidth = m_content.cx + m_marginLeft + m_marginRight;
    m_calc.fixedHeight = m_content.cy + m_marginTop + m_marginBottom;
    CAWSizeLimits limits;
    GetSizeLimits(limits);
    // True only for a hidden node with AWS_COLLAPSE and without AWS_KEEPSPACE. It loses its
    // margins and content height but keeps its width.
    if ((GetEffectiveStyle() & (AWS_VISIBLE | AWS_KEEPSPACE | AWS_COLLAPSE)) == AWS_COLLAPSE) {
        m_calc.fixedHeight = 0;
        limits.minHeight = limits.maxHeight = 0;
        limits.heightIndependent = 1;
    }
    m_calc.minWidth = limits.minWidth;
    m_calc.minHeight = limits.minHeight;
    // Dropping an ignored maximum before the clamps keeps it from cutting the minimum.
    m_calc.maxWidth = (m_style & AWS_IGNOREMAXWIDTH) ? 0 : limits.maxWidth;
    m_calc.maxHeight = (m_style & AWS_IGNOREMAXHEIGHT) ? 0 : limits.maxHeight;
    m_calc.heightIndependent = limits.heightIndependent;
    // When the two conflict, the maximum wins.
    if (m_calc.maxWidth != 0 && m_calc.minWidth > m_calc.maxWidth) m_calc.minWidth = m_calc.maxWidth;
    if (m_calc.maxHeight != 0 && m_calc.minHeight > m_calc.maxHeight) m_calc.minHeight = m_calc.maxHeight;
    m_calc.minWidth += m_calc.fixedWidth;
    m_calc.minHeight += m_calc.fixedHeight;
    m_calc.width = m_calc.minWidth;
    m_calc.height = m_calc.minHeight;
    // 0 means unlimited; adding the fixed part to it would turn it into a real limit.
    if (m_calc.maxWidth != 0) m_calc.maxWidth += m_calc.fixedWidth;
    if (m_calc.maxHeight != 0) m_calc.maxHeight += m_calc.fixedHeight;
}

void CAlignedWnd::SetRect(const RECT& rect) {
    if (HWND window = GetHwnd()) m_protocol->MoveLayoutWindow(window, rect);
}

bool CAlignedWnd::GetSizeLimits(CAWSizeLimits& limits) {
    HWND window = GetHwnd();
    if (window == nullptr) return false;
    // The window fills a copy, so a partial write followed by a 0 answer leaves the caller's
    // limits alone. FinishCalcSize ignores the result and then works with its defaults.
    CAWSizeLimits answer = limits;
    if (m_protocol->SendLayoutMessage(window, kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&answer)) == 0) {
        return false;
    }
    limits = answer;
    return true;
}

void CAlignedWnd::GetHeightForWidth(int32_t& height, int32_t width) {
    if (HWND window = GetHwnd()) {
        m_protocol->SendLayoutMessage(window, kMsgHeightForWidth, reinterpret_cast<WPARAM>(&height), width);
    }
    // Applies without a window too: the caller's value is then only raised to the minimum content
    // height.
    height = std::max(height, m_calc.minHeight - m_calc.fixedHeight);
}

// Needs the final width, and converts between full and content height around the question. With
// fixed height 10, height and minimum 30 and maximum 40, the value starts at 20; if the window
// answers 35, height and minimum become 45, the maximum is lifted from 40 to 45, and the cell is
// at least 45.
void CAlignedWnd::UpdateHeightForWidth() {
    int32_t value = m_calc.height - m_calc.fixedHeight;
    GetHeightForWidth(value, m_calc.width - m_calc.fixedWidth);
    m_calc.height = m_calc.fixedHeight + value;
    m_calc.minHeight = std::max(m_calc.minHeight, m_calc.height);
    if (m_calc.maxHeight != 0 && m_calc.maxHeight < m_calc.minHeight) m_calc.maxHeight = m_calc.minHeight;
    m_calc.cellHeight = std::max(m_calc.cellHeight, m_calc.minHeight);
}

void CAlignedWnd::ApplyState(uint32_t changed) {
    HWND window = GetHwnd();
    if (window == nullptr || (changed & (AWS_VISIBLE | AWS_ENABLED)) == 0) return;
    // The window is positioned before it is shown, so it does not appear at an old place.
    SetRect(m_rect);
    const uint32_t style = GetEffectiveStyle();
    if ((changed & AWS_ENABLED) && (style & (AWS_OWNWINDOW | AWS_ALWAYSENABLED)) == 0) {
        m_protocol->EnableLayoutWindow(window, (style & AWS_ENABLED) != 0);
    }
    if (changed & AWS_VISIBLE) m_protocol->ShowLayoutWindow(window, (style & AWS_VISIBLE) != 0);
}

// For a plain node the calculation only refreshes the size data; the returned height comes from
// the stored rectangle alone.
int32_t CAlignedWnd::GetCurrentHeight() {
    CalcSize();
    return m_rect.bottom - m_rect.top;
}

void CAlignedWnd::ModifyStyle(uint32_t mask, uint32_t value) {
    mask &= ~AWS_CONTAINER;
    const uint32_t style = (m_style & ~mask) | (value & mask);
    // Without this return path and the XOR below, setting a bit that is already set would count
    // twice and unbalance the counters.
    if (style == m_style) return;
    uint32_t changed = style ^ m_style;
    // The counter may clear the bit again. A node hidden both by itself and by its container has
    // count 2; making it visible gives 1, so no show call follows.
    if (changed & AWS_VISIBLE) AddHideCount(changed, (style & AWS_VISIBLE) ? -1 : 1);
    if (changed & AWS_ENABLED) AddDisableCount(changed, (style & AWS_ENABLED) ? -1 : 1);
    m_style = style;
    if (style & (AWS_OWNWINDOW | AWS_ALWAYSENABLED)) changed &= ~AWS_ENABLED;
    if (changed != 0) ApplyState(changed);
}

// Only stores the values; they reach the layout through the fixed size at the next CalcSize.
void CAlignedWnd::SetMargins(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    if (left >= 0) m_marginLeft = left;
    if (top >= 0) m_marginTop = top;
    if (right >= 0) m_marginRight = right;
    if (bottom >= 0) m_marginBottom = bottom;
}

DWORD CAlignedWnd::GetWindowStyle() const {
    const uint32_t style = GetEffectiveStyle();
    DWORD result = 0;
    if (style & AWS_VISIBLE) result |= WS_VISIBLE;
    if ((style & AWS_ENABLED) == 0) result |= WS_DISABLED;
    if (style & AWS_OWNWINDOW) result |= WS_CLIPCHILDREN;
    // Depends on the node being attached to a container, so the answer differs before and after
    // AddChild.
    if (m_parent != nullptr) result |= WS_CHILD;
    return result;
}

// WS_EX_CONTROLPARENT lets dialog keyboard navigation enter the window's children.
DWORD CAlignedWnd::GetWindowExStyle() const { return (GetEffectiveStyle() & AWS_OWNWINDOW) ? WS_EX_CONTROLPARENT : 0; }

HWND CAlignedWnd::GetParentHwnd() const {
    // Starts at the parent, so the node's own window is never returned, and passes over ancestors
    // that have no window.
    for (const CAlignedWnd* node = m_parent; node != nullptr; node = node->m_parent) {
        if (HWND window = node->GetHwnd()) return window;
    }
    return nullptr;
}

void CAlignedWnd::PlaceInRect(const RECT& rect, int32_t* height) {
    const RECT previous = m_rect;
    // Must be stored before GetCurrentHeight, which reads it; the old value is kept to decide
    // whether the window has to move.
    m_rect = rect;
    const int32_t used = GetCurrentHeight();
    if (!SameLayoutRect(previous, rect)) SetRect(rect);
    if (height != nullptr) *height = used;
}

}  // namespace JUX
