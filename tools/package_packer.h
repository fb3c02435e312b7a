// Writes the installer package (docs/formats/installer-package.md): the archive of named files with
// their SHA-1 digests, compressed as one LZMA-alone stream. Used by tools/vesku-pack at build time and
// by tests that need packages of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesku::tools {

struct PackageFile {
    std::u16string name;  // relative, '\' between folders, as it is stored
    std::string data;
};

// The decoded archive: package digest, info, entries. Names longer than the format allows are written
// as given (tests make damaged packages this way); the caller checks names it takes from outside.
std::string BuildPackageArchive(const std::vector<PackageFile>& files);

// The archive compressed as LZMA-alone (lc 3, lp 0, pb 2, 16 MiB dictionary), the decoded size in its
// header unknown (all bits set) and the data ended by the end mark. False with `error` set when the encoder fails.
bool CompressPackage(const std::string& archive, std::string* out, std::string* error);

}  // namespace vesku::tools
