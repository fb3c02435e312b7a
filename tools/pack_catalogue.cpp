// vesku-pack-catalogue: packs the message catalogue source into its resource.
//
//   vesku-pack-catalogue <source> <output>
//
// A faulty source fails the build with "<source>:<line>: <reason>" and leaves the output as it was.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "tools/catalogue_packer.h"
#include "tools/replace_file.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: vesku-pack-catalogue <source> <output>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << argv[1] << ": cannot read\n";
        return 1;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    std::string container;
    vesku::tools::PackError error;
    if (!vesku::tools::PackCatalogue(text, container, error)) {
        std::cerr << argv[1] << ":" << error.line << ": " << error.message << "\n";
        return 1;
    }
    return vesku::tools::ReplaceOutputFile(argv[2], container) ? 0 : 1;
}
