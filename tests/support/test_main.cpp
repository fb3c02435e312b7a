// The main of every test binary: one place to prepare the process before the tests run. Every
// test process starts the runtime once, as the application does, so tests see the tables, the
// product texts and the starting thread's error texts in place.
#include <gtest/gtest.h>

#include <cstdio>

#include "runtime/runtime_init.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!JUXRuntimeInit()) {
        std::fprintf(stderr, "The runtime start-up failed; the tests cannot run.\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
