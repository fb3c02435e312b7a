/*
 * Gives the path of the running executable as UTF-16 text under the Win32 buffer contract. A path
 * set for tests wins; while it is empty, the link /proc/self/exe is read and converted on each
 * call. The text is then copied whole or cut and terminated, and the last error tells the two
 * apart.
 */
#include "platform/process/module_path.h"

#include <errno.h>
#include <limits.h>

#include <mutex>
#include <string>

#include "platform/base/last_error.h"
#include "platform/files/file_calls.h"
#include "platform/files/files_internal.h"

namespace vesku::platform {
namespace {

std::mutex& OverrideLock() {
    static std::mutex lock;
    return lock;
}

std::u16string& Override() {
    static std::u16string path;
    return path;
}

// The real path; readlink does not say whether it cut the text, so the buffer grows until the
// text leaves room to spare.
bool ReadExecutablePath(std::u16string* out) {
    std::string buffer(PATH_MAX, '\0');
    for (;;) {
        ssize_t n = FileCalls().readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            files::SetErrorFromErrno(errno);
            return false;
        }
        // readlink stores at most the size it is given and adds no terminator, so a completely
        // filled buffer may hold a cut path. With 4096 bytes, a result of 4096 means another try
        // with 8192, while 4095 is known to be whole.
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    if (!files::NameToWide(buffer, out)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    return true;
}

}  // namespace

void SetExecutablePathOverride(const std::u16string& path) {
    std::lock_guard lock(OverrideLock());
    Override() = path;
}

}  // namespace vesku::platform

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    using namespace vesku::platform;
    if (module != nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::u16string path;
    {
        std::lock_guard lock(OverrideLock());
        path = Override();
    }
    if (path.empty() && !ReadExecutablePath(&path)) return 0;
    if (fileName == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The terminator needs a place too. A path of 10 characters is cut to 9 for size 10 and copied
    // whole for size 11; both calls return 10, so only the last error separates them.
    if (path.size() >= size) {
        path.copy(fileName, size - 1);
        fileName[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    path.copy(fileName, path.size());
    fileName[path.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}
