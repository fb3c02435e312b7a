#include "platform/system/config_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/error_table.h"
#include "platform/system/environment.h"

namespace vesku::platform {

DWORD PrepareConfigFolder(std::string* folder) {
    *folder = GetUserFolder(UserFolder::kConfig);
    if (folder->empty()) return ERROR_PATH_NOT_FOUND;
    struct stat ready {};
    // Made before and private already: nothing to make or narrow.
    if (stat(folder->c_str(), &ready) == 0 && S_ISDIR(ready.st_mode) && (ready.st_mode & 077) == 0) return 0;
    for (size_t at = 1; at <= folder->size(); ++at) {
        if (at != folder->size() && (*folder)[at] != '/') continue;
        const std::string prefix = folder->substr(0, at);
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoToError(errno);
    }
    struct stat info {};
    if (stat(folder->c_str(), &info) != 0) return ErrnoToError(errno);
    if (!S_ISDIR(info.st_mode)) return ERROR_PATH_NOT_FOUND;
    // The hives and the protection key live here: nobody else may list or reach them.
    if ((info.st_mode & 077) != 0 && info.st_uid == geteuid() && chmod(folder->c_str(), 0700) != 0) {
        return ErrnoToError(errno);
    }
    return 0;
}

}  // namespace vesku::platform
