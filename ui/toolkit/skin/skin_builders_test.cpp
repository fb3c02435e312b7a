// The builders on tiny skins over a fixture module of PNGs written by the test.
#include "ui/toolkit/skin/skin_builders.h"

#include <gtest/gtest.h>

#include "ui/toolkit/skin/skin_builders_test_support.h"

namespace JUXGDI {
namespace {

using test::ParsedSkin;
using test::SkinFiles;
using test::SkinText;

// Fixture of the builder tests. Each Item call parses a new skin and puts it in skin_, so a node
// returned by an earlier call belongs to a skin that the fixture no longer holds.
class SkinBuilders : public testing::Test {
protected:
    // Members are initialised in declaration order, so files_ must stay declared before source_,
    // which takes its module. The module is still empty here; each test adds the files it needs
    // before a builder opens them.
    SkinBuilders() : source_(files_.Module()) {}
    // Parses one item "I" holding `values`; the value element of `keyword` in it.
    const SkinXmlNode* Item(const std::string& values, int32_t keyword, const std::string& before = "") {
        // `before` lands in the same group ahead of "I", which is how a test supplies items for
        // "I" to refer to. ParsedSkin gives null when parsing, resolving or indexing fails, and
        // Item passes that on as a null node.
        skin_ = ParsedSkin(SkinText(before + "<item name=\"I\">" + values + "</item>"), &source_);
        if (!skin_) return nullptr;
        // "G" is the group name that SkinText writes, so the two must change together.
        return skin_->FindSkinItem("G", "I", keyword);
    }
    SkinFiles files_;
    CSkinDataDllSource source_;
    SkinPtr<CSkinData> skin_;
};

// Runs one table of scalar elements through four builders, with values on both sides of the range
// limits: 0x7FFFFFFF is the largest size accepted and 0x80000000 already fails.
TEST_F(SkinBuilders, ScalarKindsTakeTheirSyntaxAndRange) {
    struct Case {
        const char* xml;
        HRESULT hr;
        // Wide enough for both result types, so INT32_MIN and 0xFFFFFFFF can stand in one table
        // without wrapping.
        int64_t value;
    };
    // Colours come back as 0xAARRGGBB. RGB( 120, 128, 154 ) gives 0x78, 0x80 and 0x9A with full
    // alpha, so 0xFF78809A; in the eight-digit form the last pair is the alpha, so #11223380
    // becomes 0x80112233. The last row shows that a colorTextRef may point at a colorBk element.
    const Case cases[] = {
        {"<size>0x7FFFFFFF</size>", S_OK, 0x7FFFFFFF},
        {"<size>0x80000000</size>", E_FAIL, 0},
        {"<size>-1</size>", E_FAIL, 0},
        {"<size/>", E_FAIL, 0},
        {"<integer>-2147483648</integer>", S_OK, INT32_MIN},
        {"<integer>2147483648</integer>", E_FAIL, 0},
        {"<unsignedInteger>0xFFFFFFFF</unsignedInteger>", S_OK, 0xFFFFFFFF},
        {"<unsignedInteger>x1F</unsignedInteger>", S_OK, 0x1F},
        {"<unsignedInteger>4294967296</unsignedInteger>", E_FAIL, 0},
        {"<colorBk>RGB( 120, 128, 154 )</colorBk>", S_OK, 0xFF78809A},
        {"<colorText>#11223380</colorText>", S_OK, 0x80112233},
        {"<colorFrame>red</colorFrame>", E_FAIL, 0},
        {"<colorBk id=\"c\">#010203</colorBk><colorTextRef refID=\"c\" />", S_OK, 0xFF010203},
    };
    for (const Case& c : cases) {
        std::string xml = c.xml;
        // The keyword to look up is derived from the text of the case. The refID test must come
        // before the <colorBk test: the reference case also starts with <colorBk, but the element
        // wanted from it is the colorTextRef, found under colorText.
        int32_t kw = xml.find("<size") == 0                   ? SkinKw("size")
                     : xml.find("<integer") == 0              ? SkinKw("integer")
                     : xml.find("<unsignedInteger") == 0      ? SkinKw("unsignedInteger")
                     : xml.find("refID") != std::string::npos ? SkinKw("colorText")
                     : xml.find("<colorBk") == 0              ? SkinKw("colorBk")
                     : xml.find("<colorText") == 0            ? SkinKw("colorText")
                                                              : SkinKw("colorFrame");
        const SkinXmlNode* e = Item(xml, kw);
        // The failing cases must be found too. This shows that their E_FAIL comes from the builder
        // and not from a text that did not parse.
        ASSERT_NE(nullptr, e) << xml;
        int64_t got = 0;
        HRESULT hr;
        // Sizes and integers are built into an int32_t, the other kinds into a uint32_t. Widening
        // from the matching type keeps -2147483648 negative and 0xFFFFFFFF positive in `got`.
        if (kw == SkinKw("size") || kw == SkinKw("integer")) {
            int32_t v = 0;
            hr = kw == SkinKw("size") ? BuildSkinSize(*skin_, e, &v) : BuildSkinInteger(*skin_, e, &v);
            got = v;
        } else {
            uint32_t v = 0;
            hr = kw == SkinKw("unsignedInteger") ? BuildSkinUnsigned(*skin_, e, &v) : BuildSkinColor(*skin_, e, &v);
            got = v;
        }
        EXPECT_EQ(c.hr, hr) << xml;
        // The output is compared on success alone; the test demands nothing of it after a failure.
        if (hr == S_OK) {
            EXPECT_EQ(c.value, got) << xml;
        }
    }
}

// Two references name each other, a to b and b to a, so following them never reaches a value. The
// builder has to report this as E_FAIL, and FollowSkinReference as null; a walk without an end
// condition would hang the test here.
TEST_F(SkinBuilders, AReferenceCycleFailsInsteadOfLooping) {
    const SkinXmlNode* e =
        Item("<colorBkRef id=\"a\" refID=\"b\"/><colorBkRef id=\"b\" refID=\"a\"/>", SkinKw("colorBk"));
    // The cycle does not stop the skin from being parsed, resolved and indexed. It is found when a
    // reference is followed, which is why the builder must handle it.
    ASSERT_NE(nullptr, e);
    uint32_t color = 0;
    EXPECT_EQ(E_FAIL, BuildSkinColor(*skin_, e, &color));
    EXPECT_EQ(nullptr, FollowSkinReference(e));
}

TEST_F(SkinBuilders, RectsMulDivsAndStrings) {
    // Starts with nonzero edges, so the comparison with SkinRect{} below would notice an edge that
    // the builder left untouched.
    SkinRect r{9, 9, 9, 9};
    ASSERT_EQ(S_OK, BuildSkinRect(*skin_, Item("<rect/>", SkinKw("rect")), &r));
    EXPECT_EQ(SkinRect{}, r);  // no attributes: the empty rectangle
    ASSERT_EQ(S_OK,
              BuildSkinRect(*skin_, Item("<rect left=\"1\" top=\"2\" right=\"3\" bottom=\"4\"/>", SkinKw("rect")), &r));
    EXPECT_EQ((SkinRect{1, 2, 3, 4}), r);
    // A negative edge is an error and is not clamped to 0.
    EXPECT_EQ(E_FAIL, BuildSkinRect(*skin_, Item("<rect left=\"-1\"/>", SkinKw("rect")), &r));

    SkinMulDiv md;
    EXPECT_EQ(S_OK, BuildSkinMulDiv(*skin_, Item("<mulDiv mul=\"2\" div=\"3\"/>", SkinKw("mulDiv")), &md));
    EXPECT_EQ(2, md.mul);
    EXPECT_EQ(3, md.div);
    // Both attributes are required, a mul of 0 is refused, and 32768, one more than a signed
    // 16-bit number can hold, is out of range.
    for (const char* bad : {"<mulDiv mul=\"2\"/>", "<mulDiv div=\"2\"/>", "<mulDiv mul=\"0\" div=\"1\"/>",
                            "<mulDiv mul=\"32768\" div=\"1\"/>"})
        EXPECT_EQ(E_FAIL, BuildSkinMulDiv(*skin_, Item(bad, SkinKw("mulDiv")), &md)) << bad;

    std::u16string s = u"x";
    // The bytes are UTF-8 and the result is UTF-16: C3 BC becomes U+00FC and C3 9F becomes U+00DF,
    // so six bytes of text give four characters.
    EXPECT_EQ(S_OK, BuildSkinString(*skin_, Item("<string>Gr\xC3\xBC\xC3\x9F</string>", SkinKw("string")), &s));
    EXPECT_EQ(u"Gr\u00FC\u00DF", s);
    // A string element without text is an error and not an empty string.
    EXPECT_EQ(E_FAIL, BuildSkinString(*skin_, Item("<string/>", SkinKw("string")), &s));
}

TEST_F(SkinBuilders, FontsMapWeightsFlagsFaceAndSize) {
    SkinPtr<SkinGdiObject> font;
    // The face name is reached through a stringRef into item "F", which is passed as `before`, so
    // this also covers a reference that leaves the item.
    const SkinXmlNode* e = Item(
        "<font weight=\"fw_semibold\" italic=\"yes\" sizeInPixels=\"no\"><fontFaceName><stringRef refID=\"face\"/>"
        "</fontFaceName><size>13</size></font>",
        SkinKw("font"), "<item name=\"F\"><string id=\"face\">DejaVu Sans</string></item>");
    ASSERT_EQ(S_OK, BuildSkinFont(*skin_, e, &font));
    ASSERT_TRUE(font);
    EXPECT_EQ(u"DejaVu Sans", font->desc.faceName);
    EXPECT_EQ(600, font->desc.weight);
    EXPECT_EQ(13, font->desc.size);
    EXPECT_TRUE(font->desc.italic);
    // The description alone is not enough: the font object itself must have been created, which is
    // also what Filled in skin_data.cpp looks at.
    EXPECT_NE(nullptr, font->font);
    // Near misses of the accepted syntax: weights need a name like fw_semibold, flags take yes and
    // no but not true, and both 0 and 65535 are refused as sizes.
    for (const char* bad : {"<font weight=\"bold\"/>", "<font italic=\"true\"/>", "<font><size>0</size></font>",
                            "<font><size>65535</size></font>"})
        EXPECT_EQ(E_FAIL, BuildSkinFont(*skin_, Item(bad, SkinKw("font")), &font)) << bad;
    // A fontFaceName without a string is skipped: the default face.
    ASSERT_EQ(S_OK, BuildSkinFont(*skin_, Item("<font><fontFaceName/></font>", SkinKw("font")), &font));
    // `font` held DejaVu Sans after the first build, so this also shows that a successful build
    // replaces the earlier object.
    EXPECT_EQ(u"Times New Roman", font->desc.faceName);
}

// Four names in a button list make 32 cells, that is 8 for each name. Two files share them evenly,
// so 32 / 2 = 16 cells are cut from each picture.
TEST_F(SkinBuilders, AButtonListWithFourNamesAndTwoFilesLoadsSixteenCellsFromEach) {
    // AddCells repeats its colours, so the odd cells of a.png get 0xFF000002. Each picture is 16 x
    // 3 = 48 pixels wide, which gives cells 3 pixels wide.
    files_.AddCells("a.png", 16, 3, 2, {0xFF000001, 0xFF000002});
    files_.AddCells("b.png", 16, 3, 2, {0xFF000003});
    SkinPtr<CSkinImage> list;
    const SkinXmlNode* e = Item(
        "<imageList imageType=\"button\"><imageNameList><imageName>a</imageName><imageName>b</imageName>"
        "<imageName>c</imageName><imageName>d</imageName></imageNameList><imageData>"
        "<binaryData><file>a.png</file></binaryData><binaryData><file>b.png</file></binaryData></imageData>"
        "</imageList>",
        SkinKw("imageList"));
    ASSERT_EQ(S_OK, BuildSkinImageList(*skin_, e, &list));
    EXPECT_EQ(SKIN_LAYOUT_BUTTON, list->layout);
    EXPECT_EQ(4, list->imageCount);
    EXPECT_EQ(32, list->CellCount());
    // Cell 1 starts at pixel column 3 of a.png. Reading the second colour there shows that the
    // picture was cut at the right width.
    EXPECT_EQ(0xFF000002u, list->Cell(1).At(0, 0));
    EXPECT_EQ(0xFF000003u, list->Cell(16).At(0, 0));  // the second file starts at cell 16
}

TEST_F(SkinBuilders, ImageListFailures) {
    // three.png is 12 x 4 pixels and tall.png 6 x 5. How many cells a picture holds is not stored
    // in it; the builder derives the cell width from the number of names and files.
    files_.AddCells("three.png", 3, 4, 4, {0xFF00FF00});
    files_.AddCells("tall.png", 2, 3, 5, {0xFF00FF00});
    // This file can be opened but not decoded, unlike missing.png below, which is never added.
    // Both must end in E_FAIL.
    files_.AddText("junk.png", "not a picture");
    struct Case {
        const char* xml;
        HRESULT hr;
    };
    // In the case with two different files, four names over two files ask for 2 cells from each.
    // three.png then gives cells of 12 / 2 = 6 by 4 pixels and tall.png cells of 6 / 2 = 3 by 5,
    // which cannot share one list. Inline base64 data has a code of its own, E_NOTIMPL, so it can
    // be told apart from a broken element.
    const Case cases[] = {
        {"<imageList imageType=\"simple\"><imageData><binaryData><file>three.png</file></binaryData></imageData>"
         "</imageList>",
         S_OK},
        // Not cells x cell width: 4 state cells from a 12-pixel-wide picture leave 12 / 4 = 3 -> fine; 5
        // names of one cell each out of 12 pixels do not divide.
        {"<imageList imageType=\"simple\"><imageNameList><imageName>a</imageName><imageName>b</imageName>"
         "<imageName>c</imageName><imageName>d</imageName><imageName>e</imageName></imageNameList>"
         "<imageData><binaryData><file>three.png</file></binaryData></imageData></imageList>",
         E_FAIL},
        {"<imageList imageType=\"odd\"/>", E_FAIL},
        {"<imageList><imageNameList/></imageList>", E_FAIL},
        {"<imageList><imageData><other/></imageData></imageList>", E_FAIL},
        {"<imageList><imageData><binaryData><base64>AAAA</base64></binaryData></imageData></imageList>", E_NOTIMPL},
        {"<imageList><imageData><binaryData/></imageData></imageList>", E_FAIL},
        {"<imageList><imageData><binaryData><file>missing.png</file></binaryData></imageData></imageList>", E_FAIL},
        {"<imageList><imageData><binaryData><file>junk.png</file></binaryData></imageData></imageList>", E_FAIL},
        // A second file of another cell size.
        {"<imageList imageType=\"simple\"><imageNameList><imageName>a</imageName><imageName>b</imageName>"
         "<imageName>c</imageName><imageName>d</imageName></imageNameList><imageData>"
         "<binaryData><file>three.png</file></binaryData><binaryData><file>tall.png</file></binaryData>"
         "</imageData></imageList>",
         E_FAIL},
        // One cell for two binaryData: 1 / 2 = 0 cells from each.
        {"<imageList imageType=\"simple\"><imageData><binaryData><file>three.png</file></binaryData>"
         "<binaryData><file>three.png</file></binaryData></imageData></imageList>",
         E_FAIL},
    };
    for (const Case& c : cases) {
        SkinPtr<CSkinImage> list;
        EXPECT_EQ(c.hr, BuildSkinImageList(*skin_, Item(c.xml, SkinKw("imageList")), &list)) << c.xml;
    }
    // An imageData without children is an empty list; a state list whose cells do not divide stays simple.
    SkinPtr<CSkinImage> list;
    ASSERT_EQ(S_OK,
              BuildSkinImageList(*skin_, Item("<imageList><imageData/></imageList>", SkinKw("imageList")), &list));
    // The build succeeds, but the result counts as empty, so a caller must test for emptiness as
    // well as for the HRESULT.
    EXPECT_TRUE(SkinImageIsEmpty(list.get()));
}

// An imageRef does not build the list it names. It finds the one that BuildSkinImageList made
// earlier on the same skin, so the order in which items are built matters.
TEST_F(SkinBuilders, ImageRefsNeedAListBuiltEarlierAndFindTheirNameAndState) {
    files_.AddCells("l.png", 8, 2, 2, {0xFF000010, 0xFF000011, 0xFF000012, 0xFF000013});
    const std::string list =
        "<item name=\"L\"><imageList id=\"list\"><imageNameList><imageName>x</imageName><imageName>y</imageName>"
        "</imageNameList><imageData><binaryData><file>l.png</file></binaryData></imageData></imageList></item>";
    const SkinXmlNode* ref =
        Item("<imageRef imageName=\"y\" state=\"stNormalHover\"><imageListRef refID=\"list\"/></imageRef>",
             SkinKw("imageRef"), list);
    SkinImageCell cell;
    // The same node and skin succeed a few lines below, once the list has been built. The order of
    // the calls is the one thing that changes in between.
    EXPECT_EQ(E_FAIL, BuildSkinImageRef(*skin_, ref, &cell));  // the list is not built yet
    SkinPtr<CSkinImage> built;
    ASSERT_EQ(S_OK, BuildSkinImageList(*skin_, skin_->FindSkinItem("G", "L", SkinKw("imageList")), &built));
    ASSERT_EQ(S_OK, BuildSkinImageRef(*skin_, ref, &cell));
    // The cell shares the built list and does not hold a copy of it.
    EXPECT_EQ(built.get(), cell.image.get());
    // The index counts from 0 in the order of imageNameList, so "y" after "x" is 1. The state is
    // turned into a slot number in the same way, and stNormalHover is slot 2.
    EXPECT_EQ(1, cell.imageIndex);
    EXPECT_EQ(2, cell.stateSlot);
    // The alpha range of a reference that sets no transparency.
    EXPECT_EQ(0xFF00u, cell.alphaRange);

    // An empty name, a state without its st prefix, and a list written inline where a reference
    // belongs are all errors.
    for (const char* bad :
         {"<imageRef imageName=\"\"/>", "<imageRef state=\"hover\"/>", "<imageRef><imageList/></imageRef>"})
        EXPECT_EQ(E_FAIL, BuildSkinImageRef(*skin_, Item(bad, SkinKw("imageRef")), &cell)) << bad;
    // With stAuto the slot is not in the text: the builder takes it from the skin's buildSlot.
    const SkinXmlNode* automatic = Item("<imageRef state=\"stAuto\"/>", SkinKw("imageRef"));
    // Must be set after the Item call, because Item puts a new skin into skin_ and a value set
    // earlier would go with the old one.
    skin_->buildSlot = 6;
    ASSERT_EQ(S_OK, BuildSkinImageRef(*skin_, automatic, &cell));
    EXPECT_EQ(6, cell.stateSlot);
    // `cell` still held the list from the build above. A reference without an imageListRef must
    // clear it.
    EXPECT_FALSE(cell.image);
}

// A rounded frame cell with markers, as a one-cell PNG.
void AddFrame(SkinFiles& files, const std::string& name) {
    // 0xFF202020 is the ring colour, which the frame test reads back at (6, 1) to see whether the
    // picture was recoloured.
    SkinPtr<CSkinImage> cell = test::MakeRoundedFrameCell(12, 3, 4, 0xFF202020, 0xFFE0E0E0);
    files.Add(name, test::WritePngOfPixels(cell->pixels.data(), cell->cellWidth, cell->height));
}

// Passed as `before` by tests whose elements refer to "fl". Such a test must add frame.png first
// and build item "L" on the current skin before it builds the element itself.
const char* kFrameList =
    "<item name=\"L\"><imageList id=\"fl\" imageType=\"simple\"><imageData><binaryData><file>frame.png</file>"
    "</binaryData></imageData></imageList></item>";

// A frame without colorFrame keeps the colours of its picture. With #FF000080 the ring's red,
// green and blue are replaced, and an opaque pixel ends with alpha 0x80 x 255 / 255 = 0x80. The
// rect type gives SKIN_FRAME_NONE but still carries its gap.
TEST_F(SkinBuilders, FramesRecolourKeepGapsAndFollowTheirType) {
    AddFrame(files_, "frame.png");
    struct Case {
        const char* xml;
        int32_t kind;
        uint32_t centreColor;  // of the frame image's cell at (6, 1): the ring's top edge
    };
    const Case cases[] = {
        {"<frameDrawInfo frameType=\"image\" framePart=\"notop\"><frameImage><bkImage><imageRef>"
         "<imageListRef refID=\"fl\"/></imageRef></bkImage></frameImage><internalGap><rect left=\"2\"/></internalGap>"
         "</frameDrawInfo>",
         SKIN_FRAME_IMAGE, 0xFF202020},
        {"<frameDrawInfo frameType=\"image\"><colorFrame>#FF000080</colorFrame><frameImage><bkImage><imageRef>"
         "<imageListRef refID=\"fl\"/></imageRef></bkImage></frameImage><internalGap><rect left=\"2\"/></internalGap>"
         "</frameDrawInfo>",
         SKIN_FRAME_IMAGE, 0x80FF0000},  // colour alpha x pixel alpha / 255
        {"<frameDrawInfo frameType=\"rect\"><internalGap><rect left=\"2\"/></internalGap></frameDrawInfo>",
         SKIN_FRAME_NONE, 0},
    };
    for (const Case& c : cases) {
        const SkinXmlNode* e = Item(c.xml, SkinKw("frameDrawInfo"), kFrameList);
        ASSERT_NE(nullptr, e) << c.xml;
        SkinPtr<CSkinImage> list;
        // Built again for each case, since Item has just parsed a new skin in which the imageRef
        // would find no list.
        ASSERT_EQ(S_OK, BuildSkinImageList(*skin_, skin_->FindSkinItem("G", "L", SkinKw("imageList")), &list));
        SkinFrameDrawInfo frame;
        ASSERT_EQ(S_OK, BuildSkinFrameDrawInfo(*skin_, e, &frame)) << c.xml;
        EXPECT_EQ(c.kind, frame.kind) << c.xml;
        EXPECT_EQ(2, frame.internalGap.left) << c.xml;  // gaps apply to every kind
        if (c.kind == SKIN_FRAME_IMAGE) {
            ASSERT_TRUE(frame.frameImage.background.image);
            EXPECT_EQ(c.centreColor, frame.frameImage.background.image->Cell(0).At(6, 1)) << c.xml;
            EXPECT_TRUE(frame.frameImage.mask);
            EXPECT_EQ(4, frame.frameImage.stretchSlices.left);
        }
    }
    SkinFrameDrawInfo frame;
    // An unknown framePart is refused, and so is a bkImage that holds no imageRef.
    EXPECT_EQ(E_FAIL, BuildSkinFrameDrawInfo(
                          *skin_, Item("<frameDrawInfo framePart=\"middle\"/>", SkinKw("frameDrawInfo")), &frame));
    EXPECT_EQ(E_FAIL, BuildSkinFrameDrawInfo(*skin_,
                                             Item("<frameDrawInfo><frameImage><bkImage/></frameImage></frameDrawInfo>",
                                                  SkinKw("frameDrawInfo")),
                                             &frame));
}

TEST_F(SkinBuilders, BackgroundsTakeTheFirstBackgroundElementAndFramesOnlyAfterIt) {
    struct Case {
        const char* xml;
        HRESULT hr;
        int32_t kind;
        bool framed;
    };
    // The left gap of 5 serves as a marker: it shows up in the result just when the builder took
    // this frame.
    const char* frame =
        "<frameDrawInfo frameType=\"rect\"><internalGap><rect left=\"5\"/></internalGap></frameDrawInfo>";
    // These strings must outlive `cases`, which keeps the plain pointers from c_str().
    const std::string before =
        std::string("<bkDrawInfo>") + frame + "<solidBk><colorBk>#102030</colorBk></solidBk></bkDrawInfo>";
    const std::string after = std::string("<bkDrawInfo><solidBk minSize=\"4\"><colorBk>#102030</colorBk></solidBk>") +
                              frame + "</bkDrawInfo>";
    const std::string onlyFrame = std::string("<bkDrawInfo>") + frame + "</bkDrawInfo>";
    // The order of the children decides. A frame ahead of the background element is dropped
    // without an error, a frame after it is applied, and of two background elements the first
    // wins. A frame alone leaves the background transparent.
    const Case cases[] = {
        {before.c_str(), S_OK, SKIN_BK_SOLID, false},
        {after.c_str(), S_OK, SKIN_BK_SOLID, true},
        {onlyFrame.c_str(), S_OK, SKIN_BK_TRANSPARENT, false},
        {"<bkDrawInfo><transparentBk/><solidBk/></bkDrawInfo>", S_OK, SKIN_BK_TRANSPARENT, false},
        {"<bkDrawInfo><multiShadowBk/></bkDrawInfo>", E_FAIL, 0, false},
        {"<bkDrawInfo transparency=\"junk\"><solidBk/></bkDrawInfo>", E_FAIL, 0, false},
    };
    for (const Case& c : cases) {
        SkinBkDrawInfo bk;
        HRESULT hr = BuildSkinBkDrawInfo(*skin_, Item(c.xml, SkinKw("bkDrawInfo")), &bk);
        EXPECT_EQ(c.hr, hr) << c.xml;
        if (hr != S_OK) continue;
        EXPECT_EQ(c.kind, bk.kind) << c.xml;
        // A gap of 0 is the value for a frame that was not applied, so ignored frames are checked
        // as well as used ones.
        EXPECT_EQ(c.framed ? 5 : 0, bk.frame.internalGap.left) << c.xml;
    }
    SkinBkDrawInfo bk;
    // Three stops of different kinds: a fixed size of 2, one with both div and size 0, and one
    // sized by div alone. The first accounts for the minSize of 2, and the last sets
    // hasProportionalStops.
    ASSERT_EQ(S_OK, BuildSkinBkDrawInfo(
                        *skin_,
                        Item("<bkDrawInfo transparency=\"0x8010\"><multiShadowBk horz=\"yes\">"
                             "<shadowData colorFrom=\"#000000\" colorTo=\"#FFFFFF\" size=\"2\"/>"
                             "<shadowData div=\"0\" size=\"0\"/><shadowData div=\"3\"/></multiShadowBk></bkDrawInfo>",
                             SkinKw("bkDrawInfo")),
                        &bk));
    EXPECT_EQ(SKIN_BK_STOPS, bk.kind);
    EXPECT_TRUE(bk.horizontal);
    EXPECT_EQ(2u, bk.stops.size());  // the empty stop is dropped
    EXPECT_EQ(2u, bk.minSize);
    EXPECT_TRUE(bk.hasProportionalStops);
    EXPECT_EQ(0x8010u, bk.alphaRange);
    // The transparency of the bkDrawInfo is handed on to the frame's background too, even though
    // this element contains no frame.
    EXPECT_EQ(0x8010u, bk.frame.frameImage.background.alphaRange);
}

// The text colour marks a record: #000005 comes back as 0xFF000005, so a test can tell which
// element filled a slot.
std::string DrawInfo(const char* color) {
    return std::string("<drawInfo><colorText>") + color + "</colorText></drawInfo>";
}

TEST_F(SkinBuilders, StateSlotsPropagateInDocumentOrder) {
    SkinStateDrawInfo state;
    // A single drawInfoNormalDefault fills all 16 slots, so the states that a skin does not
    // mention fall back to it.
    ASSERT_EQ(S_OK, BuildSkinStateDrawInfo(*skin_,
                                           Item("<stateDrawInfo><drawInfoNormalDefault>" + DrawInfo("#000001") +
                                                    "</drawInfoNormalDefault></stateDrawInfo>",
                                                SkinKw("stateDrawInfo")),
                                           &state));
    for (int slot = 0; slot < 16; ++slot) {
        ASSERT_TRUE(state.slots[slot]) << slot;
        EXPECT_EQ(0xFF000001u, state.slots[slot]->textColor) << slot;
        if (slot) {
            // Slots must not share a record, or a later change made through one slot would show in
            // the others.
            EXPECT_NE(state.slots[0].get(), state.slots[slot].get());  // a record of its own
        }
    }
    // Hover before default: default overwrites slot 2.
    SkinStateDrawInfo late;
    ASSERT_EQ(S_OK, BuildSkinStateDrawInfo(*skin_,
                                           Item("<stateDrawInfo><drawInfoNormalHover>" + DrawInfo("#000002") +
                                                    "</drawInfoNormalHover><drawInfoNormalDefault>" +
                                                    DrawInfo("#000001") + "</drawInfoNormalDefault></stateDrawInfo>",
                                                SkinKw("stateDrawInfo")),
                                           &late));
    EXPECT_EQ(0xFF000001u, late.slots[2]->textColor);

    // The propagation table, as the slots each state element writes.
    SkinStateDrawInfo table;
    ASSERT_EQ(S_OK,
              BuildSkinStateDrawInfo(*skin_,
                                     Item("<stateDrawInfo><drawInfoNormalDefault>" + DrawInfo("#000000") +
                                              "</drawInfoNormalDefault><drawInfoBlinkFocused>" + DrawInfo("#000005") +
                                              "</drawInfoBlinkFocused><drawInfoSelectedNormalFocused>" +
                                              DrawInfo("#000009") + "</drawInfoSelectedNormalFocused></stateDrawInfo>",
                                          SkinKw("stateDrawInfo")),
                                     &table));
    // The low byte expected in each slot after the three elements ran in order. Slots 5 and 6 keep
    // the blink record, slots 9, 10, 13 and 14 hold the selected one, and the rest stay at the
    // default.
    const uint32_t expected[16] = {0, 0, 0, 0, 0, 5, 5, 0, 0, 9, 9, 0, 0, 9, 9, 0};
    for (int slot = 0; slot < 16; ++slot) EXPECT_EQ(0xFF000000u | expected[slot], table.slots[slot]->textColor) << slot;

    // A state element that contains no drawInfo is an error; it is not skipped.
    EXPECT_EQ(
        E_FAIL,
        BuildSkinStateDrawInfo(
            *skin_, Item("<stateDrawInfo><drawInfoNormalDefault/></stateDrawInfo>", SkinKw("stateDrawInfo")), &state));
}

TEST_F(SkinBuilders, StateElementsBuildTheirImageCellsInTheirOwnSlot) {
    AddFrame(files_, "frame.png");
    SkinStateDrawInfo state;
    // The imageRef names no state, so its slot has to come from the element around it:
    // drawInfoPushedHover builds with buildSlot at 6.
    const SkinXmlNode* e = Item(
        "<stateDrawInfo><drawInfoPushedHover><drawInfo><bkDrawInfo><solidBk/><frameDrawInfo frameType=\"image\">"
        "<frameImage><bkImage><imageRef><imageListRef refID=\"fl\"/></imageRef></bkImage></frameImage>"
        "</frameDrawInfo></bkDrawInfo></drawInfo></drawInfoPushedHover></stateDrawInfo>",
        SkinKw("stateDrawInfo"), kFrameList);
    SkinPtr<CSkinImage> list;
    ASSERT_EQ(S_OK, BuildSkinImageList(*skin_, skin_->FindSkinItem("G", "L", SkinKw("imageList")), &list));
    ASSERT_EQ(S_OK, BuildSkinStateDrawInfo(*skin_, e, &state));
    // If the builder left its slot behind, image references built later on this skin would pick up
    // the wrong state.
    EXPECT_EQ(0, skin_->buildSlot);  // restored
    EXPECT_EQ(6, state.slots[6]->bk.frame.frameImage.background.stateSlot);
}

TEST_F(SkinBuilders, ProgressItemsSortByLowerLimitHighestFirst) {
    SkinProgressDrawInfo progress;
    // Done and remaining get different colours, so the check on items[0] would notice if the two
    // were swapped.
    auto item = [](int low) {
        return "<progressDrawInfoItem lowLimit=\"" + std::to_string(low) + "\"><drawInfoDone>" + DrawInfo("#000001") +
               "</drawInfoDone><drawInfoRemaining>" + DrawInfo("#000002") +
               "</drawInfoRemaining></progressDrawInfoItem>";
    };
    // The document order is 20, 80, 0, which is neither ascending nor descending, so the expected
    // 80, 20, 0 can only come from sorting.
    ASSERT_EQ(S_OK, BuildSkinProgressDrawInfo(
                        *skin_,
                        Item("<progressDrawInfo>" + item(20) + item(80) + item(0) + "</progressDrawInfo>",
                             SkinKw("progressDrawInfo")),
                        &progress));
    ASSERT_EQ(3u, progress.items.size());
    EXPECT_EQ(80u, progress.items[0].lowLimit);
    EXPECT_EQ(20u, progress.items[1].lowLimit);
    EXPECT_EQ(0u, progress.items[2].lowLimit);
    EXPECT_EQ(0xFF000001u, progress.items[0].done->textColor);
    // The text flags of a progressDrawInfo that sets none.
    EXPECT_EQ(0x100u, progress.textFlags);
    // A lowLimit of 101 is out of range, and an item needs a drawInfo inside drawInfoDone and
    // cannot do without drawInfoRemaining.
    for (const std::string& bad :
         {item(101), std::string("<progressDrawInfoItem><drawInfoDone/></progressDrawInfoItem>")})
        EXPECT_EQ(E_FAIL,
                  BuildSkinProgressDrawInfo(
                      *skin_, Item("<progressDrawInfo>" + bad + "</progressDrawInfo>", SkinKw("progressDrawInfo")),
                      &progress))
            << bad;
}

// Four names make four cells per picture, so the 12-pixel-wide w3.png and w3b.png have cells of
// width 3 and the 8-pixel-wide w2.png has cells of width 2. The set is keyed by that width, so
// three pictures leave two lists.
TEST_F(SkinBuilders, ListSetsKeepOneListPerCellWidth) {
    files_.AddCells("w2.png", 4, 2, 2, {0xFF000001});
    files_.AddCells("w3.png", 4, 3, 3, {0xFF000002});
    files_.AddCells("w3b.png", 4, 3, 3, {0xFF000003});
    SkinImageListSet set;
    ASSERT_EQ(S_OK, BuildSkinImageListSet(
                        *skin_,
                        Item("<imageListSet imageType=\"simple\"><imageNameList><imageName>up</imageName>"
                             "<imageName>right</imageName><imageName>down</imageName><imageName>left</imageName>"
                             "</imageNameList><imageData><binaryData><file>w3.png</file></binaryData></imageData>"
                             "<imageData><binaryData><file>w2.png</file></binaryData></imageData>"
                             "<imageData><binaryData><file>w3b.png</file></binaryData></imageData></imageListSet>",
                             SkinKw("imageListSet")),
                        &set));
    ASSERT_EQ(2u, set.lists.size());
    EXPECT_EQ(0xFF000002u, set.lists.at(3)->Cell(0).At(0, 0));  // the first list of width 3 stays
    EXPECT_EQ(4, set.lists.at(2)->imageCount);
}

}  // namespace
}  // namespace JUXGDI
