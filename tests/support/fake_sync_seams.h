// Recording fakes of the services the sync library calls through its seams (engine/sync/sync_seams.h):
// executor schedulers, the database-version tracker, the peer layer's broadcast, the storage peer,
// the change collector and leaving a share. Every call is appended to one shared trace, in call order,
// as a short text ("storage add a.txt v3"). A probe, when set, runs at each call (tests use it to check
// that the change manager's lock is free whenever it calls out).
//
// Header-only; thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/sync/sync_seams.h"
#include "tests/support/wide_text.h"

namespace vesku::test {

// The fakes below hold a reference to their trace, so it must outlive them; a scheduler writes to
// it even from its destructor. Lines stand in the order in which add took the lock.
class SyncTrace {
public:
    // The probe is copied under the lock and called after its release, so it may call lines or
    // take on this trace and will find the new line there. An add from inside the probe runs the
    // probe again, so such a probe must end the recursion itself.
    void add(const std::string& line) {
        std::function<void(const std::string&)> probe;
        {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
            probe = m_probe;
        }
        if (probe) probe(line);
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // Hands over the lines so far and empties the trace under one lock, so a line added meanwhile
    // by another thread lands either in this result or in the next, not in both.
    std::vector<std::string> take() {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> lines;
        lines.swap(m_lines);
        return lines;
    }
    // An empty function turns the probe off. An add that has already copied the old probe may
    // still run it after this returns.
    void setProbe(std::function<void(const std::string&)> probe) {
        std::lock_guard lock(m_mutex);
        m_probe = std::move(probe);
    }

    // The view takes the string's own length, so it does not end at an embedded 0 unit.
    static std::string text(const TJUXStringW& s) { return Narrow(std::u16string_view(s.CStr(), s.GetLength())); }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::function<void(const std::string&)> m_probe;
};

inline const char* JobKindText(ExecutorJobKind kind) {
    switch (kind) {
        case ExecutorJobKind::kDownload:
            return "download";
        case ExecutorJobKind::kDelete:
            return "delete";
        case ExecutorJobKind::kDirectory:
            return "directory";
    }
    return "?";
}

// Runs no job: each one is traced and kept in jobs for the test to inspect, and the caller gets
// the value of accept.
class FakeScheduler : public IFSExecutorScheduler {
public:
    FakeScheduler(SyncTrace& trace, uint64_t shareId) : m_trace(trace), m_shareId(shareId) {}
    // Destruction leaves a line too, so a test can check where it falls among the abort and
    // obsolete lines.
    ~FakeScheduler() override { m_trace.add("scheduler " + std::to_string(m_shareId) + " destroyed"); }
    bool addJob(std::unique_ptr<ExecutorJob> job) override {
        // Traced before the move, which leaves job null, and before the lock, so the probe does
        // not run with m_mutex held. A download of a.txt with row 7 from client 12 gives "job
        // download a.txt row 7 from 12".
        m_trace.add("job " + std::string(JobKindText(job->kind)) + " " + SyncTrace::text(job->remote.path) + " row " +
                    std::to_string(job->rowId) + " from " + std::to_string(job->sourceClientId));
        std::lock_guard lock(m_mutex);
        // A refused job is kept as well: accept changes the answer, not the ownership.
        jobs.push_back(std::move(job));
        return accept;
    }
    void abortJobsOfClient(uint64_t clientId) override {
        m_trace.add("scheduler " + std::to_string(m_shareId) + " abort client " + std::to_string(clientId));
    }
    void abortAllJobs() override { m_trace.add("scheduler " + std::to_string(m_shareId) + " abort all"); }
    void abortStorageJobs() override { m_trace.add("scheduler " + std::to_string(m_shareId) + " abort storage"); }
    void markObsolete() override { m_trace.add("scheduler " + std::to_string(m_shareId) + " obsolete"); }
    void setClearTransferState() override {
        m_trace.add("scheduler " + std::to_string(m_shareId) + " clear transfers");
    }

    // The mutex is private, so a test cannot lock it: set accept and read jobs only while no other
    // thread calls addJob.
    bool accept = true;
    std::vector<std::unique_ptr<ExecutorJob>> jobs;

private:
    SyncTrace& m_trace;
    uint64_t m_shareId;
    std::mutex m_mutex;
};

class FakeSchedulerFactory : public IFSExecutorSchedulerFactory {
public:
    explicit FakeSchedulerFactory(SyncTrace& trace) : m_trace(trace) {}
    std::unique_ptr<IFSExecutorScheduler> createScheduler(uint64_t shareId) override {
        auto scheduler = std::make_unique<FakeScheduler>(m_trace, shareId);
        std::lock_guard lock(m_mutex);
        // A non-owning pointer, as the unique_ptr goes to the caller. A second scheduler for the
        // same share replaces the entry.
        created[shareId] = scheduler.get();
        return scheduler;
    }
    // The last scheduler made for the share (valid while the change manager keeps it).
    FakeScheduler* of(uint64_t shareId) {
        std::lock_guard lock(m_mutex);
        // Asks count first, because created[shareId] on its own would insert a null entry for an
        // unknown share.
        return created.count(shareId) != 0 ? created[shareId] : nullptr;
    }

private:
    SyncTrace& m_trace;
    std::mutex m_mutex;
    std::map<uint64_t, FakeScheduler*> created;
};

// Keeps no versions, so no call influences a later one; a test reads the sequence of calls from
// the trace.
class FakeVersionTracker : public IFSDatabaseVersionTracker {
public:
    explicit FakeVersionTracker(SyncTrace& trace) : m_trace(trace) {}
    void forgetClientShare(uint64_t shareId, uint64_t clientId) override {
        m_trace.add("tracker forget " + std::to_string(shareId) + " " + std::to_string(clientId));
    }
    // The client comes first here, the share first in forgetClientShare, and each line follows its
    // call's order: "tracker pending 12 5 v3" means client 12, share 5.
    void addPendingVersion(uint64_t clientId, uint64_t shareId, uint64_t version) override {
        m_trace.add("tracker pending " + std::to_string(clientId) + " " + std::to_string(shareId) + " v" +
                    std::to_string(version));
    }
    void removePendingVersion(uint64_t clientId, uint64_t shareId, uint64_t version) override {
        m_trace.add("tracker done " + std::to_string(clientId) + " " + std::to_string(shareId) + " v" +
                    std::to_string(version));
    }
    // Written without the "v" of the pending lines: share 5 with bound 40 gives "tracker bound 5
    // 40".
    void setStorageVersion(uint64_t shareId, uint64_t bound) override {
        m_trace.add("tracker bound " + std::to_string(shareId) + " " + std::to_string(bound));
    }
    void forgetShare(uint64_t shareId) override { m_trace.add("tracker forget share " + std::to_string(shareId)); }

private:
    SyncTrace& m_trace;
};

class FakeBroadcaster : public IFSLocalChangeBroadcaster {
public:
    explicit FakeBroadcaster(SyncTrace& trace) : m_trace(trace) {}
    // The quotes keep an empty path visible: share 5 at version 3 then gives "network 5 '' v3".
    void broadcastLocalChange(uint64_t shareId, const TJUXStringW& path, uint64_t dbVersion) override {
        m_trace.add("network " + std::to_string(shareId) + " '" + SyncTrace::text(path) + "' v" +
                    std::to_string(dbVersion));
    }

private:
    SyncTrace& m_trace;
};

// The word after "storage" tells which of the two calls was made, as the rest of the line has the
// same form.
class FakeStorageSink : public IFSStorageChangeSink {
public:
    explicit FakeStorageSink(SyncTrace& trace) : m_trace(trace) {}
    void addLocalChange(const FileState& entry) override {
        m_trace.add("storage add " + SyncTrace::text(entry.path) + " v" + std::to_string(entry.dbVersion));
    }
    void addMergedLocalChange(const FileState& entry) override {
        m_trace.add("storage merged " + SyncTrace::text(entry.path) + " v" + std::to_string(entry.dbVersion));
    }

private:
    SyncTrace& m_trace;
};

// Pending sizes go to a map instead of the trace: setting them adds no line and runs no probe, so
// a test reads them through pendingSizes.
class FakeChangeRecorder : public IFSChangeRecorder {
public:
    explicit FakeChangeRecorder(SyncTrace& trace) : m_trace(trace) {}
    // With both flags set the line ends in " removed appeared"; with neither it ends at the path.
    void recordChange(const FileState& entry, bool removed, bool appeared) override {
        m_trace.add("collector record " + SyncTrace::text(entry.path) + (removed ? " removed" : "") +
                    (appeared ? " appeared" : ""));
    }
    void noteRemoteChange(const FileState& entry, bool removed, bool appeared) override {
        m_trace.add("collector note " + SyncTrace::text(entry.path) + (removed ? " removed" : "") +
                    (appeared ? " appeared" : ""));
    }
    // Replaces the whole map, so a share missing from all loses its earlier size, whereas
    // setPendingShareSize changes one entry.
    void setPendingShareSizes(const std::map<uint64_t, uint64_t>& all) override {
        std::lock_guard lock(m_mutex);
        sizes = all;
    }
    void setPendingShareSize(uint64_t shareId, uint64_t bytes) override {
        std::lock_guard lock(m_mutex);
        sizes[shareId] = bytes;
    }
    // Leaves sizes alone, so the removal shows in the trace but not in pendingSizes.
    void removeShare(uint64_t shareId) override { m_trace.add("collector remove " + std::to_string(shareId)); }
    std::map<uint64_t, uint64_t> pendingSizes() {
        std::lock_guard lock(m_mutex);
        return sizes;
    }

private:
    SyncTrace& m_trace;
    std::mutex m_mutex;
    std::map<uint64_t, uint64_t> sizes;
};

class FakeShareLeaver : public IFSShareLeaver {
public:
    explicit FakeShareLeaver(SyncTrace& trace) : m_trace(trace) {}
    void LeaveShare(uint64_t shareId) override { m_trace.add("leave " + std::to_string(shareId)); }

private:
    SyncTrace& m_trace;
};

// Where the directory checker's reports land.
class RecordingLocalChanges : public IFSLocalChangeHandler {
public:
    explicit RecordingLocalChanges(SyncTrace& trace) : m_trace(trace) {}
    void handleLocalChange(const FileState& change) override {
        // deleted is tested first, so a removed directory gives "deleted docs", not "dir docs".
        // Only a file that still exists gets its size, as in "file a.txt 12".
        std::string line = change.deleted ? "deleted " : (change.directory ? "dir " : "file ");
        line += SyncTrace::text(change.path);
        if (!change.deleted && !change.directory) line += " " + std::to_string(change.size);
        m_trace.add(line);
    }

private:
    SyncTrace& m_trace;
};

}  // namespace vesku::test
