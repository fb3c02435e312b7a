// Free functions shared by the shell, the windows and setup: texts for sizes, transfers and dates,
// command-line switches, system error texts, shortcuts, system checks, e-mail validation, drive numbering,
// paths from dropped data, text shortening and clean-up, a share folder's icon, file identity, and showing a
// file in the desktop's file manager.
//
// None keeps state (the e-mail expressions are compiled once and only read); any thread may call them. The
// folder-icon functions run on the UI thread. Failures are results (false, an HRESULT, an unchanged output);
// only ShowInExplorer logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/base/types.h"
#include "runtime/text/ref_string.h"

class IDataObject;

// ---- Sizes, transfers and dates ------------------------------------------------------------------------------

// "%.1lf MB" below 100, "%.0lf MB" below 1000, else "1.0 GB"; the same for GB ("1.0 TB" at 1000); TB always
// "%.1lf TB". Below 2^30 bytes counts in MB, below 2^40 in GB, above in TB.
void FormatByteSize(TJUXStringW* text, int64_t bytes);
// The same with the value first floored to one decimal.
void FormatByteSizeFloor(TJUXStringW* text, int64_t bytes);
// 1 to 104857 bytes give "0.1 MB"; anything else as FormatByteSize.
void FormatByteSizeAtLeastTenth(TJUXStringW* text, int64_t bytes);
// "<number> <unit>" with a trailing ".0" dropped; whole numbers from 100 on ("150 MB"), "1 GB" / "1 TB" at 1000.
void FormatByteSizeParts(int64_t bytes, TJUXStringW* text);
// "<name> (<n> files, <size> remaining)" ("file," for one), or "\"<name>\" is up to date" for none; the name
// shortened to 25 characters at its end.
void FormatProgressText(const TJUXStringW& shareName, uint64_t fileCount, uint64_t bytes, TJUXStringW* text);
// "d/m/yyyy hh:mm AM|PM" of the file time on the 12-hour clock (0 shown as 12).
void FormatDateTime(const FILETIME& fileTime, TJUXStringW* text);

// ---- Command lines, errors, shortcuts ------------------------------------------------------------------------

// The elements of a command line, each whole as the process got it (quoted ones with their blanks).
std::vector<std::u16string> CommandLineArguments(const WCHAR* commandLine);
// How many of the elements after `argument` are its own: 2 after "-join", 1 after "-leave", "-del", "-add"
// and "-cloud", else 0.
size_t ShellVerbArgumentCount(std::u16string_view argument);
// Whether the command line holds the switch as one whole element of its own (case-sensitive): never inside a
// quoted element, nor as a shell verb's argument. False when either is missing.
bool HasCommandLineSwitch(const WCHAR* commandLine, const WCHAR* switchText);
// Appends the system's message for the code (at most 999 characters); nothing when there is none.
void AppendSystemErrorText(TJUXStringW* text, DWORD errorCode);
// Saves a shortcut to the target at linkPath (written as a desktop entry). E_FAIL without target or link path
// (null or empty); arguments and description only when given (not empty), the icon when iconIndex >= 0. The first
// failing result, else the save's.
HRESULT CreateShellLink(const WCHAR* iconFile, const WCHAR* target, const WCHAR* arguments, const WCHAR* description,
                        const WCHAR* linkPath, int iconIndex);

// ---- System checks -----------------------------------------------------------------------------------------------

struct UacState {
    bool isAdminMember;
    bool isElevated;
    bool reserved;  // written only where the system has no NT information function
    bool isSystem;
    bool uacEnabled;
    bool elevationNeeded;
};
// Fills the flags; where the system has no NT information function: 1, 1, 0, 0, 0 and the last unchanged.
void GetUacState(UacState* state);
bool IsWow64();
bool IsPreVistaWindows();
bool IsXpSp3OrLater();

// ---- Texts -------------------------------------------------------------------------------------------------------

// A lower-cased address of the form local@domain.tld: local from [\w+!#$.'-], domain labels of [\w-], a
// top-level domain of 2 to 6 letters (optionally followed by a 2-letter one), and no "..", leading dot or
// dot before '@'. Non-ASCII letters are not word characters. Empty is invalid.
bool IsValidEmail(const TJUXStringW& text);
// The 1-based position of the drive whose first character is `letter` among the logical drives; their
// count + 1 when none is; 0 when the list cannot be read.
uint32_t GetDriveNumber(WCHAR letter);
// The text after the path's last '/'; "VOLUME<n>" of the path's first character when that is empty or there
// is no '/'.
void GetFolderDisplayName(const TJUXStringW& path, TJUXStringW* name);
// Appends every non-empty name of the object's CF_HDROP list up to the first empty one or the block's end
// (never past it); false when the object offers no list or the block is malformed.
bool GetDroppedPaths(IDataObject* data, std::vector<TJUXStringW>* paths);
bool DropIsSingleFolder(IDataObject* data);
bool PathListIsSingleFolder(const std::vector<TJUXStringW>& paths);
// Each UTF-16 unit of the text as four upper-case hex digits, at most 259 units, then a NUL: the buffer holds
// kHexEncodeWideBufferSize bytes.
inline constexpr size_t kHexEncodeWideBufferSize = 1037;
void HexEncodeWide(const TJUXStringW& text, char* buffer);
// Shortens the text to `length` characters with "..." at the end or in the middle; false when it was not
// longer (unchanged). A length below 3 gives "...".
bool ShortenText(TJUXStringW* text, int32_t length, bool atEnd);
// Appends the text with each run of blanks, tabs, line breaks and NULs as one blank.
void CollapseWhitespace(const TJUXStringW& text, TJUXStringW* out);
// "first last" with trailing blanks removed from each part and the whole; the e-mail when that is empty.
void FormatPersonName(TJUXStringW* text, const TJUXStringW& firstName, const TJUXStringW& lastName,
                      const TJUXStringW& email);
// Every character is 0 to 9 (true for an empty text).
bool IsAllDigits(const TJUXStringW& text);
// The text becomes the ANSI (UTF-8) text converted to UTF-16.
void AssignAnsiText(TJUXStringW* text, const char* ansi);

// ---- Files and folders --------------------------------------------------------------------------------------------

// Gives a share folder the program's icon and tip where the desktop keeps folder customisations; with keepOld
// a folder's own "desktop.ini" is first saved in "<data folder>/OldCustomIcons/<share id>.ini".
void SetFolderVeskuIcon(const TJUXStringW& folder, uint64_t shareId, bool keepOld);
// Puts a saved "desktop.ini" back, or clears the program's icon and tip.
void RemoveFolderVeskuIcon(const TJUXStringW& folder, uint64_t shareId);
// Both name existing files with the same identity (device and file number).
bool IsSameFile(const TJUXStringW& first, const TJUXStringW& second);
// Opens the folder holding the path in the desktop's file manager (xdg-open); on failure logs "Couldn't find
// explorer.exe to show selected file" at level Error. Whether the opener was started.
bool ShowInExplorer(const TJUXStringW& path);
