// The datagram layer between the TCP engine and the tunnels (docs/formats/zelv-datagram.md): the engine's
// IP output (header completion, the identification counter, checksums by the tunnel's mode, the exact-size
// copy, the send function's busy answer), the input of received datagrams, the tunnel MTU question, and
// the datagram-size probe getZelvMTU.
#include <arpa/inet.h>
#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/sockets/socket.h"
#include "runtime/log/logger.h"
#include "transport/zelv/tcp_checksum.h"
#include "transport/zelv/zelv_library.h"

namespace {

ZelvConnectionRecord* ConnectionOf(ZelvPcb* pcb) {
    if (pcb == nullptr || pcb->socket == nullptr) return nullptr;
    return static_cast<ZelvConnectionRecord*>(pcb->socket->connection);
}

void Put16(BYTE* p, uint16_t v) {
    p[0] = static_cast<BYTE>(v >> 8);
    p[1] = static_cast<BYTE>(v);
}

}  // namespace

void ZelvLibrary::OutputHook(void* self, ZelvPacketBuffer* chain, ZelvPcb* pcb) {
    auto* library = static_cast<ZelvLibrary*>(self);
    ZelvConnectionRecord* connection = ConnectionOf(pcb);
    // Answers to segments of no connection, and acknowledgements from time-wait after the socket went,
    // never leave.
    if (connection == nullptr || connection->tunnel->destroyed.load()) {
        library->m_base.Pool().FreeChain(chain);
        return;
    }
    library->SendDatagram(*connection, chain);
}

// The datagrams gathered on one thread while a BatchScope lives. Slots keep their storage from batch to
// batch, so a thread allocates only while its datagrams grow.
class ZelvLibrary::OutputBatch {
public:
    static constexpr int kSlots = 64;

    struct Slot {
        std::vector<BYTE> bytes;
        size_t length = 0;  // headroom, packet and tailroom
        std::shared_ptr<ZelvTunnelRecord> tunnel;
        ZelvEndpoint endpoint{};
    };

    ZelvLibrary* library = nullptr;
    int used = 0;
    Slot slots[kSlots];

    // The batch of a scope living on this thread, if any.
    static OutputBatch*& Current() {
        thread_local OutputBatch* current = nullptr;
        return current;
    }
    static OutputBatch& OfThisThread() {
        thread_local OutputBatch batch;
        return batch;
    }
};

ZelvLibrary::BatchScope::BatchScope(ZelvLibrary& library) : m_library(library), m_tcp(&library.m_base.tcp) {
    if (OutputBatch::Current() != nullptr) return;
    m_batch = &OutputBatch::OfThisThread();
    m_batch->library = &library;
    OutputBatch::Current() = m_batch;
}

ZelvLibrary::BatchScope::~BatchScope() {
    if (m_batch == nullptr) return;
    // Still under "tcp": the datagrams leave in the engine's order, before any other thread sends.
    m_library.Flush(*m_batch);
    OutputBatch::Current() = nullptr;
}

void ZelvLibrary::BuildDatagram(const ZelvTunnelRecord& tunnel, size_t length, BYTE* out) {
    BYTE* p = out + tunnel.headroom;
    if (tunnel.headroom > 0) std::memset(out, 0, tunnel.headroom);
    if (tunnel.tailroom > 0) std::memset(p + length, 0, tunnel.tailroom);

    p[0] = 0x45;
    p[1] = 0;
    Put16(p + 2, static_cast<uint16_t>(length));
    Put16(p + 4, static_cast<uint16_t>(m_identification.fetch_add(1) + 1));
    p[6] = 0;
    p[9] = 6;
    p[10] = p[11] = 0;
    if (tunnel.hostChecksums) {
        p[7] = 0;
        Put16(p + 10, ZelvInternetChecksum(p, 20));  // the engine filled the TCP checksum
    } else {
        p[7] = 0x80;
        p[36] = p[37] = 0;
        Put16(p + 10, ZelvInternetChecksum(p, length));
    }
}

void ZelvLibrary::SendDatagram(ZelvConnectionRecord& connection, ZelvPacketBuffer* chain) {
    SendDatagram(connection, ZelvChainLength(chain),
                 [&](BYTE* p) { ZelvChainCopyOut(chain, 0, ZelvChainLength(chain), p); });
    m_base.Pool().FreeChain(chain);
}

template <class Fill>
void ZelvLibrary::SendDatagram(ZelvConnectionRecord& connection, size_t length, const Fill& fill) {
    const ZelvTunnelRecord& tunnel = *connection.tunnel;
    const size_t total = tunnel.headroom + length + tunnel.tailroom;
    if (length < 40) return;
    OutputBatch* batch = OutputBatch::Current();
    if (batch != nullptr && batch->library == this) {
        if (batch->used == OutputBatch::kSlots) Flush(*batch);
        OutputBatch::Slot& slot = batch->slots[batch->used];
        if (slot.bytes.size() < total) slot.bytes.resize(total);
        fill(slot.bytes.data() + tunnel.headroom);
        BuildDatagram(tunnel, length, slot.bytes.data());
        slot.length = total;
        slot.tunnel = connection.tunnel;
        slot.endpoint = connection.physical;
        ++batch->used;
        return;
    }
    auto* buffer = static_cast<BYTE*>(std::malloc(total));
    if (buffer == nullptr) return;
    fill(buffer + tunnel.headroom);
    BuildDatagram(tunnel, length, buffer);
    int answer = 0;
    while ((answer = tunnel.send(tunnel.context, buffer, static_cast<int>(total), &connection.physical)) == 1) {
        sched_yield();
    }
    // 0 sent, 2 lost: TCP's retransmission repairs what is lost.
    std::free(buffer);
}

namespace {

// The room handed to the engine for the segment it is writing (one at a time on a thread, under "tcp").
struct Reservation {
    BYTE* datagram = nullptr;  // headroom first
    ZelvConnectionRecord* connection = nullptr;
    bool batched = false;
};
thread_local Reservation t_reservation;

}  // namespace

uint8_t* ZelvLibrary::ReservePacket(void* self, size_t length, ZelvPcb* pcb) {
    auto* library = static_cast<ZelvLibrary*>(self);
    ZelvConnectionRecord* connection = ConnectionOf(pcb);
    // Answers to segments of no connection, and acknowledgements from time-wait after the socket went,
    // never leave.
    if (connection == nullptr || connection->tunnel->destroyed.load() || length < 40) return nullptr;
    const ZelvTunnelRecord& tunnel = *connection->tunnel;
    const size_t total = tunnel.headroom + length + tunnel.tailroom;
    Reservation& r = t_reservation;
    r.connection = connection;
    OutputBatch* batch = OutputBatch::Current();
    r.batched = batch != nullptr && batch->library == library;
    if (r.batched) {
        if (batch->used == OutputBatch::kSlots) library->Flush(*batch);
        OutputBatch::Slot& slot = batch->slots[batch->used];
        if (slot.bytes.size() < total) slot.bytes.resize(total);
        r.datagram = slot.bytes.data();
    } else {
        // Outside a batch the datagram is an exact-size copy of its own, as the send function may keep
        // nothing of it.
        r.datagram = static_cast<BYTE*>(std::malloc(total));
        if (r.datagram == nullptr) return nullptr;
    }
    return r.datagram + tunnel.headroom;
}

void ZelvLibrary::SendPacket(void* self, uint8_t* packet, size_t length, ZelvPcb*) {
    auto* library = static_cast<ZelvLibrary*>(self);
    Reservation r = t_reservation;
    t_reservation = Reservation{};
    if (r.datagram == nullptr || packet == nullptr) return;
    ZelvConnectionRecord& connection = *r.connection;
    const ZelvTunnelRecord& tunnel = *connection.tunnel;
    if (length == 0) {
        if (!r.batched) std::free(r.datagram);
        return;
    }
    const size_t total = tunnel.headroom + length + tunnel.tailroom;
    library->BuildDatagram(tunnel, length, r.datagram);
    if (r.batched) {
        OutputBatch& batch = *OutputBatch::Current();
        OutputBatch::Slot& slot = batch.slots[batch.used];
        slot.length = total;
        slot.tunnel = connection.tunnel;
        slot.endpoint = connection.physical;
        ++batch.used;
        return;
    }
    while (tunnel.send(tunnel.context, r.datagram, static_cast<int>(total), &connection.physical) == 1) sched_yield();
    // 0 sent, 2 lost: TCP's retransmission repairs what is lost.
    std::free(r.datagram);
}

void ZelvLibrary::Flush(OutputBatch& batch) {
    ZelvDatagram datagrams[OutputBatch::kSlots];
    for (int first = 0; first < batch.used;) {
        // A run of datagrams for one tunnel and endpoint goes to one call.
        OutputBatch::Slot& head = batch.slots[first];
        const ZelvTunnelRecord& tunnel = *head.tunnel;
        int end = first;
        for (; end < batch.used; ++end) {
            const OutputBatch::Slot& slot = batch.slots[end];
            if (slot.tunnel != head.tunnel || slot.endpoint.address != head.endpoint.address ||
                slot.endpoint.port != head.endpoint.port)
                break;
            datagrams[end - first] = ZelvDatagram{slot.bytes.data(), static_cast<int>(slot.length)};
        }
        const int count = end - first;
        const ZelvSendBatchFunction sendBatch = tunnel.sendBatch.load();
        // A destroyed tunnel's functions are its owner's again: what it would have sent is lost.
        for (int done = 0; done < count && !tunnel.destroyed.load();) {
            if (sendBatch != nullptr) {
                const int taken = sendBatch(tunnel.context, datagrams + done, count - done, &head.endpoint);
                if (taken < 0 || taken > count - done) break;
                done += taken;
            } else if (tunnel.send(tunnel.context, datagrams[done].data, datagrams[done].length, &head.endpoint) != 1) {
                ++done;
                continue;
            }
            if (done < count) sched_yield();  // the carrier is momentarily full
        }
        for (int i = first; i < end; ++i) batch.slots[i].tunnel.reset();
        first = end;
    }
    batch.used = 0;
}

uint32_t ZelvLibrary::MtuHook(void*, ZelvPcb* pcb) {
    ZelvConnectionRecord* connection = ConnectionOf(pcb);
    if (connection == nullptr || connection->tunnel->destroyed.load()) return 0;
    const ZelvTunnelRecord& tunnel = *connection->tunnel;
    const int mtu = tunnel.mtu(tunnel.context, &connection->physical);
    connection->mtu = mtu > 40 ? static_cast<uint32_t>(mtu) : 0;
    return connection->mtu;
}

void ZelvLibrary::Input(int tunnelId, const BYTE* datagram, int length) {
    ZelvBase::Call call(m_base);
    std::shared_ptr<ZelvTunnelRecord> tunnel = FindTunnel(tunnelId);
    if (tunnel == nullptr) return;
    InputOne(*tunnel, datagram, length);
    if (!tunnel->hostChecksums) CompleteOpens();
}

void ZelvLibrary::InputBatch(int tunnelId, const ZelvDatagram* datagrams, int count) {
    ZelvBase::Call call(m_base);
    // The tunnel is looked up before "tcp" is taken: the library lock comes first.
    std::shared_ptr<ZelvTunnelRecord> tunnel = FindTunnel(tunnelId);
    if (tunnel == nullptr || datagrams == nullptr) return;
    {
        BatchScope batch(*this);
        for (int i = 0; i < count; ++i) InputOne(*tunnel, datagrams[i].data, datagrams[i].length);
    }
    // The completion walk takes the library lock, so it waits until "tcp" is given back.
    if (!tunnel->hostChecksums) CompleteOpens();
}

void ZelvLibrary::InputOne(const ZelvTunnelRecord& tunnel, const BYTE* datagram, int length) {
    if (datagram == nullptr || length < 40 || datagram[9] != 6) return;
    const auto size = static_cast<size_t>(length);
    if (!tunnel.hostChecksums && ((datagram[7] & 0x80) != 0 || datagram[10] != 0 || datagram[11] != 0)) {
        // The whole datagram sums with its checksum field as 0, as the sender computed it.
        uint32_t sum = ZelvChecksumAdd(0, datagram, 10);
        sum = ZelvChecksumAdd(sum, datagram + 12, size - 12);
        const uint16_t expected = static_cast<uint16_t>(datagram[10] << 8 | datagram[11]);
        if (ZelvChecksumFinish(sum) != expected) return;
    }
    // Read in place: the engine copies only the data it keeps.
    m_engine->InputPacket(datagram, size, tunnel.hostChecksums);
}

// ---- The datagram-size probe ----

namespace {

template <class... Args>
void ProbeLog(int level, JUXFormatStringA<std::type_identity_t<Args>...> format, const Args&... args) {
    JUXLogA<Args...>(JUXMainLogger.load(std::memory_order_acquire), level, "NetUtils", "getZelvMTU", format, args...);
}

namespace ws = vesku::platform::winsock;

constexpr int kFallback = 1188;
constexpr int kOverhead = 84;  // IPv4 and UDP of the carrier, and what the tunnel's own framing may need

}  // namespace

int getZelvMTU(uint32_t address, uint16_t port) {
    const SOCKET s = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        ProbeLog(JUX_LOG_ERROR, "cannot create temporary UDP socket");
        return kFallback;
    }
    const DWORD on = 1;
    if (ws::setsockopt(s, IPPROTO_IP, IP_DONTFRAGMENT, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        ProbeLog(JUX_LOG_ERROR, "failed to set DF (%d), returning %d", WSAGetLastError(), kFallback);
        closesocket(s);
        return kFallback;
    }
    // The probes end at the first router: what is measured is what the local path lets leave whole.
    const int ttl = 1;
    if (ws::setsockopt(s, IPPROTO_IP, IP_TTL, reinterpret_cast<const char*>(&ttl), sizeof ttl) != 0)
        ProbeLog(JUX_LOG_ERROR, "failed to set TTL to 1");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = port;
    static const char zeros[1473] = {};
    int low = 340, high = 1473, best = 0, size = 1472;
    for (;;) {
        const int sent = ws::sendto(s, zeros, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (sent == size) {
            ProbeLog(JUX_LOG_DEBUG, "sendto succeeded at %d", size);
            best = size;
            low = size + 1;
        } else {
            const int error = WSAGetLastError();
            if (sent != SOCKET_ERROR || error != WSAEMSGSIZE) {
                ProbeLog(JUX_LOG_ERROR, "sendto returned %d for %d bytes, gle is %d", sent, size, error);
                if (best == 0) best = 1272;
                break;
            }
            ProbeLog(JUX_LOG_DEBUG, "sendto failed at %d", size);
            high = size - 1;
        }
        if (high <= low) break;
        size = (low + high) / 2;
    }
    if (best == 0) best = low;
    const int result = best - kOverhead;
    ProbeLog(JUX_LOG_DEBUG, "returning %d", result);
    closesocket(s);
    return result;
}
