// Peer: the session with one other computer of the account (the "client"). It owns the connection
// stream the transport handed over, shakes hands, then reads frames on its own thread until the
// stream fails or the session is stopped. Over the one stream ride the virtual sockets of the file
// transfers (virtual_socket.h), the window exchange (commands 2, 3 and 6, peer_window.cpp),
// download requests (command 5, which become upload jobs on the session's own upload queue) and the
// keep-alive (command 4). Wire format: docs/formats/peer-session.md (encoders in peer_wire.h).
//
// Session states: 3 new or stream just replaced -> 1 connected (handshake passed) -> 4 loop ended
// with an error or session stopped, or 5 loop left after a stop request; 3 -> 6 protocol major
// version differs. replaceStream goes back to 3 from any state.
//
// Threads:
// - "Peer" (this object's thread): the only reader of the stream; runs the read loop, delivers data
//   frames into virtual sockets, decodes control commands and runs their handlers.
// - "KeepAlive" (KeepAliveTimer): sends command 4 once 30000 ms passed since this side's last frame.
// - every caller of sendMessage (engine threads requesting downloads, upload jobs writing through
//   their sockets, the window exchange, the keep-alive): serialized by the session lock, held for a
//   whole frame write, so frames never interleave.
// - "APP_THREAD": the last release posts the deletion there; the destructor never runs on the
//   session's own thread (it joins it).
// Locks, outermost first: socket table -> session (command 0 is sent under the table lock); window
// -> change manager (and its scheduler) and window -> session (the window exchange); progress ->
// session never (the progress lock is left before a window goes out); window and progress never
// together. A socket's buffer lock is a leaf: never held with the session lock
// nor while waiting.
// References (atomic count): one for the owner's table (Network), one per VirtualSocket (held for
// the socket's life), one for the KeepAliveTimer while it exists.
//
// Peers are outside input: every length and count is bounded before use (peer_wire.h), no
// allocation follows a length the peer sent (data frames stream into a socket's buffer, dropped
// payloads go through one 64 KiB scratch buffer), a download request is served only for a share
// in which the client holds rights 2, and a window is applied only when the client holds rights 2 in
// its share and every entry belongs to that share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "engine/state/file_state.h"
#include "engine/sync/storage_peer_seams.h"
#include "engine/transfer/peer_wire.h"
#include "runtime/io/stream.h"
#include "runtime/system/thread.h"
#include "runtime/text/ref_string.h"

class DatabaseSerialization;
class EventManager;
class IFSDatabaseVersionTracker;
class IManagedThread;
class KeepAliveTimer;
class Peer;
class VirtualSocket;

// Error counters.
inline constexpr int32_t kErrorPeerNullStream = 0x1100;
inline constexpr int32_t kErrorPeerWriteFailed = 0x1101;
inline constexpr int32_t kErrorPeerNotConnected = 0x1102;
inline constexpr int32_t kErrorPeerProtocolMismatch = 0x1103;
inline constexpr int32_t kErrorPeerWindowSend = 0x1104;
inline constexpr int32_t kErrorPeerRequestSend = 0x1105;
inline constexpr int32_t kErrorPeerSocketCreate = 0x1106;
inline constexpr int32_t kErrorPeerHeaderRead = 0x1107;
inline constexpr int32_t kErrorPeerWindowRequestFinished = 0x1108;
inline constexpr int32_t kErrorPeerDbVersionRead = 0x1109;
inline constexpr int32_t kErrorPeerWindowRead = 0x110A;
inline constexpr int32_t kErrorPeerCreateSocketRead = 0x110B;
inline constexpr int32_t kErrorPeerCloseSocketRead = 0x110C;
inline constexpr int32_t kErrorPeerRequestRead = 0x110D;
inline constexpr int32_t kErrorPeerRequestSocketMissing = 0x110E;
inline constexpr int32_t kErrorPeerHandshakeSend = 0x110F;
inline constexpr int32_t kErrorPeerHandshakeRead = 0x1110;

// The transfer flag an uploader sends when the requester may not have the file's share.
inline constexpr uint8_t kTransferFlagNotMember = 3;

// Session states.
inline constexpr uint32_t kPeerStateConnected = 1;
inline constexpr uint32_t kPeerStateNew = 3;
inline constexpr uint32_t kPeerStateEnded = 4;
inline constexpr uint32_t kPeerStateStopped = 5;
inline constexpr uint32_t kPeerStateMismatch = 6;

// The window exchange's side of the read loop (commands 2, 3 and 6), called on the session thread
// with payloads already length-checked and decoded.
class IPeerCommands {
public:
    virtual ~IPeerCommands() = default;
    virtual void onDbVersion(Peer& peer, uint64_t shareId, uint64_t dbVersion) = 0;
    virtual void onWindow(Peer& peer, peerwire::Window& window) = 0;
    virtual void onDownloadStatus(Peer& peer, uint64_t shareId, uint64_t count, uint64_t bytes) = 0;
};

// The state database as a session reads it: the rows a download request names, the client's rights
// in a share and the windows of the exchange. DatabasePeerEntries is the real one.
class IPeerEntries {
public:
    virtual ~IPeerEntries() = default;
    virtual bool getFileEntryById(uint64_t entryId, FileState& state) = 0;
    virtual bool getFileEntryByPath(uint64_t shareId, const TJUXStringW& path, FileState& state) = 0;
    virtual bool getShareAccessRights(uint64_t clientId, uint64_t shareId, int32_t& rights) = 0;
    // At most `limit` entries of the share above the version in version order; the second form also
    // counts the live files above it and sums their sizes.
    virtual void getEntriesNewerThan(uint64_t, uint64_t, uint32_t, std::vector<FileState>& entries) { entries.clear(); }
    virtual void getEntriesNewerThanWithCount(uint64_t shareId, uint64_t dbVersion, uint32_t limit,
                                              std::vector<FileState>& entries, uint64_t& count, uint64_t& bytes) {
        getEntriesNewerThan(shareId, dbVersion, limit, entries);
        count = bytes = 0;
    }
};

class DatabasePeerEntries : public IPeerEntries {
public:
    explicit DatabasePeerEntries(DatabaseSerialization& database) : m_database(database) {}
    bool getFileEntryById(uint64_t entryId, FileState& state) override;
    bool getFileEntryByPath(uint64_t shareId, const TJUXStringW& path, FileState& state) override;
    bool getShareAccessRights(uint64_t clientId, uint64_t shareId, int32_t& rights) override;
    void getEntriesNewerThan(uint64_t shareId, uint64_t dbVersion, uint32_t limit,
                             std::vector<FileState>& entries) override;
    void getEntriesNewerThanWithCount(uint64_t shareId, uint64_t dbVersion, uint32_t limit,
                                      std::vector<FileState>& entries, uint64_t& count, uint64_t& bytes) override;

private:
    DatabaseSerialization& m_database;
};

// What a session reaches of the engine; given at construction, so tests run two sessions in one
// process with their own databases and doubles. Pointers are not owned and outlive the session.
struct PeerContext {
    uint64_t ownClientId = 0;
    IPeerEntries* entries = nullptr;      // null: every download request is answered "not available"
    EventManager* events = nullptr;       // ClientConnectionDroppedEvent; null: none fired
    IManagedThread* appThread = nullptr;  // "APP_THREAD": where the last release deletes (required)
    // Commands 2, 3 and 6; null: the session's own window exchange (below) handles them.
    IPeerCommands* commands = nullptr;
    // The window exchange's services; a missing one is skipped (no share is joined without
    // isShareJoined, so no window is served).
    std::function<bool(uint64_t shareId)> isShareJoined;     // the share is here in state 2 or 3
    std::function<TJUXStringW(uint64_t shareId)> shareText;  // the share's log text
    IFSStorageChangeManager* changes = nullptr;              // ChangeManager::handleRemoteChange
    IFSDatabaseVersionTracker* tracker = nullptr;            // addPendingVersion
    std::function<void(uint64_t clientId, uint64_t shareId, uint64_t bytes, uint64_t count)> setUploadQueue;
    std::function<void(uint64_t clientId, uint64_t shareId, uint64_t bytes, uint64_t count)> setDownloadQueue;
    std::function<void(uint64_t clientId)> resumeSavedJobs;    // ChangeManager::resumeSavedJobs
    std::function<void(uint64_t clientId)> removeClient;       // ProgressTracker::removeClient
    std::function<void(CJUXStream* stream)> disconnectStream;  // the transport's DisconnectClient
    std::function<void(uint64_t clientId)> removePeer;         // Network::removePeer (posts only)
    // The session's upload queue (the real one: UploadQueue with the client id and kPeerLimit).
    std::function<std::unique_ptr<IFSUploadQueue>(uint64_t clientId)> makeUploadQueue;
    // The job that serves a download request. It receives a socket reference of its own (released
    // by the job). Null: a stand-in that closes the socket at once (command 1).
    std::function<std::unique_ptr<IFSUploadJob>(Peer& peer, VirtualSocket* socket, const FileState& state,
                                                bool obsolete)>
        makeUploadJob;
    // Where socket ids are counted; null: the process-wide counter.
    std::atomic<uint32_t>* socketIdCounter = nullptr;
};

class Peer : public CJUXThread {
public:
    static constexpr uint32_t kKeepAliveMs = 30000;
    // Socket ids opened by the side with the larger client id carry this bit, so that the ids both
    // sides draw never meet in the session's one table.
    static constexpr uint64_t kUpperSideBit = uint64_t{1} << 63;

    // Takes the stream (may be null). State 3, stop flag set, no reference yet.
    Peer(const PeerContext& context, uint64_t clientId, CJUXStream* stream);
    // On "APP_THREAD" only: stops the upload queue, joins the thread, destroys the stream.
    ~Peer() override;

    uint64_t clientId() const { return m_clientId; }
    bool stopRequested() const { return m_stop.load(std::memory_order_acquire); }
    void setName(const TJUXStringW& name);
    // "[Id <client id> - <name>]".
    TJUXStringW getName();
    uint32_t remoteVersion() const { return m_remoteVersion.load(std::memory_order_acquire); }

    void addRef() { m_refs.fetch_add(1, std::memory_order_acq_rel); }
    // The last reference posts the deletion to "APP_THREAD".
    void release();

    // Exchanges the protocol versions; true when the major bytes match (state 1, keep-alive running).
    bool handshake();
    // Starts the upload queue and the thread; false when the thread still runs or cannot start.
    bool start();
    // Ends the session and waits for its thread: stream aborted and destroyed, state 4.
    void stop();
    // Stops the session and starts over at state 3 on `stream`; false (nothing changes) for null.
    bool replaceStream(CJUXStream* stream);
    bool hasStream(const CJUXStream* stream);
    uint32_t getState();
    // State 4 or 5: the thread ended.
    bool isRemovable();

    // The only writer of frames: one header and payload in one whole write. False before the
    // handshake, after the session ended, or when the write fails.
    bool sendMessage(uint64_t socketId, uint16_t command, const void* payload, uint32_t length);

    // ---- Window exchange (peer_window.cpp) ----
    // Window lock: the bookkeeping of the client's windows (highest DB version and the versions whose
    // jobs are open, per share) and the shares whose last request was answered empty. Progress lock:
    // the shares the client is still sending windows of, and what remained after the last window this
    // side sent. The two are never held together; the progress lock is left before a window is sent,
    // acknowledgements (command 2) go out under the window lock.
    static constexpr uint32_t kWindowEntries = 200;
    bool sendDBVersion(uint64_t shareId, uint64_t dbVersion);
    // Answers the client's version with a window; true when it held at least one entry.
    bool receivedDBVersion(uint64_t shareId, uint64_t dbVersion);
    bool sendVVWindow(uint64_t shareId, const std::vector<FileState>& entries, uint64_t remainingBytes,
                      uint64_t remainingCount);
    bool sendDownloadStatus(uint64_t shareId, uint64_t count, uint64_t bytes);
    void onLocalChange(uint64_t shareId, const TJUXStringW& path, uint64_t dbVersion);
    void onJobProcessed(uint64_t shareId, uint64_t dbVersion);
    void onOurShareLeave(uint64_t shareId);
    void onOtherShareLeave(uint64_t shareId);
    // The other side's last request for the share was answered with nothing; it holds the share's
    // entries up to `heldUpTo`, from where the next local change's window starts.
    void markWindowRequestFinished(uint64_t shareId, uint64_t heldUpTo);
    bool isShareWindowPending(uint64_t shareId);
    // The handlers of commands 2, 3 and 6 (session thread).
    void onDbVersionCommand(uint64_t shareId, uint64_t dbVersion);
    void onWindowCommand(peerwire::Window& window);
    void onDownloadStatusCommand(uint64_t shareId, uint64_t count, uint64_t bytes);

    struct WindowStateForTesting {
        bool finished = false;  // window request finished
        bool booked = false;    // bookkeeping of the client's last window exists
        uint64_t highest = 0;
        size_t pending = 0;
        bool incoming = false;
        bool outgoing = false;  // outgoing window state exists
        uint64_t remainingCount = 0;
        uint64_t remainingBytes = 0;
    };
    WindowStateForTesting windowStateForTesting(uint64_t shareId);
    // Whether a local change of the share was told while no request of it was marked finished (the
    // window lock alone).
    bool changedWhileAnsweringForTesting(uint64_t shareId);
    // Whether all the collections are empty.
    bool windowStateEmptyForTesting();

    // Opens a socket and asks the client for the file. 0, 17 (no socket) or 14 (request not sent);
    // the socket (one reference, the caller's) is out whenever it was opened.
    int32_t requestDownload(const FileState& local, const FileState& requested, VirtualSocket*& socket);

    // ---- Virtual sockets (virtual_socket.cpp) ----
    // A new socket with a fresh id, announced by command 0; two references (table, caller).
    VirtualSocket* openVirtualSocket();
    // Takes the socket out of the table (when there), closes it and drops the table's reference.
    void removeVirtualSocket(VirtualSocket* socket);
    size_t socketCountForTesting();
    // The socket under `id` with a reference for the caller, or null.
    VirtualSocket* socketForTesting(uint64_t id) { return findSocketWithRef(id); }

    // The read loop's last result (0 after a stop request, 8 read failure, 9 malformed frame).
    int32_t lastLoopResult() const { return m_lastResult.load(std::memory_order_acquire); }

    // Process-wide counts (for logs and tests).
    static int32_t liveSessions();

    void Run() override;
    // The thread body on the calling thread, as start would run it (the fuzz target's entry).
    void runOnCallerForTesting() {
        m_stop.store(false, std::memory_order_release);
        Run();
    }

private:
    friend class KeepAliveTimer;

    bool sendProtocol();
    bool readProtocol();
    int32_t readLoop();
    int32_t handleControl(const peerwire::FrameHeader& header);
    // Reads a checked payload into m_payload; false after logging and counting the command's failure.
    bool readPayload(int16_t command, uint32_t length);
    void logReadFailure(int16_t command);
    bool skipPayload(uint32_t length);
    void onDownloadRequest(peerwire::DownloadRequest& request);
    // Answers a request at once with the one flag byte on its socket and removes the socket.
    void refuseRequest(uint64_t socketId, uint8_t flag);
    void clearWindowState();
    TJUXStringW shareText(uint64_t shareId);
    // Whether the client may be served from the share (rights 2).
    bool mayServe(uint64_t shareId);
    void serveRequest(uint64_t socketId, const FileState& state, bool obsolete);
    DWORD streamError();
    TJUXStringW streamErrorText();
    void waitForThread();
    void deleteKeepAlive();

    // virtual_socket.cpp
    uint64_t nextSocketId();
    int32_t deliverData(const peerwire::FrameHeader& header);
    // 0, or 9 when the id is already in the table.
    int32_t onCreateSocket(uint64_t id);
    void onCloseSocket(uint64_t id);
    void closeAllVirtualSockets();
    void wakeDeliveries();
    VirtualSocket* findSocketWithRef(uint64_t id);

    const PeerContext m_context;
    const uint64_t m_clientId;
    std::atomic<int32_t> m_refs{0};
    std::atomic<bool> m_stop{true};
    std::atomic<uint32_t> m_remoteVersion{0};
    std::atomic<uint32_t> m_stateMirror{kPeerStateNew};  // for logs without the lock
    std::atomic<int32_t> m_lastResult{-1};

    std::mutex m_nameLock;
    TJUXStringW m_name;

    // Session lock: stream, state, send buffer.
    std::mutex m_sessionLock;
    std::atomic<CJUXStream*> m_stream;  // changed only by the controlling thread
    uint32_t m_state = kPeerStateNew;
    std::vector<uint8_t> m_sendBuffer;

    // When this side last sent a frame (GetTickCount64), and the lock and condition the keep-alive
    // waits with (woken only to stop).
    std::atomic<uint64_t> m_lastSent{0};
    std::mutex m_sentLock;
    std::condition_variable m_sentChanged;

    std::mutex m_keepAliveLock;
    std::unique_ptr<KeepAliveTimer> m_keepAlive;

    std::mutex m_tableLock;
    std::map<uint64_t, VirtualSocket*> m_sockets;

    struct WindowBook {
        uint64_t highest = 0;
        std::set<uint64_t> pending;
    };
    struct OutgoingWindow {
        uint64_t count = 0;
        uint64_t bytes = 0;
    };
    std::mutex m_windowLock;
    std::map<uint64_t, WindowBook> m_windowBooks;
    // Shares whose last request was answered with nothing, with the version the other side holds.
    std::map<uint64_t, uint64_t> m_windowRequestFinished;
    // Shares with a local change while a request was being answered: the answer is read again.
    std::set<uint64_t> m_changedWhileAnswering;
    std::mutex m_progressLock;
    std::set<uint64_t> m_incomingWindows;
    std::map<uint64_t, OutgoingWindow> m_outgoingWindows;

    std::unique_ptr<IFSUploadQueue> m_uploads;
    // Session thread only.
    std::vector<uint8_t> m_payload;
    std::unique_ptr<uint8_t[]> m_scratch;
};

// Sends command 4 after kKeepAliveMs without a frame from this side of the session.
class KeepAliveTimer : public CJUXThread {
public:
    // Takes a session reference.
    explicit KeepAliveTimer(Peer& peer);
    // Stops and joins the thread, then releases the session reference.
    ~KeepAliveTimer() override;
    void Run() override;

private:
    Peer& m_peer;
    std::atomic<bool> m_stop{false};
};
