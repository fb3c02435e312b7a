// The low layer of skin drawing: paint surfaces over 32-bit pixels, clip shapes and the clip
// stack, the one pixel-blend rule every painter uses, and the blits (pixels, colour runs, solid
// colours, image cells at their own size or stretched), all weighted by the clip stack's coverage.
//
// Model: a SkinPaintSurface is a view of 0xAARRGGBB pixels (rows top first, stride in pixels) with
// a position in the painter's coordinates (`rect`): coordinate (x, y) is pixel
// (x - rect.left, y - rect.top). It owns its clip stack; clip entries keep the surface position
// they were pushed at, so shapes stay put when the position changes. Pixels inside the stack's
// inner rectangle take the stack's opacity as coverage; only the band between the inner and outer
// rectangles is computed pixel by pixel. GUI thread only; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/gui/gdi/gdi_types.h"
#include "ui/toolkit/skin/skin_image.h"
#include "ui/toolkit/skin/skin_records.h"
#include "ui/toolkit/skin/skin_shared.h"

namespace JUXGDI {

// A clip shape: a rectangle (kind 0) or a rectangle shaped by a frame image's mask (kind 1).
struct SkinPaintContext {
    int32_t kind = 0;
    SkinRect rect;
    SkinFrameImage frame;  // kind 1
    uint32_t leftOutEdges = 0;

    static SkinPaintContext FromRect(const SkinRect& rect);
    // Kind 1 for an image frame, else kind 0.
    static SkinPaintContext FromFrame(const SkinFrameDrawInfo& frame, const SkinRect& rect);
    // Inside its rectangle for kind 0, always for kind 1, never for other kinds.
    bool HitTest(int32_t x, int32_t y) const;
    // 0 outside the rectangle, 255 for kind 0 and inside a kind-1 shape's stretch slices, else
    // the mask byte at the point mapped onto the frame image cell.
    uint8_t CoverageAt(int32_t x, int32_t y) const;
};

class SkinClipStack {
public:
    // Empties the stack; `base` (pixel space) bounds everything.
    void Reset(const SkinRect& base);
    // Adds a shape given in coordinates where pixel p sits at p + (originX, originY).
    void Push(const SkinPaintContext& shape, int32_t originX, int32_t originY);
    void Pop();
    size_t Depth() const { return entries_.size(); }

    // Pixel-space rectangles: nothing outside `Outer`, constant opacity inside `Inner`.
    const SkinRect& Outer() const { return outer_; }
    const SkinRect& Inner() const { return inner_; }
    uint8_t Opacity() const { return opacity_; }

    // Coverage of a pixel: 0 outside the outer rectangle, the opacity inside the inner one, else
    // ShapeProductAt.
    uint8_t CoverageAt(int32_t px, int32_t py) const;
    // The opacity times every entry's shape coverage (c = c x coverage / 255, stopping at 0),
    // without the rectangle shortcuts.
    uint8_t ShapeProductAt(int32_t px, int32_t py) const;

    // The coverage of a rectangle's pixels row by row, each as CoverageAt gives it. A pixel's coverage
    // depends on its column only through where the column lies against the stack's rectangles and which
    // mask column each framed shape maps it onto, and likewise on its row; so the coverage is worked out
    // once per run of columns that agree on all that and once per row that differs from the row before.
    // Along a frame's edge, where nothing is constant, that is a few values a row and a few rows a strip
    // instead of every shape at every pixel. The stack must not change while it is in use.
    class CoverageRows {
    public:
        CoverageRows(const SkinClipStack& clip, const SkinRect& pixels);
        // The coverages of row py's pixels, pixels.left first; valid until the next call.
        const uint8_t* Row(int32_t py);

    private:
        // Where a column (or row) lies: against the outer, inner and base rectangles, then for each
        // entry against its rectangle and its constant part, and the mask column (row) it maps onto.
        void Place(int32_t p, bool columns, std::vector<int32_t>& key) const;
        uint8_t Combine(const int32_t* column, const int32_t* row) const;

        const SkinClipStack& clip_;
        SkinRect pixels_;
        size_t keySize_;
        std::vector<int32_t> columnKeys_;  // one key per run of columns
        std::vector<int32_t> runEnds_;     // the column after each run
        std::vector<int32_t> rowKey_, lastRowKey_;
        std::vector<uint8_t> row_;
        bool haveRow_ = false;
    };

private:
    struct Entry {
        SkinPaintContext shape;
        int32_t originX, originY;
        SkinRect savedOuter, savedInner;
    };
    SkinRect base_;
    SkinRect outer_;
    SkinRect inner_;
    uint8_t opacity_ = 255;
    std::vector<Entry> entries_;
};

class SkinPaintSurface {
public:
    SkinPaintSurface() = default;
    // A surface over `pixels` whose top-left pixel sits at (left, top) in painter coordinates.
    SkinPaintSurface(PixelView pixels, int32_t left, int32_t top);
    SkinPaintSurface(const SkinPaintSurface&) = delete;
    SkinPaintSurface& operator=(const SkinPaintSurface&) = delete;
    virtual ~SkinPaintSurface() = default;

    bool IsEmpty() const { return !view_.pixels || rect_.IsEmpty(); }
    const PixelView& Pixels() const { return view_; }
    // Position and size in painter coordinates.
    const SkinRect& Rect() const { return rect_; }
    // Moves the painter coordinates (a paint target's origin offset); pixels and clips stay.
    void MoveOrigin(int32_t dx, int32_t dy) {
        rect_ = rect_.Offset(dx, dy);
        OriginMoved();
    }
    // The device context drawing into these pixels at painter coordinates, or null (memory-only).
    virtual HDC Dc() const { return nullptr; }
    SkinClipStack& Clip() { return clip_; }
    const SkinClipStack& Clip() const { return clip_; }
    // The clip stack's outer rectangle in painter coordinates.
    SkinRect ClipRect() const { return clip_.Outer().Offset(rect_.left, rect_.top); }
    // Copies the pixels out, row after row.
    std::vector<uint32_t> CopyPixels() const;

protected:
    void Attach(PixelView pixels, int32_t left, int32_t top);
    // Called after the painter coordinates moved (a DC-backed surface moves its window origin).
    virtual void OriginMoved() {}

private:
    PixelView view_;
    SkinRect rect_;
    SkinClipStack clip_;
};

// A surface over its own memory, for a rectangle in painter coordinates, filled with `fill`
// (opaque black by default, as a surface made for a target's rectangle); empty for an empty rectangle.
class SkinMemorySurface : public SkinPaintSurface {
public:
    explicit SkinMemorySurface(const SkinRect& rect, uint32_t fill = 0xFF000000u);

private:
    std::vector<uint32_t> storage_;
};

// Pushes a shape onto a surface's clip stack for the scope's lifetime.
class SkinClipScope {
public:
    SkinClipScope(SkinPaintSurface& surface, const SkinPaintContext& shape);
    ~SkinClipScope();
    SkinClipScope(const SkinClipScope&) = delete;
    SkinClipScope& operator=(const SkinClipScope&) = delete;

private:
    SkinPaintSurface& surface_;
};

// A view onto a surface for painting in other coordinates (a child window's): while it lives the
// surface's position moves by (dx, dy) and the view's base shape, `base` in the new coordinates,
// clips everything drawn through it.
class SkinPaintTarget {
public:
    SkinPaintTarget(SkinPaintSurface& surface, int32_t dx, int32_t dy, const SkinRect& base);
    ~SkinPaintTarget();
    SkinPaintTarget(const SkinPaintTarget&) = delete;
    SkinPaintTarget& operator=(const SkinPaintTarget&) = delete;
    SkinPaintSurface& Surface() { return surface_; }
    // The surface's device context (window origin following the view's coordinates), or null.
    HDC Dc() const { return surface_.Dc(); }

private:
    SkinPaintSurface& surface_;
    int32_t dx_, dy_;
};

// The blend of one source colour into one destination pixel at coverage c (0-255) with an alpha
// range (low byte minimum, next byte maximum, bits 16-23 accumulate).
inline void BlendSkinPixel(uint32_t* dst, uint32_t src, uint32_t c, uint32_t alphaRange) {
    int32_t sa = static_cast<int32_t>(src >> 24);
    int32_t e = sa * static_cast<int32_t>(c) / 255;
    int32_t lo = static_cast<int32_t>(alphaRange & 0xFF);
    int32_t hi = static_cast<int32_t>((alphaRange >> 8) & 0xFF);
    int32_t r = lo + (hi - lo) * e / 255;
    if (e == 0 || r == 0) return;
    uint32_t d = *dst;
    int32_t da = static_cast<int32_t>(d >> 24);
    int32_t f = sa;
    if (alphaRange & 0xFF0000u) {
        f = da + (255 - da) * e / 255;
        e = f;
        r = da + r * (255 - da) / 255;
    }
    int32_t na = ((255 - r) * da + f * r) / 255;
    if (na < da) na = da;
    auto channel = [&](int shift) {
        int32_t s = static_cast<int32_t>((src >> shift) & 0xFF);
        int32_t t = static_cast<int32_t>((d >> shift) & 0xFF);
        return static_cast<uint32_t>((s * e + t * (255 - e)) / 255) << shift;
    };
    *dst = static_cast<uint32_t>(na) << 24 | channel(16) | channel(8) | channel(0);
}

// The merge of a stretched source pixel into a working buffer pixel: alpha 0 skipped; a source
// alpha s below the buffer's d blends over it; a transparent buffer takes the source; otherwise the
// colours are weighted by s and d. The alpha becomes max(s, d).
void MergeSkinPixel(uint32_t* buffer, uint32_t src);

// Blends `color` into the pixel at (x, y) (painter coordinates) at the clip stack's coverage.
void BlendMaskedPixel(SkinPaintSurface& surface, uint32_t color, uint32_t alphaRange, int32_t x, int32_t y);

// Blits w x h source pixels (stride in pixels) with their own alpha, top-left at (x, y).
void BlitSkinPixels(SkinPaintSurface& surface, int32_t x, int32_t y, const uint32_t* src, int32_t w, int32_t h,
                    std::ptrdiff_t stride, uint32_t alphaRange);
// One colour per column of `rect` (rect.Width() colours).
void BlitSkinColorRunH(SkinPaintSurface& surface, const SkinRect& rect, const uint32_t* colors, uint32_t alphaRange);
// One colour per row of `rect` (rect.Height() colours).
void BlitSkinColorRunV(SkinPaintSurface& surface, const SkinRect& rect, const uint32_t* colors, uint32_t alphaRange);
void FillSkinSolid(SkinPaintSurface& surface, const SkinRect& rect, uint32_t color, uint32_t alphaRange);
// Sets the pixels of `rect` inside the clip's outer rectangle to `value`, without blending.
void FillSkinRaw(SkinPaintSurface& surface, const SkinRect& rect, uint32_t value);

// A cell of an image at its own size, top-left at (x, y).
void DrawSkinImageCellAt(SkinPaintSurface& surface, const CSkinImage& image, int32_t cell, int32_t x, int32_t y,
                         uint32_t alphaRange);
// A sub-rectangle of a cell (cell coordinates) into `dst`: copied at 1:1 when the sizes agree; a
// 1 x 1 source is a solid fill, a 1-wide one a vertical colour run, a 1-high one a horizontal run;
// otherwise resampled (bilinear), merged into a working buffer and blitted.
void DrawSkinImageCellRect(SkinPaintSurface& surface, const CSkinImage& image, int32_t cell, const SkinRect& src,
                           const SkinRect& dst, uint32_t alphaRange);

}  // namespace JUXGDI
