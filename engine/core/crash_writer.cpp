/*
 * Writes a text report about an unhandled exception into a "diag" folder beside the executable.
 * Installing it first fills static buffers with the executable's path, the UTC offset and a
 * version line, then registers the filter. When the filter runs, it works out the local time,
 * empties the report buffer and runs five phases on one shared CrashContext: four append text to
 * the buffer and the last writes it to the file. The helpers used here work on fixed buffers and
 * cut off what does not fit, so the text building itself needs no heap.
 */
#include "engine/core/crash_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/system/version.h"
#include "platform/time/clock.h"
#include "platform/time/system_time.h"

namespace {

// Prepared at install: the filter reads them only.
char g_executable[PATH_MAX];
// Starts with a blank and ends with a line break, so AppendHeader can put it straight after the
// build number.
char g_versionLine[128];
// In seconds, as it was when PrepareCrashWriter ran; the filter does not ask for it again.
int32_t g_utcOffset = 0;
// The reference for the uptime. It is set during static initialization and stays so unless
// SetCrashStartTick replaces it.
uint64_t g_startTick = GetTickCount64();

// The report's buffers live outside the crashing thread's stack, which may be what ran out.
char g_report[kCrashReportSize];
char g_path[PATH_MAX];

// Appending begins by looking for the end of the text, so a buffer must hold a terminating zero
// before its first append.
size_t Length(const char* text) {
    size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}

void AppendTwoDigits(char* report, uint32_t value) {
    if (value < 10) AppendTextA(report, "0");
    AppendNumberA(report, value, 10);
}

// A unit of 0 leaves no trace, blank included, so 3605 seconds read " 1 hours 5 seconds" without
// the minutes.
void AppendUnit(char* report, uint64_t value, const char* unit) {
    if (value == 0) return;
    AppendTextA(report, " ");
    AppendNumberA(report, value, 10);
    AppendTextA(report, unit);
}

// Null for a code outside the list tells AppendException to print the number in hex.
const char* KindText(DWORD code) {
    switch (code) {
        case 0x80000003u:
        case 0x80000004u:
            return "debug breakpoint";
        case 0xC0000005u:
            return "access violation";
        case 0xC0000008u:
            return "invalid handle";
        case 0xC0000017u:
            return "out of memory";
        case 0xC000001Du:
            return "illegal instruction";
        case 0xC000008Eu:
        case 0xC0000094u:
            return "division by zero";
        case 0xC00000FDu:
            return "stack overflow";
        case 0xE06D7363u:
            return "unhandled exception thrown by the program";
        default:
            return nullptr;
    }
}

// Handed to each phase as a void pointer. The local time is taken once, so the header and the file
// name show the same second. `pointers` may be null, and the phases that read it check for that.
struct CrashContext {
    EXCEPTION_POINTERS* pointers;
    SYSTEMTIME localTime;
    pid_t threadId;
};

void AppendHeader(void* argument) {
    const auto* crash = static_cast<CrashContext*>(argument);
    const SYSTEMTIME& t = crash->localTime;
    AppendNumberA(g_report, t.wYear, 10);
    AppendTextA(g_report, "-");
    AppendTwoDigits(g_report, t.wMonth);
    AppendTextA(g_report, "-");
    AppendTwoDigits(g_report, t.wDay);
    AppendTextA(g_report, " ");
    AppendTwoDigits(g_report, t.wHour);
    AppendTextA(g_report, ":");
    AppendTwoDigits(g_report, t.wMinute);
    AppendTextA(g_report, ":");
    AppendTwoDigits(g_report, t.wSecond);
    const uint64_t now = GetTickCount64();
    // The subtraction is unsigned, so a start tick ahead of now would wrap to a huge uptime; 0 is
    // used then. AppendUptimeA also ends the line.
    AppendUptimeA(g_report, now > g_startTick ? now - g_startTick : 0);
    AppendTextA(g_report, "Vesku build version: ");
    AppendNumberA(g_report, kCrashBuildNumber, 10);
    AppendTextA(g_report, g_versionLine);
}

// Adds one line such as "access violation (write 0x10) at 0x401000", or nothing when there is no
// exception record.
void AppendException(void* argument) {
    const auto* crash = static_cast<CrashContext*>(argument);
    const EXCEPTION_RECORD* record = crash->pointers != nullptr ? crash->pointers->ExceptionRecord : nullptr;
    if (record == nullptr) return;
    if (const char* kind = KindText(record->ExceptionCode)) {
        AppendTextA(g_report, kind);
    } else {
        AppendTextA(g_report, "exception 0x");
        AppendNumberA(g_report, record->ExceptionCode, 16);
    }
    // The first parameter tells a read (0) from a write, and the second is the address that was
    // accessed. That is a different address from the one after "at", which is where the exception
    // occurred. Each is read only if NumberParameters covers it.
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters > 0) {
        AppendTextA(g_report, record->ExceptionInformation[0] != 0 ? " (write" : " (read");
        if (record->NumberParameters > 1) {
            AppendTextA(g_report, " 0x");
            AppendNumberA(g_report, record->ExceptionInformation[1], 16);
        }
        AppendTextA(g_report, ")");
    }
    // The whole 64-bit address.
    AppendTextA(g_report, " at 0x");
    AppendNumberA(g_report, reinterpret_cast<uintptr_t>(record->ExceptionAddress), 16);
    AppendTextA(g_report, "\r\n");
}

void AppendThread(void* argument) {
    const auto* crash = static_cast<CrashContext*>(argument);
    AppendTextA(g_report, "thread 0x");
    AppendNumberA(g_report, static_cast<uint64_t>(crash->threadId), 16);
    // 16 bytes is the Linux limit for a thread name with its terminating zero. Without a name the
    // quotes are left out too.
    char name[16];
    vesku::platform::CrashThreadName(name);
    if (name[0] != 0) {
        AppendTextA(g_report, " \"");
        AppendTextA(g_report, name);
        AppendTextA(g_report, "\"");
    }
    AppendTextA(g_report, "\r\n");
}

void AppendStack(void* argument) {
    const auto* crash = static_cast<CrashContext*>(argument);
    const CONTEXT* context = crash->pointers != nullptr ? crash->pointers->ContextRecord : nullptr;
    uintptr_t frames[kCrashMaxFrames];
    const size_t count = vesku::platform::CrashStackWalk(context, frames, kCrashMaxFrames);
    // The outermost caller first, the faulting frame last.
    for (size_t i = count; i-- > 0;) {
        // The loop counts down and tests before it decrements: 3 frames give the indexes 2, 1, 0,
        // and 0 frames give no line. The index is unsigned, so an "i >= 0" test would never end.
        char module[256];
        char function[512];
        AppendTextA(g_report, "\t");
        AppendTextA(g_report,
                    vesku::platform::CrashModuleName(frames[i], module, sizeof(module)) ? module : "<unkown module>");
        AppendTextA(g_report, " (0x");
        AppendNumberA(g_report, frames[i], 16);
        AppendTextA(g_report, ") : ");
        AppendTextA(g_report, vesku::platform::CrashFunctionName(frames[i], function, sizeof(function))
                                  ? function
                                  : "<unknown function>");
        AppendTextA(g_report, "\r\n");
    }
}

void WriteReport(void* argument) {
    const auto* crash = static_cast<CrashContext*>(argument);
    // Needs a usable path; without one the report is dropped.
    if (!BuildCrashFilePath(crash->localTime, g_path, sizeof(g_path), ".txt")) return;
    // Appending keeps an earlier report when a second one gets the same name, which has a
    // resolution of one second. A symbolic link at the file's place makes the open fail, and the
    // new file is readable by its owner alone.
    const int file = open(g_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file < 0) return;
    const size_t length = Length(g_report);
    size_t written = 0;
    while (written < length) {
        const ssize_t n = write(file, g_report + written, length - written);
        // An interrupted write is simply repeated. Another error or a write of 0 bytes ends the
        // loop, and what was written so far stays in the file.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    close(file);
}

}  // namespace

// `report` must be a buffer of kCrashReportSize bytes. The bound keeps its last byte for the
// terminating zero, so text beyond it is dropped and the report stays a valid string.
void AppendTextA(char* report, const char* text) {
    size_t at = Length(report);
    for (size_t i = 0; text[i] != 0 && at + 1 < kCrashReportSize; ++i) report[at++] = text[i];
    report[at] = 0;
}

void AppendNumberA(char* report, uint64_t value, uint32_t radix) {
    if (radix < 2 || radix > 16) return;
    // Room for 64 binary digits, the longest case, and the terminating zero.
    char digits[65];
    size_t at = sizeof(digits) - 1;
    digits[at] = 0;
    // Digits are filled in from the back, so 255 in radix 16 becomes "ff". The body runs once even
    // for 0, which prints "0".
    do {
        digits[--at] = "0123456789abcdef"[value % radix];
        value /= radix;
    } while (value != 0);
    AppendTextA(report, digits + at);
}

// 90061000 ms are 90061 seconds and read " (up for 1 days 1 hours 1 minutes 1 seconds)"; less than
// a second leaves " (up for)".
void AppendUptimeA(char* report, uint64_t ms) {
    const uint64_t seconds = ms / 1000;
    AppendTextA(report, " (up for");
    AppendUnit(report, seconds / 86400, " days");
    AppendUnit(report, seconds / 3600 % 24, " hours");
    AppendUnit(report, seconds / 60 % 60, " minutes");
    AppendUnit(report, seconds % 60, " seconds");
    AppendTextA(report, ")\r\n");
}

// Builds the report's path and, as a side effect, creates the "diag" folder. For "/opt/vesku/app"
// and ".txt" the result is "/opt/vesku/diag/app-0000-YYYYMMDD-HHMMSS.txt". False means there is no
// usable path, and `path` may then hold a partial one.
bool BuildCrashFilePath(const SYSTEMTIME& localTime, char* path, size_t size, const char* extension) {
    const size_t exeLength = Length(g_executable);
    size_t slash = exeLength;
    while (slash > 0 && g_executable[slash - 1] != '/') --slash;
    // `slash` is the length of the folder with its final slash, 11 for "/opt/vesku/app". An empty
    // path, one without a slash and one without a file name are refused.
    if (exeLength == 0 || slash == 0 || slash == exeLength) return false;
    // "<folder>/diag/" + name + "-0000-YYYYMMDD-HHMMSS" + extension + NUL
    const size_t needed = slash + 5 + (exeLength - slash) + 21 + Length(extension) + 1;
    if (needed > size) return false;
    size_t at = 0;
    std::memcpy(path, g_executable, slash);
    at = slash;
    std::memcpy(path + at, "diag", 4);
    at += 4;
    // Ends the string at the folder for the two system calls; the slash written afterwards
    // replaces this zero.
    path[at] = 0;
    struct stat st {};
    // lstat does not follow links, so a symbolic link named "diag" is not taken for the folder. If
    // someone else creates the folder between the two calls, EEXIST is not a failure.
    if (lstat(path, &st) != 0) {
        if (mkdir(path, 0700) != 0 && errno != EEXIST) return false;
    } else if (!S_ISDIR(st.st_mode)) {
        return false;
    }
    path[at++] = '/';
    std::memcpy(path + at, g_executable + slash, exeLength - slash);
    at += exeLength - slash;
    const uint32_t fields[] = {localTime.wYear, localTime.wMonth,  localTime.wDay,
                               localTime.wHour, localTime.wMinute, localTime.wSecond};
    const uint32_t widths[] = {4, 2, 2, 2, 2, 2};
    std::memcpy(path + at, "-0000-", 6);
    at += 6;
    for (size_t i = 0; i < 6; ++i) {
        if (i == 3) path[at++] = '-';
        uint32_t value = fields[i];
        // Fixed width, filled from the right: month 7 writes '7' and then '0', giving "07". No
        // zero is written until the extension is copied.
        for (uint32_t w = widths[i]; w-- > 0;) {
            path[at + w] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        at += widths[i];
    }
    // The extra byte copies the extension's terminating zero, which ends the path.
    std::memcpy(path + at, extension, Length(extension) + 1);
    return true;
}

LONG TopLevelExceptionFilter(EXCEPTION_POINTERS* pointers) {
    CrashContext crash{};
    crash.pointers = pointers;
    crash.threadId = gettid();
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // File times count units of 100 ns, 10,000,000 to the second, so an offset of 7200 seconds
    // adds 72,000,000,000. The sum is signed because offsets west of UTC are negative.
    const int64_t offset = static_cast<int64_t>(g_utcOffset) * 10'000'000;
    const FILETIME local = vesku::platform::Uint64ToFileTime(
        static_cast<uint64_t>(static_cast<int64_t>(vesku::platform::FileTimeToUint64(now)) + offset));
    FileTimeToSystemTime(&local, &crash.localTime);
    // Gives the first append its terminated buffer and drops the text of an earlier run.
    g_report[0] = 0;
    vesku::platform::RunCrashPhase(AppendHeader, &crash);
    vesku::platform::RunCrashPhase(AppendException, &crash);
    vesku::platform::RunCrashPhase(AppendThread, &crash);
    vesku::platform::RunCrashPhase(AppendStack, &crash);
    // Must come last, since it writes whatever the phases before it left in the buffer.
    vesku::platform::RunCrashPhase(WriteReport, &crash);
    return EXCEPTION_EXECUTE_HANDLER;
}

// `tick` must come from the GetTickCount64 clock, because the header subtracts it from that
// clock's current value.
void SetCrashStartTick(uint64_t tick) { g_startTick = tick; }

void PrepareCrashWriter(const char* executablePath) {
    if (executablePath != nullptr) {
        const size_t length = std::min(Length(executablePath), sizeof(g_executable) - 1);
        std::memcpy(g_executable, executablePath, length);
        g_executable[length] = 0;
    } else {
        const ssize_t length = readlink("/proc/self/exe", g_executable, sizeof(g_executable) - 1);
        // readlink adds no terminating zero and returns -1 on failure. A failure leaves an empty
        // path, which BuildCrashFilePath refuses.
        g_executable[length > 0 ? length : 0] = 0;
    }
    g_utcOffset = vesku::platform::GetUtcOffsetSeconds();
    const vesku::platform::VersionRecord& version = vesku::platform::CurrentVersionRecord();
    g_versionLine[0] = 0;
    char* line = g_versionLine;
    // The narrow form of the version line; the service-pack text is ASCII.
    auto add = [&](const char* text) {
        size_t at = Length(line);
        for (size_t i = 0; text[i] != 0 && at + 1 < sizeof(g_versionLine); ++i) line[at++] = text[i];
        line[at] = 0;
    };
    auto addNumber = [&](uint64_t value) {
        // A 64-bit number has at most 20 decimal digits, so 24 bytes hold it with its zero.
        char digits[24];
        size_t at = sizeof(digits) - 1;
        digits[at] = 0;
        do {
            digits[--at] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        add(digits + at);
    };
    add(" Windows ");
    add(version.platformId == 2 ? "(NT) " : "(9X) ");
    addNumber(version.major);
    add(".");
    addNumber(version.minor);
    add(".");
    addNumber(version.build);
    add(". ");
    char servicePack[64] = {};
    for (size_t i = 0; version.servicePackText[i] != 0 && i + 1 < sizeof(servicePack); ++i) {
        // A character outside ASCII becomes '?', one byte for each character, and the text is cut
        // at 63.
        servicePack[i] = static_cast<char>(version.servicePackText[i] < 0x80 ? version.servicePackText[i] : '?');
    }
    add(servicePack);
    add("\r\n");
}

void InstallCrashWriter(const char* executablePath) {
    // Prepared before the filter is registered, so the filter finds the buffers already filled.
    PrepareCrashWriter(executablePath);
    SetUnhandledExceptionFilter(TopLevelExceptionFilter);
}
