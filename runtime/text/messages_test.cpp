/*
 * Builds small catalogues in memory, packs them the way the loader expects and checks what can be
 * read back. Data runs from a Catalogue through Unpacked, which lays out the bytes, and Container,
 * which compresses them behind a size, into CLocMessages::Parse, and returns through GetText. The
 * damage tests alter bytes before or after compression, so that both the unpacking and the decoder
 * behind it are reached. Allocation checks share one global peak, which must be reset just before
 * the call being measured.
 */
#include "runtime/text/messages.h"

#include <gtest/gtest.h>
#include <lzf.h>

#include <optional>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocation hooks (g++ ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                                         void (*onFree)(const volatile void*));
#endif

namespace {

// A catalogue as the packer lays it out: columns[i] belongs to names[i] and has one text per default.
struct Catalogue {
    std::vector<std::string> names;
    // The number of defaults is written as the count of every column, so a column of another
    // length would shift whatever follows it.
    std::vector<std::string> defaults;
    // An empty string means that the column leaves that message to the default.
    std::vector<std::vector<std::string>> columns;
};

// Writes the low byte first whatever the host's byte order, as the parser reads it: 0x01020304
// becomes 04 03 02 01.
void PutU32(std::string& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// The order is the language count, the names, the default column, then the language columns in the
// order of their names. The parser has no offsets to go by, so each part must end exactly where
// the next begins.
std::string Unpacked(const Catalogue& c) {
    std::string out;
    PutU32(out, static_cast<uint32_t>(c.names.size()));
    // The NUL is added as a char because appending the literal "\0" would add nothing.
    for (const auto& name : c.names) out += name + '\0';
    auto column = [&](const std::vector<std::string>& texts) {
        // The parser skips this first field in every column. The count after it is read in the
        // default column and skipped in the others.
        PutU32(out, 0);
        PutU32(out, static_cast<uint32_t>(c.defaults.size()));
        for (const auto& text : texts) out += text + '\0';
    };
    column(c.defaults);
    for (const auto& texts : c.columns) column(texts);
    return out;
}

// The resource container: the stated size (the real one unless given), then the LZF data.
std::string Container(const std::string& unpacked, std::optional<uint32_t> stated = std::nullopt) {
    // LZF can make data that does not compress slightly larger, so the buffer exceeds the input:
    // 64 bytes get 64 + 4 + 64 = 132.
    std::string packed(unpacked.size() + unpacked.size() / 16 + 64, '\0');
    unsigned int size = lzf_compress(unpacked.data(), static_cast<unsigned int>(unpacked.size()), packed.data(),
                                     static_cast<unsigned int>(packed.size()));
    // lzf_compress returns 0 when the result does not fit, but also for empty input, which the
    // layout cut at length 0 passes in.
    EXPECT_TRUE(size != 0 || unpacked.empty());
    std::string out;
    // A stated size that differs from the real one leaves the compressed data intact, so the size
    // check is tested on its own.
    PutU32(out, stated.value_or(static_cast<uint32_t>(unpacked.size())));
    return out + packed.substr(0, size);
}

bool Parse(CLocMessages& messages, const std::string& container, const WCHAR* a = u"", const WCHAR* b = u"",
           const WCHAR* c = u"") {
    return messages.Parse(container.data(), container.size(), a, b, c);
}

std::u16string Text(CLocMessages& messages, uint32_t number) { return messages.GetText(number).CStr(); }

std::vector<std::u16string> Texts(CLocMessages& messages, uint32_t count) {
    std::vector<std::u16string> texts;
    for (uint32_t n = 0; n < count; ++n) texts.push_back(Text(messages, n));
    return texts;
}

// An empty text cannot be told from a missing one, so this proves something only for catalogues
// whose default texts are not empty. Callers pass a probe above the count they loaded.
bool IsEmptyCatalogue(CLocMessages& messages, uint32_t probe) {
    for (uint32_t n = 0; n < probe; ++n) {
        if (!messages.GetText(n).IsEmpty()) return false;
    }
    return true;
}

// Three messages; the "hu" column translates only message 1, as the real catalogue does with 114.
Catalogue HungarianLike() { return {{"hu"}, {"zero", "Vesku", "“two”\r\nlines"}, {{"", "Vesku (hu)", ""}}}; }

TEST(CatalogueParse, UserLanguageChoosesItsColumn) {
    struct Case {
        const WCHAR* language;
        std::vector<std::u16string> expected;
    };
    // "HU" finds the "hu" column because case is ignored. "en-gb" matches no column, while the
    // empty and null selectors yield no candidates; all three end at the defaults.
    const Case cases[] = {
        {u"hu", {u"zero", u"Vesku (hu)", u"“two”\r\nlines"}}, {u"HU", {u"zero", u"Vesku (hu)", u"“two”\r\nlines"}},
        {u"en-gb", {u"zero", u"Vesku", u"“two”\r\nlines"}},   {u"", {u"zero", u"Vesku", u"“two”\r\nlines"}},
        {nullptr, {u"zero", u"Vesku", u"“two”\r\nlines"}},
    };
    for (const auto& c : cases) {
        CLocMessages messages;
        ASSERT_TRUE(Parse(messages, Container(Unpacked(HungarianLike())), c.language));
        EXPECT_EQ(c.expected, Texts(messages, 3));
        EXPECT_TRUE(messages.GetText(3).IsEmpty());
    }
}

// Columns named after every candidate, in upper case and reverse order; column j translates messages
// 0..j with its own name, so message k shows which candidate won it.
Catalogue EveryCandidate() {
    // This is the parser's priority order, and the index serves as the rank in the loops below.
    const std::vector<std::string> candidates = {"C.B.A", "C.B", "C.A", "C", "B.A", "B", "A"};
    Catalogue catalogue;
    for (int k = 0; k < 8; ++k) catalogue.defaults.push_back("d" + std::to_string(k));
    // The lowest priority comes first in the layout, so a parser that went by column position
    // instead of rank would give wrong texts.
    for (int j = 6; j >= 0; --j) {
        catalogue.names.push_back(candidates[j]);
        std::vector<std::string> column(8);
        // "C.B.A" translates message 0 alone and "A" translates 0 to 6. No column translates
        // message 7, so it stays "d7".
        for (int k = 0; k <= j; ++k) column[k] = candidates[j];
        catalogue.columns.push_back(column);
    }
    return catalogue;
}

TEST(CatalogueParse, SelectorsChooseColumnsInPriorityOrder) {
    struct Case {
        const WCHAR *a, *b, *c;
        std::vector<std::u16string> expected;
    };
    // With a and b set, the candidates are B.A, B and A, of ranks 4, 5 and 6. Messages 0 to 4 come
    // from B.A, 5 from B, 6 from A and 7 from the default.
    const Case cases[] = {
        {u"a", u"b", u"c", {u"C.B.A", u"C.B", u"C.A", u"C", u"B.A", u"B", u"A", u"d7"}},
        {u"a", u"", u"", {u"A", u"A", u"A", u"A", u"A", u"A", u"A", u"d7"}},
        {u"a", u"b", u"", {u"B.A", u"B.A", u"B.A", u"B.A", u"B.A", u"B", u"A", u"d7"}},
        {u"", u"b", u"c", {u"C.B", u"C.B", u"C", u"C", u"B", u"B", u"d6", u"d7"}},
        {u"a", nullptr, u"c", {u"C.A", u"C.A", u"C.A", u"C", u"A", u"A", u"A", u"d7"}},
        {u"x", u"y", u"z", {u"d0", u"d1", u"d2", u"d3", u"d4", u"d5", u"d6", u"d7"}},
    };
    for (const auto& c : cases) {
        CLocMessages messages;
        ASSERT_TRUE(Parse(messages, Container(Unpacked(EveryCandidate())), c.a, c.b, c.c));
        EXPECT_EQ(c.expected, Texts(messages, 8));
    }
}

TEST(CatalogueParse, LanguageAndRegionSelectorsPreferTheJoinedName) {
    // A = hu, B = HU: the candidates are HU.hu, HU and hu; "hu" matches the first column equal to it
    // without regard to case, which is the "Hu" column again.
    Catalogue catalogue{{"xx", "hu.HU", "Hu"},
                        {"d0", "d1", "d2", "d3"},
                        {{"xx", "xx", "xx", "xx"}, {"", "joined", "", ""}, {"", "plain", "plain", ""}}};
    CLocMessages messages;
    ASSERT_TRUE(Parse(messages, Container(Unpacked(catalogue)), u"hu", u"HU"));
    // Message 1 is translated by both matching columns and goes to the joined name; message 2
    // falls through to "plain". Messages 0 and 3 are empty in both and keep their defaults, and
    // "xx" must not appear.
    EXPECT_EQ((std::vector<std::u16string>{u"d0", u"joined", u"plain", u"d3"}), Texts(messages, 4));
}

TEST(CatalogueParse, RefusedDataLeavesTheCatalogueEmpty) {
    Catalogue noLanguage{{}, {"kept?", "no"}, {}};
    Catalogue damagedName = HungarianLike();
    std::string unterminated = Unpacked(damagedName);
    unterminated.resize(unterminated.size() - 1);  // the last text loses its NUL
    const std::string good = Container(Unpacked(HungarianLike()));
    // The uncompressed layout, from which containers with a wrong stated size are made.
    const std::string realSize = Unpacked(HungarianLike());
    struct Case {
        const char* label;
        std::string data;
    };
    // The layout is 64 bytes long. A stated size of 63 leaves the decompressor too little room,
    // and with 65 it yields 64 bytes, which is not the stated size.
    const Case cases[] = {
        {"no bytes", ""},
        {"shorter than the stated size field", good.substr(0, 3)},
        {"no language (L = 0) though a default column follows", Container(Unpacked(noLanguage))},
        {"stated size one short", Container(realSize, static_cast<uint32_t>(realSize.size() - 1))},
        {"stated size one long", Container(realSize, static_cast<uint32_t>(realSize.size() + 1))},
        {"stated size zero", Container(realSize, 0)},
        {"stated size above the cap", Container(realSize, kJUXMaxCatalogueSize + 1)},
        {"last text without its NUL", Container(unterminated)},
        {"compressed bytes cut", good.substr(0, good.size() - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CLocMessages messages;
        // A good catalogue is loaded first, so the refusal must also drop the old texts; on a
        // fresh object the emptiness check would prove little.
        ASSERT_TRUE(Parse(messages, good));
        EXPECT_FALSE(Parse(messages, c.data, u"hu"));
        EXPECT_TRUE(IsEmptyCatalogue(messages, 4));
    }
    CLocMessages messages;
    // The size is plausible here, so the null pointer itself must be what gets refused.
    EXPECT_FALSE(messages.Parse(nullptr, 100, u"hu", u"", u""));
}

TEST(CatalogueParse, ReloadReplacesEverything) {
    CLocMessages messages;
    ASSERT_TRUE(Parse(messages, Container(Unpacked(HungarianLike())), u"hu"));
    // The new catalogue has one message, so message 1 would still be readable if loading merged
    // instead of replacing. No selector is given, hence "eins" and not "ein".
    ASSERT_TRUE(Parse(messages, Container(Unpacked({{"de"}, {"eins"}, {{"ein"}}}))));
    EXPECT_EQ(u"eins", Text(messages, 0));
    EXPECT_TRUE(messages.GetText(1).IsEmpty()) << "numbers beyond the new count read as empty";
    messages.Clear();
    EXPECT_TRUE(messages.GetText(0).IsEmpty());
}

TEST(CatalogueParse, NumbersAtOrBeyondTheCountGiveTheSharedEmptyText) {
    CLocMessages messages;
    EXPECT_TRUE(messages.GetText(0).IsEmpty()) << "never loaded";
    ASSERT_TRUE(Parse(messages, Container(Unpacked(HungarianLike()))));
    // The count is 3, so 3 is the first number outside. UINT32_MAX would become -1 and pass a
    // signed comparison with the count.
    for (uint32_t number : {3u, 4u, 1000u, UINT32_MAX}) {
        TJUXStringW text = messages.GetText(number);
        EXPECT_TRUE(text.IsEmpty());
        // Being empty is not enough: the result must share the block of the common empty string.
        EXPECT_TRUE(text.SharesBlockWith(TJUXStringW::EmptyString())) << number;
    }
}

// Checks one damaged input: it may parse, or be refused with nothing left behind. ASan catches any
// read outside the buffers.
void ExpectParsedOrEmpty(const std::string& data, const char* what, size_t index) {
    CLocMessages messages;
    // A successful parse is not examined further, since a flip inside a letter leaves a valid
    // layout with a different text.
    if (!Parse(messages, data, u"hu")) {
        EXPECT_TRUE(IsEmptyCatalogue(messages, 5)) << what << " " << index;
    }
}

TEST(CatalogueDamage, EveryTruncationAndByteFlipParsesOrLeavesNothing) {
    const std::string unpacked = Unpacked(HungarianLike());
    const std::string container = Container(unpacked);
    for (size_t length = 0; length < container.size(); ++length) {
        ExpectParsedOrEmpty(container.substr(0, length), "container cut at", length);
    }
    // Damage inside the unpacked layout, recompressed with a matching size: reaches the reader itself.
    for (size_t length = 0; length < unpacked.size(); ++length) {
        // Container states the shortened length, so the size check passes and the cut is met by
        // the decoder.
        ExpectParsedOrEmpty(Container(unpacked.substr(0, length)), "layout cut at", length);
    }
    // Any of these masks turns a NUL into another byte, so neighbouring texts run together. 0x80
    // also takes ASCII letters out of ASCII, such as 'h' from 0x68 to 0xE8, which feeds bad
    // sequences to the UTF-8 conversion.
    for (uint8_t mask : {0x01, 0x10, 0x80, 0xFF}) {
        for (size_t i = 0; i < container.size(); ++i) {
            std::string flipped = container;
            flipped[i] = static_cast<char>(flipped[i] ^ mask);
            ExpectParsedOrEmpty(flipped, "container byte flipped", i);
        }
        for (size_t i = 0; i < unpacked.size(); ++i) {
            std::string flipped = unpacked;
            flipped[i] = static_cast<char>(flipped[i] ^ mask);
            ExpectParsedOrEmpty(Container(flipped), "layout byte flipped", i);
        }
    }
}

// The largest allocation since the last reset, seen through the sanitizer's hooks; without them
// (a build without ASan) it stays 0 and the checks on it pass vacuously.
size_t g_largestAllocation = 0;
#if defined(__SANITIZE_ADDRESS__)
// Runs inside the allocator, so it must not allocate, or it would call itself. The peak is a plain
// variable because the tests that measure it use one thread.
void RecordAllocation(const volatile void*, size_t size) {
    if (size > g_largestAllocation) g_largestAllocation = size;
}
// The sanitizer installs the two hooks as a pair, so a function for frees is needed even though
// they are not counted.
void IgnoreFree(const volatile void*) {}
#endif

void ResetLargestAllocation() {
#if defined(__SANITIZE_ADDRESS__)
    // The static installs the hooks once per process. Installing on each call would use up the
    // sanitizer's fixed number of slots.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(RecordAllocation, IgnoreFree) != 0;
    ASSERT_TRUE(installed);
#endif
    // Reset last, so that nothing allocated while installing the hooks counts.
    g_largestAllocation = 0;
}

TEST(CatalogueDamage, CountsBeyondTheBytesAreRefused) {
    // L and N are overwritten in a valid layout with values the remaining bytes cannot hold.
    const std::string unpacked = Unpacked(HungarianLike());
    const size_t countOffset = 4 + 3 + 4;  // L, "hu\0", reserved
    struct Case {
        const char* label;
        size_t offset;
        uint32_t value;
    };
    // With L = 2 the first size check passes. The second name is then read as empty from the
    // reserved field, and the count is taken one byte late as 0x7A000000, which is refused. N = 4
    // also passes its check, but the language column then runs out of bytes. N = 0x80000000 times
    // 2 would be 0 in 32 bits, so the product must be formed in 64.
    const Case cases[] = {
        {"L huge", 0, 0xFFFFFFFFu},
        {"L one more than the names", 0, 2},
        {"L in the millions", 0, 1u << 20},
        {"N huge", countOffset, 0xFFFFFFFFu},
        {"N one more than the texts", countOffset, 4},
        {"N such that N * (L + 1) wraps 32 bits", countOffset, 0x80000000u},
        {"N in the millions", countOffset, 4u << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string damaged = unpacked;
        for (int k = 0; k < 4; ++k) damaged[c.offset + k] = static_cast<char>((c.value >> (8 * k)) & 0xFF);
        const std::string container = Container(damaged);
        CLocMessages messages;
        // The input is built before the reset, so the peak belongs to Parse.
        ResetLargestAllocation();
        EXPECT_FALSE(Parse(messages, container, u"hu"));
        // The layout is 64 bytes, so a peak near 1 MiB could only come from trusting a damaged
        // count.
        EXPECT_LT(g_largestAllocation, size_t{1} << 20) << "nothing is sized by a count the bytes cannot hold";
        EXPECT_TRUE(IsEmptyCatalogue(messages, 4));
    }
}

TEST(CatalogueDamage, HugeStatedSizeIsRefusedBeforeAllocating) {
#if !defined(__SANITIZE_ADDRESS__)
    // Skipping leaves the test here. Without the hooks the peak would stay 0 and the last check,
    // which needs at least the unpacked size, would fail.
    GTEST_SKIP() << "allocation hooks need the sanitizer build";
#endif
    const std::string unpacked = Unpacked(HungarianLike());
    const std::string huge = Container(unpacked, 0xFFFFFFF0u);
    const std::string good = Container(unpacked);
    CLocMessages messages;
    ResetLargestAllocation();
    EXPECT_FALSE(Parse(messages, huge, u"hu"));
    EXPECT_LT(g_largestAllocation, size_t{1} << 20);
    // The hook does see the parser's allocations: a good catalogue allocates its unpacked size.
    ResetLargestAllocation();
    ASSERT_TRUE(Parse(messages, good, u"hu"));
    EXPECT_GE(g_largestAllocation, unpacked.size());
}

}  // namespace
