// The edit control by injected input: typing, deleting, words, selection by keys and mouse, the
// clipboard, undo, limits, wrapping, notifications, painting and password edits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/gdi_test_support.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/clipboard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {
namespace {

using platform::gui::InjectKey;
using platform::gui::InjectMouseButton;
using platform::gui::InjectMouseMove;
using platform::gui::MouseButton;

// The location edits' procedure: the whole text is one word.
int OneWordBreak(LPWSTR, int, int length, int action) {
    // WB_RIGHT and the two numbered actions answer the end of the text and the other actions
    // answer 0. A move right therefore lands at `length` and a move left at 0, and WB_ISDELIMITER
    // gets 0 as well, so blanks and slashes do not count as breaks.
    return action == WB_RIGHT || action == 5 || action == 7 ? length : 0;
}

// Replaces the clipboard with one CF_UNICODETEXT block. The size is in bytes with room for a
// terminator: three characters take (3 + 1) * 2 = 8. Once SetClipboardData has accepted the block
// it belongs to the clipboard, so it is not freed here. A failing ASSERT_TRUE returns from this
// helper only; the calling test runs on.
void PutOnClipboard(std::u16string_view text) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * 2);
    auto* data = static_cast<char16_t*>(GlobalLock(block));
    std::memcpy(data, text.data(), text.size() * 2);
    // A string_view need not end in a zero, but readers of CF_UNICODETEXT look for one.
    data[text.size()] = 0;
    GlobalUnlock(block);
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    SetClipboardData(CF_UNICODETEXT, block);
    CloseClipboard();
}

// Returns a copy of the clipboard's text, empty when it holds no Unicode text. A failed open gives
// the marker "<busy>", so a comparison cannot mistake it for an empty clipboard.
std::u16string ClipboardText() {
    std::u16string text;
    if (!OpenClipboard(nullptr)) return u"<busy>";
    if (HANDLE block = GetClipboardData(CF_UNICODETEXT)) {
        // The copy has to be made before the block is unlocked and the clipboard closed, because
        // the block stays the clipboard's property.
        text = static_cast<const char16_t*>(GlobalLock(block));
        GlobalUnlock(block);
    }
    CloseClipboard();
    return text;
}

// Fixture with one parent window that hosts the edits and records what they report. Keyboard
// helpers name no window: their input follows the focus, which Make gives to the newest edit.
// Text, Sel and CaretX ask the given edit directly by message.
class EditTest : public GdiTest {
protected:
    void SetUp() override {
        GdiTest::SetUp();
        parent = CreateTestWindow(0, WS_POPUP | WS_VISIBLE, nullptr,
                                  [this](HWND, UINT message, WPARAM wParam, LPARAM lParam) -> std::optional<LRESULT> {
                                      // The high word of wParam is the notification code. The
                                      // sender is not recorded, so codes from two edits would mix
                                      // in one list.
                                      if (message == WM_COMMAND) notifications.push_back(HIWORD(wParam));
                                      // The colours are answered only when a test asks for them;
                                      // it must set `brush` as well, since that handle is the
                                      // reply.
                                      if (message == WM_CTLCOLOREDIT && answerColors) {
                                          SetTextColor(reinterpret_cast<HDC>(wParam), RGB(200, 0, 0));
                                          return reinterpret_cast<LRESULT>(brush);
                                      }
                                      (void)lParam;
                                      return std::nullopt;
                                  },
                                  {50, 50, 650, 450});
        SetActiveWindow(parent);
        PumpMessages();
    }
    // The parent goes first and takes its child edits with it, so no window can still ask for the
    // brush when it is deleted.
    void TearDown() override {
        DestroyWindow(parent);
        PumpMessages();
        if (brush != nullptr) DeleteObject(brush);
        GdiTest::TearDown();
    }
    // Creates a child edit, focuses it and returns it. The rectangle is left, top, right, bottom
    // in the parent's client area, so the default is 300 by 24 pixels. The parent owns the window,
    // and tests need not destroy it.
    HWND Make(DWORD style, LPCWSTR text = u"", RECT rect = {10, 10, 310, 34}) {
        HWND edit = CreateWindowExW(0, u"Edit", text, WS_CHILD | WS_VISIBLE | style, rect.left, rect.top,
                                    rect.right - rect.left, rect.bottom - rect.top, parent,
                                    reinterpret_cast<HMENU>(static_cast<uintptr_t>(9)), nullptr, nullptr);
        SetFocus(edit);
        PumpMessages();
        // Drops what creation and the focus change reported, so a test sees only the codes its own
        // actions cause. A second Make also discards those of the first edit.
        notifications.clear();
        return edit;
    }
    void Pump() {
        MSG msg;
        // PeekMessageW returns at once on an empty queue, so the loop ends when the injected input
        // is used up. TranslateMessage must come before the dispatch, as it posts the character
        // messages.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    void Type(std::u16string_view text) {
        for (size_t i = 0; i < text.size(); ++i) {
            // A high surrogate takes the next unit along, so a pair arrives as one key press. For
            // "a" and an emoji, i = 0 sends one unit and i = 1 sends two, then the two increments
            // bring i to 3, the end.
            const size_t units = (text[i] >= 0xD800 && text[i] <= 0xDBFF) ? 2 : 1;
            InjectKey(VK_PACKET, true, text.substr(i, units));
            InjectKey(VK_PACKET, false);
            i += units - 1;
        }
        Pump();
    }
    void Key(BYTE key, bool shift = false, bool control = false) {
        // The modifiers go down before the key and come up after it, all queued ahead of Pump, so
        // the key is handled while they are held.
        if (control) InjectKey(VK_CONTROL, true);
        if (shift) InjectKey(VK_SHIFT, true);
        // Backspace is injected with the character it types; other keys pass no text.
        InjectKey(key, true, key == VK_BACK ? u"\b" : u"");
        InjectKey(key, false);
        if (shift) InjectKey(VK_SHIFT, false);
        if (control) InjectKey(VK_CONTROL, false);
        Pump();
    }
    // Ctrl with a letter: the control character it types.
    void Control(char letter) {
        InjectKey(VK_CONTROL, true);
        // `letter` must be upper case because it doubles as the virtual key code. The text passed
        // is its lower-case form: 'A' is 65 - 65 + 97 = 97, 'a'.
        InjectKey(static_cast<BYTE>(letter), true, std::u16string(1, static_cast<char16_t>(letter - 'A' + 'a')));
        InjectKey(static_cast<BYTE>(letter), false);
        InjectKey(VK_CONTROL, false);
        Pump();
    }
    std::u16string Text(HWND edit) {
        // One unit more than the length leaves room for the terminator; the resize then cuts to
        // the count GetWindowTextW returns, which leaves it out. An empty edit gives a one-unit
        // buffer cut to nothing.
        std::u16string text(static_cast<size_t>(GetWindowTextLengthW(edit)) + 1, u'\0');
        text.resize(static_cast<size_t>(GetWindowTextW(edit, text.data(), static_cast<int>(text.size()))));
        return text;
    }
    std::pair<DWORD, DWORD> Sel(HWND edit) {
        DWORD start = 0, end = 0;
        // Passing pointers gives full 32-bit positions; the packed return value has only 16 bits
        // for each.
        SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
        return {start, end};
    }
    POINT At(HWND window, int x, int y) {
        POINT point{x, y};
        ClientToScreen(window, &point);
        return point;
    }
    // The client x of a text position: where the caret goes.
    int CaretX(HWND edit, size_t pos) {
        // Measuring moves the caret and drops the selection, so call it before setting up a
        // selection that matters. The edit must have the focus, because GetCaretPos reports the
        // thread's one caret.
        SendMessageW(edit, EM_SETSEL, pos, pos);
        POINT caret{};
        GetCaretPos(&caret);
        return caret.x;
    }
    FakeClock clock;
    HWND parent = nullptr;
    std::vector<int> notifications;
    bool answerColors = false;
    HBRUSH brush = nullptr;
};

TEST_F(EditTest, TypingInsertsAtTheCaretAndDeletingTakesSurrogatePairsWhole) {
    HWND edit = Make(ES_AUTOHSCROLL);
    Type(u"abc");
    EXPECT_EQ(u"abc", Text(edit));
    Type(u"\U0001F600");  // one character, two UTF-16 units
    Type(u"d");
    EXPECT_EQ(u"abc\U0001F600d", Text(edit));
    // The text is six units long with the pair at 3 and 4. The first Left goes from 6 to 5, the
    // second steps over the whole pair to 3.
    Key(VK_LEFT);
    Key(VK_LEFT);
    EXPECT_EQ(std::make_pair(3u, 3u), Sel(edit));  // before the pair, never inside it
    Key(VK_DELETE);
    EXPECT_EQ(u"abcd", Text(edit));
    Key(VK_END);
    Key(VK_LEFT);
    Type(u"\U0001F600");
    Key(VK_BACK);
    EXPECT_EQ(u"abcd", Text(edit));
    EXPECT_EQ(std::make_pair(3u, 3u), Sel(edit));
    // EM_SETSEL into the middle of a pair lands before it.
    SetWindowTextW(edit, u"x\U0001F600y");
    // Position 2 lies between the two halves, which sit at 1 and 2, so the caret goes back to 1.
    SendMessageW(edit, EM_SETSEL, 2, 2);
    EXPECT_EQ(std::make_pair(1u, 1u), Sel(edit));
}

TEST_F(EditTest, SetSelTable) {
    HWND edit = Make(ES_AUTOHSCROLL, u"0123456789");
    // Reversed ends are swapped, an end past the text is cut to 10, and a negative end means the
    // end of the text, -5 as much as -1. A start of -1 drops the selection: the case before it
    // leaves 3 to 10, and 10, 10 is expected, so the order of the rows matters.
    const struct {
        WPARAM start;
        LPARAM end;
        DWORD selStart, selEnd;
    } cases[] = {{0, -1, 0, 10}, {2, 5, 2, 5},  {5, 2, 2, 5}, {3, 100, 3, 10}, {static_cast<WPARAM>(-1), 0, 10, 10},
                 {4, 4, 4, 4},   {8, -5, 8, 10}};
    for (const auto& c : cases) {
        SendMessageW(edit, EM_SETSEL, c.start, c.end);
        EXPECT_EQ(std::make_pair(c.selStart, c.selEnd), Sel(edit)) << c.start << "," << c.end;
    }
    // The last row left 8 to 10 selected; the return value packs the start in the low word and the
    // end in the high word.
    EXPECT_EQ(MAKELONG(8, 10), SendMessageW(edit, EM_GETSEL, 0, 0));
}

TEST_F(EditTest, ControlArrowsMoveByWordsOfTheProcedure) {
    HWND edit = Make(ES_AUTOHSCROLL, u"copy to /home/ann/My Files");
    SendMessageW(edit, EM_SETSEL, 0, 0);
    // Words start after blanks, and slashes do not split them: "to" is at 5, the path at 8,
    // "Files" at 21, and 26 is the end of the text.
    const DWORD rightStops[] = {5, 8, 21, 26};
    for (DWORD stop : rightStops) {
        Key(VK_RIGHT, false, true);
        EXPECT_EQ(stop, Sel(edit).second);
    }
    Key(VK_LEFT, true, true);  // Shift extends
    EXPECT_EQ(std::make_pair(21u, 26u), Sel(edit));
    SendMessageW(edit, EM_SETWORDBREAKPROC, 0, reinterpret_cast<LPARAM>(OneWordBreak));
    SendMessageW(edit, EM_SETSEL, 3, 3);
    Key(VK_RIGHT, false, true);
    EXPECT_EQ(std::make_pair(26u, 26u), Sel(edit));
    Key(VK_LEFT, false, true);
    EXPECT_EQ(std::make_pair(0u, 0u), Sel(edit));
}

TEST_F(EditTest, MouseSelectsByDraggingAndWordsByDoubleClick) {
    HWND edit = Make(ES_AUTOHSCROLL, u"alpha beta gamma");
    const int y = 8;
    // Both positions are measured before any click, since CaretX changes the selection. Position 7
    // is inside "beta" and 13 inside "gamma".
    const int xBeta = CaretX(edit, 7);
    const int xGamma = CaretX(edit, 13);
    clock.Advance(1000);
    InjectMouseMove(At(edit, xBeta, y));
    InjectMouseButton(MouseButton::kLeft, true, At(edit, xBeta, y));
    Pump();
    EXPECT_EQ(edit, GetCapture());
    InjectMouseMove(At(edit, xGamma, y));
    Pump();
    InjectMouseButton(MouseButton::kLeft, false, At(edit, xGamma, y));
    Pump();
    EXPECT_EQ(std::make_pair(7u, 13u), Sel(edit));
    EXPECT_EQ(nullptr, GetCapture());

    // Time has to pass so the drag's press does not count as the first half of the double click.
    // The two presses below come with no time between them.
    clock.Advance(1000);
    for (int i = 0; i < 2; ++i) {
        InjectMouseButton(MouseButton::kLeft, true, At(edit, xBeta, y));
        InjectMouseButton(MouseButton::kLeft, false, At(edit, xBeta, y));
    }
    Pump();
    EXPECT_EQ(std::make_pair(6u, 11u), Sel(edit));  // "beta " with its blank
}

TEST_F(EditTest, ClipboardKeysAndOneLevelUndo) {
    HWND edit = Make(ES_AUTOHSCROLL, u"hello world");
    Control('A');
    EXPECT_EQ(std::make_pair(0u, 11u), Sel(edit));
    SendMessageW(edit, EM_SETSEL, 6, 11);
    Control('C');
    EXPECT_EQ(u"world", ClipboardText());
    Control('X');
    EXPECT_EQ(u"hello ", Text(edit));
    // Moving the caret to the front makes the paste a change separate from the cut, so the first
    // undo removes "world" at the front and leaves the cut in place.
    SendMessageW(edit, EM_SETSEL, 0, 0);
    Control('V');
    EXPECT_EQ(u"worldhello ", Text(edit));
    Control('Z');
    EXPECT_EQ(u"hello ", Text(edit));
    Control('Z');  // undoing the undo puts the paste back
    EXPECT_EQ(u"worldhello ", Text(edit));
    // A run of typing is one step.
    SendMessageW(edit, EM_SETSEL, 11, 11);
    Type(u"abc");
    SendMessageW(edit, WM_UNDO, 0, 0);
    EXPECT_EQ(u"worldhello ", Text(edit));
    // A single-line edit pastes the first line only.
    PutOnClipboard(u"one\r\ntwo");
    SendMessageW(edit, WM_PASTE, 0, 0);
    EXPECT_EQ(u"worldhello one", Text(edit));
}

TEST_F(EditTest, TheLimitCutsTypingAndPastesAndSaysSo) {
    HWND edit = Make(ES_AUTOHSCROLL);
    SendMessageW(edit, EM_LIMITTEXT, 498, 0);
    EXPECT_EQ(498, SendMessageW(edit, EM_GETLIMITTEXT, 0, 0));
    // Of the 600 characters 498 fit. Since part of the paste went in, the update and change codes
    // come first and EN_MAXTEXT follows.
    PutOnClipboard(std::u16string(600, u'p'));
    SendMessageW(edit, WM_PASTE, 0, 0);
    EXPECT_EQ(498, GetWindowTextLengthW(edit));
    ASSERT_EQ(3u, notifications.size());
    EXPECT_EQ((std::vector<int>{EN_UPDATE, EN_CHANGE, EN_MAXTEXT}), notifications);
    notifications.clear();
    // The edit is full, so nothing changes and only EN_MAXTEXT is reported.
    Type(u"q");
    EXPECT_EQ((std::vector<int>{EN_MAXTEXT}), notifications);
    // A pair that would straddle the limit is left out whole.
    SendMessageW(edit, EM_SETSEL, 0, 3);
    PutOnClipboard(u"ab\U0001F600");
    SendMessageW(edit, WM_PASTE, 0, 0);
    EXPECT_EQ(497, GetWindowTextLengthW(edit));
    EXPECT_EQ(u"ab", Text(edit).substr(0, 2));
    EXPECT_EQ(32767, SendMessageW(Make(0), EM_GETLIMITTEXT, 0, 0));
}

TEST_F(EditTest, WithoutAutoScrollASingleLineRefusesTextPastItsWidth) {
    HWND edit = Make(0, u"", {10, 10, 110, 34});
    Type(std::u16string(60, u'w'));
    const int kept = GetWindowTextLengthW(edit);
    EXPECT_GT(kept, 3);
    EXPECT_LT(kept, 60);
    EXPECT_EQ(EN_MAXTEXT, notifications.back());
    RECT format{};
    SendMessageW(edit, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
    // The caret behind the last kept character must still lie within the formatting rectangle.
    EXPECT_LE(CaretX(edit, static_cast<size_t>(kept)), format.right);
    // With ES_AUTOHSCROLL the text scrolls instead.
    HWND scrolling = Make(ES_AUTOHSCROLL, u"", {10, 40, 110, 64});
    Type(std::u16string(60, u'w'));
    EXPECT_EQ(60, GetWindowTextLengthW(scrolling));
    EXPECT_LE(CaretX(scrolling, 60), format.right);
}

TEST_F(EditTest, MultiLineWrapsAtWordsOrCutsALongWord) {
    const std::u16string text = u"Save into the folder /home/ann/Documents/Projects/Quarterly";
    HWND edit = Make(ES_MULTILINE, text.c_str(), {10, 10, 214, 200});  // 200 px of text between margins
    RECT format{};
    SendMessageW(edit, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
    EXPECT_EQ(200, format.right - format.left);
    const LRESULT lines = SendMessageW(edit, EM_GETLINECOUNT, 0, 0);
    ASSERT_GE(lines, 2);
    // The path starts a line of its own (the words before it fit the first one).
    EXPECT_EQ(21, SendMessageW(edit, EM_LINEINDEX, 1, 0));
    for (LRESULT line = 0; line < lines; ++line) {
        const LRESULT start = SendMessageW(edit, EM_LINEINDEX, line, 0);
        // EM_LINELENGTH takes a character position rather than a line number, hence `start`.
        const LRESULT length = SendMessageW(edit, EM_LINELENGTH, start, 0);
        EXPECT_LE(CaretX(edit, static_cast<size_t>(start + length)) - CaretX(edit, static_cast<size_t>(start)), 200);
    }
    // With the location edits' procedure the whole text is one word: lines are cut at the width.
    SendMessageW(edit, EM_SETWORDBREAKPROC, 0, reinterpret_cast<LPARAM>(OneWordBreak));
    const LRESULT second = SendMessageW(edit, EM_LINEINDEX, 1, 0);
    EXPECT_GT(second, 21);
    // The last character of the first line begins less than 12 pixels from the 200 pixel edge, so
    // the cut was made for lack of room and not at a blank.
    EXPECT_GT(CaretX(edit, static_cast<size_t>(second - 1)) + 12, 200);  // the first line is full
    // Hard breaks and Enter outside a dialog.
    SetWindowTextW(edit, u"a\r\nb");
    EXPECT_EQ(2, SendMessageW(edit, EM_GETLINECOUNT, 0, 0));
    SendMessageW(edit, EM_SETSEL, 4, 4);
    // Injected by hand because Key sends no text for Enter. The "\r" typed at position 4, the end,
    // is stored as "\r\n".
    InjectKey(VK_RETURN, true, u"\r");
    InjectKey(VK_RETURN, false);
    Pump();
    EXPECT_EQ(u"a\r\nb\r\n", Text(edit));
}

TEST_F(EditTest, ReadOnlyRefusesEditsButCopies) {
    HWND edit = Make(ES_AUTOHSCROLL | ES_READONLY, u"fixed");
    Type(u"x");
    Key(VK_BACK);
    Key(VK_DELETE);
    Control('A');
    Control('X');
    Control('C');
    EXPECT_EQ(u"fixed", Text(edit));
    EXPECT_EQ(u"fixed", ClipboardText());
    SendMessageW(edit, EM_SETREADONLY, FALSE, 0);
    // The selection made by Ctrl+A still covers the text, so the typed character replaces "fixed"
    // instead of joining it.
    Type(u"x");
    EXPECT_EQ(u"x", Text(edit));
}

TEST_F(EditTest, ChangesNotifyUpdateThenChangeAndTheCaretFollows) {
    HWND edit = Make(ES_AUTOHSCROLL);
    Type(u"ab");
    // Each typed character is a change of its own, so two keys give two pairs of codes.
    EXPECT_EQ((std::vector<int>{EN_UPDATE, EN_CHANGE, EN_UPDATE, EN_CHANGE}), notifications);
    notifications.clear();
    SetWindowTextW(edit, u"new");
    EXPECT_EQ((std::vector<int>{EN_UPDATE, EN_CHANGE}), notifications);
    HWND multi = Make(ES_MULTILINE, u"", {10, 40, 300, 120});
    notifications.clear();
    SetWindowTextW(multi, u"set");
    // A multi-line edit does not report text set by the program, unlike the single-line one above.
    EXPECT_TRUE(notifications.empty());
    SendMessageW(multi, EM_SETSEL, 3, 3);
    GUITHREADINFO info{};
    // GetGUIThreadInfo fails unless the structure's size is filled in.
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetGUIThreadInfo(0, &info));
    EXPECT_EQ(multi, info.hwndCaret);
    const LONG before = info.rcCaret.left;
    Type(u"ww");
    GetGUIThreadInfo(0, &info);
    EXPECT_GT(info.rcCaret.left, before);
    EXPECT_EQ(CaretX(multi, 5), info.rcCaret.left);
}

TEST_F(EditTest, PrintClientDrawsInTheAnsweredBrushAndTextColour) {
    // Both are set before the edit exists, so its first painting already gets the answered
    // colours.
    brush = CreateSolidBrush(RGB(0, 0, 160));
    answerColors = true;
    HWND edit = Make(ES_AUTOHSCROLL, u"WWWW", {10, 10, 110, 34});
    SendMessageW(edit, EM_SETSEL, 0, 0);
    Canvas canvas(100, 24, 0);
    SendMessageW(edit, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(canvas.dc()), PRF_CLIENT);
    // Canvas pixels are 0xRRGGBB while RGB() puts red in the low byte, so blue 160 reads 0x0000A0
    // here and red 200 reads 0xC80000 below. The mask drops the top byte. The point lies near the
    // bottom right corner, clear of the text.
    EXPECT_EQ(0x0000A0u, canvas.at(98, 22) & 0xFFFFFFu);  // the brush
    bool red = false;
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 60; ++x) red |= (canvas.at(x, y) & 0xFFFFFFu) == 0xC80000u;
    EXPECT_TRUE(red) << "no text in the answered colour";
    // WM_PAINT draws the same pixels.
    InvalidateRect(edit, nullptr, TRUE);
    // Sends WM_PAINT at once, so the pixels are on the window before they are read back.
    UpdateWindow(edit);
    HDC windowDc = GetDC(edit);
    EXPECT_EQ(RGB(0, 0, 160), GetPixel(windowDc, 98, 22));
    int redPainted = 0, redPrinted = 0;
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 100; ++x) {
            redPainted += GetPixel(windowDc, x, y) == RGB(200, 0, 0);
            redPrinted += (canvas.at(x, y) & 0xFFFFFFu) == 0xC80000u;
        }
    ReleaseDC(edit, windowDc);
    EXPECT_EQ(redPrinted, redPainted);
}

// ---- Password edits ----------------------------------------------------------------------------------------

std::vector<size_t> g_dirtyFrees;
// Globals, because the probe is a lambda that captures nothing; the test resets both before
// installing it.
size_t g_frees = 0;

TEST_F(EditTest, APasswordShowsDotsRefusesCopyAndLeavesNoTextInFreedBlocks) {
    g_dirtyFrees.clear();
    g_frees = 0;
    // The probe looks at each block handed to it and records its size at the first byte that is
    // not zero. The former probe is kept to be put back at the end.
    auto previous = platform::gui::SetPasswordHeapProbe({[](const void* data, SIZE_T size) {
                                                             ++g_frees;
                                                             for (SIZE_T i = 0; i < size; ++i)
                                                                 if (static_cast<const BYTE*>(data)[i] != 0) {
                                                                     g_dirtyFrees.push_back(size);
                                                                     return;
                                                                 }
                                                         },
                                                         nullptr});
    HWND password = Make(ES_AUTOHSCROLL | ES_PASSWORD, u"", {10, 10, 210, 34});
    EXPECT_EQ(0x25CF, SendMessageW(password, EM_GETPASSWORDCHAR, 0, 0));
    Type(u"s3cret-pass");
    Key(VK_BACK);
    Type(u"z");
    // With a selection in place, Ctrl+C and Ctrl+X would have something to take, so an unchanged
    // clipboard shows that they were refused.
    SendMessageW(password, EM_SETSEL, 0, 3);
    PutOnClipboard(u"untouched");
    Control('C');
    Control('X');
    EXPECT_EQ(u"untouched", ClipboardText());
    Control('Z');  // undoes the typed z, from the undo copy in the same heap
    char16_t buffer[32] = {};
    // Eleven characters less one for Backspace, plus the z and its undo, leave ten. The program
    // itself can still read the real text.
    EXPECT_EQ(10, GetWindowTextW(password, buffer, 32));
    EXPECT_EQ(std::u16string(u"s3cret-pas"), buffer);

    // Shown as dots: the same pixels as a plain edit holding the dots.
    HWND dots = Make(ES_AUTOHSCROLL, std::u16string(10, u'\u25CF').c_str(), {10, 40, 210, 64});
    // A collapsed selection at the start keeps highlighting out of the picture and shows the text
    // from its first dot.
    SendMessageW(password, EM_SETSEL, 0, 0);
    Canvas a(200, 24), b(200, 24);
    SendMessageW(password, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(a.dc()), PRF_CLIENT);
    SendMessageW(dots, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(b.dc()), PRF_CLIENT);
    EXPECT_EQ(a.InkBox(a.at(199, 0)).right, b.InkBox(b.at(199, 0)).right);
    // An empty RECT has a right edge of 0; without this check two blank canvases would pass the
    // comparison.
    EXPECT_NE(RECT{}.right, a.InkBox(a.at(199, 0)).right);
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 200; ++x) ASSERT_EQ(a.at(x, y), b.at(x, y)) << x << "," << y;

    // The edit must go while the probe is still installed, so blocks released by its destruction
    // are inspected too.
    DestroyWindow(password);
    platform::gui::SetPasswordHeapProbe(previous);
    EXPECT_GT(g_frees, 10u);  // every change made a new block
    EXPECT_TRUE(g_dirtyFrees.empty()) << g_dirtyFrees.size() << " blocks freed with text in them";
}

}  // namespace
}  // namespace vesku::test
