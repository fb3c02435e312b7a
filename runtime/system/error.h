// Error codes and error texts of the runtime.
//
// Every runtime operation that can fail reports an unsigned 32-bit code; 0 is success. System
// codes (Windows and socket errors up to 0xFFFF, and larger system result values) pass through
// unchanged where no mapping applies; the runtime's own codes carry 0x83FF in their high half
// (low half grouped: 0x00xx generic, 0x01xx streams, 0x02xx sockets, 0x03xx TLS).
//
// Texts: JUXGetErrorText(A) writes a one-line text for any code into a buffer that belongs to the
// calling thread (thread_local, made on first use, released when the thread ends), so every
// thread gets a text, whoever started it. The message tables are constant after start-up and
// read without locks.
#pragma once

#include "platform/base/types.h"

#define JUX_E_UNKNOWN 0x83FF0000u
#define JUX_E_INVALID_PARAMETER 0x83FF0001u
#define JUX_E_NOT_FOUND 0x83FF0002u
#define JUX_E_UNEXPECTED 0x83FF0003u
#define JUX_E_NOT_IMPLEMENTED 0x83FF0004u
#define JUX_E_ACCESS_DENIED 0x83FF0005u
#define JUX_E_OUT_OF_MEMORY 0x83FF0006u
#define JUX_E_TIMEOUT 0x83FF0007u
#define JUX_E_ABANDONED 0x83FF0008u
#define JUX_E_ALREADY_INITIALIZED 0x83FF0009u
#define JUX_E_NOT_SUPPORTED 0x83FF000Au
#define JUX_E_IN_USE 0x83FF000Bu
#define JUX_E_DISK_FULL 0x83FF000Cu
#define JUX_E_ALREADY_EXISTS 0x83FF000Du
#define JUX_E_REBOOT_REQUIRED 0x83FF000Eu
#define JUX_E_BUFFER_TOO_SMALL 0x83FF000Fu
#define JUX_E_TRUNCATED 0x83FF0010u
#define JUX_E_STREAM_CLOSED 0x83FF0100u
#define JUX_E_STREAM_ABORTED 0x83FF0101u
#define JUX_E_STREAM_ABORTED_BY_PEER 0x83FF0102u
#define JUX_E_NO_FILTERED_STREAM 0x83FF0103u
#define JUX_E_STREAM_SHUT_DOWN 0x83FF0104u
#define JUX_E_STREAM_BUSY 0x83FF0105u
#define JUX_E_CANNOT_RESOLVE 0x83FF0200u
#define JUX_E_ADDRESS_IN_USE 0x83FF0201u
#define JUX_E_CONNECTION_REFUSED 0x83FF0202u
#define JUX_E_SSL_LIBRARY 0x83FF0300u
#define JUX_E_SSL_TRANSPORT 0x83FF0301u
#define JUX_E_CERT_NOT_TRUSTED 0x83FF0302u
#define JUX_E_CERT_NAME_MISMATCH 0x83FF0303u
#define JUX_E_DECRYPT_FAILED 0x83FF0304u

// The high half that marks a runtime code.
#define JUX_ERROR_FACILITY_MASK 0xFFFF0000u
#define JUX_ERROR_FACILITY 0x83FF0000u

// One code and its text. A message table is an array of these ended by an entry with code 0.
struct JUXErrorMessage {
    DWORD code;
    const WCHAR* text;
};

// The message-table list: contiguous non-null slots from the first. The runtime's own table is
// in slot 0 and is the only one in this program.
inline constexpr int kJUXMessageTableSlots = 256;
extern const JUXErrorMessage* const g_JUXMessageTables[kJUXMessageTableSlots];

// The runtime's own table, in code order, ended by {0, null}.
extern const JUXErrorMessage g_JUXRuntimeMessages[];

// A system error folded into the runtime code that means the same; other values pass unchanged.
DWORD JUXMapWin32Error(DWORD code);

// A socket error folded likewise; 0 (a failure that left no error) is JUX_E_UNEXPECTED.
DWORD JUXMapSocketError(DWORD socketError);

// The calling thread's last system error, mapped.
DWORD JUXGetLastError();

// For a wait that did not succeed: a time-out (258) is JUX_E_TIMEOUT; otherwise the thread's raw
// last system error, or JUX_E_UNEXPECTED when that is 0.
DWORD JUXWaitResultToError(DWORD waitResult);

// The table text of a runtime code; unknown codes read "An unknown error occurred.".
const WCHAR* JUXFindErrorMessage(DWORD code);

// A one-line text for any code followed by " (%u)" for codes up to 0xFFFF, else " (0x%08X)".
// Runtime codes read their table text, others the system's message text (unknown: none, so only
// the suffix). The text lives in the calling thread's buffer of that width and stays valid until
// the thread's next text of the same width. Never null.
const WCHAR* JUXGetErrorText(DWORD code);
const char* JUXGetErrorTextA(DWORD code);

// JUXGetErrorText of the raw (unmapped) last system error.
const WCHAR* JUXGetLastErrorText();

// The system's message text of `code` into `buffer` of `size` characters. Size 0: nothing is
// written, the result is 512 (the size to use). No text: the buffer is emptied, the result is 0.
// Otherwise the number of characters written. A text that does not fit counts as no text.
DWORD JUXFormatSystemMessageA(char* buffer, DWORD size, DWORD code);
DWORD JUXFormatSystemMessageW(WCHAR* buffer, DWORD size, DWORD code);

// Registers the per-thread init/cleanup pair of the text buffers with the thread callbacks and
// prepares the calling thread's buffers. Called once by the runtime start-up; false only when the
// callback table is full.
bool JUXInitThreadErrorSlots();
