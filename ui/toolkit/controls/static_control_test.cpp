/*
 * Drives the skinned static, progress bar and scroll bar through window messages and checks their
 * answers, their notifications and the pixels they paint. The Controls fixture puts a visible
 * dialog up before each test, and the tests create their controls as its children. Expected text
 * sizes come from MeasureWindowText with the skin's normal font, not from fixed numbers, so they
 * follow the skin in use. Painted output is captured by handing the control a memory surface.
 * StaticTextFormat is tested directly, without a window.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/window/input.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/controls/measure_text.h"
#include "ui/toolkit/layout/popup_layout.h"
#include "ui/toolkit/skin/skin_dib.h"

namespace JUX {
namespace {

using test::SkinnedWindows;
using vesku::test::MessageSpy;
using vesku::test::PumpMessages;

// The content a skinned control paints (message 1172) in client coordinates.
std::vector<uint32_t> PaintedContent(HWND window, int32_t* width = nullptr) {
    RECT client{};
    GetClientRect(window, &client);
    // The surface starts as opaque white, so whatever is darker was painted by the control. Rows
    // are client.right pixels wide, which callers need to know when they index the result.
    JUXGDI::SkinMemorySurface surface(SkinRect{0, 0, client.right, client.bottom}, 0xFFFFFFFF);
    SendMessageW(window, kMsgPaintContent, 0, reinterpret_cast<LPARAM>(&surface));
    if (width != nullptr) *width = client.right;
    return surface.CopyPixels();
}

uint32_t Red(uint32_t pixel) { return (pixel >> 16) & 0xFF; }

// The red channel of the darkest pixel: where the text is fully covered.
uint32_t DarkestRed(const std::vector<uint32_t>& pixels) {
    // Starts at the largest channel value, so an empty or fully white picture gives 255.
    uint32_t darkest = 255;
    for (uint32_t p : pixels) darkest = std::min(darkest, Red(p));
    return darkest;
}

// Scroll notifications the parent got: (code, position), the bar in lParam checked.
std::vector<std::pair<int, int>> Notes(const MessageSpy& spy, HWND bar) {
    std::vector<std::pair<int, int>> out;
    for (const auto& e : spy.Entries()) {
        // Entries that were not sent, and messages other than the two scroll ones, are passed
        // over, so a spy that watches more can be used as well.
        if (e.kind != MessageSpy::Kind::kSent || (e.message != WM_VSCROLL && e.message != WM_HSCROLL)) continue;
        EXPECT_EQ(reinterpret_cast<LPARAM>(bar), e.lParam);
        // The position is read as a signed 16-bit value: a high word of 0xFFFF comes out as -1,
        // not 65535.
        out.emplace_back(LOWORD(e.wParam), static_cast<int16_t>(HIWORD(e.wParam)));
    }
    return out;
}

// Uses the same arguments as the static's own measuring, so results can be compared exactly. That
// holds only while the control still has the skin's normal font.
SIZE MeasureWithGenNormal(HWND window, bool singleLine, bool wordBreak, int32_t width) {
    SIZE size{width, 0};
    MeasureWindowText(window, JUXGDI::GetSkin(0)->GenNormal.get(), &size, singleLine, wordBreak, 0, true, 0, 0, u'X',
                      {});
    return size;
}

// Owns the parent window for the controls under test. Children are placed in the dialog's client
// coordinates.
class Controls : public SkinnedWindows {
protected:
    void SetUp() override {
        // The base set-up has to run first, since creating a skinned dialog builds on it.
        SkinnedWindows::SetUp();
        dialog_ = Make(u"JUX_VESKU_Dialog", WS_POPUP | WS_VISIBLE, {100, 100, 500, 400});
    }
    HWND Child(LPCWSTR className, DWORD style, RECT rect, LPCWSTR text = u"") {
        return Make(className, WS_CHILD | WS_VISIBLE | style, rect, dialog_, 0, text);
    }
    HWND dialog_ = nullptr;
};

// The edge cases of the static, the progress bar and the scroll-bar control, one row each.
TEST_F(Controls, EdgeCasesOfStaticProgressAndScrollBar) {
    const struct {
        const char* what;
        std::function<void()> check;
    } rows[] = {
        {"a one-word SS_LEFT static depends on its width and answers the wrapped height + 2",
         [this] {
             HWND label = Child(u"JUX_VESKU_Static", SS_LEFT, {0, 0, 200, 40}, u"Word");
             CAWSizeLimits limits;
             // The return value matters as well as the limits: 1 says that limits were filled in.
             EXPECT_EQ(1, SendMessageW(label, kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&limits)));
             EXPECT_EQ(0, limits.heightIndependent);
             int32_t height = -1;
             // The height starts at -1 so that a control that never writes it is noticed. A width
             // of 5 is far narrower than the word.
             SendMessageW(label, kMsgHeightForWidth, reinterpret_cast<WPARAM>(&height), 5);
             EXPECT_EQ(MeasureWithGenNormal(label, false, true, 5).cy + 2, height);
             // The comparison above would also hold if both measurements were 0; this makes sure
             // that some text was really measured.
             EXPECT_GT(height, 2);
         }},
        {"a disabled static draws its text in the disabled entry's colour",
         [this] {
             HWND enabled = Child(u"JUX_VESKU_Static", SS_LEFT, {0, 0, 120, 30}, u"HHHH");
             HWND disabled = Child(u"JUX_VESKU_Static", SS_LEFT | WS_DISABLED, {0, 40, 120, 70}, u"HHHH");
             const uint32_t normal = JUXGDI::GetDrawInfoListItem(Skin().StaticStateDrawInfo, 0).textColor;
             const uint32_t grey = JUXGDI::GetDrawInfoListItem(Skin().StaticStateDrawInfo, 3).textColor;
             // The two colours must lie more than 0x40 apart in red. Otherwise the tolerance of 8
             // below could accept either colour for either control.
             ASSERT_LT(Red(normal) + 0x40, Red(grey));
             // Compares the darkest pixel because glyph edges blend with the white surface; only
             // fully covered pixels carry the text colour itself.
             EXPECT_NEAR(Red(normal), DarkestRed(PaintedContent(enabled)), 8);
             EXPECT_NEAR(Red(grey), DarkestRed(PaintedContent(disabled)), 8);
         }},
        {"a new progress bar shows 0% for position 0 of 0..100",
         [this] {
             HWND bar = Child(u"JUX_VESKU_msctls_progress32", 0, {0, 0, 200, 20});
             WCHAR text[16] = {};
             // The length returned leaves out the terminator: "0%" counts as 2.
             EXPECT_EQ(2, SendMessageW(bar, WM_GETTEXT, 16, reinterpret_cast<LPARAM>(text)));
             EXPECT_EQ(std::u16string(u"0%"), std::u16string(text));
         }},
        {"PBM_SETRANGE 0xFFFF0000 gives 0..65535",
         [this] {
             HWND bar = Child(u"JUX_VESKU_msctls_progress32", 0, {0, 0, 200, 20});
             // The low word is the minimum and the high word the maximum. 0xFFFF in the high word
             // must be read unsigned, or the range would end at -1.
             SendMessageW(bar, PBM_SETRANGE, 0, static_cast<LPARAM>(0xFFFF0000u));
             // Neither -1 is an expected answer, so fields left unwritten would fail the checks.
             PBRANGE range{-1, -1};
             SendMessageW(bar, PBM_GETRANGE, 0, reinterpret_cast<LPARAM>(&range));
             EXPECT_EQ(0, range.iLow);
             EXPECT_EQ(65535, range.iHigh);
         }},
        {"WM_GETTEXT into 4 characters copies 3 and the terminator",
         [this] {
             HWND bar = Child(u"JUX_VESKU_msctls_progress32", 0, {0, 0, 200, 20});
             // At 100 of 0..100 the text is "100%", four characters, which leaves no room for the
             // terminator in a buffer of 4. The percent sign is dropped, and text[4] must keep its
             // question mark.
             SendMessageW(bar, PBM_SETPOS, 100, 0);
             WCHAR text[6] = {u'?', u'?', u'?', u'?', u'?', u'?'};
             EXPECT_EQ(3, SendMessageW(bar, WM_GETTEXT, 4, reinterpret_cast<LPARAM>(text)));
             EXPECT_EQ(std::u16string(u"100"), std::u16string(text));
             EXPECT_EQ(u'?', text[4]) << "nothing past the buffer";
         }},
        {"a bar of page 10 and range 0..100 clamps SBM_SETPOS 200 to 91",
         [this] {
             HWND bar = Child(u"JUX_VESKU_ScrollBar", SBS_VERT, {0, 0, 12, 120});
             // The last position is the maximum less the page plus one: 100 - 10 + 1 = 91. The
             // range is inclusive, so a page of 10 at 91 covers 91 to 100.
             SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE, 0, 100, 10, 0, 0};
             SendMessageW(bar, SBM_SETSCROLLINFO, 0, reinterpret_cast<LPARAM>(&si));
             SendMessageW(bar, SBM_SETPOS, 200, 0);
             EXPECT_EQ(91, SendMessageW(bar, SBM_GETPOS, 0, 0));
         }},
        {"holding an arrow scrolls once, repeats after the delay at the interval, pauses off the arrow",
         [this] {
             // Time moves only when the test advances it, and PumpMessages then lets the due
             // timers run. Each advance therefore needs a pump before the position is read.
             vesku::test::FakeClock clock;
             HWND bar = Child(u"JUX_VESKU_ScrollBar", SBS_VERT, {0, 0, 12, 120});
             SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE, 0, 100, 10, 0, 0};
             SendMessageW(bar, SBM_SETSCROLLINFO, 0, reinterpret_cast<LPARAM>(&si));
             const int32_t delay = Skin().timings.keyRepeatDelay;
             const int32_t interval = Skin().timings.keyRepeatInterval;
             auto pos = [&] { return SendMessageW(bar, SBM_GETPOS, 0, 0); };
             // The bar is 12 wide and 120 high: y 114 lies on the arrow at its lower end, y 60 in
             // the middle between the arrows.
             const LPARAM onDownArrow = MAKELPARAM(6, 114), onPage = MAKELPARAM(6, 60);
             SendMessageW(bar, WM_LBUTTONDOWN, MK_LBUTTON, onDownArrow);
             // The press itself scrolls by one, before any timer has run.
             EXPECT_EQ(1, pos());
             // One millisecond short of the delay, so the next step of 1 lands exactly on it.
             clock.Advance(static_cast<uint64_t>(delay - 1));
             PumpMessages();
             EXPECT_EQ(1, pos()) << "not before the delay";
             clock.Advance(1);
             PumpMessages();
             EXPECT_EQ(2, pos());
             clock.Advance(static_cast<uint64_t>(interval));
             PumpMessages();
             EXPECT_EQ(3, pos());
             SendMessageW(bar, WM_MOUSEMOVE, MK_LBUTTON, onPage);
             // Three intervals would bring the position to 6 if the repeat went on while the
             // pointer is off the arrow.
             clock.Advance(static_cast<uint64_t>(interval) * 3);
             PumpMessages();
             EXPECT_EQ(3, pos()) << "paused off the arrow";
             SendMessageW(bar, WM_MOUSEMOVE, MK_LBUTTON, onDownArrow);
             clock.Advance(static_cast<uint64_t>(interval));
             PumpMessages();
             EXPECT_EQ(4, pos()) << "resumed on it";
             // After the release even two full delays must not move the bar again.
             SendMessageW(bar, WM_LBUTTONUP, 0, onDownArrow);
             clock.Advance(static_cast<uint64_t>(delay) * 2);
             PumpMessages();
             EXPECT_EQ(4, pos());
         }},
        {"End on a vertical bar goes to the maximum less page' with SB_BOTTOM, then SB_ENDSCROLL",
         [this] {
             HWND bar = Child(u"JUX_VESKU_ScrollBar", SBS_VERT, {0, 0, 12, 120});
             SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE, 0, 100, 10, 0, 0};
             SendMessageW(bar, SBM_SETSCROLLINFO, 0, reinterpret_cast<LPARAM>(&si));
             // Set up after the range is in place, so the notes hold what the key press caused.
             MessageSpy spy({WM_VSCROLL, WM_HSCROLL});
             SendMessageW(bar, WM_KEYDOWN, VK_END, 0);
             EXPECT_EQ(91, SendMessageW(bar, SBM_GETPOS, 0, 0));
             // 7 is SB_BOTTOM and 8 is SB_ENDSCROLL. Both carry the final position, and the order
             // of the pair is part of the check.
             EXPECT_EQ((std::vector<std::pair<int, int>>{{7, 91}, {8, 91}}), Notes(spy, bar));
         }},
    };
    // The rows share one dialog, and their controls stay on it until the test ends. The trace
    // names the row that failed.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        row.check();
    }
}

// The rows cover each text type alone, then the style bits on top. The SS_CENTERIMAGE row shows
// the base format being replaced, since DT_WORDBREAK is gone, while the ellipsis rows show flags
// being added.
TEST(StaticTextFormat, FollowsTypeAndStyleBits) {
    const struct {
        DWORD style;
        UINT format;
    } cases[] = {
        {SS_LEFT, DT_WORDBREAK},
        {SS_CENTER, DT_CENTER | DT_WORDBREAK},
        {SS_RIGHT, DT_RIGHT | DT_WORDBREAK},
        {SS_SIMPLE, DT_SINGLELINE},
        {SS_LEFTNOWORDWRAP, 0},
        {SS_CENTER | SS_CENTERIMAGE, DT_SINGLELINE | DT_VCENTER | DT_CENTER},
        {SS_LEFTNOWORDWRAP | SS_ENDELLIPSIS, DT_END_ELLIPSIS},
        {SS_LEFT | SS_PATHELLIPSIS, DT_WORDBREAK | DT_PATH_ELLIPSIS},
        {SS_LEFTNOWORDWRAP | SS_WORDELLIPSIS | SS_NOPREFIX, DT_WORD_ELLIPSIS | DT_NOPREFIX},
    };
    // The style is printed in hexadecimal, which makes its separate bits readable in a failure.
    for (const auto& c : cases) EXPECT_EQ(c.format, StaticTextFormat(c.style)) << std::hex << c.style;
}

TEST_F(Controls, StaticSizeLimitsPerType) {
    // Without a line break in the text, wrapped and single-line types have the same natural size,
    // so one measured line serves as the expected maximum for each case.
    const std::u16string text = u"Some label text";
    const struct {
        const char* what;
        DWORD style;
        bool fixedWidth, fixedHeight, zeroMinWidth;
        uint8_t heightIndependent;
    } cases[] = {
        {"SS_LEFT wraps", SS_LEFT, false, false, false, 0},
        {"SS_SIMPLE is one fixed line", SS_SIMPLE, true, true, false, 1},
        {"SS_LEFTNOWORDWRAP without ellipsis is fixed", SS_LEFTNOWORDWRAP, true, true, false, 1},
        {"SS_LEFTNOWORDWRAP with ellipsis may shrink to nothing", SS_LEFTNOWORDWRAP | SS_ENDELLIPSIS, false, true, true,
         1},
    };
    for (const auto& c : cases) {
        HWND label = Child(u"JUX_VESKU_Static", c.style, {0, 0, 300, 30}, text.c_str());
        const SIZE line = MeasureWithGenNormal(label, true, false, 0);
        // A fresh record for each case, so values from the case before cannot satisfy the checks.
        CAWSizeLimits limits;
        EXPECT_EQ(1, SendMessageW(label, kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&limits))) << c.what;
        EXPECT_EQ(c.heightIndependent, limits.heightIndependent) << c.what;
        EXPECT_EQ(line.cx + 2, limits.maxWidth) << c.what;
        EXPECT_EQ(line.cy + 2, limits.maxHeight) << c.what;
        if (c.fixedWidth) {
            EXPECT_EQ(limits.maxWidth, limits.minWidth) << c.what;
        }
        if (c.fixedHeight) {
            EXPECT_EQ(limits.maxHeight, limits.minHeight) << c.what;
        }
        if (c.zeroMinWidth) {
            EXPECT_EQ(0, limits.minWidth) << c.what;
        }
    }
    // Icons and empty bitmaps ask for nothing.
    HWND icon = Child(u"JUX_VESKU_Static", SS_ICON, {0, 0, 30, 30});
    // Starts away from zero, so the sum of 0 below proves that the control wrote its empty limits.
    CAWSizeLimits limits{9, 9, 9, 9, 0};
    SendMessageW(icon, kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&limits));
    EXPECT_EQ(0, limits.minWidth + limits.minHeight + limits.maxWidth + limits.maxHeight);
}

// A separator drawn as a plain coloured line is at least as high as the line's least size; without
// one it asks for nothing.
TEST_F(Controls, ASolidSeparatorIsAsHighAsItsLine) {
    // 0 is the boundary: the static takes a least size into account from 1 upwards, so a thickness
    // of 0 leaves the minimum height at 0.
    for (const uint32_t thickness : {0u, 1u, 3u}) {
        HWND line = Child(u"JUX_VESKU_Static", SS_BLACKRECT, {0, 0, 100, 20});
        JUXGDI::SkinStateDrawInfo look;
        auto entry = JUXGDI::MakeSkinShared<JUXGDI::SkinDrawInfo>();
        entry->bk.kind = JUXGDI::SKIN_BK_SOLID;
        entry->bk.solidColor = 0xFF808080u;
        entry->bk.minSize = thickness;
        // One shared entry fills every slot, so the result does not depend on which state the
        // control looks up.
        for (auto& slot : look.slots) slot = entry;
        // A new look also marks the cached limits as out of date, so the query below measures with
        // it.
        SendMessageW(line, kMsgSetLook, 0, reinterpret_cast<LPARAM>(&look));
        CAWSizeLimits limits{9, 9, 9, 9, 0};
        SendMessageW(line, kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&limits));
        EXPECT_EQ(static_cast<int32_t>(thickness), limits.minHeight) << thickness;
        EXPECT_EQ(0, limits.minWidth) << thickness;
        DestroyWindow(line);
    }
}

TEST_F(Controls, StaticLimitsAreKeptUntilTheTextOrStyleChanges) {
    HWND label = Child(u"JUX_VESKU_Static", SS_SIMPLE, {0, 0, 300, 30}, u"Short");
    CAWSizeLimits first, second, third;
    // The first answer already counts for the layout (it takes 0 as "no limits").
    CAlignedWndDlgItem<CPlainWindow> node;
    // The node refers to the existing label through its handle, so the query takes the same path
    // as in a real layout.
    node.m_wnd.m_hWnd = label;
    ASSERT_TRUE(node.GetSizeLimits(first));
    // More than 2 means that the text itself was measured, as 2 is what the static adds to an
    // empty width.
    EXPECT_GT(first.minWidth, 2);
    // The text change has to void the cached limits; otherwise the second answer would repeat the
    // width of "Short".
    SetWindowTextW(label, u"A considerably longer text");
    ASSERT_TRUE(node.GetSizeLimits(second));
    EXPECT_GT(second.minWidth, first.minWidth);
    // Nothing changed since the second query, so the answer must stay the same.
    ASSERT_TRUE(node.GetSizeLimits(third));
    EXPECT_EQ(second.minWidth, third.minWidth);
}

TEST_F(Controls, StaticFontsComeFromTheSkinCache) {
    HWND label = Child(u"JUX_VESKU_Static", SS_SIMPLE, {0, 0, 300, 30}, u"Text");
    const HFONT normal = static_cast<HFONT>(Skin().GenNormal->font);
    const HFONT heavy = static_cast<HFONT>(Skin().GenNormalHeavy->font);
    // If the two fonts were the same handle, the checks below could not tell a changed font from
    // an unchanged one.
    ASSERT_NE(normal, heavy);
    // No WM_SETFONT has been sent yet: this font was loaded while the window was being created.
    EXPECT_EQ(reinterpret_cast<LRESULT>(normal), SendMessageW(label, WM_GETFONT, 0, 0));
    SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(heavy), 0);
    EXPECT_EQ(reinterpret_cast<LRESULT>(heavy), SendMessageW(label, WM_GETFONT, 0, 0));
    // A number that is not one of the skin's fonts. The static searches the skin for it, finds
    // nothing and keeps the heavy font.
    SendMessageW(label, WM_SETFONT, 0x5A5A, 0);
    EXPECT_EQ(reinterpret_cast<LRESULT>(heavy), SendMessageW(label, WM_GETFONT, 0, 0)) << "an unknown font is ignored";
    SendMessageW(label, WM_SETFONT, 0, 0);
    EXPECT_EQ(reinterpret_cast<LRESULT>(normal), SendMessageW(label, WM_GETFONT, 0, 0)) << "0 restores the skin's";
}

TEST_F(Controls, ABitmapStaticIsAsLargeAsItsImageAndDrawsItAtTheTopLeft) {
    HWND picture = Child(u"JUX_VESKU_Static", SS_BITMAP | SS_REALSIZEIMAGE, {0, 0, 40, 40});
    // A 10 x 8 opaque red picture.
    auto image = JUXGDI::MakeSkinShared<JUXGDI::CSkinImage>();
    image->cellWidth = 10;
    image->height = 8;
    image->imageCount = 1;
    // 10 x 8 = 80 pixels, one for each position in the single cell.
    image->pixels.assign(80, 0xFFFF0000u);
    // The message carries a plain pointer. The test's own reference keeps the picture alive for as
    // long as the checks run.
    SendMessageW(picture, kMsgSetImageList, 0, reinterpret_cast<LPARAM>(image.get()));
    CAWSizeLimits limits;
    SendMessageW(picture, kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&limits));
    EXPECT_EQ(image->cellWidth, limits.minWidth);
    EXPECT_EQ(image->height, limits.minHeight);
    // SS_REALSIZEIMAGE is what makes the maximum equal to the minimum.
    EXPECT_EQ(limits.minWidth, limits.maxWidth);
    const std::vector<uint32_t> pixels = PaintedContent(picture);
    // The static is 40 pixels wide, so row y begins at y * 40.
    auto at = [&](int x, int y) { return pixels[static_cast<size_t>(y) * 40 + x]; };
    // At its own size in the top-left corner.
    EXPECT_EQ(0xFFFF0000u, at(0, 0));
    // (9, 7) is the last pixel of the picture; (10, 0) and (0, 8) are the first ones past its
    // right and lower edges.
    EXPECT_EQ(0xFFFF0000u, at(9, 7));
    EXPECT_NE(0xFFFF0000u, at(10, 0));
    EXPECT_NE(0xFFFF0000u, at(0, 8));
    // A centred picture would cover x 15 to 24 and y 16 to 23, and a stretched one the whole area.
    // Either would turn this point red.
    EXPECT_NE(0xFFFF0000u, at(20, 20));
}

}  // namespace
}  // namespace JUX
