// The rules the login-service dialog applies to every address its browser visits: which pages the
// sign-in may show, which page ends it, and what the ending page tells.
//
// Trust model
// - Only "https" pages (and "about:blank") may be shown. A page passes when its host is the login
//   service's host or a subdomain of it ("login.<base>", never "evil-<base>"), or the captcha
//   provider's domain under "/recaptcha/", or, while failures are forced for development, the
//   development host. No host is ever added to that list at run time.
// - The result of a sign-in (host id, auth code, e-mail) is read only from a completed main-frame
//   load of "/host/loginresult.aspx" that the login service itself (https, its host and port) served
//   with a 2xx status over a verified connection. A navigation request, made before any server
//   answered, can only end the sign-in as a failure: otherwise any allowed page could send the
//   browser to a result address of its own making and bind this computer to its account.
// - Addresses written to the log show "authcode=***".
//
// Pure functions over texts; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/text/ref_string.h"

namespace vesku::app {

// The captcha provider's domain and the host of the development error pages ("CLSForceFail").
inline constexpr char kLoginCaptchaDomain[] = "captcha.vesku.example";
inline constexpr char kLoginDevelopmentHost[] = "dev-login.vesku.example";
inline constexpr char kLoginResultPath[] = "/host/loginresult.aspx";

// The login service's address ("CLSBaseURL": "host" or "host:port", optionally behind "https://").
struct LoginServiceBase {
    std::string host;  // lower case, no brackets
    uint16_t port = 443;
    std::string text;  // as given, without a scheme: what "https://" is put before
};
// False for a text that names no plain host.
bool ParseLoginServiceBase(std::string_view text, LoginServiceBase* base);

struct LoginUrlRules {
    LoginServiceBase base;
    bool allowDevelopmentHost = false;  // "CLSForceFail" is set
};

enum class LoginUrlSource { kBeforeNavigation, kDownloadComplete };

// Who answered a completed load (navigate-complete); not given for a navigation request.
struct LoginServedBy {
    bool mainFrame = false;
    int status = 0;
    std::string scheme;
    std::string host;
    uint16_t port = 0;
    bool verified = false;  // the certificate chain and name checked out
};

struct LoginResultValues {
    std::string hostId;
    TJUXSecureStringA authCode;
    std::string userEmail;
    std::string statusCode;  // the service's status, or an error ticket
    void Clear();
};

enum class LoginUrlOutcome {
    kContinue,         // the browser goes on
    kNotAllowed,       // not on the whitelist: the sign-in fails
    kResult,           // the result page: values read (possibly none)
    kUntrustedResult,  // the result address, not served by the login service: no values
    kErrorTicket,      // the service reported an error ticket (status code = the ticket)
};

struct LoginUrlDecision {
    bool taken = false;  // the sign-in ends here (a navigation request is then cancelled)
    LoginUrlOutcome outcome = LoginUrlOutcome::kContinue;
};

// Whether the page may be shown at all.
bool IsLoginUrlAllowed(std::string_view url, const LoginUrlRules& rules);

// The dialog's check of one address. Logs it (redacted); clears and fills `values` when it takes
// the address. `servedBy` is required for kDownloadComplete and ignored otherwise.
LoginUrlDecision ProcessLoginUrl(std::string_view url, LoginUrlSource source, const LoginServedBy* servedBy,
                                 const LoginUrlRules& rules, LoginResultValues* values);

// A query parameter of the address (from its "?" on, up to any "#"): "&name=" is looked for first,
// then "?name=", without regard to case; the value runs to the next "&" and is percent-decoded ("+"
// a blank). Empty when missing; `found` tells the two apart.
std::string GetLoginUrlParameter(std::string_view url, std::string_view name, bool* found = nullptr);
// The same into a secure string, so a secret's decoded bytes never sit in an ordinary buffer.
void GetLoginUrlParameter(std::string_view url, std::string_view name, TJUXSecureStringA* value);

// The address with every "authcode" parameter's value replaced by "***".
std::string RedactLoginUrl(std::string_view url);

}  // namespace vesku::app
