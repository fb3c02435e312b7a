// Cipher stream and SHA-256 throughput beside the library's own speed, measured in the same run.
//
// The cipher stream writes (and reads) 64 MiB in 16 KiB pieces into a sink that discards (from memory),
// the work file encryption does; the digest takes the same pieces. Each benchmark reports bytes_per_second
// plus `openssl_Bps` (what `openssl speed -evp ... -bytes 16384` measured just before) and
// `ratio_to_openssl`. Aim: a ratio of at least 0.9 for the cipher stream, so the stream's bookkeeping costs
// little next to the cipher itself.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/cipher_stream.h"
#include "runtime/openssl/digest.h"

namespace {

constexpr DWORD kPiece = 16384;
constexpr size_t kTotal = size_t{64} << 20;

// Bytes per second that `openssl speed -evp <algorithm> -bytes 16384` reports; 0 when the tool fails.
// Measured once per process, as the benchmark itself is run several times.
double OpensslSpeed(const std::string& arguments) {
    static std::map<std::string, double> measured;
    auto found = measured.find(arguments);
    if (found != measured.end()) return found->second;
    const std::string command = "openssl speed -mr -seconds 2 -bytes 16384 " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return 0;
    double rate = 0;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        // Machine-readable result lines: "+F:<index>:<name>:<bytes per second>".
        if (line[0] == '+' && line[1] == 'F') {
            const char* last = std::strrchr(line, ':');
            if (last != nullptr) rate = std::strtod(last + 1, nullptr);
        }
    }
    pclose(pipe);
    measured[arguments] = rate;
    return rate;
}

void ReportAgainst(benchmark::State& state, double reference) {
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(kTotal);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["openssl_Bps"] = reference;
    if (reference > 0) {
        state.counters["ratio_to_openssl"] = benchmark::Counter(bytes / reference, benchmark::Counter::kIsRate);
    }
}

// Accepts and forgets every byte.
class NullSink : public CJUXStream {
public:
    bool Read(void*, DWORD, DWORD* count) override { return (*count = 0, true); }
    bool Peek(void*, DWORD, DWORD* count) override { return (*count = 0, true); }
    bool Write(const void* buffer, DWORD size, DWORD* count) override {
        benchmark::DoNotOptimize(buffer);
        *count = size;
        return true;
    }
    bool Available() override { return true; }
    bool WaitAvailable(DWORD) override { return true; }
    bool Shutdown() override { return true; }
    bool Close() override { return true; }
    bool Abort(const WCHAR*) override { return true; }
};

const std::vector<BYTE>& Plaintext() {
    static const std::vector<BYTE> bytes = [] {
        std::vector<BYTE> b(kTotal);
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<BYTE>(i * 131 + (i >> 11));
        return b;
    }();
    return bytes;
}

const BYTE kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// The stream's encryption of the plaintext, with the IV in front, made once.
const std::vector<BYTE>& Ciphertext() {
    static const std::vector<BYTE> bytes = [] {
        TJUXByteBuffer out;
        CJUXMemoryStream sink;
        sink.SetWriteBuffer(&out, 0x7FFFFFFF);
        CJUXCipherStream stream(&sink);
        if (!stream.InitWithKey(kJUXCipherAes256Cbc, kKey, sizeof kKey)) std::abort();
        const std::vector<BYTE>& plain = Plaintext();
        if (!stream.WriteAll(plain.data(), static_cast<DWORD>(plain.size())) || !stream.Close()) std::abort();
        return std::vector<BYTE>(out.GetData(), out.GetData() + out.GetLength());
    }();
    return bytes;
}

void BM_CipherStreamEncrypt(benchmark::State& state) {
    const double reference = OpensslSpeed("-evp aes-256-cbc");
    const std::vector<BYTE>& plain = Plaintext();
    for (auto _ : state) {
        NullSink sink;
        CJUXCipherStream stream(&sink);
        if (!stream.InitWithKey(kJUXCipherAes256Cbc, kKey, sizeof kKey)) {
            state.SkipWithError("init failed");
            break;
        }
        for (size_t at = 0; at < kTotal; at += kPiece) {
            DWORD count = 0;
            if (!stream.Write(plain.data() + at, kPiece, &count)) state.SkipWithError("write failed");
        }
        stream.Close();
    }
    ReportAgainst(state, reference);
}

void BM_CipherStreamDecrypt(benchmark::State& state) {
    const double reference = OpensslSpeed("-evp aes-256-cbc -decrypt");
    const std::vector<BYTE>& cipher = Ciphertext();
    std::vector<BYTE> buffer(kPiece);
    for (auto _ : state) {
        CJUXMemoryStream source;
        source.SetReadData(cipher.data(), static_cast<DWORD>(cipher.size()));
        CJUXCipherStream stream(&source);
        if (!stream.InitWithKey(kJUXCipherAes256Cbc, kKey, sizeof kKey)) {
            state.SkipWithError("init failed");
            break;
        }
        for (;;) {
            DWORD count = 0;
            if (!stream.Read(buffer.data(), kPiece, &count)) state.SkipWithError("read failed");
            if (count == 0) break;
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    ReportAgainst(state, reference);
}

void BM_Sha256Update(benchmark::State& state) {
    const double reference = OpensslSpeed("-evp sha256");
    const std::vector<BYTE>& plain = Plaintext();
    for (auto _ : state) {
        JUXDigestHolder holder;
        if (!JUXDigestInit(&holder, kJUXDigestSha256)) {
            state.SkipWithError("init failed");
            break;
        }
        for (size_t at = 0; at < kTotal; at += kPiece) JUXDigestUpdate(&holder, kPiece, plain.data() + at);
        BYTE digest[32];
        DWORD length = sizeof digest;
        JUXDigestFinal(digest, &length, &holder);
        benchmark::DoNotOptimize(digest);
    }
    ReportAgainst(state, reference);
}

BENCHMARK(BM_CipherStreamEncrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_CipherStreamDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Sha256Update)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
