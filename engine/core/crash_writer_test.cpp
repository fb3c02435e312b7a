/*
 * Checks the crash writer from outside and from within. The crash tests fork and start a separate
 * program that dies in a chosen way, then compare the signal that ended it and the report it left
 * in a temporary folder. Time, uptime and executable path are handed to that program, so the file
 * name and first line can be compared exactly. The other tests call the text and path helpers
 * directly; the path test must call PrepareCrashWriter before BuildCrashFilePath, which takes the
 * folder and name from that prepared state.
 */
#include "engine/core/crash_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vesku::test::TempDir;

// A file time counts 100 ns ticks from 1601: 13348540800 s, less the 11644473600 s up to 1970, is
// Unix time 1704067200.
constexpr char kTime[] = "133485408000000000";  // 2024-01-01 00:00:00 UTC
// 173100000 ms. Hours and seconds are both zero, so the report has to leave those parts out.
constexpr uint64_t kUptimeMs = (2 * 86400 + 5 * 60) * 1000ull;
// Goes to the child as an argument, so it is in the process's memory when the crash comes.
constexpr char kSecret[] = "pa55-w0rd-never-in-a-report";

// Runs the crash program; the signal that ended it (0 when it exited).
int Crash(const std::string& kind, const fs::path& folder) {
    // No such file has to exist: the path only gives the report its folder and the name "vesku".
    // The program run is VESKU_CRASH_CHILD.
    const std::string executable = (folder / "vesku").string();
    const std::string uptime = std::to_string(kUptimeMs);
    // Both strings are built before the fork, so the child allocates none itself before exec.
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl(VESKU_CRASH_CHILD, VESKU_CRASH_CHILD, kind.c_str(), executable.c_str(), kTime, uptime.c_str(), kSecret,
              static_cast<char*>(nullptr));
        // Reached only when exec failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and the plain exit makes Crash return 0, which matches no expected
        // signal.
        _exit(127);
    }
    // Zero reads as a normal exit, so a failed waitpid also gives 0.
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// A file that cannot be opened reads as empty text.
std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only text ended by CR LF counts as a line: "a\r\nb" gives just "a".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

TEST(CrashWriterTest, EveryKindOfCrashLeavesAReportAndEndsByItsSignal) {
    // "abort" and "throw" both end by SIGABRT, so only the exception line tells them apart; a
    // plain abort is reported by its signal number, 6 on Linux.
    const struct {
        const char* kind;
        int signal;
        const char* line;  // the exception line, as a pattern
        const char* function;
    } rows[] = {
        {"write", SIGSEGV, "access violation \\(write 0x10\\) at 0x[1-9a-f][0-9a-f]*", "VeskuCrashWrite"},
        {"divide", SIGFPE, "division by zero at 0x[1-9a-f][0-9a-f]*", "VeskuCrashDivide"},
        {"illegal", SIGILL, "illegal instruction at 0x[1-9a-f][0-9a-f]*", "VeskuCrashIllegal"},
        {"abort", SIGABRT, "exception 0x6 at 0x[1-9a-f][0-9a-f]*", "VeskuCrashAbort"},
        {"throw", SIGABRT, "unhandled exception thrown by the program at 0x[1-9a-f][0-9a-f]*", "VeskuCrashThrow"},
        {"trap", SIGTRAP, "debug breakpoint at 0x[1-9a-f][0-9a-f]*", "VeskuCrashTrap"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind);
        // A new folder for each row: the time is fixed, so reports in one folder would share a
        // file, and lines[0] to lines[3] would still describe the first crash.
        TempDir dir;
        EXPECT_EQ(Crash(row.kind, dir.path()), row.signal);
        const fs::path diag = dir.path() / "diag";
        const fs::path report = diag / "vesku-0000-20240101-000000.txt";
        struct stat st {};
        ASSERT_EQ(stat(diag.c_str(), &st), 0);
        // The mask drops the file type but keeps the set-id and sticky bits, so these must be
        // clear too.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_EQ(stat(report.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        const std::vector<std::string> lines = Lines(Read(report));
        // Four heading lines and at least one stack frame; the indexing below relies on it.
        ASSERT_GE(lines.size(), 5u);
        EXPECT_EQ(lines[0], "2024-01-01 00:00:00 (up for 2 days 5 minutes)");
        EXPECT_TRUE(
            std::regex_match(lines[1], std::regex("Vesku build version: 10964 Windows \\(NT\\) 10\\.0\\.19045\\. ")))
            << lines[1];
        // regex_match covers the whole line, and the address patterns refuse a leading zero, so a
        // null address fails.
        EXPECT_TRUE(std::regex_match(lines[2], std::regex(row.line))) << lines[2];
        EXPECT_TRUE(std::regex_match(lines[3], std::regex("thread 0x[1-9a-f][0-9a-f]* \"WatchDog\""))) << lines[3];
        std::vector<std::string> stack(lines.begin() + 4, lines.end());
        ASSERT_FALSE(stack.empty());
        EXPECT_LE(stack.size(), 32u);
        // The stack's size stands for "not found". A missing thread frame then fails the order
        // check, as no index is larger.
        size_t thread = stack.size();
        size_t crashing = stack.size();
        for (size_t i = 0; i < stack.size(); ++i) {
            EXPECT_EQ(stack[i].rfind("\t", 0), 0u) << stack[i];
            EXPECT_NE(stack[i].find(" (0x"), std::string::npos) << stack[i];
            if (stack[i].find("VeskuWatchDogThread") != std::string::npos) thread = i;
            if (stack[i].find(row.function) != std::string::npos) crashing = i;
        }
        // The outermost caller first: the thread's body comes before the crashing function.
        EXPECT_LT(thread, crashing);
        // Needed beside the order check: with 10 frames, the thread at 2 and no crashing function,
        // 2 < 10 would pass, but 10 < 10 fails here.
        EXPECT_LT(crashing, stack.size());
    }
}

TEST(CrashWriterTest, SecondCrashAtTheSameTimeAppendsAndNoSecretReachesTheFolder) {
    TempDir dir;
    EXPECT_EQ(Crash("write", dir.path()), SIGSEGV);
    EXPECT_EQ(Crash("divide", dir.path()), SIGFPE);
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir.path() / "diag")) files.push_back(entry.path());
    // One file proves both that the second report was appended and that nothing else, such as a
    // dump, was left beside it.
    ASSERT_EQ(files.size(), 1u);
    const std::string text = Read(files[0]);
    EXPECT_NE(text.find("access violation"), std::string::npos);
    EXPECT_NE(text.find("division by zero"), std::string::npos);
    EXPECT_LT(text.find("access violation"), text.find("division by zero"));
    for (const fs::path& file : files) EXPECT_EQ(Read(file).find(kSecret), std::string::npos);
}

TEST(CrashWriterTest, UptimeText) {
    // The third row is 3601999 ms: the odd 999 ms are dropped, zero minutes are skipped, and the
    // unit stays plural after 1.
    const struct {
        uint64_t ms;
        const char* text;
    } rows[] = {
        {0, " (up for)\r\n"},
        {kUptimeMs, " (up for 2 days 5 minutes)\r\n"},
        {(3600 + 1) * 1000 + 999, " (up for 1 hours 1 seconds)\r\n"},
        {(86400 - 1) * 1000ull, " (up for 23 hours 59 minutes 59 seconds)\r\n"},
    };
    for (const auto& row : rows) {
        // The helpers take no size, so the buffer must have kCrashReportSize bytes and start
        // NUL-terminated.
        char report[kCrashReportSize] = "";
        AppendUptimeA(report, row.ms);
        EXPECT_STREQ(report, row.text);
    }
}

TEST(CrashWriterTest, AppendNumberInBothRadixes) {
    const struct {
        uint64_t value;
        uint32_t radix;
        const char* text;
    } rows[] = {
        {0, 16, "0"},
        {0, 10, "0"},
        {0x10, 16, "10"},
        {0xABCDEF, 16, "abcdef"},
        {1234567890, 10, "1234567890"},
        {UINT64_MAX, 16, "ffffffffffffffff"},
        {UINT64_MAX, 10, "18446744073709551615"},
    };
    for (const auto& row : rows) {
        // The leading "x" shows that digits go after existing text.
        char report[kCrashReportSize] = "x";
        AppendNumberA(report, row.value, row.radix);
        EXPECT_EQ(std::string(report), std::string("x") + row.text);
    }
    // A full report takes no more.
    std::string full(kCrashReportSize - 1, 'a');
    // 8191 characters and the NUL fill all 8192 bytes, so not even one digit of 99 fits.
    std::vector<char> report(full.begin(), full.end());
    report.push_back(0);
    AppendNumberA(report.data(), 99, 10);
    EXPECT_EQ(std::string(report.data()), full);
}

TEST(CrashWriterTest, CrashFilePathBesideTheExecutable) {
    TempDir dir;
    // The executable's folder must exist, as only "diag" is created.
    fs::create_directory(dir.path() / "app");
    PrepareCrashWriter((dir.path() / "app" / "vesku").c_str());
    SYSTEMTIME time{};
    time.wYear = 2024;
    // One-digit values show the zero padding: 3, 5 becomes "0305" and 6, 7, 8 becomes "060708".
    time.wMonth = 3;
    time.wDay = 5;
    time.wHour = 6;
    time.wMinute = 7;
    time.wSecond = 8;
    char path[PATH_MAX];
    ASSERT_TRUE(BuildCrashFilePath(time, path, sizeof(path), ".txt"));
    EXPECT_EQ(std::string(path), (dir.path() / "app" / "diag" / "vesku-0000-20240305-060708.txt").string());
    struct stat st {};
    ASSERT_EQ(stat((dir.path() / "app" / "diag").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Too long for the buffer.
    const size_t needed = std::string(path).size() + 1;
    // `needed` counts the NUL, so one byte less must fail and the exact size must do. By now
    // "diag" exists, which is no error.
    EXPECT_FALSE(BuildCrashFilePath(time, path, needed - 1, ".txt"));
    EXPECT_TRUE(BuildCrashFilePath(time, path, needed, ".txt"));
    // A "diag" that is not a folder, and a folder that cannot be made.
    PrepareCrashWriter((dir.path() / "missing" / "vesku").c_str());
    EXPECT_FALSE(BuildCrashFilePath(time, path, sizeof(path), ".txt"));
    fs::create_directory(dir.path() / "file");
    // The temporary stream closes at the end of this statement, so a plain file already holds the
    // name when the path is built.
    std::ofstream(dir.path() / "file" / "diag") << "x";
    PrepareCrashWriter((dir.path() / "file" / "vesku").c_str());
    EXPECT_FALSE(BuildCrashFilePath(time, path, sizeof(path), ".txt"));
}

}  // namespace
