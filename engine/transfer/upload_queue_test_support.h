// The peer tests' doubles: an upload queue whose every job runs at once on a thread of its own, as the
// real queue's workers would run it (finish() ends them and deletes them); a queue forwarding to it; and
// two linked sessions of one process, one asking for files and one serving them; and the pieces such
// sessions are made of (a stream counting what its session writes, the handshake of both ends, the
// serving side's job sending one file).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/framework/callback.h"
#include "engine/framework/managed_thread.h"
#include "engine/sync/storage_peer_seams.h"
#include "engine/transfer/peer.h"
#include "engine/transfer/peer_file_transfer.h"
#include "engine/transfer/virtual_socket.h"
#include "runtime/io/stream.h"
#include "tests/support/socket_pair.h"

namespace vesku::test {

class ThreadedUploadQueue : public IFSUploadQueue {
public:
    ~ThreadedUploadQueue() override { finish(); }
    void start() override {}
    void stop() override {}
    void addJob(std::unique_ptr<IFSUploadJob> job) override {
        std::lock_guard lock(m_lock);
        IFSUploadJob* raw = job.get();
        m_jobs.push_back(std::move(job));
        m_threads.emplace_back([raw] { raw->run(); });
    }
    void dropJobs(uint64_t) override {}
    void removeFileJobs(uint64_t, const TJUXStringW&) override {}
    void suspendShare(uint64_t) override {}
    void resumeShare(uint64_t) override {}
    uint64_t releaseWaitingJobs(uint64_t) override { return 0; }
    void getShareTotals(uint64_t, std::set<uint64_t>&, uint64_t&, uint64_t&) override {}

    // Waits for every job (aborting them first when asked) and deletes them.
    void finish(bool abortFirst = false) {
        std::vector<std::thread> threads;
        std::vector<std::unique_ptr<IFSUploadJob>> jobs;
        {
            std::lock_guard lock(m_lock);
            threads.swap(m_threads);
            jobs.swap(m_jobs);
        }
        if (abortFirst) {
            for (auto& job : jobs) job->abort();
        }
        for (std::thread& t : threads) t.join();
    }
    // The job given last, as the type the test made it; null before any.
    template <typename Job>
    Job* last() {
        std::lock_guard lock(m_lock);
        return m_jobs.empty() ? nullptr : static_cast<Job*>(m_jobs.back().get());
    }

private:
    std::mutex m_lock;
    std::vector<std::thread> m_threads;
    std::vector<std::unique_ptr<IFSUploadJob>> m_jobs;
};

// A session's own queue handing every job to a ThreadedUploadQueue that outlives the session.
class ForwardingUploadQueue : public IFSUploadQueue {
public:
    explicit ForwardingUploadQueue(ThreadedUploadQueue& to) : m_to(to) {}
    void start() override {}
    void stop() override {}
    void addJob(std::unique_ptr<IFSUploadJob> job) override { m_to.addJob(std::move(job)); }
    void dropJobs(uint64_t) override {}
    void removeFileJobs(uint64_t, const TJUXStringW&) override {}
    void suspendShare(uint64_t) override {}
    void resumeShare(uint64_t) override {}
    uint64_t releaseWaitingJobs(uint64_t) override { return 0; }
    void getShareTotals(uint64_t, std::set<uint64_t>&, uint64_t&, uint64_t&) override {}

private:
    ThreadedUploadQueue& m_to;
};

// A session's stream that counts the bytes the session puts on the connection.
class CountingStream : public CJUXFilterStream {
public:
    explicit CountingStream(CJUXStream* inner) : CJUXFilterStream(inner, /*ownsInner=*/true) {}
    bool Write(const void* buffer, DWORD size, DWORD* count) override {
        const bool ok = CJUXFilterStream::Write(buffer, size, count);
        written.fetch_add(*count, std::memory_order_relaxed);
        return ok;
    }
    std::atomic<uint64_t> written{0};
};

// Runs the handshakes of both ends of one connection at once (each waits for the other's), then starts
// both sessions; true when all four succeeded.
inline bool HandshakeAndStart(Peer& down, Peer& up) {
    bool upShook = false;
    std::thread other([&] { upShook = up.handshake(); });
    const bool downShook = down.handshake();
    other.join();
    return downShook && upShook && down.start() && up.start();
}

// The serving computer's upload job for a request: sends the one file `file` (of `size` bytes) through the
// per-file transfer to `requester`, whatever the request named; closes the socket when done, as the queue's
// deletion of a real job after its run does.
class ServeFileJob : public IFSUploadJob {
public:
    ServeFileJob(VirtualSocket* socket, const FileState& state, FSSharePath file, uint64_t size, uint64_t requester,
                 const char16_t* user = u"up")
        : m_socket(socket),
          m_state(state),
          m_file(std::move(file)),
          m_size(size),
          m_requester(requester),
          m_user(user) {}
    ~ServeFileJob() override {
        m_socket->peer().removeVirtualSocket(m_socket);
        m_socket->release();
    }
    const FileState& fileState() const override { return m_state; }
    bool run() override {
        const bool sent = CFSFileTransfer::SendFile(m_socket, m_transfer, m_file, m_size, m_requester,
                                                    TJUXStringW(m_user)) == ER_Success;
        m_socket->peer().removeVirtualSocket(m_socket);
        return sent;
    }
    void abort() override {
        m_transfer.abort(true);
        m_socket->Abort(u"test");
    }

private:
    VirtualSocket* m_socket;
    FileState m_state;
    FSSharePath m_file;
    uint64_t m_size;
    uint64_t m_requester;
    const char16_t* m_user;
    CFSFileTransfer m_transfer{nullptr};
};

// Every share's member with rights 2, and no file rows.
class MemberEntries : public IPeerEntries {
public:
    bool getFileEntryById(uint64_t, FileState&) override { return false; }
    bool getFileEntryByPath(uint64_t, const TJUXStringW&, FileState&) override { return false; }
    bool getShareAccessRights(uint64_t, uint64_t, int32_t& rights) override {
        rights = 2;
        return true;
    }
};

// Two sessions over a stream pair: `down` (client `downId`) asks, `up` (client `upId`) serves each
// download request with the job `makeJob` makes, run on queue(). The sessions run once started() is
// true; the destructor ends the jobs (aborting them), then the sessions.
class LinkedPeers {
public:
    using JobMaker = std::function<std::unique_ptr<IFSUploadJob>(VirtualSocket* socket, const FileState& state)>;

    LinkedPeers(uint64_t downId, uint64_t upId, JobMaker makeJob) : m_makeJob(std::move(makeJob)) {
        StreamPair pair = MakeStreamPair();
        m_down = Session(downId, upId, pair.first, false);
        m_up = Session(upId, downId, pair.second, true);
        m_started = HandshakeAndStart(*m_down, *m_up);
    }
    ~LinkedPeers() {
        m_queue.finish(/*abortFirst=*/true);
        for (Peer* p : {m_down, m_up}) {
            p->stop();
            p->release();
        }
        // The last release deletes a session on its application thread.
        m_app.start();
        m_app.post(MakeCallback([] {}), true);
        m_app.stop(kWaitForever);
    }
    LinkedPeers(const LinkedPeers&) = delete;
    LinkedPeers& operator=(const LinkedPeers&) = delete;

    bool started() const { return m_started; }
    Peer& down() { return *m_down; }
    ThreadedUploadQueue& queue() { return m_queue; }

private:
    Peer* Session(uint64_t own, uint64_t other, CJUXStream* stream, bool uploads) {
        PeerContext c;
        c.ownClientId = own;
        c.appThread = &m_app;
        c.entries = &m_entries;
        c.socketIdCounter = uploads ? &m_upCounter : &m_downCounter;
        if (uploads) {
            c.makeUploadQueue = [this](uint64_t) {
                return std::unique_ptr<IFSUploadQueue>(std::make_unique<ForwardingUploadQueue>(m_queue));
            };
            c.makeUploadJob = [this](Peer&, VirtualSocket* socket, const FileState& state, bool) {
                return m_makeJob(socket, state);
            };
        }
        Peer* p = new Peer(c, other, stream);
        p->addRef();
        return p;
    }

    JobMaker m_makeJob;
    ManagedThread m_app{TJUXStringA("APP_THREAD")};
    MemberEntries m_entries;
    ThreadedUploadQueue m_queue;
    std::atomic<uint32_t> m_upCounter{0}, m_downCounter{0};
    Peer* m_down = nullptr;
    Peer* m_up = nullptr;
    bool m_started = false;
};

}  // namespace vesku::test
