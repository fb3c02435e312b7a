// Puts another version record in place for the guard's lifetime, then the previous one back.
#pragma once

#include "platform/system/version.h"

namespace vesku::test {

class VersionRecordGuard {
public:
    explicit VersionRecordGuard(const platform::VersionRecord& record)
        : record_(record), previous_(platform::SetVersionRecord(&record_)) {}
    ~VersionRecordGuard() { platform::SetVersionRecord(previous_); }
    VersionRecordGuard(const VersionRecordGuard&) = delete;
    VersionRecordGuard& operator=(const VersionRecordGuard&) = delete;

    // The emulated record, as a starting point for a changed copy.
    static platform::VersionRecord Emulated() { return platform::EmulatedVersionRecord(); }

private:
    const platform::VersionRecord record_;
    const platform::VersionRecord* previous_;
};

}  // namespace vesku::test
