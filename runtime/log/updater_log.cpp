/*
 * Hands one finished updater line to the current main logger, with a null text written as an empty
 * message.
 */
#include "runtime/log/updater_log.h"

#include "runtime/log/logger.h"

void JUXUpdaterLogLine(const JUXUpdaterLogFacility* facility, DWORD level, const char* text) {
    if (facility == nullptr || level >= kJUXUpdaterLogLevelLimit) return;
    JUXLog(JUXMainLogger.load(std::memory_order_acquire), static_cast<int>(level), u"Updater", facility->name.CStr(),
           u"%S", text != nullptr ? text : "");
}
