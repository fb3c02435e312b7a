/*
 * Converts text between UTF-16, the ANSI code page and UTF-8, and handles percent escapes,
 * backslash escapes, hexadecimal, Base64 and decimal numbers. The text converters resolve the
 * source length with SourceLength, then work through it one character, byte or group at a time,
 * mostly writing into a TextSink. Where the size logic is spelled out here, a result that fits
 * returns its length without the terminator, and one that does not returns the size needed with
 * it. The byte decoders differ: they return the whole decoded count even when fewer bytes were
 * stored.
 */
#include "runtime/text/encoding.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <type_traits>

#include "platform/base/last_error.h"
#include "platform/text/text.h"
#include "runtime/text/text_sink.h"

using vesku::runtime::SourceLength;
using vesku::runtime::TextSink;

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }
bool IsBlank(uint32_t c) { return c == ' ' || (c >= 9 && c <= 13); }

// The lead byte's sequence length: 2 to 6 for a lead, 0 for a continuation byte, 0xFE or 0xFF.
int LeadLength(unsigned char b) {
    // Lengths 5 and 6 belong to no valid UTF-8 character. They are still measured so that
    // DecodeChar can consume such a frame whole and answer it with one '?'.
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    if ((b & 0xFC) == 0xF8) return 5;
    if ((b & 0xFE) == 0xFC) return 6;
    return 0;
}

// ---- Conversions through the platform's code page -------------------------------------------

// Runs one code-page conversion with the return convention. On a short buffer the platform
// writes only whole characters, so zeroing the buffer first leaves the written part terminated.
template <class Dest, class Convert, class Fallback>
int ConvertThroughCodePage(Dest* buffer, int size, size_t length, Convert convert, Fallback fallback) {
    // An empty source goes to the fallback because the platform calls treat a zero length as an
    // error. A length above INT_MAX cannot be passed on either, as the callers' lambdas cast it to
    // int.
    if (length == 0 || length > static_cast<size_t>(INT_MAX)) return fallback();
    int needed = convert(nullptr, 0);
    if (needed <= 0) return fallback();
    // The terminator needs one unit beyond the text: with needed at 5, a size of 6 returns 5,
    // while a size of 5 takes the short path and returns 6.
    if (buffer != nullptr && size > needed) {
        if (convert(buffer, needed) != needed) return fallback();
        buffer[needed] = 0;
        return needed;
    }
    // This second conversion is expected to run out of room, so its result is ignored. Offering
    // only size - 1 units keeps the last one zero.
    if (buffer != nullptr && size > 0) {
        std::fill(buffer, buffer + size, Dest(0));
        if (size > 1) convert(buffer, size - 1);
    }
    return needed + 1;
}

// ---- UTF-8 steps of the runtime's own conversions --------------------------------------------

int EncodeChar(const WCHAR* s, size_t available, char* out, size_t* consumed) {
    // Reads s[0] unconditionally, so at least one unit must be available, and writes up to four
    // bytes without a size check. U+00E9 takes the two-byte branch as C3 A9.
    uint32_t u = s[0];
    *consumed = 1;
    if (u < 0x80) {
        out[0] = static_cast<char>(u);
        return 1;
    }
    if (u < 0x800) {
        out[0] = static_cast<char>(0xC0 | (u >> 6));
        out[1] = static_cast<char>(0x80 | (u & 0x3F));
        return 2;
    }
    // A pair is taken only when its second half is within the available units. D83D DE00 gives
    // 0xF400 + 0x200 + 0x10000 = U+1F600, written as F0 9F 98 80.
    if (u >= 0xD800 && u <= 0xDBFF && available >= 2 && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
        uint32_t cp = ((u - 0xD800) << 10) + (static_cast<uint32_t>(s[1]) - 0xDC00) + 0x10000;
        *consumed = 2;
        out[0] = static_cast<char>(0xF0 | (cp >> 18));
        out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (cp & 0x3F));
        return 4;
    }
    // Only this unit is consumed, so whatever follows a lone surrogate is encoded in its own
    // right.
    if (u >= 0xD800 && u <= 0xDFFF) {
        out[0] = '?';  // unpaired surrogate: no character to encode
        return 1;
    }
    out[0] = static_cast<char>(0xE0 | (u >> 12));
    out[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (u & 0x3F));
    return 3;
}

// Sequences are framed by their lead byte; the value is then checked, so an overlong form, an
// encoded surrogate or a value beyond U+10FFFF is consumed whole and replaced, never decoded into
// the character it disguises (C0 AF is not '/', C0 80 is not a NUL).
int DecodeChar(const unsigned char* s, size_t available, WCHAR* out, size_t* consumed) {
    unsigned char b = s[0];
    *consumed = 1;
    if (b < 0x80) {
        out[0] = b;
        return 1;
    }
    int n = LeadLength(b);
    // A frame cut off by the end of input is replaced byte by byte: E2 82 at the end gives '?' for
    // the lead, then another for the continuation byte left behind.
    if (n == 0 || available < static_cast<size_t>(n)) {
        out[0] = u'?';
        return 1;
    }
    // Keeps the lead's payload bits: the mask is 0x1F for two bytes, 0x0F for three and 0x07 for
    // four.
    uint32_t cp = b & (0x7F >> n);
    for (int i = 1; i < n; ++i) {
        if (!IsContinuation(s[i])) {
            out[0] = u'?';  // truncated: only the lead is consumed, the rest is read again
            return 1;
        }
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    *consumed = static_cast<size_t>(n);
    // C0 AF gathers to 0x2F, below the smallest value that needs two bytes, so it fails this test
    // and ends at the final '?' with both bytes consumed.
    if (n == 2 && cp >= 0x80) {
        out[0] = static_cast<WCHAR>(cp);
        return 1;
    }
    if (n == 3 && cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
        out[0] = static_cast<WCHAR>(cp);
        return 1;
    }
    if (n == 4) {
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            // Reverses the pair arithmetic of EncodeChar: U+1F600 leaves 0xF600, whose upper and
            // lower ten bits give D83D and DE00.
            cp -= 0x10000;
            out[0] = static_cast<WCHAR>(0xD800 + (cp >> 10));
            out[1] = static_cast<WCHAR>(0xDC00 + (cp & 0x3FF));
        } else {
            out[0] = u'?';  // a 4-byte frame out of range stands for a pair: two replacements
            out[1] = u'?';
        }
        return 2;
    }
    out[0] = u'?';
    return 1;
}

// ---- Percent encoding -------------------------------------------------------------------------

bool IsUnreserved(BYTE b) { return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }

// Only ASCII letters and digits pass unchanged; '-', '.', '_' and '~' are escaped too, and a space
// becomes %20, not '+'. The output must have room for three units.
template <class Char>
int UrlEncodeByte(BYTE b, Char* out) {
    if (IsUnreserved(b)) {
        out[0] = static_cast<Char>(b);
        return 1;
    }
    out[0] = '%';
    out[1] = static_cast<Char>(kUpperHex[b >> 4]);
    out[2] = static_cast<Char>(kUpperHex[b & 15]);
    return 3;
}

// ---- Hexadecimal, Base64 ------------------------------------------------------------------------

template <class Char>
int HexEncode(const BYTE* bytes, int count, Char* buffer, int size) {
    // Computed in 64 bits because doubling a large count would overflow an int. A result that
    // cannot be expressed returns INT_MAX with the buffer untouched; a negative count is treated
    // as zero.
    int64_t needed = 2 * static_cast<int64_t>(std::max(count, 0));
    if (needed >= INT_MAX) return INT_MAX;
    if (bytes == nullptr) needed = 0;
    if (buffer == nullptr || size <= needed) {
        if (buffer != nullptr && size > 0) buffer[0] = 0;  // left terminated, holds no partial text
        return static_cast<int>(needed + 1);
    }
    for (int64_t i = 0; i < needed / 2; ++i) {
        buffer[2 * i] = static_cast<Char>(kUpperHex[bytes[i] >> 4]);
        buffer[2 * i + 1] = static_cast<Char>(kUpperHex[bytes[i] & 15]);
    }
    buffer[needed] = 0;
    return static_cast<int>(needed);
}

// Returns the number of digit pairs, including those beyond size, so a null buffer measures.
// Nothing is rejected: an odd last digit is dropped ("ABC" gives one byte, AB), and a character
// that is no hex digit counts as 0 ("G1" gives 01). A NUL ends the text even inside the given
// length.
template <class Char>
int HexDecode(const Char* text, int length, BYTE* bytes, int size) {
    size_t n = SourceLength(text, length);
    int pairs = 0;
    for (size_t i = 0; i + 1 < n && text[i] != 0 && text[i + 1] != 0; i += 2, ++pairs) {
        if (bytes != nullptr && pairs < size) {
            bytes[pairs] = static_cast<BYTE>(JUXHexDigitValue(static_cast<uint32_t>(text[i])) << 4 |
                                             JUXHexDigitValue(static_cast<uint32_t>(text[i + 1])));
        }
    }
    return pairs;
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Padding '=' gets -1 like any foreign character, which is what ends decoding at it.
int Base64Value(uint32_t c) {
    if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

template <class Char>
int Base64Encode(Char* buffer, int size, const BYTE* bytes, int count) {
    TextSink<Char> sink(buffer, size);
    int n = bytes == nullptr ? 0 : std::max(count, 0);
    for (int i = 0; i < n; i += 3) {
        // Three bytes form a 24-bit group, cut into four 6-bit indices from the top. A lone 4D
        // gives 4D0000 and indices 19, 16, 0, 0; the last two are then overwritten with padding,
        // so the text is "TQ==".
        uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
        if (i + 1 < n) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (i + 2 < n) group |= bytes[i + 2];
        Char out[4];
        for (int k = 0; k < 4; ++k) out[k] = static_cast<Char>(kBase64Alphabet[(group >> (18 - 6 * k)) & 63]);
        if (i + 1 >= n) out[2] = '=';
        if (i + 2 >= n) out[3] = '=';
        sink.Put(out, 4);
    }
    return sink.Finish();
}

// Wide units above 0xFF are no Base64 symbol (their low byte is not looked at, which would turn
// unrelated characters into symbols).
template <class Char>
int Base64Decode(const Char* text, int length, BYTE* bytes, int size) {
    size_t n = SourceLength(text, length);
    constexpr bool kNarrow = sizeof(Char) == 1;
    constexpr int kAbsent = -2;
    int count = 0;
    // Counts past the end of the buffer as well, so the result tells the size needed.
    auto emit = [&](uint32_t value) {
        if (bytes != nullptr && count < size) bytes[count] = static_cast<BYTE>(value);
        ++count;
    };
    size_t pos = 0;
    while (pos < n) {
        // Blanks are skipped only here, between groups of four. A space inside a group is an
        // invalid symbol: "QU JD" yields the single byte 41 and stops. Narrow bytes from 0x80 up
        // are skipped in the same way.
        while (pos < n) {
            uint32_t c = static_cast<std::make_unsigned_t<Char>>(text[pos]);
            if (!((c >= 1 && c <= 32) || (kNarrow && c >= 128))) break;
            ++pos;
        }
        int s[4];
        for (int& symbol : s) {
            // At the end or at a NUL, pos stays put, so the remaining symbols of the group are
            // absent too and nothing beyond is read.
            if (pos >= n || text[pos] == 0) {
                symbol = kAbsent;
            } else {
                symbol = Base64Value(static_cast<std::make_unsigned_t<Char>>(text[pos++]));
            }
        }
        // The first byte needs two symbols, and each further one adds a byte. "TWE=" gives 19, 22,
        // 4 and a negative value, so 4D and 61 are emitted before the loop ends.
        if (s[0] < 0 || s[1] < 0) break;
        emit(static_cast<uint32_t>(s[0] << 2 | s[1] >> 4));
        if (s[2] < 0) break;
        emit(static_cast<uint32_t>((s[1] << 4 | s[2] >> 2) & 0xFF));
        if (s[3] < 0) break;
        emit(static_cast<uint32_t>((s[2] << 6 | s[3]) & 0xFF));
    }
    return count;
}

// ---- Numbers ----------------------------------------------------------------------------------

int DigitValue(uint32_t c) {
    // Accepts letters beyond F for radixes up to 36; 99 exceeds every radix, so any other
    // character, the terminator included, ends the digit loop.
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A' + 10);
    if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a' + 10);
    return 99;
}

// Decimal with blanks and one sign; unsigned arithmetic so overflow wraps instead of being undefined.
template <class UInt, class Char>
UInt ParseDecimal(const Char* text, std::type_identity_t<const Char**> end) {
    // The type of end takes no part in deduction, so a caller can pass plain nullptr and Char
    // follows from text alone.
    if (text == nullptr) {
        if (end != nullptr) *end = text;
        return 0;
    }
    const Char* p = text;
    while (IsBlank(static_cast<std::make_unsigned_t<Char>>(*p))) ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    UInt value = 0;
    while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<UInt>(*p++ - '0');
    // Points past blanks and sign even when no digit follows: "  -x" gives 0 with end at the 'x',
    // so an unmoved pointer is no test for failure.
    if (end != nullptr) *end = p;
    return negative ? UInt(0) - value : value;
}

template <class UInt>
UInt ParseRadix(const char* text, int radix, const char** end) {
    if (text == nullptr) {
        if (end != nullptr) *end = text;
        return 0;
    }
    const char* p = text;
    while (IsBlank(static_cast<unsigned char>(*p))) ++p;
    // Prefixes count only with radix 0. With radix 16 given, "0x1F" yields 0 and stops at the 'x'.
    // The prefix is looked for before any sign, so "-017" is read as decimal -17.
    if (radix == 0) {
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
            radix = 16;
            p += 2;
        } else if (p[0] == '0') {
            radix = 8;
            p += 1;
        } else {
            radix = 10;
        }
    }
    // Keeps the radix below DigitValue's 99, without which the loop would run past the terminator.
    radix = std::clamp(radix, 2, 36);
    bool negative = false;
    // Other radixes take no sign, so "-5" in radix 16 stops at once with 0.
    if (radix == 10 && (*p == '-' || *p == '+')) negative = *p++ == '-';
    UInt value = 0;
    for (int d; (d = DigitValue(static_cast<unsigned char>(*p))) < radix; ++p) {
        value = value * static_cast<UInt>(radix) + static_cast<UInt>(d);
    }
    if (end != nullptr) *end = p;
    return negative ? UInt(0) - value : value;
}

template <class Char>
int FormatDecimal(Char* buffer, int size, uint64_t value, bool negative) {
    // Twenty digits hold the largest 64-bit value, 18446744073709551615. They are filled from the
    // end: 42 puts '2' at index 19 and '4' at 18, and the text starts at 20 - n. The do loop runs
    // once even for 0, giving "0".
    Char digits[20];
    int n = 0;
    do {
        digits[19 - n++] = static_cast<Char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    TextSink<Char> sink(buffer, size);
    if (negative) sink.Put(Char('-'));
    sink.Put(digits + 20 - n, static_cast<size_t>(n));
    return sink.Finish();
}

}  // namespace

// ---- Encodings ----------------------------------------------------------------------------------

int JUXCharSizeA(const char* text) {
    // A NUL also counts as 1, so a caller stepping through text has to test for the end itself.
    if (text == nullptr || static_cast<unsigned char>(*text) < 0x80) return 1;
    return static_cast<int>(CharNextExA(CP_ACP, text, 0) - text);
}

int JUXWideToAnsi(char* buffer, int size, const WCHAR* source, int length) {
    size_t n = SourceLength(source, length);
    auto convert = [&](char* dest, int destSize) {
        // The explicit length means the platform adds no terminator of its own;
        // ConvertThroughCodePage writes it.
        return WideCharToMultiByte(CP_ACP, 0, source, static_cast<int>(n), dest, destSize, nullptr, nullptr);
    };
    // The platform's own byte mapping, for a conversion that fails for another reason than room.
    auto fallback = [&] {
        TextSink<char> sink(buffer, size);
        for (size_t i = 0; i < n; ++i) sink.Put(source[i] < 256 ? static_cast<char>(source[i]) : '?');
        return sink.Finish();
    };
    return ConvertThroughCodePage(buffer, size, n, convert, fallback);
}

int JUXAnsiToWide(WCHAR* buffer, int size, const char* source, int length) {
    size_t n = SourceLength(source, length);
    auto convert = [&](WCHAR* dest, int destSize) {
        return MultiByteToWideChar(CP_ACP, 0, source, static_cast<int>(n), dest, destSize);
    };
    auto fallback = [&] {
        TextSink<WCHAR> sink(buffer, size);
        // Going through unsigned char keeps byte E9 as U+00E9; a signed char would extend to FFE9.
        for (size_t i = 0; i < n; ++i) sink.Put(static_cast<WCHAR>(static_cast<unsigned char>(source[i])));
        return sink.Finish();
    };
    return ConvertThroughCodePage(buffer, size, n, convert, fallback);
}

int JUXUtf8EncodeChar(const WCHAR* source, int available, char* out, int* consumed) {
    size_t used = 0;
    // One unit is assumed even when available is 0 or negative, so source must point at a readable
    // one.
    int bytes = EncodeChar(source, static_cast<size_t>(std::max(available, 1)), out, &used);
    if (consumed != nullptr) *consumed = static_cast<int>(used);
    return bytes;
}

int JUXUtf8DecodeChar(const char* source, int available, WCHAR* out, int* consumed) {
    size_t used = 0;
    int units = DecodeChar(reinterpret_cast<const unsigned char*>(source), static_cast<size_t>(std::max(available, 1)),
                           out, &used);
    if (consumed != nullptr) *consumed = static_cast<int>(used);
    return units;
}

int JUXWideToUtf8(char* buffer, int size, const WCHAR* source, int length) {
    size_t n = SourceLength(source, length);
    TextSink<char> sink(buffer, size);
    for (size_t pos = 0; pos < n;) {
        char bytes[4];
        size_t used = 0;
        int count = EncodeChar(source + pos, n - pos, bytes, &used);
        sink.Put(bytes, static_cast<size_t>(count));
        pos += used;
    }
    return sink.Finish();
}

int JUXUtf8ToWide(WCHAR* buffer, int size, const char* source, int length) {
    size_t n = SourceLength(source, length);
    const auto* s = reinterpret_cast<const unsigned char*>(source);
    TextSink<WCHAR> sink(buffer, size);
    for (size_t pos = 0; pos < n;) {
        WCHAR units[2];
        size_t used = 0;
        int count = DecodeChar(s + pos, n - pos, units, &used);
        sink.Put(units, static_cast<size_t>(count));
        pos += used;
    }
    return sink.Finish();
}

int JUXUrlEncodeChar(BYTE byte, char* out) { return UrlEncodeByte(byte, out); }
int JUXUrlEncodeChar(BYTE byte, WCHAR* out) { return UrlEncodeByte(byte, out); }

int JUXUrlEncodeW(WCHAR* buffer, int size, const WCHAR* source, int length) {
    size_t n = SourceLength(source, length);
    TextSink<WCHAR> sink(buffer, size);
    for (size_t pos = 0; pos < n;) {
        char bytes[4];
        size_t used = 0;
        int count = EncodeChar(source + pos, n - pos, bytes, &used);
        // Four UTF-8 bytes at three units each make the 12.
        WCHAR encoded[12];  // a character's bytes go out together: no half-encoded character
        int total = 0;
        for (int i = 0; i < count; ++i) total += UrlEncodeByte(static_cast<BYTE>(bytes[i]), encoded + total);
        sink.Put(encoded, static_cast<size_t>(total));
        pos += used;
    }
    return sink.Finish();
}

int JUXUrlEncodeA(char* buffer, int size, const char* source, int length) {
    size_t n = SourceLength(source, length);
    TextSink<char> sink(buffer, size);
    // Bytes are escaped as they stand, with no change of encoding: an é stored as C3 A9 gives
    // %C3%A9, one stored as E9 gives %E9.
    for (size_t pos = 0; pos < n; ++pos) {
        char encoded[3];
        sink.Put(encoded, static_cast<size_t>(UrlEncodeByte(static_cast<BYTE>(source[pos]), encoded)));
    }
    return sink.Finish();
}

// Bytes are gathered into a small window and decoded one UTF-8 character at a time from its
// front, so percent-encoded multi-byte characters come out whole. A unit that is not ASCII is
// taken as the character it is (its UTF-8 bytes), never as its low byte, which could otherwise
// smuggle in a '/' or '%' (U+022F has the low byte 0x2F).
int JUXUrlDecodeW(WCHAR* buffer, int size, const WCHAR* source, int length) {
    size_t n = SourceLength(source, length);
    TextSink<WCHAR> sink(buffer, size);
    unsigned char window[10];
    size_t filled = 0, pos = 0;
    for (;;) {
        // Six bytes are the longest frame a lead can announce, so the front character is complete
        // unless the source has ended. Filling starts with at most five bytes and adds at most
        // four, which the ten-byte window holds.
        while (filled < 6 && pos < n) {
            WCHAR u = source[pos];
            if (u == u'+') {
                window[filled++] = ' ';
                ++pos;
            } else if (u == u'%' && pos + 2 < n && source[pos + 1] != 0 && source[pos + 2] != 0) {
                // Any two units after '%' are taken, and one that is no hex digit counts as 0, so
                // "%zz" gives a NUL byte. A '%' with fewer than two units after it falls through
                // and stands for itself.
                window[filled++] = static_cast<unsigned char>(JUXHexDigitValue(source[pos + 1]) << 4 |
                                                              JUXHexDigitValue(source[pos + 2]));
                pos += 3;
            } else if (u < 0x80) {
                window[filled++] = static_cast<unsigned char>(u);
                ++pos;
            } else {
                size_t used = 0;
                filled += EncodeChar(source + pos, n - pos, reinterpret_cast<char*>(window + filled), &used);
                pos += used;
            }
        }
        // The fill loop adds at least one byte while source remains, so an empty window means that
        // everything has been decoded.
        if (filled == 0) break;
        WCHAR units[2];
        size_t used = 0;
        int count = DecodeChar(window, filled, units, &used);
        sink.Put(units, static_cast<size_t>(count));
        std::memmove(window, window + used, filled - used);
        filled -= used;
    }
    return sink.Finish();
}

int JUXEscapeA(char* buffer, int size, const char* source, int length) {
    size_t n = SourceLength(source, length);
    TextSink<char> sink(buffer, size);
    for (size_t i = 0; i < n; ++i) {
        // Bytes from 0x7F up pass unchanged. A line feed becomes \n through kNamed[2], while '<'
        // becomes \x3C; the two digits are fixed, so JUXUnescapeA cannot absorb a hex digit that
        // follows.
        auto b = static_cast<unsigned char>(source[i]);
        static constexpr char kNamed[] = "btnvfr";  // 8 to 13
        char out[4] = {'\\', 0, 0, 0};
        size_t count = 2;
        if (b >= 8 && b <= 13) {
            out[1] = kNamed[b - 8];
        } else if (b == '"' || b == '\'' || b == '\\') {
            out[1] = static_cast<char>(b);
        } else if (b < 32 || b == '<' || b == '>') {
            out[1] = 'x';
            out[2] = kUpperHex[b >> 4];
            out[3] = kUpperHex[b & 15];
            count = 4;
        } else {
            out[0] = static_cast<char>(b);
            count = 1;
        }
        sink.Put(out, count);
    }
    return sink.Finish();
}

int JUXUnescapeA(char* buffer, int size, const char* source, int length) {
    size_t n = SourceLength(source, length);
    TextSink<char> sink(buffer, size);
    for (size_t i = 0; i < n; ++i) {
        char c = source[i];
        if (c != '\\' || i + 1 >= n) {
            sink.Put(c);  // an ordinary character, or a backslash at the very end
            continue;
        }
        char next = source[++i];
        static constexpr char kLetters[] = "0abfnrtv";
        static constexpr char kValues[] = {0, 7, 8, 12, 10, 13, 9, 11};
        // strchr also finds the terminator, so a NUL after the backslash would give index 8, one
        // past the end of kValues.
        const char* named = next != 0 ? std::strchr(kLetters, next) : nullptr;
        if (named != nullptr) {
            sink.Put(kValues[named - kLetters]);
        } else if (next == 'x' && i + 2 < n && source[i + 1] != 0 && source[i + 2] != 0) {
            sink.Put(static_cast<char>(JUXHexDigitValue(static_cast<unsigned char>(source[i + 1])) << 4 |
                                       JUXHexDigitValue(static_cast<unsigned char>(source[i + 2]))));
            // Steps to the second digit; the loop's own increment then leaves it.
            i += 2;
        } else {
            // For an unknown escape the backslash is dropped: \q gives 'q', and \x without two
            // characters after it gives 'x'.
            sink.Put(next);
        }
    }
    return sink.Finish();
}

int JUXHexEncodeA(const BYTE* bytes, int count, char* buffer, int size) {
    return HexEncode(bytes, count, buffer, size);
}
int JUXHexEncodeW(const BYTE* bytes, int count, WCHAR* buffer, int size) {
    return HexEncode(bytes, count, buffer, size);
}
int JUXHexDecode(const char* text, int length, BYTE* bytes, int size) { return HexDecode(text, length, bytes, size); }
int JUXHexDecodeW(const WCHAR* text, int length, BYTE* bytes, int size) { return HexDecode(text, length, bytes, size); }

// An invalid digit cannot be told from '0', so the hex, percent and backslash decoders built on
// this never report one.
int JUXHexDigitValue(uint32_t character) {
    if (character >= '0' && character <= '9') return static_cast<int>(character - '0');
    if (character >= 'A' && character <= 'F') return static_cast<int>(character - 'A' + 10);
    if (character >= 'a' && character <= 'f') return static_cast<int>(character - 'a' + 10);
    return 0;
}

int JUXBase64Encode(char* buffer, int size, const BYTE* bytes, int count) {
    return Base64Encode(buffer, size, bytes, count);
}
int JUXBase64EncodeW(WCHAR* buffer, int size, const BYTE* bytes, int count) {
    return Base64Encode(buffer, size, bytes, count);
}
int JUXBase64Decode(const char* text, int length, BYTE* bytes, int size) {
    return Base64Decode(text, length, bytes, size);
}
int JUXBase64DecodeW(const WCHAR* text, int length, BYTE* bytes, int size) {
    return Base64Decode(text, length, bytes, size);
}

// ---- Numbers ------------------------------------------------------------------------------------

int32_t JUXStrToIntA(const char* text) { return static_cast<int32_t>(ParseDecimal<uint32_t>(text, nullptr)); }
int32_t JUXStrToIntW(const WCHAR* text) { return static_cast<int32_t>(ParseDecimal<uint32_t>(text, nullptr)); }
int32_t JUXParseIntW(const WCHAR* text) { return JUXStrToIntW(text); }

// Takes the radix first, unlike JUXStrToInt64A. Values wrap into the signed range: "FFFFFFFF" in
// radix 16 gives -1.
int32_t JUXStrToLongA(int radix, const char* text, const char** end) {
    return static_cast<int32_t>(ParseRadix<uint32_t>(text, radix, end));
}

int64_t JUXStrToInt64A(const char* text, int radix, const char** end) {
    return static_cast<int64_t>(ParseRadix<uint64_t>(text, radix, end));
}

int64_t JUXStrToInt64DecA(const char* text, const char** end) {
    return static_cast<int64_t>(ParseDecimal<uint64_t>(text, end));
}
int64_t JUXStrToInt64DecW(const WCHAR* text) { return static_cast<int64_t>(ParseDecimal<uint64_t>(text, nullptr)); }
int64_t JUXStrToInt64W(const WCHAR* text) { return JUXStrToInt64DecW(text); }

int JUXFormatUIntA(char* buffer, uint32_t value, int size) { return FormatDecimal(buffer, size, value, false); }
int JUXFormatUIntW(WCHAR* buffer, uint32_t value, int size) { return FormatDecimal(buffer, size, value, false); }

int JUXFormatInt64A(int64_t value, char* buffer, int size) {
    // The magnitude is taken in unsigned arithmetic, where that of INT64_MIN exists.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    // INT64_MIN arrives as 9223372036854775808 with the sign passed separately.
    return FormatDecimal(buffer, size, magnitude, value < 0);
}

// The longest value has 20 digits, so 21 units hold any result with its terminator.
int JUXFormatUInt64A(uint64_t value, char* buffer, int size) { return FormatDecimal(buffer, size, value, false); }
int JUXFormatUInt64W(uint64_t value, WCHAR* buffer, int size) { return FormatDecimal(buffer, size, value, false); }
int JUXUInt64ToTextW(uint64_t value, WCHAR* buffer, int size) { return FormatDecimal(buffer, size, value, false); }
