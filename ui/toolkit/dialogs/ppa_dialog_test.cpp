/*
 * Checks the per-pixel-alpha dialog base against real windows, and the premultiplying helpers
 * against fixed and generated pixels. The window tests open a dialog whose hooks build its
 * children and record or alter each printed buffer, then pump messages so that the posted refresh
 * runs. They read the result from three places: the refresh counter and flags, the dialog's own
 * image, and the picture the window shows. Requests only post work, so a check made before pumping
 * sees the old picture. Children that fill themselves with one marker colour make placement,
 * clipping and leftover pixels easy to spot.
 */
#include "ui/toolkit/dialogs/ppa_dialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/window_paint.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gui/gui_test_support.h"
#include "ui/toolkit/controls/controls_test_support.h"
#include "ui/toolkit/controls/wnd_class.h"

namespace JUX {
namespace {

using test::SkinnedWindows;
using vesku::test::MessageSpy;
using vesku::test::PumpMessages;

// Joins the dialog implementation and the alpha base in one object, so a test can drive the window
// and read the base's counters, image and caret directly.
class PpaDialog : public CJuxDialogImpl<PpaDialog>, public CPPADialogBase {
public:
    // The dialog gets its own base subobject as alpha handler, so both share one lifetime and
    // neither owns the other.
    PpaDialog() { SetAlphaBase(static_cast<CPPADialogBase*>(this)); }
    // The window is destroyed here, while the hooks and the recorded list still exist and virtual
    // calls still reach this class. Left to a base destructor, messages sent during destruction
    // would meet a half-destroyed object. The IsWindow check covers a window that is already gone.
    ~PpaDialog() override {
        if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
    }
    // The toolkit's handling comes first, and build runs only if that leaves WM_INITDIALOG
    // unhandled. Returning false afterwards leaves the message open to whoever called, so building
    // children does not change the dialog's answer.
    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
        if (CJuxDialogImpl<PpaDialog>::ProcessWindowMessage(window, message, wParam, lParam, result)) return true;
        if (message == WM_INITDIALOG && build) build(window);
        return false;
    }
    // Runs once per printed buffer. The rectangle is recorded before the hook is called, so the
    // list is complete even when the hook asks for another redraw. Rectangles are in screen
    // coordinates, as the tests comparing them with GetWindowRect rely on.
    void OnWindowPrinted(JUXGDI::SkinPaintSurface& buffer, const RECT& rect) override {
        printed.push_back(rect);
        if (onPrinted) onPrinted(buffer, rect);
    }
    // Must be set before Open, since WM_INITDIALOG arrives during creation.
    std::function<void(HWND)> build;
    // May write to the buffer: the pixels are still straight alpha here and are premultiplied
    // afterwards, on their way into the image.
    std::function<void(JUXGDI::SkinPaintSurface&, const RECT&)> onPrinted;
    // Grows with every print until a test clears it, so tests clear it just before the step they
    // measure.
    std::vector<RECT> printed;
};

// Opaque red. With alpha 255 premultiplying changes nothing, so the same value can be compared
// with straight and premultiplied pixels.
constexpr uint32_t kMark = 0xFFFF0000;
// SelfPainter is a plain function with no object behind it, so it finds the procedure it replaced
// by looking up the window handle here.
std::map<HWND, WNDPROC>& Originals() {
    static std::map<HWND, WNDPROC> originals;
    return originals;
}
// Answers only the request to paint into a supplied surface, filling the whole client area with
// the marker. Every other message, and a paint request without a surface, goes on to the replaced
// procedure, so the control otherwise behaves as usual.
LRESULT SelfPainter(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kMsgPaintSelf && lParam != 0) {
        RECT client{};
        GetClientRect(window, &client);
        JUXGDI::FillSkinSolid(*reinterpret_cast<SkinPaintSurface*>(lParam), SkinRect{0, 0, client.right, client.bottom},
                              kMark, 0xFF00);
        return 0;
    }
    return CallWindowProcW(Originals()[window], window, message, wParam, lParam);
}
// Makes a static control and then replaces its procedure, so the creation messages have already
// gone through the control's own one. The rectangle is in the parent's client coordinates, given
// as edges and turned into a width and height.
HWND MakeSelfPainter(HWND parent, RECT r) {
    HWND label = CreateWindowExW(0, u"JUX_VESKU_Static", u"", WS_CHILD | WS_VISIBLE, r.left, r.top, r.right - r.left,
                                 r.bottom - r.top, parent, nullptr, nullptr, nullptr);
    Originals()[label] =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrW(label, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SelfPainter)));
    SendMessageW(label, kMsgSetPaintMode, 0x103, 0);
    return label;
}

// PM_NOREMOVE leaves the message in the queue, so asking does not swallow the refresh. The equal
// lower and upper bounds restrict the peek to that one message.
bool RefreshPending(HWND dialog) {
    MSG msg{};
    return PeekMessageW(&msg, dialog, kMsgLayeredRefresh, kMsgLayeredRefresh, PM_NOREMOVE) != FALSE;
}

class PpaDialogs : public SkinnedWindows {
protected:
    // Pumping after creation runs the refreshes that creation asked for, so a test starts from a
    // settled dialog and its later counts hold only its own requests. The default rectangle gives
    // a 200 x 150 window.
    void Open(PpaDialog& dialog, RECT rect = {100, 100, 300, 250}) {
        ASSERT_EQ(S_OK, dialog.Create(nullptr, nullptr, &rect, WS_POPUP));
        PumpMessages();
    }
};

TEST_F(PpaDialogs, TenRequestsBeforeTheLoopRunsGiveOneRefresh) {
    PpaDialog dialog;
    Open(dialog);
    // Open passes only WS_POPUP, so the layered style must have been added by the dialog itself.
    // UpdateLayeredWindow needs it.
    EXPECT_TRUE(GetWindowLongW(dialog.m_hWnd, GWL_EXSTYLE) & WS_EX_LAYERED);
    const uint32_t before = dialog.Refreshes();
    MessageSpy spy({kMsgLayeredRefresh});
    for (int i = 0; i < 10; ++i) dialog.RequestRedraw(kRedrawDirtyChildren);
    PumpMessages();
    EXPECT_EQ(before + 1, dialog.Refreshes());
    int dispatched = 0;
    // Only messages that were dispatched count. Requests replaced by a later one never get that
    // far, so ten posts should leave a single dispatch.
    for (const auto& e : spy.Entries()) dispatched += e.kind == MessageSpy::Kind::kDispatched ? 1 : 0;
    EXPECT_EQ(1, dispatched);
}

TEST_F(PpaDialogs, TheDialogsOwnNonClientRepaintRefreshesIt) {
    PpaDialog dialog;
    Open(dialog);
    const uint32_t before = dialog.Refreshes();
    dialog.printed.clear();
    SendMessageW(dialog.m_hWnd, kMsgChildRepaint, 1, 0);
    PumpMessages();
    EXPECT_EQ(before + 1, dialog.Refreshes());
    // This dialog has no children, so one refresh must give exactly one print, that of the dialog
    // itself.
    ASSERT_EQ(1u, dialog.printed.size());
    RECT window{};
    GetWindowRect(dialog.m_hWnd, &window);
    EXPECT_EQ(window.left, dialog.printed[0].left) << "the whole dialog";
}

TEST_F(PpaDialogs, ARequestDuringARefreshIsDropped) {
    PpaDialog dialog;
    Open(dialog);
    // The hook runs in the middle of a refresh. If its request were accepted, each refresh would
    // post the next one and the dialog would never settle.
    dialog.onPrinted = [&](JUXGDI::SkinPaintSurface&, const RECT&) { dialog.RequestRedraw(kRedrawWhole); };
    const uint32_t before = dialog.Refreshes();
    dialog.RequestRedraw(kRedrawWhole);
    PumpMessages();
    EXPECT_EQ(before + 1, dialog.Refreshes());
    // The dropped request must leave nothing behind, neither a flag nor a queued message, or the
    // next unrelated request would repaint more than it asked for.
    EXPECT_EQ(0u, dialog.RedrawFlags());
    EXPECT_FALSE(RefreshPending(dialog.m_hWnd));
}

TEST_F(PpaDialogs, AMinimisedDialogIsNotPrinted) {
    PpaDialog dialog;
    Open(dialog);
    ShowWindow(dialog.m_hWnd, SW_MINIMIZE);
    PumpMessages();
    // Cleared after the pump, so prints caused by minimising itself are not counted against the
    // request that follows.
    dialog.printed.clear();
    dialog.RequestRedraw(kRedrawWhole);
    PumpMessages();
    EXPECT_TRUE(dialog.printed.empty());
    ShowWindow(dialog.m_hWnd, SW_RESTORE);
    dialog.RequestRedraw(kRedrawWhole);
    PumpMessages();
    EXPECT_FALSE(dialog.printed.empty());
}

TEST_F(PpaDialogs, AStaticInADialogInALayeredPopupShowsAtItsPlaceClippedToTheDialog) {
    PpaDialog popup;
    HWND label = nullptr;
    popup.build = [&](HWND window) {
        HWND inner = CreateWindowExW(0, u"JUX_VESKU_Dialog", u"", WS_CHILD | WS_VISIBLE, 20, 30, 100, 60, window,
                                     nullptr, nullptr, nullptr);
        // The label reaches beyond its parent on purpose. The inner dialog covers (20, 30) to
        // (120, 90) in the popup, and the label starts at 20 + 80 = 100, 30 + 40 = 70 and would
        // run to (160, 110). Only (100, 70) to (119, 89) may therefore show, which the four pixel
        // checks below test at the corners and just outside.
        label = MakeSelfPainter(inner, {80, 40, 140, 80});
    };
    Open(popup, {200, 100, 400, 250});
    EXPECT_EQ(2u, popup.ChildCount()) << "both descendants are registered and subclassed";
    const vesku::platform::gui::Image shown = vesku::platform::gui::WindowImage(popup.m_hWnd);
    ASSERT_EQ(200, shown.width);
    EXPECT_EQ(kMark, shown.at(100, 70));
    EXPECT_EQ(kMark, shown.at(119, 89));
    EXPECT_NE(kMark, shown.at(120, 70));
    EXPECT_NE(kMark, shown.at(110, 90));
    // A repaint of the label alone prints only the label.
    popup.printed.clear();
    // Invalidating the label should print one rectangle whose left edge is 200 (popup) + 20 (inner
    // dialog) + 80 (label) = 300 on screen.
    InvalidateRect(label, nullptr, TRUE);
    PumpMessages();
    ASSERT_EQ(1u, popup.printed.size());
    EXPECT_EQ(300, popup.printed[0].left);
    EXPECT_EQ(kMark, vesku::platform::gui::WindowImage(popup.m_hWnd).at(100, 70));
}

// A dialog resized step by step (growing, shrinking, a pixel and many) paints into the memory of its
// earlier images, buffers and background, and shows after each step exactly what a dialog made at that
// size shows: nothing of an earlier size's picture stays (the marked child moves with the bottom-right
// corner over a clear background, so a pixel left from before would show where it no longer is).
TEST_F(PpaDialogs, AResizedDialogShowsWhatADialogMadeAtItsSizeShows) {
    auto build = [](HWND window) {
        RECT client{};
        GetClientRect(window, &client);
        // The corner child must be created first: the test later fetches it with GW_CHILD as the
        // dialog's first child. Swapping the two calls would move the other one instead.
        MakeSelfPainter(window, {client.right - 50, client.bottom - 30, client.right - 10, client.bottom - 8});
        MakeSelfPainter(window, {10, 10, 30, 20});
    };
    // Takes the background away and asks for a rebuild, so pixels outside the children are
    // transparent and anything left over from an earlier size becomes visible.
    auto clear = [](PpaDialog& dialog) {
        SendMessageW(dialog.m_hWnd, kMsgSetBackground, 0, 0);
        dialog.RequestRedraw(kRedrawRebuild);
        PumpMessages();
    };
    PpaDialog dialog;
    dialog.build = build;
    Open(dialog, {100, 100, 300, 250});
    clear(dialog);
    HWND corner = GetWindow(dialog.m_hWnd, GW_CHILD);
    // The order matters. Steps of one pixel come first, then a shrink, a larger growth, a strong
    // shrink and a return to the opening size, so memory that held a bigger or differently shaped
    // picture is used again.
    const SIZE sizes[] = {{200, 151}, {200, 152}, {201, 153}, {180, 140},
                          {260, 200}, {261, 200}, {120, 90},  {200, 150}};
    for (const SIZE& size : sizes) {
        SCOPED_TRACE(::testing::Message() << size.cx << "x" << size.cy);
        SetWindowPos(dialog.m_hWnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        RECT client{};
        GetClientRect(dialog.m_hWnd, &client);
        // Keeps the child at the same distance from the bottom-right corner. Messages are pumped
        // only after both moves, so the refresh meets the window and its child in their final
        // places.
        SetWindowPos(corner, nullptr, client.right - 50, client.bottom - 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        PumpMessages();
        // Made at the size (a dialog's creation may round it, so it is set exactly before the rebuild).
        PpaDialog fresh;
        fresh.build = build;
        Open(fresh, {100, 100, 100 + size.cx, 100 + size.cy});
        SetWindowPos(fresh.m_hWnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        SetWindowPos(GetWindow(fresh.m_hWnd, GW_CHILD), nullptr, client.right - 50, client.bottom - 30, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER);
        clear(fresh);
        const vesku::platform::gui::Image shown = vesku::platform::gui::WindowImage(dialog.m_hWnd);
        const vesku::platform::gui::Image expected = vesku::platform::gui::WindowImage(fresh.m_hWnd);
        ASSERT_EQ(size.cx, shown.width);
        ASSERT_EQ(size.cy, shown.height);
        // The child spans right - 50 to right - 10 and bottom - 30 to bottom - 8, so this point
        // lies inside it. Without this check two equally empty pictures would pass the comparison
        // below.
        EXPECT_EQ(kMark, shown.at(client.right - 30, client.bottom - 20));
        ASSERT_EQ(size.cx, expected.width);
        ASSERT_EQ(size.cy, expected.height);
        EXPECT_EQ(expected.pixels, shown.pixels);
        // The image sits in a bitmap with room for the next steps.
        const JUXGDI::SkinDibSurface* image = dialog.Image();
        ASSERT_NE(nullptr, image);
        EXPECT_GT(image->BitmapWidth() * image->BitmapHeight(), size.cx * size.cy);
    }
}

// A hidden dialog is not printed: its image rebuilt at each new size is clear, as a fresh one is, and
// keeps nothing of the pictures painted into the same memory at the sizes before.
TEST_F(PpaDialogs, AResizedHiddenDialogsImageIsClear) {
    PpaDialog dialog;
    dialog.build = [](HWND window) { MakeSelfPainter(window, {10, 10, 190, 140}); };
    Open(dialog, {100, 100, 300, 250});
    ShowWindow(dialog.m_hWnd, SW_SHOW);
    const SIZE shown[] = {{200, 151}, {201, 152}, {202, 153}};
    for (const SIZE& size : shown) {
        SetWindowPos(dialog.m_hWnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        PumpMessages();
    }
    // Confirms that the marker really was in the image before hiding. Otherwise the clear pixels
    // expected below would prove nothing.
    ASSERT_EQ(kMark, dialog.Image()->Pixels().At(50, 50));
    ShowWindow(dialog.m_hWnd, SW_HIDE);
    // The first size is larger than any shown so far, and the rest go back through the sizes that
    // were painted while visible, where old marker pixels are likeliest to turn up.
    const SIZE hidden[] = {{203, 154}, {202, 153}, {201, 152}, {200, 151}};
    for (const SIZE& size : hidden) {
        SCOPED_TRACE(::testing::Message() << size.cx << "x" << size.cy);
        SetWindowPos(dialog.m_hWnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        PumpMessages();
        // Fetched again at each step, because a rebuild may put another surface in the image's
        // place.
        const JUXGDI::SkinDibSurface* image = dialog.Image();
        ASSERT_NE(nullptr, image);
        ASSERT_EQ(size.cx, image->Pixels().width);
        ASSERT_EQ(size.cy, image->Pixels().height);
        for (const uint32_t p : image->CopyPixels()) ASSERT_EQ(0u, p);
    }
}

// Worked example for 0x80326496, alpha 128: 150 x 128 / 255 gives 75 (0x4B), 100 gives 50 (0x32)
// and 50 gives 25 (0x19). The case with alpha 254 tells truncating from rounding: 1, 2 and 3
// become 0, 1 and 2, where rounding would leave them unchanged.
TEST(PremultiplyPixel, EachColourTimesAlphaOver255Truncated) {
    const struct {
        uint32_t straight, premultiplied;
    } cases[] = {{0xFFFFFFFF, 0xFFFFFFFF}, {0x00FFFFFF, 0x00000000}, {0x80326496, 0x8019324B},
                 {0x01FFFFFF, 0x01010101}, {0xFE010203, 0xFE000102}, {0x7F808080, 0x7F3F3F3F}};
    for (const auto& c : cases) EXPECT_EQ(c.premultiplied, PremultiplyPixel(c.straight)) << std::hex << c.straight;
}

// A row premultiplied at once gives what PremultiplyPixel gives each pixel, whatever runs of opaque, clear
// (with or without colour) and shaded pixels it holds, at any length and start, and writes nothing past it.
TEST(PremultiplyRow, EveryPixelAsPremultiplyPixelGivesIt) {
    using Pattern = std::function<uint32_t(int32_t x, int32_t count)>;
    // Each pattern gives the pixel at x in a row of the given length. The shaded one runs through
    // alphas 1 to 254, never fully clear or opaque. The patterns with a lone shade put it last in
    // the row, or at index 7 or 8, either side of a group of eight, where a shortcut for uniform
    // runs could miss it.
    const struct {
        const char* name;
        Pattern pixel;
    } patterns[] = {
        {"opaque", [](int32_t x, int32_t) { return 0xFF000000u | static_cast<uint32_t>(x * 2654435761u >> 8); }},
        {"clear, coloured", [](int32_t x, int32_t) { return 0x00FFFFFFu - static_cast<uint32_t>(x); }},
        {"clear, zero", [](int32_t, int32_t) { return 0u; }},
        {"shaded", [](int32_t x, int32_t) { return static_cast<uint32_t>(1 + x % 254) << 24 | 0x80FF7Fu; }},
        {"opaque, one shade last", [](int32_t x, int32_t n) { return x == n - 1 ? 0x80326496u : 0xFF102030u; }},
        {"opaque, one shade in the 8th", [](int32_t x, int32_t) { return x == 7 ? 0xFE010203u : 0xFFFFFFFFu; }},
        {"clear, one shade in the 9th", [](int32_t x, int32_t) { return x == 8 ? 0x01FFFFFFu : 0x00ABCDEFu; }},
        {"opaque and clear by turns", [](int32_t x, int32_t) { return x % 2 ? 0xFF00FF00u : 0x0000FF00u; }},
        {"runs of 8 of each", [](int32_t x, int32_t) {
             const uint32_t kinds[] = {0xFFC0C0C0u, 0x00C0C0C0u, 0x7F808080u};
             return kinds[(x / 8) % 3];
         }},
        {"random", [](int32_t x, int32_t) {
             // A fixed scramble of x rather than a random generator, so a failing row is the same
             // on every run.
             uint32_t v = static_cast<uint32_t>(x) * 2654435761u + 12345u;
             v ^= v >> 13;
             v *= 0x5bd1e995u;
             // Mostly opaque or clear, as a dialog is.
             const uint32_t kind = v % 4;
             // Of the four kinds, one is clear but keeps its colour, one takes its alpha from
             // other bits of the value, and two are opaque.
             return (v >> 8 & 0xFFFFFFu) | (kind == 0 ? 0u : kind == 1 ? (v >> 3 & 0xFFu) << 24 : 0xFF000000u);
         }},
    };
    // Zero, one, and lengths just below, at and above 8 and 16 cover empty rows, whole groups and
    // remainders.
    const int32_t counts[] = {0, 1, 7, 8, 9, 15, 16, 17, 23, 64, 333, 1001};
    // Moving the start by 1, 3 or 8 pixels shifts the address by 4, 12 or 32 bytes, so rows with
    // different alignment are covered.
    const int32_t starts[] = {0, 1, 3, 8};
    constexpr uint32_t kGuard = 0xDEADBEEF;
    for (const auto& pattern : patterns) {
        for (const int32_t count : counts) {
            for (const int32_t start : starts) {
                SCOPED_TRACE(::testing::Message() << pattern.name << ", " << count << " from " << start);
                // Guard values stand before the row and in four places after it. They are part of
                // the compared vectors, so a write outside the row fails the test just as a wrong
                // pixel does.
                std::vector<uint32_t> from(static_cast<size_t>(start + count + 4), kGuard);
                for (int32_t x = 0; x < count; ++x) from[static_cast<size_t>(start + x)] = pattern.pixel(x, count);
                std::vector<uint32_t> to(from.size(), kGuard);
                PremultiplyRow(from.data() + start, to.data() + start, count);
                std::vector<uint32_t> expected(from.size(), kGuard);
                for (int32_t x = 0; x < count; ++x)
                    expected[static_cast<size_t>(start + x)] = PremultiplyPixel(from[static_cast<size_t>(start + x)]);
                ASSERT_EQ(expected, to);
                // In place.
                PremultiplyRow(from.data() + start, from.data() + start, count);
                ASSERT_EQ(expected, from);
            }
        }
    }
}

TEST_F(PpaDialogs, PrintedPixelsArePremultipliedIntoTheImage) {
    PpaDialog dialog;
    Open(dialog);
    dialog.onPrinted = [](JUXGDI::SkinPaintSurface& buffer, const RECT&) {
        buffer.Pixels().At(10, 10) = 0x80326496;
        // A fully clear pixel that still carries colour must reach the image as plain zero.
        buffer.Pixels().At(11, 10) = 0x00FFFFFF;
    };
    dialog.RequestRedraw(kRedrawWhole);
    PumpMessages();
    EXPECT_EQ(0x8019324Bu, dialog.Image()->Pixels().At(10, 10));
    EXPECT_EQ(0u, dialog.Image()->Pixels().At(11, 10));
}

TEST_F(PpaDialogs, TheCaretIsInvertedAndBlinksAtTheSystemTime) {
    // Declared before the dialog, so it is in place when the caret timer is set and is destroyed
    // only after the dialog.
    vesku::test::FakeClock clock;
    PpaDialog dialog;
    HWND edit = nullptr;
    dialog.build = [&](HWND window) {
        edit = CreateWindowExW(0, u"JUX_VESKU_Edit", u"", WS_CHILD | WS_VISIBLE, 20, 20, 120, 24, window, nullptr,
                               nullptr, nullptr);
    };
    Open(dialog);
    // The edit control creates its caret when it gains focus, so focus has to come before the
    // caret request.
    SetFocus(edit);
    SendMessageW(edit, kMsgChildRepaint, 0x4, 0);  // the skinned edit asks for its caret this way
    ASSERT_TRUE(dialog.CaretShown());
    const RECT caret = dialog.CaretRect();
    POINT expected{0, 0};
    GetCaretPos(&expected);
    POINT client{0, 0};
    // Maps the edit's client origin into the dialog's client area. The expected place adds three
    // offsets: window corner to dialog client, dialog client to edit, and edit to caret, because
    // the caret rectangle is kept in window coordinates.
    MapWindowPoints(edit, dialog.m_hWnd, &client, 1);
    RECT window{};
    GetWindowRect(dialog.m_hWnd, &window);
    POINT dialogClient{0, 0};
    ClientToScreen(dialog.m_hWnd, &dialogClient);
    EXPECT_EQ(dialogClient.x - window.left + client.x + expected.x, caret.left);
    EXPECT_EQ(dialogClient.y - window.top + client.y + expected.y, caret.top);
    ASSERT_GT(caret.right, caret.left);
    // One row below the caret's top, well within its height.
    const int cx = caret.left, cy = caret.top + 1;
    auto shownAt = [&](int x) { return vesku::platform::gui::WindowImage(dialog.m_hWnd).at(x, cy); };
    // The edit's empty inside, away from the caret, is what the caret inverts.
    const uint32_t plain = shownAt(cx + 40);
    EXPECT_EQ(plain ^ 0xFFFFFFu, shownAt(cx)) << "colours inverted, alpha kept";
    const UINT blink = GetCaretBlinkTime();
    // One millisecond short of the blink time the caret must still show, and the next one hides
    // it. Together the two steps pin the interval exactly.
    clock.Advance(blink - 1);
    PumpMessages();
    EXPECT_TRUE(dialog.CaretShown());
    clock.Advance(1);
    PumpMessages();
    EXPECT_FALSE(dialog.CaretShown());
    EXPECT_EQ(plain, shownAt(cx));
    clock.Advance(blink);
    PumpMessages();
    EXPECT_TRUE(dialog.CaretShown());
    EXPECT_EQ(plain ^ 0xFFFFFFu, shownAt(cx));
    // The caret goes with its window.
    DestroyWindow(edit);
    // This asks for a start, a new position and a draw, but with the edit gone there is no caret
    // to draw. The state changes at once, so no pumping is needed before the check.
    dialog.RestartCaret();
    EXPECT_FALSE(dialog.CaretShown());
}

// The image a rebuild prints (the dialog's whole print, straight into the image's memory) is the image a
// whole repaint of the same dialog prints through its buffer: shadow, clear and opaque pixels alike.
TEST_F(PpaDialogs, ARebuildShowsWhatAWholeRepaintShows) {
    PpaDialog dialog;
    dialog.build = [](HWND window) {
        MakeSelfPainter(window, {40, 40, 160, 110});
        MakeSelfPainter(window, {170, 20, 190, 140});
    };
    // Shaded and clear pixels in colour, as a skin's edges and glows print them.
    dialog.onPrinted = [](JUXGDI::SkinPaintSurface& buffer, const RECT& rect) {
        if (rect.right - rect.left < 120) return;
        for (int32_t x = 0; x < 100; ++x) {
            // Alphas run over the odd values from 1 to 199, so truncation is exercised over a wide
            // range. The row below alternates half-clear pixels with clear ones that carry colour.
            buffer.Pixels().At(10 + x, 120) = static_cast<uint32_t>(x * 2 + 1) << 24 | 0x326496u;
            buffer.Pixels().At(10 + x, 121) = x % 3 ? 0x80FFFFFFu : 0x00FFFFFFu;
        }
    };
    Open(dialog, {100, 100, 300, 250});
    SendMessageW(dialog.m_hWnd, kMsgSetBackground, 0, 0);
    // The message returns a pointer to the dialog's state. It is copied, changed and sent back by
    // address, which works with a local variable because SendMessageW returns only after the
    // message is handled.
    SkinFrameState state =
        *reinterpret_cast<const SkinFrameState*>(SendMessageW(dialog.m_hWnd, kMsgGetFrameState, 0, 0));
    state.options = kFrameMarginsApply;
    state.margins = RECT{0, 0, 0, 0};
    state.shadow = RECT{8, 8, 8, 8};
    // Only the low byte is replaced; the other bytes of the value stay as the dialog had them.
    state.alphas = (state.alphas & ~0xFFu) | 200u;
    SendMessageW(dialog.m_hWnd, kMsgSetFrameState, 0, reinterpret_cast<LPARAM>(&state));
    const SIZE sizes[] = {{200, 150}, {203, 151}, {201, 149}};
    for (const SIZE& size : sizes) {
        SCOPED_TRACE(::testing::Message() << size.cx << "x" << size.cy);
        SetWindowPos(dialog.m_hWnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        PumpMessages();
        // A rebuild alone, once the frame's repaints after the move are done.
        dialog.RequestRedraw(kRedrawRebuild);
        PumpMessages();
        // A copy, since the repaint below writes the image again.
        const std::vector<uint32_t> rebuilt = dialog.Image()->CopyPixels();
        // Makes sure the image holds partly transparent pixels with colour. Otherwise the two ways
        // of printing could agree without any blending being compared.
        ASSERT_TRUE(std::any_of(rebuilt.begin(), rebuilt.end(), [](uint32_t p) {
            return (p >> 24) > 0 && (p >> 24) < 255 && (p & 0xFFFFFFu) != 0;
        }));
        dialog.RequestRedraw(kRedrawWhole);
        PumpMessages();
        EXPECT_EQ(dialog.Image()->CopyPixels(), rebuilt);
    }
}

TEST_F(PpaDialogs, TheDropShadowIsDrawnOnlyWhereMarginsApply) {
    auto darkAround = [&](bool margins) {
        PpaDialog dialog;
        dialog.build = [](HWND window) { MakeSelfPainter(window, {40, 40, 160, 110}); };
        Open(dialog, {100, 100, 300, 250});
        SendMessageW(dialog.m_hWnd, kMsgSetBackground, 0, 0);  // transparent: only the red block shows
        SkinFrameState state =
            *reinterpret_cast<const SkinFrameState*>(SendMessageW(dialog.m_hWnd, kMsgGetFrameState, 0, 0));
        // The flag is the only difference between the two runs. Both ask for the same 8-pixel
        // shadow, so a change in the result comes from the flag alone.
        state.options = margins ? kFrameMarginsApply : 0;
        state.margins = RECT{0, 0, 0, 0};
        state.shadow = RECT{8, 8, 8, 8};
        state.alphas = (state.alphas & ~0xFFu) | 255u;
        SendMessageW(dialog.m_hWnd, kMsgSetFrameState, 0, reinterpret_cast<LPARAM>(&state));
        dialog.RequestRedraw(kRedrawRebuild);
        PumpMessages();
        const vesku::platform::gui::Image shown = vesku::platform::gui::WindowImage(dialog.m_hWnd);
        EXPECT_EQ(kMark, shown.at(100, 75));
        // The block's last row is 109, so row 113 is outside it but within 8 pixels. The
        // background is clear, so any alpha found there comes from the shadow.
        return shown.at(100, 113) >> 24;  // just below the block
    };
    EXPECT_EQ(0u, darkAround(false));
    EXPECT_GT(darkAround(true), 0u);
}

}  // namespace
}  // namespace JUX
