// What the program learns about the system it runs on: the answers that steer its Windows-only
// branches the way that is right here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/base/last_error.h"
#include "platform/files/files.h"
#include "platform/process/modules.h"
#include "platform/system/drives.h"
#include "platform/system/version_facts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace vesku::test {
namespace {

TEST(Facts, NotA32BitProcessOnA64BitSystem) {
    BOOL wow64 = TRUE;
    ASSERT_TRUE(IsWow64Process(nullptr, &wow64));
    EXPECT_FALSE(wow64);
}

// Without the NT system-information function the account check takes its early branch.
TEST(Facts, OptionalSystemFunctionsAreAbsentOrPresentAsTheProgramExpects) {
    EXPECT_EQ(nullptr, LoadLibraryA("ntdll.dll"));
    HMODULE shell = LoadLibraryA("shell32.dll");
    ASSERT_NE(nullptr, shell);
    EXPECT_NE(nullptr, GetProcAddress(shell, "SHGetSpecialFolderPathW"));
    EXPECT_EQ(nullptr, GetProcAddress(shell, "SHGetKnownFolderPath"));
    EXPECT_EQ(nullptr, GetProcAddress(shell, "SHGetSetFolderCustomSettings"));
    FreeLibrary(shell);
}

TEST(Facts, OneDriveTheRoot) {
    WCHAR drives[8] = {1, 1, 1, 1};
    EXPECT_EQ(3u, GetLogicalDriveStringsW(2, drives));
    ASSERT_EQ(2u, GetLogicalDriveStringsW(8, drives));
    EXPECT_EQ(u'/', drives[0]);
    EXPECT_EQ(0, drives[1]);
    EXPECT_EQ(0, drives[2]);
}

TEST(Facts, DownloadedFileMarkMakesNoStrayFile) {
    TempDir dir;
    std::ofstream(dir / "vesku.exe") << "x";
    const std::u16string mark = Wide((dir / "vesku.exe").string() + ":Zone.Identifier");
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              CreateFileW(mark.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
    EXPECT_FALSE(DeleteFileW(mark.c_str()));
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir.path()), {}));
    // A colon elsewhere is just a character of a name.
    const std::u16string colon = Wide((dir / "a:b.txt").string());
    HANDLE file = CreateFileW(colon.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, file);
    CloseHandle(file);
}

}  // namespace
}  // namespace vesku::test
