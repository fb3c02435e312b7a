/*
 * Checks the list rules by calling them directly, with no window. Ordering, states and removal are
 * tables whose rows carry the input and the expected answer, while names and addresses are checked
 * one by one. Small helpers build entries from UTF-8 text and turn results back, so expectations
 * stay plain strings.
 */
#include "app/windows/popups/invitation_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "app/shell/app_settings.h"

namespace {

TJUXStringW W(const std::string& text) { return TJUXStringW::FromUtf8(text.c_str()); }
// The converted temporary lives until the return value has been copied from its characters.
std::string U(const TJUXStringW& text) { return TJUXStringA::ConvertWideUtf8(text).CStr(); }

InvitationInfo Entry(uint32_t status, const char* email, const char* name = "") {
    InvitationInfo entry;
    entry.Status = status;
    entry.Email = W(email);
    entry.Name = W(name);
    return entry;
}

TEST(InvitationRules, OrderingTable) {
    const struct {
        const char* label;
        std::vector<InvitationInfo> entries;
        std::vector<std::string> order;
        bool anyNotRefused;
    } cases[] = {
        {"empty", {}, {}, false},
        {"owner first, self second, others in order",
         {Entry(6, "bob@x.com"), Entry(1, "ME@Example.com"), Entry(7, "cy@x.com"), Entry(0, "own@x.com")},
         {"own@x.com", "ME@Example.com", "bob@x.com", "cy@x.com"},
         true},
        {"the last of several owners",
         {Entry(0, "first@x.com"), Entry(7, "cy@x.com"), Entry(0, "second@x.com")},
         {"second@x.com", "first@x.com", "cy@x.com"},
         true},
        {"self is the owner: listed once",
         {Entry(7, "cy@x.com"), Entry(0, "me@example.com")},
         {"me@example.com", "cy@x.com"},
         false},
        {"only refused others", {Entry(7, "a@x.com"), Entry(7, "b@x.com")}, {"a@x.com", "b@x.com"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Starting from the opposite of the expected value makes the check fail if the function
        // leaves the flag unwritten.
        bool anyNotRefused = !c.anyNotRefused;
        std::vector<std::string> order;
        for (const InvitationInfo& e : OrderInvitations(c.entries, W("me@example.com"), &anyNotRefused)) {
            order.push_back(U(e.Email));
        }
        EXPECT_EQ(c.order, order);
        EXPECT_EQ(c.anyNotRefused, anyNotRefused);
    }
}

TEST(InvitationRules, StatesTitleAndHeight) {
    const struct {
        uint32_t status;
        const char* text;
        int32_t icon;
    } states[] = {{0, "owner", 1}, {1, " ", 1}, {6, "invitation sent", 0}, {7, "refused", 2}, {3, " ", -1}};
    for (const auto& s : states) {
        EXPECT_EQ(s.text, U(InvitationStatusText(s.status))) << s.status;
        EXPECT_EQ(s.icon, InvitationStatusIcon(s.status)) << s.status;
    }
    EXPECT_EQ(std::string(14, 'a') + "...", U(InvitationTitleName(W(std::string(22, 'a')))));
    // 16 is the longest name kept whole; 17, on the next line, is the shortest one that is cut.
    EXPECT_EQ(std::string(16, 'a'), U(InvitationTitleName(W(std::string(16, 'a')))));
    EXPECT_EQ(std::string(14, 'a') + "...", U(InvitationTitleName(W(std::string(17, 'a')))));
    EXPECT_EQ(0, InvitationListHeight(0));
    EXPECT_EQ(37, InvitationListHeight(1));
    EXPECT_EQ(259, InvitationListHeight(7));
    // Seven entries already reach 7 * 37 = 259, so ten give the same height.
    EXPECT_EQ(259, InvitationListHeight(10));
}

TEST(InvitationRules, RowNames) {
    // The trailing blanks are cut first, then the inner run of blanks, tab and line ends shrinks
    // to one blank.
    EXPECT_EQ("Ann Lee", U(InvitationRowName(Entry(6, "ann@x.com", "Ann \t\r\n Lee  \n"))));
    EXPECT_EQ("ann@x.com", U(InvitationRowName(Entry(6, "ann@x.com", "  \t"))));
    EXPECT_EQ("ann@x.com", U(InvitationRowName(Entry(6, "ann@x.com"))));
    // Only a row showing a name has the address to show in its tooltip.
    EXPECT_TRUE(InvitationRowShowsName(Entry(6, "ann@x.com", "Ann \t\r\n Lee  \n")));
    EXPECT_FALSE(InvitationRowShowsName(Entry(6, "ann@x.com", "  \t")));
    EXPECT_FALSE(InvitationRowShowsName(Entry(6, "ann@x.com")));
}

TEST(InvitationRules, RemoveButtonTable) {
    // The first row can be removed, and the four after it each spoil one condition. The last row
    // repeats the guest case with the record unknown, which alone turns the answer back to true.
    const TJUXStringW me = W("me@example.com");
    const struct {
        const char* label;
        bool hovered;
        InvitationInfo entry;
        bool owns;
        bool known;
        bool removable;
    } rows[] = {
        {"hovered guest, user owns", true, Entry(6, "g@x.com"), true, true, true},
        {"not hovered", false, Entry(6, "g@x.com"), true, true, false},
        {"the owner's entry", true, Entry(0, "o@x.com"), true, true, false},
        {"the user's own entry", true, Entry(1, "ME@example.com"), true, true, false},
        {"user is a guest", true, Entry(6, "g@x.com"), false, true, false},
        {"record unknown: ownership not tested", true, Entry(6, "g@x.com"), false, false, true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.removable, InvitationRemovable(row.hovered, row.entry, me, row.owns, row.known)) << row.label;
    }
}

TEST(InvitationRules, InviteNeedsAValidAddressAndTheOutOfInvitationsTextNamesTheSite) {
    EXPECT_FALSE(InviteEnabled(W("")));
    // This address is not empty, so it is the validity test that refuses it.
    EXPECT_FALSE(InviteEnabled(W("ann@")));
    EXPECT_TRUE(InviteEnabled(W("ann@example.com")));
    const std::string text = U(OutOfInvitationsText());
    EXPECT_EQ(0u,
              text.find("You've run out of invitations, but your friends can always ask to join the Vesku beta at "));
    // The last match starts exactly one site name before the end, so nothing follows the name.
    EXPECT_EQ(text.size() - U(GetProductSiteUrl()).size(), text.rfind(U(GetProductSiteUrl())));
}

}  // namespace
