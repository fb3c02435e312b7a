// CJUXFile reads and writes against raw read(2)/write(2) on the same descriptor kind; CJUXFindFile against
// readdir + fstatat on a folder of 10,000 files; and a walk of a tree of 100,000 files (100 folders of 1,000,
// one file in ten with kept attributes) with CJUXFindFile against a plain C walk reading the same facts
// (readdir, fstatat, the kept-attributes xattr of files and folders) and against `find -printf ''`. The walk
// is also measured without the attribute read on both sides (ours with the xattr calls answered at once).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_row.h"
#include "bench/c_walk.h"
#include "platform/files/file_calls.h"
#include "runtime/io/file.h"

namespace {

// Compares the file classes with direct system calls on the same kind of data. The read and write
// pairs move 64 MiB per iteration in blocks of a given size, and the folder pair lists one flat
// folder. The tree walks share one tree, built on first use, and count the entries they visit so
// that the rates can be compared. Fixtures create their files in the constructor and remove them
// in the destructor, which keeps the setup outside the timed loops.
constexpr int64_t kFileBytes = 64 << 20;

std::filesystem::path MakeScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesku-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    return pattern;
}

// Each byte becomes one UTF-16 unit, which is correct for ASCII paths only.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

void BM_FileWrite(benchmark::State& state) {
    auto folder = MakeScratchFolder();
    std::vector<char> block(static_cast<size_t>(state.range(0)), 'x');
    auto path = Wide((folder / "out").string());
    for (auto _ : state) {
        CJUXFile file;
        file.Open(path.c_str(), JUX_FILE_CREATE_ALWAYS, JUX_FILE_WRITE);
        // The block sizes in use divide 64 MiB evenly, so the loop ends exactly on kFileBytes:
        // 16,384 writes of 4 KiB, 1,024 of 64 KiB or 64 of 1 MiB.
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
    // Must stay declared before path: members are initialised in declaration order, and path is
    // built from folder.
    std::filesystem::path folder;
    std::filesystem::path path;
};

void BM_FileRead(benchmark::State& state) {
    ReadFixture fixture;
    std::vector<char> block(static_cast<size_t>(state.range(0)));
    auto path = Wide(fixture.path.string());
    for (auto _ : state) {
        CJUXFile file(path.c_str());
        // Starts at 1 only to enter the loop. The end of the file shows as a successful Read with
        // a count of 0.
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
            // The name is looked up relative to the open folder, so the full path is not resolved
            // again for each file. readdir also returns "." and "..", which pass this call too, so
            // one pass counts 10,002 entries.
            if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++entries;
        }
        closedir(dir);
    }
    state.SetItemsProcessed(entries);
}

BENCHMARK(BM_FindFile);
BENCHMARK(BM_ReaddirFstatat);

constexpr int kTreeFolders = 100;
constexpr int kTreeFilesPerFolder = 1000;
// The same name that the C walk uses, so the attributes set on the tree are the ones it looks for.
constexpr const char* kKeptName = vesku::bench::kKeptAttributesName;

// The tree, made once per process and removed at exit.
struct Tree {
    Tree() : root(MakeScratchFolder()) {
        for (int d = 0; d < kTreeFolders; ++d) {
            const std::filesystem::path folder = root / ("folder" + std::to_string(d));
            std::filesystem::create_directory(folder);
            for (int f = 0; f < kTreeFilesPerFolder; ++f) {
                const std::string file = (folder / ("file" + std::to_string(f) + ".txt")).string();
                const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (fd < 0) abort();
                close(fd);
                // Matches files 0, 10 and so on up to 990: 100 in each folder, 10,000 in the tree.
                if (f % 10 == 0) setxattr(file.c_str(), kKeptName, "4", 1, 0);  // may be unsupported: fine
            }
        }
    }
    ~Tree() { std::filesystem::remove_all(root); }
    std::filesystem::path root;
};

// The static is built on the first call, so a run that filters out the tree walks does not pay for
// 100,000 files. Code that calls this before its timed loop keeps the building out of the figure.
const Tree& TheTree() {
    static Tree tree;
    return tree;
}

// Counts the entries below the folder, not the folder itself: 100 folders and 100,000 files give
// 100,100 for the root. A folder that cannot be opened adds 0. The recursion relies on Next not
// reporting "." or "..", which would make it endless.
int64_t WalkOurs(const TJUXStringW& folder) {
    int64_t entries = 0;
    CJUXFindFile find;
    if (!find.First(folder.CStr())) return 0;
    JUXFindEntry entry;
    while (find.Next(&entry, nullptr)) {
        ++entries;
        benchmark::DoNotOptimize(entry.attributes);
        if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) {
            TJUXStringW child(folder);
            child.AppendChar(u'/');
            child.Append(entry.name);
            entries += WalkOurs(child);
        }
    }
    return entries;
}

// Gives the answer Linux gives for a missing attribute, -1 with ENODATA, but without entering the
// kernel.
ssize_t NoAttribute(const char*, const char*, void*, size_t) {
    errno = ENODATA;
    return -1;
}

ssize_t NoAttributeAt(int, const char*, int, const char*, void*, size_t) {
    errno = ENODATA;
    return -1;
}

void BM_TreeWalkFindFile(benchmark::State& state) {
    const bool attributes = state.range(0) != 0;
    const TJUXStringW root(Wide(TheTree().root.string()).c_str());
    vesku::platform::FileCallTable& calls = vesku::platform::FileCalls();
    // A copy, while calls is a reference to the live table. The entries replaced below can
    // therefore be put back afterwards.
    const vesku::platform::FileCallTable saved = calls;
    if (!attributes) {
        calls.lgetxattr = NoAttribute;
        calls.getxattrat = NoAttributeAt;
    }
    int64_t entries = 0;
    for (auto _ : state) entries += WalkOurs(root);
    // Without this the stubs would stay in place for later benchmarks in the same process, and a
    // later run with attributes:1 would measure a walk that reads none.
    calls = saved;
    state.SetItemsProcessed(entries);
}

void BM_TreeWalkC(benchmark::State& state) {
    const bool attributes = state.range(0) != 0;
    const std::string root = TheTree().root.string();
    int64_t entries = 0;
    for (auto _ : state) entries += vesku::bench::WalkC(root, attributes);
    state.SetItemsProcessed(entries);
}

void BM_TreeWalkFindPrintf(benchmark::State& state) {
    // The empty format makes find visit the whole tree and print nothing. The quotes keep a path
    // with spaces in one piece for the shell.
    const std::string command = "find '" + TheTree().root.string() + "' -printf ''";
    for (auto _ : state) {
        // Each iteration also pays for starting a shell and find, since system() runs the command
        // in a new process.
        if (system(command.c_str()) != 0) state.SkipWithError("find failed");
    }
    // Worked out rather than counted, as find reports nothing back: 100 * (1,000 + 1) = 100,100
    // entries per iteration, the same total that WalkOurs returns.
    state.SetItemsProcessed(state.iterations() * (kTreeFolders * (kTreeFilesPerFolder + 1)));
}

// ArgName puts the argument into the benchmark's name as attributes:1 or attributes:0, which is
// how the rows below tell the two variants apart.
BENCHMARK(BM_TreeWalkFindFile)->ArgName("attributes")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TreeWalkC)->ArgName("attributes")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TreeWalkFindPrintf)->Unit(benchmark::kMillisecond)->UseRealTime();

using vesku::bench::kHigherIsBetter;
VESKU_BENCH_ROW("tree walk 100k files vs C walk (readdir, fstatat, xattr)",
                {"BM_TreeWalkFindFile/attributes:1/real_time", "items_per_second"},
                {"BM_TreeWalkC/attributes:1/real_time", "items_per_second"}, kHigherIsBetter, 0.7);
VESKU_BENCH_ROW("tree walk 100k files vs find -printf ''",
                {"BM_TreeWalkFindFile/attributes:1/real_time", "items_per_second"},
                {"BM_TreeWalkFindPrintf/real_time", "items_per_second"}, kHigherIsBetter, 0);
VESKU_BENCH_ROW("tree walk without the xattr, both sides",
                {"BM_TreeWalkFindFile/attributes:0/real_time", "items_per_second"},
                {"BM_TreeWalkC/attributes:0/real_time", "items_per_second"}, kHigherIsBetter, 0);
// These names have no /real_time suffix because the two folder benchmarks are registered without
// UseRealTime.
VESKU_BENCH_ROW("folder of 10k: FindFile vs readdir+fstatat", {"BM_FindFile", "items_per_second"},
                {"BM_ReaddirFstatat", "items_per_second"}, kHigherIsBetter, 0);

}  // namespace
