// The gallery's smoke test: vesku-gallery runs as a child on an Xvfb of this test's own with
// --grab; the root window it wrote must have the server's size, must not be one colour, and at the
// centre of each gallery window (and four points around it) must show what the gallery's own
// composition has there.
//
//   e2e_gallery_smoke <vesku-gallery> <scratch folder>
//
// Exit status: 0 passed, 1 failed, 77 skipped (no Xvfb on this machine; CTest's SKIP_RETURN_CODE).
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/xvfb_runner.h"

namespace {

constexpr int kSkipped = 77;
constexpr int kWidth = 1280, kHeight = 1024;

bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Runs the gallery with DISPLAY set to `display`; its exit status, -1 when it did not exit.
int RunGallery(const std::string& gallery, const std::string& display, const std::string& grab) {
    std::vector<std::string> env = {"DISPLAY=" + display};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {gallery, "--grab", grab};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, gallery.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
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

int failures = 0;
void Check(bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
    if (!ok) ++failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: e2e_gallery_smoke <vesku-gallery> <scratch folder>\n");
        return 1;
    }
    if (!OnPath("Xvfb")) {
        std::printf("skipped: Xvfb is not installed\n");
        return kSkipped;
    }
    vesku::test::Xvfb server(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
    Check(server.ready(), "Xvfb started");
    if (!server.ready()) return 1;
    std::filesystem::create_directories(argv[2]);
    const std::string grab = (std::filesystem::path(argv[2]) / "root.png").string();
    std::filesystem::remove(grab);
    Check(RunGallery(argv[1], server.display(), grab) == 0, "the gallery ran with --grab and ended with 0");

    Rgb root;
    Check(ReadPng(grab, &root), "the grab is a PNG");
    if (failures != 0) return 1;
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
    return failures == 0 ? 0 : 1;
}
