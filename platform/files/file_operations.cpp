#include "platform/files/file_operations.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include <memory>
#include <string>

#include "platform/files/dir_changes.h"
#include "platform/files/file_calls.h"
#include "platform/files/file_handle.h"
#include "platform/files/files_internal.h"

using namespace vesku::platform;
using namespace vesku::platform::files;

namespace {

constexpr int64_t kUnixEpochFileTime = 116444736000000000;

struct timespec TimespecFromFileTime(const FILETIME& time) {
    int64_t ticks = static_cast<int64_t>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
    int64_t since = ticks - kUnixEpochFileTime;
    int64_t seconds = since / 10000000;
    int64_t rest = since % 10000000;
    if (rest < 0) {
        rest += 10000000;
        seconds -= 1;
    }
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>(rest * 100);
    return ts;
}

// Flushes the item about to be moved; false (errno set) when the flush fails. A link has no content
// of its own to flush, and an item this process may not open is not one it wrote: both pass. A
// missing item passes too: the move reports it.
bool FlushBeforeMove(const std::string& path) {
    // Opened without waiting: a pipe without a writer would otherwise hold the move for ever. A pipe,
    // socket or device has nothing of this process's to flush and passes like a link.
    int fd = FileCalls().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) {
        return errno == ELOOP || errno == EACCES || errno == EPERM || errno == ENOENT || errno == ENOTDIR ||
               errno == ENXIO;
    }
    struct stat st;
    if (FileCalls().fstat(fd, &st) == 0 && IsSpecialKind(st.st_mode)) {
        FileCalls().close(fd);
        return true;
    }
    const bool flushed = FileCalls().fsync(fd) == 0;
    const int error = errno;
    FileCalls().close(fd);
    errno = error;
    return flushed;
}

// A file that replaces another takes over its permission bits, so an executable stays executable and a
// read-only file stays read-only. The set-user-ID, set-group-ID and sticky bits never pass on: they
// belonged to the old content, and would make the new one (often another computer's) a privileged
// program. Only between two regular files; best effort (the move decides).
void KeepReplacedMode(const std::string& from, const std::string& to) {
    struct stat source;
    struct stat target;
    if (FileCalls().fstatat(AT_FDCWD, from.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0 ||
        FileCalls().fstatat(AT_FDCWD, to.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    if (!S_ISREG(source.st_mode) || !S_ISREG(target.st_mode)) return;
    const mode_t mode = target.st_mode & 0777;
    if ((source.st_mode & 07777) != mode) FileCalls().fchmodat(AT_FDCWD, from.c_str(), mode, 0);
}

void SetMoveError(int error, const std::string& from) {
    if (error == EEXIST || error == ENOTEMPTY) {
        SetLastError(ERROR_ALREADY_EXISTS);
    } else if (error == EXDEV) {
        SetLastError(ERROR_NOT_SAME_DEVICE);
    } else if (error == ENOENT) {
        // Either the item or the target's folder is missing; tell which.
        struct stat st;
        if (FileCalls().fstatat(AT_FDCWD, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            SetErrorForPath(ENOENT, from);
        } else {
            SetLastError(ERROR_PATH_NOT_FOUND);
        }
    } else {
        SetErrorForPath(error, from);
    }
}

// Whether two names reach one folder on disk. The engine names a share's items through the folder
// its walk holds ("/proc/self/fd/N/name"), and two walks to one folder hold two descriptors: the
// texts differ, the folder is the same. A folder that cannot be looked at counts as another one,
// which only costs a sync.
bool IsSameFolder(const std::string& a, const std::string& b) {
    if (a == b) return true;
    struct stat first;
    struct stat second;
    return FileCalls().fstatat(AT_FDCWD, a.c_str(), &first, 0) == 0 &&
           FileCalls().fstatat(AT_FDCWD, b.c_str(), &second, 0) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

std::shared_ptr<FileObject> FileFromHandle(HANDLE handle) {
    auto file = LookupHandleAs<FileObject>(handle);
    if (file == nullptr) SetLastError(ERROR_INVALID_HANDLE);
    return file;
}

// The name the descriptor was opened under, for the attributes that come from the name.
std::string NameOfDescriptor(int fd) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    ssize_t n = FileCalls().readlink(link, target, sizeof target - 1);
    if (n <= 0) return std::string();
    return std::string(LastComponent(std::string_view(target, static_cast<size_t>(n))));
}

}  // namespace

void vesku::platform::files::SyncPath(const std::string& path, int extraFlags) {
    // Never waits on a pipe's writer; fsync of a special item just fails, which is ignored.
    int fd = FileCalls().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extraFlags, 0);
    if (fd < 0) return;
    FileCalls().fsync(fd);
    FileCalls().close(fd);
}

BOOL MoveFileExW(LPCWSTR existingName, LPCWSTR newName, DWORD flags) {
    std::string from;
    std::string to;
    if (!PathToUtf8(existingName, &from) || !PathToUtf8(newName, &to)) return FALSE;
    // Write-through: the content is durable before its new name is, so after a crash the target holds
    // its old or its new content, never a renamed file whose blocks were not yet written.
    if ((flags & MOVEFILE_WRITE_THROUGH) && !FlushBeforeMove(from)) {
        SetErrorForPath(errno, from);
        return FALSE;
    }
    if (flags & MOVEFILE_REPLACE_EXISTING) KeepReplacedMode(from, to);
    bool moved = (flags & MOVEFILE_REPLACE_EXISTING)
                     ? FileCalls().renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0
                     : RenameNoReplace(from, to);
    if (!moved) {
        SetMoveError(errno, from);
        return FALSE;
    }
    if (flags & MOVEFILE_WRITE_THROUGH) {
        // Both names live in their folders' entries: one sync of a folder they share makes the move
        // as durable as two, and a download's temporary file always sits beside its target.
        const std::string toFolder = ParentOf(to);
        const std::string fromFolder = ParentOf(from);
        SyncPath(toFolder, O_DIRECTORY);
        if (!IsSameFolder(fromFolder, toFolder)) SyncPath(fromFolder, O_DIRECTORY);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES /*security*/) {
    std::string path;
    if (!PathToUtf8(pathName, &path)) return FALSE;
    if (FileCalls().mkdir(path.c_str(), 0777) != 0) {
        int error = errno;
        if (error == EEXIST) {
            SetLastError(ERROR_ALREADY_EXISTS);
        } else if (error == ENOENT) {
            SetLastError(ERROR_PATH_NOT_FOUND);
        } else {
            SetErrorForPath(error, path);
        }
        return FALSE;
    }
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR pathName) {
    std::string path;
    if (!PathToUtf8(pathName, &path)) return FALSE;
    struct stat st;
    if (FileCalls().fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        SetErrorForPath(errno, path);
        return FALSE;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    if (FileCalls().rmdir(path.c_str()) != 0) {
        int error = errno;
        SetLastError(error == EEXIST || error == ENOTEMPTY ? ERROR_DIR_NOT_EMPTY : ErrorFromErrno(error));
        return FALSE;
    }
    return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
    if (information == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A change handle holds no descriptor: it answers with the identity its folder had when opened.
    if (vesku::platform::DirectoryChangesInformation(file, information)) return TRUE;
    auto object = FileFromHandle(file);
    if (object == nullptr) return FALSE;
    struct stat st;
    if (FileCalls().fstat(object->fd(), &st) != 0) {
        SetErrorFromErrno(errno);
        return FALSE;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // The descriptor may be O_PATH, which the descriptor calls on attributes refuse; its /proc name
    // is followed to the item itself, which is no link here (a link carries no kept bits).
    DWORD kept = ReadKeptAttributes(DescriptorPath(object->fd()), st, true);
    info.dwFileAttributes = AttributesFromStat(st, NameOfDescriptor(object->fd()), kept);
    info.ftCreationTime = FileTimeFromTimespec(st.st_mtim);
    info.ftLastAccessTime = FileTimeFromTimespec(st.st_atim);
    info.ftLastWriteTime = FileTimeFromTimespec(st.st_mtim);
    info.dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
    uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    info.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info.nFileSizeLow = static_cast<DWORD>(size);
    info.nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    info.nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_ino) >> 32);
    info.nFileIndexLow = static_cast<DWORD>(st.st_ino);
    *information = info;
    return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME* /*creation*/, const FILETIME* lastAccess, const FILETIME* lastWrite) {
    auto object = FileFromHandle(file);
    if (object == nullptr) return FALSE;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = times[0];
    if (lastAccess != nullptr) times[0] = TimespecFromFileTime(*lastAccess);
    if (lastWrite != nullptr) times[1] = TimespecFromFileTime(*lastWrite);
    if (FileCalls().futimens(object->fd(), times) != 0) {
        int error = errno;
        // A handle without write access; the system calls that "access denied".
        SetLastError(error == EBADF ? ERROR_ACCESS_DENIED : ErrorFromErrno(error));
        return FALSE;
    }
    return TRUE;
}
