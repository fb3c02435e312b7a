// The HTTP client's speed.
//
// KeepAliveGet: requests per second of CJUXPlainHTTPQuery::Get over one kept loopback connection,
// against curl fetching the same number of URLs in one invocation (which reuses its connection) from
// the same server in the same run; the ratio ours/curl is reported (above 1: we are faster). curl's
// time includes its process start, spread over all its requests. Skipped with a message without curl.
// Also reported: recv calls per response (the line reader peeks before it reads).
//
// HeaderParsing: the cost of reading a canned answer of 1 and of 40 header lines from memory (no
// socket), reported per request and as nanoseconds per header line.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/sockets/socket_calls.h"
#include "runtime/net/http_query.h"
#include "runtime/system/runtime_init.h"

namespace {

const std::string kBody(512, 'b');

std::string Answer(int headerLines) {
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n";
    for (int i = 1; i < headerLines; ++i) answer += "X-Header-" + std::to_string(i) + ": some value here\r\n";
    return answer + "\r\n" + kBody;
}

// A loopback server that answers every request head on every connection with the same answer.
class EchoServer {
public:
    EchoServer() : answer_(Answer(8)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) abort();
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(listener_, 16);
        thread_ = std::thread([this] { Run(); });
    }
    ~EchoServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string Url(int n) const { return "http://127.0.0.1:" + std::to_string(port_) + "/item" + std::to_string(n); }

private:
    void Run() {
        while (!stop_) {
            pollfd wait{listener_, POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            Serve(fd);
            ::close(fd);
        }
    }
    void Serve(int fd) {
        std::string pending;
        char buffer[16384];
        while (!stop_) {
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0) continue;
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            pending.append(buffer, static_cast<size_t>(got));
            size_t end;
            while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
                pending.erase(0, end + 4);
                if (::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL) < 0) return;
            }
        }
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::string answer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::atomic<uint64_t> g_receives{0};
ssize_t (*g_realRecv)(int, void*, size_t, int) = nullptr;
ssize_t CountingRecv(int fd, void* buffer, size_t size, int flags) {
    g_receives.fetch_add(1, std::memory_order_relaxed);
    return g_realRecv(fd, buffer, size, flags);
}

// Seconds curl takes to fetch n URLs in one invocation; negative when curl cannot be run.
double CurlSeconds(const EchoServer& server, int n) {
    if (std::system("command -v curl >/dev/null 2>&1") != 0) return -1;
    std::string command = "curl -s";
    for (int i = 0; i < n; ++i) command += " -o /dev/null " + server.Url(i);
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void KeepAliveGet(benchmark::State& state) {
    JUXRuntimeInit();
    EchoServer server;
    CJUXPlainHTTPQuery query;
    query.GetSettings().keepAlive = true;
    auto& calls = vesku::platform::SocketCalls();
    g_realRecv = calls.recv;
    calls.recv = &CountingRecv;
    g_receives = 0;
    int64_t requests = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (query.Get(server.Url(static_cast<int>(requests % 1000)).c_str()) != 200) {
            state.SkipWithError("request failed");
            break;
        }
        ++requests;
    }
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    calls.recv = g_realRecv;
    // The server serves one connection at a time: ours must end before curl's can begin.
    query.CloseConnection(false);
    state.counters["requests_per_s"] = static_cast<double>(requests) / ours;
    state.counters["recv_per_response"] = static_cast<double>(g_receives.load()) / static_cast<double>(requests);
    constexpr int kCurlRequests = 500;
    const double curl = CurlSeconds(server, kCurlRequests);
    if (curl < 0) {
        state.SetLabel("curl missing: no comparison");
        return;
    }
    const double curlRate = kCurlRequests / curl;
    state.counters["curl_requests_per_s"] = curlRate;
    state.counters["ratio_ours_to_curl"] = (static_cast<double>(requests) / ours) / curlRate;
}
BENCHMARK(KeepAliveGet)->UseRealTime()->MinTime(1.0);

// A query whose connection is a memory stream holding one canned answer.
class CannedQuery : public CJUXPlainHTTPQuery {
public:
    explicit CannedQuery(std::string answer) : answer_(std::move(answer)) {}
    bool Connect() override {
        auto* stream = new CJUXMemoryStream;
        stream->SetReadData(answer_.data(), static_cast<DWORD>(answer_.size()));
        written_.SetLength(0);
        stream->SetWriteBuffer(&written_, 1 << 20);
        ReplaceConnection(stream, true, nullptr);
        return true;
    }

private:
    std::string answer_;
    TJUXByteBuffer written_;
};

void HeaderParsing(benchmark::State& state) {
    JUXRuntimeInit();
    const int lines = static_cast<int>(state.range(0));
    CannedQuery query(Answer(lines));
    for (auto _ : state) {
        if (query.Get("http://canned.example/") != 200) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.counters["time_per_header_line"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * lines, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(HeaderParsing)->Arg(1)->Arg(40);

}  // namespace
