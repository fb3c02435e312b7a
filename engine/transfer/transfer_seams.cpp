/*
 * Forwards each call unchanged to the change manager or the directory checker, so jobs depend on
 * small interfaces instead of those classes; the adapters hold only a reference, and the target
 * must outlive them.
 */
#include "engine/transfer/transfer_seams.h"

#include "engine/sync/change_manager.h"
#include "engine/sync/dir_checker.h"

bool ChangeManagerCommitter::isExecutionNeeded(ExecutorJob& job) { return m_changes.isExecutionNeeded(job); }

bool ChangeManagerCommitter::commitRemoteChange(const FileState& remote, uint64_t sourceClientId, FileState& local,
                                                bool notify) {
    return m_changes.commitRemoteChange(remote, sourceClientId, local, notify);
}

void DirCheckerExclusions::addExcludedFile(uint64_t shareId, const TJUXStringW& path) {
    m_checker.addExcludedFile(shareId, path);
}

void DirCheckerExclusions::removeExcludedFile(uint64_t shareId, const TJUXStringW& path) {
    m_checker.removeExcludedFile(shareId, path);
}
