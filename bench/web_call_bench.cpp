// The web-service call thread's own cost: a request posted to it, run against a registration interface that
// does nothing, and answered to the requesting window (message 30026), per second; beside the same work (a
// copy of the record made, the null call run and the copy freed on another thread, the poster waiting for
// it) on a plain mutex + condition-variable queue of std::function (std_work_queue.h).
#include <benchmark/benchmark.h>

#include <vector>

#include "app/shell/https_calls.h"
#include "bench/bench_row.h"
#include "bench/std_work_queue.h"
#include "engine/core/registration_stand_in.h"
#include "platform/gui/window/window.h"

namespace {

// Every call answers at once with status 0.
class NullRegistration : public RegistrationStandIn {
public:
    bool CheckBetaInvite(const TJUXStringA&, bool*, bool*, DWORD* status) override { return Done(status); }
    bool GetShareInfo(uint64_t, std::vector<InvitationInfo>&, DWORD* status) override { return Done(status); }
    bool ShareVesku(uint64_t, const TJUXStringA&, DWORD* status, TShareVeskuOutput&) override { return Done(status); }
    bool StopShareVesku(uint64_t, int64_t, DWORD* status) override { return Done(status); }
    bool GetPublicLinks(uint64_t, std::vector<PublicLinkInfo>&, DWORD* status) override { return Done(status); }
    bool CreatePublicLink(uint64_t, const TJUXStringA&, uint64_t*, TJUXStringA&, DWORD* status) override {
        return Done(status);
    }
    bool DeletePublicLink(uint64_t, uint64_t, DWORD* status) override { return Done(status); }
    bool GetNetworksWithPublicLinks(std::vector<uint64_t>& shareIds, DWORD* status) override {
        shareIds.assign({1, 2});
        return Done(status);
    }

private:
    static bool Done(DWORD* status) {
        *status = 0;
        return true;
    }
};

int answers = 0;

LRESULT Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kMessageWebResult) {
        ++answers;
        // Serving a send ends no wait for messages: this post does.
        PostMessageW(window, WM_APP, 0, 0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

HWND MakeRequester() {
    static const ATOM registered = [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = Procedure;
        windowClass.lpszClassName = u"WebCallBench";
        return RegisterClassExW(&windowClass);
    }();
    (void)registered;
    return CreateWindowExW(0, u"WebCallBench", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
}

void BM_WebCallRoundTrip(benchmark::State& state) {
    NullRegistration registration;
    HTTPSCalls calls([&registration] { return &registration; });
    calls.Setup(TJUXStringA("https://ws.test/"));
    HWND window = MakeRequester();
    HTTPS_GetNetworksWithPublicLinkParams request;
    request.requester = window;
    answers = 0;
    for (auto _ : state) {
        const int before = answers;
        calls.Post(&request);
        // The answer is a send, served inside GetMessageW, which returns with the post that follows it.
        MSG msg{};
        while (answers == before && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        }
    }
    state.SetItemsProcessed(state.iterations());
    calls.RequestStop();
    calls.WaitForStop();
    DestroyWindow(window);
}
BENCHMARK(BM_WebCallRoundTrip)->UseRealTime();

void BM_StdQueueCallRoundTrip(benchmark::State& state) {
    NullRegistration registration;
    vesku::bench::StdWorkQueue queue;
    HTTPS_GetNetworksWithPublicLinkParams request;
    for (auto _ : state) {
        HTTPSParams* copy = request.Clone();
        queue.PostAndWait([&registration, copy] {
            DWORD status = 0;
            auto* networks = static_cast<HTTPS_GetNetworksWithPublicLinkParams*>(copy);
            benchmark::DoNotOptimize(registration.GetNetworksWithPublicLinks(networks->shareIds, &status));
            delete copy;
        });
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdQueueCallRoundTrip)->UseRealTime();

using vesku::bench::kHigherIsBetter;
VESKU_BENCH_ROW("web-call thread: overhead per call with a null registration interface (calls/s)",
                {"BM_WebCallRoundTrip/real_time", "items_per_second"},
                {"BM_StdQueueCallRoundTrip/real_time", "items_per_second"}, kHigherIsBetter, 0.5);

}  // namespace
