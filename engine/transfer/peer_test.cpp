#include "engine/transfer/peer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "engine/framework/callback.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/result_codes.h"
#include "engine/state/database_serialization.h"
#include "engine/state/database_test_support.h"
#include "engine/transfer/peer_wire.h"
#include "engine/transfer/virtual_socket.h"
#include "platform/time/clock.h"
#include "tests/support/fake_clock.h"
#include "tests/support/recording_error_counter.h"
#include "tests/support/socket_pair.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vesku::test::RawPeerEnd;

constexpr uint64_t kLow = 10;   // client id of the side that opens plain counter ids
constexpr uint64_t kHigh = 20;  // client id of the side that sets the upper bit

Bytes Handshake(uint32_t first, uint32_t version) {
    Bytes b(8);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(first >> (8 * i));
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(version >> (8 * i));
    return b;
}

Bytes Frame(uint64_t socketId, uint16_t command, const Bytes& payload, uint32_t length) {
    Bytes b(peerwire::kHeaderSize);
    peerwire::EncodeHeader(socketId, command, length, b.data());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
Bytes Frame(uint64_t socketId, uint16_t command, const Bytes& payload) {
    return Frame(socketId, command, payload, static_cast<uint32_t>(payload.size()));
}

// What the session told the engine, waitable.
struct Recorder {
    std::mutex lock;
    std::condition_variable changed;
    int removed = 0, dropped = 0, resumed = 0;
    std::vector<CJUXStream*> disconnects;

    void note(int& counter) {
        {
            std::lock_guard l(lock);
            ++counter;
        }
        changed.notify_all();
    }
    // Until the session thread's last callback (the progress tracker's) ran.
    void waitEnded(int n = 1) {
        std::unique_lock l(lock);
        changed.wait(l, [&] { return dropped >= n; });
    }
};

class FakeEntries : public IPeerEntries {
public:
    bool getFileEntryById(uint64_t entryId, FileState& state) override {
        for (const FileState& s : rows)
            if (s.entryId == entryId) return (state = s, true);
        return false;
    }
    bool getFileEntryByPath(uint64_t shareId, const TJUXStringW& path, FileState& state) override {
        for (const FileState& s : rows)
            if (s.shareId == shareId && s.path == path) return (state = s, true);
        return false;
    }
    bool getShareAccessRights(uint64_t, uint64_t shareId, int32_t& r) override {
        if (shareId == noRightsShare) return false;
        r = rights;
        return true;
    }
    std::vector<FileState> rows;
    int32_t rights = 2;
    uint64_t noRightsShare = 0;  // a share the client is no member of
};

struct MadeJob {
    VirtualSocket* socket;
    FileState state;
    bool obsolete;
};

class PeerTest : public testing::Test {
protected:
    // "APP_THREAD" runs only at the end (deletions queue there until then), so that the only timed
    // wait on the fake clock during a test is the keep-alive's.
    void TearDown() override {
        for (MadeJob& j : m_jobs) j.socket->release();
        for (Peer* p : m_peers) {
            p->stop();
            p->release();
        }
        m_app.start();
        // Deletions were posted to "APP_THREAD": a waiting post runs after them.
        m_app.post(MakeCallbackNoop(), true);
        m_app.stop(kWaitForever);
    }
    static ICallback* MakeCallbackNoop();

    PeerContext Context(uint64_t own, Recorder& rec, std::atomic<uint32_t>* counter = nullptr) {
        PeerContext c;
        c.ownClientId = own;
        c.appThread = &m_app;
        c.entries = &m_entries;
        c.socketIdCounter = counter;
        c.resumeSavedJobs = [&rec](uint64_t) { rec.note(rec.resumed); };
        c.removeClient = [&rec](uint64_t) { rec.note(rec.dropped); };
        c.removePeer = [&rec](uint64_t) { rec.note(rec.removed); };
        c.disconnectStream = [&rec](CJUXStream* s) {
            std::lock_guard l(rec.lock);
            rec.disconnects.push_back(s);
        };
        c.makeUploadJob = [this](Peer&, VirtualSocket* s, const FileState& st, bool obsolete) {
            std::lock_guard l(m_jobsLock);
            s->addRef();  // the test's own; the session's stand-in closes the socket and drops the job's
            m_jobs.push_back({s, st, obsolete});
            return std::unique_ptr<IFSUploadJob>();
        };
        return c;
    }
    Peer* Make(const PeerContext& c, uint64_t client, CJUXStream* stream) {
        Peer* p = new Peer(c, client, stream);
        p->addRef();
        m_peers.push_back(p);
        return p;
    }

    // A session over a raw scripted end that has shaken hands with `version` and runs.
    Peer* Scripted(RawPeerEnd& raw, Recorder& rec, uint32_t version = peerwire::kProtocolVersion) {
        Peer* p = Make(Context(kLow, rec), kHigh, raw.takeStream());
        EXPECT_TRUE(raw.write(Handshake(4, version)));
        EXPECT_TRUE(p->handshake());
        Bytes hs;
        EXPECT_TRUE(raw.read(8, hs));
        EXPECT_TRUE(p->start());
        return p;
    }

    // Reads one frame from the raw end.
    static peerwire::FrameHeader ReadFrame(RawPeerEnd& raw, Bytes& payload) {
        Bytes h;
        EXPECT_TRUE(raw.read(peerwire::kHeaderSize, h));
        peerwire::FrameHeader header = peerwire::DecodeHeader(h.data());
        EXPECT_TRUE(raw.read(header.length, payload));
        return header;
    }

    // Sessions call into their recorder until TearDown stopped them.
    Recorder& NewRecorder() { return m_recorders.emplace_back(); }

    ManagedThread m_app{TJUXStringA("APP_THREAD")};
    FakeEntries m_entries;
    std::list<Recorder> m_recorders;
    std::vector<Peer*> m_peers;
    std::mutex m_jobsLock;
    std::vector<MadeJob> m_jobs;
};

ICallback* PeerTest::MakeCallbackNoop() {
    return MakeCallback([] {});
}

TEST_F(PeerTest, HandshakeFailuresTable) {
    struct Case {
        const char* name;
        Bytes record;
        bool ok;
        uint32_t state;
        uint32_t counter;
    };
    const Case cases[] = {
        {"first value 5", Handshake(5, 0x103), false, kPeerStateNew, kErrorPeerHandshakeRead},
        {"major 4", Handshake(4, 0x104), false, kPeerStateMismatch, kErrorPeerProtocolMismatch},
        {"cut short", Bytes{4, 0, 0, 0, 3}, false, kPeerStateNew, kErrorPeerHandshakeRead},
        {"3.0", Handshake(4, 0x003), true, kPeerStateConnected, 0},
        {"3.7", Handshake(4, 0x703), true, kPeerStateConnected, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vesku::test::RecordingErrorCounter errors;
        Recorder& rec = NewRecorder();
        RawPeerEnd raw;
        Peer* p = Make(Context(kLow, rec), kHigh, raw.takeStream());
        ASSERT_TRUE(raw.write(c.record));
        raw.shutdownWrite();
        EXPECT_EQ(p->handshake(), c.ok);
        EXPECT_EQ(p->getState(), c.state);
        Bytes sent;
        ASSERT_TRUE(raw.read(8, sent));
        EXPECT_EQ(sent, (Bytes{4, 0, 0, 0, 3, 1, 0, 0}));
        if (c.counter != 0) {
            EXPECT_EQ(errors.ErrorCount(c.counter), 1);
        }
        EXPECT_EQ(p->sendMessage(0, peerwire::kKeepAlive, nullptr, 0), c.ok);
        p->stop();
    }
}

TEST_F(PeerTest, SendBeforeHandshakeFails) {
    vesku::test::RecordingErrorCounter errors;
    Recorder& rec = NewRecorder();
    RawPeerEnd raw;
    Peer* p = Make(Context(kLow, rec), kHigh, raw.takeStream());
    EXPECT_FALSE(p->sendMessage(0, peerwire::kKeepAlive, nullptr, 0));
    EXPECT_EQ(errors.ErrorCount(kErrorPeerNotConnected), 1);
}

// Every malformed frame ends the session with its code; an unknown command does not.
TEST_F(PeerTest, MalformedFramesEndTheSession) {
    Bytes window;
    {
        peerwire::Window w;
        w.shareId = 1;
        w.entries.resize(1);
        peerwire::EncodeWindow(w, true, window);
    }
    Bytes leftOver = window;
    leftOver.push_back(0);
    Bytes tooMany = window;
    tooMany[8] = 201;
    Bytes pathPast = window;
    pathPast[pathPast.size() - 4] = 9;  // path length of the only entry runs past the end
    struct Case {
        const char* name;
        Bytes bytes;
        int32_t result;
        uint32_t counter;
    };
    const Case cases[] = {
        {"create with 7", Frame(0, 0, Bytes(7)), ER_ComMismatchPacket, kErrorPeerCreateSocketRead},
        {"close with 9", Frame(0, 1, Bytes(9)), ER_ComMismatchPacket, kErrorPeerCloseSocketRead},
        {"DB version with 15", Frame(0, 2, Bytes(15)), ER_ComMismatchPacket, kErrorPeerDbVersionRead},
        {"keep-alive with 1", Frame(0, 4, Bytes(1)), ER_ComMismatchPacket, 0},
        {"status with 23", Frame(0, 6, Bytes(23)), ER_ComMismatchPacket, 0},
        {"window of 201", Frame(0, 3, tooMany), ER_ComMismatchPacket, kErrorPeerWindowRead},
        {"window path past the end", Frame(0, 3, pathPast), ER_ComMismatchPacket, kErrorPeerWindowRead},
        {"window byte left over", Frame(0, 3, leftOver), ER_ComMismatchPacket, kErrorPeerWindowRead},
        {"request of 23", Frame(0, 5, Bytes(23)), ER_ComMismatchPacket, kErrorPeerRequestRead},
        {"request of 25", Frame(0, 5, Bytes(25)), ER_ComMismatchPacket, kErrorPeerRequestRead},
        // Only the header is sent: reading the payload would hang the test.
        {"window of 16 MiB + 1", Frame(0, 3, Bytes(), peerwire::kMaxWindowPayload + 1), ER_ComMismatchPacket,
         kErrorPeerWindowRead},
        {"request of 1 MiB + 1", Frame(0, 5, Bytes(), peerwire::kMaxRequestPayload + 1), ER_ComMismatchPacket,
         kErrorPeerRequestRead},
        {"header cut", Bytes(10), ER_SocketReadFailed, kErrorPeerHeaderRead},
        {"payload cut", Frame(0, 2, Bytes(5), 16), ER_SocketReadFailed, kErrorPeerDbVersionRead},
        {"unknown command skipped, then cut", Frame(0, 9, Bytes(100)), ER_SocketReadFailed, kErrorPeerHeaderRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vesku::test::RecordingErrorCounter errors;
        Recorder& rec = NewRecorder();
        RawPeerEnd raw;
        Peer* p = Scripted(raw, rec);
        ASSERT_TRUE(raw.write(c.bytes));
        raw.shutdownWrite();
        rec.waitEnded();
        EXPECT_EQ(p->lastLoopResult(), c.result);
        EXPECT_EQ(p->getState(), kPeerStateEnded);
        if (c.counter != 0) {
            EXPECT_EQ(errors.ErrorCount(c.counter), 1);
        }
        {
            std::lock_guard l(rec.lock);
            EXPECT_EQ(rec.disconnects.size(), 1u);
            EXPECT_EQ(rec.dropped, 1);
            EXPECT_EQ(rec.resumed, 1);
        }
        p->stop();  // the thread is joined before its counter goes
    }
}

TEST_F(PeerTest, UnknownCommandIsSkippedAndTheNextFrameHandled) {
    Recorder& rec = NewRecorder();
    RawPeerEnd raw;
    Peer* p = Scripted(raw, rec);
    Bytes bytes = Frame(0, 9, Bytes(100, 0xAB));
    Bytes next = Frame(0, 0, peerwire::EncodeU64s({77}));
    bytes.insert(bytes.end(), next.begin(), next.end());
    // A second command 0 for the same id proves the first was handled: the session ends with 9.
    bytes.insert(bytes.end(), next.begin(), next.end());
    ASSERT_TRUE(raw.write(bytes));
    rec.waitEnded();
    EXPECT_EQ(p->lastLoopResult(), ER_ComMismatchPacket);
}

TEST_F(PeerTest, StopWhileBlockedInReadEndsWithoutDisconnect) {
    Recorder& rec = NewRecorder();
    RawPeerEnd raw;
    Peer* p = Scripted(raw, rec);
    p->stop();
    EXPECT_EQ(p->getState(), kPeerStateEnded);
    EXPECT_TRUE(p->isRemovable());
    std::lock_guard l(rec.lock);
    EXPECT_TRUE(rec.disconnects.empty());
    EXPECT_EQ(rec.removed, 1);
}

// Two real sessions over one socket pair.
class TwoSessions : public PeerTest {
protected:
    void Connect(uint32_t /*unused*/ = 0) {
        vesku::test::StreamPair pair = vesku::test::MakeStreamPair();
        a = Make(Context(kLow, recA, &counterA), kHigh, pair.first);
        b = Make(Context(kHigh, recB, &counterB), kLow, pair.second);
        std::thread other([&] { EXPECT_TRUE(b->handshake()); });
        EXPECT_TRUE(a->handshake());
        other.join();
        ASSERT_TRUE(a->start());
        ASSERT_TRUE(b->start());
    }
    Recorder recA, recB;
    std::atomic<uint32_t> counterA{0}, counterB{0};
    Peer* a = nullptr;
    Peer* b = nullptr;
};

TEST_F(TwoSessions, LostStreamEndsBothWithCallbacksOnce) {
    Connect();
    EXPECT_EQ(a->remoteVersion(), peerwire::kProtocolVersion);
    // b's stream fails under it: both loops end, each with its callbacks once.
    b->stop();
    recA.waitEnded();
    EXPECT_EQ(a->getState(), kPeerStateEnded);
    std::lock_guard l(recA.lock);
    EXPECT_EQ(recA.disconnects.size(), 1u);
    EXPECT_EQ(recA.dropped, 1);
    EXPECT_EQ(recA.resumed, 1);
}

// Each side opens 50 sockets at once and sends every socket its own bytes: with ids both sides drew
// from counters starting at 1, the two tables would cross and a transfer would read the other's bytes.
TEST_F(TwoSessions, ConcurrentSocketsOfBothSidesKeepTheirOwnBytes) {
    Connect();
    constexpr int kEach = 50;
    std::vector<VirtualSocket*> mine[2];
    for (int i = 0; i < kEach; ++i) {
        mine[0].push_back(a->openVirtualSocket());
        mine[1].push_back(b->openVirtualSocket());
        ASSERT_NE(mine[0].back(), nullptr);
        ASSERT_NE(mine[1].back(), nullptr);
    }
    EXPECT_EQ(mine[0][0]->id() & Peer::kUpperSideBit, 0u);
    EXPECT_EQ(mine[1][0]->id() & Peer::kUpperSideBit, Peer::kUpperSideBit);
    // Each socket writes its id as data, then closes; the far side's socket of that id must read it.
    for (int side = 0; side < 2; ++side) {
        for (VirtualSocket* s : mine[side]) {
            uint64_t id = s->id();
            DWORD written = 0;
            ASSERT_TRUE(s->Write(&id, sizeof id, &written));
        }
    }
    // Wait until both tables hold 100 sockets, then read each far socket's bytes through the table.
    for (Peer* p : {a, b}) {
        while (p->socketCountForTesting() < 2 * kEach) std::this_thread::yield();
    }
    for (int side = 0; side < 2; ++side) {
        Peer* far = side == 0 ? b : a;
        for (VirtualSocket* s : mine[side]) {
            VirtualSocket* other = nullptr;
            // The far socket of this id: open one frame's worth of data from it.
            for (int tries = 0; other == nullptr; ++tries) other = far->socketForTesting(s->id());
            uint64_t got = 0;
            DWORD count = 0;
            ASSERT_TRUE(other->Read(&got, sizeof got, &count));
            EXPECT_EQ(count, sizeof got);
            EXPECT_EQ(got, s->id());
            other->release();
        }
    }
    for (int side = 0; side < 2; ++side) {
        for (VirtualSocket* s : mine[side]) {
            (side == 0 ? a : b)->removeVirtualSocket(s);
            s->release();
        }
    }
}

TEST_F(TwoSessions, DataBeforeCloseIsReadInFullThenEndOfStream) {
    Connect();
    VirtualSocket* s = a->openVirtualSocket();
    ASSERT_NE(s, nullptr);
    Bytes data(300 * 1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    std::thread writer([&] {
        DWORD written = 0;
        EXPECT_TRUE(s->Write(data.data(), static_cast<DWORD>(data.size()), &written));
        a->removeVirtualSocket(s);  // sends command 1 after the data
    });
    VirtualSocket* far = nullptr;
    while ((far = b->socketForTesting(s->id())) == nullptr) std::this_thread::yield();
    Bytes got;
    uint8_t buffer[10000];
    for (;;) {
        DWORD count = 0;
        ASSERT_TRUE(far->Read(buffer, sizeof buffer, &count));
        if (count == 0) break;
        got.insert(got.end(), buffer, buffer + count);
    }
    writer.join();
    EXPECT_EQ(got, data);
    DWORD written = 0;
    EXPECT_FALSE(s->Write(buffer, 1, &written));  // a write after close fails
    far->release();
    s->release();
}

TEST_F(TwoSessions, BlockedReaderFailsWhenTheSessionEnds) {
    Connect();
    VirtualSocket* s = a->openVirtualSocket();
    ASSERT_NE(s, nullptr);
    std::thread stopper([&] { b->stop(); });
    uint8_t byte = 0;
    DWORD count = 0;
    EXPECT_FALSE(s->Read(&byte, 1, &count));
    EXPECT_EQ(s->GetLastError(), JUX_E_STREAM_ABORTED);
    stopper.join();
    s->release();
}

TEST_F(PeerTest, DuplicateCreateEndsTheSessionAndAbortsTheOlderSocket) {
    Recorder& rec = NewRecorder();
    RawPeerEnd raw;
    Peer* p = Scripted(raw, rec);
    ASSERT_TRUE(raw.write(Frame(0, 0, peerwire::EncodeU64s({5}))));
    VirtualSocket* s = nullptr;
    while ((s = p->socketForTesting(5)) == nullptr) std::this_thread::yield();
    Bytes frames = Frame(0, 0, peerwire::EncodeU64s({5}));
    Bytes foreign = Frame(5, 0, Bytes{1, 2, 3});
    frames.insert(frames.end(), foreign.begin(), foreign.end());
    ASSERT_TRUE(raw.write(frames));
    uint8_t buffer[8];
    DWORD count = 0;
    EXPECT_FALSE(s->Read(buffer, sizeof buffer, &count));
    EXPECT_EQ(count, 0u);
    rec.waitEnded();
    EXPECT_EQ(p->lastLoopResult(), ER_ComMismatchPacket);
    s->release();
}

TEST_F(PeerTest, RequestForUnknownSocketIsAnsweredWithClose) {
    vesku::test::RecordingErrorCounter errors;
    Recorder& rec = NewRecorder();
    RawPeerEnd raw;
    Peer* p = Scripted(raw, rec);
    Bytes request(24, 0);
    request[0] = 0x42;
    ASSERT_TRUE(raw.write(Frame(0, 5, request)));
    Bytes payload;
    peerwire::FrameHeader h = ReadFrame(raw, payload);
    EXPECT_EQ(h.command, peerwire::kCloseSocket);
    EXPECT_EQ(peerwire::ReadU64(payload.data()), 0x42u);
    EXPECT_EQ(errors.ErrorCount(kErrorPeerRequestSocketMissing), 1);
    p->stop();  // the thread is joined before its counter goes
}

// The requester reads end of stream at once when the other side has no socket for its request.
TEST_F(PeerTest, RequesterReadsEndOfStreamWhenItsSocketIsUnknown) {
    Recorder& rec = NewRecorder();
    RawPeerEnd raw;
    Peer* p = Scripted(raw, rec);
    VirtualSocket* s = nullptr;
    FileState wanted(3, 9, TJUXStringW(u"f"), false, false, 1, 4, 0);
    ASSERT_EQ(p->requestDownload(wanted, wanted, s), ER_Success);
    Bytes payload;
    EXPECT_EQ(ReadFrame(raw, payload).command, peerwire::kCreateSocket);
    EXPECT_EQ(ReadFrame(raw, payload).command, peerwire::kDownloadRequest);
    ASSERT_TRUE(raw.write(Frame(0, 1, peerwire::EncodeU64s({s->id()}))));
    uint8_t byte = 0;
    DWORD count = 1;
    EXPECT_TRUE(s->Read(&byte, 1, &count));
    EXPECT_EQ(count, 0u);
    s->release();
}

struct RequestCase {
    const char* name;
    uint32_t remoteVersion;
    bool found;
    uint64_t dbVersion;  // of the stored row
    bool vectorsEqual;   // long form
    int32_t rights;
    uint64_t rowShare;  // the stored row's share; the long form asks for share 9
    bool obsolete;
    bool refused;  // answered with the "not a member" flag, no job made
};

// A client may have a file only from a share it holds write rights in: by id the row's share counts,
// by path the share it names. Otherwise its socket gets flag 3 and is closed; no job is made.
TEST_F(PeerTest, DownloadRequestFormsAndObsolescence) {
    const RequestCase cases[] = {
        {"short, same version", 0x103, true, 4, true, 2, 9, false, false},
        {"short, other version", 0x103, true, 5, true, 2, 9, true, false},
        {"short, no row", 0x103, false, 4, true, 2, 9, true, false},
        {"long, equal vectors", 0x003, true, 4, true, 2, 9, false, false},
        {"long, other vector", 0x003, true, 4, false, 2, 9, true, false},
        {"short, rights 1", 0x103, true, 4, true, 1, 9, true, true},
        {"long, rights 1", 0x003, true, 4, true, 1, 9, true, true},
        {"short, a row of a share the client is not in", 0x103, true, 4, true, 2, 11, true, true},
        {"long, a share the client is not in", 0x003, true, 4, true, 2, 11, true, true},
        {"long, no row in a share the client is not in", 0x003, false, 4, true, 2, 11, true, true},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_entries.rows.clear();
        m_entries.rights = c.rights;
        m_entries.noRightsShare = 11;
        FileState row(7, c.rowShare, TJUXStringW(u"dir/f.txt"), false, false, 10, c.dbVersion, 12 * 10'000'000ull + 5);
        row.versionVector = VersionVector({{kHigh, 2}});
        if (c.found) m_entries.rows.push_back(row);
        Recorder& rec = NewRecorder();
        RawPeerEnd raw;
        Peer* p = Scripted(raw, rec, c.remoteVersion);
        ASSERT_TRUE(raw.write(Frame(0, 0, peerwire::EncodeU64s({33}))));
        FileState asked = row;
        asked.dbVersion = 4;
        asked.versionVector = VersionVector({{kHigh, c.vectorsEqual ? 2u : 3u}});
        Bytes request;
        peerwire::EncodeDownloadRequest(33, asked, c.remoteVersion == 0x103, request);
        ASSERT_TRUE(raw.write(Frame(0, 5, request)));
        Bytes payload;
        if (c.refused) {
            const peerwire::FrameHeader flag = ReadFrame(raw, payload);
            EXPECT_EQ(flag.socketId, 33u);
            EXPECT_EQ(payload, Bytes{kTransferFlagNotMember});
        }
        // The stand-in closes the socket: command 1 comes back once the job was made (or refused).
        EXPECT_EQ(ReadFrame(raw, payload).command, peerwire::kCloseSocket);
        EXPECT_EQ(p->socketCountForTesting(), 0u);
        std::lock_guard l(m_jobsLock);
        if (c.refused) {
            EXPECT_TRUE(m_jobs.empty());
            p->stop();
            continue;
        }
        ASSERT_EQ(m_jobs.size(), 1u);
        EXPECT_EQ(m_jobs[0].obsolete, c.obsolete);
        if (!c.obsolete) {
            EXPECT_EQ(m_jobs[0].state.dbVersion, c.dbVersion);
            EXPECT_EQ(m_jobs[0].state.lastModified, 12 * 10'000'000ull);
            EXPECT_TRUE(m_jobs[0].state.path == row.path);
        }
        m_jobs[0].socket->release();
        m_jobs.clear();
        p->stop();
    }
}

TEST_F(PeerTest, EveryRequestSendsCreateBeforeTheRequest) {
    for (uint32_t version : {0x103u, 0x003u}) {
        Recorder& rec = NewRecorder();
        RawPeerEnd raw;
        Peer* p = Scripted(raw, rec, version);
        FileState wanted(3, 9, TJUXStringW(u"f"), false, false, 1, 4, 0);
        VirtualSocket* s = nullptr;
        ASSERT_EQ(p->requestDownload(wanted, wanted, s), ER_Success);
        Bytes payload;
        peerwire::FrameHeader h = ReadFrame(raw, payload);
        EXPECT_EQ(h.command, peerwire::kCreateSocket);
        EXPECT_EQ(peerwire::ReadU64(payload.data()), s->id());
        h = ReadFrame(raw, payload);
        EXPECT_EQ(h.command, peerwire::kDownloadRequest);
        EXPECT_EQ(payload.size() == peerwire::kShortRequestSize, version == 0x103u);
        s->release();
        p->stop();
    }
}

// The keep-alive on the fake clock: a frame at 20 s moves the first command 4 to 50 s; silence then
// sends one every 30 s.
TEST_F(PeerTest, KeepAliveFollowsSendSilence) {
    vesku::test::FakeClock clock;
    Recorder& rec = NewRecorder();
    RawPeerEnd raw;
    Peer* p = Scripted(raw, rec);
    Bytes payload;
    // Moves the clock once the keep-alive waits (its due time follows the last frame, not the wake-up).
    auto advance = [&](uint64_t ms) {
        vesku::platform::WaitForClockWaiters(1);
        clock.Advance(ms);
    };
    advance(20'000);
    EXPECT_FALSE(raw.readable(20));
    ASSERT_TRUE(p->sendMessage(0, peerwire::kDbVersion, Bytes(16).data(), 16));
    EXPECT_EQ(ReadFrame(raw, payload).command, peerwire::kDbVersion);
    advance(29'999);
    EXPECT_FALSE(raw.readable(20));
    advance(1);
    EXPECT_EQ(ReadFrame(raw, payload).command, peerwire::kKeepAlive);
    advance(29'999);
    EXPECT_FALSE(raw.readable(20));
    advance(1);
    EXPECT_EQ(ReadFrame(raw, payload).command, peerwire::kKeepAlive);
    p->stop();
}

TEST_F(PeerTest, LastReleaseDeletesOnAppThread) {
    Recorder& rec = NewRecorder();
    const int32_t before = Peer::liveSessions();
    Peer* p = new Peer(Context(kLow, rec), kHigh, nullptr);
    p->addRef();
    EXPECT_EQ(Peer::liveSessions(), before + 1);
    p->release();
    // Posted, not done in place: "APP_THREAD" has not run yet.
    EXPECT_EQ(Peer::liveSessions(), before + 1);
    m_app.start();
    m_app.post(MakeCallbackNoop(), true);
    EXPECT_EQ(Peer::liveSessions(), before);
}

// Four threads write frames of random sizes at once; the far end finds every frame whole.
TEST_F(PeerTest, ConcurrentWritersNeverInterleaveFrames) {
    Recorder& rec = NewRecorder();
    RawPeerEnd raw;
    Peer* p = Scripted(raw, rec);
    constexpr int kWriters = 4, kFrames = 40;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([p, w] {
            std::mt19937 rng(w);
            for (int i = 0; i < kFrames; ++i) {
                Bytes payload(1 + rng() % 70000, static_cast<uint8_t>(w * kFrames + i));
                EXPECT_TRUE(p->sendMessage(100 + w, 0, payload.data(), static_cast<uint32_t>(payload.size())));
            }
        });
    }
    int next[kWriters] = {};
    for (int n = 0; n < kWriters * kFrames; ++n) {
        Bytes payload;
        peerwire::FrameHeader h = ReadFrame(raw, payload);
        ASSERT_GE(h.socketId, 100u);
        ASSERT_LT(h.socketId, 100u + kWriters);
        const int w = static_cast<int>(h.socketId - 100);
        const uint8_t mark = static_cast<uint8_t>(w * kFrames + next[w]++);
        ASSERT_EQ(payload, Bytes(payload.size(), mark)) << "frame " << n;
    }
    for (std::thread& t : writers) t.join();
}

// A data frame larger than the free space arrives in pieces as the reader drains; meanwhile the
// session reads no other frame.
TEST_F(PeerTest, LargeFrameToSlowReaderHoldsTheFramesBehindIt) {
    Recorder& rec = NewRecorder();
    RawPeerEnd raw;
    Peer* p = Scripted(raw, rec);
    Bytes big(300 * 1000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i % 251);
    Bytes frames = Frame(0, 0, peerwire::EncodeU64s({5}));
    Bytes more = Frame(0, 0, peerwire::EncodeU64s({6}));
    frames.insert(frames.end(), more.begin(), more.end());
    ASSERT_TRUE(raw.write(frames));
    VirtualSocket* s5 = nullptr;
    VirtualSocket* s6 = nullptr;
    while ((s6 = p->socketForTesting(6)) == nullptr) std::this_thread::yield();
    s5 = p->socketForTesting(5);
    std::thread sender([&] {
        Bytes data = Frame(5, 0, big);
        Bytes after = Frame(6, 0, Bytes{'x'});
        data.insert(data.end(), after.begin(), after.end());
        EXPECT_TRUE(raw.write(data));
    });
    // Wait until the buffer is full: the session thread now waits for this reader.
    Bytes peek(VirtualSocket::kBufferCapacity);
    DWORD count = 0;
    while (count < VirtualSocket::kBufferCapacity)
        ASSERT_TRUE(s5->Peek(peek.data(), VirtualSocket::kBufferCapacity, &count));
    EXPECT_FALSE(s6->Available());
    Bytes got;
    while (got.size() < big.size()) {
        uint8_t buffer[50000];
        ASSERT_TRUE(s5->Read(buffer, sizeof buffer, &count));
        got.insert(got.end(), buffer, buffer + count);
    }
    EXPECT_EQ(got, big);
    uint8_t x = 0;
    ASSERT_TRUE(s6->Read(&x, 1, &count));
    EXPECT_EQ(x, 'x');
    sender.join();
    s5->release();
    s6->release();
}

// A socket's reader is woken as soon as what it waits for has come: a ReadAll all it still lacks (or
// what a full buffer holds), a Read any byte, and at a close. Each step sends only what the step's read
// waits for and sends nothing more until the read returned, so a wake-up that never came holds the
// test instead of letting it pass.
TEST_F(PeerTest, ConcurrentReadersAreWokenOnceWhatTheyWaitForHasCome) {
    constexpr uint32_t kCapacity = VirtualSocket::kBufferCapacity;
    enum Op { kReadAllOf, kReadAllSent, kReadAny, kReadAllFails };
    struct Step {
        std::vector<Bytes> sends;  // raw bytes the far end writes first
        Op op;
        uint32_t size;  // kReadAllOf, kReadAllFails: the bytes asked for; kReadAny: the buffer's size;
                        // kReadAllSent asks for all the case made and the reader has not read yet
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // `n` more bytes of socket 5's data: byte i of the stream is i % 251.
    uint32_t made = 0;
    const auto data = [&made](uint32_t n) {
        Bytes b(n);
        for (uint8_t& x : b) x = static_cast<uint8_t>(made++ % 251);
        return b;
    };
    const auto frame = [&data](uint32_t n) { return Frame(5, 0, data(n)); };
    const Bytes close = Frame(0, peerwire::kCloseSocket, peerwire::EncodeU64s({5}));
    const std::vector<std::function<Case()>> cases = {
        [&] {
            // The frame goes on after the bytes the read waits for: its end is no time to wake.
            Bytes head = Frame(5, 0, data(60000), 100000);
            return Case{"a ReadAll of the start of a frame",
                        {{{head}, kReadAllOf, 60000}, {{data(40000)}, kReadAllOf, 40000}}};
        },
        [&] {
            std::vector<Bytes> five;
            for (int i = 0; i < 5; ++i) five.push_back(frame(10000));
            return Case{"a ReadAll across frames", {{five, kReadAllOf, 50000}}};
        },
        [&] {
            // The read position stays past 0, so the buffer fills before the ReadAll has all it asks for.
            Bytes first = frame(10);
            return Case{"a ReadAll of more than a buffer holds",
                        {{{first}, kReadAny, 4}, {{frame(kCapacity + 1000)}, kReadAllSent, 0}}};
        },
        [&] { return Case{"a Read of any byte", {{{frame(1)}, kReadAny, 1000}}}; },
        [&] {
            Bytes part = frame(1000);
            return Case{"a close while a ReadAll lacks bytes", {{{part, close}, kReadAllFails, 2000}}};
        },
    };
    for (const auto& make : cases) {
        made = 0;
        const Case c = make();
        SCOPED_TRACE(c.name);
        Recorder& rec = NewRecorder();
        RawPeerEnd raw;
        Peer* p = Scripted(raw, rec);
        ASSERT_TRUE(raw.write(Frame(0, peerwire::kCreateSocket, peerwire::EncodeU64s({5}))));
        VirtualSocket* s = nullptr;
        while ((s = p->socketForTesting(5)) == nullptr) std::this_thread::yield();
        Bytes got;
        for (const Step& step : c.steps) {
            for (const Bytes& b : step.sends) ASSERT_TRUE(raw.write(b));
            const uint32_t n = step.op == kReadAllSent ? made - static_cast<uint32_t>(got.size()) : step.size;
            Bytes buffer(n);
            if (step.op == kReadAny) {
                DWORD count = 0;
                ASSERT_TRUE(s->Read(buffer.data(), n, &count));
                ASSERT_GT(count, 0u);
                got.insert(got.end(), buffer.begin(), buffer.begin() + count);
            } else {
                if (step.op == kReadAllFails) {
                    EXPECT_FALSE(s->ReadAll(buffer.data(), n));
                    continue;
                }
                ASSERT_TRUE(s->ReadAll(buffer.data(), n));
                got.insert(got.end(), buffer.begin(), buffer.begin() + n);
            }
        }
        Bytes expected(got.size());
        for (uint32_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<uint8_t>(i % 251);
        EXPECT_EQ(got, expected);
        s->release();
    }
}

// stop must not wait for a reader that no longer drains a full socket.
TEST_F(PeerTest, StopWhileDeliveryWaitsForSpace) {
    Recorder& rec = NewRecorder();
    RawPeerEnd raw;
    Peer* p = Scripted(raw, rec);
    ASSERT_TRUE(raw.write(Frame(0, 0, peerwire::EncodeU64s({5}))));
    VirtualSocket* s = nullptr;
    while ((s = p->socketForTesting(5)) == nullptr) std::this_thread::yield();
    ASSERT_TRUE(raw.write(Frame(5, 0, Bytes(VirtualSocket::kBufferCapacity + 1000))));
    Bytes peek(16);
    while (!s->Available()) std::this_thread::yield();
    DWORD count = 0;
    do {
        Bytes all(VirtualSocket::kBufferCapacity);
        ASSERT_TRUE(s->Peek(all.data(), VirtualSocket::kBufferCapacity, &count));
    } while (count < VirtualSocket::kBufferCapacity);
    p->stop();
    EXPECT_EQ(p->getState(), kPeerStateEnded);
    EXPECT_FALSE(s->Read(peek.data(), 16, &count));
    s->release();
}

TEST_F(PeerTest, FramesForUnknownSocketsKeepFrameSync) {
    Recorder& rec = NewRecorder();
    RawPeerEnd raw;
    Peer* p = Scripted(raw, rec);
    Bytes frames = Frame(99, 0, Bytes(100000, 7));
    for (const Bytes& f : {Frame(0, 1, peerwire::EncodeU64s({98})), Frame(0, 0, peerwire::EncodeU64s({5})),
                           Frame(5, 0, Bytes{'o', 'k'}), Frame(0, 1, peerwire::EncodeU64s({5}))}) {
        frames.insert(frames.end(), f.begin(), f.end());
    }
    VirtualSocket* s = nullptr;
    ASSERT_TRUE(raw.write(Frame(0, 0, peerwire::EncodeU64s({5}))));
    while ((s = p->socketForTesting(5)) == nullptr) std::this_thread::yield();
    // 5 exists now, so the second create for it would end the session: send the rest without it.
    frames.erase(frames.begin() + 100014 + 22, frames.begin() + 100014 + 44);
    ASSERT_TRUE(raw.write(frames));
    Bytes got(4);
    DWORD count = 0;
    ASSERT_TRUE(s->Read(got.data(), 4, &count));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(got[0], 'o');
    ASSERT_TRUE(s->Read(got.data(), 4, &count));
    EXPECT_EQ(count, 0u);  // command 1: end of stream
    EXPECT_EQ(p->getState(), kPeerStateConnected);
    s->release();
}

TEST_F(PeerTest, WriteFailureAbortsTheSocket) {
    vesku::test::RecordingErrorCounter errors;
    Recorder& rec = NewRecorder();
    RawPeerEnd raw;
    Peer* p = Make(Context(kLow, rec), kHigh, raw.takeStream());  // no handshake: every send fails
    VirtualSocket* s = new VirtualSocket(*p, kHigh, 3);
    DWORD written = 0;
    EXPECT_FALSE(s->Write("abc", 3, &written));
    EXPECT_EQ(s->GetLastError(), JUX_E_STREAM_ABORTED);
    // The data frame, then the abort's command 1: both refused and counted.
    EXPECT_EQ(errors.ErrorCount(kErrorPeerNotConnected), 2);
    EXPECT_FALSE(s->Write("abc", 3, &written));
    EXPECT_EQ(errors.ErrorCount(kErrorPeerNotConnected), 2);
    s->release();
}

TEST_F(PeerTest, WaitAvailableOnTheFakeClock) {
    vesku::test::FakeClock clock;
    Recorder& rec = NewRecorder();
    Peer* p = Make(Context(kLow, rec), kHigh, nullptr);
    VirtualSocket* s = new VirtualSocket(*p, kHigh, 3);
    bool answer = true;
    std::thread waiter([&] { answer = s->WaitAvailable(1000); });
    vesku::platform::WaitForClockWaiters(1);
    clock.Advance(1000);
    waiter.join();
    EXPECT_FALSE(answer);  // time-out

    CJUXMemoryStream data;
    data.SetReadData("abc", 3);
    uint32_t left = 1;
    EXPECT_TRUE(s->receiveData(data, 3, left));
    EXPECT_EQ(left, 0u);
    EXPECT_TRUE(s->WaitAvailable(1000));  // data

    VirtualSocket* failed = new VirtualSocket(*p, kHigh, 4);
    failed->Abort(nullptr);
    EXPECT_TRUE(failed->WaitAvailable(1000));  // an error answers at once
    failed->release();
    s->release();
}

TEST_F(TwoSessions, CloseEchoLeavesTheIdInNeitherTable) {
    Connect();
    VirtualSocket* s = a->openVirtualSocket();
    ASSERT_NE(s, nullptr);
    VirtualSocket* far = nullptr;
    while ((far = b->socketForTesting(s->id())) == nullptr) std::this_thread::yield();
    far->release();
    a->removeVirtualSocket(s);
    while (b->socketCountForTesting() != 0) std::this_thread::yield();
    // b's echo reaches a, which no longer holds the id: a's table stays empty and the session goes on.
    EXPECT_EQ(a->socketCountForTesting(), 0u);
    VirtualSocket* again = a->openVirtualSocket();
    ASSERT_NE(again, nullptr);
    a->removeVirtualSocket(again);
    again->release();
    s->release();
    EXPECT_EQ(a->getState(), kPeerStateConnected);
}

TEST_F(PeerTest, ReplaceStreamStartsOverAtNew) {
    Recorder& rec = NewRecorder();
    RawPeerEnd raw;
    Peer* p = Scripted(raw, rec);
    RawPeerEnd second;
    ASSERT_TRUE(p->replaceStream(second.takeStream()));
    EXPECT_EQ(p->getState(), kPeerStateNew);
    EXPECT_FALSE(p->replaceStream(nullptr));
    ASSERT_TRUE(second.write(Handshake(4, 0x103)));
    EXPECT_TRUE(p->handshake());
    EXPECT_TRUE(p->start());
    Bytes hs, payload;
    ASSERT_TRUE(second.read(8, hs));
    EXPECT_TRUE(p->sendMessage(0, peerwire::kKeepAlive, nullptr, 0));
    EXPECT_EQ(ReadFrame(second, payload).command, peerwire::kKeepAlive);
}

struct DropSink {
    std::atomic<int> count{0};
    std::atomic<uint64_t> client{0};
    void onDropped(const ClientConnectionDroppedEvent& e) {
        client = e.clientId;
        ++count;
    }
};

TEST_F(PeerTest, LostStreamFiresClientConnectionDropped) {
    EventManager events;
    ManagedThread listener{TJUXStringA("Listener")};
    listener.start();
    DropSink sink;
    const int32_t id = events.AddListener(&listener, &sink, &DropSink::onDropped);
    Recorder& rec = NewRecorder();
    RawPeerEnd raw;
    PeerContext c = Context(kLow, rec);
    c.events = &events;
    Peer* p = Make(c, kHigh, raw.takeStream());
    ASSERT_TRUE(raw.write(Handshake(4, 0x103)));
    ASSERT_TRUE(p->handshake());
    ASSERT_TRUE(p->start());
    raw.close();
    rec.waitEnded();
    p->stop();  // joins the session thread, which fired before it ended
    listener.post(MakeCallbackNoop(), true);
    EXPECT_EQ(sink.count.load(), 1);
    EXPECT_EQ(sink.client.load(), kHigh);
    events.RemoveListener<ClientConnectionDroppedEvent>(id);
    listener.stop(kWaitForever);
}

// Another computer records a change it got from this one as held for good. A change the state database
// has not committed yet would be taken back by a crash, and the number it carried given to a later
// change the other computer then never asks for: a window hands out committed changes only.
TEST(DatabasePeerEntriesTest, AWindowHandsOutOnlyChangesACrashCannotTakeBack) {
    using Window = std::function<void(DatabasePeerEntries&, std::vector<FileState>&)>;
    const std::vector<std::pair<const char*, Window>> forms = {
        {"entries", [](DatabasePeerEntries& e, std::vector<FileState>& out) { e.getEntriesNewerThan(7, 0, 200, out); }},
        {"entries with count",
         [](DatabasePeerEntries& e, std::vector<FileState>& out) {
             uint64_t count = 0, bytes = 0;
             e.getEntriesNewerThanWithCount(7, 0, 200, out, count, bytes);
         }},
    };
    for (const auto& [name, window] : forms) {
        SCOPED_TRACE(name);
        vesku::test::TempDir dir;
        const std::string path = (dir / "vesku.db").string();
        vesku::test::FakeClock clock;  // never advanced: no periodic commit happens
        DatabaseSerialization db(TJUXStringW(vesku::test::Wide(path).c_str()));
        ASSERT_TRUE(db.open());
        vesku::platform::WaitForClockWaiters(1);  // the transaction thread holds its open transaction
        ShareInfo share(7, TJUXStringW(u"Work"), TJUXStringW(u"/home/ann/Work"), kShareUpToDate, true, false);
        share.LocalClientId = 1;
        db.insertShare(share);
        FileState state(0, 7, TJUXStringW(u"a.txt"), false, false, 5, 0, 133000000000000000ULL);
        state.versionVector = VersionVector({{1, 1}});
        db.insertFileEntry(state);
        db.updateFileState(state);
        vesku::test::RawDatabase other(path, true);
        ASSERT_TRUE(other.ok());
        ASSERT_EQ(other.value("SELECT COUNT(*) FROM FileEntries;"), "0");  // still uncommitted

        DatabasePeerEntries entries(db);
        std::vector<FileState> out;
        window(entries, out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(other.value("SELECT COUNT(*) FROM FileEntries;"), "1");
        db.close();
    }
}

}  // namespace
