#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gui/browser/browser_internal.h"
#include "platform/gui/window/window.h"
#include "platform/time/clock.h"
#include "tests/support/gui/gui_test_support.h"
#include "tests/support/temp_dir.h"

namespace vesku::platform::gui::detail {
namespace {

bool Has(const std::vector<std::string>& args, const std::string& arg) {
    return std::find(args.begin(), args.end(), arg) != args.end();
}

std::vector<std::string> ProxyFlags(const std::vector<std::string>& args) {
    std::vector<std::string> flags;
    for (const std::string& arg : args) {
        if (arg.rfind("--proxy", 0) == 0 || arg == "--no-proxy-server") flags.push_back(arg);
    }
    return flags;
}

TEST(BrowserArguments, ProxyModesBecomeTheBrowsersFlags) {
    struct Case {
        const char* name;
        BrowserProxy proxy;
        std::vector<std::string> flags;
    };
    const Case cases[] = {
        {"direct", {BrowserProxyMode::kDirect, "ignored:1", "", ""}, {"--no-proxy-server"}},
        {"explicit",
         {BrowserProxyMode::kExplicit, "proxy.test:3128", "", ""},
         {"--proxy-server=proxy.test:3128", "--proxy-bypass-list=<-loopback>"}},
        {"explicit without a server", {BrowserProxyMode::kExplicit, "", "", ""}, {"--no-proxy-server"}},
        {"automatic script",
         {BrowserProxyMode::kAutomatic, "", "", "http://wpad.test/proxy.pac"},
         {"--proxy-pac-url=http://wpad.test/proxy.pac"}},
        {"automatic server",
         {BrowserProxyMode::kAutomatic, "proxy.test:8080", "localhost;*.local", ""},
         {"--proxy-server=proxy.test:8080", "--proxy-bypass-list=localhost;*.local"}},
        {"automatic, nothing found", {BrowserProxyMode::kAutomatic, "", "", ""}, {"--no-proxy-server"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.flags, ProxyFlags(BrowserArguments("/usr/bin/chromium", "/p", c.proxy, true, false)));
    }
}

TEST(BrowserArguments, TheBrowserDoesNothingOnItsOwnAndTheSandboxGoesOnlyForRoot) {
    const auto user = BrowserArguments("/usr/bin/chromium", "/home/u/p", {}, true, false);
    EXPECT_EQ("/usr/bin/chromium", user.front());
    for (const char* flag :
         {"--remote-debugging-pipe", "--user-data-dir=/home/u/p", "--no-first-run", "--disable-background-networking",
          "--disable-component-update", "--disable-sync", "--disable-extensions", "--disable-quic", "--headless"}) {
        EXPECT_TRUE(Has(user, flag)) << flag;
    }
    EXPECT_FALSE(Has(user, "--no-sandbox"));
    EXPECT_FALSE(Has(user, "--test-type"));
    EXPECT_EQ("about:blank", user.back());
    const auto root = BrowserArguments("/usr/bin/chromium", "/p", {}, true, true);
    EXPECT_TRUE(Has(root, "--no-sandbox"));
    EXPECT_TRUE(Has(root, "--test-type"));  // no sandbox warning bar inside the dialog
    // Under X: its own window on an empty page, never headless.
    const auto shown = BrowserArguments("/usr/bin/chromium", "/p", {}, false, false);
    EXPECT_FALSE(Has(shown, "--headless"));
    EXPECT_EQ("--app=data:text/html,", shown.back());
}

// The profile's password manager is off before the browser starts: a typed password is never offered
// for saving nor kept. The file is the owner's only.
TEST(BrowserProfile, PreferencesTurnThePasswordManagerOff) {
    test::TempDir profile;
    ASSERT_TRUE(WriteProfilePreferences(profile.path().string()));
    const std::filesystem::path file = profile.path() / "Default" / "Preferences";
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json::Value preferences;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream stream(text);
    ASSERT_TRUE(Json::parseFromStream(builder, stream, &preferences, &errors)) << errors << text;
    EXPECT_FALSE(preferences["credentials_enable_service"].asBool());
    EXPECT_FALSE(preferences["profile"]["password_manager_enabled"].asBool());
    struct stat status {};
    ASSERT_EQ(0, stat(file.c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 0777u);
    // A profile folder that is gone: reported, not a crash.
    EXPECT_FALSE(WriteProfilePreferences((profile.path() / "missing" / "p").string()));
}

}  // namespace
}  // namespace vesku::platform::gui::detail

namespace vesku::platform::gui::detail {
namespace {

class FailureEvents : public IBrowserEvents {
public:
    void OnBeforeNavigate(const BrowserBeforeNavigate& request) override {
        browser->AnswerBeforeNavigate(request.id, true);
    }
    void OnNavigateError(const BrowserNavigateError& error) override { errors.push_back(error); }
    IBrowser* browser = nullptr;
    std::vector<BrowserNavigateError> errors;
};

// The stand-in program (testdata/chromium) first on PATH, in a fresh home, behaving as `mode` says; the log
// it writes a line to at each start is returned.
std::filesystem::path UseStandIn(const test::TempDir& home, const char* mode) {
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    setenv("PATH", (std::string(VESKU_BROWSER_STANDIN_DIR) + ":/usr/bin:/bin").c_str(), 1);
    const auto log = home.path() / "starts.log";
    setenv("STANDIN_LOG", log.c_str(), 1);
    setenv("STANDIN_MODE", mode, 1);
    return log;
}

int LinesIn(const std::filesystem::path& file) {
    std::ifstream in(file);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

// A stand-in program on the pipe (testdata/chromium) that misbehaves at the first navigation: the browser
// fails, the owner hears a transport failure, nothing crashes, and the next navigation starts another.
TEST(ChildBrowser, ProtocolFaultsFailTheBrowserAndTheNextNavigationStartsAnother) {
    test::TempDir home;
    const auto log = UseStandIn(home, "");
    for (const char* mode : {"oversized", "malformed", "cut", "unknown", "exit"}) {
        SCOPED_TRACE(mode);
        std::filesystem::remove(log);
        setenv("STANDIN_MODE", mode, 1);
        FailureEvents events;
        auto browser = CreateBrowser(&events, BrowserOptions{});
        events.browser = browser.get();
        browser->Navigate(u"https://base.test/");
        ASSERT_EQ(1, LinesIn(log));
        const ULONGLONG deadline = GetTickCount64() + 60000;
        while (events.errors.empty() && GetTickCount64() < deadline) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
            test::PumpMessages();
        }
        ASSERT_EQ(1u, events.errors.size());
        EXPECT_EQ(INET_E_RESOURCE_NOT_FOUND, events.errors[0].status);
        setenv("STANDIN_MODE", "", 1);
        browser->Navigate(u"https://base.test/again");
        EXPECT_EQ(2, LinesIn(log));
        browser.reset();
        EXPECT_EQ(0, std::distance(std::filesystem::directory_iterator(home.path() /
                                                                       ".local/share/quorbel-vesku/browser-profiles"),
                                   {}));
    }
}

// A picture the browser never answers (its renderer changed while it was taken) does not leave the page
// without one: it is asked for again; and a late answer to the first does not replace the newer picture.
TEST(ChildBrowser, APictureWithoutAnAnswerIsAskedForAgain) {
    struct PictureEvents : FailureEvents {
        void OnPicture() override { ++pictures; }
        int pictures = 0;
    };
    for (const char* mode : {"lost-picture", "late-picture"}) {
        SCOPED_TRACE(mode);
        test::TempDir home;
        const auto log = UseStandIn(home, mode);
        PictureEvents events;
        auto browser = CreateBrowser(&events, BrowserOptions{});
        events.browser = browser.get();
        browser->Navigate(u"https://base.test/");
        const ULONGLONG deadline = GetTickCount64() + 60000;
        ULONGLONG settled = 0;  // a while after the first picture, for any late answer to arrive
        while (GetTickCount64() < (settled != 0 ? settled : deadline)) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
            test::PumpMessages();
            if (settled == 0 && events.pictures != 0) settled = GetTickCount64() + 500;
        }
        EXPECT_EQ(1, events.pictures);
        BrowserPicture picture;
        ASSERT_TRUE(browser->Picture(&picture));
        EXPECT_EQ(1, picture.width);
        EXPECT_EQ(3, LinesIn(log));  // the start and two pictures
        EXPECT_TRUE(events.errors.empty());
    }
    setenv("STANDIN_MODE", "", 1);
}

// The processes whose command line holds `text`, in either form (arguments apart or joined by blanks).
std::vector<pid_t> ProcessesHolding(const std::string& text) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(text) != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// A helper of the browser whose command line was rewritten as one string (as the real program's helpers
// do) and that does not end with the browser is ended with it, before its profile goes.
TEST(ChildBrowser, AHelperThatOutlivesTheBrowserIsEndedWithIt) {
    test::TempDir home;
    UseStandIn(home, "");
    setenv("STANDIN_HELPER", "1", 1);
    const std::string profiles = (home.path() / ".local/share/quorbel-vesku/browser-profiles").string();
    const std::string marker = "--user-data-dir=" + profiles;
    FailureEvents events;
    auto browser = CreateBrowser(&events, BrowserOptions{});
    events.browser = browser.get();
    browser->Navigate(u"https://base.test/");
    const ULONGLONG deadline = GetTickCount64() + 60000;
    while (ProcessesHolding(marker + "/p").size() < 2 && GetTickCount64() < deadline) usleep(20000);
    unsetenv("STANDIN_HELPER");
    const std::vector<pid_t> started = ProcessesHolding(marker + "/p");
    ASSERT_EQ(2u, started.size()) << "the stand-in and its helper";
    browser.reset();
    const std::vector<pid_t> left = ProcessesHolding(marker);
    for (pid_t pid : left) kill(pid, SIGKILL);
    EXPECT_TRUE(left.empty()) << "a helper outlived the browser";
    EXPECT_EQ(0, std::distance(std::filesystem::directory_iterator(profiles), {}));
}

TEST(ChildBrowser, MissingProgramFailsTheStartAndTheNavigationHearsItFromTheLoop) {
    test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("PATH", home.path().c_str(), 1);
    EXPECT_FALSE(IsBrowserAvailable());
    FailureEvents events;
    auto browser = CreateBrowser(&events, BrowserOptions{});
    events.browser = browser.get();
    EXPECT_FALSE(browser->Start());
    browser->Navigate(u"https://base.test/");
    EXPECT_TRUE(events.errors.empty());  // never inside the call
    test::PumpMessages();
    ASSERT_EQ(1u, events.errors.size());
    EXPECT_EQ(INET_E_RESOURCE_NOT_FOUND, events.errors[0].status);
    EXPECT_EQ(u"https://base.test/", events.errors[0].url);
}

}  // namespace
}  // namespace vesku::platform::gui::detail
