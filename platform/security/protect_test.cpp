/*
 * Drives CryptProtectData and CryptUnprotectData against a real key file, then the random-number
 * calls and LocalAlloc. The fixture points XDG_CONFIG_HOME into its own temp folder, and the first
 * Seal there makes the key. The kept key and its read counter belong to the process and outlive a
 * test, so a test compares counter differences, and LoadKey drops the kept key once the folder
 * differs. Between calls the tests alter the key file on disk and check which error comes back.
 */
#include "platform/security/protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/last_error.h"
#include "platform/security/crypt_random.h"
#include "platform/testdata/child_process.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/random_double.h"
#include "tests/support/temp_dir.h"

namespace vesku::platform {
namespace {

using test::ChildProcess;
using test::EnvironmentGuard;
using test::TempDir;

using Bytes = std::vector<BYTE>;

Bytes FromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Borrows the vector's storage, so the vector must outlive the blob and keep its size. An empty
// vector may give a null pointer, which ValidBlob accepts because the length is 0.
DATA_BLOB Blob(Bytes& bytes) { return DATA_BLOB{static_cast<DWORD>(bytes.size()), bytes.data()}; }

class Protection : public ::testing::Test {
protected:
    // The environment must be set before the first Seal or Unseal of a test, since LoadKey asks
    // for the configuration folder on every call.
    Protection() : env_({{"XDG_CONFIG_HOME", (dir_ / "cfg").string()}}) {}

    // Must name the same file that LoadKey builds from the configuration folder; the tests that
    // rewrite, remove or stat the key depend on it.
    std::string KeyPath() const { return (dir_ / "cfg" / "quorbel-vesku" / "protect.key").string(); }

    // Seals plain under entropy (none when empty); the blob, or nothing with *error set.
    static Bytes Seal(Bytes plain, Bytes entropy, DWORD flags = CRYPTPROTECT_UI_FORBIDDEN, DWORD* error = nullptr) {
        // The parameters are taken by value because Blob needs a modifiable vector that lives
        // through the call.
        DATA_BLOB in = Blob(plain);
        DATA_BLOB salt = Blob(entropy);
        DATA_BLOB out{};
        if (!CryptProtectData(&in, u"ignored", entropy.empty() ? nullptr : &salt, nullptr, nullptr, flags, &out)) {
            // Read straight after the failure, before another call can overwrite the last error.
            if (error != nullptr) *error = GetLastError();
            return {};
        }
        // Copied out first, because LocalFree wipes the block.
        Bytes sealed(out.pbData, out.pbData + out.cbData);
        LocalFree(out.pbData);
        return sealed;
    }

    // Opens a blob; true with *plain set, or false with *error set.
    static bool Unseal(Bytes sealed, Bytes entropy, Bytes* plain, DWORD* error) {
        DATA_BLOB in = Blob(sealed);
        DATA_BLOB salt = Blob(entropy);
        DATA_BLOB out{};
        // A non-null marker that is never dereferenced: finding null afterwards proves that the
        // call wrote it.
        LPWSTR description = reinterpret_cast<LPWSTR>(1);
        if (!CryptUnprotectData(&in, &description, entropy.empty() ? nullptr : &salt, nullptr, nullptr,
                                CRYPTPROTECT_UI_FORBIDDEN, &out)) {
            *error = GetLastError();
            return false;
        }
        EXPECT_EQ(description, nullptr);
        plain->assign(out.pbData, out.pbData + out.cbData);
        LocalFree(out.pbData);
        return true;
    }

    // Declared before env_, whose initializer uses this path: members are built in declaration
    // order and destroyed in reverse.
    TempDir dir_;
    EnvironmentGuard env_;
};

TEST_F(Protection, RoundTripsAndSealsDifferentlyEachTime) {
    const Bytes salt(256, 0x5A);
    // The empty text takes the branch that skips EVP_EncryptUpdate and EVP_DecryptUpdate, leaving
    // a blob of only version, nonce and tag.
    for (const std::string& text : {std::string(), std::string("s"), std::string(5000, 'x')}) {
        const Bytes first = Seal(FromText(text), salt);
        const Bytes second = Seal(FromText(text), salt);
        // Version byte, nonce, ciphertext of the same length as the text, then tag: 29 bytes for
        // the empty text, 30 for "s" and 5029 for the long one.
        ASSERT_EQ(first.size(), 1 + 12 + text.size() + 16);
        EXPECT_EQ(first[0], 0x01);
        EXPECT_NE(first, second) << "a fresh nonce each time";
        Bytes plain;
        DWORD error = 0;
        ASSERT_TRUE(Unseal(first, salt, &plain, &error)) << error;
        EXPECT_EQ(plain, FromText(text));
    }
    struct stat info {};
    ASSERT_EQ(stat(KeyPath().c_str(), &info), 0);
    // The key is linked into place from its temp file, so the final name shows the mode and size
    // set before the link.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);
}

TEST_F(Protection, RefusesEveryChangedInput) {
    const Bytes salt = FromText("the salt");
    const Bytes sealed = Seal(FromText("secret"), salt);
    ASSERT_FALSE(sealed.empty());
    struct Case {
        const char* what;
        Bytes blob;
        Bytes entropy;
    };
    // "secret" seals to 6 + 29 = 35 bytes. Cut to 34, the blob still passes the length check, but
    // the tag is then taken one byte too early and does not match. The 13-byte and empty blobs are
    // below the 29-byte minimum and are refused before any decryption.
    std::vector<Case> cases = {
        {"another entropy", sealed, FromText("other salt")},
        {"no entropy", sealed, {}},
        {"truncated by one", Bytes(sealed.begin(), sealed.end() - 1), salt},
        {"header only", Bytes(sealed.begin(), sealed.begin() + 13), salt},
        {"empty", {}, salt},
    };
    // For 35 bytes this flips offsets 0, 7, 14, 21 and 28: the version byte, the nonce (1 to 12),
    // the ciphertext (13 to 18) and twice the tag (19 to 34). A step above 12 could miss the
    // nonce.
    for (size_t at = 0; at < sealed.size(); at += 7) {
        Bytes flipped = sealed;
        flipped[at] ^= 0x01;
        cases.push_back({"a flipped byte", flipped, salt});
    }
    for (const Case& c : cases) {
        Bytes plain;
        DWORD error = 0;
        EXPECT_FALSE(Unseal(c.blob, c.entropy, &plain, &error)) << c.what;
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_DATA)) << c.what;
    }
}

TEST_F(Protection, AnotherKeyFileCannotOpen) {
    const Bytes sealed = Seal(FromText("secret"), {});
    ASSERT_FALSE(sealed.empty());
    // The missing file no longer matches the kept stamp, so the next call drops the kept key,
    // finds no file and makes a new one.
    std::remove(KeyPath().c_str());
    ASSERT_FALSE(Seal(FromText("other"), {}).empty()) << "a new key is made";
    Bytes plain;
    DWORD error = 0;
    EXPECT_FALSE(Unseal(sealed, {}, &plain, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_DATA));
}

TEST_F(Protection, RefusesUnsafeKeyFilesWithoutReplacingThem) {
    ASSERT_FALSE(Seal(FromText("x"), {}).empty());
    std::string key;
    {
        std::ifstream in(KeyPath(), std::ios::binary);
        key.assign(std::istreambuf_iterator<char>(in), {});
    }
    struct Case {
        const char* what;
        std::string content;
        mode_t mode;
        DWORD error;
    };
    // Each case breaks one rule only: the first two hold the valid key under a wrong mode, the
    // last two have the right mode but 31 or 33 bytes.
    const Case cases[] = {
        {"readable by others", key, 0644, ERROR_ACCESS_DENIED},
        {"readable by the group", key, 0640, ERROR_ACCESS_DENIED},
        {"too short", key.substr(0, 31), 0600, ERROR_INVALID_DATA},
        {"too long", key + "x", 0600, ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        { std::ofstream(KeyPath(), std::ios::binary | std::ios::trunc) << c.content; }
        // Needed for each case, because truncating an existing file keeps the mode the previous
        // case left on it.
        chmod(KeyPath().c_str(), c.mode);
        DWORD error = 0;
        EXPECT_TRUE(Seal(FromText("x"), {}, CRYPTPROTECT_UI_FORBIDDEN, &error).empty()) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        // LoadKey makes a key only after ERROR_FILE_NOT_FOUND, so a refused file must still hold
        // exactly what was written.
        std::ifstream in(KeyPath(), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content) << c.what << ": never replaced";
        struct stat info {};
        stat(KeyPath().c_str(), &info);
        EXPECT_EQ(info.st_mode & 0777, c.mode) << c.what;
    }
}

TEST_F(Protection, RefusesFlagsAndArgumentsItCannotHonour) {
    struct Case {
        const char* what;
        DWORD flags;
    };
    // CheckCall clears the UI_FORBIDDEN bit and refuses whatever is left: 0x4 leaves 0x4, 0x5 also
    // leaves 0x4, and 0x10 stays as it is.
    const Case cases[] = {
        {"for the machine", CRYPTPROTECT_LOCAL_MACHINE},
        {"for the machine, no UI", CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN},
        {"unknown flag", 0x10},
    };
    for (const Case& c : cases) {
        DWORD error = 0;
        EXPECT_TRUE(Seal(FromText("x"), {}, c.flags, &error).empty()) << c.what;
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.what;
    }
    EXPECT_FALSE(Seal(FromText("x"), {}, 0).empty()) << "no flags at all is fine";
    // Claims four bytes but points nowhere; ValidBlob allows a null pointer only with length 0.
    DATA_BLOB in{4, nullptr};
    DATA_BLOB out{};
    EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(Protection, AFailingRandomSourceFailsSealingAndRandomNumbers) {
    test::RandomDouble random;
    // No key exists yet in this folder, so the failure strikes in CreateKeyFile, before Seal asks
    // for a nonce, and its code must reach the caller.
    random.FailWith(ERROR_NOT_ENOUGH_MEMORY);
    DWORD error = 0;
    EXPECT_TRUE(Seal(FromText("x"), {}, CRYPTPROTECT_UI_FORBIDDEN, &error).empty());
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    struct stat info {};
    // CreateKeyFile links the temp file to the final name only after the key was filled and
    // written.
    EXPECT_NE(stat(KeyPath().c_str(), &info), 0) << "no key made of nothing";

    HCRYPTPROV provider = 0;
    ASSERT_TRUE(CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL,
                                     CRYPT_VERIFYCONTEXT | CRYPT_SILENT | CRYPT_MACHINE_KEYSET));
    BYTE buffer[16];
    EXPECT_FALSE(CryptGenRandom(provider, sizeof(buffer), buffer));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    random.FailWith(0);
    random.SetBytes(Bytes(16, 0xAB));
    ASSERT_TRUE(CryptGenRandom(provider, sizeof(buffer), buffer));
    EXPECT_EQ(Bytes(buffer, buffer + 16), Bytes(16, 0xAB));
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
    // The released handle is used again on purpose and must be refused, even though the source
    // works now.
    EXPECT_FALSE(CryptGenRandom(provider, sizeof(buffer), buffer));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CryptAcquireContextW(&provider, u"container", nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_FALSE(CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, 0));
}

TEST_F(Protection, TwoProcessesRacingForTheKeyShareOne) {
    // Both children use the folder this process uses. If both find no key, the loser's link fails
    // with EEXIST, and it then reads the winner's file.
    ChildProcess first((dir_ / "cfg").string(), {"seal", "one"});
    ChildProcess second((dir_ / "cfg").string(), {"seal", "two"});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(second.started());
    std::string hex[2];
    ASSERT_TRUE(first.ReadLine(&hex[0]));
    ASSERT_TRUE(second.ReadLine(&hex[1]));
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);
    const std::string texts[2] = {"one", "two"};
    for (int i = 0; i < 2; ++i) {
        Bytes sealed;
        // Two hex digits make one byte, so "01ff" gives 0x01 and 0xff.
        for (size_t at = 0; at + 1 < hex[i].size(); at += 2) {
            sealed.push_back(static_cast<BYTE>(std::stoi(hex[i].substr(at, 2), nullptr, 16)));
        }
        Bytes plain;
        DWORD error = 0;
        // This process reads the one key file left on disk, so opening both blobs proves that
        // neither child sealed under a key of its own.
        ASSERT_TRUE(Unseal(sealed, {}, &plain, &error)) << i << " " << error;
        EXPECT_EQ(plain, FromText(texts[i]));
    }
}

// The key file is read once while it stays as it was, and again after any change: a key changed within
// the file system's time-stamp tick (same size, mode and inode) is not mistaken for the one kept.
TEST_F(Protection, KeptKeyIsUsedOnlyWhileItsFileIsUnchanged) {
    const Bytes first = Seal(FromText("secret"), {});
    ASSERT_FALSE(first.empty());
    auto rewriteKey = [&](char fill) {
        // Opening for reading and writing without truncation overwrites the 32 bytes in place, so
        // inode, size and mode stay the same.
        std::fstream key(KeyPath(), std::ios::binary | std::ios::in | std::ios::out);
        key << std::string(32, fill);
    };
    // Freshly written: read again on every call until its time stamps are old enough.
    rewriteKey('a');
    Bytes plain;
    DWORD error = 0;
    EXPECT_FALSE(Unseal(first, {}, &plain, &error)) << "the key changed in place";
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_DATA));
    // Sealed under the key of 32 'a' bytes; the cases below open this blob.
    const Bytes second = Seal(FromText("again"), {});
    ASSERT_FALSE(second.empty());

    // Settled (the wall clock is well past the file's times): one more read, then none while unchanged. The
    // fake clock makes even changes within the current tick look settled, so each change below also moves
    // the mode, the inode or the name.
    test::FakeClock clock;
    // File times count 100-nanosecond units, 10,000,000 to the second, so this moves the clock ten
    // years ahead.
    clock.SetFileTime(clock.FileTimeNow() + 10ull * 365 * 24 * 3600 * 10'000'000);
    const uint64_t reads = ProtectKeyReadsForTesting();
    ASSERT_TRUE(Unseal(second, {}, &plain, &error)) << error;
    ASSERT_TRUE(Unseal(second, {}, &plain, &error)) << error;
    ASSERT_FALSE(Seal(FromText("x"), {}).empty());
    EXPECT_EQ(ProtectKeyReadsForTesting(), reads + 1);

    struct Change {
        const char* what;
        std::function<void()> make;
        bool opens;
        DWORD error;
    };
    // The changes build on each other, so their order matters. Making the file private again
    // succeeds because its content is still the 'a' key. The replacement passes the file checks
    // and fails only at the tag. After the removal a new random key is made, hence
    // ERROR_INVALID_DATA and not a missing-file error.
    const Change changes[] = {
        {"made readable by others", [&] { chmod(KeyPath().c_str(), 0644); }, false, ERROR_ACCESS_DENIED},
        {"made private again", [&] { chmod(KeyPath().c_str(), 0600); }, true, 0},
        {"replaced by another key",
         [&] {
             const std::string other = KeyPath() + ".new";
             { std::ofstream(other, std::ios::binary) << std::string(32, 'b'); }
             chmod(other.c_str(), 0600);
             std::rename(other.c_str(), KeyPath().c_str());
         },
         false, ERROR_INVALID_DATA},
        {"removed", [&] { std::remove(KeyPath().c_str()); }, false, ERROR_INVALID_DATA},
    };
    for (const Change& change : changes) {
        change.make();
        const uint64_t before = ProtectKeyReadsForTesting();
        EXPECT_EQ(Unseal(second, {}, &plain, &error), change.opens) << change.what;
        if (!change.opens) {
            EXPECT_EQ(error, change.error) << change.what;
        }
        // At least one, since the removed file costs two reads: one that finds nothing and one
        // after the new key is made.
        EXPECT_GE(ProtectKeyReadsForTesting(), before + 1) << change.what << ": read again";
    }
}

TEST(LocalMemory, AllocatesZeroedBlocksAndFreesNull) {
    auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, 64));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(Bytes(block, block + 64), Bytes(64, 0));
    // LocalFree returns null for success, and freeing null counts as success too.
    EXPECT_EQ(LocalFree(block), nullptr);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
    EXPECT_EQ(LocalAlloc(0x2, 8), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
}  // namespace vesku::platform
