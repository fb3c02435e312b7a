#include "platform/files/file_beneath.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <mutex>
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

// A root the walk reached, held open so that later walks start from it rather than from "/". Holding
// the descriptor keeps the folder's inode from being reused, so a path that still names the same
// device and inode still names this very folder.
struct HeldRoot {
    HeldRoot(std::string p, int descriptor, const struct stat& st)
        : path(std::move(p)), fd(descriptor), device(st.st_dev), inode(st.st_ino) {}
    ~HeldRoot() { FileCalls().close(fd); }
    HeldRoot(const HeldRoot&) = delete;
    HeldRoot& operator=(const HeldRoot&) = delete;

    const std::string path;
    const int fd;
    const dev_t device;
    const ino_t inode;
};

// The roots held, most recently used first. A process works on a few shares; the bound only keeps a
// run over many folders from holding a descriptor for each. A walk that uses a root holds its own
// reference, so one dropped from here meanwhile is closed only after that walk.
constexpr size_t kHeldRoots = 16;

std::mutex& HeldRootsLock() {
    static std::mutex lock;
    return lock;
}

std::vector<std::shared_ptr<HeldRoot>>& HeldRoots() {
    static auto* roots = new std::vector<std::shared_ptr<HeldRoot>>();  // never destroyed: used at exit
    return *roots;
}

std::shared_ptr<HeldRoot> FindHeldRoot(const std::string& rootPath) {
    std::lock_guard<std::mutex> hold(HeldRootsLock());
    auto& roots = HeldRoots();
    for (auto it = roots.begin(); it != roots.end(); ++it) {
        if ((*it)->path != rootPath) continue;
        std::shared_ptr<HeldRoot> found = *it;
        std::rotate(roots.begin(), it, std::next(it));
        return found;
    }
    return nullptr;
}

void ForgetHeldRoot(const std::shared_ptr<HeldRoot>& root) {
    std::lock_guard<std::mutex> hold(HeldRootsLock());
    auto& roots = HeldRoots();
    roots.erase(std::remove(roots.begin(), roots.end(), root), roots.end());
}

void KeepHeldRoot(const std::shared_ptr<HeldRoot>& root) {
    std::lock_guard<std::mutex> hold(HeldRootsLock());
    auto& roots = HeldRoots();
    roots.erase(std::remove_if(roots.begin(), roots.end(),
                               [&](const std::shared_ptr<HeldRoot>& r) { return r->path == root->path; }),
                roots.end());
    if (roots.size() >= kHeldRoots) roots.pop_back();
    roots.insert(roots.begin(), root);
}

// The root folder `rootPath` names now, without a link at its place. A held root serves while the path
// still names its device and inode and is no link (one status call); otherwise the walk from "/" runs
// again (the share moved, or something else took its name) and its folder is held instead. An
// ancestor of the root that became a link leading to this very folder leaves it the same folder.
std::shared_ptr<HeldRoot> ReachRoot(const std::string& rootPath) {
    if (std::shared_ptr<HeldRoot> held = FindHeldRoot(rootPath)) {
        struct stat now;
        if (FileCalls().fstatat(AT_FDCWD, rootPath.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(now.st_mode) &&
            now.st_dev == held->device && now.st_ino == held->inode)
            return held;
        ForgetHeldRoot(held);
    }
    struct stat st;
    const int fd = WalkFromTop(rootPath, &st);
    if (fd < 0) return nullptr;
    auto held = std::make_shared<HeldRoot>(rootPath, fd, st);
    KeepHeldRoot(held);
    return held;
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
    std::shared_ptr<HeldRoot> top = ReachRoot(rootPath);
    if (top == nullptr) return INVALID_HANDLE_VALUE;
    // The held root stays open for the next walk; the handle gets a descriptor of its own.
    Descriptor folder(-1);
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!IsPlainComponent(part)) {
            SetLastError(ERROR_INVALID_NAME);
            return INVALID_HANDLE_VALUE;
        }
        int next = OpenSubfolder(folder.get() >= 0 ? folder.get() : top->fd, part);
        if (next < 0) return INVALID_HANDLE_VALUE;
        folder.reset(next);
        start = end + 1;
    }
    if (folder.get() < 0) {
        folder.reset(OpenAtRetrying(top->fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0) {
            SetErrorForPath(errno, rootPath);
            return INVALID_HANDLE_VALUE;
        }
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
