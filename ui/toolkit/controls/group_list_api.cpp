// The group list's programming interface: rows and cells in and out, options, notifications.
#include <algorithm>

#include "platform/gui/window/window.h"
#include "ui/toolkit/controls/group_list.h"
#include "ui/toolkit/controls/wnd_class.h"

namespace JUX {

// Cases that assign nothing leave *result as the caller set it; false means the message is not one
// of the list's own. The id is cut from wParam once for the messages that take a cell id, while
// row numbers and counts are passed on at full width.
bool CJuxWndClassGroupList::ApiMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    const auto id = static_cast<uint32_t>(wParam);
    switch (message) {
        case kGlSetRowCount:
            *result = SetRowCount(wParam);
            return true;
        case kGlGetRowCount:
            *result = static_cast<LRESULT>(rows_.size());
            return true;
        case kGlSetOptions:
            *result = SetOptions(wParam, reinterpret_cast<const GroupListOptions*>(lParam));
            return true;
        case kGlGetOptions:
            *result = reinterpret_cast<LRESULT>(&options_);
            return true;
        case kGlLayout:
            Layout();
            return true;
        case kGlSetCell:
            *result = SetCell(id, reinterpret_cast<const GroupListItemInfo*>(lParam));
            return true;
        case kGlGetCell:
            *result = reinterpret_cast<LRESULT>(FindCell(id));
            return true;
        case kGlInsertRow:
            *result = InsertRow(wParam, reinterpret_cast<const GroupListRowInfo*>(lParam));
            return true;
        case kGlRemoveRow:
            *result = RemoveRow(wParam);
            return true;
        // ReleaseRows only resets state and never lays out, so Changed has to follow it; that call
        // is what honours kGlLayoutAtOnce.
        case kGlRemoveAllRows:
            EndEdit(false, nullptr);
            EndPress();
            ReleaseRows();
            Changed();
            return true;
        case kGlSetRow:
            *result = SetRow(wParam, reinterpret_cast<const GroupListRowInfo*>(lParam));
            return true;
        case kGlGetRow:
            *result = wParam < rows_.size() ? reinterpret_cast<LRESULT>(&rows_[wParam]->data) : 0;
            return true;
        // The answer points into the stored string, so it holds only until the cell is replaced or
        // its row goes away.
        case kGlGetCellText: {
            const GroupListItemInfo* cell = FindCell(id);
            *result = cell != nullptr ? reinterpret_cast<LRESULT>(cell->text.c_str()) : 0;
            return true;
        }
        case kGlGetCellRect:
            *result = CellRect(id, reinterpret_cast<RECT*>(lParam));
            return true;
        case kGlSelectRow:
            if (!(options_.options & (kGlRowSelection | kGlHotTracking)) || rows_.empty()) {
                *result = 1;
            } else {
                SelectRow(static_cast<int32_t>(wParam), false);
            }
            return true;
        case kGlGetSelectedRow:
            *result = (options_.options & (kGlRowSelection | kGlHotTracking)) ? selected_ : -1;
            return true;
        case kGlStartEdit:
            StartEdit(id);
            return true;
        case kGlEndEdit:
            EndEdit(wParam != 0, reinterpret_cast<HWND>(lParam));
            return true;
        // The message brings a client point but HitTest wants a content point, hence the scroll
        // position is added: client (10, 20) with the list scrolled down 300 is tested at (10,
        // 320).
        case kGlHitTest:
            *result = HitTest(POINT{static_cast<int32_t>(wParam) + scrollX_, static_cast<int32_t>(lParam) + scrollY_});
            return true;
        case kGlGetScrollPos:
            if (lParam != 0) *reinterpret_cast<POINT*>(lParam) = POINT{scrollX_, scrollY_};
            return true;
        default:
            return false;
    }
}

// For changes that can move any row. The pending row indexes are dropped because an insertion or
// removal may have shifted them, and with placementsHold_ cleared the next layout covers every row
// anyway.
void CJuxWndClassGroupList::Changed() {
    placedDirty_ = true;
    placementsHold_ = false;
    changedRows_.clear();
    if (options_.options & kGlLayoutAtOnce) Layout();
}

// Unlike Changed, this leaves placementsHold_ alone, so the next layout may place just the listed
// rows again. The row's changed flag keeps its index from being listed twice when several cells
// are set between two layouts.
void CJuxWndClassGroupList::RowChanged(size_t index, bool wasShown) {
    CGLRow& row = *rows_[index];
    if (!row.changed) {
        row.changed = true;
        changedRows_.push_back(static_cast<int32_t>(index));
    }
    // The visible-row index reads the rows' rectangles, which only a layout moves, and whether they show.
    if (Shown(row) != wasShown) placedDirty_ = true;
    if (options_.options & kGlLayoutAtOnce) Layout();
}

bool CJuxWndClassGroupList::Shown(const CGLRow& row) {
    return row.Participates() && (row.GetEffectiveStyle() & AWS_VISIBLE) != 0;
}

// Shrinking drops rows from the end and growing appends empty ones, so the rows that stay keep
// their indexes. An unchanged count returns early and costs neither the open edit nor the recorded
// placements.
LRESULT CJuxWndClassGroupList::SetRowCount(size_t count) {
    const size_t previous = rows_.size();
    if (count == previous) return static_cast<LRESULT>(previous);
    // The edit record has pointers to a row's data and cell, so the edit is cancelled before any
    // row can be deleted.
    EndEdit(false, nullptr);
    while (rows_.size() > count) {
        CGLRow* row = rows_.back();
        rows_.pop_back();
        // The row leaves the layout tree before Release, which deletes it when the list held the
        // last reference.
        RemoveChild(row);
        row->Release();
    }
    while (rows_.size() < count) {
        CGLRow* row = NewRow(GroupListRowInfo{});
        AddChild(row);
        rows_.push_back(row);
    }
    // A selection or hot cell on a row that was cut off is forgotten. An absent hot cell gives row
    // -1 and so never meets the test.
    if (selected_ >= static_cast<int32_t>(rows_.size())) selected_ = -1;
    if (GlRowOf(hot_) >= static_cast<int32_t>(rows_.size())) hot_ = kGlNone;
    Changed();
    return static_cast<LRESULT>(previous);
}

LRESULT CJuxWndClassGroupList::SetOptions(WPARAM change, const GroupListOptions* record) {
    if (record == nullptr) return -1;
    // Only bits in the record's mask change: with 0x6 set, a mask of 0x4 and options 0 leave 0x2.
    // The word is updated before Changed reads it, so a call that turns on kGlLayoutAtOnce already
    // lays out at once.
    if (change & kGlChangeOptions)
        options_.options = (options_.options & ~record->mask) | (record->options & record->mask);
    if (change & kGlChangeBackground) options_.background = record->background;
    if (change & kGlChangeLooks) options_.looks = record->looks;
    if (change & kGlChangeImageLists) options_.imageLists = record->imageLists;
    Changed();
    Repaint();
    return 0;
}

// Id 0x0305 is row 3, cell 5. The row's own id (cell 255) finds nothing in a row of 255 cells or
// fewer, so callers get null for it, as for kGlNone.
GroupListItemInfo* CJuxWndClassGroupList::FindCell(uint32_t id) {
    const int32_t row = GlRowOf(id);
    if (row < 0 || row >= RowCount()) return nullptr;
    auto& cells = rows_[static_cast<size_t>(row)]->data.cells;
    const auto cell = static_cast<size_t>(GlCellOf(id));
    return cell < cells.size() ? &cells[cell] : nullptr;
}

CGLAWItem* CJuxWndClassGroupList::FindItem(uint32_t id) {
    const int32_t row = GlRowOf(id);
    if (row < 0 || row >= RowCount()) return nullptr;
    auto& items = rows_[static_cast<size_t>(row)]->items;
    const auto cell = static_cast<size_t>(GlCellOf(id));
    return cell < items.size() ? items[cell] : nullptr;
}

// The new row carries one reference, which becomes the list's own. The caller still has to add it
// both to the layout tree and to rows_, at the same position.
CGLRow* CJuxWndClassGroupList::NewRow(const GroupListRowInfo& info) {
    // The row's container starts as a copy of a bare container with the row's layout description.
    CAlignedWndCont prototype(info.rect.style);
    prototype.m_hWeight = info.rect.hWeight;
    prototype.m_vWeight = info.rect.vWeight;
    prototype.SetMargins(info.rect.left, info.rect.top, info.rect.right, info.rect.bottom);
    auto* row = new CGLRow(prototype);
    row->data = info;
    BuildRow(*row);
    return row;
}

// Rebuilds all layout items from row.data, so item pointers taken earlier are dead afterwards. The
// new items have sizes but no places until a layout runs.
void CJuxWndClassGroupList::BuildRow(CGLRow& row) {
    // Items can be parents of other items, so every link is cut before the first delete; otherwise
    // an item could still refer to one already gone.
    for (CGLAWItem* item : row.items) item->DetachAllChildren();
    row.DetachAllChildren();
    for (CGLAWItem* item : row.items) delete item;
    row.items.clear();
    const GroupListCellRect& spec = row.data.rect;
    row.ModifyStyle(0xFFFFFFFFu, spec.style);
    row.m_hWeight = spec.hWeight;
    row.m_vWeight = spec.vWeight;
    row.SetMargins(spec.left, spec.top, spec.right, spec.bottom);
    row.items.reserve(row.data.cells.size());
    // The container that receives the next item; it moves down at a group start and back up at a
    // group end. Cells text, start, text, end, text put items 0, 1 and 4 under the row and item 2
    // under item 1. A group left open simply runs to the end of the row.
    CAlignedWndCont* current = &row;
    for (const GroupListItemInfo& cell : row.data.cells) {
        auto* item = new CGLAWItem();
        // Every cell gets an item, even a group end that never joins the tree, so that items[i]
        // always belongs to cells[i]; FindItem depends on this.
        row.items.push_back(item);
        const GroupListCellRect empty;
        const GroupListCellRect& own = cell.Kind() == kGlGroupEnd ? empty : cell.rect;
        item->ModifyStyle(0xFFFFFFFFu, own.style);
        item->m_hWeight = own.hWeight;
        item->m_vWeight = own.vWeight;
        item->SetMargins(own.left, own.top, own.right, own.bottom);
        MeasureCell(cell, *item);
        if (cell.Kind() == kGlGroupStart) {
            item->container = true;
            current->AddChild(item);
            current = item;
        } else if (cell.Kind() == kGlGroupEnd) {
            // A surplus group end is ignored, so the walk never climbs above the row.
            if (current != &row) current = current->Parent();
        } else {
            current->AddChild(item);
        }
    }
}

LRESULT CJuxWndClassGroupList::SetCell(uint32_t id, const GroupListItemInfo* cell) {
    GroupListItemInfo* target = FindCell(id);
    if (target == nullptr || cell == nullptr) return 1;
    CGLRow& row = *rows_[static_cast<size_t>(GlRowOf(id))];
    // Must be read before BuildRow, which overwrites the row's style; RowChanged compares the two
    // states.
    const bool shown = Shown(row);
    *target = *cell;
    // The whole row is rebuilt even for one cell, because a changed kind can open or close a group
    // and so move the cells after it to another parent.
    BuildRow(row);
    RowChanged(static_cast<size_t>(GlRowOf(id)), shown);
    return 0;
}

LRESULT CJuxWndClassGroupList::InsertRow(size_t position, const GroupListRowInfo* info) {
    if (info == nullptr) return 1;
    // A position past the end appends.
    position = std::min(position, rows_.size());
    CGLRow* row = NewRow(*info);
    InsertChildAt(position, row);
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(position), row);
    // The selection follows its row: with row 4 selected, an insertion at 2 makes it 5. The hot
    // cell is dropped instead of shifted.
    if (selected_ >= static_cast<int32_t>(position)) ++selected_;
    if (GlRowOf(hot_) >= static_cast<int32_t>(position)) hot_ = kGlNone;
    Changed();
    return 0;
}

LRESULT CJuxWndClassGroupList::RemoveRow(size_t index) {
    if (index >= rows_.size()) return 1;
    EndEdit(false, nullptr);
    CGLRow* row = rows_[index];
    RemoveChild(row);
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
    row->Release();
    // Removing the selected row clears the selection, and removing an earlier one shifts it: with
    // 5 selected, removing 3 leaves 4.
    if (selected_ == static_cast<int32_t>(index)) {
        selected_ = -1;
    } else if (selected_ > static_cast<int32_t>(index)) {
        --selected_;
    }
    // Hot and pressed ids at or after the removed row would now name a different row, so both are
    // dropped.
    if (GlRowOf(hot_) >= static_cast<int32_t>(index)) hot_ = kGlNone;
    if (press_.cell != kGlNone && GlRowOf(press_.cell) >= static_cast<int32_t>(index)) EndPress();
    Changed();
    return 0;
}

LRESULT CJuxWndClassGroupList::SetRow(size_t index, const GroupListRowInfo* info) {
    if (index >= rows_.size() || info == nullptr) return 1;
    CGLRow& row = *rows_[index];
    const bool shown = Shown(row);
    // An owner may edit the record that kGlGetRow returned and pass it back; then there is nothing
    // to copy. Shown still gave the old state above, since it reads the container's style and not
    // row.data.
    if (&row.data != info) row.data = *info;
    BuildRow(row);
    RowChanged(index, shown);
    return 0;
}

void CJuxWndClassGroupList::ReleaseRows() {
    // The tree lets go of the rows first, since Release may delete them. A row that a running
    // notification holds lives on until NotifyCell releases it.
    DetachAllChildren();
    for (CGLRow* row : rows_) row->Release();
    rows_.clear();
    selected_ = -1;
    hot_ = kGlNone;
    press_ = PressState{};
    placedDirty_ = true;
    placementsHold_ = false;
    changedRows_.clear();
}

// The rectangle is in content coordinates; a caller that wants client coordinates subtracts the
// scroll position.
LRESULT CJuxWndClassGroupList::CellRect(uint32_t id, RECT* rect) {
    if (rect == nullptr) return -1;
    const int32_t row = GlRowOf(id);
    if (row < 0 || row >= RowCount()) return 1;
    // A row whose cells were just replaced has no places for them until the next layout: an owner that
    // rebuilds a row and then asks where a cell is (to anchor a panel at it) would get an empty rectangle
    // at the list's corner, so the pending layout runs first.
    if (rows_[static_cast<size_t>(row)]->changed) Layout();
    const CAlignedWnd* node = nullptr;
    // The row itself has no entry in items, so its id is answered from the row's container.
    if (GlCellOf(id) == static_cast<int32_t>(kGlRowCell)) {
        node = rows_[static_cast<size_t>(row)];
    } else {
        node = FindItem(id);
    }
    if (node == nullptr || !(node->GetEffectiveStyle() & AWS_VISIBLE)) return 1;
    *rect = node->Rect();
    return 0;
}

// Fills in the header itself, so callers set only the other fields. SendMessageW returns after the
// target has handled the message, which lets the record live on the caller's stack.
void CJuxWndClassGroupList::Notify(UINT code, GroupListNotify* record) {
    HWND window = Window();
    record->hdr = NMHDR{window, static_cast<UINT_PTR>(GetDlgCtrlID(window)), code};
    HWND target = (options_.options & kGlNotifySelf) ? window : GetParent(window);
    if (target != nullptr) SendMessageW(target, WM_NOTIFY, record->hdr.idFrom, reinterpret_cast<LPARAM>(record));
}

// With kGlNone the record keeps its defaults, row and cell -1 with null pointers, which tells the
// owner that there is no cell.
void CJuxWndClassGroupList::NotifyCell(UINT code, uint32_t id, POINT point) {
    GroupListNotify record;
    const int32_t row = GlRowOf(id);
    if (row >= 0 && row < RowCount()) {
        record.row = row;
        record.rowData = &rows_[static_cast<size_t>(row)]->data;
        GroupListItemInfo* cell = FindCell(id);
        record.cell = cell != nullptr ? GlCellOf(id) : -1;
        record.cellData = cell;
    }
    record.x = point.x;
    record.y = point.y;
    // The row stays alive through the call even when the owner removes it.
    CGLRow* held = row >= 0 && row < RowCount() ? rows_[static_cast<size_t>(row)] : nullptr;
    // If the owner removes the row during the call, the list's Release leaves this reference, and
    // rowData stays valid until the one below.
    if (held != nullptr) held->AddRef();
    Notify(code, &record);
    if (held != nullptr) held->Release();
}

}  // namespace JUX
