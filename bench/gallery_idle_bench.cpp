// What an idle gallery costs: vesku-gallery on an Xvfb of this program's own, its CPU time per second
// of real time while the pointer rests on a control with a tip (the "Flat" button), beside the same
// process while the pointer is parked off every window. The goal is under 1 % of a core resting on
// the tip; the second row holds the resting figure against that budget. The user's moves and the
// gallery's start are shared with the e2e test that checks what the user sees (tests/e2e/gallery_driver.h).
//
// Needs Xvfb and XTest; without Xvfb both benchmarks report an error and the table says so.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/bench_row.h"
#include "tests/e2e/gallery_driver.h"

namespace {

namespace gallery = vesku::test::gallery;

// How long each figure is measured over, after the pointer has settled.
constexpr int kSettleMs = 1500;
constexpr int kMeasureMs = 5000;

// The gallery on its own server, started once for both benchmarks and ended at exit.
class Scene {
public:
    static Scene& Get() {
        static Scene scene;
        return scene;
    }
    const char* error() const { return m_error; }
    gallery::User& user() { return *m_user; }
    pid_t pid() const { return m_gallery; }

    ~Scene() {
        if (m_gallery > 0) gallery::StopGallery(m_gallery);
        m_user.reset();
    }

private:
    Scene() {
        if (!vesku::test::Xvfb::Installed()) {
            m_error = "Xvfb is not installed";
            return;
        }
        m_server = std::make_unique<vesku::test::Xvfb>(std::to_string(gallery::kWidth) + "x" +
                                                       std::to_string(gallery::kHeight) + "x24");
        if (!m_server->ready()) {
            m_error = "Xvfb did not start";
            return;
        }
        m_user = std::make_unique<gallery::User>(m_server->display());
        if (!m_user->ready()) {
            m_error = "the user's connection did not open";
            return;
        }
        m_user->MoveTo(gallery::kParkedX, gallery::kParkedY);
        m_gallery = gallery::StartGallery(VESKU_GALLERY, m_server->display());
        if (m_gallery <= 0) {
            m_error = "the gallery did not start";
            return;
        }
        // Ready: its eight sections, the popup and the start-up tip are on the screen.
        for (int i = 0; i < 600 && m_user->MappedTopLevels() < 10; ++i) gallery::User::Rest(100);
        if (m_user->MappedTopLevels() < 10) m_error = "the gallery's windows did not map";
        gallery::User::Rest(1000);
    }

    std::unique_ptr<vesku::test::Xvfb> m_server;
    std::unique_ptr<gallery::User> m_user;
    pid_t m_gallery = -1;
    const char* m_error = nullptr;
};

// Percent of one core the gallery used per second of real time with the pointer at (x, y).
void MeasureAt(benchmark::State& state, int x, int y) {
    Scene& scene = Scene::Get();
    if (scene.error() != nullptr) {
        state.SkipWithError(scene.error());
        return;
    }
    double percent = 0;
    for (auto _ : state) {
        scene.user().MoveTo(x, y);
        gallery::User::Rest(kSettleMs);
        const auto start = std::chrono::steady_clock::now();
        const double before = gallery::CpuSeconds(scene.pid());
        gallery::User::Rest(kMeasureMs);
        const double used = gallery::CpuSeconds(scene.pid()) - before;
        const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (before < 0 || used < 0) {
            state.SkipWithError("the gallery's CPU time is unreadable");
            return;
        }
        percent = 100.0 * used / real;
        state.SetIterationTime(real);
    }
    state.counters["core_percent"] = percent;
    state.counters["budget_percent"] = 1.0;
}

void Parked(benchmark::State& state) { MeasureAt(state, gallery::kParkedX, gallery::kParkedY); }
void RestingOnTip(benchmark::State& state) { MeasureAt(state, gallery::kTipX, gallery::kTipY); }

BENCHMARK(Parked)->Name("GalleryIdle/parked")->Iterations(1)->UseManualTime();
BENCHMARK(RestingOnTip)->Name("GalleryIdle/resting_on_tip")->Iterations(1)->UseManualTime();

VESKU_BENCH_ROW("gallery idle: CPU resting on a tip, beside parked off every window",
                {"GalleryIdle/resting_on_tip/iterations:1/manual_time", "core_percent"},
                {"GalleryIdle/parked/iterations:1/manual_time", "core_percent"}, vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("gallery idle: CPU resting on a tip, against 1 % of a core",
                {"GalleryIdle/resting_on_tip/iterations:1/manual_time", "core_percent"},
                {"GalleryIdle/resting_on_tip/iterations:1/manual_time", "budget_percent"}, vesku::bench::kLowerIsBetter,
                1.0);

}  // namespace
