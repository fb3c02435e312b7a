// Percent and Base64 decoding of outside text: the first byte picks the decoder, the rest is the text.
// Each decoder runs once with room for everything and once with a buffer too small, as callers that size
// first and callers with a fixed buffer do.
#include <vector>

#include "runtime/text/encoding.h"
#include "runtime/text/ref_string.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

template <class Char, class Decode>
void Twice(const std::basic_string<Char>& text, Decode decode) {
    const int length = static_cast<int>(text.size());
    const int needed = decode(text.data(), length, static_cast<BYTE*>(nullptr), 0);
    std::vector<BYTE> room(static_cast<size_t>(needed > 0 ? needed : 0) + 1);
    decode(text.data(), length, room.data(), static_cast<int>(room.size()));
    std::vector<BYTE> small(static_cast<size_t>(length / 4 + 1));
    decode(text.data(), length, small.data(), static_cast<int>(small.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t pick = data[0] % 4;
    const std::string narrow = vesku::fuzz::Text(data + 1, size - 1);
    const std::u16string wide = vesku::fuzz::Units(data + 1, size - 1);
    switch (pick) {
        case 0:
            Twice(narrow, [](const char* t, int n, BYTE* b, int s) { return JUXBase64Decode(t, n, b, s); });
            break;
        case 1:
            Twice(wide, [](const WCHAR* t, int n, BYTE* b, int s) { return JUXBase64DecodeW(t, n, b, s); });
            break;
        case 2: {
            TJUXStringW decoded;
            (void)decoded.AppendUrlDecoded(wide.data(), static_cast<int64_t>(wide.size()));
            WCHAR small[8];
            JUXUrlDecodeW(small, 8, wide.data(), static_cast<int>(wide.size()));
            break;
        }
        default: {
            const int length = static_cast<int>(narrow.size());
            std::vector<char> room(narrow.size() + 1);
            JUXUnescapeA(room.data(), static_cast<int>(room.size()), narrow.data(), length);
            std::vector<BYTE> bytes(narrow.size() / 2 + 1);
            JUXHexDecode(narrow.data(), length, bytes.data(), static_cast<int>(bytes.size()));
            break;
        }
    }
    return 0;
}
