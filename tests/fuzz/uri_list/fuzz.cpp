// A dropped text/uri-list as another X client hands it over: every path it yields is absolute and holds
// no NUL (an escaped one would cut the path short).
#include <cstdlib>
#include <string_view>

#include "platform/gui/shell/xdnd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view list(reinterpret_cast<const char*>(data), size);
    for (const std::u16string& path : vesku::platform::gui::ParseUriList(list)) {
        if (path.empty() || path[0] != u'/') std::abort();
        if (path.find(u'\0') != std::u16string::npos) std::abort();
    }
    return 0;
}
