// The engine-facing network object's gateway side (model: sync_network.h).
#include "transport/gateway/sync_network.h"

#include <algorithm>
#include <cstdlib>

#include "runtime/io/stream.h"
#include "runtime/system/error.h"
#include "transport/gateway/connectivity.h"
#include "transport/gateway/db_call.h"
#include "transport/gateway/gateway_protocol.h"

namespace {

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

const char* TypeText(uint32_t type) {
    // Anything that is neither TCP nor ZELV reads "relayed", also an entry that has no connection
    // yet.
    return type == kClientConnectionTcp ? "TCP" : type == kClientConnectionZelv ? "ZELV" : "relayed";
}

const char* MandatoryText(bool mandatory) { return mandatory ? "mandatory" : "optional"; }

// One item of a "CLIENTLIST".
struct Neighbor {
    uint64_t clientId = 0;
    TJUXStringW gateway;
    uint32_t flags = 0;
    uint32_t dbId = 0;
};

// A decimal field as the gateway writes it (digits up to the first other character; nothing: 0).
uint64_t ParseDecimal(std::string_view text) {
    uint64_t value = 0;
    for (char c : text) {
        // "17x" gives 17 and "-5" gives 0; a carriage return at the end of a line is cut off the
        // same way.
        if (c < '0' || c > '9') break;
        value = value * 10 + uint64_t(c - '0');
    }
    return value;
}

// Splits the list at ';' and line feeds into items of four comma-separated fields; shorter items are
// skipped; a repeated client id ORs its flags into the earlier item and takes the later gateway and DB id.
std::vector<Neighbor> ParseClientList(std::string_view list) {
    std::vector<Neighbor> out;
    // Maps a client id to its position in `out`, which keeps the order of first appearance.
    // "7,gw1,1,3;7,gw2,4,9" becomes one item: id 7, gateway gw2, flags 5, DB id 9.
    std::unordered_map<uint64_t, size_t> index;
    size_t start = 0;
    // `<=` lets the empty piece after a final separator through; it has fewer than four fields and
    // is skipped. At the end of the list, start becomes size + 1, which ends the loop.
    while (start <= list.size()) {
        size_t end = list.find_first_of(";\n", start);
        if (end == std::string_view::npos) end = list.size();
        const std::string_view item = list.substr(start, end - start);
        start = end + 1;
        std::string_view fields[4];
        size_t count = 0;
        size_t from = 0;
        // Stops after the fourth field, so further fields in an item are ignored.
        while (count < 4) {
            const size_t comma = item.find(',', from);
            if (comma == std::string_view::npos) {
                fields[count++] = item.substr(from);
                break;
            }
            fields[count++] = item.substr(from, comma - from);
            from = comma + 1;
        }
        if (count < 4) continue;
        Neighbor neighbor;
        neighbor.clientId = ParseDecimal(fields[0]);
        neighbor.gateway.AssignUtf8Text(fields[1].data(), int64_t(fields[1].size()));
        neighbor.flags = uint32_t(ParseDecimal(fields[2]));
        neighbor.dbId = uint32_t(ParseDecimal(fields[3]));
        // out.size() is the position the item gets if it is new. For a known id emplace changes
        // nothing and returns the earlier position.
        auto [found, inserted] = index.emplace(neighbor.clientId, out.size());
        if (inserted) {
            out.push_back(std::move(neighbor));
        } else {
            Neighbor& earlier = out[found->second];
            earlier.flags |= neighbor.flags;
            earlier.gateway = neighbor.gateway;
            earlier.dbId = neighbor.dbId;
        }
    }
    return out;
}

}  // namespace

CSyncNetwork::CSyncNetwork(ISyncNetworkCB* callback)
    : m_callback(callback), m_channel(std::make_unique<DbCallChannel>()) {}

CSyncNetwork::~CSyncNetwork() {
    // The channel must outlive the broker: until Stop has joined the gateway thread, its callbacks
    // still use m_channel.
    Stop();
    m_channel.reset();
}

DWORD CSyncNetwork::Start(const GatewayStartParams& params) {
    {
        std::unique_lock guard(m_brokerLock);
        if (m_broker != nullptr) return JUX_E_ALREADY_EXISTS;
    }
    m_computerId = params.computerId;
    m_buildNumber = params.buildNumber;
    // State of an earlier run is reset before the broker exists, since its callbacks may arrive
    // while Start is still running.
    m_authenticated.store(false, std::memory_order_release);
    {
        std::lock_guard guard(m_tableLock);
        m_requestPending = false;
        m_mandatoryFailed = false;
        m_processingNeighbors = false;
        m_firstRequestDone = false;
        m_timer = std::make_unique<ClientUtils::CTimer>(this, kRequestDelayMs, kRequestJitterMs);
    }
    std::unique_ptr<IConnectivity> broker;
    if (m_factory) {
        broker = m_factory(this);
    } else {
        auto own = std::make_unique<CConnectivity>(this);
        if (m_fetch) own->SetGatewayListFetchForTesting(m_fetch);
        broker = std::move(own);
    }
    // The service name is always "SYNC" for the sync engine.
    GatewayStartParams own = params;
    own.serviceName = TJUXStringA("SYNC");
    IConnectivity* started = broker.get();
    {
        std::unique_lock guard(m_brokerLock);
        // Published before it is started, so a callback that sends or asks for the client id
        // during the start already finds it.
        m_broker = std::move(broker);
    }
    // Called through the raw pointer and without m_brokerLock: callbacks on the gateway thread
    // take that lock shared and would block if it were held exclusively here.
    const DWORD result = started->Start(own);
    if (result != 0) {
        // A failed start leaves the object as if never started, so Start can be called again.
        // Broker and timer are moved out under their locks but destroyed outside them, as in Stop.
        std::unique_ptr<IConnectivity> failed;
        {
            std::unique_lock guard(m_brokerLock);
            failed = std::move(m_broker);
        }
        failed.reset();
        std::unique_ptr<ClientUtils::CTimer> timer;
        {
            std::lock_guard guard(m_tableLock);
            timer = std::move(m_timer);
        }
        timer.reset();
    }
    return result;
}

void CSyncNetwork::Stop() {
    std::unique_ptr<ClientUtils::CTimer> timer;
    {
        std::lock_guard guard(m_tableLock);
        // Only the bookkeeping goes; the streams themselves are not destroyed here.
        m_clients.clear();
        m_streams.clear();
        // With m_timer empty, a callback of this timer that is already under way sees in OnTimer
        // that it is no longer current and sends nothing.
        timer = std::move(m_timer);
    }
    // Joined outside the table lock: its callback takes that lock.
    timer.reset();
    std::unique_ptr<IConnectivity> broker;
    {
        std::unique_lock guard(m_brokerLock);
        broker = std::move(m_broker);
    }
    // Outside the lock: stopping joins the gateway thread, whose callbacks send through this object.
    broker.reset();
}

uint64_t CSyncNetwork::GetClientId() {
    // The shared lock keeps the broker alive during the call, because Start and Stop need the lock
    // exclusively to replace or remove it. The other methods that reach the broker rely on the
    // same rule.
    std::shared_lock guard(m_brokerLock);
    return m_broker != nullptr ? m_broker->GetClientId() : 0;
}

void CSyncNetwork::DisconnectClient(CJUXStream* stream) {
    bool reschedule = false;
    {
        std::lock_guard guard(m_tableLock);
        auto found = m_streams.find(stream);
        // The stream is used only as a key and never dereferenced, so a stream that is unknown or
        // already replaced is simply ignored.
        if (found == m_streams.end()) return;
        const StreamKey key = found->second;
        m_streams.erase(found);
        auto client = m_clients.find(key.clientId);
        // The entry is removed only if it still belongs to this very connection. An address can be
        // reused by a later stream, so the serial number has to match as well.
        if (client == m_clients.end() || client->second.stream != stream || client->second.serial != key.serial) return;
        // A copy, because the log line and the reschedule decision need the values after the entry
        // is erased.
        const ClientEntry entry = client->second;
        m_clients.erase(client);
        JUXLogA(Logger(), JUX_LOG_INFO, "NetLib", "CSyncNetwork", "Client disconnected: ClientID=%llu, %s, %s",
                key.clientId, TypeText(entry.type), MandatoryText(entry.mandatory));
        reschedule = entry.mandatory;
    }
    // Only the loss of a mandatory client asks for a new list. Done after the lock is released,
    // since ScheduleNeighborsRequest takes m_tableLock itself.
    if (reschedule) ScheduleNeighborsRequest();
}

void CSyncNetwork::RequestNeighbors() { ScheduleNeighborsRequest(); }

std::vector<CSyncNetwork::ClientInfo> CSyncNetwork::Clients() {
    std::vector<ClientInfo> out;
    std::lock_guard guard(m_tableLock);
    for (const auto& [id, entry] : m_clients) {
        out.push_back({id, entry.stream != nullptr, entry.type, entry.mandatory});
    }
    return out;
}

std::vector<ConnectedClient> CSyncNetwork::GetConnectedClients() {
    std::vector<ConnectedClient> out;
    {
        std::lock_guard guard(m_tableLock);
        for (const auto& [id, entry] : m_clients) {
            // Clients still being connected have an entry without a stream and are left out.
            if (entry.stream != nullptr) out.push_back({id, entry.type});
        }
    }
    // Ordered by client id, so that the result does not depend on the order of the table.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.clientId < b.clientId; });
    return out;
}

ClientUtils::CTimer* CSyncNetwork::TimerForTesting() {
    std::lock_guard guard(m_tableLock);
    return m_timer.get();
}

bool CSyncNetwork::RequestPendingForTesting() {
    std::lock_guard guard(m_tableLock);
    return m_requestPending;
}

void CSyncNetwork::GetAuthTicket(TJUXSecureStringA& ticket) {
    std::shared_lock guard(m_brokerLock);
    if (m_broker != nullptr) {
        m_broker->GetAuthTicket(ticket);
    } else {
        ticket = TJUXSecureStringA();
    }
}

uint32_t CSyncNetwork::SendToGateway(const char* text, uint32_t length) {
    std::shared_lock guard(m_brokerLock);
    // The result is all or nothing: the full length, or 0 if there is no broker or it reports an
    // error.
    if (m_broker == nullptr || m_broker->SendToGateway(text, length) != 0) return 0;
    return length;
}

// Returns true only for a line that ended in a line feed. With "a\nb" buffered, the first call
// gives "a" and true, the second "b" and false, and the third an empty line and false. A caller
// must therefore look at `line` even when the result is false.
bool CSyncNetwork::ReadResultLine(TJUXStringA& line) {
    std::lock_guard guard(m_resultLock);
    line = TJUXStringA();
    if (m_resultRead >= m_result.size()) {
        m_result.clear();
        m_resultRead = 0;
        return false;
    }
    const size_t end = m_result.find('\n', m_resultRead);
    if (end == std::string::npos) {
        line.AppendText(m_result.data() + m_resultRead, int64_t(m_result.size() - m_resultRead));
        m_result.clear();
        m_resultRead = 0;
        return false;
    }
    line.AppendText(m_result.data() + m_resultRead, int64_t(end - m_resultRead));
    m_resultRead = end + 1;
    return true;
}

void CSyncNetwork::ClearResults() {
    std::lock_guard guard(m_resultLock);
    m_result.clear();
    m_resultRead = 0;
}

// ---- IConnectivityCB (gateway thread) ----

void CSyncNetwork::OnClientConnected(const ClientConnectionRecord& connection) {
    if (connection.stream == nullptr) return;
    const bool mandatory = (connection.flags & kNeighborMandatory) != 0;
    const char* status = nullptr;
    // Whether the engine hears of the stream; stays false when the new connection is dropped and
    // its stream deleted.
    bool tell = false;
    {
        std::lock_guard guard(m_tableLock);
        // A stream at an address the table still knows: the stream it had there was destroyed without a
        // word to us, so that connection is gone.
        auto stale = m_streams.find(connection.stream);
        if (stale != m_streams.end()) {
            const StreamKey key = stale->second;
            m_streams.erase(stale);
            auto owner = m_clients.find(key.clientId);
            if (owner != m_clients.end() && owner->second.stream == connection.stream &&
                owner->second.serial == key.serial) {
                JUXLogA(Logger(), JUX_LOG_INFO, "NetLib", "CSyncNetwork",
                        "Client connection ended unreported: ClientID=%llu, %s", key.clientId,
                        TypeText(owner->second.type));
                // The client keeps its entry but counts as not connected. If the new stream
                // belongs to the same client, it then takes the plain "connected" path below
                // instead of replacing a stream that no longer exists.
                owner->second.stream = nullptr;
                owner->second.type = kClientConnectionNone;
            }
        }
        // Creates the entry if the client was never in a neighbor list. A new entry and one still
        // waiting for its connection are handled alike.
        ClientEntry& entry = m_clients[connection.clientId];
        if (entry.stream == nullptr) {
            entry = {connection.stream, m_nextSerial++, connection.connectionType, mandatory};
            m_streams[connection.stream] = {connection.clientId, entry.serial};
            status = "connected";
            tell = true;
        } else {
            entry.mandatory = mandatory;
            // A smaller type value is the better connection. An equal type is not dropped: the
            // newer stream takes over.
            if (entry.type < connection.connectionType) {
                connection.stream->Abort(u"A better connection exists.");
                // The receiver owns the stream it is given, so a rejected one has to be deleted
                // here.
                delete connection.stream;
                status = "connection dropped";
            } else {
                // The old stream is forgotten but not destroyed. A later DisconnectClient for it
                // finds nothing and so cannot remove its successor.
                m_streams.erase(entry.stream);
                entry.stream = connection.stream;
                entry.serial = m_nextSerial++;
                entry.type = connection.connectionType;
                m_streams[connection.stream] = {connection.clientId, entry.serial};
                status = "connection replaced";
                tell = true;
            }
        }
    }
    JUXLogA(Logger(), JUX_LOG_INFO, "NetLib", "CSyncNetwork", "Client %s: ClientID=%llu, %s, %s", status,
            connection.clientId, TypeText(connection.connectionType), MandatoryText(mandatory));
    CheckAllConnected();
    // Called without m_tableLock, so the engine may call back into methods that take it, such as
    // DisconnectClient.
    if (tell) m_callback->onClientConnected(connection.stream, connection.clientId);
}

void CSyncNetwork::OnClientConnectFailed(uint64_t clientId) {
    {
        std::lock_guard guard(m_tableLock);
        auto found = m_clients.find(clientId);
        // Only an entry without a stream is removed. A relayed client whose direct retry failed
        // still has its relay and stays.
        if (found != m_clients.end() && found->second.stream == nullptr) {
            JUXLogA(Logger(), JUX_LOG_INFO, "NetLib", "CSyncNetwork", "Client failed to connect: ClientID=%llu, %s",
                    clientId, MandatoryText(found->second.mandatory));
            if (found->second.mandatory) m_mandatoryFailed = true;
            m_clients.erase(found);
        }
    }
    CheckAllConnected();
}

// Asks for a new list once a mandatory client has failed, but only after no entry is waiting for a
// connection any more. One round of attempts thus leads to one request, however many of its
// clients failed.
void CSyncNetwork::CheckAllConnected() {
    {
        std::lock_guard guard(m_tableLock);
        if (m_processingNeighbors || !m_mandatoryFailed) return;
        for (const auto& [id, entry] : m_clients) {
            if (entry.stream == nullptr) return;
        }
        // Cleared under the same lock as the test, so of several threads that arrive here together
        // only one schedules the request.
        m_mandatoryFailed = false;
    }
    ScheduleNeighborsRequest();
}

// The first request after authentication goes out at once, later ones through the timer with its
// delay and jitter. While one is pending, further calls do nothing: of three calls in a row, the
// first sends, the second starts the timer and the third is absorbed.
void CSyncNetwork::ScheduleNeighborsRequest() {
    {
        std::lock_guard guard(m_tableLock);
        if (m_requestPending) return;
        m_requestPending = true;
        if (m_firstRequestDone) {
            // A start while the timer thread still runs re-arms it, so this request is never lost.
            if (m_timer != nullptr) m_timer->Start();
            return;
        }
        m_firstRequestDone = true;
    }
    // The null timer marks a direct call. It is made outside the lock because OnTimer takes
    // m_tableLock.
    OnTimer(nullptr);
}

bool CSyncNetwork::OnTimer(ClientUtils::CTimer* timer) {
    {
        std::lock_guard guard(m_tableLock);
        if (timer != nullptr && timer != m_timer.get()) return false;
        // Cleared before the authentication test, so that a request that cannot be sent does not
        // block all later ones.
        m_requestPending = false;
    }
    if (!IsAuthenticated()) return false;
    const std::string request = WriteNeighborsRequest();
    SendToGateway(request.data(), uint32_t(request.size()));
    JUXLogA(Logger(), JUX_LOG_INFO, "NetLib", "CSyncNetwork", "Neighbors request sent.");
    m_callback->onNeighboursRequest();
    return false;
}

void CSyncNetwork::OnNeighborsResponse(std::string_view message) {
    // A failed call changes nothing in the table; the list is just asked for again.
    if (GetMessageInt(message, "RESULT") != 0) {
        JUXLogA(Logger(), JUX_LOG_WARNING, "NetLib", "CSyncNetwork", "Neighbors response received, call failed.");
        ScheduleNeighborsRequest();
        return;
    }
    const std::vector<Neighbor> list = ParseClientList(GetMessageStringView(message, "CLIENTLIST"));
    JUXLogA(Logger(), JUX_LOG_INFO, "NetLib", "CSyncNetwork", "Neighbors response received, %lu peers.",
            uint32_t(list.size()));
    std::unordered_map<uint64_t, bool> listed;
    for (const Neighbor& neighbor : list) {
        const bool mandatory = (neighbor.flags & kNeighborMandatory) != 0;
        uint32_t mode = neighbor.flags & 7;
        listed[neighbor.clientId] = true;
        JUXLogA(Logger(), JUX_LOG_INFO, "NetLib", "CSyncNetwork", "Neighbor data: ID=%llu, GW=%S, %s, CT=%u.",
                neighbor.clientId, neighbor.gateway.CStr(), MandatoryText(mandatory), mode);
        bool connect = false;
        {
            std::lock_guard guard(m_tableLock);
            // Holds back CheckAllConnected while the list is worked through. Without it, a client
            // that fails quickly could trigger a new request before the rest of the list has been
            // tried.
            m_processingNeighbors = true;
            // The entry exists before ConnectClient is called, so a failure reported straight away
            // finds it in OnClientConnectFailed.
            auto [entry, inserted] = m_clients.try_emplace(neighbor.clientId);
            if (inserted) {
                entry->second.mandatory = mandatory;
                connect = true;
            } else {
                // A client that is already connected directly, or still being connected, only gets
                // its mandatory mark updated and is not tried again.
                entry->second.mandatory = mandatory;
                if (entry->second.type == kClientConnectionRelayed) {
                    // A relayed client is tried directly again; the relay stays until a better road exists.
                    mode &= ~kModeRelay;
                    connect = true;
                }
            }
        }
        if (connect) {
            // m_tableLock is released by now; the broker's callbacks need it to record their
            // results.
            std::shared_lock guard(m_brokerLock);
            if (m_broker != nullptr)
                m_broker->ConnectClient(neighbor.gateway, neighbor.clientId, neighbor.dbId, neighbor.flags, mode);
        }
    }
    std::vector<std::pair<uint64_t, CJUXStream*>> closable;
    {
        std::lock_guard guard(m_tableLock);
        for (auto& [id, entry] : m_clients) {
            // An optional client on a relay may be closed even though it is listed; a mandatory
            // one on a relay is kept as long as it is listed.
            const bool relayedOptional = entry.type == kClientConnectionRelayed && !entry.mandatory;
            if (!relayedOptional && listed.count(id) != 0) continue;
            if (entry.stream != nullptr) {
                closable.emplace_back(id, entry.stream);
                JUXLogA(Logger(), JUX_LOG_INFO, "NetLib", "CSyncNetwork",
                        "Client connection can be closed: ClientID=%llu, %s, %s", id, TypeText(entry.type),
                        MandatoryText(entry.mandatory));
            }
            // A client the list no longer requires must not cause a new request when its
            // connection ends. Entries without a stream stay in the table and get the same mark.
            entry.mandatory = false;
        }
        m_processingNeighbors = false;
    }
    // Failures reported during the loop returned early from their own check, so it is made up for
    // here, after the flag has been cleared.
    CheckAllConnected();
    for (const auto& [id, stream] : closable) {
        // The engine decides whether a connection may really go; on false it stays in the table.
        // Since the lock was released, the stream may have been replaced, which DisconnectClient
        // notices by its lookup.
        if (m_callback->onConnectionDropped(stream, id)) DisconnectClient(stream);
    }
}

void CSyncNetwork::OnGatewayMessage(const char* text, size_t length) {
    const std::string_view message(text, length);
    if (IsGatewayMessage(message, "DBCMD")) {
        OnDbCommand(message);
        return;
    }
    if (IsGatewayMessage(message, "NEIGHBORS_RESPONSE")) {
        OnNeighborsResponse(message);
        return;
    }
    if (!IsGatewayMessage(message, "DBRESULT")) return;
    const size_t firstLine = message.find('\n');
    // The first line names the message. Without a line feed there is no result text, and the
    // message is dropped.
    if (firstLine == std::string_view::npos) return;
    {
        std::lock_guard guard(m_resultLock);
        // Read lines need not stay: drop them before the buffer grows.
        if (m_resultRead != 0) {
            m_result.erase(0, m_resultRead);
            m_resultRead = 0;
        }
        m_result.append(message.substr(firstLine + 1));
    }
    // Runs after m_resultLock is released, because ReadResultLine takes that lock to hand out the
    // lines just stored.
    ParseDbCallAnswer(m_channel.get());
}

void CSyncNetwork::OnDbCommand(std::string_view message) {
    int32_t id = 0;
    std::string_view command;
    if (!ReadDbCommand(message, &id, &command)) {
        // Without its id the command cannot be acknowledged; the gateway sends it again.
        JUXLogA(Logger(), JUX_LOG_WARNING, "NetLib", "CSyncNetwork", "DB command without an id ignored (%u bytes).",
                uint32_t(message.size()));
        return;
    }
    const std::string ack = WriteDbCmdAck(id);
    // Acknowledged before the engine sees the command, so the acknowledgement confirms receipt and
    // says nothing about the outcome.
    SendToGateway(ack.data(), uint32_t(ack.size()));
    m_callback->onGatewayMessage(command.data(), command.size());
}

void CSyncNetwork::OnGatewayConnected(const WCHAR* gatewayName) {
    // Emptied before the channel gets its transport, so that the rest of an answer from an earlier
    // connection is not read as an answer on this one.
    ClearResults();
    m_channel->SetTransport(this);
    m_callback->onGatewayConnected(gatewayName);
}

void CSyncNetwork::OnGatewayAuthenticated(bool success) {
    JUXLogA(Logger(), success ? JUX_LOG_INFO : JUX_LOG_ERROR, "NetLib", "CSyncNetwork", "Gateway authentication %s.",
            success ? "succeeded" : "failed");
    // Stored before the engine is told, so that a neighbors request it makes from the callback
    // passes the test in OnTimer.
    m_authenticated.store(success, std::memory_order_release);
    m_callback->onGatewayAuthDone(success);
    std::lock_guard guard(m_tableLock);
    // Lets the next request of the new session go out at once instead of waiting for the timer.
    m_firstRequestDone = false;
}

bool CSyncNetwork::OnDBIdAssigned(uint32_t dbId) { return m_callback->onDbIdAssigned(dbId); }

void CSyncNetwork::OnNATDiscoveryResult(bool success) {
    JUXLogA(Logger(), success ? JUX_LOG_INFO : JUX_LOG_ERROR, "NetLib", "CSyncNetwork", "NAT discovery %s.",
            success ? "succeeded" : "failed");
    // OnTimer sends nothing before authentication, so there is no point in scheduling a request.
    if (!IsAuthenticated()) return;
    bool first = false;
    {
        std::lock_guard guard(m_tableLock);
        first = !m_firstRequestDone;
    }
    // The first list of a session is asked for as soon as discovery ends either way; later ones on success.
    if (success || first) ScheduleNeighborsRequest();
}

void CSyncNetwork::OnGatewayDisconnected(uint32_t reason) {
    // Cleared first, so a timer that fires during the rest of the teardown sends no request. The
    // client table is left alone: losing the gateway does not by itself end connections to
    // clients.
    m_authenticated.store(false, std::memory_order_release);
    ClearResults();
    m_channel->SetTransport(nullptr);
    m_callback->onGatewayDisconnected(reason);
}

void CSyncNetwork::GetExtraAuthHeaders(TJUXStringA& lines) {
    // Both values are set in Start before the broker is created and are therefore read without a
    // lock.
    const std::string text = WriteGatewayExtraAuthHeaders(
        std::string_view(m_computerId.CStr(), size_t(m_computerId.GetLength())), m_buildNumber);
    lines = TJUXStringA(text.data(), int64_t(text.size()));
}

void CSyncNetwork::OnAuthTicket(const char* ticket) { m_callback->onAuthTicket(ticket); }
