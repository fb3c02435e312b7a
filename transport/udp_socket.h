// CJUXUDPSocket: the stream over one UDP socket, with explicit bind, receive-from and send-to for the
// KP2P client.
//
// Model and states:
//   no socket -> bound (Bind, or the first SendTo, which creates a socket of the destination's family)
//   bound -> closed (Close: JUX_E_STREAM_CLOSED) | aborted (Abort, destruction: JUX_E_STREAM_ABORTED)
//   any state -> failed (the first real error is recorded once, logged, and aborts the socket)
// While any error is recorded every operation fails at once (or, for WaitAvailable, answers at once) until
// Bind clears it: the KP2P client notices a dead socket that way and binds again.
//
// Errors: every failing socket call is recorded through MapSocketError with the call's name. Two kinds
// are never recorded: "message too long" (a receive keeps the first bytes of a cut datagram and
// succeeds; a send of a datagram too large fails alone), and resets (ECONNREFUSED, ECONNRESET,
// ENETRESET as the system reports ICMP answers to earlier sends), which repeat the call.
//
// Threads and locks: RecvFrom and SendTo run without the stream's lock (the KP2P client receives on one
// thread and serialises its sends itself); Close and Abort take it. Abort from another thread wakes a
// blocked receive and records JUX_E_STREAM_ABORTED before it does, so that receive fails with the abort;
// an empty datagram, which anyone may send, is a success of 0 bytes and leaves the stream usable. The
// descriptor number of an aborted socket stays reserved (platform/sockets/socket.h AbortSocket) until the
// stream opens a new socket or is destroyed.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/sockets/socket.h"
#include "runtime/io/stream.h"
#include "runtime/net/socket_address.h"
#include "runtime/net/socket_slot.h"

// Datagram options, after the stream's own ids 0-7 (runtime/io/stream.h).
#define JUX_STREAM_OPT_DONT_FRAGMENT 8
#define JUX_STREAM_OPT_NO_CHECKSUM 9
#define JUX_STREAM_OPT_TTL 10

// One datagram of a batch: bytes to send, or what arrived (length and sender).
struct JUXDatagramSlot {
    BYTE* bytes = nullptr;  // a receive fills up to CJUXUDPSocket::kDatagramSize bytes
    DWORD length = 0;
    JUXSocketAddress peer{};
    uint16_t peerPort = 0;
};

class CJUXUDPSocket : public CJUXStream {
public:
    // The most datagrams one batch call passes to the system at once.
    static constexpr int kBatchSize = 64;

    // What RecvFrom receives at most: an Ethernet payload less the IPv4 and UDP headers.
    static constexpr DWORD kDatagramSize = 1472;

    CJUXUDPSocket() = default;
    // Aborts with the reason "Deleted." and frees the reserved descriptor number.
    ~CJUXUDPSocket() override;

    // Aborts a socket held before, clears the last error, creates a socket of the address's family and
    // binds it to the address with a port of the system's choosing. The name becomes "address:port" and
    // "Bound." is logged. False with the error recorded (operation "bind").
    bool Bind(const JUXSocketAddress& local);
    // Creates the datagram socket, only while none exists and no error is recorded (operation "socket"),
    // and asks that ICMP answers are not reported to receives. True when a socket exists afterwards.
    bool CreateSocket(bool ipv6);
    // Receives one datagram (at most kDatagramSize bytes; a longer one is cut and still succeeds) with its
    // sender. False with the error recorded (operation "recvfrom").
    bool RecvFrom(JUXSocketAddress* source, uint16_t* sourcePort, BYTE (&buffer)[kDatagramSize], DWORD* length);
    // Sends one datagram, creating a socket of the destination's family first when none exists. False
    // with the error recorded (operation "sendto"), or without one for a datagram too large to send.
    bool SendTo(const JUXSocketAddress& destination, uint16_t port, const void* bytes, DWORD length);
    // Waits for one datagram and takes what else is queued, up to count slots, each into its slot's
    // bytes (kDatagramSize room; a longer datagram is cut and still received, as RecvFrom cuts it), with
    // its length and sender. The count received (at most kBatchSize), or -1 with the error recorded
    // (operation "recvmmsg").
    int RecvFromMany(JUXDatagramSlot* slots, int count);
    // Sends the slots' bytes as datagrams to one destination, as many per system call as the system
    // takes. The count taken from the front: all of them, or those before the one whose failure was
    // recorded (operation "sendmmsg"). A datagram too large to send is passed over without an error, as
    // SendTo fails it alone. The socket must exist (Bind, or an earlier SendTo).
    int SendToMany(const JUXSocketAddress& destination, uint16_t port, const JUXDatagramSlot* slots, int count);
    // Records the calling thread's socket error under operation, unless it is "message too long" or a
    // reset. The code is mapped to the runtime's (JUXMapSocketError); the text is the system's.
    void MapSocketError(const WCHAR* operation);

    bool Read(void* buffer, DWORD size, DWORD* count) override;
    bool Peek(void* buffer, DWORD size, DWORD* count) override;
    // send on a connected socket.
    bool Write(const void* buffer, DWORD size, DWORD* count) override;
    bool Flush() override { return true; }
    bool Available() override { return WaitAvailable(0); }
    // True at once when an error is recorded or no socket exists (a read would not block: it fails);
    // else whether a datagram arrives within the time.
    bool WaitAvailable(DWORD timeoutMs) override;
    // Not supported: records JUX_E_NOT_SUPPORTED (operation "Shutdown") and gives false.
    bool Shutdown() override;
    bool Close() override;
    // Closes the socket hard; false when there is none.
    bool Abort(const WCHAR* reason) override;
    // Ids 0-3 (time-outs in ms, buffer sizes), 8 (don't fragment), 9 (no UDP checksum; only on
    // NT-family systems) and 10 (time to live, the unicast hop limit on IPv6). Others: false.
    bool GetOption(int32_t id, uint32_t* value) override;
    // As GetOption; id -1 asks whether the option given as value is supported.
    bool SetOption(int32_t id, uint32_t value) override;
    const WCHAR* TypeName() override { return u"UDP"; }
    const WCHAR* Name() override;
    // One Read; fewer than size bytes record JUX_E_TRUNCATED (operation "ReadAll").
    bool ReadAll(void* buffer, DWORD size) override;
    // One Write.
    bool WriteAll(const void* buffer, DWORD size) override;

    SOCKET Handle() const { return m_socket.Get(); }
    bool IsIPv6() const { return m_ipv6; }
    const JUXSocketAddress& LocalAddress() const { return m_localAddress; }
    uint16_t LocalPort() const { return m_localPort; }

private:
    // The socket call loops; -1 on failure (recorded or not), else the byte count.
    int Receive(void* buffer, DWORD size, int flags, sockaddr* from, int* fromLength, const WCHAR* operation);
    int Send(const void* bytes, DWORD size, const sockaddr* to, int toLength, const WCHAR* operation);
    // Notes the local address of the socket and names the stream after it; logs "Bound.".
    bool NoteBound();
    void FreeReserved();
    // The level and option of a supported id for this socket's family; false for other ids.
    bool SocketOption(int32_t id, int* level, int* name) const;

    CJUXSocketSlot m_socket;
    bool m_ipv6 = false;
    JUXSocketAddress m_localAddress{};
    uint16_t m_localPort = 0;
    TJUXStringW m_name;
};
