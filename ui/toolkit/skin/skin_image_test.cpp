/*
 * Tests the operations on skin images, which are horizontal strips of equal cells: changing the
 * layout, appending, copying, recolouring and cutting cells, choosing the cell for a state, and
 * converting icon bits. Most tests build a strip with CellImage, whose pixels carry their own cell
 * number and position, so a misplaced cell or row shows in the value. CellTag reads that number
 * back. A refused operation is expected to leave the image as it was.
 */
#include "ui/toolkit/skin/skin_image.h"

#include <gtest/gtest.h>

#include <string>

namespace JUXGDI {
namespace {

// An image of `cells` cells of w x h whose pixels name their cell: 0xFF000000 | cell << 16 | y << 8 | x.
SkinPtr<CSkinImage> CellImage(int32_t cells, int32_t w = 3, int32_t h = 2, int32_t firstCell = 0) {
    // Pixels are laid out by picture row, so row 0 of all the cells comes before row 1 of the
    // first. Pixel (2, 1) of cell 1 is 0xFF010102. firstCell shifts the numbering so that a second
    // strip can continue the first.
    std::vector<uint32_t> pixels;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t c = 0; c < cells; ++c) {
            for (int32_t x = 0; x < w; ++x) pixels.push_back(0xFF000000u | (c + firstCell) << 16 | y << 8 | x);
        }
    }
    return SkinImageFromPicture(w * cells, h, std::move(pixels), cells);
}

// Reads the cell number back from the red byte of the cell's top left pixel, or gives -1 when Cell
// returns a view without pixels.
int32_t CellTag(const CSkinImage& image, int32_t cell) {
    PixelView v = image.Cell(cell);
    return v.pixels ? static_cast<int32_t>((v.At(0, 0) >> 16) & 0xFF) : -1;
}

TEST(SkinImageList, CellCountFollowsTheLayout) {
    SkinPtr<CSkinImage> image = CellImage(8);
    EXPECT_EQ(image->CellCount(), 8);
    ASSERT_TRUE(ChangeSkinImageLayout(image.get(), SKIN_LAYOUT_STATE));
    // A state image takes four cells and a button image eight, so eight cells make 2 or 1 images.
    // The layout only regroups the cells; their number stays 8 throughout.
    EXPECT_EQ(image->imageCount, 2);
    EXPECT_EQ(image->CellCount(), 8);
    ASSERT_TRUE(ChangeSkinImageLayout(image.get(), SKIN_LAYOUT_BUTTON));
    EXPECT_EQ(image->imageCount, 1);
    EXPECT_EQ(image->CellCount(), 8);
    ASSERT_TRUE(ChangeSkinImageLayout(image.get(), SKIN_LAYOUT_SIMPLE));
    EXPECT_EQ(image->imageCount, 8);
}

TEST(SkinImageList, LayoutChangeRefusedWhenCellsDoNotDivide) {
    // Six cells divide by neither 4 nor 8, so both changes are refused and layout and imageCount
    // keep their values.
    SkinPtr<CSkinImage> image = CellImage(6);
    EXPECT_FALSE(ChangeSkinImageLayout(image.get(), SKIN_LAYOUT_STATE));
    EXPECT_FALSE(ChangeSkinImageLayout(image.get(), SKIN_LAYOUT_BUTTON));
    EXPECT_EQ(image->layout, SKIN_LAYOUT_SIMPLE);
    EXPECT_EQ(image->imageCount, 6);
}

TEST(SkinImageList, AppendsCellsOfTheSameSizeOnly) {
    SkinPtr<CSkinImage> a = CellImage(2);
    // Numbered from 2, so after the append the tags must run from 0 to 4 without a gap.
    SkinPtr<CSkinImage> b = CellImage(3, 3, 2, 2);
    ASSERT_TRUE(AppendSkinImageCells(a.get(), *b));
    EXPECT_EQ(a->CellCount(), 5);
    EXPECT_EQ(a->StripWidth(), 15);
    for (int32_t c = 0; c < 5; ++c) EXPECT_EQ(CellTag(*a, c), c);
    EXPECT_EQ(a->Cell(4).At(2, 1), 0xFF040102u);  // rows joined row by row
    SkinPtr<CSkinImage> wider = CellImage(1, 4, 2);
    SkinPtr<CSkinImage> higher = CellImage(1, 3, 3);
    EXPECT_FALSE(AppendSkinImageCells(a.get(), *wider));
    EXPECT_FALSE(AppendSkinImageCells(a.get(), *higher));
    EXPECT_EQ(a->CellCount(), 5);
    SkinPtr<CSkinImage> state = CellImage(4);
    ASSERT_TRUE(ChangeSkinImageLayout(state.get(), SKIN_LAYOUT_STATE));
    EXPECT_FALSE(AppendSkinImageCells(state.get(), *CellImage(2)));  // 6 cells are no whole state images
    // 4 + 4 = 8 cells make two whole state images, so imageCount follows the append.
    EXPECT_TRUE(AppendSkinImageCells(state.get(), *CellImage(4)));
    EXPECT_EQ(state->imageCount, 2);
}

TEST(SkinImageList, CopiesRecoloursAndCutsCells) {
    SkinPtr<CSkinImage> image = CellImage(3);
    image->pixels[0] = 0x00123456;  // transparent: stays
    image->pixels[1] = 0x80123456;
    SkinPtr<CSkinImage> copy = CopySkinImage(*image);
    ASSERT_NE(copy.get(), image.get());
    EXPECT_EQ(copy->pixels, image->pixels);
    // Recolouring replaces the colour and multiplies the alphas: a pixel with alpha 0xFF gets 0xFF
    // x 0x80 / 255 = 0x80. A pixel with alpha 0 keeps its colour too.
    RecolorSkinImage(copy.get(), 0x80FF8000);
    EXPECT_EQ(copy->pixels[0], 0x00123456u);
    EXPECT_EQ(copy->pixels[1], 0x40FF8000u);  // 0x80 x 0x80 / 255
    EXPECT_EQ(copy->pixels[2], 0x80FF8000u);
    EXPECT_EQ(image->pixels[2] >> 24, 0xFFu);  // the original is untouched

    SkinPtr<CSkinImage> cut = CutSkinImageCell(*image, 2);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->imageCount, 1);
    EXPECT_EQ(cut->cellWidth, 3);
    EXPECT_EQ(cut->height, 2);
    EXPECT_EQ(cut->pixels,
              (std::vector<uint32_t>{0xFF020000, 0xFF020001, 0xFF020002, 0xFF020100, 0xFF020101, 0xFF020102}));
    EXPECT_FALSE(CutSkinImageCell(*image, 3));
    EXPECT_FALSE(CutSkinImageCell(*image, -1));
}

// The expected values follow one rule per layout. Simple uses the index alone. State uses index x
// 4 + slot % 4, so slots 2 and 6 share a cell. Button adds count x 4 when the slot has bit 4 set,
// as the pushed cells follow the normal cells of all images: index 1, slot 5, count 2 gives 4 + 1
// + 8 = 13, whereas slot 11 lacks that bit and gives 4 + 3 = 7.
TEST(SkinImageList, StateCellRule) {
    struct Case {
        int32_t layout, index, slot, count, cell;
    } cases[] = {
        {SKIN_LAYOUT_SIMPLE, 2, 7, 5, 2},   {SKIN_LAYOUT_STATE, 0, 0, 3, 0},   {SKIN_LAYOUT_STATE, 1, 2, 3, 6},
        {SKIN_LAYOUT_STATE, 1, 6, 3, 6},    {SKIN_LAYOUT_STATE, 2, 15, 3, 11}, {SKIN_LAYOUT_BUTTON, 0, 0, 2, 0},
        {SKIN_LAYOUT_BUTTON, 1, 3, 2, 7},   {SKIN_LAYOUT_BUTTON, 0, 4, 2, 8},  {SKIN_LAYOUT_BUTTON, 1, 5, 2, 13},
        {SKIN_LAYOUT_BUTTON, 1, 15, 2, 15}, {SKIN_LAYOUT_BUTTON, 1, 11, 2, 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SkinImageStateCell(c.layout, c.index, c.slot, c.count), c.cell)
            << c.layout << " " << c.index << " " << c.slot;
    }
}

TEST(SkinImageList, EmptyImages) {
    EXPECT_TRUE(SkinImageIsEmpty(nullptr));
    CSkinImage blank;
    EXPECT_TRUE(blank.IsEmpty());
    EXPECT_FALSE(blank.Cell(0).pixels);
    SkinPtr<CSkinImage> image = CellImage(2);
    EXPECT_FALSE(image->IsEmpty());
    // Cells count from 0, so 2 is one past the end of a two-cell image and yields an empty view.
    EXPECT_FALSE(image->Cell(2).pixels);
}

// 2 x 2 icon: DIB bytes blue, green, red, reserved per pixel, rows top first.
TEST(IconBits, KeepsRedAndBlueInPlaceAndTakesAlphaFromTheMask) {
    const uint8_t color[] = {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0x00,
                             0x11, 0x22, 0x33, 0x00, 0x40, 0x50, 0x60, 0x00};
    // Four bytes per pixel, like the colour bits. Pixel 2 has its three colour bytes set and
    // becomes transparent; pixel 3 has only the fourth byte set and stays opaque.
    const uint8_t mask[] = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF};
    SkinPtr<CSkinImage> image = IconBitsToSkinImage(color, mask, 2, 2);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->imageCount, 1);
    EXPECT_EQ(image->pixels[0], 0xFFFF0000u);  // a pure red icon pixel stays red
    EXPECT_EQ(image->pixels[1], 0xFF0000FFu);
    EXPECT_EQ(image->pixels[2], 0x00332211u);  // mask set: transparent, colour kept
    EXPECT_EQ(image->pixels[3], 0xFF605040u);  // only the mask's colour part counts
}

TEST(IconBits, RefusesSizesOutOfBounds) {
    // Large enough for the longest row or column tried below, so the refusals come from the sizes
    // and not from short buffers.
    std::vector<uint8_t> bits(size_t{16385} * 4, 0);
    EXPECT_FALSE(IconBitsToSkinImage(bits.data(), bits.data(), 16385, 1));
    EXPECT_FALSE(IconBitsToSkinImage(bits.data(), bits.data(), 1, 16385));
    EXPECT_FALSE(IconBitsToSkinImage(bits.data(), bits.data(), 3, 1));  // fewer than 4 pixels
    EXPECT_FALSE(IconBitsToSkinImage(bits.data(), bits.data(), 0, 4));
    EXPECT_FALSE(IconBitsToSkinImage(nullptr, bits.data(), 2, 2));
    // 4 x 1 is the smallest pixel count accepted and 16384 the longest side, the near sides of the
    // limits refused above.
    EXPECT_TRUE(IconBitsToSkinImage(bits.data(), bits.data(), 4, 1));
    EXPECT_TRUE(IconBitsToSkinImage(bits.data(), bits.data(), 16384, 1));
}

}  // namespace
}  // namespace JUXGDI
