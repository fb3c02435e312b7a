// What the setup threads are asked to do: the install request (a first installation, with an account step or
// after the login service's sign-in) and the uninstall request. The application object fills one and starts the
// thread; the plans (install_plans.h) read them.
#pragma once

#include "platform/base/types.h"
#include "platform/gui/window/window_types.h"
#include "runtime/text/ref_string.h"

struct InstallRequest {
    HINSTANCE instance = nullptr;  // the module whose resources hold the package and the document
    bool login = false;            // true: log in to an existing account; false: register a new one
    bool subscribe = false;        // the register page's check box
    TJUXStringW webServiceUrl;
    TJUXStringW email;  // for the sign-in flow the account text the login service gave
    TJUXSecureStringW password;
    TJUXStringW dataFolder;
    HWND window = nullptr;  // receives the progress and result messages
};

struct UninstallRequest {
    HINSTANCE instance = nullptr;
    TJUXStringW webServiceUrl;
    TJUXSecureStringW authCode;  // "AuthCode" as read when the uninstallation was asked for
    TJUXStringW dataFolder;
    TJUXStringW uninstallLogFolder;  // the Debug value "UninstallLogPath"; empty: no log
    HWND window = nullptr;
};
