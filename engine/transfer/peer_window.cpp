// The window exchange of a session: each side names the DB version up to which it holds the other's
// changes of a share (command 2), the other answers with at most 200 newer entries and the totals
// beyond them (command 3), and a window is acknowledged, which asks for the next, only once every job
// made from it was processed. Command 6 trades the download totals for the transfer display.
#include <vector>

#include "engine/state/error_counters.h"
#include "engine/sync/sync_seams.h"
#include "engine/transfer/peer.h"
#include "runtime/log/logger.h"
#include "runtime/system/error.h"

namespace {

// Runs both halves of the window exchange for one peer. A request enters at onDbVersionCommand, is
// read from the database in receivedDBVersion and leaves through sendVVWindow; a received window
// enters at onWindowCommand, is booked per share and is acknowledged there or in onJobProcessed.
// An empty answer ends a series, and onLocalChange starts the next from the version noted at that
// point. m_windowLock guards the books, the finished marks and the notes of changes;
// m_progressLock guards the incoming marks and outgoing totals. The code here takes these two
// locks one after the other, not nested, and edits should keep it so.
constexpr const WCHAR* kTag = u"Peer";

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

}  // namespace

// For log lines only. Without the callback share 7 reads "[Id 7]".
TJUXStringW Peer::shareText(uint64_t shareId) {
    if (m_context.shareText) return m_context.shareText(shareId);
    TJUXStringW text;
    text.Format(u"[Id %I64u]", shareId);
    return text;
}

void Peer::clearWindowState() {
    {
        std::lock_guard lock(m_windowLock);
        m_windowBooks.clear();
        m_windowRequestFinished.clear();
        m_changedWhileAnswering.clear();
    }
    std::lock_guard lock(m_progressLock);
    m_incomingWindows.clear();
    m_outgoingWindows.clear();
}

// Serves as both the opening request and the acknowledgement of a window: either way dbVersion is
// the point after which the other side should continue.
bool Peer::sendDBVersion(uint64_t shareId, uint64_t dbVersion) {
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Sending DB version: %I64u for share: %ls from %ls", dbVersion,
           shareText(shareId).CStr(), getName().CStr());
    const std::vector<uint8_t> payload = peerwire::EncodeU64s({shareId, dbVersion});
    return sendMessage(0, peerwire::kDbVersion, payload.data(), static_cast<uint32_t>(payload.size()));
}

// Returns true only when the window holds entries. False covers both a refused peer, which gets no
// answer, and an empty window, which is sent; both callers then mark the share as finished.
bool Peer::receivedDBVersion(uint64_t shareId, uint64_t dbVersion) {
    int32_t rights = 0;
    if (m_context.entries == nullptr || !m_context.entries->getShareAccessRights(m_clientId, shareId, rights) ||
        rights != 2) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Peer %ls is not joined to share %ls", getName().CStr(),
               shareText(shareId).CStr());
        return false;
    }
    std::vector<FileState> entries;
    uint64_t remainingCount = 0;
    uint64_t remainingBytes = 0;
    {
        // Held across the database read and the storing of the totals, so that onLocalChange drops
        // the totals either before this read or after the store, not halfway through.
        std::lock_guard lock(m_progressLock);
        uint64_t count = 0;
        uint64_t bytes = 0;
        const auto state = m_outgoingWindows.find(shareId);
        // Only the first window of a series counts the totals in the database. Later ones start
        // from what the previous window left over.
        if (state == m_outgoingWindows.end()) {
            m_context.entries->getEntriesNewerThanWithCount(shareId, dbVersion, kWindowEntries, entries, count, bytes);
        } else {
            m_context.entries->getEntriesNewerThan(shareId, dbVersion, kWindowEntries, entries);
            count = state->second.count;
            bytes = state->second.bytes;
        }
        // The count covers live files only while the window also carries deletions and folders.
        remainingCount = count > entries.size() ? count - entries.size() : 0;
        // Bytes are reduced only by the live files of the window. With entries 1 to 450 of 10
        // bytes, every 10th deleted and every 15th a folder, 390 live files make 3900 bytes; the
        // first 200 entries hold 173 of them, leaving 2170 bytes, while the count falls to 390 -
        // 200 = 190.
        remainingBytes = bytes;
        for (const FileState& entry : entries) {
            if (entry.deleted || entry.directory) continue;
            // The values are unsigned, so a file as large as the rest, or larger because it grew
            // since the totals were taken, must end at 0 instead of wrapping round. In the third
            // window of that example 43 files use up 430 bytes: the last compares 10 with 10 and
            // takes the other branch.
            if (entry.size < remainingBytes) {
                remainingBytes -= entry.size;
            } else {
                remainingBytes = 0;
                break;
            }
        }
        // Kept for the next window of the series and for onDownloadStatusCommand, which adds it to
        // the client's own figures.
        m_outgoingWindows[shareId] = OutgoingWindow{remainingCount, remainingBytes};
    }
    // Sent even when there are no entries, because the empty window is what tells the receiver
    // that the series is over.
    sendVVWindow(shareId, entries, remainingBytes, remainingCount);
    return !entries.empty();
}

bool Peer::sendVVWindow(uint64_t shareId, const std::vector<FileState>& entries, uint64_t remainingBytes,
                        uint64_t remainingCount) {
    // Queued uploads of older versions of these files to this client are of no use any more.
    if (m_uploads) {
        // The jobs are found by path, not by version, so this has to come before the send:
        // afterwards it could also remove an upload the client had just asked for in answer to
        // this window.
        for (const FileState& entry : entries) m_uploads->removeFileJobs(shareId, entry.path);
    }
    const TJUXStringW name = getName();
    JUXLog(Logger(), JUX_LOG_INFO, kTag, u"",
           u"Sending VV window to client %ls for share %ls. # of changes: %lu (remaining: %I64u bytes, #=%I64u).",
           name.CStr(), shareText(shareId).CStr(), static_cast<uint32_t>(entries.size()), remainingBytes,
           remainingCount);
    // The state texts are made only for a logger that writes them: a window has up to 200.
    if (JUXLogWanted(Logger(), JUX_LOG_INFO)) {
        for (const FileState& entry : entries) {
            JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"Sending VV to client %ls. File: %ls", name.CStr(),
                   entry.toString(false).CStr());
        }
    }
    peerwire::Window window;
    window.shareId = shareId;
    window.remainingBytes = remainingBytes;
    window.remainingCount = remainingCount;
    window.entries = entries;
    std::vector<uint8_t> payload;
    // The encoding depends on the other side's version: the flag is off for a peer whose minor
    // version is 0.
    peerwire::EncodeWindow(window, peerwire::Minor(remoteVersion()) != 0, payload);
    if (!sendMessage(0, peerwire::kWindow, payload.data(), static_cast<uint32_t>(payload.size()))) {
        JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Failed to send VV window to client %ls, Error:%ls", name.CStr(),
               JUXGetErrorText(GetLastError()));
        FSAddError(kErrorPeerWindowSend);
        return false;
    }
    return true;
}

// On the wire the count precedes the bytes, whereas the queue callbacks take the bytes first. Both
// are plain 64-bit numbers, so the compiler would not notice a swap.
bool Peer::sendDownloadStatus(uint64_t shareId, uint64_t count, uint64_t bytes) {
    const std::vector<uint8_t> payload = peerwire::EncodeU64s({shareId, count, bytes});
    return sendMessage(0, peerwire::kDownloadStatus, payload.data(), static_cast<uint32_t>(payload.size()));
}

// Answers a request and repeats the read until either a window with entries went out or the share
// is marked finished with no change told in between.
void Peer::onDbVersionCommand(uint64_t shareId, uint64_t dbVersion) {
    const TJUXStringW name = getName();
    // A missing callback counts as not joined, and the request then stays unanswered.
    if (!m_context.isShareJoined || !m_context.isShareJoined(shareId)) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"",
               u"Received DB version: %I64u from %ls, client not joined to share: %ls", dbVersion, name.CStr(),
               shareText(shareId).CStr());
        return;
    }
    {
        std::lock_guard lock(m_windowLock);
        // Notes from before this request are covered by the read that follows. Left in place, one
        // would only cause a second read and a second empty window.
        m_changedWhileAnswering.erase(shareId);
    }
    for (;;) {
        const bool sent = receivedDBVersion(shareId, dbVersion);
        // The check for a note and the setting of the mark share one locked section, so
        // onLocalChange either finds the mark and sends, or leaves a note that is seen here. For
        // example, the request names 2, the read finds nothing, change 3 is told and noted: the
        // loop reads again and sends 3.
        std::lock_guard lock(m_windowLock);
        // A mark means the other side already had its empty answer and was not expected to ask
        // again. The request is answered all the same; the case is only logged and counted.
        if (m_windowRequestFinished.erase(shareId) != 0) {
            JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"",
                   u"Received DB version: %I64u from %ls, there was window request finished available for share: %ls",
                   dbVersion, name.CStr(), shareText(shareId).CStr());
            FSAddError(kErrorPeerWindowRequestFinished);
        }
        // A note left meanwhile may stay: the acknowledgement of this window brings a new request,
        // which reads again from the version held.
        if (sent) {
            JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Received DB version: %I64u from %ls, for share: %ls", dbVersion,
                   name.CStr(), shareText(shareId).CStr());
            return;
        }
        // A change committed after the read found it turned this request's "finished" away while it
        // was not yet marked: without another read it would wait for the next change to go out.
        if (m_changedWhileAnswering.erase(shareId) != 0) continue;
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"",
               u"Received DB version: %I64u from %ls, inserting to window request finished for share: %ls", dbVersion,
               name.CStr(), shareText(shareId).CStr());
        // Remembers what the other side holds, as the starting point for onLocalChange.
        m_windowRequestFinished[shareId] = dbVersion;
        return;
    }
}

// Checks the whole window before touching any state, then reports the totals, sets the incoming
// mark and books the entries.
void Peer::onWindowCommand(peerwire::Window& window) {
    const uint64_t shareId = window.shareId;
    const TJUXStringW name = getName();
    // A window is the client's word on what changed in a share: taken only from a member with write
    // rights, and only for entries of that very share, so that a computer sharing one folder with this
    // host cannot change another.
    int32_t rights = 0;
    const bool member = m_context.entries != nullptr &&
                        m_context.entries->getShareAccessRights(m_clientId, shareId, rights) && rights == 2;
    bool ownShare = true;
    // One foreign entry condemns the whole window. An empty window passes, having nothing to
    // compare.
    for (const FileState& entry : window.entries) ownShare = ownShare && entry.shareId == shareId;
    if (!member || !ownShare) {
        JUXLog(Logger(), JUX_LOG_WARNING, kTag, u"", u"VV window from %ls for share %ls dropped: %ls", name.CStr(),
               shareText(shareId).CStr(), member ? u"it holds entries of another share" : u"not a member of the share");
        return;
    }
    if (m_context.setDownloadQueue) {
        m_context.setDownloadQueue(m_clientId, shareId, window.remainingBytes, window.remainingCount);
    }
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"",
           u"VV window message received from %ls for share %ls, # of changes: %lu, (remaining: %I64u bytes, #=%I64u)",
           name.CStr(), shareText(shareId).CStr(), static_cast<uint32_t>(window.entries.size()), window.remainingBytes,
           window.remainingCount);
    {
        std::lock_guard lock(m_progressLock);
        // The mark stays from the first window with entries until an empty one arrives, so it also
        // covers the time between two windows.
        if (window.entries.empty()) {
            m_incomingWindows.erase(shareId);
        } else {
            m_incomingWindows.insert(shareId);
        }
    }
    // An empty window leaves the book alone, since jobs of an earlier window may still be running
    // and their acknowledgement is still due.
    if (window.entries.empty()) return;
    // Held over the whole loop. Otherwise the job of entry 1 could finish before entry 2 is
    // booked, and onJobProcessed would find nothing pending and acknowledge too early.
    // handleRemoteChange therefore must not wait for a thread that is inside onJobProcessed.
    std::lock_guard lock(m_windowLock);
    for (const FileState& entry : window.entries) {
        // Registered before the change is handed over, and also for changes that make no job.
        if (m_context.tracker != nullptr) m_context.tracker->addPendingVersion(m_clientId, shareId, entry.dbVersion);
        const bool queued = m_context.changes != nullptr && m_context.changes->handleRemoteChange(entry, m_clientId, 0);
        auto [book, created] = m_windowBooks.try_emplace(shareId);
        // The first entry sets the value whatever it is; after that it only rises, also when
        // another window joins a book that is still open.
        if (created || entry.dbVersion > book->second.highest) book->second.highest = entry.dbVersion;
        if (queued) book->second.pending.insert(entry.dbVersion);
    }
    const auto book = m_windowBooks.find(shareId);
    // With no job queued nobody would call onJobProcessed, so the window is acknowledged here:
    // entries 1, 2 and 3 without jobs send 3 at once. It also means that a book left behind has
    // something pending.
    if (book != m_windowBooks.end() && book->second.pending.empty()) {
        sendDBVersion(shareId, book->second.highest);
        m_windowBooks.erase(book);
    }
}

// Jobs may finish in any order, because the acknowledgement names the highest version of the book
// and not the one processed last. A share without a book is ignored.
void Peer::onJobProcessed(uint64_t shareId, uint64_t dbVersion) {
    std::lock_guard lock(m_windowLock);
    const auto book = m_windowBooks.find(shareId);
    if (book == m_windowBooks.end()) return;
    book->second.pending.erase(dbVersion);
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"%lu transactions left for client: %ls, share: %ls.",
           static_cast<uint32_t>(book->second.pending.size()), getName().CStr(), shareText(shareId).CStr());
    if (book->second.pending.empty()) {
        // Sending and erasing happen under one lock. If it were released between them, the next
        // window could join the old book and be erased with it.
        sendDBVersion(shareId, book->second.highest);
        m_windowBooks.erase(book);
    }
}

// With 250 entries seeded as in the example above, the first window leaves 17 files and 440 bytes;
// a client reporting 5 files and 500 bytes then shows as 22 files and 940 bytes. Without outgoing
// totals the client's figures pass unchanged.
void Peer::onDownloadStatusCommand(uint64_t shareId, uint64_t count, uint64_t bytes) {
    OutgoingWindow remaining;
    {
        std::lock_guard lock(m_progressLock);
        const auto state = m_outgoingWindows.find(shareId);
        if (state != m_outgoingWindows.end()) remaining = state->second;
    }
    // What this host still owes the client: what it has yet to fetch plus what no window offered yet.
    if (m_context.setUploadQueue) {
        m_context.setUploadQueue(m_clientId, shareId, bytes + remaining.bytes, count + remaining.count);
    }
}

// Expects the change to be in the database already, as the window is read from there and path
// serves only to drop outdated uploads.
void Peer::onLocalChange(uint64_t shareId, const TJUXStringW& path, uint64_t dbVersion) {
    if (m_uploads) m_uploads->removeFileJobs(shareId, path);
    bool finished = false;
    uint64_t heldUpTo = 0;
    {
        std::lock_guard lock(m_windowLock);
        const auto found = m_windowRequestFinished.find(shareId);
        if (found != m_windowRequestFinished.end()) {
            finished = true;
            heldUpTo = found->second;
            // Taking the mark away under the lock lets only one of several simultaneous changes
            // start a window; the others leave a note.
            m_windowRequestFinished.erase(found);
        } else {
            // A window is on its way, or a request is being answered: the other side asks again from
            // what it holds, or the answer is read again.
            m_changedWhileAnswering.insert(shareId);
        }
    }
    {
        std::lock_guard lock(m_progressLock);
        // The stored totals do not include this change. They must go before receivedDBVersion runs
        // below, or the new series would carry on from the leftovers of the old one, often 0.
        m_outgoingWindows.erase(shareId);
    }
    if (!finished) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"",
               u"Share changed, no need to call receivedDBVersion, clientId: %I64u, shareId: %I64u, dbVersion: %I64u",
               m_clientId, shareId, dbVersion);
        return;
    }
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"",
           u"Share changed, removing window request exclusion and calling receivedDBVersion, clientId: %I64u, "
           u"shareId: %I64u, dbVersion: %I64u",
           m_clientId, shareId, dbVersion);
    // From what the other side holds, not from this change's version: changes are not told here in
    // version order, and one told while the share was not yet marked finished would be skipped.
    if (!receivedDBVersion(shareId, heldUpTo)) markWindowRequestFinished(shareId, heldUpTo);
}

// heldUpTo must be a version the other side really holds: the next local change sends only entries
// newer than it, so too high a value would skip some.
void Peer::markWindowRequestFinished(uint64_t shareId, uint64_t heldUpTo) {
    {
        std::lock_guard lock(m_windowLock);
        m_windowRequestFinished[shareId] = heldUpTo;
    }
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"",
           u"No initial share version, inserting window request finished, clientId: %I64u, shareId: %I64u", m_clientId,
           shareId);
}

// Drops the book too, so that jobs finishing later find none and request no further window of a
// share this host has left.
void Peer::onOurShareLeave(uint64_t shareId) {
    {
        std::lock_guard lock(m_windowLock);
        m_windowRequestFinished.erase(shareId);
        m_changedWhileAnswering.erase(shareId);
        m_windowBooks.erase(shareId);
    }
    {
        std::lock_guard lock(m_progressLock);
        m_incomingWindows.erase(shareId);
        m_outgoingWindows.erase(shareId);
    }
    if (m_context.setUploadQueue) m_context.setUploadQueue(m_clientId, shareId, 0, 0);
    if (m_context.setDownloadQueue) m_context.setDownloadQueue(m_clientId, shareId, 0, 0);
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"",
           u"Removing window request finished due to our share leave, clientId: %I64u, shareId: %I64u", m_clientId,
           shareId);
}

// Unlike our own leave, this drops the client's queued uploads and keeps the book, so jobs from a
// window already received are still counted down.
void Peer::onOtherShareLeave(uint64_t shareId) {
    if (m_uploads) m_uploads->dropJobs(shareId);
    {
        std::lock_guard lock(m_windowLock);
        m_windowRequestFinished.erase(shareId);
        m_changedWhileAnswering.erase(shareId);
    }
    {
        std::lock_guard lock(m_progressLock);
        m_incomingWindows.erase(shareId);
        m_outgoingWindows.erase(shareId);
    }
    JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"",
           u"Removing window request finished due to other share leave, clientId: %I64u, shareId: %I64u", m_clientId,
           shareId);
}

// Lets a test hold back an answer until the change told from another thread has been noted.
bool Peer::changedWhileAnsweringForTesting(uint64_t shareId) {
    std::lock_guard lock(m_windowLock);
    return m_changedWhileAnswering.count(shareId) != 0;
}

// Tells whether a series is still open, not whether jobs are pending: it can be true with no book,
// while the next window is on its way.
bool Peer::isShareWindowPending(uint64_t shareId) {
    std::lock_guard lock(m_progressLock);
    return m_incomingWindows.count(shareId) != 0;
}

// The two halves are read under separate locks, so they may belong to slightly different moments.
Peer::WindowStateForTesting Peer::windowStateForTesting(uint64_t shareId) {
    WindowStateForTesting state;
    {
        std::lock_guard lock(m_windowLock);
        state.finished = m_windowRequestFinished.count(shareId) != 0;
        const auto book = m_windowBooks.find(shareId);
        if (book != m_windowBooks.end()) {
            state.booked = true;
            state.highest = book->second.highest;
            state.pending = book->second.pending.size();
        }
    }
    std::lock_guard lock(m_progressLock);
    state.incoming = m_incomingWindows.count(shareId) != 0;
    const auto out = m_outgoingWindows.find(shareId);
    if (out != m_outgoingWindows.end()) {
        state.outgoing = true;
        state.remainingCount = out->second.count;
        state.remainingBytes = out->second.bytes;
    }
    return state;
}

bool Peer::windowStateEmptyForTesting() {
    {
        std::lock_guard lock(m_windowLock);
        if (!m_windowBooks.empty() || !m_windowRequestFinished.empty() || !m_changedWhileAnswering.empty()) return false;
    }
    std::lock_guard lock(m_progressLock);
    return m_incomingWindows.empty() && m_outgoingWindows.empty();
}
