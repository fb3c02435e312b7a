/*
 * Runs many byte streams over one peer session. deliverData finds the socket by id and lets
 * receiveData read the frame's payload from the network into the socket's buffer; readers drain it
 * through take, and writes leave as peer messages that carry the socket id. m_bufferLock and
 * m_changed join delivery and readers, while the peer's m_tableLock guards the table of sockets. A
 * table entry holds a reference, which is given up by whoever removes the entry.
 */
#include "engine/transfer/virtual_socket.h"

#include <cstring>

#include "engine/framework/result_codes.h"
#include "engine/transfer/peer.h"
#include "platform/time/clock.h"
#include "runtime/log/logger.h"

namespace {

constexpr const WCHAR* kTag = u"VirtualSocket";
constexpr const WCHAR* kPeerTag = u"Peer";
// Sockets a client may hold open in one session: each takes a receive buffer, so the count is bounded.
constexpr size_t kMaxSocketsPerSession = 256;

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

std::atomic<int32_t> g_liveSockets{0};
std::atomic<uint32_t> g_socketIds{0};

}  // namespace

// ---- VirtualSocket ----

VirtualSocket::VirtualSocket(Peer& peer, uint64_t clientId, uint64_t socketId)
    : m_peer(peer), m_clientId(clientId), m_id(socketId), m_buffer(new uint8_t[kBufferCapacity]) {
    m_peer.addRef();
    const int32_t live = g_liveSockets.fetch_add(1, std::memory_order_acq_rel) + 1;
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Virtual socket created, id=0x%I64x, #=%d.", m_id, live);
}

VirtualSocket::~VirtualSocket() {
    const int32_t live = g_liveSockets.fetch_sub(1, std::memory_order_acq_rel) - 1;
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Virtual socket deleted, id=0x%I64x, #=%d.", m_id, live);
    // The reference taken in the constructor goes last, since this call may destroy the peer.
    m_peer.release();
}

int32_t VirtualSocket::liveSockets() { return g_liveSockets.load(std::memory_order_acquire); }

void VirtualSocket::release() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void VirtualSocket::wakeAll() {
    // Taking the lock orders the wake after a waiter's check of its condition.
    { std::lock_guard lock(m_bufferLock); }
    m_changed.notify_all();
}

bool VirtualSocket::failWith(DWORD code) {
    const bool first = RecordFirstError(code);
    wakeAll();
    return first;
}

void VirtualSocket::SetError(DWORD code, const WCHAR* text, const WCHAR* operation) {
    CJUXStream::SetError(code, text, operation);
    wakeAll();
}

// Needs m_bufferLock. A write position at the end of the buffer counts as readable too: nothing
// can be appended until the reader drains it, so waiting for more would not end. With 40 bytes
// unread there and 60 wanted, the 40 are handed over.
bool VirtualSocket::readable(DWORD want) {
    const uint32_t available = m_writeLength - m_readPosition;
    return GetLastError() != 0 || available >= want || (available > 0 && m_writeLength == kBufferCapacity);
}

void VirtualSocket::waitReadable(std::unique_lock<std::mutex>& lock, uint64_t deadline, DWORD want) {
    if (readable(want)) return;
    ++m_readersWaiting;
    // m_readerWant holds the smallest demand among waiting readers, so receiveData can let them
    // sleep until one can be served. If waiters want 100 and 10 it is 10, and it stays 10 after
    // that one leaves; this costs only an early wake, since the wait rechecks its own want.
    if (want < m_readerWant) m_readerWant = want;
    vesku::platform::ClockWaitUntil(lock, m_changed, deadline, [this, want] { return readable(want); });
    if (--m_readersWaiting == 0) m_readerWant = UINT32_MAX;
}

bool VirtualSocket::take(void* buffer, DWORD size, DWORD* count, bool consume, DWORD want) {
    *count = 0;
    if (size == 0) return true;
    std::unique_lock lock(m_bufferLock);
    waitReadable(lock, vesku::platform::kNoDeadline, want);
    const DWORD error = GetLastError();
    // After a close the buffered bytes can still be read; other errors fail at once and leave them
    // unread.
    if (error != 0 && error != JUX_E_STREAM_CLOSED) return false;
    const uint32_t available = m_writeLength - m_readPosition;
    if (available == 0) return true;  // closed and drained: end of stream
    const uint32_t n = size < available ? size : available;
    std::memcpy(buffer, m_buffer.get() + m_readPosition, n);
    *count = n;
    if (consume) {
        m_readPosition += n;
        // Space is reused only once everything was read (and no delivery is writing past the end); only
        // that can end the delivery's wait.
        bool madeSpace = false;
        // receiveData fixes its write offset before it reads without the lock. Were the positions
        // reset during that read, with offset 100, the write length would jump from 0 to over 100
        // and old bytes would be read again.
        if (m_readPosition == m_writeLength && !m_delivering) {
            m_readPosition = m_writeLength = 0;
            madeSpace = m_deliveryWaiting;
        }
        lock.unlock();
        if (madeSpace) m_changed.notify_all();
    }
    return true;
}

bool VirtualSocket::Read(void* buffer, DWORD size, DWORD* count) { return take(buffer, size, count, true, 1); }

bool VirtualSocket::Peek(void* buffer, DWORD size, DWORD* count) { return take(buffer, size, count, false, 1); }

bool VirtualSocket::ReadAll(void* buffer, DWORD size) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (DWORD done = 0; done < size;) {
        DWORD count = 0;
        // Asking for the whole rest avoids a wake for each small network read. A request larger
        // than the buffer comes back in parts, and the loop adds them up.
        if (!take(bytes + done, size - done, &count, true, size - done)) return false;
        if (count == 0) {
            SetError(JUX_E_UNEXPECTED, u"Premature close.", u"ReadAll");
            return false;
        }
        done += count;
    }
    return true;
}

bool VirtualSocket::Write(const void* buffer, DWORD size, DWORD* count) {
    *count = 0;
    if (GetLastError() != 0) return false;
    if (!m_peer.sendMessage(m_id, 0, buffer, size)) {
        Abort(u"Write failed");
        return false;
    }
    *count = size;
    return true;
}

bool VirtualSocket::Available() {
    std::lock_guard lock(m_bufferLock);
    return readable(1);
}

bool VirtualSocket::WaitAvailable(DWORD timeoutMs) {
    // INFINITE is 4294967295 ms, so adding it would give a deadline about 49.7 days away instead
    // of none.
    const uint64_t deadline =
        timeoutMs == INFINITE ? vesku::platform::kNoDeadline : GetTickCount64() + static_cast<uint64_t>(timeoutMs);
    std::unique_lock lock(m_bufferLock);
    waitReadable(lock, deadline, 1);
    return readable(1);
}

bool VirtualSocket::Close() {
    failWith(JUX_E_STREAM_CLOSED);
    const std::vector<uint8_t> id = peerwire::EncodeU64s({m_id});
    return m_peer.sendMessage(0, peerwire::kCloseSocket, id.data(), static_cast<uint32_t>(id.size()));
}

bool VirtualSocket::Abort(const WCHAR*) {
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Virtual socket is aborted, id=0x%I64x.", m_id);
    failWith(JUX_E_STREAM_ABORTED);
    const std::vector<uint8_t> id = peerwire::EncodeU64s({m_id});
    return m_peer.sendMessage(0, peerwire::kCloseSocket, id.data(), static_cast<uint32_t>(id.size()));
}

// leftOver reports the payload bytes still in the stream. The caller must skip them, or the next
// frame header would be read from the middle of this payload.
bool VirtualSocket::receiveData(CJUXStream& stream, uint32_t remaining, uint32_t& leftOver) {
    while (remaining > 0) {
        uint32_t at = 0, room = 0;
        {
            std::unique_lock lock(m_bufferLock);
            // A full buffer holds the session thread until the reader drained all of it: the back-pressure
            // of the one reading thread is the session's flow control.
            const auto space = [this] {
                return GetLastError() != 0 || m_writeLength < kBufferCapacity || m_peer.stopRequested();
            };
            if (!space()) {
                m_deliveryWaiting = true;
                vesku::platform::ClockWaitUntil(lock, m_changed, vesku::platform::kNoDeadline, space);
                m_deliveryWaiting = false;
            }
            if (GetLastError() != 0 || m_writeLength == kBufferCapacity) break;
            at = m_writeLength;
            room = kBufferCapacity - m_writeLength;
            m_delivering = true;
        }
        // The reader touches only bytes before the write length, so the stream is read straight into
        // the buffer without holding the lock across a network read.
        DWORD count = 0;
        // Capped by remaining as well as by room, because the bytes past this frame belong to the
        // next one. With 100 remaining and room for 30, at most 30 are read and the loop comes
        // round for the others.
        const bool ok = stream.Read(m_buffer.get() + at, room < remaining ? room : remaining, &count);
        bool wake = false;
        {
            std::lock_guard lock(m_bufferLock);
            m_delivering = false;
            if (ok && count > 0) {
                m_writeLength = at + count;
                remaining -= count;
            }
            // A reader still short of what it waits for sleeps on: the next network read adds to it, and
            // a failure, a close or a stop wakes it anyway.
            wake = m_readersWaiting > 0 && readable(m_readerWant);
        }
        if (wake) m_changed.notify_all();
        if (!ok) {
            const DWORD error = stream.GetLastError();
            SetError(error != 0 ? error : JUX_E_UNEXPECTED, nullptr, u"Read");
            break;
        }
        if (count == 0) {
            failWith(JUX_E_STREAM_CLOSED);
            break;
        }
    }
    leftOver = remaining;
    return remaining == 0 && GetLastError() == 0;
}

// ---- The session's socket table ----

uint64_t Peer::nextSocketId() {
    std::atomic<uint32_t>& counter = m_context.socketIdCounter != nullptr ? *m_context.socketIdCounter : g_socketIds;
    uint32_t value = 0;
    do {
        // Id 0 marks messages of the session itself, so it is skipped when the counter wraps:
        // 0xFFFFFFFF gives 0, and the next turn gives 1.
        value = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    } while (value == 0);
    // Only the side with the larger client id sets the bit, so if both sides draw counter value 5
    // at the same moment, their ids still differ.
    return value | (m_context.ownClientId > m_clientId ? kUpperSideBit : 0);
}

VirtualSocket* Peer::openVirtualSocket() {
    std::lock_guard lock(m_tableLock);
    uint64_t id = nextSocketId();
    // A client that ignores the side bit could already hold the id: never send a command 0 that clashes.
    while (m_sockets.count(id) != 0) id = nextSocketId();
    const std::vector<uint8_t> payload = peerwire::EncodeU64s({id});
    // The table lock is held across the send, so a frame that answers at once waits in
    // findSocketWithRef until the socket is in the table.
    if (!sendMessage(0, peerwire::kCreateSocket, payload.data(), static_cast<uint32_t>(payload.size()))) {
        return nullptr;
    }
    VirtualSocket* socket = new VirtualSocket(*this, m_clientId, id);
    socket->addRef();
    m_sockets.emplace(id, socket);
    return socket;
}

int32_t Peer::onCreateSocket(uint64_t id) {
    std::lock_guard lock(m_tableLock);
    if (m_sockets.count(id) != 0) {
        // Replacing the socket would hand this stream's bytes to the other transfer: end the session.
        JUXLog(Logger(), JUX_LOG_ERROR, kPeerTag, u"", u"Virtual socket id=0x%I64x from %ls is already open", id,
               getName().CStr());
        return ER_ComMismatchPacket;
    }
    if (m_sockets.size() >= kMaxSocketsPerSession) {
        JUXLog(Logger(), JUX_LOG_ERROR, kPeerTag, u"", u"Too many virtual sockets from %ls (%u)", getName().CStr(),
               static_cast<uint32_t>(m_sockets.size()));
        return ER_ComMismatchPacket;
    }
    m_sockets.emplace(id, new VirtualSocket(*this, m_clientId, id));
    return ER_Success;
}

void Peer::onCloseSocket(uint64_t id) {
    VirtualSocket* socket = nullptr;
    {
        std::lock_guard lock(m_tableLock);
        auto it = m_sockets.find(id);
        if (it == m_sockets.end()) return;
        socket = it->second;
        m_sockets.erase(it);
    }
    // Close sends a close message back. A side that dropped its entry before sending, as
    // removeVirtualSocket does, ignores that answer as an unknown id, so the exchange ends.
    socket->Close();
    socket->release();
}

void Peer::removeVirtualSocket(VirtualSocket* socket) {
    bool inTable = false;
    {
        std::lock_guard lock(m_tableLock);
        auto it = m_sockets.find(socket->id());
        // The id may by now name another socket, so the pointer is compared too. Only the call
        // that took the entry out releases the table's reference; the caller's own reference is
        // untouched.
        if (it != m_sockets.end() && it->second == socket) {
            m_sockets.erase(it);
            inTable = true;
        }
    }
    socket->Close();
    if (inTable) socket->release();
}

VirtualSocket* Peer::findSocketWithRef(uint64_t id) {
    std::lock_guard lock(m_tableLock);
    auto it = m_sockets.find(id);
    if (it == m_sockets.end()) return nullptr;
    // Taken under the table lock, or a close on another thread could delete the socket between
    // lookup and use.
    it->second->addRef();
    return it->second;
}

size_t Peer::socketCountForTesting() {
    std::lock_guard lock(m_tableLock);
    return m_sockets.size();
}

void Peer::wakeDeliveries() {
    std::lock_guard lock(m_tableLock);
    // A woken delivery tests stopRequested again, so the stop has to be requested before this
    // runs.
    for (auto& [id, socket] : m_sockets) socket->wakeForStop();
}

void Peer::closeAllVirtualSockets() {
    std::map<uint64_t, VirtualSocket*> sockets;
    {
        std::lock_guard lock(m_tableLock);
        if (!m_sockets.empty()) {
            JUXLog(Logger(), JUX_LOG_DEBUG, kPeerTag, u"", u"Closing %u virtual socket(s) for %ls",
                   static_cast<uint32_t>(m_sockets.size()), getName().CStr());
        }
        for (auto& [id, socket] : m_sockets) socket->Abort(u"Session ended");
        sockets.swap(m_sockets);
    }
    if (sockets.empty()) return;
    JUXLog(Logger(), JUX_LOG_DEBUG, kPeerTag, u"", u"Releasing %u virtual socket(s) for %ls",
           static_cast<uint32_t>(sockets.size()), getName().CStr());
    // Done outside the table lock, since the last release runs the destructor, which releases the
    // peer that owns that lock.
    for (auto& [id, socket] : sockets) socket->release();
}

int32_t Peer::deliverData(const peerwire::FrameHeader& header) {
    VirtualSocket* socket = findSocketWithRef(header.socketId);
    if (socket == nullptr) {
        if (skipPayload(header.length)) return ER_Success;
        JUXLog(Logger(), JUX_LOG_ERROR, kPeerTag, u"", u"Couldn't read data for an unknown socket from %ls, error: %ls",
               getName().CStr(), streamErrorText().CStr());
        return ER_SocketReadFailed;
    }
    CJUXStream& stream = *m_stream.load();
    uint32_t leftOver = 0;
    const bool delivered = socket->receiveData(stream, header.length, leftOver);
    if (leftOver > 0) {
        const DWORD error = stream.GetLastError();
        // If a 1000-byte frame stopped at 400 because the socket was closed, the other 600 are
        // skipped here to reach the next header.
        if ((error == 0 || error == JUX_E_STREAM_CLOSED) && !skipPayload(leftOver)) {
            socket->SetError(stream.GetLastError() != 0 ? stream.GetLastError() : JUX_E_UNEXPECTED, nullptr, u"Read");
        }
    }
    socket->release();
    if (!delivered) {
        const DWORD error = stream.GetLastError();
        // Only a failure of the session's stream is reported; a socket that failed alone leaves
        // the session and its other sockets running.
        if (error != 0 && error != JUX_E_STREAM_CLOSED) return ER_SocketReadFailed;
    }
    return ER_Success;
}
