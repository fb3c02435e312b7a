// Reader-writer locks under contention: the runtime's CJUXRWLock and CJUXRecursiveRWLock against
// std::shared_mutex, with a read-heavy load (1 write in 100) and a mixed one (1 in 4). Each
// iteration takes one hold and touches a small shared table under it.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <array>
#include <shared_mutex>

#include "bench/bench_row.h"
#include "platform/process/thread.h"
#include "runtime/system/lock.h"

namespace {

// Measures how many lock holds per second several threads get from one shared lock, for each lock
// type and write share. The templated loop reaches every lock through an Adapter specialization,
// so the same body runs for all of them, and the rows at the end pair two finished runs by name.
// This table is the state the holds protect: it is changed only under a write hold and read only
// under a read hold.
std::array<uint64_t, 16> g_table{};

// Left undefined on purpose of use: a lock type without its own specialization fails to compile.
// The DWORD is the caller's thread id, which only the recursive lock's specialization uses.
template <class Lock>
struct Adapter;

template <>
struct Adapter<std::shared_mutex> {
    static void Read(std::shared_mutex& m, DWORD) { m.lock_shared(); }
    static void ReadDone(std::shared_mutex& m, DWORD) { m.unlock_shared(); }
    static void Write(std::shared_mutex& m, DWORD) { m.lock(); }
    static void WriteDone(std::shared_mutex& m, DWORD) { m.unlock(); }
};

// The C library's reader-writer lock set to prefer writers, as CJUXRWLock does: std::shared_mutex
// lets new readers pass a waiting writer, so under a steady stream of readers it does less work per write.
struct WriterPreferringRwlock {
    WriterPreferringRwlock() {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        // Must come before pthread_rwlock_init, which reads the attributes once. The NONRECURSIVE
        // kind matters: glibc treats plain PREFER_WRITER_NP like reader preference. In exchange, a
        // thread must not take a second read hold while it has one, since a waiting writer would
        // block it for good.
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock, &attributes);
        pthread_rwlockattr_destroy(&attributes);
    }
    ~WriterPreferringRwlock() { pthread_rwlock_destroy(&lock); }
    pthread_rwlock_t lock;
};

template <>
struct Adapter<WriterPreferringRwlock> {
    static void Read(WriterPreferringRwlock& l, DWORD) { pthread_rwlock_rdlock(&l.lock); }
    // pthread has one unlock call for both kinds of hold, so ReadDone and WriteDone are the same
    // here.
    static void ReadDone(WriterPreferringRwlock& l, DWORD) { pthread_rwlock_unlock(&l.lock); }
    static void Write(WriterPreferringRwlock& l, DWORD) { pthread_rwlock_wrlock(&l.lock); }
    static void WriteDone(WriterPreferringRwlock& l, DWORD) { pthread_rwlock_unlock(&l.lock); }
};

template <>
struct Adapter<CJUXRWLock> {
    static void Read(CJUXRWLock& l, DWORD) { l.LockRead(); }
    static void ReadDone(CJUXRWLock& l, DWORD) { l.UnlockRead(); }
    static void Write(CJUXRWLock& l, DWORD) { l.LockWrite(); }
    static void WriteDone(CJUXRWLock& l, DWORD) { l.UnlockWrite(); }
};

template <>
struct Adapter<CJUXRecursiveRWLock> {
    // The id given here must be the one given to the matching unlock, so the loop fetches it once
    // and reuses it.
    static void Read(CJUXRecursiveRWLock& l, DWORD t) { l.LockRead(t); }
    static void ReadDone(CJUXRecursiveRWLock& l, DWORD t) { l.UnlockRead(t); }
    static void Write(CJUXRecursiveRWLock& l, DWORD t) { l.LockWrite(t); }
    static void WriteDone(CJUXRecursiveRWLock& l, DWORD t) { l.UnlockWrite(t); }
};

template <class Lock, int WriteEvery>
void BM_Lock(benchmark::State& state) {
    // One lock per instantiation, shared by all its threads and kept across the runs with 1 to 8
    // threads, so each iteration must leave it released.
    static Lock lock;
    using A = Adapter<Lock>;
    const DWORD me = GetCurrentThreadId();
    // Starting at the thread's index staggers the writes: with WriteEvery 4, thread 3 writes on
    // its first iteration (i = 4), thread 0 on its fourth.
    uint64_t i = static_cast<uint64_t>(state.thread_index());
    for (auto _ : state) {
        if (++i % WriteEvery == 0) {
            A::Write(lock, me);
            // i is a multiple of 4 in both loads, so writes land on slots 0, 4, 8 and 12: i = 100
            // gives 100 % 16 = 4.
            ++g_table[i % g_table.size()];
            A::WriteDone(lock, me);
        } else {
            A::Read(lock, me);
            // Keeps the compiler from dropping the otherwise unused read, which would leave an
            // empty hold.
            benchmark::DoNotOptimize(g_table[i % g_table.size()]);
            A::ReadDone(lock, me);
        }
    }
    // Each thread reports its own count and the library adds them up; with UseRealTime the rate is
    // total holds per wall-clock second.
    state.SetItemsProcessed(state.iterations());
}

// ThreadRange(1, 8) runs 1, 2, 4 and 8 threads.
BENCHMARK(BM_Lock<std::shared_mutex, 100>)->Name("ReadHeavy/std::shared_mutex")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Lock<WriterPreferringRwlock, 100>)
    ->Name("ReadHeavy/pthread_rwlock_prefer_writer")
    ->ThreadRange(1, 8)
    ->UseRealTime();
BENCHMARK(BM_Lock<CJUXRWLock, 100>)->Name("ReadHeavy/CJUXRWLock")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Lock<CJUXRecursiveRWLock, 100>)->Name("ReadHeavy/CJUXRecursiveRWLock")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Lock<std::shared_mutex, 4>)->Name("Mixed/std::shared_mutex")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Lock<WriterPreferringRwlock, 4>)
    ->Name("Mixed/pthread_rwlock_prefer_writer")
    ->ThreadRange(1, 8)
    ->UseRealTime();
BENCHMARK(BM_Lock<CJUXRWLock, 4>)->Name("Mixed/CJUXRWLock")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Lock<CJUXRecursiveRWLock, 4>)->Name("Mixed/CJUXRecursiveRWLock")->ThreadRange(1, 8)->UseRealTime();

using vesku::bench::kHigherIsBetter;
// Runs are named by Name, then "/real_time" from UseRealTime, then "/threads:N", so a change to a
// registration above must be repeated in these strings.
VESKU_BENCH_ROW("lock: CJUXRWLock read-heavy, 8 threads",
                {"ReadHeavy/CJUXRWLock/real_time/threads:8", "items_per_second"},
                {"ReadHeavy/std::shared_mutex/real_time/threads:8", "items_per_second"}, kHigherIsBetter, 0.5);
VESKU_BENCH_ROW("lock: CJUXRecursiveRWLock read-heavy, 8 threads",
                {"ReadHeavy/CJUXRecursiveRWLock/real_time/threads:8", "items_per_second"},
                {"ReadHeavy/std::shared_mutex/real_time/threads:8", "items_per_second"}, kHigherIsBetter, 0.25);
// With one thread nobody waits, so this compares the bare cost of taking and releasing.
VESKU_BENCH_ROW("lock: CJUXRWLock read-heavy, 1 thread",
                {"ReadHeavy/CJUXRWLock/real_time/threads:1", "items_per_second"},
                {"ReadHeavy/std::shared_mutex/real_time/threads:1", "items_per_second"}, kHigherIsBetter, 0);
VESKU_BENCH_ROW("lock: CJUXRWLock read-heavy, 8 threads, vs the C library's writer-preferring lock",
                {"ReadHeavy/CJUXRWLock/real_time/threads:8", "items_per_second"},
                {"ReadHeavy/pthread_rwlock_prefer_writer/real_time/threads:8", "items_per_second"}, kHigherIsBetter, 0);
VESKU_BENCH_ROW("lock: CJUXRWLock mixed, 8 threads, vs the C library's writer-preferring lock",
                {"Mixed/CJUXRWLock/real_time/threads:8", "items_per_second"},
                {"Mixed/pthread_rwlock_prefer_writer/real_time/threads:8", "items_per_second"}, kHigherIsBetter, 0);
VESKU_BENCH_ROW("lock: CJUXRWLock mixed, 8 threads", {"Mixed/CJUXRWLock/real_time/threads:8", "items_per_second"},
                {"Mixed/std::shared_mutex/real_time/threads:8", "items_per_second"}, kHigherIsBetter, 0);

}  // namespace
