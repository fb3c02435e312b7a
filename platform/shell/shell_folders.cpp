/*
 * Maps folder numbers to paths taken from the environment and the user-dirs file, and makes the
 * folders when asked. The public functions all end in ResolveFolder, which takes the path from
 * FolderPath, creates it if the flag is set and converts it to wide text. FolderPath separates two
 * failures that become different results: no value for a folder that is not offered, and an empty
 * string when no home is known. The paths are worked out afresh on each call, with nothing cached.
 */
#include "platform/shell/shell_folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>

#include "platform/files/files_internal.h"
#include "platform/system/environment.h"
#include "platform/text/text.h"

using namespace vesku::platform;

namespace {

// Stops at one character, so the root "/" stays as it is.
std::string TrimSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// A relative or empty value is treated like an unset variable, which lets callers go on to their
// fallback.
std::optional<std::string> AbsoluteVariable(const char* name) {
    auto value = GetEnvironmentUtf8(name);
    if (value && !value->empty() && (*value)[0] == '/') return TrimSlashes(*value);
    return std::nullopt;
}

// The value of a key (XDG_DOCUMENTS_DIR) in a user-dirs.dirs file: KEY="$HOME/Docs" or an absolute
// path in quotes; nullopt when the file or the line is missing or malformed.
std::optional<std::string> FromUserDirsFile(const std::string& home, const std::string& name) {
    std::string config;
    // The configuration folder follows the same rule as the other variables: only an absolute
    // value replaces $HOME/.config.
    if (auto value = GetEnvironmentUtf8("XDG_CONFIG_HOME"); value && !value->empty() && (*value)[0] == '/') {
        config = *value;
    } else {
        config = home + "/.config";
    }
    std::ifstream file(config + "/user-dirs.dirs");
    std::string line;
    // The key includes the equals sign and the opening quote, so a longer name with the same
    // beginning does not match, nor does a commented line, which starts with '#'.
    const std::string key = name + "=\"";
    while (std::getline(file, line)) {
        if (line.rfind(key, 0) != 0) continue;
        size_t end = line.find('"', key.size());
        // The first line with the key decides: a missing closing quote ends the search, and later
        // lines are not tried.
        if (end == std::string::npos) return std::nullopt;
        std::string value = line.substr(key.size(), end - key.size());
        // Skips the five characters of "$HOME": with home /home/u, "$HOME/Docs" becomes
        // /home/u/Docs.
        if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
        return value;
    }
    return std::nullopt;
}

// A user folder of user-dirs (XDG_DOCUMENTS_DIR, XDG_DESKTOP_DIR), else $HOME/<fallback>.
std::string UserDirsFolder(const std::string& home, const std::string& name, const char* fallback) {
    std::optional<std::string> value = GetEnvironmentUtf8(name);
    // The file is read only when the environment has no value. A relative value in the environment
    // does not lead to the file; it fails the test below and gives the fallback.
    if (!value || value->empty()) value = FromUserDirsFile(home, name);
    // Both sides are trimmed before comparing, so "$HOME/" also counts as the home folder and
    // gives the fallback.
    if (value && !value->empty() && (*value)[0] == '/' && TrimSlashes(*value) != TrimSlashes(home)) {
        return TrimSlashes(*value);
    }
    return TrimSlashes(home) + "/" + fallback;
}

// The folder's path; nullopt for folders not offered, empty without a home.
std::optional<std::string> FolderPath(int folder) {
    std::optional<std::string> home = GetEnvironmentUtf8("HOME");
    const bool haveHome = home && !home->empty() && (*home)[0] == '/';
    const std::string base = haveHome ? TrimSlashes(*home) : std::string();
    // XDG_DATA_HOME is tried first, so the data folder can be found even without a home.
    auto dataHome = [&]() -> std::string {
        if (auto value = AbsoluteVariable("XDG_DATA_HOME")) return *value;
        return haveHome ? base + "/.local/share" : std::string();
    };
    switch (folder) {
        case CSIDL_PERSONAL:
            return haveHome ? UserDirsFolder(base, "XDG_DOCUMENTS_DIR", "Documents") : std::string();
        case CSIDL_DESKTOP:
            return haveHome ? UserDirsFolder(base, "XDG_DESKTOP_DIR", "Desktop") : std::string();
        case CSIDL_APPDATA:
            return dataHome();
        case CSIDL_PROGRAMS: {
            const std::string data = dataHome();
            // The empty string is passed on as it is; adding the suffix would turn a missing home
            // into the path "/applications".
            return data.empty() ? data : data + "/applications";
        }
        case CSIDL_STARTUP:
            if (auto value = AbsoluteVariable("XDG_CONFIG_HOME")) return *value + "/autostart";
            return haveHome ? base + "/.config/autostart" : std::string();
        case CSIDL_PROFILE:
            return base;
        default:
            return std::nullopt;  // CSIDL_WINDOWS, CSIDL_SYSTEM and the rest: no such folder here
    }
}

// Makes the path from the top down: for "/a/b" it tries "/a", then "/a/b". The search starts at
// index 1 to pass over the root's slash, and the last round, with no slash left, takes the whole
// path.
bool MakeFolders(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
    }
    // EEXIST is also what mkdir gives for a plain file, so the end result is checked. stat follows
    // links, which lets a link to a folder pass.
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

HRESULT ResolveFolder(int folder, std::u16string* wide) {
    // The low byte holds the folder number and the rest are flags: 0x8005 is CSIDL_PERSONAL with
    // CSIDL_FLAG_CREATE.
    const std::optional<std::string> path = FolderPath(folder & 0xFF);
    if (!path) return E_INVALIDARG;
    if (path->empty()) return E_FAIL;
    if ((folder & CSIDL_FLAG_CREATE) != 0 && !MakeFolders(*path)) return E_FAIL;
    // The length is checked after the folder is made, so E_FAIL for a path that is too long can
    // leave a new folder behind.
    if (!files::NameToWide(*path, wide) || wide->size() >= MAX_PATH) return E_FAIL;
    return S_OK;
}

}  // namespace

HRESULT SHGetFolderPathW(void* /*owner*/, int folder, HANDLE /*token*/, DWORD /*flags*/, LPWSTR path) {
    if (path == nullptr) return E_INVALIDARG;
    std::u16string wide;
    const HRESULT result = ResolveFolder(folder, &wide);
    if (result != S_OK) return result;
    // copy writes no terminator, so it is added below. ResolveFolder accepts fewer than MAX_PATH
    // units, which leaves room for it. On failure the caller's buffer is not touched.
    wide.copy(path, wide.size());
    path[wide.size()] = 0;
    return S_OK;
}

HRESULT SHGetFolderPathA(void* owner, int folder, HANDLE token, DWORD flags, char* path) {
    if (path == nullptr) return E_INVALIDARG;
    WCHAR wide[MAX_PATH];
    const HRESULT result = SHGetFolderPathW(owner, folder, token, flags, wide);
    if (result != S_OK) return result;
    // The length -1 makes the conversion include the terminating zero. Text can need more bytes
    // than wide units, so a path that fitted above may still fail here, with a count of 0.
    return WideCharToMultiByte(CP_ACP, 0, wide, -1, path, MAX_PATH, nullptr, nullptr) > 0 ? S_OK : E_FAIL;
}

BOOL SHGetSpecialFolderPathW(void* owner, LPWSTR path, int folder, BOOL create) {
    // The create argument becomes the flag bit that ResolveFolder tests, and every failure code is
    // reduced to FALSE.
    return SHGetFolderPathW(owner, folder | (create ? CSIDL_FLAG_CREATE : 0), nullptr, SHGFP_TYPE_CURRENT, path) == S_OK
               ? TRUE
               : FALSE;
}
