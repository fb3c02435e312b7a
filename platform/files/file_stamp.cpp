/*
 * Captures an item's stat result together with a verdict, fixed at that moment, on whether its
 * times are old enough to rely on. A later check takes a fresh stat and compares it field by
 * field, answering false at once for an unsettled stamp.
 */
#include "platform/files/file_stamp.h"

#include <errno.h>

#include "platform/time/clock.h"

namespace vesku::platform {
namespace {

long long Nanoseconds(const struct timespec& at) {
    return static_cast<long long>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Access time is left out, since merely reading the item can move it.
bool SameState(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
           a.st_nlink == b.st_nlink && a.st_size == b.st_size && SameTime(a.st_mtim, b.st_mtim) &&
           SameTime(a.st_ctim, b.st_ctim);
}

long long WallNowNs() {
    FILETIME wall{};
    GetSystemTimeAsFileTime(&wall);
    constexpr long long kUnixEpochAsFileTime = 116444736000000000LL;
    return (static_cast<long long>(FileTimeToUint64(wall)) - kUnixEpochAsFileTime) * 100;
}

int StatOf(const std::string& path, bool follow, struct stat* info) {
    return follow ? stat(path.c_str(), info) : lstat(path.c_str(), info);
}

}  // namespace

FileStamp FileStamp::Of(const struct stat& info) {
    FileStamp stamp;
    stamp.m_exists = true;
    stamp.m_info = info;
    // The later of both times counts: mtime can be set back by a program, while ctime still
    // records that change. An item changed 0.4 s ago stays unsettled.
    const long long newest =
        Nanoseconds(info.st_mtim) > Nanoseconds(info.st_ctim) ? Nanoseconds(info.st_mtim) : Nanoseconds(info.st_ctim);
    stamp.m_settled = newest < WallNowNs() - kSettleNs;
    return stamp;
}

FileStamp FileStamp::OfPath(const std::string& path, bool followLinks) {
    struct stat info {};
    FileStamp stamp;
    if (StatOf(path, followLinks, &info) == 0) {
        stamp = Of(info);
    } else {
        stamp.m_settled = errno == ENOENT || errno == ENOTDIR;
    }
    // Set last, because assigning the result of Of replaces the whole stamp; Unchanged must look
    // the path up the same way.
    stamp.m_follow = followLinks;
    return stamp;
}

bool FileStamp::Unchanged(const std::string& path) const {
    if (!m_settled) return false;
    struct stat info {};
    if (StatOf(path, m_follow, &info) != 0) return !m_exists && (errno == ENOENT || errno == ENOTDIR);
    return m_exists && SameState(info, m_info);
}

}  // namespace vesku::platform
