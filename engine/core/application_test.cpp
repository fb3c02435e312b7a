/*
 * Drives CFSApplication through starting, pausing, failing and stopping, and compares the calls
 * that reach its services with exact lists of trace entries. A test either takes a running engine
 * from Started(), or arranges settings and services first and then calls Make() and Start()
 * itself. Start returns while a starter is still working, so the tests wait for an entry such as
 * EngineStartupFinished(true) before they read the trace or the status. Web answers are queued on
 * factory_ before the call that consumes them. The concurrent tests park one thread at a known
 * point with a condition variable or a held answer, so the interleaving under test does not depend
 * on timing.
 */
#include "engine/core/application.h"

#include "engine/core/application_test_fixture.h"

namespace {

TEST_F(ApplicationTest, AGoodStartRunsItsStepsInOrderAndLogsTheBanner) {
    CaptureLog log;
    CFSApplication& app = Started();
    Lines expected = kConstruction;
    const Lines start = {"CrashFilter.Install",        "Tunnel.Init 524288 4194304", "Network.init",
                         "StoragePeer.init",           "ChangeCollector.Create",     "ChangeManager.setChangeCollector",
                         "ChangeManager.start@2",      "ChangeCollector.start",      "Network.StartConnectivity@1",
                         "StoragePeer.start",          "DirChecker.start",           "WatchDog.Start",
                         "EngineStartupFinished(true)"};
    // The whole trace is compared, construction included, so an extra, repeated or misplaced step
    // fails the test as surely as an absent one.
    expected.insert(expected.end(), start.begin(), start.end());
    EXPECT_EQ(trace_.Entries(), expected);
    EngineStatus status = app.GetEngineStatus();
    EXPECT_EQ(status.state, 3u);
    EXPECT_EQ(status.startupResult, ER_Success);
    EXPECT_TRUE(ApplicationErrors().empty());

    const Lines messages = log.Messages();
    // Searching backwards from position 0 can match only at the start of the text, which makes
    // this a starts-with test. It is needed because the ends of the memory and drive lines depend
    // on the machine.
    auto has = [&](const std::string& prefix) {
        return std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(has(" ----- VESKU ENGINE BUILT UP version: 1.0.0.10964 ----- "));
    EXPECT_TRUE(has("OS: 10.0."));
    EXPECT_TRUE(has("Processor: " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN))));
    EXPECT_TRUE(has("Memory: "));
    EXPECT_TRUE(has("Drive: " + dir_.path().string() + " Total: "));
    EXPECT_TRUE(has(" ----- VESKU ENGINE STARTED SUCCESSFULLY ----- "));

    app.Stop();
    // From gives the entries from the named one to the end, so this fixes the order of the
    // shutdown and also that nothing is traced after its last step.
    EXPECT_EQ(trace_.From("WatchDog.Stop"), kStopSteps);
    EXPECT_EQ(app.GetEngineStatus().state, 5u);
}

TEST_F(ApplicationTest, APausedStartStartsNeitherNetworkNorSyncButTheWatchDog) {
    Register();
    // The flag is stored before the application is made, so the start is paused from its first
    // step. The next test pauses in the middle of a start instead.
    settings_->GetRoot()->GetChild(u"Paused", true)->SetString(u"1");
    ASSERT_TRUE(settings_->GetRoot()->Store());
    CFSApplication& app = Make();
    ASSERT_EQ(app.Start(&notifier_), ER_Success);
    trace_.WaitFor("EngineStartupFinished(true)");
    const Lines entries = trace_.From("ChangeManager.start@2");
    // Compared with a normal start, the three entries between ChangeCollector.start and
    // WatchDog.Start drop out: the network, the storage peer and the directory checker. The engine
    // still reports success and state 3.
    const Lines expected = {"ChangeManager.start@2", "ChangeCollector.start", "WatchDog.Start",
                            "EngineStartupFinished(true)"};
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(app.GetEngineStatus().state, 3u);
    app.Stop();
}

TEST_F(ApplicationTest, APauseWhileTheStarterIsOnItsWayLeavesNetworkPeerAndCheckerUnstarted) {
    // Holds the starter inside ChangeCollector.start, after that entry is traced and before the
    // network step. This is the window in which the pause has to arrive.
    std::latch gate(1);
    services_.collectorGate = &gate;
    Register();
    CFSApplication& app = Make();
    ASSERT_EQ(app.Start(&notifier_), ER_Success);
    trace_.WaitFor("ChangeCollector.start");
    // The gate opens only after this call returns, so a pause that waited for the starter to
    // finish would hang here.
    app.PauseSync();
    gate.count_down();
    trace_.WaitFor("EngineStartupFinished(true)");
    trace_.WaitFor("SyncPauseStateChanged");
    EXPECT_TRUE(app.IsPaused());
    // The stop calls come from the pause and run although nothing of the three was started. The
    // starter then goes on to the watchdog without the network, the peer or the checker.
    const Lines expected = {"ChangeCollector.start",    "DirChecker.stop", "StoragePeer.stop",
                            "Network.StopConnectivity", "WatchDog.Start",  "EngineStartupFinished(true)",
                            "SyncPauseStateChanged"};
    Lines entries = trace_.From("ChangeCollector.start");
    // The notice travels on the hub's thread: only its count and its being last of the pause are fixed.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "SyncPauseStateChanged"), 1);
    entries.erase(std::remove(entries.begin(), entries.end(), "SyncPauseStateChanged"), entries.end());
    // The notice is the last of the seven expected entries and was just removed from the trace
    // wherever it stood, so the other six are compared in strict order.
    EXPECT_EQ(entries, Lines(expected.begin(), expected.end() - 1));
    // The pause is written to the settings as well as held in memory, in the same form that the
    // paused start above reads.
    EXPECT_EQ(TJUXStringA::ConvertWideUtf8(settings_->GetRoot()->GetChild(u"Paused", false)->GetValueText()),
              TJUXStringA("1"));

    // The resume starts them, once.
    app.ResumeSync();
    const Lines resumed = {"Network.StartConnectivity@3", "StoragePeer.start", "DirChecker.start"};
    // The network was never started before this point, so its first start entry belongs to the
    // resume. There is no wait: the three steps must be in the trace by the time ResumeSync
    // returns.
    Lines after = trace_.From("Network.StartConnectivity@3");
    after.erase(std::remove(after.begin(), after.end(), "SyncPauseStateChanged"), after.end());
    EXPECT_EQ(after, resumed);
    app.Stop();
}

TEST_F(ApplicationTest, ANetworkThatDoesNotStartFailsTheStartAndStopStillRunsEveryStep) {
    services_.networkFails = true;
    CaptureLog log;
    CFSApplication& app = Started("EngineStartupFinished(false)");
    const Lines entries = trace_.From("Network.StartConnectivity@1");
    // The list ends right after the network step: the storage peer, the directory checker and the
    // watchdog are not started once the network has failed.
    EXPECT_EQ(entries, (Lines{"Network.StartConnectivity@1", "EngineStartupFinished(false)"}));
    EngineStatus status = app.GetEngineStatus();
    // State 5 is also what a normal Stop leaves behind, so only startupResult tells a failed start
    // from a stopped engine.
    EXPECT_EQ(status.state, 5u);
    EXPECT_EQ(status.startupResult, ER_EngineFailedToStart);
    EXPECT_EQ(ApplicationErrors(), (std::vector<uint32_t>{514}));
    EXPECT_TRUE(errors_.Errors().empty()) << "the database is open by then: it counts";
    const Lines messages = log.Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), " ----- Starting Vesku engine FAILED ----- "),
              messages.end());

    // Stop runs the same full sequence as after a good start, even for services that never
    // started, and it must not overwrite the startup result.
    app.Stop();
    EXPECT_EQ(trace_.From("WatchDog.Stop"), kStopSteps);
    EXPECT_EQ(app.GetEngineStatus().state, 5u);
    EXPECT_EQ(app.GetEngineStatus().startupResult, ER_EngineFailedToStart);
}

TEST_F(ApplicationTest, JoinedSharesWithoutAKeyAreLeftLocallyAfterTheyWereStarted) {
    const std::filesystem::path dataFolder = dir_.path() / "data" / "quorbel-vesku";
    std::filesystem::create_directories(dataFolder);
    {
        // The shares are written through a separate connection that is closed before the
        // application is made, so the start has to load them from the file. The folder must exist
        // before the open.
        DatabaseSerialization before(TJUXStringW::FromUtf8((dataFolder / "vesku.db").string().c_str()));
        ASSERT_TRUE(before.open());
        CFSShareCollection shares(before, hub_);
        for (uint64_t id : {11u, 12u}) {
            ShareInfo share;
            share.ShareId = id;
            share.Name = TJUXStringW(id == 11 ? u"keyed" : u"keyless");
            share.FolderName = TJUXStringW::FromUtf8((dir_.path() / std::to_string(id)).string().c_str());
            share.State = kShareSyncing;
            share.LocalClientId = 5;
            // Both shares are stored as syncing with a local client id; the key is the only
            // difference that matters, and share 12 goes without one.
            if (id == 11) {
                const BYTE key[3] = {1, 2, 3};
                share.setEncCDK(key, 3);
            }
            shares.InsertShare(share);
        }
        before.close();
    }
    CFSApplication& app = Started();
    const Lines entries = trace_.From("ChangeManager.start@2");
    // Only the first three entries are compared. They show that the keyless share is handed to the
    // change manager like the other one, and is left only afterwards.
    EXPECT_EQ(Lines(entries.begin(), entries.begin() + 3),
              (Lines{"ChangeManager.start@2", "ChangeManager.addShare 11", "ChangeManager.addShare 12"}));
    EXPECT_TRUE(shares_->IsShareJoined(11));
    EXPECT_FALSE(shares_->IsShareJoined(12));
    EXPECT_TRUE(shares_->ShareExists(12)) << "left here, not removed";
    app.Stop();
}

// The registration caller serves the sign-in flows until the object goes: Stop leaves it running.
TEST_F(ApplicationTest, ARegistrationCallMadeAfterStopReachesTheService) {
    CFSApplication& app = Started();
    app.Stop();
    // Requests made during the start are already in the list, so the checks below count from here
    // instead of from zero.
    const size_t before = factory_.Requests().size();  // the start's quota poll
    factory_.Push({200, "{}"});
    std::shared_ptr<CFSHttpRegistration> registration = app.registration();
    ASSERT_NE(registration, nullptr);
    DWORD status = 99;
    EXPECT_TRUE(registration->LoginUserV3(TJUXStringA("ann@example.org"), TJUXSecureStringA("pw"), &status));
    ASSERT_EQ(factory_.Requests().size(), before + 1);
    EXPECT_NE(factory_.Requests()[before].url.find("LoginUserV3"), std::string::npos);
    // The caller still sends the client id after Stop, so it has kept the identity it was made
    // with.
    EXPECT_NE(factory_.Requests()[before].headers.find("X-Sync-ClientId: 77\r\n"), std::string::npos);
}

// The error counters of the open database, without the application's own.
std::map<int32_t, int32_t> Counters(DatabaseSerialization& database) {
    std::map<int32_t, int32_t> counters;
    database.getErrors(counters);
    return counters;
}

uint64_t LastReported(DatabaseSerialization& database) {
    uint64_t time = 0;
    database.getLastReportedErrorsTime(time);
    return time;
}

// FakeClock is advanced in milliseconds; the day boundary below is built from this unit.
constexpr uint64_t kHourMs = 3'600'000;

TEST_F(ApplicationTest, ErrorCountersGoOutAtMostOnceADayAndStayWhenTheReportFails) {
    vesku::test::FakeClock clock;
    CFSApplication& app = Started();
    // With the engine stopped, the request count and the counters are moved only by the direct
    // calls below.
    app.Stop();
    database_.addError(520);
    database_.addError(520);
    database_.addError(3001);
    const std::map<int32_t, int32_t> counted = {{520, 2}, {3001, 1}};
    const size_t before = factory_.Requests().size();

    // Never reported: due. The service refuses: the counters stay, the time is stored.
    factory_.Push({500, ""});
    EXPECT_EQ(app.ReportErrorCounters(), ER_WSSPCallFailed);
    ASSERT_EQ(factory_.Requests().size(), before + 1);
    EXPECT_NE(factory_.Requests().back().url.find("ReportErrorV3"), std::string::npos);
    // The client adds its own count for the failed call; those counted before are all still there.
    std::map<int32_t, int32_t> kept = Counters(database_);
    // Looking up a code that is gone yields 0 in a map, so a lost counter shows up as a mismatch.
    // Codes outside the counted set are ignored on purpose.
    for (const auto& [code, count] : counted) EXPECT_EQ(kept[code], count) << code;
    // The failed attempt is stamped too, which is what keeps a refusing service from being called
    // again before a day has passed.
    EXPECT_EQ(LastReported(database_), clock.FileTimeNow());

    // Within the day nothing is tried again.
    clock.Advance(23 * kHourMs + 59 * 60'000);
    // Not being due is reported as success, so the return value alone does not say whether
    // anything was sent.
    EXPECT_EQ(app.ReportErrorCounters(), ER_Success);
    EXPECT_EQ(factory_.Requests().size(), before + 1);

    // A day after the failure: sent, cleared, stamped.
    clock.Advance(60'000);
    factory_.Push({200, "{}"});
    EXPECT_EQ(app.ReportErrorCounters(), ER_Success);
    ASSERT_EQ(factory_.Requests().size(), before + 2);
    const std::string body = factory_.Requests().back().body;
    // Error 520 was added twice and must travel as one entry with a count of 2, not as two
    // entries.
    EXPECT_NE(body.find("{\"Count\":2,\"ErrorCode\":520}"), std::string::npos) << body;
    EXPECT_NE(body.find("{\"Count\":1,\"ErrorCode\":3001}"), std::string::npos) << body;
    EXPECT_NE(body.find("\"OSJUX\""), std::string::npos) << body;
    EXPECT_TRUE(Counters(database_).empty());
    EXPECT_EQ(LastReported(database_), clock.FileTimeNow());

    // A day later with nothing counted: no call, the time is stored.
    clock.Advance(24 * kHourMs);
    EXPECT_EQ(app.ReportErrorCounters(), ER_Success);
    EXPECT_EQ(factory_.Requests().size(), before + 2);
    EXPECT_EQ(LastReported(database_), clock.FileTimeNow());
}

// A stored-procedure thread whose stop joins a thread that waits for the application lock.
class BlockedCallSPThread : public IFSCallSPThread {
public:
    // The thread starts during construction and blocks at once if another thread holds the
    // application lock. It uses only the lock passed in and none of this object's members.
    BlockedCallSPThread(CJUXCriticalSection& applicationLock, std::function<void()> onStop)
        : m_onStop(std::move(onStop)), m_thread([&applicationLock] {
              CJUXLockGuard guard(&applicationLock);  // the thread's last round needs the lock
          }) {}
    // Covers an object that is destroyed without a Stop: destroying a std::thread that is still
    // joinable ends the process.
    ~BlockedCallSPThread() override {
        if (m_thread.joinable()) m_thread.join();
    }
    // Stop may come twice (StopPolling stops the list threads, then Stop takes them out).
    void Stop() override {
        m_onStop();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::function<void()> m_onStop;
    std::thread m_thread;
};

// The stop of the stored-procedure threads must not wait while holding their lock: here the name-list
// thread waits for the application lock, whose holder waits for the CallSP lock.
TEST_F(ApplicationTest, ConcurrentStopReturnsWhileAStoredProcedureThreadWaitsForTheApplicationLock) {
    CFSApplication& app = Started();
    std::mutex m;
    std::condition_variable cv;
    // Both holding and stopping are guarded by m. The installed flag is written by the holder
    // without it, and may be read only after the join.
    bool holding = false;
    bool stopping = false;
    bool installed = true;
    // Takes the application lock, waits until Stop has reached the name-list thread, and then asks
    // for the CallSP lock while still holding the first one.
    std::thread holder([&] {
        CJUXLockGuard guard(&app.applicationLock());
        {
            std::unique_lock lock(m);
            holding = true;
            cv.notify_all();
            cv.wait(lock, [&] { return stopping; });
        }
        // Membership work that needs the CallSP lock while holding the application lock.
        installed = app.InstallCallSPThreads(nullptr, nullptr, nullptr);
    });
    {
        // The blocked thread may be made only once the lock is taken. Otherwise it could get the
        // lock itself and finish, and the circular wait would never be set up.
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return holding; });
    }
    auto nameList = std::make_unique<BlockedCallSPThread>(app.applicationLock(), [&] {
        std::lock_guard lock(m);
        stopping = true;
        cv.notify_all();
    });
    ASSERT_TRUE(app.InstallCallSPThreads(nullptr, std::move(nameList), nullptr));
    CaptureLog log(JUX_LOG_DEBUG);
    // Stop calls the name list's Stop, which wakes the holder; the holder gets the CallSP lock,
    // returns and frees the application lock; the blocked thread then ends and its join returns.
    // If Stop kept the CallSP lock during that join, each of the three would wait for the next and
    // the test would hang.
    app.Stop();
    holder.join();
    // The holder may install before Stop takes the slots (StopPolling already stopped the list threads and
    // released it); once Stop returned, nothing installs any more.
    (void)installed;
    EXPECT_FALSE(app.InstallCallSPThreads(nullptr, nullptr, nullptr)) << "after Stop no thread is installed";
    const Lines messages = log.Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "CFSApplication::Stop : Calling m_pCallNWNameList->Stop"),
              messages.end());
    EXPECT_EQ(std::find(messages.begin(), messages.end(), "CFSApplication::Stop : Calling m_pCallHostList->Stop"),
              messages.end())
        << "threads never made are skipped";
}

// A registration caller replaced while one of its calls runs lives until that call returns.
TEST_F(ApplicationTest, ConcurrentCallerReplacementKeepsTheRunningCallsCaller) {
    CFSApplication& app = Started();
    // A weak pointer watches the caller's lifetime without extending it, so the expiry checks
    // below see only the owners under test.
    std::weak_ptr<CFSHttpRegistration> first = app.registration();
    ScriptedAnswer held{200, "{}"};
    held.hold = true;
    factory_.Push(held);
    bool answered = false;
    std::thread call([&] {
        std::shared_ptr<CFSHttpRegistration> caller = first.lock();
        // Between the reset and the moment the call takes its own hold, the application's
        // reference keeps the object alive. This is why the replacement below waits until the
        // request is held.
        CFSHttpRegistration* raw = caller.get();
        caller.reset();  // the call itself keeps it, as any caller through the shared hold would
        DWORD status = 0;
        answered = raw->LogoutUserV3(&status);
    });
    factory_.WaitHeld(1);
    ASSERT_TRUE(app.CreateWebServiceCaller());
    EXPECT_NE(app.registration(), first.lock());
    EXPECT_FALSE(first.expired()) << "the running call holds the replaced caller";
    factory_.ReleaseAll();
    call.join();
    EXPECT_TRUE(answered);
    // The application dropped its reference at the replacement, so the running call was the last
    // owner and its return must free the caller.
    EXPECT_TRUE(first.expired());
    app.Stop();
}

// Before any start, for a first run's registration: a second init replaces the caller while a call of
// the first is still running, which ends normally on its own caller.
TEST_F(ApplicationTest, ConcurrentInitRegistrationTwiceWhileACallIsInFlight) {
    Register();
    CFSApplication& app = Make();
    ASSERT_EQ(app.InitRegistration(), ER_Success);
    std::shared_ptr<CFSHttpRegistration> first = app.registration();
    ASSERT_NE(first, nullptr);
    ScriptedAnswer held{200, "{}"};
    held.hold = true;
    factory_.Push(held);
    bool answered = false;
    // Here the thread owns a reference of its own through the capture, unlike the raw pointer in
    // the test above.
    std::thread call([&answered, caller = first] {
        DWORD status = 0;
        answered = caller->LogoutUserV3(&status);
    });
    std::weak_ptr<CFSHttpRegistration> weakFirst = first;
    first.reset();
    factory_.WaitHeld(1);
    // Two more inits in a row, so the caller being replaced is once the one in use and once an
    // idle one.
    ASSERT_EQ(app.InitRegistration(), ER_Success);
    ASSERT_EQ(app.InitRegistration(), ER_Success);
    EXPECT_NE(app.registration(), weakFirst.lock());
    factory_.ReleaseAll();
    call.join();
    EXPECT_TRUE(answered);
    // The pause settings were read (and their defaults written) without a start.
    EXPECT_EQ(TJUXStringA::ConvertWideUtf8(settings_->GetRoot()->GetChild(u"Paused", false)->GetValueText()),
              TJUXStringA("0"));
    // Without a TLS context the caller cannot be made: 32.
    factory_.tlsCreateFails = true;
    EXPECT_EQ(app.InitRegistration(), ER_EngineFailedToStart);
}

// Services not built in yet are stand-ins: the start succeeds, each says once that it is missing, and
// the network starts without ever connecting.
TEST_F(ApplicationTest, StandInsLetTheEngineStartAndSayOnceWhatIsMissing) {
    Register();
    shares_ = std::make_unique<CFSShareCollection>(database_, hub_);
    FSApplicationEnvironment environment;
    environment.identity = identity_.get();
    environment.database = &database_;
    environment.shares = shares_.get();
    environment.storage = &storage_;
    environment.events = &hub_;
    environment.mainThread = &main_;
    environment.settings = settings_.get();
    app_ = std::make_unique<CFSApplication>(environment);
    CaptureLog log;
    ASSERT_EQ(app_->Start(&notifier_), ER_Success);
    trace_.WaitFor("EngineStartupFinished(true)");
    EXPECT_EQ(app_->GetEngineStatus().state, 3u);
    app_->Stop();
    const Lines messages = log.Messages();
    for (const char* said :
         {"The peer network is not built in: started, never connected.",
          "Change detection, cloud sync and the directory checker are not built in: nothing is "
          "synced.",
          "The watchdog is not built in.", "The change collector is not built in: no change notices.",
          "The crash reporter is not built in."}) {
        EXPECT_EQ(std::count(messages.begin(), messages.end(), said), 1) << said;
    }
}

// What a row makes fail, before the start.
struct FailureRow {
    const char* name;
    // A plain function pointer, so the rows can use only lambdas without captures; whatever they
    // change is reached through the fixture.
    void (*arrange)(ApplicationTest&);
    // What Start itself returns. It can be more specific than the startupResult in the status,
    // which is ER_EngineFailedToStart for every row.
    ResultCode result;
    std::vector<uint32_t> errors;
    Lines logged;  // the Error lines, in order
};

// These two strings must stay above the table: globals in one source file are initialised in the
// order of their definition, and the rows copy from them.
const std::string kBuildUpFailed = " ----- Building up vesku engine FAILED, Error: ";
const std::string kStartFailed = " ----- Starting Vesku engine FAILED ----- ";

const FailureRow kFailureRows[] = {
    {"no identity",
     [](ApplicationTest& t) { t.noIdentity_ = true; },
     ER_General,
     {514},
     {kBuildUpFailed + "ER_General.", kStartFailed}},
    {"pause setting cannot be written",
     // A tree that cannot store, without the pause settings.
     [](ApplicationTest& t) {
         t.pauseSettings_ = std::make_unique<CJUXSettings>(new CJUXSetting(u"", nullptr), nullptr);
     },
     ER_SettingWrite,
     {514},
     {kBuildUpFailed + "ER_SettingWrite.", kStartFailed}},
    {"no account",
     [](ApplicationTest& t) { t.registered_ = false; },
     ER_EngineFailedToStart,
     {512, 514},
     {"No auth code in registry", kBuildUpFailed + "ER_EngineFailedToStart.", kStartFailed}},
    {"storage key that does not open",
     [](ApplicationTest& t) {
         // Registers here and then clears the flag, so the test body does not register again after
         // the key has been replaced. The outcome is the same as with no account at all.
         t.Register();
         t.registered_ = false;
         t.settings_->GetRoot()->GetChild(u"HSK", true)->SetString(u"AAAA");
         ASSERT_TRUE(t.settings_->GetRoot()->Store());
     },
     ER_EngineFailedToStart,
     {512, 514},
     {"No auth code in registry", kBuildUpFailed + "ER_EngineFailedToStart.", kStartFailed}},
    {"database cannot open",
     [](ApplicationTest& t) {
         // A folder where the database file should be.
         std::filesystem::create_directories(t.dir_.path() / "db-is-a-folder");
         t.settings_->GetRoot()
             ->GetChild(u"DatabaseFile", true)
             ->SetString(TJUXStringW::FromUtf8((t.dir_.path() / "db-is-a-folder").string().c_str()).CStr());
     },
     ER_EngineFailedToStart,
     {514},
     {kBuildUpFailed + "ER_EngineFailedToStart.", kStartFailed}},
    {"tunnel library",
     [](ApplicationTest& t) { t.services_.tunnelFails = true; },
     ER_EngineFailedToStart,
     {514, 515},
     {"JUXZELVInit() failed.", kBuildUpFailed + "ER_EngineFailedToStart.", kStartFailed}},
    {"web-service caller",
     [](ApplicationTest& t) { t.factory_.tlsCreateFails = true; },
     ER_EngineFailedToStart,
     {514},
     {kBuildUpFailed + "ER_EngineFailedToStart.", kStartFailed}},
};

// The parameter is an index into kFailureRows, so the same number finds the row and names the
// test.
class ApplicationFailureTest : public ApplicationTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ApplicationFailureTest, BuildUpFailuresReturnTheirCodeCountAndLog) {
    const FailureRow& row = kFailureRows[GetParam()];
    // Must run before the registration check and before Make, because a row may clear registered_,
    // drop the identity or replace the settings.
    row.arrange(*this);
    if (registered_) Register();
    CaptureLog log(JUX_LOG_ERROR);
    CFSApplication& app = Make(noIdentity_ ? nullptr : identity_.get());
    EXPECT_EQ(app.Start(&notifier_), row.result);
    trace_.WaitFor("EngineStartupFinished(false)");
    EXPECT_EQ(ApplicationErrors(), row.errors);
    // The first letter is left out of the search text below because one message writes vesku and
    // the other Vesku; the shorter text matches both.
    Lines logged;
    for (const std::string& m : log.Messages()) {
        // Lines of the layers below (the caller's TLS set-up, the database) are theirs to test.
        if (m.find("esku engine") != std::string::npos || m.find("JUXZELV") != std::string::npos ||
            m.find("auth code") != std::string::npos) {
            logged.push_back(m);
        }
    }
    EXPECT_EQ(logged, row.logged);
    EngineStatus status = app.GetEngineStatus();
    EXPECT_EQ(status.state, 5u);
    EXPECT_EQ(status.startupResult, ER_EngineFailedToStart);
    // From gives an empty list when the entry was never traced.
    EXPECT_EQ(trace_.From("ChangeManager.start@2"), Lines()) << "the starter never ran";
}

// The range excludes its end, so the table's size covers every row and a new row is picked up
// without a change here.
INSTANTIATE_TEST_SUITE_P(Rows, ApplicationFailureTest, ::testing::Range<size_t>(0, std::size(kFailureRows)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name = kFailureRows[info.param].name;
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "web-service caller" becomes web_service_caller. Row
                             // names must still differ after this replacement.
                             std::replace_if(
                                 name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                             return name;
                         });

}  // namespace
