/*
 * Provides the temporary folder, new temporary files and single values from profile files, in the
 * Windows interface over POSIX and the standard library. The path from GetTempPathA ends in a
 * slash and can be passed straight to GetTempFileNameA, which creates the file and not just its
 * name. These two return 0 and set the last error on failure. GetPrivateProfileStringA falls back
 * to the caller's default when the file or the key is missing.
 */
#include "platform/files/temp_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/base/ascii.h"
#include "platform/base/error_table.h"
#include "platform/base/last_error.h"
#include "platform/system/environment.h"

namespace {

// One mebibyte. Only this much of a profile file is read, so a key further on counts as missing.
constexpr size_t kProfileLimit = 1u << 20;

void SetErrno(int error) { SetLastError(vesku::platform::ErrnoToError(error)); }

// Makes folder and its missing parents; the folder itself 0700 even when it existed wider.
bool MakePrivateFolder(const std::string& folder) {
    std::error_code error;
    // The error is not looked at, because the lstat below decides whether a usable folder is
    // there.
    std::filesystem::create_directories(folder, error);
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0) {
        SetErrno(errno);
        return false;
    }
    // lstat does not follow links, so a link under this name is refused, as is a folder owned by
    // another user. This comes before the chmod, which would otherwise act on the link's target.
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if ((info.st_mode & 0777) != 0700 && chmod(folder.c_str(), 0700) != 0) {
        SetErrno(errno);
        return false;
    }
    return true;
}

// The value as the file gives it, or false when file, section or key is missing.
bool FindProfileValue(const std::string& text, std::string_view section, std::string_view key, std::string* value) {
    // Goes line by line and returns the first match. Sections and keys are compared without regard
    // to case, and a section that appears twice is searched in both places.
    std::string_view rest(text);
    bool inSection = false;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = vesku::ascii::TrimLine(rest.substr(0, end));
        // The last line may have no newline. npos + 1 would wrap to 0 and remove nothing, so the
        // loop would never end; the rest's own size is used instead.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            const size_t close = line.find(']');
            // "[ Main ]" is trimmed to "Main". A header without a closing bracket matches no
            // section but still ends the current one.
            inSection = close != std::string_view::npos &&
                        vesku::ascii::EqualNoCase(vesku::ascii::TrimLine(line.substr(1, close - 1)), section);
            continue;
        }
        // The first equals sign divides the line, so "a=b=c" has key "a" and value "b=c".
        const size_t equals = line.find('=');
        if (!inSection || equals == std::string_view::npos ||
            !vesku::ascii::EqualNoCase(vesku::ascii::TrimLine(line.substr(0, equals)), key))
            continue;
        std::string_view found = vesku::ascii::TrimLine(line.substr(equals + 1));
        // One pair of quotes is removed after trimming, so spaces inside them survive. The size
        // check keeps a lone quote from counting as both ends.
        if (found.size() >= 2 && found.front() == '"' && found.back() == '"') found = found.substr(1, found.size() - 2);
        *value = std::string(found);
        return true;
    }
    return false;
}

}  // namespace

DWORD GetTempPathA(DWORD size, LPSTR buffer) {
    const std::string data = vesku::platform::GetUserFolder(vesku::platform::UserFolder::kData);
    if (data.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    std::error_code ignored;
    std::filesystem::create_directories(data, ignored);
    const std::string folder = data + "/tmp";
    if (!MakePrivateFolder(folder)) return 0;
    const std::string path = folder + "/";
    // Too small a buffer gets the size needed with the null, success the length without it. For a
    // path of 10 characters, size 10 returns 11 and size 11 returns 10. The folder has been made
    // by then even if the caller only asks for the size.
    if (buffer == nullptr || size < path.size() + 1) return static_cast<DWORD>(path.size() + 1);
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

UINT GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR tempFileName) {
    if (path == nullptr || tempFileName == nullptr || unique != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string name(path);
    if (name.empty() || name.back() != '/') name.push_back('/');
    // At most three characters of the prefix are used: "/t" and "abcd" give "/t/abcXXXXXX".
    // mkostemp needs the six X at the end and replaces them in place.
    name += std::string(prefix == nullptr ? "" : prefix).substr(0, 3) + "XXXXXX";
    // Checked before the file is created, so a name that is too long leaves no file behind.
    if (name.size() + 1 > MAX_PATH) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return 0;
    }
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        // The name is new by construction, so a missing entry is the folder.
        if (errno == ENOENT || errno == ENOTDIR) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return 0;
        }
        SetErrno(errno);
        return 0;
    }
    // Only the descriptor goes; the empty file stays to hold the name, and removing it is up to
    // the caller.
    close(fd);
    std::memcpy(tempFileName, name.c_str(), name.size() + 1);
    return 1;
}

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR returned, DWORD size,
                               LPCSTR fileName) {
    if (section == nullptr || key == nullptr || returned == nullptr || size == 0 || fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string text;
    std::ifstream file(fileName, std::ios::binary);
    // Taken before the read, because reading a file shorter than the limit sets the stream's fail
    // bit and it would then test as false.
    const bool opened = static_cast<bool>(file);
    if (opened) {
        text.resize(kProfileLimit);
        file.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<size_t>(file.gcount()));
    }
    std::string value;
    if (!FindProfileValue(text, section, key, &value)) {
        value = defaultValue == nullptr ? "" : defaultValue;
        // The default is returned in both cases; the last error tells a missing file from a
        // missing section or key.
        SetLastError(opened ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    } else {
        SetLastError(ERROR_SUCCESS);
    }
    // Leaves room for the null: "abcdef" with size 5 returns "abcd" and 4. Size 0 was refused
    // above, so size - 1 cannot wrap.
    const size_t copied = value.size() < size - 1 ? value.size() : size - 1;
    std::memcpy(returned, value.data(), copied);
    returned[copied] = '\0';
    return static_cast<DWORD>(copied);
}
