// SyncUIApp's status services: the tray state of each second, the one-second tick, the joined shares.
//
// Interim: only the engine's own state is read here until the share model (its connected flag, the shares'
// indicators) is in place; UpdateStatus, OnTimer and CollectJoinedShares come with it.
#include "app/main/application.h"

bool SyncUIApp::IsSyncBlocked(bool* gatewayAuthFailed) {
    if (gatewayAuthFailed != nullptr) *gatewayAuthFailed = m_gatewayAuthFailed.load();
    IFSGUI* gui = GetAppGUIInterface();
    if (gui == nullptr) return false;
    return gui->IsPaused();
}

bool SyncUIApp::IsEngineNetworkReady() {
    IFSGUI* gui = GetAppGUIInterface();
    if (gui == nullptr) return false;
    const EngineStatus status = gui->GetEngineStatus();
    return status.state != ENGINE_STARTING && status.state != ENGINE_WAITING_FOR_NETWORK;
}
