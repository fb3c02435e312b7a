// A stand-in for the sync engine core's services as the engine's state layer sees them: shares with
// their state and folder, the web-site address and the database path are plain fields a test sets.
// Installed for the guard's lifetime; the previous instance comes back at the end.
//
// Header-only, so test binaries that do not use the engine's state layer do not link it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "engine/state/engine_core_services.h"

namespace vesku::test {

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

    bool GetShareFolder(uint64_t shareId, TJUXStringW& folder) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_shares.find(shareId);
        if (it == m_shares.end() || (it->second.state != 2 && it->second.state != 3)) return false;
        folder = TJUXStringW(it->second.folder.c_str(), static_cast<int64_t>(it->second.folder.size()));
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

private:
    std::mutex m_mutex;
    std::map<uint64_t, Share> m_shares;
    std::string m_webSite;
    std::u16string m_databasePath;
    IFSEngineCoreServices* m_previous;
};

}  // namespace vesku::test
