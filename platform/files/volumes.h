// Drives, volumes and free space, in the Windows-style interface the program is written against, over
// the Linux mount table (what is read and the volume names: docs/formats/mount-table.md).
//
// Model: the mount table is read afresh from /proc/self/mountinfo at every call (escapes such as
// "\040" decoded); block-device facts come from sysfs (/sys/dev/block/<major>:<minor>/removable, a
// partition asking its parent device). Both places are replaceable (SetMountSources) so tests run on
// fixtures. A path belongs to the mount whose mount point is the longest one containing the path with
// its links resolved (the nearest existing ancestor resolved, the rest added as written); where
// several lines name that mount point, the last one (the mount on top) wins.
//
// Drive types by file-system type: iso9660 and udf are CD-ROM (5); nfs*, cifs, smb3, 9p, ceph and
// fuse.* are remote (4); tmpfs and ramfs are RAM disks (6); the kernel's pseudo file systems (proc,
// sysfs, devpts, cgroup2, tracefs, ...) have no root directory (1); everything else is fixed (3), or
// removable (2) when its block device says so; 0 when no mount holds the path.
//
// Volumes: one per device (major:minor) of a mount that is not a pseudo file system, in the order of
// the table, named "\\?\Volume{<major>:<minor>}\". Its paths are the mount points where it is the mount
// on top, in table order.
//
// Threads: every function may be called from any thread. Replace the mount sources only while no other
// thread asks (tests set them before starting threads).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"

#define DRIVE_UNKNOWN 0u
#define DRIVE_NO_ROOT_DIR 1u
#define DRIVE_REMOVABLE 2u
#define DRIVE_FIXED 3u
#define DRIVE_REMOTE 4u
#define DRIVE_CDROM 5u
#define DRIVE_RAMDISK 6u

namespace vesku::platform {

// Where the mount table and the block devices' attributes are read from.
struct MountSources {
    std::string mountInfo = "/proc/self/mountinfo";
    std::string sysfsRoot = "/sys";
};

// Makes `sources` current and returns the previous ones.
MountSources SetMountSources(MountSources sources);
MountSources CurrentMountSources();

// One line of the mount table, as the drive and volume functions use it.
struct MountEntry {
    unsigned major = 0;
    unsigned minor = 0;
    std::string mountPoint;  // escapes decoded
    std::string fsType;
};

// The lines of a mountinfo text; lines without the fields named above (or without the " - "
// separator) are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// The drive type of a mount line; reads `sysfsRoot` for the removable flag of block devices.
UINT DriveTypeOfMount(const MountEntry& mount, const std::string& sysfsRoot);

// Whether `type` is one of the kernel's pseudo file systems (no files of the user's on it).
bool IsPseudoFileSystem(std::string_view type);

// `path` (UTF-8; a relative one is taken from the working folder) with its links resolved: the
// nearest ancestor that exists, resolved by the kernel, followed by the rest of the path with "." and
// ".." applied as text. False with the last error set when not even "/" can be resolved, or the path
// holds a NUL.
bool ResolvePathThroughLinks(const std::string& path, std::string* resolved);

}  // namespace vesku::platform

// The drive type of the mount that holds `rootPathName` (null: the working folder), see above.
UINT GetDriveTypeW(LPCWSTR rootPathName);

// Lists the volumes: FindFirstVolumeW gives the first name and a handle for the rest;
// INVALID_HANDLE_VALUE with ERROR_NO_MORE_FILES when there is none (or the table cannot be read:
// its error). A name that does not fit `length` characters (with its NUL) fails with
// ERROR_FILENAME_EXCED_RANGE; FindNextVolumeW then keeps its place. FindNextVolumeW ends with
// ERROR_NO_MORE_FILES.
HANDLE FindFirstVolumeW(LPWSTR volumeName, DWORD length);
BOOL FindNextVolumeW(HANDLE findVolume, LPWSTR volumeName, DWORD length);
BOOL FindVolumeClose(HANDLE findVolume);

// The mount paths of a volume as a list of NUL-terminated texts ended by one more NUL (a volume
// without paths gives one NUL). *returnLength (when given) receives the characters the list needs;
// ERROR_MORE_DATA when `length` is smaller (nothing written). ERROR_INVALID_NAME for a text that is
// not a volume name, ERROR_FILE_NOT_FOUND for a volume the table no longer holds.
BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWSTR pathNames, DWORD length, DWORD* returnLength);

// The sizes of the file system that holds `directoryName` (null: the working folder), from statvfs:
// the bytes available to the caller (unprivileged), the total bytes and the free bytes (the
// privileged reserve included). Each output may be null. FALSE with the mapped errno on failure.
BOOL GetDiskFreeSpaceExW(LPCWSTR directoryName, ULARGE_INTEGER* freeBytesAvailableToCaller,
                         ULARGE_INTEGER* totalNumberOfBytes, ULARGE_INTEGER* totalNumberOfFreeBytes);
