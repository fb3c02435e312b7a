// The gallery's smoke test: vesku-gallery runs as a child on an Xvfb of this test's own with
// --grab; the root window it wrote must have the server's size, must not be one colour, and at the
// centre of each gallery window (and four points around it) must show what the gallery's own
// composition has there.
//
//   e2e_gallery_smoke <vesku-gallery> <scratch folder>
//
// Exit status: 0 passed, 1 failed, 77 skipped (no Xvfb on this machine; CTest's SKIP_RETURN_CODE).
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/gallery_driver.h"

namespace {

using namespace vesku::test::gallery;

// Runs the gallery with DISPLAY set to `display`; its exit status, -1 when it did not exit.
int RunGallery(const std::string& gallery, const std::string& display, const std::string& grab) {
    const pid_t pid = StartGallery(gallery, display, {"--grab", grab});
    if (pid <= 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Rgb {
    int width = 0, height = 0;
    std::vector<uint8_t> bytes;
    uint32_t At(int x, int y) const {
        const uint8_t* p = &bytes[(static_cast<size_t>(y) * width + x) * 3];
        return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
    }
};

bool ReadPng(const std::string& path, Rgb* out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGB;
    out->width = static_cast<int>(image.width);
    out->height = static_cast<int>(image.height);
    out->bytes.resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, out->bytes.data(), 0, nullptr) != 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: e2e_gallery_smoke <vesku-gallery> <scratch folder>\n");
        return 1;
    }
    int unavailable = 0;
    const std::unique_ptr<vesku::test::Xvfb> server = StartScreen(&unavailable);
    if (server == nullptr) return unavailable;
    std::filesystem::create_directories(argv[2]);
    const std::string grab = (std::filesystem::path(argv[2]) / "root.png").string();
    std::filesystem::remove(grab);
    Check(RunGallery(argv[1], server->display(), grab) == 0, "the gallery ran with --grab and ended with 0");

    Rgb root;
    Check(ReadPng(grab, &root), "the grab is a PNG");
    if (ExitStatus() != 0) return 1;
    Check(root.width == kWidth && root.height == kHeight, "the grab has the root's size");
    std::set<uint32_t> colours;
    for (int y = 0; y < root.height; y += 4) {
        for (int x = 0; x < root.width; x += 4) colours.insert(root.At(x, y));
    }
    Check(colours.size() > 16, "the root shows more than a few colours (" + std::to_string(colours.size()) + ")");

    std::ifstream centres(grab + ".windows");
    std::set<std::string> windows;
    int points = 0;
    for (std::string line; std::getline(centres, line);) {
        std::istringstream fields(line);
        int x = -1, y = -1;
        std::string hex, name;
        fields >> x >> y >> hex >> name;
        if (x < 0 || y < 0 || x >= root.width || y >= root.height) {
            Check(false, "a centre inside the root: " + line);
            continue;
        }
        const uint32_t composed = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
        char shown[16];
        std::snprintf(shown, sizeof shown, "%06x", root.At(x, y));
        Check(root.At(x, y) == composed,
              name + " at " + std::to_string(x) + "," + std::to_string(y) + " shows " + shown + ", composed " + hex);
        windows.insert(name);
        ++points;
    }
    Check(windows.size() == 8 && points == 40,
          "every gallery window was compared (" + std::to_string(windows.size()) + " windows)");
    return ExitStatus();
}
