/*
 * Decodes a folder path from hex digits, removes such a folder with its contents, and waits for a
 * process to end. Removal goes through a chain of checks before anything is deleted: the form of
 * the path, the folder's type and owner, and a marker file inside it. From there the work runs on
 * open descriptors rather than path names, down to the final rmdir. The functions share no state
 * and report through return codes.
 */
#define _GNU_SOURCE
#include "setup/installer/cleanup/cleanup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Only upper-case letters count as digits; "a" to "f" give -1 and make the whole argument bad. */
static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static int PutUtf8(uint32_t c, char* path, size_t size, size_t* at) {
    char bytes[4];
    size_t n;
    if (c < 0x80) {
        bytes[0] = (char)c;
        n = 1;
    } else if (c < 0x800) {
        bytes[0] = (char)(0xC0 | (c >> 6));
        bytes[1] = (char)(0x80 | (c & 0x3F));
        n = 2;
    } else if (c < 0x10000) {
        bytes[0] = (char)(0xE0 | (c >> 12));
        bytes[1] = (char)(0x80 | ((c >> 6) & 0x3F));
        bytes[2] = (char)(0x80 | (c & 0x3F));
        n = 3;
    } else {
        bytes[0] = (char)(0xF0 | (c >> 18));
        bytes[1] = (char)(0x80 | ((c >> 12) & 0x3F));
        bytes[2] = (char)(0x80 | ((c >> 6) & 0x3F));
        bytes[3] = (char)(0x80 | (c & 0x3F));
        n = 4;
    }
    /* The extra byte reserves room for the terminator, which CleanupDecode later writes without a
       check of its own. */
    if (*at + n + 1 > size) return -1;
    memcpy(path + *at, bytes, n);
    *at += n;
    return 0;
}

/* Reads four hex digits per UTF-16 unit and writes UTF-8: "002F0061" becomes "/a". After a failure
   the buffer may hold an unterminated beginning, so it must not be used. */
int CleanupDecode(const char* hex, char* path, size_t size) {
    size_t length = hex == NULL ? 0 : strlen(hex);
    if (length == 0 || length % 4 != 0 || length / 4 > kCleanupMaxUnits || size == 0) return kCleanupBadArgument;
    size_t at = 0;
    uint32_t high = 0;
    for (size_t i = 0; i < length; i += 4) {
        uint32_t unit = 0;
        for (size_t k = 0; k < 4; ++k) {
            int digit = HexDigit(hex[i + k]);
            if (digit < 0) return kCleanupBadArgument;
            unit = unit * 16 + (uint32_t)digit;
        }
        /* A zero unit would end the C string early and leave a shorter path than the one passed
           in. */
        if (unit == 0) return kCleanupBadArgument;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (high != 0) return kCleanupBadArgument;
            /* The first half of a surrogate pair waits here; the next unit has to be the second
               half. */
            high = unit;
            continue;
        }
        uint32_t c = unit;
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (high == 0) return kCleanupBadArgument;
            /* Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. */
            c = 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00);
            high = 0;
        } else if (high != 0) {
            return kCleanupBadArgument;
        }
        if (PutUtf8(c, path, size, &at) != 0) return kCleanupBadArgument;
    }
    /* The text ended in the middle of a surrogate pair. */
    if (high != 0) return kCleanupBadArgument;
    path[at] = '\0';
    /* The same code that reports a removed folder serves as success here. */
    return kCleanupRemoved;
}

static int PathIsPlainAbsolute(const char* path) {
    if (path[0] != '/') return 0;
    const char* p = path + 1;
    if (*p == '\0') return 0; /* the root itself */
    while (*p != '\0') {
        const char* end = strchr(p, '/');
        size_t n = end == NULL ? strlen(p) : (size_t)(end - p);
        if (n == 0 && end != NULL && end[1] != '\0') return 0;
        /* Dot components are refused, so a path such as "/a/../b" can't lead somewhere other than
           it reads. */
        if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return 0;
        if (end == NULL) break;
        p = end + 1;
    }
    return 1;
}

/* Empties the folder open as `dir` (the descriptor is taken over), never following a link. */
static int EmptyFolder(int dir) {
    /* On success the listing owns the descriptor and closedir closes it; only a failure needs the
       separate close. */
    DIR* listing = fdopendir(dir);
    if (listing == NULL) {
        close(dir);
        return -1;
    }
    int failed = 0;
    struct dirent* entry;
    while ((entry = readdir(listing)) != NULL) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        struct stat st;
        if (fstatat(dirfd(listing), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            /* An error is noted and the loop goes on, so as much as possible is removed before -1
               is returned. */
            failed = 1;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            /* Opened relative to the parent's descriptor and again without following links, in
               case the entry changed since fstatat. */
            int sub = openat(dirfd(listing), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            /* The recursive call closes sub on every path, so it is not closed here. */
            if (sub < 0 || EmptyFolder(sub) != 0) failed = 1;
            if (unlinkat(dirfd(listing), name, AT_REMOVEDIR) != 0) failed = 1;
        } else if (unlinkat(dirfd(listing), name, 0) != 0) {
            failed = 1;
        }
    }
    closedir(listing);
    return failed ? -1 : 0;
}

int CleanupRemoveDataFolder(const char* path) {
    if (path == NULL || !PathIsPlainAbsolute(path)) return kCleanupNotAbsolute;
    /* O_NOFOLLOW refuses a link as the last component of the path. */
    int dir = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return kCleanupNotOwnFolder;
    struct stat st;
    /* Checked on the open descriptor, so the answer concerns the very folder that is emptied
       later. */
    if (fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
        close(dir);
        return kCleanupNotOwnFolder;
    }
    struct stat program;
    /* The folder counts as a data folder only if it holds a regular file of this name; a link or
       folder so named does not qualify. */
    if (fstatat(dir, "vesku.exe", &program, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(program.st_mode)) {
        close(dir);
        return kCleanupNotDataFolder;
    }
    /* Takes over dir, which is why no close follows. */
    int emptied = EmptyFolder(dir);
    /* The emptied folder is removed by its name; a link put there meanwhile is never a folder, so
     * rmdir refuses it. */
    if (rmdir(path) != 0 || emptied != 0) return kCleanupRemoveFailed;
    return kCleanupRemoved;
}

/* Returns 0 when the process is gone or can't be opened, and -1 when the limit passes or poll
   fails. */
int CleanupWaitForExit(pid_t pid, int limitMs) {
    if (pid <= 1) return 0;
    /* The descriptor stays tied to this one process even if its number is reused, and it becomes
       readable when the process exits. */
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return 0; /* already gone */
    struct pollfd watch = {fd, POLLIN, 0};
    int ready;
    do {
        /* A signal can interrupt poll, and the wait then starts again with the full limit. */
        ready = poll(&watch, 1, limitMs);
    } while (ready < 0 && errno == EINTR);
    close(fd);
    return ready > 0 ? 0 : -1;
}
