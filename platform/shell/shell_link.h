// Shortcuts: the shell link object, saved as a freedesktop Desktop Entry.
//
// IPersistFile::Save writes the entry in place of a ".lnk" file: at the given path with ".lnk"
// replaced by ".desktop" (menus, desktops and autostart read only ".desktop" files), through a temp
// file in the same folder renamed over it, mode 0755 (a desktop launches only entries that may be
// run). A program target gives Type=Application with Exec the target and its arguments, each element
// quoted by the entry's rules (blanks, quotes and '$' survive); a folder target gives Type=Link with
// its file:// URL. Name is the link's file name without its extension, Comment the description,
// Icon the program's PNG <data folder>/icons/vesku-<index>.png when an icon location was set.
// An object is used by one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "platform/base/com.h"

#define MAX_PATH_LINK 260

inline constexpr CLSID CLSID_ShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IShellLinkW = {0x000214F9, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct IShellLinkW : IUnknown {
    virtual HRESULT SetPath(LPCWSTR path) = 0;
    virtual HRESULT SetArguments(LPCWSTR arguments) = 0;
    virtual HRESULT SetDescription(LPCWSTR description) = 0;
    virtual HRESULT SetIconLocation(LPCWSTR iconPath, int index) = 0;
    virtual HRESULT SetWorkingDirectory(LPCWSTR folder) = 0;
};

struct IPersistFile : IUnknown {
    // Writes the entry (see above); `remember` is ignored. E_INVALIDARG without a target or with a
    // target or argument that no entry can carry (a line break); else S_OK or the write's failure.
    virtual HRESULT Save(LPCWSTR fileName, BOOL remember) = 0;
};

namespace vesku::platform {

// One Exec argument quoted by the Desktop Entry rules, before the value's own escaping.
std::string QuoteExecArgument(const std::string& argument);
// A string value escaped for an entry: '\' and the control characters \n \t \r.
std::string EscapeEntryValue(const std::string& value);

}  // namespace vesku::platform
