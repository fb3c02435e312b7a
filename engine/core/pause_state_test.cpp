/*
 * Drives CFSPauseState with recording doubles for its settings tree and for the services it stops
 * and starts. The table tests seed setting texts, load them, send one request and compare the
 * flags, the stored lines and the ordered action trace. GetOrSetSetting gets its own table, run on
 * a bare settings root. Two tests add threads: one holds a service's stop open while the state is
 * queried, the other sends random requests from four threads and checks that starts and stops
 * alternate. Each pause object is loaded before its first request, because the requests work from
 * the loaded state.
 */
#include "engine/core/pause_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/settings/settings.h"
#include "tests/support/capture_log.h"

namespace {

using Lines = std::vector<std::string>;

std::string Utf8(const TJUXStringW& text) { return TJUXStringA::ConvertWideUtf8(text).CStr(); }

// A settings root that records, per Store, the values written since the last one.
class RecordingRoot : public CJUXSetting {
public:
    RecordingRoot() : CJUXSetting(u"", nullptr) {}
    // Walks the direct children in order and records those marked modified, so one call can add
    // several lines or none.
    bool Store() override {
        for (size_t i = 0; i < GetChildCount(); ++i) {
            CJUXSetting* child = GetChildAt(i);
            if (!child->IsModified()) continue;
            stored.push_back(Utf8(child->GetName()) + "=" + Utf8(child->GetValueText()));
            // The mark is cleared even when the store is set to fail, so a later Store does not
            // list the value again. That is why the load row with two failing stores expects each
            // default once.
            child->SetModified(false);
        }
        return storeWorks;
    }
    // Seeds a value as if it had been stored earlier: clearing the mark keeps it out of the next
    // Store's lines. Without that, the seeds would mix with the writes under test.
    void Put(const WCHAR* name, const WCHAR* text) {
        CJUXSetting* child = GetChild(name, true);
        child->SetString(text);
        child->SetModified(false);
    }
    // Looks the child up without creating it, so an absent setting shows as "<missing>" and can be
    // told from one holding an empty text.
    std::string Text(const WCHAR* name) {
        CJUXSetting* child = GetChild(name, false);
        return child == nullptr ? "<missing>" : Utf8(child->GetValueText());
    }
    Lines stored;
    bool storeWorks = true;
};

// The services a pause stops and a resume starts, recording into one trace.
class Targets : public IFSNetwork, public IFSChangeManager {
public:
    // The returned pointers lead into this object, so it must outlive the pause state that
    // receives them.
    FSPauseTargets Get() {
        FSPauseTargets targets;
        targets.dirChecker = &dirChecker;
        targets.storagePeer = &storagePeer;
        targets.network = this;
        targets.changeManager = this;
        return targets;
    }
    // The lock is for appends from another thread, as in the held-stop test, where the watchdog
    // thread pauses the engine. The tests that compare the trace send their requests from their
    // own thread and read it without the lock.
    void Add(std::string entry) {
        std::lock_guard lock(mutex);
        trace.push_back(std::move(entry));
    }
    // One start and one stop override serve both interfaces, so the same type can play the
    // directory checker and the storage peer. The name tells them apart in the trace.
    struct Service : IFSDirChecker, IFSStoragePeer {
        Service(Targets& targets, const char* name) : targets(targets), name(name) {}
        void Create() override {}
        void init(CFSHttpRegistration*, CFSWebSite*) override {}
        void start() override { targets.Add(name + ".start"); }
        void stop() override { targets.Add(name + ".stop"); }
        Targets& targets;
        std::string name;
    };
    void Create() override {}
    void start() override {}
    void stop() override {}
    void init(IFSShareActionListener*, CFSEngineStateUpdater*) override {}
    bool StartConnectivity() override {
        Add("Network.StartConnectivity");
        return networkStarts;
    }
    void StopConnectivity() override { Add("Network.StopConnectivity"); }
    void uninit() override {}
    void setChangeCollector(IFSChangeCollector*) override {}
    void addShare(const ShareInfo&) override {}
    void abortAllJobs() override { Add("ChangeManager.abortAllJobs"); }

    std::mutex mutex;
    Lines trace;
    bool networkStarts = true;
    // Passing *this this early is fine because the constructor just keeps the reference. Add is
    // first reached from start or stop, when the mutex and trace exist.
    Service dirChecker{*this, "DirChecker"};
    Service storagePeer{*this, "StoragePeer"};
};

// The expected traces are compared as whole vectors, so order counts: a pause stops the services
// first and gives the change notice last.
const Lines kPause = {"DirChecker.stop", "StoragePeer.stop", "Network.StopConnectivity", "ChangeManager.abortAllJobs",
                      "changed"};
const Lines kResume = {"Network.StartConnectivity", "StoragePeer.start", "DirChecker.start", "changed"};
// The stored state changed but the engine was paused before and stays paused, so no service is
// touched. Low space during a user pause is one such case.
const Lines kEventOnly = {"changed"};

// The concurrency test casts random() % 5 to this type, so the values must stay contiguous from 0
// and that 5 must follow the number of events.
enum class Event { UserPause, UserResume, SpaceLow, SpaceMid, SpaceHigh };

// Low space sets the system state to 2, mid space lowers a 2 to 1, and high space clears a 1 or 2
// to 0. The transition table checks these steps.
void Send(CFSPauseState& pause, Event event) {
    switch (event) {
        case Event::UserPause:
            return pause.PauseSync();
        case Event::UserResume:
            return pause.ResumeSync();
        case Event::SpaceLow:
            return pause.SystemPauseSync();
        case Event::SpaceMid:
            return pause.EnableSystemPauseResume();
        case Event::SpaceHigh:
            return pause.SystemResumeSync();
    }
}

struct Fixture {
    // Member order matters: root and targets are built before the pause state that points to them,
    // and destroyed after it. The callback captures this, so a Fixture must stay where it was
    // built. Its "changed" entry shares the services' trace, which lets the tests check that the
    // notice follows the actions.
    RecordingRoot root;
    Targets targets;
    CFSPauseState pause{&root, targets.Get(), [this] { targets.Add("changed"); }};
};

struct TransitionRow {
    const WCHAR* user;
    const WCHAR* system;
    Event event;
    bool toUser;
    int32_t toSystem;
    Lines stored;
    Lines actions;
};

// In state 2 both user requests are ignored. In state 1 a user pause is ignored, but a user resume
// clears the state and the flag. From "1" and "1", UserResume stores SystemPauseState=0, then
// Paused=0, and starts the services. From "1" and "2", SpaceHigh stores SystemPauseState=0, but
// the user flag keeps the engine paused, so just the notice follows. Rows with empty lists are
// requests that change nothing and so must neither store nor notify.
const TransitionRow kTransitions[] = {
    {u"0", u"0", Event::UserPause, true, 0, {"Paused=1"}, kPause},
    {u"0", u"0", Event::SpaceLow, false, 2, {"SystemPauseState=2"}, kPause},
    {u"1", u"0", Event::UserResume, false, 0, {"Paused=0"}, kResume},
    {u"1", u"0", Event::SpaceLow, true, 2, {"SystemPauseState=2"}, kEventOnly},
    {u"1", u"0", Event::UserPause, true, 0, {}, {}},
    {u"0", u"0", Event::UserResume, false, 0, {}, {}},
    {u"0", u"2", Event::UserPause, false, 2, {}, {}},
    {u"1", u"2", Event::UserResume, true, 2, {}, {}},
    {u"0", u"2", Event::UserResume, false, 2, {}, {}},
    {u"0", u"2", Event::SpaceMid, false, 1, {"SystemPauseState=1"}, kEventOnly},
    {u"1", u"2", Event::SpaceMid, true, 1, {"SystemPauseState=1"}, kEventOnly},
    {u"0", u"2", Event::SpaceLow, false, 2, {}, {}},
    {u"0", u"1", Event::UserPause, false, 1, {}, {}},
    {u"1", u"1", Event::UserPause, true, 1, {}, {}},
    {u"1", u"1", Event::UserResume, false, 0, {"SystemPauseState=0", "Paused=0"}, kResume},
    {u"0", u"1", Event::UserResume, false, 0, {"SystemPauseState=0"}, kResume},
    {u"0", u"1", Event::SpaceLow, false, 2, {"SystemPauseState=2"}, kEventOnly},
    {u"1", u"1", Event::SpaceLow, true, 2, {"SystemPauseState=2"}, kEventOnly},
    {u"0", u"1", Event::SpaceMid, false, 1, {}, {}},
    {u"0", u"1", Event::SpaceHigh, false, 0, {"SystemPauseState=0"}, kResume},
    {u"0", u"2", Event::SpaceHigh, false, 0, {"SystemPauseState=0"}, kResume},
    {u"1", u"1", Event::SpaceHigh, true, 0, {"SystemPauseState=0"}, kEventOnly},
    {u"1", u"2", Event::SpaceHigh, true, 0, {"SystemPauseState=0"}, kEventOnly},
    {u"0", u"0", Event::SpaceMid, false, 0, {}, {}},
    {u"0", u"0", Event::SpaceHigh, false, 0, {}, {}},
    {u"1", u"0", Event::SpaceHigh, true, 0, {}, {}},
    // A stored state outside 0..2: the user's resume clears the flag and resumes, the state stays.
    {u"1", u"7", Event::UserResume, false, 7, {"Paused=0"}, kResume},
    {u"0", u"7", Event::UserResume, false, 7, {}, kResume},
    {u"0", u"7", Event::SpaceLow, false, 2, {"SystemPauseState=2"}, kEventOnly},
};

class PauseTransitionTest : public ::testing::TestWithParam<size_t> {};

TEST_P(PauseTransitionTest, EachTransitionStoresActsAndNotifiesOnce) {
    const TransitionRow& row = kTransitions[GetParam()];
    Fixture f;
    f.root.Put(kPausedSetting, row.user);
    f.root.Put(kSystemPauseStateSetting, row.system);
    ASSERT_EQ(f.pause.LoadPauseState(), ER_Success);
    // Both settings are present, so loading has no defaults to write. If it wrote any, those lines
    // would be mistaken for the transition's own.
    ASSERT_TRUE(f.root.stored.empty());
    Send(f.pause, row.event);
    EXPECT_EQ(f.pause.UserPaused(), row.toUser);
    EXPECT_EQ(f.pause.SystemState(), row.toSystem);
    // Any state other than 0 counts as paused, including the out-of-range 7.
    EXPECT_EQ(f.pause.IsPaused(), row.toUser || row.toSystem != 0);
    // State 2 alone blocks a resume; 0, 1 and 7 allow it.
    EXPECT_EQ(f.pause.IsResumeAllowed(), row.toSystem != 2);
    EXPECT_EQ(f.root.stored, row.stored);
    EXPECT_EQ(f.targets.trace, row.actions);
}

// The range excludes its end and follows the array size, so a new row is run without further
// changes. The parameter of a failing test is the row's index.
INSTANTIATE_TEST_SUITE_P(Table, PauseTransitionTest, ::testing::Range<size_t>(0, std::size(kTransitions)));

struct LoadRow {
    const WCHAR* user;    // null: missing
    const WCHAR* system;  // null: missing
    bool storeWorks;
    bool paused;
    int32_t state;
    ResultCode result;
    Lines stored;
};

// The texts are parsed as numbers: "01" means paused, while "2" and "x" do not, and " +1" gives
// state 1. A state such as 7 or -3 is kept as read. An empty text is treated like a missing one
// and replaced by "0". In the last row the failed write of Paused goes unreported, because the
// result comes from reading SystemPauseState, which needed no write.
const LoadRow kLoads[] = {
    {nullptr, nullptr, true, false, 0, ER_Success, {"Paused=0", "SystemPauseState=0"}},
    {u"", u"", true, false, 0, ER_Success, {"Paused=0", "SystemPauseState=0"}},
    {u"01", u"0", true, true, 0, ER_Success, {}},
    {u"1", u"2", true, true, 2, ER_Success, {}},
    {u"x", u"x", true, false, 0, ER_Success, {}},
    {u"2", u" +1", true, false, 1, ER_Success, {}},
    {u"0", u"7", true, false, 7, ER_Success, {}},
    {u"0", u"-3", true, false, -3, ER_Success, {}},
    // The first store fails (its result is not the answer), the second too.
    {nullptr, nullptr, false, false, 0, ER_SettingWrite, {"Paused=0", "SystemPauseState=0"}},
    {nullptr, u"2", false, false, 2, ER_Success, {"Paused=0"}},
};

class PauseLoadTest : public ::testing::TestWithParam<size_t> {};

TEST_P(PauseLoadTest, LoadParsesTheStoredTextsAndWritesMissingDefaults) {
    const LoadRow& row = kLoads[GetParam()];
    Fixture f;
    if (row.user != nullptr) f.root.Put(kPausedSetting, row.user);
    if (row.system != nullptr) f.root.Put(kSystemPauseStateSetting, row.system);
    // Set after the seeding and before the load, so it governs the writes of the defaults.
    f.root.storeWorks = row.storeWorks;
    EXPECT_EQ(f.pause.LoadPauseState(), row.result);
    EXPECT_EQ(f.pause.UserPaused(), row.paused);
    EXPECT_EQ(f.pause.SystemState(), row.state);
    EXPECT_EQ(f.root.stored, row.stored);
    EXPECT_TRUE(f.targets.trace.empty()) << "loading acts on nothing";
}

INSTANTIATE_TEST_SUITE_P(Table, PauseLoadTest, ::testing::Range<size_t>(0, std::size(kLoads)));

// The value field is what the call hands back, and after is what the tree holds afterwards; the
// two differ when a store fails.
struct SettingRow {
    const WCHAR* stored;  // null: missing
    const WCHAR* given;
    bool write;
    bool storeWorks;
    std::string value;
    ResultCode result;
    std::string after;
};

// Without write, given is a default, used and stored when the setting is missing: a stored "5"
// wins over "0". An empty given stores nothing, so a write of "" over "5" leaves and returns "5".
// When the store of "6" over "5" fails, the caller gets an empty value but the tree already holds
// "6".
const SettingRow kSettings[] = {
    {u"5", u"0", false, true, "5", ER_Success, "5"},          {nullptr, u"0", false, true, "0", ER_Success, "0"},
    {nullptr, u"", false, true, "", ER_Success, "<missing>"}, {u"5", u"", true, true, "5", ER_Success, "5"},
    {u"5", u"6", true, true, "6", ER_Success, "6"},           {u"5", u"6", true, false, "", ER_SettingWrite, "6"},
    {nullptr, u"0", false, false, "", ER_SettingWrite, "0"},
};

class GetOrSetSettingTest : public ::testing::TestWithParam<size_t> {};

TEST_P(GetOrSetSettingTest, ReadsOrStoresAndReportsAFailedStore) {
    const SettingRow& row = kSettings[GetParam()];
    RecordingRoot root;
    if (row.stored != nullptr) root.Put(u"Name", row.stored);
    root.storeWorks = row.storeWorks;
    // Starts non-empty so that the rows expecting an empty value prove the call overwrites the old
    // content.
    TJUXStringW value(u"previous");
    EXPECT_EQ(GetOrSetSetting(&root, u"Name", value, row.given, row.write), row.result);
    EXPECT_EQ(Utf8(value), row.value);
    EXPECT_EQ(root.Text(u"Name"), row.after) << "a failed store keeps the value in memory";
}

INSTANTIATE_TEST_SUITE_P(Table, GetOrSetSettingTest, ::testing::Range<size_t>(0, std::size(kSettings)));

TEST(GetOrSetSetting, WithoutASettingsTreeReadsNothingAndCannotStore) {
    TJUXStringW value;
    // The default "0" would have to be stored, which needs a tree. With the empty default below
    // there is nothing to store, so the same call succeeds.
    EXPECT_EQ(GetOrSetSetting(nullptr, u"Paused", value, u"0", false), ER_SettingWrite);
    EXPECT_TRUE(value.IsEmpty());
    EXPECT_EQ(GetOrSetSetting(nullptr, u"Paused", value, u"", false), ER_Success);
}

TEST(PauseState, AFailedStoreKeepsTheNewStateAndTheTransitionGoesOn) {
    Fixture f;
    ASSERT_EQ(f.pause.LoadPauseState(), ER_Success);
    // Switched off after loading, because the load writes the missing defaults and would itself
    // return ER_SettingWrite.
    f.root.storeWorks = false;
    f.pause.PauseSync();
    EXPECT_TRUE(f.pause.UserPaused());
    EXPECT_EQ(f.targets.trace, kPause);
    f.pause.ResumeSync();
    EXPECT_FALSE(f.pause.IsPaused());
    EXPECT_EQ(f.root.Text(kPausedSetting), "0");
}

// There are two pause requests but one "PAUSE SYNC", since the engine is already paused when the
// system request arrives. "RESUME SYNC" waits for the user's resume, because the user flag still
// holds after the system state is cleared.
TEST(PauseState, RequestsLogTheirFirstLineAndTheEngineActions) {
    vesku::test::CaptureLog log(JUX_LOG_DEBUG);
    Fixture f;
    ASSERT_EQ(f.pause.LoadPauseState(), ER_Success);
    f.pause.PauseSync();
    f.pause.SystemPauseSync();
    f.pause.EnableSystemPauseResume();
    f.pause.SystemResumeSync();
    f.pause.ResumeSync();
    const Lines expected = {"User pause sync request",
                            "PAUSE SYNC",
                            "System pause sync request",
                            "System pause resume enabled",
                            "System resume sync request",
                            "User resume sync request",
                            "RESUME SYNC"};
    EXPECT_EQ(log.Messages(), expected);
}

// A directory checker whose stop waits until the test lets it go.
class HeldStop : public IFSDirChecker {
public:
    void Create() override {}
    void start() override {}
    void stop() override {
        // A service being stopped may ask: the answer must not need the pause lock.
        askedPaused = pause->IsPaused();
        // Counted down after askedPaused is written, so the test may read that field once its wait
        // on entered returns.
        entered.count_down();
        release.wait();
    }
    // Set after construction, since the pause state needs this object's address first. It must be
    // set before a request can reach stop.
    CFSPauseState* pause = nullptr;
    bool askedPaused = false;
    std::latch entered{1};
    std::latch release{1};
};

TEST(PauseState, AnswersWhileATransitionWaitsForAServiceToStop) {
    RecordingRoot root;
    Targets targets;
    HeldStop held;
    FSPauseTargets chosen = targets.Get();
    // The directory checker is the first service a pause stops, so the transition is held before
    // the others are reached.
    chosen.dirChecker = &held;
    CFSPauseState pause(&root, chosen, [] {});
    held.pause = &pause;
    ASSERT_EQ(pause.LoadPauseState(), ER_Success);
    std::thread watchdog([&] { pause.SystemPauseSync(); });
    held.entered.wait();
    // If these queries needed the lock held by the transition, the test would hang here, because
    // release is counted down further below. The answers also show that the new state is set
    // before the services stop.
    EXPECT_TRUE(pause.IsPaused());
    EXPECT_FALSE(pause.IsResumeAllowed());
    EXPECT_TRUE(held.askedPaused);
    held.release.count_down();
    watchdog.join();
    EXPECT_EQ(pause.SystemState(), 2);
}

// Every service's stops and starts alternate (the first is a stop: they run at the outset), every
// change notice reports a state other than the one before, and at the end the services run exactly
// when the engine is not paused.
class AlternatingTargets : public IFSDirChecker, public IFSStoragePeer, public IFSNetwork, public IFSChangeManager {
public:
    FSPauseTargets Get() {
        FSPauseTargets targets;
        targets.dirChecker = &dirChecker;
        targets.storagePeer = &storagePeer;
        targets.network = this;
        targets.changeManager = this;
        return targets;
    }
    // exchange returns the previous value, so a start while running or a stop while stopped adds a
    // fault. Two stops in a row, for instance, count one.
    struct Service : IFSDirChecker, IFSStoragePeer {
        void Create() override {}
        void init(CFSHttpRegistration*, CFSWebSite*) override {}
        void start() override { faults += running.exchange(true) ? 1 : 0; }
        void stop() override { faults += running.exchange(false) ? 0 : 1; }
        std::atomic<bool> running{true};
        std::atomic<int> faults{0};
    };
    void Create() override {}
    void start() override {}
    void stop() override {}
    void init(CFSHttpRegistration*, CFSWebSite*) override {}
    void init(IFSShareActionListener*, CFSEngineStateUpdater*) override {}
    // Connectivity is tracked in its own Service, as this class's start and stop do nothing.
    bool StartConnectivity() override {
        network.start();
        return true;
    }
    void StopConnectivity() override { network.stop(); }
    void uninit() override {}
    void setChangeCollector(IFSChangeCollector*) override {}
    void addShare(const ShareInfo&) override {}

    Service dirChecker;
    Service storagePeer;
    Service network;
};

TEST(PauseState, ConcurrentRequestsKeepStartsAndStopsAlternatingAndNotifyEachChange) {
    RecordingRoot root;
    AlternatingTargets targets;
    std::vector<std::pair<bool, int32_t>> notices;  // written under the pause lock
    // The callback needs the pause state's address, which is assigned after construction and
    // before the first request.
    CFSPauseState* self = nullptr;
    CFSPauseState pause(&root, targets.Get(), [&] { notices.emplace_back(self->UserPaused(), self->SystemState()); });
    self = &pause;
    ASSERT_EQ(pause.LoadPauseState(), ER_Success);

    constexpr int kThreads = 4;
    constexpr int kRequests = 300;
    std::atomic<int> readersSawPaused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Fixed, distinct seeds give each thread the same request sequence on every run; the
            // interleaving can still vary.
            std::mt19937 random(static_cast<uint32_t>(t + 1));
            for (int i = 0; i < kRequests; ++i) {
                Send(pause, static_cast<Event>(random() % 5));
                readersSawPaused += pause.IsPaused() ? 1 : 0;
                (void)pause.IsResumeAllowed();
            }
        });
    }
    // After the joins no request is running, so the notices and the final state can be read
    // without the lock.
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(targets.dirChecker.faults.load(), 0);
    EXPECT_EQ(targets.storagePeer.faults.load(), 0);
    EXPECT_EQ(targets.network.faults.load(), 0);
    const bool running = !pause.IsPaused();
    EXPECT_EQ(targets.dirChecker.running.load(), running);
    EXPECT_EQ(targets.storagePeer.running.load(), running);
    EXPECT_EQ(targets.network.running.load(), running);
    ASSERT_FALSE(notices.empty());
    // An empty tree loads as not paused with state 0, so the first notice must differ from that.
    std::pair<bool, int32_t> previous{false, 0};
    for (const auto& notice : notices) {
        EXPECT_NE(notice, previous) << "a notice without a change";
        previous = notice;
    }
    // The last notice must match the final state, or a later change went unannounced.
    EXPECT_EQ(previous, std::make_pair(pause.UserPaused(), pause.SystemState())) << "a change without a notice";
}

}  // namespace
