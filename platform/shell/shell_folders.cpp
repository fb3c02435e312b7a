#include "platform/shell/shell_folders.h"

#include <fstream>
#include <optional>
#include <string>

#include "platform/files/files_internal.h"
#include "platform/system/environment.h"

using namespace vesku::platform;

namespace {

std::string TrimSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The value of XDG_DOCUMENTS_DIR in a user-dirs.dirs file: XDG_DOCUMENTS_DIR="$HOME/Docs" or an
// absolute path in quotes; nullopt when the file or the line is missing or malformed.
std::optional<std::string> FromUserDirsFile(const std::string& home) {
    std::string config;
    if (auto value = GetEnvironmentUtf8("XDG_CONFIG_HOME"); value && !value->empty() && (*value)[0] == '/') {
        config = *value;
    } else {
        config = home + "/.config";
    }
    std::ifstream file(config + "/user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_DOCUMENTS_DIR=\"";
    while (std::getline(file, line)) {
        if (line.rfind(key, 0) != 0) continue;
        size_t end = line.find('"', key.size());
        if (end == std::string::npos) return std::nullopt;
        std::string value = line.substr(key.size(), end - key.size());
        if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
        return value;
    }
    return std::nullopt;
}

std::string DocumentsFolder(const std::string& home) {
    std::optional<std::string> value = GetEnvironmentUtf8("XDG_DOCUMENTS_DIR");
    if (!value || value->empty()) value = FromUserDirsFile(home);
    if (value && !value->empty() && (*value)[0] == '/' && TrimSlashes(*value) != TrimSlashes(home)) {
        return TrimSlashes(*value);
    }
    return TrimSlashes(home) + "/Documents";
}

}  // namespace

HRESULT SHGetFolderPathW(void* /*owner*/, int folder, HANDLE /*token*/, DWORD /*flags*/, LPWSTR path) {
    if (path == nullptr || (folder & 0xFF) != CSIDL_PERSONAL) return E_INVALIDARG;
    std::optional<std::string> home = GetEnvironmentUtf8("HOME");
    if (!home || home->empty() || (*home)[0] != '/') return E_FAIL;
    std::u16string wide;
    if (!files::NameToWide(DocumentsFolder(*home), &wide) || wide.size() >= MAX_PATH) return E_FAIL;
    wide.copy(path, wide.size());
    path[wide.size()] = 0;
    return S_OK;
}
