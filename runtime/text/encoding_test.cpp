/*
 * Pins down the text conversions and number codecs with tables of inputs and expected results,
 * mostly at the edges: malformed UTF-8, lone surrogates, short buffers, null texts and wrapping
 * numbers. Narrow and Wide measure, write and trim, so the UTF-8 tables and the random round trip
 * can compare whole strings that may hold a NUL. RandomValidUtf16 feeds that round trip, which
 * also sends the same text through the code-page conversions. One table of producers checks the
 * shared return convention for several encoders at every buffer size below the needed one. The
 * tests share no state, so their order does not matter.
 */
#include "runtime/text/encoding.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using std::string;
using std::u16string;

// The measuring call returns the length plus one, so n is at least 1 even for empty text and the
// string always has room for the terminator. The writing call must then report n - 1. The final
// resize drops the NUL, which would otherwise count as a character in comparisons.
string Narrow(const u16string& s) {
    int n = JUXWideToUtf8(nullptr, 0, s.data(), static_cast<int>(s.size()));
    string out(static_cast<size_t>(n), '\0');
    EXPECT_EQ(n - 1, JUXWideToUtf8(out.data(), n, s.data(), static_cast<int>(s.size())));
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

// Mirrors Narrow in the other direction, with n counted in UTF-16 units. One 4-byte sequence
// measures as 3: two units for the pair and one for the NUL.
u16string Wide(const string& s) {
    int n = JUXUtf8ToWide(nullptr, 0, s.data(), static_cast<int>(s.size()));
    u16string out(static_cast<size_t>(n), u'\0');
    EXPECT_EQ(n - 1, JUXUtf8ToWide(out.data(), n, s.data(), static_cast<int>(s.size())));
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

TEST(Utf8, WideToUtf8EncodesPairsAndReplacesLoneSurrogates) {
    struct Row {
        u16string wide;
        string bytes;
    };
    // The row with three surrogates shows that a high surrogate not followed by a low one uses up
    // just one unit: the first becomes "?", and the second is still free to pair with the low
    // surrogate and give four bytes.
    const Row rows[] = {
        {u"A", "A"},
        {u"\u00E9", "\xC3\xA9"},
        {u"\u20AC", "\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"\xD83D", "?"},    // lone high surrogate
        {u"\xDE00x", "?x"},  // lone low surrogate
        {u"\xD83D\xD83D\xDE00", "?\xF0\x9F\x98\x80"},
        {u16string(u"a\0b", 3), string("a\0b", 3)},  // counted text keeps its NUL
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.bytes, Narrow(r.wide)) << testing::PrintToString(r.bytes);
    }
}

TEST(Utf8, Utf8ToWideRejectsDisguisedCharacters) {
    struct Row {
        string bytes;
        u16string wide;
    };
    // The number of "?" depends on how a bad sequence is framed. A complete two- or three-byte
    // frame gives one, and a four-byte frame gives two, as many units as a valid one would. When
    // the frame is cut short, only the lead is consumed, so in the E2 82 x row the 82 is then read
    // as a stray byte and gives the second "?".
    const Row rows[] = {
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
        {"\x80", u"?"},               // stray continuation
        {"\xC0\x80", u"?"},           // overlong NUL
        {"\xC0\xAF", u"?"},           // overlong '/'
        {"\xE0\x80\xAF", u"?"},       // overlong '/' in three bytes
        {"\xF0\x80\x80\xAF", u"??"},  // and in four
        {"\xED\xA0\x80", u"?"},       // encoded surrogate
        {"\xF4\x90\x80\x80", u"??"},  // above U+10FFFF
        {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
        {"\xE2\x82x", u"??x"},             // truncated: the lead alone is replaced
        {"\xF8\x88\x80\x80\x80z", u"?z"},  // five-byte frame
        {"\xFC\x84\x80\x80\x80\x80z", u"?z"},
        {"\xFE\xFF", u"??"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.wide, Wide(r.bytes)) << testing::PrintToString(r.bytes);
    }
}

TEST(Utf8, SingleCharacterStepsReportWhatTheyConsume) {
    struct Row {
        string bytes;
        int units;
        int consumed;
    };
    // Units and bytes are checked separately because a caller steps by `consumed`. A complete but
    // overlong C0 80 is passed over as two bytes, while the cut E2 82 advances by one, leaving 82
    // for the next call.
    const Row rows[] = {
        {"a", 1, 1},        {"\xC3\xA9", 1, 2},     {"\xE2\x82\xAC", 1, 3},     {"\xF0\x9F\x98\x80", 2, 4},
        {"\xC0\x80", 1, 2}, {"\xED\xA0\x80", 1, 3}, {"\xF4\x90\x80\x80", 2, 4}, {"\xE2\x82", 1, 1},
    };
    for (const Row& r : rows) {
        WCHAR out[2];
        int consumed = 0;
        EXPECT_EQ(r.units, JUXUtf8DecodeChar(r.bytes.data(), static_cast<int>(r.bytes.size()), out, &consumed));
        EXPECT_EQ(r.consumed, consumed) << testing::PrintToString(r.bytes);
    }
    char bytes[4];
    int consumed = 0;
    EXPECT_EQ(4, JUXUtf8EncodeChar(u"\xD83D\xDE00", 2, bytes, &consumed));
    EXPECT_EQ(2, consumed);
    // With `available` at 1 the low surrogate may not be looked at, although it is there in
    // memory, so the high one counts as unpaired and becomes one byte.
    EXPECT_EQ(1, JUXUtf8EncodeChar(u"\xD83D\xDE00", 1, bytes, &consumed));  // the pair is cut off
    EXPECT_EQ('?', bytes[0]);
}

// Builds text with the given number of characters, not units; characters above U+FFFF add two
// units each. U+0000 is never drawn, because the round trip reads its results back up to the NUL
// and would lose everything after one.
u16string RandomValidUtf16(std::mt19937& random, int characters) {
    std::uniform_int_distribution<uint32_t> kind(0, 3), bmp(1, 0xFFFF), astral(0x10000, 0x10FFFF), ascii(1, 0x7F);
    u16string text;
    for (int i = 0; i < characters; ++i) {
        uint32_t cp = 0;
        // Kinds 1 and 2 both reach the default case, so about half the characters come from the
        // whole BMP, a quarter are ASCII and a quarter need a surrogate pair.
        switch (kind(random)) {
            case 0:
                cp = ascii(random);
                break;
            case 3:
                cp = astral(random);
                break;
            default:
                // Draws again while the value is a surrogate: alone it would be replaced in
                // conversion, and the text would no longer survive the round trip.
                do cp = bmp(random);
                while (cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (cp >= 0x10000) {
            // The offset above 0x10000 is split into its upper and lower ten bits. For U+1F600 the
            // offset is 0xF600, giving 0x3D and 0x200, hence D83D and DE00.
            text += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            text += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            text += static_cast<char16_t>(cp);
        }
    }
    return text;
}

TEST(Utf8, RandomValidUtf16RoundTripsThroughBothConversions) {
    // The constant seed makes the texts the same on each run with a given standard library, so the
    // round number in a failure message is enough to find the text again.
    std::mt19937 random(0x5EED);
    for (int round = 0; round < 300; ++round) {
        // Lengths cycle through 0 to 49 characters, so the empty text is covered as well.
        u16string text = RandomValidUtf16(random, round % 50);
        string utf8 = Narrow(text);
        ASSERT_EQ(text, Wide(utf8)) << "round " << round;

        // The code-page path must agree byte for byte on valid text.
        std::vector<char> ansi(utf8.size() + 1);
        ASSERT_EQ(static_cast<int>(utf8.size()), JUXWideToAnsi(ansi.data(), static_cast<int>(ansi.size()), text.data(),
                                                               static_cast<int>(text.size())));
        ASSERT_EQ(utf8, string(ansi.data()));
        // Exactly the text plus its terminator, so a conversion that needed one unit more would
        // return a size above the expected length.
        std::vector<WCHAR> back(text.size() + 1);
        ASSERT_EQ(static_cast<int>(text.size()),
                  JUXAnsiToWide(back.data(), static_cast<int>(back.size()), ansi.data(), -1));
        ASSERT_EQ(text, u16string(back.data()));
    }
}

TEST(CodePageConversion, AnsiIsUtf8WithReplacementCharacter) {
    WCHAR wide[8];
    // The code-page path replaces C0 and AF separately, giving two U+FFFD after the "a".
    // JUXUtf8ToWide turns the same two bytes into a single "?", so the two decoders are not
    // interchangeable on bad input.
    EXPECT_EQ(3, JUXAnsiToWide(wide, 8, "a\xC0\xAF", -1));
    EXPECT_EQ(u"a\uFFFD\uFFFD", u16string(wide));
    char narrow[8];
    // The unpaired surrogate becomes U+FFFD, which is three bytes in UTF-8; with the "x" that
    // makes 4.
    EXPECT_EQ(4, JUXWideToAnsi(narrow, 8, u"x\xD800", -1));
    EXPECT_EQ("x\xEF\xBF\xBD", string(narrow));
    // The buffer still holds the previous result, so the empty string checked next shows that a
    // null source still writes the terminator.
    EXPECT_EQ(0, JUXWideToAnsi(narrow, 8, nullptr, -1));
    EXPECT_EQ("", string(narrow));
}

// Every producer of the encodings, run on a text with multi-unit characters, must: answer the
// needed size when measuring; fill an exact buffer; and in a buffer one short stay terminated
// holding a whole-character prefix of the full output.
TEST(ReturnConvention, MeasureThenWriteAndOneShort) {
    // Covers characters of one to four UTF-8 bytes plus some that the escapers expand. The wide
    // text is 9 units and 14 UTF-8 bytes; the narrow one has a tab added, making 15 bytes and 10
    // units. The boundary lists below follow from these lengths, so changing either text means
    // recomputing them.
    const u16string wide = u"a\u00E9\u20AC\U0001F600z \"<";
    const string narrow = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z \"<\t";
    struct Producer {
        const char* name;
        // The untyped buffer lets narrow and wide producers share one table. `size` is in
        // characters, so the byte counts in the loop below must be multiplied by charSize.
        std::function<int(void* buffer, int size)> run;
        size_t charSize;
        std::vector<size_t> boundaries;  // lengths at which a prefix of the output may end
    };
    // The converter is copied into the returned function, but the source text is held by
    // reference, so a producer must not outlive this test's locals.
    auto w = [&](auto f) {
        return [&, f](void* b, int s) { return f(b, s, wide.data(), static_cast<int>(wide.size())); };
    };
    auto n = [&](auto f) {
        return [&, f](void* b, int s) { return f(b, s, narrow.data(), static_cast<int>(narrow.size())); };
    };
    // Each list is the running length after each whole character or escape. For UrlEncodeW, "a"
    // ends at 1, the two bytes of U+00E9 add 6 to reach 7, and the three of U+20AC add 9 to reach
    // 16. The wide outputs skip 4, which would fall between the halves of the surrogate pair.
    const Producer producers[] = {
        {"WideToUtf8",
         w([](void* b, int s, const WCHAR* t, int l) { return JUXWideToUtf8(static_cast<char*>(b), s, t, l); }),
         1,
         {0, 1, 3, 6, 10, 11, 12, 13, 14}},
        {"WideToAnsi",
         w([](void* b, int s, const WCHAR* t, int l) { return JUXWideToAnsi(static_cast<char*>(b), s, t, l); }),
         1,
         {0, 1, 3, 6, 10, 11, 12, 13, 14}},
        {"Utf8ToWide",
         n([](void* b, int s, const char* t, int l) { return JUXUtf8ToWide(static_cast<WCHAR*>(b), s, t, l); }),
         2,
         {0, 1, 2, 3, 5, 6, 7, 8, 9, 10}},
        {"AnsiToWide",
         n([](void* b, int s, const char* t, int l) { return JUXAnsiToWide(static_cast<WCHAR*>(b), s, t, l); }),
         2,
         {0, 1, 2, 3, 5, 6, 7, 8, 9, 10}},
        {"UrlEncodeW",
         w([](void* b, int s, const WCHAR* t, int l) { return JUXUrlEncodeW(static_cast<WCHAR*>(b), s, t, l); }),
         2,
         {0, 1, 7, 16, 28, 29, 32, 35, 38}},
        {"EscapeA",
         n([](void* b, int s, const char* t, int l) { return JUXEscapeA(static_cast<char*>(b), s, t, l); }),
         1,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 18, 20}},
    };
    for (const Producer& p : producers) {
        SCOPED_TRACE(p.name);
        int needed = p.run(nullptr, 0);
        // Stops here on a bad measurement, since the buffer sizes and the loop bound below are
        // computed from it.
        ASSERT_GT(needed, 1);
        // Filled with a nonzero byte, so a terminator found later must have been written by the
        // producer.
        std::vector<char> full(static_cast<size_t>(needed) * p.charSize, '#');
        EXPECT_EQ(needed - 1, p.run(full.data(), needed));
        EXPECT_EQ(p.boundaries.back(), static_cast<size_t>(needed - 1));

        for (int size = 1; size < needed; ++size) {
            std::vector<char> shortBuffer(static_cast<size_t>(needed) * p.charSize, '#');
            // The needed size is expected however small the buffer is, so counting must go on
            // after writing has stopped.
            EXPECT_EQ(needed, p.run(shortBuffer.data(), size)) << "size " << size;
            // The written prefix is the longest whole-character prefix that fits, then a NUL.
            size_t fits = 0;
            // The lists ascend, so the last match is the largest. For WideToUtf8 with size 9 there
            // is room for 8 bytes: 6 fits and 10 does not, so six bytes and a NUL are expected.
            for (size_t boundary : p.boundaries) {
                if (boundary <= static_cast<size_t>(size - 1)) fits = boundary;
            }
            EXPECT_EQ(0, memcmp(shortBuffer.data(), full.data(), fits * p.charSize)) << "size " << size;
            // A wide terminator is two zero bytes, so each byte of it is checked.
            for (size_t k = 0; k < p.charSize; ++k) EXPECT_EQ(0, shortBuffer[fits * p.charSize + k]) << "size " << size;
        }
    }
}

TEST(CharSize, CountsWholeUtf8SequencesAndOneForBadLeads) {
    struct Row {
        const char* text;
        int size;
    };
    // An invalid sequence counts as one byte even when it is complete: C0 80 gives 1 here, whereas
    // JUXUtf8DecodeChar consumes both bytes. The empty string gives 1 too, so a caller stepping
    // through text has to test for the NUL itself.
    const Row rows[] = {
        {"a", 1},    {"", 1},     {"\xC3\xA9", 2}, {"\xE2\x82\xAC", 3}, {"\xF0\x9F\x98\x80", 4},
        {"\x80", 1}, {"\xC3", 1}, {"\xE2\x82", 1}, {"\xC0\x80", 1},     {"\xF8\x88\x80\x80\x80", 1},
        {"\xFF", 1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.size, JUXCharSizeA(r.text)) << testing::PrintToString(string(r.text));
    }
    EXPECT_EQ(1, JUXCharSizeA(nullptr));
}

u16string UrlDecode(const u16string& s) {
    WCHAR out[64];
    int n = JUXUrlDecodeW(out, 64, s.data(), static_cast<int>(s.size()));
    EXPECT_LT(n, 64);
    // Built from the returned count because decoded text may contain U+0000, as the "%zz" row
    // does; reading up to the NUL would lose it.
    return u16string(out, static_cast<size_t>(n));
}

TEST(PercentEncoding, EncodesEverythingButLettersAndDigits) {
    struct Row {
        string in;
        string out;
    };
    const Row rows[] = {
        {" ", "%20"}, {"\xE9", "%E9"}, {"aZ09", "aZ09"}, {"-._~", "%2D%2E%5F%7E"}, {"", ""}, {string("\0", 1), "%00"},
    };
    for (const Row& r : rows) {
        char out[32];
        EXPECT_EQ(static_cast<int>(r.out.size()), JUXUrlEncodeA(out, 32, r.in.data(), static_cast<int>(r.in.size())));
        EXPECT_EQ(r.out, string(out));
    }
    WCHAR wide[64];
    // The lengths add up as 1 for "a", 3 for the space, 6 for the two bytes of U+00E9, 9 for the
    // three of U+4E2D and 3 for the lone surrogate. That one becomes "?" first, which is then
    // encoded itself as %3F.
    EXPECT_EQ(22, JUXUrlEncodeW(wide, 64, u"a \u00E9\u4E2D\xD800", -1));
    EXPECT_EQ(u"a%20%C3%A9%E4%B8%AD%3F", u16string(wide));
}

TEST(PercentEncoding, DecodesUtf8AndRefusesDisguisedBytes) {
    struct Row {
        u16string in;
        u16string out;
    };
    // Neighbouring percent bytes are judged together as UTF-8, so the complete frame %C0%AF gives
    // one "?", while the cut %E2%82 gives one for each byte.
    const Row rows[] = {
        {u"a+b", u"a b"},
        {u"%41", u"A"},
        {u"%4", u"%4"},  // too short at the end: literal
        {u"x%", u"x%"},
        {u"%zz", u16string(1, u'\0')},  // non-digits count as 0
        {u"%C3%A9%E4%B8%AD", u"\u00E9\u4E2D"},
        {u"%F0%9F%98%80", u"\U0001F600"},
        {u"%C0%AF", u"?"},  // overlong '/'
        {u"%C0%80", u"?"},  // overlong NUL
        {u"%ED%A0%80", u"?"},
        {u"%F4%90%80%80", u"??"},
        {u"%E2%82", u"??"},
        {u"\u00E9\u022F\U0001F600", u"\u00E9\u022F\U0001F600"},  // literal characters stay themselves
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.out, UrlDecode(r.in)) << testing::PrintToString(r.in);
    }
}

TEST(Escape, EscapesControlsQuotesAndAngles) {
    struct Row {
        string raw;
        string escaped;
    };
    // 0x7F and bytes from 0x80 up pass through unescaped, so UTF-8 text stays readable; of the
    // control characters just those below 0x20 are rewritten.
    const Row rows[] = {
        {"\t\"\x01", "\\t\\\"\\x01"},   {"\b\n\v\f\r", "\\b\\n\\v\\f\\r"},
        {"'\\<>", "\\'\\\\\\x3C\\x3E"}, {"\x1F\x7F\xC3\xA9", "\\x1F\x7F\xC3\xA9"},
        {string("\0", 1), "\\x00"},
    };
    for (const Row& r : rows) {
        char out[64];
        EXPECT_EQ(static_cast<int>(r.escaped.size()),
                  JUXEscapeA(out, 64, r.raw.data(), static_cast<int>(r.raw.size())));
        EXPECT_EQ(r.escaped, string(out));
        char back[64];
        // Reading up to the NUL works here because a zero byte was escaped to the text \x00. The
        // result can hold a real NUL again, so the comparison goes by the count n.
        int n = JUXUnescapeA(back, 64, out, -1);
        EXPECT_EQ(r.raw, string(back, static_cast<size_t>(n)));
    }
}

TEST(Escape, UnescapeHandlesShortAndUnknownEscapes) {
    struct Row {
        string escaped;
        string raw;
    };
    const Row rows[] = {
        {"\\x4", "x4"},  // \x without two more characters gives x
        {"\\x41", "A"}, {"\\xzz", string("\0", 1)}, {"\\a\\0", string("\a\0", 2)},
        {"\\q", "q"},   {"end\\", "end\\"},  // a last backslash stays
    };
    for (const Row& r : rows) {
        char out[32];
        int n = JUXUnescapeA(out, 32, r.escaped.c_str(), -1);
        EXPECT_EQ(r.raw, string(out, static_cast<size_t>(n))) << r.escaped;
    }
    // Starts with other text, so the check for a NUL in the first place can fail if nothing is
    // written.
    char out[4] = "xyz";
    EXPECT_EQ(0, JUXUnescapeA(out, 4, nullptr, -1));
    EXPECT_EQ('\0', out[0]);
}

TEST(Hex, EncodesUpperCaseAndNeedsRoomForAll) {
    const BYTE bytes[] = {0x00, 0xAB, 0x7F};
    char out[8];
    // Three bytes need six digits and a NUL, so 7 is the smallest size that succeeds.
    EXPECT_EQ(6, JUXHexEncodeA(bytes, 3, out, 7));
    EXPECT_STREQ("00AB7F", out);
    // Unlike the producers that write a partial prefix, the hexadecimal encoder writes no digits
    // unless all fit. The buffer held the earlier digits, so the empty string also shows that it
    // was terminated again.
    EXPECT_EQ(7, JUXHexEncodeA(bytes, 3, out, 6));
    EXPECT_STREQ("", out);
    WCHAR wide[8];
    EXPECT_EQ(6, JUXHexEncodeW(bytes, 3, wide, 8));
    EXPECT_EQ(u"00AB7F", u16string(wide));
    EXPECT_EQ(7, JUXHexEncodeW(bytes, 3, nullptr, 0));
}

TEST(Hex, DecodesPairsAndCountsPastTheBuffer) {
    struct Row {
        string text;
        std::vector<BYTE> bytes;
    };
    const Row rows[] = {
        {"00abFF", {0x00, 0xAB, 0xFF}},
        {"abc", {0xAB}},  // odd last digit ignored
        {"zz", {0x00}},
        {"", {}},
    };
    for (const Row& r : rows) {
        BYTE out[8] = {};
        // Must stop on a mismatch, because the next check uses the expected count as a range
        // within the 8-byte buffer.
        ASSERT_EQ(static_cast<int>(r.bytes.size()), JUXHexDecode(r.text.c_str(), -1, out, 8));
        EXPECT_EQ(r.bytes, std::vector<BYTE>(out, out + r.bytes.size()));
    }
    BYTE one[1] = {};
    // The count covers all three pairs though just one byte is stored, so a caller has to compare
    // it with its buffer size before using the bytes.
    EXPECT_EQ(3, JUXHexDecode("112233", -1, one, 1));
    EXPECT_EQ(0x11, one[0]);
    EXPECT_EQ(2, JUXHexDecodeW(u"A1b2", -1, nullptr, 0));
    // The literal is in two parts because "\022" would be read as a single octal escape. The given
    // length is 4, yet the NUL in the second place leaves the first pair incomplete and the count
    // at 0.
    EXPECT_EQ(0, JUXHexDecode("1\0"
                              "22",
                              4, nullptr, 0));  // a NUL ends the pairs
    EXPECT_EQ(15, JUXHexDigitValue('f'));
    // The same value as for the digit 0, so a caller cannot detect bad input from it.
    EXPECT_EQ(0, JUXHexDigitValue('g'));
}

TEST(Base64, EncodesGroupsWithPadding) {
    struct Row {
        string bytes;
        string text;
    };
    const Row rows[] = {{"", ""}, {"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"}, {"\xFF\xFE\xFD\xFC", "//79/A=="}};
    for (const Row& r : rows) {
        char out[16];
        EXPECT_EQ(
            static_cast<int>(r.text.size()),
            JUXBase64Encode(out, 16, reinterpret_cast<const BYTE*>(r.bytes.data()), static_cast<int>(r.bytes.size())));
        EXPECT_EQ(r.text, string(out));
        WCHAR wide[16];
        JUXBase64EncodeW(wide, 16, reinterpret_cast<const BYTE*>(r.bytes.data()), static_cast<int>(r.bytes.size()));
        EXPECT_EQ(u16string(r.text.begin(), r.text.end()), u16string(wide));
    }
    char shortBuffer[7];
    // Six bytes make two groups, 8 characters, so the needed size is 9. Size 7 leaves room for 6
    // characters, which holds just the first group.
    EXPECT_EQ(9, JUXBase64Encode(shortBuffer, 7, reinterpret_cast<const BYTE*>("abcdef"), 6));
    EXPECT_STREQ("YWJj", shortBuffer);  // the second group does not fit and is not written in part
}

TEST(Base64, DecodeSkipsLineBreaksBetweenGroupsAndStopsAtTheRest) {
    string longText;
    string expected;
    for (int i = 0; i < 3; ++i) {
        // A line of 76 symbols is 19 groups of 3 bytes, hence 57, and "A" stands for six zero
        // bits.
        longText += string(76, 'A') + "\r\n";
        expected += string(57, '\0');
    }
    struct Row {
        string text;
        string bytes;
    };
    // An unfinished group still yields its complete bytes: two symbols carry 12 bits and give one
    // byte, three carry 18 and give two. So "TW" before a bad symbol decodes to "M".
    const Row rows[] = {
        {"TWFu", "Man"},
        {"TQ==", "M"},
        {"TWE=TWFu", "Ma"},  // padding ends decoding
        {"TW-Fu", "M"},      // an invalid symbol ends it there
        {"TWFu\r\nTWFu", "ManMan"},
        {"TW\r\nFu", "M"},  // a break inside a group ends it
        {" \tTWFu\x80", "Man"},
        {longText, expected},
    };
    for (const Row& r : rows) {
        std::vector<BYTE> out(300);
        int n = JUXBase64Decode(r.text.data(), static_cast<int>(r.text.size()), out.data(), 300);
        EXPECT_EQ(r.bytes, string(out.begin(), out.begin() + n)) << testing::PrintToString(r.text);
    }
    EXPECT_EQ(3, JUXBase64Decode("TWFu", -1, nullptr, 0));
    BYTE wide[4];
    EXPECT_EQ(3, JUXBase64DecodeW(u"TWFu", -1, wide, 4));
    // The low byte of U+0141 is 0x41, the letter "A". Cutting units down to bytes before the
    // lookup would accept it as a symbol.
    EXPECT_EQ(0, JUXBase64DecodeW(u"\u0141WFu", -1, wide, 4));  // no symbol hides in a low byte
}

TEST(Numbers, ParseDecimalWithBlanksSignAndWrap) {
    struct Row {
        const char* text;
        int32_t value;
    };
    // Overflow keeps the low 32 bits: 2147483648 is 2^31 and becomes INT32_MIN, and 4294967297 is
    // 2^32 + 1 and becomes 1.
    const Row rows[] = {
        {"\t+42abc", 42}, {"  -17", -17}, {"2147483648", INT32_MIN}, {"4294967297", 1}, {"x1", 0}, {"", 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.value, JUXStrToIntA(r.text)) << r.text;
        u16string wide(r.text, r.text + strlen(r.text));
        EXPECT_EQ(r.value, JUXStrToIntW(wide.c_str())) << r.text;
    }
    EXPECT_EQ(0, JUXStrToIntA(nullptr));
    EXPECT_EQ(0, JUXParseIntW(nullptr));
    // The magnitude 2^63 is one more than the largest int64_t, so this value must come out right
    // even though its digits alone do not fit.
    EXPECT_EQ(INT64_MIN, JUXStrToInt64W(u"-9223372036854775808"));
    EXPECT_EQ(123456789012345LL, JUXStrToInt64DecW(u" 123456789012345"));
    const char* end = nullptr;
    EXPECT_EQ(-5, JUXStrToInt64DecA(" -5;", &end));
    EXPECT_EQ(';', *end);
}

TEST(Numbers, ParseRadix) {
    struct Row {
        int radix;
        const char* text;
        int32_t value;
        int endOffset;
    };
    // An explicit radix 16 does not skip "0x": it reads the 0 and stops at the "x", at offset 1.
    // The sign in "-12" is accepted with radix 0 because no leading 0 is found and 10 is picked,
    // while radix 16 stops before the sign at offset 0. Radix 1 acts as 2, so "1012" reads 101,
    // which is 5, and stops at the 2.
    const Row rows[] = {
        {0, "0x1f", 31, 4}, {0, "017", 15, 3},   {0, "-12", -12, 3},        {16, "0x1f", 0, 1}, {16, "-1", 0, 0},
        {16, "ff", 255, 2}, {36, "zZ", 1295, 2}, {1, "1012", 5, 3},         {40, "z", 35, 1},   {0, "0", 0, 1},
        {10, " +7 ", 7, 3}, {2, "0b1", 0, 1},    {10, "4294967296", 0, 10},
    };
    for (const Row& r : rows) {
        const char* end = nullptr;
        EXPECT_EQ(r.value, JUXStrToLongA(r.radix, r.text, &end)) << r.radix << " " << r.text;
        EXPECT_EQ(r.endOffset, end - r.text) << r.radix << " " << r.text;
        // Both parsers wrap, so the low 32 bits of the wider result must equal the narrower one,
        // even for 4294967296, where both give 0.
        EXPECT_EQ(r.value, static_cast<int32_t>(JUXStrToInt64A(r.text, r.radix, nullptr))) << r.radix << " " << r.text;
    }
    EXPECT_EQ(0x123456789ALL, JUXStrToInt64A("0x123456789a", 0, nullptr));
}

TEST(Numbers, FormatDecimal) {
    char out[24];
    EXPECT_EQ(1, JUXFormatUIntA(out, 0, 24));
    EXPECT_STREQ("0", out);
    EXPECT_EQ(10, JUXFormatUIntA(out, 4294967295u, 24));
    EXPECT_STREQ("4294967295", out);
    // The digits of INT64_MIN cannot be obtained by negating it as a signed value. The output is
    // 19 digits and the sign.
    EXPECT_EQ(20, JUXFormatInt64A(INT64_MIN, out, 24));
    EXPECT_STREQ("-9223372036854775808", out);
    EXPECT_EQ(20, JUXFormatUInt64A(UINT64_MAX, out, 24));
    EXPECT_STREQ("18446744073709551615", out);
    EXPECT_EQ(5, JUXFormatInt64A(-123, out, 4));  // one short: the sign goes out as its own piece
    // Size 4 leaves room for three characters. The sign takes one, and the three digits, written
    // whole or not at all, do not fit in the other two.
    EXPECT_STREQ("-", out);
    EXPECT_EQ(6, JUXFormatInt64A(-1234, nullptr, 0));
    WCHAR wide[24];
    EXPECT_EQ(3, JUXFormatUIntW(wide, 907, 24));
    EXPECT_EQ(u"907", u16string(wide));
    EXPECT_EQ(2, JUXFormatUInt64W(42, wide, 24));
    EXPECT_EQ(u"42", u16string(wide));
    EXPECT_EQ(3, JUXUInt64ToTextW(100, wide, 24));
    EXPECT_EQ(u"100", u16string(wide));
    // Four digits exceed the room for three, so none are written and the needed size, 5, comes
    // back.
    EXPECT_EQ(5, JUXUInt64ToTextW(1000, wide, 4));
    EXPECT_EQ(u"", u16string(wide));
}

}  // namespace
