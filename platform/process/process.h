// Child processes as waitable kernel objects (see platform/base/handle.h).
//
// CreateProcessW splits the command line into argv (never through a shell) and starts the
// program with posix_spawn. The child gets no descriptor of ours except 0-2: every descriptor the
// platform opens is O_CLOEXEC, and the child closes everything above 2 before it runs, so a
// descriptor someone opened without O_CLOEXEC does not leak either. The process object holds a
// pidfd (signals can never reach a recycled pid) and is signalled when the child ends; a reaper
// thread per child collects its exit status, also when every handle was closed while it ran.
//
// Pipes (CreatePipe) are file handles over a pipe2(O_CLOEXEC) pair; ReadFile and WriteFile work on
// them, a write to a pipe without reader fails with ERROR_BROKEN_PIPE instead of raising SIGPIPE.
// A child that should talk over pipes gets them through STARTUPINFOW (STARTF_USESTDHANDLES): they
// land on its descriptors 0-2 and are the only descriptors it receives.
#pragma once

#include <string>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/security.h"
#include "platform/process/thread.h"

#define NORMAL_PRIORITY_CLASS 0x20u
#define CREATE_UNICODE_ENVIRONMENT 0x400u
#define STARTF_USESTDHANDLES 0x100u

struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE* lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;  // waits like the process: the child's main thread ends with it
    DWORD dwProcessId;
    DWORD dwThreadId;
};

// Makes an anonymous pipe: *readPipe reads what is written to *writePipe. Both ends are
// close-on-exec, so no child sees them unless given one as a standard handle. `size` is a hint only
// (0: the system's default). FALSE with the mapped errno (too many open files, ...) on failure.
BOOL CreatePipe(HANDLE* readPipe, HANDLE* writePipe, LPSECURITY_ATTRIBUTES pipeAttributes, DWORD size);

// Starts a program. The program is the first word of `commandLine` exactly as written (a path;
// no search of PATH), or `applicationName` when given. Handles are never inherited, whatever
// `inheritHandles` says; `environment` must be null (the parent's environment); `currentDirectory`
// may name the child's working folder. With STARTF_USESTDHANDLES in `startupInfo->dwFlags`, the
// child's descriptors 0, 1 and 2 are hStdInput, hStdOutput and hStdError (file or pipe handles; a
// null one becomes /dev/null, anything that is not a file handle fails with ERROR_INVALID_HANDLE);
// without it the child shares our 0-2. On failure FALSE with the last error mapped from errno
// (a missing program: ERROR_FILE_NOT_FOUND) and `info` untouched.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, STARTUPINFOW* startupInfo, PROCESS_INFORMATION* info);

// The calling process, as the pseudo handle the system gives it.
HANDLE GetCurrentProcess();

// The calling process's id (the kernel's process id).
DWORD GetCurrentProcessId();

// STILL_ACTIVE (259) while the child runs, then its exit status (128 + signal number when a
// signal ended it; `exitCode` of TerminateProcess when that ended it).
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);

// Ends the child at once (SIGKILL through its pidfd, so a recycled pid is never hit); its exit code
// becomes `exitCode`. Waits on the process are released once the child is gone. TRUE also when the
// child had already ended (its exit code then stays); FALSE with ERROR_INVALID_HANDLE for a handle
// that is not a child process. A process opened with OpenProcess is killed through its pidfd.
BOOL TerminateProcess(HANDLE process, UINT exitCode);

#define PROCESS_TERMINATE 0x0001u

// Opens another process of this user for termination (PROCESS_TERMINATE; other rights are not
// offered) through a pidfd, so the handle names that process even after its pid is reused. Only a
// process this one discovered (vesku::platform::NoteDiscoveredProcess) and only while its start time
// is still the one seen then: ERROR_INVALID_PARAMETER otherwise (a gone pid, or a pid now used by
// another process), ERROR_ACCESS_DENIED for another user's process. TerminateProcess ends it; its
// exit code is not known here.
HANDLE OpenProcess(DWORD access, BOOL inheritHandle, DWORD processId);

namespace vesku::platform {

// The start time of a process (clock ticks since boot, as /proc/<pid>/stat gives it); 0 when the
// process is gone.
uint64_t ProcessStartTime(DWORD processId);

// Notes a process as discovered (an endpoint of another instance), with the start time it has now,
// or with the one given.
void NoteDiscoveredProcess(DWORD processId);
void NoteDiscoveredProcess(DWORD processId, uint64_t startTime);

// Splits a command line into arguments: blanks and tabs separate words, double quotes group
// (an empty "" is an empty argument), and a backslash escapes a following double quote only;
// every other backslash is an ordinary character.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// The one exception to the descriptor rule, for the embedded browser's child (platform/gui/browser/):
// it receives its two protocol pipe ends as descriptors 3 (commandRead: what we write reaches it) and
// 4 (answerWrite: what it writes reaches us); 0-2 are /dev/null and everything else stays closed.
// args[0] is the program's path (no PATH search); environment ("NAME=value" each) replaces ours when not
// empty. FALSE with the last error set on failure.
BOOL CreateProcessWithProtocolPipes(const std::vector<std::string>& args, HANDLE commandRead, HANDLE answerWrite,
                                    PROCESS_INFORMATION* info, const std::vector<std::string>& environment = {});

}  // namespace vesku::platform
