// The first run's window: the login-service dialog when the embedded browser is there (its program is
// found and answers), else the main window, whose setup pages sign the user in without a browser.
#pragma once

#include <functional>

class SyncUIApp;

// What SyncUIApp runs on a first run when no other first-run window was given.
std::function<void(SyncUIApp&)> MakeLoginServiceFirstRunWindow();
