#include "platform/gui/browser/browser_internal.h"

namespace vesku::platform::gui::detail {

namespace {

// Until the child process is driven, the browser is simply not there: every load fails as a
// transport failure, which the owner shows as a connection error.
class MissingBrowser : public IBrowser {
public:
    explicit MissingBrowser(IBrowserEvents* events) : events_(events) {}
    bool Start() override { return false; }
    void Navigate(const std::u16string& url) override {
        events_->OnNavigateError(BrowserNavigateError{url, INET_E_RESOURCE_NOT_FOUND});
    }
    void AnswerBeforeNavigate(uint64_t, bool) override {}
    void Quit() override {}
    void SetProxy(const BrowserProxy&) override {}
    void SetProxyCredentials(std::u16string_view, std::u16string_view) override {}
    std::u16string LocationUrl() const override { return {}; }
    std::u16string Title() const override { return {}; }
    void Place(const RECT&, bool) override {}
    bool Picture(BrowserPicture*) const override { return false; }
    bool ForwardKey(UINT, unsigned) override { return false; }
    HWND ForeignWindow() const override { return nullptr; }

private:
    IBrowserEvents* events_;
};

}  // namespace

std::unique_ptr<IBrowser> CreateChildBrowser(IBrowserEvents* events, const BrowserOptions&) {
    return std::make_unique<MissingBrowser>(events);
}

bool IsChildBrowserAvailable() { return false; }

}  // namespace vesku::platform::gui::detail
