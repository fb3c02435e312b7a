// The seams through which the rest of the windowing layer plugs into windows and queues.
//
// - QueueSource: a producer of one kind of queued message (input, paint, timer) or the display
//   connection. Each slot holds at most one source for the whole process; install it at start-up,
//   before windows exist, and remove it after they are gone. A queue asks the sources in retrieval
//   order on the retrieving thread, with no lock held; a source keeps its own lock. A source with
//   something new for a thread calls WakeThreadQueue(threadId).
// - WindowObserver: hears what happens to windows, on the window's own thread, after the change
//   and with no lock held (the X presenter follows windows this way). One per process.
// - MessageTrace: sees every send, post, dispatch and discard, on the thread where it happens (the
//   tests' message spy). One per process.
// - Foreign windows: windows of other processes (their X windows) as handles here: a process id
//   and a rectangle, no procedure; messages to them are dropped.
#pragma once

#include <cstdint>

#include "platform/gui/window/window_types.h"

namespace vesku::platform::gui {

// What a retrieval asks for: a window filter (null: any; (HWND)-1: thread messages only; else the
// window and its descendants) and a message range (0, 0: all).
struct MessageFilter {
    HWND window = nullptr;
    UINT min = 0;
    UINT max = 0;
};

// Whether a message for hwnd passes the filter.
bool FilterAccepts(const MessageFilter& filter, HWND hwnd, UINT message);

enum class QueueSlot {
    kDisplay,  // pumped first on every look at a queue; yields no message itself
    kInput,
    kPaint,
    kTimer,
};

class QueueSource {
public:
    virtual ~QueueSource() = default;
    // The next message for the thread that passes the filter, removed when `remove`; false when
    // there is none. Runs on threadId's thread.
    virtual bool Next(DWORD threadId, const MessageFilter& filter, bool remove, MSG* msg) = 0;
    // The tick (GetTickCount64 scale) at which something becomes due for the thread, kNoDeadline
    // when nothing is scheduled. A waiting queue sleeps no longer than that.
    virtual uint64_t NextDueTick(DWORD threadId) = 0;
    // The window is being destroyed (on its thread): drop what belongs to it.
    virtual void WindowDestroyed(HWND window) { (void)window; }
    // Whether the source holds a message for the thread now, for any filter, without taking or
    // preparing it. Runs on threadId's thread.
    virtual bool HasWaiting(DWORD threadId) {
        (void)threadId;
        return false;
    }
};

// Puts source in the slot (null: none) and returns the previous one.
QueueSource* SetQueueSource(QueueSlot slot, QueueSource* source);

// Wakes the thread's queue if it waits, so it asks the sources again. Safe from any thread.
void WakeThreadQueue(DWORD threadId);

// Whether the thread's loop still has work before it would sleep: a posted message (or WM_QUIT) in
// its queue, or a window of the thread waiting for its paint. Input and timers do not count. On the
// thread itself (the display slot asks while it is pumped).
bool ThreadQueueBusy(DWORD threadId);

enum class WindowChange {
    kCreated,    // after WM_CREATE succeeded
    kGeometry,   // position or size (after WM_WINDOWPOSCHANGED)
    kZOrder,     // its place among its siblings
    kShown,      // became visible
    kHidden,     // became hidden
    kText,       // its text
    kDestroyed,  // before its record goes (after WM_NCDESTROY)
    kParts,      // what its parts source would describe (window_parts.h)
};

class WindowObserver {
public:
    virtual ~WindowObserver() = default;
    virtual void WindowChanged(HWND window, WindowChange change) = 0;
};

// Puts observer in place (null: none) and returns the previous one.
WindowObserver* SetWindowObserver(WindowObserver* observer);

class MessageTrace {
public:
    virtual ~MessageTrace() = default;
    // A sent message reaching its procedure; depth counts the sends active on the receiving
    // thread, this one included (1 for a send made outside any handler).
    virtual void Sent(HWND window, UINT message, WPARAM wParam, LPARAM lParam, int depth) = 0;
    virtual void Posted(const MSG& msg) = 0;
    virtual void Dispatched(const MSG& msg) = 0;
    // A posted message thrown away (its window or thread gone, or the queue never read).
    virtual void Discarded(const MSG& msg) = 0;
};

MessageTrace* SetMessageTrace(MessageTrace* trace);

// Posted messages thrown away with a non-zero lParam since the start (payloads nobody freed).
uint64_t DiscardedPayloadCount();

// A window of another process. Its thread id is 0; IsWindow holds until DestroyForeignWindow.
HWND CreateForeignWindow(DWORD processId, const RECT& screenRect);
void MoveForeignWindow(HWND window, const RECT& screenRect);
// Puts the foreign window above every other top-level window (it was activated over ours).
void RaiseForeignWindow(HWND window);
void DestroyForeignWindow(HWND window);
// A message-only window of another process (an instance endpoint, platform/gui/shell/endpoint.h),
// named `name`; GetWindowThreadProcessId gives the process id as its thread as well.
HWND CreateForeignMessageWindow(DWORD processId, const std::u16string& name);

}  // namespace vesku::platform::gui
