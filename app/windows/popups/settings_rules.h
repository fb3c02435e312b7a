// What the settings dialog decides without a window: which proxy fields are enabled, how the controls'
// values become a settings record, and how the account is shown.
#pragma once

#include <cstdint>

#include "app/shell/app_settings.h"
#include "runtime/text/ref_string.h"

// The proxy page's enabled fields for a proxy mode (0 none, 1 automatic, 2 manual) and the state of the
// "proxy server requires a password" box.
struct ProxyFieldsEnabled {
    bool passwordBox = false;
    bool server = false;
    bool port = false;
    bool user = false;
    bool password = false;
    bool operator==(const ProxyFieldsEnabled&) const = default;
};
ProxyFieldsEnabled ProxyEnabling(int32_t mode, bool needsPassword);

// The values the controls hold when the user confirms.
struct SettingsControlValues {
    bool autostart = false;
    bool needsPassword = false;
    TJUXStringW server;
    TJUXStringW portText;
    TJUXStringW user;
    TJUXSecureStringW password;
    bool notificationRadio[3] = {};
    bool proxyRadio[3] = {};
};
// Reads the controls into the record (the account is kept). No notification radio gives 0, no proxy radio
// 1; a manual proxy without server or port text is stored as automatic (the typed port is kept); without
// "needs password" the user name and the password are emptied. Never fails.
void ReadSettingsControls(const SettingsControlValues& values, SettingsRecord* record);

// The account as the general page shows it: cut to 34 characters ("..." at the end), *shortened set when
// cut; an empty account shows "Waiting to be linked to an account".
TJUXStringW AccountDisplayText(const TJUXStringW& account, bool* shortened);
