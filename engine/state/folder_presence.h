// The one test of whether a share's folder is really gone, for directory watching and the watchdog.
//
// A folder that cannot be seen is not necessarily gone: an unplugged disk, an unmounted network or
// memory file system, a folder made unreadable, or an empty mount point standing where the share was
// mounted all look alike to a plain existence check. Leaving the share in those cases would drop it
// on the service and clear its rows. So a folder counts as gone only when its name leads nowhere (or
// to something that is not a folder) while its parent exists on the device the folder was last seen
// on; a folder present under the same name on another device (a mount point), or one that cannot be
// looked at, is unreachable: watch it no more, warn, and look again later.
//
// Stateless; any thread. Links are never followed.
#pragma once

#include <cstdint>

#include "runtime/text/ref_string.h"

// Where a folder was last seen: its device and index (inode), as GetFileInformationByHandle gives them.
struct FSFolderIdentity {
    uint64_t device = 0;
    uint64_t index = 0;
};

enum class FSFolderPresence {
    kPresent,      // a folder, the one last seen or another on the same device
    kGone,         // nothing (or no folder) there, while the parent stands on the same device
    kUnreachable,  // anything else: watch no more, warn once, look again later
};

// The identity of the folder at `path` (not followed when a link); false when it cannot be read or is
// no folder.
bool FSReadFolderIdentity(const TJUXStringW& path, FSFolderIdentity& identity);

FSFolderPresence FSCheckFolderPresence(const TJUXStringW& path, const FSFolderIdentity& lastSeen);
