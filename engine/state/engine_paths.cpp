/*
 * Takes engine paths apart and joins them as UTF-16 text, builds and recognises temporary and
 * conflict names, decides what may be synchronised, and converts digests to and from hex. The
 * small helpers at the top work in code-unit positions, and Slice turns a pair of positions back
 * into text. IsValidFileName is the shared name rule: the item tests, the walks up the parents and
 * IsConfinedRelativePath apply it to one component at a time. The walks climb with a parent step
 * and judge each level by its attributes and its name. No state is kept between calls, and a
 * function that reports failure with false assigns its output only once its checks have passed.
 */
#include "engine/state/engine_paths.h"

#include <algorithm>

#include "platform/files/files.h"
#include "runtime/text/date_time.h"
#include "runtime/text/encoding.h"
#include "runtime/text/text.h"

namespace {

constexpr WCHAR kSlash = u'/';

// end is exclusive, and neither position is checked against the text, so callers must pass
// positions inside it. An empty or reversed range gives the null string.
TJUXStringW Slice(const TJUXStringW& s, int32_t start, int32_t end) {
    if (end <= start) return TJUXStringW();
    return TJUXStringW(s.CStr() + start, end - start);
}

// A character above U+FFFF is a high unit followed at once by a low one: U+1F600 is D83D DE00.
bool IsHighSurrogate(WCHAR c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(WCHAR c) { return c >= 0xDC00 && c <= 0xDFFF; }

// UTF-8 bytes of the character starting at text[i] (and how many code units it takes); 0 when the
// text has no UTF-8 form there (a lone surrogate).
int Utf8Bytes(const WCHAR* text, int32_t length, int32_t i, int32_t* units) {
    WCHAR c = text[i];
    *units = 1;
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    // Surrogates lie inside the three-byte range, so they must be taken out before the final
    // return. D83D DE00 gives 4 bytes and 2 units; D83D at the end of the text or before an
    // ordinary letter gives 0.
    if (IsHighSurrogate(c)) {
        if (i + 1 < length && IsLowSurrogate(text[i + 1])) {
            *units = 2;
            return 4;
        }
        return 0;
    }
    if (IsLowSurrogate(c)) return 0;
    return 3;
}

// The UTF-8 length of the text; -1 when it has no UTF-8 form.
int64_t Utf8Length(const WCHAR* text, int32_t length) {
    int64_t total = 0;
    for (int32_t i = 0; i < length;) {
        int32_t units;
        int bytes = Utf8Bytes(text, length, i, &units);
        if (bytes == 0) return -1;
        total += bytes;
        // Steps over both halves of a pair, so its low half is never measured alone and mistaken
        // for a lone surrogate.
        i += units;
    }
    return total;
}

// The longest head of the text, in code units, whose UTF-8 form fits in `budget` bytes, never
// splitting a character.
int32_t HeadFitting(const WCHAR* text, int32_t length, int64_t budget) {
    int64_t used = 0;
    int32_t i = 0;
    while (i < length) {
        int32_t units;
        int bytes = Utf8Bytes(text, length, i, &units);
        if (bytes == 0) bytes = 3;  // a lone surrogate: counted as the replacement it would become
        // A zero or negative budget stops at the first character and gives 0, so MakeTempFileName
        // can subtract without checking the sign.
        if (used + bytes > budget) break;
        used += bytes;
        i += units;
    }
    return i;
}

// Length without trailing '/' characters.
int32_t TrimmedLength(const TJUXStringW& path) {
    // "/a//" gives 2 and "/" gives 0; IsRootPath and GetRelativePath rely on the root shrinking to
    // nothing.
    int32_t n = path.GetLength();
    while (n > 0 && path[n - 1] == kSlash) --n;
    return n;
}

// Searches before end only. With no '/' the answer is -1, so the result plus one is the start of
// the last component in either case.
int32_t LastSlash(const WCHAR* text, int32_t end) {
    for (int32_t i = end - 1; i >= 0; --i) {
        if (text[i] == kSlash) return i;
    }
    return -1;
}

// The length must match as well as the letters, so "console" and "com10" stay ordinary names.
bool IsReservedStem(const WCHAR* stem, int32_t length) {
    static const char16_t* const kReserved[] = {u"con", u"prn", u"aux", u"clock$", u"nul"};
    for (const char16_t* name : kReserved) {
        int n = JUXStrLenW(name);
        if (length == n && JUXStrNCmpIW(stem, length, name, n) == 0) return true;
    }
    // The port names are three letters and a digit; this test also keeps stem[3] inside the stem.
    if (length != 4) return false;
    bool com = JUXStrNCmpIW(stem, 3, u"com", 3) == 0;
    bool lpt = JUXStrNCmpIW(stem, 3, u"lpt", 3) == 0;
    return (com || lpt) && stem[3] >= u'0' && stem[3] <= u'9';
}

bool IsInvalidNameCharacter(WCHAR c) {
    if (c < 0x20) return true;  // control characters, CR among them, and NUL
    switch (c) {
        case u':':
        case u'?':
        case u'/':
        case u'\\':
        case u'"':
        case u'<':
        case u'>':
        case u'|':
        case u'*':
            return true;
        default:
            return false;
    }
}

// Attributes of the item itself; INVALID_FILE_ATTRIBUTES when it cannot be read.
DWORD ItemAttributes(const TJUXStringW& path) {
    if (path.IsEmpty()) return INVALID_FILE_ATTRIBUTES;
    return GetFileAttributesW(path.CStr());
}

}  // namespace

TJUXStringW ToWindowsPath(const TJUXStringW& path, bool /*longForm*/) { return path.IsEmpty() ? TJUXStringW() : path; }

TJUXStringW ToEnginePath(const TJUXStringW& path) { return path.IsEmpty() ? TJUXStringW() : path; }

TJUXStringW JoinPath(const TJUXStringW& base, const TJUXStringW& name) {
    int32_t baseEnd = base.GetLength();
    // The bound of 1 protects a lone "/", which would otherwise become empty and turn an absolute
    // result into a relative one.
    if (baseEnd > 1 && base[baseEnd - 1] == kSlash) --baseEnd;
    int32_t nameStart = name.GetLength() > 0 && name[0] == kSlash ? 1 : 0;
    if (name.GetLength() - nameStart == 0) return Slice(base, 0, baseEnd);
    if (baseEnd == 0) return Slice(name, nameStart, name.GetLength());
    TJUXStringW joined = Slice(base, 0, baseEnd);
    // The root already ends in the separator: "/" and "b" give "/b", not "//b".
    if (!(baseEnd == 1 && base[0] == kSlash)) joined.AppendChar(kSlash);
    joined.AppendText(name.CStr() + nameStart, name.GetLength() - nameStart);
    return joined;
}

bool GetFileName(const TJUXStringW& path, TJUXStringW& name) {
    int32_t end = TrimmedLength(path);
    int32_t slash = LastSlash(path.CStr(), end);
    // Holds for an empty path and for one of slashes only, where end is 0 and slash is -1.
    if (end - (slash + 1) <= 0) return false;
    name = Slice(path, slash + 1, end);
    return true;
}

bool GetParentPath(const TJUXStringW& path, TJUXStringW& parent) {
    // Needed for more than "/": "//" would lose one slash below and then report "/" as its parent.
    if (IsRootPath(path)) return false;
    int32_t end = path.GetLength();
    if (end > 0 && path[end - 1] == kSlash) --end;
    int32_t slash = LastSlash(path.CStr(), end);
    if (slash < 0) return false;
    // Cutting before a '/' at position 0 would leave nothing, so a top-level item such as "/a"
    // gets the root by name.
    parent = slash == 0 ? TJUXStringW(u"/") : Slice(path, 0, slash);
    return true;
}

void SplitExtension(const TJUXStringW& path, TJUXStringW& stem, TJUXStringW& extension) {
    int32_t length = path.GetLength();
    // The search stops at the last component, so the dot in "a.b/c" is not taken for an extension.
    int32_t componentStart = LastSlash(path.CStr(), length) + 1;
    int32_t dot = -1;
    for (int32_t i = length - 1; i >= componentStart; --i) {
        if (path[i] == u'.') {
            dot = i;
            break;
        }
    }
    if (dot < 0) {
        stem = path;
        extension = TJUXStringW();
        return;
    }
    // stem is written before path is read again for the extension, so the two must not be the same
    // object.
    stem = Slice(path, 0, dot);
    extension = Slice(path, dot, length);
}

bool GetRelativePath(const TJUXStringW& path, const TJUXStringW& base, TJUXStringW& relative) {
    int32_t baseLength = TrimmedLength(base);
    int32_t length = path.GetLength();
    // Also keeps the comparison below from reading past the end of path.
    if (length < baseLength) return false;
    // The local root is matched exactly: on this system a folder that differs from the share's folder
    // only in case is another folder, outside the share.
    if (baseLength > 0 && !std::equal(base.CStr(), base.CStr() + baseLength, path.CStr())) return false;
    if (length == baseLength) {
        // The root as base ("/" trimmed to nothing) still needs the path to be absolute.
        if (baseLength == 0 && base.GetLength() > 0) return false;
        relative = TJUXStringW();
        return true;
    }
    // The match must end at a component boundary: with base "/s", "/s2/x" has '2' at position 2
    // and is refused. For base "/" the length is 0, so this asks whether path is absolute, and
    // "/x" gives "x".
    if (path[baseLength] != kSlash) return false;
    relative = Slice(path, baseLength + 1, length);
    return true;
}

bool IsRootPath(const TJUXStringW& path) { return path.GetLength() > 0 && TrimmedLength(path) == 0; }

bool StartsWith(const TJUXStringW& prefix, const TJUXStringW& text) {
    return text.GetLength() >= prefix.GetLength() && text.StartsWith(prefix.CStr());
}

bool MakeTempFileName(const TJUXStringW& target, TJUXStringW& text) {
    if (target.IsEmpty()) return false;
    int32_t slash = LastSlash(target.CStr(), target.GetLength());
    TJUXStringW folder = Slice(target, 0, slash + 1);
    // The folder text keeps its closing '/', so two characters starting with '.' can only be "./".
    if (folder.GetLength() == 2 && folder[0] == u'.') folder = TJUXStringW();  // "./" names no folder
    const WCHAR* name = target.CStr() + slash + 1;
    int32_t nameLength = target.GetLength() - slash - 1;

    // The limit applies to the last component, so the folder is not counted. The markers take 9
    // and 5 bytes, which leaves 241 of 255 for the target's name when text starts empty.
    int64_t fixedBytes = Utf8Length(kTempFilePrimaryMarker, JUXStrLenW(kTempFilePrimaryMarker)) +
                         Utf8Length(kTempFileSuffix, JUXStrLenW(kTempFileSuffix));
    int64_t previousBytes = Utf8Length(text.CStr(), text.GetLength());
    // Text with a lone surrogate has no exact length. No code unit needs more than 3 bytes, so
    // this is an upper bound and the name is cut rather too short than too long.
    if (previousBytes < 0) previousBytes = int64_t{text.GetLength()} * 3;
    int32_t keep = HeadFitting(name, nameLength, kMaxNameBytes - fixedBytes - previousBytes);

    TJUXStringW result = folder;
    result.AppendText(kTempFilePrimaryMarker, -1);
    result.AppendText(name, keep);
    result.AppendText(kTempFileSuffix, -1);
    // The old content of text becomes the tail, which is why the name is built in result and text
    // is replaced last.
    result.Append(text);
    text = result;
    return true;
}

TJUXStringW ToSecondaryTempName(const TJUXStringW& path) {
    TJUXStringW result = path;
    result.ReplaceText(kTempFilePrimaryMarker, -1, kTempFileSecondaryMarker, -1);
    return result;
}

// Both markers are 9 characters long, so the primary one's length serves to skip either of them,
// here for the suffix search and below for the rest of the name.
bool IsTempFileName(const TJUXStringW& name, TJUXStringW* primaryName) {
    const TJUXStringW primary(kTempFilePrimaryMarker);
    const TJUXStringW secondary(kTempFileSecondaryMarker);
    const bool isPrimary = StartsWith(primary, name);
    if (!isPrimary && !StartsWith(secondary, name)) return false;
    // The suffix may stand anywhere after the marker, not just at the end, because
    // MakeTempFileName puts the earlier text behind it, as in ".$$$_JUX_doc.txt.TMP_7".
    if (name.Find(kTempFileSuffix, JUXStrLenW(kTempFileSuffix), primary.GetLength()) < 0) return false;
    if (primaryName != nullptr) {
        *primaryName = primary;
        primaryName->Append(name.Mid(primary.GetLength()));
    }
    return true;
}

TJUXStringW MakeConflictName(const TJUXStringW& path, uint32_t counter, uint64_t fileTime) {
    TJUXStringW stem;
    TJUXStringW extension;
    // Splitting the whole path leaves the folder in the stem, so the conflict file lands beside
    // the original.
    SplitExtension(path, stem, extension);

    // A FILETIME takes the low 32 bits first, then the high 32 bits.
    FILETIME ft{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)};
    TJUXStringA timeText;
    JUXFileTimeToText(ft, timeText, false);
    TJUXStringA stamp;
    // Drops the '.' and the milliseconds; blanks and ':' cannot stand in a name on every computer.
    if (timeText.GetLength() > 4) stamp = timeText.Mid(0, timeText.GetLength() - 4);
    stamp.ReplaceText(" ", 1, "_", 1);
    stamp.ReplaceText(":", 1, "-", 1);

    TJUXStringW name;
    name.Format(u"%ls (conflict at %hs)", stem.CStr(), stamp.CStr());
    if (counter != 0) name.AppendUInt(counter);
    name.Append(extension);
    return name;
}

bool IsValidFileName(const TJUXStringW& name) {
    int32_t length = name.GetLength();
    // Leaving here keeps name[0] and name[length - 1] below inside the text. A caller for whom an
    // empty component is wrong has to test for it, as IsConfinedRelativePath does.
    if (length == 0) return true;
    int64_t bytes = Utf8Length(name.CStr(), length);
    if (bytes < 0 || bytes > kMaxNameBytes) return false;
    if (name[0] == u'.') return false;
    WCHAR last = name[length - 1];
    if (last == u'.' || last == u' ') return false;
    for (int32_t i = 0; i < length; ++i) {
        if (IsInvalidNameCharacter(name[i])) return false;
    }
    // The stem runs to the last '.': "con.txt" is tested as "con" and refused, while "con.tar.gz"
    // is tested as "con.tar" and passes. Without a dot the whole name is the stem.
    int32_t stemLength = length;
    for (int32_t i = length - 1; i >= 0; --i) {
        if (name[i] == u'.') {
            stemLength = i;
            break;
        }
    }
    return !IsReservedStem(name.CStr(), stemLength);
}

bool IsEntrySyncable(const TJUXStringW& path, const TJUXStringW& name, bool checkAttributes) {
    if (!IsValidFileName(name)) return false;
    if (!checkAttributes) return true;
    DWORD attributes = ItemAttributes(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    return (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// An existing file is judged by its own attributes and name alone; the fallback also judges the
// folders above it.
bool IsFileSyncable(const TJUXStringW& path) {
    DWORD attributes = ItemAttributes(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return IsPathSyncable(path);
    }
    if (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) return false;
    TJUXStringW name;
    if (!GetFileName(path, name)) return false;
    return IsValidFileName(name);
}

// With an empty root the walk ends at an existing "/", so a relative path runs out of parents and
// fails, while an empty path equals the root at once and passes.
bool IsPathSyncable(const TJUXStringW& path) { return ArePathComponentsSyncable(ToEnginePath(path), TJUXStringW()); }

bool ArePathComponentsSyncable(const TJUXStringW& path, const TJUXStringW& root) {
    TJUXStringW current = path;
    for (;;) {
        // Tested before anything is read, so the root's own name and attributes, and whatever lies
        // above it, do not count.
        if (current == root) return true;
        DWORD attributes = ItemAttributes(current);
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            // "/" has to pass before the parent step, which fails for it. An item that does not
            // exist skips both attribute tests and is judged by name.
            if (IsRootPath(current)) return true;
            if (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) return false;
        }
        TJUXStringW name;
        if (GetFileName(current, name) && !IsValidFileName(name)) return false;
        TJUXStringW parent;
        if (!GetParentPath(current, parent)) return false;
        // Each parent is shorter than its child, so the loop ends.
        current = parent;
    }
}

namespace {

// The item stays open in this scope until the attributes behind its access path have been read.
DWORD ShareItemAttributes(const FSSharePath& path) {
    FSShareItem item;
    return item.Open(path) ? GetFileAttributesW(item.accessPath().CStr()) : INVALID_FILE_ATTRIBUTES;
}

}  // namespace

bool ArePathComponentsSyncable(const FSSharePath& path) {
    // The share folder itself passes without being opened.
    if (path.relative.IsEmpty()) return true;
    return ArePathComponentsSyncable(path, ShareItemAttributes(path));
}

bool ArePathComponentsSyncable(const FSSharePath& path, DWORD itemAttributes) {
    FSSharePath current = path;
    DWORD attributes = itemAttributes;
    for (;;) {
        if (current.relative.IsEmpty()) return true;
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))) {
            return false;
        }
        TJUXStringW name;
        if (GetFileName(current.relative, name) && !IsValidFileName(name)) return false;
        FSSharePath parent;
        if (!current.parent(parent)) return false;
        current = parent;
        // The share folder's attributes are not read; the next round returns true for it.
        if (!current.relative.IsEmpty()) attributes = ShareItemAttributes(current);
    }
}

bool IsConfinedRelativePath(const TJUXStringW& path) {
    int32_t length = path.GetLength();
    if (length == 0) return true;
    if (path[0] == kSlash) return false;
    int32_t start = 0;
    // Running to i == length treats the end of the text as one more separator, so the last
    // component is tested too. For "a/", start is 2 when i reaches 2, and the empty component is
    // refused.
    for (int32_t i = 0; i <= length; ++i) {
        if (i < length && path[i] != kSlash) continue;
        // IsValidFileName refuses the empty component only by length, "." and ".." by their dot,
        // and NUL as a control character.
        if (i == start) return false;
        if (!IsValidFileName(Slice(path, start, i))) return false;
        start = i + 1;
    }
    return true;
}

int32_t BytesToText(const BYTE* bytes, int32_t length, TJUXStringW& text) {
    if (bytes == nullptr || length <= 0) {
        text.Reset();
        return 0;
    }
    text.AssignProduced([&](WCHAR* buffer, int size) { return JUXHexEncodeW(bytes, length, buffer, size); });
    return text.GetLength();
}

int32_t HexToBytes(TJUXByteBuffer& bytes, const WCHAR* text, int32_t characters) {
    int32_t available = text == nullptr ? 0 : JUXStrLenW(text);
    // A count beyond the terminator is cut to the text's length, so the loop never reads past it.
    // "abc" with -1 gives 3 characters and therefore one byte, AB.
    int32_t count = characters < 0 || characters > available ? available : characters;
    int32_t n = count / 2;
    // The room must exist before the loop writes by index; the length is set once the bytes are in
    // place.
    if (!bytes.Reserve(n)) {
        bytes.SetLength(0);
        return 0;
    }
    for (int32_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<BYTE>(JUXHexDigitValue(text[2 * i]) * 16 + JUXHexDigitValue(text[2 * i + 1]));
    }
    bytes.SetLength(n);
    return n;
}
