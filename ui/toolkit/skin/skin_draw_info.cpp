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

void FillStops(SkinPaintSurface& surface, const SkinBkDrawInfo& bk, const SkinRect& rect) {
    int64_t extent = bk.horizontal ? rect.Width() : rect.Height();
    std::vector<uint32_t> lengths = SkinStopLengths(bk, extent);
    uint64_t run = 0;
    for (uint32_t n : lengths) run += n;
    if (!run) return;
    std::vector<uint32_t> own;
    uint32_t* colors;
    if (run <= kSkinSharedColorTableEntries) {
        std::vector<uint32_t>& shared = SharedColorTable();
        if (shared.size() < run) shared.resize(run);
        colors = shared.data();
    } else {
        own.resize(run);
        colors = own.data();
    }
    size_t at = 0;
    for (size_t k = 0; k < lengths.size(); ++k) {
        const SkinShadowStop& s = bk.stops[k];
        for (uint32_t i = 0; i < lengths[k]; ++i) colors[at++] = SkinStopColor(s.colorFrom, s.colorTo, i, lengths[k]);
    }
    // Only the part of the run that falls into the rectangle is drawn.
    if (bk.horizontal) {
        SkinRect r = rect;
        r.right = static_cast<int32_t>(std::min<int64_t>(rect.right, rect.left + static_cast<int64_t>(run)));
        BlitSkinColorRunH(surface, r, colors, bk.alphaRange);
    } else {
        SkinRect r = rect;
        r.bottom = static_cast<int32_t>(std::min<int64_t>(rect.bottom, rect.top + static_cast<int64_t>(run)));
        BlitSkinColorRunV(surface, r, colors, bk.alphaRange);
    }
}

}  // namespace

void DrawSkinDrawInfo(SkinPaintSurface& surface, const SkinBkDrawInfo& bk, const SkinRect& rect) {
    if (surface.IsEmpty() || rect.Intersect(surface.ClipRect()).IsEmpty()) return;
    if (bk.kind == SKIN_BK_TRANSPARENT || (bk.kind == SKIN_BK_STOPS && bk.stops.empty())) return;
    {
        SkinClipScope clip(surface, SkinPaintContext::FromFrame(bk.frame, rect));
        if (bk.kind == SKIN_BK_SOLID)
            FillSkinSolid(surface, rect, bk.solidColor, bk.alphaRange);
        else if (bk.kind == SKIN_BK_STOPS)
            FillStops(surface, bk, rect);
    }
    DrawSkinFrame(bk.frame, surface, rect);
}

}  // namespace JUXGDI
