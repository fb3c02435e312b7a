// vesku-pack: writes the installer package (docs/formats/installer-package.md).
//
//   vesku-pack <list> <output>
//
// Each line of the list names one file of the package: "<stored name> <file>", the stored name
// relative with '\' between folders (ASCII), the file absolute, relative to the list's folder, or, when
// it starts with "@build/", relative to the build tree this tool was built in (the folder above its own
// tools/ folder), where the payload programs are; blank lines and lines starting with '#' are skipped. Files are stored
// in the order listed. A faulty list fails the build with "<list>:<line>: <reason>" and leaves the output as it was.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "tools/package_packer.h"
#include "tools/replace_file.h"

namespace {

// A stored name stays below the folder it is unpacked into and fits the reader's limits.
bool NameIsSound(const std::string& name) {
    if (name.empty() || name.size() * 2 > 520 || name[0] == '\\' || name[0] == '/') return false;
    std::stringstream parts(name);
    std::string part;
    size_t count = 0;
    while (std::getline(parts, part, '\\')) {
        ++count;
        if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) return false;
    }
    return count > 0 && name.back() != '\\';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: vesku-pack <list> <output>\n";
        return 2;
    }
    const std::filesystem::path list(argv[1]);
    std::ifstream in(list);
    if (!in) {
        std::cerr << argv[1] << ": cannot read\n";
        return 1;
    }
    std::vector<vesku::tools::PackageFile> files;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::istringstream fields(line);
        std::string name, file, extra;
        if (!(fields >> name) || name[0] == '#') continue;
        if (!(fields >> file) || (fields >> extra)) {
            std::cerr << argv[1] << ":" << number << ": expected <stored name> <file>\n";
            return 1;
        }
        if (!NameIsSound(name)) {
            std::cerr << argv[1] << ":" << number << ": '" << name << "' is not a relative name below the target\n";
            return 1;
        }
        std::filesystem::path path(file);
        if (file.rfind("@build/", 0) == 0) {
            std::error_code error;
            std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
            path = self.parent_path().parent_path() / file.substr(7);
        } else if (path.is_relative()) {
            path = list.parent_path() / path;
        }
        std::ifstream data(path, std::ios::binary);
        if (!data) {
            std::cerr << argv[1] << ":" << number << ": cannot read " << path.string() << "\n";
            return 1;
        }
        vesku::tools::PackageFile entry;
        entry.name.assign(name.begin(), name.end());
        entry.data.assign(std::istreambuf_iterator<char>(data), std::istreambuf_iterator<char>());
        files.push_back(std::move(entry));
    }
    std::string compressed, error;
    if (!vesku::tools::CompressPackage(vesku::tools::BuildPackageArchive(files), &compressed, &error)) {
        std::cerr << argv[1] << ": " << error << "\n";
        return 1;
    }
    return vesku::tools::ReplaceOutputFile(argv[2], compressed) ? 0 : 1;
}
