// The rules that decide whether a folder may become a share, the path helpers they rest on, and the
// English texts that explain a failed share operation to the user.
//
// A folder may not become a share when its path is not syncable (7), names an existing file (8), is,
// contains or lies inside a system folder (10 for the system's program and data folders, 11 for the
// kernel's and the run-time folders; 6 when the list of system folders cannot be had), or lies on a
// drive whose type cannot be shared (9: unknown, pseudo file systems, CD-ROM). The comparison with the
// system folders is made on the folder with its links resolved (its nearest existing ancestor resolved,
// the rest as written) against each system folder as written and resolved, so a link or bind path into
// /etc is refused like /etc itself.
//
// The system folders come from a replaceable provider (tests give their own); the default lists the
// folders of this computer that exist. Everything here is stateless apart from that provider pointer,
// which is atomic; replace it only while no check runs.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "engine/framework/result_codes.h"
#include "runtime/text/ref_string.h"

// Why a folder cannot become a share (the folder reason of ShareErrorInfo).
enum ShareFolderReason : int32_t {
    kFolderReasonNone = 0,
    kFolderNoObjection = 1,
    kFolderIsShare = 2,
    kFolderContainsShare = 3,
    kFolderInsideShare = 4,
    kFolderSystemUnknown = 6,
    kFolderNotSyncable = 7,
    kFolderIsFile = 8,
    kFolderDriveType = 9,
    kFolderWindows = 10,
    kFolderSystem = 11,
    kFolderLibrary = 13,
    kFolderApplications = 14,
};

// What a share operation failed with, for the user interface.
struct ShareErrorInfo {
    enum Kind : int32_t { kNone = 0, kInstall = 1, kJoin = 2, kCreate = 3 };

    std::map<uint32_t, TJUXStringW> TextArgs;  // key 0: the conflicting share's name
    ResultCode Result = ER_Success;
    int32_t Kind = kNone;
    int32_t Reason = kFolderReasonNone;

    ShareErrorInfo() = default;

    // A copy of text 0 (an empty entry is made when there is none).
    static TJUXStringW GetConflictName(ShareErrorInfo& info);
};

// One system folder and the reason a folder that is, contains or lies inside it is refused with (10 or
// 11).
struct SystemFolder {
    TJUXStringW Path;
    int32_t Reason = kFolderWindows;
};

class IFSSystemFolderProvider {
public:
    virtual ~IFSSystemFolderProvider() = default;
    // The system folders, those with reason 10 first; false when they cannot be determined.
    virtual bool GetSystemFolders(std::vector<SystemFolder>& folders) = 0;
};

// The provider in use: the installed one, else the default (this computer's existing /bin, /boot,
// /etc, /lib*, /opt, /sbin, /usr, /var/cache, /var/lib, /var/log with 10; /dev, /proc, /run, /sys with
// 11).
IFSSystemFolderProvider& FSSystemFolderProvider();
// Installs provider (null: the default again) and returns the previous installed one. Not owned.
IFSSystemFolderProvider* FSSetSystemFolderProvider(IFSSystemFolderProvider* provider);

// '/' and '\'.
bool IsPathSeparator(WCHAR c);

// Whether path b equals path a or lies below it: exact characters, runs of either separator count as
// one, trailing separators ignored; false when either is empty.
bool PathIsSelfOrAncestor(const TJUXStringW& a, const TJUXStringW& b);

// The canonical absolute form of a folder the user picked: absolute only, runs of '/' as one, "."
// dropped, ".." taking one component off (never above "/"), components of blanks only dropped,
// trailing '/' removed ("/" stays). False, out empty, for an empty or relative path, one longer than
// 260 characters, or a result whose components are not syncable names.
bool CanonicalizePath(TJUXStringW& out, const TJUXStringW& path);

// Whether the folder may become a share; reason := 1 first, then the first rule that refuses it sets
// its reason (see the model above).
bool CheckShareableFolder(const TJUXStringW& path, int32_t& reason);

// "Could not install Vesku", "Could not join to vesku", "Could not create vesku" by kind; empty when
// the result is 0 or for another kind.
TJUXStringW ShareActionErrorText(const ShareErrorInfo& info);
// The text of a refused folder: by reason, then by result code, then by kind.
TJUXStringW ShareFolderReasonText(ShareErrorInfo& info);
// The text of a share operation's result code ("{0}" stands for the share's name); empty for others.
TJUXStringW ShareErrorText(int32_t result);
