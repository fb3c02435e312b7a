// The group list's selection, hot cell, mouse, wheel, keyboard and cursor.
#include <algorithm>

#include "platform/gui/window/input.h"
#include "platform/gui/window/window.h"
#include "ui/toolkit/controls/group_list.h"
#include "ui/toolkit/controls/wnd_class.h"

namespace JUX {

// ---- Selection -----------------------------------------------------------------------------------------

bool CJuxWndClassGroupList::SelectRow(int32_t row, bool relative) {
    // Hot tracking also moves the selection, so either option allows it. An empty list has no row
    // to select, and last below would be -1.
    if (!(options_.options & (kGlRowSelection | kGlHotTracking)) || rows_.empty()) return false;
    const int64_t last = static_cast<int64_t>(rows_.size()) - 1;
    int32_t target = -1;
    if (relative) {
        // Added in 64 bits so a large step cannot wrap. With nothing selected (-1), a step of 1
        // gives row 0 and a step of -1 gives -2, clamped to row 0 as well.
        target = static_cast<int32_t>(std::clamp<int64_t>(int64_t{selected_} + row, 0, last));
    } else if (row >= 0) {
        // Past the end means the last row; a negative absolute row keeps target at -1, which
        // clears the selection.
        target = static_cast<int32_t>(std::min<int64_t>(row, last));
    }
    // No change means no repaint and no notification, as with Down on the last row.
    if (target == selected_) return false;
    const int32_t old = selected_;
    // Stored before the notification, so an owner that asks for the selection from its handler
    // gets the new row.
    selected_ = target;
    if (target >= 0) ScrollRowIntoView(target);
    Repaint();
    GroupListNotify record;
    // Both rows stay alive through the call even when the owner removes them.
    CGLRow* before = old >= 0 ? rows_[static_cast<size_t>(old)] : nullptr;
    CGLRow* after = target >= 0 ? rows_[static_cast<size_t>(target)] : nullptr;
    record.row = old;
    // These point into the list's own rows and are good for the length of the call; the references
    // taken below keep them readable.
    record.rowData = before != nullptr ? &before->data : nullptr;
    record.newRow = target;
    record.newRowData = after != nullptr ? &after->data : nullptr;
    if (before != nullptr) before->AddRef();
    if (after != nullptr) after->AddRef();
    Notify(kGlnSelectionChanged, &record);
    if (before != nullptr) before->Release();
    if (after != nullptr) after->Release();
    return true;
}

// Goes through SelectRow, so the owner hears of it with newRow -1 and no new row data.
void CJuxWndClassGroupList::ClearSelection() {
    if (selected_ < 0) return;
    SelectRow(-1, false);
}

// ---- Hot cell ------------------------------------------------------------------------------------------

void CJuxWndClassGroupList::OnMouseMoveClient(POINT client) {
    // Kept in content coordinates: the client point plus the scroll position.
    hotPoint_ = POINT{client.x + scrollX_, client.y + scrollY_};
    uint32_t id = HitTest(hotPoint_);
    const GroupListItemInfo* cell = FindCell(id);
    std::u16string_view tip;
    // The cell's own tip wins. Its text stands in only when the tip is empty and
    // kGlToolTipFromText is set; off any cell the tip is empty.
    if (cell != nullptr)
        tip = !cell->toolTip.empty() || !(options_.options & kGlToolTipFromText) ? cell->toolTip : cell->text;
    if (tip != Self().ToolTipText()) Self().SetText(tip, true);
    if (id != hot_) {
        if ((options_.options & kGlHotTracking) && GlRowOf(id) >= 0) {
            SelectRow(GlRowOf(id), false);
            // Selecting can scroll the row into view and runs the owner's handler, which may
            // change the rows, so the cell is looked up again before it becomes the hot one.
            id = HitTest(hotPoint_);
        }
        hot_ = id;
        Repaint();
        NotifyCell(kGlnHotChanged, hot_, POINT{0, 0});
    }
    // Below the last row a selection made by hovering goes away, but not during a press and not
    // when row selection owns it.
    if (hotPoint_.y >= contentHeight_ && press_.mode == 0 && !(options_.options & kGlRowSelection)) ClearSelection();
}

void CJuxWndClassGroupList::OnMouseLeaveClient() {
    // A point outside the content, so the hit test no longer finds the cell the mouse was over.
    hotPoint_ = POINT{-1, -1};
    const uint32_t id = HitTest(hotPoint_);
    if (id != hot_) {
        hot_ = id;
        Repaint();
        NotifyCell(kGlnHotChanged, hot_, POINT{0, 0});
    }
    if (press_.mode == 0 && !(options_.options & kGlRowSelection)) ClearSelection();
}

// ---- Mouse -----------------------------------------------------------------------------------------------

bool CJuxWndClassGroupList::CellEnabled(uint32_t id) {
    // The effective style takes the containers into account: an enabled cell in a disabled row
    // counts as disabled.
    const CGLAWItem* item = FindItem(id);
    return item != nullptr && (item->GetEffectiveStyle() & AWS_ENABLED) != 0;
}

// Selects the row and remembers the pressed cell; what the press means is decided in OnLeftUp.
void CJuxWndClassGroupList::OnLeftDown(POINT client) {
    HWND window = Window();
    SetFocus(window);
    const POINT point{client.x + scrollX_, client.y + scrollY_};
    const uint32_t id = HitTest(point);
    if (id == kGlNone) return;
    const int32_t row = GlRowOf(id);
    if (options_.options & kGlRowSelection) SelectRow(row, false);
    // Looked up after SelectRow, whose notification may have let the owner change the rows.
    const GroupListItemInfo* cell = FindCell(id);
    // With row selection, a press counts only if the row really ended up selected; the owner's
    // handler may have moved the selection elsewhere.
    if ((!(options_.options & kGlRowSelection) || row == selected_) && cell != nullptr && CellEnabled(id)) {
        const uint32_t kind = cell->Kind();
        // Mode 2 reports a click on release, 1 starts the in-place edit, and 0 means there is
        // nothing to press.
        const int32_t mode = (kind == kGlClickable || kind == kGlLink) ? 2 : kind == kGlEditable ? 1 : 0;
        if (mode != 0) {
            const bool wasPressed = press_.mode != 0;
            press_ = PressState{mode, id, point};
            // Capture brings the release here even when the button comes up outside the list.
            if (!wasPressed) SetCapture(window);
        }
    }
    Repaint();
}

void CJuxWndClassGroupList::OnLeftUp(POINT client) {
    const POINT point{client.x + scrollX_, client.y + scrollY_};
    const uint32_t id = HitTest(point);
    // Copied because EndPress resets press_, and the press has to be over before the owner's
    // handler or StartEdit runs.
    const PressState press = press_;
    EndPress();
    // A release on another cell than the pressed one does nothing.
    if (press.mode != 0 && id == press.cell) {
        if (press.mode == 1) {
            StartEdit(id);
        } else {
            NotifyCell(kGlnClick, id, point);
        }
    }
    Repaint();
}

void CJuxWndClassGroupList::OnDoubleClick(POINT client) {
    const POINT point{client.x + scrollX_, client.y + scrollY_};
    const uint32_t id = HitTest(point);
    if (id == kGlNone) return;
    const GroupListItemInfo* cell = FindCell(id);
    if (cell != nullptr && !CellEnabled(id)) return;
    const uint32_t kind = cell != nullptr ? cell->Kind() : kGlText;
    // The second press of a quick pair arrives as a double click in place of a button-down. Cells
    // that react to presses take it as a normal press, so the release still clicks or edits.
    if (cell != nullptr && (kind == kGlClickable || kind == kGlLink || kind == kGlEditable)) {
        const bool wasPressed = press_.mode != 0;
        press_ = PressState{kind == kGlEditable ? 1 : 2, id, point};
        if (!wasPressed) SetCapture(Window());
        Repaint();
        return;
    }
    // Reached for plain text cells and for the row beside its cells.
    NotifyCell(kGlnDoubleClick, id, POINT{0, 0});
}

void CJuxWndClassGroupList::OnRightDown(POINT client) {
    SetFocus(Window());
    const POINT point{client.x + scrollX_, client.y + scrollY_};
    const uint32_t id = HitTest(point);
    // Cells only, not the free part of a row; a disabled cell is reported too.
    if (FindCell(id) != nullptr) NotifyCell(kGlnRightClick, id, point);
}

void CJuxWndClassGroupList::EndPress() {
    press_ = PressState{};
    HWND window = Window();
    // Capture is released only if the list still holds it, so another window's capture is left
    // alone.
    if (GetCapture() == window) {
        ReleaseCapture();
        Repaint();
    }
}

void CJuxWndClassGroupList::OnWheel(int delta) {
    HWND window = Window();
    // The sign is turned round so that positive means down: a delta of 120 gives -1, a delta of
    // -240 gives 2.
    const int32_t notches = delta / -WHEEL_DELTA;
    const DWORD style = static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE));
    // Without selection the amount is in pixels: notches times the average row height, signed.
    const int64_t amount = rows_.empty() ? notches : int64_t{notches} * AverageRowHeight();
    if (style & WS_VSCROLL) {
        if (options_.options & kGlRowSelection) {
            // One row per notch: a notch must not jump the selection to the list's end.
            SelectRow(notches, true);
            return;
        }
        // Takes the focus from a live in-place edit, which makes that edit post its commit.
        SetFocus(window);
        // The content moves under a mouse that stays put, so the old hot cell no longer holds; the
        // next mouse move sets it again.
        hotPoint_ = POINT{-1, -1};
        hot_ = kGlNone;
        if (options_.options & kGlHotTracking) ClearSelection();
        int64_t y = std::clamp<int64_t>(int64_t{scrollY_} + amount, 0, MaxScroll(true));
        if (options_.options & kGlWheelSnaps) {
            // Set ahead of SetScroll because VisibleRows works from the current scroll position.
            scrollY_ = static_cast<int32_t>(y);
            const auto [first, last] = VisibleRows();
            if (first < last) {
                const RECT& r = rows_[static_cast<size_t>(placed_[static_cast<size_t>(first)])]->Rect();
                // Going down snaps to the cut row's top, going up to its bottom. With rows 16 and
                // 32 high in turn and an average of 24, a notch down from 0 reaches 24, inside the
                // row 16 to 48, and becomes 16; a notch up from 64 reaches 40 and becomes 48.
                if (r.top < y) y = amount >= 0 ? r.top : r.bottom;
            }
        }
        SetScroll(true, y);
    } else if (style & WS_HSCROLL) {
        const JUXGDI::CSkinData* skin = Self().Skin();
        const int64_t step = skin != nullptr ? skin->GroupListHScrollKeyboard : 0;
        SetScroll(false, int64_t{scrollX_} + amount * step);
    } else {
        return;
    }
    Repaint();
}

// ---- Keyboard ------------------------------------------------------------------------------------------

bool CJuxWndClassGroupList::OnKeyDown(WPARAM key) {
    const JUXGDI::CSkinData* skin = Self().Skin();
    const int64_t hStep = skin != nullptr ? skin->GroupListHScrollKeyboard : 0;
    if (options_.options & kGlRowSelection) {
        switch (key) {
            case VK_PRIOR:
            case VK_NEXT:
                // By the rows that fit one page, not by the page's height in pixels taken as rows.
                SelectRow(key == VK_PRIOR ? -RowsPerPage() : RowsPerPage(), true);
                return true;
            case VK_END:
                // For an empty list this asks for row -1, but SelectRow returns before looking at
                // it.
                SelectRow(RowCount() - 1, false);
                return true;
            case VK_HOME:
                SelectRow(0, false);
                return true;
            case VK_UP:
            case VK_DOWN:
                SelectRow(key == VK_UP ? -1 : 1, true);
                return true;
            case VK_LEFT:
            case VK_RIGHT:
                SetScroll(false, int64_t{scrollX_} + (key == VK_LEFT ? -hStep : hStep));
                Repaint();
                return true;
            default:
                return false;
        }
    }
    // Worked out in 64 bits, so adding a page or a step to a scroll position cannot wrap.
    int64_t y = scrollY_;
    int64_t x = scrollX_;
    switch (key) {
        case VK_PRIOR:
            y -= pageHeight_;
            break;
        case VK_NEXT:
            y += pageHeight_;
            break;
        case VK_END:
            y = MaxScroll(true);
            break;
        case VK_HOME:
            y = 0;
            break;
        case VK_UP:
            y -= 1;
            break;
        case VK_DOWN:
            y += 1;
            break;
        case VK_LEFT:
            x -= hStep;
            break;
        case VK_RIGHT:
            x += hStep;
            break;
        default:
            return false;
    }
    SetScroll(true, y);
    SetScroll(false, x);
    Repaint();
    return true;
}

// ---- Cursor --------------------------------------------------------------------------------------------

void CJuxWndClassGroupList::OnSetCursor() {
    POINT p{};
    // The message carries no mouse position, so the current one is asked for and turned into a
    // content point for the hit test.
    GetCursorPos(&p);
    ScreenToClient(Window(), &p);
    const uint32_t id = HitTest(POINT{p.x + scrollX_, p.y + scrollY_});
    const GroupListItemInfo* cell = FindCell(id);
    LPCWSTR cursor = IDC_ARROW;
    if (cell != nullptr && cell->Kind() == kGlLink) {
        cursor = IDC_HAND;
    } else if (cell != nullptr && cell->Kind() == kGlEditable &&
               (!(options_.options & kGlRowSelection) || GlRowOf(id) == selected_)) {
        cursor = IDC_IBEAM;
    }
    SetCursor(LoadCursorW(nullptr, cursor));
}

}  // namespace JUX
