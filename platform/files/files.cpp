#include "platform/files/files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>

#include <memory>
#include <string>

#include "platform/files/file_calls.h"
#include "platform/files/file_handle.h"
#include "platform/files/files_internal.h"
#include "platform/files/write_back.h"

namespace vesku::platform::files {

FileObject::~FileObject() {
    if (fd_ >= 0) FileCalls().close(fd_);
}

bool FileObject::CloseLastReference() {
    const int fd = fd_;
    fd_ = -1;
    if (fd < 0 || FileCalls().close(fd) == 0) return true;
    SetErrorFromErrno(errno);
    return false;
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

// The open flags for the access asked for; access without read or write opens the item itself. Append
// access alone puts every write at the end of the file, however other handles and processes write it.
int AccessFlags(DWORD access) {
    bool read = (access & kReadAccess) != 0;
    bool write = (access & kWriteAccess) != 0;
    const int append = (access & kWriteAccess) == FILE_APPEND_DATA ? O_APPEND : 0;
    if (read && write) return O_RDWR | append;
    if (write) return O_WRONLY | append;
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

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD /*shareMode*/, LPSECURITY_ATTRIBUTES security,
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
    // An open must never wait on the kind of item it meets (a pipe without a writer blocks a plain
    // open for ever, even when the name was a regular file a moment ago); what is not a regular file
    // or a folder is refused below, and regular files ignore the flag.
    if (!(flags & O_PATH)) flags |= O_NONBLOCK;
    // A created file gets the mode of the given security record (owner-only for the program's own
    // record), less the write bits when it is made read-only.
    mode_t mode = CreationMode(security, false, 0666);
    if (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) mode &= ~static_cast<mode_t>(0222);
    bool folderAllowed = (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;

    OpenResult opened = OpenWithDisposition(path, flags, creationDisposition, mode);
    if (opened.fd < 0 && errno == EISDIR && folderAllowed &&
        (creationDisposition == OPEN_EXISTING || creationDisposition == OPEN_ALWAYS)) {
        // A folder cannot be opened for writing; with backup semantics the caller wants the folder
        // itself, so open it as it can be opened.
        opened = OpenWithDisposition(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (flags & O_NOFOLLOW),
                                     creationDisposition, mode);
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
    if (IsSpecialKind(st.st_mode) && !(flags & O_PATH)) {
        // No file of the program's is a pipe, socket or device; reading one would wait or never end.
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (S_ISREG(st.st_mode) && !(flags & O_PATH)) {
        // The status flags are the ones it was opened with (F_SETFL leaves the access mode alone): no
        // need to ask for them first.
        fcntl(opened.fd, F_SETFL, flags & ~O_NONBLOCK);
        // Read-ahead advice is of no use to a handle that cannot read (a log file opened per batch).
        if ((flags & O_ACCMODE) != O_WRONLY) Advise(opened.fd, flagsAndAttributes);
    }
    HANDLE handle = InsertHandle(std::move(object));
    if (handle == nullptr) return INVALID_HANDLE_VALUE;
    bool always = creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS;
    SetLastError(always && opened.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

ssize_t vesku::platform::files::WriteWithoutSignal(int fd, const char* data, size_t size) {
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigset_t pending;
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t n = FileCalls().write(fd, data, size);
    const int error = errno;
    if (n < 0 && error == EPIPE && !alreadyPending) {
        const timespec now{0, 0};
        sigtimedwait(&pipeSignal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return n;
}

namespace {

// How far one transfer got: the bytes moved, and the errno of the call that failed (0 when none did).
struct Transfer {
    DWORD done = 0;
    int error = 0;
};

// Moves `size` bytes of `file` with repeated read(2) or write(2) calls, `step` (fd, offset into the
// caller's buffer, count) -> the call's result, until all are moved, a call moves nothing (the end of
// a file, a full disk) or one fails. One call moves at most 2 GiB less a page, so a larger request
// takes more calls; a call cut short by a signal is made again.
template <class Step>
Transfer TransferAll(const FileObject& file, DWORD size, Step step) {
    constexpr size_t kMaxChunk = 0x7FFFF000;
    Transfer transfer;
    while (transfer.done < size) {
        size_t chunk = size - transfer.done;
        if (chunk > kMaxChunk) chunk = kMaxChunk;
        ssize_t n = step(file.fd(), transfer.done, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            transfer.error = errno;
            break;
        }
        if (n == 0) break;
        transfer.done += static_cast<DWORD>(n);
    }
    return transfer;
}

// The file behind a handle for ReadFile and WriteFile after checking their common arguments; null
// with the last error set.
std::shared_ptr<FileObject> TransferFile(HANDLE file, const void* buffer, DWORD size, DWORD* count,
                                         LPOVERLAPPED overlapped) {
    if (count != nullptr) *count = 0;
    if (overlapped != nullptr || (buffer == nullptr && size > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return FileFromHandle(file);
}

// Reports a transfer's outcome in the caller's count and the last error. A handle opened without
// the access needed fails with EBADF, which the system calls "access denied".
BOOL FinishTransfer(const Transfer& transfer, DWORD* count, DWORD failureWithoutErrno) {
    if (count != nullptr) *count = transfer.done;
    if (transfer.error != 0) {
        SetLastError(transfer.error == EBADF ? ERROR_ACCESS_DENIED : ErrorFromErrno(transfer.error));
        return FALSE;
    }
    SetLastError(failureWithoutErrno);
    return failureWithoutErrno == ERROR_SUCCESS;
}

}  // namespace

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, DWORD* read, LPOVERLAPPED overlapped) {
    auto object = TransferFile(file, buffer, toRead, read, overlapped);
    if (object == nullptr) return FALSE;
    Transfer transfer = TransferAll(*object, toRead, [buffer](int fd, DWORD offset, size_t chunk) {
        return FileCalls().read(fd, static_cast<char*>(buffer) + offset, chunk);
    });
    // Fewer bytes than asked is the end of the file, not a failure.
    return FinishTransfer(transfer, read, ERROR_SUCCESS);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, DWORD* written, LPOVERLAPPED overlapped) {
    auto object = TransferFile(file, buffer, toWrite, written, overlapped);
    if (object == nullptr) return FALSE;
    // A short write (a full disk, a signal) is followed by another, so the caller's bytes go out
    // whole or the call reports why not.
    const bool pipe = object->pipe();
    Transfer transfer = TransferAll(*object, toWrite, [buffer, pipe](int fd, DWORD offset, size_t chunk) {
        const char* from = static_cast<const char*>(buffer) + offset;
        return pipe ? WriteWithoutSignal(fd, from, chunk) : FileCalls().write(fd, from, chunk);
    });
    return FinishTransfer(transfer, written, transfer.done < toWrite ? ERROR_DISK_FULL : ERROR_SUCCESS);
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

BOOL StartWriteBack(HANDLE file, uint64_t offset, uint64_t length) {
    auto object = FileFromHandle(file);
    if (object == nullptr) return FALSE;
    if (FileCalls().sync_file_range(object->fd(), static_cast<off_t>(offset), static_cast<off_t>(length),
                                    SYNC_FILE_RANGE_WRITE) != 0) {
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
