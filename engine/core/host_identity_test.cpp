/*
 * Drives HostIdentity through settings and a certificate store kept under a temporary home. Tests
 * seed values straight into the registry or register through the identity; Reopen then builds a
 * new settings tree and identity from what was stored, and the assertions read snapshots or raw
 * registry values. Reopen frees the previous identity, so a reference from an earlier Reopen or
 * Registered must not be used after it, while a snapshot held by shared_ptr stays usable. Key
 * pairs come from a fixed key file through LoadTestKey, so a second generateKeyPair in a test
 * yields the same RSA key.
 */
#include "engine/core/host_identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/time/system_time.h"
#include "runtime/log/logger.h"
#include "runtime/settings/registry_storage.h"
#include "runtime/text/encoding.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_engine_core_services.h"
#include "tests/support/registry_values.h"
#include "tests/support/temp_dir.h"

namespace {

using vesku::test::CaptureLog;
using vesku::test::EnvironmentGuard;
using vesku::test::FakeClock;
using vesku::test::TempDir;
using Bytes = std::vector<BYTE>;

constexpr const char16_t* kKey = u"SOFTWARE\\Quorbel Vesku";
// Eight different bytes, 01 to 08, so a swapped byte order would show in the certificate's serial
// number. The top byte is not zero, so the serial keeps all eight.
constexpr int64_t kHostId = 0x0102030405060708;

// A registry node whose Store can be made to fail, as a full disk or a lost hive would.
class FailableSetting : public CJUXRegistrySetting {
public:
    using CJUXRegistrySetting::CJUXRegistrySetting;
    // When the flag is set the base Store is not called at all, so nothing reaches the hive and
    // the caller sees a plain false.
    bool Store() override { return !failStores && CJUXRegistrySetting::Store(); }
    static inline bool failStores = false;
};

// Stands in for the default generator, which would make a 4096-bit key on each call.
bool LoadTestKey(CJUXRSA& key) { return vesku::test::LoadPemKey(vesku::test::TestHostKeyPath(), key); }

// The DER form gives two key objects a value to compare, since a reloaded key is a different
// object from the one that was stored.
Bytes PublicDer(const CJUXRSA& key) {
    TJUXByteBuffer der;
    key.EncodePublicKey(&der);
    return Bytes(der.GetData(), der.GetData() + der.GetLength());
}

// A null storage key gives an empty vector, so two snapshots without a key compare equal. Check
// for null, or for hasAccount, before relying on a comparison.
Bytes StorageKeyBytes(const HostIdentityData& data) {
    if (data.storageKey == nullptr) return {};
    return Bytes(data.storageKey->Data(), data.storageKey->Data() + HostStorageKey::kLength);
}

// The explicit length keeps any embedded zero character, which building from the bare pointer
// would cut off.
std::string Narrow(const TJUXStringA& text) { return std::string(text.CStr(), static_cast<size_t>(text.GetLength())); }
std::u16string Wide(const TJUXStringW& text) {
    return std::u16string(text.CStr(), static_cast<size_t>(text.GetLength()));
}

// A temp home (settings hive, certificate store, data folder) and an identity over it.
class HostIdentityTest : public ::testing::Test {
protected:
    // The environment is set from dir_ in the initializer list, which works because dir_ is
    // declared before env_. Both must stay ahead of store_, so that the store is built with the
    // redirected folders already in place.
    HostIdentityTest()
        : env_({{"XDG_CONFIG_HOME", (dir_.path() / "cfg").string()},
                {"XDG_DATA_HOME", (dir_.path() / "data").string()}}) {
        JUXResetRegistrySettingsSaltForTesting();
        // The flag is static, shared by every node and every test in the process, so it is cleared
        // here and again in the destructor in case a test stopped early with it set.
        FailableSetting::failStores = false;
    }
    ~HostIdentityTest() override {
        // The identity goes first because it only borrows the settings root and the store. The
        // hives are closed in this body, before the members' own destructors restore the
        // environment and remove the directory.
        identity_.reset();
        settings_.reset();
        FailableSetting::failStores = false;
        vesku::platform::CloseRegistryHives();
    }

    // A fresh tree read from the hive and a fresh identity over it, loaded.
    HostIdentity& Reopen() {
        // The old identity holds a raw pointer to the old tree's root, so it must be gone before
        // the tree is. Resetting both before building anew also means that nothing cached in
        // memory can pass for a stored value.
        identity_.reset();
        settings_.reset();
        settings_ =
            std::make_unique<CJUXSettings>(new FailableSetting(u"", nullptr), new CJUXRegistrySettingsStorage());
        settings_->Reload();
        // The same store_ serves each identity of a test, so a certificate saved by one can be
        // found by the next through "HRKCertID".
        identity_ = std::make_unique<HostIdentity>(settings_->GetRoot(), &store_, &LoadTestKey);
        identity_->load();
        return *identity_;
    }

    // The key pair must come first, since storeRegistration fails without one. The checks are
    // EXPECT because ASSERT returns without a value and cannot be used in a function that returns
    // a reference.
    HostIdentity& Registered() {
        HostIdentity& identity = Reopen();
        EXPECT_TRUE(identity.generateKeyPair());
        EXPECT_TRUE(identity.storeRegistration(TJUXStringA("ann@example.org"), kHostId, TJUXSecureStringA("c0de-1")));
        return identity;
    }

    // An empty subkey means the engine's root key; "Debug" gives "SOFTWARE\Quorbel Vesku\Debug".
    static std::u16string KeyPath(const std::u16string& subKey) {
        return std::u16string(kKey) + (subKey.empty() ? u"" : u"\\" + subKey);
    }
    // Reads the hive directly, past the settings tree, so a test sees the stored type and bytes
    // and not what the tree would convert them to.
    static LSTATUS Query(const std::u16string& subKey, const char16_t* name, DWORD* type, Bytes* data) {
        return vesku::test::QueryUserValue(KeyPath(subKey), name, type, data);
    }
    static LSTATUS Set(const std::u16string& subKey, const char16_t* name, DWORD type, const Bytes& data) {
        return vesku::test::SetUserValue(KeyPath(subKey), name, type, data);
    }
    static LSTATUS SetText(const std::u16string& subKey, const char16_t* name, const std::u16string& text) {
        // The size takes in the terminating zero, as REG_SZ data does: "x" is stored as 4 bytes,
        // two UTF-16 units.
        Bytes data(reinterpret_cast<const BYTE*>(text.c_str()),
                   reinterpret_cast<const BYTE*>(text.c_str() + text.size() + 1));
        return Set(subKey, name, REG_SZ, data);
    }
    static bool Exists(const char16_t* name) {
        DWORD type = 0;
        Bytes data;
        return Query(u"", name, &type, &data) == 0;
    }
    static std::u16string Text(const char16_t* name) {
        DWORD type = 0;
        Bytes data;
        if (Query(u"", name, &type, &data) != 0 || type != REG_SZ) return u"<none>";
        std::u16string text(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2);
        while (!text.empty() && text.back() == 0) text.pop_back();
        return text;
    }

    // The order of these members matters: they are built from top to bottom and destroyed from
    // bottom to top, so the directory outlives everything that uses it.
    TempDir dir_;
    EnvironmentGuard env_;
    CJUXWindowsCertStore store_{0};
    std::unique_ptr<CJUXSettings> settings_;
    std::unique_ptr<HostIdentity> identity_;
};

TEST_F(HostIdentityTest, AFreshInstallationHasNoAccount) {
    HostIdentity& identity = Reopen();
    auto data = identity.snapshot();
    EXPECT_EQ(data->keyPair, nullptr);
    EXPECT_EQ(data->storageKey, nullptr);
    EXPECT_EQ(data->HostID, 0);
    EXPECT_EQ(data->DBID, 0xFFFFFFFFu);
    EXPECT_FALSE(identity.hasAccount());
    EXPECT_FALSE(identity.storeRegistration(TJUXStringA("a@b"), kHostId, TJUXSecureStringA("x"))) << "no key pair";
}

TEST_F(HostIdentityTest, ARegistrationLoadsAgainWithTheSameKeyAndStorageKey) {
    HostIdentity& first = Registered();
    auto before = first.snapshot();
    // Without these two checks the comparisons after the reload could dereference a null key or
    // match two empty storage keys.
    ASSERT_NE(before->keyPair, nullptr);
    ASSERT_NE(before->storageKey, nullptr);
    EXPECT_TRUE(first.hasAccount());

    HostIdentity& again = Reopen();
    auto after = again.snapshot();
    ASSERT_NE(after->keyPair, nullptr);
    // `before` is still valid although Reopen has freed the identity it came from; `first` is not,
    // and is not used again.
    EXPECT_EQ(PublicDer(*after->keyPair), PublicDer(*before->keyPair));
    EXPECT_EQ(StorageKeyBytes(*after), StorageKeyBytes(*before));
    EXPECT_EQ(after->HostID, kHostId);
    EXPECT_EQ(Narrow(TJUXStringA(after->AuthCode.CStr())), "c0de-1");
    EXPECT_EQ(Wide(again.getAccountEmail()), u"ann@example.org");
    EXPECT_TRUE(again.hasAccount());
    EXPECT_EQ(Text(u"HRKCertID").size(), 40u);
}

TEST_F(HostIdentityTest, TheStoredAuthCodeIsSealedAndAPlainOneIsSealedAtTheNextLoad) {
    Registered();
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(Query(u"", u"AuthCode", &type, &data), 0);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    const std::string stored(data.begin(), data.end());
    EXPECT_EQ(stored.find("c0de-1"), std::string::npos);
    const std::u16string wide(u"c0de-1");
    // The code is looked for as UTF-16 as well as in the narrow form above, since settings text is
    // stored wide and a narrow search alone would miss it.
    EXPECT_EQ(std::search(data.begin(), data.end(), reinterpret_cast<const BYTE*>(wide.data()),
                          reinterpret_cast<const BYTE*>(wide.data() + wide.size())),
              data.end());

    // The tree is dropped before the value is edited behind its back, so the plain text is what
    // the next load finds.
    identity_.reset();
    settings_.reset();
    ASSERT_EQ(SetText(u"", u"AuthCode", u"plain-code"), 0);
    HostIdentity& identity = Reopen();
    EXPECT_EQ(Narrow(TJUXStringA(identity.snapshot()->AuthCode.CStr())), "plain-code");
    ASSERT_EQ(Query(u"", u"AuthCode", &type, &data), 0);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY)) << "sealed by the load's store";
}

TEST_F(HostIdentityTest, TheCertificateCarriesTheHostIdAsSerialAndTenYearsLessADay) {
    // The fake time must be set before Registered, because the certificate's dates are fixed when
    // it is made.
    FakeClock clock;
    // 1 March 2028 12:00 UTC: the day before is a leap day whose tenth anniversary does not exist.
    SYSTEMTIME when{2028, 3, 0, 1, 12, 0, 0, 0};
    FILETIME at{};
    ASSERT_TRUE(SystemTimeToFileTime(&when, &at));
    // The high half is widened before the shift; shifting a 32-bit value by 32 is undefined.
    clock.SetFileTime((static_cast<uint64_t>(at.dwHighDateTime) << 32) | at.dwLowDateTime);

    HostIdentity& identity = Registered();
    auto data = identity.snapshot();
    ASSERT_NE(data->certificate, nullptr);
    const BYTE* der = data->certificate->GetData();
    // d2i_X509 moves the pointer it is given past the bytes it read, hence the separate `der`
    // variable. The certificate it returns belongs to the caller and is freed at the end.
    X509* certificate = d2i_X509(nullptr, &der, data->certificate->GetLength());
    ASSERT_NE(certificate, nullptr);
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    // BN_num_bytes counts no leading zeros and BN_bn2bin writes the highest byte first, so the
    // host id 0x0102030405060708 must come out as 1 to 8 in that order.
    Bytes serialBytes(static_cast<size_t>(BN_num_bytes(serial)));
    BN_bn2bin(serial, serialBytes.data());
    EXPECT_EQ(serialBytes, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    struct tm notAfter {};
    struct tm notBefore {};
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &notAfter), 1);
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(certificate), &notBefore), 1);
    // tm_year counts from 1900 and tm_mon from 0, so the end date holds 138 and 1 for February
    // 2038. Both ends are expected on the 28th, a day that exists in 2028 and in 2038.
    EXPECT_EQ(notAfter.tm_year + 1900, 2038);
    EXPECT_EQ(notAfter.tm_mon + 1, 2);
    EXPECT_EQ(notAfter.tm_mday, 28);
    EXPECT_EQ(notBefore.tm_year + 1900, 2028);
    EXPECT_EQ(notBefore.tm_mon + 1, 2);
    EXPECT_EQ(notBefore.tm_mday, 28);
    BN_free(serial);
    X509_free(certificate);
}

// "HSK" as another implementation makes it: OpenSSL's own OAEP (SHA-256, MGF1 SHA-256) behind the 0x02
// prefix, in Base64.
std::u16string WrapWithOpenSsl(const CJUXRSA& key, const Bytes& secret) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.Get(), nullptr);
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()), 1);
    size_t length = 0;
    // The call with a null output only reports the size needed; nothing is encrypted until the
    // second call.
    EXPECT_EQ(EVP_PKEY_encrypt(ctx, nullptr, &length, secret.data(), secret.size()), 1);
    // One byte more than the ciphertext, for the prefix at index 0; the encryption then writes
    // from index 1.
    Bytes wrapped(length + 1);
    wrapped[0] = 0x02;
    EXPECT_EQ(EVP_PKEY_encrypt(ctx, wrapped.data() + 1, &length, secret.data(), secret.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    // Base64 turns 3 bytes into 4 characters, so twice the size plus 8 leaves room: 257 bytes need
    // 344 characters and get 522.
    std::vector<WCHAR> text(wrapped.size() * 2 + 8);
    int written =
        JUXBase64EncodeW(text.data(), static_cast<int>(text.size()), wrapped.data(), static_cast<int>(length + 1));
    return std::u16string(text.data(), static_cast<size_t>(written));
}

TEST_F(HostIdentityTest, AStorageKeyWrappedByOpenSslOpensAndABadOneLeavesNoKey) {
    Registered();
    auto key = identity_->snapshot()->keyPair;
    Bytes secret(32);
    // The bytes 0xA0 to 0xBF form a known key, so a match after the reload proves that this
    // wrapped value was opened and not the one Registered made.
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<BYTE>(0xA0 + i);
    const std::u16string good = WrapWithOpenSsl(*key, secret);
    identity_.reset();
    settings_.reset();
    ASSERT_EQ(SetText(u"", u"HSK", good), 0);
    HostIdentity& reopened = Reopen();
    EXPECT_EQ(StorageKeyBytes(*reopened.snapshot()), secret);
    EXPECT_TRUE(reopened.hasAccount());

    std::u16string bad = good;
    // Character 10 carries bits 60 to 65 of the data, the end of byte 7 and the start of byte 8.
    // The 0x02 prefix in byte 0 stays intact and the text is still valid Base64, so it is the
    // unwrapping that must fail.
    bad[10] = bad[10] == u'A' ? u'B' : u'A';
    identity_.reset();
    settings_.reset();
    ASSERT_EQ(SetText(u"", u"HSK", bad), 0);
    CaptureLog log(JUX_LOG_WARNING);
    HostIdentity& broken = Reopen();
    EXPECT_EQ(broken.snapshot()->storageKey, nullptr);
    EXPECT_FALSE(broken.hasAccount()) << "no share key could be sealed or opened";
    // A load that cannot open the key must not overwrite the stored value; it is replaced only by
    // a new registration.
    EXPECT_EQ(Text(u"HSK"), bad) << "left as it was";

    // Signing in again makes a new key pair and a new storage key.
    ASSERT_TRUE(broken.generateKeyPair());
    ASSERT_TRUE(broken.storeRegistration(TJUXStringA("ann@example.org"), kHostId, TJUXSecureStringA("c0de-2")));
    // Checked before the storage key is compared with the old one, because an absent key would
    // also differ from it.
    EXPECT_TRUE(broken.hasAccount());
    EXPECT_NE(Text(u"HSK"), bad);
    EXPECT_NE(StorageKeyBytes(*broken.snapshot()), secret);
    EXPECT_TRUE(Reopen().hasAccount());
}

TEST_F(HostIdentityTest, AStoredAllOnesHostIdReadsAsUnregistered) {
    int64_t ones = -1;
    ASSERT_EQ(Set(u"", u"HostID", REG_QWORD, Bytes(reinterpret_cast<BYTE*>(&ones), reinterpret_cast<BYTE*>(&ones) + 8)),
              0);
    EXPECT_EQ(Reopen().snapshot()->HostID, 0);
    EXPECT_FALSE(identity_->storeRegistration(TJUXStringA("a@b"), -1, TJUXSecureStringA("x")));
}

// The older id has 40 hex digits, 20 bytes, and moves to "HRKCertID" unchanged. The test adds no
// certificate with either id, so both settings must be dealt with even when the store holds no
// match.
TEST_F(HostIdentityTest, TheOlderCertificateIdMigratesAndAnAccountKeyIdLosesItsSetting) {
    SetText(u"", u"RSAHostKeyCertificateMD5Id", u"00112233445566778899AABBCCDDEEFF00112233");
    SetText(u"", u"rsa_priv_acc_key_CertificateMD5Id", u"00112233445566778899AABBCCDDEEFF");  // 16 bytes
    Reopen();
    EXPECT_EQ(Text(u"HRKCertID"), u"00112233445566778899AABBCCDDEEFF00112233");
    EXPECT_FALSE(Exists(u"RSAHostKeyCertificateMD5Id"));
    EXPECT_FALSE(Exists(u"rsa_priv_acc_key_CertificateMD5Id"));
}

// One row: the text values to write under "Debug" and the four addresses the load must derive from
// them. `name` only labels a failure.
struct AddressCase {
    const char* name;
    std::vector<std::pair<const char16_t*, const char16_t*>> debug;
    const char* webService;
    const char* storage;
    const char16_t* gateway;
    const char* site;
};

TEST_F(HostIdentityTest, AddressesComeFromTheDebugOverridesOrTheDefaults) {
    const AddressCase rows[] = {
        {"no Debug key",
         {},
         "https://www.vesku.example",
         "https://storage.vesku.example/",
         u"https://www.vesku.example/Host/GetGWList.ashx",
         "https://www.vesku.example"},
        {"storage URL gets its slash",
         {{u"StorageURL", u"https://s.test/base"}},
         "https://www.vesku.example",
         "https://s.test/base/",
         u"https://www.vesku.example/Host/GetGWList.ashx",
         "https://www.vesku.example"},
        {"storage URL with its slash stays",
         {{u"StorageURL", u"https://s.test/base/"}},
         "https://www.vesku.example",
         "https://s.test/base/",
         u"https://www.vesku.example/Host/GetGWList.ashx",
         "https://www.vesku.example"},
        {"the run script's overrides",
         {{u"WebServiceURL", u"https://127.0.0.1:4431"},
          {u"MainBaseURL", u"127.0.0.1:4431"},
          {u"StorageBaseURL", u"127.0.0.1:4431"}},
         "https://127.0.0.1:4431",
         "https://127.0.0.1:4431/",
         u"https://127.0.0.1:4431/Host/GetGWList.ashx",
         "https://127.0.0.1:4431"},
        {"a gateway override is used as given",
         {{u"GatewaySourceURL", u"http://gw.test/list"}},
         "https://www.vesku.example",
         "https://storage.vesku.example/",
         u"http://gw.test/list",
         "https://www.vesku.example"},
    };
    for (const AddressCase& row : rows) {
        // Each row starts from an empty hive, or overrides from the row before would leak in.
        // Identity, tree and hives are let go, in that order, before the folder is deleted under
        // them.
        identity_.reset();
        settings_.reset();
        vesku::platform::CloseRegistryHives();
        std::filesystem::remove_all(dir_.path() / "cfg");
        JUXResetRegistrySettingsSaltForTesting();
        // With an empty list the loop writes nothing, so the "Debug" key does not exist at all in
        // the first row.
        for (const auto& [name, value] : row.debug) SetText(u"Debug", name, value);
        auto data = Reopen().snapshot();
        EXPECT_EQ(Narrow(data->WebServiceURL), row.webService) << row.name;
        EXPECT_EQ(Narrow(data->StorageURL), row.storage) << row.name;
        EXPECT_EQ(Wide(data->GatewaySourceURL), row.gateway) << row.name;
        EXPECT_EQ(Narrow(data->WebSiteURL), row.site) << row.name;
    }
}

// What scripts/run writes for the local fake service is what the client reads.
TEST_F(HostIdentityTest, TheRunScriptsOverridesGiveTheFakeServicesAddresses) {
    const std::filesystem::path config = dir_.path() / "cfg" / "quorbel-vesku";
    // The script is handed the hive's file path directly, so its folder is made here first, before
    // the settings code has had a reason to create it.
    std::filesystem::create_directories(config);
    const std::string command = "python3 '" + std::string(VESKU_SOURCE_DIR) + "/scripts/write-debug-overrides' '" +
                                (config / "user.reg.db").string() +
                                "' WebServiceURL=https://127.0.0.1:40123 MainBaseURL=127.0.0.1:40123 "
                                "StorageBaseURL=127.0.0.1:40123";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto data = Reopen().snapshot();
    EXPECT_EQ(Narrow(data->WebServiceURL), "https://127.0.0.1:40123");
    EXPECT_EQ(Narrow(data->StorageURL), "https://127.0.0.1:40123/");
    EXPECT_EQ(Wide(data->GatewaySourceURL), u"https://127.0.0.1:40123/Host/GetGWList.ashx");
    EXPECT_EQ(Narrow(data->WebSiteURL), "https://127.0.0.1:40123");
}

TEST_F(HostIdentityTest, LogLevelAppliesOnlyFromZeroToEight) {
    CaptureLog log;
    JUXLogger* logger = JUXMainLogger.load();
    SetText(u"Debug", u"Unused", u"x");  // the Debug key exists
    // The bytes are a little-endian DWORD, here 9, one above the highest level. It is tried before
    // the valid 3, while the threshold still has its default.
    Set(u"Debug", u"LogLevel", REG_DWORD, Bytes{9, 0, 0, 0});
    Reopen();
    EXPECT_EQ(logger->context->threshold.load(), kJUXLogDefaultThreshold) << "9 is no level";
    Set(u"Debug", u"LogLevel", REG_DWORD, Bytes{3, 0, 0, 0});
    Reopen();
    EXPECT_EQ(logger->context->threshold.load(), 3);
}

TEST_F(HostIdentityTest, GatewayPortComesFromDebugWhenItIsAPort) {
    EXPECT_EQ(Reopen().snapshot()->GatewayPort, 443) << "no Debug key";
    struct Row {
        Bytes value;
        uint16_t port;
    };
    // Little-endian again: 0x39, 0x30 is 0x3039, or 12345. The last two rows, 65536 and all ones,
    // would turn into 0 and 65535 if cut to 16 bits, so the range has to be checked on the full
    // 32-bit value.
    const Row rows[] = {{Bytes{0x39, 0x30, 0, 0}, 12345},
                        {Bytes{0xFF, 0xFF, 0, 0}, 65535},
                        {Bytes{0, 0, 0, 0}, 443},
                        {Bytes{0, 0, 1, 0}, 443},
                        {Bytes{0xFF, 0xFF, 0xFF, 0xFF}, 443}};
    for (const Row& row : rows) {
        Set(u"Debug", u"GatewayPort", REG_DWORD, row.value);
        EXPECT_EQ(Reopen().snapshot()->GatewayPort, row.port);
    }
}

TEST_F(HostIdentityTest, ABareDatabaseFileLivesInTheDataFolder) {
    EXPECT_EQ(Wide(Reopen().snapshot()->DatabaseFile),
              TJUXStringW::FromUtf8((dir_.path() / "data" / "quorbel-vesku" / "vesku.db").string().c_str()).CStr());
    // An absolute path is not moved to the data folder; only its backslash becomes '/'.
    SetText(u"", u"DatabaseFile", u"/srv/state\\other.db");
    EXPECT_EQ(Wide(Reopen().snapshot()->DatabaseFile), u"/srv/state/other.db");
}

TEST_F(HostIdentityTest, FailedSettingsWritesFailRegistrationAndDatabaseId) {
    HostIdentity& identity = Reopen();
    ASSERT_TRUE(identity.generateKeyPair());
    // Set only after the key pair exists, so that the registration fails because of the write and
    // not for want of a key.
    FailableSetting::failStores = true;
    EXPECT_FALSE(identity.storeRegistration(TJUXStringA("ann@example.org"), kHostId, TJUXSecureStringA("c0de")));
    EXPECT_FALSE(identity.setDBId(7, kHostId));
    FailableSetting::failStores = false;
    // The same call succeeds once writes work again, so an earlier failure must leave nothing
    // behind that blocks a retry.
    EXPECT_TRUE(identity.setDBId(7, kHostId));
    EXPECT_EQ(Reopen().snapshot()->DBID, 7u);
}

// Readers keep snapshots of the key and storage key across reloads and new keys; nothing they hold is
// freed under them.
TEST_F(HostIdentityTest, ConcurrentReloadsLeaveHeldSnapshotsUsable) {
    HostIdentity& identity = Registered();
    // Copied before the threads start. Reloads open the same stored "HSK", so each snapshot must
    // show these bytes; a key wiped while a reader still held it would not match.
    const Bytes expectedKey = StorageKeyBytes(*identity.snapshot());
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        // The lambda captures locals by reference, so the threads must be joined before the test
        // returns.
        readers.emplace_back([&] {
            while (!stop.load()) {
                // One snapshot serves the whole round, so its key pair and storage key stay alive
                // even if a reload publishes a new state in between.
                auto data = identity.snapshot();
                if (data->keyPair != nullptr) {
                    TJUXByteBuffer der;
                    EXPECT_GT(data->keyPair->EncodePublicKey(&der), 0);
                }
                if (data->storageKey != nullptr) {
                    EXPECT_EQ(StorageKeyBytes(*data), expectedKey);
                }
                reads.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 10; ++i) {
        // Both calls publish a new state, so readers meet changes from a full reload as well as
        // from a small edit that carries the keys over.
        identity.load();
        identity.setDBId(static_cast<uint32_t>(i), kHostId);
    }
    while (reads.load() < 50) std::this_thread::yield();
    // Set only after the readers have finished 50 rounds between them; otherwise the ten reloads
    // could be over before a thread had read anything.
    stop.store(true);
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(StorageKeyBytes(*identity.snapshot()), expectedKey);
}

}  // namespace
