// SyncUIApp's status services: the tray state of each second, the one-second tick, the joined shares, and the
// two questions the windows and the share model ask about the connection.
#include "app/main/app_log.h"
#include "app/main/application.h"
#include "app/shell/data_provider.h"
#include "app/shell/install_state.h"
#include "platform/gui/window/input.h"
#include "platform/time/clock.h"

namespace {

// Tray states (the tray icon's table).
constexpr int kTrayIdle = 0;
constexpr int kTrayStarting = 1;
constexpr int kTrayDisconnected = 2;
constexpr int kTraySyncing = 4;
constexpr int kTrayExiting = 5;
constexpr int kTrayPaused = 6;

// The cached high-security password is forgotten after this long without user input.
constexpr uint64_t kPasswordIdleSeconds = 300;

bool NetworkReady(uint32_t state) { return state != ENGINE_STARTING && state != ENGINE_WAITING_FOR_NETWORK; }

}  // namespace

bool SyncUIApp::IsSyncBlocked(bool* gatewayAuthFailed) {
    if (gatewayAuthFailed != nullptr) *gatewayAuthFailed = m_gatewayAuthFailed.load();
    IFSGUI* gui = GetAppGUIInterface();
    if (gui == nullptr) return false;
    const EngineStatus status = gui->GetEngineStatus();
    return (DataProvider::Instance()->IsConnected() && NetworkReady(status.state)) || gui->IsPaused();
}

bool SyncUIApp::IsEngineNetworkReady() {
    IFSGUI* gui = GetAppGUIInterface();
    if (gui == nullptr) return false;
    return NetworkReady(gui->GetEngineStatus().state);
}

void SyncUIApp::SetTrayState(int state) {
    // Each change is logged too: the log is where a person (and the end-to-end tests) sees the icon's states.
    if (m_trayState.exchange(state) != state && !m_seams.setTrayState) AppLog(JUX_LOG_INFO, u"Tray state %d", state);
    if (m_seams.setTrayState) {
        m_seams.setTrayState(state);
    } else if (m_trayHandler) {
        CTrayIconHandler::Instance().SetState(state);
    }
}

void SyncUIApp::UpdateStatus() {
    IFSGUI* gui = GetAppGUIInterface();
    if (gui == nullptr) return;
    // 1
    const EngineStatus status = gui->GetEngineStatus();
    DataProvider* provider = DataProvider::Instance();
    QuotaInfo quota;
    provider->GetQuotaInfo(quota);
    const bool syncing = provider->AnySyncing();
    bool gatewayAuthFailed = false;
    const bool blocked = IsSyncBlocked(&gatewayAuthFailed);
    // 2
    int state = kTrayIdle;
    if (m_exiting.load()) {
        state = kTrayExiting;
    } else if (gui->IsPaused()) {
        state = kTrayPaused;
    } else if (!NetworkReady(status.state)) {
        state = kTrayStarting;
    } else if (!blocked) {
        provider->CloseAllPopups();
        state = kTrayDisconnected;
    } else if (syncing) {
        state = kTraySyncing;
    }
    SetTrayState(state);
    // 3: the share list page's storage bar comes with the main window.
    // 4: once; the exit it asks for may take more than a tick to close the main window.
    if (gatewayAuthFailed && !m_reinstallStarted) {
        m_reinstallStarted = true;
        if (HasMainWindow()) SendMessageW(GetMainWindow(), kMessageGatewayAuthFailed, 0, 0);
        AppLogText(JUX_LOG_ERROR,
                   u"Gateway authentication failed. Deleting registry settings and proceeding with installation.");
        DeleteRegistrySettings(false);
        SetRelaunchOnExit(true, false);
        RequestExit(false);
    }
}

void SyncUIApp::OnTimer() {
    // An uninstall thread ends without its report when no engine object could be made (no registration
    // interface): "-u" ends anyway.
    if (m_uninstallStarted && WaitForSetupThread(0) && HasMainWindow())
        PostMessageW(GetMainWindow(), kMessageUninstallFinished, 0, 0);
    // 1: the UI thread is the only one that takes shares out of the map, so the pointers hold here.
    std::vector<CVesku*> veskus;
    DataProvider::Instance()->GetVeskus(veskus);
    for (CVesku* vesku : veskus) vesku->UpdateSyncIndicator();
    // 2
    if (m_publicLinksPending) {
        m_publicLinksPending = false;
        HTTPS_GetNetworksWithPublicLinkParams request;
        request.requester = GetMainWindow();
        PostWebCall(request);
    }
    // 3
    LASTINPUTINFO input{sizeof input, 0};
    if (GetLastInputInfo(&input)) {
        const uint32_t idleMs = static_cast<uint32_t>(GetTickCount64()) - input.dwTime;
        if (idleMs / 1000 > kPasswordIdleSeconds) ClearCachedHighSecurityPassword();
    }
}

void SyncUIApp::CollectJoinedShares(std::vector<JoinedShare>* shares) {
    std::vector<ShareInfo> infos;
    DataProvider::Instance()->GetShareInfos(infos);
    for (const ShareInfo& share : infos) {
        if (share.IsJoinedLocally()) shares->push_back({share.Name, share.GetPath(), share.ShareId});
    }
}

void SyncUIApp::PostWebCall(const HTTPSParams& request) {
    if (m_seams.postWebCall) {
        m_seams.postWebCall(request);
    } else {
        m_webCalls->Post(&request);
    }
}
