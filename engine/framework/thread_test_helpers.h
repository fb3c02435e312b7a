// Helpers for the tests of managed threads: waiting for a thread to catch up without sleeping.
#pragma once

#include <thread>

#include "engine/framework/managed_thread.h"
#include "runtime/system/lock.h"

namespace vesku::test {

// Returns once the thread has finished whatever it had to do before the call, including the timer tick
// of a pass that a clock move started: the first waiting post may run in that very pass, before its
// tick; the second runs in a later pass.
inline void Drain(IManagedThread& thread) {
    thread.post(MakeCallback([] {}), true);
    thread.post(MakeCallback([] {}), true);
}

// A manual-reset event a test opens once.
class Gate {
public:
    void Open() { m_event.Set(); }
    void Wait() { m_event.Wait(kWaitForever); }

private:
    CJUXEvent m_event{true, false};
};

// Yields until the condition holds; for states that another thread reaches without telling anyone.
template <class Condition>
void SpinUntil(Condition condition) {
    while (!condition()) {
        std::this_thread::yield();
    }
}

}  // namespace vesku::test
