/*
 * Checks the folder rules, the buffer contract of GetEnvironmentVariableW and the guard that the
 * other tests here rely on. Each test installs an EnvironmentGuard whose listed values hide the
 * process's own, with nullopt standing for an unset variable, then calls the functions under test.
 * Guards are scoped objects, so a table row starts without the values of the row before.
 */
#include "platform/system/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/base/last_error.h"
#include "tests/support/environment_guard.h"

namespace vesku::platform {
namespace {

using test::EnvironmentGuard;

struct FolderCase {
    const char* what;
    EnvironmentGuard::Values values;
    const char* config;
    const char* data;
};

TEST(UserFolders, FollowXdgVariablesThenHome) {
    // The rows mix set, empty, relative and unset variables; a trailing slash on HOME or
    // XDG_DATA_HOME must not double up in the result.
    const FolderCase cases[] = {
        {"XDG set",
         {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/var/data/"}},
         "/cfg/quorbel-vesku",
         "/var/data/quorbel-vesku"},
        {"XDG unset", EnvironmentGuard::HomeOnly("/home/ann"), "/home/ann/.config/quorbel-vesku",
         "/home/ann/.local/share/quorbel-vesku"},
        {"XDG empty",
         {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}},
         "/home/ann/.config/quorbel-vesku",
         "/home/ann/.local/share/quorbel-vesku"},
        {"XDG relative (ignored)",
         {{"HOME", "/home/ann/"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", "./data"}},
         "/home/ann/.config/quorbel-vesku",
         "/home/ann/.local/share/quorbel-vesku"},
        {"HOME unset, XDG set",
         {{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}},
         "/c/quorbel-vesku",
         "/d/quorbel-vesku"},
        {"one of each",
         {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", std::nullopt}},
         "/c/quorbel-vesku",
         "/h/.local/share/quorbel-vesku"},
    };
    for (const FolderCase& c : cases) {
        EnvironmentGuard guard(c.values);
        EXPECT_EQ(c.config, GetUserFolder(UserFolder::kConfig)) << c.what;
        EXPECT_EQ(c.data, GetUserFolder(UserFolder::kData)) << c.what;
    }
}

// An empty HOME counts as none, so the path must come from the user database. The home differs
// between accounts, so only the first character and the ending are checked.
TEST(UserFolders, WithoutHomeTheAccountsHomeStandsIn) {
    EnvironmentGuard guard({{"HOME", ""}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}});
    std::string config = GetUserFolder(UserFolder::kConfig);
    if (config.empty()) GTEST_SKIP() << "this account has no home in the user database";
    EXPECT_EQ('/', config.front());
    EXPECT_TRUE(config.ends_with("/.config/quorbel-vesku")) << config;
}

struct ReadCase {
    const char* what;
    std::optional<std::string> value;
    DWORD size;  // of the caller's buffer, characters
    DWORD result;
    DWORD error;
    std::u16string text;  // expected in the buffer when it fitted
};

TEST(EnvironmentVariable, ReadsLikeTheSystemCall) {
    // The pair row counts 8 units: six for the letters and the space, two for the surrogate pair.
    // In the last row C0 and AF each become U+FFFD, while the cut sequence E2 82 becomes one,
    // giving 5 units.
    const ReadCase cases[] = {
        {"fits", "abc", 10, 3, ERROR_SUCCESS, u"abc"},
        {"fits exactly", "abc", 4, 3, ERROR_SUCCESS, u"abc"},
        {"one short", "abc", 3, 4, ERROR_SUCCESS, u""},
        {"no room", "abc", 0, 4, ERROR_SUCCESS, u""},
        {"empty", "", 5, 0, ERROR_SUCCESS, u""},
        {"missing", std::nullopt, 5, 0, ERROR_ENVVAR_NOT_FOUND, u""},
        {"UTF-8 with a pair", "\xC3\x84rger \xF0\x9F\x98\x80", 16, 8, ERROR_SUCCESS, u"\u00C4rger \U0001F600"},
        {"overlong and cut bytes",
         "a\xC0\xAF"
         "b\xE2\x82",
         16, 5, ERROR_SUCCESS, u"a\uFFFD\uFFFDb\uFFFD"},
    };
    for (const ReadCase& c : cases) {
        EnvironmentGuard guard({{"VESKU_VALUE", c.value}});
        // Longer than the largest size in the table, and filled with a mark that shows whether
        // anything was written.
        std::u16string buffer(20, u'#');
        // A value no row expects, so a last error of 0 must have been set by the call.
        SetLastError(12345);
        EXPECT_EQ(c.result, GetEnvironmentVariableW(u"VESKU_VALUE", buffer.data(), c.size)) << c.what;
        // Rows that do not fit skip this check: "abc" with size 3 returns 4, and the last error is
        // not compared.
        if (c.error != ERROR_SUCCESS || c.result < c.size) {
            EXPECT_EQ(c.error, GetLastError()) << c.what;
        }
        if (c.value && c.result < c.size) {
            EXPECT_EQ(c.text, std::u16string(buffer.c_str())) << c.what;
        } else if (c.size > 0) {
            EXPECT_EQ(u'#', buffer[0]) << c.what << ": a buffer too small is left alone";
        }
    }
    EnvironmentGuard guard({{"VESKU_VALUE", "abc"}});
    EXPECT_EQ(4u, GetEnvironmentVariableW(u"VESKU_VALUE", nullptr, 0));
}

TEST(EnvironmentGuard, OverridesOnlyItsNamesAndLeavesNoTrace) {
    const char* path = std::getenv("PATH");
    ASSERT_NE(nullptr, path);
    {
        EnvironmentGuard outer({{"VESKU_ONLY_IN_TEST", "outer"}});
        // The inner guard's nullopt hides the outer value instead of falling through to it.
        EnvironmentGuard inner({{"VESKU_ONLY_IN_TEST", std::nullopt}, {"VESKU_SECOND", "2"}});
        EXPECT_EQ(std::nullopt, GetEnvironmentUtf8("VESKU_ONLY_IN_TEST"));
        EXPECT_EQ("2", GetEnvironmentUtf8("VESKU_SECOND"));
        EXPECT_EQ(path, GetEnvironmentUtf8("PATH"));  // through both guards to the process
    }
    EXPECT_EQ(std::nullopt, GetEnvironmentUtf8("VESKU_ONLY_IN_TEST"));
    // Asks getenv directly, past any source, so a value left behind in the process environment
    // would show.
    EXPECT_EQ(nullptr, std::getenv("VESKU_SECOND"));
}

}  // namespace
}  // namespace vesku::platform
