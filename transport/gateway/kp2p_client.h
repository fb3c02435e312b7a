// The KP2P client as the connectivity broker reaches it: NAT discovery, the KP2P packets that travel in
// "P2P_PROTO_DATA" messages, and the direct streams they set up. IKP2PClient is what the broker calls;
// IKP2PClientCB is what the client reports back.
//
// Until the real client exists, CKP2PStandIn takes its place: it answers every discovery trigger with
// OnNATDiscoveryFailed from its own thread and drops the packets it is given (one Debug line each), so
// direct attempts never produce a stream and relays carry the sessions.
//
// Threads: the broker calls from the gateway thread and the "CTimer" threads; callbacks come from the
// client's own thread, never while a lock of the client is held. Destruction stops and joins that thread,
// so it never runs on it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/base/types.h"
#include "runtime/net/socket_address.h"
#include "runtime/system/thread.h"

class CJUXStream;

class IKP2PClientCB {
public:
    // 0: sends one KP2P packet to the gateway ("P2P_PROTO_DATA"); 0 or an error code.
    virtual DWORD SendP2PData(const BYTE* bytes, size_t length) = 0;
    virtual void OnNATDiscoveryFailed() = 0;     // 1
    virtual void OnNATDiscoverySucceeded() = 0;  // 2
    // 3: a direct stream to the client (owned by the receiver from now on).
    virtual void OnP2PStream(uint64_t clientId, CJUXStream* stream, bool isZelv) = 0;
    virtual void OnP2PStreamFailed(uint64_t clientId) = 0;  // 4

protected:
    ~IKP2PClientCB() = default;
};

class IKP2PClient {
public:
    // Stops and joins the client's thread.
    virtual ~IKP2PClient() = default;
    // 0 or a runtime error code.
    virtual DWORD Start() = 0;
    // The gateway connection's local address and the session's client id; the none address (IPv4
    // 255.255.255.255) while no gateway connection exists.
    virtual void SetLocalAddress(const JUXSocketAddress& address, uint64_t clientId) = 0;
    // Starts (or repeats) NAT discovery.
    virtual void TriggerDiscovery() = 0;
    // The "P2PDATA" part of a "P2P_PROTO_DATA" message.
    virtual void HandleControlMessage(const BYTE* bytes, size_t length) = 0;
};

class CKP2PStandIn : public IKP2PClient, private CJUXThread {
public:
    explicit CKP2PStandIn(IKP2PClientCB* callback);
    ~CKP2PStandIn() override;
    CKP2PStandIn(const CKP2PStandIn&) = delete;
    CKP2PStandIn& operator=(const CKP2PStandIn&) = delete;

    DWORD Start() override;
    void SetLocalAddress(const JUXSocketAddress& address, uint64_t clientId) override;
    void TriggerDiscovery() override;
    void HandleControlMessage(const BYTE* bytes, size_t length) override;

private:
    void Run() override;

    IKP2PClientCB* m_callback;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_trigger = false;  // auto-reset: taken by the thread
    bool m_stop = false;
};
