// CJUXFile reads and writes against raw read(2)/write(2) on the same descriptor kind, and
// CJUXFindFile against readdir + fstatat on a folder of 10,000 files.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/file.h"

namespace {

constexpr int64_t kFileBytes = 64 << 20;

std::filesystem::path MakeScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesku-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    return pattern;
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

void BM_FileWrite(benchmark::State& state) {
    auto folder = MakeScratchFolder();
    std::vector<char> block(static_cast<size_t>(state.range(0)), 'x');
    auto path = Wide((folder / "out").string());
    for (auto _ : state) {
        CJUXFile file;
        file.Open(path.c_str(), JUX_FILE_CREATE_ALWAYS, JUX_FILE_WRITE);
        for (int64_t done = 0; done < kFileBytes; done += state.range(0)) {
            DWORD count;
            file.Write(block.data(), static_cast<DWORD>(block.size()), &count);
        }
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
    std::filesystem::remove_all(folder);
}

void BM_RawWrite(benchmark::State& state) {
    auto folder = MakeScratchFolder();
    std::vector<char> block(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        int fd = open((folder / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (int64_t done = 0; done < kFileBytes; done += state.range(0)) {
            if (write(fd, block.data(), block.size()) < 0) abort();
        }
        close(fd);
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
    std::filesystem::remove_all(folder);
}

struct ReadFixture {
    ReadFixture() : folder(MakeScratchFolder()), path(folder / "in") {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char> block(1 << 20, 'y');
        for (int64_t done = 0; done < kFileBytes; done += block.size()) {
            if (write(fd, block.data(), block.size()) < 0) abort();
        }
        close(fd);
    }
    ~ReadFixture() { std::filesystem::remove_all(folder); }
    std::filesystem::path folder;
    std::filesystem::path path;
};

void BM_FileRead(benchmark::State& state) {
    ReadFixture fixture;
    std::vector<char> block(static_cast<size_t>(state.range(0)));
    auto path = Wide(fixture.path.string());
    for (auto _ : state) {
        CJUXFile file(path.c_str());
        DWORD count = 1;
        while (count > 0 && file.Read(block.data(), static_cast<DWORD>(block.size()), &count)) {
        }
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_RawRead(benchmark::State& state) {
    ReadFixture fixture;
    std::vector<char> block(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        int fd = open(fixture.path.c_str(), O_RDONLY | O_CLOEXEC);
        while (read(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

BENCHMARK(BM_FileWrite)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_RawWrite)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_FileRead)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_RawRead)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

constexpr int kEntries = 10000;

struct FolderFixture {
    FolderFixture() : folder(MakeScratchFolder()) {
        for (int i = 0; i < kEntries; ++i) {
            int fd = open((folder / ("file" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT, 0644);
            close(fd);
        }
    }
    ~FolderFixture() { std::filesystem::remove_all(folder); }
    std::filesystem::path folder;
};

void BM_FindFile(benchmark::State& state) {
    FolderFixture fixture;
    auto folder = Wide(fixture.folder.string());
    int64_t entries = 0;
    for (auto _ : state) {
        CJUXFindFile find;
        find.First(folder.c_str());
        JUXFindEntry entry;
        while (find.Next(&entry, nullptr)) ++entries;
    }
    state.SetItemsProcessed(entries);
}

void BM_ReaddirFstatat(benchmark::State& state) {
    FolderFixture fixture;
    int64_t entries = 0;
    for (auto _ : state) {
        DIR* dir = opendir(fixture.folder.c_str());
        struct stat st;
        while (struct dirent* entry = readdir(dir)) {
            if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++entries;
        }
        closedir(dir);
    }
    state.SetItemsProcessed(entries);
}

BENCHMARK(BM_FindFile);
BENCHMARK(BM_ReaddirFstatat);

}  // namespace
