// Client connectors and their collector (model: client_connector.h).
#include "transport/gateway/client_connector.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "platform/base/handle.h"
#include "platform/time/clock.h"
#include "runtime/log/logger.h"
#include "runtime/net/proxy/inet_proxy.h"
#include "runtime/net/tcp_socket.h"
#include "runtime/openssl/tls_stream.h"
#include "runtime/system/error.h"
#include "runtime/text/encoding.h"
#include "transport/gateway/gateway_protocol.h"

namespace {

// The pointer is loaded afresh on each call, so a line goes to whatever logger is published at
// that moment.
JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

// Called in the constructor's base initializer, which runs before m_params is built, so params is
// read before it is moved from.
const char* ThreadName(const CClientConnector::Params& params) {
    if (params.type != kClientConnectionRelayed) return "CClientConnector - P2P";
    return params.relayId.empty() ? "CClientConnector - master" : "CClientConnector - Relay slave";
}

void SetStreamTimeouts(CJUXStream* stream) {
    stream->SetOption(JUX_STREAM_OPT_RECV_TIMEOUT, CClientConnector::kStreamTimeoutMs);
    stream->SetOption(JUX_STREAM_OPT_SEND_TIMEOUT, CClientConnector::kStreamTimeoutMs);
}

}  // namespace

// ---- CClientConnector ----

CClientConnector::CClientConnector(Params params) : CJUXThread(ThreadName(params)), m_params(std::move(params)) {}

// The flag goes up before the lock is taken. SetCurrent tests it under the same lock, so a stream
// is either registered in time to be aborted here or refused afterwards.
CClientConnector::~CClientConnector() {
    m_stop.store(true, std::memory_order_release);
    {
        std::lock_guard guard(m_lock);
        if (m_current != nullptr) m_current->Abort(u"Connector deleted.");
    }
    // Run works on this object's members and calls the callback at its end, so both must stay
    // alive until the thread is gone.
    if (HANDLE handle = Handle()) WaitForSingleObject(handle, INFINITE);
    if (m_params.rawStream != nullptr) {
        // Never started: the direct stream is still ours.
        m_params.rawStream->Abort(u"Connector deleted.");
        delete m_params.rawStream;
    }
}

// A connector that was never started has no handle and counts as ended, so the collector may
// delete it. The zero timeout makes this a poll.
bool CClientConnector::Ended() {
    HANDLE handle = Handle();
    return handle == nullptr || WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
}

// Null is accepted even after a stop, so clearing cannot fail. Callers clear before they delete
// the stream; otherwise the destructor could abort freed memory.
bool CClientConnector::SetCurrent(CJUXStream* stream) {
    std::lock_guard guard(m_lock);
    if (stream != nullptr && Stopping()) return false;
    m_current = stream;
    return true;
}

void CClientConnector::Run() {
    CJUXStream* result = nullptr;
    const uint32_t type = m_params.type;
    if ((type == kClientConnectionTcp || type == kClientConnectionZelv) && m_params.rawStream != nullptr) {
        // Taking the pointer out of m_params moves ownership to this thread, so the destructor
        // does not delete the stream a second time.
        CJUXStream* raw = std::exchange(m_params.rawStream, nullptr);
        // With own id 9 and other id 5, 9 < 5 is false and this end connects; the other end
        // computes 5 < 9 and accepts.
        if (!Stopping()) {
            // The larger id takes the TLS client side, so both ends agree without a word.
            result = SecureStream(raw, m_params.ownClientId < m_params.otherClientId);
        } else {
            raw->Abort(u"Connector stopped.");
            delete raw;
        }
    } else if (type == kClientConnectionRelayed) {
        result = ConnectRelay();
    }
    // Reached on every path through Run. A type without a branch above, or a direct type without a
    // raw stream, reports null. Ended() turns true only after this call has returned.
    m_params.callback->OnConnectorResult(result, m_params.otherClientId, type, m_params.flags);
}

CJUXStream* CClientConnector::SecureStream(CJUXStream* raw, bool serverSide) {
    // Also catches a master whose relay response held no decodable hash, since ConnectRelay leaves
    // keyHash empty then.
    if (m_params.keyHash.size() != kJUXSSLPinLength) {
        // No usable pin: no handshake could prove who is on the other end.
        JUXLogA(Logger(), JUX_LOG_WARNING, "ConnLib", "CClientConnector",
                "No usable public key hash for clientID=%llu (%u bytes).", m_params.otherClientId,
                uint32_t(m_params.keyHash.size()));
        raw->Abort(u"No key hash.");
        delete raw;
        return nullptr;
    }
    SetStreamTimeouts(raw);
    auto* tls = new CJUXSSLStream(raw, true);
    bool secured = false;
    // The raw stream is registered rather than tls, so an abort from the deleting thread hits the
    // I/O under the handshake. If a stop came first, the handshake is skipped and secured stays
    // false.
    if (SetCurrent(raw)) {
        secured = serverSide ? tls->AcceptPinned(m_params.keyHash.data(), m_params.context)
                             : tls->ConnectPinned(m_params.keyHash.data(), m_params.context);
        SetCurrent(nullptr);
    }
    if (!secured || tls->HasError()) {
        JUXLogA(Logger(), JUX_LOG_WARNING, "ConnLib", "CClientConnector",
                "Secure connection with clientID=%llu failed.", m_params.otherClientId);
        tls->Abort(u"Handshake failed.");
        delete tls;  // and with it the raw stream
        return nullptr;
    }
    return tls;
}

// Runs two TLS layers one after the other on a single socket: first one to the gateway, which is
// closed again, then the pinned one to the other client. Until SecureStream takes the socket, each
// failing path here has to delete it.
CJUXStream* CClientConnector::ConnectRelay() {
    if (m_params.ownGateway.IsEmpty() || m_params.connectGateway.IsEmpty()) return nullptr;
    const bool master = m_params.relayId.empty();
    auto* socket = new CJUXTCPSocket(JUXGlobalProxy.load(std::memory_order_acquire));
    const TJUXStringA host = TJUXStringA::ConvertWideUtf8(m_params.connectGateway);
    // The socket is registered before connecting so that a stop can break off the connect; after a
    // stop the short circuit skips the connect altogether.
    if (!SetCurrent(socket) || !socket->ConnectAddress(host.CStr(), m_params.gatewayPort)) {
        SetCurrent(nullptr);
        delete socket;
        return nullptr;
    }
    SetStreamTimeouts(socket);
    // The gateway leg reads with read-ahead off (relayContext), and does not own the socket: the bytes
    // behind the gateway's TLS end belong to the end-to-end handshake.
    auto* tls = new CJUXSSLStream(socket, false);
    // The order matters: unregister first so that the destructor cannot reach a dying socket, then
    // delete tls while the socket under it still exists.
    auto fail = [&]() -> CJUXStream* {
        SetCurrent(nullptr);
        socket->Abort(u"Relay set-up failed.");
        delete tls;
        delete socket;
        return nullptr;
    };
    GatewaySessionHolder* holder = m_params.callback->GetGatewaySession(m_params.connectGateway.CStr());
    if (holder == nullptr) return fail();
    const bool secured = tls->Connect(m_params.connectGateway.CStr(), &holder->session, m_params.relayContext);
    // The holder is borrowed only for the length of Connect, so it goes back before the result is
    // tested, on success and failure alike.
    m_params.callback->ReleaseGatewaySession(holder);
    if (!secured || tls->HasError()) return fail();
    if (std::unique_ptr<JUXSSLSession> session = tls->GetSession(); session != nullptr) {
        m_params.callback->StoreGatewaySession(m_params.connectGateway.CStr(), std::move(session));
    }

    // The wait for the answer and the gateway's TLS end counts from before the opening goes out.
    const uint64_t deadline = GetTickCount64() + kRelayResponseMs;
    const std::string opening =
        WriteAuthRelay(m_params.service, m_params.ownClientId, m_params.otherClientId, m_params.ownGateway,
                       m_params.flags, master ? m_params.dbId : 0, m_params.relayId);
    if (!tls->WriteAll(opening.data(), DWORD(opening.size()))) return fail();

    // For a slave both start true, so the check after the loop depends only on the stop flag and
    // the stream's error state.
    bool received = !master;  // the slave waits for nothing
    bool ended = !master;
    if (master) {
        std::string buffer;
        std::vector<char> chunk(kReadSize);
        // Each wait lasts at most kPollMs, so a stop or the passed deadline is noticed within
        // about 100 ms even when the gateway sends nothing.
        while (!Stopping()) {
            if (GetTickCount64() >= deadline) {
                JUXLogA(Logger(), JUX_LOG_WARNING, "ConnLib", "CClientConnector",
                        "Relay response for clientID=%llu did not come in time.", m_params.otherClientId);
                break;
            }
            if (!tls->WaitAvailable(kPollMs) || !tls->Available()) continue;
            DWORD count = 0;
            if (!tls->Read(chunk.data(), DWORD(chunk.size()), &count) || count == 0) {
                ended = true;  // the gateway ended its TLS layer (or the path broke: the error tells)
                break;
            }
            if (received) continue;  // nothing more is expected before the TLS end
            buffer.append(chunk.data(), count);
            // The response may arrive in several reads; the buffer grows until the blank line that
            // ends a message is in it.
            const size_t block = buffer.find("\n\n");
            if (block == std::string::npos) continue;
            const std::string_view message(buffer.data(), block + 2);
            if (!IsGatewayMessage(message, "RELAY_RESPONSE")) {
                JUXLogA(Logger(), JUX_LOG_WARNING, "ConnLib", "CClientConnector",
                        "Unexpected relay answer for clientID=%llu.", m_params.otherClientId);
                break;
            }
            const std::string_view sdata = GetMessageStringView(message, "SDATA");
            // Four Base64 characters carry three bytes, and 3 more cover the rounding: 44
            // characters, the length for a 32-byte hash, give 44 * 3 / 4 + 3 = 36 bytes of room.
            std::vector<BYTE> hash(sdata.size() * 3 / 4 + 3);
            const int decoded = JUXBase64Decode(sdata.data(), int(sdata.size()), hash.data(), int(hash.size()));
            // A failed decode or an impossible count becomes an empty hash, which SecureStream
            // then refuses.
            hash.resize(decoded > 0 && size_t(decoded) <= hash.size() ? size_t(decoded) : 0);
            m_params.keyHash = std::move(hash);
            received = true;
        }
    }
    // A response without the TLS end is not enough: the gateway's remaining TLS records would run
    // into the end-to-end handshake. HasError tells a proper end from a broken path, as both set
    // ended.
    if (!Stopping() && received && ended && !tls->HasError()) {
        tls->Close();
    } else {
        tls->Abort(u"Relay set-up failed.");
        received = false;
    }
    delete tls;
    // Tested again because a stop or a socket error may have come while the TLS layer was closing.
    if (!received || Stopping() || socket->HasError()) {
        SetCurrent(nullptr);
        socket->Abort(u"Relay set-up failed.");
        delete socket;
        return nullptr;
    }
    // SecureStream registers the same socket again. A stop that falls between the two is caught
    // there, since SetCurrent refuses once the flag is up.
    SetCurrent(nullptr);
    // The master is the TLS client of the end-to-end handshake, the slave its server.
    return SecureStream(socket, !master);
}

// ---- CGarbageCollector ----

CGarbageCollector::CGarbageCollector() : CJUXThread("CConnectorGC") {}

// Stopping here, before the members go, keeps the list and the lock alive for the thread. A second
// Stop finds an ended thread and an empty list.
CGarbageCollector::~CGarbageCollector() { Stop(); }

void CGarbageCollector::Stop() {
    {
        // Set under the list's lock, so each Add either comes before this and is collected below,
        // or is refused.
        std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (HANDLE handle = Handle()) WaitForSingleObject(handle, INFINITE);
    Collect(true);  // also when the thread never ran
}

// On 0 the collector owns the connector and may delete it at its next pass, so the caller must not
// use the pointer any more.
DWORD CGarbageCollector::Add(CClientConnector* connector) {
    std::lock_guard guard(m_lock);
    if (m_stopping) return JUX_E_UNEXPECTED;
    m_list.push_back(connector);
    return 0;
}

size_t CGarbageCollector::CountForTesting() {
    std::lock_guard guard(m_lock);
    return m_list.size();
}

void CGarbageCollector::Collect(bool all) {
    std::list<CClientConnector*> done;
    {
        std::lock_guard guard(m_lock);
        for (auto it = m_list.begin(); it != m_list.end();) {
            // Add does not test for null, so such entries are dropped here without a call on them.
            if (*it == nullptr) {
                it = m_list.erase(it);
            } else if (all || (*it)->Ended()) {
                done.push_back(*it);
                it = m_list.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Outside the lock: a connector still running may start another (Add) before it ends.
    for (CClientConnector* connector : done) delete connector;
}

void CGarbageCollector::Run() {
    std::unique_lock lock(m_lock);
    while (!m_stopping) {
        // Housekeeping on the system's own time: the collector is no wait that a test's clock drives.
        m_wake.wait_for(lock, std::chrono::milliseconds(kPeriodMs), [this] { return m_stopping; });
        if (m_stopping) break;
        // Collect locks m_lock itself, and a std::mutex must not be locked twice by one thread.
        lock.unlock();
        Collect(false);
        // Counted after the pass, so a higher number means that a whole pass has finished.
        m_passes.fetch_add(1, std::memory_order_acq_rel);
        lock.lock();
    }
}
