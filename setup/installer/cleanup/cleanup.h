/* The clean-up program's work, in C over libc alone: it runs from a copy in the temporary folder
 * after an uninstallation and removes the data folder once the program that started it has exited.
 *
 * Argument: the data folder as four upper-case hexadecimal digits per UTF-16 unit, most significant
 * first, at most 259 units. Anything else is refused before any file is touched.
 *
 * The folder is removed only when it is an absolute path without "." or ".." components, is a real
 * folder (not a symbolic link) owned by this user, and holds a regular file "vesku.exe": a damaged or
 * cut argument that names a parent folder, another user's folder or a link is left alone. The removal
 * never follows a symbolic link: links inside are removed as links, their targets stay. */
#ifndef VESKU_SETUP_CLEANUP_H
#define VESKU_SETUP_CLEANUP_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    kCleanupMaxUnits = 259,
    kCleanupMaxPath = 4 * kCleanupMaxUnits + 1 /* UTF-8 bytes of 259 units, with the NUL */
};

/* Outcomes, also the program's exit codes. */
enum CleanupResult {
    kCleanupRemoved = 0,
    kCleanupBadArgument = 2,   /* not whole upper-case hex units, empty, too long, not UTF-16 text */
    kCleanupNotAbsolute = 3,   /* relative, or with an empty (but the trailing), "." or ".." component */
    kCleanupNotOwnFolder = 4,  /* missing, not a folder, a link, or another user's */
    kCleanupNotDataFolder = 5, /* no regular file "vesku.exe" in it */
    kCleanupRemoveFailed = 6   /* something in it could not be removed */
};

/* Decodes the argument into UTF-8 `path` (room: `size` bytes). kCleanupRemoved (0) or kCleanupBadArgument. */
int CleanupDecode(const char* hex, char* path, size_t size);

/* Checks the folder and removes it with everything in it, never following a link. */
int CleanupRemoveDataFolder(const char* path);

/* Waits until the process `pid` has ended, at most `limitMs` milliseconds; 0 once it has (or when it
 * cannot be watched because it is gone), -1 when the limit passed. */
int CleanupWaitForExit(pid_t pid, int limitMs);

#ifdef __cplusplus
}
#endif

#endif
