// An application folder with an update waiting in its "update" folder, for the applier's tests and its
// crash program: old files in the application folder, new files in the update folder, and the signed
// "version_sha.txt" that lists the new ones.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "setup/updater/testdata/update_signer.h"
#include "tests/support/temp_dir.h"

namespace vesku::test {

using FileSet = std::map<std::string, std::string>;  // local path -> content

inline std::string Sha256Hex(const std::string& data) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

// The name a local path has in the document.
inline std::string DocumentName(const std::string& local) {
    std::string name;
    for (char c : local) {
        if (c == '/') {
            name += "__";
        } else {
            name += c;
        }
    }
    return name;
}

// The version lines of an update holding `files`, with "vesku.exe" as applier and the extra lines after.
inline std::string UpdateLines(const FileSet& files, const std::string& extra = "",
                               const std::string& version = "1.0.10964") {
    char size[16];
    std::string lines = "Version: " + version + "\nApplier: vesku.exe\n";
    for (const auto& [path, content] : files) {
        std::snprintf(size, sizeof size, "%zx", content.size());
        lines += "File: " + Sha256Hex(content) + " " + size + " " + DocumentName(path) + "\n";
    }
    return lines + extra;
}

inline void WriteFiles(const std::filesystem::path& folder, const FileSet& files) {
    for (const auto& [path, content] : files) {
        std::filesystem::create_directories((folder / path).parent_path());
        WriteText(folder / path, content);
    }
}

// Every regular file below `folder` except those under `skip` (a top-level folder name).
inline FileSet ReadFiles(const std::filesystem::path& folder, const std::string& skip = "update") {
    FileSet files;
    if (!std::filesystem::exists(folder)) return files;
    for (auto it = std::filesystem::recursive_directory_iterator(folder);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        std::string relative = std::filesystem::relative(it->path(), folder).string();
        if (it.depth() == 0 && relative == skip) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) files[relative] = ReadText(it->path());
    }
    return files;
}

}  // namespace vesku::test
