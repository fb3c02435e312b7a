// JUXUpdaterLog: the updater's log call. The updater's objects derive from JUXUpdaterLogFacility, whose
// first field is the name that becomes each line's sub-tag; every line carries the tag "Updater".
//
// Lines go through the process's main logger and obey its threshold. Any thread may log; the facility is
// only read.
#pragma once

#include <type_traits>

#include "platform/base/types.h"
#include "runtime/text/format.h"
#include "runtime/text/ref_string.h"

struct JUXUpdaterLogFacility {
    TJUXStringW name;
};

// Log levels at or above this one are never written by the updater.
inline constexpr DWORD kJUXUpdaterLogLevelLimit = 9;

// Writes one finished line through the main logger with the facility's name as sub-tag: nothing without a
// main logger or a facility, at level 9 and above, or above the logger's threshold.
void JUXUpdaterLogLine(const JUXUpdaterLogFacility* facility, DWORD level, const char* text);

// Formats and writes one line as JUXUpdaterLogLine does. The text is cut at 1023 bytes.
template <class... Args>
void JUXUpdaterLog(const JUXUpdaterLogFacility* facility, DWORD level,
                   JUXFormatStringA<std::type_identity_t<Args>...> format, const Args&... args) {
    if (facility == nullptr || level >= kJUXUpdaterLogLevelLimit) return;
    char line[1024];
    JUXFormatA(line, sizeof line, format, args...);
    JUXUpdaterLogLine(facility, level, line);
}
