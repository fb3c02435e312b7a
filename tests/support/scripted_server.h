// A scripted loopback server for protocol tests: byte-exact control of what the client must send
// and what it is answered, step by step.
//
// Model: the server listens on 127.0.0.1 (or ::1) on a port of the system's choosing. A test lists
// one script per connection it expects, in the order the connections will be accepted; each
// accepted connection runs its script on a thread of its own. A script is a list of steps: expect
// exact bytes, expect everything up to the empty line, expect any N bytes, expect the client's end of
// stream or its reset; send bytes (whole, or in pieces of a given size, one write each), half-close,
// reset, close, or stay silent until the test releases a named gate. Whatever arrives is recorded in
// the connection's transcript.
//
// A step that does not match stops its script and is remembered as a failure; Finish (also called by
// the destructor) reports every failure, every script that was not used up and every connection
// nobody scripted as a GoogleTest failure. The server never sleeps: it waits on the sockets and on an
// event that Finish signals (Release wakes held scripts directly). A watchdog of kWatchdogMs fails a step that waits
// for a client that never answers, so a faulty client ends in a failure instead of a hung test.
//
// It uses raw POSIX sockets and understands no protocol, so a fault in the client's socket or HTTP
// code cannot be mirrored here.
//
// Threads: script the server before the client connects; Release, WaitDone, Finish and the
// transcript readers may be called from the test thread at any time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesku::test {

class ScriptedServer {
public:
    static constexpr int kWatchdogMs = 20000;

    enum class Family { kIPv4, kIPv6 };

    class Script {
    public:
        // The next bytes must be exactly these.
        Script& Expect(std::string bytes);
        // Bytes up to and including the first empty line ("\r\n\r\n"); with a text given, they must
        // equal it.
        Script& ExpectHead(std::string exact = {});
        // Any count bytes.
        Script& ExpectBytes(size_t count);
        // The client's orderly end of stream, with nothing before it.
        Script& ExpectEnd();
        // A reset from the client (data before it is recorded, not compared).
        Script& ExpectReset();
        // Sends bytes in one write, or in writes of at most pieceSize bytes each.
        Script& Send(std::string bytes, size_t pieceSize = 0);
        // Half-closes: no more sending, receiving goes on.
        Script& ShutdownSend();
        // Resets the connection (linger 0 and close); ends the script.
        Script& Reset();
        // Closes the connection in order; ends the script.
        Script& Close();
        // Waits, sending nothing, until the test calls Release(gate).
        Script& Hold(std::string gate);

    private:
        friend class ScriptedServer;
        struct Step;
        std::vector<std::shared_ptr<Step>> steps_;
    };

    explicit ScriptedServer(Family family = Family::kIPv4);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // False when the loopback address of the family could not be bound (no IPv6 here): tests skip.
    bool listening() const { return listener_ >= 0; }
    uint16_t port() const { return port_; }
    // "127.0.0.1" or "::1".
    std::string host() const;
    // "http://host:port" followed by path ("[::1]" for IPv6).
    std::string Url(std::string_view path = "/") const;

    // The script of the next connection that is not scripted yet.
    Script& ExpectConnection();

    // Lets the scripts held at gate go on.
    void Release(const std::string& gate);

    // Waits until every scripted connection was accepted and ran to its end (a failure after the
    // watchdog time, so a client that never connects cannot hang the test).
    void WaitDone();

    // Connections accepted so far.
    int connections() const;
    // What connection index (0 = first accepted) received so far.
    std::string Received(int index) const;

    // Stops accepting, wakes every waiting script, joins the threads and reports failures.
    void Finish();

private:
    struct Connection;

    void AcceptLoop();
    void RunScript(Connection& connection);
    bool RunStep(Connection& connection, const Script::Step& step, std::string* failure);
    // Reads what the client sent next into the transcript; false at end, error, stop or the watchdog,
    // with the reason in *failure.
    bool ReadMore(Connection& connection, std::string* failure);
    bool WaitGate(const std::string& gate);

    int listener_ = -1;
    // A pipe written once by Finish and never drained: every poll of the server watches it.
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    uint16_t port_ = 0;
    Family family_;
    bool finished_ = false;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Script>> scripts_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<std::string> released_;
    std::vector<std::string> failures_;
    bool stopping_ = false;
    int done_ = 0;
    std::thread acceptor_;
};

// An HTTP/1.1 200 answer carrying `body`, the connection closed after it (for scripts of HTTP clients).
inline std::string HttpOkAnswer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace vesku::test
