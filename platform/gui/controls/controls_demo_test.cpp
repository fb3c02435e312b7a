// The controls demo, composed headless: its pictures go to the screenshot folder.
#include "tests/support/gui/controls_demo.h"

#include <gtest/gtest.h>

#include "platform/gui/gdi/gdi_test_support.h"
#include "platform/gui/gdi/window_paint.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

using ControlsDemoScene = GdiTest;

TEST_F(ControlsDemoScene, ShowsEveryControlInThePlainLookAndIsWrittenAsPictures) {
    FakeClock clock;
    ControlsDemo demo = BuildControlsDemo();
    ASSERT_NE(nullptr, demo.dialog);
    PumpMessages();
    const auto image = platform::gui::WindowImage(demo.dialog);
    ASSERT_GT(image.width, 300);
    // The progress bar's filled 60 % in the highlight colour, its rest in the track colour.
    RECT progress{};
    GetWindowRect(GetDlgItem(demo.dialog, kDemoProgress), &progress);
    POINT origin{0, 0};
    ClientToScreen(demo.dialog, &origin);
    const int px = progress.left - origin.x, py = (progress.top + progress.bottom) / 2 - origin.y;
    const int width = progress.right - progress.left;
    EXPECT_EQ(0xFF0078D7u, image.at(px + width / 2, py));
    EXPECT_NE(0xFF0078D7u, image.at(px + width * 7 / 10, py));
    // The owner-drawn button in its owner's green; the tip shows beside the dialog.
    RECT owner{};
    GetWindowRect(GetDlgItem(demo.dialog, kDemoOwnerDraw), &owner);
    EXPECT_EQ(0xFF3CA03Cu, image.at(owner.left - origin.x + 3, owner.top - origin.y + 3));
    EXPECT_TRUE(IsWindowVisible(demo.tip));
    EXPECT_TRUE(platform::gui::WriteScreenshotPng(ScreenshotPath("controls_demo_dialog.png"), demo.dialog));
    EXPECT_TRUE(platform::gui::WriteScreenshotPng(ScreenshotPath("controls_demo_desktop.png")));
    demo.Destroy();
    PumpMessages();
}

}  // namespace
}  // namespace vesku::test
