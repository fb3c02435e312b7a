/*
 * Makes or checks folders meant for the effective user alone. GetTempPathW calls
 * PerUserTempFolder, which builds a path from TMPDIR or /tmp and hands it to EnsurePrivateFolder;
 * a refusal comes back as an empty path and an error code, which GetTempPathW turns into 0 and the
 * last error. MakeMissingFolders stands apart: it reports no failure and does not check what it
 * finds.
 */
#include "platform/system/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/error_table.h"
#include "platform/base/last_error.h"
#include "platform/system/environment.h"
#include "platform/text/text.h"

namespace vesku::platform {

DWORD EnsurePrivateFolder(const std::string& path) {
    if (path.empty() || path.front() != '/') return ERROR_PATH_NOT_FOUND;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoToError(errno);
    // The made folder is checked like a found one: a umask could have narrowed it, and between the
    // mkdir and here someone may have put something else in its place.
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return ErrnoToError(errno);
    // No bits for others and all three for the owner: 0755 fails the first mode test, 0500 the
    // second.
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0 ||
        (info.st_mode & 0700) != 0700) {
        return ERROR_ACCESS_DENIED;
    }
    return 0;
}

void MakeMissingFolders(const std::string& path) {
    if (path.empty() || path.front() != '/') return;
    // For "/a/b/c" the loop makes "/a" and "/a/b", and the call after it the folder itself; where
    // one exists, mkdir just fails.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0700);
    mkdir(path.c_str(), 0700);
}

std::string PerUserTempFolder(DWORD* error) {
    std::string base = "/tmp";
    if (auto tmpdir = GetEnvironmentUtf8("TMPDIR"); tmpdir && !tmpdir->empty() && tmpdir->front() == '/') {
        base = *tmpdir;
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // A base of "/" is dropped, or the path would start with two slashes.
    const std::string folder = (base == "/" ? std::string() : base) + "/quorbel-vesku-" + std::to_string(geteuid());
    const DWORD code = EnsurePrivateFolder(folder);
    if (error != nullptr) *error = code;
    return code == 0 ? folder : std::string();
}

}  // namespace vesku::platform

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
    DWORD error = 0;
    const std::string folder = vesku::platform::PerUserTempFolder(&error);
    if (folder.empty()) {
        SetLastError(error);
        return 0;
    }
    const std::string path = folder + "/";
    const int length = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    if (length <= 0) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    // For user 1000 under /tmp the path has 24 characters: size 24 returns 25, size 25 copies and
    // returns 24.
    if (buffer == nullptr || size < static_cast<DWORD>(length) + 1) return static_cast<DWORD>(length) + 1;
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), buffer, length);
    buffer[length] = 0;
    return static_cast<DWORD>(length);
}
