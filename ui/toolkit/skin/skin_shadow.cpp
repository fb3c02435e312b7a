/*
 * Builds a shadow as one alpha byte per pixel and then lays it on the surface. MakeDropShadow
 * chains the three steps: SkinDropShadowRamp reads the surface, BlurDropShadowRamp softens the
 * bytes, and ApplyDropShadow writes pixels. Only the last step changes the surface, and it gives
 * alpha to pixels that were clear, so a ramp taken afterwards would treat the old shadow as
 * content. A caller can keep the blurred bytes and apply them to a part of the surface through the
 * offsets.
 */
#include "ui/toolkit/skin/skin_shadow.h"

#include <algorithm>
#include <cstdlib>

#include "ui/toolkit/skin/skin_resample.h"

namespace JUXGDI {

namespace {

// One walking direction with its limits, so that a single loop can serve all four sides.
struct Scan {
    bool vertical;                   // walking along a column (else along a row)
    int32_t direction;               // +1 down/right, -1 up/left
    int32_t n;                       // depth
    int32_t lineFrom, lineTo;        // the columns (or rows) scanned: [lineFrom, lineTo)
    int32_t stepFrom, stepTo;        // the walk along the line, inclusive, in `direction`
    int32_t rampX, rampY;            // the ramp's direction
    int32_t lateralFrom, lateralTo;  // inclusive
};

}  // namespace

std::vector<uint8_t> SkinDropShadowRamp(const PixelView& pixels, const SkinRect& depth, uint32_t alpha) {
    const int32_t w = pixels.width, h = pixels.height;
    // Negative sizes are raised to 0 before the conversion to size_t. With null pixels the result
    // still has w x h bytes, all 0.
    std::vector<uint8_t> shadow(static_cast<size_t>(std::max(w, 0)) * static_cast<size_t>(std::max(h, 0)), 0);
    if (!pixels.pixels || w <= 0 || h <= 0) return shadow;
    const int32_t l = depth.left, t = depth.top, r = depth.right, b = depth.bottom;
    // With w = 100, h = 80 and l = 4, the first row scans columns 4 to 95, walking y from 4 to 74
    // and casting upwards.
    const Scan scans[] = {
        {true, 1, l, l, w - l, l, h - l - 2, 0, -1, -l, r - 2},
        {true, -1, r, r, w - r, h - r - 1, r + 1, 0, 1, -l, r - 2},
        {false, 1, t, t, h - t, t, w - t - 2, -1, 0, -t, b - 2},
        {false, -1, b, b, h - b, w - b - 1, b + 1, 1, 0, -t, b - 2},
    };
    const float a = static_cast<float>(alpha);
    for (const Scan& s : scans) {
        // Skips a side without depth, and keeps `n` from being a zero divisor in the ramp.
        if (s.n <= 0) continue;
        const float n = static_cast<float>(s.n);
        for (int32_t line = s.lineFrom; line < s.lineTo; ++line) {
            // Starts as clear, so a line whose first pixel already has alpha counts as an edge.
            bool previousClear = true;
            for (int32_t step = s.stepFrom; s.direction > 0 ? step <= s.stepTo : step >= s.stepTo;
                 step += s.direction) {
                const int32_t x = s.vertical ? line : step, y = s.vertical ? step : line;
                if (x < 0 || y < 0 || x >= w || y >= h) break;
                const bool clear = (pixels.At(x, y) >> 24) == 0;
                if (previousClear && !clear) {
                    for (int32_t i = 1; i <= s.n; ++i) {
                        // The shadow widens by one pixel to each side per step away from the edge,
                        // until the lateral limits cut it off.
                        for (int32_t k = std::max(s.lateralFrom, -i); k <= std::min(s.lateralTo, i); ++k) {
                            // Sideways is along the line for a column scan, across it for a row scan.
                            const int32_t tx = x + s.rampX * i + (s.vertical ? k : 0);
                            const int32_t ty = y + s.rampY * i + (s.vertical ? 0 : k);
                            if (tx < 0 || ty < 0 || tx >= w || ty >= h || pixels.At(tx, ty) != 0) continue;
                            // With n = 4 and alpha 128, distance 1 gives factor 1 and value 128.
                            // Distance 2 gives 3 / 4 / 2 = 0.375 and 48, or 0.25 and 32 when one
                            // pixel to the side.
                            const float ramp =
                                std::max(0.0f, (n - static_cast<float>(i) - static_cast<float>(std::abs(k)) + 1.0f) /
                                                   n / static_cast<float>(i));
                            // The cap comes before the conversion because a float above 255 does
                            // not fit the byte.
                            const auto value = static_cast<uint8_t>(std::min(255.0f, ramp * a));
                            uint8_t& out = shadow[static_cast<size_t>(ty) * w + tx];
                            // Where ramps overlap the strongest wins, so the order of the scans
                            // does not affect the result.
                            out = std::max(out, value);
                        }
                    }
                }
                previousClear = clear;
            }
        }
    }
    return shadow;
}

std::vector<uint8_t> BlurDropShadowRamp(const std::vector<uint8_t>& ramp, int32_t w, int32_t h) {
    // An empty result tells ApplyDropShadow that there is nothing to draw, and saves the two
    // resamplings.
    if (w <= 0 || h <= 0 || ramp.size() != static_cast<size_t>(w) * h ||
        std::none_of(ramp.begin(), ramp.end(), [](uint8_t v) { return v != 0; })) {
        return {};
    }
    std::vector<uint32_t> shadow(ramp.size());
    // The resampler filters each byte on its own, so the shadow travels in the top byte while the
    // other three stay 0.
    for (size_t i = 0; i < ramp.size(); ++i) shadow[i] = static_cast<uint32_t>(ramp[i]) << 24;
    const int32_t hw = w / 2, hh = h / 2;
    // A surface one pixel wide or high has no half size, so its ramp is returned unblurred.
    if (hw > 0 && hh > 0) {
        std::vector<uint32_t> half(static_cast<size_t>(hw) * hh);
        ResampleTwoPass(SkinFilterKind::Gaussian, shadow.data(), w, h, hw, hh, half.data());
        // Each of the four weighted passes truncates, so an even area of 255 comes back as 251.
        ResampleTwoPass(SkinFilterKind::Gaussian, half.data(), hw, hh, w, h, shadow.data());
    }
    std::vector<uint8_t> out(shadow.size());
    for (size_t i = 0; i < shadow.size(); ++i) out[i] = static_cast<uint8_t>(shadow[i] >> 24);
    return out;
}

void ApplyDropShadow(const PixelView& pixels, const std::vector<uint8_t>& shadow, int32_t width, int32_t ox,
                     int32_t oy) {
    if (shadow.empty() || width <= 0) return;
    // Derived from the byte count, so `width` must be the width the shadow was made with, or the
    // rows shift.
    const int32_t height = static_cast<int32_t>(shadow.size() / static_cast<size_t>(width));
    // A negative offset skips the rows above the shadow: with oy = -3 the loop starts at y = 3,
    // which reads shadow row 0. The columns work the same way with ox.
    for (int32_t y = std::max(0, -oy); y < pixels.height && y + oy < height; ++y) {
        uint32_t* row = pixels.Row(y);
        const uint8_t* shades = shadow.data() + static_cast<size_t>(y + oy) * width;
        for (int32_t x = std::max(0, -ox); x < pixels.width && x + ox < width; ++x) {
            const uint32_t f = shades[x + ox];
            if (!f) continue;
            const uint32_t p = row[x];
            const uint32_t sa = p >> 24;
            // On a clear pixel, f = 128 gives 128 x 128 / 255 = 64. On an opaque one the formula
            // gives 191, and the max keeps 255, so alpha never drops.
            uint32_t out = std::max(sa, (f * f + sa * (255 - f)) / 255) << 24;
            // Darkens the three colour bytes towards black: with f = 128 a channel of 200 becomes
            // 200 x 127 / 255 = 99.
            for (int shift = 0; shift < 24; shift += 8) out |= (((p >> shift) & 0xFF) * (255 - f) / 255) << shift;
            row[x] = out;
        }
    }
}

void MakeDropShadow(const PixelView& pixels, const SkinRect& depth, uint32_t alpha) {
    // The shadow is finished in its own buffer before any pixel changes, so the edge scan sees the
    // surface without it.
    const std::vector<uint8_t> shadow =
        BlurDropShadowRamp(SkinDropShadowRamp(pixels, depth, alpha), pixels.width, pixels.height);
    ApplyDropShadow(pixels, shadow, pixels.width, 0, 0);
}

}  // namespace JUXGDI
