// Two small seams of the crypto code: where its log lines go and where its random bytes come from.
//
// Log lines: every failure of the crypto code is one finished line (level, tag, sub-tag, text). They go to
// the process's line sink; tests install a capture sink to read them. Random bytes: drawn from the process's
// one random source; a failure fails the operation that asked (never a weaker fallback).
// Thread-safe: the sink pointer is atomic; a sink must itself be safe for the threads that log.
#pragma once

#include <cstddef>

#include "platform/types.h"

// Log levels of the runtime's logger that the crypto code uses.
inline constexpr DWORD kJUXLogError = 3;
inline constexpr DWORD kJUXLogDebug = 7;

using JUXCryptoLogSink = void (*)(DWORD level, const char* tag, const char* subTag, const char* text);

// Hands one finished line to the sink; nothing happens without one.
void JUXCryptoLogLine(DWORD level, const char* tag, const char* subTag, const char* text);

// Installs `sink` (null: none) and returns the one it replaces.
JUXCryptoLogSink JUXSetCryptoLogSink(JUXCryptoLogSink sink);

// Fills `length` bytes with unpredictable bytes; false when the system source failed (the bytes must then
// not be used).
[[nodiscard]] bool JUXCryptoRandomBytes(void* buffer, size_t length);
