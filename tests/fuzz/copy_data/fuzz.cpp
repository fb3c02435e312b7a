// A WM_COPYDATA record as another program sends it to the tray window: the input is the record's data,
// copied into a buffer of exactly its size. The first byte, when there is one, also says how many bytes
// short of the whole the record counts (0-255), so a NUL lying past the counted bytes is tried too. A read
// path lies inside the counted bytes, ends before their first NUL and is never longer than the cap.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/shell/tray_icon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly as large as the input, so that any read past it is an ASan report.
    const std::unique_ptr<uint8_t[]> buffer(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(buffer.get(), data, size);
    const size_t shortBy = size == 0 ? 0 : data[0] % (size + 1);
    for (const size_t counted : {size, size - shortBy}) {
        COPYDATASTRUCT copy{0, static_cast<DWORD>(counted), buffer.get()};
        std::u16string path;
        if (!ReadCopyDataPath(copy, &path)) continue;
        if (counted % 2 != 0 || path.size() > kCopyDataMaxPathUnits) std::abort();
        // The path's units and the NUL after them lie within the counted bytes.
        if ((path.size() + 1) * 2 > counted) std::abort();
        std::u16string units(counted / 2, u'\0');
        std::memcpy(units.data(), buffer.get(), units.size() * 2);
        if (units.compare(0, path.size(), path) != 0 || units[path.size()] != u'\0') std::abort();
        if (path.find(u'\0') != std::u16string::npos) std::abort();
    }
    return 0;
}
