// Files and folders: CJUXFile, the stream over a file handle with the file-level extras (seeking,
// size, modification time, existence, deletion and the trash), CJUXFindFile, the folder
// enumeration, the path tests and the executable's own path.
//
// Paths are native POSIX paths ('/'-separated); an absolute path begins with '/'.
//
// A CJUXFile records its first failure like every stream, logs it once under the type "File" and
// its path, and closes itself; unlike other streams it records the closed and aborted codes like
// any other, does not set the thread's last error, and Close records only a failure of the close itself. One thread uses a
// CJUXFile at a time (a reader and a writer at most, as any stream). The static functions report a
// code instead. CJUXFindFile belongs to one thread.
#pragma once

#include <cstdint>

#include "platform/files/files.h"
#include "platform/base/types.h"
#include "runtime/text/ref_string.h"
#include "runtime/io/stream.h"

// Open flags.
#define JUX_FILE_READ 0x1u
#define JUX_FILE_WRITE 0x2u
// Writes only, each at the end of the file whoever else writes it (another handle, another process).
#define JUX_FILE_APPEND 0x4u
// Writes only, each at the end of the file whoever else writes it (another handle, another process).
#define JUX_FILE_APPEND 0x4u
#define JUX_FILE_DENY_READ 0x10u
#define JUX_FILE_DENY_WRITE 0x20u
#define JUX_FILE_RANDOM_ACCESS 0x10000u

// Dispositions: the system's 1 to 5, and 6, which opens an existing file and, when it is missing,
// records JUX_E_NOT_FOUND without a log line.
#define JUX_FILE_CREATE_NEW 1u
#define JUX_FILE_CREATE_ALWAYS 2u
#define JUX_FILE_OPEN_EXISTING 3u
#define JUX_FILE_OPEN_ALWAYS 4u
#define JUX_FILE_TRUNCATE_EXISTING 5u
#define JUX_FILE_OPEN_IF_EXISTS 6u

// A runtime code without a text of its own: the shell reported that the user aborted the move.
#define JUX_E_USER_ABORTED 0x83FF0012u

class CJUXFile : public CJUXStream {
public:
    // A closed file.
    CJUXFile() = default;
    // Opens an existing file for reading; the outcome is in GetLastError.
    explicit CJUXFile(const WCHAR* path);
    ~CJUXFile() override;

    // Closes what is open, clears the error and opens path (null reads as empty) with the
    // disposition, the flags above and the attributes given to a created file. The share mode
    // always allows deleting, and reading and writing unless denied. True when no error is recorded.
    bool Open(const WCHAR* path, DWORD disposition, DWORD flags, DWORD attributes = FILE_ATTRIBUTE_NORMAL);

    bool Read(void* buffer, DWORD size, DWORD* count) override;
    // Reads and moves the file position back by what was read.
    bool Peek(void* buffer, DWORD size, DWORD* count) override;
    bool Write(const void* buffer, DWORD size, DWORD* count) override;
    // Makes the written data durable; true when no error is recorded.
    bool Flush() override;
    bool Available() override { return true; }
    bool WaitAvailable(DWORD) override { return true; }
    bool Shutdown() override { return true; }
    // Closes the handle and forgets the path. False when the system reported a failure of the close
    // (a write lost on a network or full file system): that error is recorded, under "CloseHandle".
    bool Close() override;
    bool Abort(const WCHAR*) override { return Close(); }
    void SetError(DWORD code, const WCHAR* text, const WCHAR* operation) override;
    const WCHAR* TypeName() override { return u"File"; }
    // The path given to Open; null when none is held.
    const WCHAR* Name() override;

    // Moves the position: origin 0 from the start, 1 from the current position, 2 from the end.
    // True when no error is recorded.
    bool Seek(int origin, int64_t offset);
    // The size, or all ones when the stream holds any error.
    uint64_t GetSize();
    // The last-write time of the open file.
    bool GetTime(FILETIME* time);
    // The file position; UINT64_MAX (nothing recorded) when it cannot be had.
    uint64_t Position();
    // Asks the system to start writing the `length` bytes at `offset` to disk, without waiting: Flush
    // then finds less to do, and alone makes them durable. A refusal changes nothing and is not recorded.
    void StartWriteBack(uint64_t offset, uint64_t length);

    // False for a null or empty path; else whether its attributes can be read.
    static bool Exists(const WCHAR* path);
    // True for a null or empty path; false when the attributes cannot be read; else the folder bit.
    static bool IsDirectory(const WCHAR* path);
    // Deletes a file; with force a read-only file loses that attribute and is tried again.
    // 0 or the mapped system error.
    static DWORD Delete(const WCHAR* path, bool force);
    // Moves an item (a file or a whole folder) to the trash. JUX_E_NOT_IMPLEMENTED without the shell's
    // file operation, JUX_E_UNEXPECTED for a path that is not absolute, JUX_E_UNKNOWN when the move
    // failed (logged), JUX_E_USER_ABORTED when the shell says the user aborted; else 0.
    static DWORD DeleteToTrash(const WCHAR* path);

private:
    HANDLE m_handle = nullptr;
    TJUXStringW m_name;
};

// An absolute path begins with '/'. With rootOnly, only "/" itself counts.
bool JUXPathIsAbsolute(const WCHAR* path);
bool JUXPathIsAbsoluteEx(const WCHAR* path, bool rootOnly);

// The executable's full path, however long; 0, JUX_E_OUT_OF_MEMORY, or the mapped system error.
DWORD JUXGetModulePath(TJUXStringW& path);

struct JUXFindEntry {
    TJUXStringW name;
    FILETIME lastWrite{};
    uint64_t size = 0;
    DWORD attributes = 0;
};

class CJUXFindFile {
public:
    CJUXFindFile() = default;
    ~CJUXFindFile() { Close(); }
    CJUXFindFile(const CJUXFindFile&) = delete;
    CJUXFindFile& operator=(const CJUXFindFile&) = delete;

    // Starts enumerating a folder (ending any enumeration in progress); false for an empty or null
    // folder and when it cannot be enumerated.
    bool First(const WCHAR* directory);
    // The next entry other than "." and ".."; false when there is none. ok (when given) is false
    // when the enumeration ended on an error rather than at its end: on the call that met the error
    // and on every later call, so a caller that looks at ok after its loop learns that the listing
    // is incomplete.
    bool Next(JUXFindEntry* entry, bool* ok);
    void Close();

private:
    void End(bool* ok);

    HANDLE m_find = nullptr;
    WIN32_FIND_DATAW m_data{};
    bool m_failed = false;  // the enumeration ended on an error
};
