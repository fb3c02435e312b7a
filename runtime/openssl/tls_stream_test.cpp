/*
 * Runs the TLS stream against live peers over local sockets, with one side on a second thread, and
 * checks results, error codes, log lines and who closes what. A fixture makes one RSA key, a
 * self-signed certificate for it and a SHA-256 pin of its public key, then lays a socket pair
 * under two inner streams. Tests wrap these in streams, shake hands by pin or through a
 * certificate store, and exchange data or end the connection. A peer written directly on OpenSSL
 * stands in where tickets or resumption matter. The later tests feed crafted certificates to the
 * host name check and look at the server name that a client sends.
 */
#include "runtime/openssl/tls_stream.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "runtime/openssl/cert_store.h"
#include "runtime/openssl/rsa.h"
#include "runtime/openssl/testdata/crypto_test_util.h"
#include "runtime/openssl/testdata/fd_stream.h"
#include "runtime/openssl/testdata/test_keys.h"
#include "runtime/openssl/testdata/test_pki.h"
#include "runtime/system/error.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_scripted_server.h"

namespace {

using vesku::test::FdStream;

constexpr uint64_t kNotBefore = 134117966450000000ull;  // 2026-01-02
constexpr uint64_t kNotAfter = 137273294450000000ull;   // 2036-01-02

// Copies the content out, so the vector stays usable after the buffer is gone.
std::vector<BYTE> Bytes(const TJUXByteBuffer& b) { return std::vector<BYTE>(b.GetData(), b.GetData() + b.GetLength()); }

// Fills a block whose content depends on position, so lost, repeated or shifted data shows up in a
// comparison. The product alone repeats every 256 bytes; the shifted term moves the pattern on by
// one every 512. Byte 1 is 7, and byte 512 is 3584 + 1, which leaves 1 in the low byte where byte
// 0 holds 0.
std::vector<BYTE> Pattern(size_t length) {
    std::vector<BYTE> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<BYTE>(i * 7 + (i >> 9));
    return bytes;
}

// A store that cannot verify chains but finds issuers by subject, as the library's lookup asks.
class IssuerStore : public IJUXCertStore {
public:
    explicit IssuerStore(std::vector<BYTE> ca) : m_ca(std::move(ca)) {}
    // The subject arguments are ignored and each lookup appends the same CA certificate. That is
    // enough while the test has a single issuer.
    bool FindBySubject(TJUXByteBuffer* out, const BYTE*, size_t) override {
        out->Append(static_cast<int64_t>(m_ca.size()), m_ca.data());
        return true;
    }

private:
    std::vector<BYTE> m_ca;
};

// Shared setup in which both ends can use the same key, so one pin fits either direction. The
// inner streams are raw pointers: a test must hand each one to an owning stream or delete it
// itself.
class TlsStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before anything else here because the key and certificate calls below rely on the
        // library being set up.
        ASSERT_TRUE(CJUXSSLContext::GlobalInit());
        ASSERT_TRUE(vesku::test::LoadTestKey(vesku::test::kTestKey4096Pem, &m_key));
        TJUXByteBuffer der;
        ASSERT_TRUE(m_key.CreateSelfSignedCertificate(kNotBefore, nullptr, &der, kNotAfter));
        m_hostCert = Bytes(der);
        TJUXByteBuffer privateDer, publicDer;
        ASSERT_GT(m_key.EncodePrivateKey(&privateDer), 0);
        m_privateKey = Bytes(privateDer);
        ASSERT_GT(m_key.EncodePublicKey(&publicDer), 0);
        JUXDigestHolder digest;
        // Passed by address together with the output array. As m_pin is a true array, sizeof gives
        // its 32 bytes, exactly the length of a SHA-256 digest.
        DWORD length = sizeof m_pin;
        // The hash covers the encoded public key and not the certificate, so every certificate
        // made for this key has the same pin. The test with the expired certificate depends on
        // that.
        ASSERT_TRUE(JUXDigestInit(&digest, kJUXDigestSha256) &&
                    JUXDigestUpdate(&digest, static_cast<size_t>(publicDer.GetLength()), publicDer.GetData()) &&
                    JUXDigestFinal(m_pin, &length, &digest));
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // Each inner stream gets one end of the pair, so what one side writes the other can read
        // without a network.
        m_serverInner = new FdStream(fds[0]);
        m_clientInner = new FdStream(fds[1]);
    }

    // A context with the host certificate as its own identity.
    void MakeHostContext(CJUXSSLContext* context) {
        // The context must be fresh, since a second Create is refused. A failed assertion returns
        // from this helper alone: the test is marked as failed, but its body goes on.
        ASSERT_TRUE(context->Create());
        ASSERT_TRUE(
            context->UseCertificate(m_hostCert.data(), m_hostCert.size(), m_privateKey.data(), m_privateKey.size()));
    }

    // Runs `server` on its own thread while `client` runs here.
    template <class Server, class Client>
    void Both(Server server, Client client) {
        // Two threads are needed because each side of a handshake waits for messages from the
        // other. The join comes before the return, so results that the lambdas store through
        // references can be read afterwards without a lock. An ASSERT inside a lambda leaves just
        // that lambda, so the join is still reached.
        std::thread thread(server);
        client();
        thread.join();
    }

    CJUXRSA m_key;
    std::vector<BYTE> m_hostCert;
    std::vector<BYTE> m_privateKey;
    // Compared by the streams with the peer's key; filled in SetUp.
    BYTE m_pin[32] = {};
    FdStream* m_serverInner = nullptr;
    FdStream* m_clientInner = nullptr;
};

// A peer written straight on the library, so the stream meets a counterpart that is none of its own
// code: one protocol version, optionally the host certificate as its identity, optionally a saved
// session offered for resumption.
class RawTls {
public:
    RawTls(int fd, bool server, int version, const std::vector<BYTE>* cert, const std::vector<BYTE>* key) : m_fd(fd) {
        // The library writes with write(): a peer that already left must not end the test process.
        ::signal(SIGPIPE, SIG_IGN);
        m_ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
        // Equal lower and upper bounds leave a single version to negotiate, so a test knows which
        // resumption scheme it exercises.
        SSL_CTX_set_min_proto_version(m_ctx, version);
        SSL_CTX_set_max_proto_version(m_ctx, version);
        // As a client this peer accepts whatever certificate it is shown, and as a server it asks
        // for none. A refusal in a test therefore comes from the stream on the other side.
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_NONE, nullptr);
        // A client keeps its session outside the context's cache: freeing the context would mark every
        // cached session as not resumable.
        SSL_CTX_set_session_cache_mode(m_ctx, server ? SSL_SESS_CACHE_SERVER : SSL_SESS_CACHE_OFF);
        // A null certificate leaves the peer without an identity. When a certificate is given, the
        // key must be given too, because it is dereferenced here.
        if (cert != nullptr) {
            SSL_CTX_use_certificate_ASN1(m_ctx, static_cast<int>(cert->size()), cert->data());
            SSL_CTX_use_PrivateKey_ASN1(EVP_PKEY_RSA, m_ctx, key->data(), static_cast<long>(key->size()));
        }
        m_ssl = SSL_new(m_ctx);
        SSL_set_fd(m_ssl, fd);
        // SSL_do_handshake serves both roles, so the role has to be set before it is called.
        if (server) {
            SSL_set_accept_state(m_ssl);
        } else {
            SSL_set_connect_state(m_ssl);
        }
    }
    ~RawTls() {
        // SSL_set_fd does not hand the descriptor over to the library, so freeing the connection
        // leaves it open and the destructor closes it separately.
        SSL_free(m_ssl);
        SSL_CTX_free(m_ctx);
        ::close(m_fd);
    }
    // A copy would free the same library objects and close the same descriptor twice.
    RawTls(const RawTls&) = delete;
    RawTls& operator=(const RawTls&) = delete;

    // Must come before Handshake, since the session is offered in the client's first message. The
    // library takes its own reference, so the caller still has to free the session.
    void Offer(SSL_SESSION* session) { SSL_set_session(m_ssl, session); }
    bool Handshake() { return SSL_do_handshake(m_ssl) == 1; }
    // Reads one byte of data (on TLS 1.3 a client takes the tickets that came before it).
    bool ReadByte() {
        char byte = 0;
        return SSL_read(m_ssl, &byte, 1) == 1;
    }
    bool WriteByte() { return SSL_write(m_ssl, "x", 1) == 1; }
    // Has a meaning only after a completed handshake.
    bool Reused() { return SSL_session_reused(m_ssl) == 1; }
    // Sends the TLS close, so the library keeps the session resumable.
    void Shutdown() { SSL_shutdown(m_ssl); }
    // Returns a new reference that the caller releases with SSL_SESSION_free; it outlives this
    // object. On TLS 1.3 the resumable session arrives after the handshake, so read some data
    // before calling this.
    SSL_SESSION* Session() { return SSL_get1_session(m_ssl); }

private:
    int m_fd;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure both
// descriptors stay -1.
std::pair<int, int> SocketPair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    return {fds[0], fds[1]};
}

// The refused calls must leave the context usable: after the second Create and after the wrong
// key, the proper pair is still accepted.
TEST_F(TlsStreamTest, ContextsRefuseASecondCreateAndMismatchedKeys) {
    CJUXSSLContext context;
    ASSERT_TRUE(context.Create());
    EXPECT_FALSE(context.Create());
    EXPECT_EQ(SSL_CTX_get_min_proto_version(context.Handle()), TLS1_2_VERSION);
    // A different key from the one in the host certificate, so each half is valid alone and only
    // the pairing is wrong.
    CJUXRSA other;
    ASSERT_TRUE(vesku::test::LoadTestKey(vesku::test::kTestKey1024Pem, &other));
    TJUXByteBuffer otherDer;
    other.EncodePrivateKey(&otherDer);
    EXPECT_FALSE(context.UseCertificate(m_hostCert.data(), m_hostCert.size(), otherDer.GetData(),
                                        static_cast<size_t>(otherDer.GetLength())));
    EXPECT_TRUE(context.UseCertificate(m_hostCert.data(), m_hostCert.size(), m_privateKey.data(), m_privateKey.size()));
    context.Free();
    EXPECT_EQ(context.Handle(), nullptr);
    // No stream took the inner streams over in this test, so they are deleted by hand.
    delete m_serverInner;
    delete m_clientInner;
}

TEST_F(TlsStreamTest, PinnedHandshakeCarriesDataBothWays) {
    CJUXSSLContext serverContext, clientContext;
    MakeHostContext(&serverContext);
    MakeHostContext(&clientContext);
    CJUXSSLStream server(m_serverInner, true);
    CJUXSSLStream client(m_clientInner, true);
    // A TLS record carries at most 16384 bytes of plaintext, so the third size just fills one,
    // while the last, 1048576 bytes, needs at least 64 and makes both ReadAll and WriteAll loop
    // over records.
    const std::vector<size_t> sizes = {1, 100, 16384, 1 << 20};
    bool serverOk = false;
    Both(
        [&] {
            serverOk = server.AcceptPinned(m_pin, &serverContext);
            for (size_t size : sizes) {
                std::vector<BYTE> data(size);
                // The server reads a whole block before it echoes it. Only one side writes at a
                // time, so the 1 MiB block cannot leave both blocked on full socket buffers.
                if (!serverOk || !server.ReadAll(data.data(), static_cast<DWORD>(size)) ||
                    !server.WriteAll(data.data(), static_cast<DWORD>(size))) {
                    serverOk = false;
                    return;
                }
            }
        },
        [&] {
            ASSERT_TRUE(client.ConnectPinned(m_pin, &clientContext));
            DWORD count = 0;
            // The pin is just a valid address here, as the length is zero. The one-byte echo that
            // follows shows that the connection still works after the empty write.
            EXPECT_TRUE(client.Write(m_pin, 0, &count)) << "an empty write is no error";
            for (size_t size : sizes) {
                std::vector<BYTE> data = Pattern(size), back(size);
                ASSERT_TRUE(client.WriteAll(data.data(), static_cast<DWORD>(size)));
                ASSERT_TRUE(client.ReadAll(back.data(), static_cast<DWORD>(size)));
                EXPECT_EQ(back, data);
            }
        });
    EXPECT_TRUE(serverOk);
    EXPECT_NE(client.GetSession(), nullptr);
}

// Two refusals meet in one handshake: the client holds a wrong pin, and the server sees a client
// with no certificate. The client must report its own reason, while the server just has to fail,
// whichever refusal reaches it first.
TEST_F(TlsStreamTest, WrongPinIsNotTrustedAndAServerRefusesAClientWithoutCertificate) {
    CJUXSSLContext serverContext, clientContext;
    MakeHostContext(&serverContext);
    ASSERT_TRUE(clientContext.Create());  // no identity of its own
    CJUXSSLStream server(m_serverInner, true);
    CJUXSSLStream client(m_clientInner, true);
    BYTE wrong[32];
    std::copy(std::begin(m_pin), std::end(m_pin), wrong);
    // A single flipped bit in one byte, so a comparison that stops early or skips bytes would let
    // it through.
    wrong[5] ^= 1;
    vesku::test::CaptureLog log;
    // Starts as true, so the final check passes only if AcceptPinned really returned false.
    bool serverOk = true;
    Both([&] { serverOk = server.AcceptPinned(m_pin, &serverContext); },
         [&] { EXPECT_FALSE(client.ConnectPinned(wrong, &clientContext)); });
    EXPECT_EQ(client.GetLastError(), JUX_E_CERT_NOT_TRUSTED);
    EXPECT_FALSE(serverOk);
}

// No server thread runs here. The call has to fail on its arguments before it waits for a peer, or
// the test would hang.
TEST_F(TlsStreamTest, ConnectWithoutNameOrPinFailsBeforeAnyByte) {
    CJUXSSLContext context;
    ASSERT_TRUE(context.Create());
    CJUXSSLStream client(m_clientInner, true);
    vesku::test::CaptureLog log;
    EXPECT_FALSE(client.Connect(u"", nullptr, &context));
    EXPECT_EQ(client.GetLastError(), JUX_E_INVALID_PARAMETER);
    // The client owns the inner stream and is still in scope, so the counter can be read through
    // the fixture's pointer.
    EXPECT_EQ(m_clientInner->BytesWritten(), 0u);
    EXPECT_THAT(log.Messages(), ::testing::Contains("Error in Handshake. Invalid certificate verification parameter."));
    delete m_serverInner;
}

TEST_F(TlsStreamTest, SecondHandshakeOnAnOpenConnectionIsRefused) {
    CJUXSSLContext serverContext, clientContext;
    MakeHostContext(&serverContext);
    MakeHostContext(&clientContext);
    CJUXSSLStream server(m_serverInner, true);
    CJUXSSLStream client(m_clientInner, true);
    Both([&] { server.AcceptPinned(m_pin, &serverContext); },
         [&] { ASSERT_TRUE(client.ConnectPinned(m_pin, &clientContext)); });
    // Created after the first handshake, so the log holds only what the second attempt wrote. That
    // attempt has no server answering it and must be refused without any exchange.
    vesku::test::CaptureLog log;
    EXPECT_FALSE(client.ConnectPinned(m_pin, &clientContext));
    EXPECT_EQ(client.GetLastError(), JUX_E_ALREADY_INITIALIZED);
    EXPECT_THAT(log.Messages(),
                ::testing::Contains("Error in Handshake. Handshake requested on active SSL connection."));
}

TEST_F(TlsStreamTest, PeerTlsCloseEndsReadingButNotWriting) {
    CJUXSSLContext serverContext, clientContext;
    MakeHostContext(&serverContext);
    MakeHostContext(&clientContext);
    // Ownership picks the kind of ending: an owning stream would shut the socket, and the reply
    // that this test sends back could not arrive.
    CJUXSSLStream server(m_serverInner, false);  // not owning: its Shutdown sends the TLS close
    CJUXSSLStream client(m_clientInner, true);
    std::vector<BYTE> got(5);
    Both(
        [&] {
            ASSERT_TRUE(server.AcceptPinned(m_pin, &serverContext));
            ASSERT_TRUE(server.Shutdown());
            ASSERT_TRUE(server.ReadAll(got.data(), 5));
        },
        [&] {
            ASSERT_TRUE(client.ConnectPinned(m_pin, &clientContext));
            BYTE byte = 0;
            // Starts at 9 so that the zero checked below must have been written by Read. A
            // successful read of zero bytes with no error is how a clean end is reported.
            DWORD count = 9;
            EXPECT_TRUE(client.Read(&byte, 1, &count));
            EXPECT_EQ(count, 0u);
            EXPECT_EQ(client.GetLastError(), 0u);
            // The TLS close ends one direction only: the server has finished sending but still
            // waits in ReadAll for these five bytes.
            EXPECT_TRUE(client.WriteAll("hello", 5));
        });
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
    delete m_serverInner;
}

TEST_F(TlsStreamTest, SessionTicketsAloneAreNoAvailableData) {
    // The raw peer needs a bare descriptor that it closes itself, so the fixture's pair is dropped
    // and a new one is made.
    delete m_serverInner;
    delete m_clientInner;
    CJUXSSLContext clientContext;
    MakeHostContext(&clientContext);
    const auto [serverFd, clientFd] = SocketPair();
    // Uses the host key, so the client's pin matches this peer as well.
    RawTls server(serverFd, true, TLS1_3_VERSION, &m_hostCert, &m_privateKey);  // sends tickets, as servers do
    // Kept as a pointer so the test can ask the transport and the TLS stream the same question and
    // get different answers: bytes are waiting below, yet there is no data above.
    auto* clientInner = new FdStream(clientFd);
    CJUXSSLStream client(clientInner, true);
    Both([&] { ASSERT_TRUE(server.Handshake()); }, [&] { ASSERT_TRUE(client.ConnectPinned(m_pin, &clientContext)); });
    // The server's handshake is over, so its TLS 1.3 session tickets are waiting on the client's side.
    ASSERT_TRUE(clientInner->Available()) << "no ticket was sent";
    // To answer this, the stream has to work through the waiting ticket records and not just ask
    // the socket. Finding no data must not count as an error either.
    EXPECT_FALSE(client.Available()) << "the tickets are taken for data";
    EXPECT_EQ(client.GetLastError(), 0u);
    ASSERT_TRUE(server.WriteByte());
    EXPECT_TRUE(client.Available());
    char byte = 0;
    ASSERT_TRUE(client.ReadAll(&byte, 1));
    EXPECT_EQ(byte, 'x');
    // The single byte has been taken, so the answer goes back to false.
    EXPECT_FALSE(client.Available());
}

// A pinned server proves the client's key in every handshake: a session saved from an accepted client
// is never resumed, so a client without a certificate is refused whatever it offers.
TEST_F(TlsStreamTest, APinnedServerNeverResumesAndRefusesAClientWithoutCertificate) {
    delete m_serverInner;
    delete m_clientInner;
    // Its hash serves as a second pin that no client in this test can satisfy.
    CJUXRSA otherKey;
    ASSERT_TRUE(vesku::test::LoadTestKey(vesku::test::kTestKey1024Pem, &otherKey));
    TJUXByteBuffer otherPublic;
    ASSERT_GT(otherKey.EncodePublicKey(&otherPublic), 0);
    BYTE otherPin[32];
    DWORD length = sizeof otherPin;
    JUXDigestHolder digest;
    ASSERT_TRUE(JUXDigestInit(&digest, kJUXDigestSha256) &&
                JUXDigestUpdate(&digest, static_cast<size_t>(otherPublic.GetLength()), otherPublic.GetData()) &&
                JUXDigestFinal(otherPin, &length, &digest));
    // Both versions are run because they resume sessions by different mechanisms.
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
        // One context serves the accepted connection and both later attempts. A fresh context
        // could not recognise the saved session anyway, so a refusal there would prove nothing
        // about resumption.
        CJUXSSLContext serverContext;
        MakeHostContext(&serverContext);
        // A client with the pinned key is accepted; it keeps the session it was given.
        SSL_SESSION* saved = nullptr;
        {
            const auto [serverFd, clientFd] = SocketPair();
            CJUXSSLStream server(new FdStream(serverFd), true);
            RawTls client(clientFd, false, version, &m_hostCert, &m_privateKey);
            bool accepted = false;
            Both(
                [&] {
                    accepted = server.AcceptPinned(m_pin, &serverContext);
                    // Gives the client something to read, which makes it process any tickets sent
                    // ahead of this byte before it saves the session.
                    if (accepted) server.WriteAll("x", 1);
                    if (accepted) server.Close();  // an orderly end keeps a session resumable
                },
                [&] {
                    ASSERT_TRUE(client.Handshake());
                    ASSERT_TRUE(client.ReadByte());  // on TLS 1.3 the tickets, if any, came before it
                    // This reference outlives the client and is offered twice below before it is
                    // released.
                    saved = client.Session();
                    client.Shutdown();
                });
            ASSERT_TRUE(accepted);
            ASSERT_NE(saved, nullptr);
        }
        // Without a certificate, offering that session, under the same pin and under another one.
        for (const BYTE* pin : {static_cast<const BYTE*>(m_pin), static_cast<const BYTE*>(otherPin)}) {
            const auto [serverFd, clientFd] = SocketPair();
            CJUXSSLStream server(new FdStream(serverFd), true);
            vesku::test::CaptureLog log;
            // Starts as true, so the refusal must come from AcceptPinned itself.
            bool accepted = true;
            bool reused = false;
            {
                RawTls client(clientFd, false, version, nullptr, nullptr);
                client.Offer(saved);
                Both([&] { accepted = server.AcceptPinned(pin, &serverContext); },
                     [&] {
                         // The client's handshake result is not checked: on TLS 1.3 a client can
                         // finish before the server has judged its certificate. What counts is
                         // that the session was not reused and that the server refused.
                         if (client.Handshake()) reused = client.Reused();
                     });
            }
            EXPECT_FALSE(accepted) << (pin == m_pin ? "same pin" : "other pin");
            EXPECT_FALSE(reused);
        }
        // Freed once per version, after both attempts have offered it.
        SSL_SESSION_free(saved);
    }
}

// The counterpart of the clean close: Read again succeeds with zero bytes, but the last error is
// JUX_E_STREAM_CLOSED and not 0. A caller that must tell a cut-off from a proper end has to look
// at that error.
TEST_F(TlsStreamTest, TransportDropWithoutTlsCloseReadsAsTheEnd) {
    CJUXSSLContext serverContext, clientContext;
    MakeHostContext(&serverContext);
    MakeHostContext(&clientContext);
    CJUXSSLStream server(m_serverInner, true);  // owning: its Shutdown only shuts the socket
    // Does not own its transport, so the test can still ask the inner stream for its close count
    // and delete it afterwards. The count of 1 shows that a drop closes the transport even without
    // ownership.
    CJUXSSLStream client(m_clientInner, false);
    Both(
        [&] {
            ASSERT_TRUE(server.AcceptPinned(m_pin, &serverContext));
            ASSERT_TRUE(server.Shutdown());
        },
        [&] {
            ASSERT_TRUE(client.ConnectPinned(m_pin, &clientContext));
            BYTE byte = 0;
            DWORD count = 9;
            EXPECT_TRUE(client.Read(&byte, 1, &count));
            EXPECT_EQ(count, 0u);
            EXPECT_EQ(client.GetLastError(), JUX_E_STREAM_CLOSED);
        });
    EXPECT_EQ(m_clientInner->Closes(), 1) << "the inner stream is closed with the connection";
    delete m_clientInner;
}

// What each way of ending does to both sides: an owning stream that has seen no TLS close ends only its
// transport (the peer reads the end without a TLS close), a stream that does not own its transport sends
// the TLS close (the peer reads a clean end). The peer does not own its transport and answers the close.
TEST_F(TlsStreamTest, EndingsTable) {
    // Each row is one kind of ending with the effects expected on both sides. For an owning
    // Shutdown the closer's inner stream has 0 closes, since only the socket is shut, while the
    // peer meets the drop and closes its own inner stream once.
    struct Case {
        bool owns;
        bool close;  // Close, else Shutdown
        // The error the peer sees after its zero-byte read; 0 stands for a clean TLS close.
        DWORD peerError;
        int closerInnerCloses;
        int peerInnerCloses;
    } cases[] = {
        {true, false, JUX_E_STREAM_CLOSED, 0, 1},
        {true, true, JUX_E_STREAM_CLOSED, 1, 1},
        {false, false, 0, 0, 0},
        {false, true, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.owns ? "owning " : "not owning ") << (c.close ? "Close" : "Shutdown"));
        // Every row needs a new connection, because the one before it has ended. The fixture's own
        // pair stays unused and is deleted after the loop.
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        auto* closerInner = new FdStream(fds[0]);
        auto* peerInner = new FdStream(fds[1]);
        CJUXSSLContext serverContext, clientContext;
        MakeHostContext(&serverContext);
        MakeHostContext(&clientContext);
        {
            CJUXSSLStream closer(closerInner, c.owns);
            CJUXSSLStream peer(peerInner, false);
            bool ended = false;
            // Both start away from the zeros expected later, so a value left untouched would be
            // noticed.
            DWORD count = 9, peerError = 1;
            Both(
                [&] {
                    if (!closer.AcceptPinned(m_pin, &serverContext)) return;
                    ended = c.close ? closer.Close() : closer.Shutdown();
                },
                [&] {
                    ASSERT_TRUE(peer.ConnectPinned(m_pin, &clientContext));
                    BYTE byte = 0;
                    EXPECT_TRUE(peer.Read(&byte, 1, &count));
                    peerError = peer.GetLastError();
                    // The close is answered only after a clean end; after a drop there is nobody
                    // left to answer.
                    if (peerError == 0) {
                        EXPECT_TRUE(peer.Shutdown()) << "the answering TLS close";
                    }
                });
            EXPECT_TRUE(ended);
            EXPECT_EQ(0u, count);
            EXPECT_EQ(c.peerError, peerError);
            DWORD written = 0;
            // Holds for all four rows, including those where the transport itself was never
            // closed.
            EXPECT_FALSE(closer.Write("x", 1, &written)) << "nothing is written after the end";
            EXPECT_EQ(c.closerInnerCloses, closerInner->Closes());
            EXPECT_EQ(c.peerInnerCloses, peerInner->Closes());
        }
        // An owning closer has deleted its inner stream when the scope above ended. The peer never
        // owns its own, so that one is deleted in every row.
        if (!c.owns) delete closerInner;
        delete peerInner;
    }
    delete m_serverInner;
    delete m_clientInner;
}

// Passes reads through, flipping one byte of the first read after it is armed.
class FlipStream : public CJUXFilterStream {
public:
    explicit FlipStream(CJUXStream* inner) : CJUXFilterStream(inner, true) {}
    bool Read(void* buffer, DWORD size, DWORD* count) override {
        // The inner read runs first. If it fails, the failure is passed on and the stream stays
        // armed for the next read.
        if (!CJUXFilterStream::Read(buffer, size, count)) return false;
        if (m_armed && *count > 0) {
            // Changes the lowest bit of the last byte received; the check for a count above zero
            // keeps the index valid. Disarming right after it limits the damage to one read.
            static_cast<BYTE*>(buffer)[*count - 1] ^= 0x01;
            m_armed = false;
        }
        return true;
    }
    std::atomic<bool> m_armed{false};
};

TEST_F(TlsStreamTest, AFlippedRecordByteIsADecryptFailure) {
    CJUXSSLContext serverContext, clientContext;
    MakeHostContext(&serverContext);
    MakeHostContext(&clientContext);
    CJUXSSLStream server(m_serverInner, true);
    auto* flip = new FlipStream(m_clientInner);
    CJUXSSLStream client(flip, true);
    Both(
        [&] {
            ASSERT_TRUE(server.AcceptPinned(m_pin, &serverContext));
            BYTE go = 0;
            // The server holds its record back until the client says go. Without this the record
            // could arrive before the client has armed the flip.
            ASSERT_TRUE(server.ReadAll(&go, 1));
            server.WriteAll("a record worth reading", 22);
        },
        [&] {
            ASSERT_TRUE(client.ConnectPinned(m_pin, &clientContext));
            // Armed only after the handshake, whose reads must pass unchanged, and before the go
            // byte, so it is ready when the answer comes.
            flip->m_armed = true;
            ASSERT_TRUE(client.WriteAll("g", 1));
            BYTE buffer[64];
            DWORD count = 0;
            // The buffer has room for all 22 bytes, so size is no reason to fail. The altered
            // record must give an error and no data.
            EXPECT_FALSE(client.Read(buffer, sizeof buffer, &count));
            EXPECT_EQ(client.GetLastError(), JUX_E_DECRYPT_FAILED);
        });
}

TEST_F(TlsStreamTest, AbortFromAnotherThreadWakesABlockedRead) {
    CJUXSSLContext serverContext, clientContext;
    MakeHostContext(&serverContext);
    MakeHostContext(&clientContext);
    CJUXSSLStream server(m_serverInner, true);
    CJUXSSLStream client(m_clientInner, true);
    Both([&] { ASSERT_TRUE(server.AcceptPinned(m_pin, &serverContext)); },
         [&] { ASSERT_TRUE(client.ConnectPinned(m_pin, &clientContext)); });
    // Raised just before Read is called, so Abort may land while the read is blocked or a moment
    // earlier. The expected outcome is the same in both cases.
    std::atomic<bool> reading{false};
    bool readResult = true;
    std::thread reader([&] {
        BYTE byte = 0;
        DWORD count = 0;
        reading = true;
        readResult = client.Read(&byte, 1, &count);
    });
    while (!reading) std::this_thread::yield();
    client.Abort(u"user stopped");
    // The server stays open and silent, so without a working Abort this join would never return.
    // After it, the plain readResult can be read without a lock.
    reader.join();
    EXPECT_FALSE(readResult);
    EXPECT_EQ(client.GetLastError(), JUX_E_STREAM_ABORTED);
    DWORD count = 0;
    EXPECT_FALSE(client.Write("x", 1, &count)) << "an aborted stream writes nothing";
}

// Adds a test CA and a leaf certificate for two DNS names, so a client can verify the server by
// chain and name. The leaf is made for the fixture's RSA key, which keeps m_privateKey and m_pin
// valid for it.
class TlsStoreTest : public TlsStreamTest {
protected:
    void SetUp() override {
        // Must come first, because the leaf below is built on the key that the base class loads.
        TlsStreamTest::SetUp();
        m_caKey = vesku::test::MakePkiKey();
        m_ca = vesku::test::MakePkiCert("Vesku Test CA", m_caKey.get(), nullptr, nullptr, true, "", 1);
        m_leaf = vesku::test::MakePkiCert("svc.test", m_key.Get(), m_ca.get(), m_caKey.get(), false,
                                          "DNS:svc.test,DNS:alt.svc.test", 2);
        m_leafDer = vesku::test::PkiDer(m_leaf.get());
    }

    // The server presents the test-CA leaf; the client verifies it through `store`.
    DWORD ConnectThrough(IJUXCertStore* store, const WCHAR* name) {
        CJUXSSLContext serverContext, clientContext;
        EXPECT_TRUE(serverContext.Create());
        EXPECT_TRUE(
            serverContext.UseCertificate(m_leafDer.data(), m_leafDer.size(), m_privateKey.data(), m_privateKey.size()));
        // The server accepts by pin, so the client needs the host certificate for itself even
        // though it checks the server through the store.
        MakeHostContext(&clientContext);
        EXPECT_TRUE(clientContext.AttachCertStore(store));
        CJUXSSLStream server(m_serverInner, true);
        CJUXSSLStream client(m_clientInner, true);
        bool ok = false;
        Both([&] { server.AcceptPinned(m_pin, &serverContext); },
             [&] { ok = client.Connect(name, nullptr, &clientContext); });
        return ok ? 0u : client.GetLastError();
    }

    vesku::test::PkiKey m_caKey;
    vesku::test::PkiCert m_ca, m_leaf;
    std::vector<BYTE> m_leafDer;
    vesku::test::TempDir m_dir;
    // Declared after m_dir because its initializer reads that directory's path. Members are
    // destroyed in reverse, so the guard also goes first.
    vesku::test::EnvironmentGuard m_env{{"XDG_CONFIG_HOME", m_dir.path().string()}};
};

// A pin stands for the key alone: dates and issuers do not matter, in either direction.
TEST_F(TlsStoreTest, PinAcceptsAnExpiredCertificateWithTheKeyAndRefusesAValidChainWithAnother) {
    constexpr uint64_t kExpiredFrom = 132223104000000000ull;  // 2020-01-01
    // The two values differ by 864000000000, which is one day counted in steps of 100 nanoseconds.
    constexpr uint64_t kExpiredTo = 132223968000000000ull;    // 2020-01-02
    TJUXByteBuffer expired, otherKey;
    ASSERT_TRUE(m_key.CreateSelfSignedCertificate(kExpiredFrom, nullptr, &expired, kExpiredTo));
    CJUXRSA other;
    ASSERT_TRUE(other.Generate(2048));
    ASSERT_GT(other.EncodePrivateKey(&otherKey), 0);
    // Signed by the test CA and carrying the right name, so the key is the only thing that can
    // make the pin fail.
    vesku::test::PkiCert otherLeaf =
        vesku::test::MakePkiCert("svc.test", other.Get(), m_ca.get(), m_caKey.get(), false, "DNS:svc.test", 3);
    struct Case {
        const char* what;
        std::vector<BYTE> cert;
        std::vector<BYTE> key;
        DWORD error;
    } cases[] = {
        {"expired, pinned key", Bytes(expired), m_privateKey, 0},
        {"valid chain, other key", vesku::test::PkiDer(otherLeaf.get()), Bytes(otherKey), JUX_E_CERT_NOT_TRUSTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        CJUXSSLContext serverContext, clientContext;
        ASSERT_TRUE(serverContext.Create());
        ASSERT_TRUE(serverContext.UseCertificate(c.cert.data(), c.cert.size(), c.key.data(), c.key.size()));
        MakeHostContext(&clientContext);
        CJUXSSLStream server(new FdStream(fds[0]), true);
        CJUXSSLStream client(new FdStream(fds[1]), true);
        bool ok = false;
        DWORD error = 0;
        Both([&] { server.AcceptPinned(m_pin, &serverContext); },
             [&] {
                 ok = client.ConnectPinned(m_pin, &clientContext);
                 // Taken before Close, so closing cannot change the error that the test compares.
                 error = client.GetLastError();
                 client.Close();
             });
        EXPECT_EQ(c.error == 0, ok);
        EXPECT_EQ(c.error, error);
    }
    delete m_serverInner;
    delete m_clientInner;
}

// The server's certificate names svc.test and alt.svc.test. The list matches through its second
// entry, and *.svc.test matches alt.svc.test, so the pattern is on the caller's side and not in
// the certificate.
TEST_F(TlsStoreTest, VerifyingStoreAcceptsTheNameAndPatternsAndRefusesOthers) {
    const std::string root = CJUXWindowsCertStore::FolderOf(JUX_CERT_LOCATION_CURRENT_USER, "root");
    std::filesystem::create_directories(root);
    std::vector<BYTE> ca = vesku::test::PkiDer(m_ca.get());
    // The temporary file stream is destroyed at the end of this statement, so the certificate is
    // flushed and closed before the store is used.
    std::ofstream(root + "/ca.der", std::ios::binary).write(reinterpret_cast<const char*>(ca.data()), ca.size());
    CJUXWindowsCertStore store(JUX_CERT_STORE_CURRENT_USER | JUX_CERT_STORE_ROOT);
    store.SetSystemTrust("", "");
    struct Case {
        const char16_t* name;
        // A wrong name gives JUX_E_CERT_NOT_TRUSTED with this verifying store, while the store
        // that only finds issuers leads to JUX_E_CERT_NAME_MISMATCH for the same name.
        DWORD result;
    } cases[] = {
        {u"svc.test", 0},
        {u"nothere.test|alt.svc.test", 0},
        {u"*.svc.test", 0},
        {u"other.test", JUX_E_CERT_NOT_TRUSTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // On the first pass this deletes the fixture's pair. Later passes delete null, which does
        // nothing, because the pointers are cleared after each connection.
        delete m_serverInner;
        delete m_clientInner;
        m_serverInner = new FdStream(fds[0]);
        m_clientInner = new FdStream(fds[1]);
        EXPECT_EQ(ConnectThrough(&store, c.name), c.result);
        m_serverInner = m_clientInner = nullptr;  // owned and deleted by the streams
    }
}

TEST_F(TlsStoreTest, IssuersFromAStoreThatDoesNotVerifyAndTheNameCheckAfterwards) {
    IssuerStore store(vesku::test::PkiDer(m_ca.get()));
    EXPECT_EQ(ConnectThrough(&store, u"alt.svc.test"), 0u);
    // The first connection used up the fixture's streams, so the second one needs its own pair.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    m_serverInner = new FdStream(fds[0]);
    m_clientInner = new FdStream(fds[1]);
    EXPECT_EQ(ConnectThrough(&store, u"other.test"), JUX_E_CERT_NAME_MISMATCH);
}

// A certificate whose common name ("x" otherwise), or its one DNS alternative name, holds exactly these bytes.
vesku::test::PkiCert RawNameCert(EVP_PKEY* key, const std::string& bytes, bool altName) {
    auto cert = vesku::test::MakePkiCert("x", key, nullptr, nullptr, false, "", 9);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const int length = static_cast<int>(bytes.size());
    if (altName) {
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        // The explicit length keeps zero bytes inside the name; a length taken from the terminator
        // would cut it short.
        ASN1_STRING_set(text, data, length);
        GENERAL_NAME* name = GENERAL_NAME_new();
        // Ownership moves inward to outward: the name takes the text, and the list takes the name
        // in the push below. Freeing the list then releases all three.
        GENERAL_NAME_set0_value(name, GEN_DNS, text);
        GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
        sk_GENERAL_NAME_push(names, name);
        // The extension is encoded into the certificate, so the list still belongs to this
        // function and is freed next.
        X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
        GENERAL_NAMES_free(names);
    } else {
        X509_NAME* subject = X509_get_subject_name(cert.get());
        // The old common name has to go first, or the certificate would still match "x" and carry
        // two names. Deleting an entry only detaches it, so it is freed here.
        X509_NAME_ENTRY_free(X509_NAME_delete_entry(subject, X509_NAME_get_index_by_NID(subject, NID_commonName, -1)));
        // This string type stores the bytes as given, without conversion, so even a lone 0x80,
        // which is not valid UTF-8, gets in.
        X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING, data, length, -1, 0);
    }
    return cert;
}

TEST(TlsHostNameTest, NamesWithZeroOrNonAsciiBytesMatchNothing) {
    ASSERT_TRUE(CJUXSSLContext::GlobalInit());
    auto key = vesku::test::MakePkiKey();
    // 8 bytes, the zero and 10 more make 19. Without the count the string would end at the zero
    // and the test would check an ordinary name.
    const std::string zero("svc.test\0.evil.test", 19);
    // The literal is split because the c of "cher" is a hex digit and would otherwise be read as
    // part of the escape before it.
    const std::string wide =
        "b\xC3\xBC"
        "cher.test";
    // Each expected name would match under some careless reading: svc.test if the name were cut at
    // the zero, bcher.test if the non-ASCII bytes were dropped, "?" if they were replaced. Even
    // "*" must not match such a name.
    struct Case {
        std::string bytes;
        bool altName;
        const char16_t* expected;
    } cases[] = {
        {zero, false, u"svc.test"}, {zero, false, u"*.evil.test"}, {zero, false, u"*"},
        {zero, true, u"svc.test"},  {zero, true, u"*.test"},       {wide, false, u"b\u00FCcher.test"},
        {wide, false, u"*"},        {wide, true, u"*.test"},       {wide, true, u"bcher.test"},
        {"\x80", false, u"?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes) + (c.altName ? " (alternative name)" : " (common name)"));
        auto cert = RawNameCert(key.get(), c.bytes, c.altName);
        EXPECT_FALSE(CJUXSSLStream::CheckHostName(c.expected, cert.get()));
    }
    // The same certificate's plain common name still matches, so the refusals above are the bytes' doing.
    auto control = RawNameCert(key.get(), zero, true);
    EXPECT_TRUE(CJUXSSLStream::CheckHostName(u"x", control.get()));
}

TEST(TlsHostNameTest, PatternsListsAndWildcardCertificates) {
    ASSERT_TRUE(CJUXSSLContext::GlobalInit());
    auto key = vesku::test::MakePkiKey();
    // The common name and the alternative name differ, so the cases can show that both are
    // consulted: svc.test matches the first and b.test the second.
    auto plain = vesku::test::MakePkiCert("svc.test", key.get(), nullptr, nullptr, false, "DNS:b.test", 1);
    // A wildcard in a certificate covers exactly one label: a.x.test matches, but a.b.x.test has
    // one too many and x.test has none.
    auto wildcard = vesku::test::MakePkiCert("*.x.test", key.get(), nullptr, nullptr, false, "", 2);
    // A bare star, and below it a star directly above a single label, are refused in a
    // certificate. The same two patterns are accepted when the caller asks for them, as the cases
    // for the plain certificate show.
    auto star = vesku::test::MakePkiCert("*", key.get(), nullptr, nullptr, false, "", 3);
    auto tld = vesku::test::MakePkiCert("*.test", key.get(), nullptr, nullptr, false, "", 4);
    // The pattern a* would fit these 300 letters, so the refusal comes from the length of the
    // name.
    const std::string longName(300, 'a');
    auto longCert = vesku::test::MakePkiCert("short", key.get(), nullptr, nullptr, false, "DNS:" + longName, 5);
    struct Case {
        X509* cert;
        const char16_t* expected;
        bool match;
    } cases[] = {
        {plain.get(), u"svc.test", true},      {plain.get(), u"SVC.TEST", true},
        {plain.get(), u"a.test|b.test", true}, {plain.get(), u"a.test|c.test", false},
        {plain.get(), u"*.test", true},        {plain.get(), u"*", true},
        {wildcard.get(), u"a.x.test", true},   {wildcard.get(), u"a.b.x.test", false},
        {wildcard.get(), u"x.test", false},    {star.get(), u"anything.test", false},
        {tld.get(), u"a.test", false},         {longCert.get(), u"a*", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.expected, c.expected + std::char_traits<char16_t>::length(c.expected)));
        EXPECT_EQ(CJUXSSLStream::CheckHostName(c.expected, c.cert), c.match);
    }
}

// The client's hello names the server only for one plain DNS name: never a pattern list, and never an
// address literal. The handshake's outcome (the store decides) does not matter here.
TEST(TlsServerNameTest, OnlyAPlainDnsNameIsSent) {
    const std::string pki = vesku::test::TestPkiDir();
    ASSERT_FALSE(pki.empty()) << "VESKU_TEST_PKI_DIR is not set (the test_pki fixture makes it)";
    ASSERT_TRUE(CJUXSSLContext::GlobalInit());
    vesku::test::TempDir dir;
    vesku::test::EnvironmentGuard env{{"XDG_CONFIG_HOME", dir.path().string()}};
    CJUXWindowsCertStore store(JUX_CERT_STORE_CURRENT_USER | JUX_CERT_STORE_ROOT);
    store.SetSystemTrust(pki + "/ca.pem", "");
    CJUXSSLContext context;
    // One context and store serve all cases; only the requested name changes between them.
    ASSERT_TRUE(context.Create() && context.AttachCertStore(&store));
    struct Case {
        const char16_t* name;
        // What the server should have received; empty means that no name was sent.
        const char* sent;
    } cases[] = {
        {u"localhost", "localhost"}, {u"svc.test", "svc.test"}, {u"127.0.0.1", ""}, {u"::1", ""}, {u"[::1]", ""},
        {u"a.test|localhost", ""},   {u"*.test", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::u16string(c.name)));
        // A new server for each case, so its record holds exactly one handshake.
        vesku::test::TlsScriptedServer server(pki);
        ASSERT_TRUE(server.ready()) << server.error();
        server.ExpectHandshakeOnly();
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server.port());
        // The socket goes to the loopback address whatever name is being tested, so the name
        // affects only the TLS hello and is never resolved.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
        {
            // The inner scope destroys the client before the wait below, so the server is not left
            // waiting on an open connection.
            CJUXSSLStream client(new FdStream(fd), true);
            client.Connect(c.name, nullptr, &context);
            client.Close();
        }
        // The server has to be done before its handshake record is read.
        server.WaitDone();
        ASSERT_EQ(1u, server.Handshakes().size());
        EXPECT_EQ(c.sent, server.Handshakes()[0].serverName);
    }
}

}  // namespace
