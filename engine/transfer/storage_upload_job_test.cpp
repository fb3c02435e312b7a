#include "engine/transfer/storage_upload_job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/thread_pool.h"
#include "engine/state/database_serialization.h"
#include "engine/state/fs_file.h"
#include "engine/state/version_vector.h"
#include "engine/transfer/upload_queue.h"
#include "platform/files/files.h"
#include "platform/time/clock.h"
#include "tests/support/capture_log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/pumped_thread.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"
#include "webservice/storage_operations.h"
#include "webservice/test_doubles.h"

namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

constexpr uint64_t kStorage = VersionVector::kStorageClientId;
constexpr uint64_t kShare = 7;
constexpr uint64_t kTransaction = 4711;

TJUXStringW W(const std::string& text) { return TJUXStringW(vesku::test::Wide(text).c_str()); }

// doUploadJob with scripted outcomes: each call reports some bytes, then answers {done, quota}.
class ScriptedTransfers : public IFSStorageTransfers {
public:
    struct Outcome {
        bool done = false;
        bool quota = false;
        uint64_t reported = 0;  // bytes reported to the job's tracked transfer first
    };
    bool doUploadJob(IFSStorageUploadJob& job, bool* globalBackoff) override {
        ++calls;
        Outcome outcome;
        if (!outcomes.empty()) {
            outcome = outcomes.front();
            outcomes.pop_front();
        }
        if (outcome.reported != 0) job.trackedTransfer()->reportTransferred(outcome.reported);
        *globalBackoff = outcome.quota;
        return outcome.done;
    }
    bool doDownloadJob(IFSStorageDownloadJob&, const FSSharePath&, DWORD*) override { return false; }

    std::deque<Outcome> outcomes;
    int calls = 0;
};

// The storage peer as the real transfer sees it: the share is joined.
class JoinedPeer : public IFSStorageTransferPeer {
public:
    bool getTransferShareIds(uint64_t shareId, std::vector<uint64_t>& shareIds) override {
        shareIds = {shareId};
        return true;
    }
    void requeueLocalChange(const FileState& entry) override { requeued.push_back(entry); }
    void handleRemoteChange(const FileState&, uint64_t, uint64_t) override {}
    void enterGlobalBackoff(uint64_t) override {}

    std::vector<FileState> requeued;
};

class Keys : public IFSShareKeySource {
public:
    bool GetShareDataKey(uint64_t, FSShareDataKey& key) override {
        const BYTE bytes[32] = {7};
        return key.Assign(bytes, sizeof bytes);
    }
};

// Counts the processed reports on a thread the test pumps.
class ProcessedSink {
public:
    explicit ProcessedSink(EventManager& events) : m_events(events) {
        m_id = events.AddListener(&thread, this, &ProcessedSink::on);
        thread.start();
    }
    ~ProcessedSink() { m_events.RemoveListener<StorageTransactionProcessedEvent>(m_id); }
    void on(const StorageTransactionProcessedEvent& event) {
        EXPECT_EQ(event.kind, StorageTransactionProcessedEvent::kUpload);
        EXPECT_EQ(event.shareId, kShare);
        EXPECT_EQ(event.transactionId, kTransaction);
        ++count;
    }
    int Count() {
        thread.pump();
        return count;
    }

    vesku::test::PumpedThread thread{"sink"};
    int count = 0;

private:
    EventManager& m_events;
    int32_t m_id = 0;
};

class StorageUploadJobTest : public testing::Test {
protected:
    void SetUp() override {
        log.logger()->context->threshold = JUX_LOG_DEBUG;
        folder = std::filesystem::canonical(dir.path());
        host.SetShare(kShare, vesku::test::Wide(folder));
        host.shares[kShare] = FSShareDatabaseIds{3, 513, false};
        ASSERT_TRUE(storage.InitSSLContext("https://127.0.0.1:4443/store"));
        storage.StartStorageInterface();
        services.transfers = &scripted;
        services.events = &events;
        services.tracker = &tracker;
    }
    void TearDown() override { storage.StopStorageInterface(0); }

    // The file and its recorded change, whose time is the file's as the directory checker saw it.
    FileState Write(const std::string& path, const std::string& contents) {
        std::ofstream(folder / path, std::ios::binary) << contents;
        EXPECT_TRUE(CFSFileImpl::SetTime(W((folder / path).string()), vesku::test::FakeClock::kStartFileTime));
        return State(path, contents.size());
    }
    static FileState State(const std::string& path, uint64_t size) {
        FileState state(0, kShare, W(path), false, false, size, 3, vesku::test::FakeClock::kStartFileTime);
        state.transactionId = kTransaction;
        return state;
    }
    // The real transfer over the scripted service (with the state database when one is given).
    StorageUploadJobServices RealServices(DatabaseSerialization* database = nullptr) {
        StorageTransferServices transferServices;
        transferServices.database = database;
        transferServices.peer = &peer;
        transferServices.keys = &keys;
        transferServices.storage = &storage;
        transferServices.events = &events;
        transfer = std::make_unique<StorageTransfer>(transferServices);
        StorageUploadJobServices real = services;
        real.transfers = transfer.get();
        return real;
    }
    std::vector<std::string> Messages(const char* start) {
        std::vector<std::string> lines;
        for (const auto& line : log.Captured()) {
            if (line.tag == "StorageUploadJob" && line.message.rfind(start, 0) == 0) lines.push_back(line.message);
        }
        return lines;
    }

    vesku::test::FakeClock clock;
    vesku::test::CaptureLog log;
    vesku::test::TempDir dir;
    std::filesystem::path folder;
    vesku::test::FakeServiceHost host;
    vesku::test::ScriptedFormQueryFactory service;
    CFSStorageOperations storage{&host};
    JoinedPeer peer;
    Keys keys;
    std::unique_ptr<StorageTransfer> transfer;
    EventManager events;
    vesku::test::PumpedThread app{"APP_THREAD"};
    ProgressTracker tracker{events, app};
    ScriptedTransfers scripted;
    StorageUploadJobServices services;
    ProcessedSink processed{events};
};

TEST_F(StorageUploadJobTest, EachFailureBacksOffByTheTableForTheNewCount) {
    StorageUploadJob job(services, Write("a.txt", "0123456789"), 1);
    const uint32_t expected[] = {60000, 300000, 600000, 1800000, 1800000};
    for (uint32_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        scripted.outcomes.push_back({false, false, 4});
        EXPECT_FALSE(job.run());
        EXPECT_EQ(job.nextTryTime(), clock.TickMs() + expected[i]);
        EXPECT_EQ(job.retryCount(), i + 1);
        EXPECT_EQ(tracker.getClientRemaining(kStorage), 0u) << "a failed run leaves no bytes in transfer";
        clock.Advance(expected[i] + 1);
    }
    EXPECT_THAT(Messages("Backoff time"),
                ElementsAre("Backoff time: Type: WEBSITE_CALL, RetryCount: 1 SleepTime: 60000",
                            "Backoff time: Type: WEBSITE_CALL, RetryCount: 2 SleepTime: 300000",
                            "Backoff time: Type: WEBSITE_CALL, RetryCount: 3 SleepTime: 600000",
                            "Backoff time: Type: WEBSITE_CALL, RetryCount: 4 SleepTime: 1800000",
                            "Backoff time: Type: WEBSITE_CALL, RetryCount: 5 SleepTime: 1800000"));
    scripted.outcomes.push_back({true, false, 10});
    EXPECT_TRUE(job.run());
    EXPECT_EQ(job.nextTryTime(), 0u);
}

TEST_F(StorageUploadJobTest, AQuotaRefusalSetsTheNextTryWithoutTheBackoffLine) {
    StorageUploadJob job(services, Write("a.txt", "x"), 1);
    scripted.outcomes.push_back({false, true, 0});
    EXPECT_FALSE(job.run());
    EXPECT_EQ(job.nextTryTime(), clock.TickMs() + 60000);
    EXPECT_THAT(Messages("Backoff time"), IsEmpty());
}

TEST_F(StorageUploadJobTest, EveryAttemptAndTheDestructionReportTheTransactionProcessed) {
    { StorageUploadJob unrun(services, State("never.txt", 1), 1); }
    EXPECT_EQ(processed.Count(), 1) << "a job deleted unrun reports once";
    {
        StorageUploadJob job(services, Write("a.txt", "x"), 2);
        scripted.outcomes = {{false}, {false}, {true}};
        job.run();
        EXPECT_EQ(processed.Count(), 2);
        job.run();
        job.run();
        EXPECT_EQ(processed.Count(), 4);
    }
    EXPECT_EQ(processed.Count(), 5);
}

TEST_F(StorageUploadJobTest, ADotNamedFileIsDroppedWithoutARequest) {
    std::filesystem::create_directory(folder / "sub");
    const FileState rows[] = {Write(".hidden", "abc"), Write("sub/.profile", "abc")};
    for (const FileState& state : rows) {
        SCOPED_TRACE(vesku::test::Narrow(std::u16string_view(state.path.CStr(), state.path.GetLength())));
        StorageUploadJob job(RealServices(), state, 1);
        EXPECT_FALSE(job.run());
        EXPECT_EQ(job.nextTryTime(), 0u) << "the queue deletes it";
        EXPECT_THAT(Messages("File upload failed due to file being hidden or system: "),
                    Contains(testing::EndsWith(
                        vesku::test::Narrow(std::u16string_view(state.path.CStr(), state.path.GetLength())))));
    }
    EXPECT_THAT(service.Requests(), IsEmpty());
    EXPECT_EQ(processed.Count(), 2) << "only the destructions report";
}

// A file gone since its change was recorded (another computer's spelling of it, a deletion not yet
// seen) is a newer change of it: the job waits for that change to replace it, as after a failure,
// and is never dropped while the service waits for its transaction.
TEST_F(StorageUploadJobTest, AFileGoneSinceItsChangeWaitsForTheNewerChangeInsteadOfBeingDropped) {
    StorageUploadJob job(RealServices(), State("gone.txt", 3), 1);
    EXPECT_FALSE(job.run());
    EXPECT_EQ(job.nextTryTime(), clock.TickMs() + 60000);
    EXPECT_THAT(Messages("File upload failed, the file is gone: "), testing::SizeIs(1));
    EXPECT_THAT(service.Requests(), IsEmpty());
}

// A job whose version the database has already left (a newer change recorded while its transaction was
// on its way, or another computer's version put in place with ours moved to a conflict name) can never
// upload, and no newer local change will come to replace it: it ends, and the database's version goes
// back to the pending changes so that its transaction replaces the one the service waits for. While the
// database still holds the job's own version, the newer change is yet to be recorded: the job waits.
TEST_F(StorageUploadJobTest, AJobWhoseVersionTheDatabaseLeftEndsAndTheNewerVersionGoesOutInstead) {
    struct Row {
        const char* name;
        bool onDisk;    // the file is there, with other content than the job's; else gone
        uint64_t job;   // the DB version the job's transaction was made from
        int64_t entry;  // the database's DB version of the path (unique in the share); -1: no entry
        bool entryDeleted;
        bool ends;
    } rows[] = {
        {"replaced.txt", true, 3, 9, false, true}, {"deleted.txt", false, 3, 10, true, true},
        {"pending.txt", true, 4, 4, false, false}, {"gone.txt", false, 5, 5, false, false},
        {"unknown.txt", false, 3, -1, false, false},
    };
    DatabaseSerialization database{W(":memory:")};
    ASSERT_TRUE(database.open());
    ShareInfo share(kShare, W("Share"), W(folder.string()), kShareUpToDate, true, false);
    database.insertShare(share);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        peer.requeued.clear();
        FileState state = row.onDisk ? Write(row.name, "recorded") : State(row.name, 8);
        state.dbVersion = row.job;
        if (row.onDisk) std::ofstream(folder / row.name, std::ios::binary | std::ios::app) << " and more";
        if (row.entry >= 0) {
            FileState entry(0, kShare, W(row.name), row.entryDeleted, false, row.entryDeleted ? 0 : 17,
                            static_cast<uint64_t>(row.entry), vesku::test::FakeClock::kStartFileTime);
            database.insertFileEntry(entry);
        }
        StorageUploadJob job(RealServices(&database), state, 1);
        EXPECT_EQ(job.run(), row.ends);
        if (row.ends) {
            EXPECT_EQ(job.nextTryTime(), 0u) << "the queue deletes it";
            ASSERT_EQ(peer.requeued.size(), 1u);
            EXPECT_EQ(peer.requeued[0].shareId, kShare);
            EXPECT_EQ(vesku::test::Narrow(std::u16string_view(peer.requeued[0].path.CStr(),
                                                              peer.requeued[0].path.GetLength())),
                      row.name);
            EXPECT_EQ(peer.requeued[0].dbVersion, static_cast<uint64_t>(row.entry));
            EXPECT_EQ(peer.requeued[0].deleted, row.entryDeleted);
        } else {
            EXPECT_EQ(job.nextTryTime(), clock.TickMs() + 60000) << "it waits for the newer change";
            EXPECT_THAT(peer.requeued, IsEmpty());
        }
    }
    EXPECT_THAT(service.Requests(), IsEmpty()) << "no body of another version is ever sent";
}

std::string Sha256Hex(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char byte : digest) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xF];
    }
    return hex;
}

// The hash an upload announces is that of the bytes it sends, computed again on every attempt; a file
// that no longer has its recorded size and time is not sent at all (its newer change uploads), so no
// version is ever stored under a hash its body does not have.
TEST_F(StorageUploadJobTest, TheHashAnnouncedIsOfTheBytesSentOrNothingIsSent) {
    FileState state = Write("doc.txt", "abc");
    StorageUploadJob job(RealServices(), state, 1);
    service.Push({500, "oops"});
    EXPECT_FALSE(job.run());
    // Rewritten in place between attempts, its time put back: the retry hashes again.
    std::ofstream(folder / "doc.txt", std::ios::binary | std::ios::trunc) << "xyz";
    ASSERT_TRUE(CFSFileImpl::SetTime(W((folder / "doc.txt").string()), vesku::test::FakeClock::kStartFileTime));
    service.Push({500, "oops"});
    clock.Advance(60001);
    EXPECT_FALSE(job.run());
    ASSERT_EQ(service.Requests().size(), 2u);
    EXPECT_THAT(service.Requests()[0].url, testing::HasSubstr(Sha256Hex("abc")));
    EXPECT_THAT(service.Requests()[1].url, testing::HasSubstr(Sha256Hex("xyz")));

    // Grown after its change was recorded: nothing is sent under any hash.
    std::ofstream(folder / "doc.txt", std::ios::binary | std::ios::app) << "def";
    clock.Advance(300001);
    EXPECT_FALSE(job.run());
    EXPECT_EQ(service.Requests().size(), 2u);
    EXPECT_NE(job.nextTryTime(), 0u) << "it waits for the newer change";
}

TEST_F(StorageUploadJobTest, ASystemFileIsDroppedWithoutARequest) {
    const FileState state = Write("system.bin", "abc");
    const std::string full = (folder / "system.bin").string();
    if (!SetFileAttributesW(W(full).CStr(), FILE_ATTRIBUTE_SYSTEM)) {
        GTEST_SKIP() << "this file system keeps no extended attributes";
    }
    StorageUploadJob job(RealServices(), state, 1);
    EXPECT_FALSE(job.run());
    EXPECT_EQ(job.nextTryTime(), 0u);
    EXPECT_THAT(Messages("File upload failed"),
                ElementsAre("File upload failed due to file being hidden or system: " + full));
    EXPECT_THAT(service.Requests(), IsEmpty());
}

TEST_F(StorageUploadJobTest, AnAbortBeforeTheRequestIsRegisteredSendsNothing) {
    StorageUploadJob job(RealServices(), Write("a.txt", "payload"), 1);
    job.abort();
    EXPECT_TRUE(job.run()) << "an aborted job is finished";
    EXPECT_EQ(job.nextTryTime(), 0u);
    EXPECT_THAT(service.Requests(), IsEmpty());
    std::unique_ptr<CFSHttpFormQuery> query(service.CreateQuery(nullptr, "", nullptr));
    EXPECT_FALSE(job.setHttpQuery(query.get()));
    EXPECT_TRUE(job.setHttpQuery(nullptr));
}

TEST_F(StorageUploadJobTest, AFailedUploadIsCountedAndBacksOff) {
    struct Row {
        DWORD http;
        const char* body;
        int noOutput;  // 0x1700
        int failed;    // 0xE00
    } rows[] = {{400, "{\"StatusCode\":201,\"Data\":null}", 0, 1}, {500, "oops", 1, 1}};
    int noOutput = 0;
    int failed = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.http);
        service.Push({row.http, row.body});
        StorageUploadJob job(RealServices(), Write("a.txt", "payload"), 1);
        EXPECT_FALSE(job.run());
        EXPECT_EQ(job.nextTryTime(), clock.TickMs() + 60000);
        noOutput += row.noOutput;
        failed += row.failed;
        EXPECT_EQ(host.ErrorCount(0x1700), noOutput);
        EXPECT_EQ(host.ErrorCount(0xE00), failed);
    }
    EXPECT_EQ(service.Requests().size(), 2u);
}

// The abort of a running upload through the queue: the held request is cut, the run ends at once and
// the job is deleted, though its failure would otherwise back off.
TEST_F(StorageUploadJobTest, AnAbortWhileTheServiceHoldsTheBodyEndsTheUploadAndTheJob) {
    ManagedThread appThread{TJUXStringA("APP_THREAD")};
    appThread.start();
    ThreadPool pool{TJUXStringA("Executor Worker")};
    UploadQueueServices queueServices;
    queueServices.appThread = &appThread;
    queueServices.events = &events;
    queueServices.pool = &pool;
    {
        UploadQueue queue(kStorage, UploadQueue::kStorageLimit, queueServices);
        queue.start();
        service.Push({200, "{\"StatusCode\":0,\"Data\":[]}", true});
        queue.addJob(std::make_unique<StorageUploadJob>(RealServices(), Write("held.txt", "held body"), 1));
        service.WaitHeld(1);
        queue.removeFileJobs(kShare, W("HELD.txt"));
        ASSERT_TRUE(queue.waitFinishedForTesting(1));
        EXPECT_EQ(queue.countsForTesting().waiting, 0u);
        EXPECT_EQ(processed.Count(), 2) << "the attempt and the deletion";
        ASSERT_EQ(service.Requests().size(), 1u);
        EXPECT_EQ(service.Requests()[0].body.size(), 32u) << "IV and one block: the body was sent whole";
        queue.stop();
    }
    appThread.stop(kWaitForever);
    EXPECT_THAT(Messages("Backoff time"), IsEmpty());
}

}  // namespace
