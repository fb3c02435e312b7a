/*
 * Checks the value behaviour of a share record and an invitation record: defaults, log line,
 * equality, copying, key replacement and browse address. Several cases start from one filled
 * sample record, change it and compare fields or narrowed text. Cases hand no records to each
 * other, and the one that needs a web-site address keeps a fake engine core as a local for its own
 * duration.
 */
#include "engine/state/share_info.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/fake_engine_core_services.h"
#include "tests/support/wide_text.h"

namespace {

using vesku::test::Narrow;

TJUXStringW W(const char16_t* text) { return TJUXStringW(text); }
std::string Text(const TJUXStringW& s) { return Narrow(std::u16string_view(s.CStr(), s.GetLength())); }

// The numbers 42, 7, 3 and 1 and the state 2 all differ, so two fields swapped in a text show up.
// HasInvitation, HasPublicLinks and IsHS stay false; the equality table relies on that when it
// flips them to true.
ShareInfo SampleShare() {
    ShareInfo share(42, W(u"Docs"), W(u"/home/ann/Docs"), kShareSyncing, true, false);
    share.LocalClientId = 7;
    share.CentralDBID = 3;
    share.ShardDBID = 1;
    share.IsOwner = true;
    share.InviterEmail = W(u"bob@example.org");
    const BYTE key[] = {1, 2, 3};
    share.setEncCDK(key, 3);
    return share;
}

TEST(ShareInfoTest, DefaultRecordIsEmptyAndDescribesItself) {
    ShareInfo share;
    EXPECT_EQ(share.ShareId, 0u);
    EXPECT_TRUE(share.Name.IsEmpty());
    EXPECT_EQ(share.EncCDK.GetLength(), 0);
    EXPECT_EQ(Text(share.Describe()),
              "[Vesku name: , Path: , Id: 0, State: 0, LocalClientId: 0, Cloud: NO, CDBId: 0, has invitation: NO, , "
              "isOwner: NO]");
}

TEST(ShareInfoTest, DescribeGivesEveryFieldInOrder) {
    ShareInfo share = SampleShare();
    share.HasInvitation = true;
    // The largest 64-bit value: formatted as a signed number it would come out as -1.
    share.ShareId = 18446744073709551615ull;
    EXPECT_EQ(Text(share.Describe()),
              "[Vesku name: Docs, Path: /home/ann/Docs, Id: 18446744073709551615, State: 2, LocalClientId: 7, Cloud: "
              "YES, CDBId: 3, has invitation: YES, bob@example.org, isOwner: YES]");
}

TEST(ShareInfoTest, EqualityIgnoresOnlyTheInternalFields) {
    const ShareInfo base = SampleShare();
    struct Case {
        const char* name;
        std::function<void(ShareInfo&)> change;
        bool equal;
    };
    // Each row must set its field to something other than the sample's value, or a row expecting
    // true proves nothing and one expecting false fails. The Name row changes only the case of one
    // letter, so a comparison that ignores case fails it. A field added to the record needs a row
    // here.
    const Case cases[] = {
        {"LocalClientId", [](ShareInfo& s) { s.LocalClientId = 99; }, true},
        {"CentralDBID", [](ShareInfo& s) { s.CentralDBID = 9; }, true},
        {"ShardDBID", [](ShareInfo& s) { s.ShardDBID = 9; }, true},
        {"EncCDK", [](ShareInfo& s) { s.setEncCDK(nullptr, 5); }, true},
        {"ShareId", [](ShareInfo& s) { s.ShareId = 43; }, false},
        {"Name", [](ShareInfo& s) { s.Name = W(u"docs"); }, false},
        {"FolderName", [](ShareInfo& s) { s.SetPath(W(u"/x")); }, false},
        {"State", [](ShareInfo& s) { s.State = kShareUpToDate; }, false},
        {"HasStorage", [](ShareInfo& s) { s.HasStorage = false; }, false},
        {"IsOwner", [](ShareInfo& s) { s.IsOwner = false; }, false},
        {"HasInvitation", [](ShareInfo& s) { s.HasInvitation = true; }, false},
        {"HasPublicLinks", [](ShareInfo& s) { s.HasPublicLinks = true; }, false},
        {"InviterEmail", [](ShareInfo& s) { s.InviterEmail = W(u"Bob@example.org"); }, false},
        {"InviterFirstName", [](ShareInfo& s) { s.InviterFirstName = W(u"Bob"); }, false},
        {"InviterLastName", [](ShareInfo& s) { s.InviterLastName = W(u"B"); }, false},
        {"IsHS", [](ShareInfo& s) { s.IsHS = true; }, false},
    };
    for (const Case& c : cases) {
        ShareInfo changed = base;
        c.change(changed);
        // Compared both ways round, so an operator that gives a different answer with its sides
        // swapped is caught.
        EXPECT_EQ(changed == base, c.equal) << c.name;
        EXPECT_EQ(base == changed, c.equal) << c.name;
    }
}

TEST(ShareInfoTest, AbsentTextEqualsEmptyText) {
    ShareInfo a;
    ShareInfo b;
    b.InviterFirstName = W(u"");
    EXPECT_TRUE(a == b);
}

TEST(ShareInfoTest, CopiesAreIndependent) {
    ShareInfo original = SampleShare();
    ShareInfo copy = original;
    copy.SetPath(W(u"/elsewhere"));
    // If the two records shared one key buffer, the original's first byte would read 0xEE instead
    // of 1.
    copy.EncCDK[0] = 0xEE;
    EXPECT_EQ(Text(original.GetPath()), "/home/ann/Docs");
    EXPECT_EQ(original.EncCDK[0], 1);
    ASSERT_EQ(copy.EncCDK.GetLength(), 3);

    ShareInfo assigned;
    assigned = original;
    // Equality skips the client id, the shard and the key, so an assignment that lost them would
    // still pass this line; they are checked separately below.
    EXPECT_TRUE(assigned == original);
    EXPECT_EQ(assigned.LocalClientId, 7u);
    EXPECT_EQ(assigned.ShardDBID, 1);
    EXPECT_EQ(assigned.EncCDK.GetLength(), 3);
    EXPECT_NE(assigned.EncCDK.GetData(), original.EncCDK.GetData());
}

TEST(ShareInfoTest, ConstructionFromValuesLeavesTheRestDefault) {
    ShareInfo share(5, W(u"N"), W(u"/p"), kShareJoinable, true, true);
    EXPECT_EQ(share.ShareId, 5u);
    EXPECT_EQ(share.State, kShareJoinable);
    EXPECT_TRUE(share.HasStorage);
    EXPECT_TRUE(share.IsHS);
    EXPECT_FALSE(share.IsOwner);
    EXPECT_EQ(share.LocalClientId, 0u);
    EXPECT_TRUE(share.InviterEmail.IsEmpty());
}

TEST(ShareInfoTest, JoinedLocallyOnlyWhileSyncingOrUpToDate) {
    // Indexed by the numeric state, so the two true entries at 2 and 3 stand for Syncing and
    // UpToDate. A new state needs an entry here and a higher loop bound.
    const bool expected[] = {false, false, true, true, false};
    for (int32_t state = 0; state < 5; ++state) {
        ShareInfo share;
        share.State = state;
        EXPECT_EQ(share.IsJoinedLocally(), expected[state]) << state;
    }
}

TEST(ShareInfoTest, SetEncCdkCopiesOrZeroFills) {
    ShareInfo share;
    const BYTE key[] = {9, 8};
    share.setEncCDK(key, 2);
    ASSERT_EQ(share.EncCDK.GetLength(), 2);
    EXPECT_EQ(share.EncCDK[1], 8);
    // Growing from two bytes to four with no source must also clear the old content: byte 0 goes
    // from 9 to 0.
    share.setEncCDK(nullptr, 4);
    ASSERT_EQ(share.EncCDK.GetLength(), 4);
    EXPECT_EQ(share.EncCDK[0], 0);
    // A length of 0 empties the key even though the pointer is valid.
    share.setEncCDK(key, 0);
    EXPECT_EQ(share.EncCDK.GetLength(), 0);
}

TEST(ShareInfoTest, BrowseUrlPercentEncodesTheName) {
    vesku::test::FakeEngineCoreServices services;
    services.SetWebSiteAddress("https://web.example.org");
    ShareInfo share = SampleShare();
    EXPECT_EQ(Text(share.GetBrowseUrl()), "https://web.example.org/browse/1_42_3/Docs");
    // U+00E9 is the two bytes C3 A9 in UTF-8, hence %C3%A9. The slash becomes %2F, which keeps the
    // name a single path segment.
    share.Name = TJUXStringW(u"My \u00e9t\u00e9/x");
    EXPECT_EQ(Text(share.GetBrowseUrl()), "https://web.example.org/browse/1_42_3/My%20%C3%A9t%C3%A9%2Fx");
    share.Name = TJUXStringW();
    EXPECT_EQ(Text(share.GetBrowseUrl()), "https://web.example.org/browse/1_42_3/");
}

TEST(ShareInfoTest, BrowseUrlWithoutEngineCoreHasNoSite) {
    ShareInfo share = SampleShare();
    EXPECT_EQ(Text(share.GetBrowseUrl()), "/browse/1_42_3/Docs");
}

TEST(InvitationInfoTest, KeepsTheWholeShareId) {
    // 2^32 + 5 is 4294967301; cut to 32 bits it would be 5.
    const uint64_t id = (uint64_t{1} << 32) + 5;
    // 200 is above 127, so widening it as a signed byte would give 4294967240 instead of 200.
    InvitationInfo invitation(2, W(u"Ann"), W(u"bob@example.org"), W(u"Bob"), W(u"Photos"), -3, id, 200);
    EXPECT_EQ(invitation.NetworkId, id);
    EXPECT_EQ(invitation.NetworkDBId, 200u);
    EXPECT_EQ(invitation.GuestLoginUserId, -3);
    InvitationInfo copy = invitation;
    EXPECT_EQ(copy.NetworkId, id);
    EXPECT_EQ(Text(copy.NetworkName), "Photos");
}

}  // namespace
