// Reads what the process tests' child program (platform/testdata/list_fds_child.cpp) wrote: its
// arguments, argv[0] included, and the descriptors it found open when it started.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vesku::test {

struct ChildReport {
    std::vector<std::string> args;
    std::vector<int> fds;
};

// Empty when the file cannot be read (the child did not run).
ChildReport ReadChildReport(const std::filesystem::path& file);

}  // namespace vesku::test
