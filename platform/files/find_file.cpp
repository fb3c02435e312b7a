// Folder enumeration: FindFirstFileW, FindNextFileW, FindClose over readdir and fstatat.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/files/file_calls.h"
#include "platform/files/files.h"
#include "platform/files/files_internal.h"

using namespace vesku::platform;
using namespace vesku::platform::files;

namespace {

class FindObject {
public:
    FindObject(DIR* dir, std::string pattern) : dir_(dir), pattern_(std::move(pattern)) {}
    ~FindObject() {
        if (dir_ != nullptr) FileCalls().closedir(dir_);
    }
    FindObject(const FindObject&) = delete;
    FindObject& operator=(const FindObject&) = delete;

    // Fills the next matching entry; false with the last error set (ERROR_NO_MORE_FILES at the end).
    bool Next(WIN32_FIND_DATAW* data);

private:
    bool Matches(const char* name) const;

    std::mutex lock_;  // readdir on one stream is not safe from two threads at once
    DIR* dir_;
    std::string pattern_;  // empty: every name
};

bool IsEveryName(const std::string& pattern) { return pattern == "*" || pattern == "*.*"; }

bool HasWildcard(const std::string& pattern) { return pattern.find_first_of("*?") != std::string::npos; }

bool FindObject::Matches(const char* name) const {
    if (pattern_.empty()) return true;
    if (!HasWildcard(pattern_)) return pattern_ == name;
    return fnmatch(pattern_.c_str(), name, 0) == 0;
}

bool FillEntry(int dirFd, const char* name, WIN32_FIND_DATAW* data, bool* skip) {
    *skip = false;
    std::u16string wide;
    if (!NameToWide(name, &wide) || wide.size() >= MAX_PATH) {
        *skip = true;
        return true;
    }
    struct stat st;
    if (FileCalls().fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Deleted between readdir and here: it is no longer an entry of the folder.
        if (errno == ENOENT) {
            *skip = true;
            return true;
        }
        SetErrorFromErrno(errno);
        return false;
    }
    memset(data, 0, sizeof(*data));
    data->dwFileAttributes = AttributesFromStat(st, name, ReadKeptAttributesAt(dirFd, name, st));
    data->ftCreationTime = FileTimeFromTimespec(st.st_mtim);
    data->ftLastAccessTime = FileTimeFromTimespec(st.st_atim);
    data->ftLastWriteTime = FileTimeFromTimespec(st.st_mtim);
    if (S_ISLNK(st.st_mode)) {
        data->dwReserved0 = IO_REPARSE_TAG_SYMLINK;
    } else if (!S_ISDIR(st.st_mode)) {
        uint64_t size = static_cast<uint64_t>(st.st_size);
        data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
        data->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFF);
    }
    wide.copy(data->cFileName, wide.size());
    data->cFileName[wide.size()] = 0;
    return true;
}

bool FindObject::Next(WIN32_FIND_DATAW* data) {
    std::lock_guard lock(lock_);
    for (;;) {
        errno = 0;
        struct dirent* entry = FileCalls().readdir(dir_);
        if (entry == nullptr) {
            SetLastError(errno == 0 ? ERROR_NO_MORE_FILES : ErrorFromErrno(errno));
            return false;
        }
        if (!Matches(entry->d_name)) continue;
        bool skip;
        if (!FillEntry(dirfd(dir_), entry->d_name, data, &skip)) return false;
        if (!skip) return true;
    }
}

// Splits "folder/pattern" into the folder to open and the pattern of names.
void SplitPattern(const std::string& path, std::string* folder, std::string* pattern) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        *folder = ".";
        *pattern = path;
    } else {
        *folder = slash == 0 ? "/" : path.substr(0, slash);
        *pattern = path.substr(slash + 1);
    }
    if (IsEveryName(*pattern)) pattern->clear();
}

// Find handles are not kernel objects: only FindClose ends them, and CloseHandle must refuse them
// as the system does. They live in a table of their own whose values (2 modulo 4) never equal a
// kernel handle (multiples of 4), and are never reused.
class FindTable {
public:
    HANDLE Insert(std::shared_ptr<FindObject> object) {
        std::lock_guard lock(mutex_);
        uintptr_t value = next_;
        next_ += 4;
        objects_.emplace(value, std::move(object));
        return reinterpret_cast<HANDLE>(value);
    }
    std::shared_ptr<FindObject> Lookup(HANDLE handle) {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
        if (it == objects_.end()) return nullptr;
        return it->second;
    }
    std::shared_ptr<FindObject> Remove(HANDLE handle) {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
        if (it == objects_.end()) return nullptr;
        std::shared_ptr<FindObject> object = std::move(it->second);
        objects_.erase(it);
        return object;
    }

private:
    std::mutex mutex_;
    std::unordered_map<uintptr_t, std::shared_ptr<FindObject>> objects_;
    uintptr_t next_ = 0x1002;
};

FindTable& Finds() {
    // Never destroyed: a find may be closed by another file's static destructor.
    static auto* table = new FindTable;
    return *table;
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR fileName, WIN32_FIND_DATAW* findData) {
    std::string path;
    if (!PathToUtf8(fileName, &path)) return INVALID_HANDLE_VALUE;
    if (findData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (path.back() == '/') {
        // "folder/" names no entry; the caller means "folder/*".
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::string folder;
    std::string pattern;
    SplitPattern(path, &folder, &pattern);
    int fd = FileCalls().open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
        int error = errno;
        if (error == ENOTDIR) {
            // Distinguish "the folder part is a file" from "a folder on the way is missing".
            struct stat st;
            bool isItem = FileCalls().fstatat(AT_FDCWD, folder.c_str(), &st, 0) == 0;
            SetLastError(isItem ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND);
        } else if (error == ENOENT) {
            SetLastError(ERROR_PATH_NOT_FOUND);
        } else {
            SetErrorForPath(error, folder);
        }
        return INVALID_HANDLE_VALUE;
    }
    DIR* dir = FileCalls().fdopendir(fd);
    if (dir == nullptr) {
        int error = errno;
        FileCalls().close(fd);
        SetErrorFromErrno(error);
        return INVALID_HANDLE_VALUE;
    }
    auto object = std::make_shared<FindObject>(dir, pattern);
    if (!object->Next(findData)) {
        if (GetLastError() == ERROR_NO_MORE_FILES) SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = Finds().Insert(std::move(object));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* findData) {
    if (findData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto object = Finds().Lookup(find);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return object->Next(findData) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE find) {
    // The enumeration ends when the last call still using it returns.
    if (Finds().Remove(find) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
