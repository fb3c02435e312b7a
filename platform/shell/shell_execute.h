// Opening things the way the desktop does: URLs, files and folders go to the desktop's opener
// (xdg-open, found on PATH), programs are started directly. Never through a shell: a URL or path is
// one argument of xdg-open whatever it holds (blanks, ';', "$(...)"). Any thread may call it.
#pragma once

#include <string>

#include "platform/base/handle.h"
#include "platform/base/types.h"

#define SE_ERR_FNF 2
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_NOASSOC 31
#define SEE_MASK_NOCLOSEPROCESS 0x00000040u

struct SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    void* hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;  // above 32 on success, else the SE_ERR_* code
    void* lpIDList;
    LPCWSTR lpClass;
    void* hkeyClass;
    DWORD dwHotKey;
    HANDLE hIcon;
    HANDLE hProcess;  // with SEE_MASK_NOCLOSEPROCESS: the started process (the opener, or the program)
};

// Opens `file` with the verb (null, "open", "explore" or "runas", which opens as this user: there is
// no elevation here; other verbs: SE_ERR_NOASSOC). A URL (a scheme of letters followed by ':'), a
// folder or a file that is not an executable program is handed to xdg-open as its one argument
// (`parameters` are not used); an executable program is started with `parameters` as the rest of
// its command line (platform/process/process.h's splitting rules), in `directory` when given.
// Returns a value above 32 on success, else an SE_ERR_* code: SE_ERR_FNF for a missing file or no
// xdg-open on PATH.
HINSTANCE ShellExecuteW(void* window, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, int show);
// The same with its record; TRUE when hInstApp is above 32 (else the last error is set).
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info);

namespace vesku::platform {

// Whether the file's content starts as a program does: an ELF header or "#!".
bool LooksExecutable(int fd);

// Gives a file the mode its content asks, for setup and update alike: 0755 for a program (an ELF
// header or "#!" at its start), 0644 for anything else, less the process's umask. A symbolic link is
// not followed. 0 or the failure's code.
DWORD SetModeFromContent(const std::string& path);

}  // namespace vesku::platform
