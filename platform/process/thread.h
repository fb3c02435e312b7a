// Threads as waitable kernel objects (see platform/base/handle.h).
//
// A thread object is shared by the running thread and its handles: it is signalled when the
// thread function returns and keeps the exit code, and closing every handle early is safe (the
// thread finishes on its own; nobody joins it). Thread ids are the kernel's (gettid).
#pragma once

#include "platform/base/handle.h"
#include "platform/base/security.h"

#define STILL_ACTIVE 259u
#define CREATE_SUSPENDED 0x4u

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);

// Starts `start(parameter)` on a new thread. Suspended creation is not provided
// (ERROR_NOT_SUPPORTED). Null with the mapped error when the system refuses the thread.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, DWORD* threadId);

// The C-runtime form that library threads are started with; 0 on failure.
uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*start)(void*), void* argument, unsigned flags,
                         unsigned* threadId);

DWORD GetCurrentThreadId();

// STILL_ACTIVE while the thread runs, then its function's result.
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);

namespace vesku::platform {

// Names the calling thread for the system (what debuggers and `ps` show). Linux keeps at most 15
// bytes; a longer UTF-8 name is cut there, never inside a character.
void SetCurrentThreadName(const char* name);

// The name the system holds for the calling thread (test view of the cut above).
void GetCurrentThreadNameForTesting(char (&name)[16]);

}  // namespace vesku::platform
