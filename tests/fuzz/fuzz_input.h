// Small helpers shared by the fuzz targets: the input as a NUL-terminated text and split into parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesku::fuzz {

// The input as text; embedded NULs stay, so a C-string reader stops at the first.
inline std::string Text(const uint8_t* data, size_t size) {
    return size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data), size);
}

// The input cut at each line feed (the parts of a target that takes several texts, such as a base URL
// and a reference). At most `limit` parts; the last one keeps the rest.
inline std::vector<std::string> Lines(const uint8_t* data, size_t size, size_t limit) {
    std::vector<std::string> parts;
    std::string_view rest(reinterpret_cast<const char*>(data), data == nullptr ? 0 : size);
    while (parts.size() + 1 < limit) {
        const size_t end = rest.find('\n');
        if (end == std::string_view::npos) break;
        parts.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    parts.emplace_back(rest);
    return parts;
}

// The input read as UTF-16 units (little-endian pairs; an odd last byte is dropped).
inline std::u16string Units(const uint8_t* data, size_t size) {
    std::u16string units(size / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    return units;
}

}  // namespace vesku::fuzz
