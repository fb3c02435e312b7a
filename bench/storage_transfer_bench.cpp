// Storage transfers over loopback HTTPS: MB/s of uploading (chunked) and downloading a 64 MiB body
// to and from the fake service (tests/fakes/webservice), ours against curl on the same fake in the same
// run. The fake's own CPU seconds per transfer (its `stats`) are reported beside each, since on one
// machine the fake's TLS and Python work share the cores with the client.
//
// The engine's whole upload (engine/sync/storage_transfer.h: the file read, encrypted and posted by
// doUploadJob) of one 256 MiB file and of 10,000 files of 4 KiB, beside curl posting the same bytes to the
// same fake and `openssl speed -evp aes-256-cbc -bytes 16384`; and the stream pipeline alone (file ->
// CFSCipherReaderStream -> a sink that forgets) against the same openssl figure, in CPU time as the tool
// counts its own. The engine's whole download: one DownloadJob run for a 1 GiB file (fetch, decrypt,
// SHA-256 check, flush, durable rename, commit) beside curl fetching the same body into sha256sum.
//
// Needs python3 and curl. The fake makes its own PKI in its state folder; the client trusts that CA
// through a scratch configuration folder, never the user's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_row.h"
#include "bench/openssl_speed.h"
#include "engine/core/share_collection.h"
#include "engine/framework/event_hub.h"
#include "engine/state/database_serialization.h"
#include "engine/sync/change_manager.h"
#include "engine/sync/engine_streams.h"
#include "engine/sync/storage_transfer.h"
#include "engine/transfer/download_job.h"
#include "runtime/log/log_file_writer.h"
#include "runtime/log/logger.h"
#include "runtime/openssl/cert_store.h"
#include "webservice/response_stream.h"
#include "webservice/storage_operations.h"

extern char** environ;

namespace {

constexpr uint64_t kBodyBytes = 64ull * 1024 * 1024;
constexpr uint64_t kShare = 10;
constexpr int64_t kHost = 4294967301;
constexpr time_t kFileSeconds = 1'700'000'000;
constexpr uint64_t kFileTime = 116444736000000000ull + static_cast<uint64_t>(kFileSeconds) * 10'000'000;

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

// A test-made ASCII path as UTF-16.
std::u16string WideOf(const std::string& text) { return std::u16string(text.begin(), text.end()); }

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
        const char* argv[] = {"python3", "-m", "webservice", "--ephemeral", "--state", stateArg.c_str(), nullptr};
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
    bool GetShareFolder(uint64_t shareId, TJUXStringW& folder) override {
        if (shareId != kShare || shareFolder.IsEmpty()) return false;
        folder = shareFolder;
        return true;
    }
    TJUXStringW shareFolder;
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
        host.shareFolder = TJUXStringW(WideOf((root / "share").string()).c_str());
        std::filesystem::create_directories(root / "share");
        FSSetEngineCoreServices(&host);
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
        FSSetEngineCoreServices(nullptr);
        storage.reset();
        fake.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // Announces a new 64 MiB write (an empty content hash) and returns its transaction id.
    uint64_t Announce() {
        std::vector<uint64_t> ids = AnnounceFiles({{u"bench.bin", kBodyBytes, ""}});
        return ids.empty() ? 0 : ids[0];
    }

    struct Announced {
        std::u16string path;
        uint64_t size;
        std::string hash;
    };
    // Announces writes of the files and returns their transaction ids in order (empty on failure).
    std::vector<uint64_t> AnnounceFiles(const std::vector<Announced>& files) {
        SynchronizeTransactionsInput input;
        for (const Announced& file : files) {
            ++dbVersion;
            TransactionWS t;
            t.TransactionId = t.DBVersion = dbVersion;
            t.Network.NetworkId = kShare;
            t.File.IsFile = true;
            t.File.LastModifiedDate = kFileTime;
            t.File.Size = file.size;
            t.File.FullPath = TJUXStringW(file.path.c_str());
            t.File.ContentHash = TJUXStringA(file.hash.c_str());
            t.VersionVector.append(1, dbVersion);
            input.Transactions.push_back(t);
        }
        SynchronizeTransactionsAnswer answer;
        DWORD status = 0;
        std::vector<uint64_t> ids;
        if (!storage->SynchronizeTransactionsV3({kShare}, input, answer, &status) || answer.Items.empty() ||
            answer.Items[0].UploadQueue.size() != files.size())
            return ids;
        for (const TransactionWS& echo : answer.Items[0].UploadQueue) ids.push_back(echo.TransactionId);
        return ids;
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

// ---- The engine's upload: doUploadJob, and the stream pipeline alone ----

namespace engine_upload {

constexpr uint64_t kBigFile = 256ull << 20;
constexpr int kSmallFiles = 10000;
constexpr uint64_t kSmallFile = 4096;
constexpr DWORD kPiece = 16384;

double OpensslSpeed() { return vesku::bench::OpensslSpeed("-evp aes-256-cbc"); }

// The upper-case hex SHA-256 of a share file, as the service holds it for the transaction.
std::string HashOf(const std::u16string& path, uint64_t size) {
    FileState state(0, kShare, TJUXStringW(path.c_str()), false, false, size, 1, kFileTime);
    state.computeContentHash();
    const TJUXStringW text = state.getContentHashText();
    return std::string(text.CStr(), text.CStr() + text.GetLength());
}

void WriteFile(const std::filesystem::path& path, uint64_t size, unsigned seed) {
    std::filesystem::create_directories(path.parent_path());
    FILE* file = std::fopen(path.c_str(), "wb");
    // Bytes from a seeded generator, no block repeating another: the transfer moves what it claims to.
    std::mt19937_64 random(seed);
    std::vector<uint64_t> piece((std::min<uint64_t>(size, 1 << 20) + 7) / 8);
    for (uint64_t done = 0; file != nullptr && done < size; done += piece.size() * 8) {
        for (uint64_t& v : piece) v = random();
        std::fwrite(piece.data(), 1, std::min<uint64_t>(piece.size() * 8, size - done), file);
    }
    if (file != nullptr) std::fclose(file);
    // The upload checks that the file still has the time its change recorded (kFileTime).
    const timespec times[2] = {{kFileSeconds, 0}, {kFileSeconds, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

class Peer : public IFSStorageTransferPeer {
public:
    bool getTransferShareIds(uint64_t, std::vector<uint64_t>& shareIds) override {
        shareIds = {kShare};
        return true;
    }
    void requeueLocalChange(const FileState&) override {}
    void handleRemoteChange(const FileState&, uint64_t, uint64_t) override {}
    void enterGlobalBackoff(uint64_t) override {}
};

class Keys : public IFSShareKeySource {
public:
    bool GetShareDataKey(uint64_t, FSShareDataKey& key) override {
        static const BYTE bytes[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
        return key.Assign(bytes, sizeof bytes);
    }
};

// Our storage transfer over the setup's caller, with the one share and its key.
struct OurTransfer {
    explicit OurTransfer(CFSStorageOperations* storage) : transfer(Services(this, storage)) {}
    static StorageTransferServices Services(OurTransfer* self, CFSStorageOperations* storage) {
        StorageTransferServices services;
        services.peer = &self->peer;
        services.keys = &self->keys;
        services.storage = storage;
        return services;
    }
    Peer peer;
    Keys keys;
    StorageTransfer transfer;
};

class Job : public IFSStorageUploadJob {
public:
    explicit Job(FileState s) : state(std::move(s)) {}
    FileState& uploadState() override { return state; }
    IHTTPQueryController* controller() override { return nullptr; }
    IFSTrackedTransfer* trackedTransfer() override { return nullptr; }
    FileState state;
};

struct File {
    std::u16string path;
    uint64_t size;
    std::string hash;
};

// The share's files of one kind, made and hashed once.
const std::vector<File>& Files(bool big) {
    static std::vector<File> bigOne, small;
    std::vector<File>& files = big ? bigOne : small;
    if (!files.empty()) return files;
    Setup& s = TheSetup();
    if (big) {
        WriteFile(s.root / "share" / "big.bin", kBigFile, 1);
        files.push_back({u"big.bin", kBigFile, HashOf(u"big.bin", kBigFile)});
    } else {
        for (int i = 0; i < kSmallFiles; ++i) {
            const std::string name = "small/" + std::to_string(i) + ".bin";
            WriteFile(s.root / "share" / name, kSmallFile, static_cast<unsigned>(i));
            files.push_back({WideOf(name), kSmallFile, HashOf(WideOf(name), kSmallFile)});
        }
    }
    return files;
}

// Announces every file of the kind (outside the timing); their transaction ids, empty on failure.
std::vector<uint64_t> AnnounceAll(Setup& s, const std::vector<File>& files) {
    std::vector<Setup::Announced> announced;
    for (const File& f : files) announced.push_back({f.path, f.size, f.hash});
    return s.AnnounceFiles(announced);
}

// Uploads every file of the kind per iteration, through doUploadJob or through curl (one process, one
// kept connection, every transfer in its configuration).
void UploadAll(benchmark::State& state, bool big, bool curl) {
    Setup& s = TheSetup();
    if (!s.ok) return state.SkipWithError("fake or TLS set-up failed");
    const std::vector<File>& files = Files(big);
    OurTransfer ours(s.storage.get());
    StorageTransfer& transfer = ours.transfer;
    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<uint64_t> ids = AnnounceAll(s, files);
        if (ids.size() != files.size()) return state.SkipWithError("could not announce the files");
        std::string config;
        if (curl) {
            for (size_t i = 0; i < files.size(); ++i) {
                const std::string path(files[i].path.begin(), files[i].path.end());
                config += "url = \"" +
                          std::string(s.storage
                                          ->BuildTransferUrl(true, ids[i], kShare, kFileTime, files[i].size,
                                                             files[i].hash.c_str())
                                          .CStr()) +
                          "\"\ndata-binary = \"@" + (s.root / "share" / path).string() +
                          "\"\nheader = \"Transfer-Encoding: chunked\"\nheader = \"Content-Type: "
                          "application/octet-stream\"\nheader = \"X-Sync-ClientId: " +
                          std::to_string(kHost) +
                          "\"\nheader = \"X-Sync-AuthCode: AC\"\noutput = \"/dev/null\"\nfail\ncacert = \"" + s.ca +
                          "\"\n" + (i + 1 < files.size() ? "next\n" : "");
            }
            FILE* out = std::fopen((s.root / "curl.conf").c_str(), "w");
            if (out != nullptr) {
                std::fwrite(config.data(), 1, config.size(), out);
                std::fclose(out);
            }
        }
        state.ResumeTiming();
        if (curl) {
            const std::string command = "curl -sS -K '" + (s.root / "curl.conf").string() + "'";
            if (std::system(command.c_str()) != 0) return state.SkipWithError("curl failed");
        } else {
            for (size_t i = 0; i < files.size(); ++i) {
                FileState job(0, kShare, TJUXStringW(files[i].path.c_str()), false, false, files[i].size, 1, kFileTime);
                job.transactionId = ids[i];
                job.versionVector.append(1, 1);
                Job upload(job);
                if (!transfer.doUploadJob(upload, nullptr)) return state.SkipWithError("doUploadJob failed");
            }
        }
        for (const File& f : files) bytes += f.size;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["openssl_Bps"] = OpensslSpeed();
}

void BM_EngineUploadBig(benchmark::State& state) { UploadAll(state, true, false); }
void BM_CurlUploadBig(benchmark::State& state) { UploadAll(state, true, true); }
void BM_EngineUploadSmall(benchmark::State& state) { UploadAll(state, false, false); }
void BM_CurlUploadSmall(benchmark::State& state) { UploadAll(state, false, true); }
BENCHMARK(BM_EngineUploadBig)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CurlUploadBig)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_EngineUploadSmall)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CurlUploadSmall)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Forgets every byte it is given: the stream pipeline's own cost, without a transport.
void BM_CipherReaderPipeline(benchmark::State& state) {
    Setup& s = TheSetup();
    const std::vector<File>& files = Files(true);
    const std::u16string full = WideOf((s.root / "share").string()) + u"/" + files[0].path;
    Keys keys;
    FSShareDataKey key;
    keys.GetShareDataKey(kShare, key);
    std::vector<BYTE> buffer(kPiece);
    uint64_t bytes = 0;
    for (auto _ : state) {
        FileStreamOfConstSizeDeletable file(TJUXStringW(full.c_str()), kBigFile);
        CFSCipherReaderStream reader(&file, kBigFile, key.Data(), key.Length(), nullptr);
        for (;;) {
            DWORD count = 0;
            if (!reader.Read(buffer.data(), kPiece, &count)) return state.SkipWithError("read failed");
            if (count == 0) break;
            benchmark::DoNotOptimize(buffer.data());
        }
        bytes += kBigFile;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["openssl_Bps"] = OpensslSpeed();
}
BENCHMARK(BM_CipherReaderPipeline)->Unit(benchmark::kMillisecond)->MinTime(2);

using vesku::bench::kHigherIsBetter;
VESKU_BENCH_ROW("storage transfer: doUploadJob of one 256 MiB file vs curl posting it",
                {"BM_EngineUploadBig/iterations:2/real_time", "bytes_per_second"},
                {"BM_CurlUploadBig/iterations:2/real_time", "bytes_per_second"}, kHigherIsBetter, 0);
VESKU_BENCH_ROW("storage transfer: doUploadJob of one 256 MiB file vs openssl speed aes-256-cbc",
                {"BM_EngineUploadBig/iterations:2/real_time", "bytes_per_second"},
                {"BM_EngineUploadBig/iterations:2/real_time", "openssl_Bps"}, kHigherIsBetter, 0);
// The time a small upload holds a share's one upload slot: at most 3x curl's per file.
VESKU_BENCH_ROW("storage transfer: time per small upload, doUploadJob of 10,000 x 4 KiB vs curl (kept connection)",
                {"BM_EngineUploadSmall/iterations:1/real_time", "bytes_per_second"},
                {"BM_CurlUploadSmall/iterations:1/real_time", "bytes_per_second"}, kHigherIsBetter, 1.0 / 3);
VESKU_BENCH_ROW("engine streams: file -> CFSCipherReaderStream -> null vs openssl speed aes-256-cbc",
                {"BM_CipherReaderPipeline/min_time:2.000", "bytes_per_second"},
                {"BM_CipherReaderPipeline/min_time:2.000", "openssl_Bps"}, kHigherIsBetter, 0.8);

}  // namespace engine_upload

// ---- The engine's whole download: one DownloadJob run ----

namespace engine_download {

constexpr uint64_t kGiB = 1ull << 30;
const std::u16string kPath = u"gib.bin";

// A file of 1 GiB uploaded once through doUploadJob (the body the fake holds is the encrypted one);
// its remote state as the download queue names it. The source file goes, so each download makes a
// new file.
struct Uploaded {
    FileState remote;
    bool ok = false;
};

const Uploaded& TheUpload() {
    static Uploaded uploaded;
    static bool made = false;
    if (made) return uploaded;
    made = true;
    Setup& s = TheSetup();
    if (!s.ok) return uploaded;
    const std::filesystem::path source = s.root / "share" / std::string(kPath.begin(), kPath.end());
    engine_upload::WriteFile(source, kGiB, 7);
    FileState hashed(0, kShare, TJUXStringW(kPath.c_str()), false, false, kGiB, 1, kFileTime);
    hashed.computeContentHash();
    const TJUXStringW hashText = hashed.getContentHashText();
    const std::string hash(hashText.CStr(), hashText.CStr() + hashText.GetLength());
    const std::vector<uint64_t> ids = s.AnnounceFiles({{kPath, kGiB, hash}});
    if (ids.size() != 1) return uploaded;
    engine_upload::OurTransfer ours(s.storage.get());
    StorageTransfer& transfer = ours.transfer;
    FileState state(0, kShare, TJUXStringW(kPath.c_str()), false, false, kGiB, 1, kFileTime);
    state.transactionId = ids[0];
    state.versionVector.append(1, 1);
    engine_upload::Job upload(state);
    if (!transfer.doUploadJob(upload, nullptr)) return uploaded;
    std::filesystem::remove(source);
    uploaded.remote = FileState(0, kShare, TJUXStringW(kPath.c_str()), false, false, kGiB, ids[0], kFileTime);
    uploaded.remote.transactionId = ids[0];
    uploaded.remote.versionVector.append(2, 1);
    uploaded.remote.setContentHash(hashed.contentHash.GetData(), static_cast<int32_t>(hashed.contentHash.GetLength()));
    uploaded.ok = uploaded.remote.contentHash.GetLength() == 32;
    return uploaded;
}

// The engine's parts a download job needs: the state database, the share, the change manager for
// the decision and the commit, the storage transfer of ours.
struct Engine {
    Engine() {
        Setup& s = TheSetup();
        ok = db.open();
        ShareInfo share(kShare, TJUXStringW(u"B"), s.host.shareFolder, kShareUpToDate, true, false);
        share.LocalClientId = 1;
        shares.InsertShare(share);
        transfer = std::make_unique<engine_upload::OurTransfer>(s.storage.get());
        services.database = &db;
        services.changes = &committer;
        services.network = &peers;
        services.storage = &transfer->transfer;
        maker = std::make_unique<TransferJobMaker>(services);
    }
    ~Engine() { db.close(); }
    // A decided job for the remote state, the target and its row gone first.
    std::unique_ptr<ExecutorJob> Job(const FileState& remote) {
        const std::u16string path(remote.path.CStr(), remote.path.CStr() + remote.path.GetLength());
        const std::filesystem::path target = TheSetup().root / "share" / std::string(path.begin(), path.end());
        std::filesystem::remove(target);
        FileState stored;
        if (db.getFileEntryByPath(kShare, remote.path, stored)) db.deleteFileEntriesOfShare(kShare);
        auto record = std::make_unique<ExecutorJob>();
        record->kind = ExecutorJobKind::kDownload;
        record->remote = remote;
        record->sourceClientId = VersionVector::kStorageClientId;
        std::unique_ptr<ExecutorJob> job = maker->makeJob(std::move(record));
        return manager.isExecutionNeeded(*job) ? std::move(job) : nullptr;
    }

    DatabaseSerialization db{TJUXStringW(u":memory:")};
    EventManager events;
    CFSShareCollection shares{db, events};
    ChangeManager manager{db, shares, events, {}};
    ChangeManagerCommitter committer{manager};
    NoPeerNetwork peers;
    std::unique_ptr<engine_upload::OurTransfer> transfer;
    TransferServices services;
    std::unique_ptr<TransferJobMaker> maker;
    bool ok = false;
};

// One run of the job per iteration: fetch, decrypt into the temporary file, SHA-256 check, flush,
// durable rename, commit.
void BM_DownloadJobGiB(benchmark::State& state) {
    const Uploaded& uploaded = TheUpload();
    if (!uploaded.ok) return state.SkipWithError("could not upload the file");
    Engine engine;
    if (!engine.ok) return state.SkipWithError("database did not open");
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<ExecutorJob> job = engine.Job(uploaded.remote);
        if (job == nullptr) return state.SkipWithError("job not needed");
        state.ResumeTiming();
        if (!job->run()) return state.SkipWithError("download job failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
}
BENCHMARK(BM_DownloadJobGiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The reference: curl fetching the same body from the fake, openssl decrypting it (the IV is skipped
// and no padding is checked: the work is the same), the plain bytes written to a file while openssl
// hashes them, then the same durability as the job's: the file synced, renamed, its folder synced.
// (coreutils' sha256sum is four times slower than openssl's SHA-256 and would flatter the job.)
void BM_CurlOpensslGiB(benchmark::State& state) {
    const Uploaded& uploaded = TheUpload();
    if (!uploaded.ok) return state.SkipWithError("could not upload the file");
    Setup& s = TheSetup();
    const std::string url =
        s.storage->BuildTransferUrl(false, uploaded.remote.transactionId, kShare, kFileTime, kGiB, "").CStr();
    const std::string folder = (s.root / "curl-download").string();
    std::filesystem::create_directories(folder);
    std::string key;
    for (int i = 1; i <= 32; ++i) {
        static constexpr char kDigits[] = "0123456789abcdef";
        key += kDigits[i >> 4];
        key += kDigits[i & 15];
    }
    // Through bash, so that a failing curl or openssl fails the pipe.
    std::string script = "set -o pipefail; " + s.Curl("'" + url + "'") +
                         " | tail -c +17 | openssl enc -d -aes-256-cbc -nopad -K " + key +
                         " -iv 00000000000000000000000000000000 | tee '" + folder +
                         "/part' | openssl dgst -sha256 >/dev/null && sync '" + folder + "/part' && mv '" + folder +
                         "/part' '" + folder + "/file' && sync '" + folder + "'";
    std::string quoted;
    for (const char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    const std::string command = "bash -c '" + quoted + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) return state.SkipWithError("curl or openssl failed");
    }
    std::filesystem::remove_all(folder);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
}
BENCHMARK(BM_CurlOpensslGiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

VESKU_BENCH_ROW("storage transfer: a DownloadJob of one 1 GiB file vs curl | openssl enc -d | openssl dgst, synced",
                {"BM_DownloadJobGiB/iterations:2/real_time", "bytes_per_second"},
                {"BM_CurlOpensslGiB/iterations:2/real_time", "bytes_per_second"}, vesku::bench::kHigherIsBetter, 0);

// ---- Small files: a host's CPU per file downloaded ----
//
// 1,000 files of 4 KiB uploaded once; each iteration runs a DownloadJob for every one of them (fetch,
// decrypt, check, flush, durable rename, commit) with the main logger writing its lines to a file as a
// host's does. The figure is this process's CPU per file (the fake is another process), beside a C loop
// that writes the same bytes to a temporary file, syncs it, renames it and syncs the folder.

constexpr int kSmallDownloads = 1000;
constexpr uint64_t kSmallDownloadBytes = 4096;

std::u16string SmallPath(int i) {
    const std::string name = "down/" + std::to_string(i) + ".bin";
    return std::u16string(name.begin(), name.end());
}

struct SmallUploads {
    std::vector<FileState> remotes;
    bool ok = false;
};

const SmallUploads& TheSmallUploads() {
    static SmallUploads uploads;
    static bool made = false;
    if (made) return uploads;
    made = true;
    Setup& s = TheSetup();
    if (!s.ok) return uploads;
    std::vector<Setup::Announced> announced;
    std::vector<FileState> hashed;
    for (int i = 0; i < kSmallDownloads; ++i) {
        const std::u16string path = SmallPath(i);
        engine_upload::WriteFile(s.root / "share" / std::string(path.begin(), path.end()), kSmallDownloadBytes,
                                 static_cast<unsigned>(i) + 11);
        FileState state(0, kShare, TJUXStringW(path.c_str()), false, false, kSmallDownloadBytes, 1, kFileTime);
        state.computeContentHash();
        const TJUXStringW hashText = state.getContentHashText();
        announced.push_back(
            {path, kSmallDownloadBytes, std::string(hashText.CStr(), hashText.CStr() + hashText.GetLength())});
        hashed.push_back(std::move(state));
    }
    const std::vector<uint64_t> ids = s.AnnounceFiles(announced);
    if (ids.size() != announced.size()) return uploads;
    engine_upload::OurTransfer ours(s.storage.get());
    for (int i = 0; i < kSmallDownloads; ++i) {
        FileState state(0, kShare, TJUXStringW(announced[i].path.c_str()), false, false, kSmallDownloadBytes, 1,
                        kFileTime);
        state.transactionId = ids[i];
        state.versionVector.append(1, 1);
        engine_upload::Job upload(state);
        if (!ours.transfer.doUploadJob(upload, nullptr)) return uploads;
        FileState remote(0, kShare, TJUXStringW(announced[i].path.c_str()), false, false, kSmallDownloadBytes, ids[i],
                         kFileTime);
        remote.transactionId = ids[i];
        remote.versionVector.append(2, 1);
        remote.setContentHash(hashed[i].contentHash.GetData(), static_cast<int32_t>(hashed[i].contentHash.GetLength()));
        uploads.remotes.push_back(std::move(remote));
    }
    uploads.ok = true;
    return uploads;
}

// Empties `folder` for a pass as a first sync finds its folder: the files of earlier passes are set
// aside with their folder, not deleted. On ext4 every new file passes over the inodes freed in the
// last seconds, so a pass right after 1,000 deletions would pay for them on both sides and measure
// mostly the file system; the set-aside folders go with the scratch folder at exit.
void StartInAnEmptyFolder(const std::filesystem::path& folder) {
    static int setAside = 0;
    std::error_code ignored;
    std::filesystem::rename(folder, folder.string() + "-set-aside-" + std::to_string(++setAside), ignored);
    std::filesystem::create_directories(folder);
}

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The main logger with a file writer in a scratch folder, as a host has it, for the life of a run.
struct HostLogging {
    HostLogging() {
        folder = TheSetup().root / "logs";
        std::filesystem::create_directories(folder);
        if (!JUXLoggerCreate(&logger)) return;
        auto* writer = new CJUXLogFileWriter();
        const std::string text = folder.string();
        writer->SetPath(TJUXStringW(std::u16string(text.begin(), text.end()).c_str()).CStr(), u"bench", u"bench");
        if (!JUXLoggerAttachWriter(logger.context, writer)) delete writer;
        JUXMainLogger.store(&logger, std::memory_order_release);
    }
    ~HostLogging() {
        JUXMainLogger.store(nullptr, std::memory_order_release);
        if (logger.context != nullptr) JUXLoggerFlush(logger.context, INFINITE);
        JUXLoggerDestroy(&logger);
        std::filesystem::remove_all(folder);
    }
    std::filesystem::path folder;
    JUXLogger logger;
};

// The reference's pass: the same bytes to a temporary file, fsync, rename, fsync of the folder, in an
// empty folder as the jobs' passes are. Returns this process's CPU seconds for the pass, or a negative
// figure when a step failed.
double CLoopPass(const std::filesystem::path& folder) {
    static const std::string bytes = [] {
        std::string made(kSmallDownloadBytes, '\0');
        for (size_t i = 0; i < made.size(); ++i) made[i] = static_cast<char>(i * 131);
        return made;
    }();
    StartInAnEmptyFolder(folder);
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    const double before = ProcessCpuSeconds();
    for (int i = 0; i < kSmallDownloads; ++i) {
        const std::string name = std::to_string(i) + ".bin";
        const std::string temp = name + ".tmp";
        const int fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || fsync(fd) != 0 ||
            close(fd) != 0 || renameat(dir, temp.c_str(), dir, name.c_str()) != 0 || fsync(dir) != 0) {
            close(dir);
            return -1;
        }
    }
    const double cpu = ProcessCpuSeconds() - before;
    close(dir);
    return cpu;
}

// Beside every pass of jobs, a pass of the C loop in the same sitting (`c_loop_cpu_per_file_ns`), the
// two in turn first: what making a file costs on ext4 without a journal depends on how many inodes
// were freed in the last seconds (each new inode passes over them), which falls by half and more within
// a minute of any large deletion on the machine; measured minutes apart the two sides would not meet
// the same file system.
void BM_DownloadJobSmall(benchmark::State& state) {
    const SmallUploads& uploads = TheSmallUploads();
    if (!uploads.ok) return state.SkipWithError("could not upload the files");
    Engine engine;
    if (!engine.ok) return state.SkipWithError("database did not open");
    // Without the logger beside it: what the log lines cost a file.
    std::unique_ptr<HostLogging> logging;
    if (state.range(0) != 0) logging = std::make_unique<HostLogging>();
    double cpu = 0;
    double cLoopCpu = 0;
    int64_t pass = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const bool cLoopFirst = pass++ % 2 == 0;
        if (cLoopFirst) {
            const double c = CLoopPass(TheSetup().root / "c-small");
            if (c < 0) return state.SkipWithError("write, sync or rename failed");
            cLoopCpu += c;
        }
        StartInAnEmptyFolder(TheSetup().root / "share" / "down");
        std::vector<std::unique_ptr<ExecutorJob>> jobs;
        for (const FileState& remote : uploads.remotes) {
            jobs.push_back(engine.Job(remote));
            if (jobs.back() == nullptr) return state.SkipWithError("job not needed");
        }
        state.ResumeTiming();
        const double before = ProcessCpuSeconds();
        for (auto& job : jobs) {
            if (!job->run()) return state.SkipWithError("download job failed");
        }
        if (logging != nullptr && logging->logger.context != nullptr) JUXLoggerFlush(logging->logger.context, INFINITE);
        cpu += ProcessCpuSeconds() - before;
        state.PauseTiming();
        if (!cLoopFirst) {
            const double c = CLoopPass(TheSetup().root / "c-small");
            if (c < 0) return state.SkipWithError("write, sync or rename failed");
            cLoopCpu += c;
        }
        state.ResumeTiming();
    }
    const double files = static_cast<double>(state.iterations()) * kSmallDownloads;
    state.counters["cpu_per_file_ns"] = cpu * 1e9 / files;
    state.counters["c_loop_cpu_per_file_ns"] = cLoopCpu * 1e9 / files;
    if (logging != nullptr) {
        // What the log lines of a file weigh on disk (every line the job and its commit write).
        uintmax_t bytes = 0;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(logging->folder, ignored)) {
            bytes += entry.file_size(ignored);
        }
        state.counters["log_bytes_per_file"] = static_cast<double>(bytes) / files;
    }
}
BENCHMARK(BM_DownloadJobSmall)
    ->ArgName("logging")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// The C loop on its own, run after the jobs (see above why the row takes the pass beside them).
void BM_CWriteSyncRenameSmall(benchmark::State& state) {
    double cpu = 0;
    for (auto _ : state) {
        const double c = CLoopPass(TheSetup().root / "c-small");
        if (c < 0) return state.SkipWithError("write, sync or rename failed");
        cpu += c;
    }
    state.counters["cpu_per_file_ns"] = cpu * 1e9 / (static_cast<double>(state.iterations()) * kSmallDownloads);
}
BENCHMARK(BM_CWriteSyncRenameSmall)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

VESKU_BENCH_ROW(
    "storage transfer: CPU per 4 KiB file downloaded (DownloadJob, logging) vs C write, fsync, rename, fsync",
    {"BM_DownloadJobSmall/logging:1/iterations:2/real_time", "cpu_per_file_ns"},
    {"BM_DownloadJobSmall/logging:1/iterations:2/real_time", "c_loop_cpu_per_file_ns"}, vesku::bench::kLowerIsBetter,
    1.0 / 1.5);

}  // namespace engine_download

}  // namespace
