// The account's central database as the engine core reaches it through the peer layer, in-process:
// the share-name list (rows keyed by share id) with its version and the list call's result, answering
// 23 while the gateway session is down; besides, the neighbours requests and the membership updates
// the core asks for, counted, and the membership update's scripted result. It fills the "network" and
// "membership" slots of the engine's service registry (engine/core/engine_services.h). Header-only,
// so only tests of the engine core pull it in. Thread-safe.
#pragma once

#include <mutex>

#include "engine/core/engine_services.h"

namespace vesku::test {

class FakeCentralDatabase : public IFSNetwork, public IFSMembership {
public:
    // IFSNetwork: nothing to start; connected as set.
    void Create() override {}
    void init(IFSShareActionListener*, CFSEngineStateUpdater*) override {}
    bool StartConnectivity() override { return true; }
    void StopConnectivity() override {}
    void uninit() override {}
    bool isConnected() override {
        std::lock_guard lock(m_mutex);
        return m_connected;
    }
    ResultCode getNetworkNameList(NetworkNameRows& rows, uint64_t& version) override {
        std::lock_guard lock(m_mutex);
        ++m_listCalls;
        if (!m_connected) {
            version = 0;
            return ER_GWDisconnected;
        }
        rows = m_rows;
        version = m_version;
        return m_listResult;
    }
    void RequestNeighbors() override {
        std::lock_guard lock(m_mutex);
        ++m_neighbourRequests;
    }
    // IFSMembership
    ResultCode UpdateShareMemberShip() override {
        std::lock_guard lock(m_mutex);
        ++m_membershipUpdates;
        return m_connected ? m_membershipResult : ER_GWDisconnected;
    }

    void SetConnected(bool connected) {
        std::lock_guard lock(m_mutex);
        m_connected = connected;
    }
    void SetRow(uint64_t shareId, NetworkNameRow row) {
        std::lock_guard lock(m_mutex);
        m_rows[shareId] = std::move(row);
    }
    void SetVersion(uint64_t version) {
        std::lock_guard lock(m_mutex);
        m_version = version;
    }
    // The result of the list call when connected (its rows and version come with it).
    void SetListResult(ResultCode result) {
        std::lock_guard lock(m_mutex);
        m_listResult = result;
    }
    void SetMembershipResult(ResultCode result) {
        std::lock_guard lock(m_mutex);
        m_membershipResult = result;
    }
    int NeighbourRequests() {
        std::lock_guard lock(m_mutex);
        return m_neighbourRequests;
    }
    int MembershipUpdates() {
        std::lock_guard lock(m_mutex);
        return m_membershipUpdates;
    }
    int ListCalls() {
        std::lock_guard lock(m_mutex);
        return m_listCalls;
    }

private:
    std::mutex m_mutex;
    bool m_connected = true;
    NetworkNameRows m_rows;
    uint64_t m_version = 1;
    ResultCode m_listResult = ER_Success;
    ResultCode m_membershipResult = ER_Success;
    int m_neighbourRequests = 0;
    int m_membershipUpdates = 0;
    int m_listCalls = 0;
};

}  // namespace vesku::test
