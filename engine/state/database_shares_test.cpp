/*
 * Exercises the share, client, access-right and client-database-version calls of the state
 * database. Tests write through m_db and then check the result twice over where it matters:
 * through the matching read call, and through raw SQL for what the calls don't expose, such as
 * NULL against empty or leftover rows. Several tests also inspect the log, since an update that
 * hits no row shows up only as a warning there. Rows that belong to a share are written after the
 * share itself, because foreign keys tie them to it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/state/database_test_fixture.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using vesku::test::N;
using vesku::test::W;

class DatabaseSharesTest : public vesku::test::OpenDatabaseTest {};

TEST_F(DatabaseSharesTest, ASharesColumnsRoundTripWithInviterTextsAndALowerCaseFolder) {
    ShareInfo share = Share(7);
    // 200 doesn't fit a signed 8-bit value, and 65535 below doesn't fit a signed 16-bit one, so a
    // load that narrowed through signed types would return -56 and -1.
    share.CentralDBID = 200;
    share.IsOwner = true;
    share.HasPublicLinks = true;
    share.InviterFirstName = W("Ann");
    share.ShardDBID = 65535;
    share.IsHS = true;
    BYTE key[] = {1, 2, 3};
    share.setEncCDK(key, 3);  // not written by insert or update
    m_db.insertShare(share);

    // The two empty inviter texts appear as nothing between the bars, while the unwritten key
    // reports the type null.
    EXPECT_THAT(raw().rows("SELECT FolderName, FolderNameLowCase, InviterEmail, InviterFirstName, InviterLastName, "
                           "typeof(EncCDK), MaxDBVersion, LastReportedShareSize, State FROM SharedFolders;"),
                ElementsAre("/home/Ann/Work|/home/ann/work||Ann||null|0|0|3"));
    std::map<uint64_t, ShareInfo> shares;
    m_db.loadShares(shares);
    ASSERT_EQ(shares.count(7), 1u);
    const ShareInfo& loaded = shares[7];
    // Holds although `share` carries a 3-byte key and the loaded one has none, so equality of
    // ShareInfo doesn't cover EncCDK; the key length is checked separately below.
    EXPECT_EQ(loaded, share);
    EXPECT_EQ(loaded.LocalClientId, 100u);
    EXPECT_EQ(loaded.CentralDBID, 200);
    EXPECT_EQ(loaded.ShardDBID, 65535);
    EXPECT_EQ(loaded.EncCDK.GetLength(), 0);
    EXPECT_THAT(LinesAtOrBelow(JUX_LOG_WARNING), IsEmpty());
}

TEST_F(DatabaseSharesTest, TheWrappedKeyIsWrittenOnlyThroughItsOwnCallAndEmptyStoresNull) {
    m_db.insertShare(Share(7));
    TJUXByteBuffer key;
    BYTE bytes[] = {9, 8, 7, 6};
    key.Assign(4, bytes);
    m_db.setEncCDK(7, key);
    m_db.updateShare(Share(7));  // an update leaves the key alone
    std::map<uint64_t, ShareInfo> shares;
    m_db.loadShares(shares);
    // Stops the test on a wrong length, so the index 3 below stays inside the buffer.
    ASSERT_EQ(shares[7].EncCDK.GetLength(), 4);
    EXPECT_EQ(shares[7].EncCDK.GetData()[3], 6);
    m_db.setEncCDK(7, TJUXByteBuffer());
    EXPECT_EQ(raw().value("SELECT typeof(EncCDK) FROM SharedFolders;"), "null");
}

TEST_F(DatabaseSharesTest, UpdatingAShareKeepsItsCountersAndResettingClearsMaxVersion) {
    m_db.insertShare(Share(7));
    // Set by raw SQL because neither insertShare nor updateShare writes these two counters;
    // nonzero values make an accidental reset visible.
    ASSERT_TRUE(raw().exec("UPDATE SharedFolders SET MaxDBVersion = 12, LastReportedShareSize = 99;"));
    ShareInfo changed = Share(7, "/home/Ann/Moved");
    changed.State = kShareSyncing;
    m_db.updateShare(changed);
    EXPECT_EQ(raw().value("SELECT FolderNameLowCase || '|' || State || '|' || MaxDBVersion || '|' || "
                          "LastReportedShareSize FROM SharedFolders;"),
              "/home/ann/moved|2|12|99");
    m_db.resetMaxDBVersion(changed);
    EXPECT_EQ(raw().value("SELECT MaxDBVersion FROM SharedFolders;"), "0");
    m_db.updateShare(Share(8));  // not there: a warning, nothing else
    // Exactly one line is expected, so the earlier updates and the reset, which each found their
    // row, must have logged nothing.
    EXPECT_THAT(LinesAtOrBelow(JUX_LOG_WARNING),
                ElementsAre(testing::HasSubstr("DB check changes failed, expected: 1, got: 0")));
}

TEST_F(DatabaseSharesTest, DeletingAShareTakesItsRowsAndAccessRightsButNotOtherShares) {
    m_db.insertShare(Share(7));
    m_db.insertShare(Share(8));
    FileState entry = Entry(7, "a.txt", 1);
    m_db.insertFileEntry(entry);
    m_db.setClientDatabaseVersion(5, 7, 3);
    m_db.setShareAccessRights(5, 7, 2);
    // The same client also has rights on share 8; this row must survive, which shows that the
    // delete goes by share and not by client.
    m_db.setShareAccessRights(5, 8, 2);
    m_db.deleteShare(7);
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM FileEntries;"), "0");
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM ClientsDatabaseVersion;"), "0");
    EXPECT_THAT(raw().rows("SELECT ShareID FROM SharedFolderAccess;"), ElementsAre("8"));
}

TEST_F(DatabaseSharesTest, ClientsRoundTripAndDeletingOneKeepsItsDatabaseVersions) {
    // The two flags are IsOnline, then IsOwn: the laptop is online but not own, the desk the
    // reverse, so swapped columns would fail the checks below.
    ClientInfo laptop{55, W("Laptop"), true, false};
    ClientInfo desk{56, W("Desk"), false, true};
    m_db.insertClient(laptop);
    m_db.insertClient(desk);
    laptop.ClientName = W("Ann's laptop");
    m_db.updateClient(laptop);
    ClientInfo read;
    ASSERT_TRUE(m_db.getClient(55, read));
    EXPECT_EQ(read.ID, 55u);
    EXPECT_EQ(N(read.ClientName), "Ann's laptop");
    EXPECT_FALSE(read.IsOwn);
    EXPECT_TRUE(read.IsOnline);
    EXPECT_FALSE(m_db.getClient(57, read));
    std::vector<ClientInfo> all;
    m_db.getClients(all);
    EXPECT_EQ(all.size(), 2u);

    // The client's version row refers to the share, so the share must exist first.
    m_db.insertShare(Share(7));
    m_db.setShareAccessRights(55, 7, 2);
    m_db.setClientDatabaseVersion(55, 7, 4);
    m_db.deleteClient(55);
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM SharedFolderAccess;"), "0");
    // deleteClient removes the client's row and access rows only; the version row stays, unlike
    // when the share is deleted.
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM ClientsDatabaseVersion;"), "1");
}

// No share or client rows are inserted here: access rows stand without them, which is why deleting
// a share has to remove them explicitly.
TEST_F(DatabaseSharesTest, OnlyAllowedPairsAreListed) {
    m_db.setShareAccessRights(1, 7, 2);
    m_db.setShareAccessRights(2, 7, 1);
    m_db.setShareAccessRights(3, 7, 0);
    m_db.setShareAccessRights(1, 8, 2);
    m_db.setShareAccessRights(2, 7, 2);  // updated
    m_db.setShareAccessRights(1, 7, 2);  // equal: nothing written
    std::vector<uint64_t> clients;
    m_db.getClientsOfShare(7, clients);
    EXPECT_THAT(clients, UnorderedElementsAre(1u, 2u));
    std::vector<uint64_t> shares;
    m_db.getSharesOfClient(1, shares);
    EXPECT_THAT(shares, UnorderedElementsAre(7u, 8u));
    // Starts at a value no row holds, so reading 0 proves the call wrote it. A stored 0 answers
    // true, a missing pair false.
    int32_t rights = -1;
    EXPECT_TRUE(m_db.getShareAccessRights(3, 7, rights));
    EXPECT_EQ(rights, 0);
    EXPECT_FALSE(m_db.getShareAccessRights(4, 7, rights));
    EXPECT_THAT(LinesAtOrBelow(JUX_LOG_WARNING), IsEmpty());
}

TEST_F(DatabaseSharesTest, AnAccessListOfDeniedClientsDropsTheirDatabaseVersions) {
    m_db.insertShare(Share(7));
    m_db.setClientDatabaseVersion(1, 7, 5);
    m_db.setClientDatabaseVersion(2, 7, 6);
    // Rights 2 for client 1 drop no version, so both rows remain.
    m_db.setShareAccessList(7, 2, {1});
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM ClientsDatabaseVersion;"), "2");
    // Rights 1 turn client 1's existing row from 2 to 1, insert a new row for client 2, and remove
    // both version rows.
    m_db.setShareAccessList(7, 1, {1, 2});
    EXPECT_EQ(raw().value("SELECT COUNT(*) FROM ClientsDatabaseVersion;"), "0");
    EXPECT_THAT(raw().rows("SELECT ClientID, Rights FROM SharedFolderAccess ORDER BY ClientID;"),
                ElementsAre("1|1", "2|1"));
}

TEST_F(DatabaseSharesTest, AClientsDatabaseVersionMovesUpOrResetsToZeroOnly) {
    m_db.insertShare(Share(7));
    // `before` counts only when `stored` is true. The last case uses 2^63 - 1, the largest value
    // SQLite's signed 64-bit integer can hold.
    struct Case {
        const char* name;
        bool stored;
        uint64_t before;
        uint64_t set;
        uint64_t after;
    } cases[] = {
        {"new pair inserts", false, 0, 5, 5}, {"lower writes nothing", true, 7, 5, 7},
        {"higher updates", true, 7, 9, 9},    {"zero resets", true, 7, 0, 0},
        {"zero over zero", true, 0, 0, 0},    {"the storage's id", true, 3, ~uint64_t{0} >> 1, ~uint64_t{0} >> 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the pair so that no case inherits the previous one's version. The arguments here
        // are share, then client; the insert, set and get calls take client, then share.
        m_db.deleteClientDatabaseVersion(7, 9);
        if (c.stored) m_db.insertClientDatabaseVersion(9, 7, c.before);
        m_db.setClientDatabaseVersion(9, 7, c.set);
        // 123 is no case's expected result, so a read that left the variable untouched would fail.
        uint64_t version = 123;
        ASSERT_TRUE(m_db.getClientDatabaseVersion(9, 7, version));
        EXPECT_EQ(version, c.after);
    }
    uint64_t version = 0;
    // Client 10 never had a version stored, and a missing pair answers false, not version 0.
    EXPECT_FALSE(m_db.getClientDatabaseVersion(10, 7, version));
}

}  // namespace
