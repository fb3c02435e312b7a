// vesku-walk against vesku-gallery on an Xvfb of this test's own: the walk finds the gallery's windows by
// their names and its controls through _VESKU_CONTROLS, drags a section by its title and clicks a check box
// (this driver checks the window's new place and the box's pixels), types into an edit; a walk whose control
// never comes ends with 1 and names its line, a faulty script with 2. Pictures per step under
// <screenshots>/walk-gallery/.
//
//   e2e_walk_gallery <vesku-walk> <vesku-gallery> <walk script> <screenshot folder>
//
// Exit status: 0 passed, 1 failed, 77 skipped (no Xvfb on this machine; CTest's SKIP_RETURN_CODE).
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/gallery_driver.h"

namespace {

namespace fs = std::filesystem;
using namespace vesku::test::gallery;
namespace x11 = vesku::tools::x11;

// Runs the walk to its end; its exit status and what it printed.
int Walk(const std::string& walk, const std::string& display, const std::vector<std::string>& args,
         std::string* output) {
    std::string command = "DISPLAY=" + display + " '" + walk + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    command += " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) *output += buffer.data();
    const int status = ::pclose(pipe);
    std::fputs(output->c_str(), stdout);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The _VESKU_CONTROLS of the gallery window named `name`, read as the walk reads it.
std::string ControlsOf(const std::string& display, const std::string& name) {
    ::Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return {};
    const ::Window window = x11::TopLevelNamed(d, name);
    std::string controls = window == 0 ? "" : x11::Property(d, window, "_VESKU_CONTROLS").value_or("");
    XCloseDisplay(d);
    return controls;
}

// The rectangle (window coordinates) of the control line whose text is `text`.
bool ControlRect(const std::string& controls, const std::string& text, int* left, int* top, int* right, int* bottom) {
    std::istringstream lines(controls);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string kind, className, rest;
        long id = 0;
        if (!(fields >> kind >> *left >> *top >> *right >> *bottom >> id >> className)) continue;
        if (fields.peek() == ' ') fields.get();
        std::getline(fields, rest);
        if (rest == text) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: e2e_walk_gallery <vesku-walk> <vesku-gallery> <walk script> <screenshots>\n");
        return 1;
    }
    const std::string walk = argv[1], gallery = argv[2], script = argv[3];
    int unavailable = 0;
    const std::unique_ptr<vesku::test::Xvfb> server = StartScreen(&unavailable);
    if (server == nullptr) return unavailable;
    const fs::path shots = fs::path(argv[4]) / "walk-gallery";
    fs::remove_all(shots);
    User user(server->display());
    Check(user.ready(), "the test's connection opened");
    if (!user.ready()) return 1;
    user.MoveTo(kParkedX, kParkedY);
    const pid_t pid = StartGallery(gallery, server->display());
    Check(pid > 0, "the gallery started");
    if (pid <= 0) return 1;
    for (int i = 0; i < 600 && ControlsOf(server->display(), "Buttons").empty(); ++i) User::Rest(100);

    // What the display tells about controls: every control's place and text, never an edit's text.
    const std::string buttons = ControlsOf(server->display(), "Buttons");
    const std::string edits = ControlsOf(server->display(), "Edits");
    int left = 0, top = 0, right = 0, bottom = 0;
    Check(ControlRect(buttons, "Two states, clear", &left, &top, &right, &bottom) && right > left && bottom > top,
          "the Buttons window publishes its check box");
    Check(edits.find("JUX_VESKU_Edit") != std::string::npos, "the Edits window publishes its edits");
    Check(edits.find("secret") == std::string::npos && edits.find("Normal text") == std::string::npos,
          "no edit's text is published (a password edit shows \"secret\")");

    int x0 = 0, y0 = 0, bx = 0, by = 0;
    Check(user.Find("Statics", &x0, &y0) && user.Find("Buttons", &bx, &by), "the sections are on the screen");
    const std::vector<uint8_t> before = user.Root();
    std::string output;
    const int status =
        Walk(walk, server->display(), {"--shots", shots.string(), "--pid", std::to_string(pid), script}, &output);
    Check(status == 0, "the walk went through (exit " + std::to_string(status) + ")");
    int x1 = 0, y1 = 0;
    const bool moved = user.Find("Statics", &x1, &y1) && x1 == x0 + 40 && y1 == y0 + 40;
    Check(moved, "the drag moved Statics by 40,40 (" + std::to_string(x1 - x0) + "," + std::to_string(y1 - y0) + ")");
    Check(Differ(before, user.Root(), bx + left, by + top, bx + right, by + bottom), "the click changed the check box");
    size_t pictures = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(shots, error)) pictures += entry.path().extension() == ".png";
    Check(pictures == 9, "one picture per step (" + std::to_string(pictures) + ")");
    Check(fs::exists(shots / "05_click_Two-states-clear.png"), "pictures are named by step");

    // A control that never comes: the walk gives up after the step's patience and names the line.
    const fs::path missing = shots / "missing.walk";
    std::ofstream(missing) << "window Buttons\n\nclick Buttons \"No such button\"\n";
    output.clear();
    Check(Walk(walk, server->display(), {"--program", "vesku-gallery", "--patience", "1", missing.string()}, &output) ==
                  1 &&
              output.find("FAILED at " + missing.string() + ":3: the window \"Buttons\" does not show that control") !=
                  std::string::npos,
          "a missing control fails its step with the script's line");
    // A program of another name owns no window here.
    output.clear();
    Check(Walk(walk, server->display(), {"--program", "vesku", missing.string(), "--patience", "1"}, &output) == 1 &&
              output.find(":1: no window \"Buttons\" of the program") != std::string::npos,
          "windows of another program are not the program's");
    const fs::path faulty = shots / "faulty.walk";
    std::ofstream(faulty) << "window Buttons\nclick Buttons\n";
    output.clear();
    Check(Walk(walk, server->display(), {faulty.string()}, &output) == 2 &&
              output.find(faulty.string() + ":2: click wants 2 word(s) after it") != std::string::npos,
          "a faulty script is refused before any step, with its line");

    StopGallery(pid);
    return ExitStatus();
}
