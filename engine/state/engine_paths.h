// The engine's rules for paths and names: text operations on engine paths, the names of the
// temporary and conflict files that transfers create beside shared files, the tests that decide
// whether a name or an item may be synchronised, hex text of digests, and the one confinement check
// for share-relative paths that come from outside.
//
// Engine paths are native POSIX paths in UTF-16, '/'-separated: absolute ones begin with '/', "/"
// is the only root, and '\' is an ordinary name character (which IsValidFileName refuses, because
// the account's other computers cannot hold it). Paths are compared without regard to case with
// the runtime's one fixed lower-casing, which does not depend on the locale.
//
// Everything here is stateless and may run on any thread. The item tests read attributes through
// the platform's GetFileAttributesW, which never follows a symbolic link.
#pragma once

#include <cstdint>

#include "engine/state/share_item.h"
#include "platform/base/types.h"
#include "runtime/containers/buffer.h"
#include "runtime/text/ref_string.h"

// Markers of the temporary files of a transfer.
inline constexpr const WCHAR* kTempFilePrimaryMarker = u".$$$_JUX_";
inline constexpr const WCHAR* kTempFileSecondaryMarker = u".$$$_JUX-";
inline constexpr const WCHAR* kTempFileSuffix = u".TMP_";
// The longest name, in UTF-8 bytes, that the local file system holds.
inline constexpr int kMaxNameBytes = 255;

// ---- Path forms and text operations ----

// The path as system calls take it: on this system the text itself. Null for an empty path.
// `longForm` has no meaning here (there is no long-path prefix) and is accepted for callers' sake.
TJUXStringW ToWindowsPath(const TJUXStringW& path, bool longForm);
// The path in engine form: the text itself; null for an empty path.
TJUXStringW ToEnginePath(const TJUXStringW& path);

// base without one trailing '/', then '/', then name without one leading '/'; when either is empty
// the other alone, trimmed the same way ("/" stays "/").
TJUXStringW JoinPath(const TJUXStringW& base, const TJUXStringW& name);

// The last component, trailing '/' ignored (the whole trimmed path when it has no '/'); false, out
// unchanged, when that is empty.
bool GetFileName(const TJUXStringW& path, TJUXStringW& name);

// The parent, one trailing '/' ignored: the text before the last '/' ("/" when that is the first
// character). False, out unchanged, for the root "/" and for a path without '/'.
bool GetParentPath(const TJUXStringW& path, TJUXStringW& parent);

// Splits off the extension: from the last '.' of the last component to the end, the '.' included
// (empty when the component has none); the stem is everything before it. ".profile" is all extension.
void SplitExtension(const TJUXStringW& path, TJUXStringW& stem, TJUXStringW& extension);

// What follows base in path: true with "" when path equals base, true with the rest when the
// character after base is '/', false otherwise (so "/s2/x" is not inside "/s"). base, a share's local
// folder, is matched exactly, case included ("/home/ann/work/x" is not inside "/home/ann/Work"); the
// rest keeps the case it has in path.
bool GetRelativePath(const TJUXStringW& path, const TJUXStringW& base, TJUXStringW& relative);

// Whether the path is the root: '/' characters only.
bool IsRootPath(const TJUXStringW& path);

// text is at least as long as prefix and begins with it, case-sensitive.
bool StartsWith(const TJUXStringW& prefix, const TJUXStringW& text);

// ---- Temporary and conflict names ----

// text becomes target's folder + ".$$$_JUX_" + target's name + ".TMP_" + text's previous content.
// The name is cut at its end, at a character boundary, so that the new name fits kMaxNameBytes in
// UTF-8. False, text unchanged, for an empty target.
bool MakeTempFileName(const TJUXStringW& target, TJUXStringW& text);

// The path with every primary marker turned into the secondary one.
TJUXStringW ToSecondaryTempName(const TJUXStringW& path);

// Whether a file name is one of a transfer's temporary files (either marker at its start, the suffix
// after it); primaryName, when given, gets the name with the primary marker, as the transfer records it.
bool IsTempFileName(const TJUXStringW& name, TJUXStringW* primaryName = nullptr);

// stem + " (conflict at YYYY-MM-DD_hh-mm-ss)" + counter (when not 0) + extension, the time being
// the file time (UTC, no zone change) to the second. Not cut to any length.
TJUXStringW MakeConflictName(const TJUXStringW& path, uint32_t counter, uint64_t fileTime);

// ---- Names and items ----

// Whether the name may be synchronised: its UTF-8 form is shorter than 256 bytes (a name without a
// UTF-8 form is refused), it does not begin with '.', end with '.' or ' ', hold a control character
// (U+0000 to U+001F) or one of : ? / \ " < > | *, and its stem is none of the reserved device names
// (con, prn, aux, nul, clock$, com0-9, lpt0-9) ignoring case. The empty name is valid.
bool IsValidFileName(const TJUXStringW& name);

// The name is valid and, with checkAttributes, the item at path is neither hidden, system nor a
// symbolic link (a missing item counts as all three).
bool IsEntrySyncable(const TJUXStringW& path, const TJUXStringW& name, bool checkAttributes);

// An existing item that is not a directory: not hidden or system, and its name valid. Otherwise
// (directory, missing item, empty path): IsPathSyncable.
bool IsFileSyncable(const TJUXStringW& path);

// ArePathComponentsSyncable with an empty root.
bool IsPathSyncable(const TJUXStringW& path);

// Walks from path up through its parents: reaching root exactly (case included) gives true; an
// existing item answers true when it is the root "/" and false when hidden or system; a component
// whose name is not valid gives false; running out of parents gives false.
bool ArePathComponentsSyncable(const TJUXStringW& path, const TJUXStringW& root);
// The same for a share's item, up to its share's folder: each item on the way is read through the
// confinement walk (engine/state/share_item.h), so no link is followed; one that cannot be reached
// is judged by its name only.
bool ArePathComponentsSyncable(const FSSharePath& path);
// The same, with the item's own attributes already read (INVALID_FILE_ATTRIBUTES for a missing or
// unreachable item): only the folders on the way are walked.
bool ArePathComponentsSyncable(const FSSharePath& path, DWORD itemAttributes);

// ---- Confinement ----

// Whether a share-relative path that came from outside stays inside its share: not absolute, no
// empty, "." or ".." component, no NUL, and every component a valid name. The empty path (the share
// folder itself) passes.
bool IsConfinedRelativePath(const TJUXStringW& path);

// ---- Hex text of digests ----

// The bytes as upper-case hex into text; returns the text's length (0 and empty for no bytes).
int32_t BytesToText(const BYTE* bytes, int32_t length, TJUXStringW& text);

// Decodes pairs of hex digits of either case from the first `characters` characters of text (-1:
// all) into bytes; a single last digit is ignored, a non-digit counts as 0. Returns the byte count,
// which is also the buffer's length (0 when it cannot grow).
int32_t HexToBytes(TJUXByteBuffer& bytes, const WCHAR* text, int32_t characters);
