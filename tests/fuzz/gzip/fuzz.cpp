// A gzip member read through the gzip stream, as downloaded bodies and stored files are: the input is
// the compressed bytes, read in blocks of the size the first byte gives (1 to 256), with a peek first.
#include "runtime/io/gzip_stream.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const DWORD block = static_cast<DWORD>(data[0]) + 1;
    CJUXMemoryStream source;
    source.SetReadData(data + 1, static_cast<DWORD>(size - 1));
    CJUXDeflateStream gzip(&source);
    std::vector<BYTE> buffer(block);
    DWORD count = 0;
    (void)gzip.Peek(buffer.data(), block, &count);
    // Bounded: a small member may stand for a large output; 4096 reads are plenty for a fuzz input.
    for (int reads = 0; reads < 4096 && gzip.Read(buffer.data(), block, &count) && count != 0; ++reads) {
    }
    return 0;
}
