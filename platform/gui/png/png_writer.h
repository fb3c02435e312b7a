// Writes 8-bit pixel rows to a PNG file with libpng.
// - Rows are top row first and tightly packed: width x 3 bytes (RGB) or width x 4 bytes (RGBA, alpha not
//   premultiplied) each, height rows in all.
// - A size of zero or less, fewer bytes than the rows need, a file that cannot be opened or an error inside
//   libpng answer false; a partly written file may then remain.
// Threads: any; nothing is shared between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace vesku::platform::gui {

enum class PngRows { kRgb = 3, kRgba = 4 };

bool WritePngRows(const std::filesystem::path& file, int width, int height, PngRows layout, const uint8_t* pixels,
                  size_t size);

inline bool WritePngRows(const std::filesystem::path& file, int width, int height, PngRows layout,
                         const std::vector<uint8_t>& pixels) {
    return WritePngRows(file, width, height, layout, pixels.data(), pixels.size());
}

}  // namespace vesku::platform::gui
