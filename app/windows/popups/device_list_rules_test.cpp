/*
 * Checks the panel's rules on plain values, with no window and no engine. Tables run the computer
 * filter together with the list height, and the button decision; single cases cover the online
 * flag and the cutting of this computer's name.
 */
#include "app/windows/popups/device_list_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/state/share_info.h"

namespace {

// Stands for this computer. The other records use different ids, which is why the longer tables go
// from 4 to 6.
constexpr uint64_t kHost = 5;

TJUXStringW W(const std::string& text) { return TJUXStringW::FromUtf8(text.c_str()); }
std::string U(const TJUXStringW& text) { return TJUXStringA::ConvertWideUtf8(text).CStr(); }

ShareClientInfo Client(uint64_t id, const char* name, bool member, bool own, bool online = true) {
    ShareClientInfo client;
    client.ClientId = id;
    client.ClientName = W(name);
    client.IsMember = member;
    client.IsOwn = own;
    client.IsOnline = online;
    return client;
}

TEST(DeviceListRules, FilterAndHeightTable) {
    const struct {
        const char* label;
        std::vector<ShareClientInfo> clients;
        std::vector<std::string> rows;
        int32_t height;
    } cases[] = {
        {"none", {}, {}, 84},
        {"only this computer", {Client(kHost, "here", true, true)}, {}, 84},
        {"non-member and foreign computer left out",
         {Client(1, "away", false, true), Client(2, "friend", true, false), Client(3, "laptop", true, true)},
         {"laptop"},
         126},
        {"two",
         {Client(1, "a", true, true), Client(kHost, "here", true, true), Client(2, "b", true, true)},
         {"a", "b"},
         168},
        {"four",
         {Client(1, "a", true, true), Client(2, "b", true, true), Client(3, "c", true, true),
          Client(4, "d", true, true)},
         {"a", "b", "c", "d"},
         210},
        {"six",
         {Client(1, "a", true, true), Client(2, "b", true, true), Client(3, "c", true, true),
          Client(4, "d", true, true), Client(6, "e", true, true), Client(7, "f", true, true)},
         {"a", "b", "c", "d", "e", "f"},
         210},
    };
    // Names are compared as a sequence, so the order received is checked along with the filter.
    // The height follows from the filtered count: two rows beside this computer give 42 * 4 = 168,
    // not 210.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> names;
        for (const DeviceNamePair& row : DeviceRows(c.clients, kHost)) names.push_back(U(row.name));
        EXPECT_EQ(c.rows, names);
        EXPECT_EQ(c.height, DeviceListMaxHeight(ListedComputers(c.clients, kHost).size()));
    }
}

TEST(DeviceListRules, RowsCarryTheOnlineState) {
    const std::vector<DeviceNamePair> rows =
        DeviceRows({Client(1, "on", true, true, true), Client(2, "off", true, true, false)}, kHost);
    ASSERT_EQ(2u, rows.size());
    EXPECT_TRUE(rows[0].online);
    EXPECT_FALSE(rows[1].online);
    // DeviceRows fills name, status and online only, so joined keeps its default.
    EXPECT_FALSE(rows[0].joined);
}

TEST(DeviceListRules, HeadNameIsThisComputersCut) {
    TJUXStringW name(u"kept");
    EXPECT_FALSE(ThisComputerName({Client(1, "other", true, true)}, kHost, &name));
    // Without a record of this computer the caller's text must survive, so a panel can keep the
    // name it has.
    EXPECT_EQ("kept", U(name));
    const std::string forty(40, 'n');
    // The record is found although it is not a member. Forty characters become 32 plus three dots,
    // 35 in all.
    EXPECT_TRUE(
        ThisComputerName({Client(1, "other", true, true), Client(kHost, forty.c_str(), false, true)}, kHost, &name));
    EXPECT_EQ(std::string(32, 'n') + "...", U(name));
    // Exactly 35 characters is the longest name that stays whole.
    EXPECT_TRUE(ThisComputerName({Client(kHost, std::string(35, 'm').c_str(), true, true)}, kHost, &name));
    EXPECT_EQ(std::string(35, 'm'), U(name));
}

TEST(DeviceListRules, StartStopButtonTable) {
    const struct {
        bool busy;
        bool joined;
        int32_t state;
        DeviceButtonAction action;
    } rows[] = {
        {true, true, kShareSyncing, DeviceButtonAction::kNone},
        {true, false, kShareJoinable, DeviceButtonAction::kNone},
        {false, true, kShareSyncing, DeviceButtonAction::kLeave},
        {false, false, kShareJoinable, DeviceButtonAction::kStartJoin},
        {false, false, kShareInvalid, DeviceButtonAction::kNone},
        {false, false, kShareDeleted, DeviceButtonAction::kNone},
    };
    // The first two rows show that busy wins over both other inputs. The last two show that a
    // share that is neither joined nor joinable offers nothing to start. The streamed values
    // identify a failing row.
    for (const auto& row : rows) {
        EXPECT_EQ(row.action, DeviceButtonPressed(row.busy, row.joined, row.state))
            << row.busy << row.joined << row.state;
    }
}

}  // namespace
