/*
 * Runs web-service calls for windows on one worker thread and turns failure statuses into
 * catalogue messages. A call method entered with post set clones its record into the thread's
 * queue; ThreadMain takes it out, and Execute enters the same method again with post false, which
 * calls the registration interface and hands one number to ReportResult. A non-zero m_threadId
 * means that the queue accepts posts, and m_postLock keeps that id and the queue in step. Stopping
 * takes RequestStop first and then WaitForStop, and a later Post or StartThread can start the
 * thread again.
 */
#include "app/shell/https_calls.h"

#include "app/shell/app_settings.h"
#include "platform/base/handle.h"
#include "platform/gui/window/window.h"
#include "platform/process/thread.h"
#include "platform/time/clock.h"
#include "runtime/log/logger.h"
#include "runtime/text/messages.h"

namespace {

// What a bounded stop adds to the call time-out: the call's own end, its answer to the window and the
// thread's clean-up.
constexpr DWORD kStopMarginMs = 10000;

// The stop message 1039 lies inside the range 1032 to 1041, so it is excluded by name. A plain
// HTTPSParams keeps message 1024 and is refused.
bool IsCallMessage(UINT message) {
    return message >= kHTTPSGetInvitationInformation && message <= kHTTPSGetFileVersions && message != kHTTPSStopThread;
}

// The value of a call whose table entry is "0 when the call succeeded and the status is 0, else -1".
int32_t ZeroWhenClean(bool success, DWORD status) { return success && status == 0 ? 0 : -1; }

}  // namespace

// Nothing runs yet: the thread gets this object's address here but is started only by StartThread.
// m_thread is the last member declared, so all the state ThreadMain uses is built before it.
HTTPSCalls::HTTPSCalls(RegistrationSource registration)
    : m_registration(std::move(registration)), m_thread("WebServiceCalls", &HTTPSCalls::ThreadEntry, this) {}

HTTPSCalls::~HTTPSCalls() {
    if (m_thread.Handle() != nullptr) {
        RequestStop();
        // At exit nobody is left to answer a send; the call in progress ends with its own time-out.
        WaitForSingleObject(m_thread.Handle(), INFINITE);
    }
}

bool HTTPSCalls::Setup(const TJUXStringA& baseUrl) {
    m_baseUrl = baseUrl;
    m_contentType = TJUXStringA("application/json; charset=utf-8");
    DWORD timeout = kHTTPSDefaultCallTimeoutMs;
    ReadRegistryDword(kAppRegistryKey, u"WSCallTimeout", &timeout);
    // Stored before the thread starts, because ThreadMain copies the time-out into m_query on its
    // first run only; a later value would not reach that query.
    m_callTimeoutMs.store(timeout, std::memory_order_release);
    return StartThread();
}

bool HTTPSCalls::StartThread() {
    std::lock_guard lock(m_startLock);
    if (IsRunning()) return true;
    // A thread that has left its loop only returns: let it, so this object can run a new one.
    if (HANDLE old = m_thread.Handle()) WaitForSingleObject(old, INFINITE);
    // An earlier run leaves all three set. A stale stop flag would make the new thread drop its
    // first request and end, a stale m_stopEvent would end WaitForStop at once, and a stale
    // m_queueReady would end the wait below before the id is stored.
    m_stopFlag.store(false, std::memory_order_release);
    m_stopEvent.Reset();
    m_queueReady.Reset();
    if (!m_thread.Start()) return false;
    // Posts are refused until the thread has its queue, so the start waits for it.
    m_queueReady.Wait(INFINITE);
    // ThreadMain stores its id before it sets m_queueReady, so this is true unless the thread has
    // already ended again.
    return IsRunning();
}

void HTTPSCalls::Post(const HTTPSParams* request) {
    if (request == nullptr) return;
    // The caller keeps its own record and may drop it after this call; results are written into
    // the copy only, which the requester sees through message 30026.
    HTTPSParams* copy = request->Clone();
    copy->owner = this;
    // Held from the start check to the post, so the thread cannot drain its queue and clear its id
    // in between, which would strand the copy.
    std::lock_guard lock(m_postLock);
    // A record of no call would never be freed by the thread, which knows only the calls' records.
    if (!IsCallMessage(copy->message) || !StartThread() ||
        !PostThreadMessageW(m_threadId.load(std::memory_order_acquire), copy->message, 0,
                            reinterpret_cast<LPARAM>(copy))) {
        // The requester hears nothing in this case, since 30026 is sent only from a call that ran.
        delete copy;
    }
}

void HTTPSCalls::ThreadEntry(void* self) { static_cast<HTTPSCalls*>(self)->ThreadMain(); }

void HTTPSCalls::ThreadMain() {
    MSG msg{};
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes this thread's queue
    // Published only after the queue exists, because other threads take a non-zero id as leave to
    // post.
    m_threadId.store(GetCurrentThreadId(), std::memory_order_release);
    m_queueReady.Set();
    // Done once for the object, not once per run: a thread started again after a stop skips this
    // block.
    if (!m_initialized) {
        m_initialized = true;
        if (IFSRegistration* registration = Registration()) registration->InitRegistration();
        m_query.GetSettings().timeoutMs = GetCallTimeout();
    }
    // GetMessageW returns 0 for WM_QUIT and -1 on an error; both end the loop and lead to the same
    // clean-up as a stop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == kHTTPSStopThread) break;
        // Catches requests queued ahead of the stop message. With 1033 running and 1036 and 1039
        // queued, a stop lets 1033 finish, frees 1036 here and leaves 1039 to the drain below.
        if (m_stopFlag.load(std::memory_order_acquire)) {
            FreeRequest(msg.message, msg.lParam);
            break;
        }
        auto* request = reinterpret_cast<HTTPSParams*>(msg.lParam);
        // Deleting here is sound because the answer to the window is a synchronous send, finished
        // when Execute returns. For a message that is no call, lParam is not a record and stays
        // untouched.
        if (request != nullptr && Execute(msg.message, request)) delete request;
    }
    {
        // Whatever is still queued is freed unrun; holding the post lock, no new request can arrive after.
        std::lock_guard lock(m_postLock);
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) FreeRequest(msg.message, msg.lParam);
        m_threadId.store(0, std::memory_order_release);
    }
    // Set after the id is cleared, and still before the thread itself has returned. StartThread
    // therefore waits for the old thread's handle before it resets this event, or this Set could
    // mark the new run as ended.
    m_stopEvent.Set();
}

// The message number alone decides the cast, which holds because each derived record sets its own
// number when built. The result means that the record was a call's and may be deleted, not that
// the call succeeded; success and status are dropped here, and the window learns the outcome from
// ReportResult. Passing post as true would queue a fresh copy instead of running the call.
bool HTTPSCalls::Execute(UINT message, HTTPSParams* request) {
    bool success = false;
    DWORD status = 0;
    switch (message) {
        case kHTTPSGetInvitationInformation:
            GetInvitInformation(static_cast<HTTPS_GetInvitationInformationParams*>(request), &success, &status, false);
            return true;
        case kHTTPSShareVesku:
            ShareVesku(static_cast<HTTPS_ShareVeskuParams*>(request), &success, &status, false);
            return true;
        case kHTTPSStopShareVesku:
            StopShareVesku(static_cast<HTTPS_StopShareVeskuParams*>(request), &success, &status, false);
            return true;
        case kHTTPSGetPublicLinks:
            GetPublicLinks(static_cast<HTTPS_GetPublicLinksParams*>(request), &success, &status, false);
            return true;
        case kHTTPSCreatePublicLink:
            CreatePublicLink(static_cast<HTTPS_CreatePublicLinkParams*>(request), &success, &status, false);
            return true;
        case kHTTPSDeletePublicLink:
            DeletePublicLink(static_cast<HTTPS_DeletePublicLinkParams*>(request), &success, &status, false);
            return true;
        case kHTTPSGetNetworksWithPublicLinks:
            GetNetworksWithPublicLinks(static_cast<HTTPS_GetNetworksWithPublicLinkParams*>(request), &success, &status,
                                       false);
            return true;
        case kHTTPSBetaInviteCheck:
            CheckBetaInvite(static_cast<HTTPS_BetaInviteCheckParams*>(request), &success, &status, false);
            return true;
        case kHTTPSGetFileVersions:
            GetFileVersions(static_cast<HTTPS_GetFileVersionsParams*>(request), &success, &status, false);
            return true;
        default:
            return false;
    }
}

void HTTPSCalls::FreeRequest(UINT message, LPARAM lParam) {
    // Only the call messages carry a record; anything else posted here carries none of ours.
    if (IsCallMessage(message)) delete reinterpret_cast<HTTPSParams*>(lParam);
}

// Each call starts from a status of 0 that only it writes, so no call reports another's outcome.

void HTTPSCalls::GetInvitInformation(HTTPS_GetInvitationInformationParams* request, bool* success, DWORD* status,
                                     bool post) {
    // On this path *success and *status stay as the caller left them; the outcome comes later with
    // 30026.
    if (post) return Post(request);
    // Post sets the owner on its copy, so a caller's own record with no owner, passed with post
    // false, is turned away.
    if (request->owner == nullptr) {
        *success = false;
        return;
    }
    IFSRegistration* registration = Registration();
    // Without an engine ReportResult is skipped too, so the requester gets no 30026.
    if (registration == nullptr) return;
    *status = 0;
    *success = registration->GetShareInfo(request->shareId, request->invitations, status);
    ReportResult("GetInvitInformation", request, *success ? 0 : -1);
}

void HTTPSCalls::ShareVesku(HTTPS_ShareVeskuParams* request, bool* success, DWORD* status, bool post) {
    if (post) return Post(request);
    if (request->owner == nullptr) {
        *success = false;
        return;
    }
    IFSRegistration* registration = Registration();
    if (registration == nullptr) return;
    *status = 0;
    *success = registration->ShareVesku(request->shareId, request->email, status, request->output);
    // The value is the service's own return code: 5 would be logged and sent, 1044 sent without a
    // log line, and a failed call gives -1.
    ReportResult("ShareVesku", request, *success ? static_cast<int32_t>(request->output.ReturnCode) : -1);
}

void HTTPSCalls::StopShareVesku(HTTPS_StopShareVeskuParams* request, bool* success, DWORD* status, bool post) {
    if (post) return Post(request);
    if (request->owner == nullptr) {
        *success = false;
        return;
    }
    IFSRegistration* registration = Registration();
    if (registration == nullptr) return;
    *status = 0;
    *success = registration->StopShareVesku(request->shareId, static_cast<int64_t>(request->guestLoginUserId), status);
    ReportResult("StopShareVesku", request, *success ? 0 : -1);
}

void HTTPSCalls::GetPublicLinks(HTTPS_GetPublicLinksParams* request, bool* success, DWORD* status, bool post) {
    if (post) return Post(request);
    if (request->owner == nullptr) {
        *success = false;
        return;
    }
    IFSRegistration* registration = Registration();
    if (registration == nullptr) return;
    *status = 0;
    *success = registration->GetPublicLinks(request->shareId, request->links, status);
    // The window cannot tell a failed call from a service status: success with status 1010 also
    // arrives as -1.
    ReportResult("GetPublicLinks", request, ZeroWhenClean(*success, *status));
}

void HTTPSCalls::CreatePublicLink(HTTPS_CreatePublicLinkParams* request, bool* success, DWORD* status, bool post) {
    if (post) return Post(request);
    if (request->owner == nullptr) {
        *success = false;
        return;
    }
    IFSRegistration* registration = Registration();
    if (registration == nullptr) return;
    *status = 0;
    const TJUXStringA path = TJUXStringA::ConvertWideUtf8(request->relativePath);
    *success = registration->CreatePublicLink(request->shareId, path, &request->fileId, request->link, status);
    // Here the status itself is the value, so success with status 1010 arrives as 1010 and only a
    // failed call gives -1.
    ReportResult("CreatePublicLink", request, *success ? static_cast<int32_t>(*status) : -1);
}

void HTTPSCalls::DeletePublicLink(HTTPS_DeletePublicLinkParams* request, bool* success, DWORD* status, bool post) {
    if (post) return Post(request);
    if (request->owner == nullptr) {
        *success = false;
        return;
    }
    IFSRegistration* registration = Registration();
    if (registration == nullptr) return;
    *status = 0;
    *success = registration->DeletePublicLink(request->shareId, request->fileId, status);
    ReportResult("DeletePublicLink", request, ZeroWhenClean(*success, *status));
}

void HTTPSCalls::GetNetworksWithPublicLinks(HTTPS_GetNetworksWithPublicLinkParams* request, bool* success,
                                            DWORD* status, bool post) {
    if (post) return Post(request);
    if (request->owner == nullptr) {
        *success = false;
        return;
    }
    IFSRegistration* registration = Registration();
    if (registration == nullptr) return;
    *status = 0;
    *success = registration->GetNetworksWithPublicLinks(request->shareIds, status);
    ReportResult("GetNetworksWithPublicLinks", request, ZeroWhenClean(*success, *status));
}

void HTTPSCalls::CheckBetaInvite(HTTPS_BetaInviteCheckParams* request, bool* success, DWORD* status, bool post) {
    if (post) return Post(request);
    if (request->owner == nullptr) {
        *success = false;
        return;
    }
    IFSRegistration* registration = Registration();
    if (registration == nullptr) return;
    *status = 0;
    const TJUXStringA email = TJUXStringA::ConvertWideUtf8(request->email);
    *success = registration->CheckBetaInvite(email, &request->newRegistration, &request->valid, status);
    // Stays -1 when the call failed or left a status. Otherwise an address that is not invited
    // gives 0, an invited one 1002 for a new registration and 1001 for an existing account; both
    // lie above the range that ReportResult logs.
    int32_t value = -1;
    if (*success && *status == 0) {
        if (!request->valid) {
            value = 0;
        } else {
            value = request->newRegistration ? 1002 : 1001;
        }
    }
    ReportResult("CheckBetaInvite", request, value);
}

void HTTPSCalls::GetFileVersions(HTTPS_GetFileVersionsParams* request, bool* success, DWORD* status, bool post) {
    if (post) return Post(request);
    if (request->owner == nullptr) {
        *success = false;
        return;
    }
    IFSRegistration* registration = Registration();
    if (registration == nullptr) return;
    *status = 0;
    // This engine keeps no versions: the operation only says whether its web-service caller exists.
    *success = registration->IsRegistrationReady();
    // Nothing writes the status here, so the value is 0 when the registration is ready and -1 when
    // not; the versions list stays as it was posted.
    ReportResult("GetFileVersions", request, ZeroWhenClean(*success, *status));
}

void HTTPSCalls::ReportResult(const char* callName, HTTPSParams* request, int32_t value) {
    if (value >= 1 && value <= 999) {
        const TJUXStringW name = TJUXStringW::FromUtf8(callName);
        JUXLog(JUXMainLogger.load(std::memory_order_acquire), JUX_LOG_ERROR, u"Quorbel", u"Vesku",
               u"HTTPS call %s returned %d.", name.CStr(), value);
    }
    if (request->requester != nullptr) {
        // The call thread blocks until the window's handler returns, and later requests wait with
        // it. The handler must copy what it wants to keep, as the record is deleted afterwards,
        // and must read wParam as signed to get -1 back.
        SendAppMessage<kMessageWebResult>(request->requester, static_cast<WPARAM>(static_cast<intptr_t>(value)),
                                          request);
    }
}

void HTTPSCalls::RequestStop() {
    {
        // Under the start lock, so a start running elsewhere cannot clear the flag after it was set.
        std::lock_guard start(m_startLock);
        m_stopFlag.store(true, std::memory_order_release);
    }
    // Taken only after the start lock is released: Post holds this lock while StartThread takes
    // the other, so nesting them the other way round could deadlock. It also keeps the id valid
    // until the stop message is posted.
    std::lock_guard lock(m_postLock);
    const DWORD threadId = m_threadId.load(std::memory_order_acquire);
    if (threadId != 0) PostThreadMessageW(threadId, kHTTPSStopThread, 0, 0);
}

// Only waits and asks for nothing: without an earlier RequestStop an idle thread keeps running and
// the wait lasts to its bound.
bool HTTPSCalls::WaitForStop() {
    if (m_thread.Handle() == nullptr) return true;
    // With the default time-out this is 120000 + 10000 = 130000 ms.
    const DWORD bound = GetCallTimeout() + kStopMarginMs;
    HANDLE stopped = m_stopEvent.Handle();
    // The call thread may be inside its send to one of this thread's windows: such sends are served here, else
    // both would wait for ever. Only the event or the bound end the wait.
    return MsgWaitForMultipleObjectsEx(1, &stopped, bound, 0, 0) == WAIT_OBJECT_0;
}

TJUXStringW FormatLoginError(int32_t status) {
    uint32_t number = 25;
    // Tested first, so 0 and negative values also give 78; call this for failures only. 1004 gives
    // 120, while 1005 matches no case and keeps 25.
    if (status < 1000) {
        number = 78;
    } else if (status == 1044) {
        number = 60;
    } else if (status == 1004) {
        number = 120;
    }
    return JUXLoadMessage(number);
}

TJUXStringW FormatRegisterError(int32_t status) {
    uint32_t number = 217;
    // The order of these tests is free, since 1010 and 1044 both lie outside the range below 1000.
    if (status == 1010) {
        number = 95;
    } else if (status == 1044) {
        number = 60;
    } else if (status < 1000) {
        number = 78;
    }
    return JUXLoadMessage(number);
}

// The border is exact: 999 gives 78 and 1000 gives 274.
TJUXStringW FormatRegisterHostError(int32_t status) { return JUXLoadMessage(status < 1000 ? 78 : 274); }
