// CJUXZELVConnection: one ZELV connection as a stream of the runtime (blocking read, peek, write, wait,
// shutdown, close, abort; time-outs in milliseconds; the runtime's error codes).
//
// States:
//   new (no handle, neither side open)
//   -> opening (Connect or Listen: one blocking call, waiting on its open wait record)
//   -> open (a handle, both sides) | failed (JUX_E_TIMEOUT "Timed out."; the handle is closed)
//   open -> send side shut (Shutdown) and/or receive side shut (the peer's close seen by Read or Peek)
//   -> closed (Close: JUX_E_STREAM_CLOSED) | aborted (Abort, or any recorded error: JUX_E_STREAM_ABORTED)
// A new Connect or Listen first aborts the old connection. The destructor does not close a handle.
//
// Endpoints are kept with host-order ports and passed to the library in network order. The name is
// "physical address:port/remote virtual address:port". Debug lines go through the stream log (tag "ZELV",
// the name as sub-tag).
//
// Threads and locks: all operations run on the calling thread; one reader and one writer may work at
// once. The stream lock guards the open wait record, the side flags and the closing transitions; Abort
// may come from any thread and wakes a waiting Connect or Listen and a blocked Read or Write. The library's
// completion (OnOpenResult) takes no stream lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/io/stream.h"
#include "runtime/net/socket_address.h"
#include "runtime/system/lock.h"
#include "transport/zelv/zelv_tunnel.h"

class CJUXZELVConnection : public CJUXStream {
public:
    static constexpr int32_t kOpenTimeoutMs = 20000;
    static constexpr int32_t kDefaultLinger = 5000;

    CJUXZELVConnection() = default;
    // Logs "Deleted.".
    ~CJUXZELVConnection() override;

    bool Connect(const JUXSocketAddress& physical, CJUXZELVTunnel* tunnel, uint16_t physicalPort,
                 const JUXSocketAddress& remote, uint16_t remotePort, const JUXSocketAddress& local,
                 uint16_t localPort);
    // The remote endpoint is learnt from the peer.
    bool Listen(const JUXSocketAddress& physical, CJUXZELVTunnel* tunnel, uint16_t physicalPort,
                const JUXSocketAddress& local, uint16_t localPort);

    bool Read(void* buffer, DWORD size, DWORD* count) override;
    bool Peek(void* buffer, DWORD size, DWORD* count) override;
    bool Write(const void* buffer, DWORD size, DWORD* count) override;
    bool Flush() override { return true; }
    bool Available() override { return WaitAvailable(0); }
    bool WaitAvailable(DWORD timeoutMs) override;
    bool Shutdown() override;
    bool Close() override;
    bool Abort(const WCHAR* reason) override;
    bool GetOption(int32_t id, uint32_t* value) override;
    bool SetOption(int32_t id, uint32_t value) override;
    const WCHAR* TypeName() override { return u"ZELV"; }
    const WCHAR* Name() override { return m_name.CStr(); }

    // Closes the receive and/or the send side (with the stream lock not held; nothing when an error is
    // recorded).
    void SetClosedState(bool receive, bool send);
    // Records a library outcome as a runtime error (code 0: the connection's own error) and returns result.
    int SetZelvError(int code, int result, const WCHAR* operation);
    // The library's completion of the open.
    static void OnOpenResult(void* record, int value);

    int32_t Handle() const { return m_handle.load(); }
    uint16_t LocalVirtualPort();
    uint16_t RemoteVirtualPort();
    bool Readable() const { return m_readable.load(); }
    bool Writable() const { return m_writable.load(); }

private:
    struct OpenWait {
        std::atomic<int> result{1};
        CJUXEvent event{false, false};
        bool aborted = false;  // Abort came before the handle was known (stream lock)
    };
    bool Open(bool listen, const JUXSocketAddress& physical, CJUXZELVTunnel* tunnel, uint16_t physicalPort,
              const JUXSocketAddress* remote, uint16_t remotePort, const JUXSocketAddress& local, uint16_t localPort);
    void BuildName();
    // The base's rule: no error, or JUX_E_STREAM_CLOSED.
    bool Succeeded() { return GetLastError() == 0 || GetLastError() == JUX_E_STREAM_CLOSED; }
    bool Receive(void* buffer, DWORD size, DWORD* count, bool peek);

    OpenWait* m_openWait = nullptr;
    std::atomic<int32_t> m_handle{0};
    std::atomic<int32_t> m_receiveTimeout{2147483647};
    std::atomic<int32_t> m_sendTimeout{2147483647};
    std::atomic<int32_t> m_linger{kDefaultLinger};
    CJUXZELVTunnel* m_tunnel = nullptr;
    JUXSocketAddress m_physical{}, m_remote{}, m_local{};
    uint16_t m_physicalPort = 0, m_remotePort = 0, m_localPort = 0;
    std::atomic<bool> m_readable{false}, m_writable{false};
    TJUXStringW m_name;
};
