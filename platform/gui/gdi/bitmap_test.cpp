// DIB sections: formats, addressing, refusals, GetObjectW and GetDIBits.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/gui/gdi/gdi_test_support.h"

namespace vesku::test {
namespace {

using Bitmaps = GdiTest;

// A BITMAPINFO with room for a 256-entry palette.
struct Info {
    // The palette must directly follow the header, as in BITMAPINFO, because get() casts the whole
    // structure to that type.
    BITMAPINFOHEADER header{};
    RGBQUAD colors[256]{};
    // A positive height describes bottom-up rows and a negative one top-down rows. Values are
    // stored unchecked, so the refusal tests can build bad headers.
    Info(int width, int height, int bpp, DWORD compression = BI_RGB) {
        header.biSize = sizeof(BITMAPINFOHEADER);
        header.biWidth = width;
        header.biHeight = height;
        header.biPlanes = 1;
        header.biBitCount = static_cast<WORD>(bpp);
        header.biCompression = compression;
    }
    BITMAPINFO* get() { return reinterpret_cast<BITMAPINFO*>(this); }
};

std::vector<uint32_t> ReadTopDown(HBITMAP bitmap, int width, int height) {
    // The negative height asks for rows from the top, however the bitmap stores them.
    Info request(width, -height, 32);
    // The filler matches none of the expected pixels, so one that is not written makes the
    // comparison fail.
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * height, 0xDEADBEEF);
    HDC dc = CreateCompatibleDC(nullptr);
    EXPECT_EQ(height, GetDIBits(dc, bitmap, 0, height, pixels.data(), request.get(), DIB_RGB_COLORS));
    DeleteDC(dc);
    return pixels;
}

TEST_F(Bitmaps, TopDownAndBottomUpSectionsAddressTheirRowsAsLaidOut) {
    for (const bool topDown : {true, false}) {
        Info info(2, topDown ? -2 : 2, 32);
        void* bits = nullptr;
        HBITMAP bitmap = CreateDIBSection(nullptr, info.get(), DIB_RGB_COLORS, &bits, nullptr, 0);
        ASSERT_NE(nullptr, bitmap);
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ old = SelectObject(dc, bitmap);
        ASSERT_NE(CLR_INVALID, SetPixel(dc, 1, 0, RGB(0x11, 0x22, 0x33)));  // the top row
        // Pixel (1, 0) is word 0 * 2 + 1 = 1 when the top row comes first, and word 1 * 2 + 1 = 3
        // when it comes last.
        const auto* words = static_cast<const uint32_t*>(bits);
        // Memory order B, G, R, A: the word reads 0xAARRGGBB; GDI leaves alpha 0.
        EXPECT_EQ(0x00112233u, words[topDown ? 1 : 3]) << topDown;
        // The mirrored place still holds the zero of the fresh section, so the pixel was written
        // once and in the right row.
        EXPECT_EQ(0u, words[topDown ? 3 : 1]) << topDown;
        EXPECT_EQ(RGB(0x11, 0x22, 0x33), GetPixel(dc, 1, 0));
        // The bitmap is taken out of the device context first, since GDI does not delete one that
        // is still selected.
        SelectObject(dc, old);
        DeleteDC(dc);
        DeleteObject(bitmap);
    }
}

TEST_F(Bitmaps, ABottomUp24BitSectionReadsBackAs32BitTopDownRows) {
    Info info(3, 2, 24);
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, info.get(), DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(nullptr, bitmap);
    // Rows of 9 bytes padded to 12; the bottom row comes first.
    auto* bytes = static_cast<uint8_t*>(bits);
    const uint8_t bottom[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const uint8_t top[9] = {10, 11, 12, 13, 14, 15, 16, 17, 18};
    std::memcpy(bytes, bottom, 9);
    std::memcpy(bytes + 12, top, 9);
    // The first top pixel has the bytes 10, 11, 12 for blue, green and red, which read as
    // 0x000C0B0A. Its alpha is 0 because 24-bit pixels have none.
    const std::vector<uint32_t> expected = {0x000C0B0A, 0x000F0E0D, 0x00121110, 0x00030201, 0x00060504, 0x00090807};
    EXPECT_EQ(expected, ReadTopDown(bitmap, 3, 2));
    DeleteObject(bitmap);
}

TEST_F(Bitmaps, PaletteSectionsReadThroughTheirPalette) {
    struct Case {
        int bpp;
        std::vector<uint8_t> row;  // one row's first bytes
        std::vector<uint32_t> expected;
    };
    // At 4 bits, 0x21 and 0x02 hold the indexes 2, 1, 0, 2. At 1 bit, 0xA0 starts with the bits 1,
    // 0, 1, 0.
    const Case cases[] = {
        {8, {2, 0, 1, 2}, {0x00300000, 0x00000010, 0x00002000, 0x00300000}},
        {4, {0x21, 0x02}, {0x00300000, 0x00002000, 0x00000010, 0x00300000}},
        {1, {0xA0}, {0x00002000, 0x00000010, 0x00002000, 0x00000010}},
    };
    for (const Case& c : cases) {
        Info info(4, -1, c.bpp);
        // RGBQUAD lists blue, green, red, so the three entries read as 0x00000010, 0x00002000 and
        // 0x00300000. The different channels would expose a swapped order.
        info.colors[0] = {0x10, 0, 0, 0};
        info.colors[1] = {0, 0x20, 0, 0};
        info.colors[2] = {0, 0, 0x30, 0};
        void* bits = nullptr;
        HBITMAP bitmap = CreateDIBSection(nullptr, info.get(), DIB_RGB_COLORS, &bits, nullptr, 0);
        ASSERT_NE(nullptr, bitmap) << c.bpp;
        std::memcpy(bits, c.row.data(), c.row.size());
        EXPECT_EQ(c.expected, ReadTopDown(bitmap, 4, 1)) << c.bpp;
        DeleteObject(bitmap);
    }
}

TEST_F(Bitmaps, UnsupportedFormatsAndHugeSizesAreRefused) {
    struct Case {
        const char* what;
        Info info;
    };
    // At 4 bytes a pixel the 70000 square would need 19.6 billion bytes, but the side limit
    // refuses it before anything is allocated.
    Case cases[] = {
        {"16 bits", Info(4, 4, 16)},
        {"bit fields", Info(4, 4, 32, BI_BITFIELDS)},
        {"70000 x 70000", Info(70000, 70000, 32)},
        {"wider than 32767", Info(32768, 1, 32)},
        {"taller than 32767", Info(1, -32768, 32)},
        {"no width", Info(0, 4, 32)},
        {"no height", Info(4, 0, 32)},
        {"negative width", Info(-4, 4, 32)},
    };
    // Kept outside the array because the constructor writes the normal header size, which has to
    // be overwritten afterwards.
    Case bigHeader{"a larger header", Info(4, 4, 32)};
    bigHeader.info.header.biSize = 108;
    for (Case* c :
         {&cases[0], &cases[1], &cases[2], &cases[3], &cases[4], &cases[5], &cases[6], &cases[7], &bigHeader}) {
        // The pointer starts as something other than null, so the check shows that the refusal
        // itself cleared it.
        void* bits = reinterpret_cast<void*>(1);
        EXPECT_EQ(nullptr, CreateDIBSection(nullptr, c->info.get(), DIB_RGB_COLORS, &bits, nullptr, 0)) << c->what;
        EXPECT_EQ(nullptr, bits) << c->what;
    }
    // The largest side allowed is fine.
    Info widest(32767, 1, 32);
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, widest.get(), DIB_RGB_COLORS, &bits, nullptr, 0);
    EXPECT_NE(nullptr, bitmap);
    DeleteObject(bitmap);
}

TEST_F(Bitmaps, GetObjectDescribesSectionsAndCompatibleBitmaps) {
    Info info(3, -5, 24);
    void* bits = nullptr;
    HBITMAP section = CreateDIBSection(nullptr, info.get(), DIB_RGB_COLORS, &bits, nullptr, 0);
    DIBSECTION ds{};
    ASSERT_EQ(static_cast<int>(sizeof(DIBSECTION)), GetObjectW(section, sizeof(ds), &ds));
    EXPECT_EQ(3, ds.dsBm.bmWidth);
    // BITMAP gives the height without its sign, while the header checked below keeps the -5 that
    // marks top-down rows.
    EXPECT_EQ(5, ds.dsBm.bmHeight);
    EXPECT_EQ(12, ds.dsBm.bmWidthBytes);
    EXPECT_EQ(24, ds.dsBm.bmBitsPixel);
    EXPECT_EQ(bits, ds.dsBm.bmBits);
    EXPECT_EQ(-5, ds.dsBmih.biHeight);
    // Three pixels of 3 bytes pad to 12, and five rows make 60, although the request left this
    // field at 0.
    EXPECT_EQ(60u, ds.dsBmih.biSizeImage);

    HBITMAP compatible = CreateCompatibleBitmap(nullptr, 7, 2);
    BITMAP bm{};
    // The size passed is larger than bm, which works because a compatible bitmap has only a BITMAP
    // written, whatever size is offered.
    ASSERT_EQ(static_cast<int>(sizeof(BITMAP)), GetObjectW(compatible, sizeof(DIBSECTION), &bm));
    EXPECT_EQ(7, bm.bmWidth);
    EXPECT_EQ(32, bm.bmBitsPixel);
    EXPECT_EQ(nullptr, bm.bmBits);
    EXPECT_EQ(0, GetObjectW(compatible, 4, &bm));  // too small for a BITMAP
    DeleteObject(section);
    DeleteObject(compatible);
}

}  // namespace
}  // namespace vesku::test
