/*
 * Answers questions about drives, volumes and free space from the mount table, sysfs and statvfs.
 * A drive-type query resolves the path's links, parses the table, picks the mount that holds the
 * path and judges it by file-system type and, for what is left, by the removable flag. The volume
 * calls group the same parsed entries by device and turn device numbers into names and back. A
 * volume search works on a list of names taken when it starts. The mount sources are shared by the
 * whole process and copied out under a lock before use.
 */
#include "platform/files/volumes.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/base/error_table.h"
#include "platform/base/handle.h"
#include "platform/base/last_error.h"
#include "platform/files/file_calls.h"
#include "platform/files/files_internal.h"

namespace vesku::platform {
namespace {

struct SourcesHolder {
    std::mutex mutex;
    MountSources sources;
};

SourcesHolder& Holder() {
    static auto* holder = new SourcesHolder;  // never destroyed: callers may run at exit
    return *holder;
}

// Reads a whole (small, virtual) file through the files area's table. False with errno set.
bool ReadSmallFile(const std::string& path, std::string* text) {
    text->clear();
    int fd;
    do {
        fd = FileCalls().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    std::array<char, 8192> buffer;
    // The mount table of a busy system is a few hundred kilobytes at most; more is not a mount table.
    constexpr size_t kLimit = 16u << 20;
    // Reads to the end of the file instead of asking for its size, since files under /proc report
    // a size of 0. The limit is tested before the append, so text stays within 16 MiB. On failure
    // text may hold the part read so far.
    for (;;) {
        ssize_t n = FileCalls().read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || text->size() + static_cast<size_t>(n) > kLimit) {
            // close may change errno, so the reason is kept aside and put back for ReadMountTable,
            // which turns it into the last error.
            int error = n < 0 ? errno : EFBIG;
            FileCalls().close(fd);
            errno = error;
            return false;
        }
        if (n == 0) break;
        text->append(buffer.data(), static_cast<size_t>(n));
    }
    FileCalls().close(fd);
    return true;
}

// mountinfo writes space, tab, newline and backslash of names as three octal digits after '\'.
std::string DecodeEscapes(std::string_view field) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // An escape at the very end still counts: with i at the backslash of "\040", i + 3 is the
        // last index. Its value is 0 * 64 + 4 * 8 + 0 = 32, a space.
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            // Zero would put a NUL into the name, and "\400" is 256, too much for one byte; such
            // text is kept as written.
            if (value > 0 && value < 256) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// The pieces are views into the text of line and must not outlive it. Splitting comes before
// decoding, so an escaped space in a mount point cannot tear its field apart.
std::vector<std::string_view> SplitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

bool ParseDevice(std::string_view text, unsigned* major, unsigned* minor) {
    const size_t colon = text.find(':');
    // number would read an empty text as 0, so a missing half, as in "8:" or ":1", is refused
    // here.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
    auto number = [](std::string_view digits, unsigned* out) {
        unsigned long value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 0xFFFFFFFFu) return false;
        }
        *out = static_cast<unsigned>(value);
        return true;
    };
    return number(text.substr(0, colon), major) && number(text.substr(colon + 1), minor);
}

// Whether `mountPoint` is `path` or one of its ancestors (whole components).
bool MountHolds(const std::string& mountPoint, const std::string& path) {
    // The root needs its own case: in "/etc" the character after the matching "/" is 'e', which
    // the component test below would refuse.
    if (mountPoint == "/") return !path.empty() && path[0] == '/';
    if (path.compare(0, mountPoint.size(), mountPoint) != 0) return false;
    // The match must end at a component: "/home" holds "/home/a" but not "/homework". The index is
    // in range, as a shorter path has already failed the comparison.
    return path.size() == mountPoint.size() || path[mountPoint.size()] == '/';
}

// The line that holds `path`: the longest mount point, the last line of equals. Null for none.
const MountEntry* MountOf(const std::vector<MountEntry>& mounts, const std::string& path) {
    const MountEntry* best = nullptr;
    for (const MountEntry& mount : mounts) {
        if (MountHolds(mount.mountPoint, path) &&
            (best == nullptr || mount.mountPoint.size() >= best->mountPoint.size())) {
            best = &mount;
        }
    }
    return best;
}

bool ReadMountTable(std::vector<MountEntry>* mounts, std::string* sysfsRoot) {
    // One copy serves both results, so the table and the sysfs root belong together even if
    // SetMountSources runs meanwhile.
    const MountSources sources = CurrentMountSources();
    if (sysfsRoot != nullptr) *sysfsRoot = sources.sysfsRoot;
    std::string text;
    if (!ReadSmallFile(sources.mountInfo, &text)) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    *mounts = ParseMountInfo(text);
    return true;
}

// Reads "0" or "1" (a sysfs flag); false when the file cannot be read.
bool ReadFlag(const std::string& path, bool* flag) {
    std::string text;
    if (!ReadSmallFile(path, &text) || text.empty()) return false;
    *flag = text[0] == '1';
    return true;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Applies "." and ".." of `rest` (relative, '/'-separated) to the absolute `base`; ".." stops at "/".
std::string AppendLexically(std::string base, std::string_view rest) {
    // From base "/a/b" and rest "../c//d" the base becomes "/a", then "/a/c", stays so for the
    // empty part, and ends as "/a/c/d". base must be absolute, or ".." would find no slash to cut
    // at.
    size_t i = 0;
    while (i <= rest.size()) {
        size_t end = rest.find('/', i);
        if (end == std::string_view::npos) end = rest.size();
        std::string_view part = rest.substr(i, end - i);
        i = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            const size_t slash = base.rfind('/');
            base.resize(slash == 0 ? 1 : slash);
            continue;
        }
        if (base.back() != '/') base.push_back('/');
        base.append(part);
    }
    return base;
}

// The volume name of a device.
std::u16string VolumeName(unsigned major, unsigned minor) {
    std::string text = "\\\\?\\Volume{" + std::to_string(major) + ":" + std::to_string(minor) + "}\\";
    return std::u16string(text.begin(), text.end());
}

struct Volume {
    unsigned major;
    unsigned minor;
    std::vector<std::string> paths;
};

// The volumes of the table, see the header.
std::vector<Volume> VolumesOf(const std::vector<MountEntry>& mounts) {
    std::vector<Volume> volumes;
    for (size_t i = 0; i < mounts.size(); ++i) {
        const MountEntry& mount = mounts[i];
        if (IsPseudoFileSystem(mount.fsType)) continue;
        Volume* volume = nullptr;
        for (Volume& v : volumes) {
            if (v.major == mount.major && v.minor == mount.minor) volume = &v;
        }
        // emplace_back may move the elements, so the pointer is found anew for each mount and not
        // kept across turns.
        if (volume == nullptr) volume = &volumes.emplace_back(Volume{mount.major, mount.minor, {}});
        bool onTop = true;
        // Later lines of any type count, so a pseudo file system mounted on the same point hides
        // this mount too. With ext4 and then tmpfs on "/mnt", the path goes to the tmpfs volume
        // alone.
        for (size_t j = i + 1; j < mounts.size(); ++j) {
            if (mounts[j].mountPoint == mount.mountPoint) onTop = false;
        }
        bool known = false;
        for (const std::string& path : volume->paths) known = known || path == mount.mountPoint;
        if (onTop && !known) volume->paths.push_back(mount.mountPoint);
    }
    return volumes;
}

// The state behind a volume-search handle: the names, fixed at the start, and the place reached.
// Mounts that come or go later do not change a running search. The mutex keeps two threads on one
// handle from taking the same name.
class VolumeFind : public KernelObject {
public:
    explicit VolumeFind(std::vector<std::u16string> names) : names_(std::move(names)) {}

    // Copies the current name out and moves on; a name that does not fit keeps the place.
    BOOL Next(LPWSTR out, DWORD length) {
        std::lock_guard lock(mutex_);
        if (next_ >= names_.size()) {
            SetLastError(ERROR_NO_MORE_FILES);
            return FALSE;
        }
        if (!CopyName(names_[next_], out, length)) return FALSE;
        ++next_;
        return TRUE;
    }

    static bool CopyName(const std::u16string& name, LPWSTR out, DWORD length) {
        if (out == nullptr || name.size() + 1 > length) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return false;
        }
        std::memcpy(out, name.data(), name.size() * sizeof(WCHAR));
        out[name.size()] = 0;
        return true;
    }

private:
    std::mutex mutex_;
    std::vector<std::u16string> names_;
    size_t next_ = 0;
};

// An empty result means there is no UTF-16 form. It cannot be mistaken for a mount point, because
// ParseMountInfo keeps just those that begin with '/'.
std::u16string Widen(const std::string& text) {
    std::u16string wide;
    if (!files::NameToWide(text, &wide)) {
        // A mount point without a UTF-16 form cannot be named by the program anyway.
        wide.clear();
    }
    return wide;
}

}  // namespace

MountSources SetMountSources(MountSources sources) {
    std::lock_guard lock(Holder().mutex);
    std::swap(Holder().sources, sources);
    return sources;
}

MountSources CurrentMountSources() {
    std::lock_guard lock(Holder().mutex);
    return Holder().sources;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
    std::vector<MountEntry> mounts;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = text.find('\n', i);
        if (end == std::string_view::npos) end = text.size();
        const std::vector<std::string_view> fields = SplitFields(text.substr(i, end - i));
        i = end + 1;
        // id parent major:minor root mount-point options [optional...] - type source super-options
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        // In "36 35 8:1 / /mnt rw shared:1 - ext4 /dev/sda1 rw" the device is field 2, the mount
        // point field 4 and the dash field 7, so the type is field 8. The search starts at 6
        // because the number of optional fields varies.
        if (fields.size() < 6 || dash + 1 >= fields.size()) continue;
        MountEntry entry;
        if (!ParseDevice(fields[2], &entry.major, &entry.minor)) continue;
        entry.mountPoint = DecodeEscapes(fields[4]);
        entry.fsType = DecodeEscapes(fields[dash + 1]);
        if (entry.mountPoint.empty() || entry.mountPoint[0] != '/') continue;
        mounts.push_back(std::move(entry));
    }
    return mounts;
}

bool IsPseudoFileSystem(std::string_view type) {
    static constexpr std::string_view kPseudo[] = {
        "proc",      "sysfs",      "devpts",      "devtmpfs", "cgroup",   "cgroup2",    "tracefs",
        "debugfs",   "securityfs", "pstore",      "bpf",      "configfs", "fusectl",    "mqueue",
        "hugetlbfs", "autofs",     "binfmt_misc", "efivarfs", "nsfs",     "rpc_pipefs", "selinuxfs",
    };
    for (std::string_view pseudo : kPseudo) {
        if (type == pseudo) return true;
    }
    return false;
}

UINT DriveTypeOfMount(const MountEntry& mount, const std::string& sysfsRoot) {
    const std::string_view type = mount.fsType;
    if (type == "iso9660" || type == "udf") return DRIVE_CDROM;
    // The dot in "fuse." matters: without it fusectl would count as remote, and fuseblk, used for
    // local block devices, would not reach the removable test.
    if (StartsWith(type, "nfs") || type == "cifs" || type == "smb3" || type == "9p" || type == "ceph" ||
        StartsWith(type, "fuse.")) {
        return DRIVE_REMOTE;
    }
    if (type == "tmpfs" || type == "ramfs") return DRIVE_RAMDISK;
    if (IsPseudoFileSystem(type)) return DRIVE_NO_ROOT_DIR;
    // A partition has no removable flag of its own; its device's flag is one level up (the device
    // folder is a link into /sys/devices, so ".." is resolved from there).
    const std::string device =
        sysfsRoot + "/dev/block/" + std::to_string(mount.major) + ":" + std::to_string(mount.minor);
    struct stat st;
    // A partition's sysfs folder holds a file named partition, whose presence picks the path: for
    // 8:1 under /sys, /sys/dev/block/8:1/../removable or /sys/dev/block/8:1/removable. A mount
    // without such an entry, or with an unreadable flag, ends as fixed.
    const bool partition = FileCalls().fstatat(AT_FDCWD, (device + "/partition").c_str(), &st, 0) == 0;
    bool removable = false;
    if (ReadFlag(partition ? device + "/../removable" : device + "/removable", &removable) && removable) {
        return DRIVE_REMOVABLE;
    }
    return DRIVE_FIXED;
}

bool ResolvePathThroughLinks(const std::string& path, std::string* resolved) {
    // c_str() would end at an embedded NUL, and a different, shorter path would be resolved.
    if (path.find('\0') != std::string::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        char* cwd = FileCalls().realpath(".", nullptr);
        if (cwd == nullptr) {
            SetLastErrorFromErrno(errno);
            return false;
        }
        absolute = AppendLexically(cwd, path);
        free(cwd);
    }
    // Walk up to the nearest ancestor the kernel can resolve; what lies below it does not exist yet
    // (or cannot be looked at), so it holds no link and is added as text.
    std::string existing = absolute;
    std::string rest;
    // Where "/link" leads to "/data" and "/link/new" does not exist, "/link/new/file" fails twice,
    // moving "file" and then "new" into rest; "/link" then resolves and the result is
    // "/data/new/file". Each failed turn shortens existing, so the loop ends at "/" at the latest.
    for (;;) {
        char* real = FileCalls().realpath(existing.c_str(), nullptr);
        if (real != nullptr) {
            *resolved = AppendLexically(real, rest);
            free(real);
            return true;
        }
        if (existing == "/") {
            SetLastErrorFromErrno(errno);
            return false;
        }
        while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
        const size_t slash = existing.rfind('/');
        const std::string last = existing.substr(slash + 1);
        rest = rest.empty() ? last : last + "/" + rest;
        existing.resize(slash == 0 ? 1 : slash);
    }
}

}  // namespace vesku::platform

using namespace vesku::platform;

namespace {

bool PathOrWorkingFolder(LPCWSTR path, std::string* out) {
    if (path == nullptr) {
        *out = ".";
        return true;
    }
    return files::PathToUtf8(path, out);
}

}  // namespace

UINT GetDriveTypeW(LPCWSTR rootPathName) {
    std::string path;
    std::string resolved;
    if (!PathOrWorkingFolder(rootPathName, &path) || !ResolvePathThroughLinks(path, &resolved)) return DRIVE_UNKNOWN;
    std::vector<MountEntry> mounts;
    std::string sysfsRoot;
    if (!ReadMountTable(&mounts, &sysfsRoot)) return DRIVE_UNKNOWN;
    const MountEntry* mount = MountOf(mounts, resolved);
    return mount == nullptr ? DRIVE_UNKNOWN : DriveTypeOfMount(*mount, sysfsRoot);
}

HANDLE FindFirstVolumeW(LPWSTR volumeName, DWORD length) {
    std::vector<MountEntry> mounts;
    if (!ReadMountTable(&mounts, nullptr)) return INVALID_HANDLE_VALUE;
    std::vector<std::u16string> names;
    for (const Volume& volume : VolumesOf(mounts)) names.push_back(VolumeName(volume.major, volume.minor));
    if (names.empty()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return INVALID_HANDLE_VALUE;
    }
    auto find = std::make_shared<VolumeFind>(std::move(names));
    // The first name is copied before a handle exists, so a buffer that is too small leaves the
    // caller nothing to close.
    if (!find->Next(volumeName, length)) return INVALID_HANDLE_VALUE;
    HANDLE handle = InsertHandle(find);
    return handle == nullptr ? INVALID_HANDLE_VALUE : handle;
}

BOOL FindNextVolumeW(HANDLE findVolume, LPWSTR volumeName, DWORD length) {
    const auto find = LookupHandleAs<VolumeFind>(findVolume);
    if (!find) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return find->Next(volumeName, length);
}

BOOL FindVolumeClose(HANDLE findVolume) {
    // The type is checked first, so a handle of another kind is refused and not closed by
    // CloseHandle.
    if (!LookupHandleAs<VolumeFind>(findVolume)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(findVolume);
}

BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWSTR pathNames, DWORD length, DWORD* returnLength) {
    std::string name;
    unsigned major = 0;
    unsigned minor = 0;
    constexpr std::string_view kPrefix = "\\\\?\\Volume{";
    if (volumeName == nullptr || !files::PathToUtf8(volumeName, &name) || !StartsWith(name, kPrefix) ||
        name.size() < kPrefix.size() + 2 || name.compare(name.size() - 2, 2, "}\\") != 0 ||
        !ParseDevice(std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - 2), &major, &minor)) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    std::vector<MountEntry> mounts;
    if (!ReadMountTable(&mounts, nullptr)) return FALSE;
    for (const Volume& volume : VolumesOf(mounts)) {
        if (volume.major != major || volume.minor != minor) continue;
        std::u16string list;
        for (const std::string& path : volume.paths) {
            const std::u16string wide = Widen(path);
            if (wide.empty()) continue;
            list += wide;
            list.push_back(0);
        }
        list.push_back(0);
        // Mount points "/" and "/home" take 2 + 6 characters with their NULs, and the final NUL
        // makes 9. The count is stored before the size test, so a first call with a null buffer
        // can ask how much to allocate.
        if (returnLength != nullptr) *returnLength = static_cast<DWORD>(list.size());
        if (pathNames == nullptr || length < list.size()) {
            SetLastError(ERROR_MORE_DATA);
            return FALSE;
        }
        std::memcpy(pathNames, list.data(), list.size() * sizeof(WCHAR));
        return TRUE;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR directoryName, ULARGE_INTEGER* freeBytesAvailableToCaller,
                         ULARGE_INTEGER* totalNumberOfBytes, ULARGE_INTEGER* totalNumberOfFreeBytes) {
    std::string path;
    if (!PathOrWorkingFolder(directoryName, &path)) return FALSE;
    struct statvfs st {};
    int result;
    do {
        result = FileCalls().statvfs(path.c_str(), &st);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        files::SetErrorForPath(errno, path);
        return FALSE;
    }
    // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is 0. With a unit of
    // 4096 and f_bavail of 1000 the caller gets 4096000 bytes. Each count becomes a ULONGLONG
    // before the multiplication, so the product is formed in 64 bits.
    const ULONGLONG unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    if (freeBytesAvailableToCaller != nullptr) freeBytesAvailableToCaller->QuadPart = ULONGLONG{st.f_bavail} * unit;
    if (totalNumberOfBytes != nullptr) totalNumberOfBytes->QuadPart = ULONGLONG{st.f_blocks} * unit;
    if (totalNumberOfFreeBytes != nullptr) totalNumberOfFreeBytes->QuadPart = ULONGLONG{st.f_bfree} * unit;
    return TRUE;
}
