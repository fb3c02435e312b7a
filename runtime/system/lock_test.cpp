/*
 * Exercises the locks through their public calls and the counters they expose for tests. The
 * single-threaded cases step through holds and compare the counts after each stage. The concurrent
 * cases bring helper threads into a known state by spinning on those counters or on atomic flags,
 * not by sleeping a guessed time, and only then assert who holds the lock. The stress cases run
 * random operations on several threads, count overlaps in atomics and judge the totals after the
 * joins. The spins and joins have no time limit, so a lost wake-up shows as a test that never
 * ends.
 */
#include "runtime/system/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "platform/process/thread.h"
#include "runtime/system/error.h"

namespace {

// Polls until `done` is true, yielding so that the awaited threads get to run even on few cores.
// Other threads change what the predicate looks at, so it must read atomics or a view taken from
// the lock, not plain variables.
template <class Pred>
void SpinUntil(Pred done) {
    while (!done()) {
        std::this_thread::yield();
    }
}

// The probe needs a thread of its own because the section is re-entrant: TryEnter from the owner
// would succeed and prove nothing. The join comes before the return, so the captured local
// outlives its use and is read after it was written.
bool TryEnterFromAnotherThread(CJUXCriticalSection& section) {
    bool entered = false;
    std::thread([&] {
        entered = section.TryEnter();
        if (entered) {
            section.Leave();
        }
    }).join();
    return entered;
}

TEST(CriticalSectionConcurrent, GuardLeavesAsOftenAsItEntered) {
    CJUXCriticalSection section;
    {
        CJUXLockGuard guard(&section);
        EXPECT_EQ(1, guard.Count());
        guard.Enter();
        // The guard's count covers only entries made through the guard: this direct entry takes
        // the section to three levels while Count stays 2.
        section.Enter();  // re-entrant for the owner
        section.Leave();
        EXPECT_EQ(2, guard.Count());
        EXPECT_FALSE(TryEnterFromAnotherThread(section));
        guard.Leave();
        EXPECT_EQ(1, guard.Count());
        EXPECT_FALSE(TryEnterFromAnotherThread(section));
        guard.Leave();
        EXPECT_TRUE(TryEnterFromAnotherThread(section));
        // The count goes from 0 back to 2 and only the destructor is left to undo it. If it left
        // just once, this thread would still own the section and the probe after the block would
        // fail.
        guard.Enter();
        guard.Enter();
    }
    EXPECT_TRUE(TryEnterFromAnotherThread(section));
}

TEST(CriticalSection, GuardOnNullDoesNothing) {
    CJUXLockGuard guard(nullptr);
    EXPECT_EQ(0, guard.Count());
    // With no section the count must stay 0 even after Enter, so that neither the following Leave
    // nor the destructor has anything to release.
    guard.Enter();
    guard.Leave();
    EXPECT_EQ(0, guard.Count());
}

TEST(Event, WaitResults) {
    CJUXEvent manual(true, false);
    ASSERT_NE(nullptr, manual.Handle());
    EXPECT_EQ(JUX_E_TIMEOUT, manual.Wait(0));
    EXPECT_TRUE(manual.Set());
    EXPECT_EQ(0u, manual.Wait(0));
    // The second wait succeeds too: a manual-reset event stays signalled until Reset, however many
    // waits it has satisfied.
    EXPECT_EQ(0u, manual.Wait(0));
    EXPECT_TRUE(manual.Reset());
    EXPECT_EQ(JUX_E_TIMEOUT, manual.Wait(0));

    CJUXEvent automatic(false, true);
    // The event starts signalled, so the unlimited wait returns at once. That wait uses the signal
    // up, as the event resets itself, and the next one times out.
    EXPECT_EQ(0u, automatic.Wait(INFINITE));
    EXPECT_EQ(JUX_E_TIMEOUT, automatic.Wait(0));
}

// A thread that takes a hold when told and keeps it until told to release it.
class Holder {
public:
    enum Kind { kRead, kWrite };

    // The thread starts inside the constructor and keeps using `this` and `lock`, so the lock must
    // outlive the Holder. The tests ensure that by declaring the lock first.
    Holder(CJUXRWLock& lock, Kind kind)
        : m_thread([this, &lock, kind] {
              kind == kRead ? lock.LockRead() : lock.LockWrite();
              // Set only once the lock call has returned, so Holding means the hold was granted.
              // It is not cleared on release.
              m_holding = true;
              SpinUntil([this] { return m_release.load(); });
              kind == kRead ? lock.UnlockRead() : lock.UnlockWrite();
          }) {}
    ~Holder() { Release(); }

    bool Holding() const { return m_holding.load(); }
    // Returns after the thread has unlocked and ended. A second call is harmless, since the thread
    // is no longer joinable, so the destructor may follow an explicit Release.
    void Release() {
        m_release = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    std::atomic<bool> m_holding{false};
    std::atomic<bool> m_release{false};
    // Must stay the last member: members are initialised in declaration order, and the thread uses
    // both flags as soon as it starts.
    std::thread m_thread;
};

TEST(RWLockConcurrent, WaitingWriterMakesNewReadersWaitWhileReadersHold) {
    CJUXRWLock lock;
    lock.LockRead();
    Holder writer(lock, Holder::kWrite);
    // The writer has to be counted as waiting before the reader starts; otherwise the reader could
    // simply join the read held here.
    SpinUntil([&] { return lock.ViewForTesting().waitingWriters == 1; });
    Holder reader(lock, Holder::kRead);
    SpinUntil([&] { return lock.ViewForTesting().waitingReaders == 1; });
    EXPECT_EQ(1, lock.ViewForTesting().readers);

    lock.UnlockRead();  // the last active reader hands over to the writer
    SpinUntil([&] { return writer.Holding(); });
    EXPECT_FALSE(reader.Holding());
    EXPECT_TRUE(lock.ViewForTesting().writerActive);

    writer.Release();
    SpinUntil([&] { return reader.Holding(); });
    const JUXRWLockView view = lock.ViewForTesting();
    EXPECT_EQ(0, view.writers);
    EXPECT_EQ(1, view.readers);
}

TEST(RWLockConcurrent, ReleasingWriterHandsOverToAWaitingWriterBeforeReaders) {
    CJUXRWLock lock;
    lock.LockWrite();
    Holder reader(lock, Holder::kRead);
    // The reader is made to wait first, so the writer that comes later wins by preference and not
    // by order of arrival.
    SpinUntil([&] { return lock.ViewForTesting().waitingReaders == 1; });
    Holder writer(lock, Holder::kWrite);
    SpinUntil([&] { return lock.ViewForTesting().waitingWriters == 1; });
    // `writers` counts active and waiting ones together: the hold taken here plus the waiting
    // Holder make 2.
    EXPECT_EQ(2, lock.ViewForTesting().writers);

    lock.UnlockWrite();
    SpinUntil([&] { return writer.Holding(); });
    EXPECT_FALSE(reader.Holding());
    EXPECT_EQ(1, lock.ViewForTesting().waitingReaders);

    writer.Release();
    SpinUntil([&] { return reader.Holding(); });
}

TEST(RWLockConcurrent, AllWaitingReadersAreReleasedTogether) {
    CJUXRWLock lock;
    lock.LockWrite();
    Holder first(lock, Holder::kRead);
    Holder second(lock, Holder::kRead);
    SpinUntil([&] { return lock.ViewForTesting().waitingReaders == 2; });
    lock.UnlockWrite();
    // Neither Holder lets go before its destructor runs, so this ends only if both hold at the
    // same time. Letting readers in one after another would hang here.
    SpinUntil([&] { return first.Holding() && second.Holding(); });
    EXPECT_EQ(2, lock.ViewForTesting().readers);
}

TEST(RecursiveRWLock, OnlyReaderUpgradesInPlaceAndKeepsItsRead) {
    CJUXRecursiveRWLock lock;
    const DWORD me = GetCurrentThreadId();
    ASSERT_TRUE(lock.LockRead(me));
    ASSERT_TRUE(lock.LockWrite(me));
    // One write unit, 0x10000, plus the one read taken before it. The read stays in the thread's
    // count although the lock's own reader count, checked next, drops to 0 for the duration of the
    // write.
    EXPECT_EQ(0x10001, lock.HoldCountForTesting(me));
    JUXRWLockView view = lock.ViewForTesting();
    EXPECT_EQ(0, view.readers);
    EXPECT_EQ(1, view.writers);

    lock.UnlockWrite(me);
    EXPECT_EQ(1, lock.HoldCountForTesting(me));
    view = lock.ViewForTesting();
    EXPECT_EQ(1, view.readers);
    EXPECT_EQ(0, view.writers);
    lock.UnlockRead(me);
    EXPECT_EQ(0, lock.HoldCountForTesting(me));
    EXPECT_EQ(0, lock.ViewForTesting().readers);
}

TEST(RecursiveRWLock, NestedHoldsCountAndUnwind) {
    CJUXRecursiveRWLock lock;
    const DWORD me = GetCurrentThreadId();
    // One lock or unlock call and the state expected after it: the thread's hold count, then the
    // lock's W and R.
    struct Step {
        bool lock;
        bool write;
        int32_t count;
        int32_t writers;
        int32_t readers;
    };
    // Nesting shows only in the thread's count: the second write raises it from 0x10000 to 0x20000
    // while W stays 1, and the reads taken under the write add 1 each while R stays 0. W falls to
    // 0 only with the last write.
    const Step kSteps[] = {
        {true, true, 0x10000, 1, 0},  {true, true, 0x20000, 1, 0},   {true, false, 0x20001, 1, 0},
        {true, false, 0x20002, 1, 0}, {false, false, 0x20001, 1, 0}, {false, false, 0x20000, 1, 0},
        {false, true, 0x10000, 1, 0}, {false, true, 0, 0, 0},
    };
    for (const Step& s : kSteps) {
        if (s.lock) {
            ASSERT_TRUE(s.write ? lock.LockWrite(me) : lock.LockRead(me));
        } else {
            s.write ? lock.UnlockWrite(me) : lock.UnlockRead(me);
        }
        EXPECT_EQ(s.count, lock.HoldCountForTesting(me));
        EXPECT_EQ(s.writers, lock.ViewForTesting().writers);
        EXPECT_EQ(s.readers, lock.ViewForTesting().readers);
    }
    // The thread's entry went with its last hold: a fresh read counts in R again.
    ASSERT_TRUE(lock.LockRead(me));
    EXPECT_EQ(1, lock.ViewForTesting().readers);
    // The guard takes over the read acquired above without locking again. Declared after the lock,
    // it is destroyed first and so releases into a live lock.
    CJUXReadLockGuard guard(&lock, me);
}

TEST(RecursiveRWLock, ReleasingAWriteKeepsReadsTakenBeforeIt) {
    CJUXRecursiveRWLock lock;
    const DWORD me = GetCurrentThreadId();
    lock.LockRead(me);
    lock.LockRead(me);
    lock.LockWrite(me);
    EXPECT_EQ(0x10002, lock.HoldCountForTesting(me));
    { CJUXWriteLockGuard guard(&lock, me); }
    EXPECT_EQ(2, lock.HoldCountForTesting(me));
    // Taking the write unit off 0x10002 leaves 2 read holds, yet the lock counts the thread as a
    // single reader, however deeply its reads nest.
    EXPECT_EQ(1, lock.ViewForTesting().readers);
    lock.UnlockRead(me);
    lock.UnlockRead(me);
    EXPECT_EQ(0, lock.ViewForTesting().readers);
}

TEST(RecursiveRWLockConcurrent, UpgradeWaitsForTheOtherReaders) {
    CJUXRecursiveRWLock lock;
    const DWORD me = GetCurrentThreadId();
    ASSERT_TRUE(lock.LockRead(me));
    std::atomic<DWORD> otherId{0};
    std::atomic<int> stage{0};
    std::thread other([&] {
        const DWORD id = GetCurrentThreadId();
        otherId = id;
        lock.LockRead(id);
        stage = 1;
        lock.LockWrite(id);  // other readers exist: must wait for them
        stage = 2;
        SpinUntil([&] { return stage.load() == 3; });
        lock.UnlockWrite(id);
        lock.UnlockRead(id);
    });
    // The upgrading thread counts itself a waiting writer, then gives its read up.
    SpinUntil([&] {
        const JUXRWLockView view = lock.ViewForTesting();
        // Stage 1 shows that the other thread got its read, and one waiting writer shows that it
        // asked for the upgrade. One remaining reader shows that it has given up its own read,
        // leaving the one held here.
        return stage.load() == 1 && view.waitingWriters == 1 && view.readers == 1;
    });
    EXPECT_EQ(1, stage.load());

    lock.UnlockRead(me);
    SpinUntil([&] { return stage.load() == 2; });
    EXPECT_EQ(0x10001, lock.HoldCountForTesting(otherId));
    EXPECT_TRUE(lock.ViewForTesting().writerActive);
    // Until this store the other thread keeps its write hold, so the checks above look at a state
    // that cannot change under them.
    stage = 3;
    other.join();
    const JUXRWLockView view = lock.ViewForTesting();
    EXPECT_EQ(0, view.readers);
    EXPECT_EQ(0, view.writers);
}

TEST(RecursiveRWLock, ReleasesWithoutAHoldChangeNothing) {
    CJUXRecursiveRWLock lock;
    const DWORD me = GetCurrentThreadId();
    lock.UnlockRead(me);  // never held
    lock.UnlockWrite(me);
    ASSERT_TRUE(lock.LockRead(me));
    // The count is 1, less than one write unit, so there is no write to release and the read must
    // survive.
    lock.UnlockWrite(me);  // holds a read only
    EXPECT_EQ(1, lock.HoldCountForTesting(me));
    lock.UnlockRead(me);
    lock.UnlockRead(me);  // already gone
    const JUXRWLockView view = lock.ViewForTesting();
    EXPECT_EQ(0, view.readers);
    EXPECT_EQ(0, view.writers);
    EXPECT_EQ(0, lock.HoldCountForTesting(me));
}

// Many threads at once: each keeps its own count, and a thread id that holds nothing has none.
TEST(RecursiveRWLockConcurrent, ManyThreadsKeepTheirOwnCounts) {
    CJUXRecursiveRWLock lock;
    // More threads than the lock's 16 reader slots, so some must share a slot. Thread t takes t %
    // 3 + 1 nested reads, that is 1 to 3.
    constexpr int kThreads = 40;
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    std::vector<DWORD> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const DWORD me = GetCurrentThreadId();
            // The vector already has its full size and each thread writes only its own element.
            // The atomic add on `holding` then makes the ids visible to the main thread before it
            // reads them.
            ids[t] = me;
            for (int i = 0; i <= t % 3; ++i) lock.LockRead(me);
            holding.fetch_add(1);
            SpinUntil([&] { return release.load(); });
            for (int i = 0; i <= t % 3; ++i) lock.UnlockRead(me);
        });
    }
    SpinUntil([&] { return holding.load() == kThreads; });
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(t % 3 + 1, lock.HoldCountForTesting(ids[t]));
    // R counts threads, not holds: the 40 threads have 79 read holds between them, but the lock
    // must report 40.
    EXPECT_EQ(kThreads, lock.ViewForTesting().readers);
    EXPECT_EQ(0, lock.HoldCountForTesting(GetCurrentThreadId()));
    release = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, lock.ViewForTesting().readers);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, lock.HoldCountForTesting(ids[t]));
}

// One thread holding more locks at once than its table's first block has room for, each nested.
TEST(RecursiveRWLock, OneThreadHoldsManyLocksAtOnce) {
    const DWORD me = GetCurrentThreadId();
    // The locks can be neither copied nor moved, so the vector builds all 20 in place and must not
    // grow afterwards.
    std::vector<CJUXRecursiveRWLock> locks(20);
    for (size_t i = 0; i < locks.size(); ++i) {
        ASSERT_TRUE(i % 2 == 0 ? locks[i].LockRead(me) : locks[i].LockWrite(me));
        ASSERT_TRUE(locks[i].LockRead(me));
    }
    for (size_t i = 0; i < locks.size(); ++i) {
        EXPECT_EQ(i % 2 == 0 ? 2 : 0x10001, locks[i].HoldCountForTesting(me)) << i;
    }
    // Unwinds in the reverse order of locking. The index is tested before it is decremented, so
    // the unsigned counter still reaches 0 and the loop then ends.
    for (size_t i = locks.size(); i-- > 0;) {
        locks[i].UnlockRead(me);
        i % 2 == 0 ? locks[i].UnlockRead(me) : locks[i].UnlockWrite(me);
        EXPECT_EQ(0, locks[i].HoldCountForTesting(me));
        const JUXRWLockView view = locks[i].ViewForTesting();
        EXPECT_EQ(0, view.readers + view.writers);
    }
}

// Random reads, writes, upgrades and nesting on several threads; a writer must never be alongside
// anyone else. The counters are only touched while the lock is held, so any overlap shows.
TEST(RecursiveRWLockConcurrent, StressNeverLetsAWriterShare) {
    CJUXRecursiveRWLock lock;
    std::atomic<int> readersInside{0};
    std::atomic<int> writersInside{0};
    std::atomic<int> violations{0};
    auto worker = [&](unsigned seed) {
        std::mt19937 random(seed);
        const DWORD me = GetCurrentThreadId();
        for (int i = 0; i < 1500; ++i) {
            const unsigned pick = random() % 4;
            if (pick == 0) {  // plain write, sometimes nested with a read inside
                lock.LockWrite(me);
                // A writer announces itself and then looks for readers, while a reader announces
                // itself and then looks for writers. With sequentially consistent atomics, at
                // least one of two overlapping threads therefore sees the other.
                if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0) {
                    violations.fetch_add(1);
                }
                if (random() % 2 == 0) {
                    lock.LockWrite(me);
                    lock.LockRead(me);
                    lock.UnlockRead(me);
                    lock.UnlockWrite(me);
                }
                // Must come before the unlock: the next writer may enter at once and would report
                // a leftover count as a violation.
                writersInside.fetch_sub(1);
                lock.UnlockWrite(me);
            } else if (pick == 1) {  // read, then upgrade
                lock.LockRead(me);
                readersInside.fetch_add(1);
                if (writersInside.load() != 0) {
                    violations.fetch_add(1);
                }
                readersInside.fetch_sub(1);  // an upgrade gives the read up while it waits
                lock.LockWrite(me);
                if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0) {
                    violations.fetch_add(1);
                }
                writersInside.fetch_sub(1);
                lock.UnlockWrite(me);  // back to the read it holds: no writer may claim the hold now
                readersInside.fetch_add(1);
                if (writersInside.load() != 0) {
                    violations.fetch_add(1);
                }
                readersInside.fetch_sub(1);
                lock.UnlockRead(me);
            } else {  // nested reads
                lock.LockRead(me);
                // The nested read must be granted even when a writer is already waiting. If it
                // queued behind that writer, the two would wait for each other forever.
                lock.LockRead(me);
                readersInside.fetch_add(1);
                if (writersInside.load() != 0) {
                    violations.fetch_add(1);
                }
                readersInside.fetch_sub(1);
                lock.UnlockRead(me);
                lock.UnlockRead(me);
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 6; ++t) {
        // Each thread gets its own fixed seed, so its sequence of picks repeats from run to run,
        // although the interleaving of the threads does not.
        threads.emplace_back(worker, 1234 + t);
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(0, violations.load());
    const JUXRWLockView view = lock.ViewForTesting();
    EXPECT_EQ(0, view.readers);
    EXPECT_EQ(0, view.writers);
    EXPECT_EQ(0, view.waitingReaders);
}

// Threads taking random reads and writes. With `longHoldEvery`, every so many holds outlast the time a
// waiter spins, so waiters go to sleep and a wake-up missed by a leaving writer would hang the test.
void StressPlainLock(int longHoldEvery, unsigned threadCount = 6, int holdsPerThread = 2000) {
    CJUXRWLock lock;
    std::atomic<int> readersInside{0};
    std::atomic<int> writersInside{0};
    std::atomic<int> violations{0};
    int shared = 0;  // written under the write hold only: TSan sees any unprotected access
    auto hold = [&](int i) {
        // Zero means no long holds, and testing it first also avoids a division by zero. With 25,
        // the holds numbered 0, 25, 50 and so on sleep, which is 80 of a thread's 2000.
        if (longHoldEvery != 0 && i % longHoldEvery == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    };
    auto worker = [&](unsigned seed) {
        std::mt19937 random(seed);
        for (int i = 0; i < holdsPerThread; ++i) {
            if (random() % 3 == 0) {
                lock.LockWrite();
                if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0) {
                    violations.fetch_add(1);
                }
                ++shared;
                hold(i);
                writersInside.fetch_sub(1);
                lock.UnlockWrite();
            } else {
                lock.LockRead();
                readersInside.fetch_add(1);
                if (writersInside.load() != 0) {
                    violations.fetch_add(1);
                }
                // The volatile target keeps the load of `shared` from being optimised away;
                // without it there would be no read for TSan to check against the writers'
                // increments.
                [[maybe_unused]] volatile int seen = shared;
                hold(i);
                readersInside.fetch_sub(1);
                lock.UnlockRead();
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < threadCount; ++t) {
        threads.emplace_back(worker, 99 + t);
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(0, violations.load());
    EXPECT_EQ(0, lock.ViewForTesting().writers);
    EXPECT_EQ(0, lock.ViewForTesting().readers);
}

TEST(RWLockConcurrent, StressNeverLetsAWriterShare) { StressPlainLock(0); }

TEST(RWLockConcurrent, StressWithHoldsLongerThanASpinLosesNoWakeUp) { StressPlainLock(25); }

// More threads than the lock keeps reader counts for: threads share counts, and still no writer shares.
TEST(RWLockConcurrent, StressWithFortyThreadsNeverLetsAWriterShare) { StressPlainLock(50, 40, 400); }

}  // namespace
