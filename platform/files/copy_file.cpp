/*
 * Copies a regular file by filling a temporary sibling of the target and renaming it into place,
 * and clears away siblings that an interrupted copy left. CopyFileW checks source and target
 * first, then writes, syncs, sets the permissions and renames, in that order; a failure on the way
 * removes the sibling. DeleteCopyLeftovers finds such files by name alone, so SiblingName and
 * IsSiblingName must change together.
 */
#include "platform/files/copy_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/last_error.h"
#include "platform/files/file_calls.h"
#include "platform/files/files_internal.h"

using vesku::platform::FileCalls;
using namespace vesku::platform::files;

namespace {

// Closes a descriptor through the call table when it goes out of scope.
struct Descriptor {
    // -1 means there is nothing to close. Keep each Descriptor a local and don't copy it: two
    // holders of one number would close it twice.
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) FileCalls().close(fd);
    }
};

// A write may take fewer bytes than asked, so the loop moves past what was taken and offers the
// rest. On false, errno still holds the failed write's error.
bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t done = FileCalls().write(fd, data, size);
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

// Copies every byte of `from` into `to`; false with errno set.
bool CopyBytes(int from, int to) {
    char buffer[64 * 1024];
    for (;;) {
        ssize_t got = FileCalls().read(from, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        if (!WriteAll(to, buffer, static_cast<size_t>(got))) return false;
    }
}

constexpr char kSiblingMark[] = ".copy-";

// A name beside the target that no other copy picks: the process id and a counter of this process.
std::string SiblingName(const std::string& target) {
    // The atomic step gives two threads copying onto the same target different numbers, and so
    // different files.
    static std::atomic<unsigned> counter{0};
    return target + kSiblingMark + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// Whether `name` is SiblingName of the target named `leaf`: "<leaf>.copy-<digits>-<digits>".
bool IsSiblingName(std::string_view name, std::string_view leaf) {
    const std::string_view mark(kSiblingMark);
    // The length test comes first because substr throws when its start lies past the end. It also
    // demands something after the mark: for the leaf "target", the bare "target.copy-" has 12
    // characters, 6 + 6, and is refused.
    if (name.size() <= leaf.size() + mark.size() || name.substr(0, leaf.size()) != leaf ||
        name.substr(leaf.size(), mark.size()) != mark) {
        return false;
    }
    // `parts` is the number being read and `digit` tells whether it has a digit yet. "77-0"
    // passes: the dash after 77 starts part 2, and 0 fills it. "12-" ends with part 2 empty, and
    // "1-2-3" fails at its second dash.
    int parts = 1;
    bool digit = false;
    for (char c : name.substr(leaf.size() + mark.size())) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '-' && digit && parts == 1) {
            parts = 2;
            digit = false;
        } else {
            return false;
        }
    }
    return parts == 2 && digit;
}

}  // namespace

BOOL CopyFileW(LPCWSTR existingName, LPCWSTR newName, BOOL failIfExists) {
    std::string source;
    std::string target;
    if (!PathToUtf8(existingName, &source) || !PathToUtf8(newName, &target)) return FALSE;

    Descriptor in;
    // Without O_NONBLOCK, opening a pipe that has no writer would wait here, before the type check
    // below could refuse it.
    in.fd = FileCalls().open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (in.fd < 0) {
        SetErrorForPath(errno, source);
        return FALSE;
    }
    struct stat st;
    // Asking the open descriptor, not the name, describes the very file that will be read, even if
    // the name is given to another file meanwhile.
    if (FileCalls().fstat(in.fd, &st) != 0) {
        SetErrorFromErrno(errno);
        return FALSE;
    }
    if (S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!S_ISREG(st.st_mode)) {
        // A pipe or device could block or never end.
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    struct stat targetStat;
    // With AT_SYMLINK_NOFOLLOW a link counts as an existing target even when it points nowhere.
    if (FileCalls().fstatat(AT_FDCWD, target.c_str(), &targetStat, AT_SYMLINK_NOFOLLOW) == 0) {
        // This comes before the same-file test, so copying a file onto itself with failIfExists
        // set reports ERROR_FILE_EXISTS.
        if (failIfExists) {
            SetLastError(ERROR_FILE_EXISTS);
            return FALSE;
        }
        if (S_ISDIR(targetStat.st_mode)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        // Renaming a copy over its own source would gain nothing; the bytes are already there.
        if (targetStat.st_dev == st.st_dev && targetStat.st_ino == st.st_ino) return TRUE;
    }

    std::string temp = SiblingName(target);
    Descriptor out;
    // O_EXCL refuses a name already taken, so no existing file is written into. Mode 0600 keeps
    // the unfinished copy private, and lets it be written even when the source is read-only.
    out.fd = FileCalls().open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out.fd < 0) {
        SetErrorForPath(errno, target);
        return FALSE;
    }
    int error = 0;
    // The chain stops at the first failure, so errno belongs to that step. The mask drops the
    // set-user-id and set-group-id bits: 04755 becomes 0755.
    if (!CopyBytes(in.fd, out.fd) || FileCalls().fsync(out.fd) != 0 ||
        FileCalls().fchmodat(AT_FDCWD, temp.c_str(), st.st_mode & 07777 & ~static_cast<mode_t>(06000), 0) != 0) {
        error = errno;
    }
    if (error == 0) {
        // The target may have appeared since the check above; RENAME_NOREPLACE then makes the
        // rename fail with EEXIST instead of replacing it.
        unsigned flags = failIfExists ? RENAME_NOREPLACE : 0;
        if (FileCalls().renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), flags) != 0) error = errno;
    }
    // The new name lives in the folder's entries: without this sync a crash could bring back the old
    // target although the copy was reported done.
    if (error == 0) SyncPath(ParentOf(target), O_DIRECTORY);
    // The unlink may change errno, which is why the cause was saved in `error` beforehand.
    if (error != 0) {
        FileCalls().unlink(temp.c_str());
        if (error == EEXIST) {
            SetLastError(ERROR_FILE_EXISTS);
        } else {
            SetErrorFromErrno(error);
        }
        return FALSE;
    }
    return TRUE;
}

BOOL vesku::platform::DeleteCopyLeftovers(LPCWSTR newName) {
    std::string target;
    if (!PathToUtf8(newName, &target)) return FALSE;
    const std::string folder = ParentOf(target);
    const std::string leaf(LastComponent(target));
    Descriptor dir;
    dir.fd = FileCalls().open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dir.fd < 0) {
        // No folder, no leftovers.
        if (errno == ENOENT || errno == ENOTDIR) return TRUE;
        SetErrorForPath(errno, folder);
        return FALSE;
    }
    DIR* entries = FileCalls().fdopendir(dir.fd);
    // A failed fdopendir does not take the descriptor over, so `dir` still closes it on this
    // return.
    if (entries == nullptr) {
        SetErrorFromErrno(errno);
        return FALSE;
    }
    dir.fd = -1;  // closedir closes it
    // Names are gathered first and deleted after closedir, so the folder doesn't change while it
    // is being listed.
    std::vector<std::string> leftovers;
    while (struct dirent* entry = FileCalls().readdir(entries)) {
        if (IsSiblingName(entry->d_name, leaf)) leftovers.emplace_back(entry->d_name);
    }
    FileCalls().closedir(entries);
    int error = 0;
    for (const std::string& name : leftovers) {
        const std::string path = folder + "/" + name;
        // A leftover that is already gone counts as deleted. Other failures don't stop the loop;
        // the last one is reported.
        if (FileCalls().unlink(path.c_str()) != 0 && errno != ENOENT) error = errno;
    }
    if (error != 0) {
        SetErrorFromErrno(error);
        return FALSE;
    }
    return TRUE;
}
