/*
 * Keeps the process-wide table of system calls that file code goes through, so an entry can be
 * swapped for another function. FileCalls hands out the changeable table, which starts as a copy
 * of the real calls; RealFileCalls gives the constant originals.
 */
#include "platform/file_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace vesku::platform {
namespace {

// The C library's open is variadic; this wrapper gives it a fixed signature.
int OpenCall(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int OpenAtCall(int dirfd, const char* path, int flags, mode_t mode) { return ::openat(dirfd, path, flags, mode); }

// posix_fadvise returns its error number and leaves errno alone; this turns that into the usual -1
// with errno set.
int FadviseCall(int fd, off_t offset, off_t length, int advice) {
    int error = ::posix_fadvise(fd, offset, length, advice);
    if (error == 0) return 0;
    errno = error;
    return -1;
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
};

}  // namespace

FileCallTable& FileCalls() {
    static FileCallTable table = kRealCalls;
    return table;
}

const FileCallTable& RealFileCalls() { return kRealCalls; }

}  // namespace vesku::platform
