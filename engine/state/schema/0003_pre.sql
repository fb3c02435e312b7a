-- Version 3: the old tables step aside; 0003_create.sql builds the new ones and 0003_post.sql copies.

ALTER TABLE Preferences RENAME TO PreferencesOld;

ALTER TABLE SharedFolders RENAME TO SharedFoldersOld;

ALTER TABLE FileEntries RENAME TO FileEntriesOld;

ALTER TABLE VersionVector RENAME TO VersionVectorOld;

ALTER TABLE ActiveFileTransfers RENAME TO ActiveFileTransfersOld;

ALTER TABLE ClientsDatabaseVersion RENAME TO ClientsDatabaseVersionOld;

ALTER TABLE SharedFolderAccess RENAME TO SharedFolderAccessOld;

ALTER TABLE Clients RENAME TO ClientsOld;
