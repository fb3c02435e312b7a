/*
 * Routes browser creation and the availability check to the installed factory's functions, or to
 * the child-process browser where a function is empty, with one mutex guarding the shared factory.
 */
#include <mutex>

#include "platform/gui/browser/browser.h"
#include "platform/gui/browser/browser_internal.h"

namespace vesku::platform::gui {

namespace {

std::mutex& FactoryLock() {
    static std::mutex lock;
    return lock;
}

BrowserFactory& Factory() {
    static BrowserFactory factory;
    return factory;
}

}  // namespace

BrowserFactory SetBrowserFactory(BrowserFactory factory) {
    std::lock_guard<std::mutex> guard(FactoryLock());
    // After the swap the parameter holds the previous factory, ready to be returned.
    std::swap(Factory(), factory);
    return factory;
}

std::unique_ptr<IBrowser> CreateBrowser(IBrowserEvents* events, const BrowserOptions& options) {
    std::function<std::unique_ptr<IBrowser>(IBrowserEvents*, const BrowserOptions&)> create;
    {
        std::lock_guard<std::mutex> guard(FactoryLock());
        // Copied so the call runs unlocked; a factory function may then call SetBrowserFactory
        // without deadlock.
        create = Factory().create;
    }
    return create ? create(events, options) : detail::CreateChildBrowser(events, options);
}

bool IsBrowserAvailable() {
    std::function<bool()> available;
    {
        std::lock_guard<std::mutex> guard(FactoryLock());
        available = Factory().available;
    }
    return available ? available() : detail::IsChildBrowserAvailable();
}

}  // namespace vesku::platform::gui
