/*
 * Implements the file state value: building and copying it, locating its file on disk, ranking two
 * states against each other and describing them for the log. Copying is layered, with operator=
 * taking the identity fields and assignFrom the rest. Ranking is layered too: compareVersions
 * trusts the version vectors when one dominates, and turns to compareForConflict only for
 * concurrent ones. Disk locations all come from getSharePath, which refuses a path that leaves the
 * share.
 */
#include "engine/state/file_state.h"

#include <cstring>

#include "engine/state/engine_core_services.h"
#include "engine/state/engine_paths.h"
#include "runtime/text/date_time.h"

namespace {

// 1970-01-01 as a file time: times not after it print as unknown.
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ull;

const WCHAR* TrueFalse(bool value) { return value ? u"true" : u"false"; }

// The epoch itself and anything earlier, including the 0 of a default state, gives "Unknown".
TJUXStringA TimeText(uint64_t fileTime) {
    if (fileTime <= kUnixEpochFileTime) return TJUXStringA("Unknown");
    TJUXStringA text;
    JUXFileTimeToText(FILETIME{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)}, text, false);
    return text;
}

TJUXStringW HashTextOr(const FileState& state, const WCHAR* absent) {
    TJUXStringW text = state.getContentHashText();
    return text.IsEmpty() ? TJUXStringW(absent) : text;
}

// Two empty hashes count as equal, and memcmp is skipped for them because their data pointers may
// be null.
bool SameHash(const FileState& a, const FileState& b) {
    int32_t n = a.contentHash.GetLength();
    return n == b.contentHash.GetLength() &&
           (n == 0 || std::memcmp(a.contentHash.GetData(), b.contentHash.GetData(), static_cast<size_t>(n)) == 0);
}

}  // namespace

// Inside the parentheses the names mean the parameters, not the members. A time of
// 116444736012345678 is stored as 116444736010000000.
FileState::FileState(uint64_t entryId, uint64_t shareId, const TJUXStringW& path, bool deleted, bool directory,
                     uint64_t size, uint64_t dbVersion, uint64_t lastModified)
    : entryId(entryId),
      shareId(shareId),
      dbVersion(dbVersion),
      size(directory ? 0 : size),
      lastModified(TruncateToSeconds(lastModified)),
      deleted(deleted),
      directory(directory),
      path(path) {}

FileState::FileState(const FileState& other) { *this = other; }

// Copies the three fields that assignFrom leaves alone, then delegates. A new field must be added
// here or there, or copies will silently lose it; the copy constructor relies on this too.
FileState& FileState::operator=(const FileState& other) {
    if (this == &other) return *this;
    entryId = other.entryId;
    transactionId = other.transactionId;
    versionVector = other.versionVector;
    assignFrom(other);
    return *this;
}

void FileState::clear() { *this = FileState(); }

// The self check keeps the hash from being assigned out of its own buffer.
void FileState::assignFrom(const FileState& other) {
    if (this == &other) return;
    shareId = other.shareId;
    dbVersion = other.dbVersion;
    size = other.size;
    lastModified = other.lastModified;
    deleted = other.deleted;
    directory = other.directory;
    path = other.path;
    setContentHash(other.contentHash.GetData(), other.contentHash.GetLength());
}

TJUXStringW FileState::getLowCasePath() const {
    TJUXStringW lower(path.CStr(), path.GetLength());
    lower.MakeLower();
    return lower;
}

TJUXStringW FileState::getFullPath() const {
    FSSharePath item;
    return getSharePath(item) ? item.full() : TJUXStringW();
}

// Both checks come before the first write, so out is untouched when the answer is false.
bool FileState::getSharePath(FSSharePath& out) const {
    TJUXStringW folder;
    if (!FSGetShareFolder(shareId, folder) || folder.IsEmpty()) return false;
    if (!IsConfinedRelativePath(path)) return false;
    out.root = folder;
    out.relative = path;
    return true;
}

TJUXStringW FileState::getContentHashText() const {
    TJUXStringW text;
    BytesToText(contentHash.GetData(), contentHash.GetLength(), text);
    return text;
}

// Copying from a state without a hash arrives here with length 0 and clears any old digest.
void FileState::setContentHash(const BYTE* bytes, int32_t length) {
    if (bytes == nullptr || length <= 0) {
        contentHash.SetLength(0);
        return;
    }
    contentHash.Assign(length, bytes);
}

bool FileState::isSameContent(const FileState& other) const {
    if (shareId != other.shareId || !path.EqualsNoCase(other.path) || deleted != other.deleted ||
        directory != other.directory) {
        return false;
    }
    if (directory) return true;
    // Deleted files get this far too, so two deletions of one path with different times are not
    // the same content.
    return lastModified == other.lastModified && size == other.size;
}

ConflictWinner FileState::compareForConflict(const FileState& first, const FileState& second) {
    if (first.directory != second.directory) {
        // Tested ahead of the deleted flag, so even a deleted directory beats a live file.
        return second.directory ? ConflictWinner::kSecond : ConflictWinner::kFirst;
    }
    if (first.deleted != second.deleted) return second.deleted ? ConflictWinner::kFirst : ConflictWinner::kSecond;
    // Both flags are known to match by now, so looking at the first state is enough.
    if (first.deleted || first.directory) return ConflictWinner::kSame;
    if (first.lastModified != second.lastModified) {
        return second.lastModified > first.lastModified ? ConflictWinner::kSecond : ConflictWinner::kFirst;
    }
    if (VersionVector::equals(first.versionVector, second.versionVector)) return ConflictWinner::kSame;
    VersionVector::Order order = VersionVector::compare(first.versionVector, second.versionVector);
    // Equal vectors have already returned, so whatever is not listed here goes to the first.
    bool secondWins = order == VersionVector::kSecondDominates || order == VersionVector::kConcurrentSecondAhead;
    return secondWins ? ConflictWinner::kSecond : ConflictWinner::kFirst;
}

int FileState::compareVersions(const FileState& other) const {
    // other is passed first, so kFirstDominates means that other is newer and gives 1.
    VersionVector::Order order = VersionVector::compare(other.versionVector, versionVector);
    switch (order) {
        case VersionVector::kEqual:
            return 0;
        case VersionVector::kFirstDominates:
            return 1;
        case VersionVector::kSecondDominates:
            return -1;
        default:
            break;
    }
    // Here this state is the first argument, the reverse of the vector comparison above, so
    // kSecond stands for other and gives 1.
    switch (compareForConflict(*this, other)) {
        case ConflictWinner::kSecond:
            return 1;
        case ConflictWinner::kFirst:
            return -1;
        case ConflictWinner::kSame:
            break;
    }
    // Reached when the conflict rule sees no difference, as with two deleted files whose vectors
    // are concurrent. The vector that is ahead then decides: 1 if it is other's, otherwise -1.
    return order == VersionVector::kConcurrentFirstAhead ? 1 : -1;
}

TJUXStringW FileState::toString(bool details) const {
    TJUXStringW text;
    if (directory) text.AppendText(u"<dir> ", -1);
    text.Append(path);
    if (deleted) text.AppendText(u", [deleted]", -1);
    // The temporary texts live until the end of the whole call, so their CStr pointers stay valid
    // while it formats.
    text.AppendFormat(u", lastmod: %hs, size:%I64u, vv: %ls", TimeText(lastModified).CStr(), size,
                      VersionVector::toString(versionVector).CStr());
    if (details) {
        text.AppendFormat(u", db: %I64u, tr: %I64u, share:%I64u, hash: %ls", dbVersion, transactionId, shareId,
                          HashTextOr(*this, u"UNKNOWN").CStr());
    }
    return text;
}

TJUXStringW FileState::describeComparison(const FileState& remote, bool details) const {
    TJUXStringW text;
    text.Format(u"[local]: %ls, [remote]: %ls, IsDir(l: %ls, r: %ls), Deleted(l: %ls, r: %ls)", path.CStr(),
                remote.path.CStr(), TrueFalse(directory), TrueFalse(remote.directory), TrueFalse(deleted),
                TrueFalse(remote.deleted));
    // A remote value equal to the local one prints as "same", which makes the differing fields
    // stand out in the log.
    TJUXStringA remoteTime = lastModified == remote.lastModified ? TJUXStringA("same") : TimeText(remote.lastModified);
    text.AppendFormat(u", Lastmod(l: %hs, r :%hs)", TimeText(lastModified).CStr(), remoteTime.CStr());
    if (size == remote.size) {
        text.AppendFormat(u", Size(l: %I64u, r: same)", size);
    } else {
        text.AppendFormat(u", Size(l: %I64u, r: %I64u)", size, remote.size);
    }
    TJUXStringW local = VersionVector::toString(versionVector);
    TJUXStringW other = VersionVector::equals(versionVector, remote.versionVector)
                            ? TJUXStringW(u"same")
                            : VersionVector::toString(remote.versionVector);
    text.AppendFormat(u", Version(l: %ls, r: %ls)", local.CStr(), other.CStr());
    if (details) {
        text.AppendFormat(u", DBv(l: %I64u, r: %I64u), TrId(l: %I64u, r: %I64u), ShareId(l: %I64u, r: %I64u)",
                          dbVersion, remote.dbVersion, transactionId, remote.transactionId, shareId, remote.shareId);
        // Two missing hashes also compare equal, so the length test is needed to print "Unknown"
        // for them and not "same".
        TJUXStringW remoteHash = SameHash(*this, remote) && contentHash.GetLength() > 0
                                     ? TJUXStringW(u"same")
                                     : HashTextOr(remote, u"Unknown");
        text.AppendFormat(u", Hash(l: %ls, r: %ls)", HashTextOr(*this, u"Unknown").CStr(), remoteHash.CStr());
    }
    return text;
}
