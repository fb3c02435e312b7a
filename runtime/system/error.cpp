/*
 * Turns failure codes into other codes and into text. System and socket codes are folded through
 * two small pair tables, and a code without a row passes through as it is. For a text, the high
 * half of the code picks the source, either the runtime's message tables or the system's own
 * messages. The text is built in a buffer of the calling thread, gets the code appended and is
 * returned as a pointer into that buffer. The tables are constant, so these thread-local buffers
 * are the only changing state kept here.
 */
#include "runtime/system/error.h"

#include <memory>
#include <type_traits>

#include "platform/base/handle.h"
#include "platform/base/last_error.h"
#include "platform/base/system_message.h"
#include "runtime/system/system_api.h"
#include "runtime/system/thread.h"
#include "runtime/text/format.h"
#include "runtime/text/ref_string.h"

// The first row doubles as the fallback text for codes without a row, so JUX_E_UNKNOWN must stay
// in front. New rows go before the closing entry, because the search stops there.
const JUXErrorMessage g_JUXRuntimeMessages[] = {
    {JUX_E_UNKNOWN, u"An unknown error occurred."},
    {JUX_E_INVALID_PARAMETER, u"A parameter is incorrect."},
    {JUX_E_NOT_FOUND, u"Object cannot be found."},
    {JUX_E_UNEXPECTED, u"Unexpected error occurred."},
    {JUX_E_NOT_IMPLEMENTED, u"The function is not implemented."},
    {JUX_E_ACCESS_DENIED, u"Access is denied."},
    {JUX_E_OUT_OF_MEMORY, u"Not enough memory available."},
    {JUX_E_TIMEOUT, u"Operation timed out."},
    {JUX_E_ABANDONED, u"Object has been abandoned by the owning thread."},
    {JUX_E_ALREADY_INITIALIZED, u"Object has already been initialized."},
    {JUX_E_NOT_SUPPORTED, u"The requested operation is not supported on the object."},
    {JUX_E_IN_USE, u"The object cannot be accessed because it is in use."},
    {JUX_E_DISK_FULL, u"The disk is full."},
    {JUX_E_ALREADY_EXISTS, u"Object already exists."},
    {JUX_E_REBOOT_REQUIRED, u"System reboot is required to complete the operation."},
    {JUX_E_BUFFER_TOO_SMALL, u"The buffer is too small."},
    {JUX_E_TRUNCATED, u"Result has been truncated."},
    {JUX_E_STREAM_CLOSED, u"The stream has been closed."},
    {JUX_E_STREAM_ABORTED, u"The stream has been aborted."},
    {JUX_E_STREAM_ABORTED_BY_PEER, u"The stream has been aborted by the peer."},
    {JUX_E_NO_FILTERED_STREAM, u"Filtered stream has not been set."},
    {JUX_E_STREAM_SHUT_DOWN, u"The stream has already been shut down."},
    {JUX_E_STREAM_BUSY, u"The stream has already an operation in progress."},
    {JUX_E_CANNOT_RESOLVE, u"Cannot resolve address."},
    {JUX_E_ADDRESS_IN_USE, u"Socket address is already in use."},
    {JUX_E_CONNECTION_REFUSED, u"The target machine actively refused the connection."},
    {JUX_E_SSL_LIBRARY, u"SSL library error."},
    {JUX_E_SSL_TRANSPORT, u"SSL transport failure."},
    {JUX_E_CERT_NOT_TRUSTED, u"Certificate not trusted."},
    {JUX_E_CERT_NAME_MISMATCH, u"Certificate name mismatch."},
    {JUX_E_DECRYPT_FAILED, u"Failed to decrypt message."},
    {0, nullptr},
};

// Only slot 0 is given; the language sets the other slots to null, and the first null ends the
// search.
const JUXErrorMessage* const g_JUXMessageTables[kJUXMessageTableSlots] = {g_JUXRuntimeMessages};

namespace {

struct ErrorPair {
    DWORD system;
    DWORD runtime;
};

// Searched in order; the first match wins.
constexpr ErrorPair kSystemErrors[] = {
    {2, JUX_E_NOT_FOUND},
    {3, JUX_E_NOT_FOUND},
    {5, JUX_E_ACCESS_DENIED},
    {8, JUX_E_OUT_OF_MEMORY},
    {14, JUX_E_OUT_OF_MEMORY},
    {15, JUX_E_NOT_FOUND},
    {16, JUX_E_IN_USE},
    {32, JUX_E_IN_USE},
    {39, JUX_E_DISK_FULL},
    {53, JUX_E_NOT_FOUND},
    {80, JUX_E_ALREADY_EXISTS},
    {87, JUX_E_INVALID_PARAMETER},
    {112, JUX_E_DISK_FULL},
    {120, JUX_E_NOT_IMPLEMENTED},
    {121, JUX_E_TIMEOUT},
    {123, JUX_E_INVALID_PARAMETER},
    {131, JUX_E_INVALID_PARAMETER},
    {183, JUX_E_ALREADY_EXISTS},
    {258, JUX_E_TIMEOUT},
    {267, JUX_E_INVALID_PARAMETER},
    {487, JUX_E_INVALID_PARAMETER},
    {998, JUX_E_INVALID_PARAMETER},
    {122, JUX_E_BUFFER_TOO_SMALL},
};

// Kept apart from the system table, so the socket path leaves a plain system error such as 5 as it
// is.
constexpr ErrorPair kSocketErrors[] = {
    {10022, JUX_E_INVALID_PARAMETER},      {10048, JUX_E_ADDRESS_IN_USE}, {10053, JUX_E_STREAM_ABORTED},
    {10054, JUX_E_STREAM_ABORTED_BY_PEER}, {10060, JUX_E_TIMEOUT},        {10061, JUX_E_CONNECTION_REFUSED},
};

// N is deduced from the array, so a table can grow without a separate count. Neither table has a
// runtime code in its left column, so mapping a code that is already mapped changes nothing.
template <size_t N>
DWORD Map(const ErrorPair (&pairs)[N], DWORD code) {
    for (const ErrorPair& pair : pairs) {
        if (pair.system == code) {
            return pair.runtime;
        }
    }
    return code;
}

}  // namespace

DWORD JUXMapWin32Error(DWORD code) { return Map(kSystemErrors, code); }

// 0 is caught before the search, because Map would hand it back unchanged and the caller would
// read the failure as success.
DWORD JUXMapSocketError(DWORD socketError) {
    return socketError == 0 ? JUX_E_UNEXPECTED : Map(kSocketErrors, socketError);
}

DWORD JUXGetLastError() { return JUXMapWin32Error(GetLastError()); }

DWORD JUXWaitResultToError(DWORD waitResult) {
    if (waitResult == WAIT_TIMEOUT) {
        return JUX_E_TIMEOUT;
    }
    // The wait result itself tells a time-out, so the last error is read only for other results.
    // It is returned raw: an access-denied failure comes back as 5, not as JUX_E_ACCESS_DENIED.
    const DWORD last = GetLastError();
    return last != 0 ? last : JUX_E_UNEXPECTED;
}

const WCHAR* JUXFindErrorMessage(DWORD code) {
    const WCHAR* result = g_JUXMessageTables[0][0].text;
    // The slot number is tested before the slot is read, so a list with all 256 slots filled would
    // end without reading past the array.
    for (int slot = 0; slot < kJUXMessageTableSlots && g_JUXMessageTables[slot] != nullptr; ++slot) {
        for (const JUXErrorMessage* entry = g_JUXMessageTables[slot]; entry->code != 0; ++entry) {
            if (entry->code == code) {
                return entry->text;
            }
        }
    }
    return result;
}

// --- Texts --------------------------------------------------------------------------------------

namespace {

// No insert arguments are passed to the format calls, so placeholders such as %1 must be left
// alone. The width mask drops the message's own soft line breaks, which helps keep the text on one
// line.
constexpr DWORD kSystemMessageFlags =
    FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
constexpr DWORD kDefaultLanguage = 0x400;
// Counted in characters, not bytes. It is the answer to a size query and does not limit the size a
// caller may pass.
constexpr DWORD kSystemMessageSize = 512;

// The calling thread's text buffers: made on first use, released when the thread ends (or by the
// thread cleanup), so every thread has them, however it was started.
struct ErrorTextBuffers {
    TJUXStringA narrow;
    TJUXStringW wide;
};

// Held by pointer so that the cleanup can free the strings before the thread ends, while a later
// text request simply makes new ones.
thread_local std::unique_ptr<ErrorTextBuffers> t_errorText;

ErrorTextBuffers& Buffers() {
    if (!t_errorText) {
        t_errorText = std::make_unique<ErrorTextBuffers>();
    }
    return *t_errorText;
}

// Compares the whole high half, so an unlisted code such as 0x83FF0011 still counts as a runtime
// code and reads the fallback text instead of being looked up as a system error.
bool IsRuntimeCode(DWORD code) { return (code & JUX_ERROR_FACILITY_MASK) == JUX_ERROR_FACILITY; }

template <class String>
void AppendCodeSuffix(String& text, DWORD code) {
    using Char = typename String::CharType;
    // The branch is chosen at compile time because the buffer pointer fits only the formatter of
    // its own width. For example, 65535 gives " (65535)" and 65536 gives " (0x00010000)".
    text.AppendProduced([code](Char* b, int size) {
        if constexpr (std::is_same_v<Char, char>) {
            return code <= 0xFFFF ? JUXFormatA(b, size, " (%u)", code) : JUXFormatA(b, size, " (0x%08X)", code);
        } else {
            return code <= 0xFFFF ? JUXFormatW(b, size, u" (%u)", code) : JUXFormatW(b, size, u" (0x%08X)", code);
        }
    });
}

// Makes the buffer holder early, so the thread's first error text need not allocate it.
bool JUXErrorTextThreadInit() {
    Buffers();
    return true;
}

// Pointers this thread got earlier from the text functions dangle after this.
void JUXErrorTextThreadCleanup() { t_errorText.reset(); }

}  // namespace

const WCHAR* JUXGetErrorText(DWORD code) {
    TJUXStringW& text = Buffers().wide;
    if (IsRuntimeCode(code)) {
        text = JUXFindErrorMessage(code);
    } else {
        TJUXStringW::FromSystemMessage(text, code);
    }
    // Must follow the fill above, which replaces the previous text and would wipe out a suffix
    // added earlier.
    AppendCodeSuffix(text, code);
    return text.CStr();
}

const char* JUXGetErrorTextA(DWORD code) {
    TJUXStringA& text = Buffers().narrow;
    if (IsRuntimeCode(code)) {
        // The tables hold wide text only, so the narrow form is converted on each call.
        text.AssignWideTextAnsi(JUXFindErrorMessage(code), -1);
    } else {
        TJUXStringA::FromSystemMessage(text, code);
    }
    AppendCodeSuffix(text, code);
    return text.CStr();
}

// The last error is read as the argument, before the text functions run and make system calls that
// could change it.
const WCHAR* JUXGetLastErrorText() { return JUXGetErrorText(GetLastError()); }

DWORD JUXFormatSystemMessageA(char* buffer, DWORD size, DWORD code) {
    // A null buffer is treated as a size query too, whatever size comes with it.
    if (size == 0 || buffer == nullptr) {
        return kSystemMessageSize;
    }
    const DWORD written = FormatMessageA(kSystemMessageFlags, nullptr, code, kDefaultLanguage, buffer, size, nullptr);
    // The system call reports failure as 0 and may leave the buffer untouched, so it is ended
    // here. The check above guarantees room for this one character.
    if (written == 0) {
        buffer[0] = '\0';
    }
    return written;
}

DWORD JUXFormatSystemMessageW(WCHAR* buffer, DWORD size, DWORD code) {
    if (size == 0 || buffer == nullptr) {
        return kSystemMessageSize;
    }
    // Uses the function pointer from the runtime's API table when it is set, else the directly
    // linked function; both take the same arguments.
    auto format = JUXRuntimeApi.FormatMessageW != nullptr ? JUXRuntimeApi.FormatMessageW : &FormatMessageW;
    const DWORD written = format(kSystemMessageFlags, nullptr, code, kDefaultLanguage, buffer, size, nullptr);
    if (written == 0) {
        buffer[0] = u'\0';
    }
    return written;
}

bool JUXInitThreadErrorSlots() {
    // When registration is refused, the buffers are not prepared here, but texts still work
    // because Buffers() makes them on demand.
    if (!JUXRegisterThreadCallbacks(&JUXErrorTextThreadInit, &JUXErrorTextThreadCleanup)) {
        return false;
    }
    return JUXErrorTextThreadInit();
}
