// veskuext.dll: the file managers' way to the running instance, as a command-line client of its
// endpoint (docs/formats/instance-endpoint.md).
//
//   veskuext.dll <kind> <path>
//
// Sends the request `kind` (0 the folder's state, 1 make it a vesku, 2 invite to its vesku, 3 its
// public link, 4 the file's versions) for `path` to the window "VeskuTrayWindow" of the running
// instance and prints the answer as a decimal number. Exit codes: 0 answered, 1 no running instance or
// the request was not delivered, 2 a wrong command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/gui/window/window.h"
#include "platform/text/wide_utf8.h"

int main(int argc, char** argv) {
    if (argc != 3 || std::strlen(argv[1]) != 1 || argv[1][0] < '0' || argv[1][0] > '4') {
        std::fprintf(stderr, "usage: veskuext.dll <kind 0-4> <path>\n");
        return 2;
    }
    const ULONG_PTR kind = static_cast<ULONG_PTR>(argv[1][0] - '0');
    std::u16string path = vesku::platform::Utf8ToWide(argv[2]);
    HWND window = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, u"VeskuTrayWindow");
    if (window == nullptr) {
        std::fprintf(stderr, "veskuext.dll: no running instance\n");
        return 1;
    }
    COPYDATASTRUCT data{};
    data.dwData = kind;
    data.cbData = static_cast<DWORD>((path.size() + 1) * sizeof(char16_t));
    data.lpData = path.data();
    SetLastError(0);
    LRESULT answer = SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
    if (answer == 0 && GetLastError() != 0) {
        std::fprintf(stderr, "veskuext.dll: the request was not delivered\n");
        return 1;
    }
    std::printf("%lld\n", static_cast<long long>(answer));
    return 0;
}
