// The password and the authentication code of a request body must not survive in heap blocks the
// program gave back. While armed, a free hook of the sanitizer's allocator looks into every block
// (malloc and operator new alike, the JSON library's included) before it is freed for the secret.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "webservice/host_service.h"
#include "webservice/test_doubles.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface (its header does not come with g++).
extern "C" {
size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
}
// Set only when the address sanitizer is on. Without it the hooks don't exist and the test skips
// itself.
#define VESKU_HEAP_SCAN 1
#endif

namespace {

// Plain variables, written only while g_armed is false. The release store that arms the scan
// publishes them to the acquire load in the hook, so a freeing thread never sees a half-set
// needle.
const char* g_needle = nullptr;
size_t g_needleLength = 0;

#ifdef VESKU_HEAP_SCAN
// The installed hooks stay for the rest of the process, so this flag is what limits the scan to
// one row's calls.
std::atomic<bool> g_armed{false};
std::atomic<int> g_found{0};

// Does nothing: the runtime takes the two hooks as a pair.
void NoteAllocation(const volatile void*, size_t) {}

// Runs inside every free, on whichever thread frees, so it must not allocate or free itself. A
// block counts once, however often the needle occurs in it.
void ScanFreedBlock(const volatile void* block) {
    if (!g_armed.load(std::memory_order_acquire) || block == nullptr) return;
    const void* bytes = const_cast<const void*>(block);
    const size_t size = __sanitizer_get_allocated_size(block);
    if (memmem(bytes, size, g_needle, g_needleLength) != nullptr) g_found.fetch_add(1);
}
#endif

// A query that looks at the request body on the stack only (so it adds no copy of its own) and
// answers 200 "{}".
class BodyCheckingQuery : public CFSHttpFormQuery {
public:
    DWORD Execute(const char*, CJUXStream* body, CJUXStream* sink, uint64_t, const char*) override {
        char buffer[8192];
        DWORD length = 0;
        DWORD count = 0;
        // Read may deliver the body in pieces. The loop ends on a failed read, a count of 0 or a
        // full buffer.
        while (body != nullptr && length < sizeof buffer &&
               body->Read(buffer + length, sizeof buffer - length, &count) && count > 0)
            length += count;
        // Proves the row is not passing for the wrong reason: a secret that was never sent would
        // also leave no trace in freed blocks.
        if (memmem(buffer, length, g_needle, g_needleLength) != nullptr) sentWithSecret.fetch_add(1);
        // A plain memset of a buffer that is not read again may be optimised away.
        explicit_bzero(buffer, sizeof buffer);
        m_status = 200;
        DWORD written = 0;
        // One answer serves all four calls. Its one-character code is too short to match the
        // 12-byte needle, and the terminating NUL is not sent.
        const char answer[] = "{\"AuthCode\":\"x\",\"HostId\":5}";
        sink->Write(answer, sizeof answer - 1, &written);
        return 200;
    }
    bool Reset() override { return true; }
    bool AppendHeaders(const char*, int64_t) override { return true; }
    bool AppendSecretHeader(const char*, const TJUXSecureStringA&) override { return true; }
    void SetTimeout(DWORD timeoutMs) override { m_timeout = timeoutMs; }
    DWORD GetTimeout() override { return m_timeout; }
    DWORD GetStatus() override { return m_status; }
    DWORD GetLastErrorCode() override { return 0; }
    void AbortConnection() override {}

    // Static because the caller gets its queries from the factory, so the test has no instance to
    // ask.
    static inline std::atomic<int> sentWithSecret{0};

private:
    DWORD m_timeout = 20000;
    DWORD m_status = 0;
};

class BodyCheckingFactory : public IFSHttpFormQueryFactory {
public:
    // Installs itself and keeps the factory it replaced, which the destructor puts back.
    BodyCheckingFactory() : m_previous(FSSetHttpFormQueryFactory(this)) {}
    ~BodyCheckingFactory() override { FSSetHttpFormQueryFactory(m_previous); }
    CFSHttpFormQuery* CreateQuery(StorageQueryClient*, const char*, IFSTlsClientContext*) override {
        return new BodyCheckingQuery();
    }
    IFSTlsClientContext* CreateTlsContext() override { return new vesku::test::NullTlsContext(); }

private:
    IFSHttpFormQueryFactory* m_previous;
};

TEST(HttpCallerSecret, NoFreedBlockHoldsThePasswordOrCodeOfARequestBody) {
#ifndef VESKU_HEAP_SCAN
    GTEST_SKIP() << "needs the address sanitizer's allocator hooks";
#else
    // Too long for a string's inline buffer, so copies land on the heap. The two values part at
    // the seventh character, so a 12-byte needle matches only its own.
    static const char kPassword[] = "Zq81-account-password-long-enough-for-blocks-of-its-own";
    static const char kCode[] = "Zq81-authentication-code-long-enough-for-blocks-of-its-own";
    ASSERT_NE(__sanitizer_install_malloc_and_free_hooks(&NoteAllocation, &ScanFreedBlock), 0);
    ASSERT_TRUE(WebServiceSecretHeapReady());
    BodyCheckingFactory factory;
    vesku::test::FakeServiceHost host;
    host.hostId = 4294967301;
    host.authCode = kCode;
    // Lives outside the loop, as host does, so its own block is not freed while the scan is armed.
    const TJUXSecureStringA password(kPassword);
    const TJUXStringA email("ann@example.org");
    struct Row {
        const char* name;
        const char* secret;
        std::function<bool(CFSHttpRegistration&, DWORD*)> call;
    };
    const std::vector<Row> rows = {
        {"LoginUserV3", kPassword, [&](CFSHttpRegistration& r, DWORD* s) { return r.LoginUserV3(email, password, s); }},
        {"RegisterUserV3", kPassword,
         [&](CFSHttpRegistration& r, DWORD* s) { return r.RegisterUserV3(email, password, true, s); }},
        {"RegisterHostV3", kPassword,
         [&](CFSHttpRegistration& r, DWORD* s) {
             RegisterHostInput hostData;
             hostData.HostName = TJUXStringA("desk");
             RegisterHostOutput output;
             return r.RegisterHostV3(hostData, email, password, output, s);
         }},
        {"UnregisterHostV3", kCode, [&](CFSHttpRegistration& r, DWORD* s) { return r.UnregisterHostV3(s); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        g_needle = row.secret;
        g_needleLength = 12;  // long enough to be the secret's, short enough to catch a piece of it
        g_found.store(0);
        BodyCheckingQuery::sentWithSecret.store(0);
        g_armed.store(true, std::memory_order_release);
        {
            // Created and destroyed while armed, so blocks freed by its destructor are scanned
            // too.
            auto registration = std::make_shared<CFSHttpRegistration>(&host);
            ASSERT_TRUE(registration->InitSSLContext("https://127.0.0.1/"));
            registration->StartStorageInterface();
            // Starts at 1 so that the expected 0 must come from the call.
            DWORD status = 1;
            EXPECT_TRUE(row.call(*registration, &status));
            EXPECT_EQ(status, 0u);
        }
        g_armed.store(false, std::memory_order_release);
        EXPECT_EQ(BodyCheckingQuery::sentWithSecret.load(), 1) << "the secret reached the body";
        EXPECT_EQ(g_found.load(), 0) << "freed blocks held the start of the secret";
    }
#endif
}

}  // namespace
