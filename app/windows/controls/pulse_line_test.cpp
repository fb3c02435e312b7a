#include "app/windows/controls/pulse_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace vesku::app {
namespace {

using JUXGDI::SkinMemorySurface;
using JUXGDI::SkinRect;

constexpr uint32_t kLine = kPulseLineColor, kPulse = kPulseColor, kHead = kPulseHeadColor;

uint32_t At(const SkinMemorySurface& s, int x, int y) { return s.Pixels().At(x, y) & 0xFFFFFFu; }

// The colour of every step of n as a string: '-' line, 'p' pulse, 'H' head.
std::string Steps(int32_t n, double start, double length) {
    std::string out;
    for (int32_t k = 0; k < n; ++k) {
        const uint32_t c = PulseColorAt(k, n, start, length);
        out += c == kHead ? 'H' : c == kPulse ? 'p' : '-';
    }
    return out;
}

TEST(PulseLine, StepColoursWithTheirWrap) {
    EXPECT_EQ("Hpp-------", Steps(10, 0.0, 0.2));
    EXPECT_EQ("-----Hpp--", Steps(10, 0.5, 0.25));
    // Start 0.9, length 0.3: the last tenth and the first fifth.
    EXPECT_EQ("ppp------H", Steps(10, 0.9, 0.3));
    EXPECT_EQ("pppppHpppp", Steps(10, 0.5, 1.0));
    EXPECT_EQ("H---------", Steps(10, -3.0, -1.0)) << "clamped to 0";
    EXPECT_EQ("Hpppppppp", Steps(9, 7.0, 2.0)) << "clamped to 1: the head wraps to the first step";
}

TEST(PulseLine, StraightLinesAreDrawnAtFullStrength) {
    struct Case {
        const char* name;
        int x0, y0, x1, y1;
        int dx, dy;
    };
    const Case cases[] = {
        {"horizontal", 2, 5, 12, 5, 1, 0}, {"horizontal back", 12, 5, 2, 5, -1, 0},
        {"vertical", 5, 2, 5, 12, 0, 1},   {"vertical up", 5, 12, 5, 2, 0, -1},
        {"diagonal", 2, 2, 12, 12, 1, 1},  {"anti-diagonal", 12, 2, 2, 12, -1, 1},
    };
    const LuminanceTables lum = MakeLuminanceTables();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t bg : {0xFF000000u, 0xFFFFFFFFu}) {
            SkinMemorySurface s(SkinRect{0, 0, 16, 16}, bg);
            DrawPulseLine(s, lum, c.x0, c.y0, c.x1, c.y1, 0.5, 0.2);
            // n = 10: step 0 the line (start > 0), 5 the head, 6 and 7 the pulse, the rest the line.
            std::string seen;
            for (int k = 0; k <= 10; ++k) {
                const uint32_t p = At(s, c.x0 + c.dx * k, c.y0 + c.dy * k);
                seen += p == kHead ? 'H' : p == kPulse ? 'p' : p == kLine ? '-' : '?';
            }
            EXPECT_EQ("-----Hpp---", seen);
            // Nothing beside the line: exactly its 11 pixels changed.
            int changed = 0;
            for (int y = 0; y < 16; ++y) {
                for (int x = 0; x < 16; ++x) changed += At(s, x, y) != (bg & 0xFFFFFFu);
            }
            EXPECT_EQ(11, changed);
        }
    }
}

TEST(PulseLine, StartZeroDrawsTheFirstPixelInThePulseColour) {
    const LuminanceTables lum = MakeLuminanceTables();
    SkinMemorySurface s(SkinRect{0, 0, 12, 4}, 0xFF000000u);
    DrawPulseLine(s, lum, 0, 1, 10, 1, 0.0, 0.2);
    EXPECT_EQ(kPulse, At(s, 0, 1));
    EXPECT_EQ(kPulse, At(s, 1, 1));
    EXPECT_EQ(kPulse, At(s, 2, 1));
    EXPECT_EQ(kLine, At(s, 3, 1));
}

// Wu's pixels of a shallow and a steep line, worked by hand from the 16-bit accumulator: for 10
// steps with a minor extent of 3 it adds 19660 a step, so step 1 leaves the pixel on the line's
// row with weight 76 beside it (cover 179 and 76), and step 4 wraps to the next row with weight 51
// (cover 204 and 51).
TEST(PulseLine, WuPixelsOverDarkAndLightBackgrounds) {
    struct Golden {
        const char* name;
        bool steep;
        uint32_t bg;
        int major, minor;  // the pixel along the major and minor axes
        uint32_t rgb;
    };
    const Golden table[] = {
        // Over black the line grows from the background: channel x cover / 255.
        {"shallow dark near", false, 0xFF000000u, 1, 0, 0x85A619},
        {"shallow dark far", false, 0xFF000000u, 1, 1, 0x38460B},
        {"shallow dark wrapped near", false, 0xFF000000u, 4, 1, 0x98BD1D},
        {"shallow dark wrapped far", false, 0xFF000000u, 4, 2, 0x262F07},
        // Over white the darker line is taken towards the background by the inverted weight.
        {"shallow light near", false, 0xFFFFFFFFu, 1, 0, 0xD1F265},
        {"shallow light far", false, 0xFFFFFFFFu, 1, 1, 0xEBF9BE},
        {"steep dark near", true, 0xFF000000u, 1, 0, 0x85A619},
        {"steep dark far", true, 0xFF000000u, 1, 1, 0x38460B},
        {"steep light near", true, 0xFFFFFFFFu, 1, 0, 0xD1F265},
        {"steep light far", true, 0xFFFFFFFFu, 1, 1, 0xEBF9BE},
    };
    const LuminanceTables lum = MakeLuminanceTables();
    for (const Golden& g : table) {
        SCOPED_TRACE(g.name);
        SkinMemorySurface s(SkinRect{0, 0, 12, 12}, g.bg);
        // Head past the end (start 0.95, no pulse): every middle step is the line colour.
        if (g.steep) {
            DrawPulseLine(s, lum, 0, 0, 3, 10, 0.95, 0.0);
            EXPECT_EQ(g.rgb, At(s, g.minor, g.major)) << std::hex << At(s, g.minor, g.major);
            EXPECT_EQ(kLine, At(s, 3, 10)) << "the last pixel at full strength";
        } else {
            DrawPulseLine(s, lum, 0, 0, 10, 3, 0.95, 0.0);
            EXPECT_EQ(g.rgb, At(s, g.major, g.minor)) << std::hex << At(s, g.major, g.minor);
            EXPECT_EQ(kLine, At(s, 10, 3));
        }
        EXPECT_EQ(kLine, At(s, 0, 0));
    }
}

TEST(PulseLine, PixelsOutsideTheSurfaceAreSkipped) {
    const LuminanceTables lum = MakeLuminanceTables();
    SkinMemorySurface s(SkinRect{0, 0, 8, 8}, 0xFF000000u);
    DrawPulseLine(s, lum, -5, -2, 20, 9, 0.3, 0.3);  // runs off every edge
    DrawPulseLine(s, lum, 3, 3, 3, 3, 0.0, 0.0);     // a single point
    EXPECT_EQ(kPulse, At(s, 3, 3));
}

// Hand-worked boxes on a line of 30 steps whose pulse (length 0.2: 6 steps) moves on: the old head and
// pulse become line, the new head and pulse come, the steps pulse in both stay.
TEST(PulseLine, ChangedBoxesHoldTheOldAndNewPulseOnly) {
    using Boxes = std::vector<SkinRect>;
    // Head 15 -> 18: steps 15-17 lose the pulse, 18 turns head, 19-21 stay pulse, 22-24 become pulse.
    EXPECT_EQ((Boxes{{15, 4, 19, 5}, {22, 4, 25, 5}}), PulseLineChangedBoxes(0, 4, 30, 4, 0.5, 0.6, 0.2));
    EXPECT_EQ(Boxes{}, PulseLineChangedBoxes(0, 4, 30, 4, 0.5, 0.5, 0.2));
    // Backwards (x falling): the same steps, counted from the right.
    EXPECT_EQ((Boxes{{12, 4, 16, 5}, {6, 4, 9, 5}}), PulseLineChangedBoxes(30, 4, 0, 4, 0.5, 0.6, 0.2));
    // The restart: head 29 (pulse wrapped over 0-5) to head 0, and the first pixel takes the pulse colour.
    EXPECT_EQ((Boxes{{0, 4, 1, 5}, {6, 4, 7, 5}, {29, 4, 31, 5}}), PulseLineChangedBoxes(0, 4, 30, 4, 29.5 / 30, 0, 0.2));
}

// Whatever the line and the phases, every pixel that drawing with the new start changes lies in a box, over
// a background with something to blend with.
TEST(PulseLine, ChangedBoxesHoldEveryChangedPixel) {
    struct Case {
        const char* name;
        int x0, y0, x1, y1;
    };
    const Case lines[] = {
        {"shallow", 2, 3, 41, 17},   {"shallow back up", 41, 17, 2, 3}, {"steep", 5, 2, 19, 44},
        {"steep back", 19, 44, 5, 2}, {"horizontal", 1, 20, 45, 20},    {"diagonal", 3, 3, 40, 40},
        {"one pixel", 9, 9, 9, 9},
    };
    const double phases[][2] = {{0.0, 1.0 / 30}, {0.4, 0.4 + 1.0 / 30}, {0.7, 0.7 + 1.0 / 30}, {0.99, 0.0},
                                {0.5, 0.5 - 1.0 / 30}, {0.0, 0.75}};
    const LuminanceTables lum = MakeLuminanceTables();
    for (const Case& line : lines) {
        for (const auto& phase : phases) {
            SCOPED_TRACE(std::string(line.name) + " " + std::to_string(phase[0]) + " -> " + std::to_string(phase[1]));
            SkinMemorySurface before(SkinRect{0, 0, 48, 48}, 0xFF808080u);
            SkinMemorySurface after(SkinRect{0, 0, 48, 48}, 0xFF808080u);
            DrawPulseLine(before, lum, line.x0, line.y0, line.x1, line.y1, phase[0], 0.25);
            DrawPulseLine(after, lum, line.x0, line.y0, line.x1, line.y1, phase[1], 0.25);
            const std::vector<SkinRect> boxes =
                PulseLineChangedBoxes(line.x0, line.y0, line.x1, line.y1, phase[0], phase[1], 0.25);
            int changed = 0;
            for (int y = 0; y < 48; ++y) {
                for (int x = 0; x < 48; ++x) {
                    if (At(before, x, y) == At(after, x, y)) continue;
                    ++changed;
                    const bool held = std::any_of(boxes.begin(), boxes.end(),
                                                  [&](const SkinRect& box) { return box.Contains(x, y); });
                    EXPECT_TRUE(held) << "pixel " << x << "," << y;
                }
            }
            EXPECT_EQ(changed == 0, boxes.empty());
        }
    }
}

// Drawn into a part (a surface over a piece of the picture, or one clipped to it), the line gives that
// part's pixels of the whole drawing.
TEST(PulseLine, APartHoldsThePixelsOfTheWholeDrawing) {
    const LuminanceTables lum = MakeLuminanceTables();
    const SkinRect parts[] = {{10, 6, 30, 20}, {0, 0, 8, 48}, {40, 40, 48, 48}, {30, 0, 48, 10}};
    for (const auto& [x0, y0, x1, y1] : {std::array{2, 3, 41, 17}, std::array{19, 44, 5, 2}, std::array{1, 20, 45, 20}}) {
        SkinMemorySurface whole(SkinRect{0, 0, 48, 48}, 0xFF808080u);
        DrawPulseLine(whole, lum, x0, y0, x1, y1, 0.3, 0.25);
        for (const SkinRect& part : parts) {
            SCOPED_TRACE(std::to_string(x0) + "," + std::to_string(y0) + " part " + std::to_string(part.left) + "," +
                         std::to_string(part.top));
            SkinMemorySurface piece(part, 0xFF808080u);
            DrawPulseLine(piece, lum, x0, y0, x1, y1, 0.3, 0.25);
            SkinMemorySurface clipped(SkinRect{0, 0, 48, 48}, 0xFF808080u);
            clipped.Clip().Push(JUXGDI::SkinPaintContext::FromRect(part), 0, 0);
            DrawPulseLine(clipped, lum, x0, y0, x1, y1, 0.3, 0.25);
            clipped.Clip().Pop();
            for (int y = 0; y < 48; ++y) {
                for (int x = 0; x < 48; ++x) {
                    const bool inside = part.Contains(x, y);
                    const uint32_t expected = inside ? At(whole, x, y) : 0x808080u;
                    ASSERT_EQ(expected, At(clipped, x, y)) << x << "," << y;
                    if (inside) {
                        ASSERT_EQ(expected, At(piece, x - part.left, y - part.top)) << x << "," << y;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace vesku::app
