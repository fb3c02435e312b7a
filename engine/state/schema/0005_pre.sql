-- Version 5: wrapped share keys, shards, error counters and stored jobs; deleted entries lose their hash.

ALTER TABLE SharedFolders ADD COLUMN EncCDK varbinary(129);

ALTER TABLE SharedFolders ADD COLUMN ShardDBID integer default 1;

CREATE TABLE Errors (
    ErrorCode integer PRIMARY KEY NOT NULL,
    ErrorCount integer NOT NULL
);

CREATE TABLE Jobs (
    ID integer PRIMARY KEY AUTOINCREMENT NOT NULL,
    SourceClientID integer NOT NULL,
    RemoteFileEntryID integer NOT NULL,
    ShareID integer NOT NULL,
    Path varchar(255) NOT NULL,
    RemoteSize integer NOT NULL,
    RemoteLastModified timestamp NOT NULL,
    RemoteDirectory bit NOT NULL,
    RemoteDeleted bit NOT NULL,
    RemoteDBVersion integer,
    RemoteContentHash varchar(64) NOT NULL,
    FOREIGN KEY (ShareID) REFERENCES SharedFolders(ID) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE INDEX JobsSourceClientIDShareID_idx ON Jobs(SourceClientID, ShareID);

CREATE TABLE JobVersionVector (
    JobID integer NOT NULL,
    ClientID integer NOT NULL,
    VersionNumber integer NOT NULL,
    PRIMARY KEY (JobID, ClientID),
    FOREIGN KEY (JobID) REFERENCES Jobs(ID) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE INDEX JobVersionVectorJobID_idx ON JobVersionVector(JobID);

UPDATE FileEntries SET ContentHash = '' WHERE Deleted;
