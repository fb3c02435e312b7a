// A scripted browser for the owner's tests: it records what the owner asks (starts, navigations,
// answers, proxy and credentials, placements, keys, quits) and lets the test play the browser's
// events. Fire* calls the owner's events directly on the calling thread, as the owner's message loop
// would have delivered them; the test calls them on the owner's GUI thread. Nothing here starts a
// process.
//
// TestBrowserFactory installs itself as the browser factory for its lifetime (CreateBrowser then makes
// TestBrowser objects) and answers IsBrowserAvailable with `available`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gui/browser/browser.h"

namespace vesku::platform::gui {

class TestBrowserFactory;

class TestBrowser : public IBrowser {
public:
    struct Placement {
        RECT rect;
        bool visible;
    };
    struct Answer {
        uint64_t id;
        bool proceed;
    };
    struct Key {
        UINT virtualKey;
        unsigned modifiers;
    };

    TestBrowser(IBrowserEvents* events, const BrowserOptions& options);
    ~TestBrowser() override;

    // IBrowser: each call is recorded below.
    bool Start() override;
    void Navigate(const std::u16string& url) override;
    void AnswerBeforeNavigate(uint64_t id, bool proceed) override;
    void Quit() override;
    void SetProxy(const BrowserProxy& proxy) override;
    void SetProxyCredentials(std::u16string_view user, std::u16string_view password) override;
    std::u16string LocationUrl() const override { return location; }
    std::u16string Title() const override { return title; }
    void Place(const RECT& screenRect, bool visible) override;
    bool Picture(BrowserPicture* out) const override;
    bool ForwardKey(UINT virtualKey, unsigned modifiers) override;
    bool ForwardText(std::u16string_view text) override;
    HWND ForeignWindow() const override { return foreignWindow; }

    // The events, as the real browser delivers them. FireBeforeNavigate returns the request's id
    // (ids count up from 1); FireNavigateComplete also sets location.
    uint64_t FireBeforeNavigate(const std::u16string& url, bool redirect = false);
    void FireNavigateBegin();
    void FireNavigateError(const std::u16string& url, HRESULT status);
    void FireNavigateComplete(const BrowserNavigateComplete& complete);
    // A document served over a verified connection by the URL's own scheme, host and port (from the
    // URL; the default port of its scheme when none is written).
    void FireVerifiedComplete(const std::u16string& url, int status = 200);
    void FireNewTargetClosed(const std::u16string& url);
    void FirePageClosedItself();
    void FirePicture(const BrowserPicture& next);

    // What the owner gave and asked.
    IBrowserEvents* events;
    BrowserOptions options;
    int starts = 0;
    int quits = 0;
    bool running = false;
    bool startSucceeds = true;  // what Start answers (Navigate then fires an error when false)
    std::vector<std::u16string> navigations;
    std::vector<Answer> answers;
    std::vector<BrowserProxy> proxies;
    std::u16string proxyUser;
    std::u16string proxyPassword;
    int credentialSets = 0;
    std::vector<Placement> placements;
    std::vector<Key> keys;
    std::u16string typed;  // every ForwardText, joined
    // What the browser shows.
    std::u16string location;
    std::u16string title;
    BrowserPicture picture;
    bool hasPicture = false;
    HWND foreignWindow = nullptr;

private:
    friend class TestBrowserFactory;
    uint64_t nextId_ = 1;
    TestBrowserFactory* factory_ = nullptr;
};

// Installs a factory of TestBrowser objects while it lives (restoring the previous one after).
class TestBrowserFactory {
public:
    TestBrowserFactory();
    ~TestBrowserFactory();
    TestBrowserFactory(const TestBrowserFactory&) = delete;
    TestBrowserFactory& operator=(const TestBrowserFactory&) = delete;

    // The browsers made, oldest first (owned by whoever CreateBrowser gave them to; a destroyed one is
    // set to null here).
    std::vector<TestBrowser*> made;
    // The last one made that still lives (null when none).
    TestBrowser* Last() const;
    // What IsBrowserAvailable answers.
    bool available = true;
    int availabilityChecks = 0;

private:
    BrowserFactory previous_;
};

}  // namespace vesku::platform::gui
