// P2PUploadJob: serves one download request of another computer over the virtual socket the request
// named. Made by the session (Peer::serveRequest) and run once by its upload queue on an executor
// worker: it answers with flag 3 (this computer left the share), flag 0 (an obsolete request, or a
// file that no longer agrees with the database) or runs the transfer (peer_file_transfer.h). The
// queue never retries it.
//
// Threads: run on the worker; abort from any thread: it closes the socket, which wakes the running
// transfer, and returns only after the transfer has returned. The destructor takes the socket out
// of its session and drops the job's reference.
#pragma once

#include <functional>
#include <memory>

#include "engine/transfer/peer_file_transfer.h"
#include "engine/transfer/upload_job.h"

class VirtualSocket;

class P2PUploadJob : public UploadJob {
public:
    // Adopts the caller's reference on `socket`. `isShareJoined` answers whether this computer is a
    // member of a share (null: always).
    P2PUploadJob(ProgressTracker* tracker, VirtualSocket* socket, const FileState& state, bool obsolete,
                 std::function<bool(uint64_t shareId)> isShareJoined);
    ~P2PUploadJob() override;

    bool run() override;
    void abort() override;

private:
    bool sendFlag(uint8_t flag);

    VirtualSocket* const m_socket;
    std::unique_ptr<CFSFileTransfer> m_fileTransfer;
    const bool m_obsolete;
    const std::function<bool(uint64_t)> m_isShareJoined;
};
