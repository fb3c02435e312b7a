// The window exchange between two real sessions over a socket pair, each over its own state database
// seeded with FileEntries, a change-manager double that answers "queued" by a rule, and the real
// version tracker.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/framework/callback.h"
#include "engine/framework/managed_thread.h"
#include "engine/state/database_test_fixture.h"
#include "engine/transfer/peer.h"
#include "engine/transfer/version_tracker.h"
#include "tests/support/recording_error_counter.h"
#include "tests/support/socket_pair.h"

namespace vesku::test {
namespace {

constexpr uint64_t kA = 10;  // client id of side A
constexpr uint64_t kB = 20;
constexpr uint64_t kS = 7;        // the share both have
constexpr uint64_t kOther = 8;    // a second common share
constexpr uint64_t kForeign = 9;  // a share A has that B is no member of

// Polls a condition another thread will make true (no timed wait: the test's own time-out bounds it).
void WaitUntil(const std::function<bool()>& done) {
    while (!done()) std::this_thread::yield();
}

// As WaitUntil, but gives up after a while: for a wait that a fault would make endless.
bool WaitAWhile(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

class RecordingChanges : public IFSStorageChangeManager {
public:
    bool handleRemoteChange(const FileState& remote, uint64_t clientId, uint64_t) override {
        std::lock_guard l(lock);
        received.push_back(remote);
        clients.push_back(clientId);
        return queued ? queued(remote) : true;
    }
    void resumeSavedJobs(uint64_t) override {}
    void abortStorageJobs(uint64_t) override {}
    std::map<uint64_t, uint64_t> getShareSizes() override { return {}; }
    size_t count() {
        std::lock_guard l(lock);
        return received.size();
    }
    std::vector<FileState> entries() {
        std::lock_guard l(lock);
        return received;
    }
    std::mutex lock;
    std::vector<FileState> received;
    std::vector<uint64_t> clients;
    std::function<bool(const FileState&)> queued;
};

class RecordingUploads : public IFSUploadQueue {
public:
    void start() override {}
    void stop() override {}
    void addJob(std::unique_ptr<IFSUploadJob>) override {}
    void dropJobs(uint64_t shareId) override { note("drop " + std::to_string(shareId)); }
    void removeFileJobs(uint64_t shareId, const TJUXStringW& path) override {
        note("remove " + std::to_string(shareId) + " " + N(path));
    }
    void suspendShare(uint64_t) override {}
    void resumeShare(uint64_t) override {}
    uint64_t releaseWaitingJobs(uint64_t) override { return 0; }
    void getShareTotals(uint64_t, std::set<uint64_t>&, uint64_t&, uint64_t&) override {}
    void note(const std::string& line) {
        std::lock_guard l(*lock);
        lines->push_back(line);
    }
    std::mutex* lock;
    std::vector<std::string>* lines;
};

struct Totals {
    uint64_t client, share, bytes, count;
    bool operator==(const Totals&) const = default;
};

// One computer: its database, services and the session with the other.
struct Side {
    explicit Side(uint64_t own) : own(own) {}
    uint64_t own;
    DatabaseSerialization db{W(":memory:")};
    DatabasePeerEntries entries{db};
    DatabaseClientVersionWriter writer{db};
    DatabaseVersionTracker tracker{writer};
    RecordingChanges changes;
    std::set<uint64_t> joined{kS, kOther, kForeign};
    std::mutex lock;
    std::vector<Totals> uploadTotals, downloadTotals;
    std::vector<std::string> uploadLines;
    Peer* peer = nullptr;

    std::vector<Totals> downloads() {
        std::lock_guard l(lock);
        return downloadTotals;
    }
    std::vector<Totals> uploads() {
        std::lock_guard l(lock);
        return uploadTotals;
    }
    std::vector<std::string> queueLines() {
        std::lock_guard l(lock);
        return uploadLines;
    }

    PeerContext context(IManagedThread* app) {
        PeerContext c;
        c.ownClientId = own;
        c.appThread = app;
        c.entries = &entries;
        c.changes = &changes;
        c.tracker = &tracker;
        c.isShareJoined = [this](uint64_t s) {
            std::lock_guard l(lock);
            return joined.count(s) != 0;
        };
        c.setUploadQueue = [this](uint64_t client, uint64_t s, uint64_t bytes, uint64_t count) {
            std::lock_guard l(lock);
            uploadTotals.push_back({client, s, bytes, count});
        };
        c.setDownloadQueue = [this](uint64_t client, uint64_t s, uint64_t bytes, uint64_t count) {
            std::lock_guard l(lock);
            downloadTotals.push_back({client, s, bytes, count});
        };
        c.makeUploadQueue = [this](uint64_t) {
            auto queue = std::make_unique<RecordingUploads>();
            queue->lock = &lock;
            queue->lines = &uploadLines;
            return queue;
        };
        return c;
    }
};

class PeerWindowTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(a.db.open());
        ASSERT_TRUE(b.db.open());
        platform::WaitForClockWaiters(2);
        for (Side* side : {&a, &b}) {
            const uint64_t other = side == &a ? kB : kA;
            for (uint64_t s : {kS, kOther, kForeign}) {
                ShareInfo share(s, W("Share " + std::to_string(s)), W("/home/Ann/S" + std::to_string(s)),
                                kShareUpToDate, true, false);
                share.LocalClientId = side->own;
                side->db.insertShare(share);
                if (s != kForeign) side->db.insertShareAccess(other, s, 2);
            }
        }
        m_errors = std::make_unique<RecordingErrorCounter>();
    }
    void TearDown() override {
        for (Peer* p : {a.peer, b.peer}) {
            if (p == nullptr) continue;
            p->stop();
            p->release();
        }
        m_app.start();
        m_app.post(MakeCallback([] {}), true);
        m_app.stop(kWaitForever);
        m_errors.reset();
    }

    // The session between A and B; A reads its entries through `aEntries` when given.
    void Connect(IPeerEntries* aEntries = nullptr) {
        StreamPair pair = MakeStreamPair();
        PeerContext context = a.context(&m_app);
        if (aEntries != nullptr) context.entries = aEntries;
        a.peer = new Peer(context, kB, pair.first);
        b.peer = new Peer(b.context(&m_app), kA, pair.second);
        a.peer->addRef();
        b.peer->addRef();
        std::thread other([&] { EXPECT_TRUE(b.peer->handshake()); });
        EXPECT_TRUE(a.peer->handshake());
        other.join();
        ASSERT_TRUE(a.peer->start());
        ASSERT_TRUE(b.peer->start());
    }

    // Entries 1..n of `share` on `side`: every 10th deleted, every 15th a folder, files of 10 bytes.
    static void Seed(Side& side, uint64_t share, uint64_t first, uint64_t n) {
        for (uint64_t v = first; v < first + n; ++v) {
            FileState state(0, share, W("f" + std::to_string(v)), v % 10 == 0, v % 15 == 0, 10, v, TimeAt(60));
            side.db.insertFileEntry(state);
        }
    }
    static bool Live(uint64_t v) { return v % 10 != 0 && v % 15 != 0; }

    FakeClock m_clock;
    CaptureLog m_log;
    Side a{kA}, b{kB};
    ManagedThread m_app{TJUXStringA("APP_THREAD")};
    std::unique_ptr<RecordingErrorCounter> m_errors;
};

TEST_F(PeerWindowTest, WindowsOf200AreAskedForOnlyWhenTheJobsOfThePreviousAreProcessed) {
    Seed(a, kS, 1, 450);
    uint64_t live = 0;
    for (uint64_t v = 1; v <= 450; ++v) live += Live(v) ? 1 : 0;
    Connect();
    ASSERT_TRUE(b.peer->sendDBVersion(kS, 0));

    for (uint64_t window = 0; window < 3; ++window) {
        const uint64_t first = window * 200 + 1;
        const uint64_t last = window == 2 ? 450 : first + 199;
        WaitUntil([&] { return b.changes.count() == last; });
        EXPECT_TRUE(b.peer->isShareWindowPending(kS));
        const std::vector<FileState> got = b.changes.entries();
        EXPECT_EQ(got[first - 1].dbVersion, first);
        EXPECT_EQ(got.back().dbVersion, last);
        EXPECT_EQ(b.tracker.pendingCountForTesting(kA, kS), last);
        // The totals beyond the window: live files not yet offered, never below 0.
        uint64_t liveLeft = 0;
        for (uint64_t v = last + 1; v <= 450; ++v) liveLeft += Live(v) ? 1 : 0;
        const std::vector<Totals> totals = b.downloads();
        ASSERT_EQ(totals.size(), window + 1);
        const uint64_t countLeft = live > last ? live - last : 0;
        EXPECT_EQ(totals.back(), (Totals{kA, kS, liveLeft * 10, countLeft})) << window;

        // Every job but the last processed: nothing asked for yet.
        for (uint64_t v = first; v < last; ++v) b.peer->onJobProcessed(kS, v);
        Peer::WindowStateForTesting state = b.peer->windowStateForTesting(kS);
        EXPECT_TRUE(state.booked);
        EXPECT_EQ(state.pending, 1u);
        EXPECT_EQ(state.highest, last);
        EXPECT_EQ(b.changes.count(), last);
        b.peer->onJobProcessed(kS, last);
        // The acknowledgement is on its way: what may be booked now is only the next window.
        state = b.peer->windowStateForTesting(kS);
        EXPECT_TRUE(!state.booked || state.highest > last) << state.highest;
    }
    // The acknowledgement of 450 is answered with an empty window: the series ends on both sides.
    WaitUntil([&] { return !b.peer->isShareWindowPending(kS); });
    WaitUntil([&] { return a.peer->windowStateForTesting(kS).finished; });
    EXPECT_EQ(b.changes.count(), 450u);
    EXPECT_EQ(b.downloads().back(), (Totals{kA, kS, 0, 0}));
    // A dropped the client's queued uploads of every file it offered.
    EXPECT_EQ(a.queueLines().size(), 450u);
}

TEST_F(PeerWindowTest, AWindowWithoutJobsIsAcknowledgedAtOnceAndTheEmptyAnswerEndsTheSeries) {
    Seed(a, kS, 1, 3);
    b.changes.queued = [](const FileState&) { return false; };
    Connect();
    EXPECT_FALSE(b.peer->isShareWindowPending(kS));
    ASSERT_TRUE(b.peer->sendDBVersion(kS, 0));
    // B acknowledged 3 at once; A's answer to 3 is empty and marks the share finished.
    WaitUntil([&] { return a.peer->windowStateForTesting(kS).finished; });
    WaitUntil([&] { return !b.peer->isShareWindowPending(kS); });
    EXPECT_EQ(b.changes.count(), 3u);
    EXPECT_FALSE(b.peer->windowStateForTesting(kS).booked);
    EXPECT_EQ(b.downloads().size(), 2u);

    // An empty window leaves the bookkeeping of a share as it is.
    peerwire::Window window;
    window.shareId = kS;
    FileState entry(0, kS, W("g"), false, false, 1, 50, TimeAt(60));
    b.changes.queued = [](const FileState&) { return true; };
    ASSERT_TRUE(a.peer->sendVVWindow(kS, {entry}, 0, 0));
    WaitUntil([&] { return b.peer->windowStateForTesting(kS).booked; });
    EXPECT_TRUE(b.peer->isShareWindowPending(kS));
    ASSERT_TRUE(a.peer->sendVVWindow(kS, {}, 0, 0));
    WaitUntil([&] { return !b.peer->isShareWindowPending(kS); });
    Peer::WindowStateForTesting state = b.peer->windowStateForTesting(kS);
    EXPECT_TRUE(state.booked);
    EXPECT_EQ(state.highest, 50u);
    EXPECT_EQ(state.pending, 1u);
}

TEST_F(PeerWindowTest, ALocalChangeAfterAnEmptyAnswerSendsAWindowOfItsShareOnly) {
    Seed(a, kS, 1, 2);
    Connect();
    ASSERT_TRUE(b.peer->sendDBVersion(kS, 2));  // B holds everything: the answer is empty
    WaitUntil([&] { return a.peer->windowStateForTesting(kS).finished; });
    EXPECT_EQ(b.changes.count(), 0u);

    // A change in another share sends nothing; in S a window from what B holds.
    Seed(a, kOther, 3, 1);
    a.peer->onLocalChange(kOther, W("f3"), 3);
    Seed(a, kS, 4, 1);
    a.peer->onLocalChange(kS, W("f4"), 4);
    WaitUntil([&] { return b.changes.count() == 1; });
    EXPECT_EQ(b.changes.entries()[0].shareId, kS);
    EXPECT_EQ(b.changes.entries()[0].dbVersion, 4u);
    EXPECT_FALSE(a.peer->windowStateForTesting(kS).finished);
    EXPECT_EQ(a.queueLines().front(), "remove 8 f3");
}

// Changes are not told in version order, and one told while the share's last request was still being
// answered (not yet marked finished) goes nowhere: the next change's window starts from what the other
// side holds, so it carries the earlier ones too.
TEST_F(PeerWindowTest, ALocalChangeAfterAnEmptyAnswerSendsEveryEntryTheOtherSideLacks) {
    Seed(a, kS, 1, 2);
    Connect();
    ASSERT_TRUE(b.peer->sendDBVersion(kS, 2));
    WaitUntil([&] { return a.peer->windowStateForTesting(kS).finished; });
    Seed(a, kS, 3, 2);  // 3's notice came before the share was marked finished
    a.peer->onLocalChange(kS, W("f4"), 4);
    ASSERT_TRUE(WaitAWhile([&] { return b.changes.count() == 2; })) << b.changes.count();
    std::vector<uint64_t> versions;
    for (const FileState& entry : b.changes.entries()) versions.push_back(entry.dbVersion);
    EXPECT_EQ(versions, (std::vector<uint64_t>{3, 4}));
}

// Entries that answer the other side's request, with a hook run once the read is done (before the
// answer is sent and the share marked finished).
class HookedEntries : public DatabasePeerEntries {
public:
    using DatabasePeerEntries::DatabasePeerEntries;
    void getEntriesNewerThanWithCount(uint64_t shareId, uint64_t dbVersion, uint32_t limit,
                                      std::vector<FileState>& entries, uint64_t& count, uint64_t& bytes) override {
        DatabasePeerEntries::getEntriesNewerThanWithCount(shareId, dbVersion, limit, entries, count, bytes);
        if (auto hook = std::exchange(afterRead, nullptr)) hook();
    }
    std::function<void()> afterRead;
};

// A change committed and told between the read that answers a request and the mark that the share is
// finished: the request is answered again, so the change goes out without waiting for another.
TEST_F(PeerWindowTest, AChangeToldWhileARequestIsAnsweredStillGoesOut) {
    Seed(a, kS, 1, 2);
    HookedEntries hooked{a.db};
    std::thread teller;
    hooked.afterRead = [&] {
        Seed(a, kS, 3, 1);
        // The notice comes from the thread that committed the change, and is told before this answer
        // marks the share finished.
        teller = std::thread([&] { a.peer->onLocalChange(kS, W("f3"), 3); });
        EXPECT_TRUE(WaitAWhile([&] { return a.peer->changedWhileAnsweringForTesting(kS); }));
    };
    Connect(&hooked);
    ASSERT_TRUE(b.peer->sendDBVersion(kS, 2));
    EXPECT_TRUE(WaitAWhile([&] { return b.changes.count() == 1; })) << "the change never went out";
    if (teller.joinable()) teller.join();
    ASSERT_EQ(b.changes.count(), 1u);
    EXPECT_EQ(b.changes.entries()[0].dbVersion, 3u);
}

TEST_F(PeerWindowTest, CommandTwoForAFinishedShareIsCountedAndAnsweredAsUsual) {
    Seed(a, kS, 1, 1);
    b.changes.queued = [](const FileState&) { return false; };
    Connect();
    ASSERT_TRUE(b.peer->sendDBVersion(kS, 1));
    WaitUntil([&] { return a.peer->windowStateForTesting(kS).finished; });
    EXPECT_EQ(m_errors->ErrorCount(kErrorPeerWindowRequestFinished), 0);
    ASSERT_TRUE(b.peer->sendDBVersion(kS, 0));
    WaitUntil([&] { return b.changes.count() == 1; });
    // Then the acknowledgement (1) gets the empty answer: finished again, this time after a count.
    WaitUntil([&] { return m_errors->ErrorCount(kErrorPeerWindowRequestFinished) == 1; });
    WaitUntil([&] { return a.peer->windowStateForTesting(kS).finished; });
}

TEST_F(PeerWindowTest, CommandTwoForAShareNotJoinedHereOrFromANonMemberIsAnsweredWithNothing) {
    Seed(a, kS, 1, 1);
    Seed(a, kForeign, 2, 1);
    Seed(a, kOther, 3, 1);
    {
        std::lock_guard l(a.lock);
        a.joined.erase(kS);
    }
    Connect();
    ASSERT_TRUE(b.peer->sendDBVersion(kS, 0));        // not joined on A
    ASSERT_TRUE(b.peer->sendDBVersion(kForeign, 0));  // B holds no rights in it on A
    ASSERT_TRUE(b.peer->sendDBVersion(kOther, 0));    // answered: frames keep their order
    WaitUntil([&] { return b.changes.count() == 1; });
    EXPECT_EQ(b.changes.entries()[0].shareId, kOther);
    EXPECT_FALSE(a.peer->windowStateForTesting(kS).outgoing);
    EXPECT_FALSE(a.peer->windowStateForTesting(kForeign).outgoing);
}

TEST_F(PeerWindowTest, DownloadStatusAddsWhatNoWindowOfferedYet) {
    Seed(a, kS, 1, 250);
    b.changes.queued = [](const FileState&) { return true; };
    Connect();
    // No outgoing state for the share: the client's totals as they came.
    ASSERT_TRUE(b.peer->sendDownloadStatus(kS, 5, 500));
    WaitUntil([&] { return a.uploads().size() == 1; });
    EXPECT_EQ(a.uploads()[0], (Totals{kB, kS, 500, 5}));

    ASSERT_TRUE(b.peer->sendDBVersion(kS, 0));
    WaitUntil([&] { return b.changes.count() == 200; });
    const Peer::WindowStateForTesting state = a.peer->windowStateForTesting(kS);
    ASSERT_TRUE(state.outgoing);
    ASSERT_TRUE(b.peer->sendDownloadStatus(kS, 5, 500));
    WaitUntil([&] { return a.uploads().size() == 2; });
    EXPECT_EQ(a.uploads()[1], (Totals{kB, kS, 500 + state.remainingBytes, 5 + state.remainingCount}));
    EXPECT_GT(state.remainingCount, 0u);
}

TEST_F(PeerWindowTest, ShareLeavesAndAReplacedStreamClearTheBookkeeping) {
    Seed(a, kS, 1, 3);
    Seed(a, kOther, 4, 1);
    Connect();
    ASSERT_TRUE(b.peer->sendDBVersion(kS, 0));
    ASSERT_TRUE(b.peer->sendDBVersion(kOther, 0));
    WaitUntil([&] { return b.changes.count() == 4; });
    ASSERT_TRUE(a.peer->sendDBVersion(kS, 3));  // B's answer is empty: B marks S finished
    WaitUntil([&] { return b.peer->windowStateForTesting(kS).finished; });
    Peer::WindowStateForTesting state = b.peer->windowStateForTesting(kS);
    EXPECT_TRUE(state.booked && state.incoming);

    b.peer->onOurShareLeave(kS);
    state = b.peer->windowStateForTesting(kS);
    EXPECT_FALSE(state.finished || state.booked || state.incoming || state.outgoing);
    EXPECT_EQ(b.uploads().back(), (Totals{kA, kS, 0, 0}));
    EXPECT_EQ(b.downloads().back(), (Totals{kA, kS, 0, 0}));
    EXPECT_TRUE(b.peer->windowStateForTesting(kOther).booked);

    // The other side's leave drops the client's queued uploads of the share; its bookkeeping stays.
    a.peer->markWindowRequestFinished(kOther, 4);
    a.peer->onOtherShareLeave(kOther);
    state = a.peer->windowStateForTesting(kOther);
    EXPECT_FALSE(state.finished || state.incoming || state.outgoing);
    EXPECT_EQ(a.queueLines().back(), "drop 8");

    EXPECT_FALSE(b.peer->windowStateEmptyForTesting());
    StreamPair spare = MakeStreamPair();
    delete spare.second;
    ASSERT_TRUE(b.peer->replaceStream(spare.first));
    EXPECT_TRUE(b.peer->windowStateEmptyForTesting());
}

// A window is the sender's account of a share it is a member of: one for a share the sender holds no
// rights in, or carrying a single entry of another share, changes nothing on the receiver.
TEST_F(PeerWindowTest, WindowsFromNonMembersOrWithEntriesOfAnotherShareAreDroppedWhole) {
    Connect();
    FileState foreign(0, kForeign, W("x"), true, false, 0, 5, TimeAt(60));
    FileState own(0, kS, W("y"), false, false, 1, 6, TimeAt(60));
    FileState smuggled(0, kOther, W("z"), true, false, 0, 7, TimeAt(60));
    ASSERT_TRUE(b.peer->sendVVWindow(kForeign, {foreign}, 0, 0));
    ASSERT_TRUE(b.peer->sendVVWindow(kS, {own, smuggled}, 0, 0));
    FileState good(0, kOther, W("ok"), false, false, 1, 8, TimeAt(60));
    ASSERT_TRUE(b.peer->sendVVWindow(kOther, {good}, 0, 0));  // frames keep their order
    WaitUntil([&] { return a.changes.count() == 1; });
    EXPECT_EQ(N(a.changes.entries()[0].path), "ok");
    EXPECT_EQ(a.tracker.pendingCountForTesting(kB, kS), 0u);
    EXPECT_EQ(a.tracker.pendingCountForTesting(kB, kForeign), 0u);
    EXPECT_FALSE(a.peer->isShareWindowPending(kS));
    EXPECT_FALSE(a.peer->isShareWindowPending(kForeign));
    EXPECT_FALSE(a.peer->windowStateForTesting(kS).booked);
    ASSERT_EQ(a.downloads().size(), 1u);
    EXPECT_EQ(a.downloads()[0].share, kOther);
}

}  // namespace
}  // namespace vesku::test
