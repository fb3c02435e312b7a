// Starting the write-back of a file's data early, so that a later flush finds little left to write.
#pragma once

#include <cstdint>

#include "platform/base/handle.h"
#include "platform/base/types.h"

// Asks the system to start writing the changed data of the `length` bytes at `offset` to disk and
// returns without waiting for it (sync_file_range with SYNC_FILE_RANGE_WRITE). Only a hint: nothing
// is durable before FlushFileBuffers, which still writes whatever is left. FALSE (last error set)
// when the system refused; the file is unchanged either way.
BOOL StartWriteBack(HANDLE file, uint64_t offset, uint64_t length);
