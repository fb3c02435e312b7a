// Modules: LoadLibraryA, LoadLibraryW, GetModuleHandleA, GetProcAddress and FreeLibrary over export tables.
//
// There are no shared libraries to load here. A "module" is a named table of the platform functions
// that a system module of that name offers; the tables are listed in one place, platform/process/exports.cpp.
// A module exists once its table lists something; a name or function the tables do not list is
// missing, exactly as on a system that lacks it, so callers keep testing for null.
//
// Module names match without regard to ASCII case; a name without an extension gets ".dll", and a
// leading folder is ignored. Handles count their loads; FreeLibrary gives one back.
//
// Tests may put another ExportTable in place (SetExportTable) to see which lookups happen or to make
// a module or function go missing. All functions are safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/base/types.h"

// The module of that name, loaded (its load count raised), or null with last error
// ERROR_MOD_NOT_FOUND (ERROR_INVALID_PARAMETER for a null name).
HMODULE LoadLibraryA(LPCSTR name);

// LoadLibraryA for a UTF-16 name. Module names are ASCII: a name with any other character names no
// module (ERROR_MOD_NOT_FOUND).
HMODULE LoadLibraryW(LPCWSTR name);

// The module of that name when it is loaded (its load count unchanged), or null with last error
// ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleA(LPCSTR name);

// The function of that name in a loaded module, or null with last error ERROR_PROC_NOT_FOUND
// (ERROR_INVALID_HANDLE when the module is not loaded). Lookups by ordinal are not supported.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);

// Gives back one load of the module; FALSE with ERROR_INVALID_HANDLE when it is not loaded.
BOOL FreeLibrary(HMODULE module);

namespace vesku::platform {

// One exported function: its name and its address (cast back to its own type by the caller).
struct ExportEntry {
    const char* name;
    FARPROC proc;
};

// One module: its normalised name (lower case, with extension) and its functions.
struct ExportModule {
    const char* name;
    std::span<const ExportEntry> entries;
};

// Where LoadLibraryA finds modules.
class ExportTable {
public:
    virtual ~ExportTable() = default;
    // The module of the normalised name (lower case, with extension), or null when there is none.
    // Called once for each LoadLibraryA and GetModuleHandleA.
    virtual const ExportModule* FindModule(std::string_view name) const = 0;
};

// An ExportTable over a fixed list of modules; a module without entries counts as missing.
class ListedExportTable : public ExportTable {
public:
    explicit ListedExportTable(std::span<const ExportModule> modules) : modules_(modules) {}
    const ExportModule* FindModule(std::string_view name) const override;

private:
    std::span<const ExportModule> modules_;
};

// The modules this platform offers (the list in platform/process/exports.cpp), and a table over them.
std::span<const ExportModule> BuiltinExportModules();
const ExportTable& BuiltinExportTable();

// Puts table in place of the current one (null: the built-in table) and returns the previous one,
// null when that was the built-in table. Handles of modules loaded from the replaced table stay
// valid only while that table lives; tests restore the previous table before it goes.
const ExportTable* SetExportTable(const ExportTable* table);

// The normalised form of a module name: lower case, leading folders dropped, ".dll" added when the
// name has no extension.
std::string NormaliseModuleName(std::string_view name);

}  // namespace vesku::platform

// Builds an export row from a function declared by the platform: the name and the address come from
// the same declaration, so a row cannot pair a name with the wrong function.
#define VESKU_EXPORT(function) \
    ::vesku::platform::ExportEntry { #function, reinterpret_cast < FARPROC>(&::function) }
