// The emulated Windows version record: the program derives version codes from it, so it answers as a
// fixed, current system would (10.0, one build number, NT platform, workstation, no service pack).
//
// One record is current; tests put another in place (SetVersionRecord, or the guard in
// tests/support). Readers may run on any thread; replace the record only while no other thread reads.
#pragma once

#include "platform/base/types.h"

#define VER_SUITE_SINGLEUSERTS 0x0100u

// build << 16 | minor << 8 | major, the packed form of the current record.
DWORD GetVersion();

// Fills the record whose dwOSVersionInfoSize the caller set: 276 (OSVERSIONINFOW) or 284
// (OSVERSIONINFOEXW, passed through a cast as on the system we model). Any other size fails with
// ERROR_INSUFFICIENT_BUFFER and leaves the record untouched; a null record fails with
// ERROR_INVALID_PARAMETER.
BOOL GetVersionExW(OSVERSIONINFOW* info);

namespace vesku::platform {

// The one build number the emulated system reports.
inline constexpr DWORD kEmulatedBuildNumber = 19045;

struct VersionRecord {
    DWORD major;
    DWORD minor;
    DWORD build;
    DWORD platformId;
    const WCHAR* servicePackText;  // never null; empty for none
    WORD servicePackMajor;
    WORD servicePackMinor;
    WORD suiteMask;
    BYTE productType;
};

// The record of the emulated system.
const VersionRecord& EmulatedVersionRecord();

// The current record.
const VersionRecord& CurrentVersionRecord();

// Makes record current (null: the emulated one) and returns the previous one (null when that was the
// emulated one). The record must outlive its use.
const VersionRecord* SetVersionRecord(const VersionRecord* record);

}  // namespace vesku::platform
