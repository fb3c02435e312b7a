// vesku-test-anchors: the client's executable with what only tests may do. Built with the tests only, never
// by scripts/run, never installed.
// - Update documents verify against the test PKI's "localhost" leaf (the signer the tests and the fake
//   web service's update listener use) instead of the program's anchors.
// - VESKU_TEST_CRASH_AT=KIND:N in the environment: SIGKILL at the N-th call of KIND (write, fsync, renameat2
//   or unlink: the platform's file calls) counted from the process's start; the programs it starts do not
//   inherit it.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/main/startup.h"
#include "runtime/openssl/update_signature.h"
#include "tests/support/file_fault_guard.h"

const char* const* JUXUpdateAnchors(size_t* count) {
    static const std::string anchor = [] {
        std::ifstream file(VESKU_TEST_ANCHOR);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }();
    static const char* const anchors[] = {anchor.c_str()};
    *count = 1;
    return anchors;
}

int main() {
    std::unique_ptr<vesku::test::FileFaultGuard> crash;
    if (const char* spec = std::getenv("VESKU_TEST_CRASH_AT"); spec != nullptr && *spec != '\0') {
        const std::string text = spec;
        const size_t colon = text.find(':');
        const std::string kind = text.substr(0, colon);
        const int nth = colon == std::string::npos ? 0 : std::atoi(text.c_str() + colon + 1);
        if (nth < 1 || (kind != "write" && kind != "fsync" && kind != "renameat2" && kind != "unlink")) return 2;
        crash = std::make_unique<vesku::test::FileFaultGuard>(kind, nth, vesku::test::kKillProcess);
        // The program this one relaunches starts without it.
        unsetenv("VESKU_TEST_CRASH_AT");
    }
    // The guard stays for the process's life: the teardown at exit() uses the files area too.
    return VeskuMain();
}
