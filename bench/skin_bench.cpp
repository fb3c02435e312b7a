// The skin engine's pixel and parsing paths against plain references measured in the same run:
// the two-pass resampler against a plain copy of the same pixels (MPixel/s as items), fills and
// blits over 800 x 600 with and without a framed clip against memset/memcpy, PNG decoding of a
// 256 x 256 RGBA image against libpng's simplified png_image reader, and the XML reader over a
// 100 KB skin-shaped text (MB/s).
#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_row.h"
#include "ui/toolkit/skin/skin_frame.h"
#include "ui/toolkit/skin/skin_image_formats.h"
#include "ui/toolkit/skin/skin_paint.h"
#include "ui/toolkit/skin/skin_parser.h"
#include "ui/toolkit/skin/skin_resample.h"
#include "ui/toolkit/skin/skin_test_support.h"

namespace {

using namespace JUXGDI;

// Sets drawing, decoding and parsing routines beside simple references that handle the same amount
// of data, then pairs the two by benchmark name in the rows at the end. Inputs are built before
// the timed loop, so the loop measures the routine and not the preparation. Rates are counted in
// pixels, or in bytes for XML, and the two sides of a row compare fairly only while both count the
// same unit over the same size. Renaming a function or changing its arguments changes the name
// that a row refers to, so the rows must change with it.
std::vector<uint32_t> Noise(size_t n) {
    std::vector<uint32_t> v(n);
    uint32_t x = 12345;
    // The fixed start value gives the same sequence on each call, so runs see identical pixels.
    // Unsigned arithmetic wraps at 32 bits: the first value is 12345 * 1664525 + 1013904223, which
    // wraps to 0x05391C44. The top byte varies too, so the noise has mixed alpha.
    for (uint32_t& p : v) p = (x = x * 1664525u + 1013904223u);
    return v;
}

// ---- resampling -------------------------------------------------------------------------------

void PlainCopy(benchmark::State& state) {
    const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
    // Widening w before the multiplication makes the product a size_t. src is declared first
    // because dst takes its size from it.
    std::vector<uint32_t> src = Noise(static_cast<size_t>(w) * h), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size() * 4);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(src.size()));
}
// These are the output sizes of the two resampling directions, so each Resample row has a copy of
// equal pixel count to stand against.
BENCHMARK(PlainCopy)->Args({800, 600})->Args({400, 300});

// The filter is a template argument rather than a range, so it becomes part of the registered
// name, as in "Resample<SkinFilterKind::Bilinear>/800/600/400/300", which the rows repeat.
template <SkinFilterKind kKind>
void Resample(benchmark::State& state) {
    const int32_t sw = static_cast<int32_t>(state.range(0)), sh = static_cast<int32_t>(state.range(1));
    const int32_t dw = static_cast<int32_t>(state.range(2)), dh = static_cast<int32_t>(state.range(3));
    std::vector<uint32_t> src = Noise(static_cast<size_t>(sw) * sh), dst(static_cast<size_t>(dw) * dh);
    for (auto _ : state) {
        ResampleTwoPass(kKind, src.data(), sw, sh, dw, dh, dst.data());
        benchmark::ClobberMemory();
    }
    // Output pixels are counted, not input pixels. Shrinking 800 x 600 to 400 x 300 reads 480,000
    // pixels but reports 120,000 per iteration, the same as PlainCopy/400/300.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(dst.size()));
}
// Arguments run source width, source height, target width, target height; the first set halves
// both sides and the second doubles them.
BENCHMARK(Resample<SkinFilterKind::Bilinear>)->Args({800, 600, 400, 300})->Args({400, 300, 800, 600});
BENCHMARK(Resample<SkinFilterKind::Gaussian>)->Args({800, 600, 400, 300})->Args({400, 300, 800, 600});

// ---- fills and blits --------------------------------------------------------------------------

constexpr int32_t kW = 800, kH = 600;

// Builds an image frame from a generated rounded cell. The analysis step fills frameImage from
// that cell, so it has to run before the frame is handed to SkinPaintContext::FromFrame.
SkinFrameDrawInfo FramedClip() {
    SkinFrameDrawInfo frame;
    frame.kind = SKIN_FRAME_IMAGE;
    SkinImageCell cell;
    cell.image = test::MakeRoundedFrameCell(31, 10, 10, 0xFF204060, 0xC0FFFFFF);
    AnalyseSkinFrameImage(cell, nullptr, &frame.frameImage);
    return frame;
}

void Memset(benchmark::State& state) {
    std::vector<uint32_t> dst(static_cast<size_t>(kW) * kH);
    for (auto _ : state) {
        // memset repeats one byte, so each pixel becomes 0x7F7F7F7F. Its value is irrelevant to
        // the timing; 480,000 pixels make 1,920,000 bytes per iteration.
        std::memset(dst.data(), 0x7F, dst.size() * 4);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(Memset);

void Memcpy(benchmark::State& state) {
    std::vector<uint32_t> src = Noise(static_cast<size_t>(kW) * kH), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size() * 4);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(Memcpy);

// range(0): 1 = under a framed clip; range(1): 1 = opaque source (the copy path), 0 = translucent.
void SolidFill(benchmark::State& state) {
    SkinMemorySurface surface({0, 0, kW, kH});
    // The frame is built even when no clip is wanted, which keeps the setup alike. It is declared
    // before clip, so it is destroyed after the scope whose paint context was made from it.
    SkinFrameDrawInfo frame = FramedClip();
    // An optional lets the scope be opened conditionally and still last through the timed loop. A
    // plain local inside the if would end the clip before the first fill.
    std::optional<SkinClipScope> clip;
    if (state.range(0)) clip.emplace(surface, SkinPaintContext::FromFrame(frame, {0, 0, kW, kH}));
    // The two colours differ in alpha alone: 0xFF is opaque, 0x80 is 128 of 255 and forces
    // blending.
    const uint32_t color = state.range(1) ? 0xFF336699 : 0x80336699;
    for (auto _ : state) {
        // The surface is not cleared between iterations, so a translucent fill blends over the
        // result of the one before.
        FillSkinSolid(surface, {0, 0, kW, kH}, color, kSkinNeutralAlphaRange);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kW * kH);
}
// The product registers four runs, from SolidFill/0/0 to SolidFill/1/1, with the clip flag first
// and the opacity flag second.
BENCHMARK(SolidFill)->ArgsProduct({{0, 1}, {0, 1}});

void PixelBlit(benchmark::State& state) {
    SkinMemorySurface surface({0, 0, kW, kH});
    SkinFrameDrawInfo frame = FramedClip();
    std::optional<SkinClipScope> clip;
    if (state.range(0)) clip.emplace(surface, SkinPaintContext::FromFrame(frame, {0, 0, kW, kH}));
    std::vector<uint32_t> src = Noise(static_cast<size_t>(kW) * kH);
    // Noise carries mixed alpha, which serves the translucent case as it is. For the opaque case
    // the top byte is forced to 0xFF and the colour bits stay, so 0x05391C44 becomes 0xFF391C44.
    if (state.range(1)) {
        for (uint32_t& p : src) p |= 0xFF000000u;
    }
    for (auto _ : state) {
        BlitSkinPixels(surface, 0, 0, src.data(), kW, kH, kW, kSkinNeutralAlphaRange);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(PixelBlit)->ArgsProduct({{0, 1}, {0, 1}});

// ---- PNG --------------------------------------------------------------------------------------

std::vector<uint8_t> PngFile() {
    std::vector<uint32_t> pixels(256 * 256);
    for (int32_t y = 0; y < 256; ++y) {
        for (int32_t x = 0; x < 256; ++x) {
            // Alpha is x ^ y, red x, green y and blue the low byte of x * y; x = 3, y = 5 gives
            // 0x0603050F. Alpha covers the whole 0 to 255 range and is zero along the diagonal, so
            // the decoders meet real transparency and not a constant channel.
            pixels[y * 256 + x] = static_cast<uint32_t>((x ^ y) << 24 | x << 16 | y << 8 | ((x * y) & 0xFF));
        }
    }
    return test::WritePngOfPixels(pixels.data(), 256, 256);
}

void PngDecodeOurs(benchmark::State& state) {
    std::vector<uint8_t> file = PngFile();
    for (auto _ : state) {
        // Decoder and picture are created anew in each iteration, so no state carries over and
        // their construction and release are part of the time.
        JUX::CPngImageRGBA png;
        SkinPicture picture;
        // ToPicture runs only after Decode has succeeded. Passing the combined result to
        // DoNotOptimize keeps the calls' outcome in use.
        bool ok = png.Decode(file.data(), file.size()) && png.ToPicture(&picture);
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations() * 256 * 256);
}
BENCHMARK(PngDecodeOurs);

void PngDecodeSimplifiedApi(benchmark::State& state) {
    std::vector<uint8_t> file = PngFile();
    // Four bytes per pixel, 262,144 in all. The buffer is allocated once, so the reference time
    // holds no allocation of the output.
    std::vector<uint8_t> out(256 * 256 * 4);
    for (auto _ : state) {
        png_image image{};
        // libpng requires the structure to be zeroed and its version set before reading begins.
        image.version = PNG_IMAGE_VERSION;
        png_image_begin_read_from_memory(&image, file.data(), file.size());
        // The format is set after the header read, because that call fills in the file's own
        // format. Overwriting it here asks finish_read to convert to BGRA.
        image.format = PNG_FORMAT_BGRA;
        // A stride of 0 means tightly packed rows. No background is needed since alpha is kept,
        // and no colour map since the format is not indexed. The call also releases what the begin
        // call allocated.
        png_image_finish_read(&image, nullptr, out.data(), 0, nullptr);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 256 * 256);
}
BENCHMARK(PngDecodeSimplifiedApi);

// ---- XML --------------------------------------------------------------------------------------

std::string SkinText() {
    std::string text = "<?xml version=\"1.0\"?>\n<skin version=\"1.0\">\n";
    // The size is tested before a group is added, so groups are appended whole and the text ends
    // somewhat above 102,400 bytes with its tags balanced.
    for (int g = 0; text.size() < 100 * 1024; ++g) {
        // The &amp; gives the parser an entity to handle in each group's attributes.
        text += " <group name=\"Group" + std::to_string(g) + "\" comment=\"a &amp; b\">\n";
        for (int i = 0; i < 8; ++i) {
            text += "  <item name=\"Item" + std::to_string(i) +
                    "\">\n"
                    "   <stateDrawInfo><drawInfoNormalDefault><drawInfo><colorText>RGB( 120, 128, 154 )</colorText>"
                    "<bkDrawInfo transparency=\"0xFF00\"><solidBk minSize=\"4\"><colorBk>#FFEEDD</colorBk></solidBk>"
                    "</bkDrawInfo></drawInfo></drawInfoNormalDefault></stateDrawInfo>\n"
                    "   <rect left=\"1\" top=\"2\" right=\"3\" bottom=\"4\"/>\n  </item>\n";
        }
        text += " </group>\n";
    }
    return text + "</skin>\n";
}

void XmlParse(benchmark::State& state) {
    std::string text = SkinText();
    for (auto _ : state) {
        // A new parser per iteration keeps one parse from building on the tree or buffers of the
        // last.
        CSkinXmlParser parser;
        benchmark::DoNotOptimize(parser.ParseText(text.data(), text.size()));
    }
    // Bytes are reported instead of items, which yields the bytes_per_second counter that the XML
    // row reads.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(XmlParse);

// The reference: one pass over the same bytes looking at every one.
void XmlTextScan(benchmark::State& state) {
    std::string text = SkinText();
    for (auto _ : state) {
        // Using the count keeps the scan from being removed as dead code.
        benchmark::DoNotOptimize(std::count(text.begin(), text.end(), '<'));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(XmlTextScan);

using vesku::bench::kHigherIsBetter;
// The first pair names the measured run and its counter, the second the reference. The reference
// carries the output size 400/300, matching the pixels that Resample counts.
VESKU_BENCH_ROW("skin: bilinear 800x600 -> 400x300 (pixels/s vs plain copy)",
                {"Resample<SkinFilterKind::Bilinear>/800/600/400/300", "items_per_second"},
                {"PlainCopy/400/300", "items_per_second"}, kHigherIsBetter, 0);
VESKU_BENCH_ROW("skin: bilinear 400x300 -> 800x600 (pixels/s vs plain copy)",
                {"Resample<SkinFilterKind::Bilinear>/400/300/800/600", "items_per_second"},
                {"PlainCopy/800/600", "items_per_second"}, kHigherIsBetter, 0);
VESKU_BENCH_ROW("skin: Gaussian 800x600 -> 400x300 (pixels/s vs plain copy)",
                {"Resample<SkinFilterKind::Gaussian>/800/600/400/300", "items_per_second"},
                {"PlainCopy/400/300", "items_per_second"}, kHigherIsBetter, 0);
VESKU_BENCH_ROW("skin: Gaussian 400x300 -> 800x600 (pixels/s vs plain copy)",
                {"Resample<SkinFilterKind::Gaussian>/400/300/800/600", "items_per_second"},
                {"PlainCopy/800/600", "items_per_second"}, kHigherIsBetter, 0);
// In the fill and blit rows the suffix is clip, then opacity: /0/1 is unclipped and opaque, /1/1
// clipped and opaque, /0/0 unclipped and translucent.
VESKU_BENCH_ROW("skin: opaque solid fill 800x600 vs memset", {"SolidFill/0/1", "items_per_second"},
                {"Memset", "items_per_second"}, kHigherIsBetter, 0);
VESKU_BENCH_ROW("skin: opaque solid fill 800x600, framed clip, vs memset", {"SolidFill/1/1", "items_per_second"},
                {"Memset", "items_per_second"}, kHigherIsBetter, 0);
VESKU_BENCH_ROW("skin: translucent solid fill 800x600 vs memset", {"SolidFill/0/0", "items_per_second"},
                {"Memset", "items_per_second"}, kHigherIsBetter, 0);
VESKU_BENCH_ROW("skin: opaque pixel blit 800x600 vs memcpy", {"PixelBlit/0/1", "items_per_second"},
                {"Memcpy", "items_per_second"}, kHigherIsBetter, 0);
VESKU_BENCH_ROW("skin: opaque pixel blit 800x600, framed clip, vs memcpy", {"PixelBlit/1/1", "items_per_second"},
                {"Memcpy", "items_per_second"}, kHigherIsBetter, 0);
VESKU_BENCH_ROW("skin: translucent pixel blit 800x600 vs memcpy", {"PixelBlit/0/0", "items_per_second"},
                {"Memcpy", "items_per_second"}, kHigherIsBetter, 0);
VESKU_BENCH_ROW("skin: PNG decode 256x256 RGBA vs png_image", {"PngDecodeOurs", "items_per_second"},
                {"PngDecodeSimplifiedApi", "items_per_second"}, kHigherIsBetter, 0);
VESKU_BENCH_ROW("skin: XML parse of 100 KB (bytes/s vs a scan)", {"XmlParse", "bytes_per_second"},
                {"XmlTextScan", "bytes_per_second"}, kHigherIsBetter, 0);

}  // namespace
