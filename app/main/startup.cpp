#include "app/main/startup.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "app/main/app_log.h"
#include "app/main/login_window.h"
#include "app/shell/app_settings.h"
#include "engine/framework/engine_events.h"
#include "engine/framework/event_hub.h"
#include "engine/framework/managed_thread.h"
#include "platform/gui/gui_platform.h"
#include "platform/gui/shell/session_end.h"
#include "platform/gui/shell/tray_sni.h"
#include "platform/gui/shell/tray_xembed.h"
#include "platform/gui/x11/x11_display.h"
#include "platform/process/command_line.h"
#include "platform/process/modules.h"
#include "runtime/containers/locked_heap.h"
#include "runtime/net/proxy/inet_proxy.h"
#include "runtime/openssl/default_context.h"
#include "runtime/system/runtime_init.h"
#include "runtime/system/system_api.h"

namespace {

// The teardown entries, in start-up order; run backwards.
std::vector<std::function<void()>>& Teardown() {
    static auto* entries = new std::vector<std::function<void()>>();
    return *entries;
}

void RunTeardown() {
    std::vector<std::function<void()>>& entries = Teardown();
    while (!entries.empty()) {
        std::function<void()> entry = std::move(entries.back());
        entries.pop_back();
        entry();
    }
}

std::atomic<SyncUIApp*> g_app{nullptr};
// Whether VeskuMain opened the person's X server (the main thread's alone).
bool g_display = false;

// Tells the application object whether the gateway's login failed; on "APP_THREAD".
class GatewayAuthListener {
public:
    explicit GatewayAuthListener(SyncUIApp& app) : m_app(app) {}
    void onGatewayAuthDone(const GatewayAuthDoneEvent& event) { m_app.OnGatewayAuthDone(event.success); }

private:
    SyncUIApp& m_app;
};

}  // namespace

SyncUIApp* VeskuStartUp(SyncUIAppSeams seams) {
    signal(SIGPIPE, SIG_IGN);
    if (!seams.exitProcess) seams.exitProcess = &VeskuExit;
    // A logout's SIGTERM becomes the session's end for this (the UI) thread before anything exists that the
    // process must take down (the instance endpoint, the log, the engine): it is handled once the main window
    // runs, and a start that ends before that ends with 0 all the same.
    vesku::platform::gui::WatchSessionEnd();
    // The display stack's functions, painting, timers and input, before the runtime looks them up.
    vesku::platform::gui::RegisterGuiPlatform();
    // The runtime.
    JUXLoadSystemApi();
    if (!JUXLoadRuntimeApi() || !JUXRuntimeInit()) return nullptr;
    CJUXLockedHeap::Init();
    // The data folder and the log in it.
    const TJUXStringW dataFolder = GetDataFolder();
    if (!dataFolder.IsEmpty()) {
        std::error_code error;
        const std::filesystem::path folder(TJUXStringA::ConvertWideUtf8(dataFolder).CStr());
        std::filesystem::create_directories(folder, error);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
        OpenLog(dataFolder.CStr());
    }
    Teardown().push_back(&CloseLog);
    // The tray's hosts and then the X server, when VeskuMain opened it, go after every window and the tray
    // icon did: the hosts' threads end here, before the static destruction takes their objects.
    Teardown().push_back([] {
        vesku::platform::gui::StopStatusNotifierTray();
        vesku::platform::gui::StopXEmbedTray();
        if (!g_display) return;
        vesku::platform::gui::StopX11Display();
        g_display = false;
    });
    // Every TLS handshake given no context of its own verifies servers through this one.
    JUXSSLCreateDefaultContext();
    // The UI thread's managed thread is this one (made before any other thread asks for it).
    MainThread& main = MainThread::getInstance();
    // The application object with its engine host and engine-call handler.
    auto* app = new SyncUIApp(std::move(seams));
    g_app.store(app);
    Teardown().push_back([app] {
        g_app.store(nullptr);
        // The relaunch record acts at the process's end, once the application object is done.
        app->RunRelaunch();
        delete app;
    });
    // The proxy, which asks the application object for credentials (so it goes first at the end): 0 none, 2 the
    // user's server for every scheme; 1 (the system's) keeps the defaults.
    TJUXStringW server;
    int32_t port = 0;
    const int32_t mode = ReadProxyServer(&server, &port);
    auto* proxy = new CJUXINetProxy(app);
    if (mode == 0) proxy->SetEnabled(false);
    if (mode == 2) proxy->SetManualProxy(-1, TJUXStringA::ConvertWideUtf8(server).CStr(), static_cast<uint16_t>(port));
    JUXGlobalProxy.store(proxy);
    Teardown().push_back([proxy] {
        CJUXINetProxy* expected = proxy;
        JUXGlobalProxy.compare_exchange_strong(expected, nullptr);
        delete proxy;
    });
    // "APP_THREAD" hears the gateway's login.
    auto* listener = new GatewayAuthListener(*app);
    const int32_t subscription = EventManager::getInstance().AddListener(main.getThread("APP_THREAD"), listener,
                                                                         &GatewayAuthListener::onGatewayAuthDone);
    Teardown().push_back([listener, subscription] {
        EventManager::getInstance().RemoveListener<GatewayAuthDoneEvent>(subscription);
        delete listener;
    });
    std::atexit(&RunTeardown);
    return app;
}

int wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int) {
    SyncUIApp* app = g_app.load();
    if (app == nullptr) return 1;
    return app->Run(instance, commandLine);
}

void VeskuExit(int code) {
    // exit() destroys a static made after the start-up's atexit call before it runs the teardown, and the
    // teardown is what stops the threads that may still use such a static (the tray's hosts, the engine's).
    // Registered again now, it runs first; its registration from the start-up finds nothing left to do.
    std::atexit(&RunTeardown);
    std::exit(code);
}

int VeskuMain() {
    SyncUIAppSeams seams;
    seams.firstRunWindow = MakeLoginServiceFirstRunWindow();
    if (VeskuStartUp(std::move(seams)) == nullptr) return 1;
    // The windows show on the X server DISPLAY names; without one they work unseen.
    g_display = vesku::platform::gui::StartX11Display();
    // The program's name is the command line's first element, written the way the splitter reads it back.
    std::u16string line = GetCommandLineW();
    size_t start = 0;
    bool quoted = false;
    while (start < line.size() && (quoted || (line[start] != u' ' && line[start] != u'\t'))) {
        if (line[start] == u'"') quoted = !quoted;
        ++start;
    }
    while (start < line.size() && (line[start] == u' ' || line[start] == u'\t')) ++start;
    std::u16string arguments = line.substr(start);
    const int code = wWinMain(GetModuleHandleW(nullptr), nullptr, arguments.data(), 5);
    // Before main returns, for the reason VeskuExit gives.
    RunTeardown();
    return code;
}
