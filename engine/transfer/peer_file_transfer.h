// One file version between two computers over one virtual socket: a one-byte flag exchange picks a
// plain copy of the whole file or a delta transfer (delta_transfer.h); the downloading side writes
// into temporary files that the download job verifies and moves into place. Wire format:
// docs/formats/file-transfer.md.
//
// Every file is reached through the share's confinement walk (engine/state/share_item.h), never
// through a link; temporary files are hidden by their names.
//
// A CFSFileTransfer serves one Send or one Receive. abort may come from any thread: it marks the
// transfer, ends its running stream (the blocked reader wakes) and returns only after the transfer
// has returned. After a transfer or an abort every further use answers ER_General at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/framework/result_codes.h"
#include "engine/state/file_state.h"
#include "engine/state/share_item.h"
#include "engine/transfer/file_transfer_socket.h"
#include "runtime/io/stream.h"

class CJUXFile;
class TrackedTransfer;

// The delta code's connection over a program stream (a peer's virtual socket).
class CFSClientSocket : public CClientSocket {
public:
    explicit CFSClientSocket(CJUXStream& stream) : m_stream(stream) {}
    bool Read(void* buffer, DWORD n, DWORD* count) override;
    bool Write(const void* bytes, DWORD n) override;
    bool ReadAll(void* buffer, DWORD n) override;
    DWORD LastError() override;

private:
    CJUXStream& m_stream;
};

// Flags of the exchange.
enum : uint8_t {
    kTransferNotAvailable = 0,
    kTransferCopy = 1,
    kTransferSync = 2,
    kTransferNotMember = 3,
};

// What the downloading side writes to and what it expects.
struct PeerReceiveTarget {
    FSSharePath destination;  // D, the file the job will replace
    FSSharePath primaryTemp;  // T, kept across attempts by the job
    uint64_t expectedSize = 0;
    uint64_t clientId = 0;
    TJUXStringW text;  // the remote state, for the log
};

class CFSFileTransfer {
public:
    static constexpr uint32_t kCopyPiece = 65536;
    static constexpr uint32_t kDeltaFromSize = 704;  // files of at most this many bytes are copied
    // A copy being sent walks the file's path from the share's folder before every this many pieces
    // (and looks up the file's own name before each of the others).
    static constexpr uint32_t kPathWalkPieces = 16;

    explicit CFSFileTransfer(TrackedTransfer* tracked);
    CFSFileTransfer(const CFSFileTransfer&) = delete;
    CFSFileTransfer& operator=(const CFSFileTransfer&) = delete;

    // Uploading side: the state's file, its recorded size.
    static ResultCode Send(CJUXStream* socket, CFSFileTransfer& transfer, const FileState& state, uint64_t clientId);
    static ResultCode SendFile(CJUXStream* socket, CFSFileTransfer& transfer, const FSSharePath& path, uint64_t size,
                               uint64_t clientId, const TJUXStringW& text);
    // Downloading side: ER_Success or ER_Same_file (the destination already holds the content) with the
    // received file's SHA-256 in digest (32 bytes).
    static ResultCode Receive(CJUXStream* socket, CFSFileTransfer& transfer, const FileState& local,
                              const FileState& remote, const FSSharePath& primaryTemp, uint64_t clientId,
                              uint8_t* digest);
    static ResultCode ReceiveFile(CJUXStream* socket, CFSFileTransfer& transfer, const PeerReceiveTarget& target,
                                  uint8_t* digest);

    bool runningForTesting() {
        std::lock_guard lock(m_lock);
        return m_running != nullptr;
    }

    // closeOnly: the uploader closes its stream in order; the downloader aborts it.
    void abort(bool closeOnly);

    // Replaces T by U: T is deleted and U moved to its name (never over an existing file), each tried
    // up to six times with 500 ms of the platform clock between. ER_FileDelete or ER_FileWrite.
    static ResultCode replacePrimaryTemp(const FSSharePath& primary, const FSSharePath& secondary);

private:
    template <class Body>
    ResultCode runOnce(CJUXStream* socket, Body&& body);

    ResultCode sendFile(CJUXStream& socket, const FSSharePath& path, uint64_t size);
    ResultCode copySend(CJUXStream& socket, CJUXFile& file, const FSShareItem& item, uint64_t size);
    ResultCode receiveFile(CJUXStream& socket, const PeerReceiveTarget& target, uint8_t* digest);
    ResultCode copyReceive(CJUXStream& socket, const PeerReceiveTarget& target, uint8_t* digest);
    ResultCode syncReceive(CJUXStream& socket, const PeerReceiveTarget& target, uint8_t* digest);

    TrackedTransfer* const m_tracked;
    std::mutex m_lock;
    std::condition_variable m_doneChanged;
    bool m_aborted = false;
    bool m_done = true;
    CJUXStream* m_running = nullptr;
};
