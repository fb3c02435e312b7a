// The NTLM password must not survive in heap blocks the program gave back. This file replaces the
// binary's operator new and delete with a pass-through to malloc and free that, while armed, looks
// into every block before it is freed for the start of the password (UTF-16LE and UTF-8).
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/security/ntlm.h"
#include "runtime/net/http_query.h"
#include "runtime/net/proxy/inet_proxy.h"
#include "runtime/text/encoding.h"
#include "tests/support/random_double.h"
#include "tests/support/scripted_server.h"

namespace {

struct Needle {
    const char* bytes = nullptr;
    size_t length = 0;
};

std::atomic<bool> g_armed{false};
Needle g_needles[2];
std::atomic<int> g_found{0};

void* Allocate(size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void Release(void* block) {
    if (block == nullptr) return;
    if (g_armed.load(std::memory_order_acquire)) {
        const size_t size = malloc_usable_size(block);
        for (const Needle& needle : g_needles) {
            if (needle.length != 0 && memmem(block, size, needle.bytes, needle.length) != nullptr) {
                g_found.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    std::free(block);
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, size_t) noexcept { Release(block); }
void operator delete[](void* block, size_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }

namespace {

using vesku::test::ScriptedServer;

class OneAnswerProxyClient : public IJUXINetProxyClient {
public:
    OneAnswerProxyClient(std::string user, std::string password)
        : m_user(std::move(user)), m_password(std::move(password)) {}
    bool OnProxyCredentialsNeeded(CJUXINetProxy*, int, const char*, uint16_t, TJUXSecureStringA* user,
                                  TJUXSecureStringA* password) override {
        *user = TJUXSecureStringA::Create(m_user.c_str(), -1);
        *password = TJUXSecureStringA::Create(m_password.c_str(), -1);
        return true;
    }

private:
    std::string m_user;
    std::string m_password;
};

// A server's challenge message (flags: Unicode, NTLM, target information), in Base64.
std::string ChallengeText() {
    const std::vector<BYTE> targetInfo = {2, 0, 4, 0, 'D', 0, 'O', 0, 0, 0, 0, 0};
    std::vector<BYTE> m = {'N', 'T', 'L', 'M', 'S',  'S',  'P',  0,    2,    0,    0,    0,    0,    0,    0,    0,
                           48,  0,   0,   0,   0x05, 0x82, 0x89, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    m.insert(m.end(), 8, 0);
    m.insert(m.end(), {static_cast<BYTE>(targetInfo.size()), 0, static_cast<BYTE>(targetInfo.size()), 0, 48, 0, 0, 0});
    m.insert(m.end(), targetInfo.begin(), targetInfo.end());
    std::string text(m.size() * 2 + 4, '\0');
    const int length =
        JUXBase64Encode(text.data(), static_cast<int>(text.size()), m.data(), static_cast<int>(m.size()));
    text.resize(static_cast<size_t>(length));
    return text;
}

TEST(HttpAuthNtlmSecret, NoFreedBlockHoldsThePassword) {
    if (!JUXNtlmAvailable()) GTEST_SKIP() << "no MD4 here";
    // A long password lives in heap blocks of its own; a short one fits inside the strings' objects.
    for (const std::string& password :
         {std::string("Zq81-Pw-long-enough-for-blocks-of-its-own"), std::string("Zq81pw")}) {
        SCOPED_TRACE(password);
        ScriptedServer server;
        server.ExpectConnection()
            .ExpectHead()
            .Send("HTTP/1.1 407 P\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n")
            .ExpectHead()
            .Send("HTTP/1.1 407 P\r\nProxy-Authenticate: NTLM " + ChallengeText() + "\r\nContent-Length: 0\r\n\r\n")
            .ExpectHead()
            .Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
            .Close();
        vesku::test::RandomDouble random;
        random.SetBytes(std::vector<uint8_t>(8, 0xaa));
        OneAnswerProxyClient proxyClient("Domain\\User", password);
        // The first four characters: long enough to be the password's, short enough to be found in a
        // block that held only the start of it.
        const std::string utf8 = password.substr(0, 4);
        std::string utf16;
        for (char c : utf8) utf16 += std::string{c, '\0'};
        g_needles[0] = {utf8.data(), utf8.size()};
        g_needles[1] = {utf16.data(), utf16.size()};
        g_found.store(0);
        {
            CJUXINetProxy proxy(&proxyClient);
            proxy.SetManualProxy(0, server.host().c_str(), server.port());
            CJUXPlainHTTPQuery query(nullptr, &proxy);
            query.GetSettings().keepAlive = true;
            g_armed.store(true, std::memory_order_release);
            EXPECT_EQ(200u, query.Get("http://origin.example/"));
            query.CloseConnection(false);
        }
        g_armed.store(false, std::memory_order_release);
        server.WaitDone();
        EXPECT_EQ(0, g_found.load()) << "freed blocks held the start of the password";
        g_needles[0] = g_needles[1] = Needle{};
    }
}

}  // namespace
