// JUXUpdaterLog: the updater's log call. The updater's objects derive from JUXUpdaterLogFacility, whose
// first field is the name that becomes each line's sub-tag; every line carries the tag "Updater".
//
// Lines go through the crypto code's line sink (runtime/openssl/crypto_support.h) until the process
// logger takes them. Thread-safe as that sink is; the facility is only read.
#pragma once

#include <type_traits>

#include "platform/types.h"
#include "runtime/format.h"
#include "runtime/ref_string.h"

struct JUXUpdaterLogFacility {
    TJUXStringW name;
};

// Log levels at or above this one are never written by the updater.
inline constexpr DWORD kJUXUpdaterLogLevelLimit = 9;

// Hands one finished line to the sink with the facility's name (UTF-8) as sub-tag.
void JUXUpdaterLogLine(const JUXUpdaterLogFacility* facility, DWORD level, const char* text);

// Writes one line: nothing without a facility or at level 9 and above. The text is cut at 1023 bytes.
template <class... Args>
void JUXUpdaterLog(const JUXUpdaterLogFacility* facility, DWORD level,
                   JUXFormatStringA<std::type_identity_t<Args>...> format, const Args&... args) {
    if (facility == nullptr || level >= kJUXUpdaterLogLevelLimit) return;
    char line[1024];
    JUXFormatA(line, sizeof line, format, args...);
    JUXUpdaterLogLine(facility, level, line);
}
