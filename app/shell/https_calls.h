// The web-service call thread: account and sharing requests of the windows (invitations, sharing with an
// address, public links, file versions, the invitation check) run here, one at a time, through the engine's
// registration interface, so no window waits for the network.
//
// Model
// - A window fills a request record derived from HTTPSParams (requester = its own window) and hands it to
//   HTTPSCalls::Post, which posts a heap copy (Clone) to the thread as thread message 1032 to 1041. The thread
//   runs the call, logs service status codes 1 to 999, sends message 30026 (wParam = the call's value, lParam =
//   the record, borrowed for the send) to the requester when there is one, and then frees the record.
// - Each call has a status of its own, 0 before the call: a call never reports what an earlier one wrote.
// - Thread message 1039 (RequestStop) ends the thread after the call in progress. Requests still queued then,
//   and a request that meets the stop flag, are freed unrun; posting and the thread's end share one lock, so no
//   request lands in a queue that nobody drains.
// - WaitForStop serves the messages other threads send to the caller while it waits (the call thread may be
//   inside its 30026 send to the caller's window) and gives up at the call time-out plus 10 s of the clock.
//
// Threads: Setup, Post, RequestStop and WaitForStop may be called from any thread (windows, install threads);
// the calls and the 30026 sends run on the call thread ("WebServiceCalls"). The records cross threads only by
// the post (ownership passes to the thread) and by the synchronous send (borrowed).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include "app/shell/app_messages.h"
#include "engine/core/registration_interface.h"
#include "engine/state/share_info.h"
#include "platform/gui/window/window_types.h"
#include "runtime/net/https_query.h"
#include "runtime/system/lock.h"
#include "runtime/system/thread.h"
#include "runtime/text/ref_string.h"
#include "webservice/sharing_calls.h"

class HTTPSCalls;

// The thread messages of the call thread.
inline constexpr UINT kHTTPSGetInvitationInformation = 1032;
inline constexpr UINT kHTTPSShareVesku = 1033;
inline constexpr UINT kHTTPSStopShareVesku = 1034;
inline constexpr UINT kHTTPSGetPublicLinks = 1035;
inline constexpr UINT kHTTPSCreatePublicLink = 1036;
inline constexpr UINT kHTTPSDeletePublicLink = 1037;
inline constexpr UINT kHTTPSGetNetworksWithPublicLinks = 1038;
inline constexpr UINT kHTTPSStopThread = 1039;
inline constexpr UINT kHTTPSBetaInviteCheck = 1040;
inline constexpr UINT kHTTPSGetFileVersions = 1041;
inline constexpr DWORD kHTTPSDefaultCallTimeoutMs = 120000;

// Base of every request record.
struct HTTPSParams {
    HTTPSParams() = default;
    HTTPSParams(const HTTPSParams&) = default;
    HTTPSParams& operator=(const HTTPSParams&) = default;
    virtual ~HTTPSParams() = default;
    // A heap copy of the complete derived record.
    virtual HTTPSParams* Clone() const { return new HTTPSParams(*this); }

    HTTPSCalls* owner = nullptr;  // set on the copy by Post; a request without owner is not executed
    HWND requester = nullptr;     // receives 30026; none: no answer is sent
    UINT message = 1024;          // the thread message; each derived record sets its own
};

// A record of thread message M whose Clone copies every field of T.
template <typename T, UINT M>
struct HTTPSParamsOf : HTTPSParams {
    HTTPSParamsOf() { message = M; }
    HTTPSParams* Clone() const override { return new T(static_cast<const T&>(*this)); }
};

struct HTTPS_GetInvitationInformationParams
    : HTTPSParamsOf<HTTPS_GetInvitationInformationParams, kHTTPSGetInvitationInformation> {
    uint64_t shareId = 0;
    std::vector<InvitationInfo> invitations;  // filled by the call
};

struct HTTPS_ShareVeskuParams : HTTPSParamsOf<HTTPS_ShareVeskuParams, kHTTPSShareVesku> {
    uint64_t shareId = 0;
    TJUXStringA email;         // UTF-8
    TShareVeskuOutput output;  // filled by the call
};

struct HTTPS_StopShareVeskuParams : HTTPSParamsOf<HTTPS_StopShareVeskuParams, kHTTPSStopShareVesku> {
    uint64_t shareId = 0;
    uint64_t guestLoginUserId = 0;
};

struct HTTPS_GetPublicLinksParams : HTTPSParamsOf<HTTPS_GetPublicLinksParams, kHTTPSGetPublicLinks> {
    uint64_t shareId = 0;
    std::vector<PublicLinkInfo> links;  // filled by the call
};

struct HTTPS_CreatePublicLinkParams : HTTPSParamsOf<HTTPS_CreatePublicLinkParams, kHTTPSCreatePublicLink> {
    uint64_t shareId = 0;
    TJUXStringW relativePath;  // empty for the share itself
    TJUXStringA link;          // filled by the call (UTF-8)
    uint64_t fileId = 0;       // filled by the call
};

struct HTTPS_DeletePublicLinkParams : HTTPSParamsOf<HTTPS_DeletePublicLinkParams, kHTTPSDeletePublicLink> {
    uint64_t shareId = 0;
    uint64_t fileId = 0;  // 0: the share's own link
};

struct HTTPS_GetNetworksWithPublicLinkParams
    : HTTPSParamsOf<HTTPS_GetNetworksWithPublicLinkParams, kHTTPSGetNetworksWithPublicLinks> {
    std::vector<uint64_t> shareIds;  // filled with the shares that have public links
};

struct HTTPS_BetaInviteCheckParams : HTTPSParamsOf<HTTPS_BetaInviteCheckParams, kHTTPSBetaInviteCheck> {
    TJUXStringW email;
    bool newRegistration = false;  // filled: the account does not exist yet
    bool valid = false;            // filled: the address is invited
};

struct FileVersionRecord {
    uint64_t changeTime = 0;  // file time
    uint64_t size = 0;
};

struct HTTPS_GetFileVersionsParams : HTTPSParamsOf<HTTPS_GetFileVersionsParams, kHTTPSGetFileVersions> {
    uint64_t shareId = 0;
    TJUXStringW path;
    std::list<FileVersionRecord> versions;  // filled by an engine that keeps versions
};

class HTTPSCalls {
public:
    // Where the engine's registration interface comes from (null while there is no engine).
    using RegistrationSource = std::function<IFSRegistration*()>;

    explicit HTTPSCalls(RegistrationSource registration = nullptr);
    // Stops a running thread and waits for it.
    virtual ~HTTPSCalls();
    HTTPSCalls(const HTTPSCalls&) = delete;
    HTTPSCalls& operator=(const HTTPSCalls&) = delete;

    // Stores the base URL, reads the call time-out (120000 ms, or the application key's DWORD "WSCallTimeout")
    // and starts the thread. Whether the thread runs.
    bool Setup(const TJUXStringA& baseUrl);
    // True at once when the thread runs; otherwise starts it (its queue exists before this returns).
    bool StartThread();
    // Posts a heap copy of the request (owner set) to the thread, starting it when needed; a null request is
    // ignored, and the copy is freed when the thread cannot be started.
    void Post(const HTTPSParams* request);

    // Call-or-post, one per call: with post set only Post; otherwise (on the thread) run the call when the
    // registration interface exists, store *success and report the call's value (ReportResult). Without an
    // owner *success is false; without a registration interface nothing runs and *success stays.
    void GetInvitInformation(HTTPS_GetInvitationInformationParams* request, bool* success, DWORD* status, bool post);
    void ShareVesku(HTTPS_ShareVeskuParams* request, bool* success, DWORD* status, bool post);
    void StopShareVesku(HTTPS_StopShareVeskuParams* request, bool* success, DWORD* status, bool post);
    void GetPublicLinks(HTTPS_GetPublicLinksParams* request, bool* success, DWORD* status, bool post);
    void CreatePublicLink(HTTPS_CreatePublicLinkParams* request, bool* success, DWORD* status, bool post);
    void DeletePublicLink(HTTPS_DeletePublicLinkParams* request, bool* success, DWORD* status, bool post);
    void GetNetworksWithPublicLinks(HTTPS_GetNetworksWithPublicLinkParams* request, bool* success, DWORD* status,
                                    bool post);
    void CheckBetaInvite(HTTPS_BetaInviteCheckParams* request, bool* success, DWORD* status, bool post);
    void GetFileVersions(HTTPS_GetFileVersionsParams* request, bool* success, DWORD* status, bool post);

    // Logs "HTTPS call <name> returned <value>." at level Error for values 1 to 999, then sends 30026 to the
    // requester (when there is one) and waits for its answer.
    void ReportResult(const char* callName, HTTPSParams* request, int32_t value);

    // Sets the stop flag and posts 1039.
    void RequestStop();
    // Waits for the thread's end while serving sent messages, at most the call time-out plus 10 s of the clock.
    // True when the thread has ended (or never ran); false when the bound passed first.
    bool WaitForStop();

    bool IsRunning() const { return m_threadId.load(std::memory_order_acquire) != 0; }
    DWORD GetCallTimeout() const { return m_callTimeoutMs.load(std::memory_order_acquire); }
    const TJUXStringA& GetBaseUrl() const { return m_baseUrl; }

private:
    static void ThreadEntry(void* self);
    void ThreadMain();
    // Runs the call of one posted record; false for a message that is no call.
    bool Execute(UINT message, HTTPSParams* request);
    // Frees a posted record of one of the call messages.
    static void FreeRequest(UINT message, LPARAM lParam);
    IFSRegistration* Registration() const { return m_registration ? m_registration() : nullptr; }

    RegistrationSource m_registration;
    TJUXStringA m_baseUrl;
    TJUXStringA m_contentType;
    CJUXHTTPQuery m_query{nullptr, nullptr, nullptr};
    std::atomic<DWORD> m_callTimeoutMs{kHTTPSDefaultCallTimeoutMs};
    bool m_initialized = false;  // the call thread's own
    std::atomic<bool> m_stopFlag{false};
    std::atomic<DWORD> m_threadId{0};
    CJUXEvent m_stopEvent{true, false};
    CJUXEvent m_queueReady{true, false};
    // Held while posting and while the ending thread drains its queue and clears its id. Taken before
    // m_startLock, never after it.
    std::mutex m_postLock;
    // Makes starting the thread one caller's job at a time.
    std::mutex m_startLock;
    CJUXThread m_thread;
};

// Failure texts of the setup pages, from the message catalogue.
// 25, or 78 below 1000 (signed: -1 counts), 60 for 1044, 120 for 1004.
TJUXStringW FormatLoginError(int32_t status);
// 217, or 95 for 1010, 60 for 1044, 78 below 1000.
TJUXStringW FormatRegisterError(int32_t status);
// 274, or 78 below 1000.
TJUXStringW FormatRegisterHostError(int32_t status);
