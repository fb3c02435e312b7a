// The shell's special folders, as far as the program asks for them, from the XDG folders.
//
// Read through the base's environment source (platform/system/environment.h), so tests set HOME and the
// XDG variables with the environment guard. Any thread may call it.
//
// Folders (an XDG variable counts only when it holds an absolute path):
// - CSIDL_PERSONAL: the documents folder, XDG_DOCUMENTS_DIR from the environment, else from the
//   user-dirs.dirs file of the configuration folder, else $HOME/Documents (a value naming the home
//   folder itself counts as unset).
// - CSIDL_DESKTOP: the desktop folder, XDG_DESKTOP_DIR looked up the same way, else $HOME/Desktop.
// - CSIDL_APPDATA: $XDG_DATA_HOME, else $HOME/.local/share.
// - CSIDL_PROGRAMS: the applications folder of the menus, <CSIDL_APPDATA>/applications.
// - CSIDL_STARTUP: the autostart folder, $XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart.
// - CSIDL_PROFILE: $HOME.
// - CSIDL_WINDOWS and CSIDL_SYSTEM have no counterpart and fail, as does every other folder.
#pragma once

#include "platform/base/hresult.h"
#include "platform/base/types.h"

#define CSIDL_DESKTOP 0x0000
#define CSIDL_PROGRAMS 0x0002
#define CSIDL_PERSONAL 0x0005
#define CSIDL_STARTUP 0x0007
#define CSIDL_APPDATA 0x001A
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROFILE 0x0028
#define CSIDL_FLAG_CREATE 0x8000
#define SHGFP_TYPE_CURRENT 0u

// Writes the folder's path (NUL-terminated, at most MAX_PATH characters) into path. With
// CSIDL_FLAG_CREATE in `folder` a missing folder is made (missing parents too, mode 0700). E_FAIL
// without a home folder, when the path does not fit or cannot be made; E_INVALIDARG for folders not
// offered (CSIDL_WINDOWS, CSIDL_SYSTEM and all others).
HRESULT SHGetFolderPathW(void* owner, int folder, HANDLE token, DWORD flags, LPWSTR path);
// The same in the ANSI code page (MAX_PATH bytes).
HRESULT SHGetFolderPathA(void* owner, int folder, HANDLE token, DWORD flags, char* path);
// The same folders; TRUE on success. `create` makes a missing folder.
BOOL SHGetSpecialFolderPathW(void* owner, LPWSTR path, int folder, BOOL create);
