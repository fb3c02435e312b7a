/*
 * Tests the settings accessors against real registry hives in a temporary home folder. The fixture
 * points the environment at that home, and tests either plant raw registry values and call the
 * accessors, or open a settings tree, save through it and read back. A new process is imitated by
 * closing the tree and the hives and resetting the salt, in that order, so that later reads depend
 * on what lies on disk. The application object and the settings tree are global pointers, which
 * the fixture clears again after each of its tests.
 */
#include "app/shell/app_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/sync_ui_app.h"
#include "engine/core/host_identity.h"
#include "platform/registry/registry.h"
#include "runtime/containers/locked_heap.h"
#include "runtime/settings/registry_storage.h"
#include "runtime/settings/settings.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/registry_values.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vesku::test::EnvironmentGuard;
using vesku::test::RegistryBytes;
using vesku::test::Sz;
using vesku::test::TempDir;

// Spelled out again instead of taken from the header, so a changed key name there makes tests fail
// rather than move along with it.
constexpr const char16_t* kKey = u"SOFTWARE\\Quorbel Vesku";
constexpr const char16_t* kDebug = u"SOFTWARE\\Quorbel Vesku\\Debug";

// Built from pointer and length, so characters after an inner NUL would show up in a comparison.
std::u16string Text(const TJUXStringW& text) { return std::u16string(text.CStr(), text.GetLength()); }
std::u16string Text(const TJUXSecureStringW& text) { return std::u16string(text.CStr(), text.GetLength()); }
// Paths come from the file system as UTF-8, while the accessors return 16-bit text.
std::u16string Wide(const std::string& utf8) { return Text(TJUXStringW::FromUtf8(utf8.c_str())); }

// The four bytes as the machine holds them, which is the form ReadRegistryDword copies back into
// its DWORD.
RegistryBytes Dword(DWORD value) {
    RegistryBytes bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

// Stands in for the application during an uninstall. A test installs it with SetSyncUIApp and must
// take it out before the object goes out of scope, since the accessors reach it through a pointer.
class UninstallingApp : public ISyncUIApp {
public:
    bool IsUninstalling() const override { return true; }
};

// A user with a home of its own: the hives, the data folder and the autostart folder all live below it.
class AppSettings : public ::testing::Test {
protected:
    // The XDG variables are removed so that values from the machine running the tests cannot
    // redirect folders; the defaults below HOME then apply. A test that needs another folder sets
    // its variable through env_.
    AppSettings()
        : env_({{"HOME", (dir_ / "home dir").string()},
                {"XDG_CONFIG_HOME", std::nullopt},
                {"XDG_DATA_HOME", std::nullopt},
                {"XDG_DOCUMENTS_DIR", std::nullopt},
                {"XDG_DESKTOP_DIR", std::nullopt}}) {
        fs::create_directories(dir_ / "home dir");
        // Starts each test without the salt a previous test may have left in memory, as its home
        // has hives of its own.
        JUXResetRegistrySettingsSaltForTesting();
        // Secrets live in the locked heap, which the application makes at start.
        CJUXLockedHeap::Init();
    }
    ~AppSettings() override {
        // The tree goes before the hives it stores into, and both go while env_ and dir_ still
        // exist, because members are destroyed after this body.
        CloseTree();
        SetSyncUIApp(nullptr);
        vesku::platform::CloseRegistryHives();
    }

    // With a blank, as many homes have: paths must survive it whole.
    fs::path Home() const { return dir_ / "home dir"; }

    // The application's tree, made as the application makes it at start.
    CJUXSettings* OpenTree() {
        // Dropping the old tree first lets a test call this twice and keeps two trees from being
        // alive together.
        CloseTree();
        settings_ =
            std::make_unique<CJUXSettings>(new CJUXRegistrySetting(u"", nullptr), new CJUXRegistrySettingsStorage());
        // Loads the stored values before the tree becomes visible to the accessors, so they do not
        // meet an empty one.
        settings_->Reload();
        JUXSetAppSettings(settings_.get());
        return settings_.get();
    }
    void CloseTree() {
        // The global pointer is cleared before the tree is deleted; the other order would leave it
        // dangling for a moment.
        JUXSetAppSettings(nullptr);
        settings_.reset();
    }

    static void SetValue(const char16_t* path, const char16_t* name, DWORD type, const RegistryBytes& data) {
        // A fatal assertion ends just this helper, not the calling test, which goes on with the
        // failure recorded.
        ASSERT_EQ(0, vesku::test::SetUserValue(path, name, type, data));
    }
    static LSTATUS Query(const char16_t* path, const char16_t* name, DWORD* type, RegistryBytes* data) {
        return vesku::test::QueryUserValue(path, name, type, data);
    }
    static DWORD QueryDword(const char16_t* name) {
        DWORD type = 0;
        RegistryBytes data;
        EXPECT_EQ(0, Query(kKey, name, &type, &data));
        EXPECT_EQ(REG_DWORD, type);
        DWORD value = 0;
        // Data of another size leaves the value at 0 instead of reading past the end of the
        // buffer.
        if (data.size() == 4) std::memcpy(&value, data.data(), 4);
        return value;
    }

    // The order of these members matters: env_ is built from a path in dir_, so dir_ has to come
    // first, and it is destroyed last.
    TempDir dir_;
    EnvironmentGuard env_;
    std::unique_ptr<CJUXSettings> settings_;
};

// With nothing but HOME set, the data folder falls under ".local/share" and the documents folder
// directly under the home, so its parent is the home itself.
TEST_F(AppSettings, FoldersComeFromTheUsersDataAndDocumentsFolders) {
    const std::string home = Home().string();
    EXPECT_EQ(Wide(home + "/.local/share/quorbel-vesku"), Text(GetDataFolder()));
    EXPECT_EQ(Wide(home + "/.local/share/quorbel-vesku/vesku.exe"), Text(GetInstalledExePath()));
    EXPECT_EQ(Wide(home), Text(GetUserFolder()));
    EXPECT_EQ(Wide(home + "/My Vesku"), Text(GetDefaultShareFolder()));

    // The folders are looked up on each call, so a changed variable shows at once. The parent of
    // "/srv/ann/papers" is "/srv/ann", which puts the share folder at "/srv/ann/My Vesku", outside
    // the home.
    env_.Set("XDG_DATA_HOME", "/var/data");
    env_.Set("XDG_DOCUMENTS_DIR", "/srv/ann/papers");
    EXPECT_EQ(u"/var/data/quorbel-vesku", Text(GetDataFolder()));
    EXPECT_EQ(u"/srv/ann/My Vesku", Text(GetDefaultShareFolder()));
}

TEST_F(AppSettings, WithoutAnyHomeTheDataFolderIsEmptyAndShortcutPathsStayAsTheyWere) {
    env_.Set("HOME", std::nullopt);
    // The account database may still know a home; only a user without one has no folders.
    if (!GetDataFolder().IsEmpty()) GTEST_SKIP() << "the account database names a home folder";
    // A marker text shows that the getters leave the output alone; an empty string could not tell
    // that from being cleared.
    TJUXStringW path(u"unchanged");
    GetDesktopShortcutPath(&path);
    GetStartupShortcutPath(&path);
    EXPECT_EQ(u"unchanged", Text(path));
}

TEST_F(AppSettings, ShortcutPathsAreDesktopEntriesInTheirFolders) {
    const std::string home = Home().string();
    TJUXStringW path;
    GetDesktopShortcutPath(&path);
    EXPECT_EQ(Wide(home + "/Desktop/Vesku.desktop"), Text(path));
    GetProgramsShortcutPath(&path);
    EXPECT_EQ(Wide(home + "/.local/share/applications/Vesku.desktop"), Text(path));
    GetStartupShortcutPath(&path);
    EXPECT_EQ(Wide(home + "/.config/autostart/Vesku.desktop"), Text(path));
    // This getter has no folder to offer, so even a filled text must come back as it was.
    TJUXStringW links(u"kept");
    GetLinksShortcutPath(&links);
    EXPECT_EQ(u"kept", Text(links));
}

// Goes from no override to the main one and then to the specific ones, with each step building on
// the values set before it.
TEST_F(AppSettings, ServiceAddressesTakeTheDebugOverridesElseTheDefaultHost) {
    EXPECT_EQ(Wide(std::string("https://") + kFSDefaultSiteHost + "/api/ws/hostservice.svc/HostServiceV3/"),
              Text(GetWebServiceUrl()));
    EXPECT_EQ(Text(GetMainBaseUrl()), Text(GetClsBaseUrl()));

    EXPECT_EQ(Wide(std::string("https://") + kFSDefaultSiteHost + "/legal"), Text(GetProductPageUrl(u"/legal")));

    // One override on the main address must reach the login address, the web pages and the service
    // address, because all of them fall back to it.
    SetValue(kDebug, u"MainBaseURL", REG_SZ, Sz(u"127.0.0.1:4443"));
    EXPECT_EQ(u"127.0.0.1:4443", Text(GetClsBaseUrl()));
    // Every page of the web site follows the main base address.
    EXPECT_EQ(u"https://127.0.0.1:4443", Text(GetProductSiteUrl()));
    EXPECT_EQ(u"https://127.0.0.1:4443/faq#unique_15", Text(GetProductPageUrl(u"/faq#unique_15")));
    EXPECT_EQ(u"https://127.0.0.1:4443/company", Text(GetMakerSiteUrl()));
    EXPECT_EQ(u"https://127.0.0.1:4443/api/ws/hostservice.svc/HostServiceV3/", Text(GetWebServiceUrl()));

    // "MainBaseURL" is still set here, so these results show that the specific overrides win over
    // it. The service override keeps its own scheme and still gets the service path.
    SetValue(kDebug, u"CLSBaseURL", REG_SZ, Sz(u"login.test"));
    SetValue(kDebug, u"WebServiceURL", REG_SZ, Sz(u"https://ws.test:8443"));
    EXPECT_EQ(u"login.test", Text(GetClsBaseUrl()));
    EXPECT_EQ(u"https://ws.test:8443/api/ws/hostservice.svc/HostServiceV3/", Text(GetWebServiceUrl()));
}

TEST_F(AppSettings, DwordReadersTakeOnlyFourByteDwords) {
    struct Case {
        const char* name;
        DWORD type;
        RegistryBytes data;
        bool read;
    };
    const std::vector<Case> cases = {
        {"dword", REG_DWORD, Dword(7), true},
        {"two-byte dword", REG_DWORD, RegistryBytes{7, 0}, false},
        {"eight-byte dword", REG_DWORD, RegistryBytes{7, 0, 0, 0, 0, 0, 0, 0}, false},
        {"binary of four bytes", REG_BINARY, Dword(7), false},
        {"text", REG_SZ, Sz(u"7"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetValue(kKey, u"Probe", c.type, c.data);
        // A value that no case stores, so an output written in spite of a false result would be
        // noticed.
        DWORD value = 0xABCD;
        EXPECT_EQ(c.read, ReadRegistryDword(kKey, u"Probe", &value));
        EXPECT_EQ(c.read ? 7u : 0xABCDu, value);
    }
    DWORD value = 0xABCD;
    EXPECT_FALSE(ReadRegistryDword(kKey, u"Missing", &value));
    EXPECT_FALSE(ReadRegistryDword(u"SOFTWARE\\No Such Key", u"Probe", &value));
    EXPECT_EQ(0xABCDu, value);
}

// The limit counts characters without the NUL, and *text changes on success alone, so the marker
// survives every refused read up to the first that fits.
TEST_F(AppSettings, StringReaderTakesOnlyTextsAndCutsThemToTheLimit) {
    TJUXStringW text(u"untouched");
    SetValue(kKey, u"Expand", REG_EXPAND_SZ, Sz(u"%HOME%"));
    EXPECT_FALSE(ReadRegistryString(100, kKey, u"Expand", &text));
    EXPECT_FALSE(ReadRegistryString(100, kKey, u"Missing", &text));
    EXPECT_EQ(u"untouched", Text(text));

    // A value that does not fit the limit is not read at all; one that fits exactly is.
    SetValue(kKey, u"Long", REG_SZ, Sz(u"abcde"));
    // "abcde" and its NUL take 12 bytes. Limit 4 offers a buffer of 10 bytes and the query fails;
    // limit 5 offers exactly 12.
    EXPECT_FALSE(ReadRegistryString(4, kKey, u"Long", &text));
    EXPECT_EQ(u"untouched", Text(text));
    EXPECT_TRUE(ReadRegistryString(5, kKey, u"Long", &text));
    EXPECT_EQ(u"abcde", Text(text));
    // A text stored without its NUL, and one with a NUL inside.
    SetValue(kKey, u"Bare", REG_SZ, RegistryBytes{'h', 0, 'i', 0});
    // Four bytes are two characters, so the length comes from the stored size. In the next value
    // the size says four characters, and the NUL at index 1 cuts the text to "a".
    EXPECT_TRUE(ReadRegistryString(100, kKey, u"Bare", &text));
    EXPECT_EQ(u"hi", Text(text));
    SetValue(kKey, u"Inner", REG_SZ, RegistryBytes{'a', 0, 0, 0, 'b', 0, 0, 0});
    EXPECT_TRUE(ReadRegistryString(100, kKey, u"Inner", &text));
    EXPECT_EQ(u"a", Text(text));
}

// The two settings have different fallbacks, 0 for notification and 1 for proxy mode, so both are
// tried with absent and out-of-range values.
TEST_F(AppSettings, NotificationAndProxyModeFallBackOnAbsentOrOutOfRangeValues) {
    struct Case {
        const char* name;
        const char16_t* value;
        DWORD type;
        RegistryBytes data;
        int32_t expected;
    };
    const std::vector<Case> cases = {
        {"notification absent", u"Notification", REG_NONE, {}, 0},
        {"notification 2", u"Notification", REG_DWORD, Dword(2), 2},
        {"notification 7", u"Notification", REG_DWORD, Dword(7), 0},
        {"notification as text", u"Notification", REG_SZ, Sz(u"2"), 0},
        {"proxy absent", u"UseProxy", REG_NONE, {}, 1},
        {"proxy 0", u"UseProxy", REG_DWORD, Dword(0), 0},
        {"proxy 2", u"UseProxy", REG_DWORD, Dword(2), 2},
        {"proxy 5", u"UseProxy", REG_DWORD, Dword(5), 1},
        {"proxy 0xFFFFFFFF", u"UseProxy", REG_DWORD, Dword(0xFFFFFFFFu), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Wipes the application key between cases, or the value of one case would still be there
        // for the next, the absent ones above all.
        SHDeleteKeyW(HKEY_CURRENT_USER, kKey);
        // REG_NONE serves as the mark for a case in which nothing is stored.
        if (c.type != REG_NONE) SetValue(kKey, c.value, c.type, c.data);
        // The names are compared as strings, since comparing the two pointers would not compare
        // their text.
        const int32_t read = std::u16string(c.value) == u"UseProxy" ? ReadProxyMode() : ReadNotificationSetting();
        EXPECT_EQ(c.expected, read);
    }
}

// The two debug switches expect opposite types, so each is first given 1 in the other's type and
// must stay off.
TEST_F(AppSettings, OnlyADwordOneSwitchesTransferDisplayLoggingOn) {
    EXPECT_FALSE(IsTransferDisplayLoggingEnabled());
    SetValue(kDebug, u"LogTransferDisplay", REG_SZ, Sz(u"1"));
    EXPECT_FALSE(IsTransferDisplayLoggingEnabled());
    SetValue(kDebug, u"LogTransferDisplay", REG_DWORD, Dword(2));
    EXPECT_FALSE(IsTransferDisplayLoggingEnabled());
    SetValue(kDebug, u"LogTransferDisplay", REG_DWORD, Dword(1));
    EXPECT_TRUE(IsTransferDisplayLoggingEnabled());

    EXPECT_FALSE(IsDeviceLoggingEnabled());
    SetValue(kDebug, u"LogDevices", REG_DWORD, Dword(1));
    EXPECT_FALSE(IsDeviceLoggingEnabled());
    SetValue(kDebug, u"LogDevices", REG_SZ, Sz(u"1"));
    EXPECT_TRUE(IsDeviceLoggingEnabled());
}

TEST_F(AppSettings, WriteRegistryDwordNeedsTheApplicationKey) {
    EXPECT_FALSE(WriteRegistryDword(1, u"UpdateCompleted"));
    HKEY key = nullptr;
    // The failed write must not have created the key either, so opening it still reports that it
    // is missing.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key));

    // Planting any value creates the key, after which the same write succeeds.
    SetValue(kKey, u"Other", REG_DWORD, Dword(0));
    EXPECT_TRUE(WriteRegistryDword(1, u"UpdateCompleted"));
    EXPECT_EQ(1u, QueryDword(u"UpdateCompleted"));
}

// Checks the packed numbers as well as the round trip, because a mistake made alike in writing and
// reading would cancel out in the round trip alone.
TEST_F(AppSettings, PlacementPacksSigned16BitHalvesAndReadsBack) {
    // The placement is written through WriteRegistryDword, which does not create the application
    // key, so it has to exist beforehand.
    SetValue(kKey, u"Other", REG_DWORD, Dword(0));
    struct Case {
        RECT rect;
        DWORD position;
        DWORD size;
    };
    // For {100, 50, 900, 650} the position is 0x00320064 plus the bias 0x80008000, or 0x80328064.
    // The size is 800 by 600, 0x02580320 plus the bias, or 0x82588320. The first case has negative
    // coordinates and so exercises the borrow between the halves; the last shows the bias alone.
    const std::vector<Case> cases = {
        {{-10, -20, 290, 180}, 0x7FEC7FF6u, 0x80C8812Cu},
        {{100, 50, 900, 650}, 0x80328064u, 0x82588320u},
        {{0, 0, 0, 0}, 0x80008000u, 0x80008000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        WriteMainDialogPlacement(c.rect);
        EXPECT_EQ(c.position, QueryDword(u"MainDialogPos"));
        EXPECT_EQ(c.size, QueryDword(u"MainDialogSize"));
        RECT read{};
        ASSERT_TRUE(ReadMainDialogPlacement(&read));
        EXPECT_EQ(c.rect.left, read.left);
        EXPECT_EQ(c.rect.top, read.top);
        EXPECT_EQ(c.rect.right, read.right);
        EXPECT_EQ(c.rect.bottom, read.bottom);
    }
}

TEST_F(AppSettings, PlacementNeedsBothValues) {
    SetValue(kKey, u"MainDialogPos", REG_DWORD, Dword(0x7FEC7FF6u));
    // Four different numbers, so an edge overwritten with the stored position would stand out.
    RECT rect{1, 2, 3, 4};
    EXPECT_FALSE(ReadMainDialogPlacement(&rect));
    EXPECT_EQ(1, rect.left);
    EXPECT_EQ(4, rect.bottom);
}

// No tree is opened here, so the values can come from nowhere but the direct readers.
TEST_F(AppSettings, ProxyServerIsReadDirectlyBeforeAnyTree) {
    SetValue(kKey, u"UseProxy", REG_DWORD, Dword(2));
    SetValue(kKey, u"ProxyServer", REG_SZ, Sz(u"proxy.example"));
    TJUXStringW server;
    int32_t port = 3128;
    EXPECT_EQ(2, ReadProxyServer(&server, &port));
    EXPECT_EQ(u"proxy.example", Text(server));
    EXPECT_EQ(3128, port);  // no "ProxyPort": unchanged
    SetValue(kKey, u"ProxyPort", REG_DWORD, Dword(8080));
    EXPECT_EQ(2, ReadProxyServer(&server, &port));
    EXPECT_EQ(8080, port);
}

// Every byte of the current user's hive as it lies on disk, its write-ahead log included.
std::string HiveBytes(const fs::path& home) {
    std::string bytes;
    for (const char* name : {"user.reg.db", "user.reg.db-wal"}) {
        bytes += vesku::test::ReadText(home / ".config" / "quorbel-vesku" / name);
    }
    return bytes;
}

bool Contains(const std::string& haystack, const std::string& needle) {
    // Compares bytes through iterators, because both the hive and the 16-bit needle contain zero
    // bytes that would end a C string.
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Follows one record through saving, a simulated restart and loading, then looks through the raw
// files for the password.
TEST_F(AppSettings, SavedSettingsLoadBackAndThePasswordNeverLiesInTheHiveInTheClear) {
    // The account is planted directly because SaveSettings does not write it.
    SetValue(kKey, u"JUXAccount", REG_SZ, Sz(u"ann@example.com"));
    OpenTree();
    SettingsRecord saved;
    saved.notification = 2;
    saved.proxyMode = 2;
    saved.proxyServer = TJUXStringW(u"proxy.example");
    saved.proxyPort = 8080;
    saved.needsPassword = true;
    saved.userName = TJUXStringW(u"ann-proxy");
    saved.password = TJUXSecureStringW(u"Zq7-secret-Pw");
    ASSERT_TRUE(SaveSettings(saved));

    // The direct readers see the same values the tree wrote.
    EXPECT_EQ(2, ReadNotificationSetting());
    EXPECT_EQ(2, ReadProxyMode());
    EXPECT_EQ(8080u, QueryDword(u"ProxyPort"));
    EXPECT_EQ(1u, QueryDword(u"ProxyNeedsPassword"));
    DWORD type = 0;
    RegistryBytes data;
    ASSERT_EQ(0, Query(kKey, u"ProxyPassword", &type, &data));
    // Binary rather than text type: the password was stored as protected data.
    EXPECT_EQ(REG_BINARY, type);

    // A new process: a fresh tree over what is on disk.
    CloseTree();
    vesku::platform::CloseRegistryHives();
    JUXResetRegistrySettingsSaltForTesting();
    OpenTree();
    SettingsRecord loaded;
    LoadSettings(&loaded);
    EXPECT_EQ(u"ann@example.com", Text(loaded.account));
    EXPECT_EQ(2, loaded.notification);
    EXPECT_EQ(2, loaded.proxyMode);
    EXPECT_EQ(u"proxy.example", Text(loaded.proxyServer));
    EXPECT_EQ(8080, loaded.proxyPort);
    EXPECT_TRUE(loaded.needsPassword);
    EXPECT_EQ(u"ann-proxy", Text(loaded.userName));
    EXPECT_EQ(u"Zq7-secret-Pw", Text(loaded.password));
    // Holds although saved.account is empty and loaded.account is not, since the account takes no
    // part in the comparison.
    EXPECT_FALSE(SettingsDiffer(saved, loaded));

    bool needsPassword = false;
    TJUXStringW user;
    TJUXSecureStringW password;
    // The second way to the credentials has to give the same texts as LoadSettings.
    ReadProxyCredentials(&needsPassword, &user, &password);
    EXPECT_TRUE(needsPassword);
    EXPECT_EQ(u"ann-proxy", Text(user));
    EXPECT_EQ(u"Zq7-secret-Pw", Text(password));

    CloseTree();
    vesku::platform::CloseRegistryHives();
    const std::string hive = HiveBytes(Home());
    // An empty read would let the two searches below pass without having looked at anything.
    ASSERT_FALSE(hive.empty());
    EXPECT_FALSE(Contains(hive, "Zq7-secret-Pw"));
    const std::u16string wide = u"Zq7-secret-Pw";
    // The second search uses the 16-bit form, two bytes for each character, as registry texts are
    // held that way.
    EXPECT_FALSE(Contains(hive, std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2)));
}

TEST_F(AppSettings, WithoutATreeOnlyAccountAndAutostartAreLoaded) {
    SetValue(kKey, u"JUXAccount", REG_SZ, Sz(u"ann@example.com"));
    // Present in the registry on purpose: the record's notification still stays 0, because
    // LoadSettings returns before reading it when there is no tree.
    SetValue(kKey, u"Notification", REG_DWORD, Dword(2));
    SettingsRecord record;
    EXPECT_FALSE(SaveSettings(record));
    LoadSettings(&record);
    EXPECT_EQ(u"ann@example.com", Text(record.account));
    EXPECT_EQ(0, record.notification);
    EXPECT_EQ(1, record.proxyMode);
    EXPECT_FALSE(record.autostart);
}

// A plain test without the fixture, as no registry is involved; it therefore has to set up the
// locked heap itself.
TEST(SettingsRecordCopy, AssignmentCopiesEveryFieldAndKeepsTheTargetsOwnPasswordBlock) {
    CJUXLockedHeap::Init();  // secrets live in the locked heap, which the application makes at start
    SettingsRecord source;
    source.account = TJUXStringW(u"ann@example.com");
    source.notification = 2;
    source.autostart = true;
    source.proxyMode = 2;
    source.proxyServer = TJUXStringW(u"proxy.test");
    source.proxyPort = 8080;
    source.needsPassword = true;
    source.userName = TJUXStringW(u"ann");
    source.password = TJUXSecureStringW(u"pw");

    SettingsRecord target;
    // The old password is longer than the new one, so its block has room and need not be replaced.
    target.password = TJUXSecureStringW(u"a much longer old password");
    ASSERT_TRUE(target.password.IsUnshared());
    // Kept for comparing addresses later; it is not read through after the assignment.
    const WCHAR* ownBlock = target.password.CStr();
    target = source;
    EXPECT_EQ(u"ann@example.com", Text(target.account));
    EXPECT_EQ(2, target.notification);
    EXPECT_TRUE(target.autostart);
    EXPECT_EQ(2, target.proxyMode);
    EXPECT_EQ(u"proxy.test", Text(target.proxyServer));
    EXPECT_EQ(8080, target.proxyPort);
    EXPECT_TRUE(target.needsPassword);
    EXPECT_EQ(u"ann", Text(target.userName));
    EXPECT_EQ(u"pw", std::u16string(target.password.CStr()));
    // The secret is copied into the block the target already owns (no second holder of the source's block).
    EXPECT_EQ(ownBlock, target.password.CStr());
    // The source must still be the sole holder of its block, which a copy that shares the text
    // would break.
    EXPECT_TRUE(source.password.IsUnshared());
}

// Changes one field at a time against the same base. The entries "p" against "P" and "pw" against
// "pW" show that texts are compared with their case.
TEST_F(AppSettings, SettingsDifferComparesOnlyTheProxyFields) {
    SettingsRecord base;
    base.proxyServer = TJUXStringW(u"p");
    base.password = TJUXSecureStringW(u"pw");
    struct Case {
        const char* name;
        void (*change)(SettingsRecord&);
        bool differs;
    };
    const std::vector<Case> cases = {
        {"same", [](SettingsRecord&) {}, false},
        {"account", [](SettingsRecord& r) { r.account = TJUXStringW(u"x"); }, false},
        {"notification", [](SettingsRecord& r) { r.notification = 2; }, false},
        {"autostart", [](SettingsRecord& r) { r.autostart = true; }, false},
        {"mode", [](SettingsRecord& r) { r.proxyMode = 0; }, true},
        {"server case", [](SettingsRecord& r) { r.proxyServer = TJUXStringW(u"P"); }, true},
        {"port", [](SettingsRecord& r) { r.proxyPort = 1; }, true},
        {"needs password", [](SettingsRecord& r) { r.needsPassword = true; }, true},
        {"user", [](SettingsRecord& r) { r.userName = TJUXStringW(u"u"); }, true},
        {"password", [](SettingsRecord& r) { r.password = TJUXSecureStringW(u"pW"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps an earlier change from hiding the result of a later
        // one.
        SettingsRecord changed = base;
        c.change(changed);
        EXPECT_EQ(c.differs, SettingsDiffer(base, changed));
    }
}

TEST_F(AppSettings, AuthCodeReadsSealedAndPlain) {
    TJUXSecureStringW code(u"untouched");
    EXPECT_FALSE(ReadAuthCode(&code));

    SetValue(kKey, u"AuthCode", REG_SZ, Sz(u"plain-code-1"));
    // A plain text is accepted as it stands, without having been sealed.
    ASSERT_TRUE(ReadAuthCode(&code));
    EXPECT_EQ(u"plain-code-1", Text(code));

    // Sealed by the tree, then read in a new process before any tree exists.
    OpenTree()->GetRoot()->Find(u"AuthCode", true)->SetValue(u"sealed-code-2", kJUXSettingProtected);
    ASSERT_TRUE(settings_->GetRoot()->Store());
    CloseTree();
    vesku::platform::CloseRegistryHives();
    JUXResetRegistrySettingsSaltForTesting();
    DWORD type = 0;
    RegistryBytes data;
    ASSERT_EQ(0, Query(kKey, u"AuthCode", &type, &data));
    // Makes sure that the stored value really is sealed, or the next read would merely repeat the
    // plain-text case.
    ASSERT_EQ(REG_BINARY, type);
    ASSERT_TRUE(ReadAuthCode(&code));
    EXPECT_EQ(u"sealed-code-2", Text(code));

    // Sealed data that does not open is no code, and the output stays.
    SetValue(kKey, u"AuthCode", REG_BINARY, RegistryBytes(64, 0x5A));
    EXPECT_FALSE(ReadAuthCode(&code));
    EXPECT_EQ(u"sealed-code-2", Text(code));
}

// The limit of 400 is tried on both sides. After the refused 401 characters the output still has
// length 400, left from the first read and not cut from the second.
TEST_F(AppSettings, AnAuthCodeOverFourHundredCharactersIsRefusedNotCut) {
    SetValue(kKey, u"AuthCode", REG_SZ, Sz(std::u16string(400, u'k')));
    TJUXSecureStringW code;
    ASSERT_TRUE(ReadAuthCode(&code));
    EXPECT_EQ(400, code.GetLength());
    SetValue(kKey, u"AuthCode", REG_SZ, Sz(std::u16string(401, u'k')));
    EXPECT_FALSE(ReadAuthCode(&code));
    EXPECT_EQ(400, code.GetLength());
}

TEST_F(AppSettings, AutostartIsTheRunValueNamingTheInstalledExecutableHidden) {
    EXPECT_FALSE(IsAutostartEnabled(false));
    EXPECT_TRUE(EnableAutostart());
    EXPECT_TRUE(IsAutostartEnabled(false));
    TJUXStringW command;
    ASSERT_TRUE(ReadRegistryString(1000, kAutostartRunKey, kAutostartValueName, &command));
    // EnableAutostart puts the path together itself, so this ties it to the one
    // GetInstalledExePath returns.
    EXPECT_EQ(u"\"" + Text(GetInstalledExePath()) + u"\" -hidden", Text(command));

    // A startup shortcut of an older install goes with the value, and says so.
    TJUXStringW shortcut;
    GetStartupShortcutPath(&shortcut);
    const fs::path shortcutFile = TJUXStringA::ConvertWideUtf8(shortcut).CStr();
    vesku::test::WriteText(shortcutFile, "[Desktop Entry]\n");
    // Capturing starts after the setup, so the list compared below holds just what follows, and it
    // has to be that single message.
    vesku::test::CaptureLog log;
    EXPECT_FALSE(DisableAutostart());
    // Passing true shows that the answer comes from the registry: outside an uninstall the
    // argument has no influence.
    EXPECT_FALSE(IsAutostartEnabled(true));
    EXPECT_FALSE(fs::exists(shortcutFile));
    EXPECT_EQ(std::vector<std::string>{"Shortcut in Startup found, deleting it..."}, log.Messages());
}

TEST_F(AppSettings, WhileUninstallingAutostartIsNeitherReadNorChanged) {
    // Written before the application object is installed, so there is a real value that the
    // uninstall must leave alone.
    EXPECT_TRUE(EnableAutostart());
    UninstallingApp app;
    SetSyncUIApp(&app);
    // The same stored value gives both answers here, as the function returns its argument without
    // looking.
    EXPECT_FALSE(IsAutostartEnabled(false));
    EXPECT_TRUE(IsAutostartEnabled(true));
    EXPECT_FALSE(DisableAutostart());
    SetSyncUIApp(nullptr);
    // DisableAutostart answered false above, yet the value is still there once the uninstall is
    // over.
    EXPECT_TRUE(IsAutostartEnabled(false));

    // Now the opposite start: with the value gone, EnableAutostart answers true but must not write
    // it again, which the last check confirms.
    ASSERT_TRUE(DeleteAutostartValue());
    SetSyncUIApp(&app);
    EXPECT_TRUE(EnableAutostart());
    SetSyncUIApp(nullptr);
    EXPECT_FALSE(IsAutostartEnabled(false));
}

}  // namespace
