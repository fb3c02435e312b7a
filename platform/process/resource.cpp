/*
 * Keeps a process-wide map from module handles to tables of in-memory resource entries and answers
 * resource lookups from it. RegisterResources stores only a view of the caller's table; Find walks
 * those views under the mutex, and the address of the matching entry itself becomes the HRSRC.
 * LoadResource and SizeofResource cast that handle back and read the entry without the lock, so
 * the caller's table must outlive each handle found in it. LoadStringW uses the same lookup, then
 * walks the length-prefixed strings of the block it gets.
 */
#include "platform/process/resource.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/last_error.h"
#include "platform/process/modules.h"

namespace vesku::platform {
namespace {

// Any distinct address serves as the executable's handle; nothing is ever read through it.
char g_executableModule;

struct Registry {
    std::mutex mutex;
    // Tables stay in the order they were added; Find scans them in that order, which is what lets
    // the first duplicate win.
    std::map<HMODULE, std::vector<std::span<const ResourceEntry>>> tables;
    // Each char exists only for its unique address. That address survives growth of the vector,
    // because only the unique_ptr moves.
    std::vector<std::unique_ptr<char>> fixtureModules;
};

// Built on first use: the generated tables register themselves during static initialisation, in
// an order relative to this file's statics that nothing fixes.
Registry& TheRegistry() {
    static Registry* registry = new Registry;  // never destroyed: registrars may run late at exit
    return *registry;
}

HMODULE Executable() { return reinterpret_cast<HMODULE>(&g_executableModule); }

WCHAR FoldAscii(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - u'a' + u'A') : c; }

// The terminator takes part in the comparison, so a string that is a prefix of the other fails at
// its NUL and neither is read past its end.
bool SameText(const WCHAR* a, const WCHAR* b) {
    for (;; ++a, ++b) {
        if (FoldAscii(*a) != FoldAscii(*b)) return false;
        if (*a == 0) return true;
    }
}

// `key` is a MAKEINTRESOURCEW number or a string; the entry side is split into text and id.
bool Matches(LPCWSTR key, const WCHAR* text, WORD id) {
    // Numbers and text never match each other: the key u"200" misses an entry whose id is 200.
    if (IS_INTRESOURCE(key)) return text == nullptr && id == static_cast<WORD>(reinterpret_cast<ULONG_PTR>(key));
    return text != nullptr && SameText(key, text);
}

const ResourceEntry* Find(HMODULE module, LPCWSTR type, LPCWSTR name) {
    if (module == nullptr) module = Executable();
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    bool typeSeen = false;
    auto tables = registry.tables.find(module);
    // A null type or name, which is also what MAKEINTRESOURCEW(0) yields, skips the search and is
    // reported as a missing type.
    if (tables != registry.tables.end() && type != nullptr && name != nullptr) {
        for (const auto& table : tables->second) {
            for (const ResourceEntry& entry : table) {
                if (!Matches(type, entry.typeText, entry.typeId)) continue;
                // Remembered across all tables of the module, so the error blames the name only
                // when the type exists somewhere in it.
                typeSeen = true;
                if (Matches(name, entry.nameText, entry.nameId)) return &entry;
            }
        }
    }
    SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

}  // namespace

bool RegisterResources(HMODULE module, std::span<const ResourceEntry> entries) {
    if (module == nullptr) module = Executable();
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    registry.tables[module].push_back(entries);
    return true;
}

void UnregisterResources(HMODULE module) {
    if (module == nullptr) module = Executable();
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    registry.tables.erase(module);
}

HMODULE NewResourceModule() {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    registry.fixtureModules.push_back(std::make_unique<char>());
    return reinterpret_cast<HMODULE>(registry.fixtureModules.back().get());
}

}  // namespace vesku::platform

using vesku::platform::ResourceEntry;

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    if (moduleName == nullptr) return vesku::platform::Executable();
    // Module names are ASCII; anything else cannot name a module and stays unmatched.
    std::string narrow;
    for (const WCHAR* c = moduleName; *c != 0; ++c) narrow += *c < 0x80 ? static_cast<char>(*c) : '?';
    return GetModuleHandleA(narrow.c_str());
}

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
    // Find takes the type before the name, the reverse of this function. Both are LPCWSTR, so
    // swapping them would compile unnoticed.
    return reinterpret_cast<HRSRC>(const_cast<ResourceEntry*>(vesku::platform::Find(module, type, name)));
}

HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD /*language*/) {
    return FindResourceW(module, name, type);
}

HGLOBAL LoadResource(HMODULE /*module*/, HRSRC resource) {
    if (resource == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return const_cast<void*>(reinterpret_cast<const ResourceEntry*>(resource)->data);
}

LPVOID LockResource(HGLOBAL loaded) { return loaded; }

DWORD SizeofResource(HMODULE /*module*/, HRSRC resource) {
    if (resource == nullptr) {
        // The last error tells a null resource from an empty one, whose size is also 0 but which
        // leaves the error alone.
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return reinterpret_cast<const ResourceEntry*>(resource)->size;
}

BOOL FreeResource(HGLOBAL /*loaded*/) { return FALSE; }

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size) {
    if (buffer == nullptr || size < 0) return 0;
    // Done before the lookup so that each later failure leaves an empty string. With size 0 the
    // buffer is really a pointer slot, which a failure leaves untouched.
    if (size > 0) buffer[0] = 0;
    // Id 19 lies in block (19 >> 4) + 1 = 2, at index 19 & 15 = 3.
    HRSRC block = FindResourceW(instance, MAKEINTRESOURCEW((id >> 4) + 1), RT_STRING);
    if (block == nullptr) return 0;
    const auto* entry = reinterpret_cast<const ResourceEntry*>(block);
    const auto* bytes = static_cast<const uint8_t*>(entry->data);
    const size_t total = entry->size;
    // Walk the block's entries up to ours; every length is checked against what the block holds.
    size_t at = 0;
    for (UINT index = 0;; ++index) {
        if (at + 2 > total) return 0;
        const size_t length = static_cast<size_t>(bytes[at]) | static_cast<size_t>(bytes[at + 1]) << 8;
        at += 2;
        // Comparing with the bytes left keeps `at` from ever passing total, so this subtraction
        // cannot wrap on a later turn.
        if (length * 2 > total - at) return 0;
        if (index == (id & 15)) {
            if (length == 0) return 0;
            const auto* text = reinterpret_cast<const WCHAR*>(bytes + at);
            // Has to be handled before the copy below, where size - 1 would wrap to a huge count.
            if (size == 0) {
                *reinterpret_cast<const WCHAR**>(buffer) = text;
                return static_cast<int>(length);
            }
            const size_t copied = std::min(length, static_cast<size_t>(size) - 1);
            std::memcpy(buffer, text, copied * sizeof(WCHAR));
            buffer[copied] = 0;
            return static_cast<int>(copied);
        }
        at += length * 2;
    }
}
