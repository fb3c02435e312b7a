/*
 * Builds small trees of layout nodes, runs a pass with PlaceInRect and compares the resulting
 * rectangles, size data and recorded window calls with numbers worked out by hand. Scene owns the
 * nodes and the fake protocol that supplies their limits and logs the calls, while Span reduces a
 * rectangle to one axis. A later group changes style bits or parents instead and checks the hide
 * and disable counters together with the window calls they cause. The last test replaces the fake
 * by real windows that answer the size messages.
 */
#include "ui/toolkit/layout/aligned_wnd.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/gui/window/window.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/layout/layout_test_support.h"

namespace JUX {
namespace {

using test::FakeBox;
using test::FakeLayoutProtocol;
using test::FakeLeaf;
using Calls = std::vector<std::string>;

// A node without one of these bits starts with a hide or disable count of 1, so tests that are not
// about state use both.
constexpr uint32_t kShown = AWS_VISIBLE | AWS_ENABLED;

// Owns the nodes of one tree and the fake windows they wrap.
struct Scene {
    // Declared before nodes and therefore destroyed after them: a container that goes takes its
    // counts back from its children, which can still call the protocol.
    FakeLayoutProtocol protocol;
    std::vector<std::unique_ptr<CAlignedWnd>> nodes;

    // The returned reference stays valid while the scene grows, since the vector holds pointers.
    // The limits are kept in the protocol under the node's window handle, so they can be stored
    // only once the node is built.
    FakeLeaf& Leaf(const std::string& name, CAWSizeLimits limits = {}, uint32_t hWeight = 0, uint32_t vWeight = 0,
                   uint32_t style = kShown) {
        auto leaf = std::make_unique<FakeLeaf>(&protocol, name, style);
        protocol[leaf->GetHwnd()].limits = limits;
        leaf->m_hWeight = hWeight;
        leaf->m_vWeight = vWeight;
        FakeLeaf& ref = *leaf;
        nodes.push_back(std::move(leaf));
        return ref;
    }
    // A container; with a name it has a fake window of its own.
    FakeBox& Box(uint32_t style, const std::string& windowName = {}) {
        auto box = std::make_unique<FakeBox>(style, windowName.empty() ? nullptr : &protocol, windowName);
        FakeBox& ref = *box;
        nodes.push_back(std::move(box));
        return ref;
    }
    // Minimum size only: the two zeros mean no maximum, and the final 1 says that the height does
    // not depend on the width.
    static CAWSizeLimits Min(int32_t w, int32_t h) { return {w, h, 0, 0, 1}; }
};

struct Span {
    int32_t start, length;
    bool operator==(const Span&) const = default;
};
Span Across(const CAlignedWnd& n) { return {n.Rect().left, n.Rect().right - n.Rect().left}; }
Span Down(const CAlignedWnd& n) { return {n.Rect().top, n.Rect().bottom - n.Rect().top}; }
// GoogleTest finds this by argument-dependent lookup and prints the numbers in a failure instead
// of raw bytes.
void PrintTo(const Span& s, std::ostream* os) { *os << "{" << s.start << ", " << s.length << "}"; }

// A hidden node without a flag is left out of the pass. With AWS_KEEPSPACE it counts in full, and
// with AWS_COLLAPSE it keeps its width of 40 in a row but has no height in a column.
TEST(LayoutEngine, HiddenNodesTakeTheirSpaceOnlyWhenAsked) {
    struct Case {
        const char* what;
        uint32_t flags;
        int32_t nextLeft;  // where the next child starts in a horizontal stack
        int32_t nextTop;   // ... and in a vertical one
        int32_t height;    // the hidden node's height in the vertical stack
    } cases[] = {
        {"hidden", 0, 0, 0, 0},
        {"hidden, keeps its space", AWS_KEEPSPACE, 40, 30, 30},
        {"hidden, collapses", AWS_COLLAPSE, 40, 0, 0},
        {"shown", AWS_VISIBLE, 40, 30, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool horizontal : {true, false}) {
            Scene s;
            FakeBox& root = s.Box(kShown | (horizontal ? AWS_HORIZONTAL : 0));
            FakeLeaf& hidden = s.Leaf("hidden", Scene::Min(40, 30), 0, 0, AWS_ENABLED | c.flags);
            FakeLeaf& next = s.Leaf("next", Scene::Min(10, 10));
            root.AddChild(&hidden);
            root.AddChild(&next);
            root.PlaceInRect({0, 0, 200, 100});
            if (horizontal) {
                EXPECT_EQ(next.Rect().left, c.nextLeft);
            } else {
                EXPECT_EQ(next.Rect().top, c.nextTop);
                // A node left out of the pass is never given a rectangle, so only the cases with a
                // flag check its height.
                if (c.flags != 0) {
                    EXPECT_EQ(Down(hidden).length, c.height);
                }
            }
        }
    }
}

// Both children have weight 1 in a width of 200, so the first share is 100 each. A minimum of 150
// exceeds it: the node settles there and 50 remain for the other. A maximum of 60 narrows the node
// inside a cell of 100; the 40 left over put it at 0, 20 or 40.
TEST(LayoutEngine, WeightedChildrenShareTheWidthWithinTheirLimits) {
    struct Case {
        const char* what;
        CAWSizeLimits first;
        uint32_t firstAlign;
        Span a, aCell, b;
    } cases[] = {
        {"equal weights", {}, 0, {0, 100}, {0, 100}, {100, 100}},
        {"first has minimum 150", {150, 0, 0, 0, 1}, 0, {0, 150}, {0, 150}, {150, 50}},
        {"first has maximum 60", {0, 0, 60, 0, 1}, 0, {0, 60}, {0, 100}, {100, 100}},
        {"maximum 60, centred in its cell", {0, 0, 60, 0, 1}, AWS_HALIGN_CENTER, {20, 60}, {0, 100}, {100, 100}},
        {"maximum 60, right in its cell", {0, 0, 60, 0, 1}, AWS_HALIGN_RIGHT, {40, 60}, {0, 100}, {100, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        FakeBox& root = s.Box(kShown | AWS_HORIZONTAL);
        FakeLeaf& a = s.Leaf("a", c.first, 1, 1, kShown | c.firstAlign);
        FakeLeaf& b = s.Leaf("b", {}, 1, 1);
        root.AddChild(&a);
        root.AddChild(&b);
        root.PlaceInRect({0, 0, 200, 30});
        EXPECT_EQ(Across(a), c.a);
        EXPECT_EQ((Span{a.CellRect().left, a.CellRect().right - a.CellRect().left}), c.aCell);
        EXPECT_EQ(Across(b), c.b);
        EXPECT_EQ(Down(a), (Span{0, 30}));
    }
}

// The free space is 80 across and 70 down, so the centre is at 40 and 35 and the far side at 80
// and 70. The nibbles 3 across and 5 down match no case and fall back to left and bottom.
TEST(LayoutEngine, AlignmentNibblesPlaceShortNodesInTheirCells) {
    // A 20 x 30 node in a 100 x 100 cell of a vertical stack. Vertical nibble 0 means bottom.
    struct Case {
        uint32_t align;
        int32_t left, top;
    } cases[] = {
        {0x00000000, 0, 70}, {0x10000000, 0, 0},  {0x20000000, 0, 35}, {0x50000000, 0, 70},
        {0x11000000, 40, 0}, {0x12000000, 80, 0}, {0x13000000, 0, 0},  {0x21000000, 40, 35},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.align);
        Scene s;
        FakeBox& root = s.Box(kShown);
        // Weight 1 with a maximum of 30 makes the cell 100 high and the node 30. A plain minimum
        // height would give a cell of the same 30, with nothing to align in.
        FakeLeaf& node = s.Leaf("node", {20, 0, 0, 30, 1}, 0, 1, kShown | c.align);
        root.AddChild(&node);
        root.PlaceInRect({0, 0, 100, 100});
        EXPECT_EQ(node.Rect().left, c.left);
        EXPECT_EQ(node.Rect().top, c.top);
        EXPECT_EQ(node.Rect().right - node.Rect().left, 20);
        EXPECT_EQ(node.Rect().bottom - node.Rect().top, 30);
    }
}

TEST(LayoutEngine, MarginsAndContentSizeSurroundTheWindow) {
    Scene s;
    FakeBox& root = s.Box(kShown);
    FakeLeaf& framed = s.Leaf("framed", Scene::Min(50, 20));
    s.protocol[framed.GetHwnd()].content = {6, 4};
    framed.SetMargins(3, 2, 1, 5);
    framed.SetMargins(-1, -1, -1, -1);  // negative keeps
    root.AddChild(&framed);
    root.PlaceInRect({10, 10, 200, 200});
    // Minimum 50 x 20 of content plus the frame 6 x 4 plus the margins 4 x 7, at the bottom left.
    EXPECT_EQ(framed.SizeData().fixedWidth, 10);
    EXPECT_EQ(framed.SizeData().fixedHeight, 11);
    EXPECT_EQ(framed.SizeData().minWidth, 60);
    EXPECT_EQ(framed.SizeData().minHeight, 31);
    // The slot of 60 by 31 starts at 10, 10 and ends at 70, 41. The margins cut it to 13 to 69
    // across and 12 to 36 down; the frame of 6 by 4 stays inside the window.
    EXPECT_EQ(framed.Rect().left, 13);
    EXPECT_EQ(framed.Rect().right, 69);
    EXPECT_EQ(framed.Rect().top, 12);
    EXPECT_EQ(framed.Rect().bottom, 36);
}

// The rows have two and three cells, giving three columns with the widest minimum each: 40, 50 and
// 10. All column weights are 0, so the other 300 of the width stay unused.
TEST(LayoutEngine, GridRowsShareColumnsThatNeverStretch) {
    Scene s;
    FakeBox& root = s.Box(kShown | AWS_GRID);
    FakeBox& two = s.Box(kShown | AWS_HORIZONTAL);
    FakeBox& three = s.Box(kShown | AWS_HORIZONTAL);
    root.AddChild(&two);
    root.AddChild(&three);
    // A weight the code set beforehand is replaced by the column's weight, 0 here.
    FakeLeaf& a0 = s.Leaf("a0", Scene::Min(30, 10), 1, 0);
    FakeLeaf& a1 = s.Leaf("a1", Scene::Min(50, 10), 1, 0);
    FakeLeaf& b0 = s.Leaf("b0", Scene::Min(40, 10));
    FakeLeaf& b1 = s.Leaf("b1", Scene::Min(20, 10));
    FakeLeaf& b2 = s.Leaf("b2", Scene::Min(10, 10));
    for (FakeLeaf* leaf : {&a0, &a1}) two.AddChild(leaf);
    for (FakeLeaf* leaf : {&b0, &b1, &b2}) three.AddChild(leaf);
    root.PlaceInRect({0, 0, 400, 100});

    EXPECT_EQ(a0.m_hWeight, 0u);
    EXPECT_EQ(a1.m_hWeight, 0u);
    // The row of two cells still gets the full 100, the third column included.
    EXPECT_EQ(two.SizeData().gridWidth, 100);  // 40 + 50 + 10
    EXPECT_EQ(three.SizeData().gridWidth, 100);
    // Columns start at 0, 40 and 90 in both rows; the cells keep their own widths.
    EXPECT_EQ(Across(a0), (Span{0, 30}));
    EXPECT_EQ(Across(a1), (Span{40, 50}));
    EXPECT_EQ(Across(b0), (Span{0, 40}));
    EXPECT_EQ(Across(b1), (Span{40, 20}));
    EXPECT_EQ(Across(b2), (Span{90, 10}));
    EXPECT_EQ(a0.CellRect().right - a0.CellRect().left, 40);
}

// A plain node among grid rows counts as one column but has no columns to line up: it keeps its own
// size instead of taking the rows' total width as a grid size.
TEST(LayoutEngine, APlainNodeAmongGridRowsKeepsItsOwnSize) {
    Scene s;
    FakeBox& root = s.Box(kShown | AWS_GRID);
    FakeBox& row = s.Box(kShown | AWS_HORIZONTAL);
    FakeLeaf& a = s.Leaf("a", Scene::Min(30, 10));
    FakeLeaf& b = s.Leaf("b", Scene::Min(40, 10));
    FakeLeaf& line = s.Leaf("line", Scene::Min(5, 2));
    root.AddChild(&row);
    row.AddChild(&a);
    row.AddChild(&b);
    root.AddChild(&line);
    root.PlaceInRect({0, 0, 200, 100});
    EXPECT_EQ(row.SizeData().gridWidth, 70);
    EXPECT_EQ(line.SizeData().gridWidth, 0);
    EXPECT_EQ(line.SizeData().gridHeight, 0);
    EXPECT_EQ(Down(line), (Span{10, 2}));
    EXPECT_EQ(Across(line), (Span{0, 5}));
}

// A grid whose second column takes the space left (as a list with a stretching name column).
class WeightedColumns : public CAlignedWndCont {
public:
    WeightedColumns() : CAlignedWndCont(kShown | AWS_GRID) {}
    void CollectColumnWidths(std::vector<uint32_t>& weights) override { weights = {0, 1, 7}; }
};

TEST(LayoutEngine, ColumnWeightsOfTheGridStretchWholeColumns) {
    Scene s;
    // Not owned by the scene: declared after it, the root is destroyed first and detaches the rows
    // while they still exist.
    WeightedColumns root;
    FakeBox& first = s.Box(kShown | AWS_HORIZONTAL);
    FakeBox& second = s.Box(kShown | AWS_HORIZONTAL);
    // In the vertical root a row with weight 0 would stay at its minimum width and leave its
    // columns nothing to stretch into. With a weight it gets the whole 200.
    first.m_hWeight = second.m_hWeight = 1;
    root.AddChild(&first);
    root.AddChild(&second);
    FakeLeaf& a = s.Leaf("a", Scene::Min(30, 10));
    FakeLeaf& b = s.Leaf("b", Scene::Min(40, 10));
    FakeLeaf& c = s.Leaf("c", Scene::Min(50, 10));
    FakeLeaf& d = s.Leaf("d", Scene::Min(20, 10));
    first.AddChild(&a);
    first.AddChild(&b);
    second.AddChild(&c);
    second.AddChild(&d);
    root.PlaceInRect({0, 0, 200, 40});
    // Two columns: the weight list is cut to their number.
    EXPECT_EQ(b.m_hWeight, 1u);
    EXPECT_EQ(a.m_hWeight, 0u);
    // The column minima are 50 and 40. The first has weight 0 and keeps 50; the second takes the
    // other 150, so both b and d fill it, while a stays 30 wide in its 50.
    EXPECT_EQ(Across(a), (Span{0, 30}));
    EXPECT_EQ(Across(b), (Span{50, 150}));
    EXPECT_EQ(Across(c), (Span{0, 50}));
    EXPECT_EQ(Across(d), (Span{50, 150}));
}

// The two rows have one cell each, and the minima 30 and 60 make a column of 60. The smaller node
// grows to it only when its stretch bit belongs to the axis being lined up; the bit for the other
// axis leaves it at 30.
TEST(LayoutEngine, GridCellsStretchToTheirColumnOnlyWithTheStretchBits) {
    struct Case {
        const char* what;
        bool vertical;  // rows are vertical stacks in a horizontal grid
        uint32_t flag;
        int32_t size;
    } cases[] = {
        {"horizontal rows, no stretch", false, 0, 30},
        {"horizontal rows, 0x400", false, AWS_STRETCHWIDTH, 60},
        {"horizontal rows, 0x200 does not widen", false, AWS_STRETCHHEIGHT, 30},
        {"vertical rows, no stretch", true, 0, 30},
        {"vertical rows, 0x200", true, AWS_STRETCHHEIGHT, 60},
        {"vertical rows, 0x400 does not heighten", true, AWS_STRETCHWIDTH, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        FakeBox& root = s.Box(kShown | AWS_GRID | (c.vertical ? AWS_HORIZONTAL : 0));
        const uint32_t rowStyle = kShown | (c.vertical ? 0 : AWS_HORIZONTAL);
        FakeBox& first = s.Box(rowStyle);
        FakeBox& second = s.Box(rowStyle);
        root.AddChild(&first);
        root.AddChild(&second);
        FakeLeaf& small = s.Leaf("small", c.vertical ? Scene::Min(10, 30) : Scene::Min(30, 10), 0, 0, kShown | c.flag);
        FakeLeaf& large = s.Leaf("large", c.vertical ? Scene::Min(10, 60) : Scene::Min(60, 10));
        first.AddChild(&small);
        second.AddChild(&large);
        root.PlaceInRect({0, 0, 300, 300});
        EXPECT_EQ(c.vertical ? Down(small).length : Across(small).length, c.size);
    }
}

TEST(LayoutEngine, TransparentContainersLendTheirChildrenToTheParent) {
    Scene s;
    FakeBox& root = s.Box(kShown | AWS_HORIZONTAL);
    FakeBox& group = s.Box(kShown | AWS_TRANSPARENT);  // vertical itself, but never laid out as such
    FakeLeaf& a = s.Leaf("a", Scene::Min(50, 10));
    FakeLeaf& b = s.Leaf("b", Scene::Min(60, 10));
    FakeLeaf& c = s.Leaf("c", Scene::Min(70, 10));
    FakeLeaf& d = s.Leaf("d", Scene::Min(40, 10));
    root.AddChild(&a);
    root.AddChild(&group);
    group.AddChild(&b);
    group.AddChild(&c);
    root.AddChild(&d);
    root.PlaceInRect({0, 0, 300, 20});
    // The starts add up through the group: 0, 50, 50 + 60 and 110 + 70. Had the group been stacked
    // by its own vertical style, b and c would both start at 50.
    EXPECT_EQ(Across(a).start, 0);
    EXPECT_EQ(Across(b).start, 50);
    EXPECT_EQ(Across(c).start, 110);
    EXPECT_EQ(Across(d).start, 180);
    EXPECT_EQ(root.SizeData().minWidth, 220);
    EXPECT_EQ(group.Rect().right, 0);  // never placed itself
}

TEST(LayoutEngine, OverlayChildrenShareTheWholeAreaVisibleOrNot) {
    Scene s;
    FakeBox& root = s.Box(kShown | AWS_OVERLAY);
    // The horizontal weight can stay 0, as an overlay gives its full width regardless. The
    // vertical weight is needed, since without it the child falls back to its minimum height.
    FakeLeaf& hidden = s.Leaf("hidden", Scene::Min(10, 10), 0, 1, AWS_ENABLED);
    FakeLeaf& shown = s.Leaf("shown", Scene::Min(30, 20), 0, 1);
    FakeLeaf& excluded = s.Leaf("excluded", Scene::Min(500, 500), 0, 1, kShown | AWS_EXCLUDED);
    root.AddChild(&hidden);
    root.AddChild(&shown);
    root.AddChild(&excluded);
    root.PlaceInRect({5, 5, 125, 85});
    const RECT whole{5, 5, 125, 85};
    EXPECT_TRUE(SameLayoutRect(hidden.Rect(), whole));
    EXPECT_TRUE(SameLayoutRect(shown.Rect(), whole));
    EXPECT_EQ(excluded.Rect().right, 0);
    EXPECT_EQ(root.SizeData().minWidth, 30);  // the excluded child does not count
    EXPECT_EQ(root.SizeData().minHeight, 20);
}

// The fake window answers 2000 / width, so a narrower root makes it taller and pushes down the
// node below. A width of 100 less margins of 5 on both sides asks about 90 and gives 22; 50 asks
// about 40 and gives 50.
TEST(LayoutEngine, HeightFollowsWidthInAVerticalStack) {
    struct Case {
        int32_t width;
        int32_t asked;   // content width the window is asked about (width minus margins)
        int32_t height;  // 2000 / asked
    } cases[] = {{100, 90, 22}, {50, 40, 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        Scene s;
        FakeBox& root = s.Box(kShown);
        FakeLeaf& text = s.Leaf("text", {0, 0, 0, 0, 0}, 1, 0);
        s.protocol[text.GetHwnd()].heightFor = [](int32_t width) { return 2000 / width; };
        text.SetMargins(5, 0, 5, 0);
        FakeLeaf& below = s.Leaf("below", Scene::Min(10, 10));
        root.AddChild(&text);
        root.AddChild(&below);
        root.PlaceInRect({0, 0, c.width, 300});
        EXPECT_EQ(s.protocol[text.GetHwnd()].askedWidths.back(), c.asked);
        EXPECT_EQ(Down(text), (Span{0, c.height}));
        EXPECT_EQ(Down(below).start, c.height);
        EXPECT_EQ(root.SizeData().heightIndependent, 0);
    }
}

// Along the row the minima 20 and 30 add up to 50 and the maxima 40 and 35 to 75; across it the
// larger values win, 25 and 30.
TEST(LayoutEngine, ContainerLimitsSumAlongAndTakeTheLargestAcross) {
    Scene s;
    FakeBox& root = s.Box(kShown);
    FakeBox& row = s.Box(kShown | AWS_HORIZONTAL);
    root.AddChild(&row);
    FakeLeaf& a = s.Leaf("a", {20, 10, 40, 15, 1});
    FakeLeaf& b = s.Leaf("b", {30, 25, 35, 30, 1});
    row.AddChild(&a);
    row.AddChild(&b);
    root.PlaceInRect({0, 0, 500, 500});
    EXPECT_EQ(row.SizeData().minWidth, 50);
    EXPECT_EQ(row.SizeData().minHeight, 25);
    EXPECT_EQ(row.SizeData().maxWidth, 75);
    EXPECT_EQ(row.SizeData().maxHeight, 30);
    // A weight makes the stack unlimited along that axis.
    b.m_hWeight = 1;
    // The limits are worked out anew in each pass, so the changed weight shows only after this
    // one. A maximum of 0 stands for no limit.
    root.PlaceInRect({0, 0, 500, 500});
    EXPECT_EQ(row.SizeData().maxWidth, 0);
    EXPECT_EQ(row.SizeData().maxHeight, 30);
}

// A stack too small for its fixed or minimum-settled children gives the others nothing: never a size
// computed from a negative remainder read as unsigned.
TEST(LayoutEngine, OvercrowdedStacksGiveNothingRatherThanWrappingAround) {
    // In the first case the fixed children alone leave -40. In the second each share of 50 is 16,
    // below the minimum of 40: both nodes settle, 50 - 80 leaves -30, and the next round starts
    // from 0 for the third.
    struct Case {
        const char* what;
        bool horizontal;
        std::vector<CAWSizeLimits> limits;
        std::vector<uint32_t> weights;
        int32_t extent;
        std::vector<int32_t> sizes;
    } cases[] = {
        {"fixed children wider than the stack",
         true,
         {{80, 0, 0, 0, 1}, {60, 0, 0, 0, 1}, {}},
         {0, 0, 1},
         100,
         {80, 60, 0}},
        {"two minimum-40 weighted children and one without minimum, in 50",
         true,
         {{40, 0, 0, 0, 1}, {40, 0, 0, 0, 1}, {}},
         {1, 1, 1},
         50,
         {40, 40, 0}},
        {"fixed children taller than the stack",
         false,
         {{0, 80, 0, 0, 1}, {0, 60, 0, 0, 1}, {}},
         {0, 0, 1},
         100,
         {80, 60, 0}},
        {"later rounds go negative in a vertical stack",
         false,
         {{0, 60, 0, 0, 1}, {0, 60, 0, 0, 1}, {}},
         {1, 1, 1},
         100,
         {60, 60, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        FakeBox& root = s.Box(kShown | (c.horizontal ? AWS_HORIZONTAL : 0));
        std::vector<FakeLeaf*> leaves;
        for (size_t i = 0; i < c.limits.size(); ++i) {
            // The weight under test goes to the axis of the stack; the other axis gets 1, so the
            // node fills it.
            FakeLeaf& leaf = s.Leaf("n" + std::to_string(i), c.limits[i], c.horizontal ? c.weights[i] : 1,
                                    c.horizontal ? 1 : c.weights[i]);
            root.AddChild(&leaf);
            leaves.push_back(&leaf);
        }
        root.PlaceInRect(c.horizontal ? RECT{0, 0, c.extent, 20} : RECT{0, 0, 20, c.extent});
        for (size_t i = 0; i < leaves.size(); ++i) {
            const int32_t size = c.horizontal ? Across(*leaves[i]).length : Down(*leaves[i]).length;
            EXPECT_EQ(size, c.sizes[i]) << i;
            EXPECT_LE(size, c.extent) << i;
        }
    }
}

TEST(LayoutEngine, AnUnchangedSecondPassMovesNothing) {
    Scene s;
    FakeBox& root = s.Box(kShown, "dialog");
    FakeBox& body = s.Box(kShown | AWS_HORIZONTAL);
    FakeLeaf& label = s.Leaf("label", Scene::Min(60, 20));
    FakeLeaf& edit = s.Leaf("edit", Scene::Min(40, 20), 1, 0);
    FakeLeaf& button = s.Leaf("button", Scene::Min(80, 25), 0, 0, kShown | AWS_HALIGN_RIGHT);
    // Lets the body span the dialog, so that edit has room to grow: 300 - 60 = 240 wide.
    body.m_hWeight = 1;
    root.AddChild(&body);
    body.AddChild(&label);
    body.AddChild(&edit);
    root.AddChild(&button);

    root.PlaceInRect({0, 0, 300, 200});
    // Each call names left, top, right and bottom. The body has no window and causes no call; the
    // button starts at 300 - 80 = 220, and the dialog itself moves last.
    EXPECT_EQ(s.protocol.calls, (Calls{"label move 0,0,60,20", "edit move 60,0,300,20", "button move 220,20,300,45",
                                       "dialog move 0,0,300,200"}));
    s.protocol.calls.clear();
    root.PlaceInRect({0, 0, 300, 200});
    EXPECT_TRUE(s.protocol.calls.empty());
    // A wider dialog moves only what changed.
    root.PlaceInRect({0, 0, 320, 200});
    EXPECT_EQ(s.protocol.calls,
              (Calls{"edit move 60,0,320,20", "button move 240,20,320,45", "dialog move 0,0,320,200"}));
}

TEST(LayoutEngine, InsertingBeyondTheEndInsertsNothing) {
    Scene s;
    FakeBox& root = s.Box(kShown);
    FakeBox& other = s.Box(kShown);
    FakeLeaf& a = s.Leaf("a");
    FakeLeaf& b = s.Leaf("b");
    FakeLeaf& c = s.Leaf("c");
    root.AddChild(&a);
    other.AddChild(&c);
    // One child gives 0 and 1 as valid positions. Index 2 is refused before c leaves its parent,
    // and the count of 1 comes back.
    EXPECT_EQ(root.InsertChildAt(2, &c), 1u);
    EXPECT_EQ(root.Children().size(), 1u);
    EXPECT_EQ(c.Parent(), &other);
    EXPECT_EQ(root.InsertChildAt(0, &b), 0u);
    // The same index is valid now that b has been added, and c moves over from the other
    // container.
    EXPECT_EQ(root.InsertChildAt(2, &c), 2u);
    EXPECT_EQ(root.Children(), (std::vector<CAlignedWnd*>{&b, &a, &c}));
    EXPECT_TRUE(other.Children().empty());
    root.RemoveChildAt(7);
    EXPECT_EQ(root.Children().size(), 3u);
    root.RemoveChildAt(1);
    EXPECT_EQ(a.Parent(), nullptr);
    EXPECT_EQ(root.Children(), (std::vector<CAlignedWnd*>{&b, &c}));
}

TEST(LayoutEngine, DestroyedNodesLeaveTheirParentAndContainersReleaseTheirChildren) {
    FakeLayoutProtocol protocol;
    FakeLeaf keeper(&protocol, "keeper");
    {
        FakeBox root(AWS_ENABLED);  // hidden: its children count it
        FakeLeaf gone(&protocol, "gone");
        root.AddChild(&keeper);
        {
            // Destroyed while still attached: it has to come off the container's list, or the list
            // would keep a dangling pointer.
            FakeLeaf shortLived(&protocol, "short");
            root.AddChild(&shortLived);
            EXPECT_EQ(root.Children().size(), 2u);
        }
        EXPECT_EQ(root.Children(), (std::vector<CAlignedWnd*>{&keeper}));
        EXPECT_EQ(keeper.HideCount(), 1);
    }
    EXPECT_EQ(keeper.Parent(), nullptr);
    EXPECT_EQ(keeper.HideCount(), 0);
}

TEST(LayoutEngine, CopiesShareChildrenWithoutTakingThem) {
    Scene s;
    FakeBox& row = s.Box(kShown | AWS_HORIZONTAL);
    FakeLeaf& a = s.Leaf("a", Scene::Min(30, 10));
    FakeLeaf& b = s.Leaf("b", Scene::Min(30, 10), 1, 0);
    row.AddChild(&a);
    row.AddChild(&b);
    row.SetMargins(1, 2, 3, 4);
    row.m_hWeight = 7;
    row.PlaceInRect({0, 0, 100, 10});
    {
        // The copy gets the list, style, margins, weight and rectangle, but the children's parent
        // pointer stays with the row. That pointer is what tells the owner from a container that
        // only shares them.
        CAlignedWndCont copy(row);
        EXPECT_EQ(copy.Children(), row.Children());
        EXPECT_EQ(copy.Style(), row.Style());
        EXPECT_EQ(copy.m_marginBottom, 4);
        EXPECT_EQ(copy.m_hWeight, 7u);
        EXPECT_TRUE(SameLayoutRect(copy.Rect(), row.Rect()));
        EXPECT_EQ(a.Parent(), &row);
        // A pass over the copy (a group-list row of its own) moves the shared windows.
        s.protocol.calls.clear();
        copy.PlaceInRect({0, 50, 200, 60});
        EXPECT_EQ(s.protocol.calls, (Calls{"a move 0,50,30,60", "b move 30,50,200,60"}));
    }
    // The copy's destructor went over the same list but skipped the children, whose parent is the
    // row.
    EXPECT_EQ(row.Children().size(), 2u);
    EXPECT_EQ(a.Parent(), &row);
    EXPECT_EQ(b.Parent(), &row);
}

TEST(LayoutEngine, ACopyOutlivingTheParentItNamesLeavesItAlone) {
    FakeLayoutProtocol protocol;
    auto parent = std::make_unique<FakeBox>(kShown);
    FakeLeaf leaf(&protocol, "leaf");
    parent->AddChild(&leaf);
    auto copy = std::make_unique<FakeLeaf>(leaf);
    // The parent pointer is copied, the place in the parent's list is not. The pointer alone is
    // therefore no proof that a node is attached.
    EXPECT_EQ(copy->Parent(), parent.get());
    EXPECT_EQ(parent->Children().size(), 1u);
    parent.reset();
    // Only the listed leaf is told that the parent has gone; the copy still holds the old address.
    EXPECT_EQ(leaf.Parent(), nullptr);
    copy.reset();  // must not reach the destroyed parent
    // A copy attached elsewhere is taken from nothing: the original stays where it is.
    FakeBox first(kShown), second(kShown);
    first.AddChild(&leaf);
    FakeLeaf twin(leaf);
    second.AddChild(&twin);
    EXPECT_EQ(first.Children(), std::vector<CAlignedWnd*>{&leaf});
    EXPECT_EQ(second.Children(), std::vector<CAlignedWnd*>{&twin});
}

// ---- Counters, state and the window calls ----------------------------------------------------------------

TEST(LayoutEngine, HideAndDisableCountersReachNestedWindows) {
    // Hiding stops at a container with a window, because the window hides what is in it. Disabling
    // goes through to the leaf in both layouts.
    struct Case {
        const char* what;
        bool middleWindow;
        uint32_t mask;
        Calls calls;
    } cases[] = {
        {"hide, middle without a window", false, AWS_VISIBLE, {"leaf hide"}},
        {"hide, middle with its own window", true, AWS_VISIBLE, {"middle hide"}},
        {"disable, middle without a window", false, AWS_ENABLED, {"leaf disable"}},
        // A window of its own is never disabled by the engine; its children still are.
        {"disable, middle with its own window", true, AWS_ENABLED, {"leaf disable"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        FakeBox& root = s.Box(kShown);
        FakeBox& middle = s.Box(kShown, c.middleWindow ? "middle" : "");
        FakeLeaf& leaf = s.Leaf("leaf");
        root.AddChild(&middle);
        middle.AddChild(&leaf);
        // The first argument selects the bits, the second gives their new values, so this clears
        // the bit and the counterpart below sets it.
        root.ModifyStyle(c.mask, 0);
        EXPECT_EQ(s.protocol.StateCalls(), c.calls);
        const bool leafCounts = c.mask == AWS_ENABLED || !c.middleWindow;
        EXPECT_EQ(c.mask == AWS_VISIBLE ? leaf.HideCount() : leaf.DisableCount(), leafCounts ? 1 : 0);
        EXPECT_EQ(leaf.GetWindowStyle() & (c.mask == AWS_VISIBLE ? WS_VISIBLE : WS_DISABLED),
                  c.mask == AWS_VISIBLE ? (leafCounts ? 0u : WS_VISIBLE) : WS_DISABLED);
        // Undoing it restores every counter and calls the same windows back.
        s.protocol.calls.clear();
        root.ModifyStyle(c.mask, c.mask);
        EXPECT_EQ(leaf.HideCount() + leaf.DisableCount() + middle.HideCount() + middle.DisableCount(), 0);
        Calls back;
        for (const std::string& call : c.calls) {
            back.push_back(call.substr(0, call.find(' ')) + (c.mask == AWS_VISIBLE ? " show" : " enable"));
        }
        EXPECT_EQ(s.protocol.StateCalls(), back);
    }
}

TEST(LayoutEngine, HidingANodeAlreadyHiddenByItsParentCallsNoWindow) {
    Scene s;
    FakeBox& root = s.Box(kShown);
    FakeLeaf& leaf = s.Leaf("leaf");
    root.AddChild(&leaf);
    // The leaf's count goes 1, 2, 1 and 0 through the test; its window is called only on the steps
    // between 0 and 1.
    root.ModifyStyle(AWS_VISIBLE, 0);
    EXPECT_EQ(s.protocol.StateCalls(), (Calls{"leaf hide"}));
    s.protocol.calls.clear();
    leaf.ModifyStyle(AWS_VISIBLE, 0);
    root.ModifyStyle(AWS_VISIBLE, AWS_VISIBLE);  // still hidden by its own style
    EXPECT_TRUE(s.protocol.calls.empty());
    leaf.ModifyStyle(AWS_VISIBLE, AWS_VISIBLE);
    EXPECT_EQ(s.protocol.StateCalls(), (Calls{"leaf show"}));
    // Nothing changes, nothing is called.
    s.protocol.calls.clear();
    leaf.ModifyStyle(AWS_VISIBLE | AWS_CONTAINER, AWS_VISIBLE | AWS_CONTAINER);
    EXPECT_TRUE(s.protocol.calls.empty());
    EXPECT_EQ(leaf.Style() & AWS_CONTAINER, 0u);
}

TEST(LayoutEngine, AChildAttachedUnderADoublyHiddenContainerIsHidden) {
    Scene s;
    FakeBox& outer = s.Box(AWS_ENABLED);  // hidden by its style
    FakeBox& inner = s.Box(AWS_ENABLED);  // hidden by its style and by outer: counter 2
    outer.AddChild(&inner);
    ASSERT_EQ(inner.HideCount(), 2);
    FakeLeaf& late = s.Leaf("late");
    inner.AddChild(&late);
    EXPECT_EQ(late.HideCount(), 2);
    EXPECT_EQ(s.protocol.StateCalls(), (Calls{"late hide"}));
    s.protocol.calls.clear();
    // Both hidden styles have to go: this brings the counts of inner and late to 1, the next
    // change to 0, and only then is the window shown.
    outer.ModifyStyle(AWS_VISIBLE, AWS_VISIBLE);
    EXPECT_TRUE(s.protocol.calls.empty());
    inner.ModifyStyle(AWS_VISIBLE, AWS_VISIBLE);
    EXPECT_EQ(s.protocol.StateCalls(), (Calls{"late show"}));
    inner.RemoveChild(&late);
    EXPECT_EQ(late.HideCount(), 0);
}

TEST(LayoutEngine, AttachingPassesDisableCountsAndDetachingTakesThemBack) {
    Scene s;
    FakeBox& box = s.Box(AWS_VISIBLE);  // disabled
    FakeLeaf& leaf = s.Leaf("leaf");
    FakeLeaf& always = s.Leaf("always", {}, 0, 0, kShown | AWS_ALWAYSENABLED);
    box.AddChild(&leaf);
    box.AddChild(&always);
    // Only the plain leaf's window is disabled; AWS_ALWAYSENABLED keeps the other one enabled in
    // effect, so no call is made for it.
    EXPECT_EQ(s.protocol.StateCalls(), (Calls{"leaf disable"}));
    EXPECT_EQ(always.GetEffectiveStyle() & AWS_ENABLED, AWS_ENABLED);
    s.protocol.calls.clear();
    box.DetachAllChildren();
    EXPECT_EQ(s.protocol.StateCalls(), (Calls{"leaf enable"}));
    EXPECT_EQ(leaf.Parent(), nullptr);
    EXPECT_EQ(always.DisableCount(), 0);
}

TEST(LayoutEngine, DetachingRecursivelyEmptiesTheWholeTree) {
    Scene s;
    FakeBox& root = s.Box(AWS_ENABLED);
    FakeBox& middle = s.Box(kShown);
    FakeLeaf& leaf = s.Leaf("leaf");
    root.AddChild(&middle);
    middle.AddChild(&leaf);
    EXPECT_EQ(leaf.HideCount(), 1);
    // The middle box takes its count of 1 back from the leaf while still hidden itself; then the
    // root does the same to the middle box. Both end at 0.
    root.DetachAllChildrenRecursive();
    EXPECT_TRUE(root.Children().empty());
    EXPECT_TRUE(middle.Children().empty());
    EXPECT_EQ(leaf.Parent(), nullptr);
    EXPECT_EQ(leaf.HideCount(), 0);
    EXPECT_EQ(middle.HideCount(), 0);
}

TEST(LayoutEngine, ApplyStateAllHidesBeforeItShows) {
    Scene s;
    FakeBox& root = s.Box(kShown);
    FakeLeaf& a = s.Leaf("a");
    FakeLeaf& b = s.Leaf("b", {}, 0, 0, AWS_ENABLED);
    FakeBox& panel = s.Box(kShown, "panel");
    FakeLeaf& inside = s.Leaf("inside");
    FakeBox& group = s.Box(AWS_ENABLED);  // hidden, no window: its children go through it
    FakeLeaf& grouped = s.Leaf("grouped");
    root.AddChild(&a);
    root.AddChild(&b);
    root.AddChild(&panel);
    panel.AddChild(&inside);
    root.AddChild(&group);
    group.AddChild(&grouped);
    s.protocol.calls.clear();
    root.ApplyStateAll(AWS_VISIBLE);
    // The panel's own window shows alone; its children ride along with it.
    EXPECT_EQ(s.protocol.StateCalls(), (Calls{"b hide", "grouped hide", "a show", "panel show"}));
    s.protocol.calls.clear();
    root.ApplyStateAll(AWS_ENABLED);
    // Enabling is passed on below the panel's window, while the panel itself, like the group, gets
    // no call.
    EXPECT_EQ(s.protocol.StateCalls(), (Calls{"a enable", "b enable", "inside enable", "grouped enable"}));
}

TEST(LayoutEngine, EffectiveAndWindowStyles) {
    Scene s;
    FakeBox& panel = s.Box(kShown | AWS_HORIZONTAL | AWS_GRIDROW, "panel");
    FakeBox& plain = s.Box(AWS_VISIBLE | AWS_OVERLAY);
    FakeLeaf& leaf = s.Leaf("leaf", {}, 0, 0, AWS_VISIBLE | AWS_HORIZONTAL | AWS_VALIGN_TOP);
    panel.AddChild(&leaf);
    EXPECT_EQ(panel.GetEffectiveStyle(), kShown | AWS_OWNWINDOW | AWS_HORIZONTAL | AWS_GRIDROW | AWS_CONTAINER);
    EXPECT_EQ(plain.GetEffectiveStyle(), AWS_VISIBLE | AWS_OVERLAY | AWS_CONTAINER);
    EXPECT_EQ(leaf.GetEffectiveStyle(), AWS_VISIBLE | AWS_VALIGN_TOP);  // container bits dropped, disabled
    // Clipping keeps the container's painting off its children, and WS_EX_CONTROLPARENT lets
    // dialog keyboard navigation go into them.
    EXPECT_EQ(panel.GetWindowStyle(), static_cast<DWORD>(WS_VISIBLE | WS_CLIPCHILDREN));
    EXPECT_EQ(panel.GetWindowExStyle(), static_cast<DWORD>(WS_EX_CONTROLPARENT));
    // A missing AWS_ENABLED becomes WS_DISABLED. The leaf lies in the panel's window and is a
    // child window of it, while the panel has no window above it and gets no WS_CHILD.
    EXPECT_EQ(leaf.GetWindowStyle(), static_cast<DWORD>(WS_VISIBLE | WS_DISABLED | WS_CHILD));
    EXPECT_EQ(leaf.GetWindowExStyle(), 0u);
    EXPECT_EQ(leaf.GetParentHwnd(), panel.GetHwnd());
    EXPECT_EQ(panel.GetParentHwnd(), nullptr);
}

// ---- The real protocol ---------------------------------------------------------------------------------------

class WindowLeaf : public CAlignedWnd {
public:
    explicit WindowLeaf(HWND window) : window_(window) {}
    // The handle is all that is overridden, so the node talks to its window through the default
    // protocol.
    HWND GetHwnd() const override { return window_; }

private:
    HWND window_;
};

TEST(LayoutEngine, TheWindowProtocolAsksAndMovesRealWindows) {
    // The parent has to be visible, since IsWindowVisible is also false for a child in a hidden
    // parent and the check further down would prove nothing.
    HWND parent = vesku::test::CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr, {}, {0, 0, 400, 300});
    HWND child = vesku::test::CreateTestWindow(0, WS_CHILD | WS_VISIBLE, parent,
                                               [](HWND, UINT message, WPARAM, LPARAM lParam) -> std::optional<LRESULT> {
                                                   // Both messages hand over a pointer in lParam for
                                                   // the answer and return 1 when handled; the limits
                                                   // handler fills in the widths only.
                                                   if (message == kMsgContentSize) {
                                                       *reinterpret_cast<SIZE*>(lParam) = {4, 2};
                                                       return 1;
                                                   }
                                                   if (message == kMsgSizeLimits) {
                                                       auto* limits = reinterpret_cast<CAWSizeLimits*>(lParam);
                                                       limits->minWidth = 30;
                                                       limits->maxWidth = 100;
                                                       return 1;
                                                   }
                                                   return std::nullopt;
                                               });
    {
        CAlignedWndCont root(kShown | AWS_HORIZONTAL);
        WindowLeaf leaf(child);
        leaf.m_hWeight = leaf.m_vWeight = 1;
        root.AddChild(&leaf);
        root.PlaceInRect({10, 10, 310, 60});
        EXPECT_EQ(leaf.SizeData().minWidth, 34);   // 30 + the window's own 4
        EXPECT_EQ(leaf.SizeData().maxWidth, 104);  // 100 + 4
        RECT rect{};
        ASSERT_TRUE(GetWindowRect(child, &rect));
        // GetWindowRect answers in screen coordinates, while the layout places the child relative
        // to the parent.
        MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
        // The share of 300 exceeds the maximum of 104, so the right edge is 10 + 104 = 114. The
        // height has no maximum and fills the 50.
        EXPECT_TRUE(SameLayoutRect(rect, RECT{10, 10, 114, 60}));
        leaf.ModifyStyle(AWS_VISIBLE, 0);
        EXPECT_FALSE(IsWindowVisible(child));
        leaf.ModifyStyle(AWS_ENABLED, 0);
        EXPECT_FALSE(IsWindowEnabled(child));
    }
    DestroyWindow(parent);
}

}  // namespace
}  // namespace JUX
