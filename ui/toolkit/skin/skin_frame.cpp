/*
 * Reads nine-slice frames out of skin images and paints them. A cell carries its own layout: row 0
 * and column 0 hold marker pixels and the artwork starts at (1, 1), which is why source
 * coordinates are offset by one throughout. AnalyseSkinFrameImage turns a cell into slices and a
 * shape mask, DrawSkinFrame later uses the stretch slices, and the metrics functions use the
 * content slices to tell layout how much room a frame takes.
 */
#include "ui/toolkit/skin/skin_frame.h"

#include <algorithm>
#include <deque>

namespace JUXGDI {
namespace {

// Markers must match these values exactly, alpha included; a nearly black pixel is not a marker.
constexpr uint32_t kBlackMarker = 0xFF000000u;
constexpr uint32_t kWhiteMarker = 0xFFFFFFFFu;

// First and last index (from 1) along a marker line whose pixel passes `isMarker`; false when none.
template <typename At, typename IsMarker>
bool MarkerSpan(int32_t length, At at, IsMarker isMarker, int32_t* first, int32_t* last) {
    *first = -1;
    // Starts at 1 because index 0 is the corner shared by both marker lines. Gaps between markers
    // do not matter, as just the first and last hits are kept.
    for (int32_t i = 1; i < length; ++i) {
        if (!isMarker(at(i))) continue;
        if (*first < 0) *first = i;
        *last = i;
    }
    return *first >= 0;
}

SkinRect SlicesFrom(const PixelView& cell, bool whiteToo) {
    auto isMarker = [whiteToo](uint32_t p) { return p == kBlackMarker || (whiteToo && p == kWhiteMarker); };
    SkinRect r;
    int32_t first, last;
    if (MarkerSpan(
            cell.width, [&](int32_t i) { return cell.At(i, 0); }, isMarker, &first, &last)) {
        // Margins are counted in artwork pixels, without the marker line. In a cell 16 wide with
        // markers from 6 to 10, left is 6 - 1 = 5 and right is 15 - 10 = 5.
        r.left = first - 1;
        r.right = (cell.width - 1) - last;
    }
    if (MarkerSpan(
            cell.height, [&](int32_t i) { return cell.At(0, i); }, isMarker, &first, &last)) {
        r.top = first - 1;
        r.bottom = (cell.height - 1) - last;
    }
    return r;
}

}  // namespace

// White pixels widen the content span but not the stretch span. So on an axis that has black
// markers, the content margins are at most as large as the stretch margins.
void ComputeSkinFrameSlices(const PixelView& cell, SkinRect* stretch, SkinRect* content) {
    *stretch = SlicesFrom(cell, false);
    *content = SlicesFrom(cell, true);
}

SkinPtr<SkinFrameMask> SkinFrameMaskFromAlpha(const PixelView& cell) {
    auto mask = MakeSkinShared<SkinFrameMask>();
    mask->width = cell.width;
    mask->height = cell.height;
    mask->bytes.resize(static_cast<size_t>(cell.width) * cell.height);
    for (int32_t y = 0; y < cell.height; ++y) {
        for (int32_t x = 0; x < cell.width; ++x)
            mask->bytes[static_cast<size_t>(y) * cell.width + x] = cell.At(x, y) >> 24;
    }
    return mask;
}

// Builds the shape from one cell: 0 outside, 255 inside. The fill enters each row from its left
// and right ends, so a transparent area with no path of non-opaque pixels to either side counts as
// inside and stays 255.
SkinPtr<SkinFrameMask> SkinFrameMaskByFloodFill(const PixelView& cell) {
    const int32_t w = cell.width, h = cell.height;
    auto mask = MakeSkinShared<SkinFrameMask>();
    mask->width = w;
    mask->height = h;
    mask->bytes.assign(static_cast<size_t>(w) * h, 255);
    auto m = [&](int32_t x, int32_t y) -> uint8_t& { return mask->bytes[static_cast<size_t>(y) * w + x]; };
    // Anything below full alpha lets the fill through, so soft edge pixels reached from outside
    // end up outside the shape.
    auto opaque = [&](int32_t x, int32_t y) { return (cell.At(x, y) >> 24) == 255; };
    for (int32_t x = 0; x < w; ++x) m(x, 0) = 0;
    for (int32_t y = 0; y < h; ++y) m(0, y) = 0;
    // Every marked pixel is queued, so pockets reached only through transparent pixels are found.
    std::deque<std::pair<int32_t, int32_t>> queue;
    auto mark = [&](int32_t x, int32_t y) {
        // The mask doubles as the visited set: a pixel is queued once at most, so the loop below
        // ends.
        if (!m(x, y)) return;
        m(x, y) = 0;
        queue.emplace_back(x, y);
    };
    for (int32_t y = 1; y < h; ++y) {
        for (int32_t x = 1; x < w && !opaque(x, y); ++x) mark(x, y);
        // On a row without opaque pixels this repeats the first scan, and mark ignores the
        // repeats.
        for (int32_t x = w - 1; x >= 1 && !opaque(x, y); --x) mark(x, y);
    }
    while (!queue.empty()) {
        auto [x, y] = queue.front();
        queue.pop_front();
        const int32_t nx[] = {x - 1, x + 1, x, x};
        const int32_t ny[] = {y, y, y - 1, y + 1};
        for (int k = 0; k < 4; ++k) {
            // Neighbours are the four direct ones, so the fill does not slip diagonally between
            // two opaque pixels. The marker lines are excluded because they are not artwork.
            if (nx[k] < 1 || ny[k] < 1 || nx[k] >= w || ny[k] >= h || opaque(nx[k], ny[k])) continue;
            mark(nx[k], ny[k]);
        }
    }
    return mask;
}

// Gives -1 for an empty image or an index outside its cells, so callers have one failure value to
// test before using the cell.
int32_t SkinImageCellIndex(const SkinImageCell& cell) {
    if (SkinImageIsEmpty(cell.image.get())) return -1;
    int32_t index = SkinImageStateCell(cell.image->layout, cell.imageIndex, cell.stateSlot, cell.image->imageCount);
    return index >= 0 && index < cell.image->CellCount() ? index : -1;
}

HRESULT AnalyseSkinFrameImage(const SkinImageCell& background, const SkinImageCell* mask, SkinFrameImage* frame) {
    int32_t index = SkinImageCellIndex(background);
    if (index < 0) return E_FAIL;
    PixelView cell = background.image->Cell(index);
    if (!cell.pixels) return E_FAIL;
    SkinPtr<SkinFrameMask> shape;
    if (mask) {
        int32_t maskIndex = SkinImageCellIndex(*mask);
        if (maskIndex < 0) return E_FAIL;
        PixelView maskCell = mask->image->Cell(maskIndex);
        // The mask must have exactly the cell's size, because its bytes are addressed by the same
        // x and y.
        if (!maskCell.pixels || maskCell.width != cell.width || maskCell.height != cell.height) return E_FAIL;
        shape = SkinFrameMaskFromAlpha(maskCell);
    } else {
        shape = SkinFrameMaskByFloodFill(cell);
    }
    // The output is written after all checks have passed, so a failed call leaves the caller's
    // frame as it was.
    frame->background = background;
    frame->mask = shape;
    frame->opacity = 255;
    ComputeSkinFrameSlices(cell, &frame->stretchSlices, &frame->contentSlices);
    return S_OK;
}

// Draws four corners and four edges but no centre, so a fill painted earlier stays visible inside.
// Corners keep their size, while edges stretch to span the gap between them.
void DrawSkinFrame(const SkinFrameDrawInfo& frame, SkinPaintSurface& surface, const SkinRect& d) {
    if (frame.kind != SKIN_FRAME_IMAGE) return;
    const SkinImageCell& bk = frame.frameImage.background;
    int32_t cell = SkinImageCellIndex(bk);
    if (cell < 0) return;
    const CSkinImage& image = *bk.image;
    const int32_t W = image.cellWidth, H = image.height;
    const SkinRect& s = frame.frameImage.stretchSlices;
    const int32_t L = s.left, T = s.top, R = s.right, B = s.bottom;
    const uint32_t out = SkinFramePartLeftOutEdges(frame.framePart);
    // A left-out edge gets zero width in the destination, but the source keeps using L, T, R and
    // B. With L = R = 5 on a target 40 wide, the top edge normally covers 5 to 35; without the
    // left edge it covers 0 to 35 and takes the same source pixels.
    const int32_t Le = (out & SKIN_EDGE_LEFT) ? 0 : L;
    const int32_t Re = (out & SKIN_EDGE_RIGHT) ? 0 : R;
    const int32_t Te = (out & SKIN_EDGE_TOP) ? 0 : T;
    const int32_t Be = (out & SKIN_EDGE_BOTTOM) ? 0 : B;
    const uint32_t range = bk.alphaRange;
    auto piece = [&](SkinRect src, SkinRect dst) {
        // Skips pieces with nothing to copy, for example a top edge whose source has no width
        // because L + 1 equals W - R.
        if (!src.IsEmpty() && !dst.IsEmpty()) DrawSkinImageCellRect(surface, image, cell, src, dst, range);
    };
    if (Le && Te) piece({1, 1, L + 1, T + 1}, {d.left, d.top, d.left + Le, d.top + Te});
    if (Re && Te) piece({W - R, 1, W, T + 1}, {d.right - Re, d.top, d.right, d.top + Te});
    if (Le && Be) piece({1, H - B, L + 1, H}, {d.left, d.bottom - Be, d.left + Le, d.bottom});
    if (Re && Be) piece({W - R, H - B, W, H}, {d.right - Re, d.bottom - Be, d.right, d.bottom});
    if (Le) piece({1, T + 1, L + 1, H - B}, {d.left, d.top + Te, d.left + Le, d.bottom - Be});
    if (Te) piece({L + 1, 1, W - R, T + 1}, {d.left + Le, d.top, d.right - Re, d.top + Te});
    if (Re) piece({W - R, T + 1, W, H - B}, {d.right - Re, d.top + Te, d.right, d.bottom - Be});
    if (Be) piece({L + 1, H - B, W - R, H}, {d.left + Le, d.bottom - Be, d.right - Re, d.bottom});
}

namespace {

// Edges left out by the frame part take no content space either, which keeps the metrics in step
// with what DrawSkinFrame paints. A frame without an image contributes no slices, so just its
// internal gap counts.
SkinRect EffectiveContentSlices(const SkinFrameDrawInfo& frame) {
    if (frame.kind != SKIN_FRAME_IMAGE) return {};
    SkinRect c = frame.frameImage.contentSlices;
    uint32_t out = SkinFramePartLeftOutEdges(frame.framePart);
    if (out & SKIN_EDGE_LEFT) c.left = 0;
    if (out & SKIN_EDGE_RIGHT) c.right = 0;
    if (out & SKIN_EDGE_TOP) c.top = 0;
    if (out & SKIN_EDGE_BOTTOM) c.bottom = 0;
    return c;
}

// Keeps the largest value per side, so one layout fits all the frames. The sides are maximised
// separately: frames with left and right insets of 10, 0 and 0, 10 give insets of 10 and 10 but a
// minimum width of 10.
void Accumulate(const SkinFrameDrawInfo& frame, SkinRect* insets, SkinSize* minimum) {
    SkinRect i = SkinFrameContentInsets(frame);
    SkinSize m = SkinFrameMinimumSize(frame);
    insets->left = std::max(insets->left, i.left);
    insets->top = std::max(insets->top, i.top);
    insets->right = std::max(insets->right, i.right);
    insets->bottom = std::max(insets->bottom, i.bottom);
    minimum->cx = std::max(minimum->cx, m.cx);
    minimum->cy = std::max(minimum->cy, m.cy);
}

}  // namespace

SkinRect SkinFrameContentInsets(const SkinFrameDrawInfo& frame) {
    SkinRect c = EffectiveContentSlices(frame);
    const SkinRect& g = frame.internalGap;
    return {g.left + c.left, g.top + c.top, g.right + c.right, g.bottom + c.bottom};
}

SkinSize SkinFrameMinimumSize(const SkinFrameDrawInfo& frame) {
    SkinRect c = EffectiveContentSlices(frame);
    const SkinRect& g = frame.internalGap;
    return {g.left + g.right + c.left + c.right, g.top + g.bottom + c.top + c.bottom};
}

// Both outputs are reset first, so an info with no filled slots reports zero, and earlier values
// in them do not count towards the maximum.
void SkinStateDrawInfoMetrics(const SkinStateDrawInfo& info, SkinRect* insets, SkinSize* minimum) {
    *insets = {};
    *minimum = {};
    for (const auto& slot : info.slots) {
        if (slot) Accumulate(slot->bk.frame, insets, minimum);
    }
}

void SkinProgressDrawInfoMetrics(const SkinProgressDrawInfo& info, SkinRect* insets, SkinSize* minimum) {
    *insets = {};
    *minimum = {};
    // The done and remaining parts are optional and are measured independently, so the result does
    // not change as progress moves from one to the other.
    for (const auto& item : info.items) {
        if (item.done) Accumulate(item.done->bk.frame, insets, minimum);
        if (item.remaining) Accumulate(item.remaining->bk.frame, insets, minimum);
    }
}

}  // namespace JUXGDI
