/*
 * Exercises the skin XML reader with GoogleTest: parsing, entity decoding, whitespace
 * normalisation, keyword ids and the pre-order walk. Where whole trees are compared,
 * ParseSkinXmlDocument fills a SkinXmlDocument and Dump flattens it into one line, so kinds,
 * order, nesting and values are checked by a single string comparison. Dump does not print keyword
 * ids, so the keyword test follows the node links itself. Normalising and resolving change the
 * parsed tree in place, so those tests first assert that the parse succeeded. The last two tests
 * look only at the returned code, for damaged and for very deeply nested input.
 */
#include "ui/toolkit/skin/skin_xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/toolkit/skin/skin_keywords.h"

namespace JUXGDI {
namespace {

// Declared ahead because Dump and DumpChildren call each other, one level of the tree per round.
std::string Dump(const SkinXmlNode* node);

// Joins the dumps of the direct children in sibling order. A node without children gives an empty
// string, which is why an empty element prints as "a{}".
std::string DumpChildren(const SkinXmlNode* node, const char* separator) {
    std::string out;
    for (const SkinXmlNode* c = node->firstChild; c; c = c->next) {
        if (c != node->firstChild) out += separator;
        out += Dump(c);
    }
    return out;
}

// element{children}, @attribute=value, 'text', !comment, ?instruction, #declaration
std::string Dump(const SkinXmlNode* node) {
    switch (node->kind) {
        case SKINXML_ELEMENT:
            // Attributes are an element's first children, so they lead inside the braces: <a x =
            // '1'y="2"><b/></a> prints as a{@x=1,@y=2,b{}}.
            return node->name + "{" + DumpChildren(node, ",") + "}";
        case SKINXML_ATTRIBUTE:
            return "@" + node->name + "=" + node->value;
        case SKINXML_TEXT:
            return "'" + node->value + "'";
        case SKINXML_COMMENT:
            return "!" + node->value;
        case SKINXML_INSTRUCTION:
            return "?" + node->value;
        case SKINXML_DECLARATION:
            return "#" + node->value;
        // The document node ends up here: it has no mark of its own, and its children are
        // separated by spaces instead of commas. A kept comment " c " therefore shows two spaces
        // before the next node, one from its value and one from the separator.
        default:
            return DumpChildren(node, " ");
    }
}

// One row of the parse table. The text must be NUL-terminated, since the cursor is built from the
// pointer alone, and the tree may be null only when an error is expected.
struct XmlCase {
    const char* text;
    uint32_t keep;
    HRESULT expected;
    const char* tree;  // when expected is S_OK
};

// Equals SkinXmlDocument::kKeepAll: 0x40 comment + 0x20 declaration + 0x10 instruction + 4
// element. Attributes and text have no bit here because they come with their element.
constexpr uint32_t kAll = 0x74;
constexpr uint32_t kElements = 4;

// Several rows are near misses that pin down which code wins. Text followed by a child is a tag
// mismatch, while text after a child is a syntax error. The references 300 and 356 would become 44
// and 100 if cut to one byte, both inside 1 to 127, so they catch a range check made after
// narrowing; the twenty-digit number does the same for 64-bit overflow.
const XmlCase kXmlCases[] = {
    // Empty-element tag and start tag directly followed by its end tag.
    {"<a/>", kAll, S_OK, "a{}"},
    {"<a></a>", kAll, S_OK, "a{}"},
    // Whitespace at position 0, after the root, and a text ending right after the root.
    {" \t\r\n<a/>", kAll, S_OK, "a{}"},
    {"<a/> \r\n\t", kAll, S_OK, "a{}"},
    {"<a><b/></a>", kAll, S_OK, "a{b{}}"},
    {"", kAll, SKINXML_E_EMPTY_DOCUMENT, nullptr},
    {" \n ", kAll, SKINXML_E_EMPTY_DOCUMENT, nullptr},
    // Prologue: comment, instruction and declaration before the root are kept under their bits only.
    {"<!-- c --><?pi x?><!DOCTYPE a><a/>", kAll, S_OK, "! c  ?pi x #DOCTYPE a a{}"},
    {"<!-- c --><?pi x?><!DOCTYPE a><a/>", kElements, S_OK, "a{}"},
    {"<!-- c -->", kAll, SKINXML_E_UNEXPECTED_END, nullptr},
    {"<a/><!-- c -->", kAll, SKINXML_E_TRAILING_CONTENT, nullptr},
    {"<a/><b/>", kAll, SKINXML_E_TRAILING_CONTENT, nullptr},
    {"<a/>x", kAll, SKINXML_E_TRAILING_CONTENT, nullptr},
    {"x<a/>", kAll, SKINXML_E_SYNTAX, nullptr},
    {"<?pi ?x?><a/>", kAll, SKINXML_E_SYNTAX, nullptr},
    {"<!- c --><a/>", kAll, SKINXML_E_SYNTAX, nullptr},
    {"<!-- a -- b --><a/>", kAll, SKINXML_E_SYNTAX, nullptr},
    // Content: whitespace only gives no text; text keeps its spaces; CDATA stays raw.
    {"<a>  \n </a>", kAll, S_OK, "a{}"},
    {"<a> t u </a>", kAll, S_OK, "a{' t u '}"},
    {"<a><![CDATA[<b>&amp;]]></a>", kAll, S_OK, "a{'<b>&amp;'}"},
    {"<a><!--c--><b/></a>", kAll, S_OK, "a{!c,b{}}"},
    {"<a><!--c--><b/></a>", kElements, S_OK, "a{b{}}"},
    {"<a>t<b/></a>", kAll, SKINXML_E_TAG_MISMATCH, nullptr},
    {"<a><b/>t</a>", kAll, SKINXML_E_SYNTAX, nullptr},
    {"<a><!x></a>", kAll, SKINXML_E_SYNTAX, nullptr},
    {"<a><![CDATX[x]]></a>", kAll, SKINXML_E_SYNTAX, nullptr},
    {"<a></b>", kAll, SKINXML_E_TAG_MISMATCH, nullptr},
    {"<a></a >", kAll, S_OK, "a{}"},
    {"<a></a x>", kAll, SKINXML_E_SYNTAX, nullptr},
    {"<1/>", kAll, SKINXML_E_SYNTAX, nullptr},
    {"<a x='1'/ >", kAll, SKINXML_E_SYNTAX, nullptr},
    {"<a !/>", kAll, SKINXML_E_SYNTAX, nullptr},
    // Attributes: "<" in a quoted value, single quotes, no whitespace between attributes.
    {"<a x=\"1<2\"/>", kAll, S_OK, "a{@x=1<2}"},
    {"<a x='say \"hi\"'/>", kAll, S_OK, "a{@x=say \"hi\"}"},
    {"<a x = '1'y=\"2\"><b/></a>", kAll, S_OK, "a{@x=1,@y=2,b{}}"},
    {"<a x/>", kAll, SKINXML_E_SYNTAX, nullptr},
    {"<a x=1/>", kAll, SKINXML_E_SYNTAX, nullptr},
    // Each unterminated construct.
    {"<", kAll, SKINXML_E_UNEXPECTED_END, nullptr},
    {"<a", kAll, SKINXML_E_UNEXPECTED_END, nullptr},
    {"<a x", kAll, SKINXML_E_UNEXPECTED_END, nullptr},
    {"<a x=", kAll, SKINXML_E_UNEXPECTED_END, nullptr},
    {"<a x='1", kAll, SKINXML_E_UNEXPECTED_END, nullptr},
    {"<a/", kAll, SKINXML_E_UNEXPECTED_END, nullptr},
    {"<a>", kAll, SKINXML_E_UNEXPECTED_END, nullptr},
    {"<a>text", kAll, SKINXML_E_UNEXPECTED_END, nullptr},
    {"<a>text<", kAll, SKINXML_E_UNEXPECTED_END, nullptr},
    {"<a></a", kAll, SKINXML_E_UNEXPECTED_END, nullptr},
    {"<a><b>", kAll, SKINXML_E_UNEXPECTED_END, nullptr},
    {"<!-- c", kAll, SKINXML_E_UNEXPECTED_END, nullptr},
    {"<!-- c --", kAll, SKINXML_E_UNEXPECTED_END, nullptr},
    {"<?pi", kAll, SKINXML_E_UNEXPECTED_END, nullptr},
    {"<?pi ?", kAll, SKINXML_E_UNEXPECTED_END, nullptr},
    {"<!DOCTYPE a", kAll, SKINXML_E_UNEXPECTED_END, nullptr},
    {"<a><![CDATA[x]]", kAll, SKINXML_E_UNEXPECTED_END, nullptr},
    {"<a><!", kAll, SKINXML_E_UNEXPECTED_END, nullptr},
    // Entities in values and text.
    {"<a x='&lt;&gt;&amp;&apos;&quot;'/>", kAll, S_OK, "a{@x=<>&'\"}"},
    {"<a>&#65;</a>", kAll, S_OK, "a{'A'}"},
    {"<a>&#x41;&#X6a;</a>", kAll, S_OK, "a{'Aj'}"},
    {"<a>&#00000065;</a>", kAll, S_OK, "a{'A'}"},
    {"<a>&#127;</a>", kAll, S_OK, "a{'\x7f'}"},
    {"<a>&#0;</a>", kAll, SKINXML_E_BAD_CHAR_REF, nullptr},
    {"<a>&#128;</a>", kAll, SKINXML_E_BAD_CHAR_REF, nullptr},
    {"<a>&#200;</a>", kAll, SKINXML_E_BAD_CHAR_REF, nullptr},
    {"<a>&#300;</a>", kAll, SKINXML_E_BAD_CHAR_REF, nullptr},
    {"<a>&#356;</a>", kAll, SKINXML_E_BAD_CHAR_REF, nullptr},
    {"<a>&#x80;</a>", kAll, SKINXML_E_BAD_CHAR_REF, nullptr},
    {"<a>&#99999999999999999999;</a>", kAll, SKINXML_E_BAD_CHAR_REF, nullptr},
    {"<a>&#;</a>", kAll, SKINXML_E_SYNTAX, nullptr},
    {"<a>&#x;</a>", kAll, SKINXML_E_SYNTAX, nullptr},
    {"<a>&#6a;</a>", kAll, SKINXML_E_SYNTAX, nullptr},
    {"<a>&amp</a>", kAll, SKINXML_E_SYNTAX, nullptr},
    {"<a>&;</a>", kAll, SKINXML_E_UNKNOWN_ENTITY, nullptr},
    {"<a>&nbsp;</a>", kAll, SKINXML_E_UNKNOWN_ENTITY, nullptr},
    {"<a>&AMP;</a>", kAll, SKINXML_E_UNKNOWN_ENTITY, nullptr},
    {"<a x='&#300;'/>", kAll, SKINXML_E_BAD_CHAR_REF, nullptr},
};

TEST(SkinXmlReader, ParsesEveryTableCase) {
    for (const XmlCase& c : kXmlCases) {
        SCOPED_TRACE(c.text);
        SkinXmlDocument doc;
        // Has to be set before the parse, because the mask decides which nodes the reader creates.
        doc.keepMask = c.keep;
        SkinXmlCursor cursor(c.text);
        HRESULT hr = ParseSkinXmlDocument(cursor, doc);
        // HRESULT is signed and the error codes have the top bit set, so the casts make a failure
        // print them as positive numbers.
        EXPECT_EQ(static_cast<uint32_t>(hr), static_cast<uint32_t>(c.expected));
        // Both conditions are needed: an error row has a null tree that must not be compared with
        // a string, and a failed parse leaves a partial tree behind.
        if (c.expected == S_OK && hr == S_OK) {
            EXPECT_EQ(Dump(&doc.Root()), c.tree);
        }
    }
}

TEST(SkinXmlReader, StopsAtTheGivenLengthAndAtTheFirstNul) {
    SkinXmlDocument doc;
    const char text[] = "<a/>garbage";
    // Four bytes cover exactly "<a/>". Reading one byte further would meet the "g" and give a
    // trailing content error.
    SkinXmlCursor exact(text, 4);
    EXPECT_EQ(ParseSkinXmlDocument(exact, doc), S_OK);
    const char withNul[] = "<a/>\0garbage";
    // The size is 13 and includes the bytes after the embedded NUL, so here the NUL has to end the
    // text, not the length.
    SkinXmlCursor nul(withNul, sizeof withNul);
    EXPECT_EQ(ParseSkinXmlDocument(nul, doc), S_OK);
    // A null pointer reads as empty even when a non-zero length comes with it.
    SkinXmlCursor none(nullptr, 10);
    EXPECT_EQ(ParseSkinXmlDocument(none, doc), SKINXML_E_EMPTY_DOCUMENT);
}

TEST(SkinXmlReader, NormalisesValuesAfterDecoding) {
    SkinXmlDocument doc;
    SkinXmlCursor cursor("<a x=' a  &amp;\t b '>\n  two\r\n words  </a>");
    ASSERT_EQ(ParseSkinXmlDocument(cursor, doc), S_OK);
    // The parse has already turned "&amp;" into "&" but kept the spacing, so the attribute goes in
    // as " a  &", a tab and " b ", and comes out as "a & b".
    NormalizeXmlWhitespace(doc, SKINXML_ATTRIBUTE | SKINXML_TEXT, nullptr);
    EXPECT_EQ(Dump(&doc.Root()), "a{@x=a & b,'two words'}");
}

TEST(SkinXmlReader, ResolvesKeywordIdsByExactBytes) {
    SkinXmlDocument doc;
    SkinXmlCursor cursor("<skin version='yes'><Skin item='no '/><group name='x'/></skin>");
    ASSERT_EQ(ParseSkinXmlDocument(cursor, doc), S_OK);
    ResolveKeywordIds(doc, SkinKeywordMap::Instance(), SKINXML_ATTRIBUTE | SKINXML_ELEMENT);
    const SkinXmlNode* skin = doc.RootElement();
    EXPECT_EQ(skin->nameId, SkinKw("skin"));
    EXPECT_EQ(skin->firstChild->nameId, SkinKw("version"));
    EXPECT_EQ(skin->firstChild->valueId, SkinKw("yes"));
    // The version attribute is the first child, so its next sibling is the first child element,
    // "Skin". Its capital letter alone keeps it from matching the keyword.
    const SkinXmlNode* upper = skin->firstChild->next;
    EXPECT_EQ(upper->nameId, 0);
    EXPECT_EQ(upper->firstChild->nameId, SkinKw("item"));
    EXPECT_EQ(upper->firstChild->valueId, 0);  // "no " is not "no"
    EXPECT_EQ(upper->next->firstChild->valueId, 0);
}

TEST(SkinXmlReader, WalksInPreOrderByKindMask) {
    SkinXmlDocument doc;
    SkinXmlCursor cursor("<a p='1'><b q='2'><c/></b>t<!--x--></a>");
    // The same document is parsed into again below, so this also checks that nodes left by a
    // failed parse do not leak into the next tree.
    ASSERT_NE(ParseSkinXmlDocument(cursor, doc), S_OK);  // text after a child
    SkinXmlCursor ok("<a p='1'><b q='2'><c/></b><!--x--><d>t</d></a>");
    ASSERT_EQ(ParseSkinXmlDocument(ok, doc), S_OK);
    std::string seen;
    WalkSkinXml(&doc.Root(), SKINXML_ELEMENT | SKINXML_ATTRIBUTE, [&](SkinXmlNode* n) { seen += n->name + " "; });
    EXPECT_EQ(seen, "a p b q c d ");
    seen.clear();
    // Starts at b, the sibling after attribute p. From c the walk climbs back to b, its start, and
    // ends there, so d is not reached although it is a later sibling of b.
    WalkSkinXml(doc.RootElement()->firstChild->next, SKINXML_ELEMENT, [&](SkinXmlNode* n) { seen += n->name; });
    EXPECT_EQ(seen, "bc");  // a subtree walk stays inside its start node
}

// A small text shaped like the skin: every prefix and many single-byte changes of it parse or
// return one of the reader's codes, and never read outside the buffer (ASan checks the reads, the
// copy has no terminating NUL).
TEST(SkinXmlReader, SurvivesEveryTruncationAndByteFlip) {
    const std::string skin =
        "<?xml version=\"1.0\"?>\n<!-- skin -->\n<skin version=\"1.0\">\n"
        " <group name=\"Gen\" comment='x &amp; y'>\n"
        "  <item name=\"Normal\" altItem=\"no\"><colorBk id=\"c1\">#FF00FF</colorBk></item>\n"
        "  <item name=\"Other\"><colorBkRef refID=\"c1\"/><size>0x10</size></item>\n"
        "  <item><string><![CDATA[a<b]]></string><string>&#65;&lt;</string></item>\n"
        " </group>\n</skin>\n";
    const HRESULT codes[] = {S_OK,
                             SKINXML_E_EMPTY_DOCUMENT,
                             SKINXML_E_UNEXPECTED_END,
                             SKINXML_E_TRAILING_CONTENT,
                             SKINXML_E_SYNTAX,
                             SKINXML_E_TAG_MISMATCH,
                             SKINXML_E_UNKNOWN_ENTITY,
                             SKINXML_E_BAD_CHAR_REF};
    // Copies come in as vectors sized to the exact input, so a read past the end leaves the
    // allocation. The out-of-memory code is missing from the accepted list and would fail the
    // test.
    auto parse = [&](const std::vector<char>& bytes) {
        SkinXmlDocument doc;
        SkinXmlCursor cursor(bytes.data(), bytes.size());
        HRESULT hr = ParseSkinXmlDocument(cursor, doc);
        EXPECT_NE(std::find(std::begin(codes), std::end(codes), hr), std::end(codes)) << std::hex << hr;
        return hr;
    };
    EXPECT_EQ(parse(std::vector<char>(skin.begin(), skin.end())), S_OK);
    // Starts with the empty prefix. Only membership in the code list is checked, as some prefixes,
    // such as the one lacking just the final newline, are still complete documents.
    for (size_t n = 0; n < skin.size(); ++n) parse(std::vector<char>(skin.begin(), skin.begin() + n));
    // Markup characters plus boundary bytes: 0 ends the text early, and 0x80 and 0xFF are negative
    // where char is signed, yet must not count as whitespace.
    const unsigned char replacements[] = {0, '<', '>', '/', '&', '"', '\'', '-', '!', '?', ' ', 0x80, 0xFF};
    for (size_t i = 0; i < skin.size(); ++i) {
        for (unsigned char r : replacements) {
            std::vector<char> bytes(skin.begin(), skin.end());
            bytes[i] = static_cast<char>(r);
            parse(bytes);
            // Flips from the original byte, not from the replacement just tried, so each input
            // differs from the skin in one place. The flip swaps letter case ("s" becomes "S"),
            // turns a space into NUL and "<" into 0x1C, which counts as whitespace.
            bytes[i] = static_cast<char>(skin[i] ^ 0x20);
            parse(bytes);
        }
    }
}

TEST(SkinXmlReader, RefusesNestingDeeperThanAnySkin) {
    std::string deep;
    // The tags are never closed, so reading to the end would give the unexpected end code. Getting
    // the out-of-memory code instead shows that the reader gave up on depth before the text ran
    // out.
    for (int i = 0; i < 5000; ++i) deep += "<a>";
    SkinXmlDocument doc;
    SkinXmlCursor cursor(deep.c_str());
    EXPECT_EQ(ParseSkinXmlDocument(cursor, doc), SKINXML_E_OUT_OF_MEMORY);
}

}  // namespace
}  // namespace JUXGDI
