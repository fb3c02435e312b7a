// The main window until the real one is built: hidden and never shown. Once made it asks for the start page
// (which starts the engine of an installed client); a one-second timer runs the UI thread's engine queue, then
// the application's UpdateStatus and OnTimer; engine-call results (30000) are logged and freed; tray notices
// (30005), share values (30023) and the shares' indicator records (30008) freed, a proxy question (30006) ended
// unanswered, a high-security prompt (30024) left refused; 30001 with wParam 1, WM_CLOSE and WM_ENDSESSION
// (SIGTERM, a logout) end it. With "-u" it starts the uninstallation, and its end (30034) ends the window.
#pragma once

class SyncUIApp;

// Makes the window, runs its loop on the calling (main) thread until it ended. `show` is the show command the
// real window will take; this one stays hidden whatever it says.
void RunInterimMainWindow(SyncUIApp& app, int show);
