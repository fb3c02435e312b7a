/*
 * Checks the template reader, the class and font mapping, the pixel conversion and the writer,
 * mostly by building template bytes by hand and comparing what comes out. A fake measurer replaces
 * the display: it answers with chosen base units and records the fonts and texts it was asked for,
 * so the tests can see which path the parser took. Several tests feed written bytes back to the
 * parser, which ties reader and writer together. Others cut or damage the bytes in buffers of
 * exact size, so that a memory checker can notice a read too far. The last groups cover resources,
 * single item records and ownership of the global block.
 */
#include "ui/toolkit/dialogs/dialog_template.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/process/resource.h"
#include "tests/support/dialog_template_bytes.h"

namespace JUX {
namespace {

using Bytes = vesku::test::DialogTemplateBytes;

// Stands in for the display. The switches `failFont` and `noDisplay` make one step fail, while
// `requests` and `measured` keep a log across calls until a test clears it.
class FakeMeasurer final : public IDialogFontMeasurer {
public:
    LONG DialogBaseUnits() override { return MAKELONG(systemUnits.cx, systemUnits.cy); }
    std::shared_ptr<const void> MakeFont(const DialogFontRequest& request) override {
        requests.push_back(request);
        if (failFont) return nullptr;
        // The parser only needs a non-null handle, which it passes back to MeasureText; this fake
        // ignores it there, so any object will do.
        return std::make_shared<int>(request.height);
    }
    bool MeasureText(const void*, std::u16string_view text, SIZE* extent) override {
        // Logged before the failure check, so a measurement that fails is counted too.
        measured.emplace_back(text);
        if (noDisplay) return false;
        // 61 pixels of slack: the width is divided by 62 without rounding.
        *extent = {static_cast<LONG>(text.size()) * glyph.cx + 61, glyph.cy};
        return true;
    }

    // Differs from `glyph` on purpose in the defaults: base units of 6 x 13 mean the system's were
    // kept, 4 x 8 that the font was measured.
    SIZE systemUnits{6, 13};
    SIZE glyph{4, 8};
    bool failFont = false;
    bool noDisplay = false;
    std::vector<DialogFontRequest> requests;
    std::vector<std::u16string> measured;
};

// Copies the bytes out, since `block` frees its memory when this function returns.
std::vector<uint8_t> Written(const DialogTemplateBuilder& builder) {
    DialogTemplateBlock block = WriteDialogTemplate(builder);
    return {block.Bytes(), block.Bytes() + block.size};
}

bool SameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Templates in the form the writer makes survive a parse and a write byte for byte when the base
// units convert exactly (4 x 8).
TEST(DialogTemplate, WrittenTemplatesRoundTripByteForByte) {
    // The fixtures use empty titles and class names that are already skinned, because the writer
    // drops titles and the parser would rename a plain "Button". Otherwise the bytes could not
    // come back unchanged.
    const DWORD font = DS_SETFONT | WS_POPUP | WS_CAPTION;
    std::vector<std::pair<const char*, Bytes>> fixtures;
    fixtures.emplace_back("no font, no items",
                          Bytes().Header(WS_POPUP, 0, 0, 0, 0, 120, 80).W(0).S(kSkinnedDialogClass).W(0));
    fixtures.emplace_back("font with an even face, two items",
                          Bytes()
                              .Header(font, WS_EX_CONTROLPARENT, 2, 5, 6, 200, 100)
                              .W(0)
                              .S(kSkinnedDialogClass)
                              .W(0)
                              .Font(9, 700, 1, 1, u"Tahoma")
                              .Item(WS_CHILD | WS_VISIBLE, 0, 7, 7, 50, 14, 1)
                              .S(u"JUX_VESKU_Button")
                              .W(0)
                              .W(0)
                              .Item(WS_CHILD, WS_EX_CLIENTEDGE, 7, 30, 180, 12, 1000)
                              .S(u"JUX_VESKU_Edit")
                              .W(0)
                              .W(0));
    // Covers the padding in both places. "Arial" ends the header at 82 bytes, so 2 pad bytes
    // precede the first item. The 27-character class name makes an item of 84 bytes with no
    // padding, and the empty class one of 30 bytes with 2.
    fixtures.emplace_back("odd face, odd class name, empty class", Bytes()
                                                                       .Header(font, 0, 2, 0, 0, 64, 32)
                                                                       .W(0)
                                                                       .S(kSkinnedDialogClass)
                                                                       .W(0)
                                                                       .Font(8, 400, 0, 0, u"Arial")
                                                                       .Item(WS_CHILD, 0, 1, 2, 3, 4, 7)
                                                                       .S(u"JUX_VESKU_msctls_progress32")
                                                                       .W(0)
                                                                       .W(0)
                                                                       .Item(WS_CHILD, 0, 1, 2, 3, 4, 8)
                                                                       .S(u"")
                                                                       .W(0)
                                                                       .W(0));
    for (auto& [what, fixture] : fixtures) {
        SCOPED_TRACE(what);
        // The writer pads the block to a multiple of 4.
        std::vector<uint8_t> expected = fixture.Align().b;
        FakeMeasurer measurer;
        // Needed for the fixture without a font, which keeps the system's units; the others get 4
        // x 8 from the default `glyph`. At 4 x 8 one dialog unit is one pixel, so no rounding can
        // alter the rectangles.
        measurer.systemUnits = {4, 8};
        DialogTemplateBuilder builder;
        ASSERT_EQ(ParseDialogTemplate(builder, expected.data(), expected.size(), measurer), S_OK);
        EXPECT_EQ(Written(builder), expected);
    }
}

TEST(DialogTemplate, PixelsFollowTheMeasuredBaseUnitsAndConvertBack) {
    Bytes fixture;
    fixture.Header(DS_SETFONT, 0, 1, 10, 20, 100, 50)
        .W(0)
        .W(0)
        .S(u"Title")
        .Font(8, 400, 0, 1, u"Verdana")
        .Item(WS_CHILD, 0, 10, 20, 100, 50, 3)
        .W(0xFFFF)
        .W(0x0080)
        .S(u"OK")
        .W(0);
    FakeMeasurer measurer;
    // Neither the fake's system units nor an exact divisor, so the test shows both that the
    // measured units are used and how edges are rounded. The fake's text width is 495, and 495 /
    // 62 is 7.98, so a base unit of 7 means the division truncates.
    measurer.glyph = {7, 15};
    DialogTemplateBuilder builder;
    ASSERT_EQ(ParseDialogTemplate(builder, fixture.b.data(), fixture.b.size(), measurer), S_OK);
    EXPECT_EQ(builder.baseUnits.cx, 7);  // (62 * 7 + 61) / 62
    EXPECT_EQ(builder.baseUnits.cy, 15);
    EXPECT_EQ(measurer.measured, std::vector<std::u16string>{kBaseUnitSample});
    // 10 * 7 / 4 = 17.5 -> 18, 110 * 7 / 4 -> 193, 20 * 15 / 8 -> 38, 70 * 15 / 8 -> 131.
    EXPECT_TRUE(SameRect(builder.rect, {18, 38, 193, 131}));
    EXPECT_TRUE(SameRect(builder.items.at(0).rect, {18, 38, 193, 131}));
    // The pixels go back to the original units: 18 * 4 / 7 is 10.29 and gives 10, 193 gives 110,
    // 38 * 8 / 15 is 20.27 and gives 20, 131 gives 70. Parsing them again with the same glyph size
    // must therefore reach the same pixels, with no drift from a rewrite.
    const std::vector<uint8_t> written = Written(builder);
    FakeMeasurer again;
    again.glyph = {7, 15};
    DialogTemplateBuilder reread;
    ASSERT_EQ(ParseDialogTemplate(reread, written.data(), written.size(), again), S_OK);
    EXPECT_TRUE(SameRect(reread.rect, builder.rect));
    EXPECT_TRUE(SameRect(reread.items.at(0).rect, builder.items.at(0).rect));
}

TEST(DialogTemplate, TitlesAndBordersDoNotSurviveTheRewrite) {
    Bytes fixture;
    fixture.Header(WS_POPUP, 0, 2, 0, 0, 40, 40)
        .W(0xFFFF)
        .W(3)          // menu by ordinal
        .S(u"#32770")  // class by name
        .S(u"Install")
        .Item(WS_CHILD | WS_BORDER, WS_EX_NOPARENTNOTIFY | WS_EX_TRANSPARENT | WS_EX_TOPMOST, 0, 0, 8, 8, 1)
        .S(u"BUTTON")
        .S(u"Press")
        .W(3)  // three bytes of creation data
        .B(1)
        .B(2)
        .B(3)
        .Item(WS_CHILD, 0, 0, 8, 8, 8, 2)
        .W(0xFFFF)
        .W(0x0082)
        .W(0xFFFF)
        .W(5)  // an icon title by ordinal
        .W(0);
    FakeMeasurer measurer;
    // The header has no DS_SETFONT, so these units apply and `glyph` plays no part.
    measurer.systemUnits = {4, 8};
    DialogTemplateBuilder builder;
    ASSERT_EQ(ParseDialogTemplate(builder, fixture.b.data(), fixture.b.size(), measurer), S_OK);
    EXPECT_EQ(builder.title, u"Install");
    // The second item is found only if the three bytes of creation data are skipped and the
    // position is aligned again: the first item takes 24 + 14 + 12 + 2 + 3 = 55 bytes, so the next
    // starts at 56.
    ASSERT_EQ(builder.items.size(), 2u);
    EXPECT_EQ(builder.items[0].style, static_cast<DWORD>(WS_CHILD));
    // WS_EX_TOPMOST is there to show that only the two named extended styles are removed and that
    // the client edge is added to what remains.
    EXPECT_EQ(builder.items[0].exStyle, static_cast<DWORD>(WS_EX_CLIENTEDGE | WS_EX_TOPMOST));
    EXPECT_EQ(builder.items[0].className, u"JUX_VESKU_Button");
    EXPECT_EQ(builder.items[1].className, u"JUX_VESKU_Static");
    EXPECT_EQ(builder.items[1].id, 2u);

    // The menu ordinal and the title turn into empty fields, the dialog class is replaced by the
    // skinned one, and the controls' ordinal or plain class names are written as skinned names.
    // Item titles and creation data come out as zero words.
    Bytes expected;
    expected.Header(WS_POPUP, 0, 2, 0, 0, 40, 40)
        .W(0)
        .S(kSkinnedDialogClass)
        .W(0)
        .Item(WS_CHILD, WS_EX_CLIENTEDGE | WS_EX_TOPMOST, 0, 0, 8, 8, 1)
        .S(u"JUX_VESKU_Button")
        .W(0)
        .W(0)
        .Item(WS_CHILD, 0, 0, 8, 8, 8, 2)
        .S(u"JUX_VESKU_Static")
        .W(0)
        .W(0)
        .Align();
    EXPECT_EQ(Written(builder), expected.b);
}

// Ordinals are accepted both from 0x80 up and from 0 up. The values 3, 0x83, 0x85 and 0x86 check
// that an ordinal without a skinned class gives an empty string. Among the names, "Buttons" checks
// that the whole name must match, and "SysListView32" that an unknown name is kept.
TEST(DialogTemplate, ClassMapping) {
    struct ByOrdinal {
        WORD ordinal;
        std::u16string_view mapped;
    } ordinals[] = {
        {0, u"JUX_VESKU_Button"},
        {1, u"JUX_VESKU_Edit"},
        {2, u"JUX_VESKU_Static"},
        {3, u""},
        {4, u"JUX_VESKU_ScrollBar"},
        {0x80, u"JUX_VESKU_Button"},
        {0x81, u"JUX_VESKU_Edit"},
        {0x82, u"JUX_VESKU_Static"},
        {0x83, u""},
        {0x84, u"JUX_VESKU_ScrollBar"},
        {0x85, u""},
        {0x86, u""},
    };
    for (const ByOrdinal& c : ordinals) EXPECT_EQ(MapDialogControlClass(c.ordinal), c.mapped) << c.ordinal;
    struct ByName {
        std::u16string_view name, mapped;
    } names[] = {
        {u"Button", u"JUX_VESKU_Button"},
        {u"BUTTON", u"JUX_VESKU_Button"},
        {u"static", u"JUX_VESKU_Static"},
        {u"eDiT", u"JUX_VESKU_Edit"},
        {u"SCROLLBAR", u"JUX_VESKU_ScrollBar"},
        {u"MSCTLS_PROGRESS32", u"JUX_VESKU_msctls_progress32"},
        {u"SysListView32", u"SysListView32"},
        {u"Buttons", u"Buttons"},
        {u"", u""},
    };
    for (const ByName& c : names) EXPECT_EQ(MapDialogControlClass(c.name), c.mapped);
}

// The stock choice and the measuring are separate decisions, hence two flags per case. The shell
// font takes the stock font but is still measured, because measuring depends on DS_SETFONT alone.
TEST(DialogTemplate, FontRule) {
    struct Case {
        const char* what;
        DWORD style;
        std::u16string face;
        bool stock;
        bool measured;
    } cases[] = {
        {"shell font", DS_SETFONT | DS_FIXEDSYS, u"MS Shell Dlg", true, true},
        {"shell font, any case", DS_SETFONT | DS_FIXEDSYS, u"ms shell DLG", true, true},
        {"shell face without DS_FIXEDSYS", DS_SETFONT, u"MS Shell Dlg", false, true},
        {"another face with DS_FIXEDSYS", DS_SETFONT | DS_FIXEDSYS, u"Tahoma", false, true},
        {"no font", 0, u"", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes fixture;
        fixture.Header(c.style, 0, 0, 0, 0, 8, 8).W(0).W(0).W(0);
        // The font fields exist in the bytes only when DS_SETFONT is set; the parser reads them
        // under the same condition.
        if (c.style & DS_SETFONT) fixture.Font(8, 400, 1, 2, c.face);
        FakeMeasurer measurer;
        measurer.glyph = {5, 11};
        DialogTemplateBuilder builder;
        ASSERT_EQ(ParseDialogTemplate(builder, fixture.b.data(), fixture.b.size(), measurer), S_OK);
        // One request is made even for a template without a font: the parser then asks for the
        // stock font.
        ASSERT_EQ(measurer.requests.size(), 1u);
        const DialogFontRequest& request = measurer.requests[0];
        EXPECT_EQ(request.stock, c.stock);
        if (!c.stock) {
            EXPECT_EQ(request.height, 8);  // the point size as a positive cell height
            EXPECT_EQ(request.weight, 400);
            EXPECT_TRUE(request.italic);
            EXPECT_EQ(request.charSet, 2);
            EXPECT_EQ(request.face, c.face);
        }
        EXPECT_EQ(measurer.measured.size(), c.measured ? 1u : 0u);
        // Measured units come from the 5 x 11 glyph, (62 * 5 + 61) / 62 = 5; without a measurement
        // the fake's system units of 6 x 13 stay.
        EXPECT_EQ(builder.baseUnits.cx, c.measured ? 5 : 6);
        EXPECT_EQ(builder.baseUnits.cy, c.measured ? 11 : 13);
        EXPECT_NE(builder.fontHandle, nullptr);
    }
}

TEST(DialogTemplate, RefusalsAndFailures) {
    FakeMeasurer measurer;
    DialogTemplateBuilder builder;
    // The size of 64 does not matter, since the null pointer is refused before any byte is read or
    // the builder is reset.
    EXPECT_EQ(ParseDialogTemplate(builder, nullptr, 64, measurer), E_POINTER);
    // A plain DLGTEMPLATE starts with its style, not the extended signature.
    Bytes plain;
    // WS_POPUP | WS_CAPTION is 0x80C00000, so the second word is 0x80C0 instead of 0xFFFF. There
    // are enough bytes to read it, which is why the answer is E_NOTIMPL and not E_FAIL.
    plain.D(WS_POPUP | WS_CAPTION).D(0).W(0).W(0).W(0).W(10).W(10).W(0).W(0).W(0);
    EXPECT_EQ(ParseDialogTemplate(builder, plain.b.data(), plain.b.size(), measurer), E_NOTIMPL);

    Bytes withItem;
    withItem.Header(DS_SETFONT, 0, 1, 0, 0, 40, 40).W(0).W(0).W(0).Font(8, 400, 0, 0, u"Tahoma");
    withItem.Item(WS_CHILD, 0, 0, 0, 8, 8, 1).S(u"Edit").W(0).W(0);
    // No display device context: the base units cannot be measured.
    measurer.noDisplay = true;
    EXPECT_EQ(ParseDialogTemplate(builder, withItem.b.data(), withItem.b.size(), measurer), E_OUTOFMEMORY);
    // A font that cannot be made leaves no controls; the frame still gets the system's units.
    measurer.noDisplay = false;
    measurer.failFont = true;
    // The failed measurement above was logged as well, so the log has to be emptied before the
    // check that nothing is measured without a font.
    measurer.measured.clear();
    ASSERT_EQ(ParseDialogTemplate(builder, withItem.b.data(), withItem.b.size(), measurer), S_OK);
    EXPECT_TRUE(builder.items.empty());
    EXPECT_TRUE(SameRect(builder.rect, {0, 0, 60, 65}));  // 40 x 40 at 6 x 13
    EXPECT_TRUE(measurer.measured.empty());
}

TEST(DialogTemplate, ATemplateThatEndsEarlyIsRefusedAtEveryLength) {
    Bytes fixture;
    fixture.Header(DS_SETFONT, 0, 2, 0, 0, 40, 40).W(0).S(u"cls").S(u"title").Font(8, 400, 0, 0, u"Tahoma");
    fixture.Item(WS_CHILD, 0, 0, 0, 8, 8, 1).S(u"Edit").S(u"text").W(2).B(9).B(9);
    fixture.Item(WS_CHILD, 0, 0, 0, 8, 8, 2).W(0xFFFF).W(0x80).W(0xFFFF).W(1).W(0);
    FakeMeasurer measurer;
    DialogTemplateBuilder builder;
    // Parsing the whole fixture first proves it valid, so the refusals below come from the cut and
    // not from a mistake in the bytes. It also leaves two items in `builder`, which the shorter
    // templates must clear.
    ASSERT_EQ(ParseDialogTemplate(builder, fixture.b.data(), fixture.b.size(), measurer), S_OK);
    ASSERT_EQ(builder.items.size(), 2u);
    for (size_t size = 0; size < fixture.b.size(); ++size) {
        // Each prefix in its own block, so a read past it is a read past the allocation.
        std::vector<uint8_t> prefix(fixture.b.begin(), fixture.b.begin() + static_cast<ptrdiff_t>(size));
        // A prefix under four bytes must give E_FAIL too, not E_NOTIMPL, though its signature word
        // reads as 0. At size 0 the vector may return a null pointer, which the parser answers
        // with E_POINTER.
        EXPECT_EQ(ParseDialogTemplate(builder, prefix.data(), prefix.size(), measurer),
                  prefix.data() != nullptr ? E_FAIL : E_POINTER)
            << size;
        // A null pointer is refused before the builder is reset, so the items of the previous
        // parse are still there and cannot be checked for emptiness.
        if (prefix.data() != nullptr) {
            EXPECT_TRUE(builder.items.empty()) << size;
        }
    }
}

// Damaged templates (counts, sizes and strings changed at random, from a fixed seed) are read within
// their bytes: each sits in a block of exactly its size, so a read past it is a read past the block.
TEST(DialogTemplate, DamagedTemplatesAreReadWithinTheirBytes) {
    Bytes fixture;
    fixture.Header(DS_SETFONT, 0, 2, 0, 0, 40, 40).W(0).S(u"cls").S(u"title").Font(8, 400, 0, 0, u"Tahoma");
    fixture.Item(WS_CHILD, 0, 0, 0, 8, 8, 1).S(u"Edit").S(u"text").W(2).B(9).B(9);
    fixture.Item(WS_CHILD, 0, 0, 0, 8, 8, 2).W(0xFFFF).W(0x80).W(0xFFFF).W(1).W(0);
    // The generator's sequence is fixed by the C++ standard, and plain remainders are used in
    // place of library distributions, whose results may differ between implementations. A failing
    // round can thus be repeated from its number.
    std::mt19937 random(39);
    FakeMeasurer measurer;
    DialogTemplateBuilder builder;
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> damaged = fixture.b;
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < changes; ++i) {
            // Favors values that upset counts and strings: 0x00 ends a string early or empties a
            // count, 0xFF can form the ordinal marker or a huge length, and 0x7F a large positive
            // value. The fourth is a random byte.
            const uint8_t values[] = {0x00, 0xFF, 0x7F, static_cast<uint8_t>(random())};
            damaged[random() % damaged.size()] = values[random() % 4];
        }
        const HRESULT result = ParseDialogTemplate(builder, damaged.data(), damaged.size(), measurer);
        // Damage may still leave a readable template, so S_OK is allowed. E_POINTER and
        // E_OUTOFMEMORY are not, as the data is never null and the fake can measure here.
        EXPECT_TRUE(result == S_OK || result == E_FAIL || result == E_NOTIMPL) << round;
        if (result != S_OK) {
            // The builder is shared between rounds, so this also checks that items from an earlier
            // successful round are gone after a refusal.
            EXPECT_TRUE(builder.items.empty()) << round;
        }
    }
}

// ---- From the resources --------------------------------------------------------------------------------

TEST(DialogTemplate, LoadingFindsDialogResourcesOnly) {
    Bytes good;
    good.Header(WS_POPUP, 0, 0, 0, 0, 40, 40).W(0).W(0).S(u"Fixture");
    Bytes plain;
    plain.D(WS_POPUP).D(0).W(0).W(0).W(0).W(10).W(10).W(0).W(0).W(0);
    // Type 5 is RT_DIALOG and type 10 is RT_RCDATA. Entry 302 holds the same bytes as 300, so its
    // refusal can only come from the type. The entries point into `good` and `plain`, which must
    // stay unchanged while they are registered.
    const vesku::platform::ResourceEntry entries[] = {
        {nullptr, 5, nullptr, 300, good.b.data(), static_cast<DWORD>(good.b.size())},
        {nullptr, 5, nullptr, 301, plain.b.data(), static_cast<DWORD>(plain.b.size())},
        {nullptr, 10, nullptr, 302, good.b.data(), static_cast<DWORD>(good.b.size())},
    };
    HMODULE module = vesku::platform::NewResourceModule();
    vesku::platform::RegisterResources(module, entries);
    FakeMeasurer measurer;
    DialogTemplateBuilder builder;
    EXPECT_EQ(LoadDialogTemplate(builder, module, MAKEINTRESOURCEW(300), measurer), S_OK);
    EXPECT_EQ(builder.title, u"Fixture");
    // The resource is found, but its content is a plain template: the parser's own code reaches
    // the caller and is not replaced by the E_FAIL of a missing resource.
    EXPECT_EQ(LoadDialogTemplate(builder, module, MAKEINTRESOURCEW(301), measurer), E_NOTIMPL);
    EXPECT_EQ(LoadDialogTemplate(builder, module, MAKEINTRESOURCEW(302), measurer), E_FAIL);  // not RT_DIALOG
    EXPECT_EQ(LoadDialogTemplate(builder, module, MAKEINTRESOURCEW(303), measurer), E_FAIL);
    EXPECT_EQ(LoadDialogTemplate(builder, module, nullptr, measurer), E_FAIL);
    // Starts from values that are neither null nor zero, so the checks below show that the failing
    // call really cleared both outputs.
    const BYTE* bytes = reinterpret_cast<const BYTE*>(1);
    DWORD size = 7;
    EXPECT_FALSE(LoadResourceBytes(module, nullptr, &bytes, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(bytes, nullptr);
    vesku::platform::UnregisterResources(module);
}

TEST(DialogTemplate, ResourceTwoHundredIsTheInstallFrame) {
    FakeMeasurer measurer;
    measurer.glyph = {7, 15};
    DialogTemplateBuilder builder;
    ASSERT_EQ(LoadDialogTemplate(builder, nullptr, MAKEINTRESOURCEW(200), measurer), S_OK);
    EXPECT_EQ(builder.title, u"Install");
    EXPECT_EQ(builder.style & (DS_SETFONT | DS_FIXEDSYS), static_cast<DWORD>(DS_SETFONT | DS_FIXEDSYS));
    EXPECT_EQ(builder.font.pointSize, 8);
    EXPECT_EQ(builder.font.face, u"MS Shell Dlg");
    EXPECT_TRUE(builder.items.empty());
    ASSERT_EQ(measurer.requests.size(), 1u);
    // A stock font does not mean system units: DS_SETFONT is set, so the frame below is converted
    // with the measured 7 x 15.
    EXPECT_TRUE(measurer.requests[0].stock);  // the shell font takes the stock-font path
    // 255 x 322 dialog units at 7 x 15: 446.25 -> 446, 603.75 -> 604.
    EXPECT_TRUE(SameRect(builder.rect, {0, 0, 446, 604}));
}

// ---- Item records -------------------------------------------------------------------------------------

// One item read and written alone: the reader's cleaning (WS_BORDER, 0x24), the skipped title and
// creation data, the class as written, where the next item starts; the writer's bytes.
TEST(DialogItemRecord, ReadTable) {
    struct Case {
        const char* name;
        Bytes item;
        DWORD style, exStyle;
        bool byOrdinal;
        WORD ordinal;
        std::u16string className;
        size_t next;  // where the next item starts, from the item
    };
    const DWORD border = WS_CHILD | WS_BORDER;
    // The expected offsets follow from the 24 fixed bytes. First case: ordinal class 4, "OK" 6,
    // count 2, together 36. Second: "Edit" 10, ordinal title 4, count 2, data 3, together 43,
    // padded to 44. Third: "abc" 8, empty title 2, count 2, together 36.
    const Case cases[] = {
        {"border to client edge, 0x24 gone, ordinal class, string title",
         Bytes()
             .Item(border, WS_EX_NOPARENTNOTIFY | WS_EX_TRANSPARENT | 0x100, 1, 2, 30, 40, 9)
             .W(0xFFFF)
             .W(0x80)
             .S(u"OK")
             .W(0),
         WS_CHILD, WS_EX_CLIENTEDGE | 0x100, true, 0x80, u"", 36},
        {"named class, ordinal title, 3 bytes of creation data",
         Bytes().Item(WS_CHILD, 0, 1, 2, 30, 40, 9).S(u"Edit").W(0xFFFF).W(5).W(3).B(1).B(2).B(3), WS_CHILD, 0, false,
         0, u"Edit", 44},
        {"odd class, empty title, no creation data", Bytes().Item(WS_CHILD, 0, 1, 2, 30, 40, 9).S(u"abc").W(0).W(0),
         WS_CHILD, 0, false, 0, u"abc", 36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bytes after the item make its end differ from the end of the buffer, so the returned
        // pointer must come from the item's own length and padding.
        std::vector<uint8_t> bytes = Bytes(c.item).Align().W(0x5A5A).Align().b;  // a next item follows
        DialogTemplateItem record;
        const BYTE* next = ReadDialogItemRecord(record, bytes.data(), bytes.data() + bytes.size());
        ASSERT_NE(nullptr, next);
        EXPECT_EQ(c.next, static_cast<size_t>(next - bytes.data()));
        EXPECT_EQ(c.style, record.style);
        EXPECT_EQ(c.exStyle, record.exStyle);
        EXPECT_TRUE(SameRect(record.rect, {1, 2, 31, 42}));
        EXPECT_EQ(9u, record.id);
        EXPECT_EQ(c.byOrdinal, record.classIsOrdinal);
        EXPECT_EQ(c.ordinal, record.classOrdinal);
        // The class is still as the template spells it, and empty when given by ordinal; the
        // mapping to skinned classes happens in ParseDialogTemplate, not in the record reader.
        EXPECT_EQ(c.className, record.className);
        // Every prefix that cuts into the item is refused.
        const size_t itemEnd = c.item.b.size();
        for (size_t cut = 0; cut < itemEnd; ++cut) {
            std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut));
            DialogTemplateItem partial;
            EXPECT_EQ(nullptr, ReadDialogItemRecord(partial, prefix.data(), prefix.data() + prefix.size())) << cut;
        }
    }
}

TEST(DialogItemRecord, WrittenByteForByteInDialogUnitsAtTheNextBoundary) {
    DialogTemplateItem record;
    record.style = WS_CHILD | WS_VISIBLE;
    record.exStyle = WS_EX_CLIENTEDGE;
    record.rect = {14, 30, 84, 60};  // pixels at 7 x 15: 8, 16, 40 x 16 dialog units
    record.id = 0x1234;
    record.className = u"JUX_VESKU_Edit";
    // The writer aligns by offset and leaves pad bytes untouched, so the buffer must be aligned
    // and zeroed. The record takes 24 + 30 + 2 + 2 = 58 bytes, 60 with padding, which fits in 64.
    alignas(4) uint8_t out[64] = {};
    BYTE* next = WriteDialogItemRecord(record, {7, 15}, out);
    const std::vector<uint8_t> expected = Bytes()
                                              .Item(WS_CHILD | WS_VISIBLE, WS_EX_CLIENTEDGE, 8, 16, 40, 16, 0x1234)
                                              .S(u"JUX_VESKU_Edit")
                                              .W(0)
                                              .W(0)
                                              .Align()
                                              .b;
    EXPECT_EQ(expected.size(), static_cast<size_t>(next - out));
    EXPECT_EQ(expected, std::vector<uint8_t>(out, next));
    // Read back: the same record, in dialog units.
    DialogTemplateItem back;
    // The written length is used as the limit, so this also shows that the reader consumes the
    // item exactly up to where the writer stopped.
    EXPECT_EQ(next, ReadDialogItemRecord(back, out, next));
    EXPECT_TRUE(SameRect(back.rect, {8, 16, 48, 32}));
    EXPECT_EQ(record.className, back.className);
}

// ---- Written templates' memory --------------------------------------------------------------------------

TEST(DialogTemplateMemory, TheWrittenTemplateIsALockedGlobalBlockFreedByItsHolder) {
    DialogTemplateBuilder builder;
    // Set by hand because nothing was parsed: the writer divides by the base units, and a new
    // builder has them at zero.
    builder.baseUnits = {4, 8};
    builder.rect = {0, 0, 40, 40};
    DialogTemplateBlock block = WriteDialogTemplate(builder);
    ASSERT_NE(nullptr, block.block);
    // A movable block cannot move while it is locked, so a further lock must give the address the
    // holder keeps. The unlock that follows restores the count, leaving the holder's own lock in
    // place.
    EXPECT_EQ(block.locked, GlobalLock(block.block));  // the same address, one more lock
    GlobalUnlock(block.block);
    // 64 bytes is the header without font fields and without items, the smallest template the
    // writer makes.
    EXPECT_EQ(64u, GlobalSize(block.block));
    EXPECT_EQ(64u, block.size);
    // Kept apart because freeing clears the holder, and the old handle is needed afterwards to ask
    // whether the block is gone.
    const HGLOBAL handle = block.block;
    DialogTemplateBlock moved = std::move(block);
    // The move must empty its source; otherwise both holders would free the same block when they
    // go out of scope.
    EXPECT_EQ(nullptr, block.block);
    FreeDialogTemplateMemory(moved);
    EXPECT_EQ(nullptr, moved.block);
    EXPECT_EQ(nullptr, moved.locked);
    EXPECT_EQ(0u, moved.size);
    EXPECT_EQ(0u, GlobalSize(handle));  // freed: the handle is unknown now
    FreeDialogTemplateMemory(moved);    // an empty holder: nothing to do
}

}  // namespace
}  // namespace JUX
