// The group list's message dispatch, layout, scroll bars, visible rows, hit test and painting.
#include "ui/toolkit/controls/group_list.h"

#include <algorithm>

#include "platform/gui/controls/dialog.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "ui/toolkit/controls/measure_text.h"
#include "ui/toolkit/controls/wnd_class.h"
#include "ui/toolkit/skin/skin_frame.h"
#include "ui/toolkit/skin/skin_progress_text.h"

namespace JUX {
namespace {

// The object is allocated once and deliberately not deleted, so references handed out stay valid
// even while other statics are being destroyed. It stands in wherever a cell's look index is out
// of range.
const JUXGDI::SkinStateDrawInfo& EmptyLook() {
    static const auto* empty = new JUXGDI::SkinStateDrawInfo;
    return *empty;
}

SkinRect FromRect(const RECT& r) { return SkinRect{r.left, r.top, r.right, r.bottom}; }

// A font in the draw info wins over the skin's GenNormal. The pointer is borrowed, so it must not
// be kept beyond the life of the draw info or skin it came from.
const JUXGDI::SkinGdiObject* FontOf(const JUXGDI::SkinDrawInfo& info, const JUXGDI::CSkinData& skin) {
    return info.font ? info.font.get() : skin.GenNormal.get();
}

bool IsVisible(const CAlignedWnd& node) { return (node.GetEffectiveStyle() & AWS_VISIBLE) != 0; }

// Whatever changes what the cells show or where they are asks for a repaint or a scroll update, so this
// is also the one place that tells whoever publishes the cells.
void AskUpdate(HWND window, WPARAM flags) {
    // SendMessageW returns after the window has handled the flags, so they are already delivered
    // when the listeners of the window parts are told.
    SendMessageW(window, kMsgAddUpdateFlags, flags, 0);
    vesku::platform::gui::WindowPartsChanged(window);
}

}  // namespace

// ---- Records and items -----------------------------------------------------------------------------------

bool CGLAWItem::GetSizeLimits(CAWSizeLimits& limits) {
    // A container cell takes its limits from its children. Any other cell reports what MeasureCell
    // last stored in measured, so that must be filled before the size pass runs.
    if (container) return CAlignedWndCont::GetSizeLimits(limits);
    limits = measured;
    return true;
}

CGLRow::~CGLRow() {
    // The items leave this container (and their groups) as they go; the groups are detached first so
    // no item outlives the container it names as parent.
    for (CGLAWItem* item : items) item->DetachAllChildren();
    DetachAllChildren();
    for (CGLAWItem* item : items) delete item;
}

// The distribution steps later overwrite m_calc with final sizes. The copy keeps the calculated
// values, of which RecordPlacement and PlaceAgain need minWidth.
void CGLRow::CalcSize() {
    CAlignedWndCont::CalcSize();
    calculated_ = m_calc;
}

// Takes the snapshot that PlaceAgain compares with, once the full pass has settled the row. A
// separate copy is needed because kMsgHeightForWidth and kMsgSizeLimits run the size pass again
// without placing anything. A row that does not take part is marked invalid, which makes
// PlaceAgain refuse it.
void CGLRow::RecordPlacement() {
    changed = false;
    placement_.valid = Participates();
    if (!placement_.valid) return;
    placement_.style = GetEffectiveStyle();
    placement_.hWeight = m_hWeight;
    placement_.vWeight = m_vWeight;
    placement_.margins[0] = m_marginLeft;
    placement_.margins[1] = m_marginTop;
    placement_.margins[2] = m_marginRight;
    placement_.margins[3] = m_marginBottom;
    placement_.minWidth = calculated_.minWidth;
    placement_.placed = m_calc;
}

// The steps of the list's own pass for one child of its vertical stack (CAlignedWndCont's
// DistributeWidth, DistributeHeightAlong and PlaceChildren), run for this row alone.
bool CGLRow::PlaceAgain() {
    // Returns true when the row could be laid out inside the rectangle it already has. On false
    // m_calc may be half updated while placement_ is untouched, so the caller must follow with a
    // full pass, as Layout does.
    const Placement& p = placement_;
    if (!p.valid || !Participates()) return false;
    const uint32_t style = GetEffectiveStyle();
    if (style != p.style || m_hWeight != p.hWeight || m_vWeight != p.vWeight || m_marginLeft != p.margins[0] ||
        m_marginTop != p.margins[1] || m_marginRight != p.margins[2] || m_marginBottom != p.margins[3]) {
        return false;
    }
    // Rows that share out sizes with the other rows: weighted heights, grid columns, cells laid out as
    // the list's own children.
    if (m_vWeight != 0 || (style & (AWS_GRIDROW | AWS_TRANSPARENT | AWS_OVERLAY)) != 0) return false;
    CalcSize();
    if (m_calc.heightIndependent == 0 || m_calc.gridWidth != 0 || m_calc.gridHeight != 0) return false;
    // A weighted row fills its cell, another takes its minimum, and a non-zero maxWidth caps both.
    // With weight 1, a cell of 300 and maxWidth 200 the result is 200. Anything but the placed
    // width means the full pass is needed.
    int32_t width = m_hWeight != 0 ? p.placed.cellWidth : m_calc.minWidth;
    if (m_calc.maxWidth != 0 && width > m_calc.maxWidth) width = m_calc.maxWidth;
    if (width != p.placed.width) return false;
    m_calc.width = width;
    m_calc.cellWidth = p.placed.cellWidth;
    // The children share what the row's fixed part leaves: a width of 300 with a fixedWidth of 10
    // hands out 290. The height below follows the same rule.
    DistributeWidth(width - m_calc.fixedWidth);
    int32_t inner = m_calc.height - m_calc.fixedHeight;
    DistributeHeight(inner, inner);
    m_calc.height = m_calc.fixedHeight + inner;
    m_calc.cellHeight = m_calc.height;
    // A row of another height moves every row below it.
    if (m_calc.height != p.placed.height || m_calc.cellHeight != p.placed.cellHeight) return false;
    m_calc.settled = 1;
    // Same cell, size, alignment and margins: the row's rectangle is the one it has.
    PlaceChildren();
    // The snapshot must follow the new result, or the next PlaceAgain would compare with old
    // sizes. Style, weights and margins were found equal above and need no copying.
    placement_.minWidth = calculated_.minWidth;
    placement_.placed = m_calc;
    changed = false;
    return true;
}

// Turns a cell's text flags into DrawText flags. Alignment 0x100 without ellipsis or kGlMultiLine
// gives DT_NOPREFIX, DT_VCENTER, DT_SINGLELINE and DT_CENTER, which is 0x825.
UINT GroupListTextFormat(uint32_t textFlags) {
    UINT format = DT_NOPREFIX | DT_VCENTER;
    switch (textFlags & kGlEllipsisMask) {
        case 1:
            format |= DT_END_ELLIPSIS;
            break;
        case 2:
            format |= DT_PATH_ELLIPSIS;
            break;
        case 3:
            // This assigns instead of adding, yet the constant holds the bits of DT_NOPREFIX
            // (0x800) and DT_VCENTER (0x4), so neither starting flag is lost.
            format = 0x80000804u;
            break;
        default:
            break;
    }
    // DrawText honours DT_VCENTER and the end and path ellipsis handling of one line only as
    // intended with DT_SINGLELINE, so every cell not flagged kGlMultiLine gets it.
    if (!(textFlags & kGlMultiLine)) format |= DT_SINGLELINE;
    if ((textFlags & kGlAlignMask) == 0x100) format |= DT_CENTER;
    if ((textFlags & kGlAlignMask) == 0x200) format |= DT_RIGHT;
    return format;
}

// Gives the smallest size that holds a cell's image, text and frame insets. Painting plays no part
// in it, so it can run before the cell has a rectangle. Kinds above kGlProgress take no room of
// their own.
SIZE MeasureGroupListCell(const GroupListItemInfo& cell, const GroupListOptions& options,
                          const JUXGDI::CSkinData& skin) {
    const uint32_t kind = cell.Kind();
    if (kind > kGlProgress) return SIZE{0, 0};
    SIZE image{0, 0};
    // A negative or too large list or image index, or an empty list slot, leaves the image at 0 by
    // 0, and the cell is measured as if it had none.
    if (cell.imageList >= 0 && static_cast<size_t>(cell.imageList) < options.imageLists.size()) {
        const JUXGDI::CSkinImage* list = options.imageLists[static_cast<size_t>(cell.imageList)].get();
        if (list != nullptr && cell.imageIndex >= 0 && cell.imageIndex < list->imageCount) {
            image = SIZE{list->cellWidth, list->height};
        }
    }
    SIZE text{0, 0};
    JUXGDI::SkinRect insets;
    if (kind == kGlProgress) {
        if (cell.progress) {
            const GroupListProgress& p = *cell.progress;
            if (!(cell.textFlags & kGlProgressNoText)) {
                const std::u16string formatted = JUXGDI::FormatProgressText(p.high, p.format, p.low, p.position);
                const JUXGDI::SkinGdiObject* font = p.font ? p.font.get() : skin.GenNormal.get();
                MeasureScreenText(font, &text, true, cell.fillerCount, cell.minChars, cell.maxChars, formatted);
            }
            if (!p.drawInfo.items.empty() && p.drawInfo.items.front().remaining) {
                const auto& remaining = *p.drawInfo.items.front().remaining;
                insets = JUXGDI::SkinFrameContentInsets(remaining.bk.frame);
                const auto least = static_cast<int32_t>(remaining.bk.minSize);
                // The insets are added back at the end, so they are taken off here. With minSize
                // 20 and insets of 2 above and below, the text height is raised to at least 16 and
                // the cell comes to 20.
                text.cy = std::max<LONG>(text.cy, least - insets.top - insets.bottom);
            }
        }
    } else {
        const JUXGDI::SkinStateDrawInfo& look = cell.look >= 0 && static_cast<size_t>(cell.look) < options.looks.size()
                                                    ? options.looks[static_cast<size_t>(cell.look)]
                                                    : EmptyLook();
        // State 0 is measured whatever state the cell is in, so hovering, pressing or selecting
        // does not alter the size and needs no layout.
        const JUXGDI::SkinDrawInfo& normal = JUXGDI::GetDrawInfoListItem(look, 0);
        insets = JUXGDI::SkinFrameContentInsets(normal.bk.frame);
        if (kind == kGlEditable || !cell.text.empty()) {
            // Text that may be shortened with an ellipsis is measured as empty, so a long string
            // does not widen the row; the character counts still go along. An editable cell is
            // measured even without text, while other empty cells skip the call.
            const std::u16string_view shown = (cell.textFlags & kGlEllipsisMask) ? std::u16string_view{} : cell.text;
            MeasureScreenText(FontOf(normal, skin), &text, !(cell.textFlags & kGlMultiLine), cell.fillerCount,
                              cell.minChars, cell.maxChars, shown);
        }
    }
    // The gap counts when both parts have width. An image of 16, text of 40, a gap of 4 and side
    // insets of 3 each give 66; with no image the same cell is 46 wide.
    const int32_t gap = (image.cx > 0 && text.cx > 0) ? skin.GenImageTextHGap : 0;
    return SIZE{text.cx + image.cx + gap + insets.left + insets.right,
                std::max(text.cy, image.cy) + insets.top + insets.bottom};
}

// ---- The control -----------------------------------------------------------------------------------------

CJuxWndClassGroupList::CJuxWndClassGroupList() = default;

CJuxWndClassGroupList::~CJuxWndClassGroupList() { ReleaseRows(); }

CJuxWndClassBase& CJuxWndClassGroupList::Self() const {
    // The cast holds because this class is used as the base of
    // CJuxWndClass<CJuxWndClassGroupList>; an object created any other way must not call it.
    // Dropping const lets const methods reach the window and skin.
    return *static_cast<CJuxWndClass<CJuxWndClassGroupList>*>(const_cast<CJuxWndClassGroupList*>(this));
}

HWND CJuxWndClassGroupList::Window() const { return Self().Window(); }

// Stores the size in the item for GetSizeLimits to return later. The other limits are reset first
// so none survives from an earlier measurement, and without a skin both minimums are 0.
void CJuxWndClassGroupList::MeasureCell(const GroupListItemInfo& cell, CGLAWItem& item) {
    const JUXGDI::CSkinData* skin = Self().Skin();
    const SIZE size = skin != nullptr ? MeasureGroupListCell(cell, options_, *skin) : SIZE{0, 0};
    item.measured = CAWSizeLimits{};
    item.measured.minWidth = size.cx;
    item.measured.minHeight = size.cy;
}

const JUXGDI::SkinStateDrawInfo& CJuxWndClassGroupList::Look(int32_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= options_.looks.size()) return EmptyLook();
    return options_.looks[static_cast<size_t>(index)];
}

const JUXGDI::CSkinImage* CJuxWndClassGroupList::ImageList(int32_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= options_.imageLists.size()) return nullptr;
    return options_.imageLists[static_cast<size_t>(index)].get();
}

void CJuxWndClassGroupList::LoadSkinItems() {
    const JUXGDI::CSkinData* skin = Self().Skin();
    if (skin == nullptr) return;
    options_.background = skin->GroupListBkDrawInfo;
    // The position in this vector is the index cells carry in look: 0 for GroupListItem, 1 for
    // GroupListMainCont, 2 for GroupListItemEdit. The assignment replaces the whole vector, so the
    // order must stay as it is.
    options_.looks = {skin->GroupListItem, skin->GroupListMainCont, skin->GroupListItemEdit};
}

void CJuxWndClassGroupList::Repaint() { AskUpdate(Window(), 0x8); }

bool CJuxWndClassGroupList::Own(CJuxWndClassBase& self, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    HWND window = self.Window();
    *result = 0;
    // ApiMessage sees each message first, and what it takes does not reach the switch. A true
    // return means handled with *result final; false leaves the message to the caller.
    if (ApiMessage(message, wParam, lParam, result)) return true;
    switch (message) {
        case WM_CREATE:
            // Sending the message instead of calling LoadSkinItems makes creation follow the same
            // path as a later skin change, including the full layout.
            SendMessageW(window, kMsgLoadSkinItems, 0, 0);
            vesku::platform::gui::SetWindowPartsSource(window, this);
            return false;
        case WM_DESTROY:
            // WM_CREATE handed out this object as a plain pointer, so it is withdrawn before the
            // edit goes and the window with it.
            vesku::platform::gui::SetWindowPartsSource(window, nullptr);
            DestroyEdit();
            PostMessageW(window, kGlDeferredRepaint, 0, kGlRepaintToken);
            return false;
        case WM_SIZE:
            Layout();
            return false;
        case WM_SETCURSOR:
            // Over the scroll bars and the frame the message is passed on, so those parts keep
            // their standard cursor.
            if (LOWORD(lParam) != HTCLIENT) return false;
            OnSetCursor();
            *result = 1;
            return true;
        case WM_GETDLGCODE: {
            const MSG* msg = reinterpret_cast<const MSG*>(lParam);
            // VK_PRIOR to VK_DOWN covers Page Up, Page Down, End, Home and the four arrows.
            // Together with Space these are claimed from the dialog manager; for Tab, Enter or
            // Escape the answer stays 0 and dialog navigation works as usual.
            if (msg != nullptr && (msg->message == WM_KEYDOWN || msg->message == WM_KEYUP) &&
                (msg->wParam == VK_SPACE || (msg->wParam >= VK_PRIOR && msg->wParam <= VK_DOWN))) {
                *result = DLGC_WANTCHARS | 0x4;
            }
            return true;
        }
        case WM_KEYDOWN:
            return OnKeyDown(wParam);
        case WM_COMMAND:
            if (HIWORD(wParam) == EN_CHANGE && edit_ != nullptr && reinterpret_cast<HWND>(lParam) == edit_) {
                InvalidateRect(edit_, nullptr, TRUE);
                return true;
            }
            return false;
        case WM_LBUTTONDOWN:
            OnLeftDown(POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
            return true;
        case WM_LBUTTONUP:
            OnLeftUp(POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
            return true;
        case WM_LBUTTONDBLCLK:
            OnDoubleClick(POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
            return true;
        case WM_RBUTTONDOWN:
            OnRightDown(POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
            return true;
        case WM_MOUSEWHEEL:
            OnWheel(static_cast<SHORT>(HIWORD(wParam)));
            return true;
        case WM_MOUSEMOVE:
            return true;
        case WM_PARENTNOTIFY:
            if (HWND parent = GetParent(window)) SendMessageW(parent, message, wParam, lParam);
            return true;
        case WM_CAPTURECHANGED:
            EndPress();
            return false;
        case kMsgMouseMoveClient:
            // Here lParam is a pointer to a POINT, not packed coordinates as in the button
            // messages. While a cell is being edited, hover tracking is suspended.
            if (edit_ == nullptr && lParam != 0) OnMouseMoveClient(*reinterpret_cast<const POINT*>(lParam));
            return true;
        case kMsgMouseLeaveClient:
            if (edit_ == nullptr) OnMouseLeaveClient();
            return true;
        case kMsgHeightForWidth: {
            auto* height = reinterpret_cast<int32_t*>(wParam);
            if (height == nullptr) return true;
            const bool vBar = (static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE)) & WS_VSCROLL) != 0;
            const JUXGDI::CSkinData* skin = self.Skin();
            // When the vertical bar is not shown its room is set aside in advance: a width of 300
            // with an NcVScrollSize of 17 is measured at 283. With the bar present the given width
            // is used as it is.
            const int32_t width = static_cast<int32_t>(lParam) - (vBar || skin == nullptr ? 0 : skin->NcVScrollSize);
            CalcSize();
            DistributeWidth(std::max(0, width - SizeData().fixedWidth));
            GetHeightForWidth(*height, width);
            return true;
        }
        case kMsgSizeLimits: {
            *result = 1;
            auto* limits = reinterpret_cast<CAWSizeLimits*>(lParam);
            if (limits == nullptr) return true;
            CalcSize();
            GetSizeLimits(*limits);
            const bool vBar = (static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE)) & WS_VSCROLL) != 0;
            // Room for a bar not yet shown is part of the minimum, so the columns still fit if it
            // appears. The caps come afterwards and win: 320 plus 17 is 337, but with maxWidth_
            // 250 the answer is 250.
            if (!vBar && self.Skin() != nullptr) limits->minWidth += self.Skin()->NcVScrollSize;
            if (maxWidth_ != 0) limits->minWidth = std::min(limits->minWidth, maxWidth_);
            if (maxHeight_ != 0) limits->minHeight = std::min(limits->minHeight, maxHeight_);
            return true;
        }
        case kGlSetMaxSize:
            if (lParam != 0) {
                const SIZE* size = reinterpret_cast<const SIZE*>(lParam);
                // A zero in either dimension lifts that cap, because kMsgSizeLimits treats 0 as no
                // limit. A null lParam leaves both as they were.
                maxWidth_ = size->cx;
                maxHeight_ = size->cy;
            }
            return true;
        case kMsgSetBackground:
            // The caller's background is copied into the options. Null goes back to the skin's own
            // background, or keeps the present one when there is no skin.
            if (lParam != 0) {
                options_.background = *reinterpret_cast<const JUXGDI::SkinBkDrawInfo*>(lParam);
            } else if (self.Skin() != nullptr) {
                options_.background = self.Skin()->GroupListBkDrawInfo;
            }
            Repaint();
            return true;
        case kMsgGetBackground:
            *result = reinterpret_cast<LRESULT>(&options_.background);
            return true;
        case kMsgLoadSkinItems:
            LoadSkinItems();
            // New looks can alter any row, so the recorded placements are dropped and Layout is
            // forced into its full pass. This has to come before the call.
            placementsHold_ = false;
            Layout();
            return false;
        case kGlDeferredRepaint:
            if (lParam != kGlRepaintToken) return false;
            Repaint();
            return true;
        default:
            return false;
    }
}

// ---- Layout and scrolling ----------------------------------------------------------------------------------

void CJuxWndClassGroupList::PlaceRows() {
    RECT client{};
    GetClientRect(Window(), &client);
    pageWidth_ = client.right - client.left;
    pageHeight_ = client.bottom - client.top;
    int32_t height = 0;
    // Rows are placed from the origin in content coordinates, regardless of scrolling; Paint and
    // DescribeParts apply the offsets. The height comes back through the pointer and may exceed
    // the page.
    PlaceInRect(RECT{0, 0, pageWidth_, pageHeight_}, &height);
    contentHeight_ = height;
    contentWidth_ = SizeData().minWidth;
    // The list of paintable rows was built from the old rectangles; VisibleRows rebuilds it on
    // next use.
    placedDirty_ = true;
}

// The cheap path for Layout: re-lays just the rows in changedRows_ when the client size is the
// same and each keeps its rectangle. Any false sends Layout to the full pass, which redoes rows
// already handled here. On success placed_ stays valid, since no row moved and no style,
// visibility included, changed.
bool CJuxWndClassGroupList::PlaceChangedRows() {
    if (!placementsHold_) return false;
    RECT client{};
    GetClientRect(Window(), &client);
    if (client.right - client.left != pageWidth_ || client.bottom - client.top != pageHeight_) return false;
    bool narrower = false;
    int32_t widest = contentWidth_;
    int64_t placed = 0;
    for (const int32_t index : changedRows_) {
        if (index < 0 || index >= RowCount()) return false;
        CGLRow& row = *rows_[static_cast<size_t>(index)];
        // An index may be listed twice; PlaceAgain clears the mark, so the second visit is
        // skipped.
        if (!row.changed) continue;
        const int32_t before = row.PlacedMinWidth();
        if (!row.PlaceAgain()) return false;
        // The content is as wide as the widest row's minimum: only the scroll bars depend on it.
        widest = std::max(widest, row.PlacedMinWidth());
        narrower = narrower || (before == contentWidth_ && row.PlacedMinWidth() < before);
        ++placed;
    }
    // All rows are scanned only when a row that set the content width shrank and no changed row
    // reaches it. If the width was 400 and that row drops to 350, the scan finds the next widest,
    // say 380; if another grew to 420, that is the answer already.
    if (narrower && widest == contentWidth_) {
        widest = 0;
        for (const CGLRow* row : rows_) widest = std::max(widest, row->PlacedMinWidth());
    }
    if (widest != contentWidth_) {
        const DWORD style = static_cast<DWORD>(GetWindowLongW(Window(), GWL_STYLE));
        // A bar appearing or going would resize the client area and so every weighted row, which
        // needs the full pass. With the same bars, updating the scroll ranges is enough.
        if (WantedBars(widest) != (style & (WS_VSCROLL | WS_HSCROLL))) return false;
        contentWidth_ = widest;
        SetScrollInfos();
    }
    changedRows_.clear();
    layouts_.rowsAlone += placed;
    return true;
}

// Tries the changed rows alone first, otherwise places everything, settles the scroll bars and
// records each row for the next short pass. It can be entered again through WM_SIZE while the bars
// change; the inner run then leaves the bars to the outer one.
void CJuxWndClassGroupList::Layout() {
    HWND window = Window();
    if (window == nullptr) return;
    if (PlaceChangedRows()) {
        if ((options_.options & kGlSelectionIntoView) && selected_ >= 0) ScrollRowIntoView(selected_);
        Repaint();
        return;
    }
    ++layouts_.full;
    const JUXGDI::CSkinData* skin = Self().Skin();
    PlaceRows();
    const DWORD style = static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE));
    const int32_t vBar = skin != nullptr ? skin->NcVScrollSize : 0;
    const int32_t hBar = skin != nullptr ? skin->NcHScrollSize : 0;
    // Adds back the bars now shown, giving the room there would be without any: a page of 283
    // beside a bar of 17 gives 300. WantedBars can then decide independently of the present state.
    availWidth_ = pageWidth_ + ((style & WS_VSCROLL) ? vBar : 0);
    availHeight_ = pageHeight_ + ((style & WS_HSCROLL) && !(options_.options & kGlNoHScroll) ? hBar : 0);
    UpdateScrollBars();
    // Recording must wait for UpdateScrollBars, which may place the rows a second time. Only then
    // may placementsHold_ be set, since it vouches for these snapshots.
    for (CGLRow* row : rows_) row->RecordPlacement();
    changedRows_.clear();
    placementsHold_ = true;
    // Scrolling comes after the bars are settled because SetScroll clamps with MaxScroll, which
    // reads the window style and the final page size.
    if ((options_.options & kGlSelectionIntoView) && selected_ >= 0) ScrollRowIntoView(selected_);
    Repaint();
}

DWORD CJuxWndClassGroupList::WantedBars(int32_t contentWidth) const {
    const JUXGDI::CSkinData* skin = Self().Skin();
    const int32_t vBar = skin != nullptr ? skin->NcVScrollSize : 0;
    const int32_t hBar = skin != nullptr ? skin->NcHScrollSize : 0;
    const bool noH = (options_.options & kGlNoHScroll) != 0;
    bool wantH = false, wantV = false;
    // Twice: one bar's appearance can make the other necessary.
    for (int pass = 0; pass < 2; ++pass) {
        // Take 300 by 200 available, bars of 17 and content of 290 by 250. The first pass wants
        // just the vertical bar; the second finds 290 wider than the remaining 283 and wants both.
        wantH = !noH && contentWidth > availWidth_ - (wantV ? vBar : 0);
        wantV = contentHeight_ > availHeight_ - (wantH ? hBar : 0);
    }
    return (wantV ? WS_VSCROLL : 0u) | (wantH ? WS_HSCROLL : 0u);
}

bool CJuxWndClassGroupList::UpdateScrollBars() {
    // SetWindowPos below can bring a nested Layout back here. The flag stops it from changing the
    // bars again in the middle of this update.
    if (inScrollUpdate_) return false;
    inScrollUpdate_ = true;
    HWND window = Window();
    const DWORD style = static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE));
    const DWORD oldBars = style & (WS_VSCROLL | WS_HSCROLL);
    const DWORD newBars = WantedBars(contentWidth_);
    const bool wantV = (newBars & WS_VSCROLL) != 0;
    const bool wantH = (newBars & WS_HSCROLL) != 0;
    if (oldBars != newBars) {
        if (!wantV) scrollY_ = 0;
        if (!wantH) scrollX_ = 0;
        SetWindowLongW(window, GWL_STYLE, static_cast<LONG>((style & ~(WS_VSCROLL | WS_HSCROLL)) | newBars));
        // The frame change resizes the client area; the WM_SIZE it sends lays the rows out again.
        SetWindowPos(window, nullptr, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
        // Page and content sizes are read afresh after the frame change, so the scroll ranges set
        // below match the new client area.
        PlaceRows();
    }
    SetScrollInfos();
    // Cleared before the notification, so a handler that triggers another layout can still have
    // the bars updated.
    inScrollUpdate_ = false;
    if (oldBars != newBars) {
        GroupListNotify record;
        record.oldBars = oldBars;
        record.newBars = newBars;
        Notify(kGlnScrollBarsChanged, &record);
    }
    return oldBars != newBars;
}

int32_t CJuxWndClassGroupList::MaxScroll(bool vertical) const {
    // Without its bar an axis does not scroll (option 0x40 keeps wide rows cut at the right).
    const DWORD style = static_cast<DWORD>(GetWindowLongW(Window(), GWL_STYLE));
    if (!(style & (vertical ? WS_VSCROLL : WS_HSCROLL))) return 0;
    // Content of 500 on a page of 200 scrolls to 300 at most; content that fits gives 0 instead of
    // a negative limit.
    return std::max(0, vertical ? contentHeight_ - pageHeight_ : contentWidth_ - pageWidth_);
}

void CJuxWndClassGroupList::SetScrollInfos() {
    HWND window = Window();
    const DWORD style = static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE));
    for (const bool vertical : {true, false}) {
        const bool shown = (style & (vertical ? WS_VSCROLL : WS_HSCROLL)) != 0;
        int32_t& position = vertical ? scrollY_ : scrollX_;
        // Content may have shrunk since the offset was set, so it is clamped again: an offset of
        // 300 with content 400 and page 200 becomes 200.
        position = shown ? std::clamp(position, 0, MaxScroll(vertical)) : 0;
        const int32_t content = vertical ? contentHeight_ : contentWidth_;
        const int32_t page = vertical ? pageHeight_ : pageWidth_;
        // Win32 scroll ranges include their maximum, hence content minus 1. Content 400 and page
        // 200 give a last position of 399 - 200 + 1 = 200, the same as MaxScroll.
        SCROLLINFO si{sizeof si, SIF_ALL, 0, std::max(0, content - 1), static_cast<UINT>(std::max(0, page)),
                      position,  0};
        SetScrollInfo(window, vertical ? SB_VERT : SB_HORZ, &si, TRUE);
    }
    AskUpdate(window, 0x300);
}

void CJuxWndClassGroupList::SetScroll(bool vertical, int64_t position) {
    int32_t& stored = vertical ? scrollY_ : scrollX_;
    // The position is 64 bits wide so that a caller's sum or difference cannot overflow before it
    // is clamped to the int32_t range of the content.
    stored = static_cast<int32_t>(std::clamp<int64_t>(position, 0, MaxScroll(vertical)));
    SCROLLINFO si{sizeof si, SIF_POS, 0, 0, 0, stored, 0};
    SetScrollInfo(Window(), vertical ? SB_VERT : SB_HORZ, &si, TRUE);
    AskUpdate(Window(), vertical ? 0x100 : 0x200);
}

void CJuxWndClassGroupList::ScrollTo(CJuxWndClassBase& self, int code, int position, bool vertical) {
    // An open edit is closed even if the position turns out unchanged. Unlike SetScroll, this
    // method stores the position as given, so callers pass one already within the range.
    EndEdit(false, nullptr);
    int32_t& stored = vertical ? scrollY_ : scrollX_;
    if (stored == position) return;
    stored = position;
    HWND window = self.Window();
    AskUpdate(window, 0x8);
    SCROLLINFO si{sizeof si, SIF_POS, 0, 0, 0, position, 0};
    SetScrollInfo(window, vertical ? SB_VERT : SB_HORZ, &si, TRUE);
    // The offset is stored before the scroll message goes out, so a handler that reads it sees the
    // new value.
    SendMessageW(window, vertical ? WM_VSCROLL : WM_HSCROLL, MAKEWPARAM(code, position), 0);
}

void CJuxWndClassGroupList::ScrollRowIntoView(int32_t row) {
    if (row < 0 || row >= RowCount()) return;
    const RECT& r = rows_[static_cast<size_t>(row)]->Rect();
    // Moves no further than needed. With a page of 200 at offset 0, a row from 250 to 280 scrolls
    // to 80 and ends at the page's lower edge; a row above the page is brought to its top.
    if (r.bottom > scrollY_ + pageHeight_) {
        SetScroll(true, int64_t{r.bottom} - pageHeight_);
    } else if (r.top < scrollY_) {
        SetScroll(true, r.top);
    }
}

int32_t CJuxWndClassGroupList::AverageRowHeight() const {
    // Guards the division below. Hidden rows count in the divisor too, so the average is an
    // estimate for paging.
    if (rows_.empty()) return 0;
    return static_cast<int32_t>(static_cast<uint32_t>(contentHeight_) / static_cast<uint32_t>(rows_.size()));
}

int32_t CJuxWndClassGroupList::RowsPerPage() const {
    const int32_t average = AverageRowHeight();
    // At least one row is reported, so paging still advances when rows are taller than the page. A
    // page of 200 with an average of 30 gives 6.
    return average > 0 ? std::max(1, pageHeight_ / average) : 1;
}

// ---- Visible rows and hit test ---------------------------------------------------------------------------

void CJuxWndClassGroupList::RebuildPlaced() {
    // placed_ holds row indexes in order of their tops. A row that starts above its predecessor is
    // left out, because VisibleRows searches by halving and relies on that order.
    placed_.clear();
    int32_t lastTop = INT32_MIN;
    for (size_t i = 0; i < rows_.size(); ++i) {
        const CGLRow& row = *rows_[i];
        const RECT& r = row.Rect();
        // Rows not placed since they came, hidden rows and empty rows have nothing to paint or hit.
        if (!row.Participates() || !IsVisible(row) || r.bottom <= r.top || r.top < lastTop) continue;
        lastTop = r.top;
        placed_.push_back(static_cast<int32_t>(i));
    }
    placedDirty_ = false;
}

// Returns a half-open range of positions in placed_, not row indexes; callers go through placed_
// to get the row. For rows of 30 each, offset 30 and page 40, row 0 ends exactly at the offset and
// is excluded, rows 1 and 2 remain, and the result is {1, 3}.
std::pair<int32_t, int32_t> CJuxWndClassGroupList::VisibleRows() {
    if (placedDirty_) RebuildPlaced();
    auto first = std::upper_bound(placed_.begin(), placed_.end(), scrollY_, [&](int32_t y, int32_t index) {
        return y < rows_[static_cast<size_t>(index)]->Rect().bottom;
    });
    const int32_t pageBottom = scrollY_ + pageHeight_;
    auto last = std::lower_bound(first, placed_.end(), pageBottom, [&](int32_t index, int32_t y) {
        return rows_[static_cast<size_t>(index)]->Rect().top < y;
    });
    return {static_cast<int32_t>(first - placed_.begin()), static_cast<int32_t>(last - placed_.begin())};
}

// The point is compared with row rectangles directly, so it must be in content coordinates, with
// the scroll offsets already added. Only rows on the page can be hit.
uint32_t CJuxWndClassGroupList::HitTest(POINT p) {
    const auto [first, last] = VisibleRows();
    for (int32_t k = first; k < last; ++k) {
        const int32_t index = placed_[static_cast<size_t>(k)];
        const CGLRow& row = *rows_[static_cast<size_t>(index)];
        if (!FromRect(row.Rect()).Contains(p.x, p.y)) continue;
        uint32_t group = kGlNone;
        // Cells are tried from last to first because PaintCell runs in ascending order, so where
        // cells overlap the one drawn on top is hit.
        for (size_t c = row.items.size(); c-- > 0;) {
            const CGLAWItem& item = *row.items[c];
            if (!IsVisible(item) || !FromRect(item.Rect()).Contains(p.x, p.y)) continue;
            if (row.data.cells[c].Kind() == kGlGroupStart) {
                // A group is merely remembered, as a plain cell inside it takes precedence. The
                // first one met in this backward walk is kept, which is the group start with the
                // highest index.
                if ((options_.options & kGlHitGroups) && group == kGlNone)
                    group = GlCellId(index, static_cast<int32_t>(c));
                continue;
            }
            if (row.data.cells[c].Kind() == kGlGroupEnd) continue;
            return GlCellId(index, static_cast<int32_t>(c));
        }
        // Inside the row but over no plain cell, the answer is the group if one was remembered,
        // otherwise the row itself through kGlRowCell. kGlNone is left for points outside the
        // visible rows.
        return group != kGlNone ? group : GlCellId(index, kGlRowCell);
    }
    return kGlNone;
}

// ---- Painting ----------------------------------------------------------------------------------------------

int32_t CJuxWndClassGroupList::CellState(int32_t row, int32_t cell, const CGLAWItem& item) const {
    const uint32_t id = GlCellId(row, cell);
    // Disabled beats pressed, and pressed beats hot. The pressed state shows while the pointer is
    // still over the cell where the press began. A selected row adds 8, so a hot cell there has
    // state 10 and a pressed one 13.
    int32_t state = 0;
    if (!(item.GetEffectiveStyle() & AWS_ENABLED)) {
        state = 3;
    } else if (press_.mode == 2 && press_.cell == id && hot_ == id) {
        state = 5;
    } else if (hot_ == id) {
        state = 2;
    }
    if ((options_.options & (kGlRowSelection | kGlHotTracking)) && row == selected_) state += 8;
    return state;
}

void CJuxWndClassGroupList::PaintCell(JUXGDI::SkinPaintSurface& surface, const JUXGDI::CSkinData& skin, int32_t row,
                                      int32_t cell) {
    const CGLRow& r = *rows_[static_cast<size_t>(row)];
    const CGLAWItem& item = *r.items[static_cast<size_t>(cell)];
    const GroupListItemInfo& info = r.data.cells[static_cast<size_t>(cell)];
    const SkinRect rect = FromRect(item.Rect());
    // Invisible and empty cells leave before the counter, so paintedCells_ counts the cells that
    // reach the drawing step.
    if (!IsVisible(item) || rect.IsEmpty()) return;
    const int32_t state = CellState(row, cell, item);
    const JUXGDI::SkinStateDrawInfo& look = Look(info.look);
    JUXGDI::SkinItemContent content;
    content.imageIndex = info.imageIndex;
    content.imageList = ImageList(info.imageList);
    content.format = GroupListTextFormat(info.textFlags);
    ++paintedCells_;
    switch (info.Kind()) {
        case kGlText:
        case kGlClickable:
        case kGlLink:
        case kGlEditable:
            content.font = FontOf(JUXGDI::GetDrawInfoListItem(look, state), skin);
            content.text = info.text;
            content.arrow = info.painterArgument;
            JUXGDI::DrawStateItem(look, state, surface, rect, skin, SkinRect{}, content);
            break;
        case kGlProgress: {
            if (!info.progress) break;
            const GroupListProgress& p = *info.progress;
            std::u16string text;
            if (!(info.textFlags & kGlProgressNoText))
                text = JUXGDI::FormatProgressText(p.high, p.format, p.low, p.position);
            // A progress cell uses its own font and draw info; the look and state computed above
            // do not affect it.
            content.font = p.font ? p.font.get() : skin.GenNormal.get();
            content.text = text;
            JUXGDI::DrawSkinProgress(p.drawInfo, surface, rect, skin, content, p.low, p.high, p.position);
            break;
        }
        case kGlGroupStart:
            // Cells are painted in index order, so what a group start draws lies beneath the cells
            // that come after it.
            JUXGDI::DrawStateItemArrowOnly(look, state, surface, rect, skin, JUXGDI::kSkinNoArrow);
            break;
        default:
            break;
    }
}

void CJuxWndClassGroupList::Paint(CJuxWndClassBase& self, JUXGDI::SkinPaintSurface& surface) {
    // The background is painted before the origin moves, so it stays put while the rows scroll.
    // Without a skin it is all that gets painted.
    self.PaintBackground(surface);
    paintedCells_ = 0;
    const JUXGDI::CSkinData* skin = self.Skin();
    if (skin == nullptr) return;
    const auto [first, last] = VisibleRows();
    // Painter coordinates become content coordinates.
    surface.MoveOrigin(scrollX_, scrollY_);
    for (int32_t k = first; k < last; ++k) {
        const int32_t row = placed_[static_cast<size_t>(k)];
        const size_t cells = rows_[static_cast<size_t>(row)]->items.size();
        for (size_t c = 0; c < cells; ++c) PaintCell(surface, *skin, row, static_cast<int32_t>(c));
    }
    // The shift is undone exactly, so whatever is drawn on this surface afterwards finds its
    // origin where it was.
    surface.MoveOrigin(-scrollX_, -scrollY_);
}

// Lists the cells now on the page for whoever reads the window's parts. It walks the same row
// range as Paint, and AskUpdate reports when the answer may have changed.
void CJuxWndClassGroupList::DescribeParts(HWND window, std::vector<vesku::platform::gui::WindowPart>* parts) {
    if (parts == nullptr || window != Window()) return;
    RECT client{};
    GetClientRect(window, &client);
    const auto [first, last] = VisibleRows();
    for (int32_t k = first; k < last; ++k) {
        const int32_t index = placed_[static_cast<size_t>(k)];
        const CGLRow& row = *rows_[static_cast<size_t>(index)];
        for (size_t c = 0; c < row.items.size() && c < row.data.cells.size(); ++c) {
            const GroupListItemInfo& info = row.data.cells[c];
            const CGLAWItem& item = *row.items[c];
            const uint32_t kind = info.Kind();
            if (kind > kGlProgress || !IsVisible(item)) continue;
            // A text cell with no name, text or image has nothing to describe, so it is skipped.
            if (kind == kGlText && info.name.empty() && info.text.empty() && info.imageIndex < 0) continue;
            RECT shown = item.Rect();
            // Content coordinates become client coordinates, then are cut to the client area. A
            // cell from 100 to 130 at offset 110 becomes -10 to 20 and is reported as 0 to 20; one
            // wholly outside is dropped.
            OffsetRect(&shown, -scrollX_, -scrollY_);
            if (!IntersectRect(&shown, &shown, &client)) continue;
            vesku::platform::gui::WindowPart part;
            part.rect = shown;
            // The id is built as in HitTest, so a part can be matched with the cell a point falls
            // on.
            part.id = GlCellId(index, static_cast<int32_t>(c));
            part.role = info.name.empty() ? u"GroupListCell" : u"GroupListCell." + info.name;
            // An editable cell is listed with its place and role, but what was typed into it is
            // not published.
            if (kind != kGlEditable) part.text = info.text;
            parts->push_back(std::move(part));
        }
    }
}

}  // namespace JUX
