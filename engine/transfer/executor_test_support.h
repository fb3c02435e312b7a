// Doubles for the scheduler's tests: scripted jobs that record when they start and end and may wait
// at a gate until the test opens it, a job maker that turns records into them, and recording doubles
// of the peer layer and the change manager's decision, and a progress tracker loaded per client.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/sync/progress_tracker.h"
#include "engine/transfer/executor_scheduler.h"
#include "tests/support/wide_text.h"

namespace vesku::test {

inline std::string PathOf(const ExecutorJob& job) {
    return Narrow(std::u16string_view(job.remote.path.CStr(), job.remote.path.GetLength()));
}

// The script all fake jobs of a test share: per path, the codes their runs return in turn (0 when
// the list is used up), and gates that hold a run until opened.
class JobScript {
public:
    struct Event {
        std::string what;  // "start" or "end"
        std::string path;
        uint64_t version;
        uint64_t source;
    };

    void setCodes(const std::string& path, std::deque<int32_t> codes) {
        std::lock_guard lock(m_mutex);
        m_codes[path] = std::move(codes);
    }
    void closeGate(const std::string& path) {
        std::lock_guard lock(m_mutex);
        m_closed.insert(path);
    }
    void openGate(const std::string& path) {
        std::lock_guard lock(m_mutex);
        m_closed.erase(path);
        m_changed.notify_all();
    }

    // Called by the jobs.
    int32_t enter(const ExecutorJob& job, const std::atomic<int32_t>& state) {
        const std::string path = PathOf(job);
        const std::string running = std::to_string(job.remote.shareId) + ":" + path;
        std::unique_lock lock(m_mutex);
        if (m_running.count(running) != 0) overlaps = true;
        m_running.insert(running);
        perShare[job.remote.shareId]++;
        if (perShare[job.remote.shareId] > ExecutorScheduler::kMaxRunning) tooMany = true;
        m_events.push_back({"start", path, job.remote.dbVersion, job.sourceClientId});
        m_changed.notify_all();
        m_changed.wait(lock, [&] {
            const int32_t now = state.load();
            return m_closed.count(path) == 0 || (abortOpensGate && (now == kJobAborted || now == kJobObsolete));
        });
        int32_t code = 0;
        auto& codes = m_codes[path];
        if (!codes.empty()) {
            code = codes.front();
            codes.pop_front();
        }
        m_running.erase(m_running.find(running));
        perShare[job.remote.shareId]--;
        m_events.push_back({"end", path, job.remote.dbVersion, job.sourceClientId});
        m_changed.notify_all();
        return code;
    }
    void aborted() {
        std::lock_guard lock(m_mutex);
        m_changed.notify_all();
    }

    // Waits (bounded, as a guard against a hang) until `count` events of that kind happened.
    bool waitFor(const std::string& what, size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return countLocked(what) >= count; });
    }
    std::vector<std::string> started() {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> paths;
        for (const Event& event : m_events) {
            if (event.what == "start") paths.push_back(event.path + "@" + std::to_string(event.version));
        }
        return paths;
    }
    size_t count(const std::string& what) {
        std::lock_guard lock(m_mutex);
        return countLocked(what);
    }

    std::atomic<bool> overlaps{false};
    std::atomic<bool> tooMany{false};
    std::atomic<bool> abortOpensGate{true};
    std::map<uint64_t, int> perShare;  // under m_mutex
    std::atomic<int> destroyed{0};
    std::atomic<int> cleared{0};

private:
    size_t countLocked(const std::string& what) {
        size_t n = 0;
        for (const Event& event : m_events) n += event.what == what ? 1 : 0;
        return n;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, std::deque<int32_t>> m_codes;
    std::set<std::string> m_closed;
    std::vector<Event> m_events;
    std::multiset<std::string> m_running;
};

class ScriptedJob : public ExecutorJob {
public:
    explicit ScriptedJob(JobScript& script) : m_script(script) {}
    ~ScriptedJob() override { m_script.destroyed++; }
    bool run() override {
        const int32_t code = m_script.enter(*this, state);
        if (code == kJobDone) return stateCode() != kJobObsolete && stateCode() != kJobAborted;
        return setFailure(code);
    }
    void abort(bool obsolete) override {
        ExecutorJob::abort(obsolete);
        m_script.aborted();
    }
    void clearTransferState() override { m_script.cleared++; }

private:
    JobScript& m_script;
};

class ScriptedJobMaker : public IFSExecutorJobMaker {
public:
    explicit ScriptedJobMaker(JobScript& script) : m_script(script) {}
    std::unique_ptr<ExecutorJob> makeJob(std::unique_ptr<ExecutorJob> record) override {
        auto job = std::make_unique<ScriptedJob>(m_script);
        job->kind = record->kind;
        job->remote = record->remote;
        job->sourceClientId = record->sourceClientId;
        job->rowId = record->rowId;
        made++;
        return job;
    }
    std::atomic<int> made{0};

private:
    JobScript& m_script;
};

class RecordingNetwork : public IFSTransferNetwork {
public:
    bool isShareWindowPending(uint64_t) override { return windowPending.load(); }
    bool isClientConnected(uint64_t clientId) override {
        std::lock_guard lock(m_mutex);
        return connected.count(clientId) != 0;
    }
    void onJobProcessed(uint64_t clientId, uint64_t, uint64_t dbVersion) override {
        std::lock_guard lock(m_mutex);
        processed.push_back({clientId, dbVersion});
    }
    void connect(uint64_t clientId) {
        std::lock_guard lock(m_mutex);
        connected.insert(clientId);
    }
    // The (client, DB version) reports so far, and forgets them.
    std::vector<std::pair<uint64_t, uint64_t>> takeProcessed() {
        std::lock_guard lock(m_mutex);
        return std::exchange(processed, {});
    }
    std::atomic<bool> windowPending{false};
    std::set<uint64_t> connected;
    std::vector<std::pair<uint64_t, uint64_t>> processed;

private:
    std::mutex m_mutex;
};

// The progress tracker with one running download per client whose remaining bytes a test sets; its
// tick never runs (the thread it would run on is never started).
class LoadedProgress {
public:
    void set(uint64_t clientId, uint64_t bytes) {
        TransferSnapshot transfer;
        transfer.id = static_cast<uint32_t>(clientId);
        transfer.shareId = 1;
        transfer.peerClientId = clientId;
        transfer.totalBytes = bytes;
        transfer.remainingBytes = bytes;
        tracker.updateTransfer(transfer);
    }
    EventManager events;
    ManagedThread app{TJUXStringA("APP_THREAD")};
    ProgressTracker tracker{events, app};
};

// Every job is still needed (the decision itself is the change manager's, tested there).
class AlwaysNeeded : public IFSRemoteChangeCommitter {
public:
    bool isExecutionNeeded(ExecutorJob&) override { return true; }
    bool commitRemoteChange(const FileState&, uint64_t, FileState&, bool) override { return true; }
};

}  // namespace vesku::test
