// UTF-8 and UTF-16 conversion both ways, through the string members the rest of the program uses and
// through the sized conversions with a buffer that is too small. The first byte picks the direction.
#include <vector>

#include "runtime/text/encoding.h"
#include "runtime/text/ref_string.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool fromWide = (data[0] & 1) != 0;
    const std::string narrow = vesku::fuzz::Text(data + 1, size - 1);
    const int cut = data[0] >> 1;  // a small output buffer, 0 to 127 units
    if (fromWide) {
        const std::u16string wide = vesku::fuzz::Units(data + 1, size - 1);
        const int length = static_cast<int>(wide.size());
        TJUXStringA utf8 = TJUXStringA::FromWideUtf8(wide.data(), length);
        TJUXStringA ansi = TJUXStringA::FromWideAnsi(wide.data(), length);
        std::vector<char> small(static_cast<size_t>(cut) + 1);
        JUXWideToUtf8(small.data(), cut, wide.data(), length);
        JUXWideToAnsi(small.data(), cut, wide.data(), length);
        // What was written decodes again.
        TJUXStringW back = TJUXStringW::FromUtf8(utf8.CStr(), utf8.GetLength());
        (void)back;
        (void)ansi;
    } else {
        const int length = static_cast<int>(narrow.size());
        TJUXStringW wide = TJUXStringW::FromUtf8(narrow.data(), length);
        TJUXStringW fromAnsi;
        (void)fromAnsi.AppendAnsi(narrow.data(), length);
        std::vector<WCHAR> small(static_cast<size_t>(cut) + 1);
        JUXUtf8ToWide(small.data(), cut, narrow.data(), length);
        JUXAnsiToWide(small.data(), cut, narrow.data(), length);
        for (int i = 0; i < length; i += JUXCharSizeA(narrow.c_str() + i)) {
        }
        TJUXStringA again = TJUXStringA::FromWideUtf8(wide.CStr(), wide.GetLength());
        (void)again;
    }
    return 0;
}
