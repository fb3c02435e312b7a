// The system calls of the platform files area, gathered in one replaceable table.
//
// Model: every POSIX call that the files area makes goes through FileCalls(), never to libc
// directly, so a test can put a double in front of any of them (tests/support/file_fault_guard.h
// fails the n-th call of a named operation with a chosen errno). Every entry follows one rule: on
// failure it returns -1 (or null) and sets errno, also where libc's own function returns the error
// number instead (posix_fadvise).
//
// Threads: the table is read without a lock by every thread. Replace entries only while no other
// thread uses the files area (tests install their guards before they start threads).
// Later file functions add their calls here; entry names are the libc names.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstdint>

namespace vesku::platform {

struct FileCallTable {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*read)(int fd, void* buffer, size_t size);
    ssize_t (*write)(int fd, const void* buffer, size_t size);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*fstat)(int fd, struct stat* st);
    int (*fstatat)(int dirfd, const char* path, struct stat* st, int flags);
    int (*fchmodat)(int dirfd, const char* path, mode_t mode, int flags);
    int (*unlink)(const char* path);
    int (*renameat2)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags);
    int (*link)(const char* oldpath, const char* newpath);
    int (*mkdir)(const char* path, mode_t mode);
    ssize_t (*readlink)(const char* path, char* buffer, size_t size);
    int (*posix_fadvise)(int fd, off_t offset, off_t length, int advice);
    // SYNC_FILE_RANGE_* flags; only ever asked to start writing (platform/files/write_back.h).
    int (*sync_file_range)(int fd, off_t offset, off_t length, unsigned int flags);
    DIR* (*fdopendir)(int fd);
    struct dirent* (*readdir)(DIR* dir);
    int (*closedir)(DIR* dir);
    int (*rmdir)(const char* path);
    int (*futimens)(int fd, const struct timespec times[2]);
    ssize_t (*getxattr)(const char* path, const char* name, void* value, size_t size);
    ssize_t (*lgetxattr)(const char* path, const char* name, void* value, size_t size);
    int (*lsetxattr)(const char* path, const char* name, const void* value, size_t size, int flags);
    int (*lremovexattr)(const char* path, const char* name);
    int (*openat)(int dirfd, const char* path, int flags, mode_t mode);
    // openat2 with `flags` and the RESOLVE_* bits `resolve` (mode 0); -1 with ENOSYS on kernels before
    // 5.6, which lack the call.
    int (*openat2)(int dirfd, const char* path, int flags, uint64_t resolve);
    // An attribute of `path` relative to the folder `dirfd` (AT_SYMLINK_NOFOLLOW in flags: of a link
    // itself), as lgetxattr gives it; -1 with ENOSYS on kernels before 6.13, which lack the call.
    ssize_t (*getxattrat)(int dirfd, const char* path, int flags, const char* name, void* value, size_t size);
    // The file system's sizes (free space).
    int (*statvfs)(const char* path, struct statvfs* st);
    // The path with every link resolved; null with errno on failure. Only the share-folder checks use it:
    // they must see where a folder really lies, not what its name says.
    char* (*realpath)(const char* path, char* resolved);
    // The change-notification calls of the folder watches (platform/files/dir_changes.h); their events are
    // read with `read`.
    int (*inotify_init1)(int flags);
    int (*inotify_add_watch)(int fd, const char* path, uint32_t mask);
    int (*inotify_rm_watch)(int fd, int wd);
};

// The live table; starts out pointing at libc.
FileCallTable& FileCalls();

// The table as libc gives it, for restoring and for doubles that forward.
const FileCallTable& RealFileCalls();

}  // namespace vesku::platform
