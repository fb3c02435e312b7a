// The headless engine host behind tools/vesku-engine and the test driver vesku-engine-crash: one
// process, one home, the whole assembled engine, JSON lines in and out (docs/formats/engine-host.md).
//
// Threads: the calling (main) thread plays the user interface's thread: it builds the engine, pumps
// MainThread, and runs the share step and the control lines. One I/O thread reads standard input and
// the termination signals and posts what it read to the main thread. Engine events and the notifier
// reach the output from whichever engine thread delivers them; output lines are written whole under
// one lock.
#pragma once

#include <functional>
#include <string>

#include "runtime/openssl/rsa.h"

// What the test driver adds to the host.
struct EngineHostHooks {
    // An option the host does not know: consumes it (and its value, advancing `index`) and answers
    // true, or answers false for a bad command line.
    std::function<bool(int argc, char** argv, int& index)> parseOption;
    // Runs after sign-in, right before the engine starts (fault guards go in here).
    std::function<void()> beforeStart;
    // Makes the host key pair at sign-in (null: a new 4096-bit key).
    std::function<bool(CJUXRSA&)> keyGenerator;
    // The usage line of the extra options.
    std::string extraUsage;
};

// Runs the host to its end; the process's exit status. Never returns after a failed engine start: the
// engine then stays neither stopped nor deleted, and the process ends with the start result.
int RunEngineHost(int argc, char** argv, const EngineHostHooks& hooks);
