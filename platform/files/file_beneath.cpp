#include "platform/files/file_beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/file_calls.h"
#include "platform/files/file_handle.h"
#include "platform/files/files_internal.h"

using namespace vesku::platform;
using namespace vesku::platform::files;

namespace {

int OpenAtRetrying(int folder, const char* name, int flags) {
    int fd;
    do {
        fd = FileCalls().openat(folder, name, flags, 0);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Holds a descriptor until it is handed on or the walk ends.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) FileCalls().close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    void reset(int fd) {
        if (m_fd >= 0) FileCalls().close(m_fd);
        m_fd = fd;
    }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

bool IsPlainComponent(std::string_view part) { return !part.empty() && part != "." && part != ".."; }

// Opens the component `name` of the folder `folder` holds, without following it, and only if it is
// a folder: with O_NOFOLLOW and O_DIRECTORY together the system refuses a link as it refuses a file,
// so no status call is needed on the way; only a refusal asks which of the two it met. -1 with the
// last error set otherwise; `st`, when given, receives the folder's status.
int OpenSubfolder(int folder, const std::string& name, struct stat* st = nullptr) {
    Descriptor next(OpenAtRetrying(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (next.get() < 0) {
        const int error = errno;
        struct stat entry;
        if ((error == ENOTDIR || error == ELOOP) &&
            FileCalls().fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode)) {
            SetLastError(ERROR_STOPPED_ON_SYMLINK);
        } else {
            SetLastError(error == ENOENT || error == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(error));
        }
        return -1;
    }
    if (st != nullptr && FileCalls().fstat(next.get(), st) != 0) {
        SetErrorFromErrno(errno);
        return -1;
    }
    return next.release();
}

// Walks an absolute path ("/" and plain components between single separators) from "/" one
// component at a time, none of them followed if it is a link. -1 with the last error set otherwise;
// `st` receives the folder's status.
int WalkFromTop(const std::string& rootPath, struct stat* st) {
    Descriptor folder(OpenAtRetrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        SetErrorForPath(errno, rootPath);
        return -1;
    }
    bool reached = false;
    for (size_t start = 1; start < rootPath.size();) {
        size_t end = rootPath.find('/', start);
        if (end == std::string::npos) end = rootPath.size();
        const std::string part = rootPath.substr(start, end - start);
        start = end + 1;
        int next = OpenSubfolder(folder.get(), part, end == rootPath.size() ? st : nullptr);
        if (next < 0) return -1;
        folder.reset(next);
        reached = true;
    }
    if (!reached && FileCalls().fstat(folder.get(), st) != 0) {
        SetErrorFromErrno(errno);
        return -1;
    }
    return folder.release();
}

// The whole walk in one call where the system resolves a path refusing every link on the way
// (openat2 with RESOLVE_NO_SYMLINKS): the same guarantee as the walk component by component, without
// a descriptor per component. -1 when it refused or the system lacks the call; the caller then walks.
int OpenWithoutLinks(const std::string& fullPath) {
    int fd;
    do {
        fd = FileCalls().openat2(AT_FDCWD, fullPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC,
                                 RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

HANDLE OpenFolderBeneath(LPCWSTR root, LPCWSTR relative) {
    std::string rootPath;
    if (!PathToUtf8(root, &rootPath)) return INVALID_HANDLE_VALUE;
    if (rootPath[0] != '/' || relative == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string path;
    if (relative[0] != 0 && !PathToUtf8(relative, &path)) return INVALID_HANDLE_VALUE;
    if (!path.empty() && path[0] == '/') {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    // The root's components without empty and "." ones: one name per folder for the held roots, and no
    // trailing separator, which would make the status check follow a link at the root's place.
    std::string canonical;
    for (size_t start = 1; start <= rootPath.size();) {
        size_t end = rootPath.find('/', start);
        if (end == std::string::npos) end = rootPath.size();
        const std::string_view part = std::string_view(rootPath).substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            SetLastError(ERROR_INVALID_NAME);
            return INVALID_HANDLE_VALUE;
        }
        canonical += '/';
        canonical += part;
    }
    if (canonical.empty()) canonical = "/";
    rootPath = std::move(canonical);
    std::vector<std::string> parts;
    for (size_t start = 0; start < path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!IsPlainComponent(part)) {
            SetLastError(ERROR_INVALID_NAME);
            return INVALID_HANDLE_VALUE;
        }
        parts.push_back(std::move(part));
        start = end + 1;
    }
    std::string fullPath = rootPath;
    for (const std::string& part : parts) {
        if (fullPath.back() != '/') fullPath += '/';
        fullPath += part;
    }
    Descriptor folder(OpenWithoutLinks(fullPath));
    if (folder.get() < 0) {
        // Refused (or no such call): the walk from "/" finds which component failed and why.
        struct stat st;
        folder.reset(WalkFromTop(rootPath, &st));
        if (folder.get() < 0) return INVALID_HANDLE_VALUE;
        for (const std::string& part : parts) {
            int next = OpenSubfolder(folder.get(), part);
            if (next < 0) return INVALID_HANDLE_VALUE;
            folder.reset(next);
        }
    }
    auto object = std::make_shared<FileObject>(folder.release());
    return InsertHandle(std::move(object));
}

bool FolderEntryExists(HANDLE folder, LPCWSTR name) {
    auto object = LookupHandleAs<FileObject>(folder);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::string entry;
    if (name == nullptr || name[0] == 0 || !PathToUtf8(name, &entry) || entry == ".." ||
        entry.find('/') != std::string::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    struct stat st;
    if (FileCalls().fstatat(object->fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    // The folder itself is held, so a missing name is a missing entry, never a missing folder.
    const int error = errno;
    SetLastError(error == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(error));
    return false;
}

std::u16string FolderEntryPath(HANDLE folder, LPCWSTR name) {
    auto object = LookupHandleAs<FileObject>(folder);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return std::u16string();
    }
    std::u16string entry = name == nullptr ? std::u16string() : std::u16string(name);
    bool oneComponent = entry.find(u'/') == std::u16string::npos;
    if (entry.empty() || entry == u".." || !oneComponent) {
        SetLastError(ERROR_INVALID_NAME);
        return std::u16string();
    }
    std::string prefix = DescriptorPath(object->fd());
    std::u16string path(prefix.begin(), prefix.end());  // ASCII
    path += u'/';
    path += entry;
    return path;
}
