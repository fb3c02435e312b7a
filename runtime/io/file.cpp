/*
 * Wraps a system file handle as a stream and adds folder enumeration, path tests and the module
 * path. A failure in reading, writing, flushing or seeking goes through CJUXFile::SetError, which
 * keeps the first error, logs it and closes the handle, so later calls fail or return early.
 * Inside CJUXFile the unqualified GetLastError is that recorded error, while ::GetLastError is the
 * thread's and has to be read before another system call can change it. CJUXFindFile works one
 * entry ahead: First fetches an entry, Next hands it out and fetches the following one, and End
 * notes why the enumeration stopped.
 */
#include "runtime/io/file.h"

#include "platform/files/write_back.h"
#include "platform/process/module_path.h"
#include "platform/shell/shell_files.h"
#include "runtime/system/system_api.h"

namespace {

// The file pointer moves only by what one ReadFile delivers, which stays below this.
constexpr DWORD kMaxPeek = 0x7FFFFFFF;

bool IsEmptyPath(const WCHAR* path) { return path == nullptr || path[0] == 0; }

}  // namespace

CJUXFile::CJUXFile(const WCHAR* path) { Open(path, JUX_FILE_OPEN_EXISTING, JUX_FILE_READ, FILE_ATTRIBUTE_NORMAL); }

CJUXFile::~CJUXFile() { Close(); }

const WCHAR* CJUXFile::Name() { return m_name.IsEmpty() ? nullptr : m_name.CStr(); }

bool CJUXFile::Open(const WCHAR* path, DWORD disposition, DWORD flags, DWORD attributes) {
    if (path == nullptr) path = u"";
    // The old file is closed before ClearError, so a failure of that close does not count against
    // the new file, and before m_name is set, because Close resets the name.
    Abort(nullptr);
    ClearError();
    m_name = TJUXStringW(path);
    // Valid values run from 1 to 6, so 0 and 7 are refused here. The previous file is closed by
    // then, even though nothing new is opened.
    if (disposition < JUX_FILE_CREATE_NEW || disposition > JUX_FILE_OPEN_IF_EXISTS) {
        SetError(JUX_E_INVALID_PARAMETER, u"Invalid disposition.", u"Open");
        return false;
    }
    DWORD access = ((flags & JUX_FILE_READ) ? GENERIC_READ : 0) | ((flags & JUX_FILE_WRITE) ? GENERIC_WRITE : 0);
    // Append access is asked for only without JUX_FILE_WRITE: it is append access without general
    // write access that forces writes to the end. With both flags given, the append flag has no
    // effect.
    if ((flags & JUX_FILE_APPEND) != 0 && (flags & JUX_FILE_WRITE) == 0) access |= FILE_APPEND_DATA;
    DWORD share = FILE_SHARE_DELETE | ((flags & JUX_FILE_DENY_READ) ? 0 : FILE_SHARE_READ) |
                  ((flags & JUX_FILE_DENY_WRITE) ? 0 : FILE_SHARE_WRITE);
    DWORD hint = (flags & JUX_FILE_RANDOM_ACCESS) ? FILE_FLAG_RANDOM_ACCESS : FILE_FLAG_SEQUENTIAL_SCAN;
    // Value 6 is the runtime's own and means nothing to the system. It opens like OPEN_EXISTING
    // and differs only in how a missing file is reported below.
    DWORD systemDisposition = disposition == JUX_FILE_OPEN_IF_EXISTS ? OPEN_EXISTING : disposition;
    // The API table's entry wins when it is filled in; otherwise the function is called directly.
    auto create = JUXRuntimeApi.CreateFileW != nullptr ? JUXRuntimeApi.CreateFileW : &::CreateFileW;
    HANDLE handle = create(path, access, share, nullptr, systemDisposition, attributes | hint, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        if (disposition == JUX_FILE_OPEN_IF_EXISTS &&
            (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) {
            // Asking whether a file exists is not a failure worth a log line.
            RecordFirstError(JUXMapWin32Error(error));
            Close();
        } else {
            SetError(error, nullptr, u"CreateFile");
        }
        return false;
    }
    {
        // Close takes m_handle under the same lock, so the new handle is published under it too.
        CJUXLockGuard guard(this);
        m_handle = handle;
    }
    return GetLastError() == 0;
}

void CJUXFile::SetError(DWORD code, const WCHAR* text, const WCHAR* operation) {
    CJUXLockGuard guard(this);
    // Only the first error gets past this line. Later ones, and code 0, are neither logged nor
    // cause a close.
    if (code == 0 || !RecordFirstError(JUXMapWin32Error(code))) return;
    // Logged before Close, which forgets the path that the log line carries.
    LogError(text != nullptr ? text : JUXGetErrorText(code), operation);
    // Close takes the lock itself, so it is released first.
    guard.Leave();
    Close();
}

bool CJUXFile::Read(void* buffer, DWORD size, DWORD* count) {
    *count = 0;
    // At the end of the file ReadFile succeeds with a count of 0, so callers must tell the end by
    // the count and not by the result.
    if (!ReadFile(m_handle, buffer, size, count, nullptr)) {
        SetError(::GetLastError(), nullptr, u"ReadFile");
        return false;
    }
    return true;
}

bool CJUXFile::Peek(void* buffer, DWORD size, DWORD* count) {
    *count = 0;
    // The cap keeps the count within a positive LONG, so it can be negated for the move back
    // below.
    if (!ReadFile(m_handle, buffer, size < kMaxPeek ? size : kMaxPeek, count, nullptr)) {
        SetError(::GetLastError(), nullptr, u"ReadFile(Peek)");
        return false;
    }
    // Nothing was read, so there is nothing to undo. Going on would also be wrong: a low half of 0
    // with the high half of -1 means 4 GiB backwards.
    if (*count == 0) return true;
    // After 4 bytes the low half is 0xFFFFFFFC and the high half 0xFFFFFFFF, which together make
    // -4.
    LONG high = -1;  // the distance back, as a 64-bit value
    // INVALID_SET_FILE_POINTER is also a legitimate low half of a large position, so only a
    // nonzero thread error makes it a failure.
    if (SetFilePointer(m_handle, -static_cast<LONG>(*count), &high, FILE_CURRENT) == INVALID_SET_FILE_POINTER &&
        ::GetLastError() != 0) {
        SetError(JUX_E_UNEXPECTED, JUXGetErrorText(::GetLastError()), u"SetFilePointer(Peek)");
        return false;
    }
    return true;
}

bool CJUXFile::Write(const void* buffer, DWORD size, DWORD* count) {
    *count = 0;
    if (!WriteFile(m_handle, buffer, size, count, nullptr)) {
        SetError(::GetLastError(), nullptr, u"WriteFile");
        return false;
    }
    return true;
}

bool CJUXFile::Flush() {
    if (!FlushFileBuffers(m_handle)) SetError(::GetLastError(), nullptr, u"FlushFileBuffers");
    // Reports the stream's state, not just this call's: an error recorded earlier gives false here
    // too.
    return GetLastError() == 0;
}

bool CJUXFile::Close() {
    CJUXLockGuard guard(this);
    if (m_handle == nullptr) return true;
    HANDLE handle = m_handle;
    // Cleared before CloseHandle, so the handle is closed once only: the Close that SetError makes
    // below, and any later one, finds nothing to do.
    m_handle = nullptr;
    if (!CloseHandle(handle)) {
        // A network or full file system may report a lost write only here: the writer must hear it.
        const DWORD error = ::GetLastError();
        // SetError takes the lock itself. The name is still set at this point so that the failure
        // is logged under the path, and is reset only afterwards.
        guard.Leave();
        SetError(error, nullptr, u"CloseHandle");
        CJUXLockGuard again(this);
        m_name.Reset();
        return false;
    }
    m_name.Reset();
    return true;
}

bool CJUXFile::Seek(int origin, int64_t offset) {
    // Origins 0, 1 and 2 equal FILE_BEGIN, FILE_CURRENT and FILE_END and are passed on unchanged.
    // Any other value is recorded as an error, which closes the file.
    if (origin < 0 || origin > 2) {
        SetError(JUX_E_INVALID_PARAMETER, nullptr, u"Seek");
        return false;
    }
    if (GetLastError() != 0) return false;
    // The offset is split into halves with its sign kept: -5 gives a high half of 0xFFFFFFFF and a
    // low half of 0xFFFFFFFB.
    LONG high = static_cast<LONG>(static_cast<uint64_t>(offset) >> 32);
    if (SetFilePointer(m_handle, static_cast<LONG>(offset & 0xFFFFFFFF), &high, static_cast<DWORD>(origin)) ==
            INVALID_SET_FILE_POINTER &&
        ::GetLastError() != 0) {
        SetError(::GetLastError(), nullptr, u"SetFilePointer");
    }
    return GetLastError() == 0;
}

uint64_t CJUXFile::GetSize() {
    if (GetLastError() == 0) {
        DWORD high = 0;
        DWORD low = GetFileSize(m_handle, &high);
        // A size whose low half is all ones, such as 0x1FFFFFFFF, returns the same value as a
        // failure; the thread error tells them apart.
        if (low == INVALID_FILE_SIZE && ::GetLastError() != 0) {
            SetError(::GetLastError(), nullptr, u"GetFileSize");
        } else {
            return (uint64_t{high} << 32) | low;
        }
    }
    return UINT64_MAX;
}

// Neither of the two below is a failure of the file's: the thread's last error is left as it was.
uint64_t CJUXFile::Position() {
    if (GetLastError() != 0) return UINT64_MAX;
    const DWORD before = ::GetLastError();
    LARGE_INTEGER position;
    LARGE_INTEGER none;
    none.QuadPart = 0;
    // Moving by zero from the current position reports the position without changing it.
    const bool known = SetFilePointerEx(m_handle, none, &position, FILE_CURRENT);
    ::SetLastError(before);
    return known ? static_cast<uint64_t>(position.QuadPart) : UINT64_MAX;
}

void CJUXFile::StartWriteBack(uint64_t offset, uint64_t length) {
    if (GetLastError() != 0 || length == 0) return;
    // The call below needs its leading ::, since the plain name would find this method instead of
    // the platform function.
    const DWORD before = ::GetLastError();
    ::StartWriteBack(m_handle, offset, length);
    ::SetLastError(before);
}

bool CJUXFile::GetTime(FILETIME* time) {
    if (!GetFileTime(m_handle, nullptr, nullptr, time)) {
        // Unlike in Position, a failure here is recorded and therefore closes the file.
        SetError(::GetLastError(), nullptr, u"GetFileTime");
        return false;
    }
    return true;
}

bool CJUXFile::Exists(const WCHAR* path) {
    return !IsEmptyPath(path) && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

bool CJUXFile::IsDirectory(const WCHAR* path) {
    if (IsEmptyPath(path)) return true;
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

DWORD CJUXFile::Delete(const WCHAR* path, bool force) {
    if (DeleteFileW(path)) return 0;
    // Attributes are touched only after a plain delete has failed, and only when the read-only bit
    // is really set.
    if (force) {
        DWORD attributes = GetFileAttributesW(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
            SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY) && DeleteFileW(path)) {
            return 0;
        }
    }
    return JUXGetLastError();
}

DWORD CJUXFile::DeleteToTrash(const WCHAR* path) {
    // Checked before the path, so without the shell function even a relative path gives
    // JUX_E_NOT_IMPLEMENTED.
    if (!JUXLoadShell32() || JUXRuntimeApi.SHFileOperationW == nullptr) return JUX_E_NOT_IMPLEMENTED;
    // Null is refused here as well, so the code below can rely on a non-empty path.
    if (!JUXPathIsAbsolute(path)) return JUX_E_UNEXPECTED;
    TJUXStringW list(path);
    // The shell takes a list of paths ended by a second zero.
    int32_t length = list.GetLength();
    WCHAR* chars = list.GetBuffer(int64_t{length} + 2);
    if (chars == nullptr) return JUX_E_OUT_OF_MEMORY;
    // For "/a" the length is 2: index 2 holds the string's own zero and index 3 gets the second
    // one.
    chars[length + 1] = 0;
    SHFILEOPSTRUCTW operation{};
    operation.wFunc = FO_DELETE;
    operation.pFrom = chars;
    // FOF_ALLOWUNDO is what turns the deletion into a move to the trash. The other flags keep the
    // shell from showing progress, questions or errors.
    operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_ALLOWUNDO | FOF_NOCONFIRMMKDIR | FOF_NOERRORUI;
    int result = JUXRuntimeApi.SHFileOperationW(&operation);
    JUXLogger* logger = JUXMainLogger.load(std::memory_order_acquire);
    if (result != 0) {
        JUXLog(logger, JUX_LOG_ERROR, u"JUXRuntime", u"",
               u"CJUXFile::DeleteToTrash(): SHFileOperationW() failed with error code (%d)", result);
        return JUX_E_UNKNOWN;
    }
    // An abort can come with a result of 0, so it has to be tested separately.
    if (operation.fAnyOperationsAborted) {
        JUXLog(logger, JUX_LOG_INFO, u"JUXRuntime", u"", u"CJUXFile::DeleteToTrash(): User aborted moving %s", path);
        return JUX_E_USER_ABORTED;
    }
    return 0;
}

bool JUXPathIsAbsolute(const WCHAR* path) { return JUXPathIsAbsoluteEx(path, false); }

bool JUXPathIsAbsoluteEx(const WCHAR* path, bool rootOnly) {
    if (path == nullptr || path[0] != u'/') return false;
    // For the root test the string must end right after the slash: "/" passes, "/home" and "//" do
    // not.
    return !rootOnly || path[1] == 0;
}

DWORD JUXGetModulePath(TJUXStringW& path) {
    // A path may be longer than the traditional 260 characters; ask again with more room until the
    // whole path fits, instead of reporting a cut path as success.
    constexpr int64_t kMaxRoom = 1 << 20;
    // Room the string already has is used before more is asked for.
    int64_t room = path.GetCapacity() > MAX_PATH ? path.GetCapacity() : MAX_PATH;
    for (;;) {
        WCHAR* buffer = path.GetBuffer(room);
        if (buffer == nullptr) return JUX_E_OUT_OF_MEMORY;
        DWORD length = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(room));
        if (length == 0) {
            // Leaves an empty path behind on failure, not leftover buffer contents.
            path.ReleaseBuffer(0);
            return JUXGetLastError();
        }
        // The length excludes the ending zero, so a path that fits is shorter than the room. A cut
        // path returns the room itself, which leads to another round with twice as much.
        if (length < room) {
            path.ReleaseBuffer(length);
            return 0;
        }
        // Tested after an attempt, so the last room tried may be somewhat above the limit:
        // starting from 260, doubling reaches 1064960.
        if (room >= kMaxRoom) {
            path.ReleaseBuffer(0);
            return JUX_E_BUFFER_TOO_SMALL;
        }
        room *= 2;
    }
}

// ---- CJUXFindFile ----

bool CJUXFindFile::First(const WCHAR* directory) {
    // Also clears m_failed, so an error of an earlier enumeration does not carry over.
    Close();
    if (IsEmptyPath(directory)) return false;
    TJUXStringW pattern(directory);
    int32_t length = pattern.GetLength();
    if (pattern[length - 1] != u'/') pattern.AppendChar(u'/');
    pattern.AppendChar(u'*');
    HANDLE find = FindFirstFileW(pattern.CStr(), &m_data);
    // Callers must check this result: after a failed First, Next returns false with ok true, just
    // as at a normal end.
    if (find == INVALID_HANDLE_VALUE) return false;
    m_find = find;
    return true;
}

void CJUXFindFile::End(bool* ok) {
    // Read before Close, whose FindClose may change the thread's error.
    bool failed = ::GetLastError() != ERROR_NO_MORE_FILES;
    Close();
    // Set after Close, which resets it to false.
    m_failed = failed;
    if (failed && ok != nullptr) *ok = false;
}

bool CJUXFindFile::Next(JUXFindEntry* entry, bool* ok) {
    // An error that ended the enumeration stays reported: a listing cut short must not pass for
    // a complete one.
    if (ok != nullptr) *ok = !m_failed;
    if (m_find == nullptr) return false;
    auto isDot = [](const WCHAR* name) {
        return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
    };
    // m_data already holds an unreturned entry. In an empty folder this loop runs through the dot
    // entries and reaches the end by itself.
    while ((m_data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && isDot(m_data.cFileName)) {
        if (!FindNextFileW(m_find, &m_data)) {
            End(ok);
            return false;
        }
    }
    // Copied out before the next FindNextFileW overwrites m_data.
    entry->name = TJUXStringW(m_data.cFileName);
    entry->lastWrite = m_data.ftLastWriteTime;
    entry->size = (uint64_t{m_data.nFileSizeHigh} << 32) | m_data.nFileSizeLow;
    entry->attributes = m_data.dwFileAttributes;
    // The entry just copied is valid whatever this fetch gives, so the result stays true. If the
    // fetch fails with an error, ok turns false together with this last entry.
    if (!FindNextFileW(m_find, &m_data)) End(ok);
    return true;
}

void CJUXFindFile::Close() {
    if (m_find != nullptr) FindClose(m_find);
    m_find = nullptr;
    m_data = WIN32_FIND_DATAW{};
    m_failed = false;
}
