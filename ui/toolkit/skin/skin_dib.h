// Paint surfaces over the drawing layer: a memory DC with a 32-bit top-down DIB section selected,
// so GDI text drawing and the skin's blits work on the same pixels; and the conversion of an icon
// into a skin image. GUI thread only.
#pragma once

#include <cstdint>

#include "platform/gui/gdi/gdi_types.h"
#include "ui/toolkit/skin/skin_image.h"
#include "ui/toolkit/skin/skin_paint.h"

namespace JUXGDI {

// The bitmap header of every paint surface: {40, w, -h, 1, 32, BI_RGB, w x h x 4, 0...}.
BITMAPINFOHEADER SkinSurfaceBitmapHeader(int32_t width, int32_t height);

// A surface owning a memory DC and a DIB section. The DC's window origin follows the surface's
// painter coordinates, so GDI drawing at painter coordinates lands on the pixel the blits would use.
class SkinDibSurface : public SkinPaintSurface {
public:
    SkinDibSurface() = default;
    ~SkinDibSurface() override { Release(); }

    // For `rect` (painter coordinates) on a DC compatible with `dc` (null: the screen's): filled
    // 0xFF000000. False, leaving the surface empty, for an empty rectangle or when the system refuses.
    bool CreateForRect(HDC dc, const SkinRect& rect);
    // For a size on a DC compatible with `dc`, at painter (0, 0): the pixels as the system gives them
    // (zero). False and empty for an empty size.
    bool CreateForSize(HDC dc, int32_t width, int32_t height);
    // As CreateForSize (every pixel zero, a fresh DC), but the bitmap the surface has stays when it holds
    // the size: a window resized a pixel at a time paints into memory it used before instead of fresh
    // pages from the system. The pixels are then a part of a larger bitmap (the view's stride is the
    // bitmap's width); a bitmap made here leaves room to grow, and one far larger than the size is given
    // back. Without `clear`, a kept bitmap's pixels stay as the last painting left them (a fresh one is
    // zero): for a caller that writes every pixel of the size before anything reads them.
    bool ReuseForSize(HDC dc, int32_t width, int32_t height, bool clear = true);
    // The bitmap's own size (the pixels' size unless ReuseForSize kept a larger one).
    int32_t BitmapWidth() const { return bitmapWidth_; }
    int32_t BitmapHeight() const { return bitmapHeight_; }
    // Deselects and deletes the bitmap and the DC; the surface becomes empty.
    void Release();

    HDC Dc() const override { return dc_; }

protected:
    void OriginMoved() override;

private:
    bool Create(HDC dc, const SkinRect& rect);
    // A DIB section of bitmapWidth x bitmapHeight selected into a new DC, the pixels (at `rect`) the
    // top-left part of it.
    bool Make(HDC dc, const SkinRect& rect, int32_t bitmapWidth, int32_t bitmapHeight);
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ previous_ = nullptr;
    uint32_t* bits_ = nullptr;
    int32_t bitmapWidth_ = 0;
    int32_t bitmapHeight_ = 0;
};

// The icon's colour and mask bitmaps as a single-cell image (IconBitsToSkinImage's rule). The
// icon's bitmaps are deleted; the icon stays the caller's. Null when the icon has no bitmaps, a
// bitmap exceeds 16384 pixels either way or has fewer than 4, or the two differ in size.
SkinPtr<CSkinImage> IconToBitmap(HICON icon);

}  // namespace JUXGDI
