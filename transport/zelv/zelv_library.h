// The library instance behind zelv.h: the base, the TCP engine, the tunnel and connection tables, the id
// counters, the pending-open count and the datagram layer (zelv_datagram.cpp).
//
// Connection handle states:
//   opening (synchronous: in the table, held by its opener until connected or failed; asynchronous: in
//   the table with a completion function until the completion walk reports 0 or 1)
//   -> open (the completion cleared) -> closing (zelvClose or the tunnel's destruction: out of the table,
//   waits end) -> freed (after the linger, the engine abort and the running calls).
//
// Batches: zelvInputBatch, each piece of zelvSend and the window update of zelvRecv run in a BatchScope,
// so the datagrams they cause leave together through the tunnel's batch send function.
//
// Locks, in order: the library lock -> "tcp" -> "inp" -> a socket buffer's lock. The library lock guards
// the tables, counters, busy/closing/users marks, completions and deadlines; no application call holds
// it while the engine runs, only the completion walk does (to read a listen handle's peer). The output
// and MTU hooks run under "tcp" and never take the library lock. A record is freed only by the thread
// that took it out of the table, after every running call on it ended (busy marks and users).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "transport/zelv/tcp_engine.h"
#include "transport/zelv/zelv.h"
#include "transport/zelv/zelv_base.h"
#include "transport/zelv/zelv_handle_table.h"

struct ZelvTunnelRecord {
    int32_t id = 0;
    ZelvSendFunction send = nullptr;
    ZelvMtuFunction mtu = nullptr;
    void* context = nullptr;
    uint32_t headroom = 0, tailroom = 0;
    std::atomic<ZelvSendBatchFunction> sendBatch{nullptr};
    bool hostChecksums = false;          // mode A
    bool removed = false;                // out of the table (library lock): no connection joins it any more
    std::atomic<bool> destroyed{false};  // its functions are not called any more
};

struct ZelvConnectionRecord {
    int32_t id = 0;
    int mode = 0;  // 1 = listen
    std::shared_ptr<ZelvTunnelRecord> tunnel;
    ZelvEndpoint physical{}, remote{}, local{};  // network order
    std::unique_ptr<ZelvSocket> socket;
    uint16_t takenPort = 0;  // host order; from the port registry, given back when freed
    // Library lock.
    bool receiveBusy = false, sendBusy = false;
    int users = 0;  // other calls running on the record (shutdown, the synchronous open)
    ZelvCompletionFunction completion = nullptr;
    void* completionContext = nullptr;
    uint64_t deadline = 0;  // whole seconds of GetTickCount64; 0 = none
    // Read by waiters under a buffer lock.
    std::atomic<bool> closing{false};
    // "tcp": the MTU asked of the tunnel (0 until then) or given to the open.
    uint32_t mtu = 0;
};

class ZelvLibrary {
public:
    explicit ZelvLibrary(const ZelvBaseOptions& options);
    ~ZelvLibrary();
    ZelvLibrary(const ZelvLibrary&) = delete;
    ZelvLibrary& operator=(const ZelvLibrary&) = delete;

    bool Init();

    int CreateTunnel(ZelvSendFunction send, ZelvMtuFunction mtu, void* context, int headroom, int tailroom, int flags);
    int DestroyTunnel(int tunnelId);
    void Input(int tunnelId, const BYTE* datagram, int length);
    void InputBatch(int tunnelId, const ZelvDatagram* datagrams, int count);
    int SetTunnelBatchSend(int tunnelId, ZelvSendBatchFunction sendBatch);
    int Open(bool listen, int tunnelId, const ZelvEndpoint* physical, const ZelvEndpoint* remote, ZelvEndpoint* local,
             ZelvEndpoint* outRemote, int timeoutMs, int mtu, ZelvCompletionFunction completion, void* context);
    int Send(int handle, const BYTE* data, int length, int timeoutMs, int* waited);
    int Recv(int handle, BYTE* buffer, int length, int timeoutMs, bool peek);
    int Shutdown(int handle);
    int Close(int handle, int linger);
    int GetVirtualAddresses(int handle, ZelvEndpoint* local, ZelvEndpoint* remote);
    int GetLastError(int handle);

    // ---- Inspection and test hooks ----
    ZelvBase& Base() { return m_base; }
    ZelvTcpEngine& Engine() { return *m_engine; }
    // The next connection handle to hand out (the counter's wrap to 1 after INT32_MAX).
    void SetNextConnectionIdForTesting(int32_t id);
    int PendingOpens() const { return m_pending.load(); }
    size_t ConnectionCount();
    size_t TunnelCount();
    uint16_t LastIdentification() const { return m_identification.load(); }
    // The connection's socket (under the library lock; null for an unknown handle).
    ZelvSocket* SocketOf(int handle);

private:
    static void OutputHook(void* self, ZelvPacketBuffer* chain, ZelvPcb* pcb);
    static uint8_t* ReservePacket(void* self, size_t length, ZelvPcb* pcb);
    static void SendPacket(void* self, uint8_t* packet, size_t length, ZelvPcb* pcb);
    static uint32_t MtuHook(void* self, ZelvPcb* pcb);
    static void TickHook(void* self, uint32_t tick);
    // Nothing but the clock for the ticks to move: no open pending, no connection record, no block or
    // half-open entry in the engine.
    static bool IdleCheck(void* self, uint32_t* wakeTick);
    // Waits on the buffer (its lock held by guard) with the call paused; the lock is held again on return.
    static DWORD WaitPaused(ZelvBase::Call& call, ZelvSocketBuffer& buffer, CJUXLockGuard& guard, DWORD timeoutMs);
    class OutputBatch;
    // Holds "tcp" for its life; while the outermost one on a thread lives, the datagrams the engine sends
    // on that thread are gathered and leave together (in order, still under "tcp") when it ends, or
    // earlier when the batch is full.
    class BatchScope {
    public:
        explicit BatchScope(ZelvLibrary& library);
        ~BatchScope();
        BatchScope(const BatchScope&) = delete;
        BatchScope& operator=(const BatchScope&) = delete;

    private:
        ZelvLibrary& m_library;
        CJUXLockGuard m_tcp;
        OutputBatch* m_batch = nullptr;  // set in the outermost scope only
    };

    void SendDatagram(ZelvConnectionRecord& connection, ZelvPacketBuffer* chain);
    // The packet (length bytes) is written at the datagram's packet position by fill.
    template <class Fill>
    void SendDatagram(ZelvConnectionRecord& connection, size_t length, const Fill& fill);
    // Copies the chain into out (headroom, packet, tailroom) and completes the IPv4 header; frees the chain.
    // Completes the datagram at out whose packet (length bytes) is in place after the headroom.
    void BuildDatagram(const ZelvTunnelRecord& tunnel, size_t length, BYTE* out);
    void Flush(OutputBatch& batch);
    void InputOne(const ZelvTunnelRecord& tunnel, const BYTE* datagram, int length);
    void CompleteOpens();

    std::shared_ptr<ZelvTunnelRecord> FindTunnel(int tunnelId);
    int32_t NextId(int32_t* counter, const ZelvHandleTableBase& table);
    // Finds the handle and marks a running call (under the library lock): *flag (a busy mark, -4 when set)
    // or, with null, a user. Null with *result set when it cannot.
    ZelvConnectionRecord* Acquire(int handle, bool ZelvConnectionRecord::*flag, int* result);
    void Release(ZelvConnectionRecord* connection, bool ZelvConnectionRecord::*flag);
    // Ends a connection taken out of the table: linger, abort, waiting out running calls, freeing.
    void Finish(ZelvConnectionRecord* connection, int linger);
    void CallCompletion(ZelvConnectionRecord* connection, int value);
    bool WaitConnected(ZelvConnectionRecord& connection, DWORD timeoutMs);

    ZelvBase m_base;
    std::unique_ptr<ZelvTcpEngine> m_engine;
    bool m_initialised = false;
    CJUXCriticalSection& m_lock;  // the base's library lock
    ZelvHandleTable<std::shared_ptr<ZelvTunnelRecord>> m_tunnels;
    ZelvHandleTable<ZelvConnectionRecord> m_connections;
    int32_t m_nextTunnel = 1;
    int32_t m_nextConnection = 1;
    std::atomic<int> m_pending{0};
    std::atomic<uint16_t> m_identification{0};
};

// The process's instance while initialised (tests reach the hooks through it), else null.
ZelvLibrary* ZelvCurrentLibrary();
// JUXZELVInit with the base's options (manual ticks, a test allocator).
int JUXZELVInitWithOptions(const ZelvBaseOptions& options);
