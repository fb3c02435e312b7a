#include "engine/state/folder_presence.h"

#include "platform/base/last_error.h"
#include "platform/files/file_operations.h"
#include "platform/files/files.h"

namespace {

// The identity of any item at path, not following a link.
bool ReadIdentity(const TJUXStringW& path, FSFolderIdentity& identity) {
    HANDLE item = CreateFileW(path.CStr(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (item == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool read = GetFileInformationByHandle(item, &info);
    CloseHandle(item);
    if (!read) return false;
    identity.device = info.dwVolumeSerialNumber;
    identity.index = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return true;
}

TJUXStringW ParentOf(const TJUXStringW& path) {
    int32_t end = path.GetLength();
    while (end > 1 && path[end - 1] == u'/') --end;
    int32_t slash = -1;
    for (int32_t i = 0; i < end; ++i) {
        if (path[i] == u'/') slash = i;
    }
    if (slash < 0) return TJUXStringW();
    return slash == 0 ? TJUXStringW(u"/") : path.Mid(0, slash);
}

// Nothing usable stands at the path: gone when its parent is a folder on the device last seen.
FSFolderPresence GoneOrUnreachable(const TJUXStringW& path, const FSFolderIdentity& lastSeen) {
    const TJUXStringW parent = ParentOf(path);
    FSFolderIdentity parentIdentity;
    if (parent.IsEmpty() || !FSReadFolderIdentity(parent, parentIdentity)) return FSFolderPresence::kUnreachable;
    return parentIdentity.device == lastSeen.device ? FSFolderPresence::kGone : FSFolderPresence::kUnreachable;
}

}  // namespace

bool FSReadFolderIdentity(const TJUXStringW& path, FSFolderIdentity& identity) {
    const DWORD attributes = GetFileAttributesW(path.CStr());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return false;
    }
    return ReadIdentity(path, identity);
}

FSFolderPresence FSCheckFolderPresence(const TJUXStringW& path, const FSFolderIdentity& lastSeen) {
    if (path.IsEmpty()) return FSFolderPresence::kUnreachable;
    const DWORD attributes = GetFileAttributesW(path.CStr());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        // ENOENT and ENOTDIR: the name leads nowhere. Anything else (EACCES, EIO, ...) says nothing.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return GoneOrUnreachable(path, lastSeen);
        return FSFolderPresence::kUnreachable;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return GoneOrUnreachable(path, lastSeen);
    }
    FSFolderIdentity identity;
    if (!ReadIdentity(path, identity)) return FSFolderPresence::kUnreachable;
    // Another folder on another device at the same name is a mount point, never the share emptied.
    return identity.device == lastSeen.device ? FSFolderPresence::kPresent : FSFolderPresence::kUnreachable;
}
