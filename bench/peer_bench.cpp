// Throughput of virtual sockets inside one peer session over loopback TCP, beside plain 65536-byte
// writes on the same kind of connection: one socket, three at once, and three where one reader drains
// slowly (the head-of-line stall the session's single reading thread accepts; printed without a goal).
// The window exchange: windows served by receivedDBVersion walking a 100,000-entry share to its end
// (one counting query, then 499 windows of 200), beside the same "newer than V, limit 200" query looped
// through the SQLite C API; and the window decoder's entries per second beside a plain copy of the same
// bytes (printed). The database lives in a scratch folder under /tmp, removed at exit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_row.h"
#include "engine/framework/callback.h"
#include "engine/framework/managed_thread.h"
#include "engine/state/database_serialization.h"
#include "engine/transfer/peer.h"
#include "engine/transfer/peer_wire.h"
#include "engine/transfer/virtual_socket.h"
#include "runtime/net/tcp_socket.h"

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

}  // namespace
