/*
 * Checks what really gets started and with which arguments, by running real processes. For opener
 * cases a recording script stands in for xdg-open on a replaced PATH; for program cases a helper
 * child reports its arguments. Open runs the call, waits for the process and returns the code, so
 * a test may read the record straight afterwards. The last test covers the modes derived from file
 * content.
 */
#include "platform/shell/shell_execute.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/base/last_error.h"
#include "tests/support/child_report.h"
#include "tests/support/environment_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace vesku::test {
namespace {

namespace fs = std::filesystem;

// A folder on PATH whose xdg-open writes its argument count and arguments, one a line, to `record`.
class RecordingOpener {
public:
    RecordingOpener() {
        fs::create_directory(m_dir / "bin");
        // The count comes first, so an argument that was split shows up as a number other than 1.
        // The redirection empties the record on each run, so it holds the latest call alone.
        std::ofstream(m_dir / "bin" / "xdg-open")
            << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > '" << record().string() << "'\n";
        // FindOnPath takes only a file it may execute, so without these bits the script would not
        // be found.
        fs::permissions(m_dir / "bin" / "xdg-open", fs::perms(0755));
    }
    fs::path record() const { return m_dir / "record"; }
    std::string Recorded() const {
        std::ifstream in(record());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string bin() const { return (m_dir / "bin").string(); }
    const fs::path& dir() const { return m_dir.path(); }

private:
    TempDir m_dir;
};

// Runs ShellExecuteExW and waits for what it started; the hInstApp value.
intptr_t Open(const std::u16string& file, const char16_t* verb = nullptr, const char16_t* parameters = nullptr) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = verb;
    info.lpFile = file.c_str();
    info.lpParameters = parameters;
    // The return value is not needed, because hInstApp carries the code on success and failure
    // alike.
    ShellExecuteExW(&info);
    if (info.hProcess != nullptr) {
        // Without this wait the record or report could be read before the started process has
        // written it.
        WaitForSingleObject(info.hProcess, INFINITE);
        CloseHandle(info.hProcess);
    }
    return reinterpret_cast<intptr_t>(info.hInstApp);
}

TEST(ShellExecute, UrlReachesTheOpenerAsOneArgumentUntouched) {
    RecordingOpener opener;
    // PATH holds just this one folder, so a real xdg-open on the machine cannot be picked. The
    // script still runs, as it names /bin/sh in full.
    EnvironmentGuard env{{"PATH", opener.bin()}};
    // Blanks, ';', "$(...)", backquotes and quotes would each be changed or split if a shell
    // parsed the text. The record must show them unchanged under a count of 1.
    const std::string url = "https://example.test/a b;echo pwned $(touch /tmp/pwned) `id` 'q'";
    EXPECT_GT(Open(Wide(url)), 32);
    EXPECT_EQ("1\n" + url + "\n", opener.Recorded());
    EXPECT_GT(Open(Wide(url), u"runas"), 32);  // no elevation here: opened as this user
    EXPECT_EQ("1\n" + url + "\n", opener.Recorded());
}

TEST(ShellExecute, FoldersAndDocumentsGoToTheOpener) {
    RecordingOpener opener;
    EnvironmentGuard env{{"PATH", opener.bin()}};
    const fs::path folder = opener.dir() / "My Folder";
    fs::create_directory(folder);
    EXPECT_GT(Open(Wide(folder.string()), u"explore"), 32);
    EXPECT_EQ("1\n" + folder.string() + "\n", opener.Recorded());
    // Executable bits alone do not make a program: a text file opens as a document.
    const fs::path notes = opener.dir() / "notes.txt";
    std::ofstream(notes) << "text";
    fs::permissions(notes, fs::perms(0755));
    // The parameter must not reach the opener: the record still holds one argument, the path.
    EXPECT_GT(Open(Wide(notes.string()), nullptr, u"--ignored"), 32);
    EXPECT_EQ("1\n" + notes.string() + "\n", opener.Recorded());
}

TEST(ShellExecute, ProgramStartsWithItsParameters) {
    TempDir dir;
    const std::string report = (dir / "report").string();
    // The parameters go through the command line's splitting: the quoted "a b" must arrive as one
    // argument without its quotes, and the program's own path comes first.
    const std::u16string parameters = Wide(report + " \"a b\" c");
    EXPECT_GT(Open(Wide(VESKU_TEST_CHILD), u"open", parameters.c_str()), 32);
    EXPECT_EQ((std::vector<std::string>{VESKU_TEST_CHILD, report, "a b", "c"}), ReadChildReport(report).args);
}

TEST(ShellExecute, FailuresGiveTheirCodes) {
    RecordingOpener opener;
    EnvironmentGuard env{{"PATH", opener.bin()}};
    EXPECT_EQ(SE_ERR_FNF, Open(Wide((opener.dir() / "missing").string())));
    // The URL itself would open; the verb alone causes the refusal.
    EXPECT_EQ(SE_ERR_NOASSOC, Open(u"https://example.test/", u"print"));
    // This folder was not created, so the search for the opener ends empty even though the script
    // exists elsewhere.
    EnvironmentGuard noOpener{{"PATH", (opener.dir() / "empty").string()}};
    EXPECT_EQ(SE_ERR_FNF, reinterpret_cast<intptr_t>(
                              ShellExecuteW(nullptr, nullptr, u"https://example.test/", nullptr, nullptr, 1)));
    // None of the failing calls may have started the opener, which would have created the record.
    EXPECT_FALSE(fs::exists(opener.record()));
}

TEST(ExecutableBit, ModeFollowsTheContent) {
    TempDir dir;
    // A mask of 027 differs from the fallback 022, so the expected modes 0750 and 0640 prove that
    // the real umask was read. It applies to the whole process and is put back below.
    const mode_t old = umask(027);
    struct Case {
        const char* what;
        std::string content;
        mode_t mode;
    } cases[] = {
        {"ELF",
         std::string("\x7F"
                     "ELF\x02\x01\x01",
                     7),
         0750},
        {"script", "#!/bin/sh\necho\n", 0750},
        {"text", "hello\n", 0640},
        {"empty", "", 0640},
        {"ELF prefix only",
         "\x7F"
         "EL",
         0640},
    };
    for (const Case& c : cases) {
        const fs::path file = dir / "file";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
        // Each file starts with a mode that is wrong for its content, 0600 for programs and 0777
        // for the rest, so a call that did nothing would fail the check.
        chmod(file.c_str(), c.mode == 0750 ? 0600 : 0777);
        EXPECT_EQ(0u, platform::SetModeFromContent(file.string())) << c.what;
        struct stat info {};
        stat(file.c_str(), &info);
        EXPECT_EQ(c.mode, info.st_mode & 07777) << c.what;
    }
    umask(old);
    fs::create_symlink(dir / "file", dir / "link");
    EXPECT_NE(0u, platform::SetModeFromContent((dir / "link").string()));  // a link is not followed
}

}  // namespace
}  // namespace vesku::test
