/*
 * Reads and writes the application's values under the current user's registry and derives folders,
 * shortcut paths and web addresses. The direct accessors each open a key, make one call on it and
 * close it; the named readers below them add length limits, defaults and range checks. Two routes
 * lead to the same stored values: the direct readers work at any time, while the credentials and
 * the saving of a record go through the settings tree and need JUXGetAppSettings to return one.
 * Code that walks the tree holds a CJUXSettingsLock while it uses the nodes. The autostart
 * functions ask the application object first and leave the registry alone during an uninstall.
 */
#include "app/shell/app_settings.h"

#include <algorithm>
#include <vector>

#include "app/shell/sync_ui_app.h"
#include "engine/core/host_identity.h"
#include "platform/files/files.h"
#include "platform/process/module_path.h"
#include "platform/registry/registry.h"
#include "platform/shell/shell_folders.h"
#include "runtime/log/logger.h"
#include "runtime/settings/registry_storage.h"
#include "runtime/settings/settings.h"

namespace {

// The leading slash belongs to the name because GetDataFolder appends it straight to the base
// folder.
constexpr WCHAR kDataFolderName[] = u"/quorbel-vesku";
constexpr WCHAR kExeName[] = u"vesku.exe";
constexpr WCHAR kShortcutName[] = u"Vesku";
constexpr uint32_t kUrlMaxChars = 500;

// Without an application object the answer is false, so the autostart functions then do their
// normal work.
bool IsUninstalling() {
    const ISyncUIApp* app = GetSyncUIApp();
    return app != nullptr && app->IsUninstalling();
}

TJUXStringW SpecialFolder(int folder) {
    WCHAR path[MAX_PATH + 1] = {};
    // Any result other than S_OK counts as an unknown folder; callers recognise it by the empty
    // text.
    if (SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) return TJUXStringW();
    return TJUXStringW(path);
}

// "<folder>/<name>.desktop" into *path when the folder is known.
void ShortcutPath(int folder, const WCHAR* name, TJUXStringW* path) {
    const TJUXStringW base = SpecialFolder(folder);
    // The early return keeps the caller's text, so a caller that passes an empty string can test
    // it afterwards, as DisableAutostart does.
    if (base.IsEmpty()) return;
    path->Format(u"%s/%s.desktop", base.CStr(), name);
}

TJUXStringW DebugUrl(const WCHAR* name) {
    TJUXStringW value;
    // An unreadable override ends as an empty text, just like one stored empty, and the address
    // getters take their default in both cases.
    if (!ReadRegistryString(kUrlMaxChars, kAppDebugSubKey, name, &value)) value.Reset();
    return value;
}

// A DWORD of the application key, or fallback when it is absent or of another type.
DWORD AppDword(const WCHAR* name, DWORD fallback) {
    DWORD value = fallback;
    // The result can be ignored: the reader writes to value on success alone, so the fallback
    // stays in place otherwise.
    ReadRegistryDword(kAppRegistryKey, name, &value);
    return value;
}

}  // namespace

// ---- Direct accessors ------------------------------------------------------------------------------------------

bool ReadRegistryString(uint32_t maxChars, const WCHAR* subKey, const WCHAR* valueName, TJUXStringW* text) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, subKey, 0, KEY_READ, &key) != 0) return false;
    // The extra unit is for the NUL, which counts towards the stored size. With maxChars 5 the
    // buffer holds 6 units, or 12 bytes, so "abcde" with its NUL just fits, while a sixth
    // character makes the query fail instead of returning a shortened text.
    std::vector<WCHAR> buffer(static_cast<size_t>(maxChars) + 1, 0);
    DWORD type = 0;
    // In bytes, not characters: the query takes the buffer's capacity from here and writes back
    // the size of the stored data.
    DWORD size = (maxChars + 1) * sizeof(WCHAR);
    const LSTATUS status =
        RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
    RegCloseKey(key);
    if (status != 0 || type != REG_SZ) return false;
    // The text ends at the returned length or its first NUL, whichever comes first.
    size_t length = std::min<size_t>(size / sizeof(WCHAR), maxChars);
    // Registry data may lack a NUL or have one in the middle: the units 'a', 0, 'b', 0 start with
    // length 4 and leave this loop with length 1.
    for (size_t i = 0; i < length; ++i) {
        if (buffer[i] == 0) {
            length = i;
            break;
        }
    }
    text->AssignText(buffer.data(), static_cast<int64_t>(length));
    return true;
}

bool ReadRegistryDword(const WCHAR* subKey, const WCHAR* valueName, DWORD* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, subKey, 0, KEY_READ, &key) != 0) return false;
    DWORD type = 0;
    // A local takes the data so that *value stays as it was until every check has passed.
    DWORD data = 0;
    DWORD size = sizeof(data);
    const LSTATUS status = RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    RegCloseKey(key);
    // The size test is what refuses a short REG_DWORD: the two bytes 7, 0 are read without error
    // into the zeroed data and would pass as 7. Eight bytes already fail in the query, which
    // offers room for four.
    if (status != 0 || type != REG_DWORD || size != sizeof(data)) return false;
    *value = data;
    return true;
}

bool WriteRegistryDword(DWORD value, const WCHAR* valueName) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kAppRegistryKey, 0, KEY_SET_VALUE, &key) != 0) return false;
    const LSTATUS status =
        RegSetValueExW(key, valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
    return status == 0;
}

bool SetAutostartValue(const TJUXStringW& command) {
    HKEY key = nullptr;
    // Creates the Run key when it is missing, unlike WriteRegistryDword, so the first entry of a
    // user can be written.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kAutostartRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        0) {
        return false;
    }
    // A REG_SZ is sized in bytes with its NUL included: a command of 10 characters is stored as 22
    // bytes.
    const auto bytes = static_cast<DWORD>((command.GetLength() + 1) * sizeof(WCHAR));
    const LSTATUS status =
        RegSetValueExW(key, kAutostartValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.CStr()), bytes);
    RegCloseKey(key);
    return status == 0;
}

bool DeleteAutostartValue() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kAutostartRunKey, 0, KEY_SET_VALUE, &key) != 0) return false;
    // Deleting a value that is not there fails too, so false also covers an autostart that was
    // already off.
    const LSTATUS status = RegDeleteValueW(key, kAutostartValueName);
    RegCloseKey(key);
    return status == 0;
}

// ---- Folders and paths ------------------------------------------------------------------------------------------

TJUXStringW GetDataFolder() {
    TJUXStringW folder = SpecialFolder(CSIDL_APPDATA);
    // An unknown base must stay empty; appending to it would give "/quorbel-vesku", a path at the
    // root.
    if (!folder.IsEmpty()) folder.AppendText(kDataFolderName, -1);
    return folder;
}

TJUXStringW GetInstalledExePath() {
    TJUXStringW path;
    path.Format(u"%s/%s", GetDataFolder().CStr(), kExeName);
    return path;
}

TJUXStringW GetUserFolder() {
    const TJUXStringW documents = SpecialFolder(CSIDL_PERSONAL);
    // Scans back to the last slash and keeps the text before it: "/srv/ann/papers" has it at index
    // 8, and Mid(0, 8) is "/srv/ann". An empty documents path starts the loop at -1, so it does
    // not run.
    for (int32_t i = documents.GetLength() - 1; i >= 0; --i) {
        if (documents.CStr()[i] == u'/') return documents.Mid(0, i);
    }
    return TJUXStringW();
}

TJUXStringW GetDefaultShareFolder() {
    TJUXStringW folder;
    folder.Format(u"%s/My Vesku", GetUserFolder().CStr());
    return folder;
}

TJUXStringW GetModulePath() {
    WCHAR path[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A path cut to the buffer is no path of the executable.
    if (length == 0 || length >= MAX_PATH) return TJUXStringW();
    return TJUXStringW(path, length);
}

void GetDesktopShortcutPath(TJUXStringW* path) { ShortcutPath(CSIDL_DESKTOP, kShortcutName, path); }

void GetProgramsShortcutPath(TJUXStringW* path) { ShortcutPath(CSIDL_PROGRAMS, kShortcutName, path); }

void GetStartupShortcutPath(TJUXStringW* path) { ShortcutPath(CSIDL_STARTUP, kShortcutName, path); }

void GetLinksShortcutPath(TJUXStringW*) {
    // The desktops here keep no folder of links the file chooser shows, so there is no place for it.
}

// ---- Service addresses --------------------------------------------------------------------------------------------

TJUXStringW GetMainBaseUrl() {
    TJUXStringW url = DebugUrl(u"MainBaseURL");
    if (url.IsEmpty()) url = TJUXStringW::FromUtf8(kFSDefaultSiteHost);
    return url;
}

TJUXStringW GetClsBaseUrl() {
    TJUXStringW url = DebugUrl(u"CLSBaseURL");
    // Falls back through GetMainBaseUrl and not straight to the default host, so a "MainBaseURL"
    // override moves this address as well.
    return url.IsEmpty() ? GetMainBaseUrl() : url;
}

TJUXStringW GetWebServiceUrl() {
    TJUXStringW url = DebugUrl(u"WebServiceURL");
    if (url.IsEmpty()) url.Format(u"https://%s", GetMainBaseUrl().CStr());
    url.AppendText(kHostServicePath, -1);
    return url;
}

// ---- The service's web pages ---------------------------------------------------------------------------------------

TJUXStringW GetProductSiteUrl() {
    TJUXStringW url;
    url.Format(u"https://%s", GetMainBaseUrl().CStr());
    return url;
}

TJUXStringW GetProductPageUrl(const WCHAR* path) {
    TJUXStringW url = GetProductSiteUrl();
    // The path is appended as it is, so it has to begin with its own slash.
    url.AppendText(path, -1);
    return url;
}

TJUXStringW GetMakerSiteUrl() { return GetProductPageUrl(u"/company"); }

// ---- Named values ---------------------------------------------------------------------------------------------------

bool ReadAuthCode(TJUXSecureStringW* authCode) {
    TJUXSecureStringW code;
    // Reading into a local keeps *authCode unchanged when the value is missing or cannot be
    // opened.
    if (JUXRegistryReadSecretText(HKEY_CURRENT_USER, kAppRegistryKey, u"AuthCode", 400, &code) != 0) return false;
    *authCode = code;
    return true;
}

bool ReadAccount(TJUXStringW* account) { return ReadRegistryString(200, kAppRegistryKey, u"JUXAccount", account); }

bool IsAutostartEnabled(bool current) {
    if (IsUninstalling()) return current;
    TJUXStringW command;
    // A command over 1000 characters, or one not stored as REG_SZ, reads as off, just as an empty
    // one does.
    return ReadRegistryString(1000, kAutostartRunKey, kAutostartValueName, &command) && !command.IsEmpty();
}

bool EnableAutostart() {
    if (IsUninstalling()) return true;
    TJUXStringW command;
    // The quotes keep a path with blanks together as one argument, and the switch stands outside
    // them.
    command.Format(u"\"%s/%s\" -hidden", GetDataFolder().CStr(), kExeName);
    return SetAutostartValue(command);
}

bool DisableAutostart() {
    if (IsUninstalling()) return false;
    // The result is not needed: a missing value is already the wanted state, and the shortcut has
    // to be looked for either way.
    DeleteAutostartValue();
    TJUXStringW shortcut;
    GetStartupShortcutPath(&shortcut);
    // The path is still empty when the startup folder is unknown. The attribute query serves as
    // the test for existence, so the message is logged just when there is a file to delete.
    if (!shortcut.IsEmpty() && GetFileAttributesW(shortcut.CStr()) != INVALID_FILE_ATTRIBUTES) {
        JUXLog(JUXMainLogger.load(std::memory_order_acquire), JUX_LOG_INFO, u"Quorbel", u"Vesku",
               u"Shortcut in Startup found, deleting it...");
        DeleteFileW(shortcut.CStr());
    }
    return false;
}

int32_t ReadNotificationSetting() {
    const DWORD value = AppDword(u"Notification", 0);
    return value < 3 ? static_cast<int32_t>(value) : 0;
}

int32_t ReadProxyMode() {
    const DWORD value = AppDword(u"UseProxy", 1);
    // The comparison is made on the unsigned value, so 0xFFFFFFFF is out of range like 5 and gives
    // 1; it cannot slip through as -1.
    return value < 3 ? static_cast<int32_t>(value) : 1;
}

int32_t ReadProxyServer(TJUXStringW* server, int32_t* port) {
    DWORD value = 0;
    // Callers set their defaults before the call: a port of 3128 stays 3128 when nothing is
    // stored.
    if (ReadRegistryDword(kAppRegistryKey, u"ProxyPort", &value)) *port = static_cast<int32_t>(value);
    ReadRegistryString(100, kAppRegistryKey, u"ProxyServer", server);
    return ReadProxyMode();
}

void ReadProxyCredentials(bool* needsPassword, TJUXStringW* user, TJUXSecureStringW* password) {
    *needsPassword = AppDword(u"ProxyNeedsPassword", 0) == 1;
    CJUXSettings* settings = JUXGetAppSettings();
    // Without a tree *needsPassword is already set, while *user and *password keep their earlier
    // contents.
    if (settings == nullptr) return;
    CJUXSettingsLock lock(settings);
    *user = CJUXSetting::GetString(FindAppSetting(u"ProxyUserName", false), u"");
    // A missing node clears the password, unlike the missing tree above. A protected node hands
    // out its protected text; a node of another type gives its ordinary value text, which is then
    // put into a secure string.
    CJUXSetting* secret = FindAppSetting(u"ProxyPassword", false);
    if (secret == nullptr) {
        password->Reset();
    } else if (secret->GetType() == kJUXSettingProtected) {
        *password = secret->GetProtectedText();
    } else {
        *password = TJUXSecureStringW(secret->GetValueText().CStr());
    }
}

bool ReadMainDialogPlacement(RECT* rect) {
    DWORD position = 0;
    DWORD size = 0;
    // Both values are read before *rect is touched, so a lone position leaves the caller's
    // rectangle whole.
    if (!ReadRegistryDword(kAppRegistryKey, u"MainDialogPos", &position) ||
        !ReadRegistryDword(kAppRegistryKey, u"MainDialogSize", &size)) {
        return false;
    }
    // Takes the bias off each half. Position 0x7FEC7FF6 gives left 0x7FF6 - 0x8000 = -10 and top
    // 0x7FEC - 0x8000 = -20; size 0x80C8812C gives 300 by 200, so right is 290 and bottom 180.
    // Left and top come first because the other two are offsets from them.
    rect->left = static_cast<LONG>(position & 0xFFFF) - 0x8000;
    rect->top = static_cast<LONG>(position >> 16) - 0x8000;
    rect->right = rect->left + static_cast<LONG>(size & 0xFFFF) - 0x8000;
    rect->bottom = rect->top + static_cast<LONG>(size >> 16) - 0x8000;
    return true;
}

void WriteMainDialogPlacement(const RECT& rect) {
    // Modulo 2^32: the signed low half borrows from the high half, and the bias carries it back.
    const auto left = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(rect.left)));
    // The size is stored in place of the right and bottom edges. Each number has 16 bits, so it
    // must lie between -32768 and 32767 to read back the same.
    const auto width = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(rect.right - rect.left)));
    // For left -10 and top -20, 0xFFEC0000 + 0xFFFFFFF6 is 0xFFEBFFF6, one too low in the high
    // half. Adding 0x80008000 carries one out of the low half and gives 0x7FEC7FF6.
    const uint32_t position = (static_cast<uint32_t>(rect.top) << 16) + left + 0x80008000u;
    const uint32_t size = (static_cast<uint32_t>(rect.bottom - rect.top) << 16) + width + 0x80008000u;
    WriteRegistryDword(position, u"MainDialogPos");
    WriteRegistryDword(size, u"MainDialogSize");
}

bool IsDeviceLoggingEnabled() {
    TJUXStringW value;
    // This switch is a text, so a DWORD 1 leaves it off; "LogTransferDisplay" below works the
    // other way round.
    return ReadRegistryString(260, kAppDebugSubKey, u"LogDevices", &value) && value.Equals(TJUXStringW(u"1"));
}

bool IsTransferDisplayLoggingEnabled() {
    DWORD value = 0;
    return ReadRegistryDword(kAppDebugSubKey, u"LogTransferDisplay", &value) && value == 1;
}

// ---- The settings record
// ----------------------------------------------------------------------------------------------

void LoadSettings(SettingsRecord* record) {
    ReadAccount(&record->account);
    record->autostart = IsAutostartEnabled(record->autostart);
    CJUXSettings* settings = JUXGetAppSettings();
    if (settings == nullptr) return;
    // These two come from the direct readers with their range checks, so a stored 7 arrives as
    // notification 0 or proxy mode 1. They do not touch the tree and run before its lock is taken.
    record->notification = ReadNotificationSetting();
    record->proxyMode = ReadProxyMode();
    CJUXSettingsLock lock(settings);
    if (CJUXSetting* node = FindAppSetting(u"ProxyNeedsPassword", false)) record->needsPassword = node->GetInt(0) != 0;
    if (CJUXSetting* node = FindAppSetting(u"ProxyPassword", false)) {
        if (node->GetType() == kJUXSettingProtected) {
            record->password = node->GetProtectedText();
        } else {
            record->password = TJUXSecureStringW(node->GetValueText().CStr());
        }
    }
    if (CJUXSetting* node = FindAppSetting(u"ProxyUserName", false)) record->userName = node->GetValueText();
    if (CJUXSetting* node = FindAppSetting(u"ProxyServer", false)) record->proxyServer = node->GetValueText();
    if (CJUXSetting* node = FindAppSetting(u"ProxyPort", false)) record->proxyPort = node->GetInt(0);
}

bool SaveSettings(const SettingsRecord& record) {
    CJUXSettings* settings = JUXGetAppSettings();
    if (settings == nullptr) return false;
    // Held to the end, so no other holder of the lock meets the tree between the removal of the
    // credentials and their new values.
    CJUXSettingsLock lock(settings);
    CJUXSetting* root = settings->GetRoot();
    // The credentials are written anew, so a plain value of an older version never survives beside them.
    RemoveAppSetting(u"ProxyUserName");
    RemoveAppSetting(u"ProxyPassword");
    // This first store carries the removal to the storage before new nodes take the same names.
    bool stored = root->Store();
    if (CJUXSetting* node = FindAppSetting(u"ProxyUserName", true)) node->SetProtectedString(record.userName.CStr());
    if (CJUXSetting* node = FindAppSetting(u"UseProxy", true)) node->SetInt(record.proxyMode);
    if (CJUXSetting* node = FindAppSetting(u"ProxyPassword", true)) node->SetProtectedString(record.password.CStr());
    if (CJUXSetting* node = FindAppSetting(u"ProxyServer", true)) node->SetString(record.proxyServer.CStr());
    if (CJUXSetting* node = FindAppSetting(u"ProxyPort", true)) node->SetInt(record.proxyPort);
    if (CJUXSetting* node = FindAppSetting(u"ProxyNeedsPassword", true)) node->SetInt(record.needsPassword ? 1 : 0);
    if (CJUXSetting* node = FindAppSetting(u"Notification", true)) node->SetInt(record.notification);
    // Store stands left of && so that it runs even after a failed first store; the other way
    // round, that failure would skip writing the new values.
    stored = root->Store() && stored;
    return stored;
}

bool SettingsDiffer(const SettingsRecord& current, const SettingsRecord& changed) {
    // False does not mean equal records: a change of account, notification or autostart alone is
    // not seen here.
    return current.proxyMode != changed.proxyMode || !current.proxyServer.Equals(changed.proxyServer) ||
           current.proxyPort != changed.proxyPort || current.needsPassword != changed.needsPassword ||
           !current.userName.Equals(changed.userName) || !current.password.Equals(changed.password);
}
