// The login-service dialog with the real browser (Debian's chromium, headless) against the fake service's
// login pages: a user types an account and password into the service's form, the service registers this
// computer and sends the browser to its result page, and the dialog hands host id and auth code to the
// engine and starts the installation. Pages that leave the service, plain HTTP and a forged result store
// nothing and end on the error page. Each test has a home of its own whose NSS database trusts the test CA.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/windows/login/login_dialog.h"
#include "app/windows/login/login_test_support.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/window.h"
#include "platform/time/clock.h"
#include "runtime/text/messages.h"
#include "tests/e2e/browser_test_support.h"
#include "tests/support/capture_log.h"
#include "tests/support/fake_process.h"
#include "tests/support/gui/gui_test_support.h"
#include "tests/support/temp_dir.h"

namespace vesku::app {
namespace {

using vesku::test::FakeProcess;
using vesku::test::JsonLineMember;
using vesku::test::kLoginQuery;

// Typed with the keys a user presses (letters and digits need no layout), so the form gets them as typed.
const char kAccount[] = "ann7@example.test";
const char kPassword[] = "pw42secret";

class ServiceRegistration : public test::FakeRegistration {
public:
    bool RegisterHostWithForm(TJUXStringA& query) override {
        query = TJUXStringA(kLoginQuery);
        return true;
    }
};

// The application's side, signing in at the fake's login listener.
class ServiceHost : public test::FakeHost {
public:
    explicit ServiceHost(std::string base) : base_(std::move(base)) {}
    IFSRegistration* Registration() override { return &service; }
    TJUXStringW ClsBaseUrl() override { return TJUXStringW::FromUtf8(base_.c_str(), -1); }
    ServiceRegistration service;

private:
    std::string base_;
};

class LoginDialogWithBrowser : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u"")); }

    void SetUp() override {
        vesku::test::RequireBrowserTools();
        if (HasFatalFailure()) return;
        vesku::test::UseHome(home_.path());
        ResetForceFailCountersForTesting();
        fake_ = std::make_unique<FakeProcess>("webservice");
        ASSERT_TRUE(fake_->Started()) << fake_->Error();
        base_ = JsonLineMember(fake_->ReadyLine(), "login_base");
        ASSERT_FALSE(base_.empty()) << fake_->ReadyLine();
        vesku::test::TrustCa(home_.path(), fake_->CaPem());
        if (HasFatalFailure()) return;
        fake_->Control(std::string(R"({"cmd":"seed","accounts":[{"email":")") + kAccount + R"(","password":")" +
                       kPassword + R"("}]})");
        host_ = std::make_unique<ServiceHost>(base_);
    }

    void TearDown() override {
        dialog_.reset();
        vesku::test::PumpMessages();
    }

    bool PumpUntil(const std::function<bool()>& done) { return vesku::test::PumpUntil(done); }

    int Count(const std::string& key) {
        const std::string reply = fake_->Control(R"({"cmd":"login_requests"})");
        const size_t at = reply.find("\"" + key + "\": ");
        return at == std::string::npos ? 0 : std::atoi(reply.c_str() + at + key.size() + 4);
    }

    // Opens the dialog, lets its browser start and presses "get started": the service's form loads.
    void OpenAndStart() {
        dialog_ = std::make_unique<CCommonLoginServiceDialog>(host_.get());
        ASSERT_NE(nullptr, dialog_->Create(nullptr));
        SetWindowPos(dialog_->Hwnd(), nullptr, 40, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_SHOWWINDOW);
        vesku::test::PumpMessages();  // the browser panel
        ASSERT_NE(nullptr, dialog_->Panel());
        dialog_->JoinParameterThread();
        vesku::test::PumpMessages();
        // No proxy: the preparation's answer, as the application's probe gives it on a direct line.
        SendMessageW(dialog_->Hwnd(), kMsgLoginProxyReady, 0, 0);
        vesku::test::PumpMessages();
        SendMessageW(dialog_->GetStarted().Hwnd(), WM_KEYDOWN, VK_RETURN, 0);
        vesku::test::PumpMessages();
    }

    // A key press as the dialog's message loop hands it on (the dialog decides what reaches the page).
    void Press(UINT key) {
        MSG msg{dialog_->Hwnd(), WM_KEYDOWN, key, 0, 0, {0, 0}};
        dialog_->ProcessMessage(&msg);
        vesku::test::PumpMessages();
    }
    // Typing as a keyboard does: each key's press, then the character it typed ("@" is Shift+2, "." its
    // own key).
    void Type(const std::string& text) {
        for (const char c : text) {
            Press(static_cast<UINT>(c >= 'a' && c <= 'z' ? c - 32 : c == '@' ? '2' : c == '.' ? 0xBE : c));
            MSG msg{dialog_->Hwnd(), WM_CHAR, static_cast<WPARAM>(static_cast<unsigned char>(c)), 0, 0, {0, 0}};
            dialog_->ProcessMessage(&msg);
            vesku::test::PumpMessages();
        }
    }

    // The dialog as the screen shows it, to <build>/screenshots/login/<name>.png.
    bool Save(const std::string& name) {
        UpdateWindow(dialog_->Hwnd());
        vesku::test::PumpMessages();
        RECT r{};
        GetWindowRect(dialog_->Hwnd(), &r);
        const auto image =
            platform::gui::ComposeArea(RECT{r.left - 16, r.top - 16, r.right + 16, r.bottom + 16}, nullptr);
        if (image.width <= 0) return false;
        std::vector<uint8_t> rgb;
        rgb.reserve(image.pixels.size() * 3);
        for (const uint32_t p : image.pixels) {
            rgb.insert(rgb.end(),
                       {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)});
        }
        return vesku::test::WritePng(vesku::test::ScreenshotPath("login/" + name + ".png"), image.width, image.height,
                                     rgb);
    }

    std::string Log() const {
        std::string all;
        for (const std::string& line : log_.Lines()) all += line;
        return all;
    }

    vesku::test::TempDir home_;
    vesku::test::CaptureLog log_;
    std::unique_ptr<FakeProcess> fake_;
    std::string base_;
    std::unique_ptr<ServiceHost> host_;
    std::unique_ptr<CCommonLoginServiceDialog> dialog_;
};

TEST_F(LoginDialogWithBrowser, TypedSignInRegistersTheHostAndStartsTheInstallation) {
    OpenAndStart();
    // The form has loaded once the browser tells its title.
    ASSERT_TRUE(PumpUntil([&] {
        const platform::gui::IBrowser* browser = dialog_->Panel()->Browser();
        return browser != nullptr && browser->Title() == u"Sign in";
    })) << Log();
    EXPECT_EQ(CCommonLoginServiceDialog::kPageBrowser, dialog_->CurrentPage());
    EXPECT_EQ(1, Count("base GET /host/login.ashx"));
    platform::gui::BrowserPicture empty;
    ASSERT_TRUE(PumpUntil([&] { return dialog_->Panel()->Browser()->Picture(&empty); }));
    // The form's first field has the focus; Tab moves to the password, Return sends the form.
    Type(kAccount);
    Press(VK_TAB);
    Type(kPassword);
    // The browser page with the service's form as typed (the panel paints the browser's last picture).
    // The browser paints each key press a little later; the picture is for a person, so it waits for the
    // last key's picture only as long as a person would.
    EXPECT_TRUE(PumpUntil([&] {
        platform::gui::BrowserPicture now;
        return dialog_->Panel()->Browser()->Picture(&now) && now.pixels != empty.pixels;
    }));
    const ULONGLONG settle = GetTickCount64() + 1500;
    PumpUntil([&] { return GetTickCount64() >= settle; });
    Save("browser-page-real-form");
    Press(VK_RETURN);
    ASSERT_TRUE(PumpUntil([&] { return dialog_->Finished(); })) << Log();
    EXPECT_EQ(1, Count("base POST /host/login.ashx"));
    ASSERT_TRUE(dialog_->Succeeded()) << Log();

    // The host the service registered is the one the engine was given, with its auth code.
    const std::string state = fake_->Control(R"({"cmd":"state"})");
    ASSERT_EQ(1u, host_->service.stored.size());
    const std::string& stored = host_->service.stored[0];
    const size_t bar1 = stored.find('|'), bar2 = stored.rfind('|');
    ASSERT_NE(bar1, bar2) << stored;
    const std::string email = stored.substr(0, bar1);
    const std::string authCode = stored.substr(bar1 + 1, bar2 - bar1 - 1);
    const std::string hostId = stored.substr(bar2 + 1);
    EXPECT_EQ(kAccount, email);
    ASSERT_EQ(0u, authCode.rfind("L+", 0)) << authCode;  // decoded: the service wrote "L%2B..."
    EXPECT_NE(std::string::npos, state.find("\"" + hostId + "\": {")) << state;
    EXPECT_NE(std::string::npos, state.find("\"auth_code\": \"" + authCode + "\"")) << state;
    EXPECT_NE(std::string::npos, state.find("\"pub_hash\": \"ABABABAB")) << state;
    EXPECT_NE(std::string::npos, state.find(std::string("\"account\": \"") + kAccount + "\"")) << state;

    EXPECT_EQ(CCommonLoginServiceDialog::kPageTour, dialog_->CurrentPage());
    Save("tour-after-real-sign-in");
    EXPECT_EQ(std::vector<std::string>{std::string("install ") + kAccount}, host_->calls);
    // The log shows the result address, but neither the auth code nor the password.
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("authcode=***")) << log;
    EXPECT_EQ(std::string::npos, log.find(authCode.substr(2))) << log;
    EXPECT_EQ(std::string::npos, log.find(kPassword)) << log;
}

// Pages the sign-in must not go through: each ends on the error page with nothing stored.
TEST_F(LoginDialogWithBrowser, LeavingTheServiceOrAForgedResultStoresNothing) {
    struct Case {
        const char* knob;
        const char* shouldNotReach;  // a request the fake must never see (none: "")
        uint32_t title;              // the error page's title: no page had loaded yet, or "Login failed"
    } cases[] = {
        {"plain_http", "plain GET /host/login.ashx", 211},
        {"redirect_foreign", "foreign GET /host/login.ashx", 211},
        // The forged result address is requested (the fake answers it 404); only a served page counts.
        {"forged_result", "", 168},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.knob);
        fake_->Control(R"({"cmd":"login_fault","clear":true})");
        fake_->Control(R"({"cmd":"login_requests","clear":true})");
        fake_->Control(std::string(R"({"cmd":"login_fault","kind":")") + c.knob + R"("})");
        fake_->Control(std::string(R"({"cmd":"login_fault","kind":"auto_submit","email":")") + kAccount +
                       R"(","password":")" + kPassword + R"("})");
        host_ = std::make_unique<ServiceHost>(base_);
        OpenAndStart();
        ASSERT_TRUE(PumpUntil([&] { return dialog_->Finished(); })) << Log();
        EXPECT_FALSE(dialog_->Succeeded());
        EXPECT_TRUE(host_->service.stored.empty());
        EXPECT_TRUE(host_->calls.empty());
        EXPECT_EQ(CCommonLoginServiceDialog::kPageError, dialog_->CurrentPage());
        const TJUXStringW title = JUXLoadMessage(c.title);
        EXPECT_EQ(std::u16string(title.CStr(), static_cast<size_t>(title.GetLength())), dialog_->ErrorTitle());
        Save(std::string("error-after-") + c.knob);
        if (*c.shouldNotReach != '\0') {
            EXPECT_EQ(0, Count(c.shouldNotReach));
        }
        dialog_.reset();
        vesku::test::PumpMessages();
    }
}

}  // namespace
}  // namespace vesku::app
