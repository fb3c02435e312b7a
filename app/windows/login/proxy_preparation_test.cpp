/*
 * Runs CProxyPreparation on its own thread against a scripted probe and a fake host, and checks
 * what it sends, asks, stores and posts. The test thread plays the GUI thread: two test windows
 * stand in for the login dialog and the browser panel, and their handlers record the messages they
 * receive. A test fills the host's fields, calls Start(), and lets RunToEnd() pump messages until
 * the ready message has come and the thread is joined. After that the recorded vectors can be
 * compared without a lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "app/windows/login/browser_panel.h"
#include "platform/gui/window/input.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::app {
namespace {

using vesku::test::CreateTestWindow;
using vesku::test::PumpMessages;

// A probe that answers from a script (the last answer repeats) and records what it was given.
class ScriptedProbe : public IProxyProbe {
public:
    // The script is taken by value, so a probe uses up its own copy. The list behind sent belongs
    // to the host and must outlive the probe.
    ScriptedProbe(std::deque<DWORD> answers, std::vector<std::string>* sent)
        : m_answers(std::move(answers)), m_sent(sent) {}
    ProxyProbeAttempt Send(const TJUXSecureStringW* user, const TJUXSecureStringW*) override {
        // An attempt without a user is written down as "-", which lets a test tell it from one
        // made with a name.
        m_sent->push_back(user != nullptr ? TJUXStringA::ConvertWideUtf8(TJUXStringW(user->CStr())).CStr() : "-");
        ProxyProbeAttempt attempt;
        // The script must not be empty, since front() is read unconditionally. {407, 200} answers
        // 407, then 200 for each further call, because the last entry is not popped.
        attempt.status = m_answers.front();
        if (m_answers.size() > 1) m_answers.pop_front();
        // A 407 carries the proxy's address, which the prompt test later expects back as
        // "proxy.test:3128".
        if (attempt.status == 407) {
            attempt.proxyHost = "proxy.test";
            attempt.proxyPort = 3128;
        }
        return attempt;
    }

private:
    std::deque<DWORD> m_answers;
    std::vector<std::string>* m_sent;
};

class FakePreparationHost : public IProxyPreparationHost {
public:
    std::deque<DWORD> answers{200};
    std::vector<std::string> sent;  // the user name given to each attempt ("-": none)
    ProxyPreparationConfig config;
    // Atomic because the preparation's thread may read it while the test thread owns the host.
    std::atomic<bool> exiting{false};
    HWND promptWindow = nullptr;
    std::vector<std::string> stored;

    ProxyPreparationConfig ReadConfig() override { return config; }
    std::unique_ptr<IProxyProbe> MakeProbe(const ProxyPreparationConfig&) override {
        // Passing answers copies it, so a second preparation on the same host meets the script
        // from its first entry again.
        return std::make_unique<ScriptedProbe>(answers, &sent);
    }
    bool IsExiting() override { return exiting.load(); }
    HWND PromptWindow(HWND dialog) override { return promptWindow != nullptr ? promptWindow : dialog; }
    void StoreCredentials(const ProxyCredentialsRequest& answer) override {
        stored.push_back(std::string(answer.remember ? "remember " : "forget ") +
                         TJUXStringA::ConvertWideUtf8(TJUXStringW(answer.userName.CStr())).CStr());
    }
};

class ProxyPreparationTest : public ::testing::Test {
protected:
    void SetUp() override {
        CJUXLockedHeap::Init();  // the tests make credentials of their own
        // The record of tried saved credentials outlives a single preparation, so without this
        // reset a test's outcome would depend on the tests run before it.
        CProxyPreparation::ResetSavedCredentialsTriedForTesting();
        dialog = CreateTestWindow(
            0, WS_OVERLAPPED, nullptr, [this](HWND, UINT m, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
                // The range test relies on the ready message having the highest number of the
                // group and the prompt's begin the lowest.
                if (m >= kMsgLoginProxyPromptBegins && m <= kMsgLoginProxyReady) {
                    dialogMessages.push_back(m);
                    return 0;
                }
                // The request is lent by the thread that asks, so it is filled in here but not
                // freed. The thread id is kept to prove that the question reached the GUI thread.
                if (m == kMessageProxyCredentials) {
                    prompts.push_back(std::this_thread::get_id());
                    auto* request = reinterpret_cast<ProxyCredentialsRequest*>(lp);
                    promptHost = std::string(request->host.CStr()) + ":" + std::to_string(request->port);
                    if (answerPrompt) {
                        request->userName = TJUXSecureStringW(u"typed");
                        request->password = TJUXSecureStringW(u"secret");
                        request->remember = rememberAnswer;
                        request->answered = true;
                    }
                    // Set with or without an answer, because the asking side waits for it. It
                    // comes last so that the fields are complete when the waiter reads them.
                    request->answeredEvent.Set();
                    return 0;
                }
                return std::nullopt;
            });
        panel = CreateTestWindow(
            0, WS_OVERLAPPED, nullptr, [this](HWND, UINT m, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
                if (m == kMsgLoginNavigate) {
                    // The posted message hands over a heap record, and the unique_ptr frees it
                    // when the handler returns.
                    std::unique_ptr<LoginNavigationRequest> request(reinterpret_cast<LoginNavigationRequest*>(lp));
                    panelMessages.push_back(std::string("navigate ") +
                                            TJUXStringA::ConvertWideUtf8(TJUXStringW(request->url.c_str())).CStr());
                    return 0;
                }
                if (m == kMsgPanelProxyCredentials) {
                    std::unique_ptr<ProxyCredentialsForBrowser> credentials(
                        reinterpret_cast<ProxyCredentialsForBrowser*>(lp));
                    panelMessages.push_back(std::string("credentials ") +
                                            TJUXStringA::ConvertWideUtf8(TJUXStringW(credentials->user.CStr())).CStr());
                    return 0;
                }
                return std::nullopt;
            });
        preparation.SetWindows(panel, dialog);
    }
    void TearDown() override {
        // The thread must be finished before its target windows go. The pump then lets the
        // handlers free records still queued, which destroying the windows would discard unfreed.
        preparation.Join();
        PumpMessages();
        DestroyWindow(panel);
        DestroyWindow(dialog);
    }
    // Serves the GUI thread (sent prompts, posted answers) until the preparation posted 30022.
    void RunToEnd() {
        // Pumping has to come before Join(): a prompt sent from the other thread is delivered only
        // while this one handles messages. The bound ends the loop if the ready message never
        // comes.
        for (long spins = 0; spins < 50000000; ++spins) {
            PumpMessages();
            if (!dialogMessages.empty() && dialogMessages.back() == kMsgLoginProxyReady) break;
            std::this_thread::yield();
        }
        preparation.Join();
        // Collects what the thread posted after the ready message, such as a navigation.
        PumpMessages();
    }

    FakePreparationHost host;
    CProxyPreparation preparation;
    HWND dialog = nullptr;
    HWND panel = nullptr;
    std::vector<UINT> dialogMessages;
    std::vector<std::string> panelMessages;
    std::vector<std::thread::id> prompts;
    std::string promptHost;
    bool answerPrompt = true;
    bool rememberAnswer = false;
};

TEST_F(ProxyPreparationTest, DirectConnectionProbesOnceAndReportsReady) {
    host.config.mode = 0;
    preparation.Start(&host);
    RunToEnd();
    EXPECT_EQ(std::vector<std::string>{"-"}, host.sent);
    EXPECT_EQ(std::vector<UINT>{kMsgLoginProxyReady}, dialogMessages);
    EXPECT_TRUE(prompts.empty());
}

// Five refusals in numbers: attempt 1 goes without a user and leads to the prompt, attempts 2 to 5
// send "typed", and the fifth 407 ends the run. The browser panel and the host get the credentials
// once, not once per attempt.
TEST_F(ProxyPreparationTest, ProxyRefusingFiveTimesEndsThePreparation) {
    host.answers = {407};
    preparation.Start(&host);
    RunToEnd();
    // The first 407 asks (on this, the GUI thread); the four more reuse the answer.
    EXPECT_EQ((std::vector<std::string>{"-", "typed", "typed", "typed", "typed"}), host.sent);
    ASSERT_EQ(1u, prompts.size());
    EXPECT_EQ(std::this_thread::get_id(), prompts[0]);
    EXPECT_EQ("proxy.test:3128", promptHost);
    EXPECT_EQ((std::vector<UINT>{kMsgLoginProxyPromptBegins, kMsgLoginProxyPromptEnds, kMsgLoginProxyReady}),
              dialogMessages);
    EXPECT_EQ(std::vector<std::string>{"credentials typed"}, panelMessages);
    EXPECT_EQ(std::vector<std::string>{"forget typed"}, host.stored);
}

// The saved pair answers the first 407 and is not stored again, so host.stored ends up holding
// just the typed answer of the second run.
TEST_F(ProxyPreparationTest, SavedCredentialsOncePerProcessThenThePrompt) {
    host.answers = {407, 200};
    host.config.needsPassword = true;
    host.config.savedUser = TJUXStringW(u"saved");
    host.config.savedPassword = TJUXSecureStringW(u"pw");
    preparation.Start(&host);
    RunToEnd();
    EXPECT_EQ((std::vector<std::string>{"-", "saved"}), host.sent);
    EXPECT_TRUE(prompts.empty());

    // A second preparation in this process asks instead, and "remember" stores the answer.
    host.sent.clear();
    // Must be emptied before the second Start(), or RunToEnd() would take the first run's ready
    // message for the new one.
    dialogMessages.clear();
    rememberAnswer = true;
    preparation.Start(&host);
    RunToEnd();
    EXPECT_EQ((std::vector<std::string>{"-", "typed"}), host.sent);
    EXPECT_EQ(1u, prompts.size());
    EXPECT_EQ(std::vector<std::string>{"remember typed"}, host.stored);
}

TEST_F(ProxyPreparationTest, TheMainWindowAsksWhenItExists) {
    std::vector<UINT> mainMessages;
    HWND main =
        CreateTestWindow(0, WS_OVERLAPPED, nullptr, [&](HWND, UINT m, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
            if (m != kMessageProxyCredentials) return std::nullopt;
            mainMessages.push_back(m);
            // Setting the event while leaving the request unfilled is how a cancelled prompt looks
            // to the preparation.
            reinterpret_cast<ProxyCredentialsRequest*>(lp)->answeredEvent.Set();
            return 0;
        });
    host.promptWindow = main;
    host.answers = {407};
    preparation.Start(&host);
    RunToEnd();
    EXPECT_EQ(std::vector<UINT>{kMessageProxyCredentials}, mainMessages);
    EXPECT_TRUE(prompts.empty());
    // Cancelled: no credentials, the preparation ends after that one attempt.
    EXPECT_EQ(std::vector<std::string>{"-"}, host.sent);
    DestroyWindow(main);
}

// The begin and end messages still come as a pair although no question is put in between.
TEST_F(ProxyPreparationTest, WhileExitingA407EndsWithoutAsking) {
    host.answers = {407};
    host.exiting = true;
    preparation.Start(&host);
    RunToEnd();
    EXPECT_EQ(std::vector<std::string>{"-"}, host.sent);
    EXPECT_TRUE(prompts.empty());
    EXPECT_EQ((std::vector<UINT>{kMsgLoginProxyPromptBegins, kMsgLoginProxyPromptEnds, kMsgLoginProxyReady}),
              dialogMessages);
}

// One window plays both roles here, so a single list shows the order between the ready message and
// the navigation.
TEST(ProxyPreparationConcurrent, ANavigationParkedBeforeTheThreadRunsArrivesAtTheEnd) {
    std::vector<std::string> order;
    HWND window =
        CreateTestWindow(0, WS_OVERLAPPED, nullptr, [&](HWND, UINT m, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
            if (m == kMsgLoginNavigate) {
                std::unique_ptr<LoginNavigationRequest> request(reinterpret_cast<LoginNavigationRequest*>(lp));
                order.push_back(std::string("navigate ") +
                                TJUXStringA::ConvertWideUtf8(TJUXStringW(request->url.c_str())).CStr());
                return 0;
            }
            if (m == kMsgLoginProxyReady) {
                order.push_back("ready");
                return 0;
            }
            return std::nullopt;
        });
    FakePreparationHost host;
    CProxyPreparation preparation;
    preparation.SetWindows(window, window);
    CJUXEvent release(true, false);
    std::atomic<bool> waiting{false};
    // The hook runs on the preparation's thread and holds it there. It has to be set before
    // Start(), and waiting tells the test that the thread has arrived.
    preparation.beforeRunningForTesting = [&] {
        waiting = true;
        release.Wait(INFINITE);
    };
    preparation.Start(&host);
    while (!waiting) std::this_thread::yield();
    // Started, not running yet: parked, the newer one replacing the older.
    preparation.RequestNavigation(u"https://base.test/old", u"");
    preparation.RequestNavigation(u"https://base.test/new", u"a=1");
    PumpMessages();
    EXPECT_TRUE(order.empty());
    release.Set();
    preparation.Join();
    PumpMessages();
    EXPECT_EQ((std::vector<std::string>{"ready", "navigate https://base.test/new"}), order);
    // Once the thread ran, requests go at once.
    preparation.RequestNavigation(u"https://base.test/later", u"");
    PumpMessages();
    EXPECT_EQ("navigate https://base.test/later", order.back());
    DestroyWindow(window);
}

}  // namespace
}  // namespace vesku::app
