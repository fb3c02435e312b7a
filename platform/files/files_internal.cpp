/*
 * Converts between the Windows-style and POSIX views of a file: names between UTF-16 and UTF-8,
 * errno to the last error, times to FILETIME, and stat data to attribute bits. A caller's path
 * goes through PathToUtf8 before any system call, and a call that then fails on it is reported
 * with SetErrorForPath. Attributes come together in two steps: the kept bits are read from an
 * extended attribute, then AttributesFromStat merges them with the file type, the mode and the
 * name. The only state shared between calls is a flag that remembers a missing system call.
 */
#include "platform/files/files_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <atomic>
#include <string_view>

#include "platform/base/error_table.h"
#include "platform/base/last_error.h"
#include "platform/files/file_calls.h"
#include "platform/files/files.h"

namespace vesku::platform::files {

// Does not check its input: the caller must have ruled out surrogates and values above 0x10FFFF,
// as PathToUtf8 does. U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(char32_t c, std::string* out) {
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool PathToUtf8(LPCWSTR path, std::string* out) {
    out->clear();
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (path[0] == 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    for (const WCHAR* p = path; *p != 0; ++p) {
        char32_t c = *p;
        // Reading p[1] stays inside the text: *p is not zero, so p[1] is at worst the terminator,
        // which fails the range test and leaves a lone surrogate to the next branch.
        if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            SetLastError(ERROR_INVALID_NAME);
            return false;
        }
        AppendUtf8(c, out);
    }
    // The downloaded-file mark is an alternate stream of NTFS; a file system here has none, and the
    // name would make a stray file beside the program instead of marking it.
    constexpr std::string_view kMarkStream = ":zone.identifier";
    if (out->size() > kMarkStream.size() &&
        strcasecmp(out->c_str() + out->size() - kMarkStream.size(), kMarkStream.data()) == 0) {
        out->clear();
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    return true;
}

// Accepts only names whose UTF-16 form converts back to the same bytes. On false the last error is
// not set and *out may hold the part before the bad byte.
bool NameToWide(std::string_view name, std::u16string* out) {
    out->clear();
    size_t i = 0;
    while (i < name.size()) {
        unsigned char b = static_cast<unsigned char>(name[i]);
        char32_t c;
        size_t extra;
        // The smallest value that needs this many bytes; C0 AF decodes to 0x2F, below 0x80, and is
        // refused as overlong.
        char32_t least;
        if (b < 0x80) {
            c = b;
            extra = 0;
            least = 0;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            extra = 1;
            least = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            extra = 2;
            least = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            extra = 3;
            least = 0x10000;
        } else {
            return false;
        }
        if (i + extra >= name.size()) return false;  // cut short
        for (size_t k = 1; k <= extra; ++k) {
            unsigned char cont = static_cast<unsigned char>(name[i + k]);
            if ((cont & 0xC0) != 0x80) return false;
            c = (c << 6) | (cont & 0x3F);
        }
        // Overlong forms, encoded surrogates and values past the last code point do not come back
        // as the same bytes.
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        if (c >= 0x10000) {
            // The reverse of the pairing in PathToUtf8: 0x1F600 less 0x10000 is 0xF600, giving
            // D83D and DE00.
            out->push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out->push_back(static_cast<char16_t>(c));
        }
        i += extra + 1;
    }
    return true;
}

DWORD ErrorFromErrno(int error) { return error == 0 ? ERROR_SUCCESS : ErrnoToError(error); }

void SetErrorFromErrno(int error) { SetLastError(ErrorFromErrno(error)); }

// The result points into the caller's text and lives no longer than it. "/a/b/" gives "b"; "/" is
// returned whole, since cutting after its slash would leave nothing.
std::string_view LastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || path == "/") return path;
    return path.substr(slash + 1);
}

// "/a/b/" gives "/a", "/a" gives "/", and a bare "a" gives ".", so the result can always be passed
// to a system call.
std::string ParentOf(const std::string& path) {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(p.substr(0, slash));
}

// The errno comes in as an argument because the fstatat below may overwrite it. That call follows
// links, so a link to a folder counts as an existing folder.
void SetErrorForPath(int error, const std::string& path) {
    if (error == ENOENT) {
        // The caller needs to tell "no such item" from "no such folder" (a folder checker relies
        // on it); POSIX says ENOENT for both.
        struct stat st;
        bool folderExists = FileCalls().fstatat(AT_FDCWD, ParentOf(path).c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
        SetLastError(folderExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        return;
    }
    SetErrorFromErrno(error);
}

FILETIME FileTimeFromTimespec(const struct timespec& ts) {
    // 100-ns units between 1601-01-01 and 1970-01-01.
    constexpr int64_t kEpochDelta = 116444736000000000LL;
    // Parts below 100 ns are dropped: 1 s and 250 ns add 10000000 + 2 units.
    int64_t units = kEpochDelta + static_cast<int64_t>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
    // A time before 1601 would turn into a huge unsigned value, so it becomes 0.
    if (units < 0) units = 0;
    uint64_t u = static_cast<uint64_t>(units);
    return FILETIME{static_cast<DWORD>(u & 0xFFFFFFFFu), static_cast<DWORD>(u >> 32)};
}

namespace {

constexpr char kKeptAttributesName[] = "user.quorbel-vesku.attributes";

// Linux allows "user." attributes only on regular files and folders, so other kinds are not asked.
bool CarriesKeptAttributes(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

// The kept bits of a stored value of n bytes (none when n <= 0 or the value is not plain hex).
DWORD KeptBitsOf(char* value, ssize_t n) {
    if (n <= 0) return 0;
    // Needs room for one byte past the value, which is why the readers pass sizeof value - 1.
    value[n] = 0;
    char* end = nullptr;
    unsigned long bits = strtoul(value, &end, 16);
    if (end != value + n) return 0;
    return static_cast<DWORD>(bits) & kKeptAttributes;
}

// Set once and never cleared. Relaxed order is enough because no other data depends on it; a
// thread that misses the change just makes one more failing call.
std::atomic<bool> g_noGetxattrat{false};

}  // namespace

// `st` must describe the item that `follow` selects: the link's target when true, the link itself
// when false. A failed read counts as no kept bits.
DWORD ReadKeptAttributes(const std::string& path, const struct stat& st, bool follow) {
    if (!CarriesKeptAttributes(st)) return 0;
    char value[16];
    auto get = follow ? FileCalls().getxattr : FileCalls().lgetxattr;
    return KeptBitsOf(value, get(path.c_str(), kKeptAttributesName, value, sizeof value - 1));
}

DWORD ReadKeptAttributesAt(int dirFd, const char* name, const struct stat& st) {
    if (!CarriesKeptAttributes(st)) return 0;
    if (!g_noGetxattrat.load(std::memory_order_relaxed)) {
        char value[16];
        const ssize_t n =
            FileCalls().getxattrat(dirFd, name, AT_SYMLINK_NOFOLLOW, kKeptAttributesName, value, sizeof value - 1);
        // Only ENOSYS leads to the fallback; other failures, such as an absent attribute, mean no
        // kept bits.
        if (n >= 0 || errno != ENOSYS) return KeptBitsOf(value, n);
        g_noGetxattrat.store(true, std::memory_order_relaxed);
    }
    // An older kernel: the entry by its path through the folder's descriptor.
    return ReadKeptAttributes(DescriptorPath(dirFd, name), st);
}

bool WriteKeptAttributes(const std::string& path, DWORD attributes) {
    DWORD bits = attributes & kKeptAttributes;
    // No bits are stored as no attribute at all, so ENODATA on removal already is the wanted
    // state. On false the reason is in errno, not in the last error.
    if (bits == 0) {
        if (FileCalls().lremovexattr(path.c_str(), kKeptAttributesName) == 0) return true;
        return errno == ENODATA;
    }
    char value[16];
    // Hex without a prefix, as KeptBitsOf parses it: 0x20 is stored as the two bytes "20", without
    // the terminator.
    int n = snprintf(value, sizeof value, "%x", static_cast<unsigned>(bits));
    return FileCalls().lsetxattr(path.c_str(), kKeptAttributesName, value, static_cast<size_t>(n), 0) == 0;
}

// The path works only in this process and while fd stays open. With an empty name it is the /proc
// link itself, so a call that does not follow links would see that link and not the open item.
std::string DescriptorPath(int fd, std::string_view name) {
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (!name.empty()) {
        path += '/';
        path += name;
    }
    return path;
}

DWORD AttributesFromStat(const struct stat& st, std::string_view name, DWORD kept) {
    DWORD attributes = kept & kKeptAttributes;
    // A link's own mode says nothing about write access, so no read-only bit is derived from it.
    if (S_ISLNK(st.st_mode)) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    } else if (IsSpecialKind(st.st_mode)) {
        // A pipe, socket or device node is no file the program can hold: it reads as a system
        // item, which every caller already leaves alone, and the device bit says why.
        attributes |= FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DEVICE;
    } else {
        if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
        if ((st.st_mode & S_IWUSR) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
    }
    if (!name.empty() && name[0] == '.' && name != "." && name != "..") attributes |= FILE_ATTRIBUTE_HIDDEN;
    // NORMAL stands only alone. A folder ".x" with mode 0555 and no kept bits gives 0x10 | 0x1 |
    // 0x2 = 0x13.
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

}  // namespace vesku::platform::files
