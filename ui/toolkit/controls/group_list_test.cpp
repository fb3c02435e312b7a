/*
 * Drives the group list through its window messages, as an owner would, and checks its answers,
 * notifications, scrolling, editing and painting. The fixture puts the list in a parent window
 * whose handler copies each WM_NOTIFY into notes_, since the pointers it carries are good only
 * during the call. Cell rectangles come back in content coordinates, and the scroll position is
 * subtracted to get a mouse point. SetUp makes the list lay itself out at once; a test that sets
 * the options to 0 sends kGlLayout itself. Posted work, such as an edit's end request, takes
 * effect only when messages are pumped.
 */
#include "ui/toolkit/controls/group_list.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/gui/controls/dialog.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/input.h"
#include "platform/gui/window/message_source.h"
#include "platform/gui/window/window_parts.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/controls/measure_text.h"
#include "ui/toolkit/skin/skin_frame.h"

namespace JUX {
namespace {

using test::SkinnedWindows;
using vesku::test::MessageSpy;
using vesku::test::PumpMessages;

// Both bits are needed for a cell that can be pressed: without AWS_VISIBLE it takes no place,
// without AWS_ENABLED it ignores the button.
constexpr uint32_t kVisibleEnabled = AWS_VISIBLE | AWS_ENABLED;
constexpr int kThumbPosition = 4;  // SB_THUMBPOSITION
constexpr int32_t kNoLook = 99;    // past the look table: no frame, so sizes are the text's

// The kind goes into the flags, and both looks point past the table, so no frame insets disturb
// the sizes the tests work out.
GroupListItemInfo Cell(uint32_t kind, std::u16string text, uint32_t style = kVisibleEnabled, uint32_t hWeight = 0) {
    GroupListItemInfo cell;
    cell.flags = kind;
    cell.rect = GroupListCellRect{style, hWeight, 0, 0, 0, 0, 0};
    cell.text = std::move(text);
    cell.look = kNoLook;
    cell.editLook = kNoLook;
    return cell;
}

// A horizontal row filling the width; `bottom` pixels below its cells.
GroupListRowInfo Row(std::vector<GroupListItemInfo> cells, int32_t bottom = 0) {
    return GroupListRowInfo{std::move(cells),
                            GroupListCellRect{kVisibleEnabled | AWS_HORIZONTAL, 1, 0, 0, 0, 0, bottom}};
}

// What a notification carried, copied during the call.
struct Seen {
    UINT code = 0;
    HWND from = nullptr;
    // -1 matches what the list reports for no row and no cell.
    int32_t row = -1, cell = -1, x = 0, y = 0, newRow = -1;
    uint32_t oldBars = 0, newBars = 0;
    // True when the pointer in the notification equals the one the list answers for the same
    // index, so the record is the list's own and not a copy.
    bool rowIsTheListsOwn = false;
    bool cellIsTheListsOwn = false;
    std::u16string cellText;
    std::u16string editText;
    // Starts at -2, because -1 is a real answer: the committed text matched none of the choices.
    int32_t choiceIndex = -2;
};

// Owns the parent window and the list in it, records the notifications, and offers short forms of
// the messages the tests send most.
class GroupList : public SkinnedWindows {
protected:
    void SetUp() override {
        SkinnedWindows::SetUp();
        parent_ = vesku::test::CreateTestWindow(
            0, WS_POPUP | WS_VISIBLE, nullptr,
            [this](HWND, UINT message, WPARAM, LPARAM lParam) -> std::optional<LRESULT> {
                // Messages other than WM_NOTIFY get no answer here and fall through to the test
                // window's default handling.
                if (message != WM_NOTIFY) return std::nullopt;
                OnNotify(reinterpret_cast<NMHDR*>(lParam));
                return 0;
            },
            RECT{0, 0, 400, 400});
        list_ = Make(u"JUX_VESKU_GroupList", WS_CHILD | WS_VISIBLE, {10, 10, 210, 110}, parent_);
        ASSERT_NE(nullptr, list_);
        SetOptions(kGlLayoutAtOnce);
    }
    void TearDown() override {
        // Takes the list with it as its child, so a test that already destroyed the list needs no
        // special case.
        DestroyWindow(parent_);
        SkinnedWindows::TearDown();
    }

    void OnNotify(NMHDR* header) {
        // Runs before anything is recorded, so a test can remove rows inside the notification and
        // still read the record it was given.
        if (onNotify_) onNotify_(header);
        Seen seen;
        seen.code = header->code;
        seen.from = header->hwndFrom;
        // Both records begin with an NMHDR, and the code tells which one it is; the two edit codes
        // carry a GroupListEditInfo, the others a GroupListNotify.
        if (header->code == kGlnEditStarting || header->code == kGlnEditCommitted) {
            auto* edit = reinterpret_cast<GroupListEditInfo*>(header);
            seen.row = edit->row;
            seen.cell = edit->cell;
            seen.editText = edit->text;
            seen.choiceIndex = edit->choiceIndex;
            // Called after the text was copied: editText keeps what the list offered, while the
            // hook's changes go back to the list through the record.
            if (header->code == kGlnEditStarting && onEditStarting_) onEditStarting_(*edit);
        } else {
            auto* n = reinterpret_cast<GroupListNotify*>(header);
            seen.row = n->row;
            seen.cell = n->cell;
            seen.x = n->x;
            seen.y = n->y;
            seen.newRow = n->newRow;
            seen.oldBars = n->oldBars;
            seen.newBars = n->newBars;
            // Pointers are the list's own records while the call lasts.
            seen.rowIsTheListsOwn =
                n->rowData != nullptr && n->rowData == reinterpret_cast<GroupListRowInfo*>(SendMessageW(
                                                           list_, kGlGetRow, static_cast<WPARAM>(n->row), 0));
            seen.cellIsTheListsOwn =
                n->cellData != nullptr && n->cellData == reinterpret_cast<GroupListItemInfo*>(SendMessageW(
                                                             list_, kGlGetCell, GlCellId(n->row, n->cell), 0));
            if (n->cellData != nullptr) seen.cellText = n->cellData->text;
            // For a selection change rowData is the row being left. When a row is being entered,
            // the check is made on that one instead and replaces the earlier result.
            if (header->code == kGlnSelectionChanged && n->newRowData != nullptr) {
                seen.rowIsTheListsOwn =
                    n->newRowData == reinterpret_cast<GroupListRowInfo*>(SendMessageW(list_, kGlGetRow, n->newRow, 0));
            }
        }
        notes_.push_back(seen);
    }
    // The notifications with one code, in the order they came.
    std::vector<Seen> Notes(UINT code) const {
        std::vector<Seen> out;
        for (const Seen& s : notes_)
            if (s.code == code) out.push_back(s);
        return out;
    }

    CJuxWndClass<CJuxWndClassGroupList>& List() {
        return *dynamic_cast<CJuxWndClass<CJuxWndClassGroupList>*>(&Object(list_));
    }
    void SetOptions(uint32_t bits) {
        // Starts from a copy of the current record, so only the option bits differ from what the
        // list has.
        GroupListOptions record = *reinterpret_cast<GroupListOptions*>(SendMessageW(list_, kGlGetOptions, 0, 0));
        // A full mask makes the list take over the given bits exactly, clearing those not named. A
        // test that still wants layouts at once has to pass kGlLayoutAtOnce again.
        record.mask = 0xFFFFFFFFu;
        record.options = bits;
        ASSERT_EQ(0, SendMessageW(list_, kGlSetOptions, kGlChangeOptions, reinterpret_cast<LPARAM>(&record)));
    }
    void Append(const GroupListRowInfo& row) {
        // An index past the end appends, so callers need not know the row count.
        ASSERT_EQ(0, SendMessageW(list_, kGlInsertRow, 100000, reinterpret_cast<LPARAM>(&row)));
    }
    void AppendRows(int count, int32_t bottom = 0) {
        for (int i = 0; i < count; ++i) {
            // The letters repeat after 26 rows: row 0 and row 26 are both "row a". Tests that tell
            // rows apart by text keep to neighbours or short lists.
            Append(Row({Cell(kGlText, u"row " + std::u16string(1, static_cast<char16_t>(u'a' + i % 26))),
                        Cell(kGlClickable, u"go")},
                       bottom));
        }
    }
    // In content coordinates, which do not change with scrolling. The check is an EXPECT because
    // gtest's ASSERT cannot be used in a function that returns a value.
    RECT CellRect(uint32_t id) {
        RECT r{};
        EXPECT_EQ(0, SendMessageW(list_, kGlGetCellRect, id, reinterpret_cast<LPARAM>(&r))) << id;
        return r;
    }
    POINT ScrollPos() {
        POINT p{};
        SendMessageW(list_, kGlGetScrollPos, 0, reinterpret_cast<LPARAM>(&p));
        return p;
    }
    // The client point at the middle of a cell.
    LPARAM At(uint32_t id) {
        const RECT r = CellRect(id);
        const POINT scroll = ScrollPos();
        return MAKELPARAM((r.left + r.right) / 2 - scroll.x, (r.top + r.bottom) / 2 - scroll.y);
    }
    int32_t Selected() { return static_cast<int32_t>(SendMessageW(list_, kGlGetSelectedRow, 0, 0)); }
    // Sent straight to the list, so the dialog manager has no say; what the list asks of it has
    // its own test.
    void Key(WPARAM key) { SendMessageW(list_, WM_KEYDOWN, key, 0); }
    void Wheel(int notches) {
        // Positive notches scroll down: Wheel(1) sends a delta of -WHEEL_DELTA, which OnWheel
        // turns back into 1.
        SendMessageW(list_, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA * notches)), 0);
    }
    int32_t RowHeight(int32_t row) {
        // kGlRowCell names the row itself in place of one of its cells.
        const RECT r = CellRect(GlCellId(row, kGlRowCell));
        return r.bottom - r.top;
    }
    int32_t ClientHeight() {
        // The client area starts at 0, so its bottom is the height. It is asked for each time
        // because a horizontal bar makes it smaller.
        RECT c{};
        GetClientRect(list_, &c);
        return c.bottom;
    }

    HWND parent_ = nullptr;
    HWND list_ = nullptr;
    std::vector<Seen> notes_;
    // Lets a test play the owner that fills in choices, a limit or keepText before the edit opens.
    std::function<void(GroupListEditInfo&)> onEditStarting_;
    // Sees every notification first, whatever its code, so a hook has to check the code itself.
    std::function<void(NMHDR*)> onNotify_;
};

TEST_F(GroupList, ApiMessagesAnswerTheirTable) {
    AppendRows(3);
    GroupListItemInfo cell = Cell(kGlText, u"x");
    GroupListRowInfo row = Row({Cell(kGlText, u"x")});
    // The fourth row, with a second cell that is not visible; it gives the table a cell that
    // exists but has no place.
    GroupListRowInfo hiddenCellRow = Row({Cell(kGlText, u"seen"), Cell(kGlText, u"hidden", AWS_ENABLED)});
    Append(hiddenCellRow);
    RECT rect{};
    const struct {
        const char* what;
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        LRESULT result;
    } cases[] = {
        {"1284 with the same count", kGlSetRowCount, 4, 0, 4},
        {"1285 the count", kGlGetRowCount, 0, 0, 4},
        {"1286 without lParam", kGlSetOptions, kGlChangeOptions, 0, -1},
        {"1289 with a bad cell", kGlSetCell, GlCellId(0, 5), reinterpret_cast<LPARAM>(&cell), 1},
        {"1289 with a bad row", kGlSetCell, GlCellId(9, 0), reinterpret_cast<LPARAM>(&cell), 1},
        {"1289 without a cell", kGlSetCell, GlCellId(0, 0), 0, 1},
        {"1289 on the row itself", kGlSetCell, GlCellId(0, kGlRowCell), reinterpret_cast<LPARAM>(&cell), 1},
        {"1290 a bad cell", kGlGetCell, GlCellId(0, 2), 0, 0},
        {"1291 without lParam", kGlInsertRow, 0, 0, 1},
        {"1292 out of range", kGlRemoveRow, 4, 0, 1},
        {"1294 out of range", kGlSetRow, 4, reinterpret_cast<LPARAM>(&row), 1},
        {"1294 without lParam", kGlSetRow, 0, 0, 1},
        {"1295 out of range", kGlGetRow, 4, 0, 0},
        {"1296 a bad cell", kGlGetCellText, GlCellId(7, 0), 0, 0},
        {"1297 without lParam", kGlGetCellRect, GlCellId(0, 0), 0, -1},
        {"1297 a hidden cell", kGlGetCellRect, GlCellId(3, 1), reinterpret_cast<LPARAM>(&rect), 1},
        {"1297 a visible cell", kGlGetCellRect, GlCellId(3, 0), reinterpret_cast<LPARAM>(&rect), 0},
        {"1298 without row selection", kGlSelectRow, 0, 0, 1},
        {"1299 without row selection", kGlGetSelectedRow, 0, 0, -1},
        {"1302 below the rows", kGlHitTest, 5, 95, static_cast<LRESULT>(0xFFFFFFFFu)},
        {"1302 on a cell", kGlHitTest, 2, 2, static_cast<LRESULT>(GlCellId(0, 0))},
    };
    // The cases share one list and run in order. The bad requests must leave the rows alone for
    // the later ones to hold, which the count after the loop confirms.
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, SendMessageW(list_, c.message, c.wParam, c.lParam)) << c.what;
    }
    EXPECT_EQ(4, SendMessageW(list_, kGlGetRowCount, 0, 0)) << "no failure changed the rows";
    // A wParam of 0 is row 0, cell 0.
    EXPECT_EQ(u"row a", std::u16string(reinterpret_cast<const WCHAR*>(SendMessageW(list_, kGlGetCellText, 0, 0))));

    // 1291 beyond the end appends; 1292 closes the gap; 1284 trims and grows; 1293 empties.
    const GroupListRowInfo last = Row({Cell(kGlText, u"last")});
    // With four rows, index 77 lands at 4.
    ASSERT_EQ(0, SendMessageW(list_, kGlInsertRow, 77, reinterpret_cast<LPARAM>(&last)));
    EXPECT_EQ(5, SendMessageW(list_, kGlGetRowCount, 0, 0));
    EXPECT_EQ(u"last", reinterpret_cast<GroupListRowInfo*>(SendMessageW(list_, kGlGetRow, 4, 0))->cells[0].text);
    ASSERT_EQ(0, SendMessageW(list_, kGlRemoveRow, 0, 0));
    EXPECT_EQ(u"row b", reinterpret_cast<GroupListRowInfo*>(SendMessageW(list_, kGlGetRow, 0, 0))->cells[0].text);
    // The answer is the count before the change: 4 when trimming to 2, then 2 when growing to 6.
    EXPECT_EQ(4, SendMessageW(list_, kGlSetRowCount, 2, 0));
    EXPECT_EQ(2, SendMessageW(list_, kGlSetRowCount, 6, 0));
    EXPECT_EQ(6, SendMessageW(list_, kGlGetRowCount, 0, 0));
    // Rows added by growing the count have no cells until they are set.
    EXPECT_TRUE(reinterpret_cast<GroupListRowInfo*>(SendMessageW(list_, kGlGetRow, 5, 0))->cells.empty());
    EXPECT_EQ(0, SendMessageW(list_, kGlRemoveAllRows, 0, 0));
    EXPECT_EQ(0, SendMessageW(list_, kGlGetRowCount, 0, 0));
}

// An owner that replaces a row's cells (1294) without asking for a layout, then asks where a cell is, gets
// the cell's laid-out place (as after 1288), not an empty rectangle at the list's corner.
TEST_F(GroupList, ACellOfARowJustReplacedAnswersItsLaidOutRectangle) {
    SetOptions(0);  // layouts only when asked, as the share list sets it up
    AppendRows(3);
    ASSERT_EQ(0, SendMessageW(list_, kGlLayout, 0, 0));
    // The place after a full layout, kept to show later that the replaced row did not move.
    const RECT before = CellRect(GlCellId(1, 1));
    ASSERT_GT(before.bottom, before.top);
    const GroupListRowInfo again = Row({Cell(kGlText, u"row b, rebuilt"), Cell(kGlClickable, u"go")});
    ASSERT_EQ(0, SendMessageW(list_, kGlSetRow, 1, reinterpret_cast<LPARAM>(&again)));
    // Asked before any layout message, which is the point of the test: the list has to work out
    // the place on its own.
    const RECT asked = CellRect(GlCellId(1, 1));
    // A requested layout gives the reference rectangle that the early answer must equal on all
    // four sides.
    ASSERT_EQ(0, SendMessageW(list_, kGlLayout, 0, 0));
    const RECT laid = CellRect(GlCellId(1, 1));
    EXPECT_GT(asked.bottom, asked.top) << "an empty rectangle";
    EXPECT_EQ(laid.left, asked.left);
    EXPECT_EQ(laid.top, asked.top);
    EXPECT_EQ(laid.right, asked.right);
    EXPECT_EQ(laid.bottom, asked.bottom);
    EXPECT_EQ(before.top, asked.top) << "the row stays where it was";
}

TEST_F(GroupList, OptionsChangeOnlyTheMaskedBitsAndTheTablesAsked) {
    auto* own = reinterpret_cast<GroupListOptions*>(SendMessageW(list_, kGlGetOptions, 0, 0));
    ASSERT_EQ(3u, own->looks.size()) << "Item, MainCont and ItemEdit";
    GroupListOptions record;
    // Two option bits are given but the mask names only kGlRowSelection, so kGlWheelSnaps must be
    // ignored and the kGlLayoutAtOnce set earlier must survive.
    record.options = kGlRowSelection | kGlWheelSnaps;
    record.mask = kGlRowSelection;
    // One look against the three the list holds, so the size of the table shows whether it was
    // replaced.
    record.looks = {JUXGDI::SkinStateDrawInfo{}};
    ASSERT_EQ(0, SendMessageW(list_, kGlSetOptions, kGlChangeOptions, reinterpret_cast<LPARAM>(&record)));
    EXPECT_EQ(kGlLayoutAtOnce | kGlRowSelection, own->options);
    EXPECT_EQ(3u, own->looks.size()) << "the look table was not in the change mask";
    ASSERT_EQ(0, SendMessageW(list_, kGlSetOptions, kGlChangeLooks, reinterpret_cast<LPARAM>(&record)));
    EXPECT_EQ(1u, own->looks.size());
    // The list changes its record in place, so a pointer fetched earlier keeps showing the current
    // options.
    EXPECT_EQ(own, reinterpret_cast<GroupListOptions*>(SendMessageW(list_, kGlGetOptions, 0, 0)));
}

TEST_F(GroupList, ARowWithAGroupNestsTheCellsUpToTheGroupEnd) {
    // The horizontal weight makes the group wider than its two texts, which leaves the free space
    // that the hit test below needs.
    GroupListItemInfo group = Cell(kGlGroupStart, u"", kVisibleEnabled | AWS_HORIZONTAL, 1);
    Append(
        Row({group, Cell(kGlText, u"one"), Cell(kGlText, u"two"), Cell(kGlGroupEnd, u""), Cell(kGlClickable, u"go")}));
    const CGLRow& row = *List().Row(0);
    // Items run parallel to the five cells, group end included, while Children() shows the
    // nesting. A cell's index therefore stays valid whatever group it is in.
    ASSERT_EQ(5u, row.items.size());
    EXPECT_TRUE(row.items[0]->IsContainer());
    EXPECT_FALSE(row.items[4]->IsContainer());
    // The group's own texts hang under the group and the end marker under nothing, so the row has
    // two direct children.
    ASSERT_EQ(2u, row.Children().size()) << "the group and the clickable cell";
    EXPECT_EQ(row.items[0], row.Children()[0]);
    EXPECT_EQ(row.items[4], row.Children()[1]);
    ASSERT_EQ(2u, row.items[0]->Children().size());
    EXPECT_EQ(row.items[1], row.items[0]->Children()[0]);
    EXPECT_EQ(row.items[2], row.items[0]->Children()[1]);
    // In place: the texts inside the group, side by side, the clickable cell after it.
    const RECT g = CellRect(GlCellId(0, 0)), one = CellRect(GlCellId(0, 1)), two = CellRect(GlCellId(0, 2)),
               go = CellRect(GlCellId(0, 4));
    EXPECT_LE(g.left, one.left);
    EXPECT_LE(one.right, two.left);
    EXPECT_LE(two.right, g.right);
    EXPECT_LE(g.right, go.left);
    RECT end{};
    EXPECT_EQ(1, SendMessageW(list_, kGlGetCellRect, GlCellId(0, 3), reinterpret_cast<LPARAM>(&end)))
        << "the group end takes no place";
    // A point in the group but on no inner cell: the row, or the group with option 0x80.
    const LPARAM free = MAKELPARAM((two.right + g.right) / 2, (g.top + g.bottom) / 2);
    // Makes sure there is free space at all; otherwise the point could land on the text.
    ASSERT_LT(two.right + 1, g.right);
    EXPECT_EQ(static_cast<LRESULT>(GlCellId(0, kGlRowCell)),
              SendMessageW(list_, kGlHitTest, LOWORD(free), HIWORD(free)));
    SetOptions(kGlLayoutAtOnce | kGlHitGroups);
    EXPECT_EQ(static_cast<LRESULT>(GlCellId(0, 0)), SendMessageW(list_, kGlHitTest, LOWORD(free), HIWORD(free)));
    // The option matters only where no inner cell is hit: a text inside the group still answers
    // for itself.
    EXPECT_EQ(static_cast<LRESULT>(GlCellId(0, 2)),
              SendMessageW(list_, kGlHitTest, (two.left + two.right) / 2, (two.top + two.bottom) / 2));
}

TEST_F(GroupList, NotificationsCarryTheListsOwnRecordsDuringTheCall) {
    // Six pixels under the cells give each row a strip that belongs to the row but to no cell.
    Append(Row({Cell(kGlText, u"name"), Cell(kGlClickable, u"open")}, 6));
    Append(Row({Cell(kGlText, u"other"), Cell(kGlLink, u"link")}, 6));
    // 1307: press and release on the clickable cell.
    SendMessageW(list_, WM_LBUTTONDOWN, MK_LBUTTON, At(GlCellId(0, 1)));
    SendMessageW(list_, WM_LBUTTONUP, 0, At(GlCellId(0, 1)));
    // 1308: double click on a text cell and on the row beside its cells; 1309: right button.
    SendMessageW(list_, WM_LBUTTONDBLCLK, MK_LBUTTON, At(GlCellId(1, 0)));
    const RECT row1 = CellRect(GlCellId(1, kGlRowCell));
    // Two pixels in from the row's lower right corner, within the strip under the cells, so the
    // row itself is hit.
    SendMessageW(list_, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(row1.right - 2, row1.bottom - 2));
    SendMessageW(list_, WM_RBUTTONDOWN, MK_RBUTTON, At(GlCellId(1, 1)));
    // 1310: the hot cell, then nothing.
    POINT over{5, (CellRect(GlCellId(0, 0)).top + CellRect(GlCellId(0, 0)).bottom) / 2};
    // The first move goes from no hot cell to cell 0 and the second off the rows, which makes two
    // changes to report.
    SendMessageW(list_, kMsgMouseMoveClient, 0, reinterpret_cast<LPARAM>(&over));
    POINT below{5, 95};
    SendMessageW(list_, kMsgMouseMoveClient, 0, reinterpret_cast<LPARAM>(&below));
    // 1311: the selection.
    SetOptions(kGlLayoutAtOnce | kGlRowSelection);
    ASSERT_EQ(0, SendMessageW(list_, kGlSelectRow, 1, 0));

    const auto click = Notes(kGlnClick);
    ASSERT_EQ(1u, click.size());
    EXPECT_EQ(0, click[0].row);
    EXPECT_EQ(1, click[0].cell);
    EXPECT_EQ(u"open", click[0].cellText);
    EXPECT_TRUE(click[0].rowIsTheListsOwn && click[0].cellIsTheListsOwn);
    EXPECT_EQ(list_, click[0].from);
    const auto doubles = Notes(kGlnDoubleClick);
    ASSERT_EQ(2u, doubles.size());
    EXPECT_EQ(0, doubles[0].cell);
    EXPECT_TRUE(doubles[0].cellIsTheListsOwn);
    EXPECT_EQ(1, doubles[1].row);
    // -1 stands for the row itself.
    EXPECT_EQ(-1, doubles[1].cell) << "the row itself";
    const auto right = Notes(kGlnRightClick);
    ASSERT_EQ(1u, right.size());
    EXPECT_EQ(u"link", right[0].cellText);
    const RECT link = CellRect(GlCellId(1, 1));
    // The reported point is in content coordinates, and the press was at the middle of the cell.
    EXPECT_EQ((link.left + link.right) / 2, right[0].x);
    const auto hot = Notes(kGlnHotChanged);
    ASSERT_EQ(2u, hot.size());
    EXPECT_EQ(0, hot[0].row);
    EXPECT_EQ(0, hot[0].cell);
    EXPECT_TRUE(hot[0].cellIsTheListsOwn);
    EXPECT_EQ(-1, hot[1].row);
    EXPECT_EQ(-1, hot[1].cell);
    const auto selection = Notes(kGlnSelectionChanged);
    ASSERT_EQ(1u, selection.size());
    // Nothing was selected before, so there is no row being left.
    EXPECT_EQ(-1, selection[0].row);
    EXPECT_EQ(1, selection[0].newRow);
    // For this code OnNotify compares the row being entered.
    EXPECT_TRUE(selection[0].rowIsTheListsOwn);
}

TEST_F(GroupList, ARowRemovedDuringItsNotificationStaysReadableUntilTheCallEnds) {
    AppendRows(3);
    std::u16string readAfterRemoval;
    onNotify_ = [&](NMHDR* header) {
        if (header->code != kGlnClick) return;
        // Empties the list while its notification is still being handled. The list must hold a
        // reference to the row, or the two reads that follow would touch freed memory.
        SendMessageW(list_, kGlRemoveAllRows, 0, 0);
        const auto* n = reinterpret_cast<GroupListNotify*>(header);
        readAfterRemoval = n->cellData->text + u"/" + n->rowData->cells[0].text;
    };
    SendMessageW(list_, WM_LBUTTONDOWN, MK_LBUTTON, At(GlCellId(1, 1)));
    SendMessageW(list_, WM_LBUTTONUP, 0, At(GlCellId(1, 1)));
    EXPECT_EQ(u"go/row b", readAfterRemoval);
    EXPECT_EQ(0, SendMessageW(list_, kGlGetRowCount, 0, 0));
    // The same for the selection's two rows.
    AppendRows(3);
    SetOptions(kGlLayoutAtOnce | kGlRowSelection);
    ASSERT_EQ(0, SendMessageW(list_, kGlSelectRow, 0, 0));
    // SelectRow holds references to both the row being left and the one being entered, so both
    // texts are read after the removal.
    onNotify_ = [&](NMHDR* header) {
        if (header->code != kGlnSelectionChanged) return;
        SendMessageW(list_, kGlRemoveAllRows, 0, 0);
        const auto* n = reinterpret_cast<GroupListNotify*>(header);
        readAfterRemoval = n->rowData->cells[0].text + u"/" + n->newRowData->cells[0].text;
    };
    // From row 0 to row 2, hence "row a" and "row c".
    ASSERT_EQ(0, SendMessageW(list_, kGlSelectRow, 2, 0));
    EXPECT_EQ(u"row a/row c", readAfterRemoval);
}

TEST_F(GroupList, KeysTheListWantsFromTheDialogManager) {
    const struct {
        WPARAM key;
        LRESULT code;
    } cases[] = {{VK_SPACE, 0x84}, {VK_PRIOR, 0x84}, {VK_NEXT, 0x84},  {VK_END, 0x84},  {VK_HOME, 0x84},
                 {VK_LEFT, 0x84},  {VK_UP, 0x84},    {VK_RIGHT, 0x84}, {VK_DOWN, 0x84}, {VK_TAB, 0},
                 {VK_RETURN, 0},   {VK_ESCAPE, 0},   {'A', 0}};
    for (const auto& c : cases) {
        // The list looks at the message passed in lParam, as the dialog manager would supply it.
        MSG msg{list_, WM_KEYDOWN, c.key, 0, 0, {0, 0}};
        EXPECT_EQ(c.code, SendMessageW(list_, WM_GETDLGCODE, c.key, reinterpret_cast<LPARAM>(&msg))) << c.key;
    }
    // Without a message to judge, the list claims nothing.
    EXPECT_EQ(0, SendMessageW(list_, WM_GETDLGCODE, 0, 0));
}

TEST_F(GroupList, CellsMeasureTheirTextImageGapAndFrame) {
    const CSkinData& skin = Skin();
    GroupListOptions options;
    // A 32 by 10 picture split into two images of 16 by 10, so the valid indices are 0 and 1.
    auto image = JUXGDI::SkinImageFromPicture(32, 10, std::vector<uint32_t>(32 * 10, 0xFF000000u), 2);
    ASSERT_TRUE(image);
    options.imageLists = {image};
    SIZE text{0, 0};
    // The expected sizes come from the same measuring function and font as the cell's, so the test
    // does not depend on the fonts installed.
    MeasureScreenText(skin.GenNormal.get(), &text, true, 0, 0, 0, u"abc");
    ASSERT_GT(text.cx, 0);
    SIZE filler{0, 0};
    // An empty text with a minimum of 4 characters: the size expected of an ellipsis cell, whose
    // own text does not count.
    MeasureScreenText(skin.GenNormal.get(), &filler, true, 0, 4, 0, u"");
    auto cell = [](uint32_t kind, std::u16string t, int32_t imageIndex, uint32_t textFlags = 0, int32_t minChars = 0) {
        GroupListItemInfo c = Cell(kind, std::move(t));
        c.imageIndex = imageIndex;
        c.textFlags = textFlags;
        c.minChars = minChars;
        return c;
    };
    // The gap is added only when a text and an image are both present, and the height is then the
    // greater of the two. Index 2 is out of range and measures as if there were no image.
    const struct {
        const char* what;
        GroupListItemInfo info;
        LONG width, height;
    } cases[] = {
        {"text", cell(kGlText, u"abc", -1), text.cx, text.cy},
        {"image", cell(kGlText, u"", 1), 16, 10},
        {"text and image with the gap", cell(kGlClickable, u"abc", 0), text.cx + 16 + skin.GenImageTextHGap,
         std::max<LONG>(text.cy, 10)},
        {"an image index out of range", cell(kGlText, u"abc", 2), text.cx, text.cy},
        {"an empty text is not measured", cell(kGlText, u"", -1), 0, 0},
        {"an ellipsis: only the character limits", cell(kGlText, u"abc", -1, 1, 4), filler.cx, filler.cy},
        {"a group start", cell(kGlGroupStart, u"abc", 0), 0, 0},
    };
    for (const auto& c : cases) {
        const SIZE size = MeasureGroupListCell(c.info, options, skin);
        EXPECT_EQ(c.width, size.cx) << c.what;
        EXPECT_EQ(c.height, size.cy) << c.what;
    }
    // An editable cell is measured even when empty; a frame adds its insets.
    EXPECT_GT(MeasureGroupListCell(cell(kGlEditable, u"", -1), options, skin).cy, 0);
    // From here look 0 exists, so the cell's frame takes part in the size; the cases above had no
    // look table.
    options.looks = {skin.GroupListItem};
    GroupListItemInfo framed = cell(kGlText, u"abc", -1);
    framed.look = 0;
    const JUXGDI::SkinRect insets =
        JUXGDI::SkinFrameContentInsets(JUXGDI::GetDrawInfoListItem(skin.GroupListItem, 0).bk.frame);
    // The width is the bare text plus the left and right insets of the frame.
    EXPECT_EQ(text.cx + insets.left + insets.right, MeasureGroupListCell(framed, options, skin).cx);
}

TEST_F(GroupList, WithOption1TheListReceivesItsOwnNotifications) {
    AppendRows(2);
    SetOptions(kGlLayoutAtOnce | kGlNotifySelf | kGlRowSelection);
    // Watches WM_NOTIFY wherever it goes, because the parent's handler sees only what reaches the
    // parent.
    MessageSpy spy({WM_NOTIFY});
    ASSERT_EQ(0, SendMessageW(list_, kGlSelectRow, 1, 0));
    const auto entries = spy.Entries();
    ASSERT_EQ(1u, entries.size());
    // With kGlNotifySelf the list picks its own window as the target, not its parent.
    EXPECT_EQ(list_, entries[0].window);
    EXPECT_TRUE(notes_.empty()) << "nothing reached the parent";
}

TEST_F(GroupList, AClickReportsOnlyAReleaseOnThePressedCellInContentCoordinates) {
    AppendRows(20, 4);
    Key(VK_END);  // scrolled, so content and client coordinates differ
    const POINT scroll = ScrollPos();
    ASSERT_GT(scroll.y, 0);
    // The last row, which is in view after End.
    const uint32_t go = GlCellId(19, 1);
    // Released elsewhere: nothing.
    SendMessageW(list_, WM_LBUTTONDOWN, MK_LBUTTON, At(go));
    // The press on a clickable cell captures the mouse until the release.
    EXPECT_EQ(list_, GetCapture());
    SendMessageW(list_, WM_LBUTTONUP, 0, At(GlCellId(19, 0)));
    EXPECT_EQ(nullptr, GetCapture());
    EXPECT_TRUE(Notes(kGlnClick).empty());
    // Released on it: 1307 at the release point plus the scroll position.
    SendMessageW(list_, WM_LBUTTONDOWN, MK_LBUTTON, At(go));
    // Adding 1 to the packed point moves x one pixel right. The release then differs from the
    // press, which shows that the click reports the release point.
    const LPARAM release = At(go) + 1;
    SendMessageW(list_, WM_LBUTTONUP, 0, release);
    const auto click = Notes(kGlnClick);
    ASSERT_EQ(1u, click.size());
    EXPECT_EQ(19, click[0].row);
    EXPECT_EQ(GET_X_LPARAM(release) + scroll.x, click[0].x);
    EXPECT_EQ(GET_Y_LPARAM(release) + scroll.y, click[0].y);
}

TEST_F(GroupList, ADisabledRowTakesNoPress) {
    GroupListRowInfo row = Row({Cell(kGlClickable, u"off")});
    // Only the row loses AWS_ENABLED; its cell still has it. The press must be refused through the
    // effective style.
    row.rect.style = AWS_VISIBLE | AWS_HORIZONTAL;
    Append(row);
    SendMessageW(list_, WM_LBUTTONDOWN, MK_LBUTTON, At(GlCellId(0, 0)));
    SendMessageW(list_, WM_LBUTTONUP, 0, At(GlCellId(0, 0)));
    EXPECT_EQ(nullptr, GetCapture());
    EXPECT_TRUE(Notes(kGlnClick).empty());
}

TEST_F(GroupList, DownOnTheLastRowStaysAndSendsNothing) {
    AppendRows(3);
    SetOptions(kGlLayoutAtOnce | kGlRowSelection);
    ASSERT_EQ(0, SendMessageW(list_, kGlSelectRow, 2, 0));
    // Drops the notification of the selection just made, so only those caused by the keys are
    // counted.
    notes_.clear();
    Key(VK_DOWN);
    // Row 2 plus 1 is clamped back to 2, and SelectRow returns before notifying because nothing
    // changed.
    EXPECT_EQ(2, Selected());
    EXPECT_TRUE(Notes(kGlnSelectionChanged).empty());
    Key(VK_UP);
    EXPECT_EQ(1, Selected());
    EXPECT_EQ(1u, Notes(kGlnSelectionChanged).size());
    Key(VK_HOME);
    EXPECT_EQ(0, Selected());
    Key(VK_END);
    EXPECT_EQ(2, Selected());
    // -1 clears the selection.
    ASSERT_EQ(0, SendMessageW(list_, kGlSelectRow, static_cast<WPARAM>(-1), 0));
    EXPECT_EQ(-1, Selected());
}

TEST_F(GroupList, TheInPlaceEditEndsByEscapeEnterOrALostFocus) {
    const struct {
        const char* what;
        int how;  // 0 Escape, 1 Enter, 2 focus elsewhere
        bool committed;
    } cases[] = {{"Escape", 0, false}, {"Enter", 1, true}, {"focus loss", 2, true}};
    Append(Row({Cell(kGlText, u"name"), Cell(kGlEditable, u"old", kVisibleEnabled, 1)}));
    // A second window that can take the focus, for the third way to end an edit.
    HWND other = Make(u"JUX_VESKU_Edit", WS_CHILD | WS_VISIBLE, {0, 200, 100, 220}, parent_);
    onEditStarting_ = [](GroupListEditInfo& edit) {
        // The second choice differs from the typed text in case alone, so a match shows that the
        // comparison ignores case.
        edit.choices = {{u"alpha"}, {u"New Text"}};
        edit.textLimit = 40;
    };
    const uint32_t id = GlCellId(0, 1);
    for (const auto& c : cases) {
        notes_.clear();
        ASSERT_EQ(0, SendMessageW(list_, kGlStartEdit, id, 0));
        const auto starting = Notes(kGlnEditStarting);
        ASSERT_EQ(1u, starting.size()) << c.what;
        // What the list offered, recorded before the hook above filled in its choices and limit.
        EXPECT_EQ(u"old", starting[0].editText);
        EXPECT_EQ(0, starting[0].row);
        EXPECT_EQ(1, starting[0].cell);
        HWND edit = List().EditWindow();
        ASSERT_NE(nullptr, edit) << c.what;
        EXPECT_EQ(edit, GetFocus());
        EXPECT_EQ(40, SendMessageW(edit, EM_GETLIMITTEXT, 0, 0));
        RECT placed{};
        GetWindowRect(edit, &placed);
        // From screen to list coordinates. The list is not scrolled, so they can be compared with
        // the cell's content rectangle.
        MapWindowPoints(nullptr, list_, reinterpret_cast<POINT*>(&placed), 2);
        const RECT cell = CellRect(id);
        EXPECT_EQ(cell.left, placed.left) << c.what;
        EXPECT_EQ(cell.top, placed.top) << c.what;
        // The blanks around the text must be gone from the committed one.
        SetWindowTextW(edit, u"  new text \t");
        if (c.how == 0) SendMessageW(edit, WM_KEYDOWN, VK_ESCAPE, 0);
        if (c.how == 1) SendMessageW(edit, WM_KEYDOWN, VK_RETURN, 0);
        if (c.how == 2) SetFocus(other);
        // The edit posts its end request, so it is still there until the queue runs. Destroying it
        // then posts a lost-focus commit, which must not count: Escape reports nothing, and the
        // other two report once.
        PumpMessages();
        EXPECT_FALSE(IsWindow(edit)) << c.what;
        EXPECT_EQ(nullptr, List().EditWindow()) << c.what;
        const auto committed = Notes(kGlnEditCommitted);
        ASSERT_EQ(c.committed ? 1u : 0u, committed.size()) << c.what;
        if (c.committed) {
            EXPECT_EQ(u"new text", committed[0].editText) << c.what;
            EXPECT_EQ(1, committed[0].choiceIndex) << "the choice equal but for case";
        }
    }
}

TEST_F(GroupList, TheEditAsksForEnterAndEscapeAndAKeptTextIsNotReadBack) {
    Append(Row({Cell(kGlEditable, u"kept", kVisibleEnabled, 1)}));
    // keepText tells the list to commit the text it already has and not to read the window.
    onEditStarting_ = [](GroupListEditInfo& edit) { edit.keepText = 1; };
    ASSERT_EQ(0, SendMessageW(list_, kGlStartEdit, GlCellId(0, 0), 0));
    HWND edit = List().EditWindow();
    ASSERT_NE(nullptr, edit);
    for (const WPARAM key : {WPARAM{VK_RETURN}, WPARAM{VK_ESCAPE}}) {
        MSG msg{edit, WM_KEYDOWN, key, 0, 0, {0, 0}};
        // Inside a dialog Enter and Escape reach the edit only if it claims them here.
        EXPECT_EQ(static_cast<LRESULT>(DLGC_WANTALLKEYS),
                  SendMessageW(edit, WM_GETDLGCODE, key, reinterpret_cast<LPARAM>(&msg)));
    }
    SetWindowTextW(edit, u"changed");
    // A zero lParam names no particular edit and so ends the live one.
    ASSERT_EQ(0, SendMessageW(list_, kGlEndEdit, 1, 0));
    const auto committed = Notes(kGlnEditCommitted);
    ASSERT_EQ(1u, committed.size());
    // The window said "changed", but the record was left alone.
    EXPECT_EQ(u"kept", committed[0].editText);
    // A commit request from an edit that is gone does nothing.
    EXPECT_EQ(0, SendMessageW(list_, kGlEndEdit, 1, reinterpret_cast<LPARAM>(edit)));
    EXPECT_EQ(1u, Notes(kGlnEditCommitted).size());
}

TEST_F(GroupList, AClickReleasedOnAnEditableCellStartsTheEdit) {
    Append(Row({Cell(kGlEditable, u"text", kVisibleEnabled, 1)}));
    SendMessageW(list_, WM_LBUTTONDOWN, MK_LBUTTON, At(GlCellId(0, 0)));
    // The press alone only marks the cell; the edit opens on the release.
    EXPECT_EQ(nullptr, List().EditWindow());
    SendMessageW(list_, WM_LBUTTONUP, 0, At(GlCellId(0, 0)));
    EXPECT_NE(nullptr, List().EditWindow());
    EXPECT_EQ(1u, Notes(kGlnEditStarting).size());
}

TEST_F(GroupList, OverflowingRowsAddTheVerticalBarOnceAndNotify) {
    const int32_t page = ClientHeight();
    int added = 0;
    // How many rows fit depends on the font, so rows are added one by one until the bar comes. The
    // limit of 50 keeps a list that never shows one from looping forever.
    while (!(GetWindowLongW(list_, GWL_STYLE) & WS_VSCROLL) && added < 50) {
        // Checked before each addition: no bar notice may come while the rows still fit.
        EXPECT_TRUE(Notes(kGlnScrollBarsChanged).empty());
        AppendRows(1);
        ++added;
    }
    ASSERT_TRUE(GetWindowLongW(list_, GWL_STYLE) & WS_VSCROLL);
    EXPECT_FALSE(GetWindowLongW(list_, GWL_STYLE) & WS_HSCROLL) << "the rows fit across";
    const auto bars = Notes(kGlnScrollBarsChanged);
    ASSERT_EQ(1u, bars.size());
    EXPECT_EQ(0u, bars[0].oldBars);
    EXPECT_EQ(static_cast<uint32_t>(WS_VSCROLL), bars[0].newBars);
    EXPECT_GT(List().ContentHeight(), page);
    // The list must keep the standard scroll bar's data in step with its content.
    SCROLLINFO si{sizeof si, SIF_ALL, 0, 0, 0, 0, 0};
    ASSERT_TRUE(GetScrollInfo(list_, SB_VERT, &si));
    // The range runs from 0 to nMax inclusive, so a content height of 300 pixels gives 299.
    EXPECT_EQ(List().ContentHeight() - 1, si.nMax);
    EXPECT_EQ(static_cast<UINT>(ClientHeight()), si.nPage);
    // Removing the rows takes the bar away again.
    SendMessageW(list_, kGlRemoveAllRows, 0, 0);
    EXPECT_FALSE(GetWindowLongW(list_, GWL_STYLE) & WS_VSCROLL);
    // Losing the bar is a change too, and is reported as the second one.
    EXPECT_EQ(2u, Notes(kGlnScrollBarsChanged).size());
}

TEST_F(GroupList, TheVerticalBarCanBringTheHorizontalOneUnlessOption0x40) {
    const int32_t vBar = Skin().NcVScrollSize;
    // Half the bar's width is used as a margin below and has to be at least one pixel.
    ASSERT_GE(vBar, 2);
    RECT client{};
    GetClientRect(list_, &client);
    for (const bool noHorizontal : {false, true}) {
        // Each round starts from an empty list with its own options, and the notices of the
        // previous round are dropped.
        SendMessageW(list_, kGlRemoveAllRows, 0, 0);
        SetOptions(kGlLayoutAtOnce | (noHorizontal ? kGlNoHScroll : 0u));
        notes_.clear();
        // A row that fits the width only while there is no vertical bar.
        Append(Row({Cell(kGlText, u"x")}));
        const RECT cell = CellRect(GlCellId(0, 0));
        GroupListRowInfo wide = Row({Cell(kGlText, u"x")});
        // Without weight the row keeps its own width and does not adapt to the client area.
        wide.rect.hWeight = 0;
        // Leaves half a bar's width free. With a client width of 200, a cell of 8 and a bar of 16,
        // the left margin is 184 and the row ends at 192: within 200, but past the 184 that remain
        // beside the bar.
        wide.rect.left = client.right - (cell.right - cell.left) - vBar / 2;
        ASSERT_EQ(0, SendMessageW(list_, kGlSetRow, 0, reinterpret_cast<LPARAM>(&wide)));
        // Neither bar may be there yet, or the loop below would prove nothing.
        EXPECT_EQ(0, GetWindowLongW(list_, GWL_STYLE) & (WS_VSCROLL | WS_HSCROLL));
        while (!(GetWindowLongW(list_, GWL_STYLE) & WS_VSCROLL) && List().RowCount() < 50) AppendRows(1);
        // The vertical bar takes the space the wide row needs. That brings the horizontal bar as
        // well, unless the option forbids it.
        const DWORD expected = noHorizontal ? WS_VSCROLL : (WS_VSCROLL | WS_HSCROLL);
        EXPECT_EQ(expected, static_cast<DWORD>(GetWindowLongW(list_, GWL_STYLE)) & (WS_VSCROLL | WS_HSCROLL));
        const auto bars = Notes(kGlnScrollBarsChanged);
        // The two bars depend on each other; the owner hears of the settled result, not of the
        // step in between.
        ASSERT_EQ(1u, bars.size()) << "both bars in one decision";
        EXPECT_EQ(expected, bars[0].newBars);
    }
}

TEST_F(GroupList, WithoutOption0x10ChangesWaitForTheLayoutMessage) {
    SetOptions(0);
    AppendRows(30);
    EXPECT_FALSE(GetWindowLongW(list_, GWL_STYLE) & WS_VSCROLL);
    // The hit test works on placed rows, and none has been placed before the first layout.
    EXPECT_EQ(static_cast<LRESULT>(0xFFFFFFFFu), SendMessageW(list_, kGlHitTest, 2, 2)) << "nothing placed yet";
    SendMessageW(list_, kGlLayout, 0, 0);
    // The one layout message catches up with all 30 insertions, the scroll bar included.
    EXPECT_TRUE(GetWindowLongW(list_, GWL_STYLE) & WS_VSCROLL);
    EXPECT_EQ(static_cast<LRESULT>(GlCellId(0, 0)), SendMessageW(list_, kGlHitTest, 2, 2));
}

TEST_F(GroupList, PageAndWheelMoveTheSelectionByRowsAndScrollByPixelsWithout) {
    AppendRows(40);
    const int32_t h = RowHeight(0);
    const int32_t page = ClientHeight();
    // The same rule as for the page keys: whole rows that fit, at least one. A page of 100 pixels
    // and rows of 16 give 6.
    const int32_t perPage = std::max(1, page / h);
    // Page Down from row 0 must stop short of the last row, or clamping would hide a wrong step.
    ASSERT_LT(perPage, 39);
    // Row selection: a page of rows per key, one row per notch.
    SetOptions(kGlLayoutAtOnce | kGlRowSelection);
    ASSERT_EQ(0, SendMessageW(list_, kGlSelectRow, 0, 0));
    Key(VK_NEXT);
    EXPECT_EQ(perPage, Selected());
    // One notch is one row here, whatever the row height.
    Wheel(1);
    EXPECT_EQ(perPage + 1, Selected());
    Wheel(-1);
    Key(VK_PRIOR);
    EXPECT_EQ(0, Selected());
    Wheel(3);
    EXPECT_EQ(3, Selected());
    // No selection: pixels, signed.
    SetOptions(kGlLayoutAtOnce);
    // Without row selection Home scrolls, so the pixel checks start from a known place.
    Key(VK_HOME);
    EXPECT_EQ(0, ScrollPos().y);
    Wheel(-1);
    EXPECT_EQ(0, ScrollPos().y) << "up from the top stays at the top";
    Wheel(1);
    // A notch without selection is the average row height, here the content height divided by the
    // 40 rows.
    EXPECT_EQ(List().ContentHeight() / 40, ScrollPos().y);
    Key(VK_HOME);
    Key(VK_NEXT);
    EXPECT_EQ(page, ScrollPos().y);
    Key(VK_DOWN);
    EXPECT_EQ(page + 1, ScrollPos().y);
    Key(VK_END);
    // The furthest scroll position leaves exactly one page showing.
    EXPECT_EQ(List().ContentHeight() - page, ScrollPos().y);
}

TEST_F(GroupList, WheelSnappingMovesToTheEdgeOfTheRowCutAtTheTop) {
    // Rows of two heights, so a notch (the average height) ends inside a row.
    for (int i = 0; i < 30; ++i) {
        // Every second row has two lines; kGlMultiLine is set so the line break counts in its
        // height.
        GroupListItemInfo cell = Cell(kGlText, i % 2 == 0 ? u"r" : u"r\nr");
        cell.textFlags = kGlMultiLine;
        Append(Row({cell}));
    }
    // If the heights were equal, a notch would end on a row edge and there would be nothing to
    // snap.
    ASSERT_GT(RowHeight(1), RowHeight(0));
    const int32_t average = List().ContentHeight() / 30;
    for (const bool snaps : {false, true}) {
        SetOptions(kGlLayoutAtOnce | (snaps ? kGlWheelSnaps : 0u));
        Key(VK_HOME);
        Wheel(1);
        int32_t cut = -1;
        for (int32_t r = 0; r < 30 && cut < 0; ++r) {
            const RECT rect = CellRect(GlCellId(r, kGlRowCell));
            // Strict comparisons on both sides: a row that merely begins or ends at the position
            // is not cut by it. With heights of 16 and 32 the average is 24, and row 1 (16 to 48)
            // is the one found.
            if (rect.top < average && rect.bottom > average) cut = r;
        }
        ASSERT_GE(cut, 0) << "the notch ends inside a row";
        const RECT cutRect = CellRect(GlCellId(cut, kGlRowCell));
        // Snapping down goes back to the cut row's top, so the whole row shows; without the option
        // the position stays at the plain average.
        EXPECT_EQ(snaps ? cutRect.top : average, ScrollPos().y) << "down, snapping " << snaps;
        // Up from a point inside a row: to that row's bottom edge.
        Key(VK_HOME);
        // One message with three notches, not three messages, so the snap is applied once to the
        // total.
        Wheel(3);
        const int32_t from = ScrollPos().y;
        Wheel(-1);
        // Where the notch up would end without snapping. The row cut there is looked for in the
        // same way as above.
        const int32_t expected = from - average;
        int32_t upCut = -1;
        for (int32_t r = 0; r < 30 && upCut < 0; ++r) {
            const RECT rect = CellRect(GlCellId(r, kGlRowCell));
            if (rect.top < expected && rect.bottom > expected) upCut = r;
        }
        if (snaps) {
            ASSERT_GE(upCut, 0) << "the notch up ends inside a row";
            // Going up stops at the cut row's bottom edge, which makes the next row the first one
            // shown.
            EXPECT_EQ(CellRect(GlCellId(upCut, kGlRowCell)).bottom, ScrollPos().y);
        } else {
            EXPECT_EQ(expected, ScrollPos().y);
        }
    }
}

TEST_F(GroupList, AScrollThroughTheBarClosesTheEditAndTellsTheList) {
    Append(Row({Cell(kGlEditable, u"e", kVisibleEnabled, 1)}));
    // Enough rows below the editable one for the list to scroll by 30 pixels.
    AppendRows(30);
    ASSERT_EQ(0, SendMessageW(list_, kGlStartEdit, GlCellId(0, 0), 0));
    ASSERT_NE(nullptr, List().EditWindow());
    MessageSpy spy({WM_VSCROLL});
    // The path a dragged scroll bar takes: a scroll code with its new position.
    List().SetScrollPos(kThumbPosition, 30, true);
    EXPECT_EQ(nullptr, List().EditWindow());
    // Closed, not committed: the edit would no longer lie over its cell, and the owner gets no
    // text.
    EXPECT_TRUE(Notes(kGlnEditCommitted).empty());
    EXPECT_EQ(30, ScrollPos().y);
    // The list's own position and the standard scroll bar have to agree.
    EXPECT_EQ(30, GetScrollPos(list_, SB_VERT));
    ASSERT_EQ(1u, spy.Entries().size());
    // The list also gets a WM_VSCROLL with the code in the low word and the position in the high
    // word.
    EXPECT_EQ(MAKEWPARAM(kThumbPosition, 30), spy.Entries()[0].wParam);
}

TEST_F(GroupList, HoverTracksTheHotCellTheTipAndWithOption4TheSelection) {
    GroupListItemInfo tipped = Cell(kGlText, u"text");
    tipped.toolTip = u"own tip";
    Append(Row({Cell(kGlText, u"plain"), tipped}, 6));
    Append(Row({Cell(kGlText, u"second")}, 6));
    // Moves the mouse to the middle of a cell. The message takes a pointer to a client point, not
    // a packed one.
    const auto move = [&](uint32_t id) {
        const LPARAM at = At(id);
        POINT p{GET_X_LPARAM(at), GET_Y_LPARAM(at)};
        SendMessageW(list_, kMsgMouseMoveClient, 0, reinterpret_cast<LPARAM>(&p));
    };
    move(GlCellId(0, 0));
    EXPECT_EQ(GlCellId(0, 0), List().HotCell());
    // The cell has no tip of its own, and its text is not used without kGlToolTipFromText.
    EXPECT_EQ(u"", List().ToolTipText());
    move(GlCellId(0, 1));
    EXPECT_EQ(u"own tip", List().ToolTipText());
    SetOptions(kGlLayoutAtOnce | kGlToolTipFromText | kGlHotTracking);
    move(GlCellId(0, 0));
    EXPECT_EQ(u"plain", List().ToolTipText());
    // Hovering alone selects the row with kGlHotTracking; no button was pressed.
    EXPECT_EQ(0, Selected());
    move(GlCellId(1, 0));
    EXPECT_EQ(1, Selected());
    // Below the content, without row selection: the selection goes.
    POINT below{5, 95};
    SendMessageW(list_, kMsgMouseMoveClient, 0, reinterpret_cast<LPARAM>(&below));
    // The point is below the content, no press is under way and row selection is off: the three
    // conditions for dropping a hovered selection.
    EXPECT_EQ(-1, Selected());
    EXPECT_EQ(kGlNone, List().HotCell());
}

TEST_F(GroupList, TheCursorFollowsTheCellKind) {
    Append(Row({Cell(kGlText, u"text"), Cell(kGlLink, u"link"), Cell(kGlEditable, u"edit")}));
    const struct {
        uint32_t cell;
        LPCWSTR cursor;
    } cases[] = {{0, IDC_ARROW}, {1, IDC_HAND}, {2, IDC_IBEAM}};
    for (const auto& c : cases) {
        const LPARAM at = At(GlCellId(0, c.cell));
        POINT screen{GET_X_LPARAM(at), GET_Y_LPARAM(at)};
        ClientToScreen(list_, &screen);
        // The list asks for the real cursor position when it picks the cursor, so the mouse itself
        // has to be moved, not just a message sent.
        vesku::platform::gui::InjectMouseMove(screen);
        PumpMessages();
        EXPECT_EQ(
            1, SendMessageW(list_, WM_SETCURSOR, reinterpret_cast<WPARAM>(list_), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE)));
        // Stock cursors loaded with a null instance are shared, so equal handles mean the same
        // cursor.
        EXPECT_EQ(LoadCursorW(nullptr, c.cursor), GetCursor()) << c.cell;
    }
}

TEST_F(GroupList, OnlyTheVisibleRowsArePainted) {
    // With layouts at once, each of the 1000 insertions could lay the rows out again; here it is
    // done once after the last.
    SetOptions(0);
    AppendRows(1000);
    SendMessageW(list_, kGlLayout, 0, 0);
    const int32_t h = RowHeight(0);
    // Ends in the middle of row 500, so the first row shown is cut.
    List().SetScrollPos(kThumbPosition, 500 * h + h / 2, true);
    const auto [first, last] = List().VisibleRows();
    EXPECT_EQ(500, first) << "the row cut at the top is painted";
    // One past the last row shown: the page plus the half row hidden above it, rounded up to whole
    // rows. With a page of 100 and rows of 16 that is (100 + 8 + 15) / 16 = 7, so 507.
    EXPECT_EQ(500 + (ClientHeight() + h / 2 + h - 1) / h, last);
    RECT client{};
    GetClientRect(list_, &client);
    JUXGDI::SkinMemorySurface surface(SkinRect{0, 0, client.right, client.bottom});
    SendMessageW(list_, kMsgPaintContent, 0, reinterpret_cast<LPARAM>(&surface));
    // Each row has two cells, and no more than those of the visible rows may be painted.
    EXPECT_EQ((last - first) * 2, List().PaintedCells());
}

TEST_F(GroupList, CellsArePaintedAtTheirPlaceLessTheScrollPosition) {
    // A solid red background with no other state set, so a cell's area can be told from the gaps
    // by its pixels.
    auto red = JUXGDI::MakeSkinShared<JUXGDI::SkinDrawInfo>();
    red->bk.kind = JUXGDI::SKIN_BK_SOLID;
    red->bk.solidColor = 0xFFFF0000u;
    GroupListOptions record;
    record.looks.resize(1);
    // Slot 0 is the normal state, the one that cells under neither mouse nor selection are drawn
    // with.
    record.looks[0].slots[0] = red;
    ASSERT_EQ(0, SendMessageW(list_, kGlSetOptions, kGlChangeLooks, reinterpret_cast<LPARAM>(&record)));
    for (int i = 0; i < 40; ++i) {
        GroupListItemInfo cell = Cell(kGlText, u"cell");
        cell.look = 0;
        Append(Row({cell}, 6));  // 6 pixels between the rows' cells
    }
    // Scrolls past three whole rows and a part of the next, so a wrong sign or a forgotten offset
    // would show up.
    List().SetScrollPos(kThumbPosition, 3 * RowHeight(0) + 20, true);
    const POINT scroll = ScrollPos();
    ASSERT_GT(scroll.y, 0);
    RECT client{};
    GetClientRect(list_, &client);
    JUXGDI::SkinMemorySurface surface(SkinRect{0, 0, client.right, client.bottom});
    SendMessageW(list_, kMsgPaintContent, 0, reinterpret_cast<LPARAM>(&surface));
    // The alpha byte is masked off; only the colour counts.
    const auto pixel = [&](int32_t x, int32_t y) { return surface.Pixels().At(x, y) & 0xFFFFFFu; };
    int checked = 0;
    for (int32_t row = 0; row < 40; ++row) {
        const RECT r = CellRect(GlCellId(row, 0));
        const int32_t top = r.top - scroll.y, bottom = r.bottom - scroll.y;
        // Only rows that show in full, with some of the gap below them, can be sampled at all
        // three points.
        if (top < 0 || bottom + 3 >= client.bottom) continue;
        EXPECT_EQ(0xFF0000u, pixel(r.left + 1, top)) << row;
        // The bottom edge is exclusive, so the last red line is one above it.
        EXPECT_EQ(0xFF0000u, pixel(r.left + 1, bottom - 1)) << row;
        EXPECT_NE(0xFF0000u, pixel(r.left + 1, bottom + 2)) << "the gap below row " << row;
        ++checked;
    }
    // Without this, a scroll position that left no full row in view would let the loop pass
    // without checking anything.
    EXPECT_GE(checked, 2);
}

TEST_F(GroupList, SizeLimitsMakeRoomForTheBarAndYieldToTheConfiguredMaximum) {
    AppendRows(10);
    CAWSizeLimits limits;
    ASSERT_EQ(1, SendMessageW(list_, kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&limits)));
    ASSERT_TRUE(GetWindowLongW(list_, GWL_STYLE) & WS_VSCROLL);
    // Asked for while the vertical bar shows, so the width includes room for it.
    const int32_t withBar = limits.minWidth;
    const int32_t tall = limits.minHeight;
    EXPECT_GE(tall, 10 * RowHeight(0));
    SIZE most{20, 30};
    SendMessageW(list_, kGlSetMaxSize, 0, reinterpret_cast<LPARAM>(&most));
    limits = CAWSizeLimits{};
    SendMessageW(list_, kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&limits));
    // The maximum only lowers a limit: a list narrower than 20 would keep its own width. The
    // height, taller than 30, is cut to it.
    EXPECT_EQ(std::min(withBar, 20), limits.minWidth);
    EXPECT_EQ(30, limits.minHeight);
    // A null record is allowed and gets the same answer.
    EXPECT_EQ(1, SendMessageW(list_, kMsgSizeLimits, 0, 0));
}

// Every row's rectangle followed by its cells' (hidden ones as -1s), row by row.
std::vector<std::array<int32_t, 4>> Places(HWND list) {
    std::vector<std::array<int32_t, 4>> places;
    const auto rows = static_cast<int32_t>(SendMessageW(list, kGlGetRowCount, 0, 0));
    for (int32_t r = 0; r < rows; ++r) {
        const auto* row = reinterpret_cast<const GroupListRowInfo*>(SendMessageW(list, kGlGetRow, r, 0));
        // Starts at -1 so that the row's own rectangle comes before those of its cells.
        for (int32_t c = -1; c < static_cast<int32_t>(row->cells.size()); ++c) {
            // The list answers 1 for a hidden cell and writes nothing, so these values stay and
            // mark it in the comparison.
            RECT rect{-1, -1, -1, -1};
            SendMessageW(list, kGlGetCellRect, GlCellId(r, c < 0 ? static_cast<int32_t>(kGlRowCell) : c),
                         reinterpret_cast<LPARAM>(&rect));
            places.push_back({rect.left, rect.top, rect.right, rect.bottom});
        }
    }
    return places;
}

// The list can place a changed row by itself when the change leaves the rest where it is. Each
// case checks through the layout counters which way was taken, then compares the outcome with a
// full layout.
TEST_F(GroupList, AChangedRowThatKeepsItsSizeIsPlacedAloneWhereAFullLayoutPutsIt) {
    const std::u16string widest = u"the widest row";
    const auto plain = [](const std::u16string& text, uint32_t goStyle = kVisibleEnabled, int32_t bottom = 0) {
        return Row({Cell(kGlText, text), Cell(kGlClickable, u"go", goStyle)}, bottom);
    };
    struct Change {
        int32_t row;
        GroupListRowInfo info;
    };
    enum Content { kSame, kWider, kNarrower };
    struct Case {
        const char* what;
        std::vector<Change> changes;
        // True when the changed rows must be placed singly, without a full layout.
        bool alone;
        // What the change must do to the content width; both comparisons below follow from it.
        Content content;
    };
    const Case cases[] = {
        {"the same letters in another order", {{5, plain(u"wor f")}}, true, kSame},
        {"a wider text still within the widest row", {{5, plain(u"a longer one")}}, true, kSame},
        {"a cell hidden", {{5, plain(u"row f", AWS_ENABLED)}}, true, kSame},
        {"two rows changed", {{2, plain(u"wor c")}, {4, plain(u"wor e")}}, true, kSame},
        {"one of the two widest rows narrower", {{0, plain(u"row a")}}, true, kSame},
        {"both widest rows narrower", {{0, plain(u"row a")}, {1, plain(u"row b")}}, true, kNarrower},
        {"wider than every row, within the page", {{5, plain(widest + u", longer")}}, true, kWider},
        {"wider than the page: the horizontal bar comes",
         {{5, plain(u"a name far too long to fit in the width of this little list")}},
         false,
         kWider},
        {"taller", {{5, plain(u"row f", kVisibleEnabled, 4)}}, false, kSame},
    };
    // With layouts on request, several changed rows wait for one layout message, as in the case
    // with two rows.
    SetOptions(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SendMessageW(list_, kGlRemoveAllRows, 0, 0);
        // Two rows share the greatest width. Narrowing one must leave the content width alone,
        // while narrowing both must shrink it.
        Append(plain(widest));
        Append(plain(widest));
        for (int i = 2; i < 30; ++i) Append(plain(u"row " + std::u16string(1, static_cast<char16_t>(u'a' + i))));
        SendMessageW(list_, kGlLayout, 0, 0);
        // Every case starts with the vertical bar only, so a horizontal bar that appears is due to
        // the change.
        ASSERT_EQ(static_cast<LONG>(WS_VSCROLL), GetWindowLongW(list_, GWL_STYLE) & (WS_VSCROLL | WS_HSCROLL));
        const auto before = List().Layouts();
        const int32_t contentBefore = List().ContentWidth();
        for (const Change& change : c.changes) {
            ASSERT_EQ(0, SendMessageW(list_, kGlSetRow, change.row, reinterpret_cast<LPARAM>(&change.info)));
        }
        SendMessageW(list_, kGlLayout, 0, 0);
        const auto after = List().Layouts();
        if (c.alone) {
            EXPECT_EQ(before.full, after.full);
            // One count for each changed row, and none for the rows that were left where they
            // were.
            EXPECT_EQ(before.rowsAlone + static_cast<int64_t>(c.changes.size()), after.rowsAlone);
        } else {
            // A new bar or a changed row height moves other rows, so placing the row alone would
            // not do.
            EXPECT_LT(before.full, after.full);
            EXPECT_EQ(before.rowsAlone, after.rowsAlone);
        }
        const auto places = Places(list_);
        const int32_t width = List().ContentWidth(), height = List().ContentHeight();
        // Wider and narrower are each checked both ways, so a case marked kSame fails on any
        // change of width.
        EXPECT_EQ(c.content == kWider, width > contentBefore);
        EXPECT_EQ(c.content == kNarrower, width < contentBefore);
        const LONG bars = GetWindowLongW(list_, GWL_STYLE) & (WS_VSCROLL | WS_HSCROLL);
        // The same rows laid out from scratch.
        SetOptions(0);
        SendMessageW(list_, kGlLayout, 0, 0);
        EXPECT_EQ(after.full + 1, List().Layouts().full);
        // The shortcut must end where the full layout does: every row and cell, the content size
        // and the bars.
        EXPECT_EQ(Places(list_), places);
        EXPECT_EQ(width, List().ContentWidth());
        EXPECT_EQ(height, List().ContentHeight());
        EXPECT_EQ(bars, GetWindowLongW(list_, GWL_STYLE) & (WS_VSCROLL | WS_HSCROLL));
        // The changed rows answer the hit test at their cells.
        for (const Change& change : c.changes) {
            // A row placed alone must also be found by the hit test, not just report the right
            // rectangle.
            const LPARAM at = At(GlCellId(change.row, 0));
            EXPECT_EQ(static_cast<LRESULT>(GlCellId(change.row, 0)),
                      SendMessageW(list_, kGlHitTest, GET_X_LPARAM(at), GET_Y_LPARAM(at)));
        }
    }
}

TEST_F(GroupList, RowsMovedOrResizedSinceTheLastLayoutAreLaidOutInFull) {
    SetOptions(0);
    AppendRows(10);
    SendMessageW(list_, kGlLayout, 0, 0);
    // The same cells and letters as row c, so on its own this change would not need a full layout.
    const GroupListRowInfo same = Row({Cell(kGlText, u"wor c"), Cell(kGlClickable, u"go")});
    const struct {
        const char* what;
        std::function<void()> step;
    } cases[] = {
        {"a row inserted", [&] { Append(Row({Cell(kGlText, u"new")})); }},
        {"a row removed", [&] { SendMessageW(list_, kGlRemoveRow, 0, 0); }},
        {"the list resized", [&] { MoveWindow(list_, 10, 10, 180, 120, FALSE); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = List().Layouts();
        // The replaced row is still waiting for its layout when the step comes. The step must win,
        // so the row is not placed alone against outdated positions.
        ASSERT_EQ(0, SendMessageW(list_, kGlSetRow, 2, reinterpret_cast<LPARAM>(&same)));
        c.step();
        SendMessageW(list_, kGlLayout, 0, 0);
        EXPECT_LT(before.full, List().Layouts().full);
        // The waiting row must have been covered by the full layout and not counted as placed
        // alone too.
        EXPECT_EQ(before.rowsAlone, List().Layouts().rowsAlone);
    }
}

TEST_F(GroupList, DestroyingTheListPostsItsRepaintRequest) {
    // Set up before the destruction, since the request is posted in the course of it.
    MessageSpy spy({kGlDeferredRepaint});
    DestroyWindow(list_);
    const auto entries = spy.Entries();
    // Stops the test here if nothing was posted, as the next checks read the first entry.
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(MessageSpy::Kind::kPosted, entries[0].kind);
    EXPECT_EQ(kGlRepaintToken, entries[0].lParam);
}

// What the list tells a driver acting as a person: the cells it can point at, where they show now.
struct PartSeen {
    RECT rect;
    uint32_t id;
    std::u16string role;
    std::u16string text;
};
// Copies the descriptions out, so a test can compare a list taken before a change with one taken
// after it.
std::vector<PartSeen> PartsOf(HWND list) {
    std::vector<PartSeen> out;
    for (const auto& part : vesku::platform::gui::DescribeWindowParts(list))
        out.push_back(PartSeen{part.rect, part.id, part.role, part.text});
    return out;
}

TEST_F(GroupList, ItDescribesItsVisibleCellsWhereTheyShowNow) {
    // Row 0: a spacer (left out), a named button, a hidden text, an editable note, a group with a text.
    GroupListItemInfo named = Cell(kGlClickable, u"on");
    named.name = u"cloud";
    GroupListItemInfo group = Cell(kGlGroupStart, u"");
    Append(Row({Cell(kGlText, u""), named, Cell(kGlText, u"hidden", AWS_ENABLED), Cell(kGlEditable, u"secret note"),
                group, Cell(kGlText, u"inner"), Cell(kGlGroupEnd, u"")},
               6));
    // These become rows 1 to 30, so row 1 is "row a".
    AppendRows(30, 6);

    std::vector<PartSeen> parts = PartsOf(list_);
    ASSERT_GE(parts.size(), 4u);
    // Left out are cell 0 with no text, the hidden cell 2, and the group's start and end, 4 and 6;
    // the text inside the group is described like any other cell.
    const std::vector<uint32_t> firstRow = {GlCellId(0, 1), GlCellId(0, 3), GlCellId(0, 5)};
    for (size_t i = 0; i < firstRow.size(); ++i) EXPECT_EQ(firstRow[i], parts[i].id) << i;
    // A cell's name is added to the role after a dot; a cell without one has the bare role.
    EXPECT_EQ(u"GroupListCell.cloud", parts[0].role);
    EXPECT_EQ(u"GroupListCell", parts[1].role);
    EXPECT_EQ(u"", parts[1].text) << "an editable cell never shows what was typed";
    EXPECT_EQ(u"on", parts[0].text);
    EXPECT_EQ(u"inner", parts[2].text);
    for (size_t i = 0; i < firstRow.size(); ++i) {
        const RECT cell = CellRect(firstRow[i]);
        EXPECT_EQ(cell.left, parts[i].rect.left) << i;
        EXPECT_EQ(cell.top, parts[i].rect.top) << i;
    }
    EXPECT_EQ(GlCellId(1, 0), parts[3].id);
    EXPECT_EQ(u"row a", parts[3].text);
    // Only rows that show: the last part is a row inside the client area, and none lies outside it.
    RECT client{};
    GetClientRect(list_, &client);
    for (const PartSeen& part : parts) {
        EXPECT_LT(part.rect.left, part.rect.right);
        EXPECT_LT(part.rect.top, part.rect.bottom);
        // A cut row is described by the part that shows, so no rectangle may reach outside the
        // client area.
        EXPECT_GE(part.rect.top, 0);
        EXPECT_LE(part.rect.bottom, client.bottom);
    }
    EXPECT_LT(GlRowOf(parts.back().id), 30) << "rows below the page are not described";

    // Scrolled by 3 rows and a bit: the first row is gone, a half-shown row is cut at the top, and the
    // rectangles are client places (content less the scroll position).
    const int32_t rowStep = CellRect(GlCellId(2, kGlRowCell)).top - CellRect(GlCellId(1, kGlRowCell)).top;
    List().SetScrollPos(kThumbPosition, 3 * rowStep + 5, true);
    const POINT scroll = ScrollPos();
    ASSERT_GT(scroll.y, 0);
    parts = PartsOf(list_);
    ASSERT_FALSE(parts.empty());
    for (const PartSeen& part : parts) EXPECT_NE(0, GlRowOf(part.id)) << "row 0 is scrolled away";
    const PartSeen& top = parts.front();
    const RECT content = CellRect(top.id);
    // The top is cut off at the client edge, while the bottom and the left side are the cell's own
    // less the scroll position.
    EXPECT_EQ(std::max<LONG>(0, content.top - scroll.y), top.rect.top);
    EXPECT_EQ(content.bottom - scroll.y, top.rect.bottom);
    EXPECT_EQ(content.left - scroll.x, top.rect.left);

    // A row removed: the rows under it move up and the description follows at once.
    const auto find = [](const std::vector<PartSeen>& in, uint32_t id) -> const PartSeen* {
        for (const PartSeen& part : in)
            if (part.id == id) return &part;
        return nullptr;
    };
    // The row after the first one described, since that first one may be cut at the top.
    const int32_t removed = GlRowOf(parts.front().id) + 1;  // fully shown
    const PartSeen* gone = find(parts, GlCellId(removed, 0));
    const PartSeen* next = find(parts, GlCellId(removed + 1, 0));
    ASSERT_NE(nullptr, gone);
    ASSERT_NE(nullptr, next);
    // Copied before the list is asked again: the pointers lead into parts, which is replaced
    // below.
    const RECT goneRect = gone->rect;
    const std::u16string nextText = next->text;
    // If the neighbours had the same text, the check after the removal could not tell that the
    // next row moved up.
    ASSERT_NE(gone->text, nextText);
    ASSERT_EQ(0, SendMessageW(list_, kGlRemoveRow, static_cast<WPARAM>(removed), 0));
    // Asked right after the removal, with no messages pumped, so the description may not wait for
    // a paint.
    parts = PartsOf(list_);
    const PartSeen* moved = find(parts, GlCellId(removed, 0));
    ASSERT_NE(nullptr, moved);
    EXPECT_EQ(nextText, moved->text);
    // The next row takes over both the index and the place of the removed one.
    EXPECT_EQ(goneRect.top, moved->rect.top);

    // Destroyed: no source is left behind.
    DestroyWindow(list_);
    EXPECT_EQ(nullptr, vesku::platform::gui::GetWindowPartsSource(list_));
}

// The observer (the X display) hears when the cells may have changed, so it publishes them again.
TEST_F(GroupList, APaintAfterAChangeTellsTheObserverTheCellsChanged) {
    struct Recorder : vesku::platform::gui::WindowObserver {
        void WindowChanged(HWND window, vesku::platform::gui::WindowChange change) override {
            // Other kinds of change are ignored, so the record shows only that the parts of a
            // window changed.
            if (change == vesku::platform::gui::WindowChange::kParts) parts.push_back(window);
        }
        std::vector<HWND> parts;
    } recorder;
    AppendRows(3);
    // Lets the paints caused by filling the list happen first, before the recorder listens.
    PumpMessages();
    vesku::platform::gui::WindowObserver* previous = vesku::platform::gui::SetWindowObserver(&recorder);
    ASSERT_EQ(0, SendMessageW(list_, kGlRemoveRow, 1, 0));
    // The observer is told when the list paints, which needs the queue to run.
    PumpMessages();
    // The recorder is a local object, so the earlier observer is put back before the checks, where
    // a failed ASSERT would leave the function.
    vesku::platform::gui::SetWindowObserver(previous);
    ASSERT_FALSE(recorder.parts.empty()) << "no word of the removed row";
    EXPECT_EQ(list_, recorder.parts.back());
}

}  // namespace
}  // namespace JUX
