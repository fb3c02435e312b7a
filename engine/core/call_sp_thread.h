// CallSPThread: one of the three periodic stored-procedure threads of the membership synchronisation
// ("CallHostList", "CallNameList": 30 s; "CallHostReports": one hour). Its loop waits on its event for the
// period (on the platform clock, so tests move a fake clock instead of sleeping) and then calls its
// callback with its type; Start signals the event so the first call comes at once.
//
// States: stopped (no thread) -> running (Start) -> stopped (Stop: flag cleared, event set, thread joined).
// Threads: Start and Stop on the owner's threads (never the thread itself); the callback on the thread.
// The thread takes no lock of its own; the owner serialises Start and Stop (its CallSP lock) but must not
// hold that lock across Stop, which joins.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/engine_services.h"
#include "runtime/system/lock.h"
#include "runtime/system/thread.h"

class CallSPThread : public CJUXThread, public IFSCallSPThread {
public:
    class ICallback {
    public:
        virtual ~ICallback() = default;
        virtual void OnCallSPThread(uint16_t type) = 0;
    };

    // `name` is a literal (it outlives the thread).
    CallSPThread(const char* name, ICallback* callback, uint16_t type, uint32_t periodMs);
    // Stops and joins the thread.
    ~CallSPThread() override;

    bool Start() override;
    void Stop() override;
    bool IsRunning() const override { return m_running.load(std::memory_order_acquire); }
    uint16_t type() const { return m_type; }
    // Test-only: the passes whose callback has returned, or -1 unless the thread now waits for its next
    // period (a clock move past the period then wakes it).
    int64_t IdlePassesForTesting() const;

private:
    void Run() override;

    ICallback* m_callback;
    std::atomic<bool> m_running{false};
    uint16_t m_type;
    uint32_t m_period;
    std::atomic<int64_t> m_passes{0};
    CJUXEvent m_event{false, false};
};
