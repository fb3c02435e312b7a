/*
 * Checks that a scoped factory replaces what CreateBrowser makes, and that a test browser reports
 * its outcomes through the events interface. A recorder copies each request, error and completion
 * it hears into vectors, so a test acts on a browser first and then reads what arrived. The
 * recorder is declared ahead of the browsers that hold its address, so it outlives them.
 */
#include "platform/gui/browser/test_browser.h"

#include <gtest/gtest.h>

namespace vesku::platform::gui {
namespace {

class RecordingEvents : public IBrowserEvents {
public:
    void OnBeforeNavigate(const BrowserBeforeNavigate& request) override { requests.push_back(request); }
    void OnNavigateError(const BrowserNavigateError& error) override { errors.push_back(error); }
    void OnNavigateComplete(const BrowserNavigateComplete& complete) override { completes.push_back(complete); }
    std::vector<BrowserBeforeNavigate> requests;
    std::vector<BrowserNavigateError> errors;
    std::vector<BrowserNavigateComplete> completes;
};

TEST(TestBrowserFactory, CreateBrowserMakesTestBrowsersOnlyWhileInstalled) {
    RecordingEvents events;
    {
        TestBrowserFactory factory;
        factory.available = false;
        EXPECT_FALSE(IsBrowserAvailable());
        EXPECT_EQ(factory.availabilityChecks, 1);
        auto first = CreateBrowser(&events, BrowserOptions{});
        auto second = CreateBrowser(&events, BrowserOptions{});
        // Asserted rather than expected, because made[1] is indexed below.
        ASSERT_EQ(factory.made.size(), 2u);
        EXPECT_EQ(factory.Last(), second.get());
        // A destroyed browser leaves a null in its slot instead of shrinking the list, so Last has
        // to step back to the first one.
        second.reset();
        EXPECT_EQ(factory.made[1], nullptr);
        EXPECT_EQ(factory.Last(), first.get());
    }
    // The real browser again: the factory no longer hears of it.
    BrowserFactory none = SetBrowserFactory({});
    // SetBrowserFactory hands back the factory it replaces; an empty one shows that leaving the
    // block uninstalled the test's.
    EXPECT_FALSE(none.create);
}

TEST(TestBrowserFactory, FailedStartIsReportedAsTransportFailureOfTheNavigation) {
    RecordingEvents events;
    TestBrowser browser(&events, BrowserOptions{});
    browser.startSucceeds = false;
    browser.Navigate(u"https://login.test/");
    ASSERT_EQ(events.errors.size(), 1u);
    EXPECT_EQ(events.errors[0].status, INET_E_RESOURCE_NOT_FOUND);
}

TEST(TestBrowserFactory, VerifiedCompleteNamesTheUrlsOrigin) {
    struct Case {
        std::u16string url;
        std::u16string scheme;
        std::u16string host;
        int port;
    };
    // The port comes from the URL when it names one, else from the scheme: 443 or 80. The third
    // URL has no path, so its host must end at the question mark.
    const Case cases[] = {
        {u"https://base.test:8443/host/loginresult.aspx?x=1", u"https", u"base.test", 8443},
        {u"https://base.test/host/", u"https", u"base.test", 443},
        {u"https://base.test?x", u"https", u"base.test", 443},
        {u"http://plain.test/", u"http", u"plain.test", 80},
    };
    for (const Case& c : cases) {
        RecordingEvents events;
        TestBrowser browser(&events, BrowserOptions{});
        browser.FireVerifiedComplete(c.url);
        ASSERT_EQ(events.completes.size(), 1u);
        EXPECT_EQ(events.completes[0].scheme, c.scheme);
        EXPECT_EQ(events.completes[0].host, c.host);
        EXPECT_EQ(events.completes[0].port, c.port);
        EXPECT_EQ(events.completes[0].status, 200);
        EXPECT_EQ(browser.LocationUrl(), c.url);
    }
}

}  // namespace
}  // namespace vesku::platform::gui
