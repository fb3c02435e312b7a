// Child processes as waitable kernel objects (see platform/handle.h).
//
// CreateProcessW splits the command line into argv (never through a shell) and starts the
// program with posix_spawn. The child gets no descriptor of ours except 0-2: every descriptor the
// platform opens is O_CLOEXEC, and the child closes everything above 2 before it runs, so a
// descriptor someone opened without O_CLOEXEC does not leak either. The process object holds a
// pidfd (signals can never reach a recycled pid) and is signalled when the child ends; a reaper
// thread per child collects its exit status, also when every handle was closed while it ran.
#pragma once

#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/security.h"
#include "platform/thread.h"

#define NORMAL_PRIORITY_CLASS 0x20u
#define CREATE_UNICODE_ENVIRONMENT 0x400u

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

// Starts a program. The program is the first word of `commandLine` exactly as written (a path;
// no search of PATH), or `applicationName` when given. Handles are never inherited, whatever
// `inheritHandles` says; `environment` must be null (the parent's environment); `currentDirectory`
// may name the child's working folder. On failure FALSE with the last error mapped from errno
// (a missing program: ERROR_FILE_NOT_FOUND) and `info` untouched.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, STARTUPINFOW* startupInfo, PROCESS_INFORMATION* info);

// The calling process, as the pseudo handle the system gives it.
HANDLE GetCurrentProcess();

// STILL_ACTIVE (259) while the child runs, then its exit status (128 + signal number when a
// signal ended it).
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);

namespace vesku::platform {

// Splits a command line into arguments: blanks and tabs separate words, double quotes group
// (an empty "" is an empty argument), and a backslash escapes a following double quote only;
// every other backslash is an ordinary character.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

}  // namespace vesku::platform
