/*
 * Decodes a PNG into a DIB section and keeps that selected into a memory context, ready to be
 * blended onto a target. SetTransforms chooses the libpng transforms together with two depths:
 * sourceBits for the decoded rows and outputBits for the bitmap. LoadFromMemory then copies row by
 * row, repacking where the depths differ and premultiplying where there is alpha. CPng's members
 * are set only once both bitmap and context exist, so a load that fails on the way leaves the
 * object empty.
 */
#include "app/windows/controls/png_image.h"

#include <cstring>
#include <vector>

#include "platform/gui/gdi/gdi.h"
#include "platform/process/resource.h"
#include "ui/toolkit/skin/skin_image_formats.h"

namespace vesku::app {
namespace {

// The decoder's half: which transforms, and rows in libpng's layout for them.
class CPngDibImage : public JUX::CPngImage {
public:
    // The depths must describe the rows the chosen transforms produce: the row buffers are sized
    // from sourceBits and AcceptsRowBytes compares against it, so change a transform and its depth
    // together.
    void SetTransforms(png_structp png, png_infop info, int type, int depth) override {
        // Done ahead of the switch, whose 24 and 32 bits assume 8 bits per channel.
        if (depth == 16) png_set_strip_16(png);
        switch (type) {
            case PNG_COLOR_TYPE_PALETTE: {
                png_colorp colors = nullptr;
                int count = 0;
                if (png_get_PLTE(png, info, &colors, &count) && colors != nullptr) {
                    palette.assign(static_cast<size_t>(count), RGBQUAD{});
                    for (int i = 0; i < count; ++i) {
                        // RGBQUAD stores blue first, unlike libpng's entries, which belong to
                        // libpng and are therefore copied.
                        palette[i] = RGBQUAD{colors[i].blue, colors[i].green, colors[i].red, 0};
                    }
                }
                // Bitmaps have no 2-bit format: libpng unpacks to a byte per pixel, packed again to 4.
                if (depth == 2) png_set_packing(png);
                sourceBits = depth == 2 ? 8 : depth;
                outputBits = depth == 2 ? 4 : depth;
                break;
            }
            case PNG_COLOR_TYPE_GRAY:
                if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
                png_set_gray_to_rgb(png);
                png_set_bgr(png);
                sourceBits = outputBits = 24;
                break;
            case PNG_COLOR_TYPE_RGB:
                png_set_bgr(png);
                sourceBits = outputBits = 24;
                break;
            case PNG_COLOR_TYPE_GRAY_ALPHA:
                png_set_gray_to_rgb(png);
                png_set_bgr(png);
                sourceBits = outputBits = 32;
                break;
            case PNG_COLOR_TYPE_RGB_ALPHA:
                png_set_bgr(png);
                sourceBits = outputBits = 32;
                break;
            default:
                // Zero marks an unsupported type: AcceptsRowBytes then refuses every size, and
                // LoadFromMemory rejects the image.
                sourceBits = outputBits = 0;
                break;
        }
    }
    // Rounds up to whole bytes without further padding: 3 pixels at 4 bits are 12 bits, so 2
    // bytes.
    size_t SourceRowBytes() const { return (static_cast<size_t>(width) * static_cast<size_t>(sourceBits) + 7) / 8; }
    bool AcceptsRowBytes(size_t rowBytes) const override { return sourceBits != 0 && rowBytes == SourceRowBytes(); }
    bool AllocRows(size_t* outRowSize, size_t* outTotalSize) override {
        const size_t rowBytes = SourceRowBytes();
        try {
            buffer.resize(rowBytes * static_cast<size_t>(height));
            rows.resize(static_cast<size_t>(height));
        } catch (const std::bad_alloc&) {
            return false;
        }
        // The row pointers point into `buffer`, so it must have its final size before they are
        // taken and must not be resized afterwards.
        for (int32_t y = 0; y < height; ++y) rows[y] = buffer.data() + rowBytes * static_cast<size_t>(y);
        *outRowSize = rowBytes;
        *outTotalSize = buffer.size();
        return true;
    }

    std::vector<RGBQUAD> palette;
    int32_t sourceBits = 0;
    int32_t outputBits = 0;
};

// DIB rows are padded to a multiple of 4 bytes: 3 pixels at 24 bits are 72 bits, so 3 words or 12
// bytes, against 9 in the decoded row.
size_t DibStride(int32_t width, int32_t bits) {
    return ((static_cast<size_t>(width) * static_cast<size_t>(bits) + 31) / 32) * 4;
}

}  // namespace

CPng::~CPng() { Free(); }

void CPng::Free() {
    if (m_dc != nullptr) {
        // The old object goes back first, because GDI does not delete a bitmap that is still
        // selected into a context.
        SelectObject(m_dc, m_previous);
        DeleteDC(m_dc);
    }
    if (m_bitmap != nullptr) DeleteObject(m_bitmap);
    m_dc = nullptr;
    m_bitmap = nullptr;
    m_previous = nullptr;
    m_width = m_height = m_bitsPerPixel = 0;
}

bool CPng::LoadResourceImage(UINT id) {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), u"png");
    if (found == nullptr) {
        // LoadFromMemory is not reached on this path, so the previous image has to be dropped
        // here.
        Free();
        return false;
    }
    HGLOBAL loaded = LoadResource(nullptr, found);
    const auto* bytes = static_cast<const uint8_t*>(loaded != nullptr ? LockResource(loaded) : nullptr);
    return LoadFromMemory(bytes, SizeofResource(nullptr, found));
}

bool CPng::LoadFromMemory(const uint8_t* bytes, size_t size) {
    Free();
    CPngDibImage image;
    if (!image.Decode(bytes, size) || image.outputBits == 0) return false;
    const int32_t bits = image.outputBits;
    const size_t paletteSize = bits <= 8 ? (size_t{1} << bits) : 0;
    // At least one colour entry is allocated, since BITMAPINFO itself contains one even when the
    // image has no palette.
    std::vector<uint8_t> header(sizeof(BITMAPINFOHEADER) + sizeof(RGBQUAD) * std::max<size_t>(paletteSize, 1), 0);
    auto* info = reinterpret_cast<BITMAPINFO*>(header.data());
    info->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info->bmiHeader.biWidth = image.width;
    info->bmiHeader.biHeight = -image.height;  // top-down, as libpng gives the rows
    info->bmiHeader.biPlanes = 1;
    info->bmiHeader.biBitCount = static_cast<WORD>(bits);
    info->bmiHeader.biCompression = BI_RGB;
    if (paletteSize != 0) {
        // A PNG palette may be shorter than the table: 3 colours at 4 bits copy 3 of 16 entries,
        // and biClrUsed tells GDI so.
        const size_t used = std::min(paletteSize, image.palette.size());
        info->bmiHeader.biClrUsed = static_cast<DWORD>(used);
        std::memcpy(info->bmiColors, image.palette.data(), used * sizeof(RGBQUAD));
    }
    void* pixels = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, info, DIB_RGB_COLORS, &pixels, nullptr, 0);
    if (bitmap == nullptr || pixels == nullptr) {
        if (bitmap != nullptr) DeleteObject(bitmap);
        return false;
    }
    const size_t stride = DibStride(image.width, bits);
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* src = image.rows[static_cast<size_t>(y)];
        uint8_t* dst = static_cast<uint8_t*>(pixels) + stride * static_cast<size_t>(y);
        // Two pixels share a byte, the first in the high half. The even pixel overwrites the byte
        // and the odd one is merged in: indices 1 and 2 give 0x10, then 0x12.
        if (image.sourceBits == 8 && bits == 4) {
            for (int32_t x = 0; x < image.width; ++x) {
                const uint8_t index = src[x] & 0x0F;
                dst[x / 2] = static_cast<uint8_t>((x % 2 == 0) ? index << 4 : (dst[x / 2] | index));
            }
        } else if (bits == 32) {
            for (int32_t x = 0; x < image.width; ++x) {
                const uint8_t* p = src + 4 * x;
                uint8_t* q = dst + 4 * x;
                // AlphaBlend expects premultiplied colours. The shift divides by 256, not 255, so
                // 255 at alpha 128 becomes 127 and 255 at full alpha becomes 254.
                const uint32_t a = p[3];
                q[0] = static_cast<uint8_t>(p[0] * a >> 8);
                q[1] = static_cast<uint8_t>(p[1] * a >> 8);
                q[2] = static_cast<uint8_t>(p[2] * a >> 8);
                q[3] = static_cast<uint8_t>(a);
            }
        } else {
            // Copies only the decoded bytes; the padding at the end of the bitmap's row is left
            // alone.
            std::memcpy(dst, src, image.SourceRowBytes());
        }
    }
    HDC dc = CreateCompatibleDC(nullptr);
    if (dc == nullptr) {
        DeleteObject(bitmap);
        return false;
    }
    // The context's original bitmap is kept so that Free can put it back.
    m_previous = SelectObject(dc, bitmap);
    m_dc = dc;
    m_bitmap = bitmap;
    m_width = image.width;
    m_height = image.height;
    m_bitsPerPixel = bits;
    return true;
}

bool CPng::Draw(HDC target, const RECT& rect) const {
    if (m_dc == nullptr || target == nullptr) return false;
    // The constant alpha of 255 adds no fading of its own; only the pixels' alpha counts.
    const BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    return AlphaBlend(target, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, m_dc, 0, 0, m_width,
                      m_height, blend) != FALSE;
}

}  // namespace vesku::app
