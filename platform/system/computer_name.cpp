/*
 * Answers the computer-name query from the host name. GetComputerNameW gets the bytes through
 * CallHostName, which uses the function held in g_hostName or gethostname when that is null, and
 * turns them into UTF-16 before it compares sizes. The caller's buffer is written only on success.
 */
#include "platform/system/computer_name.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/base/error_table.h"
#include "platform/base/last_error.h"
#include "platform/files/files_internal.h"

namespace {

std::atomic<vesku::platform::HostNameFunction> g_hostName{nullptr};

int CallHostName(char* buffer, size_t size) {
    vesku::platform::HostNameFunction function = g_hostName.load(std::memory_order_acquire);
    return function != nullptr ? function(buffer, size) : ::gethostname(buffer, size);
}

}  // namespace

namespace vesku::platform {

HostNameFunction SetHostNameFunction(HostNameFunction function) {
    return g_hostName.exchange(function, std::memory_order_acq_rel);
}

}  // namespace vesku::platform

BOOL GetComputerNameW(LPWSTR buffer, DWORD* size) {
    if (size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Zeroed and read one byte short, so the name ends in NUL even when gethostname cuts it.
    char name[256] = {};
    if (CallHostName(name, sizeof name - 1) != 0) {
        vesku::platform::SetLastErrorFromErrno(errno);
        return FALSE;
    }
    std::u16string wide;
    if (!vesku::platform::files::NameToWide(name, &wide)) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    // The terminator needs room too: a 4-character name with *size 4 fails and gets 5 back.
    if (buffer == nullptr || *size <= wide.size()) {
        *size = static_cast<DWORD>(wide.size() + 1);
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    wide.copy(buffer, wide.size());
    buffer[wide.size()] = 0;
    *size = static_cast<DWORD>(wide.size());
    return TRUE;
}
