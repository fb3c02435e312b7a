/*
 * Drives CFSHttpRegistration with scripted HTTP answers and a fake engine host, then compares
 * three records: the requests sent, the calls the host received and the settings stored. A test
 * queues an answer with factory.Push before each call that should send something; a call that
 * should send nothing gets no answer, and the request count proves it. The fixture carries the
 * state that outlives a call: the registered and unregistered flags inside the object, the host's
 * call list and one store counter. The plain tests at the end check the login page's query text
 * and the host name without a registration object.
 */
#include "webservice/host_service.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/state/computer_id.h"
#include "runtime/text/version_codes.h"
#include "webservice/json_text.h"
#include "webservice/test_doubles.h"

namespace {

using vesku::test::FakeServiceHost;
using vesku::test::ScriptedAnswer;
using vesku::test::ScriptedFormQueryFactory;

// Expected URLs are built as this base, then kFSHostServicePath, then the method name, so the base
// must not end in a slash: the service path begins with one.
constexpr char kBase[] = "https://127.0.0.1:4443";

// A settings node whose store succeeds unless told otherwise, counting the stores.
class MemorySetting : public CJUXSetting {
public:
    // The counter is borrowed, not owned, and has to outlive the node.
    MemorySetting(const WCHAR* name, CJUXSetting* parent, int* stores) : CJUXSetting(name, parent), m_stores(stores) {}
    bool Store() override {
        ++*m_stores;
        return true;
    }
    // Children are of this class too and share the parent's counter. A store on "email" or
    // "ComputerID" below the root therefore counts in the fixture's `stores` instead of running
    // the base class's Store.
    CJUXSetting* NewChild(const WCHAR* name) override { return new MemorySetting(name, this, m_stores); }

private:
    int* m_stores;
};

class RegistrationTest : public testing::Test {
protected:
    // Each test gets a new registration object, since its flags are never cleared and a registered
    // object would send nothing more. A failed InitSSLContext is fatal here, and the test
    // framework then skips the test body.
    void SetUp() override {
        host.settingsRoot = &root;
        registration = std::make_unique<CFSHttpRegistration>(&host);
        ASSERT_TRUE(registration->InitSSLContext(kBase));
        registration->StartStorageInterface();
    }
    std::string LastUrl() { return factory.Requests().back().url; }

    // The order of these members matters. `stores` exists before `root` takes its address, and
    // `registration`, declared last, is destroyed first, while the host it was given is still
    // alive.
    FakeServiceHost host;
    int stores = 0;
    MemorySetting root{u"", nullptr, &stores};
    ScriptedFormQueryFactory factory;
    std::unique_ptr<CFSHttpRegistration> registration;
};

// Each row runs three times: accepted (200), refused (400 with a status) and failed (500). Only
// the last returns false, so a caller has to look at `status` to tell acceptance from refusal.
TEST_F(RegistrationTest, EveryHostCallWithItsSuccessAndARefusal) {
    TJUXSecureStringA password("pw");
    struct Row {
        const char* method;
        std::string body;    // the request body
        std::string answer;  // the 200 answer
        std::function<bool(DWORD*)> call;
    };
    // The row's 200 answer first sets these to true, 100 and 40; the refusal that follows has to
    // bring them back to false and 0. Without that first success the checks after the loop could
    // not show that a refusal overwrites old values.
    bool valid = true, fresh = true;
    uint64_t total = 1, used = 1, previous = 1;
    // The bodies are compared as exact text, including the line feed at the end. A call without
    // input sends the JSON value null, not an empty body. UnregisterHostV3 is given no code by its
    // caller, so the one in its body has to be supplied by the object itself.
    const Row rows[] = {
        {"LoginUserV3", "{\"Email\":\"a@b\",\"Password\":\"pw\",\"Subscribe\":false}\n", "null",
         [&](DWORD* s) { return registration->LoginUserV3(TJUXStringA("a@b"), password, s); }},
        {"UnregisterHostV3", "{\"AuthCode\":\"auth-c0de\"}\n", "{}",
         [&](DWORD* s) { return registration->UnregisterHostV3(s); }},
        {"RegisterUserV3", "{\"Email\":\"a@b\",\"Password\":\"pw\",\"Subscribe\":true}\n", "null",
         [&](DWORD* s) { return registration->RegisterUserV3(TJUXStringA("a@b"), password, true, s); }},
        {"LogoutUserV3", "null\n", "null", [&](DWORD* s) { return registration->LogoutUserV3(s); }},
        {"CheckBetaInviteV3", "{\"Email\":\"a@b\"}\n", "{\"IsNewReg\":true,\"IsValid\":true}",
         [&](DWORD* s) { return registration->CheckBetaInviteV3(TJUXStringA("a@b"), &valid, &fresh, s); }},
        {"GetStorageQuotaInformationV3", "null\n",
         "{\"TotalQuotaSize\":100,\"FileSize\":40,\"PreviousVersionsSize\":2}",
         [&](DWORD* s) { return registration->GetStorageQuotaInformationV3({}, &total, &used, &previous, s); }},
    };
    for (const Row& row : rows) {
        factory.Push({200, row.answer});
        // 9 is neither of the expected statuses, so the check for 0 passes only if the call wrote
        // it.
        DWORD status = 9;
        EXPECT_TRUE(row.call(&status)) << row.method;
        EXPECT_EQ(status, 0u) << row.method;
        auto seen = factory.Requests().back();
        EXPECT_EQ(seen.url, std::string(kBase) + kFSHostServicePath + row.method);
        EXPECT_EQ(seen.body, row.body) << row.method;
        factory.Push({400, "{\"StatusCode\":1027}"});
        EXPECT_TRUE(row.call(&status)) << row.method;  // an answer came back
        EXPECT_EQ(status, 1027u) << row.method;
        factory.Push({500, ""});
        EXPECT_FALSE(row.call(&status)) << row.method;
    }
    // With three requests per row, row 0 (log in) owns requests 0 to 2, row 1 owns 3 to 5 and row
    // 2 (sign up) starts at 6. The sign-up is expected to wait 60 seconds where the login waits
    // 20.
    EXPECT_EQ(factory.Requests()[0].timeout, 20000u);
    EXPECT_EQ(factory.Requests()[6].timeout, 60000u);  // the sign-up's first request
    // After a refusal the answer was not read: the outs hold the records' initial values.
    EXPECT_FALSE(valid);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(used, 0u);
}

TEST_F(RegistrationTest, AnsweredOutsAndMalformedAnswers) {
    factory.Push({200, "{\"IsValid\":true,\"IsNewReg\":false}"});
    bool valid = false, fresh = true;
    DWORD status = 0;
    ASSERT_TRUE(registration->CheckBetaInviteV3(TJUXStringA("x"), &valid, &fresh, &status));
    EXPECT_TRUE(valid);
    EXPECT_FALSE(fresh);
    // IsNewReg is missing. An HTTP 200 whose required members cannot be read counts as no answer,
    // so the call returns false.
    factory.Push({200, "{\"IsValid\":true}"});
    EXPECT_FALSE(registration->CheckBetaInviteV3(TJUXStringA("x"), &valid, &fresh, &status));
    factory.Push({200, "{\"TotalQuotaSize\":100,\"FileSize\":40,\"PreviousVersionsSize\":2}"});
    uint64_t total = 0, used = 0, previous = 0;
    ASSERT_TRUE(registration->GetStorageQuotaInformationV3({7}, &total, &used, &previous, &status));
    EXPECT_EQ(total, 100u);
    EXPECT_EQ(used, 40u);
    EXPECT_EQ(previous, 2u);
    // The share ids of a quota request travel in a request header, not in the JSON body.
    EXPECT_NE(factory.Requests().back().headers.find("X-Sync-NetworkIds: 7\r\n"), std::string::npos);
    factory.Push({200, "{\"TotalQuotaSize\":100,\"FileSize\":40}"});
    EXPECT_FALSE(registration->GetStorageQuotaInformationV3({7}, &total, &used, &previous, &status));
    EXPECT_EQ(total, 100u);  // left alone
}

// The certificates may go only once the service has accepted: after a refusal or a failed exchange
// this computer still counts as registered and the flag stays false, so the next call sends again.
// The sequence is 400, 500, 200, then a fourth call that the flag answers with true, which leaves
// three requests.
TEST_F(RegistrationTest, UnregisterHostRemovesCertificatesOnlyOnSuccessAndOnlyOnce) {
    factory.Push({400, "{\"StatusCode\":1027}"});
    DWORD status = 0;
    EXPECT_TRUE(registration->UnregisterHost(&status));
    EXPECT_EQ(status, 1027u);
    EXPECT_FALSE(registration->IsUnregistered());
    EXPECT_TRUE(host.Calls().empty());
    factory.Push({500, ""});
    EXPECT_FALSE(registration->UnregisterHost(&status));
    factory.Push({200, "null"});
    EXPECT_TRUE(registration->UnregisterHost(&status));
    EXPECT_EQ(host.Calls(), std::vector<std::string>{"removeCertificates"});
    EXPECT_TRUE(registration->UnregisterHost(&status));
    EXPECT_EQ(factory.Requests().size(), 3u);  // the last call sent nothing
}

TEST_F(RegistrationTest, RegisterUserStoresTheEmailWheneverAnswered) {
    factory.Push({400, "{\"StatusCode\":1005}"});
    DWORD status = 0;
    EXPECT_TRUE(registration->RegisterUser(TJUXStringA("new@user"), TJUXSecureStringA("pw"), false, &status));
    EXPECT_EQ(status, 1005u);
    // GetChild with false only looks the node up; it does not create it. A non-null result
    // therefore proves that RegisterUser made the node.
    CJUXSetting* email = root.GetChild(u"email", false);
    ASSERT_NE(email, nullptr);
    EXPECT_EQ(std::u16string(email->GetString(u"").CStr()), u"new@user");
    EXPECT_EQ(stores, 1);
    // No answer came back, so the earlier address has to stay in the setting.
    factory.Push({500, ""});
    EXPECT_FALSE(registration->RegisterUser(TJUXStringA("other@user"), TJUXSecureStringA("pw"), false, &status));
    EXPECT_EQ(std::u16string(email->GetString(u"").CStr()), u"new@user");
    // The service accepts this sign-up, yet the result is false because the e-mail cannot be
    // stored. A false from RegisterUser thus does not prove that the account was not created.
    host.settingsRoot = nullptr;  // no settings to be had
    factory.Push({200, "null"});
    EXPECT_FALSE(registration->RegisterUser(TJUXStringA("x@y"), TJUXSecureStringA("pw"), false, &status));
}

// The key hash the service must receive for the pre-made test key, worked out here with the crypto
// library directly: SHA-256 of the PKCS#1 RSAPublicKey DER, upper-case hex.
std::string ExpectedKeyHash() {
    FILE* file = std::fopen(vesku::test::TestHostKeyPath().c_str(), "rb");
    if (file == nullptr) return "no key";
    // A missing file gives "no key" and an unreadable key gives an empty text. Neither has the 64
    // digits that the registration test also asks for, so a broken test key cannot pass as a
    // match.
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    unsigned char* der = nullptr;
    // With `der` null the library allocates the buffer, which is why it is freed below. For an RSA
    // key i2d_PublicKey writes the bare RSAPublicKey; i2d_PUBKEY would wrap it in an algorithm
    // header and give a different hash.
    int length = key == nullptr ? -1 : i2d_PublicKey(key, &der);
    unsigned char digest[32];
    unsigned int digestLength = 0;
    std::string hex;
    if (length > 0 && EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength, EVP_sha256(), nullptr)) {
        // Two digits and the terminator. "%02X" keeps the leading zero, so byte 0x0A becomes "0A"
        // and 32 bytes always give 64 digits.
        char two[3];
        for (unsigned int i = 0; i < digestLength; ++i) {
            std::snprintf(two, sizeof two, "%02X", digest[i]);
            hex += two;
        }
    }
    // Both calls accept null, so the path without a key needs no branch of its own.
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return hex;
}

// Serves two ways: to look into a recorded request body, and to turn literal answer text into the
// value a FromJson takes.
Json::Value ParseBody(const std::string& body) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    reader->parse(body.data(), body.data() + body.size(), &value, &errors);
    return value;
}

// The host calls expected from RegisterHost and BuildLoginPageQuery before anything is sent or
// stored. The tests compare whole lists, so the order counts as well: both old certificates are
// removed before the new key pair is generated.
const std::vector<std::string> kKeyPreparation = {
    "removeCertificate HRKCertID", "removeCertificate rsa_priv_acc_key_CertificateMD5Id", "generateKeyPair"};

TEST_F(RegistrationTest, RegisterHostSendsTheHostAndStoresTheAnswerOnce) {
    factory.Push({200, "{\"AuthCode\":\"fresh-code\",\"HostId\":4711}"});
    DWORD status = 9;
    ASSERT_TRUE(registration->RegisterHost(TJUXStringA("a@b"), TJUXSecureStringA("pw"), kFSBuildNumber, &status));
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(registration->IsRegistered());
    // storeRegistration has to come after the key preparation and be the last call, with the host
    // id and code taken from the answer.
    std::vector<std::string> expected = kKeyPreparation;
    expected.push_back("storeRegistration a@b 4711 fresh-code");
    EXPECT_EQ(host.Calls(), expected);

    auto seen = factory.Requests().back();
    EXPECT_EQ(seen.url, std::string(kBase) + kFSHostServicePath + "RegisterHostV3");
    Json::Value body = ParseBody(seen.body);
    // The computer id, host name and version codes depend on the machine running the test, so the
    // expected values are read through the same functions rather than written as literals.
    TJUXStringA computerId, hostName;
    ASSERT_TRUE(Utils::GetComputerID(computerId));
    ASSERT_TRUE(GetHostNameA(hostName));
    DWORD raw = 0, packed = 0;
    JUXGetWindowsVersionCodes(&raw, &packed);
    const Json::Value& data = body["hostData"];
    EXPECT_EQ(data["ComputerId"].asString(), computerId.CStr());
    EXPECT_EQ(data["HostName"].asString(), hostName.CStr());
    EXPECT_EQ(data["HostDescription"].asString(), hostName.CStr());
    EXPECT_EQ(data["BuildNumber"].asUInt64(), 10964u);
    // OSType is a single byte and carries only the low eight bits of the packed code: 198144 is
    // 0x30600, which would send 0.
    EXPECT_EQ(data["OSType"].asUInt64(), packed & 0xFF);
    EXPECT_EQ(data["HRKPubHash"].asString(), ExpectedKeyHash());
    EXPECT_EQ(data["HRKPubHash"].asString().size(), 64u);
    EXPECT_EQ(body["email"].asString(), "a@b");
    EXPECT_EQ(body["password"].asString(), "pw");
    CJUXSetting* stored = root.GetChild(u"ComputerID", false);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(TJUXStringA::ConvertWideUtf8(stored->GetString(u"")), computerId);

    // Registered: a second call sends nothing and changes nothing, nor does preparing the login page.
    size_t sent = factory.Requests().size();
    // No answer is queued for the two calls below. They have to return true from the registered
    // flag alone, before any key work, because a new key would no longer match the hash the
    // service has just received.
    EXPECT_TRUE(registration->RegisterHost(TJUXStringA("a@b"), TJUXSecureStringA("pw"), kFSBuildNumber, &status));
    TJUXStringA query("untouched");
    EXPECT_TRUE(registration->BuildLoginPageQuery(query));
    EXPECT_STREQ(query.CStr(), "untouched");
    EXPECT_EQ(factory.Requests().size(), sent);
    EXPECT_EQ(host.Calls().size(), expected.size());
}

// A refusal returns true, because an answer came back, but leaves the flag false. The old
// certificates are already gone by then, as the key is prepared before the request is sent.
TEST_F(RegistrationTest, RefusedRegistrationStoresNothingAndTheNextOneSendsAgain) {
    factory.Push({400, "{\"StatusCode\":1001}"});
    DWORD status = 0;
    EXPECT_TRUE(registration->RegisterHost(TJUXStringA("a@b"), TJUXSecureStringA("pw"), kFSBuildNumber, &status));
    EXPECT_EQ(status, 1001u);
    EXPECT_FALSE(registration->IsRegistered());
    EXPECT_EQ(host.Calls(), kKeyPreparation);
    EXPECT_EQ(root.GetChild(u"ComputerID", false), nullptr);
    EXPECT_EQ(stores, 0);

    // Host ids are signed and only 0 means none, so -8 is a valid id and has to be stored with its
    // sign.
    factory.Push({200, "{\"AuthCode\":\"c\",\"HostId\":-8}"});
    EXPECT_TRUE(registration->RegisterHost(TJUXStringA("a@b"), TJUXSecureStringA("pw"), kFSBuildNumber, &status));
    EXPECT_EQ(factory.Requests().size(), 2u);
    EXPECT_EQ(host.Calls().back(), "storeRegistration a@b -8 c");
    EXPECT_TRUE(registration->IsRegistered());
}

// Failures before the call send nothing; failures after it leave the computer unregistered.
TEST_F(RegistrationTest, RegisterHostFailures) {
    DWORD status = 0;
    TJUXSecureStringA password("pw");
    // Key generation is a step both entry points share, so a failure there has to stop each of
    // them before a request is sent or the caller's text is changed.
    host.generateSucceeds = false;
    EXPECT_FALSE(registration->RegisterHost(TJUXStringA("a@b"), password, kFSBuildNumber, &status));
    TJUXStringA query("untouched");
    EXPECT_FALSE(registration->BuildLoginPageQuery(query));
    EXPECT_STREQ(query.CStr(), "untouched");
    EXPECT_TRUE(factory.Requests().empty());
    host.generateSucceeds = true;

    struct Row {
        ScriptedAnswer answer;
        bool storeSucceeds;
        bool hasSettings;
    };
    const Row rows[] = {
        {{500, ""}, true, true},                                    // the call failed
        {{200, "{\"HostId\":5}"}, true, true},                      // no AuthCode: unreadable
        {{200, "{\"AuthCode\":\"\",\"HostId\":5}"}, true, true},    // an empty code is no registration
        {{200, "{\"AuthCode\":\"c\",\"HostId\":0}"}, true, true},   // nor is host 0
        {{200, "{\"AuthCode\":\"c\",\"HostId\":5}"}, false, true},  // the identity could not store it
        {{200, "{\"AuthCode\":\"c\",\"HostId\":5}"}, true, false},  // "ComputerID" cannot be had
    };
    // The rows share one object, which works only because each of them fails: a single success
    // would set the flag, and later calls would return true without sending.
    for (const Row& row : rows) {
        factory.Push(row.answer);
        host.storeSucceeds = row.storeSucceeds;
        host.settingsRoot = row.hasSettings ? &root : nullptr;
        EXPECT_FALSE(registration->RegisterHost(TJUXStringA("a@b"), password, kFSBuildNumber, &status))
            << row.answer.body;
        EXPECT_FALSE(registration->IsRegistered()) << row.answer.body;
    }
    // One request per row shows that all these failures arise at or after the exchange, not in the
    // preparation before it.
    EXPECT_EQ(factory.Requests().size(), std::size(rows));
}

TEST_F(RegistrationTest, LoginPageQueryPreparesTheKeyAndStoresTheComputerId) {
    TJUXStringA query("old");
    ASSERT_TRUE(registration->BuildLoginPageQuery(query));
    EXPECT_EQ(host.Calls(), kKeyPreparation);
    TJUXStringA computerId, hostName;
    ASSERT_TRUE(Utils::GetComputerID(computerId));
    ASSERT_TRUE(GetHostNameA(hostName));
    DWORD raw = 0, packed = 0;
    JUXGetWindowsVersionCodes(&raw, &packed);
    // The argument order differs between the two functions: JUXGetWindowsVersionCodes fills the
    // raw code first, while FSLoginPageQueryText takes the packed code first. Both are 32-bit
    // numbers, so the compiler would not notice a swap.
    EXPECT_EQ(query, FSLoginPageQueryText(computerId, packed, raw, TJUXStringA(ExpectedKeyHash().c_str()), hostName));
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(std::string(query.CStr()).rfind("appversion=1.0.0.10964&compid=", 0), 0u);
    CJUXSetting* stored = root.GetChild(u"ComputerID", false);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(TJUXStringA::ConvertWideUtf8(stored->GetString(u"")), computerId);
    EXPECT_TRUE(factory.Requests().empty());
    // The page's result completes the registration; only then is the computer registered.
    EXPECT_FALSE(registration->IsRegistered());
    ASSERT_TRUE(registration->StoreHostRegistration("77", TJUXStringA("a@b"), TJUXSecureStringA("code")));
    EXPECT_TRUE(registration->IsRegistered());
}

TEST_F(RegistrationTest, LoginPageQueryThatCannotStoreTheComputerIdLeavesTheTextAsItWas) {
    host.settingsRoot = nullptr;  // "ComputerID" cannot be had
    TJUXStringA query("old");
    // The key steps succeed here and only the storing fails, so the caller's text may be replaced
    // only after the computer id has been stored.
    EXPECT_FALSE(registration->BuildLoginPageQuery(query));
    EXPECT_STREQ(query.CStr(), "old");
    EXPECT_FALSE(registration->IsRegistered());
}

TEST_F(RegistrationTest, RegisterHostRecordsBlankThePasswordInTheLogAndNeedTheCode) {
    RegisterHostInputPackage package;
    package.email = TJUXStringA("a@b");
    package.password = TJUXSecureStringA("secret");
    package.hostData.BuildNumber = -1;  // widened with its sign
    Json::Value value;
    package.ToJson(value);
    // -1 is widened with its sign to 64 bits, all of them set, which reads back as UINT64_MAX.
    // Widening through an unsigned 32-bit value would give 4294967295 instead.
    EXPECT_EQ(value["hostData"]["BuildNumber"].asUInt64(), UINT64_MAX);
    // The password stays out of the value: the body gets it in wiped memory.
    EXPECT_EQ(value["password"].asString(), kFSJsonSecretPlaceholder);
    TJUXSecureStringA body;
    // The writer puts the real password where the placeholder stands, so the secret exists only in
    // the secure body text and never in the Json::Value.
    ASSERT_TRUE(WriteJsonBodyWithSecret(value, *package.BodySecret(), body));
    EXPECT_NE(std::string(body.CStr()).find("\"password\":\"secret\""), std::string::npos) << body.CStr();
    package.MaskForLog(value);
    // Six letters become 49 blanks, so the logged text does not show how long the password is.
    EXPECT_EQ(value["password"].asString(), std::string(49, ' '));
    EXPECT_EQ(value["email"].asString(), "a@b");

    RegisterHostOutput output;
    EXPECT_TRUE(output.FromJson(ParseBody("{\"AuthCode\":\"x\",\"HostId\":-3}")));
    EXPECT_STREQ(output.AuthCode.CStr(), "x");
    EXPECT_EQ(output.HostId, -3);
    EXPECT_FALSE(RegisterHostOutput().FromJson(ParseBody("{\"HostId\":3}")));
    // AuthCode has to be a JSON string. The number 5 is refused, although the JSON library's own
    // asString would turn it into "5".
    EXPECT_FALSE(RegisterHostOutput().FromJson(ParseBody("{\"AuthCode\":5,\"HostId\":3}")));
    EXPECT_FALSE(RegisterHostOutput().FromJson(ParseBody("{\"AuthCode\":\"x\"}")));
}

TEST_F(RegistrationTest, StoreHostRegistrationNeedsARealHostIdAndCode) {
    struct Row {
        const char* text;
        bool stored;
    };
    // Digits have to run to the end of the text, so "12345x" fails, and a sign or blanks alone
    // hold no number. "-0" is well formed but its value is 0, which is no host id.
    // 9223372036854775807 is the largest signed 64-bit value; one more is rejected, not wrapped to
    // a negative id.
    const Row rows[] = {
        {"12345x", false},
        {"", false},
        {"  ", false},
        {"+", false},
        {"0", false},
        {"-0", false},
        {"12345678901234567890", false},
        {"9223372036854775808", false},
        {" x1", false},
        {"12345", true},
        {"  -42", true},
        {"+7", true},
        {"9223372036854775807", true},
    };
    for (const Row& row : rows) {
        // A new object per row, since the first accepted row would leave the flag set for the rows
        // after it. The host is shared, so its list collects exactly the four accepted rows in
        // order. No connection is set up, because storing a registration sends nothing.
        CFSHttpRegistration fresh(&host);
        EXPECT_EQ(fresh.StoreHostRegistration(row.text, TJUXStringA("a@b"), TJUXSecureStringA("code")), row.stored)
            << row.text;
        EXPECT_EQ(fresh.IsRegistered(), row.stored) << row.text;
    }
    auto calls = host.Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], "storeRegistration a@b 12345 code");
    // The host gets the parsed number, so the leading blanks of "  -42" are gone.
    EXPECT_EQ(calls[1], "storeRegistration a@b -42 code");
    // Without an authentication code nothing is stored either.
    EXPECT_FALSE(registration->StoreHostRegistration("12345", TJUXStringA("a@b"), TJUXSecureStringA()));
    host.storeSucceeds = false;
    EXPECT_FALSE(registration->StoreHostRegistration("12345", TJUXStringA("a@b"), TJUXSecureStringA("code")));
    EXPECT_FALSE(registration->IsRegistered());
}

// The parameters of a query text, split at '&' and '='.
std::vector<std::pair<std::string, std::string>> Parameters(const std::string& query) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    // The comparison includes the size so that an empty last part still counts: "a=1&" gives ("a",
    // "1") and ("", ""). After the last part `start` becomes size + 1 and the loop ends.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string part = query.substr(start, end - start);
        size_t equals = part.find('=');
        // Only the first '=' separates, so "a=b=c" gives "a" and "b=c"; a part without one gives
        // an empty value.
        out.emplace_back(part.substr(0, equals), equals == std::string::npos ? "" : part.substr(equals + 1));
        start = end + 1;
    }
    return out;
}

TEST(LoginPageQuery, ExactTextAndEncodedValues) {
    const std::string hash(64, 'A');
    TJUXStringA text =
        FSLoginPageQueryText(TJUXStringA("CID-1"), 198144, 498139398, TJUXStringA(hash.c_str()), TJUXStringA("PC-01"));
    EXPECT_EQ(std::string(text.CStr()),
              "appversion=1.0.0.10964&compid=CID-1&juxostype=198144&juxosversion=498139398"
              "&pubkey=" +
                  hash + "&hostname=PC-01&hostdesc=PC-01");
    struct Row {
        const char* hostName;
        const char* encoded;
    };
    // Unencoded, the '&' in the first name would start an eighth parameter that looks like a
    // second public key, and '#' would cut the query off in a URL. Encoding works on UTF-8 bytes,
    // so the one letter C3 A9 becomes two escapes.
    const Row rows[] = {
        {"a&pubkey=evil", "a%26pubkey%3Devil"}, {"x#y", "x%23y"},       {"my pc", "my%20pc"},
        {"caf\xc3\xa9", "caf%C3%A9"},           {"a+b%c", "a%2Bb%25c"}, {"_.~-", "_.~-"},
    };
    for (const Row& row : rows) {
        std::string query =
            FSLoginPageQueryText(TJUXStringA("C"), 1, 2, TJUXStringA("H"), TJUXStringA(row.hostName)).CStr();
        auto parameters = Parameters(query);
        // Fatal on purpose, because the lines below index entries 5 and 6; with fewer parameters
        // they would read past the end.
        ASSERT_EQ(parameters.size(), 7u) << query;
        EXPECT_EQ(parameters[5].first, "hostname");
        EXPECT_EQ(parameters[5].second, row.encoded);
        EXPECT_EQ(parameters[6].second, row.encoded);
    }
}

TEST(HostName, IsTheSystemsNameAsUtf8) {
    // The buffer is zeroed and its last byte withheld from gethostname, so the text is terminated
    // even if a long name fills the rest.
    char expected[1024] = {};
    ASSERT_EQ(gethostname(expected, sizeof(expected) - 1), 0);
    TJUXStringA name("unchanged");
    ASSERT_TRUE(GetHostNameA(name));
    EXPECT_STREQ(name.CStr(), expected);
}

}  // namespace
