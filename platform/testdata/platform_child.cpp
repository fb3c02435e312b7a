// Helper program of the registry and protection tests: plays "another process" on the same
// configuration folder (taken from XDG_CONFIG_HOME). Commands:
//   write <key> <prefix> <count>  writes DWORD values <prefix><i> = i under HKCU\<key>, printing i after
//                                 each acknowledged write (count 0: until killed)
//   set <key> <name> <number> [machine]
//                                 writes one DWORD value (under HKLM with "machine") and exits
//   seal <text>                   seals text with the per-user key and prints the blob in hex
// Exit code 0 on success, 1 on a failed call, 2 on bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry/registry.h"
#include "platform/security/protect.h"

namespace {

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

int Write(const std::string& key, const std::string& prefix, unsigned long count) {
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, Wide(key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle,
                        nullptr) != 0) {
        return 1;
    }
    for (unsigned long i = 0; count == 0 || i < count; ++i) {
        const DWORD value = static_cast<DWORD>(i);
        const std::u16string name = Wide(prefix + std::to_string(i));
        if (RegSetValueExW(handle, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)) !=
            0) {
            return 1;
        }
        std::printf("%lu\n", i);
        std::fflush(stdout);
    }
    RegCloseKey(handle);
    return 0;
}

int Seal(const std::string& text) {
    DATA_BLOB in{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return 1;
    for (DWORD i = 0; i < out.cbData; ++i) std::printf("%02x", out.pbData[i]);
    std::printf("\n");
    LocalFree(out.pbData);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "write" && argc == 5) return Write(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10));
    if (command == "set" && (argc == 5 || (argc == 6 && std::string(argv[5]) == "machine"))) {
        const std::string key = argv[2];
        const HKEY root = argc == 6 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
        HKEY handle = nullptr;
        if (RegCreateKeyExW(root, Wide(key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr) != 0) {
            return 1;
        }
        const DWORD value = static_cast<DWORD>(std::strtoul(argv[4], nullptr, 10));
        const LSTATUS status = RegSetValueExW(handle, Wide(argv[3]).c_str(), 0, REG_DWORD,
                                              reinterpret_cast<const BYTE*>(&value), sizeof(value));
        RegCloseKey(handle);
        return status == 0 ? 0 : 1;
    }
    if (command == "seal" && argc == 3) return Seal(argv[2]);
    return 2;
}
