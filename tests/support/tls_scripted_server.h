// A TLS front for the scripted loopback server: tests of TLS clients script the plain bytes exactly as
// with ScriptedServer, while the client speaks TLS to this front.
//
// Model: the front listens on 127.0.0.1 on a port of the system's choosing. Each accepted connection
// runs on a thread of its own: by its mode it does a TLS server handshake (raw OpenSSL, with a leaf of
// the test PKI, tests/fakes/README.md) and then relays the decrypted bytes to a connection of its own to
// the inner ScriptedServer and back, or relays plain bytes as they come (so one port can serve "https"
// and then "http"), or only completes the handshake and waits for the client's end (for clients that
// refuse the server after the handshake, which must reach no script). Ends are passed on: the client's
// TLS close or transport end half-closes the inner connection; the inner script's close sends a TLS
// close and half-closes the client's socket; a reset on either side resets the other.
//
// Every handshake is recorded (completed, resumed, protocol, requested server name), in the order of acceptance. Modes
// are given in the order the connections will come; an unexpected connection is relayed over TLS and then fails the
// inner server's check. Nothing sleeps: the threads wait in poll on the sockets and on a pipe that the destructor
// writes; a client that never answers ends a wait after ScriptedServer::kWatchdogMs.
#pragma once

#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/scripted_server.h"
#include "tests/support/test_pki.h"

namespace vesku::test {

class TlsScriptedServer {
public:
    struct Options {
        std::string leaf = "localhost";  // <leaf>.pem and <leaf>.key.pem of the PKI folder
        int minVersion = TLS1_2_VERSION;
        int maxVersion = 0;   // 0: the newest the library has
        std::string ciphers;  // TLS 1.2 cipher list; empty: the library's default
    };

    enum class Mode { kTls, kPlain, kHandshakeOnly };

    struct Handshake {
        bool completed = false;
        bool resumed = false;
        std::string version;
        std::string serverName;  // the name the client's hello asked for; empty when it sent none
    };

    TlsScriptedServer(const std::string& pkiDir, const Options& options);
    explicit TlsScriptedServer(const std::string& pkiDir) : TlsScriptedServer(pkiDir, Options()) {}
    ~TlsScriptedServer();
    TlsScriptedServer(const TlsScriptedServer&) = delete;
    TlsScriptedServer& operator=(const TlsScriptedServer&) = delete;

    // False when the certificate could not be loaded or the port not bound (the reason in error()).
    bool ready() const { return listener_ >= 0 && context_ != nullptr; }
    const std::string& error() const { return error_; }
    uint16_t port() const { return port_; }
    // "https://127.0.0.1:port" followed by path, and the same with "http".
    std::string Url(std::string_view path = "/") const;
    std::string PlainUrl(std::string_view path = "/") const;

    // The inner script of the next connection, which comes in the given mode (kTls or kPlain).
    ScriptedServer::Script& ExpectConnection(Mode mode = Mode::kTls);
    // The next connection only completes its handshake (or fails it) and reaches no script.
    void ExpectHandshakeOnly();
    // Lets the inner scripts held at gate go on.
    void Release(const std::string& gate) { inner_.Release(gate); }

    // Waits until every handshake-only connection has ended (or the watchdog time passed), then until the
    // inner scripts ran to their ends.
    void WaitDone();
    // The handshakes of the connections accepted so far (plain ones are left out).
    std::vector<Handshake> Handshakes() const;
    // What the inner server's connection index received (plain bytes).
    std::string Received(int index) const { return inner_.Received(index); }

private:
    void AcceptLoop();
    void Serve(int client, Mode mode);
    bool AcceptTls(SSL* ssl, int fd);
    int ConnectInner();

    ScriptedServer inner_;
    SSL_CTX* context_ = nullptr;
    std::string error_;
    int listener_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    uint16_t port_ = 0;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Mode> modes_;
    std::vector<Handshake> handshakes_;
    std::vector<std::thread> threads_;
    int expected_ = 0;  // handshake-only connections expected and ended
    int ended_ = 0;
    std::thread acceptor_;
};

}  // namespace vesku::test
