// The drawing demo, composed headless: its pictures go to the screenshot folder.
#include <gtest/gtest.h>

#include "platform/gui/gdi/gdi_test_support.h"
#include "tests/support/gui/gdi_demo.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

using GdiDemoScene = GdiTest;

TEST_F(GdiDemoScene, ComposesAndIsWrittenAsPictures) {
    GdiDemo demo = BuildGdiDemo();
    PumpMessages();
    const auto desktop = platform::gui::ComposeDesktop();
    EXPECT_EQ(platform::gui::kDesktopColor, desktop.at(900, 100));  // the popup's cut corner
    EXPECT_EQ(0xFFFFFFFFu, desktop.at(1050, 105));                  // its white client
    EXPECT_EQ(0xFF0000FFu, desktop.at(750, 520));                   // the stretched icon in the main window
    const uint32_t shadow = desktop.at(62, 300);                    // the soft shadow darkens the desktop
    EXPECT_LT(shadow & 0xFF, platform::gui::kDesktopColor & 0xFF);
    EXPECT_GT(shadow & 0xFF, 0u);
    const uint32_t translucent = desktop.at(950, 600);  // the topmost popup at alpha 160 over the desktop
    EXPECT_NE(platform::gui::kDesktopColor, translucent);
    EXPECT_NE(platform::gui::WindowImage(demo.topmost).at(250, 60) | 0xFF000000u, translucent);
    EXPECT_TRUE(WriteGdiDemoScreenshots(demo, "gdi_demo"));
    demo.Destroy();
    PumpMessages();
}

}  // namespace
}  // namespace vesku::test
