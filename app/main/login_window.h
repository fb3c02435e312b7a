// The first run's window: the login-service dialog when the embedded browser is there (its program is
// found and answers), else the main window, whose setup pages sign the user in without a browser.
#pragma once

#include <functional>
#include <memory>

#include "app/windows/login/login_dialog.h"
#include "app/windows/popups/settings_dialog.h"

class SyncUIApp;

// What SyncUIApp runs on a first run when no other first-run window was given.
std::function<void(SyncUIApp&)> MakeLoginServiceFirstRunWindow();

// How the login-service dialog's host shows the settings dialog: its result, 0 when the user confirmed.
// Unset: modal over the desktop.
using RunSettingsDialog = std::function<int(vesku::app::CSettingsDialog&)>;

// The login-service dialog's view of the application object: the settings the user confirms in the settings
// dialog are saved and applied, so the proxy preparation that follows reads them.
std::unique_ptr<vesku::app::ILoginServiceHost> MakeLoginServiceHost(SyncUIApp& app, RunSettingsDialog runSettings = {});
