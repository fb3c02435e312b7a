// A stand-in for the sync engine core's services as the layers below it see them: shares with their
// state, folder and database numbers, the web-site address, the database path, the host identity
// (id, authentication code, key pair, certificates, registration) and the settings root are plain
// fields a test sets. The host identity's operations are recorded in call order (Calls()), so a test
// can check what a registration asked for and in which order.
//
// generateKeyPair does not generate: it loads the pre-made 4096-bit key that the CTest fixture
// test_host_key writes once per run (VESKU_TEST_HOST_KEY), because generating one costs seconds.
//
// Installed for the object's lifetime; the previous instance comes back at the end. Header-only, so
// test binaries that do not use the engine's state layer do not link it. Thread-safe.
#pragma once

#include <openssl/pem.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/state/engine_core_services.h"
#include "runtime/openssl/rsa.h"

namespace vesku::test {

// The path of the pre-made host key (PEM), or "" when the build does not name one.
inline std::string TestHostKeyPath() {
#ifdef VESKU_TEST_HOST_KEY
    return VESKU_TEST_HOST_KEY;
#else
    return "";
#endif
}

// Reads a PEM private key into `key`; false (key untouched) when the file cannot be read.
inline bool LoadPemKey(const std::string& path, CJUXRSA& key) {
    FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    EVP_PKEY* loaded = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (loaded == nullptr) return false;
    key.Reset(loaded);
    return true;
}

class FakeEngineCoreServices : public IFSEngineCoreServices {
public:
    struct Share {
        int32_t state = 2;  // Syncing
        std::u16string folder;
    };

    FakeEngineCoreServices() : m_previous(FSSetEngineCoreServices(this)) {}
    ~FakeEngineCoreServices() override { FSSetEngineCoreServices(m_previous); }
    FakeEngineCoreServices(const FakeEngineCoreServices&) = delete;
    FakeEngineCoreServices& operator=(const FakeEngineCoreServices&) = delete;

    // Adds or replaces a share (state 2 and 3 count as joined, as the registry's lookup does).
    void SetShare(uint64_t shareId, std::u16string folder, int32_t state = 2) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_shares[shareId] = Share{state, std::move(folder)};
    }
    void RemoveShare(uint64_t shareId) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_shares.erase(shareId);
    }
    void SetWebSiteAddress(std::string address) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_webSite = std::move(address);
    }
    void SetDatabaseFilePath(std::u16string path) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_databasePath = std::move(path);
    }
    // The host identity's operations so far, in order: "generateKeyPair", "removeCertificate <name>",
    // "removeCertificates", "storeRegistration <e-mail> <id> <code>".
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

    bool GetShareFolder(uint64_t shareId, TJUXStringW& folder) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_shares.find(shareId);
        if (it == m_shares.end() || (it->second.state != 2 && it->second.state != 3)) return false;
        folder = TJUXStringW(it->second.folder.c_str(), static_cast<int64_t>(it->second.folder.size()));
        return true;
    }
    bool LookupShare(uint64_t shareId, FSShareDatabaseIds* ids) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = shares.find(shareId);
        if (found == shares.end()) return false;
        *ids = found->second;
        return true;
    }
    TJUXStringA GetWebSiteAddress() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return TJUXStringA(m_webSite.c_str(), static_cast<int64_t>(m_webSite.size()));
    }
    TJUXStringW GetDatabaseFilePath() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return TJUXStringW(m_databasePath.c_str(), static_cast<int64_t>(m_databasePath.size()));
    }
    TJUXStringW GetOSVersionText() override { return TJUXStringW(osVersion.c_str()); }
    CJUXSetting* GetSettingsRoot() override { return settingsRoot; }

    int64_t GetHostId() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return hostId;
    }
    bool GetAuthCode(TJUXSecureStringA& out) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        out = TJUXSecureStringA(authCode.c_str(), static_cast<int64_t>(authCode.size()));
        return true;
    }
    std::shared_ptr<const CJUXRSA> GetHostKeyPair() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_key;
    }
    bool generateKeyPair() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back("generateKeyPair");
        m_key.reset();
        auto key = std::make_shared<CJUXRSA>();
        if (!generateSucceeds || !LoadPemKey(TestHostKeyPath(), *key)) return false;
        m_key = std::move(key);
        return true;
    }
    bool removeCertificate(const WCHAR* settingName) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string name;
        for (const WCHAR* c = settingName; *c != 0; ++c) name.push_back(static_cast<char>(*c));
        m_calls.push_back("removeCertificate " + name);
        return true;
    }
    bool removeCertificates() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back("removeCertificates");
        return true;
    }
    bool storeRegistration(const TJUXStringA& email, int64_t id, const TJUXSecureStringA& code) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back("storeRegistration " + std::string(email.CStr()) + " " + std::to_string(id) + " " +
                          std::string(code.CStr()));
        if (!storeSucceeds) return false;
        hostId = id;
        authCode.assign(code.CStr(), static_cast<size_t>(code.GetLength()));
        return true;
    }

    // Plain fields; set them before the code under test runs.
    int64_t hostId = -5;
    std::string authCode = "auth-c0de";
    std::u16string osVersion = u"10.0.19045 (2) ";
    std::map<uint64_t, FSShareDatabaseIds> shares;  // database numbers per share id
    bool storeSucceeds = true;
    bool generateSucceeds = true;
    CJUXSetting* settingsRoot = nullptr;

private:
    std::mutex m_mutex;
    std::map<uint64_t, Share> m_shares;
    std::string m_webSite;
    std::u16string m_databasePath;
    std::vector<std::string> m_calls;
    std::shared_ptr<const CJUXRSA> m_key;
    IFSEngineCoreServices* m_previous;
};

}  // namespace vesku::test
