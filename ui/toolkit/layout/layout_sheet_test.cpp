// A sheet a person can look at: a dialog-shaped layout tree (a header row, a grid of three rows, a
// text block whose height follows its width, a right-aligned button row) laid out at three widths
// and drawn as labelled boxes (each leaf's name, each container's kind as an outline with its name,
// each dialog's width above it), written to <build>/screenshots/layout_sheet.png. The test also
// checks what the picture shows: every box inside its dialog, no two boxes overlapping, the buttons at
// the right edge, the grid's columns lined up, and a label drawn inside every box.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/gdi/gdi.h"
#include "tests/support/gui/gui_test_support.h"
#include "tests/support/wide_text.h"
#include "ui/toolkit/layout/aligned_wnd.h"
#include "ui/toolkit/layout/layout_test_support.h"
#include "ui/toolkit/skin/skin_dib.h"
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
    std::vector<std::u16string> boxNames;
    std::vector<std::unique_ptr<FakeLeaf>> leaves;
    std::vector<uint32_t> colours;
    std::vector<std::string> names;
    std::vector<FakeLeaf*> gridColumns[3];
    FakeLeaf* ok = nullptr;
    FakeLeaf* cancel = nullptr;

    CAlignedWndCont& Box(CAlignedWndCont& parent, uint32_t style, std::u16string name) {
        boxes.push_back(std::make_unique<CAlignedWndCont>(style));
        boxNames.push_back(std::move(name));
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
        names.push_back(name);
        return leaf;
    }

    Dialog() {
        CAlignedWndCont& header = Box(root, kShown | AWS_HORIZONTAL, u"header: row");
        Leaf(header, "icon", 32, 32, 0xFFE0A030);
        Leaf(header, "title", 80, 20, 0xFF4070C0, 1, kShown | AWS_VALIGN_CENTER);
        CAlignedWndCont& grid = Box(root, kShown | AWS_GRID, u"grid");
        for (int row = 0; row < 3; ++row) {
            CAlignedWndCont& line = Box(grid, kShown | AWS_HORIZONTAL, u"grid row");
            gridColumns[0].push_back(&Leaf(line, "label", 40 + 15 * row, 18, 0xFF70A070));
            gridColumns[1].push_back(&Leaf(line, "field", 90 - 20 * row, 18, 0xFFF0F0F0));
            gridColumns[2].push_back(&Leaf(line, "note", 30, 18, 0xFFB0B0B0));
        }
        CAlignedWndCont& text = Box(root, kShown, u"text: stack");
        FakeLeaf& block = Leaf(text, "text", 0, 0, 0xFFD0C080, 1);
        protocol[block.GetHwnd()].limits = CAWSizeLimits{0, 0, 0, 0, 0};
        // A 2,400-pixel line of text wrapped into rows of 14 pixels.
        protocol[block.GetHwnd()].heightFor = [](int32_t width) { return (2400 + width - 1) / width * 14; };
        CAlignedWndCont& buttons = Box(root, kShown | AWS_HORIZONTAL, u"buttons: row, right");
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

    const int32_t caption = 22;  // the band above each dialog for its width
    const int32_t gutter = 110;  // the band left of each dialog for its containers' names
    int32_t sheetWidth = gap, sheetHeight = 0;
    for (size_t i = 0; i < std::size(widths); ++i) {
        sheetWidth += gutter + widths[i] + gap;
        sheetHeight = std::max(sheetHeight, heights[i] + 2 * gap + caption);
    }
    JUXGDI::SkinDibSurface sheet;
    ASSERT_TRUE(sheet.CreateForRect(nullptr, {0, 0, sheetWidth, sheetHeight}));
    JUXGDI::FillSkinSolid(sheet, {0, 0, sheetWidth, sheetHeight}, 0xFF303030, 0xFF00);
    LOGFONTW small{};
    small.lfHeight = -10;
    std::u16string_view face = u"DejaVu Sans";
    std::copy(face.begin(), face.end(), small.lfFaceName);
    HFONT labelFont = CreateFontIndirectW(&small);
    LOGFONTW large = small;
    large.lfHeight = -13;
    large.lfWeight = 700;
    HFONT captionFont = CreateFontIndirectW(&large);
    ASSERT_NE(nullptr, labelFont);
    ASSERT_NE(nullptr, captionFont);
    HDC dc = sheet.Dc();
    SetBkMode(dc, TRANSPARENT);
    HGDIOBJ oldFont = SelectObject(dc, labelFont);
    auto label = [&](const std::u16string& text, RECT box, UINT format, COLORREF colour) {
        SetTextColor(dc, colour);
        DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &box, format | DT_SINGLELINE | DT_NOPREFIX);
    };
    // Every box must show ink of its label: counted after drawing.
    std::vector<JUXGDI::SkinRect> labelled;
    int32_t x = gap;
    for (size_t i = 0; i < std::size(widths); ++i) {
        x += gutter;
        const int32_t top = gap + caption;
        SelectObject(dc, captionFont);
        const std::u16string title = vesku::test::Wide(std::to_string(widths[i]) + " px wide");
        label(title, {x, gap - 4, x + widths[i], top - 2}, DT_LEFT | DT_BOTTOM, RGB(240, 240, 240));
        label(u"dialog: stack", {x - gutter + 2, top - 16, x - 10, top - 2}, DT_RIGHT, RGB(240, 120, 120));
        SelectObject(dc, labelFont);
        JUXGDI::FillSkinSolid(sheet, {x, top, x + widths[i], top + heights[i]}, 0xFFFAFAFA, 0xFF00);
        // Re-run the pass at this width so the containers' rectangles are this width's.
        int32_t height = 0;
        dialog.root.PlaceInRect({0, 0, widths[i], 400}, &height);
        for (size_t k = 0, drawn = 0; k < dialog.leaves.size(); ++k) {
            if (!dialog.leaves[k]->Participates()) continue;
            const RECT& r = placed[i][drawn++];
            if ((dialog.leaves[k]->GetEffectiveStyle() & AWS_VISIBLE) == 0) continue;  // the spacer
            const JUXGDI::SkinRect box{x + r.left, top + r.top, x + r.right, top + r.bottom};
            JUXGDI::FillSkinSolid(sheet, box, dialog.colours[k], 0xFF00);
            Frame(sheet, box, 0xFF202020);
            const uint32_t c = dialog.colours[k];
            const bool dark = ((c >> 16 & 0xFF) + (c >> 8 & 0xFF) + (c & 0xFF)) < 3 * 150;
            label(vesku::test::Wide(dialog.names[k]), {box.left, box.top, box.right, box.bottom},
                  DT_CENTER | DT_VCENTER, dark ? RGB(255, 255, 255) : RGB(20, 20, 20));
            labelled.push_back(box);
        }
        // Containers: a red outline, and their name and kind in the gutter at their top, with a tick.
        for (size_t k = 0; k < dialog.boxes.size(); ++k) {
            const RECT& r = dialog.boxes[k]->Rect();
            const JUXGDI::SkinRect box{x + r.left, top + r.top, x + r.right, top + r.bottom};
            Frame(sheet, box, 0xFFD03030);
            if (dialog.boxNames[k] == u"grid row") continue;
            JUXGDI::FillSkinSolid(sheet, {x - 8, box.top, x, box.top + 1}, 0xFFD03030, 0xFF00);
            label(dialog.boxNames[k], {x - gutter + 2, box.top, x - 10, box.top + 14}, DT_RIGHT, RGB(240, 120, 120));
        }
        x += widths[i] + gap;
    }
    SelectObject(dc, oldFont);
    DeleteObject(labelFont);
    DeleteObject(captionFont);
    const std::vector<uint32_t> pixels = sheet.CopyPixels();
    // Each leaf's box shows its label: some pixels differ from the box's own fill and frame.
    for (const JUXGDI::SkinRect& box : labelled) {
        int inked = 0;
        const uint32_t fill = pixels[static_cast<size_t>((box.top + 2) * sheetWidth + box.left + 2)] & 0xFFFFFF;
        for (int32_t y = box.top + 2; y < box.bottom - 2; ++y) {
            for (int32_t px = box.left + 2; px < box.right - 2; ++px) {
                inked += (pixels[static_cast<size_t>(y * sheetWidth + px)] & 0xFFFFFF) != fill;
            }
        }
        EXPECT_GT(inked, 5) << "no label in the box at " << box.left << "," << box.top;
    }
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
