// The crash writer: when a crash reaches the top of any thread, TopLevelExceptionFilter appends a
// plain-text report (time, uptime, build, system version, the exception, the thread, the call stack)
// to "<exe folder>/diag/<exe name>-0000-YYYYMMDD-HHMMSS.txt" and lets the process end by its signal.
//
// No memory dump is written: the process's memory holds the locked heap's secrets, and a report of
// addresses, names and times is all a developer needs. The folder is 0700, the file 0600.
//
// Threads and safety: the filter runs in a signal handler on the crashing thread (platform/
// crash_report.h). It uses only fixed buffers and system calls; what needs the heap or a lock (the
// executable's path, the UTC offset, the version line) is prepared by InstallCrashWriter. Each phase
// runs guarded: a fault inside one ends only that phase.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "engine/core/engine_services.h"
#include "platform/base/types.h"
#include "platform/crash/crash_report.h"

inline constexpr size_t kCrashReportSize = 8192;
inline constexpr int kCrashBuildNumber = 10964;
inline constexpr size_t kCrashMaxFrames = 32;

// Appends `value` in `radix` (lower-case digits, no leading zeros) to the NUL-terminated `report`
// of kCrashReportSize bytes; what does not fit is cut.
void AppendNumberA(char* report, uint64_t value, uint32_t radix);
// Appends text the same way.
void AppendTextA(char* report, const char* text);
// Appends " (up for", each non-zero part of `ms` as " N days", " N hours", " N minutes", " N seconds",
// and ")\r\n".
void AppendUptimeA(char* report, uint64_t ms);

// "<exe folder>/diag/<exe name>-0000-YYYYMMDD-HHMMSS<extension>" for the local time, into `path` (size
// bytes); creates "diag" (0700) when missing. False when the path is not known, does not fit or the
// folder cannot be made.
bool BuildCrashFilePath(const SYSTEMTIME& localTime, char* path, size_t size, const char* extension);

// The filter: writes the report and returns EXCEPTION_EXECUTE_HANDLER.
LONG TopLevelExceptionFilter(EXCEPTION_POINTERS* pointers);

// Prepares what the filter may not do itself (the executable's path, the UTC offset, the version line).
// `executablePath` null: the process's own.
void PrepareCrashWriter(const char* executablePath = nullptr);
// PrepareCrashWriter, then installs the filter.
void InstallCrashWriter(const char* executablePath = nullptr);
// The start tick the uptime is measured from (set when the program's static data is made).
void SetCrashStartTick(uint64_t tick);

// The engine's crash filter service: Install is Start's first step.
class CFSCrashWriter : public IFSCrashFilter {
public:
    void Install() override { InstallCrashWriter(); }
};
