// UTF-8 <-> UTF-16 for test code that builds wide paths and texts. Malformed input is a mistake
// in the test and aborts it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vesku::test {

std::u16string Wide(std::string_view utf8);
inline std::u16string Wide(const std::string& utf8) { return Wide(std::string_view(utf8)); }
inline std::u16string Wide(const char* utf8) { return Wide(std::string_view(utf8)); }
inline std::u16string Wide(const std::filesystem::path& path) { return Wide(path.string()); }
std::string Narrow(std::u16string_view utf16);

}  // namespace vesku::test
