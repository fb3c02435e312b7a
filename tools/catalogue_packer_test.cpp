/*
 * Drives the catalogue parser and packer with small sources held in memory. One test looks at the
 * parsed columns. Another unpacks a container with lzf_decompress and compares the result byte for
 * byte with a layout written out by hand. The refusal tests check the line, a part of the message
 * and that the container keeps its old content. The failing compressor is passed in through
 * PackCatalogueWith, so that path needs no special source.
 */
#include "tools/catalogue_packer.h"

#include <gtest/gtest.h>
#include <lzf.h>

#include <string>

namespace vesku::tools {
namespace {

using namespace std::string_literals;

// The source mixes CRLF and LF line ends. The lines "1" and "1 " both stand for an empty text,
// with or without the blank behind the number.
TEST(CataloguePacker, ParsesColumnsEscapesAndVariables) {
    // A doubled backslash here is one backslash in the source, so "\\r\\n" reaches the parser as
    // two escapes, while "\r\n" is a real line end.
    const std::string source =
        "# comment\r\n"
        "@set SITE https://a.example\r\n"
        "@column default\r\n"
        "0 one\\r\\ntwo\r\n"
        "1\r\n"
        "2 back\\\\slash at $(SITE). \"quoted\" “curly” {0} %s\r\n"
        "\r\n"
        "@column HU.hu\r\n"
        "2 harom\r\n"
        "@column de\r\n"
        "0 eins\n"
        "1 \n";
    CatalogueSource parsed;
    PackError error;
    ASSERT_TRUE(ParseCatalogueSource(source, parsed, error)) << error.line << ": " << error.message;
    // Only the escapes and $(SITE) are replaced; quotes, {0} and %s must come through as they
    // stand.
    EXPECT_EQ(
        (std::vector<std::string>{"one\r\ntwo", "", "back\\slash at https://a.example. \"quoted\" “curly” {0} %s"}),
        parsed.defaults);
    EXPECT_EQ((std::vector<std::string>{"HU.hu", "de"}), parsed.languages);
    // HU.hu translates message 2 alone, so the parser has to fill 0 and 1 with empty texts to
    // reach the default column's length of 3.
    EXPECT_EQ((std::vector<std::string>{"", "", "harom"}), parsed.translations[0]);
    EXPECT_EQ((std::vector<std::string>{"eins", "", ""}), parsed.translations[1]);
}

TEST(CataloguePacker, ContainerUnpacksToTheDocumentedLayout) {
    const std::string source = "@column default\n0 a\n1\n2 ccc\n@column hu\n1 B\n";
    std::string container;
    PackError error;
    ASSERT_TRUE(PackCatalogue(source, container, error)) << error.message;

    // The s suffix keeps the NUL bytes, at the first of which a plain literal would end when
    // turned into a std::string. The pieces add up to 34 bytes: 7 for the count and name, 15 for
    // the default column and 12 for hu.
    const std::string expected =
        "\x01\0\0\0"s
        "hu\0"s  // L = 1, its name
        "\0\0\0\0\x03\0\0\0"s
        "a\0"s
        "\0"s
        "ccc\0"s  // default column {0, 3}
        "\0\0\0\0\x03\0\0\0"s
        "\0"s
        "B\0"s
        "\0"s;  // hu column {0, 3}
    ASSERT_GE(container.size(), 4u);
    // Each byte goes through unsigned char because a signed char of 0x80 or more would spread its
    // sign over the higher bits. The top byte is widened first so that the shift by 24 cannot
    // reach an int's sign bit.
    uint32_t stated = static_cast<unsigned char>(container[0]) | static_cast<unsigned char>(container[1]) << 8 |
                      static_cast<unsigned char>(container[2]) << 16 |
                      static_cast<uint32_t>(static_cast<unsigned char>(container[3])) << 24;
    ASSERT_EQ(expected.size(), stated);
    std::string unpacked(stated, '\0');
    // The buffer has exactly the stated size, so a result equal to it shows that the data neither
    // overruns nor falls short of the size in the container.
    ASSERT_EQ(stated, lzf_decompress(container.data() + 4, static_cast<unsigned int>(container.size() - 4),
                                     unpacked.data(), stated));
    EXPECT_EQ(expected, unpacked);
}

// The text is a std::string and not a const char* because one case holds a NUL in the middle.
struct BadSource {
    const char* label;
    std::string text;
    int line;
    const char* reason;  // a part of the message
};

TEST(CataloguePacker, RefusesFaultySourcesNamingTheLine) {
    const BadSource cases[] = {
        {"gap in the numbering", "@column default\n0 a\n2 c\n@column hu\n", 3, "gap"},
        {"duplicate number", "@column default\n0 a\n1 b\n1 b\n@column hu\n", 4, "twice"},
        {"numbering not starting at 0", "@column default\n1 a\n@column hu\n", 2, "gap"},
        {"translation beyond N", "@column default\n0 a\n1 b\n@column hu\n0 A\n2 C\n", 6, "beyond"},
        {"duplicate translation", "@column default\n0 a\n@column hu\n0 A\n0 A\n", 5, "twice"},
        {"invalid UTF-8 (lone continuation)", "@column default\n0 a\n1 \x80\n@column hu\n", 3, "UTF-8"},
        {"invalid UTF-8 (overlong)", "@column default\n0 \xC0\xAF\n@column hu\n", 2, "UTF-8"},
        {"invalid UTF-8 (surrogate)", "@column default\n0 \xED\xA0\x80\n@column hu\n", 2, "UTF-8"},
        {"invalid UTF-8 (cut sequence)", "@column default\n0 \xE2\x80\n@column hu\n", 2, "UTF-8"},
        {"invalid UTF-8 in a comment", "# \xFF\n@column default\n0 a\n@column hu\n", 1, "UTF-8"},
        {"unknown escape", "@column default\n0 a\\tb\n@column hu\n", 2, "unknown escape \\t"},
        {"backslash at the end", "@column default\n0 a\n1 b\\\n@column hu\n", 3, "backslash"},
        {"unknown escape in a translation", "@column default\n0 a\n@column hu\n0 \\x41\n", 4, "unknown escape"},
        {"undefined variable", "@column default\n0 at $(SITE)\n@column hu\n", 2, "$(SITE)"},
        {"unclosed variable", "@set SITE x\n@column default\n0 at $(SITE\n@column hu\n", 3, "unknown variable"},
        {"variable set twice", "@set A x\n@set A y\n", 2, "twice"},
        {"message before any column", "0 a\n", 1, "before"},
        {"first column not default", "@column hu\n0 a\n", 1, "first column"},
        {"language given twice", "@column default\n0 a\n@column hu\n@column hu\n", 4, "twice"},
        {"invalid language name", "@column default\n0 a\n@column h u\n", 3, "language name"},
        {"not a number", "@column default\nzero a\n", 2, "number"},
        {"leading zero", "@column default\n00 a\n", 2, "number"},
        {"unknown directive", "@colum default\n", 1, "directive"},
        {"raw NUL in a text", "@column default\n0 a\0b\n@column hu\n"s, 2, "NUL"},
        {"no language column", "@column default\n0 a\n", 0, "no language"},
        {"no messages", "# nothing\n", 0, "no messages"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A recognisable old value shows that a refused source neither clears nor partly fills the
        // output.
        std::string container = "untouched";
        PackError error;
        EXPECT_FALSE(PackCatalogue(c.text, container, error));
        EXPECT_EQ(c.line, error.line);
        EXPECT_NE(std::string::npos, error.message.find(c.reason)) << error.message;
        EXPECT_EQ("untouched", container);
    }
}

// Returns 0, the value by which a CompressFunction reports failure.
unsigned int FailingCompress(const void*, unsigned int, void*, unsigned int) { return 0; }

TEST(CataloguePacker, FailedCompressionFailsThePack) {
    std::string container = "untouched";
    PackError error;
    // The source itself has no fault, so the refusal can come only from the compressor.
    EXPECT_FALSE(PackCatalogueWith("@column default\n0 a\n@column hu\n", container, error, &FailingCompress));
    EXPECT_EQ(0, error.line) << "the source as a whole";
    EXPECT_NE(std::string::npos, error.message.find("compression failed")) << error.message;
    EXPECT_EQ("untouched", container);
}

}  // namespace
}  // namespace vesku::tools
