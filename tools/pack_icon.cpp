// Packs a list of PNG files into an icon resource (docs/formats/icon-resources.md).
//
// Usage: vesku-pack-icon <list file> <output file>. Errors name the list file and line, as
// compilers do, and leave the output as it was.
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tools/replace_file.h"

namespace {

// One PNG from the list. `bytes` is the whole file, which goes into the resource unchanged; the
// sizes are kept for the table.
struct Image {
    uint16_t width;
    uint16_t height;
    std::string bytes;
};

// Writes the low 16 bits, low byte first; Put32 builds on it, low half first.
void Put16(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void Put32(std::string& out, uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

}  // namespace

// Reads and checks all the images before anything is written, and builds the resource in memory.
// Returns 2 for wrong usage and 1 for other failures.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vesku-pack-icon <list file> <output file>\n");
        return 2;
    }
    const std::filesystem::path list = argv[1];
    std::ifstream in(list);
    if (!in) {
        std::fprintf(stderr, "%s: cannot be read\n", argv[1]);
        return 1;
    }
    std::vector<Image> images;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // Paths count from the list file's folder, not from the working directory; an absolute
        // path is taken as it is.
        const std::filesystem::path file = list.parent_path() / line;
        std::ifstream png(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(png)), std::istreambuf_iterator<char>());
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        // Filling `bytes` through the buffer iterators doesn't mark the stream as failed at its
        // end, so `!png` still means that the file couldn't be opened. The libpng call reads the
        // header, which is enough for the size; no pixels are decoded.
        if (!png || !png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
            std::fprintf(stderr, "%s:%d: %s is not a readable PNG\n", argv[1], number, line.c_str());
            return 1;
        }
        // Frees libpng's reading state; the width and height stay in the struct.
        png_image_free(&image);
        // Comes before the narrowing to uint16_t below, so those casts lose nothing.
        if (image.width > 256 || image.height > 256) {
            std::fprintf(stderr, "%s:%d: %s is larger than 256 x 256\n", argv[1], number, line.c_str());
            return 1;
        }
        // Widths must differ, which also leaves the sort below only one possible order.
        for (const Image& other : images)
            if (other.width == image.width) {
                std::fprintf(stderr, "%s:%d: a second image %u pixels wide\n", argv[1], number, image.width);
                return 1;
            }
        images.push_back({static_cast<uint16_t>(image.width), static_cast<uint16_t>(image.height), std::move(bytes)});
    }
    if (images.empty() || images.size() > 64) {
        std::fprintf(stderr, "%s: an icon holds 1 to 64 images\n", argv[1]);
        return 1;
    }
    std::sort(images.begin(), images.end(), [](const Image& a, const Image& b) { return a.width < b.width; });
    std::string out = "VICN";
    Put16(out, 1);
    Put16(out, static_cast<uint32_t>(images.size()));
    // Offsets count from the start of the resource: 8 bytes of header, then 12 for each image.
    // With two images the first PNG begins at 32.
    uint32_t offset = static_cast<uint32_t>(8 + images.size() * 12);
    for (const Image& image : images) {
        Put16(out, image.width);
        Put16(out, image.height);
        Put32(out, offset);
        Put32(out, static_cast<uint32_t>(image.bytes.size()));
        offset += static_cast<uint32_t>(image.bytes.size());
    }
    // Same order as the table and no padding, as the offsets above assume.
    for (const Image& image : images) out += image.bytes;
    return vesku::tools::ReplaceOutputFile(argv[2], out) ? 0 : 1;
}
