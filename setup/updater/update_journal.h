// The update journal (docs/formats/update-journal.md): what an applier moved out of the application folder
// and what it added, written and made durable before each step, so that an applier that dies half-way
// (killed, logged out, power lost) can be undone by the next start of the program.
//
// Model: the journal is the file "update.journal" in the run's backup folder. The applier that writes it
// holds an exclusive lock on it for as long as it runs; a recovery (JUXRecoverInterruptedUpdates) only
// touches journals nobody holds. Lines: a header naming the two folders, then "moved <path>" before a file
// goes into the backup folder, "added <path>" before a new file is copied in, and "applied" once every file,
// attribute and deletion is done. A journal without "applied" is rolled back; one with it only needs its
// backups removed. An unfinished last line never happened.
//
// One thread uses a journal object. Writes go through the platform files area's call table.
#pragma once

#include <string>
#include <vector>

#include "runtime/log/updater_log.h"

struct JUXUpdateJournalEntry {
    char kind = 0;     // 'm' moved into the backup folder, 'a' added to the application folder
    std::string path;  // relative to both folders, '/'-separated
};

class CJUXUpdateJournal {
public:
    CJUXUpdateJournal() = default;
    ~CJUXUpdateJournal();
    CJUXUpdateJournal(const CJUXUpdateJournal&) = delete;
    CJUXUpdateJournal& operator=(const CJUXUpdateJournal&) = delete;

    // Creates and locks the journal in `backupFolder` with its header made durable. Fails when a journal is
    // already there (it belongs to another run) or cannot be written; errno-based last error.
    bool Create(const std::u16string& backupFolder, const std::u16string& appFolder,
                const std::u16string& updateFolder);
    // Each made durable before it returns; false when it may not have been.
    bool AppendMoved(const std::string& path) { return AppendLine("moved " + path); }
    bool AppendAdded(const std::string& path) { return AppendLine("added " + path); }
    bool MarkApplied() { return AppendLine("applied"); }
    // Removes the journal (durably) and releases it.
    bool Remove();
    // Releases the lock and the file, leaving it where it is.
    void Close();
    bool IsOpen() const { return m_fd >= 0; }

private:
    bool AppendLine(const std::string& line);

    int m_fd = -1;
    std::string m_path;
    std::string m_folder;
};

// The journal's name inside a backup folder.
inline constexpr char16_t kJUXUpdateJournalName[] = u"update.journal";

// Undoes what the entries did, last first: a moved file comes back from the backup folder (replacing what
// stands in its place in one rename), an added file is deleted, and a copy's temporary file is removed.
// An entry whose backup is missing while the application file is there never moved. Logs each failure as
// the applier's rollback does; true when every entry was undone.
bool JUXUndoUpdateEntries(const std::u16string& appFolder, const std::u16string& backupFolder,
                          const std::vector<JUXUpdateJournalEntry>& entries, const JUXUpdaterLogFacility* log);

// Removes empty folders below and including `folder` (never following a link); a folder that holds a
// file stays.
void JUXRemoveEmptyFolders(const std::u16string& folder);

// Finds the journals in the backup folders ("backup_*") of `updateFolder` that no running applier holds,
// rolls back those without their applied mark and removes the backups of those with it, then removes the
// journal. The application object calls it at start-up before it looks for other instances, and at every
// "-apply" before the applier runs. False when a roll-back could not restore every file: the journal then
// stays for the next start, and the manual copy instruction is logged.
bool JUXRecoverInterruptedUpdates(const std::u16string& updateFolder, const JUXUpdaterLogFacility* log);
