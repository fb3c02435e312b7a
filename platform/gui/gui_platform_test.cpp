// The registration a GUI program makes before the runtime starts.
#include "platform/gui/gui_platform.h"

#include <gtest/gtest.h>

#include "platform/gui/gdi/gdi.h"
#include "platform/gui/shell/menu.h"
#include "platform/gui/shell/tray.h"
#include "platform/gui/window/window.h"
#include "platform/process/modules.h"
#include "platform/text/text.h"

namespace vesku::test {
namespace {

TEST(GuiPlatform, TheWindowingRowsJoinThePlatformsOwnInTheExportTable) {
    HMODULE user32 = LoadLibraryA("user32.dll");
    ASSERT_NE(nullptr, user32);
    struct Case {
        const char* name;
        FARPROC expected;
    };
    const Case cases[] = {
        {"CreateWindowExW", reinterpret_cast<FARPROC>(&CreateWindowExW)},
        {"SendMessageW", reinterpret_cast<FARPROC>(&SendMessageW)},
        {"CharUpperBuffW", reinterpret_cast<FARPROC>(&CharUpperBuffW)},  // the platform's own row stays
        {"GetSystemMetrics", reinterpret_cast<FARPROC>(&GetSystemMetrics)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, GetProcAddress(user32, c.name)) << c.name;
    FreeLibrary(user32);
    HMODULE kernel32 = LoadLibraryA("kernel32.dll");
    EXPECT_EQ(reinterpret_cast<FARPROC>(&MulDiv), GetProcAddress(kernel32, "MulDiv"));
    FreeLibrary(kernel32);
    // Registering again adds nothing twice.
    platform::gui::RegisterGuiPlatform();
    EXPECT_NE(nullptr, GetProcAddress(LoadLibraryA("user32.dll"), "CreateWindowExW"));
    HMODULE gdi32 = LoadLibraryA("gdi32.dll");  // the drawing rows
    ASSERT_NE(nullptr, gdi32);
    EXPECT_EQ(reinterpret_cast<FARPROC>(&AlphaBlend), GetProcAddress(gdi32, "AlphaBlend"));
    EXPECT_EQ(reinterpret_cast<FARPROC>(&DrawTextW), GetProcAddress(LoadLibraryA("user32.dll"), "DrawTextW"));
    EXPECT_EQ(1280, GetSystemMetrics(SM_CXSCREEN));  // the display-metrics provider is in place
    // The shell's rows: a caller that looks for the icon rectangle's function finds it.
    HMODULE shell32 = LoadLibraryA("shell32.dll");
    ASSERT_NE(nullptr, shell32);
    EXPECT_EQ(reinterpret_cast<FARPROC>(&Shell_NotifyIconGetRect), GetProcAddress(shell32, "Shell_NotifyIconGetRect"));
    EXPECT_EQ(reinterpret_cast<FARPROC>(&TrackPopupMenu), GetProcAddress(LoadLibraryA("user32.dll"), "TrackPopupMenu"));
}

}  // namespace
}  // namespace vesku::test
