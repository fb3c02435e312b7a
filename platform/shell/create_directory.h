// Making a folder with every missing folder above it, as the shell's folder creation does.
#pragma once

#include "platform/base/security.h"
#include "platform/base/types.h"

// Creates the folder `path` (absolute) and every missing folder on the way, through CreateDirectoryW
// (platform/files/file_operations.h). Returns 0 (ERROR_SUCCESS) when the folder was made;
// ERROR_ALREADY_EXISTS when something exists at the path already, a folder or not (callers ask which);
// ERROR_PATH_NOT_FOUND for a relative path, an empty one, or a component on the way that is a file;
// else the code of the creation that failed. The last error is set to the result. The window is not
// used. A link on the way is followed, as the system's folder creation does.
int SHCreateDirectoryExW(void* window, LPCWSTR path, const SECURITY_ATTRIBUTES* security);
