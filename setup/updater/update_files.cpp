#include "setup/updater/update_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/base/error_table.h"
#include "platform/base/last_error.h"
#include "platform/files/file_calls.h"
#include "platform/files/file_operations.h"
#include "platform/files/files.h"
#include "platform/text/wide_utf8.h"

namespace {

using vesku::platform::FileCalls;

// The process's umask, read without changing it (umask(2) would, for every thread at once).
mode_t CurrentUmask() {
    FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return 022;
    char line[256];
    mode_t mask = 022;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        unsigned value = 0;
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
            mask = static_cast<mode_t>(value & 0777);
            break;
        }
    }
    std::fclose(status);
    return mask;
}

bool SetErrno(int error) {
    vesku::platform::SetLastErrorFromErrno(error);
    return false;
}

}  // namespace

bool JUXUpdaterApplyExecutableBit(const std::u16string& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    char head[4] = {};
    DWORD read = 0;
    BOOL ok = ReadFile(file, head, sizeof head, &read, nullptr);
    CloseHandle(file);
    if (!ok) return false;
    bool executable = (read >= 4 && std::memcmp(head,
                                                "\x7f"
                                                "ELF",
                                                4) == 0) ||
                      (read >= 2 && head[0] == '#' && head[1] == '!');
    mode_t mode = (executable ? 0755 : 0644) & ~CurrentUmask();
    std::string narrow = vesku::platform::WideToUtf8(path.c_str());
    if (FileCalls().fchmodat(AT_FDCWD, narrow.c_str(), mode, 0) != 0) return SetErrno(errno);
    return true;
}

bool JUXUpdaterCreateParents(const std::u16string& base, const std::u16string& relativePath) {
    size_t at = 0;
    for (;;) {
        size_t slash = relativePath.find(u'/', at);
        if (slash == std::u16string::npos) return true;
        std::u16string folder = base + u"/" + relativePath.substr(0, slash);
        if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
        DWORD attributes = GetFileAttributesW(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return false;
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            SetLastError(ERROR_DIRECTORY);
            return false;
        }
        at = slash + 1;
    }
}

bool JUXUpdaterCopyFile(const std::u16string& source, const std::u16string& target) {
    std::string narrowSource = vesku::platform::WideToUtf8(source.c_str());
    struct stat st {};
    if (FileCalls().fstatat(AT_FDCWD, narrowSource.c_str(), &st, 0) != 0) return SetErrno(errno);
    HANDLE in = CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (in == INVALID_HANDLE_VALUE) return false;
    const std::u16string temporary = target + u".vesku-new";
    HANDLE out = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        CloseHandle(in);
        SetLastError(error);
        return false;
    }
    std::vector<char> buffer(64 * 1024);
    bool ok = true;
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
            ok = false;
            break;
        }
        if (read == 0) break;
        DWORD written = 0;
        if (!WriteFile(out, buffer.data(), read, &written, nullptr) || written != read) {
            ok = false;
            break;
        }
    }
    ok = ok && FlushFileBuffers(out);
    DWORD error = ok ? 0 : GetLastError();
    CloseHandle(in);
    if (!CloseHandle(out) && ok) {
        ok = false;
        error = GetLastError();
    }
    std::string narrowTemporary = vesku::platform::WideToUtf8(temporary.c_str());
    if (ok && FileCalls().fchmodat(AT_FDCWD, narrowTemporary.c_str(), st.st_mode & 07777, 0) != 0) {
        ok = false;
        error = ERROR_ACCESS_DENIED;
    }
    if (ok && !MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ok = false;
        error = GetLastError();
    }
    if (!ok) {
        DeleteFileW(temporary.c_str());
        SetLastError(error);
    }
    return ok;
}
