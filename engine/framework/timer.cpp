/*
 * Keeps a thread's timer requests in a list sorted by due time and fires those the clock has
 * passed. A request is built on the caller's thread, travels to its own thread inside a posted
 * callback, and enters the pending list there. Each tick moves that list aside, works through it,
 * and puts back what is to fire again. Cancelling therefore has to look in the pending list, the
 * tick's list and the request now firing.
 */
#include "engine/framework/timer.h"

#include "engine/framework/callback.h"
#include "engine/framework/managed_thread.h"
#include "platform/time/clock.h"

namespace {

// Compares before adding, so the sum cannot wrap: 10 ms added to UINT64_MAX - 5 gives kTimerNever,
// a time no clock reading can exceed.
uint64_t AddSaturating(uint64_t time, uint64_t interval) {
    return interval > kTimerNever - time ? kTimerNever : time + interval;
}

// Carries a request to its thread. Owns the request until the thread took it, so a post discarded with
// its thread frees the request too.
class AddTimerCallback : public ICallback {
public:
    AddTimerCallback(IManagedThread& thread, TimerRequest* request) : m_thread(thread), m_request(request) {
        // Noted before the post is queued, so a cancel can find the id from then on.
        m_thread.notePostedTimer(m_request->id);
    }
    ~AddTimerCallback() override {
        // Also runs when a queue is discarded unrun, so the thread's table must outlive its queued
        // callbacks.
        if (m_request) m_thread.takePostedTimer(m_request->id);
    }
    void run() override {
        // Leaves m_request null, so the destructor does not take the id a second time.
        std::unique_ptr<TimerRequest> request = std::move(m_request);
        // A cancel that came while this post waited drops the request here.
        if (m_thread.takePostedTimer(request->id)) m_thread.addTimer(request.release());
    }

private:
    IManagedThread& m_thread;
    std::unique_ptr<TimerRequest> m_request;
};

}  // namespace

void TimerScheduler::addTimer(TimerRequest* request) { insertPending(std::unique_ptr<TimerRequest>(request)); }

void TimerScheduler::insertPending(std::unique_ptr<TimerRequest> request) {
    auto position = m_pending.begin();
    while (position != m_pending.end() && (*position)->dueTime < request->dueTime) {
        ++position;
    }
    m_pending.insert(position, std::move(request));
}

bool TimerScheduler::eraseId(Requests& requests, int32_t id) {
    for (auto it = requests.begin(); it != requests.end(); ++it) {
        if ((*it)->id == id) {
            requests.erase(it);
            return true;
        }
    }
    return false;
}

void TimerScheduler::cancelTimer(int32_t id) {
    if (eraseId(m_pending, id) || eraseId(m_firing, id)) {
        return;
    }
    if (m_current != nullptr && m_current->id == id) {
        // Its functor is running (it may be the caller): let the tick destroy it when the call returns.
        m_current->maximumCount = 1;
    }
}

uint64_t TimerScheduler::dueTime() const {
    if (m_stopped || m_pending.empty()) {
        return kTimerNever;
    }
    return m_pending.front()->dueTime;
}

void TimerScheduler::tick() {
    if (m_stopped) {
        return;
    }
    m_firing.splice(m_firing.end(), m_pending);
    while (!m_stopped && !m_firing.empty()) {
        std::unique_ptr<TimerRequest> request = std::move(m_firing.front());
        m_firing.pop_front();
        m_current = request.get();
        if (GetTickCount64() > request->dueTime) {
            // Counted before the call: a cancel from inside sets maximumCount to 1, and a count of
            // at least 1 then prevents re-arming.
            ++request->fireCount;
            request->functor->call();
            // Measured from the end of the call: a slow functor spaces its firings out.
            request->dueTime = AddSaturating(GetTickCount64(), request->interval);
        }
        // Cleared before the request can be destroyed below, or a later cancel would read a
        // dangling pointer.
        m_current = nullptr;
        if (request->maximumCount == 0 || request->fireCount < request->maximumCount) {
            insertPending(std::move(request));
        }
    }
    // Holds requests only when a functor stopped the scheduler; they go back unfired with their
    // due times unchanged.
    while (!m_firing.empty()) {
        std::unique_ptr<TimerRequest> request = std::move(m_firing.front());
        m_firing.pop_front();
        insertPending(std::move(request));
    }
}

TimerRequest* MakeTimerRequest(IManagedThread& thread, uint64_t intervalMs, uint64_t maximumCount,
                               IFunctor<void()>* functor) {
    return new TimerRequest(thread.nextTimerId(), intervalMs, maximumCount, AddSaturating(GetTickCount64(), intervalMs),
                            functor);
}

void PostAddTimer(IManagedThread& thread, TimerRequest* request) {
    thread.post(new AddTimerCallback(thread, request), false);
}

int32_t StartTimer(IManagedThread& thread, uint64_t intervalMs, uint64_t maximumCount, IFunctor<void()>* functor) {
    TimerRequest* request = MakeTimerRequest(thread, intervalMs, maximumCount, functor);
    // Read before posting: afterwards the thread may fire and destroy the request at any moment.
    const int32_t id = request->id;
    PostAddTimer(thread, request);
    return id;
}

void CancelTimer(IManagedThread& thread, int32_t id) {
    if (thread.isCurrentThread()) {
        thread.cancelTimer(id);
        return;
    }
    thread.post(MakeCallback([&thread, id] { thread.cancelTimer(id); }), true);
}
