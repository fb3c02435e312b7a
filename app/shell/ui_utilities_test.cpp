/*
 * Checks the shell's helper functions against fixed inputs and the exact texts, results and files
 * they must give. The larger tables of cases are walked row by row under SCOPED_TRACE, so a
 * failure names its row; strings are compared as UTF-8, or as UTF-16 where single units or
 * embedded NULs matter. Tests that touch the disk or the environment share a fixture with a
 * temporary directory, a HOME inside it and guarded variables. Dropped data comes either from the
 * platform's own drop object or from a data object that hands out bytes laid out by the test. A
 * log capture and a recording opener observe the function that starts another program.
 */
#include "app/shell/ui_utilities.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/test_opener.h"
#include "platform/gui/shell/drag_drop.h"
#include "platform/memory/global_memory.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vesku::test::EnvironmentGuard;
using vesku::test::RecordingOpener;
using vesku::test::TempDir;

// Built from pointer and length, so a NUL inside the text stays part of the comparison.
std::u16string Text(const TJUXStringW& text) { return std::u16string(text.CStr(), text.GetLength()); }
// Goes through CStr, so the result ends at the first NUL; use Text where a NUL could be in the
// string.
std::string Utf8(const TJUXStringW& text) { return TJUXStringA::ConvertWideUtf8(text).CStr(); }
TJUXStringW W(const std::string& utf8) { return TJUXStringW::FromUtf8(utf8.c_str()); }

// The shifts start from a 64-bit one, because shifting a plain int by 40 would be undefined.
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kTiB = int64_t{1} << 40;

TEST(UiUtilities, SizeTexts) {
    struct Case {
        int64_t bytes;
        const char* size;
        const char* floor;
        const char* tenth;
        const char* parts;
    };
    // The rows sit on the edges between the four functions. 104857 bytes are 0.0999999 MB: rounded
    // that is 0.1, floored 0.0, and it is the last size the at-least-a-tenth variant lifts. 99.96
    // MB is below 100, so it keeps one decimal and rounds to "100.0 MB", while flooring gives
    // "99.9 MB". 1.25 GB is exact in binary and its tie goes to the even digit, hence "1.2 GB".
    // 2000 TB shows that no larger unit follows.
    const std::vector<Case> cases = {
        {0, "0.0 MB", "0.0 MB", "0.0 MB", "0 MB"},
        {1, "0.0 MB", "0.0 MB", "0.1 MB", "0 MB"},
        {104857, "0.1 MB", "0.0 MB", "0.1 MB", "0.1 MB"},
        {104858, "0.1 MB", "0.1 MB", "0.1 MB", "0.1 MB"},
        {1572864, "1.5 MB", "1.5 MB", "1.5 MB", "1.5 MB"},
        {2 * kMiB, "2.0 MB", "2.0 MB", "2.0 MB", "2 MB"},
        {99 * kMiB + kMiB * 96 / 100, "100.0 MB", "99.9 MB", "100.0 MB", "100 MB"},
        {150 * kMiB, "150 MB", "150 MB", "150 MB", "150 MB"},
        {kGiB - 1, "1.0 GB", "1.0 GB", "1.0 GB", "1 GB"},  // still counted in MB: 1024.0 of them
        {kGiB, "1.0 GB", "1.0 GB", "1.0 GB", "1 GB"},
        {kGiB + kGiB / 4, "1.2 GB", "1.2 GB", "1.2 GB", "1.2 GB"},
        {250 * kGiB, "250 GB", "250 GB", "250 GB", "250 GB"},
        {kTiB - 1, "1.0 TB", "1.0 TB", "1.0 TB", "1 TB"},
        {kTiB, "1.0 TB", "1.0 TB", "1.0 TB", "1 TB"},
        {3 * kTiB + kTiB / 2, "3.5 TB", "3.5 TB", "3.5 TB", "3.5 TB"},
        {2000 * kTiB, "2000.0 TB", "2000.0 TB", "2000.0 TB", "2000 TB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        // One string serves all four calls, so a function that appended to its output instead of
        // replacing it would fail here.
        TJUXStringW text;
        FormatByteSize(&text, c.bytes);
        EXPECT_EQ(c.size, Utf8(text));
        FormatByteSizeFloor(&text, c.bytes);
        EXPECT_EQ(c.floor, Utf8(text));
        FormatByteSizeAtLeastTenth(&text, c.bytes);
        EXPECT_EQ(c.tenth, Utf8(text));
        FormatByteSizeParts(c.bytes, &text);
        EXPECT_EQ(c.parts, Utf8(text));
    }
}

TEST(UiUtilities, ProgressText) {
    struct Case {
        const char* name;
        uint64_t count;
        uint64_t bytes;
        const char* expected;
    };
    // With no files left the byte count plays no part. The long name has 31 characters and is cut
    // to 25: 22 of its own, the last one a blank, plus the three dots. The largest 64-bit count
    // must print unsigned; formatted as signed it would read -1.
    const std::vector<Case> cases = {
        {"Photos", 0, 0, "\"Photos\" is up to date"},
        {"Photos", 1, 2 * kMiB, "Photos (1 file, 2 MB remaining)"},
        {"Photos", 12, 1572864, "Photos (12 files, 1.5 MB remaining)"},
        {"A share with a rather long name", 3, 150 * kMiB, "A share with a rather ... (3 files, 150 MB remaining)"},
        {"A share with a rather long name", 0, 0, "\"A share with a rather ...\" is up to date"},
        {"Big", 18446744073709551615ull, 0, "Big (18446744073709551615 files, 0 MB remaining)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        TJUXStringW text;
        FormatProgressText(W(c.name), c.count, c.bytes, &text);
        EXPECT_EQ(c.expected, Utf8(text));
    }
}

TEST(UiUtilities, DateTimeOnTheTwelveHourClock) {
    struct Case {
        uint64_t fileTime;
        const char* expected;
    };
    // 2024-01-01 00:00:00 UTC, plus minutes.
    constexpr uint64_t kNewYear = 133'485'408'000'000'000ull;
    // A file time counts steps of 100 nanoseconds, so a minute is 60 times 10,000,000 of them.
    constexpr uint64_t kMinute = 600'000'000ull;
    // Both ends of the 12-hour clock are covered: 00:05 becomes 12:05 AM, noon stays 12:00 PM and
    // 13:07 becomes 01:07 PM. The last row adds 41 days to 1 January, which is 11 February;
    // "11/2/2024" therefore proves that the day comes before the month. Hours and minutes keep
    // their leading zero, day and month have none.
    const std::vector<Case> cases = {
        {kNewYear + 5 * kMinute, "1/1/2024 12:05 AM"},
        {kNewYear + 12 * 60 * kMinute, "1/1/2024 12:00 PM"},
        {kNewYear + (13 * 60 + 7) * kMinute, "1/1/2024 01:07 PM"},
        {kNewYear + (11 * 60 + 59) * kMinute, "1/1/2024 11:59 AM"},
        {kNewYear + (41 * 24 * 60 + 23 * 60 + 30) * kMinute, "11/2/2024 11:30 PM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // FILETIME holds the low half first; the first cast keeps just the lower 32 bits of the
        // value.
        FILETIME time{static_cast<DWORD>(c.fileTime), static_cast<DWORD>(c.fileTime >> 32)};
        TJUXStringW text;
        FormatDateTime(time, &text);
        EXPECT_EQ(c.expected, Utf8(text));
    }
}

TEST(UiUtilities, CommandLineSwitchesAreWholeWords) {
    struct Case {
        const char16_t* line;
        const char16_t* word;
        bool found;
    };
    // The rows with verbs depend on how many elements each verb takes. "-join" owns the next two,
    // so in "-join share -hidden" the switch is swallowed as the second argument, while one more
    // element before it leaves it free. In "-del -join" the second word is an argument and does
    // not count as a verb. Quotes around a lone switch do not hide it, since the elements are
    // compared without them.
    const std::vector<Case> cases = {
        {u"-hidden", u"-hidden", true},
        {u"-hidden -u", u"-hidden", true},
        {u"-u -hidden", u"-hidden", true},
        {u"-x -hidden -u", u"-hidden", true},
        {u"-hiddenx", u"-hidden", false},
        {u"-hiddenx -u", u"-hidden", false},
        {u"x-hidden", u"-hidden", false},
        {u"-HIDDEN", u"-hidden", false},
        {u"-add /a -hidden-folder", u"-hidden", false},
        // Inside a quoted element, a blank-separated word is part of that element.
        {u"-add \"/home/u/Photos -apply 2024\"", u"-apply", false},
        {u"-add \"/home/u/Photos -apply 2024\"", u"-add", true},
        {u"-add \"/home/u/a -closeall b\"", u"-closeall", false},
        {u"-leave \"x -u y\" -hidden", u"-u", false},
        {u"-leave \"x -u y\" -hidden", u"-hidden", true},
        {u"\"-hidden\"", u"-hidden", true},
        // A verb's arguments are its own, whatever they spell.
        {u"-add -u", u"-u", false},
        {u"-del -join", u"-join", false},
        {u"-join share -hidden", u"-hidden", false},
        {u"-join share /home/u/Vesku -hidden", u"-hidden", true},
        {u"-hidden -add /a", u"-hidden", true},
        {u"", u"-hidden", false},
        {nullptr, u"-hidden", false},
        {u"-hidden", nullptr, false},
        {u"-hidden", u"", false},
    };
    for (const Case& c : cases) {
        // A null line gets a fixed label, so no string is built from a null pointer just for the
        // trace.
        SCOPED_TRACE(c.line == nullptr ? "null" : Utf8(TJUXStringW(c.line)));
        EXPECT_EQ(c.found, HasCommandLineSwitch(c.line, c.word));
    }
}

TEST(UiUtilities, EmailAddresses) {
    struct Case {
        const char* address;
        bool valid;
    };
    // The top-level domain rows mark the limit of six letters: "museum" and "travel" pass,
    // "company" has seven and fails. Upper case is accepted in both halves. The accented rows are
    // UTF-8 byte pairs that W turns into one letter each, so they test a non-ASCII letter and not
    // stray bytes. The row ending in a line break catches an expression whose end anchor would
    // match just before it.
    const std::vector<Case> cases = {
        {"ann@example.com", true},
        {"Ann.Smith@Example.COM", true},
        {"ann-marie@example.com", true},
        {"o'brien@example.ie", true},
        {"ann+tag@example.com", true},
        {"a!#$b@example.com", true},
        {"ann@mail.eu.example.co.uk", true},
        {"ann@my-host.example.museum", true},
        {"ann@example.company", false},  // six letters at most
        {"ann@example.travel", true},
        {"ann@ex-ample.com", true},
        {"ann..smith@example.com", false},
        {".ann@example.com", false},
        {"ann.@example.com", false},
        {"ann@example..com", false},
        {"ann@example", false},
        {"ann@example.c", false},
        {"ann@example.c0m", false},
        {"ann example@example.com", false},
        {"ann@@example.com", false},
        {"@example.com", false},
        {"", false},
        {"ann\xc3\xa9@example.com", false},
        {"ann@ex\xc3\xa4mple.com", false},
        {"ann@example.com\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(c.valid, IsValidEmail(W(c.address)));
    }
    // A NUL inside ends no check early.
    const char16_t withNul[] = u"ann@example.com\0x";
    // The address has 15 characters; with the NUL and the "x" after it that makes 17. The length
    // is passed because a string built from the pointer alone would stop at the NUL and look
    // valid.
    EXPECT_FALSE(IsValidEmail(TJUXStringW(withNul, 17)));
}

// Four threads each run 200 rounds with one valid and one invalid address. If matching changed
// anything in the shared expressions, answers could get mixed up between the threads.
TEST(UiUtilities, ConcurrentEmailChecksShareTheCompiledExpressions) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&wrong] {
            for (int i = 0; i < 200; ++i) {
                // Rounds with a wrong answer are counted in an atomic and judged once, on the main
                // thread. The second check is skipped when the first is already wrong, so the
                // total is of rounds, not of checks.
                if (!IsValidEmail(W("ann@example.com")) || IsValidEmail(W("ann..b@example.com"))) ++wrong;
            }
        });
    }
    // All threads must be joined before the count is read, and before the counter they hold by
    // reference goes out of scope.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, wrong.load());
}

TEST(UiUtilities, FolderDisplayNamesAndDriveNumbers) {
    // The expected numbers rest on "/" being the one logical drive here. Any other first character
    // then gives its count plus one, which is 2.
    EXPECT_EQ(1u, GetDriveNumber(u'/'));
    EXPECT_EQ(2u, GetDriveNumber(u'C'));  // no such drive: one past the last
    struct Case {
        const char* path;
        const char* name;
    };
    // The VOLUME rows follow from the drive numbers above. "/home/ann/" has nothing after its last
    // slash and starts with "/", giving 1; "relative" has no slash at all and starts with "r",
    // which is no drive, giving 2.
    const std::vector<Case> cases = {
        {"/home/ann/My Documents", "My Documents"},
        {"/home/ann/", "VOLUME1"},
        {"/", "VOLUME1"},
        {"relative", "VOLUME2"},
        {"/media/usb", "usb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        TJUXStringW name;
        GetFolderDisplayName(W(c.path), &name);
        EXPECT_EQ(c.name, Utf8(name));
    }
}

TEST(UiUtilities, HexEncodeWideStopsAt259Units) {
    // Eight bytes more than the documented size, filled with "x" before the first two calls, so
    // that a write past the end shows up as a changed byte.
    char buffer[kHexEncodeWideBufferSize + 8];
    std::memset(buffer, 'x', sizeof buffer);
    HexEncodeWide(TJUXStringW(u"/h\u00e9\U0001F600"), buffer);
    // The emoji lies outside the basic plane and takes two UTF-16 units, D83D and DE00. The text
    // thus has five units and gives 20 digits.
    EXPECT_STREQ("002F006800E9D83DDE00", buffer);

    std::memset(buffer, 'x', sizeof buffer);
    // 300 units are cut to 259, which makes 259 * 4 = 1036 digits with the NUL at index 1036. The
    // last four digits, from index 1032, must be a whole unit: the cut never falls inside one.
    HexEncodeWide(TJUXStringW(std::u16string(300, u'\uABCD').c_str()), buffer);
    EXPECT_EQ(1036u, std::strlen(buffer));
    EXPECT_EQ(0, buffer[1036]);
    EXPECT_EQ('x', buffer[1037]);  // nothing past the documented size
    EXPECT_EQ(0, std::strncmp(buffer + 1032, "ABCD", 4));

    // The buffer still holds the digits of the call before, so an empty text has to write its NUL
    // to pass.
    HexEncodeWide(TJUXStringW(), buffer);
    EXPECT_STREQ("", buffer);
}

TEST(UiUtilities, ShortenText) {
    struct Case {
        const char* text;
        int32_t length;
        bool atEnd;
        bool shortened;
        const char* result;
    };
    // The dots count towards the length. Cutting to 7 in the middle leaves 4 characters, two from
    // each side; cutting to 8 leaves 5, and the odd one goes to the tail. A text exactly as long
    // as the limit is left alone. A limit of 3 leaves room for nothing but the dots, and a limit
    // of 2 gives the same three dots although they exceed it.
    const std::vector<Case> cases = {
        {"abcdefghij", 7, false, true, "ab...ij"},     {"abcdefghij", 8, false, true, "ab...hij"},
        {"abcdefghij", 7, true, true, "abcd..."},      {"abcdefghij", 10, false, false, "abcdefghij"},
        {"abcdefghij", 11, true, false, "abcdefghij"}, {"abcdefghij", 2, true, true, "..."},
        {"abcdefghij", 3, false, true, "..."},         {"", 0, true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + "/" + std::to_string(c.length));
        TJUXStringW text = W(c.text);
        EXPECT_EQ(c.shortened, ShortenText(&text, c.length, c.atEnd));
        EXPECT_EQ(c.result, Utf8(text));
    }
}

TEST(UiUtilities, SmallTextHelpers) {
    TJUXStringW out(u">");
    const char16_t messy[] = u"a \t\r\n b\0\0c  ";
    // Passed with its length of 12, because the two NULs in the middle are part of the input. Five
    // different blanks after "a" become one, as do the NULs, and the blanks at the end shrink to
    // one but are not removed. The ">" already in the output must survive, since the function
    // appends.
    CollapseWhitespace(TJUXStringW(messy, 12), &out);
    EXPECT_EQ(u">a b c ", Text(out));

    struct Person {
        const char* first;
        const char* last;
        const char* expected;
    };
    // Only trailing blanks are removed, so a missing first name leaves the joining blank in front:
    // " Smith". When both parts are nothing but blanks, the whole trims to empty and the e-mail
    // takes its place.
    const std::vector<Person> people = {
        {"Ann  ", "Smith ", "Ann Smith"},
        {"Ann", "", "Ann"},
        {"", "Smith", " Smith"},
        {"  ", "  ", "ann@example.com"},
    };
    for (const Person& p : people) {
        TJUXStringW name;
        FormatPersonName(&name, W(p.first), W(p.last), W("ann@example.com"));
        EXPECT_EQ(p.expected, Utf8(name));
    }

    EXPECT_TRUE(IsAllDigits(TJUXStringW()));
    EXPECT_TRUE(IsAllDigits(W("0123456789")));
    EXPECT_FALSE(IsAllDigits(W("12a")));
    EXPECT_FALSE(IsAllDigits(W("-1")));
    EXPECT_FALSE(IsAllDigits(W("\xd9\xa3")));  // an Arabic-Indic digit is no 0 to 9

    TJUXStringW assigned(u"old");
    AssignAnsiText(&assigned, "gr\xc3\xbc\xc3\x9f");
    EXPECT_EQ(u"gr\u00fc\u00df", Text(assigned));

    TJUXStringW error(u"Failed: ");
    AppendSystemErrorText(&error, ERROR_FILE_NOT_FOUND);
    // "Failed: " has 8 characters, so a longer text proves that a message was appended. Its
    // wording is the system's and is not compared.
    EXPECT_GT(error.GetLength(), 8);
    TJUXStringW none(u"x");
    // A code expected to have no system message; the text before it must then stay as it was.
    AppendSystemErrorText(&none, 0x7FFFFFF0u);
    EXPECT_EQ(u"x", Text(none));
}

TEST(UiUtilities, SystemChecksOfThisPlatform) {
    // Each of the first five flags starts as the opposite of its expected value, so a flag that is
    // not written fails. The last one starts true and has to remain so.
    UacState state{false, false, true, true, true, true};
    GetUacState(&state);
    EXPECT_TRUE(state.isAdminMember);
    EXPECT_TRUE(state.isElevated);
    EXPECT_FALSE(state.reserved);
    EXPECT_FALSE(state.isSystem);
    EXPECT_FALSE(state.uacEnabled);
    EXPECT_TRUE(state.elevationNeeded);  // untouched
    EXPECT_FALSE(IsWow64());
    EXPECT_FALSE(IsPreVistaWindows());
    EXPECT_TRUE(IsXpSp3OrLater());
}

class UiUtilitiesFiles : public ::testing::Test {
protected:
    // The environment guard takes its HOME from the temporary directory, and the folder itself is
    // created in the body. The two XDG variables get no value, so that a setting of the machine
    // running the tests cannot lead data elsewhere; the icon tests look for it under HOME.
    UiUtilitiesFiles()
        : env_({{"HOME", (dir_ / "home").string()},
                {"XDG_DATA_HOME", std::nullopt},
                {"XDG_CONFIG_HOME", std::nullopt}}) {
        fs::create_directories(dir_ / "home");
    }
    // Only builds the name and creates nothing, so tests also use it for files that must be
    // missing.
    TJUXStringW Path(const std::string& name) const { return W((dir_ / name).string()); }

    // Must stay declared before env_: members are initialised in this order and env_ reads this
    // path. They are destroyed in reverse, so the guard goes before the directory.
    TempDir dir_;
    EnvironmentGuard env_;
};

TEST_F(UiUtilitiesFiles, SameFileIsTheSameIdentityNotTheSameContent) {
    vesku::test::WriteText(dir_ / "a.txt", "same");
    vesku::test::WriteText(dir_ / "copy.txt", "same");
    // A hard link is a second name for the same device and file number, so it counts as the same
    // file, while the copy with equal content does not. ASSERT stops the test here if the file
    // system refuses the link.
    ASSERT_EQ(0, link((dir_ / "a.txt").c_str(), (dir_ / "hard.txt").c_str()));
    EXPECT_TRUE(IsSameFile(Path("a.txt"), Path("a.txt")));
    EXPECT_TRUE(IsSameFile(Path("a.txt"), Path("hard.txt")));
    EXPECT_FALSE(IsSameFile(Path("a.txt"), Path("copy.txt")));
    EXPECT_FALSE(IsSameFile(Path("a.txt"), Path("missing.txt")));
    // Equal names are not enough: with no file there is no identity to compare.
    EXPECT_FALSE(IsSameFile(Path("missing.txt"), Path("missing.txt")));
}

TEST_F(UiUtilitiesFiles, DroppedPathsAreReadWithinTheirBlock) {
    fs::create_directory(dir_ / "My Folder");
    vesku::test::WriteText(dir_ / "file.txt", "x");
    IDataObject* one = vesku::platform::gui::CreateFileDropData({Text(Path("My Folder"))});
    std::vector<TJUXStringW> paths;
    ASSERT_TRUE(GetDroppedPaths(one, &paths));
    ASSERT_EQ(1u, paths.size());
    EXPECT_EQ(Text(Path("My Folder")), Text(paths[0]));
    EXPECT_TRUE(DropIsSingleFolder(one));
    // The test owns the reference it got from CreateFileDropData and gives it up here.
    one->Release();

    IDataObject* two = vesku::platform::gui::CreateFileDropData({Text(Path("My Folder")), Text(Path("file.txt"))});
    // GetDroppedPaths appends, so without this the first object's path would be counted too.
    paths.clear();
    ASSERT_TRUE(GetDroppedPaths(two, &paths));
    EXPECT_EQ(2u, paths.size());
    // The first name is a folder, yet two names are no single folder.
    EXPECT_FALSE(DropIsSingleFolder(two));
    two->Release();

    // A plain file, a name that does not exist and an empty list all fail the check; one existing
    // folder passes.
    EXPECT_FALSE(PathListIsSingleFolder({Path("file.txt")}));
    EXPECT_FALSE(PathListIsSingleFolder({Path("gone")}));
    EXPECT_TRUE(PathListIsSingleFolder({Path("My Folder")}));
    EXPECT_FALSE(PathListIsSingleFolder({}));
}

// A data object whose CF_HDROP block is made by the test, byte for byte.
class RawDropData : public IDataObject {
public:
    explicit RawDropData(std::vector<BYTE> bytes) : bytes_(std::move(bytes)) {}
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // The count is fixed because the object lives on the test's stack: a Release by the code under
    // test must never delete it.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    // Each call hands out a fresh copy of the bytes. A null pUnkForRelease means that the receiver
    // frees the block, as usual for a storage medium.
    HRESULT GetData(const FORMATETC* format, STGMEDIUM* medium) override {
        if (format->cfFormat != CF_HDROP) return DV_E_FORMATETC;
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes_.size());
        std::memcpy(GlobalLock(block), bytes_.data(), bytes_.size());
        GlobalUnlock(block);
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = block;
        medium->pUnkForRelease = nullptr;
        return S_OK;
    }
    HRESULT QueryGetData(const FORMATETC*) override { return S_OK; }

private:
    std::vector<BYTE> bytes_;
};

// Puts a drop header in front of the raw name bytes. Offset and width flag are stored as given,
// without a check against the names, so a test can state an offset that points outside them. The
// names come as a std::string with its own length, which lets them hold NULs.
std::vector<BYTE> DropBlock(DWORD offset, bool wide, const std::string& names) {
    DROPFILES header{};
    header.pFiles = offset;
    header.fWide = wide ? TRUE : FALSE;
    std::vector<BYTE> bytes(sizeof header);
    // Reserved up front: GCC 12 otherwise reports the insert's reallocation path, which moves the empty
    // tail after the insertion point, as reading past the header (a false -Warray-bounds at -O3).
    bytes.reserve(sizeof header + names.size());
    std::memcpy(bytes.data(), &header, sizeof header);
    bytes.insert(bytes.end(), names.begin(), names.end());
    return bytes;
}

TEST(UiUtilities, MalformedDropBlocksNeverReadPastTheirEnd) {
    struct Case {
        const char* name;
        std::vector<BYTE> block;
        bool read;
        std::vector<std::string> paths;
    };
    const DWORD start = sizeof(DROPFILES);
    // Literals with NULs inside need their explicit length, or the string would end at the first
    // one. In the wide row the five bytes form the units "/" and "x" plus half a unit, which is
    // dropped. A missing final NUL is tolerated, with the block's end closing the name. An offset
    // beyond the block or within the header, or a block shorter than the header, is a failure and
    // yields no paths.
    const std::vector<Case> cases = {
        {"narrow names", DropBlock(start, false, std::string("/a\0/b c\0\0", 9)), true, {"/a", "/b c"}},
        {"narrow, stops at the empty name", DropBlock(start, false, std::string("/a\0\0/b\0", 7)), true, {"/a"}},
        {"narrow, last name unterminated", DropBlock(start, false, "/a"), true, {"/a"}},
        {"wide, odd trailing byte", DropBlock(start, true, std::string("/\0x\0y", 5)), true, {"/x"}},
        {"offset past the end", DropBlock(start + 100, false, "/a"), false, {}},
        {"offset inside the header", DropBlock(4, false, "/a"), false, {}},
        {"header cut short", std::vector<BYTE>(8, 0), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawDropData data(c.block);
        std::vector<TJUXStringW> paths;
        EXPECT_EQ(c.read, GetDroppedPaths(&data, &paths));
        std::vector<std::string> got;
        for (const TJUXStringW& path : paths) got.push_back(Utf8(path));
        EXPECT_EQ(c.paths, got);
    }
}

TEST_F(UiUtilitiesFiles, ShellLinksBecomeDesktopEntries) {
    // Four ways to lack a target or a link path, null and empty alike. The check after them makes
    // sure that none left a file behind.
    EXPECT_EQ(E_FAIL, CreateShellLink(nullptr, nullptr, nullptr, nullptr, Path("x.lnk").CStr(), -1));
    EXPECT_EQ(E_FAIL, CreateShellLink(nullptr, u"/usr/bin/true", nullptr, nullptr, nullptr, -1));
    EXPECT_EQ(E_FAIL, CreateShellLink(u"", u"", u"", u"", Path("x.lnk").CStr(), -1));
    EXPECT_EQ(E_FAIL, CreateShellLink(nullptr, u"/usr/bin/true", nullptr, nullptr, u"", -1));
    EXPECT_FALSE(fs::exists(dir_ / "x.desktop"));
    // The path ends in ".lnk", but the file to look for is "Vesku.desktop" in the same folder. An
    // icon index of -1 leaves the icon out, so the null icon file is not needed.
    ASSERT_EQ(S_OK, CreateShellLink(nullptr, u"/usr/bin/true", u"-hidden", u"Vesku", Path("Vesku.lnk").CStr(), -1));
    const std::string entry = vesku::test::ReadText(dir_ / "Vesku.desktop");
    EXPECT_NE(std::string::npos, entry.find("Exec=/usr/bin/true -hidden")) << entry;
    EXPECT_NE(std::string::npos, entry.find("Comment=Vesku")) << entry;
}

TEST_F(UiUtilitiesFiles, AShareFoldersOwnDesktopIniIsSavedAndPutBack) {
    fs::create_directories(dir_ / "share");
    fs::create_directories(dir_ / "home" / ".local" / "share" / "quorbel-vesku");  // made by the install
    vesku::test::WriteText(dir_ / "share" / "desktop.ini", "[.ShellClassInfo]\nIconIndex=3\n");
    // With keepOld set, the folder's own file is copied under the share id, hence "42.ini", before
    // the folder is changed.
    SetFolderVeskuIcon(Path("share"), 42, true);
    const fs::path saved = dir_ / "home" / ".local" / "share" / "quorbel-vesku" / "OldCustomIcons" / "42.ini";
    ASSERT_TRUE(fs::exists(saved));
    EXPECT_EQ("[.ShellClassInfo]\nIconIndex=3\n", vesku::test::ReadText(saved));

    // Overwritten on purpose: the old content can then come back only from the saved copy, not
    // from a file that was simply left alone. The copy must be gone afterwards.
    vesku::test::WriteText(dir_ / "share" / "desktop.ini", "changed meanwhile");
    RemoveFolderVeskuIcon(Path("share"), 42);
    EXPECT_EQ("[.ShellClassInfo]\nIconIndex=3\n", vesku::test::ReadText(dir_ / "share" / "desktop.ini"));
    EXPECT_FALSE(fs::exists(saved));
}

TEST_F(UiUtilitiesFiles, ALinkNamedDesktopIniIsNeverFollowed) {
    fs::create_directories(dir_ / "share");
    vesku::test::WriteText(dir_ / "secret", "private key");
    // The link points to a file outside the share. Following it while saving would copy that
    // file's content into the data folder, so no "7.ini" may appear.
    fs::create_symlink(dir_ / "secret", dir_ / "share" / "desktop.ini");
    fs::create_directories(dir_ / "home" / ".local" / "share" / "quorbel-vesku");
    SetFolderVeskuIcon(Path("share"), 7, true);
    EXPECT_FALSE(fs::exists(dir_ / "home" / ".local" / "share" / "quorbel-vesku" / "OldCustomIcons" / "7.ini"));
}

TEST_F(UiUtilitiesFiles, ShowInExplorerOpensTheFoldersHoldingTheFile) {
    RecordingOpener opener;
    // Makes the opener's directory the whole search path, so that the recording one is found
    // instead of a real one.
    env_.Set("PATH", opener.bin());
    fs::create_directories(dir_ / "My Vesku" / "sub dir");
    // The file name holds characters a shell would act on, and the folders hold blanks. The
    // expected record shows the folder path whole, with nothing of the file name in it.
    vesku::test::WriteText(dir_ / "My Vesku" / "sub dir" / "a;b $(x).txt", "x");

    ASSERT_TRUE(ShowInExplorer(Path("My Vesku/sub dir/a;b $(x).txt")));
    EXPECT_EQ("1\n" + (dir_ / "My Vesku" / "sub dir").string() + "\n", opener.Recorded());
    // With a trailing slash the path names the folder itself, so its parent is what gets opened.
    ASSERT_TRUE(ShowInExplorer(Path("My Vesku/sub dir/")));
    EXPECT_EQ("1\n" + (dir_ / "My Vesku").string() + "\n", opener.Recorded());
}

TEST_F(UiUtilitiesFiles, ShowInExplorerLogsWhenNoOpenerCanBeStarted) {
    // Points the search path at a directory that was never created, so no opener can be found.
    env_.Set("PATH", (dir_ / "empty").string());
    vesku::test::CaptureLog log;
    EXPECT_FALSE(ShowInExplorer(Path("file.txt")));
    // A path without any slash has no folder to open; it fails and logs one line as well, which
    // makes two in total.
    EXPECT_FALSE(ShowInExplorer(W("no-folder")));
    const auto lines = log.Captured();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(JUX_LOG_ERROR, lines[0].level);
    EXPECT_EQ("Couldn't find explorer.exe to show selected file", lines[0].message);
}

}  // namespace
