// The set-up the gateway tests against the web-service fake (tests/fakes/gateway) share: the fake with
// the gateway started in its own config folder, the test PKI trusted, the host identity loaded, host
// names on the resolver double, the random pool on scripted bytes and the fake clock installed.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/containers/locked_heap.h"
#include "runtime/openssl/cert_store.h"
#include "runtime/openssl/rsa.h"
#include "runtime/openssl/tls_context.h"
#include "runtime/system/random.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_process.h"
#include "tests/support/random_double.h"
#include "tests/support/socket_doubles.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"
#include "tests/support/wide_text.h"
#include "transport/gateway/gateway.h"

namespace vesku::test {

class GatewayFakeFixture : public testing::Test {
protected:
    static Json::Value Parse(const std::string& line) {
        Json::Value value;
        Json::Reader().parse(line, value);
        return value;
    }

    // Waits for the fake, seeds it with `seed` and readies our side; `names` resolve to 127.0.0.1.
    void StartFake(const std::string& seed, std::initializer_list<const char*> names) {
        ASSERT_TRUE(CJUXLockedHeap::Init());
        ASSERT_TRUE(CJUXSSLContext::GlobalInit());
        ASSERT_TRUE(m_fake.Started()) << m_fake.Error();
        m_gatewayPort = uint16_t(Parse(m_fake.ReadyLine())["gateway_port"].asUInt());
        ASSERT_NE(m_gatewayPort, 0) << m_fake.ReadyLine();
        Must(seed);
        const std::string pki = TestPkiDir().string();
        m_store.SetSystemTrust(pki + "/ca.pem", "");
        LoadHostIdentity(pki, m_certificate, m_key);
        for (const char* name : names) m_resolver.Answer(name, {"127.0.0.1"});
        m_random.SetBytes(std::vector<uint8_t>(4096, 0));
        JUXRandomPoolResetForTesting();
    }

    // How host `clientId` logs in to the fake's gateway.
    GatewayStartParams HostParams(uint64_t clientId, const char* authCode, uint32_t dbId = 0) {
        GatewayStartParams p;
        p.certStore = &m_store;
        p.hostCertificate = m_certificate.data();
        p.hostCertificateLength = m_certificate.size();
        p.hostKey = &m_key;
        p.gatewaySource = TJUXStringW(u"localhost");
        p.gatewayPort = m_gatewayPort;
        p.clientId = clientId;
        p.dbId = dbId;
        if (authCode != nullptr) p.authCode.AppendText(authCode, -1);
        p.computerId = TJUXStringA("PC-7");
        p.buildNumber = 10964;
        return p;
    }

    // Sends a control line to the fake; the test fails unless the fake answers ok.
    std::string Must(const std::string& line) {
        const std::string reply = m_fake.Control(line);
        EXPECT_THAT(reply, testing::HasSubstr("\"ok\": true")) << line;
        return reply;
    }
    std::string MustJson(const Json::Value& request) {
        std::string line = Json::FastWriter().write(request);
        line.pop_back();
        return Must(line);
    }

    // The fake logs and takes wire bytes as latin-1 texts (character n is byte n), which reach us as
    // JSON strings: these two turn such a text into its bytes and back, so bytes past 0x7F stay themselves.
    static std::string WireBytes(const std::string& latin1) {
        std::string bytes;
        for (char16_t c : Wide(latin1)) {
            EXPECT_LE(c, 0xFF) << "not a latin-1 text";
            bytes.push_back(static_cast<char>(c));
        }
        return bytes;
    }
    static std::string Latin1(const std::string& bytes) {
        std::u16string text;
        for (unsigned char b : bytes) text.push_back(b);
        return Narrow(text);
    }

    Json::Value GatewayLog() { return Parse(Must(R"({"cmd": "gateway_log"})")); }
    // What the gateway received, resp. sent, over all connections, in order, as bytes. Received leaves out
    // the neighbour requests, which a logged-in transport sends by itself once NAT discovery ended.
    std::string Received() {
        std::string bytes = Wire("received");
        static const std::string kNeighbors = "NEIGHBORS_REQUEST\n\n";
        for (size_t at = bytes.find(kNeighbors); at != std::string::npos; at = bytes.find(kNeighbors, at)) {
            bytes.erase(at, kNeighbors.size());
        }
        return bytes;
    }
    std::string Sent() { return Wire("sent"); }
    // The fake's model and the gateway's part of it ("state"'s answer).
    Json::Value State() { return Parse(Must(R"({"cmd": "state"})"))["state"]; }
    // Waits until the gateway received `bytes` `count` times in all.
    void WaitReceived(const std::string& bytes, int count = 1) {
        Json::Value request;
        request["cmd"] = "gateway_wait";
        request["contains"] = Latin1(bytes);
        request["count"] = count;
        MustJson(request);
    }
    // Sends `bytes` on the newest gateway connection.
    void GatewaySend(const std::string& bytes) {
        Json::Value request;
        request["cmd"] = "gateway_send";
        request["text"] = Latin1(bytes);
        MustJson(request);
    }

    std::string Wire(const char* direction) {
        std::string all;
        const Json::Value log = GatewayLog();  // held: the loop walks a part of it
        for (const Json::Value& c : log["connections"]) all += WireBytes(c[direction].asString());
        return all;
    }

    TempDir m_dir;
    EnvironmentGuard m_env{{"XDG_CONFIG_HOME", m_dir.path().string()}};
    FakeProcess m_fake{"webservice", {"--gateway"}};
    uint16_t m_gatewayPort = 0;
    CJUXWindowsCertStore m_store{JUX_CERT_STORE_CURRENT_USER | JUX_CERT_STORE_ROOT};
    std::vector<BYTE> m_certificate;
    CJUXRSA m_key;
    ResolverDouble m_resolver;
    RandomDouble m_random;
    FakeClock m_clock;
};

}  // namespace vesku::test
