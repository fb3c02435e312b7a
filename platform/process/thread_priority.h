// Thread priorities over the nice values of Linux threads.
//
// Model: a priority is the calling thread's nice value (per thread on Linux); no real-time scheduling
// class is ever used, since a thread spinning at a real-time class could starve a small machine.
// THREAD_PRIORITY_TIME_CRITICAL asks for the lowest nice value the process may set (-20 with the
// privilege, else what RLIMIT_NICE allows); when even that is no lower than the present value the
// request is refused (FALSE, ERROR_ACCESS_DENIED) and the thread keeps its priority. Only the calling
// thread, named by GetCurrentThread(), can be changed.
#pragma once

#include "platform/base/types.h"

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

// The pseudo handle of the calling thread.
HANDLE GetCurrentThread();

// FALSE with ERROR_INVALID_HANDLE for any handle but GetCurrentThread(), ERROR_INVALID_PARAMETER for an
// unknown priority, ERROR_ACCESS_DENIED when the system refuses the nice value.
BOOL SetThreadPriority(HANDLE thread, int priority);

// The priority the calling thread's nice value stands for (the nearest of the named ones);
// THREAD_PRIORITY_ERROR_RETURN for another handle.
int GetThreadPriority(HANDLE thread);

namespace vesku::platform {

// The nice value THREAD_PRIORITY_TIME_CRITICAL asks for in this process.
int LowestAllowedNice();

}  // namespace vesku::platform
