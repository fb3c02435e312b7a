// The end of the user's session as the windows hear it: SIGTERM (the session manager's, or a
// logout's) and the loss of the X connection while windows are shown on it.
//
// Model
// - WatchSessionEnd, on the UI thread, catches SIGTERM: its handler only writes a byte to a
//   self-pipe, which a watcher thread reads and turns into a request for the UI thread. The watcher
//   alone takes the signal: the UI thread, and the threads it starts afterwards, block it.
// - A request is run by the thread it names at its next look at its queue (GetMessageW, PeekMessageW,
//   WaitMessage, MsgWaitForMultipleObjectsEx): WM_QUERYENDSESSION is sent to each of its top-level
//   windows in creation order, then WM_ENDSESSION with wParam TRUE to each (the session ends whatever
//   they answer). The windows' handlers decide what follows; nothing here ends the process.
// - Locks: one lock over the pending requests, never held while a message is sent.
#pragma once

#include "platform/gui/window/window.h"

#define WM_QUERYENDSESSION 0x0011u
#define WM_ENDSESSION 0x0016u
#define ENDSESSION_LOGOFF 0x80000000u

namespace vesku::platform::gui {

// Makes SIGTERM end the session of the calling thread's windows. False when the self-pipe or the
// handler cannot be set up. Once per process; a later call moves the requests to its own thread.
bool WatchSessionEnd();

// Asks `threadId` to end its windows' session at its next look at its queue (any thread may ask).
void RequestSessionEnd(DWORD threadId);

}  // namespace vesku::platform::gui

namespace vesku::platform::gui::detail {

// Runs the calling thread's pending request, if any (the message calls call it).
void RunSessionEndIfRequested();

}  // namespace vesku::platform::gui::detail
