/*
 * Runs the registry API against a real hive file in a temporary configuration folder, checking
 * status codes, stored bytes, ordering, limits, file modes and recovery. One fixture redirects the
 * configuration folder before the first registry call, collects the handles a test opens, and
 * closes them and the hives at the end. A second fixture, derived from it, goes below the handle
 * API to the hive class to observe change notifications through callbacks. Other tests bring in a
 * raw SQLite connection or a child process on the same file, so that locking, stale keys and
 * durability are tested across connections.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry_hive.h"
#include "platform/testdata/child_process.h"
#include "tests/support/environment_guard.h"
#include "tests/support/temp_dir.h"

namespace vesku::platform {
namespace {

using test::ChildProcess;
using test::EnvironmentGuard;
using test::TempDir;

// Gives the raw bytes of an object as they lie in memory, so the stored byte order is the host's;
// the expectations below assume little-endian.
const BYTE* Bytes(const void* data) { return static_cast<const BYTE*>(data); }

// Each test gets its own folder, so hives do not carry over from one test to the next. Handles put
// in open_ are closed by the destructor; a test that closes a handle itself must keep it out of
// that list.
class Registry : public ::testing::Test {
protected:
    // The environment must point into the temporary folder before any registry call, or a test
    // would work on the user's own hive. The cfg folder is not made here.
    Registry() : env_({{"XDG_CONFIG_HOME", (dir_ / "cfg").string()}}) {}
    // The body runs before the members are destroyed, so handles and hives are closed while the
    // folder and the environment override are still in place. Handles go first, then the hives
    // behind them. Close results are ignored, since a test may leave a null or stale handle in the
    // list.
    ~Registry() override {
        for (HKEY key : open_) RegCloseKey(key);
        CloseRegistryHives();
    }

    std::string ConfigFolder() const { return (dir_ / "cfg" / "quorbel-vesku").string(); }
    // SQLite puts its write-ahead log and shared memory file next to this path, with -wal and -shm
    // appended; the mode test builds those names from it.
    std::string HivePath() const { return ConfigFolder() + "/user.reg.db"; }

    // A handle to HKCU\path, created when missing, closed with the fixture.
    HKEY Create(const std::u16string& path, REGSAM access = KEY_ALL_ACCESS) {
        HKEY key = nullptr;
        // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that
        // returns a value. After a failure the test goes on with whatever handle is in key, null
        // if the call left it alone.
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, access, nullptr, &key, nullptr), 0);
        open_.push_back(key);
        return key;
    }

    // Hands the status back instead of checking it, so that tests can also expect failures. A
    // handle is recorded for closing only after success.
    LSTATUS Open(HKEY parent, const std::u16string& path, HKEY* key, REGSAM access = KEY_READ) {
        const LSTATUS status = RegOpenKeyExW(parent, path.c_str(), 0, access, key);
        if (status == 0) open_.push_back(*key);
        return status;
    }

    static LSTATUS SetDword(HKEY key, const char16_t* name, DWORD value) {
        // Takes the address of the by-value parameter, which lives until the call returns; the
        // stored data is the 4 bytes of the DWORD.
        return RegSetValueExW(key, name, 0, REG_DWORD, Bytes(&value), sizeof(value));
    }

    // Lists names by asking for index 0, 1, 2 and so on until a call fails. Any error ends the
    // list just as the end of the keys does, so a failure shows up as a list that is too short.
    static std::vector<std::u16string> SubKeys(HKEY key) {
        std::vector<std::u16string> names;
        for (DWORD i = 0;; ++i) {
            char16_t name[256];
            // Set anew on each pass because the call uses it both ways: in goes the room in units
            // including the NUL, out comes the length without it. 256 is enough for any key name,
            // as a name of 256 units is refused and 255 plus the NUL fit.
            DWORD size = 256;
            if (RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != 0) break;
            names.emplace_back(name, size);
        }
        return names;
    }

    // Works like SubKeys, but value names may be far longer than key names: one of 256 units or
    // more doesn't fit the buffer and would end the list early. Use it for keys with short value
    // names.
    static std::vector<std::u16string> ValueNames(HKEY key) {
        std::vector<std::u16string> names;
        for (DWORD i = 0;; ++i) {
            char16_t name[256];
            DWORD size = 256;
            if (RegEnumValueW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != 0) break;
            names.emplace_back(name, size);
        }
        return names;
    }

    // The order of these members matters: env_ is built from dir_, so dir_ must be declared first.
    // Destruction runs the other way, which restores the environment before the folder object
    // goes.
    TempDir dir_;
    EnvironmentGuard env_;
    std::vector<HKEY> open_;
};

TEST_F(Registry, CreatesNestedKeysAndFindsNamesWithoutCase) {
    DWORD disposition = 0;
    HKEY key = nullptr;
    // None of the three levels exists in the fresh hive, so one call has to make them all. The
    // disposition speaks of the last key.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Quorbel Vesku\\Debug", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, &disposition),
              0);
    open_.push_back(key);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    HKEY again = nullptr;
    // The same path in another case must lead to the existing key, not make a second one beside
    // it.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"software\\QUORBEL VESKU\\debug", 0, nullptr, 0, KEY_READ, nullptr,
                              &again, &disposition),
              0);
    open_.push_back(again);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

    ASSERT_EQ(SetDword(key, u"LogLevel", 7), 0);
    DWORD value = 0;
    DWORD size = sizeof(value);
    DWORD type = 0;
    // Reads through the second handle what the first one wrote, under a name in another case,
    // which shows that both handles stand for the same key.
    EXPECT_EQ(RegQueryValueExW(again, u"LOGLEVEL", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), 0);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(value, 7u);
    // The case given at creation is the case kept.
    HKEY software = nullptr;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Software", &software), 0);
    EXPECT_EQ(SubKeys(software), std::vector<std::u16string>{u"Quorbel Vesku"});
    EXPECT_EQ(ValueNames(again), std::vector<std::u16string>{u"LogLevel"});
    // Intermediate keys were made on the way; a missing one is not found by an open.
    HKEY missing = nullptr;
    EXPECT_EQ(Open(HKEY_CURRENT_USER, u"SOFTWARE\\Nobody", &missing), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Registry, DefaultValueAndExactBytes) {
    HKEY key = Create(u"Values");
    const char16_t text[] = u"plain";  // stored without its NUL
    // The size is in bytes: 5 units of 2 bytes make 10, which leaves the NUL out. The query must
    // give back 10 as well, with no NUL added.
    ASSERT_EQ(RegSetValueExW(key, u"", 0, REG_SZ, Bytes(text), 10), 0);
    const WORD shortDword = 0x1234;
    // A REG_DWORD of 2 bytes is accepted and kept at that length; the type doesn't force the size
    // to 4.
    ASSERT_EQ(RegSetValueExW(key, u"Short", 0, REG_DWORD, Bytes(&shortDword), 2), 0);
    // Null data is valid when the size is 0. The value then exists with no bytes, which is
    // different from a missing value.
    ASSERT_EQ(RegSetValueExW(key, u"Empty", 0, REG_BINARY, nullptr, 0), 0);

    struct Case {
        const char16_t* name;
        DWORD type;
        std::vector<BYTE> bytes;
    };
    // A null name and an empty one both mean the default value, so the first two cases expect the
    // same bytes. 0x1234 lies in memory as 0x34, 0x12.
    const Case cases[] = {
        {nullptr, REG_SZ, std::vector<BYTE>(Bytes(text), Bytes(text) + 10)},
        {u"", REG_SZ, std::vector<BYTE>(Bytes(text), Bytes(text) + 10)},
        {u"short", REG_DWORD, {0x34, 0x12}},
        {u"Empty", REG_BINARY, {}},
    };
    for (const Case& c : cases) {
        DWORD size = 0;
        DWORD type = 0;
        ASSERT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, nullptr, &size), 0);
        EXPECT_EQ(size, c.bytes.size());
        // Four bytes more than the value needs, filled with a marker. For the empty value this
        // still gives a real buffer of 4 bytes, and data[size] is in range in each case.
        std::vector<BYTE> data(size + 4, 0xEE);
        size = static_cast<DWORD>(data.size());
        ASSERT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, data.data(), &size), 0);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(std::vector<BYTE>(data.begin(), data.begin() + size), c.bytes);
        EXPECT_EQ(data[size], 0xEE) << "nothing written past the value";
    }
}

TEST_F(Registry, SizeQueriesShortBuffersAndMissingValues) {
    HKEY key = Create(u"Sizes");
    const BYTE blob[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(RegSetValueExW(key, u"Blob", 0, REG_BINARY, blob, sizeof(blob)), 0);

    struct Case {
        const char* what;
        const char16_t* name;
        bool withBuffer;
        DWORD size;
        LSTATUS status;
        DWORD sizeAfter;
    };
    // The size that comes back is the one the value needs, whether or not it fitted: with room for
    // 7 the call fails and reports 8. For a missing value the size passed in stays as it was, here
    // also 8.
    const Case cases[] = {
        {"size query", u"Blob", false, 0, 0, 8},
        {"exact buffer", u"Blob", true, 8, 0, 8},
        {"short buffer", u"Blob", true, 7, ERROR_MORE_DATA, 8},
        {"missing value", u"Nothing", true, 8, ERROR_FILE_NOT_FOUND, 8},
    };
    for (const Case& c : cases) {
        // Larger than any size passed in, so the short buffer case depends on the stated size of 7
        // and not on the real end of the array.
        BYTE buffer[16] = {};
        DWORD size = c.size;
        EXPECT_EQ(RegQueryValueExW(key, c.name, nullptr, nullptr, c.withBuffer ? buffer : nullptr, &size), c.status)
            << c.what;
        EXPECT_EQ(size, c.sizeAfter) << c.what;
    }
}

TEST_F(Registry, EnumeratesSubkeysByFoldedNameAndValuesInCreationOrder) {
    HKEY key = Create(u"Order");
    for (const char16_t* name : {u"beta", u"Alpha", u"\u00C9t\u00E9", u"gamma", u"ALPHA2"}) {
        HKEY child = nullptr;
        // The handle is closed at once and so isn't put in open_, where it would be closed a
        // second time.
        ASSERT_EQ(RegCreateKeyExW(key, name, 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr), 0);
        RegCloseKey(child);
    }
    for (const char16_t* name : {u"zeta", u"Alpha", u"mid"}) ASSERT_EQ(SetDword(key, name, 1), 0);
    // Overwriting keeps the place.
    ASSERT_EQ(SetDword(key, u"ZETA", 2), 0);

    // Subkeys sort by their folded form, not by creation or by case: alpha comes before alpha2 as
    // its prefix, then beta and gamma. The accented name comes last because its first character
    // folds to U+00E9, which lies beyond ASCII.
    EXPECT_EQ(SubKeys(key), (std::vector<std::u16string>{u"Alpha", u"ALPHA2", u"beta", u"gamma", u"\u00C9t\u00E9"}));
    EXPECT_EQ(ValueNames(key), (std::vector<std::u16string>{u"zeta", u"Alpha", u"mid"}));

    char16_t name[8];
    DWORD size = 8;
    // Five subkeys have the indexes 0 to 4, so 5 is the first one past the end; for the three
    // values it is 3.
    EXPECT_EQ(RegEnumKeyExW(key, 5, name, &size, nullptr, nullptr, nullptr, nullptr),
              static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));
    size = 8;
    EXPECT_EQ(RegEnumValueW(key, 3, name, &size, nullptr, nullptr, nullptr, nullptr),
              static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));
    size = 5;  // "Alpha" needs 6 with its NUL
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr),
              static_cast<LSTATUS>(ERROR_MORE_DATA));
    size = 4;  // "zeta" needs 5
    EXPECT_EQ(RegEnumValueW(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr),
              static_cast<LSTATUS>(ERROR_MORE_DATA));

    DWORD subKeys = 0, maxSubKey = 0, values = 0, maxValueName = 0, maxValue = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr, &values, &maxValueName,
                               &maxValue, nullptr, nullptr),
              0);
    // The lengths are in UTF-16 units without the NUL: ALPHA2 gives 6, and Alpha, the longest
    // value name, gives 5. The largest data is one DWORD, 4 bytes. The overwritten zeta still
    // counts once, so there are 3 values.
    EXPECT_EQ(subKeys, 5u);
    EXPECT_EQ(maxSubKey, 6u);
    EXPECT_EQ(values, 3u);
    EXPECT_EQ(maxValueName, 5u);
    EXPECT_EQ(maxValue, 4u);
}

TEST_F(Registry, DeletesValuesKeysAndTrees) {
    HKEY key = Create(u"Del\\Sub\\Leaf");
    // Del was already made on the way to Leaf, so this opens the existing key.
    HKEY del = Create(u"Del");
    ASSERT_EQ(SetDword(key, u"V", 1), 0);

    struct Step {
        const char* what;
        std::function<LSTATUS()> call;
        LSTATUS status;
    };
    // The steps build on each other and must stay in this order. Deleting the tree at Sub takes
    // Leaf with it, which makes key stale and leaves Del without subkeys; only then can Del be
    // deleted through its own handle.
    const Step steps[] = {
        {"delete a value", [&] { return RegDeleteValueW(key, u"v"); }, 0},
        {"delete it again", [&] { return RegDeleteValueW(key, u"V"); }, ERROR_FILE_NOT_FOUND},
        {"key with subkeys", [&] { return RegDeleteKeyW(del, u"Sub"); }, ERROR_ACCESS_DENIED},
        {"key with subkeys, by itself", [&] { return RegDeleteKeyW(del, u""); }, ERROR_ACCESS_DENIED},
        {"a root", [&] { return RegDeleteKeyW(HKEY_CURRENT_USER, u""); }, ERROR_ACCESS_DENIED},
        {"missing key", [&] { return RegDeleteKeyW(del, u"Nope"); }, ERROR_FILE_NOT_FOUND},
        {"whole tree", [&] { return SHDeleteKeyW(HKEY_CURRENT_USER, u"Del\\Sub"); }, 0},
        {"tree again", [&] { return SHDeleteKeyW(HKEY_CURRENT_USER, u"Del\\Sub"); }, ERROR_FILE_NOT_FOUND},
        {"leaf handle is stale", [&] { return SetDword(key, u"V", 2); }, ERROR_KEY_DELETED},
        {"empty key, by itself", [&] { return RegDeleteKeyW(del, nullptr); }, 0},
        {"its handle is stale", [&] { return RegDeleteValueW(del, u"x"); }, ERROR_KEY_DELETED},
    };
    // The lambdas capture the handles by reference and run here, one after the other, so each one
    // sees the state its predecessors left.
    for (const Step& step : steps) EXPECT_EQ(step.call(), step.status) << step.what;
    HKEY gone = nullptr;
    EXPECT_EQ(Open(HKEY_CURRENT_USER, u"Del", &gone), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Registry, RefusesWhatHandlesRootsAndLimitsForbid) {
    HKEY writable = Create(u"Limits");
    HKEY readOnly = nullptr;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Limits", &readOnly, KEY_READ), 0);
    HKEY queryOnly = nullptr;
    // This right alone allows neither enumerating subkeys nor arming a notification; the steps
    // below use the handle for both refusals.
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Limits", &queryOnly, KEY_QUERY_VALUE), 0);
    const std::u16string longKey(256, u'k');
    // The longest value name that is accepted; one step uses it as it is and the next adds one
    // unit. longKey, in contrast, is already one unit over its limit of 255.
    const std::u16string longestValueName(16383, u'v');
    // One byte over the limit. The same buffer serves both sides of it: the full size is refused,
    // while passing JUX_REG_MAX_DATA as the size leaves the last byte out and succeeds.
    const std::vector<BYTE> big(JUX_REG_MAX_DATA + 1);
    // 0xD800 opens a surrogate pair, but a plain letter follows, so the name has no valid UTF-8
    // form and must be refused. The closing 0 ends the string.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};

    struct Step {
        const char* what;
        std::function<LSTATUS()> call;
        LSTATUS status;
    };
    // The calls that pass made-up event handles are expected to be refused, so no armed watch
    // holds such a handle. The last step needs the 1 MiB value stored a few steps earlier and
    // shows that the refusals did not disturb reading.
    const Step steps[] = {
        {"write through KEY_READ", [&] { return SetDword(readOnly, u"x", 1); }, ERROR_ACCESS_DENIED},
        {"delete through KEY_READ", [&] { return RegDeleteValueW(readOnly, u"x"); }, ERROR_ACCESS_DENIED},
        {"create below KEY_READ",
         [&] {
             HKEY child = nullptr;
             return RegCreateKeyExW(readOnly, u"c", 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr);
         },
         ERROR_ACCESS_DENIED},
        {"enumerate without the right",
         [&] {
             char16_t name[8];
             DWORD size = 8;
             return RegEnumKeyExW(queryOnly, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
         },
         ERROR_ACCESS_DENIED},
        {"unknown root",
         [&] {
             HKEY key = nullptr;
             return RegOpenKeyExW(HKEY_CLASSES_ROOT, u"x", 0, KEY_READ, &key);
         },
         ERROR_INVALID_HANDLE},
        {"HKEY_USERS", [&] { return SetDword(HKEY_USERS, u"x", 1); }, ERROR_INVALID_HANDLE},
        {"unknown handle", [&] { return SetDword(reinterpret_cast<HKEY>(0x12345678), u"x", 1); }, ERROR_INVALID_HANDLE},
        {"closed handle",
         [&] {
             HKEY key = nullptr;
             // Calls the API directly instead of the fixture's Open, which would record the handle
             // for the destructor. The second close is the one under test.
             RegOpenKeyExW(HKEY_CURRENT_USER, u"Limits", 0, KEY_READ, &key);
             RegCloseKey(key);
             return RegCloseKey(key);
         },
         ERROR_INVALID_HANDLE},
        {"key name of 256",
         [&] {
             HKEY key = nullptr;
             return RegCreateKeyExW(writable, longKey.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr);
         },
         ERROR_INVALID_PARAMETER},
        {"value name of 16383", [&] { return SetDword(writable, longestValueName.c_str(), 1); }, 0},
        {"value name of 16384", [&] { return SetDword(writable, (longestValueName + u"v").c_str(), 1); },
         ERROR_INVALID_PARAMETER},
        {"data over 1 MiB",
         [&] { return RegSetValueExW(writable, u"big", 0, REG_BINARY, big.data(), static_cast<DWORD>(big.size())); },
         ERROR_INVALID_PARAMETER},
        {"data of 1 MiB", [&] { return RegSetValueExW(writable, u"big", 0, REG_BINARY, big.data(), JUX_REG_MAX_DATA); },
         0},
        {"lone surrogate", [&] { return SetDword(writable, lone, 1); }, ERROR_INVALID_PARAMETER},
        {"notify without KEY_NOTIFY",
         [&] { return RegNotifyChangeKeyValue(queryOnly, TRUE, 5, reinterpret_cast<HANDLE>(0x40), TRUE); },
         ERROR_ACCESS_DENIED},
        {"notify, synchronous",
         [&] { return RegNotifyChangeKeyValue(readOnly, TRUE, 5, reinterpret_cast<HANDLE>(0x40), FALSE); },
         ERROR_INVALID_PARAMETER},
        {"notify without an event", [&] { return RegNotifyChangeKeyValue(readOnly, TRUE, 5, nullptr, TRUE); },
         ERROR_INVALID_PARAMETER},
        {"reads still work", [&] { return RegQueryValueExW(readOnly, u"big", nullptr, nullptr, nullptr, nullptr); }, 0},
    };
    for (const Step& step : steps) EXPECT_EQ(step.call(), step.status) << step.what;
}

TEST_F(Registry, KeepsTheFolderAndHiveFilesPrivate) {
    HKEY key = Create(u"Modes");
    // A write, so that the log and shared memory files have been used by the time their modes are
    // read.
    ASSERT_EQ(SetDword(key, u"x", 1), 0);
    struct stat info {};
    ASSERT_EQ(stat(ConfigFolder().c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds and leaves the permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // SQLite normally removes the two side files when the last connection closes, so their modes
    // must be read while the fixture's handle keeps the hive open.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string path = HivePath() + suffix;
        ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
    }
}

TEST_F(Registry, NarrowsAWiderFolderAndHive) {
    std::filesystem::create_directories(ConfigFolder());
    // Sets the mode explicitly, because the umask of the test run decides what a newly made folder
    // or file gets.
    chmod(ConfigFolder().c_str(), 0755);
    { std::ofstream(HivePath()).flush(); }
    chmod(HivePath().c_str(), 0644);
    // The hive file exists at this point but is empty, which SQLite takes as a new database.
    // Opening it must therefore succeed and also tighten both modes.
    Create(u"Narrowed");
    struct stat info {};
    ASSERT_EQ(stat(ConfigFolder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(HivePath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Registry, NeverWritesAFileThatIsNotAHive) {
    std::filesystem::create_directories(ConfigFolder());
    struct Case {
        const char* what;
        std::string content;
    };
    std::string foreign;
    {
        // A real SQLite database of someone else's.
        const std::string path = (dir_ / "foreign.db").string();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // The file must be a valid database with a foreign table in it, so that the hive has to
        // tell it apart by more than the SQLite file format.
        sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr);
        // Closed before the file is read back, so that the bytes copied are the finished database.
        sqlite3_close(db);
        std::ifstream in(path, std::ios::binary);
        foreign.assign(std::istreambuf_iterator<char>(in), {});
    }
    const Case cases[] = {
        {"garbage", std::string(5000, 'g')},
        {"another program's database", foreign},
    };
    for (const Case& c : cases) {
        { std::ofstream(HivePath(), std::ios::binary) << c.content; }
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  static_cast<LSTATUS>(ERROR_BADDB))
            << c.what;
        // Goes through the predefined root without opening a key first; writing and reading there
        // must report the bad file too, not only creating a key.
        EXPECT_EQ(SetDword(HKEY_CURRENT_USER, u"x", 1), static_cast<LSTATUS>(ERROR_BADDB)) << c.what;
        EXPECT_EQ(RegQueryValueExW(HKEY_CURRENT_USER, u"x", nullptr, nullptr, nullptr, nullptr),
                  static_cast<LSTATUS>(ERROR_BADDB))
            << c.what;
        // Compares the file byte by byte after the failed calls. Even a changed header or journal
        // mode would show up as a difference.
        std::ifstream in(HivePath(), std::ios::binary);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == c.content) << c.what << ": file changed";
    }
}

TEST_F(Registry, AFailedCommitRefusesWritesUntilTheHiveIsOpenedAgain) {
    HKEY key = Create(u"Io");
    ASSERT_EQ(SetDword(key, u"before", 1), 0);
    // Makes exactly one commit fail. The write of lost uses that up, so the refusal of refused
    // comes from the state the hive is left in and not from a second injected failure.
    FailRegistryCommitsForTesting(1);
    EXPECT_EQ(SetDword(key, u"lost", 1), static_cast<LSTATUS>(ERROR_BADDB));
    EXPECT_EQ(SetDword(key, u"refused", 1), static_cast<LSTATUS>(ERROR_BADDB));
    EXPECT_EQ(RegQueryValueExW(key, u"before", nullptr, nullptr, nullptr, nullptr), 0) << "reads go on";
    // Opening the root again gives a fresh connection; the old handle keeps refusing.
    HKEY reopened = Create(u"Io");
    EXPECT_EQ(SetDword(reopened, u"after", 1), 0);
    EXPECT_EQ(SetDword(key, u"still", 1), static_cast<LSTATUS>(ERROR_BADDB));
    // The failed commit must leave nothing behind: the new connection sees before and after, but
    // not lost.
    EXPECT_EQ(RegQueryValueExW(reopened, u"lost", nullptr, nullptr, nullptr, nullptr),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Registry, HandlesOfAKeyDeletedByAnotherConnectionAreStale) {
    HKEY key = Create(u"Shared\\Victim");
    ASSERT_EQ(SetDword(key, u"x", 1), 0);
    // The other process is played by a second connection: our hives are closed and opened anew.
    std::vector<HKEY> kept = std::move(open_);
    open_.clear();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(HivePath().c_str(), &db), SQLITE_OK);
        // Waits up to 10 seconds for a lock held by another connection instead of failing at once
        // with SQLITE_BUSY.
        sqlite3_busy_timeout(db, 10000);
        // Removes the values before their key, as the subquery finds the key's id through the row
        // that the second statement deletes. The name is matched in its folded form, hence the
        // lower case.
        ASSERT_EQ(sqlite3_exec(db,
                               "DELETE FROM reg_value WHERE key IN (SELECT id FROM reg_key WHERE folded = 'victim');"
                               "DELETE FROM reg_key WHERE folded = 'victim';",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    // The row vanished without any call of this API, so the handle can't have been marked as stale
    // beforehand; the operation itself has to notice that the key is gone.
    EXPECT_EQ(SetDword(key, u"x", 2), static_cast<LSTATUS>(ERROR_KEY_DELETED));
    EXPECT_EQ(RegQueryValueExW(key, u"x", nullptr, nullptr, nullptr, nullptr), static_cast<LSTATUS>(ERROR_KEY_DELETED));
    // A key made again under the same name is another key: the old handle stays stale.
    Create(u"Shared\\Victim");
    EXPECT_EQ(SetDword(key, u"x", 3), static_cast<LSTATUS>(ERROR_KEY_DELETED));
    // These handles were moved out of open_, so the destructor no longer knows them and they are
    // closed by hand.
    for (HKEY k : kept) RegCloseKey(k);
}

// Notifications, observed through the hive's callback form (the event form signals the same way).
class Notifications : public Registry {
protected:
    // Hive::Open needs an existing folder, so the handle API is used first to make it. On failure
    // the result is null and the test would crash on first use, with the failed expectation
    // reported before that.
    std::shared_ptr<registry::Hive> OpenHive() {
        DWORD error = 0;
        Create(u"");  // makes the folder
        auto hive = registry::Hive::Open(HivePath(), &error);
        EXPECT_EQ(error, 0u);
        return hive;
    }

    // Returns the id of the key at path below the root, making missing keys. Making keys is a
    // write too, so tests fetch their ids before they arm a watch. The result of the split is not
    // checked; the paths passed in are valid literals.
    int64_t KeyId(registry::Hive& hive, const std::u16string& path) {
        std::vector<registry::Name> names;
        registry::SplitKeyPath(path, &names);
        int64_t id = 0;
        bool created = false;
        EXPECT_EQ(hive.FindKey(registry::kRootKeyId, names, true, &id, &created), 0u);
        return id;
    }

    // Blocks until the counter reaches count, with no time limit. The condition is tested under
    // mutex_, the lock Counter holds while it increments, so a callback can't slip in between the
    // test and the sleep and leave the wait hanging.
    void WaitFor(const std::atomic<int>& fired, int count) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return fired.load() >= count; });
    }

    // Builds a callback that may run on the writing thread or on the watcher thread. It holds
    // plain pointers to the fixture and the counter, so both must outlive the armed watch.
    std::function<void()> Counter(std::atomic<int>* fired) {
        return [this, fired] {
            std::lock_guard lock(mutex_);
            fired->fetch_add(1);
            cv_.notify_all();
        };
    }

    std::mutex mutex_;
    std::condition_variable cv_;
};

TEST_F(Notifications, FireOnceForOwnWritesByScope) {
    auto hive = OpenHive();
    const int64_t watched = KeyId(*hive, u"W");
    const int64_t child = KeyId(*hive, u"W\\Child");
    const int64_t other = KeyId(*hive, u"Other");
    registry::Name name;
    registry::MakeName(u"v", 100, &name);

    struct Case {
        const char* what;
        bool subtree;
        int64_t written;
        int fired;
    };
    // The scope decides: a write to the child reaches a watch on W only with subtree set, and a
    // write to a sibling key never does.
    const Case cases[] = {
        {"the key itself", false, watched, 1},
        {"below, watching the subtree", true, child, 1},
        {"below, watching the key only", false, child, 0},
        {"another key", true, other, 0},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop, while a watch that has not fired would keep a pointer to
        // it. The extra write at the end of the pass uses up such a watch before the counter goes
        // away.
        std::atomic<int> fired{0};
        ASSERT_EQ(hive->Arm(watched, c.subtree, Counter(&fired)), 0u) << c.what;
        ASSERT_EQ(hive->SetValue(c.written, name, REG_DWORD, Bytes("\1\0\0\0"), 4), 0u);
        ASSERT_EQ(hive->SetValue(c.written, name, REG_DWORD, Bytes("\2\0\0\0"), 4), 0u);
        // Reads the count without waiting, which relies on callbacks for the hive's own writes
        // having run before SetValue returns. In the two cases that expect 0, the watch is still
        // armed at this point.
        EXPECT_EQ(fired.load(), c.fired) << c.what << " (one-shot: the second write adds nothing)";
        // Leave no armed watch for the next case: a change of the key itself takes it.
        ASSERT_EQ(hive->SetValue(watched, name, REG_DWORD, Bytes("\3\0\0\0"), 4), 0u);
    }
}

TEST_F(Notifications, DeletingTheWatchedKeyFiresAndReArmingGivesKeyDeleted) {
    auto hive = OpenHive();
    const int64_t watched = KeyId(*hive, u"Gone");
    std::atomic<int> fired{0};
    ASSERT_EQ(hive->Arm(watched, true, Counter(&fired)), 0u);
    std::vector<registry::Name> path;
    registry::SplitKeyPath(u"Gone", &path);
    ASSERT_EQ(hive->DeleteKey(registry::kRootKeyId, path, true), 0u);
    EXPECT_EQ(fired.load(), 1);
    // The id of a deleted key must be refused at once; a watch on it could never fire.
    EXPECT_EQ(hive->Arm(watched, true, Counter(&fired)), static_cast<DWORD>(ERROR_KEY_DELETED));
}

TEST_F(Notifications, AWriteByAnotherProcessFiresTheWatch) {
    auto hive = OpenHive();
    const int64_t watched = KeyId(*hive, u"Remote");
    std::atomic<int> fired{0};
    ASSERT_EQ(hive->Arm(watched, true, Counter(&fired)), 0u);
    // Writes to a key below the watched one, so the watch must be armed with subtree set to see
    // it.
    ChildProcess child((dir_ / "cfg").string(), {"set", "Remote\\Deeper", "x", "5"});
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.Wait(), 0);
    // No deadline: the watcher is woken by the other process's commit, or the test times out.
    WaitFor(fired, 1);
    // Checked again for equality, as WaitFor is content with more than the count asked for.
    EXPECT_EQ(fired.load(), 1);
}

TEST_F(Registry, ConcurrentWritersOfTwoProcessesAllArrive) {
    Create(u"Race");
    // Both children are started before either is waited for, so that their writes overlap. The
    // different prefixes keep the value names apart; with a shared one, the second writer would
    // overwrite values and the total would say nothing about lost writes.
    ChildProcess first((dir_ / "cfg").string(), {"write", "Race", "a", "1000"});
    ChildProcess second((dir_ / "cfg").string(), {"write", "Race", "b", "1000"});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(second.started());
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);
    HKEY key = nullptr;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Race", &key), 0);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              0);
    // 1000 values from each child. A write lost to a lock conflict would lower this number.
    EXPECT_EQ(values, 2000u);
}

TEST_F(Registry, AKilledWriterKeepsEveryAcknowledgedWrite) {
    Create(u"Killed");
    ChildProcess child((dir_ / "cfg").string(), {"write", "Killed", "v", "0"});
    ASSERT_TRUE(child.started());
    std::string line;
    // -1 stands for no line read yet, since 0 is a valid first number. If the child's output ends
    // early, the loop stops and the check for 300 below fails.
    long acknowledged = -1;
    while (acknowledged < 300 && child.ReadLine(&line)) acknowledged = std::stol(line);
    // Kills the child without letting it close the hive, so its last commits may still be in the
    // write-ahead log. The exit status is ignored because a killed process doesn't end normally.
    child.Kill();
    child.Wait();
    ASSERT_GE(acknowledged, 300);

    HKEY key = nullptr;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Killed", &key), 0);
    // Checks 0 up to and including the last number read, so at least 301 values. The child may
    // have written more before it died; those were not seen here and are not checked.
    for (long i = 0; i <= acknowledged; ++i) {
        const std::string digits = std::to_string(i);
        // Digits are plain ASCII, so widening them one by one gives valid UTF-16; 42 becomes v42.
        const std::u16string name = u"v" + std::u16string(digits.begin(), digits.end());
        DWORD value = 0;
        DWORD size = sizeof(value);
        ASSERT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), 0)
            << i;
        EXPECT_EQ(value, static_cast<DWORD>(i));
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(HivePath().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    // SQLite answers with a single row, ok, when the file is sound, and with descriptions of the
    // damage otherwise, so the first row is enough.
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    // The text belongs to the statement and must be compared before the statement is finalized.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "ok");
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

}  // namespace
}  // namespace vesku::platform
