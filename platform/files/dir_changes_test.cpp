#include "platform/files/dir_changes.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/base/event.h"
#include "platform/base/last_error.h"
#include "platform/files/file_calls.h"
#include "platform/files/file_operations.h"
#include "platform/files/files_internal.h"
#include "tests/support/file_fault_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace {

namespace fs = std::filesystem;
using vesku::test::FileFaultGuard;
using vesku::test::TempDir;
using vesku::test::Wide;
using vesku::test::WriteText;

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES |
                          FILE_NOTIFY_CHANGE_LAST_WRITE;
// The kernel answers within milliseconds; this bound only ends a hang.
constexpr DWORD kKernelWaitMs = 5000;

std::string Utf8(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out += static_cast<char>(c);  // the tests' names are ASCII
    return out;
}

// One watched tree: arms reads and collects record names.
class Watch {
public:
    explicit Watch(const fs::path& root, DWORD length = 4096) : length_(length) {
        event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        handle_ = CreateDirectoryChangeHandle(Wide(root).c_str());
        EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << GetLastError();
        Arm();
    }
    ~Watch() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        CloseHandle(event_);
    }
    HANDLE handle() const { return handle_; }
    HANDLE event() const { return event_; }
    void Arm() { ASSERT_TRUE(ReadDirectoryChanges(handle_, length_, TRUE, kFilter, event_)) << GetLastError(); }

    // Waits for the next completed read and re-arms; false when none came. `actions` gets each
    // record's action beside its name.
    bool Next(std::vector<std::string>* names, DWORD* bytes = nullptr, std::vector<DWORD>* actions = nullptr) {
        if (WaitForSingleObject(event_, kKernelWaitMs) != WAIT_OBJECT_0) return false;
        std::vector<unsigned char> buffer(length_);
        DWORD transferred = 0;
        if (!GetDirectoryChangesResult(handle_, buffer.data(), length_, &transferred)) return false;
        if (bytes) *bytes = transferred;
        for (DWORD offset = 0; transferred != 0;) {
            const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer.data() + offset);
            names->push_back(Utf8(std::u16string(record->FileName, record->FileNameLength / 2)));
            if (actions) actions->push_back(record->Action);
            if (record->NextEntryOffset == 0) break;
            offset += record->NextEntryOffset;
        }
        Arm();
        return true;
    }
    // Collects names until `until` is among them (a sentinel the test writes last).
    std::vector<std::string> Until(const std::string& until) {
        std::vector<std::string> names;
        while (std::find(names.begin(), names.end(), until) == names.end()) {
            if (!Next(&names)) {
                ADD_FAILURE() << "no record of " << until;
                break;
            }
        }
        return names;
    }

private:
    DWORD length_;
    HANDLE event_;
    HANDLE handle_;
};

bool Has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(DirectoryChanges, RecordsNameChangedItemsRelativeToTheRoot) {
    TempDir dir;
    fs::create_directories(dir / "a/b");
    Watch watch(dir.path());
    WriteText(dir / "a/b/c.txt", "x");
    WriteText(dir / "top.txt", "x");
    const auto names = watch.Until("top.txt");
    EXPECT_TRUE(Has(names, "a/b/c.txt"));
}

TEST(DirectoryChanges, AFolderMadeIsWatchedBeforeItsRecordAndWhatItHoldsIsReported) {
    TempDir dir;
    Watch watch(dir.path());
    // Made at once after the folder: the file lands before or after the watch; both ways it is reported.
    fs::create_directories(dir / "new/deeper");
    WriteText(dir / "new/deeper/f.txt", "x");
    auto names = watch.Until("new/deeper/f.txt");
    EXPECT_TRUE(Has(names, "new"));
    // And the new folders are watched from then on.
    WriteText(dir / "new/deeper/g.txt", "x");
    names = watch.Until("new/deeper/g.txt");
}

TEST(DirectoryChanges, AFolderMovedWithinKeepsItsWatchesUnderTheNewName) {
    TempDir dir;
    fs::create_directories(dir / "a/b");
    Watch watch(dir.path());
    fs::rename(dir / "a", dir / "z");
    WriteText(dir / "z/b/f.txt", "x");
    const auto names = watch.Until("z/b/f.txt");
    EXPECT_TRUE(Has(names, "a"));
    EXPECT_TRUE(Has(names, "z"));
    EXPECT_FALSE(Has(names, "a/b/f.txt"));
}

// Keeps the reader of the kernel's events waiting while it lives (until Release), so that what a test
// does meanwhile is read as one late batch, as on a busy computer; the folders are then no longer
// where the first events found them.
class LateEvents {
public:
    LateEvents() : previous_(vesku::platform::FileCalls()) {
        s_previous = previous_.read;
        s_held = true;
        vesku::platform::FileCalls().read = [](int fd, void* buffer, size_t size) -> ssize_t {
            while (s_held.load()) usleep(1000);
            return s_previous(fd, buffer, size);
        };
    }
    ~LateEvents() {
        Release();
        vesku::platform::FileCalls() = previous_;
    }
    void Release() { s_held = false; }

private:
    const vesku::platform::FileCallTable previous_;
    static inline std::atomic<bool> s_held{false};
    static inline ssize_t (*s_previous)(int, void*, size_t) = nullptr;
};

// Waits until the watch has read everything done so far: a sentinel written last comes back in a
// result that is not the empty one of a reader told to look at the whole tree.
void Settle(Watch& watch, const fs::path& root, const std::string& tag) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::string sentinel = "sentinel-" + tag + "-" + std::to_string(attempt);
        WriteText(root / sentinel, "x");
        std::vector<std::string> names;
        DWORD bytes = 0;
        bool whole = false;
        while (!Has(names, sentinel) && !whole) {
            if (!watch.Next(&names, &bytes)) {
                ADD_FAILURE() << "no record of " << sentinel;
                return;
            }
            whole = bytes == 0;
        }
        if (!whole) return;
    }
    ADD_FAILURE() << "the watch never settled";
}

TEST(DirectoryChanges, FoldersMovedBeforeTheirEventsAreReadAreWatchedWhereTheyEnd) {
    struct Case {
        const char* name;
        void (*moves)(const fs::path& root);
        std::vector<const char*> writes;  // after the moves; each must be reported
    };
    const Case cases[] = {
        // A folder made, moved away, and another folder moved into its name at once.
        {"made, moved away, name taken",
         [](const fs::path& root) {
             fs::create_directories(root / "a/inner");
             fs::rename(root / "a", root / "away");
             fs::rename(root / "b", root / "a");
         },
         {"away/f.txt", "away/inner/g.txt", "a/q/h.txt"}},
        // Two folders trading names through a third, the first just made.
        {"made, then swapped",
         [](const fs::path& root) {
             fs::create_directories(root / "a/inner");
             fs::rename(root / "a", root / "spare");
             fs::rename(root / "b", root / "a");
             fs::rename(root / "spare", root / "b");
         },
         {"b/f.txt", "b/inner/g.txt", "a/q/h.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "b/q");
        Watch watch(dir.path());
        {
            LateEvents late;
            c.moves(dir.path());
            late.Release();
        }
        // The late batch may tell the reader to look at the whole tree; what follows is reported.
        Settle(watch, dir.path(), "moves");
        for (const char* write : c.writes) WriteText(dir / write, "x");
        WriteText(dir / "sentinel", "x");
        const auto names = watch.Until("sentinel");
        for (const char* write : c.writes) EXPECT_TRUE(Has(names, write)) << write;
    }
}

// Moves as a user makes them in a file manager, never over anything; false when the tree changed
// under the move (the name taken, the folder gone or moved into itself).
bool MoveNoReplace(const fs::path& from, const fs::path& to) {
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

std::vector<std::string> FoldersBelow(const fs::path& root) {
    std::vector<std::string> folders;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_directory() && !entry.is_symlink()) folders.push_back(fs::relative(entry.path(), root).string());
    }
    std::sort(folders.begin(), folders.end());
    return folders;
}

// Folders moved, swapped and replaced in bursts whose events are read late, as on a busy computer: the
// watches' names must end where every folder stands (a wrong one reports changes at another path, and
// a loop of names once stopped the reading thread for every watch in the process).
TEST(DirectoryChanges, AfterASeededStormOfMovesReadLateEveryFolderIsWatchedWhereItIs) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TempDir dir;
        for (const char* folder : {"d0/e0/g0", "d1/e1", "d2", "d3/e3", "d4", "d5"}) fs::create_directories(dir / folder);
        Watch watch(dir.path(), 1 << 20);
        std::mt19937 rnd(seed);
        auto pick = [&](const std::vector<std::string>& from) { return from[rnd() % from.size()]; };
        int count = 0;
        for (int round = 0; round < 12; ++round) {
            {
                LateEvents late;
                for (int move = 0; move < 8; ++move) {
                    ++count;
                    const auto folders = FoldersBelow(dir.path());
                    if (folders.size() < 2) break;
                    const std::string a = pick(folders), b = pick(folders);
                    // A place for a folder, never inside the folder itself.
                    auto place = [&](const std::string& avoid) {
                        std::vector<std::string> parents{""};
                        for (const auto& f : folders) {
                            if (f != avoid && !f.starts_with(avoid + "/")) parents.push_back(f);
                        }
                        const std::string parent = pick(parents);
                        return (parent.empty() ? "" : parent + "/") + "n" + std::to_string(count);
                    };
                    const bool apart = a != b && !a.starts_with(b + "/") && !b.starts_with(a + "/");
                    switch (rnd() % 3) {
                        case 0:
                            MoveNoReplace(dir / a, dir / place(a));
                            break;
                        case 1:  // two folders trade names through a third, with no gap
                            if (apart && MoveNoReplace(dir / a, dir / ("n" + std::to_string(count)))) {
                                MoveNoReplace(dir / b, dir / a);
                                MoveNoReplace(dir / ("n" + std::to_string(count)), dir / b);
                            }
                            break;
                        default:  // one folder moves away, another takes its name at once
                            if (apart && MoveNoReplace(dir / a, dir / place(a))) MoveNoReplace(dir / b, dir / a);
                            break;
                    }
                }
                late.Release();
            }
            Settle(watch, dir.path(), "round" + std::to_string(round));
        }
        // Every folder, wherever the storm left it, reports a write in it under its own path.
        const auto folders = FoldersBelow(dir.path());
        for (const auto& folder : folders) WriteText(dir / folder / "probe.txt", "x");
        WriteText(dir / "sentinel", "x");
        const auto names = watch.Until("sentinel");
        for (const auto& folder : folders) EXPECT_TRUE(Has(names, folder + "/probe.txt")) << folder;
        if (HasFailure()) return;
    }
}

TEST(DirectoryChanges, AFolderMovedOutOrBehindALinkReportsNothing) {
    TempDir dir;
    TempDir outside;
    fs::create_directories(dir / "a/b");
    fs::create_directories(outside / "target");
    fs::create_directory_symlink(outside / "target", dir / "link");
    Watch watch(dir.path());
    fs::rename(dir / "a", outside / "moved");
    WriteText(outside / "moved/b/f.txt", "x");
    WriteText(outside / "target/g.txt", "x");
    // A name that is not UTF-8 is neither reported nor in the way.
    WriteText(dir / "bad\xff", "x");
    WriteText(dir / "sentinel", "x");
    const auto names = watch.Until("sentinel");
    for (const auto& name : names) {
        EXPECT_TRUE(name == "a" || name == "sentinel") << name;
    }
}

TEST(DirectoryChanges, ChangesBeyondTheBufferGiveAnEmptyResult) {
    TempDir dir;
    Watch watch(dir.path(), 64);
    for (int i = 0; i < 10; ++i) WriteText(dir / ("file-" + std::to_string(i)), "x");
    std::vector<std::string> names;
    DWORD bytes = 1;
    // The first completion may come before all files are made; one of them overflows.
    while (bytes != 0 && watch.Next(&names, &bytes)) {
    }
    EXPECT_EQ(bytes, 0u);
}

TEST(DirectoryChanges, ALongWriteToOneFileNeverOverflowsTheBuffer) {
    TempDir dir;
    Watch watch(dir.path());
    // 1 GiB in 4 KiB pieces, as a download writes its temporary file: the kernel folds a write into
    // the one before only while the poller has not read it, so many thousands of events come through.
    const int fd = open((dir / "big.part").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> piece(4096, 'x');
    for (size_t written = 0; written < (size_t{1} << 30); written += piece.size()) {
        ASSERT_EQ(write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    }
    close(fd);
    WriteText(dir / "sentinel", "x");
    std::vector<std::string> names;
    while (!Has(names, "sentinel")) {
        DWORD bytes = 0;
        ASSERT_TRUE(watch.Next(&names, &bytes)) << "no record of the sentinel";
        ASSERT_NE(bytes, 0u) << "the changes did not fit the buffer";
    }
    EXPECT_TRUE(Has(names, "big.part"));
}

// The records up to the first one of `until`, with runs of one same record folded: whether a read
// came between two repeats is up to the poller, what comes between different records is not.
std::vector<std::pair<DWORD, std::string>> RecordsUntil(Watch& watch, const std::string& until) {
    std::vector<std::string> names;
    std::vector<DWORD> actions;
    while (!Has(names, until)) {
        if (!watch.Next(&names, nullptr, &actions)) {
            ADD_FAILURE() << "no record of " << until;
            break;
        }
    }
    std::vector<std::pair<DWORD, std::string>> records;
    for (size_t i = 0; i < names.size() && names[i] != until; ++i) {
        if (records.empty() || records.back() != std::pair(actions[i], names[i]))
            records.emplace_back(actions[i], names[i]);
    }
    return records;
}

void Append(const fs::path& path) { std::ofstream(path, std::ios::app) << "more"; }

TEST(DirectoryChanges, AModificationAfterARemoveOrRenameOfTheItemOrAFolderAboveIsKeptInItsPlace) {
    using Records = std::vector<std::pair<DWORD, std::string>>;
    struct Case {
        const char* name;
        void (*act)(const fs::path& dir);
        Records expected;
    };
    const Case cases[] = {
        {"removed and written again",
         [](const fs::path& dir) {
             Append(dir / "a");
             fs::remove(dir / "a");
             WriteText(dir / "a", "new");
         },
         {{FILE_ACTION_MODIFIED, "a"},
          {FILE_ACTION_REMOVED, "a"},
          {FILE_ACTION_ADDED, "a"},
          {FILE_ACTION_MODIFIED, "a"}}},
        {"renamed away and back",
         [](const fs::path& dir) {
             Append(dir / "a");
             fs::rename(dir / "a", dir / "b");
             fs::rename(dir / "b", dir / "a");
             Append(dir / "a");
         },
         {{FILE_ACTION_MODIFIED, "a"},
          {FILE_ACTION_RENAMED_OLD_NAME, "a"},
          {FILE_ACTION_RENAMED_NEW_NAME, "b"},
          {FILE_ACTION_RENAMED_OLD_NAME, "b"},
          {FILE_ACTION_RENAMED_NEW_NAME, "a"},
          {FILE_ACTION_MODIFIED, "a"}}},
        {"its folder renamed away and back",
         [](const fs::path& dir) {
             Append(dir / "d/f");
             fs::rename(dir / "d", dir / "e");
             fs::rename(dir / "e", dir / "d");
             Append(dir / "d/f");
         },
         {{FILE_ACTION_MODIFIED, "d/f"},
          {FILE_ACTION_RENAMED_OLD_NAME, "d"},
          {FILE_ACTION_RENAMED_NEW_NAME, "e"},
          {FILE_ACTION_RENAMED_OLD_NAME, "e"},
          {FILE_ACTION_RENAMED_NEW_NAME, "d"},
          {FILE_ACTION_MODIFIED, "d/f"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteText(dir / "a", "x");
        fs::create_directories(dir / "d");
        WriteText(dir / "d/f", "x");
        Watch watch(dir.path());
        c.act(dir.path());
        WriteText(dir / "sentinel", "x");
        EXPECT_EQ(RecordsUntil(watch, "sentinel"), c.expected);
    }
}

TEST(DirectoryChanges, TheRootDeletedOrMovedCompletesTheReadAndEndsReading) {
    for (const bool move : {false, true}) {
        TempDir dir;
        const fs::path root = dir / "root";
        fs::create_directory(root);
        Watch watch(root);
        if (move) {
            fs::rename(root, dir / "elsewhere");
        } else {
            fs::remove(root);
        }
        ASSERT_EQ(WaitForSingleObject(watch.event(), kKernelWaitMs), WAIT_OBJECT_0) << move;
        char buffer[4096];
        DWORD bytes = 0;
        EXPECT_TRUE(GetDirectoryChangesResult(watch.handle(), buffer, sizeof buffer, &bytes));
        EXPECT_FALSE(ReadDirectoryChanges(watch.handle(), 4096, TRUE, kFilter, watch.event()));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
}

TEST(DirectoryChanges, TheHandleKnowsItsRootFromAnotherFolderAtTheSamePath) {
    TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directory(root);
    Watch watch(root);
    const auto identity = [&](HANDLE handle) {
        BY_HANDLE_FILE_INFORMATION info{};
        EXPECT_TRUE(GetFileInformationByHandle(handle, &info));
        return std::tuple(info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow);
    };
    const auto ofPath = [&] {
        HANDLE file = CreateFileW(Wide(root).c_str(), 0, 7, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        const auto id = identity(file);
        CloseHandle(file);
        return id;
    };
    EXPECT_EQ(identity(watch.handle()), ofPath());
    fs::rename(root, dir / "old");
    fs::create_directory(root);
    EXPECT_NE(identity(watch.handle()), ofPath());
}

TEST(DirectoryChanges, CancelEndsTheReadAtOnce) {
    TempDir dir;
    Watch watch(dir.path());
    EXPECT_TRUE(CancelDirectoryChanges(watch.handle()));
    char buffer[4096];
    DWORD bytes = 0;
    EXPECT_FALSE(GetDirectoryChangesResult(watch.handle(), buffer, sizeof buffer, &bytes));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
}

TEST(DirectoryChanges, NothingReadyIsIncompleteWithoutWaiting) {
    TempDir dir;
    Watch watch(dir.path());
    char buffer[4096];
    DWORD bytes = 0;
    EXPECT_FALSE(GetDirectoryChangesResult(watch.handle(), buffer, sizeof buffer, &bytes));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
}

TEST(DirectoryChanges, OpenRefusesWhatIsNoFolder) {
    TempDir dir;
    TempDir target;
    WriteText(dir / "file", "x");
    fs::create_directory_symlink(target.path(), dir / "link");
    struct Case {
        const char* name;
        DWORD error;
    } const kCases[] = {{"file", ERROR_DIRECTORY}, {"link", ERROR_DIRECTORY}, {"missing", ERROR_FILE_NOT_FOUND}};
    for (const auto& c : kCases) {
        EXPECT_EQ(CreateDirectoryChangeHandle(Wide(dir / c.name).c_str()), INVALID_HANDLE_VALUE) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
}

TEST(DirectoryChanges, TheWatchLimitLeavesFoldersCountedAndARetryWatchesThem) {
    TempDir dir;
    fs::create_directories(dir / "a/b");
    fs::create_directories(dir / "c");
    HANDLE handle;
    {
        // The root gets its watch; every later folder hits the limit.
        FileFaultGuard limit("inotify_add_watch", 2, ENOSPC, 100);
        handle = CreateDirectoryChangeHandle(Wide(dir.path()).c_str());
    }
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(vesku::platform::GetDirectoryChangesUnwatched(handle), 3);
    EXPECT_EQ(vesku::platform::RetryDirectoryChangeWatches(handle), 0);
    EXPECT_EQ(vesku::platform::GetDirectoryChangesUnwatched(handle), 0);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(ReadDirectoryChanges(handle, 4096, TRUE, kFilter, event));
    WriteText(dir / "a/b/f.txt", "x");
    ASSERT_EQ(WaitForSingleObject(event, kKernelWaitMs), WAIT_OBJECT_0);
    CloseHandle(event);
    CloseHandle(handle);
}

TEST(DirectoryChanges, WithoutAnInstanceEveryFolderIsUnwatchedUntilARetry) {
    TempDir dir;
    fs::create_directories(dir / "a");
    HANDLE handle;
    {
        FileFaultGuard noInstance("inotify_init1", 1, EMFILE);
        handle = CreateDirectoryChangeHandle(Wide(dir.path()).c_str());
    }
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(vesku::platform::GetDirectoryChangesUnwatched(handle), 2);
    EXPECT_EQ(vesku::platform::RetryDirectoryChangeWatches(handle), 0);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(ReadDirectoryChanges(handle, 4096, TRUE, kFilter, event));
    WriteText(dir / "a/f.txt", "x");
    EXPECT_EQ(WaitForSingleObject(event, kKernelWaitMs), WAIT_OBJECT_0);
    CloseHandle(event);
    CloseHandle(handle);
}

TEST(DirectoryChanges, AFailedEventReadFailsTheResult) {
    TempDir dir;
    Watch watch(dir.path());
    char buffer[4096];
    DWORD bytes = 0;
    {
        FileFaultGuard readFails("read", 1, EIO);
        WriteText(dir / "f", "x");
        ASSERT_EQ(WaitForSingleObject(watch.event(), kKernelWaitMs), WAIT_OBJECT_0);
    }
    EXPECT_FALSE(GetDirectoryChangesResult(watch.handle(), buffer, sizeof buffer, &bytes));
    EXPECT_EQ(GetLastError(), vesku::platform::files::ErrorFromErrno(EIO));
}

TEST(LongPathName, ExistingItemsKeepTheirTextMissingOnesFail) {
    TempDir dir;
    WriteText(dir / "file", "x");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    struct Case {
        const char* name;
        DWORD result;  // 0: fails
        DWORD error;
    } const kCases[] = {{"file", 1, 0},
                        {"dangling", 1, 0},
                        {"missing", 0, ERROR_FILE_NOT_FOUND},
                        {"missing/deeper", 0, ERROR_PATH_NOT_FOUND}};
    for (const auto& c : kCases) {
        const std::u16string path = Wide(dir / c.name);
        WCHAR buffer[4096];
        const DWORD length = GetLongPathNameW(path.c_str(), buffer, 4096);
        if (c.result) {
            EXPECT_EQ(length, path.size()) << c.name;
            EXPECT_EQ(std::u16string(buffer), path) << c.name;
            EXPECT_EQ(GetLongPathNameW(path.c_str(), buffer, 2), path.size() + 1) << c.name;
        } else {
            EXPECT_EQ(length, 0u) << c.name;
            EXPECT_EQ(GetLastError(), c.error) << c.name;
        }
    }
}

}  // namespace

namespace {

TEST(DirectoryChanges, ArmingClearsASignalLeftFromRecordsAlreadyFetched) {
    TempDir dir;
    Watch watch(dir.path());
    WriteText(dir / "f", "x");
    ASSERT_EQ(WaitForSingleObject(watch.event(), kKernelWaitMs), WAIT_OBJECT_0);
    // The event is set again as if more records had come before the fetch took them all.
    SetEvent(watch.event());
    char buffer[4096];
    DWORD bytes = 0;
    ASSERT_TRUE(GetDirectoryChangesResult(watch.handle(), buffer, sizeof buffer, &bytes));
    watch.Arm();
    DWORD more = 0;
    if (WaitForSingleObject(watch.event(), 0) == WAIT_OBJECT_0) {
        // Only a real record may wake the reader.
        EXPECT_TRUE(GetDirectoryChangesResult(watch.handle(), buffer, sizeof buffer, &more)) << GetLastError();
    }
}

}  // namespace
