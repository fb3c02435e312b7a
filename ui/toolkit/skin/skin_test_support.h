// Helpers of the toolkit's tests and benchmarks: PNG files written with libpng (fixtures and the
// screenshot sheets), JUXRGBA fixtures, a rounded frame cell, and a record of the largest
// allocation a piece of code makes (test binaries only).
#pragma once

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

#include "ui/toolkit/skin/skin_image.h"

namespace JUXGDI::test {

// What to write: raw rows in the PNG's own sample layout (bits packed from the high end, 16-bit
// samples big-endian).
struct PngSpec {
    uint32_t width = 0;
    uint32_t height = 0;
    int colorType = PNG_COLOR_TYPE_RGBA;
    int bitDepth = 8;
    bool interlaced = false;
    std::vector<std::vector<uint8_t>> rows;
    std::vector<png_color> palette;
    std::vector<uint8_t> paletteAlpha;  // tRNS of a palette image
    bool hasTransparentColor = false;   // tRNS of a grey or RGB image
    png_color_16 transparentColor{};
};

namespace detail {
inline void AppendToVector(png_structp png, png_bytep data, size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
inline void IgnoreFlush(png_structp) {}

// The libpng calls, with the saved context in a function that owns no object with a destructor.
inline bool WritePngCalls(const PngSpec* spec, png_bytep* rows, std::vector<uint8_t>* out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_set_write_fn(png, out, AppendToVector, IgnoreFlush);
    png_set_IHDR(png, info, spec->width, spec->height, spec->bitDepth, spec->colorType,
                 spec->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!spec->palette.empty()) {
        png_set_PLTE(png, info, spec->palette.data(), static_cast<int>(spec->palette.size()));
    }
    if (!spec->paletteAlpha.empty()) {
        png_set_tRNS(png, info, spec->paletteAlpha.data(), static_cast<int>(spec->paletteAlpha.size()), nullptr);
    }
    if (spec->hasTransparentColor) png_set_tRNS(png, info, nullptr, 0, &spec->transparentColor);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}
}  // namespace detail

inline std::vector<uint8_t> WritePng(const PngSpec& spec) {
    std::vector<png_bytep> rows;
    std::vector<std::vector<uint8_t>> copies = spec.rows;
    for (auto& r : copies) rows.push_back(r.data());
    std::vector<uint8_t> out;
    if (!detail::WritePngCalls(&spec, rows.data(), &out)) out.clear();
    return out;
}

// An 8-bit RGBA PNG of 0xAARRGGBB pixels.
inline std::vector<uint8_t> WritePngOfPixels(const uint32_t* pixels, int32_t width, int32_t height) {
    PngSpec spec;
    spec.width = static_cast<uint32_t>(width);
    spec.height = static_cast<uint32_t>(height);
    for (int32_t y = 0; y < height; ++y) {
        std::vector<uint8_t> row;
        for (int32_t x = 0; x < width; ++x) {
            uint32_t p = pixels[static_cast<size_t>(y) * width + x];
            row.insert(row.end(), {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p),
                                   static_cast<uint8_t>(p >> 24)});
        }
        spec.rows.push_back(std::move(row));
    }
    return WritePng(spec);
}

// A JUXRGBA file of 0xAARRGGBB pixels: planes red, green, blue, alpha, each `deltaPasses` times
// delta-encoded, stored or as one zlib stream.
inline std::vector<uint8_t> MakeJuxRgba(uint32_t width, uint32_t height, const std::vector<uint32_t>& pixels,
                                        bool compressed, uint32_t deltaPasses, uint32_t version = 0x10000) {
    std::vector<uint8_t> planes;
    for (int shift : {16, 8, 0, 24}) {
        for (uint32_t p : pixels) planes.push_back(static_cast<uint8_t>(p >> shift));
    }
    // Decoding is s = s - b per byte; encoding undoes one pass: b = previous decoded - decoded.
    for (uint32_t pass = 0; pass < deltaPasses; ++pass) {
        uint8_t previous = 0;
        for (uint8_t& b : planes) {
            uint8_t decoded = b;
            b = static_cast<uint8_t>(previous - decoded);
            previous = decoded;
        }
    }
    std::vector<uint8_t> file(44, 0);
    // Reserved up front (compressBound is never below the input's size): GCC 12 otherwise reports the
    // insert's reallocation path, which moves the empty tail after the insertion point, as reading past
    // the 44-byte header (a false -Warray-bounds).
    file.reserve(file.size() + compressBound(planes.size()));
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    std::copy_n("JUXRGBA", 8, file.begin());
    put(8, version);
    put(16, width);
    put(20, height);
    put(24, compressed ? 1 : 0);
    put(28, deltaPasses);
    if (compressed) {
        uLongf size = compressBound(planes.size());
        std::vector<uint8_t> z(size);
        compress2(z.data(), &size, planes.data(), planes.size(), 9);
        file.insert(file.end(), z.begin(), z.begin() + size);
    } else {
        file.insert(file.end(), planes.begin(), planes.end());
    }
    return file;
}

// The largest single operator-new request on this thread while a tracker lives (the test binary
// replaces the global operator new to feed it).
class LargestAllocation {
public:
    LargestAllocation();
    ~LargestAllocation();
    size_t Bytes() const;
};

}  // namespace JUXGDI::test

namespace JUXGDI::test {

// A frame image cell: a (picture x picture) rounded rectangle of radius `radius` with a 1-pixel
// opaque `ring` around a `fill` inside and transparent outside, below a marker row and beside a
// marker column: black markers leave `slice` pixels at each side, white markers (when `white`)
// extend them by two pixels towards the edges.
inline SkinPtr<CSkinImage> MakeRoundedFrameCell(int32_t picture, int32_t radius, int32_t slice, uint32_t ring,
                                                uint32_t fill, bool white = false) {
    const int32_t size = picture + 1;
    std::vector<uint32_t> pixels(static_cast<size_t>(size) * size, 0);
    auto inside = [&](double x, double y, double inset) {
        double lo = inset, hi = picture - inset, r = radius - inset;
        double cx = x < lo + r ? lo + r : x > hi - r ? hi - r : x;
        double cy = y < lo + r ? lo + r : y > hi - r ? hi - r : y;
        if (x < lo || x > hi || y < lo || y > hi) return false;
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
    };
    for (int32_t y = 0; y < picture; ++y) {
        for (int32_t x = 0; x < picture; ++x) {
            double px = x + 0.5, py = y + 0.5;
            uint32_t& p = pixels[static_cast<size_t>(y + 1) * size + x + 1];
            if (inside(px, py, 1.0))
                p = fill;
            else if (inside(px, py, 0.0))
                p = ring;
        }
    }
    for (int32_t i = 1; i < size; ++i) {
        bool black = i >= slice + 1 && i <= size - 1 - slice;
        bool whiteMark = white && !black && i >= slice - 1 && i <= size + 1 - slice;
        uint32_t marker = black ? 0xFF000000u : whiteMark ? 0xFFFFFFFFu : 0u;
        pixels[i] = marker;
        pixels[static_cast<size_t>(i) * size] = marker;
    }
    return SkinImageFromPicture(size, size, std::move(pixels), 1);
}

}  // namespace JUXGDI::test
