/*
 * Turns a background description into pixels in three stages: stop sizes become pixel lengths,
 * lengths become one colour per step along the run, and that strip is blitted across the visible
 * rectangle. DrawSkinDrawInfo is the entry point. It drops the cases that paint nothing, sets the
 * frame's clip, picks the fill and draws the frame last. Colours go through a static table whose
 * contents last only until the next gradient, so they are computed and blitted within one call.
 */
#include "ui/toolkit/skin/skin_draw_info.h"

#include "ui/toolkit/skin/skin_frame.h"

namespace JUXGDI {

std::vector<uint32_t> SkinStopLengths(const SkinBkDrawInfo& bk, int64_t length) {
    uint64_t totalFixed = 0, fixedOfPlainStops = 0, totalDiv = 0;
    for (const SkinShadowStop& s : bk.stops) {
        totalFixed += s.size;
        if (s.div)
            totalDiv += s.div;
        else
            fixedOfPlainStops += s.size;
    }
    // The run is at least totalFixed, which is at least fixedOfPlainStops, so the unsigned
    // subtraction below cannot wrap. A negative length counts as 0.
    uint64_t run = std::max<uint64_t>(length > 0 ? static_cast<uint64_t>(length) : 0, totalFixed);
    uint64_t proportional = run - fixedOfPlainStops;
    std::vector<uint32_t> lengths;
    lengths.reserve(bk.stops.size());
    uint64_t divSoFar = 0, givenSoFar = 0;
    for (const SkinShadowStop& s : bk.stops) {
        if (!s.div) {
            lengths.push_back(s.size);
            continue;
        }
        divSoFar += s.div;
        // Rounds the running total instead of each share, so nothing is lost. With divs 1 and 2
        // over 10 pixels the totals are 3 and 10, giving 3 and 7. totalDiv is not 0 here because
        // this stop added to it.
        uint64_t upTo = divSoFar * proportional / totalDiv;
        lengths.push_back(static_cast<uint32_t>(upTo - givenSoFar));
        givenSoFar = upTo;
    }
    return lengths;
}

uint32_t SkinStopColor(uint32_t from, uint32_t to, uint32_t i, uint32_t n) {
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        uint64_t f = (from >> shift) & 0xFF, t = (to >> shift) & 0xFF;
        // Needs n > 0 and i <= n. The two truncated terms then sum to at most the larger of f and
        // t, so no channel carries into the next.
        out |= static_cast<uint32_t>(f * (n - i) / n + t * i / n) << shift;
    }
    return out;
}

namespace {

// The shared colour table: grown on demand up to its limit, then kept.
std::vector<uint32_t>& SharedColorTable() {
    static std::vector<uint32_t> table;
    return table;
}

// Colours are made only for the part of the run that is visible (inside the rectangle and the
// clip): the pixels are the same as from a table of the whole run, and stop sizes from the skin
// cannot make the table larger than the surface.
void FillStops(SkinPaintSurface& surface, const SkinBkDrawInfo& bk, const SkinRect& rect) {
    const bool horizontal = bk.horizontal;
    const int64_t extent = horizontal ? rect.Width() : rect.Height();
    std::vector<uint32_t> lengths = SkinStopLengths(bk, extent);
    uint64_t run = 0;
    for (uint32_t n : lengths) run += n;
    const SkinRect visible = rect.Intersect(surface.ClipRect());
    if (!run || visible.IsEmpty()) return;
    const int64_t origin = horizontal ? rect.left : rect.top;
    // Offsets along the run, not surface coordinates: a rectangle starting at 90 with a clip
    // starting at 100 gives 10. They are not negative because visible lies inside rect.
    const uint64_t from = static_cast<uint64_t>((horizontal ? visible.left : visible.top) - origin);
    const uint64_t to =
        std::min<uint64_t>(run, static_cast<uint64_t>((horizontal ? visible.right : visible.bottom) - origin));
    if (from >= to) return;
    const size_t count = static_cast<size_t>(to - from);
    std::vector<uint32_t> own;
    uint32_t* colors;
    if (count <= kSkinSharedColorTableEntries) {
        std::vector<uint32_t>& shared = SharedColorTable();
        // Resizing can move the storage, so the pointer is taken afterwards.
        if (shared.size() < count) shared.resize(count);
        colors = shared.data();
    } else {
        own.resize(count);
        colors = own.data();
    }
    uint64_t stopStart = 0;
    size_t at = 0;
    for (size_t k = 0; k < lengths.size() && at < count; ++k) {
        const uint64_t stopEnd = stopStart + lengths[k];
        const SkinShadowStop& s = bk.stops[k];
        // Starts at the next colour still needed, so a stop that ends before the visible part adds
        // nothing. Since to <= run, the stops supply exactly count colours.
        for (uint64_t p = std::max(stopStart, from + at); p < stopEnd && at < count; ++p) {
            colors[at++] = SkinStopColor(s.colorFrom, s.colorTo, static_cast<uint32_t>(p - stopStart), lengths[k]);
        }
        stopStart = stopEnd;
    }
    SkinRect r = visible;
    if (horizontal) {
        r.left = static_cast<int32_t>(origin + static_cast<int64_t>(from));
        r.right = static_cast<int32_t>(origin + static_cast<int64_t>(to));
        BlitSkinColorRunH(surface, r, colors, bk.alphaRange);
    } else {
        r.top = static_cast<int32_t>(origin + static_cast<int64_t>(from));
        r.bottom = static_cast<int32_t>(origin + static_cast<int64_t>(to));
        BlitSkinColorRunV(surface, r, colors, bk.alphaRange);
    }
}

}  // namespace

void DrawSkinDrawInfo(SkinPaintSurface& surface, const SkinBkDrawInfo& bk, const SkinRect& rect) {
    if (surface.IsEmpty() || rect.Intersect(surface.ClipRect()).IsEmpty()) return;
    if (bk.kind == SKIN_BK_TRANSPARENT || (bk.kind == SKIN_BK_STOPS && bk.stops.empty())) return;
    {
        // The inner block ends this scope before DrawSkinFrame, so the clip made for the fill does
        // not cut the frame.
        SkinClipScope clip(surface, SkinPaintContext::FromFrame(bk.frame, rect));
        if (bk.kind == SKIN_BK_SOLID)
            FillSkinSolid(surface, rect, bk.solidColor, bk.alphaRange);
        else if (bk.kind == SKIN_BK_STOPS)
            FillStops(surface, bk, rect);
    }
    DrawSkinFrame(bk.frame, surface, rect);
}

}  // namespace JUXGDI
