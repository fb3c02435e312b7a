// The shell's special folders, as far as the program asks for them, from the XDG user folders.
//
// Read through the base's environment source (platform/system/environment.h), so tests set HOME and the
// XDG variables with the environment guard. Any thread may call it.
#pragma once

#include "platform/base/hresult.h"
#include "platform/base/types.h"

#define CSIDL_PERSONAL 0x0005
#define SHGFP_TYPE_CURRENT 0u

// Writes the folder's path (NUL-terminated, at most MAX_PATH characters) into path. Only
// CSIDL_PERSONAL, the documents folder, is offered: XDG_DOCUMENTS_DIR from the environment, else
// from the user-dirs.dirs file of the configuration folder, else $HOME/Documents; a value that is
// not absolute or names the home folder itself counts as unset. E_FAIL without a home folder or
// when the path does not fit; E_INVALIDARG for other folders.
HRESULT SHGetFolderPathW(void* owner, int folder, HANDLE token, DWORD flags, LPWSTR path);
