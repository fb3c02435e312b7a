// Loading our skin and the composite painters, each against a reference in the same run:
// LoadSkins cold (both variants, decoding each image once) against decoding the skin's PNGs alone,
// and against loading each variant with its own decodes; DrawSkinText of a label and of a
// 260-character path with the "$" ellipsis against a plain DrawTextW of the same text;
// MakeDropShadow at 800 x 600 and 300 x 200 against a Gaussian ResampleTwoPass of the same surface
// to half size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_row.h"
#include "platform/gui/gdi/gdi.h"
#include "platform/process/resource.h"
#include "ui/toolkit/skin/skin_data.h"
#include "ui/toolkit/skin/skin_dib.h"
#include "ui/toolkit/skin/skin_painters.h"
#include "ui/toolkit/skin/skin_resample.h"
#include "ui/toolkit/skin/skin_shadow.h"

namespace {

using namespace JUXGDI;

// Times loading the skin, drawing text with it and making a drop shadow, each beside a cheaper or
// less shared way of handling the same input. LoadSkins fills shared state that GetSkin(0) then
// reads, so the text benchmarks load the skins before they touch a font. The loading benchmarks
// differ in how long a picture cache lives, which decides how often an image is decoded. The
// listener sits at namespace scope because its address is handed to the subscription and must stay
// valid after the subscribing function returns.
struct Listener : ISkin_Events {
    void OnSkinChanged() override {}
} listener;

// The image files the skin names, read from its text.
std::vector<std::u16string> SkinFiles(CSkinDataSourceBase& source) {
    // The returned item owns the text through the smart pointer, so it must stay alive until the
    // bytes are copied into xml.
    SkinPtr<CSkinResItemDataBase> text;
    source.Open(u"skin_sync.xml", 2, &text);
    const std::string xml(reinterpret_cast<const char*>(text->Data()), text->Size());
    std::vector<std::u16string> files;
    for (size_t at = xml.find("<file>"); at != std::string::npos; at = xml.find("<file>", at + 1)) {
        const size_t end = xml.find("</file>", at);
        std::u16string name;
        for (char c : xml.substr(at + 6, end - at - 6)) name += static_cast<char16_t>(c);
        // Repeated names are dropped and the order of first use is kept. A duplicate would inflate
        // the file count and add a cache lookup that decodes nothing.
        if (std::find(files.begin(), files.end(), name) == files.end()) files.push_back(name);
    }
    return files;
}

void LoadSkinsCold(benchmark::State& state) {
    SubscribeSkinEvents(&listener);
    CSkinDataDllSource source(GetModuleHandleW(nullptr));
    for (auto _ : state) benchmark::DoNotOptimize(LoadSkins(&source));
    // Read once after the loop, so the counter describes the last load and not the sum over
    // iterations. It can be held against the "files" counter of DecodeSkinPngsAlone.
    state.counters["decodes"] = static_cast<double>(LastLoadPictureDecodes());
}
BENCHMARK(LoadSkinsCold)->Unit(benchmark::kMillisecond);

void LoadVariantsWithOwnDecodes(benchmark::State& state) {
    // A null name gives the handle of the running executable, so the skin's resources have to be
    // linked into the benchmark program.
    CSkinDataDllSource source(GetModuleHandleW(nullptr));
    SkinPtr<CSkinResItemDataBase> text;
    // The text is opened once, outside the loop, so opening it is not timed while parsing it is.
    source.Open(u"skin_sync.xml", 2, &text);
    for (auto _ : state) {
        for (int variant : {0, 1}) {
            // The cache lives for one variant of one iteration, so an image used by both variants
            // is decoded twice. It is declared before the skin, which holds a pointer to it, and
            // is therefore destroyed after the local skin reference.
            SkinPictureCache own;
            auto skin = MakeSkinShared<CSkinData>();
            // The variant, source and cache are set before the text is parsed. Definitions are
            // then resolved and items indexed before Load runs, so the steps must keep this order.
            skin->SetVariant(variant);
            skin->dataSource = &source;
            skin->pictureCache = &own;
            skin->ParseText(reinterpret_cast<const char*>(text->Data()), text->Size());
            skin->ResolveDefinitions();
            skin->IndexSkinItems();
            benchmark::DoNotOptimize(skin->Load());
        }
    }
}
BENCHMARK(LoadVariantsWithOwnDecodes)->Unit(benchmark::kMillisecond);

void DecodeSkinPngsAlone(benchmark::State& state) {
    CSkinDataDllSource source(GetModuleHandleW(nullptr));
    // Listing the files happens before timing, so the reference holds cache work and decoding
    // without the search through the XML.
    const std::vector<std::u16string> files = SkinFiles(source);
    for (auto _ : state) {
        // A fresh cache per iteration makes the images decode again; with one cache outside the
        // loop, later iterations would measure lookups.
        SkinPictureCache cache;
        for (const std::u16string& file : files) {
            std::shared_ptr<const SkinPicture> picture;
            benchmark::DoNotOptimize(cache.Get(&source, file, &picture));
        }
    }
    state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(DecodeSkinPngsAlone)->Unit(benchmark::kMillisecond);

// The start has 16 characters and each round adds 19, so twelve rounds reach 244 and end the loop.
// The 17-character file name brings the path to 261, far too wide for the 320-pixel target. The
// "$" stands directly before the file name.
const std::u16string kLongPath = [] {
    std::u16string path = u"/home/ann/Vesku/";
    while (path.size() < 240) path += u"projects/quarterly/";
    return path + u"$report-final.txt";
}();

void DrawSkinTextBench(benchmark::State& state) {
    const bool path = state.range(0) != 0;
    SubscribeSkinEvents(&listener);
    CSkinDataDllSource source(GetModuleHandleW(nullptr));
    // Loading comes before GetSkin(0), whose skin supplies the font, and stays outside the timed
    // loop.
    LoadSkins(&source);
    const CSkinData& skin = *GetSkin(0);
    SkinMemorySurface surface({0, 0, 320, 24}, 0);
    const std::u16string text = path ? kLongPath : u"Settings";
    // The argument changes both text and format: the path takes the middle-ellipsis route, the
    // label a plain single line.
    const UINT format = path ? kSkinTextMiddleEllipsis | DT_VCENTER : DT_SINGLELINE | DT_VCENTER;
    for (auto _ : state) DrawSkinText(surface, {0, 0, 320, 24}, 0xFF1F2328, skin.GenNormal.get(), format, text);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DrawSkinTextBench)->Arg(0)->Arg(1);

void PlainDrawText(benchmark::State& state) {
    const bool path = state.range(0) != 0;
    SubscribeSkinEvents(&listener);
    CSkinDataDllSource source(GetModuleHandleW(nullptr));
    // The skins are loaded here too, so that the reference draws with the same GenNormal font as
    // DrawSkinTextBench.
    LoadSkins(&source);
    SkinDibSurface surface;
    surface.CreateForSize(nullptr, 320, 24);
    // The font is selected once, so selection is not timed. The previous object is kept because it
    // must go back into the device context before the surface is destroyed.
    HGDIOBJ old = SelectObject(surface.Dc(), static_cast<HFONT>(GetSkin(0)->GenNormal->font));
    const std::u16string text = path ? kLongPath : u"Settings";
    for (auto _ : state) {
        RECT r{0, 0, 320, 24};
        // The path is drawn as a single line without an ellipsis and is clipped at the rectangle,
        // so the row for the path includes the cost of shortening it.
        DrawTextW(surface.Dc(), text.c_str(), static_cast<int>(text.size()), &r, DT_SINGLELINE | DT_VCENTER);
    }
    SelectObject(surface.Dc(), old);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PlainDrawText)->Arg(0)->Arg(1);

// Draws an opaque white rectangle on a transparent ground with a margin of one eighth per side. At
// 800 x 600 it covers x 100 to 699 and y 75 to 524; at 300 x 200 the left margin is 300 / 8 = 37.
std::vector<uint32_t> PopupPixels(int32_t w, int32_t h) {
    std::vector<uint32_t> pixels(static_cast<size_t>(w) * h, 0);
    for (int32_t y = h / 8; y < h - h / 8; ++y)
        for (int32_t x = w / 8; x < w - w / 8; ++x) pixels[static_cast<size_t>(y) * w + x] = 0xFFFFFFFF;
    return pixels;
}

void MakeDropShadowBench(benchmark::State& state) {
    const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
    const std::vector<uint32_t> original = PopupPixels(w, h);
    std::vector<uint32_t> pixels;
    for (auto _ : state) {
        // The shadow is made in place, so the pixels are restored first; otherwise later
        // iterations would work on an image that already has a shadow. This copy is part of the
        // measured time.
        pixels = original;
        MakeDropShadow({pixels.data(), w, h, w}, {6, 4, 6, 8}, 90);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(MakeDropShadowBench)->Args({800, 600})->Args({300, 200});

void GaussianHalf(benchmark::State& state) {
    const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
    const std::vector<uint32_t> src = PopupPixels(w, h);
    // Both sizes are even, so halving loses no row or column: 400 x 300 and 150 x 100.
    std::vector<uint32_t> dst(static_cast<size_t>(w / 2) * (h / 2));
    for (auto _ : state) {
        ResampleTwoPass(SkinFilterKind::Gaussian, src.data(), w, h, w / 2, h / 2, dst.data());
        benchmark::ClobberMemory();
    }
    // Source pixels are counted, although a quarter as many are written, to match the w * h that
    // MakeDropShadowBench reports.
    state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(GaussianHalf)->Args({800, 600})->Args({300, 200});

using vesku::bench::kHigherIsBetter;
using vesku::bench::kLowerIsBetter;
// The cold load appears in two rows: here against decoding alone, which shows the cost of
// everything else in a load, and next against separate caches, which shows the gain from sharing.
VESKU_BENCH_ROW("skin: LoadSkins cold, both variants (ms vs decoding its PNGs alone)", {"LoadSkinsCold", "real_time"},
                {"DecodeSkinPngsAlone", "real_time"}, kLowerIsBetter, 0);
VESKU_BENCH_ROW("skin: LoadSkins sharing decodes (ms vs each variant decoding its own)", {"LoadSkinsCold", "real_time"},
                {"LoadVariantsWithOwnDecodes", "real_time"}, kLowerIsBetter, 0);
VESKU_BENCH_ROW("skin: DrawSkinText label (labels/s vs plain DrawTextW)", {"DrawSkinTextBench/0", "items_per_second"},
                {"PlainDrawText/0", "items_per_second"}, kHigherIsBetter, 0);
VESKU_BENCH_ROW("skin: DrawSkinText 260-char path with $ (texts/s vs plain DrawTextW)",
                {"DrawSkinTextBench/1", "items_per_second"}, {"PlainDrawText/1", "items_per_second"}, kHigherIsBetter,
                0);
VESKU_BENCH_ROW("skin: MakeDropShadow 800x600 (pixels/s vs Gaussian resample to half)",
                {"MakeDropShadowBench/800/600", "items_per_second"}, {"GaussianHalf/800/600", "items_per_second"},
                kHigherIsBetter, 0);
VESKU_BENCH_ROW("skin: MakeDropShadow 300x200 (pixels/s vs Gaussian resample to half)",
                {"MakeDropShadowBench/300/200", "items_per_second"}, {"GaussianHalf/300/200", "items_per_second"},
                kHigherIsBetter, 0);

}  // namespace
