/*
 * Checks the page base class through a bare subclass with no controls and a null host.
 */
#include "app/windows/main/pages/sync_page.h"

#include <gtest/gtest.h>

namespace vesku::app {
namespace {

class BarePage : public ISyncPage {
public:
    using ISyncPage::ISyncPage;
    void CreateControls() override {}
    LRESULT OnCommand(UINT, UINT, HWND) override { return 0; }
};

TEST(SyncPage, SeesTheMainWindowHandleSetAfterItWasBuilt) {
    HWND mainWindow = nullptr;
    BarePage page(&mainWindow, nullptr);
    EXPECT_EQ(page.MainWindow(), nullptr);
    // The number is compared but not given to a window call, so it need not belong to a real
    // window.
    mainWindow = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1234));
    EXPECT_EQ(page.MainWindow(), mainWindow);
}

TEST(SyncPage, DefaultsLetTheMainWindowLeaveAndIgnoreHooks) {
    HWND mainWindow = nullptr;
    BarePage page(&mainWindow, nullptr);
    ISyncPage& base = page;
    EXPECT_TRUE(base.CanLeave());
    EXPECT_TRUE(base.IsContainer());
    base.ClosePopups();
    base.OnActivate();
    // A null packet will do, as the default body ignores its argument.
    base.OnEngineResult(nullptr);
    base.OnMainWindowHidden();
    base.OnMainWindowClosing();
    base.OnMainWindowHook();
    base.OnMainWindowMove(10, 20);
}

}  // namespace
}  // namespace vesku::app
