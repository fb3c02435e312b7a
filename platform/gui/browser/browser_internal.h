// The real browser behind CreateBrowser and IsBrowserAvailable when no test factory is installed.
#pragma once

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/gui/browser/browser.h"

namespace vesku::platform::gui::detail {

std::unique_ptr<IBrowser> CreateChildBrowser(IBrowserEvents* events, const BrowserOptions& options);
bool IsChildBrowserAvailable();

// The browser's command line: the program, the protocol pipe, the profile, what it must not do on its own
// (first-run pages, background networking, component updates, sync, extensions, QUIC), the proxy, and the
// first page (headless: about:blank; under X: an --app window on an empty page). Nothing secret goes here.
std::vector<std::string> BrowserArguments(const std::string& program, const std::string& profile,
                                          const BrowserProxy& proxy, bool headless, bool root);

// Writes the fresh profile's preferences before the browser first reads them: its password manager is off,
// so a password typed into the service's form is neither offered for saving (a prompt over the dialog) nor
// kept in the profile. False when the file could not be written.
bool WriteProfilePreferences(const std::string& profile);

// The Fetch.enable parameters every page is held with: documents at their request and their response,
// and the authentication challenges.
Json::Value InterceptionParams();

}  // namespace vesku::platform::gui::detail
