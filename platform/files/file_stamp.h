// What a file or folder looked like when it was read, so that a reader can keep what it read and learn
// cheaply (one stat) whether it may have changed since.
//
// A stamp holds whether the item existed and, when it did, its device, inode, type and mode, owner, link
// count, size and its modification and status-change times. Any change of content, mode, owner or name (a
// replacement by rename, a removal, an entry added to or removed from a folder) moves at least one of them.
// File time stamps come from a coarse clock, though: a change made within the same tick as the previous one
// may leave every time as it was. A stamp taken of an item changed that recently is therefore not settled,
// and Unchanged answers false for it until the item is stamped again once its times are old enough. "Now" is
// the platform clock's wall time, so tests can let a stamp settle without waiting.
#pragma once

#include <sys/stat.h>

#include <string>

namespace vesku::platform {

class FileStamp {
public:
    // How old an item's newest time must be, when it is stamped, for the stamp to be trusted later.
    static constexpr long long kSettleNs = 1'000'000'000;

    FileStamp() = default;
    // The stamp of an item read with status `info` (from lstat or fstat), taken now.
    static FileStamp Of(const struct stat& info);
    // The stamp of the item at `path`, taken now; with `followLinks` of what a final link points to. An item
    // that does not exist gives a settled stamp of its absence; one that cannot be looked at, an unsettled one.
    static FileStamp OfPath(const std::string& path, bool followLinks = false);

    // Whether the item at `path` is in the state stamped (or still absent), and the stamp is settled.
    bool Unchanged(const std::string& path) const;

private:
    bool m_settled = false;
    bool m_exists = false;
    bool m_follow = false;
    struct stat m_info {};
};

}  // namespace vesku::platform
