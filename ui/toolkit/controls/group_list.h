// The group list ("JUX_VESKU_GroupList"): a vertical list of rows, each row a small layout of cells
// (text, image, clickable text, editable text, progress bar, nested groups), laid out by the layout
// engine, drawn with the skin, scrolled with the non-client scroll bars, with optional row selection,
// hot-cell tracking with tooltips, clicks and in-place editing reported to the owner through WM_NOTIFY.
//
// Model
// - What it owns: the rows (CGLRow, counted: the list holds one reference each, a notification's row
//   pointer stays valid during the call), their cell records and layout items, the options record and
//   the in-place edit window ("JUX_VESKU_GroupListItemEdit", a superclass of "JUX_VESKU_Edit").
// - Coordinates: rows and cells are placed in content coordinates (the root is placed at (0, 0) in the
//   page size); client point + scroll position = content point.
// - Cell id: row x 256 + cell; cell 255 is the row itself; 0xFFFFFFFF none.
// - Press modes: 0 none -> 1 edit (released on the cell: the edit starts) or 2 click (released on the
//   cell: 1307) -> 0. The in-place edit: none -> open (1300; 1305 sent) -> committed (1301 with 1:
//   1306) or cancelled (1301 with 0, a scroll, the next edit: no notification) -> none.
// - Visible rows are found by binary search over the placed rows, so painting and hit tests cost the
//   same for 100 rows as for 10,000.
// - Layout (1288, WM_SIZE, option 0x10): a row whose cells were replaced (1289, 1294) while the rows, the
//   options and the page size stayed is placed again alone when it keeps the width and height the last
//   full layout gave it and its new minimum width leaves the scroll bars as they are, which leaves every
//   other row where it was; anything else lays out every row. Owners that set rows one at a time and
//   ask for a layout after each (hover, status indicators) thus pay for the rows they changed, not for
//   the whole list.
// - Threads: GUI thread only; plain counts, no locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gui/window/window_parts.h"
#include "platform/gui/window/window_types.h"
#include "ui/toolkit/controls/control_messages.h"
#include "ui/toolkit/layout/aligned_wnd.h"
#include "ui/toolkit/skin/skin_painters.h"
#include "ui/toolkit/skin/skin_records.h"

namespace JUX {

class CJuxWndClassBase;
struct SkinnedClassInfo;

// ---- Messages and notifications -----------------------------------------------------------------------

inline constexpr UINT kGlSetRowCount = 1284;     // count / -> previous count
inline constexpr UINT kGlGetRowCount = 1285;     // -> count
inline constexpr UINT kGlSetOptions = 1286;      // change mask / GroupListOptions* -> 0, -1 without lParam
inline constexpr UINT kGlGetOptions = 1287;      // -> GroupListOptions* (the list's own)
inline constexpr UINT kGlLayout = 1288;          // -> 0
inline constexpr UINT kGlSetCell = 1289;         // cell id / GroupListItemInfo* -> 0, 1 on a bad id
inline constexpr UINT kGlGetCell = 1290;         // cell id -> GroupListItemInfo* or 0
inline constexpr UINT kGlInsertRow = 1291;       // position / GroupListRowInfo* -> 0, 1 without lParam
inline constexpr UINT kGlRemoveRow = 1292;       // row -> 0, 1 out of range
inline constexpr UINT kGlRemoveAllRows = 1293;   // -> 0
inline constexpr UINT kGlSetRow = 1294;          // row / GroupListRowInfo* -> 0, 1 on a bad row
inline constexpr UINT kGlGetRow = 1295;          // row -> GroupListRowInfo* (the row's own) or 0
inline constexpr UINT kGlGetCellText = 1296;     // cell id -> const WCHAR* or 0
inline constexpr UINT kGlGetCellRect = 1297;     // cell id / RECT* -> 0, 1 when hidden, -1 without lParam
inline constexpr UINT kGlSelectRow = 1298;       // row (negative: none) -> 0, 1 without selection or rows
inline constexpr UINT kGlGetSelectedRow = 1299;  // -> row or -1
inline constexpr UINT kGlStartEdit = 1300;       // cell id -> 0
inline constexpr UINT kGlEndEdit = 1301;         // 1 commit, 0 cancel / the edit window or 0 -> 0
inline constexpr UINT kGlHitTest = 1302;         // x / y (client) -> cell id
inline constexpr UINT kGlGetScrollPos = 1303;    // - / POINT* -> 0
inline constexpr UINT kGlSetMaxSize = 1189;      // - / SIZE* -> 0

inline constexpr UINT kGlnEditStarting = 1305;
inline constexpr UINT kGlnEditCommitted = 1306;
inline constexpr UINT kGlnClick = 1307;
inline constexpr UINT kGlnDoubleClick = 1308;
inline constexpr UINT kGlnRightClick = 1309;
inline constexpr UINT kGlnHotChanged = 1310;
inline constexpr UINT kGlnSelectionChanged = 1311;
inline constexpr UINT kGlnScrollBarsChanged = 1312;

// Posted to itself when the list is destroyed (wParam 0, lParam kGlRepaintToken); with that lParam
// the message only asks for a repaint.
inline constexpr UINT kGlDeferredRepaint = kMsgDeferredNotify;
inline constexpr LPARAM kGlRepaintToken = 0x10003;

inline constexpr uint32_t kGlNone = 0xFFFFFFFFu;
inline constexpr uint32_t kGlRowCell = 255;
constexpr uint32_t GlCellId(int32_t row, int32_t cell) {
    return static_cast<uint32_t>(row) * 256u + static_cast<uint32_t>(cell);
}
constexpr int32_t GlRowOf(uint32_t id) { return id >= 0xFFFFFF00u ? -1 : static_cast<int32_t>(id >> 8); }
constexpr int32_t GlCellOf(uint32_t id) { return static_cast<int32_t>(id & 0xFF); }

// Options word.
enum GroupListOptionBits : uint32_t {
    kGlNotifySelf = 0x1,
    kGlRowSelection = 0x2,
    kGlHotTracking = 0x4,
    kGlToolTipFromText = 0x8,
    kGlLayoutAtOnce = 0x10,
    kGlSelectionIntoView = 0x20,
    kGlNoHScroll = 0x40,
    kGlHitGroups = 0x80,
    kGlWheelSnaps = 0x100,
};

// Cell kinds (flags bits 0-3).
enum GroupListCellKind : uint32_t {
    kGlText = 0,
    kGlClickable = 1,
    kGlLink = 2,  // clickable with the hand cursor
    kGlEditable = 3,
    kGlProgress = 4,
    kGlGroupStart = 5,
    kGlGroupEnd = 6,
};

// Text flags.
enum GroupListTextFlags : uint32_t {
    kGlEllipsisMask = 0x3,  // 1 end, 2 path, 3 the painter's own; any of them: the text is not measured
    kGlMultiLine = 0x10,
    kGlAlignMask = 0x300,  // 0x100 centre, 0x200 right
    kGlProgressNoText = 0x1000,
};

// ---- Records ------------------------------------------------------------------------------------------

// A cell's (or row's) layout description: layout style bits (0x1 visible, 0x2 enabled, ...),
// weights and margins.
struct GroupListCellRect {
    uint32_t style = 0;
    uint32_t hWeight = 0;
    uint32_t vWeight = 0;
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// A progress cell's record, shared between copies of the cell.
struct GroupListProgress : JUXGDI::SkinShared, JUXGDI::SkinProgressTextInfo {};

// A cell. The application fills them; the list keeps copies.
struct GroupListItemInfo {
    uint32_t flags = kGlGroupEnd;  // bits 0-3 the kind
    GroupListCellRect rect;
    int32_t minChars = 0;
    int32_t maxChars = 0;
    uint32_t extra1 = 0;  // kept, not read
    uint32_t extra2 = 0;
    int32_t fillerCount = 0;
    uint32_t textFlags = 0;
    std::u16string text;
    std::u16string toolTip;
    // What the cell is for whoever drives the program as a person would (one word, no blanks; empty:
    // the cell is described by its text alone).
    std::u16string name;
    int32_t imageList = 0;  // index into the image-list table
    int32_t imageIndex = -1;
    int32_t look = 0;                                 // index into the look table
    uint32_t painterArgument = JUXGDI::kSkinNoArrow;  // the arrow word of the painter
    int32_t editLook = 0;
    JUXGDI::SkinPtr<GroupListProgress> progress;  // kind 4
    uint32_t extra3 = 0;                          // kept, not read
    uint32_t extra4 = 0;

    uint32_t Kind() const { return flags & 0xF; }
};

// A row definition (1291, 1294) and a row's own data (1295).
struct GroupListRowInfo {
    std::vector<GroupListItemInfo> cells;
    GroupListCellRect rect;
};

// The options record (1286 reads the caller's, 1287 answers the list's own).
struct GroupListOptions {
    uint32_t options = 0;
    uint32_t mask = 0;  // read from the caller's record only
    JUXGDI::SkinBkDrawInfo background;
    std::vector<JUXGDI::SkinStateDrawInfo> looks;
    std::vector<JUXGDI::SkinPtr<JUXGDI::CSkinImage>> imageLists;
};
// 1286's change mask.
inline constexpr WPARAM kGlChangeOptions = 0x1;
inline constexpr WPARAM kGlChangeBackground = 0x10;
inline constexpr WPARAM kGlChangeLooks = 0x20;
inline constexpr WPARAM kGlChangeImageLists = 0x40;

// The notification record (lParam of WM_NOTIFY). Fields by code:
// - 1307, 1309: row, cell, x and y (content coordinates); 1308: row and cell (-1 for the row itself);
// - 1310: the new hot row and cell (-1 and null when none);
// - 1311: row and row data are the old selection, newRow and newRowData the new (-1 and null: none);
// - 1312: oldBars and newBars, the WS_VSCROLL | WS_HSCROLL bits before and after.
// Row and cell pointers are the list's own records, valid during the notification.
struct GroupListNotify {
    NMHDR hdr{};
    int32_t row = -1;
    GroupListRowInfo* rowData = nullptr;
    int32_t cell = -1;
    GroupListItemInfo* cellData = nullptr;
    int32_t x = 0;
    int32_t y = 0;
    int32_t newRow = -1;
    GroupListRowInfo* newRowData = nullptr;
    uint32_t oldBars = 0;
    uint32_t newBars = 0;
};

struct GroupListChoice {
    std::u16string text;
};

// The in-place edit's record (also the lParam of 1305 and 1306). During 1305 the owner may change
// the text, the limit, the keep-text flag and the choices.
struct GroupListEditInfo {
    NMHDR hdr{};
    int32_t row = -1;
    GroupListRowInfo* rowData = nullptr;
    int32_t cell = -1;
    GroupListItemInfo* cellData = nullptr;
    int32_t keepText = 0;  // set: the text is not read back at the end
    std::u16string text;
    int32_t textLimit = -1;
    int32_t choiceIndex = -1;
    std::vector<GroupListChoice> choices;
};

// ---- Layout items ---------------------------------------------------------------------------------------

// A cell's layout item: a container for group cells, otherwise a leaf with its measured size.
class CGLAWItem : public CAlignedWndCont {
public:
    CGLAWItem() : CAlignedWndCont(0) {}
    bool IsContainer() const override { return container; }
    bool GetSizeLimits(CAWSizeLimits& limits) override;

    bool container = false;
    CAWSizeLimits measured;
};

// A row: its data (in the GroupListRowInfo layout), its layout container and one item per cell.
// Counted; created with one reference.
class CGLRow : public CAlignedWndCont {
public:
    // The container part is a member-wise copy of `prototype` (which has no children and no parent).
    explicit CGLRow(const CAlignedWndCont& prototype) : CAlignedWndCont(prototype) {}
    CGLRow(const CGLRow&) = delete;
    CGLRow& operator=(const CGLRow&) = delete;

    void AddRef() { ++refs_; }
    void Release() {
        if (--refs_ == 0) delete this;
    }
    int32_t RefCount() const { return refs_; }

    // Keeps the sizes this calculation found, before any distribution changes them.
    void CalcSize() override;
    // Records where the full layout that just ran put the row (rows that take no part are not recorded).
    void RecordPlacement();
    // Places the row's cells again inside the rectangle of the last recorded placement, as a full layout
    // would place them now, and records the row's new minimum width. False, with nothing promised about
    // the cells' places, when the row's width, height or layout description would come out different
    // there: then only a full layout is right.
    bool PlaceAgain();
    // The minimum width of the recorded placement (0 when none): the content's width is the largest.
    int32_t PlacedMinWidth() const { return placement_.valid ? placement_.minWidth : 0; }

    GroupListRowInfo data;
    std::vector<CGLAWItem*> items;  // one per cell, owned
    bool changed = false;           // cells replaced since the last layout

private:
    ~CGLRow() override;
    struct Placement {
        bool valid = false;
        uint32_t style = 0;
        uint32_t hWeight = 0, vWeight = 0;
        int32_t margins[4] = {0, 0, 0, 0};
        int32_t minWidth = 0;
        CAWSizeCalcData placed;  // the sizes the list gave the row
    };
    int32_t refs_ = 1;
    CAWSizeCalcData calculated_;  // the last CalcSize's own result
    Placement placement_;
};

// The list's root container: the rows in order.
class CGLData : public CAlignedWndCont {
public:
    CGLData() : CAlignedWndCont(AWS_VISIBLE | AWS_ENABLED) {}
    // Measures one cell into its layout item.
    virtual void MeasureCell(const GroupListItemInfo& cell, CGLAWItem& item) = 0;
};

// The size a cell needs (kinds 0-4; others 0 x 0), with the looks and image lists of `options`.
SIZE MeasureGroupListCell(const GroupListItemInfo& cell, const GroupListOptions& options,
                          const JUXGDI::CSkinData& skin);
// The DrawTextW format of a cell's text flags.
UINT GroupListTextFormat(uint32_t textFlags);

// ---- The control ------------------------------------------------------------------------------------------

class CJuxWndClassGroupList : public CGLData, public vesku::platform::gui::WindowPartsSource {
public:
    static SkinnedClassInfo& Class();
    CJuxWndClassGroupList();
    ~CJuxWndClassGroupList() override;
    uint32_t Traits(DWORD) const { return 0x102; }
    bool Own(CJuxWndClassBase& self, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    void Paint(CJuxWndClassBase& self, JUXGDI::SkinPaintSurface& surface);
    void ScrollTo(CJuxWndClassBase& self, int code, int position, bool vertical);
    void MeasureCell(const GroupListItemInfo& cell, CGLAWItem& item) override;
    // The visible cells a person can point at, clipped to the client area: every cell of kinds 0-4 that
    // is clickable, editable, a progress bar, or has a name, a text or an image; spacers and group
    // marks are left out. Role "GroupListCell", ".<name>" after it for a named cell; the id is the
    // cell id; an editable cell shows no text (it may be what the user typed). The parts observer
    // hears of a change whenever the list asks for a repaint or a scroll update.
    void DescribeParts(HWND window, std::vector<vesku::platform::gui::WindowPart>* parts) override;

    // Views for tests and benchmarks.
    int32_t RowCount() const { return static_cast<int32_t>(rows_.size()); }
    const CGLRow* Row(int32_t index) const { return rows_[static_cast<size_t>(index)]; }
    int32_t ContentWidth() const { return contentWidth_; }
    int32_t ContentHeight() const { return contentHeight_; }
    POINT ScrollPosition() const { return POINT{scrollX_, scrollY_}; }
    uint32_t HotCell() const { return hot_; }
    HWND EditWindow() const { return edit_; }
    // The rows a paint of the current page covers: [first, last), indexes into the rows.
    std::pair<int32_t, int32_t> VisibleRows();
    // Cells painted by the last paint.
    int32_t PaintedCells() const { return paintedCells_; }
    // Layouts so far: of every row, and of changed rows placed again alone.
    struct LayoutCounts {
        int64_t full = 0;
        int64_t rowsAlone = 0;
    };
    const LayoutCounts& Layouts() const { return layouts_; }
    // The hit test at a content point.
    uint32_t HitTest(POINT content);

private:
    struct PressState {
        int32_t mode = 0;  // 0 none, 1 edit, 2 click
        uint32_t cell = kGlNone;
        POINT point{-1, -1};
    };

    HWND Window() const;
    CJuxWndClassBase& Self() const;
    // API (group_list_api.cpp).
    bool ApiMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    LRESULT SetRowCount(size_t count);
    LRESULT SetOptions(WPARAM change, const GroupListOptions* record);
    LRESULT SetCell(uint32_t id, const GroupListItemInfo* cell);
    LRESULT InsertRow(size_t position, const GroupListRowInfo* info);
    LRESULT RemoveRow(size_t index);
    LRESULT SetRow(size_t index, const GroupListRowInfo* info);
    LRESULT CellRect(uint32_t id, RECT* rect);
    GroupListItemInfo* FindCell(uint32_t id);
    CGLAWItem* FindItem(uint32_t id);
    // Rows, options or anything a full layout depends on changed.
    void Changed();
    // Only the cells of the row changed; `wasShown`: whether the row showed before.
    void RowChanged(size_t index, bool wasShown);
    static bool Shown(const CGLRow& row);
    CGLRow* NewRow(const GroupListRowInfo& info);
    void BuildRow(CGLRow& row);
    void ReleaseRows();
    // Layout and scrolling (group_list.cpp).
    void Layout();
    // Places the changed rows alone; false when only a full layout is right.
    bool PlaceChangedRows();
    void PlaceRows();
    bool UpdateScrollBars();
    // The scroll bars (WS_VSCROLL | WS_HSCROLL) content of this width and the current height needs.
    DWORD WantedBars(int32_t contentWidth) const;
    void SetScrollInfos();
    void SetScroll(bool vertical, int64_t position);
    int32_t MaxScroll(bool vertical) const;
    void ScrollRowIntoView(int32_t row);
    void RebuildPlaced();
    int32_t RowsPerPage() const;
    int32_t AverageRowHeight() const;
    void Repaint();
    // Selection, hot cell, mouse, keys (group_list_input.cpp).
    bool SelectRow(int32_t row, bool relative);
    void ClearSelection();
    void OnMouseMoveClient(POINT client);
    void OnMouseLeaveClient();
    void OnLeftDown(POINT client);
    void OnLeftUp(POINT client);
    void OnDoubleClick(POINT client);
    void OnRightDown(POINT client);
    void OnWheel(int delta);
    bool OnKeyDown(WPARAM key);
    void OnSetCursor();
    void EndPress();
    bool CellEnabled(uint32_t id);
    // Notifications.
    void Notify(UINT code, GroupListNotify* record);
    void NotifyCell(UINT code, uint32_t id, POINT point);
    // The in-place edit (group_list_edit.cpp).
    void StartEdit(uint32_t id);
    void EndEdit(bool commit, HWND from);
    void DestroyEdit();
    // Painting.
    int32_t CellState(int32_t row, int32_t cell, const CGLAWItem& item) const;
    void PaintCell(JUXGDI::SkinPaintSurface& surface, const JUXGDI::CSkinData& skin, int32_t row, int32_t cell);
    const JUXGDI::SkinStateDrawInfo& Look(int32_t index) const;
    const JUXGDI::CSkinImage* ImageList(int32_t index) const;
    void LoadSkinItems();

    std::vector<CGLRow*> rows_;
    GroupListOptions options_;
    int32_t selected_ = -1;
    uint32_t hot_ = kGlNone;
    POINT hotPoint_{-1, -1};
    PressState press_;
    int32_t contentWidth_ = 0, contentHeight_ = 0;
    int32_t pageWidth_ = 0, pageHeight_ = 0;
    int32_t availWidth_ = 0, availHeight_ = 0;
    int32_t scrollX_ = 0, scrollY_ = 0;
    int32_t maxWidth_ = 0, maxHeight_ = 0;
    GroupListEditInfo editInfo_;
    HWND edit_ = nullptr;
    bool inScrollUpdate_ = false;
    // Indexes of the rows placed by the last layout with a height, in order; rebuilt after changes.
    std::vector<int32_t> placed_;
    bool placedDirty_ = true;
    int32_t paintedCells_ = 0;
    // Whether the rows' recorded placements still hold for what is not in changedRows_: cleared by
    // anything that moves rows (count, insertions, removals, options) and set by a full layout.
    bool placementsHold_ = false;
    std::vector<int32_t> changedRows_;
    LayoutCounts layouts_;
};

// The in-place edit's class: registered on first use (a superclass of "JUX_VESKU_Edit").
bool RegisterGroupListItemEditClass();

}  // namespace JUX
