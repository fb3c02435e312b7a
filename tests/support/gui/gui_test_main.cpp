// The main of GUI test binaries: the display stack registers its functions before anything starts
// the runtime, as a GUI program does; then each test starts the runtime (once per process) like the
// plain test main. The tests are headless: nothing here opens a display. XDG_RUNTIME_DIR is a folder
// of the process's own, so instance endpoints never meet another process's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/gui/gui_platform.h"
#include "runtime/system/runtime_init.h"
#include "tests/support/environment_guard.h"
#include "tests/support/temp_dir.h"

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
    // A window named as the instance endpoint publishes a socket, and finds the other processes'
    // ones: each test process keeps its endpoints in a folder of its own, never the user's.
    vesku::test::TempDir runtimeDir;
    vesku::test::EnvironmentGuard runtimeEnv{{"XDG_RUNTIME_DIR", runtimeDir.path().string()}};
    return RUN_ALL_TESTS();
}
