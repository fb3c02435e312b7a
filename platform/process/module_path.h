// The executable's own path.
//
// Model: the path comes from /proc/self/exe, read on each call; tests may put another path in its
// place. Threads: any; the override is guarded by its own lock.
#pragma once

#include <string>

#include "platform/base/types.h"

// Copies the executable's path (module null; other modules are not named here: ERROR_INVALID_HANDLE)
// into the buffer and gives its length without the terminator. When the buffer is too small the
// text is cut to size - 1 characters and terminated, the result is size and the last error is
// ERROR_INSUFFICIENT_BUFFER, so a caller can grow its buffer and ask again. 0 on failure.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

namespace vesku::platform {

// Makes GetModuleFileNameW report this path instead of the real one; an empty path restores the
// real one. For tests.
void SetExecutablePathOverride(const std::u16string& path);

}  // namespace vesku::platform
