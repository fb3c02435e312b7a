// The user's locale, as far as the program asks for it: the language abbreviation.
//
// The locale comes from the environment, through the platform's one environment source
// (platform/system/environment.h): the first non-empty of LC_ALL, LC_MESSAGES and LANG, read as
// ll[_CC][.codeset][@modifier]. Stateless; safe from any thread.
#pragma once

#include "platform/base/last_error.h"
#include "platform/base/types.h"

using LCTYPE = DWORD;

#define LOCALE_USER_DEFAULT 0x0400u
#define LOCALE_SABBREVLANGNAME 0x00000003u

// For LOCALE_USER_DEFAULT and LOCALE_SABBREVLANGNAME: the 3-letter abbreviation of the user's
// language, whose first two letters are the language in capitals and the third the region (ENG
// English/UK, ENU English/US, PTB Portuguese/Brazil, HUN, DEU; 'X' for a region not in our table).
// Copies it NUL-terminated into data and returns the characters written, terminator included;
// with size 0 returns the size needed. Returns 0 with:
//   ERROR_NOT_FOUND            no locale is set, or it is "C" or "POSIX" (no language chosen),
//                              or its language is not a 2-letter code;
//   ERROR_INSUFFICIENT_BUFFER  size too small;
//   ERROR_INVALID_PARAMETER    another locale, or a null buffer with a non-zero size;
//   ERROR_INVALID_FLAGS        another kind of information.
int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size);
