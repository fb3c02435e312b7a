/*
 * Answers one download request, either with a one-byte refusal or by sending the file. run tests
 * share membership, then obsolescence, then consistency, and the first failing test picks the
 * flag. Only when all three pass does it use the transfer object that abort can stop from another
 * thread. The socket reference is held from construction to destruction.
 */
#include "engine/transfer/p2p_upload_job.h"

#include "engine/state/error_counters.h"
#include "engine/transfer/peer.h"
#include "engine/transfer/virtual_socket.h"
#include "runtime/log/logger.h"

namespace {

constexpr const WCHAR* kTag = u"P2PUploadJob";

JUXLogger* Logger() { return JUXMainLogger.load(std::memory_order_acquire); }

}  // namespace

P2PUploadJob::P2PUploadJob(ProgressTracker* tracker, VirtualSocket* socket, const FileState& state, bool obsolete,
                           std::function<bool(uint64_t)> isShareJoined)
    : UploadJob(tracker, socket->clientId(), state),
      m_socket(socket),
      m_fileTransfer(std::make_unique<CFSFileTransfer>(&m_transfer)),
      m_obsolete(obsolete),
      m_isShareJoined(std::move(isShareJoined)) {}

// The peer is reached through the socket, so the socket leaves its session before the reference is
// dropped.
P2PUploadJob::~P2PUploadJob() {
    m_fileTransfer.reset();
    m_socket->peer().removeVirtualSocket(m_socket);
    m_socket->release();
}

// Returns false even when the flag was written: a refused request sent no file, so run reports no
// success.
bool P2PUploadJob::sendFlag(uint8_t flag) {
    if (m_socket->WriteAll(&flag, 1)) return false;
    JUXLog(Logger(), JUX_LOG_ERROR, kTag, u"", u"Could not send file transfer flags for file %ls. Error:%u",
           m_state.getFullPath().CStr(), m_socket->GetLastError());
    FSAddError(0x600);
    return false;
}

bool P2PUploadJob::run() {
    const TJUXStringW text = m_state.toString(false);
    JUXLog(Logger(), JUX_LOG_INFO, kTag, u"", u"P2P upload job started to: %ls. %ls", m_socket->peer().getName().CStr(),
           text.CStr());
    // An empty function skips this test. Membership comes first, so a request that is also
    // obsolete still gets the not-a-member flag.
    if (m_isShareJoined && !m_isShareJoined(m_state.shareId)) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Can not execute upload job, we are not member of the share (%ls)",
               text.CStr());
        return sendFlag(kTransferNotMember);
    }
    if (m_obsolete) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Can not execute upload job, file is obsolete (%ls)", text.CStr());
        return sendFlag(kTransferNotAvailable);
    }
    if (!m_state.checkConsistency(false)) {
        JUXLog(Logger(), JUX_LOG_DEBUG, kTag, u"", u"Can not execute upload job, file is not consistent (%ls)",
               text.CStr());
        return sendFlag(kTransferNotAvailable);
    }
    return CFSFileTransfer::Send(m_socket, *m_fileTransfer, m_state, m_destination) == ER_Success;
}

void P2PUploadJob::abort() { m_fileTransfer->abort(true); }
