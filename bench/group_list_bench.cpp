// The group list with 10,000 rows: inserting the rows one by one laid out after each (option 0x10)
// against laid out once at the end; the repaint after a one-page and a one-notch scroll, and the hover
// hit test of one mouse move, each against the same with 100 rows (only visible rows are painted and
// hit-tested, so the ratio stays near 1 unless something walks every row).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/bench_row.h"
#include "bench/skinned_toolkit_bench.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/gui/gui_platform.h"
#include "platform/gui/window/window.h"
#include "ui/toolkit/controls/group_list.h"
#include "ui/toolkit/controls/wnd_class.h"
#include "ui/toolkit/skin/skin_data.h"

namespace {

using namespace JUX;

constexpr int kThumbTrack = 5;  // SB_THUMBTRACK

using toolkit_bench::Pump;
using toolkit_bench::Start;

// A row as the application's lists make them: a name, a progress bar and a clickable text.
GroupListRowInfo MakeRow(int index) {
    GroupListRowInfo row;
    row.rect = GroupListCellRect{AWS_VISIBLE | AWS_ENABLED | AWS_HORIZONTAL, 1, 0, 4, 2, 4, 2};
    GroupListItemInfo name;
    name.flags = kGlText;
    name.rect = GroupListCellRect{AWS_VISIBLE | AWS_ENABLED, 1, 0, 0, 0, 0, 0};
    name.text = u"A file name " + std::u16string(1, static_cast<char16_t>(u'a' + index % 26));
    name.textFlags = 1;
    name.minChars = 10;
    GroupListItemInfo progress;
    progress.flags = kGlProgress;
    progress.rect = GroupListCellRect{AWS_VISIBLE | AWS_ENABLED, 0, 0, 4, 0, 4, 0};
    progress.progress = JUXGDI::MakeSkinShared<GroupListProgress>();
    progress.progress->position = index % 100;
    progress.progress->drawInfo = JUXGDI::GetSkin(0)->GroupListProgress;
    progress.minChars = 6;
    GroupListItemInfo action;
    action.flags = kGlLink;
    action.rect = GroupListCellRect{AWS_VISIBLE | AWS_ENABLED, 0, 0, 0, 0, 0, 0};
    action.text = u"Open";
    row.cells = {name, progress, action};
    return row;
}

struct Scene {
    explicit Scene(int rows, uint32_t options = 0) {
        Start();
        parent =
            CreateWindowExW(0, u"JUX_VESKU_Dialog", u"", WS_POPUP, 0, 0, 420, 420, nullptr, nullptr, nullptr, nullptr);
        list = CreateWindowExW(0, u"JUX_VESKU_GroupList", u"", WS_CHILD | WS_VISIBLE, 10, 10, 400, 400, parent, nullptr,
                               nullptr, nullptr);
        SetOptions(options);
        Insert(rows);
        SendMessageW(list, kGlLayout, 0, 0);
        Pump();
    }
    ~Scene() { DestroyWindow(parent); }
    void SetOptions(uint32_t options) {
        GroupListOptions record = *reinterpret_cast<GroupListOptions*>(SendMessageW(list, kGlGetOptions, 0, 0));
        record.mask = 0xFFFFFFFFu;
        record.options = options;
        SendMessageW(list, kGlSetOptions, kGlChangeOptions, reinterpret_cast<LPARAM>(&record));
    }
    void Insert(int rows) {
        for (int i = 0; i < rows; ++i) {
            const GroupListRowInfo row = MakeRow(i);
            SendMessageW(list, kGlInsertRow, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&row));
        }
    }
    CJuxWndClass<CJuxWndClassGroupList>& List() {
        return *dynamic_cast<CJuxWndClass<CJuxWndClassGroupList>*>(FindWindowObject(list));
    }
    void Paint() {
        RECT client{};
        GetClientRect(list, &client);
        JUXGDI::SkinMemorySurface surface(JUXGDI::SkinRect{0, 0, client.right, client.bottom});
        SendMessageW(list, kMsgPaintContent, 0, reinterpret_cast<LPARAM>(&surface));
        benchmark::DoNotOptimize(surface.Pixels().pixels);
    }
    HWND parent = nullptr;
    HWND list = nullptr;
};

void BM_InsertRows(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    const bool atOnce = state.range(1) != 0;
    for (auto _ : state) {
        Scene scene(0, atOnce ? kGlLayoutAtOnce : 0u);
        scene.Insert(rows);
        SendMessageW(scene.list, kGlLayout, 0, 0);
        benchmark::DoNotOptimize(scene.List().ContentHeight());
    }
    state.SetLabel(atOnce ? "laid out after each row" : "laid out once");
}
BENCHMARK(BM_InsertRows)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// A scroll by one page (the scroll bar's page step) and back, each followed by a repaint.
void BM_RepaintAfterPageScroll(benchmark::State& state) {
    Scene scene(static_cast<int>(state.range(0)));
    const int32_t middle = scene.List().ContentHeight() / 2;
    RECT client{};
    GetClientRect(scene.list, &client);
    bool down = true;
    for (auto _ : state) {
        scene.List().SetScrollPos(SB_PAGEDOWN, middle + (down ? client.bottom : 0), true);
        scene.Paint();
        down = !down;
    }
    state.counters["cells"] = scene.List().PaintedCells();
}
BENCHMARK(BM_RepaintAfterPageScroll)->Arg(100)->Arg(10000)->UseRealTime();

// One wheel notch down and up, each followed by a repaint.
void BM_RepaintAfterNotch(benchmark::State& state) {
    Scene scene(static_cast<int>(state.range(0)));
    scene.List().SetScrollPos(kThumbTrack, scene.List().ContentHeight() / 2, true);
    int delta = -WHEEL_DELTA;
    for (auto _ : state) {
        SendMessageW(scene.list, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(delta)), 0);
        scene.Paint();
        delta = -delta;
    }
    state.counters["cells"] = scene.List().PaintedCells();
}
BENCHMARK(BM_RepaintAfterNotch)->Arg(100)->Arg(10000)->UseRealTime();

// One mouse move over the list, alternating between two rows, so the hot cell changes every time.
void BM_HoverHitTest(benchmark::State& state) {
    Scene scene(static_cast<int>(state.range(0)));
    scene.List().SetScrollPos(kThumbTrack, scene.List().ContentHeight() / 2, true);
    POINT points[2] = {{20, 10}, {20, 200}};
    int i = 0;
    for (auto _ : state) {
        SendMessageW(scene.list, kMsgMouseMoveClient, 0, reinterpret_cast<LPARAM>(&points[i]));
        i ^= 1;
    }
    benchmark::DoNotOptimize(scene.List().HotCell());
}
BENCHMARK(BM_HoverHitTest)->Arg(100)->Arg(10000)->UseRealTime();

VESKU_BENCH_ROW("group list: 10,000 rows inserted, laid out after each (0x10) vs once",
                {"BM_InsertRows/10000/1/iterations:1/real_time", "real_time"},
                {"BM_InsertRows/10000/0/iterations:1/real_time", "real_time"}, vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("group list: repaint after a one-page scroll, 10,000 rows vs 100",
                {"BM_RepaintAfterPageScroll/10000/real_time", "real_time"},
                {"BM_RepaintAfterPageScroll/100/real_time", "real_time"}, vesku::bench::kLowerIsBetter, 0.8);
VESKU_BENCH_ROW("group list: repaint after a wheel notch, 10,000 rows vs 100",
                {"BM_RepaintAfterNotch/10000/real_time", "real_time"},
                {"BM_RepaintAfterNotch/100/real_time", "real_time"}, vesku::bench::kLowerIsBetter, 0.8);
VESKU_BENCH_ROW("group list: hover hit test per mouse move, 10,000 rows vs 100",
                {"BM_HoverHitTest/10000/real_time", "real_time"}, {"BM_HoverHitTest/100/real_time", "real_time"},
                vesku::bench::kLowerIsBetter, 0.8);

}  // namespace
