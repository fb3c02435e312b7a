#include "runtime/settings/registry_storage.h"

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/last_error.h"
#include "platform/memory/local_memory.h"
#include "platform/security/crypt_random.h"
#include "platform/security/protect.h"
#include "platform/time/clock.h"
#include "runtime/log/logger.h"
#include "runtime/system/system_api.h"

namespace {

constexpr DWORD kSaltSize = 256;

// The process-wide salt: written by Open before the tree is used, read by every seal and open.
struct Salt {
    std::mutex mutex;
    BYTE bytes[kSaltSize] = {};
    DWORD length = kSaltSize;
    bool stored = false;
};

Salt& TheSalt() {
    static auto* salt = new Salt;
    return *salt;
}

CJUXRegistrySettingsStorage* StorageOf(CJUXSetting* node) {
    CJUXSettings* service = node != nullptr ? node->GetService() : nullptr;
    return service != nullptr ? dynamic_cast<CJUXRegistrySettingsStorage*>(service->GetDevice()) : nullptr;
}

// Reads "@Salt" whole and keeps its first 256 bytes; a longer value is never read past the buffer.
DWORD ReadSalt(HKEY key) {
    DWORD size = 0;
    DWORD type = 0;
    DWORD result = RegQueryValueExW(key, u"@Salt", nullptr, &type, nullptr, &size);
    if (result != 0) return result;
    std::vector<BYTE> data(size);
    result = RegQueryValueExW(key, u"@Salt", nullptr, &type, data.data(), &size);
    if (result != 0) return result;
    Salt& salt = TheSalt();
    std::lock_guard lock(salt.mutex);
    salt.length = size < kSaltSize ? size : kSaltSize;
    std::memcpy(salt.bytes, data.data(), salt.length);
    salt.stored = salt.length != 0;
    return 0;
}

void MakeSalt(HKEY root, const TJUXStringW& path) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, path.CStr(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr) != 0) return;
    HCRYPTPROV provider = 0;
    if (CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL,
                             CRYPT_VERIFYCONTEXT | CRYPT_SILENT | CRYPT_MACHINE_KEYSET)) {
        BYTE bytes[kSaltSize];
        if (CryptGenRandom(provider, kSaltSize, bytes) &&
            RegSetValueExW(key, u"@Salt", 0, REG_BINARY, bytes, kSaltSize) == 0) {
            Salt& salt = TheSalt();
            std::lock_guard lock(salt.mutex);
            std::memcpy(salt.bytes, bytes, kSaltSize);
            salt.length = kSaltSize;
            salt.stored = true;
        }
        CryptReleaseContext(provider, 0);
    }
    RegCloseKey(key);
}

bool HasModifiedBelow(CJUXSetting* node) {
    for (size_t i = 0; i < node->GetChildCount(); ++i) {
        CJUXSetting* child = node->GetChildAt(i);
        if (child->IsModified() || HasModifiedBelow(child)) return true;
    }
    return false;
}

DWORD WriteNumber(HKEY key, const WCHAR* name, const TJUXStringW& text, bool wide) {
    // The decimal text modulo 2^32 or 2^64, as the tree reads it.
    const WCHAR* at = text.CStr();
    while (*at == u' ' || (*at >= 9 && *at <= 13)) ++at;
    bool negative = false;
    if (*at == u'+' || *at == u'-') negative = *at++ == u'-';
    uint64_t value = 0;
    for (; *at >= u'0' && *at <= u'9'; ++at) value = value * 10 + static_cast<uint64_t>(*at - u'0');
    if (negative) value = 0 - value;
    if (wide) return RegSetValueExW(key, name, 0, REG_QWORD, reinterpret_cast<const BYTE*>(&value), 8);
    const auto narrow = static_cast<uint32_t>(value);
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&narrow), 4);
}

// Says which setting could not be sealed and why; the value itself never reaches the log.
DWORD ReportUnsealed(CJUXSetting* node, DWORD error) {
    JUXLog(JUXMainLogger.load(std::memory_order_acquire), JUX_LOG_ERROR, u"Settings", u"Registry",
           u"Cannot protect the setting [%s] (error %u); it is not stored and will be tried again.",
           node->GetFullPath().CStr(), error);
    return error;
}

// Seals the protected text under the stored salt and writes the blob; nothing is written on failure.
DWORD WriteProtected(HKEY key, const WCHAR* name, CJUXSetting* node) {
    DWORD saltLength = 0;
    bool stored = false;
    const BYTE* salt = JUXRegistrySettingsSalt(&saltLength, &stored);
    if (!stored) return ReportUnsealed(node, ERROR_INVALID_DATA);
    if (!JUXLoadCrypt32() || JUXRuntimeApi.CryptProtectData == nullptr) {
        return ReportUnsealed(node, ERROR_CALL_NOT_IMPLEMENTED);
    }
    // Sealed straight from the node's locked memory: no copy of the plain text is made.
    const TJUXSettingSecretW& text = node->GetProtectedText();
    DATA_BLOB in{static_cast<DWORD>((text.GetLength() + 1) * sizeof(WCHAR)),
                 reinterpret_cast<BYTE*>(const_cast<WCHAR*>(text.CStr()))};
    DATA_BLOB entropy{saltLength, const_cast<BYTE*>(salt)};
    DATA_BLOB out{};
    if (!JUXRuntimeApi.CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        const DWORD error = GetLastError();
        return ReportUnsealed(node, error != 0 ? error : ERROR_GEN_FAILURE);
    }
    const DWORD result = RegSetValueExW(key, name, 0, REG_BINARY, out.pbData, out.cbData);
    LocalFree(out.pbData);
    return result;
}

DWORD WriteOwnValue(CJUXSetting* node, HKEY key) {
    const bool hasChildren = node->GetChildCount() != 0;
    const WCHAR* name = hasChildren ? nullptr : node->GetName().CStr();
    if (!node->HasValue()) {
        const DWORD result = RegDeleteValueW(key, name);
        return result == ERROR_FILE_NOT_FOUND ? 0 : result;
    }
    // A value replaces a former key of the same name.
    if (!hasChildren) RegDeleteKeyW(key, name);
    switch (node->GetType()) {
        case kJUXSettingText: {
            const TJUXStringW text = node->GetValueText();
            return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.CStr()),
                                  static_cast<DWORD>((text.GetLength() + 1) * sizeof(WCHAR)));
        }
        case kJUXSettingInt:
            return WriteNumber(key, name, node->GetValueText(), false);
        case kJUXSettingInt64:
            return WriteNumber(key, name, node->GetValueText(), true);
        case kJUXSettingProtected:
            return WriteProtected(key, name, node);
        default:
            return ERROR_UNSUPPORTED_TYPE;
    }
}

// Takes over the value named by node from its parent's key; true when a value was taken over.
bool LoadValue(CJUXSetting* node);

}  // namespace

const BYTE* JUXRegistrySettingsSalt(DWORD* length, bool* stored) {
    Salt& salt = TheSalt();
    std::lock_guard lock(salt.mutex);
    *length = salt.length;
    *stored = salt.stored;
    return salt.bytes;
}

void JUXResetRegistrySettingsSaltForTesting() {
    Salt& salt = TheSalt();
    std::lock_guard lock(salt.mutex);
    std::memset(salt.bytes, 0, sizeof(salt.bytes));
    salt.length = kSaltSize;
    salt.stored = false;
}

CJUXRegistrySettingsStorage::CJUXRegistrySettingsStorage(HKEY root, const WCHAR* keyPath)
    : m_root(root), m_keyPath(keyPath) {}

CJUXRegistrySettingsStorage::~CJUXRegistrySettingsStorage() = default;

bool CJUXRegistrySettingsStorage::Open() {
    const bool machine = m_root == HKEY_LOCAL_MACHINE;
    HKEY key = nullptr;
    if (RegCreateKeyExW(m_root, m_keyPath.CStr(), 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr) != 0) return machine;
    const DWORD result = ReadSalt(key);
    RegCloseKey(key);
    if (result == ERROR_FILE_NOT_FOUND && m_createSalt) MakeSalt(m_root, m_keyPath);
    return machine;
}

namespace {

// Half a second in 100-nanosecond units: changes this close after the tree's own write are its own.
constexpr uint64_t kOwnWriteWindow = 5'000'000;
constexpr DWORD kKeyRetryMs = 1000;

DWORD ArmNotification(HKEY key, HANDLE event) {
    return static_cast<DWORD>(
        RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, event, TRUE));
}

}  // namespace

DWORD CJUXRegistrySettingsStorage::Watch(CJUXSettings* settings) {
    if (settings == nullptr || settings->GetRoot() == nullptr) return ERROR_INVALID_PARAMETER;
    HKEY key = JUXRegistryOpenSettingKey(settings->GetRoot(), false);
    if (key == nullptr) return GetLastError();
    DWORD result = ArmNotification(key, m_changeEvent.Handle());
    while (result == 0) {
        m_changeEvent.Wait(INFINITE);
        if (m_stop.load(std::memory_order_acquire)) break;
        // Armed again before the reload: a change made while the tree reloads signals once more instead
        // of falling between the reload and the arming unseen.
        result = ArmNotification(key, m_changeEvent.Handle());
        ReloadAfterChange(settings);
        m_passes.fetch_add(1, std::memory_order_acq_rel);
        if (result == ERROR_KEY_DELETED) {
            RegCloseKey(key);
            key = nullptr;
            result = WaitForKey(settings, &key);
        }
    }
    if (key != nullptr) RegCloseKey(key);
    return result;
}

void CJUXRegistrySettingsStorage::ReloadAfterChange(CJUXSettings* settings) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const uint64_t nowTime = vesku::platform::FileTimeToUint64(now);
    const uint64_t changed = settings->GetChangeTime();
    if (changed != 0 && changed + kOwnWriteWindow > nowTime) return;
    // Reload takes the lock again: the tree cannot change between the readiness check and the load.
    CJUXSettingsLock lock(settings);
    settings->Reload();
}

DWORD CJUXRegistrySettingsStorage::WaitForKey(CJUXSettings* settings, HKEY* key) {
    for (;;) {
        if (m_stop.load(std::memory_order_acquire)) return ERROR_KEY_DELETED;
        // The change event doubles as the stop signal: nothing else is armed while the key is gone.
        vesku::platform::Pause(kKeyRetryMs, m_changeEvent.Handle());
        if (m_stop.load(std::memory_order_acquire)) return ERROR_KEY_DELETED;
        m_retries.fetch_add(1, std::memory_order_acq_rel);
        *key = JUXRegistryOpenSettingKey(settings->GetRoot(), false);
        if (*key != nullptr) {
            // What changed while the key was gone is reloaded before the key is armed again.
            m_changeEvent.Set();
            return 0;
        }
    }
}

void CJUXRegistrySettingsStorage::StopWatch() {
    m_stop.store(true, std::memory_order_release);
    m_changeEvent.Set();
}

HKEY JUXRegistryOpenSettingKey(CJUXSetting* node, bool create) {
    CJUXRegistrySettingsStorage* storage = StorageOf(node);
    if (storage == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    TJUXStringW path = storage->GetKeyPath();
    path.AppendText(node->GetFullPath().CStr(), node->GetFullPath().GetLength());
    HKEY key = nullptr;
    const LSTATUS result = create ? RegCreateKeyExW(storage->GetRootKey(), path.CStr(), 0, nullptr, 0,
                                                    KEY_WRITE | DELETE, nullptr, &key, nullptr)
                                  : RegOpenKeyExW(storage->GetRootKey(), path.CStr(), 0, KEY_READ, &key);
    if (result != 0) {
        SetLastError(static_cast<DWORD>(result));
        return nullptr;
    }
    return key;
}

CJUXSetting* CJUXRegistrySetting::NewChild(const WCHAR* name) { return new CJUXRegistrySetting(name, this); }

bool CJUXRegistrySetting::Store() {
    CJUXSettingsLock lock(GetService());
    if (GetService() != nullptr) GetService()->StampChangeTime();
    if (!IsModified() && !HasModifiedBelow(this)) {
        // Nothing changed: nothing is written, and no key is made on the way to it.
        SetLastError(0);
        return true;
    }
    CJUXSetting* keyNode = GetParent() != nullptr ? GetParent() : this;
    HKEY key = JUXRegistryOpenSettingKey(keyNode, true);
    if (key == nullptr) return false;
    const bool stored = StoreValue(this, key);
    const DWORD error = GetLastError();
    RegCloseKey(key);
    SetLastError(error);
    return stored;
}

bool CJUXRegistrySetting::StoreValue(CJUXSetting* node, HKEY key) {
    DWORD result = 0;
    bool failedBelow = false;
    // Sealed values that could not be opened are neither rewritten nor deleted.
    if (node->IsModified() && node->GetType() != kJUXSettingSealed) {
        result = WriteOwnValue(node, key);
        if (result == 0) node->SetModified(false);
    }
    if (node->GetChildCount() != 0 && HasModifiedBelow(node)) {
        HKEY subKey = key;
        if (!node->GetName().IsEmpty()) {
            RegDeleteValueW(key, node->GetName().CStr());
            subKey = nullptr;
            const LSTATUS opened = RegCreateKeyExW(key, node->GetName().CStr(), 0, nullptr, 0,
                                                   KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, &subKey, nullptr);
            if (opened != 0) {
                SetLastError(static_cast<DWORD>(opened));
                return false;
            }
        }
        for (size_t i = 0; i < node->GetChildCount(); ++i) {
            if (!StoreValue(node->GetChildAt(i), subKey)) failedBelow = true;
        }
        if (subKey != key) RegCloseKey(subKey);
    }
    SetLastError(result);
    return result == 0 && !failedBelow;
}

void CJUXRegistrySetting::DeleteFromStorage() {
    CJUXSettingsLock lock(GetService());
    HKEY own = JUXRegistryOpenSettingKey(this, false);
    if (own != nullptr) {
        RegDeleteKeyW(own, u"");
        RegCloseKey(own);
        return;
    }
    if (GetParent() == nullptr) return;
    HKEY parent = JUXRegistryOpenSettingKey(GetParent(), true);
    if (parent == nullptr) return;
    RegDeleteValueW(parent, GetName().CStr());
    RegCloseKey(parent);
}

bool CJUXRegistrySetting::Load() {
    CJUXSettingsLock lock(GetService());
    for (size_t i = 0; i < GetChildCount(); ++i) GetChildAt(i)->SetModified(true);
    bool answer = false;
    HKEY key = JUXRegistryOpenSettingKey(this, false);
    if (key != nullptr) {
        for (DWORD index = 0;; ++index) {
            WCHAR name[257];
            DWORD size = 257;
            if (RegEnumKeyExW(key, index, name, &size, nullptr, nullptr, nullptr, nullptr) != 0) break;
            if (size == 0) continue;
            // GetChild, not Find: a registry name may hold a '/'.
            CJUXSetting* child = GetChild(name, true);
            answer = child->Load();
            child->SetModified(false);
        }
        std::vector<WCHAR> name(256);
        for (DWORD index = 0;;) {
            DWORD size = static_cast<DWORD>(name.size());
            const LSTATUS result = RegEnumValueW(key, index, name.data(), &size, nullptr, nullptr, nullptr, nullptr);
            if (result == ERROR_MORE_DATA && name.size() < JUX_REG_MAX_VALUE_NAME + 1) {
                name.resize(JUX_REG_MAX_VALUE_NAME + 1);
                continue;
            }
            if (result != 0) break;
            ++index;
            if (size == 0 || name[0] == u'@') continue;
            CJUXSetting* child = GetChild(name.data(), true);
            answer = child->Load();
            child->SetModified(false);
        }
        RegCloseKey(key);
    } else if (GetParent() != nullptr) {
        answer = LoadValue(this);
    }
    if (GetService() != nullptr && GetService()->DropsMissing()) DropModifiedChildren();
    return answer;
}

namespace {

// Opens a sealed blob under the salt and hands the text, still in the opened block, to take; true when
// the blob opened and held a text.
template <typename Take>
bool UnsealText(const BYTE* salt, DWORD saltLength, const std::vector<BYTE>& blob, Take&& take) {
    if (!JUXLoadCrypt32() || JUXRuntimeApi.CryptUnprotectData == nullptr) return false;
    DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
    DATA_BLOB entropy{saltLength, const_cast<BYTE*>(salt)};
    DATA_BLOB out{};
    if (!JUXRuntimeApi.CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return false;
    }
    // A text is whole UTF-16 units ending in a NUL: anything shorter or odd is not one of ours.
    const bool text = out.cbData >= 2 && out.cbData % 2 == 0;
    if (text) {
        out.pbData[out.cbData - 1] = 0;
        out.pbData[out.cbData - 2] = 0;
        take(reinterpret_cast<const WCHAR*>(out.pbData));
    }
    LocalFree(out.pbData);
    return text;
}

// Opens a sealed blob under the stored salt; true with the text set as a protected value.
bool OpenProtected(CJUXSetting* node, const std::vector<BYTE>& blob) {
    DWORD saltLength = 0;
    bool stored = false;
    const BYTE* salt = JUXRegistrySettingsSalt(&saltLength, &stored);
    if (!stored) return false;
    return UnsealText(salt, saltLength, blob, [node](const WCHAR* text) { node->SetProtectedString(text); });
}

bool LoadValue(CJUXSetting* node) {
    HKEY key = JUXRegistryOpenSettingKey(node->GetParent(), false);
    if (key == nullptr) return false;
    const WCHAR* name = node->GetName().CStr();
    DWORD type = 0;
    DWORD size = 0;
    bool taken = false;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == 0) {
        std::vector<BYTE> data(size + 2, 0);
        DWORD read = size;
        if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &read) == 0) {
            if (type == REG_SZ) {
                // The text ends at its stored length (a stray odd byte is no character) or its first NUL.
                const auto* chars = reinterpret_cast<const WCHAR*>(data.data());
                int32_t length = 0;
                while (length < static_cast<int32_t>(read / 2) && chars[length] != 0) ++length;
                node->SetString(TJUXStringW(chars, length).CStr());
                taken = true;
            } else if (type == REG_DWORD && read == 4) {
                int32_t value;
                std::memcpy(&value, data.data(), 4);
                node->SetInt(value);
                taken = true;
            } else if (type == REG_QWORD && read == 8) {
                int64_t value;
                std::memcpy(&value, data.data(), 8);
                node->SetInt64(value);
                taken = true;
            } else if (type == REG_BINARY && read >= 1) {
                data.resize(read);
                if (!OpenProtected(node, data)) {
                    // Kept as it was, marked as sealed data: never written back.
                    static_cast<CJUXRegistrySetting*>(node)->MarkSealed();
                }
                taken = true;
            }
        }
    }
    node->SetModified(false);
    RegCloseKey(key);
    return taken;
}

}  // namespace

DWORD JUXRegistryReadSecretText(HKEY root, const WCHAR* keyPath, const WCHAR* name, DWORD maxChars,
                                TJUXSecureStringW* text) {
    HKEY key = nullptr;
    DWORD result = RegOpenKeyExW(root, keyPath, 0, KEY_QUERY_VALUE, &key);
    if (result != 0) return result;
    std::vector<BYTE> data;
    DWORD type = 0;
    DWORD size = 0;
    result = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (result == 0) {
        data.resize(size);
        result = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
        data.resize(size);
    }
    // A text longer than the limit is refused, never cut: a shortened secret is a wrong one. A secret that
    // finds no room in the locked heap is not read, rather than read as empty.
    const auto keep = [text, maxChars](const WCHAR* chars, size_t length) -> DWORD {
        size_t count = 0;
        while (count < length && chars[count] != 0) ++count;
        if (count > maxChars) return ERROR_MORE_DATA;
        TJUXSecureStringW copy;
        if (count != 0 && !copy.AssignText(chars, static_cast<int64_t>(count))) return ERROR_NOT_ENOUGH_MEMORY;
        *text = copy;
        return 0;
    };
    if (result == 0) {
        if (type == REG_SZ) {
            result = keep(reinterpret_cast<const WCHAR*>(data.data()), data.size() / 2);
        } else if (type == REG_BINARY) {
            // Sealed under the salt of this very key, so the text opens before any tree was made.
            std::vector<BYTE> salt;
            DWORD saltType = 0;
            DWORD saltSize = 0;
            if (RegQueryValueExW(key, u"@Salt", nullptr, &saltType, nullptr, &saltSize) == 0 && saltSize != 0) {
                salt.resize(saltSize);
                if (RegQueryValueExW(key, u"@Salt", nullptr, &saltType, salt.data(), &saltSize) != 0) salt.clear();
                salt.resize(std::min<size_t>(salt.size(), kSaltSize));
            }
            DWORD kept = 0;
            const bool opened = !salt.empty() && UnsealText(salt.data(), static_cast<DWORD>(salt.size()), data,
                                                            [&](const WCHAR* chars) { kept = keep(chars, SIZE_MAX); });
            result = opened ? kept : DWORD{ERROR_INVALID_DATA};
        } else {
            result = ERROR_INVALID_DATA;
        }
    }
    // The plain text of a REG_SZ passed through this buffer.
    if (!data.empty()) explicit_bzero(data.data(), data.size());
    RegCloseKey(key);
    return result;
}
