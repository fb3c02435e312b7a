// Test fixture of the ZELV library: one library with two tunnels, A and B, whose send functions queue
// datagrams for the other side's zelvInput, with seeded loss, reordering and duplication and scripted
// answers of the send functions (1 busy, 2 failed).
//
// Manual mode (the default): a FakeClock is current, the library ticks by hand, and Step() delivers the
// datagrams queued when it starts (on the calling thread), then moves the clock by one tick (10 ms) and
// runs that tick. Blocking calls run on threads the test starts while its own thread steps.
// Threaded mode (tests named Concurrent...): the system clock (or, with fakeClock, a FakeClock that only the
// test moves), the library's timer thread, and one delivery thread per direction.
//
// Virtual addresses: A is 10.0.0.1, B 10.0.0.2; A's datagrams go to the physical endpoint 127.0.0.2:2
// (B's), B's to 127.0.0.1:1. Tests and the fuzz target only; nothing of the product includes it.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/fake_clock.h"
#include "transport/zelv/zelv.h"
#include "transport/zelv/zelv_library.h"

struct ZelvPairOptions {
    bool threaded = false;
    bool fakeClock = false;  // threaded mode: the FakeClock stays current
    bool hostChecksums = true;  // mode A
    double loss = 0, reorder = 0, duplicate = 0;
    bool batchInput = false;  // deliveries through zelvInputBatch, one call per direction and step
    bool batchSend = false;   // the tunnels have a batch send function
    uint32_t seed = 1;
    uint32_t bufferSize = 0x80000;
    int mtu = 1388;
    ZelvBufferPool::Allocator allocator = ZelvBufferPool::SystemAllocator();
};

class ZelvTunnelPair {
public:
    static constexpr uint32_t kAddress[2] = {0x0A000001, 0x0A000002};  // host order
    static constexpr int kA = 0, kB = 1;

    struct Side {
        ZelvTunnelPair* pair = nullptr;
        int index = 0;
        int tunnel = 0;
        std::deque<int> script;  // answers to give before queuing (mutex)
        std::atomic<int> mtuAsked{0};
        std::atomic<int> sendCalls{0};
        std::vector<std::vector<uint8_t>> captured;  // every datagram queued, when capturing (mutex)
        std::vector<ZelvEndpoint> endpoints;         // the physical endpoint of each call (mutex)
        std::vector<int> batchSizes;                 // the count offered to each batch send call (mutex)
    };

    explicit ZelvTunnelPair(ZelvPairOptions options = {}) : m_options(options), m_random(options.seed) {
        if (!options.threaded || options.fakeClock) m_clock.emplace();
        for (int i = 0; i < 2; ++i) {
            m_sides[i].pair = this;
            m_sides[i].index = i;
        }
    }

    ~ZelvTunnelPair() {
        StopDelivery();
        for (Side& side : m_sides)
            if (side.tunnel > 0) zelvDestroyTunnel(side.tunnel);
        JUXZELVCleanup();
    }

    bool Init() {
        ZelvBaseOptions base;
        base.bufferSize = m_options.bufferSize;
        base.chunkSize = 0x400000;
        base.manualTicks = !m_options.threaded;
        base.allocator = m_options.allocator;
        if (JUXZELVInitWithOptions(base) != 1) return false;
        const int flags = m_options.hostChecksums ? ZELV_TUNNEL_HOST_CHECKSUMS : 0;
        for (Side& side : m_sides) {
            side.tunnel = zelvCreateTunnel(&Send, &Mtu, &side, 0, 0, flags);
            if (side.tunnel <= 0) return false;
            if (m_options.batchSend && zelvSetTunnelBatchSend(side.tunnel, &SendBatch) != 0) return false;
        }
        if (m_options.threaded) {
            m_running = true;
            for (int i = 0; i < 2; ++i) m_delivery[i] = std::thread([this, i] { DeliveryLoop(i); });
        }
        return true;
    }

    ZelvLibrary& Library() { return *ZelvCurrentLibrary(); }
    vesku::test::FakeClock& Clock() { return *m_clock; }
    Side& side(int i) { return m_sides[i]; }
    int Tunnel(int i) const { return m_sides[i].tunnel; }

    // The physical endpoint side i's connections send to, and virtual endpoints.
    static ZelvEndpoint Physical(int i) {
        return ZelvEndpoint{htonl(i == kA ? 0x7F000002u : 0x7F000001u), htons(i == kA ? 2 : 1)};
    }
    static ZelvEndpoint Virtual(int i, uint16_t port) { return ZelvEndpoint{htonl(kAddress[i]), htons(port)}; }

    // ---- Opens ----
    int Connect(int from, uint16_t remotePort, uint16_t localPort = 0, int timeoutMs = 20000, int mtu = 0,
                ZelvCompletionFunction completion = &Completed, void* context = nullptr) {
        const ZelvEndpoint physical = Physical(from), remote = Virtual(1 - from, remotePort);
        ZelvEndpoint local = Virtual(from, localPort);
        return zelvConnect(Tunnel(from), &physical, &remote, &local, timeoutMs, mtu, completion,
                           context != nullptr ? context : &m_outcome[from]);
    }
    int Listen(int at, uint16_t port, int timeoutMs = 20000, int mtu = 0,
               ZelvCompletionFunction completion = &Completed, void* context = nullptr) {
        const ZelvEndpoint physical = Physical(at);
        ZelvEndpoint local = Virtual(at, port);
        return zelvListen(Tunnel(at), &physical, &local, nullptr, timeoutMs, mtu, completion,
                          context != nullptr ? context : &m_outcome[1 - at + 2]);
    }
    // An asynchronous outcome: -100 until the completion, then its value.
    struct Outcome {
        std::atomic<int> value{-100};
        std::atomic<int> calls{0};
    };
    static void Completed(void* context, int value) {
        auto* outcome = static_cast<Outcome*>(context);
        outcome->value = value;
        outcome->calls.fetch_add(1);
    }
    Outcome& ConnectOutcome(int side) { return m_outcome[side]; }
    Outcome& ListenOutcome(int side) { return m_outcome[1 - side + 2]; }

    // A listen on B's port and a connect from A to it, both completed; false when they do not complete.
    bool Establish(uint16_t port, int* client, int* server, int maxSteps = 200) {
        m_outcome[kA].value = -100;
        m_outcome[1 - kB + 2].value = -100;
        *server = Listen(kB, port);
        *client = Connect(kA, port);
        if (*server <= 0 || *client <= 0) return false;
        return RunUntil([&] { return ConnectOutcome(kA).value == 0 && ListenOutcome(kB).value == 0; }, maxSteps);
    }

    // ---- Link ----
    // Side i's next answers (1 busy, 2 failed) before its datagrams are queued again.
    void Script(int i, std::vector<int> answers) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_sides[i].script.assign(answers.begin(), answers.end());
    }
    void SetLoss(double loss) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_options.loss = loss;
    }
    void Capture(bool on) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_capture = on;
    }
    std::vector<std::vector<uint8_t>> Captured(int i) {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_sides[i].captured;
    }
    std::vector<int> BatchSizes(int i) {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_sides[i].batchSizes;
    }
    std::vector<ZelvEndpoint> Endpoints(int i) {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_sides[i].endpoints;
    }
    void ClearCaptured() {
        std::lock_guard<std::mutex> hold(m_mutex);
        for (Side& side : m_sides) side.captured.clear();
    }
    size_t Queued() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_queue[0].size() + m_queue[1].size();
    }
    // Threaded mode: waits (on the real clock, at most limit) until every datagram queued so far, and every
    // answer to one, has reached its tunnel.
    bool WaitDelivered(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit,
                                  [&] { return m_queue[0].empty() && m_queue[1].empty() && m_delivering == 0; });
    }
    // Drops what is queued (nothing delivered).
    void DropQueued() {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_queue[0].clear();
        m_queue[1].clear();
    }

    // Manual mode: the datagrams queued now reach their tunnels, then one tick of 10 ms passes.
    void Step() {
        DeliverQueued();
        m_clock->Advance(10);
        Library().Base().RunTicks(1);
    }
    void DeliverQueued() {
        std::deque<std::vector<uint8_t>> batch[2];
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            for (int i = 0; i < 2; ++i) batch[i].swap(m_queue[i]);
        }
        for (int i = 0; i < 2; ++i) Deliver(1 - i, batch[i]);
    }
    bool RunUntil(const std::function<bool()>& done, int maxSteps) {
        for (int i = 0; i < maxSteps; ++i) {
            if (done()) return true;
            Step();
        }
        return done();
    }
    // Steps until the clock reads at least ms later.
    void RunFor(uint64_t ms) {
        const uint64_t until = GetTickCount64() + ms;
        while (GetTickCount64() < until) Step();
    }

private:
    static int Send(void* context, const BYTE* datagram, int length, const ZelvEndpoint* endpoint) {
        auto* side = static_cast<Side*>(context);
        return side->pair->Queue(*side, datagram, length, *endpoint);
    }
    // Offers each datagram as Send would; a busy answer ends the call there.
    static int SendBatch(void* context, const ZelvDatagram* datagrams, int count, const ZelvEndpoint* endpoint) {
        auto* side = static_cast<Side*>(context);
        {
            std::lock_guard<std::mutex> hold(side->pair->m_mutex);
            side->batchSizes.push_back(count);
        }
        for (int i = 0; i < count; ++i) {
            if (side->pair->Queue(*side, datagrams[i].data, datagrams[i].length, *endpoint) == 1) return i;
        }
        return count;
    }
    void Deliver(int to, std::deque<std::vector<uint8_t>>& datagrams) {
        if (!m_options.batchInput) {
            for (auto& d : datagrams) zelvInput(Tunnel(to), d.data(), static_cast<int>(d.size()));
            return;
        }
        std::vector<ZelvDatagram> batch;
        for (auto& d : datagrams) batch.push_back({d.data(), static_cast<int>(d.size())});
        zelvInputBatch(Tunnel(to), batch.data(), static_cast<int>(batch.size()));
    }
    static int Mtu(void* context, const ZelvEndpoint*) {
        auto* side = static_cast<Side*>(context);
        side->mtuAsked.fetch_add(1);
        return side->pair->m_options.mtu;
    }

    int Queue(Side& side, const BYTE* datagram, int length, const ZelvEndpoint& endpoint) {
        side.sendCalls.fetch_add(1);
        std::lock_guard<std::mutex> hold(m_mutex);
        if (!side.script.empty()) {
            const int answer = side.script.front();
            side.script.pop_front();
            if (answer != 0) return answer;
        }
        side.endpoints.push_back(endpoint);
        std::vector<uint8_t> bytes(datagram, datagram + length);
        if (m_capture) side.captured.push_back(bytes);
        std::uniform_real_distribution<double> chance(0, 1);
        if (chance(m_random) < m_options.loss) return 0;
        auto& queue = m_queue[side.index];
        const bool duplicate = chance(m_random) < m_options.duplicate;
        if (!queue.empty() && chance(m_random) < m_options.reorder) {
            queue.insert(queue.end() - 1, bytes);
        } else {
            queue.push_back(bytes);
        }
        if (duplicate) queue.push_back(std::move(bytes));
        m_changed.notify_all();
        return 0;
    }

    void DeliveryLoop(int from) {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (m_running) {
            if (m_queue[from].empty()) {
                m_changed.wait(lock);
                continue;
            }
            std::deque<std::vector<uint8_t>> batch;
            batch.swap(m_queue[from]);
            ++m_delivering;
            lock.unlock();
            Deliver(1 - from, batch);
            lock.lock();
            --m_delivering;
            m_changed.notify_all();
        }
    }

    void StopDelivery() {
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_running = false;
        }
        m_changed.notify_all();
        for (std::thread& t : m_delivery)
            if (t.joinable()) t.join();
    }

    std::optional<vesku::test::FakeClock> m_clock;
    ZelvPairOptions m_options;
    std::mt19937 m_random;
    Side m_sides[2];
    Outcome m_outcome[4];
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::vector<uint8_t>> m_queue[2];  // by sender
    bool m_capture = false;
    bool m_running = false;
    int m_delivering = 0;  // delivery threads feeding a batch to a tunnel now
    std::thread m_delivery[2];
};

// A thread that runs a blocking call while the test's own thread steps the pair.
class ZelvCallThread {
public:
    template <class Fn>
    explicit ZelvCallThread(Fn fn)
        : m_thread([this, fn] {
              m_result = fn();
              m_done = true;
          }) {}
    ~ZelvCallThread() {
        if (m_thread.joinable()) m_thread.join();
    }
    bool Done() const { return m_done.load(); }
    int Result() {
        if (m_thread.joinable()) m_thread.join();
        return m_result;
    }

private:
    std::atomic<bool> m_done{false};
    int m_result = 0;
    std::thread m_thread;
};
