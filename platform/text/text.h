// Text services of the platform layer: code-page conversions, case mapping and comparison.
//
// The program expects the Windows text functions; here the "ANSI code page" is UTF-8 (65001), so
// CP_ACP and CP_UTF8 are the same conversion. Case-insensitive comparison is ordinal over Unicode
// simple case folding and case mapping is Unicode's simple mapping, both from tables generated
// into platform/text/case_tables.inc: no result depends on LANG, LC_ALL or setlocale. The locale
// arguments are accepted and ignored.
//
// Everything here is stateless and allocation-free; any thread may call any function. Failures
// set the thread's last error (platform/base/last_error.h).
#pragma once

#include <cstdint>

#include "platform/base/last_error.h"
#include "platform/base/types.h"

#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_THREAD_ACP 3u
#define CP_UTF8 65001u

#define LOCALE_INVARIANT 0x007Fu
#define LOCALE_USER_DEFAULT 0x0400u
#define LOCALE_SYSTEM_DEFAULT 0x0800u

#define NORM_IGNORECASE 0x00000001u

#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3

#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_ERR_INVALID_CHARS 0x00000080u

// The code page of the "A" functions: always 65001 (UTF-8).
UINT GetACP();

// Compares two texts; a length of -1 (any negative) measures up to the NUL, otherwise exactly that
// many characters are compared (NULs included). Without flags the order is ordinal: UTF-16 code
// units for W, bytes (= code points) for A. With NORM_IGNORECASE every character is first replaced
// by its simple case folding. Returns CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN; 0 with
// ERROR_INVALID_PARAMETER for a null text, ERROR_INVALID_FLAGS for flags other than NORM_IGNORECASE.
// In A, a byte that does not start a valid UTF-8 sequence compares as itself, above every character.
int CompareStringW(LCID locale, DWORD flags, LPCWSTR text1, int length1, LPCWSTR text2, int length2);
int CompareStringA(LCID locale, DWORD flags, LPCSTR text1, int length1, LPCSTR text2, int length2);

// Case-insensitive comparison of two NUL-terminated texts (as CompareString with NORM_IGNORECASE):
// -1, 0 or 1. A null text reads as empty.
int lstrcmpiW(LPCWSTR text1, LPCWSTR text2);
int lstrcmpiA(LPCSTR text1, LPCSTR text2);

// The character after the one at `current` in the code page (CP_ACP/CP_UTF8): a whole valid UTF-8
// sequence, else one byte; never past a NUL (at the NUL, `current` itself). Null stays null.
LPSTR CharNextExA(WORD codePage, LPCSTR current, DWORD flags);

// Replaces `length` UTF-16 units in place by their simple lower (upper) case mapping; a surrogate
// pair is mapped as its code point, a lone surrogate is left alone. Returns `length` (0 for null).
DWORD CharLowerBuffW(LPWSTR text, DWORD length);
DWORD CharUpperBuffW(LPWSTR text, DWORD length);

// Code-page conversion between UTF-8 (CP_ACP, CP_THREAD_ACP, CP_UTF8) and UTF-16.
// - sourceLength -1 converts up to and including the NUL (the count includes it); another
//   negative length or 0 fails with ERROR_INVALID_PARAMETER, as does a null source.
// - destSize 0 measures: returns the units (bytes) needed and writes nothing.
// - A destination that is too small fails (0, ERROR_INSUFFICIENT_BUFFER); the whole characters
//   that fit have then been written, never half a surrogate pair or half a UTF-8 sequence.
// - Invalid input becomes U+FFFD: each maximal ill-formed UTF-8 subsequence (overlong forms,
//   encoded surrogates, values above 0x10FFFF, truncated or stray bytes) gives one U+FFFD, and so
//   does each unpaired surrogate. With MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS such input
//   fails with ERROR_NO_UNICODE_TRANSLATION instead.
// - WideCharToMultiByte: defaultChar and usedDefaultChar must be null for these code pages
//   (ERROR_INVALID_PARAMETER otherwise). Unknown code pages fail with ERROR_INVALID_PARAMETER.
// Returns the units (bytes) written or needed, 0 on failure.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceLength, LPWSTR dest, int destSize);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceLength, LPSTR dest, int destSize,
                        LPCSTR defaultChar, BOOL* usedDefaultChar);

namespace vesku::platform {

// The mappings behind the functions above, for one code point (an unmapped one maps to itself).
char32_t SimpleCaseFold(char32_t codePoint);
char32_t SimpleLowerCase(char32_t codePoint);
char32_t SimpleUpperCase(char32_t codePoint);

// Length of the well-formed UTF-8 sequence at `text` within `available` bytes (1 to 4), or 0 when
// the bytes there do not start one; the strict form of the Unicode standard (no overlong forms,
// surrogates or values above 0x10FFFF). On success `codePoint` receives the value.
int DecodeUtf8Sequence(const char* text, size_t available, char32_t* codePoint);

}  // namespace vesku::platform
