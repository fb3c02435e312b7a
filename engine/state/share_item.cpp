/*
 * Turns a share path into a held folder plus a name in it, from which the access path for later
 * file calls is made. The text is checked first and, for a single item, split into folder and
 * name; Walk then opens the folder beneath the root, and Reach fills in the item. OpenBeside skips
 * the walk when its sibling already holds the same folder. A failed open leaves the item closed.
 */
#include "engine/state/share_item.h"

#include "engine/state/engine_paths.h"
#include "platform/base/handle.h"
#include "platform/base/last_error.h"
#include "platform/files/file_beneath.h"

namespace {

// The structural half of the confinement check: not absolute, no empty, "." or ".." component, no
// NUL (which would cut the path short on its way to the system). Names the account's other computers
// cannot hold are the sync rules' business, not the walk's: the engine's own temporary files begin
// with '.'.
bool IsWalkable(const FSSharePath& path) {
    if (path.root.IsEmpty() || path.root[0] != u'/') return false;
    const TJUXStringW& relative = path.relative;
    int32_t length = relative.GetLength();
    int32_t start = 0;
    // Runs one step past the end so that the last component is checked too; an empty text skips
    // the loop and passes. For "real/" the slash at 4 sets start to 5, and the step at 5 finds n =
    // 0 and refuses.
    for (int32_t i = 0; i <= length && length > 0; ++i) {
        if (i < length && relative[i] == 0) return false;
        if (i < length && relative[i] != u'/') continue;
        int32_t n = i - start;
        if (n == 0) return false;
        if (relative[start] == u'.' && (n == 1 || (n == 2 && relative[start + 1] == u'.'))) return false;
        start = i + 1;
    }
    return true;
}

}  // namespace

TJUXStringW FSSharePath::full() const { return JoinPath(root, relative); }

bool FSSharePath::parent(FSSharePath& out) const {
    if (relative.IsEmpty()) return false;
    TJUXStringW up;
    out.root = root;
    out.relative = GetParentPath(relative, up) ? up : TJUXStringW();
    return true;
}

FSShareItem::HeldFolder::~HeldFolder() { CloseHandle(handle); }

FSShareItem::~FSShareItem() { Close(); }

void FSShareItem::Close() {
    m_folder.reset();
    m_path = FSSharePath();
    m_folderPath = TJUXStringW();
    m_name = TJUXStringW();
    m_access = TJUXStringW();
}

bool FSShareItem::Reach(std::shared_ptr<HeldFolder> held, const TJUXStringW& folder, const TJUXStringW& name) {
    // Asked for before any field is written, so a failure leaves the item closed, as its callers
    // made it.
    std::u16string access = FolderEntryPath(held->handle, name.CStr());
    if (access.empty()) return false;
    m_folder = std::move(held);
    m_folderPath = folder;
    m_name = name;
    m_access = TJUXStringW(access.c_str(), static_cast<int32_t>(access.size()));
    return true;
}

bool FSShareItem::Walk(const TJUXStringW& root, const TJUXStringW& folder, const TJUXStringW& name) {
    HANDLE handle = OpenFolderBeneath(root.CStr(), folder.IsEmpty() ? u"" : folder.CStr());
    if (handle == INVALID_HANDLE_VALUE) return false;
    auto held = std::make_shared<HeldFolder>(handle);
    if (Reach(held, folder, name)) return true;
    // Dropping held closes the folder, which may overwrite the last error, so the error from Reach
    // is saved first and put back.
    DWORD error = GetLastError();
    held.reset();
    SetLastError(error);
    return false;
}

bool FSShareItem::Split(const FSSharePath& path, TJUXStringW& folder, TJUXStringW& name) {
    if (!IsWalkable(path)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    if (path.relative.IsEmpty()) {
        folder = TJUXStringW();
        name = TJUXStringW(u".");
        return true;
    }
    GetFileName(path.relative, name);
    // "real/inner.txt" gives folder "real" and name "inner.txt"; "a.txt" has no parent, so its
    // folder is empty, meaning the root.
    if (!GetParentPath(path.relative, folder)) folder = TJUXStringW();
    return true;
}

bool FSShareItem::Open(const FSSharePath& path) {
    Close();
    TJUXStringW folder;
    TJUXStringW name;
    if (!Split(path, folder, name) || !Walk(path.root, folder, name)) return false;
    m_path = path;
    return true;
}

bool FSShareItem::OpenBeside(const FSShareItem& sibling, const FSSharePath& path) {
    TJUXStringW folder;
    TJUXStringW name;
    if (!Split(path, folder, name)) {
        Close();
        return false;
    }
    // The share folder's text is compared as given: two spellings of one folder just walk again.
    if (!sibling.isOpen() || &sibling == this || !(sibling.m_path.root == path.root) ||
        !(sibling.m_folderPath == folder)) {
        return Open(path);
    }
    // Both items now own the one handle, so closing either leaves the other usable.
    std::shared_ptr<HeldFolder> held = sibling.m_folder;
    Close();
    if (!Reach(std::move(held), folder, name)) return false;
    m_path = path;
    return true;
}

bool FSShareItem::OpenFolder(const FSSharePath& path) {
    Close();
    if (!IsWalkable(path)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    // The whole relative path is the folder here, so its last component is opened by the walk too,
    // and a link there is refused. An entry later opened beside this item, such as "real/x" beside
    // "real", finds the same folder path and shares the handle.
    if (!Walk(path.root, path.relative, TJUXStringW(u"."))) return false;
    m_path = path;
    return true;
}
