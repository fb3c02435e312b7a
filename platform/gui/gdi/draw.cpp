// Filling, single pixels and alpha blending, through a context's origin and clip.
#include <algorithm>
#include <cstring>

#include "platform/base/last_error.h"
#include "platform/gui/gdi/gdi_internal.h"
#include "platform/gui/gdi/window_paint.h"

namespace vesku::platform::gui::detail {

// Draws through a context by turning logical coordinates into surface pixels. FillRect, SetPixel
// and AlphaBlend look up the context, get a surface, an offset and a clip from TargetOf, add the
// offset, and write only inside the clip. GetPixel reads by the same path, except that a screen
// context composes the wanted pixel instead. The surface may be null, so it is tested before
// pixels are touched. FillRect takes its colour from BrushColor and passes the shifted rectangle
// to FillSurface, which cuts it to the surface bounds and then to each clip span, with right and
// bottom edges exclusive.
void FillSurface(PixelSurface& surface, const Region& clip, const RECT& rect, uint32_t argb) {
    RECT bounded{};
    const RECT bounds = surface.Bounds();
    if (!IntersectRect(&bounded, &rect, &bounds)) return;
    for (const Region::Band& band : clip.Bands()) {
        const int top = std::max<int>(band.top, bounded.top);
        const int bottom = std::min<int>(band.bottom, bounded.bottom);
        if (top >= bottom) continue;
        for (const Region::Span& span : band.spans) {
            const int left = std::max<int>(span.left, bounded.left);
            const int right = std::min<int>(span.right, bounded.right);
            if (left >= right) continue;
            for (int y = top; y < bottom; ++y) {
                if (surface.bpp == 32) {
                    auto* row = reinterpret_cast<uint32_t*>(surface.Row(y));
                    std::fill(row + left, row + right, argb);
                } else {
                    for (int x = left; x < right; ++x) surface.Write(x, y, argb);
                }
            }
        }
    }
}

namespace {

// The colour a brush paints with in a context; false for a hollow brush or a bad handle.
bool BrushColor(HBRUSH handle, const DcObject& dc, COLORREF* color) {
    const auto value = reinterpret_cast<uintptr_t>(handle);
    // Zero stays out of this range, so value - 1 cannot go negative. A handle value of 6 gives
    // system colour 5; zero and values above 31 go on to the object lookup.
    if (value > 0 && value <= 31) {  // a system colour index + 1
        *color = GetSysColor(static_cast<int>(value - 1));
        return true;
    }
    auto brush = Find<BrushObject>(handle, ObjectKind::kBrush);
    // On failure *color is left as it was, and FillRect returns 0. The DC brush takes its colour
    // from the context at the time of painting, so a later change there affects the next fill.
    if (!brush || brush->hollow) return false;
    *color = brush->dcBrush ? dc.state.dcBrushColor : brush->color;
    return true;
}

}  // namespace

}  // namespace vesku::platform::gui::detail

using namespace vesku::platform::gui::detail;

int FillRect(HDC dcHandle, const RECT* rect, HBRUSH brush) {
    auto dc = FindDc(dcHandle);
    if (!dc || !rect) return 0;
    COLORREF color = 0;
    // The brush is resolved before the target, so a hollow or unknown brush returns 0 even for a
    // context that has no surface.
    if (!BrushColor(brush, *dc, &color)) return 0;
    DrawTarget target = TargetOf(*dc);
    if (!target.surface) return 1;  // a context that draws nowhere
    RECT r = *rect;
    OffsetRect(&r, target.dx, target.dy);
    FillSurface(*target.surface, *target.clip, r, ArgbOf(color));
    return 1;
}

COLORREF GetPixel(HDC dcHandle, int x, int y) {
    auto dc = FindDc(dcHandle);
    if (!dc) return CLR_INVALID;
    if (dc->dcKind == DcKind::kScreen) {
        // The screen as shown: one pixel of the composite, made on demand.
        const POINT at{x - dc->state.origin.x, y - dc->state.origin.y};
        // The origin is already subtracted, so this tests screen coordinates. The right and bottom
        // limits are exclusive: at a width of 1920, x = 1919 is the last one accepted.
        if (at.x < 0 || at.y < 0 || at.x >= GetSystemMetrics(SM_CXVIRTUALSCREEN) ||
            at.y >= GetSystemMetrics(SM_CYVIRTUALSCREEN))
            return CLR_INVALID;
        return ColorOf(vesku::platform::gui::ComposeArea(RECT{at.x, at.y, at.x + 1, at.y + 1}, nullptr).at(0, 0));
    }
    DrawTarget target = TargetOf(*dc);
    const int sx = x + target.dx;
    const int sy = y + target.dy;
    // The surface test comes first, so the clip is not consulted for a context that draws nowhere.
    if (!target.surface || !target.clip->Contains(sx, sy)) return CLR_INVALID;
    return ColorOf(target.surface->Read(sx, sy));
}

COLORREF SetPixel(HDC dcHandle, int x, int y, COLORREF color) {
    auto dc = FindDc(dcHandle);
    if (!dc) return CLR_INVALID;
    DrawTarget target = TargetOf(*dc);
    const int sx = x + target.dx;
    const int sy = y + target.dy;
    if (!target.surface || !target.clip->Contains(sx, sy)) return CLR_INVALID;
    target.surface->Write(sx, sy, ArgbOf(color));
    // Reads the pixel back, so the caller gets the colour the surface holds after the write, which
    // may differ from the one passed in if its format stores fewer colours.
    return ColorOf(target.surface->Read(sx, sy));
}

BOOL AlphaBlend(HDC destHandle, int destX, int destY, int destWidth, int destHeight, HDC sourceHandle, int sourceX,
                int sourceY, int sourceWidth, int sourceHeight, BLENDFUNCTION blend) {
    auto dest = FindDc(destHandle);
    auto source = FindDc(sourceHandle);
    if (!dest || !source) return FALSE;
    if (blend.BlendOp != AC_SRC_OVER || destWidth < 0 || destHeight < 0 || sourceWidth < 0 || sourceHeight < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DrawTarget from = TargetOf(*source);
    // A source must have pixels to read, so a missing surface is an error here, while a
    // destination without one counts as success further down.
    if (!from.surface) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The source rectangle must lie inside the source bitmap.
    const int sx0 = sourceX + from.dx;
    const int sy0 = sourceY + from.dy;
    // The sums are made in 64 bits so that a large width or height cannot wrap round and pass the
    // test.
    if (sx0 < 0 || sy0 < 0 || static_cast<int64_t>(sx0) + sourceWidth > from.surface->width ||
        static_cast<int64_t>(sy0) + sourceHeight > from.surface->height) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DrawTarget to = TargetOf(*dest);
    // Zero sizes leave here before the sampling below divides by them. The source checks have
    // already run, so a bad source rectangle fails even when nothing would be drawn.
    if (!to.surface || destWidth == 0 || destHeight == 0 || sourceWidth == 0 || sourceHeight == 0) return TRUE;

    const PixelSurface& src = *from.surface;
    PixelSurface& dst = *to.surface;
    // Sources without alpha count as opaque, whatever the format flag says.
    const bool perPixel = (blend.AlphaFormat & AC_SRC_ALPHA) && src.bpp == 32;
    const uint32_t constant = blend.SourceConstantAlpha;
    // The whole destination rectangle, before clipping. Sampling is measured from its corner, so a
    // clipped blend shows the same part of the picture as an unclipped one.
    const RECT box{destX + to.dx, destY + to.dy, destX + to.dx + destWidth, destY + to.dy + destHeight};
    const Region area = to.clip->Intersect(box);
    area.ForEachRect([&](const RECT& r) {
        for (int y = r.top; y < r.bottom; ++y) {
            // Nearest sample at each destination pixel's centre.
            const int syy = sy0 + static_cast<int>(((2LL * (y - box.top) + 1) * sourceHeight) / (2LL * destHeight));
            for (int x = r.left; x < r.right; ++x) {
                // Stretching 2 pixels to 4 gives 2/8, 6/8, 10/8 and 14/8, so samples 0, 0, 1, 1.
                // The result stays below sourceWidth, which keeps reads inside the rectangle
                // checked above.
                const int sxx = sx0 + static_cast<int>(((2LL * (x - box.left) + 1) * sourceWidth) / (2LL * destWidth));
                const uint32_t s = src.Read(sxx, syy);
                uint32_t sr = (s >> 16) & 0xFF, sg = (s >> 8) & 0xFF, sb = s & 0xFF;
                uint32_t sa = perPixel ? s >> 24 : 255;
                if (!perPixel) {
                    // Straight colour: premultiply by the constant alpha only.
                    sr = Mul255(sr, constant);
                    sg = Mul255(sg, constant);
                    sb = Mul255(sb, constant);
                    sa = constant;
                } else if (constant != 255) {
                    // A premultiplied source scales colour and alpha together, or the colour would
                    // no longer match its alpha. At 255 the scaling is skipped because it would
                    // change nothing.
                    sr = Mul255(sr, constant);
                    sg = Mul255(sg, constant);
                    sb = Mul255(sb, constant);
                    sa = Mul255(sa, constant);
                }
                const uint32_t d = dst.Read(x, y);
                const uint32_t keep = 255 - sa;
                // The limit matters when a source colour exceeds its alpha: red 255 with alpha 0
                // over red 255 sums to 510, which would spill into the next channel.
                const uint32_t r8 = std::min<uint32_t>(255, sr + Mul255((d >> 16) & 0xFF, keep));
                const uint32_t g8 = std::min<uint32_t>(255, sg + Mul255((d >> 8) & 0xFF, keep));
                const uint32_t b8 = std::min<uint32_t>(255, sb + Mul255(d & 0xFF, keep));
                const uint32_t a8 = std::min<uint32_t>(255, sa + Mul255(d >> 24, keep));
                dst.Write(x, y, (a8 << 24) | (r8 << 16) | (g8 << 8) | b8);
            }
        }
    });
    return TRUE;
}
