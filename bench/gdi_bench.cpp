// The drawing layer: an 800 x 600 layered window's UpdateLayeredWindow copy, a 1280 x 1024 composite
// with it and two popups, and presenting it under Xvfb with and without MIT-SHM, each against
// memcpy of the same bytes; DrawTextW layouts per second against summing FreeType's advances of the
// same text; glyphs drawn per second with a warm and a cold cache against FreeType rendering them.
#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_row.h"
#include "platform/gui/gdi/font.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/gui_platform.h"
#include "platform/gui/window/window.h"
#include "platform/gui/x11/x11_display.h"
#include "platform/gui/x11/x11_presenter.h"
#include "tests/e2e/xvfb_runner.h"

namespace {

// Times the window, text and glyph paths of the GUI layer and pairs each with a plain memcpy or
// FreeType loop doing comparable work. Window cases build a Scene, whose Frame supplies the pixels
// pushed into the layered windows; text cases select a BenchFont into a memory context, and
// PlainFace opens that font's file for the reference side. Set-up and release stay outside the
// timed loops, and GDI objects are deselected before they are deleted. The rows at the end find
// results by full benchmark name, so names, arguments and rows must change together.
constexpr int kWidth = 800;
constexpr int kHeight = 600;

// The static initialiser runs on the first call only, so the platform and the window class are
// registered once although many benchmark runs come through here. Callers may also use it just for
// that side effect.
LPCWSTR BenchClass() {
    static const bool registered = [] {
        vesku::platform::gui::RegisterGuiPlatform();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = u"VeskuGdiBench";
        return RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
    return u"VeskuGdiBench";
}

// A memory context over a 32-bit top-down section, filled with a translucent gradient.
struct Frame {
    // The context, its bitmap and the bitmap it held before. The destructor needs all three to
    // undo the selection.
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ old = nullptr;
    // Points into the section's own memory, so it is valid only while the bitmap lives and must
    // not be freed separately.
    uint32_t* pixels = nullptr;
    Frame(int width, int height) {
        BITMAPINFO info{};
        // The negative height makes the section top-down, so row 0 is the top one. At 32 bits a
        // pixel rows need no padding, which is why pixel (x, y) can be found at y * width + x.
        info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        void* bits = nullptr;
        bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        pixels = static_cast<uint32_t*>(bits);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // Alpha runs from 128 at the left to just under 255 at the right. The colours are
                // scaled by it and never exceed it, as the premultiplied format of AC_SRC_ALPHA
                // requires. At x = 400, y = 300 in an 800 x 600 frame, a is 128 + 63 = 191 and
                // red, green and blue are each 95.
                const uint32_t a = 128 + (x * 127) / width;
                pixels[y * width + x] = (a << 24) | ((a * y / height) << 16) | ((a / 2) << 8) | (a * x / width);
            }
        dc = CreateCompatibleDC(nullptr);
        old = SelectObject(dc, bitmap);
    }
    ~Frame() {
        // A bitmap cannot be deleted while it is selected into a context, so the old one goes back
        // first.
        SelectObject(dc, old);
        DeleteDC(dc);
        DeleteObject(bitmap);
    }
};

// The scene: the 800 x 600 layered window and two popups over it, one layered at constant alpha.
struct Scene {
    HWND main = nullptr;
    HWND plain = nullptr;
    HWND topmost = nullptr;
    // Built before the constructor body runs, so the pixels are ready for the first Push, and
    // released only after the destructor body has destroyed the windows.
    Frame frame{kWidth, kHeight};
    Scene() {
        main = CreateWindowExW(WS_EX_LAYERED, BenchClass(), u"", WS_POPUP | WS_VISIBLE, 100, 100, kWidth, kHeight,
                               nullptr, nullptr, nullptr, nullptr);
        // Not layered, so it gets no Push. It covers 300 to 600 across and 300 to 500 down, wholly
        // within the main window's area.
        plain = CreateWindowExW(0, BenchClass(), u"", WS_POPUP | WS_VISIBLE, 300, 300, 300, 200, nullptr, nullptr,
                                nullptr, nullptr);
        // Starts at (700, 500) and is 300 wide, so it overlaps the main window up to x = 900 and
        // extends 100 pixels past its right edge.
        topmost = CreateWindowExW(WS_EX_LAYERED | WS_EX_TOPMOST, BenchClass(), u"", WS_POPUP | WS_VISIBLE, 700, 500,
                                  300, 200, nullptr, nullptr, nullptr, nullptr);
        Push(main, kWidth, kHeight, 255);
        // The constant alpha of 160 scales the alpha of each pixel again: 191 becomes about 191 *
        // 160 / 255, or 120.
        Push(topmost, 300, 200, 160);
    }
    ~Scene() {
        DestroyWindow(topmost);
        DestroyWindow(plain);
        DestroyWindow(main);
    }
    // Copies the top left width x height part of the frame, so the size must not exceed 800 x 600.
    // The null destination point leaves the window where it is, and the colour key of 0 plays no
    // part under ULW_ALPHA.
    BOOL Push(HWND window, int width, int height, BYTE alpha) {
        SIZE size{width, height};
        POINT origin{0, 0};
        BLENDFUNCTION blend{AC_SRC_OVER, 0, alpha, AC_SRC_ALPHA};
        return UpdateLayeredWindow(window, nullptr, nullptr, &size, frame.dc, &origin, 0, &blend, ULW_ALPHA);
    }
};

void BM_UpdateLayeredWindow(benchmark::State& state) {
    Scene scene;
    for (auto _ : state) benchmark::DoNotOptimize(scene.Push(scene.main, kWidth, kHeight, 255));
    // 800 * 600 * 4 is 1,920,000 bytes per push, the same amount BM_MemcpyFrame copies for its
    // first argument pair.
    state.SetBytesProcessed(state.iterations() * kWidth * kHeight * 4);
}
BENCHMARK(BM_UpdateLayeredWindow)->UseRealTime();

void BM_MemcpyFrame(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) * state.range(1) * 4;
    // Both vectors are filled here, so their pages are already touched when timing begins.
    std::vector<uint8_t> from(bytes, 7), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
// The arguments become part of the names, as in BM_MemcpyFrame/800/600/real_time, which the rows
// below look up.
BENCHMARK(BM_MemcpyFrame)->Args({kWidth, kHeight})->Args({1280, 1024})->UseRealTime();

void BM_ComposeDesktop(benchmark::State& state) {
    Scene scene;
    for (auto _ : state) benchmark::DoNotOptimize(vesku::platform::gui::ComposeDesktop());
    // The desktop size is written out here rather than asked for. It must agree with the area
    // composed and with the second argument pair of BM_MemcpyFrame, or the two rates no longer
    // compare.
    state.SetBytesProcessed(state.iterations() * 1280 * 1024 * 4);
}
BENCHMARK(BM_ComposeDesktop)->UseRealTime();

// Presenting the layered window: one push, shown on the X server, per iteration.
void BM_PresentXvfb(benchmark::State& state) {
    // Declared first so that the server outlives everything below, including the StopX11Display
    // call.
    vesku::test::Xvfb server;
    // Called for its registration of the GUI platform, ahead of starting the display.
    BenchClass();
    if (!server.ready() || !vesku::platform::gui::StartX11Display(server.display().c_str())) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    // Argument 1 leaves MIT-SHM available; argument 0 forces the XPutImage path.
    vesku::platform::gui::ForceX11PutImage(state.range(0) == 0);
    {
        // The inner block ends the scene, and so destroys its windows, while the display is still
        // running.
        Scene scene;
        // Messages queued by creating the windows are handled before timing starts, so they don't
        // count towards the first push.
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        for (auto _ : state) {
            scene.Push(scene.main, kWidth, kHeight, 255);
            // The sync sits inside the loop, so its time is counted together with the push.
            vesku::platform::gui::SyncX11Display();
        }
    }
    state.SetBytesProcessed(state.iterations() * kWidth * kHeight * 4);
    // Resets the choice made for argument 0 so that it doesn't carry over to later benchmarks.
    vesku::platform::gui::ForceX11PutImage(false);
    vesku::platform::gui::StopX11Display();
}
BENCHMARK(BM_PresentXvfb)->ArgName("shm")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Text -----------------------------------------------------------------------------------------------

struct Text {
    // One layout case: the characters, the width of the rectangle in pixels and the DrawTextW
    // flags. TextCase sets DT_CALCRECT in each, so the text is measured and nothing is drawn.
    std::u16string text;
    int width;
    UINT format;
};

Text TextCase(int64_t which) {
    switch (which) {
        case 0:
            return {u"Synchronising files", 400, DT_SINGLELINE | DT_CALCRECT};
        case 1: {
            std::u16string paragraph;
            while (paragraph.size() < 500) paragraph += u"Your files are kept in step on every computer you use. ";
            // The 55-character sentence is appended ten times, giving 550, and then cut to exactly
            // 500.
            paragraph.resize(500);
            return {paragraph, 300, DT_WORDBREAK | DT_CALCRECT};
        }
        default: {
            std::u16string path = u"/home/ann/Vesku";
            while (path.size() < 250) path += u"/projects/shared";
            // Fifteen additions take the path from 15 to 255 characters; it is cut to 250 before
            // the 10-character file name is added, so the name stays whole and the total is 260.
            path.resize(250);
            path += u"/notes.txt";
            return {path, 300, DT_SINGLELINE | DT_PATH_ELLIPSIS | DT_CALCRECT};
        }
    }
}

HFONT BenchFont(BYTE quality = CLEARTYPE_QUALITY) {
    LOGFONTW logical{};
    // A negative height asks for a character height of 13 pixels rather than a cell height, which
    // matches the size PlainFace sets.
    logical.lfHeight = -13;
    logical.lfWeight = FW_NORMAL;
    logical.lfQuality = quality;
    const std::u16string name = u"MS Shell Dlg";
    // The structure was zeroed above, so the 12 copied characters are followed by a terminator.
    // The caller owns the returned font and must delete it.
    std::copy(name.begin(), name.end(), logical.lfFaceName);
    return CreateFontIndirectW(&logical);
}

void BM_DrawTextLayout(benchmark::State& state) {
    const Text text = TextCase(state.range(0));
    HFONT font = BenchFont();
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    for (auto _ : state) {
        // Made anew for each layout because DT_CALCRECT writes the measured size back into it.
        // Reusing it would let one result change the wrapping width of the next.
        RECT rect{0, 0, text.width, 1000};
        benchmark::DoNotOptimize(
            DrawTextW(dc, text.text.c_str(), static_cast<int>(text.text.size()), &rect, text.format));
    }
    // An item is one whole text, not one character; BM_FreeTypeAdvances counts the same way.
    state.SetItemsProcessed(state.iterations());
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(font);
}
BENCHMARK(BM_DrawTextLayout)->ArgName("text")->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// The reference side opens the bench font's own file straight through FreeType, at the same pixel size.
struct PlainFace {
    explicit PlainFace(HFONT font) {
        // The font handle is needed only to find the file; afterwards the FreeType face stands on
        // its own.
        const std::string file = vesku::platform::gui::detail::FaceOf(font)->File();
        FT_Init_FreeType(&library);
        FT_New_Face(library, file.c_str(), 0, &face);
        // A width of 0 means the same as the height, so both are 13 pixels.
        FT_Set_Pixel_Sizes(face, 0, 13);
    }
    ~PlainFace() {
        // The face belongs to the library, so it must be released first.
        FT_Done_Face(face);
        FT_Done_FreeType(library);
    }
    // A copy would release the same face and library twice.
    PlainFace(const PlainFace&) = delete;
    PlainFace& operator=(const PlainFace&) = delete;
    FT_Library library = nullptr;
    FT_Face face = nullptr;
};

// The reference: FreeType's hinted advances of the same characters, summed.
void BM_FreeTypeAdvances(benchmark::State& state) {
    const Text text = TextCase(state.range(0));
    HFONT font = BenchFont();
    const PlainFace plain(font);
    FT_Face face = plain.face;
    for (auto _ : state) {
        long sum = 0;
        for (char16_t c : text.text) {
            FT_Fixed advance = 0;
            FT_Get_Advance(face, FT_Get_Char_Index(face, c), FT_LOAD_DEFAULT, &advance);
            // Advances come in 16.16 fixed point. Adding 32768, one half, before the shift rounds
            // to whole pixels: 7.5 is 491520, and (491520 + 32768) >> 16 gives 8.
            sum += (advance + 32768) >> 16;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations());
    DeleteObject(font);
}
BENCHMARK(BM_FreeTypeAdvances)->ArgName("text")->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// Has 85 characters including blanks. Both glyph benchmarks count its full size per iteration, so
// their item rates share one unit.
const std::u16string kLine = u"The quick brown fox jumps over the lazy dog 0123456789 THE QUICK BROWN FOX JUMPS OVER";

// Glyphs drawn into a 32-bit surface; arg 1: the cache emptied before each line.
void BM_DrawGlyphs(benchmark::State& state) {
    Frame target(800, 40);
    HFONT font = BenchFont();
    auto face = vesku::platform::gui::detail::FaceOf(font);
    HGDIOBJ old = SelectObject(target.dc, font);
    // Leaves the frame's gradient in place between the strokes, so no background fill is timed
    // with the glyphs.
    SetBkMode(target.dc, TRANSPARENT);
    const bool cold = state.range(0) == 1;
    for (auto _ : state) {
        // The clearing is timed too, and happens once per line rather than once per glyph. In the
        // warm case the first iteration may still have to fill the cache.
        if (cold) face->ClearGlyphCache();
        RECT rect{0, 0, 800, 40};
        // Without DT_CALCRECT the text is really drawn, each line over the previous one.
        DrawTextW(target.dc, kLine.c_str(), static_cast<int>(kLine.size()), &rect, DT_SINGLELINE | DT_NOPREFIX);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kLine.size()));
    // The font must leave the context before it is deleted; the frame's own destructor later puts
    // its bitmap back.
    SelectObject(target.dc, old);
    DeleteObject(font);
}
BENCHMARK(BM_DrawGlyphs)->ArgName("cold")->Arg(0)->Arg(1)->UseRealTime();

// The reference: FreeType loading and rendering each glyph of the line.
void BM_FreeTypeRender(benchmark::State& state) {
    HFONT font = BenchFont();
    const PlainFace plain(font);
    FT_Face face = plain.face;
    for (auto _ : state) {
        for (char16_t c : kLine) {
            // Each call loads and renders the glyph again into the face's single slot, so repeated
            // letters cost full price. The bitmap is valid only until the next load.
            FT_Load_Char(face, c, FT_LOAD_RENDER);
            benchmark::DoNotOptimize(face->glyph->bitmap.buffer);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kLine.size()));
    DeleteObject(font);
}
BENCHMARK(BM_FreeTypeRender)->UseRealTime();

}  // namespace

// The "/real_time" part of each name comes from UseRealTime; dropping that call would leave the
// row pointing at a name that no longer exists.
VESKU_BENCH_ROW("gdi: UpdateLayeredWindow copy of 800 x 600", {"BM_UpdateLayeredWindow/real_time", "bytes_per_second"},
                {"BM_MemcpyFrame/800/600/real_time", "bytes_per_second"}, vesku::bench::kHigherIsBetter, 0);
VESKU_BENCH_ROW("gdi: 1280 x 1024 composite, 800 x 600 layered window and two popups",
                {"BM_ComposeDesktop/real_time", "bytes_per_second"},
                {"BM_MemcpyFrame/1280/1024/real_time", "bytes_per_second"}, vesku::bench::kHigherIsBetter, 0);
VESKU_BENCH_ROW("gdi: present 800 x 600 under Xvfb, MIT-SHM", {"BM_PresentXvfb/shm:1/real_time", "bytes_per_second"},
                {"BM_MemcpyFrame/800/600/real_time", "bytes_per_second"}, vesku::bench::kHigherIsBetter, 0);
VESKU_BENCH_ROW("gdi: present 800 x 600 under Xvfb, XPutImage", {"BM_PresentXvfb/shm:0/real_time", "bytes_per_second"},
                {"BM_MemcpyFrame/800/600/real_time", "bytes_per_second"}, vesku::bench::kHigherIsBetter, 0);
VESKU_BENCH_ROW("gdi: DrawTextW layout, 20-character label", {"BM_DrawTextLayout/text:0/real_time", "items_per_second"},
                {"BM_FreeTypeAdvances/text:0/real_time", "items_per_second"}, vesku::bench::kHigherIsBetter, 0);
VESKU_BENCH_ROW("gdi: DrawTextW layout, 500 characters wrapped at 300 px",
                {"BM_DrawTextLayout/text:1/real_time", "items_per_second"},
                {"BM_FreeTypeAdvances/text:1/real_time", "items_per_second"}, vesku::bench::kHigherIsBetter, 0);
VESKU_BENCH_ROW("gdi: DrawTextW layout, 260-character path ellipsis",
                {"BM_DrawTextLayout/text:2/real_time", "items_per_second"},
                {"BM_FreeTypeAdvances/text:2/real_time", "items_per_second"}, vesku::bench::kHigherIsBetter, 0);
// The warm and cold rows share one reference, so the difference between them comes from the cache
// alone.
VESKU_BENCH_ROW("gdi: glyphs drawn, warm cache", {"BM_DrawGlyphs/cold:0/real_time", "items_per_second"},
                {"BM_FreeTypeRender/real_time", "items_per_second"}, vesku::bench::kHigherIsBetter, 0);
VESKU_BENCH_ROW("gdi: glyphs drawn, cold cache", {"BM_DrawGlyphs/cold:1/real_time", "items_per_second"},
                {"BM_FreeTypeRender/real_time", "items_per_second"}, vesku::bench::kHigherIsBetter, 0);
