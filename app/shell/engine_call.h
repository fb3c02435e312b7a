// The engine host thread and the engine-call thread: how the user interface starts, uses and stops the
// engine that lives in its own process.
//
// Model
// - EngineHost (one per process, made by the application's start-up list): MakeEngine builds the engine
//   through the factory it was given as soon as the settings exist, so its interfaces answer before the engine
//   starts (the installer's threads register and unregister through it; "-u" never starts the engine). The
//   host thread runs the hosts' common sequence around the engine's Start and Stop
//   (engine/assembly/engine_host_sequence.h) and, while the engine runs, a message loop that ends at thread
//   message 1025; it builds the engine itself when none exists (a start after a stop). GetAppGUIInterface and
//   GetAppRegistrationInterface give the engine's interfaces while the engine exists (null before it was built
//   and after a stop deleted it; a failed start keeps it, and the host deletes it when it goes).
// - CEngineCallHandler (one per process): a thread that carries the user interface's long requests to the
//   engine one at a time. Its first request (6000) starts the engine host thread; stopping the handler stops
//   the host thread. A request's result is a COMResultPacket posted to the request's reply window as message
//   30000 (the receiver deletes it), or, without a reply window, handed to the application object.
// - Queues: each thread makes its message queue before its starter goes on (Start returns only once the
//   handler's queue exists, the engine host's `ready` only after the host's), so nothing posted right after a
//   start is lost.
// - Waits: stopping with `wait` serves the sends made to the waiting thread (a thread being waited for may be
//   sending to the waiter's windows) and ends at `timeoutMs` on the platform clock (WAIT_TIMEOUT).
//
// Threads: Start, Stop and Post from the user interface's thread (any thread works); the engine's interfaces
// from any thread. The application lock guards only the reads of the engine pointers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "app/shell/app_messages.h"
#include "engine/assembly/engine_host_sequence.h"
#include "engine/core/gui_interface.h"
#include "engine/core/registration_interface.h"
#include "platform/gui/window/window.h"
#include "runtime/system/lock.h"

class ISyncUIApp;

// Messages of the two threads and to the windows.
inline constexpr UINT kEngineHostStopMessage = 1025;     // to the engine host thread
inline constexpr UINT kEngineCallStopMessage = 5000;     // to the engine-call thread
inline constexpr UINT kEngineCallRequestMessage = 5001;  // lParam: the request (the thread frees it)

// The error of an object that is not running.
inline constexpr DWORD kErrorNotRunning = 0x83FF0003u;

// Request codes.
enum EngineCallCode : int32_t {
    kEngineCallStart = 6000,
    kEngineCallPing = 6001,
    kEngineCallCreateShare = 6002,
    kEngineCallJoinShare = 6003,
    kEngineCallLeaveShare = 6004,
    kEngineCallDeleteShare = 6005,
    kEngineCallSetCloudState = 6007,
    kEngineCallGetShareClients = 6008,
    kEngineCallSetGuiHidden = 6009,
    kEngineCallPause = 6010,
    kEngineCallResume = 6011,
};

struct EngineCallRequest {
    HWND replyWindow = nullptr;  // null: the application object gets the result
    int32_t code = 0;
    int32_t userValue = 0;  // copied into the result
    ShareInfo share;        // 6002, 6003, 6007
    uint64_t shareId = 0;   // the share of 6004 to 6008; the hidden flag of 6009
};

class COMResultPacket {
public:
    virtual ~COMResultPacket() = default;

    int32_t code = 0;
    ResultCode result = ER_Success;  // 0 also for 6001, 6009 to 6011 and without an engine
    ShareErrorInfo details;          // what CreateShare and JoinShare report of a folder conflict
    int32_t reason = 0;              // their folder reason
    std::unique_ptr<std::vector<ShareClientInfo>> clients;  // 6008 only
    uint64_t shareId = 0;  // the request's share; for 6002 and 6003 the id the engine gave it
    int32_t userValue = 0;
};

// The engine as the host thread holds it.
class IHostedEngine {
public:
    virtual ~IHostedEngine() = default;
    virtual IFSGUI* gui() = 0;
    virtual IFSRegistration* registration() = 0;
    // The hosts' sequence (engine_host_sequence.h) over this engine; `steps.destroy` runs right before the
    // engine object is deleted (after a successful start only).
    virtual ResultCode Run(IFSGUIChangesNotifier* notifier, FSEngineHostSteps steps) = 0;
};

// Builds the engine (at start-up on the main thread, after a stop on the host thread); null when it cannot be made.
using HostedEngineFactory = std::function<std::unique_ptr<IHostedEngine>()>;

// The real engine: the assembled CFSApplication over the process's settings (null without settings).
std::unique_ptr<IHostedEngine> MakeAssembledEngine();

class EngineHost {
public:
    EngineHost(HostedEngineFactory factory, IFSGUIChangesNotifier* notifier);
    // Stops a running host thread and waits for it.
    ~EngineHost();
    EngineHost(const EngineHost&) = delete;
    EngineHost& operator=(const EngineHost&) = delete;

    // Under the application lock: the engine's interfaces, null without an engine.
    IFSGUI* gui();
    IFSRegistration* registration();

    // Builds the engine on the calling thread when none exists (no effect while the host thread runs); false
    // when the factory gave none. From the thread that starts the host, not beside a Start.
    bool MakeEngine();

    // StartEngineHostThread: 0 at once when the thread runs; else starts it and waits without limit for the
    // engine's start (or its failure); 0.
    DWORD Start();
    // StopEngineHostThread: a running thread gets 1025; with `wait`, the wait's result (WAIT_OBJECT_0 once the
    // engine is stopped and deleted, WAIT_TIMEOUT); else 0x83FF0003.
    DWORD Stop(bool wait, DWORD timeoutMs = INFINITE);

    ResultCode startResult() const { return m_startResult.load(); }
    DWORD threadId() const { return m_threadId.load(); }

private:
    static DWORD ThreadProc(LPVOID parameter);
    DWORD Run();
    // Under the lock: keeps `engine` and its interfaces.
    void Keep(std::unique_ptr<IHostedEngine> engine);

    HostedEngineFactory m_factory;
    IFSGUIChangesNotifier* m_notifier;
    CJUXCriticalSection m_lock;  // the application lock
    std::unique_ptr<IHostedEngine> m_engine;
    IFSGUI* m_gui = nullptr;
    IFSRegistration* m_registration = nullptr;
    HANDLE m_ready;
    HANDLE m_stopped;
    std::atomic<DWORD> m_threadId{0};
    std::atomic<ResultCode> m_startResult{ER_Success};
};

class CEngineCallHandler {
public:
    // `app` gets the results without reply window and names the main window (null: neither).
    CEngineCallHandler(EngineHost& host, ISyncUIApp* app);
    // Stops a running thread (stop flag set) and waits for it.
    virtual ~CEngineCallHandler();
    CEngineCallHandler(const CEngineCallHandler&) = delete;
    CEngineCallHandler& operator=(const CEngineCallHandler&) = delete;

    // Starts the thread when none runs; returns once its queue exists.
    void Start();
    // Without a thread: the host's Stop(wait). Else 5000 is posted; without `wait` the post's result (TRUE or
    // FALSE), with it the wait's result (WAIT_OBJECT_0 after the engine was stopped and deleted, WAIT_TIMEOUT).
    DWORD Stop(bool stopFlag, bool wait, DWORD timeoutMs = INFINITE);
    // Copies the request to the thread; dropped when no thread runs.
    void Post(const EngineCallRequest& request);
    // Waits until every posted request was handled or dropped (at once when no thread runs). The start request
    // is not waited for (its `started` event tells), so a stale completion of it never ends this wait early.
    void WaitForCompletion();

    void SetStartReplyWindow(HWND window) { m_startReplyWindow.store(window); }
    // Set once the start request was handled (auto-reset).
    HANDLE startedEvent() const { return m_started; }
    DWORD threadId() const { return m_threadId.load(); }

private:
    static DWORD ThreadProc(LPVOID parameter);
    void Run();
    // `posted`: a request of Post (counted in m_pending), not the thread's own start.
    void Execute(EngineCallRequest* request, bool posted);
    void Completed();

    EngineHost& m_host;
    ISyncUIApp* m_app;
    HANDLE m_thread = nullptr;
    std::atomic<DWORD> m_threadId{0};
    std::atomic<HWND> m_startReplyWindow{nullptr};
    HANDLE m_started;
    HANDLE m_threadEnded;
    HANDLE m_done;
    HANDLE m_queueReady;
    std::atomic<bool> m_stopFlag{false};
    std::atomic<int> m_pending{0};  // posted, not yet handled or dropped
};

// Waits for `object` while serving the sends made to the calling thread; WAIT_OBJECT_0 or WAIT_TIMEOUT.
DWORD WaitServingSends(HANDLE object, DWORD timeoutMs);

// The process's engine host and engine-call handler (made and dropped by the application's start-up list).
void SetAppEngine(EngineHost* host, CEngineCallHandler* handler);
EngineHost* GetAppEngineHost();
CEngineCallHandler* GetAppEngineCallHandler();

// The engine's interfaces through the process's engine host; null without one.
IFSGUI* GetAppGUIInterface();
IFSRegistration* GetAppRegistrationInterface();

// Requests through the process's handler; each copies its request.
void PostCreateShare(HWND replyWindow, const ShareInfo& share);
void PostJoinShare(const ShareInfo& share, HWND replyWindow);
void PostLeaveShare(HWND replyWindow, uint64_t shareId);
void PostDeleteShare(HWND replyWindow, uint64_t shareId);
void PostSetCloudState(const ShareInfo& share, HWND replyWindow);
void PostGetShareClients(HWND replyWindow, uint64_t shareId);
void PostSetGuiHidden(HWND replyWindow, bool hidden);
// The resume commands' request (6011).
void ResumeSyncThreadProc(HWND window);
