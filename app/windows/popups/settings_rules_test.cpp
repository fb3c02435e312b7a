/*
 * Checks the settings rules by tables, with no window or message loop. Each row gives the input
 * and the full expected outcome, so a new rule means a new row. The cases cover every proxy mode
 * with the box clear and ticked, the fallbacks for missing radio buttons and texts, and both sides
 * of the account limit.
 */
#include "app/windows/popups/settings_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TJUXStringW W(const std::string& text) { return TJUXStringW::FromUtf8(text.c_str()); }
std::string U(const TJUXStringW& text) { return TJUXStringA::ConvertWideUtf8(text).CStr(); }

// The five expected values stand in the struct's order: password box, server, port, user,
// password.
TEST(SettingsRules, ProxyEnablingPerModeAndBox) {
    const struct {
        int32_t mode;
        bool ticked;
        ProxyFieldsEnabled enabled;
    } rows[] = {
        {0, false, {false, false, false, false, false}}, {0, true, {false, false, false, false, false}},
        {1, false, {true, false, false, false, false}},  {1, true, {true, false, false, true, true}},
        {2, false, {true, true, true, false, false}},    {2, true, {true, true, true, true, true}},
    };
    for (const auto& row : rows) EXPECT_EQ(row.enabled, ProxyEnabling(row.mode, row.ticked)) << row.mode << row.ticked;
}

TEST(SettingsRules, ControlsToRecordTable) {
    // Has to come before the table, whose rows already build secure password strings.
    CJUXLockedHeap::Init();  // secrets live in the locked heap, which the application makes at start
    struct Row {
        const char* label;
        SettingsControlValues values;
        int32_t notification;
        int32_t mode;
        int32_t port;
        std::string user;
        std::string password;
    };
    auto values = [](int notification, int proxy, const char* server, const char* port, bool needs) {
        SettingsControlValues v;
        // -1 leaves the whole group clear, which reaches the defaults. User and password are
        // always filled in, so an empty result can only come from the box being clear.
        if (notification >= 0) v.notificationRadio[notification] = true;
        if (proxy >= 0) v.proxyRadio[proxy] = true;
        v.server = W(server);
        v.portText = W(port);
        v.needsPassword = needs;
        v.user = W("ann");
        v.password = TJUXSecureStringW(u"pw");
        return v;
    };
    const Row rows[] = {
        {"manual with server and port", values(2, 2, "proxy.test", "8080", true), 2, 2, 8080, "ann", "pw"},
        {"manual with an empty server keeps the port", values(1, 2, "", "8080", true), 1, 1, 8080, "ann", "pw"},
        {"manual with an empty port", values(0, 2, "proxy.test", "", true), 0, 1, 0, "ann", "pw"},
        {"no password needed empties user and password", values(0, 0, "", "", false), 0, 0, 0, "", ""},
        {"no radio: notification 0, proxy 1", values(-1, -1, "", "", true), 0, 1, 0, "ann", "pw"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        SettingsRecord record;
        // Set beforehand to show that reading the controls leaves the account alone.
        record.account = W("kept@example.com");
        ReadSettingsControls(row.values, &record);
        EXPECT_EQ(row.notification, record.notification);
        EXPECT_EQ(row.mode, record.proxyMode);
        EXPECT_EQ(row.port, record.proxyPort);
        EXPECT_EQ(row.user, U(record.userName));
        // The secure string is copied into an ordinary one, by pointer and length, so that it can
        // be compared as UTF-8.
        EXPECT_EQ(row.password, U(TJUXStringW(record.password.CStr(), record.password.GetLength())));
        EXPECT_EQ("kept@example.com", U(record.account));
    }
}

// The second call reuses the flag that the first left true, so it also shows that the flag is
// cleared for an account of exactly 34.
TEST(SettingsRules, AccountIsCutAt34) {
    bool shortened = false;
    EXPECT_EQ(std::string(31, 'a') + "...", U(AccountDisplayText(W(std::string(40, 'a')), &shortened)));
    EXPECT_TRUE(shortened);
    EXPECT_EQ(std::string(34, 'a'), U(AccountDisplayText(W(std::string(34, 'a')), &shortened)));
    EXPECT_FALSE(shortened);
}

}  // namespace
