// Where the test PKI of a CTest run lies (layout: tests/fakes/README.md).
#pragma once

#include <string>

namespace vesku::test {

// The CTest fixture's test PKI folder (VESKU_TEST_PKI_DIR); empty when the variable is unset.
std::string TestPkiDir();

}  // namespace vesku::test
