/*
 * Checks Win32-style drive, volume, free-space and close calls on a Linux host, both their results
 * and their last-error codes. The drive-type and volume tests first install a mount table text
 * through a MountSourcesGuard, so the answers follow from that text and, for removable disks, from
 * the small sysfs tree BuildSysfs makes. Path and free-space tests work on real files in a
 * TempDir, and a FileFaultGuard makes a chosen system call fail. Error codes are read before the
 * next platform call, which could overwrite them.
 */
#include "platform/files/volumes.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/last_error.h"
#include "platform/files/files.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/mount_sources_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

namespace fs = std::filesystem;
using vesku::test::FileFaultGuard;
using vesku::test::MountSourcesGuard;
using vesku::test::Narrow;
using vesku::test::TempDir;
using vesku::test::Wide;
using vesku::test::WriteText;

// A machine's mount table: the root, pseudo file systems, a CD, USB and internal disks, network and
// FUSE mounts, a name with a blank, an overlay, and a mount point with two mounts stacked on it. The
// mount points lie under /vf, which this machine does not have, so they resolve as written.
const char kMountInfo[] =
    "21 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro\n"
    "22 21 0:5 / /proc rw,nosuid - proc proc rw\n"
    "23 21 0:22 / /vf/sys rw,nosuid shared:7 - sysfs sysfs rw\n"
    "24 23 0:30 / /vf/sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
    "25 21 0:6 / /vf/dev rw - devtmpfs udev rw\n"
    "26 25 0:25 / /vf/dev/pts rw - devpts devpts rw\n"
    "27 21 0:40 / /vf/tmp rw - tmpfs tmpfs rw\n"
    "28 21 0:41 / /vf/ram rw - ramfs ramfs rw\n"
    "29 21 11:0 / /vf/cd ro - iso9660 /dev/sr0 ro\n"
    "30 21 11:1 / /vf/dvd ro - udf /dev/sr1 ro\n"
    "31 21 8:17 / /vf/usb rw - vfat /dev/sdb1 rw\n"
    "32 21 8:32 / /vf/card rw - exfat /dev/sdc rw\n"
    "33 21 8:49 / /vf/data rw - ext4 /dev/sdd1 rw\n"
    "34 21 8:65 / /vf/ntfs rw - fuseblk /dev/sde1 rw\n"
    "35 21 0:50 / /vf/ssh rw - fuse.sshfs ann@host:/ rw\n"
    "36 21 0:51 / /vf/nfs rw - nfs4 server:/export rw\n"
    "37 21 0:52 / /vf/with\\040blank rw - cifs //server/share rw\n"
    "38 21 0:53 / /vf/smb rw - smb3 //server/other rw\n"
    "39 21 0:54 / /vf/9p rw - 9p host rw\n"
    "40 21 0:55 / /vf/ceph rw - ceph mon:/ rw\n"
    "41 21 0:60 / /vf/container rw - overlay overlay rw,lowerdir=/a,upperdir=/b\n"
    "42 21 8:49 / /vf/stack rw - ext4 /dev/sdd1 rw\n"
    "43 42 0:70 / /vf/stack rw - tmpfs tmpfs rw\n"
    "44 21 8:2 /home /vf/bind rw - ext4 /dev/sda2 rw\n"
    "garbage line without fields\n"
    "45 21 x:y / /vf/bad rw - ext4 /dev/bad rw\n";

// Block devices as sysfs shows them: a device folder per major:minor linked into the device tree, a
// partition beside its disk's removable flag.
void BuildSysfs(const fs::path& sys) {
    // The folders may be asked for repeatedly, but a link that already exists makes
    // create_directory_symlink throw, so a device number can be given once per tree.
    auto device = [&](const std::string& number, const std::string& target, bool partition) {
        fs::create_directories(sys / "devices" / target);
        if (partition) WriteText(sys / "devices" / target / "partition", "1\n");
        fs::create_directories(sys / "dev/block");
        // The link is relative and resolves from its own folder, dev/block, so two steps up reach
        // the sysfs root: dev/block/8:17 leads to devices/sdb/sdb1.
        fs::create_directory_symlink(fs::path("../../devices") / target, sys / "dev/block" / number);
    };
    // Following 8:17 ends in sdb/sdb1, which has a partition file but no removable flag; the flag
    // is one folder up. 8:32 ends in sdc, a whole disk that holds the flag itself.
    device("8:17", "sdb/sdb1", true);
    WriteText(sys / "devices/sdb/removable", "1\n");
    device("8:32", "sdc", false);
    WriteText(sys / "devices/sdc/removable", "1\n");
    // These two disks say 0 outright. The root's device 8:2 gets no entry at all, so the fixed
    // answer for "/" covers a device that sysfs does not know.
    device("8:49", "sdd/sdd1", true);
    WriteText(sys / "devices/sdd/removable", "0\n");
    device("8:65", "sde/sde1", true);
    WriteText(sys / "devices/sde/removable", "0\n");
}

UINT DriveType(const std::string& path) { return GetDriveTypeW(Wide(path).c_str()); }

TEST(DriveTypeTest, TypesFromTheMountTable) {
    // The guard comes first because the sysfs tree is built in the folder it provides.
    MountSourcesGuard mounts(kMountInfo);
    BuildSysfs(mounts.sysfs());
    struct Case {
        const char* path;
        UINT type;
    };
    // The deepest mount point that matches whole path components decides: /vf/dev/pts/0 lies under
    // both /vf/dev and /vf/dev/pts, and the latter counts. A path with no closer mount, such as
    // /vf/tmpx or /vf/bad, falls back to "/", which is ext4 on 8:2 and therefore fixed.
    const Case cases[] = {
        {"/vf/cd/docs/a.txt", DRIVE_CDROM},
        {"/vf/dvd", DRIVE_CDROM},
        {"/vf/usb/photos", DRIVE_REMOVABLE},  // a partition asks its disk
        {"/vf/card", DRIVE_REMOVABLE},        // a whole removable disk
        {"/vf/data/x", DRIVE_FIXED},          // a partition of a fixed disk
        {"/vf/ntfs/x", DRIVE_FIXED},          // fuseblk is a local disk
        {"/vf/ssh/x", DRIVE_REMOTE},          // fuse.* is not
        {"/vf/nfs", DRIVE_REMOTE},
        {"/vf/with blank/x", DRIVE_REMOTE},     // "\040" decoded
        {"/vf/with\\040blank/x", DRIVE_FIXED},  // the escape itself is no mount point
        {"/vf/smb", DRIVE_REMOTE},
        {"/vf/9p", DRIVE_REMOTE},
        {"/vf/ceph", DRIVE_REMOTE},
        {"/vf/tmp/a", DRIVE_RAMDISK},
        {"/vf/ram", DRIVE_RAMDISK},
        {"/vf/tmpx", DRIVE_FIXED},  // a longer name is not inside /vf/tmp
        {"/vf/sys/kernel", DRIVE_NO_ROOT_DIR},
        {"/vf/sys/fs/cgroup/x", DRIVE_NO_ROOT_DIR},
        {"/vf/dev/pts/0", DRIVE_NO_ROOT_DIR},
        {"/vf/dev", DRIVE_NO_ROOT_DIR},
        {"/vf/container/app", DRIVE_FIXED},  // overlay: an anonymous device, fixed
        {"/vf/stack/x", DRIVE_RAMDISK},      // the mount on top wins
        {"/vf/bad", DRIVE_FIXED},            // a malformed line is skipped
        {"/vf", DRIVE_FIXED},
        {"/", DRIVE_FIXED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DriveType(c.path), c.type) << c.path;
    }
}

TEST(DriveTypeTest, ResolvesLinksBeforeLookingForTheMount) {
    TempDir dir;
    fs::create_directory_symlink("/proc", dir / "to-proc");
    // The link's own folder lies on "/"; what it points to lies on /proc.
    MountSourcesGuard mounts(
        "1 0 8:2 / / rw - ext4 /dev/sda2 rw\n"
        "2 1 0:5 / /proc rw - proc proc rw\n");
    EXPECT_EQ(DriveType((dir / "to-proc").string()), DRIVE_NO_ROOT_DIR);
    // The part that does not exist is kept behind the resolved link, giving /proc/missing/deeper,
    // which still lies on /proc.
    EXPECT_EQ(DriveType((dir / "to-proc/missing/deeper").string()), DRIVE_NO_ROOT_DIR);
    // The table has no mount but "/" and /proc, so the temporary folder counts as part of "/"
    // whatever file system really holds it.
    EXPECT_EQ(DriveType(dir.path().string()), DRIVE_FIXED);
}

TEST(DriveTypeTest, NoMountOrNoTableIsUnknown) {
    // With no line for "/", nothing covers /vf/x, and there is no root mount to fall back on.
    MountSourcesGuard mounts("1 0 0:5 / /proc rw - proc proc rw\n");
    EXPECT_EQ(DriveType("/vf/x"), DRIVE_UNKNOWN);
    // A copy of the current sources, so that changing the table's path leaves the other settings
    // as the guard made them.
    vesku::platform::MountSources broken = vesku::platform::CurrentMountSources();
    broken.mountInfo = "/nonexistent/mountinfo";
    const auto previous = vesku::platform::SetMountSources(broken);
    // An EXPECT rather than an ASSERT: a failure here must not skip restoring the previous sources
    // below.
    EXPECT_EQ(DriveType("/"), DRIVE_UNKNOWN);
    vesku::platform::SetMountSources(previous);
}

TEST(ResolvePathTest, NearestExistingAncestorResolvedAndTheRestAsWritten) {
    TempDir dir;
    fs::create_directories(dir / "real/sub");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // The temporary folder's own path may run through a link, and the results are fully resolved,
    // so the expected paths start from the canonical form.
    const std::string base = fs::canonical(dir.path()).string();
    struct Case {
        std::string in;
        std::string out;
    };
    // In link/new/../other/./x the nearest existing ancestor is link, which becomes real; the rest
    // is then reduced as text, new/.. cancelling out, to other/x. In the last case three ".."
    // follow two names, and the surplus one stays at the root, leaving /b.
    const Case cases[] = {
        {(dir / "link/sub").string(), base + "/real/sub"},
        {(dir / "link/new/child").string(), base + "/real/new/child"},
        {(dir / "link/new/../other/./x").string(), base + "/real/other/x"},
        {"/", "/"},
        {"//", "/"},
        {"/vf-missing/a/../../../b", "/b"},
    };
    for (const Case& c : cases) {
        std::string out;
        ASSERT_TRUE(vesku::platform::ResolvePathThroughLinks(c.in, &out)) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
}

std::vector<std::u16string> PathNames(const std::u16string& volume) {
    DWORD needed = 0;
    // Asks for the size first. Even a volume without paths answers ERROR_MORE_DATA, since an empty
    // list still needs its closing null.
    EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(volume.c_str(), nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    // Filled with a letter rather than nulls, so that the terminators found below are ones the
    // call wrote.
    std::u16string buffer(needed, u'x');
    EXPECT_TRUE(GetVolumePathNamesForVolumeNameW(volume.c_str(), buffer.data(), needed, &needed));
    std::vector<std::u16string> names;
    // Names are null-terminated and an empty name ends the list. For "/" and "/vf/bind" the nulls
    // stand at 1, 10 and 11: i goes from 0 to 2 to 11 and stops there. An empty list stops at 0.
    for (size_t i = 0; i < buffer.size() && buffer[i] != 0;) {
        const size_t end = buffer.find(u'\0', i);
        names.push_back(buffer.substr(i, end - i));
        i = end + 1;
    }
    return names;
}

TEST(VolumeTest, OneVolumePerDeviceOfARealMountWithItsVisiblePaths) {
    MountSourcesGuard mounts(kMountInfo);
    std::vector<std::u16string> volumes;
    WCHAR name[64];
    HANDLE find = FindFirstVolumeW(name, 64);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    // FindFirstVolumeW has already delivered a name, so it is stored before the search moves on.
    do {
        volumes.push_back(name);
    } while (FindNextVolumeW(find, name, 64));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindVolumeClose(find));

    // In order of first appearance in the table. Of its 25 numbered lines, five pseudo file
    // systems and the malformed x:y drop out, and 8:2 and 8:49 appear twice but count once, which
    // leaves 17.
    const std::vector<std::u16string> expected = {
        u"\\\\?\\Volume{8:2}\\",  u"\\\\?\\Volume{0:40}\\", u"\\\\?\\Volume{0:41}\\", u"\\\\?\\Volume{11:0}\\",
        u"\\\\?\\Volume{11:1}\\", u"\\\\?\\Volume{8:17}\\", u"\\\\?\\Volume{8:32}\\", u"\\\\?\\Volume{8:49}\\",
        u"\\\\?\\Volume{8:65}\\", u"\\\\?\\Volume{0:50}\\", u"\\\\?\\Volume{0:51}\\", u"\\\\?\\Volume{0:52}\\",
        u"\\\\?\\Volume{0:53}\\", u"\\\\?\\Volume{0:54}\\", u"\\\\?\\Volume{0:55}\\", u"\\\\?\\Volume{0:60}\\",
        u"\\\\?\\Volume{0:70}\\",
    };
    EXPECT_EQ(volumes, expected);

    // The root's device is also bound at /vf/bind; the disk under /vf/stack is hidden there by the tmpfs.
    EXPECT_EQ(PathNames(u"\\\\?\\Volume{8:2}\\"), (std::vector<std::u16string>{u"/", u"/vf/bind"}));
    EXPECT_EQ(PathNames(u"\\\\?\\Volume{8:49}\\"), (std::vector<std::u16string>{u"/vf/data"}));
    EXPECT_EQ(PathNames(u"\\\\?\\Volume{0:70}\\"), (std::vector<std::u16string>{u"/vf/stack"}));
    // The path comes back decoded, with a real blank where the table has \040.
    EXPECT_EQ(PathNames(u"\\\\?\\Volume{0:52}\\"), (std::vector<std::u16string>{u"/vf/with blank"}));
}

TEST(VolumeTest, VolumeWithoutVisiblePathsListsNone) {
    MountSourcesGuard mounts(
        "1 0 8:2 / / rw - ext4 /dev/sda2 rw\n"
        "2 1 8:3 / /mnt rw - ext4 /dev/sda3 rw\n"
        "3 2 0:40 / /mnt rw - tmpfs tmpfs rw\n");
    // The tmpfs mounted later on /mnt hides 8:3. The device is still a known volume, so the call
    // succeeds with an empty list instead of failing as for an unknown one.
    EXPECT_TRUE(PathNames(u"\\\\?\\Volume{8:3}\\").empty());
}

TEST(VolumeTest, RefusalsAndShortBuffers) {
    MountSourcesGuard mounts("1 0 8:2 / / rw - ext4 /dev/sda2 rw\n2 1 0:5 / /proc rw - proc proc rw\n");
    WCHAR small[8];
    EXPECT_EQ(FindFirstVolumeW(small, 8), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);

    WCHAR name[64];
    HANDLE find = FindFirstVolumeW(name, 64);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(FindNextVolumeW(find, name, 64));  // /proc is no volume
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindVolumeClose(find));
    // The first close ended the handle, so a second one is refused.
    EXPECT_FALSE(FindVolumeClose(find));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    WCHAR paths[8];
    DWORD needed = 0;
    // A device path is not in volume-name form and is an invalid name. The next two have the form
    // but match no volume: 9:9 is not in the table, and 0:5 is there only as proc.
    EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(u"/dev/sda2", paths, 8, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(u"\\\\?\\Volume{9:9}\\", paths, 8, &needed));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(u"\\\\?\\Volume{0:5}\\", paths, 8, &needed));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // Takes over from the first guard, which is still alive; they end in reverse order. With proc
    // alone in the table, the search fails at its start instead of returning an empty one.
    MountSourcesGuard none("1 0 0:5 / /proc rw - proc proc rw\n");
    EXPECT_EQ(FindFirstVolumeW(name, 64), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
}

TEST(DiskFreeSpaceTest, SizesOfTheFileSystemAndFailures) {
    TempDir dir;
    ULARGE_INTEGER available{}, total{}, free{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(Wide(dir.path()).c_str(), &available, &total, &free));
    // The host's sizes are unknown, so they are compared with one another. Available may be below
    // free, because a file system can hold blocks back from ordinary users.
    EXPECT_GT(total.QuadPart, 0u);
    EXPECT_LE(free.QuadPart, total.QuadPart);
    EXPECT_LE(available.QuadPart, free.QuadPart);
    // The outputs are optional.
    EXPECT_TRUE(GetDiskFreeSpaceExW(Wide(dir.path()).c_str(), nullptr, &total, nullptr));

    // The system reports ENOENT for both paths, but the expected codes differ: file not found when
    // the parent folder exists, path not found when the parent is missing too.
    EXPECT_FALSE(GetDiskFreeSpaceExW(Wide(dir / "missing").c_str(), &available, &total, &free));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(GetDiskFreeSpaceExW(Wide(dir / "missing/deeper").c_str(), &available, &total, &free));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    // Set after the calls above so that they reach the real statvfs. The count below shows that
    // the failure came from the injected EIO.
    FileFaultGuard guard("statvfs", 1, EIO);
    EXPECT_FALSE(GetDiskFreeSpaceExW(Wide(dir.path()).c_str(), &available, &total, &free));
    EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
    EXPECT_EQ(guard.failures(), 1);
}

TEST(CloseHandleTest, AFailedCloseIsReportedAndTheHandleIsGone) {
    TempDir dir;
    HANDLE file = CreateFileW(Wide(dir / "f").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    {
        // The guard's scope ends before the second CloseHandle, so that one's refusal cannot come
        // from an injected fault.
        FileFaultGuard guard("close", 1, ENOSPC);
        EXPECT_FALSE(CloseHandle(file));
        EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
        EXPECT_EQ(guard.failures(), 1);
    }
    // The handle is gone although its close failed. Linux releases the descriptor even then, and
    // closing the same number again could hit a file opened since.
    EXPECT_FALSE(CloseHandle(file));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(CloseHandleTest, ACloseWhileAnotherCallHoldsTheFileHappensWhenItLetsGo) {
    TempDir dir;
    HANDLE file = CreateFileW(Wide(dir / "f").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Declared outside the block below, so it is still in force when held is destroyed and the
    // real close runs.
    FileFaultGuard guard("close", 1, EIO);
    {
        auto held = vesku::platform::LookupHandle(file);  // as a read running on another thread would
        // Succeeds because the descriptor has not been closed yet; the later EIO therefore never
        // reaches this caller.
        EXPECT_TRUE(CloseHandle(file));
        EXPECT_EQ(guard.failures(), 0);  // the descriptor is still in use
    }
    EXPECT_EQ(guard.failures(), 1);  // closed by the last holder
}

}  // namespace
