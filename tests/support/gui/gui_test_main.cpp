// The main of GUI test binaries: the display stack registers its functions before anything starts
// the runtime, as a GUI program does; then each test starts the runtime (once per process) like the
// plain test main. The tests are headless: nothing here opens a display.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/gui/gui_platform.h"
#include "runtime/system/runtime_init.h"

namespace {

class GuiRuntimeStart : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        if (!JUXRuntimeInit()) {
            std::fprintf(stderr, "The runtime start-up failed; the tests cannot run.\n");
            std::exit(1);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    vesku::platform::gui::RegisterGuiPlatform();
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new GuiRuntimeStart);
    return RUN_ALL_TESTS();
}
