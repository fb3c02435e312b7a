/*
 * Proves that joining and splitting are inverse to each other, using one table of awkward argument
 * lists. Each list is joined, then split by the UTF-8 splitter and by the wide function, and
 * finally passed to a real child that reports what it received. The process's own command line and
 * the blank and null inputs are checked separately. A helper turns the wide argument array into
 * ordinary strings, so results compare directly with the table.
 */
#include "platform/process/command_line.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/base/handle.h"
#include "platform/base/last_error.h"
#include "platform/memory/local_memory.h"
#include "platform/process/process.h"
#include "tests/support/child_report.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

using vesku::platform::JoinCommandLine;
using vesku::test::Narrow;
using vesku::test::Wide;

// Copies the words out before LocalFree, which wipes the block that holds both pointers and texts.
// A null result comes back as an empty list, and the entry after the last argument must be null.
std::vector<std::string> ToArgv(const std::u16string& line) {
    int count = -1;
    LPWSTR* argv = CommandLineToArgvW(reinterpret_cast<LPCWSTR>(line.c_str()), &count);
    std::vector<std::string> out;
    if (argv == nullptr) return out;
    for (int i = 0; i < count; ++i) out.push_back(Narrow(reinterpret_cast<const char16_t*>(argv[i])));
    EXPECT_EQ(nullptr, argv[count]);
    LocalFree(argv);
    return out;
}

struct RoundTrip {
    const char* what;
    std::vector<std::string> args;
};

// The first element stands for the program name; the child test swaps it for a real path. The
// other elements aim at the quoting rules, such as a backslash before a quote or at the end of a
// quoted element.
const RoundTrip kRoundTrips[] = {
    {"plain words", {"vesku", "-add", "x"}},
    {"a blank inside", {"vesku", "-add", "/home/ann/My Documents"}},
    {"tab and several blanks", {"vesku", "a\tb", "c  d"}},
    {"empty element", {"vesku", "", "after"}},
    {"quotes", {"vesku", "say \"hi\"", "\"", "a\"b"}},
    {"backslash before a quote", {"vesku", "a\\\"b", "\\\"", "x y\\\"z"}},
    {"trailing backslashes of a quoted element", {"vesku", "C:\\My Folder\\", "a b\\\\", "plain\\"}},
    {"backslashes elsewhere", {"vesku", "a\\b", "\\\\server\\share"}},
    {"non-ASCII", {"vesku", "Ärger über", "日本語 フォルダ", "emoji \xF0\x9F\x98\x80"}},
};

TEST(CommandLine, JoinedLineSplitsBackIntoTheSameElements) {
    for (const RoundTrip& trip : kRoundTrips) {
        const std::string line = JoinCommandLine(trip.args);
        EXPECT_EQ(trip.args, vesku::platform::SplitCommandLine(line)) << trip.what << ": " << line;
        EXPECT_EQ(trip.args, ToArgv(Wide(line))) << trip.what << ": " << line;
    }
}

TEST(CommandLine, ChildStartedWithJoinedLineReceivesTheElements) {
    vesku::test::TempDir dir;
    for (const RoundTrip& trip : kRoundTrips) {
        const std::string report = (dir.path() / "report").string();
        std::vector<std::string> args{VESKU_TEST_CHILD, report};
        // Skips the table's program name, since the child's path and the report path now lead the
        // list.
        args.insert(args.end(), trip.args.begin() + 1, trip.args.end());
        // Kept in a variable because CreateProcessW takes a writable line, not a constant one.
        std::u16string line = Wide(JoinCommandLine(args));
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(CreateProcessW(nullptr, reinterpret_cast<LPWSTR>(line.data()), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &startup, &info))
            << GetLastError();
        // The report is complete only once the child has ended, so it is read after this wait.
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(info.hProcess, INFINITE));
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
        // The expected list includes the program and report paths, so their quoting is checked as
        // well.
        EXPECT_EQ(args, vesku::test::ReadChildReport(report).args) << trip.what;
    }
}

TEST(CommandLine, OwnCommandLineGivesBackOwnArgv) {
    // Reads the kernel's list independently of the code under test, in binary so that the NUL
    // separators arrive unchanged.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> expected;
    for (size_t start = 0; start < bytes.size();) {
        const size_t end = bytes.find('\0', start);
        expected.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(expected, ToArgv(reinterpret_cast<const char16_t*>(GetCommandLineW())));
}

TEST(CommandLine, BlankLineGivesTheProgramAlone) {
    // Two blanks split into no words at all, so the single element must come from the program path
    // fallback.
    const std::vector<std::string> argv = ToArgv(u"  ");
    ASSERT_EQ(1u, argv.size());
    EXPECT_FALSE(argv[0].empty());
    SetLastError(0);
    // With nowhere to store the count the call is refused, although the line itself is valid.
    EXPECT_EQ(nullptr, CommandLineToArgvW(reinterpret_cast<LPCWSTR>(u"a"), nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

}  // namespace
