// The run-time base of the ZELV user-space TCP stack: one object per library instance (nothing
// process-global), owning the packet-buffer pool, the port registry, the tick clock, the timer thread,
// the timer wheel, the named locks and the socket generation counter.
//
// Model. Init (in this order): B := max(B, 65536); the buffer ceiling 4B and the data ceiling
// (4B / 2304) × 2048; send buffers of B and receive buffers of 2B; the pool with chunks of max(P, 4B)
// and its first chunk; the wheel; the timer thread (unless the base ticks by hand). Cleanup stops the
// thread and frees the rest; tunnels and sockets still alive are their owners' to end first.
//
// Ticks. The tick clock is a 32-bit count, advanced (atomically) only while the base counts at least one
// tunnel (AddTunnel / RemoveTunnel). The timer thread idles on its control event while no tunnel exists;
// with one it starts a periodic 10 ms multimedia timer (platform/time/mm_timer.h, on the platform clock) and
// on each pulse advances the tick clock to the whole 10 ms periods of the platform clock since ticking
// last (re)started, counted on from the tick value then, so 100 ticks a second hold when a wake comes
// late. Each tick runs the wheel and then the per-tick hook (the completion walk of asynchronous opens).
// In manual mode there is no thread: RunTicks runs ticks on the calling thread, so a test can step two
// bases in turn and replay a seed exactly.
//
// Quiet spells. While the owner's idle check holds (nothing a tick would act on but clock-driven counters
// and timers that fall due at a tick the check names) and no call is inside the owner, the thread kills
// its multimedia timer and naps until the platform clock reaches the tick named (at most kNapMs), then
// runs the ticks missed meanwhile in order and asks the check again: a timer the check names runs in its
// own tick's period, as if the clock had ticked throughout. Every call into the owner holds a Call while
// it acts: it wakes a napping thread and waits until the missed ticks have run, so the call sees the tick
// clock, the timers and what they maintain as if the ticks had never paused; a call that waits for a
// buffer lets go of it meanwhile (Pause, Resume) and takes it again before it acts on what it found. The
// thread naps again only after no call is inside, none came in while it ran the check and none began
// since it last looked (a pulse earlier, or the wake that ended the nap).
//
// Thread states: idle (no tunnel; waits on the control event) -> ticking (a tunnel exists; multimedia
// timer running) <-> napping (ticking, timer killed, ticks run at the named tick or when a call comes) -> idle (the last tunnel went; timer
// killed) ... -> stopped (Cleanup).
//
// Locks, in the order they may be taken: library lock -> a socket buffer lock ("so_rcv"/"so_snd") ->
// "Mem"; "tcp" -> "inp" -> socket buffer locks; "Accept" -> "so_rcv"; "so_global" alone; "callout" and
// "callout_wait_lock" inside the wheel. "Giant" exists and guards nothing: no thread holds it (a mutex
// cannot stay held from Init to Cleanup when they may run on different threads, and nothing needs it).
// The tick clock is read without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/base/types.h"
#include "runtime/system/lock.h"
#include "runtime/system/thread.h"
#include "transport/zelv/callout.h"
#include "transport/zelv/packet_buffer.h"
#include "transport/zelv/port_registry.h"
#include "transport/zelv/socket_buffer.h"

// A critical section with the name the stack's documentation gives it.
class ZelvNamedLock : public CJUXCriticalSection {
public:
    explicit ZelvNamedLock(const char* lockName, int32_t spins = kZelvLockSpins)
        : CJUXCriticalSection(spins), name(lockName) {}
    const char* const name;
};

struct ZelvBaseOptions {
    uint32_t bufferSize = 0x80000;  // B
    uint32_t chunkSize = 0x400000;  // P
    bool manualTicks = false;
    ZelvBufferPool::Allocator allocator = ZelvBufferPool::SystemAllocator();
};

class ZelvBase {
public:
    static constexpr uint32_t kTickMs = 10;
    static constexpr uint32_t kNapMs = 1000;
    static constexpr uint32_t kMinBufferSize = 65536;
    static constexpr uint32_t kMaxBufferSize = 0x10000000;

    using TickHook = void (*)(void* context, uint32_t tick);

    explicit ZelvBase(const ZelvBaseOptions& options = {});
    ~ZelvBase();
    ZelvBase(const ZelvBase&) = delete;
    ZelvBase& operator=(const ZelvBase&) = delete;

    // False (and cleaned up) when the pool's first chunk or the thread cannot be had, or B is above
    // kMaxBufferSize.
    bool Init();
    // Stops and joins the timer thread (no tick runs afterwards); Cleanup does it first.
    void StopTicking();
    void Cleanup();

    uint32_t BufferSize() const { return m_bufferSize; }
    uint32_t Ceiling() const { return m_bufferSize * 4; }
    uint32_t DataCeiling() const { return m_bufferSize * 4 / 2304 * 2048; }
    uint32_t ChunkSize() const { return m_chunkSize; }
    ZelvBufferPool& Pool() { return *m_pool; }
    ZelvCalloutWheel& Wheel() { return m_wheel; }

    // Ports, under the library lock.
    bool TakePort(uint16_t* port);
    void ReleasePort(uint16_t port);

    // A socket with buffers of B (send) and 2B (receive) and the next generation ("so_global").
    std::unique_ptr<ZelvSocket> NewSocket();
    // Frees a socket under "Accept" and its receive buffer's lock.
    void FreeSocket(std::unique_ptr<ZelvSocket> socket);
    uint64_t SocketCount();

    // Tunnels: the tick clock runs while the count is above 0.
    void AddTunnel();
    void RemoveTunnel();
    int TunnelCount() const { return m_tunnels.load(std::memory_order_acquire); }

    uint32_t Ticks() const { return m_ticks.load(std::memory_order_acquire); }
    // Called after the wheel on every tick, on the ticking thread. Set before the first tunnel.
    void SetTickHook(TickHook hook, void* context);

    // Quiet spells (see above). The check runs on the ticking thread, outside every lock of the base, and
    // says whether the thread may nap; *wakeTick comes in as the tick a whole nap (kNapMs) ends at, and the
    // check moves it earlier to the first tick at which something it must not miss falls due. Set before
    // the first tunnel; without one the thread never naps.
    using IdleCheck = bool (*)(void* context, uint32_t* wakeTick);
    void SetIdleCheck(IdleCheck check, void* context);
    class Call {
    public:
        explicit Call(ZelvBase& base);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        // Around a wait that touches nothing the ticks maintain: the thread may nap meanwhile. Resume
        // wakes it as a new call would; call it with no lock of the library held (the missed ticks' timers
        // take them).
        void Pause();
        void Resume();

    private:
        ZelvBase& m_base;
        bool m_paused = false;
    };

    // Manual mode: runs up to count ticks on the calling thread, none while no tunnel is counted. The
    // number run.
    int RunTicks(int count);
    // Thread mode, for tests: waits until the thread ticks (a tunnel exists and its timer runs) or, with
    // false, idles again; and until the given tick has been processed.
    void WaitUntilTicking(bool ticking = true);
    // Waits (as a call would, so the thread does not nap meanwhile) until the tick has been processed.
    void WaitForTickProcessed(uint32_t tick);
    // Waits (on the real clock, at most limit) until the thread naps, or wakes again with false; whether
    // it came to that.
    bool WaitUntilNapping(bool napping, std::chrono::milliseconds limit);

    ZelvNamedLock libraryLock{"library"};
    ZelvNamedLock statisticsLock{"statistics"};
    ZelvNamedLock giant{"Giant"};
    ZelvNamedLock soGlobal{"so_global"};
    ZelvNamedLock accept{"Accept"};
    // Held for a whole input batch or a window's output, far longer than a spin lasts: a thread that
    // finds it taken sleeps almost at once instead of burning its spin first.
    ZelvNamedLock tcp{"tcp", kZelvTcpLockSpins};

private:
    static void ThreadMain(void* self);
    void RunThread();
    void RunOneTick();
    void SetTicking(bool ticking);
    bool KeepTicking() const;
    void EnterCall();
    void LeaveCall();
    // Whether the thread may nap now (and then it does, or goes on napping) and until which tick; whether
    // a call waits for a napping thread.
    bool StartNapping(uint32_t* wakeTick);
    bool CallWaiting();
    void StopNapping();

    const ZelvBaseOptions m_options;
    uint32_t m_bufferSize = 0;
    uint32_t m_chunkSize = 0;
    std::unique_ptr<ZelvBufferPool> m_pool;
    ZelvPortRegistry m_ports;
    std::atomic<uint32_t> m_ticks{0};
    ZelvCalloutWheel m_wheel{m_ticks};
    std::atomic<int> m_tunnels{0};
    TickHook m_hook = nullptr;
    void* m_hookContext = nullptr;
    IdleCheck m_idleCheck = nullptr;
    void* m_idleContext = nullptr;
    uint64_t m_socketGeneration = 0;  // "so_global"
    uint64_t m_socketCount = 0;       // "so_global"

    std::unique_ptr<CJUXThread> m_thread;
    std::atomic<bool> m_running{false};
    HANDLE m_controlEvent = nullptr;
    HANDLE m_tickEvent = nullptr;
    bool m_initialised = false;

    std::mutex m_stateMutex;
    std::condition_variable m_stateChanged;
    bool m_ticking = false;
    uint32_t m_processed = 0;
    int m_calls = 0;           // calls inside the owner now
    uint64_t m_callsEver = 0;  // calls begun so far: one that came and went during the idle check counts
    uint64_t m_callsLooked = 0;  // m_callsEver when the thread last looked whether it may nap
    bool m_napping = false;
};
