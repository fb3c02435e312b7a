#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>

#include <memory>
#include <string>

#include "platform/file_calls.h"
#include "platform/file_handle.h"
#include "platform/files_internal.h"

namespace vesku::platform::files {

FileObject::~FileObject() {
    if (fd_ >= 0) FileCalls().close(fd_);
}

namespace {

constexpr DWORD kReadAccess = GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA;
constexpr DWORD kWriteAccess = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;

int OpenRetrying(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = FileCalls().open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The open flags for the access asked for; access without read or write opens the item itself.
int AccessFlags(DWORD access) {
    bool read = (access & kReadAccess) != 0;
    bool write = (access & kWriteAccess) != 0;
    if (read && write) return O_RDWR;
    if (write) return O_WRONLY;
    if (read) return O_RDONLY;
    return O_PATH;
}

struct OpenResult {
    int fd = -1;
    bool existed = false;
};

// Opens according to the disposition. The "always" dispositions first try one way and then the
// other, so the caller learns whether the file existed; a file that appears or vanishes between
// the two tries makes it go round again.
OpenResult OpenWithDisposition(const std::string& path, int flags, DWORD disposition, mode_t mode) {
    OpenResult result;
    switch (disposition) {
        case CREATE_NEW:
            result.fd = OpenRetrying(path, flags | O_CREAT | O_EXCL, mode);
            return result;
        case OPEN_EXISTING:
            result.fd = OpenRetrying(path, flags, mode);
            result.existed = true;
            return result;
        case TRUNCATE_EXISTING:
            result.fd = OpenRetrying(path, flags | O_TRUNC, mode);
            result.existed = true;
            return result;
        case CREATE_ALWAYS:
        case OPEN_ALWAYS:
            break;
        default:
            errno = EINVAL;
            return result;
    }
    int existingFlags = flags | (disposition == CREATE_ALWAYS ? O_TRUNC : 0);
    for (int attempt = 0; attempt < 8; ++attempt) {
        result.fd = OpenRetrying(path, existingFlags, mode);
        if (result.fd >= 0) {
            result.existed = true;
            return result;
        }
        if (errno != ENOENT) return result;
        result.fd = OpenRetrying(path, flags | O_CREAT | O_EXCL, mode);
        if (result.fd >= 0 || errno != EEXIST) {
            result.existed = false;
            return result;
        }
    }
    return result;
}

void Advise(int fd, DWORD flags) {
    // Read-ahead advice only; its failure changes nothing the caller could see.
    if (flags & FILE_FLAG_RANDOM_ACCESS) {
        FileCalls().posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    } else if (flags & FILE_FLAG_SEQUENTIAL_SCAN) {
        FileCalls().posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
}

// The file behind a handle; null with ERROR_INVALID_HANDLE for anything else (an event, a stale value).
std::shared_ptr<FileObject> FileFromHandle(HANDLE handle) {
    auto file = LookupHandleAs<FileObject>(handle);
    if (file == nullptr) SetLastError(ERROR_INVALID_HANDLE);
    return file;
}

}  // namespace
}  // namespace vesku::platform::files

using namespace vesku::platform;
using namespace vesku::platform::files;

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD /*shareMode*/, LPSECURITY_ATTRIBUTES /*security*/,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
    std::string path;
    if (!PathToUtf8(fileName, &path)) return INVALID_HANDLE_VALUE;
    if (creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING ||
        (creationDisposition == TRUNCATE_EXISTING && (desiredAccess & kWriteAccess) == 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int flags = AccessFlags(desiredAccess) | O_CLOEXEC;
    bool creates = creationDisposition != OPEN_EXISTING && creationDisposition != TRUNCATE_EXISTING;
    if ((flags & O_PATH) && creates) {
        // O_PATH cannot create; a file made without access rights is opened for reading.
        flags = O_RDONLY | O_CLOEXEC;
    }
    if (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) flags |= O_NOFOLLOW;
    if (flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) flags |= O_DSYNC;
    mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    bool folderAllowed = (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;

    OpenResult opened = OpenWithDisposition(path, flags, creationDisposition, mode);
    if (opened.fd < 0 && errno == EISDIR && folderAllowed &&
        (creationDisposition == OPEN_EXISTING || creationDisposition == OPEN_ALWAYS)) {
        // A folder cannot be opened for writing; with backup semantics the caller wants the folder
        // itself, so open it as it can be opened.
        opened = OpenWithDisposition(path, O_RDONLY | O_CLOEXEC | (flags & O_NOFOLLOW), creationDisposition, mode);
    }
    if (opened.fd < 0) {
        int error = errno;
        if (error == EISDIR) {
            SetLastError(ERROR_ACCESS_DENIED);
        } else if (error == EEXIST) {
            SetLastError(ERROR_FILE_EXISTS);
        } else {
            SetErrorForPath(error, path);
        }
        return INVALID_HANDLE_VALUE;
    }
    auto object = std::make_shared<FileObject>(opened.fd);
    struct stat st;
    if (FileCalls().fstat(opened.fd, &st) != 0) {
        SetErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    if (S_ISDIR(st.st_mode) && !folderAllowed) {
        // POSIX opens a folder for reading without complaint; the program expects the system's
        // refusal, which tells it that the name is a folder.
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (S_ISREG(st.st_mode) && !(flags & O_PATH)) Advise(opened.fd, flagsAndAttributes);
    HANDLE handle = InsertHandle(std::move(object));
    if (handle == nullptr) return INVALID_HANDLE_VALUE;
    bool always = creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS;
    SetLastError(always && opened.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, DWORD* read, LPOVERLAPPED overlapped) {
    if (read != nullptr) *read = 0;
    if (overlapped != nullptr || (buffer == nullptr && toRead > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto object = FileFromHandle(file);
    if (object == nullptr) return FALSE;
    // One read(2) gives at most this much; the rest of a larger request follows in more reads.
    constexpr size_t kMaxChunk = 0x7FFFF000;
    DWORD done = 0;
    while (done < toRead) {
        size_t chunk = toRead - done;
        if (chunk > kMaxChunk) chunk = kMaxChunk;
        ssize_t n = FileCalls().read(object->fd(), static_cast<char*>(buffer) + done, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            if (read != nullptr) *read = done;
            // A handle opened without read access reads EBADF; the system calls that "access denied".
            SetLastError(error == EBADF ? ERROR_ACCESS_DENIED : ErrorFromErrno(error));
            return FALSE;
        }
        if (n == 0) break;
        done += static_cast<DWORD>(n);
    }
    if (read != nullptr) *read = done;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, DWORD* written, LPOVERLAPPED overlapped) {
    if (written != nullptr) *written = 0;
    if (overlapped != nullptr || (buffer == nullptr && toWrite > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto object = FileFromHandle(file);
    if (object == nullptr) return FALSE;
    constexpr size_t kMaxChunk = 0x7FFFF000;
    DWORD done = 0;
    // A short write (a full disk, a signal) is followed by another, so the caller's bytes go out
    // whole or the call reports why not.
    while (done < toWrite) {
        size_t chunk = toWrite - done;
        if (chunk > kMaxChunk) chunk = kMaxChunk;
        ssize_t n = FileCalls().write(object->fd(), static_cast<const char*>(buffer) + done, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            if (written != nullptr) *written = done;
            SetLastError(error == EBADF ? ERROR_ACCESS_DENIED : ErrorFromErrno(error));
            return FALSE;
        }
        if (n == 0) {
            if (written != nullptr) *written = done;
            SetLastError(ERROR_DISK_FULL);
            return FALSE;
        }
        done += static_cast<DWORD>(n);
    }
    if (written != nullptr) *written = done;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD moveMethod) {
    int whence;
    switch (moveMethod) {
        case FILE_BEGIN:
            whence = SEEK_SET;
            break;
        case FILE_CURRENT:
            whence = SEEK_CUR;
            break;
        case FILE_END:
            whence = SEEK_END;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
    }
    auto object = FileFromHandle(file);
    if (object == nullptr) return FALSE;
    off_t position = FileCalls().lseek(object->fd(), static_cast<off_t>(distance.QuadPart), whence);
    if (position < 0) {
        int error = errno;
        // lseek says EINVAL for a position before the start.
        SetLastError(error == EINVAL ? ERROR_NEGATIVE_SEEK : ErrorFromErrno(error));
        return FALSE;
    }
    if (newPosition != nullptr) newPosition->QuadPart = position;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distanceLow, LONG* distanceHigh, DWORD moveMethod) {
    LARGE_INTEGER distance;
    if (distanceHigh != nullptr) {
        distance.QuadPart = static_cast<LONGLONG>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                                  static_cast<uint32_t>(distanceLow));
    } else {
        distance.QuadPart = distanceLow;
    }
    LARGE_INTEGER position;
    if (!SetFilePointerEx(file, distance, &position, moveMethod)) return INVALID_SET_FILE_POINTER;
    if (distanceHigh != nullptr) {
        *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(position.QuadPart) >> 32);
    } else if (position.QuadPart > 0xFFFFFFFFLL) {
        // Without a high half the caller cannot receive the position; the system refuses too.
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    return static_cast<DWORD>(position.QuadPart & 0xFFFFFFFF);
}

BOOL FlushFileBuffers(HANDLE file) {
    auto object = FileFromHandle(file);
    if (object == nullptr) return FALSE;
    if (FileCalls().fsync(object->fd()) != 0) {
        SetErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

DWORD GetFileSize(HANDLE file, DWORD* sizeHigh) {
    auto object = FileFromHandle(file);
    if (object == nullptr) return INVALID_FILE_SIZE;
    struct stat st;
    if (FileCalls().fstat(object->fd(), &st) != 0) {
        SetErrorFromErrno(errno);
        return INVALID_FILE_SIZE;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (sizeHigh != nullptr) *sizeHigh = static_cast<DWORD>(size >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size & 0xFFFFFFFF);
}

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
    auto object = FileFromHandle(file);
    if (object == nullptr) return FALSE;
    struct stat st;
    if (FileCalls().fstat(object->fd(), &st) != 0) {
        SetErrorFromErrno(errno);
        return FALSE;
    }
    if (creation != nullptr) *creation = FileTimeFromTimespec(st.st_mtim);
    if (lastAccess != nullptr) *lastAccess = FileTimeFromTimespec(st.st_atim);
    if (lastWrite != nullptr) *lastWrite = FileTimeFromTimespec(st.st_mtim);
    return TRUE;
}
