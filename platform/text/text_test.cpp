/*
 * Tests case mapping, comparison and the UTF-8/UTF-16 conversions, mostly through tables of rows
 * with inputs and expected results. CompareW, CompareA, ToWide and ToNarrow wrap the raw calls,
 * passing explicit lengths so that texts may contain NULs and ill-formed units. Non-ASCII input is
 * written as escapes, which fixes the exact bytes and units under test. Where an error code
 * matters, it is read straight after the failing call, before another call can replace it.
 */
#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <random>
#include <string>
#include <vector>

#include "platform/base/error_table.h"

namespace {

using std::string;
using std::u16string;

// The sizes are passed explicitly, so these comparisons go past embedded NULs; the -1 form is
// tested by direct calls.
int CompareW(DWORD flags, const u16string& a, const u16string& b) {
    return CompareStringW(LOCALE_USER_DEFAULT, flags, a.data(), static_cast<int>(a.size()), b.data(),
                          static_cast<int>(b.size()));
}

int CompareA(DWORD flags, const string& a, const string& b) {
    return CompareStringA(LOCALE_USER_DEFAULT, flags, a.data(), static_cast<int>(a.size()), b.data(),
                          static_cast<int>(b.size()));
}

// Everything the case tables decide, gathered as one text so runs under different locales can be
// compared as a whole.
string CaseAnswers() {
    // The pairs mix letters that fold together with ones that do not, such as U+0130 with "i", so
    // a locale's own rules would change the collected text.
    struct Pair {
        const char16_t* a;
        const char16_t* b;
    };
    const Pair pairs[] = {
        {u"ABC", u"abc"},       {u"\u00C4", u"\u00E4"},
        {u"\u03A3", u"\u03C3"}, {u"\u03C3", u"\u03C2"},
        {u"\u0416", u"\u0436"}, {u"\u0130", u"i"},
        {u"I", u"\u0131"},      {u"\u00DF", u"ss"},
        {u"\u212A", u"k"},      {u"\U00010400", u"\U00010428"},
        {u"a", u"b"},
    };
    string out;
    for (const Pair& p : pairs) {
        // Each pair adds its comparison result and the lowered units of its first text as numbers:
        // "ABC" with "abc" adds "2,97 98 99 ;".
        out += std::to_string(CompareW(NORM_IGNORECASE, p.a, p.b)) + ",";
        u16string lower = p.a;
        CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size()));
        for (char16_t u : lower) out += std::to_string(u) + " ";
        out += ";";
    }
    // Adds one result from the byte-based comparison, which decodes UTF-8 before it folds.
    out += std::to_string(CompareA(NORM_IGNORECASE, "\xC3\x84rger", "\xC3\xA4RGER"));
    return out;
}

TEST(CaseTables, AnswerTheSameUnderEveryLocale) {
    // Taken before the first setlocale call below, as the reference for the other runs. This test
    // is about sameness; the next one checks the values themselves.
    const string expected = CaseAnswers();
    for (const char* locale : {"C", "C.UTF-8", "POSIX"}) {
        // Setting the locale has to succeed, otherwise the comparison below would run under the
        // previous one and prove nothing.
        ASSERT_NE(nullptr, setlocale(LC_ALL, locale)) << locale;
        EXPECT_EQ(expected, CaseAnswers()) << locale;
    }
    // The locale belongs to the whole process, so it is set back for the tests that run later.
    setlocale(LC_ALL, "C");
}

TEST(CaseTables, FoldAndMapTheLettersThatMatter) {
    struct Row {
        const char16_t* a;
        const char16_t* b;
        int ignoringCase;
    };
    // The CSTR_GREATER_THAN rows follow from letters that keep their own value under simple
    // folding: U+0130 stays 0x130 against "i" at 0x69, and U+00DF stays 0xDF against "s" at 0x73.
    const Row rows[] = {
        {u"ABC", u"abc", CSTR_EQUAL},
        {u"\u00C4pfel", u"\u00E4PFEL", CSTR_EQUAL},                  // Ä/ä
        {u"\u03A3\u03C3\u03C2", u"\u03C3\u03A3\u03A3", CSTR_EQUAL},  // Σ, σ and final ς fold together
        {u"\u041C\u043E\u0441\u043A\u0432\u0430", u"\u043C\u041E\u0421\u041A\u0412\u0410", CSTR_EQUAL},  // Cyrillic
        {u"\u0130", u"i", CSTR_GREATER_THAN},        // dotted capital I only folds in Turkic text
        {u"\u0131", u"I", CSTR_GREATER_THAN},        // nor does the dotless i
        {u"\u00DF", u"ss", CSTR_GREATER_THAN},       // full folding changes lengths: not used
        {u"\u212A", u"K", CSTR_EQUAL},               // Kelvin sign
        {u"\U00010400", u"\U00010428", CSTR_EQUAL},  // Deseret, outside the BMP
        {u"a", u"B", CSTR_LESS_THAN},
        {u"abc", u"ABCD", CSTR_LESS_THAN},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.ignoringCase, CompareW(NORM_IGNORECASE, r.a, r.b)) << testing::PrintToString(u16string(r.a));
    }

    // Lower, upper and fold are listed separately because they do not follow from each other.
    // U+03C2 is its own lower case but folds to U+03C3, and U+0130 lowers to "i" yet folds to
    // itself.
    struct Mapping {
        char32_t cp;
        char32_t lower;
        char32_t upper;
        char32_t fold;
    };
    const Mapping mappings[] = {
        {U'A', U'a', U'A', U'a'},
        {U'\u00C4', U'\u00E4', U'\u00C4', U'\u00E4'},
        {U'\u03A3', U'\u03C3', U'\u03A3', U'\u03C3'},
        {U'\u03C2', U'\u03C2', U'\u03A3', U'\u03C3'},
        {U'\u0130', U'i', U'\u0130', U'\u0130'},
        {U'\u0131', U'\u0131', U'I', U'\u0131'},
        {U'\u0100', U'\u0101', U'\u0100', U'\u0101'},
        {U'\u0101', U'\u0101', U'\u0100', U'\u0101'},
        {U'\u1E9E', U'\u00DF', U'\u1E9E', U'\u00DF'},
        {U'\U0001E900', U'\U0001E922', U'\U0001E900', U'\U0001E922'},
        {U'1', U'1', U'1', U'1'},
        {U'\u4E2D', U'\u4E2D', U'\u4E2D', U'\u4E2D'},
    };
    for (const Mapping& m : mappings) {
        // The cast makes the message show the code point as a hexadecimal number.
        EXPECT_EQ(m.lower, vesku::platform::SimpleLowerCase(m.cp)) << std::hex << static_cast<uint32_t>(m.cp);
        EXPECT_EQ(m.upper, vesku::platform::SimpleUpperCase(m.cp)) << std::hex << static_cast<uint32_t>(m.cp);
        EXPECT_EQ(m.fold, vesku::platform::SimpleCaseFold(m.cp)) << std::hex << static_cast<uint32_t>(m.cp);
    }
}

TEST(CompareString, OrdersOrdinallyOverCountedOrTerminatedTexts) {
    struct Row {
        u16string a;
        u16string b;
        int plain;
        int ignoringCase;
    };
    // The U+FFFD row depends on comparing units, not code points: U+1F600 starts with the unit
    // 0xD83D, which is below 0xFFFD, so the smaller code point is the greater text.
    const Row rows[] = {
        {u"", u"", CSTR_EQUAL, CSTR_EQUAL},
        {u"", u"a", CSTR_LESS_THAN, CSTR_LESS_THAN},
        {u"a", u"B", CSTR_GREATER_THAN, CSTR_LESS_THAN},  // ordinal: 'a' is above 'B' until folded
        {u"abc", u"abd", CSTR_LESS_THAN, CSTR_LESS_THAN},
        {u16string(u"a\0b", 3), u16string(u"a\0c", 3), CSTR_LESS_THAN,
         CSTR_LESS_THAN},                                                  // counted texts compare past a NUL
        {u"\uFFFD", u"\U0001F600", CSTR_GREATER_THAN, CSTR_GREATER_THAN},  // UTF-16 unit order
        {u"\xD800", u"\xD800", CSTR_EQUAL, CSTR_EQUAL},                    // lone surrogates compare as units
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.plain, CompareW(0, r.a, r.b));
        EXPECT_EQ(r.ignoringCase, CompareW(NORM_IGNORECASE, r.a, r.b));
        // 4 - x swaps CSTR_LESS_THAN (1) with CSTR_GREATER_THAN (3) and keeps CSTR_EQUAL (2),
        // which is the result expected for swapped texts.
        EXPECT_EQ(4 - r.plain, CompareW(0, r.b, r.a)) << "the order must be antisymmetric";
    }
    // With -1 the measured length stops at the NUL, so the "x" behind it has no effect; in the
    // next call the count of 3 hides "def" in the same way.
    EXPECT_EQ(CSTR_EQUAL, CompareStringW(0, NORM_IGNORECASE, u"ABC\0x", -1, u"abc", -1));
    EXPECT_EQ(CSTR_EQUAL, CompareStringW(0, NORM_IGNORECASE, u"ABCdef", 3, u"abc", 3));
}

TEST(CompareString, NarrowFoldsUtf8AndKeepsInvalidBytesApart) {
    struct Row {
        string a;
        string b;
        int plain;
        int ignoringCase;
    };
    // The two result columns differ where bytes and folded keys disagree. For C3 against C3 A4 the
    // bytes make the first a prefix and so less, but the folded keys are 0x1100C3 and 0xE4, which
    // makes it greater.
    const Row rows[] = {
        {"abc", "ABC", CSTR_GREATER_THAN, CSTR_EQUAL},
        {"\xC3\x84", "\xC3\xA4", CSTR_LESS_THAN, CSTR_EQUAL},                  // Ä / ä
        {"\xE2\x84\xAA", "k", CSTR_GREATER_THAN, CSTR_EQUAL},                  // Kelvin sign, 3 bytes vs 1
        {"\xD0\x96\xD0\xB8", "\xD0\xB6\xD0\x98", CSTR_LESS_THAN, CSTR_EQUAL},  // Жи / жИ
        {"\xC4\xB0", "i", CSTR_GREATER_THAN, CSTR_GREATER_THAN},               // U+0130
        {"\xFF", "\xFE", CSTR_GREATER_THAN, CSTR_GREATER_THAN},                // invalid bytes differ
        {"\xC3", "\xC3\xA4", CSTR_LESS_THAN, CSTR_GREATER_THAN},               // truncated lead above any character
        {"ab", "abc", CSTR_LESS_THAN, CSTR_LESS_THAN},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.plain, CompareA(0, r.a, r.b)) << r.a;
        EXPECT_EQ(r.ignoringCase, CompareA(NORM_IGNORECASE, r.a, r.b)) << r.a;
    }
}

TEST(CompareString, RejectsNullTextsAndUnknownFlags) {
    SetLastError(0);
    EXPECT_EQ(0, CompareStringW(0, 0, nullptr, -1, u"a", -1));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(0, CompareStringA(0, 0, "a", -1, nullptr, -1));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    // Both texts are valid here, so the unknown flag is what causes the failure.
    EXPECT_EQ(0, CompareStringW(0, 0x1000, u"a", -1, u"a", -1));
    EXPECT_EQ(ERROR_INVALID_FLAGS, GetLastError());
    // Every code these functions set can be put into words.
    for (DWORD code :
         {ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS, ERROR_INSUFFICIENT_BUFFER, ERROR_NO_UNICODE_TRANSLATION}) {
        EXPECT_NE(nullptr, vesku::platform::ErrorMessageText(code)) << code;
    }
}

TEST(Lstrcmpi, GivesTheSignAndReadsNullAsEmpty) {
    // U+1E9E folds to U+00DF, which folds to itself, so one character matches one character and no
    // expansion to "ss" is involved.
    EXPECT_EQ(0, lstrcmpiW(u"Stra\u00DFE", u"STRA\u1E9Ee"));  // ß and ẞ fold together
    EXPECT_EQ(-1, lstrcmpiW(u"apple", u"Banana"));
    EXPECT_EQ(1, lstrcmpiA("Zebra", "apple"));
    // Null on one side and an empty text on the other must be equal, while null against "x" sorts
    // first.
    EXPECT_EQ(0, lstrcmpiA(nullptr, ""));
    EXPECT_EQ(-1, lstrcmpiW(nullptr, u"x"));
}

TEST(CharNextExA, StepsOverWholeUtf8CharactersButNeverPastNul) {
    struct Row {
        const char* text;
        int advance;
    };
    // Ill-formed rows expect a step of 1 even where several bytes belong together: E2 82 is one
    // ill-formed part of two bytes, but the pointer moves by one.
    const Row rows[] = {
        {"a", 1},
        {"\xC3\xA4x", 2},
        {"\xE2\x82\xAC", 3},
        {"\xF0\x9F\x98\x80", 4},
        {"\x80x", 1},             // stray continuation
        {"\xC0\x80", 1},          // overlong form is no character
        {"\xED\xA0\x80", 1},      // encoded surrogate
        {"\xF4\x90\x80\x80", 1},  // above U+10FFFF
        {"\xE2\x82", 1},          // truncated by the terminating NUL
        {"\xF0\x9F\x98", 1},
        {"\xFF", 1},
        {"", 0},  // at the NUL it stays put
    };
    for (const Row& r : rows) {
        // The distance between the returned pointer and the start is the number of bytes stepped
        // over.
        EXPECT_EQ(r.advance, CharNextExA(CP_ACP, r.text, 0) - r.text) << testing::PrintToString(string(r.text));
    }
    EXPECT_EQ(nullptr, CharNextExA(CP_UTF8, nullptr, 0));
}

TEST(CharLowerBuffW, MapsInPlaceIncludingSurrogatePairs) {
    struct Row {
        u16string text;
        u16string lower;
        u16string upper;
    };
    // U+0130 shows that the mappings are not inverses: it lowers to "i", but its upper form is
    // itself.
    const Row rows[] = {
        {u"ABC xyz", u"abc xyz", u"ABC XYZ"},
        {u"\u00C4\u03A3\u0416", u"\u00E4\u03C3\u0436", u"\u00C4\u03A3\u0416"},
        {u"\u0130", u"i", u"\u0130"},
        {u"\U00010400\U00010428", u"\U00010428\U00010428", u"\U00010400\U00010400"},
        {u"\xD801x\xDC00", u"\xD801x\xDC00", u"\xD801X\xDC00"},  // lone surrogates stay as they are
    };
    for (const Row& r : rows) {
        // The mapping overwrites its buffer, so each direction gets its own copy of the row's
        // text.
        u16string lower = r.text, upper = r.text;
        EXPECT_EQ(r.text.size(), CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size())));
        EXPECT_EQ(r.text.size(), CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size())));
        EXPECT_EQ(r.lower, lower);
        EXPECT_EQ(r.upper, upper);
    }
    // A pair cut by the length is not touched as a whole.
    u16string cut = u"\U00010400";
    // With a length of 1 the function sees D801 without its partner and treats it as a lone
    // surrogate, although DC00 follows in memory.
    CharLowerBuffW(cut.data(), 1);
    EXPECT_EQ(u"\U00010400", cut);
}

// Measures first, then converts into a string of exactly that size, and checks that both calls
// give the same count. A failed or empty conversion has n = 0 and returns an empty string, so a
// strict failure appears as a mismatch in the caller.
u16string ToWide(const string& s, DWORD flags = 0) {
    int n = MultiByteToWideChar(CP_ACP, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
    u16string out(static_cast<size_t>(n), u'\0');
    if (n > 0) {
        EXPECT_EQ(n, MultiByteToWideChar(CP_ACP, flags, s.data(), static_cast<int>(s.size()), out.data(), n));
    }
    return out;
}

// The second call gets exactly the measured size, so a measurement that was too small would fail
// here with 0 instead of n.
string ToNarrow(const u16string& s) {
    int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    string out(static_cast<size_t>(n), '\0');
    EXPECT_EQ(n,
              WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr));
    return out;
}

TEST(CodePage, AnsiIsUtf8) {
    EXPECT_EQ(65001u, GetACP());
    // The 2, 3 and 4 byte sequences become 1, 1 and 2 units, so each multi-byte length is covered
    // once.
    EXPECT_EQ(u"\u00E4\u20AC\U0001F600", ToWide("\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"));
}

TEST(MultiByteToWideChar, ReplacesEachIllFormedSubpartWithFffd) {
    struct Row {
        string bytes;
        u16string wide;
    };
    // The number of U+FFFD depends on where a sequence breaks. In E0 80 AF the 80 is below the A0
    // that E0 requires, so the three bytes fail one by one; in E2 82 x both bytes were acceptable
    // so far and give a single replacement. The last row is a properly encoded U+FFFD, not a
    // replacement.
    const Row rows[] = {
        {"a\x80z", u"a\uFFFDz"},
        {"\xC0\x80", u"\uFFFD\uFFFD"},                      // overlong NUL
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong '/'
        {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},            // overlong '/'
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xE2\x82x", u"\uFFFDx"},                          // truncated sequence is one subpart
        {"\xF0\x9F\x98", u"\uFFFD"},                        // truncated at the end
        {"\xFE\xFF", u"\uFFFD\uFFFD"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"\xEF\xBF\xBD", u"\uFFFD"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.wide, ToWide(r.bytes)) << testing::PrintToString(r.bytes);
    }
    SetLastError(0);
    // Strict checking applies to a measuring call as well: the result is 0, not the 1 unit counted
    // for "a" before the bad byte.
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\x80", 2, nullptr, 0));
    EXPECT_EQ(ERROR_NO_UNICODE_TRANSLATION, GetLastError());
}

TEST(WideCharToMultiByte, ReplacesUnpairedSurrogates) {
    struct Row {
        u16string wide;
        string bytes;
    };
    // U+07FF and U+0800 lie on either side of the step from two to three bytes.
    const Row rows[] = {
        {u"a\xD800z", "a\xEF\xBF\xBDz"},
        {u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a low before a high is no pair
        {u"\xD83D", "\xEF\xBF\xBD"},                    // high at the very end
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"\u07FF\u0800", "\xDF\xBF\xE0\xA0\x80"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.bytes, ToNarrow(r.wide));
    }
    SetLastError(0);
    // Here the surrogate is refused, where the rows above turn the same unit into EF BF BD.
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, u"\xD800", 1, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(ERROR_NO_UNICODE_TRANSLATION, GetLastError());
}

TEST(CodePage, MinusOneCountsTheTerminator) {
    EXPECT_EQ(3, MultiByteToWideChar(CP_ACP, 0, "ab", -1, nullptr, 0));
    // U+00E4 takes two bytes, "a" one and the terminator one, which makes 4.
    EXPECT_EQ(4, WideCharToMultiByte(CP_ACP, 0, u"\u00E4a", -1, nullptr, 0, nullptr, nullptr));
    // Filled with a visible character, so the NUL found in wide[2] must have been written by the
    // conversion.
    WCHAR wide[3] = {u'x', u'x', u'x'};
    EXPECT_EQ(3, MultiByteToWideChar(CP_ACP, 0, "ab", -1, wide, 3));
    EXPECT_EQ(u'\0', wide[2]);
}

TEST(CodePage, ShortBufferFailsAfterWritingWholeCharactersOnly) {
    WCHAR wide[8];
    // The filler shows which slots were left untouched. The array is larger than the size passed
    // to the call, so writes slightly past that size stay inside it.
    std::fill(std::begin(wide), std::end(wide), u'#');
    SetLastError(0);
    // "a" + U+1F600 needs 3 units; with 2 only the "a" fits, never the first half of the pair.
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "a\xF0\x9F\x98\x80", 5, wide, 2));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ(u'a', wide[0]);
    EXPECT_EQ(u'#', wide[1]);

    char narrow[8];
    std::fill(std::begin(narrow), std::end(narrow), '#');
    SetLastError(0);
    // "a" needs one byte and U+20AC three, 4 in all; with 3 the second character has to be left
    // out completely.
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, u"a\u20AC", 2, narrow, 3, nullptr, nullptr));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ('a', narrow[0]);
    EXPECT_EQ('#', narrow[1]);
}

TEST(CodePage, RejectsBadArguments) {
    char narrow[4];
    WCHAR wide[4];
    // Its address alone matters: passing a non-null pointer is already refused for UTF-8.
    BOOL used = 0;
    struct Row {
        const char* what;
        int result;
        DWORD error;
    };
    // The calls run while the table is being built, so each row holds a finished result by the
    // time the loop starts.
    const Row rows[] = {
        {"unknown code page", MultiByteToWideChar(1252, 0, "a", 1, wide, 4), ERROR_INVALID_PARAMETER},
        {"null source", MultiByteToWideChar(CP_UTF8, 0, nullptr, 1, wide, 4), ERROR_INVALID_PARAMETER},
        {"zero length", MultiByteToWideChar(CP_UTF8, 0, "a", 0, wide, 4), ERROR_INVALID_PARAMETER},
        {"length -2", MultiByteToWideChar(CP_UTF8, 0, "a", -2, wide, 4), ERROR_INVALID_PARAMETER},
        {"null destination", MultiByteToWideChar(CP_UTF8, 0, "a", 1, nullptr, 4), ERROR_INVALID_PARAMETER},
        {"unknown flag", MultiByteToWideChar(CP_UTF8, 1, "a", 1, wide, 4), ERROR_INVALID_FLAGS},
        {"default char", WideCharToMultiByte(CP_UTF8, 0, u"a", 1, narrow, 4, "?", nullptr), ERROR_INVALID_PARAMETER},
        {"used flag", WideCharToMultiByte(CP_UTF8, 0, u"a", 1, narrow, 4, nullptr, &used), ERROR_INVALID_PARAMETER},
        {"negative size", WideCharToMultiByte(CP_UTF8, 0, u"a", 1, narrow, -1, nullptr, nullptr),
         ERROR_INVALID_PARAMETER},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(0, r.result) << r.what;
    }
    // The last error of each call is checked one at a time, since the table ran them all first.
    SetLastError(0);
    // The flag value 1 is not MB_ERR_INVALID_CHARS, the one flag this function accepts.
    MultiByteToWideChar(CP_UTF8, 1, "a", 1, wide, 4);
    EXPECT_EQ(ERROR_INVALID_FLAGS, GetLastError());
    SetLastError(0);
    WideCharToMultiByte(CP_UTF8, 0, u"a", 1, narrow, 4, "?", nullptr);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(CodePage, RandomValidUtf16RoundTrips) {
    // The fixed seed repeats the same texts from run to run with a given standard library, so a
    // failing round can be reproduced.
    std::mt19937 random(20261214);
    // Two of the four kinds draw from the BMP, so about half the characters come from there and a
    // quarter each from ASCII and from above U+FFFF.
    std::uniform_int_distribution<uint32_t> kind(0, 3), bmp(1, 0xFFFF), astral(0x10000, 0x10FFFF), ascii(1, 0x7F);
    for (int round = 0; round < 200; ++round) {
        u16string text;
        for (int i = 0; i < 64; ++i) {
            uint32_t cp = 0;
            switch (kind(random)) {
                case 0:
                    cp = ascii(random);
                    break;
                case 1:
                case 2:
                    // Surrogate values are drawn again, because a lone one would be replaced by
                    // U+FFFD and could not survive the round trip.
                    do cp = bmp(random);
                    while (cp >= 0xD800 && cp <= 0xDFFF);
                    break;
                default:
                    cp = astral(random);
                    break;
            }
            if (cp >= 0x10000) {
                // The pair is built here, independent of the encoder under test. For U+1F600 the
                // remainder 0xF600 splits into 0x3D and 0x200, giving D83D DE00.
                text += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
                text += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                text += static_cast<char16_t>(cp);
            }
        }
        // The strict flag matters: if ToNarrow produced ill-formed UTF-8, ToWide would return an
        // empty string, which cannot equal a text of 64 characters.
        ASSERT_EQ(text, ToWide(ToNarrow(text), MB_ERR_INVALID_CHARS)) << "round " << round;
    }
}

}  // namespace
