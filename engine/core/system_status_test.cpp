/*
 * Compares the memory figure and the drive lines with what the Linux calls report directly. The
 * drive tests supply their own mount table, so the number of lines does not depend on the
 * computer, while the sizes come from the real file system of the temporary folders.
 */
#include "engine/core/system_status.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/capture_log.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/mount_sources_guard.h"
#include "tests/support/temp_dir.h"

namespace {

using vesku::test::CaptureLog;
using vesku::test::FileFaultGuard;
using vesku::test::MountSourcesGuard;
using vesku::test::TempDir;

TEST(SystemStatus, PhysicalMemoryIsTheInstalledMemoryInMebibytes) {
    struct sysinfo info {};
    ASSERT_EQ(sysinfo(&info), 0);
    // The kernel counts memory in units of mem_unit bytes, so both factors are needed.
    const uint64_t total = static_cast<uint64_t>(info.totalram) * info.mem_unit;
    EXPECT_EQ(GetPhysicalMemoryMB(), static_cast<uint32_t>(total >> 20));
}

// One line per volume with its sizes from the file system; sizes that cannot be read are 0.
TEST(SystemStatus, LogDrivesWritesOneLinePerVolumeWithItsSizes) {
    TempDir dir;
    MountSourcesGuard mounts("36 35 8:1 / " + dir.path().string() + " rw - ext4 /dev/sda1 rw\n");
    struct statvfs fs {};
    ASSERT_EQ(statvfs(dir.path().c_str(), &fs), 0);
    // Block counts are in units of f_frsize. Widening before the product avoids overflow on 32-bit
    // types.
    const uint64_t totalMb = (static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize) >> 20;

    CaptureLog log;
    LogDrives();
    std::vector<vesku::test::CapturedLine> lines = log.Captured();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].tag, "Sync");
    EXPECT_EQ(lines[0].subTag, "System");
    const std::string prefix = "Drive: " + dir.path().string() + " Total: " + std::to_string(totalMb) + " Mb, Free: ";
    // The comparison stops before the free space, which other programs may change between the two
    // readings.
    EXPECT_EQ(lines[0].message.rfind(prefix, 0), 0u) << lines[0].message;

    log.Clear();
    // With the size query failing, every figure is known, so the whole line can be compared.
    FileFaultGuard fault("statvfs", 1, EIO);
    LogDrives();
    lines = log.Captured();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Drive: " + dir.path().string() + " Total: 0 Mb, Free: 0 Mb (Available: 0)");
}

// A volume mounted at two folders: its line names both, and its sizes are the volume's, not zero.
TEST(SystemStatus, LogDrivesAsksTheFirstFolderOfAVolumeMountedTwice) {
    TempDir first;
    TempDir second;
    // Both rows carry device 8:1, which makes them one volume with two paths.
    MountSourcesGuard mounts("36 35 8:1 / " + first.path().string() + " rw - ext4 /dev/sda1 rw\n" + "37 35 8:1 / " +
                             second.path().string() + " rw - ext4 /dev/sda1 rw\n");
    struct statvfs fs {};
    ASSERT_EQ(statvfs(first.path().c_str(), &fs), 0);
    const uint64_t totalMb = (static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize) >> 20;
    // Without this, a wrongly reported size of 0 could match the expected text.
    ASSERT_GT(totalMb, 0u);

    CaptureLog log;
    LogDrives();
    const std::vector<vesku::test::CapturedLine> lines = log.Captured();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "Drive: " + first.path().string() + second.path().string() +
                               " Total: " + std::to_string(totalMb) + " Mb, Free: ";
    EXPECT_EQ(lines[0].message.rfind(prefix, 0), 0u) << lines[0].message;
}

}  // namespace
