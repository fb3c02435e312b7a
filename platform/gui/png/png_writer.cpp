/*
 * Turns a caller's packed 8-bit pixel buffer into a PNG file. The public function checks the
 * dimensions against the buffer, then owns the open file and the libpng structs, while the inner
 * one makes the writing calls that may jump out on an error. Because the cleanup stays in the
 * outer function, a failed write passes through the same release steps as a finished one.
 */
#include "platform/gui/png/png_writer.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>

namespace vesku::platform::gui {
namespace {

// libpng reports errors by longjmp: nothing here lives across it but what the caller owns.
bool WriteRows(png_structp png, png_infop info, FILE* out, int width, int height, PngRows layout,
               const uint8_t* pixels) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_init_io(png, out);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 layout == PngRows::kRgba ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const size_t stride = static_cast<size_t>(width) * static_cast<size_t>(layout);
    for (int y = 0; y < height; ++y) png_write_row(png, pixels + static_cast<size_t>(y) * stride);
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

bool WritePngRows(const std::filesystem::path& file, int width, int height, PngRows layout, const uint8_t* pixels,
                  size_t size) {
    if (width <= 0 || height <= 0 || pixels == nullptr) return false;
    // Dividing instead of multiplying keeps huge dimensions from overflowing: 24 bytes of RGB at
    // width 4 hold 24 / 3 / 4 = 2 rows, 23 bytes only 1.
    if (size / static_cast<size_t>(layout) / static_cast<size_t>(width) < static_cast<size_t>(height)) return false;
    FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) return false;
    // The linked library's own version: the one it accepts.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    const bool ok = png != nullptr && info != nullptr && WriteRows(png, info, out, width, height, layout, pixels);
    png_destroy_write_struct(png != nullptr ? &png : nullptr, info != nullptr ? &info : nullptr);
    // fclose comes first so that the file is closed after a failure too.
    return std::fclose(out) == 0 && ok;
}

}  // namespace vesku::platform::gui
