// Every test process starts the runtime before its first test, as the application does. A suite
// that must see the process as it is before start-up (unbound tables, unloaded modules) says so
// with VESKU_SUITE_BEFORE_RUNTIME_START; it then runs as CTest runs it, one case per process.
#pragma once

#include <string_view>

namespace vesku::test {

bool RegisterSuiteBeforeRuntimeStart(std::string_view suite);
bool IsSuiteBeforeRuntimeStart(std::string_view suite);

}  // namespace vesku::test

#define VESKU_SUITE_BEFORE_RUNTIME_START(suite) \
    [[maybe_unused]] static const bool kVeskuBeforeStart_##suite = vesku::test::RegisterSuiteBeforeRuntimeStart(#suite)
