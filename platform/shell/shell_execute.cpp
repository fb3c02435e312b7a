/*
 * Decides whether a given text is a URL, a program or something else to open, and starts the
 * matching process. Both public entry points go through Execute, which checks the verb, then the
 * file, and ends in Start either with the program itself or with the opener found on PATH. Results
 * travel as one int, where values above 32 mean success, and ShellExecuteExW also turns failures
 * into a last error. Setting a file's mode shares the content test that Execute uses to recognise
 * a program.
 */
#include "platform/shell/shell_execute.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/base/error_table.h"
#include "platform/base/last_error.h"
#include "platform/process/command_line.h"
#include "platform/process/process.h"
#include "platform/system/environment.h"
#include "platform/text/text.h"
#include "platform/text/wide_utf8.h"

namespace vesku::platform {
namespace {

// Converts in two passes: the first call only measures, the second fills a string of that size. A
// failed measurement gives an empty string.
std::u16string Wide(const std::string& text) {
    if (text.empty()) return std::u16string();
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::u16string out(static_cast<size_t>(std::max(size, 0)), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

bool EqualsNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// "https://...", "mailto:...": letters, digits, '+', '-', '.' after a first letter, then ':'. A
// one-letter scheme is a drive, not a URL.
bool IsUrl(const std::string& text) {
    const size_t colon = text.find(':');
    // The colon must stand at index 2 or later: "C:/x" has it at 1 and is taken for a path, while
    // "https:" has it at 5. A path such as "/a:b" fails on its first character.
    if (colon == std::string::npos || colon < 2 || !isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// A program's path on PATH (through the environment source); empty when none.
std::string FindOnPath(const std::string& name) {
    const std::string path = GetEnvironmentUtf8("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    size_t start = 0;
    // The comparison includes path.size() so that the last entry is handled by the same loop. For
    // "/a:/b" (size 5) start goes 0, 3, 6, and 6 ends it.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string folder = path.substr(start, end - start);
        // Empty and relative entries are skipped, so a program is not picked up from the current
        // folder.
        if (!folder.empty() && folder[0] == '/') {
            const std::string candidate = folder + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return std::string();
}

// Starts a program with a command line; SE_ERR_* or 42 on success.
int Start(const std::string& program, const std::string& commandLine, LPCWSTR directory, HANDLE* process) {
    // The line is kept in a string of its own because CreateProcessW takes the command line as a
    // writable buffer.
    std::u16string application = Wide(program);
    std::u16string line = Wide(commandLine);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, directory, &startup,
                        &info)) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? SE_ERR_FNF
               : error == ERROR_ACCESS_DENIED                                 ? SE_ERR_ACCESSDENIED
                                                                              : SE_ERR_NOASSOC;
    }
    // CreateProcessW hands over two handles that this function owns. The thread's is closed at
    // once; the process's passes to the caller if one was asked for, and is closed otherwise.
    // Closing it does not stop the process.
    CloseHandle(info.hThread);
    if (process != nullptr) {
        *process = info.hProcess;
    } else {
        CloseHandle(info.hProcess);
    }
    return 42;
}

int Execute(LPCWSTR verbText, LPCWSTR fileText, LPCWSTR parameters, LPCWSTR directory, HANDLE* process) {
    const std::string verb = WideToUtf8(verbText);
    // An empty verb counts as "open". The verb is checked before the file, so an unknown verb on a
    // missing file gives SE_ERR_NOASSOC.
    if (!verb.empty() && !EqualsNoCase(verb, "open") && !EqualsNoCase(verb, "explore") &&
        !EqualsNoCase(verb, "runas")) {
        return SE_ERR_NOASSOC;
    }
    const std::string file = WideToUtf8(fileText);
    if (file.empty()) return SE_ERR_FNF;
    if (!IsUrl(file)) {
        struct stat info {};
        // stat follows links, so a link to a program is judged by its target, and a dangling link
        // counts as missing.
        if (stat(file.c_str(), &info) != 0) return SE_ERR_FNF;
        // Execute bits are only the first test; the content must look like a program as well. A
        // file that cannot be opened for reading goes to the opener.
        if (S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0) {
            const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
            const bool program = fd >= 0 && LooksExecutable(fd);
            if (fd >= 0) close(fd);
            if (program) {
                // The file is quoted as one argument, while the parameters are appended as they
                // stand, so that the quotes inside them still decide how they split.
                std::string line = JoinCommandLine({file});
                if (const std::string rest = WideToUtf8(parameters); !rest.empty()) line += " " + rest;
                return Start(file, line, directory, process);
            }
        }
    }
    const std::string opener = FindOnPath("xdg-open");
    if (opener.empty()) return SE_ERR_FNF;
    return Start(opener, JoinCommandLine({opener, file}), nullptr, process);
}

}  // namespace

bool LooksExecutable(int fd) {
    unsigned char head[4] = {};
    // pread reads from offset 0 without moving the descriptor's position. A file shorter than the
    // signature gives a small count, and a failed read gives -1, which both tests below reject.
    const ssize_t got = pread(fd, head, sizeof head, 0);
    if (got >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return true;
    return got >= 2 && head[0] == '#' && head[1] == '!';
}

DWORD SetModeFromContent(const std::string& path) {
    // The file is opened once, and both the content test and fchmod use that descriptor, so they
    // act on the same file even if the name is changed meanwhile.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ErrnoToError(errno);
    // The umask from the kernel's record: umask(2) would change it for every thread while it reads.
    mode_t mask = 022;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The kernel writes the value in octal, hence base 8: "0027" gives 027, which turns 0755
        // into 0750 and 0644 into 0640. Without such a line the mask stays 022.
        if (line.rfind("Umask:", 0) == 0) mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    const mode_t mode = (LooksExecutable(fd) ? 0755 : 0644) & ~mask;
    // The error is taken before close, which could overwrite errno.
    const DWORD result = fchmod(fd, mode) == 0 ? 0 : ErrnoToError(errno);
    close(fd);
    return result;
}

}  // namespace vesku::platform

HINSTANCE ShellExecuteW(void*, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, int) {
    // No place for a process handle is given, so Start closes it and the caller cannot wait for
    // the process.
    const int code = vesku::platform::Execute(verb, file, parameters, directory, nullptr);
    return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(code));
}

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
    if (info == nullptr || info->cbSize != sizeof(SHELLEXECUTEINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Cleared before the attempt, so that the field is null after a failure and also when the
    // caller did not ask for the handle.
    info->hProcess = nullptr;
    const int code = vesku::platform::Execute(info->lpVerb, info->lpFile, info->lpParameters, info->lpDirectory,
                                              (info->fMask & SEE_MASK_NOCLOSEPROCESS) != 0 ? &info->hProcess : nullptr);
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(code));
    // Here the failure codes are 2, 5 and 31, all within the range up to 32. A refused verb falls
    // to the last case, ERROR_INVALID_FUNCTION.
    if (code <= 32) {
        SetLastError(code == SE_ERR_FNF            ? ERROR_FILE_NOT_FOUND
                     : code == SE_ERR_ACCESSDENIED ? ERROR_ACCESS_DENIED
                                                   : ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    return TRUE;
}
