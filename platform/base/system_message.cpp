/*
 * Turns a system error code into its one-line text, as UTF-16 or as plain bytes. Both entry points
 * let TextFor check the flags and the buffer and look the text up. They then measure it with its
 * terminator before writing, so a text that does not fit leaves the buffer as it was.
 */
#include "platform/base/system_message.h"

#include <cstring>

#include "platform/base/error_table.h"
#include "platform/base/last_error.h"
#include "platform/text/text.h"

namespace {

constexpr DWORD kServedFlags =
    FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;

// The text of the code, or null with the last error set.
const char* TextFor(DWORD flags, DWORD messageId, const void* buffer) {
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & ~kServedFlags) != 0 || buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const char* text = vesku::platform::ErrorMessageText(messageId);
    if (text == nullptr) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
    }
    return text;
}

}  // namespace

DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPWSTR buffer, DWORD size, va_list*) {
    const char* text = TextFor(flags, messageId, buffer);
    if (text == nullptr) {
        return 0;
    }
    // The length -1 makes the count include the terminator: a text of 5 ASCII characters needs 6
    // units, so size 5 fails, while size 6 fits and returns 5.
    const int needed = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (needed <= 0 || static_cast<DWORD>(needed) > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    MultiByteToWideChar(CP_UTF8, 0, text, -1, buffer, needed);
    return static_cast<DWORD>(needed - 1);
}

DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPSTR buffer, DWORD size, va_list*) {
    const char* text = TextFor(flags, messageId, buffer);
    if (text == nullptr) {
        return 0;
    }
    const size_t length = strlen(text);
    if (length + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(buffer, text, length + 1);
    return static_cast<DWORD>(length);
}
