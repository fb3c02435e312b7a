// The login page through our browser layer (platform/gui/browser), against the web-service fake's login
// pages served over loopback HTTPS, with the browser (Debian's chromium, headless) trusting the test CA
// through a scratch home's NSS database:
// - start to the first navigate-complete of the login page as the login dialog starts the browser
//   (CreateBrowser, Place, Navigate), beside `chromium --headless --screenshot=<file> <url>` with the
//   layer's own flags, to its picture on disk (`screenshot_ns`) and to its exit (`screenshot_exit_ns`):
//   each in a fresh profile, alternating, medians over the iterations;
// - page loads per second of the login page through the layer, which intercepts every document request
//   for its owner's answer (the owner here lets each one go at once), beside the same browser driven
//   over our protocol channel alone, without interception and with it, so what the interception itself
//   costs shows apart from the rest of the layer (the page script, the pictures).
// Without chromium or certutil every row says why it was not run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <json/value.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_row.h"
#include "platform/gui/browser/browser.h"
#include "platform/gui/browser/browser_internal.h"
#include "platform/gui/browser/devtools_channel.h"
#include "platform/gui/gui_platform.h"
#include "platform/gui/window/window.h"
#include "runtime/system/runtime_init.h"
#include "tests/support/fake_process.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace gui = vesku::platform::gui;
using Clock = std::chrono::steady_clock;

constexpr int kStarts = 5;
constexpr int kLoads = 40;
constexpr int kWidth = 600;
constexpr int kHeight = 450;
constexpr auto kPatience = std::chrono::seconds(60);

// The seven parameters the service's form checks, as the engine's registration builds them.
constexpr char kLoginQuery[] =
    "appversion=1.0.0.10964&compid=COMP-1&juxostype=2561&juxosversion=655360"
    "&pubkey=ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB&hostname=PC&hostdesc=PC";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

std::string FindOnPath(const char* program) {
    const char* path = getenv("PATH");
    const std::string folders = path != nullptr ? path : "";
    size_t start = 0;
    while (start <= folders.size()) {
        const size_t end = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, end - start) + "/" + program;
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// Runs argv with its output thrown away; the child's pid (in a process group of its own, so its
// helpers can be ended with it), or -1. Extra descriptors are placed at 3 and 4 when given.
pid_t Spawn(const std::vector<std::string>& args, int fd3 = -1, int fd4 = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    if (fd4 >= 0) posix_spawn_file_actions_adddup2(&actions, fd4, 4);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// Waits up to patience for pid, calling poll every millisecond meanwhile; kills its group when it did
// not end. True when it exited with 0.
bool Reap(pid_t pid, std::chrono::milliseconds patience, const std::function<void()>& poll = {}) {
    const Clock::time_point deadline = Clock::now() + patience;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0) return false;
        if (Clock::now() >= deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        if (poll) poll();
        usleep(1000);
    }
    kill(-pid, SIGKILL);  // helpers the browser left behind
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether path is a file with something in it (file_size answers -1 for a missing one).
bool HasBytes(const std::string& path) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    return !error && size > 0;
}

bool Quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

void Pump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// Runs the thread's message loop until done() holds; false when the patience ran out first.
bool PumpUntil(const std::function<bool()>& done) {
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        Pump();
    }
    return true;
}

// The fake's login pages and a home whose NSS database trusts its CA, for the whole run; the reason
// when they could not be had.
class Session {
public:
    static Session& Get() {
        // Ended at the process's exit: the fake stops and the scratch home goes.
        static Session session;
        return session;
    }
    bool Ready() const { return whyNot_.empty(); }
    const std::string& WhyNot() const { return whyNot_; }
    const std::string& Chromium() const { return chromium_; }
    std::string LoginUrl() const { return base_ + "/host/login.ashx?" + kLoginQuery; }
    std::filesystem::path Scratch() const { return home_.path() / "scratch"; }

private:
    Session() {
        chromium_ = FindOnPath("chromium");
        if (chromium_.empty()) {
            whyNot_ = "not run: chromium is not installed";
            return;
        }
        if (FindOnPath("certutil").empty()) {
            whyNot_ = "not run: certutil is not installed";
            return;
        }
#ifdef VESKU_BENCH_PKI_DIR
        if (getenv("VESKU_TEST_PKI_DIR") == nullptr && std::filesystem::exists(VESKU_BENCH_PKI_DIR)) {
            setenv("VESKU_TEST_PKI_DIR", VESKU_BENCH_PKI_DIR, 0);
        }
#endif
        fake_ = std::make_unique<vesku::test::FakeProcess>("webservice");
        if (!fake_->Started()) {
            whyNot_ = "not run: the fake service did not start: " + fake_->Error();
            return;
        }
        base_ = vesku::test::JsonLineMember(fake_->ReadyLine(), "login_url");
        if (base_.empty()) {
            whyNot_ = "not run: the fake's ready line has no login_url";
            return;
        }
        // The browser reads its trust store from HOME; the layer keeps its profiles under it too.
        setenv("HOME", home_.path().c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CONFIG_HOME");
        const std::string db = "sql:" + (home_.path() / ".pki/nssdb").string();
        std::filesystem::create_directories(home_.path() / ".pki/nssdb");
        std::filesystem::create_directories(Scratch());
        if (!Quiet("certutil -d " + db + " -N --empty-password") ||
            !Quiet("certutil -d " + db + " -A -t C,, -n vesku-test-ca -i " + fake_->CaPem())) {
            whyNot_ = "not run: certutil could not make the trust store";
            return;
        }
        gui::RegisterGuiPlatform();
        if (!JUXRuntimeInit()) whyNot_ = "not run: the runtime did not start";
    }

    std::string whyNot_;
    std::string chromium_;
    vesku::test::TempDir home_;
    std::unique_ptr<vesku::test::FakeProcess> fake_;
    std::string base_;
};

// The login dialog's side of the layer: every document request goes on at once; loads and errors
// are counted.
class Owner : public gui::IBrowserEvents {
public:
    void OnBeforeNavigate(const gui::BrowserBeforeNavigate& request) override {
        browser->AnswerBeforeNavigate(request.id, true);
    }
    void OnNavigateError(const gui::BrowserNavigateError& error) override {
        lastError = error.status;
        ++errors;
    }
    void OnNavigateComplete(const gui::BrowserNavigateComplete& complete) override {
        if (complete.url.find(u"/host/login.ashx") != std::u16string::npos) ++completes;
    }

    gui::IBrowser* browser = nullptr;
    int completes = 0;
    int errors = 0;
    HRESULT lastError = 0;
};

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The layer's command line for a profile, as our browser starts it headless, without the protocol pipe
// and the first page: what the screenshot run and the bare channel share with it.
std::vector<std::string> LayerFlags(const std::string& program, const std::string& profile) {
    std::vector<std::string> args =
        gui::detail::BrowserArguments(program, profile, gui::BrowserProxy{}, true, geteuid() == 0);
    args.erase(
        std::remove_if(args.begin(), args.end(),
                       [](const std::string& arg) { return arg == "--remote-debugging-pipe" || arg == "about:blank"; }),
        args.end());
    return args;
}

// A fresh profile folder under the scratch folder, with the layer's preferences written.
std::string FreshProfile() {
    std::string pattern = (Session::Get().Scratch() / "profile-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return {};
    if (!gui::detail::WriteProfilePreferences(pattern)) return {};
    return pattern;
}

// Ours: as the login dialog's browser panel does it, from making the browser to the page's
// navigate-complete; the time, or a negative one with *error set when the page did not load.
double LayerStartMs(const std::string& url, std::string* error) {
    Owner owner;
    const Clock::time_point begin = Clock::now();
    std::unique_ptr<gui::IBrowser> browser = gui::CreateBrowser(&owner, gui::BrowserOptions{});
    owner.browser = browser.get();
    browser->Place(RECT{0, 0, kWidth, kHeight}, true);
    browser->Navigate(Wide(url));
    const bool loaded = PumpUntil([&] { return owner.completes > 0 || owner.errors > 0; });
    const Clock::time_point end = Clock::now();
    browser.reset();
    Pump();
    if (!loaded || owner.completes == 0) {
        *error = "the layer did not load the login page (error " + std::to_string(owner.lastError) + ")";
        return -1.0;
    }
    return Ms(end - begin);
}

// The reference: the browser's own headless screenshot of the same page with the same flags and size, in a
// fresh profile; the times to its picture on disk and to its exit. False when it made no picture.
bool ScreenshotMs(const std::string& url, double* picturedMs, double* exitMs) {
    const std::string profile = FreshProfile();
    if (profile.empty()) return false;
    const std::string shot = profile + ".png";
    std::vector<std::string> args = LayerFlags(Session::Get().Chromium(), profile);
    args.push_back("--screenshot=" + shot);
    args.push_back("--window-size=" + std::to_string(kWidth) + "," + std::to_string(kHeight));
    args.push_back(url);
    const Clock::time_point spawned = Clock::now();
    const pid_t pid = Spawn(args);
    Clock::time_point pictured{};
    const bool exited = pid > 0 && Reap(pid, kPatience, [&] {
                            if (pictured == Clock::time_point{} && HasBytes(shot)) pictured = Clock::now();
                        });
    const Clock::time_point gone = Clock::now();
    const bool shotMade = HasBytes(shot);
    if (pictured == Clock::time_point{}) pictured = gone;  // written in the last poll's gap
    std::error_code ignored;
    std::filesystem::remove_all(profile, ignored);
    std::filesystem::remove(shot, ignored);
    *picturedMs = Ms(pictured - spawned);
    *exitMs = Ms(gone - spawned);
    return exited && shotMade;
}

void BM_StartToFirstLoad(benchmark::State& state) {
    Session& session = Session::Get();
    if (!session.Ready()) {
        state.SkipWithError(session.WhyNot().c_str());
        return;
    }
    const std::string url = session.LoginUrl();
    // One untimed run first, so neither side pays for reading the browser's files from disk.
    double picturedMs = 0.0, exitMs = 0.0;
    if (!ScreenshotMs(url, &picturedMs, &exitMs)) {
        state.SkipWithError("chromium --screenshot made no picture of the login page");
        return;
    }
    std::vector<double> layerMs, screenshotMs, screenshotExitMs;
    int round = 0;
    for (auto _ : state) {
        // The two take turns going first, so a change in the machine's load falls on both.
        double ours = -1.0;
        std::string error;
        bool pictured = true;
        if (round++ % 2 != 0) {
            pictured = ScreenshotMs(url, &picturedMs, &exitMs);
            if (pictured) ours = LayerStartMs(url, &error);
        } else {
            ours = LayerStartMs(url, &error);
            if (ours >= 0.0) pictured = ScreenshotMs(url, &picturedMs, &exitMs);
        }
        if (!pictured) {
            state.SkipWithError("chromium --screenshot made no picture of the login page");
            return;
        }
        if (ours < 0.0) {
            state.SkipWithError(error.c_str());
            return;
        }
        layerMs.push_back(ours);
        screenshotMs.push_back(picturedMs);
        screenshotExitMs.push_back(exitMs);
        state.SetIterationTime(ours / 1000.0);
    }
    // In nanoseconds, which the table prints as times.
    state.counters["layer_ns"] = Median(layerMs) * 1e6;
    state.counters["screenshot_ns"] = Median(screenshotMs) * 1e6;
    state.counters["screenshot_exit_ns"] = Median(screenshotExitMs) * 1e6;
}
BENCHMARK(BM_StartToFirstLoad)
    ->Name("StartToFirstLoad")
    ->Iterations(kStarts)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Loads of the login page through the layer, started once beforehand.
void BM_LayerLoads(benchmark::State& state) {
    Session& session = Session::Get();
    if (!session.Ready()) {
        state.SkipWithError(session.WhyNot().c_str());
        return;
    }
    Owner owner;
    std::unique_ptr<gui::IBrowser> browser = gui::CreateBrowser(&owner, gui::BrowserOptions{});
    owner.browser = browser.get();
    browser->Place(RECT{0, 0, kWidth, kHeight}, true);
    if (!browser->Start()) {
        state.SkipWithError("the layer could not start the browser");
        return;
    }
    const std::string url = session.LoginUrl();
    int n = 0;
    for (auto _ : state) {
        const int before = owner.completes;
        browser->Navigate(Wide(url + "&n=" + std::to_string(++n)));
        if (!PumpUntil([&] { return owner.completes > before || owner.errors > 0; }) || owner.errors > 0) {
            state.SkipWithError(
                ("the layer did not load the login page (error " + std::to_string(owner.lastError) + ")").c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    browser.reset();
    Pump();
}
BENCHMARK(BM_LayerLoads)->Name("PageLoads/layer")->Iterations(kLoads)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same browser over our protocol channel alone: the page attached as the layer attaches it (Page and
// Network; with interception, Fetch with the layer's patterns, each paused request continued at once),
// without the layer's page script, focus emulation and pictures.
class BareBrowser {
public:
    ~BareBrowser() { Stop(); }

    bool Start(bool intercept) {
        profile_ = FreshProfile();
        if (profile_.empty()) return false;
        int commands[2], answers[2];
        if (pipe2(commands, O_CLOEXEC) != 0) return false;
        if (pipe2(answers, O_CLOEXEC) != 0) {
            close(commands[0]);
            close(commands[1]);
            return false;
        }
        // Away from 3 and 4, where the child's ends go.
        const int childRead = fcntl(commands[0], F_DUPFD_CLOEXEC, 10);
        const int childWrite = fcntl(answers[1], F_DUPFD_CLOEXEC, 10);
        close(commands[0]);
        close(answers[1]);
        std::vector<std::string> args = LayerFlags(Session::Get().Chromium(), profile_);
        args.insert(args.begin() + 1, "--remote-debugging-pipe");
        args.push_back("about:blank");
        pid_ = Spawn(args, childRead, childWrite);
        close(childRead);
        close(childWrite);
        channel_ = std::make_unique<gui::DevToolsChannel>(commands[1], answers[0], [this] {
            std::lock_guard<std::mutex> guard(lock_);
            woken_ = true;
            wake_.notify_one();
        });
        if (pid_ <= 0) return false;
        constexpr DWORD kCallMs = 30000;
        Json::Value result;
        std::string target;
        for (int tries = 0; target.empty() && tries < 1500; ++tries) {
            if (!channel_->Call("Target.getTargets", Json::Value(), "", kCallMs, &result)) return false;
            for (const Json::Value& info : result["targetInfos"]) {
                if (info["type"].asString() == "page") {
                    target = info["targetId"].asString();
                    break;
                }
            }
            if (target.empty()) usleep(20000);
        }
        Json::Value attach(Json::objectValue);
        attach["targetId"] = target;
        attach["flatten"] = true;
        if (target.empty() || !channel_->Call("Target.attachToTarget", attach, "", kCallMs, &result)) return false;
        session_ = result["sessionId"].asString();
        if (!channel_->Call("Page.enable", Json::Value(), session_, kCallMs, nullptr) ||
            !channel_->Call("Network.enable", Json::Value(), session_, kCallMs, nullptr)) {
            return false;
        }
        if (intercept && !channel_->Call("Fetch.enable", gui::detail::InterceptionParams(), session_, kCallMs, nullptr)) {
            return false;
        }
        return true;
    }

    // Navigates and waits for the page's load event; false on a failure or when the patience ran out.
    bool Load(const std::string& url) {
        Json::Value params(Json::objectValue);
        params["url"] = url;
        if (channel_->Send("Page.navigate", params, session_) == 0) return false;
        const Clock::time_point deadline = Clock::now() + kPatience;
        for (;;) {
            Json::Value message;
            while (channel_->Take(&message)) {
                if (message["sessionId"].asString() != session_) continue;
                const std::string method = message["method"].asString();
                if (method == "Fetch.requestPaused") {
                    Json::Value go(Json::objectValue);
                    go["requestId"] = message["params"]["requestId"];
                    channel_->Send("Fetch.continueRequest", go, session_);
                } else if (method == "Page.loadEventFired") {
                    return true;
                }
            }
            if (channel_->Failed()) return false;
            std::unique_lock<std::mutex> guard(lock_);
            if (!wake_.wait_until(guard, deadline, [this] { return woken_; })) return false;
            woken_ = false;
        }
    }

    void Stop() {
        if (channel_ != nullptr && !channel_->Failed()) {
            channel_->Call("Browser.close", Json::Value(), "", 5000, nullptr);
        }
        if (pid_ > 0) Reap(pid_, std::chrono::milliseconds(5000));
        pid_ = -1;
        channel_.reset();
        if (!profile_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(profile_, ignored);
            profile_.clear();
        }
    }

private:
    std::string profile_;
    pid_t pid_ = -1;
    std::unique_ptr<gui::DevToolsChannel> channel_;
    std::string session_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool woken_ = false;
};

void BM_ChannelLoads(benchmark::State& state) {
    Session& session = Session::Get();
    if (!session.Ready()) {
        state.SkipWithError(session.WhyNot().c_str());
        return;
    }
    BareBrowser browser;
    if (!browser.Start(state.range(0) != 0)) {
        state.SkipWithError("chromium did not start over the protocol pipe");
        return;
    }
    const std::string url = session.LoginUrl();
    int n = 0;
    for (auto _ : state) {
        if (!browser.Load(url + "&n=" + std::to_string(++n))) {
            state.SkipWithError("the bare channel did not load the login page");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelLoads)
    ->Name("PageLoads/channel")
    ->ArgName("interception")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kLoads)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

VESKU_BENCH_ROW("browser: start to the login page's first navigate-complete, layer vs chromium --screenshot",
                {"StartToFirstLoad/iterations:5/manual_time", "layer_ns"},
                {"StartToFirstLoad/iterations:5/manual_time", "screenshot_ns"}, vesku::bench::kLowerIsBetter, 0);
VESKU_BENCH_ROW("browser: login page loads/s, layer (interception on) vs channel without interception",
                {"PageLoads/layer/iterations:40/real_time", "items_per_second"},
                {"PageLoads/channel/interception:0/iterations:40/real_time", "items_per_second"},
                vesku::bench::kHigherIsBetter, 0);
VESKU_BENCH_ROW("browser: login page loads/s, channel with interception vs without",
                {"PageLoads/channel/interception:1/iterations:40/real_time", "items_per_second"},
                {"PageLoads/channel/interception:0/iterations:40/real_time", "items_per_second"},
                vesku::bench::kHigherIsBetter, 0);

}  // namespace
