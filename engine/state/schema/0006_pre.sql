-- Version 6: what the cloud storage holds, and high-security shares. Client -3 rows are read as the
-- storage's versions of each share.

ALTER TABLE FileEntries ADD COLUMN OnStorage bit default 0;

ALTER TABLE SharedFolders ADD COLUMN IsHS bit default 0;

UPDATE FileEntries SET OnStorage=1 WHERE ID IN (SELECT FileEntries.ID FROM FileEntries JOIN ClientsDatabaseVersion
    ON FileEntries.ShareID = ClientsDatabaseVersion.ShareID WHERE ClientsDatabaseVersion.ClientID = -3
    AND FileEntries.DBVersion <= ClientsDatabaseVersion.DBVersion);
