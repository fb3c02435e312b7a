// Reads and writes values of the current user's registry hive directly, so a test can see what a
// component stored (and plant what it must read) without going through the settings tree under test.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace vesku::test {

using RegistryBytes = std::vector<BYTE>;

// The bytes of a REG_SZ value holding `text`: its UTF-16 units and the terminating zero.
inline RegistryBytes Sz(const std::u16string& text) {
    RegistryBytes bytes((text.size() + 1) * 2, 0);
    std::memcpy(bytes.data(), text.data(), text.size() * 2);
    return bytes;
}

// The value of HKEY_CURRENT_USER\<path>; the registry's status (ERROR_FILE_NOT_FOUND when missing).
inline LSTATUS QueryUserValue(const std::u16string& path, const char16_t* name, DWORD* type, RegistryBytes* data) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key);
    if (status != 0) return status;
    DWORD size = 0;
    status = RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
    if (status == 0) {
        data->resize(size);
        status = RegQueryValueExW(key, name, nullptr, type, data->data(), &size);
    }
    RegCloseKey(key);
    return status;
}

// Stores a value under HKEY_CURRENT_USER\<path>, making the key when missing.
inline LSTATUS SetUserValue(const std::u16string& path, const char16_t* name, DWORD type, const RegistryBytes& data) {
    HKEY key = nullptr;
    LSTATUS status =
        RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status != 0) return status;
    status = RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    return status;
}

}  // namespace vesku::test
