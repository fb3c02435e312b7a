// Items inside a share, reached without following a symbolic link: the one confinement walk under
// every engine file operation on a share's items (engine/state/fs_file.h, FileDigest, FileState).
//
// Model: an item of a share is named by an FSSharePath: the share's folder (the root, an absolute
// path the share registry holds; the user chose it, so links in the root's own path are followed)
// and a path relative to it. FSShareItem::Open checks the relative text (not absolute, no empty,
// "." or ".." component, no NUL; the names themselves are the sync rules' business, since the
// engine's own temporary files begin with '.'; paths from outside pass IsConfinedRelativePath at
// their boundary before they get here), then walks
// from the root one component at a time, each opened without following a link and held
// (platform/files/file_beneath.h), to the folder that holds the item. Operations then reach the item
// through that held folder (accessPath): a component swapped for a link after the walk cannot
// redirect them, they act inside the folder the walk checked, or fail.
//
// The item itself (the last component) is not followed either: the operations act on a link as the
// link (its attributes, moving or deleting it) and refuse to open, read or change what it points to.
// A link to a folder inside the share is refused on the way like any other: it is never followed.
//
// Errors (GetLastError after a failed Open): ERROR_INVALID_NAME for a path that fails the text
// check (or a root that is not absolute), ERROR_STOPPED_ON_SYMLINK for a symbolic link on the way, ERROR_PATH_NOT_FOUND
// for a folder on the way that is missing or is no folder, others as the system gives them.
//
// One operation, one walk: an operation that makes several calls on an item (a time, attributes, a
// move) opens it once and makes them all through that item; a second item in the same folder (a
// move's target beside its source) is reached through the folder the first one holds (OpenBeside)
// instead of a second walk. Nothing is held from one operation to the next: the next operation
// walks again, so a link put on the way meanwhile is refused there.
//
// Threads: an FSShareItem belongs to one thread at a time; it holds one descriptor while open
// (shared with the items opened beside it).
#pragma once

#include <memory>

#include "platform/base/types.h"
#include "runtime/text/ref_string.h"

// An item of a share: its share's folder and its path relative to that folder.
struct FSSharePath {
    TJUXStringW root;      // the share's folder, absolute
    TJUXStringW relative;  // '/'-separated below root; empty names the root itself

    // root joined with relative: how logs, the trash and the user name the item.
    TJUXStringW full() const;
    // The item's parent folder, false for the root itself.
    bool parent(FSSharePath& out) const;
};

class FSShareItem {
public:
    FSShareItem() = default;
    ~FSShareItem();
    FSShareItem(const FSShareItem&) = delete;
    FSShareItem& operator=(const FSShareItem&) = delete;

    // Walks to the folder that holds the item (for the root itself: to the root, the item being
    // "."). False with the last error set (see above); any earlier walk is given up first.
    bool Open(const FSSharePath& path);
    // Walks to the item itself, which must be a folder, so that its entries can be listed through
    // accessPath.
    bool OpenFolder(const FSSharePath& path);
    // Opens `path` as Open does; when its folder is the one `sibling` holds (the same share folder
    // and the same folder path below it), through that held folder, without a walk of its own.
    bool OpenBeside(const FSShareItem& sibling, const FSSharePath& path);

    bool isOpen() const { return m_folder != nullptr; }
    // The item as it was opened, for log lines and the trash.
    const FSSharePath& path() const { return m_path; }

    // The path every platform file function takes for the item; valid while the item is open.
    const TJUXStringW& accessPath() const { return m_access; }
    // The held folder (see platform/files/file_beneath.h) and the item's name in it ("." for the folder).
    HANDLE folder() const { return m_folder ? m_folder->handle : nullptr; }
    const TJUXStringW& name() const { return m_name; }

private:
    // The held folder; closed when the last item holding it goes.
    struct HeldFolder {
        explicit HeldFolder(HANDLE h) : handle(h) {}
        ~HeldFolder();
        HeldFolder(const HeldFolder&) = delete;
        HeldFolder& operator=(const HeldFolder&) = delete;
        HANDLE handle;
    };

    bool Walk(const TJUXStringW& root, const TJUXStringW& folder, const TJUXStringW& name);
    bool Reach(std::shared_ptr<HeldFolder> held, const TJUXStringW& folder, const TJUXStringW& name);
    // The folder path (below the root) and the name Open reaches `path` by; false when the path
    // fails the text check (last error set).
    static bool Split(const FSSharePath& path, TJUXStringW& folder, TJUXStringW& name);
    void Close();

    std::shared_ptr<HeldFolder> m_folder;
    FSSharePath m_path;
    TJUXStringW m_folderPath;  // below the root: what the held folder is
    TJUXStringW m_name;
    TJUXStringW m_access;
};
