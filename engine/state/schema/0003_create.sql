-- Version 3 schema.

CREATE TABLE Preferences (
    Key varchar(255) PRIMARY KEY NOT NULL,
    Value varchar(255) NOT NULL
);

CREATE TABLE SharedFolders (
    ID integer PRIMARY KEY NOT NULL,
    Name varchar(255) NOT NULL, /* should be unique but can occure */
    FolderName varchar(255) NOT NULL, /* should be unique but has to be NULL-ed */
    FolderNameLowCase varchar(255) NOT NULL,
    State integer NOT NULL, /* 0 - Invalid, 1 - Joinable, 2 - Syncing, 3 - UpToDate, 4 - Deleted */
    HasStorage bit NOT NULL,
    LocalClientId integer NOT NULL, /* This id will be in the version vectors as the local client's id*/
    CentralDBID integer NOT NULL,
    MaxDBVersion integer NOT NULL,
    IsOwner bit NOT NULL,
    HasInvitation bit NOT NULL,
    HasPublicLinks bit NOT NULL,
    InviterEmail varchar(255),
    InviterFirstName varchar(255),
    InviterLastName varchar(255),
    LastReportedShareSize integer NOT NULL
);

CREATE TABLE FileEntries (
    ID integer PRIMARY KEY AUTOINCREMENT NOT NULL,
    ShareID integer NOT NULL,
    Path varchar(255) NOT NULL,
    LowCasePath varchar(255) NOT NULL,
    Size integer NOT NULL,
    LastModified timestamp NOT NULL,
    Directory bit NOT NULL,
    Deleted bit NOT NULL,
    DBVersion integer,
    ContentHash varchar(64) NOT NULL,
    FOREIGN KEY (ShareID) REFERENCES SharedFolders(ID) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE INDEX FileEntriesShareID_idx ON FileEntries(ShareID);

CREATE INDEX FileEntriesLowCasePath_idx ON FileEntries(LowCasePath);

CREATE UNIQUE INDEX FileEntriesShareIDLowCasePath_idx ON FileEntries(ShareID, LowCasePath);

CREATE UNIQUE INDEX FileEntriesShareIDDBVersion_idx ON FileEntries(ShareID, DBVersion);

CREATE TABLE VersionVector (
    FileEntryID integer NOT NULL,
    ClientID integer NOT NULL,
    VersionNumber integer NOT NULL,
    PRIMARY KEY (FileEntryID, ClientID),
    FOREIGN KEY (FileEntryID) REFERENCES FileEntries(ID) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE INDEX VersionVectorFileEntyID_idx ON VersionVector(FileEntryID);

CREATE TABLE ActiveFileTransfers (
    FileEntryID integer PRIMARY KEY NOT NULL,
    TempFilePath varchar(255) UNIQUE NOT NULL,
    FOREIGN KEY (FileEntryID) REFERENCES FileEntries(ID) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE TABLE Clients (
    ID integer PRIMARY KEY NOT NULL,
    ClientName char(128) NOT NULL,
    IsOwn bit NOT NULL,
    IsOnline bit NOT NULL
);

CREATE TABLE ClientsDatabaseVersion (
    ClientID integer NOT NULL,
    ShareID integer NOT NULL,
    DBVersion integer NOT NULL,
    PRIMARY KEY (ClientID, ShareID),
    FOREIGN KEY (ShareID) REFERENCES SharedFolders(ID) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX ClientsDatabaseVersionShareID_idx ON ClientsDatabaseVersion(ShareID);

CREATE TABLE SharedFolderAccess (
    ClientID integer NOT NULL,
    ShareID integer NOT NULL,
    Rights integer NOT NULL, /* 0 - invalid/ 1 - Denied/ 2 - Allowed */
    PRIMARY KEY (ClientID, ShareID)
);

CREATE INDEX SharedFolderAccessShareIDRights_idx ON SharedFolderAccess(ShareID, Rights);

CREATE INDEX SharedFolderAccessClientIDRights_idx ON SharedFolderAccess(ClientID, Rights);
