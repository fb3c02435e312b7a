/*
 * Plays the browser in tests: calls from the owner are stored in public fields, and the Fire
 * methods call the owner's event interface synchronously. The factory's create function notes each
 * new browser in made and gives it a pointer back. Whichever of the two is destroyed first clears
 * the other's pointer, so they may go in either order.
 */
#include "platform/gui/browser/test_browser.h"

#include <algorithm>

namespace vesku::platform::gui {

TestBrowser::TestBrowser(IBrowserEvents* events, const BrowserOptions& options) : events(events), options(options) {}

TestBrowser::~TestBrowser() {
    if (factory_ != nullptr) {
        // The entry becomes null instead of being removed, so the positions of the other browsers
        // in made stay the same.
        std::replace(factory_->made.begin(), factory_->made.end(), this, static_cast<TestBrowser*>(nullptr));
    }
}

bool TestBrowser::Start() {
    ++starts;
    running = startSucceeds;
    return startSucceeds;
}

void TestBrowser::Navigate(const std::u16string& url) {
    navigations.push_back(url);
    // The first navigation starts the browser. If that fails, the error event reaches the owner
    // before Navigate returns.
    if (!running && !Start()) {
        FireNavigateError(url, INET_E_RESOURCE_NOT_FOUND);
    }
}

void TestBrowser::AnswerBeforeNavigate(uint64_t id, bool proceed) { answers.push_back({id, proceed}); }

void TestBrowser::Quit() {
    ++quits;
    running = false;
}

void TestBrowser::SetProxy(const BrowserProxy& proxy) { proxies.push_back(proxy); }

void TestBrowser::SetProxyCredentials(std::u16string_view user, std::u16string_view password) {
    ++credentialSets;
    proxyUser = user;
    proxyPassword = password;
}

void TestBrowser::Place(const RECT& screenRect, bool visible) { placements.push_back({screenRect, visible}); }

bool TestBrowser::Picture(BrowserPicture* out) const {
    if (!hasPicture) {
        return false;
    }
    *out = picture;
    return true;
}

// The key is recorded even when the browser is not running; only the return value tells the
// difference.
bool TestBrowser::ForwardKey(UINT virtualKey, unsigned modifiers) {
    keys.push_back({virtualKey, modifiers});
    return running;
}

bool TestBrowser::ForwardText(std::u16string_view text) {
    typed += text;
    return running;
}

uint64_t TestBrowser::FireBeforeNavigate(const std::u16string& url, bool redirect) {
    BrowserBeforeNavigate request;
    request.id = nextId_++;
    request.url = url;
    request.redirect = redirect;
    // The owner may call AnswerBeforeNavigate inside this event, so its answer can be recorded
    // before the test receives the id.
    events->OnBeforeNavigate(request);
    return request.id;
}

void TestBrowser::FireNavigateBegin() { events->OnNavigateBegin(); }

void TestBrowser::FireNavigateError(const std::u16string& url, HRESULT status) {
    events->OnNavigateError(BrowserNavigateError{url, status});
}

void TestBrowser::FireNavigateComplete(const BrowserNavigateComplete& complete) {
    // Set before the event, so a handler that asks for LocationUrl gets the new address.
    location = complete.url;
    events->OnNavigateComplete(complete);
}

void TestBrowser::FireVerifiedComplete(const std::u16string& url, int status) {
    BrowserNavigateComplete complete;
    complete.url = url;
    complete.status = status;
    const size_t schemeEnd = url.find(u"://");
    if (schemeEnd != std::u16string::npos) {
        complete.scheme = url.substr(0, schemeEnd);
        const size_t hostStart = schemeEnd + 3;
        // Without a path, query or fragment the search gives npos, which min turns into the end of
        // the URL.
        const size_t authorityEnd = std::min(url.find_first_of(u"/?#", hostStart), url.size());
        std::u16string authority = url.substr(hostStart, authorityEnd - hostStart);
        const size_t colon = authority.rfind(u':');
        // A colon with a ] after it belongs to an IPv6 address. [::1]:8443 gives host [::1] and
        // port 8443, while [::1] alone keeps its colons and takes the default port.
        if (colon != std::u16string::npos && authority.find(u']', colon) == std::u16string::npos) {
            int port = 0;
            for (char16_t c : authority.substr(colon + 1)) {
                // A character that is not a digit gives 65536, which then sticks: 8x1 goes 8,
                // 65536, 65536. The bound also keeps the int from overflowing on long digit runs.
                port = (c >= u'0' && c <= u'9' && port < 65536) ? port * 10 + (c - u'0') : 65536;
            }
            complete.port = port;
            authority.resize(colon);
        } else {
            complete.port = complete.scheme == u"http" ? 80 : 443;
        }
        complete.host = authority;
    }
    FireNavigateComplete(complete);
}

void TestBrowser::FireNewTargetClosed(const std::u16string& url) { events->OnNewTargetClosed(url); }

void TestBrowser::FirePageClosedItself() {
    location = u"about:blank";
    events->OnPageClosedItself();
}

void TestBrowser::FirePicture(const BrowserPicture& next) {
    // Stored before the event, so that the handler can fetch it through Picture.
    picture = next;
    hasPicture = true;
    events->OnPicture();
}

TestBrowserFactory::TestBrowserFactory() {
    BrowserFactory factory;
    // Both functions capture this, so the object must stay in place until its destructor puts the
    // previous factory back.
    factory.create = [this](IBrowserEvents* events, const BrowserOptions& options) -> std::unique_ptr<IBrowser> {
        auto browser = std::make_unique<TestBrowser>(events, options);
        browser->factory_ = this;
        made.push_back(browser.get());
        return browser;
    };
    factory.available = [this] {
        ++availabilityChecks;
        return available;
    };
    previous_ = SetBrowserFactory(std::move(factory));
}

TestBrowserFactory::~TestBrowserFactory() {
    // Browsers that outlive the factory must not touch made in their destructors.
    for (TestBrowser* browser : made) {
        if (browser != nullptr) {
            browser->factory_ = nullptr;
        }
    }
    SetBrowserFactory(std::move(previous_));
}

TestBrowser* TestBrowserFactory::Last() const {
    // Searches from the newest back, skipping destroyed ones: with A, B, null it answers B.
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        if (*it != nullptr) {
            return *it;
        }
    }
    return nullptr;
}

}  // namespace vesku::platform::gui
