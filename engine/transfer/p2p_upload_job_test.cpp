/*
 * Checks the refusals of P2PUploadJob end to end, with two sessions joined by a socket pair in one
 * process. The lower client id downloads and the higher one serves, building its job through the
 * context's factories. Each test changes the state or the request, calls Download and compares the
 * result code that the downloading side derives from the refusal flag.
 */
#include "engine/transfer/p2p_upload_job.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/framework/callback.h"
#include "engine/framework/managed_thread.h"
#include "engine/transfer/peer.h"
#include "engine/transfer/upload_queue_test_support.h"
#include "engine/transfer/virtual_socket.h"
#include "tests/support/socket_pair.h"

namespace {

constexpr uint64_t kLow = 10;
constexpr uint64_t kHigh = 20;
constexpr uint64_t kShare = 9;

// Stands in for the file database with a single row. A lookup that does not match it returns false
// and leaves the output untouched.
class Entries : public IPeerEntries {
public:
    bool getFileEntryById(uint64_t entryId, FileState& state) override {
        if (entryId != row.entryId) return false;
        state = row;
        return true;
    }
    bool getFileEntryByPath(uint64_t shareId, const TJUXStringW& path, FileState& state) override {
        if (shareId != row.shareId || !(path == row.path)) return false;
        state = row;
        return true;
    }
    bool getShareAccessRights(uint64_t, uint64_t, int32_t& rights) override {
        rights = 2;
        return true;
    }
    FileState row{7, kShare, TJUXStringW(u"f.txt"), false, false, 10, 4, 0};
};

using ThreadQueue = vesku::test::ThreadedUploadQueue;

// Two sessions over a socket pair; the higher side serves download requests with P2PUploadJob.
class P2PUploadJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        vesku::test::StreamPair pair = vesku::test::MakeStreamPair();
        m_down = Make(Context(kLow, false), kHigh, pair.first);
        m_up = Make(Context(kHigh, true), kLow, pair.second);
        // The two ends shake hands with each other, so they run at the same time; one after the
        // other on this thread, the first could wait for a peer that has not begun.
        std::thread other([&] { EXPECT_TRUE(m_up->handshake()); });
        EXPECT_TRUE(m_down->handshake());
        other.join();
        ASSERT_TRUE(m_down->start());
        ASSERT_TRUE(m_up->start());
    }
    // The queue is finished first, while the session owning it is still alive, and only then are
    // both sessions stopped and released. The application thread starts only here, so work posted
    // to it does not run during the test body.
    void TearDown() override {
        if (m_queue != nullptr) m_queue->finish();
        for (Peer* p : {m_down, m_up}) {
            p->stop();
            p->release();
        }
        m_app.start();
        m_app.post(MakeCallback([] {}), true);
        m_app.stop(kWaitForever);
    }

    PeerContext Context(uint64_t own, bool uploads) {
        PeerContext c;
        c.ownClientId = own;
        c.appThread = &m_app;
        c.entries = &m_entries;
        c.socketIdCounter = own == kLow ? &m_counterLow : &m_counterHigh;
        if (uploads) {
            c.makeUploadQueue = [this](uint64_t) {
                auto queue = std::make_unique<ThreadQueue>();
                // Keeps a plain pointer for TearDown before ownership moves to the session.
                m_queue = queue.get();
                return std::unique_ptr<IFSUploadQueue>(std::move(queue));
            };
            c.makeUploadJob = [this](Peer&, VirtualSocket* socket, const FileState& state, bool obsolete) {
                // The lambda reads m_joined when the job runs, not when it is made, and ignores
                // the share id, so a test must set the flag before calling Download.
                return std::unique_ptr<IFSUploadJob>(std::make_unique<P2PUploadJob>(
                    nullptr, socket, state, obsolete, [this](uint64_t) { return m_joined; }));
            };
        }
        return c;
    }
    Peer* Make(const PeerContext& c, uint64_t client, CJUXStream* stream) {
        Peer* p = new Peer(c, client, stream);
        // This reference is the one TearDown releases.
        p->addRef();
        return p;
    }

    // Requests the entry and runs the downloading side of the transfer over the request's socket.
    ResultCode Download(const FileState& wanted) {
        VirtualSocket* socket = nullptr;
        EXPECT_EQ(m_down->requestDownload(wanted, wanted, socket), ER_Success);
        CFSFileTransfer transfer(nullptr);
        PeerReceiveTarget target;
        target.expectedSize = wanted.size;
        uint8_t digest[32];
        const ResultCode result = CFSFileTransfer::ReceiveFile(socket, transfer, target, digest);
        // Same order as in the job's destructor: out of the session first, then the reference
        // goes.
        m_down->removeVirtualSocket(socket);
        socket->release();
        return result;
    }

    ManagedThread m_app{TJUXStringA("APP_THREAD")};
    Entries m_entries;
    std::atomic<uint32_t> m_counterLow{0};
    std::atomic<uint32_t> m_counterHigh{0};
    ThreadQueue* m_queue = nullptr;
    bool m_joined = true;
    Peer* m_down = nullptr;
    Peer* m_up = nullptr;
};

// The file is missing from disk here too, yet the answer is flag 3 and not flag 0, because run
// tests membership before consistency.
TEST_F(P2PUploadJobTest, AHostThatLeftTheShareAnswersNotAMember) {
    m_joined = false;
    EXPECT_EQ(Download(m_entries.row), ER_ClientIsNotJoinedToShare);
}

TEST_F(P2PUploadJobTest, AnObsoleteRequestIsNotAvailable) {
    // Only dbVersion differs from the stored row, so the lookup by id or path still finds the
    // entry.
    FileState older = m_entries.row;
    older.dbVersion = 3;  // the row has moved on since the window that named it
    EXPECT_EQ(Download(older), ER_FileNotAvailable);
}

TEST_F(P2PUploadJobTest, AFileThatDisagreesWithItsRowIsNotAvailable) {
    // No share folder holds the row's file: the consistency check fails.
    EXPECT_EQ(Download(m_entries.row), ER_FileNotAvailable);
}

}  // namespace
