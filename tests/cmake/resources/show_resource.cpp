// Prints the bytes of resource ("TEXT", 1) as the generated table registers it, or "missing". The
// registry here is a stand-in that keeps the table, so only the build step is under test.
#include <cstdio>
#include <string_view>

#include "platform/process/resource.h"

namespace {
std::span<const vesku::platform::ResourceEntry> g_table;
}

bool vesku::platform::RegisterResources(HMODULE, std::span<const ResourceEntry> entries) {
    g_table = entries;
    return true;
}

int main() {
    for (const auto& entry : g_table) {
        if (entry.typeText != nullptr && std::u16string_view(entry.typeText) == u"TEXT" && entry.nameId == 1) {
            std::fwrite(entry.data, 1, entry.size, stdout);
            return 0;
        }
    }
    std::puts("missing");
    return 1;
}
