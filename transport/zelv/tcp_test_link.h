// Test harness of the TCP engine (tests and the fuzz target only; nothing of the product includes it).
//
// ZelvTestNode: one base (manual ticks unless threaded) and one engine, with the sockets a test opens.
// Its output hook acts as the datagram layer: a segment without a block, or whose block has no socket,
// is dropped (as the datagram output does), everything else goes to the node's sink.
// ZelvTestLink: joins two nodes. It queues packets (never delivering from inside the sender's output)
// and delivers them in link ticks with seeded loss, delay, reordering, duplication and an MTU.
// Deterministic mode: Step() runs one tick of each base, then the due packets, all on the calling
// thread, so a seed replays exactly. Threaded mode: the bases tick on their timer threads and a
// delivery thread moves packets; the queue has its own mutex.
// Segment helpers: craft a segment with checksum (Craft) and read a captured one (Parse).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "transport/zelv/tcp_checksum.h"
#include "transport/zelv/tcp_engine.h"
#include "transport/zelv/tcp_options.h"

struct ZelvCrafted {
    uint32_t source = 0x0A000002, destination = 0x0A000001;
    uint16_t sourcePort = 40000, destinationPort = 80;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint16_t window = 65535;
    std::vector<uint8_t> options;
    std::vector<uint8_t> data;
};

// The datagram of a crafted segment (IPv4 header, TCP header with a right checksum, data).
inline std::vector<uint8_t> ZelvCraft(const ZelvCrafted& c) {
    std::vector<uint8_t> options = c.options;
    while (options.size() % 4 != 0) options.push_back(0);
    const size_t tcpLength = 20 + options.size() + c.data.size();
    std::vector<uint8_t> p(20 + tcpLength, 0);
    auto put16 = [&](size_t at, uint16_t v) {
        p[at] = static_cast<uint8_t>(v >> 8);
        p[at + 1] = static_cast<uint8_t>(v);
    };
    auto put32 = [&](size_t at, uint32_t v) {
        put16(at, static_cast<uint16_t>(v >> 16));
        put16(at + 2, static_cast<uint16_t>(v));
    };
    p[0] = 0x45;
    put16(2, static_cast<uint16_t>(p.size()));
    p[9] = 6;
    put32(12, c.source);
    put32(16, c.destination);
    put16(20, c.sourcePort);
    put16(22, c.destinationPort);
    put32(24, c.seq);
    put32(28, c.ack);
    p[32] = static_cast<uint8_t>(((20 + options.size()) / 4) << 4);
    p[33] = c.flags;
    put16(34, c.window);
    std::copy(options.begin(), options.end(), p.begin() + 40);
    std::copy(c.data.begin(), c.data.end(), p.begin() + 40 + static_cast<long>(options.size()));
    put16(36, ZelvTcpChecksum(c.source, c.destination, p.data() + 20, tcpLength));
    return p;
}

struct ZelvParsed {
    uint32_t source = 0, destination = 0;
    uint16_t sourcePort = 0, destinationPort = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint16_t window = 0;
    std::vector<uint8_t> options;  // raw option bytes
    ZelvTcpOptions parsed;
    size_t dataLength = 0;
    std::vector<uint8_t> data;
    bool checksumOk = false;
    uint8_t ttl = 0;
};

inline ZelvParsed ZelvParse(const std::vector<uint8_t>& p) {
    ZelvParsed s;
    auto get16 = [&](size_t at) { return static_cast<uint16_t>((p[at] << 8) | p[at + 1]); };
    auto get32 = [&](size_t at) { return (uint32_t{get16(at)} << 16) | get16(at + 2); };
    if (p.size() < 40) return s;
    s.ttl = p[8];
    s.source = get32(12);
    s.destination = get32(16);
    s.sourcePort = get16(20);
    s.destinationPort = get16(22);
    s.seq = get32(24);
    s.ack = get32(28);
    s.flags = p[33];
    s.window = get16(34);
    const size_t offset = size_t{static_cast<uint8_t>(p[32] >> 4)} * 4;
    s.options.assign(p.begin() + 40, p.begin() + 20 + static_cast<long>(offset));
    ZelvParseOptions(s.options.data(), s.options.size(), (s.flags & kThSyn) != 0, true, &s.parsed);
    s.data.assign(p.begin() + 20 + static_cast<long>(offset), p.end());
    s.dataLength = s.data.size();
    s.checksumOk = ZelvTcpChecksum(s.source, s.destination, p.data() + 20, p.size() - 20) == 0;
    return s;
}

class ZelvTestNode {
public:
    // Where segments the datagram layer would send go (called under the engine's locks).
    using Sink = void (*)(void* context, std::vector<uint8_t>&& packet);

    // chunkSize 0: the smallest the base allows (4 × the buffer size).
    explicit ZelvTestNode(bool threaded = false, uint32_t bufferSize = 0x80000, uint32_t chunkSize = 0x400000)
        : base(ZelvBaseOptions{.bufferSize = bufferSize, .chunkSize = chunkSize, .manualTicks = !threaded}) {}
    ~ZelvTestNode() {
        engine.reset();
        sockets.clear();
        if (tunnel) base.RemoveTunnel();
    }

    bool Init() {
        if (!base.Init()) return false;
        engine = std::make_unique<ZelvTcpEngine>(base);
        engine->Init(&ZelvTestNode::Hook, this);
        base.AddTunnel();
        tunnel = true;
        return true;
    }

    ZelvSocket* NewSocket() {
        sockets.push_back(base.NewSocket());
        return sockets.back().get();
    }

    static void Hook(void* context, ZelvPacketBuffer* chain, ZelvPcb* pcb) {
        auto* node = static_cast<ZelvTestNode*>(context);
        std::vector<uint8_t> bytes(ZelvChainLength(chain));
        ZelvChainCopyOut(chain, 0, bytes.size(), bytes.data());
        node->base.Pool().FreeChain(chain);
        if (pcb == nullptr || pcb->socket == nullptr) {
            node->unsent.fetch_add(1);
            if (node->keepUnsent) node->unsentPackets.push_back(std::move(bytes));
            return;
        }
        if (node->sink != nullptr) node->sink(node->sinkContext, std::move(bytes));
    }

    void Deliver(const std::vector<uint8_t>& packet, bool verify = true) {
        ZelvPacketBuffer* chain = ZelvChainFromBytes(base.Pool(), packet.data(), packet.size());
        if (chain != nullptr) engine->Input(chain, 20, verify);
    }

    ZelvBase base;
    std::vector<std::unique_ptr<ZelvSocket>> sockets;
    std::unique_ptr<ZelvTcpEngine> engine;
    bool tunnel = false;
    Sink sink = nullptr;
    void* sinkContext = nullptr;
    std::atomic<int> unsent{0};
    bool keepUnsent = false;
    std::vector<std::vector<uint8_t>> unsentPackets;
};

// One engine, its segments captured.
struct ZelvCapture {
    explicit ZelvCapture(uint32_t bufferSize = 0x80000, uint32_t chunkSize = 0x400000)
        : node(false, bufferSize, chunkSize) {}
    ZelvTestNode node;
    std::vector<std::vector<uint8_t>> sent;

    bool Init() {
        node.sink = [](void* self, std::vector<uint8_t>&& p) {
            static_cast<ZelvCapture*>(self)->sent.push_back(std::move(p));
        };
        node.sinkContext = this;
        return node.Init();
    }
    std::vector<ZelvParsed> Take() {
        std::vector<ZelvParsed> out;
        for (const auto& p : sent) out.push_back(ZelvParse(p));
        sent.clear();
        return out;
    }
    void Ticks(int n) { node.base.RunTicks(n); }
};

struct ZelvLinkOptions {
    uint32_t seed = 1;
    double loss = 0, reorder = 0, duplicate = 0;
    uint32_t delay = 1;  // link ticks
    size_t mtu = 1388;
};

class ZelvTestLink {
public:
    ZelvTestLink(ZelvTestNode& a, ZelvTestNode& b, const ZelvLinkOptions& options)
        : m_nodes{&a, &b}, m_options(options), m_random(options.seed) {
        m_ends[0] = {this, 1};
        m_ends[1] = {this, 0};
        a.sink = &ZelvTestLink::Enqueue;
        a.sinkContext = &m_ends[0];
        b.sink = &ZelvTestLink::Enqueue;
        b.sinkContext = &m_ends[1];
    }
    ~ZelvTestLink() { StopThread(); }

    // Every packet dropped while set (a blackout).
    void SetBlackout(bool on) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_blackout = on;
    }
    void SetLoss(double loss) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_options.loss = loss;
    }
    // Scripted loss: asked for every packet (to: 0 = node a, 1 = node b) before the seeded draws; true
    // drops it. Deterministic mode only.
    std::function<bool(int to, const std::vector<uint8_t>& bytes)> dropIf;

    // Deterministic step: one tick of each base, then the packets now due.
    void Step() {
        m_nodes[0]->base.RunTicks(1);
        m_nodes[1]->base.RunTicks(1);
        ++m_now;
        DeliverDue();
    }

    void DeliverDue() {
        for (;;) {
            Packet packet;
            {
                std::lock_guard<std::mutex> hold(m_mutex);
                if (m_queue.empty() || m_queue.front().due > m_now) return;
                std::pop_heap(m_queue.begin(), m_queue.end(), Later);
                packet = std::move(m_queue.back());
                m_queue.pop_back();
            }
            m_nodes[packet.to]->Deliver(packet.bytes);
            ++delivered;
        }
    }

    // Threaded mode: a thread advancing link time by 1 ms-ish polls (no sleeping in tests: it waits on
    // the queue's condition with the bases ticking on their own threads).
    void StartThread() {
        m_running = true;
        m_thread = std::thread([this] {
            while (m_running.load()) {
                {
                    std::unique_lock<std::mutex> lock(m_mutex);
                    m_wake.wait(lock, [&] { return !m_queue.empty() || !m_running.load(); });
                    m_now = std::max(m_now, m_queue.empty() ? m_now : m_queue.front().due);
                }
                DeliverDue();
            }
        });
    }
    void StopThread() {
        if (!m_thread.joinable()) return;
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_running = false;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    uint64_t delivered = 0;
    uint64_t dropped = 0;

private:
    struct Packet {
        std::vector<uint8_t> bytes;
        uint64_t due = 0;
        uint64_t order = 0;
        int to = 0;
    };
    struct End {
        ZelvTestLink* link;
        int to;
    };
    static bool Later(const Packet& a, const Packet& b) { return a.due != b.due ? a.due > b.due : a.order > b.order; }

    static void Enqueue(void* context, std::vector<uint8_t>&& bytes) {
        auto* end = static_cast<End*>(context);
        end->link->Push(end->to, std::move(bytes));
    }

    void Push(int to, std::vector<uint8_t>&& bytes) {
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            std::uniform_real_distribution<double> unit(0.0, 1.0);
            const double lossDraw = unit(m_random), reorderDraw = unit(m_random), dupDraw = unit(m_random);
            const uint32_t extra = 1 + m_random() % 3;
            if (m_blackout || bytes.size() > m_options.mtu || lossDraw < m_options.loss ||
                (dropIf && dropIf(to, bytes))) {
                ++dropped;
                return;
            }
            uint64_t due = m_now + m_options.delay;
            if (reorderDraw < m_options.reorder) due += extra;
            const bool dup = dupDraw < m_options.duplicate;
            if (dup) {
                m_queue.push_back(Packet{bytes, due + 1, m_order++, to});
                std::push_heap(m_queue.begin(), m_queue.end(), Later);
            }
            m_queue.push_back(Packet{std::move(bytes), due, m_order++, to});
            std::push_heap(m_queue.begin(), m_queue.end(), Later);
        }
        m_wake.notify_all();
    }

    ZelvTestNode* m_nodes[2];
    End m_ends[2];
    ZelvLinkOptions m_options;
    std::mt19937 m_random;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<Packet> m_queue;
    uint64_t m_now = 0;
    uint64_t m_order = 0;
    bool m_blackout = false;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
};
