// Connectors on loopback with the test PKI's host identity: direct roles and pins, the relay legs
// against a scripted gateway (raw OpenSSL), destruction under way, and the collector.
#include "transport/gateway/client_connector.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/time/clock.h"
#include "runtime/net/tcp_socket.h"
#include "runtime/openssl/cert_store.h"
#include "runtime/openssl/digest.h"
#include "runtime/openssl/rsa.h"
#include "runtime/openssl/testdata/fd_stream.h"
#include "runtime/openssl/tls_context.h"
#include "runtime/openssl/tls_stream.h"
#include "runtime/text/encoding.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"
#include "transport/gateway/gateway_protocol.h"

namespace {

using vesku::test::FdStream;

// Records the one report of each connector.
class ResultDouble : public IClientConnectorCB {
public:
    // Each call makes a fresh holder that ReleaseGatewaySession deletes, so no session carries
    // over from one relay leg to another.
    GatewaySessionHolder* GetGatewaySession(const WCHAR*) override {
        auto* holder = new GatewaySessionHolder;
        holder->references = 1;
        return holder;
    }
    // The session is freed when the parameter goes out of scope; only the count is kept.
    void StoreGatewaySession(const WCHAR*, std::unique_ptr<JUXSSLSession>) override { ++stored; }
    void ReleaseGatewaySession(GatewaySessionHolder* holder) override { delete holder; }
    // Runs on the connector's thread, hence the lock. The stream recorded here belongs to this
    // object from now on.
    void OnConnectorResult(CJUXStream* stream, uint64_t clientId, uint32_t type, uint32_t) override {
        {
            std::lock_guard guard(lock);
            results.push_back({stream, clientId, type});
        }
        changed.notify_all();
    }
    struct Result {
        CJUXStream* stream;
        uint64_t clientId;
        uint32_t type;
    };
    // Returns the first report and leaves it in the list, so a second call gives the same one.
    // Tests that run several connectors in a loop use a new ResultDouble for each. There is no
    // time limit: a missing report hangs the test.
    Result Wait() {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return !results.empty(); });
        return results.front();
    }
    // Frees the reported streams, so tests must not delete them. The connectors have to be gone by
    // then, which the tests get by declaring them after their ResultDouble.
    ~ResultDouble() {
        for (const Result& result : results) delete result.stream;
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Result> results;
    std::atomic<int> stored{0};
};

// Two ends of a loopback TCP connection.
struct LoopbackPair {
    // Accept blocks until a client comes, so it runs on a helper thread while this one connects.
    // The join makes accepted readable here. Both ends are plain pointers without a destructor to
    // free them: the connector takes one, and the test's peer stream or the test itself the other.
    LoopbackPair() {
        EXPECT_TRUE(listener.Listen(kJUXAddressLoopback4));
        std::thread accept([this] { accepted = listener.Accept(); });
        connected = new CJUXTCPSocket();
        EXPECT_TRUE(connected->Connect(kJUXAddressLoopback4, listener.LocalPort()));
        accept.join();
    }
    CJUXTCPSocket listener;
    CJUXTCPSocket* connected = nullptr;
    CJUXTCPSocket* accepted = nullptr;
};

// Twice the input plus 8 is more than Base64 needs: 32 bytes get 72 characters of room and use 44.
// The encoder's return value then cuts the string to its real length.
std::string Base64(const std::vector<BYTE>& bytes) {
    std::string out(bytes.size() * 2 + 8, '\0');
    out.resize(size_t(JUXBase64Encode(out.data(), int(out.size()), bytes.data(), int(bytes.size()))));
    return out;
}

class ConnectorTest : public testing::Test {
protected:
    // Both end-to-end contexts present the same certificate and key, so the one pin, the SHA-256
    // of the DER public key, fits either direction of a handshake.
    void SetUp() override {
        pki = vesku::test::TestPkiDir();
        ASSERT_FALSE(pki.empty()) << "VESKU_TEST_PKI_DIR is not set (the test_pki fixture makes it)";
        ASSERT_TRUE(CJUXSSLContext::GlobalInit());
        vesku::test::LoadHostIdentity(pki, certificate, key);
        TJUXByteBuffer privateDer, publicDer;
        ASSERT_GT(key.EncodePrivateKey(&privateDer), 0);
        ASSERT_GT(key.EncodePublicKey(&publicDer), 0);
        JUXDigestHolder digest;
        // Passed by pointer along with the buffer, so it has to state the room in pin before the
        // call.
        DWORD length = 32;
        pin.resize(32);
        ASSERT_TRUE(JUXDigestInit(&digest, kJUXDigestSha256) &&
                    JUXDigestUpdate(&digest, size_t(publicDer.GetLength()), publicDer.GetData()) &&
                    JUXDigestFinal(pin.data(), &length, &digest));
        for (CJUXSSLContext* context : {&hostContext, &peerContext}) {
            ASSERT_TRUE(context->Create());
            ASSERT_TRUE(context->UseCertificate(certificate.data(), certificate.size(), privateDer.GetData(),
                                                size_t(privateDer.GetLength())));
        }
        // Makes the test CA the trusted root for the relay legs, which check the gateway's
        // certificate through this store.
        store.SetSystemTrust(pki + "/ca.pem", "");
        ASSERT_TRUE(relayContext.Create() && relayContext.AttachCertStore(&store));
        // With read-ahead on, OpenSSL could pull bytes behind the gateway's close_notify into its
        // own buffer, where the end-to-end handshake on the bare socket would never see them.
        SSL_CTX_set_read_ahead(relayContext.Handle(), 0);
    }

    // Ownership of raw passes to the connector built from these parameters.
    CClientConnector::Params Direct(uint64_t own, uint64_t other, CJUXStream* raw, std::vector<BYTE> hash) {
        CClientConnector::Params params;
        params.callback = &results;
        params.context = &hostContext;
        params.relayContext = &relayContext;
        params.ownClientId = own;
        params.otherClientId = other;
        params.type = kClientConnectionTcp;
        params.rawStream = raw;
        params.keyHash = std::move(hash);
        return params;
    }
    // The relay id alone picks the role: empty gives a master with DB id 19, anything else a slave
    // with DB id 0. The client ids do not matter for the TLS side here: own id 5 is below 9, yet
    // as master this end is the TLS client.
    CClientConnector::Params Relay(uint16_t port, const std::string& relayId, std::vector<BYTE> hash = {}) {
        CClientConnector::Params params;
        params.callback = &results;
        params.context = &hostContext;
        params.relayContext = &relayContext;
        params.ownClientId = 5;
        params.otherClientId = 9;
        params.type = kClientConnectionRelayed;
        params.flags = 15;
        params.dbId = relayId.empty() ? 19 : 0;
        params.service = "SYNC";
        params.relayId = relayId;
        // Has to be the name in the scripted gateway's certificate, because the relay leg verifies
        // the host name.
        params.connectGateway = TJUXStringW(u"localhost");
        params.ownGateway = TJUXStringW(u"gw-own");
        params.gatewayPort = port;
        params.keyHash = std::move(hash);
        return params;
    }

    std::string pki;
    vesku::test::TempDir dir;
    // The order of these members counts: the environment needs the directory's path, and the store
    // is built after it, with the configuration directory already redirected.
    vesku::test::EnvironmentGuard env{{"XDG_CONFIG_HOME", dir.path().string()}};
    CJUXWindowsCertStore store{JUX_CERT_STORE_CURRENT_USER | JUX_CERT_STORE_ROOT};
    std::vector<BYTE> certificate;
    CJUXRSA key;
    std::vector<BYTE> pin;
    CJUXSSLContext hostContext, peerContext, relayContext;
    // Declared last and so destroyed first: the reported streams are freed while the contexts they
    // were made with still exist.
    ResultDouble results;
};

// The larger id takes the TLS client side: the test's end takes the other side and only then succeeds.
TEST_F(ConnectorTest, DirectRolesFollowTheIdsAndTheStreamCarriesData) {
    // With own id 9 against 5 the connector is the TLS client, so the test's end must accept; with
    // 5 against 9 it is the other way round.
    struct Case {
        uint64_t own, other;
        bool peerServes;
    } cases[] = {{9, 5, true}, {5, 9, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.own);
        ResultDouble local;
        LoopbackPair pair;
        auto params = Direct(c.own, c.other, pair.connected, pin);
        params.callback = &local;
        // Declared after local, so at the end of each round its destructor has waited for the
        // thread before local frees the stream.
        CClientConnector connector(std::move(params));
        CJUXSSLStream peer(pair.accepted, true);
        // The connector must be running before the test's handshake begins, because each side
        // blocks until the other answers.
        ASSERT_TRUE(connector.Start());
        ASSERT_TRUE(c.peerServes ? peer.AcceptPinned(pin.data(), &peerContext)
                                 : peer.ConnectPinned(pin.data(), &peerContext));
        ResultDouble::Result result = local.Wait();
        ASSERT_NE(result.stream, nullptr);
        EXPECT_EQ(result.clientId, c.other);
        EXPECT_EQ(result.type, kClientConnectionTcp);
        // A round of real data shows that the reported stream is the very one the peer shook hands
        // with.
        ASSERT_TRUE(result.stream->WriteAll("ping", 4));
        char back[4] = {};
        ASSERT_TRUE(peer.ReadAll(back, 4));
        EXPECT_EQ(std::string(back, 4), "ping");
    }
}

TEST_F(ConnectorTest, AWrongOrShortHashFailsAndNothingIsReported) {
    // The 32-byte hash passes the length check and fails in the handshake itself. The 5-byte and
    // the empty one are turned down before any handshake byte is sent.
    for (std::vector<BYTE> hash : {std::vector<BYTE>(32, 0), std::vector<BYTE>(5, 1), std::vector<BYTE>()}) {
        ResultDouble local;
        LoopbackPair pair;
        auto params = Direct(9, 5, pair.connected, hash);
        params.callback = &local;
        CClientConnector connector(std::move(params));
        CJUXSSLStream peer(pair.accepted, true);
        ASSERT_TRUE(connector.Start());
        // Success on this side would take all three steps: the handshake, a stream without an
        // error and one byte read. It is enough that one of them fails.
        EXPECT_FALSE(peer.AcceptPinned(pin.data(), &peerContext) && !peer.HasError() &&
                     peer.ReadAll(std::vector<char>(1).data(), 1));
        // A failure is still reported, with a null stream; without that report this Wait would not
        // return.
        EXPECT_EQ(local.Wait().stream, nullptr);
    }
}

TEST_F(ConnectorTest, DeletingAConnectorMidHandshakeReturns) {
    // The other end never answers: the connector waits in its handshake until it is deleted.
    LoopbackPair pair;
    // Held by pointer so that the test can choose the moment of destruction.
    auto connector = std::make_unique<CClientConnector>(Direct(9, 5, pair.connected, pin));
    ASSERT_TRUE(connector->Start());
    char byte = 0;
    DWORD count = 0;
    ASSERT_TRUE(pair.accepted->Read(&byte, 1, &count));  // the client hello began: it is in the handshake
    // Returns only after the connector's thread has ended, so the failure is already recorded when
    // Wait is called below.
    connector.reset();
    EXPECT_EQ(results.Wait().stream, nullptr);
    // No TLS stream took this end over, so the test deletes it itself.
    delete pair.accepted;
}

// A gateway for one relay leg: TLS with the test PKI's localhost leaf, reads "AUTH_RELAY", answers as told,
// ends its TLS layer (close_notify both ways) and then splices the plain socket to `spliceFd`.
class RelayGateway {
public:
    struct Script {
        std::string answer;  // written after "AUTH_RELAY"; empty: nothing
        bool hold = false;   // then wait until the client ends
        // 0 leaves the highest version to OpenSSL's default.
        int maxVersion = 0;
        int spliceFd = -1;          // the other end's plain socket (owned)
        bool forwardFirst = false;  // send the other end's first bytes right behind the close_notify
    };
    // The listener is bound to port 0 and its real port read back before the constructor returns,
    // so a connector may be pointed at it at once. The serving thread starts last because it uses
    // both the context and the listener.
    RelayGateway(const std::string& pki, Script script) : m_script(std::move(script)) {
        // A client that resets its end must not take the test process with it.
        ::signal(SIGPIPE, SIG_IGN);
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 4);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        m_ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(m_ctx, (pki + "/localhost.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(m_ctx, (pki + "/localhost.key.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
        if (m_script.maxVersion != 0) SSL_CTX_set_max_proto_version(m_ctx, m_script.maxVersion);
        // Without TLS 1.3 tickets the client gets no session records after the handshake, only the
        // scripted answer and the close_notify.
        SSL_CTX_set_num_tickets(m_ctx, 0);
        m_thread = std::thread([this] { Serve(); });
    }
    // The thread must end first, since Serve uses the context and the listener. It takes a client
    // that connects and later closes its side; a test has to see to both.
    ~RelayGateway() {
        Join();
        SSL_CTX_free(m_ctx);
        ::close(m_listener);
    }
    // What the client sent before the gateway's answer, once the gateway's connection ended.
    std::string Opening() {
        // The serving thread fills opening without a lock, so it may be read only after the join.
        Join();
        return opening;
    }
    void Join() {
        // Opening and the destructor may both come here; a thread can be joined only once.
        if (m_thread.joinable()) m_thread.join();
    }
    // Waits until the client's opening message arrived.
    void WaitOpening() {
        std::unique_lock guard(m_lock);
        m_changed.wait(guard, [this] { return m_opened; });
    }
    uint16_t port = 0;

private:
    void Serve() {
        // Serves a single connection: one gateway stands for one relay leg.
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0) return;
        SSL* ssl = SSL_new(m_ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            char buffer[4096];
            // The message may be spread over several records, so reading goes on to the blank line
            // that ends it.
            while (opening.find("\n\n") == std::string::npos) {
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) break;
                opening.append(buffer, size_t(n));
            }
            {
                std::lock_guard guard(m_lock);
                // Set even when the connection broke off early, so that WaitOpening does not hang
                // after a failed read.
                m_opened = true;
            }
            m_changed.notify_all();
            if (!m_script.answer.empty()) SSL_write(ssl, m_script.answer.data(), int(m_script.answer.size()));
            if (m_script.hold) {
                // Says nothing more and leaves when the client closes or aborts, which keeps the
                // client waiting for as long as it likes.
                while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
                }
            } else {
                std::string first;
                if (m_script.forwardFirst) {
                    // The other end's first bytes are here before our close_notify goes out.
                    pollfd wait{m_script.spliceFd, POLLIN, 0};
                    ::poll(&wait, 1, -1);
                    first.resize(65536);
                    // One read takes what is there, up to 65536 bytes; an error counts as nothing
                    // read. Whatever comes later goes through Splice.
                    first.resize(size_t(std::max<ssize_t>(0, ::read(m_script.spliceFd, first.data(), first.size()))));
                }
                // Corked: the close_notify and the bytes behind it leave in one segment.
                int on = 1, off = 0;
                if (!first.empty()) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
                // The first call sends our close_notify and does not wait for the client's.
                SSL_shutdown(ssl);
                if (!first.empty()) {
                    (void)::write(fd, first.data(), first.size());
                    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
                }
                SSL_shutdown(ssl);  // takes the client's close_notify, record by record (no read-ahead)
                // From here on the gateway only copies bytes, and the two clients speak TLS with
                // each other through it.
                if (m_script.spliceFd >= 0) Splice(fd, m_script.spliceFd);
            }
        }
        // SSL_set_fd leaves the descriptor to its owner, so it is closed separately below.
        SSL_free(ssl);
        ::close(fd);
        if (m_script.spliceFd >= 0) ::close(m_script.spliceFd);
    }
    // Copies both ways until each side has ended. A side that ends has its end passed on by a
    // half-close, while the opposite direction keeps flowing.
    static void Splice(int a, int b) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        char buffer[16384];
        bool open[2] = {true, true};
        while (open[0] || open[1]) {
            if (::poll(fds, 2, -1) <= 0) return;
            for (int i = 0; i < 2; ++i) {
                // poll reports POLLHUP and POLLERR even when events is 0, so the open flag is what
                // keeps a finished side from being read again.
                if (!open[i] || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    open[i] = false;
                    fds[i].events = 0;
                    ::shutdown(fds[1 - i].fd, SHUT_WR);
                    continue;
                }
                // A short or failed write ends the copying at once, as the byte stream would have
                // a gap from there on.
                if (::write(fds[1 - i].fd, buffer, size_t(n)) != n) return;
            }
        }
    }

    std::string opening;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_opened = false;
    Script m_script;
    int m_listener = -1;
    SSL_CTX* m_ctx = nullptr;
    std::thread m_thread;
};

TEST_F(ConnectorTest, AMasterNeedsARelayResponseFirst) {
    // The message is complete and even carries a result of 0, but the master goes by the message
    // name and gives up on anything other than RELAY_RESPONSE.
    RelayGateway gateway(pki, {"AUTH_RESPONSE\nRESULT:0\n\n"});
    auto connector = std::make_unique<CClientConnector>(Relay(gateway.port, ""));
    ASSERT_TRUE(connector->Start());
    EXPECT_EQ(results.Wait().stream, nullptr);
    connector.reset();
    // The expected text repeats the values Relay sets for a master: ids 5 and 9, flags 15, DB id
    // 19 and no relay id.
    EXPECT_EQ(gateway.Opening(), WriteAuthRelay("SYNC", 5, 9, TJUXStringW(u"gw-own"), 15, 19, ""));
}

// The relay itself succeeds, as the name matches and the gateway ends its TLS layer. Without SDATA
// the hash stays empty, and SecureStream stops at its length check before a handshake starts.
TEST_F(ConnectorTest, AMasterWithoutSdataFailsItsPinnedHandshake) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    RelayGateway::Script script{"RELAY_RESPONSE\n\n"};
    script.spliceFd = fds[0];
    RelayGateway gateway(pki, script);
    CClientConnector connector(Relay(gateway.port, ""));
    // Owns the second socket end. Being declared after the gateway it is destroyed earlier, so the
    // splice sees that side end before the gateway's destructor joins.
    CJUXSSLStream other(new FdStream(fds[1]), true);
    ASSERT_TRUE(connector.Start());
    EXPECT_EQ(results.Wait().stream, nullptr);
    other.Abort(u"done");
}

TEST_F(ConnectorTest, AHeldRelayResponseFailsAfterSixtySecondsOfClockTime) {
    vesku::test::FakeClock clock;
    // An empty answer with hold set: the gateway takes the opening and then stays silent with the
    // connection open.
    RelayGateway::Script script{"", true};
    RelayGateway gateway(pki, script);
    std::unique_ptr<CClientConnector> connector = std::make_unique<CClientConnector>(Relay(gateway.port, ""));
    ASSERT_TRUE(connector->Start());
    // The connector reads the clock for its deadline before it writes the opening. Once the
    // opening has arrived the deadline is fixed, and the advances below count from it.
    gateway.WaitOpening();
    // Waits in 100 ms polls; the clock's minute ends the wait whatever the gateway does.
    clock.Advance(CClientConnector::kRelayResponseMs - 1);
    {
        // At 59999 ms the test now >= deadline is still false, so no report may exist yet.
        std::lock_guard guard(results.lock);
        EXPECT_TRUE(results.results.empty());
    }
    // Brings the clock to exactly 60000 ms, where >= holds and the next poll gives up.
    clock.Advance(1);
    EXPECT_EQ(results.Wait().stream, nullptr);
    connector.reset();
}

// Both relay legs over TLS 1.2 and 1.3: the bytes right behind the gateway's close_notify (slave) and
// right behind the master's own close_notify reach the end-to-end handshake intact.
TEST_F(ConnectorTest, RelayLegsHandOverEveryByteBehindTheGatewaysTlsEnd) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        // With two versions and two roles the body runs four times, each with its own gateway and
        // socket pair.
        for (bool master : {true, false}) {
            SCOPED_TRACE(testing::Message() << "version " << version << (master ? " master" : " slave"));
            ResultDouble local;
            int fds[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
            RelayGateway::Script script;
            // The master learns the pin from this answer. The slave is given it beforehand, so its
            // gateway goes straight on to end the TLS layer.
            script.answer = master ? "RELAY_RESPONSE\nSDATA:" + Base64(pin) + "\n\n" : "";
            script.maxVersion = version;
            // The gateway closes this end when it is done; the other end belongs to the FdStream
            // below.
            script.spliceFd = fds[0];
            // Only for a slave does the test's end speak first, as TLS client. With a master it
            // waits for the connector's hello, so a gateway that polled for first bytes would wait
            // forever.
            script.forwardFirst = !master;  // the master's client hello, right behind the close_notify
            RelayGateway gateway(pki, script);
            auto params = Relay(gateway.port, master ? "" : "relay-1", master ? std::vector<BYTE>() : pin);
            params.callback = &local;
            CClientConnector connector(std::move(params));
            CJUXSSLStream other(new FdStream(fds[1]), true);
            ASSERT_TRUE(connector.Start());
            // The test's end plays the role opposite to the connector's: a master connects and a
            // slave accepts.
            bool ok =
                master ? other.AcceptPinned(pin.data(), &peerContext) : other.ConnectPinned(pin.data(), &peerContext);
            EXPECT_TRUE(ok);
            ResultDouble::Result result = local.Wait();
            ASSERT_NE(result.stream, nullptr);
            EXPECT_EQ(result.type, kClientConnectionRelayed);
            ASSERT_TRUE(result.stream->WriteAll("relayed", 7));
            char back[7] = {};
            ASSERT_TRUE(other.ReadAll(back, 7));
            EXPECT_EQ(std::string(back, 7), "relayed");
            // Opening joins the gateway's thread, and its splice ends only when both sides have
            // closed. Without these two aborts the join would block.
            result.stream->Abort(u"done");
            other.Abort(u"done");
            EXPECT_EQ(gateway.Opening(), WriteAuthRelay("SYNC", 5, 9, TJUXStringW(u"gw-own"), 15, master ? 19 : 0,
                                                        master ? "" : "relay-1"));
        }
    }
}

TEST(ConnectorCollector, DeletesEndedConnectorsWithinAPeriodAndTheRestAtStop) {
    ResultDouble results;
    auto collector = std::make_unique<CGarbageCollector>();
    ASSERT_TRUE(collector->StartCollecting());
    // A connector without a path reports none at once and ends.
    CClientConnector::Params params;
    // The direct type without a raw stream matches no branch in Run, which therefore reports null
    // straight away.
    params.callback = &results;
    params.type = kClientConnectionTcp;
    // The parameters are copied, not moved, because they are changed and used again for the second
    // connector.
    auto* ended = new CClientConnector(params);
    ASSERT_TRUE(ended->Start());
    // The report comes shortly before the thread ends, so the loop below still has to wait for
    // Ended.
    results.Wait();
    while (!ended->Ended()) std::this_thread::yield();
    // One still running: a relay towards a listener that never answers its handshake.
    CJUXTCPSocket listener;
    // The system completes TCP connections for a listening socket by itself. Nobody calls Accept
    // here, so the connect succeeds and the client hello stays unanswered.
    ASSERT_TRUE(listener.Listen(kJUXAddressLoopback4));
    ASSERT_TRUE(CJUXSSLContext::GlobalInit());
    CJUXSSLContext context;
    ASSERT_TRUE(context.Create());
    params.relayContext = &context;
    // With relayId left empty this is a master, which gets as far as the TLS handshake with its
    // gateway.
    params.type = kClientConnectionRelayed;
    params.connectGateway = TJUXStringW(u"127.0.0.1");
    params.ownGateway = TJUXStringW(u"gw-own");
    params.gatewayPort = listener.LocalPort();
    auto* running = new CClientConnector(params);
    ASSERT_TRUE(running->Start());
    // Added only after its thread has ended, so the next pass finds it ready. Neither pointer is
    // used again, because the collector now owns both.
    ASSERT_EQ(collector->Add(ended), 0u);
    ASSERT_EQ(collector->Add(running), 0u);
    // The collector looks every period (system clock here: the running connector's socket waits too).
    while (collector->CountForTesting() == 2) std::this_thread::yield();
    // The ended connector is gone, while the second one, still in its handshake, does not count as
    // ended.
    ASSERT_EQ(collector->CountForTesting(), 1u) << "the running connector stays";
    // Stopping deletes the running one (aborting its handshake) and refuses later ones.
    collector.reset();
    // Destroying the collector waited for the running connector's thread, so its failure report is
    // already in the list beside the first one.
    std::lock_guard guard(results.lock);
    EXPECT_EQ(results.results.size(), 2u);
}

TEST(ConnectorCollector, AddWhileStoppingIsRefused) {
    CGarbageCollector collector;
    ASSERT_TRUE(collector.StartCollecting());
    // The collector's destructor calls Stop once more, so stopping twice has to work.
    collector.Stop();
    ResultDouble results;
    CClientConnector::Params params;
    params.callback = &results;
    // Never started, so it has no thread, and its destructor returns without a wait.
    auto connector = std::make_unique<CClientConnector>(params);
    // On a refusal the unique_ptr stays the only owner; had the collector kept the pointer too, it
    // would be deleted twice.
    EXPECT_EQ(collector.Add(connector.get()), JUX_E_UNEXPECTED);
    EXPECT_EQ(collector.CountForTesting(), 0u) << "not taken: its starter still owns it";
}

}  // namespace
