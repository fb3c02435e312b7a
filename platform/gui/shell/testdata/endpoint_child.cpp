// The other process of the endpoint tests: owns a message-only window "VeskuTrayWindow" and reports
// on standard output what reaches it. "ready" once the window exists; "post <wParam> <lParam>" per
// message 30001 (wParam 1 ends the program); "copy <kind> <cbData> <text>" per WM_COPYDATA unless
// "--quiet" is given, where text is the data read as NUL-terminated UTF-16 (ASCII shown, other units
// as '?'). A WM_COPYDATA is answered kind * 0x100000 + cbData, or 0xBAD when its copy does not end in
// two zero bytes.
//
// With "--logout" it instead makes two top-level windows, watches for the session's end and reports
// "query <n>" and "end <n> <wParam> <on the UI thread: 1>" per window; the second WM_ENDSESSION ends
// the message loop, and "exit" is the last line before it returns 0.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/gui/shell/session_end.h"
#include "platform/gui/window/window.h"
#include "platform/process/thread.h"

namespace {

bool g_quiet = false;

LRESULT Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == 30001) {
        std::printf("post %lu %ld\n", static_cast<unsigned long>(wParam), static_cast<long>(lParam));
        std::fflush(stdout);
        if (wParam == 1) PostQuitMessage(0);
        return 0;
    }
    if (message == WM_COPYDATA) {
        const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        const auto* bytes = static_cast<const unsigned char*>(copy->lpData);
        if (bytes == nullptr || bytes[copy->cbData] != 0 || bytes[copy->cbData + 1] != 0) return 0xBAD;
        if (!g_quiet) {
            std::string text;
            for (const auto* unit = static_cast<const char16_t*>(copy->lpData); *unit != 0; ++unit) {
                text += *unit < 0x80 ? static_cast<char>(*unit) : '?';
            }
            std::printf("copy %lu %lu %s\n", static_cast<unsigned long>(copy->dwData),
                        static_cast<unsigned long>(copy->cbData), text.c_str());
            std::fflush(stdout);
        }
        return static_cast<LRESULT>(copy->dwData * 0x100000 + copy->cbData);
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

DWORD g_uiThread = 0;
HWND g_tops[2] = {};
int g_ended = 0;

LRESULT TopProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const int number = window == g_tops[0] ? 1 : 2;
    if (message == WM_QUERYENDSESSION) {
        std::printf("query %d\n", number);
        std::fflush(stdout);
        return TRUE;
    }
    if (message == WM_ENDSESSION) {
        std::printf("end %d %lu %d\n", number, static_cast<unsigned long>(wParam),
                    GetCurrentThreadId() == g_uiThread ? 1 : 0);
        std::fflush(stdout);
        if (++g_ended == 2) PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

int RunLogout() {
    g_uiThread = GetCurrentThreadId();
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = TopProcedure;
    windowClass.lpszClassName = u"LogoutChild";
    if (RegisterClassExW(&windowClass) == 0) return 2;
    for (HWND& top : g_tops) {
        top = CreateWindowExW(0, u"LogoutChild", u"top", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 100, 100, nullptr, nullptr,
                              nullptr, nullptr);
        if (top == nullptr) return 3;
    }
    if (!vesku::platform::gui::WatchSessionEnd()) return 4;
    std::printf("ready\n");
    std::fflush(stdout);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    std::printf("exit\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--logout") == 0) return RunLogout();
    g_quiet = argc > 1 && std::strcmp(argv[1], "--quiet") == 0;
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = Procedure;
    windowClass.lpszClassName = u"EndpointChild";
    if (RegisterClassExW(&windowClass) == 0) return 2;
    HWND window = CreateWindowExW(0, u"EndpointChild", u"VeskuTrayWindow", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  nullptr, nullptr);
    if (window == nullptr) return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    DestroyWindow(window);
    return 0;
}
