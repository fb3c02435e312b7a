/*
 * Presents one connection of the handle-based zelv calls as a blocking stream with timeouts,
 * options and recorded errors. Opening hands the library a heap record and sleeps on its event
 * until the result callback or an Abort sets it; only then do the readable and writable flags go
 * up and let reads and writes through. The handle, where 0 means none, is swapped out atomically
 * by whoever ends the connection. The object's own lock guards the addresses, the name and the
 * open record, and makes Open and Abort agree on who closes the handle.
 */
#include "transport/zelv/zelv_connection.h"

#include <arpa/inet.h>

#include <climits>
#include <cstring>

namespace {

// Copies the four address bytes as they stand and converts only the port to network order, so the
// address must already be in the order the library wants.
ZelvEndpoint ToEndpoint(const JUXSocketAddress& address, uint16_t port) {
    ZelvEndpoint e{};
    std::memcpy(&e.address, address.bytes, 4);
    e.port = htons(port);
    return e;
}

// Carries the address only; callers convert the port themselves with ntohs.
JUXSocketAddress FromEndpoint(const ZelvEndpoint& e) {
    JUXSocketAddress a{};
    std::memcpy(a.bytes, &e.address, 4);
    return a;
}

// The library takes int sizes: 0x80000000 would turn negative in the cast, so it becomes
// 0x7FFFFFFF and the caller sees a short count.
int Clamp(DWORD size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

}  // namespace

CJUXZELVConnection::~CJUXZELVConnection() { Log(JUX_LOG_DEBUG, u"Deleted."); }

// Reads the address fields without locking, so the caller holds the object's lock. It must run
// again whenever the remote address or port changes.
void CJUXZELVConnection::BuildName() {
    m_name.Format(u"%s:%u/%s:%u", JUXAddressToWideString(m_physical).CStr(), unsigned{m_physicalPort},
                  JUXAddressToWideString(m_remote).CStr(), unsigned{m_remotePort});
}

uint16_t CJUXZELVConnection::LocalVirtualPort() {
    CJUXLockGuard guard(this);
    return m_localPort;
}

uint16_t CJUXZELVConnection::RemoteVirtualPort() {
    CJUXLockGuard guard(this);
    return m_remotePort;
}

bool CJUXZELVConnection::Connect(const JUXSocketAddress& physical, CJUXZELVTunnel* tunnel, uint16_t physicalPort,
                                 const JUXSocketAddress& remote, uint16_t remotePort, const JUXSocketAddress& local,
                                 uint16_t localPort) {
    return Open(false, physical, tunnel, physicalPort, &remote, remotePort, local, localPort);
}

bool CJUXZELVConnection::Listen(const JUXSocketAddress& physical, CJUXZELVTunnel* tunnel, uint16_t physicalPort,
                                const JUXSocketAddress& local, uint16_t localPort) {
    return Open(true, physical, tunnel, physicalPort, nullptr, 0, local, localPort);
}

// The result is stored before the event is set, so the opener finds it there when it wakes.
void CJUXZELVConnection::OnOpenResult(void* record, int value) {
    auto* wait = static_cast<OpenWait*>(record);
    wait->result.store(value);
    wait->event.Set();
}

bool CJUXZELVConnection::Open(bool listen, const JUXSocketAddress& physical, CJUXZELVTunnel* tunnel,
                              uint16_t physicalPort, const JUXSocketAddress* remote, uint16_t remotePort,
                              const JUXSocketAddress& local, uint16_t localPort) {
    const WCHAR* operation = listen ? u"zelvListen" : u"zelvConnect";
    // Ends whatever connection the object still had. Abort records an error when it closes a
    // handle, so the error is cleared after it, not before.
    Abort(nullptr);
    ClearError();
    OpenWait* wait = nullptr;
    {
        CJUXLockGuard guard(this);
        m_tunnel = tunnel;
        m_physical = physical;
        m_physicalPort = physicalPort;
        m_remote = remote != nullptr ? *remote : JUXSocketAddress{};
        m_remotePort = remotePort;
        m_local = local;
        m_localPort = localPort;
        BuildName();
        // Published under the lock before the library is called, so an Abort on another thread
        // finds the record even while the handle is still unknown.
        wait = m_openWait = new OpenWait;
    }
    const ZelvEndpoint p = ToEndpoint(physical, physicalPort);
    // Built from the member because remote is null for a listen; the member is then all zero.
    ZelvEndpoint r = ToEndpoint(m_remote, remotePort);
    ZelvEndpoint l = ToEndpoint(local, localPort);
    const int tunnelId = tunnel != nullptr ? tunnel->TunnelId() : 0;
    // The two calls take the endpoints in different order: listen wants local before remote,
    // connect remote before local.
    const int handle = listen ? zelvListen(tunnelId, &p, &l, &r, kOpenTimeoutMs, 0, &OnOpenResult, wait)
                              : zelvConnect(tunnelId, &p, &r, &l, kOpenTimeoutMs, 0, &OnOpenResult, wait);
    if (handle < 0) {
        SetZelvError(0, handle, operation);
        CJUXLockGuard guard(this);
        delete m_openWait;
        m_openWait = nullptr;
        return false;
    }
    // An Abort may have come while the library call ran. It found handle 0 and could only mark the
    // record. Checked under the same lock that Abort holds, either the mark is seen here and the
    // handle is never published, or the handle is published and a later Abort closes it itself.
    bool abortedEarly = false;
    {
        CJUXLockGuard guard(this);
        abortedEarly = wait->aborted;
        if (!abortedEarly) m_handle = handle;
    }
    if (abortedEarly) {
        zelvClose(handle, 0);  // completes the open with 1
    } else {
        wait->event.Wait(INFINITE);
    }
    bool success = false;
    {
        CJUXLockGuard guard(this);
        // Both conditions are needed: if the open succeeds with 0 but an Abort swaps the handle to
        // 0 before this point, the open still counts as failed.
        success = wait->result.load() == 0 && m_handle.load() == handle;
        delete m_openWait;
        m_openWait = nullptr;
    }
    if (!success) {
        // A failed open leaves nothing in the library: a listen that stays would take the peer's next
        // request for this endpoint into a connection nobody owns. A handle the tunnel took answers -3.
        int32_t stale = handle;
        // Closes only if the handle is still published. After an Abort, or an early abort that
        // never published it, the exchange fails and there is no second close.
        if (m_handle.compare_exchange_strong(stale, 0)) zelvClose(handle, 0);
        SetError(JUX_E_TIMEOUT, u"Timed out.", operation);
        return false;
    }
    // Raised only now: until here a Read does not touch the published handle and a Write is
    // refused.
    m_readable = true;
    m_writable = true;
    ZelvEndpoint virtualLocal{}, virtualRemote{};
    const int got = zelvGetVirtualAddresses(handle, &virtualLocal, &virtualRemote);
    if (got < 0) {
        SetZelvError(0, got, u"zelvGetVirtualAddresses");
    } else {
        CJUXLockGuard guard(this);
        // A listener learns here who connected to it; a connecting side takes the local port the
        // library reports in place of the one it passed.
        if (listen) {
            m_remote = FromEndpoint(virtualRemote);
            m_remotePort = ntohs(virtualRemote.port);
        } else {
            m_localPort = ntohs(virtualLocal.port);
        }
        BuildName();
    }
    const TJUXStringW localText = JUXAddressToWideString(m_local);
    CJUXUDPSocket* socket = tunnel != nullptr ? tunnel->SocketStream() : nullptr;
    if (socket != nullptr) {
        const TJUXStringW bound = JUXAddressToWideString(socket->LocalAddress());
        if (listen) {
            Log(JUX_LOG_DEBUG, u"ZELV accepted on %s:%u/%s:%u.", bound.CStr(), unsigned{socket->LocalPort()},
                localText.CStr(), unsigned{m_localPort});
        } else {
            Log(JUX_LOG_DEBUG, u"ZELV connected from %s:%u/%s:%u.", bound.CStr(), unsigned{socket->LocalPort()},
                localText.CStr(), unsigned{m_localPort});
        }
    } else if (listen) {
        Log(JUX_LOG_DEBUG, u"ZELV accepted on %s:%u.", localText.CStr(), unsigned{m_localPort});
    } else {
        Log(JUX_LOG_DEBUG, u"ZELV connected from %s:%u.", localText.CStr(), unsigned{m_localPort});
    }
    // An Abort since the success check has set the handle to 0, which makes the open report
    // failure after all.
    return m_handle.load() >= 1;
}

// Shared by Read and Peek. Once the peer has closed, the readable flag is down and further calls
// answer without the library: a count of 0 as long as no error is recorded, which holds while the
// write side is still open.
bool CJUXZELVConnection::Receive(void* buffer, DWORD size, DWORD* count, bool peek) {
    if (!m_readable.load()) {
        if (Succeeded()) *count = 0;
        return Succeeded();
    }
    // A read of nothing answers at once; the library would wait for data first.
    if (size == 0) {
        *count = 0;
        return Succeeded();
    }
    const int result =
        zelvRecv(m_handle.load(), static_cast<BYTE*>(buffer), Clamp(size), m_receiveTimeout.load(), peek ? 1 : 0);
    if (result < 0) {
        SetZelvError(0, result, peek ? u"zelvRecv(PEEK)" : u"zelvRecv");
        return Succeeded();
    }
    *count = static_cast<DWORD>(result);
    // Zero bytes for a non-empty request mean the end of the stream. Only the receive side closes,
    // so writing can go on.
    if (result == 0 && GetLastError() == 0) SetClosedState(true, false);  // the peer's orderly close
    return Succeeded();
}

bool CJUXZELVConnection::Read(void* buffer, DWORD size, DWORD* count) { return Receive(buffer, size, count, false); }

bool CJUXZELVConnection::Peek(void* buffer, DWORD size, DWORD* count) { return Receive(buffer, size, count, true); }

// Peeks one byte, which stays in the stream for the next read. True means that a read would not
// have to wait, so a closed side, the end of the stream and an error all answer true; only a
// timeout answers false.
bool CJUXZELVConnection::WaitAvailable(DWORD timeoutMs) {
    if (!m_readable.load()) return true;
    BYTE byte = 0;
    // INFINITE (0xFFFFFFFF) becomes INT_MAX, about 24.8 days in milliseconds, instead of a
    // negative number.
    const int timeout = timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
    const int result = zelvRecv(m_handle.load(), &byte, 1, timeout, 1);
    if (result >= 0) return true;
    if (result == ZELV_E_TIMEOUT) return false;
    SetZelvError(0, result, u"zelvPeek");  // the next read meets it
    return true;
}

bool CJUXZELVConnection::Write(const void* buffer, DWORD size, DWORD* count) {
    if (!m_writable.load()) {
        SetError(JUX_E_STREAM_SHUT_DOWN, nullptr, u"Write");
        return false;
    }
    const int result =
        zelvSend(m_handle.load(), static_cast<const BYTE*>(buffer), Clamp(size), m_sendTimeout.load(), nullptr);
    // Zero means the whole clamped size was taken, so a 3 GB write reports INT_MAX bytes and the
    // caller sends the rest. On failure the count is left untouched.
    if (result == 0) {
        *count = size > INT_MAX ? INT_MAX : size;
    } else {
        SetZelvError(0, result, u"zelvSend");
    }
    return GetLastError() == 0;
}

// Closes the sending direction only; reads go on until the peer closes too. With the writable flag
// already down it does nothing, so a repeated call is harmless.
bool CJUXZELVConnection::Shutdown() {
    const int32_t handle = m_handle.load();
    if (m_writable.load() && handle != 0) {
        const int result = zelvShutdown(handle);
        if (result < 0) SetZelvError(0, result, u"zelvShutdown(SD_SEND)");
        if (GetLastError() == 0) SetClosedState(false, true);
    }
    return Succeeded();
}

// Shuts down sending first and then closes with the linger setting, unlike Abort, which passes 0.
// If the shutdown fails, the handle stays open and published.
bool CJUXZELVConnection::Close() {
    const int32_t handle = m_handle.load();
    if ((m_readable.load() || m_writable.load()) && handle != 0) {
        if (!Shutdown()) return false;
        const int result = zelvClose(handle, m_linger.load());
        if (result < 0) {
            SetZelvError(0, result, u"zelvClose");
            return Succeeded();
        }
        // Cleared only if it is still this handle; an Abort may have swapped it out meanwhile.
        int32_t expected = handle;
        m_handle.compare_exchange_strong(expected, 0);
        if (GetLastError() == 0) {
            CJUXLockGuard guard(this);
            if (m_readable.load() || m_writable.load()) Log(JUX_LOG_DEBUG, u"Closed.");
            m_readable = false;
            m_writable = false;
            SetError(JUX_E_STREAM_CLOSED, nullptr, nullptr);
        }
    } else if (GetLastError() == 0) {
        // Reached with no handle or with both flags down and no error recorded, as during an open:
        // Abort then wakes or marks the opener. On an object never opened, Abort finds nothing to
        // do.
        Abort(u"Closed while connecting.");
    }
    return Succeeded();
}

bool CJUXZELVConnection::Abort(const WCHAR* reason) {
    {
        CJUXLockGuard guard(this);
        // The exchange gives the handle to one caller: a second Abort gets 0 and does not close
        // again. True is returned only to the one that got it.
        const int32_t handle = m_handle.exchange(0);
        if (handle == 0) {
            // An open whose handle is not known yet ends as soon as it is.
            if (m_openWait != nullptr) {
                m_openWait->aborted = true;
                m_openWait->event.Set();
            }
            return false;
        }
        const int result = zelvClose(handle, 0);
        m_readable = false;
        m_writable = false;
        if (reason != nullptr && reason[0] != 0) {
            Log(JUX_LOG_DEBUG, u"Aborted. %s", reason);
        } else {
            Log(JUX_LOG_DEBUG, u"Aborted.");
        }
        if (result < 0) SetZelvError(0, result, u"zelvClose");
        // Recorded before the opener wakes, so an open ended by Abort reads as aborted.
        SetError(JUX_E_STREAM_ABORTED, nullptr, nullptr);
        // Still under the lock: the opener needs it before it deletes the record, so the event
        // cannot vanish during this call, even if the callback has already woken the opener.
        if (m_openWait != nullptr) m_openWait->event.Set();
    }
    return true;
}

// Lowers the flags for the directions that closed and logs the step. After our own shutdown logged
// "Shutdown sent.", the peer's close finds the write side down, logs "Closed." and records the
// closed error, since both flags are now down. An error recorded earlier wins: then nothing
// changes.
void CJUXZELVConnection::SetClosedState(bool receive, bool send) {
    CJUXLockGuard guard(this);
    if (GetLastError() != 0) return;
    const bool wasReadable = m_readable.load(), wasWritable = m_writable.load();
    if ((wasReadable || wasWritable) && receive && send) Log(JUX_LOG_DEBUG, u"Closed.");
    if (receive) {
        m_readable = false;
        if (!send && wasWritable) Log(JUX_LOG_DEBUG, u"Shutdown received.");
        if (!send && !wasWritable) Log(JUX_LOG_DEBUG, u"Closed.");
    }
    if (send) {
        m_writable = false;
        if (!receive && m_readable.load()) Log(JUX_LOG_DEBUG, u"Shutdown sent.");
        if (!receive && !m_readable.load()) Log(JUX_LOG_DEBUG, u"Closed.");
    }
    if (!m_readable.load() && !m_writable.load()) SetError(JUX_E_STREAM_CLOSED, nullptr, nullptr);
}

// The result is only passed through to the caller; the cause comes from the library's last error
// when code is 0, as it is in all calls here. The recorded error is one of the stream's own codes,
// while the text keeps the library's more precise one.
int CJUXZELVConnection::SetZelvError(int code, int result, const WCHAR* operation) {
    if (code == 0) code = zelvGetLastError(m_handle.load());
    DWORD error = 0;
    DWORD textCode = 0;
    if (code == 0) {
        error = textCode = JUX_E_UNEXPECTED;
    } else if (code == ZELV_E_NOT_FOUND || code == ZELV_E_NO_TUNNEL || code == ZELV_E_INVALID) {
        error = JUX_E_INVALID_PARAMETER;
        textCode = static_cast<DWORD>(code);
    } else {
        textCode = static_cast<DWORD>(code);
        error = JUXMapSocketError(textCode);
    }
    SetError(error, JUXGetErrorText(textCode), operation);
    return result;
}

bool CJUXZELVConnection::GetOption(int32_t id, uint32_t* value) {
    // Ids 0 to 7 start from 0, so an option in that range that is refused below leaves no stale
    // value. The timeout and linger options write through value, so it must not be null for them.
    if (id >= 0 && id <= 7 && value != nullptr) *value = 0;
    switch (id) {
        case JUX_STREAM_OPT_RECV_TIMEOUT:
            *value = static_cast<uint32_t>(m_receiveTimeout.load());
            break;
        case JUX_STREAM_OPT_SEND_TIMEOUT:
            *value = static_cast<uint32_t>(m_sendTimeout.load());
            break;
        // On or off is not stored separately: a linger time other than 0 means on.
        case JUX_STREAM_OPT_LINGER:
            *value = m_linger.load() != 0 ? 1 : 0;
            break;
        case JUX_STREAM_OPT_LINGER_TIME:
            *value = static_cast<uint32_t>(m_linger.load());
            break;
        case JUX_STREAM_OPT_RECV_BUFFER:
        case JUX_STREAM_OPT_SEND_BUFFER:
        case JUX_STREAM_OPT_NO_DELAY:
        case JUX_STREAM_OPT_KEEP_ALIVE:
            SetError(JUX_E_NOT_SUPPORTED, nullptr, u"GetOption");
            break;
        default: {
            TJUXStringW text;
            text.Format(u"Invalid option: %u.", static_cast<unsigned>(id));
            SetError(JUX_E_INVALID_PARAMETER, text.CStr(), u"GetOption");
            break;
        }
    }
    return Succeeded();
}

bool CJUXZELVConnection::SetOption(int32_t id, uint32_t value) {
    // Values above INT_MAX, such as INFINITE, are capped so that they do not turn negative.
    const auto clamped = static_cast<int32_t>(value > INT_MAX ? INT_MAX : value);
    switch (id) {
        case JUX_STREAM_OPT_RECV_TIMEOUT:
            m_receiveTimeout = clamped;
            break;
        case JUX_STREAM_OPT_SEND_TIMEOUT:
            m_sendTimeout = clamped;
            break;
        case JUX_STREAM_OPT_LINGER:
            // Switching on keeps a time already set: time 5, then on, leaves 5. Switching off
            // forgets it, so off and on again gives kDefaultLinger.
            if (value == 0) {
                m_linger = 0;
            } else if (m_linger.load() == 0) {
                m_linger = kDefaultLinger;
            }
            break;
        case JUX_STREAM_OPT_LINGER_TIME:
            m_linger = clamped;
            break;
        case JUX_STREAM_OPT_RECV_BUFFER:
        case JUX_STREAM_OPT_SEND_BUFFER:
        case JUX_STREAM_OPT_NO_DELAY:
        case JUX_STREAM_OPT_KEEP_ALIVE:
            SetError(JUX_E_NOT_SUPPORTED, nullptr, u"SetOption");
            break;
        default: {
            TJUXStringW text;
            text.Format(u"Invalid option: %u.", static_cast<unsigned>(id));
            SetError(JUX_E_INVALID_PARAMETER, text.CStr(), u"SetOption");
            break;
        }
    }
    return Succeeded();
}
