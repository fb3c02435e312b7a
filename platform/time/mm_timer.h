// Multimedia timers: periodic or one-shot timers that signal an event or call a function, on the platform
// clock (platform/time/clock.h).
//
// Model: each timer has its own thread that waits with ClockWaitUntil for its next due time, so under a
// fake clock a timer fires only when the clock is moved past that time, and never by itself. A periodic
// timer that wakes late (the clock jumped several periods) fires once and takes up its period from the
// latest due time it passed: missed periods are not made up with a burst. An event "pulse" sets the
// event: an auto-reset event lets the next wait through, so a pulse that comes while nobody waits is
// kept for the next wait instead of being lost (the tick thread of the transport counts periods from the
// clock, not pulses).
//
// Threads: any thread may create and kill timers; a timer's function runs on the timer's thread.
// timeKillEvent waits for a running function to return, except when called from that function.
#pragma once

#include "platform/base/types.h"

using MMRESULT = UINT;

#define TIMERR_NOERROR 0u
#define TIMERR_NOCANDO 97u
#define MMSYSERR_INVALPARAM 11u

#define TIME_ONESHOT 0x0000u
#define TIME_PERIODIC 0x0001u
#define TIME_CALLBACK_FUNCTION 0x0000u
#define TIME_CALLBACK_EVENT_SET 0x0010u
#define TIME_CALLBACK_EVENT_PULSE 0x0020u

struct TIMECAPS {
    UINT wPeriodMin;
    UINT wPeriodMax;
};
using LPTIMECAPS = TIMECAPS*;

using LPTIMECALLBACK = void (*)(UINT id, UINT message, DWORD_PTR user, DWORD_PTR reserved1, DWORD_PTR reserved2);

// The periods this layer offers: 1 ms to 1 000 000 ms. MMSYSERR_INVALPARAM for a null record or a size
// other than sizeof(TIMECAPS).
MMRESULT timeGetDevCaps(LPTIMECAPS caps, UINT size);

// Starts a timer of `delay` ms (1 to 1 000 000; resolution is ignored). With TIME_CALLBACK_EVENT_SET or
// TIME_CALLBACK_EVENT_PULSE, `callback` is an event HANDLE (cast) that is set at each expiry; otherwise
// callback(id, 0, user, 0, 0) is called. The timer's id, or 0 when the arguments are refused or no
// thread can be started.
MMRESULT timeSetEvent(UINT delay, UINT resolution, LPTIMECALLBACK callback, DWORD_PTR user, UINT flags);

// Stops the timer and waits for its thread. TIMERR_NOERROR, or MMSYSERR_INVALPARAM for an unknown id.
MMRESULT timeKillEvent(UINT id);
