/*
 * Checks the installed question and the removal of the settings against a registry and a home
 * directory set up for each test. Both main tests are tables: every row first wipes what the row
 * before left, builds its own state and then makes the one call under test. Codes are stored
 * either as plain values or through the settings tree, which seals them, so the tests also show
 * that a kept code can still be read after the removal.
 */
#include "app/shell/install_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/app_settings.h"
#include "platform/registry/registry.h"
#include "runtime/containers/locked_heap.h"
#include "runtime/settings/registry_storage.h"
#include "runtime/settings/settings.h"
#include "tests/support/environment_guard.h"
#include "tests/support/registry_values.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vesku::test::EnvironmentGuard;
using vesku::test::RegistryBytes;
using vesku::test::Sz;
using vesku::test::TempDir;

constexpr const char16_t* kKey = u"SOFTWARE\\Quorbel Vesku";

// Copies the number in the machine's byte order, the form in which a REG_DWORD is stored.
RegistryBytes Dword(DWORD value) {
    RegistryBytes bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

class InstallState : public ::testing::Test {
public:
    // With both XDG variables unset, the paths have to be derived from HOME, which lies in the
    // temporary directory. dir_ is declared before env_ because these values are built from it.
    InstallState()
        : env_({{"HOME", (dir_ / "home").string()},
                {"XDG_CONFIG_HOME", std::nullopt},
                {"XDG_DATA_HOME", std::nullopt}}) {
        fs::create_directories(dir_ / "home");
        JUXResetRegistrySettingsSaltForTesting();
        // Secrets live in the locked heap, which the application makes at start.
        CJUXLockedHeap::Init();
    }
    // Runs before the members are destroyed, so the hives are closed while the directory still
    // exists.
    ~InstallState() override { vesku::platform::CloseRegistryHives(); }

    static void Set(const std::u16string& path, const char16_t* name, const RegistryBytes& data, DWORD type = REG_SZ) {
        // A failed ASSERT leaves only this helper, not the test that called it; it also requires
        // the function to return void.
        ASSERT_EQ(0, vesku::test::SetUserValue(path, name, type, data));
    }
    static bool HasValue(const std::u16string& path, const char16_t* name) {
        DWORD type = 0;
        RegistryBytes data;
        // Any failure of the query reads as absent, whether the value or its whole key is gone.
        return vesku::test::QueryUserValue(path, name, &type, &data) == 0;
    }
    static bool HasKey(const std::u16string& path) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != 0) return false;
        RegCloseKey(key);
        return true;
    }
    // "AuthCode" sealed by the settings tree, as the engine stores it.
    static void StoreSealedAuthCode(const char16_t* code) {
        CJUXSettings settings(new CJUXRegistrySetting(u"", nullptr), new CJUXRegistrySettingsStorage());
        settings.Reload();
        settings.GetRoot()->Find(u"AuthCode", true)->SetProtectedString(code);
        ASSERT_TRUE(settings.GetRoot()->Store());
    }
    // A few bytes are enough, as the check opens the file for reading and does not look into it.
    void PlaceExecutable(const fs::path& path) {
        fs::create_directories(path.parent_path());
        vesku::test::WriteText(path,
                               "\x7f"
                               "ELF");
    }
    // The fallback place of the executable when "GUIPath" is missing or empty.
    fs::path InstalledExe() const { return dir_ / "home" / ".local" / "share" / "quorbel-vesku" / "vesku.exe"; }

    TempDir dir_;
    EnvironmentGuard env_;
};

TEST_F(InstallState, InstalledNeedsTheExecutableAndAStoredAuthCode) {
    struct Case {
        const char* name;
        std::function<void(InstallState&)> prepare;
        bool installed;
    };
    // Captured by value in the rows below, so each of them owns its copy of the path.
    const fs::path elsewhere = dir_ / "opt" / "vesku";
    const std::vector<Case> cases = {
        {"nothing", [](InstallState&) {}, false},
        {"executable in the data folder, no code", [](InstallState& t) { t.PlaceExecutable(t.InstalledExe()); }, false},
        {"executable and a plain code",
         [](InstallState& t) {
             t.PlaceExecutable(t.InstalledExe());
             Set(kKey, u"AuthCode", Sz(u"code"));
         },
         true},
        {"executable and an empty code",
         [](InstallState& t) {
             t.PlaceExecutable(t.InstalledExe());
             Set(kKey, u"AuthCode", Sz(u""));
         },
         false},
        {"executable and a sealed code",
         [](InstallState& t) {
             t.PlaceExecutable(t.InstalledExe());
             StoreSealedAuthCode(u"sealed");
         },
         true},
        {"code, GUIPath naming a deleted executable (the data folder's still there)",
         [elsewhere](InstallState& t) {
             // This executable is there on purpose: a "GUIPath" that is set but leads nowhere must
             // give false and not fall back to the data folder.
             t.PlaceExecutable(t.InstalledExe());
             Set(kKey, u"AuthCode", Sz(u"code"));
             Set(kKey, u"GUIPath", Sz(TJUXStringW::FromUtf8(elsewhere.string().c_str()).CStr()));
         },
         false},
        {"code, GUIPath naming an existing executable",
         [elsewhere](InstallState& t) {
             // Nothing is placed in the data folder here, so true can only come from "GUIPath".
             t.PlaceExecutable(elsewhere);
             Set(kKey, u"AuthCode", Sz(u"code"));
             Set(kKey, u"GUIPath", Sz(TJUXStringW::FromUtf8(elsewhere.string().c_str()).CStr()));
         },
         true},
        {"code, empty GUIPath: the data folder's executable",
         [](InstallState& t) {
             t.PlaceExecutable(t.InstalledExe());
             Set(kKey, u"AuthCode", Sz(u"code"));
             Set(kKey, u"GUIPath", Sz(u""));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows share one fixture, so a code or a file of an earlier row would otherwise decide the
        // result of this one.
        SHDeleteKeyW(HKEY_CURRENT_USER, kKey);
        fs::remove_all(dir_ / "home" / ".local");
        fs::remove_all(dir_ / "opt");
        c.prepare(*this);
        EXPECT_EQ(c.installed, IsInstalled());
    }
}

TEST_F(InstallState, DeleteRegistrySettingsKeepsOnlyDebugAndAKeptAuthCode) {
    const std::u16string debug = std::u16string(kKey) + u"\\Debug";
    const std::u16string sub = std::u16string(kKey) + u"\\Sub";
    const std::u16string nested = std::u16string(kKey) + u"\\Nested\\Inner";
    struct Case {
        const char* name;
        bool debugValue;  // a "Debug" subkey holding a value
        bool debugEmpty;  // an empty "Debug" subkey
        bool authCode;    // an "AuthCode" is stored
        bool keep;        // the keep flag
        bool keyRemains;
        bool nestedRemains;  // a subkey with a subkey of its own stays whenever the key does
    };
    // The key survives for one of two reasons, a "Debug" with content or a code that was both
    // stored and asked for. Asking to keep a code that is not there saves nothing, so that row
    // loses the whole key.
    const std::vector<Case> cases = {
        {"plain", false, false, true, false, false, false},
        {"debug with a value", true, false, true, false, true, true},
        {"empty debug", false, true, true, false, false, false},
        {"kept code", false, false, true, true, true, true},
        {"keep asked, no code", false, false, false, true, false, false},
        {"kept code and debug", true, false, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SHDeleteKeyW(HKEY_CURRENT_USER, kKey);
        // The stored salt went with the key, so the salt in the process is reset too before a new
        // code is sealed.
        JUXResetRegistrySettingsSaltForTesting();
        if (c.authCode) StoreSealedAuthCode(u"the-code");
        Set(kKey, u"JUXAccount", Sz(u"ann@example.com"));
        Set(kKey, u"Notification", Dword(1), REG_DWORD);
        Set(sub, u"Value", Sz(u"x"));
        // "Nested" has a subkey of its own, which the plain deletion of subkeys refuses. It
        // disappears only when the whole key is deleted as a tree.
        Set(nested, u"Value", Sz(u"x"));
        if (c.debugValue) Set(debug, u"LogLevel", Dword(7), REG_DWORD);
        if (c.debugEmpty) {
            HKEY key = nullptr;
            // Made directly, because the Set helper would leave a value behind and the subkey
            // would no longer be empty.
            ASSERT_EQ(0, RegCreateKeyExW(HKEY_CURRENT_USER, debug.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                         nullptr));
            RegCloseKey(key);
        }

        DeleteRegistrySettings(c.keep);

        EXPECT_EQ(c.keyRemains, HasKey(kKey));
        EXPECT_FALSE(HasValue(kKey, u"JUXAccount"));
        EXPECT_FALSE(HasValue(kKey, u"Notification"));
        EXPECT_FALSE(HasKey(sub));
        EXPECT_EQ(c.nestedRemains, HasKey(nested));
        // A "Debug" value must survive in every row that has one, whatever the keep flag says.
        EXPECT_EQ(c.debugValue, HasValue(debug, u"LogLevel"));
        const bool codeKept = c.keep && c.authCode;
        TJUXSecureStringW code;
        // Reading has to fail when the code was not kept, so the expected result is the same flag.
        EXPECT_EQ(codeKept, ReadAuthCode(&code));
        // The kept code is still readable: its salt stayed with it.
        if (codeKept) {
            EXPECT_EQ(u"the-code", std::u16string(code.CStr(), code.GetLength()));
        }
    }
}

TEST_F(InstallState, DeleteRegistrySettingsWithoutTheKeyDoesNothing) {
    DeleteRegistrySettings(false);
    DeleteRegistrySettings(true);
    // Also shows that the calls do not create the key while trying to open it.
    EXPECT_FALSE(HasKey(kKey));
}

}  // namespace
