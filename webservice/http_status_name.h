// The names under which HTTP statuses appear in the caller's log lines ("JUX_HTTPST_OK" for 200).
#pragma once

#include "platform/types.h"

// "JUX_HTTPST_" and the HTTP/1.1 reason phrase in capitals (blanks and hyphens as '_');
// 0 is "JUX_HTTPST_FAILED"; a number without a standard phrase is "Unknown error".
const WCHAR* FSHttpStatusName(DWORD status);
