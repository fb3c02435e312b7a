// The update applier: the engine of an "-apply" run. It reads the version document the check stored,
// verifies it again, makes sure every file is downloaded and matches, moves each file it replaces into a
// backup folder, copies the new files in, applies attribute changes and deletions, and restores the backups
// when anything fails. At the end of the process it removes the backups and the downloaded copies.
//
// Every step is journaled first (setup/updater/update_journal.h), so an applier that dies half-way is undone
// by the next start (JUXRecoverInterruptedUpdates), and the journal is locked while the applier runs.
//
// States: 0 idle -> (LoadVersionInfo) 1 verified -> (ApplyFiles) 2 applied -> (Rollback on failure, Cleanup
// at the end) 0. Each operation refuses to work in another state. The applier runs on the main thread of the
// "-apply" process; its abort flag is set only by its owner's destructor.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "setup/updater/update_journal.h"
#include "setup/updater/updater_core.h"
#include "setup/updater/version_info.h"

// The first of "<update>/backup_10964", "<update>/backup_10964_<n>" (n = 1 to 99999) that does not exist,
// created with its parents; when all exist, the last one, not created.
std::u16string JUXUpdaterChooseBackupFolder(const std::u16string& updateFolder);

class CJUXUpdateApplierImpl : public CJUXUpdaterCore {
public:
    // Verifies documents against the program's anchors, or against `anchors` when given (tests).
    explicit CJUXUpdateApplierImpl(IJUXUpdaterClient* client, const char* const* anchors = nullptr,
                                   size_t anchorCount = 0);
    // Runs Cleanup.
    ~CJUXUpdateApplierImpl() override;

    // Folders: an empty update folder is the executable's own, an empty application folder ".." of the
    // update folder, an empty backup folder "0-00-0.bak" in the update folder. A backup folder equal to the
    // application folder turns backups off. Only in state 0.
    bool Initialize(const std::u16string& updateFolder, const std::u16string& appFolder,
                    const std::u16string& backupFolder);
    bool LoadVersionInfo();
    bool ApplyFiles();
    bool Rollback();
    bool Cleanup();

    int state() const { return m_state; }
    const std::u16string& backupFolder() const { return m_backupFolder; }
    const std::string& applierName() const { return m_applierName; }

private:
    bool InitializeIn(JUXUpdaterOperation& op, const std::u16string& updateFolder, const std::u16string& appFolder,
                      const std::u16string& backupFolder);
    bool ApplyIn(JUXUpdaterOperation& op);
    bool CopyRecord(JUXUpdaterOperation& op, size_t index, bool backups);
    bool MoveToBackup(const std::u16string& target, const std::u16string& backup);
    void ApplyAttributes();
    void MoveDeletedFiles(bool backups);
    bool RollbackIn(JUXUpdaterOperation& op);

    const char* const* m_anchors;
    size_t m_anchorCount;
    std::u16string m_backupFolder;
    std::string m_applierName;
    std::vector<JUXUpdaterFileAttributes> m_attributes;
    std::vector<std::string> m_deletes;
    std::vector<JUXUpdateJournalEntry> m_done;  // what this run moved or added, in order
    std::set<std::string> m_handled;            // local paths this run already touched
    CJUXUpdateJournal m_journal;
    uint32_t m_versionNumbers[3] = {0, 0, 0};
    int m_state = 0;
};
