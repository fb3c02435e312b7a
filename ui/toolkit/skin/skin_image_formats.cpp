/*
 * Turns image file bytes into pictures of 0xAARRGGBB words. ReadJuxRgbaHeader reads the JUXRGBA
 * format: header, optional inflate, optional delta passes, then four byte planes merged into
 * words. PNG data goes through CPngImage::Decode, where libpng fills RGBA rows owned by the image
 * object, and ToPicture converts those with ConvertRgbaRowsToBgra. Claimed dimensions are checked
 * before pixel buffers are sized from them, and refused input comes back as false.
 */
#include "ui/toolkit/skin/skin_image_formats.h"

#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <new>

namespace JUXGDI {
namespace {

uint32_t ReadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Inflates one zlib stream into exactly `expected` bytes, growing the output with what the stream
// actually produces (never more than `expected`). False unless the stream fills all of it.
bool InflateExactly(const uint8_t* data, size_t size, uint64_t expected, std::vector<uint8_t>* out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    out->clear();
    bool ok = true;
    try {
        // Starts at 1 MiB at most, so a large claimed size costs memory only once the stream
        // delivers data. For 5 MiB expected the buffer grows 1, 2, 4, 5 MiB.
        out->resize(static_cast<size_t>(std::min<uint64_t>(expected, uint64_t{1} << 20)));
        z.next_in = const_cast<Bytef*>(data);
        size_t fed = 0;
        size_t produced = 0;
        int rc = Z_OK;
        while (rc == Z_OK) {
            if (produced == out->size()) {
                if (produced == expected) break;
                out->resize(static_cast<size_t>(std::min<uint64_t>(expected, uint64_t{out->size()} * 2)));
            }
            size_t inChunk = std::min<size_t>(size - fed, 1u << 30);
            size_t outChunk = std::min<size_t>(out->size() - produced, 1u << 30);
            z.next_in = const_cast<Bytef*>(data + fed);
            z.avail_in = static_cast<uInt>(inChunk);
            // Set again on each pass, because the resize may have moved the buffer.
            z.next_out = out->data() + produced;
            z.avail_out = static_cast<uInt>(outChunk);
            // With Z_FINISH, zlib returns Z_BUF_ERROR both when the output is full and when the
            // input runs out. Only a full output (avail_out 0) goes on; a truncated stream ends
            // the loop with the error.
            rc = inflate(&z, Z_FINISH);
            fed += inChunk - z.avail_in;
            produced += outChunk - z.avail_out;
            if (rc == Z_BUF_ERROR && z.avail_out == 0) rc = Z_OK;  // output full: grow and go on
        }
        // Z_OK remains when the loop breaks at a full output, Z_STREAM_END when the stream ended
        // by itself. The byte count then rejects a stream that ended early.
        ok = (rc == Z_OK || rc == Z_STREAM_END) && produced == expected;
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    // Also reached after a failed allocation, since the catch only clears ok; otherwise zlib's
    // internal state would leak.
    inflateEnd(&z);
    return ok;
}

}  // namespace

bool ReadJuxRgbaHeader(SkinPicture* out, const uint8_t* bytes, size_t size) {
    // The eight bytes compared are the seven letters and the terminating zero. Checking the size
    // first keeps the later subtractions of kJuxRgbaHeaderSize from wrapping.
    if (!bytes || size < kJuxRgbaHeaderSize || std::memcmp(bytes, "JUXRGBA", 8) != 0) return false;
    const uint32_t version = ReadLe32(bytes + 8);
    const uint32_t width = ReadLe32(bytes + 16);
    const uint32_t height = ReadLe32(bytes + 20);
    const uint32_t flags = ReadLe32(bytes + 24);
    const uint32_t deltaPasses = ReadLe32(bytes + 28);
    // Height is tested for 0 before it divides. The bound keeps width x height below 0x4FFFFFD2,
    // so either value fits int32_t, but four times that can pass 32 bits, hence the 64-bit sizes
    // below.
    if (version > 0x10000 || width == 0 || height == 0 || width >= 0x4FFFFFD2u / height) return false;
    if (height > kSkinMaxPictureHeight) return false;
    const uint64_t pixels = uint64_t{width} * height;
    const uint64_t planeBytes = pixels * 4;

    std::vector<uint8_t> inflated;
    const uint8_t* data;
    if ((flags & 0xF) == 1) {
        if (!InflateExactly(bytes + kJuxRgbaHeaderSize, size - kJuxRgbaHeaderSize, planeBytes, &inflated)) return false;
        data = inflated.data();
    } else {
        if (size - kJuxRgbaHeaderSize < planeBytes) return false;
        // The delta passes write in place, so raw planes are copied first; without passes the
        // caller's bytes are read directly.
        if (deltaPasses) {
            try {
                inflated.assign(bytes + kJuxRgbaHeaderSize, bytes + kJuxRgbaHeaderSize + planeBytes);
            } catch (const std::bad_alloc&) {
                return false;
            }
            data = inflated.data();
        } else {
            data = bytes + kJuxRgbaHeaderSize;
        }
    }
    // Delta passes over all planes in order: s starts at 0 each pass and becomes s - b.
    for (uint32_t pass = 0; pass < deltaPasses; ++pass) {
        uint8_t s = 0;
        for (uint8_t& b : inflated) {
            // Arithmetic is modulo 256 and s carries on from one plane into the next. Bytes 10,
            // 20, 5 become 246, 226, 221 in one pass.
            s = static_cast<uint8_t>(s - b);
            b = s;
        }
    }
    try {
        // The first write to the caller's picture: each refusal above leaves it untouched.
        out->pixels.resize(static_cast<size_t>(pixels));
    } catch (const std::bad_alloc&) {
        return false;
    }
    const uint8_t* red = data;
    const uint8_t* green = data + pixels;
    const uint8_t* blue = data + 2 * pixels;
    const uint8_t* alpha = data + 3 * pixels;
    // The planes follow one another, one byte per pixel. For a 2 x 1 picture, pixel 1 takes red,
    // green, blue and alpha from bytes 1, 3, 5 and 7.
    for (uint64_t i = 0; i < pixels; ++i) {
        out->pixels[i] = static_cast<uint32_t>(alpha[i]) << 24 | static_cast<uint32_t>(red[i]) << 16 |
                         static_cast<uint32_t>(green[i]) << 8 | blue[i];
    }
    out->width = static_cast<int32_t>(width);
    out->height = static_cast<int32_t>(height);
    return true;
}

// Each row pointer must be valid for width x 4 bytes; only the table itself is checked for null.
// Bytes 11 22 33 44 (hex) become the word 0x44112233, which a little-endian machine stores as
// blue, green, red, alpha.
bool ConvertRgbaRowsToBgra(const uint8_t* const* rows, uint32_t width, uint32_t height, std::vector<uint32_t>* out) {
    const uint64_t count = uint64_t{width} * height;
    if (count > 0xFFFFFFFFull || !rows) return false;
    try {
        out->resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* p = rows[y];
        uint32_t* o = out->data() + static_cast<size_t>(y) * width;
        for (uint32_t x = 0; x < width; ++x, p += 4) {
            o[x] = static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[0]) << 16 |
                   static_cast<uint32_t>(p[1]) << 8 | p[2];
        }
    }
    return true;
}

}  // namespace JUXGDI

namespace JUX {
namespace {

// Read cursor over the caller's bytes, which are not copied and must stay valid during the decode.
struct MemorySource {
    const uint8_t* bytes;
    size_t size;
    size_t position;
};

void ReadFromMemory(png_structp png, png_bytep out, size_t length) {
    auto* src = static_cast<MemorySource*>(png_get_io_ptr(png));
    // Compares with the bytes left instead of adding length to position, which could wrap.
    // png_error does not return, so the copy below runs only with enough data.
    if (src->position >= src->size || src->size - src->position < length) {
        png_error(png, "read past the end of the image");
    }
    std::memcpy(out, src->bytes + src->position, length);
    src->position += length;
}

// libpng reports through these: errors leave through the saved context, warnings are dropped;
// neither prints anything.
[[noreturn]] void QuietError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void QuietWarning(png_structp, png_const_charp) {}

// A decoded picture may not claim more pixels than deflate could expand this file into
// (at most 1032 bytes out per byte in, at least one bit per pixel), nor rows above the limit.
bool PlausibleSize(png_uint_32 width, png_uint_32 height, size_t fileSize) {
    if (width == 0 || height == 0 || height > JUXGDI::kSkinMaxPictureHeight) return false;
    // A 100-byte file may claim 100 x 8256 + 65536 = 891136 pixels: 900 x 900 passes, 1000 x 1000
    // does not. The constant keeps small pictures from being refused because their file is tiny.
    uint64_t pixels = uint64_t{width} * height;
    return pixels <= 0x4FFFFFD1ull && pixels <= uint64_t{fileSize} * 1032 * 8 + 65536;
}

// The whole libpng conversation. The saved context lives here, in a function that owns no object
// with a destructor, so a jump back skips nothing; every object it touches belongs to the caller.
bool DecodeWithLibpng(CPngImage* image, MemorySource* source) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, QuietError, QuietWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    png_infop endInfo = png_create_info_struct(png);
    // A jump from png_error lands here with a non-zero result. The three pointers are set before
    // setjmp and not changed until they are destroyed, so their values are still defined after the
    // jump.
    if (!info || !endInfo || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info ? &info : nullptr, endInfo ? &endInfo : nullptr);
        return false;
    }
    png_set_read_fn(png, source, ReadFromMemory);
    png_read_info(png, info);
    png_uint_32 width = png_get_image_width(png, info);
    png_uint_32 height = png_get_image_height(png, info);
    if (!PlausibleSize(width, height, source->size)) png_error(png, "picture out of bounds");
    // Must be set before AllocRows, which sizes the buffer from these fields.
    image->width = static_cast<int32_t>(width);
    image->height = static_cast<int32_t>(height);
    image->bitDepth = png_get_bit_depth(png, info);
    image->colorType = png_get_color_type(png, info);
    image->SetTransforms(png, info, image->colorType, image->bitDepth);
    png_set_interlace_handling(png);
    // Applies the transforms requested so far, so it has to follow SetTransforms and the interlace
    // call; only then does png_get_rowbytes give the size of the converted rows.
    png_read_update_info(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    if (!image->AcceptsRowBytes(rowBytes)) png_error(png, "unexpected row layout");
    if (!image->AllocRows(&image->rowSize, &image->totalSize)) png_error(png, "out of memory");
    // libpng writes rowBytes through each of the height row pointers without knowing the buffer,
    // so both figures must match what AllocRows provided.
    if (image->rowSize < rowBytes || image->rows.size() != height) png_error(png, "rows too small");
    png_read_image(png, image->rows.data());
    // Reads the chunks after the pixels; an error there still fails the whole decode.
    png_read_end(png, endInfo);
    png_destroy_read_struct(&png, &info, &endInfo);
    return true;
}

}  // namespace

bool CPngImage::Decode(const uint8_t* bytes, size_t size) {
    if (!bytes || size == 0) return false;
    MemorySource source{bytes, size, 0};
    if (DecodeWithLibpng(this, &source)) return true;
    // Drops partly decoded rows. ToPicture takes an empty row table as the sign that there is no
    // picture.
    buffer.clear();
    rows.clear();
    return false;
}

// Brings each colour type to 8-bit red, green, blue, alpha, the four bytes per pixel that
// AllocRows and the conversion count on. A 1-bit grey pixel is widened to 8 bits, tripled to RGB
// and given the filler 0xFF as opaque alpha.
void CPngImageRGBA::SetTransforms(png_structp png, png_infop info, int type, int depth) {
    switch (type) {
        case PNG_COLOR_TYPE_GRAY:
            if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
            if (depth == 16) png_set_strip_16(png);
            png_set_gray_to_rgb(png);
            png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
            break;
        case PNG_COLOR_TYPE_RGB:
            if (depth == 16) png_set_strip_16(png);
            png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
            break;
        case PNG_COLOR_TYPE_PALETTE:
            png_set_palette_to_rgb(png);
            png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
            if (depth == 16) png_set_strip_16(png);
            png_set_gray_to_rgb(png);
            break;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            if (depth == 16) png_set_strip_16(png);
            break;
        default:
            break;
    }
    // Transparency from a tRNS chunk becomes real alpha. libpng adds the filler only to rows
    // without alpha, so pixels stay at four bytes.
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
}

bool CPngImageRGBA::AllocRows(size_t* outRowSize, size_t* outTotalSize) {
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    try {
        buffer.resize(rowBytes * static_cast<size_t>(height));
        rows.resize(static_cast<size_t>(height));
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The rows point into buffer, so resizing buffer later would leave them dangling unless they
    // are set again.
    for (int32_t y = 0; y < height; ++y) rows[y] = buffer.data() + rowBytes * y;
    *outRowSize = rowBytes;
    *outTotalSize = buffer.size();
    return true;
}

bool CPngImageRGBA::ToPicture(JUXGDI::SkinPicture* out) const {
    // Holds before any decode and after a failed one.
    if (rows.empty()) return false;
    if (!JUXGDI::ConvertRgbaRowsToBgra(rows.data(), static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                       &out->pixels)) {
        return false;
    }
    out->width = width;
    out->height = height;
    return true;
}

}  // namespace JUX
