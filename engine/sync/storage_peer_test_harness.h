// The fixture of the storage peer's tests: the sync library's common fixture (state database on the
// fake clock, a share collection with one joined share with cloud storage, the recording seams) plus
// - the peer's request thread and "APP_THREAD" as threads the test pumps on its own thread
//   (tests/support/pumped_thread.h), so every handler, timer and pass runs when the test says, and
//   time moves only by the fake clock;
// - the web-site caller over the scripted form-query factory: each call takes the next scripted
//   answer (a 500 when none is left) and is recorded;
// - recording doubles of the upload queue (which runs each job at once, on the calling thread), the
//   upload-job factory, the progress tracker and the change manager, all on the common trace.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/core/web_site.h"
#include "engine/framework/engine_events.h"
#include "engine/sync/storage_peer.h"
#include "engine/sync/sync_test_harness.h"
#include "tests/support/pumped_thread.h"
#include "webservice/json_text.h"
#include "webservice/test_doubles.h"

namespace vesku::test {

// An upload job the queue double runs at once: its run is the test's.
class TestUploadJob : public IFSUploadJob {
public:
    TestUploadJob(const FileState& state, uint64_t jobId, std::function<bool(TestUploadJob&)> body)
        : state(state), jobId(jobId), m_body(std::move(body)) {}
    const FileState& fileState() const override { return state; }
    bool run() override { return m_body ? m_body(*this) : true; }
    void abort() override {}

    FileState state;
    uint64_t jobId;

private:
    std::function<bool(TestUploadJob&)> m_body;
};

class RecordingUploadQueue : public IFSUploadQueue {
public:
    explicit RecordingUploadQueue(SyncTrace& trace) : m_trace(trace) {}
    void start() override { m_trace.add("queue start"); }
    void stop() override { m_trace.add("queue stop"); }
    void addJob(std::unique_ptr<IFSUploadJob> job) override {
        m_trace.add("queue add " + SyncTrace::text(job->fileState().path) + " tr " +
                    std::to_string(job->fileState().transactionId));
        job->run();
    }
    void dropJobs(uint64_t shareId) override { m_trace.add("queue drop " + std::to_string(shareId)); }
    void removeFileJobs(uint64_t shareId, const TJUXStringW& path) override {
        m_trace.add("queue remove " + std::to_string(shareId) + " " + SyncTrace::text(path));
    }
    void suspendShare(uint64_t shareId) override { m_trace.add("queue suspend " + std::to_string(shareId)); }
    void resumeShare(uint64_t shareId) override { m_trace.add("queue resume " + std::to_string(shareId)); }
    uint64_t releaseWaitingJobs(uint64_t shareId) override {
        m_trace.add("queue release " + std::to_string(shareId));
        return firstReady[shareId];
    }
    void getShareTotals(uint64_t shareId, std::set<uint64_t>&, uint64_t& bytes, uint64_t& count) override {
        bytes = totals[shareId].first;
        count = totals[shareId].second;
    }

    std::map<uint64_t, uint64_t> firstReady;                   // releaseWaitingJobs' answer per share
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> totals;  // {bytes, count} per share

private:
    SyncTrace& m_trace;
};

class RecordingUploadJobFactory : public IFSStorageUploadJobFactory {
public:
    std::unique_ptr<IFSUploadJob> createStorageUploadJob(const FileState& state, uint64_t jobId) override {
        return std::make_unique<TestUploadJob>(state, jobId, body);
    }
    std::function<bool(TestUploadJob&)> body;
};

class RecordingProgress : public IFSUploadQueueProgress {
public:
    explicit RecordingProgress(SyncTrace& trace) : m_trace(trace) {}
    void setUploadQueue(uint64_t clientId, uint64_t shareId, uint64_t bytes, uint64_t count) override {
        m_trace.add("progress " + std::string(clientId == VersionVector::kStorageClientId ? "storage" : "?") + " " +
                    std::to_string(shareId) + " " + std::to_string(bytes) + " bytes " + std::to_string(count) +
                    " items");
    }

private:
    SyncTrace& m_trace;
};

class RecordingStorageChangeManager : public IFSStorageChangeManager {
public:
    explicit RecordingStorageChangeManager(SyncTrace& trace) : m_trace(trace) {}
    bool handleRemoteChange(const FileState& remote, uint64_t sourceClientId, uint64_t rowId) override {
        std::string kind = remote.deleted ? "deleted " : (remote.directory ? "dir " : "file ");
        m_trace.add("remote " + kind + SyncTrace::text(remote.path) + " v" + std::to_string(remote.dbVersion) + " tr " +
                    std::to_string(remote.transactionId) + " from " +
                    (sourceClientId == VersionVector::kStorageClientId ? "storage" : std::to_string(sourceClientId)) +
                    " row " + std::to_string(rowId));
        return true;
    }
    void resumeSavedJobs(uint64_t sourceClientId) override {
        m_trace.add(sourceClientId == VersionVector::kStorageClientId ? "resume saved storage jobs"
                                                                      : "resume saved jobs");
    }
    void abortStorageJobs(uint64_t shareId) override { m_trace.add("abort storage jobs " + std::to_string(shareId)); }
    std::map<uint64_t, uint64_t> getShareSizes() override {
        std::lock_guard lock(m_mutex);
        return sizes;
    }
    void setSize(uint64_t shareId, uint64_t bytes) {
        std::lock_guard lock(m_mutex);
        sizes[shareId] = bytes;
    }

private:
    SyncTrace& m_trace;
    std::mutex m_mutex;
    std::map<uint64_t, uint64_t> sizes;
};

class StoragePeerTest : public SyncTest {
protected:
    static constexpr uint64_t kOther = 9;  // a second share, larger id

    void SetUp() override {
        SyncTest::SetUp();
        ASSERT_TRUE(m_webSite->InitSSLContext("https://127.0.0.1:4443"));
        m_webSite->StartStorageInterface();
        m_peer = std::make_unique<StoragePeer>(Services());
        m_peer->init(nullptr, m_webSite.get());
    }
    void TearDown() override {
        m_peer.reset();
        m_webSite->StopStorageInterface(0);
        SyncTest::TearDown();
    }

    StoragePeerServices Services() {
        StoragePeerServices services;
        services.database = &m_db;
        services.shares = &m_shares;
        services.events = &m_events;
        services.changeManager = &m_changes;
        services.uploadQueue = &m_queue;
        services.uploadJobs = &m_jobs;
        services.progress = &m_progress;
        services.versionTracker = &m_tracker;
        services.requestThread = &m_request;
        services.appThread = &m_app;
        return services;
    }

    // Starts the peer and runs onStart; the first pass is due 3000 ms later.
    void Start() {
        ASSERT_TRUE(m_peer->startPeer());
        m_request.pump();
    }
    // Moves the clock just past a timer armed `ms` ago and runs what became due.
    void Elapse(uint64_t ms) {
        m_clock.Advance(ms);
        m_request.pump();
    }
    // The first pass after Start, or the next one 3000 ms after a successful pass.
    void Pass() { Elapse(kStoragePassIntervalMs + 1); }

    // ---- Scripted answers ----
    static std::string NetworkJson(uint64_t shareId) {
        return "{\"NetworkId\":" + std::to_string(shareId) + ",\"NetworkDBId\":0,\"ShardDBId\":0}";
    }
    void AnswerLatest(const std::vector<std::pair<uint64_t, uint64_t>>& latest) {
        std::string body = "[";
        for (size_t i = 0; i < latest.size(); ++i) {
            if (i > 0) body += ",";
            body += "{\"Network\":" + NetworkJson(latest[i].first) +
                    ",\"LatestKnownTransactionId\":" + std::to_string(latest[i].second) + "}";
        }
        m_service.Push({200, body + "]"});
    }
    void AnswerRefusal(DWORD status) {
        m_service.Push({400, "{\"Data\":[\"no\"],\"StatusCode\":" + std::to_string(status) + "}"});
    }
    void AnswerFailure() { m_service.Push({500, "oops"}); }

    // A transaction as the service sends it back.
    static TransactionWS Transaction(const FileState& state, uint64_t transactionId) {
        TransactionWS transaction;
        FileStateToTransactionWS(transaction, state);
        transaction.TransactionId = transactionId;
        return transaction;
    }
    struct Item {
        uint64_t shareId = kShare;
        std::vector<TransactionWS> uploads;
        std::vector<TransactionWS> downloads;
        uint64_t point = 0;
    };
    void AnswerSync(const std::vector<Item>& items = {}) {
        Json::Value answer(Json::arrayValue);
        for (const Item& item : items) {
            Json::Value value(Json::objectValue);
            NetworkInfo network;
            network.NetworkId = item.shareId;
            network.ToJson(value["Network"]);
            value["UploadQueue"] = Json::Value(Json::arrayValue);
            for (const TransactionWS& t : item.uploads) t.ToJson(value["UploadQueue"].append(Json::Value()));
            value["DownloadQueue"] = Json::Value(Json::arrayValue);
            for (const TransactionWS& t : item.downloads) t.ToJson(value["DownloadQueue"].append(Json::Value()));
            value["SynchronizationPoint"] = Json::Value::UInt64(item.point);
            answer.append(value);
        }
        TJUXStringA body = WriteJsonBody(answer);
        m_service.Push({200, std::string(body.CStr(), static_cast<size_t>(body.GetLength()))});
    }

    // ---- Recorded requests ----
    struct Call {
        std::string method;  // "latest" or "sync"
        Json::Value body;
    };
    std::vector<Call> Calls() {
        std::vector<Call> calls;
        for (const SeenRequest& request : m_service.Requests()) {
            Call call;
            call.method = request.url.find("GetLatestTransactionIdV3") != std::string::npos ? "latest" : "sync";
            EXPECT_TRUE(ParseJsonText(request.body.data(), request.body.size(), call.body)) << request.body;
            calls.push_back(std::move(call));
        }
        return calls;
    }
    // The paths of a synchronisation request's transactions, in order.
    static std::vector<std::string> SentPaths(const Call& call) {
        std::vector<std::string> paths;
        for (const Json::Value& t : call.body["Transactions"]) paths.push_back(t["File"]["FullPath"].asString());
        return paths;
    }
    // share:point of a synchronisation request's download-queue entries.
    static std::vector<std::string> SentPoints(const Call& call) {
        std::vector<std::string> points;
        for (const Json::Value& p : call.body["DownloadQueueIdsByNetwork"]) {
            points.push_back(std::to_string(p["Network"]["NetworkId"].asUInt64()) + ":" +
                             std::to_string(p["LatestKnownTransactionId"].asUInt64()));
        }
        return points;
    }
    // How often the code was counted in the state database.
    int ErrorCount(int32_t code) {
        int32_t count = 0;
        return m_db.getErrorCount(code, count) ? count : 0;
    }
    std::vector<std::string> TraceWith(const std::string& prefix) {
        std::vector<std::string> lines;
        for (const std::string& line : m_trace.lines()) {
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        }
        return lines;
    }
    FileState Change(const std::string& path, uint64_t dbVersion, uint64_t share = kShare, bool deleted = false,
                     bool directory = false, uint64_t size = 10) {
        FileState state(0, share, W(path), deleted, directory, size, dbVersion, TimeAt(60));
        return state;
    }

    ScriptedFormQueryFactory m_service;
    std::shared_ptr<CFSWebSite> m_webSite = std::make_shared<CFSWebSite>(&m_core);
    PumpedThread m_request{"Storage Peer Request Thread"};
    PumpedThread m_app{"APP_THREAD"};
    RecordingUploadQueue m_queue{m_trace};
    RecordingUploadJobFactory m_jobs;
    RecordingProgress m_progress{m_trace};
    RecordingStorageChangeManager m_changes{m_trace};
    std::unique_ptr<StoragePeer> m_peer;
};

}  // namespace vesku::test
