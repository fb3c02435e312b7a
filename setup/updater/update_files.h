// File helper of the updater: creating a file's folders. Copies go through the platform's CopyFileW
// (durable, renamed over the target in one step) and the executable bit through its SetModeFromContent.
//
// Every call goes through the platform files area, so the fault table reaches it. Any thread.
#pragma once

#include <string>

#include "platform/base/types.h"

// Creates the folders above `path` that are missing (below `base`, which must exist). False with the last
// error set when one cannot be made.
bool JUXUpdaterCreateParents(const std::u16string& base, const std::u16string& relativePath);
