// vesku-pack-dialog: packs a dialog description into its RT_DIALOG resource.
//
//   vesku-pack-dialog <source> <output>
//
// A faulty description fails the build with "<source>:<line>: <reason>" and leaves the output as it
// was.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "tools/dialog_packer.h"
#include "tools/replace_file.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: vesku-pack-dialog <source> <output>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << argv[1] << ": cannot read\n";
        return 1;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> bytes;
    vesku::tools::DialogPackError error;
    if (!vesku::tools::PackDialog(text, bytes, error)) {
        std::cerr << argv[1] << ":" << error.line << ": " << error.message << "\n";
        return 1;
    }
    const std::string_view packed(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return vesku::tools::ReplaceOutputFile(argv[2], packed) ? 0 : 1;
}
