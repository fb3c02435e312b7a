// DatabaseVersionTracker: how far this computer has consumed each other client's changes of a share.
//
// Every remote change carries its client's DB version for the share (for the cloud storage, the
// transaction id). A version is recorded (ClientsDatabaseVersion) only once every change of that
// client with a smaller version has been carried out or saved as a job, and, for the storage, never
// beyond the bound of the current download-queue window. The tracker keeps, per (client, share), the
// versions still pending and those done but not yet recorded, and writes the recorded version as
// soon as it can advance.
//
// Lock: one mutex over the three maps; the version write happens under it (so two advances of one
// key never write out of order). Any engine thread: executor workers (jobs), the storage peer's
// request thread, peer sessions and the change manager.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "engine/sync/sync_seams.h"

class DatabaseSerialization;

// Where recorded versions go: the state database, or a recording double in tests.
class IFSClientVersionWriter {
public:
    virtual ~IFSClientVersionWriter() = default;
    virtual void setClientDatabaseVersion(uint64_t clientId, uint64_t shareId, uint64_t version) = 0;
};

// The state database's ClientsDatabaseVersion table as the writer.
class DatabaseClientVersionWriter : public IFSClientVersionWriter {
public:
    explicit DatabaseClientVersionWriter(DatabaseSerialization& database) : m_database(database) {}
    void setClientDatabaseVersion(uint64_t clientId, uint64_t shareId, uint64_t version) override;

private:
    DatabaseSerialization& m_database;
};

class DatabaseVersionTracker : public IFSDatabaseVersionTracker {
public:
    // Not owned; outlives the tracker.
    explicit DatabaseVersionTracker(IFSClientVersionWriter& writer) : m_writer(writer) {}

    // The process's tracker over the process's state database, built on first use.
    static DatabaseVersionTracker& getInstance();

    // A change of that version is on its way.
    void addPendingVersion(uint64_t clientId, uint64_t shareId, uint64_t version) override;
    // The storage's current download-queue window ends at `bound`: nothing beyond it is recorded.
    void setStorageVersion(uint64_t shareId, uint64_t bound) override;
    // The change of that version was carried out or saved as a job; records what may now be recorded.
    void removePendingVersion(uint64_t clientId, uint64_t shareId, uint64_t version) override;
    // Drops the key's pending and done versions (the client left the share).
    void forgetClientShare(uint64_t shareId, uint64_t clientId) override;
    // Drops every key of the share (its scheduler is gone).
    void forgetShare(uint64_t shareId) override;

    // Counts for tests.
    size_t pendingCountForTesting(uint64_t clientId, uint64_t shareId);
    size_t doneCountForTesting(uint64_t clientId, uint64_t shareId);

private:
    using Key = std::pair<uint64_t, uint64_t>;  // client, share
    void advance(const Key& key);

    IFSClientVersionWriter& m_writer;
    std::mutex m_lock;
    std::map<Key, std::set<uint64_t>> m_pending;
    std::map<Key, std::set<uint64_t>> m_done;
    std::map<Key, uint64_t> m_storageBound;  // never pruned
};
