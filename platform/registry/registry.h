// The registry: hives of typed values under named keys, kept in SQLite files.
//
// Two hives exist: HKEY_CURRENT_USER in "<config>/user.reg.db" and HKEY_LOCAL_MACHINE in
// "<config>/machine.reg.db", where <config> is the per-user configuration folder
// (vesku::platform::GetUserFolder(kConfig)). Any other root gives ERROR_INVALID_HANDLE. The file
// format is described in docs/formats/registry-hive.md.
//
// Names: key paths are separated by '\' (registry names, not file paths; empty components are
// skipped). Names compare without regard to case (Unicode simple case folding) and keep the case they
// were created with. The empty value name is the key's default value. A key name component holds at
// most 255 characters, a value name at most 16,383, a value at most 1 MiB; names must be well-formed
// UTF-16 without NUL. Breaking a limit gives ERROR_INVALID_PARAMETER.
//
// Handles: an HKEY names its key by the key's id in the hive, never by its path. Once any process
// deletes the key, every call through the handle gives ERROR_KEY_DELETED. The access mask given at
// open is honoured: querying needs KEY_QUERY_VALUE, enumerating subkeys KEY_ENUMERATE_SUB_KEYS,
// writing or deleting values KEY_SET_VALUE, creating subkeys KEY_CREATE_SUB_KEY, arming a
// notification KEY_NOTIFY; otherwise ERROR_ACCESS_DENIED. Deleting a key opens it anew for deletion,
// so the caller's handle needs no DELETE right.
//
// Several processes: each write is one immediate SQLite transaction; SQLite's WAL mode and a busy
// timeout let several processes use a hive at once. A file that is not a hive gives ERROR_BADDB for
// every call and is never written. A write that fails with an I/O error leaves the hive refusing
// writes (ERROR_BADDB) until it is opened again: handles opened before keep refusing; the next open
// of a root key opens the file anew.
//
// Autostart: the values of HKCU "Software\Microsoft\Windows\CurrentVersion\Run" are the XDG
// autostart entries (platform/shell/autostart.h): querying, setting (REG_SZ or REG_EXPAND_SZ only)
// and deleting one there reads, writes or removes its entry file; the hive holds none of them.
//
// Threads: every function may be called from any thread; one connection per hive and process,
// serialised by the hive's own lock.
#pragma once

#include "platform/base/last_error.h"
#include "platform/base/types.h"

using HKEY = struct JUXRegKeyTag*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000003u)))

#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define SYNCHRONIZE 0x00100000u
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_EXECUTE KEY_READ
#define KEY_ALL_ACCESS 0x000F003Fu

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

#define REG_OPTION_NON_VOLATILE 0x0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

#define REG_NOTIFY_CHANGE_NAME 0x1u
#define REG_NOTIFY_CHANGE_ATTRIBUTES 0x2u
#define REG_NOTIFY_CHANGE_LAST_SET 0x4u
#define REG_NOTIFY_CHANGE_SECURITY 0x8u
#define REG_NOTIFY_THREAD_AGNOSTIC 0x10000000u

// The longest key name component and value name, in characters, and the largest value, in bytes.
#define JUX_REG_MAX_KEY_NAME 255u
#define JUX_REG_MAX_VALUE_NAME 16383u
#define JUX_REG_MAX_DATA (1024u * 1024u)

struct SECURITY_ATTRIBUTES;

// Opens subKey below key, creating it and every missing key on the way. disposition (optional)
// receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. An empty or null subKey opens key itself
// again. Creating a key needs KEY_CREATE_SUB_KEY on key. Class, options and security are ignored.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                        const SECURITY_ATTRIBUTES* security, PHKEY result, DWORD* disposition);

// Opens the existing subKey below key (ERROR_FILE_NOT_FOUND when a key on the way is missing).
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);

// Closes a handle. Closing a root key does nothing; an unknown handle gives ERROR_INVALID_HANDLE.
LSTATUS RegCloseKey(HKEY key);

// Reads a value. data null: *size receives the size (a size query). *size too small: ERROR_MORE_DATA
// with *size set to the size needed. A missing value gives ERROR_FILE_NOT_FOUND. Data comes back
// exactly as it was stored (no NUL is added). type and size are optional unless data is given.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);

// Writes a value of any type; the bytes are stored exactly as given (no NUL added, a 2-byte REG_DWORD
// stays 2 bytes). A value keeps its place in the enumeration order when it is overwritten.
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size);

// Deletes a value; ERROR_FILE_NOT_FOUND when there is none.
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);

// Deletes subKey below key (empty: key itself) with its values. A key that still has subkeys gives
// ERROR_ACCESS_DENIED, as does a root key.
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);

// Deletes subKey below key (empty: key itself) with everything below it.
LSTATUS SHDeleteKeyW(HKEY key, LPCWSTR subKey);

// The index-th subkey in the order of the folded names. *nameSize: the buffer's size in characters on
// input, the name's length without the NUL on output. ERROR_NO_MORE_ITEMS past the end;
// ERROR_MORE_DATA when the name and its NUL do not fit. No key has a class (an empty one is given).
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameSize, DWORD* reserved, LPWSTR keyClass,
                      DWORD* classSize, FILETIME* lastWriteTime);

// The index-th value in creation order, with the same name and data rules as RegEnumKeyExW and
// RegQueryValueExW; ERROR_MORE_DATA also when the data does not fit (*dataSize gets the size).
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* nameSize, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* dataSize);

// Counts and longest lengths of the key's subkeys and values, and its last write time. Every output
// is optional; classes and security descriptors are always empty.
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, DWORD* classSize, DWORD* reserved, DWORD* subKeys,
                         DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                         DWORD* maxValueLength, DWORD* securityDescriptorSize, FILETIME* lastWriteTime);

// Arms a one-shot notification: the event is signalled once the key (with watchSubtree, anything
// below it too) changes after this call, by this process or another, or when the key is deleted. A
// change of names (subkeys created or deleted) and of values both count when the filter holds
// REG_NOTIFY_CHANGE_NAME or REG_NOTIFY_CHANGE_LAST_SET. Only the asynchronous form is offered
// (asynchronous true and an event, else ERROR_INVALID_PARAMETER). Arming a deleted key gives
// ERROR_KEY_DELETED.
LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous);

namespace vesku::platform {

// Closes every open hive of this process (handles to them give ERROR_INVALID_HANDLE afterwards, as
// closed handles do); the next call opens them anew. For tests that play another process or need the
// files closed; call only while no other thread uses the registry.
void CloseRegistryHives();

// Makes the next `count` write transactions end as if the disk had failed at commit, for tests of the
// refusing state.
void FailRegistryCommitsForTesting(int count);

}  // namespace vesku::platform
