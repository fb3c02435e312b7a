// The computer's name: the host name, read through a replaceable function so tests choose it.
// Any thread may call GetComputerNameW; replace the function only while no other thread reads it.
#pragma once

#include <cstddef>

#include "platform/base/types.h"

// Copies the host name, NUL-terminated, into buffer of *size characters and sets *size to its
// length. When it does not fit: ERROR_BUFFER_OVERFLOW and *size the characters needed, terminator
// included. A failing host-name call gives its mapped error; a name that is not UTF-8 gives
// ERROR_INVALID_NAME.
BOOL GetComputerNameW(LPWSTR buffer, DWORD* size);

namespace vesku::platform {

// Fills buffer with the NUL-terminated host name; 0 on success, -1 with errno on failure (as
// gethostname).
using HostNameFunction = int (*)(char* buffer, size_t size);

// Makes function the source of the host name (null: gethostname) and returns the previous one.
HostNameFunction SetHostNameFunction(HostNameFunction function);

}  // namespace vesku::platform
