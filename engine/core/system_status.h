// What the engine says about the computer in its start-up banner and request headers: the operating
// system's version text (FSOSVersionText, engine/state/engine_core_services.h), the installed memory
// and the drives with their sizes. No state; any thread.
#pragma once

#include <cstdint>

#include "runtime/text/ref_string.h"

// The operating-system text of the request headers and the banner's "OS:" line.
TJUXStringW GetOSVersionText();

// The installed physical memory in MiB, rounded down; 0 when it cannot be read.
uint32_t GetPhysicalMemoryMB();

// Logs one Info line (tag "Sync", sub-tag "System") per volume: its mount paths run together, its total
// size, the bytes available to this user and the free bytes, in MiB ("Drive: %ls Total: %I64u Mb, Free:
// %I64u Mb (Available: %I64u)"); all three 0 when the sizes cannot be read.
void LogDrives();
