// The plain C walk that the tree benchmarks hold our walks against: the folder by path, each entry's
// facts by fstatat, and (when asked) the kept-attributes extended attribute of files and folders by
// lgetxattr on the entry's path: the facts a rescan reads, with no slower tool in the chain.
#pragma once

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdint>
#include <string>

namespace vesku::bench {

// The extended attribute that keeps the attributes POSIX has no bits for.
inline constexpr char kKeptAttributesName[] = "user.quorbel-vesku.attributes";

// The entries below `folder`, walked depth-first.
inline int64_t WalkC(const std::string& folder, bool attributes) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return 0;
    int64_t entries = 0;
    std::string path = folder + '/';
    const size_t base = path.size();
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' && (entry->d_name[1] == 0 || (entry->d_name[1] == '.' && entry->d_name[2] == 0))) {
            continue;
        }
        struct stat st;
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        ++entries;
        path.resize(base);
        path += entry->d_name;
        if (attributes && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
            char value[16];
            benchmark::DoNotOptimize(lgetxattr(path.c_str(), kKeptAttributesName, value, sizeof value));
        }
        if (S_ISDIR(st.st_mode)) entries += WalkC(path, attributes);
    }
    closedir(dir);
    return entries;
}

}  // namespace vesku::bench
