#include "platform/files/file_beneath.h"

#include <errno.h>
#include <fcntl.h>

#include <memory>
#include <string>
#include <string_view>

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

// Opens the component `name` of the folder `folder` holds, without following it, and checks that it
// is a folder. -1 with the last error set otherwise.
int OpenSubfolder(int folder, const std::string& name) {
    Descriptor next(OpenAtRetrying(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
        int error = errno;
        SetLastError(error == ENOENT || error == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(error));
        return -1;
    }
    struct stat st;
    if (FileCalls().fstat(next.get(), &st) != 0) {
        SetErrorFromErrno(errno);
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        SetLastError(ERROR_STOPPED_ON_SYMLINK);
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    return next.release();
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
    Descriptor folder(OpenAtRetrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        SetErrorForPath(errno, rootPath);
        return INVALID_HANDLE_VALUE;
    }
    for (size_t start = 1; start < rootPath.size();) {
        size_t end = rootPath.find('/', start);
        if (end == std::string::npos) end = rootPath.size();
        const std::string part = rootPath.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            SetLastError(ERROR_INVALID_NAME);
            return INVALID_HANDLE_VALUE;
        }
        int next = OpenSubfolder(folder.get(), part);
        if (next < 0) return INVALID_HANDLE_VALUE;
        folder.reset(next);
    }
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!IsPlainComponent(part)) {
            SetLastError(ERROR_INVALID_NAME);
            return INVALID_HANDLE_VALUE;
        }
        int next = OpenSubfolder(folder.get(), part);
        if (next < 0) return INVALID_HANDLE_VALUE;
        folder.reset(next);
        start = end + 1;
    }
    auto object = std::make_shared<FileObject>(folder.release());
    return InsertHandle(std::move(object));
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
