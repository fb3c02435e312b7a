/*
 * Starts real children and checks what reaches them and what comes back: arguments, descriptors,
 * signal mask, pipe data and exit codes. Most tests run the helper program VESKU_TEST_CHILD, which
 * either writes a report to the path it is given or, started with "-", answers over its standard
 * handles. RunToEnd covers the plain case of start, wait and exit code, while PipedChild and
 * ProtocolPipes own the pipe ends for tests that talk to a running child. The order of closing
 * matters throughout: a reader sees the end of a pipe only once each write end is closed, the
 * parent's copies included.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/base/event.h"
#include "platform/base/last_error.h"
#include "platform/files/file_handle.h"
#include "platform/files/files.h"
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
    // CreateProcessW takes a writable command line, so the text lives in a local buffer that
    // outlasts the call.
    std::u16string line = Wide(commandLine);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // TRUE for inheritHandles is ignored by CreateProcessW, so the descriptor test that runs
    // through here also shows that the flag lets nothing across. The checks are EXPECT because
    // gtest's ASSERT macros need a function returning void.
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS, nullptr, nullptr,
                               &startup, &info))
        << GetLastError();
    // The wait has to come first: until the reaper has stored the status, GetExitCodeProcess
    // reports 259 (still active). The reaper stores the code before it signals, so after the wait
    // the value is final.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(info.hProcess, INFINITE));
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    // Both handles refer to the same process object, but each is a table entry of its own and
    // needs its own close.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return code;
}

TEST(CommandLineSplit, Table) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    };
    // Quotes may open in the middle of a word: in a"b c"d they only switch grouping on and off, so
    // the blank is kept and the result is the one word "ab cd". An open quote at the end of the
    // line still yields its word. Single quotes, semicolons, $() and pipes come through as plain
    // characters, since no shell is involved.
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
    // Were it 0, 1 or 2, the child would rightly have that number open and the check below would
    // prove nothing.
    ASSERT_GE(leaky, 3);
    const int pipeFds[2] = {-1, -1};
    ASSERT_EQ(0, pipe(const_cast<int*>(pipeFds)));

    const auto report = dir / "report";
    // The leaky descriptors must stay open here until the child has been started; they are closed
    // only after it ended.
    EXPECT_EQ(0u, RunToEnd(std::string(VESKU_TEST_CHILD) + " " + report.string()));
    close(leaky);
    close(pipeFds[0]);
    close(pipeFds[1]);

    const ChildReport seen = ReadChildReport(report);
    // Program and report path. This also guards the loop below, which would pass without checking
    // anything on an empty report.
    ASSERT_EQ(2u, seen.args.size());
    for (int fd : seen.fds) {
        EXPECT_LT(fd, 3) << "inherited descriptor " << fd;
    }
}

TEST(ChildProcesses, StartWithNoSignalBlockedWhateverTheStartingThreadBlocks) {
    DWORD code = STILL_ACTIVE;
    // The mask belongs to a thread, so blocking in a thread of its own leaves the test runner's
    // mask as it was.
    std::thread starter([&] {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGINT);
        // A blocked mask survives exec. Without the reset in SpawnProcess the child would show
        // signals 2 and 15 as blocked, bits 1 and 14, which reads 0000000000004002 and does not
        // match the pattern.
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        // grep reads its own mask: exit 0 only when nothing is blocked.
        code = RunToEnd("/bin/grep -q SigBlk:.0000000000000000$ /proc/self/status");
    });
    // The thread writes code through a reference, so it may be read only after the join.
    starter.join();
    EXPECT_EQ(0u, code);
}

TEST(ChildProcesses, QuotedProgramPathWithASpaceAndArguments) {
    vesku::test::TempDir dir;
    std::filesystem::create_directory(dir / "my tools");
    // Blanks in both the folder and the file name: a split at either one would name a program that
    // does not exist.
    const auto program = dir / "my tools" / "child prog";
    std::filesystem::copy_file(VESKU_TEST_CHILD, program);
    const auto report = dir / "report";

    // After splitting, x"first arg" is the one word "xfirst arg", the escaped quotes around third
    // stay as characters, and $HOME;true is passed on unexpanded. The report path stands unquoted,
    // so the temporary folder's path must not contain a blank.
    const std::string line =
        "\"" + program.string() + "\" " + report.string() + " x\"first arg\" \"second arg\" \\\"third\\\" $HOME;true";
    EXPECT_EQ(7u, RunToEnd(line));  // the child's exit code arrives

    const ChildReport seen = ReadChildReport(report);
    const std::vector<std::string> expected = {
        program.string(), report.string(), "xfirst arg", "second arg", "\"third\"", "$HOME;true",
    };
    EXPECT_EQ(expected, seen.args);
}

TEST(ChildProcesses, MissingProgramFailsWithFileNotFound) {
    struct Case {
        std::string line;
        DWORD error;
    };
    // The first two lines give a program name and fail inside posix_spawn. The last two never get
    // that far: "" splits into one empty word and the empty line into none, so the program name is
    // empty in both.
    const Case kCases[] = {
        {"/nonexistent/program arg", ERROR_FILE_NOT_FOUND},
        {"program-without-a-path-is-not-searched", ERROR_FILE_NOT_FOUND},
        {"\"\"", ERROR_INVALID_PARAMETER},
        {"", ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : kCases) {
        std::u16string line = Wide(c.line);
        STARTUPINFOW startup{};
        // Marker values, not real handles: they show that a failed start leaves info untouched,
        // and they must not be closed.
        PROCESS_INFORMATION info{reinterpret_cast<HANDLE>(1), reinterpret_cast<HANDLE>(2), 3, 4};
        // Cleared so that an error left over from the previous case cannot satisfy the check.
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

    // A negative pidfd means that the child was already reaped or that the kernel lacks the call;
    // the loop below then does all the waiting. A pidfd becomes readable when its process ends,
    // even before it is reaped.
    if (pidfd >= 0) {
        pollfd ended{pidfd, POLLIN, 0};
        ASSERT_EQ(1, poll(&ended, 1, -1));
        close(pidfd);
    }
    // Ended; now the reaper must collect it, or it would stay a zombie (kill succeeds on zombies).
    while (kill(pid, 0) == 0) {
        // There is no time limit: a child that was never reaped would make this test hang, not
        // fail.
        std::this_thread::yield();
    }
    // errno is from the kill that ended the loop. ESRCH means the pid is gone; EPERM would mean it
    // exists but belongs to another user.
    EXPECT_EQ(ESRCH, errno);
}

// A started child whose standard handles are pipes of ours.
struct PipedChild {
    PROCESS_INFORMATION info{};
    HANDLE toChild = nullptr;    // our end of its standard input
    HANDLE fromChild = nullptr;  // our end of its standard output
    HANDLE errorRead = nullptr;  // our end of its standard error

    ~PipedChild() {
        // Null entries are skipped, which covers a failed start and handles a test closed early,
        // provided the test set the member to null afterwards.
        for (HANDLE h : {toChild, fromChild, errorRead, info.hThread, info.hProcess}) {
            if (h != nullptr) CloseHandle(h);
        }
    }

    bool Start(const std::string& commandLine) {
        HANDLE inRead = nullptr, outWrite = nullptr, errWrite = nullptr;
        // CreatePipe hands out the read end first. The child reads its input but writes output and
        // errors, so our end is the second argument for toChild and the first for the other two.
        if (!CreatePipe(&inRead, &toChild, nullptr, 0) || !CreatePipe(&fromChild, &outWrite, nullptr, 0) ||
            !CreatePipe(&errorRead, &errWrite, nullptr, 0)) {
            return false;
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = inRead;
        startup.hStdOutput = outWrite;
        startup.hStdError = errWrite;
        std::u16string line = Wide(commandLine);
        // info is filled only on success, so after a failed start the destructor finds null
        // process handles.
        const BOOL started =
            CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info);
        // The child holds its own copies; ours would keep its input open and our reads from ending.
        CloseHandle(inRead);
        CloseHandle(outWrite);
        CloseHandle(errWrite);
        return started == TRUE;
    }

    std::string ReadAll() {
        // Reads until no writer is left, which here means until the child has closed its output,
        // usually by exiting. A child still waiting for input would block this for ever, so close
        // toChild first.
        std::string text;
        char buffer[256];
        DWORD got = 0;
        while (ReadFile(fromChild, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
        return text;
    }
};

TEST(ChildProcesses, PipesGivenAsStandardHandlesAreItsOnlyDescriptors) {
    PipedChild child;
    ASSERT_TRUE(child.Start(std::string(VESKU_TEST_CHILD) + " -")) << GetLastError();
    const std::string sent = "through the pipe\n";
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(child.toChild, sent.data(), static_cast<DWORD>(sent.size()), &written, nullptr));
    // The child reads its input to the end, so without this close it would not exit and ReadAll
    // would not return.
    CloseHandle(child.toChild);
    // Set to null so that the destructor does not close the handle a second time.
    child.toChild = nullptr;

    const std::string output = child.ReadAll();
    // The line breaks on both sides make this an exact match: a further descriptor would lengthen
    // the line and the search would fail.
    EXPECT_NE(std::string::npos, output.find("\nfds 0 1 2\n")) << output;
    EXPECT_EQ(sent, output.substr(output.size() - sent.size())) << output;
    // The end of the output does not mean the child has been reaped, so the exit code still needs
    // this wait.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child.info.hProcess, INFINITE));
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeProcess(child.info.hProcess, &code));
    EXPECT_EQ(0u, code);
}

TEST(ChildProcesses, StandardHandlesThatAreNotFilesAreRefused) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, event);
    STARTUPINFOW startup{};
    startup.dwFlags = STARTF_USESTDHANDLES;
    // A valid handle of the wrong type. Input is left null and becomes /dev/null, so the refusal
    // comes from the output handle, before anything is started.
    startup.hStdOutput = event;
    std::u16string line = Wide(std::string(VESKU_TEST_CHILD) + " -");
    PROCESS_INFORMATION info{};
    EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_EQ(nullptr, info.hProcess);
    CloseHandle(event);
}

TEST(ChildProcesses, TerminateEndsAWaitingChildWithTheGivenCode) {
    PipedChild child;
    ASSERT_TRUE(child.Start(std::string(VESKU_TEST_CHILD) + " -"));
    // Its input stays open: it would wait for ever.
    EXPECT_TRUE(TerminateProcess(child.info.hProcess, 1234));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child.info.hProcess, INFINITE));
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeProcess(child.info.hProcess, &code));
    EXPECT_EQ(1234u, code);
    // A second call on the ended child changes nothing.
    EXPECT_TRUE(TerminateProcess(child.info.hProcess, 5));
    EXPECT_TRUE(GetExitCodeProcess(child.info.hProcess, &code));
    EXPECT_EQ(1234u, code);

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // An event matches neither of the two process types that TerminateProcess looks up.
    EXPECT_FALSE(TerminateProcess(event, 1));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    CloseHandle(event);
}

TEST(Pipes, WritingWithoutAReaderFailsWithBrokenPipeInsteadOfASignal) {
    HANDLE reader = nullptr, writer = nullptr;
    ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));
    const int readFd = vesku::platform::LookupHandleAs<vesku::platform::files::FileObject>(reader)->fd();
    EXPECT_TRUE(fcntl(readFd, F_GETFD) & FD_CLOEXEC);
    // This closes the only read end, so the next write has no reader.
    CloseHandle(reader);
    // Starts at 7 so that the 0 expected below must have been written by WriteFile.
    DWORD written = 7;
    EXPECT_FALSE(WriteFile(writer, "x", 1, &written, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), GetLastError());
    EXPECT_EQ(0u, written);
    // An unblocked SIGPIPE with its default action would already have ended the test. This looks
    // for the other case, a signal raised while blocked and left pending.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(0, sigismember(&pending, SIGPIPE));
    CloseHandle(writer);
}

}  // namespace

namespace {

// The browser child's two protocol pipes: ours are the write end of the commands and the read end of
// the answers.
struct ProtocolPipes {
    HANDLE commandRead = nullptr, commandWrite = nullptr, answerRead = nullptr, answerWrite = nullptr;
    // EXPECT again, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    ProtocolPipes() {
        EXPECT_TRUE(CreatePipe(&commandRead, &commandWrite, nullptr, 0));
        EXPECT_TRUE(CreatePipe(&answerRead, &answerWrite, nullptr, 0));
    }
    ~ProtocolPipes() {
        for (HANDLE handle : {commandRead, commandWrite, answerRead, answerWrite}) {
            if (handle != nullptr) CloseHandle(handle);
        }
    }
    // Closes the child's ends here, so the answers end when the child exits.
    void CloseChildEnds() {
        // Call this only after the child was started: the start duplicates both ends, so the child
        // keeps its own copies. The members are set to null to keep the destructor from closing
        // them again.
        CloseHandle(commandRead);
        CloseHandle(answerWrite);
        commandRead = answerWrite = nullptr;
    }
};

TEST(ChildProcesses, ProtocolPipesLandOnThreeAndFourAndNothingElseLeaks) {
    vesku::test::TempDir dir;
    const int leaky = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    ProtocolPipes pipes;
    const auto report = dir / "report";
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(vesku::platform::CreateProcessWithProtocolPipes({VESKU_TEST_CHILD, report.string()}, pipes.commandRead,
                                                                pipes.answerWrite, &info))
        << GetLastError();
    // The child got its descriptors when it was started, so closing ours now changes nothing for
    // it, even if it still runs.
    close(leaky);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(info.hProcess, INFINITE));
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    const ChildReport seen = ReadChildReport(report);
    // Equality asks for more than the absence of leaks: 3 and 4 must be there as well. The extra
    // parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), seen.fds);
}

TEST(ChildProcesses, ProtocolPipesCarryCommandsInAndAnswersOut) {
    ProtocolPipes pipes;
    PROCESS_INFORMATION info{};
    // The arguments go to the child as given, with no command line to split, so the whole script
    // stays one argument despite its blanks and quotes. The shell's read drops the line break of
    // "ping\n" and echo adds one, which gives "got ping\n".
    ASSERT_TRUE(vesku::platform::CreateProcessWithProtocolPipes(
        {"/bin/sh", "-c", "read line <&3; echo \"got $line\" >&4"}, pipes.commandRead, pipes.answerWrite, &info))
        << GetLastError();
    // While our copy of answerWrite is open, the read loop below would not see the end of the
    // answers, even after the child exited.
    pipes.CloseChildEnds();
    const std::string sent = "ping\n";
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(pipes.commandWrite, sent.data(), static_cast<DWORD>(sent.size()), &done, nullptr));
    std::string answer;
    char buffer[64];
    while (ReadFile(pipes.answerRead, buffer, sizeof buffer, &done, nullptr) && done > 0) {
        answer.append(buffer, done);
    }
    EXPECT_EQ("got ping\n", answer);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(info.hProcess, INFINITE));
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

TEST(ChildProcesses, ProtocolPipesThatAreNotFilesAreRefused) {
    ProtocolPipes pipes;
    PROCESS_INFORMATION info{};
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The answer pipe is valid, so only the event can cause the refusal. It is found while the
    // descriptors are being collected, and /bin/true is never started.
    EXPECT_FALSE(vesku::platform::CreateProcessWithProtocolPipes({"/bin/true"}, event, pipes.answerWrite, &info));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    CloseHandle(event);
}

}  // namespace
