// The gallery as a user meets it: vesku-gallery runs interactively on an Xvfb of this test's own and
// a user (XTest) rests the pointer on a control with a tip, turns the wheel over the two group lists
// (neither has the focus) and drags a section by its caption. The root goes to
// <screenshots>/x11-user/gallery_<step>.png after each step.
//
//   e2e_gallery_user <vesku-gallery> <screenshot folder>
//
// A resting pointer is the scenario itself, so this driver lets real time pass (the gallery is another
// process); what it checks are counts and pixels, never durations. The gallery's CPU time during the
// rests is printed for the reader (the goal lives in bench/).
// Exit status: 0 passed, 1 failed, 77 skipped (no Xvfb on this machine; CTest's SKIP_RETURN_CODE).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/gallery_driver.h"

namespace {

using namespace vesku::test::gallery;

void Save(const std::filesystem::path& path, const std::vector<uint8_t>& rgb) {
    vesku::tools::x11::WritePng(path, rgb, kWidth, kHeight);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: e2e_gallery_user <vesku-gallery> <screenshot folder>\n");
        return 1;
    }
    int unavailable = 0;
    const std::unique_ptr<vesku::test::Xvfb> server = StartScreen(&unavailable);
    if (server == nullptr) return unavailable;
    const std::filesystem::path shots = std::filesystem::path(argv[2]) / "x11-user";
    std::filesystem::create_directories(shots);
    User user(server->display());
    Check(user.ready(), "the user's connection opened");
    if (!user.ready()) return 1;
    user.MoveTo(kParkedX, kParkedY);  // parked off every window
    const pid_t gallery = StartGallery(argv[1], server->display());
    Check(gallery > 0, "the gallery started");
    if (gallery <= 0) return 1;
    // Ready: its eight sections, the popup and the start-up tip are on the screen.
    for (int i = 0; i < 600 && user.MappedTopLevels() < 10; ++i) User::Rest(100);
    User::Rest(1000);
    Check(user.MappedTopLevels() >= 10, "the gallery's windows are mapped");
    int maps = 0, unmaps = 0;
    user.CountMaps(&maps, &unmaps);
    Save(shots / "gallery_01_started.png", user.Root());

    // Parked: the reference for the CPU time.
    long before = CpuTicks(gallery);
    User::Rest(3000);
    const long parked = CpuTicks(gallery) - before;

    // What the pointer's arrival brings (a tip) has come once the screen's windows stay as they are for
    // 2 s: a loaded machine may map a tip seconds late. Bounded, so a window that keeps coming and going is
    // still caught by the count after it.
    const auto settle = [&user](int wantMaps) {
        int total = 0, quietMs = 0;
        for (int waited = 0; waited < 30000 && (total < wantMaps || quietMs < 2000); waited += 200) {
            User::Rest(200);
            int m = 0, u = 0;
            user.CountMaps(&m, &u);
            total += m;
            quietMs = m == 0 && u == 0 ? quietMs + 200 : 0;
        }
    };

    // Resting on "Flat" (its tip): the tip comes once and stays.
    user.MoveTo(kTipX, kTipY);
    settle(1);
    user.CountMaps(&maps, &unmaps);
    Save(shots / "gallery_02_tip_shown.png", user.Root());
    before = CpuTicks(gallery);
    User::Rest(3000);
    const long resting = CpuTicks(gallery) - before;
    user.CountMaps(&maps, &unmaps);
    Save(shots / "gallery_03_tip_after_rest.png", user.Root());
    Check(maps == 0 && unmaps == 0, "resting 3 s on a tip maps and unmaps nothing (maps " + std::to_string(maps) +
                                        ", unmaps " + std::to_string(unmaps) + ")");
    std::printf("gallery CPU ticks over 3 s: parked %ld, resting on a tip %ld (%ld per second)\n", parked, resting,
                sysconf(_SC_CLK_TCK));

    // Resting on a group-list cell: the same.
    user.MoveTo(650, 418);
    settle(1);  // the cell's own tip
    user.CountMaps(&maps, &unmaps);
    User::Rest(3000);
    user.CountMaps(&maps, &unmaps);
    Save(shots / "gallery_04_cell_rest.png", user.Root());
    Check(maps == 0 && unmaps == 0, "resting 3 s on a group-list cell maps and unmaps nothing (maps " +
                                        std::to_string(maps) + ", unmaps " + std::to_string(unmaps) + ")");

    // The wheel over the lists, neither focused (the focus is in the edits section). A loaded machine may
    // take a while to repaint: the screen is looked at until the region changed or 10 s passed.
    const auto changedWithin = [&user](const std::vector<uint8_t>& before, int left, int top, int right, int bottom,
                                       std::vector<uint8_t>* after) {
        for (int waited = 0;; waited += 200) {
            User::Rest(200);
            *after = user.Root();
            if (Differ(before, *after, left, top, right, bottom) || waited >= 10000) {
                return Differ(before, *after, left, top, right, bottom);
            }
        }
    };
    std::vector<uint8_t> was = user.Root();
    std::vector<uint8_t> now;
    user.Wheel(750, 560, true, 3);  // the list without row selection: it scrolls
    const bool scrolled = changedWithin(was, 610, 500, 1180, 630, &now);
    Save(shots / "gallery_05_wheel_scrolls.png", now);
    Check(scrolled, "the wheel over the unfocused list scrolls it");
    User::Rest(800);  // the scroll's last repaints done before the next picture is the reference
    was = user.Root();
    user.Wheel(750, 430, true, 1);  // the list with row selection: the selection moves
    const bool selected = changedWithin(was, 610, 370, 1180, 500, &now);
    Save(shots / "gallery_06_wheel_selects.png", now);
    Check(selected, "the wheel over the list with row selection moves its selection");

    // A section moved by its caption's title.
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    Check(user.Find("Statics", &x0, &y0), "the Statics section is on the screen");
    user.Drag(x0 + 60, y0 + 10, x0 + 100, y0 + 50);
    // A loaded machine may show the section's last steps late: looked at until it is there or 10 s passed.
    bool moved = false;
    for (int waited = 0; !moved && waited <= 10000; waited += 200) {
        User::Rest(200);
        moved = user.Find("Statics", &x1, &y1) && x1 == x0 + 40 && y1 == y0 + 40;
    }
    Save(shots / "gallery_07_caption_drag.png", user.Root());
    Check(moved, "dragging the title moved the section by the drag (" + std::to_string(x1 - x0) + "," +
                     std::to_string(y1 - y0) + ")");

    StopGallery(gallery);
    return ExitStatus();
}
