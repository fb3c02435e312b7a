// FileState: one file or directory of a share at one version: where it is (share and relative
// path), what it looks like on disk (size, last-modified time, flags), where it came from (database
// row and version, cloud transaction), its version vector and its content digest. Change
// detection builds it, the state database stores it, the web-service client and peers exchange it.
//
// A plain value: copies copy the vector and the digest bytes and share the path text. One thread
// at a time. Times are file times (UTC, 100-ns units since 1601), cut to whole seconds wherever a
// state is built, because not every file system the account's computers use keeps finer times.
#pragma once

#include <cstdint>

#include "engine/state/share_item.h"
#include "engine/state/version_vector.h"
#include "runtime/containers/buffer.h"
#include "runtime/text/ref_string.h"

// Which side the conflict rule lets win.
enum class ConflictWinner : int {
    kSame = 1,    // no decision: the two are the same
    kSecond = 2,  // the second argument wins
    kFirst = 3,   // the first argument wins
};

class FileState {
public:
    uint64_t entryId = 0;  // the row in the database that produced the state; 0 when none
    uint64_t shareId = 0;
    uint64_t dbVersion = 0;      // the share database version that recorded it; 0 when not recorded yet
    uint64_t transactionId = 0;  // the cloud transaction that carried it; 0 when none
    uint64_t size = 0;           // always 0 for a directory
    uint64_t lastModified = 0;   // whole seconds
    bool deleted = false;
    bool directory = false;
    VersionVector versionVector;
    TJUXStringW path;            // relative to the share's folder, '/'-separated
    TJUXByteBuffer contentHash;  // SHA-256 of the contents, or empty when not computed

    FileState() = default;
    // The transaction id 0, vector and hash empty; size 0 for a directory; the time cut to the second.
    FileState(uint64_t entryId, uint64_t shareId, const TJUXStringW& path, bool deleted, bool directory, uint64_t size,
              uint64_t dbVersion, uint64_t lastModified);
    FileState(const FileState& other);
    FileState& operator=(const FileState& other);
    FileState(FileState&&) = default;
    FileState& operator=(FileState&&) = default;

    // Every number 0, both flags false, vector, path and hash empty.
    void clear();

    // Takes share id, database version, size, last modified, the flags, the path and the hash of
    // other; entry id, transaction id and version vector stay.
    void assignFrom(const FileState& other);

    // An unshared lower-case copy of the path: the key under which the database finds the file.
    TJUXStringW getLowCasePath() const;

    // The share's folder joined with the path. Empty when the share has no known folder here (not
    // joined, just left, removed) or when the path would lead outside the share, so that no file
    // operation ever acts on a path relative to the process's working directory.
    TJUXStringW getFullPath() const;
    // The same as a share's item (its folder and the relative path), the form every file operation
    // on it takes so that no link is followed on the way; false when getFullPath would be empty.
    bool getSharePath(FSSharePath& out) const;

    // The hash as upper-case hex; null when there is none.
    TJUXStringW getContentHashText() const;
    // Replaces the hash (length bytes; none empties it).
    void setContentHash(const BYTE* bytes, int32_t length);

    // For a live file without a hash: the SHA-256 of the file at getSharePath. The hash stays empty
    // when the file cannot be read or cannot be reached without following a link.
    void computeContentHash();
    // For an upload: the SHA-256 of exactly the recorded size of the file, computed afresh, so that
    // the hash announced is the hash of the bytes sent (the body is cut at the recorded size). kChanged
    // when the file no longer has its recorded size and time: a newer change of it is on its way and
    // uploads instead. The hash is empty unless kHashed.
    enum class UploadHash { kHashed, kChanged, kUnreadable };
    UploadHash hashRecordedContent();

    // Same share, same path ignoring case, same flags; then directories are the same, and files when
    // their times and sizes are equal. Vectors and hashes take no part.
    bool isSameContent(const FileState& other) const;

    // The conflict rule between two states: a directory wins over a file, a live entry over a
    // deleted one, two deleted entries or two directories are the same, then the later time wins,
    // then the vectors decide (equal: the same; the second dominating or ahead: the second wins).
    static ConflictWinner compareForConflict(const FileState& first, const FileState& second);

    // +1 when other is the newer version, -1 when this one is, 0 when the vectors are equal.
    // Concurrent vectors are settled by the conflict rule; the answer never depends on which of
    // the two asks.
    int compareVersions(const FileState& other) const;

    // Whether the state agrees with the disk; see the log lines for every disagreement. The disk is
    // read through getSharePath: an item behind a link cannot be read, and the check fails.
    bool checkConsistency(bool ignoreVersion) const;

    // Texts for the log.
    TJUXStringW toString(bool details) const;
    TJUXStringW describeComparison(const FileState& remote, bool details) const;
};

// The file time cut down to a whole second.
inline uint64_t TruncateToSeconds(uint64_t fileTime) { return fileTime / 10000000 * 10000000; }
