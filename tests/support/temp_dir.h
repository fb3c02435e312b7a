// A unique scratch folder for one test, removed with everything in it when the fixture ends,
// also when the test failed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vesku::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Path of a name inside the folder.
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Replaces a file's content with `text` (bytes as given), creating the file when it is missing.
void WriteText(const std::filesystem::path& path, const std::string& text);
// As WriteText, then gives the file the modification time `fileTime` (100 ns units since 1601, as
// the engine records it), so that a recorded change with that time matches the file on disk.
void WriteTextAt(const std::filesystem::path& path, const std::string& text, uint64_t fileTime);

// A file's whole content; empty when it cannot be read.
std::string ReadText(const std::filesystem::path& path);

}  // namespace vesku::test
