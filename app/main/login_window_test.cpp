/*
 * Drives the real settings dialog through the login host and checks what the proxy preparation
 * reads afterwards. The fixture points the home and XDG folders at a temporary directory and runs
 * the application with its outside effects replaced. The test body runs as the first-run window:
 * it stores a script, arms a timer and enters the modal loop, whose first timer message runs the
 * script against the open dialog.
 */
#include "app/main/login_window.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app/main/application.h"
#include "app/shell/app_settings.h"
#include "app/shell/test_engine.h"
#include "app/windows/login/browser_panel.h"
#include "platform/gui/controls/standard_controls.h"
#include "platform/registry/registry.h"
#include "runtime/settings/settings.h"
#include "tests/support/environment_guard.h"
#include "tests/support/temp_dir.h"

namespace {

using vesku::app::CSettingsDialog;

// What the script does inside the running settings dialog, once its loop runs.
std::function<void()>& PendingScript() {
    // Kept in a static because the timer callback has no parameter that could carry the script.
    static std::function<void()> script;
    return script;
}

// A timer repeats until killed, so it is killed first. The exchange empties the slot before the
// script runs, so the script cannot run twice, even if it pumps messages itself.
void RunPendingScript(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    if (auto script = std::exchange(PendingScript(), nullptr)) script();
}

// Sends the parent the notification a real press would cause. SendMessageW returns after it was
// handled, so the next script step sees its effect.
void Click(HWND button) {
    SendMessageW(GetParent(button), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED),
                 reinterpret_cast<LPARAM>(button));
}

// A first run in a scratch home whose first-run window is `window`; the real skin and catalogue.
class LoginServiceHostTest : public ::testing::Test {
protected:
    LoginServiceHostTest()
        : env_({{"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                {"XDG_DATA_HOME", (home_.path() / "data").string()},
                {"HOME", home_.path().string()}}) {}
    // This body runs before the members are destroyed, so the settings and registry hives are let
    // go while the environment and the temporary folder still exist.
    ~LoginServiceHostTest() override {
        JUXSetAppSettings(nullptr);
        vesku::platform::CloseRegistryHives();
    }

    void RunFirstRun(std::function<void(SyncUIApp&)> window) {
        SyncUIAppSeams seams;
        seams.engine = vesku::test::FakeHostedEngine::Factory(std::make_shared<vesku::test::FakeEngineJournal>());
        // Reporting no installed client is what makes Run take the first-run path and call the
        // given window.
        seams.isInstalled = [] { return false; };
        seams.instances = [](HWND) { return std::vector<OtherInstance>(); };
        // Does nothing, so that an exit request cannot end the test process.
        seams.exitProcess = [](int) {};
        seams.spawn = [](const std::u16string&, const std::u16string&) {};
        seams.startWebCalls = [](const TJUXStringA&) {};
        seams.stopWebCalls = [](DWORD) -> DWORD { return WAIT_OBJECT_0; };
        seams.postWebCall = [](const HTTPSParams&) {};
        seams.openUrl = [](const TJUXStringW&) {};
        seams.firstRunWindow = std::move(window);
        SyncUIApp app(std::move(seams));
        app.Run(nullptr, u"");
    }

    // Must stay declared before env_, whose initializer reads its path; it is also removed after
    // the environment was restored.
    vesku::test::TempDir home_;
    vesku::test::EnvironmentGuard env_;
};

// Confirmed with a manual proxy, the settings are stored, and the proxy preparation the login dialog starts
// again afterwards reads them; cancelled, nothing changes.
TEST_F(LoginServiceHostTest, SettingsConfirmedInTheSettingsDialogAreSavedAndPrepareTheProxy) {
    struct Row {
        const char* what;
        bool confirm;
        int32_t mode;
        std::string host;
        uint16_t port;
    };
    // For "cancel" the mode, host and port are placeholders: the mode is compared with the one
    // read before the dialog, the other two not at all.
    const Row rows[] = {{"ok", true, 2, "proxy.test", 3128}, {"cancel", false, -1, "", 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        int32_t before = -1;
        // Neither 0 nor -1, so a dialog that never ran fails the check in both rows.
        int result = -2;
        vesku::app::ProxyPreparationConfig prepared;
        RunFirstRun([&](SyncUIApp& app) {
            TJUXStringW server;
            int32_t port = 0;
            // Read anew for each row, since both rows share one home and the second starts from
            // what the first stored.
            before = ReadProxyServer(&server, &port);
            const auto host = MakeLoginServiceHost(app, [&](CSettingsDialog& dialog) {
                PendingScript() = [&] {
                    if (!row.confirm) {
                        dialog.Close();
                        return;
                    }
                    Click(dialog.ProxyRadio(2));
                    dialog.Server().SetText(u"proxy.test");
                    dialog.Port().SetText(u"3128");
                    Click(dialog.OkButton());
                };
                // Armed before RunModal but delivered only by a message loop, so the script finds
                // the dialog running. With no window the system picks the timer's id and hands it
                // to the callback.
                SetTimer(nullptr, 0, 0, &RunPendingScript);
                result = dialog.RunModal(nullptr, SW_SHOW);
                return result;
            });
            host->RunSettings();
            prepared = host->PreparationHost()->ReadConfig();
        });
        EXPECT_EQ(row.confirm ? 0 : -1, result);
        EXPECT_EQ(row.confirm ? row.mode : before, prepared.mode);
        if (row.confirm) {
            EXPECT_EQ(row.host, prepared.host);
            EXPECT_EQ(row.port, prepared.port);
        }
        // Drops the loaded state, so the next row's application reads its settings from the files
        // again.
        JUXSetAppSettings(nullptr);
        vesku::platform::CloseRegistryHives();
    }
}

}  // namespace
