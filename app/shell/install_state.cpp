/*
 * Answers whether the program is installed from two facts, an executable that opens and a stored
 * code, and empties the application's registry key. The deletion first collects names and then
 * deletes by name, values before subkeys. What was kept on the way decides whether the key itself
 * may go as well. Nothing is remembered between calls.
 */
#include "app/shell/install_state.h"

#include <string>
#include <vector>

#include "app/shell/app_settings.h"
#include "platform/base/handle.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"

namespace {

// Counted without the terminating null, hence the one extra character in the buffer.
constexpr DWORD kMaxValueName = 500;

// The names of the key's values or subkeys that fit kMaxValueName characters.
std::vector<std::u16string> EnumerateNames(HKEY key, bool subkeys) {
    // The names are gathered before anything is deleted, because a deletion during the walk would
    // shift the indexes and skip entries.
    std::vector<std::u16string> names;
    for (DWORD index = 0;; ++index) {
        WCHAR name[kMaxValueName + 1] = {};
        // Set anew on each pass: the call replaces the buffer size with the length of the name.
        DWORD length = kMaxValueName + 1;
        const LSTATUS status = subkeys ? RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr)
                                       : RegEnumValueW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status == 0) names.emplace_back(name, length);
        // Any other answer (a longer name) leaves that entry alone and goes on.
        if (status != 0 && status != ERROR_MORE_DATA) break;
    }
    return names;
}

// A query that fails counts as not empty, so a doubtful key is kept.
bool IsEmptyKey(HKEY key) {
    DWORD subkeys = 0;
    DWORD values = 0;
    return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                            nullptr, nullptr) == 0 &&
           subkeys == 0 && values == 0;
}

}  // namespace

bool IsInstalled() {
    TJUXStringW path;
    if (!ReadRegistryString(MAX_PATH, kAppRegistryKey, u"GUIPath", &path) || path.IsEmpty()) {
        path = GetInstalledExePath();
    }
    HANDLE file = CreateFileW(path.CStr(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    TJUXSecureStringW authCode;
    return ReadAuthCode(&authCode) && !authCode.IsEmpty();
}

void DeleteRegistrySettings(bool keepAuthCode) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kAppRegistryKey, 0, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, &key) !=
        0) {
        return;
    }
    bool kept = false;
    for (const std::u16string& name : EnumerateNames(key, false)) {
        // A kept code is sealed under the key's salt: deleting the salt would leave a code nobody can read.
        if (keepAuthCode && (name == u"AuthCode" || name == u"@Salt")) {
            // Only a code that was really found counts as kept; a salt alone does not save the
            // key.
            kept = kept || name == u"AuthCode";
            continue;
        }
        RegDeleteValueW(key, name.c_str());
    }
    bool hasDebug = false;
    for (const std::u16string& name : EnumerateNames(key, true)) {
        if (name == u"Debug") {
            hasDebug = true;
            continue;
        }
        // Refuses a subkey that has subkeys itself; the loop then simply goes on.
        RegDeleteKeyW(key, name.c_str());
    }
    if (!kept) {
        // A "Debug" subkey that cannot be opened leaves this false, and the key stays.
        bool deleteKey = !hasDebug;
        if (hasDebug) {
            HKEY debug = nullptr;
            if (RegOpenKeyExW(HKEY_CURRENT_USER, kAppDebugSubKey, 0, KEY_READ, &debug) == 0) {
                deleteKey = IsEmptyKey(debug);
                RegCloseKey(debug);
            }
        }
        if (deleteKey) SHDeleteKeyW(key, u"");
    }
    RegCloseKey(key);
}
