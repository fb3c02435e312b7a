/*
 * Draws a fixed scene of three top-level windows and saves pictures of it. The two layered windows
 * are painted pixel by pixel into a memory surface, which GDI then draws text on, and are pushed
 * to the screen in one step. The plain popup and its two children instead paint themselves on
 * WM_PAINT, from a colour kept in the window's user data. Since GDI text clears the alpha of the
 * pixels it touches, alpha has to be restored between drawing and pushing.
 */
#include "tests/support/gui/gdi_demo.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/process/resource.h"
#include "tests/support/gui/gui_test_support.h"

namespace vesku::test {

namespace {

// A premultiplied 32-bit top-down section in a memory context.
struct Surface {
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ old = nullptr;
    uint32_t* pixels = nullptr;
    int width, height;
    Surface(int w, int h) : width(w), height(h) {
        BITMAPINFO info{};
        // The negative height makes the section top-down, so pixels[0] is the top left corner and
        // y grows downwards as in GDI.
        info.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        void* bits = nullptr;
        // The pixel memory belongs to the bitmap: it is not freed on its own, and the pointer ends
        // with the bitmap.
        bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        pixels = static_cast<uint32_t*>(bits);
        dc = CreateCompatibleDC(nullptr);
        old = SelectObject(dc, bitmap);
    }
    ~Surface() {
        // The bitmap has to leave the context first, as GDI does not delete a bitmap that is still
        // selected.
        SelectObject(dc, old);
        DeleteDC(dc);
        DeleteObject(bitmap);
    }
    // Rows of 32-bit pixels need no padding, so the stride equals the width. Nothing checks the
    // range; x and y must lie inside the surface.
    uint32_t& at(int x, int y) { return pixels[y * width + x]; }
    // GDI leaves alpha 0 where it drew: the opaque area gets its alpha back.
    void Opaque(const RECT& r) {
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x) at(x, y) |= 0xFF000000u;
    }
    // The null position leaves the window where it is, while the size follows the surface. The
    // constant alpha applies on top of each pixel's own alpha.
    void Push(HWND window, BYTE alpha) {
        SIZE size{width, height};
        POINT origin{0, 0};
        BLENDFUNCTION blend{AC_SRC_OVER, 0, alpha, AC_SRC_ALPHA};
        UpdateLayeredWindow(window, nullptr, nullptr, &size, dc, &origin, 0, &blend, ULW_ALPHA);
    }
};

// Layered windows and AlphaBlend expect colour channels already scaled by alpha. Arguments must be
// 0 to 255, and division rounds down: (200, 40, 60, 120) stores the channels 31, 47 and 94 under
// alpha 200.
uint32_t Premultiplied(uint32_t a, uint32_t r, uint32_t g, uint32_t b) {
    return (a << 24) | ((r * a / 255) << 16) | ((g * a / 255) << 8) | (b * a / 255);
}

// Distance outside a rounded rectangle (0 inside).
double Outside(double x, double y, double l, double t, double r, double b, double radius) {
    // The clamp finds the nearest point of the rectangle shrunk by the radius; what the distance
    // to it exceeds the radius by is the result. For l = t = 12 and radius 16, the point (12.5,
    // 12.5) is measured from (28, 28): 21.9 - 16 = 5.9 outside. The rectangle must be at least two
    // radii wide and high, or the clamp bounds cross.
    const double cx = std::clamp(x, l + radius, r - radius);
    const double cy = std::clamp(y, t + radius, b - radius);
    return std::max(0.0, std::hypot(x - cx, y - cy) - radius);
}

HFONT Font(const char16_t* face, LONG height, LONG weight, bool italic) {
    LOGFONTW logical{};
    logical.lfHeight = height;
    logical.lfWeight = weight;
    logical.lfItalic = italic;
    logical.lfQuality = CLEARTYPE_QUALITY;
    std::u16string name = face;
    // The face name must stay below the 32 characters of lfFaceName; the zeroed structure supplies
    // the terminator.
    std::copy(name.begin(), name.end(), logical.lfFaceName);
    return CreateFontIndirectW(&logical);
}

LRESULT DemoProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(window, &ps);
        RECT client;
        GetClientRect(window, &client);
        // DemoWindow stored the fill colour here. The layered windows pass 0, as their picture
        // comes from Push.
        const COLORREF color = static_cast<COLORREF>(GetWindowLongPtrW(window, GWLP_USERDATA));
        HBRUSH brush = CreateSolidBrush(color);
        FillRect(dc, &client, brush);
        DeleteObject(brush);
        WCHAR text[64] = {};
        GetWindowTextW(window, text, 64);
        SetBkMode(dc, TRANSPARENT);
        DrawTextW(dc, text, -1, &client, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        EndPaint(window, &ps);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

LPCWSTR DemoClass() {
    // The static initialiser runs once per process, so the class is registered before the first
    // window and not again.
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DemoProc;
        wc.lpszClassName = u"VeskuGdiDemo";
        return RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
    return u"VeskuGdiDemo";
}

// The rectangle gives edges, as RECT does, and is turned into a width and height. The colour is
// stored after creation, in time for WM_PAINT but not for messages sent while the window is being
// created.
HWND DemoWindow(DWORD exStyle, DWORD style, RECT r, HWND parent, COLORREF color, const char16_t* text) {
    HWND window = CreateWindowExW(exStyle, DemoClass(), text, style, r.left, r.top, r.right - r.left, r.bottom - r.top,
                                  parent, nullptr, nullptr, nullptr);
    SetWindowLongPtrW(window, GWLP_USERDATA, static_cast<LONG_PTR>(color));
    return window;
}

// Works in layers whose order matters: background pixels, then text, then the alpha repair, then
// the icon.
void DrawMain(Surface& s) {
    constexpr int kMargin = 12;
    const double l = kMargin, t = kMargin, r = s.width - kMargin, b = s.height - kMargin;
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            // Half a pixel is added to measure from pixel centres, which keeps the rounded corners
            // symmetrical.
            const double out = Outside(x + 0.5, y + 0.5, l, t, r, b, 16);
            if (out > 0) {
                // The soft shadow: black fading out over the margin.
                const double fade = std::max(0.0, 1.0 - out / kMargin);
                // Squaring the fade softens the outer edge: 6 pixels out, fade is 0.5 and alpha 90
                // * 0.25 = 22; from 12 pixels on it is 0.
                s.at(x, y) = Premultiplied(static_cast<uint32_t>(90 * fade * fade), 0, 0, 0);
                continue;
            }
            // The inner rectangle sits 5 pixels further in with a smaller radius; what lies
            // between the two is the frame. The alpha repair below repeats these numbers and must
            // change with them.
            const double inner = Outside(x + 0.5, y + 0.5, l + 5, t + 5, r - 5, b - 5, 12);
            if (inner > 0) {
                s.at(x, y) = Premultiplied(200, 40, 60, 120);  // the translucent frame
                continue;
            }
            // Green grows down the window, from about 150 to 249 over 600 rows, and red follows 40
            // below; row 300 gives (160, 200, 255).
            const uint32_t g = static_cast<uint32_t>(150 + 100 * y / s.height);
            s.at(x, y) = Premultiplied(255, g - 40, g, 255);
        }
    // Text in each mode, three faces and weights, one column each.
    struct Mode {
        const char16_t* text;
        UINT format;
        // Height of the text box in rows of 17 pixels; two rows give the vertical modes room to
        // show a difference.
        int lines;
    };
    const Mode modes[] = {
        {u"Left", DT_LEFT | DT_SINGLELINE, 1},
        {u"Centre", DT_CENTER | DT_SINGLELINE, 1},
        {u"Right", DT_RIGHT | DT_SINGLELINE, 1},
        {u"Vertically centred", DT_VCENTER | DT_SINGLELINE, 2},
        {u"Bottom", DT_BOTTOM | DT_SINGLELINE, 2},
        {u"Word break keeps whole words together on lines", DT_WORDBREAK, 3},
        {u"An end ellipsis cuts a long line", DT_END_ELLIPSIS | DT_SINGLELINE, 1},
        {u"A word ellipsis cuts after words", DT_WORD_ELLIPSIS | DT_SINGLELINE, 1},
        {u"/home/ann/Vesku/a/very/long/folder/notes.txt", DT_PATH_ELLIPSIS | DT_SINGLELINE, 1},
        {u"&Prefixed && underlined", DT_SINGLELINE, 1},
    };
    const struct {
        const char16_t* face;
        LONG weight;
        bool italic;
    } faces[] = {
        {u"MS Shell Dlg", FW_NORMAL, false}, {u"Times New Roman", FW_BOLD, false}, {u"Courier New", FW_NORMAL, true}};
    SetBkMode(s.dc, TRANSPARENT);
    SetTextColor(s.dc, RGB(20, 20, 40));
    for (int column = 0; column < 3; ++column) {
        // A negative height asks for a character height of 13 pixels rather than a cell height.
        HFONT font = Font(faces[column].face, -13, faces[column].weight, faces[column].italic);
        HGDIOBJ old = SelectObject(s.dc, font);
        int y = 30;
        for (const Mode& mode : modes) {
            // Columns are 170 wide with a gap of 20, so the second spans 220 to 390. The ten boxes
            // end at y = 348, above the icon at 380.
            RECT box{30 + column * 190, y, 30 + column * 190 + 170, y + mode.lines * 17};
            DrawTextW(s.dc, mode.text, -1, &box, mode.format);
            y += mode.lines * 17 + 8;
        }
        // The font must be out of the context before it is deleted.
        SelectObject(s.dc, old);
        DeleteObject(font);
    }
    // GDI left alpha 0 where it drew: the opaque inside gets its alpha back.
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x)
            if (Outside(x + 0.5, y + 0.5, l + 5, t + 5, r - 5, b - 5, 12) == 0) s.at(x, y) |= 0xFF000000u;
    // An icon's PNG stretched through AlphaBlend.
    HICON icon = static_cast<HICON>(LoadImageW(nullptr, MAKEINTRESOURCEW(7), IMAGE_ICON, 32, 32, 0));
    ICONINFO info{};
    if (icon && GetIconInfo(icon, &info)) {
        Surface image(32, 32);
        DIBSECTION ds{};
        // The icon's colour bitmap is read in place as 32 x 32 pixels with straight alpha, so each
        // one is premultiplied into a surface AlphaBlend can use.
        GetObjectW(info.hbmColor, sizeof ds, &ds);
        const auto* straight = static_cast<const uint32_t*>(ds.dsBm.bmBits);
        for (int i = 0; i < 32 * 32; ++i) {
            const uint32_t p = straight[i];
            image.pixels[i] = Premultiplied(p >> 24, (p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
        }
        AlphaBlend(s.dc, 610, 380, 160, 160, image.dc, 0, 0, 32, 32, BLENDFUNCTION{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA});
        // GetIconInfo hands out bitmaps that the caller owns, apart from the icon itself.
        DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
    }
    if (icon) DestroyIcon(icon);
}

}  // namespace

GdiDemo BuildGdiDemo() {
    GdiDemo demo;
    demo.main = DemoWindow(WS_EX_LAYERED, WS_POPUP | WS_VISIBLE, {60, 60, 860, 660}, nullptr, 0, u"Demo");
    {
        Surface main(800, 600);
        DrawMain(main);
        // UpdateLayeredWindow copies the picture, so the surface may end with this block while the
        // window keeps showing it.
        main.Push(demo.main, 255);
    }
    demo.popup = DemoWindow(0, WS_POPUP | WS_VISIBLE, {900, 100, 1200, 300}, nullptr, RGB(255, 255, 255), u"");
    // The region's right and bottom edges are exclusive, hence 301 and 201 for a 300 x 200 window.
    // The window owns the region from here on, so it is not deleted.
    SetWindowRgn(demo.popup, CreateRoundRectRgn(0, 0, 301, 201, 24, 24), TRUE);
    // The two children overlap between (120, 80) and (180, 120); WS_CLIPSIBLINGS keeps them from
    // painting over each other. Their handles are not kept, as they end with the popup.
    DemoWindow(0, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, {20, 20, 180, 120}, demo.popup, RGB(255, 200, 120),
               u"First");
    DemoWindow(0, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, {120, 80, 280, 180}, demo.popup, RGB(120, 200, 255),
               u"Second");
    demo.topmost =
        DemoWindow(WS_EX_LAYERED | WS_EX_TOPMOST, WS_POPUP | WS_VISIBLE, {700, 560, 1000, 680}, nullptr, 0, u"");
    {
        Surface popup(300, 120);
        for (int y = 0; y < 120; ++y)
            for (int x = 0; x < 300; ++x)
                popup.at(x, y) = Premultiplied(255, 255, static_cast<uint32_t>(120 + x * 100 / 300), 60);
        SetBkMode(popup.dc, TRANSPARENT);
        RECT all{0, 0, 300, 120};
        DrawTextW(popup.dc, u"Topmost at alpha 160", -1, &all, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        // The text left holes in the alpha channel, which would show as faults in the blended
        // window.
        popup.Opaque(all);
        popup.Push(demo.topmost, 160);
    }
    return demo;
}

void GdiDemo::Destroy() {
    // IsWindow skips null handles and windows a test has already destroyed.
    for (HWND window : {topmost, popup, main})
        if (IsWindow(window)) DestroyWindow(window);
}

bool WriteGdiDemoScreenshots(const GdiDemo& demo, const char* prefix) {
    const std::string base = prefix;
    bool ok = platform::gui::WriteScreenshotPng(ScreenshotPath(base + "_desktop.png"));
    // The call stands left of "&& ok", so a failed picture does not stop the later ones from being
    // written.
    ok = platform::gui::WriteScreenshotPng(ScreenshotPath(base + "_main.png"), demo.main) && ok;
    ok = platform::gui::WriteScreenshotPng(ScreenshotPath(base + "_popup.png"), demo.popup) && ok;
    ok = platform::gui::WriteScreenshotPng(ScreenshotPath(base + "_topmost.png"), demo.topmost) && ok;
    return ok;
}

}  // namespace vesku::test
