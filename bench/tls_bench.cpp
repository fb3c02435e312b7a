// The TLS stream's speed against `openssl s_server` on loopback, beside the library's own tools on the same
// server in the same run.
//
// Handshake/<proto>/<new|resumed>: connections per second of CJUXSSLStream::Connect (verified by a
// certificate store and the host name) followed by one GET of the server's status page, a fresh TCP
// connection each time; "resumed" offers the first connection's session. Beside it, `openssl s_time -new`
// or `-reuse` with `-www /` against the same server and suite (TLS 1.2: ECDHE-RSA-AES128-GCM-SHA256,
// TLS 1.3: TLS_AES_128_GCM_SHA256; both clients' sockets without Nagle) as the counter stime_conns_per_s, and the ratio
// ours/s_time (above 1: we are faster). s_time's rate is its connection count over the wall time of its run (process
// start included, spread over a few seconds of connections).
//
// Bulk/<proto>/<client>: MB/s of one GET of a kBulkBytes file from `s_server -WWW`, read to its end, by
// 0 our TLS stream, 1 the same library connection on a plain socket BIO (SSL_set_fd) with the same context
// settings and an equivalent verification, 2 `openssl s_client` (process start and handshake included).
//
// Needs the openssl command; skipped with a message without it. The certificate is made at start-up in a
// temp folder, which also serves as the configuration folder of the certificate store.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_row.h"
#include "runtime/openssl/cert_store.h"
#include "runtime/openssl/testdata/fd_stream.h"
#include "runtime/openssl/tls_context.h"
#include "runtime/openssl/tls_stream.h"
#include "runtime/system/runtime_init.h"

namespace {

constexpr size_t kBulkBytes = 64u << 20;
constexpr char kTls12Suite[] = "ECDHE-RSA-AES128-GCM-SHA256";
constexpr char kTls13Suite[] = "TLS_AES_128_GCM_SHA256";

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The shell's exit status of `command`, its standard output in *output.
int Shell(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        if (output != nullptr) output->append(buffer, n);
    }
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A temp folder with a self-signed localhost certificate and the bulk file; it is also the configuration
// folder, so the store's own folders are empty and only the certificate itself is trusted.
struct Workspace {
    std::filesystem::path dir;
    bool ready = false;

    Workspace() {
        char pattern[] = "/tmp/vesku-tls-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        dir = pattern;
        ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        const std::string make = "cd '" + dir.string() +
                                 "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem "
                                 "-subj /CN=localhost -addext subjectAltName=DNS:localhost -days 2 >/dev/null 2>&1";
        if (Shell(make) != 0) return;
        std::ofstream bulk(dir / "bulk.bin", std::ios::binary);
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + (i >> 8));
        for (size_t written = 0; written < kBulkBytes; written += block.size()) bulk.write(block.data(), block.size());
        ready = bulk.good();
        // Trust files younger than a second are read again on every verification (platform/files/file_stamp.h):
        // let them settle, so the handshakes measure the steady state.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    ~Workspace() {
        std::error_code error;
        if (!dir.empty()) std::filesystem::remove_all(dir, error);
    }
    std::string File(const char* name) const { return (dir / name).string(); }
};

Workspace& Work() {
    static Workspace work;
    return work;
}

// `openssl s_server` in `mode` ("-www" or "-WWW") limited to one protocol and suite, until the object goes.
class ToolServer {
public:
    ToolServer(const char* mode, int protocol) {
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
        ::close(probe);
        std::vector<std::string> args = {"openssl",
                                         "s_server",
                                         mode,
                                         "-cert",
                                         Work().File("cert.pem"),
                                         "-key",
                                         Work().File("key.pem"),
                                         "-accept",
                                         "127.0.0.1:" + std::to_string(port_)};
        if (protocol == 12) {
            args.insert(args.end(), {"-tls1_2", "-cipher", kTls12Suite});
        } else {
            args.insert(args.end(), {"-tls1_3", "-ciphersuites", kTls13Suite});
        }
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int output[2];
        if (port_ == 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_adddup2(&actions, output[1], 2);
        posix_spawn_file_actions_addchdir_np(&actions, Work().dir.c_str());
        if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        FILE* out = ::fdopen(output[0], "r");
        // The tool says ACCEPT once it listens; what it prints later is drained, so it never blocks on a
        // full pipe.
        char line[512];
        while (pid_ > 0 && !listening_ && std::fgets(line, sizeof line, out) != nullptr) {
            listening_ = std::string(line).find("ACCEPT") != std::string::npos;
        }
        output_ = out;
        drain_ = std::thread([out] {
            char rest[4096];
            while (std::fread(rest, 1, sizeof rest, out) > 0) {
            }
        });
    }
    ~ToolServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (drain_.joinable()) drain_.join();
        if (output_ != nullptr) std::fclose(output_);
    }
    ToolServer(const ToolServer&) = delete;
    ToolServer& operator=(const ToolServer&) = delete;

    bool listening() const { return listening_; }
    int port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int port_ = 0;
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
    bool listening_ = false;
    std::thread drain_;
};

int ConnectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // As the client's TCP sockets and the openssl tools do: without it a request written right after a
    // resumed TLS 1.2 handshake waits for the server's delayed ACK of the client's last flight (~40 ms).
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Our client: a context verifying by a store that trusts only the bench certificate.
struct OurClient {
    CJUXWindowsCertStore store{JUX_CERT_STORE_CURRENT_USER | JUX_CERT_STORE_ROOT};
    CJUXSSLContext context;
    bool ready = false;

    OurClient() {
        store.SetSystemTrust(Work().File("cert.pem"), "");
        ready = CJUXSSLContext::GlobalInit() && context.Create() && context.AttachCertStore(&store);
    }

    // One connection: handshake, `request`, read to the end. Bytes read, or -1 on failure; *session
    // (when given) receives the connection's session once the answer was read.
    int64_t Fetch(int port, const std::string& request, JUXSSLSession* offer, std::unique_ptr<JUXSSLSession>* session) {
        const int fd = ConnectTo(port);
        if (fd < 0) return -1;
        CJUXSSLStream stream(new vesku::test::FdStream(fd), true);
        if (!stream.Connect(u"localhost", offer, &context)) return -1;
        DWORD count = 0;
        if (!stream.Write(request.data(), static_cast<DWORD>(request.size()), &count)) return -1;
        static char buffer[1 << 16];
        int64_t total = 0;
        while (stream.Read(buffer, sizeof buffer, &count) && count > 0) total += count;
        if (session != nullptr) *session = stream.GetSession();
        stream.Close();
        return total;
    }
};

const char* ProtocolName(int protocol) { return protocol == 12 ? "-tls1_2" : "-tls1_3"; }

// Runs s_time for a few seconds; connections per second of wall time, or 0.
double STimeRate(const ToolServer& server, int protocol, bool reuse) {
    const std::string command = std::string("openssl s_time -connect ") + server.Address() + " -www / " +
                                (reuse ? "-reuse" : "-new") + " -time 3 " + ProtocolName(protocol) + " -CAfile '" +
                                Work().File("cert.pem") + "' 2>&1";
    std::string output;
    const auto start = std::chrono::steady_clock::now();
    if (Shell(command, &output) != 0) return 0;
    const double wall = Seconds(start);
    // "<n> connections in <t>s; ..." is the first summary line of each mode.
    const size_t at = output.find(" connections in ");
    if (at == std::string::npos) return 0;
    size_t begin = output.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return std::strtod(output.c_str() + begin, nullptr) / wall;
}

void Handshake(benchmark::State& state) {
    JUXRuntimeInit();
    const int protocol = static_cast<int>(state.range(0));
    const bool resumed = state.range(1) != 0;
    if (!Work().ready) return state.SkipWithError("no openssl command or no temp folder");
    ToolServer server("-www", protocol);
    OurClient client;
    if (!server.listening() || !client.ready) return state.SkipWithError("server or context not ready");
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    std::unique_ptr<JUXSSLSession> session;
    if (client.Fetch(server.port(), request, nullptr, &session) <= 0) return state.SkipWithError("first fetch failed");
    int64_t connections = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (client.Fetch(server.port(), request, resumed ? session.get() : nullptr, nullptr) <= 0) {
            return state.SkipWithError("fetch failed");
        }
        ++connections;
    }
    const double ours = static_cast<double>(connections) / Seconds(start);
    state.counters["conns_per_s"] = ours;
    const double tool = STimeRate(server, protocol, resumed);
    state.counters["stime_conns_per_s"] = tool;
    if (tool > 0) state.counters["ratio_ours_to_stime"] = ours / tool;
}

// The same connection on a socket BIO: our context's settings, the library's own verification of the same
// trust anchor and name in place of our store callback.
int64_t FetchWithSocketBio(SSL_CTX* context, int port, const std::string& request) {
    const int fd = ConnectTo(port);
    SSL* ssl = fd >= 0 ? SSL_new(context) : nullptr;
    int64_t total = -1;
    if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_set_tlsext_host_name(ssl, "localhost") == 1 &&
        SSL_set1_host(ssl, "localhost") == 1 && SSL_connect(ssl) == 1 &&
        SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
        static char buffer[1 << 16];
        total = 0;
        int n;
        while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) total += n;
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    ERR_clear_error();
    return total;
}

void Bulk(benchmark::State& state) {
    JUXRuntimeInit();
    const int protocol = static_cast<int>(state.range(0));
    const int kind = static_cast<int>(state.range(1));
    if (!Work().ready) return state.SkipWithError("no openssl command or no temp folder");
    ToolServer server("-WWW", protocol);
    if (!server.listening()) return state.SkipWithError("server not ready");
    const std::string request = "GET /bulk.bin HTTP/1.0\r\n\r\n";
    OurClient ours;
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    if (!ours.ready || raw == nullptr) return state.SkipWithError("context not ready");
    CJUXSSLContext::Setup(raw);
    SSL_CTX_set_cert_verify_callback(raw, nullptr, nullptr);
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(raw, Work().File("cert.pem").c_str(), nullptr);
    const std::string sClient = "printf 'GET /bulk.bin HTTP/1.0\\r\\n\\r\\n' | openssl s_client -quiet -connect " +
                                server.Address() + " " + ProtocolName(protocol) + " -CAfile '" +
                                Work().File("cert.pem") + "' -verify_hostname localhost 2>/dev/null | wc -c";
    int64_t bytes = 0;
    for (auto _ : state) {
        int64_t got = -1;
        if (kind == 0) {
            got = ours.Fetch(server.port(), request, nullptr, nullptr);
        } else if (kind == 1) {
            got = FetchWithSocketBio(raw, server.port(), request);
        } else {
            std::string count;
            got = Shell(sClient, &count) == 0 ? std::strtoll(count.c_str(), nullptr, 10) : -1;
        }
        if (got < static_cast<int64_t>(kBulkBytes)) {
            SSL_CTX_free(raw);
            return state.SkipWithError("transfer failed or short");
        }
        bytes += got;
    }
    SSL_CTX_free(raw);
    state.SetBytesProcessed(bytes);
    state.SetLabel(kind == 0 ? "CJUXSSLStream" : kind == 1 ? "SSL_set_fd" : "openssl s_client");
}

}  // namespace

BENCHMARK(Handshake)->ArgNames({"tls", "resumed"})->ArgsProduct({{12, 13}, {0, 1}})->UseRealTime()->MinTime(2.0);
BENCHMARK(Bulk)->ArgNames({"tls", "client"})->ArgsProduct({{12, 13}, {0, 1, 2}})->UseRealTime()->Iterations(5);

using vesku::bench::kHigherIsBetter;
VESKU_BENCH_ROW("TLS 1.2: new handshakes vs openssl s_time -new",
                {"Handshake/tls:12/resumed:0/min_time:2.000/real_time", "conns_per_s"},
                {"Handshake/tls:12/resumed:0/min_time:2.000/real_time", "stime_conns_per_s"}, kHigherIsBetter, 0.9);
VESKU_BENCH_ROW("TLS 1.3: new handshakes vs openssl s_time -new",
                {"Handshake/tls:13/resumed:0/min_time:2.000/real_time", "conns_per_s"},
                {"Handshake/tls:13/resumed:0/min_time:2.000/real_time", "stime_conns_per_s"}, kHigherIsBetter, 0.9);
VESKU_BENCH_ROW("TLS 1.2: resumed handshakes vs openssl s_time -reuse",
                {"Handshake/tls:12/resumed:1/min_time:2.000/real_time", "conns_per_s"},
                {"Handshake/tls:12/resumed:1/min_time:2.000/real_time", "stime_conns_per_s"}, kHigherIsBetter, 0);
