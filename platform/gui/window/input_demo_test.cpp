// The input demo played with injected input: the state after each step, and a picture of each
// step with the active, focus, capture and hover windows marked.
#include "tests/support/gui/input_demo.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/gui/gdi/gdi_test_support.h"
#include "platform/gui/gdi/window_paint.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

class InjectedUser : public InputDemoUser {
public:
    explicit InjectedUser(FakeClock& clock) : m_clock(clock) {}
    void MoveTo(POINT screen) override {
        m_at = screen;
        platform::gui::InjectMouseMove(screen);
    }
    void Button(bool down) override { platform::gui::InjectMouseButton(platform::gui::MouseButton::kLeft, down, m_at); }
    void Rest(DWORD ms) override { m_clock.Advance(ms); }
    void Settle() override {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

private:
    FakeClock& m_clock;
    POINT m_at{};
};

using InputDemoScene = GdiTest;

TEST_F(InputDemoScene, EachStepLeavesItsStateAndIsWrittenAsAMarkedPicture) {
    FakeClock clock;
    InputDemo demo = BuildInputDemo();
    InjectedUser user(clock);
    user.Settle();
    int index = 0;
    PlayInputDemo(demo, user, [&](const char* step) {
        ASSERT_LT(index, 6);
        EXPECT_STREQ(kInputDemoSteps[index].step, step);
        EXPECT_EQ(kInputDemoSteps[index].state, InputDemoState(demo)) << step;
        int width = 0, height = 0;
        const auto rgb = MarkedDesktop(demo, &width, &height);
        EXPECT_TRUE(WritePng(ScreenshotPath("input-demo-" + std::to_string(++index) + "-" + step + ".png"), width,
                             height, rgb));
    });
    EXPECT_EQ(6, index);
    // The caret shows as the inverse of the white field in its on phase.
    RECT field;
    GetWindowRect(demo.caretChild, &field);
    EXPECT_EQ(0xFF000000u, platform::gui::ComposeDesktop().at(field.left + 8, field.top + 10) & 0xFFFFFFFFu);
    demo.Destroy();
}

}  // namespace
}  // namespace vesku::test
