// Throughput of virtual sockets inside one peer session over loopback TCP, beside plain 65536-byte
// writes on the same kind of connection: one socket, three at once, and three where one reader drains
// slowly (the head-of-line stall the session's single reading thread accepts; printed without a goal).
// The window exchange: windows served by receivedDBVersion walking a 100,000-entry share to its end
// (one counting query, then 499 windows of 200), beside the same "newer than V, limit 200" query looped
// through the SQLite C API; and the window decoder's entries per second beside a plain copy of the same
// bytes (printed). The database lives in a scratch folder under /tmp, removed at exit.
// File transfers between two sessions, each computer with its own folder (about 5 GiB under /tmp while
// they run): a peer download job of a 1 GiB file with 1 % of its blocks rewritten, from the request to
// the committed row, against `rsync --no-whole-file` of the same change between two local folders (run
// by the benchmark, its time a counter), with the bytes both sessions put on the connection against 2 %
// of the file; a 1 GiB peer copy over a ZELV stream pair through two tunnels over loopback UDP against
// the raw UDP ceiling (bare sendto/recvfrom of 1388-byte datagrams), and over a loopback TCP pair
// against a plain loopback TCP copy (read, send, receive, write, two threads) and (no goal) against the
// same plain copy whose receiving thread also hashes what it receives, as the peer copy must. CPU
// seconds per GB of the whole process (both sides) beside each reference's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_row.h"
#include "bench/zelv_loopback.h"
#include "engine/core/engine_core_services_adapter.h"
#include "engine/core/share_collection.h"
#include "engine/framework/callback.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/state/database_serialization.h"
#include "engine/sync/change_manager.h"
#include "engine/transfer/delta_transfer.h"
#include "engine/transfer/download_job.h"
#include "engine/transfer/peer.h"
#include "engine/transfer/peer_file_transfer.h"
#include "engine/transfer/peer_wire.h"
#include "engine/transfer/upload_queue_test_support.h"
#include "engine/transfer/virtual_socket.h"
#include "runtime/net/tcp_socket.h"
#include "transport/udp_socket.h"
#include "transport/zelv/zelv_base.h"
#include "transport/zelv/zelv_connection.h"

namespace {

constexpr DWORD kChunk = 65536;
constexpr uint64_t kPerSocket = 32ull << 20;

void LoopbackPair(CJUXTCPSocket*& first, CJUXTCPSocket*& second) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::abort();
    }
    const int a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(a, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    const int b = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    const int one = 1;
    ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    first = new CJUXTCPSocket();
    second = new CJUXTCPSocket();
    first->Attach(static_cast<SOCKET>(a));
    second->Attach(static_cast<SOCKET>(b));
}

void Drain(CJUXStream& stream, uint64_t total, bool slow) {
    std::vector<uint8_t> buffer(kChunk);
    uint64_t got = 0;
    while (got < total) {
        DWORD count = 0;
        if (!stream.Read(buffer.data(), slow ? 4096 : kChunk, &count) || count == 0) std::abort();
        got += count;
        if (slow) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void Fill(CJUXStream& stream, uint64_t total) {
    std::vector<uint8_t> buffer(kChunk, 0x5A);
    for (uint64_t sent = 0; sent < total; sent += kChunk) {
        if (!stream.WriteAll(buffer.data(), kChunk)) std::abort();
    }
}

void PlainWrites(benchmark::State& state) {
    CJUXTCPSocket* a = nullptr;
    CJUXTCPSocket* b = nullptr;
    LoopbackPair(a, b);
    for (auto _ : state) {
        std::thread reader([&] { Drain(*b, kPerSocket, false); });
        Fill(*a, kPerSocket);
        reader.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerSocket));
    delete a;
    delete b;
}
BENCHMARK(PlainWrites)->UseRealTime()->Unit(benchmark::kMillisecond);

// Two connected sessions; `slow` readers drain slowly, the others as fast as they can. The figure is
// the bytes of the fast sockets per second.
void Sockets(benchmark::State& state, int sockets, int slow) {
    ManagedThread app{TJUXStringA("APP_THREAD")};
    app.start();
    PeerContext ca, cb;
    ca.ownClientId = 1;
    cb.ownClientId = 2;
    ca.appThread = cb.appThread = &app;
    CJUXTCPSocket* sa = nullptr;
    CJUXTCPSocket* sb = nullptr;
    LoopbackPair(sa, sb);
    Peer* a = new Peer(ca, 2, sa);
    Peer* b = new Peer(cb, 1, sb);
    a->addRef();
    b->addRef();
    std::thread hs([&] { b->handshake(); });
    a->handshake();
    hs.join();
    a->start();
    b->start();
    for (auto _ : state) {
        std::vector<VirtualSocket*> mine, far;
        for (int i = 0; i < sockets; ++i) {
            mine.push_back(a->openVirtualSocket());
            VirtualSocket* f = nullptr;
            while ((f = b->socketForTesting(mine.back()->id())) == nullptr) std::this_thread::yield();
            far.push_back(f);
        }
        std::vector<std::thread> threads;
        for (int i = 0; i < sockets; ++i) {
            const bool isSlow = i < slow;
            const uint64_t total = isSlow ? kPerSocket / 64 : kPerSocket;
            threads.emplace_back([&, i, total] { Fill(*mine[i], total); });
            threads.emplace_back([&, i, total, isSlow] { Drain(*far[i], total, isSlow); });
        }
        for (std::thread& t : threads) t.join();
        for (int i = 0; i < sockets; ++i) {
            a->removeVirtualSocket(mine[i]);
            mine[i]->release();
            far[i]->release();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerSocket * (sockets - slow)));
    a->stop();
    b->stop();
    a->release();
    b->release();
    app.post(MakeCallback([] {}), true);
    app.stop(kWaitForever);
}
void OneSocket(benchmark::State& state) { Sockets(state, 1, 0); }
void ThreeSockets(benchmark::State& state) { Sockets(state, 3, 0); }
void ThreeSocketsOneSlow(benchmark::State& state) { Sockets(state, 3, 1); }
BENCHMARK(OneSocket)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ThreeSockets)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ThreeSocketsOneSlow)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Window exchange ----

constexpr int kShareEntries = 100000;
constexpr uint64_t kWindowShare = 1;
constexpr uint64_t kRemoteClient = 2;

struct Scratch {
    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vesku-peer-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

TJUXStringW Wide(const std::string& text) {
    TJUXStringW wide;
    wide.AssignUtf8Text(text.c_str(), static_cast<int64_t>(text.size()));
    return wide;
}

FileState WindowEntry(int i) {
    FileState state(0, kWindowShare, Wide("dir" + std::to_string(i % 100) + "/file" + std::to_string(i)), i % 10 == 0,
                    false, 1000 + i, static_cast<uint64_t>(i + 1), 133'485'408'000'000'000ull);
    state.versionVector = VersionVector({{5, 1}, {6, static_cast<uint64_t>(i)}});
    return state;
}

// A database file of one share with 100,000 entries (DB versions 1 to 100,000) in which the remote
// client holds rights 2; made once.
const std::string& ShareFile() {
    static Scratch scratch;
    static const std::string file = [] {
        const std::string path = (scratch.path / "share.db").string();
        DatabaseSerialization db(Wide(path));
        if (!db.open()) std::abort();
        ShareInfo share(kWindowShare, Wide("Work"), Wide("/home/ann/Work"), kShareUpToDate, true, false);
        db.insertShare(share);
        db.insertShareAccess(kRemoteClient, kWindowShare, 2);
        for (int i = 0; i < kShareEntries; ++i) {
            FileState entry = WindowEntry(i);
            db.insertFileEntry(entry);
        }
        db.close();
        return path;
    }();
    return file;
}

void WindowsServed(benchmark::State& state) {
    DatabaseSerialization db(Wide(ShareFile()));
    if (!db.open()) std::abort();
    DatabasePeerEntries entries(db);
    ManagedThread app{TJUXStringA("APP_THREAD")};
    app.start();
    PeerContext context;
    context.ownClientId = 1;
    context.appThread = &app;
    context.entries = &entries;
    CJUXTCPSocket* ours = nullptr;
    CJUXTCPSocket* theirs = nullptr;
    LoopbackPair(ours, theirs);
    // The client: its handshake, then everything the session sends is read and dropped.
    std::thread client([theirs] {
        uint8_t handshake[peerwire::kHandshakeSize];
        peerwire::EncodeHandshake(peerwire::kProtocolVersion, handshake);
        if (!theirs->WriteAll(handshake, sizeof handshake)) std::abort();
        std::vector<uint8_t> buffer(kChunk);
        DWORD count = 0;
        while (theirs->Read(buffer.data(), kChunk, &count) && count > 0) {
        }
    });
    Peer* peer = new Peer(context, kRemoteClient, ours);
    peer->addRef();
    if (!peer->handshake()) std::abort();
    int64_t windows = 0;
    for (auto _ : state) {
        // The next walk counts the share's totals again.
        peer->onOurShareLeave(kWindowShare);
        for (uint64_t version = 0; version < kShareEntries; version += Peer::kWindowEntries) {
            if (!peer->receivedDBVersion(kWindowShare, version)) std::abort();
            ++windows;
        }
    }
    state.SetItemsProcessed(windows);
    peer->stop();
    theirs->Abort(u"done");
    client.join();
    delete theirs;
    peer->release();
    app.post(MakeCallback([] {}), true);
    app.stop(kWaitForever);
    db.close();
}
BENCHMARK(WindowsServed)->UseRealTime()->Unit(benchmark::kMillisecond);

// The window's query alone, 500 times with limit 200 over the same file, every column read.
void PlainWindowQueries(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(ShareFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT F.ID, F.Path, F.Size, F.LastModified, F.Directory, F.Deleted, F.DBVersion, "
                       "F.ContentHash, V.ClientID, V.VersionNumber FROM (SELECT ID, Path, Size, LastModified, "
                       "Directory, Deleted, DBVersion, ContentHash FROM FileEntries WHERE ShareID = ? AND DBVersion > "
                       "? ORDER BY DBVersion LIMIT 200) AS F LEFT JOIN VersionVector AS V ON V.FileEntryID = F.ID "
                       "ORDER BY F.DBVersion, F.ID;",
                       -1, &select, nullptr);
    int64_t windows = 0;
    for (auto _ : state) {
        for (int64_t version = 0; version < kShareEntries; version += 200) {
            sqlite3_bind_int64(select, 1, static_cast<sqlite3_int64>(kWindowShare));
            sqlite3_bind_int64(select, 2, version);
            int rows = 0;
            while (sqlite3_step(select) == SQLITE_ROW) {
                benchmark::DoNotOptimize(sqlite3_column_int64(select, 0));
                benchmark::DoNotOptimize(sqlite3_column_text(select, 1));
                benchmark::DoNotOptimize(sqlite3_column_int64(select, 2));
                benchmark::DoNotOptimize(sqlite3_column_text(select, 3));
                benchmark::DoNotOptimize(sqlite3_column_int64(select, 4) + sqlite3_column_int64(select, 5));
                benchmark::DoNotOptimize(sqlite3_column_int64(select, 6));
                benchmark::DoNotOptimize(sqlite3_column_text(select, 7));
                benchmark::DoNotOptimize(sqlite3_column_int64(select, 8) + sqlite3_column_int64(select, 9));
                ++rows;
            }
            sqlite3_reset(select);
            if (rows == 0) std::abort();
            ++windows;
        }
    }
    state.SetItemsProcessed(windows);
    sqlite3_finalize(select);
    sqlite3_close(db);
}
BENCHMARK(PlainWindowQueries)->UseRealTime()->Unit(benchmark::kMillisecond);

std::vector<uint8_t> FullWindowBytes() {
    peerwire::Window window;
    window.shareId = kWindowShare;
    for (int i = 0; i < static_cast<int>(peerwire::kMaxWindowEntries); ++i) window.entries.push_back(WindowEntry(i));
    std::vector<uint8_t> bytes;
    peerwire::EncodeWindow(window, true, bytes);
    return bytes;
}

void DecodeVVWindow(benchmark::State& state) {
    const std::vector<uint8_t> bytes = FullWindowBytes();
    peerwire::Window window;
    for (auto _ : state) {
        if (!peerwire::DecodeWindow(bytes.data(), bytes.size(), true, window)) std::abort();
        benchmark::DoNotOptimize(window.entries.data());
    }
    state.SetItemsProcessed(state.iterations() * peerwire::kMaxWindowEntries);
}
BENCHMARK(DecodeVVWindow);

// The same bytes copied once, counted as the same 200 entries.
void CopyWindowBytes(benchmark::State& state) {
    const std::vector<uint8_t> bytes = FullWindowBytes();
    std::vector<uint8_t> copy(bytes.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * peerwire::kMaxWindowEntries);
}
BENCHMARK(CopyWindowBytes);

// ---- File transfer between two sessions: a 1 GiB delta against rsync, 1 GiB copies ----

namespace files {

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kShareId = 7;
constexpr uint64_t kDownId = 100;
constexpr uint64_t kUpId = 200;
constexpr int kDatagram = 1388;

double ProcessCpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void WriteRandomFile(const std::filesystem::path& path, uint64_t size, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<uint64_t> piece((1u << 20) / 8);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    for (uint64_t done = 0; done < size; done += piece.size() * 8) {
        for (uint64_t& v : piece) v = random();
        if (std::fwrite(piece.data(), 1, piece.size() * 8, file) != piece.size() * 8) std::abort();
    }
    std::fclose(file);
}

// Rewrites one block in a hundred (the delta's own block size), each at a random block of its
// hundred: the change is 1 % of the file, scattered.
void RewriteOnePercent(const std::filesystem::path& path, uint64_t size) {
    DeltaGeometry g;
    if (!DeltaBlockSize(size, g)) std::abort();
    std::mt19937_64 random(99);
    std::vector<uint8_t> block(g.blockSize);
    FILE* file = std::fopen(path.c_str(), "r+b");
    if (file == nullptr) std::abort();
    for (uint64_t first = 0; first + 100 <= g.blockCount; first += 100) {
        const uint64_t at = (first + random() % 100) * g.blockSize;
        for (uint8_t& b : block) b = static_cast<uint8_t>(random());
        if (fseeko(file, static_cast<off_t>(at), SEEK_SET) != 0 ||
            std::fwrite(block.data(), 1, block.size(), file) != block.size()) {
            std::abort();
        }
    }
    std::fclose(file);
}

void SetFileTime(const std::filesystem::path& path, time_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Two computers' sessions over a connected stream pair (each session owns its stream, through a
// counting stream): `down` asks, `up` serves every request with its folder's file on a thread of
// its own.
class TwoSessions {
public:
    TwoSessions(CJUXStream* downStream, CJUXStream* upStream, const std::filesystem::path& upFolder)
        : m_upFolder(upFolder) {
        m_app.start();
        m_downWire = new vesku::test::CountingStream(downStream);
        m_upWire = new vesku::test::CountingStream(upStream);
        m_down = Session(kDownId, kUpId, m_downWire, false);
        m_up = Session(kUpId, kDownId, m_upWire, true);
        ok = vesku::test::HandshakeAndStart(*m_down, *m_up);
    }
    ~TwoSessions() {
        m_queue.finish(/*abortFirst=*/true);
        for (Peer* p : {m_down, m_up}) {
            p->stop();
            p->release();
        }
        m_app.post(MakeCallback([] {}), true);
        m_app.stop(kWaitForever);
    }

    Peer& down() { return *m_down; }
    uint64_t wireBytes() const { return m_downWire->written.load() + m_upWire->written.load(); }
    void finishJobs() { m_queue.finish(); }
    // The file of the up folder every request is served.
    uint64_t upSize = kGiB;
    std::string upName = "big.bin";
    bool ok = false;

private:
    Peer* Session(uint64_t own, uint64_t other, CJUXStream* stream, bool uploads) {
        PeerContext c;
        c.ownClientId = own;
        c.appThread = &m_app;
        c.entries = &m_entries;
        c.socketIdCounter = uploads ? &m_upCounter : &m_downCounter;
        if (uploads) {
            c.makeUploadQueue = [this](uint64_t) {
                return std::unique_ptr<IFSUploadQueue>(std::make_unique<vesku::test::ForwardingUploadQueue>(m_queue));
            };
            c.makeUploadJob = [this](Peer&, VirtualSocket* socket, const FileState& state, bool) {
                return std::unique_ptr<IFSUploadJob>(std::make_unique<vesku::test::ServeFileJob>(
                    socket, state, FSSharePath{Wide(m_upFolder.string()), Wide(upName)}, upSize, kDownId, u"bench"));
            };
        }
        Peer* p = new Peer(c, other, stream);
        p->addRef();
        return p;
    }

    std::filesystem::path m_upFolder;
    ManagedThread m_app{TJUXStringA("APP_THREAD")};
    vesku::test::MemberEntries m_entries;
    vesku::test::ThreadedUploadQueue m_queue;
    std::atomic<uint32_t> m_upCounter{0}, m_downCounter{0};
    vesku::test::CountingStream* m_downWire = nullptr;
    vesku::test::CountingStream* m_upWire = nullptr;
    Peer* m_down = nullptr;
    Peer* m_up = nullptr;
};

// The folders of both computers, under one scratch folder: "up" holds the new version, "down" the
// downloader's share.
struct Folders {
    Scratch scratch;
    std::filesystem::path up = scratch.path / "up";
    std::filesystem::path down = scratch.path / "down";
    std::filesystem::path rsyncTo = scratch.path / "rsync";
    Folders() {
        for (const auto& f : {up, down, rsyncTo}) std::filesystem::create_directories(f);
    }
};

// ---- The delta: a 1 GiB file with 1 % of its blocks rewritten, from request to committed ----

constexpr time_t kOldTime = 1700000000;
constexpr time_t kNewTime = 1700003600;

// Made once: the old version (the basis) and the new one beside it.
struct DeltaFiles {
    Folders folders;
    std::filesystem::path old = folders.scratch.path / "old.bin";
    std::filesystem::path fresh = folders.up / "big.bin";
    DeltaFiles() {
        WriteRandomFile(old, kGiB, 1);
        std::filesystem::copy_file(old, fresh);
        RewriteOnePercent(fresh, kGiB);
        SetFileTime(old, kOldTime);
        SetFileTime(fresh, kNewTime);
    }
};
DeltaFiles& TheDeltaFiles() {
    static DeltaFiles files;
    return files;
}

// The downloader's engine: its own state database, the share over the "down" folder, the change
// manager for the decision and the commit, and download jobs whose peer branch asks the session.
class Downloader {
public:
    explicit Downloader(const std::filesystem::path& folder, TwoSessions& sessions) : m_folder(folder) {
        m_previous = FSSetEngineCoreServices(&m_core);
        ok = m_db.open();
        ShareInfo share(kShareId, TJUXStringW(u"Share"), Wide(folder.string()), kShareUpToDate, false, false);
        share.LocalClientId = kDownId;
        m_shares.InsertShare(share);
        m_manager.addShare(share);
        m_services.database = &m_db;
        m_services.changes = &m_committer;
        m_services.network = &m_noNetwork;
        m_services.requestDownload = [&sessions](const FileState& local, const FileState& remote, uint64_t,
                                                 VirtualSocket*& socket) {
            return sessions.down().requestDownload(local, remote, socket) == ER_Success;
        };
        m_maker = std::make_unique<TransferJobMaker>(m_services);
    }
    ~Downloader() {
        m_db.close();
        FSSetEngineCoreServices(m_previous);
    }

    // The old version in place as a finished sync leaves it: the file and its synced row.
    void PlaceOld(const std::filesystem::path& old, const std::string& name) {
        const std::filesystem::path target = m_folder / name;
        std::filesystem::remove(target);
        std::filesystem::copy_file(old, target);
        SetFileTime(target, kOldTime);
        FileState stored;
        if (m_db.getFileEntryByPath(kShareId, Wide(name), stored)) m_db.deleteFileEntriesOfShare(kShareId);
        FileState state(0, kShareId, Wide(name), false, false, std::filesystem::file_size(target), 0,
                        FileTime(kOldTime));
        state.versionVector = VersionVector({{kDownId, 1}});
        m_db.insertFileEntry(state);
        m_db.updateFileState(state);
    }
    // The job for the peer's newer version, decided by the change manager; null when not needed.
    std::unique_ptr<ExecutorJob> Job(const std::string& name, uint64_t size) {
        FileState remote(0, kShareId, Wide(name), false, false, size, 77, FileTime(kNewTime));
        remote.versionVector = VersionVector({{kDownId, 1}, {kUpId, 2}});
        remote.transactionId = 77;
        auto record = std::make_unique<ExecutorJob>();
        record->kind = ExecutorJobKind::kDownload;
        record->remote = remote;
        record->sourceClientId = kUpId;
        std::unique_ptr<ExecutorJob> job = m_maker->makeJob(std::move(record));
        return m_manager.isExecutionNeeded(*job) ? std::move(job) : nullptr;
    }
    static uint64_t FileTime(time_t seconds) { return (static_cast<uint64_t>(seconds) + 11644473600ull) * 10000000ull; }
    bool ok = false;

private:
    class Lookup : public IFSShareLookup {
    public:
        explicit Lookup(CFSShareCollection& shares) : m_shares(shares) {}
        bool GetShareFolder(uint64_t id, TJUXStringW& folder) override { return m_shares.GetShareFolder(id, folder); }
        bool LookupShare(uint64_t, FSShareDatabaseIds*) override { return false; }

    private:
        CFSShareCollection& m_shares;
    };

    std::filesystem::path m_folder;
    DatabaseSerialization m_db{TJUXStringW(u":memory:")};
    EventManager m_events;
    CFSShareCollection m_shares{m_db, m_events};
    Lookup m_lookup{m_shares};
    CFSEngineCoreServices m_core{nullptr, &m_lookup};
    IFSEngineCoreServices* m_previous = nullptr;
    ChangeManager m_manager{m_db, m_shares, m_events, {}};
    ChangeManagerCommitter m_committer{m_manager};
    NoPeerNetwork m_noNetwork;
    TransferServices m_services;
    std::unique_ptr<TransferJobMaker> m_maker;
};

// rsync's delta algorithm between two local folders for the same change, timed beside ours: the
// receiver's copy is the old version with its older time, so rsync does not skip it. Its wall time
// and the CPU of its processes.
struct RsyncRun {
    double seconds = 0;
    double cpu = 0;
    bool ok = false;
};
RsyncRun Rsync(DeltaFiles& files, const char* options = "") {
    RsyncRun run;
    const std::filesystem::path target = files.folders.rsyncTo / "big.bin";
    std::filesystem::remove(target);
    std::filesystem::copy_file(files.old, target);
    SetFileTime(target, kOldTime);
    const std::string command = std::string("rsync --no-whole-file ") + options + " '" + files.fresh.string() + "' '" +
                                files.folders.rsyncTo.string() + "/'";
    const double cpuBefore = ProcessCpuSeconds(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    run.ok = std::system(command.c_str()) == 0;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpu = ProcessCpuSeconds(RUSAGE_CHILDREN) - cpuBefore;
    return run;
}

// One peer download job per iteration, from the request to the committed row: checksums of the old
// file, the diff, the rebuilt temporary file verified, flushed and moved into place. Then rsync of the
// same change (not timed as ours), and once more with --fsync (a row of its own).
void DeltaGiB(benchmark::State& state) {
    DeltaFiles& files = TheDeltaFiles();
    CJUXTCPSocket* a = nullptr;
    CJUXTCPSocket* b = nullptr;
    LoopbackPair(a, b);
    TwoSessions sessions(a, b, files.folders.up);
    if (!sessions.ok) return state.SkipWithError("sessions did not start");
    Downloader downloader(files.folders.down, sessions);
    if (!downloader.ok) return state.SkipWithError("database did not open");
    double cpu = 0;
    double rsyncSeconds = 0;
    double rsyncCpu = 0;
    double rsyncFsyncSeconds = 0;
    uint64_t wire = 0;
    for (auto _ : state) {
        state.PauseTiming();
        downloader.PlaceOld(files.old, "big.bin");
        std::unique_ptr<ExecutorJob> job = downloader.Job("big.bin", kGiB);
        if (job == nullptr) return state.SkipWithError("job not needed");
        const uint64_t wireBefore = sessions.wireBytes();
        const double cpuBefore = ProcessCpuSeconds(RUSAGE_SELF);
        state.ResumeTiming();
        const bool ran = job->run();
        state.PauseTiming();
        if (!ran) return state.SkipWithError("download job failed");
        sessions.finishJobs();
        cpu += ProcessCpuSeconds(RUSAGE_SELF) - cpuBefore;
        wire += sessions.wireBytes() - wireBefore;
        const RsyncRun rsync = Rsync(files);
        if (!rsync.ok) return state.SkipWithError("rsync failed (is it installed?)");
        rsyncSeconds += rsync.seconds;
        rsyncCpu += rsync.cpu;
        // Printed beside it: rsync with the file flushed to disk, as the job's durable replacement is.
        const RsyncRun flushed = Rsync(files, "--fsync");
        if (!flushed.ok) return state.SkipWithError("rsync --fsync failed");
        rsyncFsyncSeconds += flushed.seconds;
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    const double gb = n * static_cast<double>(kGiB) / 1e9;
    state.counters["wire_bytes"] = static_cast<double>(wire) / n;
    state.counters["wire_goal_bytes"] = 0.02 * static_cast<double>(kGiB);
    state.counters["rsync_ns"] = rsyncSeconds / n * 1e9;
    state.counters["rsync_fsync_ns"] = rsyncFsyncSeconds / n * 1e9;
    state.counters["cpu_s_per_GB"] = cpu / gb;
    state.counters["rsync_cpu_s_per_GB"] = rsyncCpu / gb;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
}
BENCHMARK(DeltaGiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// ---- Copies: 1 GiB over a loopback TCP pair and over a ZELV stream pair through two tunnels ----

// One peer copy of the up folder's file: the request through the downloader's session, the uploader's
// job sending it, the downloader receiving it into a temporary file of its folder (no old file: a
// copy) with its digest.
bool PeerCopy(TwoSessions& sessions, const std::filesystem::path& downFolder) {
    FileState local(0, kShareId, Wide("copy.bin"), false, false, 0, 0, 0);
    FileState remote(0, kShareId, Wide("copy.bin"), false, false, sessions.upSize, 77, 0);
    remote.versionVector = VersionVector({{kUpId, 1}});
    VirtualSocket* socket = nullptr;
    if (sessions.down().requestDownload(local, remote, socket) != ER_Success) {
        if (socket != nullptr) socket->release();
        return false;
    }
    PeerReceiveTarget target;
    target.destination = FSSharePath{Wide(downFolder.string()), Wide("copy.bin")};
    target.primaryTemp = FSSharePath{Wide(downFolder.string()), Wide(".$$$_JUX_copy.TMP_1")};
    target.expectedSize = sessions.upSize;
    target.clientId = kUpId;
    target.text = TJUXStringW(u"bench");
    CFSFileTransfer transfer(nullptr);
    uint8_t digest[32];
    const bool received = CFSFileTransfer::ReceiveFile(socket, transfer, target, digest) == ER_Success;
    sessions.down().removeVirtualSocket(socket);
    socket->release();
    sessions.finishJobs();
    return received;
}

// Copies per iteration over two sessions on the streams (each taken by its session), with the
// process's CPU (both sides) per GB.
void CopyRuns(benchmark::State& state, CJUXStream* downStream, CJUXStream* upStream) {
    DeltaFiles& files = TheDeltaFiles();
    const std::filesystem::path& downFolder = files.folders.down;
    TwoSessions sessions(downStream, upStream, files.folders.up);
    if (!sessions.ok) return state.SkipWithError("sessions did not start");
    double cpu = 0;
    for (auto _ : state) {
        const double before = ProcessCpuSeconds(RUSAGE_SELF);
        if (!PeerCopy(sessions, downFolder)) return state.SkipWithError("peer copy failed");
        cpu += ProcessCpuSeconds(RUSAGE_SELF) - before;
        state.PauseTiming();
        std::filesystem::remove(downFolder / ".$$$_JUX_copy.TMP_1");
        state.ResumeTiming();
    }
    state.counters["cpu_s_per_GB"] = cpu / (static_cast<double>(state.iterations()) * static_cast<double>(kGiB) / 1e9);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
}

void CopyOverTcp(benchmark::State& state) {
    TheDeltaFiles();  // made before the connection opens, which would sit idle meanwhile
    CJUXTCPSocket* a = nullptr;
    CJUXTCPSocket* b = nullptr;
    LoopbackPair(a, b);
    CopyRuns(state, a, b);
}
BENCHMARK(CopyOverTcp)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// The reference: the file read and sent in 65536-byte pieces on one thread, received and written to a
// file on another, over a plain loopback TCP connection. `hash`: the receiving thread also takes the
// SHA-256 of what it receives, as a peer copy's must (printed beside, to show what that costs).
void PlainCopy(benchmark::State& state, bool hash) {
    DeltaFiles& files = TheDeltaFiles();
    const std::filesystem::path out = files.folders.down / "plain.bin";
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        CJUXTCPSocket* a = nullptr;
        CJUXTCPSocket* b = nullptr;
        LoopbackPair(a, b);
        state.ResumeTiming();
        const double before = ProcessCpuSeconds(RUSAGE_SELF);
        std::thread sender([&] {
            std::vector<uint8_t> piece(kChunk);
            const int fd = ::open(files.fresh.c_str(), O_RDONLY | O_CLOEXEC);
            ssize_t n = 0;
            while ((n = ::read(fd, piece.data(), piece.size())) > 0) {
                if (!a->WriteAll(piece.data(), static_cast<DWORD>(n))) std::abort();
            }
            ::close(fd);
        });
        std::vector<uint8_t> piece(kChunk);
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
        for (uint64_t got = 0; got < kGiB;) {
            DWORD count = 0;
            if (!b->Read(piece.data(), kChunk, &count) || count == 0) std::abort();
            if (::write(fd, piece.data(), count) != static_cast<ssize_t>(count)) std::abort();
            if (hash) EVP_DigestUpdate(context, piece.data(), count);
            got += count;
        }
        uint8_t digest[32];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, digest, &length);
        EVP_MD_CTX_free(context);
        ::close(fd);
        sender.join();
        cpu += ProcessCpuSeconds(RUSAGE_SELF) - before;
        state.PauseTiming();
        delete a;
        delete b;
        std::filesystem::remove(out);
        state.ResumeTiming();
    }
    state.counters["cpu_s_per_GB"] = cpu / (static_cast<double>(state.iterations()) * static_cast<double>(kGiB) / 1e9);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
}
void PlainTcpCopy(benchmark::State& state) { PlainCopy(state, false); }
BENCHMARK(PlainTcpCopy)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
void PlainTcpCopyHashed(benchmark::State& state) { PlainCopy(state, true); }
BENCHMARK(PlainTcpCopyHashed)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// Two tunnels of the library over two loopback UDP sockets, and one connected stream pair over them
// (the streams go to the sessions, which delete them before the tunnels go).
struct ZelvCarrier {
    vesku::bench::LibraryTunnels tunnels{0};
    CJUXZELVConnection* a = new CJUXZELVConnection();
    CJUXZELVConnection* b = new CJUXZELVConnection();
    bool open = tunnels.Open(*a, *b, 80);
};

void CopyOverZelv(benchmark::State& state) {
    TheDeltaFiles();  // made before the connection opens, which would sit idle meanwhile
    ZelvCarrier carrier;
    if (!carrier.open) {
        delete carrier.a;
        delete carrier.b;
        return state.SkipWithError("ZELV connection did not open");
    }
    CopyRuns(state, carrier.a, carrier.b);
}
BENCHMARK(CopyOverZelv)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// The raw UDP ceiling: 1388-byte datagrams over loopback with bare sendto and recvfrom, one sender
// thread, the receiver counting 1 GiB of them (a lost datagram is sent again by no one: the sender
// just goes on until the receiver has its count).
void RawUdpGiB(benchmark::State& state) {
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const int size = 4 * 1024 * 1024;
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    const timeval limit{2, 0};
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return state.SkipWithError("bind failed");
    }
    const uint64_t datagrams = kGiB / kDatagram;
    double cpu = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        const double before = ProcessCpuSeconds(RUSAGE_SELF);
        std::thread sender([&] {
            const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            char datagram[kDatagram] = {};
            while (!stop.load(std::memory_order_relaxed)) {
                ::sendto(s, datagram, kDatagram, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
            }
            ::close(s);
        });
        char buffer[1472];
        bool failed = false;
        for (uint64_t got = 0; got < datagrams; ++got) {
            if (::recvfrom(receiver, buffer, sizeof buffer, 0, nullptr, nullptr) != kDatagram) {
                failed = true;
                break;
            }
        }
        stop = true;
        sender.join();
        cpu += ProcessCpuSeconds(RUSAGE_SELF) - before;
        if (failed) return state.SkipWithError("receive failed");
    }
    ::close(receiver);
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(datagrams) * kDatagram;
    state.counters["cpu_s_per_GB"] = cpu / (bytes / 1e9);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(RawUdpGiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace files

VESKU_BENCH_ROW("peer: one virtual socket, 65536-byte writes", {"OneSocket/real_time", "bytes_per_second"},
                {"PlainWrites/real_time", "bytes_per_second"}, vesku::bench::kHigherIsBetter, 0.8);
VESKU_BENCH_ROW("peer: three virtual sockets at once", {"ThreeSockets/real_time", "bytes_per_second"},
                {"PlainWrites/real_time", "bytes_per_second"}, vesku::bench::kHigherIsBetter, 0);
VESKU_BENCH_ROW("peer: three sockets, one reader slow (fast two)",
                {"ThreeSocketsOneSlow/real_time", "bytes_per_second"}, {"PlainWrites/real_time", "bytes_per_second"},
                vesku::bench::kHigherIsBetter, 0);
VESKU_BENCH_ROW("peer: windows served walking a 100,000-entry share", {"WindowsServed/real_time", "items_per_second"},
                {"PlainWindowQueries/real_time", "items_per_second"}, vesku::bench::kHigherIsBetter, 0.5);
VESKU_BENCH_ROW("peer: window entries decoded", {"DecodeVVWindow", "items_per_second"},
                {"CopyWindowBytes", "items_per_second"}, vesku::bench::kHigherIsBetter, 0);

VESKU_BENCH_ROW("peer: 1 GiB delta, 1 % of blocks rewritten: request to committed vs rsync --no-whole-file",
                {"DeltaGiB/iterations:2/real_time", "real_time"}, {"DeltaGiB/iterations:2/real_time", "rsync_ns"},
                vesku::bench::kLowerIsBetter, 0.8);
// The reference that pays what ours does before the move: the rebuilt file flushed whole.
VESKU_BENCH_ROW("peer: 1 GiB delta, 1 % of blocks rewritten: request to committed vs rsync --no-whole-file --fsync",
                {"DeltaGiB/iterations:2/real_time", "real_time"}, {"DeltaGiB/iterations:2/real_time", "rsync_fsync_ns"},
                vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("peer: 1 GiB delta, bytes on the wire vs 2 % of the file",
                {"DeltaGiB/iterations:2/real_time", "wire_bytes"},
                {"DeltaGiB/iterations:2/real_time", "wire_goal_bytes"}, vesku::bench::kLowerIsBetter, 1.0);
VESKU_BENCH_ROW("peer: 1 GiB delta, CPU s per GB of both sides vs rsync's",
                {"DeltaGiB/iterations:2/real_time", "cpu_s_per_GB"},
                {"DeltaGiB/iterations:2/real_time", "rsync_cpu_s_per_GB"}, vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("peer: 1 GiB copy over a ZELV stream pair (two tunnels, loopback UDP) vs the raw UDP ceiling",
                {"CopyOverZelv/iterations:2/real_time", "bytes_per_second"},
                {"RawUdpGiB/iterations:2/real_time", "bytes_per_second"}, vesku::bench::kHigherIsBetter, 0.5);
VESKU_BENCH_ROW("peer: 1 GiB copy over ZELV, CPU s per GB of both sides vs raw UDP's",
                {"CopyOverZelv/iterations:2/real_time", "cpu_s_per_GB"},
                {"RawUdpGiB/iterations:2/real_time", "cpu_s_per_GB"}, vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("peer: 1 GiB copy over a loopback TCP pair vs a plain loopback TCP copy",
                {"CopyOverTcp/iterations:2/real_time", "bytes_per_second"},
                {"PlainTcpCopy/iterations:2/real_time", "bytes_per_second"}, vesku::bench::kHigherIsBetter, 0.8);
VESKU_BENCH_ROW("peer: 1 GiB copy over TCP vs a plain TCP copy that hashes what it receives (SHA-256)",
                {"CopyOverTcp/iterations:2/real_time", "bytes_per_second"},
                {"PlainTcpCopyHashed/iterations:2/real_time", "bytes_per_second"}, vesku::bench::kHigherIsBetter, 0);
VESKU_BENCH_ROW("peer: 1 GiB copy over TCP, CPU s per GB of both sides vs the plain copy's",
                {"CopyOverTcp/iterations:2/real_time", "cpu_s_per_GB"},
                {"PlainTcpCopy/iterations:2/real_time", "cpu_s_per_GB"}, vesku::bench::kLowerIsBetter, 0);

}  // namespace
