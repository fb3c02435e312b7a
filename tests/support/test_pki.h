// Where the test PKI of a CTest run lies (layout: tests/fakes/README.md), and the host identity taken
// from it.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/base/types.h"

class CJUXRSA;

namespace vesku::test {

// The CTest fixture's test PKI folder (VESKU_TEST_PKI_DIR); empty when the variable is unset.
std::filesystem::path TestPkiDir();

// The localhost leaf's certificate (DER) and key from `pki` stand in for the host's self-signed pair.
// Fails the test (without throwing) when a file is missing or the key does not parse.
void LoadHostIdentity(const std::filesystem::path& pki, std::vector<BYTE>& certificate, CJUXRSA& key);

}  // namespace vesku::test
