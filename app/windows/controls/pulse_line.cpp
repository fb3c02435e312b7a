#include "app/windows/controls/pulse_line.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vesku::app {
namespace {

struct Painter {
    JUXGDI::SkinPaintSurface& surface;
    const LuminanceTables& luminance;

    // The pixel under painter point (x, y) as 0xRRGGBB; false outside the surface.
    bool Read(int32_t x, int32_t y, uint32_t* rgb) const {
        const JUXGDI::SkinRect& r = surface.Rect();
        const int32_t px = x - r.left, py = y - r.top;
        const JUXGDI::PixelView& view = surface.Pixels();
        if (view.pixels == nullptr || px < 0 || py < 0 || px >= view.width || py >= view.height) return false;
        *rgb = view.At(px, py) & 0xFFFFFFu;
        return true;
    }
    void Write(int32_t x, int32_t y, uint32_t rgb) const {
        JUXGDI::BlendMaskedPixel(surface, 0xFF000000u | rgb, JUXGDI::kSkinNeutralAlphaRange, x, y);
    }
    double Luminance(uint32_t rgb) const {
        return luminance.red[(rgb >> 16) & 0xFF] + luminance.green[(rgb >> 8) & 0xFF] + luminance.blue[rgb & 0xFF];
    }
    // `cover` (0-255) of the colour over the pixel already there.
    void Blend(int32_t x, int32_t y, uint32_t color, uint32_t cover) const {
        uint32_t bg = 0;
        if (!Read(x, y, &bg)) return;
        // A lighter line grows from the background by its cover; a darker one is taken from the
        // line towards the background by the inverted weight. Either way the pixel takes `cover` of
        // the line; only the side the rounding starts from differs.
        const bool lighter = Luminance(color) > Luminance(bg);
        uint32_t out = 0;
        for (int shift = 0; shift <= 16; shift += 8) {
            const int32_t c = static_cast<int32_t>((color >> shift) & 0xFF);
            const int32_t b = static_cast<int32_t>((bg >> shift) & 0xFF);
            const int32_t w = static_cast<int32_t>(cover);
            const int32_t v = lighter ? b + (c - b) * w / 255 : c + (b - c) * (255 - w) / 255;
            out |= static_cast<uint32_t>(std::clamp(v, 0, 255)) << shift;
        }
        Write(x, y, out);
    }
};

}  // namespace

LuminanceTables MakeLuminanceTables() {
    LuminanceTables t;
    for (int v = 0; v < 256; ++v) {
        t.red[v] = 0.299 * v;
        t.green[v] = 0.587 * v;
        t.blue[v] = 0.114 * v;
    }
    return t;
}

uint32_t PulseColorAt(int32_t k, int32_t n, double start, double length) {
    if (n <= 0) return kPulseLineColor;
    start = std::clamp(start, 0.0, 1.0);
    length = std::clamp(length, 0.0, 1.0);
    const int64_t head = static_cast<int64_t>(std::floor(start * n));
    const int64_t span = static_cast<int64_t>(std::floor(length * n));
    const int64_t step = ((k % n) + n) % n;
    const int64_t headStep = head % n;
    if (step == headStep) return kPulseHeadColor;
    const int64_t after = ((step - headStep) % n + n) % n;  // 1 .. n-1 steps past the head
    return after <= span ? kPulseColor : kPulseLineColor;
}

void DrawPulseLine(JUXGDI::SkinPaintSurface& target, const LuminanceTables& luminance, int32_t x0, int32_t y0,
                   int32_t x1, int32_t y1, double start, double length) {
    start = std::clamp(start, 0.0, 1.0);
    length = std::clamp(length, 0.0, 1.0);
    // Nothing lands outside the clip: a part printed beside the line skips it, a part across it the steps
    // beside the part.
    const JUXGDI::SkinRect visible = target.ClipRect().Intersect(target.Rect());
    const JUXGDI::SkinRect box{std::min(x0, x1) - 1, std::min(y0, y1) - 1, std::max(x0, x1) + 2,
                               std::max(y0, y1) + 2};
    if (visible.Intersect(box).IsEmpty()) return;
    const Painter paint{target, luminance};
    const int32_t dx = x1 - x0, dy = y1 - y0;
    const int32_t n = std::max(std::abs(dx), std::abs(dy));
    paint.Write(x0, y0, start > 0 ? kPulseLineColor : kPulseColor);
    if (n == 0) return;
    const int32_t xDir = dx < 0 ? -1 : 1;
    const int32_t yDir = dy < 0 ? -1 : 1;
    auto color = [&](int32_t k) { return PulseColorAt(k, n, start, length); };

    if (dx == 0 || dy == 0 || std::abs(dx) == std::abs(dy)) {
        const int32_t sx = dx == 0 ? 0 : xDir, sy = dy == 0 ? 0 : yDir;
        for (int32_t k = 1; k <= n; ++k) {
            const int32_t x = x0 + sx * k, y = y0 + sy * k;
            if (visible.Contains(x, y)) paint.Write(x, y, color(k));
        }
        return;
    }
    const bool yMajor = std::abs(dy) > std::abs(dx);
    const uint32_t minor = static_cast<uint32_t>(yMajor ? std::abs(dx) : std::abs(dy));
    const auto adjust = static_cast<uint16_t>((minor << 16) / static_cast<uint32_t>(n));
    uint16_t acc = 0;
    int32_t x = x0, y = y0;
    for (int32_t k = 1; k < n; ++k) {
        const uint16_t before = acc;
        acc = static_cast<uint16_t>(acc + adjust);
        // The accumulator wrapped: the line crossed to the next minor row or column.
        if (acc <= before) {
            if (yMajor) {
                x += xDir;
            } else {
                y += yDir;
            }
        }
        if (yMajor) {
            y += yDir;
        } else {
            x += xDir;
        }
        const int32_t nx = yMajor ? x + xDir : x, ny = yMajor ? y : y + yDir;
        if (!visible.Contains(x, y) && !visible.Contains(nx, ny)) continue;
        const uint32_t w = acc >> 8;  // how far the ideal line has moved towards the neighbour
        const uint32_t c = color(k);
        paint.Blend(x, y, c, 255 - w);
        paint.Blend(nx, ny, c, w);
    }
    paint.Write(x1, y1, color(n));
}

std::vector<JUXGDI::SkinRect> PulseLineChangedBoxes(int32_t x0, int32_t y0, int32_t x1, int32_t y1, double before,
                                                    double after, double length) {
    before = std::clamp(before, 0.0, 1.0);
    after = std::clamp(after, 0.0, 1.0);
    const int32_t dx = x1 - x0, dy = y1 - y0;
    const int32_t n = std::max(std::abs(dx), std::abs(dy));
    // The colour of step k as DrawPulseLine writes it: the first pixel by whether the pulse left it.
    auto color = [&](int32_t k, double start) {
        if (k == 0) return start > 0 ? kPulseLineColor : kPulseColor;
        return PulseColorAt(k, n, start, length);
    };
    // The pixels of step k, walked as DrawPulseLine walks them: the step's own and the one beside it.
    const int32_t xDir = dx < 0 ? -1 : 1;
    const int32_t yDir = dy < 0 ? -1 : 1;
    const bool straight = dx == 0 || dy == 0 || std::abs(dx) == std::abs(dy);
    const bool yMajor = std::abs(dy) > std::abs(dx);
    const uint32_t minor = static_cast<uint32_t>(yMajor ? std::abs(dx) : std::abs(dy));
    const auto adjust = n == 0 ? uint16_t{0} : static_cast<uint16_t>((minor << 16) / static_cast<uint32_t>(n));
    uint16_t acc = 0;
    int32_t x = x0, y = y0;

    std::vector<JUXGDI::SkinRect> boxes;
    bool open = false;
    for (int32_t k = 0; k <= n; ++k) {
        JUXGDI::SkinRect step{x0, y0, x0 + 1, y0 + 1};
        if (k > 0 && straight) {
            const int32_t sx = dx == 0 ? 0 : xDir, sy = dy == 0 ? 0 : yDir;
            step = JUXGDI::SkinRect{x0 + sx * k, y0 + sy * k, x0 + sx * k + 1, y0 + sy * k + 1};
        } else if (k > 0 && k < n) {
            const uint16_t previous = acc;
            acc = static_cast<uint16_t>(acc + adjust);
            if (acc <= previous) (yMajor ? x : y) += yMajor ? xDir : yDir;
            (yMajor ? y : x) += yMajor ? yDir : xDir;
            const int32_t nx = yMajor ? x + xDir : x, ny = yMajor ? y : y + yDir;
            step = JUXGDI::SkinRect{std::min(x, nx), std::min(y, ny), std::max(x, nx) + 1, std::max(y, ny) + 1};
        } else if (k == n) {
            step = JUXGDI::SkinRect{x1, y1, x1 + 1, y1 + 1};
        }
        if (color(k, before) == color(k, after)) {
            open = false;
            continue;
        }
        if (!open) {
            boxes.push_back(step);
            open = true;
            continue;
        }
        JUXGDI::SkinRect& box = boxes.back();
        box = JUXGDI::SkinRect{std::min(box.left, step.left), std::min(box.top, step.top),
                               std::max(box.right, step.right), std::max(box.bottom, step.bottom)};
    }
    return boxes;
}

}  // namespace vesku::app
