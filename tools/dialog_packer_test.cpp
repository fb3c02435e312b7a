/*
 * Compares PackDialog's output byte for byte with templates put together by DialogTemplateBytes,
 * and its refusals by exact line and message. The first test reads the real install description,
 * so a change to that resource has to be repeated in the expected bytes here.
 */
#include "tools/dialog_packer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/dialog_template_bytes.h"

namespace vesku::tools {
namespace {

using Bytes = test::DialogTemplateBytes;

// EXPECT_TRUE doesn't stop the test: a refusal prints its line and reason, and the empty result
// then fails the caller's comparison as well.
std::vector<uint8_t> Pack(std::string_view text) {
    std::vector<uint8_t> bytes;
    DialogPackError error;
    EXPECT_TRUE(PackDialog(text, bytes, error)) << error.line << ": " << error.message;
    return bytes;
}

TEST(DialogPacker, TheInstallDialogIsAnEmptyShellFontFrame) {
    // The path is joined by the preprocessor's rules, so VESKU_RESOURCES_DIR must be defined as a
    // string literal.
    std::ifstream in(VESKU_RESOURCES_DIR "/dialogs/install.txt", std::ios::binary);
    ASSERT_TRUE(in);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes expected;
    expected.Header(0x80C800C8, 0, 0, 0, 0, 255, 322);  // popup, caption, system menu, modal frame, shell font
    expected.W(0).W(0).S(u"Install");
    expected.W(8).W(400).B(0).B(1).S(u"MS Shell Dlg");
    EXPECT_EQ(Pack(text), expected.b);
}

// The font line stands before rect to show that the order of lines doesn't matter, and 0x40 stands
// in for DS_SETFONT to mix a number with a name.
TEST(DialogPacker, ControlsByNameAndByOrdinal) {
    const std::vector<uint8_t> bytes = Pack(
        "style WS_POPUP | 0x40\n"
        "font 9 700 1 0 \"Tahoma\"\n"
        "rect -5 10 100 60\n"
        "control class=Button id=1 rect=7,7,50,14 style=WS_CHILD|WS_VISIBLE|BS_DEFPUSHBUTTON text=\"OK \\\"now\\\"\"\n"
        "control class=0x82 id=0xFFFF rect=1,2,3,4 style=WS_CHILD exstyle=WS_EX_CLIENTEDGE\n");
    Bytes expected;
    expected.Header(0x80000040, 0, 2, -5, 10, 100, 60).W(0).W(0).S(u"");
    expected.W(9).W(700).B(1).B(0).S(u"Tahoma");
    // WS_CHILD, WS_VISIBLE and BS_DEFPUSHBUTTON add up to 0x50000001.
    expected.Item(0x50000001, 0, 7, 7, 50, 14, 1).S(u"Button").S(u"OK \"now\"").W(0);
    // The control has no text key, so an empty text is expected after the ordinal 0x82.
    expected.Item(0x40000000, 0x200, 1, 2, 3, 4, 0xFFFF).W(0xFFFF).W(0x82).S(u"").W(0);
    EXPECT_EQ(bytes, expected.b);
}

// Messages are compared whole, so a change of wording in the packer must be made here too.
TEST(DialogPacker, FaultsNameTheirLine) {
    struct Case {
        const char* text;
        int line;
        const char* message;
    } cases[] = {
        {"rect 0 0 1 1\n", 0, "no style line"},
        {"style WS_POPUP\n", 0, "no rect line"},
        {"style DS_SETFONT\nrect 0 0 1 1\n", 0, "DS_SETFONT without a font line"},
        {"style 0\nrect 0 0 1 1\nfont 8 400 0 1 \"X\"\n", 3, "a font line needs DS_SETFONT in the style"},
        {"style 0\nstyle 0\n", 2, "style given twice"},
        {"# note\n\nmenu 1\n", 3, "unknown keyword 'menu'"},
        {"style 0\nrect 0 0 40000 1\n", 2, "rect: 40000 is out of range"},
        {"style 0\nrect 0 0 1\n", 2, "rect: expected x y cx cy"},
        {"title Install\n", 1, "expected a quoted text"},
        {"title \"Install\n", 1, "unterminated text"},
        {"title \"a\\n\"\n", 1, "only \\\" and \\\\ are escapes"},
        {"style WS_CHILD|\n", 1, "style: unknown flag ''"},
        {"style 0\ncontrol class=Button id=1 rect=0,0,1,1\n", 2, "control: no style"},
        {"style 0\ncontrol class=Button id=1 id=2\n", 2, "control: id given twice"},
        {"style 0\ncontrol colour=red\n", 2, "control: unknown key 'colour'"},
        {"style 0\ncontrol class=Button id=x1 rect=0,0,1,1 style=0\n", 2, "id: 'x1' is not a number"},
        {"title \"\xC3\"\n", 1, "text is not UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts with content so that a refusal which cleared or partly wrote the output would
        // show.
        std::vector<uint8_t> bytes{1, 2, 3};
        DialogPackError error;
        EXPECT_FALSE(PackDialog(c.text, bytes, error));
        EXPECT_EQ(error.line, c.line);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3}));
    }
}

}  // namespace
}  // namespace vesku::tools
