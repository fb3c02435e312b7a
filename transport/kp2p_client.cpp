// The KP2P client (model, threads and locks: kp2p_client.h).
#include "transport/kp2p_client.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <variant>

#include "platform/base/handle.h"
#include "platform/base/multi_wait.h"
#include "platform/sockets/socket.h"
#include "runtime/log/logger.h"
#include "runtime/net/proxy/inet_proxy.h"
#include "runtime/net/tcp_socket.h"
#include "runtime/system/error.h"
#include "transport/zelv/zelv_connection.h"

namespace {

namespace ws = vesku::platform::winsock;

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

// IPv4 addresses travel as host-order numbers inside the client (192.168.1.20 is 0xC0A80114).
JUXSocketAddress AddressOf(uint32_t hostOrder) {
    JUXSocketAddress address{};
    // Each shift brings one octet to the low eight bits and the cast drops the rest: 0xC0A80114 >>
    // 24 is 0xC0 = 192, >> 16 leaves 0xA8 = 168, >> 8 leaves 0x01 and the number itself 0x14 = 20.
    // NumberOf is the inverse.
    address.bytes[0] = BYTE(hostOrder >> 24);
    address.bytes[1] = BYTE(hostOrder >> 16);
    address.bytes[2] = BYTE(hostOrder >> 8);
    address.bytes[3] = BYTE(hostOrder);
    return address;
}

// 0 for anything but IPv4.
uint32_t NumberOf(const JUXSocketAddress& address) {
    if (address.ipv6) return 0;
    return (uint32_t(address.bytes[0]) << 24) | (uint32_t(address.bytes[1]) << 16) | (uint32_t(address.bytes[2]) << 8) |
           uint32_t(address.bytes[3]);
}

// Swaps the two bytes whatever the host's order, so it fits a little-endian host: port 443 is
// 0x01BB, is read from network order as 0xBB01 and comes back as 0x01BB. The outer cast drops the
// bits the left shift pushes past 16.
uint16_t FromNetwork16(uint16_t value) { return uint16_t((value >> 8) | (value << 8)); }

// The address in a network-order u32 as the ZELV library passes it.
JUXSocketAddress AddressOfNetwork(uint32_t networkOrder) {
    JUXSocketAddress address{};
    // Copied, not shifted: a network-order value already has its first octet first in memory.
    // Passing such a value to AddressOf would reverse the address on a little-endian host.
    memcpy(address.bytes, &networkOrder, 4);
    return address;
}

// Returned by value: the temporary lives until the end of the full expression, so Text(x).CStr()
// is valid as an argument of a Log call but must not be kept beyond it.
TJUXStringA Text(uint32_t hostOrder) { return JUXAddressToStringA(AddressOf(hostOrder)); }

// A poll with no wait. A null handle counts as ended, so a helper whose thread was not started can
// be deleted without waiting.
bool ThreadEnded(const CJUXThread& thread) {
    const HANDLE handle = thread.Handle();
    return handle == nullptr || WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
}

// Waits without limit, so whoever calls it must first have made the thread's blocking call return.
// A thread that joined itself would hang.
void Join(const CJUXThread& thread) {
    if (const HANDLE handle = thread.Handle()) WaitForSingleObject(handle, INFINITE);
}

}  // namespace

// ---- CTCPSockHandler ----

CTCPSockHandler::CTCPSockHandler(bool raw, CJUXTCPSocket* socket, ITCPSockHandlerCB* callback, const KP2PTcpId& id,
                                 const JUXSocketAddress& target, uint16_t port)
    : CJUXThread("CTCPSockHandler"),
      m_raw(raw),
      m_accept(JUXAddressEquals(target, kJUXAddressNone4)),
      m_socket(socket),
      m_callback(callback),
      m_id(id),
      m_target(target),
      m_port(port) {}

// The flag goes up before the abort, so the thread that wakes finds it set and makes no report.
// m_socket is only borrowed from the client's tables and is not deleted here; the handler must
// therefore go before its socket does.
CTCPSockHandler::~CTCPSockHandler() {
    if (!Ended()) {
        m_stop = true;
        // Wakes a blocked accept or connect; a connect that finished leaves its socket alone.
        if (Working()) m_socket->Abort(u"Stopped.");
        // The client deletes handlers while it holds m_stateLock, so nothing the handler's thread
        // calls may take that lock: the two would wait for each other. OnTCPAccepted and
        // OnTCPConnectResult keep to this.
        Join(*this);
    }
    // Connections nobody took with TakeAccepted still belong to the handler. The thread has ended
    // here, so the map is read without m_lock.
    for (auto& [second, socket] : m_accepted) delete socket;
}

bool CTCPSockHandler::Ended() { return ThreadEnded(*this); }

// An accepting handler works for as long as its thread runs; a connecting one only until Run
// clears m_connecting, which happens before its report. Between the two it is not working but has
// not ended either, and OnTcpTunnel relies on that difference.
bool CTCPSockHandler::Working() { return m_accept ? !Ended() : m_connecting.load(std::memory_order_acquire); }

void CTCPSockHandler::Run() {
    if (!m_accept) {
        // A raw connect goes straight to the target: the hole in the NAT is made for this address pair.
        if (m_raw) m_socket->SetProxy(nullptr);
        const bool connected = !m_stop && m_socket->Connect(m_target, m_port);
        // Cleared before the report goes out: the server may answer the report with a TCP tunnel
        // message at once, and OnTcpTunnel would fail that attempt if the handler still looked
        // busy with the socket.
        m_connecting.store(false, std::memory_order_release);
        // 1 is connected, 255 failed. A handler being stopped stays silent, since its socket is
        // about to be closed or the whole client is going down.
        if (!m_stop) m_callback->OnTCPConnectResult(m_id, connected ? 1 : 255);
        return;
    }
    while (!m_stop) {
        CJUXTCPSocket* accepted = m_socket->Accept();
        // An accept that failed or was aborted ends the loop. The connections accepted so far stay
        // in m_accepted for TakeAccepted.
        if (accepted == nullptr) return;
        // Held from before the report until the socket is in the map. The server can order the new
        // connection as soon as it hears of it, and TakeAccepted then waits here instead of
        // finding nothing.
        std::lock_guard guard(m_lock);
        // A stop may have come between the accept and the lock. The server has not been told of
        // this connection yet, so it can simply be dropped.
        if (m_stop) {
            delete accepted;
            return;
        }
        const uint32_t second = m_callback->OnTCPAccepted(m_id, accepted->PeerAddress(), accepted->PeerPort());
        // A new id gets a null slot, and deleting null does nothing. An id that comes round again
        // after the counter wrapped replaces the older connection instead of leaking it.
        CJUXTCPSocket*& slot = m_accepted[second];
        delete slot;
        slot = accepted;
    }
}

// Ownership passes to the caller. An unknown id, or one already taken, gives null, so the same
// connection cannot be handed out twice.
CJUXTCPSocket* CTCPSockHandler::TakeAccepted(uint32_t second) {
    std::lock_guard guard(m_lock);
    auto found = m_accepted.find(second);
    if (found == m_accepted.end()) return nullptr;
    CJUXTCPSocket* socket = found->second;
    m_accepted.erase(found);
    return socket;
}

// ---- CZELVConnector ----

CZELVConnector::CZELVConnector(IZELVConnectorCB* callback, uint64_t clientId, CJUXZELVTunnel* tunnel,
                               const JUXSocketAddress& real, uint16_t realPort, const JUXSocketAddress& localVirtual,
                               uint16_t localVirtualPort, const JUXSocketAddress& remoteVirtual,
                               uint16_t remoteVirtualPort)
    : CJUXThread("CZELVConnector"),
      m_callback(callback),
      m_clientId(clientId),
      m_tunnel(tunnel),
      m_real(real),
      m_localVirtual(localVirtual),
      m_remoteVirtual(remoteVirtual),
      m_realPort(realPort),
      m_localVirtualPort(localVirtualPort),
      m_remoteVirtualPort(remoteVirtualPort) {}

CZELVConnector::~CZELVConnector() {
    {
        // Under the lock there are two cases: Run has published its connection, which is aborted
        // here, or it has not and will see m_aborted. Run withdraws the pointer under the same
        // lock, so it is never stale here. The lock must be released before the join, because Run
        // needs it to finish.
        std::lock_guard guard(m_lock);
        m_aborted = true;
        if (m_connection != nullptr) m_connection->Abort(u"Stopped.");
    }
    Join(*this);
}

bool CZELVConnector::Ended() { return ThreadEnded(*this); }

// Reports exactly once per run, with a connection or with null, so the engine learns the outcome
// of an aborted attempt too.
void CZELVConnector::Run() {
    auto connection = std::make_unique<CJUXZELVConnection>();
    {
        std::lock_guard guard(m_lock);
        if (m_aborted) {
            m_callback->OnZELVConnectorResult(m_clientId, nullptr);
            return;
        }
        // Lent to the destructor only for the time of the blocking open, so that it can abort it;
        // the unique_ptr above stays the owner.
        m_connection = connection.get();
    }
    // No remote address and no remote port mean listen. OnZelvTunnel passes this pair when the
    // other client's id is the larger one.
    const bool listen = JUXAddressEquals(m_remoteVirtual, kJUXAddressNone4) && m_remoteVirtualPort == 0;
    bool opened = listen ? connection->Listen(m_real, m_tunnel, m_realPort, m_localVirtual, m_localVirtualPort)
                         : connection->Connect(m_real, m_tunnel, m_realPort, m_remoteVirtual, m_remoteVirtualPort,
                                               m_localVirtual, m_localVirtualPort);
    {
        std::lock_guard guard(m_lock);
        m_connection = nullptr;
        // An abort that came as the open finished leaves nothing worth handing on.
        if (m_aborted) opened = false;
    }
    // Deleted before the report, so that release() yields null for a failed or aborted open.
    // Otherwise release() gives the connection to the receiver of the result.
    if (!opened) connection.reset();
    m_callback->OnZELVConnectorResult(m_clientId, connection.release());
}

// ---- CJUXKP2PClient ----

CJUXKP2PClient::CJUXKP2PClient(IJUXKP2PClientCB* callback) : CJUXThread("CJUXKP2PClient"), m_callback(callback) {
    // Byte 8 of every ZELV datagram becomes 0, which tells them from KP2P packets (OnDatagram).
    zelvDefaultTTL = 0;
    SetSocketStream(&m_udp, 0);
    // One block for the whole batch: slot i starts at i * kDatagramSize, so slot 2 begins after
    // two full datagrams. The slots keep raw pointers into it, so the vector must not be resized
    // later.
    m_receiveBytes.resize(size_t{CJUXUDPSocket::kBatchSize} * CJUXUDPSocket::kDatagramSize);
    for (int i = 0; i < CJUXUDPSocket::kBatchSize; ++i)
        m_slots[i].bytes = m_receiveBytes.data() + size_t(i) * CJUXUDPSocket::kDatagramSize;
}

CJUXKP2PClient::~CJUXKP2PClient() { Stop(); }

void CJUXKP2PClient::Log(int level, const char* format, ...) {
    char subTag[sizeof(m_subTag)];
    {
        // SetupSocket rewrites the tag at every bind while other threads log. The copy keeps the
        // lock short and out of the formatting.
        std::lock_guard guard(m_tagLock);
        memcpy(subTag, m_subTag, sizeof(subTag));
    }
    char message[512];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 511 characters and still terminated. The result is passed on as an
    // argument of "%s", so a percent sign in it is not read as a format again.
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    JUXLogA(Logger(), level, "ConnLib", subTag, "%s", message);
}

DWORD CJUXKP2PClient::Start() {
    if (m_started) return JUX_E_ALREADY_INITIALIZED;
    if (m_callback == nullptr) return JUX_E_UNEXPECTED;
    // Reset here, before the thread exists: reset by the thread itself, a Stop that came before it ran
    // would be lost and Stop would wait for ever.
    m_stopEvent.Reset();
    {
        // A previous Stop set it to wake the thread: it holds again only with an address to listen on.
        CJUXLockGuard guard(&m_stateLock);
        if (JUXAddressEquals(m_requested, kJUXAddressNone4)) m_listenEvent.Reset();
    }
    if (!CJUXThread::Start()) return JUX_E_UNKNOWN;
    m_started = true;
    return 0;
}

// The stop event is set before the listen event: the thread that wakes from its wait for an
// address checks for a stop next and must find it. The abort ends a receive wait. Only then can
// the join return.
void CJUXKP2PClient::Stop() {
    Log(JUX_LOG_DEBUG, "Stopping P2P client...");
    m_stopEvent.Set();
    m_listenEvent.Set();
    m_udp.Abort(u"Stopping.");
    Join(*this);
    // Run leaves without closing anything when the stop finds it waiting for an address or for a
    // bind, so the tables and the tunnel are closed here as well. After the join the client's own
    // thread can no longer use them.
    CloseAll();
    m_started = false;
}

// Run, PausePing and the rebind waits all look at this one event, so it has to stay set until
// Start resets it.
bool CJUXKP2PClient::StopRequested() { return WaitForSingleObject(m_stopEvent.Handle(), 0) == WAIT_OBJECT_0; }

void CJUXKP2PClient::SetLocalAddress(const JUXSocketAddress& address, uint64_t clientId) {
    CJUXLockGuard guard(&m_stateLock);
    m_clientId = clientId;
    m_requested = address;
    // The abort leaves an error on the socket, which ends Run's receive loop; Run then closes
    // everything and binds to m_requested. Setting the bound address again keeps the socket and
    // its connections.
    if (!JUXAddressEquals(address, m_bound)) m_udp.Abort(u"Local address changed.");
    if (JUXAddressEquals(address, kJUXAddressNone4)) {
        // With no address Run must stop at its wait instead of binding; the event stays reset
        // until a real address arrives.
        m_listenEvent.Reset();
    } else {
        m_listenEvent.Set();
    }
}

void CJUXKP2PClient::TriggerDiscovery() { m_discoveryEvent.Set(); }

void CJUXKP2PClient::Run() {
    while (true) {
        Log(JUX_LOG_INFO, "Waiting for listen address...");
        m_addressWaits.fetch_add(1, std::memory_order_acq_rel);
        m_listenEvent.Wait(INFINITE);
        if (StopRequested()) return;

        Log(JUX_LOG_INFO, "Setup listening socket...");
        while (SetupSocket() != 0) {
            // Each try reads m_requested afresh, so an address set during the pause is used by the
            // next one. A false result means the pause was cut short by a stop.
            if (!vesku::platform::Pause(kRebindWaitMs, m_stopEvent.Handle())) return;
        }

        Log(JUX_LOG_INFO, "Listening.");
        // An abort from SetLocalAddress and a real socket failure look the same here: both leave
        // an error, end the loop and lead to a new bind.
        while (!StopRequested() && m_udp.GetLastError() == 0) {
            // Looked at once per pass, so a trigger set during the receive wait is served after
            // it, at most kReceivePollMs and one batch later.
            if (m_discoveryEvent.Wait(0) == 0) SendDiscoveryRequest();
            // The error is read again because the socket may have been aborted during the wait.
            if (m_udp.WaitAvailable(kReceivePollMs) && m_udp.GetLastError() == 0) {
                // Whatever is queued, up to a batch, in one call: a tunnel's segments come in bursts, and
                // one call and one pass through the engine per datagram would fall behind them.
                const int count = m_udp.RecvFromMany(m_slots, CJUXUDPSocket::kBatchSize);
                if (count < 0) break;
                OnDatagrams(m_slots, count);
            }
            CJUXLockGuard guard(&m_stateLock);
            // Done on every pass, with or without data, so ended helpers do not pile up on a quiet
            // socket.
            ReapLocked();
        }

        CloseAll();
        m_udp.Abort(u"Closing.");
        const uint64_t deadline = vesku::platform::DeadlineAfter(kRebindWaitMs);
        // The pause before the next round keeps a socket that fails at once from turning this loop
        // into a busy one; a stop ends it early.
        m_rebindWaits.fetch_add(1, std::memory_order_acq_rel);
        const HANDLE stop = m_stopEvent.Handle();
        if (vesku::platform::WaitForMultipleUntil(1, &stop, deadline) == WAIT_OBJECT_0) return;
    }
}

DWORD CJUXKP2PClient::SetupSocket() {
    CJUXLockGuard guard(&m_stateLock);
    bool bound;
    {
        // The tunnel's sends may run meanwhile; they see the old socket or the new one, never half of either.
        CJUXLockGuard send(&m_sendLock);
        // Taken inside m_stateLock, which sets the order: state lock first, send lock second. The
        // send functions take only the send lock.
        bound = m_udp.Bind(m_requested);
    }
    if (!bound) {
        const DWORD error = m_udp.GetLastError();
        // Run takes 0 for success, so a failed bind without a recorded error must still return
        // something else.
        return error != 0 ? error : JUX_E_UNEXPECTED;
    }
    // A peer's window of segments may arrive at once; what the system's default buffer cannot hold is
    // lost and waits for TCP's repair. Set past the stream's error recording: where the system refuses
    // the size, its own stays and the socket goes on.
    const int receiveBuffer = int(kReceiveBufferBytes);
    ws::setsockopt(m_udp.Handle(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
                   sizeof receiveBuffer);
    // Bind was given an address but no port, so the port is read back from the socket. The
    // discovery request reports this pair, and a non-zero m_boundPort is what OpenTCP and
    // ConnectTCP take as "bound".
    m_bound = m_udp.LocalAddress();
    m_boundPort = m_udp.LocalPort();
    {
        const TJUXStringA address = JUXAddressToStringA(m_bound);
        std::lock_guard tag(m_tagLock);
        snprintf(m_subTag, sizeof(m_subTag), "%s:%u", address.CStr(), unsigned(m_boundPort));
    }
    DestroyTunnel();
    SetSocketStream(&m_udp, 0);
    if (!CreateTunnel()) {
        // The socket is given up with the tunnel: the error makes Run pause and repeat the whole
        // setup.
        m_udp.Abort(u"No tunnel.");
        return JUX_E_UNKNOWN;
    }
    return 0;
}

void CJUXKP2PClient::FailSocketForTesting() { m_udp.Abort(u"Failed for a test."); }

uint16_t CJUXKP2PClient::BoundPort() {
    CJUXLockGuard guard(&m_stateLock);
    return m_boundPort;
}

JUXSocketAddress CJUXKP2PClient::BoundAddress() {
    CJUXLockGuard guard(&m_stateLock);
    return m_bound;
}

size_t CJUXKP2PClient::HelperCountForTesting() {
    CJUXLockGuard guard(&m_stateLock);
    return m_connectors.size() + m_handlers.size() + m_listeners.size() + m_sockets.size();
}

// The caller holds m_stateLock. Only helpers whose thread has ended are deleted, so no destructor
// waits here. The socket of a finished connect stays in m_sockets, where OnTcpTunnel or CloseTCP
// takes it.
void CJUXKP2PClient::ReapLocked() {
    for (auto it = m_connectors.begin(); it != m_connectors.end();) {
        if ((*it)->Ended()) {
            delete *it;
            it = m_connectors.erase(it);
        } else {
            ++it;
        }
    }
    // A listener's handler that ended (its accept failed) stays: the server may still take or close the
    // connections it accepted.
    for (auto it = m_handlers.begin(); it != m_handlers.end();) {
        if (!it->second->AcceptMode() && it->second->Ended()) {
            delete it->second;
            it = m_handlers.erase(it);
        } else {
            ++it;
        }
    }
}

// The order matters. Connectors open their connections on the tunnel, and handlers work on sockets
// that m_listeners and m_sockets own, so both kinds of helper are joined by their destructors
// before what they use is deleted. The tunnel goes last.
void CJUXKP2PClient::CloseAll() {
    CJUXLockGuard guard(&m_stateLock);
    for (CZELVConnector* connector : m_connectors) delete connector;
    m_connectors.clear();
    for (auto& [key, handler] : m_handlers) delete handler;
    m_handlers.clear();
    for (auto& [key, socket] : m_listeners) delete socket;
    m_listeners.clear();
    for (auto& [key, socket] : m_sockets) delete socket;
    m_sockets.clear();
    DestroyTunnel();
}

void CJUXKP2PClient::SendDiscoveryRequest() {
    uint32_t address;
    uint16_t port;
    {
        CJUXLockGuard guard(&m_stateLock);
        // Copied under the lock and sent after it, so the callback does not run while m_stateLock
        // is held.
        address = NumberOf(m_bound);
        port = m_boundPort;
    }
    Reply(KP2PWriteNatDiscoveryRequest(address, port));
}

// Called on the client's thread, on handler threads and by whoever delivers control messages, so
// the callback must cope with several threads at once.
void CJUXKP2PClient::Reply(const std::vector<BYTE>& packet) { m_callback->SendP2PData(packet.data(), packet.size()); }

uint32_t CJUXKP2PClient::NextTcpCounter() {
    uint32_t value;
    // Second half 0 asks this client to make a socket: no id of its own may have it.
    do {
        // The old value plus one: after 0xFFFFFFFF the sum wraps to 0, is refused, and the next
        // turn gives 1. Opened, connecting and accepted sockets all draw from this counter, so
        // their ids do not collide until it wraps.
        value = m_tcpCounter.fetch_add(1, std::memory_order_acq_rel) + 1;
    } while (value == 0);
    return value;
}

// ---- Datagrams ----

void CJUXKP2PClient::OnDatagrams(const JUXDatagramSlot* slots, int count) {
    // Holds pointers into the slots, not copies, so the slots must stay untouched until the batch
    // is handed over. Runs of ZELV datagrams are collected and flushed before any other datagram,
    // which keeps the order of arrival: ZELV, ZELV, ping, ZELV becomes a batch of two, the ping,
    // then a batch of one.
    ZelvDatagram zelv[CJUXUDPSocket::kBatchSize];
    int pending = 0;
    for (int i = 0; i < count && i < CJUXUDPSocket::kBatchSize; ++i) {
        const JUXDatagramSlot& slot = slots[i];
        // The length is tested first, because byte 8 exists only from nine bytes on. Shorter
        // datagrams fall through to OnDatagram, which drops them.
        if (slot.length > 8 && slot.bytes[8] == 0) {
            zelv[pending++] = {slot.bytes, int(slot.length)};
            continue;
        }
        if (pending > 0) zelvInputBatch(TunnelId(), zelv, pending);
        pending = 0;
        // An IPv6 peer is passed as address 0 and port 0, as the packets carry IPv4 numbers only.
        OnDatagram(slot.bytes, slot.length, NumberOf(slot.peer), slot.peer.ipv6 ? 0 : slot.peerPort);
    }
    if (pending > 0) zelvInputBatch(TunnelId(), zelv, pending);
}

void CJUXKP2PClient::OnDatagram(const BYTE* data, size_t length, uint32_t sourceAddress, uint16_t sourcePort) {
    if (length <= 8) return;
    if (data[8] == 0) {
        zelvInput(TunnelId(), data, int(length));
        return;
    }
    uint32_t pingId = 0;
    if (!KP2PReadPing(std::span<const BYTE>(data, length), &pingId)) return;
    Log(JUX_LOG_DEBUG, "ping received, id = %lu.", (unsigned long)pingId);
    // The answer goes through the callback, not back to the sender, and names the address and port
    // the ping was seen to come from.
    Reply(KP2PWritePingReceived(pingId, sourceAddress, sourcePort));
}

DWORD CJUXKP2PClient::SendDatagram(const JUXSocketAddress& address, const BYTE* bytes, DWORD length, uint16_t port,
                                   BYTE ttl) {
    // Held over the change of TTL, the send and the restore, so that no datagram of another thread
    // leaves with this one's TTL.
    CJUXLockGuard guard(&m_sendLock);
    // Nothing is sent before a bind: a send would make a socket of its own on a port the server never saw.
    if (m_udp.Handle() == INVALID_SOCKET) return JUX_E_STREAM_ABORTED;
    uint32_t previous = 0;
    // True only if the old TTL could be read and the new one set; only then is there something to
    // restore. A ttl of 0 keeps the socket's own.
    const bool changed =
        ttl != 0 && m_udp.GetOption(JUX_STREAM_OPT_TTL, &previous) && m_udp.SetOption(JUX_STREAM_OPT_TTL, ttl);
    // Sent past the stream's error recording: a datagram the system refuses (an unroutable or broadcast
    // address in a ping list) is lost alone, while a recorded error would close the socket whose port the
    // server has mapped.
    alignas(sockaddr_storage) BYTE system[kJUXSockaddrSize];
    JUXAddressToSockaddr(system, address, port);
    const int systemLength = address.ipv6 ? int(sizeof(sockaddr_in6)) : int(sizeof(sockaddr_in));
    DWORD error = 0;
    while (ws::sendto(m_udp.Handle(), reinterpret_cast<const char*>(bytes), int(length), 0,
                      reinterpret_cast<const sockaddr*>(system), systemLength) < 0) {
        const DWORD raw = DWORD(WSAGetLastError());
        // Answers to earlier datagrams, reported on this call: this one was not sent yet.
        if (raw == WSAECONNRESET || raw == WSAENETRESET || raw == WSAECONNREFUSED) continue;
        error = JUXMapSocketError(raw);
        Log(JUX_LOG_DEBUG, "UDP socket write failed, errorcode=%d: %s", int(raw), JUXGetErrorTextA(raw));
        break;
    }
    // Reached after a failed send too, since the break leaves only the loop.
    if (changed) m_udp.SetOption(JUX_STREAM_OPT_TTL, previous);
    return error;
}

DWORD CJUXKP2PClient::SendDatagram(const BYTE* data, DWORD length, uint32_t address, uint16_t port) {
    // The address and the port arrive in network order from the ZELV library. The port is swapped
    // because the other overload expects it in host order.
    return SendDatagram(AddressOfNetwork(address), data, length, FromNetwork16(port), 0);
}

int CJUXKP2PClient::SendDatagrams(const ZelvDatagram* datagrams, int count, uint32_t address, uint16_t port) {
    JUXDatagramSlot slots[CJUXUDPSocket::kBatchSize];
    const JUXSocketAddress destination = AddressOfNetwork(address);
    const uint16_t hostPort = FromNetwork16(port);
    int done = 0;
    CJUXLockGuard guard(&m_sendLock);
    if (m_udp.Handle() == INVALID_SOCKET) return count;  // lost, as single sends are
    while (done < count) {
        // Full batches, then the rest: were kBatchSize 32, 70 datagrams would go out as 32, 32 and
        // 6.
        const int n = std::min(count - done, CJUXUDPSocket::kBatchSize);
        for (int i = 0; i < n; ++i) {
            // The slot type also serves receiving, where the bytes are written, so its pointer is
            // not const.
            slots[i].bytes = const_cast<BYTE*>(datagrams[done + i].data);
            slots[i].length = DWORD(datagrams[done + i].length);
        }
        const int sent = m_udp.SendToMany(destination, hostPort, slots, n);
        if (sent < n) {
            const DWORD error = m_udp.GetLastError();
            Log(JUX_LOG_DEBUG, "UDP socket write failed, errorcode=%d: %s", int(error), JUXGetErrorTextA(error));
            // The failed one and the rest are lost; TCP repairs them.
            return count;
        }
        done += n;
    }
    return count;
}

int CJUXKP2PClient::DatagramSize(uint32_t address, uint16_t port) { return getZelvMTU(address, port); }

// ---- Control messages ----

DWORD CJUXKP2PClient::HandleControlMessage(const BYTE* bytes, size_t length, HANDLE callerStop) {
    KP2PServerPacket packet;
    const DWORD read = KP2PReadServerPacket(std::span<const BYTE>(bytes, length), &packet);
    if (read == JUX_E_NOT_SUPPORTED) {
        Log(JUX_LOG_WARNING, "unexpected message received.");
        return JUX_E_UNKNOWN;
    }
    if (read != 0) return JUX_E_UNEXPECTED;
    if (auto* p = std::get_if<KP2PNatDiscoveryResult>(&packet)) {
        OnNatDiscovery(*p);
    } else if (auto* p = std::get_if<KP2PPingList>(&packet)) {
        OnPingList(*p, callerStop);
    } else if (auto* p = std::get_if<KP2PZelvTunnel>(&packet)) {
        OnZelvTunnel(*p);
    } else if (auto* p = std::get_if<KP2PTcpTunnel>(&packet)) {
        OnTcpTunnel(*p);
    } else if (auto* p = std::get_if<KP2POpenTcpOrder>(&packet)) {
        Log(JUX_LOG_DEBUG, "open TCP, id=%lu.%lu%s.", (unsigned long)p->id.first, (unsigned long)p->id.second,
            p->listener ? ", listener" : "");
        OpenTCP(p->id, p->listener);
    } else if (auto* p = std::get_if<KP2PConnectTcpOrder>(&packet)) {
        Log(JUX_LOG_DEBUG, "connect TCP, id=%lu.%lu, addr=%s, port=%u%s.", (unsigned long)p->id.first,
            (unsigned long)p->id.second, Text(p->targetAddress).CStr(), unsigned(p->targetPort), p->raw ? ", raw" : "");
        ConnectTCP(p->id, p->targetAddress, p->targetPort, p->raw);
    } else if (auto* p = std::get_if<KP2PAcceptTcpOrder>(&packet)) {
        Log(JUX_LOG_DEBUG, "accept TCP, srv=%lu.%lu, cli=%lu.%lu%s.", (unsigned long)p->listenerId.first,
            (unsigned long)p->listenerId.second, (unsigned long)p->acceptedId.first,
            (unsigned long)p->acceptedId.second, p->keep ? "" : ", delete");
        AcceptTCP(p->listenerId, p->acceptedId, p->keep);
    } else if (auto* p = std::get_if<KP2PCloseTcpOrder>(&packet)) {
        Log(JUX_LOG_DEBUG, "close TCP, id=%lu.%lu.", (unsigned long)p->id.first, (unsigned long)p->id.second);
        CloseTCP(p->id);
    } else {
        Log(JUX_LOG_WARNING, "unexpected message received.");
        return JUX_E_UNKNOWN;
    }
    return 0;
}

void CJUXKP2PClient::OnNatDiscovery(const KP2PNatDiscoveryResult& packet) {
    Log(JUX_LOG_DEBUG, "NAT discovery %s%s.", packet.status == 1 ? "done" : "failed",
        packet.status == 128 ? ", try again" : "");
    // 1 is success, 128 asks for another try and 129 is the final failure. Any other status is
    // logged as failed and reaches no callback.
    switch (packet.status) {
        case 1:
            m_callback->OnNATDiscoverySucceeded();
            break;
        case 128:
            // Only sets the event; Run sends the new request on its next pass.
            m_discoveryEvent.Set();
            break;
        case 129:
            m_callback->OnNATDiscoveryFailed();
            break;
        default:
            break;
    }
}

// True only when the full time went by. A stop of the client, a stop of the caller or a failed
// wait gives false, and the ping list ends there. With a null callerStop the count of 1 keeps the
// second handle out of the wait.
bool CJUXKP2PClient::PausePing(DWORD ms, HANDLE callerStop) {
    HANDLE handles[2] = {m_stopEvent.Handle(), callerStop};
    const DWORD count = callerStop != nullptr ? 2 : 1;
    const uint64_t deadline = vesku::platform::DeadlineAfter(ms);
    m_pauses.fetch_add(1, std::memory_order_acq_rel);
    return vesku::platform::WaitForMultipleUntil(count, handles, deadline) == WAIT_TIMEOUT;
}

void CJUXKP2PClient::OnPingList(const KP2PPingList& list, HANDLE callerStop) {
    for (size_t i = 0; i < list.entries.size(); ++i) {
        const KP2PPingEntry& entry = list.entries[i];
        if (i > 0 && !PausePing(kEntrySpacingMs, callerStop)) return;
        Log(JUX_LOG_DEBUG, "ping request %lu: addr=%s, port=%u, range=%u, ttl=%u.", (unsigned long)i,
            Text(entry.address).CStr(), unsigned(entry.port), unsigned(entry.range), unsigned(entry.ttl));
        const JUXSocketAddress address = AddressOf(entry.address);
        // One datagram per port: port 40000 with range 3 pings 40000, 40001 and 40002, and range 0
        // sends nothing. The pause comes between steps, not after the last. A refused send is
        // passed over, so one bad target does not end the list.
        for (uint32_t step = 0; step < entry.range; ++step) {
            if (step > 0 && !PausePing(kPingSpacingMs, callerStop)) return;
            SendDatagram(address, entry.payload.data(), DWORD(entry.payload.size()), uint16_t(entry.port + step),
                         entry.ttl);
        }
    }
}

void CJUXKP2PClient::OnZelvTunnel(const KP2PZelvTunnel& packet) {
    const uint64_t other = packet.clientId;
    if (packet.result != 1) {
        Log(JUX_LOG_INFO, "ZELV tunnel failed, clientID=%llu", (unsigned long long)other);
        m_callback->OnP2PStreamFailed(other);
        return;
    }
    // One side listens, the other connects: the smaller id listens for the larger.
    const bool accept = other > m_clientId.load(std::memory_order_acquire);
    const JUXSocketAddress real = AddressOf(packet.remoteAddress);
    const JUXSocketAddress localVirtual = AddressOf(packet.localVirtualAddress);
    const JUXSocketAddress remoteVirtual = AddressOf(packet.remoteVirtualAddress);
    // The listener fixes its own port and leaves the remote one 0; the connecting side does the
    // reverse. A remote port of 0 together with kJUXAddressNone4 is what makes CZELVConnector::Run
    // listen.
    const uint16_t localPort = accept ? kZelvServicePort : 0;
    const uint16_t remotePort = accept ? 0 : kZelvServicePort;
    Log(JUX_LOG_INFO, "ZELV tunnel created, clientID=%llu, ra=%s, rp=%u, lva=%s, lvp=%u, rva=%s, rvp=%u, %s",
        (unsigned long long)other, Text(packet.remoteAddress).CStr(), unsigned(packet.remotePort),
        Text(packet.localVirtualAddress).CStr(), unsigned(localPort), Text(packet.remoteVirtualAddress).CStr(),
        unsigned(kZelvServicePort), accept ? "accept" : "connect");
    // Held until the connector is in m_connectors, so CloseAll cannot slip in between and miss a
    // thread that already runs.
    CJUXLockGuard guard(&m_stateLock);
    auto connector = std::make_unique<CZELVConnector>(static_cast<IZELVConnectorCB*>(this), other, this, real,
                                                      packet.remotePort, localVirtual, localPort,
                                                      accept ? kJUXAddressNone4 : remoteVirtual, remotePort);
    if (!connector->Start()) {
        // Released before the callback, so that the engine may call back into methods that take
        // this lock.
        guard.Leave();
        m_callback->OnP2PStreamFailed(other);
        return;
    }
    m_connectors.push_back(connector.release());
}

void CJUXKP2PClient::OnTcpTunnel(const KP2PTcpTunnel& packet) {
    Log(JUX_LOG_DEBUG, "TCP tunnel %s, clientID=%llu", packet.result == 1 ? "created" : "failed",
        (unsigned long long)packet.clientId);
    if (packet.result != 1) {
        m_callback->OnP2PStreamFailed(packet.clientId);
        return;
    }
    CJUXTCPSocket* socket = nullptr;
    {
        CJUXLockGuard guard(&m_stateLock);
        const uint64_t key = Key(packet.id);
        auto handler = m_handlers.find(key);
        if (handler != m_handlers.end()) {
            // A handler still connecting works on the socket: handing it on would leave the handler with a
            // socket its new owner may delete. The server's report came early; the attempt fails. One whose
            // connect returned has at most its report left to make: it is waited for.
            if (handler->second->Working()) {
                guard.Leave();
                m_callback->OnP2PStreamFailed(packet.clientId);
                return;
            }
            // Waits for the handler's thread, which has at most its report left. After that
            // nothing else uses the socket and it can change owner.
            delete handler->second;
            m_handlers.erase(handler);
        }
        auto found = m_sockets.find(key);
        if (found != m_sockets.end()) {
            socket = found->second;
            m_sockets.erase(found);
        }
    }
    // Called without the lock. The socket has left m_sockets, so from here on it is the engine's
    // to delete; CloseAll no longer sees it.
    if (socket != nullptr) m_callback->OnP2PStream(packet.clientId, socket, false);
}

void CJUXKP2PClient::OpenTCP(const KP2PTcpId& id, bool listener) {
    CJUXLockGuard guard(&m_stateLock);
    auto socket = std::make_unique<CJUXTCPSocket>(JUXGlobalProxy.load(std::memory_order_acquire));
    // Without a bound address there is no address to open on (and the any address is never used).
    const bool opened = m_boundPort != 0 && (listener ? socket->Listen(m_bound) : socket->Bind(m_bound));
    if (!opened) {
        socket.reset();
        guard.Leave();
        // The failure carries the id the server sent, as no id of our own was drawn.
        Reply(KP2PWriteOpenTcpResult(255, id, 0, 0));
        return;
    }
    // The server's first half is kept and the second half is ours. The reply tells the server the
    // full id, which later connect, accept and close orders must name.
    const KP2PTcpId own{id.first, NextTcpCounter()};
    const uint32_t localAddress = NumberOf(socket->LocalAddress());
    const uint16_t localPort = socket->LocalPort();
    const uint64_t key = Key(own);
    if (listener) {
        // m_listeners owns the socket and the handler only borrows it, so CloseTCP and CloseAll
        // delete the handler first.
        CJUXTCPSocket* raw = socket.release();
        delete m_listeners[key];
        m_listeners[key] = raw;
        auto handler = std::make_unique<CTCPSockHandler>(false, raw, static_cast<ITCPSockHandlerCB*>(this), own,
                                                         kJUXAddressNone4, 0);
        if (handler->Start()) {
            delete m_handlers[key];
            m_handlers[key] = handler.release();
        }
    } else {
        delete m_sockets[key];
        m_sockets[key] = socket.release();
    }
    guard.Leave();
    Reply(KP2PWriteOpenTcpResult(1, own, localAddress, localPort));
}

void CJUXKP2PClient::ConnectTCP(const KP2PTcpId& id, uint32_t address, uint16_t port, bool raw) {
    CJUXLockGuard guard(&m_stateLock);
    KP2PTcpId own = id;
    CJUXTCPSocket* socket = nullptr;
    BYTE result = 0;
    // A non-zero second half names a socket that OpenTCP made earlier. The answer is 252 if there
    // is none under that id and 253 if a handler is still registered for it. With 0 a socket is
    // made here under a fresh id.
    if (id.second != 0) {
        auto found = m_sockets.find(Key(id));
        if (found == m_sockets.end()) {
            result = 252;
        } else if (m_handlers.count(Key(id)) != 0) {
            result = 253;
        } else {
            socket = found->second;
        }
    } else {
        auto created = std::make_unique<CJUXTCPSocket>(JUXGlobalProxy.load(std::memory_order_acquire));
        if (m_boundPort == 0 || !created->Bind(m_bound)) {
            result = 255;
        } else {
            own.second = NextTcpCounter();
            socket = created.get();
            delete m_sockets[Key(own)];
            m_sockets[Key(own)] = created.release();
        }
    }
    if (socket != nullptr) {
        auto handler = std::make_unique<CTCPSockHandler>(raw, socket, static_cast<ITCPSockHandlerCB*>(this), own,
                                                         AddressOf(address), port);
        if (handler->Start()) {
            // Stored before m_stateLock is released, so a tunnel or close message for this id
            // finds the handler even if its connect has already finished.
            m_handlers[Key(own)] = handler.release();
            return;  // the handler replies
        }
        result = 255;
    }
    guard.Leave();
    // Only failures get here, each with its result set. The reply carries our own id if one was
    // drawn, so the server can name the socket in a close order.
    Reply(KP2PWriteConnectTcpResult(result, own));
}

void CJUXKP2PClient::AcceptTCP(const KP2PTcpId& serverId, const KP2PTcpId& clientId, bool keep) {
    CJUXTCPSocket* dropped = nullptr;
    {
        CJUXLockGuard guard(&m_stateLock);
        auto handler = m_handlers.find(Key(serverId));
        if (handler == m_handlers.end()) return;
        // The second half is the number OnTCPAccepted gave this connection. If kept, the socket
        // moves to m_sockets under the full client id, where OnTcpTunnel looks for it.
        CJUXTCPSocket* accepted = handler->second->TakeAccepted(clientId.second);
        if (accepted == nullptr) return;
        if (keep) {
            CJUXTCPSocket*& slot = m_sockets[Key(clientId)];
            delete slot;
            slot = accepted;
        } else {
            dropped = accepted;
        }
    }
    if (dropped != nullptr) {
        // Closed after the lock is released, so a slow close does not hold up the receive loop or
        // other orders.
        dropped->Close();
        delete dropped;
    }
}

void CJUXKP2PClient::CloseTCP(const KP2PTcpId& id) {
    BYTE result = 252;
    {
        CJUXLockGuard guard(&m_stateLock);
        const uint64_t key = Key(id);
        if (auto handler = m_handlers.find(key); handler != m_handlers.end()) {
            // The handler goes first: its destructor wakes and joins the thread that still works
            // on the socket deleted below.
            delete handler->second;
            m_handlers.erase(handler);
        }
        if (auto listener = m_listeners.find(key); listener != m_listeners.end()) {
            delete listener->second;
            m_listeners.erase(listener);
            // 1 means a listener or socket was closed. The initial 252 stays when the id names
            // neither, even if a handler was removed.
            result = 1;
        } else if (auto socket = m_sockets.find(key); socket != m_sockets.end()) {
            delete socket->second;
            m_sockets.erase(socket);
            result = 1;
        }
    }
    Reply(KP2PWriteCloseTcpResult(result, id));
}

// Runs on the handler's thread with the handler's m_lock held. AcceptTCP takes m_stateLock and
// then that m_lock, so taking m_stateLock here would be the opposite order and could deadlock.
uint32_t CJUXKP2PClient::OnTCPAccepted(const KP2PTcpId& serverId, const JUXSocketAddress& peer, uint16_t peerPort) {
    const uint32_t second = NextTcpCounter();
    Reply(KP2PWriteAcceptTcpReport(serverId, second, NumberOf(peer), peerPort));
    return second;
}

void CJUXKP2PClient::OnTCPConnectResult(const KP2PTcpId& id, BYTE result) {
    Reply(KP2PWriteConnectTcpResult(result, id));
}

// Runs on the connector's thread, which CloseAll joins while holding m_stateLock, so that lock
// must not be taken here. A connection passed on belongs to the engine from then on; null becomes
// a failure report for the client.
void CJUXKP2PClient::OnZELVConnectorResult(uint64_t clientId, CJUXZELVConnection* connection) {
    if (connection != nullptr) {
        m_callback->OnP2PStream(clientId, connection, true);
    } else {
        m_callback->OnP2PStreamFailed(clientId);
    }
}
