/*
 * Runs one connection with another client: it exchanges protocol versions, reads frames on a
 * thread of its own and writes frames for whichever thread calls. readLoop passes a frame with a
 * non-zero socket id to deliverData and one with id zero to handleControl, which checks the
 * length, reads the payload and picks the handler. Frames leave through sendMessage, which needs a
 * passed handshake first and shares the session lock with the state and the deletion of the
 * stream. A download request ends either as a job for the upload queue or as an answer that closes
 * its virtual socket. Calls go handshake, then start; stop and replaceStream abort the stream,
 * join the thread and only then delete the stream.
 */
#include "engine/transfer/peer.h"

#include <cassert>

#include "engine/framework/callback.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "engine/framework/result_codes.h"
#include "engine/state/database_serialization.h"
#include "engine/state/engine_paths.h"
#include "engine/state/error_counters.h"
#include "engine/transfer/virtual_socket.h"
#include "platform/base/handle.h"
#include "platform/time/clock.h"
#include "runtime/log/logger.h"

namespace {

constexpr const WCHAR* kTag = u"Peer";
constexpr uint32_t kScratchSize = 64 * 1024;

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

// Counts Peer objects, connected or not: the constructor adds one and the destructor takes it off.
std::atomic<int32_t> g_liveSessions{0};

const WCHAR* DoneText(bool ok) { return ok ? u"done" : u"failed"; }

}  // namespace

// From here on the stream belongs to the peer, which deletes it in stop or in the destructor. The
// scratch buffer is allocated once, so skipping a payload later needs no memory however long it
// is.
Peer::Peer(const PeerContext& context, uint64_t clientId, CJUXStream* stream)
    : CJUXThread("Peer"),
      m_context(context),
      m_clientId(clientId),
      m_stream(stream),
      m_scratch(new uint8_t[kScratchSize]) {
    // Frames with up to 64 KiB of payload are put together without a reallocation; a longer one
    // makes the vector grow.
    m_sendBuffer.reserve(peerwire::kHeaderSize + 64 * 1024);
    // The queue is optional: without a maker m_uploads stays null, and each use of it tests for
    // that.
    if (m_context.makeUploadQueue) m_uploads = m_context.makeUploadQueue(clientId);
    const int32_t live = g_liveSessions.fetch_add(1, std::memory_order_acq_rel) + 1;
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Peer created, id=%I64u, #=%d.", clientId, live);
}

Peer::~Peer() {
    // The destructor joins the session thread: running it there would wait for itself.
    assert(CJUXThread::GetCurrent() != this);
    // The queue stops first, as its jobs work with this session; the thread is joined next,
    // because it reads from the stream deleted below.
    if (m_uploads) m_uploads->stop();
    waitForThread();
    deleteKeepAlive();
    // After stop the pointer is already null and the delete does nothing.
    delete m_stream.exchange(nullptr);
    const int32_t live = g_liveSessions.fetch_sub(1, std::memory_order_acq_rel) - 1;
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Peer deleted, id=%I64u, #=%d.", m_clientId, live);
}

int32_t Peer::liveSessions() { return g_liveSessions.load(std::memory_order_acquire); }

void Peer::setName(const TJUXStringW& name) {
    std::lock_guard lock(m_nameLock);
    m_name = name;
}

// handshake and sendMessage call this with the session lock held, so nothing done under the name
// lock may take the session lock.
TJUXStringW Peer::getName() {
    std::lock_guard lock(m_nameLock);
    TJUXStringW text;
    text.Format(u"[Id %I64u - %ls]", m_clientId, m_name.CStr());
    return text;
}

void Peer::release() {
    // fetch_sub returns the count before the subtraction: with three references the first two
    // releases see 3 and 2 and leave, and the one that sees 1 goes on to the deletion.
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Without an app thread the delete runs on the releasing thread, which then must not be the
    // session's own.
    if (m_context.appThread == nullptr) {
        delete this;
        return;
    }
    m_context.appThread->post(MakeCallback([this] { delete this; }), false);
}

// Takes no lock, so it can be used while the session lock is held, as handshake does. A stream
// already gone is reported as closed.
DWORD Peer::streamError() {
    CJUXStream* stream = m_stream.load(std::memory_order_acquire);
    return stream != nullptr ? stream->GetLastError() : JUX_E_STREAM_CLOSED;
}

TJUXStringW Peer::streamErrorText() { return TJUXStringW(JUXGetErrorText(streamError())); }

bool DatabasePeerEntries::getFileEntryById(uint64_t entryId, FileState& state) {
    return m_database.getFileEntryById(entryId, state, true);
}
bool DatabasePeerEntries::getFileEntryByPath(uint64_t shareId, const TJUXStringW& path, FileState& state) {
    return m_database.getFileEntryByPath(shareId, path, state);
}
bool DatabasePeerEntries::getShareAccessRights(uint64_t clientId, uint64_t shareId, int32_t& rights) {
    return m_database.getShareAccessRights(clientId, shareId, rights);
}
// The other computer records what a window gave it as held for good. A change not yet committed would
// be taken back by a crash of this computer, and the DB version it carried handed to a later change
// the other computer then never asks for: what leaves in a window is committed before it goes (after
// the read, so that a change written between the two is covered too).
void DatabasePeerEntries::getEntriesNewerThan(uint64_t shareId, uint64_t dbVersion, uint32_t limit,
                                              std::vector<FileState>& entries) {
    m_database.getEntriesNewerThan(shareId, dbVersion, limit, entries);
    m_database.commitNow();
}
void DatabasePeerEntries::getEntriesNewerThanWithCount(uint64_t shareId, uint64_t dbVersion, uint32_t limit,
                                                       std::vector<FileState>& entries, uint64_t& count,
                                                       uint64_t& bytes) {
    m_database.getEntriesNewerThanWithCount(shareId, dbVersion, limit, entries, count, bytes);
    m_database.commitNow();
}

// ---- Handshake ----

bool Peer::sendProtocol() {
    // The record leaves as two 4-byte writes, the counterpart of the two reads in readProtocol; if
    // the first fails the second is not tried.
    uint8_t record[peerwire::kHandshakeSize];
    peerwire::EncodeHandshake(peerwire::kProtocolVersion, record);
    return m_stream.load()->WriteAll(record, 4) && m_stream.load()->WriteAll(record + 4, 4);
}

bool Peer::readProtocol() {
    uint8_t field[4];
    CJUXStream* stream = m_stream.load();
    // A wrong length field returns false just like a failed read, so handshake counts both under
    // kErrorPeerHandshakeRead.
    if (!stream->ReadAll(field, 4) || peerwire::ReadU32(field) != peerwire::kHandshakeFieldLength) return false;
    if (!stream->ReadAll(field, 4)) return false;
    // Stored before the major versions are compared, so remoteVersion also tells the version of a
    // client that is then turned away.
    m_remoteVersion.store(peerwire::ReadU32(field), std::memory_order_release);
    return true;
}

// Each side sends its version before it reads the other's, so two sides doing this at once do not
// wait for each other. A failed send or read leaves the state as it was; only a comparison of the
// versions moves it to connected or mismatch.
bool Peer::handshake() {
    bool ok = false;
    {
        // Held over the whole exchange, so no frame from sendMessage can get in between the
        // version fields. stop aborts the stream before it asks for this lock.
        std::lock_guard lock(m_sessionLock);
        if (m_stream.load() == nullptr) return false;
        const TJUXStringW name = getName();
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Handshake with client: %ls, sending protocol version...",
               name.CStr());
        if (!sendProtocol()) {
            JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"SendProtocol failed: %ls for %ls", streamErrorText().CStr(),
                   name.CStr());
            FSAddError(kErrorPeerHandshakeSend);
        } else {
            JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Handshake with client: %ls, receiving protocol version...",
                   name.CStr());
            if (!readProtocol()) {
                JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"ReadProtocol failed: %ls for %ls",
                       streamErrorText().CStr(), name.CStr());
                FSAddError(kErrorPeerHandshakeRead);
            } else {
                const uint32_t local = peerwire::kProtocolVersion;
                const uint32_t remote = remoteVersion();
                // Only the major part decides: 2.1 and 2.0 would connect, 2.1 and 3.1 would not.
                // The minor part matters later, when requests and windows are encoded or decoded
                // with or without entry ids.
                if (peerwire::Major(local) == peerwire::Major(remote)) {
                    m_state = kPeerStateConnected;
                    ok = true;
                    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"",
                           u"Successfully connected to client %ls. Local protocol version: %d.%d, Remote protocol "
                           u"version: %d.%d",
                           name.CStr(), peerwire::Major(local), peerwire::Minor(local), peerwire::Major(remote),
                           peerwire::Minor(remote));
                } else {
                    m_state = kPeerStateMismatch;
                    JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"",
                           u" Client %ls has protocol = %i.%i different as local = %i.%i. Major protocol version is "
                           u"different, disconnecting.",
                           name.CStr(), peerwire::Major(remote), peerwire::Minor(remote), peerwire::Major(local),
                           peerwire::Minor(local));
                    FSAddError(kErrorPeerProtocolMismatch);
                }
            }
        }
        m_stateMirror.store(m_state, std::memory_order_release);
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Handshake with client: %ls, %ls", name.CStr(), DoneText(ok));
    }
    // The timer's thread sends through the session lock, so it starts once the lock is left.
    if (ok) {
        // The handshake does not go through sendMessage, so the time is set here. Left at zero,
        // the timer would count itself overdue on any machine that has been up for 30 seconds.
        m_lastSent.store(GetTickCount64(), std::memory_order_release);
        std::lock_guard lock(m_keepAliveLock);
        if (!m_keepAlive) {
            m_keepAlive = std::make_unique<KeepAliveTimer>(*this);
            m_keepAlive->Start();
        }
    }
    return ok;
}

// ---- Lifecycle ----

bool Peer::start() {
    HANDLE thread = Handle();
    // A zero wait only asks whether the thread still runs: a timeout means yes. A thread that has
    // finished does not stand in the way of a new start.
    if (thread != nullptr && WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Peer has been already running for: %ls", getName().CStr());
        return false;
    }
    // The flag is set from construction and again by stop. It must be cleared before the thread
    // starts, or readLoop would return at its first check.
    m_stop.store(false, std::memory_order_release);
    // Started ahead of the thread, so that a download request in the very first frame finds the
    // queue running.
    if (m_uploads) m_uploads->start();
    return Start();
}

// Returns at once when no thread was ever started, and also on the session thread itself, which
// would otherwise wait for its own end.
void Peer::waitForThread() {
    HANDLE thread = Handle();
    if (thread != nullptr && CJUXThread::GetCurrent() != this) WaitForSingleObject(thread, INFINITE);
}

void Peer::deleteKeepAlive() {
    std::unique_ptr<KeepAliveTimer> timer;
    {
        std::lock_guard lock(m_keepAliveLock);
        // Both stop and the end of Run come here, possibly at the same time. Moving the pointer
        // out under the lock gives the timer to one of them; the other resets a null pointer.
        timer = std::move(m_keepAlive);
    }
    // Its destructor joins its thread, which may be waiting for the session lock: never under it.
    timer.reset();
}

void Peer::stop() {
    // Set before the abort: when the session thread falls out of its read, Run sees the flag and
    // does not treat the end as a lost connection.
    m_stop.store(true, std::memory_order_release);
    // Only the controlling thread changes the stream; the session thread is the only other user.
    if (CJUXStream* stream = m_stream.load(std::memory_order_acquire)) {
        const DWORD error = stream->GetLastError();
        // A stream that already failed with some other error is not aborted again.
        if (error == 0 || error == JUX_E_STREAM_CLOSED) stream->Abort(u"Peer session stopped");
    }
    // A delivery waiting for a reader to make room would otherwise hold the join below.
    wakeDeliveries();
    if (m_uploads) m_uploads->stop();
    waitForThread();
    deleteKeepAlive();
    // Taken only after both threads are joined. Run and the keep-alive's sendMessage need this
    // lock to finish, so joining them while holding it would never end.
    std::lock_guard lock(m_sessionLock);
    // The reader is gone by now, and senders load the pointer under this lock, so they find null
    // instead of a deleted stream.
    delete m_stream.exchange(nullptr);
    // Overwrites whatever Run left, so a stopped session reads 4 even if its loop ended with 5,
    // and also if its thread was never started.
    m_state = kPeerStateEnded;
    m_stateMirror.store(m_state, std::memory_order_release);
}

// On success the peer owns the new stream, but nothing runs on it yet: handshake and start have to
// be called again.
bool Peer::replaceStream(CJUXStream* stream) {
    if (stream == nullptr) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Invalid stream received for %ls", getName().CStr());
        FSAddError(kErrorPeerNullStream);
        return false;
    }
    stop();
    // The client's windows and requests belong to the old connection: the new one starts over.
    clearWindowState();
    // stop left the flag set; it is cleared here so that stopRequested does not answer for the old
    // connection.
    m_stop.store(false, std::memory_order_release);
    std::lock_guard lock(m_sessionLock);
    // State and stream change under one lock, so sendMessage never sees the new stream with the
    // old connected state. At state 3 it refuses frames until the handshake has passed.
    m_state = kPeerStateNew;
    m_stateMirror.store(m_state, std::memory_order_release);
    m_stream.store(stream, std::memory_order_release);
    return true;
}

bool Peer::hasStream(const CJUXStream* stream) {
    std::lock_guard lock(m_sessionLock);
    // Without the null test, a null argument would match a stopped session, whose own stream
    // pointer is null.
    return stream != nullptr && m_stream.load() == stream;
}

uint32_t Peer::getState() {
    std::lock_guard lock(m_sessionLock);
    return m_state;
}

bool Peer::isRemovable() {
    const uint32_t state = getState();
    // A new session (3) and one with a mismatched version (6) are not removable until stop has
    // moved them to 4.
    return state == kPeerStateEnded || state == kPeerStateStopped;
}

// ---- Frames out ----

bool Peer::sendMessage(uint64_t socketId, uint16_t command, const void* payload, uint32_t length) {
    // The lock is not recursive, so a caller must not hold it already. It covers the write as
    // well, so a slow write makes the other senders wait.
    std::lock_guard lock(m_sessionLock);
    CJUXStream* stream = m_stream.load();
    if (stream == nullptr || m_state != kPeerStateConnected) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Couldn't write data to %ls, invalid stream or peer is offline",
               getName().CStr());
        FSAddError(kErrorPeerNotConnected);
        return false;
    }
    // Shrinking to the header drops the last frame's bytes but keeps the capacity. The payload is
    // then appended, so that one write carries the whole frame.
    m_sendBuffer.resize(peerwire::kHeaderSize);
    // A non-zero socket id marks a data frame and its command field is forced to 0: id 7 with
    // command 5 goes out as command 0, while id 0 with command 4 keeps the 4.
    peerwire::EncodeHeader(socketId, socketId != 0 ? 0 : command, length, m_sendBuffer.data());
    // With length 0 the payload may be null, as in the keep-alive.
    if (length > 0) {
        const uint8_t* bytes = static_cast<const uint8_t*>(payload);
        m_sendBuffer.insert(m_sendBuffer.end(), bytes, bytes + length);
    }
    // A failed write leaves the state alone; the session is ended by the read loop or by stop.
    if (!stream->WriteAll(m_sendBuffer.data(), static_cast<DWORD>(m_sendBuffer.size()))) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Couldn't write data to %ls, Last error: %ls.", getName().CStr(),
               JUXGetErrorText(stream->GetLastError()));
        FSAddError(kErrorPeerWriteFailed);
        return false;
    }
    // The keep-alive reads the time of the last frame when its wait ends: no wake-up per frame.
    m_lastSent.store(GetTickCount64(), std::memory_order_release);
    return true;
}

// ---- The session thread ----

void Peer::Run() {
    if (m_context.resumeSavedJobs) m_context.resumeSavedJobs(m_clientId);
    const int32_t result = readLoop();
    m_lastResult.store(result, std::memory_order_release);
    {
        std::lock_guard lock(m_sessionLock);
        // readLoop returns zero only when it sees the stop flag between two frames. A stop that
        // breaks a read in progress comes out as a read failure, hence as state 4. Leaving the
        // connected state before the cleanup also makes sendMessage refuse frames while the
        // sockets are being closed.
        m_state = result == 0 ? kPeerStateStopped : kPeerStateEnded;
        m_stateMirror.store(m_state, std::memory_order_release);
    }
    const TJUXStringW name = getName();
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Main loop ended for %ls because: %ls (%d)", name.CStr(),
           ResultCodeName(result).CStr(), result);
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Cleaning up virtual sockets for %ls", name.CStr());
    closeAllVirtualSockets();
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Cleaning up virtual sockets finished for %ls", name.CStr());
    deleteKeepAlive();
    {
        std::lock_guard lock(m_sessionLock);
        CJUXStream* stream = m_stream.load();
        // Only a connection that ended by itself gets here; after a stop request the abort is
        // stop's business. The stream cannot be deleted meanwhile, since stop joins this thread
        // first.
        if (!m_stop.load(std::memory_order_acquire) && m_state == kPeerStateEnded && stream != nullptr) {
            JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Connection is lost with peer %ls", name.CStr());
            // Runs under the session lock, so the callback must not call back into getState,
            // hasStream or sendMessage.
            if (m_context.disconnectStream) m_context.disconnectStream(stream);
            stream->Abort(u"Connection lost");
        }
        // Only posts to the owner's thread, so nothing is taken against the owner's locks here.
        if (m_context.removePeer) m_context.removePeer(m_clientId);
    }
    // Reached on every way out of the loop, a requested stop included. The members are still valid
    // even if the removal above has already dropped the last reference, because the destructor
    // waits for this thread.
    if (m_context.removeClient) m_context.removeClient(m_clientId);
    if (m_context.events != nullptr) m_context.events->fire(ClientConnectionDroppedEvent{m_clientId});
}

// The vector is sized from the given length, so the caller has to have checked it; handleControl
// does so just before.
bool Peer::readPayload(int16_t command, uint32_t length) {
    m_payload.resize(length);
    if (length == 0 || m_stream.load()->ReadAll(m_payload.data(), length)) return true;
    logReadFailure(command);
    return false;
}

// Reads the payload off the stream so that the next header is found where it begins. Each piece
// overwrites the last: 150000 bytes are read as 65536, 65536 and 18928.
bool Peer::skipPayload(uint32_t length) {
    CJUXStream* stream = m_stream.load();
    while (length > 0) {
        const uint32_t piece = length < kScratchSize ? length : kScratchSize;
        if (!stream->ReadAll(m_scratch.get(), piece)) return false;
        length -= piece;
    }
    return true;
}

int32_t Peer::readLoop() {
    // Loaded once for the whole loop: stop and the destructor delete the stream only after this
    // thread has ended.
    CJUXStream* stream = m_stream.load();
    for (;;) {
        // Looked at between frames only; a read that is already waiting is ended by the abort in
        // stop.
        if (m_stop.load(std::memory_order_acquire)) return ER_Success;
        uint8_t bytes[peerwire::kHeaderSize];
        if (!stream->ReadAll(bytes, sizeof bytes)) {
            JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Couldn't read message header from %ls, error: %ls",
                   getName().CStr(), streamErrorText().CStr());
            FSAddError(kErrorPeerHeaderRead);
            return ER_SocketReadFailed;
        }
        const peerwire::FrameHeader header = peerwire::DecodeHeader(bytes);
        // The socket id alone decides: with a non-zero id the frame is data, whatever its command
        // field says.
        const int32_t result = header.socketId != 0 ? deliverData(header) : handleControl(header);
        // A non-zero result ends the session, because after a frame that was refused or cut short
        // nothing marks where the next header starts.
        if (result != ER_Success) return result;
    }
}

namespace {

// The read-failure counter of a control command (0: none).
int32_t ReadCounterOf(int16_t command) {
    switch (command) {
        case peerwire::kCreateSocket:
            return kErrorPeerCreateSocketRead;
        case peerwire::kCloseSocket:
            return kErrorPeerCloseSocketRead;
        case peerwire::kDbVersion:
            return kErrorPeerDbVersionRead;
        case peerwire::kWindow:
            return kErrorPeerWindowRead;
        case peerwire::kDownloadRequest:
            return kErrorPeerRequestRead;
        default:
            return 0;
    }
}

}  // namespace

// The switch covers the same five commands as ReadCounterOf. A command added here must be added
// there too, or FSAddError would be called with 0.
void Peer::logReadFailure(int16_t command) {
    const TJUXStringW name = getName();
    const TJUXStringW error = streamErrorText();
    // These point into the two strings above, which therefore have to outlive the logging.
    const WCHAR* n = name.CStr();
    const WCHAR* e = error.CStr();
    JUXLogger* logger = Logger();
    switch (command) {
        case peerwire::kCreateSocket:
            JUXLog(logger, JUX_LOG_ERROR, kTag, u"", u"Couldn't read create socket message from %ls, error: %ls.", n,
                   e);
            break;
        case peerwire::kCloseSocket:
            JUXLog(logger, JUX_LOG_ERROR, kTag, u"", u"Couldn't read close socket message from %ls, error: %ls", n, e);
            break;
        case peerwire::kDbVersion:
            JUXLog(logger, JUX_LOG_ERROR, kTag, u"", u"Couldn't read DB version from %ls, error: %ls.", n, e);
            break;
        case peerwire::kWindow:
            JUXLog(logger, JUX_LOG_ERROR, kTag, u"", u"Couldn't read VV window message from %ls, error: %ls", n, e);
            break;
        case peerwire::kDownloadRequest:
            JUXLog(logger, JUX_LOG_ERROR, kTag, u"", u"Couldn't read download request message from %ls, error: %ls", n,
                   e);
            break;
        default:
            // A failed read of a keep-alive or download status payload leaves here, neither logged
            // nor counted; the session still ends through the result of handleControl.
            return;
    }
    FSAddError(ReadCounterOf(command));
}

// Returns ER_Success to go on with the next frame; any other value ends the read loop.
int32_t Peer::handleControl(const peerwire::FrameHeader& header) {
    const int32_t counter = ReadCounterOf(header.command);
    const bool known = header.command >= peerwire::kCreateSocket && header.command <= peerwire::kDownloadStatus;
    // Shared by the length check and the two decoders. Its result ends the session, and a command
    // without a counter of its own is logged but not counted.
    auto malformed = [&] {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Malformed command %d from %ls, length: %u", header.command,
               getName().CStr(), header.length);
        if (counter != 0) FSAddError(counter);
        return ER_ComMismatchPacket;
    };
    // An unknown command does not end the session: its payload is read and dropped, and only a
    // failure of that read is an error.
    if (!known) {
        JUXLog(Logger(), JUX_LOG_WARNING, kTag, u"", u"Unknown command received from %ls, cmdid: %d, length: %u",
               getName().CStr(), header.command, header.length);
        return skipPayload(header.length) ? ER_Success : ER_SocketReadFailed;
    }
    // Checked before a byte of the payload is read, so a length can never make the session allocate.
    if (!peerwire::IsControlLengthAllowed(header.command, header.length)) return malformed();
    if (!readPayload(header.command, header.length)) return ER_SocketReadFailed;
    // The handlers below read at fixed offsets from here, so they depend on the length check
    // above.
    const uint8_t* p = m_payload.data();
    // False for a client whose minor version is 0, whose windows and requests are then decoded
    // without entry ids. requestDownload makes the same test when it encodes, so both directions
    // agree.
    const bool entryIds = peerwire::Minor(remoteVersion()) != 0;
    switch (header.command) {
        case peerwire::kCreateSocket:
            // An id already in the table comes back as an error and ends the session, whereas
            // closing a socket always lets it go on.
            return onCreateSocket(peerwire::ReadU64(p));
        case peerwire::kCloseSocket:
            onCloseSocket(peerwire::ReadU64(p));
            return ER_Success;
        case peerwire::kDbVersion:
            // When given, the outside handler takes the command instead of the session's own one,
            // not in addition to it.
            if (m_context.commands != nullptr) {
                m_context.commands->onDbVersion(*this, peerwire::ReadU64(p), peerwire::ReadU64(p + 8));
            } else {
                onDbVersionCommand(peerwire::ReadU64(p), peerwire::ReadU64(p + 8));
            }
            return ER_Success;
        case peerwire::kWindow: {
            peerwire::Window window;
            if (!peerwire::DecodeWindow(p, m_payload.size(), entryIds, window)) return malformed();
            if (m_context.commands != nullptr) {
                m_context.commands->onWindow(*this, window);
            } else {
                onWindowCommand(window);
            }
            return ER_Success;
        }
        case peerwire::kKeepAlive:
            // A keep-alive needs no reply, and its arrival is not recorded.
            return ER_Success;
        case peerwire::kDownloadRequest: {
            peerwire::DownloadRequest request;
            if (!peerwire::DecodeDownloadRequest(p, m_payload.size(), entryIds, request)) return malformed();
            onDownloadRequest(request);
            return ER_Success;
        }
        case peerwire::kDownloadStatus:
            if (m_context.commands != nullptr) {
                m_context.commands->onDownloadStatus(*this, peerwire::ReadU64(p), peerwire::ReadU64(p + 8),
                                                     peerwire::ReadU64(p + 16));
            } else {
                onDownloadStatusCommand(peerwire::ReadU64(p), peerwire::ReadU64(p + 8), peerwire::ReadU64(p + 16));
            }
            return ER_Success;
        default:
            return ER_Success;
    }
}

// ---- Download requests ----

int32_t Peer::requestDownload(const FileState& local, const FileState& requested, VirtualSocket*& socket) {
    // The socket comes first because its id travels in the request. Opening it also announces the
    // id to the client, which looks it up when the request arrives.
    socket = openVirtualSocket();
    if (socket == nullptr) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Creating virtual stream failed to %ls for file %ls.",
               getName().CStr(), requested.toString(false).CStr());
        FSAddError(kErrorPeerSocketCreate);
        return ER_SocketConnectFailed;
    }
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"",
           u"Send request to %ls to download file, file requested: %ls Local file: %ls", getName().CStr(),
           requested.toString(false).CStr(), local.toString(true).CStr());
    std::vector<uint8_t> payload;
    peerwire::EncodeDownloadRequest(socket->id(), requested, peerwire::Minor(remoteVersion()) != 0, payload);
    // On failure the socket is neither removed nor released here: the caller holds a reference to
    // it and has to dispose of it.
    if (!sendMessage(0, peerwire::kDownloadRequest, payload.data(), static_cast<uint32_t>(payload.size()))) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Failed to send download request to %ls for file %ls, Error: %ls.",
               getName().CStr(), requested.toString(false).CStr(), JUXGetErrorText(socket->GetLastError()));
        FSAddError(kErrorPeerRequestSend);
        return ER_SocketWriteFailed;
    }
    return ER_Success;
}

// Rights must be exactly 2; any other value, a failed lookup or a missing database means no.
bool Peer::mayServe(uint64_t shareId) {
    int32_t rights = 0;
    return m_context.entries != nullptr && m_context.entries->getShareAccessRights(m_clientId, shareId, rights) &&
           rights == 2;
}

void Peer::onDownloadRequest(peerwire::DownloadRequest& request) {
    // Stays true unless a branch below finds the row and it matches, so a missing database, row or
    // match all reach the job as obsolete.
    bool obsolete = true;
    FileState state = request.state;
    FileState row;
    IPeerEntries* db = m_context.entries;
    // A client is served only from a share it holds write rights in: the share of the row it names by
    // id, or the share it names with the path. Otherwise it hears "not a member" on its socket before
    // anything of the file is looked at.
    auto refuse = [&](uint64_t shareId) {
        JUXLog(Logger(), JUX_LOG_WARNING, kTag, u"", u"Download request from %ls refused: no rights in share %I64u",
               getName().CStr(), shareId);
        refuseRequest(request.socketId, kTransferFlagNotMember);
    };
    if (request.shortForm) {
        // The short form is looked up by id, so the share whose rights are tested is taken from
        // the row here and not from the request.
        if (db != nullptr && db->getFileEntryById(request.state.entryId, row)) {
            if (!mayServe(row.shareId)) return refuse(row.shareId);
            // Any difference counts, in either direction: a row at version 12 is obsolete for a
            // request that names 11 or 13.
            obsolete = row.dbVersion != request.state.dbVersion;
            state = row;
        }
    } else if (db != nullptr) {
        if (!mayServe(request.state.shareId)) return refuse(request.state.shareId);
        // A path that fails the confinement test is not looked up and stays obsolete. Zero entries
        // are dropped from both vectors before the comparison, so {A:4, B:0} equals {A:4}.
        if (IsConfinedRelativePath(request.state.path) &&
            db->getFileEntryByPath(request.state.shareId, request.state.path, row) &&
            VersionVector::compare(VersionVector::withoutZeroEntries(row.versionVector),
                                   VersionVector::withoutZeroEntries(request.state.versionVector)) ==
                VersionVector::kEqual) {
            obsolete = false;
            // Only the version and the time come from the row; the rest of the state stays as
            // requested. The time is cut to whole seconds.
            state.dbVersion = row.dbVersion;
            state.lastModified = TruncateToSeconds(row.lastModified);
        }
    }
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"",
           u"Received request from %ls to upload file on id=0x%I64x, filename: %ls, vectorVers: %ls", getName().CStr(),
           request.socketId, state.path.CStr(), VersionVector::toString(state.versionVector).CStr());
    serveRequest(request.socketId, state, obsolete);
}

// findSocketWithRef hands over a reference, which is given back at the end. If there is no such
// socket, the client is told to close its side.
void Peer::refuseRequest(uint64_t socketId, uint8_t flag) {
    VirtualSocket* socket = findSocketWithRef(socketId);
    if (socket == nullptr) {
        FSAddError(kErrorPeerRequestSocketMissing);
        const std::vector<uint8_t> id = peerwire::EncodeU64s({socketId});
        sendMessage(0, peerwire::kCloseSocket, id.data(), static_cast<uint32_t>(id.size()));
        return;
    }
    DWORD written = 0;
    // Written before the removal, since removing the socket also closes it.
    socket->Write(&flag, 1, &written);
    removeVirtualSocket(socket);
    socket->release();
}

void Peer::serveRequest(uint64_t socketId, const FileState& state, bool obsolete) {
    VirtualSocket* socket = findSocketWithRef(socketId);
    if (socket == nullptr) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"",
               u"Virtual stream from %ls with id=0x%I64x is not found, upload request failed, filename: %ls, "
               u"vectorVers: %ls",
               getName().CStr(), socketId, state.path.CStr(), VersionVector::toString(state.versionVector).CStr());
        FSAddError(kErrorPeerRequestSocketMissing);
        // The requester waits on that socket: closing it lets its read end at once instead of never.
        const std::vector<uint8_t> id = peerwire::EncodeU64s({socketId});
        sendMessage(0, peerwire::kCloseSocket, id.data(), static_cast<uint32_t>(id.size()));
        return;
    }
    // The reference taken above is the job's own from here on.
    std::unique_ptr<IFSUploadJob> job;
    if (m_context.makeUploadJob) job = m_context.makeUploadJob(*this, socket, state, obsolete);
    if (!job) {
        // No upload job (no maker given, or one that returns none left the reference here): refused.
        static std::atomic<bool> said{false};
        // exchange returns the old value, and the flag is shared by all sessions, so only the
        // first such refusal in the process is logged.
        if (!said.exchange(true)) {
            JUXLog(Logger(), JUX_LOG_WARNING, kTag, u"",
                   u"Peer uploads are not available in this build; download requests are answered by closing "
                   u"their virtual socket");
        }
        // Removing drops the table's reference, and the release after it drops the one taken by
        // the lookup.
        removeVirtualSocket(socket);
        socket->release();
        return;
    }
    // The queue takes the job over; with no queue it is destroyed when this function returns.
    if (m_uploads) m_uploads->addJob(std::move(job));
}

// ---- Keep-alive ----

KeepAliveTimer::KeepAliveTimer(Peer& peer) : CJUXThread("KeepAlive"), m_peer(peer) { m_peer.addRef(); }

KeepAliveTimer::~KeepAliveTimer() {
    {
        // The flag is set under the lock the timer waits with. Otherwise the wake-up could fall
        // between its test of the flag and its going to sleep, and the join below would last until
        // the next due time.
        std::lock_guard lock(m_peer.m_sentLock);
        m_stop.store(true, std::memory_order_release);
    }
    m_peer.m_sentChanged.notify_all();
    if (HANDLE thread = Handle()) WaitForSingleObject(thread, INFINITE);
    // Released after the join because Run uses the peer until it returns. This may be the last
    // reference and start the peer's deletion.
    m_peer.release();
}

void KeepAliveTimer::Run() {
    while (!m_stop.load(std::memory_order_acquire)) {
        // Due 30000 ms after this side's last frame; a frame sent meanwhile moves the due time on.
        const uint64_t due = m_peer.m_lastSent.load(std::memory_order_acquire) + Peer::kKeepAliveMs;
        {
            std::unique_lock lock(m_peer.m_sentLock);
            vesku::platform::ClockWaitUntil(lock, m_peer.m_sentChanged, due, [this] { return m_stop.load(); });
        }
        if (m_stop.load(std::memory_order_acquire)) break;
        // Read again because frames sent meanwhile do not wake the wait. Last frame at 100000
        // gives a due time of 130000; if another went out at 120000, the test at 130000 compares
        // with 150000, sends nothing and the loop waits on until then.
        if (GetTickCount64() >= m_peer.m_lastSent.load(std::memory_order_acquire) + Peer::kKeepAliveMs) {
            // Sent after the wait's lock has been left, so the destructor can set its flag even
            // while this send waits for the session lock. A successful send renews m_lastSent and
            // with it the next due time.
            m_peer.sendMessage(0, peerwire::kKeepAlive, nullptr, 0);
        }
    }
}
