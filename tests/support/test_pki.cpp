#include "tests/support/test_pki.h"

#include <cstdlib>

namespace vesku::test {

std::string TestPkiDir() {
    const char* dir = std::getenv("VESKU_TEST_PKI_DIR");
    return dir != nullptr ? dir : "";
}

}  // namespace vesku::test
