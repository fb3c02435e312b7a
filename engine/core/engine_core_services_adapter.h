// CFSEngineCoreServices: the engine core as the layers below see it (IFSEngineCoreServices,
// engine/state/engine_core_services.h), one object over the host identity and the share lookups.
// CFSApplication installs it before the state database opens and before the first storage call, and it
// stays for the process: a reload of the identity changes what it answers, not the object.
//
// Threads: any thread; every answer comes from a snapshot of the identity or from the share lookup's
// own locking.
#pragma once

#include <atomic>

#include "engine/core/host_identity.h"
#include "engine/state/engine_core_services.h"

// The share lookups the layers below need: what the share collection answers.
class IFSShareLookup {
public:
    virtual ~IFSShareLookup() = default;
    // The share's local folder when it is joined here (state 2 or 3).
    virtual bool GetShareFolder(uint64_t shareId, TJUXStringW& folder) = 0;
    // The share's database numbers; false for a share the collection does not hold.
    virtual bool LookupShare(uint64_t shareId, FSShareDatabaseIds* ids) = 0;
};

class CFSEngineCoreServices : public IFSEngineCoreServices {
public:
    // Neither is owned; either may be null until it exists (the answers are "unknown" until then).
    CFSEngineCoreServices(HostIdentity* identity, IFSShareLookup* shares);

    void SetIdentity(HostIdentity* identity) { m_identity.store(identity, std::memory_order_release); }
    void SetShareLookup(IFSShareLookup* shares) { m_shares.store(shares, std::memory_order_release); }

    bool GetShareFolder(uint64_t shareId, TJUXStringW& folder) override;
    bool LookupShare(uint64_t shareId, FSShareDatabaseIds* ids) override;
    TJUXStringA GetWebSiteAddress() override;
    TJUXStringW GetDatabaseFilePath() override;
    CJUXSetting* GetSettingsRoot() override;
    int64_t GetHostId() override;
    bool GetAuthCode(TJUXSecureStringA& authCode) override;
    std::shared_ptr<const CJUXRSA> GetHostKeyPair() override;
    bool generateKeyPair() override;
    bool removeCertificate(const WCHAR* settingName) override;
    bool removeCertificates() override;
    bool storeRegistration(const TJUXStringA& email, int64_t hostId, const TJUXSecureStringA& authCode) override;

private:
    // The identity's current snapshot, or an empty record without an identity.
    std::shared_ptr<const HostIdentityData> Snapshot();

    std::atomic<HostIdentity*> m_identity;
    std::atomic<IFSShareLookup*> m_shares;
};
