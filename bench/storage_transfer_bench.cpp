// Storage transfers over loopback HTTPS: MB/s of uploading (chunked) and downloading a 64 MiB body
// to and from the fake service (tests/fakes/webservice), ours against curl on the same fake in the same
// run. The fake's own CPU seconds per transfer (its `stats`) are reported beside each, since on one
// machine the fake's TLS and Python work share the cores with the client.
//
// Needs python3 and curl. The fake makes its own PKI in its state folder; the client trusts that CA
// through a scratch configuration folder, never the user's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/openssl/cert_store.h"
#include "webservice/response_stream.h"
#include "webservice/storage_operations.h"

extern char** environ;

namespace {

constexpr uint64_t kBodyBytes = 64ull * 1024 * 1024;
constexpr uint64_t kShare = 10;
constexpr int64_t kHost = 4294967301;
constexpr uint64_t kFileTime = 116444736000000000ull + 1700000000000ull * 10000;

// The member `name` of a one-line JSON object: a string's text or a number's digits.
std::string Member(const std::string& line, const std::string& name) {
    size_t at = line.find("\"" + name + "\"");
    if (at == std::string::npos) return "";
    at = line.find(':', at) + 1;
    while (at < line.size() && line[at] == ' ') ++at;
    if (at < line.size() && line[at] == '"') {
        size_t end = line.find('"', at + 1);
        return line.substr(at + 1, end - at - 1);
    }
    size_t end = line.find_first_of(",}", at);
    return line.substr(at, end - at);
}

// The fake service as a child process, talked to over its control lines.
class Fake {
public:
    explicit Fake(const std::filesystem::path& state) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string pythonPath = std::string("PYTHONPATH=") + VESKU_SOURCE_DIR + "/tests/fakes";
        std::vector<std::string> env = {pythonPath, "PYTHONDONTWRITEBYTECODE=1", "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string stateArg = state.string();
        const char* argv[] = {"python3", "-m", "webservice", "--state", stateArg.c_str(), nullptr};
        if (posix_spawnp(&m_pid, "python3", &actions, nullptr, const_cast<char**>(argv), envp.data()) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_to = fdopen(in[1], "w");
        m_from = fdopen(out[0], "r");
        ready = ReadLine();
    }
    ~Fake() {
        if (m_to != nullptr) fclose(m_to);
        if (m_from != nullptr) fclose(m_from);
        if (m_pid > 0) waitpid(m_pid, nullptr, 0);
    }
    std::string Control(const std::string& line) {
        fprintf(m_to, "%s\n", line.c_str());
        fflush(m_to);
        return ReadLine();
    }
    double CpuSeconds() { return std::atof(Member(Control("{\"cmd\":\"stats\"}"), "cpu_seconds").c_str()); }

    std::string ready;

private:
    std::string ReadLine() {
        std::string line;
        if (m_from == nullptr) return line;
        for (int c; (c = fgetc(m_from)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
        return line;
    }

    pid_t m_pid = -1;
    FILE* m_to = nullptr;
    FILE* m_from = nullptr;
};

// A body of a given size made as it is read.
class ZeroBody : public CJUXStream {
public:
    explicit ZeroBody(uint64_t size) : m_left(size) {}
    bool Read(void* buffer, DWORD size, DWORD* count) override {
        DWORD n = static_cast<DWORD>(m_left < size ? m_left : size);
        std::memset(buffer, 0x5A, n);
        m_left -= n;
        *count = n;
        return true;
    }
    bool Peek(void*, DWORD, DWORD* count) override { return (*count = 0, false); }
    bool Write(const void*, DWORD, DWORD* count) override { return (*count = 0, false); }
    bool Available() override { return m_left > 0; }
    bool WaitAvailable(DWORD) override { return true; }
    bool Shutdown() override { return true; }
    bool Close() override { return true; }
    bool Abort(const WCHAR*) override { return true; }

private:
    uint64_t m_left;
};

// A writer that drops what it gets, as /dev/null does for curl.
class NullWriter : public ZeroBody {
public:
    NullWriter() : ZeroBody(0) {}
    bool Write(const void*, DWORD size, DWORD* count) override { return (*count = size, true); }
};

class Host : public IFSEngineCoreServices {
public:
    bool GetShareFolder(uint64_t, TJUXStringW&) override { return false; }
    TJUXStringA GetWebSiteAddress() override { return TJUXStringA(); }
    TJUXStringW GetDatabaseFilePath() override { return TJUXStringW(); }
    int64_t GetHostId() override { return kHost; }
    bool GetAuthCode(TJUXSecureStringA& code) override {
        code = TJUXSecureStringA("AC");
        return true;
    }
};

// One fake, seeded, with the client trusting its CA; one caller of ours.
struct Setup {
    Setup() : root(std::filesystem::temp_directory_path() / ("vesku-bench-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(root / "state");
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        fake = std::make_unique<Fake>(root / "state");
        url = Member(fake->ready, "url");
        ca = Member(fake->ready, "ca");
        const std::filesystem::path trusted = CJUXWindowsCertStore::FolderOf(JUX_CERT_LOCATION_CURRENT_USER, "root");
        std::filesystem::create_directories(trusted);
        std::filesystem::copy_file(std::filesystem::path(ca).replace_extension(".der"), trusted / "bench-ca.der",
                                   std::filesystem::copy_options::overwrite_existing);
        fake->Control(
            "{\"cmd\":\"seed\",\"accounts\":[{\"email\":\"b@example.test\",\"password\":\"pw\"}],"
            "\"quotas\":{\"b@example.test\":1099511627776},"
            "\"hosts\":[{\"id\":" +
            std::to_string(kHost) +
            ",\"auth_code\":\"AC\",\"account\":\"b@example.test\"}],"
            "\"shares\":[{\"id\":10,\"owner\":\"b@example.test\",\"name\":\"B\",\"is_cloud\":true}]}");
        storage = std::make_unique<CFSStorageOperations>(&host);
        ok = !url.empty() && storage->InitSSLContext(url.c_str());
        storage->StartStorageInterface();
        body = root / "body.bin";
        FILE* file = std::fopen(body.c_str(), "wb");
        std::string block(1 << 20, '\x5A');
        for (uint64_t done = 0; file != nullptr && done < kBodyBytes; done += block.size())
            std::fwrite(block.data(), 1, block.size(), file);
        if (file != nullptr) std::fclose(file);
    }
    ~Setup() {
        storage.reset();
        fake.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // Announces a new 64 MiB write (an empty content hash) and returns its transaction id.
    uint64_t Announce() {
        ++dbVersion;
        SynchronizeTransactionsInput input;
        TransactionWS t;
        t.TransactionId = t.DBVersion = dbVersion;
        t.Network.NetworkId = kShare;
        t.File.IsFile = true;
        t.File.LastModifiedDate = kFileTime;
        t.File.Size = kBodyBytes;
        t.File.FullPath = TJUXStringW(u"bench.bin");
        t.VersionVector.append(1, dbVersion);
        input.Transactions.push_back(t);
        SynchronizeTransactionsAnswer answer;
        DWORD status = 0;
        if (!storage->SynchronizeTransactionsV3({kShare}, input, answer, &status) || answer.Items.empty() ||
            answer.Items[0].UploadQueue.empty())
            return 0;
        return answer.Items[0].UploadQueue[0].TransactionId;
    }
    std::string TransferUrl(bool upload, uint64_t id) {
        return storage->BuildTransferUrl(upload, id, kShare, kFileTime, kBodyBytes, "").CStr();
    }
    std::string Curl(const std::string& args) {
        return "curl -sS --fail --cacert '" + ca + "' -H 'X-Sync-ClientId: " + std::to_string(kHost) +
               "' -H 'X-Sync-AuthCode: AC' " + args;
    }

    std::filesystem::path root;
    std::unique_ptr<Fake> fake;
    std::string url;
    std::string ca;
    Host host;
    std::unique_ptr<CFSStorageOperations> storage;
    std::filesystem::path body;
    uint64_t dbVersion = 0;
    bool ok = false;
};

Setup& TheSetup() {
    static Setup setup;
    return setup;
}

// Runs `transfer` per iteration with a fresh uploaded-or-not transaction made outside the timing.
template <class Transfer>
void Run(benchmark::State& state, bool needsUpload, Transfer transfer) {
    Setup& s = TheSetup();
    if (!s.ok) {
        state.SkipWithError(("fake or TLS set-up failed: " + s.fake->ready).c_str());
        return;
    }
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        uint64_t id = s.Announce();
        bool ready = id != 0;
        if (ready && needsUpload) {
            ZeroBody body(kBodyBytes);
            DWORD status = 0;
            UploadFileHTTPAnswer answer;
            ready = s.storage->UploadFileHTTP({kShare}, id, kShare, kFileTime, &body, kBodyBytes, "", &status, answer,
                                              nullptr);
        }
        if (!ready) {
            state.SkipWithError("could not prepare a transaction");
            return;
        }
        double before = s.fake->CpuSeconds();
        state.ResumeTiming();
        if (!transfer(s, id)) {
            state.SkipWithError("transfer failed");
            return;
        }
        state.PauseTiming();
        cpu += s.fake->CpuSeconds() - before;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodyBytes));
    state.counters["fake_cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

void BM_UploadOurs(benchmark::State& state) {
    Run(state, false, [](Setup& s, uint64_t id) {
        ZeroBody body(kBodyBytes);
        DWORD status = 0;
        UploadFileHTTPAnswer answer;
        return s.storage->UploadFileHTTP({kShare}, id, kShare, kFileTime, &body, kBodyBytes, "", &status, answer,
                                         nullptr);
    });
}
BENCHMARK(BM_UploadOurs)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_UploadCurl(benchmark::State& state) {
    Run(state, false, [](Setup& s, uint64_t id) {
        std::string command = s.Curl(
            "-H 'Transfer-Encoding: chunked' -H 'Content-Type: application/octet-stream' "
            "--data-binary '@" +
            s.body.string() + "' -o /dev/null '" + s.TransferUrl(true, id) + "'");
        return std::system(command.c_str()) == 0;
    });
}
BENCHMARK(BM_UploadCurl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_DownloadOurs(benchmark::State& state) {
    Run(state, true, [](Setup& s, uint64_t id) {
        NullWriter writer;
        CFSHTTPResponseStream response(&writer);
        DWORD status = 0;
        return s.storage->DownloadFileHTTP({kShare}, id, kShare, &response, &status, nullptr) == 200;
    });
}
BENCHMARK(BM_DownloadOurs)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_DownloadCurl(benchmark::State& state) {
    Run(state, true, [](Setup& s, uint64_t id) {
        std::string command = s.Curl("-o /dev/null '" + s.TransferUrl(false, id) + "'");
        return std::system(command.c_str()) == 0;
    });
}
BENCHMARK(BM_DownloadCurl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
