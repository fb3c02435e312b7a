// The wait for any of several waitable objects (platform/base/handle.h).
#pragma once

#include "platform/base/handle.h"

// The most handles one WaitForMultipleObjects takes.
#define MAXIMUM_WAIT_OBJECTS 64u

// Waits for any of `count` (1..MAXIMUM_WAIT_OBJECTS) waitable objects: WAIT_OBJECT_0 + i for the
// lowest index i signalled (an auto-reset object is reset, the others are left as they are),
// WAIT_TIMEOUT when `timeoutMs` passes first on the platform clock (INFINITE: never). WAIT_FAILED with
// ERROR_INVALID_PARAMETER for a count out of range or waitAll (waiting for all is not offered), with
// ERROR_INVALID_HANDLE when a handle is not waitable.
//
// Each object's Signal pokes the waits registered for it, after setting its state, outside its own
// lock; a wait registers before it looks, so no signal falls between look and sleep.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs);

namespace vesku::platform {
// The same with an absolute deadline on the platform clock (kNoDeadline: none), for waiters that
// compute when to wake: a clock move between computing and waiting cannot shift it.
DWORD WaitForMultipleUntil(DWORD count, const HANDLE* handles, uint64_t deadlineMs);
// The same over objects the caller holds (1..MAXIMUM_WAIT_OBJECTS of them), for waits that add an
// object of their own to the caller's handles (the message waits add the thread's queue).
DWORD WaitForWaitablesUntil(DWORD count, Waitable* const* objects, uint64_t deadlineMs);
}  // namespace vesku::platform
