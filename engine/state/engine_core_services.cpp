/*
 * Keeps one process-wide pointer to the engine core's services and offers free functions that
 * fetch it and pass a request on. With nothing installed, those functions answer false or an empty
 * string, so callers need no null check of their own.
 */
#include "engine/state/engine_core_services.h"

#include <atomic>

#include "platform/system/version.h"

namespace {
std::atomic<IFSEngineCoreServices*> g_services{nullptr};
}  // namespace

TJUXStringW FSOSVersionText() {
    OSVERSIONINFOW info{};
    // The call checks this size to learn which structure it was given, so it must be set first.
    info.dwOSVersionInfoSize = sizeof(info);
    TJUXStringW text;
    if (!GetVersionExW(&info)) return text;
    // Version 10.0, build 19045, platform 2 gives "10.0.19045 (2) ", with a trailing space. A
    // failed query gives an empty text.
    text.Format(u"%u.%u.%u (%u) ", info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber, info.dwPlatformId);
    return text;
}

// The defaults answer "unknown" or refuse, so an engine core that does not provide a service makes its
// callers fail instead of acting on made-up values.
bool IFSEngineCoreServices::LookupShare(uint64_t, FSShareDatabaseIds*) { return false; }
TJUXStringW IFSEngineCoreServices::GetOSVersionText() { return FSOSVersionText(); }
CJUXSetting* IFSEngineCoreServices::GetSettingsRoot() { return nullptr; }
int64_t IFSEngineCoreServices::GetHostId() { return 0; }
bool IFSEngineCoreServices::GetAuthCode(TJUXSecureStringA&) { return false; }
std::shared_ptr<const CJUXRSA> IFSEngineCoreServices::GetHostKeyPair() { return nullptr; }
bool IFSEngineCoreServices::generateKeyPair() { return false; }
bool IFSEngineCoreServices::removeCertificate(const WCHAR*) { return false; }
bool IFSEngineCoreServices::removeCertificates() {
    // Both removals run before the results are combined; joining the calls with && would skip the
    // second when the first fails.
    bool identity = removeCertificate(u"HRKCertID");
    bool account = removeCertificate(u"rsa_priv_acc_key_CertificateMD5Id");
    return identity && account;
}
bool IFSEngineCoreServices::storeRegistration(const TJUXStringA&, int64_t, const TJUXSecureStringA&) { return false; }

IFSEngineCoreServices* FSGetEngineCoreServices() { return g_services.load(std::memory_order_acquire); }

// Returns the previous pointer so that a caller can put it back. Nothing is deleted here: the
// object stays its owner's and must outlive its use by other threads.
IFSEngineCoreServices* FSSetEngineCoreServices(IFSEngineCoreServices* services) {
    return g_services.exchange(services, std::memory_order_acq_rel);
}

bool FSGetShareFolder(uint64_t shareId, TJUXStringW& folder) {
    // Loaded once, so the null test and the call see the same object even if another thread swaps
    // it.
    IFSEngineCoreServices* services = FSGetEngineCoreServices();
    return services != nullptr && services->GetShareFolder(shareId, folder);
}

TJUXStringA FSGetWebSiteAddress() {
    IFSEngineCoreServices* services = FSGetEngineCoreServices();
    return services == nullptr ? TJUXStringA() : services->GetWebSiteAddress();
}

TJUXStringW FSGetDatabaseFilePath() {
    IFSEngineCoreServices* services = FSGetEngineCoreServices();
    return services == nullptr ? TJUXStringW() : services->GetDatabaseFilePath();
}
