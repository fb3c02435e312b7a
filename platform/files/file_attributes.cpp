// Attributes, deletion and no-replace moves of named items.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include <string>

#include "platform/files/file_calls.h"
#include "platform/files/files.h"
#include "platform/files/files_internal.h"

using namespace vesku::platform;
using namespace vesku::platform::files;

namespace {

bool StatItself(const std::string& path, struct stat* st) {
    if (FileCalls().fstatat(AT_FDCWD, path.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    SetErrorForPath(errno, path);
    return false;
}

// Where the file system refuses RENAME_NOREPLACE: a file is linked under the new name (which
// fails when the name exists) and then unlinked; a folder cannot be linked, so it is renamed after
// a look at the target, which leaves a short window in which a new target could be replaced.
bool MoveWithoutFlag(const std::string& from, const std::string& to) {
    struct stat st;
    if (!StatItself(from, &st)) return false;
    if (!S_ISDIR(st.st_mode)) {
        if (FileCalls().link(from.c_str(), to.c_str()) != 0) return false;
        if (FileCalls().unlink(from.c_str()) != 0) {
            int error = errno;
            FileCalls().unlink(to.c_str());
            errno = error;
            return false;
        }
        return true;
    }
    struct stat target;
    if (FileCalls().fstatat(AT_FDCWD, to.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return FileCalls().renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0;
}

}  // namespace

namespace vesku::platform::files {

// Renames without ever replacing the target; on failure errno tells why (EEXIST for an existing
// target). The trash uses it too.
bool RenameNoReplace(const std::string& from, const std::string& to) {
    if (FileCalls().renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    return MoveWithoutFlag(from, to);
}

}  // namespace vesku::platform::files

DWORD GetFileAttributesW(LPCWSTR fileName) {
    std::string path;
    if (!PathToUtf8(fileName, &path)) return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    if (!StatItself(path, &st)) return INVALID_FILE_ATTRIBUTES;
    return AttributesFromStat(st, LastComponent(path), ReadKeptAttributes(path, st));
}

namespace {

// Never through a link: an item swapped for one after the caller looked at it keeps the link's
// target, wherever it is, untouched (the call then fails with ERROR_NOT_SUPPORTED).
bool ChangeMode(const std::string& path, mode_t mode) {
    if (FileCalls().fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return true;
    SetErrorForPath(errno, path);
    return false;
}

// Rewrites the kept bits. The kernel wants write access for that, which a read-only item lacks
// for anyone but root, so the owner gets write for the moment; `mode` is the item's mode after
// the call, whatever happens.
bool ChangeKeptAttributes(const std::string& path, mode_t* mode, DWORD attributes) {
    if ((*mode & S_IWUSR) == 0) {
        if (!ChangeMode(path, *mode | S_IWUSR)) return false;
        *mode |= S_IWUSR;
    }
    if (WriteKeptAttributes(path, attributes)) return true;
    SetErrorForPath(errno, path);
    return false;
}

}  // namespace

BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes) {
    std::string path;
    if (!PathToUtf8(fileName, &path)) return FALSE;
    struct stat st;
    if (!StatItself(path, &st)) return FALSE;
    // A link has no mode bits or user attributes of its own, and changing its target would follow it.
    if (S_ISLNK(st.st_mode)) return TRUE;
    const mode_t original = st.st_mode & 07777;
    mode_t wanted = (attributes & FILE_ATTRIBUTE_READONLY) ? (original & ~mode_t{0222}) : (original | S_IWUSR);
    mode_t mode = original;
    // Only a change is written, so a file system without user attributes still takes the
    // read-only bit as long as nobody asks for system or archive.
    if ((attributes & kKeptAttributes) != ReadKeptAttributes(path, st) &&
        !ChangeKeptAttributes(path, &mode, attributes)) {
        DWORD error = GetLastError();
        // The item keeps what it had: a failed call changes nothing.
        if (mode != original) FileCalls().fchmodat(AT_FDCWD, path.c_str(), original, AT_SYMLINK_NOFOLLOW);
        SetLastError(error);
        return FALSE;
    }
    if (wanted != mode && !ChangeMode(path, wanted)) return FALSE;
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR fileName) {
    std::string path;
    if (!PathToUtf8(fileName, &path)) return FALSE;
    struct stat st;
    if (!StatItself(path, &st)) return FALSE;
    // unlink ignores the file's own mode; the program relies on a read-only file being kept
    // unless it clears the attribute first.
    if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (FileCalls().unlink(path.c_str()) != 0) {
        SetErrorForPath(errno, path);
        return FALSE;
    }
    return TRUE;
}

BOOL MoveFileW(LPCWSTR existingName, LPCWSTR newName) {
    std::string from;
    std::string to;
    if (!PathToUtf8(existingName, &from) || !PathToUtf8(newName, &to)) return FALSE;
    if (RenameNoReplace(from, to)) return TRUE;
    int error = errno;
    if (error == EEXIST || error == ENOTEMPTY) {
        SetLastError(ERROR_ALREADY_EXISTS);
    } else if (error == ENOENT) {
        // Either the item or the target's folder is missing; tell which.
        struct stat st;
        if (FileCalls().fstatat(AT_FDCWD, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            SetErrorForPath(ENOENT, from);
        } else {
            SetLastError(ERROR_PATH_NOT_FOUND);
        }
    } else {
        SetErrorForPath(error, from);
    }
    return FALSE;
}
