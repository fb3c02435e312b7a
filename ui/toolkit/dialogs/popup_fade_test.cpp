/*
 * Checks the fade against a fake popup that records what it is told, with no real window or timer.
 * Tests start a fade, feed it steps by hand through Steps or OnAnimationStep, then compare the
 * alphas and the logged calls. Many clear the log after the start, so that what is left comes from
 * the steps alone.
 */
#include "ui/toolkit/dialogs/popup_fade.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace JUX {
namespace {

// Stop, start and close share one list, so a comparison also checks their order. Alphas go into a
// list of their own, and their place among the calls is not recorded.
class FakePopup final : public IPopupFadeWindow {
public:
    bool IsPopupVisible() override { return visible; }
    void StopAllAnimations() override { calls.push_back("stop"); }
    void StartAnimation(UINT id, const AnimationRecord& r) override {
        calls.push_back("start " + std::to_string(id) + " " + std::to_string(r.from) + ".." + std::to_string(r.to));
    }
    void ApplyConstantAlpha(BYTE alpha) override { alphas.push_back(alpha); }
    void PostClose() override { calls.push_back("close"); }

    bool visible = true;
    std::vector<std::string> calls;
    std::vector<int> alphas;
};

// Runs steps the way the timer service does: the position advances with every tick.
std::vector<int> Steps(CPopupFade& fade, UINT id, int steps) {
    std::vector<int> seen;
    for (int i = 1; i <= steps; ++i) {
        // Fifteen steps bring the position only to 750 of 1000, so fades run through here end by
        // their alpha or step count and not by the record. The cap would take effect from step 20.
        AnimationRecord record{0, kFadeAnimationRange, std::min<uint32_t>(kFadeAnimationRange, 50u * i), 0};
        EXPECT_TRUE(fade.OnAnimationStep(id, &record));
        seen.push_back(static_cast<int>(fade.CurrentAlpha()));
    }
    return seen;
}

TEST(PopupFade, TheDefaultEasingRisesTo255InFifteenSteps) {
    FakePopup popup;
    CPopupFade fade(&popup);
    fade.FadeIn();
    EXPECT_EQ(popup.calls, (std::vector<std::string>{"stop", "start 2300 0..1000"}));
    EXPECT_EQ(popup.alphas, std::vector<int>{1});  // from 0 it starts at 1
    popup.calls.clear();
    const std::vector<int> alphas = Steps(fade, kFadeInAnimation, 15);
    EXPECT_EQ(alphas.front(), 94);  // 255 (1 - 2^(-10/15)), truncated
    EXPECT_EQ(alphas.back(), 255);
    for (size_t i = 1; i < alphas.size(); ++i) EXPECT_GE(alphas[i], alphas[i - 1]) << i;
    // Step 14 computes about 254.6, which truncates to 254.
    EXPECT_LT(alphas[13], 255);                                // it gets there at the last step, not before
    EXPECT_EQ(popup.calls, std::vector<std::string>{"stop"});  // the finished fade stops the animations
    EXPECT_EQ(popup.alphas.back(), 255);
}

TEST(PopupFade, EasingValues) {
    // The results are truncated, not rounded: 1 of 15 from 255 down to 0 is about 160.6 and gives
    // 160, and 7 of 15 upwards is about 244.96 and gives 244. The last case has a count of 0,
    // which must return before the division.
    struct Case {
        int32_t step, count, from, to, value;
    } cases[] = {
        {0, 15, 0, 255, 0},   {1, 15, 0, 255, 94},  {15, 15, 0, 255, 254},
        {1, 15, 255, 0, 160}, {7, 15, 0, 255, 244}, {3, 0, 0, 255, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DefaultFadeEasing(c.step, c.count, c.from, c.to), c.value) << c.step << "/" << c.count;
    }
}

TEST(PopupFade, ATargetNotAboveTheCurrentAlphaEndsAtOnce) {
    FakePopup popup;
    CPopupFade fade(&popup);
    fade.OnInitDialog(false);  // not modeless: opaque from the start
    EXPECT_EQ(popup.alphas, std::vector<int>{255});
    EXPECT_TRUE(popup.calls.empty());
    fade.targetAlpha = 200;
    fade.FadeIn();
    popup.calls.clear();
    // The alpha is 255 and the target 200, so the first step counts as step 15. The easing yields
    // 199 there, and the end of the fade replaces it with the exact 200.
    EXPECT_EQ(Steps(fade, kFadeInAnimation, 1), std::vector<int>{200});
    EXPECT_EQ(fade.Step(), fade.stepCount);
    EXPECT_EQ(popup.calls, std::vector<std::string>{"stop"});
}

TEST(PopupFade, ATargetBeyondOpaqueStopsAtOpaqueInsteadOfWrapping) {
    FakePopup popup;
    CPopupFade fade(&popup);
    fade.targetAlpha = 300;
    fade.FadeIn();
    Steps(fade, kFadeInAnimation, 15);
    // The curve passes 255 at step 5 with 270, which as a bare byte would be 14 and show up here
    // as a drop. The list also holds the 1 that FadeIn applied.
    for (size_t i = 1; i < popup.alphas.size(); ++i) EXPECT_GE(popup.alphas[i], popup.alphas[i - 1]) << i;
    EXPECT_EQ(popup.alphas.back(), 255);
}

TEST(PopupFade, WithoutEasingTheFirstStepReachesTheEnd) {
    FakePopup popup;
    CPopupFade fade(&popup);
    fade.easing = nullptr;
    fade.FadeIn();
    EXPECT_EQ(Steps(fade, kFadeInAnimation, 1), std::vector<int>{255});
    // FadeOut is accepted because the single step before it left the alpha at 255 and the fake is
    // visible by default.
    EXPECT_TRUE(fade.FadeOut());
    EXPECT_EQ(Steps(fade, kFadeOutAnimation, 1), std::vector<int>{0});
}

TEST(PopupFade, FadingOutReachesZeroAndClosesThePopup) {
    FakePopup popup;
    CPopupFade fade(&popup);
    fade.OnInitDialog(true);  // modeless: fades in
    EXPECT_EQ(popup.calls, (std::vector<std::string>{"stop", "start 2300 0..1000"}));
    Steps(fade, kFadeInAnimation, 15);
    popup.calls.clear();
    ASSERT_TRUE(fade.FadeOut());
    EXPECT_EQ(popup.calls, (std::vector<std::string>{"stop", "start 2301 0..1000"}));
    popup.calls.clear();
    // The easing itself reaches 0 at step 12, which ends the fade there.
    const std::vector<int> alphas = Steps(fade, kFadeOutAnimation, 12);
    for (size_t i = 1; i < alphas.size(); ++i) EXPECT_LE(alphas[i], alphas[i - 1]) << i;
    EXPECT_EQ(alphas.front(), 160);
    // Step 11 leaves about 1.58, truncated to 1; step 12 leaves about 0.996, truncated to 0.
    EXPECT_EQ(alphas[10], 1);
    EXPECT_EQ(alphas.back(), 0);
    // Reaching 0 early moves the counter from 12 straight to 15.
    EXPECT_EQ(fade.Step(), fade.stepCount);
    EXPECT_EQ(popup.calls, (std::vector<std::string>{"stop", "close"}));
    // The keep flag leaves the window's animations running.
    CPopupFade kept(&popup);
    kept.keepAnimation = true;
    kept.FadeIn();
    popup.calls.clear();
    Steps(kept, kFadeInAnimation, 15);
    EXPECT_TRUE(popup.calls.empty());
}

TEST(PopupFade, TheAnimationsEndClosesAFadeOutEarly) {
    FakePopup popup;
    CPopupFade fade(&popup);
    fade.OnInitDialog(false);
    ASSERT_TRUE(fade.FadeOut());
    popup.calls.clear();
    // The position already equals the end of the range, although this is only the first fade step.
    // The alpha is then 160 and the step count is not used up, so the popup is told to close
    // without a stop before it.
    AnimationRecord last{0, kFadeAnimationRange, kFadeAnimationRange, 950};
    ASSERT_TRUE(fade.OnAnimationStep(kFadeOutAnimation, &last));
    EXPECT_GT(fade.CurrentAlpha(), 0.0f);
    EXPECT_EQ(popup.calls, std::vector<std::string>{"close"});
    EXPECT_EQ(fade.LastRecord().previous, 950u);
}

TEST(PopupFade, FadeOutOfAHiddenOrTransparentPopupDoesNothing) {
    FakePopup popup;
    CPopupFade fade(&popup);
    // A new fade has alpha 0, so this refusal comes from the alpha even though the popup is
    // visible. The second one below comes from visibility alone, at alpha 255.
    EXPECT_FALSE(fade.FadeOut());  // alpha 0
    fade.OnInitDialog(false);
    popup.visible = false;
    popup.calls.clear();
    popup.alphas.clear();
    EXPECT_FALSE(fade.FadeOut());
    EXPECT_TRUE(popup.calls.empty());
    EXPECT_TRUE(popup.alphas.empty());
    EXPECT_EQ(fade.CurrentAlpha(), 255.0f);
}

TEST(PopupFade, OtherAnimationsAreLeftToThePopup) {
    FakePopup popup;
    CPopupFade fade(&popup);
    // The id is checked before the record and the counter are touched, so a foreign animation
    // leaves the fade's state as it was.
    EXPECT_FALSE(fade.OnAnimationStep(2302, nullptr));
    EXPECT_EQ(fade.Step(), 0);
    // A step without a record keeps the start record: no early close.
    fade.OnInitDialog(false);
    ASSERT_TRUE(fade.FadeOut());
    popup.calls.clear();
    // The start record has position 0 and end 1000, and the alpha after this step is 160, so
    // neither condition for closing holds.
    ASSERT_TRUE(fade.OnAnimationStep(kFadeOutAnimation, nullptr));
    EXPECT_TRUE(popup.calls.empty());
    fade.OnDestroy();
    EXPECT_EQ(popup.calls, std::vector<std::string>{"stop"});
}

}  // namespace
}  // namespace JUX
