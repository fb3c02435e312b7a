/*
 * Checks the temporary folder, temporary files and profile lookup against real files on disk. Each
 * test makes its own TempDir and works below it, so the tests share no files. Where an error code
 * is expected, GetLastError is read straight after the failing call, because another call could
 * replace it. The lookup cases run from one table against one settings file.
 */
#include "platform/files/temp_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/base/last_error.h"
#include "tests/support/environment_guard.h"
#include "tests/support/temp_dir.h"

namespace {

using vesku::test::EnvironmentGuard;
using vesku::test::TempDir;
using vesku::test::WriteText;

// Keeps the nine permission bits, so the file type in st_mode does not upset the comparison. A
// failed stat leaves the zeroed struct and gives 0.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(0, stat(path.c_str(), &info)) << path;
    return info.st_mode & 0777;
}

TEST(TempFiles, TheTempFolderIsPrivateAndBelowTheUsersDataFolder) {
    TempDir home;
    EnvironmentGuard env({{"XDG_DATA_HOME", (home / "data").string()}});
    std::filesystem::create_directories(home / "data" / "quorbel-vesku" / "tmp");
    chmod((home / "data" / "quorbel-vesku" / "tmp").c_str(), 0777);  // made wider by someone: narrowed
    char path[MAX_PATH];
    const std::string expected = (home / "data" / "quorbel-vesku" / "tmp").string() + "/";
    // A buffer of exactly the text's length lacks room for the NUL, so the answer is the size
    // needed, one more.
    EXPECT_EQ(expected.size() + 1, GetTempPathA(static_cast<DWORD>(expected.size()), path));
    ASSERT_EQ(expected.size(), GetTempPathA(MAX_PATH, path));
    EXPECT_EQ(expected, path);
    EXPECT_EQ(0700u, ModeOf(expected));
}

TEST(TempFiles, EachTempFileIsNewPrivateAndNamedAfterThePrefix) {
    TempDir dir;
    char first[MAX_PATH];
    char second[MAX_PATH];
    ASSERT_NE(0u, GetTempFileNameA(dir.path().c_str(), "tmpfile", 0, first));
    ASSERT_NE(0u, GetTempFileNameA(dir.path().c_str(), "tmpfile", 0, second));
    EXPECT_NE(std::string(first), std::string(second));
    const std::string name = std::filesystem::path(first).filename().string();
    EXPECT_EQ(0u, name.rfind("tmp", 0));
    // Three characters of "tmpfile" and six random ones make 3 + 6 = 9.
    EXPECT_EQ(9u, name.size());
    EXPECT_EQ(0600u, ModeOf(first));
    EXPECT_EQ(0u, std::filesystem::file_size(first));
    EXPECT_EQ(0u, GetTempFileNameA(dir.path().c_str(), "tmp", 7, first));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(0u, GetTempFileNameA((dir.path() / "missing").c_str(), "tmp", 0, first));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
    // With a slash and the nine characters of the name, 250 letters already make 260 before the
    // directory is counted. The folder does not exist, so the code also shows that length is
    // judged first.
    const std::string deep = dir.path().string() + "/" + std::string(250, 'd');
    EXPECT_EQ(0u, GetTempFileNameA(deep.c_str(), "tmp", 0, first));
    EXPECT_EQ(ERROR_BUFFER_OVERFLOW, GetLastError());
}

TEST(ProfileStrings, ValuesAreFoundInTheirSectionOrTheDefaultIsGiven) {
    TempDir dir;
    const std::string file = (dir / "settings.ins").string();
    // The same key also stands in another section and behind ';', so a match in the wrong place
    // would show as "nowhere" or "commented".
    WriteText(file,
              "[Other]\r\nAutoConfigJSURL=nowhere\r\n[ url ]\r\n; AutoConfigJSURL=commented\r\n"
              "  autoconfigjsurl = http://h/p.pac \r\nQuoted=\"a b\"\r\nEmpty=\r\n");
    const struct {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"URL", "AutoConfigJSURL", "http://h/p.pac"},
        {"Other", "AUTOCONFIGJSURL", "nowhere"},
        {"URL", "Quoted", "a b"},
        {"URL", "Empty", ""},
        {"URL", "Missing", "default"},
        {"Nothing", "AutoConfigJSURL", "default"},
    };
    for (const auto& c : cases) {
        char value[64];
        const DWORD length = GetPrivateProfileStringA(c.section, c.key, "default", value, sizeof(value), file.c_str());
        EXPECT_STREQ(c.expected, value) << c.section << "/" << c.key;
        EXPECT_EQ(std::string(c.expected).size(), length);
    }
    char small[5];
    EXPECT_EQ(4u, GetPrivateProfileStringA("URL", "AutoConfigJSURL", "", small, sizeof(small), file.c_str()));
    EXPECT_STREQ("http", small);
    char value[16];
    EXPECT_EQ(0u, GetPrivateProfileStringA("URL", "AutoConfigJSURL", nullptr, value, sizeof(value),
                                           (dir / "missing.ins").c_str()));
    EXPECT_STREQ("", value);
    EXPECT_EQ(0u, GetPrivateProfileStringA(nullptr, "k", "", value, sizeof(value), file.c_str()));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

}  // namespace
