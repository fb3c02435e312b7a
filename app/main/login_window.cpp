/*
 * Joins the login-service dialog to the application object through a host that mostly forwards
 * calls to it. The host also runs the settings and proxy dialogs itself and owns the proxy
 * preparation. The first-run function picks the way in: without a browser it runs the main dialog,
 * otherwise it builds a host and runs the login dialog on top of it. The host keeps a reference to
 * the application, so the application must outlive it.
 */
#include "app/main/login_window.h"

#include "app/main/application.h"
#include "app/shell/app_settings.h"
#include "app/shell/engine_call.h"
#include "app/windows/login/login_dialog.h"
#include "app/windows/popups/proxy_popup.h"
#include "app/windows/popups/settings_dialog.h"
#include "platform/gui/browser/browser.h"
#include "platform/shell/shell_execute.h"
#include "runtime/log/logger.h"
#include "setup/installer/setup_threads.h"

namespace {

using vesku::app::CCommonLoginServiceDialog;
using vesku::app::ILoginServiceHost;
using vesku::app::IProxyPreparationHost;

// The dialog's view of the application object.
class LoginServiceHost : public ILoginServiceHost {
public:
    LoginServiceHost(SyncUIApp& app, RunSettingsDialog runSettings)
        : m_app(app),
          m_runSettings(std::move(runSettings)),
          m_preparation(vesku::app::MakeDefaultProxyPreparationHost()) {}

    IFSRegistration* Registration() override { return GetAppRegistrationInterface(); }
    TJUXStringW Account() override { return m_app.accountFromExeName(); }
    TJUXStringW ClsBaseUrl() override { return GetClsBaseUrl(); }
    // Writes *value only when the debug string could be read; on false the caller's text stays as
    // it was.
    bool ForceFail(std::string* value) override {
        TJUXStringW text;
        if (!ReadRegistryString(500, kAppDebugSubKey, u"CLSForceFail", &text)) return false;
        *value = TJUXStringA::ConvertWideUtf8(text).CStr();
        return true;
    }
    void StartInstallWithAuthCode(const TJUXStringW& email) override { m_app.StartInstallWithAuthCode(email); }
    bool IsInstallRunning() override { return SyncUIApp::setupContext().installRunning.load(); }
    bool IsInstalled() override { return SyncUIApp::setupContext().installed.load(); }
    bool HasMainWindow() override { return m_app.HasMainWindow(); }
    void SetRelaunchOnExit(bool arm, bool hidden) override { m_app.SetRelaunchOnExit(arm, hidden); }
    void RequestExit(bool stopNow) override { m_app.RequestExit(stopNow); }
    void SetFirstRunWindow(HWND window) override { m_app.SetFirstRunWindowHandle(window); }
    void RunSettings() override {
        // The dialog starts from the stored settings, so fields the user leaves alone keep their
        // values when the whole record is applied.
        SettingsRecord record;
        LoadSettings(&record);
        vesku::app::CSettingsDialog settings(record, true);
        // The dialog ends with 0 when confirmed (its ok button's id is not its result).
        const int result = m_runSettings ? m_runSettings(settings) : settings.RunModal(nullptr, SW_SHOW);
        // Any result but 0 drops the edited record, and the stored settings stay as they were.
        if (result == 0) m_app.ApplySettings(settings.Record());
    }
    // The popup lives on this call's stack. m_popup points to it only while RunModal runs, which
    // is when CloseProxyPopup can be reached from the popup's message loop. It is cleared before
    // the popup goes, so a later close does nothing.
    void RunProxyPopup(ProxyCredentialsRequest* request) override {
        vesku::app::CProxyConfigDialog popup(request, true);
        m_popup = &popup;
        popup.RunModal(nullptr, SW_SHOW);
        m_popup = nullptr;
    }
    void CloseProxyPopup() override {
        if (m_popup != nullptr) m_popup->Close();
    }
    void OpenUrl(const TJUXStringW& url) override {
        ShellExecuteW(nullptr, u"open", url.CStr(), nullptr, nullptr, SW_SHOW);
    }
    // The host keeps ownership; the pointer is good only as long as the host lives.
    IProxyPreparationHost* PreparationHost() override { return m_preparation.get(); }

private:
    SyncUIApp& m_app;
    RunSettingsDialog m_runSettings;
    std::unique_ptr<IProxyPreparationHost> m_preparation;
    vesku::app::CProxyConfigDialog* m_popup = nullptr;
};

}  // namespace

std::unique_ptr<ILoginServiceHost> MakeLoginServiceHost(SyncUIApp& app, RunSettingsDialog runSettings) {
    return std::make_unique<LoginServiceHost>(app, std::move(runSettings));
}

std::function<void(SyncUIApp&)> MakeLoginServiceFirstRunWindow() {
    return [](SyncUIApp& app) {
        if (!vesku::platform::gui::IsBrowserAvailable()) {
            JUXLogA(JUXMainLogger.load(std::memory_order_acquire), JUX_LOG_INFO, "Quorbel", "Vesku",
                    "CLS: no browser; the setup pages sign in");
            app.RunMainDialog(SW_SHOW);
            // The main dialog's run is over here, so the application must not keep its handle.
            app.SetMainWindowHandle(nullptr);
            return;
        }
        // Declared before the dialog, which gets only a raw pointer to it: locals are destroyed in
        // reverse order, so the host outlives the dialog.
        const std::unique_ptr<ILoginServiceHost> host = MakeLoginServiceHost(app);
        CCommonLoginServiceDialog dialog(host.get());
        dialog.RunModal(nullptr);
    };
}
