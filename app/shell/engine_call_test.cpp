/*
 * Runs the engine host thread and the engine-call thread for real, against a fake engine whose
 * journal counts builds, starts, stops and deletions and records the operations it is asked for;
 * one test assembles the real engine instead. A request travels from Post over the handler's
 * thread to the engine, and its packet comes back to the sink or, with a reply window, as a posted
 * message. Because that happens on other threads, tests wait on the started event,
 * WaitForCompletion or a waiting Stop before they read results. Hooks in the journal hold the
 * engine inside a call, so that an overlap of threads is forced rather than hoped for.
 */
#include "app/shell/engine_call.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/shell/sync_ui_app.h"
#include "app/shell/test_engine.h"
#include "engine/core/registration_stand_in.h"
#include "platform/base/event.h"
#include "platform/registry/registry.h"
#include "platform/time/clock.h"
#include "runtime/settings/registry_storage.h"
#include "runtime/settings/settings.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vesku::test::FakeEngineJournal;
using vesku::test::FakeHostedEngine;

// The application object as the engine-call thread sees it: it keeps the results posted without a reply
// window and names a main window.
class ResultSink : public ISyncUIApp {
public:
    bool IsUninstalling() const override { return false; }
    HWND GetMainWindow() override { return mainWindow; }
    bool HasMainWindow() override { return mainWindow != nullptr; }
    void RequestExit(bool) override {}
    void ShowStartPage() override {}
    void ShowMainWindow() override {}
    void SetRelaunchOnExit(bool, bool) override {}
    bool IsExiting() const override { return false; }
    void OnEngineCallResult(COMResultPacket* packet) override {
        // Packets arrive on the engine-call thread while the test's thread counts and reads them,
        // so each access to the list takes the lock.
        std::lock_guard guard(m_lock);
        // The unique_ptr is built from the raw pointer here, which makes the sink the receiver
        // that deletes the packet.
        m_packets.emplace_back(packet);
    }
    IFSGUIChangesNotifier* ChangesNotifier() override { return nullptr; }

    size_t Count() {
        std::lock_guard guard(m_lock);
        return m_packets.size();
    }
    // The packet at `index` (it stays the sink's).
    COMResultPacket& At(size_t index) {
        std::lock_guard guard(m_lock);
        // The reference stays good after the lock is released: the list holds pointers, so a
        // packet arriving later may move the pointers but not the packets. An index past the end
        // throws.
        return *m_packets.at(index);
    }
    // Copies the values out in the order of arrival, which lets a test compare the whole sequence
    // of handled requests at once.
    std::vector<int32_t> UserValues() {
        std::lock_guard guard(m_lock);
        std::vector<int32_t> values;
        for (auto& packet : m_packets) values.push_back(packet->userValue);
        return values;
    }

    // Read without a lock, so tests set it only while no handler thread runs.
    HWND mainWindow = nullptr;

private:
    std::mutex m_lock;
    std::vector<std::unique_ptr<COMResultPacket>> m_packets;
};

// The order of the members matters: the host and the handler take the journal's factory, the
// notifier and the sink, so these are declared first and destroyed last. The handler refers to the
// host and therefore comes after it.
class EngineCallTest : public ::testing::Test {
protected:
    EngineCallTest() : host_(FakeHostedEngine::Factory(journal_), &notifier_), handler_(host_, &sink_) {}
    // Ends both threads before any member goes. After a test that already stopped them this only
    // returns the not-running error, and a host running without a handler thread is stopped too,
    // as the handler then passes the stop on.
    ~EngineCallTest() override { handler_.Stop(true, true); }

    // Starts the handler and waits for its start request.
    void StartHandler() {
        handler_.Start();
        // The event is auto-reset, so this wait consumes the signal. A second StartHandler after a
        // stop therefore waits for the new start and is not satisfied by the old one.
        ASSERT_EQ(WaitForSingleObject(handler_.startedEvent(), INFINITE), WAIT_OBJECT_0);
    }

    std::shared_ptr<FakeEngineJournal> journal_ = std::make_shared<FakeEngineJournal>();
    vesku::test::CaptureLog log_;
    // The callbacks do nothing; the fake engine's test compares only the address that reached the
    // engine.
    class : public IFSGUIChangesNotifier {
        void OnFilesChanged(const std::vector<FileChangeNotice>&) override {}
        void OnShareSizesChanged(const std::vector<ShareSizeUpdate>&) override {}
        bool GetAccountPassword(int32_t, TJUXSecureStringA&) override { return false; }
    } notifier_;
    ResultSink sink_;
    EngineHost host_;
    CEngineCallHandler handler_;
};

ShareInfo Share(uint64_t id, const char16_t* name, const char16_t* folder, bool cloud) {
    return ShareInfo(id, TJUXStringW(name), TJUXStringW(folder), 0, cloud, false);
}

TEST_F(EngineCallTest, TheStartRequestStartsTheEngineWithTheApplicationsNotifier) {
    StartHandler();
    // Nobody called MakeEngine here, so the one build counted is the host thread's own.
    EXPECT_EQ(journal_->made.load(), 1);
    EXPECT_EQ(journal_->starts.load(), 1);
    EXPECT_EQ(journal_->notifier.load(), &notifier_);
    // No start reply window was set, so the start's packet goes to the application object. It is
    // already there, because the started event is set only once the request was handled.
    ASSERT_EQ(sink_.Count(), 1u);
    EXPECT_EQ(sink_.At(0).code, kEngineCallStart);
    EXPECT_EQ(sink_.At(0).result, ER_Success);
    EXPECT_NE(host_.gui(), nullptr);
    EXPECT_THAT(log_.Messages(),
                ElementsAre("Successfully initialized Vesku engine.", "Successfully started Vesku engine"));
}

// One request with what it must cause: the journal lines it adds and the fields of its packet. A
// `clients` of 0 means that the packet carries no list at all, not an empty one.
struct CodeRow {
    const char* label;
    EngineCallRequest request;
    std::vector<std::string> calls;  // what the engine was asked
    ResultCode result;
    uint64_t shareId;
    size_t clients;
};

TEST_F(EngineCallTest, EachCodeCallsItsOperationAndFillsThePacket) {
    // An error as the engine's answer separates the codes that pass the result on from those that
    // report 0 regardless: leave must show this error, while ping and pause must still show
    // ER_Success.
    journal_->callResult = ER_ProblemWithFolderToShare;
    auto request = [](int32_t code, uint64_t shareId, ShareInfo share = ShareInfo()) {
        EngineCallRequest r;
        r.code = code;
        r.shareId = shareId;
        r.share = share;
        // Gives each code its own value, such as 60040 for 6004, so a packet can be matched to the
        // request it answers.
        r.userValue = code * 10;
        return r;
    };
    // For 6009 the share id carries the hidden flag, 1 to stop polling and 0 to start it, and the
    // packet's id stays 0 since no share is meant. Create goes the other way: it sends 0 and gets
    // 77 back.
    const CodeRow rows[] = {
        {"ping", request(6001, 0), {}, ER_Success, 0, 0},
        // The cloud flag is set whatever the record said; the engine's id comes back.
        {"create",
         request(6002, 0, Share(0, u"Photos", u"/home/ann/Photos", false)),
         {"CreateShare name=Photos folder=/home/ann/Photos cloud=1 details=1"},
         ER_ProblemWithFolderToShare,
         77,
         0},
        {"join",
         request(6003, 9, Share(9, u"Team", u"/a b", false)),
         {"JoinShare id=9 folder=/a b skip=0 details=1"},
         ER_ProblemWithFolderToShare,
         9,
         0},
        {"leave", request(6004, 5), {"LeaveShare 5"}, ER_ProblemWithFolderToShare, 5, 0},
        {"delete", request(6005, 6), {"DeleteShare 6"}, ER_ProblemWithFolderToShare, 6, 0},
        {"cloud",
         request(6007, 8, Share(8, u"T", u"/t", true)),
         {"SetShareCloudState 8 1"},
         ER_ProblemWithFolderToShare,
         8,
         0},
        {"clients", request(6008, 4), {"GetShareClients 4"}, ER_ProblemWithFolderToShare, 4, 2},
        {"hidden", request(6009, 1), {"StopPolling"}, ER_Success, 0, 0},
        {"shown", request(6009, 0), {"StartPolling"}, ER_Success, 0, 0},
        {"pause", request(6010, 0), {"PauseSync"}, ER_Success, 0, 0},
        {"resume", request(6011, 0), {"ResumeSync"}, ER_Success, 0, 0},
    };
    StartHandler();
    // The start has already left a packet in the sink, so the loop counts from here and not from
    // zero.
    size_t calls = journal_->Calls().size();
    size_t packets = sink_.Count();
    for (const CodeRow& row : rows) {
        SCOPED_TRACE(row.label);
        handler_.Post(row.request);
        // Waiting after each post keeps one request in flight, so whatever the journal gained
        // belongs to this row.
        handler_.WaitForCompletion();
        const std::vector<std::string> all = journal_->Calls();
        // The journal only grows; the part behind the previous length is what this request added.
        // With 3 lines before and 4 now, just the fourth is compared.
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(calls), all.end()), row.calls);
        calls = all.size();
        // Has to end the test on failure, because the packet at this index is read next.
        ASSERT_EQ(sink_.Count(), packets + 1);
        COMResultPacket& packet = sink_.At(packets++);
        EXPECT_EQ(packet.code, row.request.code);
        EXPECT_EQ(packet.result, row.result);
        EXPECT_EQ(packet.shareId, row.shareId);
        EXPECT_EQ(packet.userValue, row.request.code * 10);
        if (row.clients == 0) {
            EXPECT_EQ(packet.clients, nullptr);
        } else {
            ASSERT_NE(packet.clients, nullptr);
            EXPECT_EQ(packet.clients->size(), row.clients);
        }
        // The packet's default reason is 0, so a 4 can only have come out of the engine's answer.
        if (row.request.code == 6002) {
            EXPECT_EQ(packet.reason, 4);
        }
    }
}

TEST_F(EngineCallTest, ACodeOutsideTheTablePostsNoPacketButCompletes) {
    StartHandler();
    EngineCallRequest request;
    // One past the last code, 6011; the 6006 below is the gap inside the range. Both waits must
    // return although no packet is made, so the pending count has to drop for unknown codes as
    // well.
    request.code = 6012;
    handler_.Post(request);
    handler_.WaitForCompletion();
    EXPECT_EQ(sink_.Count(), 1u);  // the start's only
    request.code = 6006;           // no request renames a share
    handler_.Post(request);
    handler_.WaitForCompletion();
    EXPECT_EQ(sink_.Count(), 1u);
}

TEST_F(EngineCallTest, StopWithWaitReturnsAfterTheEngineWasStoppedAndDeleted) {
    StartHandler();
    EXPECT_EQ(handler_.Stop(true, true), WAIT_OBJECT_0);
    EXPECT_EQ(journal_->stops.load(), 1);
    EXPECT_EQ(journal_->deleted.load(), 1);
    // The interface pointers go together with the engine, and stopping the handler has ended the
    // host thread too, hence both thread ids are 0.
    EXPECT_EQ(host_.gui(), nullptr);
    EXPECT_EQ(host_.threadId(), 0u);
    EXPECT_EQ(handler_.threadId(), 0u);
    // The engine comes again with the next start.
    StartHandler();
    // The stop deleted the first engine, so the host thread had to ask the factory again.
    EXPECT_EQ(journal_->made.load(), 2);
}

// The start-up list makes the engine before anything starts it: its registration interface answers at once, and the
// host thread then starts that very engine.
TEST_F(EngineCallTest, AnEngineMadeBeforeTheStartAnswersAndIsTheOneThatStarts) {
    RegistrationStandIn registration;
    journal_->registration = &registration;
    EXPECT_EQ(host_.registration(), nullptr);
    ASSERT_TRUE(host_.MakeEngine());
    // The second call finds the engine and reports success without using the factory, which the
    // count of 1 below confirms.
    EXPECT_TRUE(host_.MakeEngine()) << "one engine";
    EXPECT_EQ(journal_->made.load(), 1);
    EXPECT_EQ(journal_->starts.load(), 0);
    EXPECT_EQ(host_.registration(), &registration);
    EXPECT_EQ(GetAppRegistrationInterface(), nullptr) << "not the process's host";
    SetAppEngine(&host_, &handler_);
    EXPECT_EQ(GetAppRegistrationInterface(), &registration);
    EXPECT_NE(GetAppGUIInterface(), nullptr);
    // The process-wide pointers do not own what they point to, so they are cleared before the
    // fixture's host and handler go.
    SetAppEngine(nullptr, nullptr);
    StartHandler();
    // Still one build: the host thread took over the engine that was made on this thread.
    EXPECT_EQ(journal_->made.load(), 1);
    EXPECT_EQ(journal_->starts.load(), 1);
    ASSERT_EQ(sink_.Count(), 1u);
    EXPECT_EQ(sink_.At(0).result, ER_Success);
    // While the host thread runs it owns the engine; once stopped, the engine is gone until the next one is made.
    EXPECT_EQ(handler_.Stop(true, true), WAIT_OBJECT_0);
    EXPECT_EQ(journal_->deleted.load(), 1);
    EXPECT_EQ(host_.registration(), nullptr);
    ASSERT_TRUE(host_.MakeEngine());
    EXPECT_EQ(journal_->made.load(), 2);
    EXPECT_EQ(host_.registration(), &registration);
}

// The real engine over a home without an account: made before its start, it fails to start (no account) and is
// kept answering; when the host goes, every part of it goes too (LeakSanitizer watches the suite).
TEST_F(EngineCallTest, TheRealEngineMadeAtStartUpFailsToStartWithoutAnAccountAndLeavesNothing) {
    vesku::test::TempDir home;
    // Points the configuration, data and home directories into the temporary directory, so the
    // real engine finds no account and leaves the user's own files alone.
    vesku::test::EnvironmentGuard env({{"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                       {"XDG_DATA_HOME", (home.path() / "data").string()},
                                       {"HOME", home.path().string()}});
    auto settings =
        std::make_unique<CJUXSettings>(new CJUXRegistrySetting(u"", nullptr), new CJUXRegistrySettingsStorage());
    settings->Reload();
    // Must come before MakeEngine: the assembled engine is built over the process's settings, and
    // without them there is none.
    JUXSetAppSettings(settings.get());
    {
        // The inner scope makes the handler, the host and the engine go while the settings they
        // were built over still exist.
        EngineHost host(&MakeAssembledEngine, &notifier_);
        CEngineCallHandler handler(host, &sink_);
        ASSERT_TRUE(host.MakeEngine());
        IFSRegistration* registration = host.registration();
        ASSERT_NE(registration, nullptr);
        EXPECT_FALSE(registration->IsRegistrationReady()) << "nothing started yet";
        handler.Start();
        ASSERT_EQ(WaitForSingleObject(handler.startedEvent(), INFINITE), WAIT_OBJECT_0);
        ASSERT_EQ(sink_.Count(), 1u);
        EXPECT_EQ(sink_.At(0).result, ER_EngineFailedToStart);
        EXPECT_EQ(host.registration(), registration) << "a failed start keeps the engine";
        EXPECT_EQ(handler.Stop(true, true), WAIT_OBJECT_0);
        // Even a completed stop leaves this engine in place, because only a successful start leads
        // to its deletion by the host thread. It goes with the host at the end of the scope.
        EXPECT_EQ(host.registration(), registration);
    }
    JUXSetAppSettings(nullptr);
    settings.reset();
    // The hives were opened under the temporary home, so they are closed before that directory
    // goes out of scope.
    vesku::platform::CloseRegistryHives();
}

TEST_F(EngineCallTest, AFailedStartIsRecordedAndTheEngineStaysForLaterRequests) {
    vesku::test::TempDir home;
    vesku::test::EnvironmentGuard env(
        {{"XDG_CONFIG_HOME", (home.path() / "config").string()}, {"XDG_DATA_HOME", (home.path() / "data").string()}});
    auto settings =
        std::make_unique<CJUXSettings>(new CJUXRegistrySetting(u"", nullptr), new CJUXRegistrySettingsStorage());
    settings->Reload();
    JUXSetAppSettings(settings.get());
    // Read when the fake engine starts, so it has to be set before the handler.
    journal_->startResult = ER_TimeOut;
    StartHandler();
    ASSERT_EQ(sink_.Count(), 1u);
    EXPECT_EQ(sink_.At(0).result, ER_TimeOut);
    EXPECT_THAT(log_.Messages(),
                ElementsAre("Successfully initialized Vesku engine.",
                            "Couldn't start Vesku engine. " + vesku::test::FakeEngineUtf8(ResultCodeName(ER_TimeOut))));
    // What the hive holds, read through a tree of its own.
    CJUXSettings reread(new CJUXRegistrySetting(u"", nullptr), new CJUXRegistrySettingsStorage());
    reread.Reload();
    EXPECT_EQ(CJUXSetting::GetInt(reread.GetRoot()->GetChild(u"LastServiceStartError", false), -1), ER_TimeOut);
    // The engine object stays and answers.
    EXPECT_NE(host_.gui(), nullptr);
    EngineCallRequest request;
    request.code = 6004;
    request.shareId = 3;
    handler_.Post(request);
    handler_.WaitForCompletion();
    EXPECT_THAT(journal_->Calls(), ElementsAre("LeaveShare 3"));
    EXPECT_EQ(handler_.Stop(true, true), WAIT_OBJECT_0);
    // An engine that never started is neither stopped nor deleted by the host thread, although the
    // stop itself succeeded.
    EXPECT_EQ(journal_->stops.load(), 0);
    EXPECT_EQ(journal_->deleted.load(), 0);
    JUXSetAppSettings(nullptr);
    settings.reset();
    vesku::platform::CloseRegistryHives();
}

TEST_F(EngineCallTest, ASecondHostStartWhileRunningStartsNothingAndTheStartPacketKeepsTheFirstResult) {
    journal_->startResult = ER_Success;
    EXPECT_EQ(host_.Start(), 0u);
    // Changed between the two starts so that a second start of the engine would show up as
    // ER_TimeOut in the packet.
    journal_->startResult = ER_TimeOut;  // a second engine would answer this
    EXPECT_EQ(host_.Start(), 0u);
    // The handler's start request finds the host thread already running, gets 0 at once and
    // reports the start result kept from the first start.
    StartHandler();
    EXPECT_EQ(journal_->made.load(), 1);
    EXPECT_EQ(journal_->starts.load(), 1);
    EXPECT_EQ(sink_.At(0).result, ER_Success);
}

TEST_F(EngineCallTest, WithoutAnEngineTheErrorIsLoggedAndRequestsAnswerZero) {
    // An empty factory is accepted and counts as one that gives no engine.
    EngineHost host(HostedEngineFactory(), nullptr);
    EXPECT_FALSE(host.MakeEngine());
    CEngineCallHandler handler(host, &sink_);
    handler.Start();
    WaitForSingleObject(handler.startedEvent(), INFINITE);
    EXPECT_THAT(log_.Messages(), ElementsAre("Couldn't initialize Engine: the interface pointer is NULL. "));
    EngineCallRequest request;
    request.code = 6004;
    request.shareId = 3;
    handler.Post(request);
    handler.WaitForCompletion();
    ASSERT_EQ(sink_.Count(), 2u);
    // Nothing carried out the request; the packet keeps its default result of 0 and only echoes
    // the share id.
    EXPECT_EQ(sink_.At(1).result, ER_Success);
    EXPECT_EQ(sink_.At(1).shareId, 3u);
    EXPECT_EQ(handler.Stop(true, true), WAIT_OBJECT_0);
}

TEST_F(EngineCallTest, WithoutAThreadRequestsAreDroppedAndStopReportsNotRunning) {
    EngineCallRequest request;
    request.code = 6001;
    handler_.Post(request);
    // A dropped request is not left in the pending count, otherwise this wait would never end.
    handler_.WaitForCompletion();  // returns at once
    EXPECT_EQ(sink_.Count(), 0u);
    // Without a handler thread the stop is passed to the host, which is not running either, so the
    // error is the host's.
    EXPECT_EQ(handler_.Stop(true, true), kErrorNotRunning);
    EXPECT_EQ(host_.Stop(false), kErrorNotRunning);
    // Neither a post nor a stop brings up an engine; only a start or MakeEngine does.
    EXPECT_EQ(journal_->made.load(), 0);
}

// A window of the test's thread that receives the packets.
class ReplyWindow {
public:
    // A message-only window; with `visible`, a shown top-level one.
    explicit ReplyWindow(bool visible = false) {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.lpszClassName = u"EngineCallTestReply";
        RegisterClassExW(&windowClass);
        handle = CreateWindowExW(0, u"EngineCallTestReply", u"", visible ? WS_POPUP | WS_VISIBLE : 0, 0, 0, 10, 10,
                                 visible ? nullptr : HWND_MESSAGE, nullptr, nullptr, nullptr);
    }
    ~ReplyWindow() {
        // The handle is null when the creation failed, and then there is nothing to destroy.
        if (IsWindow(handle)) DestroyWindow(handle);
        UnregisterClassW(u"EngineCallTestReply", nullptr);
    }
    HWND handle = nullptr;
};

TEST_F(EngineCallTest, AResultGoesToTheReplyWindowAsMessage30000) {
    ReplyWindow window;
    ASSERT_NE(window.handle, nullptr);
    // The start request is made by the handler itself, so its reply window cannot travel in a
    // request and must be set before Start.
    handler_.SetStartReplyWindow(window.handle);
    StartHandler();
    EngineCallRequest request;
    request.replyWindow = window.handle;
    request.code = 6008;
    request.shareId = 4;
    request.userValue = 31;
    handler_.Post(request);
    handler_.WaitForCompletion();
    EXPECT_EQ(sink_.Count(), 0u);
    std::vector<std::pair<int32_t, int32_t>> received;  // code, user value
    MSG message;
    // Takes only this window's result messages and stops when none is left. That is enough, since
    // both packets were posted before WaitForCompletion returned.
    while (PeekMessageW(&message, window.handle, kMessageEngineResult, kMessageEngineResult, PM_REMOVE)) {
        EXPECT_EQ(message.wParam, 0u);
        // Takes ownership first, so the packet is freed whatever the checks find.
        std::unique_ptr<COMResultPacket> packet(reinterpret_cast<COMResultPacket*>(message.lParam));
        received.emplace_back(packet->code, packet->userValue);
    }
    EXPECT_THAT(received, ElementsAre(std::pair(6000, 0), std::pair(6008, 31)));
}

TEST_F(EngineCallTest, APacketForAWindowThatIsGoneIsFreed) {
    StartHandler();
    HWND gone = nullptr;
    {
        ReplyWindow window;
        // Keeps the handle beyond the window's life; the end of this scope destroys the window.
        gone = window.handle;
    }
    EngineCallRequest request;
    request.replyWindow = gone;
    request.code = 6008;
    handler_.Post(request);
    handler_.WaitForCompletion();
    // The one packet is the start's. A result whose reply window is gone is not handed to the
    // application object instead.
    EXPECT_EQ(sink_.Count(), 1u);  // LeakSanitizer sees the packet freed
}

TEST_F(EngineCallTest, TheStartRequestStartsPollingOnlyWithAVisibleMainWindow) {
    // A message-only window exists but is never visible, which separates having a main window from
    // showing one.
    ReplyWindow hidden;
    sink_.mainWindow = hidden.handle;
    StartHandler();
    EXPECT_THAT(journal_->Calls(), IsEmpty());
    // The visibility is looked at by the start request, so a second case needs a full stop and a
    // new start. It also allows the main window to be changed while no thread reads it.
    ASSERT_EQ(handler_.Stop(true, true), WAIT_OBJECT_0);
    ReplyWindow shown(true);
    ASSERT_TRUE(IsWindowVisible(shown.handle));
    sink_.mainWindow = shown.handle;
    StartHandler();
    EXPECT_THAT(journal_->Calls(), ElementsAre("StartPolling"));
}

// A request posted while the start request is still finishing: waiting for it is not ended by the start's
// completion.
TEST_F(EngineCallTest, WaitingForARequestPostedDuringTheStartWaitsForThatRequest) {
    ReplyWindow shown(true);
    sink_.mainWindow = shown.handle;
    HANDLE posted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Blocks the start request inside the engine until the leave request has been posted, which
    // fixes the overlap this test is about.
    journal_->callHook = [&](const std::string& call) {
        if (call == "StartPolling") WaitForSingleObject(posted, INFINITE);
    };
    handler_.Start();  // the start request now waits inside StartPolling
    EngineCallRequest request;
    request.code = 6004;
    request.shareId = 2;
    handler_.Post(request);
    SetEvent(posted);
    // Only the leave request is counted as pending. If the start's completion ended this wait, the
    // sink could still hold one packet instead of two.
    handler_.WaitForCompletion();
    EXPECT_EQ(sink_.Count(), 2u);
    EXPECT_THAT(journal_->Calls(), ElementsAre("StartPolling", "LeaveShare 2"));
    CloseHandle(posted);
}

// The engine made on the starting thread goes to the host thread, which starts, stops and deletes it, while another
// thread keeps asking for its registration interface (the web-service call thread does): each answer is the
// engine's or none, never a deleted one.
TEST(EngineCallConcurrent, ReadersSeeTheEngineMadeAtStartUpUntilTheHostThreadDeletesIt) {
    auto journal = std::make_shared<FakeEngineJournal>();
    RegistrationStandIn registration;
    journal->registration = &registration;
    ResultSink sink;
    EngineHost host(FakeHostedEngine::Factory(journal), nullptr);
    CEngineCallHandler handler(host, &sink);
    std::atomic<bool> done{false};
    std::atomic<int> strange{0};
    std::thread reader([&] {
        while (!done.load()) {
            IFSRegistration* answer = host.registration();
            // Counted here and checked after the join. Null is a proper answer, between a deletion
            // and the next build.
            if (answer != nullptr && answer != &registration) ++strange;
        }
    });
    for (int round = 0; round < 20; ++round) {
        // Has an effect only because the stop of the round before waited for the host thread to
        // end; while that thread runs, this call builds nothing.
        ASSERT_TRUE(host.MakeEngine());
        handler.Start();
        ASSERT_EQ(WaitForSingleObject(handler.startedEvent(), INFINITE), WAIT_OBJECT_0);
        ASSERT_EQ(handler.Stop(true, true), WAIT_OBJECT_0);
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(strange.load(), 0);
    // A host thread that built its own engine besides the one made here would bring this to 40.
    EXPECT_EQ(journal->made.load(), 20) << "every start used the engine made before it";
    EXPECT_EQ(journal->starts.load(), 20);
    EXPECT_EQ(journal->deleted.load(), 20);
}

TEST(EngineCallConcurrent, TenThousandPostsRightAfterStartAreAllHandledInOrder) {
    auto journal = std::make_shared<FakeEngineJournal>();
    ResultSink sink;
    EngineHost host(FakeHostedEngine::Factory(journal), nullptr);
    CEngineCallHandler handler(host, &sink);
    handler.Start();
    // The leading 0 is the user value of the start's packet, so 10001 values are expected in all.
    std::vector<int32_t> expected{0};
    for (int32_t i = 1; i <= 10000; ++i) {
        EngineCallRequest request;
        request.code = 6001;
        request.userValue = i;
        handler.Post(request);
        expected.push_back(i);
    }
    // The stop request queues behind them.
    EXPECT_EQ(handler.Stop(false, true), WAIT_OBJECT_0);
    EXPECT_EQ(sink.UserValues(), expected);
    EXPECT_EQ(journal->stops.load(), 1);
}

TEST(EngineCallConcurrent, RequestsStillQueuedAtAStopAreFreedUnrun) {
    auto journal = std::make_shared<FakeEngineJournal>();
    HANDLE inCall = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    journal->callHook = [&](const std::string& call) {
        // Tests for the beginning of the text, since a recorded call also carries its share id, as
        // in "LeaveShare 0".
        if (call.rfind("LeaveShare", 0) != 0) return;
        SetEvent(inCall);
        WaitForSingleObject(release, INFINITE);
    };
    ResultSink sink;
    EngineHost host(FakeHostedEngine::Factory(journal), nullptr);
    CEngineCallHandler handler(host, &sink);
    handler.Start();
    EngineCallRequest request;
    request.code = 6004;
    handler.Post(request);
    // Once the leave is inside the engine the thread cannot take anything else, so the five pings
    // are certain to stay queued.
    WaitForSingleObject(inCall, INFINITE);
    request.code = 6001;
    for (int i = 0; i < 5; ++i) handler.Post(request);
    // Without a wait the answer is that of the post, TRUE. The stop flag is set while the leave
    // still blocks the thread, so the thread finds it before it gets to the pings.
    EXPECT_EQ(handler.Stop(true, false), static_cast<DWORD>(TRUE));
    SetEvent(release);
    EXPECT_EQ(handler.Stop(true, true), WAIT_OBJECT_0);
    // The start and the leave answered; the pings were freed without running.
    ASSERT_EQ(sink.Count(), 2u);
    EXPECT_EQ(sink.At(1).code, 6004);
    EXPECT_EQ(journal->stops.load(), 1);
    CloseHandle(inCall);
    CloseHandle(release);
}

// The engine's stop sends to a window of the thread that waits for it: the wait serves the send.
TEST(EngineCallConcurrent, AStopWaitServesASendFromTheStoppingEngine) {
    ReplyWindow window;
    ASSERT_NE(window.handle, nullptr);
    auto journal = std::make_shared<FakeEngineJournal>();
    // Starts at -1 because DefWindowProcW answers WM_NULL with 0: a 0 at the end proves that the
    // send was answered.
    std::atomic<LRESULT> answer{-1};
    // The send blocks the stopping engine until this thread answers, while this thread waits for
    // the engine to stop. A wait that served no sends would leave both waiting forever.
    journal->stopHook = [&] { answer = SendMessageW(window.handle, WM_NULL, 0, 0); };
    EngineHost host(FakeHostedEngine::Factory(journal), nullptr);
    CEngineCallHandler handler(host, nullptr);
    handler.Start();
    WaitForSingleObject(handler.startedEvent(), INFINITE);
    EXPECT_EQ(handler.Stop(true, true), WAIT_OBJECT_0);
    EXPECT_EQ(answer.load(), 0);
    EXPECT_EQ(journal->deleted.load(), 1);
}

// An engine whose stop hangs: the wait ends at its bound on the clock, and the engine stays.
TEST(EngineCallConcurrent, AStopWaitEndsAtItsBoundWhenTheEngineNeverStops) {
    // The bounded wait runs on this clock, so two minutes pass without real waiting.
    vesku::test::FakeClock clock;
    auto journal = std::make_shared<FakeEngineJournal>();
    HANDLE inStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    journal->stopHook = [&] {
        SetEvent(inStop);
        WaitForSingleObject(release, INFINITE);
    };
    EngineHost host(FakeHostedEngine::Factory(journal), nullptr);
    CEngineCallHandler handler(host, nullptr);
    handler.Start();
    WaitForSingleObject(handler.startedEvent(), INFINITE);
    std::atomic<bool> waiting{true};
    std::thread advancer([&] {
        // Time moves only after the engine is caught in its stop, so the bound cannot run out
        // earlier.
        WaitForSingleObject(inStop, INFINITE);
        // Two steps of 60000 cover the bound of 120000, but the wait may begin after some of them
        // were made, so the clock advances until the stop has returned.
        while (waiting.load()) {
            clock.Advance(60000);
            std::this_thread::yield();
        }
    });
    EXPECT_EQ(handler.Stop(true, true, 120000), static_cast<DWORD>(WAIT_TIMEOUT));
    waiting = false;
    advancer.join();
    // The fake's stop is still held by the hook and has not been counted.
    EXPECT_EQ(journal->stops.load(), 0);
    SetEvent(release);
    // A timed-out stop gives nothing up: once the engine is released, a second stop waits for the
    // same end and sees it.
    EXPECT_EQ(handler.Stop(true, true), WAIT_OBJECT_0);
    EXPECT_EQ(journal->deleted.load(), 1);
    CloseHandle(inStop);
    CloseHandle(release);
}

// A verb's bounded stop that timed out leaves the call thread waiting for the host; the application then
// stops the host itself: both waits must see the one end of the host thread.
TEST(EngineCallConcurrent, TwoWaitsForTheHostsStopBothSeeItEnd) {
    vesku::test::FakeClock clock;
    auto journal = std::make_shared<FakeEngineJournal>();
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    journal->stopHook = [&] { WaitForSingleObject(release, INFINITE); };
    EngineHost host(FakeHostedEngine::Factory(journal), nullptr);
    ASSERT_EQ(host.Start(), 0u);
    // The start value equals neither WAIT_OBJECT_0 nor WAIT_TIMEOUT, so a result that was never
    // written would fail the checks.
    std::atomic<DWORD> results[2] = {~0u, ~0u};
    std::atomic<int> ended{0};
    std::vector<std::thread> stoppers;
    for (auto& result : results) {
        stoppers.emplace_back([&] {
            // The 5000 runs on the fake clock and cannot pass before the Advance below.
            result = host.Stop(true, 5000);
            ++ended;
        });
    }
    // Releasing the engine earlier could let the host end before a stopper began to wait, and the
    // test would no longer cover two waits at once.
    vesku::platform::WaitForClockWaiters(3);  // both stoppers and the engine's stop inside the host
    SetEvent(release);
    while (ended.load() == 0) std::this_thread::yield();
    // The host has ended and told its waiters; past the bound only a wait that missed that is still waiting.
    clock.Advance(5000);
    for (std::thread& stopper : stoppers) stopper.join();
    EXPECT_EQ(results[0].load(), WAIT_OBJECT_0);
    // If the host's end woke only one of the two, the other would run into its bound and report
    // WAIT_TIMEOUT here.
    EXPECT_EQ(results[1].load(), WAIT_OBJECT_0);
    EXPECT_EQ(journal->deleted.load(), 1);
    CloseHandle(release);
}

}  // namespace
