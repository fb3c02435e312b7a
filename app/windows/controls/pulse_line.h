// The anti-aliased line with a moving pulse that the transfer panel draws between two devices.
//
// Model
// - Colours: the line, the pulse behind its head and the head itself. Along the n steps of the
//   major axis, step floor(start x n) is the head and the floor(length x n) steps after it are the
//   pulse, wrapping past the line's end to its start.
// - Horizontal, vertical and exact diagonal lines are drawn at full strength; other lines with Wu's
//   algorithm on a 16-bit error accumulator, blending each of the two pixels beside the ideal line
//   with what the surface already holds. The weight is measured from the lighter or the darker end
//   (by the luminance tables), so the pixel nearer the line always takes more of its colour.
// - Pixels are written opaque through the skin's pixel blender, inside the surface's clip.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "ui/toolkit/skin/skin_paint.h"

namespace vesku::app {

inline constexpr uint32_t kPulseLineColor = 0xBEED25;  // RGB(190, 237, 37)
inline constexpr uint32_t kPulseColor = 0xA2CF10;      // RGB(162, 207, 16)
inline constexpr uint32_t kPulseHeadColor = 0xEAFA3F;  // RGB(234, 250, 63)

// Per-channel luminance shares: the caller fills entry v of each with 0.299, 0.587 and 0.114 x v.
struct LuminanceTables {
    std::array<double, 256> red{};
    std::array<double, 256> green{};
    std::array<double, 256> blue{};
};
LuminanceTables MakeLuminanceTables();

// Which colour (0xRRGGBB) step k of n takes.
uint32_t PulseColorAt(int32_t k, int32_t n, double start, double length);

// Draws from (x0, y0) to (x1, y1) in painter coordinates; start and length are clamped to [0, 1].
void DrawPulseLine(JUXGDI::SkinPaintSurface& target, const LuminanceTables& luminance, int32_t x0, int32_t y0,
                   int32_t x1, int32_t y1, double start, double length);

// Where the same line drawn with start `after` differs from it drawn with `before`: one box (painter
// coordinates) per run of steps whose colour changes, holding those steps' pixels and the pixel beside
// each; none when every step keeps its colour. A moving pulse changes only its old and new places.
std::vector<JUXGDI::SkinRect> PulseLineChangedBoxes(int32_t x0, int32_t y0, int32_t x1, int32_t y1, double before,
                                                    double after, double length);

}  // namespace vesku::app
