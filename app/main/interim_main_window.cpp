#include "app/main/interim_main_window.h"

#include "app/main/app_log.h"
#include "app/main/application.h"
#include "app/shell/vesku.h"
#include "engine/framework/managed_thread.h"
#include "platform/gui/shell/session_end.h"
#include "setup/installer/setup_threads.h"

namespace {

constexpr char16_t kClassName[] = u"VeskuInterimMainWindow";
constexpr UINT_PTR kPumpTimer = 1;
constexpr UINT kPumpIntervalMs = 1000;
// Set once "-u" started the uninstall thread (the window lives on the main thread only).
bool uninstalling = false;

// The application object while its interim main window runs (main thread only).
SyncUIApp* g_app = nullptr;

LRESULT Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_TIMER:
            if (wParam != kPumpTimer) return 0;
            MainThread::getInstance().processPending(false);
            if (g_app != nullptr) {
                g_app->UpdateStatus();
                g_app->OnTimer();
            }
            // An uninstall thread ends without its report when no engine object could be made (no registration
            // interface): "-u" ends anyway.
            if (uninstalling && SyncUIApp::WaitForSetupThread(0)) DestroyWindow(window);
            return 0;
        case kMessageSyncIndicator:
            delete reinterpret_cast<ShareIdRecord*>(lParam);
            return 0;
        case kEngineCallResultMessage: {
            auto* packet = reinterpret_cast<COMResultPacket*>(lParam);
            if (packet != nullptr) {
                AppLog(JUX_LOG_INFO, u"Engine call %d answered %d", packet->code, packet->result);
                delete packet;
            }
            return 0;
        }
        // Notices go to the tray. Until the real main window exists, nobody is asked anything: the proxy's
        // question is answered unanswered, the high-security prompt leaves its record refused.
        case kMessageTrayNotification:
            if (auto* notice = reinterpret_cast<TrayNotificationRecord*>(lParam)) {
                CTrayIconHandler::Instance().ShowNotification(*notice);
                delete notice;
            }
            return 0;
        case kMessageProxyCredentials:
            if (auto* request = reinterpret_cast<ProxyCredentialsRequest*>(lParam)) request->answeredEvent.Set();
            return 0;
        case kMessageHighSecurityPassword:
            return 0;
        case kMessageShareValues:
            delete reinterpret_cast<ShareValueList*>(lParam);
            return 0;
        case kUninstallFinishedMessage:
            // The uninstallation ("-u") is done: the program ends, and the clean-up program removes its folder.
            DestroyWindow(window);
            return 0;
        case kInstanceMessage:
            if (wParam == kInstanceExit) DestroyWindow(window);
            return 0;
        case WM_CLOSE:
        case WM_ENDSESSION:
            DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            // Its end may come inside a sent message (the session's end): the loop must still wake.
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}

}  // namespace

void RunInterimMainWindow(SyncUIApp& app, int /*show*/) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &Procedure;
    windowClass.lpszClassName = kClassName;
    RegisterClassExW(&windowClass);
    const HWND window =
        CreateWindowExW(0, kClassName, u"Vesku", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (window == nullptr) return;
    // SIGTERM (a logout, a service manager, `kill`) ends the session of this thread's windows.
    vesku::platform::gui::WatchSessionEnd();
    app.SetMainWindowHandle(window);
    g_app = &app;
    SetTimer(window, kPumpTimer, kPumpIntervalMs, nullptr);
    app.ShowStartPage();
    // "-u": the uninstall page comes with the real window; this one starts the uninstallation at once.
    if (app.uninstall()) {
        app.StartUninstall();
        uninstalling = true;
    }
    MSG message;
    while (IsWindow(window) && GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    g_app = nullptr;
    app.SetMainWindowHandle(nullptr);
    UnregisterClassW(kClassName, nullptr);
}
