// Directory watching: tells the directory checker which folders to look at.
//
// What it owns: DirWatchManager (owned by the checker) owns the one DirWatchProcessorImpl and the
// detectors; each DirWatchDetectorImpl serves up to 63 shares on its own thread, one change handle
// (platform/files/dir_changes.h) and one event per share, and hands copies of completed reads
// (NotificationBuffer) to the processor, which turns each record into a normal check of the folder
// holding the changed item (its nearest existing ancestor when gone) and an overflowed read into a
// recursive check of the share.
//
// A share's watch record moves through these states:
//   waiting  - offered to the detector, opened on its next pass
//   watched  - change handle open, a read armed
//   parked   - not watched: its folder cannot be reached, or its watches failed again within a
//              minute; looked at again (and checked fully) every 5 minutes on the engine clock
//   removing - waiting to be closed on the detector's next pass
// A watched share whose tree is only partly watched (the kernel's watch limit) is checked fully
// and its missing watches retried every 5 minutes until all are in place.
//
// The share is left (IFSShareLeaver) only when its folder is really gone (folder_presence.h); an
// unreachable folder is never taken for one its user emptied. A failed read or a broken table
// rebuilds the detector's watches and checks every share it serves fully, so no share stays
// unwatched unnoticed.
//
// IFSShareLeaver::LeaveShare is called on a detector's thread and must not wait for directory
// watching (the application posts the leave to its own thread): the manager may be waiting for that
// detector under its lock.
//
// Threads: "DirWatchDetector" (one per detector), "DirWatchProcessor"; registration from the checker's
// threads. Locks: the manager's lock, then a detector's lock (its sets, maps and stop flag); the
// processor's lock guards its queue only. Nothing calls out (leaving, queueing tasks) under a
// detector's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "engine/sync/dir_checker.h"
#include "engine/state/folder_presence.h"
#include "engine/sync/sync_seams.h"
#include "platform/base/types.h"
#include "runtime/text/ref_string.h"
#include "runtime/system/thread.h"

class CFSShareCollection;

// Error counter codes of directory watching.
inline constexpr int32_t kDirWatchResultFailed = 0x800;
inline constexpr int32_t kDirWatchReadFailed = 0x801;
inline constexpr int32_t kDirWatchEventWithoutRecord = 0x802;
inline constexpr int32_t kDirWatchInvalidEvent = 0x803;
inline constexpr int32_t kDirWatchShareNotFound = 0x804;

// How long a parked or partly watched share waits for its next look.
inline constexpr uint64_t kDirWatchRetryMs = 5 * 60 * 1000;
// A share failing again within this time after its watches were rebuilt is parked.
inline constexpr uint64_t kDirWatchRefailMs = 60 * 1000;

// A completed read's records, copied at their exact length (0: the records overflowed).
struct NotificationBuffer {
    uint64_t shareId = 0;
    uint32_t length = 0;
    std::unique_ptr<uint8_t[]> bytes;
};

// The watch of one share (owned by its detector).
class DirWatchHandleImpl {
public:
    static constexpr uint32_t kBufferSize = 4096;

    explicit DirWatchHandleImpl(uint64_t shareId);
    ~DirWatchHandleImpl();
    DirWatchHandleImpl(const DirWatchHandleImpl&) = delete;
    DirWatchHandleImpl& operator=(const DirWatchHandleImpl&) = delete;

    enum class OpenResult { kOpened, kNoFolder, kFailed };
    // Looks the folder up and opens its change handle and event; remembers the folder's identity.
    OpenResult open(CFSShareCollection& shares);
    // Arms the next read; false with the last error on failure.
    bool read();
    void close();

    uint64_t shareId = 0;
    TJUXStringW root;
    uint32_t length = kBufferSize;
    std::unique_ptr<uint8_t[]> buffer;
    HANDLE handle;
    HANDLE event = nullptr;
    FSFolderIdentity identity;
    bool identityKnown = false;
    // Parked, or partly watched: when to look again (0: never).
    uint64_t nextLookMs = 0;
    bool parked = false;
    long unwatched = 0;
    // When its watches were last rebuilt after a failure it caused (0: never).
    uint64_t lastFailureMs = 0;
};

class DirWatchProcessorImpl : public CJUXThread {
public:
    DirWatchProcessorImpl(CFSShareCollection& shares, IFSCheckTaskSink& checks);
    ~DirWatchProcessorImpl() override;

    void Run() override;
    void queueBuffer(NotificationBuffer buffer);
    void signalStop();
    // Turns one buffer into check tasks (the thread's work; tests call it directly).
    void processBuffer(const NotificationBuffer& buffer);

private:
    void resolveLongPath(uint64_t shareId, const std::u16string& root, const std::u16string& name);

    CFSShareCollection& m_shares;
    IFSCheckTaskSink& m_checks;
    std::mutex m_lock;
    HANDLE m_stopEvent;
    HANDLE m_workEvent;
    std::deque<NotificationBuffer> m_queue;
};

class DirWatchDetectorImpl : public CJUXThread {
public:
    // A detector serves this many shares: the wait takes 64 handles, one is the wake event.
    static constexpr size_t kMaxShares = 63;

    DirWatchDetectorImpl(CFSShareCollection& shares, DirWatchProcessorImpl& processor, IFSCheckTaskSink& checks,
                         IFSShareLeaver& leaver);
    ~DirWatchDetectorImpl() override;

    void Run() override;
    bool addShare(uint64_t shareId);
    bool removeShare(uint64_t shareId);
    bool hasShare(uint64_t shareId);
    bool isEmpty();
    void signalStop();

    // Test views.
    size_t watchedCountForTesting();
    // Looks taken at parked or partly watched shares so far.
    uint64_t looksForTesting() const { return m_looks.load(); }
    // The clock reading the thread waits for now (kNoDeadline: only a signal ends the wait; 0: not
    // waiting yet).
    uint64_t waitingUntilForTesting() const { return m_waitingUntil.load(); }

private:
    // Calls made after the lock is released.
    struct Outcalls {
        std::vector<uint64_t> leave;
        std::vector<CheckTask> checks;
    };

    void processRemovals();
    void processAdditions(Outcalls& out);
    void lookAgain(uint64_t now, Outcalls& out);
    // Opens (or reopens) a record; parks it when its folder cannot be watched.
    bool openRecord(DirWatchHandleImpl& record, Outcalls& out);
    void park(DirWatchHandleImpl& record, const char16_t* why);
    void closeRecord(DirWatchHandleImpl& record);
    void noteUnwatched(DirWatchHandleImpl& record, Outcalls& out);
    // After a failure of the wait, a read or the tables: every watch is rebuilt and checked fully.
    void rebuild(uint64_t failingShare, Outcalls& out);
    void handleSignal(DirWatchHandleImpl& record, Outcalls& out);
    uint64_t nextLook() const;

    CFSShareCollection& m_shares;
    DirWatchProcessorImpl& m_processor;
    IFSCheckTaskSink& m_checks;
    IFSShareLeaver& m_leaver;
    std::mutex m_lock;
    std::map<HANDLE, DirWatchHandleImpl*> m_byEvent;
    std::vector<HANDLE> m_handles;  // [0]: the wake event
    std::map<uint64_t, std::unique_ptr<DirWatchHandleImpl>> m_watched;
    std::set<uint64_t> m_toAdd;
    std::set<uint64_t> m_toRemove;
    bool m_stop = false;
    std::atomic<uint64_t> m_looks{0};
    std::atomic<uint64_t> m_waitingUntil{0};
};

class DirWatchManager : public IFSDirWatchManager {
public:
    // Not owned: every reference outlives the manager.
    DirWatchManager(CFSShareCollection& shares, IFSCheckTaskSink& checks, IFSShareLeaver& leaver);
    ~DirWatchManager() override;

    void start() override;
    bool addShare(uint64_t shareId) override;
    void removeShare(uint64_t shareId) override;
    void signalStop() override;
    void join() override;

    size_t detectorCountForTesting();
    uint64_t looksForTesting();
    // The first detector's wait (0 without one).
    uint64_t waitingUntilForTesting();
    DirWatchProcessorImpl& processorForTesting() { return *m_processor; }

private:
    CFSShareCollection& m_shares;
    IFSCheckTaskSink& m_checks;
    IFSShareLeaver& m_leaver;
    std::mutex m_lock;
    std::vector<std::unique_ptr<DirWatchDetectorImpl>> m_detectors;
    std::unique_ptr<DirWatchProcessorImpl> m_processor;
};
