// The windowing layer's input side: timers (and, as they land, mouse and keyboard input, capture,
// focus, activation, hover tracking and the caret).
//
// Model
// - Timers: one table for the process under its own lock, the "timer lock", never held while a
//   window lock, a queue lock or a procedure is entered. A timer belongs to the thread that set it (a
//   window timer to its window's thread, which must be the caller). The table is the timer slot of
//   every queue (message_source.h): it makes a WM_TIMER only when a thread looks at its queue and
//   nothing else is retrievable, at most one per timer per look; handing one out makes the next due a
//   period later, so a stalled thread gets one WM_TIMER, not a burst.
// - Time: due ticks are on the GetTickCount64 scale of the platform clock, so a fake clock's advance
//   makes timers due and wakes queues that wait for them.
#pragma once

#include "platform/gui/window/window_types.h"

// Shortest and longest periods; others are moved to the nearest of the two.
#define USER_TIMER_MINIMUM 0x0000000Au
#define USER_TIMER_MAXIMUM 0x7FFFFFFFu

// A window timer (window non-null): same window and id replace the timer and restart its period;
// answers the id (1 for id 0). The window must belong to the calling thread (else 0 with
// ERROR_ACCESS_DENIED). A thread timer (window null): a new id for each call unless id names a live
// thread timer of this thread, which is then replaced; answers the id.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc);
// Ends the timer; its WM_TIMER is never made after this. FALSE with ERROR_INVALID_PARAMETER for an
// unknown timer.
BOOL KillTimer(HWND window, UINT_PTR id);

namespace vesku::platform::gui {

// Puts the timer table in the timer slot (once; later calls do nothing).
void InstallTimers();

namespace detail {
// Whether proc is the procedure of a live timer (window, id) of the calling thread: the only
// WM_TIMER whose lParam DispatchMessageW calls.
bool IsLiveTimerProc(HWND window, UINT_PTR id, TIMERPROC proc);
}  // namespace detail

}  // namespace vesku::platform::gui
