// A sheet a person can look at: a dialog-shaped layout tree (a header row, a grid of three rows, a
// text block whose height follows its width, a right-aligned button row) laid out at three widths
// and drawn as boxes, written to <build>/screenshots/layout_sheet.png. The test also checks what the
// picture shows: every box inside its dialog, no two boxes overlapping, the buttons at the right edge
// and the grid's columns lined up.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/layout/aligned_wnd.h"
#include "ui/toolkit/layout/layout_test_support.h"
#include "ui/toolkit/skin/skin_paint.h"

namespace JUX {
namespace {

using test::FakeBox;
using test::FakeLayoutProtocol;
using test::FakeLeaf;

constexpr uint32_t kShown = AWS_VISIBLE | AWS_ENABLED;

struct Dialog {
    FakeLayoutProtocol protocol;
    FakeBox root{kShown};
    std::vector<std::unique_ptr<CAlignedWndCont>> boxes;
    std::vector<std::unique_ptr<FakeLeaf>> leaves;
    std::vector<uint32_t> colours;
    std::vector<FakeLeaf*> gridColumns[3];
    FakeLeaf* ok = nullptr;
    FakeLeaf* cancel = nullptr;

    CAlignedWndCont& Box(CAlignedWndCont& parent, uint32_t style) {
        boxes.push_back(std::make_unique<CAlignedWndCont>(style));
        boxes.back()->m_hWeight = 1;
        parent.AddChild(boxes.back().get());
        return *boxes.back();
    }
    FakeLeaf& Leaf(CAlignedWndCont& parent, const std::string& name, int32_t w, int32_t h, uint32_t colour,
                   uint32_t hWeight = 0, uint32_t style = kShown) {
        leaves.push_back(std::make_unique<FakeLeaf>(&protocol, name, style));
        FakeLeaf& leaf = *leaves.back();
        protocol[leaf.GetHwnd()].limits = CAWSizeLimits{w, h, 0, 0, 1};
        leaf.m_hWeight = hWeight;
        leaf.SetMargins(4, 4, 4, 4);
        parent.AddChild(&leaf);
        colours.push_back(colour);
        return leaf;
    }

    Dialog() {
        CAlignedWndCont& header = Box(root, kShown | AWS_HORIZONTAL);
        Leaf(header, "icon", 32, 32, 0xFFE0A030);
        Leaf(header, "title", 80, 20, 0xFF4070C0, 1, kShown | AWS_VALIGN_CENTER);
        CAlignedWndCont& grid = Box(root, kShown | AWS_GRID);
        for (int row = 0; row < 3; ++row) {
            CAlignedWndCont& line = Box(grid, kShown | AWS_HORIZONTAL);
            gridColumns[0].push_back(&Leaf(line, "label", 40 + 15 * row, 18, 0xFF70A070));
            gridColumns[1].push_back(&Leaf(line, "field", 90 - 20 * row, 18, 0xFFF0F0F0));
            gridColumns[2].push_back(&Leaf(line, "note", 30, 18, 0xFFB0B0B0));
        }
        CAlignedWndCont& text = Box(root, kShown);
        FakeLeaf& block = Leaf(text, "text", 0, 0, 0xFFD0C080, 1);
        protocol[block.GetHwnd()].limits = CAWSizeLimits{0, 0, 0, 0, 0};
        // A 2,400-pixel line of text wrapped into rows of 14 pixels.
        protocol[block.GetHwnd()].heightFor = [](int32_t width) { return (2400 + width - 1) / width * 14; };
        CAlignedWndCont& buttons = Box(root, kShown | AWS_HORIZONTAL);
        Leaf(buttons, "spacer", 0, 0, 0xFFFFFFFF, 1, AWS_ENABLED | AWS_KEEPSPACE);
        ok = &Leaf(buttons, "ok", 60, 24, 0xFF3050A0);
        cancel = &Leaf(buttons, "cancel", 60, 24, 0xFF3050A0);
    }
};

bool Overlap(const RECT& a, const RECT& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

void Frame(JUXGDI::SkinPaintSurface& sheet, const JUXGDI::SkinRect& r, uint32_t colour) {
    JUXGDI::FillSkinSolid(sheet, {r.left, r.top, r.right, r.top + 1}, colour, 0xFF00);
    JUXGDI::FillSkinSolid(sheet, {r.left, r.bottom - 1, r.right, r.bottom}, colour, 0xFF00);
    JUXGDI::FillSkinSolid(sheet, {r.left, r.top, r.left + 1, r.bottom}, colour, 0xFF00);
    JUXGDI::FillSkinSolid(sheet, {r.right - 1, r.top, r.right, r.bottom}, colour, 0xFF00);
}

TEST(LayoutSheet, ADialogAtThreeWidths) {
    const int32_t widths[] = {240, 320, 480};
    const int32_t gap = 16;
    Dialog dialog;
    std::vector<std::vector<RECT>> placed;
    std::vector<int32_t> heights;
    for (int32_t width : widths) {
        SCOPED_TRACE(width);
        int32_t height = 0;
        dialog.root.PlaceInRect({0, 0, width, 400}, &height);
        heights.push_back(height);
        std::vector<RECT> rects;
        for (const auto& leaf : dialog.leaves) {
            if (!leaf->Participates()) continue;
            const RECT& r = leaf->Rect();
            EXPECT_GE(r.left, 0);
            EXPECT_LE(r.right, width);
            EXPECT_GE(r.top, 0);
            EXPECT_LE(r.bottom, height);
            for (const RECT& other : rects) EXPECT_FALSE(Overlap(r, other));
            rects.push_back(r);
        }
        EXPECT_EQ(dialog.cancel->Rect().right, width - 4);
        EXPECT_EQ(dialog.ok->Rect().right + 8, dialog.cancel->Rect().left);
        for (const auto& column : dialog.gridColumns) {
            for (const FakeLeaf* cell : column) EXPECT_EQ(cell->CellRect().left, column[0]->CellRect().left);
        }
        placed.push_back(rects);
    }
    EXPECT_GT(heights[0], heights[2]);  // the text block needs fewer rows when wider

    int32_t sheetWidth = gap, sheetHeight = 0;
    for (size_t i = 0; i < std::size(widths); ++i) {
        sheetWidth += widths[i] + gap;
        sheetHeight = std::max(sheetHeight, heights[i] + 2 * gap);
    }
    JUXGDI::SkinMemorySurface sheet({0, 0, sheetWidth, sheetHeight}, 0xFF303030);
    int32_t x = gap;
    for (size_t i = 0; i < std::size(widths); ++i) {
        JUXGDI::FillSkinSolid(sheet, {x, gap, x + widths[i], gap + heights[i]}, 0xFFFAFAFA, 0xFF00);
        size_t colour = 0;
        for (size_t k = 0, drawn = 0; k < dialog.leaves.size(); ++k) {
            if (!dialog.leaves[k]->Participates()) continue;
            const RECT& r = placed[i][drawn++];
            if ((dialog.leaves[k]->GetEffectiveStyle() & AWS_VISIBLE) == 0) continue;  // the spacer
            colour = k;
            const JUXGDI::SkinRect box{x + r.left, gap + r.top, x + r.right, gap + r.bottom};
            JUXGDI::FillSkinSolid(sheet, box, dialog.colours[colour], 0xFF00);
            Frame(sheet, box, 0xFF202020);
        }
        x += widths[i] + gap;
    }
    const std::vector<uint32_t> pixels = sheet.CopyPixels();
    std::vector<uint8_t> rgb;
    rgb.reserve(pixels.size() * 3);
    for (uint32_t p : pixels) {
        rgb.push_back(static_cast<uint8_t>(p >> 16));
        rgb.push_back(static_cast<uint8_t>(p >> 8));
        rgb.push_back(static_cast<uint8_t>(p));
    }
    const std::filesystem::path file = vesku::test::ScreenshotPath("layout_sheet.png");
    ASSERT_TRUE(vesku::test::WritePng(file, sheetWidth, sheetHeight, rgb));
    EXPECT_GT(std::filesystem::file_size(file), 0u);
}

}  // namespace
}  // namespace JUX
