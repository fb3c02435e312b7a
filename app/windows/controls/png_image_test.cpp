/*
 * Writes small PNG files in memory, loads them through CPng and checks the resulting format,
 * stored bytes and drawing. Pixels are read in two ways: At asks GDI for a colour, while RawRow
 * copies the bitmap's bytes and so also shows the alpha and the channel order. The failure test
 * compares the number of live GDI objects before and after, which reveals a bitmap or context left
 * behind.
 */
#include "app/windows/controls/png_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/gui/gdi/gdi.h"
#include "ui/toolkit/skin/skin_test_support.h"

namespace vesku::app {
namespace {

using JUXGDI::test::PngSpec;
using JUXGDI::test::WritePng;

// The bitmap's raw bytes of row y (the DIB section as CPng laid it out, top-down).
std::vector<uint8_t> RawRow(const CPng& png, int y) {
    // GetObjectW fills a whole DIBSECTION only for a DIB section, so the returned size also
    // confirms the kind of bitmap. bmWidthBytes includes the row padding, so the result can be
    // longer than the pixels need.
    DIBSECTION section{};
    EXPECT_EQ(static_cast<int>(sizeof section), GetObjectW(png.Bitmap(), sizeof section, &section));
    const auto stride = static_cast<size_t>(section.dsBm.bmWidthBytes);
    const auto* bits = static_cast<const uint8_t*>(section.dsBm.bmBits);
    return std::vector<uint8_t>(bits + stride * static_cast<size_t>(y), bits + stride * static_cast<size_t>(y + 1));
}

// The colour of a pixel as the context reads it (0x00BBGGRR).
COLORREF At(const CPng& png, int x, int y) { return GetPixel(png.Dc(), x, y); }

// The height is taken from the number of rows, so the two cannot disagree. Each row holds the
// samples packed as in the file, several to a byte below 8 bits.
PngSpec Spec(int type, int depth, uint32_t width, std::vector<std::vector<uint8_t>> rows) {
    PngSpec spec;
    spec.width = width;
    spec.height = static_cast<uint32_t>(rows.size());
    spec.colorType = type;
    spec.bitDepth = depth;
    spec.rows = std::move(rows);
    return spec;
}

// The order matters: the packed rows below refer to red, green, blue and white as indices 0 to 3.
std::vector<png_color> FourColours() { return {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}; }

TEST(Png, EveryTypeAndDepthDecodesToItsBitmapFormat) {
    struct Case {
        std::string name;
        PngSpec spec;
        int bits;
        std::vector<COLORREF> firstRow;  // as GetPixel reads them
    };
    std::vector<Case> cases;
    {
        PngSpec s = Spec(PNG_COLOR_TYPE_PALETTE, 1, 2, {{0x40}});  // pixels 0, 1
        s.palette = {{10, 20, 30}, {200, 100, 50}};
        cases.push_back({"palette 1", s, 1, {RGB(10, 20, 30), RGB(200, 100, 50)}});
    }
    {
        // The first pixel is in the highest bits: 0x1B is 00 01 10 11 in binary.
        PngSpec s = Spec(PNG_COLOR_TYPE_PALETTE, 2, 4, {{0x1B}});  // pixels 0, 1, 2, 3
        s.palette = FourColours();
        cases.push_back(
            {"palette 2 widened to 4", s, 4, {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255), RGB(255, 255, 255)}});
    }
    {
        // Three 4-bit pixels need two bytes, and the low half of the second is unused.
        PngSpec s = Spec(PNG_COLOR_TYPE_PALETTE, 4, 3, {{0x32, 0x10}});  // pixels 3, 2, 1
        s.palette = FourColours();
        cases.push_back({"palette 4", s, 4, {RGB(255, 255, 255), RGB(0, 0, 255), RGB(0, 255, 0)}});
    }
    {
        PngSpec s = Spec(PNG_COLOR_TYPE_PALETTE, 8, 2, {{2, 0}});
        s.palette = FourColours();
        cases.push_back({"palette 8", s, 8, {RGB(0, 0, 255), RGB(255, 0, 0)}});
    }
    cases.push_back(
        {"grey 8", Spec(PNG_COLOR_TYPE_GRAY, 8, 2, {{0x40, 0xC0}}), 24, {RGB(64, 64, 64), RGB(192, 192, 192)}});
    // The single sample is 0x12FF. Stripping keeps the high byte, 0x12, where rounding to the
    // nearest value would give 0x13.
    cases.push_back({"grey 16", Spec(PNG_COLOR_TYPE_GRAY, 16, 1, {{0x12, 0xFF}}), 24, {RGB(0x12, 0x12, 0x12)}});
    // 0xC0 starts with the samples 3 and 0; expanding stretches the 2-bit range to 8 bits, so 3
    // becomes 255.
    cases.push_back({"grey 2", Spec(PNG_COLOR_TYPE_GRAY, 2, 2, {{0xC0}}), 24, {RGB(255, 255, 255), RGB(0, 0, 0)}});
    cases.push_back({"rgb 8", Spec(PNG_COLOR_TYPE_RGB, 8, 1, {{10, 20, 30}}), 24, {RGB(10, 20, 30)}});
    cases.push_back(
        {"rgb 16", Spec(PNG_COLOR_TYPE_RGB, 16, 1, {{0xAB, 1, 0xCD, 2, 0xEF, 3}}), 24, {RGB(0xAB, 0xCD, 0xEF)}});
    // Even opaque pixels lose a little to the shift: 10 x 255 is 2550, and 2550 >> 8 is 9.
    cases.push_back({"rgba 8 opaque", Spec(PNG_COLOR_TYPE_RGBA, 8, 1, {{10, 20, 30, 255}}), 32, {RGB(9, 19, 29)}});
    // Each 16-bit sample is first cut to its high byte, then premultiplied: 0x80 at alpha 0xFF is
    // 128 x 255 >> 8 = 127, or 0x7F.
    cases.push_back({"rgba 16",
                     Spec(PNG_COLOR_TYPE_RGBA, 16, 1, {{0x80, 0, 0x40, 0, 0x20, 0, 0xFF, 0xFF}}),
                     32,
                     {RGB(0x7F, 0x3F, 0x1F)}});
    cases.push_back({"grey alpha 8", Spec(PNG_COLOR_TYPE_GRAY_ALPHA, 8, 1, {{200, 255}}), 32, {RGB(199, 199, 199)}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> file = WritePng(c.spec);
        ASSERT_FALSE(file.empty());
        CPng png;
        ASSERT_TRUE(png.LoadFromMemory(file.data(), file.size()));
        EXPECT_EQ(static_cast<int32_t>(c.spec.width), png.Width());
        EXPECT_EQ(1, png.Height());
        EXPECT_EQ(c.bits, png.BitsPerPixel());
        for (size_t x = 0; x < c.firstRow.size(); ++x) {
            EXPECT_EQ(c.firstRow[x], At(png, static_cast<int>(x), 0) & 0xFFFFFF) << "x " << x;
        }
    }
}

// The colours are premultiplied as c x a >> 8: red 255 at alpha 128 is stored as 127.
TEST(Png, AlphaPixelsArePremultiplied) {
    const std::vector<uint8_t> file =
        WritePng(Spec(PNG_COLOR_TYPE_RGBA, 8, 3, {{255, 0, 0, 128, 255, 255, 255, 0, 100, 200, 50, 255}}));
    CPng png;
    ASSERT_TRUE(png.LoadFromMemory(file.data(), file.size()));
    const std::vector<uint8_t> row = RawRow(png, 0);
    // Memory order blue, green, red, alpha.
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 127, 128}), std::vector<uint8_t>(row.begin(), row.begin() + 4));
    // White at alpha 0 must be stored as zeros; colour left in a transparent pixel would be added
    // to the target when blending.
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), std::vector<uint8_t>(row.begin() + 4, row.begin() + 8));
    // 50, 200 and 100 at full alpha become 49, 199 and 99, while the alpha itself is stored
    // unchanged.
    EXPECT_EQ((std::vector<uint8_t>{49, 199, 99, 255}), std::vector<uint8_t>(row.begin() + 8, row.begin() + 12));
}

TEST(Png, DrawBlendsOverTheTarget) {
    const std::vector<uint8_t> file = WritePng(Spec(PNG_COLOR_TYPE_RGBA, 8, 2, {{255, 0, 0, 128, 0, 0, 255, 255}}));
    CPng png;
    ASSERT_TRUE(png.LoadFromMemory(file.data(), file.size()));
    // A 4 x 1 white target: the image stretched over it, each source pixel twice.
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = 4;
    info.bmiHeader.biHeight = -1;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP target = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(nullptr, target);
    auto* px = static_cast<uint32_t*>(bits);
    // Starts from opaque white, so anything the image lets through is visible in every channel.
    for (int i = 0; i < 4; ++i) px[i] = 0xFFFFFFFFu;
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, target);
    EXPECT_TRUE(png.Draw(dc, RECT{0, 0, 4, 1}));
    // Half-covered red over white: red stays full, green and blue halve; the blue pixel covers.
    // (c x a >> 8 keeps a full channel one short of 255.)
    EXPECT_NEAR(255, static_cast<int>((px[0] >> 16) & 0xFF), 1);
    // The white shows through by 255 - 128 = 127 parts of 255, which gives green 127. Red adds its
    // stored 127 to that and reaches 254, hence the tolerances.
    EXPECT_NEAR(127, static_cast<int>((px[0] >> 8) & 0xFF), 2);
    // Two source pixels over four target pixels: 0 and 1 come from the red one, 2 and 3 from the
    // blue one.
    EXPECT_EQ(px[0], px[1]);
    EXPECT_NEAR(255, static_cast<int>(px[3] & 0xFF), 1);
    // Alpha 255 leaves nothing of the white, so red and green must be exactly zero.
    EXPECT_EQ(0u, px[3] & 0xFFFF00);
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(target);
}

TEST(Png, BrokenFilesFailAndHoldNothing) {
    // Taken before any image exists. The images below live in inner scopes, so they are gone again
    // when the count is compared.
    const size_t before = platform::gui::GdiLiveObjectCount();
    std::vector<uint8_t> file = WritePng(Spec(PNG_COLOR_TYPE_RGB, 8, 4, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}));
    // The three inputs break at different points: a file cut in half, the 8-byte PNG signature
    // alone, and bytes that are no PNG at all.
    const std::vector<std::vector<uint8_t>> broken = {
        std::vector<uint8_t>(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2)),
        std::vector<uint8_t>(file.begin(), file.begin() + 8),
        std::vector<uint8_t>{'n', 'o', 't', ' ', 'p', 'n', 'g'},
    };
    for (const auto& bytes : broken) {
        CPng png;
        EXPECT_FALSE(png.LoadFromMemory(bytes.data(), bytes.size()));
        EXPECT_FALSE(png.IsLoaded());
        EXPECT_EQ(nullptr, png.Bitmap());
    }
    {
        // A loaded image replaced by a failed load holds nothing of the first.
        CPng png;
        ASSERT_TRUE(png.LoadFromMemory(file.data(), file.size()));
        // LoadFromMemory frees the old image before it decodes, so a failure does not fall back to
        // the first picture.
        EXPECT_FALSE(png.LoadFromMemory(broken[0].data(), broken[0].size()));
        EXPECT_FALSE(png.IsLoaded());
    }
    EXPECT_EQ(before, platform::gui::GdiLiveObjectCount());
    // This id is expected to have no "png" resource, so the load ends at the lookup and never
    // reaches the decoder.
    CPng missing(0xFFF0);
    EXPECT_FALSE(missing.IsLoaded());
}

}  // namespace
}  // namespace vesku::app
