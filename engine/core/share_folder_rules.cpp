#include "engine/core/share_folder_rules.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "engine/state/engine_paths.h"
#include "engine/state/fs_file.h"
#include "platform/base/last_error.h"
#include "platform/files/file_calls.h"
#include "platform/files/files.h"
#include "platform/files/volumes.h"
#include "runtime/log/logger.h"
#include "runtime/system/error.h"

namespace {

constexpr int32_t kMaxCanonicalPath = 260;

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

std::string ToUtf8(const TJUXStringW& text) {
    TJUXStringA narrow = TJUXStringA::ConvertWideUtf8(text);
    return std::string(narrow.CStr(), static_cast<size_t>(narrow.GetLength()));
}

TJUXStringW FromUtf8(const std::string& text) {
    return TJUXStringW::FromUtf8(text.c_str(), static_cast<int64_t>(text.size()));
}

bool Exists(const std::string& path) {
    struct stat st;
    return vesku::platform::FileCalls().fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0;
}

// This computer's system folders: those that exist of a fixed list, the "lib" folders of the root
// (lib, lib32, lib64, libx32, ...) found by listing it.
class DefaultSystemFolders : public IFSSystemFolderProvider {
public:
    bool GetSystemFolders(std::vector<SystemFolder>& folders) override {
        folders.clear();
        std::vector<std::string> programs = {"/bin", "/boot",      "/etc",     "/opt",    "/sbin",
                                             "/usr", "/var/cache", "/var/lib", "/var/log"};
        std::vector<std::string> libs;
        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileW(u"/lib*", &found);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                std::string path(1, '/');
                path.append(ToUtf8(TJUXStringW(found.cFileName)));
                libs.push_back(std::move(path));
            } while (FindNextFileW(find, &found));
            FindClose(find);
        } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
            return false;  // the root could not be listed
        }
        std::sort(libs.begin(), libs.end());
        programs.insert(programs.begin() + 3, libs.begin(), libs.end());
        for (const std::string& path : programs) {
            if (Exists(path)) folders.push_back({FromUtf8(path), kFolderWindows});
        }
        for (const char* path : {"/dev", "/proc", "/run", "/sys"}) {
            if (Exists(path)) folders.push_back({FromUtf8(path), kFolderSystem});
        }
        return true;
    }
};

std::atomic<IFSSystemFolderProvider*> g_provider{nullptr};

struct Identity {
    dev_t dev;
    ino_t ino;
    bool operator==(const Identity&) const = default;
};

bool IdentityOf(const std::string& path, Identity* id) {
    struct stat st;
    if (vesku::platform::FileCalls().fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0) return false;
    *id = Identity{st.st_dev, st.st_ino};
    return true;
}

// The identities of the path and of each of its existing ancestors, the path's own first (when it
// exists). A bind mount shows another folder's identity under a new name: this is how a folder that is
// reached through one is recognised.
std::vector<Identity> ChainOf(std::string path) {
    std::vector<Identity> chain;
    for (;;) {
        Identity id;
        if (IdentityOf(path, &id)) chain.push_back(id);
        if (path == "/") return chain;
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) return chain;
        path.resize(slash == 0 ? 1 : slash);
    }
}

bool Contains(const std::vector<Identity>& chain, const Identity& id) {
    return std::find(chain.begin(), chain.end(), id) != chain.end();
}

// The folder in the forms it is compared in: as written and with its links resolved; with the
// identities of what exists of it.
struct ComparedFolder {
    TJUXStringW written;
    TJUXStringW resolved;
    bool exists = false;
    Identity self{};
    std::vector<Identity> chain;
};

ComparedFolder Compared(const TJUXStringW& path) {
    ComparedFolder folder;
    folder.written = path;
    std::string resolved;
    if (vesku::platform::ResolvePathThroughLinks(ToUtf8(path), &resolved)) {
        folder.resolved = FromUtf8(resolved);
        folder.exists = IdentityOf(resolved, &folder.self);
        folder.chain = ChainOf(resolved);
    } else {
        folder.resolved = path;
    }
    return folder;
}

// Whether one of the two is, contains or lies inside the other, by text in either form or by identity.
bool Overlap(const ComparedFolder& a, const ComparedFolder& b) {
    for (const TJUXStringW* x : {&a.written, &a.resolved}) {
        for (const TJUXStringW* y : {&b.written, &b.resolved}) {
            if (PathIsSelfOrAncestor(*x, *y) || PathIsSelfOrAncestor(*y, *x)) return true;
        }
    }
    return (b.exists && Contains(a.chain, b.self)) || (a.exists && Contains(b.chain, a.self));
}

bool IsBlank(const std::u16string& component) {
    return std::all_of(component.begin(), component.end(), [](char16_t c) { return c == u' '; });
}

}  // namespace

TJUXStringW ShareErrorInfo::GetConflictName(ShareErrorInfo& info) { return info.TextArgs[0]; }

IFSSystemFolderProvider& FSSystemFolderProvider() {
    static DefaultSystemFolders* defaults = new DefaultSystemFolders;
    IFSSystemFolderProvider* installed = g_provider.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : *defaults;
}

IFSSystemFolderProvider* FSSetSystemFolderProvider(IFSSystemFolderProvider* provider) {
    return g_provider.exchange(provider, std::memory_order_acq_rel);
}

bool IsPathSeparator(WCHAR c) { return c == u'/' || c == u'\\'; }

bool PathIsSelfOrAncestor(const TJUXStringW& a, const TJUXStringW& b) {
    if (a.IsEmpty() || b.IsEmpty()) return false;
    const WCHAR* p = a.CStr();
    const WCHAR* q = b.CStr();
    for (;;) {
        bool separatorA = false;
        bool separatorB = false;
        while (*p != 0 && IsPathSeparator(*p)) {
            ++p;
            separatorA = true;
        }
        while (*q != 0 && IsPathSeparator(*q)) {
            ++q;
            separatorB = true;
        }
        if (*p == 0) return *q == 0 || separatorB;
        if (*q == 0) return false;
        if (separatorA != separatorB || *p != *q) return false;
        ++p;
        ++q;
    }
}

bool CanonicalizePath(TJUXStringW& out, const TJUXStringW& path) {
    out = TJUXStringW();
    const int32_t length = path.GetLength();
    if (length == 0 || length > kMaxCanonicalPath || path[0] != u'/') return false;
    std::vector<std::u16string> parts;
    const std::u16string_view text(path.CStr(), static_cast<size_t>(length));
    size_t i = 0;
    while (i < text.size()) {
        size_t end = text.find(u'/', i);
        if (end == std::u16string_view::npos) end = text.size();
        const std::u16string_view part = text.substr(i, end - i);
        i = end + 1;
        if (part.empty() || part == u".") continue;
        if (part == u"..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.emplace_back(part);
    }
    std::u16string canonical;
    for (const std::u16string& part : parts) {
        if (IsBlank(part)) continue;
        canonical += u'/';
        canonical += part;
    }
    if (canonical.empty()) canonical.push_back(u'/');
    TJUXStringW result(canonical.c_str(), static_cast<int64_t>(canonical.size()));
    if (!IsPathSyncable(result)) return false;
    out = result;
    return true;
}

bool CheckShareableFolder(const TJUXStringW& path, int32_t& reason) {
    reason = kFolderNoObjection;
    if (!IsFileSyncable(path)) {
        reason = kFolderNotSyncable;
        return false;
    }
    if (FileExists(path) && !IsDirectory(path)) {
        reason = kFolderIsFile;
        return false;
    }
    std::vector<SystemFolder> systemFolders;
    if (!FSSystemFolderProvider().GetSystemFolders(systemFolders)) {
        JUXLog(Logger(), JUX_LOG_ERROR, u"UI", u"UI", u"::GetSystemWindowsDirectoryW() failed: %ls.",
               JUXGetErrorText(GetLastError()));
        reason = kFolderSystemUnknown;
        return false;
    }
    const ComparedFolder folder = Compared(path);
    for (const SystemFolder& system : systemFolders) {
        if (Overlap(folder, Compared(system.Path))) {
            reason = system.Reason;
            return false;
        }
    }
    switch (GetDriveTypeW(path.CStr())) {
        case DRIVE_REMOVABLE:
        case DRIVE_FIXED:
        case DRIVE_REMOTE:
        case DRIVE_RAMDISK:
            return true;
        default:
            reason = kFolderDriveType;
            return false;
    }
}

TJUXStringW ShareActionErrorText(const ShareErrorInfo& info) {
    if (info.Result == ER_Success) return TJUXStringW();
    switch (info.Kind) {
        case ShareErrorInfo::kInstall:
            return TJUXStringW(u"Could not install Vesku");
        case ShareErrorInfo::kJoin:
            return TJUXStringW(u"Could not join to vesku");
        case ShareErrorInfo::kCreate:
            return TJUXStringW(u"Could not create vesku");
        default:
            return TJUXStringW();
    }
}

TJUXStringW ShareFolderReasonText(ShareErrorInfo& info) {
    switch (info.Reason) {
        case kFolderIsFile:
            return TJUXStringW(u"Only folders can be veskus.");
        case kFolderWindows:
        case kFolderSystem:
            return TJUXStringW(u"Windows or System folders can't be veskus.");
        case kFolderLibrary:
        case kFolderApplications:
            return TJUXStringW(u"Library and Applications folders can't be veskus.");
        default:
            break;
    }
    TJUXStringW text;
    switch (info.Result) {
        case ER_PathIsAlreadyShared:
            return TJUXStringW(u"The folder you chose is already a vesku.");
        case ER_PathHasAVesku:
            text.Format(
                u"A new vesku cannot contain an existing vesku.\nThe folder you chose contains the vesku \"%ls\".",
                ShareErrorInfo::GetConflictName(info).CStr());
            return text;
        case ER_PathIsUnderAVesku:
            text.Format(u"The folder you chose is already in the vesku \"%ls\".",
                        ShareErrorInfo::GetConflictName(info).CStr());
            return text;
        default:
            break;
    }
    if (info.Kind == ShareErrorInfo::kJoin || info.Kind == ShareErrorInfo::kCreate) {
        return TJUXStringW(u"The folder you chose cannot be made into a vesku.");
    }
    return ShareActionErrorText(info);
}

TJUXStringW ShareErrorText(int32_t result) {
    switch (result) {
        case ER_DB_Operation:
            return TJUXStringW(u"Database error");
        case ER_No_such_share:
        case ER_CentralDBError:
            return TJUXStringW(u"The folder may have been deleted on another computer.");
        case ER_No_AuthCode_in_registry:
            return TJUXStringW(u"Something went wrong. Please reinstall Vesku.");
        case ER_General:
            return TJUXStringW(u"Unknown error.");
        case ER_PathIsAlreadyShared:
            return TJUXStringW(u"The folder you chose is already a vesku.");
        case ER_ProblemWithFolderToShare:
            return TJUXStringW(u"Could not create vesku.");
        case ER_GWDisconnected:
        case ER_TimeOut:
            return TJUXStringW(u"Network error. Check your Internet connection.");
        case ER_PathHasAVesku:
            return TJUXStringW(u"The folder you chose contains the vesku \"{0}\".");
        case ER_PathIsUnderAVesku:
            return TJUXStringW(u"The folder you chose is already in the vesku \"{0}\".");
        default:
            return TJUXStringW();
    }
}
