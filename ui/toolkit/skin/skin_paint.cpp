/*
 * Blends pixels, colour runs, solid colours and stretched image cells into 32-bit surfaces,
 * weighted by a stack of clip shapes. Area blends reduce their source to a function of column and
 * row and hand it to BlendThroughClip, which cuts the rectangle to the stack's outer bounds and
 * splits each row into constant and computed coverage. Shapes are given in painter coordinates and
 * turned into pixel space when pushed, so the surface's origin must be right at that moment.
 * Pushes and pops must pair in reverse order, which the scope and target classes ensure through
 * their lifetimes.
 */
#include "ui/toolkit/skin/skin_paint.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "ui/toolkit/skin/skin_resample.h"

namespace JUXGDI {

// ---- clip shapes ------------------------------------------------------------------------------

SkinPaintContext SkinPaintContext::FromRect(const SkinRect& rect) {
    SkinPaintContext shape;
    shape.rect = rect;
    return shape;
}

SkinPaintContext SkinPaintContext::FromFrame(const SkinFrameDrawInfo& frame, const SkinRect& rect) {
    SkinPaintContext shape = FromRect(rect);
    // An image frame without a mask stays a plain rectangle, so a shape built here as kind 1 has
    // mask bytes to sample.
    if (frame.kind == SKIN_FRAME_IMAGE && frame.frameImage.mask) {
        shape.kind = 1;
        shape.frame = frame.frameImage;
        // Along a left-out edge MapOntoMask reads the first line of the mask's middle instead of
        // the border lines, so the border's shape does not show there.
        shape.leftOutEdges = SkinFramePartLeftOutEdges(frame.framePart);
    }
    return shape;
}

bool SkinPaintContext::HitTest(int32_t x, int32_t y) const {
    if (kind == 0) return rect.Contains(x, y);
    return kind == 1;
}

namespace {

// Maps a distance into a destination of `size` onto a mask of `maskSize` with stretch slices
// `near` and `far` (the marker row or column is skipped by the caller).
int32_t MapOntoMask(int32_t offset, int32_t size, int32_t maskSize, int32_t near, int32_t far, bool nearLeftOut,
                    bool farLeftOut) {
    // Near and far slices keep their size and map one to one; only the middle is scaled.
    if (offset < near) return nearLeftOut ? near : offset;
    if (offset < size - far) {
        // With size 100, maskSize 21 and slices of 4, offset 50 gives 4 + 12 * 46 / 92 = 10. The
        // two tests before this leave size - near - far above zero, so the division is defined,
        // and the 64-bit product cannot overflow for large sizes.
        return near + static_cast<int32_t>(static_cast<int64_t>(maskSize - near - far - 1) * (offset - near) /
                                           (size - near - far));
    }
    // Counts back from the far end: in the same example the last offset, 99, gives 19, which the
    // caller's + 1 turns into 20, the mask's last line.
    return farLeftOut ? near : offset + maskSize - size - 1;
}

}  // namespace

uint8_t SkinPaintContext::CoverageAt(int32_t x, int32_t y) const {
    if (!rect.Contains(x, y)) return 0;
    if (kind != 1 || !frame.mask) return 255;
    const SkinRect& s = frame.stretchSlices;
    // Only the centre, inside the slices on both axes, skips the mask. A pixel halfway along the
    // top edge is inside them horizontally but still has to read it.
    if (rect.Deflate(s).Contains(x, y)) return 255;
    const SkinFrameMask& mask = *frame.mask;
    int32_t mx = MapOntoMask(x - rect.left, rect.Width(), mask.width, s.left, s.right, leftOutEdges & SKIN_EDGE_LEFT,
                             leftOutEdges & SKIN_EDGE_RIGHT);
    int32_t my = MapOntoMask(y - rect.top, rect.Height(), mask.height, s.top, s.bottom, leftOutEdges & SKIN_EDGE_TOP,
                             leftOutEdges & SKIN_EDGE_BOTTOM);
    // The + 1 steps over the marker line at index 0, so in a mask 21 wide a mapped 19 is the last
    // usable value. Points that map further out count as uncovered instead of reading past the
    // mask.
    if (mx < 0 || my < 0 || mx + 1 >= mask.width || my + 1 >= mask.height) return 0;
    return mask.At(mx + 1, my + 1);
}

// ---- clip stack -------------------------------------------------------------------------------

void SkinClipStack::Reset(const SkinRect& base) {
    // With no shapes the inner rectangle equals the base, so each pixel of the surface takes the
    // plain opacity.
    base_ = outer_ = inner_ = base;
    opacity_ = 255;
    entries_.clear();
}

void SkinClipStack::Push(const SkinPaintContext& shape, int32_t originX, int32_t originY) {
    // The rectangles are saved before they shrink, because an intersection cannot be undone from
    // its result; Pop puts these copies back.
    entries_.push_back(Entry{shape, originX, originY, outer_, inner_});
    // With originX 100, a shape spanning 110 to 150 covers pixel columns 10 to 50. The origin is
    // kept in the entry so that later coverage lookups undo exactly this shift.
    SkinRect pixelRect = shape.rect.Offset(-originX, -originY);
    outer_ = outer_.Intersect(pixelRect);
    SkinRect constant = pixelRect;
    if (shape.kind == 1 && shape.frame.mask) constant = pixelRect.Deflate(shape.frame.stretchSlices);
    // Clipping to the new outer rectangle keeps inner within outer. Inside inner each pushed shape
    // covers fully, which is what lets CoverageAt and the blend loop return the opacity without
    // visiting the entries.
    inner_ = inner_.Intersect(constant).Intersect(outer_);
}

void SkinClipStack::Pop() {
    // A pop on an empty stack leaves the rectangles alone.
    if (entries_.empty()) return;
    outer_ = entries_.back().savedOuter;
    inner_ = entries_.back().savedInner;
    entries_.pop_back();
}

uint8_t SkinClipStack::CoverageAt(int32_t px, int32_t py) const {
    if (!outer_.Contains(px, py)) return 0;
    if (inner_.Contains(px, py)) return opacity_;
    return ShapeProductAt(px, py);
}

uint8_t SkinClipStack::ShapeProductAt(int32_t px, int32_t py) const {
    if (!base_.Contains(px, py)) return 0;
    uint32_t c = opacity_;
    for (const Entry& e : entries_) {
        // The entry's own origin turns the pixel back into the coordinates the shape was given in.
        // Each step rounds down: two shapes of coverage 128 at opacity 255 give 128, then 128 *
        // 128 / 255 = 64.
        c = c * e.shape.CoverageAt(px + e.originX, py + e.originY) / 255;
        if (!c) break;
    }
    return static_cast<uint8_t>(c);
}

// Splits the columns into runs with equal keys, so Row computes one value per run. For a single
// frame 100 wide with a mask 21 wide and slices of 4, that is 4 + 12 + 4 = 20 runs instead of 100
// columns.
SkinClipStack::CoverageRows::CoverageRows(const SkinClipStack& clip, const SkinRect& pixels)
    : clip_(clip), pixels_(pixels), keySize_(3 + 3 * clip.entries_.size()) {
    std::vector<int32_t> key;
    for (int32_t px = pixels.left; px < pixels.right; ++px) {
        Place(px, true, key);
        // Only the latest run's key, the last keySize_ values, is compared, so equal columns that
        // are not adjacent form separate runs. The emptiness test must come first, since there is
        // no key to step back to at the first column.
        if (!runEnds_.empty() && std::equal(key.begin(), key.end(), columnKeys_.end() - keySize_)) {
            runEnds_.back() = px + 1;
            continue;
        }
        columnKeys_.insert(columnKeys_.end(), key.begin(), key.end());
        runEnds_.push_back(px + 1);
    }
    row_.resize(static_cast<size_t>(std::max(pixels.Width(), 0)));
}

void SkinClipStack::CoverageRows::Place(int32_t p, bool columns, std::vector<int32_t>& key) const {
    auto within = [&](const SkinRect& r) { return columns ? p >= r.left && p < r.right : p >= r.top && p < r.bottom; };
    key.clear();
    key.push_back(within(clip_.outer_));
    key.push_back(within(clip_.inner_));
    key.push_back(within(clip_.base_));
    for (const Entry& e : clip_.entries_) {
        const SkinPaintContext& shape = e.shape;
        const int32_t at = p + (columns ? e.originX : e.originY);
        const bool inRect =
            columns ? at >= shape.rect.left && at < shape.rect.right : at >= shape.rect.top && at < shape.rect.bottom;
        // Both stay 0 outside the rectangle and for unmasked shapes, so such columns share a key
        // and are not split into needless runs.
        int32_t inConstant = 0, mapped = 0;
        if (inRect && shape.kind == 1 && shape.frame.mask) {
            const SkinRect& s = shape.frame.stretchSlices;
            const SkinRect constant = shape.rect.Deflate(s);
            const SkinFrameMask& mask = *shape.frame.mask;
            const uint32_t edges = shape.leftOutEdges;
            if (columns) {
                inConstant = at >= constant.left && at < constant.right;
                // Mapped even when the column is in the constant part, because Combine needs the
                // mask column whenever the row is not.
                mapped = MapOntoMask(at - shape.rect.left, shape.rect.Width(), mask.width, s.left, s.right,
                                     edges & SKIN_EDGE_LEFT, edges & SKIN_EDGE_RIGHT);
            } else {
                inConstant = at >= constant.top && at < constant.bottom;
                mapped = MapOntoMask(at - shape.rect.top, shape.rect.Height(), mask.height, s.top, s.bottom,
                                     edges & SKIN_EDGE_TOP, edges & SKIN_EDGE_BOTTOM);
            }
        }
        key.push_back(inRect);
        key.push_back(inConstant);
        key.push_back(mapped);
    }
}

// CoverageAt of a pixel from the places of its column and its row.
uint8_t SkinClipStack::CoverageRows::Combine(const int32_t* column, const int32_t* row) const {
    // The tests follow the order of CoverageAt and ShapeProductAt, and a pixel is inside a
    // rectangle exactly when both its column and its row are. Any change to those two has to be
    // repeated here, or the band would differ from single-pixel blends.
    if (!(column[0] && row[0])) return 0;
    if (column[1] && row[1]) return clip_.opacity_;
    if (!(column[2] && row[2])) return 0;
    uint32_t c = clip_.opacity_;
    for (size_t i = 0; i < clip_.entries_.size(); ++i) {
        const SkinPaintContext& shape = clip_.entries_[i].shape;
        // Three flags for outer, inner and base come first, then three values per entry, so entry
        // 1 starts at index 6. Place must push them in this same order.
        const int32_t* x = column + 3 + 3 * i;
        const int32_t* y = row + 3 + 3 * i;
        uint32_t coverage = 0;
        if (x[0] && y[0]) {
            if (shape.kind != 1 || !shape.frame.mask || (x[1] && y[1])) {
                coverage = 255;
            } else {
                const SkinFrameMask& mask = *shape.frame.mask;
                const int32_t mx = x[2], my = y[2];
                if (mx >= 0 && my >= 0 && mx + 1 < mask.width && my + 1 < mask.height)
                    coverage = mask.At(mx + 1, my + 1);
            }
        }
        c = c * coverage / 255;
        if (!c) break;
    }
    return static_cast<uint8_t>(c);
}

const uint8_t* SkinClipStack::CoverageRows::Row(int32_t py) {
    Place(py, false, rowKey_);
    // An equal key means equal coverage for the whole row, so the values already in row_ are
    // returned untouched.
    if (haveRow_ && rowKey_ == lastRowKey_) return row_.data();
    int32_t from = pixels_.left;
    for (size_t run = 0; run < runEnds_.size(); ++run) {
        const uint8_t c = Combine(columnKeys_.data() + run * keySize_, rowKey_.data());
        std::fill(row_.begin() + (from - pixels_.left), row_.begin() + (runEnds_[run] - pixels_.left), c);
        from = runEnds_[run];
    }
    // Swapping keeps this key for the next comparison and reuses the old buffer, which Place
    // clears before filling.
    lastRowKey_.swap(rowKey_);
    haveRow_ = true;
    return row_.data();
}

// ---- surfaces ---------------------------------------------------------------------------------

SkinPaintSurface::SkinPaintSurface(PixelView pixels, int32_t left, int32_t top) { Attach(pixels, left, top); }

void SkinPaintSurface::Attach(PixelView pixels, int32_t left, int32_t top) {
    view_ = pixels;
    rect_ = {left, top, left + pixels.width, top + pixels.height};
    // The clip base starts at (0, 0) whatever the painter position, because the stack works in
    // pixel space. Attaching also drops any shapes pushed earlier.
    clip_.Reset({0, 0, pixels.width, pixels.height});
}

std::vector<uint32_t> SkinPaintSurface::CopyPixels() const {
    // The copy is packed to the view's width, so it goes row by row to leave out any padding the
    // stride adds.
    std::vector<uint32_t> out(static_cast<size_t>(view_.width) * static_cast<size_t>(view_.height));
    for (int32_t y = 0; y < view_.height; ++y) {
        std::memcpy(out.data() + static_cast<size_t>(y) * view_.width, view_.Row(y),
                    static_cast<size_t>(view_.width) * 4);
    }
    return out;
}

SkinMemorySurface::SkinMemorySurface(const SkinRect& rect, uint32_t fill) {
    if (rect.IsEmpty()) return;
    storage_.assign(static_cast<size_t>(rect.Width()) * static_cast<size_t>(rect.Height()), fill);
    // The view points into storage_, so it is attached only after the allocation, and storage_
    // must not be resized while the surface is in use.
    Attach({storage_.data(), rect.Width(), rect.Height(), rect.Width()}, rect.left, rect.top);
}

SkinClipScope::SkinClipScope(SkinPaintSurface& surface, const SkinPaintContext& shape) : surface_(surface) {
    surface_.Clip().Push(shape, surface_.Rect().left, surface_.Rect().top);
}

// Removes whatever entry is on top, so scopes on one surface must end in the reverse order of
// their creation.
SkinClipScope::~SkinClipScope() { surface_.Clip().Pop(); }

SkinPaintTarget::SkinPaintTarget(SkinPaintSurface& surface, int32_t dx, int32_t dy, const SkinRect& base)
    : surface_(surface), dx_(dx), dy_(dy) {
    // The origin moves before the push because `base` is in the new coordinates. Moving a surface
    // at 0 by dx = -30 puts x = 0 at pixel 30, so a base from 0 to 50 clips to pixels 30 to 80.
    surface_.MoveOrigin(dx, dy);
    surface_.Clip().Push(SkinPaintContext::FromRect(base), surface_.Rect().left, surface_.Rect().top);
}

SkinPaintTarget::~SkinPaintTarget() {
    surface_.Clip().Pop();
    surface_.MoveOrigin(-dx_, -dy_);
}

// ---- blend and blits --------------------------------------------------------------------------

void MergeSkinPixel(uint32_t* buffer, uint32_t src) {
    uint32_t s = src >> 24;
    // Returning here also keeps s + d above zero in the weighted case below.
    if (!s) return;
    uint32_t b = *buffer;
    uint32_t d = b >> 24;
    uint32_t out = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        uint32_t sc = (src >> shift) & 0xFF;
        uint32_t bc = (b >> shift) & 0xFF;
        uint32_t c;
        // For s = 200 over d = 100, a source channel of 90 and a buffer channel of 30 give (30 *
        // 100 + 90 * 200) / 300 = 70, with a resulting alpha of 200.
        if (s < d)
            c = (sc * s + bc * (255 - s)) / 255;
        else if (d == 0)
            c = sc;
        else
            c = (bc * d + sc * s) / (s + d);
        out |= c << shift;
    }
    *buffer = out | std::max(s, d) << 24;
}

namespace {

// Walks the pixels of `rect` (painter coordinates) that the clip lets through and blends
// source(column, row) (relative to `rect`) at their coverage. Rows crossing the inner rectangle
// take its constant opacity there; the band around it takes its coverage from the clip's coverage
// rows, which a frame strip's pixels share. An opaque source pixel at full coverage with the neutral
// alpha range is the blend's own result, so it is written as it is.
template <typename Source>
void BlendThroughClip(SkinPaintSurface& surface, const SkinRect& rect, uint32_t alphaRange, Source source) {
    if (surface.IsEmpty()) return;
    const SkinClipStack& clip = surface.Clip();
    const int32_t ox = surface.Rect().left, oy = surface.Rect().top;
    // The outer rectangle never exceeds the surface's pixels, so this cut also keeps the row
    // writes below in bounds.
    SkinRect pr = rect.Offset(-ox, -oy).Intersect(clip.Outer());
    if (pr.IsEmpty()) return;
    const SkinRect& inner = clip.Inner();
    const uint32_t opacity = clip.Opacity();
    const bool neutral = alphaRange == kSkinNeutralAlphaRange;
    const bool plainCopy = opacity == 255 && neutral;
    // Taken from the uncut rectangle, so a clipped left or top edge skips source pixels instead of
    // shifting them: with rect.left - ox = -5, the first visible pixel 0 reads source column 5.
    const int32_t cx = rect.left - ox, cy = rect.top - oy;  // rect's pixel-space origin
    const PixelView& view = surface.Pixels();
    // Built on the first row that needs it, since its constructor walks all columns; a rectangle
    // wholly inside inner never pays for that.
    std::optional<SkinClipStack::CoverageRows> band;
    auto blendBand = [&](uint32_t* row, int32_t py, int32_t from, int32_t to, const uint8_t* coverage) {
        for (int32_t px = from; px < to; ++px) {
            const uint32_t c = coverage[px - pr.left];
            if (!c) continue;
            const uint32_t s = source(px - cx, py - cy);
            if (c == 255 && neutral && (s >> 24) == 255)
                row[px] = s;
            else
                BlendSkinPixel(row + px, s, c, alphaRange);
        }
    };
    for (int32_t py = pr.top; py < pr.bottom; ++py) {
        uint32_t* row = view.Row(py);
        // An empty span sends the whole row through the second blendBand call, as happens above
        // and below the inner rectangle.
        int32_t a = pr.left, b = pr.left;  // [a, b): constant coverage on this row
        if (py >= inner.top && py < inner.bottom && !inner.IsEmpty()) {
            a = std::clamp(inner.left, pr.left, pr.right);
            // Using a as the lower bound keeps b from falling before it when inner lies beside pr,
            // so no pixel is blended twice.
            b = std::clamp(inner.right, a, pr.right);
        }
        if (a > pr.left || b < pr.right) {
            if (!band) band.emplace(clip, pr);
            const uint8_t* coverage = band->Row(py);
            blendBand(row, py, pr.left, a, coverage);
            blendBand(row, py, b, pr.right, coverage);
        }
        if (plainCopy) {
            for (int32_t px = a; px < b; ++px) {
                uint32_t s = source(px - cx, py - cy);
                if ((s >> 24) == 255)
                    row[px] = s;
                else
                    BlendSkinPixel(row + px, s, 255, alphaRange);
            }
        } else {
            for (int32_t px = a; px < b; ++px) BlendSkinPixel(row + px, source(px - cx, py - cy), opacity, alphaRange);
        }
    }
}

}  // namespace

void BlendMaskedPixel(SkinPaintSurface& surface, uint32_t color, uint32_t alphaRange, int32_t x, int32_t y) {
    if (surface.IsEmpty()) return;
    int32_t px = x - surface.Rect().left, py = y - surface.Rect().top;
    // Zero coverage also stands for points outside the surface, so the row pointer is formed only
    // for a valid pixel.
    uint32_t c = surface.Clip().CoverageAt(px, py);
    if (!c) return;
    BlendSkinPixel(surface.Pixels().Row(py) + px, color, c, alphaRange);
}

void BlitSkinPixels(SkinPaintSurface& surface, int32_t x, int32_t y, const uint32_t* src, int32_t w, int32_t h,
                    ptrdiff_t stride, uint32_t alphaRange) {
    if (!src || w <= 0 || h <= 0) return;
    BlendThroughClip(surface, {x, y, x + w, y + h}, alphaRange,
                     [&](int32_t cx, int32_t cy) { return src[cy * stride + cx]; });
}

void BlitSkinColorRunH(SkinPaintSurface& surface, const SkinRect& rect, const uint32_t* colors, uint32_t alphaRange) {
    if (!colors) return;
    BlendThroughClip(surface, rect, alphaRange, [&](int32_t cx, int32_t) { return colors[cx]; });
}

void BlitSkinColorRunV(SkinPaintSurface& surface, const SkinRect& rect, const uint32_t* colors, uint32_t alphaRange) {
    if (!colors) return;
    BlendThroughClip(surface, rect, alphaRange, [&](int32_t, int32_t cy) { return colors[cy]; });
}

void FillSkinSolid(SkinPaintSurface& surface, const SkinRect& rect, uint32_t color, uint32_t alphaRange) {
    BlendThroughClip(surface, rect, alphaRange, [color](int32_t, int32_t) { return color; });
}

void FillSkinRaw(SkinPaintSurface& surface, const SkinRect& rect, uint32_t value) {
    if (surface.IsEmpty()) return;
    // Only the outer rectangle limits the fill. Masked corners and partly covered edges receive
    // the full value too, alpha included.
    SkinRect pr = rect.Offset(-surface.Rect().left, -surface.Rect().top).Intersect(surface.Clip().Outer());
    for (int32_t py = pr.top; py < pr.bottom; ++py)
        std::fill(surface.Pixels().Row(py) + pr.left, surface.Pixels().Row(py) + pr.right, value);
}

void DrawSkinImageCellAt(SkinPaintSurface& surface, const CSkinImage& image, int32_t cell, int32_t x, int32_t y,
                         uint32_t alphaRange) {
    PixelView view = image.Cell(cell);
    if (!view.pixels) return;
    BlitSkinPixels(surface, x, y, view.pixels, view.width, view.height, view.stride, alphaRange);
}

void DrawSkinImageCellRect(SkinPaintSurface& surface, const CSkinImage& image, int32_t cell, const SkinRect& src,
                           const SkinRect& dst, uint32_t alphaRange) {
    PixelView view = image.Cell(cell);
    if (!view.pixels || dst.IsEmpty()) return;
    // A piece beside the clip draws nothing: its resampling would be thrown away.
    if (dst.Intersect(surface.ClipRect()).IsEmpty()) return;
    // Only the source is cut to the cell; dst keeps its size, so the remaining part is spread over
    // all of it. The choices below use the cut size.
    SkinRect s = src.Intersect({0, 0, view.width, view.height});
    if (s.IsEmpty()) return;
    const int32_t sw = s.Width(), sh = s.Height(), dw = dst.Width(), dh = dst.Height();
    const uint32_t* origin = view.Row(s.top) + s.left;
    if (sw == dw && sh == dh) {
        BlitSkinPixels(surface, dst.left, dst.top, origin, sw, sh, view.stride, alphaRange);
        return;
    }
    if (sw == 1 && sh == 1) {
        FillSkinSolid(surface, dst, *origin, alphaRange);
        return;
    }
    if (sw == 1 || sh == 1) {
        // A colour run: the source line resampled to the destination's length along it.
        int32_t length = sw == 1 ? sh : sw;
        int32_t target = sw == 1 ? dh : dw;
        std::vector<uint32_t> line(static_cast<size_t>(length));
        // A vertical line steps by the stride, a horizontal one by single pixels; both end up
        // packed, so one resampling call serves either direction.
        for (int32_t i = 0; i < length; ++i) line[i] = sw == 1 ? origin[i * view.stride] : origin[i];
        std::vector<uint32_t> run(static_cast<size_t>(target));
        if (length == target)
            run = line;
        else
            ResampleTwoPass(SkinFilterKind::Bilinear, line.data(), length, 1, target, 1, run.data());
        if (sw == 1)
            BlitSkinColorRunV(surface, dst, run.data(), alphaRange);
        else
            BlitSkinColorRunH(surface, dst, run.data(), alphaRange);
        return;
    }
    // ResampleTwoPass is given sizes but no stride, so the sub-rectangle is first copied into rows
    // of exactly sw pixels.
    std::vector<uint32_t> part(static_cast<size_t>(sw) * sh);
    for (int32_t y = 0; y < sh; ++y)
        std::memcpy(part.data() + static_cast<size_t>(y) * sw, origin + y * view.stride, static_cast<size_t>(sw) * 4);
    std::vector<uint32_t> scaled(static_cast<size_t>(dw) * dh);
    ResampleTwoPass(SkinFilterKind::Bilinear, part.data(), sw, sh, dw, dh, scaled.data());
    std::vector<uint32_t> buffer(scaled.size(), 0);
    // The buffer starts at 0, so each merge meets a transparent destination: pixels with some
    // alpha pass unchanged, and those with alpha 0 stay 0 whatever colour the resampling left in
    // them.
    for (size_t i = 0; i < scaled.size(); ++i) MergeSkinPixel(&buffer[i], scaled[i]);
    BlitSkinPixels(surface, dst.left, dst.top, buffer.data(), dw, dh, dw, alphaRange);
}

}  // namespace JUXGDI
