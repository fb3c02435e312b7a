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

FSShareItem::~FSShareItem() { Close(); }

void FSShareItem::Close() {
    if (m_folder != nullptr) CloseHandle(m_folder);
    m_folder = nullptr;
    m_name = TJUXStringW();
    m_access = TJUXStringW();
}

bool FSShareItem::Walk(const TJUXStringW& root, const TJUXStringW& folder, const TJUXStringW& name) {
    Close();
    HANDLE held = OpenFolderBeneath(root.CStr(), folder.IsEmpty() ? u"" : folder.CStr());
    if (held == INVALID_HANDLE_VALUE) return false;
    std::u16string access = FolderEntryPath(held, name.CStr());
    if (access.empty()) {
        DWORD error = GetLastError();
        CloseHandle(held);
        SetLastError(error);
        return false;
    }
    m_folder = held;
    m_name = name;
    m_access = TJUXStringW(access.c_str(), static_cast<int32_t>(access.size()));
    return true;
}

bool FSShareItem::Open(const FSSharePath& path) {
    Close();
    if (!IsWalkable(path)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    if (path.relative.IsEmpty()) return Walk(path.root, TJUXStringW(), TJUXStringW(u"."));
    TJUXStringW name;
    GetFileName(path.relative, name);
    TJUXStringW folder;
    if (!GetParentPath(path.relative, folder)) folder = TJUXStringW();
    return Walk(path.root, folder, name);
}

bool FSShareItem::OpenFolder(const FSSharePath& path) {
    Close();
    if (!IsWalkable(path)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    return Walk(path.root, path.relative, TJUXStringW(u"."));
}
