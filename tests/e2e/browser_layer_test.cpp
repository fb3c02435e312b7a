// The browser layer against the real browser (Debian's chromium, headless) and the fake service's login
// pages: start and quit, page loads and their events, cancels, new windows, failures, the proxy, a killed
// browser. Each test has a home of its own whose NSS database trusts the test CA (certutil), as
// scripts/run's scratch home does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/browser/browser.h"
#include "platform/gui/window/window.h"
#include "platform/time/clock.h"
#include "tests/e2e/browser_test_support.h"
#include "tests/support/fake_process.h"
#include "tests/support/gui/gui_test_support.h"
#include "tests/support/temp_dir.h"

namespace vesku::platform::gui {
namespace {

using vesku::test::FakeProcess;
using vesku::test::JsonLineMember;
using vesku::test::kBrowserPatienceMs;
using vesku::test::kLoginQuery;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// The events as the owner hears them; before-navigate answered by `decide` (default: go on).
class Owner : public IBrowserEvents {
public:
    void OnNavigateBegin() override { ++begins; }
    void OnBeforeNavigate(const BrowserBeforeNavigate& request) override {
        requests.push_back(request);
        const bool proceed = decide ? decide(request) : true;
        browser->AnswerBeforeNavigate(request.id, proceed);
    }
    void OnNavigateError(const BrowserNavigateError& error) override { errors.push_back(error); }
    void OnNavigateComplete(const BrowserNavigateComplete& complete) override { completes.push_back(complete); }
    void OnNewTargetClosed(const std::u16string& url) override { closedTargets.push_back(url); }
    void OnPageClosedItself() override { ++closedItself; }
    void OnPicture() override { ++pictures; }

    IBrowser* browser = nullptr;
    std::function<bool(const BrowserBeforeNavigate&)> decide;
    int begins = 0;
    std::vector<BrowserBeforeNavigate> requests;
    std::vector<BrowserNavigateError> errors;
    std::vector<BrowserNavigateComplete> completes;
    std::vector<std::u16string> closedTargets;
    int closedItself = 0;
    int pictures = 0;
};

// A /proc file of a process that may exit while it is read: reading it then fails with ESRCH, which
// here means "gone", never an error of the test.
std::string ReadProcFile(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return n < 0 ? std::string() : text;
}

// Pids of processes running with a profile under folder (the browser and its helpers).
std::vector<pid_t> BrowserProcessesUnder(const std::string& folder) {
    std::vector<pid_t> found;
    const std::string marker = "--user-data-dir=" + folder;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = ReadProcFile((entry.path() / "cmdline").string());
        if (cmdline.find(marker) != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// The browser's main process: the one of ours whose parent is this test.
pid_t BrowserMainProcess(const std::string& folder) {
    for (pid_t pid : BrowserProcessesUnder(folder)) {
        const std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == getpid()) return pid;
    }
    return 0;
}

class BrowserLayer : public testing::Test {
protected:
    void SetUp() override {
        test::RequireBrowserTools();
        if (HasFatalFailure()) return;
        test::UseHome(home_.path());
        profiles_ = (home_.path() / ".local/share/quorbel-vesku/browser-profiles").string();
        fake_ = std::make_unique<FakeProcess>("webservice");
        ASSERT_TRUE(fake_->Started()) << fake_->Error();
        base_ = JsonLineMember(fake_->ReadyLine(), "login_url");
        ASSERT_FALSE(base_.empty()) << fake_->ReadyLine();
        owner_.browser = nullptr;
    }

    void TearDown() override {
        browser_.reset();
        if (!profiles_.empty()) {
            EXPECT_TRUE(BrowserProcessesUnder(profiles_).empty());
        }
    }

    void TrustTestCa() { test::TrustCa(home_.path(), fake_->CaPem()); }

    void Make(const BrowserOptions& options = {}) {
        browser_ = CreateBrowser(&owner_, options);
        owner_.browser = browser_.get();
        browser_->Place(RECT{0, 0, 400, 300}, true);
    }

    bool PumpUntil(const std::function<bool()>& done) { return test::PumpUntil(done); }

    // What the owner heard, for failure messages.
    std::string Heard() const {
        std::string text;
        for (const auto& request : owner_.requests) text += "\n  before " + Narrow(request.url);
        for (const auto& complete : owner_.completes) text += "\n  complete " + Narrow(complete.url);
        for (const auto& error : owner_.errors) {
            text += "\n  error " + std::to_string(error.status) + " " + Narrow(error.url);
        }
        text += "\n  closed targets " + std::to_string(owner_.closedTargets.size()) + ", closed itself " +
                std::to_string(owner_.closedItself);
        return text;
    }

    bool CompleteAt(const std::string& pathPart, size_t from = 0) {
        return PumpUntil([&] {
            for (size_t i = from; i < owner_.completes.size(); ++i) {
                if (Narrow(owner_.completes[i].url).find(pathPart) != std::string::npos) return true;
            }
            return false;
        });
    }

    int Count(const std::string& key) {
        const std::string reply = fake_->Control(R"({"cmd":"login_requests"})");
        const size_t at = reply.find("\"" + key + "\": ");
        return at == std::string::npos ? 0 : std::atoi(reply.c_str() + at + key.size() + 4);
    }

    test::TempDir home_;
    std::string profiles_;
    std::unique_ptr<FakeProcess> fake_;
    std::string base_;
    Owner owner_;
    std::unique_ptr<IBrowser> browser_;
};

TEST_F(BrowserLayer, StartAndQuitLeaveNoProcessAndNoProfile) {
    Make();
    ASSERT_TRUE(browser_->Start());
    EXPECT_FALSE(BrowserProcessesUnder(profiles_).empty());
    ASSERT_EQ(1, std::distance(std::filesystem::directory_iterator(profiles_), {}));
    EXPECT_EQ(0700u, static_cast<unsigned>(std::filesystem::status(profiles_).permissions()) & 0777u);
    browser_->Quit();
    EXPECT_TRUE(BrowserProcessesUnder(profiles_).empty());
    EXPECT_EQ(0, std::distance(std::filesystem::directory_iterator(profiles_), {}));
    // Started again after a quit, and gone with the object.
    ASSERT_TRUE(browser_->Start());
    browser_.reset();
    EXPECT_TRUE(BrowserProcessesUnder(profiles_).empty());
    EXPECT_EQ(0, std::distance(std::filesystem::directory_iterator(profiles_), {}));
}

TEST_F(BrowserLayer, StaleProfileOfADeadRunIsRemovedAtTheNextStart) {
    std::filesystem::create_directories(profiles_ + "/p999999999-abcdef/Default");
    Make();
    ASSERT_TRUE(browser_->Start());
    EXPECT_FALSE(std::filesystem::exists(profiles_ + "/p999999999-abcdef"));
}

TEST_F(BrowserLayer, SignInReportsEachHopAndCompletesAtTheResultFromTheBaseHost) {
    TrustTestCa();
    fake_->Control(R"({"cmd":"seed","accounts":[{"email":"ann@example.test","password":"pw"}]})");
    fake_->Control(R"({"cmd":"login_fault","kind":"auto_submit","email":"ann@example.test","password":"pw"})");
    Make();
    browser_->Navigate(Wide(base_ + "/host/login.ashx?" + kLoginQuery));
    ASSERT_TRUE(CompleteAt("/host/loginresult.aspx")) << Heard();
    EXPECT_TRUE(owner_.errors.empty());
    // The form's GET, the form's POST, the redirect hop to the result.
    ASSERT_GE(owner_.requests.size(), 3u);
    EXPECT_NE(std::string::npos, Narrow(owner_.requests[0].url).find("/host/login.ashx?"));
    EXPECT_FALSE(owner_.requests[0].redirect);
    EXPECT_TRUE(owner_.requests[0].mainFrame);
    const BrowserBeforeNavigate& hop = owner_.requests.back();
    EXPECT_TRUE(hop.redirect);
    EXPECT_NE(std::string::npos, Narrow(hop.url).find("/host/loginresult.aspx?hostid="));
    const BrowserNavigateComplete& result = owner_.completes.back();
    EXPECT_EQ(200, result.status);
    EXPECT_EQ(u"https", result.scheme);
    EXPECT_EQ(u"127.0.0.1", result.host);
    EXPECT_EQ(std::stoi(JsonLineMember(fake_->ReadyLine(), "login_base").substr(10)), result.port);
    EXPECT_NE(std::string::npos, Narrow(result.url).find("authcode=L%2B"));
    // The title follows the document (the browser tells it after the load).
    EXPECT_TRUE(PumpUntil([&] { return browser_->Title() == u"Signed in"; })) << Narrow(browser_->Title());
    EXPECT_EQ(result.url, browser_->LocationUrl());
    EXPECT_GE(owner_.begins, 1);
    // Headless: the page's picture, in the page's marker colour. Under load the first picture can come
    // before the page's first paint (white): a later one shows it.
    BrowserPicture picture;
    const auto corner = [&] {
        return browser_->Picture(&picture) && picture.width == 400 && picture.height == 300
                   ? picture.pixels[static_cast<size_t>(picture.width) * 299 + 399]
                   : 0u;
    };
    EXPECT_TRUE(PumpUntil([&] { return corner() == 0x1FA37Cu; }))
        << picture.width << "x" << picture.height << " corner " << std::hex << corner();
}

TEST_F(BrowserLayer, CancelledRequestNeverReachesTheServer) {
    TrustTestCa();
    Make();
    owner_.decide = [](const BrowserBeforeNavigate& request) {
        return Narrow(request.url).find("/ping.html") == std::string::npos;
    };
    browser_->Navigate(Wide(base_ + "/ping.html"));
    ASSERT_TRUE(PumpUntil([&] { return !owner_.requests.empty(); }));
    // A later page loads, so the cancelled one has had every chance to go out.
    browser_->Navigate(Wide(base_ + "/errors/errorpage.aspx?id=1"));
    ASSERT_TRUE(CompleteAt("/errors/errorpage.aspx"));
    EXPECT_EQ(0, Count("base GET /ping.html"));
    EXPECT_EQ(1, Count("base GET /errors/errorpage.aspx"));
    // Our own cancel is no navigation error.
    EXPECT_TRUE(owner_.errors.empty());
}

TEST_F(BrowserLayer, ScriptOpenedWindowIsClosedAndReportedOnce) {
    TrustTestCa();
    fake_->Control(R"({"cmd":"login_fault","kind":"window_open"})");
    Make();
    browser_->Navigate(Wide(base_ + "/host/login.ashx?" + kLoginQuery));
    ASSERT_TRUE(CompleteAt("/host/login.ashx")) << Heard();
    // The browser lets a page open a window only after a user's gesture: a key press.
    ASSERT_TRUE(browser_->ForwardKey('A', 0));
    ASSERT_TRUE(PumpUntil([&] { return !owner_.closedTargets.empty(); }));
    browser_->Navigate(Wide(base_ + "/ping.html"));
    ASSERT_TRUE(CompleteAt("/ping.html"));
    EXPECT_EQ(1u, owner_.closedTargets.size());
}

TEST_F(BrowserLayer, FailuresAreReportedByMeaning) {
    // A port nobody listens on.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(0, bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length));
    close(probe);
    const std::string closed = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

    Make();
    // The test CA is not trusted yet: the fake's certificate does not verify.
    browser_->Navigate(Wide(base_ + "/ping.html"));
    ASSERT_TRUE(PumpUntil([&] { return owner_.errors.size() == 1; }));
    EXPECT_EQ(INET_E_INVALID_CERTIFICATE, owner_.errors[0].status);
    browser_->Navigate(Wide(closed));
    ASSERT_TRUE(PumpUntil([&] { return owner_.errors.size() == 2; }));
    EXPECT_EQ(INET_E_RESOURCE_NOT_FOUND, owner_.errors[1].status);
    EXPECT_EQ(Wide(closed), owner_.errors[1].url);
    // The browser's own error pages are never a completed page.
    for (const BrowserNavigateComplete& complete : owner_.completes) {
        EXPECT_EQ(std::string::npos, Narrow(complete.url).find("chrome-error")) << Narrow(complete.url);
        EXPECT_NE(Wide(closed), complete.url);
    }
}

TEST_F(BrowserLayer, MissingPageIsAnErrorWithItsStatusAndNoCompletion) {
    TrustTestCa();
    Make();
    browser_->Navigate(Wide(base_ + "/nowhere.html"));
    ASSERT_TRUE(PumpUntil([&] { return !owner_.errors.empty(); }));
    EXPECT_EQ(404, owner_.errors[0].status);
    browser_->Navigate(Wide(base_ + "/ping.html"));
    ASSERT_TRUE(CompleteAt("/ping.html"));
    for (const BrowserNavigateComplete& complete : owner_.completes) {
        EXPECT_EQ(std::string::npos, Narrow(complete.url).find("nowhere")) << Narrow(complete.url);
    }
    EXPECT_EQ(1u, owner_.errors.size());
}

TEST_F(BrowserLayer, KilledBrowserIsReportedAndTheNextNavigationStartsAnother) {
    TrustTestCa();
    fake_->Control(R"({"cmd":"login_fault","kind":"hold_ping"})");
    Make();
    browser_->Navigate(Wide(base_ + "/ping.html"));
    ASSERT_TRUE(
        PumpUntil([&] { return JsonLineMember(fake_->Control(R"({"cmd":"login_requests"})"), "held") == "1"; }));
    const pid_t main = BrowserMainProcess(profiles_);
    ASSERT_NE(0, main);
    ASSERT_EQ(0, kill(main, SIGKILL));
    ASSERT_TRUE(PumpUntil([&] { return !owner_.errors.empty(); }));
    EXPECT_EQ(INET_E_RESOURCE_NOT_FOUND, owner_.errors[0].status);
    EXPECT_TRUE(BrowserProcessesUnder(profiles_).empty());
    fake_->Control(R"({"cmd":"login_fault","clear":true})");
    fake_->Control(R"({"cmd":"login_release"})");
    browser_->Navigate(Wide(base_ + "/errors/errorpage.aspx?id=2"));
    ASSERT_TRUE(CompleteAt("/errors/errorpage.aspx"));
    EXPECT_NE(main, BrowserMainProcess(profiles_));
}

TEST_F(BrowserLayer, PageSwallowsExactlyTheReservedKeyCombinations) {
    // The page notes the key presses that reach it; 'Z' sends them home in a navigation.
    const std::string page =
        "data:text/html,<title>keys</title><script>const seen=[];document.addEventListener('keydown',e=>{"
        "if(e.keyCode===90){location.href='" +
        base_ +
        "/ping.html?keys='+seen.join('-');return;}"
        "seen.push((e.ctrlKey?'c':'')+(e.shiftKey?'s':'')+(e.altKey?'a':'')+e.keyCode);});</script>";
    TrustTestCa();
    Make();
    browser_->Navigate(Wide(page));
    ASSERT_TRUE(CompleteAt("data:text/html")) << Heard();
    const unsigned ctrl = kBrowserKeyCtrl, shift = kBrowserKeyShift;
    const std::pair<UINT, unsigned> keys[] = {
        // Near misses, which the page gets (ones that change nothing: Shift+F5 would reload it, and the
        // browser takes Ctrl+C as its copy command before the page hears it)...
        {0x25, shift},
        {0x08, shift},
        {'F', ctrl | shift},
        {0x09, 0},
        // ...and the fourteen the dialog keeps for itself.
        {0x08, 0},
        {0x25, 0},
        {0x27, 0},
        {0x74, 0},
        {0x74, ctrl},
        {0x75, 0},
        {0x09, ctrl},
        {0x09, ctrl | shift},
        {0x1B, 0},
        {'F', ctrl},
        {'L', ctrl},
        {'N', ctrl},
        {'O', ctrl},
        {'P', ctrl}};
    const size_t loaded = owner_.completes.size();
    for (const auto& [key, modifiers] : keys) ASSERT_TRUE(browser_->ForwardKey(key, modifiers));
    ASSERT_TRUE(browser_->ForwardKey('Z', 0));
    ASSERT_TRUE(CompleteAt("/ping.html?keys=", loaded)) << Heard();
    EXPECT_EQ(Wide(base_ + "/ping.html?keys=s37-s8-cs70-9"), owner_.completes[loaded].url) << Heard();
}

TEST_F(BrowserLayer, TypedCharactersReachTheFocusedFieldWhole) {
    // The field has the focus as the sign-in form's address field has; Enter sends its value home.
    // autofocus alone focuses at a later rendering step, which under load can come after the page's
    // load has been reported and the typing has begun: the script focuses the field before the load ends.
    const std::string page =
        "data:text/html;charset=utf-8,<title>typing</title><input id=e autofocus><script>"
        "document.getElementById('e').focus();"
        "document.addEventListener('keydown',e=>{if(e.keyCode===13)location.href='" +
        base_ + "/ping.html?typed='+encodeURIComponent(document.getElementById('e').value);});</script>";
    TrustTestCa();
    Make();
    browser_->Navigate(Wide(page));
    ASSERT_TRUE(CompleteAt("data:text/html")) << Heard();
    const size_t loaded = owner_.completes.size();
    ASSERT_TRUE(browser_->ForwardText(u"ann@example.com"));
    ASSERT_TRUE(browser_->ForwardText(u" \u00e9\U0001D11E"));
    ASSERT_TRUE(browser_->ForwardKey(VK_RETURN, 0));
    ASSERT_TRUE(CompleteAt("/ping.html?typed=", loaded)) << Heard();
    EXPECT_EQ(Wide(base_ + "/ping.html?typed=ann%40example.com%20%C3%A9%F0%9D%84%9E"), owner_.completes[loaded].url)
        << Heard();
}

class BrowserThroughProxy : public BrowserLayer {
protected:
    void StartProxy() {
        proxy_ = std::make_unique<FakeProcess>("proxy");
        ASSERT_TRUE(proxy_->Started()) << proxy_->Error();
        proxy_->Control(R"({"cmd":"configure","auth":["basic"],"users":{"carol":"s3cret"}})");
        BrowserOptions options;
        options.proxy.mode = BrowserProxyMode::kExplicit;
        options.proxy.server = "127.0.0.1:" + std::to_string(proxy_->Port());
        Make(options);
    }
    std::unique_ptr<FakeProcess> proxy_;
};

TEST_F(BrowserThroughProxy, ChallengeIsAnsweredWithTheOwnersCredentials) {
    TrustTestCa();
    StartProxy();
    browser_->SetProxyCredentials(u"carol", u"s3cret");
    browser_->Navigate(Wide(base_ + "/ping.html"));
    ASSERT_TRUE(CompleteAt("/ping.html")) << (owner_.errors.empty() ? 0 : owner_.errors[0].status);
    EXPECT_EQ(u"127.0.0.1", owner_.completes.back().host);
    const std::string counts = proxy_->Control(R"({"cmd":"stats"})");
    EXPECT_NE(std::string::npos, counts.find("\"accepted\": ")) << counts;
    EXPECT_EQ(std::string::npos, counts.find("\"accepted\": 0")) << counts;
    EXPECT_EQ(1, Count("base GET /ping.html"));
}

TEST_F(BrowserThroughProxy, RefusedOrMissingCredentialsEndInA407) {
    TrustTestCa();
    StartProxy();
    browser_->Navigate(Wide(base_ + "/ping.html"));
    ASSERT_TRUE(PumpUntil([&] { return !owner_.errors.empty(); }));
    EXPECT_EQ(407, owner_.errors[0].status);
    browser_->SetProxyCredentials(u"carol", u"wrong");
    browser_->Navigate(Wide(base_ + "/ping.html?again"));
    ASSERT_TRUE(PumpUntil([&] { return owner_.errors.size() == 2; }));
    EXPECT_EQ(407, owner_.errors[1].status);
    EXPECT_EQ(0, Count("base GET /ping.html"));
}

}  // namespace
}  // namespace vesku::platform::gui
