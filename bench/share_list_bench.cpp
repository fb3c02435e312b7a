// The share list page's refresh with our skin compiled in.
//
// - Rebuild with 100 and 1,000 shares, against inserting the very rows the page made straight into a
//   group list of the same size (what the page adds: the share model's walk, the row views, the sort).
// - One sync-status event over 1,000 shares: the share model takes the counts, the page rebuilds its rows
//   and the list repaints, against refilling the bare list with the same rows and repainting it.
// - One mouse move over 1,000 rows that changes the hot cell: the list's hit test and its notification
//   1310 handled by the page, against the same move over the bare list whose parent ignores it.
// - The transfer panel's pulse line: a shallow 300-px line, against writing the same 600 pixels
//   unblended.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "app/shell/data_provider.h"
#include "app/shell/sync_ui_app.h"
#include "app/shell/test_popups.h"
#include "app/windows/controls/pulse_line.h"
#include "app/windows/popups/sync_popup.h"
#include "app/windows/sharelist/share_list_page.h"
#include "bench/bench_row.h"
#include "bench/skinned_toolkit_bench.h"
#include "engine/framework/engine_events.h"
#include "platform/gui/gdi/window_paint.h"
#include "platform/gui/window/window.h"
#include "runtime/text/messages.h"
#include "ui/toolkit/controls/group_list.h"
#include "ui/toolkit/skin/skin_paint.h"

namespace {

using namespace vesku::app;
using toolkit_bench::Pump;

// The main window's stand-in: nothing shown, nothing posted.
class Host : public IShareListHost {
public:
    HWND MainWindow() override { return main; }
    void RunLayout() override {
        if (root != nullptr && main != nullptr) {
            RECT client{};
            GetClientRect(main, &client);
            root->PlaceInRect(client);
        }
    }
    void DeferPanelDelete(ISyncPanel* panel) override { delete panel; }
    void ShowErrorMessage(const std::u16string&, const std::u16string&) override {}
    int ShowMessage(const std::u16string&, const std::u16string&, const std::vector<std::u16string>&) override {
        return 0;
    }
    int AskResumeSyncing(const std::u16string&, const std::u16string&, const std::vector<std::u16string>&) override {
        return 1;
    }
    ISyncPanel* MakePanel(PanelSlot, uint64_t, IPanelPage*) override { return nullptr; }
    void ShowTooltip(uint64_t, POINT, const std::u16string&, const std::u16string&) override {}
    void HideTooltips() override {}
    bool HasPageTooltip() override { return false; }
    bool IsOnlineOrPaused() override { return true; }
    bool IsUserPaused() override { return false; }
    bool IsNetworkReady() override { return true; }
    void PostEngineCall(const ShareListCall&) override {}
    TJUXStringW LastChosenShareFolder() override { return TJUXStringW(); }
    bool BrowseForFolder(const std::u16string&, const std::u16string&, std::u16string*) override { return false; }

    HWND main = nullptr;
    JUX::CAlignedWndCont* root = nullptr;
};

struct Root : JUX::CAlignedWndCont {
    HWND window = nullptr;
    HWND GetHwnd() const override { return window; }
};

CNewNetworkListPage* g_page = nullptr;

LRESULT MainProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (g_page != nullptr && g_page->ProcessMessage(window, message, wParam, lParam, result)) return result;
    return DefWindowProcW(window, message, wParam, lParam);
}

std::vector<ShareInfo> Shares(int count) {
    const int32_t states[] = {kShareUpToDate, kShareSyncing, kShareJoinable, kShareUpToDate};
    std::vector<ShareInfo> shares;
    for (int i = 0; i < count; ++i) {
        const std::u16string name = u"Share " + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
                                    std::u16string(1, static_cast<char16_t>(u'a' + (i / 26) % 26));
        ShareInfo share(static_cast<uint64_t>(i + 1), TJUXStringW(name.c_str()),
                        TJUXStringW((u"/home/ann/" + name).c_str()), states[i % 4], i % 3 != 0, i % 11 == 0);
        share.IsOwner = i % 2 == 0;
        shares.push_back(share);
    }
    return shares;
}

// The page in a host window of 600 x 500 with `count` shares in the share model.
struct PageScene {
    explicit PageScene(int count) {
        toolkit_bench::Start();
        static const bool catalogue = JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u"");
        (void)catalogue;
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &MainProcedure;
        windowClass.lpszClassName = u"ShareListBenchMain";
        RegisterClassExW(&windowClass);
        host.main = CreateWindowExW(0, u"ShareListBenchMain", u"", WS_OVERLAPPED | WS_VISIBLE, 50, 50, 600, 500,
                                    nullptr, nullptr, nullptr, nullptr);
        app.mainWindow = host.main;
        app.blocked = true;
        SetSyncUIApp(&app);
        root.window = host.main;
        host.root = &root;
        page = std::make_unique<CNewNetworkListPage>(&host);
        g_page = page.get();
        page->CreateControls(&root);
        host.RunLayout();
        DataProvider::Instance()->RebuildFromList(Shares(count));
        page->Rebuild();
        Pump();
    }
    ~PageScene() {
        g_page = nullptr;
        page.reset();
        DestroyWindow(host.main);
        SetSyncUIApp(nullptr);
        DataProvider::Instance()->ResetForTesting();
        Pump();
    }
    // Copies of the rows the page made, in order.
    std::vector<JUX::GroupListRowInfo> Rows() const {
        std::vector<JUX::GroupListRowInfo> rows;
        const HWND list = page->List();
        const auto count = static_cast<int32_t>(SendMessageW(list, JUX::kGlGetRowCount, 0, 0));
        for (int32_t i = 0; i < count; ++i) {
            if (const auto* row =
                    reinterpret_cast<const JUX::GroupListRowInfo*>(SendMessageW(list, JUX::kGlGetRow, i, 0)))
                rows.push_back(*row);
        }
        return rows;
    }
    vesku::test::TestApp app;
    Host host;
    Root root;
    std::unique_ptr<CNewNetworkListPage> page;
};

// A bare group list of the page's size and options under a plain skinned dialog that ignores its
// notifications.
struct BareList {
    explicit BareList(const PageScene& scene) {
        RECT r{};
        GetWindowRect(scene.page->List(), &r);
        parent = CreateWindowExW(0, u"JUX_VESKU_Dialog", u"", WS_POPUP | WS_VISIBLE, r.left, r.top, r.right - r.left,
                                 r.bottom - r.top, nullptr, nullptr, nullptr, nullptr);
        list = CreateWindowExW(0, u"JUX_VESKU_GroupList", u"", WS_CHILD | WS_VISIBLE | WS_VSCROLL, 0, 0,
                               r.right - r.left, r.bottom - r.top, parent, nullptr, nullptr, nullptr);
        auto options =
            *reinterpret_cast<const JUX::GroupListOptions*>(SendMessageW(scene.page->List(), JUX::kGlGetOptions, 0, 0));
        options.mask = 0xFFFFFFFFu;
        SendMessageW(list, JUX::kGlSetOptions,
                     JUX::kGlChangeOptions | JUX::kGlChangeBackground | JUX::kGlChangeLooks | JUX::kGlChangeImageLists,
                     reinterpret_cast<LPARAM>(&options));
        rows = scene.Rows();
    }
    ~BareList() { DestroyWindow(parent); }
    void Fill() {
        SendMessageW(list, JUX::kGlRemoveAllRows, 0, 0);
        for (size_t i = 0; i < rows.size(); ++i) {
            SendMessageW(list, JUX::kGlInsertRow, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&rows[i]));
        }
        SendMessageW(list, JUX::kGlLayout, 0, 0);
    }
    HWND parent = nullptr;
    HWND list = nullptr;
    std::vector<JUX::GroupListRowInfo> rows;
};

void BM_PageRebuild(benchmark::State& state) {
    PageScene scene(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        scene.page->Rebuild();
        Pump();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PageRebuild)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ListInsert(benchmark::State& state) {
    PageScene scene(static_cast<int>(state.range(0)));
    BareList bare(scene);
    for (auto _ : state) {
        bare.Fill();
        Pump();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListInsert)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// One sync-status event with counts for every share: the share model takes them, the page rebuilds its
// rows and the list repaints.
void BM_PageStatusEvent(benchmark::State& state) {
    PageScene scene(1000);
    SyncStatusChangedEvent event;
    uint64_t round = 0;
    for (auto _ : state) {
        ++round;
        for (uint64_t id = 1; id <= 1000; ++id) {
            SyncStatusCounts& counts = event.shares[id];
            counts.filesToUpload = (id + round) % 5;
            counts.bytesToUpload = counts.filesToUpload * 4096;
        }
        DataProvider::Instance()->OnSyncStatusChanged(event);
        scene.page->Rebuild();
        InvalidateRect(scene.page->List(), nullptr, FALSE);
        UpdateWindow(scene.page->List());
        Pump();
    }
}
BENCHMARK(BM_PageStatusEvent)->Unit(benchmark::kMicrosecond);

void BM_ListRepaint(benchmark::State& state) {
    PageScene scene(1000);
    BareList bare(scene);
    for (auto _ : state) {
        bare.Fill();
        InvalidateRect(bare.list, nullptr, FALSE);
        UpdateWindow(bare.list);
        Pump();
    }
}
BENCHMARK(BM_ListRepaint)->Unit(benchmark::kMicrosecond);

// Moves between the name cells of the first two rows: each move changes the hot cell.
void Hover(benchmark::State& state, HWND list) {
    RECT first{}, second{};
    SendMessageW(list, JUX::kGlGetCellRect, JUX::GlCellId(0, 5), reinterpret_cast<LPARAM>(&first));
    SendMessageW(list, JUX::kGlGetCellRect, JUX::GlCellId(1, 5), reinterpret_cast<LPARAM>(&second));
    const LPARAM at[2] = {MAKELPARAM(first.left + 2, (first.top + first.bottom) / 2),
                          MAKELPARAM(second.left + 2, (second.top + second.bottom) / 2)};
    int i = 0;
    for (auto _ : state) {
        SendMessageW(list, WM_MOUSEMOVE, 0, at[++i % 2]);
        Pump();
    }
}

void BM_PageHover(benchmark::State& state) {
    PageScene scene(1000);
    Hover(state, scene.page->List());
}
BENCHMARK(BM_PageHover)->Unit(benchmark::kMicrosecond);

void BM_ListHover(benchmark::State& state) {
    PageScene scene(1000);
    BareList bare(scene);
    bare.Fill();
    Pump();
    Hover(state, bare.list);
}
BENCHMARK(BM_ListHover)->Unit(benchmark::kMicrosecond);

void BM_PulseLine(benchmark::State& state) {
    JUXGDI::SkinMemorySurface surface(JUXGDI::SkinRect{0, 0, 320, 40}, 0xFFFFFFFFu);
    const LuminanceTables luminance = MakeLuminanceTables();
    double start = 0;
    for (auto _ : state) {
        DrawPulseLine(surface, luminance, 10, 10, 310, 30, start, 0.2);
        start = start >= 0.95 ? 0 : start + 0.05;
    }
    benchmark::DoNotOptimize(surface.Pixels().At(100, 17));
}
BENCHMARK(BM_PulseLine);

// The same 300 steps, two pixels each, written without blending.
void BM_PlainPixels(benchmark::State& state) {
    JUXGDI::SkinMemorySurface surface(JUXGDI::SkinRect{0, 0, 320, 40}, 0xFFFFFFFFu);
    const JUXGDI::PixelView& pixels = surface.Pixels();
    uint32_t colour = 0xFFBEED25u;
    for (auto _ : state) {
        for (int32_t x = 0; x < 300; ++x) {
            const int32_t y = 10 + x * 20 / 300;
            pixels.At(10 + x, y) = colour;
            pixels.At(10 + x, y + 1) = colour;
        }
        benchmark::ClobberMemory();
        colour ^= 0x00010000u;
    }
    benchmark::DoNotOptimize(pixels.At(100, 17));
}
BENCHMARK(BM_PlainPixels);

}  // namespace

VESKU_BENCH_ROW("share list: Rebuild, 100 shares", {"BM_PageRebuild/100", "real_time"},
                {"BM_ListInsert/100", "real_time"}, vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("share list: Rebuild, 1,000 shares", {"BM_PageRebuild/1000", "real_time"},
                {"BM_ListInsert/1000", "real_time"}, vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("share list: one sync-status event repainted, 1,000 rows", {"BM_PageStatusEvent", "real_time"},
                {"BM_ListRepaint", "real_time"}, vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("share list: one hot-cell move (1310), 1,000 rows", {"BM_PageHover", "real_time"},
                {"BM_ListHover", "real_time"}, vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("share list: DrawPulseLine, 300-px shallow line", {"BM_PulseLine", "real_time"},
                {"BM_PlainPixels", "real_time"}, vesku::bench::kLowerIsBetter, 0);
