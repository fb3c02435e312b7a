// A unique scratch folder for one test, removed with everything in it when the fixture ends,
// also when the test failed.
#pragma once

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

// A file's whole content; empty when it cannot be read.
std::string ReadText(const std::filesystem::path& path);

}  // namespace vesku::test
