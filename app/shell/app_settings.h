// The application's registry settings: small accessors over the current user's key "SOFTWARE\Quorbel Vesku"
// (the application key) and its "Debug" subkey, the well-known folders and shortcut paths of the shell and
// the installer, and the settings record that moves between the registry and the settings popup.
//
// Model
// - The direct accessors open and close the key on every call and never create it (writes need an existing
//   application key). A value of the wrong type or size counts as absent; failures are results, never logs
//   (only DisableAutostart logs, when it removes a startup shortcut).
// - The record's proxy and notification values go through the application's settings tree (runtime
//   settings service) when it exists: protected texts ("ProxyUserName", "ProxyPassword") are sealed for the
//   user by the tree's storage, so the password never reaches the hive file in the clear.
// - Paths use '/': the data folder is the per-user data folder ($XDG_DATA_HOME/quorbel-vesku); shortcuts are
//   desktop entries "<folder>/<name>.desktop".
// - Threads: any thread; the tree's accessors rely on the tree's own lock.
#pragma once

#include <cstdint>

#include "platform/base/types.h"
#include "platform/gui/window/window_types.h"
#include "runtime/text/ref_string.h"

inline constexpr WCHAR kAppRegistryKey[] = u"SOFTWARE\\Quorbel Vesku";
inline constexpr WCHAR kAppDebugSubKey[] = u"SOFTWARE\\Quorbel Vesku\\Debug";
inline constexpr WCHAR kAutostartRunKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr WCHAR kAutostartValueName[] = u"Quorbel Vesku";
inline constexpr WCHAR kHostServicePath[] = u"/api/ws/hostservice.svc/HostServiceV3/";

// The record the settings popup edits and the application applies. A new record has proxy mode 1 and
// every other field 0 or empty.
struct SettingsRecord {
    TJUXStringW account;       // "JUXAccount"; shown, never edited
    int32_t notification = 0;  // 0 all, 1 only from shared, 2 none
    bool autostart = false;    // the run-at-logon entry exists
    int32_t proxyMode = 1;     // 0 none, 1 automatic, 2 manual
    TJUXStringW proxyServer;
    int32_t proxyPort = 0;
    bool needsPassword = false;
    TJUXStringW userName;
    TJUXSecureStringW password;  // locked memory, wiped when released
};

// ---- Direct accessors (HKEY_CURRENT_USER) ------------------------------------------------------------------

// A REG_SZ of subKey that fits maxChars characters and a NUL (cut at its first NUL). True with *text set;
// untouched otherwise, a longer value included.
bool ReadRegistryString(uint32_t maxChars, const WCHAR* subKey, const WCHAR* valueName, TJUXStringW* text);
// A REG_DWORD of exactly four bytes. True with *value set; untouched otherwise.
bool ReadRegistryDword(const WCHAR* subKey, const WCHAR* valueName, DWORD* value);
// Writes a REG_DWORD into the application key, which must exist (it is not created).
bool WriteRegistryDword(DWORD value, const WCHAR* valueName);
// The run-at-logon value "Quorbel Vesku" (the user's autostart entry).
bool SetAutostartValue(const TJUXStringW& command);
bool DeleteAutostartValue();

// ---- Folders and paths --------------------------------------------------------------------------------------

// The per-user data folder: install folder of the executable, folder of the logs and the database. Empty
// when no home folder is known.
TJUXStringW GetDataFolder();
// "<data folder>/vesku.exe".
TJUXStringW GetInstalledExePath();
// The parent of the user's documents folder (the text before its last '/'); empty when unknown.
TJUXStringW GetUserFolder();
// "<user folder>/My Vesku".
TJUXStringW GetDefaultShareFolder();
// The running executable's full path (at most 260 characters); empty when unknown.
TJUXStringW GetModulePath();
// Shortcut paths "<folder>/<name>.desktop"; a folder that cannot be determined leaves *path unchanged.
void GetDesktopShortcutPath(TJUXStringW* path);   // desktop, "Vesku"
void GetProgramsShortcutPath(TJUXStringW* path);  // the menus' applications folder, "Vesku"
void GetStartupShortcutPath(TJUXStringW* path);   // the autostart folder, "Vesku"
void GetLinksShortcutPath(TJUXStringW* path);     // the Links folder, "My Vesku" (none on this platform)

// ---- Service addresses (Debug overrides, at most 500 characters each) ----------------------------------------

// "MainBaseURL", else the service's main host name.
TJUXStringW GetMainBaseUrl();
// "CLSBaseURL", else GetMainBaseUrl.
TJUXStringW GetClsBaseUrl();
// "WebServiceURL", else "https://<main base>"; the host service path appended in both cases.
TJUXStringW GetWebServiceUrl();

// ---- The service's web pages (all derived from the main base address) -------------------------------------

// "https://<main base>": the product web site's home page, also the name the user sees for it.
TJUXStringW GetProductSiteUrl();
// The product web site's address followed by path ("/legal", "/faq#unique_15").
TJUXStringW GetProductPageUrl(const WCHAR* path);
// The maker's web site: the product site's "/company" page.
TJUXStringW GetMakerSiteUrl();

// ---- Named values ---------------------------------------------------------------------------------------------

// "AuthCode" (at most 400 characters; a longer one is no code), read as the settings storage reads protected values:
// sealed data is opened, a plain text still reads. False when none is stored or it cannot be opened.
bool ReadAuthCode(TJUXSecureStringW* authCode);
// "JUXAccount", at most 200 characters.
bool ReadAccount(TJUXStringW* account);
// Whether the run-at-logon value reads as a non-empty text. While uninstalling, `current` unchanged.
bool IsAutostartEnabled(bool current);
// Writes the run-at-logon value "\"<data folder>/vesku.exe\" -hidden"; the autostart state afterwards (true
// while uninstalling, when nothing is written).
bool EnableAutostart();
// Deletes the run-at-logon value and a startup-folder shortcut; the autostart state afterwards (false while
// uninstalling, when nothing is deleted).
bool DisableAutostart();
// "Notification": missing, unreadable or 3 and above give 0.
int32_t ReadNotificationSetting();
// "UseProxy": missing, unreadable or 3 and above give 1.
int32_t ReadProxyMode();
// "ProxyPort" into *port (unchanged when missing) and "ProxyServer" (at most 100 characters) into *server;
// returns ReadProxyMode. Works before the settings tree exists.
int32_t ReadProxyServer(TJUXStringW* server, int32_t* port);
// *needsPassword: "ProxyNeedsPassword" is 1. With a settings tree, the texts of "ProxyUserName" and
// "ProxyPassword".
void ReadProxyCredentials(bool* needsPassword, TJUXStringW* user, TJUXSecureStringW* password);
// "MainDialogPos" and "MainDialogSize", each two signed 16-bit numbers biased by 0x8000 (position: top
// high, left low; size: height high, width low). Reading needs both values.
bool ReadMainDialogPlacement(RECT* rect);
void WriteMainDialogPlacement(const RECT& rect);
// The Debug text "LogDevices" (at most 260 characters) is "1".
bool IsDeviceLoggingEnabled();
// The Debug DWORD "LogTransferDisplay" is 1 (a text or any other number has no effect).
bool IsTransferDisplayLoggingEnabled();

// ---- The settings record ----------------------------------------------------------------------------------------

// Fills the record: account, autostart (record->autostart is the current value kept while uninstalling) and,
// only with a settings tree, notification, proxy mode, and from the tree "ProxyNeedsPassword",
// "ProxyPassword", "ProxyUserName", "ProxyServer" and "ProxyPort", each only when its node exists.
void LoadSettings(SettingsRecord* record);
// Writes the record's proxy and notification values through the settings tree (nothing without one); the
// credentials as protected texts. False when the tree could not store them.
bool SaveSettings(const SettingsRecord& record);
// Whether the proxy fields differ (mode, server, port, needs-password, user, password; texts exactly).
bool SettingsDiffer(const SettingsRecord& current, const SettingsRecord& changed);
