/*
 * Turns raw values into text for the user interface and wraps small system jobs such as shortcuts,
 * version checks, dropped paths and saved folder icons. The size functions share one path: ClassOf
 * picks the unit, ValueOf divides, and FormatValue or a variant of it writes the number. Some
 * functions replace what their output text held and others append to it, so a caller has to know
 * which. SetFolderVeskuIcon and RemoveFolderVeskuIcon are a pair: the first saves a folder's
 * desktop.ini under the share's number, the second moves it back.
 */
#include "app/shell/ui_utilities.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <system_error>

#include "app/shell/app_settings.h"
#include "platform/base/com.h"
#include "platform/base/handle.h"
#include "platform/base/system_message.h"
#include "platform/files/file_operations.h"
#include "platform/files/files.h"
#include "platform/gui/shell/drag_drop.h"
#include "platform/memory/global_memory.h"
#include "platform/process/modules.h"
#include "platform/process/process.h"
#include "platform/shell/shell_execute.h"
#include "platform/shell/shell_link.h"
#include "platform/system/drives.h"
#include "platform/system/version.h"
#include "runtime/log/logger.h"
#include "runtime/text/date_time.h"

namespace {

// The units are powers of 1024 although the texts say MB, GB and TB: 1 MB here is 1,048,576 bytes.
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kTiB = int64_t{1} << 40;

enum class SizeClass { kMB, kGB, kTB };

// MB is the smallest class, so zero and a few bytes land there too: 500,000 bytes become 0.5 MB. A
// limit belongs to the larger class, so exactly 1 << 30 bytes is 1 GB.
SizeClass ClassOf(int64_t bytes) {
    if (bytes < kGiB) return SizeClass::kMB;
    return bytes < kTiB ? SizeClass::kGB : SizeClass::kTB;
}

double ValueOf(int64_t bytes, SizeClass sizeClass) {
    switch (sizeClass) {
        case SizeClass::kMB:
            return static_cast<double>(bytes) / static_cast<double>(kMiB);
        case SizeClass::kGB:
            return static_cast<double>(bytes) / static_cast<double>(kGiB);
        case SizeClass::kTB:
            break;
    }
    return static_cast<double>(bytes) / static_cast<double>(kTiB);
}

const char* UnitOf(SizeClass sizeClass) {
    switch (sizeClass) {
        case SizeClass::kMB:
            return "MB";
        case SizeClass::kGB:
            return "GB";
        case SizeClass::kTB:
            break;
    }
    return "TB";
}

void AssignNarrow(TJUXStringW* text, const char* narrow) { *text = TJUXStringW::FromUtf8(narrow); }

// The format must take a double and then a string, in that order. snprintf cuts at the buffer's
// size and still ends the text; the largest 64-bit size is about 8,388,608 TB, which fits easily.
std::string Printf(const char* format, double value, const char* unit) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value, unit);
    return buffer;
}

// The size text of a value already in its class: one decimal below 100, none below 1000, else one of the
// next unit (TB has no next unit).
void FormatValue(TJUXStringW* text, double value, SizeClass sizeClass) {
    if (sizeClass == SizeClass::kTB || value < 100) {
        AssignNarrow(text, Printf("%.1lf %s", value, UnitOf(sizeClass)).c_str());
    } else if (value < 1000) {
        AssignNarrow(text, Printf("%.0lf %s", value, UnitOf(sizeClass)).c_str());
    } else {
        // Reached for values from 1000 up to just under 1024, which the class limits still count
        // in the smaller unit. 1010 MB is about 0.99 GB and is written as "1.0 GB", so four digits
        // are avoided.
        AssignNarrow(text, sizeClass == SizeClass::kMB ? "1.0 GB" : "1.0 TB");
    }
}

// NUL counts as blank as well, so CollapseWhitespace turns one inside a text into a space.
bool IsBlankRun(WCHAR c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == 0; }

// Removes spaces alone; a tab or line break at the end stays.
TJUXStringW TrimRight(const TJUXStringW& text) {
    int32_t length = text.GetLength();
    while (length > 0 && text.CStr()[length - 1] == u' ') --length;
    return text.Mid(0, length);
}

std::string Utf8(const TJUXStringW& text) { return TJUXStringA::ConvertWideUtf8(text).CStr(); }

// The expressions are compiled once: an e-mail check runs on every key press of the sign-up fields.
// The character class has its hyphen last, where ECMAScript reads it as a hyphen and not as a range.
const std::regex& EmailExpression() {
    // The ending accepts lower-case letters only, so the caller lowers the text first. It is two
    // to six letters with an optional two-letter part after them, as in "com" or "co.uk".
    static const std::regex expression(
        "^[\\w+!#$.'-]+@((?:[\\w-]+\\.)*\\w[\\w-]{0,66})\\.([a-z]{2,6}(?:\\.[a-z]{2})?)$",
        std::regex::ECMAScript | std::regex::optimize);
    return expression;
}

const std::regex& BadDotsExpression() {
    static const std::regex expression("\\.\\.|^\\.|\\.@", std::regex::ECMAScript | std::regex::optimize);
    return expression;
}

TJUXStringW OldIconsFolder() {
    TJUXStringW folder = GetDataFolder();
    folder.AppendText(u"/OldCustomIcons", -1);
    return folder;
}

// The name depends on the share's number and not on its folder, so saving and restoring find the
// same file even if the folder has moved. Share 42 gives "42.ini".
TJUXStringW SavedDesktopIni(uint64_t shareId) {
    TJUXStringW path;
    path.Format(u"%s/%llu.ini", OldIconsFolder().CStr(), static_cast<unsigned long long>(shareId));
    return path;
}

TJUXStringW DesktopIniOf(const TJUXStringW& folder) {
    TJUXStringW path;
    path.Format(u"%s/desktop.ini", folder.CStr());
    return path;
}

}  // namespace

// ---- Sizes, transfers and dates ----------------------------------------------------------------------------------

void FormatByteSize(TJUXStringW* text, int64_t bytes) {
    const SizeClass sizeClass = ClassOf(bytes);
    FormatValue(text, ValueOf(bytes, sizeClass), sizeClass);
}

// Cuts to a tenth before printing, because printf rounds to the nearest. 1.99 GB becomes
// floor(19.9) / 10 = 1.9 and reads "1.9 GB", where FormatByteSize would write "2.0 GB".
void FormatByteSizeFloor(TJUXStringW* text, int64_t bytes) {
    const SizeClass sizeClass = ClassOf(bytes);
    FormatValue(text, std::floor(ValueOf(bytes, sizeClass) * 10) / 10, sizeClass);
}

void FormatByteSizeAtLeastTenth(TJUXStringW* text, int64_t bytes) {
    // 104857 is the last whole byte count below a tenth of 1,048,576. From 1 byte on the text is
    // "0.1 MB", so a small file does not read as "0.0 MB"; zero goes on to FormatByteSize and
    // does.
    if (bytes >= 1 && bytes <= 104857) {
        AssignNarrow(text, "0.1 MB");
        return;
    }
    FormatByteSize(text, bytes);
}

// Follows the steps of FormatValue but leaves out a zero decimal: 2 GB reads "2 GB" and 1.5 GB
// reads "1.5 GB". A change of the limits 100 and 1000 has to be made in both functions.
void FormatByteSizeParts(int64_t bytes, TJUXStringW* text) {
    const SizeClass sizeClass = ClassOf(bytes);
    const double value = ValueOf(bytes, sizeClass);
    if (sizeClass != SizeClass::kTB && value >= 100) {
        if (value < 1000) {
            AssignNarrow(text, Printf("%.0lf %s", value, UnitOf(sizeClass)).c_str());
        } else {
            AssignNarrow(text, sizeClass == SizeClass::kMB ? "1 GB" : "1 TB");
        }
        return;
    }
    // The unit is left empty so that ".0" stands at the very end, where it can be cut before the
    // unit is added.
    std::string number = Printf("%.1lf%s", value, "");
    if (number.size() >= 2 && number.compare(number.size() - 2, 2, ".0") == 0) number.resize(number.size() - 2);
    AssignNarrow(text, (number + " " + UnitOf(sizeClass)).c_str());
}

// A count of zero means finished, and the byte count is then ignored. Otherwise "Work" with 3
// files and 2,097,152 bytes gives "Work (3 files, 2 MB remaining)"; the comma comes with the
// count.
void FormatProgressText(const TJUXStringW& shareName, uint64_t fileCount, uint64_t bytes, TJUXStringW* text) {
    // ShortenText works in place, so it gets a copy and the caller's name stays whole.
    TJUXStringW name(shareName);
    ShortenText(&name, 25, true);
    if (fileCount == 0) {
        text->Format(u"\"%s\" is up to date", name.CStr());
        return;
    }
    TJUXStringW count;
    if (fileCount > 1) {
        count.Format(u"%llu files,", static_cast<unsigned long long>(fileCount));
    } else {
        count.Format(u"%llu file,", static_cast<unsigned long long>(fileCount));
    }
    TJUXStringW size;
    FormatByteSizeParts(static_cast<int64_t>(bytes), &size);
    text->Format(u"%s (%s %s remaining)", name.CStr(), count.CStr(), size.CStr());
}

void FormatDateTime(const FILETIME& fileTime, TJUXStringW* text) {
    JUXDateTime time{};
    JUXFileTimeToSystemTime(&time, fileTime);
    // Maps 24 hours to 12: 0 becomes 12 AM, 12 stays 12 PM and 13 becomes 01 PM. The remainder
    // alone would show midnight and noon as 0.
    const int hour = time.hour % 12 == 0 ? 12 : time.hour % 12;
    text->Format(u"%d/%d/%d %.2d:%.2d %s", static_cast<int>(time.day), static_cast<int>(time.month),
                 static_cast<int>(time.year), hour, static_cast<int>(time.minute), time.hour >= 12 ? u"PM" : u"AM");
}

// ---- Command lines, errors, shortcuts ------------------------------------------------------------------------------

std::vector<std::u16string> CommandLineArguments(const WCHAR* commandLine) {
    std::vector<std::u16string> arguments;
    if (commandLine == nullptr) return arguments;
    // SplitCommandLine works on narrow text, so the line goes through UTF-8 and each element comes
    // back wide.
    const TJUXStringA utf8 = TJUXStringA::ConvertWideUtf8(TJUXStringW(commandLine));
    for (const std::string& element : vesku::platform::SplitCommandLine(utf8.CStr())) {
        const TJUXStringW wide = TJUXStringW::FromUtf8(element.c_str(), -1);
        arguments.emplace_back(wide.CStr(), size_t(wide.GetLength()));
    }
    return arguments;
}

// Tells HasCommandLineSwitch how many words after a verb belong to it. A new verb that takes a
// path or name has to be added here, or its argument could be read as a switch. The comparison is
// exact, including case.
size_t ShellVerbArgumentCount(std::u16string_view argument) {
    if (argument == u"-join") return 2;
    if (argument == u"-leave" || argument == u"-del" || argument == u"-add" || argument == u"-cloud") return 1;
    return 0;
}

// Looks for a whole word, not a part of one. In "-join a b -u" the search starts at 0, steps by 1
// + 2 to index 3 and finds "-u"; in "-add -u" it steps from 0 to 2, past the end, and answers
// false.
bool HasCommandLineSwitch(const WCHAR* commandLine, const WCHAR* switchText) {
    if (commandLine == nullptr || switchText == nullptr || *commandLine == 0 || *switchText == 0) return false;
    const std::u16string_view word(switchText);
    const std::vector<std::u16string> arguments = CommandLineArguments(commandLine);
    // A folder or share name after a verb is that verb's, whatever it spells ("-add /home/ann/-u").
    for (size_t i = 0; i < arguments.size(); i += 1 + ShellVerbArgumentCount(arguments[i])) {
        if (arguments[i] == word) return true;
    }
    return false;
}

void AppendSystemErrorText(TJUXStringW* text, DWORD errorCode) {
    WCHAR buffer[1000] = {};
    // System messages can hold placeholders such as %1. IGNORE_INSERTS leaves them as text, which
    // is needed because no arguments are passed. For a code without a message the length is 0 and
    // the text stays as it was.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, errorCode,
                                        0, buffer, 1000, nullptr);
    if (length > 0) text->AppendText(buffer, length);
}

// Each step runs only if the one before it succeeded, and the first failure is what the caller
// gets. Once the link object exists, every path reaches its Release. COM must already be
// initialised on the calling thread.
HRESULT CreateShellLink(const WCHAR* iconFile, const WCHAR* target, const WCHAR* arguments, const WCHAR* description,
                        const WCHAR* linkPath, int iconIndex) {
    // An empty text is as missing as a null one: a link to nothing must not be reported as made.
    const auto given = [](const WCHAR* text) { return text != nullptr && text[0] != 0; };
    if (!given(target) || !given(linkPath)) return E_FAIL;
    IShellLinkW* link = nullptr;
    HRESULT result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                      reinterpret_cast<void**>(&link));
    if (FAILED(result)) return result;
    result = link->SetPath(target);
    if (SUCCEEDED(result) && given(arguments)) result = link->SetArguments(arguments);
    if (SUCCEEDED(result) && given(description)) result = link->SetDescription(description);
    // A negative index leaves the icon unset, whatever iconFile holds.
    if (SUCCEEDED(result) && iconIndex >= 0)
        result = link->SetIconLocation(iconFile == nullptr ? u"" : iconFile, iconIndex);
    if (SUCCEEDED(result)) {
        IPersistFile* file = nullptr;
        result = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
        if (SUCCEEDED(result)) {
            // The buffer is zeroed and one unit longer than MAX_PATH, so the copy without its
            // terminator still ends in a NUL. A path of exactly MAX_PATH units fits; one more
            // gives E_FAIL.
            WCHAR path[MAX_PATH + 1] = {};
            const size_t length = std::char_traits<char16_t>::length(linkPath);
            if (length > MAX_PATH) {
                result = E_FAIL;
            } else {
                std::memcpy(path, linkPath, length * sizeof(WCHAR));
                result = file->Save(path, TRUE);
            }
            file->Release();
        }
    }
    link->Release();
    return result;
}

// ---- System checks -------------------------------------------------------------------------------------------------

void GetUacState(UacState* state) {
    // The platform's "ntdll" offers no NT system-information function, so the answer of systems without one
    // always holds: a member with full rights, no account control; the elevation flag stays the caller's.
    state->isAdminMember = true;
    // Written without a condition, so a value the caller had put here does not survive the call.
    state->isElevated = true;
    state->reserved = false;
    state->isSystem = false;
    state->uacEnabled = false;
}

bool IsWow64() {
    HMODULE kernel = LoadLibraryW(u"Kernel32");
    if (kernel == nullptr) return false;
    using IsWow64ProcessFn = BOOL (*)(HANDLE, BOOL*);
    // Looked up by name, so a system without the function gives false instead of failing to load.
    // The pointer is good only while the library is held, hence the call before FreeLibrary.
    const auto isWow64Process = reinterpret_cast<IsWow64ProcessFn>(GetProcAddress(kernel, "IsWow64Process"));
    BOOL wow64 = FALSE;
    const bool answer = isWow64Process != nullptr && isWow64Process(GetCurrentProcess(), &wow64) && wow64 == 1;
    FreeLibrary(kernel);
    return answer;
}

bool IsPreVistaWindows() {
    OSVERSIONINFOEXW info{};
    // The size must be set before the call, as it tells GetVersionExW which of the two structures
    // it was given.
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info))) return false;
    // Versions up to 5.2 count, so 5.1 and 5.2 give true and 6.0 gives false. A failed query also
    // gives false.
    return info.dwMajorVersion < 5 || (info.dwMajorVersion == 5 && info.dwMinorVersion < 3);
}

bool IsXpSp3OrLater() {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info))) return false;
    if (info.dwMajorVersion > 5) return true;
    // Within major version 5, 5.1 needs service pack 3 or higher, 5.2 passes with any pack and 5.0
    // does not pass.
    return info.dwMinorVersion > 1 || (info.dwMinorVersion == 1 && info.wServicePackMajor > 2);
}

// ---- Texts
// -------------------------------------------------------------------------------------------------------------

bool IsValidEmail(const TJUXStringW& text) {
    if (text.IsEmpty()) return false;
    // A NUL would end the text for every reader after us, who would see another address than we checked.
    for (int32_t i = 0; i < text.GetLength(); ++i) {
        if (text.CStr()[i] == 0) return false;
    }
    TJUXStringW lower(text);
    lower.MakeLower();
    const std::string narrow = Utf8(lower);
    // The first expression must match the whole text, while the second is searched for anywhere in
    // it and rejects on a hit.
    return std::regex_match(narrow, EmailExpression()) && !std::regex_search(narrow, BadDotsExpression());
}

uint32_t GetDriveNumber(WCHAR letter) {
    std::u16string drives(512, u'\0');
    DWORD length = GetLogicalDriveStringsW(static_cast<DWORD>(drives.size()), drives.data());
    // A result larger than the buffer is the size needed and nothing usable was written, so the
    // buffer doubles and the call is repeated.
    while (length > drives.size()) {
        drives.assign(drives.size() * 2, u'\0');
        length = GetLogicalDriveStringsW(static_cast<DWORD>(drives.size()), drives.data());
    }
    if (length == 0) return 0;
    uint32_t count = 0;
    // The list is a run of NUL-terminated names with an empty one at the end, so each step skips a
    // name and its terminator. Counting starts at 1: with names starting in C and D, D gives 2 and
    // an unknown Z gives 3. 0 is kept for a failed call.
    for (size_t at = 0; at < length && drives[at] != 0; at += std::char_traits<char16_t>::length(&drives[at]) + 1) {
        ++count;
        if (drives[at] == letter) return count;
    }
    return count + 1;
}

void GetFolderDisplayName(const TJUXStringW& path, TJUXStringW* name) {
    const WCHAR* chars = path.CStr();
    int32_t slash = -1;
    for (int32_t i = 0; i < path.GetLength(); ++i) {
        if (chars[i] == u'/') slash = i;
    }
    // A slash in last place has no name after it, so such a path is treated as a volume, like a
    // path without any slash.
    if (slash >= 0 && slash + 1 < path.GetLength()) {
        *name = path.Mid(slash + 1);
        return;
    }
    name->Format(u"VOLUME%u", GetDriveNumber(chars[0]));
}

// Adds to paths without clearing it. True means that the block had a usable header, even if it
// listed no names.
bool GetDroppedPaths(IDataObject* data, std::vector<TJUXStringW>* paths) {
    if (data == nullptr) return false;
    FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    if (FAILED(data->GetData(&format, &medium))) return false;
    const auto* block = static_cast<const BYTE*>(GlobalLock(medium.hGlobal));
    const SIZE_T size = block != nullptr ? GlobalSize(medium.hGlobal) : 0;
    bool read = false;
    // The block comes from another program: its header and every name are read only inside it.
    if (block != nullptr && size >= sizeof(DROPFILES)) {
        DROPFILES header;
        std::memcpy(&header, block, sizeof header);
        // The offset must lie behind the header and inside the block. Without the upper limit the
        // subtractions below would wrap round to a huge length.
        if (header.pFiles >= sizeof(DROPFILES) && header.pFiles <= size) {
            read = true;
            if (header.fWide) {
                // An odd byte at the end is dropped by the division, so no half unit is read.
                const size_t units = (size - header.pFiles) / sizeof(WCHAR);
                std::u16string names(units, u'\0');
                std::memcpy(names.data(), block + header.pFiles, units * sizeof(WCHAR));
                // An empty name ends the list. For "a", NUL, "bc", NUL, NUL the names start at 0
                // and 2, and at 5 the end equals the start. A last name without a terminator ends
                // at the block's edge.
                for (size_t at = 0; at < units;) {
                    size_t end = at;
                    while (end < units && names[end] != 0) ++end;
                    if (end == at) break;
                    paths->emplace_back(names.data() + at, static_cast<int64_t>(end - at));
                    at = end + 1;
                }
            } else {
                const char* names = reinterpret_cast<const char*>(block + header.pFiles);
                const size_t bytes = size - header.pFiles;
                for (size_t at = 0; at < bytes;) {
                    size_t end = at;
                    while (end < bytes && names[end] != 0) ++end;
                    if (end == at) break;
                    TJUXStringW name;
                    name.AppendAnsi(names + at, static_cast<int64_t>(end - at));
                    paths->push_back(name);
                    at = end + 1;
                }
            }
        }
    }
    // Unlocked before the release, which may free the memory, and only if the lock was obtained.
    if (block != nullptr) GlobalUnlock(medium.hGlobal);
    ReleaseStgMedium(&medium);
    return read;
}

bool PathListIsSingleFolder(const std::vector<TJUXStringW>& paths) {
    if (paths.size() != 1) return false;
    const DWORD attributes = GetFileAttributesW(paths[0].CStr());
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so a missing path
    // would pass as a folder without the first test.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool DropIsSingleFolder(IDataObject* data) {
    std::vector<TJUXStringW> paths;
    // The result can be ignored: a failed read adds no path, and an empty list is not a single
    // folder.
    GetDroppedPaths(data, &paths);
    return PathListIsSingleFolder(paths);
}

// Writes four digits for each UTF-16 unit, high digit first, so "A" becomes "0041". The text is
// cut at 259 units, so the caller's buffer must hold up to 259 * 4 + 1 = 1037 bytes.
void HexEncodeWide(const TJUXStringW& text, char* buffer) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const int32_t units = text.GetLength() < 259 ? text.GetLength() : 259;
    char* out = buffer;
    for (int32_t i = 0; i < units; ++i) {
        const auto unit = static_cast<uint16_t>(text.CStr()[i]);
        for (int shift = 12; shift >= 0; shift -= 4) *out++ = kDigits[(unit >> shift) & 0xF];
    }
    *out = 0;
}

// The length counts the three dots, and true means that the text was changed. Cutting "abcdefghij"
// to 8 gives "abcde..." at the end, or "ab...hij" in the middle, where head is 5 / 2 = 2 and tail
// gets the remaining 3.
bool ShortenText(TJUXStringW* text, int32_t length, bool atEnd) {
    const int32_t current = text->GetLength();
    if (current <= length) return false;
    // Below 3 there is no room for the dots, yet they are written whole, so the result is longer
    // than asked.
    if (length < 3) {
        *text = TJUXStringW(u"...");
        return true;
    }
    TJUXStringW shortened;
    if (atEnd) {
        shortened = text->Mid(0, length - 3);
        shortened.AppendText(u"...", 3);
    } else {
        const int32_t head = (length - 3) / 2;
        const int32_t tail = length - 3 - head;
        shortened = text->Mid(0, head);
        shortened.AppendText(u"...", 3);
        shortened.Append(text->Mid(current - tail, tail));
    }
    *text = shortened;
    return true;
}

// Appends to out, which must be another string than text because the characters are read while out
// grows. Blanks at either end are not removed but become one space each.
void CollapseWhitespace(const TJUXStringW& text, TJUXStringW* out) {
    const WCHAR* chars = text.CStr();
    const int32_t length = text.GetLength();
    for (int32_t i = 0; i < length;) {
        if (IsBlankRun(chars[i])) {
            while (i < length && IsBlankRun(chars[i])) ++i;
            out->AppendChar(u' ');
        } else {
            out->AppendChar(chars[i++]);
        }
    }
}

void FormatPersonName(TJUXStringW* text, const TJUXStringW& firstName, const TJUXStringW& lastName,
                      const TJUXStringW& email) {
    // With both names empty the joining space is trimmed away again, and the empty result selects
    // the e-mail address.
    TJUXStringW name = TrimRight(firstName);
    name.AppendChar(u' ');
    name.Append(TrimRight(lastName));
    name = TrimRight(name);
    *text = name.IsEmpty() ? email : name;
}

// An empty text gives true, so a caller that needs a number has to test for that itself.
bool IsAllDigits(const TJUXStringW& text) {
    for (int32_t i = 0; i < text.GetLength(); ++i) {
        if (text.CStr()[i] < u'0' || text.CStr()[i] > u'9') return false;
    }
    return true;
}

void AssignAnsiText(TJUXStringW* text, const char* ansi) {
    text->Reset();
    if (ansi != nullptr) text->AppendAnsi(ansi, -1);
}

// ---- Files and folders ----------------------------------------------------------------------------------------------

void SetFolderVeskuIcon(const TJUXStringW& folder, uint64_t shareId, bool keepOld) {
    if (keepOld) {
        const TJUXStringW saved = OldIconsFolder();
        // Fails harmlessly when the folder is already there, so the result is not looked at.
        CreateDirectoryW(saved.CStr(), nullptr);
        SetFileAttributesW(saved.CStr(), FILE_ATTRIBUTE_HIDDEN);
        const TJUXStringW desktopIni = DesktopIniOf(folder);
        const TJUXStringW copy = SavedDesktopIni(shareId);
        std::error_code error;
        const std::filesystem::path source(Utf8(desktopIni));
        // A share's "desktop.ini" came from anywhere: only a plain file is copied, never what a link names.
        if (std::filesystem::symlink_status(source, error).type() == std::filesystem::file_type::regular) {
            // An earlier save left its copy read-only, which can block deleting it. It has to go
            // because copy_file with no options refuses an existing target.
            SetFileAttributesW(copy.CStr(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(copy.CStr());
            if (std::filesystem::copy_file(source, Utf8(copy), std::filesystem::copy_options::none, error)) {
                SetFileAttributesW(copy.CStr(), FILE_ATTRIBUTE_READONLY);
            }
        }
    }
    // The desktops here keep no per-folder icon and tip that a program writes, so there is nothing to set.
}

void RemoveFolderVeskuIcon(const TJUXStringW& folder, uint64_t shareId) {
    const TJUXStringW copy = SavedDesktopIni(shareId);
    if (GetFileAttributesW(copy.CStr()) == INVALID_FILE_ATTRIBUTES) return;
    const TJUXStringW desktopIni = DesktopIniOf(folder);
    // A read-only desktop.ini could stop the move from replacing it. If the move still fails, the
    // saved copy is left in place for another try.
    SetFileAttributesW(desktopIni.CStr(), FILE_ATTRIBUTE_NORMAL);
    if (MoveFileExW(copy.CStr(), desktopIni.CStr(), MOVEFILE_REPLACE_EXISTING)) {
        // Moved: the saved copy is gone with it; a leftover (a move that copied) is cleared and deleted.
        SetFileAttributesW(copy.CStr(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(copy.CStr());
    }
}

// Compares what the system knows the file by and not the paths, so two names of one file are
// equal. Both handles stay open until the comparison is done, which keeps either file's index from
// being reused. A file that cannot be opened gives false.
bool IsSameFile(const TJUXStringW& first, const TJUXStringW& second) {
    HANDLE a = CreateFileW(first.CStr(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (a == INVALID_HANDLE_VALUE) return false;
    HANDLE b = CreateFileW(second.CStr(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    bool same = false;
    if (b != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION infoA{};
        BY_HANDLE_FILE_INFORMATION infoB{};
        same = GetFileInformationByHandle(a, &infoA) && GetFileInformationByHandle(b, &infoB) &&
               infoA.dwVolumeSerialNumber == infoB.dwVolumeSerialNumber &&
               infoA.nFileIndexHigh == infoB.nFileIndexHigh && infoA.nFileIndexLow == infoB.nFileIndexLow;
        CloseHandle(b);
    }
    CloseHandle(a);
    return same;
}

bool ShowInExplorer(const TJUXStringW& path) {
    // The file managers here cannot select a file, so the folder holding it is opened.
    int32_t end = path.GetLength();
    while (end > 1 && path.CStr()[end - 1] == u'/') --end;
    // For "/home/ann/Work/" the end drops from 15 to 14, the slash is found at 9 and "/home/ann"
    // is opened. For "/plan.txt" it is found at 0, and the root is named outright because Mid(0,
    // 0) would be empty.
    int32_t slash = end - 1;
    while (slash >= 0 && path.CStr()[slash] != u'/') --slash;
    bool started = false;
    if (slash >= 0) {
        const TJUXStringW folder = slash == 0 ? TJUXStringW(u"/") : path.Mid(0, slash);
        // ShellExecuteW reports success with a value above 32; smaller ones are error codes.
        started = reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, u"open", folder.CStr(), nullptr, nullptr, 1)) > 32;
    }
    // Also reached for a path without any slash, where no folder could be worked out and nothing
    // was launched.
    if (!started) {
        JUXLog(JUXMainLogger.load(std::memory_order_acquire), JUX_LOG_ERROR, u"Quorbel", u"Vesku",
               u"Couldn't find explorer.exe to show selected file");
    }
    return started;
}
