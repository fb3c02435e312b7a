// Icons from icon resources (docs/formats/icon-resources.md): loading, sizing and GetIconInfo.
#include <png.h>

#include <algorithm>
#include <cstring>

#include "platform/gui/gdi/gdi_internal.h"
#include "platform/process/resource.h"

namespace vesku::platform::gui::detail {

namespace {

// Turns PNG images held in icon resources, or a pair of colour and mask bitmaps, into icon objects
// in the shared handle table, and turns icons back into bitmaps. Loading runs in one line: find
// the resource, parse its entries, choose one by width, decode it, resize if needed, then add the
// object. Every icon ends up as one 32-bit surface with straight alpha, whichever way it was made.
// The pixels are shared by pointer, so a holder can go on using them after the handle is
// destroyed.
struct IconObject : GdiObject {
    std::shared_ptr<PixelSurface> pixels;  // straight alpha
};

// png points into the resource bytes and owns nothing, so an entry is usable only while those
// bytes stay in memory.
struct Entry {
    int width;
    int height;
    const uint8_t* png;
    size_t size;
};

// Reads little-endian values byte by byte, so p needs no alignment: bytes 34 12 (hex) give 0x1234.
uint32_t Read16(const uint8_t* p) { return p[0] | (p[1] << 8); }
uint32_t Read32(const uint8_t* p) { return Read16(p) | (Read16(p + 2) << 16); }

// The entries of a container; empty when it is malformed.
std::vector<Entry> ParseIcon(const uint8_t* data, size_t size) {
    std::vector<Entry> entries;
    // The size test must come first, since the other tests read the first 8 bytes.
    if (size < 8 || std::memcmp(data, "VICN", 4) != 0 || Read16(data + 4) != 1) return entries;
    const size_t count = Read16(data + 6);
    // Each entry record takes 12 bytes after the 8-byte header, so three entries need at least 44
    // bytes.
    if (count == 0 || count > 64 || size < 8 + count * 12) return entries;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = data + 8 + i * 12;
        // The sum is taken in 64 bits because two 32-bit values could wrap and slip past the
        // bounds test. One bad range rejects the whole container.
        const uint64_t offset = Read32(e + 4);
        const uint64_t length = Read32(e + 8);
        if (offset + length > size) return {};
        entries.push_back(
            {static_cast<int>(Read16(e)), static_cast<int>(Read16(e + 2)), data + offset, static_cast<size_t>(length)});
    }
    return entries;
}

std::shared_ptr<PixelSurface> Decode(const Entry& entry) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, entry.png, entry.size)) return nullptr;
    // The surface is allocated from the entry's size but filled at the PNG's size, so a mismatch
    // could write outside it.
    if (static_cast<int>(image.width) != entry.width || static_cast<int>(image.height) != entry.height) {
        png_image_free(&image);
        return nullptr;
    }
    image.format = PNG_FORMAT_BGRA;  // memory order B, G, R, A: 0xAARRGGBB words
    auto surface = PixelSurface::Make(entry.width, entry.height, 32, true);
    // If no surface could be made, the read never runs and the decoder state must be freed here.
    if (!surface ||
        !png_image_finish_read(&image, nullptr, surface->bits, static_cast<png_int_32>(surface->stride), nullptr)) {
        png_image_free(&image);
        return nullptr;
    }
    return surface;
}

// Resizes straight-alpha pixels: area average on premultiplied values down, nearest sample up.
std::shared_ptr<PixelSurface> Resize(const PixelSurface& from, int width, int height) {
    auto to = PixelSurface::Make(width, height, 32, true);
    if (!to) return nullptr;
    for (int y = 0; y < height; ++y) {
        // Each target row covers source rows y0 up to but not including y1. From 32 to 16 rows,
        // row 3 averages rows 6 and 7; from 16 to 32, row 2 gives y0 = 1 and max() keeps one row
        // in the range.
        const int y0 = y * from.height / height;
        const int y1 = std::max(y0 + 1, (y + 1) * from.height / height);
        for (int x = 0; x < width; ++x) {
            const int x0 = x * from.width / width;
            const int x1 = std::max(x0 + 1, (x + 1) * from.width / width);
            uint64_t a = 0, r = 0, g = 0, b = 0, n = 0;
            for (int sy = y0; sy < y1; ++sy)
                for (int sx = x0; sx < x1; ++sx) {
                    const uint32_t p = from.Read(sx, sy);
                    const uint32_t alpha = p >> 24;
                    a += alpha;
                    // Weighting colour by alpha keeps the hidden colour of clear pixels from
                    // tinting the edges.
                    r += ((p >> 16) & 0xFF) * alpha;
                    g += ((p >> 8) & 0xFF) * alpha;
                    b += (p & 0xFF) * alpha;
                    ++n;
                }
            uint32_t out = 0;
            // Colours are divided by the alpha sum to make them straight again. One opaque red
            // pixel with three clear ones gives alpha (255 + 2) / 4 = 64 and red 255, so
            // 0x40FF0000. With a == 0 the pixel stays 0 and the division is avoided.
            if (a > 0)
                out = (static_cast<uint32_t>((a + n / 2) / n) << 24) | static_cast<uint32_t>((r + a / 2) / a) << 16 |
                      static_cast<uint32_t>((g + a / 2) / a) << 8 | static_cast<uint32_t>((b + a / 2) / a);
            to->Write(x, y, out);
        }
    }
    return to;
}

}  // namespace

std::shared_ptr<PixelSurface> IconPixels(HICON icon) {
    auto object = Find<IconObject>(icon, ObjectKind::kIcon);
    return object ? object->pixels : nullptr;
}

}  // namespace vesku::platform::gui::detail

using namespace vesku::platform::gui::detail;

// Each successful call adds a new icon object, which the caller releases with DestroyIcon.
HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int width, int height, UINT flags) {
    if (type != IMAGE_ICON) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HRSRC resource = FindResourceW(instance, name, MAKEINTRESOURCEW(JUX_RT_GROUP_ICON));
    if (!resource) return nullptr;  // 1813 or 1814, as the lookup set it
    const auto* data = static_cast<const uint8_t*>(LockResource(LoadResource(instance, resource)));
    const std::vector<Entry> entries = ParseIcon(data, SizeofResource(instance, resource));
    if (entries.empty()) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    // Width must be settled first, because a zero height may copy it: 48 by 0 without
    // LR_DEFAULTSIZE becomes 48 by 48.
    if (width == 0) width = flags & LR_DEFAULTSIZE ? GetSystemMetrics(SM_CXICON) : entries.front().width;
    if (height == 0) height = flags & LR_DEFAULTSIZE ? GetSystemMetrics(SM_CYICON) : width;
    // The exact width, else the smallest larger one, else the largest (entries rise by width).
    const Entry* chosen = &entries.back();
    // With widths 16, 32 and 48, a request for 24 takes 32, and one for 64 keeps the last entry,
    // 48.
    for (const Entry& entry : entries)
        if (entry.width >= width) {
            chosen = &entry;
            break;
        }
    auto pixels = Decode(*chosen);
    // The two directions scale separately, so a request of another shape stretches the image.
    if (pixels && (pixels->width != width || pixels->height != height)) pixels = Resize(*pixels, width, height);
    if (!pixels) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    auto icon = std::make_shared<IconObject>();
    icon->kind = ObjectKind::kIcon;
    icon->pixels = std::move(pixels);
    return reinterpret_cast<HANDLE>(AddObject(std::move(icon)));
}

HICON LoadIconW(HINSTANCE instance, LPCWSTR name) {
    return static_cast<HICON>(LoadImageW(instance, name, IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
}

BOOL GetIconInfo(HICON icon, ICONINFO* info) {
    auto pixels = IconPixels(icon);
    if (!pixels || !info) return FALSE;
    const int width = pixels->width;
    const int height = pixels->height;
    // BITMAPINFO has room for one colour, and the 1-bit mask needs two.
    struct {
        BITMAPINFOHEADER header;
        RGBQUAD colors[2];
    } format{};
    format.header = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* colorBits = nullptr;
    HBITMAP color =
        CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&format), DIB_RGB_COLORS, &colorBits, nullptr, 0);
    // The colour bitmap already exists, so the same header is reused for the mask: index 0 stays
    // black, index 1 becomes white.
    format.header.biBitCount = 1;
    format.header.biClrUsed = 2;
    format.colors[1] = {255, 255, 255, 0};
    void* maskBits = nullptr;
    HBITMAP mask =
        CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&format), DIB_RGB_COLORS, &maskBits, nullptr, 0);
    // If only one bitmap was created, it has to be deleted here, since the caller receives
    // neither.
    if (!color || !mask) {
        DeleteObject(color);
        DeleteObject(mask);
        return FALSE;
    }
    auto maskSurface = Find<BitmapObject>(mask, ObjectKind::kBitmap)->surface;
    for (int y = 0; y < height; ++y) {
        // Rows of 32-bit pixels need no padding, so row y starts at y * width * 4.
        std::memcpy(static_cast<uint8_t*>(colorBits) + static_cast<size_t>(y) * width * 4, pixels->Row(y),
                    static_cast<size_t>(width) * 4);
        // White in the mask means transparent. Even alpha 1 counts as black; the colour bitmap
        // carries the exact degree.
        for (int x = 0; x < width; ++x)
            maskSurface->Write(x, y, (pixels->Read(x, y) >> 24) == 0 ? 0xFFFFFFFFu : 0xFF000000u);
    }
    *info = ICONINFO{TRUE, static_cast<DWORD>(width / 2), static_cast<DWORD>(height / 2), mask, color};
    return TRUE;
}

namespace {

// A bitmap's pixels as 32-bit top-down words (0xAARRGGBB; formats without alpha read alpha 0).
bool ReadBitmapWords(HBITMAP bitmap, int* width, int* height, std::vector<uint32_t>* words) {
    BITMAP header{};
    // GetObjectW returns the number of bytes it filled in, so a short count means there is no full
    // BITMAP to use.
    if (!bitmap || GetObjectW(bitmap, sizeof(header), &header) < static_cast<int>(sizeof(header))) return false;
    BITMAPINFO format{};
    // Asking for 32 bits and a negative height gives one layout for all source depths, with pixel
    // (x, y) at y * width + x.
    format.bmiHeader = {sizeof(BITMAPINFOHEADER), header.bmWidth, -header.bmHeight, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    words->assign(static_cast<size_t>(header.bmWidth) * static_cast<size_t>(header.bmHeight), 0);
    if (GetDIBits(nullptr, bitmap, 0, static_cast<UINT>(header.bmHeight), words->data(), &format, DIB_RGB_COLORS) !=
        header.bmHeight)
        return false;
    *width = header.bmWidth;
    *height = header.bmHeight;
    return true;
}

}  // namespace

HICON CreateIconIndirect(const ICONINFO* info) {
    int width = 0, height = 0, maskWidth = 0, maskHeight = 0;
    std::vector<uint32_t> color, mask;
    if (!info || !ReadBitmapWords(info->hbmColor, &width, &height, &color) ||
        !ReadBitmapWords(info->hbmMask, &maskWidth, &maskHeight, &mask) || width != maskWidth || height != maskHeight) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Decided for the whole image: a colour bitmap with no alpha anywhere would otherwise make an
    // invisible icon.
    const bool hasAlpha = std::any_of(color.begin(), color.end(), [](uint32_t p) { return (p >> 24) != 0; });
    auto pixels = PixelSurface::Make(width, height, 32, true);
    if (!pixels) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const size_t i = static_cast<size_t>(y) * width + x;
            // The mask wins over alpha. Where it is black, 0x00102030 from a bitmap without alpha
            // becomes 0xFF102030.
            const uint32_t alpha = (mask[i] & 0x00FFFFFFu) ? 0u : hasAlpha ? color[i] >> 24 : 0xFFu;
            pixels->Write(x, y, alpha << 24 | (color[i] & 0x00FFFFFFu));
        }
    auto icon = std::make_shared<IconObject>();
    icon->kind = ObjectKind::kIcon;
    icon->pixels = std::move(pixels);
    return reinterpret_cast<HICON>(AddObject(std::move(icon)));
}

// The lookup by kind comes first, so a handle to another kind of object returns FALSE and is not
// removed.
BOOL DestroyIcon(HICON icon) {
    auto object = FindObject(icon, ObjectKind::kIcon);
    if (!object) return FALSE;
    return RemoveObject(object->handle);
}
