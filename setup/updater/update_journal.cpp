/*
 * Keeps an update undoable by writing a durable journal while it runs and by settling leftover
 * journals later. The writing side creates the file, takes its lock and syncs each line to disk
 * before reporting success, so a step may begin once its line has been accepted. The recovery side
 * finds backup folders, skips journals whose lock is held, parses the rest, and then either
 * deletes the backups of a finished update or walks the entries backwards to undo an unfinished
 * one. The journal is unlinked after that work has succeeded, because it is the sole record of
 * what is left to undo.
 */
#include "setup/updater/update_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/error_table.h"
#include "platform/base/last_error.h"
#include "platform/files/copy_file.h"
#include "platform/files/file_calls.h"
#include "platform/files/file_operations.h"
#include "platform/files/files.h"
#include "platform/text/wide_utf8.h"
#include "runtime/io/file.h"
#include "runtime/system/error.h"
#include "setup/updater/updater_core.h"

namespace {

using vesku::platform::FileCalls;

constexpr char kHeader[] = "vesku update journal 1";
// A journal lists each file of an update at most twice; anything longer is not one of ours.
constexpr size_t kMaxJournalBytes = 64u << 20;

std::string Narrow(const std::u16string& text) { return vesku::platform::WideToUtf8(text.c_str()); }

// Loops because write may accept just part of the text, and starts again after a signal. On
// failure errno is left as write set it, which Create and AppendLine turn into the last error.
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = FileCalls().write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Makes a folder's entries durable (a created or removed journal).
bool SyncFolder(const std::string& folder) {
    int fd = FileCalls().open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = FileCalls().fsync(fd) == 0;
    FileCalls().close(fd);
    return ok;
}

// The defaults describe a journal without a usable header: no entries and not applied, so
// RecoverOne finds nothing to undo and simply removes it. That fits Create, which makes the header
// durable before a caller can append a step.
struct JournalContents {
    bool header = false;
    std::u16string appFolder;
    std::u16string updateFolder;
    std::vector<JUXUpdateJournalEntry> entries;
    bool applied = false;
};

bool ReadAll(int fd, std::string* text) {
    char buffer[65536];
    for (;;) {
        ssize_t n = FileCalls().read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        text->append(buffer, static_cast<size_t>(n));
        // Tested after the append, so the text can exceed the limit by up to one buffer before the
        // read is given up. RecoverOne then treats the journal as unreadable and leaves it where
        // it is.
        if (text->size() > kMaxJournalBytes) return false;
    }
}

// Whole lines only: a line without its line break was being written when the applier died, so its step
// never began.
JournalContents Parse(const std::string& text) {
    JournalContents contents;
    std::vector<std::string> lines;
    size_t start = 0;
    // Text after the last line break is never pushed. For "moved a\nmoved b" without a final
    // break, just "moved a" becomes a line.
    for (size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', start)) {
        lines.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    // A find backwards from position 0 that returns 0 is a prefix test. All three header lines
    // must be complete before a single entry is believed.
    if (lines.size() < 3 || lines[0] != kHeader || lines[1].rfind("application ", 0) != 0 ||
        lines[2].rfind("update ", 0) != 0) {
        return contents;
    }
    contents.header = true;
    // 12 is the length of "application " with its space, and 7 below is that of "update ". The
    // folder is the whole rest of the line, so spaces inside a path survive.
    contents.appFolder = vesku::platform::Utf8ToWide(lines[1].substr(12));
    contents.updateFolder = vesku::platform::Utf8ToWide(lines[2].substr(7));
    for (size_t i = 3; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // Lines that match none of the three forms are skipped without failing the parse.
        if (line == "applied") {
            contents.applied = true;
        } else if (line.rfind("moved ", 0) == 0) {
            contents.entries.push_back({'m', line.substr(6)});
        } else if (line.rfind("added ", 0) == 0) {
            contents.entries.push_back({'a', line.substr(6)});
        }
    }
    return contents;
}

// True only when the attribute was set and has been cleared. A missing file gives false, which the
// undo ignores because its second move attempt decides the outcome.
bool ClearReadOnly(const std::u16string& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0) return false;
    return SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) != FALSE;
}

bool Exists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// One journal found by the recovery, locked while it is handled.
bool RecoverOne(const std::u16string& updateFolder, const std::u16string& backupFolder,
                const JUXUpdaterLogFacility* log) {
    const std::u16string journalPath = JUXUpdaterJoin(backupFolder, kJUXUpdateJournalName);
    const std::string narrow = Narrow(journalPath);
    // O_NOFOLLOW refuses a journal that is itself a symbolic link, so the paths acted on below
    // come from a file standing in the backup folder.
    int fd = FileCalls().open(narrow.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) {
        // A clean-up that removed its journal and died before the folder went leaves it empty.
        if (errno == ENOENT) JUXRemoveEmptyFolders(backupFolder);
        return true;
    }
    // An applier still running holds it: its run is not interrupted.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        FileCalls().close(fd);
        return true;
    }
    std::string text;
    bool read = ReadAll(fd, &text);
    JournalContents contents = Parse(text);
    bool ok = true;
    if (!read) {
        JUXUpdaterLog(log, 3, "Could not read \"%s\".", narrow.c_str());
        // With ok false, neither branch below runs and the journal and its backups stay untouched.
        ok = false;
    } else if (contents.header && contents.updateFolder != updateFolder) {
        JUXUpdaterLog(log, 3, "The update journal \"%s\" belongs to another update folder.", narrow.c_str());
        ok = false;
    } else {
        // All names are checked before the first file is touched, so one bad entry stops the whole
        // journal instead of leaving it half undone.
        for (const JUXUpdateJournalEntry& entry : contents.entries) {
            if (!JUXUpdaterNameIsConfined(entry.path)) {
                JUXUpdaterLog(log, 3, "The update journal \"%s\" names a file outside its folders.", narrow.c_str());
                ok = false;
                break;
            }
        }
    }
    if (ok && contents.applied) {
        JUXUpdaterLog(log, 6, "Removing the backup of a finished update: \"%s\".", Narrow(backupFolder).c_str());
        for (const JUXUpdateJournalEntry& entry : contents.entries) {
            // Added files have no copy in the backup folder; for a finished update they are the
            // new version and must stay.
            if (entry.kind == 'm') {
                CJUXFile::Delete(JUXUpdaterJoin(backupFolder, vesku::platform::Utf8ToWide(entry.path)).c_str(), true);
            }
        }
    } else if (ok) {
        JUXUpdaterLog(log, 5, "Installation was interrupted, restoring original files...");
        if (!JUXUndoUpdateEntries(contents.appFolder, backupFolder, contents.entries, log)) {
            JUXUpdaterLog(log, 3,
                          "Failed to restore some of the files. Please copy all files from %s into %s manually!",
                          Narrow(backupFolder).c_str(), Narrow(contents.appFolder).c_str());
            ok = false;
        }
    }
    if (ok) {
        // Unlinked while the lock is still held, so no other recovery can lock the same journal
        // between the work and its removal. The folder sync keeps the name from coming back after
        // a power loss.
        FileCalls().unlink(narrow.c_str());
        SyncFolder(Narrow(backupFolder));
    }
    FileCalls().close(fd);
    // The folder can go only now that the journal no longer occupies it.
    if (ok) JUXRemoveEmptyFolders(backupFolder);
    return ok;
}

}  // namespace

CJUXUpdateJournal::~CJUXUpdateJournal() { Close(); }

bool CJUXUpdateJournal::Create(const std::u16string& backupFolder, const std::u16string& appFolder,
                               const std::u16string& updateFolder) {
    Close();
    m_folder = Narrow(backupFolder);
    m_path = Narrow(JUXUpdaterJoin(backupFolder, kJUXUpdateJournalName));
    // O_EXCL makes an existing journal an error instead of overwriting the record of an earlier
    // run.
    int fd = FileCalls().open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        vesku::platform::SetLastErrorFromErrno(errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        vesku::platform::SetLastErrorFromErrno(errno);
        FileCalls().close(fd);
        return false;
    }
    // Set only once the lock is held, so an open journal object is also a locked one.
    m_fd = fd;
    std::string header =
        std::string(kHeader) + "\napplication " + Narrow(appFolder) + "\nupdate " + Narrow(updateFolder) + "\n";
    // The file's sync covers its contents and the folder's sync covers its name. Without the
    // second, a power loss could leave moved files with no journal to find.
    if (!WriteAll(m_fd, header) || FileCalls().fsync(m_fd) != 0 || !SyncFolder(m_folder)) {
        vesku::platform::SetLastErrorFromErrno(errno);
        // Nothing was moved yet: the half-written journal would only mislead a recovery.
        FileCalls().unlink(m_path.c_str());
        Close();
        return false;
    }
    return true;
}

// The line break goes out together with the text and marks the line as complete for Parse. When
// the journal is not open this fails without setting a last error.
bool CJUXUpdateJournal::AppendLine(const std::string& line) {
    if (m_fd < 0) return false;
    if (!WriteAll(m_fd, line + "\n") || FileCalls().fsync(m_fd) != 0) {
        vesku::platform::SetLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool CJUXUpdateJournal::Remove() {
    if (m_fd < 0) return false;
    bool ok = FileCalls().unlink(m_path.c_str()) == 0;
    // SyncFolder stands first so that it runs even when the unlink failed.
    ok = SyncFolder(m_folder) && ok;
    Close();
    return ok;
}

// Closing the descriptor is what gives up the lock. Resetting it to -1 makes repeated calls
// harmless, which Create, Remove and the destructor rely on.
void CJUXUpdateJournal::Close() {
    if (m_fd >= 0) FileCalls().close(m_fd);
    m_fd = -1;
}

bool JUXUndoUpdateEntries(const std::u16string& appFolder, const std::u16string& backupFolder,
                          const std::vector<JUXUpdateJournalEntry>& entries, const JUXUpdaterLogFacility* log) {
    bool all = true;
    // Order matters when one path appears twice. After "moved x" and "added x", going backwards
    // deletes the new x and then brings the old one back; going forwards would delete the file
    // just restored.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const std::u16string local = vesku::platform::Utf8ToWide(it->path);
        const std::u16string app = JUXUpdaterJoin(appFolder, local);
        const std::u16string backup = JUXUpdaterJoin(backupFolder, local);
        // A copy that died before its rename leaves its temporary file beside the target.
        vesku::platform::DeleteCopyLeftovers(app.c_str());
        if (it->kind == 'a') {
            DWORD error = CJUXFile::Delete(app.c_str(), true);
            // A delete that fails because nothing is there counts as undone: the line is written
            // before the copy, so the file may never have arrived.
            if (error != 0 && Exists(app)) {
                JUXUpdaterLog(log, 3, "Failed to restore file \"%s\": %s.", it->path.c_str(), JUXGetErrorTextA(error));
                all = false;
            }
            continue;
        }
        if (!Exists(backup)) {
            if (Exists(app)) continue;  // journaled, but the move into the backup never happened
            JUXUpdaterLog(log, 3, "Failed to restore file \"%s\": No backup file found.", it->path.c_str());
            all = false;
            continue;
        }
        DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
        bool moved = MoveFileExW(backup.c_str(), app.c_str(), flags) != FALSE;
        if (!moved) {
            // A read-only file on either side can block the move, so the attribute is cleared on
            // both and the move is tried once more. The error logged below is that of the second
            // attempt.
            ClearReadOnly(app);
            ClearReadOnly(backup);
            moved = MoveFileExW(backup.c_str(), app.c_str(), flags) != FALSE;
        }
        if (moved) {
            JUXUpdaterLog(log, 6, "Restored file: \"%s\".", it->path.c_str());
        } else {
            JUXUpdaterLog(log, 3, "Failed to restore file \"%s\": %s.", it->path.c_str(),
                          JUXGetErrorTextA(JUXMapWin32Error(GetLastError())));
            all = false;
        }
    }
    return all;
}

void JUXRemoveEmptyFolders(const std::u16string& folder) {
    DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return;
    }
    // Subfolders are collected first and the search is closed before the recursion starts removing
    // the entries it would be listing.
    std::vector<std::u16string> children;
    CJUXFindFile find;
    if (find.First(folder.c_str())) {
        JUXFindEntry entry;
        while (find.Next(&entry, nullptr)) {
            if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                children.push_back(JUXUpdaterJoin(folder, std::u16string(entry.name.CStr())));
            }
        }
    }
    find.Close();
    for (const std::u16string& child : children) JUXRemoveEmptyFolders(child);
    // Relies on the call refusing a folder that is not empty, which is how one that still holds a
    // file survives. The result is ignored for that reason.
    RemoveDirectoryW(folder.c_str());
}

bool JUXRecoverInterruptedUpdates(const std::u16string& updateFolder, const JUXUpdaterLogFacility* log) {
    std::vector<std::u16string> backups;
    CJUXFindFile find;
    if (find.First(updateFolder.c_str())) {
        JUXFindEntry entry;
        while (find.Next(&entry, nullptr)) {
            std::u16string name(entry.name.CStr());
            if (name.rfind(u"backup_", 0) == 0 && (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                backups.push_back(JUXUpdaterJoin(updateFolder, name));
            }
        }
    }
    find.Close();
    bool ok = true;
    // RecoverOne stands before the && so that one failed backup folder does not keep the others
    // from being handled.
    for (const std::u16string& backup : backups) ok = RecoverOne(updateFolder, backup, log) && ok;
    return ok;
}
