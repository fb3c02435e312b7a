/*
 * Runs libmspack over the files area's call table and turns its results into the setup library's
 * callbacks and error codes. SetupIterateCabinetW opens the cabinet, offers each entry to the
 * callback and extracts the accepted ones. The library does its file work through the Cab
 * functions below, which leave the errno of a failure in the iteration's CabSystem. ErrorOf then
 * joins that errno with the library's own error code. Open files point into the CabSystem, so it
 * has to outlive them.
 */
#include "platform/files/setup_cabinet.h"

#include <fcntl.h>
#include <mspack.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/last_error.h"
#include "platform/files/file_calls.h"
#include "platform/files/files_internal.h"

namespace {

using vesku::platform::FileCalls;
namespace files = vesku::platform::files;

// One open file of the library: the descriptor, and where its system records the last errno.
struct CabFile {
    // Must stay the first member: the library holds only a pointer to it, and the functions below
    // cast that pointer back to CabFile.
    mspack_file base;
    int fd;
    // Points into the owning CabSystem, because read, write, seek and close are given the file but
    // not the system.
    int* lastErrno;
};

// The library's system over the files area's call table, so every read and write is one the tests see.
struct CabSystem {
    // First for the same reason as in CabFile: CabOpen casts the library's pointer back to
    // CabSystem.
    mspack_system system;
    int lastErrno = 0;
};

// Only the write mode creates or empties a file; the others need one that exists. An unknown mode
// returns null without recording an errno.
mspack_file* CabOpen(mspack_system* self, const char* filename, int mode) {
    CabSystem* owner = reinterpret_cast<CabSystem*>(self);
    int flags = O_CLOEXEC;
    switch (mode) {
        case MSPACK_SYS_OPEN_READ:
            flags |= O_RDONLY;
            break;
        case MSPACK_SYS_OPEN_WRITE:
            flags |= O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case MSPACK_SYS_OPEN_UPDATE:
            flags |= O_RDWR;
            break;
        case MSPACK_SYS_OPEN_APPEND:
            flags |= O_RDWR | O_APPEND;
            break;
        default:
            return nullptr;
    }
    int fd = FileCalls().open(filename, flags, 0666);
    if (fd < 0) {
        owner->lastErrno = errno;
        return nullptr;
    }
    CabFile* file = static_cast<CabFile*>(std::malloc(sizeof(CabFile)));
    if (file == nullptr) {
        // The descriptor has no owner yet, so it must be closed here or it would leak.
        FileCalls().close(fd);
        owner->lastErrno = ENOMEM;
        return nullptr;
    }
    file->fd = fd;
    file->lastErrno = &owner->lastErrno;
    return &file->base;
}

// This function returns nothing to the library, so a failed close can only leave its errno in the
// record. Null is accepted and ignored.
void CabClose(mspack_file* handle) {
    CabFile* file = reinterpret_cast<CabFile*>(handle);
    if (file == nullptr) return;
    if (FileCalls().close(file->fd) != 0) *file->lastErrno = errno;
    std::free(file);
}

// The library takes a short read for the end of the file, so a read is repeated until it is complete.
int CabRead(mspack_file* handle, void* buffer, int bytes) {
    CabFile* file = reinterpret_cast<CabFile*>(handle);
    int done = 0;
    while (done < bytes) {
        ssize_t n = FileCalls().read(file->fd, static_cast<char*>(buffer) + done, static_cast<size_t>(bytes - done));
        if (n < 0) {
            // An interrupted call moved no bytes and `done` is unchanged, so the same request is
            // simply made again.
            if (errno == EINTR) continue;
            *file->lastErrno = errno;
            return -1;
        }
        // Zero is the real end of the file. A request for 100 bytes answered with 60 and then 40
        // returns 100; answered with 60 and then 0 it returns 60.
        if (n == 0) break;
        done += static_cast<int>(n);
    }
    return done;
}

// A write may take fewer bytes than offered, so it goes on from `done` until everything is out. An
// error returns -1 even when earlier parts were written.
int CabWrite(mspack_file* handle, void* buffer, int bytes) {
    CabFile* file = reinterpret_cast<CabFile*>(handle);
    int done = 0;
    while (done < bytes) {
        ssize_t n = FileCalls().write(file->fd, static_cast<char*>(buffer) + done, static_cast<size_t>(bytes - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            *file->lastErrno = errno;
            return -1;
        }
        done += static_cast<int>(n);
    }
    return done;
}

// Any mode other than start or current is taken as relative to the end. The result is only 0 or
// -1; the library asks CabTell for the position.
int CabSeek(mspack_file* handle, off_t offset, int mode) {
    CabFile* file = reinterpret_cast<CabFile*>(handle);
    int whence = mode == MSPACK_SYS_SEEK_START ? SEEK_SET : mode == MSPACK_SYS_SEEK_CUR ? SEEK_CUR : SEEK_END;
    if (FileCalls().lseek(file->fd, offset, whence) < 0) {
        *file->lastErrno = errno;
        return -1;
    }
    return 0;
}

// Moving by 0 from the current place changes nothing and returns the position.
off_t CabTell(mspack_file* handle) {
    CabFile* file = reinterpret_cast<CabFile*>(handle);
    return FileCalls().lseek(file->fd, 0, SEEK_CUR);
}

// The library's messages are dropped; failures are taken from its error codes instead.
void CabMessage(mspack_file*, const char*, ...) {}

void* CabAlloc(mspack_system*, size_t bytes) { return std::malloc(bytes); }

void CabFree(void* pointer) { std::free(pointer); }

// The source comes first here, the reverse of memmove's order, so the arguments must stay swapped.
void CabCopy(void* source, void* destination, size_t bytes) { std::memmove(destination, source, bytes); }

// The system's code for a failure of the library: its own file errors by the errno behind them, a
// cabinet it cannot make sense of (bad header, bad data, a checksum, a short read) as invalid data.
DWORD ErrorOf(int mspackError, int lastErrno) {
    switch (mspackError) {
        case MSPACK_ERR_OK:
            return 0;
        case MSPACK_ERR_NOMEMORY:
            return ERROR_NOT_ENOUGH_MEMORY;
        case MSPACK_ERR_ARGS:
            return ERROR_INVALID_PARAMETER;
        case MSPACK_ERR_OPEN:
        case MSPACK_ERR_WRITE:
            return lastErrno != 0 ? files::ErrorFromErrno(lastErrno) : ERROR_INVALID_DATA;
        case MSPACK_ERR_READ:
        case MSPACK_ERR_SEEK:
            // A read that ends early sets no errno, so a cabinet cut short becomes
            // ERROR_INVALID_DATA, while a failed read call keeps the code of its errno.
            return lastErrno != 0 ? files::ErrorFromErrno(lastErrno) : ERROR_INVALID_DATA;
        default:
            return ERROR_INVALID_DATA;
    }
}

// Packs years since 1980 from bit 9, the month from bit 5 and the day in the low bits. 15 March
// 2024 gives 44 << 9 | 3 << 5 | 15 = 0x586F. Earlier years count as 1980, and 7 bits reach to
// 2107.
WORD DosDate(const mscabd_file* file) {
    int year = file->date_y < 1980 ? 0 : file->date_y - 1980;
    return static_cast<WORD>(((year & 0x7F) << 9) | ((file->date_m & 0x0F) << 5) | (file->date_d & 0x1F));
}

// Hours start at bit 11 and minutes at bit 5, with seconds held in steps of two: 13:45:30 gives 13
// << 11 | 45 << 5 | 15 = 0x6DAF, and so does 13:45:31.
WORD DosTime(const mscabd_file* file) {
    return static_cast<WORD>(((file->time_h & 0x1F) << 11) | ((file->time_m & 0x3F) << 5) |
                             ((file->time_s / 2) & 0x1F));
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Holds the library's objects for one iteration.
struct Iteration {
    // The decompressor keeps a pointer to this table. It is still alive in the destructor's body,
    // where closing calls back into it.
    CabSystem system;
    mscab_decompressor* decompressor = nullptr;
    mscabd_cabinet* cabinet = nullptr;
    // The cabinet is closed through the decompressor, so it has to go first. A cabinet is only
    // ever set after a decompressor exists, which is why one null check is enough.
    ~Iteration() {
        if (cabinet != nullptr) decompressor->close(decompressor, cabinet);
        if (decompressor != nullptr) mspack_destroy_cab_decompressor(decompressor);
    }
};

}  // namespace

BOOL SetupIterateCabinetW(LPCWSTR cabinetFile, DWORD reserved, PSP_FILE_CALLBACK_W msgHandler, void* context) {
    if (reserved != 0 || msgHandler == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::string path;
    if (!files::PathToUtf8(cabinetFile, &path)) return FALSE;
    Iteration it;
    // The functions are matched to the library's fields by position, so their order must follow
    // mspack_system.
    it.system.system = mspack_system{CabOpen,    CabClose, CabRead, CabWrite, CabSeek, CabTell,
                                     CabMessage, CabAlloc, CabFree, CabCopy,  nullptr};
    it.decompressor = mspack_create_cab_decompressor(&it.system.system);
    if (it.decompressor == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    it.cabinet = it.decompressor->open(it.decompressor, path.c_str());
    if (it.cabinet == nullptr) {
        int error = it.decompressor->last_error(it.decompressor);
        // When the open call itself failed, the path goes along with the errno, so that a missing
        // folder can be told from a missing file.
        if (error == MSPACK_ERR_OPEN && it.system.lastErrno != 0) {
            files::SetErrorForPath(it.system.lastErrno, path);
            return FALSE;
        }
        return Fail(ErrorOf(error, it.system.lastErrno));
    }
    // A set spanning several files would need the others, which the callers never give.
    if ((it.cabinet->flags & (MSCAB_HDR_PREVCAB | MSCAB_HDR_NEXTCAB)) != 0) return Fail(ERROR_INVALID_DATA);

    // Splits at the last slash: "/a/b.cab" gives "/a" and "b.cab", and a bare "b.cab" gives an
    // empty folder. The strings are named variables because cabinetInfo holds only pointers into
    // them during the callback.
    std::u16string widePath(cabinetFile);
    size_t slash = widePath.rfind(u'/');
    std::u16string folder = slash == std::u16string::npos ? u"" : widePath.substr(0, slash);
    std::u16string name = slash == std::u16string::npos ? widePath : widePath.substr(slash + 1);
    CABINET_INFO_W cabinetInfo{folder.c_str(), name.c_str(), u"", it.cabinet->set_id, it.cabinet->set_index};
    UINT answer = msgHandler(context, SPFILENOTIFY_CABINETINFO, reinterpret_cast<UINT_PTR>(&cabinetInfo), 0);
    if (answer != 0) return Fail(answer);

    for (mscabd_file* entry = it.cabinet->files; entry != nullptr; entry = entry->next) {
        std::u16string entryName;
        if (!files::NameToWide(entry->filename, &entryName)) return Fail(ERROR_INVALID_DATA);
        // Cleared anew for every entry, so no target or error is carried over from the previous
        // one, and a callback that accepts without writing a target is caught below as length 0.
        FILE_IN_CABINET_INFO_W info{};
        info.NameInCabinet = entryName.c_str();
        info.FileSize = entry->length;
        info.DosDate = DosDate(entry);
        info.DosTime = DosTime(entry);
        info.DosAttribs = static_cast<WORD>(entry->attribs & 0xFF);
        answer = msgHandler(context, SPFILENOTIFY_FILEINCABINET, reinterpret_cast<UINT_PTR>(&info),
                            reinterpret_cast<UINT_PTR>(cabinetFile));
        if (answer == FILEOP_SKIP) continue;
        if (answer == FILEOP_ABORT) return Fail(info.Win32Error != 0 ? info.Win32Error : ERROR_OPERATION_ABORTED);
        if (answer != FILEOP_DOIT) return Fail(ERROR_INVALID_PARAMETER);
        // The callback writes the target into a fixed array: it must end inside it.
        size_t length = 0;
        while (length < MAX_PATH && info.FullTargetName[length] != 0) ++length;
        // A length of MAX_PATH means that no null was found, so the longest accepted target has
        // MAX_PATH - 1 characters.
        if (length == 0 || length == MAX_PATH) return Fail(ERROR_INVALID_PARAMETER);
        std::string target;
        if (!files::PathToUtf8(info.FullTargetName, &target)) return FALSE;
        // Without this reset, an errno left by an earlier entry could be given as the reason for
        // this one's failure.
        it.system.lastErrno = 0;
        int error = it.decompressor->extract(it.decompressor, entry, target.c_str());
        DWORD code = ErrorOf(error, it.system.lastErrno);
        // A target the library could not finish is not left behind to pass for the whole file.
        if (code != 0) FileCalls().unlink(target.c_str());
        FILEPATHS_W paths{info.FullTargetName, cabinetFile, code, 0};
        // The callback decides what a failed extraction means: answering 0 goes on with the next
        // entry even when `code` is set.
        answer = msgHandler(context, SPFILENOTIFY_FILEEXTRACTED, reinterpret_cast<UINT_PTR>(&paths), 0);
        if (answer != 0) return Fail(answer);
    }
    // Clears whatever the callback or earlier calls left in the last error, so success always
    // reads as 0.
    SetLastError(0);
    return TRUE;
}
