// The one table that turns a POSIX errno into the Windows-style codes this layer reports, and the
// message text of every code the layer sets (FormatMessage reads the texts from here).
//
// Each errno has a system column (files, memory, processes) and a socket column (the socket
// functions); a column left empty falls back to the other. An errno the table does not know maps to
// ERROR_GEN_FAILURE, never to 0, so a failure can never read as success. Callers that know better
// for one call (path versus file not found, file versus folder exists) refine the code themselves.
//
// The tables are constant: safe from any thread.
#pragma once

#include <span>

#include "platform/base/last_error.h"

namespace vesku::platform {

// One errno and the codes it stands for; 0 in a column means "use the other column".
struct ErrnoRow {
    int err;
    DWORD system;
    DWORD socket;
};

// One code and its message text (UTF-8, one sentence, without a line end).
struct ErrorTextRow {
    DWORD code;
    const char* text;
};

// The system-column code for err; ERROR_GEN_FAILURE when the table does not know it or err is 0.
DWORD ErrnoToError(int err);

// The socket-column code for err; ERROR_GEN_FAILURE when the table does not know it or err is 0.
DWORD ErrnoToSocketError(int err);

// Sets the calling thread's last error to ErrnoToError(err).
void SetLastErrorFromErrno(int err);

// Sets the calling thread's last error to ErrnoToSocketError(err).
void SetLastSocketErrorFromErrno(int err);

// The socket code for a resolver result of getaddrinfo/getnameinfo (EAI_*): a name that does not
// exist is WSAHOST_NOT_FOUND, a temporary failure WSATRY_AGAIN, a lasting one WSANO_RECOVERY, a name
// without addresses of the asked kind WSANO_DATA, a result that does not fit the caller's buffer
// ERROR_INSUFFICIENT_BUFFER; EAI_SYSTEM reads err (the errno of that call) through the socket column.
// 0 gives 0; an unknown result gives ERROR_GEN_FAILURE.
DWORD ResolverErrorToSocketError(int result, int err);

// The message text of code, or null when no row holds one.
const char* ErrorMessageText(DWORD code);

// The rows themselves, for checks that walk every entry.
std::span<const ErrnoRow> ErrnoRows();
std::span<const ErrorTextRow> ErrorTextRows();

}  // namespace vesku::platform
