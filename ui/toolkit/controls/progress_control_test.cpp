/*
 * Drives the skinned progress bar through window messages inside a real dialog and checks what it
 * answers and paints. The message test walks one bar through a chain of changes, so its rows
 * depend on their order. Looks are compared by the address of the background the bar reports, and
 * the painting test reads pixels back from a memory surface. The text format function is checked
 * directly, without a window.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gui/controls/standard_controls.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/skin/skin_dib.h"

namespace JUX {
namespace {

using test::SkinnedWindows;

// Gives the tests a visible parent dialog and a bar of 200 by 20 pixels unless they ask for
// another rectangle.
class ProgressBars : public SkinnedWindows {
protected:
    // The base fixture is set up first, since the dialog is made with its Make.
    void SetUp() override {
        SkinnedWindows::SetUp();
        dialog_ = Make(u"JUX_VESKU_Dialog", WS_POPUP | WS_VISIBLE, {100, 100, 500, 300});
    }
    HWND Bar(DWORD style = 0, RECT rect = {10, 10, 210, 30}) {
        return Make(u"JUX_VESKU_msctls_progress32", WS_CHILD | WS_VISIBLE | style, rect, dialog_);
    }
    // Reads the formatted text, not the template. The buffer holds 63 characters and the
    // terminator; a longer text would come back cut.
    static std::u16string Text(HWND bar) {
        WCHAR buffer[64] = {};
        SendMessageW(bar, WM_GETTEXT, 64, reinterpret_cast<LPARAM>(buffer));
        return buffer;
    }
    HWND dialog_ = nullptr;
};

TEST_F(ProgressBars, MessagesKeepRangeAndPositionAsGiven) {
    HWND bar = Bar();
    // The rows act on the same bar, so the expected values include what earlier rows left behind.
    // After the delta, 75 in -50 to 150 is 125 of 200, or 62.5, shown as 63%. Position 400
    // outlives the range changes: it reads 0% in the reversed range 100 to 0 and 100% in 10 to 20.
    const struct {
        const char* what;
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        int32_t low, high, position;
        std::u16string text;
    } steps[] = {
        {"the 32-bit range", PBM_SETRANGE32, static_cast<WPARAM>(-50), 150, -50, 150, 0, u"25%"},
        {"a position", PBM_SETPOS, 100, 0, -50, 150, 100, u"75%"},
        {"a delta", PBM_DELTAPOS, static_cast<WPARAM>(-25), 0, -50, 150, 75, u"63%"},
        {"a step of 10", PBM_SETSTEP, 10, 0, -50, 150, 75, u"63%"},
        {"stepping", PBM_STEPIT, 0, 0, -50, 150, 85, u"68%"},
        {"past the end is kept", PBM_SETPOS, 400, 0, -50, 150, 400, u"100%"},
        {"a reversed range is kept", PBM_SETRANGE32, 100, 0, 100, 0, 400, u"0%"},
        {"the 16-bit range", PBM_SETRANGE, 0, MAKELPARAM(10, 20), 10, 20, 400, u"100%"},
        {"a template", WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"%POS% of %HIGH%"), 10, 20, 400, u"400 of 20"},
    };
    for (const auto& s : steps) {
        // The answer of the message itself is not checked; the state is read back through both
        // forms of PBM_GETRANGE, the position and the text.
        SendMessageW(bar, s.message, s.wParam, s.lParam);
        PBRANGE range{};
        EXPECT_EQ(0, SendMessageW(bar, PBM_GETRANGE, 0, reinterpret_cast<LPARAM>(&range))) << s.what;
        EXPECT_EQ(s.low, range.iLow) << s.what;
        EXPECT_EQ(s.high, range.iHigh) << s.what;
        EXPECT_EQ(s.low, SendMessageW(bar, PBM_GETRANGE, 1, 0)) << s.what;
        EXPECT_EQ(s.high, SendMessageW(bar, PBM_GETRANGE, 0, 0)) << s.what;
        EXPECT_EQ(s.position, SendMessageW(bar, PBM_GETPOS, 0, 0)) << s.what;
        EXPECT_EQ(s.text, Text(bar)) << s.what;
        EXPECT_EQ(static_cast<LRESULT>(s.text.size()), SendMessageW(bar, WM_GETTEXTLENGTH, 0, 0)) << s.what;
    }
    EXPECT_EQ(DLGC_STATIC, SendMessageW(bar, WM_GETDLGCODE, 0, 0));
    // The question mark shows that the terminator is really written and the buffer not just left
    // alone.
    WCHAR one[1] = {u'?'};
    EXPECT_EQ(0, SendMessageW(bar, WM_GETTEXT, 1, reinterpret_cast<LPARAM>(one)));
    EXPECT_EQ(u'\0', one[0]) << "a one-character buffer gets an empty string";
    EXPECT_EQ(0, SendMessageW(bar, WM_GETTEXT, 8, 0));
}

// The expected formats are written out, so a change in the table shows up here. 0x110 is the row
// without DT_SINGLELINE, and 0x300 the one that sets both alignment bits and gets neither
// alignment.
TEST(ProgressTextFormat, FromTheLooksTextFlags) {
    const struct {
        uint32_t flags;
        UINT format;
    } cases[] = {
        {0x100, 0x804 | DT_SINGLELINE | DT_CENTER},
        {0x101, 0x8804 | DT_SINGLELINE | DT_CENTER},
        {0x202, 0x4804 | DT_SINGLELINE | DT_RIGHT},
        {0x003, 0x80000804u | DT_SINGLELINE},
        {0x110, 0x804 | DT_CENTER},
        {0x300, 0x804 | DT_SINGLELINE},
    };
    for (const auto& c : cases) EXPECT_EQ(c.format, ProgressTextFormat(c.flags)) << std::hex << c.flags;
}

TEST_F(ProgressBars, SmoothStyleTakesTheSmoothLookAndLooksCanBeReplaced) {
    HWND bar = Bar(PBS_SMOOTH);
    // Comparing addresses works because a copied look shares its draw infos with the skin's look
    // instead of duplicating them.
    auto done = [&] { return reinterpret_cast<const SkinBkDrawInfo*>(SendMessageW(bar, kMsgGetBackground, 0, 0)); };
    // Takes the last item, since items run from the highest limit down and a bar at 0% reaches
    // only the lowest.
    auto firstDone = [](const JUXGDI::SkinProgressDrawInfo& look) { return &look.items.back().done->bk; };
    ASSERT_FALSE(Skin().ProgressSmooth.items.empty());
    ASSERT_FALSE(Skin().ProgressNormal.items.empty());
    EXPECT_EQ(firstDone(Skin().ProgressSmooth), done()) << "position 0: the item of the lowest limit";
    // SetWindowLongW sends WM_STYLECHANGED before it returns, so the look has already changed when
    // the next line asks.
    SetWindowLongW(bar, GWL_STYLE, static_cast<LONG>(GetWindowLongW(bar, GWL_STYLE) & ~PBS_SMOOTH));
    EXPECT_EQ(firstDone(Skin().ProgressNormal), done());
    // A look from a state draw info: slot 1 done, slot 0 remaining.
    SendMessageW(bar, kMsgSetLook, 0, reinterpret_cast<LPARAM>(&Skin().StaticStateDrawInfo));
    EXPECT_EQ(&JUXGDI::GetDrawInfoListItem(Skin().StaticStateDrawInfo, 1).bk, done());
    SendMessageW(bar, kMsgSetLook, 0, 0);
    EXPECT_EQ(firstDone(Skin().ProgressNormal), done()) << "null restores the skin's";
    // An empty look answers the shared empty background.
    JUXGDI::SkinProgressDrawInfo empty;
    SendMessageW(bar, kMsgSetProgressLook, 0, reinterpret_cast<LPARAM>(&empty));
    ASSERT_NE(nullptr, done());
    EXPECT_EQ(JUXGDI::SKIN_BK_TRANSPARENT, done()->kind);
}

TEST_F(ProgressBars, ALongerTemplateWidensTheMinimum) {
    HWND bar = Bar();
    // The first two queries have no change between them and must agree; the third follows a new
    // template.
    CAWSizeLimits first, again, longer;
    EXPECT_EQ(1, SendMessageW(bar, kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&first)));
    EXPECT_EQ(1, SendMessageW(bar, kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&again)));
    EXPECT_EQ(first.minWidth, again.minWidth);
    // Arrives as WM_SETTEXT and marks the limits for a new measurement. The text becomes "0 of 100
    // files copied", still one line, so only the width grows.
    SetWindowTextW(bar, u"%POS% of %HIGH% files copied");
    SendMessageW(bar, kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&longer));
    EXPECT_GT(longer.minWidth, first.minWidth);
    EXPECT_EQ(first.minHeight, longer.minHeight);
    EXPECT_EQ(0, longer.maxWidth);
    EXPECT_EQ(1, longer.heightIndependent);
    // Six filler characters beyond the text: wider than "0%" alone could make it.
    EXPECT_GT(first.minWidth, Skin().ProgressTextGap.left + Skin().ProgressTextGap.right + 6 * 4);
}

// The text changes colour where the done part ends: white on blue before, black on white after.
TEST_F(ProgressBars, TheTextTakesTheDoneColourOnlyOverTheDonePart) {
    auto info = [](uint32_t background, uint32_t text) {
        auto d = JUXGDI::MakeSkinShared<JUXGDI::SkinDrawInfo>();
        d->bk.kind = JUXGDI::SKIN_BK_SOLID;
        d->bk.solidColor = background;
        d->textColor = text;
        return d;
    };
    JUXGDI::SkinProgressDrawInfo look;
    // One item with limit 0 serves at any level, which keeps the choice of item out of this test.
    look.items.push_back({0, info(0xFF1030C0, 0xFFFFFFFF), info(0xFFFFFFFF, 0xFF000000)});
    HWND bar = Bar(0, {10, 10, 210, 30});
    SendMessageW(bar, kMsgSetProgressLook, 0, reinterpret_cast<LPARAM>(&look));
    // Without placeholders the template is shown as it is. The run must be long enough to cross
    // the middle, or one of the two flags below would stay false.
    SetWindowTextW(bar, u"HHHHHHHHHHHHHHHHHHHHHH");
    // 50 in the default range of 0 to 100 puts the edge at x = 100 of the 200 pixels.
    SendMessageW(bar, PBM_SETPOS, 50, 0);
    // Green fits neither rule below, so a pixel the painter left out fails the test.
    JUXGDI::SkinMemorySurface surface(SkinRect{0, 0, 200, 20}, 0xFF00FF00);
    SendMessageW(bar, kMsgPaintContent, 0, reinterpret_cast<LPARAM>(&surface));
    const std::vector<uint32_t> pixels = surface.CopyPixels();
    auto r = [](uint32_t p) { return static_cast<int>((p >> 16) & 0xFF); };
    auto g = [](uint32_t p) { return static_cast<int>((p >> 8) & 0xFF); };
    auto b = [](uint32_t p) { return static_cast<int>(p & 0xFF); };
    bool whiteTextOnDone = false, blackTextOnRest = false;
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 200; ++x) {
            const uint32_t p = pixels[static_cast<size_t>(y) * 200 + x];
            if (x < 100) {
                // Blends of the blue bar and white text only (bluer than grey unless fully white).
                EXPECT_TRUE(b(p) > r(p) || (r(p) == 255 && g(p) == 255)) << x << "," << y << " " << std::hex << p;
                // The bar's own red is 0x10, so a red above 200 can only come from the white text.
                whiteTextOnDone |= r(p) > 200;
            } else {
                // Blends of white and black only.
                EXPECT_EQ(r(p), g(p)) << x << "," << y;
                EXPECT_EQ(g(p), b(p)) << x << "," << y;
                // The remaining part is white, so a dark pixel can only be text.
                blackTextOnRest |= r(p) < 60;
            }
        }
    }
    // The colour rules alone would also hold for a bar without text; these two make sure that
    // glyphs were drawn on both sides.
    EXPECT_TRUE(whiteTextOnDone);
    EXPECT_TRUE(blackTextOnRest);
}

}  // namespace
}  // namespace JUX
