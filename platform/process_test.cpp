/*
 * Tests how command lines are split and how child processes are started, waited for and cleaned
 * up. The splitting test works on strings alone, while the others call CreateProcessW, mostly with
 * a small helper program at VESKU_TEST_CHILD. That helper gets a report path as its first
 * argument, and the report tells which arguments and descriptors reached it. A report may be read
 * only after the child has ended, which RunToEnd ensures by waiting.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/last_error.h"
#include "tests/support/child_report.h"
#include "tests/support/temp_dir.h"

namespace {

using vesku::platform::SplitCommandLine;
using vesku::test::ChildReport;
using vesku::test::ReadChildReport;

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());  // the tests use ASCII paths only
}

// Starts `commandLine`, waits for the child and returns its exit code.
DWORD RunToEnd(const std::string& commandLine) {
    // CreateProcessW takes the command line as a writable buffer, so it gets a local copy rather
    // than a constant.
    std::u16string line = Wide(commandLine);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS, nullptr, nullptr,
                               &startup, &info))
        << GetLastError();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(info.hProcess, INFINITE));
    // Starts as STILL_ACTIVE so that a failed GetExitCodeProcess can't pass for the exit code 0 or
    // 7 the callers expect.
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return code;
}

// Quotes group words and may start in the middle of one, so a"b c"d becomes ab cd. A backslash
// escapes a quote but is otherwise literal, as in C:\dir. Single quotes, semicolons, $( ) and
// pipes are plain text, because no shell is involved.
TEST(CommandLineSplit, Table) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    };
    const Case kCases[] = {
        {"prog", {"prog"}},
        {"  prog   a\tb  ", {"prog", "a", "b"}},
        {"\"/opt/my tools/prog\" --flag \"two words\"", {"/opt/my tools/prog", "--flag", "two words"}},
        {"prog \"\" end", {"prog", "", "end"}},
        {"prog a\"b c\"d", {"prog", "ab cd"}},
        {"prog \\\"quoted\\\"", {"prog", "\"quoted\""}},
        {"prog \"say \\\"hi\\\"\"", {"prog", "say \"hi\""}},
        {"prog C:\\dir\\file \\\\server", {"prog", "C:\\dir\\file", "\\\\server"}},
        {"prog 'single quotes' ; rm -rf x", {"prog", "'single", "quotes'", ";", "rm", "-rf", "x"}},
        {"prog $(whoami) `id` a|b", {"prog", "$(whoami)", "`id`", "a|b"}},
        {"prog \"unterminated quote", {"prog", "unterminated quote"}},
        {"", {}},
        {"   ", {}},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(c.words, SplitCommandLine(c.line)) << c.line;
    }
}

TEST(ChildProcesses, ReceiveOnlyTheStandardDescriptors) {
    vesku::test::TempDir dir;
    // A descriptor opened without close-on-exec, as a library might: it must not leak either.
    const int leaky = open("/dev/null", O_RDONLY);
    // Below 3 it would be a standard descriptor, which the child may have, and the check at the
    // end would prove nothing.
    ASSERT_GE(leaky, 3);
    const int pipeFds[2] = {-1, -1};
    ASSERT_EQ(0, pipe(const_cast<int*>(pipeFds)));

    const auto report = dir / "report";
    EXPECT_EQ(0u, RunToEnd(std::string(VESKU_TEST_CHILD) + " " + report.string()));
    // The descriptors stay open until the child has ended; closed any sooner, they could not have
    // leaked and the test would pass for nothing.
    close(leaky);
    close(pipeFds[0]);
    close(pipeFds[1]);

    const ChildReport seen = ReadChildReport(report);
    ASSERT_EQ(2u, seen.args.size());
    for (int fd : seen.fds) {
        EXPECT_LT(fd, 3) << "inherited descriptor " << fd;
    }
}

TEST(ChildProcesses, QuotedProgramPathWithASpaceAndArguments) {
    vesku::test::TempDir dir;
    std::filesystem::create_directory(dir / "my tools");
    const auto program = dir / "my tools" / "child prog";
    // The copy keeps the permission bits, so the file at the path with spaces can still be
    // executed.
    std::filesystem::copy_file(VESKU_TEST_CHILD, program);
    const auto report = dir / "report";

    const std::string line =
        "\"" + program.string() + "\" " + report.string() + " x\"first arg\" \"second arg\" \\\"third\\\" $HOME;true";
    EXPECT_EQ(7u, RunToEnd(line));  // the child's exit code arrives

    const ChildReport seen = ReadChildReport(report);
    // The quotes around the program path are gone, x joins the quoted text after it, and
    // $HOME;true arrives unexpanded as one argument.
    const std::vector<std::string> expected = {
        program.string(), report.string(), "xfirst arg", "second arg", "\"third\"", "$HOME;true",
    };
    EXPECT_EQ(expected, seen.args);
}

// A path that doesn't exist and a bare name both count as not found. A line with no words, or
// whose first word is empty, is rejected as a bad parameter.
TEST(ChildProcesses, MissingProgramFailsWithFileNotFound) {
    struct Case {
        std::string line;
        DWORD error;
    };
    const Case kCases[] = {
        {"/nonexistent/program arg", ERROR_FILE_NOT_FOUND},
        {"program-without-a-path-is-not-searched", ERROR_FILE_NOT_FOUND},
        {"\"\"", ERROR_INVALID_PARAMETER},
        {"", ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : kCases) {
        std::u16string line = Wide(c.line);
        STARTUPINFOW startup{};
        // Made-up values, so the checks below can tell that a failed call leaves the structure
        // untouched.
        PROCESS_INFORMATION info{reinterpret_cast<HANDLE>(1), reinterpret_cast<HANDLE>(2), 3, 4};
        // Clears any error left by the previous case, which could otherwise match the expected
        // one.
        SetLastError(0);
        EXPECT_FALSE(
            CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
            << c.line;
        EXPECT_EQ(c.error, GetLastError()) << c.line;
        EXPECT_EQ(reinterpret_cast<HANDLE>(1), info.hProcess);
        EXPECT_EQ(3u, info.dwProcessId);
    }
}

TEST(ChildProcesses, ChildIsReapedAfterItsHandlesWereClosed) {
    vesku::test::TempDir dir;
    std::u16string line = Wide(std::string(VESKU_TEST_CHILD) + " " + (dir / "report").string());
    STARTUPINFOW startup{};
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    const auto pid = static_cast<pid_t>(info.dwProcessId);
    // Our own view of the child, to know when it has ended; taken before the handles go.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    EXPECT_TRUE(CloseHandle(info.hThread));
    EXPECT_TRUE(CloseHandle(info.hProcess));

    // A pidfd becomes readable when the process ends, even before it is reaped. Without pidfd
    // support the wait is skipped and the loop below covers both the ending and the reaping.
    if (pidfd >= 0) {
        pollfd ended{pidfd, POLLIN, 0};
        ASSERT_EQ(1, poll(&ended, 1, -1));
        close(pidfd);
    }
    // Ended; now the reaper must collect it, or it would stay a zombie (kill succeeds on zombies).
    while (kill(pid, 0) == 0) {
        std::this_thread::yield();
    }
    // ESRCH means the process id is gone. Another error, such as EPERM, would also end the loop
    // but would not show that the child was reaped.
    EXPECT_EQ(ESRCH, errno);
}

}  // namespace
