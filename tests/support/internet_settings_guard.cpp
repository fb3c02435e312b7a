/*
 * Redirects the per-user folders to a temp folder and writes internet settings into the registry
 * there. The hives are closed once the environment has changed, so that later registry access
 * starts from the new folders. They are closed again in the destructor body, which runs before the
 * members restore the environment and drop the folder. Each write opens the key anew, creating it
 * if needed, and closes it afterwards.
 */
#include "tests/support/internet_settings_guard.h"

#include <gtest/gtest.h>

#include "platform/internet/internet_settings.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace vesku::test {
namespace {

// Opens (creating) the settings key; null after a failed expectation.
HKEY OpenKey() {
    HKEY key = nullptr;
    EXPECT_EQ(0, RegCreateKeyExW(HKEY_CURRENT_USER, platform::kInternetSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                 nullptr, &key, nullptr));
    return key;
}

}  // namespace

InternetSettingsGuard::InternetSettingsGuard()
    : env_({{"XDG_CONFIG_HOME", (dir_ / "cfg").string()}, {"XDG_DATA_HOME", (dir_ / "data").string()}}) {
    platform::CloseRegistryHives();
}

InternetSettingsGuard::~InternetSettingsGuard() { platform::CloseRegistryHives(); }

void InternetSettingsGuard::Write(DWORD flags, const char* proxy, const char* bypass, const char* configUrl,
                                  std::optional<DWORD> autoDiscoveryFlags) {
    WriteNumber(u"Flags", flags);
    // A null text leaves an earlier value in place; nothing is deleted.
    if (proxy != nullptr) WriteText(u"ProxyServer", proxy);
    if (bypass != nullptr) WriteText(u"ProxyBypass", bypass);
    if (configUrl != nullptr) WriteText(u"AutoConfigURL", configUrl);
    if (autoDiscoveryFlags) WriteNumber(u"AutoDiscoveryFlags", *autoDiscoveryFlags);
}

void InternetSettingsGuard::WriteText(const char16_t* name, const std::string& value) {
    // UTF-16 never needs more units than UTF-8 has bytes, so the buffer suffices. A two-byte "é"
    // converts to length 1 and is stored as 2 units, 4 bytes with the NUL; empty text becomes a
    // lone NUL.
    std::u16string wide(value.size() + 1, u'\0');
    const int length = MultiByteToWideChar(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), wide.data(),
                                           static_cast<int>(wide.size()));
    ASSERT_GE(length, 0);
    wide.resize(static_cast<size_t>(length) + 1);  // the value keeps its NUL, as the system writes them
    HKEY key = OpenKey();
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(0, RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.data()),
                                static_cast<DWORD>(wide.size() * sizeof(char16_t))));
    RegCloseKey(key);
}

void InternetSettingsGuard::WriteNumber(const char16_t* name, DWORD value) {
    HKEY key = OpenKey();
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(0, RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)));
    RegCloseKey(key);
}

}  // namespace vesku::test
