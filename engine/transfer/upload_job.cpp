/*
 * Fills the tracked transfer from the state's share, path and size, and zeroes its remaining bytes
 * at destruction.
 */
#include "engine/transfer/upload_job.h"

UploadJob::UploadJob(ProgressTracker* tracker, uint64_t destinationClientId, const FileState& state)
    : m_destination(destinationClientId),
      m_state(state),
      m_transfer(tracker, state.shareId, destinationClientId, state.path, state.size, TransferDirection::kUpload) {}

UploadJob::~UploadJob() { m_transfer.setRemaining(0); }
