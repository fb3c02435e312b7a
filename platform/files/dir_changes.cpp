#include "platform/files/dir_changes.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/base/last_error.h"
#include "platform/files/file_calls.h"
#include "platform/files/files_internal.h"

namespace vesku::platform {
namespace {

using files::NameToWide;
using files::PathToUtf8;
using files::SetErrorForPath;

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_MODIFY |
                                IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr DWORD kRecordHeader = offsetof(FILE_NOTIFY_INFORMATION, FileName);

DWORD RecordSize(size_t nameUnits) {
    return static_cast<DWORD>((kRecordHeader + nameUnits * sizeof(WCHAR) + 3) & ~size_t{3});
}

class DirectoryChanges;

// The one thread that reads every handle's instance. Handles register by id; the poller keeps only
// weak references, so closing a handle never waits for it.
class Poller {
public:
    static Poller& Get() {
        // Never destroyed: its thread runs until the process ends.
        static auto* poller = new Poller;
        return *poller;
    }
    bool Add(int fd, const std::shared_ptr<DirectoryChanges>& changes, uint64_t* id);
    void Remove(int fd, uint64_t id);

private:
    Poller();
    void Run();

    int epoll_ = -1;
    std::mutex mutex_;
    uint64_t next_ = 1;
    std::unordered_map<uint64_t, std::weak_ptr<DirectoryChanges>> handles_;
};

class DirectoryChanges : public KernelObject {
public:
    struct Node {
        int parent;  // -1 for the root
        std::string name;
        // The folder's identity when its watch was set (0: not known): events name folders by
        // where they were, and by the time they are read another folder may stand there.
        dev_t device = 0;
        ino_t inode = 0;
    };

    ~DirectoryChanges() override {
        if (fd_ >= 0) {
            Poller::Get().Remove(fd_, pollerId_);
            FileCalls().close(fd_);
        }
    }

    bool Open(const std::string& root);
    void Register(const std::shared_ptr<DirectoryChanges>& self) {
        std::lock_guard lock(mutex_);
        RegisterLocked(self);
    }
    BOOL Arm(DWORD length, DWORD filter, HANDLE event);
    BOOL Result(LPVOID buffer, DWORD length, DWORD* transferred);
    BOOL Cancel();
    void Drain();
    long Unwatched() {
        std::lock_guard lock(mutex_);
        return unwatched_;
    }
    long Retry(const std::shared_ptr<DirectoryChanges>& self);
    void Information(BY_HANDLE_FILE_INFORMATION* info) const {
        *info = BY_HANDLE_FILE_INFORMATION{};
        info->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
        info->dwVolumeSerialNumber = static_cast<DWORD>(device_);
        info->nFileIndexHigh = static_cast<DWORD>(inode_ >> 32);
        info->nFileIndexLow = static_cast<DWORD>(inode_);
        info->nNumberOfLinks = 1;
    }
    size_t Bytes() {
        std::lock_guard lock(mutex_);
        size_t bytes = 0;
        for (const auto& [wd, node] : nodes_) bytes += sizeof(wd) + sizeof(node) + node.name.capacity() + 16;
        return nodes_.empty() ? 0 : bytes / nodes_.size();
    }

private:
    struct Record {
        DWORD action;
        std::u16string name;
    };

    // Watches `path` (relative name `relative`) and every folder below it; with `report`, what the walk
    // finds is recorded as added. False when no folder stands at `path` (gone, or no folder now).
    // Called with the mutex held (or before registration).
    bool WatchTree(const std::string& path, int parent, const std::string& name, const std::string& relative,
                   bool report);
    long CountFolders(const std::string& path);
    void RegisterLocked(const std::shared_ptr<DirectoryChanges>& self) {
        if (fd_ >= 0 && !Poller::Get().Add(fd_, self, &pollerId_)) {
            // Without the poller nothing would ever be read: count the tree as unwatched.
            FileCalls().close(fd_);
            fd_ = -1;
            nodes_.clear();
            unwatched_ = CountFolders(root_);
        }
    }
    std::string RelativePath(int wd) const;
    // Whether `ancestor` is `wd` or a folder above it, as the watches' names have it.
    bool Within(int wd, int ancestor) const;
    // What stands at `relative` now: 1 the node's own folder, -1 another folder, 0 nothing or unknown.
    int StandsAt(const std::string& relative, const Node& node) const;
    void Add(DWORD action, bool isDirectory, const std::string& relative);
    void ClearRecords() {
        records_.clear();
        recordBytes_ = 0;
        waitingModified_.clear();
    }
    void RemoveTree(int wd);
    void Process(const inotify_event& event, std::unordered_map<uint32_t, int>& movedFrom);
    // Sets every watch's name from the tree as it stands, when events read late no longer fitted it.
    void Rewatch();
    bool Ready() const { return armed_ && (!records_.empty() || overflow_ || rootGone_ || readError_ != 0); }
    void SignalWhenReady() {
        if (Ready() && event_) event_->Signal();
    }

    std::mutex mutex_;
    std::string root_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    int fd_ = -1;
    uint64_t pollerId_ = 0;
    int rootWd_ = -1;
    std::unordered_map<int, Node> nodes_;
    long unwatched_ = 0;
    DWORD filter_ = 0;
    DWORD length_ = 0;  // of the last read; 0 until the first one
    bool armed_ = false;
    bool cancelled_ = false;
    bool overflow_ = false;
    // An event read late named a folder that no longer stands where the watches' names put it.
    bool lost_ = false;
    // Folders (parent's watch, name) an event named that were not there when it was read.
    std::vector<std::pair<int, std::string>> unfound_;
    bool rootGone_ = false;
    int readError_ = 0;
    std::vector<Record> records_;
    DWORD recordBytes_ = 0;
    // Names whose modification record waits in records_ with no later record naming the item or a
    // folder above it: a repeat of that modification says nothing new.
    std::unordered_set<std::u16string> waitingModified_;
    std::shared_ptr<Waitable> event_;
};

Poller::Poller() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ >= 0) std::thread([this] { Run(); }).detach();
}

bool Poller::Add(int fd, const std::shared_ptr<DirectoryChanges>& changes, uint64_t* id) {
    if (epoll_ < 0) return false;
    std::lock_guard lock(mutex_);
    *id = next_++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = *id;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return false;
    handles_.emplace(*id, changes);
    return true;
}

void Poller::Remove(int fd, uint64_t id) {
    std::lock_guard lock(mutex_);
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    handles_.erase(id);
}

void Poller::Run() {
    epoll_event events[16];
    for (;;) {
        const int count = epoll_wait(epoll_, events, 16, -1);
        for (int i = 0; i < count; ++i) {
            std::shared_ptr<DirectoryChanges> changes;
            {
                std::lock_guard lock(mutex_);
                const auto it = handles_.find(events[i].data.u64);
                if (it != handles_.end()) changes = it->second.lock();
            }
            // Our reference may be the last one: the handle then closes here, outside the lock.
            if (changes) changes->Drain();
        }
    }
}

bool DirectoryChanges::Open(const std::string& root) {
    const int fd = FileCalls().open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        const int error = errno;
        // A link or a file where the folder should be.
        if (error == ENOTDIR || error == ELOOP) {
            SetLastError(ERROR_DIRECTORY);
        } else {
            SetErrorForPath(error, root);
        }
        return false;
    }
    struct stat st;
    const bool statted = FileCalls().fstat(fd, &st) == 0;
    const int error = errno;
    FileCalls().close(fd);
    if (!statted) {
        SetErrorForPath(error, root);
        return false;
    }
    root_ = root;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    fd_ = FileCalls().inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0) {
        unwatched_ = CountFolders(root_);
        return true;
    }
    WatchTree(root_, -1, std::string(), std::string(), false);
    return true;
}

long DirectoryChanges::CountFolders(const std::string& path) {
    long count = 1;
    const int fd = FileCalls().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return count;
    DIR* dir = FileCalls().fdopendir(fd);
    if (dir == nullptr) {
        FileCalls().close(fd);
        return count;
    }
    std::vector<std::string> folders;
    while (const dirent* entry = FileCalls().readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat st;
        if (FileCalls().fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            folders.emplace_back(entry->d_name);
        }
    }
    FileCalls().closedir(dir);
    for (const auto& name : folders) count += CountFolders(path + "/" + name);
    return count;
}

bool DirectoryChanges::WatchTree(const std::string& path, int parent, const std::string& name,
                                 const std::string& relative, bool report) {
    const int wd = fd_ < 0 ? -1 : FileCalls().inotify_add_watch(fd_, path.c_str(), kWatchMask);
    if (wd < 0) {
        const int error = errno;
        // Not a folder (any more), a link, vanished or unreadable: nothing there to watch.
        if (fd_ >= 0 && error != ENOSPC && error != ENOMEM) return error != ENOENT && error != ENOTDIR;
        // Without its own watch no folder below could be named: count them all.
        unwatched_ += CountFolders(path);
        return true;
    } else {
        // A folder already watched under another name stands where the event named a new one: the
        // name was taken again before the event was read, or the folder moved back in before its move
        // out was seen. It takes the new place; the walk at the end of the read finds where all are.
        const auto known = nodes_.find(wd);
        if (known != nodes_.end() && (known->second.parent != parent || known->second.name != name)) {
            if (report) lost_ = true;
            // Names read late can put a folder below itself; a loop of names would never end a path.
            if (Within(parent, wd)) {
                lost_ = true;
                return true;
            }
        }
        nodes_[wd] = Node{parent, name};
        if (relative.empty()) rootWd_ = wd;
    }
    const int fd = FileCalls().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return true;
    struct stat self;
    if (FileCalls().fstat(fd, &self) == 0) {
        nodes_[wd].device = self.st_dev;
        nodes_[wd].inode = self.st_ino;
    }
    DIR* dir = FileCalls().fdopendir(fd);
    if (dir == nullptr) {
        FileCalls().close(fd);
        return true;
    }
    std::vector<std::string> folders;
    while (const dirent* entry = FileCalls().readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        std::u16string wide;
        if (!NameToWide(entry->d_name, &wide)) continue;
        struct stat st;
        if (FileCalls().fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const bool isDirectory = S_ISDIR(st.st_mode);
        const std::string childRelative = relative.empty() ? entry->d_name : relative + "/" + entry->d_name;
        if (report) Add(FILE_ACTION_ADDED, isDirectory, childRelative);
        if (isDirectory) folders.emplace_back(entry->d_name);
    }
    FileCalls().closedir(dir);
    // A folder listed here and gone before its watch was set is seen going by this folder's watch.
    for (const auto& child : folders) {
        WatchTree(path + "/" + child, wd, child, relative.empty() ? child : relative + "/" + child, report);
    }
    return true;
}

bool DirectoryChanges::Within(int wd, int ancestor) const {
    size_t steps = 0;
    for (auto it = nodes_.find(wd); it != nodes_.end() && steps <= nodes_.size(); it = nodes_.find(it->second.parent)) {
        if (it->first == ancestor) return true;
        ++steps;
    }
    return false;
}

std::string DirectoryChanges::RelativePath(int wd) const {
    std::vector<const std::string*> parts;
    for (auto it = nodes_.find(wd); it != nodes_.end() && it->second.parent >= 0; it = nodes_.find(it->second.parent)) {
        parts.push_back(&it->second.name);
    }
    std::string path;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (!path.empty()) path += '/';
        path += **it;
    }
    return path;
}

int DirectoryChanges::StandsAt(const std::string& relative, const Node& node) const {
    struct stat st;
    if (node.inode == 0 ||
        FileCalls().fstatat(AT_FDCWD, (root_ + "/" + relative).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
        return 0;
    }
    return st.st_dev == node.device && st.st_ino == node.inode ? 1 : -1;
}

void DirectoryChanges::Add(DWORD action, bool isDirectory, const std::string& relative) {
    if (length_ == 0 || overflow_) return;
    DWORD wanted =
        action == FILE_ACTION_MODIFIED ? 0 : (isDirectory ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME);
    if (wanted != 0 && (filter_ & wanted) == 0) return;
    std::u16string name;
    if (!NameToWide(relative, &name)) return;
    if (action == FILE_ACTION_MODIFIED) {
        // Every write to a file is an event; while one record of it waits, a long download or copy
        // would otherwise fill the buffer with repeats and make the reader look at the whole tree.
        if (waitingModified_.count(name) != 0) return;
    } else {
        // After a record that adds, removes or renames the item (or a folder above it), a later
        // modification is news again and keeps its place after that record.
        waitingModified_.erase(name);
        if (isDirectory) {
            const std::u16string below = name + u'/';
            std::erase_if(waitingModified_, [&](const std::u16string& waiting) { return waiting.starts_with(below); });
        }
    }
    const DWORD size = RecordSize(name.size());
    if (recordBytes_ + size > length_) {
        // Kept changes never grow past what one read can take: the reader looks at the whole tree.
        overflow_ = true;
        ClearRecords();
        return;
    }
    if (action == FILE_ACTION_MODIFIED) waitingModified_.insert(name);
    records_.push_back(Record{action, std::move(name)});
    recordBytes_ += size;
}

void DirectoryChanges::RemoveTree(int wd) {
    std::vector<int> doomed{wd};
    for (size_t i = 0; i < doomed.size(); ++i) {
        for (const auto& [child, node] : nodes_) {
            if (node.parent == doomed[i]) doomed.push_back(child);
        }
    }
    for (int gone : doomed) {
        FileCalls().inotify_rm_watch(fd_, gone);
        nodes_.erase(gone);
    }
}

void DirectoryChanges::Process(const inotify_event& event, std::unordered_map<uint32_t, int>& movedFrom) {
    // The kernel queues the two halves of a move next to each other: a folder's move out is not
    // followed by its move in, and its watches go before anything else is looked at.
    if (!movedFrom.empty() && !((event.mask & IN_MOVED_TO) && movedFrom.count(event.cookie))) {
        for (const auto& [cookie, wd] : movedFrom) RemoveTree(wd);
        movedFrom.clear();
    }
    if (event.mask & IN_Q_OVERFLOW) {
        overflow_ = true;
        ClearRecords();
        return;
    }
    if (event.mask & IN_UNMOUNT) {
        rootGone_ = true;
        return;
    }
    if (event.mask & IN_IGNORED) {
        if (event.wd == rootWd_) rootGone_ = true;
        nodes_.erase(event.wd);
        return;
    }
    if (nodes_.find(event.wd) == nodes_.end()) return;
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // Below the root these are also seen from the parent's side.
        if (event.wd == rootWd_) rootGone_ = true;
        return;
    }
    if (event.len == 0) {
        // The watched folder itself changed (attributes, time).
        if ((event.mask & IN_ATTRIB) && (filter_ & FILE_NOTIFY_CHANGE_ATTRIBUTES) && event.wd != rootWd_) {
            const std::string relative = RelativePath(event.wd);
            if (!relative.empty()) Add(FILE_ACTION_MODIFIED, true, relative);
        }
        return;
    }
    const std::string name(event.name);
    std::u16string wide;
    if (!NameToWide(name, &wide)) return;
    const std::string parent = RelativePath(event.wd);
    const std::string relative = parent.empty() ? name : parent + "/" + name;
    const bool isDirectory = event.mask & IN_ISDIR;
    // A folder that went by this name is not one still to be found there.
    if (isDirectory && (event.mask & (IN_DELETE | IN_MOVED_FROM))) {
        std::erase_if(unfound_, [&](const auto& item) { return item.first == event.wd && item.second == name; });
    }
    if (event.mask & IN_CREATE) {
        Add(FILE_ACTION_ADDED, isDirectory, relative);
        if (isDirectory && !WatchTree(root_ + "/" + relative, event.wd, name, relative, true)) {
            unfound_.emplace_back(event.wd, name);
        }
    } else if (event.mask & IN_DELETE) {
        Add(FILE_ACTION_REMOVED, isDirectory, relative);
    } else if (event.mask & IN_MOVED_FROM) {
        Add(FILE_ACTION_RENAMED_OLD_NAME, isDirectory, relative);
        if (isDirectory) {
            for (const auto& [wd, node] : nodes_) {
                if (node.parent == event.wd && node.name == name) {
                    movedFrom[event.cookie] = wd;
                    break;
                }
            }
        }
    } else if (event.mask & IN_MOVED_TO) {
        Add(FILE_ACTION_RENAMED_NEW_NAME, isDirectory, relative);
        if (isDirectory) {
            const auto moved = movedFrom.find(event.cookie);
            const auto node = moved != movedFrom.end() ? nodes_.find(moved->second) : nodes_.end();
            if (moved != movedFrom.end()) movedFrom.erase(moved);
            // The watch goes with the folder unless another folder stands at the new name now: then the
            // watch was the wrong folder's (a name reused before the events were read), and whatever
            // stands there is watched and listed afresh.
            const int stands = node != nodes_.end() ? StandsAt(relative, node->second) : 0;
            if (stands == -1) lost_ = true;
            if (node != nodes_.end() && stands != -1 && Within(event.wd, node->first)) {
                // The folder's names, read late, would put it below itself.
                lost_ = true;
            } else if (node != nodes_.end() && stands != -1) {
                node->second.parent = event.wd;
                node->second.name = name;
            } else if (!WatchTree(root_ + "/" + relative, event.wd, name, relative, true)) {
                unfound_.emplace_back(event.wd, name);
            }
        }
    } else if (event.mask & IN_ATTRIB) {
        if (filter_ & FILE_NOTIFY_CHANGE_ATTRIBUTES) Add(FILE_ACTION_MODIFIED, isDirectory, relative);
    } else if (event.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
        if (filter_ & FILE_NOTIFY_CHANGE_LAST_WRITE) Add(FILE_ACTION_MODIFIED, isDirectory, relative);
    }
}

void DirectoryChanges::Drain() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0 || readError_ != 0) return;
    alignas(inotify_event) char buffer[16384];
    std::unordered_map<uint32_t, int> movedFrom;
    for (;;) {
        const ssize_t length = FileCalls().read(fd_, buffer, sizeof buffer);
        if (length < 0) {
            if (errno == EAGAIN || errno == EINTR) break;
            // The instance is of no more use; the poller stops looking at it and the reader hears why.
            readError_ = errno;
            Poller::Get().Remove(fd_, pollerId_);
            break;
        }
        if (length == 0) break;
        for (ssize_t offset = 0; offset < length;) {
            // The kernel pads every event to the header's alignment.
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            Process(*event, movedFrom);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    // Folders moved out of the tree: their watches would report changes elsewhere.
    for (const auto& [cookie, wd] : movedFrom) RemoveTree(wd);
    // A folder made or moved in that was not at its path when the event was read, and did not go
    // from there since: a folder above it moved after the event. It stands under its parent's present
    // name, or the names no longer fit the tree.
    for (const auto& [parent, name] : std::exchange(unfound_, {})) {
        if (nodes_.count(parent) == 0) continue;
        const std::string above = RelativePath(parent);
        const std::string relative = above.empty() ? name : above + "/" + name;
        Add(FILE_ACTION_ADDED, true, relative);
        if (!WatchTree(root_ + "/" + relative, parent, name, relative, true)) lost_ = true;
    }
    if (lost_) Rewatch();
    SignalWhenReady();
}

void DirectoryChanges::Rewatch() {
    lost_ = false;
    if (rootGone_) return;
    // Every folder where it stands now: watching one again gives its watch back under its present name.
    std::unordered_map<int, Node> before;
    before.swap(nodes_);
    unwatched_ = 0;
    WatchTree(root_, -1, std::string(), std::string(), false);
    for (const auto& [wd, node] : before) {
        if (nodes_.count(wd) == 0) FileCalls().inotify_rm_watch(fd_, wd);
    }
    // What the records say was seen through the wrong names: the reader looks at the whole tree.
    overflow_ = true;
    ClearRecords();
}

BOOL DirectoryChanges::Arm(DWORD length, DWORD filter, HANDLE event) {
    auto waitable = LookupHandleAs<Waitable>(event);
    if (!waitable || length < RecordSize(1)) {
        SetLastError(waitable ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard lock(mutex_);
    if (rootGone_) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (recordBytes_ > length) {
        overflow_ = true;
        ClearRecords();
    }
    length_ = length;
    filter_ = filter;
    armed_ = true;
    cancelled_ = false;
    // A signal left from before the last result would wake the reader with nothing ready.
    waitable->Reset();
    event_ = std::move(waitable);
    SignalWhenReady();
    return TRUE;
}

BOOL DirectoryChanges::Result(LPVOID buffer, DWORD length, DWORD* transferred) {
    std::lock_guard lock(mutex_);
    if (cancelled_) {
        SetLastError(ERROR_OPERATION_ABORTED);
        return FALSE;
    }
    if (!armed_ || buffer == nullptr || transferred == nullptr || length < length_) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!Ready()) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    armed_ = false;
    event_.reset();
    if (readError_ != 0) {
        files::SetErrorFromErrno(readError_);
        return FALSE;
    }
    *transferred = 0;
    if (!overflow_) {
        auto* bytes = static_cast<unsigned char*>(buffer);
        DWORD offset = 0;
        for (size_t i = 0; i < records_.size(); ++i) {
            const Record& record = records_[i];
            const DWORD size = RecordSize(record.name.size());
            std::memset(bytes + offset, 0, size);
            const DWORD header[3] = {i + 1 < records_.size() ? size : 0, record.action,
                                     static_cast<DWORD>(record.name.size() * sizeof(WCHAR))};
            std::memcpy(bytes + offset, header, sizeof header);
            std::memcpy(bytes + offset + kRecordHeader, record.name.data(), record.name.size() * sizeof(WCHAR));
            offset += size;
        }
        *transferred = offset;
    }
    overflow_ = false;
    ClearRecords();
    return TRUE;
}

BOOL DirectoryChanges::Cancel() {
    std::lock_guard lock(mutex_);
    if (armed_) cancelled_ = true;
    armed_ = false;
    event_.reset();
    ClearRecords();
    overflow_ = false;
    return TRUE;
}

long DirectoryChanges::Retry(const std::shared_ptr<DirectoryChanges>& self) {
    std::lock_guard lock(mutex_);
    if (unwatched_ == 0 || rootGone_) return unwatched_;
    const bool fresh = fd_ < 0;
    if (fresh) {
        fd_ = FileCalls().inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ < 0) return unwatched_;
    }
    unwatched_ = 0;
    // Watching a folder again gives its existing watch back, so a full walk only adds what is missing.
    WatchTree(root_, -1, std::string(), std::string(), false);
    if (fresh) RegisterLocked(self);
    return unwatched_;
}

std::shared_ptr<DirectoryChanges> ChangesFromHandle(HANDLE handle) {
    auto changes = LookupHandleAs<DirectoryChanges>(handle);
    if (!changes) SetLastError(ERROR_INVALID_HANDLE);
    return changes;
}

}  // namespace

bool DirectoryChangesInformation(HANDLE handle, BY_HANDLE_FILE_INFORMATION* information) {
    auto changes = LookupHandleAs<DirectoryChanges>(handle);
    if (!changes) return false;
    changes->Information(information);
    return true;
}

long GetDirectoryChangesUnwatched(HANDLE handle) {
    auto changes = ChangesFromHandle(handle);
    return changes ? changes->Unwatched() : -1;
}

long RetryDirectoryChangeWatches(HANDLE handle) {
    auto changes = ChangesFromHandle(handle);
    if (!changes) return -1;
    return changes->Retry(changes);
}

size_t DirectoryChangesBytesForTesting(HANDLE handle) {
    auto changes = LookupHandleAs<DirectoryChanges>(handle);
    return changes ? changes->Bytes() : 0;
}

}  // namespace vesku::platform

using namespace vesku::platform;

HANDLE CreateDirectoryChangeHandle(LPCWSTR folder) {
    std::string path;
    if (!PathToUtf8(folder, &path)) return INVALID_HANDLE_VALUE;
    auto changes = std::make_shared<DirectoryChanges>();
    if (!changes->Open(path)) return INVALID_HANDLE_VALUE;
    changes->Register(changes);
    HANDLE handle = InsertHandle(changes);
    return handle == nullptr ? INVALID_HANDLE_VALUE : handle;
}

BOOL ReadDirectoryChanges(HANDLE handle, DWORD bufferLength, BOOL watchSubtree, DWORD filter, HANDLE event) {
    auto changes = ChangesFromHandle(handle);
    if (!changes) return FALSE;
    if (!watchSubtree) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return changes->Arm(bufferLength, filter, event);
}

BOOL GetDirectoryChangesResult(HANDLE handle, LPVOID buffer, DWORD bufferLength, DWORD* transferred) {
    auto changes = ChangesFromHandle(handle);
    return changes ? changes->Result(buffer, bufferLength, transferred) : FALSE;
}

BOOL CancelDirectoryChanges(HANDLE handle) {
    auto changes = ChangesFromHandle(handle);
    return changes ? changes->Cancel() : FALSE;
}

DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD length) {
    std::string path;
    if (!PathToUtf8(shortPath, &path)) return 0;
    struct stat st;
    if (FileCalls().fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        SetErrorForPath(errno, path);
        return 0;
    }
    size_t units = 0;
    while (shortPath[units] != 0) ++units;
    if (longPath == nullptr || length <= units) return static_cast<DWORD>(units + 1);
    if (longPath != shortPath) std::memmove(longPath, shortPath, units * sizeof(WCHAR));
    longPath[units] = 0;
    return static_cast<DWORD>(units);
}
