/*
 * Pairs a memory DC with a DIB section so GDI calls and direct pixel writes reach the same memory,
 * and reads icon bitmaps into skin images. New surfaces are built by Make, which empties the old
 * one first, so a failure leaves nothing half set. ReuseForSize instead keeps a bitmap that fits
 * and replaces only the DC. In both cases Attach gives the base class the pixel view and position,
 * and OriginMoved then aligns the DC with them.
 */
#include "ui/toolkit/skin/skin_dib.h"

#include <algorithm>
#include <vector>

#include "platform/gui/gdi/gdi.h"

namespace JUXGDI {

BITMAPINFOHEADER SkinSurfaceBitmapHeader(int32_t width, int32_t height) {
    // The negative height makes the rows run top-down, so row 0 is first in memory.
    return {sizeof(BITMAPINFOHEADER),
            width,
            -height,
            1,
            32,
            BI_RGB,
            static_cast<DWORD>(static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 4u),
            0,
            0,
            0,
            0};
}

namespace {

// At this limit the header's byte count still fits 32 bits: 32767 x 32767 x 4 = 4294705156.
constexpr int32_t kMaxSurfaceSide = 32767;

}  // namespace

bool SkinDibSurface::Make(HDC dc, const SkinRect& rect, int32_t bitmapWidth, int32_t bitmapHeight) {
    Release();
    BITMAPINFO info{};
    info.bmiHeader = SkinSurfaceBitmapHeader(bitmapWidth, bitmapHeight);
    void* bits = nullptr;
    HDC memory = CreateCompatibleDC(dc);
    HBITMAP bitmap = memory ? CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
    // Handles stay in locals until both exist, so a failure is undone here and the fields remain
    // as Release left them.
    if (!bitmap || !bits) {
        if (bitmap) DeleteObject(bitmap);
        if (memory) DeleteDC(memory);
        return false;
    }
    dc_ = memory;
    bitmap_ = bitmap;
    bits_ = static_cast<uint32_t*>(bits);
    bitmapWidth_ = bitmapWidth;
    bitmapHeight_ = bitmapHeight;
    previous_ = SelectObject(dc_, bitmap_);
    // The stride is the bitmap's width, not the rectangle's: 400 pixels in a 450 wide bitmap still
    // step 450 per row.
    Attach({bits_, rect.Width(), rect.Height(), bitmapWidth}, rect.left, rect.top);
    OriginMoved();
    return true;
}

bool SkinDibSurface::Create(HDC dc, const SkinRect& rect) {
    Release();
    if (rect.IsEmpty() || rect.Width() > kMaxSurfaceSide || rect.Height() > kMaxSurfaceSide) return false;
    return Make(dc, rect, rect.Width(), rect.Height());
}

bool SkinDibSurface::ReuseForSize(HDC dc, int32_t width, int32_t height, bool clear) {
    if (width <= 0 || height <= 0 || width > kMaxSurfaceSide || height > kMaxSurfaceSide) {
        Release();
        return false;
    }
    // 64-bit, as doubling a large area would overflow 32 bits. A 562 x 337 bitmap (189394 pixels)
    // is dropped for 120 x 90, since it exceeds both 21600 and 65536.
    const int64_t area = static_cast<int64_t>(width) * height;
    const int64_t bitmapArea = static_cast<int64_t>(bitmapWidth_) * bitmapHeight_;
    // Kept while it holds the size and wastes at most about as much as the pixels take (small ones always).
    const bool keep = bitmap_ != nullptr && width <= bitmapWidth_ && height <= bitmapHeight_ &&
                      (bitmapArea <= 2 * area || bitmapArea <= 64 * 1024);
    if (!keep) {
        // An eighth more each way: a drag's next steps fit.
        const int32_t roomWidth = std::min(kMaxSurfaceSide, width + width / 8);
        const int32_t roomHeight = std::min(kMaxSurfaceSide, height + height / 8);
        const SkinRect rect{0, 0, width, height};
        // If the roomier bitmap is refused, the exact size is tried, unless both are equal and the
        // request would only repeat.
        return Make(dc, rect, roomWidth, roomHeight) ||
               ((roomWidth != width || roomHeight != height) && Make(dc, rect, width, height));
    }
    // A fresh DC, as a new surface has: nothing of what the last painting selected or set stays.
    if (dc_) {
        SelectObject(dc_, previous_);
        DeleteDC(dc_);
        // Cleared so that Release, if the next DC fails, deletes just the bitmap.
        dc_ = nullptr;
        previous_ = nullptr;
    }
    HDC memory = CreateCompatibleDC(dc);
    if (!memory) {
        Release();
        return false;
    }
    dc_ = memory;
    previous_ = SelectObject(dc_, bitmap_);
    if (clear) {
        // Clears only the part in use; pixels right of and below it keep their old values.
        for (int32_t y = 0; y < height; ++y) std::fill_n(bits_ + static_cast<ptrdiff_t>(y) * bitmapWidth_, width, 0u);
    }
    Attach({bits_, width, height, bitmapWidth_}, 0, 0);
    OriginMoved();
    return true;
}

bool SkinDibSurface::CreateForRect(HDC dc, const SkinRect& rect) {
    if (!Create(dc, rect)) return false;
    FillSkinRaw(*this, Rect(), 0xFF000000u);
    return true;
}

bool SkinDibSurface::CreateForSize(HDC dc, int32_t width, int32_t height) { return Create(dc, {0, 0, width, height}); }

void SkinDibSurface::Release() {
    if (dc_) {
        // A bitmap can't be deleted while selected into a DC, so the original one goes back first.
        SelectObject(dc_, previous_);
        DeleteDC(dc_);
    }
    if (bitmap_) DeleteObject(bitmap_);
    dc_ = nullptr;
    bitmap_ = nullptr;
    previous_ = nullptr;
    bits_ = nullptr;
    bitmapWidth_ = bitmapHeight_ = 0;
    // Drops the base class's view, which would otherwise point into freed pixels.
    Attach({}, 0, 0);
}

void SkinDibSurface::OriginMoved() {
    // With Rect() starting at 10, 20, a GDI point at 11, 21 lands on pixel 1, 1.
    if (dc_) SetWindowOrgEx(dc_, Rect().left, Rect().top, nullptr);
}

namespace {

// A bitmap's size, refused above the cell limit either way or below 4 pixels.
bool IconBitmapSize(HBITMAP bitmap, int32_t* width, int32_t* height) {
    BITMAP header{};
    if (!bitmap || GetObjectW(bitmap, sizeof(header), &header) < static_cast<int>(sizeof(header))) return false;
    // The area is a separate test: 3 x 1 is refused, 2 x 2 passes.
    if (header.bmWidth <= 0 || header.bmHeight <= 0 || header.bmWidth > kSkinMaxCellSize ||
        header.bmHeight > kSkinMaxCellSize || static_cast<int64_t>(header.bmWidth) * header.bmHeight < 4)
        return false;
    *width = header.bmWidth;
    *height = header.bmHeight;
    return true;
}

// The bitmap's pixels as 32-bit top-down rows through a memory DC compatible with the desktop's.
bool ReadIconBits(HBITMAP bitmap, int32_t width, int32_t height, std::vector<uint8_t>* bits) {
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
    if (!memory) return false;
    BITMAPINFO info{};
    // GetDIBits converts to this format whatever the source's depth, so colour and mask arrive in
    // the same layout.
    info.bmiHeader = SkinSurfaceBitmapHeader(width, height);
    bits->assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
    const int rows = GetDIBits(memory, bitmap, 0, static_cast<UINT>(height), bits->data(), &info, DIB_RGB_COLORS);
    DeleteDC(memory);
    return rows == height;
}

}  // namespace

SkinPtr<CSkinImage> IconToBitmap(HICON icon) {
    ICONINFO info{};
    // GetIconInfo creates copies of both bitmaps that the caller owns, hence the deletes below on
    // success and failure alike.
    if (!icon || !GetIconInfo(icon, &info)) return {};
    SkinPtr<CSkinImage> image;
    int32_t width = 0, height = 0, maskWidth = 0, maskHeight = 0;
    std::vector<uint8_t> color, mask;
    // A monochrome icon has no colour bitmap, fails the first check and gives a null image.
    if (IconBitmapSize(info.hbmColor, &width, &height) && IconBitmapSize(info.hbmMask, &maskWidth, &maskHeight) &&
        width == maskWidth && height == maskHeight && ReadIconBits(info.hbmColor, width, height, &color) &&
        ReadIconBits(info.hbmMask, width, height, &mask)) {
        image = IconBitsToSkinImage(color.data(), mask.data(), width, height);
    }
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    return image;
}

}  // namespace JUXGDI
