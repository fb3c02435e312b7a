// The login dialog's proxy probe as the application builds it (the runtime's HTTPS query with its proxy
// object) against the fake service's "/ping.html" on loopback: directly, and through the scripted proxy
// fake asking for Basic credentials. The credentials go to the proxy's first challenge only; a proxy that
// never lets the request through ends the preparation after its five tries without the service hearing
// of it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "app/windows/login/browser_panel.h"
#include "runtime/containers/locked_heap.h"
#include "runtime/openssl/cert_store.h"
#include "runtime/openssl/tls_context.h"
#include "tests/support/fake_process.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::app {
namespace {

using vesku::test::FakeProcess;
using vesku::test::JsonLineMember;

int CountIn(const std::string& reply, const std::string& key) {
    const size_t at = reply.find("\"" + key + "\": ");
    return at == std::string::npos ? 0 : std::atoi(reply.c_str() + at + key.size() + 4);
}

bool Ok(const std::string& reply) { return reply.find("\"ok\": true") != std::string::npos; }

class ProxyProbeOnLoopback : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CJUXLockedHeap::Init());
        ASSERT_TRUE(service_.Started()) << service_.Error();
        ASSERT_TRUE(proxy_.Started()) << proxy_.Error();
        const std::string base = JsonLineMember(service_.ReadyLine(), "login_base");
        ASSERT_TRUE(ParseLoginServiceBase(base, &config_.service)) << service_.ReadyLine();
        store_.SetSystemTrust(service_.CaPem(), "");
        ASSERT_TRUE(CJUXSSLContext::GlobalInit());
        ASSERT_TRUE(context_.Create());
        ASSERT_TRUE(context_.AttachCertStore(&store_));
        host_ = MakeDefaultProxyPreparationHost(&context_);
        ASSERT_TRUE(Ok(proxy_.Control(R"({"cmd": "configure", "auth": ["basic"], "users": {"ann": "right"}})")));
    }

    void ThroughTheProxy() {
        config_.mode = 2;
        config_.host = "127.0.0.1";
        config_.port = proxy_.Port();
    }
    int Pings() { return CountIn(service_.Control(R"({"cmd":"login_requests"})"), "base GET /ping.html"); }
    int Proxied(const std::string& name) { return CountIn(proxy_.Control(R"({"cmd": "stats"})"), name); }

    FakeProcess service_{"webservice"};
    FakeProcess proxy_{"proxy"};
    CJUXWindowsCertStore store_{JUX_CERT_STORE_CURRENT_USER | JUX_CERT_STORE_ROOT};
    CJUXSSLContext context_;
    std::unique_ptr<IProxyPreparationHost> host_;
    ProxyPreparationConfig config_;
};

TEST_F(ProxyProbeOnLoopback, DirectReachesThePingPageOnce) {
    config_.mode = 0;
    const ProxyProbeAttempt attempt = host_->MakeProbe(config_)->Send(nullptr, nullptr);
    EXPECT_EQ(200u, attempt.status);
    EXPECT_TRUE(attempt.proxyHost.empty());
    EXPECT_EQ(1, Pings());
    EXPECT_EQ(0, Proxied("challenged"));
}

// Through the proxy: no credentials -> 407 naming the proxy; the right ones -> the page, through the
// proxy's tunnel; wrong ones -> 407 after a single try with them.
TEST_F(ProxyProbeOnLoopback, ThroughTheProxyCredentialsGoToTheFirstChallengeOnly) {
    ThroughTheProxy();
    struct Case {
        const char* name;
        const char16_t* user;  // null: none
        const char16_t* password;
        DWORD status;
        int rounds;  // requests carrying credentials the proxy saw
        int tunnels;
    } cases[] = {
        {"none", nullptr, nullptr, 407, 0, 0},
        {"right", u"ann", u"right", 200, 1, 1},
        {"wrong", u"ann", u"wrong", 407, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_.Control(R"({"cmd":"login_requests","clear":true})");
        proxy_.Control(R"({"cmd": "requests", "clear": true})");
        const int roundsBefore = Proxied("credential_rounds");
        const int tunnelsBefore = Proxied("tunnels");
        const TJUXSecureStringW user(c.user != nullptr ? c.user : u"");
        const TJUXSecureStringW password(c.password != nullptr ? c.password : u"");
        const ProxyProbeAttempt attempt = host_->MakeProbe(config_)->Send(c.user != nullptr ? &user : nullptr,
                                                                           c.password != nullptr ? &password : nullptr);
        EXPECT_EQ(c.status, attempt.status);
        EXPECT_EQ("127.0.0.1", attempt.proxyHost);
        EXPECT_EQ(proxy_.Port(), attempt.proxyPort);
        EXPECT_EQ(c.rounds, Proxied("credential_rounds") - roundsBefore);
        EXPECT_EQ(c.tunnels, Proxied("tunnels") - tunnelsBefore);
    }
}

// The saved credentials are offered once; a proxy refusing every request ends the preparation after five
// tries, and the dialog still hears that the preparation is over.
TEST_F(ProxyProbeOnLoopback, AProxyThatNeverLetsThroughEndsThePreparationAfterFiveTries) {
    ThroughTheProxy();
    ASSERT_TRUE(Ok(proxy_.Control(R"({"cmd": "fault", "kind": "endless_407"})")));
    class Host : public IProxyPreparationHost {
    public:
        Host(IProxyPreparationHost* real, ProxyPreparationConfig config) : real_(real), config_(std::move(config)) {}
        ProxyPreparationConfig ReadConfig() override { return config_; }
        std::unique_ptr<IProxyProbe> MakeProbe(const ProxyPreparationConfig& config) override {
            return real_->MakeProbe(config);
        }
        bool IsExiting() override { return false; }
        HWND PromptWindow(HWND) override { return nullptr; }  // the saved credentials answer
        void StoreCredentials(const ProxyCredentialsRequest&) override {}

    private:
        IProxyPreparationHost* real_;
        ProxyPreparationConfig config_;
    };
    config_.needsPassword = true;
    config_.savedUser = TJUXStringW(u"ann");
    config_.savedPassword = TJUXSecureStringW(u"right");
    Host host(host_.get(), config_);
    CProxyPreparation::ResetSavedCredentialsTriedForTesting();
    bool ready = false;
    HWND dialog = vesku::test::CreateTestWindow(0, WS_OVERLAPPED, nullptr,
                                                [&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
                                                    if (m == kMsgLoginProxyReady) ready = true;
                                                    return std::nullopt;
                                                });
    int handed = 0;  // the credentials for the browser, as the panel gets them
    HWND panel = vesku::test::CreateTestWindow(0, WS_OVERLAPPED, nullptr,
                                               [&](HWND, UINT m, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
                                                   if (m != kMsgPanelProxyCredentials) return std::nullopt;
                                                   delete reinterpret_cast<ProxyCredentialsForBrowser*>(lp);
                                                   ++handed;
                                                   return 0;
                                               });
    {
        CProxyPreparation preparation;
        preparation.SetWindows(panel, dialog);
        preparation.Start(&host);
        ASSERT_TRUE(preparation.Join());
    }
    vesku::test::PumpMessages();
    EXPECT_TRUE(ready);
    // One try without credentials, four with the saved ones, each refused.
    EXPECT_EQ(4, Proxied("credential_rounds"));
    EXPECT_EQ(0, Proxied("tunnels"));
    EXPECT_EQ(1, handed);
    DestroyWindow(panel);
    DestroyWindow(dialog);
}

}  // namespace
}  // namespace vesku::app
