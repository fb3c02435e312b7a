// System message texts: FormatMessageW/A from the system's table (platform/base/error_table.h), one
// line each, no inserts. Nothing else is formatted here.
#pragma once

#include <cstdarg>

#include "platform/base/types.h"

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x0100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x0200u
#define FORMAT_MESSAGE_FROM_STRING 0x0400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x0800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x1000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x2000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x00FFu

// Writes the system's text of `messageId` into `buffer` (`size` characters) and returns the
// number of characters written without the terminator. Only FORMAT_MESSAGE_FROM_SYSTEM is
// served (insert and width flags are accepted; texts have one line and no inserts); `language`
// is ignored (the texts exist in one language). Fails (0) with ERROR_MR_MID_NOT_FOUND for a code
// without text, ERROR_INSUFFICIENT_BUFFER when the text does not fit (nothing is written then),
// ERROR_INVALID_PARAMETER for other sources or an allocated buffer.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD language, LPWSTR buffer, DWORD size,
                     va_list* arguments);
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD language, LPSTR buffer, DWORD size,
                     va_list* arguments);
