// The drop shadow per-pixel-alpha dialogs put under their children: a ramp of shadow alpha from
// every edge where the surface turns from transparent to opaque, blurred with the Gaussian filter
// (down to half size and back) and composited in black under the surface. GUI thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "ui/toolkit/skin/skin_image.h"
#include "ui/toolkit/skin/skin_shared.h"

namespace JUXGDI {

// The shadow alpha of the edge ramps before blurring (w x h bytes). Four scans walk the surface:
// down the columns (ramp upwards, depth depth.left), up the columns (downwards, depth.right), right
// along the rows (leftwards, depth.top) and left along the rows (rightwards, depth.bottom), each
// acting where a transparent pixel is followed by one with alpha. At distance i (1..n) and lateral
// offset k (|k| <= i) a pixel that is exactly 0 (transparent black) gets at least
// trunc(max(0, (n - i - |k| + 1) / n / i) x alpha), in single precision; pixels outside the surface
// are skipped.
std::vector<uint8_t> SkinDropShadowRamp(const PixelView& pixels, const SkinRect& depth, uint32_t alpha);

// Draws a black drop shadow around the opaque parts of the pixels: the ramp, blurred to w/2 x h/2
// and back with the Gaussian filter, then for every shadow alpha f > 0: each colour channel
// x (255 - f) / 255, alpha max(alpha, (f x f + alpha x (255 - f)) / 255).
void MakeDropShadow(const PixelView& pixels, const SkinRect& depth, uint32_t alpha);

// MakeDropShadow's steps, for a caller that keeps the blurred shadow while the edges stay: the ramp of a
// w x h surface blurred (one shadow alpha a pixel; empty when the ramp is all zero), then the shadow laid
// on `pixels`, which sit at (ox, oy) in the surface of width `width` the shadow was made for.
std::vector<uint8_t> BlurDropShadowRamp(const std::vector<uint8_t>& ramp, int32_t w, int32_t h);
void ApplyDropShadow(const PixelView& pixels, const std::vector<uint8_t>& shadow, int32_t width, int32_t ox,
                     int32_t oy);

}  // namespace JUXGDI
