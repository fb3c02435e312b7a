// Pixel surfaces, DIB sections, compatible bitmaps, GetDIBits and GetObjectW.
#include <cstring>
#include <limits>
#include <new>

#include "platform/base/last_error.h"
#include "platform/gui/gdi/gdi_internal.h"

namespace vesku::platform::gui::detail {

namespace {

// Allocates pixel memory and presents it as GDI bitmaps. Make checks the size and allocates zeroed
// rows; the two creating calls wrap such a surface in a BitmapObject through NewBitmap, which
// returns its handle. GetDIBits and GetObjectW go from a handle back to the object and copy out
// pixels or a description. Read and Write convert between stored pixels and 0xAARRGGBB words, so
// code that uses them need not know the depth or row order.
constexpr int kMaxSide = 32767;

// Rows padded to 4 bytes, computed in 64 bits.
uint64_t StrideOf(int width, int bpp) { return ((static_cast<uint64_t>(width) * bpp + 31) / 32) * 4; }

}  // namespace

// Returns null for a side outside 1 to 32767 or when memory runs out; setting the error code is
// left to the caller. The depth is not checked here, so it must be settled beforehand, as
// CreateDIBSection does.
std::shared_ptr<PixelSurface> PixelSurface::Make(int width, int height, int bpp, bool topDown) {
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return nullptr;
    // Three pixels at 24 bits are 72 bits, which round up to three 32-bit words, so the stride is
    // 12 bytes.
    const uint64_t stride = StrideOf(width, bpp);
    const uint64_t bytes = stride * static_cast<uint64_t>(height);
    // The largest 32-bit surface takes 4,294,705,156 bytes, so this limit matters where size_t has
    // 32 bits.
    if (bytes > std::numeric_limits<size_t>::max() / 2) return nullptr;
    auto surface = std::make_shared<PixelSurface>();
    // The trailing parentheses zero the memory, and nothrow turns a failed allocation into a null
    // that the next line can test.
    surface->storage.reset(new (std::nothrow) uint8_t[bytes]());
    if (!surface->storage) return nullptr;
    surface->width = width;
    surface->height = height;
    surface->bpp = bpp;
    surface->topDown = topDown;
    surface->stride = static_cast<size_t>(stride);
    surface->bits = surface->storage.get();
    return surface;
}

// Row y counts from the top whichever way the rows are stored. The coordinates are not checked, so
// callers must stay inside the surface. A 32-bit pixel keeps its stored alpha, while the other
// depths come back with alpha 255.
uint32_t PixelSurface::Read(int x, int y) const {
    const uint8_t* row = Row(y);
    switch (bpp) {
        case 32: {
            uint32_t value;
            std::memcpy(&value, row + static_cast<size_t>(x) * 4, 4);
            return value;
        }
        case 24: {
            const uint8_t* p = row + static_cast<size_t>(x) * 3;
            return 0xFF000000u | (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[0];
        }
        default: {
            const int perByte = 8 / bpp;
            const uint8_t byte = row[x / perByte];
            // The leftmost pixel sits in the highest bits. At 4 bits the byte 0x21 has shift 4 for
            // x = 0, giving index 2, and shift 0 for x = 1, giving index 1.
            const int shift = (perByte - 1 - x % perByte) * bpp;
            const size_t index = (byte >> shift) & ((1u << bpp) - 1);
            // A palette may hold fewer entries than the depth can address; an index past its end
            // reads as opaque black.
            if (index >= palette.size()) return 0xFF000000u;
            const RGBQUAD& q = palette[index];
            return 0xFF000000u | (static_cast<uint32_t>(q.rgbRed) << 16) | (static_cast<uint32_t>(q.rgbGreen) << 8) |
                   q.rgbBlue;
        }
    }
}

// Alpha is stored only at 32 bits; the other depths drop it.
void PixelSurface::Write(int x, int y, uint32_t argb) {
    uint8_t* row = Row(y);
    switch (bpp) {
        case 32:
            std::memcpy(row + static_cast<size_t>(x) * 4, &argb, 4);
            return;
        case 24: {
            uint8_t* p = row + static_cast<size_t>(x) * 3;
            p[0] = argb & 0xFF;
            p[1] = (argb >> 8) & 0xFF;
            p[2] = (argb >> 16) & 0xFF;
            return;
        }
        default: {
            // The nearest palette entry by squared distance.
            size_t best = 0;
            int bestDistance = std::numeric_limits<int>::max();
            for (size_t i = 0; i < palette.size(); ++i) {
                const int dr = palette[i].rgbRed - static_cast<int>((argb >> 16) & 0xFF);
                const int dg = palette[i].rgbGreen - static_cast<int>((argb >> 8) & 0xFF);
                const int db = palette[i].rgbBlue - static_cast<int>(argb & 0xFF);
                const int distance = dr * dr + dg * dg + db * db;
                // The strict comparison lets the first of several equally near entries win. The
                // largest distance, 3 * 255 * 255 = 195075, fits an int easily.
                if (distance < bestDistance) {
                    bestDistance = distance;
                    best = i;
                }
            }
            const int perByte = 8 / bpp;
            const int shift = (perByte - 1 - x % perByte) * bpp;
            uint8_t& byte = row[x / perByte];
            // The mask covers this pixel alone, so its neighbours in the byte survive. At 1 bit
            // and x = 2 the shift is 5 and the mask 0x20.
            const uint8_t mask = static_cast<uint8_t>(((1u << bpp) - 1) << shift);
            byte = static_cast<uint8_t>((byte & ~mask) | ((best << shift) & mask));
            return;
        }
    }
}

namespace {

// Takes over the surface and keeps a copy of the header for GetObjectW. The dib flag later decides
// whether the pixel address and the header are reported.
HBITMAP NewBitmap(std::shared_ptr<PixelSurface> surface, bool dib, const BITMAPINFOHEADER& header) {
    auto bitmap = std::make_shared<BitmapObject>();
    bitmap->kind = ObjectKind::kBitmap;
    bitmap->surface = std::move(surface);
    bitmap->dib = dib;
    bitmap->header = header;
    return reinterpret_cast<HBITMAP>(AddObject(std::move(bitmap)));
}

}  // namespace

}  // namespace vesku::platform::gui::detail

using namespace vesku::platform::gui::detail;

HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD) {
    // Cleared before the checks, so a refused call leaves the caller with null instead of a stale
    // pointer.
    if (bits) *bits = nullptr;
    if (!info || usage != DIB_RGB_COLORS || section) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const BITMAPINFOHEADER& h = info->bmiHeader;
    const int bpp = h.biBitCount;
    // The header size must match exactly, so the longer header versions are refused, as are 16-bit
    // and compressed formats.
    const bool formatOk = h.biSize == sizeof(BITMAPINFOHEADER) && h.biPlanes == 1 && h.biCompression == BI_RGB &&
                          (bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24 || bpp == 32);
    // Widened to 64 bits first, because negating the smallest 32-bit value would overflow.
    const int64_t height = h.biHeight;
    const int64_t absHeight = height < 0 ? -height : height;
    if (!formatOk || h.biWidth <= 0 || h.biWidth > 32767 || absHeight == 0 || absHeight > 32767) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto surface = PixelSurface::Make(h.biWidth, static_cast<int>(absHeight), bpp, height < 0);
    if (!surface) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (bpp <= 8) {
        const DWORD most = 1u << bpp;
        // Zero means the full palette, and larger counts are cut to it: at 4 bits, 0 and 20 both
        // give 16, while 5 stays 5. The caller's structure must hold that many colours after the
        // header.
        const DWORD count = h.biClrUsed == 0 || h.biClrUsed > most ? most : h.biClrUsed;
        surface->palette.assign(info->bmiColors, info->bmiColors + count);
    }
    BITMAPINFOHEADER header = h;
    // The caller's size field is replaced by the real one: 12 bytes times 5 rows gives 60.
    header.biSizeImage = static_cast<DWORD>(surface->stride * surface->height);
    // Read before the surface is moved away below. The address points into the surface's own
    // storage and is good while that lives.
    if (bits) *bits = surface->bits;
    return NewBitmap(std::move(surface), true, header);
}

HBITMAP CreateCompatibleBitmap(HDC, int width, int height) {
    auto surface = PixelSurface::Make(width, height, 32, true);
    if (!surface) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    BITMAPINFOHEADER header{};
    header.biSize = sizeof(header);
    header.biWidth = width;
    // The negative height records that the rows run from the top, matching the surface made above.
    header.biHeight = -height;
    header.biPlanes = 1;
    header.biBitCount = 32;
    return NewBitmap(std::move(surface), false, header);
}

// Copies rows as 32-bit pixels and returns how many were copied, or 0 on refusal. Without a buffer
// it fills in the header instead and returns the height.
int GetDIBits(HDC, HBITMAP handle, UINT start, UINT lines, LPVOID bits, BITMAPINFO* info, UINT usage) {
    auto bitmap = Find<BitmapObject>(handle, ObjectKind::kBitmap);
    if (!bitmap || !info || usage != DIB_RGB_COLORS || info->bmiHeader.biSize < sizeof(BITMAPINFOHEADER)) {
        if (bitmap) SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The shared pointer above keeps the surface alive while its rows are copied.
    const PixelSurface& surface = *bitmap->surface;
    BITMAPINFOHEADER& h = info->bmiHeader;
    if (!bits) {
        // Only the header: the bitmap's own format.
        h.biWidth = surface.width;
        h.biHeight = surface.topDown ? -surface.height : surface.height;
        h.biPlanes = 1;
        h.biBitCount = static_cast<WORD>(surface.bpp);
        h.biCompression = BI_RGB;
        h.biSizeImage = static_cast<DWORD>(surface.stride * surface.height);
        return surface.height;
    }
    // Pixels are delivered at 32 bits and in the bitmap's full size only; the sign of the height
    // chooses the row order.
    if (h.biBitCount != 32 || h.biCompression != BI_RGB || h.biWidth != surface.width ||
        (h.biHeight != surface.height && h.biHeight != -surface.height)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const bool topDown = h.biHeight < 0;
    if (start >= static_cast<UINT>(surface.height)) return 0;
    const UINT count = std::min<UINT>(lines, static_cast<UINT>(surface.height) - start);
    auto* out = static_cast<uint8_t*>(bits);
    const size_t outStride = static_cast<size_t>(surface.width) * 4;
    // Rows count in the caller's order: from the top for top-down rows, from the bottom otherwise.
    for (UINT i = 0; i < count; ++i) {
        // For a bitmap of height 2 read bottom-up, the first output row is y = 1, the lowest one.
        const int y = topDown ? static_cast<int>(start + i) : surface.height - 1 - static_cast<int>(start + i);
        uint8_t* row = out + static_cast<size_t>(i) * outStride;
        // Both sides use the same pixel layout here, so a whole row is copied and its alpha kept.
        if (surface.bpp == 32) {
            std::memcpy(row, surface.Row(y), outStride);
            continue;
        }
        for (int x = 0; x < surface.width; ++x) {
            const uint32_t argb = surface.Read(x, y) & 0x00FFFFFFu;  // formats without alpha read as 0 alpha
            std::memcpy(row + static_cast<size_t>(x) * 4, &argb, 4);
        }
    }
    return static_cast<int>(count);
}

// Returns the number of bytes written, or the number needed when the buffer is null. A buffer too
// small for the basic structure gets nothing.
int GetObjectW(HGDIOBJ handle, int size, LPVOID buffer) {
    auto object = FindObject(handle, std::nullopt);
    if (!object) return 0;
    switch (object->kind) {
        case ObjectKind::kBitmap: {
            const auto& bitmap = static_cast<const BitmapObject&>(*object);
            const PixelSurface& s = *bitmap.surface;
            DIBSECTION ds{};
            ds.dsBm.bmType = 0;
            ds.dsBm.bmWidth = s.width;
            ds.dsBm.bmHeight = s.height;
            ds.dsBm.bmWidthBytes = static_cast<LONG>(s.stride);
            ds.dsBm.bmPlanes = 1;
            ds.dsBm.bmBitsPixel = static_cast<WORD>(s.bpp);
            ds.dsBm.bmBits = bitmap.dib ? s.bits : nullptr;
            ds.dsBmih = bitmap.header;
            // The size counts even without a buffer: a DIB section asked with size 0 reports
            // sizeof(BITMAP).
            const int full =
                bitmap.dib && size >= static_cast<int>(sizeof(DIBSECTION)) ? sizeof(DIBSECTION) : sizeof(BITMAP);
            if (!buffer) return full;
            if (size < static_cast<int>(sizeof(BITMAP))) return 0;
            // One copy serves both lengths because the BITMAP is the first member of DIBSECTION.
            std::memcpy(buffer, &ds, full);
            return full;
        }
        case ObjectKind::kFont: {
            const auto& font = static_cast<const FontObject&>(*object);
            if (!buffer) return sizeof(LOGFONTW);
            if (size < static_cast<int>(sizeof(LOGFONTW))) return 0;
            std::memcpy(buffer, &font.logFont, sizeof(LOGFONTW));
            return sizeof(LOGFONTW);
        }
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
    }
}
