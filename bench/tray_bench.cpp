// The tray window's answers to other programs and its menu.
//
// A kind-0 WM_COPYDATA query ("may this folder be shared?") sent from another thread while the engine's
// interface holds 1,000 shares, against a kind-9 query (read and answered 0 without the engine): the
// difference is what the handler asks the engine, the rest is the carrying of a sent message to the tray's
// thread. p50 and p99 of single sends are counters of each run.
//
// Building and opening the tray menu with 20 syncing shares (the menu tracking itself is left out: it
// waits for a person), against the plainest menu of the same items and submenus built with AppendMenuW.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/data_provider.h"
#include "app/shell/sync_ui_app.h"
#include "app/shell/test_engine.h"
#include "app/shell/test_popups.h"
#include "app/shell/tray_icon.h"
#include "bench/bench_row.h"
#include "platform/gui/gui_platform.h"
#include "platform/gui/shell/menu.h"
#include "platform/gui/window/window.h"
#include "runtime/text/messages.h"

namespace {

constexpr int kShares = 1000;

std::u16string ShareFolder(int i) {
    std::u16string number = u"0000";
    for (int digit = 3, rest = i; digit >= 0; --digit, rest /= 10)
        number[digit] = static_cast<char16_t>(u'0' + rest % 10);
    return u"/home/ann/Vesku/share-" + number;
}

// The engine's interface with 1,000 shares held in memory as the engine holds them: the folder check and
// the lookup by path walk the list, the lookup by id finds the record.
class ShareListEngine : public vesku::test::FakeHostedEngine {
public:
    ShareListEngine() : FakeHostedEngine(std::make_shared<vesku::test::FakeEngineJournal>()) {
        for (int i = 0; i < kShares; ++i) {
            shares.emplace_back(static_cast<uint64_t>(i + 1), TJUXStringW(u"share"),
                                TJUXStringW(ShareFolder(i).c_str()), kShareUpToDate, true, i % 7 == 0);
        }
    }
    static bool Inside(const std::u16string_view path, const std::u16string_view folder) {
        return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
               (path.size() == folder.size() || path[folder.size()] == u'/');
    }
    ResultCode CheckFolderForSharing(const TJUXStringW& path, int32_t& reason) override {
        const std::u16string_view p(path.CStr(), static_cast<size_t>(path.GetLength()));
        reason = 0;
        for (const ShareInfo& share : shares) {
            const std::u16string_view folder(share.FolderName.CStr(),
                                             static_cast<size_t>(share.FolderName.GetLength()));
            if (Inside(p, folder)) reason = 3;
            if (Inside(folder, p)) reason = 4;
        }
        return ER_Success;
    }
    ResultCode GetShareByPath(const TJUXStringW& path, ShareInfo& share) override {
        const std::u16string_view p(path.CStr(), static_cast<size_t>(path.GetLength()));
        for (const ShareInfo& candidate : shares) {
            const std::u16string_view folder(candidate.FolderName.CStr(),
                                             static_cast<size_t>(candidate.FolderName.GetLength()));
            if (Inside(p, folder)) {
                share = candidate;
                return ER_Success;
            }
        }
        return ER_No_such_share;
    }
    ResultCode GetShare(uint64_t id, ShareInfo& share) override {
        if (id == 0 || id > shares.size()) return ER_No_such_share;
        share = shares[id - 1];
        return ER_Success;
    }
    std::vector<ShareInfo> shares;
};

void StartGui() {
    static const bool started = [] {
        vesku::platform::gui::RegisterGuiPlatform();
        return JUXGetMessageCatalogue().LoadResource(nullptr, 100, u"", u"", u"");
    }();
    (void)started;
}

// The tray handler on a thread of its own, pumping its queue until told to stop.
class TrayThread {
public:
    TrayThread() {
        std::promise<HWND> made;
        auto window = made.get_future();
        m_thread = std::thread([this, &made] {
            CTrayIconHandler tray;
            TrayIconSeams seams;
            seams.gui = [this] { return static_cast<IFSGUI*>(&m_engine); };
            tray.SetSeams(seams);
            made.set_value(tray.Create(nullptr));
            MSG message;
            while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
            tray.Destroy();
        });
        m_window = window.get();
        m_threadId = GetWindowThreadProcessId(m_window, nullptr);
    }
    ~TrayThread() {
        PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
        m_thread.join();
    }
    HWND window() const { return m_window; }

private:
    ShareListEngine m_engine;
    std::thread m_thread;
    HWND m_window = nullptr;
    DWORD m_threadId = 0;
};

void Percentiles(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void SendQueries(benchmark::State& state, ULONG_PTR kind) {
    StartGui();
    TrayThread tray;
    // A file deep in the last share: the walks go over the whole list.
    const std::u16string path = ShareFolder(kShares - 1) + u"/photos/2026/plan.txt";
    COPYDATASTRUCT copy{kind, static_cast<DWORD>((path.size() + 1) * 2), const_cast<char16_t*>(path.c_str())};
    std::vector<double> micros;
    micros.reserve(1 << 16);
    LRESULT answer = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        answer = SendMessageW(tray.window(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy));
        const auto end = std::chrono::steady_clock::now();
        if (micros.size() < micros.capacity()) {
            micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
    }
    benchmark::DoNotOptimize(answer);
    Percentiles(state, micros);
    state.SetItemsProcessed(state.iterations());
}

void BM_CopyDataKind0(benchmark::State& state) { SendQueries(state, 0); }
void BM_CopyDataKind9(benchmark::State& state) { SendQueries(state, 9); }
BENCHMARK(BM_CopyDataKind0)->UseRealTime();
BENCHMARK(BM_CopyDataKind9)->UseRealTime();

// 20 shares syncing, connected: the menu lists each with its line.
void SyncingShares() {
    std::vector<ShareInfo> list;
    for (int i = 0; i < 20; ++i) {
        list.emplace_back(static_cast<uint64_t>(i + 1), TJUXStringW((u"Share " + ShareFolder(i).substr(22)).c_str()),
                          TJUXStringW(ShareFolder(i).c_str()), kShareSyncing, true, false);
    }
    DataProvider::Instance()->RebuildFromList(list);
    for (int i = 0; i < 20; ++i) {
        DataProvider::Instance()->FindVesku(static_cast<uint64_t>(i + 1))->SetTransferCounters(3, 4096 * (i + 1), 0, 0);
    }
}

void BM_TrayMenu(benchmark::State& state) {
    StartGui();
    vesku::test::TestApp app;
    app.blocked = true;
    SetSyncUIApp(&app);
    SyncingShares();
    ShareListEngine engine;
    CTrayIconHandler tray;
    TrayIconSeams seams;
    seams.gui = [&engine] { return static_cast<IFSGUI*>(&engine); };
    seams.collectJoinedShares = [](std::vector<TrayJoinedShare>* shares) {
        for (uint32_t i = 0; i < 20; ++i)
            shares->push_back({ShareFolder(static_cast<int>(i)).substr(16), ShareFolder(static_cast<int>(i)), i + 1});
    };
    size_t items = 0;
    seams.trackMenu = [&items](HMENU menu, POINT) { items += static_cast<size_t>(GetMenuItemCount(menu)); };
    tray.SetSeams(seams);
    tray.Create(nullptr);
    tray.SetState(4);
    for (auto _ : state) tray.OpenMenu(POINT{5, 5});
    benchmark::DoNotOptimize(items);
    tray.Destroy();
    SetSyncUIApp(nullptr);
    DataProvider::Instance()->ResetForTesting();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrayMenu);

// The same menu by the plainest means: the items inserted one by one, the two submenus (20 shares, one
// disabled line) attached, then destroyed.
void Append(HMENU menu, UINT command, const std::u16string& text, UINT state = 0, HMENU submenu = nullptr) {
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.wID = command;
    if (text.empty()) {
        info.fMask = MIIM_ID | MIIM_FTYPE;
        info.fType = MFT_SEPARATOR;
    } else {
        info.fMask = MIIM_STRING | MIIM_ID | MIIM_STATE | (submenu != nullptr ? MIIM_SUBMENU : 0u);
        info.dwTypeData = const_cast<LPWSTR>(text.c_str());
        info.cch = static_cast<UINT>(text.size());
        info.fState = state;
        info.hSubMenu = submenu;
    }
    InsertMenuItemW(menu, static_cast<UINT>(GetMenuItemCount(menu)), TRUE, &info);
}

void BM_PlainMenu(benchmark::State& state) {
    StartGui();
    std::vector<std::u16string> lines, names;
    for (int i = 0; i < 20; ++i) {
        lines.push_back(u"Share " + ShareFolder(i).substr(22) + u" - 3 files left");
        names.push_back(ShareFolder(i).substr(16));
    }
    for (auto _ : state) {
        HMENU menu = CreatePopupMenu();
        HMENU shares = CreatePopupMenu();
        HMENU recent = CreatePopupMenu();
        for (UINT i = 0; i < 20; ++i) Append(shares, 24000 + i, names[i]);
        Append(recent, 0, u"Nothing new", MFS_GRAYED);
        Append(menu, 23200, u"Open Vesku folder", MFS_DEFAULT);
        Append(menu, 23201, u"Veskus", 0, shares);
        Append(menu, 23202, u"Go to the web site");
        Append(menu, 0, u"");
        Append(menu, 0, u"Syncing 20 veskus", MFS_GRAYED);
        for (UINT i = 0; i < 20; ++i) Append(menu, 25000 + i, lines[i]);
        Append(menu, 23203, u"Recently changed", 0, recent);
        Append(menu, 23204, u"Pause syncing");
        Append(menu, 0, u"");
        Append(menu, 23206, u"Settings");
        Append(menu, 0, u"");
        Append(menu, 23208, u"Exit Vesku");
        benchmark::DoNotOptimize(GetMenuItemCount(menu));
        DestroyMenu(menu);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainMenu);

}  // namespace

VESKU_BENCH_ROW("tray: kind-0 query from another thread, 1,000 shares, p50", {"BM_CopyDataKind0/real_time", "p50_us"},
                {"BM_CopyDataKind9/real_time", "p50_us"}, vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("tray: kind-0 query from another thread, 1,000 shares, p99", {"BM_CopyDataKind0/real_time", "p99_us"},
                {"BM_CopyDataKind9/real_time", "p99_us"}, vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("tray: build and open the menu, 20 syncing shares", {"BM_TrayMenu", "real_time"},
                {"BM_PlainMenu", "real_time"}, vesku::bench::kLowerIsBetter, 0);
