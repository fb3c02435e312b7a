#include "engine/core/engine_core_services_adapter.h"

CFSEngineCoreServices::CFSEngineCoreServices(HostIdentity* identity, IFSShareLookup* shares)
    : m_identity(identity), m_shares(shares) {}

bool CFSEngineCoreServices::GetShareFolder(uint64_t shareId, TJUXStringW& folder) {
    IFSShareLookup* shares = m_shares.load(std::memory_order_acquire);
    return shares != nullptr && shares->GetShareFolder(shareId, folder);
}

bool CFSEngineCoreServices::LookupShare(uint64_t shareId, FSShareDatabaseIds* ids) {
    IFSShareLookup* shares = m_shares.load(std::memory_order_acquire);
    return shares != nullptr && shares->LookupShare(shareId, ids);
}

TJUXStringA CFSEngineCoreServices::GetWebSiteAddress() { return m_identity->snapshot()->WebSiteURL; }
TJUXStringW CFSEngineCoreServices::GetDatabaseFilePath() { return m_identity->snapshot()->DatabaseFile; }
CJUXSetting* CFSEngineCoreServices::GetSettingsRoot() { return m_identity->settingsRoot(); }
int64_t CFSEngineCoreServices::GetHostId() { return m_identity->snapshot()->HostID; }

bool CFSEngineCoreServices::GetAuthCode(TJUXSecureStringA& authCode) {
    std::shared_ptr<const HostIdentityData> data = m_identity->snapshot();
    if (data->AuthCode.IsEmpty()) return false;
    authCode = data->AuthCode;
    return true;
}

std::shared_ptr<const CJUXRSA> CFSEngineCoreServices::GetHostKeyPair() { return m_identity->snapshot()->keyPair; }
bool CFSEngineCoreServices::generateKeyPair() { return m_identity->generateKeyPair(); }
bool CFSEngineCoreServices::removeCertificate(const WCHAR* settingName) {
    return m_identity->removeCertificate(settingName);
}
bool CFSEngineCoreServices::removeCertificates() { return m_identity->removeCertificates(); }
bool CFSEngineCoreServices::storeRegistration(const TJUXStringA& email, int64_t hostId,
                                              const TJUXSecureStringA& authCode) {
    return m_identity->storeRegistration(email, hostId, authCode);
}
