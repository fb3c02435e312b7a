// The other process of the endpoint tests: owns a message-only window "VeskuTrayWindow" and reports
// on standard output what reaches it. "ready" once the window exists; "post <wParam> <lParam>" per
// message 30001 (wParam 1 ends the program); "copy <kind> <cbData> <text>" per WM_COPYDATA unless
// "--quiet" is given, where text is the data read as NUL-terminated UTF-16 (ASCII shown, other units
// as '?'). A WM_COPYDATA is answered kind * 0x100000 + cbData, or 0xBAD when its copy does not end in
// two zero bytes.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/gui/window/window.h"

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

}  // namespace

int main(int argc, char** argv) {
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
