/* uninstall.dll: the clean-up program (setup/installer/cleanup/cleanup.h).
 *
 *   uninstall.dll CleanupA <hex data folder>
 *
 * Waits for the program that started it to exit (at most 10 minutes), removes the data folder when
 * it passes the checks, then deletes its own file. The exit code is the outcome. */
#define _GNU_SOURCE
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "setup/installer/cleanup/cleanup.h"

static void DeleteSelf(void) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = '\0';
    unlink(self);
}

int main(int argc, char** argv) {
    if (argc != 3 || strcmp(argv[1], "CleanupA") != 0) return kCleanupBadArgument;
    char path[kCleanupMaxPath];
    int result = CleanupDecode(argv[2], path, sizeof path);
    if (result != kCleanupRemoved) return result;
    /* The data folder holds the running program until it has exited. */
    if (CleanupWaitForExit(getppid(), 10 * 60 * 1000) == 0) result = CleanupRemoveDataFolder(path);
    DeleteSelf();
    return result;
}
