/*
 * Relies on flock: the lock lasts as long as the descriptor in m_fd stays open. Take opens the
 * file, locks it, writes the process id and only then keeps the descriptor. Release closes it but
 * leaves the file and its text in place. HolderProcessId reads that text through its own
 * descriptor and takes no lock, so it works while another process holds one.
 */
#include "app/main/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/error_table.h"
#include "platform/system/environment.h"
#include "platform/system/private_folder.h"

std::string InstanceLock::Path() {
    const std::string data = vesku::platform::GetUserFolder(vesku::platform::UserFolder::kData);
    return data.empty() ? std::string() : data + "/instance.lock";
}

InstanceLockState InstanceLock::Take(DWORD* error) {
    if (m_fd >= 0) return InstanceLockState::kHeld;
    const std::string path = Path();
    if (path.empty()) {
        if (error != nullptr) *error = ERROR_PATH_NOT_FOUND;
        return InstanceLockState::kUnavailable;
    }
    vesku::platform::MakeMissingFolders(path.substr(0, path.rfind('/')));
    int fd;
    do {
        // There is no O_TRUNC here, because a start that finds the lock busy would otherwise wipe
        // the holder's id. O_NOFOLLOW makes the open fail when the file itself is a symbolic link.
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (error != nullptr) *error = vesku::platform::ErrnoToError(errno);
        return InstanceLockState::kUnavailable;
    }
    int locked;
    do {
        locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        // Saved first, since close may change errno.
        const int code = errno;
        close(fd);
        if (code == EWOULDBLOCK) return InstanceLockState::kBusy;
        if (error != nullptr) *error = vesku::platform::ErrnoToError(code);
        return InstanceLockState::kUnavailable;
    }
    // Who holds it, for the log line of the starts that hand over to it (without it they name no process).
    const std::string id = std::to_string(getpid());
    // Emptied before writing: "123" written over "45678" would read back as 12378. A failure here
    // does not cost the lock.
    [[maybe_unused]] const bool noted =
        ftruncate(fd, 0) == 0 && pwrite(fd, id.data(), id.size(), 0) == static_cast<ssize_t>(id.size());
    m_fd = fd;
    return InstanceLockState::kHeld;
}

DWORD InstanceLock::HolderProcessId() {
    const int fd = open(Path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    char text[16] = {};
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    close(fd);
    DWORD id = 0;
    // The bound ends the loop after nine digits, so 999999999 is the largest result. A failed read
    // gives -1 and leaves the id 0.
    for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9' && id < 100000000u; ++i)
        id = id * 10 + DWORD(text[i] - '0');
    return id;
}

void InstanceLock::Release() {
    if (m_fd < 0) return;
    close(m_fd);
    m_fd = -1;
}
