// Points the platform's mount table and sysfs at fixtures for the life of the guard.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "platform/files/volumes.h"
#include "tests/support/temp_dir.h"

namespace vesku::test {

class MountSourcesGuard {
public:
    // A mount table file with `mountinfo` as its text, in a scratch folder that also serves as the sysfs
    // root (sysfs() to build device folders in).
    explicit MountSourcesGuard(const std::string& mountinfo) {
        WriteText(dir_ / "mountinfo", mountinfo);
        std::filesystem::create_directories(dir_ / "sys");
        previous_ = platform::SetMountSources({(dir_ / "mountinfo").string(), (dir_ / "sys").string()});
    }
    ~MountSourcesGuard() { platform::SetMountSources(std::move(previous_)); }
    MountSourcesGuard(const MountSourcesGuard&) = delete;
    MountSourcesGuard& operator=(const MountSourcesGuard&) = delete;

    std::filesystem::path sysfs() const { return dir_ / "sys"; }
    void Rewrite(const std::string& mountinfo) { WriteText(dir_ / "mountinfo", mountinfo); }

private:
    TempDir dir_;
    platform::MountSources previous_;
};

}  // namespace vesku::test
