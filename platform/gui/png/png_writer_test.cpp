/*
 * Checks the PNG writer by reading its files back through libpng's simplified API, and by handing
 * it sizes and paths it must refuse. The read-back helper reports the format stored in the file
 * before it asks for a conversion, so the test sees both what the file holds and which pixels come
 * out.
 */
#include "platform/gui/png/png_writer.h"

#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vesku::platform::gui {
namespace {

// The file read back as 8-bit rows of the layout it was written in; empty when it is no PNG of that size.
std::vector<uint8_t> ReadBack(const std::filesystem::path& file, int width, int height, PngRows layout,
                              png_uint_32* colorType) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, file.c_str()) == 0) return {};
    *colorType = image.format;
    if (int(image.width) != width || int(image.height) != height) {
        // png_image_finish_read is not reached on this path, so the read state has to be freed
        // here.
        png_image_free(&image);
        return {};
    }
    // Set only after the stored format was copied out. The buffer size and the conversion both
    // follow this field: 5 x 3 RGBA pixels need 60 bytes.
    image.format = layout == PngRows::kRgba ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) return {};
    return pixels;
}

TEST(PngWriter, RowsComeBackAsWrittenInBothLayouts) {
    vesku::test::TempDir folder;
    struct Case {
        PngRows layout;
        png_uint_32 format;
    };
    for (const Case& c : {Case{PngRows::kRgb, PNG_FORMAT_RGB}, Case{PngRows::kRgba, PNG_FORMAT_RGBA}}) {
        const int width = 5, height = 3, channels = static_cast<int>(c.layout);
        std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * channels);
        // Since 37 is odd, no value repeats within 256 bytes (11, 48, 85, ...), so a swapped
        // channel or a shifted row would show.
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 37 + 11);
        const auto file = folder / ("rows" + std::to_string(channels) + ".png");
        ASSERT_TRUE(WritePngRows(file, width, height, c.layout, pixels));
        png_uint_32 stored = 0;
        EXPECT_EQ(pixels, ReadBack(file, width, height, c.layout, &stored)) << channels;
        // RGB stays without an alpha channel; RGBA keeps its alpha unpremultiplied.
        EXPECT_EQ(c.format, stored) << channels;
    }
}

TEST(PngWriter, RefusesWhatCannotBeWritten) {
    vesku::test::TempDir folder;
    const std::vector<uint8_t> rgb(4 * 2 * 3, 0x80);
    struct Case {
        const char* what;
        std::filesystem::path file;
        int width, height;
        PngRows layout;
        size_t size;
    };
    // The size cases fail on the division: one byte short gives 23 / 3 / 4 = 1 row of 2, RGB as
    // RGBA gives 24 / 4 / 4 = 1, and the overflowing width gives 0. The missing folder passes that
    // check and fails on opening.
    const Case cases[] = {
        {"no width", folder / "a.png", 0, 2, PngRows::kRgb, rgb.size()},
        {"negative height", folder / "b.png", 4, -1, PngRows::kRgb, rgb.size()},
        {"one byte short", folder / "c.png", 4, 2, PngRows::kRgb, rgb.size() - 1},
        {"RGB rows read as RGBA", folder / "d.png", 4, 2, PngRows::kRgba, rgb.size()},
        {"a folder that is not there", folder / "missing" / "e.png", 4, 2, PngRows::kRgb, rgb.size()},
        {"a width whose rows overflow", folder / "f.png", 0x7FFFFFFF, 0x7FFFFFFF, PngRows::kRgba, rgb.size()},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(WritePngRows(c.file, c.width, c.height, c.layout, rgb.data(), c.size)) << c.what;
    }
    EXPECT_FALSE(WritePngRows(folder / "g.png", 1, 1, PngRows::kRgb, nullptr, 3));
    // The exact size is enough.
    EXPECT_TRUE(WritePngRows(folder / "h.png", 4, 2, PngRows::kRgb, rgb.data(), rgb.size()));
}

}  // namespace
}  // namespace vesku::platform::gui
