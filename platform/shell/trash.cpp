// Deleting to the freedesktop trash (docs/formats/trash.md).
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/files/file_beneath.h"
#include "platform/files/file_calls.h"
#include "platform/files/files.h"
#include "platform/files/files_internal.h"
#include "platform/shell/shell_files.h"
#include "platform/system/environment.h"
#include "platform/time/clock.h"

using namespace vesku::platform;
using namespace vesku::platform::files;

namespace {

// The longest name a trash file may have, so that "<name>.trashinfo" still fits NAME_MAX with
// room for a number.
constexpr size_t kMaxTrashName = 255 - (sizeof(".trashinfo") - 1) - 8;
constexpr int kMaxNumberedNames = 10000;

std::string EnvironmentValue(const char* name) { return GetEnvironmentUtf8(name).value_or(std::string()); }

// The user's trash folder: $XDG_DATA_HOME/Trash, or ~/.local/share/Trash by the XDG default.
std::string HomeTrashPath() {
    std::string dataHome = EnvironmentValue("XDG_DATA_HOME");
    if (dataHome.empty() || dataHome[0] != '/') {
        std::string home = EnvironmentValue("HOME");
        if (home.empty() || home[0] != '/') return std::string();
        dataHome = home + "/.local/share";
    }
    return dataHome + "/Trash";
}

bool StatItself(const std::string& path, struct stat* st) {
    return FileCalls().fstatat(AT_FDCWD, path.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The device of the deepest existing folder on the way to path.
bool DeviceOfNearestFolder(std::string path, dev_t* device) {
    for (;;) {
        struct stat st;
        if (FileCalls().fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0) {
            *device = st.st_dev;
            return true;
        }
        if (path == "/" || errno != ENOENT) return false;
        path = ParentOf(path);
    }
}

// Creates every missing folder of path with mode 0700; errno tells a failure.
bool MakeFolders(const std::string& path) {
    struct stat st;
    if (FileCalls().fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    if (errno != ENOENT) return false;
    if (path != "/" && !MakeFolders(ParentOf(path))) return false;
    return FileCalls().mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// The top folder of the mount that holds path: the last folder upwards on the same device.
std::string MountTop(const std::string& path, dev_t device) {
    std::string folder = ParentOf(path);
    while (folder != "/") {
        std::string up = ParentOf(folder);
        struct stat st;
        if (FileCalls().fstatat(AT_FDCWD, up.c_str(), &st, 0) != 0 || st.st_dev != device) break;
        folder = up;
    }
    return folder;
}

// A trash at the top of a mount must be ours alone: a folder, not a link, owned by us, mode 0700.
// Anything else there could be someone else's trap.
bool OpenMountTrash(const std::string& trash) {
    if (FileCalls().mkdir(trash.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st;
    if (!StatItself(trash, &st)) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

struct TrashPlace {
    std::string folder;   // the trash folder, holding files/ and info/
    std::string topPath;  // the path written into Path=: absolute, or relative to the mount top
};

bool ChooseTrash(const std::string& path, const struct stat& item, TrashPlace* place) {
    std::string home = HomeTrashPath();
    dev_t homeDevice;
    if (!home.empty() && DeviceOfNearestFolder(home, &homeDevice) && homeDevice == item.st_dev) {
        place->folder = home;
        place->topPath = path;
    } else {
        std::string top = MountTop(path, item.st_dev);
        place->folder = (top == "/" ? std::string() : top) + "/.Trash-" + std::to_string(getuid());
        place->topPath = path.substr(top == "/" ? 1 : top.size() + 1);
        if (!OpenMountTrash(place->folder)) return false;
    }
    return MakeFolders(place->folder + "/files") && MakeFolders(place->folder + "/info");
}

// Percent-encoding as in file: URLs; '/' and the unreserved characters stay as they are.
std::string PercentEncode(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.' || c == '~' || c == '/';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

// The local time of now on the platform clock, so tests can fix it.
std::string LocalDeletionDate() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    int64_t seconds =
        static_cast<int64_t>((FileTimeToUint64(now) - kFileTimeUnixEpoch) / 10000000) + GetUtcOffsetSeconds();
    time_t local = static_cast<time_t>(seconds);
    struct tm fields;
    gmtime_r(&local, &fields);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
    return text;
}

// Cuts a name to at most max bytes without splitting a UTF-8 sequence.
std::string ShortenName(std::string_view name, size_t max) {
    if (name.size() <= max) return std::string(name);
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return std::string(name.substr(0, end));
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = FileCalls().write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Creates info/<name>.trashinfo exclusively; EEXIST means the name is taken.
bool ReserveName(const TrashPlace& place, const std::string& infoPath) {
    int fd = FileCalls().open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string info =
        "[Trash Info]\nPath=" + PercentEncode(place.topPath) + "\nDeletionDate=" + LocalDeletionDate() + "\n";
    bool written = WriteAll(fd, info);
    int error = errno;
    if (FileCalls().close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        FileCalls().unlink(infoPath.c_str());
        errno = error == EEXIST ? EIO : error;  // EEXIST would read as "name taken"
        return false;
    }
    return true;
}

// Moves one item into the trash; false with errno set. The item is reached as `access` and known as
// `path` (the same text unless the item is named through a held folder, platform/files/file_beneath.h).
bool MoveToTrash(const std::string& access, const std::string& path) {
    struct stat item;
    if (!StatItself(access, &item)) return false;
    TrashPlace place;
    if (!ChooseTrash(path, item, &place)) return false;
    std::string base = ShortenName(LastComponent(path), kMaxTrashName);
    for (int number = 1; number <= kMaxNumberedNames; ++number) {
        std::string name = number == 1 ? base : base + "." + std::to_string(number);
        std::string infoPath = place.folder + "/info/" + name + ".trashinfo";
        if (!ReserveName(place, infoPath)) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (RenameNoReplace(access, place.folder + "/files/" + name)) return true;
        int error = errno;
        FileCalls().unlink(infoPath.c_str());
        // A leftover item without its info file holds the name; take the next one.
        if (error != EEXIST) {
            errno = error;
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

// An absolute path without "." or ".." parts, trailing '/' removed; false when it is not one.
bool CleanAbsolutePath(std::string* path) {
    if (path->empty() || (*path)[0] != '/') return false;
    while (path->size() > 1 && path->back() == '/') path->pop_back();
    if (*path == "/") return false;
    size_t start = 1;
    while (start <= path->size()) {
        size_t end = path->find('/', start);
        if (end == std::string::npos) end = path->size();
        std::string_view part(path->data() + start, end - start);
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

int SHFileOperationW(LPSHFILEOPSTRUCTW operation) {
    if (operation == nullptr || operation->pFrom == nullptr || operation->pFrom[0] == 0) {
        return static_cast<int>(ERROR_INVALID_PARAMETER);
    }
    operation->fAnyOperationsAborted = FALSE;
    if (operation->wFunc != FO_DELETE || (operation->fFlags & FOF_ALLOWUNDO) == 0) {
        return static_cast<int>(ERROR_NOT_SUPPORTED);
    }
    std::vector<std::string> paths;
    for (LPCWSTR item = operation->pFrom; *item != 0;) {
        std::string path;
        if (!PathToUtf8(item, &path)) return static_cast<int>(GetLastError());
        if (!CleanAbsolutePath(&path)) return static_cast<int>(ERROR_INVALID_PARAMETER);
        paths.push_back(std::move(path));
        while (*item != 0) ++item;
        ++item;
    }
    for (const std::string& path : paths) {
        if (!MoveToTrash(path, path)) {
            SetErrorForPath(errno, path);
            return static_cast<int>(GetLastError());
        }
    }
    SetLastError(ERROR_SUCCESS);
    return 0;
}

DWORD MoveFolderEntryToTrash(HANDLE folder, LPCWSTR name, LPCWSTR shownPath) {
    std::u16string entry = FolderEntryPath(folder, name);
    std::string access;
    if (entry.empty() || !PathToUtf8(entry.c_str(), &access)) return GetLastError();
    std::string shown;
    if (!PathToUtf8(shownPath, &shown)) return GetLastError();
    if (!CleanAbsolutePath(&shown)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    if (!MoveToTrash(access, shown)) {
        SetErrorForPath(errno, access);
        return GetLastError();
    }
    SetLastError(ERROR_SUCCESS);
    return ERROR_SUCCESS;
}
