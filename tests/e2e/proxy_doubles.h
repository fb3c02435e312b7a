// The application's side of proxy and server authentication for the proxy end-to-end tests: credential
// sources that answer from a queue and count how often they were asked, and a check that no planted
// secret reached a captured log.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/net/http_query.h"
#include "runtime/net/proxy/inet_proxy.h"

namespace vesku::test {

// The application's proxy credential callback: answers (user, password) pairs in order, then refuses.
// The proxy object calls it under its lock; the counters are atomic so a test thread may read them.
class QueueProxyClient : public IJUXINetProxyClient {
public:
    void Answer(std::string user, std::string password) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_answers.emplace_back(std::move(user), std::move(password));
    }
    bool OnProxyCredentialsNeeded(CJUXINetProxy*, int scheme, const char* host, uint16_t port, TJUXSecureStringA* user,
                                  TJUXSecureStringA* password) override {
        calls.fetch_add(1);
        lastScheme.store(scheme);
        lastPort.store(port);
        std::lock_guard<std::mutex> guard(m_lock);
        lastHost = host != nullptr ? host : "";
        if (m_answers.empty()) return false;
        *user = TJUXSecureStringA::Create(m_answers.front().first.c_str(), -1);
        *password = TJUXSecureStringA::Create(m_answers.front().second.c_str(), -1);
        m_answers.pop_front();
        return true;
    }

    std::atomic<int> calls{0};
    std::atomic<int> lastScheme{0};
    std::atomic<uint16_t> lastPort{0};
    std::string lastHost;

private:
    std::mutex m_lock;
    std::deque<std::pair<std::string, std::string>> m_answers;
};

// A server credential source that says yes every time, with the same texts.
class AlwaysYesClient : public IJUXHTTPQueryClient {
public:
    bool GetHTTPCredentials(CJUXPlainHTTPQuery*, int, const char*, uint16_t, TJUXSecureStringW* user,
                            TJUXSecureStringW* password) override {
        calls.fetch_add(1);
        user->AssignUtf8Text("someone", -1);
        password->AssignUtf8Text("planted-server-password", -1);
        return true;
    }
    std::atomic<int> calls{0};
};

// Fails the test for every captured line that holds one of the secrets.
inline void ExpectNoSecretIn(const std::vector<std::string>& lines, const std::vector<std::string>& secrets) {
    for (const std::string& line : lines) {
        for (const std::string& secret : secrets) EXPECT_EQ(std::string::npos, line.find(secret)) << line;
    }
}

inline bool AnyLineHas(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace vesku::test
