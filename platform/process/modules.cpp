/*
 * Emulates loading system modules by looking names up in an export table instead of opening shared
 * libraries. A name is normalised and searched for in the current table; the address of the record
 * found serves as the handle, and a count per record, under one mutex, tells how often it was
 * loaded. The other calls accept a handle only while its record is counted, so a load has to come
 * first. Tests can swap the current table through an atomic pointer, where null stands for the
 * built-in one.
 */
#include "platform/process/modules.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "platform/base/last_error.h"

namespace vesku::platform {
namespace {

// Both are initialised at compile time, so code that runs during other files' static
// initialisation can already use them.
constinit std::atomic<const ExportTable*> g_table{nullptr};
constinit std::mutex g_loadedMutex;

// Load counts of the modules handed out, keyed by their table record; guarded by g_loadedMutex.
std::map<const ExportModule*, int>& LoadedModules() {
    static std::map<const ExportModule*, int> loaded;
    return loaded;
}

const ExportTable& CurrentTable() {
    // Pairs with the exchange in SetExportTable: a thread that sees the new pointer also sees the
    // table contents written before it.
    const ExportTable* table = g_table.load(std::memory_order_acquire);
    return table != nullptr ? *table : BuiltinExportTable();
}

HMODULE ToHandle(const ExportModule* module) { return reinterpret_cast<HMODULE>(const_cast<ExportModule*>(module)); }

const ExportModule* FromHandle(HMODULE handle) { return reinterpret_cast<const ExportModule*>(handle); }

}  // namespace

const ExportModule* ListedExportTable::FindModule(std::string_view name) const {
    for (const ExportModule& module : modules_) {
        if (!module.entries.empty() && name == module.name) return &module;
    }
    return nullptr;
}

const ExportTable& BuiltinExportTable() {
    static const ListedExportTable table(BuiltinExportModules());
    return table;
}

const ExportTable* SetExportTable(const ExportTable* table) {
    return g_table.exchange(table, std::memory_order_acq_rel);
}

std::string NormaliseModuleName(std::string_view name) {
    // The folder goes first, so a dot in a folder name is not taken for an extension:
    // "C:\My.Dir\KERNEL32" becomes "KERNEL32", then "kernel32", then "kernel32.dll". An empty name
    // ends up as ".dll".
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::string result(name);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (result.find('.') == std::string::npos) result += ".dll";
    return result;
}

}  // namespace vesku::platform

using vesku::platform::ExportEntry;
using vesku::platform::ExportModule;

HMODULE LoadLibraryA(LPCSTR name) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const ExportModule* module = vesku::platform::CurrentTable().FindModule(vesku::platform::NormaliseModuleName(name));
    if (module == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard lock(vesku::platform::g_loadedMutex);
    // The first load creates the entry with a count of zero, so it leaves 1.
    ++vesku::platform::LoadedModules()[module];
    return vesku::platform::ToHandle(module);
}

HMODULE LoadLibraryW(LPCWSTR name) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string narrow;
    for (const WCHAR* c = name; *c != 0; ++c) {
        // Tested before the cast, which would keep only the low byte: U+016B would turn into 'k'
        // (0x6B) and could match a real module.
        if (*c > 0x7F) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        narrow.push_back(static_cast<char>(*c));
    }
    return LoadLibraryA(narrow.c_str());
}

HMODULE GetModuleHandleA(LPCSTR name) {
    if (name == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    const ExportModule* module = vesku::platform::CurrentTable().FindModule(vesku::platform::NormaliseModuleName(name));
    std::lock_guard lock(vesku::platform::g_loadedMutex);
    // Being in the table is not enough, the module must also be loaded. contains() leaves the map
    // as it is, where operator[] would add an entry and make the module look loaded.
    if (module == nullptr || !vesku::platform::LoadedModules().contains(module)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return vesku::platform::ToHandle(module);
}

FARPROC GetProcAddress(HMODULE handle, LPCSTR name) {
    const ExportModule* module = vesku::platform::FromHandle(handle);
    {
        std::lock_guard lock(vesku::platform::g_loadedMutex);
        // The handle is only compared as a key until it is found here; its record is read
        // afterwards, so a stale or made-up handle is not dereferenced.
        if (!vesku::platform::LoadedModules().contains(module)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    }
    // Values below 0x10000 would be ordinals, which no table here carries.
    if (reinterpret_cast<uintptr_t>(name) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    std::string_view wanted(name);
    for (const ExportEntry& entry : module->entries) {
        // Export names match exactly, case included, as on the system we model.
        if (wanted == entry.name) return entry.proc;
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

BOOL FreeLibrary(HMODULE handle) {
    const ExportModule* module = vesku::platform::FromHandle(handle);
    std::lock_guard lock(vesku::platform::g_loadedMutex);
    auto& loaded = vesku::platform::LoadedModules();
    auto it = loaded.find(module);
    if (it == loaded.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The entry must go at zero, because its presence in the map is what marks a module as loaded.
    if (--it->second == 0) loaded.erase(it);
    return TRUE;
}
