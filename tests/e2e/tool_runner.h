// Running a real tool from an interop test: a shell command line in a scratch folder, its exit status,
// and files in and out as bytes. Arguments are test-made paths and hex texts, never outside input.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/types.h"

namespace vesku::test {

// The exit status of `command` run by the shell with its output kept in `dir`/tool.log; -1 when it
// did not exit normally.
inline int RunTool(const std::filesystem::path& dir, const std::string& command) {
    std::string line = "cd '" + dir.string() + "' && { " + command + " ; } >>tool.log 2>&1";
    int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string ToolLog(const std::filesystem::path& dir) {
    std::ifstream in(dir / "tool.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::filesystem::path& path, const void* data, size_t length) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
}

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
    WriteBytes(path, text.data(), text.size());
}

inline std::vector<BYTE> ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vesku::test
