// What the end-to-end tests with the real browser (Debian's chromium) share: the tools they need, a
// scratch home whose NSS database trusts the test CA (as scripts/run's scratch home does), the login
// page's query and a bounded message pump.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/gui/window/window.h"
#include "platform/time/clock.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {

// Generous: a bound on a wait that normally ends in well under a second, never a timing assertion.
inline constexpr ULONGLONG kBrowserPatienceMs = 60000;

// The seven parameters the service's form checks, as the engine's registration builds them.
inline constexpr char kLoginQuery[] =
    "appversion=1.0.0.10964&compid=COMP-1&juxostype=2561&juxosversion=655360"
    "&pubkey=ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB&hostname=PC&hostdesc=PC";

inline bool OnPath(const char* program) {
    const char* path = getenv("PATH");
    const std::string folders = path != nullptr ? path : "";
    size_t start = 0;
    while (start <= folders.size()) {
        const size_t end = std::min(folders.find(':', start), folders.size());
        if (access((folders.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

inline bool RunQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Skips the test program (exit 77) without chromium and certutil; under CI their absence fails it.
inline void RequireBrowserTools() {
    for (const char* program : {"chromium", "certutil"}) {
        if (!OnPath(program)) {
            const bool ci = getenv("CI") != nullptr && std::string(getenv("CI")) == "true";
            std::fprintf(stderr, "%s is not installed (scripts/common.sh lists it)\n", program);
            if (ci) FAIL() << program << " missing under CI";
            std::exit(77);
        }
    }
}

// The browser reads its trust store, and we our data folder, from this home.
inline void UseHome(const std::filesystem::path& home) {
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
}

// Makes home's NSS database trust the CA in the PEM file caPem.
inline void TrustCa(const std::filesystem::path& home, const std::string& caPem) {
    const std::string db = "sql:" + (home / ".pki/nssdb").string();
    std::filesystem::create_directories(home / ".pki/nssdb");
    ASSERT_TRUE(RunQuietly("certutil -d " + db + " -N --empty-password"));
    ASSERT_TRUE(RunQuietly("certutil -d " + db + " -A -t C,, -n vesku-test-ca -i " + caPem));
}

// Runs the thread's message loop until done() holds; false when kBrowserPatienceMs ran out first.
inline bool PumpUntil(const std::function<bool()>& done) {
    const ULONGLONG deadline = GetTickCount64() + kBrowserPatienceMs;
    while (!done()) {
        if (GetTickCount64() >= deadline) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        PumpMessages();
    }
    return true;
}

}  // namespace vesku::test
