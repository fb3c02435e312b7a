// Cipher stream and SHA-256 throughput beside the library's own speed, measured in the same run.
//
// The cipher stream writes (and reads) 64 MiB in 16 KiB pieces into a sink that discards (from memory),
// the work file encryption does; the digest takes the same pieces. Each benchmark reports bytes_per_second
// plus `openssl_Bps` (what `openssl speed -evp ... -bytes 16384` measured just before) and
// `ratio_to_openssl`. Aim: a ratio of at least 0.9 for the cipher stream, so the stream's bookkeeping costs
// little next to the cipher itself. `openssl speed` works on one buffer that stays in the cache, while the
// stream reads 64 MiB from memory; the decrypt row against `BM_EvpDecryptCopiedPieces` (each piece copied out
// of the same 64 MiB and decrypted by EVP) shows the stream's own cost apart from that memory traffic.
//
// Data protection: CryptProtectData and CryptUnprotectData of a 64-byte secret (key file in a scratch
// configuration folder) against AES-256-GCM of the same bytes through EVP with a fresh nonce, in this process.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_row.h"
#include "bench/openssl_speed.h"
#include "platform/security/protect.h"
#include "runtime/io/cipher_stream.h"
#include "runtime/openssl/digest.h"

namespace {

constexpr DWORD kPiece = 16384;
constexpr size_t kTotal = size_t{64} << 20;

using vesku::bench::OpensslSpeed;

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

// What any decrypting stream over this source does at the least: each 16 KiB piece copied out of the 64 MiB
// ciphertext (the inner stream's read) and decrypted by EVP into the caller's buffer. `openssl speed`
// decrypts one buffer that stays in the cache; this reference pays for the memory traffic as the stream does.
void BM_EvpDecryptCopiedPieces(benchmark::State& state) {
    const std::vector<BYTE>& cipher = Ciphertext();
    std::vector<BYTE> input(kPiece);
    std::vector<BYTE> output(kPiece + 16);
    for (auto _ : state) {
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        if (context == nullptr || EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, kKey, cipher.data()) != 1) {
            EVP_CIPHER_CTX_free(context);
            state.SkipWithError("init failed");
            break;
        }
        int length = 0;
        for (size_t at = 16; at < cipher.size(); at += kPiece) {
            const size_t piece = std::min<size_t>(kPiece, cipher.size() - at);
            std::memcpy(input.data(), cipher.data() + at, piece);
            EVP_DecryptUpdate(context, output.data(), &length, input.data(), static_cast<int>(piece));
            benchmark::DoNotOptimize(output.data());
        }
        if (EVP_DecryptFinal_ex(context, output.data(), &length) != 1) state.SkipWithError("final failed");
        EVP_CIPHER_CTX_free(context);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTotal));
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

// A scratch configuration folder for the data-protection key, set before the first call.
void UseScratchConfigFolder() {
    static const bool done = [] {
        char pattern[] = "/tmp/vesku-crypto-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        setenv("XDG_CONFIG_HOME", pattern, 1);
        std::atexit([] { std::system(("rm -rf '" + std::string(getenv("XDG_CONFIG_HOME")) + "'").c_str()); });
        // Make the key, then let it settle: a key file younger than a second is read again on every call
        // (platform/files/file_stamp.h), and the benchmarks measure the steady state.
        BYTE byte = 0;
        DATA_BLOB in{1, &byte};
        DATA_BLOB out{};
        if (CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) LocalFree(out.pbData);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        return true;
    }();
    benchmark::DoNotOptimize(done);
}

BYTE g_secret[64] = {7};

void BM_CryptProtectData(benchmark::State& state) {
    UseScratchConfigFolder();
    DATA_BLOB in{sizeof g_secret, g_secret};
    for (auto _ : state) {
        DATA_BLOB out{};
        if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
            state.SkipWithError("protect failed");
            break;
        }
        LocalFree(out.pbData);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CryptUnprotectData(benchmark::State& state) {
    UseScratchConfigFolder();
    DATA_BLOB in{sizeof g_secret, g_secret};
    DATA_BLOB sealed{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &sealed)) return state.SkipWithError("protect");
    for (auto _ : state) {
        DATA_BLOB out{};
        if (!CryptUnprotectData(&sealed, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
            state.SkipWithError("unprotect failed");
            break;
        }
        LocalFree(out.pbData);
    }
    LocalFree(sealed.pbData);
    state.SetItemsProcessed(state.iterations());
}

// The same sealing with EVP alone: a fresh nonce, the version byte as authenticated data, the tag.
void BM_EvpAes256GcmSeal(benchmark::State& state) {
    BYTE nonce[12];
    BYTE body[sizeof g_secret + 16];
    for (auto _ : state) {
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        int length = 0;
        const BYTE version = 1;
        const bool ok = context != nullptr && RAND_bytes(nonce, sizeof nonce) == 1 &&
                        EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, kKey, nonce) == 1 &&
                        EVP_EncryptUpdate(context, nullptr, &length, &version, 1) == 1 &&
                        EVP_EncryptUpdate(context, body, &length, g_secret, sizeof g_secret) == 1 &&
                        EVP_EncryptFinal_ex(context, body + length, &length) == 1 &&
                        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, body + sizeof g_secret) == 1;
        EVP_CIPHER_CTX_free(context);
        if (!ok) {
            state.SkipWithError("seal failed");
            break;
        }
        benchmark::DoNotOptimize(body);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CryptProtectData);
BENCHMARK(BM_CryptUnprotectData);
BENCHMARK(BM_EvpAes256GcmSeal);

// CPU time, as `openssl speed` counts its user time: on a busy machine neither figure then includes the time
// the process waited for a processor.
BENCHMARK(BM_CipherStreamEncrypt)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_CipherStreamDecrypt)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_EvpDecryptCopiedPieces)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Sha256Update)->Unit(benchmark::kMillisecond)->MinTime(2);

using vesku::bench::kHigherIsBetter;
VESKU_BENCH_ROW("data protection: CryptProtectData 64 B vs EVP AES-256-GCM",
                {"BM_CryptProtectData", "items_per_second"}, {"BM_EvpAes256GcmSeal", "items_per_second"},
                kHigherIsBetter, 0.5);
VESKU_BENCH_ROW("data protection: CryptUnprotectData 64 B vs EVP seal", {"BM_CryptUnprotectData", "items_per_second"},
                {"BM_EvpAes256GcmSeal", "items_per_second"}, kHigherIsBetter, 0);
VESKU_BENCH_ROW("cipher stream: AES-256-CBC decrypt, 16 KiB pieces vs openssl speed",
                {"BM_CipherStreamDecrypt/min_time:2.000", "bytes_per_second"},
                {"BM_CipherStreamDecrypt/min_time:2.000", "openssl_Bps"}, kHigherIsBetter, 0.8);
VESKU_BENCH_ROW("cipher stream: AES-256-CBC decrypt, 16 KiB pieces vs EVP over the same copied pieces",
                {"BM_CipherStreamDecrypt/min_time:2.000", "bytes_per_second"},
                {"BM_EvpDecryptCopiedPieces/min_time:2.000", "bytes_per_second"}, kHigherIsBetter, 0.9);
VESKU_BENCH_ROW("cipher stream: AES-256-CBC encrypt, 16 KiB pieces vs openssl speed",
                {"BM_CipherStreamEncrypt/min_time:2.000", "bytes_per_second"},
                {"BM_CipherStreamEncrypt/min_time:2.000", "openssl_Bps"}, kHigherIsBetter, 0);

}  // namespace
