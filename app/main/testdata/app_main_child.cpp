// The other process of the application object's tests.
//   app_main_child instance leave|ignore   a tray window of another instance: prints "ready", then leaves on
//                                          30001/1 or ignores it (only a kill ends it)
//   app_main_child relaunch                 the start-up list with a spawner that prints what it would start,
//                                          the relaunch armed, then exit(): prints "exiting" and the start
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/main/startup.h"
#include "app/shell/test_engine.h"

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

int Relaunch() {
    SyncUIAppSeams seams;
    seams.engine = vesku::test::FakeHostedEngine::Factory(std::make_shared<vesku::test::FakeEngineJournal>());
    seams.spawn = [](const std::u16string& path, const std::u16string& line) {
        std::printf("spawn %s | %s\n", TJUXStringA::ConvertWideUtf8(TJUXStringW(path.c_str())).CStr(),
                    TJUXStringA::ConvertWideUtf8(TJUXStringW(line.c_str())).CStr());
        std::fflush(stdout);
    };
    SyncUIApp* app = VeskuStartUp(std::move(seams));
    if (app == nullptr) return 2;
    app->SetRelaunchOnExit(true, true);
    std::printf("exiting\n");
    std::fflush(stdout);
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "instance") == 0) return Instance(std::strcmp(argv[2], "leave") == 0);
    if (argc == 2 && std::strcmp(argv[1], "relaunch") == 0) return Relaunch();
    std::fprintf(stderr, "usage: app_main_child instance leave|ignore | relaunch\n");
    return 2;
}
