/*
 * Answers with a fixed list that holds only the root; nothing is read from the system.
 */
#include "platform/system/drives.h"

DWORD GetLogicalDriveStringsW(DWORD length, LPWSTR buffer) {
    if (buffer == nullptr || length < 3) return 3;
    buffer[0] = u'/';
    buffer[1] = 0;
    buffer[2] = 0;
    return 2;
}
