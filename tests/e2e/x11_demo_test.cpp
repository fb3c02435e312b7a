// The demos on a real X server, driven through XTest: the input demo's script on real windows with
// the root captured after each step, and the controls demo answering clicks and typing.
#include <gtest/gtest.h>
// After the test headers: Xlib's None and Bool macros would break them.
#include <string>

#include "platform/gui/controls/dialog.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/display.h"
#include "platform/gui/window/window.h"
#include "platform/gui/x11/x11_display.h"
#include "tests/e2e/x11_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/controls_demo.h"
#include "tests/support/gui/gui_test_support.h"
#include "tests/support/gui/input_demo.h"

namespace vesku::test {
namespace {

// The user of the input demo at the X server; time for the program passes on its fake clock.
class XTestUser : public InputDemoUser {
public:
    XTestUser(XUser& user, FakeClock& clock) : m_user(user), m_clock(clock) {}
    void MoveTo(POINT screen) override { m_user.MoveTo(screen.x, screen.y); }
    void Button(bool down) override { m_user.Button(1, down); }
    void Rest(DWORD ms) override { m_clock.Advance(ms); }
    void Settle() override {
        for (int i = 0; i < 3; ++i) {
            m_user.Sync();
            platform::gui::SyncX11Display();
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
    }

private:
    XUser& m_user;
    FakeClock& m_clock;
};

class X11Demos : public X11UserTest {
protected:
    bool CaptureRoot(const std::string& name) {
        int width = 0, height = 0;
        const auto rgb = m_user->RootPixels(&width, &height);
        return !rgb.empty() && WritePng(ScreenshotPath(name), width, height, rgb);
    }

    FakeClock m_clock;
};

TEST_F(X11Demos, TheInputDemoPlaysThroughXTestOnRealWindowsAndTheRootIsCapturedAfterEachStep) {
    InputDemo demo = BuildInputDemo();
    XTestUser user(*m_user, m_clock);
    user.Settle();
    int index = 0;
    PlayInputDemo(demo, user, [&](const char* step) {
        ASSERT_LT(index, 6);
        EXPECT_EQ(kInputDemoSteps[index].state, InputDemoState(demo)) << step;
        // The X windows are where ours are.
        for (HWND window : {demo.dragged, demo.resized}) {
            RECT ours;
            GetWindowRect(window, &ours);
            const RECT shown = m_user->Geometry(platform::gui::X11WindowOf(window));
            EXPECT_TRUE(EqualRect(&ours, &shown)) << step;
        }
        EXPECT_TRUE(CaptureRoot("x11-input-demo-" + std::to_string(++index) + "-" + step + ".png"));
    });
    EXPECT_EQ(6, index);
    demo.Destroy();
}

TEST_F(X11Demos, TheControlsDemoAnswersClicksAndTypingThroughXTest) {
    ControlsDemo demo = BuildControlsDemo();
    ASSERT_NE(nullptr, demo.dialog);
    XTestUser user(*m_user, m_clock);
    user.Settle();
    auto click = [&](int id, int dx = -1) {
        RECT r;
        GetWindowRect(GetDlgItem(demo.dialog, id), &r);
        const int x = dx >= 0 ? r.left + dx : (r.left + r.right) / 2;
        m_user->Click(1, x, (r.top + r.bottom) / 2);
        user.Settle();
    };
    click(kDemoCheck, 4);
    EXPECT_EQ(static_cast<UINT>(BST_CHECKED), IsDlgButtonChecked(demo.dialog, kDemoCheck));
    click(kDemoCheckOn, 4);
    EXPECT_EQ(static_cast<UINT>(BST_UNCHECKED), IsDlgButtonChecked(demo.dialog, kDemoCheckOn));
    click(kDemoRadio1, 4);
    EXPECT_EQ(static_cast<UINT>(BST_CHECKED), IsDlgButtonChecked(demo.dialog, kDemoRadio1));
    EXPECT_EQ(static_cast<UINT>(BST_UNCHECKED), IsDlgButtonChecked(demo.dialog, kDemoRadio2));
    // A click at the edit's start puts the caret there; typing goes in before the old text.
    click(kDemoEdit, 3);
    EXPECT_EQ(GetDlgItem(demo.dialog, kDemoEdit), GetFocus());
    m_user->Type("Hi ");
    user.Settle();
    WCHAR text[64] = {};
    GetDlgItemTextW(demo.dialog, kDemoEdit, text, 64);
    EXPECT_EQ(std::u16string(u"Hi Some selected text"), std::u16string(text));
    EXPECT_TRUE(CaptureRoot("x11-controls-demo.png"));
    demo.Destroy();
    user.Settle();
}

}  // namespace
}  // namespace vesku::test
