// Character encodings and number text: conversions between UTF-16 (inside the program), UTF-8
// (wire, web bodies, logs) and the ANSI code page (UTF-8 here, for the "A" system calls), and the
// runtime's codecs: percent encoding, backslash escapes, hexadecimal, Base64 and decimal/radix
// number text.
//
// Every function is a single allocation-free pass and may be called from any thread.
//
// Return convention of the producers (shared with runtime/text/text.h and the formatter): with a buffer
// of `size` characters, output is written while it fits in size - 1 characters and the buffer
// always ends with a NUL. When everything fit the result is the output's length; otherwise
// (also when the buffer is null or size is 0) the result is the length plus one, the size that
// would have been needed. A result below `size` is success. A multi-unit character or an escape
// that does not fit is never written in part; the output ends before it.
//
// Source texts are given as pointer and length; -1 reads up to the NUL; a null text reads as empty.
//
// Invalid UTF-8 never fails a conversion: each bad sequence becomes "?". Overlong forms, encoded
// surrogates and values above U+10FFFF are bad sequences too, so a check on the decoded text
// cannot be bypassed by a disguised '/', '.' or NUL. The ANSI conversions go through the platform
// code-page conversion, which replaces bad input with U+FFFD instead.
#pragma once

#include <cstdint>

#include "platform/base/types.h"

// --- Encodings -------------------------------------------------------------------------------

// Bytes of the narrow character at `text`: 1 below 128; else the length of the valid UTF-8 sequence
// there, or 1 when the bytes there are no valid sequence (also when cut short). Never reaches past
// a NUL. A null pointer gives 1.
int JUXCharSizeA(const char* text);

// UTF-16 to the ANSI code page (UTF-8; unpaired surrogates become U+FFFD) and back (invalid bytes
// become U+FFFD).
int JUXWideToAnsi(char* buffer, int size, const WCHAR* source, int length);
int JUXAnsiToWide(WCHAR* buffer, int size, const char* source, int length);

// UTF-16 to UTF-8; an unpaired surrogate becomes "?".
int JUXWideToUtf8(char* buffer, int size, const WCHAR* source, int length);
// UTF-8 to UTF-16; each bad sequence becomes "?" (a 4-byte sequence out of range gives "??").
int JUXUtf8ToWide(WCHAR* buffer, int size, const char* source, int length);

// One character each way. `available` (at least 1) is what remains of the source.
// Encode writes 1 to 4 bytes into `out` (room for 4 needed), returns the byte count and stores the
// units consumed (1, or 2 for a surrogate pair) in `consumed` when not null.
int JUXUtf8EncodeChar(const WCHAR* source, int available, char* out, int* consumed);
// Decode writes 1 or 2 units into `out` (room for 2 needed), returns the unit count and stores the
// bytes consumed (1 to 6) in `consumed` when not null.
int JUXUtf8DecodeChar(const char* source, int available, WCHAR* out, int* consumed);

// Percent encoding: ASCII letters and digits stay, every other byte becomes "%" and two upper-case
// hexadecimal digits (a space is "%20", never "+").
// JUXUrlEncodeChar writes 1 or 3 characters into `out` and returns that count.
int JUXUrlEncodeChar(BYTE byte, char* out);
int JUXUrlEncodeChar(BYTE byte, WCHAR* out);
// Wide text: each character as its UTF-8 bytes, each byte encoded.
int JUXUrlEncodeW(WCHAR* buffer, int size, const WCHAR* source, int length);
// Narrow text: byte by byte.
int JUXUrlEncodeA(char* buffer, int size, const char* source, int length);
// "+" is a space, "%" and two more units a byte (non-hexadecimal digits count as 0); the bytes are
// read as UTF-8 (bad sequences become "?"). A "%" with fewer than two units after it stays literal.
int JUXUrlDecodeW(WCHAR* buffer, int size, const WCHAR* source, int length);

// Backslash escaping of narrow bytes: control characters as \b \t \n \v \f \r or \xHH, quotes and
// the backslash behind a backslash, "<" and ">" as \xHH, everything else as it is. Unescape
// reverses it (\0 \a \b \f \n \r \t \v, \xHH; a backslash before anything else gives that).
int JUXEscapeA(char* buffer, int size, const char* source, int length);
int JUXUnescapeA(char* buffer, int size, const char* source, int length);

// Two upper-case hexadecimal digits per byte. Needs size > 2n, else writes nothing and returns
// 2n + 1; returns 2n on success.
int JUXHexEncodeA(const BYTE* bytes, int count, char* buffer, int size);
int JUXHexEncodeW(const BYTE* bytes, int count, WCHAR* buffer, int size);
// Pairs of hexadecimal digits (either case; invalid digits count as 0; an odd last digit is
// ignored) to bytes, written while they fit. Returns the number of pairs, also when more than fit.
int JUXHexDecode(const char* text, int length, BYTE* bytes, int size);
int JUXHexDecodeW(const WCHAR* text, int length, BYTE* bytes, int size);
// 0 to 15 for 0-9, A-F, a-f; 0 for anything else.
int JUXHexDigitValue(uint32_t character);

// Base64 (standard alphabet, padded, no line breaks); return convention, whole groups only.
int JUXBase64Encode(char* buffer, int size, const BYTE* bytes, int count);
int JUXBase64EncodeW(WCHAR* buffer, int size, const BYTE* bytes, int count);
// Base64 to bytes, written while they fit; returns the decoded count, also when more than fit.
// Control characters and spaces (and in the narrow form bytes >= 128) are skipped between groups
// of four; padding, an invalid symbol or a break inside a group ends decoding.
int JUXBase64Decode(const char* text, int length, BYTE* bytes, int size);
int JUXBase64DecodeW(const WCHAR* text, int length, BYTE* bytes, int size);

// --- Numbers ---------------------------------------------------------------------------------
// Parsing skips blanks (space, 9 to 13), takes one optional sign and reads digits up to the first
// other character; values wrap on overflow; a null text gives 0.

int32_t JUXStrToIntA(const char* text);
int32_t JUXStrToIntW(const WCHAR* text);
int32_t JUXParseIntW(const WCHAR* text);
// Radix 0 picks 16 for "0x"/"0X", 8 for a leading "0", else 10; radix <= 1 means 2, >= 37 means
// 36; a sign is accepted only in radix 10. `end` (when not null) receives the first unread char.
int32_t JUXStrToLongA(int radix, const char* text, const char** end);
int64_t JUXStrToInt64A(const char* text, int radix, const char** end);
int64_t JUXStrToInt64DecA(const char* text, const char** end);
int64_t JUXStrToInt64DecW(const WCHAR* text);
int64_t JUXStrToInt64W(const WCHAR* text);

// Decimal output, return convention.
int JUXFormatUIntA(char* buffer, uint32_t value, int size);
int JUXFormatUIntW(WCHAR* buffer, uint32_t value, int size);
int JUXFormatInt64A(int64_t value, char* buffer, int size);
int JUXFormatUInt64A(uint64_t value, char* buffer, int size);
int JUXFormatUInt64W(uint64_t value, WCHAR* buffer, int size);
int JUXUInt64ToTextW(uint64_t value, WCHAR* buffer, int size);
