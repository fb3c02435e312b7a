// The instance endpoint against a child program that owns "VeskuTrayWindow".
#include "platform/gui/shell/endpoint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/last_error.h"
#include "platform/gui/window/window.h"
#include "platform/process/process.h"
#include "tests/support/environment_guard.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace vesku::test {
namespace {

namespace fs = std::filesystem;

constexpr UINT kInstanceMessage = 30001;

// The child program with its standard output on a pipe, its endpoint in `runtimeDir`.
class EndpointChild {
public:
    explicit EndpointChild(const fs::path& runtimeDir, const char* flag = nullptr) {
        int out[2];
        // Close-on-exec keeps both ends out of the child; the duplicate on descriptor 1 loses the
        // flag and is all it inherits of the pipe.
        EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            // An inherited XDG_RUNTIME_DIR would stand beside the one added below. The lengths 16
            // and 8 include the equals sign, so longer names with the same start are kept.
            if (std::strncmp(*entry, "XDG_RUNTIME_DIR=", 16) != 0 && std::strncmp(*entry, "DISPLAY=", 8) != 0) {
                env.push_back(*entry);
            }
        }
        env.push_back("XDG_RUNTIME_DIR=" + runtimeDir.string());
        std::vector<char*> envp;
        // Pointers are taken only once env is complete, since growing it could move the strings
        // they point into.
        for (std::string& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = VESKU_ENDPOINT_CHILD;
        // argv wants writable characters, so the flag is copied into a string that lives until
        // posix_spawn has returned.
        std::string option = flag != nullptr ? flag : "";
        std::vector<char*> argv{program.data()};
        if (flag != nullptr) argv.push_back(option.data());
        argv.push_back(nullptr);
        EXPECT_EQ(0, posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()));
        posix_spawn_file_actions_destroy(&actions);
        // While this process held the write end, reading would never reach the end of output and
        // RestOfOutput would hang.
        close(out[1]);
        m_out = out[0];
    }
    ~EndpointChild() {
        // After Wait the pid may belong to some other process, so a child already waited for is
        // not killed.
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            Wait();
        }
        close(m_out);
    }
    pid_t pid() const { return m_pid; }

    // The next line of its output; empty at its end.
    std::string ReadLine() {
        std::string line;
        char c;
        // Reads byte by byte, so nothing beyond the newline is consumed and the next call starts
        // at the next line.
        while (read(m_out, &c, 1) == 1) {
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }
    // Everything it still writes, up to its end.
    std::vector<std::string> RestOfOutput() {
        std::vector<std::string> lines;
        // Blocks until the child closes its output. An empty line would end it as well, as
        // ReadLine cannot tell the two apart.
        for (std::string line = ReadLine(); !line.empty(); line = ReadLine()) lines.push_back(line);
        return lines;
    }
    // Returns the raw wait status, to be taken apart with WIFEXITED and its relatives.
    int Wait() {
        waitpid(m_pid, &m_status, 0);
        m_reaped = true;
        return m_status;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_status = 0;
    bool m_reaped = false;
};

class Endpoint : public ::testing::Test {
protected:
    fs::path Folder() const { return m_dir.path() / "quorbel-vesku"; }
    fs::path SocketOf(pid_t pid) const { return Folder() / ("tray-" + std::to_string(pid) + ".sock"); }
    HWND Find(HWND after = nullptr) { return FindWindowExW(HWND_MESSAGE, after, nullptr, u"VeskuTrayWindow"); }

    LRESULT SendText(HWND window, ULONG_PTR kind, const std::u16string& text, bool withNul = false) {
        // The size is in bytes: four characters with their NUL give 5 * 2 = 10. Without withNul
        // the terminator is left out of the count and does not cross.
        COPYDATASTRUCT copy{kind, static_cast<DWORD>((text.size() + (withNul ? 1 : 0)) * 2),
                            const_cast<char16_t*>(text.c_str())};
        return SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy));
    }

    // Declared before m_env, whose initializer uses it. Destruction runs the other way, so the
    // environment is restored before the folder goes.
    TempDir m_dir;
    EnvironmentGuard m_env{{"XDG_RUNTIME_DIR", m_dir.path().string()}};
};

// A bare client that skips the checks of PostToEndpoint and SendToEndpoint, so tests can send the
// endpoint frames those would not.
int ConnectTo(const fs::path& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and its last byte is not written, so the path stays terminated
    // even if it is cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// length is what the header claims and payload the number of bytes really sent, so a frame can
// contradict itself.
std::vector<uint8_t> Frame(uint32_t magic, uint32_t kind, uint32_t message, uint32_t length, uint64_t wParam,
                           uint64_t lParam, size_t payload) {
    std::vector<uint8_t> out;
    auto put = [&](uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    put(magic, 4);
    put(kind, 4);
    put(message, 4);
    put(length, 4);
    put(wParam, 8);
    put(lParam, 8);
    out.insert(out.end(), payload, 'a');
    return out;
}

constexpr uint32_t kMagic = 0x31455651;

// What the endpoint makes of a frame: the answer's status, or -1 when it closed the connection.
int Outcome(int fd, const std::vector<uint8_t>& frame, bool halfClose) {
    if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return -1;
    // Ends just the sending side: the endpoint sees the end of the stream while an answer could
    // still come back.
    if (halfClose) shutdown(fd, SHUT_WR);
    uint8_t answer[16];
    size_t have = 0;
    while (have < sizeof answer) {
        const ssize_t got = recv(fd, answer + have, sizeof answer - have, 0);
        // An end or error before all 16 bytes counts as closed, even if part of an answer came.
        if (got <= 0) return -1;
        have += static_cast<size_t>(got);
    }
    // The low byte of the status, which follows the four bytes of magic. It is enough for the
    // values 0 and 1.
    return answer[4];
}

TEST_F(Endpoint, ConcurrentChildIsFoundWithItsPidAndGetsEachPostOnceAndItsCopyData) {
    EndpointChild child(m_dir.path());
    // Without waiting for this line, Find could look before the child has published its socket.
    ASSERT_EQ("ready", child.ReadLine());
    HWND found = Find();
    ASSERT_NE(nullptr, found);
    // Searching on after the found window yields nothing, so the child shows up once.
    EXPECT_EQ(nullptr, Find(found));
    DWORD pid = 0;
    EXPECT_NE(0u, GetWindowThreadProcessId(found, &pid));
    EXPECT_EQ(static_cast<DWORD>(child.pid()), pid);
    EXPECT_EQ(found, Find());  // found again, the same handle

    EXPECT_TRUE(PostMessageW(found, kInstanceMessage, 2, 0));
    // The child answers with the kind times 0x100000 plus the byte count, so both are known to
    // have arrived: here 3 and 10.
    EXPECT_EQ(3 * 0x100000 + 10, SendText(found, 3, u"/a b", true));
    EXPECT_EQ(1 * 0x100000 + 6, SendText(found, 1, u"abc"));  // no NUL of its own: the copy ends in two

    // Nothing else crosses to another process.
    struct Refused {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    } refusedPosts[] = {{WM_USER, 2, 0}, {kInstanceMessage, 3, 0}, {kInstanceMessage, 2, 5}, {WM_CLOSE, 0, 0}};
    for (const Refused& post : refusedPosts) {
        // Cleared each time, so the code checked below comes from this very call and not from the
        // one before.
        SetLastError(0);
        EXPECT_FALSE(PostMessageW(found, post.message, post.wParam, post.lParam)) << post.message;
        EXPECT_EQ(ERROR_INVALID_WINDOW_HANDLE, GetLastError());
    }
    SetLastError(0);
    EXPECT_EQ(0, SendMessageW(found, WM_USER, 0, 0));
    EXPECT_EQ(ERROR_INVALID_WINDOW_HANDLE, GetLastError());

    EXPECT_TRUE(PostMessageW(found, kInstanceMessage, 1, 0));
    // Each arrives once. A message sent from another thread is handled before the posts waiting in the
    // queue, so the first post may come after the copies; posts keep their order, and sends theirs.
    const std::vector<std::string> rest = child.RestOfOutput();
    // A sorted copy checks that each line came exactly once; the order is checked separately on
    // the unsorted lines.
    std::vector<std::string> sorted = rest;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ((std::vector<std::string>{"copy 1 6 abc", "copy 3 10 /a b", "post 1 0", "post 2 0"}), sorted);
    const auto at = [&](const char* line) { return std::find(rest.begin(), rest.end(), line) - rest.begin(); };
    EXPECT_LT(at("copy 3 10 /a b"), at("copy 1 6 abc"));
    EXPECT_LT(at("post 2 0"), at("post 1 0"));
    // Certain because SendText returned, and so had been handled, before the last post was made.
    EXPECT_LT(at("copy 1 6 abc"), at("post 1 0"));
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Its window went with it, and so did its socket.
    EXPECT_FALSE(fs::exists(SocketOf(child.pid())));
    EXPECT_EQ(nullptr, Find());
    EXPECT_FALSE(IsWindow(found));
}

TEST_F(Endpoint, ConcurrentBadFramesCloseOnlyTheirConnection) {
    EndpointChild child(m_dir.path());
    ASSERT_EQ("ready", child.ReadLine());
    HWND found = Find();
    ASSERT_NE(nullptr, found);
    // Status 0 means refused with an answer, -1 closed without one. The 65,538-byte case sends the
    // header alone, as the announced length suffices for the refusal. The garbage has 40 bytes
    // because fewer than 32 would merely be waited for.
    struct Case {
        const char* what;
        std::vector<uint8_t> frame;
        bool halfClose;
        int outcome;  // answer status, or -1 closed
    } cases[] = {
        {"odd length", Frame(kMagic, 2, WM_COPYDATA, 7, 0, 1, 7), false, 0},
        {"65,538 bytes", Frame(kMagic, 2, WM_COPYDATA, 65538, 0, 1, 0), false, 0},
        {"truncated", Frame(kMagic, 2, WM_COPYDATA, 100, 0, 1, 40), true, -1},
        {"unknown message", Frame(kMagic, 1, WM_USER, 0, 2, 0, 0), false, -1},
        {"post with lParam", Frame(kMagic, 1, kInstanceMessage, 0, 2, 9, 0), false, -1},
        {"unknown kind", Frame(kMagic, 9, WM_COPYDATA, 0, 0, 0, 0), false, -1},
        {"garbage", std::vector<uint8_t>(40, 0xEE), false, -1},
    };
    for (const Case& c : cases) {
        const int fd = ConnectTo(SocketOf(child.pid()));
        ASSERT_GE(fd, 0);
        EXPECT_EQ(c.outcome, Outcome(fd, c.frame, c.halfClose)) << c.what;
        close(fd);
        // The endpoint answers on.
        EXPECT_EQ(2 * 0x100000 + 4, SendText(found, 2, u"ok")) << c.what;
    }
    // An odd frame is refused, and its connection goes on to carry a good one.
    const int fd = ConnectTo(SocketOf(child.pid()));
    EXPECT_EQ(0, Outcome(fd, Frame(kMagic, 2, WM_COPYDATA, 3, 0, 1, 3), false));
    // Works only if the endpoint dropped all 35 bytes of the odd frame; otherwise this header
    // would be read from the wrong place.
    EXPECT_EQ(1, Outcome(fd, Frame(kMagic, 2, WM_COPYDATA, 2, 0, 1, 2), false));
    close(fd);
    EXPECT_TRUE(PostMessageW(found, kInstanceMessage, 1, 0));
    const std::vector<std::string> lines = child.RestOfOutput();
    // Only the well-formed requests reached the window.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l == "copy 2 4 ok"; }), 7);
    EXPECT_EQ(lines.back(), "post 1 0");
    // Seven "ok" copies, one for each bad case, plus the good raw frame and the final post: 7 + 1
    // + 1 = 9.
    EXPECT_EQ(lines.size(), 9u);
}

// Drops to uid 65534 keeping the right to pass folder permissions, so that only the endpoint's own
// check of its peer stands in the way.
bool BecomeNobodyPassingFolders() {
    // Leaving uid 0 normally clears the permitted capabilities, so keeping them has to be asked
    // for first. The effective ones are cleared all the same and are set again below.
    if (prctl(PR_SET_KEEPCAPS, 1) != 0 || setresuid(65534, 65534, 65534) != 0) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface takes two elements of 32 bits each. Everything not set here is
    // given up.
    __user_cap_data_struct data[2] = {};
    data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
    return syscall(SYS_capset, &header, data) == 0;
}

TEST_F(Endpoint, ConcurrentAnotherUsersClientIsRefused) {
    // Changing to another uid needs root, so the test cannot run for an ordinary user.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    EndpointChild child(m_dir.path());
    ASSERT_EQ("ready", child.ReadLine());
    const fs::path socketPath = SocketOf(child.pid());
    const pid_t client = fork();
    // The forked copy leaves through _exit on every path, so its copies of child and m_dir are not
    // destroyed, which would kill the endpoint program and delete the folder. The exit codes tell
    // which step failed.
    if (client == 0) {
        if (!BecomeNobodyPassingFolders()) _exit(2);
        const int fd = ConnectTo(socketPath);
        if (fd < 0) _exit(3);
        // Closed without an answer: -1.
        _exit(Outcome(fd, Frame(kMagic, 1, kInstanceMessage, 0, 2, 0, 0), false) == -1 ? 0 : 1);
    }
    int status = 0;
    waitpid(client, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    // The endpoint still serves its own user after turning the other one away.
    HWND found = Find();
    ASSERT_NE(nullptr, found);
    EXPECT_TRUE(PostMessageW(found, kInstanceMessage, 1, 0));
    EXPECT_EQ(std::vector<std::string>{"post 1 0"}, child.RestOfOutput());  // the refused post never arrived
}

TEST_F(Endpoint, AnotherUsersEndpointIsNotFound) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Makes the folder before the fork, as the bind below needs it to exist.
    ASSERT_FALSE(platform::gui::EndpointFolder().empty());
    int ready[2];
    ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
    const pid_t server = fork();
    if (server == 0) {
        // Bound here as root (the folder is ours), listening as another user: its peers see that user.
        const fs::path path = SocketOf(getpid());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(2);
        // The user changes between bind and listen: binding needs access to the private folder,
        // while clients are shown the credentials from the time of listen.
        if (setresuid(65534, 65534, 65534) != 0 || listen(fd, 4) != 0) _exit(3);
        [[maybe_unused]] ssize_t ignored = write(ready[1], "r", 1);
        for (;;) {
            // Connections are accepted but not answered, so the connect succeeds and it is the
            // user check that turns the endpoint down.
            const int peer = accept(fd, nullptr, nullptr);
            if (peer < 0) _exit(4);
        }
    }
    // If the server ends early, the read below then returns 0 and the test fails instead of
    // hanging.
    close(ready[1]);
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    EXPECT_EQ(nullptr, Find());
    EXPECT_TRUE(fs::exists(SocketOf(server)));  // not stale: someone else's, left alone
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    fs::remove(SocketOf(server));
}

TEST_F(Endpoint, KilledChildsSocketIsRemovedAsStale) {
    EndpointChild child(m_dir.path());
    ASSERT_EQ("ready", child.ReadLine());
    HWND found = Find();
    ASSERT_NE(nullptr, found);
    kill(child.pid(), SIGKILL);
    // Only after this is the process surely gone and its listener closed, so that connecting is
    // refused.
    child.Wait();
    ASSERT_TRUE(fs::exists(SocketOf(child.pid())));
    // The search itself cleans up: the connect is refused, so the file is removed, and the known
    // peer's window is destroyed.
    EXPECT_EQ(nullptr, Find());
    EXPECT_FALSE(fs::exists(SocketOf(child.pid())));
    EXPECT_FALSE(IsWindow(found));
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(found, kInstanceMessage, 2, 0));
}

TEST_F(Endpoint, ChildIsTerminatedThroughItsFoundPid) {
    EndpointChild child(m_dir.path());
    ASSERT_EQ("ready", child.ReadLine());
    HWND found = Find();
    ASSERT_NE(nullptr, found);
    DWORD pid = 0;
    GetWindowThreadProcessId(found, &pid);
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    ASSERT_NE(nullptr, process) << GetLastError();
    EXPECT_TRUE(TerminateProcess(process, 0));
    CloseHandle(process);
    const int status = child.Wait();
    // The exit code passed above does not show up; the child is seen to have ended by SIGKILL.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    // lstat looks at a link itself, which has mode 0777 on Linux, rather than at the folder behind
    // it. A missing path gives 0.
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A folder in the way is refused as found: nothing is published in it and nothing looked up.
TEST_F(Endpoint, UnsafeFolderIsRefusedUntouched) {
    const fs::path elsewhere = m_dir / "elsewhere";
    fs::create_directory(elsewhere);
    // The target would be acceptable by its mode, so in the link case the link itself is the
    // reason for the refusal.
    chmod(elsewhere.c_str(), 0700);
    struct Case {
        const char* what;
        std::function<void()> make;
        mode_t mode;
    } cases[] = {
        {"0755",
         [&] {
             fs::create_directory(Folder());
             // Set explicitly, since the mode from create_directory depends on the umask.
             fs::permissions(Folder(), fs::perms(0755));
         },
         0755},
        {"another user's",
         [&] {
             fs::create_directory(Folder());
             fs::permissions(Folder(), fs::perms(0700));
             // Needs root; for other users the chown fails and so does this case.
             ASSERT_EQ(0, lchown(Folder().c_str(), 65534, 65534));
         },
         0700},
        {"symbolic link", [&] { fs::create_directory_symlink(elsewhere, Folder()); }, 0777},
    };
    for (const Case& c : cases) {
        c.make();
        HWND own =
            CreateWindowExW(0, u"Static", u"VeskuTrayWindow", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        // The window is made even though publishing is refused.
        ASSERT_NE(nullptr, own);
        // For the link the target is checked, so a socket written through it would be noticed.
        EXPECT_TRUE(fs::is_empty(fs::is_symlink(Folder()) ? elsewhere : Folder())) << c.what;
        EXPECT_EQ(c.mode, ModeOf(Folder())) << c.what;
        EXPECT_EQ(own, Find()) << c.what;  // only its own window
        EXPECT_EQ(nullptr, Find(own)) << c.what;
        DestroyWindow(own);
        // Removes a link without its target, and clears the place for the next case.
        fs::remove(Folder());
    }
}

TEST_F(Endpoint, OwnWindowPublishesPrivateSocketAndRemovesItWhenDestroyed) {
    HWND own =
        CreateWindowExW(0, u"Static", u"VeskuTrayWindow", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, own);
    EXPECT_EQ(0700u, ModeOf(Folder()));
    const fs::path socketPath = SocketOf(getpid());
    EXPECT_TRUE(fs::is_socket(socketPath));
    // Comes from the explicit chmod, so it holds whatever the umask is.
    EXPECT_EQ(0600u, ModeOf(socketPath));
    EXPECT_EQ(own, Find());  // its own endpoint is never a foreign window
    EXPECT_EQ(nullptr, Find(own));
    DestroyWindow(own);
    // Can be checked at once, because the file is removed on the destroying thread and not by the
    // server thread.
    EXPECT_FALSE(fs::exists(socketPath));
}

TEST(SessionEnd, ConcurrentTerminateSignalEndsEachWindowsSessionOnTheUiThreadAndTheProgramExits) {
    TempDir dir;
    // The folder goes to the child alone; this process's own environment stays as it is, so no
    // fixture is needed.
    EndpointChild child(dir.path(), "--logout");
    ASSERT_EQ("ready", child.ReadLine());
    ASSERT_EQ(0, kill(child.pid(), SIGTERM));
    // The order is part of the check: both windows are queried before either is ended, and "exit"
    // comes last.
    EXPECT_EQ((std::vector<std::string>{"query 1", "query 2", "end 1 1 1", "end 2 1 1", "exit"}), child.RestOfOutput());
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vesku::test
