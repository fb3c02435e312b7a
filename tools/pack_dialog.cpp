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
    // Written beside the output and renamed, so a failed write never leaves half a template.
    const std::string temp = std::string(argv[2]) + ".tmp";
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        std::cerr << temp << ": cannot write\n";
        return 1;
    }
    out.close();
    if (std::rename(temp.c_str(), argv[2]) != 0) {
        std::cerr << argv[2] << ": cannot write\n";
        return 1;
    }
    return 0;
}
