/*
 * Offers the Windows registry calls on top of hive files in the configuration folder, one for the
 * current user and one for the local machine. A call turns its HKEY into an OpenKey, checks the
 * rights stored there where the operation needs them, and passes the work to the Hive with the
 * key's id. Predefined roots open their hive on demand, while other handles come from a table
 * filled by the create and open calls. One mutex guards the hive map and the handle table, but it
 * is released before keys and values are read or written. Value calls on the current user's Run
 * key go to the autostart functions instead.
 */
#include "platform/registry/registry.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/base/error_table.h"
#include "platform/registry/registry_hive.h"
#include "platform/registry/registry_signal.h"
#include "platform/shell/autostart.h"
#include "platform/system/config_folder.h"
#include "platform/time/clock.h"

namespace vesku::platform {
namespace {

using registry::Hive;
using registry::Name;

// What an HKEY stands for.
struct OpenKey {
    // Shared ownership keeps the hive alive for this handle even after the map has replaced or
    // dropped it.
    std::shared_ptr<Hive> hive;
    int64_t id = 0;
    // Fixed when the key is opened; later calls are checked against this mask, not against what
    // the caller asks for then.
    REGSAM access = 0;
    bool autostart = false;  // HKCU's Run key: its values live in the autostart folder
};

// The mutex covers both maps and the counter. It is not recursive, so a function holding it must
// not call OpenRoot, Resolve or InsertHandle, which lock it themselves.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Hive>> hives;  // by file path
    std::unordered_map<uintptr_t, OpenKey> handles;
    // Only counts up, even across CloseRegistryHives, so a closed handle's value is not given to a
    // later key.
    uintptr_t next = 0x10000;
};

// Allocated once and never deleted, so registry calls made while static objects are being
// destroyed still find it.
Registry& State() {
    static auto* state = new Registry;
    return *state;
}

const char* HiveFileName(HKEY root) {
    if (root == HKEY_CURRENT_USER) return "user.reg.db";
    if (root == HKEY_LOCAL_MACHINE) return "machine.reg.db";
    return nullptr;
}

// The range is wider than the roots that have a hive. The others pass here and are refused with
// ERROR_INVALID_HANDLE by OpenRoot or RegCloseKey.
bool IsPredefined(HKEY key) {
    const auto value = reinterpret_cast<uintptr_t>(key);
    return value >= 0x80000000u && value <= 0x8000000Fu;
}

// Gives a root with full access, opening its hive on first use. The folder is asked for on each
// call and the map is keyed by full path, so a different folder leads to a different hive.
DWORD OpenRoot(HKEY root, OpenKey* out) {
    const char* file = HiveFileName(root);
    if (file == nullptr) return ERROR_INVALID_HANDLE;
    std::string folder;
    DWORD result = PrepareConfigFolder(&folder);
    if (result != 0) return result;
    const std::string path = folder + "/" + file;
    Registry& state = State();
    std::lock_guard lock(state.mutex);
    auto it = state.hives.find(path);
    // A hive that failed a write is opened anew; handles made before keep the failed one.
    if (it == state.hives.end() || it->second->failed()) {
        // Opened with the mutex held, so two threads can't both open the same file and end up with
        // separate hives for it.
        std::shared_ptr<Hive> hive = Hive::Open(path, &result);
        if (hive == nullptr) {
            // The entry can only be a failed hive here. Dropping it means the next call tries the
            // file again.
            if (it != state.hives.end()) state.hives.erase(it);
            return result;
        }
        it = state.hives.insert_or_assign(path, std::move(hive)).first;
    }
    *out = OpenKey{it->second, registry::kRootKeyId, KEY_ALL_ACCESS};
    return 0;
}

// Hands out a copy, so the caller can work without the mutex, and the hive stays alive even if
// another thread closes the handle meanwhile. OpenRoot comes before the lock because it takes the
// same mutex.
DWORD Resolve(HKEY key, OpenKey* out) {
    if (IsPredefined(key)) return OpenRoot(key, out);
    Registry& state = State();
    std::lock_guard lock(state.mutex);
    const auto it = state.handles.find(reinterpret_cast<uintptr_t>(key));
    if (it == state.handles.end()) return ERROR_INVALID_HANDLE;
    *out = it->second;
    return 0;
}

// Resolves key and checks that it was opened with every right in `needed`.
DWORD ResolveWith(HKEY key, REGSAM needed, OpenKey* out) {
    const DWORD result = Resolve(key, out);
    if (result != 0) return result;
    // Having some of the rights is not enough: if two bits are needed and the handle has one, the
    // masked value differs from needed and access is denied.
    return (out->access & needed) == needed ? 0 : ERROR_ACCESS_DENIED;
}

HKEY InsertHandle(OpenKey key) {
    Registry& state = State();
    std::lock_guard lock(state.mutex);
    const uintptr_t value = state.next;
    state.next += 4;
    state.handles.emplace(value, std::move(key));
    return reinterpret_cast<HKEY>(value);
}

// A null pointer counts as empty text: for a subkey that means the key itself, for a value name
// the unnamed default value.
std::u16string_view View(LPCWSTR text) { return text != nullptr ? std::u16string_view(text) : std::u16string_view(); }

// The access rights a mask stands for: generic and the WOW64 view bits carry no meaning here.
REGSAM Rights(REGSAM access) { return access & (KEY_ALL_ACCESS | KEY_READ | KEY_WRITE); }

// Whether a key just opened by `path` is HKCU "Software\Microsoft\Windows\CurrentVersion\Run".
bool IsRunKey(const std::vector<Name>& path, const OpenKey& key) {
    // A cheap test on the last path component, which spares most opens the hive lookup below.
    if (path.empty() || path.back().folded != "run") return false;
    OpenKey root;
    // The hives must be the same object: ids are compared next, and equal ids in different hives
    // mean different keys. This also rules out the local machine's Run key.
    if (OpenRoot(HKEY_CURRENT_USER, &root) != 0 || root.hive != key.hive) return false;
    std::vector<Name> runPath;
    registry::SplitKeyPath(u"Software\\Microsoft\\Windows\\CurrentVersion\\Run", &runPath);
    int64_t id = 0;
    bool created = false;
    // Compares ids rather than text, so opening "Run" relative to an already open CurrentVersion
    // key is recognised too. The false argument keeps the lookup from creating the path.
    return root.hive->FindKey(root.id, runPath, false, &id, &created) == 0 && id == key.id;
}

// Shared by the create and open calls. The result is cleared before anything else can fail, so the
// caller never keeps a stale handle after an error.
DWORD OpenKeyAt(HKEY key, LPCWSTR subKey, REGSAM access, bool create, PHKEY result, DWORD* disposition) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::vector<Name> path;
    if (!registry::SplitKeyPath(View(subKey), &path)) return ERROR_INVALID_PARAMETER;
    OpenKey parent;
    DWORD status = Resolve(key, &parent);
    if (status != 0) return status;
    int64_t id = 0;
    bool created = false;
    // Looks without creating first, so the right to create subkeys is demanded only when something
    // is missing. Opening an existing key through the create call works without it.
    status = parent.hive->FindKey(parent.id, path, false, &id, &created);
    if (status == ERROR_FILE_NOT_FOUND && create) {
        if ((parent.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
        status = parent.hive->FindKey(parent.id, path, true, &id, &created);
    }
    if (status != 0) return status;
    // Taken from the second lookup's own answer, since another thread may have created the key
    // between the two.
    if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    OpenKey opened{parent.hive, id, Rights(access)};
    // An empty path reopens the parent key itself. IsRunKey has no name to test then, so the
    // parent's flag is carried over.
    opened.autostart = IsRunKey(path, opened) || (path.empty() && parent.autostart);
    *result = InsertHandle(std::move(opened));
    return 0;
}

DWORD MakeValueName(LPCWSTR valueName, Name* name) {
    return registry::MakeName(View(valueName), JUX_REG_MAX_VALUE_NAME, name) ? 0 : ERROR_INVALID_PARAMETER;
}

// The value name and the open key a value call works on, the key opened with the access it needs.
DWORD ResolveValue(HKEY key, LPCWSTR valueName, REGSAM needed, Name* name, OpenKey* open) {
    // The name is checked before the handle, so a call with both wrong reports
    // ERROR_INVALID_PARAMETER.
    const DWORD status = MakeValueName(valueName, name);
    return status != 0 ? status : ResolveWith(key, needed, open);
}

// Copies a UTF-8 name out as UTF-16 with its NUL; *size in characters, as the enumeration calls
// count them.
DWORD CopyName(const std::string& text, LPWSTR buffer, DWORD* size) {
    if (size == nullptr || buffer == nullptr) return ERROR_INVALID_PARAMETER;
    const std::u16string wide = registry::Utf8ToUtf16(text);
    // The size passed in must include room for the NUL, but the size handed back leaves it out:
    // "abc" needs 4 and returns 3. When the buffer is too small, the size is left unchanged.
    if (wide.size() + 1 > *size) return ERROR_MORE_DATA;
    std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    *size = static_cast<DWORD>(wide.size());
    return 0;
}

// With no buffer this succeeds and reports just the size, which lets callers ask before
// allocating. With 10 bytes of data and a buffer of 4 it stores 10 in the size, copies nothing and
// returns ERROR_MORE_DATA.
DWORD CopyData(const std::vector<BYTE>& data, BYTE* buffer, DWORD* size) {
    const auto needed = static_cast<DWORD>(data.size());
    if (buffer != nullptr) {
        if (size == nullptr) return ERROR_INVALID_PARAMETER;
        if (*size < needed) {
            *size = needed;
            return ERROR_MORE_DATA;
        }
        // An empty vector's data pointer may be null, which memcpy must not be given even for zero
        // bytes.
        if (needed != 0) std::memcpy(buffer, data.data(), needed);
    }
    if (size != nullptr) *size = needed;
    return 0;
}

// Uses Resolve rather than ResolveWith: as on Windows, the rights the handle was opened with don't
// matter for deleting a key.
DWORD DeleteKeyAt(HKEY key, LPCWSTR subKey, bool tree) {
    std::vector<Name> path;
    if (!registry::SplitKeyPath(View(subKey), &path)) return ERROR_INVALID_PARAMETER;
    OpenKey parent;
    const DWORD status = Resolve(key, &parent);
    if (status != 0) return status;
    return parent.hive->DeleteKey(parent.id, path, tree);
}

}  // namespace

// Swaps both maps out under the lock and lets them go after it is released, so hives are not
// destroyed while the mutex is held. Old handles become invalid, and the next use of a root opens
// its file again. A call already running keeps its hive through its own copy.
void CloseRegistryHives() {
    Registry& state = State();
    std::map<std::string, std::shared_ptr<Hive>> hives;
    std::unordered_map<uintptr_t, OpenKey> handles;
    {
        std::lock_guard lock(state.mutex);
        hives.swap(state.hives);
        handles.swap(state.handles);
    }
}

void FailRegistryCommitsForTesting(int count) { Hive::FailCommitsForTesting(count); }

}  // namespace vesku::platform

using namespace vesku::platform;

// The reserved, class, options and security arguments are ignored, so a request for a volatile key
// gets an ordinary one.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM access, const SECURITY_ATTRIBUTES*,
                        PHKEY result, DWORD* disposition) {
    return static_cast<LSTATUS>(OpenKeyAt(key, subKey, access, true, result, disposition));
}

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM access, PHKEY result) {
    return static_cast<LSTATUS>(OpenKeyAt(key, subKey, access, false, result, nullptr));
}

LSTATUS RegCloseKey(HKEY key) {
    // Predefined roots have no table entry, so closing one changes nothing and it remains usable.
    if (IsPredefined(key)) return HiveFileName(key) != nullptr ? 0 : ERROR_INVALID_HANDLE;
    // Declared before the lock so that it is destroyed after it. If it holds the last reference,
    // the hive is torn down without the mutex held.
    OpenKey closing;
    Registry& state = State();
    std::lock_guard lock(state.mutex);
    const auto it = state.handles.find(reinterpret_cast<uintptr_t>(key));
    if (it == state.handles.end()) return ERROR_INVALID_HANDLE;
    closing = std::move(it->second);
    state.handles.erase(it);
    return 0;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
    if (reserved != nullptr || (data != nullptr && size == nullptr)) return ERROR_INVALID_PARAMETER;
    Name name;
    OpenKey open;
    DWORD status = ResolveValue(key, valueName, KEY_QUERY_VALUE, &name, &open);
    if (status != 0) return static_cast<LSTATUS>(status);
    if (open.autostart) {
        std::u16string command;
        status = vesku::platform::QueryAutostart(std::u16string(View(valueName)), &command);
        if (status != 0) return static_cast<LSTATUS>(status);
        if (type != nullptr) *type = REG_SZ;
        // The command is presented as a stored string would be, with its NUL and counted in bytes:
        // "ab" gives (2 + 1) * 2 = 6.
        const auto* bytes = reinterpret_cast<const BYTE*>(command.c_str());
        return static_cast<LSTATUS>(CopyData(std::vector<BYTE>(bytes, bytes + (command.size() + 1) * 2), data, size));
    }
    registry::ValueRecord value;
    status = open.hive->QueryValue(open.id, name, &value);
    if (status != 0) return static_cast<LSTATUS>(status);
    // Set before the data is copied, so the type is known even when the buffer proves too small.
    if (type != nullptr) *type = value.type;
    return static_cast<LSTATUS>(CopyData(value.data, data, size));
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD size) {
    if (size > JUX_REG_MAX_DATA || (data == nullptr && size != 0)) return ERROR_INVALID_PARAMETER;
    Name name;
    OpenKey open;
    DWORD status = ResolveValue(key, valueName, KEY_SET_VALUE, &name, &open);
    if (status != 0) return static_cast<LSTATUS>(status);
    if (open.autostart) {
        // Only text can be an autostart command, and an odd byte count can't be whole UTF-16
        // units.
        if ((type != REG_SZ && type != REG_EXPAND_SZ) || size % 2 != 0) return ERROR_INVALID_PARAMETER;
        // Callers usually count the closing NUL in the size. It is stripped below, as are further
        // ones, so it doesn't become part of the command.
        std::u16string command(reinterpret_cast<const char16_t*>(data), size / 2);
        while (!command.empty() && command.back() == 0) command.pop_back();
        return static_cast<LSTATUS>(vesku::platform::SetAutostart(std::u16string(View(valueName)), command));
    }
    return static_cast<LSTATUS>(open.hive->SetValue(open.id, name, type, data, size));
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
    Name name;
    OpenKey open;
    DWORD status = ResolveValue(key, valueName, KEY_SET_VALUE, &name, &open);
    if (status != 0) return static_cast<LSTATUS>(status);
    if (open.autostart) return static_cast<LSTATUS>(vesku::platform::DeleteAutostart(std::u16string(View(valueName))));
    return static_cast<LSTATUS>(open.hive->DeleteValue(open.id, name));
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) { return static_cast<LSTATUS>(DeleteKeyAt(key, subKey, false)); }

LSTATUS SHDeleteKeyW(HKEY key, LPCWSTR subKey) { return static_cast<LSTATUS>(DeleteKeyAt(key, subKey, true)); }

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameSize, DWORD* reserved, LPWSTR keyClass,
                      DWORD* classSize, FILETIME* lastWriteTime) {
    if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
    OpenKey open;
    DWORD status = ResolveWith(key, KEY_ENUMERATE_SUB_KEYS, &open);
    if (status != 0) return static_cast<LSTATUS>(status);
    std::string text;
    uint64_t written = 0;
    status = open.hive->EnumKey(open.id, index, &text, &written);
    if (status != 0) return static_cast<LSTATUS>(status);
    // If the name doesn't fit, the call returns here with the class and time outputs untouched,
    // and the caller can retry the same index with a larger buffer.
    status = CopyName(text, name, nameSize);
    if (status != 0) return static_cast<LSTATUS>(status);
    // Key classes are not kept, so a class is reported as an empty string of length 0.
    if (keyClass != nullptr && classSize != nullptr && *classSize > 0) keyClass[0] = 0;
    if (classSize != nullptr) *classSize = 0;
    if (lastWriteTime != nullptr) *lastWriteTime = Uint64ToFileTime(written);
    return 0;
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* nameSize, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* dataSize) {
    if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) return ERROR_INVALID_PARAMETER;
    OpenKey open;
    DWORD status = ResolveWith(key, KEY_QUERY_VALUE, &open);
    if (status != 0) return static_cast<LSTATUS>(status);
    registry::ValueRecord value;
    status = open.hive->EnumValue(open.id, index, &value);
    if (status != 0) return static_cast<LSTATUS>(status);
    // The name goes first, so ERROR_MORE_DATA can come from either buffer. If the data is what
    // didn't fit, the name and type are already filled in and dataSize holds the size needed.
    status = CopyName(value.name, name, nameSize);
    if (status != 0) return static_cast<LSTATUS>(status);
    if (type != nullptr) *type = value.type;
    return static_cast<LSTATUS>(CopyData(value.data, data, dataSize));
}

// Each output is optional and is skipped when null. The class and security figures are reported as
// 0, the others come from one QueryInfo call.
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, DWORD* classSize, DWORD* reserved, DWORD* subKeys,
                         DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                         DWORD* maxValueLength, DWORD* securityDescriptorSize, FILETIME* lastWriteTime) {
    if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
    OpenKey open;
    DWORD status = ResolveWith(key, KEY_QUERY_VALUE, &open);
    if (status != 0) return static_cast<LSTATUS>(status);
    registry::KeyInfo info;
    status = open.hive->QueryInfo(open.id, &info);
    if (status != 0) return static_cast<LSTATUS>(status);
    if (keyClass != nullptr && classSize != nullptr && *classSize > 0) keyClass[0] = 0;
    if (classSize != nullptr) *classSize = 0;
    if (subKeys != nullptr) *subKeys = info.subKeys;
    if (maxSubKeyLength != nullptr) *maxSubKeyLength = info.maxSubKeyLength;
    if (maxClassLength != nullptr) *maxClassLength = 0;
    if (values != nullptr) *values = info.values;
    if (maxValueNameLength != nullptr) *maxValueNameLength = info.maxValueNameLength;
    if (maxValueLength != nullptr) *maxValueLength = info.maxValueLength;
    if (securityDescriptorSize != nullptr) *securityDescriptorSize = 0;
    if (lastWriteTime != nullptr) *lastWriteTime = Uint64ToFileTime(info.lastWrite);
    return 0;
}

LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous) {
    constexpr DWORD kKnown = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET |
                             REG_NOTIFY_CHANGE_SECURITY | REG_NOTIFY_THREAD_AGNOSTIC;
    // Only the asynchronous form with an event is supported; a blocking wait, an empty filter or
    // an unknown filter bit is refused before the key is looked up.
    if (!asynchronous || event == nullptr || filter == 0 || (filter & ~kKnown) != 0) return ERROR_INVALID_PARAMETER;
    OpenKey open;
    DWORD status = ResolveWith(key, KEY_NOTIFY, &open);
    if (status != 0) return static_cast<LSTATUS>(status);
    // Attributes and security never change here: a watch for those alone is armed but never fires.
    const bool counts = (filter & (REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET)) != 0;
    // The callback captures the event and the flag by value because it can run after this function
    // has returned.
    return static_cast<LSTATUS>(open.hive->Arm(open.id, watchSubtree != 0, [event, counts] {
        if (counts) registry::SignalEvent(event);
    }));
}
