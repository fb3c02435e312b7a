// What the live web-service tests share: the fake service started and seeded for one test, the test
// CA trusted by the client, hosts of the seeded account as engine-core services, callers pointed at
// the fake, a body stream that makes its bytes as it is read, and a writer that only hashes.
//
// Everything here serves one test process; nothing is shared between processes but the test PKI.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "runtime/io/stream.h"
#include "runtime/openssl/cert_store.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_process.h"
#include "tests/support/temp_dir.h"
#include "webservice/host_service.h"
#include "webservice/storage_operations.h"
#include "webservice/test_doubles.h"

namespace vesku::test {

inline constexpr char kLiveAccount[] = "ann@example.test";
inline constexpr char kLivePassword[] = "pw-ann";
inline constexpr int64_t kLiveHostA = 4294967301;
inline constexpr int64_t kLiveHostB = 4294967302;
inline constexpr uint64_t kLiveShare = 10;
inline constexpr uint64_t kFileTimeEpoch = 116444736000000000ull;

inline Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    std::istringstream in(text);
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &value, &errors)) ADD_FAILURE() << "not JSON: " << text;
    return value;
}

// A body of `size` bytes whose byte i is a fixed function of i, made as it is read (never held whole).
class PatternStream : public CJUXStream {
public:
    explicit PatternStream(uint64_t size) : m_size(size) {}
    static BYTE ByteAt(uint64_t i) { return static_cast<BYTE>((i * 2654435761u) >> 13); }

    bool Read(void* buffer, DWORD size, DWORD* count) override {
        uint64_t left = m_size - m_position;
        DWORD n = static_cast<DWORD>(left < size ? left : size);
        BYTE* out = static_cast<BYTE*>(buffer);
        for (DWORD i = 0; i < n; ++i) out[i] = ByteAt(m_position + i);
        m_position += n;
        *count = n;
        return true;
    }
    bool Peek(void*, DWORD, DWORD* count) override {
        *count = 0;
        return false;
    }
    bool Write(const void*, DWORD, DWORD* count) override {
        *count = 0;
        return false;
    }
    bool Available() override { return m_position < m_size; }
    bool WaitAvailable(DWORD) override { return true; }
    bool Shutdown() override { return true; }
    bool Close() override { return true; }
    bool Abort(const WCHAR*) override { return true; }

private:
    uint64_t m_size;
    uint64_t m_position = 0;
};

// The SHA-256 (lower-case hex) of a byte sequence fed in pieces.
class Sha256 {
public:
    Sha256() : m_context(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(m_context); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Update(const void* data, size_t size) { EVP_DigestUpdate(m_context, data, size); }
    std::string HexDigest() {
        unsigned char digest[32];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_context, digest, &length);
        static const char kDigits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned int i = 0; i < length; ++i) {
            hex.push_back(kDigits[digest[i] >> 4]);
            hex.push_back(kDigits[digest[i] & 15]);
        }
        return hex;
    }

private:
    EVP_MD_CTX* m_context;
};

// The SHA-256 of PatternStream(size)'s bytes.
inline std::string PatternSha256(uint64_t size) {
    PatternStream stream(size);
    Sha256 hash;
    BYTE buffer[65536];
    DWORD count = 0;
    while (stream.Read(buffer, sizeof buffer, &count) && count > 0) hash.Update(buffer, count);
    return hash.HexDigest();
}

inline std::string UpperCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A download's writer that keeps only the count and the SHA-256 of what it was given, and the
// largest single write.
class HashingWriter : public CJUXStream {
public:
    bool Write(const void* buffer, DWORD size, DWORD* count) override {
        m_hash.Update(buffer, size);
        bytes += size;
        if (size > largestWrite) largestWrite = size;
        *count = size;
        return true;
    }
    bool Read(void*, DWORD, DWORD* count) override {
        *count = 0;
        return false;
    }
    bool Peek(void*, DWORD, DWORD* count) override {
        *count = 0;
        return false;
    }
    bool Available() override { return false; }
    bool WaitAvailable(DWORD) override { return true; }
    bool Shutdown() override { return true; }
    bool Close() override { return true; }
    bool Abort(const WCHAR*) override { return true; }
    std::string HexDigest() { return m_hash.HexDigest(); }

    uint64_t bytes = 0;
    DWORD largestWrite = 0;

private:
    Sha256 m_hash;
};

// The fake service seeded with one account, two hosts of it (A and B) and one cloud share, the test
// CA trusted in a scratch configuration folder, and host A's engine-core services installed.
class LiveServiceTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake.Started()) << fake.Error();
        const std::filesystem::path root = CJUXWindowsCertStore::FolderOf(JUX_CERT_LOCATION_CURRENT_USER, "root");
        std::filesystem::create_directories(root);
        std::filesystem::copy_file(std::filesystem::path(TestPkiDir()) / "ca.der", root / "test-ca.der");
        std::string seed =
            std::string("{\"cmd\":\"seed\",\"accounts\":[{\"email\":\"") + kLiveAccount + "\",\"password\":\"" +
            kLivePassword + "\"}],\"hosts\":[{\"id\":" + std::to_string(kLiveHostA) +
            ",\"auth_code\":\"AC-A\",\"account\":\"" + kLiveAccount + "\"},{\"id\":" + std::to_string(kLiveHostB) +
            ",\"auth_code\":\"AC-B\",\"account\":\"" + kLiveAccount +
            "\"}],\"shares\":[{\"id\":" + std::to_string(kLiveShare) + ",\"owner\":\"" + kLiveAccount +
            "\",\"name\":\"Docs\",\"network_db_id\":3,\"shard_db_id\":700,\"is_cloud\":true}]}";
        ASSERT_TRUE(Ok(fake.Control(seed)));
        hostB.hostId = kLiveHostB;
        hostB.authCode = "AC-B";
        hostB.shares[kLiveShare] = FSShareDatabaseIds{3, 700, false};
        hostA.hostId = kLiveHostA;
        hostA.authCode = "AC-A";
        hostA.shares[kLiveShare] = FSShareDatabaseIds{3, 700, false};
    }

    static bool Ok(const std::string& reply) {
        return reply.find("\"ok\": true") != std::string::npos || reply.find("\"ok\":true") != std::string::npos;
    }
    // Sends a control line that must succeed; its reply parsed.
    Json::Value Control(const std::string& line) {
        std::string reply = fake.Control(line);
        EXPECT_TRUE(Ok(reply)) << line << " -> " << reply;
        return ParseJson(reply);
    }
    // The fake's request log, oldest first.
    Json::Value Requests() { return Control("{\"cmd\":\"requests\"}")["requests"]; }

    // A started caller of `T` (a CFSHTTPCaller) for `host`, pointed at the fake.
    template <class T>
    std::unique_ptr<T> Caller(IFSEngineCoreServices* host) {
        auto caller = std::make_unique<T>(host);
        EXPECT_TRUE(caller->InitSSLContext(fake.Url().c_str()));
        caller->StartStorageInterface();
        return caller;
    }

    TempDir scratch;
    EnvironmentGuard environment{{"XDG_CONFIG_HOME", (scratch.path() / "config").string()},
                                 {"XDG_DATA_HOME", (scratch.path() / "data").string()}};
    FakeProcess fake{"webservice"};
    FakeServiceHost hostB;  // made first, so host A's services are the installed ones
    FakeServiceHost hostA;
};

}  // namespace vesku::test
