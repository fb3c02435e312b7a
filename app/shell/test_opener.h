// A recording desktop opener for the shell's tests. Header-only; tests only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/temp_dir.h"

namespace vesku::test {

// A folder on PATH whose xdg-open writes its arguments, one a line, into a pipe the test reads: the read
// waits for the opener without any clock.
class RecordingOpener {
public:
    RecordingOpener() {
        std::filesystem::create_directory(dir_ / "bin");
        EXPECT_EQ(0, mkfifo((dir_ / "record").c_str(), 0600));
        std::ofstream(dir_ / "bin" / "xdg-open")
            << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > '" << (dir_ / "record").string()
            << "'\n";
        std::filesystem::permissions(dir_ / "bin" / "xdg-open", std::filesystem::perms(0755));
    }
    std::string bin() const { return (dir_ / "bin").string(); }
    std::string Recorded() const {
        std::ifstream in(dir_ / "record");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    vesku::test::TempDir dir_;
};

}  // namespace vesku::test
