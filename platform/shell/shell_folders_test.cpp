/*
 * Checks which Unix folder the shell folder calls give for a CSIDL value under a chosen set of
 * HOME and XDG variables. The variables are put in place by an EnvironmentGuard before the lookup,
 * because the expected path depends on them. The table test compares fixed path texts, while the
 * other two work inside a TempDir, one with a user-dirs.dirs file and one to see folders being
 * created.
 */
#include "platform/shell/shell_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/environment_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace vesku::test {
namespace {

// Turns a result other than S_OK into the text "<failed>", so a table row can expect a failure
// just as it expects a path; the buffer is read only after success.
std::string FolderOf(int folder) {
    WCHAR path[MAX_PATH];
    if (SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) return "<failed>";
    return Narrow(path);
}

TEST(ShellFolders, XdgVariablesAndHomeDefaults) {
    // A value of "/data/ann/" must come back as "/data/ann", without its trailing slash, and the
    // relative "rel" must give the same default as a row with no value.
    struct Case {
        const char* what;
        EnvironmentGuard::Values env;
        int folder;
        std::string expected;
    } cases[] = {
        {"data home", {{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/data/ann/"}}, CSIDL_APPDATA, "/data/ann"},
        {"data default",
         {{"HOME", "/home/ann"}, {"XDG_DATA_HOME", std::nullopt}},
         CSIDL_APPDATA,
         "/home/ann/.local/share"},
        {"relative data home ignored",
         {{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "rel"}},
         CSIDL_APPDATA,
         "/home/ann/.local/share"},
        {"programs", {{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/d"}}, CSIDL_PROGRAMS, "/d/applications"},
        {"startup", {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/c"}}, CSIDL_STARTUP, "/c/autostart"},
        {"startup default",
         {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", std::nullopt}},
         CSIDL_STARTUP,
         "/home/ann/.config/autostart"},
        {"profile", {{"HOME", "/home/ann/"}}, CSIDL_PROFILE, "/home/ann"},
        {"desktop from the environment",
         {{"HOME", "/home/ann"}, {"XDG_DESKTOP_DIR", "/home/ann/Schreibtisch"}},
         CSIDL_DESKTOP,
         "/home/ann/Schreibtisch"},
        {"desktop default",
         {{"HOME", "/home/ann"}, {"XDG_DESKTOP_DIR", std::nullopt}, {"XDG_CONFIG_HOME", "/nonexistent"}},
         CSIDL_DESKTOP,
         "/home/ann/Desktop"},
        {"documents",
         {{"HOME", "/home/ann"}, {"XDG_DOCUMENTS_DIR", "/home/ann/Docs"}},
         CSIDL_PERSONAL,
         "/home/ann/Docs"},
        {"windows folder", {{"HOME", "/home/ann"}}, CSIDL_WINDOWS, "<failed>"},
        {"system folder", {{"HOME", "/home/ann"}}, CSIDL_SYSTEM, "<failed>"},
        {"no home", {{"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}}, CSIDL_APPDATA, "<failed>"},
    };
    for (const Case& c : cases) {
        // Built inside the loop, so one row's guard is destroyed before the next row sets its
        // variables.
        EnvironmentGuard env(c.env);
        EXPECT_EQ(c.expected, FolderOf(c.folder)) << c.what;
    }
}

TEST(ShellFolders, DesktopFromUserDirsFileAndNarrowForm) {
    TempDir dir;
    std::filesystem::create_directories(dir / "config");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the lookup needs it.
    std::ofstream(dir / "config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n";
    EnvironmentGuard env{
        {"HOME", "/home/ann"}, {"XDG_DESKTOP_DIR", std::nullopt}, {"XDG_CONFIG_HOME", (dir / "config").string()}};
    EXPECT_EQ("/home/ann/Bureau", FolderOf(CSIDL_DESKTOP));
    char narrow[MAX_PATH];
    ASSERT_EQ(S_OK, SHGetFolderPathA(nullptr, CSIDL_DESKTOP, nullptr, SHGFP_TYPE_CURRENT, narrow));
    EXPECT_STREQ("/home/ann/Bureau", narrow);
    // FolderOf would show this failure as "<failed>", so the exact code is checked here on the
    // direct call.
    EXPECT_EQ(E_INVALIDARG, SHGetFolderPathA(nullptr, CSIDL_SYSTEM, nullptr, SHGFP_TYPE_CURRENT, narrow));
}

TEST(ShellFolders, CreateFlagMakesTheMissingFolder) {
    TempDir dir;
    EnvironmentGuard env{{"HOME", dir.path().string()}, {"XDG_DATA_HOME", (dir / "a" / "b").string()}};
    WCHAR path[MAX_PATH];
    // Without the create flag both a refusal and a plain path are accepted; the check fails only
    // when the call succeeds and "a" exists afterwards.
    EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_PROGRAMS, FALSE) && std::filesystem::exists(dir / "a"));
    ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_PROGRAMS, TRUE));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b" / "applications"));
    EXPECT_EQ((dir / "a" / "b" / "applications").string(), Narrow(path));
}

}  // namespace
}  // namespace vesku::test
