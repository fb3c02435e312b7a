// The client's entry point: the start-up list, then wWinMain with the process's command line without the
// program's name. What runs at exit (the teardown list, an armed relaunch) runs from exit().
#include <string>

#include "app/main/startup.h"
#include "platform/process/command_line.h"
#include "platform/process/modules.h"

int main() {
    if (VeskuStartUp() == nullptr) return 1;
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
    return wWinMain(GetModuleHandleW(nullptr), nullptr, arguments.data(), 5);
}
