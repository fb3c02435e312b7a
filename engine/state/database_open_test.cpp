/*
 * Checks what opening the state database does to the file it finds: create it, upgrade an older
 * layout step by step, recreate it when an upgrade fails, or refuse and leave it alone when its
 * version cannot be read. A test prepares the file with plain SQL or with an earlier open, calls
 * Open(), and then judges the captured log and the tables seen through a separate RawDatabase
 * connection. The engine's connection is closed before the tables are inspected. Tests that open
 * twice clear the log in between when they check messages, because it collects across opens.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "engine/state/database_fault_vfs.h"
#include "engine/state/database_serialization.h"
#include "engine/state/database_test_support.h"
#include "tests/support/capture_log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using vesku::test::CaptureLog;
using vesku::test::RawDatabase;
using vesku::test::TempDir;

// The tables whose columns must be the same in an upgraded file and in a new one.
const char* const kTables[] = {
    "Preferences", "SharedFolders",          "FileEntries",        "VersionVector",     "ActiveFileTransfers",
    "Clients",     "ClientsDatabaseVersion", "SharedFolderAccess", "LastModifiedFiles", "Errors",
    "Jobs",        "JobVersionVector"};

// Columns of a table as "name type [NN] [=default] [pk]", in order.
std::string Columns(RawDatabase& db, const std::string& table) {
    // Joins all columns into one string so that a single comparison covers names, types, order and
    // constraints. A column without a default has a NULL dflt_value, which would turn its whole
    // description into NULL without the coalesce. The pk value is nonzero for each column of a
    // composite key, so both key columns of VersionVector are marked. The name notnull is quoted
    // because it is also an SQL keyword.
    return db.value(
        "SELECT group_concat(name || ' ' || type || CASE WHEN \"notnull\" THEN ' NN' ELSE '' END || "
        "coalesce(' =' || dflt_value, '') || CASE WHEN pk THEN ' pk' ELSE '' END, ', ') FROM pragma_table_info('" +
        table + "');");
}

// The era-2 layout: only what the upgrade reads, plus indexes of names the current schema does not use.
const char* const kVersion2Schema = R"(
CREATE TABLE Preferences (Key varchar(255) PRIMARY KEY NOT NULL, Value varchar(255) NOT NULL);
CREATE TABLE SharedFolders (ID integer PRIMARY KEY NOT NULL, ShName varchar(255), ShFolderName varchar(255),
    ShFolderNameLowCase varchar(255), ShState integer, ShHasStorage bit, LocalClientId integer);
CREATE TABLE FileEntries (ID integer PRIMARY KEY AUTOINCREMENT NOT NULL, ShareID integer, Path varchar(255),
    LowCasePath varchar(255), Size integer, LastModified timestamp, Directory bit, Deleted bit, DBVersion integer,
    ContentHash varchar(64));
CREATE INDEX OldEntriesShare ON FileEntries(ShareID);
CREATE TABLE VersionVector (FileEntryID integer, ClientID integer, VersionNumber integer);
CREATE TABLE ActiveFileTransfers (FileEntryID integer, TempFilePath varchar(255));
CREATE TABLE ClientsDatabaseVersion (ClientID integer, ShareID integer, DBVersion integer);
CREATE TABLE SharedFolderAccess (ClientID integer, ShareID integer, Rights integer);
CREATE TABLE Clients (ID integer PRIMARY KEY, ClientName char(128), IsOwn bit, IsOnline bit);
)";

// Each row stands for one copy rule. Entry 2 is a directory with a size, 3 is deleted, 4 has no
// version, 5 has version 0 and 6 has no time. The vectors include a zero counter and an exact
// duplicate. Client -3 has version 3 of share 7, and the entries lie on both sides of that number.
const char* const kVersion2Rows = R"(
INSERT INTO Preferences VALUES ('DBVersion', '2'), ('VersNetworkName', '11'), ('VersNetworkMember', '12'),
    ('VersHost', '13'), ('LastReportedErrors', '777');
INSERT INTO SharedFolders VALUES (7, 'Work', '/home/Ann/Work', '/home/ann/work', 3, 1, 42),
    (8, 'Empty', '/home/Ann/Empty', '/home/ann/empty', 2, 0, 43);
INSERT INTO FileEntries VALUES
    (1, 7, 'Docs/A.txt', 'docs/a.txt', 10, '2024-01-01 10:00:00.000', 0, 0, 3, 'AA'),
    (2, 7, 'Docs', 'docs', 4096, '2024-01-01 09:00:00.000', 1, 0, 2, ''),
    (3, 7, 'Old.txt', 'old.txt', 5, '2024-01-02 00:00:00.000', 0, 1, 5, 'BB'),
    (4, 7, 'New.txt', 'new.txt', 1, '2024-01-03 00:00:00.000', 0, 0, NULL, 'CC'),
    (5, 7, 'Zero.txt', 'zero.txt', 1, '2024-01-03 00:00:00.000', 0, 0, 0, 'EE'),
    (6, 7, 'NoTime.txt', 'notime.txt', 7, NULL, 0, 0, 4, 'DD');
INSERT INTO VersionVector VALUES (1, 100, 2), (1, 101, 0), (3, 100, 1), (3, 100, 1);
INSERT INTO ClientsDatabaseVersion VALUES (-3, 7, 3), (55, 7, 9);
INSERT INTO SharedFolderAccess VALUES (55, 7, 2);
INSERT INTO Clients VALUES (55, 'Laptop', 0, 1);
INSERT INTO ActiveFileTransfers VALUES (1, '/tmp/part');
)";

class DatabaseOpenTest : public testing::Test {
protected:
    std::string path() const { return (m_dir / "state/vesku.db").string(); }

    // Creates the directory itself because SQLite does not create missing parent directories. The
    // raw connection closes when the function returns, before the engine opens the file. A failed
    // assertion here leaves only this helper, not the calling test.
    void MakeFixture(const std::string& sql) {
        std::filesystem::create_directories(m_dir / "state");
        RawDatabase raw(path());
        ASSERT_TRUE(raw.exec(sql)) << sqlite3_errmsg(raw.handle());
    }

    // Makes a new object on each call. The old one is destroyed only after the new one has been
    // constructed, so tests close it first rather than rely on the replacement. The path stays the
    // same, which is how a test reopens its own file.
    bool Open() {
        m_db = std::make_unique<DatabaseSerialization>(TJUXStringW(vesku::test::Wide(path()).c_str()));
        return m_db->open();
    }

    // Lower level values are more severe, so the comparison keeps errors and anything worse. The
    // tag filter leaves out lines other components log during the open.
    std::vector<std::string> ErrorMessages() const {
        std::vector<std::string> lines;
        for (const auto& line : m_log.Captured()) {
            if (line.level <= JUX_LOG_ERROR && line.tag == "DatabaseSerialization") lines.push_back(line.message);
        }
        return lines;
    }

    TempDir m_dir;
    vesku::test::FakeClock m_clock;
    CaptureLog m_log;
    // Declared last and so destroyed first, while the directory, the clock and the log capture it
    // may still use exist.
    std::unique_ptr<DatabaseSerialization> m_db;
};

TEST_F(DatabaseOpenTest, ANewFileIsCreatedAtVersionSixWithTheDeclaredSchema) {
    ASSERT_TRUE(Open());
    EXPECT_TRUE(m_db->isOpen());
    EXPECT_THAT(m_log.Messages(), Contains("DB File didn't exist. Writing current DB file version: 6"));
    // A file that has just been created is not vacuumed, unlike one that was already there.
    EXPECT_THAT(m_log.Messages(), Not(Contains(HasSubstr("vacuum"))));
    EXPECT_THAT(ErrorMessages(), IsEmpty());
    m_db->close();

    RawDatabase raw(path(), true);
    EXPECT_EQ(raw.value("SELECT Value FROM Preferences WHERE Key = 'DBVersion';"), "6");
    EXPECT_EQ(raw.value("PRAGMA journal_mode;"), "wal");
    // The expected text lists columns in table order, so a column moved or added in the schema has
    // to be changed here too.
    EXPECT_EQ(Columns(raw, "SharedFolders"),
              "ID INTEGER NN pk, Name varchar(255) NN, FolderName varchar(255) NN, FolderNameLowCase varchar(255) NN, "
              "State INTEGER NN, HasStorage bit NN, LocalClientId INTEGER NN, CentralDBID INTEGER NN, MaxDBVersion "
              "INTEGER NN, IsOwner bit NN, HasInvitation bit NN, HasPublicLinks bit NN, InviterEmail varchar(255), "
              "InviterFirstName varchar(255), InviterLastName varchar(255), LastReportedShareSize INTEGER NN, EncCDK "
              "varbinary(129), ShardDBID INTEGER =1, IsHS bit =0");
    // DBVersion carries no NN, so an entry may lack a version, and OnStorage is the one column
    // with a default.
    EXPECT_EQ(Columns(raw, "FileEntries"),
              "ID INTEGER NN pk, ShareID INTEGER NN, Path varchar(255) NN, LowCasePath varchar(255) NN, Size INTEGER "
              "NN, LastModified timestamp NN, Directory bit NN, Deleted bit NN, DBVersion INTEGER, ContentHash "
              "varchar(64) NN, OnStorage bit =0");
    EXPECT_EQ(Columns(raw, "VersionVector"),
              "FileEntryID INTEGER NN pk, ClientID INTEGER NN pk, VersionNumber INTEGER NN");
    EXPECT_EQ(Columns(raw, "ActiveFileTransfers"), "FileEntryID INTEGER NN pk, TempFilePath varchar(255) NN");
    EXPECT_EQ(Columns(raw, "Clients"), "ID INTEGER NN pk, ClientName char(128) NN, IsOwn bit NN, IsOnline bit NN");
    EXPECT_EQ(Columns(raw, "ClientsDatabaseVersion"),
              "ClientID INTEGER NN pk, ShareID INTEGER NN pk, DBVersion INTEGER NN");
    EXPECT_EQ(Columns(raw, "SharedFolderAccess"), "ClientID INTEGER NN pk, ShareID INTEGER NN pk, Rights INTEGER NN");
    EXPECT_EQ(Columns(raw, "LastModifiedFiles"),
              "FileEntryID INTEGER NN pk, ModifiedTime timestamp NN, ModifiedType INTEGER NN");
    EXPECT_EQ(Columns(raw, "Errors"), "ErrorCode INTEGER NN pk, ErrorCount INTEGER NN");
    EXPECT_EQ(Columns(raw, "Jobs"),
              "ID INTEGER NN pk, SourceClientID INTEGER NN, RemoteFileEntryID INTEGER NN, ShareID INTEGER NN, Path "
              "varchar(255) NN, RemoteSize INTEGER NN, RemoteLastModified timestamp NN, RemoteDirectory bit NN, "
              "RemoteDeleted bit NN, RemoteDBVersion INTEGER, RemoteContentHash varchar(64) NN");
    EXPECT_EQ(Columns(raw, "JobVersionVector"),
              "JobID INTEGER NN pk, ClientID INTEGER NN pk, VersionNumber INTEGER NN");
    EXPECT_EQ(Columns(raw, "Preferences"), "Key varchar(255) NN pk, Value varchar(255) NN");
    // Origin c selects the indexes made by CREATE INDEX and leaves out those SQLite makes for
    // primary keys and unique constraints. The number after the bar is 1 for a unique index, as
    // for the two that combine the share with the version or the lower-case path.
    EXPECT_THAT(
        raw.rows("SELECT il.name, il.\"unique\" FROM sqlite_master AS m, pragma_index_list(m.name) AS il "
                 "WHERE m.type = 'table' AND il.origin = 'c' ORDER BY il.name;"),
        ElementsAre("ClientsDatabaseVersionShareID_idx|0", "FileEntriesLowCasePath_idx|0",
                    "FileEntriesShareIDDBVersion_idx|1", "FileEntriesShareIDLowCasePath_idx|1",
                    "FileEntriesShareID_idx|0", "JobVersionVectorJobID_idx|0", "JobsSourceClientIDShareID_idx|0",
                    "LastModifiedFilesModifiedTime_idx|0", "SharedFolderAccessClientIDRights_idx|0",
                    "SharedFolderAccessShareIDRights_idx|0", "VersionVectorFileEntyID_idx|0"));
    // SQLite stores the text of the CREATE statement with its comments, so this compares wording
    // that the column listing cannot show.
    EXPECT_THAT(raw.value("SELECT sql FROM sqlite_master WHERE name = 'SharedFolders';"),
                HasSubstr("Name varchar(255) NOT NULL, /* should be unique but can occure */"));
}

TEST_F(DatabaseOpenTest, DeletingAShareCascadesToItsRowsButNotToItsAccessRights) {
    ASSERT_TRUE(Open());
    m_db->close();
    RawDatabase raw(path());
    ASSERT_TRUE(
        raw.exec("PRAGMA foreign_keys = ON;"
                 "INSERT INTO SharedFolders (ID, Name, FolderName, FolderNameLowCase, State, HasStorage, "
                 "LocalClientId, CentralDBID, MaxDBVersion, IsOwner, HasInvitation, HasPublicLinks, "
                 "LastReportedShareSize) VALUES (7, 'W', '/w', '/w', 3, 1, 1, 0, 0, 0, 0, 0, 0);"
                 "INSERT INTO FileEntries (ID, ShareID, Path, LowCasePath, Size, LastModified, Directory, "
                 "Deleted, DBVersion, ContentHash) VALUES (1, 7, 'a', 'a', 1, 't', 0, 0, 1, '');"
                 "INSERT INTO VersionVector VALUES (1, 5, 1);"
                 "INSERT INTO ActiveFileTransfers VALUES (1, '/tmp/a');"
                 "INSERT INTO LastModifiedFiles VALUES (1, 't', 1);"
                 "INSERT INTO ClientsDatabaseVersion VALUES (5, 7, 1);"
                 "INSERT INTO Jobs (ID, SourceClientID, RemoteFileEntryID, ShareID, Path, RemoteSize, "
                 "RemoteLastModified, RemoteDirectory, RemoteDeleted, RemoteContentHash) VALUES "
                 "(1, 5, 1, 7, 'a', 1, 't', 0, 0, '');"
                 "INSERT INTO JobVersionVector VALUES (1, 5, 1);"
                 "INSERT INTO SharedFolderAccess VALUES (5, 7, 2);"
                 "DELETE FROM SharedFolders WHERE ID = 7;"));
    // VersionVector, ActiveFileTransfers, LastModifiedFiles and JobVersionVector have no share
    // column. Their rows go because the file entry or the job they belong to goes, so this also
    // proves the second level of the cascade.
    for (const char* table : {"FileEntries", "VersionVector", "ActiveFileTransfers", "LastModifiedFiles",
                              "ClientsDatabaseVersion", "Jobs", "JobVersionVector"}) {
        EXPECT_EQ(raw.value(std::string("SELECT COUNT(*) FROM ") + table + ";"), "0") << table;
    }
    // Access rights have a share id too, but the row outlives its share.
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM SharedFolderAccess;"), "1");
}

TEST_F(DatabaseOpenTest, AVersionTwoFileIsUpgradedWithTheCopyRulesAndTheStorageMarking) {
    MakeFixture(std::string(kVersion2Schema) + kVersion2Rows);
    ASSERT_TRUE(Open());
    EXPECT_THAT(ErrorMessages(), IsEmpty());
    EXPECT_THAT(m_log.Messages(), Contains("Current local database version: 2"));
    for (const char* step : {"Doing DB update to version: 3", "Doing DB update to version: 6"}) {
        EXPECT_THAT(m_log.Messages(), Contains(step));
    }
    // A file that existed before the open is vacuumed after its upgrade.
    EXPECT_THAT(m_log.Messages(), Contains(HasSubstr("DB vacuum took: ")));
    m_db->close();

    RawDatabase raw(path(), true);
    // The three Vers keys are dropped in the upgrade while LastReportedErrors keeps its value.
    EXPECT_THAT(raw.rows("SELECT Key, Value FROM Preferences ORDER BY Key;"),
                ElementsAre("DBVersion|6", "LastReportedErrors|777"));
    // MaxDBVersion is worked out from the entries: share 7 has versions 3, 2, 5 and 4 and gets 5,
    // with the deleted entry counted. Share 8 has no entries and gets 0.
    EXPECT_THAT(raw.rows("SELECT ID, Name, FolderName, MaxDBVersion, CentralDBID, InviterEmail, EncCDK, ShardDBID, "
                         "IsHS FROM SharedFolders ORDER BY ID;"),
                ElementsAre("7|Work|/home/Ann/Work|5|0|NULL|NULL|1|0", "8|Empty|/home/Ann/Empty|0|0|NULL|NULL|1|0"));
    // Entries 4 and 5 are gone because their version was NULL or 0. The directory's 4096 becomes
    // 0, and the missing time becomes the start of 1970. Entries 1 and 2, with versions 3 and 2,
    // do not exceed client -3's version 3 and are marked as on the storage; entries 3 and 6, with
    // 5 and 4, are not.
    EXPECT_THAT(raw.rows("SELECT ID, Size, LastModified, ContentHash, OnStorage FROM FileEntries ORDER BY ID;"),
                ElementsAre("1|10|2024-01-01 10:00:00.000|AA|1", "2|0|2024-01-01 09:00:00.000||1",
                            "3|5|2024-01-02 00:00:00.000||0", "6|7|1970-01-01 00:00:00|DD|0"));
    // The entry with counter 0 is dropped, and the two equal rows for file 3 become one, which the
    // new primary key requires.
    EXPECT_THAT(raw.rows("SELECT * FROM VersionVector ORDER BY FileEntryID;"), ElementsAre("1|100|2", "3|100|1"));
    EXPECT_THAT(raw.rows("SELECT * FROM ClientsDatabaseVersion ORDER BY ClientID;"), ElementsAre("-3|7|3", "55|7|9"));
    // Each of these had one row before the upgrade, so the zeros show that their content is not
    // carried over.
    for (const char* table : {"Clients", "SharedFolderAccess", "ActiveFileTransfers"}) {
        EXPECT_EQ(raw.value(std::string("SELECT COUNT(*) FROM ") + table + ";"), "0") << table;
    }
    EXPECT_EQ(raw.value("PRAGMA integrity_check;"), "ok");

    // The upgraded file has the same columns as a new one.
    std::string fresh = (m_dir / "fresh/vesku.db").string();
    // A second database in its own directory gives the reference layout, so the comparison follows
    // the current schema without repeating it here.
    DatabaseSerialization freshDb(TJUXStringW(vesku::test::Wide(fresh).c_str()));
    ASSERT_TRUE(freshDb.open());
    freshDb.close();
    RawDatabase freshRaw(fresh, true);
    for (const char* table : kTables) EXPECT_EQ(Columns(raw, table), Columns(freshRaw, table)) << table;
}

TEST_F(DatabaseOpenTest, AFileWithoutAVersionIsTakenThroughEveryStep) {
    std::string schema = kVersion2Schema;
    // Takes the column out of the era-2 text to get the older layout. If that text is no longer
    // found, replace throws, so a changed schema string cannot quietly leave the fixture as it
    // was.
    schema.replace(schema.find(",\n    ContentHash varchar(64)"), std::string(",\n    ContentHash varchar(64)").size(),
                   "");
    // The file has preferences but no DBVersion row, which the open reads as version 1. The entry
    // has nine values because the hash column is gone.
    MakeFixture(schema +
                "INSERT INTO SharedFolders VALUES (7, 'Work', '/w', '/w', 3, 1, 42);"
                "INSERT INTO FileEntries VALUES (1, 7, 'Gone.txt', 'gone.txt', 3, '2024-01-01 00:00:00.000', 0, 1, 2);"
                "INSERT INTO Preferences VALUES ('VersHost', '13');");
    ASSERT_TRUE(Open());
    EXPECT_THAT(ErrorMessages(), IsEmpty());
    EXPECT_THAT(m_log.Messages(), Contains("Current local database version: 1"));
    for (const char* step :
         {"Doing DB update to version: 2", "Doing DB update to version: 3", "Doing DB update to version: 4",
          "Doing DB update to version: 5", "Doing DB update to version: 6"}) {
        EXPECT_THAT(m_log.Messages(), Contains(step));
    }
    m_db->close();
    RawDatabase raw(path(), true);
    EXPECT_THAT(raw.rows("SELECT Key, Value FROM Preferences;"), ElementsAre("DBVersion|6"));
    // The hash column added on the way is empty for the old row. The join also proves that the
    // entry still finds its share, whose MaxDBVersion of 2 comes from this deleted file alone.
    EXPECT_THAT(
        raw.rows(
            "SELECT SharedFolders.ID, Path, Deleted, ContentHash, MaxDBVersion FROM FileEntries JOIN SharedFolders ON "
            "SharedFolders.ID = FileEntries.ShareID;"),
        ElementsAre("7|Gone.txt|1||2"));
}

TEST_F(DatabaseOpenTest, AFileAtVersionSixRunsNoStepAndIsVacuumed) {
    ASSERT_TRUE(Open());
    m_db->close();
    // Without this, messages from the first open would still be there and blur the checks on the
    // second.
    m_log.Clear();
    ASSERT_TRUE(Open());
    EXPECT_THAT(m_log.Messages(), Contains("Current local database version: 6"));
    EXPECT_THAT(m_log.Messages(), Not(Contains(HasSubstr("Doing DB update"))));
    // The times are exactly zero because the fake clock does not move during the open. The update
    // is timed even when no step runs.
    EXPECT_THAT(m_log.Messages(), Contains("DB update took: 0.000 second(s)"));
    EXPECT_THAT(m_log.Messages(), Contains("DB vacuum took: 0.000 second(s)"));
}

TEST_F(DatabaseOpenTest, AFileLackingAColumnTheUpgradeReadsIsRecreatedWithoutItsOldLog) {
    std::string schema = kVersion2Schema;
    // The missing column makes the upgrade fail although the version is readable, which is the
    // case where the file is recreated and not left alone.
    schema.replace(schema.find(", LocalClientId integer"), std::string(", LocalClientId integer").size(), "");
    MakeFixture(schema + "INSERT INTO Preferences VALUES ('DBVersion', '2');");
    // A second process keeps committed rows in the write-ahead log, so the log outlives the engine's
    // connection: a new file must not be paired with it.
    RawDatabase other(path());
    // With automatic checkpoints off, the marker row stays in the log and is not copied into the
    // main file. SQLite removes the log when the last connection closes, so this connection has to
    // stay open through the test.
    ASSERT_TRUE(
        other.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                   "INSERT INTO Preferences VALUES ('Marker', 'old');"));
    ASSERT_TRUE(std::filesystem::exists(path() + "-wal"));

    ASSERT_TRUE(Open());
    // The exact list shows that the failed upgrade is reported once, followed by the decision to
    // create the file anew, with no further error from the creation.
    EXPECT_THAT(ErrorMessages(),
                ElementsAre("DB postupdate failed in row: 4", "Update to the new DB version failed, creating DB!"));
    m_db->close();
    RawDatabase raw(path(), true);
    EXPECT_EQ(raw.value("PRAGMA integrity_check;"), "ok");
    // The marker being absent proves that the old log was not replayed into the new file.
    EXPECT_THAT(raw.rows("SELECT Key, Value FROM Preferences;"), ElementsAre("DBVersion|6"));
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM SharedFolders;"), "0");
}

TEST_F(DatabaseOpenTest, AnEmptyFileHasNoVersionAndIsCreatedAfresh) {
    std::filesystem::create_directories(m_dir / "state");
    // The temporary stream creates a file of zero bytes and closes it at the end of the statement.
    std::ofstream(path(), std::ios::binary).flush();
    ASSERT_TRUE(Open());
    // SQLite accepts an empty file as a database without tables. The version is therefore absent
    // rather than unreadable, and the open goes ahead instead of failing.
    EXPECT_THAT(m_log.Messages(), Contains("Current local database version: 1"));
    m_db->close();
    RawDatabase raw(path(), true);
    EXPECT_EQ(raw.value("SELECT Value FROM Preferences WHERE Key = 'DBVersion';"), "6");
}

// A file whose version cannot be read may hold every share and entry of the account: open fails and
// the file stays as it was, byte for byte, instead of being upgraded from "version 1" and recreated.
class UnreadableVersionTest : public DatabaseOpenTest {
protected:
    // A current file holding one share, closed (its log checkpointed into it).
    void MakeCurrentFileWithAShare() {
        ASSERT_TRUE(Open());
        ShareInfo share(7, TJUXStringW(u"Work"), TJUXStringW(u"/home/Ann/Work"), kShareUpToDate, true, false);
        m_db->insertShare(share);
        m_db->close();
        // With the log gone, the main file alone holds everything, so comparing its bytes covers
        // the complete database.
        ASSERT_FALSE(std::filesystem::exists(path() + "-wal"));
        m_log.Clear();
    }

    std::string Bytes() const {
        std::ifstream in(path(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The page that holds the Preferences table's rows, and its size.
    std::pair<int64_t, int64_t> PreferencesPage() {
        // The table's root page holds the rows themselves as long as they fit on one page, as
        // these few do. Page 1 holds the file header and the schema, so damage there would stop
        // more than the version read; hence the check that the page is a later one.
        RawDatabase raw(path(), true);
        int64_t page = std::stoll(raw.value("SELECT rootpage FROM sqlite_master WHERE name = 'Preferences';"));
        int64_t size = std::stoll(raw.value("PRAGMA page_size;"));
        EXPECT_GT(page, 1);
        return {page, size};
    }

    // Opens the file, expects a refusal and compares the file with the bytes given. The caller
    // passes false for versionUnread when the failure may come before the version is asked for,
    // and then only the absence of an upgrade or a recreation is checked.
    void ExpectOpenFailsAndLeavesTheFile(const std::string& before, bool versionUnread = true) {
        EXPECT_FALSE(Open());
        EXPECT_FALSE(m_db->isOpen());
        if (versionUnread) {
            EXPECT_THAT(ErrorMessages(),
                        Contains("Cannot read the local database version; the database file is left as it is."));
        }
        EXPECT_THAT(ErrorMessages(), Not(Contains(HasSubstr("creating DB"))));
        EXPECT_THAT(m_log.Messages(), Not(Contains(HasSubstr("Doing DB update"))));
        // The object is destroyed before the comparison, so anything written during its clean-up
        // would count as a change as well.
        m_db.reset();
        EXPECT_EQ(Bytes(), before);
    }
};

TEST_F(UnreadableVersionTest, AFailingReadOfTheVersionFailsTheOpenAndLeavesTheFileByteIdentical) {
    MakeCurrentFileWithAShare();
    // The page has to be looked up before the faults begin, since this lookup reads the same file.
    auto [page, pageSize] = PreferencesPage();
    std::string before = Bytes();
    {
        vesku::test::FaultVfs vfs;
        // SQLite numbers pages from 1, so page 2 of a file with 4096-byte pages begins at byte
        // 4096. Other pages stay readable, which lets the open get as far as asking for the
        // version.
        vfs.failReadsAt((page - 1) * pageSize, SQLITE_IOERR_READ);
        ExpectOpenFailsAndLeavesTheFile(before);
        // Proves that the fault was really hit; without it the test could pass for some other
        // failure.
        EXPECT_GT(vfs.failures(), 0);
    }
    // Once the file reads again, everything is still there.
    ASSERT_TRUE(Open());
    // Reading the share back shows that the refused open lost no content and that the file works
    // again once the fault is gone.
    std::map<uint64_t, ShareInfo> shares;
    m_db->loadShares(shares);
    EXPECT_EQ(shares.size(), 1u);
}

TEST_F(UnreadableVersionTest, AFileThatCannotBeReadAtAllIsLeftByteIdentical) {
    MakeCurrentFileWithAShare();
    std::string before = Bytes();
    {
        vesku::test::FaultVfs vfs;
        // Here reads fail from the first one on, not just those of one page.
        vfs.arm(vesku::test::FaultVfs::Op::kRead, 1, vesku::test::FaultVfs::Action::kFail, SQLITE_IOERR_READ, true);
        // The failure can come before the version query, so the message about the version is not
        // demanded.
        ExpectOpenFailsAndLeavesTheFile(before, false);
        EXPECT_GT(vfs.failures(), 0);
    }
    // Once the file reads again, everything is still there.
    ASSERT_TRUE(Open());
    std::map<uint64_t, ShareInfo> shares;
    m_db->loadShares(shares);
    EXPECT_EQ(shares.size(), 1u);
}

// This damage is in the file itself, so it lasts, unlike a read error that goes away. It must
// still end in a refusal and not in a new file.
TEST_F(UnreadableVersionTest, ADamagedPreferencesPageFailsTheOpenAndLeavesTheFileByteIdentical) {
    MakeCurrentFileWithAShare();
    auto [page, pageSize] = PreferencesPage();
    {
        std::fstream file(path(), std::ios::binary | std::ios::in | std::ios::out);
        // Overwrites exactly one page in place. Opening for both reading and writing keeps the
        // rest of the file, which opening for writing alone would truncate.
        file.seekp((page - 1) * pageSize);
        file << std::string(static_cast<size_t>(pageSize), '\x5a');
    }
    // The bytes are taken after the damage and before the open, so the comparison is with the
    // damaged file.
    ExpectOpenFailsAndLeavesTheFile(Bytes());
}

TEST_F(UnreadableVersionTest, AFileThatIsNoDatabaseIsLeftAsItIs) {
    std::filesystem::create_directories(m_dir / "state");
    // The content lacks the header SQLite expects, so it refuses the file as no database. Unlike
    // the empty file, this one has content that could belong to something else, and it is kept.
    std::ofstream(path(), std::ios::binary) << std::string(4096, 'x');
    ExpectOpenFailsAndLeavesTheFile(std::string(4096, 'x'));
}

// The upgrade fails for want of a column and the old file has to be deleted first. When that is
// refused, the open must fail, because continuing would put the new schema on top of the old
// tables.
TEST_F(DatabaseOpenTest, AFailedDeleteFailsTheOpenAndNeverGoesOnWithTheOldFile) {
    std::string schema = kVersion2Schema;
    schema.replace(schema.find(", LocalClientId integer"), std::string(", LocalClientId integer").size(), "");
    MakeFixture(schema + "INSERT INTO Preferences VALUES ('DBVersion', '2');");
    {
        // The guard makes unlink fail with EACCES on each call, and its scope ends before the last
        // open.
        vesku::test::FileFaultGuard unlinkFails("unlink", 1, EACCES, vesku::test::FileFaultGuard::kEvery);
        EXPECT_FALSE(Open());
    }
    EXPECT_FALSE(m_db->isOpen());
    EXPECT_THAT(ErrorMessages(), Contains("Deletion of local DB failed"));
    // This message belongs to creating a new file, so its absence shows that creation was not
    // attempted after the failed delete.
    EXPECT_THAT(m_log.Messages(), Not(Contains(HasSubstr("DB File didn't exist"))));
    EXPECT_TRUE(std::filesystem::exists(path()));
    // Once the file can go, the next open recreates it.
    EXPECT_TRUE(m_db->open());
}

TEST_F(DatabaseOpenTest, ErrorCountersAreKeptOnlyWhileOpen) {
    DatabaseSerialization closed(TJUXStringW(vesku::test::Wide(path()).c_str()));
    // No database is open here, so this count is dropped; otherwise the total below would be 3 and
    // not 2.
    closed.addError(0x1913);
    ASSERT_TRUE(Open());
    m_db->addError(0x1913);
    m_db->addError(0x1913);
    FSAddError(0x0E01);  // the program's counter is the open database
    std::map<int32_t, int32_t> errors;
    m_db->getErrors(errors);
    EXPECT_EQ(errors, (std::map<int32_t, int32_t>{{0x0E01, 1}, {0x1913, 2}}));
    // With false the call stores the report time but keeps the counters; with true, as below, it
    // empties them as well.
    m_db->clearErrors(1234, false);
    errors.clear();
    m_db->getErrors(errors);
    EXPECT_EQ(errors.size(), 2u);
    uint64_t time = 0;
    m_db->getLastReportedErrorsTime(time);
    EXPECT_EQ(time, 1234u);
    m_db->clearErrors(5678, true);
    errors.clear();
    m_db->getErrors(errors);
    EXPECT_TRUE(errors.empty());
    m_db->close();
    // Both ways of counting are tried after the close. The counters were already empty by then, so
    // any entry found after reopening would come from these two calls.
    m_db->addError(0x1913);
    FSAddError(0x1913);
    ASSERT_TRUE(m_db->open());
    m_db->getErrors(errors);
    EXPECT_TRUE(errors.empty());
}

}  // namespace
