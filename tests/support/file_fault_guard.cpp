/*
 * Connects the general call fault guard to the table of file calls: a constant array pairs each
 * call's name with its table member, and the constructor passes that array to the base class with
 * the test's choice of operation and failure.
 */
#include "tests/support/file_fault_guard.h"

#include <iterator>

#include "platform/files/file_calls.h"

namespace vesku::test {
namespace {

using platform::FileCallTable;

// One token gives both the member pointer and, through #name, the text, so the string a test
// passes cannot drift from the member it replaces.
#define VESKU_FAULT_ENTRY(name) MakeCallFaultEntry<&platform::FileCalls, &FileCallTable::name>(#name)

// An operation missing here counts as unknown, so a call added to the table needs an entry before
// a test can fail it.
constexpr CallFaultEntry kEntries[] = {
    VESKU_FAULT_ENTRY(open),
    VESKU_FAULT_ENTRY(read),
    VESKU_FAULT_ENTRY(write),
    VESKU_FAULT_ENTRY(lseek),
    VESKU_FAULT_ENTRY(fsync),
    VESKU_FAULT_ENTRY(close),
    VESKU_FAULT_ENTRY(fstat),
    VESKU_FAULT_ENTRY(fstatat),
    VESKU_FAULT_ENTRY(fchmodat),
    VESKU_FAULT_ENTRY(unlink),
    VESKU_FAULT_ENTRY(renameat2),
    VESKU_FAULT_ENTRY(link),
    VESKU_FAULT_ENTRY(mkdir),
    VESKU_FAULT_ENTRY(readlink),
    VESKU_FAULT_ENTRY(posix_fadvise),
    VESKU_FAULT_ENTRY(sync_file_range),
    VESKU_FAULT_ENTRY(fdopendir),
    VESKU_FAULT_ENTRY(readdir),
    VESKU_FAULT_ENTRY(closedir),
    VESKU_FAULT_ENTRY(rmdir),
    VESKU_FAULT_ENTRY(futimens),
    VESKU_FAULT_ENTRY(getxattr),
    VESKU_FAULT_ENTRY(lgetxattr),
    VESKU_FAULT_ENTRY(lsetxattr),
    VESKU_FAULT_ENTRY(lremovexattr),
    VESKU_FAULT_ENTRY(openat),
    VESKU_FAULT_ENTRY(openat2),
    VESKU_FAULT_ENTRY(getxattrat),
    VESKU_FAULT_ENTRY(statvfs),
    VESKU_FAULT_ENTRY(realpath),
    VESKU_FAULT_ENTRY(inotify_init1),
    VESKU_FAULT_ENTRY(inotify_add_watch),
    VESKU_FAULT_ENTRY(inotify_rm_watch),
};

#undef VESKU_FAULT_ENTRY

}  // namespace

FileFaultGuard::FileFaultGuard(std::string_view operation, int nth, int error, int times)
    : CallFaultGuard("FileFaultGuard", kEntries, std::size(kEntries), operation, nth, error, times, 1) {}

}  // namespace vesku::test
