// A managed thread for tests that runs on the test's own thread: what is posted to it and its due
// timers run inside pump, so a handler, a timer or a pass runs exactly when the test says and time
// moves only by the fake clock. Stop freezes its timers and keeps its queue, as a real thread's stop
// does. Header-only.
#pragma once

#include <gtest/gtest.h>

#include "engine/framework/managed_thread.h"

namespace vesku::test {

class PumpedThread : public ManagedThreadBase {
public:
    explicit PumpedThread(const char* name) : ManagedThreadBase(TJUXStringA(name)) {}

    void start() override {
        m_scheduler.setStopped(false);
        m_running = true;
    }
    void stop(DWORD) override {
        m_running = false;
        m_scheduler.setStopped(true);
    }
    bool onStart() override { return true; }
    void onEnd() override {}
    bool isRunning() const override { return m_running; }
    bool isCurrentThread() const override { return true; }

    // Runs the queue and the due timers until neither is left.
    void pump() {
        for (int i = 0; i < 1000; ++i) {
            const bool timerDue = m_running && timerDueNow();
            if (queuedCountForTesting() == 0 && !timerDue) return;
            runPass(false);
        }
        ADD_FAILURE() << "the thread never became idle";
    }

private:
    bool m_running = false;
};

}  // namespace vesku::test
