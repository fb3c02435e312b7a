// The application's log: "vesku" files in a folder, written through the process's main logger with the tags
// "Quorbel" and "Vesku". Logging does nothing while no logger exists.
#pragma once

#include "runtime/log/logger.h"

void AppLog(int level, const char16_t* format, ...);
void AppLogText(int level, const char16_t* text);

// Makes the main logger anew with a file writer ("vesku", 3 days kept) in `folder`; any earlier one made here
// is destroyed first.
void OpenLog(const char16_t* folder);
// Flushes (at most 4000 ms) and destroys the logger OpenLog made.
void CloseLog();
