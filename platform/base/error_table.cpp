/*
 * Translates errno values and resolver results into Windows-style codes, and codes into message
 * text, by scanning constant arrays from the front. The two errno converters share one lookup and
 * differ in the column they try first; the resolver converter has a table of its own and hands
 * over to the socket-side errno converter when the resolver reports a system error. The two
 * setters run a converter and store its result as the calling thread's last error. The message
 * lookup takes a code from either side, since system and socket codes share one text table. No
 * call has to come before another.
 */
#include "platform/base/error_table.h"

#include <netdb.h>

#include <cerrno>

namespace vesku::platform {
namespace {

// Rows in errno order. Linux gives EWOULDBLOCK, EOPNOTSUPP and EDEADLOCK the values of EAGAIN,
// ENOTSUP and EDEADLK, so only the latter appear.
constexpr ErrnoRow kErrnoRows[] = {
    {EPERM, ERROR_ACCESS_DENIED, WSAEACCES},
    {ENOENT, ERROR_FILE_NOT_FOUND, 0},
    {EINTR, ERROR_OPERATION_ABORTED, WSAEINTR},
    {EIO, ERROR_IO_DEVICE, 0},
    {ENXIO, ERROR_FILE_NOT_FOUND, 0},
    {E2BIG, ERROR_INVALID_PARAMETER, 0},
    {ENOEXEC, ERROR_BAD_EXE_FORMAT, 0},
    {EBADF, ERROR_INVALID_HANDLE, WSAEBADF},
    {ECHILD, ERROR_WAIT_NO_CHILDREN, 0},
    {EAGAIN, ERROR_NOT_ENOUGH_QUOTA, WSAEWOULDBLOCK},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY, WSAENOBUFS},
    {EACCES, ERROR_ACCESS_DENIED, WSAEACCES},
    {EFAULT, ERROR_INVALID_ADDRESS, WSAEFAULT},
    {EBUSY, ERROR_SHARING_VIOLATION, 0},
    {EEXIST, ERROR_ALREADY_EXISTS, 0},
    {EXDEV, ERROR_NOT_SAME_DEVICE, 0},
    {ENOTDIR, ERROR_PATH_NOT_FOUND, 0},
    // Opening a folder as a file is refused with "access denied" on the system we model.
    {EISDIR, ERROR_ACCESS_DENIED, 0},
    {EINVAL, ERROR_INVALID_PARAMETER, WSAEINVAL},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES, WSAEMFILE},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES, WSAEMFILE},
    {ENOTTY, ERROR_INVALID_FUNCTION, 0},
    {ETXTBSY, ERROR_SHARING_VIOLATION, 0},
    {EFBIG, ERROR_FILE_TOO_LARGE, 0},
    {ENOSPC, ERROR_DISK_FULL, 0},
    {ESPIPE, ERROR_INVALID_FUNCTION, 0},
    {EROFS, ERROR_WRITE_PROTECT, 0},
    {EMLINK, ERROR_TOO_MANY_LINKS, 0},
    {EPIPE, ERROR_BROKEN_PIPE, WSAESHUTDOWN},
    {ERANGE, ERROR_INSUFFICIENT_BUFFER, 0},
    {EDEADLK, ERROR_POSSIBLE_DEADLOCK, 0},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE, WSAENAMETOOLONG},
    {ENOSYS, ERROR_CALL_NOT_IMPLEMENTED, 0},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY, 0},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME, WSAELOOP},
    {EILSEQ, ERROR_NO_UNICODE_TRANSLATION, 0},
    {ENOTSOCK, 0, WSAENOTSOCK},
    {EDESTADDRREQ, 0, WSAEDESTADDRREQ},
    {EMSGSIZE, 0, WSAEMSGSIZE},
    {EPROTOTYPE, 0, WSAEPROTOTYPE},
    {ENOPROTOOPT, 0, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, 0, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, 0, WSAESOCKTNOSUPPORT},
    {ENOTSUP, ERROR_NOT_SUPPORTED, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, 0, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, 0, WSAEAFNOSUPPORT},
    {EADDRINUSE, 0, WSAEADDRINUSE},
    {EADDRNOTAVAIL, 0, WSAEADDRNOTAVAIL},
    {ENETDOWN, 0, WSAENETDOWN},
    {ENETUNREACH, ERROR_NETWORK_UNREACHABLE, WSAENETUNREACH},
    {ENETRESET, 0, WSAENETRESET},
    {ECONNABORTED, ERROR_CONNECTION_ABORTED, WSAECONNABORTED},
    {ECONNRESET, ERROR_NETNAME_DELETED, WSAECONNRESET},
    {ENOBUFS, ERROR_NOT_ENOUGH_MEMORY, WSAENOBUFS},
    {EISCONN, 0, WSAEISCONN},
    {ENOTCONN, 0, WSAENOTCONN},
    {ESHUTDOWN, 0, WSAESHUTDOWN},
    {ETOOMANYREFS, 0, WSAETOOMANYREFS},
    {ETIMEDOUT, ERROR_TIMEOUT, WSAETIMEDOUT},
    {ECONNREFUSED, ERROR_CONNECTION_REFUSED, WSAECONNREFUSED},
    {EHOSTDOWN, 0, WSAEHOSTDOWN},
    {EHOSTUNREACH, ERROR_HOST_UNREACHABLE, WSAEHOSTUNREACH},
    {EALREADY, 0, WSAEALREADY},
    {EINPROGRESS, 0, WSAEINPROGRESS},
    {ESTALE, ERROR_FILE_NOT_FOUND, WSAESTALE},
    {EDQUOT, ERROR_DISK_QUOTA_EXCEEDED, WSAEDQUOT},
    {ECANCELED, ERROR_OPERATION_ABORTED, 0},
};

// Rows in code order; texts read as the system we model words them.
constexpr ErrorTextRow kTextRows[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_NETNAME_DELETED, "The specified network name is no longer available."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_BUFFER_OVERFLOW, "The file name is too long."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_WAIT_NO_CHILDREN, "There are no child processes to wait for."},
    {ERROR_NEGATIVE_SEEK, "An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_BAD_EXE_FORMAT, "The file is not a program this system can run."},
    {ERROR_ENVVAR_NOT_FOUND, "The system could not find the environment option that was entered."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_MR_MID_NOT_FOUND, "The system cannot find message text for the message number."},
    {ERROR_INVALID_ADDRESS, "Attempt to access invalid address."},
    {ERROR_STOPPED_ON_SYMLINK, "The create operation stopped after reaching a symbolic link."},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {ERROR_INVALID_FLAGS, "Invalid flags."},
    {ERROR_BADDB, "The configuration registry database is corrupt."},
    {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_NO_UNICODE_TRANSLATION, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
    {ERROR_POSSIBLE_DEADLOCK, "A potential deadlock condition has been detected."},
    {ERROR_TOO_MANY_LINKS, "An attempt was made to create more links on a file than the file system supports."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_CONNECTION_REFUSED, "The remote computer refused the network connection."},
    {ERROR_NETWORK_UNREACHABLE, "The network location cannot be reached."},
    {ERROR_HOST_UNREACHABLE, "The remote system is not reachable by the transport."},
    {ERROR_CONNECTION_ABORTED, "The network connection was aborted by the local system."},
    {ERROR_DISK_QUOTA_EXCEEDED, "The requested file operation failed because the storage quota was exceeded."},
    {ERROR_WORKING_SET_QUOTA, "Insufficient quota to complete the requested service."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_UNSUPPORTED_TYPE, "Data of this type is not supported."},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, "The specified resource type cannot be found in the image file."},
    {ERROR_RESOURCE_NAME_NOT_FOUND, "The specified resource name cannot be found in the image file."},
    {ERROR_NOT_ENOUGH_QUOTA, "Not enough quota is available to process this command."},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
    // The windowing layer's codes (platform/gui/window/window_types.h names them).
    {1400u, "Invalid window handle."},
    {1401u, "Invalid menu handle."},
    {1410u, "Class already exists."},
    {1411u, "Class does not exist."},
    {1412u, "Class still has open windows."},
    {1413u, "Invalid index."},
    {1446u, "Popup menu already active."},
    {1456u, "A menu item was not found."},
    {1444u, "Invalid thread identifier."},
    // The dialog manager, controls and clipboard (platform/gui/controls/dialog.h names them).
    {1418u, "Thread does not have a clipboard open."},
    {1421u, "Control ID not found."},
    // Global memory (platform/memory/global_memory.h).
    {158u, "The segment is already unlocked."},
    {ERROR_INTERNET_BAD_AUTO_PROXY_SCRIPT, "The automatic proxy configuration script has an error."},
    {WSAEINTR, "A blocking operation was interrupted."},
    {WSAEBADF, "The file handle supplied is not valid."},
    {WSAEACCES, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {WSAEFAULT, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {WSAEINVAL, "An invalid argument was supplied."},
    {WSAEMFILE, "Too many open sockets."},
    {WSAEWOULDBLOCK, "A non-blocking socket operation could not be completed immediately."},
    {WSAEINPROGRESS, "A blocking operation is currently executing."},
    {WSAEALREADY, "An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {WSAENOTSOCK, "An operation was attempted on something that is not a socket."},
    {WSAEDESTADDRREQ, "A required address was omitted from an operation on a socket."},
    {WSAEMSGSIZE, "A message sent on a datagram socket was larger than the internal message buffer."},
    {WSAEPROTOTYPE,
     "A protocol was specified in the socket function call that does not support the semantics of "
     "the socket type requested."},
    {WSAENOPROTOOPT, "An unknown, invalid, or unsupported option or level was specified."},
    {WSAEPROTONOSUPPORT, "The requested protocol has not been configured into the system."},
    {WSAESOCKTNOSUPPORT, "The support for the specified socket type does not exist in this address family."},
    {WSAEOPNOTSUPP, "The attempted operation is not supported for the type of object referenced."},
    {WSAEPFNOSUPPORT, "The protocol family has not been configured into the system."},
    {WSAEAFNOSUPPORT, "An address incompatible with the requested protocol was used."},
    {WSAEADDRINUSE, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {WSAEADDRNOTAVAIL, "The requested address is not valid in its context."},
    {WSAENETDOWN, "A socket operation encountered a dead network."},
    {WSAENETUNREACH, "A socket operation was attempted to an unreachable network."},
    {WSAENETRESET,
     "The connection has been broken due to keep-alive activity detecting a failure while the "
     "operation was in progress."},
    {WSAECONNABORTED, "An established connection was aborted by the software in your host machine."},
    {WSAECONNRESET, "An existing connection was forcibly closed by the remote host."},
    {WSAENOBUFS,
     "An operation on a socket could not be performed because the system lacked sufficient buffer space "
     "or because a queue was full."},
    {WSAEISCONN, "A connect request was made on an already connected socket."},
    {WSAENOTCONN, "A request to send or receive data was disallowed because the socket is not connected."},
    {WSAESHUTDOWN,
     "A request to send or receive data was disallowed because the socket had already been shut down "
     "in that direction."},
    {WSAETOOMANYREFS, "Too many references to some kernel object."},
    {WSAETIMEDOUT,
     "A connection attempt failed because the connected party did not properly respond after a "
     "period of time."},
    {WSAECONNREFUSED, "No connection could be made because the target machine actively refused it."},
    {WSAELOOP, "Cannot translate name."},
    {WSAENAMETOOLONG, "Name component or name was too long."},
    {WSAEHOSTDOWN, "A socket operation failed because the destination host was down."},
    {WSAEHOSTUNREACH, "A socket operation was attempted to an unreachable host."},
    {WSAEDQUOT, "Ran out of disk quota."},
    {WSAESTALE, "File handle reference is no longer available."},
    {WSATYPE_NOT_FOUND, "The specified class was not found."},
    {WSAHOST_NOT_FOUND, "No such host is known."},
    {WSATRY_AGAIN,
     "This is usually a temporary error during hostname resolution and means that the local server did "
     "not receive a response from an authoritative server."},
    {WSANO_RECOVERY, "A non-recoverable error occurred during a database lookup."},
    {WSANO_DATA, "The requested name is valid, but no data of the requested type was found."},
};

// The resolver's results; they are negative, so they never meet an errno.
struct ResolverRow {
    // The EAI_* value as the resolver returns it, sign included. EAI_SYSTEM has no row, because it
    // only says that the errno holds the reason; ResolverErrorToSocketError deals with it before
    // it scans.
    int result;
    // Returned as it stands. Unlike a column of ErrnoRow, a 0 here has no fallback and would make
    // a failed lookup read as success, so each row needs a nonzero code. It need not be a WSA
    // code: the memory and overflow rows hold system codes.
    DWORD socket;
};

// Results may share a code: EAI_NODATA and EAI_ADDRFAMILY both become WSANO_DATA, so a caller
// cannot tell them apart afterwards. In glibc these two names are GNU extensions, visible only
// with _GNU_SOURCE, which g++ defines by default.
constexpr ResolverRow kResolverRows[] = {
    {EAI_BADFLAGS, WSAEINVAL},        {EAI_NONAME, WSAHOST_NOT_FOUND},       {EAI_AGAIN, WSATRY_AGAIN},
    {EAI_FAIL, WSANO_RECOVERY},       {EAI_FAMILY, WSAEAFNOSUPPORT},         {EAI_SOCKTYPE, WSAESOCKTNOSUPPORT},
    {EAI_SERVICE, WSATYPE_NOT_FOUND}, {EAI_MEMORY, ERROR_NOT_ENOUGH_MEMORY}, {EAI_OVERFLOW, ERROR_INSUFFICIENT_BUFFER},
    {EAI_NODATA, WSANO_DATA},         {EAI_ADDRFAMILY, WSANO_DATA},
};

// Null is the only sign of an unknown errno, so both converters test for it before they read a
// column. The pointer leads into the constant table: it stays valid for the whole run and is not
// the caller's to free. Zero and negative values have no row, so a kernel-style result such as
// -EINVAL must be negated first or it counts as unknown.
const ErrnoRow* FindErrnoRow(int err) {
    // The scan compares for equality only, so a new row may go anywhere without changing a result.
    // The first match ends it, so a second row for the same errno would never be read.
    for (const ErrnoRow& row : kErrnoRows) {
        if (row.err == err) return &row;
    }
    return nullptr;
}

}  // namespace

// The result may still be a WSA code: an errno that only sockets produce has no system code to
// give. A caller that compares the result with system codes alone must allow for that.
DWORD ErrnoToError(int err) {
    const ErrnoRow* row = FindErrnoRow(err);
    // Has to come before the columns are read, since there is no row to read from. An err of 0
    // ends here too, so a caller on a failure path whose errno was never set still reports a
    // failure.
    if (row == nullptr) return ERROR_GEN_FAILURE;
    // ECONNREFUSED has both columns filled and gives ERROR_CONNECTION_REFUSED. ENOTCONN is {0,
    // WSAENOTCONN}, so the test fails and WSAENOTCONN is returned. A row with 0 in both columns
    // would return 0, which is ERROR_SUCCESS, so at least one must be filled.
    return row->system != 0 ? row->system : row->socket;
}

// Mirrors ErrnoToError with the columns tried in the opposite order, so a change to the fallback
// rule belongs in both. The choice of converter matters: ECONNRESET gives WSAECONNRESET here but
// ERROR_NETNAME_DELETED there.
DWORD ErrnoToSocketError(int err) {
    const ErrnoRow* row = FindErrnoRow(err);
    if (row == nullptr) return ERROR_GEN_FAILURE;
    // EIO has no socket code, so a socket call that fails with it reports ERROR_IO_DEVICE. Callers
    // of socket functions can therefore see codes outside the WSA range.
    return row->socket != 0 ? row->socket : row->system;
}

// Reads err only when result is EAI_SYSTEM, so a stale errno does no harm with the other results.
// For EAI_SYSTEM the caller must save errno right after the lookup, before another call can
// overwrite it.
DWORD ResolverErrorToSocketError(int result, int err) {
    // Success is answered first: 0 has no row and would otherwise fall through to
    // ERROR_GEN_FAILURE at the end.
    if (result == 0) return 0;
    // With ECONNREFUSED in err this gives WSAECONNREFUSED. With 0 in err the errno lookup finds no
    // row and gives ERROR_GEN_FAILURE, so a system error without a usable errno still counts as a
    // failure.
    if (result == EAI_SYSTEM) return ErrnoToSocketError(err);
    // EAI_AGAIN, for example, passes the rows of EAI_BADFLAGS and EAI_NONAME and returns
    // WSATRY_AGAIN from the third.
    for (const ResolverRow& row : kResolverRows) {
        if (row.result == result) return row.socket;
    }
    // A result without a row, such as -12345, must not end as 0, which callers read as a
    // successful lookup.
    return ERROR_GEN_FAILURE;
}

// Takes err as an argument instead of reading errno itself, so a caller can save the value before
// clean-up calls change it. Passing 0 does not clear the last error but sets ERROR_GEN_FAILURE, so
// this belongs on failure paths only.
void SetLastErrorFromErrno(int err) { SetLastError(ErrnoToError(err)); }

// Stores WSAEINVAL for EINVAL, where SetLastErrorFromErrno stores ERROR_INVALID_PARAMETER. Both
// write the same per-thread value, so the later call replaces what the earlier one left.
void SetLastSocketErrorFromErrno(int err) { SetLastError(ErrnoToSocketError(err)); }

// Returns the row's string literal, which lives as long as the program and must be neither freed
// nor changed. System, windowing and socket codes share one number space here, so a number can
// have only one text. ERROR_SUCCESS has a row as well: null means that the code is unknown, not
// that there was no error.
const char* ErrorMessageText(DWORD code) {
    // The scan must stay linear while the rows stand as they do: 1444 follows 1456, and 1418
    // follows both, so a binary search could miss them.
    for (const ErrorTextRow& row : kTextRows) {
        if (row.code == code) return row.text;
    }
    // Callers must test for null before they use the result as a string; 0xDEAD, for example, ends
    // here.
    return nullptr;
}

// A view of the constant array, not a copy, so it stays valid for the whole run. It shows the raw
// columns before any fallback: the socket column of ENOENT reads 0 here, while
// ErrnoToSocketError(ENOENT) gives ERROR_FILE_NOT_FOUND.
std::span<const ErrnoRow> ErrnoRows() { return kErrnoRows; }

// Also a view of the static array, in table order. The row for ERROR_SUCCESS is included, so a
// walk that wants failures only has to skip it.
std::span<const ErrorTextRow> ErrorTextRows() { return kTextRows; }

}  // namespace vesku::platform
