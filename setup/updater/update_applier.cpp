/*
 * Installs a downloaded update from the update folder into the application folder and can undo it.
 * The calls go Initialize, LoadVersionInfo, ApplyFiles, then Rollback or Cleanup, with m_state as
 * the gate: 0 is nothing loaded, 1 is a checked list ready to apply, 2 is applied but not yet
 * final. Old files move to the backup folder, and each move or addition is noted first in
 * m_journal and then in m_done, so a failed run is rolled back at once and an interrupted one can
 * be settled at the next start. If the backup and application folders are the same, there are no
 * backups and no journal.
 */
#include "setup/updater/update_applier.h"

#include "engine/state/fs_file.h"
#include "platform/base/handle.h"
#include "platform/base/last_error.h"
#include "platform/files/copy_file.h"
#include "platform/files/file_operations.h"
#include "platform/files/files.h"
#include "runtime/io/file.h"
#include "runtime/system/error.h"
#include "setup/updater/update_files.h"

namespace {

// The stored document is ours, but a file of any size must not be read whole into memory.
constexpr DWORD kMaxVersionInfoBytes = 16u << 20;
// Ten attempts have nine pauses of 500 ms between them, so MoveToBackup waits about 4.5 seconds
// for a locked file before it gives up.
constexpr int kMoveAttempts = 10;
constexpr DWORD kMoveRetryMs = 500;

bool Exists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool IsFolder(const std::u16string& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Success is judged by looking again, not by the result of the creation call: a folder that
// something else made meanwhile is accepted, and a plain file at `path` is not.
bool MakeFolders(const std::u16string& path) {
    if (IsFolder(path)) return true;
    CreateDirectoryRecursive(TJUXStringW(path.c_str()));
    return IsFolder(path);
}

// Trailing slashes are dropped first: "/a/b/" gives "/a", "/a" gives "/", and a name without a
// slash gives an empty string, which callers treat as not found. For an empty path, end - 1 wraps
// to the largest value, which rfind takes as a search from the end.
std::u16string ParentOf(const std::u16string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == u'/') --end;
    size_t slash = path.rfind(u'/', end - 1);
    if (slash == std::u16string::npos) return std::u16string();
    return slash == 0 ? u"/" : path.substr(0, slash);
}

void ClearReadOnly(const std::u16string& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
}

const char* ErrorText(DWORD error) { return JUXGetErrorTextA(JUXMapWin32Error(error)); }

}  // namespace

// Tries the plain name, then "_1", "_2" and so on up to "_99999", which keeps the backups of an
// earlier run apart from this one's. A failure to create the folder is not reported here;
// Initialize checks the folder again.
std::u16string JUXUpdaterChooseBackupFolder(const std::u16string& updateFolder) {
    std::u16string base =
        JUXUpdaterJoin(updateFolder, u"backup_" + JUXUpdaterWide(std::to_string(kJUXUpdaterVersionBuild)));
    std::u16string candidate = base;
    for (int n = 1; Exists(candidate) && n <= 99999; ++n) {
        candidate = base + u"_" + JUXUpdaterWide(std::to_string(n));
    }
    if (!Exists(candidate)) MakeFolders(candidate);
    return candidate;
}

// Only the pointer to the anchors is kept, so the array must stay alive as long as LoadVersionInfo
// may be called. A null `anchors` selects ReadVerifiedVersionInfo, which is given no list.
CJUXUpdateApplierImpl::CJUXUpdateApplierImpl(IJUXUpdaterClient* client, const char* const* anchors, size_t anchorCount)
    : CJUXUpdaterCore(client), m_anchors(anchors), m_anchorCount(anchorCount) {
    name = TJUXStringW(u"Applier");
    // The new executable is one of the files it installs.
    setUpdateApplier(true);
}

// Destroying the object after a successful ApplyFiles makes the update final, as Cleanup deletes
// the backups. In states 0 and 1 Cleanup does nothing.
CJUXUpdateApplierImpl::~CJUXUpdateApplierImpl() { Cleanup(); }

bool CJUXUpdateApplierImpl::Initialize(const std::u16string& updateFolder, const std::u16string& appFolder,
                                       const std::u16string& backupFolder) {
    CJUXUpdaterOperationScope scope(this);
    return InitializeIn(scope.operation(), updateFolder, appFolder, backupFolder);
}

// Takes the operation from the caller so that LoadVersionInfo can call it inside its own scope.
// Empty arguments choose defaults: the running module's folder for the update, the parent of the
// update folder for the application, and a ".bak" folder below the update folder for backups. The
// members are set only once all checks have passed.
bool CJUXUpdateApplierImpl::InitializeIn(JUXUpdaterOperation& op, const std::u16string& updateFolder,
                                         const std::u16string& appFolder, const std::u16string& backupFolder) {
    if (m_state != 0) return false;
    // Leaves m_updateFolder empty after a failed attempt, which makes LoadVersionInfo try the
    // default folders. A null `text` reports nothing, for an abort or where the caller reports a
    // formatted message itself.
    auto fail = [&](const char* text, const std::u16string& path) {
        m_updateFolder.clear();
        m_appFolder.clear();
        m_backupFolder.clear();
        if (text != nullptr) {
            ReportError(op, JUX_E_UNEXPECTED, kJUXUpdaterErrorNotInitialized, path.c_str(), true, "%s", text);
        }
        return false;
    };
    std::u16string update = updateFolder;
    if (update.empty()) {
        TJUXStringW module;
        if (JUXGetModulePath(module) == 0) update = ParentOf(module.CStr());
    }
    if (update.empty() || !IsFolder(update)) return fail("Could not determine update directory.", update);
    if (TestAbort(op)) return fail(nullptr, update);
    std::u16string app = appFolder.empty() ? ParentOf(update) : appFolder;
    if (app.empty() || !IsFolder(app)) return fail("Could not determine application directory.", app);
    if (TestAbort(op)) return fail(nullptr, app);
    std::u16string backup = backupFolder;
    if (backup.empty()) {
        // Version numbers 1, 0 and 10964 would give "1-00-10964.bak": the middle one is padded to
        // two digits.
        char name[64];
        JUXFormatA(name, sizeof name, "%u-%2.2u-%u.bak", m_versionNumbers[0], m_versionNumbers[1], m_versionNumbers[2]);
        backup = JUXUpdaterJoin(update, JUXUpdaterWide(name));
    }
    if (!MakeFolders(backup)) return fail("Could not determine backup directory.", backup);
    if (TestAbort(op)) return fail(nullptr, backup);
    if (update == app) {
        fail(nullptr, update);
        ReportError(op, JUX_E_UNEXPECTED, kJUXUpdaterErrorNotInitialized, update.c_str(), true,
                    "Application and update directories are the same: \"%s\".", JUXUpdaterNarrow(update).c_str());
        return false;
    }
    if (update == backup) {
        fail(nullptr, update);
        ReportError(op, JUX_E_UNEXPECTED, kJUXUpdaterErrorNotInitialized, update.c_str(), true,
                    "Backup and update directories are the same: \"%s\".", JUXUpdaterNarrow(update).c_str());
        return false;
    }
    if (app == backup) JUXUpdaterLog(this, 6, "Backup disabled.");
    m_updateFolder = update;
    m_appFolder = app;
    m_backupFolder = backup;
    return true;
}

bool CJUXUpdateApplierImpl::LoadVersionInfo() {
    CJUXUpdaterOperationScope scope(this);
    JUXUpdaterOperation& op = scope.operation();
    // A repeated load is allowed before ApplyFiles but not in state 2, where Rollback or Cleanup
    // still needs the lists. The state drops to 0 first, so a load that fails cannot leave an
    // older list ready to apply.
    if (m_state != 0 && m_state != 1) return false;
    m_state = 0;
    if (m_updateFolder.empty() && !InitializeIn(op, u"", u"", u"")) {
        ReportError(op, JUX_E_UNEXPECTED, kJUXUpdaterErrorNotInitialized, nullptr, true,
                    "Directories could not be created.");
        return false;
    }
    const std::u16string path = JUXUpdaterJoin(m_updateFolder, u"version_sha.txt");
    const std::string narrow = JUXUpdaterNarrow(path);
    HANDLE file = INVALID_HANDLE_VALUE;
    // A true result from ReportError means try again, so the loop lasts until the file opens or
    // the report declines. The error code is taken before reporting, which could change it.
    for (;;) {
        file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE) break;
        DWORD error = GetLastError();
        if (!ReportError(op, JUXMapWin32Error(error), kJUXUpdaterErrorOpenVersionInfo, path.c_str(), false,
                         "Could not %s file \"%s\": %s.", "open", narrow.c_str(), ErrorText(error))) {
            ReportError(op, JUXMapWin32Error(error), kJUXUpdaterErrorOpenVersionInfo, path.c_str(), true,
                        "Failed opening version info file \"%s\": %s.", narrow.c_str(), ErrorText(error));
            return false;
        }
    }
    DWORD high = 0;
    DWORD size = GetFileSize(file, &high);
    std::string document;
    // INVALID_FILE_SIZE is also a possible low half of a real size, so it counts as a failure only
    // with an error set. A nonzero high half means 4 GiB or more and is refused, like any size
    // above 16 MiB.
    bool read = !(size == INVALID_FILE_SIZE && GetLastError() != 0) && high == 0 && size <= kMaxVersionInfoBytes;
    if (read) {
        document.resize(size);
        DWORD done = 0;
        // One ReadFile may return less than asked for. A read of zero bytes before `size` is
        // reached, as when the file has shrunk, counts as a failure; otherwise the loop would not
        // end.
        while (read && done < size) {
            DWORD count = 0;
            read = ReadFile(file, document.data() + done, size - done, &count, nullptr) && count > 0;
            done += count;
        }
    }
    DWORD readError = GetLastError();
    CloseHandle(file);
    if (!read) {
        ReportError(op, JUXMapWin32Error(readError), kJUXUpdaterErrorReadVersionInfo, path.c_str(), true,
                    "Could not read \"%s\": %s.", narrow.c_str(), ErrorText(readError));
        return false;
    }
    m_deletes.clear();
    m_attributes.clear();
    ClearFileState();
    m_applierName.clear();

    // Only the text that verification hands back is parsed, not the raw document, and an empty
    // result is treated as an error below.
    std::string content = m_anchors == nullptr ? ReadVerifiedVersionInfo(document, op)
                                               : ReadVerifiedVersionInfoWith(document, op, m_anchors, m_anchorCount);
    bool accepted = false;
    bool equal = false;
    CJUXUpdaterVersionParser version(&accepted, &equal, true);
    CJUXUpdaterStringParser applier(&m_applierName, true);
    CJUXUpdaterFileInfoParser files(&m_records);
    CJUXUpdaterFileAttrParser attributes(&m_attributes);
    CJUXUpdaterDeleteParser deletes(&m_deletes);
    const JUXUpdaterKeyParser keys[] = {{"Version", &version},
                                        {"Applier", &applier},
                                        {"File", &files},
                                        {"File-attributes", &attributes},
                                        {"Delete", &deletes}};
    if (content.empty() || !ParseVersionInfo(op, content, keys, std::size(keys))) {
        ReportError(op, JUX_E_UNEXPECTED, kJUXUpdaterErrorParse, path.c_str(), true, "Could not parse version info.");
        return false;
    }
    if (!accepted) {
        ReportError(op, JUX_E_UNEXPECTED, kJUXUpdaterErrorParse, path.c_str(), true,
                    "Version in version info does not correspond to the update applier version.");
        return false;
    }
    if (!CheckFileList(op, m_appFolder, m_updateFolder, m_applierName)) {
        ReportError(op, JUX_E_UNEXPECTED, kJUXUpdaterErrorFileList, nullptr, true, "File list checking failed.");
        return false;
    }
    if (filesToDownload() > 0) {
        ReportError(op, JUX_E_UNEXPECTED, kJUXUpdaterErrorFileList, nullptr, true,
                    "Some of the files have not yet been downloaded (%llu files), skipping installation.",
                    static_cast<unsigned long long>(filesToDownload()));
        return false;
    }
    m_state = 1;
    return true;
}

// Without MOVEFILE_REPLACE_EXISTING the move fails when the backup path is taken, which is why
// CopyRecord deletes an old backup beforehand. Each attempt moves, clears the read-only flags and
// moves again. Only access-denied and sharing errors are waited out; others return at once. The
// error is set again at the end for the caller to read.
bool CJUXUpdateApplierImpl::MoveToBackup(const std::u16string& target, const std::u16string& backup) {
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(target.c_str(), backup.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
        ClearReadOnly(target);
        ClearReadOnly(backup);
        if (MoveFileExW(target.c_str(), backup.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
        DWORD error = GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt >= kMoveAttempts) {
            SetLastError(error);
            return false;
        }
        Sleep(kMoveRetryMs);
    }
}

// An installed file needs parent folders only in the backup folder, since its own folder is there
// already; a new file needs them in the application folder. After a false return, ApplyFiles rolls
// back what m_done holds, including the steps this call had finished.
bool CJUXUpdateApplierImpl::CopyRecord(JUXUpdaterOperation& op, size_t index, bool backups) {
    const JUXUpdaterFileRecord& record = m_records[index];
    const std::string localNarrow = JUXUpdaterLocalPath(record.name);
    const std::u16string local = JUXUpdaterWide(localNarrow);
    JUXUpdaterLog(this, 6, "Updating file: %s.", localNarrow.c_str());
    if (record.appHas) {
        if (!JUXUpdaterCreateParents(m_backupFolder, local)) {
            ReportError(op, JUXMapWin32Error(GetLastError()), kJUXUpdaterErrorCreateFolder, nullptr, true,
                        "Creation of backup directory failed.");
            return false;
        }
    } else if (!JUXUpdaterCreateParents(m_appFolder, local)) {
        ReportError(op, JUXMapWin32Error(GetLastError()), kJUXUpdaterErrorCreateFolder, nullptr, true,
                    "Creation of target directory failed.");
        return false;
    }
    if (TestAbort(op)) return false;
    const std::u16string target = JUXUpdaterJoin(m_appFolder, local);
    if (backups && record.appHas) {
        const std::u16string backup = JUXUpdaterJoin(m_backupFolder, local);
        CJUXFile::Delete(backup.c_str(), true);
        // Journaled before the move: whoever finds the journal knows where the old file went.
        bool ok = m_journal.AppendMoved(localNarrow);
        if (ok) m_done.push_back({'m', localNarrow});
        if (!ok || !MoveToBackup(target, backup)) {
            DWORD error = GetLastError();
            ReportError(op, JUXMapWin32Error(error), kJUXUpdaterErrorCopy, target.c_str(), true,
                        "Failed to create backup of file: %s", ErrorText(error));
            return false;
        }
        if (TestAbort(op)) return false;
    } else if (backups) {
        if (!m_journal.AppendAdded(localNarrow)) {
            DWORD error = GetLastError();
            ReportError(op, JUXMapWin32Error(error), kJUXUpdaterErrorCopy, target.c_str(), true,
                        "Failed to update file: %s.", ErrorText(error));
            return false;
        }
        // Kind 'a' has no old file to bring back, so Cleanup passes over it when it deletes
        // backups.
        m_done.push_back({'a', localNarrow});
    }
    // Copied, not moved, so the update folder still holds the file after a roll-back; Cleanup
    // deletes it after success. FALSE lets the copy overwrite, which is needed when backups are
    // off and the old file is still in place.
    if (!CopyFileW(JUXUpdaterJoin(m_updateFolder, local).c_str(), target.c_str(), FALSE)) {
        DWORD error = GetLastError();
        ReportError(op, JUXMapWin32Error(error), kJUXUpdaterErrorCopy, target.c_str(), true,
                    "Failed to update file: %s.", ErrorText(error));
        return false;
    }
    return !TestAbort(op);
}

// Changes are applied one at a time to freshly read attributes: from 0x21, clearing 0x01 gives
// 0x20. A missing file ends only its own entry, and a change that cannot be made does not fail the
// run.
void CJUXUpdateApplierImpl::ApplyAttributes() {
    for (const JUXUpdaterFileAttributes& entry : m_attributes) {
        const std::u16string path = JUXUpdaterJoin(m_appFolder, JUXUpdaterWide(JUXUpdaterLocalPath(entry.name)));
        for (const JUXUpdaterAttributeChange& change : entry.changes) {
            DWORD attributes = GetFileAttributesW(path.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES) break;
            attributes = change.set ? attributes | change.attribute : attributes & ~change.attribute;
            SetFileAttributesW(path.c_str(), attributes);
        }
    }
}

// A deleted file goes into the backup folder like a replaced one, so a roll-back brings it back; Cleanup
// removes it with the other backups.
void CJUXUpdateApplierImpl::MoveDeletedFiles(bool backups) {
    for (const std::string& name : m_deletes) {
        const std::string localNarrow = JUXUpdaterLocalPath(name);
        const std::u16string local = JUXUpdaterWide(localNarrow);
        const std::u16string target = JUXUpdaterJoin(m_appFolder, local);
        DWORD attributes = GetFileAttributesW(target.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        if (!backups) {
            CJUXFile::Delete(target.c_str(), true);
            continue;
        }
        // A file this run replaced already has its backup there; the old one must not be lost.
        if (m_handled.count(localNarrow) != 0) continue;
        const std::u16string backup = JUXUpdaterJoin(m_backupFolder, local);
        // An occupied backup path means the file is not deleted, since the move would not replace
        // what is there. Like the other skips in this loop, it does not fail the update.
        if (Exists(backup) || !JUXUpdaterCreateParents(m_backupFolder, local)) continue;
        if (!m_journal.AppendMoved(localNarrow)) continue;
        m_done.push_back({'m', localNarrow});
        m_handled.insert(localNarrow);
        MoveToBackup(target, backup);
    }
}

// The journal is created before the first file is touched. MarkApplied comes last, after
// CheckFileList has run again and left nothing to copy, so the journal is not marked while a
// listed file still differs. An early false return leaves the finished steps in m_done for
// RollbackIn.
bool CJUXUpdateApplierImpl::ApplyIn(JUXUpdaterOperation& op) {
    const bool backups = m_appFolder != m_backupFolder;
    m_client->Progress(filesToCopy(), 0);
    if (backups && !m_journal.Create(m_backupFolder, m_appFolder, m_updateFolder)) {
        DWORD error = GetLastError();
        ReportError(op, JUXMapWin32Error(error), kJUXUpdaterErrorCopy, m_backupFolder.c_str(), true,
                    "Could not create the update journal in \"%s\": %s.", JUXUpdaterNarrow(m_backupFolder).c_str(),
                    ErrorText(error));
        return false;
    }
    uint64_t copied = 0;
    for (size_t i = 0; i < m_records.size(); ++i) {
        if (!NeedsCopy(i)) continue;
        // A name listed twice is copied once: a second pass would move the new file over the old one's backup.
        if (!m_handled.insert(JUXUpdaterLocalPath(m_records[i].name)).second) continue;
        if (!CopyRecord(op, i, backups)) return false;
        m_client->Progress(filesToCopy(), ++copied);
    }
    ApplyAttributes();
    MoveDeletedFiles(backups);
    if (!CheckFileList(op, m_appFolder, m_updateFolder, m_applierName) || filesToCopy() > 0) return false;
    if (backups && !m_journal.MarkApplied()) {
        DWORD error = GetLastError();
        ReportError(op, JUXMapWin32Error(error), kJUXUpdaterErrorCopy, m_backupFolder.c_str(), true,
                    "Could not write the update journal: %s.", ErrorText(error));
        return false;
    }
    return true;
}

bool CJUXUpdateApplierImpl::ApplyFiles() {
    CJUXUpdaterOperationScope scope(this);
    if (m_state != 1) return false;
    m_done.clear();
    m_handled.clear();
    bool ok = ApplyIn(scope.operation());
    // State 2 is set even on failure, because RollbackIn refuses any other state. The roll-back
    // then sets 0, so another try needs LoadVersionInfo first.
    m_state = 2;
    if (!ok) RollbackIn(scope.operation());
    return ok;
}

// Undoes an ApplyFiles that succeeded, as long as Cleanup has not run. After a failed one the
// roll-back has already happened, and this returns false.
bool CJUXUpdateApplierImpl::Rollback() {
    CJUXUpdaterOperationScope scope(this);
    return RollbackIn(scope.operation());
}

bool CJUXUpdateApplierImpl::RollbackIn(JUXUpdaterOperation&) {
    if (m_state != 2) return false;
    JUXUpdaterLog(this, 5, "Installation failed, restoring original files...");
    bool all = JUXUndoUpdateEntries(m_appFolder, m_backupFolder, m_done, this);
    m_done.clear();
    m_handled.clear();
    if (all) {
        m_journal.Remove();
        // Skipped when both are the same folder, or empty folders of the application itself would
        // be removed.
        if (m_appFolder != m_backupFolder) JUXRemoveEmptyFolders(m_backupFolder);
    } else {
        // The journal stays: the next start tries again what could not be restored now.
        m_journal.Close();
        JUXUpdaterLog(this, 3, "Failed to restore some of the files. Please copy all files from %s into %s manually!",
                      JUXUpdaterNarrow(m_backupFolder).c_str(), JUXUpdaterNarrow(m_appFolder).c_str());
    }
    m_state = 0;
    return all;
}

// Ends the chance to roll back: the backups of replaced and deleted files go, then the journal,
// then the copies in the update folder except the applier's own. A second call finds state 0 and
// returns false, so the destructor adds nothing after an explicit call.
bool CJUXUpdateApplierImpl::Cleanup() {
    if (m_state != 2) return false;
    const bool backups = m_appFolder != m_backupFolder;
    if (backups) {
        for (const JUXUpdateJournalEntry& entry : m_done) {
            if (entry.kind != 'm') continue;
            CJUXFile::Delete(JUXUpdaterJoin(m_backupFolder, JUXUpdaterWide(entry.path)).c_str(), true);
        }
        // Last, so that a cleanup cut short is finished by the next start.
        m_journal.Remove();
        JUXRemoveEmptyFolders(m_backupFolder);
    }
    m_done.clear();
    m_handled.clear();
    for (size_t i = 0; i < m_records.size(); ++i) {
        if (static_cast<int64_t>(i) == applierIndex()) continue;
        const std::u16string copy =
            JUXUpdaterJoin(m_updateFolder, JUXUpdaterWide(JUXUpdaterLocalPath(m_records[i].name)));
        if (Exists(copy)) CJUXFile::Delete(copy.c_str(), true);
    }
    m_state = 0;
    return true;
}
