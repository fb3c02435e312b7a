// The UI toolkit's layout engine and dialog templates.
//
// Layout: a pass over a dialog-shaped tree of 30 windows, and over a list of 1,000 rows of 5 cells,
// through a window protocol that only answers the size limits and counts the moves. The unchanged
// second pass (same rectangle: nothing moves) is measured against a pass in which every window moves,
// as on the first pass (the dialog's rectangle alternates between two origins a pixel apart).
// Templates: parsing and writing a 50-item dialog template against copying its bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_row.h"
#include "ui/toolkit/dialogs/dialog_template.h"
#include "ui/toolkit/dialogs/toolkit_messages.h"
#include "ui/toolkit/layout/aligned_wnd.h"

namespace {

using namespace JUX;

// Times layout passes over a tree built from stand-alone windows, and dialog template parsing over
// one fixed block of bytes. A Build function fills a Tree, and PlaceInRect on its root then drives
// the pass: containers reach the leaves, whose size questions and moves come back to the one
// protocol the Tree owns. Its move count runs from the Tree's creation and is never reset, so a
// reported figure also covers passes made before timing. The template half shares no state with
// the layout half; both of its benchmarks start from the same generated bytes.
class CountingProtocol final : public ILayoutWindowProtocol {
public:
    // The answer is written through lParam, and 1 marks it as given; other messages get 0. Only
    // the two minimums are set, so other limits keep what the caller put there. The width follows
    // from the handle and lies between 20 and 26: handle 0x1001 is 4097, 4097 % 7 is 2, which
    // gives 22.
    LRESULT SendLayoutMessage(HWND window, UINT message, WPARAM, LPARAM lParam) override {
        if (message != kMsgSizeLimits) return 0;
        auto* limits = reinterpret_cast<CAWSizeLimits*>(lParam);
        limits->minWidth = 20 + static_cast<int32_t>(reinterpret_cast<uintptr_t>(window) % 7);
        limits->minHeight = 12;
        return 1;
    }
    void MoveLayoutWindow(HWND, const RECT&) override { ++moves; }
    void ShowLayoutWindow(HWND, bool) override {}
    void EnableLayoutWindow(HWND, bool) override {}
    int64_t moves = 0;
};

class Leaf : public CAlignedWnd {
public:
    // The id is a number dressed as a window handle. It is never a real window, which works
    // because the protocol does nothing with it but arithmetic.
    Leaf(CountingProtocol* protocol, uintptr_t id) : hwnd_(reinterpret_cast<HWND>(id)) {
        SetWindowProtocol(protocol);
        m_hWeight = 1;
    }
    HWND GetHwnd() const override { return hwnd_; }

private:
    HWND hwnd_;
};

struct Tree {
    // Declared first and so destroyed last: the leaves hold its address, and the tree must stay
    // where it was built.
    CountingProtocol protocol;
    CAlignedWndCont root{AWS_VISIBLE | AWS_ENABLED};
    std::vector<std::unique_ptr<CAlignedWndCont>> boxes;
    std::vector<std::unique_ptr<Leaf>> leaves;

    // The vector owns the box and the parent gets a bare pointer. The returned reference survives
    // later calls, since a growing vector moves the unique_ptrs and not the boxes; nested calls
    // rely on this.
    CAlignedWndCont& Box(CAlignedWndCont& parent, uint32_t style) {
        boxes.push_back(std::make_unique<CAlignedWndCont>(style));
        boxes.back()->m_hWeight = 1;
        parent.AddChild(boxes.back().get());
        return *boxes.back();
    }
    void Leaves(CAlignedWndCont& parent, int count) {
        for (int i = 0; i < count; ++i) {
            // The size is read before the push, so ids run 0x1001, 0x1003, 0x1005 and on: unique
            // in the tree and never null. The step of 2 takes the minimum widths through all seven
            // values before they repeat.
            leaves.push_back(std::make_unique<Leaf>(&protocol, 0x1001 + 2 * leaves.size()));
            parent.AddChild(leaves.back().get());
        }
    }
};

// A dialog: a header row, a grid of 6 rows x 3 (label, field, note), a text block, a button row.
void BuildDialog(Tree& tree) {
    // Leaves add up to 3 + 6 * 3 + 4 + 5 = 30; the ten boxes around them have no window handle
    // from here.
    const uint32_t shown = AWS_VISIBLE | AWS_ENABLED;
    tree.Leaves(tree.Box(tree.root, shown | AWS_HORIZONTAL), 3);
    CAlignedWndCont& grid = tree.Box(tree.root, shown | AWS_GRID);
    for (int row = 0; row < 6; ++row) tree.Leaves(tree.Box(grid, shown | AWS_HORIZONTAL), 3);
    tree.Leaves(tree.Box(tree.root, shown), 4);
    tree.Leaves(tree.Box(tree.root, shown | AWS_HORIZONTAL | AWS_HALIGN_RIGHT), 5);
}

void BuildList(Tree& tree) {
    for (int row = 0; row < 1000; ++row) {
        tree.Leaves(tree.Box(tree.root, AWS_VISIBLE | AWS_ENABLED | AWS_HORIZONTAL), 5);
    }
}

template <void (*Build)(Tree&)>
void Unchanged(benchmark::State& state) {
    Tree tree;
    Build(tree);
    // This untimed pass does the first placement, so the loop times repeats only. Its moves still
    // show up in the counter.
    tree.root.PlaceInRect({0, 0, 800, 600});
    for (auto _ : state) tree.root.PlaceInRect({0, 0, 800, 600});
    state.counters["moves"] = static_cast<double>(tree.protocol.moves);
}

template <void (*Build)(Tree&)>
void EveryWindowMoves(benchmark::State& state) {
    Tree tree;
    Build(tree);
    int32_t left = 0;
    for (auto _ : state) {
        // Gives 1, 0, 1 and so on. The width stays 800, so only the origin changes between passes,
        // and the first timed pass is also the tree's first layout.
        left = 1 - left;
        tree.root.PlaceInRect({left, 0, left + 800, 600});
    }
    state.counters["moves_per_pass"] =
        static_cast<double>(tree.protocol.moves) / static_cast<double>(state.iterations());
}

// Name and UseRealTime together form the "Dialog30/Unchanged/real_time" that the result rows below
// look up, so a change here must be repeated there. Both sides of a row also need the same unit.
BENCHMARK(Unchanged<BuildDialog>)->Name("Dialog30/Unchanged")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(EveryWindowMoves<BuildDialog>)
    ->Name("Dialog30/EveryWindowMoves")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(Unchanged<BuildList>)->Name("Rows1000x5/Unchanged")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(EveryWindowMoves<BuildList>)
    ->Name("Rows1000x5/EveryWindowMoves")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

VESKU_BENCH_ROW("layout: 30-window dialog, unchanged second pass (us) vs a pass moving every window",
                {"Dialog30/Unchanged/real_time", "real_time"}, {"Dialog30/EveryWindowMoves/real_time", "real_time"},
                vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("layout: 1,000 rows x 5 cells, unchanged second pass (us) vs a pass moving every window",
                {"Rows1000x5/Unchanged/real_time", "real_time"}, {"Rows1000x5/EveryWindowMoves/real_time", "real_time"},
                vesku::bench::kLowerIsBetter, 0);

// ---- Templates ---------------------------------------------------------------------------------------

class FixedMeasurer final : public IDialogFontMeasurer {
public:
    LONG DialogBaseUnits() override { return MAKELONG(4, 8); }
    std::shared_ptr<const void> MakeFont(const DialogFontRequest&) override { return font_; }
    // Seven pixels a character and a fixed height, whatever the font: "Button" would measure 42 x
    // 15. No real font work enters the timing.
    bool MeasureText(const void*, std::u16string_view text, SIZE* extent) override {
        *extent = {static_cast<LONG>(text.size()) * 7, 15};
        return true;
    }

private:
    // A dummy object that gives MakeFont a non-null handle to share.
    std::shared_ptr<const void> font_ = std::make_shared<int>(0);
};

std::vector<uint8_t> FiftyItemTemplate() {
    DialogTemplateBuilder builder;
    // DS_SETFONT announces the font fields in a template, so it belongs with the font set below.
    builder.style = WS_POPUP | DS_SETFONT;
    builder.rect = {0, 0, 400, 300};
    builder.font = {9, 400, false, 1, u"Tahoma"};
    builder.baseUnits = {4, 8};
    const char16_t* classes[] = {u"JUX_VESKU_Button", u"JUX_VESKU_Static", u"JUX_VESKU_Edit"};
    for (int i = 0; i < 50; ++i) {
        // Each item sits one unit right of and two below the last; item 49 ends at 89, 110, still
        // inside the 400 x 300 dialog.
        builder.items.push_back(
            {WS_CHILD | WS_VISIBLE, 0, {i, 2 * i, i + 40, 2 * i + 12}, static_cast<DWORD>(i), classes[i % 3]});
    }
    DialogTemplateBlock block = WriteDialogTemplate(builder);
    // Copies the bytes out, because the block is local to this function.
    return {block.Bytes(), block.Bytes() + block.size};
}

void ParseAndWrite(benchmark::State& state) {
    const std::vector<uint8_t> bytes = FiftyItemTemplate();
    FixedMeasurer measurer;
    // Kept across iterations, so each parse fills a builder that has been used before.
    DialogTemplateBuilder builder;
    for (auto _ : state) {
        if (ParseDialogTemplate(builder, bytes.data(), bytes.size(), measurer) != S_OK) state.SkipWithError("parse");
        DialogTemplateBlock block = WriteDialogTemplate(builder);
        benchmark::DoNotOptimize(block.locked);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void CopyBytes(benchmark::State& state) {
    const std::vector<uint8_t> bytes = FiftyItemTemplate();
    for (auto _ : state) {
        // Rounds up to whole DWORDs: 10 bytes take 3 of them. The allocation is inside the loop
        // because the writer also produces a new block each time, and new without parentheses adds
        // no zeroing.
        std::unique_ptr<DWORD[]> copy(new DWORD[(bytes.size() + 3) / 4]);
        std::memcpy(copy.get(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(ParseAndWrite)->Name("Template50/ParseAndWrite")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(CopyBytes)->Name("Template50/CopyBytes")->Unit(benchmark::kMicrosecond)->UseRealTime();

VESKU_BENCH_ROW("dialog template: parse and write, 50 items (us) vs copying its bytes",
                {"Template50/ParseAndWrite/real_time", "real_time"}, {"Template50/CopyBytes/real_time", "real_time"},
                vesku::bench::kLowerIsBetter, 0);

}  // namespace
