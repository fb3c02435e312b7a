-- Version 2: content hashes.
-- One statement text per paragraph; blank lines separate the texts and whole-line "--" comments are dropped.

ALTER TABLE FileEntries ADD COLUMN ContentHash VARCHAR(64);
