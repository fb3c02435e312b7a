/*
 * Converts the facility's wide name to narrow text for the sub-tag and passes the line on, with
 * null text sent as empty.
 */
#include "runtime/updater_log.h"

#include "runtime/openssl/crypto_support.h"

void JUXUpdaterLogLine(const JUXUpdaterLogFacility* facility, DWORD level, const char* text) {
    if (facility == nullptr || level >= kJUXUpdaterLogLevelLimit) return;
    TJUXStringA name;
    name.AssignWideTextAnsi(facility->name.CStr(), facility->name.GetLength());
    JUXCryptoLogLine(level, "Updater", name.CStr(), text != nullptr ? text : "");
}
