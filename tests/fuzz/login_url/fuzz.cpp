// The login-service dialog's check of one address its browser reports. The first byte holds switches
// (bit 0: a completed load rather than a navigation request; bit 1: main frame; bit 2: a verified
// connection; bit 3: the development host allowed; bits 4-5: the status that answered: 200, 204, 302 or
// 404); the rest is cut at line feeds into the address, the service's base ("CLSBaseURL"; "base.test"
// when it names no host), and the scheme, host and port of whoever answered the load.
//
// Checked against an independent reading of the address as a browser takes it apart: an allowed page
// names the service's host (or a subdomain), the captcha domain or, when allowed, the development host;
// a result is only taken from a load the service served; the address as logged gives no auth code back;
// a navigation request never fills the values.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/windows/login/login_url.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using namespace vesku::app;

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// What a browser takes as the host of an https address (lower case, percent escapes decoded), with the
// written port and the path; false when it is not such an address at all.
struct BrowserView {
    std::string host;
    std::string port;  // as written, possibly empty
    std::string path;
};

bool ReadAsBrowser(std::string_view url, BrowserView* view) {
    if (url.size() < 8 || Lower(url.substr(0, 8)) != "https://") return false;
    // Browsers skip blanks and controls and read "\" as "/"; an address with them is read differently.
    for (const unsigned char c : url) {
        if (c <= 0x20 || c == 0x7F || c == '\\') return false;
    }
    std::string_view rest = url.substr(8);
    const size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view tail = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    if (authority.find('@') != std::string_view::npos) return false;  // user information: never allowed
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        view->port = std::string(host.substr(close + 1));
        host = host.substr(1, close - 1);  // the host without its brackets, as the service's base keeps it
        if (!view->port.empty()) {
            if (view->port.front() != ':') return false;
            view->port.erase(0, 1);
        }
    } else {
        const size_t colon = host.rfind(':');
        if (colon != std::string_view::npos) {
            view->port = std::string(host.substr(colon + 1));
            host = host.substr(0, colon);
        }
    }
    for (const char c : view->port) {
        if (c < '0' || c > '9') return false;  // a browser refuses such an address
    }
    view->host.clear();
    for (size_t i = 0; i < host.size(); ++i) {
        if (host[i] == '%' && i + 2 < host.size() && Hex(host[i + 1]) >= 0 && Hex(host[i + 2]) >= 0) {
            view->host.push_back(static_cast<char>(Hex(host[i + 1]) * 16 + Hex(host[i + 2])));
            i += 2;
        } else {
            view->host.push_back(host[i]);
        }
    }
    view->host = Lower(view->host);
    const size_t pathEnd = tail.find_first_of("?#");
    view->path = std::string(tail.substr(0, pathEnd));
    if (view->path.empty()) view->path = "/";
    return true;
}

bool Within(const std::string& host, const std::string& domain) {
    return host == domain ||
           (host.size() > domain.size() + 1 && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
            host[host.size() - domain.size() - 1] == '.');
}

uint16_t PortNumber(const std::string& written) {
    if (written.empty()) return 443;
    unsigned long value = 0;
    for (const char c : written) {
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return 0;
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    const std::vector<std::string> parts = vesku::fuzz::Lines(data + 1, size - 1, 5);
    const std::string& url = parts[0];
    LoginUrlRules rules;
    if (parts.size() < 2 || !ParseLoginServiceBase(parts[1], &rules.base)) {
        if (!ParseLoginServiceBase("base.test", &rules.base)) std::abort();
    }
    rules.allowDevelopmentHost = (flags & 8) != 0;
    LoginServedBy served;
    served.mainFrame = (flags & 2) != 0;
    served.verified = (flags & 4) != 0;
    static constexpr int kStatuses[] = {200, 204, 302, 404};
    served.status = kStatuses[(flags >> 4) & 3];
    served.scheme = parts.size() > 2 ? parts[2] : "https";
    served.host = parts.size() > 3 ? parts[3] : rules.base.host;
    served.port =
        parts.size() > 4 ? static_cast<uint16_t>(std::strtoul(parts[4].c_str(), nullptr, 10)) : rules.base.port;
    const LoginUrlSource source =
        (flags & 1) != 0 ? LoginUrlSource::kDownloadComplete : LoginUrlSource::kBeforeNavigation;

    // The address as it reaches the log never gives an auth code back.
    const std::string shown = RedactLoginUrl(url);
    bool found = false;
    const std::string loggedCode = GetLoginUrlParameter(shown, "authcode", &found);
    if (found && loggedCode != "***") std::abort();

    const bool allowed = IsLoginUrlAllowed(url, rules);
    BrowserView view;
    if (allowed && url != "about:blank") {
        if (!ReadAsBrowser(url, &view)) std::abort();
        const bool service = Within(view.host, rules.base.host);
        const bool captcha = Within(view.host, kLoginCaptchaDomain) && Lower(view.path).rfind("/recaptcha/", 0) == 0;
        const bool development = rules.allowDevelopmentHost && Within(view.host, kLoginDevelopmentHost);
        if (!service && !captcha && !development) std::abort();
    }

    LoginResultValues values;
    values.hostId = "sentinel";
    values.statusCode = "sentinel";
    const LoginUrlDecision decision = ProcessLoginUrl(url, source, &served, rules, &values);
    if (decision.taken == (decision.outcome == LoginUrlOutcome::kContinue)) std::abort();
    if (!url.empty() && (decision.outcome == LoginUrlOutcome::kNotAllowed) == allowed) std::abort();
    if (!decision.taken && (values.hostId != "sentinel" || values.statusCode != "sentinel")) std::abort();
    if (decision.outcome == LoginUrlOutcome::kResult || decision.outcome == LoginUrlOutcome::kUntrustedResult) {
        // Only a completed load of the service's own result page ends the sign-in with values.
        if (source != LoginUrlSource::kDownloadComplete) std::abort();
        if (!ReadAsBrowser(url, &view)) std::abort();
        if (view.host != rules.base.host || PortNumber(view.port) != rules.base.port) std::abort();
        if (Lower(view.path) != kLoginResultPath) std::abort();
    }
    if (decision.outcome == LoginUrlOutcome::kResult) {
        if (!served.mainFrame || !served.verified || served.status < 200 || served.status > 299) std::abort();
        if (Lower(served.scheme) != "https" || Lower(served.host) != rules.base.host ||
            served.port != rules.base.port) {
            std::abort();
        }
    } else if (!values.hostId.empty() && values.hostId != "sentinel") {
        std::abort();  // values filled without a trusted result
    }
    return 0;
}
