// Resources compiled into the executable, found by (type, name).
//
// Files under resources/ are turned into read-only, 8-aligned byte arrays at build time
// (cmake/VeskuResources.cmake) together with a table that registers them, during static
// initialisation, under the module that holds them: GetModuleHandleW(nullptr) for the executable.
// Nothing is read from disk at run time. A test may register a fixture table under a module handle
// of its own (RegisterResourceModule).
//
// Types and names are either numbers (MAKEINTRESOURCEW) or strings, compared without regard to
// ASCII case. Languages are ignored: every resource exists once.
//
// Threads: the registry is guarded by one mutex; a found resource points at immutable bytes that
// live as long as the table that was registered, so any thread may read them without a lock.
#pragma once

#include <cstddef>
#include <span>

#include "platform/base/last_error.h"
#include "platform/base/types.h"

using HRSRC = struct JUXResourceTag*;
using HGLOBAL = void*;

#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define IS_INTRESOURCE(r) ((reinterpret_cast<ULONG_PTR>(r) >> 16) == 0)

// Numeric resource types. The catalogue's type is the string u"RT_RCDATA", not RT_RCDATA.
#define RT_DIALOG MAKEINTRESOURCEW(5)
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_RCDATA MAKEINTRESOURCEW(10)

namespace vesku::platform {

// One resource of a table. A type or name is a number when its text is null, else the text
// (NUL-terminated UTF-16) is the string.
struct ResourceEntry {
    const WCHAR* typeText;
    WORD typeId;
    const WCHAR* nameText;
    WORD nameId;
    const void* data;
    DWORD size;
};

// Adds a table to the resources of `module` (null = the executable's module). The entries must
// stay valid until UnregisterResources; several tables may be added to one module, the first one
// added wins on a duplicate. Returns true (so a static registrar can hold the result).
bool RegisterResources(HMODULE module, std::span<const ResourceEntry> entries);

// Removes every table registered under `module`.
void UnregisterResources(HMODULE module);

// A fresh module handle that belongs to no loaded library, for registering a fixture table.
HMODULE NewResourceModule();

}  // namespace vesku::platform

// The executable's module handle for a null name; for a name, what GetModuleHandleA gives for it
// (platform/process/modules.h): a loaded system module, whose resource table is empty, or null with
// ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleW(LPCWSTR moduleName);

// Finds a resource of `module` (null = the executable). Null with ERROR_RESOURCE_TYPE_NOT_FOUND
// when the module has no resource of that type, ERROR_RESOURCE_NAME_NOT_FOUND when the type exists
// but not the name.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
// As FindResourceW; the language is ignored.
HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language);

// The resource's bytes as a handle (null with ERROR_INVALID_HANDLE for a null resource).
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
// The first byte of a loaded resource; the bytes are read-only and 8-aligned.
LPVOID LockResource(HGLOBAL loaded);
// The resource's size in bytes; 0 with ERROR_INVALID_HANDLE for a null resource.
DWORD SizeofResource(HMODULE module, HRSRC resource);
// Nothing to free: the bytes are part of the executable. Returns FALSE, as a freed resource does.
BOOL FreeResource(HGLOBAL loaded);

// String `id` of the module's RT_STRING tables (block id / 16 + 1 holds 16 strings, each a 16-bit
// length and that many UTF-16 units; docs/formats/string-resources.md). With a zero size the
// buffer receives a pointer to the resource's (unterminated) text and the length is answered;
// otherwise at most size - 1 units are copied and terminated. 0 (and an empty buffer) when there is
// no such string or the table is cut short.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size);
