// The main of every test binary: one place to prepare the process before the tests run. Each test
// starts the runtime (once per process), as the application does, so tests see the tables, the
// product texts and the starting thread's error texts in place; suites registered in
// runtime_start.h run before it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "runtime/system/runtime_init.h"
#include "tests/support/runtime_start.h"

namespace vesku::test {
namespace {

std::set<std::string, std::less<>>& SuitesBeforeStart() {
    static std::set<std::string, std::less<>> suites;
    return suites;
}

class RuntimeStart : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& test) override {
        if (IsSuiteBeforeRuntimeStart(test.test_suite_name())) return;
        if (!JUXRuntimeInit()) {
            std::fprintf(stderr, "The runtime start-up failed; the tests cannot run.\n");
            std::exit(1);
        }
    }
};

}  // namespace

bool RegisterSuiteBeforeRuntimeStart(std::string_view suite) {
    SuitesBeforeStart().emplace(suite);
    return true;
}

bool IsSuiteBeforeRuntimeStart(std::string_view suite) {
    return SuitesBeforeStart().find(suite) != SuitesBeforeStart().end();
}

}  // namespace vesku::test

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new vesku::test::RuntimeStart);
    return RUN_ALL_TESTS();
}
