/*
 * Checks how a settings tree is mapped onto the per-user registry key by comparing two views of
 * it: the tree's own nodes and raw registry calls that bypass the tree. A typical test opens a
 * tree, sets nodes, stores them and queries the raw bytes, or plants raw values and reloads a
 * fresh tree. The fixture gives every test an empty configuration directory and forgets the
 * process-wide salt. Opening a tree reads or makes the salt but loads no settings, so a test that
 * wants stored values must call Reload itself.
 */
#include "runtime/settings/registry_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/memory/local_memory.h"
#include "platform/registry/registry.h"
#include "platform/security/protect.h"
#include "runtime/system/system_api.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/registry_values.h"
#include "tests/support/slot_guard.h"
#include "tests/support/temp_dir.h"

namespace {

using vesku::test::CapturedLine;
using vesku::test::CaptureLog;
using vesku::test::EnvironmentGuard;
using vesku::test::SlotGuard;
using vesku::test::TempDir;
using Bytes = std::vector<BYTE>;

// The same path as the storage's default, which the raw helpers need in order to look at what the
// tree wrote.
constexpr const char16_t* kKey = u"SOFTWARE\\Quorbel Vesku";

// Passes the length explicitly, so a NUL inside the text would show up in a comparison instead of
// ending it early.
std::u16string Text(const TJUXStringW& text) { return std::u16string(text.CStr(), text.GetLength()); }

class RegistryStorage : public ::testing::Test {
protected:
    // The salt outlives a tree, so without this reset a test would start with the salt of the test
    // before it.
    RegistryStorage() : env_({{"XDG_CONFIG_HOME", (dir_ / "cfg").string()}}) {
        JUXResetRegistrySettingsSaltForTesting();
    }
    ~RegistryStorage() override {
        // The tree goes first, while the hives it works on are still open; the hives are closed
        // before the members restore the environment and remove the directory.
        settings_.reset();
        vesku::platform::CloseRegistryHives();
    }

    // A new tree over HKCU\SOFTWARE\Quorbel Vesku, as the application makes it at start.
    CJUXSetting* OpenTree(bool createSalt = true) {
        // Destroys the previous tree before the next one opens the key. Node pointers from the old
        // tree dangle after this, so callers must take the returned root.
        settings_.reset();
        auto* storage = new CJUXRegistrySettingsStorage();
        // Must come before the CJUXSettings constructor, which opens the storage and so settles
        // the salt. The settings object then owns both the root node and the storage.
        storage->SetCreateSalt(createSalt);
        settings_ = std::make_unique<CJUXSettings>(new CJUXRegistrySetting(u"", nullptr), storage);
        return settings_->GetRoot();
    }

    // A value of the key (or of a subkey path below it); ERROR_FILE_NOT_FOUND as type when missing.
    static std::u16string KeyPath(const std::u16string& subKey) {
        // An empty subKey gives the key itself without a trailing backslash; "Debug" gives
        // SOFTWARE\Quorbel Vesku\Debug.
        return std::u16string(kKey) + (subKey.empty() ? u"" : u"\\" + subKey);
    }
    static LSTATUS Query(const std::u16string& subKey, const char16_t* name, DWORD* type, Bytes* data) {
        return vesku::test::QueryUserValue(KeyPath(subKey), name, type, data);
    }

    static LSTATUS Set(const char16_t* name, DWORD type, const Bytes& data) {
        return vesku::test::SetUserValue(kKey, name, type, data);
    }

    // Removes the value behind the tree's back: nodes in memory keep their value and flags.
    // Answers the registry's code if the key or the value is missing.
    static LSTATUS Delete(const char16_t* name) {
        HKEY key = nullptr;
        LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_ALL_ACCESS, &key);
        if (status != 0) return status;
        status = RegDeleteValueW(key, name);
        RegCloseKey(key);
        return status;
    }

    // Seals bytes as the storage would, under the current salt.
    static Bytes SealUnderSalt(const Bytes& plain) {
        // Needs a tree opened earlier in the test, since Open is what fills the salt. The const
        // casts only satisfy DATA_BLOB, whose pointer is not const; both blobs are inputs.
        DWORD length = 0;
        bool stored = false;
        const BYTE* salt = JUXRegistrySettingsSalt(&length, &stored);
        DATA_BLOB in{static_cast<DWORD>(plain.size()), const_cast<BYTE*>(plain.data())};
        DATA_BLOB entropy{length, const_cast<BYTE*>(salt)};
        DATA_BLOB out{};
        EXPECT_TRUE(CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
        Bytes sealed(out.pbData, out.pbData + out.cbData);
        // The output buffer was allocated by CryptProtectData and belongs to the caller, so it is
        // freed once its bytes are copied.
        LocalFree(out.pbData);
        return sealed;
    }

    // The order matters: env_ is built from dir_, and is destroyed before it, so the variable is
    // restored before the directory goes.
    TempDir dir_;
    EnvironmentGuard env_;
    std::unique_ptr<CJUXSettings> settings_;
};

// The extra character takes in the terminating NUL, which c_str() guarantees: "ann" becomes (3 +
// 1) * 2 = 8 bytes.
Bytes WideBytes(const std::u16string& text) {
    const auto* p = reinterpret_cast<const BYTE*>(text.c_str());
    return Bytes(p, p + (text.size() + 1) * 2);
}

TEST_F(RegistryStorage, FirstRunMakesTheKeyWithASaltAndFindsNothing) {
    OpenTree();
    EXPECT_FALSE(settings_->Reload());
    EXPECT_FALSE(settings_->IsWatching()) << "a per-user store is not watched";
    DWORD type = 0;
    Bytes salt;
    ASSERT_EQ(Query(u"", u"@Salt", &type, &salt), 0);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(salt.size(), 256u);
    EXPECT_EQ(settings_->GetRoot()->GetChildCount(), 0u) << "\"@\" values stay out of the tree";
}

TEST_F(RegistryStorage, StoresAndLoadsTypedValues) {
    CJUXSetting* root = OpenTree();
    // The path makes two nodes: Debug has a child and becomes a subkey, X has none and becomes a
    // value in it.
    root->Find(u"Debug\\X", true)->SetInt(1);
    root->Find(u"Name", true)->SetString(u"ann");
    root->Find(u"Big", true)->SetInt64(-2);
    root->Find(u"Secret", true)->SetProtectedString(u"pass word");
    ASSERT_TRUE(root->Store());

    struct Case {
        const char16_t* subKey;
        const char16_t* name;
        DWORD type;
        Bytes data;
    };
    // Numbers are expected in little-endian order: 1 as 01 00 00 00, and -2 in two's complement as
    // FE followed by seven FF bytes.
    const Case cases[] = {
        {u"Debug", u"X", REG_DWORD, {1, 0, 0, 0}},
        {u"", u"Name", REG_SZ, WideBytes(u"ann")},
        {u"", u"Big", REG_QWORD, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        DWORD type = 0;
        Bytes data;
        ASSERT_EQ(Query(c.subKey, c.name, &type, &data), 0);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(data, c.data);
    }
    DWORD type = 0;
    Bytes first;
    ASSERT_EQ(Query(u"", u"Secret", &type, &first), 0);
    EXPECT_EQ(type, REG_BINARY);
    // "pass" as four UTF-16 characters, the form in which the text would appear if it had been
    // written unsealed.
    const Bytes plainPrefix = {'p', 0, 'a', 0, 's', 0, 's', 0};
    EXPECT_EQ(std::search(first.begin(), first.end(), plainPrefix.begin(), plainPrefix.end()), first.end())
        << "no plain text in the blob";
    // The detour through another text leaves the node changed but holding its old text. The blobs
    // must still differ, which shows that sealing the same text twice does not repeat the bytes.
    root->Find(u"Secret", false)->SetProtectedString(u"pass word!");
    root->Find(u"Secret", false)->SetProtectedString(u"pass word");
    ASSERT_TRUE(root->Store());
    Bytes second;
    ASSERT_EQ(Query(u"", u"Secret", &type, &second), 0);
    EXPECT_NE(first, second);

    // Values others put there, as the next start finds them.
    ASSERT_EQ(Set(u"Short", REG_DWORD, {1, 0}), 0);
    ASSERT_EQ(Set(u"NoNul", REG_SZ, {'a', 0, 'b', 0}), 0);
    ASSERT_EQ(Set(u"OddSize", REG_SZ, {'a', 0, 'b'}), 0);
    ASSERT_EQ(Set(u"@Private", REG_SZ, WideBytes(u"x")), 0);
    root = OpenTree();
    EXPECT_TRUE(settings_->Reload());
    // Found although stored as Debug\X: paths are matched without regard to case.
    EXPECT_EQ(CJUXSetting::GetInt(root->Find(u"debug\\x", false), 0), 1);
    EXPECT_EQ(Text(CJUXSetting::GetString(root->Find(u"Name", false), u"")), u"ann");
    EXPECT_EQ(CJUXSetting::GetInt64(root->Find(u"Big", false)), -2);
    CJUXSetting* secret = root->Find(u"Secret", false);
    ASSERT_NE(secret, nullptr);
    EXPECT_EQ(secret->GetType(), kJUXSettingProtected);
    EXPECT_EQ(Text(secret->GetValueText()), u"pass word");
    EXPECT_EQ(Text(CJUXSetting::GetString(root->Find(u"NoNul", false), u"")), u"ab");
    EXPECT_EQ(Text(CJUXSetting::GetString(root->Find(u"OddSize", false), u"")), u"a")
        << "a stray odd byte is no character, and nothing is read past the data";
    ASSERT_NE(root->Find(u"Short", false), nullptr);
    EXPECT_FALSE(root->Find(u"Short", false)->HasValue()) << "a 2-byte REG_DWORD is not taken over";
    EXPECT_EQ(root->Find(u"@Private", false), nullptr);
}

TEST_F(RegistryStorage, AStoreWithNothingChangedMakesNoKey) {
    CJUXSetting* root = OpenTree();
    // Creates Debug, Deeper and X in memory, none with a value. Checking for Debug alone is enough
    // below, because Deeper could not exist without it.
    CJUXSetting* unset = root->Find(u"Debug\\Deeper\\X", true);
    EXPECT_TRUE(unset->Store());
    EXPECT_TRUE(root->Store());
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Quorbel Vesku\\Debug", 0, KEY_READ, &key),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegistryStorage, AnEmptiedValueIsDeletedAtTheNextStore) {
    CJUXSetting* root = OpenTree();
    root->Find(u"Gone", true)->SetString(u"x");
    root->Find(u"Never", true)->SetString(u"y");
    ASSERT_TRUE(root->Store());
    root->Find(u"Gone", false)->SetString(u"");
    // Separates the two cases: Gone still has a registry value to delete, while the value of Never
    // has already vanished when the Store tries.
    ASSERT_EQ(Delete(u"Never"), 0);
    root->Find(u"Never", false)->SetString(u"");
    EXPECT_TRUE(root->Store()) << "deleting a value that is not there counts as success";
    DWORD type = 0;
    Bytes data;
    EXPECT_EQ(Query(u"", u"Gone", &type, &data), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
}

// Has the signature of CryptProtectData so that it fits the slot; it fails without touching the
// output blob.
BOOL FailingProtect(const DATA_BLOB*, LPCWSTR, const DATA_BLOB*, void*, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

TEST_F(RegistryStorage, ASecretThatCannotBeSealedIsNeverWrittenAndIsRetried) {
    CJUXSetting* root = OpenTree();
    // Fills the slot before it is replaced, so the guard has the real function to put back for the
    // last Store.
    ASSERT_TRUE(JUXLoadCrypt32());
    CJUXSetting* code = root->Find(u"Engine\\AuthCode", true);
    code->SetProtectedString(u"s3cret");
    // Covers a sealing call that fails and one that is not available at all. The cast gives both
    // list elements one type, without which the loop would not compile.
    for (auto replacement : {&FailingProtect, static_cast<decltype(&FailingProtect)>(nullptr)}) {
        SlotGuard guard(JUXRuntimeApi.CryptProtectData, replacement);
        CaptureLog log;
        EXPECT_FALSE(root->Store());
        const std::vector<CapturedLine> lines = log.Captured();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, JUX_LOG_ERROR);
        EXPECT_NE(lines[0].message.find("\\Engine\\AuthCode"), std::string::npos) << lines[0].message;
        EXPECT_EQ(lines[0].line.find("s3cret"), std::string::npos) << "the value never reaches the log";
        DWORD type = 0;
        Bytes data;
        EXPECT_EQ(Query(u"Engine", u"AuthCode", &type, &data), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND))
            << "nothing written, in the clear least of all";
        // The kept flag is what makes the next Store try again, both in the second round and after
        // the loop.
        EXPECT_TRUE(code->IsModified());
        EXPECT_EQ(Text(code->GetValueText()), u"s3cret");
    }
    EXPECT_TRUE(root->Store());
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(Query(u"Engine", u"AuthCode", &type, &data), 0);
    EXPECT_EQ(type, REG_BINARY);
}

TEST_F(RegistryStorage, WithoutAStoredSaltNoSecretIsStored) {
    // With no "@Salt" in the fresh key and creation turned off, the salt stays unstored.
    CJUXSetting* root = OpenTree(false);
    root->Find(u"AuthCode", true)->SetProtectedString(u"s3cret");
    root->Find(u"Plain", true)->SetString(u"ok");
    EXPECT_FALSE(root->Store());
    DWORD type = 0;
    Bytes data;
    EXPECT_EQ(Query(u"", u"AuthCode", &type, &data), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(Query(u"", u"Plain", &type, &data), 0) << "the other settings are written";
}

TEST_F(RegistryStorage, ALongSaltIsUsedAsItsFirst256Bytes) {
    Bytes salt(300);
    // The cast wraps modulo 256: index 37 gives 259, stored as 3. As 7 is odd, the first 256 bytes
    // are all different, so a shifted or reordered salt would be noticed.
    for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<BYTE>(i * 7);
    ASSERT_EQ(Set(u"@Salt", REG_BINARY, salt), 0);
    CJUXSetting* root = OpenTree();
    DWORD length = 0;
    bool stored = false;
    const BYTE* used = JUXRegistrySettingsSalt(&length, &stored);
    ASSERT_TRUE(stored);
    ASSERT_EQ(length, 256u);
    EXPECT_EQ(Bytes(used, used + 256), Bytes(salt.begin(), salt.begin() + 256));
    root->Find(u"Secret", true)->SetProtectedString(u"x");
    ASSERT_TRUE(root->Store());
    root = OpenTree();
    settings_->Reload();
    EXPECT_EQ(Text(root->Find(u"Secret", false)->GetValueText()), u"x");
    Bytes unchanged;
    DWORD type = 0;
    ASSERT_EQ(Query(u"", u"@Salt", &type, &unchanged), 0);
    // Only the copy in use is shortened; the 300 bytes in the registry stay as they were.
    EXPECT_EQ(unchanged, salt);
}

TEST_F(RegistryStorage, OpenedBlobsThatAreNoTextStaySealed) {
    // Makes the salt that SealUnderSalt uses; the trees opened in the loop read the same one back,
    // so the blobs do open and only their content is refused.
    OpenTree();
    // No bytes, one byte and three bytes: empty, or not a whole number of two-byte characters.
    for (const Bytes& plain : {Bytes{}, Bytes{'a'}, Bytes{'a', 0, 'b'}}) {
        ASSERT_EQ(Set(u"Odd", REG_BINARY, SealUnderSalt(plain)), 0);
        CJUXSetting* root = OpenTree();
        settings_->Reload();
        CJUXSetting* node = root->Find(u"Odd", false);
        ASSERT_NE(node, nullptr) << plain.size();
        EXPECT_EQ(node->GetType(), kJUXSettingSealed) << plain.size();
    }
}

TEST_F(RegistryStorage, ValuesItCannotOpenSurviveAStoreOfTheRoot) {
    OpenTree();
    Bytes installerSalt(256);
    for (size_t i = 0; i < installerSalt.size(); ++i) installerSalt[i] = static_cast<BYTE>(255 - i);
    // Without the "@" this is an ordinary name, so it enters the tree; its bytes are no sealed
    // blob and cannot be opened.
    ASSERT_EQ(Set(u"Salt", REG_BINARY, installerSalt), 0);
    CJUXSetting* root = OpenTree();
    settings_->Reload();
    ASSERT_EQ(root->Find(u"Salt", false)->GetType(), kJUXSettingSealed);
    root->Find(u"Other", true)->SetInt(3);
    // Forces the flag, so that only the node's sealed type keeps the Store from writing or
    // deleting the value.
    root->Find(u"Salt", false)->SetModified(true);
    ASSERT_TRUE(root->Store());
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(Query(u"", u"Salt", &type, &data), 0);
    EXPECT_EQ(data, installerSalt);
}

TEST_F(RegistryStorage, DirectWritesAndDeletesSurviveAStoreOfAnotherSetting) {
    CJUXSetting* root = OpenTree();
    root->Find(u"DontWarnAgain", true)->SetInt(0);
    root->Find(u"LastServiceStartError", true)->SetInt(5);
    ASSERT_TRUE(root->Store());
    // The tree still holds 0 and 5 here, both unmodified since the Store. Writing them again would
    // undo the direct change and bring back the deleted value.
    ASSERT_EQ(Set(u"DontWarnAgain", REG_DWORD, {1, 0, 0, 0}), 0);
    ASSERT_EQ(Delete(u"LastServiceStartError"), 0);
    root->Find(u"Unrelated", true)->SetString(u"x");
    ASSERT_TRUE(root->Store());
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(Query(u"", u"DontWarnAgain", &type, &data), 0);
    EXPECT_EQ(data, (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(Query(u"", u"LastServiceStartError", &type, &data), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegistryStorage, AFailedChildWriteFailsTheStoreAndIsWrittenNextTime) {
    CJUXSetting* root = OpenTree();
    CJUXSetting* id = root->Find(u"Engine\\DBId", true);
    id->SetInt(1);
    ASSERT_TRUE(root->Store());
    id->SetInt(2);
    // Makes one commit fail, so the first Store below fails and the second goes through.
    vesku::platform::FailRegistryCommitsForTesting(1);
    EXPECT_FALSE(root->Store());
    EXPECT_TRUE(id->IsModified());
    EXPECT_TRUE(root->Store()) << "the hive is opened anew and the value written";
    EXPECT_FALSE(id->IsModified());
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(Query(u"Engine", u"DBId", &type, &data), 0);
    EXPECT_EQ(data, (Bytes{2, 0, 0, 0}));
}

TEST_F(RegistryStorage, RemovingASettingDeletesItsKeyOrValue) {
    CJUXSetting* root = OpenTree();
    root->Find(u"Debug\\A", true)->SetInt(1);
    root->Find(u"Debug\\Deeper\\B", true)->SetInt(2);
    root->Find(u"Plain", true)->SetInt(3);
    ASSERT_TRUE(root->Store());
    // Debug holds a value and a nested subkey, so the whole branch has to go; the lower-case names
    // again match regardless of case.
    root->RemoveChild(u"debug", true);
    root->RemoveChild(u"plain", true);
    // A new tree has no memory of the removed nodes, so the lookups below reflect what the
    // registry still holds.
    root = OpenTree();
    // Reload may answer false when only "@Salt" is left, as on a first run; the tree must then be
    // empty.
    EXPECT_TRUE(settings_->Reload() || root->GetChildCount() == 0);
    EXPECT_EQ(root->Find(u"Debug", false), nullptr);
    EXPECT_EQ(root->Find(u"Plain", false), nullptr);
}

}  // namespace
