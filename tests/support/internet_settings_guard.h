// A scratch user whose internet settings key (platform/internet/internet_settings.h) holds what the test wrote:
// the per-user folders point into a temp folder for the guard's lifetime, so the registry hive is a
// new one and the real user's settings are never read or written. Other environment names read as
// before unless the test sets them through env().
#pragma once

#include <optional>
#include <string>

#include "platform/base/types.h"
#include "tests/support/environment_guard.h"
#include "tests/support/temp_dir.h"

namespace vesku::test {

class InternetSettingsGuard {
public:
    InternetSettingsGuard();
    ~InternetSettingsGuard();
    InternetSettingsGuard(const InternetSettingsGuard&) = delete;
    InternetSettingsGuard& operator=(const InternetSettingsGuard&) = delete;

    // Writes the key's values; a null text is left unwritten.
    void Write(DWORD flags, const char* proxy = nullptr, const char* bypass = nullptr, const char* configUrl = nullptr,
               std::optional<DWORD> autoDiscoveryFlags = std::nullopt);
    // Writes one text value (REG_SZ, UTF-8 given) or number value (REG_DWORD).
    void WriteText(const char16_t* name, const std::string& value);
    void WriteNumber(const char16_t* name, DWORD value);

    EnvironmentGuard& env() { return env_; }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    EnvironmentGuard env_;
};

}  // namespace vesku::test
