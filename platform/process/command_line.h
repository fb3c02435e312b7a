// The process's command line in the wide form, and its split back into arguments.
//
// GetCommandLineW is built once from the process's own argv (/proc/self/cmdline): each element is
// written so that SplitCommandLine (platform/process/process.h), which CreateProcessW splits with, gives
// it back whole. CommandLineToArgvW splits by the same rules, so an argument holding blanks or quotes
// ("/home/ann/My Documents") survives the round trip as one element.
#pragma once

#include <string>
#include <vector>

#include "platform/base/types.h"

// The calling process's command line; the pointer stays valid for the life of the process.
LPWSTR GetCommandLineW();

// The arguments of `commandLine`, as one LocalAlloc block the caller gives back with LocalFree;
// *numArgs is their count. An empty or blank command line gives the program's own path alone.
// Null with ERROR_INVALID_PARAMETER when numArgs is null.
LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* numArgs);

namespace vesku::platform {

// Joins arguments into one command line that SplitCommandLine returns unchanged: an element that is
// empty or holds a blank, a tab or a double quote is quoted, a double quote escaped with a backslash,
// and backslashes at the end of a quoted element stand after its closing quote (where they cannot
// escape it).
std::string JoinCommandLine(const std::vector<std::string>& args);

}  // namespace vesku::platform
