// Sheets a person can look at: each test paints with the toolkit and writes a PNG into the tests'
// screenshot folder (<build>/screenshots/skin_*.png), then reads it back through the decoder to show
// the file holds the pixels.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/skin/skin_draw_info.h"
#include "ui/toolkit/skin/skin_frame.h"
#include "ui/toolkit/skin/skin_image_formats.h"
#include "ui/toolkit/skin/skin_paint.h"
#include "ui/toolkit/skin/skin_resample.h"
#include "ui/toolkit/skin/skin_test_support.h"

namespace JUXGDI {
namespace {

// The parity of the column and row square numbers picks the colour, counted from the corner of
// `r`. With squares of 8, the top-left one gets `b`, the pixel 8 to its right gets `a`, and the
// one 8 right and 8 down gets `b` again. `square` is a divisor and must not be 0.
void Checkerboard(SkinPaintSurface& s, const SkinRect& r, int32_t square, uint32_t a, uint32_t b) {
    for (int32_t y = r.top; y < r.bottom; ++y) {
        for (int32_t x = r.left; x < r.right; ++x) {
            FillSkinRaw(s, {x, y, x + 1, y + 1}, ((x - r.left) / square + (y - r.top) / square) % 2 ? a : b);
        }
    }
}

// Writes the sheet as <build>/screenshots/<name>.png and reads it back.
void SaveSheet(const std::string& name, const SkinPaintSurface& sheet) {
    // The copied pixels serve twice: as the input of the PNG writer and as the reference for the
    // comparison at the end.
    std::vector<uint32_t> pixels = sheet.CopyPixels();
    const int32_t w = sheet.Pixels().width, h = sheet.Pixels().height;
    std::vector<uint8_t> png = test::WritePngOfPixels(pixels.data(), w, h);
    // A failed ASSERT leaves only this helper, not the calling test. The tests call it as their
    // last step, so nothing runs on after a failure.
    ASSERT_FALSE(png.empty());
    const std::filesystem::path path = vesku::test::ScreenshotPath("skin_" + name + ".png");
    {
        // The inner block ends the stream's life, which flushes and closes the file before it is
        // opened again for reading.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        ASSERT_TRUE(out.good()) << path;
    }
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    JUX::CPngImageRGBA decoder;
    SkinPicture picture;
    // The order matters: the short circuit asks for the picture only after decoding has succeeded.
    ASSERT_TRUE(decoder.Decode(file.data(), file.size()) && decoder.ToPicture(&picture));
    EXPECT_EQ(picture.width, w);
    EXPECT_EQ(picture.height, h);
    // An exact match, so alpha and colour both have to survive the round trip.
    EXPECT_EQ(picture.pixels, pixels);
}

SkinFrameDrawInfo RoundedFrame(int32_t part) {
    SkinFrameDrawInfo frame;
    frame.kind = SKIN_FRAME_IMAGE;
    frame.framePart = part;
    SkinImageCell cell;
    cell.image = test::MakeRoundedFrameCell(15, 5, 5, 0xFF1F3F7F, 0x00000000);
    // EXPECT is used because ASSERT needs a function returning void. On failure the test is marked
    // failed, but the frame is still returned and painted.
    EXPECT_EQ(AnalyseSkinFrameImage(cell, nullptr, &frame.frameImage), S_OK);
    return frame;
}

TEST(SkinScreenshots, BlendSwatchesOnACheckerboard) {
    // One colour per row of the sheet, going from full alpha down to 0x40; the values in `ranges`
    // vary along the columns.
    const uint32_t colors[] = {0xFFE03020, 0xC020A040, 0x803050E0, 0x40000000};
    const uint32_t ranges[] = {0xFF00, 0x8000, 0xFF60, 0x1FF00, 0x10000 | 0x8040};
    // Swatches are 32 pixels square on a pitch of 40. With the leading 8 this leaves a margin of 8
    // on all four sides: the last column ends at 8 + 160 + 32 = 200 of 208.
    SkinMemorySurface sheet({0, 0, 8 + 5 * 40, 8 + 4 * 40}, 0);
    // The board goes down first because the swatches are blended over it. One of its colours has
    // alpha 0x80, so the blends also meet a destination that is not opaque.
    Checkerboard(sheet, {0, 0, sheet.Pixels().width, sheet.Pixels().height}, 8, 0xFFFFFFFF, 0x80A0A0A0);
    for (int32_t row = 0; row < 4; ++row) {
        for (int32_t col = 0; col < 5; ++col) {
            SkinRect r{8 + col * 40, 8 + row * 40, 8 + col * 40 + 32, 8 + row * 40 + 32};
            FillSkinSolid(sheet, r, colors[row], ranges[col]);
        }
    }
    SaveSheet("blend_swatches", sheet);
}

TEST(SkinScreenshots, EveryFramePartCodeAtThreeSizes) {
    const SkinSize sizes[] = {{24, 24}, {48, 32}, {80, 56}};
    // There are 14 columns of 88 for parts 0 to 13 and three rows of 64. The largest size, 80 x
    // 56, leaves 8 pixels to its neighbours, so a larger one needs a wider pitch.
    SkinMemorySurface sheet({0, 0, 14 * 88, 3 * 64 + 8}, 0xFFFFFFFF);
    for (int32_t part = 0; part <= 13; ++part) {
        for (int32_t k = 0; k < 3; ++k) {
            // A fresh description for each cell, so nothing carries over from the part or size
            // painted before.
            SkinBkDrawInfo bk;
            bk.kind = SKIN_BK_SOLID;
            bk.solidColor = 0xFFD8E4F8;
            bk.frame = RoundedFrame(part);
            int32_t x = 4 + part * 88, y = 4 + k * 64;
            DrawSkinDrawInfo(sheet, bk, {x, y, x + sizes[k].cx, y + sizes[k].cy});
        }
    }
    SaveSheet("frame_parts", sheet);
}

TEST(SkinScreenshots, ColourStops) {
    SkinMemorySurface sheet({0, 0, 4 * 72, 136}, 0xFFFFFFFF);
    SkinBkDrawInfo stops[4];
    stops[0].stops = {{0xFF202020, 0xFF202020, 0, 4}, {0xFF3060C0, 0xFFC0E0FF, 1, 0}, {0xFF202020, 0xFF202020, 0, 4}};
    // The first stop ends in the colour the second begins with, so the two meet without a jump.
    stops[1].stops = {{0xFFFF0000, 0xFFFFFF00, 1, 0}, {0xFFFFFF00, 0xFF00FF00, 2, 0}};
    stops[1].horizontal = true;
    stops[2].stops = {{0xFF000000, 0x00000000, 1, 0}};
    stops[3].stops = {{0xFFE0E0E0, 0xFFFFFFFF, 0, 20}, {0xFFFFFFFF, 0xFFE0E0E0, 3, 0}, {0xFF808080, 0xFF404040, 1, 0}};
    // Panels are 64 wide on a pitch of 72, starting at 8. The last one ends at 8 + 216 + 64 = 288,
    // exactly the sheet's right edge.
    for (int32_t i = 0; i < 4; ++i) {
        stops[i].kind = SKIN_BK_STOPS;
        DrawSkinDrawInfo(sheet, stops[i], {8 + i * 72, 8, 8 + i * 72 + 64, 128});
    }
    SaveSheet("colour_stops", sheet);
}

TEST(SkinScreenshots, CheckerboardResampledUpAndDown) {
    std::vector<uint32_t> board(32 * 32);
    for (int32_t y = 0; y < 32; ++y) {
        // Squares are 4 pixels wide, with the light colour in the top-left one.
        for (int32_t x = 0; x < 32; ++x) board[y * 32 + x] = ((x / 4 + y / 4) % 2) ? 0xFF202020 : 0xFFF0F0F0;
    }
    // The sum lists the margins and pictures from left to right: the original, two enlarged, two
    // reduced. It must agree with the positions that `x` steps through below.
    SkinMemorySurface sheet({0, 0, 8 + 32 + 8 + 96 + 8 + 96 + 8 + 13 + 8 + 13 + 8, 112}, 0xFFFFFFFF);
    BlitSkinPixels(sheet, 8, 8, board.data(), 32, 32, 32, 0xFF00);
    // 8 + 32 + 8 puts the first enlarged picture to the right of the original. Each further step
    // is the picture's width plus a gap of 8: 104 for 96, then 21 for 13.
    int32_t x = 48;
    for (SkinFilterKind kind : {SkinFilterKind::Bilinear, SkinFilterKind::Gaussian}) {
        std::vector<uint32_t> up(96 * 96);
        ResampleTwoPass(kind, board.data(), 32, 32, 96, 96, up.data());
        BlitSkinPixels(sheet, x, 8, up.data(), 96, 96, 96, 0xFF00);
        x += 104;
    }
    for (SkinFilterKind kind : {SkinFilterKind::Bilinear, SkinFilterKind::Gaussian}) {
        std::vector<uint32_t> down(13 * 13);
        // From 32 to 13 the scale is about 0.41, so the bilinear support grows to about 2.46
        // source pixels and the Gaussian one to about 7.38.
        ResampleTwoPass(kind, board.data(), 32, 32, 13, 13, down.data());
        BlitSkinPixels(sheet, x, 8, down.data(), 13, 13, 13, 0xFF00);
        x += 21;
    }
    SaveSheet("resampled_checkerboard", sheet);
}

TEST(SkinScreenshots, EveryDecodedPngType) {
    // One 8 x 8 picture per type and depth, written with libpng and decoded, enlarged 6 times.
    struct Type {
        int type, depth;
    } types[] = {{PNG_COLOR_TYPE_GRAY, 1},        {PNG_COLOR_TYPE_GRAY, 2},  {PNG_COLOR_TYPE_GRAY, 4},
                 {PNG_COLOR_TYPE_GRAY, 8},        {PNG_COLOR_TYPE_GRAY, 16}, {PNG_COLOR_TYPE_GRAY_ALPHA, 8},
                 {PNG_COLOR_TYPE_GRAY_ALPHA, 16}, {PNG_COLOR_TYPE_RGB, 8},   {PNG_COLOR_TYPE_RGB, 16},
                 {PNG_COLOR_TYPE_PALETTE, 4},     {PNG_COLOR_TYPE_RGBA, 8},  {PNG_COLOR_TYPE_RGBA, 16}};
    // The 12 is the number of entries in `types`; each takes 48 pixels and a gap of 8, so an added
    // type needs a wider sheet.
    SkinMemorySurface sheet({0, 0, 12 * 56 + 8, 64}, 0);
    Checkerboard(sheet, {0, 0, sheet.Pixels().width, 64}, 6, 0xFFFFFFFF, 0xFFC8C8C8);
    for (size_t t = 0; t < std::size(types); ++t) {
        test::PngSpec spec;
        spec.width = spec.height = 8;
        spec.colorType = types[t].type;
        spec.bitDepth = types[t].depth;
        // Samples per pixel: a palette pixel is a single index, and the types with alpha carry it
        // as their last sample.
        const int channels = spec.colorType == PNG_COLOR_TYPE_GRAY || spec.colorType == PNG_COLOR_TYPE_PALETTE ? 1
                             : spec.colorType == PNG_COLOR_TYPE_GRAY_ALPHA                                     ? 2
                             : spec.colorType == PNG_COLOR_TYPE_RGB                                            ? 3
                                                                                                               : 4;
        // The largest sample value, such as 15 at depth 4, which makes the ramps below span the
        // full range at every depth.
        const uint32_t maximum = (1u << spec.bitDepth) - 1;
        if (spec.colorType == PNG_COLOR_TYPE_PALETTE) {
            // The one palette type has depth 4, so there are 16 entries and i * 16 stops at 240,
            // within a byte.
            for (uint32_t i = 0; i <= maximum; ++i) {
                spec.palette.push_back({static_cast<png_byte>(i * 16), static_cast<png_byte>(255 - i * 16), 128});
            }
        }
        for (uint32_t y = 0; y < 8; ++y) {
            std::vector<uint8_t> row;
            // Counts bits for depths below 8. It restarts with each row because PNG rows begin on
            // a byte boundary.
            uint32_t bitsUsed = 0;
            for (uint32_t x = 0; x < 8; ++x) {
                // Channels are shifted by 3 columns against each other so that a swapped channel
                // shows. At depth 1 the integer division leaves a single 1, at x = 7. Alpha runs
                // from 0 in the top row to the maximum in the bottom row.
                for (int c = 0; c < channels; ++c) {
                    // A ramp along x per channel; the alpha ramps along y.
                    uint32_t v = (c == channels - 1 && (channels == 2 || channels == 4))
                                     ? y * maximum / 7
                                     : ((x + c * 3) % 8) * maximum / 7;
                    if (spec.bitDepth == 16) {
                        // PNG stores 16-bit samples with the high byte first.
                        row.push_back(static_cast<uint8_t>(v >> 8));
                        row.push_back(static_cast<uint8_t>(v));
                    } else if (spec.bitDepth == 8) {
                        row.push_back(static_cast<uint8_t>(v));
                    } else {
                        if (bitsUsed % 8 == 0) row.push_back(0);
                        // The leftmost pixel takes the highest bits. At depth 2 the samples 0 0 0
                        // 1 1 2 2 3 pack into 0x01 and 0x6B. Depths 1, 2 and 4 divide 8, so a
                        // sample never straddles two bytes.
                        row.back() |= static_cast<uint8_t>(v << (8 - spec.bitDepth - bitsUsed % 8));
                        bitsUsed += spec.bitDepth;
                    }
                }
            }
            spec.rows.push_back(std::move(row));
        }
        std::vector<uint8_t> file = test::WritePng(spec);
        JUX::CPngImageRGBA png;
        SkinPicture picture;
        // Stops at the first type that fails and prints its index in `types`.
        ASSERT_TRUE(png.Decode(file.data(), file.size()) && png.ToPicture(&picture)) << t;
        std::vector<uint32_t> big(48 * 48);
        for (int32_t y = 0; y < 48; ++y) {
            // Plain repetition, so each decoded pixel stays visible as a 6 x 6 block: column 13
            // shows picture column 2.
            for (int32_t x = 0; x < 48; ++x) big[y * 48 + x] = picture.pixels[(y / 6) * 8 + x / 6];
        }
        BlitSkinPixels(sheet, 8 + static_cast<int32_t>(t) * 56, 8, big.data(), 48, 48, 48, 0xFF00);
    }
    SaveSheet("png_types", sheet);
}

}  // namespace
}  // namespace JUXGDI
