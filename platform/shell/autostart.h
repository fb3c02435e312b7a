// The user's autostart: the registry's HKCU "Software\Microsoft\Windows\CurrentVersion\Run" key is
// the XDG autostart folder (<CSIDL_STARTUP>). Each REG_SZ value is one Desktop Entry "<name>.desktop"
// (the value name with every character outside [A-Za-z0-9._-] as '_', and never starting with '.'),
// with Name the value name and Exec the command's elements quoted by the entry's rules. An entry
// with Hidden=true or X-GNOME-Autostart-enabled=false (as a desktop's settings write it) reads as
// absent. Deleting the value removes the file. Any thread may call these.
#pragma once

#include <string>
#include <vector>

#include "platform/base/types.h"

namespace vesku::platform {

// The value's command line (elements joined by the rules CreateProcessW splits with);
// ERROR_FILE_NOT_FOUND when there is no entry or it is switched off.
DWORD QueryAutostart(const std::u16string& name, std::u16string* command);
// Writes the entry (temp file and rename, 0644), making the folder when missing.
DWORD SetAutostart(const std::u16string& name, const std::u16string& command);
// Removes the entry; ERROR_FILE_NOT_FOUND when there is none.
DWORD DeleteAutostart(const std::u16string& name);

// The elements of an Exec value as the Desktop Entry rules read it (the value's escapes undone);
// false when it is malformed (an unclosed quote).
bool ParseExec(const std::string& value, std::vector<std::string>* elements);

}  // namespace vesku::platform
