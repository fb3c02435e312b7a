// CClientConnector turns one raw path to another client into an authenticated, encrypted stream on a
// thread of its own and reports it (or the failure) once to its owner (IClientConnectorCB, the broker);
// CGarbageCollector deletes connectors whose threads ended.
//
// Roles (the thread's name tells it):
//   "P2P"          secures a direct TCP or ZELV stream; the larger client id takes the TLS client side.
//   "master"       relays through the other client's gateway: TCP (through the proxy when one applies),
//                  TLS verified by the store against the host name, "AUTH_RELAY" with the DB id, then
//                  "RELAY_RESPONSE" with the other's key hash and the gateway's TLS end, then the
//                  end-to-end handshake as TLS client.
//   "Relay slave"  the relay another client asked for, through the own gateway: "AUTH_RELAY" with the
//                  relay id, the gateway's TLS end, then the end-to-end handshake as TLS server.
// Every stream reported passed a TLS handshake pinned to the other client's key hash
// (docs/formats/tls-pin.md); a hash of any other length fails without a handshake.
//
// The gateway legs read with read-ahead off from their first byte, so no byte behind the gateway's
// close_notify leaves the socket that the end-to-end handshake goes on with. Every connector socket
// takes the peer streams' time-outs (60000 ms for receive and send), and the master waits at most
// kRelayResponseMs (platform clock) for the response and the gateway's TLS end: a stalled gateway or a
// dead path ends in a reported failure, which the broker turns into a retry.
//
// Threads: the connector's own; destruction (on the collector's thread, or Stop's) sets the stop flag,
// aborts the current stream (connect, handshake or read under way) and waits for the thread. The current
// stream is set and cleared under m_lock. The collector's list is under its own lock; Add is called from
// the threads that start connectors (under the broker's session lock).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/system/thread.h"
#include "runtime/text/ref_string.h"
#include "transport/gateway/gateway.h"

class CJUXSSLContext;
class CJUXSSLStream;
class CJUXStream;

class CClientConnector : public CJUXThread {
public:
    static constexpr uint32_t kStreamTimeoutMs = 60000;
    static constexpr uint64_t kRelayResponseMs = 60000;
    static constexpr DWORD kPollMs = 100;
    static constexpr DWORD kReadSize = 16384;

    struct Params {
        IClientConnectorCB* callback = nullptr;
        CJUXSSLContext* context = nullptr;       // the end-to-end handshakes (host certificate and key)
        CJUXSSLContext* relayContext = nullptr;  // the gateway legs (store-verified, read-ahead off)
        uint64_t ownClientId = 0;
        uint64_t otherClientId = 0;
        uint32_t type = kClientConnectionNone;  // 1 or 2 for "P2P", 4 for the relay roles
        uint32_t flags = 0;
        uint32_t dbId = 0;                // master: the other client's DB id
        std::vector<BYTE> keyHash;        // P2P and slave: given; master: from "RELAY_RESPONSE"
        CJUXStream* rawStream = nullptr;  // P2P: the direct stream (owned)
        std::string service;              // relay roles
        std::string relayId;              // slave (empty: master)
        TJUXStringW connectGateway;       // master: the other's gateway; slave: the own
        TJUXStringW ownGateway;           // relay roles
        uint16_t gatewayPort = kGatewayDefaultPort;
    };

    explicit CClientConnector(Params params);
    // Stops the thread (aborting what it waits on) and waits for it.
    ~CClientConnector() override;
    CClientConnector(const CClientConnector&) = delete;
    CClientConnector& operator=(const CClientConnector&) = delete;

    // Whether the thread has ended (it reported).
    bool Ended();

    void Run() override;

private:
    // The TLS stream over `raw` (owned) after the pinned handshake, or null (raw closed).
    CJUXStream* SecureStream(CJUXStream* raw, bool serverSide);
    CJUXStream* ConnectRelay();
    // Makes `stream` the one destruction aborts; false (not set) once a stop came.
    bool SetCurrent(CJUXStream* stream);
    bool Stopping() const { return m_stop.load(std::memory_order_acquire); }

    Params m_params;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    CJUXStream* m_current = nullptr;
};

// The collector looks every kPeriodMs of system time (a plain timed wait: no test clock drives it).
class CGarbageCollector : public CJUXThread {
public:
    static constexpr uint64_t kPeriodMs = 100;

    CGarbageCollector();
    // Stops the thread; it deletes every connector still listed.
    ~CGarbageCollector() override;
    CGarbageCollector(const CGarbageCollector&) = delete;
    CGarbageCollector& operator=(const CGarbageCollector&) = delete;

    bool StartCollecting() { return CJUXThread::Start(); }
    // Refuses later Adds, ends the thread and deletes every connector still listed. Never on a connector's
    // thread (it waits for them).
    void Stop();
    // Takes the connector (0), or JUX_E_UNEXPECTED while stopping: the connector is then not taken.
    DWORD Add(CClientConnector* connector);
    size_t CountForTesting();
    uint64_t PassesForTesting() const { return m_passes.load(std::memory_order_acquire); }

    void Run() override;

private:
    // Deletes the connectors whose threads ended; all of them when `all`.
    void Collect(bool all);

    std::mutex m_lock;  // the list and the stop flag
    std::condition_variable m_wake;
    std::list<CClientConnector*> m_list;
    bool m_stopping = false;
    std::atomic<uint64_t> m_passes{0};
};
