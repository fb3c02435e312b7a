// Writes a build tool's output beside its destination and renames it into place, so a failed or
// interrupted write never leaves half a resource for the next build step to pick up.
#pragma once

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

namespace vesku::tools {

// False, with the reason on stderr, when the output could not be written; the destination is then
// left as it was.
inline bool ReplaceOutputFile(const std::string& path, std::string_view bytes) {
    const std::string temp = path + ".tmp";
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        std::cerr << temp << ": cannot write\n";
        out.close();
        std::remove(temp.c_str());
        return false;
    }
    out.close();
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::cerr << path << ": cannot write\n";
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace vesku::tools
