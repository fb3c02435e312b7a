// The message catalogue: resource bytes parsed with language selectors, then texts looked up. The first
// byte picks the form of the rest: even, the resource as it stands (size and LZF data); odd, the
// unpacked catalogue, which the target packs first so that the fuzzer reaches the layout behind the
// compression.
#include <lzf.h>

#include <cstring>
#include <vector>

#include "runtime/text/messages.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::vector<uint8_t> resource;
    if ((data[0] & 1) == 0) {
        resource.assign(data + 1, data + size);
    } else {
        const uint32_t unpacked = static_cast<uint32_t>(size - 1);
        resource.resize(4 + unpacked + unpacked / 16 + 64);
        std::memcpy(resource.data(), &unpacked, 4);  // little-endian hosts only, as the product
        const unsigned packed = unpacked == 0 ? 0
                                              : lzf_compress(data + 1, unpacked, resource.data() + 4,
                                                             static_cast<unsigned>(resource.size() - 4));
        if (unpacked != 0 && packed == 0) return 0;
        resource.resize(4 + packed);
    }
    CLocMessages catalogue;
    if (!catalogue.Parse(resource.data(), resource.size(), u"hu", u"HU", u"x")) return 0;
    for (uint32_t number : {0u, 1u, 2u, 7u, 100u, 0xFFFFFFFFu}) (void)catalogue.GetText(number);
    return 0;
}
