/*
 * Runs real popup windows on a fake clock, so a fade advances one known step for each tick. The
 * tests compare the popup's constantAlpha with the easing function, and the fade-in test also
 * compares it with the weight seen in the composed screen pixel. The rest cover a popup shown
 * without a fade, a refused fade-out, the close after a fade-out, the owner's notification and
 * destruction with the window still alive.
 */
#include "ui/toolkit/dialogs/fading_popup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gui/gdi/window_paint.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/controls_test_support.h"

namespace JUX {
namespace {

using test::SkinnedWindows;
using vesku::test::PumpMessages;

class FadingPopups : public SkinnedWindows {
protected:
    void SetUp() override {
        SkinnedWindows::SetUp();
        // Matches the 10 that Tick advances the clock by, so one Tick gives one animation step.
        CUITimerService::Instance().SetAnimationTimerInterval(10);
    }
    void TearDown() override {
        // The timer service is shared by the tests, so its timer is stopped before the base
        // fixture tears down.
        CUITimerService::Instance().KillAnimationTimer();
        SkinnedWindows::TearDown();
    }
    // One tick of the animation timer.
    void Tick() {
        clock_.Advance(10);
        PumpMessages();
    }
    // The weight the screen gives the popup at its middle (its background is opaque): the share of
    // the popup's colour in the composed pixel over the desktop, 0 to 255.
    static uint32_t ShownAlpha(HWND popup) {
        RECT r{};
        GetWindowRect(popup, &r);
        const POINT mid{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
        // The popup's own image is indexed from its top left corner, while ComposeArea below takes
        // screen coordinates.
        const uint32_t own = vesku::platform::gui::WindowImage(popup).at(mid.x - r.left, mid.y - r.top);
        const uint32_t shown =
            vesku::platform::gui::ComposeArea(RECT{mid.x, mid.y, mid.x + 1, mid.y + 1}, popup).at(0, 0);
        const uint32_t desk = vesku::platform::gui::kDesktopColor;
        // The blue channel differs most between the two.
        const int from = static_cast<int>(desk & 0xFF), to = static_cast<int>(own & 0xFF);
        const int got = static_cast<int>(shown & 0xFF);
        // Solves the blend for its weight, with half the divisor added to round to nearest. From
        // 100 to 200 with 150 shown: (50 * 255 + 50) / 100 = 128. The two colours must differ in
        // blue, or this divides by zero.
        return static_cast<uint32_t>(((got - from) * 255 + (to - from) / 2) / (to - from));
    }
    vesku::test::FakeClock clock_;
    const RECT rect_{300, 200, 460, 280};
};

TEST_F(FadingPopups, AModelessPopupFadesInAlongTheEasingOverFifteenTicks) {
    IPopupWithAlphaEffect popup;
    ASSERT_EQ(S_OK, popup.CreateModeless(nullptr, &rect_, true));
    PumpMessages();
    EXPECT_EQ(1, popup.constantAlpha) << "a fade from 0 starts at 1";
    EXPECT_NEAR(1, static_cast<int>(ShownAlpha(popup.m_hWnd)), 2);
    for (int step = 1; step <= 15; ++step) {
        Tick();
        // The last step is expected to land on the end value itself, not on what the easing gives.
        const int expected = step == 15 ? 255 : DefaultFadeEasing(step, 15, 0, 255);
        EXPECT_EQ(expected, popup.constantAlpha) << step;
        EXPECT_NEAR(expected, static_cast<int>(ShownAlpha(popup.m_hWnd)), 2) << step;
        if (step == 1 || step == 7 || step == 15) {
            const std::string name = "fading_popup_step_" + std::to_string(step) + ".png";
            EXPECT_TRUE(vesku::platform::gui::WriteScreenshotPng(vesku::test::ScreenshotPath(name)));
        }
    }
    // The easing is steep at the start: an even fade would stand at 255 / 15 = 17 after one step.
    EXPECT_EQ(94, DefaultFadeEasing(1, 15, 0, 255));
    // The finished animation is removed from the service, so the extra tick below changes nothing.
    EXPECT_EQ(nullptr, CUITimerService::Instance().FindAnimation(popup.m_hWnd, kFadeInAnimation));
    Tick();
    EXPECT_EQ(255, popup.constantAlpha);
}

TEST_F(FadingPopups, APopupThatIsNotModelessIsOpaqueFromItsFirstPush) {
    IPopupWithAlphaEffect popup;
    ASSERT_EQ(S_OK, popup.Create(nullptr, nullptr, &rect_, WS_POPUP));
    EXPECT_EQ(255, popup.constantAlpha);
    EXPECT_EQ(nullptr, CUITimerService::Instance().FindAnimation(popup.m_hWnd, kFadeInAnimation));
    PumpMessages();
    EXPECT_NEAR(255, static_cast<int>(ShownAlpha(popup.m_hWnd)), 2);
}

TEST_F(FadingPopups, FadingOutAHiddenPopupDoesNothing) {
    IPopupWithAlphaEffect popup;
    // Hidden but at alpha 255, so it is the visibility that makes FadeOut refuse, not
    // transparency.
    ASSERT_EQ(S_OK, popup.Create(nullptr, nullptr, &rect_, WS_POPUP, SW_HIDE));
    ASSERT_FALSE(IsWindowVisible(popup.m_hWnd));
    EXPECT_FALSE(popup.FadeOut());
    EXPECT_EQ(255, popup.constantAlpha);
    EXPECT_EQ(nullptr, CUITimerService::Instance().FindAnimation(popup.m_hWnd, kFadeOutAnimation));
    EXPECT_TRUE(IsWindow(popup.m_hWnd));
}

TEST_F(FadingPopups, AFadeOutEndsWithTheWindowGone) {
    IPopupWithAlphaEffect popup;
    ASSERT_EQ(S_OK, popup.Create(nullptr, nullptr, &rect_, WS_POPUP));
    PumpMessages();
    // Copied, because the loop and the check after it ask about the window once it may be gone.
    HWND window = popup.m_hWnd;
    ASSERT_TRUE(popup.FadeOut());
    std::vector<int> alphas;
    // The close posted at the end of the fade has to be pumped within these fifteen ticks too.
    for (int step = 0; step < 15 && IsWindow(window); ++step) {
        Tick();
        alphas.push_back(popup.constantAlpha);
    }
    EXPECT_FALSE(IsWindow(window));
    ASSERT_FALSE(alphas.empty());
    EXPECT_EQ(DefaultFadeEasing(1, 15, 255, 0), alphas.front());
    EXPECT_EQ(0, alphas.back());
}

struct Owner : IPopupWithAlphaEffectOwner {
    void OnPopupNotify(int value, int cookie) override { told.emplace_back(value, cookie); }
    std::vector<std::pair<int, int>> told;
};

TEST_F(FadingPopups, TheOwnerHearsWithItsCookie) {
    IPopupWithAlphaEffect popup;
    popup.NotifyOwner(1);  // no owner: nothing
    Owner owner;
    popup.owner = &owner;
    popup.ownerCookie = 42;
    popup.NotifyOwner(7);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{7, 42}}), owner.told);
}

TEST_F(FadingPopups, DestroyingThePopupObjectTakesItsWindowAlong) {
    HWND window = nullptr;
    {
        // The inner scope ends the object's life in the middle of its fade-in, with the animation
        // still running.
        IPopupWithAlphaEffect popup;
        ASSERT_EQ(S_OK, popup.CreateModeless(nullptr, &rect_, true));
        window = popup.m_hWnd;
    }
    EXPECT_FALSE(IsWindow(window));
    // Messages still queued for it go nowhere.
    Tick();
}

}  // namespace
}  // namespace JUX
