/*
 * Tests the installer's encoder and the clean-up code against each other: a path is encoded by the
 * installer's function, decoded by the C decoder and handed to the removal, so the two sides
 * cannot drift apart unnoticed. The last two tests run the built program, whose path is the
 * VESKU_CLEANUP_PROGRAM macro; the others call the functions in this process. Tests that touch
 * files work in a temporary folder of their own and check what is left on disk.
 */
#include "setup/installer/cleanup/cleanup.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "setup/installer/cleanup_handoff.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"

namespace fs = std::filesystem;
using vesku::test::TempDir;
using vesku::test::Wide;
using vesku::test::WriteText;

namespace {

// A refused folder fails the test but does not stop it; the empty string returned then is refused
// by the decoder as a bad argument.
std::string Hex(const fs::path& folder) {
    std::string hex;
    EXPECT_TRUE(vesku::setup::CleanupArgumentFor(Wide(folder), &hex));
    return hex;
}

// A data folder as an installation leaves it.
void MakeDataFolder(const fs::path& data) {
    fs::create_directories(data / "icons");
    WriteText(data / "vesku.exe", "program");
    WriteText(data / "icons/vesku-0.png", "png");
    WriteText(data / "uninstall.dll", "cleanup");
}

// Follows the program's own order, without the wait and the self-deletion: the removal runs only
// on a path that decoded whole.
int RemoveByArgument(const std::string& hex) {
    char path[kCleanupMaxPath];
    int result = CleanupDecode(hex.c_str(), path, sizeof path);
    return result != kCleanupRemoved ? result : CleanupRemoveDataFolder(path);
}

TEST(CleanupHandOff, AFolderOfMoreThan259UnitsGetsNoProgram) {
    std::string hex;
    // A slash and 258 letters make exactly 259 units, the longest folder accepted. One more letter
    // is refused, and the 1036 digits left in `hex` by the first call must be gone.
    EXPECT_TRUE(vesku::setup::CleanupArgumentFor(u"/" + std::u16string(258, u'a'), &hex));
    EXPECT_EQ(259u * 4, hex.size());
    EXPECT_FALSE(vesku::setup::CleanupArgumentFor(u"/" + std::u16string(259, u'a'), &hex));
    EXPECT_TRUE(hex.empty());
    EXPECT_FALSE(vesku::setup::CleanupArgumentFor(u"", &hex));
    // The last character lies outside the basic plane and takes two units, D83D and DE00: six
    // units in all, 24 digits.
    ASSERT_TRUE(vesku::setup::CleanupArgumentFor(u"/h\u00E9/\U0001F600", &hex));
    EXPECT_EQ("002F006800E9002FD83DDE00", hex);
}

TEST(Cleanup, DecodingIsStrictAndTakesWholeUnitsOnly) {
    struct Case {
        const char* hex;
        int result;
        const char* path;
    };
    const Case cases[] = {
        {"002F0061", kCleanupRemoved, "/a"},
        {"002F00E9", kCleanupRemoved, "/\xC3\xA9"},
        {"002FD83DDE00", kCleanupRemoved, "/\xF0\x9F\x98\x80"},
        {"002f0061", kCleanupBadArgument, nullptr},   // lower case
        {"002F006", kCleanupBadArgument, nullptr},    // odd: not whole units
        {"002F00G1", kCleanupBadArgument, nullptr},   // not hex
        {"", kCleanupBadArgument, nullptr},           // empty
        {"002F0000", kCleanupBadArgument, nullptr},   // NUL
        {"002FD83D", kCleanupBadArgument, nullptr},   // lone high surrogate
        {"002FDE00", kCleanupBadArgument, nullptr},   // lone low surrogate
        {" 002F0061", kCleanupBadArgument, nullptr},  // blank
    };
    for (const Case& c : cases) {
        char path[kCleanupMaxPath];
        EXPECT_EQ(c.result, CleanupDecode(c.hex, path, sizeof path)) << c.hex;
        // The buffer is compared only after a success; a refusal promises nothing about its
        // content.
        if (c.path != nullptr) {
            EXPECT_STREQ(c.path, path) << c.hex;
        }
    }
    // 260 units of AAAA are well-formed hex and no surrogates, so the length alone is the reason
    // for the refusal.
    std::string tooLong(260 * 4, 'A');
    char path[kCleanupMaxPath];
    EXPECT_EQ(kCleanupBadArgument, CleanupDecode(tooLong.c_str(), path, sizeof path));
}

TEST(Cleanup, RemovesTheDataFolderWithEverythingInIt) {
    TempDir dir;
    MakeDataFolder(dir / "data");
    EXPECT_EQ(kCleanupRemoved, RemoveByArgument(Hex(dir / "data")));
    EXPECT_FALSE(fs::exists(dir / "data"));
    EXPECT_TRUE(fs::exists(dir.path()));
}

TEST(Cleanup, RefusalsRemoveNothing) {
    TempDir dir;
    MakeDataFolder(dir / "data");
    fs::create_directories(dir / "other");
    WriteText(dir / "other/file", "keep");
    fs::create_directory_symlink(dir / "data", dir / "link");
    struct Case {
        const char* what;
        std::string hex;
        int result;
    };
    // Joining paths does not normalise them, so "other/../data" reaches the check with its ".." in
    // place. The parent of the data folder holds two folders and a link but no vesku.exe of its
    // own, which is what protects it.
    const Case cases[] = {
        {"lower-case hex",
         [&] {
             // Each '/' is encoded as 002F, so lower-casing changes at least one digit of any
             // absolute path.
             std::string h = Hex(dir / "data");
             for (char& c : h) c = static_cast<char>(tolower(c));
             return h;
         }(),
         kCleanupBadArgument},
        {"odd length", Hex(dir / "data").substr(1), kCleanupBadArgument},
        {"not hex", "ZZZZ", kCleanupBadArgument},
        {"a folder without vesku.exe", Hex(dir / "other"), kCleanupNotDataFolder},
        {"the parent of the data folder", Hex(dir.path()), kCleanupNotDataFolder},
        {"a symlinked folder", Hex(dir / "link"), kCleanupNotOwnFolder},
        {"a relative path", Hex("data"), kCleanupNotAbsolute},
        {"a parent component", Hex(dir / "other/../data"), kCleanupNotAbsolute},
        {"a missing folder", Hex(dir / "gone"), kCleanupNotOwnFolder},
        {"a file", Hex(dir / "other/file"), kCleanupNotOwnFolder},
    };
    // Both trees are checked after each case, so a wrong removal is reported under the case that
    // caused it.
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, RemoveByArgument(c.hex)) << c.what;
        EXPECT_TRUE(fs::exists(dir / "data/vesku.exe")) << c.what;
        EXPECT_TRUE(fs::exists(dir / "other/file")) << c.what;
    }
}

TEST(Cleanup, ALinkInsidePointingOutsideIsRemovedAndItsTargetStays) {
    TempDir dir;
    MakeDataFolder(dir / "data");
    fs::create_directories(dir / "outside/deep");
    WriteText(dir / "outside/deep/precious", "keep");
    // One link names a folder and the other a file one level down; a removal that followed the
    // first would empty "outside".
    fs::create_directory_symlink(dir / "outside", dir / "data/to-outside");
    fs::create_symlink(dir / "outside/deep/precious", dir / "data/icons/to-file");
    EXPECT_EQ(kCleanupRemoved, RemoveByArgument(Hex(dir / "data")));
    EXPECT_FALSE(fs::exists(dir / "data"));
    EXPECT_EQ("keep", vesku::test::ReadText(dir / "outside/deep/precious"));
}

TEST(Cleanup, TheProgramWaitsForItsParentRemovesTheFolderAndDeletesItself) {
    TempDir dir;
    MakeDataFolder(dir / "data");
    // The program deletes its own file at the end, so a copy is run and the built one stays for
    // the other tests.
    fs::copy_file(VESKU_CLEANUP_PROGRAM, dir / "uninstall.dll");
    fs::permissions(dir / "uninstall.dll", fs::perms(0755));
    // The shell starts the program and exits at once, as the uninstalling program does; the test then
    // waits for the program itself through a process descriptor.
    std::string script = "\"$0\" CleanupA \"$1\" & echo $!";
    // `sh -c` takes the program as $0 and the hex as $1; `echo $!` prints the process id of the
    // background program.
    std::string command = "sh -c '" + script + "' '" + (dir / "uninstall.dll").string() + "' " + Hex(dir / "data");
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    int pid = 0;
    ASSERT_EQ(1, fscanf(pipe, "%d", &pid));
    pclose(pipe);
    // The program is the shell's child, not the test's, so waitpid cannot wait for it. A negative
    // descriptor leaves nothing to watch, as when the program has already ended.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd watch{fd, POLLIN, 0};
        // A process descriptor becomes readable when its process ends; the wait has no time limit.
        ASSERT_EQ(1, poll(&watch, 1, -1));
        close(fd);
    }
    EXPECT_FALSE(fs::exists(dir / "data"));
    EXPECT_FALSE(fs::exists(dir / "uninstall.dll"));
}

TEST(Cleanup, TheProgramRefusesOtherEntriesAndArguments) {
    TempDir dir;
    MakeDataFolder(dir / "data");
    std::string program = VESKU_CLEANUP_PROGRAM;
    // The three cases are a wrong entry name, a missing argument and lower-case hex. `main`
    // returns from each before it reaches the self-deletion, so the built program can be run in
    // place.
    for (std::string arguments :
         {std::string(" Cleanup ") + Hex(dir / "data"), std::string(" CleanupA"), std::string(" CleanupA 2f00")}) {
        int status = system((program + arguments).c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(kCleanupBadArgument, WEXITSTATUS(status)) << arguments;
    }
    EXPECT_TRUE(fs::exists(dir / "data/vesku.exe"));
    EXPECT_TRUE(fs::exists(program));
}

}  // namespace
