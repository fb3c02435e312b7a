// IFSGUIChangesNotifier: what the application shell hands to CFSApplication::Start. The engine keeps it
// (not owned) for the shell's lifetime: the change collector reports file changes and share sizes
// through it every few seconds on "APP_THREAD", and the share calls of high-security shares ask it
// for the account password (IFSAccountPasswordProvider, webservice/json_records.h).
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/text/ref_string.h"
#include "webservice/json_records.h"

// One notice of a notification: how many paths of one kind changed in one share; the name and the
// relative path only when exactly one did.
struct FileChangeNotice {
    uint64_t shareId = 0;
    uint32_t kind = 0;  // 0 deleted, 1 modified, 2 added
    uint32_t count = 0;
    TJUXStringW fileName;
    uint32_t reserved = 0;
    TJUXStringW path;
};

// A share's total size as the user interface shows it.
struct ShareSizeUpdate {
    uint64_t shareId = 0;
    uint64_t totalSize = 0;
};

class IFSGUIChangesNotifier : public IFSAccountPasswordProvider {
public:
    // The changes since the last call (possibly none).
    virtual void OnFilesChanged(const std::vector<FileChangeNotice>& notices) = 0;
    // The share sizes that changed since the last call (possibly none).
    virtual void OnShareSizesChanged(const std::vector<ShareSizeUpdate>& sizes) = 0;
};
