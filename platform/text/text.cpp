/*
 * Converts between UTF-8 and UTF-16, maps case and compares texts, one character at a time.
 * StepUtf8 and StepUtf16 decode the character at a position and report its length and validity;
 * the converters hand the code point to an encoder, while case mapping and folding look it up in
 * tables of runs. A step has a length of at least one, which is what lets the loops end on
 * ill-formed input. The comparison and conversion functions check their arguments before they read
 * any text, and report failure as 0 with the last error set.
 */
#include "platform/text/text.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>

namespace {

// One table row for `count` code points spaced `stride` apart, each mapped by adding `delta`. With
// first 0x100, count 3, stride 2 and delta 1, the code points 0x100, 0x102 and 0x104 map to their
// successors, while 0x101 and 0x106 are outside the run.
struct CaseRun {
    char32_t first;
    // Counts the mapped code points, not the distance covered, which is why the lookup divides by
    // the stride before comparing.
    uint16_t count;
    uint8_t stride;
    int32_t delta;
};

#include "platform/text/case_tables.inc"

constexpr char32_t kReplacement = 0xFFFD;

// Finds the mapping of cp by binary search, so the table must be sorted by `first`. A code point
// that no run holds is returned unchanged.
template <size_t N>
char32_t MapThroughRuns(const CaseRun (&runs)[N], char32_t cp) {
    // The last run that starts at or before cp is the only one that can hold it: runs never interleave.
    const CaseRun* end = runs + N;
    const CaseRun* it =
        std::upper_bound(runs, end, cp, [](char32_t value, const CaseRun& run) { return value < run.first; });
    // cp lies before the first run, so there is no preceding run to look at.
    if (it == runs) return cp;
    const CaseRun& run = *(it - 1);
    char32_t offset = cp - run.first;
    // For a run with first 0x100, stride 2 and count 3, cp 0x103 has offset 3 and fails the
    // remainder test; 0x106 has offset 6, and 6 / 2 = 3 is past the last index, 2.
    if (offset % run.stride != 0 || offset / run.stride >= run.count) return cp;
    // The sum is done in signed arithmetic because a delta can be negative, as when a small letter
    // maps to a lower-numbered capital.
    return static_cast<char32_t>(static_cast<int32_t>(cp) + run.delta);
}

// CP_OEMCP is not in this list, so a conversion that asks for it fails as an unknown code page.
bool IsUtf8CodePage(UINT codePage) { return codePage == CP_ACP || codePage == CP_THREAD_ACP || codePage == CP_UTF8; }

bool IsHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool IsSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

// One step over UTF-8: `length` bytes form either a character or one maximal ill-formed subpart
// (the unit of replacement the Unicode standard recommends), never less than one byte.
struct Utf8Step {
    int length;
    bool valid;
    char32_t codePoint;
};

// Decodes by taking the payload bits of the lead byte and shifting in six bits per continuation
// byte. E2 82 AC starts with 0x2, becomes 0x82 and ends as 0x20AC. The first byte is read
// unchecked, so `available` must be at least 1.
Utf8Step StepUtf8(const char* text, size_t available) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    unsigned char b0 = s[0];
    if (b0 < 0x80) return {1, true, b0};
    int need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte; later ones are always 80..BF
    char32_t cp;
    // C0 and C1 are left out because they could only encode values below 0x80, which have a
    // one-byte form. They end in the last branch, together with stray continuation bytes and F5 to
    // FF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // below: overlong
        if (b0 == 0xED) hi = 0x9F;  // above: surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // below: overlong
        if (b0 == 0xF4) hi = 0x8F;  // above: beyond U+10FFFF
    } else {
        return {1, false, kReplacement};
    }
    // Bytes are read one at a time and only while they continue the sequence, so a NUL (never a
    // continuation byte) stops the walk before anything past it is read.
    for (int i = 1; i <= need; ++i) {
        // i is the number of bytes accepted so far, so the ill-formed part ends before the byte
        // that broke it. E2 82 at the end of the text gives length 2; E0 80 gives length 1, and
        // the 80 is looked at again as a new start.
        if (static_cast<size_t>(i) >= available) return {i, false, kReplacement};
        unsigned char b = s[i];
        if (b < lo || b > hi) return {i, false, kReplacement};
        cp = (cp << 6) | (b & 0x3F);
        // The narrowed range applies to the second byte alone; without this reset, valid sequences
        // such as E0 A0 80 would be rejected at their third byte.
        lo = 0x80;
        hi = 0xBF;
    }
    return {need + 1, true, cp};
}

// Reads one code point from UTF-16; a lone surrogate is returned as itself with `valid` false.
struct Utf16Step {
    int length;
    bool valid;
    char32_t codePoint;
};

Utf16Step StepUtf16(const WCHAR* text, size_t available) {
    char32_t u = text[0];
    if (!IsSurrogate(u)) return {1, true, u};
    // The length test has to come before text[1] is read, since a high surrogate can be the last
    // unit.
    if (IsHighSurrogate(u) && available >= 2 && IsLowSurrogate(text[1])) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        return {2, true, 0x10000 + ((u - 0xD800) << 10) + (static_cast<char32_t>(text[1]) - 0xDC00)};
    }
    return {1, false, u};
}

// Needs room for two units in `out`. A lone surrogate is below 0x10000 and passes through as one
// unit, which FoldedUnits relies on.
int EncodeUtf16(char32_t cp, WCHAR* out) {
    if (cp < 0x10000) {
        out[0] = static_cast<WCHAR>(cp);
        return 1;
    }
    cp -= 0x10000;
    out[0] = static_cast<WCHAR>(0xD800 + (cp >> 10));
    out[1] = static_cast<WCHAR>(0xDC00 + (cp & 0x3FF));
    return 2;
}

// Needs room for four bytes in `out`. Surrogates are not filtered here and would be encoded as
// three bytes, so the caller has to replace them first.
int EncodeUtf8(char32_t cp, char* out) {
    auto* o = reinterpret_cast<unsigned char*>(out);
    if (cp < 0x80) {
        o[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        o[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        o[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        o[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        o[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        o[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    o[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    o[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    o[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

// ASCII is answered without a table search, so the table is consulted from 0x80 upwards.
char32_t Fold(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    return MapThroughRuns(kCaseFoldRanges, cp);
}

int ToCstr(int order) { return order < 0 ? CSTR_LESS_THAN : (order > 0 ? CSTR_GREATER_THAN : CSTR_EQUAL); }

// Yields the UTF-16 units of a text after simple case folding, so the folded texts compare in the
// same unit order as the plain ordinal comparison.
class FoldedUnits {
public:
    FoldedUnits(const WCHAR* text, size_t length) : text_(text), length_(length) {}

    // Stores the next unit and returns true, or returns false at the end and leaves *unit alone. A
    // character that folds to a surrogate pair is handed out over two calls: U+10400 folds to
    // U+10428, giving D801 now and DC28 from pending_ next time.
    bool Next(WCHAR* unit) {
        if (pendingCount_ > 0) {
            *unit = pending_;
            pendingCount_ = 0;
            return true;
        }
        if (pos_ >= length_) return false;
        Utf16Step step = StepUtf16(text_ + pos_, length_ - pos_);
        pos_ += step.length;
        WCHAR units[2];
        // A lone surrogate skips folding and is passed on as its own unit.
        if (EncodeUtf16(step.valid ? Fold(step.codePoint) : step.codePoint, units) == 2) {
            pending_ = units[1];
            pendingCount_ = 1;
        }
        *unit = units[0];
        return true;
    }

private:
    const WCHAR* text_;
    size_t length_;
    size_t pos_ = 0;
    WCHAR pending_ = 0;
    int pendingCount_ = 0;
};

// A comparison key per UTF-8 character: its folded code point, or for a byte that starts no valid
// sequence a value above every code point, so distinct invalid bytes stay distinct.
char32_t NextFoldedKey(const char* text, size_t length, size_t* pos) {
    Utf8Step step = StepUtf8(text + *pos, length - *pos);
    if (!step.valid) {
        // Just one byte is consumed, even if the ill-formed part is longer, so every byte of it
        // takes part in the comparison. E2 82 gives the keys 0x1100E2 and then 0x110082.
        char32_t key = 0x110000 + static_cast<unsigned char>(text[*pos]);
        *pos += 1;
        return key;
    }
    *pos += step.length;
    return Fold(step.codePoint);
}

bool CheckCompareArguments(DWORD flags, const void* text1, const void* text2) {
    if (text1 == nullptr || text2 == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Runs after the null check, so a call with both a null text and an unknown flag reports
    // ERROR_INVALID_PARAMETER.
    if ((flags & ~NORM_IGNORECASE) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return false;
    }
    return true;
}

size_t LengthW(const WCHAR* text, int length) {
    if (length >= 0) return static_cast<size_t>(length);
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

size_t LengthA(const char* text, int length) { return length >= 0 ? static_cast<size_t>(length) : strlen(text); }

// Rewrites the buffer through `map`, one code point at a time. Ill-formed units are stepped over
// unchanged, and a pair is joined only if both halves lie within `length`.
template <class Mapper>
DWORD MapBufferW(LPWSTR text, DWORD length, Mapper map) {
    if (text == nullptr) return 0;
    for (DWORD i = 0; i < length;) {
        Utf16Step step = StepUtf16(text + i, length - i);
        if (step.valid) {
            char32_t mapped = map(step.codePoint);
            // Only a mapping that keeps the unit count can be done in place; simple mappings do.
            if ((mapped >= 0x10000) == (step.codePoint >= 0x10000)) EncodeUtf16(mapped, text + i);
        }
        i += step.length;
    }
    return length;
}

// The shared gate of both converters. -1 is the one negative source length let through, and a null
// destination is accepted only with size 0, the measuring call.
bool CheckConversionArguments(UINT codePage, const void* source, int sourceLength, const void* dest, int destSize) {
    if (!IsUtf8CodePage(codePage) || source == nullptr || sourceLength == 0 || sourceLength < -1 || destSize < 0 ||
        (destSize > 0 && dest == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

}  // namespace

namespace vesku::platform {

char32_t SimpleCaseFold(char32_t codePoint) { return Fold(codePoint); }
char32_t SimpleLowerCase(char32_t codePoint) { return MapThroughRuns(kLowerRanges, codePoint); }
char32_t SimpleUpperCase(char32_t codePoint) { return MapThroughRuns(kUpperRanges, codePoint); }

// Ill-formed input gives 0 here instead of a replacement character, and *codePoint is then left
// unwritten. A null codePoint is allowed when the length is all the caller wants.
int DecodeUtf8Sequence(const char* text, size_t available, char32_t* codePoint) {
    if (text == nullptr || available == 0) return 0;
    Utf8Step step = StepUtf8(text, available);
    if (!step.valid) return 0;
    if (codePoint != nullptr) *codePoint = step.codePoint;
    return step.length;
}

}  // namespace vesku::platform

UINT GetACP() { return CP_UTF8; }

int CompareStringW(LCID, DWORD flags, LPCWSTR text1, int length1, LPCWSTR text2, int length2) {
    if (!CheckCompareArguments(flags, text1, text2)) return 0;
    size_t n1 = LengthW(text1, length1), n2 = LengthW(text2, length2);
    if ((flags & NORM_IGNORECASE) == 0) {
        size_t m = std::min(n1, n2);
        for (size_t i = 0; i < m; ++i) {
            if (text1[i] != text2[i]) return text1[i] < text2[i] ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
        }
        return ToCstr(n1 < n2 ? -1 : (n1 > n2 ? 1 : 0));
    }
    FoldedUnits a(text1, n1), b(text2, n2);
    for (;;) {
        WCHAR ua = 0, ub = 0;
        bool hasA = a.Next(&ua), hasB = b.Next(&ub);
        // The text that runs out first is the smaller one; if both end in the same round, they are
        // equal.
        if (!hasA || !hasB) return ToCstr(hasA ? 1 : (hasB ? -1 : 0));
        if (ua != ub) return ua < ub ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
    }
}

int CompareStringA(LCID, DWORD flags, LPCSTR text1, int length1, LPCSTR text2, int length2) {
    if (!CheckCompareArguments(flags, text1, text2)) return 0;
    size_t n1 = LengthA(text1, length1), n2 = LengthA(text2, length2);
    if ((flags & NORM_IGNORECASE) == 0) {
        // memcmp compares bytes as unsigned values, so bytes from 0x80 up sort above ASCII even
        // where char is signed.
        int order = memcmp(text1, text2, std::min(n1, n2));
        return ToCstr(order != 0 ? order : (n1 < n2 ? -1 : (n1 > n2 ? 1 : 0)));
    }
    size_t p1 = 0, p2 = 0;
    while (p1 < n1 && p2 < n2) {
        char32_t k1 = NextFoldedKey(text1, n1, &p1);
        char32_t k2 = NextFoldedKey(text2, n2, &p2);
        if (k1 != k2) return k1 < k2 ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
    }
    // The loop ends once either text is used up; the one with characters left is the greater.
    return ToCstr(p1 < n1 ? 1 : (p2 < n2 ? -1 : 0));
}

int lstrcmpiW(LPCWSTR text1, LPCWSTR text2) {
    // Subtracting CSTR_EQUAL turns 1, 2, 3 into -1, 0, 1. Null texts are replaced first, because a
    // failed comparison returns 0 and would come out as -2.
    return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, text1 ? text1 : u"", -1, text2 ? text2 : u"", -1) -
           CSTR_EQUAL;
}

int lstrcmpiA(LPCSTR text1, LPCSTR text2) {
    return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, text1 ? text1 : "", -1, text2 ? text2 : "", -1) -
           CSTR_EQUAL;
}

LPSTR CharNextExA(WORD, LPCSTR current, DWORD) {
    if (current == nullptr || *current == 0) return const_cast<LPSTR>(current);
    // StepUtf8 stops at the first byte that does not continue the sequence, so the NUL ends it.
    Utf8Step step = StepUtf8(current, 4);
    // An ill-formed part advances by one byte, not by step.length: on E2 82 this moves by 1, while
    // MultiByteToWideChar consumes both bytes for one U+FFFD.
    return const_cast<LPSTR>(current + (step.valid ? step.length : 1));
}

DWORD CharLowerBuffW(LPWSTR text, DWORD length) { return MapBufferW(text, length, vesku::platform::SimpleLowerCase); }

DWORD CharUpperBuffW(LPWSTR text, DWORD length) { return MapBufferW(text, length, vesku::platform::SimpleUpperCase); }

// Measuring and writing share one loop, so the count returned for destSize 0 is the size the
// writing call needs.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceLength, LPWSTR dest, int destSize) {
    if (!CheckConversionArguments(codePage, source, sourceLength, dest, destSize)) return 0;
    if ((flags & ~MB_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // The added one takes in the terminator, so the output ends in a NUL too. A counted source
    // gets no NUL unless it contains one.
    size_t length = sourceLength == -1 ? strlen(source) + 1 : static_cast<size_t>(sourceLength);
    size_t written = 0;
    for (size_t pos = 0; pos < length;) {
        auto ascii = static_cast<unsigned char>(source[pos]);
        if (ascii < 0x80) {  // most text is ASCII: no decoding step for it
            if (destSize > 0) {
                if (written >= static_cast<size_t>(destSize)) {
                    SetLastError(ERROR_INSUFFICIENT_BUFFER);
                    return 0;
                }
                dest[written] = ascii;
            }
            ++written;
            ++pos;
            continue;
        }
        Utf8Step step = StepUtf8(source + pos, length - pos);
        if (!step.valid && (flags & MB_ERR_INVALID_CHARS) != 0) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        WCHAR units[2];
        // For ill-formed input StepUtf8 already delivers U+FFFD as the code point, so no separate
        // case is needed.
        int count = EncodeUtf16(step.codePoint, units);
        if (destSize > 0) {
            // Room for the full count is checked before anything is copied, so a pair that would
            // fit by half is left out.
            if (written + count > static_cast<size_t>(destSize)) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            std::copy(units, units + count, dest + written);
        }
        written += count;
        pos += step.length;
    }
    return static_cast<int>(written);  // never more units than source bytes
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceLength, LPSTR dest, int destSize,
                        LPCSTR defaultChar, BOOL* usedDefaultChar) {
    if (!CheckConversionArguments(codePage, source, sourceLength, dest, destSize)) return 0;
    if (defaultChar != nullptr || usedDefaultChar != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);  // UTF-8 can hold every character: there is no default
        return 0;
    }
    if ((flags & ~WC_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    size_t length = sourceLength == -1 ? LengthW(source, -1) + 1 : static_cast<size_t>(sourceLength);
    size_t written = 0;
    for (size_t pos = 0; pos < length;) {
        // At INT_MAX bytes even ASCII takes the general path below, where the size limit is tested
        // and reported.
        if (source[pos] < 0x80 && written < static_cast<size_t>(INT_MAX)) {  // the common case, without encoding
            if (destSize > 0) {
                if (written >= static_cast<size_t>(destSize)) {
                    SetLastError(ERROR_INSUFFICIENT_BUFFER);
                    return 0;
                }
                dest[written] = static_cast<char>(source[pos]);
            }
            ++written;
            ++pos;
            continue;
        }
        Utf16Step step = StepUtf16(source + pos, length - pos);
        if (!step.valid && (flags & WC_ERR_INVALID_CHARS) != 0) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        char bytes[4];
        // StepUtf16 returns a lone surrogate as itself, so the replacement has to be chosen here,
        // unlike in the other direction.
        int count = EncodeUtf8(step.valid ? step.codePoint : kReplacement, bytes);
        // One unit can become three bytes, so the result can outgrow an int although the source
        // length fits in one.
        if (written + count > static_cast<size_t>(INT_MAX)) {
            SetLastError(ERROR_INVALID_PARAMETER);  // the result could not be counted in an int
            return 0;
        }
        if (destSize > 0) {
            if (written + count > static_cast<size_t>(destSize)) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            memcpy(dest + written, bytes, count);
        }
        written += count;
        pos += step.length;
    }
    return static_cast<int>(written);
}
