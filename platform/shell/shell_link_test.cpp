/*
 * Saves shortcuts through the COM interfaces, as a client would, and inspects the resulting files.
 * MakeShortcut drives the whole sequence of create, set, query for IPersistFile, save and release,
 * and returns the first failing result that it checks. The tests compare the entry's text with
 * expected lines and then let desktop-file-validate judge it where that tool is installed. The
 * fixture points HOME and XDG_DATA_HOME into a TempDir, so the icon path in the entry can be
 * predicted.
 */
#include "platform/shell/shell_link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/environment_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace vesku::test {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// desktop-file-validate's verdict and output; skipped when the tool is missing.
std::pair<int, std::string> Validate(const fs::path& file) {
    // The redirection adds error output to the captured text, and the quotes keep a path with
    // blanks in one piece.
    const std::string command = "desktop-file-validate '" + file.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[256];
    while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    // Without a normal exit, or without a pipe at all, the status is -1, which cannot be mistaken
    // for an exit code from 0 to 255.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

HRESULT MakeShortcut(const std::string& target, const std::u16string& arguments, const char16_t* description,
                     int iconIndex, const fs::path& link) {
    IShellLinkW* shellLink = nullptr;
    HRESULT result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                      reinterpret_cast<void**>(&shellLink));
    if (result != S_OK) return result;
    const std::u16string wideTarget = Wide(target);
    shellLink->SetPath(wideTarget.c_str());
    // An empty argument text, a null description or a negative index skips its setter, so the
    // object's own defaults are tested.
    if (!arguments.empty()) shellLink->SetArguments(arguments.c_str());
    if (description != nullptr) shellLink->SetDescription(description);
    if (iconIndex >= 0) shellLink->SetIconLocation(u"/opt/vesku", iconIndex);
    IPersistFile* file = nullptr;
    // This is a second reference to the same object, so both pointers need their own Release.
    result = shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
    if (result == S_OK) {
        const std::u16string wideLink = Wide(link.string());
        result = file->Save(wideLink.c_str(), TRUE);
        file->Release();
    }
    shellLink->Release();
    return result;
}

class Shortcut : public ::testing::Test {
protected:
    // Must stay declared before m_env, whose initializer reads its path.
    TempDir m_dir;
    EnvironmentGuard m_env{{"HOME", m_dir.path().string()}, {"XDG_DATA_HOME", (m_dir / "data").string()}};
};

TEST_F(Shortcut, ProgramEntryKeepsBlanksQuotesAndDollarsInExecAndValidates) {
    const fs::path program = m_dir / "My Apps" / "vesku \"beta\"";
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
    ASSERT_EQ(S_OK, MakeShortcut(program.string(), u"-add \"/home/ann/My Documents\" $HOME 100%",
                                 u"Launch Quorbel Vesku", 0, m_dir / "Vesku.lnk"));
    const fs::path entry = m_dir / "Vesku.desktop";
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(m_dir / "Vesku.lnk"));
    struct stat info {};
    stat(entry.c_str(), &info);
    EXPECT_EQ(0755u, info.st_mode & 07777);
    // Both escaping layers show here: the quote in the program name is \" after quoting and \\" in
    // the file, while 100% gains a second percent sign and quotes.
    const std::string expected =
        "[Desktop Entry]\nType=Application\nName=Vesku\nComment=Launch Quorbel Vesku\n"
        "Exec=\"" +
        (m_dir / "My Apps").string() +
        "/vesku \\\\\"beta\\\\\"\" -add \"/home/ann/My Documents\" \"\\\\$HOME\" \"100%%\"\n"
        "Icon=" +
        (m_dir / "data").string() + "/quorbel-vesku/icons/vesku-0.png\n";
    EXPECT_EQ(expected, Slurp(entry));
    const auto [status, output] = Validate(entry);
    // 127 is the shell's status for a command it cannot find. The text comparison above has
    // already run, so only the tool's verdict is skipped.
    if (status == 127 || status == -1) GTEST_SKIP() << "desktop-file-validate is not installed";
    EXPECT_EQ(0, status) << output;
    EXPECT_EQ("", output);
}

TEST_F(Shortcut, SaveIntoAMissingFolderFailsAndLeavesNothing) {
    // Save creates no folders, so opening the temp file fails and that error comes back.
    EXPECT_NE(S_OK, MakeShortcut("/bin/true", u"", nullptr, -1, m_dir / "Links" / "Vesku.lnk"));
    EXPECT_FALSE(fs::exists(m_dir / "Links"));
}

TEST_F(Shortcut, FolderEntryValidates) {
    const fs::path folder = m_dir / "My Vesku";
    fs::create_directory(folder);
    ASSERT_EQ(S_OK, MakeShortcut(folder.string(), u"", u"Default Vesku folder", -1, m_dir / "Vesku.lnk"));
    const std::string text = Slurp(m_dir / "Vesku.desktop");
    EXPECT_NE(std::string::npos, text.find("Type=Link\n"));
    // The temp folder's part is compared unencoded, so its path must hold only characters that
    // PercentEncodePath leaves alone.
    EXPECT_NE(std::string::npos, text.find("URL=file://" + m_dir.path().string() + "/My%20Vesku\n")) << text;
    EXPECT_EQ(std::string::npos, text.find("Icon="));
    const auto [status, output] = Validate(m_dir / "Vesku.desktop");
    if (status == 127 || status == -1) GTEST_SKIP() << "desktop-file-validate is not installed";
    EXPECT_EQ(0, status) << output;
}

TEST_F(Shortcut, MissingTargetOrUnknownClassFails) {
    EXPECT_EQ(E_INVALIDARG, MakeShortcut("", u"", nullptr, -1, m_dir / "x.lnk"));
    // The line break is inside quotes, so that it belongs to an argument; Compose then refuses it
    // before a file is opened.
    EXPECT_EQ(E_INVALIDARG, MakeShortcut("/bin/true", u"\"a\nb\"", nullptr, -1, m_dir / "y.lnk"));
    EXPECT_FALSE(fs::exists(m_dir / "y.desktop"));
    void* object = nullptr;
    // An interface id serves as a class id that differs from CLSID_ShellLink.
    EXPECT_EQ(REGDB_E_CLASSNOTREG,
              CoCreateInstance(IID_IPersistFile, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object));
}

}  // namespace
}  // namespace vesku::test
