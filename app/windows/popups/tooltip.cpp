/*
 * Builds, places and closes tooltips that delete themselves. Open creates the window, whose
 * WM_INITDIALOG makes the four lines and sizes the tooltip to them; only then is the position
 * worked out from that size and the anchor point. The placement leaves the arrow's side and offset
 * in the object, and the paint message reads them there. Each tooltip with a manager is in that
 * manager's set until one of them lets go of the other, and the link is always cut before a window
 * is closed or an object deleted, so neither calls into the other too late.
 */
#include "app/windows/popups/tooltip.h"

#include <algorithm>
#include <utility>

#include "app/windows/controls/app_controls.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/gui/window/window.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/controls/measure_text.h"
#include "ui/toolkit/skin/skin_data.h"

namespace vesku::app {
namespace {

constexpr WPARAM kPaintSelfMode = 259;
constexpr int32_t kArrowInset = 30;
// Added to y on both sides: a tooltip below starts 8 px under the point, and one above ends 8 px
// past it.
constexpr int32_t kArrowGap = 8;
// Indexes into m_lines; the looks table in Build uses the same order.
enum { kTitle, kText, kSecond, kSmall };

}  // namespace

std::optional<AnchorPlacement> ComputeTooltipPlacement(POINT point, SIZE size, const RECT* monitor) {
    if (monitor == nullptr) return std::nullopt;
    AnchorPlacement placed;
    const int32_t width = size.cx;
    const int32_t height = size.cy;
    // Above is preferred, and below is taken only when the height does not fit between the
    // monitor's top and the point. With a height of 100 and a top of 0, y = 90 gives below at 98,
    // while y = 300 gives above at 300 - 100 + 8 = 208.
    if (point.y - monitor->top < height) {
        placed.topLeft.y = point.y + kArrowGap;
        placed.below = true;
    } else {
        placed.topLeft.y = point.y - height + kArrowGap;
        placed.below = false;
    }
    const int32_t half = width / 2;
    // The left edge is tested first, so it wins when both sides are short of room. For a width of
    // 200 on a monitor from 0 to 1920, x = 60 gives offset 30 and left 30, and x = 1850 gives
    // offset -30 and left 1680. Exactly 100 px of room still centres, and a centred tooltip has
    // offset 0, not half its width.
    if (point.x - monitor->left < half) {
        placed.arrowOffset = kArrowInset;
        placed.topLeft.x = point.x - kArrowInset;
    } else if (monitor->right - point.x < half) {
        placed.arrowOffset = -kArrowInset;
        placed.topLeft.x = point.x - width + kArrowInset;
    } else {
        placed.arrowOffset = 0;
        placed.topLeft.x = point.x - half;
    }
    return placed;
}

// ---- CTooltip ---------------------------------------------------------------------------------------------

CTooltip::CTooltip(CTooltipManager* manager, uint64_t shareId, std::u16string title, std::u16string text)
    : m_manager(manager), m_shareId(shareId) {
    m_lines[kTitle].text = std::move(title);
    m_lines[kText].text = std::move(text);
    // The manager keeps the bare pointer, so each way out of this object's life has to take it off
    // the set or find the manager already forgotten.
    if (m_manager != nullptr) m_manager->Add(this);
}

CTooltip::~CTooltip() {
    // Null when the manager gave the tooltip up or the final message already signed it off, so it
    // is removed at most once.
    if (m_manager != nullptr) m_manager->Remove(this);
    m_manager = nullptr;
    // The window goes while this object is whole; its final message must not delete it a second time.
    m_destroying = true;
    if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
}

// The normal end of a tooltip, which is why it must be created with new. Clearing the manager here
// keeps the destructor from removing it again, and no member may be touched after the delete.
void CTooltip::OnFinalMessage(HWND) {
    if (m_destroying) return;
    if (m_manager != nullptr) m_manager->Remove(this);
    m_manager = nullptr;
    delete this;
}

bool CTooltip::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    // Ends here with result 0, so the base class does not see activation changes. The other
    // messages go to the base first, and the code below adds to or overrides its answer.
    if (message == WM_ACTIVATE) {
        result = 0;
        return true;
    }
    const bool handled = JUX::IPopupWithAlphaEffect::ProcessWindowMessage(window, message, wParam, lParam, result);
    switch (message) {
        case WM_INITDIALOG:
            Build(window);
            return handled;
        case WM_MOUSEACTIVATE:
            result = MA_NOACTIVATE;
            return true;
        case JUX::kMsgPaintSelf:
            // lParam carries the surface to paint on. Without a surface or a skin the halves are
            // left out and the message is answered as usual.
            if (lParam != 0) {
                if (const JUXGDI::CSkinData* skin = SkinOf(window)) {
                    RECT client{};
                    GetClientRect(window, &client);
                    PaintCalloutHalves(*reinterpret_cast<JUXGDI::SkinPaintSurface*>(lParam), *skin, client,
                                       m_arrowOffset, m_below);
                }
            }
            return handled;  // the default painting follows
        default:
            return handled;
    }
}

namespace {

// The width of the window's text wrapped at `width` in its font: more than `width` when a word is longer.
int32_t WrappedTextWidth(HWND window, int32_t width) {
    const int length = GetWindowTextLengthW(window);
    // One character more than the text, for the terminator GetWindowTextW writes; the resize then
    // cuts the string to what was really copied.
    std::u16string text(static_cast<size_t>(std::max(length, 0)) + 1, u'\0');
    text.resize(static_cast<size_t>(std::max(GetWindowTextW(window, text.data(), length + 1), 0)));
    HDC dc = GetDC(window);
    if (dc == nullptr) return width;
    const HGDIOBJ font = reinterpret_cast<HGDIOBJ>(SendMessageW(window, WM_GETFONT, 0, 0));
    const HGDIOBJ previous = font != nullptr ? SelectObject(dc, font) : nullptr;
    // Goes in with the wrap width and comes back with the measured one.
    SIZE size{width, 0};
    JUX::MeasureText(dc, nullptr, &size, false, true, 0, 0, 0, u'X', text);
    // The window's font belongs to the window, so the context gets its old font back before it is
    // released.
    if (previous != nullptr) SelectObject(dc, previous);
    ReleaseDC(window, dc);
    return static_cast<int32_t>(size.cx);
}

}  // namespace

bool CTooltip::LineItem::GetSizeLimits(JUX::CAWSizeLimits& limits) {
    if (!JUX::CAlignedWndDlgItem<JUX::CPlainWindow>::GetSizeLimits(limits)) return false;
    // A wrapping text asks for any width up to its longest line's; it takes that, or the cap, and the
    // height its lines then need. A word longer than the cap (an address) keeps its width, whole.
    int32_t width = limits.maxWidth != 0 ? std::min(limits.maxWidth, kMaxLineWidth) : limits.minWidth;
    // Measured only when more than the cap is on offer. With 500 available and a longest word of
    // 400 px, the width becomes max(340, 400 + 2) = 402; with 200 available it is 200 and the text
    // wraps there.
    if (limits.maxWidth > kMaxLineWidth) width = std::max(width, WrappedTextWidth(m_wnd.m_hWnd, width) + 2);
    // Equal limits leave the layout no choice of width, so the height follows from the wrapping at
    // this width.
    limits.minWidth = limits.maxWidth = width;
    return true;
}

void CTooltip::Build(HWND window) {
    SendMessageW(window, JUX::kMsgSetPaintMode, kPaintSelfMode, 0);
    AddChild(&m_column);
    m_column.SetMargins(30, 30, 30, 40);
    m_column.m_hWeight = 1;
    m_column.m_vWeight = 1;
    // The 5 px above the text separate it from the title, so they are dropped when no title is
    // shown.
    const bool hasTitle = !m_lines[kTitle].text.empty();
    const struct {
        TextStyle style;
        int32_t top;
    } looks[4] = {
        {TextStyle::kPageTitle, 0},
        {TextStyle::kPageContent, hasTitle ? 5 : 0},
        {TextStyle::kPageTitle, 5},
        {TextStyle::kPageSmallText, 5},
    };
    // All four controls are made, even for empty texts, so that SetLine can fill one later without
    // building anything.
    for (int i = 0; i < 4; ++i) {
        Line& line = m_lines[i];
        m_column.AddChild(&line.item);
        line.item.SetMargins(0, looks[i].top, 0, 0);
        // Lines keep their width up to the cap, past which they wrap (a tooltip shows a text whole); the
        // column is as wide as the widest.
        const bool left = i == kTitle && m_leftAlignedTitle;
        line.item.ModifyStyle(0x0F000000, left ? JUX::AWS_HALIGN_LEFT : JUX::AWS_HALIGN_CENTER);
        Place(line.item, CreateSkinnedStatic(line.item, line.text, left ? StaticAlign::kLeft : StaticAlign::kCenter));
        ApplySkinTextStyle(line.item.m_wnd.m_hWnd, looks[i].style);
        // The text line shows even when empty; the others only with a text.
        if (i != kText && line.text.empty()) line.item.ModifyStyle(JUX::AWS_VISIBLE, 0);
    }
    SendMessageW(window, JUX::kMsgSetShape, 0, 0);
    // Comes after the lines have their text, font and visibility, since the size is taken from
    // them.
    LayoutPass(JUX::kLayoutSizeFromLimits);
    SetPlacement(JUX::CAWPlacement{{50, 30}, {0, 0}, 1});
}

void CTooltip::SetLine(Line& line, const std::u16string& text) {
    // Stored first: before the window exists this is all that is needed, because Build creates the
    // controls from these texts.
    line.text = text;
    if (m_hWnd == nullptr || line.item.m_wnd.m_hWnd == nullptr) return;
    SetWindowTextW(line.item.m_wnd.m_hWnd, text.c_str());
    // The first argument is the style bits to clear and the second those to set, so an empty text
    // hides the line and any other shows it.
    line.item.ModifyStyle(JUX::AWS_VISIBLE, text.empty() ? 0 : JUX::AWS_VISIBLE);
    LayoutPass(JUX::kLayoutSizeFromLimits);
}

// Fills the third line, not the one given to the constructor as text.
void CTooltip::SetText(const std::u16string& text) { SetLine(m_lines[kSecond], text); }

void CTooltip::SetSmallText(const std::u16string& text) { SetLine(m_lines[kSmall], text); }

bool CTooltip::LineShown(int line) const {
    if (line < 0 || line > 3) return false;
    const HWND window = m_lines[line].item.m_wnd.m_hWnd;
    // IsWindowVisible also looks at the parents, so a line does not count as shown while the
    // tooltip itself is hidden.
    return window != nullptr && IsWindowVisible(window);
}

bool CTooltip::Open(HWND owner) {
    if (FAILED(CreateModeless(owner, nullptr, true))) return false;
    // Needs the size that Build gave the window during creation. Open returns true even when no
    // monitor information could be had and the window stayed where it was.
    PositionNearAnchor();
    return true;
}

void CTooltip::PositionNearAnchor() {
    if (m_hWnd == nullptr) return;
    const HMONITOR monitor = MonitorFromPoint(m_anchor, MONITOR_DEFAULTTONEAREST);
    if (monitor == nullptr) return;
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (!GetMonitorInfoW(monitor, &info)) return;
    RECT client{};
    GetClientRect(m_hWnd, &client);
    // Uses the full monitor rectangle, not the work area, so a tooltip may cover the task bar.
    const auto placed = ComputeTooltipPlacement(m_anchor, SIZE{client.right - client.left, client.bottom - client.top},
                                                &info.rcMonitor);
    if (!placed) return;
    // Stored before the move, so that painting caused by it already draws the arrow in its new
    // place.
    m_below = placed->below;
    m_arrowOffset = placed->arrowOffset;
    // The zero size is ignored. The old pixels are not copied along, because the arrow may have
    // moved within the window.
    SetWindowPos(m_hWnd, nullptr, placed->topLeft.x, placed->topLeft.y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER | SWP_NOCOPYBITS);
}

// ---- CTooltipManager --------------------------------------------------------------------------------------

namespace {

// Gives the tooltip up and closes its window when it has one.
void GiveUp(CTooltip* tooltip) {
    // Done before closing, so the tooltip's final message cannot reach back into a manager that is
    // walking its set or being destroyed.
    tooltip->ForgetManager();
    if (tooltip->m_hWnd == nullptr || !IsWindow(tooltip->m_hWnd)) return;
    // A hidden or transparent tooltip cannot fade out: it is asked to close at once.
    if (!tooltip->FadeOut()) static_cast<JUX::CJuxDialogBase*>(tooltip)->PostClose();
}

}  // namespace

void CTooltipManager::CloseAll() {
    // The set is emptied before the loop, so tooltips added or removed while others close do not
    // disturb the walk.
    const std::set<CTooltip*> tooltips = std::exchange(m_tooltips, {});
    for (CTooltip* tooltip : tooltips) GiveUp(tooltip);
}

void CTooltipManager::CloseForShare(uint64_t shareId) {
    for (auto it = m_tooltips.begin(); it != m_tooltips.end();) {
        CTooltip* tooltip = *it;
        const bool live = tooltip->m_hWnd != nullptr && IsWindow(tooltip->m_hWnd);
        // A tooltip without a window stays registered here, even for kAllShares, whereas CloseAll
        // gives it up too.
        if (live && (shareId == kAllShares || tooltip->ShareId() == shareId)) {
            // Erased before it is closed, and erase hands back the next position, so the walk does
            // not depend on a tooltip that may delete itself.
            it = m_tooltips.erase(it);
            GiveUp(tooltip);
        } else {
            ++it;
        }
    }
}

}  // namespace vesku::app
