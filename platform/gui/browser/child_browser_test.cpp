#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/gui/browser/browser_internal.h"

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
    EXPECT_EQ("about:blank", user.back());
    EXPECT_TRUE(Has(BrowserArguments("/usr/bin/chromium", "/p", {}, true, true), "--no-sandbox"));
    // Under X: its own window on an empty page, never headless.
    const auto shown = BrowserArguments("/usr/bin/chromium", "/p", {}, false, false);
    EXPECT_FALSE(Has(shown, "--headless"));
    EXPECT_EQ("--app=data:text/html,", shown.back());
}

}  // namespace
}  // namespace vesku::platform::gui::detail
