// What the executable sets up before wWinMain and takes down at its end, as explicit lists: the start-up list
// runs at the top of main; the teardown list runs the same entries in reverse at the process's exit (also
// when a verb or a second instance ends the process from inside Run).
//
// Start-up, in order: the runtime (system function tables, start-up, locked heap for secrets), the data
// folder and the application's log in it, the default TLS context over the certificate stores, the proxy of
// the user's settings, the UI thread's managed thread and "APP_THREAD" with the gateway-login listener, and
// the application object (with its engine host and engine-call handler).
#pragma once

#include "app/main/application.h"

// Runs the start-up list once; the application object, or null when the runtime could not start (then
// nothing is left to take down). The teardown list is registered to run at exit.
SyncUIApp* VeskuStartUp(SyncUIAppSeams seams = {});

// Ends the process the way the application object's own ways out do (its default exit): the teardown list
// first, before any static made since the start-up is destroyed, then exit(code).
[[noreturn]] void VeskuExit(int code);

// The entry point of the application object: Run with the command line (without the program's name).
int wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int show);

// The executable's main: the start-up list, then wWinMain with the process's command line without the
// program's name.
int VeskuMain();
