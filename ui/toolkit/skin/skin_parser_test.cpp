/*
 * Drives the keyword tables and the skin parser with short inline skins. Load runs the parse,
 * resolve and index steps in the order the parser needs and stops at the first failure, while the
 * definition test makes the first two calls itself to tell a parse error from a resolve error.
 * Lookup results are compared as text through TextOf, so a missing value and a wrong one both show
 * in the failure message.
 */
#include "ui/toolkit/skin/skin_parser.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ui/toolkit/skin/skin_values.h"

namespace JUXGDI {
namespace {

HRESULT Load(CSkinXmlParser& parser, const std::string& text) {
    HRESULT hr = parser.ParseText(text.c_str(), text.size());
    if (hr != S_OK) return hr;
    hr = parser.ResolveDefinitions();
    if (hr != S_OK) return hr;
    return parser.IndexSkinItems();
}

std::string TextOf(const SkinXmlNode* node) {
    std::string_view text;
    return SkinElementText(node, &text) == S_OK ? std::string(text) : "<none>";
}

// Ids are the list position plus one, which leaves 0 free to mean "not a keyword".
TEST(SkinKeywords, Has171DistinctIdsInListOrder) {
    const SkinKeywordMap& map = SkinKeywordMap::Instance();
    std::set<int32_t> ids;
    for (size_t i = 0; i < kSkinKeywords.size(); ++i) {
        EXPECT_EQ(map.Lookup(kSkinKeywords[i]), static_cast<int32_t>(i + 1)) << kSkinKeywords[i];
        // The set drops repeats, so a size of 171 proves that no two keywords share an id.
        ids.insert(map.Lookup(kSkinKeywords[i]));
    }
    EXPECT_EQ(ids.size(), 171u);
    EXPECT_EQ(map.Lookup("all"), 1);
    EXPECT_EQ(map.Lookup("yes"), 171);
    // Lookup is exact: another letter case, a trailing blank and the empty string are all unknown.
    EXPECT_EQ(map.Lookup("Skin"), 0);
    EXPECT_EQ(map.Lookup("skin "), 0);
    EXPECT_EQ(map.Lookup(""), 0);
}

TEST(SkinKeywords, MapsTheReferenceKeywordsAndStates) {
    int references = 0;
    for (size_t i = 0; i < kSkinKeywords.size(); ++i) {
        int32_t target = SkinReferenceTarget(static_cast<int32_t>(i + 1));
        if (!target) continue;
        ++references;
        // Targets are one-based ids, hence target - 1 for the list position. The check ties each
        // reference keyword to its target by name, as colorBkRef to colorBk.
        EXPECT_EQ(std::string(kSkinKeywords[i]), std::string(kSkinKeywords[target - 1]) + "Ref");
    }
    EXPECT_EQ(references, 23);
    EXPECT_EQ(SkinReferenceTarget(SkinKw("imageRef")), 0);  // a container, not a reference
    EXPECT_EQ(SkinStateSlotOfKeyword(SkinKw("stNormalDefault")), 0);
    EXPECT_EQ(SkinStateSlotOfKeyword(SkinKw("stPushedDefault")), 4);
    EXPECT_EQ(SkinStateSlotOfKeyword(SkinKw("stSelectedPushedDisabled")), 15);
    // The two negative results differ: -1 is for stAuto, a state keyword without a slot of its
    // own, and -2 for a keyword that is no state.
    EXPECT_EQ(SkinStateSlotOfKeyword(SkinKw("stAuto")), -1);
    EXPECT_EQ(SkinStateSlotOfKeyword(SkinKw("yes")), -2);
}

TEST(SkinParser, KeepsElementsOnly) {
    CSkinXmlParser parser;
    EXPECT_EQ(parser.Document().keepMask, 4u);
    // The length 100 exceeds the 60 characters of the text, so the parse has to end at the NUL.
    ASSERT_EQ(parser.ParseText("<!--c--><skin><!--d--><group name='g'><item/></group></skin>", 100), S_OK);
    const SkinXmlNode* skin = parser.Document().RootElement();
    // Both comments precede an element, so a kept comment node would take the firstChild place
    // here or under skin.
    EXPECT_EQ(parser.Document().Root().firstChild, skin);
    EXPECT_EQ(skin->firstChild->name, "group");
}

// The rows cover a reference before its definition, ids that differ only in case, and a duplicate
// id on elements of different kinds: ids share one namespace across kinds.
TEST(SkinParser, FailsDuplicateAndUnresolvedDefinitionsBeforeIndexing) {
    struct Case {
        const char* text;
        HRESULT expected;
    } cases[] = {
        {"<skin><colorBk id='a'>#000000</colorBk><size id='b'>1</size><colorBkRef refID='a'/></skin>", S_OK},
        {"<skin><colorBk id='a'>#000000</colorBk><size id='a'>1</size></skin>", E_FAIL},
        {"<skin><colorBkRef/><colorBk id='a'>#000000</colorBk></skin>", E_FAIL},
        {"<skin><colorBkRef refID='b'/><colorBk id='a'>#000000</colorBk></skin>", E_FAIL},
        {"<skin><colorBkRef refID='A'/><colorBk id='a'>#000000</colorBk></skin>", E_FAIL},
        {"<skin><colorBkRef refID=' a '/><colorBk id='a'>#000000</colorBk></skin>", S_OK},  // normalised
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CSkinXmlParser parser;
        // Parsing must succeed first, so an expected E_FAIL can come only from ResolveDefinitions.
        ASSERT_EQ(parser.ParseText(c.text, std::string(c.text).size()), S_OK);
        EXPECT_EQ(parser.ResolveDefinitions(), c.expected);
    }
}

// The count is of value elements, not items: size and rect in one item give 2, and an item without
// children gives 0 yet succeeds. Elements other than group under the root, or other than item in a
// group, are skipped without an error.
TEST(SkinParser, IndexRefusesMalformedGroupsAndItems) {
    struct Case {
        const char* text;
        HRESULT expected;
        size_t indexed;
    } cases[] = {
        {"<skin><group name='g'><item name='i'><size>1</size><rect/></item></group></skin>", S_OK, 2},
        {"<skin><group name='g'/></skin>", E_FAIL, 0},
        {"<skin><group><item><size>1</size></item></group></skin>", E_FAIL, 0},
        {"<skin><group name=''><item><size>1</size></item></group></skin>", E_FAIL, 0},
        {"<skin><group name='g'><item altItem='maybe'><size>1</size></item></group></skin>", E_FAIL, 0},
        {"<skin><group name='g'><item altItem='yes'><size>1</size></item><other/></group></skin>", S_OK, 1},
        {"<skin><groups/><group name='g'><item/></group></skin>", S_OK, 0},
        {"<notskin><group/></notskin>", S_OK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CSkinXmlParser parser;
        EXPECT_EQ(Load(parser, c.text), c.expected);
        // The size is compared for successful loads only; the 0 in the failing rows is a filler.
        if (c.expected == S_OK) {
            EXPECT_EQ(parser.IndexSize(), c.indexed);
        }
    }
}

// Eight value elements give seven index entries, since the third 'Both' repeats the key of the
// first one's colorBk. The blanks around #000004 and the unnamed item are there for the
// normalising and empty-name rows.
const char kItems[] =
    "<skin version='1.0'>"
    " <group name='Gen'>"
    "  <item name='Both'><colorBk>#000001</colorBk><size>1</size></item>"
    "  <item name='Both' altItem='yes'><colorBk>#000002</colorBk></item>"
    "  <item name='Both'><colorBk>#000003</colorBk></item>"
    "  <item name='NormalOnly' altItem='no'><colorBk> #000004 </colorBk></item>"
    "  <item name='AltOnly' altItem='yes'><colorBk>#000005</colorBk></item>"
    "  <item><colorBk id='unnamed'>#000006</colorBk></item>"
    "  <item name='Ref'><colorBkRef refID='unnamed'/></item>"
    " </group>"
    "</skin>";

// The 'Ref' rows show the path of a reference: it is indexed as colorBk and returns the element
// with id 'unnamed', so #000006 comes back, while asking for colorBkRef finds nothing. Group names
// are case-sensitive, and an empty item name is valid where an empty group name is not.
TEST(SkinParser, FindSkinItemByVariantWithReferences) {
    struct Case {
        int variant;
        const char* group;
        const char* item;
        int32_t keyword;
        const char* text;  // "<none>" when nothing is found
    } cases[] = {
        {0, "Gen", "Both", SkinKw("colorBk"), "#000001"},  // the first normal item wins
        {1, "Gen", "Both", SkinKw("colorBk"), "#000002"},
        {1, "Gen", "Both", SkinKw("size"), "1"},  // not in the alt item: the normal one
        {0, "Gen", "NormalOnly", SkinKw("colorBk"), "#000004"},
        {1, "Gen", "NormalOnly", SkinKw("colorBk"), "#000004"},
        {0, "Gen", "AltOnly", SkinKw("colorBk"), "<none>"},
        {1, "Gen", "AltOnly", SkinKw("colorBk"), "#000005"},
        {0, "Gen", "", SkinKw("colorBk"), "#000006"},
        {0, "Gen", "Ref", SkinKw("colorBk"), "#000006"},
        {1, "Gen", "Ref", SkinKw("colorBk"), "#000006"},
        {0, "Gen", "Ref", SkinKw("colorBkRef"), "<none>"},
        {0, "Gen", "Both", SkinKw("rect"), "<none>"},
        {0, "gen", "Both", SkinKw("colorBk"), "<none>"},
        {0, nullptr, "Both", SkinKw("colorBk"), "<none>"},
        {0, "", "Both", SkinKw("colorBk"), "<none>"},
        {0, "Gen", nullptr, SkinKw("colorBk"), "<none>"},
    };
    // One loaded parser serves all rows, because the variant is read at lookup and not while
    // indexing.
    CSkinXmlParser parser;
    ASSERT_EQ(Load(parser, kItems), S_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.variant) + " " + (c.item ? c.item : "(null)"));
        parser.SetVariant(c.variant);
        EXPECT_EQ(TextOf(parser.FindSkinItem(c.group, c.item, c.keyword)), c.text);
    }
}

}  // namespace
}  // namespace JUXGDI
