// The real browser behind CreateBrowser and IsBrowserAvailable when no test factory is installed.
#pragma once

#include <memory>

#include "platform/gui/browser/browser.h"

namespace vesku::platform::gui::detail {

std::unique_ptr<IBrowser> CreateChildBrowser(IBrowserEvents* events, const BrowserOptions& options);
bool IsChildBrowserAvailable();

}  // namespace vesku::platform::gui::detail
