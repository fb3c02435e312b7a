// Autostart through the registry's Run key, as the program switches it on and off.
#include "platform/shell/autostart.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/registry/registry.h"
#include "tests/support/environment_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace vesku::test {
namespace {

namespace fs = std::filesystem;

constexpr char16_t kRun[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Works through the registry calls rather than the autostart functions, with the home and XDG
// folders pointed into a temporary directory so that the real user's autostart is not touched.
class Autostart : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ERROR_SUCCESS,
                  RegCreateKeyExW(HKEY_CURRENT_USER, kRun, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_run, nullptr));
    }
    void TearDown() override { RegCloseKey(m_run); }

    LSTATUS Set(const std::u16string& name, const std::u16string& command) {
        // The size is in bytes and includes the terminator: a command of 5 characters is passed as
        // 12.
        return RegSetValueExW(m_run, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                              static_cast<DWORD>((command.size() + 1) * 2));
    }
    std::u16string Query(const std::u16string& name, LSTATUS* status) {
        WCHAR buffer[1024];
        DWORD size = sizeof buffer;
        DWORD type = 0;
        *status = RegQueryValueExW(m_run, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
        if (*status != ERROR_SUCCESS) return std::u16string();
        EXPECT_EQ(REG_SZ, type);
        // The reverse of Set: the returned byte count covers the terminator, so 12 bytes give 6 -
        // 1 = 5 characters.
        return std::u16string(buffer, size / 2 - 1);
    }
    fs::path Entry(const std::string& file) const { return m_dir / "config" / "autostart" / file; }

    TempDir m_dir;
    // Must be declared after m_dir, whose path its initializer reads; members are built in
    // declaration order.
    EnvironmentGuard m_env{{"HOME", m_dir.path().string()},
                           {"XDG_CONFIG_HOME", (m_dir / "config").string()},
                           {"XDG_DATA_HOME", (m_dir / "data").string()}};
    HKEY m_run = nullptr;
};

TEST_F(Autostart, OnWritesAValidEntryThatReadsBackAndOffRemovesIt) {
    // Four elements, chosen for a space in the path, embedded quotes and a dollar sign that must
    // stay literal text.
    const std::u16string command = u"\"/opt/My Apps/vesku\" -autostart \"say \\\"hi\\\"\" $HOME";
    ASSERT_EQ(ERROR_SUCCESS, Set(u"Vesku", command));
    const fs::path entry = Entry("Vesku.desktop");
    ASSERT_TRUE(fs::exists(entry));
    std::ifstream in(entry);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Backslashes are doubled in the file: quoting puts one before each inner quote and before the
    // dollar sign, and the string escaping then doubles it. $HOME gains quotes because the dollar
    // sign is reserved in Exec.
    EXPECT_EQ(
        "[Desktop Entry]\nType=Application\nName=Vesku\nExec=\"/opt/My Apps/vesku\" -autostart "
        "\"say \\\\\"hi\\\\\"\" \"\\\\$HOME\"\n",
        text);
    FILE* pipe = popen(("desktop-file-validate '" + entry.string() + "' 2>&1").c_str(), "r");
    char line[256];
    std::string output;
    while (pipe != nullptr && fgets(line, sizeof line, pipe) != nullptr) output += line;
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    // The shell exits with 127 when the validator is not installed, and the check is then skipped.
    // The -1 from a failed popen does not count as a normal exit, so it is skipped as well.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 127) {
        EXPECT_EQ(0, WEXITSTATUS(status)) << output;
    }

    LSTATUS result = 0;
    // The text comes back exactly as it was set, so splitting, quoting, parsing and joining cancel
    // out for this command.
    EXPECT_EQ(command, Query(u"Vesku", &result));
    EXPECT_EQ(ERROR_SUCCESS, result);
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(m_run, u"Vesku"));
    EXPECT_FALSE(fs::exists(entry));
    Query(u"Vesku", &result);
    EXPECT_EQ(static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND), result);
    EXPECT_EQ(static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND), RegDeleteValueW(m_run, u"Vesku"));
}

TEST_F(Autostart, EntrySwitchedOffByHandReadsAsAbsent) {
    // Also creates the folder, which the plain file writes below need.
    ASSERT_EQ(ERROR_SUCCESS, Set(u"Vesku", u"/opt/vesku -autostart"));
    for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        // Replaces the whole file. Its Exec is valid, so only the line under test can make the
        // value read as absent.
        std::ofstream(Entry("Vesku.desktop")) << "[Desktop Entry]\nType=Application\nName=Vesku\nExec=/opt/vesku\n"
                                              << off << "\n";
        LSTATUS result = 0;
        Query(u"Vesku", &result);
        EXPECT_EQ(static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND), result) << off;
    }
}

TEST_F(Autostart, ValueNameNeverLeavesTheFolderAndOtherKeysStayInTheHive) {
    ASSERT_EQ(ERROR_SUCCESS, Set(u"../../evil/x", u"/bin/true"));
    // The first dot becomes '_' because it would lead the name, and each slash becomes '_'; the
    // other dots stay.
    EXPECT_TRUE(fs::exists(Entry("_._.._evil_x.desktop")));
    // Where the name would have led if its slashes had been kept: two levels up from
    // config/autostart is m_dir.
    EXPECT_FALSE(fs::exists(m_dir / "evil"));
    // An entry can hold only a command line, so a number is refused under this key.
    EXPECT_EQ(static_cast<LSTATUS>(ERROR_INVALID_PARAMETER),
              RegSetValueExW(m_run, u"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>("\1\0\0\0"), 4));
    HKEY other = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Quorbel\\Run", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &other, nullptr));
    const std::u16string value = u"x";
    EXPECT_EQ(ERROR_SUCCESS,
              RegSetValueExW(other, u"Kept", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), 4));
    // This key also ends in "Run", so a match on the last part of the path alone would have
    // written an entry here.
    EXPECT_FALSE(fs::exists(Entry("Kept.desktop")));
    RegCloseKey(other);
}

}  // namespace
}  // namespace vesku::test
