/*
 * Builds image files in memory, decodes them and compares the result with 0xAARRGGBB words worked
 * out separately. The JUXRGBA tests start from MakeJuxRgba and then patch header or data bytes at
 * fixed offsets. The PNG tests describe a picture in a PngSpec, write it with WritePng and pass it
 * through Decode and ToPicture. Tests of oversized input also watch the largest allocation, since
 * a refusal that comes after a huge allocation would be too late. The last test covers how a
 * decoded picture is split into equal cells.
 */
#include "ui/toolkit/skin/skin_image_formats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "ui/toolkit/skin/skin_image.h"
#include "ui/toolkit/skin/skin_test_support.h"

namespace JUXGDI {
namespace {

using test::MakeJuxRgba;
using test::PngSpec;
using test::WritePng;

// ToPicture runs only when Decode has succeeded, because of the short circuit. The decoder is new
// on each call, so nothing carries over from one file to the next.
bool DecodePng(const std::vector<uint8_t>& file, SkinPicture* picture) {
    JUX::CPngImageRGBA png;
    return png.Decode(file.data(), file.size()) && png.ToPicture(picture);
}

TEST(JuxRgba, DecodesThePlanesIntoWords) {
    // Red (10, 20), green (30, 40), blue (50, 60), alpha (255, 128).
    std::vector<uint8_t> file = MakeJuxRgba(2, 1, {0xFF0A1E32, 0x8014283C}, false, 0);
    // After the 44 header bytes the data is planar: one byte per pixel for red, then green, blue
    // and alpha. Pixel 0 of this 2 x 1 picture therefore sits in bytes 0, 2, 4 and 6 (10, 30, 50,
    // 255).
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 44, file.end()),
              (std::vector<uint8_t>{10, 20, 30, 40, 50, 60, 255, 128}));
    SkinPicture picture;
    ASSERT_TRUE(ReadJuxRgbaHeader(&picture, file.data(), file.size()));
    EXPECT_EQ(picture.width, 2);
    EXPECT_EQ(picture.height, 1);
    EXPECT_EQ(picture.pixels, (std::vector<uint32_t>{0xFF0A1E32, 0x8014283C}));
}

TEST(JuxRgba, OneDeltaPassOverAllFFCounts) {
    // Written with 0 passes, then given a pass count by hand, so the decoder has to undo a pass
    // that the writer never applied. With data bytes of 0xFF each output byte is the one before it
    // minus 0xFF, which is plus 1 modulo 256, starting from 0.
    std::vector<uint8_t> file = MakeJuxRgba(3, 2, std::vector<uint32_t>(6, 0), false, 0);
    std::fill(file.begin() + 44, file.end(), 0xFF);
    file[28] = 1;  // one delta pass
    SkinPicture picture;
    ASSERT_TRUE(ReadJuxRgbaHeader(&picture, file.data(), file.size()));
    // Plane bytes become 1, 2, 3, ... 24 in file order: red 1-6, green 7-12, blue 13-18, alpha 19-24.
    for (uint32_t i = 0; i < 6; ++i) {
        // The running value is not reset between planes: with 6 pixels a plane, green starts at 7
        // and not at 1. Pixel 0 is alpha 19, red 1, green 7, blue 13, or 0x1301070D.
        uint32_t expected = (19 + i) << 24 | (1 + i) << 16 | (7 + i) << 8 | (13 + i);
        EXPECT_EQ(picture.pixels[i], expected) << i;
    }
}

TEST(JuxRgba, StoredAndCompressedWithSeveralDeltaPassesRoundTrip) {
    std::vector<uint32_t> pixels;
    // The four channels step by different amounts (blue 7, green 5, red 3, alpha 1 before the
    // XOR), so swapped planes or a shifted row would show. No channel carries into the next, as 34
    // x 7 = 238 still fits a byte. Pixel 1 is 0xA4030507.
    for (uint32_t i = 0; i < 7 * 5; ++i) pixels.push_back(i * 0x01030507u ^ 0xA5000000u);
    for (bool compressed : {false, true}) {
        // Zero passes is a legal count and leaves the plane bytes as they are. The larger counts
        // check that the decoder undoes exactly as many passes as the header states.
        for (uint32_t passes : {0u, 1u, 2u, 5u}) {
            SCOPED_TRACE(std::to_string(compressed) + " passes " + std::to_string(passes));
            std::vector<uint8_t> file = MakeJuxRgba(7, 5, pixels, compressed, passes);
            SkinPicture picture;
            ASSERT_TRUE(ReadJuxRgbaHeader(&picture, file.data(), file.size()));
            EXPECT_EQ(picture.pixels, pixels);
        }
    }
}

TEST(JuxRgba, RefusesMalformedHeadersAndShortData) {
    std::vector<uint32_t> pixels(4, 0xFF112233);
    // Each change damages a valid 2 x 2 stored file of 44 + 16 = 60 bytes in one respect. Header
    // numbers are little-endian, so 0x01 at byte 20 and 0x40 at byte 21 give the height 0x4001 =
    // 16385.
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
    } cases[] = {
        {"shorter than the header", [](auto& f) { f.resize(43); }},
        {"magic", [](auto& f) { f[6] = 'a'; }},
        {"magic without its NUL", [](auto& f) { f[7] = ' '; }},
        {"version 0x10001", [](auto& f) { f[8] = 1, f[9] = 0, f[10] = 1; }},
        {"width 0", [](auto& f) { f[16] = 0; }},
        {"height 0", [](auto& f) { f[20] = 0; }},
        {"height 16385", [](auto& f) { f[20] = 0x01, f[21] = 0x40; }},
        {"stored file one byte short", [](auto& f) { f.pop_back(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> file = MakeJuxRgba(2, 2, pixels, false, 0);
        c.change(file);
        SkinPicture picture;
        EXPECT_FALSE(ReadJuxRgbaHeader(&picture, file.data(), file.size()));
        // A refused file must leave the output untouched, so the picture still has no pixels.
        EXPECT_TRUE(picture.pixels.empty());
    }
    SkinPicture picture;
    // 0x10000 is the highest version accepted; together with the 0x10001 case above it pins both
    // sides of the limit.
    std::vector<uint8_t> versionMax = MakeJuxRgba(2, 2, pixels, false, 0, 0x10000);
    EXPECT_TRUE(ReadJuxRgbaHeader(&picture, versionMax.data(), versionMax.size()));
}

// Overwrites four existing bytes, lowest byte first, so at + 4 must not pass the end of the file.
// 0x4000 is stored as 00 40 00 00.
void PutLe32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Checks the measuring tool itself. The other tests only set upper bounds on Bytes(), and a
// tracker that saw nothing would satisfy them all.
TEST(LargestAllocationTracker, SeesLargeRequests) {
    test::LargestAllocation tracker;
    std::vector<uint8_t> big(size_t{3} << 20);
    EXPECT_GE(tracker.Bytes(), big.size());
}

TEST(JuxRgba, RefusesOversizedHeadersBeforeAllocating) {
    struct Case {
        uint32_t width, height;
        bool compressed;
    } cases[] = {
        {0x13FFFFF4, 4, false},                           // w x h = 0x4FFFFFD0: 44 + w x h x 4 passes 2^32
        {0x13FFFFF4, 4, true},   {0x4FFFFFD1, 1, false},  // at the width limit
        {0x4FFFFFD2, 1, true},                            // above it
        {0x4000, 0x4000, false},                          // 1 GiB of planes in a few bytes
        {0x4000, 0x4000, true},  {1, 16385, true},        // above the height limit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // A valid 1 x 1 file whose width and height are then overwritten, so the header claims far
        // more pixels than the few bytes behind it. The compressed cases matter separately:
        // compressed data is normally shorter than its planes, so a plain comparison with the file
        // length cannot decide them.
        std::vector<uint8_t> file = MakeJuxRgba(1, 1, {0xFFFFFFFF}, c.compressed, 0);
        PutLe32(file, 16, c.width);
        PutLe32(file, 20, c.height);
        SkinPicture picture;
        test::LargestAllocation tracker;
        EXPECT_FALSE(ReadJuxRgbaHeader(&picture, file.data(), file.size()));
        // 1 MiB leaves room for small allocations but lies far below what these sizes would ask
        // for, such as 0x4000 x 0x4000 x 4 = 1 GiB.
        EXPECT_LE(tracker.Bytes(), size_t{1} << 20);
    }
}

TEST(JuxRgba, RefusesAnInflateThatFallsShort) {
    std::vector<uint32_t> pixels(16, 0xFF00FF00);
    std::vector<uint8_t> file = MakeJuxRgba(4, 4, pixels, true, 0);
    SkinPicture picture;
    // The unchanged file has to decode first, otherwise the refusals below would prove nothing
    // about the changes made to it.
    ASSERT_TRUE(ReadJuxRgbaHeader(&picture, file.data(), file.size()));
    PutLe32(file, 16, 5);  // the stream holds 4 x 4 x 4 bytes, the header asks for 5 x 4 x 4
    EXPECT_FALSE(ReadJuxRgbaHeader(&picture, file.data(), file.size()));
    std::vector<uint8_t> truncated = MakeJuxRgba(4, 4, pixels, true, 0);
    truncated.resize(truncated.size() - 6);
    EXPECT_FALSE(ReadJuxRgbaHeader(&picture, truncated.data(), truncated.size()));
    std::vector<uint8_t> garbage = MakeJuxRgba(4, 4, pixels, true, 0);
    // Byte 44 is the first one after the header, so this damages the very start of the compressed
    // stream while the header stays valid.
    garbage[44] ^= 0xFF;
    EXPECT_FALSE(ReadJuxRgbaHeader(&picture, garbage.data(), garbage.size()));
}

// ---- PNG --------------------------------------------------------------------------------------

// A PNG of 5 x 3 samples of one type and depth, and the 8-bit RGBA words it must decode to.
struct PngFixture {
    std::string name;
    PngSpec spec;
    std::vector<uint32_t> expected;
};

// A repeatable scatter of values from 0 to maximum, so a test can compute a sample again instead
// of storing it. The product wraps modulo 2^32, which is harmless here. For x, y and channel 0 the
// result is 19 with maximum 255 and 3 with maximum 3.
uint32_t SampleValue(uint32_t x, uint32_t y, uint32_t channel, uint32_t maximum) {
    return (x * 7 + y * 13 + channel * 5 + 3) * 2654435761u % (maximum + 1);
}

// Mirrors the conversions the decoder asks of libpng. 16-bit samples lose their low byte without
// rounding (0x12FF gives 0x12), while smaller depths are stretched so that the highest value
// becomes 255. The division is exact because 1, 3, 15 and 255 all divide 255: depth 2 value 2
// gives 2 x 255 / 3 = 170.
uint32_t To8(uint32_t v, int depth) {
    if (depth == 16) return v >> 8;
    return v * 255 / ((1u << depth) - 1);
}

// Appends one sample in PNG's row format: 16-bit samples high byte first, samples under 8 bits
// packed from the top bit down. Calls must come in index order from 0 for each row, since a new
// byte is started only when index is a multiple of the samples per byte. At depth 2, index 1
// shifts by 8 - 2 x 2 = 4, so value 3 becomes 0x30. Unused bits at the end of a row stay 0.
void PutSample(std::vector<uint8_t>& row, uint32_t index, uint32_t value, int depth) {
    if (depth == 16) {
        row.push_back(static_cast<uint8_t>(value >> 8));
        row.push_back(static_cast<uint8_t>(value));
    } else if (depth == 8) {
        row.push_back(static_cast<uint8_t>(value));
    } else {
        uint32_t perByte = 8 / depth;
        if (index % perByte == 0) row.push_back(0);
        row.back() |= static_cast<uint8_t>(value << (8 - depth * (index % perByte + 1)));
    }
}

// Builds the file description and the expected words from the same samples, so the two cannot
// drift apart. The expected side is computed with To8 and the palette alone, without libpng.
PngFixture MakeFixture(int type, int depth, bool interlaced = false) {
    PngFixture f;
    f.name = "type" + std::to_string(type) + "_depth" + std::to_string(depth) + (interlaced ? "_interlaced" : "");
    f.spec.width = 5;
    f.spec.height = 3;
    f.spec.colorType = type;
    f.spec.bitDepth = depth;
    f.spec.interlaced = interlaced;
    const uint32_t channels = type == PNG_COLOR_TYPE_GRAY         ? 1
                              : type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                              : type == PNG_COLOR_TYPE_RGB        ? 3
                              : type == PNG_COLOR_TYPE_PALETTE    ? 1
                                                                  : 4;
    const uint32_t maximum = (1u << depth) - 1;
    if (type == PNG_COLOR_TYPE_PALETTE) {
        // One entry for each index the depth can express, so no sample points past the palette.
        // The casts wrap at larger indexes: entry 7 has red 281, stored as 25.
        for (uint32_t i = 0; i <= maximum; ++i) {
            f.spec.palette.push_back({static_cast<png_byte>(i * 40 + 1), static_cast<png_byte>(255 - i * 30),
                                      static_cast<png_byte>(i * 17)});
        }
    }
    for (uint32_t y = 0; y < 3; ++y) {
        std::vector<uint8_t> row;
        for (uint32_t x = 0; x < 5; ++x) {
            uint32_t v[4];
            for (uint32_t c = 0; c < channels; ++c) {
                v[c] = SampleValue(x, y, c, maximum);
                // x * channels + c counts samples from the start of the row, which is the index
                // PutSample needs to find byte borders.
                PutSample(row, x * channels + c, v[c], depth);
            }
            // Alpha stays 255 unless the type has an alpha channel, matching the opaque filler the
            // decoder adds.
            uint32_t r, g, b, a = 255;
            if (type == PNG_COLOR_TYPE_PALETTE) {
                const png_color& p = f.spec.palette[v[0]];
                r = p.red, g = p.green, b = p.blue;
            } else if (channels <= 2) {
                r = g = b = To8(v[0], depth);
                if (channels == 2) a = To8(v[1], depth);
            } else {
                r = To8(v[0], depth), g = To8(v[1], depth), b = To8(v[2], depth);
                if (channels == 4) a = To8(v[3], depth);
            }
            f.expected.push_back(a << 24 | r << 16 | g << 8 | b);
        }
        f.spec.rows.push_back(std::move(row));
    }
    return f;
}

TEST(PngDecode, DecodesEveryTypeAndDepthToStraightRgba) {
    std::vector<PngFixture> fixtures;
    // The loops cover the 15 pairs of type and depth that PNG allows: five for grey, two each for
    // grey with alpha, RGB and RGBA, and four for palette.
    for (int depth : {1, 2, 4, 8, 16}) fixtures.push_back(MakeFixture(PNG_COLOR_TYPE_GRAY, depth));
    for (int depth : {8, 16}) {
        fixtures.push_back(MakeFixture(PNG_COLOR_TYPE_GRAY_ALPHA, depth));
        fixtures.push_back(MakeFixture(PNG_COLOR_TYPE_RGB, depth));
        fixtures.push_back(MakeFixture(PNG_COLOR_TYPE_RGBA, depth));
    }
    for (int depth : {1, 2, 4, 8}) fixtures.push_back(MakeFixture(PNG_COLOR_TYPE_PALETTE, depth));
    for (const PngFixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        std::vector<uint8_t> file = WritePng(f.spec);
        ASSERT_FALSE(file.empty());
        SkinPicture picture;
        ASSERT_TRUE(DecodePng(file, &picture));
        EXPECT_EQ(picture.width, 5);
        EXPECT_EQ(picture.height, 3);
        EXPECT_EQ(picture.pixels, f.expected);
        // Types without alpha come out opaque.
        if (!(f.spec.colorType & PNG_COLOR_MASK_ALPHA)) {
            for (uint32_t p : picture.pixels) ASSERT_EQ(p >> 24, 255u);
        }
    }
}

TEST(PngDecode, TurnsTrnsIntoAlpha) {
    PngFixture palette = MakeFixture(PNG_COLOR_TYPE_PALETTE, 2);
    palette.spec.paletteAlpha = {0, 128};  // entries 2 and 3 stay opaque
    PngFixture rgb = MakeFixture(PNG_COLOR_TYPE_RGB, 8);
    rgb.spec.hasTransparentColor = true;
    const std::vector<uint8_t>& row = rgb.spec.rows[1];
    // Three bytes per pixel at depth 8, so pixel 2 of the row starts at byte 6.
    rgb.spec.transparentColor.red = row[6], rgb.spec.transparentColor.green = row[7];
    rgb.spec.transparentColor.blue = row[8];  // the colour of pixel (2, 1)
    SkinPicture picture;
    ASSERT_TRUE(DecodePng(WritePng(palette.spec), &picture));
    for (uint32_t y = 0; y < 3; ++y) {
        for (uint32_t x = 0; x < 5; ++x) {
            // Recomputes the palette index that MakeFixture stored: channel 0, and maximum 3 for
            // depth 2.
            uint32_t index = SampleValue(x, y, 0, 3);
            uint32_t alpha = index == 0 ? 0 : index == 1 ? 128 : 255;
            uint32_t expected = (palette.expected[y * 5 + x] & 0xFFFFFF) | alpha << 24;
            EXPECT_EQ(picture.pixels[y * 5 + x], expected) << x << "," << y;
        }
    }
    ASSERT_TRUE(DecodePng(WritePng(rgb.spec), &picture));
    for (size_t i = 0; i < picture.pixels.size(); ++i) {
        // Pixel (2, 1) is word 1 x 5 + 2 = 7. The comparison is by colour and not by position,
        // because a transparent colour applies to any pixel that has it.
        bool same = (picture.pixels[i] & 0xFFFFFF) == (rgb.expected[7] & 0xFFFFFF);
        EXPECT_EQ(picture.pixels[i] >> 24, same ? 0u : 255u) << i;
    }
}

TEST(PngDecode, InterlacedEqualsPlain) {
    for (int type : {PNG_COLOR_TYPE_RGBA, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_PALETTE}) {
        PngFixture plain = MakeFixture(type, type == PNG_COLOR_TYPE_PALETTE ? 4 : 8);
        PngFixture interlaced = MakeFixture(type, type == PNG_COLOR_TYPE_PALETTE ? 4 : 8, true);
        SkinPicture a, b;
        ASSERT_TRUE(DecodePng(WritePng(plain.spec), &a));
        ASSERT_TRUE(DecodePng(WritePng(interlaced.spec), &b));
        // Shows that the two files really differ; if the writer ignored the interlace flag, equal
        // pixels would mean nothing.
        EXPECT_NE(WritePng(plain.spec), WritePng(interlaced.spec));
        EXPECT_EQ(a.pixels, b.pixels);
    }
}

TEST(PngDecode, EveryTruncationFailsCleanly) {
    std::vector<uint8_t> file = WritePng(MakeFixture(PNG_COLOR_TYPE_RGBA, 8).spec);
    JUX::CPngImageRGBA empty;
    // A null pointer with a size and a real pointer with size 0 are separate cases, and both must
    // fail before any reading.
    EXPECT_FALSE(empty.Decode(nullptr, 10));
    EXPECT_FALSE(empty.Decode(file.data(), 0));
    // Covers each proper prefix, down to the file that lacks only its last byte. Decode must
    // therefore read through to the end of the file and not stop after the last row of pixels.
    for (size_t n = 1; n < file.size(); ++n) {
        // An exact-size copy, so ASan sees any read past the end.
        std::vector<uint8_t> part(file.begin(), file.begin() + n);
        JUX::CPngImageRGBA png;
        EXPECT_FALSE(png.Decode(part.data(), part.size())) << n;
        EXPECT_TRUE(png.rows.empty());
    }
}

// Runs `body` with the process's stderr sent to a temporary file; returns what was written.
std::string CapturedStderr(const std::function<void()>& body) {
    // Flushing first keeps text that was already buffered out of the capture.
    std::fflush(stderr);
    FILE* capture = std::tmpfile();
    int saved = dup(2);
    // Redirects descriptor 2 itself and not just the stderr stream, so output from inside libpng
    // is caught as well. The restoring below is plain code after the call, so body has to return
    // normally.
    dup2(fileno(capture), 2);
    body();
    // Buffered text must be written while descriptor 2 still points to the capture file; after the
    // restore it would go to the real stderr and be missed.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    // The duplicated descriptor shares its file offset with capture, so the position equals the
    // number of bytes written through descriptor 2.
    std::string text(static_cast<size_t>(std::ftell(capture)), '\0');
    std::rewind(capture);
    size_t got = std::fread(text.data(), 1, text.size(), capture);
    text.resize(got);
    std::fclose(capture);
    return text;
}

TEST(PngDecode, NothingReachesStderr) {
    std::vector<uint8_t> good = WritePng(MakeFixture(PNG_COLOR_TYPE_RGBA, 8).spec);
    // An ancillary chunk with a wrong CRC makes libpng warn; a bad IHDR CRC makes it fail.
    // Copied into a vector of its final size: GCC 12's optimiser misreads growing inserts here as
    // out-of-bounds copies (-Warray-bounds).
    const uint8_t text[] = {0, 0, 0, 4, 't', 'E', 'X', 't', 'a', 0, 'b', 'c', 0xDE, 0xAD, 0xBE, 0xEF};
    std::vector<uint8_t> warned(good.size() + sizeof text);
    // 33 is the 8-byte signature plus the whole IHDR chunk (4 length, 4 type, 13 data, 4 CRC). The
    // extra chunk thus lands right behind IHDR.
    auto next = std::copy(good.begin(), good.begin() + 33, warned.begin());
    next = std::copy(std::begin(text), std::end(text), next);
    std::copy(good.begin() + 33, good.end(), next);
    std::vector<uint8_t> broken = good;
    // Byte 29 is the first byte of the IHDR CRC: 8 + 4 + 4 + 13.
    broken[29] ^= 0xFF;
    std::string written = CapturedStderr([&] {
        SkinPicture picture;
        // The result is left unchecked on purpose of this test: whether the damaged text chunk is
        // tolerated does not matter here, only that nothing is printed.
        DecodePng(warned, &picture);
        EXPECT_FALSE(DecodePng(broken, &picture));
        for (size_t n = 1; n < good.size(); n += 7) {
            std::vector<uint8_t> part(good.begin(), good.begin() + n);
            EXPECT_FALSE(DecodePng(part, &picture));
        }
    });
    EXPECT_EQ(written, "");
}

TEST(PngDecode, RefusesPicturesAboveTheHeightLimitBeforeAllocating) {
    PngSpec tall;
    tall.width = 1;
    tall.height = 16385;
    tall.colorType = PNG_COLOR_TYPE_GRAY;
    tall.rows.assign(16385, std::vector<uint8_t>{0x80});
    std::vector<uint8_t> file = WritePng(tall);
    ASSERT_FALSE(file.empty());
    JUX::CPngImageRGBA png;
    test::LargestAllocation tracker;
    EXPECT_FALSE(png.Decode(file.data(), file.size()));
    // The RGBA rows alone would need 16385 x 4 = 65540 bytes, so staying below that shows the
    // refusal came before they were allocated.
    EXPECT_LT(tracker.Bytes(), size_t{16385} * 4);
    tall.height = 16384;
    tall.rows.pop_back();
    file = WritePng(tall);
    // The same decoder object is used again after a failure, so Decode must also work on an object
    // that has refused a file. 16384 rows is the largest height accepted.
    EXPECT_TRUE(png.Decode(file.data(), file.size()));
}

TEST(PngDecode, RefusesAHeaderClaimingMorePixelsThanTheFileCanHold) {
    std::vector<uint8_t> file = WritePng(MakeFixture(PNG_COLOR_TYPE_RGBA, 8).spec);
    // IHDR data starts at byte 16: width and height big-endian, then its CRC at byte 29.
    file[16] = 0x00, file[17] = 0x0F, file[18] = 0x42, file[19] = 0x40;  // width 1,000,000
    file[22] = 0x40, file[23] = 0x00;                                    // height 16384
    // A chunk's CRC covers its type and data, 4 + 13 = 17 bytes from byte 12, and is stored
    // big-endian. Without the new value the file would be refused for its checksum and the size
    // would never be tested.
    uint32_t crc = static_cast<uint32_t>(crc32(0, file.data() + 12, 17));
    for (int i = 0; i < 4; ++i) file[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    JUX::CPngImageRGBA png;
    test::LargestAllocation tracker;
    EXPECT_FALSE(png.Decode(file.data(), file.size()));
    // The claimed picture would take 1,000,000 x 16384 x 4 bytes, about 65 GB.
    EXPECT_LT(tracker.Bytes(), size_t{1} << 20);
}

TEST(SkinPictureCells, SplitsOnlyIntoWholeCellsWithinTheLimits) {
    // The width limit applies to a cell and not to the whole picture: 32768 in two cells gives
    // 16384 each and passes, while 32770 gives 16385 and fails. A width that leaves a remainder,
    // such as 100 in 3, and a cell count of 0 are refused too.
    struct Case {
        int32_t width, height, cells;
        bool ok;
        int32_t cellWidth;
    } cases[] = {
        {99, 2, 3, true, 33},       {100, 2, 3, false, 0},   {100, 2, 1, true, 100},  {2, 2, 3, false, 0},
        {16384, 1, 1, true, 16384}, {16385, 1, 1, false, 0}, {32770, 1, 2, false, 0}, {32768, 1, 2, true, 16384},
        {1, 16385, 1, false, 0},    {1, 16384, 1, true, 1},  {4, 2, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "/" + std::to_string(c.cells));
        std::vector<uint32_t> pixels(static_cast<size_t>(c.width) * c.height, 0xFF123456);
        SkinPtr<CSkinImage> image = SkinImageFromPicture(c.width, c.height, std::move(pixels), c.cells);
        ASSERT_EQ(static_cast<bool>(image), c.ok);
        // For an expected refusal the pointer is null, so there are no fields to check.
        if (!image) continue;
        EXPECT_EQ(image->cellWidth, c.cellWidth);
        EXPECT_EQ(image->imageCount, c.cells);
        EXPECT_EQ(image->layout, SKIN_LAYOUT_SIMPLE);
        EXPECT_EQ(image->height, c.height);
    }
}

}  // namespace
}  // namespace JUXGDI
