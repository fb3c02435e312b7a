// Progress texts, done percentages and the 0..255 scale.
#include "ui/toolkit/skin/skin_progress_text.h"

#include <gtest/gtest.h>

#include <climits>

#include "platform/gui/gdi/gdi.h"
#include "platform/gui/window/input.h"

namespace JUXGDI {
namespace {

// The row 10..50 at 20 uses all placeholders at once: 10 of 40 is done, hence 25 and 75 percent.
// The full int range checks that the count 4294967295 is formed in 64 bits. The default format
// ends in a second "%", which survives as the sign in "25%".
TEST(ProgressText, ReplacesEveryPlaceholder) {
    struct Case {
        int32_t low, high, position;
        std::u16string format, expected;
    };
    const Case cases[] = {
        {0, 200, 50, kDefaultProgressFormat, u"25%"},
        {0, 100, 0, u"%PERCENT-DONE% %REMAINING%", u"0 100"},
        {100, 0, 25, u"%COUNT% %DONE% %PERCENT-DONE%", u"100 -75 75"},  // reversed: done counts down from low
        {0, 100, 150, u"%PERCENT-DONE% %REMAINING%", u"100 -50"},
        {0, 100, 40, u"no placeholders", u"no placeholders"},
        {0, 100, 40, u"%", u"%"},
        {0, 100, 40, u"%percent-done%", u"%percent-done%"},  // case-sensitive
        {10, 50, 20, u"%LOW%|%HIGH%|%POS%|%COUNT%|%REMAINING%|%DONE%|%PERCENT-REMAINING%|%PERCENT-DONE%",
         u"10|50|20|40|30|10|75|25"},
        {INT_MIN, INT_MAX, 0, u"%COUNT% %PERCENT-DONE%", u"4294967295 50"},
    };
    for (const Case& c : cases) {
        // The format is narrowed only for the failure message; its characters are all ASCII.
        EXPECT_EQ(c.expected, FormatProgressText(c.high, c.format, c.low, c.position))
            << std::string(c.format.begin(), c.format.end());
    }
}

// Rounding shows at both ends: 1 of 200 is 0.5 percent and becomes 1, and one step short of the
// full int range already reads 100. An empty range gives 0 even with the position above it.
TEST(ProgressText, DonePercentages) {
    struct Case {
        int32_t low, high, position, percent;
        int64_t count;
    };
    const Case cases[] = {
        {0, 100, 0, 0, 100},   {0, 100, 100, 100, 100},
        {100, 0, 25, 75, 100}, {0, 0, 5, 0, 0},
        {0, 3, 2, 67, 3},      {0, 200, 1, 1, 200},
        {0, 100, -5, 0, 100},  {INT_MIN, INT_MAX, INT_MAX - 1, 100, 4294967295LL},
    };
    for (const Case& c : cases) {
        const SkinProgressDone d = ProgressDonePercent(c.high, c.position, c.low);
        EXPECT_EQ(c.percent, d.percent) << c.low << " " << c.high << " " << c.position;
        EXPECT_EQ(c.count, d.count);
    }
}

// The last row needs a 64-bit product and gives 254, because the division rounds down and only the
// maximum itself reaches 255.
TEST(ProgressText, ScaleTo255CountsFromTheMinimum) {
    struct Case {
        uint32_t minimum, maximum, position, expected;
    };
    const Case cases[] = {
        {0, 100, 50, 127},
        {0, 100, 0, 0},
        {0, 100, 100, 255},
        {0, 100, 200, 255},
        {50, 100, 99, 249},  // not 504: the minimum is taken off first
        {50, 100, 50, 0},
        {50, 100, 10, 0},
        {100, 100, 5, 255},
        {100, 50, 75, 255},
        {0, 0xFFFFFFFF, 0xFFFFFFFE, 254},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, ScaleProgressTo255(c.minimum, c.maximum, c.position))
            << c.minimum << " " << c.maximum << " " << c.position;
}

TEST(SkinWindowDcTest, ReleasesTheScreenDcAndTheTimerIdIsCleared) {
    // Counts are compared with this starting value, so objects alive before the test do not
    // matter.
    const size_t live = vesku::platform::gui::GdiLiveObjectCount();
    {
        // A null window asks GetDC for the screen's DC.
        SkinWindowDc dc(nullptr);
        EXPECT_NE(nullptr, dc.Dc());
        EXPECT_EQ(live + 1, vesku::platform::gui::GdiLiveObjectCount());
    }
    EXPECT_EQ(live, vesku::platform::gui::GdiLiveObjectCount());
    // Without a window SetTimer picks the id itself, so the returned value is the one to kill.
    UINT_PTR id = SetTimer(nullptr, 0, 1000, nullptr);
    ASSERT_NE(0u, id);
    KillDeferredNotifyTimer(&id);
    EXPECT_EQ(0u, id);
    KillDeferredNotifyTimer(&id);  // nothing to kill
    EXPECT_EQ(0u, id);
}

}  // namespace
}  // namespace JUXGDI
