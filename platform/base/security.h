// Security attributes of created objects, in POSIX terms.
//
// A SECURITY_ATTRIBUTES record given to a function that creates a file, a folder or a named
// object carries, through its descriptor, the permission bits the object gets. The one
// descriptor the program builds is owner-only: 0600 for files, 0700 for folders. Handles are
// never inherited by child processes, whatever bInheritHandle says.
#pragma once

#include <sys/types.h>

#include "platform/base/types.h"

// Our own descriptor: the modes created objects get.
struct SECURITY_DESCRIPTOR {
    DWORD fileMode;
    DWORD directoryMode;
};

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;  // a SECURITY_DESCRIPTOR, or null for the default
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

namespace vesku::platform {

inline constexpr SECURITY_DESCRIPTOR kOwnerOnlyDescriptor{0600, 0700};

// The mode a created file (or folder) gets: the descriptor's when attributes with a descriptor
// are given, else `defaultMode` (which the process umask then narrows as usual).
inline mode_t CreationMode(const SECURITY_ATTRIBUTES* attributes, bool directory, mode_t defaultMode) {
    if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) {
        return defaultMode;
    }
    const auto* descriptor = static_cast<const SECURITY_DESCRIPTOR*>(attributes->lpSecurityDescriptor);
    return static_cast<mode_t>(directory ? descriptor->directoryMode : descriptor->fileMode);
}

}  // namespace vesku::platform
