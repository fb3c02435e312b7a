// What the select-destination-folder popup decides without a window: the enabling rule of its accept button,
// the shortened names of its titles, the path it builds, the word-break rule of its location edits and the
// accept sequence (validate, ask the engine to join there, create the folder or warn before a merge).
//
// The accept sequence talks to its popup through IDestinationFolderHost, so the child boxes it runs and
// the engine it asks can be replaced in tests; file-system checks are the real ones.
#pragma once

#include <cstdint>

#include "engine/core/share_folder_rules.h"
#include "engine/framework/result_codes.h"
#include "engine/state/share_info.h"
#include "platform/base/types.h"
#include "runtime/text/ref_string.h"

enum class DestinationMode : int32_t { kAdd = 0, kMerge = 1 };

// A location edit's word-break answer: the whole path is one word, so Ctrl+Left and Ctrl+Right jump to its
// start or end. The text length for WB_RIGHT, WB_MOVEWORDRIGHT and WB_RIGHTBREAK, 0 for every other code.
int WholePathWordBreak(int code, int length);

// The accept button is enabled when the location is not empty and, when adding, the new name is not empty.
bool DestinationAcceptEnabled(DestinationMode mode, const TJUXStringW& location, const TJUXStringW& newName);

// The share's name in the popup's title: at most 30 characters, a longer one cut to 27 and "...".
TJUXStringW DestinationTitleName(const TJUXStringW& shareName);
// The name in the folder browser's title: at most 20 characters, a longer one cut to 18 and "...".
TJUXStringW DestinationBrowseName(const TJUXStringW& name);
// Merge: the location; add: "<location>/<new name>".
TJUXStringW DestinationChosenPath(DestinationMode mode, const TJUXStringW& location, const TJUXStringW& newName);

// The registry values that switch the merge warning off.
inline constexpr WCHAR kDontWarnEmptyFolder[] = u"DontWarnEmptyFolder";
inline constexpr WCHAR kDontWarnEmptySharedFolder[] = u"DontWarnEmptySharedFolder";

// What the accept sequence needs from its popup.
class IDestinationFolderHost {
public:
    virtual ~IDestinationFolderHost() = default;
    // False when there is no engine to ask.
    virtual bool HasEngine() = 0;
    virtual ResultCode JoinShareAt(ShareInfo& share, int32_t& reason, ShareErrorInfo* error) = 0;
    // A DWORD of the application key; false when absent.
    virtual bool ReadDword(const WCHAR* valueName, DWORD* value) = 0;
    // The inline error text ("invalid folder"), focus to the location edit.
    virtual void ShowErrorText(const TJUXStringW& text) = 0;
    // The modal error box "could not create vesku" with the text and one "ok" button.
    virtual void RunErrorBox(const TJUXStringW& text) = 0;
    // The modal box telling that the folder exists already.
    virtual void RunExistingFolderBox(const TJUXStringW& path) = 0;
    // The modal merge warning; non-zero when the user backed out.
    virtual int RunMergeWarning(const TJUXStringW& path, bool shared) = 0;
};

enum class DestinationOutcome : int32_t {
    kInvalidFolder,   // error text, stays open
    kNotAFolder,      // error box, stays open
    kRefused,         // the engine refused the folder: error box with its reason, stays open
    kNoEngine,        // closes with -1
    kExistingFolder,  // existing-folder box, stays open
    kMergeDeclined,   // the merge warning was backed out of, stays open
    kAccepted,        // closes with 0, *acceptedPath set
};

// The accept sequence over the share's record (a copy from the share cache). *acceptedPath is set only on
// acceptance.
DestinationOutcome AcceptDestination(IDestinationFolderHost& host, DestinationMode mode, const TJUXStringW& chosenPath,
                                     ShareInfo share, TJUXStringW* acceptedPath);

// The text an engine refusal is shown with: the folder's reason text, else the result's text with the
// share's name, else "could not create vesku"'s generic text.
TJUXStringW DestinationRefusalText(ShareErrorInfo& error, int32_t reason, ResultCode result,
                                   const TJUXStringW& shareName);
