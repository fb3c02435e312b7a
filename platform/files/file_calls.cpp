/*
 * Fills the table of system calls with libc's own functions, and with small wrappers where libc's
 * form does not fit an entry. Callers work through one mutable copy of that table, shared by the
 * whole process, while the constant original keeps the real entries whatever is replaced in the
 * copy.
 */
#include "platform/files/file_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>

namespace vesku::platform {
namespace {

// open and openat are variadic in libc, so their addresses do not match the table's fixed
// signatures. The mode counts only when the flags can create a file.
int OpenCall(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int OpenAtCall(int dirfd, const char* path, int flags, mode_t mode) { return ::openat(dirfd, path, flags, mode); }

int OpenAt2Call(int dirfd, const char* path, int flags, uint64_t resolve) {
    // Zeroing leaves the mode 0: openat2 fails with EINVAL on a nonzero mode when the flags create
    // nothing, where openat ignores it.
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = resolve;
    return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

// posix_fadvise returns its error and leaves errno alone; for a pipe, ESPIPE returned becomes -1
// with errno ESPIPE.
int FadviseCall(int fd, off_t offset, off_t length, int advice) {
    int error = ::posix_fadvise(fd, offset, length, advice);
    if (error == 0) return 0;
    errno = error;
    return -1;
}

ssize_t GetxattratCall(int dirfd, const char* path, int flags, const char* name, void* value, size_t size) {
#ifdef __x86_64__
    // Not in this C library's headers yet: the system call's own number and argument block.
    constexpr long kGetxattrat = 464;
    // The block's own flags stay 0; the caller's AT_* flags travel as a separate argument of the
    // call.
    struct {
        uint64_t value;
        uint32_t size;
        uint32_t flags;
    } args{reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), 0};
    return ::syscall(kGetxattrat, dirfd, path, flags, name, &args, sizeof args);
#else
    (void)dirfd, (void)path, (void)flags, (void)name, (void)value, (void)size;
    errno = ENOSYS;
    return -1;
#endif
}

constexpr FileCallTable kRealCalls = {
    .open = OpenCall,
    .read = ::read,
    .write = ::write,
    .lseek = ::lseek,
    .fsync = ::fsync,
    .close = ::close,
    .fstat = ::fstat,
    .fstatat = ::fstatat,
    .fchmodat = ::fchmodat,
    .unlink = ::unlink,
    .renameat2 = ::renameat2,
    .link = ::link,
    .mkdir = ::mkdir,
    .readlink = ::readlink,
    .posix_fadvise = FadviseCall,
    .sync_file_range = ::sync_file_range,
    .fdopendir = ::fdopendir,
    .readdir = ::readdir,
    .closedir = ::closedir,
    .rmdir = ::rmdir,
    .futimens = ::futimens,
    .getxattr = ::getxattr,
    .lgetxattr = ::lgetxattr,
    .lsetxattr = ::lsetxattr,
    .lremovexattr = ::lremovexattr,
    .openat = OpenAtCall,
    .openat2 = OpenAt2Call,
    .getxattrat = GetxattratCall,
    .statvfs = ::statvfs,
    .realpath = ::realpath,
    .inotify_init1 = ::inotify_init1,
    .inotify_add_watch = ::inotify_add_watch,
    .inotify_rm_watch = ::inotify_rm_watch,
};

}  // namespace

FileCallTable& FileCalls() {
    // Copied on the first call, so static initializers elsewhere can already use it.
    static FileCallTable table = kRealCalls;
    return table;
}

const FileCallTable& RealFileCalls() { return kRealCalls; }

}  // namespace vesku::platform
