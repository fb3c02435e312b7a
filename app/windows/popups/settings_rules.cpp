/*
 * Works on plain values and keeps no state between calls, so the rules can be tested without a
 * window. The dialog's controls go in as a value struct, and the record or the label text comes
 * out.
 */
#include "app/windows/popups/settings_rules.h"

#include "app/shell/ui_utilities.h"
#include "runtime/text/encoding.h"
#include "runtime/text/messages.h"

namespace {

constexpr uint32_t kTextWaitingForAccount = 44;
constexpr int32_t kAccountChars = 34;

}  // namespace

ProxyFieldsEnabled ProxyEnabling(int32_t mode, bool needsPassword) {
    ProxyFieldsEnabled enabled;
    enabled.passwordBox = mode != 0;
    enabled.server = enabled.port = mode == 2;
    enabled.user = enabled.password = mode != 0 && needsPassword;
    return enabled;
}

void ReadSettingsControls(const SettingsControlValues& values, SettingsRecord* record) {
    record->autostart = values.autostart;
    record->needsPassword = values.needsPassword;
    record->proxyServer = values.server;
    record->proxyPort = values.portText.IsEmpty() ? 0 : JUXParseIntW(values.portText.CStr());
    // Text still standing in the user and password fields is dropped when the box is clear.
    if (values.needsPassword) {
        record->userName = values.user;
        record->password = values.password;
    } else {
        record->userName = TJUXStringW();
        record->password = TJUXSecureStringW();
    }
    record->notification = 0;
    for (int32_t i = 0; i < 3; ++i) {
        if (values.notificationRadio[i]) {
            record->notification = i;
            break;
        }
    }
    record->proxyMode = 1;
    for (int32_t i = 0; i < 3; ++i) {
        if (values.proxyRadio[i]) {
            record->proxyMode = i;
            break;
        }
    }
    // Runs after the radio buttons and the port are read, so only the mode changes: no server with
    // port "8080" gives mode 1 and port 8080.
    if (record->proxyMode == 2 && (values.server.IsEmpty() || values.portText.IsEmpty())) record->proxyMode = 1;
}

TJUXStringW AccountDisplayText(const TJUXStringW& account, bool* shortened) {
    *shortened = false;
    if (account.IsEmpty()) return JUXLoadMessage(kTextWaitingForAccount);
    // Shortens a copy; the caller's account stays whole for the tooltip.
    TJUXStringW text = account;
    *shortened = ShortenText(&text, kAccountChars, true);
    return text;
}
