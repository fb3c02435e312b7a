// Events: unnamed waitable objects with manual or automatic reset (see platform/base/handle.h).
#pragma once

#include "platform/base/handle.h"
#include "platform/base/security.h"

// Creates an unnamed event. An auto-reset event lets exactly one waiter through per SetEvent.
// Named events (shared between processes) are not provided: a name fails with
// ERROR_NOT_SUPPORTED. Handles are never inherited.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);

// FALSE with ERROR_INVALID_HANDLE when the handle is not an event.
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
