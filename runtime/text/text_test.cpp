/*
 * Checks the text functions with GoogleTest by comparing their results with fixed expected values.
 * Many tests walk a local table of rows, where a new case needs just a new row, and use single
 * calls for what does not fit the table. Tests of functions that write check the returned number
 * and the buffer content together, since either can be wrong alone. No state passes from one test
 * to another, but the copying, in-place editing and trimming tests reuse a buffer, so their calls
 * must stay in order.
 */
#include "runtime/text/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using std::string;
using std::u16string;

TEST(TextCompare, NCmpIOrdersIgnoringCase) {
    // The texts are std::string, not char pointers, so that a row can hold NULs and hand over its
    // true length.
    struct Row {
        string a;
        string b;
        int expected;
    };
    const Row rows[] = {
        {"abc", "abcde", -1},  // the shorter is the smaller
        {"", "", 0},
        {"", "x", -1},
        {"x", "", 1},
        {"HeLLo", "hello", 0},
        {"apple", "BANANA", -1},
        {"\xC3\x84rger", "\xC3\xA4RGER", 0},          // Ä/ä
        {"\xE2\x84\xAA", "k", 0},                     // Kelvin sign against k: runs compare whole
        {string("ab\0c", 4), string("AB\0C", 4), 0},  // NULs inside counted texts
        {string("ab\0", 3), "ab", 1},                 // a NUL where the other ended: the longer
        {string("ab\0", 3), "abc", -1},               // the text without the NUL is the greater
    };
    // Each pair is compared in both directions. Swapping the arguments must negate the result, so
    // "abc" against "abcde" gives -1 and the reverse gives 1, and a row needs listing just once.
    for (const Row& r : rows) {
        EXPECT_EQ(r.expected,
                  JUXStrNCmpIA(r.a.data(), static_cast<int>(r.a.size()), r.b.data(), static_cast<int>(r.b.size())))
            << testing::PrintToString(r.a) << " vs " << testing::PrintToString(r.b);
        EXPECT_EQ(-r.expected,
                  JUXStrNCmpIA(r.b.data(), static_cast<int>(r.b.size()), r.a.data(), static_cast<int>(r.a.size())));
    }
    // Capital sigma and final small sigma meet only through case folding, which takes both to
    // U+03C3. Lowercasing would turn the capital into U+03C3 but leave the final form U+03C2 as it
    // is, and the two would differ.
    EXPECT_EQ(0, JUXStrNCmpIW(u"\u03A3\u0416", -1, u"\u03C2\u0436", -1));
    EXPECT_EQ(1, JUXStrNCmpIW(u"\u0130", -1, u"i", -1));  // dotted I stays apart from i
    // The null text reads as empty and is therefore a prefix of "a", which makes it the smaller.
    EXPECT_EQ(-1, JUXStrNCmpIW(nullptr, -1, u"a", -1));
}

TEST(TextCompare, EqualityPrefixAndSuffix) {
    EXPECT_TRUE(JUXStrEqualA(nullptr, ""));
    EXPECT_FALSE(JUXStrEqualA("a", "A"));
    EXPECT_TRUE(JUXStrEqualW(u"", nullptr));
    EXPECT_FALSE(JUXStrEqualW(u"ab", u"abc"));
    // The literals are split because a hex escape takes in every hex digit after it: "\x9F"
    // directly followed by "e" would be read as one longer escape. The two sharp s forms take two
    // and three bytes in UTF-8, so the texts are equal although their byte lengths differ.
    EXPECT_TRUE(
        JUXStrEqualIA("Stra\xC3\x9F"
                      "e",
                      "STRA\xE1\xBA\x9E"
                      "E"));  // ß / ẞ

    EXPECT_TRUE(JUXStrNEqualIA("HOSTname", "hostNAME.example", 8));
    EXPECT_FALSE(JUXStrNEqualIA("host", "hostname", 5));  // both need n characters
    EXPECT_TRUE(JUXStrNEqualIW(u"\u00C4b", u"\u00E4B", 2));

    struct Prefix {
        const char16_t* prefix;
        int n;
        const char16_t* text;
        bool sensitive;
        bool ignoring;
    };
    const Prefix prefixes[] = {
        {u"http", -1, u"https://x", true, true},
        {u"HTTP", -1, u"https://x", false, true},
        {u"https", 4, u"http", true, true},
        {u"abc", -1, u"ab", false, false},
        {u"", -1, u"x", true, true},
        {nullptr, -1, u"x", true, true},
    };
    for (const Prefix& p : prefixes) {
        EXPECT_EQ(p.sensitive, JUXStrHasPrefixW(p.prefix, p.n, p.text));
        EXPECT_EQ(p.ignoring, JUXStrHasPrefixIW(p.prefix, p.n, p.text));
    }
    EXPECT_TRUE(JUXStrHasPrefixA("ab", -1, "abc"));
    // A null text is the empty text, which cannot begin with two characters. A null prefix, in the
    // table above, matches because it asks for none.
    EXPECT_FALSE(JUXStrHasPrefixA("ab", -1, nullptr));

    EXPECT_TRUE(JUXStrHasSuffixW(u".tmp", -1, u"file.tmp", -1));
    EXPECT_FALSE(JUXStrHasSuffixW(u".TMP", -1, u"file.tmp", -1));
    EXPECT_TRUE(JUXStrHasSuffixIW(u".TMP", -1, u"file.tmp", -1));
    // The count of 8 ends the text after "file.tmp", so the suffix is sought there and "XYZ" plays
    // no part.
    EXPECT_TRUE(JUXStrHasSuffixIW(u".TMP", -1, u"file.tmpXYZ", 8));  // counted text
    EXPECT_FALSE(JUXStrHasSuffixIW(u"longer.tmp", -1, u".tmp", -1));
    EXPECT_TRUE(JUXStrHasSuffixIA(".EXAMPLE.com", -1, "host.example.COM", -1));
}

TEST(TextSearch, FindCharactersAndPatterns) {
    EXPECT_EQ(2, JUXStrChrA("ab:c", ':'));
    EXPECT_EQ(-1, JUXStrChrA("abc", ':'));
    EXPECT_EQ(-1, JUXStrChrA(nullptr, 'a'));

    // The order of the text decides, not that of the set: the comma at index 1 wins over the
    // semicolon at 3, although the semicolon comes first in the set.
    EXPECT_EQ(1, JUXStrFindAnyA(";,", "a,b;c"));
    EXPECT_EQ(-1, JUXStrFindAnyA(";,", "abc"));
    EXPECT_EQ(-1, JUXStrFindAnyA(nullptr, "a,b"));
    EXPECT_EQ(2, JUXStrFindAnyW(u"/", u"ab/c"));

    // This function takes the text first and the set second, the reverse of JUXStrFindAnyA. Both
    // are plain char pointers, so the compiler does not notice swapped arguments.
    EXPECT_EQ(3, JUXStrFindLastAnyA("a,b;c", ";,"));
    EXPECT_EQ(-1, JUXStrFindLastAnyA("a,b", ""));
    EXPECT_EQ(-1, JUXStrFindLastAnyA("", ","));
    EXPECT_EQ(-1, JUXStrFindLastAnyA(nullptr, ","));

    EXPECT_EQ(0, JUXStrFindA("", 0, "abc", 3));
    EXPECT_EQ(-1, JUXStrFindA("abcd", 4, "abc", 3));
    EXPECT_EQ(2, JUXStrFindA("cd", -1, "abcdcd", -1));
    // Three characters leave "abc". The "c" at index 2 is inside, but the "d" the pattern needs is
    // at index 3, so a match may not run over the end of the count.
    EXPECT_EQ(-1, JUXStrFindA("cd", -1, "abcdcd", 3));  // the text's count bounds the search
    EXPECT_EQ(1, JUXStrFindW(u"\u00E9", 1, u"c\u00E9", -1));
}

TEST(Wildcard, MatchesHostPatterns) {
    struct Row {
        const char* text;
        const char* pattern;
        bool caseSensitive;
        bool matches;
    };
    // Some rows need the star to give up an early match. In "abcabd" against "*ab?", taking the
    // first "ab" lets "?" match "c" and leaves "abd" over. The star must grow to cover "abc",
    // after which "ab" and "?" use up the rest.
    const Row rows[] = {
        {"www.example.com", "*.example.com", true, true},
        {"a.b.example.com", "*.example.com", true, true},  // a star runs across dots
        {"example.com", "*.example.com", true, false},     // not the bare domain
        {"", "*", true, true},
        {"", "?", true, false},
        {"abc", "a?c", true, true},
        {"ac", "a?c", true, false},
        {"WWW.Example.COM", "*.example.com", false, true},
        {"WWW.Example.COM", "*.example.com", true, false},
        {"a\xC3\xA9z", "a?z", true, true},  // '?' takes a whole UTF-8 character
        {"a\xE2\x82\xAC"
         "z",
         "a??z", true, false},                       // ... never a part of one
        {"\xC3\x84pfel", "\xC3\xA4*", false, true},  // case folding beyond ASCII
        {"abcabd", "*ab?", true, true},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*c", true, false},  // no exponential time
        {"abc", "**", true, true},
        {"abc", "ab", true, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.matches, JUXWildcardMatchA(r.text, -1, r.pattern, -1, r.caseSensitive))
            << r.text << " ~ " << r.pattern;
    }
    // The emoji is two UTF-16 units. If "?" took only one, the second unit would stand where the
    // pattern wants the dot and the match would fail.
    EXPECT_TRUE(JUXWildcardMatchW(u"\U0001F600.x", -1, u"?.X", -1, false));  // a pair is one character
    EXPECT_TRUE(JUXWildcardMatchW(u"Host.Example", 4, u"host", -1, false));
}

TEST(Wildcard, ReadsCountedTextsOnlyWithinTheirCount) {
    // Each text at the very end of its own block, without a NUL after it: a read past the count is an
    // overflow the address sanitizer reports.
    struct Row {
        std::string text;
        std::string pattern;
        bool matches;
    };
    const Row rows[] = {
        {"**\xD9", std::string("*.\0", 3), false},
        {"ab\xE2\x82", "ab??", true},  // a lead byte cut short by the count is one character each
        {"a\xC3", "a*", true},
        {"\xF0\x9F\x98", "\xF0*", true},
        {"x\xC3\xA9", "x?", true},  // a whole character inside the count stays one
    };
    for (const Row& r : rows) {
        // The blocks are exactly as large as the counts. Passing the std::string data directly
        // would hide a read one past the end, because a NUL stands there.
        auto text = std::make_unique<char[]>(r.text.size());
        auto pattern = std::make_unique<char[]>(r.pattern.size());
        std::memcpy(text.get(), r.text.data(), r.text.size());
        std::memcpy(pattern.get(), r.pattern.data(), r.pattern.size());
        EXPECT_EQ(r.matches, JUXWildcardMatchA(text.get(), static_cast<int>(r.text.size()), pattern.get(),
                                               static_cast<int>(r.pattern.size()), true))
            << testing::PrintToString(r.text) << " ~ " << testing::PrintToString(r.pattern);
    }
}

TEST(TextEdit, CopyAndCatStayTerminated) {
    // The buffer starts full of "z", so a missing terminator shows up as leftover characters.
    char buffer[6] = "zzzzz";
    EXPECT_TRUE(JUXStrCopyA("abc", buffer, 6));
    EXPECT_STREQ("abc", buffer);
    EXPECT_FALSE(JUXStrCopyA("abcdefgh", buffer, 6));
    EXPECT_STREQ("abcde", buffer);
    EXPECT_TRUE(JUXStrCopyA(nullptr, buffer, 6));
    EXPECT_STREQ("", buffer);
    EXPECT_FALSE(JUXStrCopyA("a", buffer, 0));
    WCHAR wide[3];
    EXPECT_FALSE(JUXStrCopyW(u"abc", wide, 3));
    EXPECT_EQ(u"ab", u16string(wide));

    char cat[8] = "ab";
    EXPECT_TRUE(JUXStrCatA(cat, 8, "cd"));
    EXPECT_STREQ("abcd", cat);
    // Four of the seven usable characters are taken, so "efg" is appended and the rest is dropped.
    // The result is false, yet the buffer has changed, unlike in the next call, where no room is
    // left.
    EXPECT_FALSE(JUXStrCatA(cat, 8, "efghij"));
    EXPECT_STREQ("abcdefg", cat);
    EXPECT_FALSE(JUXStrCatA(cat, 8, "x"));  // already full: unchanged
    EXPECT_STREQ("abcdefg", cat);
}

TEST(TextEdit, InsertDeleteReplaceIntoBuffers) {
    // Wrapping the operation in a function of buffer and size lets the loop run the same call with
    // no buffer, an ample one and one that is too short.
    struct Row {
        const char* what;
        std::function<int(char* buffer, int size)> run;
        string expected;
    };
    const Row rows[] = {
        {"insert middle", [](char* b, int s) { return JUXStrInsertA("abef", -1, 2, "cd", -1, b, s); }, "abcdef"},
        {"insert clamped", [](char* b, int s) { return JUXStrInsertA("ab", -1, 99, "c", 1, b, s); }, "abc"},
        {"insert counted", [](char* b, int s) { return JUXStrInsertA("abXX", 2, 0, "zz", 1, b, s); }, "zab"},
        {"delete middle", [](char* b, int s) { return JUXStrDeleteA("abcdef", -1, 1, 2, b, s); }, "adef"},
        {"delete clamped", [](char* b, int s) { return JUXStrDeleteA("abcdef", -1, 4, 99, b, s); }, "abcd"},
        {"delete past end", [](char* b, int s) { return JUXStrDeleteA("abc", -1, 7, 1, b, s); }, "abc"},
        {"replace longer", [](char* b, int s) { return JUXStrReplaceA("a.b.c", -1, ".", 1, "::", 2, b, s); },
         "a::b::c"},
        {"replace no overlap", [](char* b, int s) { return JUXStrReplaceA("aaaa", -1, "aa", 2, "b", 1, b, s); }, "bb"},
        {"replace empty find", [](char* b, int s) { return JUXStrReplaceA("abc", -1, "", 0, "x", 1, b, s); }, "abc"},
        {"replace to nothing", [](char* b, int s) { return JUXStrReplaceA("a-b-", -1, "-", 1, nullptr, 0, b, s); },
         "ab"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // With no buffer the result is the size needed, terminator included: 7 for "abcdef". With
        // enough room the same call gives the length, 6.
        int needed = r.run(nullptr, 0);
        EXPECT_EQ(static_cast<int>(r.expected.size()) + 1, needed);
        char buffer[32];
        EXPECT_EQ(static_cast<int>(r.expected.size()), r.run(buffer, 32));
        EXPECT_EQ(r.expected, string(buffer));
        // An empty result needs size 1, so one short would be size 0, where nothing is terminated
        // and the buffer could not be read as a string.
        if (r.expected.size() > 1) {
            // One short: the needed size again, and a terminated prefix of the full result.
            std::memset(buffer, '#', sizeof buffer);
            EXPECT_EQ(needed, r.run(buffer, needed - 1));
            EXPECT_EQ(r.expected.substr(0, r.expected.size() - 1), string(buffer));
        }
    }
    WCHAR wide[8];
    EXPECT_EQ(3, JUXStrDeleteW(u"a\u00E9bc", -1, 1, 1, wide, 8));
    EXPECT_EQ(u"abc", u16string(wide));
    EXPECT_EQ(5, JUXStrReplaceW(u"a/b/c", -1, u"/", 1, u"\\", 1, wide, 8));
    EXPECT_EQ(u"a\\b\\c", u16string(wide));
}

TEST(TextEdit, EditsInPlace) {
    char text[16] = "abef";
    // Each step edits what the one before left in `text`, so a changed step also changes the
    // expected values after it.
    EXPECT_EQ(6, JUXStrInsertA(text, -1, 2, "cd", -1, text, 16));
    EXPECT_STREQ("abcdef", text);
    EXPECT_EQ(4, JUXStrDeleteA(text, -1, 0, 2, text, 16));
    EXPECT_STREQ("cdef", text);
    EXPECT_EQ(2, JUXStrReplaceA(text, -1, "de", 2, "", 0, text, 16));
    EXPECT_STREQ("cf", text);
    // Growing in place still reads every character before overwriting it.
    char grow[16] = "a.b.c";
    EXPECT_EQ(9, JUXStrReplaceA(grow, -1, ".", 1, "...", 3, grow, 16));
    EXPECT_STREQ("a...b...c", grow);
    char shortInPlace[8] = "abcd";
    // The size passed is 6, not the array's 8. The full result "aXYbcd" needs 7 with its
    // terminator, so that number is returned and the "d" is lost.
    EXPECT_EQ(7, JUXStrInsertA(shortInPlace, -1, 1, "XY", 2, shortInPlace, 6));
    EXPECT_STREQ("aXYbc", shortInPlace);
}

TEST(TextToken, WalksTokensIncludingEmptyOnes) {
    struct Row {
        const char* text;
        std::vector<string> tokens;
    };
    const Row rows[] = {
        {"a,b;c", {"a", "b", "c"}},
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a", ""}},  // a final delimiter yields a last empty token
        {",a", {"", "a"}},
        {"", {""}},
        {nullptr, {""}},
    };
    for (const Row& r : rows) {
        const char* p = r.text;
        int length = -1;
        std::vector<string> tokens;
        // `p` and `length` carry the whole state of the walk, so the body may read them but must
        // not change them. For "a," the calls give "a", then an empty token after the comma, then
        // false.
        while (JUXStrTokenA(",;", &p, &length)) {
            // The null row yields one empty token with `p` still null, and a std::string must not
            // be built from a null pointer here. Other tokens are copied by count, because a
            // delimiter and not a NUL may follow them.
            tokens.emplace_back(p == nullptr ? "" : string(p, static_cast<size_t>(length)));
            // Ends the test if the walk never returns false, instead of filling the vector without
            // limit.
            ASSERT_LT(tokens.size(), 10u);
        }
        EXPECT_EQ(r.tokens, tokens) << (r.text ? r.text : "(null)");
    }
    const WCHAR* p = u"x y";
    int length = -1;
    ASSERT_TRUE(JUXStrTokenW(u" ", &p, &length));
    ASSERT_TRUE(JUXStrTokenW(u" ", &p, &length));
    EXPECT_EQ(u"y", u16string(p, static_cast<size_t>(length)));
    EXPECT_FALSE(JUXStrTokenW(u" ", &p, &length));
}

TEST(TextTrim, TrimsBlanks) {
    // These are arrays and not pointers to literals because trimming writes into the text.
    char left[] = "  ab";
    EXPECT_EQ(2, JUXTrimLeftA(-1, left));
    EXPECT_STREQ("ab", left);
    char counted[] = "\t\nabXY";
    // The count covers two blanks and "ab". Only the two kept characters are compared afterwards,
    // so what stands behind them is left open.
    EXPECT_EQ(2, JUXTrimLeftA(4, counted));
    EXPECT_EQ(0, std::memcmp("ab", counted, 2));
    WCHAR wide[] = u"\r\v x";
    EXPECT_EQ(3, JUXTrimLeftW(-1, wide));
    EXPECT_EQ(u"x", u16string(wide));

    char right[] = "ab \t ";
    // The order matters: the counted call must leave the text as it is, so that the call with -1
    // finds the same three blanks and this time cuts them.
    EXPECT_EQ(3, JUXTrimRightA(right, 5));
    EXPECT_STREQ("ab \t ", right);  // counted: only reported
    EXPECT_EQ(3, JUXTrimRightA(right, -1));
    EXPECT_STREQ("ab", right);
    WCHAR wideRight[] = u"x\f";
    EXPECT_EQ(1, JUXTrimRightW(wideRight, -1));
    EXPECT_EQ(u"x", u16string(wideRight));
    EXPECT_EQ(0, JUXTrimRightA(nullptr, -1));
    EXPECT_TRUE(JUXIsSpaceA('\v'));
    EXPECT_FALSE(JUXIsSpaceA('x'));
}

// Joins into a buffer meant to be ample for the table rows. A result of 128 or more would be a
// needed size and not a length. The string is built from the returned length, so a wrong length
// fails the comparison even if the characters are right.
u16string Join(const char16_t* base, const char16_t* relative) {
    WCHAR buffer[128];
    int n = JUXPathJoin(base, buffer, 128, relative);
    EXPECT_LT(n, 128);
    return u16string(buffer, static_cast<size_t>(n));
}

TEST(PathJoin, JoinsAndNormalisesPosixPaths) {
    struct Row {
        const char16_t* base;
        const char16_t* relative;
        const char16_t* joined;
    };
    // For "a/b" with "../../../c" the first two ".." remove "b" and "a", the third finds nothing
    // and is dropped, and "c" remains. "/a/b/." loses its last slash along with the dot, while
    // "/a/b/" keeps it because the text itself ends in one.
    const Row rows[] = {
        {u"/home/ann", u"a/b", u"/home/ann/a/b"},
        {u"/x/w/", u"../y", u"/x/y"},
        {u"/home/ann", u"/etc/x", u"/etc/x"},  // an absolute relative text drops the base
        {u"file:///home/ann", u"a", u"/home/ann/a"},
        {u"/home", u"file:///tmp/y", u"/tmp/y"},
        {u"/a//b/./c", nullptr, u"/a/b/c"},
        {u"/..", nullptr, u"/"},
        {u"/a", u"../../../etc", u"/etc"},           // never above the root
        {u"a/b", u"../../../c", u"c"},               // nor above a relative base's start
        {u"base", u"..\\..\\x", u"base/..\\..\\x"},  // '\' is an ordinary character
        {u"/a/b/", nullptr, u"/a/b/"},
        {u"/a/b/.", nullptr, u"/a/b"},
        {u"/a/b/..", u"", u"/a"},
        {u"", u"rel/./x/", u"rel/x/"},
        {u"./a", nullptr, u"a"},
        {nullptr, nullptr, u""},
        {u"//server/share", u"x", u"/server/share/x"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(u16string(r.joined), Join(r.base, r.relative))
            << testing::PrintToString(u16string(r.base ? r.base : u"")) << " + "
            << testing::PrintToString(u16string(r.relative ? r.relative : u""));
    }
}

TEST(PathJoin, ShortBufferGetsTheBound) {
    WCHAR buffer[8] = u"zzzzzzz";
    // The joined path "/a/b" would fit into 8 characters, but the size is checked against the
    // bound taken before normalising. A caller must therefore allow for the unshortened input, not
    // for the path it expects.
    EXPECT_EQ(6 + 2 + 2, JUXPathJoin(u"/a/b/c", buffer, 8, u"..")) << "length(base) + length(relative) + 2";
    EXPECT_EQ(u"", u16string(buffer));
    EXPECT_EQ(10, JUXPathJoin(u"/a/b/c", nullptr, 0, u".."));
    // Exactly the bound is enough, and the result changes from a needed size to the true length,
    // 4.
    WCHAR exact[10];
    EXPECT_EQ(4, JUXPathJoin(u"/a/b/c", exact, 10, u".."));
    EXPECT_EQ(u"/a/b", u16string(exact));
}

TEST(MarkupAttribute, FindsQuotedValuesAfterBlankOrAngle) {
    struct Row {
        const char* markup;
        const char* name;
        int result;
        const char* value;
    };
    // A missing attribute and an unclosed value both give 0 and "", so a caller cannot tell them
    // apart by the result. In the "na" row the search must go on after rejecting the first "a", or
    // it would miss the real attribute behind it.
    const Row rows[] = {
        {"<peer a=\"7\" h=\"12\">", "h", 2, "12"},
        {"<peer a = \"7\">", "a", 1, "7"},
        {"<a=\"1\">", "a", 1, "1"},             // after "<"
        {"a=\"1\" b=\"2\"", "a", 0, ""},        // at the very start: not an attribute
        {"<x na=\"1\" a=\"2\">", "a", 1, "2"},  // the tail of a longer name does not count
        {"<x a=7>", "a", 0, ""},                // unquoted values are not recognised
        {"<x a=\"open", "a", 0, ""},            // unclosed: empty
        {"<x b=\"1\">", "a", 0, ""},
        {"", "a", 0, ""},
    };
    for (const Row& r : rows) {
        // The old content proves that "" is really written when nothing is found.
        char buffer[16] = "junk";
        EXPECT_EQ(r.result, JUXFindMarkupAttributeA(r.markup, buffer, 16, r.name)) << r.markup;
        EXPECT_STREQ(r.value, buffer) << r.markup;
    }
    char tiny[3];
    // The value has four characters and needs 5 with the terminator. Size 3 holds "ab", and a
    // result not below the size tells the caller that the value was cut.
    EXPECT_EQ(5, JUXFindMarkupAttributeA("<x a=\"abcd\">", tiny, 3, "a"));
    EXPECT_STREQ("ab", tiny);
    EXPECT_EQ(5, JUXFindMarkupAttributeA("<x a=\"abcd\">", nullptr, 0, "a"));
}

}  // namespace
