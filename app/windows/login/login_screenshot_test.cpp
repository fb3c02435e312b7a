// Pictures of the login dialog for a person to look at, written to <build>/screenshots/login/: the welcome
// page (at rest and waiting), the browser page with a page the test browser painted, the error page with
// each of its texts, the tour's five steps with "Installing" and with "launch", and the final page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/windows/login/login_dialog.h"
#include "app/windows/login/login_test_support.h"
#include "platform/gui/browser/test_browser.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/input.h"
#include "runtime/text/messages.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::app {
namespace {

using platform::gui::BrowserPicture;
using platform::gui::TestBrowserFactory;
using vesku::test::PumpMessages;

// Finishes outstanding painting first, so the picture shows the current state. Returns false when
// the composed picture has no width, or when the file cannot be written.
bool Save(HWND window, const std::string& name) {
    UpdateWindow(window);
    PumpMessages();
    RECT r{};
    GetWindowRect(window, &r);
    // A screen rectangle with 16 pixels more on each side: a window 400 wide gives a picture 432
    // wide.
    const RECT area{r.left - 16, r.top - 16, r.right + 16, r.bottom + 16};
    const auto image = platform::gui::ComposeArea(area, nullptr);
    if (image.width <= 0) return false;
    std::vector<uint8_t> rgb;
    rgb.reserve(image.pixels.size() * 3);
    for (uint32_t p : image.pixels) {
        // Splits 0xRRGGBB into three bytes, red first, and drops the top byte: 0x2B6CB0 becomes
        // 2B, 6C, B0.
        rgb.insert(rgb.end(), {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)});
    }
    return vesku::test::WritePng(vesku::test::ScreenshotPath("login/" + name + ".png"), image.width, image.height, rgb);
}

// A stand-in for a login form as the browser would paint it.
BrowserPicture FormPicture(int width, int height) {
    BrowserPicture picture;
    picture.width = width;
    picture.height = height;
    // The cast comes before the multiplication, so the product is formed in size_t and not in int.
    picture.pixels.assign(static_cast<size_t>(width) * height, 0xFFFFFF);
    // The right and lower edges are exclusive, and all four are clipped to the picture. In one 100
    // wide, a box from 30 to 150 stops at 100 instead of writing outside the row.
    auto box = [&](int x0, int y0, int x1, int y1, uint32_t colour) {
        for (int y = std::max(0, y0); y < std::min(height, y1); ++y)
            for (int x = std::max(0, x0); x < std::min(width, x1); ++x) picture.pixels[y * width + x] = colour;
    };
    box(0, 0, width, 44, 0x2B6CB0);
    // The fields start at 90 and 160, each with a label bar above. The white box is one pixel
    // smaller all round, which leaves a border.
    for (int field = 0; field < 2; ++field) {
        const int top = 90 + field * 70;
        box(30, top - 22, 120, top - 10, 0xB0B6BD);
        box(30, top, width - 30, top + 32, 0xC9CED4);
        box(31, top + 1, width - 31, top + 31, 0xFFFFFF);
    }
    box(30, 250, 150, 284, 0x88BC00);
    return picture;
}

class LoginScreenshot : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u"")); }
    void TearDown() override { Close(); }
    void Open() {
        // The old dialog must go before its host is replaced, since it holds that host by raw
        // pointer. This also lets a test open a second time.
        Close();
        host = std::make_unique<test::FakeHost>();
        dialog = std::make_unique<CCommonLoginServiceDialog>(host.get());
        ASSERT_NE(nullptr, dialog->Create(nullptr));
        SetWindowPos(dialog->Hwnd(), nullptr, 40, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_SHOWWINDOW);
        PumpMessages();
        // After this the parameters are in, so only the proxy and the start button are missing;
        // Loaded supplies both.
        dialog->JoinParameterThread();
        PumpMessages();
    }
    void Close() {
        // Does nothing when there is no dialog, so Open and TearDown can both call it.
        dialog.reset();
        PumpMessages();
    }
    void Press(CImageButton& button) {
        SendMessageW(button.Hwnd(), WM_KEYDOWN, VK_RETURN, 0);
        PumpMessages();
    }
    // Needs a dialog fresh from Open. The proxy is reported first, so the press navigates at once.
    void Loaded() {
        SendMessageW(dialog->Hwnd(), kMsgLoginProxyReady, 0, 0);
        Press(dialog->GetStarted());
        browsers.Last()->FireNavigateBegin();
        browsers.Last()->FireVerifiedComplete(u"https://base.test/host/login.ashx?x=1");
        PumpMessages();
    }

    TestBrowserFactory browsers;
    std::unique_ptr<test::FakeHost> host;
    std::unique_ptr<CCommonLoginServiceDialog> dialog;
};

TEST_F(LoginScreenshot, WelcomeAndBrowserPages) {
    Open();
    EXPECT_TRUE(Save(dialog->Hwnd(), "page0-welcome"));
    Press(dialog->GetStarted());  // the proxy is not ready yet: the spinner
    EXPECT_TRUE(Save(dialog->Hwnd(), "page0-waiting"));
    // The first dialog has already been started, so the browser page begins with a new one.
    Open();
    Loaded();
    RECT panel{};
    GetClientRect(dialog->Panel()->Hwnd(), &panel);
    // A client rectangle starts at 0, 0, so right and bottom are the panel's width and height.
    browsers.Last()->FirePicture(FormPicture(panel.right, panel.bottom));
    PumpMessages();
    EXPECT_TRUE(Save(dialog->Hwnd(), "page1-browser"));
}

TEST_F(LoginScreenshot, ErrorPageTexts) {
    struct Case {
        const char* name;
        HRESULT status;
        // When set, this page is loaded and the status is not used.
        const char16_t* ticketPage;
    } cases[] = {
        {"page2-login-failed", 500, nullptr},
        {"page2-proxy", 407, nullptr},
        {"page2-certificate", static_cast<HRESULT>(0x800C0019u), nullptr},
        {"page2-connection", static_cast<HRESULT>(0x800C0005u), nullptr},
        {"page2-ticket", 0, u"https://base.test/errors/e.aspx?juxerrorticket=d67821"},
    };
    for (const Case& c : cases) {
        Open();
        Loaded();
        if (c.ticketPage != nullptr) {
            browsers.Last()->FireVerifiedComplete(c.ticketPage);
        } else {
            browsers.Last()->FireNavigateError(u"https://base.test/host/login.ashx", c.status);
        }
        PumpMessages();
        // Stops the test before a wrong page is saved under this name.
        ASSERT_EQ(CCommonLoginServiceDialog::kPageError, dialog->CurrentPage()) << c.name;
        EXPECT_TRUE(Save(dialog->Hwnd(), c.name));
    }
}

TEST_F(LoginScreenshot, TourAndFinalPages) {
    Open();
    Loaded();
    browsers.Last()->FireVerifiedComplete(
        u"https://base.test/host/loginresult.aspx?hostid=4711&authcode=a%2Bb&useremail=ann%40mail.test&statuscode=0");
    PumpMessages();
    ASSERT_EQ(CCommonLoginServiceDialog::kPageTour, dialog->CurrentPage());
    for (int step = 0; step < 5; ++step) {
        EXPECT_TRUE(Save(dialog->Hwnd(), "page3-step" + std::to_string(step)));
        // Pressed after the picture, so step 0 is included; the fifth press finds the tour at its
        // end and stays there.
        Press(dialog->Next());
    }
    SendMessageW(dialog->Hwnd(), 30032, 0, 0);
    EXPECT_TRUE(Save(dialog->Hwnd(), "page3-launch"));
    // Sent to the same dialog after the installation's end, so the final page needs no second
    // sign-in.
    SendMessageW(dialog->Hwnd(), 30028, 0, 0);
    EXPECT_TRUE(Save(dialog->Hwnd(), "page4-install-failed"));
}

}  // namespace
}  // namespace vesku::app
