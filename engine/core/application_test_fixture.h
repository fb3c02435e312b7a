// The application tests' fixture: a temp home with a registered identity, a database, a share collection,
// the scripted web service and an application over them with recording services, all tracing into one
// trace. Included by the test files of the engine core only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/application.h"
#include "engine/core/host_identity.h"
#include "engine/core/share_collection.h"
#include "engine/core/web_site.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/thread_test_helpers.h"
#include "engine/state/database_serialization.h"
#include "platform/files/volumes.h"
#include "platform/registry/registry.h"
#include "runtime/settings/registry_storage.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_engine_core_services.h"
#include "tests/support/recording_error_counter.h"
#include "tests/support/recording_gui_changes_notifier.h"
#include "tests/support/temp_dir.h"
#include "webservice/host_service.h"
#include "webservice/storage_operations.h"
#include "webservice/test_doubles.h"

namespace {

using vesku::test::CaptureLog;
using vesku::test::EnvironmentGuard;
using vesku::test::RecordingErrorCounter;
using vesku::test::RecordingGUIChangesNotifier;
using vesku::test::ScriptedAnswer;
using vesku::test::ScriptedFormQueryFactory;
using vesku::test::TempDir;
using Lines = std::vector<std::string>;

// One trace that every fake writes to, in call order.
class Trace {
public:
    // Waiters are woken on each entry, whichever one it is. WaitFor re-checks its own condition,
    // so several threads can wait for different entries at once.
    void Add(std::string entry) {
        std::lock_guard lock(m_mutex);
        m_entries.push_back(std::move(entry));
        m_changed.notify_all();
    }
    // Returns a copy made under the lock, so a test can compare it while engine threads go on
    // adding entries.
    Lines Entries() {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    // Blocks until `entry` was added.
    void WaitFor(const std::string& entry) {
        std::unique_lock lock(m_mutex);
        // The search covers the whole trace, so an entry added before the call satisfies it at
        // once and a second occurrence of the same text cannot be awaited. There is no time-out:
        // an entry that is never added blocks the test.
        m_changed.wait(lock, [&] { return std::find(m_entries.begin(), m_entries.end(), entry) != m_entries.end(); });
    }
    // The entries from the first `from` on.
    Lines From(const std::string& from) {
        // Works on its own copy, so the iterators stay valid while others add. With A, B, C, B in
        // the trace, From("B") gives B, C, B; an entry that is absent gives an empty list, because
        // the search then ends at all.end().
        Lines all = Entries();
        auto it = std::find(all.begin(), all.end(), from);
        return Lines(it, all.end());
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Lines m_entries;
};

// The engine receives this object through CreateChangeCollector and owns it from then on. The
// trace and the gate stay with the test and must outlive it.
class RecordingCollector : public IFSChangeCollector {
public:
    RecordingCollector(Trace& trace, std::latch* gate) : m_trace(trace), m_gate(gate) {}
    // The starter's last step before it starts the network; a test may hold it there.
    void start() override {
        m_trace.Add("ChangeCollector.start");
        // The entry is written before the wait, so a test can wait for "ChangeCollector.start",
        // look at the half-started engine and then count the latch down. A null gate, or a latch
        // already at zero, lets the starter pass straight through.
        if (m_gate != nullptr) m_gate->wait();
    }
    void stop() override { m_trace.Add("ChangeCollector.stop"); }

private:
    Trace& m_trace;
    std::latch* m_gate;
};

// Every service above the engine core, recording into the trace; the calls that run during the start
// also record the engine state they see.
class RecordingServices : public IFSChangeCollectorFactory, public IFSTunnelLibrary, public IFSCrashFilter {
public:
    explicit RecordingServices(Trace& trace) : trace(trace) {}

    // Hands out pointers into this object, so it must outlive the application. For change
    // collectors, tunnel library and crash filter the object itself is the service, hence the
    // three uses of this.
    FSEngineServices Registry() {
        FSEngineServices services;
        services.changeManager = &changeManager;
        services.storagePeer = &storagePeer;
        services.progressTracker = &progressTracker;
        services.dirChecker = &dirChecker;
        services.network = &network;
        services.changeCollectors = this;
        // Read once, when Make collects the services: a test that wants a real watch dog sets
        // realWatchDog before calling Make.
        services.watchDog = realWatchDog != nullptr ? realWatchDog : &watchDog;
        services.tunnelLibrary = this;
        services.crashFilter = this;
        return services;
    }
    // Gives a suffix such as "@3" for state 3, or nothing while no application is set. The callers
    // build the text before Add takes the trace's lock, so the status is read without that lock
    // held.
    std::string State() {
        return application == nullptr ? "" : "@" + std::to_string(application->GetEngineStatus().state);
    }

    // Each nested fake keeps a reference to the enclosing object, taken while that object is still
    // being built. This works because the constructors only store it; the flags declared further
    // down are read later, when the engine calls.
    struct ChangeManager : IFSChangeManager {
        explicit ChangeManager(RecordingServices& s) : s(s) {}
        void Create() override { s.trace.Add("ChangeManager.Create"); }
        void start() override { s.trace.Add("ChangeManager.start" + s.State()); }
        void stop() override { s.trace.Add("ChangeManager.stop"); }
        void setChangeCollector(IFSChangeCollector* c) override {
            // Attaching and detaching a collector leave different entries, so the expected order
            // of a stop or a failed start can tell them apart.
            s.trace.Add(c ? "ChangeManager.setChangeCollector" : "ChangeManager.setChangeCollector(null)");
        }
        void addShare(const ShareInfo& share) override {
            s.trace.Add("ChangeManager.addShare " + std::to_string(share.ShareId));
        }
        RecordingServices& s;
    } changeManager{*this};
    struct StoragePeer : IFSStoragePeer {
        explicit StoragePeer(RecordingServices& s) : s(s) {}
        void Create() override { s.trace.Add("StoragePeer.Create"); }
        void init(CFSHttpRegistration* r, CFSWebSite* w) override {
            // Both arguments have to be present for the plain entry; one null pointer is enough to
            // turn it into "StoragePeer.init(null)", which then fails a comparison of traces.
            s.trace.Add(r && w ? "StoragePeer.init" : "StoragePeer.init(null)");
        }
        void start() override { s.trace.Add("StoragePeer.start"); }
        void stop() override { s.trace.Add("StoragePeer.stop"); }
        RecordingServices& s;
    } storagePeer{*this};
    struct DirChecker : IFSDirChecker {
        explicit DirChecker(RecordingServices& s) : s(s) {}
        void Create() override { s.trace.Add("DirChecker.Create"); }
        void start() override { s.trace.Add("DirChecker.start"); }
        void stop() override { s.trace.Add("DirChecker.stop"); }
        RecordingServices& s;
    } dirChecker{*this};

    struct ProgressTracker : IFSProgressTracker {
        explicit ProgressTracker(RecordingServices& s) : s(s) {}
        void Create() override { s.trace.Add("ProgressTracker.Create"); }
        RecordingServices& s;
    } progressTracker{*this};
    struct Network : IFSNetwork {
        explicit Network(RecordingServices& s) : s(s) {}
        void Create() override { s.trace.Add("Network.Create"); }
        void init(IFSShareActionListener* listener, CFSEngineStateUpdater* updater) override {
            s.trace.Add(listener && updater ? "Network.init" : "Network.init(null)");
        }
        bool StartConnectivity() override {
            s.trace.Add("Network.StartConnectivity" + s.State());
            // The attempt is traced before it is refused. The flag is read at the time of the
            // call, so a test may still set networkFails between Make and Start.
            return !s.networkFails;
        }
        void StopConnectivity() override { s.trace.Add("Network.StopConnectivity"); }
        void uninit() override { s.trace.Add("Network.uninit"); }
        RecordingServices& s;
    } network{*this};
    struct WatchDog : IFSWatchDog {
        explicit WatchDog(RecordingServices& s) : s(s) {}
        void Create() override { s.trace.Add("WatchDog.Create"); }
        void Start() override { s.trace.Add("WatchDog.Start"); }
        void Stop() override { s.trace.Add("WatchDog.Stop"); }
        RecordingServices& s;
    } watchDog{*this};

    // Collectors, tunnel library, crash filter.
    std::unique_ptr<IFSChangeCollector> CreateChangeCollector(IFSGUIChangesNotifier* notifier) override {
        trace.Add(notifier ? "ChangeCollector.Create" : "ChangeCollector.Create(null)");
        // The gate is copied into the collector here, so collectorGate has to be set before the
        // engine creates its collector; a later change does not reach an existing one.
        return std::make_unique<RecordingCollector>(trace, collectorGate);
    }
    bool Init(uint32_t memory, uint32_t maxMemory) override {
        // Both limits go into the entry in the order they are passed: Init(16, 64) is traced as
        // "Tunnel.Init 16 64". A refusal by tunnelFails comes after the entry.
        trace.Add("Tunnel.Init " + std::to_string(memory) + " " + std::to_string(maxMemory));
        return !tunnelFails;
    }
    void Cleanup() override { trace.Add("Tunnel.Cleanup"); }
    void Install() override { trace.Add("CrashFilter.Install"); }

    Trace& trace;
    CFSApplication* application = nullptr;
    IFSWatchDog* realWatchDog = nullptr;  // in place of the recording one
    bool networkFails = false;
    bool tunnelFails = false;
    std::latch* collectorGate = nullptr;
};

// Records the start-up's outcome into the trace.
struct StartupListener {
    // Runs on the fixture's events thread, not on the thread that starts the engine. The entry can
    // therefore appear after Start has returned, which is why Started waits for it.
    void onFinished(const EngineStartupFinishedEvent& event) {
        trace->Add(event.success ? "EngineStartupFinished(true)" : "EngineStartupFinished(false)");
    }
    void onStopped(const EngineStoppedEvent&) { trace->Add("EngineStopped"); }
    void onPauseChanged(const SyncPauseStateChangedEvent&) { trace->Add("SyncPauseStateChanged"); }
    Trace* trace;
};

// The key source given to HostIdentity: it reads the key from the test's PEM file.
bool LoadTestKey(CJUXRSA& key) { return vesku::test::LoadPemKey(vesku::test::TestHostKeyPath(), key); }

// The services come into existence in the engine's order, between the core's own singletons.
const Lines kConstruction = {"StoragePeer.Create",   "Network.Create",  "ProgressTracker.Create",
                             "ChangeManager.Create", "WatchDog.Create", "DirChecker.Create"};
// The expected order of a stop. The last entry comes from the events thread, so a test has to wait
// for "EngineStopped" before it compares this list with the end of the trace.
const Lines kStopSteps = {
    "WatchDog.Stop",  "ChangeManager.stop",   "DirChecker.stop", "StoragePeer.stop", "Network.StopConnectivity",
    "Network.uninit", "ChangeCollector.stop", "EngineStopped"};

// A temp home with a registered identity, a database, a share collection, the scripted web service,
// and an application over them with recording services.
class ApplicationTest : public ::testing::Test {
public:
    // The environment is built from dir_, which is declared before env_ and so exists already.
    // Both are in place before the body creates the settings, so these are looked up under the
    // temp home and not under the user's own.
    ApplicationTest()
        : env_({{"XDG_CONFIG_HOME", (dir_.path() / "cfg").string()},
                {"XDG_DATA_HOME", (dir_.path() / "data").string()}}) {
        JUXResetRegistrySettingsSaltForTesting();
        settings_ =
            std::make_unique<CJUXSettings>(new CJUXRegistrySetting(u"", nullptr), new CJUXRegistrySettingsStorage());
        settings_->Reload();
        identity_ = std::make_unique<HostIdentity>(settings_->GetRoot(), &store_, &LoadTestKey);
        identity_->load();
        // The pointer has no initial value, so it must be set before the listener is registered
        // below; from then on the events thread may call it.
        listener_.trace = &trace_;
        events_thread_ = main_.getThread("test events");
        events_thread_->start();
        hub_.AddListener(events_thread_, &listener_, &StartupListener::onFinished);
        hub_.AddListener(events_thread_, &listener_, &StartupListener::onStopped);
        hub_.AddListener(events_thread_, &listener_, &StartupListener::onPauseChanged);
        // One ext4 volume at the temp folder, so the banner's drive line is known.
        const std::string mountInfo = (dir_.path() / "mountinfo").string();
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before SetMountSources names it. The line describes a mount whose mount
        // point is the temp folder, with ext4 as its type.
        std::ofstream(mountInfo) << "36 35 8:1 / " << dir_.path().string() << " rw - ext4 /dev/sda1 rw\n";
        std::filesystem::create_directories(dir_.path() / "sys");
        // The mount sources outlast a single test, so the former ones are kept for the destructor
        // to put back.
        previousMounts_ = vesku::platform::SetMountSources({mountInfo, (dir_.path() / "sys").string()});
    }
    // Tears down from the user to the used: the application holds pointers to all the rest, the
    // share collection refers to the database, and the identity was built on the settings' root.
    // The registry hives are closed while the temp folder still exists, since dir_ is destroyed
    // only after this body.
    ~ApplicationTest() override {
        app_.reset();
        shares_.reset();
        database_.close();
        identity_.reset();
        settings_.reset();
        vesku::platform::SetMountSources(previousMounts_);
        vesku::platform::CloseRegistryHives();
    }

    // Returns void because the ASSERT macros need it. A failed assertion leaves only this method;
    // the caller, such as Started, runs on.
    void Register() {
        ASSERT_TRUE(identity_->generateKeyPair());
        ASSERT_TRUE(identity_->storeRegistration(TJUXStringA("ann@example.org"), 77, TJUXSecureStringA("c0de")));
    }

    // Reads pauseSettings_, network_ and the fields of services_ once, so a test sets them
    // beforehand. Meant for one call per test: a second would replace shares_ while the first
    // application still points to the old collection.
    CFSApplication& Make(HostIdentity* identity) {
        shares_ = std::make_unique<CFSShareCollection>(database_, hub_);
        FSApplicationEnvironment environment;
        environment.identity = identity;
        environment.database = &database_;
        environment.shares = shares_.get();
        environment.storage = &storage_;
        environment.events = &hub_;
        environment.mainThread = &main_;
        environment.settings = pauseSettings_ != nullptr ? pauseSettings_.get() : settings_.get();
        environment.services = services_.Registry();
        if (network_ != nullptr) environment.services.network = network_;
        app_ = std::make_unique<CFSApplication>(environment);
        // Set only after the constructor is done, so entries traced during construction carry no
        // state suffix, while those of the start do.
        services_.application = app_.get();
        return *app_;
    }
    CFSApplication& Make() { return Make(identity_.get()); }

    // The registered application started; waits for the starter thread's outcome.
    CFSApplication& Started(const char* outcome = "EngineStartupFinished(true)") {
        Register();
        CFSApplication& app = Make();
        // Start returning ER_Success does not yet mean the engine runs; the outcome arrives as an
        // event. For a start that should fail in the starter thread, pass
        // "EngineStartupFinished(false)", or the wait below does not end.
        EXPECT_EQ(app.Start(&notifier_), ER_Success);
        trace_.WaitFor(outcome);
        // A good start posts one quota poll: done before the test goes on, so it takes no scripted
        // answer meant for the test's own calls.
        vesku::test::Drain(*main_.getThread("Website Poller"));
        return app;
    }

    bool registered_ = true;
    bool noIdentity_ = false;

    // The application's codes (0x2xx) counted so far, sorted: those raised while the database was
    // closed reach the recorder, the others the open database.
    std::vector<uint32_t> ApplicationErrors() {
        std::vector<uint32_t> codes;
        for (uint32_t code : errors_.Errors()) {
            // The high part selects the group: 0x205 >> 8 is 2 and is kept, 0x305 >> 8 is 3 and is
            // dropped.
            if ((code >> 8) == 2) codes.push_back(code);
        }
        if (database_.isOpen()) {
            std::map<int32_t, int32_t> counted;
            database_.getErrors(counted);
            for (const auto& [code, count] : counted) {
                // The database keeps a count per code, the recorder one element per error. A count
                // is unrolled so both look alike: code 0x201 counted three times adds 0x201 three
                // times.
                for (int32_t i = 0; i < count; ++i) {
                    if ((code >> 8) == 2) codes.push_back(static_cast<uint32_t>(code));
                }
            }
        }
        // Two sources are joined, so the order of occurrence is lost; tests compare with a sorted
        // list.
        std::sort(codes.begin(), codes.end());
        return codes;
    }

    TempDir dir_;
    EnvironmentGuard env_;
    RecordingErrorCounter errors_;
    ScriptedFormQueryFactory factory_;
    CJUXWindowsCertStore store_{0};
    std::unique_ptr<CJUXSettings> settings_;
    // When set, it replaces settings_ in the application's environment; the identity stays on
    // settings_.
    std::unique_ptr<CJUXSettings> pauseSettings_;
    std::unique_ptr<HostIdentity> identity_;
    MainThread main_;
    EventManager hub_;
    ManagedThread* events_thread_ = nullptr;
    Trace trace_;
    StartupListener listener_;
    // Binds to trace_, which therefore has to be declared above it.
    RecordingServices services_{trace_};
    RecordingGUIChangesNotifier notifier_;
    DatabaseSerialization database_;
    CFSStorageOperations storage_{nullptr};
    std::unique_ptr<CFSShareCollection> shares_;
    std::unique_ptr<CFSApplication> app_;
    IFSNetwork* network_ = nullptr;  // in place of the recording network when set
    vesku::platform::MountSources previousMounts_;
};

}  // namespace
