#include "engine/state/database_statements.h"

// The texts are part of the database's behaviour: they are kept exactly, odd spacing and quoting
// included, so what runs is what the file format page describes. The three paged listings go on
// from the last row of the previous page (its ID, or its DB version, which is unique in a share)
// instead of skipping an offset, so a page costs the same wherever it falls in a large share.
const DatabaseStatementDef kDatabaseStatementDefs[kDatabaseStatementCount] = {
    // Base statements.
    {"BEGIN;", 0, true},
    {"COMMIT;", 0, true},
    {"INSERT INTO Preferences (Key, Value) VALUES (:key, :value);", 1, true},
    {"SELECT Value FROM Preferences WHERE \"Key\" = :key;", 0, true},
    {"UPDATE Preferences SET Value = :value WHERE \"Key\"= :key;", 1, true},
    // Shares.
    {"INSERT INTO SharedFolders (ID, Name, FolderName, FolderNameLowCase, State, HasStorage, LocalClientId, "
     "CentralDBID, MaxDBVersion, IsOwner, HasInvitation, HasPublicLinks, InviterEmail, InviterFirstName, "
     "InviterLastName, LastReportedShareSize, EncCDK, ShardDBID, IsHs) VALUES (:id, :Name, :FolderName, "
     ":FolderNameLowCase, :State, :shHasStorage, :localClientId, :centralDBID, 0, :isOwner, :hasInvitation, "
     ":hasPublicLinks, :inviterEmail, :inviterFirstName, :inviterLastName, 0, NULL, :shardDBID, :isHs);",
     1, true},
    {"UPDATE SharedFolders SET Name = :Name, FolderName = :FolderName, FolderNameLowCase = :FolderNameLowCase, "
     "State = :State, HasStorage = :shHasStorage, LocalClientId = :localClientId, CentralDBID = :centralDBID, "
     "IsOwner = :isOwner, HasInvitation = :hasInvitation, HasPublicLinks = :hasPublicLinks, InviterEmail = "
     ":inviterEmail, InviterFirstName = :inviterFirstName, InviterLastName = :inviterLastName, ShardDBID = "
     ":shardDBID, IsHs = :isHs WHERE ID = :id;",
     1, true},
    {"SELECT ID, Name, FolderName, State, HasStorage, LocalClientId, CentralDBID, IsOwner, HasInvitation, "
     "HasPublicLinks, InviterEmail, InviterFirstName, InviterLastName, EncCDK, ShardDBId, IsHs FROM SharedFolders;",
     0, true},
    {"DELETE FROM SharedFolders WHERE ID = :id;", 1, true},
    {"DELETE FROM SharedFolderAccess WHERE ShareID = :shareID", 0, true},
    {"UPDATE SharedFolders SET MaxDBVersion = 0 WHERE ID = :shareID;", 1, true},
    {"UPDATE SharedFolders SET EncCDK = :encCDK WHERE ID = :id;", 1, true},
    // Clients.
    {"INSERT INTO Clients (ID, ClientName, IsOwn, IsOnline) VALUES (:id, :clientName, :isOwn, :isOnline);", 1, true},
    {"UPDATE Clients SET ClientName = :clientName, IsOwn = :isOwn, IsOnline = :isOnline WHERE ID = :id;", 1, true},
    {"DELETE FROM Clients WHERE ID = :id;", 1, true},
    {"DELETE FROM SharedFolderAccess WHERE ClientID = :clientID", 0, true},
    {"SELECT ClientName, IsOwn, IsOnline FROM Clients WHERE ID = :id;", 0, true},
    {"SELECT ID, ClientName, IsOwn, IsOnline FROM Clients;", 0, true},
    // Access rights.
    {"SELECT Rights FROM SharedFolderAccess WHERE ClientId = :clientID AND ShareID = :shareID;", 0, true},
    {"INSERT INTO SharedFolderAccess (ClientId, ShareId, Rights) VALUES(:clientID, :sharedID, :rights);", 1, true},
    {"UPDATE SharedFolderAccess SET Rights = :rights WHERE ClientID = :clientID AND ShareID = :shareID;", 1, true},
    {"SELECT ClientID FROM SharedFolderAccess WHERE ShareID = :shareID AND Rights = :rights;", 0, true},
    {"SELECT ShareID FROM SharedFolderAccess WHERE ClientID = :clientID AND Rights = :rights;", 0, true},
    // Client database versions.
    {"SELECT DBVersion FROM ClientsDatabaseVersion WHERE ClientID = :clientID AND ShareID = :shareID;", 0, true},
    {"INSERT INTO ClientsDatabaseVersion (ClientID, ShareId, DBVersion)VALUES(:clientID, :shareID, :dbVersion);", 1,
     true},
    {"UPDATE ClientsDatabaseVersion SET DBVersion = :dbVersion WHERE ClientID = :clientID AND ShareID = :shareID;", 1,
     true},
    {"DELETE FROM ClientsDatabaseVersion WHERE ShareID = :shareID AND ClientID = :clientID;", 0, true},
    // File entries and version vectors.
    {"INSERT INTO VersionVector (FileEntryID, ClientID, VersionNumber) VALUES(:fileEntryId, :clientID, "
     ":versionNumber);",
     1, true},
    {"SELECT VersionNumber FROM VersionVector WHERE FileEntryId = :fileEntryId AND ClientId = :clientID;", 0, true},
    {"UPDATE VersionVector SET VersionNumber = :versionNumber WHERE FileEntryId = :fileEntryId AND ClientId = "
     ":clientID;",
     1, true},
    {"SELECT ClientID, VersionNumber FROM VersionVector WHERE FileEntryId = :fileEntryId ORDER BY ClientID;", 0, true},
    {"UPDATE SharedFolders SET MaxDBVersion = MaxDBVersion + 1 WHERE ID = :shareId;", 1, true},
    {"SELECT MaxDBVersion FROM SharedFolders WHERE ID = :shareID;", 0, true},
    {"SELECT ID, Path, Size, LastModified, Directory, Deleted, DBVersion, ContentHash FROM FileEntries WHERE "
     "LowCasePath = :lowCasePath AND ShareID = :shareID;",
     0, true},
    {"SELECT ID, Path, Size, LastModified, Directory, Deleted, DBVersion, ContentHash, ShareID FROM FileEntries "
     "WHERE ID = :fileEntryId;",
     0, true},
    {"UPDATE FileEntries SET OnStorage = :onStorage WHERE ShareID = :shareId AND DBVersion = :dbVersion", 0, true},
    {"DELETE FROM FileEntries WHERE ShareID = :shareID;", 0, true},
    {"DELETE FROM ClientsDatabaseVersion WHERE ShareID = :shareID;", 0, true},
    {"SELECT COUNT(*), SUM(Size) FROM FileEntries WHERE ShareID = :shareId AND DBVersion > :dbVersion AND NOT "
     "Deleted AND NOT Directory;",
     0, true},
    {"INSERT INTO FileEntries (ShareID, Path, LowCasePath, Size, LastModified, Directory, Deleted, DBVersion, "
     "ContentHash) VALUES (:shareID, :path, :lowCasePath, :size, :lastModified, :directory, :deleted, :dbVersion, "
     ":contentHash);",
     1, true},
    {"UPDATE FileEntries SET Size = :size, LastModified = :lastModified, Directory = :directory, Deleted = "
     ":deleted, DBVersion = :dbVersion, ContentHash = :contentHash, OnStorage = 0, Path = :path, LowCasePath = "
     ":lowCasePath WHERE ID = :id;",
     1, true},
    {"UPDATE FileEntries SET Path = :prefix || substr(Path, length(:prefix) + 1) WHERE ShareID = :shareID AND "
     "substr(LowCasePath, 1, length(:lowCasePrefix)) == :lowCasePrefix;",
     1, true},
    {"SELECT F.ID, F.Path, F.Size, F.LastModified, F.Directory, F.Deleted, F.DBVersion, F.ContentHash, V.ClientID, "
     "V.VersionNumber FROM (SELECT ID, Path, Size, LastModified, Directory, Deleted, DBVersion, ContentHash FROM "
     "FileEntries WHERE ShareID = :shareID AND NOT Deleted AND DBVersion IS NOT NULL AND substr(LowCasePath, 1, "
     "length(:lowCasePath)) == :lowCasePath AND substr(LowCasePath, length(:lowCasePath) + 1) NOT LIKE '%/%' AND ID > "
     ":lastID ORDER BY ID LIMIT :limit) AS F LEFT JOIN VersionVector AS V ON V.FileEntryID = F.ID ORDER BY F.ID;",
     0, true},
    {"SELECT F.ID, F.Path, F.Size, F.LastModified, F.Directory, F.Deleted, F.DBVersion, F.ContentHash, V.ClientID, "
     "V.VersionNumber FROM (SELECT ID, Path, Size, LastModified, Directory, Deleted, DBVersion, ContentHash FROM "
     "FileEntries WHERE ShareID = :shareID AND NOT Deleted AND DBVersion IS NOT NULL AND substr(LowCasePath, 1, "
     "length(:lowCasePath)) == :lowCasePath AND ID > :lastID ORDER BY ID LIMIT :limit) AS F LEFT JOIN VersionVector "
     "AS V ON V.FileEntryID = F.ID ORDER BY F.ID;",
     0, true},
    {"SELECT F.ID, F.Path, F.Size, F.LastModified, F.Directory, F.Deleted, F.DBVersion, F.ContentHash, V.ClientID, "
     "V.VersionNumber FROM (SELECT ID, Path, Size, LastModified, Directory, Deleted, DBVersion, ContentHash FROM "
     "FileEntries WHERE ShareID = :shareID AND DBVersion > :dbVersion AND OnStorage = 0 ORDER BY DBVersion LIMIT "
     ":limit) AS F LEFT JOIN VersionVector AS V ON V.FileEntryID = F.ID ORDER BY F.DBVersion, F.ID;",
     0, true},
    {"SELECT F.ID, F.Path, F.Size, F.LastModified, F.Directory, F.Deleted, F.DBVersion, F.ContentHash, V.ClientID, "
     "V.VersionNumber FROM (SELECT ID, Path, Size, LastModified, Directory, Deleted, DBVersion, ContentHash FROM "
     "FileEntries WHERE ShareID = :shareID AND DBVersion > :dbVersion ORDER BY DBVersion LIMIT :limit) AS F LEFT JOIN "
     "VersionVector AS V ON V.FileEntryID = F.ID ORDER BY F.DBVersion, F.ID;",
     0, true},
    // Active transfers.
    {"INSERT INTO ActiveFileTransfers (FileEntryID, TempFilePath) VALUES(:fileID, :tempFilePath);", 1, true},
    {"SELECT TempFilePath FROM ActiveFileTransfers WHERE FileEntryID = :fileEntryID;", 0, true},
    {"DELETE FROM ActiveFileTransfers WHERE FileEntryID = :fileId;", 0, true},
    {"SELECT 1 FROM ActiveFileTransfers WHERE TempFilePath = :tempFilePath LIMIT 1;", 0, true},
    // Jobs.
    {"INSERT INTO Jobs (SourceClientID, RemoteFileEntryID, ShareID, Path, RemoteSize, RemoteLastModified, "
     "RemoteDirectory, RemoteDeleted, RemoteDBVersion, RemoteContentHash) VALUES (:sourceClientID, "
     ":remoteFileEntryID, :shareID, :path, :remoteSize, :remoteLastModified, :remoteDirectory, :remoteDeleted, "
     ":remoteDBVersion, :remoteContentHash);",
     2, true},
    {"SELECT ID, RemoteFileEntryID, ShareID, Path, RemoteSize, RemoteLastModified, RemoteDirectory, RemoteDeleted, "
     "RemoteDBVersion, RemoteContentHash FROM Jobs WHERE SourceClientID = :sourceClientID;",
     0, true},
    {"SELECT ID, RemoteFileEntryID, ShareID, Path, RemoteSize, RemoteLastModified, RemoteDirectory, RemoteDeleted, "
     "RemoteDBVersion, RemoteContentHash FROM Jobs WHERE SourceClientID = :sourceClientID AND ShareID = :shareID;",
     0, true},
    {"SELECT ClientID, VersionNumber FROM JobVersionVector WHERE JobId = :jobId ORDER BY ClientID;", 0, true},
    {"INSERT INTO JobVersionVector (JobID, ClientID, VersionNumber) VALUES(:jobId, :clientID, :versionNumber);", 1,
     true},
    {"DELETE FROM Jobs WHERE ID = :id;", 0, true},
    {"DELETE FROM Jobs WHERE SourceClientID = :sourceClientID AND ShareID = :shareID;", 0, true},
    {"DELETE FROM Jobs WHERE ShareID = :shareID;", 0, true},
    // Recent changes.
    {"SELECT FileEntryID, ModifiedTime, ModifiedType FROM LastModifiedFiles ORDER BY ModifiedTime;", 0, true},
    {"INSERT INTO LastModifiedFiles (FileEntryID, ModifiedTime, ModifiedType) VALUES (:fileEntryID, :modifiedTime, "
     ":modifiedType);",
     1, true},
    {"DELETE FROM LastModifiedFiles WHERE FileEntryID = :fileEntryID;", 1, true},
    // Share sizes.
    {"SELECT ShareID, SUM(Size) FROM FileEntries WHERE NOT Deleted AND NOT Directory GROUP BY FileEntries.ShareID;", 0,
     true},
    {"SELECT CurrentSizes.* FROM (SELECT FileEntries.ShareID, SUM(FileEntries.Size) AS CurrentSize FROM FileEntries "
     "WHERE NOT FileEntries.Deleted AND NOT FileEntries.Directory GROUP BY FileEntries.ShareID) AS CurrentSizes, "
     "SharedFolders WHERE CurrentSizes.ShareID = SharedFolders.ID AND CurrentSizes.CurrentSize != "
     "SharedFolders.LastReportedShareSize;",
     0, true},
    {"UPDATE SharedFolders SET LastReportedShareSize = :lastReportedShareSize WHERE ID = :shareId;", 0, true},
    // Error counters: their own failures are never reported, so reporting cannot recurse.
    {"SELECT ErrorCount FROM Errors WHERE ErrorCode = :errorCode;", 0, false},
    {"INSERT INTO Errors (ErrorCode, ErrorCount) VALUES (:errorCode, :errorCount);", 1, false},
    {"UPDATE Errors SET ErrorCount = :errorCount WHERE ErrorCode = :errorCode;", 1, false},
    {"SELECT ErrorCode, ErrorCount FROM Errors;", 0, true},
    {"DELETE FROM Errors;", 0, true},
};
