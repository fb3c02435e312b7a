/*
 * Creates and removes a scratch folder and reads or writes whole files as raw bytes. Binary mode
 * keeps line ends as given.
 */
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace vesku::test {

TempDir::TempDir() {
    // mkdtemp replaces the six X in place, so it needs this writable string, which then holds the
    // real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "vesku-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Collects errors instead of throwing, as this runs in a destructor.
    std::error_code ec;
    // Tests may leave read-only files or folders behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Done before the iterator advances, because advancing opens the folder just made
        // accessible.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ec);
    }
    std::filesystem::remove_all(path_, ec);
}

void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

void WriteTextAt(const std::filesystem::path& path, const std::string& text, uint64_t fileTime) {
    // Comes first, since writing would set a new modification time.
    WriteText(path, text);
    constexpr uint64_t kUnixEpoch = 116444736000000000ull;  // 1970-01-01 in 100 ns units since 1601
    // fileTime must not lie before 1970, or the unsigned difference wraps. For 116444736010000005
    // it is 10000005, which gives 1 s and 500 ns.
    const uint64_t since = fileTime - kUnixEpoch;
    const timespec times[2] = {{static_cast<time_t>(since / 10000000), static_cast<long>(since % 10000000 * 100)},
                               {static_cast<time_t>(since / 10000000), static_cast<long>(since % 10000000 * 100)}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) std::abort();
}

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vesku::test
