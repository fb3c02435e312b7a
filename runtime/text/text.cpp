/*
 * Measures, compares, searches and edits byte and WCHAR text, joins paths and picks attribute
 * values out of markup. The shared logic sits in templates inside the unnamed namespace, and many
 * of the JUX functions just choose the character type for one of them. Counted arguments go
 * through SourceLength first, so the loops behind it work on plain unsigned lengths. Positions and
 * lengths are array units, not characters; only the wildcard matcher steps by whole characters.
 * Nothing is remembered between calls: the tokenizer keeps its place in the caller's own pointer
 * and length.
 */
#include "runtime/text/text.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "platform/text/text.h"
#include "runtime/text/encoding.h"
#include "runtime/text/text_sink.h"

using vesku::runtime::SourceLength;
using vesku::runtime::TextSink;

namespace {

// Blank means the space and codes 9 to 13 (tab, line feed, vertical tab, form feed, carriage
// return). Bytes of a multi-byte UTF-8 character never qualify, whether char is signed or not, so
// trimming cannot cut into one.
template <class Char>
bool IsBlank(Char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

// The result is one of the CSTR_ constants, not a negative, zero or positive number, so callers
// must test against those names. The ordering follows the user's locale.
int CompareIgnoringCase(const char* a, size_t na, const char* b, size_t nb) {
    return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a, static_cast<int>(na), b, static_cast<int>(nb));
}
int CompareIgnoringCase(const WCHAR* a, size_t na, const WCHAR* b, size_t nb) {
    return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a, static_cast<int>(na), b, static_cast<int>(nb));
}

// Counts the units from `from` up to the next NUL or `end`, whichever comes first. It returns a
// length, not an index, and is 0 when `from` already stands on a NUL.
template <class Char>
size_t RunLength(const Char* text, size_t from, size_t end) {
    size_t i = from;
    while (i < end && text[i] != 0) ++i;
    return i - from;
}

// Runs between NULs are compared whole, so a character whose folding has another byte length
// (the Kelvin sign and 'k') still compares equal.
template <class Char>
int NCmpI(const Char* text1, int length1, const Char* text2, int length2) {
    size_t n1 = SourceLength(text1, length1), n2 = SourceLength(text2, length2);
    // An empty text sorts before a non-empty one. Settling this here also means the loop below
    // only handles texts that have at least one unit.
    if (n1 == 0) return n2 == 0 ? 0 : -1;
    if (n2 == 0) return 1;
    size_t i = 0, j = 0;
    for (;;) {
        size_t r1 = RunLength(text1, i, n1), r2 = RunLength(text2, j, n2);
        int order = CompareIgnoringCase(text1 + i, r1, text2 + j, r2);
        if (order != CSTR_EQUAL) return order == CSTR_LESS_THAN ? -1 : 1;
        i += r1;
        j += r2;
        bool nul1 = i < n1, nul2 = j < n2;  // a run ends at a NUL or at the end of its text
        // Both runs ended at an embedded NUL, so the texts still agree: step over the NUL on each
        // side and compare the next runs.
        if (nul1 && nul2) {
            ++i;
            ++j;
            continue;
        }
        // Just one text goes on, or neither does. The one with a NUL left is the longer and sorts
        // last: "ab\0c" with length 4 against "ab" with length 2 has equal first runs, then nul1
        // is true and nul2 false, giving 1.
        return nul1 ? 1 : (nul2 ? -1 : 0);
    }
}

// True only if both texts have at least n units before a NUL and those units match without regard
// to case. "ab" and "ab" with n = 3 are therefore not equal here. A negative n gives false, and n
// = 0 gives true even for null texts.
template <class Char>
bool NEqualI(const Char* text1, const Char* text2, int n) {
    if (n < 0) return false;
    size_t need = static_cast<size_t>(n);
    // Only n characters are looked at, so texts longer than n are never measured to their end.
    for (size_t i = 0; i < need; ++i) {
        if (text1 == nullptr || text2 == nullptr || text1[i] == 0 || text2[i] == 0) return false;
    }
    return need == 0 || NCmpI(text1, n, text2, n) == 0;
}

// The two modes differ when n runs past the end of the prefix. For prefix "ab", n = 5 and text
// "ab", the case-sensitive loop returns true at the shared NUL, while NEqualI returns false
// because fewer than 5 units are there.
template <class Char>
bool HasPrefix(const Char* prefix, int n, const Char* text, bool ignoreCase) {
    static constexpr Char kEmpty[1] = {0};
    size_t pn = n < 0 ? SourceLength(prefix, -1) : static_cast<size_t>(n);
    if (pn == 0) return true;
    if (ignoreCase) return NEqualI(prefix, text, static_cast<int>(pn));
    // A null text is read as an empty one. One element is enough for kEmpty, since the loop
    // returns at index 0 whenever either side is a NUL there.
    if (prefix == nullptr) prefix = kEmpty;
    if (text == nullptr) text = kEmpty;
    // Like strncmp: stops at the first difference, or where both texts end together.
    for (size_t i = 0; i < pn; ++i) {
        if (text[i] != prefix[i]) return false;
        if (prefix[i] == 0) return true;
    }
    return true;
}

template <class Char>
bool HasSuffix(const Char* suffix, int n, const Char* text, int length, bool ignoreCase) {
    size_t sn = SourceLength(suffix, n), tn = SourceLength(text, length);
    // This must come before the tail is computed, because tn - sn is unsigned and would wrap for a
    // suffix longer than the text.
    if (sn > tn) return false;
    if (sn == 0) return true;
    const Char* tail = text + (tn - sn);
    // Both sides are given exactly sn units, so a match whose case folding has a different length
    // is not found here, unlike in NCmpI.
    if (ignoreCase) return CompareIgnoringCase(tail, sn, suffix, sn) == CSTR_EQUAL;
    return std::equal(suffix, suffix + sn, tail);
}

// The set must be non-null and NUL-terminated. Matching is per unit, so in the char version a
// multi-byte character in the set stands for its separate bytes.
template <class Char>
bool InSet(const Char* set, Char c) {
    for (; *set != 0; ++set) {
        if (*set == c) return true;
    }
    return false;
}

// Returns the index of the first unit of the text that is in the set, or -1 if there is none or
// either argument is null.
template <class Char>
int FindAny(const Char* set, const Char* text) {
    if (set == nullptr || text == nullptr) return -1;
    for (int i = 0; text[i] != 0; ++i) {
        if (InSet(set, text[i])) return i;
    }
    return -1;
}

// Exact search by units, in which NULs inside a counted text are compared like any other unit.
// Pattern "ab" in "cab" fails at 0 and matches at 1.
template <class Char>
int Find(const Char* pattern, int patternLength, const Char* text, int textLength) {
    size_t pn = SourceLength(pattern, patternLength), tn = SourceLength(text, textLength);
    // An empty pattern is found at 0 even in an empty text.
    if (pn == 0) return 0;
    if (tn < pn) return -1;
    for (size_t i = 0; i + pn <= tn; ++i) {
        if (std::equal(pattern, pattern + pn, text + i)) return static_cast<int>(i);
    }
    return -1;
}

// One character for matching: a whole UTF-8 sequence, or a UTF-16 unit (a surrogate pair as one).
size_t CharLength(const char* text, size_t available) {
    // ASCII needs no sizing, and neither does a last single byte, where 1 is the only length that
    // stays inside the text.
    if (static_cast<unsigned char>(text[0]) < 0x80 || available < 2) return 1;
    // The sizer reads up to 4 bytes and stops only at a NUL: it gets a terminated copy of what the count
    // allows, so a counted text at the end of its block is never read past.
    char lead[5] = {};
    std::memcpy(lead, text, std::min<size_t>(available, 4));
    // The cap covers a sequence cut off by the count: the matcher subtracts this length from what
    // remains, so it must not exceed `available`.
    return std::min(static_cast<size_t>(JUXCharSizeA(lead)), available);
}
size_t CharLength(const WCHAR* text, size_t available) {
    // The test on `available` comes first so that text[1] is not read past the end. A surrogate
    // without its partner counts as one character.
    bool pair = available >= 2 && text[0] >= 0xD800 && text[0] <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF;
    return pair ? 2 : 1;
}

template <class Char>
bool SameCharacter(const Char* a, size_t na, const Char* b, size_t nb, bool caseSensitive) {
    // Identical units are accepted without a locale comparison. The slower path takes two lengths,
    // because characters that differ only in case may differ in size.
    if (na == nb && std::equal(a, a + na, b)) return true;
    return !caseSensitive && NCmpI(a, static_cast<int>(na), b, static_cast<int>(nb)) == 0;
}

// Iterative matching with one back-tracking point (the last star): the same answers as trying
// every suffix after each star, in time proportional to text times pattern instead of exponential
// in the number of stars, so a hostile pattern or name cannot stall the caller.
template <class Char>
bool WildcardMatch(const Char* text, int length, const Char* pattern, int patternLength, bool caseSensitive) {
    // `*` matches any run of characters, including none, and `?` exactly one. There is no escape,
    // so a pattern cannot ask for a literal star.
    size_t tn = SourceLength(text, length), pn = SourceLength(pattern, patternLength);
    size_t ti = 0, pi = 0;
    bool haveStar = false;
    // The pattern position just after the last star, and the text position where that star's match
    // currently ends.
    size_t starPattern = 0, starText = 0;
    while (ti < tn) {
        if (pi < pn && pattern[pi] == '*') {
            while (pi < pn && pattern[pi] == '*') ++pi;
            if (pi == pn) return true;  // a star at the end matches the rest
            haveStar = true;
            starPattern = pi;
            starText = ti;
            // At first the star takes nothing: matching goes on with the same text position and
            // the pattern after the star.
            continue;
        }
        size_t tc = CharLength(text + ti, tn - ti);
        if (pi < pn) {
            // `?` is one unit in the pattern but consumes a whole text character, so the two
            // positions can advance by different amounts.
            size_t pc = pattern[pi] == '?' ? 1 : CharLength(pattern + pi, pn - pi);
            if (pattern[pi] == '?' || SameCharacter(text + ti, tc, pattern + pi, pc, caseSensitive)) {
                ti += tc;
                pi += pc;
                continue;
            }
        }
        // Reached on a mismatch and also when the pattern is used up with text left. Without an
        // earlier star there is nothing to retry.
        if (!haveStar) return false;
        starText += CharLength(text + starText, tn - starText);  // the star takes one more character
        // Example: "aXbXc" against "a*Xc". The first X matches, then b fails against c, so the
        // star grows to take "X" and later "Xb". From there "Xc" matches to the end.
        ti = starText;
        pi = starPattern;
    }
    while (pi < pn && pattern[pi] == '*') ++pi;
    // The text is used up, so whatever remains of the pattern must have been stars, which can
    // match nothing.
    return pi == pn;
}

// Returns true only if the whole source fitted. A usable buffer is terminated either way, and a
// null source gives an empty string.
template <class Char>
bool Copy(const Char* source, Char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return false;
    size_t i = 0;
    if (source != nullptr) {
        for (; source[i] != 0; ++i) {
            // Keeps one unit for the terminator. With size 4, "abc" fits, while "abcd" is cut to
            // "abc" and reports false. The cut is by unit and may fall inside a multi-byte
            // character.
            if (i + 1 >= static_cast<size_t>(size)) {
                buffer[i] = 0;
                return false;
            }
            buffer[i] = source[i];
        }
    }
    buffer[i] = 0;
    return true;
}

// Writes the first `keep` characters of (head + middle + tail) where head is already in place
// when the buffer is the text. Each part is moved with memmove, tail first, so a part that moves
// right inside the same buffer is never overwritten before it is read.
template <class Char>
int Splice(const Char* text, size_t head, const Char* middle, size_t middleLength, const Char* tail, size_t tailLength,
           Char* buffer, int size) {
    // The return value tells both cases apart: the text length when everything fitted, otherwise
    // the size needed with terminator, which is then larger than `size`.
    size_t total = head + middleLength + tailLength;
    if (buffer != nullptr && size > 0) {
        // Example: head "ab", middle "cd", tail "ef" and size 6 give total 6 and keep 5. One tail
        // unit and both middle units are kept, so the buffer holds "abcde" and the result is 7.
        size_t keep = std::min(total, static_cast<size_t>(size) - 1);
        // The comparisons before the subtractions in these two lines matter because the values are
        // unsigned and would wrap when the cut falls before the part.
        size_t tailKeep = keep > head + middleLength ? keep - head - middleLength : 0;
        size_t middleKeep = keep > head ? std::min(middleLength, keep - head) : 0;
        if (tailKeep > 0) std::memmove(buffer + head + middleLength, tail, tailKeep * sizeof(Char));
        if (middleKeep > 0) std::memmove(buffer + head, middle, middleKeep * sizeof(Char));
        // When the buffer is the text, the head is already in place and needs no copy.
        if (buffer != text && head > 0) std::memmove(buffer, text, std::min(head, keep) * sizeof(Char));
        buffer[keep] = 0;
        if (total < static_cast<size_t>(size)) return static_cast<int>(total);
    }
    return static_cast<int>(total + 1);
}

template <class Char>
int Delete(const Char* text, int length, int position, int count, Char* buffer, int size) {
    size_t n = SourceLength(text, length);
    // A negative position counts as 0 without shortening `count`, and one past the end becomes n,
    // so nothing is deleted.
    size_t pos = std::min(static_cast<size_t>(std::max(position, 0)), n);
    // Limited to what follows `pos`: for "abcdef", position 4 and count 9, two units go and "abcd"
    // is left.
    size_t del = std::min(static_cast<size_t>(std::max(count, 0)), n - pos);
    // Deleting is a splice with an empty middle. `text` is passed for it only as a pointer; with
    // length 0 it is not read.
    return Splice<Char>(text, pos, text, 0, text + pos + del, n - pos - del, buffer, size);
}

// Half-open ranges, so blocks that merely touch do not overlap. The addresses are compared as
// integers because ordering pointers into unrelated arrays is not defined by the language.
template <class Char>
bool Overlaps(const Char* a, size_t na, const Char* b, size_t nb) {
    auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
    return pa < pb + nb * sizeof(Char) && pb < pa + na * sizeof(Char);
}

template <class Char>
int Replace(const Char* text, int length, const Char* find, int findLength, const Char* replacement,
            int replacementLength, Char* buffer, int size) {
    size_t n = SourceLength(text, length), fn = SourceLength(find, findLength);
    size_t rn = SourceLength(replacement, replacementLength);
    // Matches are counted before anything is written, as the final length decides whether an
    // in-place replacement has room. The scan goes left to right without overlaps: "aa" occurs
    // once in "aaa". The writing loop must use the same scan to agree with this count.
    size_t occurrences = 0;
    for (size_t i = 0; fn > 0 && i + fn <= n;) {
        if (std::equal(find, find + fn, text + i)) {
            ++occurrences;
            i += fn;
        } else {
            ++i;
        }
    }
    size_t total = n - occurrences * fn + occurrences * rn;
    if (buffer == nullptr || size <= 0) return static_cast<int>(total + 1);
    const Char* source = text;
    if (rn > fn && Overlaps(text, n, buffer, static_cast<size_t>(size))) {
        // Growing in place: move the text to the end of the buffer first; writing from the front
        // then never overtakes the reading. Without room for the whole result, nothing is written.
        if (total >= static_cast<size_t>(size) || text != buffer) {
            // The buffer is left as an empty string, which for an in-place call means the text is
            // no longer there. The result is the size the whole replacement would need.
            buffer[0] = 0;
            return static_cast<int>(total + 1);
        }
        // The text is placed so that it ends just before the last unit, which is kept for the
        // terminator. Replacing "." by "--" in "a.b" with size 6 moves the text to offset 2. The
        // output still to come is at least as long as the input still to be read, so writing stays
        // at or behind reading.
        source = buffer + (static_cast<size_t>(size) - 1 - n);
        std::memmove(const_cast<Char*>(source), text, n * sizeof(Char));
    }
    TextSink<Char> sink(buffer, size);
    for (size_t i = 0; i < n;) {
        // The match is tested before the sink writes, so the matched units may be overwritten by
        // their own replacement. An empty `find` never matches, and the text is copied unchanged.
        if (fn > 0 && i + fn <= n && std::equal(find, find + fn, source + i)) {
            sink.Put(replacement, rn);
            i += fn;
        } else {
            sink.Put(source[i]);
            ++i;
        }
    }
    return sink.Finish();
}

// The caller starts with *length = -1 and passes both values back untouched for each next token.
// The text is not modified, so a token is the *length units at *text and is not NUL-terminated.
// "a,,b" split at "," gives "a", "" and "b".
template <class Char>
bool Token(const Char* delimiters, const Char** text, int* length) {
    if (text == nullptr || length == nullptr) return false;
    const Char* p = *text;
    if (p == nullptr || *p == 0) {
        // An empty or null text yields one empty token on the first call. On a later call,
        // standing at the NUL means that the empty token after a final delimiter was already
        // given.
        if (*length != -1) return false;
        *length = 0;
        return true;
    }
    if (*length != -1) {
        if (p[*length] == 0) return false;  // the previous token was the last
        // Skips the previous token and exactly one delimiter, which is why adjacent delimiters
        // produce empty tokens.
        p += *length + 1;
    }
    int n = 0;
    while (p[n] != 0 && !(delimiters != nullptr && InSet(delimiters, p[n]))) ++n;
    *text = p;
    *length = n;
    return true;
}

// Returns how many blanks were removed. For a counted text the caller must subtract that from its
// length, since the old units at the end stay: " ab" with length 3 becomes "abb" and returns 1.
template <class Char>
int TrimLeft(int length, Char* text) {
    if (text == nullptr) return 0;
    size_t n = SourceLength(text, length);
    size_t blanks = 0;
    while (blanks < n && IsBlank(text[blanks])) ++blanks;
    if (blanks > 0) {
        // With -1 the terminator moves along; a counted text moves just its characters.
        size_t moved = n - blanks + (length < 0 ? 1 : 0);
        std::memmove(text, text + blanks, moved * sizeof(Char));
    }
    return static_cast<int>(blanks);
}

// Only a text passed with a negative length is changed, by moving its terminator. For a counted
// text the result is just the number of blanks the caller should drop.
template <class Char>
int TrimRight(Char* text, int length) {
    if (text == nullptr) return 0;
    size_t n = SourceLength(text, length);
    size_t blanks = 0;
    while (blanks < n && IsBlank(text[n - 1 - blanks])) ++blanks;
    if (length < 0 && blanks > 0) text[n - blanks] = 0;
    return static_cast<int>(blanks);
}

// ---- Paths ----------------------------------------------------------------------------------------

const WCHAR* StripFileScheme(const WCHAR* text, size_t* length) {
    static constexpr char16_t kScheme[] = u"file://";
    if (*length >= 7 && std::equal(kScheme, kScheme + 7, text)) {
        *length -= 7;
        return text + 7;
    }
    return text;
}

// Normalises the joined path in place (the result is never longer). `floor` is where ".." stops:
// just after the root '/' of an absolute path, or at the start of a relative one, so no input
// can climb out of the base it was joined to.
size_t NormalisePath(WCHAR* path, size_t n) {
    // path[n] must be writable, because the terminator goes there if nothing was shortened.
    bool absolute = n > 0 && path[0] == u'/';
    size_t floor = absolute ? 1 : 0;
    // Components are read at r and written at w. Since w never passes r, compacting in place does
    // not destroy unread input.
    size_t w = floor;
    bool trailingSlash = false;
    for (size_t r = floor; r < n;) {
        if (path[r] == u'/') {
            ++r;
            continue;
        }
        size_t end = r;
        while (end < n && path[end] != u'/') ++end;
        size_t len = end - r;
        // Remembers whether the last component seen was followed by a slash, so "a/" keeps it,
        // while the slash in "a/." is lost.
        trailingSlash = end < n;
        if (len == 1 && path[r] == u'.') {
            // nothing to write: "." names the folder already written
        } else if (len == 2 && path[r] == u'.' && path[r + 1] == u'.') {
            // Remove the last written component and the separator before it.
            while (w > floor && path[w - 1] != u'/') --w;
            // Example: in "/a/b/../c", w falls from 4 to 3 over "b" and here to 2 over the slash,
            // and adding "c" gives "/a/c". At the floor nothing is removed, so "../x" becomes "x".
            if (w > floor) --w;
        } else {
            // Separators are written only between components, which is how repeated slashes
            // collapse into one.
            if (w > floor) path[w++] = u'/';
            std::memmove(path + w, path + r, len * sizeof(WCHAR));
            w += len;
        }
        r = end;
    }
    if (trailingSlash && w > floor) path[w++] = u'/';
    path[w] = 0;
    return w;
}

}  // namespace

// ---- Lengths, equality and comparison -------------------------------------------------------------

int JUXStrLenA(const char* text) { return static_cast<int>(SourceLength(text, -1)); }
int JUXStrLenW(const WCHAR* text) { return static_cast<int>(SourceLength(text, -1)); }

// A null text equals an empty one.
bool JUXStrEqualA(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : "") == 0; }
bool JUXStrEqualW(const WCHAR* a, const WCHAR* b) {
    size_t na = SourceLength(a, -1), nb = SourceLength(b, -1);
    return na == nb && std::equal(a, a + na, b);
}
bool JUXStrEqualIA(const char* a, const char* b) { return lstrcmpiA(a, b) == 0; }

int JUXStrNCmpIA(const char* text1, int length1, const char* text2, int length2) {
    return NCmpI(text1, length1, text2, length2);
}
int JUXStrNCmpIW(const WCHAR* text1, int length1, const WCHAR* text2, int length2) {
    return NCmpI(text1, length1, text2, length2);
}
bool JUXStrNEqualIA(const char* text1, const char* text2, int n) { return NEqualI(text1, text2, n); }
bool JUXStrNEqualIW(const WCHAR* text1, const WCHAR* text2, int n) { return NEqualI(text1, text2, n); }

bool JUXStrHasPrefixA(const char* prefix, int n, const char* text) { return HasPrefix(prefix, n, text, false); }
bool JUXStrHasPrefixW(const WCHAR* prefix, int n, const WCHAR* text) { return HasPrefix(prefix, n, text, false); }
bool JUXStrHasPrefixIW(const WCHAR* prefix, int n, const WCHAR* text) { return HasPrefix(prefix, n, text, true); }

bool JUXStrHasSuffixW(const WCHAR* suffix, int n, const WCHAR* text, int length) {
    return HasSuffix(suffix, n, text, length, false);
}
bool JUXStrHasSuffixIA(const char* suffix, int n, const char* text, int length) {
    return HasSuffix(suffix, n, text, length, true);
}
bool JUXStrHasSuffixIW(const WCHAR* suffix, int n, const WCHAR* text, int length) {
    return HasSuffix(suffix, n, text, length, true);
}

// ---- Search -----------------------------------------------------------------------------------------

int JUXStrChrA(const char* text, char character) {
    if (text == nullptr) return -1;
    for (int i = 0; text[i] != 0; ++i) {
        if (text[i] == character) return i;
    }
    return -1;
}

int JUXStrFindAnyA(const char* set, const char* text) { return FindAny(set, text); }
int JUXStrFindAnyW(const WCHAR* set, const WCHAR* text) { return FindAny(set, text); }

// Takes the text first and the set second, the reverse of JUXStrFindAnyA. It scans from the end,
// so the first hit is the last occurrence.
int JUXStrFindLastAnyA(const char* text, const char* set) {
    if (text == nullptr || set == nullptr || *set == 0) return -1;
    for (int i = static_cast<int>(std::strlen(text)) - 1; i >= 0; --i) {
        if (InSet(set, text[i])) return i;
    }
    return -1;
}

int JUXStrFindA(const char* pattern, int patternLength, const char* text, int textLength) {
    return Find(pattern, patternLength, text, textLength);
}
int JUXStrFindW(const WCHAR* pattern, int patternLength, const WCHAR* text, int textLength) {
    return Find(pattern, patternLength, text, textLength);
}

bool JUXWildcardMatchA(const char* text, int length, const char* pattern, int patternLength, bool caseSensitive) {
    return WildcardMatch(text, length, pattern, patternLength, caseSensitive);
}
bool JUXWildcardMatchW(const WCHAR* text, int length, const WCHAR* pattern, int patternLength, bool caseSensitive) {
    return WildcardMatch(text, length, pattern, patternLength, caseSensitive);
}

// ---- Copying and editing ----------------------------------------------------------------------------

bool JUXStrCopyA(const char* source, char* buffer, int size) { return Copy(source, buffer, size); }
bool JUXStrCopyW(const WCHAR* source, WCHAR* buffer, int size) { return Copy(source, buffer, size); }

bool JUXStrCatA(char* buffer, int size, const char* text) {
    if (buffer == nullptr || size <= 0) return false;
    // The search for the terminator is bounded by `size`, so a buffer without one is not read
    // beyond its end.
    const void* nul = std::memchr(buffer, 0, static_cast<size_t>(size));
    if (nul == nullptr) return false;  // not even terminated within size: leave it alone
    size_t used = static_cast<size_t>(static_cast<const char*>(nul) - buffer);
    if (used + 1 >= static_cast<size_t>(size) && text != nullptr && *text != 0) return false;
    // The copy starts on the old terminator with the space that is left. "abc" plus "def" in size
    // 6 has 3 units left, giving "abcde" and false.
    return Copy(text, buffer + used, size - static_cast<int>(used));
}

int JUXStrInsertA(const char* text, int length, int position, const char* insert, int insertLength, char* buffer,
                  int size) {
    size_t n = SourceLength(text, length), in = SourceLength(insert, insertLength);
    // A position outside the text is moved to the nearer end, so inserting at a large position
    // appends.
    size_t pos = std::min(static_cast<size_t>(std::max(position, 0)), n);
    return Splice<char>(text, pos, insert, in, text + pos, n - pos, buffer, size);
}

int JUXStrDeleteA(const char* text, int length, int position, int count, char* buffer, int size) {
    return Delete(text, length, position, count, buffer, size);
}
int JUXStrDeleteW(const WCHAR* text, int length, int position, int count, WCHAR* buffer, int size) {
    return Delete(text, length, position, count, buffer, size);
}

int JUXStrReplaceA(const char* text, int length, const char* find, int findLength, const char* replacement,
                   int replacementLength, char* buffer, int size) {
    return Replace(text, length, find, findLength, replacement, replacementLength, buffer, size);
}
int JUXStrReplaceW(const WCHAR* text, int length, const WCHAR* find, int findLength, const WCHAR* replacement,
                   int replacementLength, WCHAR* buffer, int size) {
    return Replace(text, length, find, findLength, replacement, replacementLength, buffer, size);
}

bool JUXStrTokenA(const char* delimiters, const char** text, int* length) { return Token(delimiters, text, length); }
bool JUXStrTokenW(const WCHAR* delimiters, const WCHAR** text, int* length) { return Token(delimiters, text, length); }

int JUXTrimLeftA(int length, char* text) { return TrimLeft(length, text); }
int JUXTrimLeftW(int length, WCHAR* text) { return TrimLeft(length, text); }
int JUXTrimRightA(char* text, int length) { return TrimRight(text, length); }
int JUXTrimRightW(WCHAR* text, int length) { return TrimRight(text, length); }

// ---- Paths and markup ---------------------------------------------------------------------------------

int JUXPathJoin(const WCHAR* base, WCHAR* buffer, int size, const WCHAR* relative) {
    size_t bn = SourceLength(base, -1), rn = SourceLength(relative, -1);
    base = StripFileScheme(base, &bn);
    relative = StripFileScheme(relative, &rn);
    if (rn > 0 && relative[0] == u'/') bn = 0;  // an absolute relative text replaces the base
    // Room for both parts, a joining slash and the terminator, measured before normalising.
    // Joining "a" and "../b" therefore asks for 7 units although the result is just "b". A
    // successful call returns a length below `size`; a refused one returns this bound, which is
    // above it.
    size_t bound = bn + rn + 2;
    if (buffer == nullptr || size < 0 || static_cast<size_t>(size) < bound) {
        if (buffer != nullptr && size > 0) buffer[0] = 0;
        return static_cast<int>(bound);
    }
    size_t n = 0;
    // The base is moved first and with memmove, so it may already lie in the buffer, even behind a
    // removed scheme.
    if (bn > 0) std::memmove(buffer, base, bn * sizeof(WCHAR));
    n += bn;
    // The slash is added even if the base ends in one; NormalisePath drops the extra.
    if (bn > 0 && rn > 0) buffer[n++] = u'/';
    if (rn > 0) std::memmove(buffer + n, relative, rn * sizeof(WCHAR));
    n += rn;
    return static_cast<int>(NormalisePath(buffer, n));
}

int JUXFindMarkupAttributeA(const char* markup, char* buffer, int size, const char* name) {
    if (buffer != nullptr && size > 0) buffer[0] = 0;
    size_t nameLength = SourceLength(name, -1);
    if (markup == nullptr || *markup == 0 || nameLength == 0) return 0;
    // Starting at markup + 1 keeps hit[-1] inside the text. This is a plain, case-sensitive text
    // search that does not track tags or quoting.
    for (const char* hit = std::strstr(markup + 1, name); hit != nullptr; hit = std::strstr(hit + 1, name)) {
        // The name must start after a blank or '<'. In `<a data-id="1" id = "2">` a search for
        // "id" skips the hit in "data-id", which follows a hyphen, and returns "2".
        if (!(IsBlank(hit[-1]) || hit[-1] == '<')) continue;
        const char* p = hit + nameLength;
        while (IsBlank(*p)) ++p;
        if (*p++ != '=') continue;
        while (IsBlank(*p)) ++p;
        // Only values in double quotes are accepted. For anything else the search goes on with the
        // next hit.
        if (*p++ != '"') continue;
        const char* close = std::strchr(p, '"');
        TextSink<char> sink(buffer, size);
        // Without a closing quote nothing is copied. The value is taken as written, with entities
        // left undecoded.
        for (const char* c = p; close != nullptr && c < close; ++c) sink.Put(*c);
        return sink.Finish();
    }
    return 0;
}

bool JUXIsSpaceA(char character) { return IsBlank(character); }
