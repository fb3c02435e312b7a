// The other process of the application object's tests.
//   app_main_child instance leave|ignore   a tray window of another instance: prints "ready", then leaves on
//                                          30001/1 or ignores it (only a kill ends it)
//   app_main_child relaunch                 the start-up list with a spawner that prints what it would start,
//                                          the relaunch armed, then exit(): prints "exiting" and the start
//   app_main_child late-static             as relaunch, with a static made after the start-up list (its end
//                                          prints "static gone"), ended by VeskuExit
//   app_main_child stop-sends               the installed program on DISPLAY with its real main window over a
//                                          stand-in engine whose stop sends 30024 and then 30006 to the main
//                                          window: prints the main window's X window and "ready" once the
//                                          window and the engine are up, then
//                                          what each send was answered
//   app_main_child start                    a hidden start of the application object over a stand-in engine,
//                                          without a display: prints "staying" once it runs its main window
//                                          and stays until its standard input ends; a start that hands over
//                                          to another instance ends with 0 without a word
//   app_main_child term-at start-up|endpoint  a hidden start with the real main window, without a display,
//                                          that gets SIGTERM right after the start-up list or once its
//                                          instance endpoint exists: prints "ended <Run's result>"
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/main/startup.h"
#include "app/shell/app_messages.h"
#include "app/shell/test_engine.h"
#include "platform/gui/shell/tray_xembed.h"
#include "platform/gui/x11/x11_display.h"

namespace {

bool g_leaves = false;

LRESULT TrayProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kMessageInstance && wParam == kInstanceExit && g_leaves) PostQuitMessage(0);
    return DefWindowProcW(window, message, wParam, lParam);
}

int Instance(bool leaves) {
    g_leaves = leaves;
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &TrayProcedure;
    windowClass.lpszClassName = u"AppMainChildTray";
    RegisterClassExW(&windowClass);
    HWND tray = CreateWindowExW(0, u"AppMainChildTray", kTrayWindowName, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                                nullptr);
    if (tray == nullptr) return 2;
    std::printf("ready\n");
    std::fflush(stdout);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    DestroyWindow(tray);
    return 0;
}

// The start-up list with a spawner that prints what it would start, and the relaunch armed; null when the
// runtime could not start.
SyncUIApp* StartWithRelaunchArmed() {
    SyncUIAppSeams seams;
    seams.engine = vesku::test::FakeHostedEngine::Factory(std::make_shared<vesku::test::FakeEngineJournal>());
    seams.spawn = [](const std::u16string& path, const std::u16string& line) {
        std::printf("spawn %s | %s\n", TJUXStringA::ConvertWideUtf8(TJUXStringW(path.c_str())).CStr(),
                    TJUXStringA::ConvertWideUtf8(TJUXStringW(line.c_str())).CStr());
        std::fflush(stdout);
    };
    SyncUIApp* app = VeskuStartUp(std::move(seams));
    if (app != nullptr) app->SetRelaunchOnExit(true, true);
    return app;
}

int Relaunch() {
    if (StartWithRelaunchArmed() == nullptr) return 2;
    std::printf("exiting\n");
    std::fflush(stdout);
    std::exit(0);
}

// Made after the start-up list, as a thread's first call makes a function-local static.
struct LateStatic {
    ~LateStatic() {
        std::printf("static gone\n");
        std::fflush(stdout);
    }
};

int LateStaticExit() {
    if (StartWithRelaunchArmed() == nullptr) return 2;
    static const LateStatic late;
    std::printf("exiting\n");
    std::fflush(stdout);
    VeskuExit(0);
}

// Seams that start nothing outside the process: no service is asked and nothing is started.
SyncUIAppSeams QuietSeams(std::shared_ptr<vesku::test::FakeEngineJournal> journal) {
    SyncUIAppSeams seams;
    seams.engine = vesku::test::FakeHostedEngine::Factory(std::move(journal));
    seams.isInstalled = [] { return true; };
    seams.startWebCalls = [](const TJUXStringA&) {};
    seams.stopWebCalls = [](DWORD) -> DWORD { return WAIT_OBJECT_0; };
    seams.postWebCall = [](const HTTPSParams&) {};
    seams.spawn = [](const std::u16string&, const std::u16string&) {};
    seams.openUrl = [](const TJUXStringW&) {};
    return seams;
}

// A logout while the engine is busy: the session's end stops the application inside the main window's
// handler, and the engine's stop asks the window twice meanwhile; both questions must be answered.
int StopSends() {
    auto journal = std::make_shared<vesku::test::FakeEngineJournal>();
    SyncUIAppSeams seams = QuietSeams(journal);
    SyncUIApp* app = VeskuStartUp(std::move(seams));
    if (app == nullptr) return 2;
    journal->stopHook = [app] {
        const HWND main = app->GetMainWindow();
        std::printf("stopping, main window %s\n", main != nullptr ? "live" : "gone");
        std::fflush(stdout);
        HighSecurityPasswordRequest password;
        password.accepted = 1;
        SendAppMessage<kMessageHighSecurityPassword>(main, 0, &password);
        std::printf("30024 accepted %d\n", int(password.accepted));
        std::fflush(stdout);
        ProxyCredentialsRequest proxy;
        proxy.answered = true;
        SendAppMessage<kMessageProxyCredentials>(main, 0, &proxy);
        const bool set = proxy.answeredEvent.Wait(0) == WAIT_OBJECT_0;
        std::printf("30006 event %s answered %d\n", set ? "set" : "unset", int(proxy.answered));
        std::fflush(stdout);
    };
    std::atomic<bool> watching{true};
    std::thread ready([&] {
        while (watching.load() && (app->GetMainWindow() == nullptr || journal->starts.load() == 0 ||
                                   vesku::platform::gui::X11WindowOf(app->GetMainWindow()) == 0))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!watching.load()) return;
        // The X window of the main window, for a look at its properties from outside.
        std::printf("main window x11 %u\n", unsigned(vesku::platform::gui::X11WindowOf(app->GetMainWindow())));
        std::printf("ready\n");
        std::fflush(stdout);
    });
    if (!vesku::platform::gui::StartX11Display()) {
        watching = false;
        ready.join();
        std::fprintf(stderr, "no X display\n");
        return 3;
    }
    char16_t line[] = u"";
    const int result = wWinMain(GetModuleHandleW(nullptr), nullptr, line, 5);
    watching = false;
    ready.join();
    // The display goes after the windows, as the executable's own teardown does it.
    vesku::platform::gui::StopXEmbedTray();
    vesku::platform::gui::StopX11Display();
    std::printf("ended %d\n", result);
    std::fflush(stdout);
    return result;
}

int Start() {
    SyncUIAppSeams seams = QuietSeams(std::make_shared<vesku::test::FakeEngineJournal>());
    seams.loadSkin = [] { return true; };
    seams.mainWindow = [](SyncUIApp&, int) {
        std::printf("staying\n");
        std::fflush(stdout);
        char byte = 0;
        while (read(0, &byte, 1) > 0) {
        }
    };
    if (VeskuStartUp(std::move(seams)) == nullptr) return 2;
    char16_t line[] = u"-hidden";
    return wWinMain(GetModuleHandleW(nullptr), nullptr, line, 0);
}

int TermAt(const char* point) {
    const bool atEndpoint = std::strcmp(point, "endpoint") == 0;
    SyncUIAppSeams seams = QuietSeams(std::make_shared<vesku::test::FakeEngineJournal>());
    // Asked after the tray window published the endpoint and before any window exists.
    seams.isInstalled = [atEndpoint] {
        if (atEndpoint) kill(getpid(), SIGTERM);
        return true;
    };
    if (VeskuStartUp(std::move(seams)) == nullptr) return 2;
    if (!atEndpoint) kill(getpid(), SIGTERM);
    char16_t line[] = u"-hidden";
    const int result = wWinMain(GetModuleHandleW(nullptr), nullptr, line, 0);
    std::printf("ended %d\n", result);
    std::fflush(stdout);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "instance") == 0) return Instance(std::strcmp(argv[2], "leave") == 0);
    if (argc == 2 && std::strcmp(argv[1], "relaunch") == 0) return Relaunch();
    if (argc == 2 && std::strcmp(argv[1], "late-static") == 0) return LateStaticExit();
    if (argc == 2 && std::strcmp(argv[1], "stop-sends") == 0) return StopSends();
    if (argc == 2 && std::strcmp(argv[1], "start") == 0) return Start();
    if (argc == 3 && std::strcmp(argv[1], "term-at") == 0) return TermAt(argv[2]);
    std::fprintf(
        stderr,
        "usage: app_main_child instance leave|ignore | relaunch | stop-sends | start | term-at start-up|endpoint\n");
    return 2;
}
