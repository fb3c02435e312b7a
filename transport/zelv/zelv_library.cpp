// The library instance: init and cleanup, tunnels, opens and the completion walk, and the calls on
// connection handles. The datagram layer is zelv_datagram.cpp.
#include "transport/zelv/zelv_library.h"

#include <arpa/inet.h>

#include <chrono>
#include <climits>
#include <new>
#include <thread>

#include "platform/time/clock.h"

// Open loads it once while attaching the socket, so setting it matters for opens that come later.
std::atomic<uint8_t> zelvDefaultTTL{64};

namespace {

// Null until an instance has fully started, and null again before its teardown begins.
std::atomic<ZelvLibrary*> g_library{nullptr};
// Serialises init and cleanup; the calls on tunnels and handles do not take it.
CJUXCriticalSection g_initLock;

uint32_t HostAddress(const ZelvEndpoint& e) { return ntohl(e.address); }
uint16_t HostPort(const ZelvEndpoint& e) { return ntohs(e.port); }

// The polls of the linger and of waiting out running calls: under 10 ms, so real pauses rather than the
// clock-driven one (they must go on when a test holds the clock still).
void PollPause() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// A single atomic load, so callers may ask with or without a buffer lock.
bool Connected(const ZelvSocket& socket) { return (socket.state.load() & ZelvSocket::kConnected) != 0; }

}  // namespace

// The acquire load pairs with the release store in JUXZELVInitWithOptions: a thread that sees the
// pointer also sees the finished instance behind it.
ZelvLibrary* ZelvCurrentLibrary() { return g_library.load(std::memory_order_acquire); }

// Returns 1 when an instance exists afterwards, 0 on failure. When one already runs, the new
// options are ignored and the running instance stays as it is.
int JUXZELVInitWithOptions(const ZelvBaseOptions& options) {
    CJUXLockGuard guard(&g_initLock);
    if (g_library.load() != nullptr) return 1;
    auto* library = new (std::nothrow) ZelvLibrary(options);
    if (library == nullptr) return 0;
    // A failed start is torn down while g_library is still null, so no other thread ever gets hold
    // of it.
    if (!library->Init()) {
        delete library;
        return 0;
    }
    g_library.store(library, std::memory_order_release);
    return 1;
}

int JUXZELVInit(uint32_t bufferSize, uint32_t chunkSize) {
    ZelvBaseOptions options;
    options.bufferSize = bufferSize;
    options.chunkSize = chunkSize;
    return JUXZELVInitWithOptions(options);
}

// Calls in progress must have returned first: the wrappers load the instance without a lock or a
// reference. Without an instance this deletes null and does nothing, so a repeated cleanup is
// harmless.
void JUXZELVCleanup() {
    CJUXLockGuard guard(&g_initLock);
    delete g_library.exchange(nullptr, std::memory_order_acq_rel);
}

// Declares a variable and returns, so it has to be the whole body of a function. The first
// argument is the result without an instance; it matches what the instance answers for an unknown
// id, which is why zelvDestroyTunnel passes 0.
#define VESKU_ZELV_CALL(missing, call)           \
    ZelvLibrary* library = ZelvCurrentLibrary(); \
    if (library == nullptr) return missing;      \
    return library->call

int zelvCreateTunnel(ZelvSendFunction send, ZelvMtuFunction mtu, void* context, int headroom, int tailroom, int flags) {
    VESKU_ZELV_CALL(ZELV_E_NO_TUNNEL, CreateTunnel(send, mtu, context, headroom, tailroom, flags));
}
int zelvDestroyTunnel(int tunnelId) { VESKU_ZELV_CALL(0, DestroyTunnel(tunnelId)); }
// Nothing is returned, so a datagram that arrives without an instance is dropped silently.
void zelvInput(int tunnelId, const BYTE* datagram, int length) {
    if (ZelvLibrary* library = ZelvCurrentLibrary()) library->Input(tunnelId, datagram, length);
}
void zelvInputBatch(int tunnelId, const ZelvDatagram* datagrams, int count) {
    if (ZelvLibrary* library = ZelvCurrentLibrary()) library->InputBatch(tunnelId, datagrams, count);
}
int zelvSetTunnelBatchSend(int tunnelId, ZelvSendBatchFunction sendBatch) {
    VESKU_ZELV_CALL(ZELV_E_NO_TUNNEL, SetTunnelBatchSend(tunnelId, sendBatch));
}
int zelvConnect(int tunnelId, const ZelvEndpoint* physical, const ZelvEndpoint* remote, ZelvEndpoint* local,
                int timeoutMs, int mtu, ZelvCompletionFunction completion, void* context) {
    VESKU_ZELV_CALL(ZELV_E_NO_TUNNEL,
                    Open(false, tunnelId, physical, remote, local, nullptr, timeoutMs, mtu, completion, context));
}
// A listener has no peer yet: Open gets null for the remote input and fills the caller's remote
// once a peer has been accepted.
int zelvListen(int tunnelId, const ZelvEndpoint* physical, ZelvEndpoint* local, ZelvEndpoint* remote, int timeoutMs,
               int mtu, ZelvCompletionFunction completion, void* context) {
    VESKU_ZELV_CALL(ZELV_E_NO_TUNNEL,
                    Open(true, tunnelId, physical, nullptr, local, remote, timeoutMs, mtu, completion, context));
}
int zelvSend(int handle, const BYTE* data, int length, int timeoutMs, int* waited) {
    VESKU_ZELV_CALL(ZELV_E_NOT_FOUND, Send(handle, data, length, timeoutMs, waited));
}
int zelvRecv(int handle, BYTE* buffer, int length, int timeoutMs, int peek) {
    VESKU_ZELV_CALL(ZELV_E_NOT_FOUND, Recv(handle, buffer, length, timeoutMs, peek != 0));
}
int zelvShutdown(int handle) { VESKU_ZELV_CALL(ZELV_E_NOT_FOUND, Shutdown(handle)); }
int zelvClose(int handle, int linger) { VESKU_ZELV_CALL(ZELV_E_NOT_FOUND, Close(handle, linger)); }
int zelvGetVirtualAddresses(int handle, ZelvEndpoint* local, ZelvEndpoint* remote) {
    VESKU_ZELV_CALL(ZELV_E_NOT_FOUND, GetVirtualAddresses(handle, local, remote));
}
int zelvGetLastError(int handle) { VESKU_ZELV_CALL(ZELV_E_NOT_FOUND, GetLastError(handle)); }

#undef VESKU_ZELV_CALL

// ---- Instance ----

ZelvLibrary::ZelvLibrary(const ZelvBaseOptions& options) : m_base(options), m_lock(m_base.libraryLock) {}

// The engine is built over the base and so has to follow its Init. When that fails m_engine stays
// null, which the destructor's reset accepts.
bool ZelvLibrary::Init() {
    m_base.SetTickHook(&ZelvLibrary::TickHook, this);
    m_base.SetIdleCheck(&ZelvLibrary::IdleCheck, this);
    if (!m_base.Init()) return false;
    m_engine = std::make_unique<ZelvTcpEngine>(m_base);
    m_engine->SetMtuHook(&ZelvLibrary::MtuHook);
    m_engine->Init(&ZelvLibrary::OutputHook, this);
    m_engine->SetPacketSink({&ZelvLibrary::ReservePacket, &ZelvLibrary::SendPacket});
    m_initialised = true;
    return true;
}

ZelvLibrary::~ZelvLibrary() {
    // No tick runs from here on; the engine goes before the sockets it points at, the sockets before the
    // pool their buffers come from. Records still open are freed without a word to the peer.
    m_base.StopTicking();
    m_engine.reset();
    // Gathered first and removed afterwards, so the table does not change under its own walk.
    std::vector<ZelvConnectionRecord*> connections;
    m_connections.ForEach([&](ZelvConnectionRecord* c) { connections.push_back(c); });
    for (ZelvConnectionRecord* c : connections) {
        m_connections.Remove(c->id);
        m_base.FreeSocket(std::move(c->socket));
        delete c;
    }
    std::vector<std::shared_ptr<ZelvTunnelRecord>*> tunnels;
    m_tunnels.ForEach([&](std::shared_ptr<ZelvTunnelRecord>* t) { tunnels.push_back(t); });
    // Deleting the slot drops the table's reference. The connections, which held references of
    // their own, are gone by now.
    for (auto* t : tunnels) {
        m_tunnels.Remove((*t)->id);
        m_base.RemoveTunnel();
        delete t;
    }
    m_base.Cleanup();
}

// The caller holds the library lock until it has inserted the id; otherwise two openers could get
// the same one. Ids run from 1 to INT32_MAX, so a handle is never 0 or negative. With the counter
// at 2147483647 that id is returned and the counter becomes 1; if 1 is still in use, the next call
// returns 2.
int32_t ZelvLibrary::NextId(int32_t* counter, const ZelvHandleTableBase& table) {
    // An id still in use after the counter came round is skipped: one id never names two records.
    for (;;) {
        const int32_t id = *counter;
        *counter = id == INT32_MAX ? 1 : id + 1;
        // Find is not const because a lookup may compact its bucket.
        if (const_cast<ZelvHandleTableBase&>(table).Find(id) == nullptr) return id;
    }
}

void ZelvLibrary::SetNextConnectionIdForTesting(int32_t id) {
    CJUXLockGuard guard(&m_lock);
    m_nextConnection = id;
}

size_t ZelvLibrary::ConnectionCount() {
    CJUXLockGuard guard(&m_lock);
    return m_connections.Count();
}

size_t ZelvLibrary::TunnelCount() {
    CJUXLockGuard guard(&m_lock);
    return m_tunnels.Count();
}

// The lock is released on return, so the pointer holds just as long as nobody closes the handle or
// destroys its tunnel.
ZelvSocket* ZelvLibrary::SocketOf(int handle) {
    CJUXLockGuard guard(&m_lock);
    ZelvConnectionRecord* c = m_connections.Find(handle);
    return c != nullptr ? c->socket.get() : nullptr;
}

// ---- Tunnels ----

std::shared_ptr<ZelvTunnelRecord> ZelvLibrary::FindTunnel(int tunnelId) {
    CJUXLockGuard guard(&m_lock);
    std::shared_ptr<ZelvTunnelRecord>* t = m_tunnels.Find(tunnelId);
    // The copy is made under the lock, so the record outlives a DestroyTunnel that runs right
    // after.
    return t != nullptr ? *t : nullptr;
}

int ZelvLibrary::CreateTunnel(ZelvSendFunction send, ZelvMtuFunction mtu, void* context, int headroom, int tailroom,
                              int flags) {
    std::shared_ptr<ZelvTunnelRecord> record(new (std::nothrow) ZelvTunnelRecord);
    // The table stores plain pointers, so it gets a heap-allocated shared_ptr as its own reference
    // to the record.
    auto* slot = new (std::nothrow) std::shared_ptr<ZelvTunnelRecord>(record);
    if (record == nullptr || slot == nullptr || send == nullptr || mtu == nullptr) {
        delete slot;
        return ZELV_E_NO_TUNNEL;
    }
    record->send = send;
    record->mtu = mtu;
    record->context = context;
    // Negative room counts as none.
    record->headroom = headroom > 0 ? static_cast<uint32_t>(headroom) : 0;
    record->tailroom = tailroom > 0 ? static_cast<uint32_t>(tailroom) : 0;
    record->hostChecksums = (flags & ZELV_TUNNEL_HOST_CHECKSUMS) != 0;
    {
        CJUXLockGuard guard(&m_lock);
        // The fields are filled in before the insertion, so whoever finds the id sees a complete
        // record.
        record->id = NextId(&m_nextTunnel, m_tunnels);
        if (!m_tunnels.Insert(record->id, slot)) {
            delete slot;
            return ZELV_E_NO_TUNNEL;
        }
    }
    m_base.AddTunnel();
    return record->id;
}

int ZelvLibrary::SetTunnelBatchSend(int tunnelId, ZelvSendBatchFunction sendBatch) {
    std::shared_ptr<ZelvTunnelRecord> tunnel = FindTunnel(tunnelId);
    if (tunnel == nullptr) return ZELV_E_NO_TUNNEL;
    // An atomic store, as neither the library lock nor "tcp" is held here and the tunnel may be in
    // use.
    tunnel->sendBatch = sendBatch;
    return 0;
}

// Takes the tunnel and its connections out of the tables in one hold of the library lock, then
// ends the connections outside it. It returns after the calls running on those connections have
// finished.
int ZelvLibrary::DestroyTunnel(int tunnelId) {
    ZelvBase::Call call(m_base);
    std::shared_ptr<ZelvTunnelRecord> tunnel;
    std::vector<ZelvConnectionRecord*> doomed;
    {
        CJUXLockGuard guard(&m_lock);
        // Just one of several concurrent destroyers gets the slot; the others, like callers with
        // an unknown id, return 0.
        std::shared_ptr<ZelvTunnelRecord>* slot = m_tunnels.Remove(tunnelId);
        if (slot == nullptr) return 0;
        tunnel = std::move(*slot);
        delete slot;
        // Set under the lock that Open holds for its insertion. An open that found the tunnel
        // earlier therefore either is in the table for the sweep below or sees the mark and fails.
        tunnel->removed = true;
        m_connections.ForEach([&](ZelvConnectionRecord* c) {
            if (c->tunnel == tunnel) doomed.push_back(c);
        });
        for (ZelvConnectionRecord* c : doomed) {
            m_connections.Remove(c->id);
            c->closing = true;
            // A pending open learns of the end: its owner must not wait for ever.
            CallCompletion(c, 1);
        }
    }
    // Finish waits for running calls, and these need the library lock to release the record, so
    // the lock must be free here. Linger 0 aborts without waiting for unsent data.
    for (ZelvConnectionRecord* c : doomed) Finish(c, 0);
    // After the engine's lock has been taken once, no output of this tunnel runs any more, and none
    // will: its functions and context are the owner's again.
    tunnel->destroyed = true;
    { CJUXLockGuard barrier(&m_base.tcp); }
    m_base.RemoveTunnel();
    return 0;
}

// ---- Opens ----

void ZelvLibrary::CallCompletion(ZelvConnectionRecord* c, int value) {
    // Synchronous opens have no completion, and one already reported has been cleared, so each
    // asynchronous open is reported at most once.
    if (c->completion == nullptr) return;
    // Taken into locals so that the record no longer counts as pending when the function runs. The
    // callers hold the library lock, so the function must not wait for another thread that needs
    // it.
    ZelvCompletionFunction fn = c->completion;
    void* context = c->completionContext;
    c->completion = nullptr;
    c->completionContext = nullptr;
    c->deadline = 0;
    m_pending.fetch_sub(1);
    fn(context, value);
}

bool ZelvLibrary::WaitConnected(ZelvConnectionRecord& c, DWORD timeoutMs) {
    ZelvSocket& socket = *c.socket;
    // The conditions are checked under the receive buffer's lock. Finish sets closing and then
    // wakes waiters under the same lock, so the wake-up cannot slip in between check and wait.
    CJUXLockGuard r(socket.receive.Lock());
    const uint32_t ended = ZelvSocket::kDisconnecting | ZelvSocket::kDisconnected;
    // Every wake-up starts the time-out again.
    while (!Connected(socket) && (socket.state.load() & ended) == 0 && !c.closing.load()) {
        if (socket.receive.Wait(r, timeoutMs) != 0) break;
    }
    // Looked at afresh: a connection made just as the wait ran out still counts, one being closed
    // does not.
    return Connected(socket) && !c.closing.load();
}

// Returns a positive handle or a negative error. With a completion function it returns as soon as
// the engine has been started and the ticks report the outcome; without one it waits here, and a
// failed open leaves no handle behind.
int ZelvLibrary::Open(bool listen, int tunnelId, const ZelvEndpoint* physical, const ZelvEndpoint* remote,
                      ZelvEndpoint* local, ZelvEndpoint* outRemote, int timeoutMs, int mtu,
                      ZelvCompletionFunction completion, void* context) {
    ZelvBase::Call call(m_base);
    std::shared_ptr<ZelvTunnelRecord> tunnel = FindTunnel(tunnelId);
    if (tunnel == nullptr) return ZELV_E_NO_TUNNEL;
    if (physical == nullptr || local == nullptr || (!listen && remote == nullptr)) return ZELV_E_INVALID;
    // 0 leaves the MTU to be asked of the tunnel later; negative values and 1 to 39 are refused.
    if (mtu != 0 && mtu < 40) return ZELV_E_INVALID;
    // A floor for both kinds of open: 0, negative values and 5000 all become 17000.
    if (timeoutMs < 17000) timeoutMs = 17000;

    auto* c = new (std::nothrow) ZelvConnectionRecord;
    if (c == nullptr) return ZELV_E_TIMEOUT;
    c->mode = listen ? 1 : 0;
    c->tunnel = tunnel;
    c->physical = *physical;
    c->remote = listen ? ZelvEndpoint{} : *remote;
    c->mtu = static_cast<uint32_t>(mtu);
    c->socket = m_base.NewSocket();
    c->socket->connection = c;
    // The socket never got into the engine, so it is freed directly instead of going through
    // Finish and its abort.
    if (m_engine->Attach(c->socket.get(), c->mtu, zelvDefaultTTL.load()) != 0) {
        m_base.FreeSocket(std::move(c->socket));
        delete c;
        return ZELV_E_TIMEOUT;
    }
    // Port 0 asks for a free one. The choice is written back to the caller's endpoint in network
    // order, while takenPort keeps host order for the registry.
    if (local->port == 0) {
        // With every port held the open fails; it never binds port 0.
        if (!m_base.TakePort(&c->takenPort)) {
            Finish(c, 0);
            return ZELV_E_TIMEOUT;
        }
        local->port = htons(c->takenPort);
    }
    c->local = *local;
    {
        // In the table before the engine runs for it, so the tunnel's destruction finds it.
        CJUXLockGuard guard(&m_lock);
        c->id = NextId(&m_nextConnection, m_connections);
        if (tunnel->removed || !m_connections.Insert(c->id, c)) {
            // Finish takes the library lock itself and may poll, so this hold has to end first.
            guard.Leave();
            Finish(c, 0);
            return ZELV_E_TIMEOUT;
        }
        if (completion != nullptr) {
            c->completion = completion;
            c->completionContext = context;
            // Whole seconds: at second 100 a time-out of 17500 ms gives 117, and since
            // CompleteOpens tests for later than the deadline, the open is given up at second 118.
            c->deadline = GetTickCount64() / 1000 + static_cast<uint64_t>(timeoutMs) / 1000;
            m_pending.fetch_add(1);
        } else {
            // Without this mark a DestroyTunnel during the wait could free the record under the
            // opener.
            ++c->users;  // the synchronous opener holds it
        }
    }
    // Copied because the record may be freed by another thread once Release has run.
    const int id = c->id;
    ZelvSocket* socket = c->socket.get();
    if (listen) {
        m_engine->Bind(socket, HostAddress(c->local), HostPort(c->local));
        m_engine->Listen(socket);
    } else {
        // The engine's immediate result is not examined: a connection that cannot start fails as a time-out.
        m_engine->Bind(socket, HostAddress(c->local), HostPort(c->local), HostAddress(c->remote), HostPort(c->remote));
        m_engine->Connect(socket, HostAddress(c->remote), HostPort(c->remote));
    }
    if (completion != nullptr) return id;

    bool connected = WaitConnected(*c, static_cast<DWORD>(timeoutMs));
    if (connected && listen) {
        uint32_t address = 0;
        uint16_t port = 0;
        connected = m_engine->Accept(socket, &address, &port) == 0;
        // The peer is stored under the library lock because GetVirtualAddresses reads it under
        // that lock.
        CJUXLockGuard guard(&m_lock);
        c->remote = ZelvEndpoint{htonl(address), htons(port)};
        if (outRemote != nullptr) *outRemote = c->remote;
    }
    // Must come before Close: Finish waits until users is 0 and would otherwise wait for this very
    // thread.
    Release(c, nullptr);
    if (!connected) {
        Close(id, 0);  // -3 when the tunnel's destruction took it meanwhile
        return ZELV_E_TIMEOUT;
    }
    return id;
}

void ZelvLibrary::TickHook(void* self, uint32_t) { static_cast<ZelvLibrary*>(self)->CompleteOpens(); }

bool ZelvLibrary::IdleCheck(void* self, uint32_t* wakeTick) {
    auto* library = static_cast<ZelvLibrary*>(self);
    // An open that waits for its completion is looked at on every tick.
    if (library->m_pending.load() > 0) return false;
    // With no open pending, the engine decides and supplies the tick to wake at.
    return library->m_engine->Idle(wakeTick);
}

// Runs from the tick hook. It gathers the opens that are decided, then reports them, so no
// completion function is called inside the table's walk.
void ZelvLibrary::CompleteOpens() {
    // Spares most ticks the lock when no asynchronous open is waiting.
    if (m_pending.load() <= 0) return;
    CJUXLockGuard guard(&m_lock);
    const uint64_t now = GetTickCount64() / 1000;
    std::vector<std::pair<ZelvConnectionRecord*, int>> done;
    m_connections.ForEach([&](ZelvConnectionRecord* c) {
        if (c->completion == nullptr) return;
        // The deadline is tested first, so a connection found both late and connected is reported
        // as failed.
        if (c->deadline != 0 && now > c->deadline) {
            done.emplace_back(c, 1);
        } else if (Connected(*c->socket)) {
            done.emplace_back(c, 0);
        }
    });
    for (auto [c, value] : done) {
        // The peer is stored before the report, so the application can ask for the addresses as
        // soon as it is told.
        if (value == 0 && c->mode == 1) {
            uint32_t address = 0;
            uint16_t port = 0;
            m_engine->Accept(c->socket.get(), &address, &port);
            c->remote = ZelvEndpoint{htonl(address), htons(port)};
        }
        // The record stays in the table after either value: a failed open still has to be closed
        // by its handle.
        CallCompletion(c, value);
    }
}

// ---- Calls on handles ----

ZelvConnectionRecord* ZelvLibrary::Acquire(int handle, bool ZelvConnectionRecord::*flag, int* result) {
    // Lookup and mark share one hold of the lock. With a gap between them, a Close could find no
    // mark and free the record.
    CJUXLockGuard guard(&m_lock);
    ZelvConnectionRecord* c = m_connections.Find(handle);
    if (c == nullptr) {
        *result = ZELV_E_NOT_FOUND;
        return nullptr;
    }
    if (flag == nullptr) {
        ++c->users;
        return c;
    }
    // A second sender or receiver is turned away at once, not queued. The two marks are separate,
    // so one Send and one Recv may overlap on a handle.
    if (c->*flag) {
        *result = ZELV_E_BUSY;
        return nullptr;
    }
    c->*flag = true;
    return c;
}

// The caller must not touch the record afterwards: Finish polls for exactly this change and then
// frees it.
void ZelvLibrary::Release(ZelvConnectionRecord* c, bool ZelvConnectionRecord::*flag) {
    CJUXLockGuard guard(&m_lock);
    if (flag == nullptr) {
        --c->users;
    } else {
        c->*flag = false;
    }
}

DWORD ZelvLibrary::WaitPaused(ZelvBase::Call& call, ZelvSocketBuffer& buffer, CJUXLockGuard& guard, DWORD timeoutMs) {
    // A caller that waits for data or room may wait long (a session's reader waits for the peer's next
    // message): the ticks may nap meanwhile, and catch up before the caller looks at the buffer again.
    call.Pause();
    const DWORD result = buffer.Wait(guard, timeoutMs);
    // The buffer's lock is given up before Resume because the ticks take locks that come earlier
    // in the lock order, such as the library lock. The buffer may change in the gap, so callers
    // test their condition again.
    guard.Leave();
    call.Resume();
    guard.Enter();
    return result;
}

// Returns 0 once everything is queued, not a byte count. On an error, pieces queued earlier stay
// queued and the caller is not told how many. The time-out applies to each wait, not to the whole
// call.
int ZelvLibrary::Send(int handle, const BYTE* data, int length, int timeoutMs, int* waited) {
    ZelvBase::Call call(m_base);
    int result = 0;
    ZelvConnectionRecord* c = Acquire(handle, &ZelvConnectionRecord::sendBusy, &result);
    if (c == nullptr) return result;
    if (waited != nullptr) *waited = 0;
    const DWORD timeout = timeoutMs > 0 ? static_cast<DWORD>(timeoutMs) : 0;
    ZelvSocket& socket = *c->socket;
    // Null data or a length of 0 or less leaves nothing to send, and the call returns 0.
    size_t left = length > 0 && data != nullptr ? static_cast<size_t>(length) : 0;
    while (left > 0 && result == 0) {
        uint32_t space = 0;
        {
            CJUXLockGuard s(socket.send.Lock());
            auto ended = [&] { return socket.send.cantSendMore || c->closing.load(); };
            // Waits for room for 2048 bytes or the rest, whichever is less, to avoid tiny pieces.
            // With 5000 bytes and room for 3000, the first piece is 3000; the next waits for room
            // for 2000.
            const uint32_t wanted = static_cast<uint32_t>(std::min<size_t>(left, 2048));
            space = socket.send.Space();
            while (result == 0 && (ended() || space < wanted)) {
                if (ended()) {
                    result = ZELV_E_FAILED;
                    break;
                }
                if (waited != nullptr) *waited = 1;
                const DWORD waitResult = WaitPaused(call, socket.send, s, timeout);
                if (waitResult != 0) {
                    result = ZELV_E_TIMEOUT;
                    break;
                }
                space = socket.send.Space();
            }
        }
        if (result != 0) break;
        // The busy mark keeps other senders out, so the space measured under the lock still holds
        // after it is released.
        const size_t n = std::min<size_t>(left, space);
        ZelvPacketBuffer* chain = ZelvChainFromBytes(m_base.Pool(), data, n);
        if (chain == nullptr) {
            // None of this piece counts as queued.
            socket.error.store(kZelvENOBUFS);
            result = ZELV_E_FAILED;
            break;
        }
        // Made after the buffer's lock is released, since "tcp" comes before it in the lock order.
        // It ends with each round, so the datagrams leave before the next wait for room.
        BatchScope batch(*this);
        if (m_engine->Send(&socket, chain) != 0) {
            result = ZELV_E_FAILED;
            break;
        }
        data += n;
        left -= n;
    }
    Release(c, &ZelvConnectionRecord::sendBusy);
    return result;
}

// Returns the bytes copied, 0 for an orderly end or a negative error.
int ZelvLibrary::Recv(int handle, BYTE* buffer, int length, int timeoutMs, bool peek) {
    ZelvBase::Call call(m_base);
    int result = 0;
    ZelvConnectionRecord* c = Acquire(handle, &ZelvConnectionRecord::receiveBusy, &result);
    if (c == nullptr) return result;
    const DWORD timeout = timeoutMs > 0 ? static_cast<DWORD>(timeoutMs) : 0;
    ZelvSocket& socket = *c->socket;
    bool consumed = false;
    {
        CJUXLockGuard r(socket.receive.Lock());
        ZelvSocketBuffer& rb = socket.receive;
        while (rb.Bytes() == 0 && !rb.cantReceiveMore && !c->closing.load()) {
            if (WaitPaused(call, rb, r, timeout) != 0) break;
        }
        const size_t wanted = length > 0 && buffer != nullptr ? static_cast<size_t>(length) : 0;
        // Buffered data comes before the end and errors, so bytes that arrived before a close are
        // still delivered. With 100 buffered and a length of 30, 30 are copied and 70 remain; a
        // peek leaves all 100.
        if (rb.Bytes() > 0) {
            const size_t n = std::min<size_t>(rb.Bytes(), wanted);
            rb.CopyOut(0, n, buffer);
            if (!peek && n > 0) {
                rb.Drop(n);
                consumed = true;
            }
            result = static_cast<int>(n);
        } else if (rb.cantReceiveMore || c->closing.load()) {
            // A connection that failed holds its error; only an orderly end reads as 0.
            result = socket.error.load() != 0 ? ZELV_E_FAILED : 0;
        } else {
            result = ZELV_E_TIMEOUT;
        }
    }
    // The engine hears of freed room after the buffer's lock is released, as BatchScope takes
    // "tcp". A peek frees none and skips this.
    if (consumed) {
        BatchScope batch(*this);
        m_engine->Received(&socket);
    }
    Release(c, &ZelvConnectionRecord::receiveBusy);
    return result;
}

int ZelvLibrary::Shutdown(int handle) {
    ZelvBase::Call call(m_base);
    int result = 0;
    // Counted as a user, not under a busy mark, so it can run while a Send or Recv is waiting.
    ZelvConnectionRecord* c = Acquire(handle, nullptr, &result);
    if (c == nullptr) return result;
    result = m_engine->Shutdown(c->socket.get()) == 0 ? 0 : ZELV_E_FAILED;
    Release(c, nullptr);
    return result;
}

int ZelvLibrary::Close(int handle, int linger) {
    ZelvBase::Call call(m_base);
    ZelvConnectionRecord* c = nullptr;
    {
        CJUXLockGuard guard(&m_lock);
        // The removal decides who owns the ending: a second Close finds nothing, and no new call
        // can reach the record.
        c = m_connections.Remove(handle);
        if (c == nullptr) return ZELV_E_NOT_FOUND;
        c->closing = true;
        CallCompletion(c, 1);
    }
    Finish(c, linger);
    return 0;
}

// The record must be out of the table, or never have been in it, and the library lock free. The
// order is wake the waiters, linger if asked, abort, wait for running calls, then free.
void ZelvLibrary::Finish(ZelvConnectionRecord* c, int linger) {
    ZelvSocket* socket = c->socket.get();
    c->closing = true;
    // A waiter tests closing under its buffer's lock, so it either sees the flag or gets this
    // wake-up.
    for (ZelvSocketBuffer* sb : {&socket->receive, &socket->send}) {
        CJUXLockGuard lock(sb->Lock());
        sb->WakeAfterChange(lock);
    }
    if (linger > 0) {
        m_engine->Disconnect(socket);
        int polls = 0;
        auto sendEmpty = [&] {
            CJUXLockGuard s(socket->send.Lock());
            return socket->send.Bytes() == 0;
        };
        auto released = [&] {
            return (socket->state.load() & ZelvSocket::kDisconnected) != 0 && m_engine->PcbOf(socket) == nullptr;
        };
        // Both loops draw on one budget: with a linger of 100, 30 polls until the send buffer is
        // empty leave 70 for the engine to let go of the connection. Each poll sleeps at least 1
        // ms.
        for (; polls < linger && !sendEmpty(); ++polls) PollPause();
        for (; polls < linger && !released(); ++polls) PollPause();
    }
    m_engine->Abort(socket);
    for (;;) {
        {
            CJUXLockGuard guard(&m_lock);
            // With the record out of the table no new marks can appear, so once all are clear they
            // stay clear.
            if (!c->receiveBusy && !c->sendBusy && c->users == 0) break;
        }
        PollPause();
    }
    // The socket goes before its port is given back, so the port is not handed out while this
    // socket still exists.
    m_base.FreeSocket(std::move(c->socket));
    if (c->takenPort != 0) m_base.ReleasePort(c->takenPort);
    delete c;
}

int ZelvLibrary::GetVirtualAddresses(int handle, ZelvEndpoint* local, ZelvEndpoint* remote) {
    ZelvBase::Call call(m_base);
    // No mark is needed: a record leaves the table under this lock before it is freed, so one
    // found here lasts while the lock is held.
    CJUXLockGuard guard(&m_lock);
    ZelvConnectionRecord* c = m_connections.Find(handle);
    if (c == nullptr) return ZELV_E_NOT_FOUND;
    if (local != nullptr) *local = c->local;
    if (remote != nullptr) *remote = c->remote;
    return 0;
}

int ZelvLibrary::GetLastError(int handle) {
    ZelvBase::Call call(m_base);
    CJUXLockGuard guard(&m_lock);
    ZelvConnectionRecord* c = m_connections.Find(handle);
    if (c == nullptr) return ZELV_E_NOT_FOUND;
    const int error = c->socket->error.load();
    // Codes from 21 to 89 are shifted up by 10000, so 61 is reported as 10061; any other code, 0
    // included, reads as 0.
    return error >= 21 && error <= 89 ? error + 10000 : 0;
}
