// The two readers of the delta transfer: the source reading a destination's checksum stream and
// answering with its diff, and the destination reading a source's diff into its output.
//
// Input: byte 0 picks the side (bit 0 clear: source, set: destination); the rest is what the other
// side sent. The source diffs a fixed file of 5000 bytes; the destination's basis is a fixed file of
// 3000 bytes (704-byte blocks, five of them, the last one 184 bytes) and it expects a file of 4000
// bytes. After each input the destination's output must not have grown past that size, and a
// destination that reported success must have written exactly what its digest covered.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/transfer/delta_transfer.h"
#include "runtime/io/file.h"

namespace {

class MemoryEnd : public CClientSocket {
public:
    MemoryEnd(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Read(void* buffer, DWORD n, DWORD* count) override {
        *count = 0;
        if (m_at >= m_size) {
            m_failed = true;
            return false;
        }
        const size_t take = std::min<size_t>(n, m_size - m_at);
        std::copy_n(m_data + m_at, take, static_cast<uint8_t*>(buffer));
        m_at += take;
        *count = static_cast<DWORD>(take);
        return true;
    }
    bool Write(const void*, DWORD) override { return true; }
    bool ReadAll(void* buffer, DWORD n) override {
        DWORD got = 0;
        return Read(buffer, n, &got) && got == n;
    }
    DWORD LastError() override { return m_failed ? 5 : 0; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
    bool m_failed = false;
};

std::string g_folder;
std::u16string g_source;
std::u16string g_basis;
std::u16string g_output;

std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void WritePattern(const std::string& path, size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>(seed >> 16);
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(bytes.data(), 1, size, file) != size) std::abort();
    std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char folder[] = "/tmp/fuzz_delta_XXXXXX";
    if (mkdtemp(folder) == nullptr) std::abort();
    const std::string base = folder;
    g_folder = base;
    std::atexit([] { std::filesystem::remove_all(g_folder); });
    WritePattern(base + "/source", 5000, 1);
    WritePattern(base + "/basis", 3000, 2);
    g_source = Widen(base + "/source");
    g_basis = Widen(base + "/basis");
    g_output = Widen(base + "/output");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    MemoryEnd end(data + 1, size - 1);
    CFileTransferSocket socket(end);
    if ((data[0] & 1) == 0) {
        CJUXFile source;
        if (!source.Open(g_source.c_str(), JUX_FILE_OPEN_EXISTING, JUX_FILE_READ)) std::abort();
        CFileTransfer::SyncSrc(socket, source, TJUXStringW(g_source.c_str()), nullptr);
        return 0;
    }
    CJUXFile basis;
    CJUXFile output;
    if (!basis.Open(g_basis.c_str(), JUX_FILE_OPEN_EXISTING, JUX_FILE_READ) ||
        !output.Open(g_output.c_str(), JUX_FILE_CREATE_ALWAYS, JUX_FILE_WRITE)) {
        std::abort();
    }
    CFileSyncDestState state;
    state.oldFile = &basis;
    state.outputFile = &output;
    state.expectedSize = 4000;
    bool same = false;
    uint8_t digest[kDeltaDigestSize];
    socket.SetCompression(0);
    socket.SetFlushThreshold(4096);
    if (CFileSyncDest::SendChecksums(socket, state) != kDeltaDone) std::abort();
    const uint32_t result = CFileSyncDest::ReadDiff(socket, state, same, digest, nullptr);
    output.Close();
    if (state.outputSize > state.expectedSize) std::abort();
    if (result == kDeltaDone && output.GetLastError() == 0) {
        CJUXFile check;
        if (!check.Open(g_output.c_str(), JUX_FILE_OPEN_EXISTING, JUX_FILE_READ) || check.GetSize() != state.outputSize)
            std::abort();
    }
    return 0;
}
