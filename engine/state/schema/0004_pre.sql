-- Version 4: recent local changes.

CREATE TABLE LastModifiedFiles (
    FileEntryID integer PRIMARY KEY NOT NULL,
    ModifiedTime timestamp NOT NULL,
    ModifiedType integer NOT NULL,
    FOREIGN KEY (FileEntryID) REFERENCES FileEntries(ID) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE INDEX LastModifiedFilesModifiedTime_idx ON LastModifiedFiles(ModifiedTime);
