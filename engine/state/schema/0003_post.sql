-- Version 3: copy what stays valid, drop the old tables, and forget the central lists' versions so
-- they are fetched again from the start (which refills Clients and SharedFolderAccess).

INSERT INTO Preferences SELECT Key, Value FROM PreferencesOld;

INSERT INTO SharedFolders SELECT SharedFoldersOld.ID, ShName, ShFolderName, ShFolderNameLowCase, ShState,
    ShHasStorage, LocalClientId, 0, coalesce(MAX(FileEntriesOld.DBVersion), 0), 0, 0, 0, NULL, NULL, NULL, 0
    FROM SharedFoldersOld LEFT OUTER JOIN FileEntriesOld ON SharedFoldersOld.ID = FileEntriesOld.ShareID
    GROUP BY SharedFoldersOld.ID;

INSERT INTO FileEntries SELECT ID, ShareID, Path, LowCasePath, CASE Directory WHEN 1 THEN 0 ELSE Size END,
    coalesce(LastModified, datetime(0, 'unixepoch')), Directory, Deleted, DBVersion,
    CASE Deleted WHEN 1 THEN '' ELSE ContentHash END FROM FileEntriesOld WHERE DBVersion > 0;

INSERT INTO VersionVector SELECT FileEntryID, ClientID, VersionNumber FROM VersionVectorOld
    WHERE VersionNumber > 0 GROUP BY FileEntryID, ClientID, VersionNumber;

INSERT INTO ClientsDatabaseVersion SELECT ClientID, ShareID, DBVersion FROM ClientsDatabaseVersionOld;

DROP TABLE ClientsDatabaseVersionOld;

DROP TABLE ActiveFileTransfersOld;

DROP TABLE VersionVectorOld;

DROP TABLE FileEntriesOld;

DROP TABLE SharedFolderAccessOld;

DROP TABLE SharedFoldersOld;

DROP TABLE ClientsOld;

DROP TABLE PreferencesOld;

DELETE FROM Preferences WHERE Key = 'VersNetworkName';

DELETE FROM Preferences WHERE Key = 'VersNetworkMember';

DELETE FROM Preferences WHERE Key = 'VersHost';
