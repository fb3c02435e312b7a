// The skinned edit: cue rules, the colour states and the reflected colour answers, Escape for the
// dialog, size limits in characters and lines, and, inside a layered dialog, typed text, the caret
// and the repaint requests in the composed image.
#include "ui/toolkit/controls/edit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/input.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/controls/measure_text.h"
#include "ui/toolkit/dialogs/jux_dialog.h"
#include "ui/toolkit/dialogs/ppa_dialog.h"

namespace JUX {
namespace {

using vesku::platform::gui::InjectKey;
using vesku::platform::gui::InjectMouseButton;
using vesku::platform::gui::InjectMouseMove;
using vesku::platform::gui::MouseButton;
using vesku::test::FakeClock;
using vesku::test::MessageSpy;
using vesku::test::PumpMessages;

// A layered skinned dialog that builds its children at WM_INITDIALOG.
class LayeredDialog : public CJuxDialogImpl<LayeredDialog>, public CPPADialogBase {
public:
    // The dialog hands its own CPPADialogBase part to the window implementation. The cast fixes
    // which base subobject is passed, as the object has two bases.
    LayeredDialog() { SetAlphaBase(static_cast<CPPADialogBase*>(this)); }
    // The window is destroyed here, while the object is still a whole LayeredDialog, so messages
    // sent during destruction still find the override below and the two members it uses. IsWindow
    // covers a handle whose window is already gone by the time the test ends.
    ~LayeredDialog() override {
        if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
    }
    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
        // Commands are noted before the base class sees them, so an IDCANCEL that the base handles
        // itself is still on record for the Escape test.
        if (message == WM_COMMAND) commands.push_back(LOWORD(wParam));
        if (CJuxDialogImpl<LayeredDialog>::ProcessWindowMessage(window, message, wParam, lParam, result)) return true;
        // The children are built only after the base has had WM_INITDIALOG and left it unhandled.
        // If the base returned true for it, the hook would not run and the tests would be left
        // with a null edit handle.
        if (message == WM_INITDIALOG && build) build(window);
        return false;
    }
    // Must be set before Create, because WM_INITDIALOG arrives during creation. The tests' lambdas
    // write the new child's handle into a local variable, which is therefore filled when Create
    // returns.
    std::function<void(HWND)> build;
    std::vector<int> commands;
};

// Windows are made through the base fixture, then driven by messages alone: a look, cue or hint
// goes in with SendMessageW, and the result is read back as pixels, as a DC's text colour or as
// size limits. Own and Object reach into the edit where a message cannot tell.
class SkinnedEdits : public test::SkinnedWindows {
protected:
    // Messages still posted are dispatched before the base fixture tears down, so none is left in
    // the queue for the next test.
    void TearDown() override {
        PumpMessages();
        test::SkinnedWindows::TearDown();
    }
    // A null parent means the shared host, so edits made without a parent are siblings in one
    // window and focus can move between them. The rectangle is in the parent's client coordinates;
    // the default is 200 wide and 30 high.
    HWND Edit(DWORD style, RECT rect = {10, 10, 210, 40}, HWND parent = nullptr, LPCWSTR text = u"") {
        if (parent == nullptr) parent = Host();
        return Make(u"JUX_VESKU_Edit", WS_CHILD | WS_VISIBLE | style, rect, parent, 0, text);
    }
    // Created on first use and then kept, so a test that opens only its own dialog never gets a
    // host window.
    HWND Host() {
        if (host_ == nullptr) host_ = Make(u"JUX_VESKU_Dialog", WS_POPUP | WS_VISIBLE, {100, 100, 500, 400});
        return host_;
    }
    // The handle must belong to a skinned edit: for another window class the cast gives null, and
    // there is no check before it is dereferenced.
    static CJuxWndClassEdit& Own(HWND edit) {
        return *dynamic_cast<CJuxWndClass<CJuxWndClassEdit>*>(FindWindowObject(edit));
    }
    // The edit's client content as the composition paints it.
    static std::vector<uint32_t> Print(HWND edit, SkinRect* size = nullptr) {
        // A client rectangle starts at 0,0, so right and bottom are also the width and height of
        // the surface. Callers rely on this to index the returned pixels row by row as y * right +
        // x.
        RECT client{};
        GetClientRect(edit, &client);
        const SkinRect rect{0, 0, client.right, client.bottom};
        if (size != nullptr) *size = rect;
        JUXGDI::SkinMemorySurface surface(rect);
        SendMessageW(edit, kMsgPaintContent, 0, reinterpret_cast<LPARAM>(&surface));
        return surface.CopyPixels();
    }
    // The text colour the reflected WM_CTLCOLOREDIT answer sets (COLORREF).
    static COLORREF ReflectedTextColor(HWND edit) {
        // A new memory DC starts with black text, so a colour other than black read back from it
        // was set by the edit's answer. The brush in the record is only checked for presence and
        // not deleted, since it stays the edit's own.
        HDC dc = CreateCompatibleDC(nullptr);
        ReflectedMessage record{WM_CTLCOLOREDIT, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(edit), 0};
        EXPECT_EQ(1, SendMessageW(edit, kMsgReflect, 0, reinterpret_cast<LPARAM>(&record)));
        EXPECT_NE(0, record.result) << "a brush";
        const COLORREF color = GetTextColor(dc);
        DeleteDC(dc);
        return color;
    }
    // Both sides together, taken as the client size less the formatting rectangle, and never below
    // 2. A client 200 wide with a formatting width of 194 gives 6; with a formatting width of 200
    // it gives 2, not 0.
    static SIZE Margins(HWND edit) {
        RECT client{}, format{};
        GetClientRect(edit, &client);
        SendMessageW(edit, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
        return SIZE{std::max<LONG>(2, client.right - (format.right - format.left)),
                    std::max<LONG>(2, client.bottom - (format.bottom - format.top))};
    }
    // Size expectations are built as multiples of this measurement instead of fixed pixel numbers,
    // so they hold for whatever font the skin resolves to.
    SIZE Measure(HWND edit, std::u16string_view text) const {
        SIZE size{0, 0};
        MeasureWindowText(edit, Skin().GenNormal.get(), &size, true, false, 0, false, 0, 0, u'X', text);
        return size;
    }

    // A fixture member, so it exists before SetUp and until after TearDown, and covers the whole
    // life of the windows. Tests move time with Advance instead of waiting for the caret to blink.
    FakeClock clock;

private:
    HWND host_ = nullptr;
};

// Dispatches with TranslateMessage, so typed keys become characters.
void PumpTyping() {
    // TranslateMessage posts the character message to the same queue, and the loop runs until the
    // queue is empty, so a key and its character are both handled before this returns.
    MSG msg{};
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Skin colours hold red in the high byte of the three and COLORREF holds it in the low one; the
// alpha is dropped. 0xFF102030 becomes 0x00302010.
COLORREF ColorRefOf(uint32_t color) { return RGB((color >> 16) & 0xFF, (color >> 8) & 0xFF, color & 0xFF); }

TEST(EditColorStates, DisabledIsTheGreyOfTheChannelsAndSelectedTheInverse) {
    // In the first row the grey is (0x10 + 0x20 + 0x30) / 3 = 0x20 in each channel, and the
    // inverse is 0xFF less each channel: 0xEF, 0xDF, 0xCF. The second row shows that the alpha of
    // 0x80 is carried over and not inverted; in the last, 0xFF / 3 gives 0x55.
    const struct {
        uint32_t text, disabled, selected;
    } cases[] = {
        {0xFF102030, 0xFF202020, 0xFFEFDFCF},
        {0x80FFFFFF, 0x80FFFFFF, 0x80000000},
        {0xFF000000, 0xFF000000, 0xFFFFFFFF},
        {0xFFFF0000, 0xFF555555, 0xFF00FFFF},
    };
    for (const auto& c : cases) {
        const SkinStateDrawInfo states = EditColorStates(c.text);
        EXPECT_EQ(c.text, JUXGDI::GetDrawInfoListItem(states, 0).textColor);
        EXPECT_EQ(c.disabled, JUXGDI::GetDrawInfoListItem(states, 3).textColor) << std::hex << c.text;
        EXPECT_EQ(c.selected, JUXGDI::GetDrawInfoListItem(states, 8).textColor) << std::hex << c.text;
    }
}

TEST_F(SkinnedEdits, ADisabledEditAnswersItsColourWithTheGrey) {
    HWND edit = Edit(0);
    JUXGDI::SkinDrawInfo look;
    look.textColor = 0xFF102030;
    look.bk.kind = JUXGDI::SKIN_BK_SOLID;
    look.bk.solidColor = 0xFFF0F0F0;
    SendMessageW(edit, kMsgSetEditLook, 0, reinterpret_cast<LPARAM>(&look));
    EXPECT_EQ(ColorRefOf(0xFF102030), ReflectedTextColor(edit));
    // No new look is sent after this, so the second answer can differ only because the edit picks
    // its colour slot from the enabled state at the time of asking.
    EnableWindow(edit, FALSE);
    EXPECT_EQ(ColorRefOf(0xFF202020), ReflectedTextColor(edit));
}

TEST_F(SkinnedEdits, ThePrintedEditFillsWithASolidBackgroundAndShowsThroughAnyOther) {
    HWND edit = Edit(0, {10, 10, 210, 40}, nullptr, u"");
    SkinRect size;
    // A look without a solid background lets the dialog's show through, never a made-up colour.
    SkinBkDrawInfo none;
    none.kind = JUXGDI::SKIN_BK_TRANSPARENT;
    SendMessageW(edit, kMsgSetBackground, 0, reinterpret_cast<LPARAM>(&none));
    // Without this check the comparison below could pass or fail for the wrong reason: a look that
    // still had a solid background would be filled and show nothing of what lies beneath.
    ASSERT_NE(JUXGDI::SKIN_BK_SOLID, Own(edit).drawInfo.bk.kind);
    const std::vector<uint32_t> through = Print(edit, &size);
    // The reference is the background alone on a surface of the same size. The edit has no text
    // and no cue, so its print may add nothing, and the two images must agree pixel for pixel.
    JUXGDI::SkinMemorySurface beneath(size);
    Object(edit).PaintBackground(beneath);
    EXPECT_EQ(beneath.CopyPixels(), through);
    SkinBkDrawInfo solid;
    solid.kind = JUXGDI::SKIN_BK_SOLID;
    solid.solidColor = 0xFF3366CC;
    SendMessageW(edit, kMsgSetBackground, 0, reinterpret_cast<LPARAM>(&solid));
    const std::vector<uint32_t> filled = Print(edit);
    // Comparing the count with the full size leaves no room for a single pixel of another colour,
    // such as an unfilled edge around the printed image.
    EXPECT_EQ(static_cast<size_t>(std::count(filled.begin(), filled.end(), 0xFF3366CCu)), filled.size());
}

// The selection shows in the skin's selected edit colours, not in the system's highlight.
TEST_F(SkinnedEdits, TheSelectionShowsInTheSkinsColours) {
    // ES_NOHIDESEL is needed because the edit never gets the focus here, and a normal edit hides
    // its selection without it.
    HWND edit = Edit(ES_NOHIDESEL, {10, 10, 210, 40}, nullptr, u"selected words");
    SendMessageW(edit, EM_SETSEL, 0, -1);
    const JUXGDI::SkinDrawInfo& selected = JUXGDI::GetDrawInfoListItem(Skin().EditNormal, 8);
    // The pixel count below looks for this slot's background colour, which means something only
    // when that background is solid.
    ASSERT_EQ(JUXGDI::SKIN_BK_SOLID, selected.bk.kind);
    const std::vector<uint32_t> printed = Print(edit);
    const COLORREF system = GetSysColor(COLOR_HIGHLIGHT);
    // COLORREF keeps red lowest, so the channels are put back in skin order and made opaque to
    // match the printed pixels.
    const uint32_t systemPixel = 0xFF000000u | GetRValue(system) << 16 | GetGValue(system) << 8 | GetBValue(system);
    EXPECT_GT(std::count(printed.begin(), printed.end(), selected.bk.solidColor | 0xFF000000u), 100);
    EXPECT_EQ(0, std::count(printed.begin(), printed.end(), systemPixel));
}

TEST_F(SkinnedEdits, TheCueShowsByItsOptionsAndFocus) {
    const struct {
        uint32_t options;
        bool focused;
        bool shown;
        bool centred;
    } cases[] = {
        {0, false, true, false},
        {0, true, false, false},                // focused: nothing but the caret
        {kCueWhileFocused, true, true, false},  //
        {kCueCentred, false, true, true},
        {kCueCentred, true, false, false},
    };
    // Holds the focus for the unfocused rows. It stays alive through the loop while the edit under
    // test is destroyed at the end of each row.
    HWND other = Edit(0, {10, 100, 210, 130});
    for (const auto& c : cases) {
        HWND edit = Edit(0);
        SkinRect size;
        // The baseline is printed before the cue is set, so a pixel that differs later belongs to
        // the cue.
        const std::vector<uint32_t> empty = Print(edit, &size);
        SendMessageW(edit, kMsgSetCueText, c.options, reinterpret_cast<LPARAM>(u"Search"));
        SetFocus(c.focused ? edit : other);
        EXPECT_EQ(c.shown, Own(edit).InCueMode(Object(edit)));
        const std::vector<uint32_t> shown = Print(edit);
        // The extents start out empty, with left at the far edge and right at -1. If no pixel
        // differs, right stays -1, which is how the check below recognises a hidden cue.
        int left = size.right, right = -1;
        for (int32_t y = 0; y < size.bottom; ++y) {
            for (int32_t x = 0; x < size.right; ++x) {
                if (shown[static_cast<size_t>(y * size.right + x)] == empty[static_cast<size_t>(y * size.right + x)])
                    continue;
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
        EXPECT_EQ(c.shown, right >= 0) << "options " << c.options << " focused " << c.focused;
        if (c.shown) {
            const SIZE margins = Margins(edit);
            // Differing pixels from 80 to 119 give (80 + 119 + 1) / 2 = 100, the centre of a
            // client 200 wide. The tolerance of 3 allows for blank space at the sides of the first
            // and last glyph.
            const int middle = (left + right + 1) / 2;
            if (c.centred) {
                EXPECT_NEAR(size.right / 2, middle, 3);
            } else {
                EXPECT_LE(left, margins.cx + 2);
            }
            // The cue is in the disabled colour.
            EXPECT_EQ(ColorRefOf(JUXGDI::GetDrawInfoListItem(Own(edit).colors, 3).textColor), ReflectedTextColor(edit));
        }
        // Text ends the cue.
        SetWindowTextW(edit, u"x");
        // The cue text is still stored and the focus has not moved, so cue mode can have ended
        // only because the window text is no longer empty.
        EXPECT_FALSE(Own(edit).InCueMode(Object(edit)));
        DestroyWindow(edit);
    }
}

// The cue is only text inside the field: the look's cue state brings its text colour, never a second
// background in the formatting rectangle, and the glyphs keep their full height there.
TEST_F(SkinnedEdits, TheCueIsTextAloneWithinTheField) {
    HWND edit = Edit(0, {10, 10, 210, 40});
    SkinRect size;
    const std::vector<uint32_t> empty = Print(edit, &size);
    JUXGDI::SkinStateDrawInfo look;
    auto cueState = JUXGDI::MakeSkinShared<JUXGDI::SkinDrawInfo>();
    cueState->textColor = 0xFF102030;
    cueState->bk.kind = JUXGDI::SKIN_BK_SOLID;
    cueState->bk.solidColor = 0xFF3366CC;
    // Slot 3 is the one used in cue mode, so it carries both a text colour and a conspicuous solid
    // background. A printed pixel of exactly 0xFF3366CC would mean that the slot's background had
    // been painted along with its text.
    look.slots[3] = cueState;
    SendMessageW(edit, kMsgSetLook, 0, reinterpret_cast<LPARAM>(&look));
    SendMessageW(edit, kMsgSetCueText, 0, reinterpret_cast<LPARAM>(u"Search"));
    ASSERT_TRUE(Own(edit).InCueMode(Object(edit)));
    const std::vector<uint32_t> shown = Print(edit);
    EXPECT_EQ(0, std::count(shown.begin(), shown.end(), 0xFF3366CCu));
    // The same empty-extent start as for a horizontal search, here by rows: bottom stays -1 when
    // nothing was drawn, and glyphs cut off at the top or bottom would shorten the span.
    int top = size.bottom, bottom = -1;
    for (int32_t y = 0; y < size.bottom; ++y) {
        for (int32_t x = 0; x < size.right; ++x) {
            if (shown[static_cast<size_t>(y * size.right + x)] == empty[static_cast<size_t>(y * size.right + x)])
                continue;
            top = std::min(top, static_cast<int>(y));
            bottom = std::max(bottom, static_cast<int>(y));
        }
    }
    ASSERT_GE(bottom, 0) << "the cue shows";
    // "Search" reaches from cap height to the baseline: well over half the font's line.
    EXPECT_GT(bottom - top + 1, Measure(edit, u"Search").cy / 2);
}

TEST_F(SkinnedEdits, EscapeIsLeftToTheDialog) {
    HWND edit = Edit(ES_MULTILINE | ES_WANTRETURN);
    // The dialog manager passes the key message along with WM_GETDLGCODE, which lets the edit
    // answer differently for each key. An answer of 0 claims nothing, so Escape stays with the
    // dialog, while Return is still wanted by this multiline edit.
    MSG escape{edit, WM_KEYDOWN, VK_ESCAPE, 0, 0, {0, 0}};
    MSG letter{edit, WM_KEYDOWN, 'A', 0, 0, {0, 0}};
    MSG enter{edit, WM_KEYDOWN, VK_RETURN, 0, 0, {0, 0}};
    EXPECT_EQ(0, SendMessageW(edit, WM_GETDLGCODE, 0, reinterpret_cast<LPARAM>(&escape)));
    EXPECT_NE(0, SendMessageW(edit, WM_GETDLGCODE, 0, reinterpret_cast<LPARAM>(&letter)));
    EXPECT_NE(0, SendMessageW(edit, WM_GETDLGCODE, 0, reinterpret_cast<LPARAM>(&enter)) & DLGC_WANTALLKEYS);

    // In a running dialog Escape pressed in the edit ends up as the dialog's IDCANCEL.
    LayeredDialog dialog;
    HWND inside = nullptr;
    dialog.build = [&](HWND window) {
        inside = CreateWindowExW(0, u"JUX_VESKU_Edit", u"", WS_CHILD | WS_VISIBLE | ES_MULTILINE, 20, 20, 150, 60,
                                 window, nullptr, nullptr, nullptr);
    };
    RECT rect{100, 100, 300, 250};
    ASSERT_EQ(S_OK, dialog.Create(nullptr, nullptr, &rect, WS_POPUP));
    SetActiveWindow(dialog.m_hWnd);
    // Focus is set after activation, because activating a window can move the focus, and injected
    // keys go to the window that has it.
    SetFocus(inside);
    PumpMessages();
    InjectKey(VK_ESCAPE, true);
    InjectKey(VK_ESCAPE, false);
    MSG msg{};
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // IsDialogMessageW is what turns an unclaimed Escape into a WM_COMMAND with IDCANCEL. With
        // plain dispatching the key would go straight to the edit and no command would be
        // recorded.
        if (!IsDialogMessageW(dialog.m_hWnd, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    EXPECT_NE(dialog.commands.end(), std::find(dialog.commands.begin(), dialog.commands.end(), IDCANCEL));
}

TEST_F(SkinnedEdits, SizeLimitsCountCharactersAndLinesOfTheFont) {
    HWND edit = Edit(0);
    // One line of at least ten characters, with 0 as the maximum width, which comes back as 0,
    // meaning no limit.
    const TextSizeHints hints{10, 0, 1, 0, 0};
    SendMessageW(edit, kMsgTextSizeHints, 0, reinterpret_cast<LPARAM>(&hints));
    CAWSizeLimits limits;
    // A fresh computation is answered too: the layout takes 0 as "no limits".
    EXPECT_EQ(1, SendMessageW(edit, kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&limits))) << "fresh";
    const SIZE margins = Margins(edit);
    const SIZE x = Measure(edit, u"X");
    EXPECT_EQ(margins.cx + 10 * x.cx, limits.minWidth);
    EXPECT_EQ(0, limits.maxWidth);
    EXPECT_EQ(margins.cy + x.cy, limits.minHeight);
    EXPECT_EQ(limits.minHeight, limits.maxHeight) << "a fixed height";
    EXPECT_EQ(1, limits.heightIndependent);
    EXPECT_EQ(1, SendMessageW(edit, kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&limits))) << "cached";

    // A single line has a maximum of one line even when the hint gives none. The third row wraps,
    // being read-only and multiline without ES_AUTOHSCROLL, so its height depends on its width and
    // a minimum of 0 characters becomes 1. The last row does not wrap, so its height is
    // independent and its minimum width is the margins alone.
    const struct {
        DWORD style;
        TextSizeHints hints;
        int minChars, maxChars, minLines, maxLines;  // in X widths and heights; -1 none
        bool heightIndependent;
    } cases[] = {
        {0, {4, 12, 1, 0, 0}, 4, 12, 1, 1, true},
        {ES_MULTILINE, {4, 0, 3, 0, 0}, 4, -1, 3, -1, true},
        {ES_MULTILINE | ES_READONLY, {0, 8, 2, 5, 0}, 1, 8, 2, 5, false},
        {ES_MULTILINE | ES_READONLY | ES_AUTOHSCROLL, {0, 0, 2, 0, 0}, 0, -1, 2, -1, true},
    };
    for (const auto& c : cases) {
        HWND e = Edit(c.style, {10, 50, 210, 120});
        SendMessageW(e, kMsgTextSizeHints, 0, reinterpret_cast<LPARAM>(&c.hints));
        // The same limits object serves each row, so an expected 0 also shows that the maximum of
        // the row before was overwritten: the first row leaves both maxima set and the second
        // expects both to be 0.
        SendMessageW(e, kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&limits));
        const SIZE m = Margins(e);
        // With margins of 6 and an X 8 wide, the first row asks for 6 + 4 * 8 = 38 as minimum and
        // 6 + 12 * 8 = 102 as maximum width.
        EXPECT_EQ(m.cx + c.minChars * x.cx, limits.minWidth) << "style " << c.style;
        EXPECT_EQ(c.maxChars < 0 ? 0 : m.cx + c.maxChars * x.cx, limits.maxWidth) << "style " << c.style;
        EXPECT_EQ(m.cy + c.minLines * x.cy, limits.minHeight) << "style " << c.style;
        EXPECT_EQ(c.maxLines < 0 ? 0 : m.cy + c.maxLines * x.cy, limits.maxHeight) << "style " << c.style;
        EXPECT_EQ(c.heightIndependent, limits.heightIndependent != 0) << "style " << c.style;
        DestroyWindow(e);
    }
    // A read-only line is as wide as its text, or only its margins when it scrolls.
    for (DWORD scroll : {0u, static_cast<DWORD>(ES_AUTOHSCROLL)}) {
        // No hints are sent to these edits, so the width cannot come from a character count.
        HWND e = Edit(ES_READONLY | scroll, {10, 50, 210, 80}, nullptr, u"Read me");
        SendMessageW(e, kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&limits));
        const SIZE m = Margins(e);
        EXPECT_EQ(scroll ? m.cx : m.cx + Measure(e, u"Read me").cx, limits.minWidth);
        EXPECT_EQ(m.cy + Measure(e, u"Read me").cy, limits.maxHeight);
        DestroyWindow(e);
    }
}

TEST_F(SkinnedEdits, APasswordEditMeasuresItsPasswordCharacter) {
    HWND edit = Edit(ES_PASSWORD);
    // The character is set before the hints and the first request for limits, so the computation
    // has it available. With margins of 6, a W 12 wide gives 126 for ten characters, while an X 8
    // wide would give 86.
    SendMessageW(edit, EM_SETPASSWORDCHAR, u'W', 0);
    const SIZE w = Measure(edit, u"W");
    ASSERT_NE(w.cx, Measure(edit, u"X").cx) << "the characters must differ to tell";
    const TextSizeHints hints{10, 0, 1, 0, 0};
    SendMessageW(edit, kMsgTextSizeHints, 0, reinterpret_cast<LPARAM>(&hints));
    CAWSizeLimits limits;
    SendMessageW(edit, kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&limits));
    EXPECT_EQ(Margins(edit).cx + 10 * w.cx, limits.minWidth);
}

TEST_F(SkinnedEdits, APasswordEditShowsARunOfItsCharacterAndItsTextIsNeverRead) {
    // Disabled, so that the skin draws the text instead of the edit printing itself; that is the
    // path where the text could be read. It has seven characters, matching the seven # signs of
    // the plain edit it is compared with.
    HWND secret = Edit(ES_PASSWORD | WS_DISABLED, {10, 10, 210, 40}, nullptr, u"hunter2");
    SendMessageW(secret, EM_SETPASSWORDCHAR, u'#', 0);
    HWND shown = Edit(WS_DISABLED, {10, 50, 210, 80}, nullptr, u"#######");
    // Started once both windows exist and limited to WM_GETTEXT. Asking for the text's length is a
    // different message and stays allowed, since the run of password characters needs a count.
    MessageSpy spy({WM_GETTEXT});
    const std::vector<uint32_t> drawn = Print(secret);
    int32_t height = 0;
    SendMessageW(secret, kMsgHeightForWidth, reinterpret_cast<WPARAM>(&height), 200);
    // Read-only makes the minimum width follow the content instead of a hint, so the size
    // computation is also covered by the spy.
    SendMessageW(secret, EM_SETREADONLY, TRUE, 0);
    CAWSizeLimits limits;
    SendMessageW(secret, kMsgSizeLimits, 0, reinterpret_cast<LPARAM>(&limits));
    for (const auto& e : spy.Entries()) EXPECT_NE(secret, e.window) << "WM_GETTEXT reached the password edit";
    EXPECT_EQ(Print(shown), drawn);
    EXPECT_GT(height, 0);
    EXPECT_EQ(Margins(secret).cx + Measure(secret, u"#######").cx, limits.minWidth);
}

// These tests look at the dialog's composed image and at the messages posted to the edit, neither
// of which a plain host window would provide.
class LayeredEdits : public SkinnedEdits {
protected:
    HWND Open(LayeredDialog& dialog, DWORD style = 0) {
        HWND edit = nullptr;
        dialog.build = [&](HWND window) {
            edit = CreateWindowExW(0, u"JUX_VESKU_Edit", u"", WS_CHILD | WS_VISIBLE | WS_BORDER | style, 20, 20, 160,
                                   28, window, nullptr, nullptr, nullptr);
        };
        RECT rect{100, 100, 300, 250};
        // An expectation and not an assertion, because the assertion macros can be used only in
        // functions returning void. The pumping that follows lets the dialog settle before a test
        // takes its first image.
        EXPECT_EQ(S_OK, dialog.Create(nullptr, nullptr, &rect, WS_POPUP));
        SetActiveWindow(dialog.m_hWnd);
        PumpMessages();
        return edit;
    }
    static int RepaintRequests(const MessageSpy& spy, HWND edit) {
        int count = 0;
        for (const auto& e : spy.Entries()) {
            // Each entry adds 1 or 0. Only posted messages to this very edit with the repaint code
            // count, so a request for another child, or one that was sent directly, does not
            // satisfy a test.
            count += e.kind == MessageSpy::Kind::kPosted && e.window == edit && e.message == kMsgChildRepaint &&
                     e.wParam == kEditRepaint;
        }
        return count;
    }
};

TEST_F(LayeredEdits, TypedTextAndTheBlinkingCaretShowInTheLayeredImage) {
    LayeredDialog dialog;
    HWND edit = Open(dialog);
    ASSERT_TRUE(Own(edit).inLayered);
    SetFocus(edit);
    PumpMessages();
    RECT rect{};
    GetWindowRect(edit, &rect);
    RECT window{};
    GetWindowRect(dialog.m_hWnd, &window);
    auto image = [&] { return vesku::platform::gui::WindowImage(dialog.m_hWnd); };
    // The text area: the edit's inside, away from the caret's first place.
    auto textPixels = [&] {
        // One snapshot serves the whole loop. Window rectangles are in screen coordinates, so the
        // dialog's origin is subtracted to index the image. For the 28 pixel high edit the area is
        // 52 columns by 16 rows, inside the border.
        const auto shown = image();
        std::vector<uint32_t> pixels;
        for (int y = rect.top + 6; y < rect.bottom - 6; ++y)
            for (int x = rect.left + 8; x < rect.left + 60; ++x)
                pixels.push_back(shown.at(x - window.left, y - window.top));
        return pixels;
    };
    const std::vector<uint32_t> before = textPixels();
    for (char16_t c : std::u16string(u"Hello")) {
        // Virtual key codes of letters equal the upper-case characters, so 'e' is pressed as 'E',
        // while 'H' needs no change. The character itself is given separately, which keeps its
        // case.
        const auto key = static_cast<BYTE>(c >= u'a' ? c - u'a' + 'A' : c);
        InjectKey(key, true, std::u16string(1, c));
        InjectKey(key, false);
        PumpTyping();
    }
    EXPECT_EQ(u"Hello", [&] {
        WCHAR text[16] = {};
        GetWindowTextW(edit, text, 16);
        return std::u16string(text);
    }());
    EXPECT_NE(before, textPixels()) << "the typed text is in the composed image";
    // The caret stands after the text and blinks inverted.
    ASSERT_TRUE(dialog.CaretShown());
    const RECT caret = dialog.CaretRect();
    POINT pos{0, 0};
    GetCaretPos(&pos);
    EXPECT_GT(pos.x, 10) << "after five letters";
    // A point in the caret's leftmost column at half its height, in the coordinates of the
    // composed image, so that it stays inside even a caret one pixel wide.
    const int cx = caret.left, cy = (caret.top + caret.bottom) / 2;
    const uint32_t on = image().at(cx, cy);
    clock.Advance(GetCaretBlinkTime());
    PumpMessages();
    EXPECT_FALSE(dialog.CaretShown());
    // The XOR flips the three colour channels and keeps the alpha: 0xFF000000 turns into
    // 0xFFFFFFFF. One more blink period must bring back exactly the first value.
    EXPECT_EQ(on ^ 0xFFFFFFu, image().at(cx, cy));
    clock.Advance(GetCaretBlinkTime());
    PumpMessages();
    EXPECT_EQ(on, image().at(cx, cy));
}

TEST_F(LayeredEdits, TextAndSelectionChangesAskTheDialogToRepaintTheEdit) {
    LayeredDialog dialog;
    HWND edit = Open(dialog);
    SetFocus(edit);
    PumpMessages();
    RECT rect{};
    GetWindowRect(edit, &rect);
    const POINT inside{rect.left + 20, rect.top + 12};
    // The rows run in order on one edit and build on each other: the typed letter is what
    // EM_SETSEL selects, the replacement puts two letters in its place, and the drag then works on
    // those. The last row needs the edit to hold the focus still.
    const struct {
        const char* what;
        std::function<void()> act;
    } cases[] = {
        {"typing",
         [] {
             InjectKey('A', true, u"a");
             InjectKey('A', false);
         }},
        {"EM_SETSEL", [&] { SendMessageW(edit, EM_SETSEL, 0, 1); }},
        {"EM_REPLACESEL", [&] { SendMessageW(edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(u"bc")); }},
        {"mouse selection",
         [&] {
             clock.Advance(1000);
             InjectMouseMove(inside);
             InjectMouseButton(MouseButton::kLeft, true, inside);
             InjectMouseMove(POINT{inside.x + 30, inside.y});
             InjectMouseButton(MouseButton::kLeft, false, POINT{inside.x + 30, inside.y});
         }},
        {"focus loss", [&] { SetFocus(dialog.m_hWnd); }},
    };
    for (const auto& c : cases) {
        // A new spy for each row, so requests from an earlier action cannot count for this one.
        // Injected input takes effect only when pumped, hence the pump before counting; the number
        // is not fixed, as one action may ask more than once.
        MessageSpy spy({kMsgChildRepaint});
        c.act();
        PumpTyping();
        EXPECT_GT(RepaintRequests(spy, edit), 0) << c.what;
    }
    // Outside a layered dialog nobody is asked.
    HWND plain = Edit(0);
    // Started after the edit has been created, and the queue is pumped before counting, so a
    // request that was posted late would still be seen.
    MessageSpy spy({kMsgChildRepaint});
    SendMessageW(plain, EM_SETSEL, 0, 1);
    SendMessageW(plain, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(u"x"));
    PumpMessages();
    EXPECT_EQ(0, RepaintRequests(spy, plain));
}

}  // namespace
}  // namespace JUX
