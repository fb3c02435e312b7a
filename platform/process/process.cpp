#include "platform/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "platform/base/error_table.h"
#include "platform/base/last_error.h"
#include "platform/crash/crash_report.h"
#include "platform/files/file_handle.h"
#include "platform/text/text.h"

extern char** environ;

namespace {

// The interface's text is UTF-16; the system takes UTF-8.
std::string WideToUtf8(const WCHAR* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return std::string();
    }
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<size_t>(size - 1));
    return out;
}

class Process : public vesku::platform::Waitable {
public:
    Process(pid_t pid, int pidfd) : Waitable(false), m_pid(pid), m_pidfd(pidfd) {}
    ~Process() override {
        if (m_pidfd >= 0) {
            close(m_pidfd);
        }
    }

    // Runs on the reaper thread: collects the status so the child never lingers as a zombie.
    void Reap() {
        int status = 0;
        pid_t rc;
        do {
            rc = waitpid(m_pid, &status, 0);
        } while (rc < 0 && errno == EINTR);
        DWORD code = ERROR_GEN_FAILURE;
        if (rc == m_pid && WIFEXITED(status)) {
            code = static_cast<DWORD>(WEXITSTATUS(status));
        } else if (rc == m_pid && WIFSIGNALED(status)) {
            code = WTERMSIG(status) == SIGKILL && m_terminated.load(std::memory_order_acquire)
                       ? m_terminateCode.load(std::memory_order_acquire)
                       : 128u + static_cast<DWORD>(WTERMSIG(status));
        }
        m_exitCode.store(code, std::memory_order_release);
        m_done.store(true, std::memory_order_release);
        Signal();
    }

    // Kills the child. The pidfd names exactly our child even after its pid was reused; without one
    // (an old kernel) the pid is used while the child is known to be unreaped.
    bool Terminate(DWORD exitCode) {
        if (m_done.load(std::memory_order_acquire)) return true;
        m_terminateCode.store(exitCode, std::memory_order_release);
        m_terminated.store(true, std::memory_order_release);
        const long rc =
            m_pidfd >= 0 ? syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0) : kill(m_pid, SIGKILL);
        // ESRCH: it ended by itself meanwhile, which is what was wanted.
        if (rc != 0 && errno != ESRCH) {
            vesku::platform::SetLastErrorFromErrno(errno);
            return false;
        }
        return true;
    }

    DWORD ExitCode() const {
        return m_done.load(std::memory_order_acquire) ? m_exitCode.load(std::memory_order_acquire) : STILL_ACTIVE_CODE;
    }

private:
    static constexpr DWORD STILL_ACTIVE_CODE = 259;
    const pid_t m_pid;
    const int m_pidfd;
    std::atomic<DWORD> m_exitCode{0};
    std::atomic<bool> m_done{false};
    std::atomic<DWORD> m_terminateCode{0};
    std::atomic<bool> m_terminated{false};
};

// Another process opened for termination: the pidfd is all it holds.
class OpenedProcess : public vesku::platform::Waitable {
public:
    explicit OpenedProcess(int pidfd) : Waitable(true), m_pidfd(pidfd) {}
    ~OpenedProcess() override { close(m_pidfd); }
    bool Terminate() {
        if (syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
            vesku::platform::SetLastErrorFromErrno(errno);
            return false;
        }
        return true;
    }

private:
    const int m_pidfd;
};

struct DiscoveredProcesses {
    std::mutex mutex;
    std::unordered_map<DWORD, uint64_t> startTimes;
};

DiscoveredProcesses& Discovered() {
    static auto* discovered = new DiscoveredProcesses;
    return *discovered;
}

// The real and effective user of a process from /proc/<pid>/status; false when it is gone.
bool ProcessUsers(DWORD pid, uid_t* real, uid_t* effective) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        return static_cast<bool>(fields >> *real >> *effective);
    }
    return false;
}

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&m_actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&m_actions); }
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

// The child's standard descriptors taken from the start-up record, each duplicated to a fresh
// descriptor above 2 so the dup2 onto 0-2 in the child cannot overwrite a source that happens to be
// 0-2 here. Closed in the parent once the child started.
class StandardHandles {
public:
    ~StandardHandles() {
        for (int fd : m_fds) {
            if (fd >= 0) close(fd);
        }
    }

    // False with the last error set when a handle is not a file or pipe or cannot be duplicated.
    bool Take(const STARTUPINFOW& startup) {
        const HANDLE handles[3] = {startup.hStdInput, startup.hStdOutput, startup.hStdError};
        for (int i = 0; i < 3; ++i) {
            int source = -1;
            if (handles[i] == nullptr || handles[i] == INVALID_HANDLE_VALUE) {
                source = open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
                m_fds[i] = source;
            } else {
                const auto file = vesku::platform::LookupHandleAs<vesku::platform::files::FileObject>(handles[i]);
                if (file == nullptr) {
                    SetLastError(ERROR_INVALID_HANDLE);
                    return false;
                }
                m_fds[i] = fcntl(file->fd(), F_DUPFD_CLOEXEC, 3);
            }
            if (m_fds[i] < 0) {
                vesku::platform::SetLastErrorFromErrno(errno);
                return false;
            }
        }
        return true;
    }

    void AddTo(posix_spawn_file_actions_t* actions) const {
        for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(actions, m_fds[i], i);
    }

private:
    int m_fds[3] = {-1, -1, -1};
};

// Starts program with the prepared descriptor actions and hands out the process object's handles.
BOOL SpawnProcess(const std::string& program, std::vector<char*>& argv, posix_spawn_file_actions_t* actions,
                  PROCESS_INFORMATION* info, char** envp = environ) {
    pid_t pid = 0;
    // A child starts with no signal blocked, whatever the starting thread blocks for itself (the UI
    // thread keeps SIGTERM for the session watcher): else a browser or a relaunched client would never
    // hear the session's end.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    const int rc = posix_spawn(&pid, program.c_str(), actions, &attributes, argv.data(), envp);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        vesku::platform::SetLastErrorFromErrno(rc);
        return FALSE;
    }
    // A pid is only safe to signal while unreaped; the pidfd stays valid for the object's life.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    auto process = std::make_shared<Process>(pid, pidfd);
    std::thread([process] {
        vesku::platform::AlternateSignalStack alternate;
        process->Reap();
    }).detach();

    HANDLE processHandle = vesku::platform::InsertHandle(process);
    HANDLE threadHandle = vesku::platform::InsertHandle(process);
    if (processHandle == nullptr || threadHandle == nullptr) {
        // The child runs on and is reaped; the caller only learns it could not get a handle.
        if (processHandle != nullptr) {
            CloseHandle(processHandle);
        }
        return FALSE;
    }
    *info = PROCESS_INFORMATION{processHandle, threadHandle, static_cast<DWORD>(pid), static_cast<DWORD>(pid)};
    return TRUE;
}

}  // namespace

namespace vesku::platform {

uint64_t ProcessStartTime(DWORD processId) {
    std::ifstream in("/proc/" + std::to_string(processId) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The name in parentheses may hold blanks and parentheses: the fields count from its last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // After the name: state is field 3, the start time field 22.
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) return 0;
    }
    return std::strtoull(field.c_str(), nullptr, 10);
}

void NoteDiscoveredProcess(DWORD processId) { NoteDiscoveredProcess(processId, ProcessStartTime(processId)); }

void NoteDiscoveredProcess(DWORD processId, uint64_t startTime) {
    DiscoveredProcesses& discovered = Discovered();
    std::lock_guard lock(discovered.mutex);
    discovered.startTimes[processId] = startTime;
}

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (size_t i = 0; i < commandLine.size(); ++i) {
        const char c = commandLine[i];
        if (c == '\\' && i + 1 < commandLine.size() && commandLine[i + 1] == '"') {
            word += '"';
            inWord = true;
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
            inWord = true;  // "" is an argument of its own
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord) {
                words.push_back(std::move(word));
                word.clear();
                inWord = false;
            }
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) {
        words.push_back(std::move(word));
    }
    return words;
}

BOOL CreateProcessWithProtocolPipes(const std::vector<std::string>& args, HANDLE commandRead, HANDLE answerWrite,
                                    PROCESS_INFORMATION* info, const std::vector<std::string>& environment) {
    if (info == nullptr || args.empty() || args.front().empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const HANDLE pipes[2] = {commandRead, answerWrite};
    // Each source above 4, so no dup2 onto 0-4 in the child overwrites another's source.
    int fds[5] = {-1, -1, -1, -1, -1};
    auto closeAll = [&fds] {
        for (int& fd : fds) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    };
    for (int i = 0; i < 3; ++i) {
        const int devNull = open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        fds[i] = devNull < 0 ? -1 : fcntl(devNull, F_DUPFD_CLOEXEC, 5);
        if (devNull >= 0) close(devNull);
    }
    for (int i = 0; i < 2; ++i) {
        const auto file = LookupHandleAs<files::FileObject>(pipes[i]);
        if (file == nullptr) {
            closeAll();
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        fds[3 + i] = fcntl(file->fd(), F_DUPFD_CLOEXEC, 5);
    }
    for (int fd : fds) {
        if (fd < 0) {
            const int error = errno;
            closeAll();
            SetLastErrorFromErrno(error);
            return FALSE;
        }
    }
    SpawnActions actions;
    for (int i = 0; i < 5; ++i) posix_spawn_file_actions_adddup2(actions.get(), fds[i], i);
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 5);
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = environment;
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const BOOL started =
        SpawnProcess(copies.front(), argv, actions.get(), info, environment.empty() ? environ : envp.data());
    closeAll();
    return started;
}

}  // namespace vesku::platform

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL /*inheritHandles: never honoured*/, DWORD, LPVOID environment, LPCWSTR currentDirectory,
                    STARTUPINFOW* startupInfo, PROCESS_INFORMATION* info) {
    if (info == nullptr || environment != nullptr || (applicationName == nullptr && commandLine == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::string> args =
        vesku::platform::SplitCommandLine(commandLine != nullptr ? WideToUtf8(commandLine) : std::string());
    const std::string program = applicationName != nullptr ? WideToUtf8(applicationName)
                                : args.empty()             ? std::string()
                                                           : args.front();
    if (program.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (args.empty()) {
        args.push_back(program);
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    SpawnActions actions;
    StandardHandles standard;
    if (startupInfo != nullptr && (startupInfo->dwFlags & STARTF_USESTDHANDLES) != 0) {
        if (!standard.Take(*startupInfo)) return FALSE;
        standard.AddTo(actions.get());
    }
    // Nothing but the standard descriptors crosses into the child, even descriptors opened
    // elsewhere without O_CLOEXEC.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    if (currentDirectory != nullptr) {
        posix_spawn_file_actions_addchdir_np(actions.get(), WideToUtf8(currentDirectory).c_str());
    }
    return SpawnProcess(program, argv, actions.get(), info);
}

BOOL CreatePipe(HANDLE* readPipe, HANDLE* writePipe, LPSECURITY_ATTRIBUTES, DWORD size) {
    if (readPipe == nullptr || writePipe == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        vesku::platform::SetLastErrorFromErrno(errno);
        return FALSE;
    }
    // The size is advice: a refusal (above the user's limit) keeps the default, which works too.
    if (size > 0) fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(size));
    using vesku::platform::files::FileObject;
    HANDLE reader = vesku::platform::InsertHandle(std::make_shared<FileObject>(fds[0], true));
    if (reader == nullptr) {
        close(fds[1]);  // fds[0] went with the object the table refused
        return FALSE;
    }
    HANDLE writer = vesku::platform::InsertHandle(std::make_shared<FileObject>(fds[1], true));
    if (writer == nullptr) {
        CloseHandle(reader);
        return FALSE;
    }
    *readPipe = reader;
    *writePipe = writer;
    return TRUE;
}

HANDLE OpenProcess(DWORD access, BOOL, DWORD processId) {
    if ((access & ~PROCESS_TERMINATE) != 0 || access == 0 || processId == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    uid_t real = 0;
    uid_t effective = 0;
    if (!ProcessUsers(processId, &real, &effective)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (real != geteuid() || effective != geteuid()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    uint64_t seen = 0;
    {
        DiscoveredProcesses& discovered = Discovered();
        std::lock_guard lock(discovered.mutex);
        auto it = discovered.startTimes.find(processId);
        if (it != discovered.startTimes.end()) seen = it->second;
    }
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0));
    if (pidfd < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Checked with the pidfd held: from here the pid cannot pass to another process unnoticed.
    if (seen == 0 || vesku::platform::ProcessStartTime(processId) != seen) {
        close(pidfd);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return vesku::platform::InsertHandle(std::make_shared<OpenedProcess>(pidfd));
}

BOOL TerminateProcess(HANDLE handle, UINT exitCode) {
    if (const auto opened = vesku::platform::LookupHandleAs<OpenedProcess>(handle)) {
        return opened->Terminate() ? TRUE : FALSE;
    }
    const auto process = vesku::platform::LookupHandleAs<Process>(handle);
    if (!process) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return process->Terminate(exitCode) ? TRUE : FALSE;
}

HANDLE GetCurrentProcess() { return INVALID_HANDLE_VALUE; }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

BOOL GetExitCodeProcess(HANDLE handle, DWORD* exitCode) {
    const auto process = vesku::platform::LookupHandleAs<Process>(handle);
    if (!process || exitCode == nullptr) {
        SetLastError(process ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = process->ExitCode();
    return TRUE;
}
