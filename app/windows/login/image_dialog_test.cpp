/*
 * Runs the login dialog and its controls against a real dialog window and checks what they paint,
 * pixel by pixel. The ImageDialogTest fixture creates the dialog and drains its message queue
 * before each test, then destroys it afterwards; the controls are locals of the test bodies, so
 * they go before the dialog does. Painting is checked by calling Paint or PaintFrame on a Surface,
 * an in-memory bitmap, and comparing single pixels with what PngOverWhite reads from the same
 * image resource. Behaviour is driven by sending messages straight to a window, or by injected
 * mouse input where the system's own window dragging is needed.
 */
#include "app/windows/login/image_dialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/gui/controls/dialog.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/gui/window/input.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::app {
namespace {

using vesku::test::PumpMessages;

// A 32-bit memory surface to paint controls into and read back.
class Surface {
public:
    // The default fill is a near-black that serves as a marker: a pixel still reading RGB(1, 2, 3)
    // was not painted.
    Surface(int width, int height, COLORREF fill = RGB(1, 2, 3)) : m_width(width), m_height(height) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = width;
        // A negative height makes the bitmap top-down, with row 0 at the top.
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        m_dc = CreateCompatibleDC(nullptr);
        m_bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        m_previous = SelectObject(m_dc, m_bitmap);
        RECT all{0, 0, width, height};
        HBRUSH brush = CreateSolidBrush(fill);
        FillRect(m_dc, &all, brush);
        DeleteObject(brush);
    }
    ~Surface() {
        // The old bitmap goes back in first, because GDI does not delete a bitmap that is still
        // selected into a device context.
        SelectObject(m_dc, m_previous);
        DeleteObject(m_bitmap);
        DeleteDC(m_dc);
    }
    HDC dc() const { return m_dc; }
    RECT rect() const { return RECT{0, 0, m_width, m_height}; }
    COLORREF At(int x, int y) const { return GetPixel(m_dc, x, y); }
    // The columns holding a pixel of exactly `colour`: {first, last}, or {-1, -1}.
    std::pair<int, int> Columns(COLORREF colour) const {
        // Only exact matches count, so anti-aliased glyph edges are passed over. Columns between
        // the two results may lack the colour: matches in columns 3 and 7 alone give {3, 7}.
        int first = -1, last = -1;
        for (int x = 0; x < m_width; ++x) {
            for (int y = 0; y < m_height; ++y) {
                if (At(x, y) == colour) {
                    if (first < 0) first = x;
                    last = x;
                    break;
                }
            }
        }
        return {first, last};
    }
    bool Has(COLORREF colour) const { return Columns(colour).first >= 0; }

private:
    int m_width, m_height;
    HDC m_dc;
    HBITMAP m_bitmap;
    HGDIOBJ m_previous;
};

// The colour a PNG resource shows at (x, y) when blended over white.
COLORREF PngOverWhite(UINT id, int x, int y) {
    CPng png(id);
    // The surface has the image's own size, so nothing is scaled and (x, y) are the image's own
    // coordinates.
    Surface s(png.Width(), png.Height(), RGB(255, 255, 255));
    png.Draw(s.dc(), s.rect());
    return s.At(x, y);
}

// Supplies the pure virtual resource id and counts the hook calls. The counters are never reset,
// so they include calls made while the fixture created the dialog.
class TestDialog : public CImageDialog {
public:
    UINT DialogResourceId() const override { return 200; }
    void Layout() override { ++layouts; }
    void PaintHook(HDC, const RECT&) override { ++paintHooks; }
    void OnCloseHook() override { ++closes; }
    int layouts = 0;
    int paintHooks = 0;
    int closes = 0;
};

// Keeps the sender of each click in order of arrival, so a test can check both how many clicks
// came and from which control.
struct Clicks : IImageButtonEventHandler, ILinkTextEventHandler {
    void OnImageButtonClick(CImageButton* button) override { buttons.push_back(button); }
    void OnLinkClick(CStaticText* link) override { links.push_back(link); }
    std::vector<CImageButton*> buttons;
    std::vector<CStaticText*> links;
};

class ImageDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes the test body be skipped, so tests can rely on a valid
        // window.
        ASSERT_NE(nullptr, dialog.Create(nullptr));
        PumpMessages();
    }
    void TearDown() override {
        dialog.Destroy();
        PumpMessages();
    }
    TestDialog dialog;
    Clicks clicks;
};

TEST_F(ImageDialogTest, BecomesABorderlessPopupWithRoundCorners) {
    HWND window = dialog.Hwnd();
    // Visibility and enabled state are masked out, as they may vary; any other leftover style bit,
    // such as a caption or a sizing border, breaks the equality.
    EXPECT_EQ(static_cast<LONG_PTR>(WS_POPUP),
              GetWindowLongPtrW(window, GWL_STYLE) & ~static_cast<LONG_PTR>(WS_VISIBLE | WS_DISABLED));
    EXPECT_NE(0, GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_CONTROLPARENT);
    RECT w, c;
    GetWindowRect(window, &w);
    GetClientRect(window, &c);
    EXPECT_EQ(w.right - w.left, c.right);  // no frame left
    // GetWindowRgn copies into a region that must already exist, hence the empty one. The copy
    // belongs to the test, which deletes it.
    HRGN region = CreateRectRgn(0, 0, 0, 0);
    ASSERT_NE(ERROR, GetWindowRgn(window, region));
    for (POINT corner :
         {POINT{0, 0}, POINT{c.right - 1, 0}, POINT{0, c.bottom - 1}, POINT{c.right - 1, c.bottom - 1}}) {
        EXPECT_FALSE(PtInRegion(region, corner.x, corner.y)) << corner.x << "," << corner.y;
    }
    EXPECT_TRUE(PtInRegion(region, c.right - 1, c.bottom / 2));
    EXPECT_TRUE(PtInRegion(region, c.right / 2, c.bottom - 1));
    EXPECT_TRUE(PtInRegion(region, 5, 5));
    EXPECT_TRUE(PtInRegion(region, 0, c.bottom / 2));
    EXPECT_TRUE(PtInRegion(region, c.right / 2, 0));
    DeleteObject(region);

    // A new size brings a new region and a layout.
    const int before = dialog.layouts;
    // SetWindowPos delivers the size messages before it returns, so no pumping is needed. At 300
    // by 200 the last pixel is (299, 199): it is cut off by the rounding, (299, 100) is still
    // inside, and (300, 100) is past the edge.
    SetWindowPos(window, nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER);
    EXPECT_GT(dialog.layouts, before);
    region = CreateRectRgn(0, 0, 0, 0);
    GetWindowRgn(window, region);
    EXPECT_TRUE(PtInRegion(region, 299, 100));
    EXPECT_FALSE(PtInRegion(region, 299, 199));
    EXPECT_FALSE(PtInRegion(region, 300, 100));
    DeleteObject(region);
}

TEST_F(ImageDialogTest, FramePaintsImagesAroundAWhiteInsideThenTheHook) {
    Surface s(200, 120);
    dialog.PaintFrame(s.dc(), s.rect());
    // An exact count of 1 also requires that the hook did not run during SetUp.
    EXPECT_EQ(1, dialog.paintHooks);
    EXPECT_EQ(RGB(255, 255, 255), s.At(100, 60));
    EXPECT_EQ(PngOverWhite(41, 0, 0), s.At(100, 0));    // the top edge, stretched
    EXPECT_EQ(PngOverWhite(43, 0, 0), s.At(0, 60));     // the left edge
    EXPECT_EQ(PngOverWhite(44, 9, 0), s.At(199, 60));   // the right edge
    EXPECT_EQ(PngOverWhite(46, 0, 9), s.At(100, 119));  // the bottom edge
    EXPECT_EQ(RGB(1, 2, 3), s.At(0, 0));                // the corner's outside stays as it was
    EXPECT_EQ(RGB(1, 2, 3), s.At(199, 119));
}

TEST_F(ImageDialogTest, DraggingAnywhereMovesTheWindow) {
    HWND window = dialog.Hwnd();
    SetWindowPos(window, nullptr, 100, 100, 300, 200, SWP_NOZORDER | SWP_SHOWWINDOW);
    PumpMessages();
    for (POINT p : {POINT{150, 150}, POINT{105, 295}, POINT{390, 110}}) {
        // WM_NCHITTEST takes screen coordinates. The window covers x 100 to 399 and y 100 to 299,
        // so all three points lie on it.
        EXPECT_EQ(HTCAPTION, SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(p.x, p.y)));
    }
    using vesku::platform::gui::InjectMouseButton;
    using vesku::platform::gui::InjectMouseMove;
    using vesku::platform::gui::MouseButton;
    // The pointer travels +30 across and -20 down while the button is held, so the corner goes
    // from (100, 100) to (130, 80).
    InjectMouseMove({250, 250});
    InjectMouseButton(MouseButton::kLeft, true, {250, 250});
    InjectMouseMove({280, 230});
    InjectMouseButton(MouseButton::kLeft, false, {280, 230});
    PumpMessages();
    RECT r;
    GetWindowRect(window, &r);
    EXPECT_EQ(130, r.left);
    EXPECT_EQ(80, r.top);
}

TEST_F(ImageDialogTest, EndDialogRunsTheCloseHookAndStopsTheLoop) {
    // Called without RunModal; the result 7 has to replace the initial -1.
    dialog.EndDialog(7);
    EXPECT_EQ(1, dialog.closes);
    EXPECT_FALSE(dialog.IsRunning());
    EXPECT_EQ(7, dialog.Result());
}

TEST_F(ImageDialogTest, WiderTextButtonStretchesItsMiddleAndCentresTheText) {
    CImageButton button(&clicks);
    ASSERT_TRUE(button.LoadTextButtonImages());
    button.SetFont(16, FW_BOLD);
    button.SetColours(RGB(136, 188, 0), RGB(120, 160, 0), RGB(100, 100, 100));
    ASSERT_NE(nullptr, button.Create(dialog.Hwnd(), 10, u"get started", 160, 30));
    Surface s(160, 30);
    button.Paint(s.dc(), s.rect(), false);
    // The middle part fills everything between the two end parts.
    const COLORREF middleTop = PngOverWhite(65, 0, 0);
    const COLORREF middleInside = PngOverWhite(65, 0, 15);
    // If the end parts are 6 pixels wide, the middle runs from x = 6 to 160 - 6 - 1 = 153, so the
    // outer two samples sit right at the joins.
    for (int x : {6, 40, 80, 153}) {
        EXPECT_EQ(middleTop, s.At(x, 0)) << x;
    }
    // Sampled near the left end, because the centred text would cover the fill further in.
    EXPECT_EQ(middleInside, s.At(10, 15));
    EXPECT_EQ(PngOverWhite(64, 0, 15), s.At(0, 15));
    EXPECT_EQ(PngOverWhite(66, 5, 15), s.At(159, 15));
    const auto [first, last] = s.Columns(RGB(136, 188, 0));
    // Columns gives -1 when no text pixel was found, which must stop the test before the centre is
    // worked out. Text in columns 40 to 119 would give (40 + 119 + 1) / 2 = 80; the tolerance of 3
    // allows for uneven space around the glyphs.
    ASSERT_GE(first, 0);
    EXPECT_NEAR(80, (first + last + 1) / 2, 3);

    // Hovering takes the hover set and colour.
    SendMessageW(button.Hwnd(), WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
    // Paint takes no hover argument: it reads the state that the mouse messages leave in the
    // object, so the message has to come before the painting.
    EXPECT_TRUE(button.IsHovering());
    Surface h(160, 30);
    button.Paint(h.dc(), h.rect(), false);
    EXPECT_EQ(PngOverWhite(68, 0, 0), h.At(80, 0));
    EXPECT_TRUE(h.Has(RGB(120, 160, 0)));
    SendMessageW(button.Hwnd(), WM_MOUSELEAVE, 0, 0);
    EXPECT_FALSE(button.IsHovering());
}

TEST_F(ImageDialogTest, DisabledTextButtonColours) {
    // Without the disabled images, a disabled button keeps the normal middle part (65) and changes
    // only its text colour; with them it takes 71 and the lighter grey.
    struct Case {
        bool disabledSet;
        UINT middle;
        COLORREF text;
    } cases[] = {{false, 65, RGB(100, 100, 100)}, {true, 71, RGB(179, 179, 179)}};
    for (const Case& c : cases) {
        CImageButton button(&clicks);
        button.LoadTextButtonImages();
        button.SetFont(16, FW_BOLD);
        // This button never gets a window: setting the text and painting must work on the object
        // alone.
        button.SetText(u"retry");
        // Must come before LoadDisabledImages, which replaces the disabled colour with RGB(179,
        // 179, 179). In the opposite order this call would put RGB(100, 100, 100) back and the
        // second case would fail.
        button.SetColours(RGB(136, 188, 0), RGB(120, 160, 0), RGB(100, 100, 100));
        if (c.disabledSet) {
            ASSERT_TRUE(button.LoadDisabledImages());
        }
        Surface s(110, 30);
        button.Paint(s.dc(), s.rect(), true);
        EXPECT_EQ(PngOverWhite(c.middle, 0, 0), s.At(55, 0)) << c.disabledSet;
        EXPECT_TRUE(s.Has(c.text)) << c.disabledSet;
        EXPECT_FALSE(s.Has(RGB(136, 188, 0))) << c.disabledSet;
    }
}

TEST_F(ImageDialogTest, ClicksReachTheHandlerOnlyWhenEnabled) {
    CImageButton button(&clicks);
    ASSERT_NE(nullptr, button.Create(dialog.Hwnd(), 11, u"ok", 100, 30));
    SendMessageW(button.Hwnd(), WM_KEYDOWN, VK_RETURN, 0);
    ASSERT_EQ(1u, clicks.buttons.size());
    EXPECT_EQ(&button, clicks.buttons[0]);
    button.Enable(false);
    // A disabled window gets no mouse or keyboard input, so the notification is sent to the dialog
    // by hand. The dialog reflects it to the button, which must drop it.
    SendMessageW(dialog.Hwnd(), WM_COMMAND, MAKEWPARAM(11, BN_CLICKED), reinterpret_cast<LPARAM>(button.Hwnd()));
    EXPECT_EQ(1u, clicks.buttons.size());

    CStaticText link;
    link.SetLink(&clicks);
    ASSERT_NE(nullptr, link.Create(dialog.Hwnd(), u"Terms and Conditions", 12, true));
    SendMessageW(dialog.Hwnd(), WM_COMMAND, MAKEWPARAM(12, BN_CLICKED), reinterpret_cast<LPARAM>(link.Hwnd()));
    ASSERT_EQ(1u, clicks.links.size());
    // TRUE means the link has set the cursor itself and no further processing should follow.
    EXPECT_EQ(TRUE, SendMessageW(link.Hwnd(), WM_SETCURSOR, reinterpret_cast<WPARAM>(link.Hwnd()), HTCLIENT));
}

TEST_F(ImageDialogTest, ImageButtonTakesItsImageSize) {
    // No size is passed to Create below, so width and height stay 0 and the normal image, 62,
    // decides.
    CImageButton close(&clicks, 62, 63);
    ASSERT_NE(nullptr, close.Create(dialog.Hwnd(), 13));
    CPng normal(62);
    EXPECT_EQ(normal.Width(), close.GetWidth());
    EXPECT_EQ(normal.Height(), close.GetHeight());
}

TEST_F(ImageDialogTest, SpinnerAdvancesAndWrapsButNeverWithOneFrame) {
    CImageControl one;
    ASSERT_TRUE(one.AddFrame(80));
    ASSERT_NE(nullptr, one.Create(dialog.Hwnd()));
    one.Start();
    EXPECT_TRUE(one.IsRunning());
    // The second half covers a hidden dialog: IsWindowVisible is false for a child whose ancestor
    // is hidden, whatever the child's own state.
    EXPECT_TRUE(one.IsVisible() || !IsWindowVisible(dialog.Hwnd()));
    // Ticks are sent by hand instead of waiting for the timer. Messages of the real timer arrive
    // only through the queue, which is not pumped here, so the frame count stays exact.
    for (int i = 0; i < 3; ++i) SendMessageW(one.Hwnd(), WM_TIMER, 1, 0);
    EXPECT_EQ(0u, one.Frame());
    one.Stop();
    EXPECT_FALSE(one.IsRunning());
    EXPECT_FALSE(one.IsVisible());

    CImageControl spinner;
    for (UINT id = 80; id <= 91; ++id) ASSERT_TRUE(spinner.AddFrame(id));
    ASSERT_NE(nullptr, spinner.Create(dialog.Hwnd()));
    CPng frame(80);
    EXPECT_EQ(frame.Width(), spinner.GetWidth());
    spinner.Start();
    // Twelve frames, ids 80 to 91, and 13 ticks: 13 mod 12 = 1, so the spinner wraps once and ends
    // on index 1, which is PNG 81.
    for (int i = 0; i < 13; ++i) SendMessageW(spinner.Hwnd(), WM_TIMER, 1, 0);
    EXPECT_EQ(1u, spinner.Frame());
    Surface s(frame.Width(), frame.Height());
    spinner.Paint(s.dc(), s.rect());
    // White, to match the background the control paints under its frame.
    Surface expected(frame.Width(), frame.Height(), RGB(255, 255, 255));
    CPng(81).Draw(expected.dc(), expected.rect());
    EXPECT_EQ(expected.At(12, 3), s.At(12, 3));
    EXPECT_EQ(expected.At(20, 12), s.At(20, 12));
}

TEST_F(ImageDialogTest, StaticTextWrapsToItsWidthAndSeparatorFillsItsArea) {
    CStaticText text;
    text.SetFont(16, 400);
    text.SetColours(RGB(60, 60, 60), RGB(128, 128, 128), RGB(100, 100, 100));
    ASSERT_NE(nullptr, text.Create(dialog.Hwnd(), u"one two three four five six seven eight nine ten"));
    text.AutoSize();
    const int oneLine = text.GetHeight();
    const int wide = text.GetWidth();
    text.SetWordWrap(true, wide / 3);
    text.AutoSize();
    EXPECT_LE(text.GetWidth(), wide / 3);
    // No line may be wider than a third of the full text, and two such lines cannot hold it all,
    // so at least three are needed.
    EXPECT_GE(text.GetHeight(), 3 * oneLine);
    text.SetText(u"short");
    EXPECT_EQ(u"short", text.Text());

    CSeparator line;
    ASSERT_NE(nullptr, line.Create(dialog.Hwnd(), 40));
    EXPECT_EQ(1, line.GetHeight());
    Surface s(40, 1);
    line.Paint(s.dc(), s.rect());
    // The first and last columns together show that the fill spans the full width.
    EXPECT_EQ(RGB(224, 224, 224), s.At(0, 0));
    EXPECT_EQ(RGB(224, 224, 224), s.At(39, 0));
}

TEST_F(ImageDialogTest, PagesSitBelowTheHeaderAndShowOneAtATime) {
    PageHandler pages(&dialog);
    pages.SetParent(dialog.Hwnd());
    HWND a = pages.AddPage(200, 100);
    HWND b = pages.AddPage(200, 100);
    ASSERT_NE(nullptr, a);
    RECT r;
    GetWindowRect(a, &r);
    POINT origin{r.left, r.top};
    // GetWindowRect answers in screen coordinates, while the page's place is defined relative to
    // the dialog's client area.
    ScreenToClient(dialog.Hwnd(), &origin);
    EXPECT_EQ(1, origin.x);
    EXPECT_EQ(90, origin.y);
    EXPECT_FALSE(IsWindowEnabled(a));
    pages.ShowPage(1);
    EXPECT_TRUE(IsWindowEnabled(b));
    // Reads the page's own style bit, as IsWindowVisible would also depend on whether the dialog
    // is shown.
    EXPECT_NE(0, GetWindowLongPtrW(b, GWL_STYLE) & WS_VISIBLE);
    pages.ShowPage(0);
    EXPECT_FALSE(IsWindowEnabled(b));
    EXPECT_EQ(0, GetWindowLongPtrW(b, GWL_STYLE) & WS_VISIBLE);
    // An index out of range still hides and disables the current page, so afterwards no page shows
    // and Current is -1.
    pages.ShowPage(5);
    EXPECT_EQ(-1, pages.Current());
    EXPECT_EQ(0, GetWindowLongPtrW(a, GWL_STYLE) & WS_VISIBLE);
    EXPECT_EQ(nullptr, pages.GetPage(2));
}

}  // namespace
}  // namespace vesku::app
