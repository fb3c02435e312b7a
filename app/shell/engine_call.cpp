/*
 * Carries engine calls off the user interface's thread. The Post functions fill a request and
 * queue a heap copy for the engine-call thread, which runs requests one after another against the
 * engine's interface and sends a result packet to the reply window or the app object. The engine
 * runs on a second thread kept by EngineHost; the call thread starts it before serving requests
 * and stops it when told to end. Interface pointers are shared under the host's lock, and
 * SetAppEngine() has to publish host and handler before a posted request can reach them.
 */
#include "app/shell/engine_call.h"

#include "app/shell/sync_ui_app.h"
#include "platform/base/com.h"
#include "platform/base/event.h"
#include "platform/process/thread.h"
#include "runtime/log/logger.h"
#include "runtime/settings/settings.h"

namespace {

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

// Gives the calling thread its message queue, so posts made from now on reach it.
void MakeQueue() {
    MSG message;
    // A thread gets its queue with its first message call, and PostThreadMessageW fails for a
    // thread without one. PM_NOREMOVE leaves the queue's contents alone.
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
}

// Both interfaces come from the one application object inside m_engine, so both pointers end with
// this adapter.
class AssembledEngine : public IHostedEngine {
public:
    explicit AssembledEngine(CJUXSettings& settings) : m_engine(settings) {}
    IFSGUI* gui() override { return m_engine.application(); }
    IFSRegistration* registration() override { return m_engine.application(); }
    ResultCode Run(IFSGUIChangesNotifier* notifier, FSEngineHostSteps steps) override {
        return m_engine.Run(notifier, std::move(steps));
    }

private:
    FSHostedEngine m_engine;
};

// Neither pointer owns its object: whoever published them has to withdraw them with
// SetAppEngine(nullptr, nullptr) before the objects go.
std::atomic<EngineHost*> g_host{nullptr};
std::atomic<CEngineCallHandler*> g_handler{nullptr};

// Without a published handler the request is dropped and no result packet follows.
void PostRequest(EngineCallRequest& request) {
    if (CEngineCallHandler* handler = GetAppEngineCallHandler()) handler->Post(request);
}

}  // namespace

std::unique_ptr<IHostedEngine> MakeAssembledEngine() {
    CJUXSettings* settings = JUXGetAppSettings();
    if (settings == nullptr) return nullptr;
    return std::make_unique<AssembledEngine>(*settings);
}

DWORD WaitServingSends(HANDLE object, DWORD timeoutMs) {
    for (;;) {
        // No wake mask: queued messages wait for the thread's own loop; sends are served meanwhile.
        const DWORD result = MsgWaitForMultipleObjectsEx(1, &object, timeoutMs, 0, 0);
        if (result == WAIT_OBJECT_0 || result == WAIT_TIMEOUT) return result;
        // If the message wait itself fails, the plain wait still gives an answer about the object.
        if (result == WAIT_FAILED) return WaitForSingleObject(object, timeoutMs);
    }
}

// ---- EngineHost ----

EngineHost::EngineHost(HostedEngineFactory factory, IFSGUIChangesNotifier* notifier)
    : m_factory(std::move(factory)),
      m_notifier(notifier),
      m_ready(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      // Manual reset: a verb's bounded stop and the call thread's own stop may both wait for one end, and
      // an automatic reset would wake only one of them; the other would wait for ever.
      m_stopped(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

// The host thread works on this object, so it has to end before the events are closed.
EngineHost::~EngineHost() {
    if (m_threadId.load() != 0) Stop(true);
    CloseHandle(m_ready);
    CloseHandle(m_stopped);
}

// The lock covers only the copying of the pointer; a caller must not keep it past the engine's
// end.
IFSGUI* EngineHost::gui() {
    CJUXLockGuard guard(&m_lock);
    return m_gui;
}

IFSRegistration* EngineHost::registration() {
    CJUXLockGuard guard(&m_lock);
    return m_registration;
}

// Engine and cached interfaces change in one locked step, so gui() can't return a pointer into the
// previous engine. A null engine clears both.
void EngineHost::Keep(std::unique_ptr<IHostedEngine> engine) {
    CJUXLockGuard guard(&m_lock);
    m_engine = std::move(engine);
    m_gui = m_engine != nullptr ? m_engine->gui() : nullptr;
    m_registration = m_engine != nullptr ? m_engine->registration() : nullptr;
}

// Builds the engine ahead of Start(), whose thread then uses it instead of calling the factory.
// The lock is not held while the factory runs, so gui() stays available meanwhile.
bool EngineHost::MakeEngine() {
    {
        CJUXLockGuard guard(&m_lock);
        if (m_engine != nullptr) return true;
    }
    // The host thread owns the engine while it runs (it builds one itself when it finds none).
    if (m_threadId.load() != 0) return false;
    std::unique_ptr<IHostedEngine> engine = m_factory ? m_factory() : nullptr;
    if (engine == nullptr) return false;
    Keep(std::move(engine));
    return true;
}

DWORD EngineHost::Start() {
    if (m_threadId.load() != 0) return 0;
    // The last run left m_stopped set and may have left m_ready set too; unreset, they would let
    // the next waiters through at once.
    ResetEvent(m_ready);
    ResetEvent(m_stopped);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, &EngineHost::ThreadProc, this, 0, &id);
    if (thread == nullptr) return GetLastError();
    m_threadId.store(id);
    CloseHandle(thread);
    // Also released when the engine can't be made or its run ends early, so a failed start doesn't
    // hang the caller; startResult() carries the engine's own result.
    WaitForSingleObject(m_ready, INFINITE);
    return 0;
}

DWORD EngineHost::Stop(bool wait, DWORD timeoutMs) {
    const DWORD id = m_threadId.load();
    if (id != 0) {
        PostThreadMessageW(id, kEngineHostStopMessage, 0, 0);
        if (wait) {
            const DWORD result = WaitServingSends(m_stopped, timeoutMs);
            // After a time-out the id stays, so a later Stop() can wait for the same end again.
            if (result == WAIT_OBJECT_0) m_threadId.store(0);
            return result;
        }
    }
    m_threadId.store(0);
    return kErrorNotRunning;
}

DWORD EngineHost::ThreadProc(LPVOID parameter) { return static_cast<EngineHost*>(parameter)->Run(); }

DWORD EngineHost::Run() {
    vesku::platform::SetCurrentThreadName("Engine Host");
    // The queue has to exist before m_ready is set, since Stop() may post to this thread as soon
    // as Start() returns.
    MakeQueue();
    // The engine of the start-up list; none after a stop deleted it, or when it could not be made then.
    IHostedEngine* hosted = nullptr;
    {
        CJUXLockGuard guard(&m_lock);
        hosted = m_engine.get();
    }
    if (hosted == nullptr) {
        std::unique_ptr<IHostedEngine> engine = m_factory ? m_factory() : nullptr;
        if (engine == nullptr) {
            JUXLog(Logger(), JUX_LOG_ERROR, u"Quorbel", u"Vesku", u"Couldn't initialize Engine: %ls",
                   u"the interface pointer is NULL. ");
            SetEvent(m_ready);
            SetEvent(m_stopped);
            return static_cast<DWORD>(-1);
        }
        // The raw pointer stays valid after the move: only the owner changes, not the object.
        hosted = engine.get();
        Keep(std::move(engine));
    }
    FSEngineHostSteps steps;
    steps.tag = u"Quorbel";
    steps.subTag = u"Vesku";
    // The result is stored before the signal, so Start()'s caller reads the right one. A failure
    // signals nothing here; m_ready then follows at the end of Run().
    steps.started = [this](ResultCode result) {
        m_startResult.store(result);
        if (result == ER_Success) SetEvent(m_ready);
    };
    steps.serve = [] {
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            // Only a message posted to the thread has no window, so a window's message with the
            // same number is dispatched as usual.
            if (message.hwnd == nullptr && message.message == kEngineHostStopMessage) break;
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    };
    // From here gui() and registration() return null, while the engine object is still inside its
    // own Run() and is freed after that.
    steps.destroy = [this] {
        CJUXLockGuard guard(&m_lock);
        m_gui = nullptr;
        m_registration = nullptr;
    };
    const ResultCode result = hosted->Run(m_notifier, std::move(steps));
    if (result == ER_Success) {
        std::unique_ptr<IHostedEngine> gone;
        {
            CJUXLockGuard guard(&m_lock);
            // Moved out under the lock but destroyed outside it, so a slow destructor can't hold
            // up gui().
            gone = std::move(m_engine);
        }
        gone.reset();
        m_threadId.store(0);
    }
    // Nothing of the record is touched after `stopped`: its owner may go as soon as it is set.
    SetEvent(m_ready);
    SetEvent(m_stopped);
    return result == ER_Success ? 0 : static_cast<DWORD>(-1);
}

// ---- CEngineCallHandler ----

CEngineCallHandler::CEngineCallHandler(EngineHost& host, ISyncUIApp* app)
    : m_host(host),
      m_app(app),
      m_started(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_threadEnded(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_done(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_queueReady(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

CEngineCallHandler::~CEngineCallHandler() {
    if (m_thread != nullptr) Stop(true, true);
    for (HANDLE event : {m_started, m_threadEnded, m_done, m_queueReady}) CloseHandle(event);
}

// Waits for the thread's queue, not for the engine: Post() works once this returns, while
// startedEvent() marks the end of the engine's start.
void CEngineCallHandler::Start() {
    if (m_thread != nullptr) return;
    m_stopFlag.store(false);
    DWORD id = 0;
    m_thread = CreateThread(nullptr, 0, &CEngineCallHandler::ThreadProc, this, 0, &id);
    if (m_thread == nullptr) return;
    m_threadId.store(id);
    WaitForSingleObject(m_queueReady, INFINITE);
}

DWORD CEngineCallHandler::Stop(bool stopFlag, bool wait, DWORD timeoutMs) {
    if (m_thread == nullptr) return m_host.Stop(wait, timeoutMs);
    // With true, requests queued ahead of the stop message are freed unrun; with false they run
    // first.
    m_stopFlag.store(stopFlag);
    const BOOL posted = PostThreadMessageW(m_threadId.load(), kEngineCallStopMessage, 0, 0);
    if (!wait) return static_cast<DWORD>(posted);
    const DWORD result = WaitServingSends(m_threadEnded, timeoutMs);
    if (result == WAIT_OBJECT_0) {
        CloseHandle(m_thread);
        m_thread = nullptr;
        m_threadId.store(0);
    }
    return result;
}

void CEngineCallHandler::Post(const EngineCallRequest& request) {
    const DWORD id = m_threadId.load();
    if (id == 0) return;
    // Counted before posting, because the thread may finish the request before the post returns. A
    // failed post takes back both the copy and the count.
    m_pending.fetch_add(1);
    ResetEvent(m_done);
    auto* copy = new EngineCallRequest(request);
    if (!PostThreadMessageW(id, kEngineCallRequestMessage, 0, reinterpret_cast<LPARAM>(copy))) {
        delete copy;
        Completed();
    }
}

void CEngineCallHandler::Completed() {
    // fetch_sub returns the old value: with 2 pending, the first call leaves 1 and stays silent,
    // and the second sets the event.
    if (m_pending.fetch_sub(1) == 1) SetEvent(m_done);
}

// Must not be called on the call thread with requests pending, as it would wait for itself.
void CEngineCallHandler::WaitForCompletion() {
    while (m_threadId.load() != 0 && m_pending.load() > 0) WaitForSingleObject(m_done, INFINITE);
}

DWORD CEngineCallHandler::ThreadProc(LPVOID parameter) {
    static_cast<CEngineCallHandler*>(parameter)->Run();
    return 0;
}

void CEngineCallHandler::Run() {
    vesku::platform::SetCurrentThreadName("Engine Calls");
    CoInitialize(nullptr);
    MakeQueue();
    SetEvent(m_queueReady);
    auto* start = new EngineCallRequest();
    start->replyWindow = m_startReplyWindow.load();
    start->code = kEngineCallStart;
    // Run directly, not through the queue, so it was never counted; false keeps Execute() from
    // lowering the count.
    Execute(start, false);
    MSG message;
    for (;;) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0 || got == -1) break;
        if (message.message == kEngineCallStopMessage || m_stopFlag.load()) {
            // This request has already left the queue, so the clean-up loop below would miss it.
            if (message.message == kEngineCallRequestMessage) {
                delete reinterpret_cast<EngineCallRequest*>(message.lParam);
                Completed();
            }
            m_host.Stop(true);
            break;
        }
        if (message.message == kEngineCallRequestMessage && message.lParam != 0)
            Execute(reinterpret_cast<EngineCallRequest*>(message.lParam), true);
    }
    // Requests still queued are freed unrun; a waiter for them is let go.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message != kEngineCallRequestMessage) continue;
        delete reinterpret_cast<EngineCallRequest*>(message.lParam);
        Completed();
    }
    CoUninitialize();
    // Comes last, because the handler may be destroyed as soon as a waiting Stop() returns.
    SetEvent(m_threadEnded);
}

// Takes ownership of the request. An unknown code produces no result but is still freed and
// counted, so a waiter isn't left hanging.
void CEngineCallHandler::Execute(EngineCallRequest* request, bool posted) {
    auto packet = std::make_unique<COMResultPacket>();
    packet->code = request->code;
    bool known = true;
    if (request->code == kEngineCallStart) {
        // The engine is built by its host thread, so its interface exists only once that runs.
        m_host.Start();
        packet->result = m_host.startResult();
        IFSGUI* gui = m_host.gui();
        if (gui != nullptr && m_app != nullptr) {
            const HWND main = m_app->GetMainWindow();
            // With a hidden main window polling waits for a kEngineCallSetGuiHidden request whose
            // shareId is 0.
            if (main != nullptr && IsWindow(main) && IsWindowVisible(main)) gui->StartPolling();
        }
    } else {
        IFSGUI* gui = m_host.gui();
        // A working copy: the create and join cases read the id from it after the call, so an id
        // filled in by the engine reaches the packet.
        ShareInfo share = request->share;
        switch (request->code) {
            case kEngineCallPing:
                break;
            case kEngineCallCreateShare:
                share.HasStorage = true;
                if (gui != nullptr) packet->result = gui->CreateShare(share, packet->reason, &packet->details);
                packet->shareId = share.ShareId;
                break;
            case kEngineCallJoinShare:
                if (gui != nullptr) packet->result = gui->JoinShare(share, packet->reason, &packet->details, false);
                packet->shareId = share.ShareId;
                break;
            case kEngineCallLeaveShare:
                if (gui != nullptr) packet->result = gui->LeaveShare(request->shareId);
                packet->shareId = request->shareId;
                break;
            case kEngineCallDeleteShare:
                if (gui != nullptr) packet->result = gui->DeleteShare(request->shareId);
                packet->shareId = request->shareId;
                break;
            case kEngineCallSetCloudState:
                if (gui != nullptr) packet->result = gui->SetShareCloudState(request->shareId, share.HasStorage);
                packet->shareId = request->shareId;
                break;
            case kEngineCallGetShareClients:
                // Made even without an engine, so the receiver gets a list, if perhaps an empty
                // one.
                packet->clients = std::make_unique<std::vector<ShareClientInfo>>();
                if (gui != nullptr) packet->result = gui->GetShareClients(request->shareId, *packet->clients);
                packet->shareId = request->shareId;
                break;
            case kEngineCallSetGuiHidden:
                if (gui != nullptr) {
                    // shareId serves as a flag here: PostSetGuiHidden() sends 1 for hidden and 0
                    // for shown.
                    if (request->shareId != 0) {
                        gui->StopPolling();
                    } else {
                        gui->StartPolling();
                    }
                }
                break;
            case kEngineCallPause:
                if (gui != nullptr) gui->PauseSync();
                break;
            case kEngineCallResume:
                if (gui != nullptr) gui->ResumeSync();
                break;
            default:
                known = false;
        }
    }
    if (known) {
        packet->userValue = request->userValue;
        if (request->replyWindow != nullptr) {
            // A window gone meanwhile never receives it: the post frees the packet instead.
            PostAppMessage<kMessageEngineResult>(request->replyWindow, 0, std::move(packet));
        } else if (m_app != nullptr) {
            m_app->OnEngineCallResult(packet.release());
        }
    }
    // Worked out before the request is deleted, as it is needed afterwards.
    const bool start = request->code == kEngineCallStart && !posted;
    delete request;
    if (posted) Completed();
    // Once the start request was handled whole, its result included.
    if (start) SetEvent(m_started);
}

// ---- The process's host and handler ----

void SetAppEngine(EngineHost* host, CEngineCallHandler* handler) {
    g_host.store(host, std::memory_order_release);
    g_handler.store(handler, std::memory_order_release);
}

EngineHost* GetAppEngineHost() { return g_host.load(std::memory_order_acquire); }

CEngineCallHandler* GetAppEngineCallHandler() { return g_handler.load(std::memory_order_acquire); }

IFSGUI* GetAppGUIInterface() {
    EngineHost* host = GetAppEngineHost();
    return host != nullptr ? host->gui() : nullptr;
}

IFSRegistration* GetAppRegistrationInterface() {
    EngineHost* host = GetAppEngineHost();
    return host != nullptr ? host->registration() : nullptr;
}

// The request's own shareId stays unset, because Execute() takes the id from share for this code.
void PostCreateShare(HWND replyWindow, const ShareInfo& share) {
    EngineCallRequest request;
    request.replyWindow = replyWindow;
    request.code = kEngineCallCreateShare;
    request.share = share;
    PostRequest(request);
}

void PostJoinShare(const ShareInfo& share, HWND replyWindow) {
    EngineCallRequest request;
    request.replyWindow = replyWindow;
    request.code = kEngineCallJoinShare;
    request.share = share;
    request.shareId = share.ShareId;
    PostRequest(request);
}

void PostLeaveShare(HWND replyWindow, uint64_t shareId) {
    EngineCallRequest request;
    request.replyWindow = replyWindow;
    request.code = kEngineCallLeaveShare;
    request.shareId = shareId;
    PostRequest(request);
}

void PostDeleteShare(HWND replyWindow, uint64_t shareId) {
    EngineCallRequest request;
    request.replyWindow = replyWindow;
    request.code = kEngineCallDeleteShare;
    request.shareId = shareId;
    PostRequest(request);
}

// Execute() reads the wanted state from share.HasStorage, so the caller sets that field first.
void PostSetCloudState(const ShareInfo& share, HWND replyWindow) {
    EngineCallRequest request;
    request.replyWindow = replyWindow;
    request.code = kEngineCallSetCloudState;
    request.share = share;
    request.shareId = share.ShareId;
    PostRequest(request);
}

void PostGetShareClients(HWND replyWindow, uint64_t shareId) {
    EngineCallRequest request;
    request.replyWindow = replyWindow;
    request.code = kEngineCallGetShareClients;
    request.shareId = shareId;
    PostRequest(request);
}

void PostSetGuiHidden(HWND replyWindow, bool hidden) {
    EngineCallRequest request;
    request.replyWindow = replyWindow;
    request.code = kEngineCallSetGuiHidden;
    request.shareId = hidden ? 1 : 0;
    PostRequest(request);
}

// Only queues the request and returns; ResumeSync() itself runs on the call thread.
void ResumeSyncThreadProc(HWND window) {
    EngineCallRequest request;
    request.replyWindow = window;
    request.code = kEngineCallResume;
    PostRequest(request);
}
