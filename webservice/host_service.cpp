/*
 * Talks to the host service: a call fills an input record, sends it as JSON through CallHost and
 * reads the answer into an output record. On top of these calls sits the registration of this
 * computer, which can go two ways. RegisterHost does it in one request with the user's password;
 * BuildLoginPageQuery prepares the key and identity for a login page, whose result
 * StoreHostRegistration then keeps. Both ways make a new key pair first, because the service is
 * told the public key's hash. RegisterHost, BuildLoginPageQuery and UnregisterHost run under one
 * lock, and two atomic flags let finished work return early.
 */
#include "webservice/host_service.h"

#include <unistd.h>

#include <climits>
#include <cstring>

#include "engine/state/computer_id.h"
#include "runtime/openssl/digest.h"
#include "runtime/openssl/rsa.h"
#include "runtime/text/encoding.h"
#include "runtime/text/version_codes.h"
#include "webservice/json_records.h"
#include "webservice/json_text.h"

namespace {

// Null stands for both a missing member and a value that is no object. The type test must come
// first, since JsonCpp's find raises an error on arrays, strings and numbers.
const Json::Value* Member(const Json::Value& value, const char* name) {
    if (!value.isObject()) return nullptr;
    return value.find(name, name + std::strlen(name));
}

// Passing both ends keeps the full length, even with a zero byte inside the text.
Json::Value Text(const TJUXStringA& text) { return Json::Value(text.CStr(), text.CStr() + text.GetLength()); }

// The unreserved set of RFC 3986. Plain ranges keep the locale out of it, and bytes from 0x80 up
// fail whether char is signed or not.
bool IsUnreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

// ---- Records ----

void RegisterUserInput::ToJson(Json::Value& value) const {
    value["Email"] = Text(Email);
    // The password itself is not put into the JSON tree; a fixed placeholder marks its place.
    value["Password"] = kFSJsonSecretPlaceholder;
    value["Subscribe"] = Subscribe;
}

void RegisterHostInput::ToJson(Json::Value& value) const {
    value["ComputerId"] = Text(ComputerId);
    value["HostDescription"] = Text(HostDescription);
    value["HostName"] = Text(HostName);
    value["BuildNumber"] = Json::Value(static_cast<Json::UInt64>(static_cast<int64_t>(BuildNumber)));
    value["OSType"] = Json::Value(static_cast<Json::UInt64>(OSType));
    value["HRKPubHash"] = Text(HRKPubHash);
}

void RegisterHostInputPackage::ToJson(Json::Value& value) const {
    hostData.ToJson(value["hostData"]);
    value["email"] = Text(email);
    value["password"] = kFSJsonSecretPlaceholder;
}

void RegisterHostInputPackage::MaskForLog(Json::Value& value) const {
    // The membership test keeps operator[] from adding a password to a tree that has none. The
    // mask has a fixed width, so it does not show how long the password is.
    if (value.isObject() && value.isMember("password")) value["password"] = std::string(49, ' ');
}

bool RegisterHostOutput::FromJson(const Json::Value& value) {
    const Json::Value* code = Member(value, "AuthCode");
    if (code == nullptr || !code->isString()) return false;
    const char* begin = nullptr;
    const char* end = nullptr;
    // getString lends pointers into the JSON value, so the code reaches the secure string without
    // a std::string in between. The pointers hold only while that value lives.
    code->getString(&begin, &end);
    AuthCode = TJUXSecureStringA(begin, static_cast<int64_t>(end - begin));
    return ReadJsonInt64Field(value, "HostId", &HostId);
}

void UnregisterHostInput::ToJson(Json::Value& value) const { value["AuthCode"] = kFSJsonSecretPlaceholder; }

void CheckBetaInviteInput::ToJson(Json::Value& value) const { value["Email"] = Text(Email); }

bool CheckBetaInviteOutput::FromJson(const Json::Value& value) {
    return ReadJsonBoolField(value, "IsNewReg", &IsNewReg) && ReadJsonBoolField(value, "IsValid", &IsValid);
}

bool GetStorageQuotaInformationOutput::FromJson(const Json::Value& value) {
    // Presence of all three is tested before any is read, so an answer lacking one fails with
    // every total untouched.
    for (const char* name : {"TotalQuotaSize", "FileSize", "PreviousVersionsSize"}) {
        if (Member(value, name) == nullptr) return false;
    }
    return ReadJsonUInt64Field(value, "TotalQuotaSize", &TotalQuotaSize) &&
           ReadJsonUInt64Field(value, "FileSize", &FileSize) &&
           ReadJsonUInt64Field(value, "PreviousVersionsSize", &PreviousVersionsSize);
}

// ---- Texts ----

bool FSParseHostId(const char* text, int64_t* id) {
    // Accepts leading blanks, one sign and then digits up to the end of the text; "12 " fails
    // because of its trailing blank. The text must not be null, and the id is written only on
    // success.
    size_t at = 0;
    while (text[at] == ' ' || text[at] == '\t') ++at;
    bool negative = false;
    if (text[at] == '+' || text[at] == '-') negative = text[at++] == '-';
    if (text[at] == '\0') return false;
    // Accumulated as a negative number, so that INT64_MIN fits too.
    int64_t value = 0;
    for (; text[at] != '\0'; ++at) {
        if (text[at] < '0' || text[at] > '9') return false;
        int digit = text[at] - '0';
        // Division rounds toward zero, which gives the exact limit for the next digit. With value
        // -922337203685477580, digit 8 has the limit -922337203685477580 and passes, giving
        // INT64_MIN; digit 9 has the limit -922337203685477579 and is refused before the
        // multiplication can overflow.
        if (value < (INT64_MIN + digit) / 10) return false;
        value = value * 10 - digit;
    }
    // The text "9223372036854775808" without a minus gets this far, but its positive value does
    // not fit and the negation below would overflow.
    if (!negative && value == INT64_MIN) return false;
    if (value == 0) return false;  // no host has id 0: an empty or zero id means the page gave none
    *id = negative ? value : -value;
    return true;
}

void FSAppendQueryParameter(TJUXStringA& query, const char* name, const TJUXStringA& value) {
    // The separator is written unconditionally, so the query must already hold its first
    // parameter. The name goes in as it is; only the value is encoded.
    query.AppendChar('&');
    query.AppendText(name, -1);
    query.AppendChar('=');
    for (int32_t i = 0; i < value.GetLength(); ++i) {
        char c = value[i];
        if (IsUnreserved(c)) {
            query.AppendChar(c);
            continue;
        }
        char encoded[4] = {};
        // Encoding goes byte by byte, so a multi-byte UTF-8 character becomes several encoded
        // units. The cast keeps bytes from 0x80 up from turning negative.
        int count = JUXUrlEncodeChar(static_cast<BYTE>(c), encoded);
        query.AppendText(encoded, count);
    }
}

TJUXStringA FSLoginPageQueryText(const TJUXStringA& computerId, uint32_t packedOsCode, uint32_t rawVersion,
                                 const TJUXStringA& publicKeyHash, const TJUXStringA& hostName) {
    TJUXStringA query;
    // The first parameter is formatted directly because it takes no leading '&'; the others rely
    // on it being there.
    query.Format("appversion=%d.%d.%d.%d", 1, 0, 0, kFSBuildNumber);
    TJUXStringA number;
    FSAppendQueryParameter(query, "compid", computerId);
    number.AppendUInt(packedOsCode);
    FSAppendQueryParameter(query, "juxostype", number);
    // The append calls add to what the string holds: without the reset, the version would follow
    // the digits of the system code.
    number.Reset();
    number.AppendUInt(rawVersion);
    FSAppendQueryParameter(query, "juxosversion", number);
    FSAppendQueryParameter(query, "pubkey", publicKeyHash);
    FSAppendQueryParameter(query, "hostname", hostName);
    FSAppendQueryParameter(query, "hostdesc", hostName);
    return query;
}

bool FSSha256UpperHex(const BYTE* data, size_t length, TJUXStringA& hash) {
    JUXDigestHolder holder;
    BYTE digest[32];
    DWORD digestLength = sizeof(digest);
    if (!JUXDigestInit(&holder, kJUXDigestSha256) || !JUXDigestUpdate(&holder, length, data) ||
        !JUXDigestFinal(digest, &digestLength, &holder)) {
        JUXDigestContextFree(&holder);
        return false;
    }
    static const char kDigits[] = "0123456789ABCDEF";
    TJUXStringA text;
    // High half first, two digits a byte: 0xA3 becomes "A3", and a 32-byte digest gives 64
    // characters. The caller's hash is assigned only after the whole text is built, so a failure
    // leaves it alone.
    for (DWORD i = 0; i < digestLength; ++i) {
        text.AppendChar(kDigits[digest[i] >> 4]);
        text.AppendChar(kDigits[digest[i] & 0x0F]);
    }
    hash = text;
    return true;
}

bool JUXGetHostName(TJUXStringW& name) {
    char buffer[1024] = {};
    // POSIX does not promise a terminator when the name is cut to fit. The buffer starts zeroed
    // and its last byte is held back, so the text ends in any case.
    if (gethostname(buffer, sizeof(buffer) - 1) != 0) return false;
    name = TJUXStringW::ConvertUtf8(TJUXStringA(buffer));
    return true;
}

bool GetHostNameA(TJUXStringA& name) {
    TJUXStringW wide;
    if (!JUXGetHostName(wide)) return false;
    name = TJUXStringA::ConvertWideUtf8(wide);
    return true;
}

// ---- Calls ----

CFSHttpRegistration::CFSHttpRegistration(IFSEngineCoreServices* host) : CFSHTTPCaller(host) {}

CFSHttpRegistration::~CFSHttpRegistration() = default;

// True means the exchange itself worked; the service's verdict is in the status, and a refusal is
// true with a non-zero status. Calls that concern no shares pass an empty list.
bool CFSHttpRegistration::CallHost(const std::vector<uint64_t>& shareIds, IFSJsonSerializable& output,
                                   const IFSJsonSerializable& input, const char* method, DWORD* status,
                                   DWORD timeoutMs) {
    return Call(shareIds, output, input, BaseUrl().CStr(), kFSHostServicePath, method, status, timeoutMs, nullptr);
}

// Shares its input record with RegisterUserV3, so the subscribe field goes out too, with the
// record's default.
bool CFSHttpRegistration::LoginUserV3(const TJUXStringA& email, const TJUXSecureStringA& password, DWORD* status) {
    RegisterUserInput input;
    input.Email = email;
    input.Password = password;
    JsonEmpty output;
    return CallHost({}, output, input, "LoginUserV3", status);
}

bool CFSHttpRegistration::RegisterHostV3(const RegisterHostInput& hostData, const TJUXStringA& email,
                                         const TJUXSecureStringA& password, RegisterHostOutput& output, DWORD* status) {
    RegisterHostInputPackage input;
    input.hostData = hostData;
    input.email = email;
    input.password = password;
    return CallHost({}, output, input, "RegisterHostV3", status);
}

bool CFSHttpRegistration::UnregisterHostV3(DWORD* status) {
    UnregisterHostInput input;
    // Without a host or a stored code the request still goes out, with an empty code. The reset
    // drops anything a failed read may have left in it.
    if (Host() == nullptr || !Host()->GetAuthCode(input.AuthCode)) input.AuthCode.Reset();
    JsonEmpty output;
    return CallHost({}, output, input, "UnregisterHostV3", status);
}

bool CFSHttpRegistration::RegisterUserV3(const TJUXStringA& email, const TJUXSecureStringA& password, bool subscribe,
                                         DWORD* status) {
    RegisterUserInput input;
    input.Email = email;
    input.Password = password;
    input.Subscribe = subscribe;
    JsonEmpty output;
    // The time-out here is 60000 ms instead of CallHost's default.
    return CallHost({}, output, input, "RegisterUserV3", status, 60000);
}

bool CFSHttpRegistration::LogoutUserV3(DWORD* status) {
    JsonEmpty input;
    JsonEmpty output;
    return CallHost({}, output, input, "LogoutUserV3", status);
}

bool CFSHttpRegistration::CheckBetaInviteV3(const TJUXStringA& email, bool* isValid, bool* isNewRegistration,
                                            DWORD* status) {
    CheckBetaInviteInput input;
    input.Email = email;
    CheckBetaInviteOutput output;
    if (!CallHost({}, output, input, "CheckBetaInviteV3", status)) return false;
    *isValid = output.IsValid;
    *isNewRegistration = output.IsNewReg;
    return true;
}

bool CFSHttpRegistration::GetStorageQuotaInformationV3(const std::vector<uint64_t>& shareIds, uint64_t* total,
                                                       uint64_t* used, uint64_t* previousVersions, DWORD* status) {
    JsonEmpty input;
    GetStorageQuotaInformationOutput output;
    // The caller's three totals are written only after a successful call, so they keep their old
    // values on failure.
    if (!CallHost(shareIds, output, input, "GetStorageQuotaInformationV3", status)) return false;
    *total = output.TotalQuotaSize;
    *used = output.FileSize;
    *previousVersions = output.PreviousVersionsSize;
    return true;
}

bool CFSHttpRegistration::UnregisterHost(DWORD* status) {
    // The lock is held across the network call, so a second caller waits and then finds the flag
    // set instead of unregistering again.
    CJUXLockGuard guard(&m_registrationLock);
    if (m_unregistered.load()) {
        *status = 0;
        return true;
    }
    if (!UnregisterHostV3(status)) return false;
    // After a refusal the certificates and the flag stay as they are, so a later call asks the
    // service again.
    if (*status == 0) {
        if (Host() != nullptr) Host()->removeCertificates();
        m_unregistered.store(true);
    }
    return true;
}

CJUXSetting* CFSHttpRegistration::GetSettingsChild(const WCHAR* name) {
    CJUXSetting* root = Host() == nullptr ? nullptr : Host()->GetSettingsRoot();
    return root == nullptr ? nullptr : root->GetChild(name, true);
}

bool CFSHttpRegistration::RegisterUser(const TJUXStringA& email, const TJUXSecureStringA& password, bool subscribe,
                                       DWORD* status) {
    if (!RegisterUserV3(email, password, subscribe, status)) return false;
    // From here on, false means that the service call went through but the address could not be
    // kept.
    CJUXSetting* setting = GetSettingsChild(u"email");
    if (setting == nullptr) return false;
    setting->SetStringUtf8(email.CStr());
    return setting->Store();
}

bool CFSHttpRegistration::StoreHostRegistration(const char* hostIdText, const TJUXStringA& email,
                                                const TJUXSecureStringA& authCode) {
    int64_t hostId = 0;
    // Every check on the page's result comes before storeRegistration, so a bad id or an empty
    // code changes nothing. The computer id is not stored here because BuildLoginPageQuery did
    // that before handing out its query.
    if (hostIdText == nullptr || !FSParseHostId(hostIdText, &hostId) || authCode.IsEmpty()) return false;
    if (Host() == nullptr || !Host()->storeRegistration(email, hostId, authCode)) return false;
    m_registered.store(true);
    return true;
}

// ---- Registration ----

bool CFSHttpRegistration::PrepareHostKey(TJUXStringA& hostName, TJUXStringA& publicKeyHash) {
    IFSEngineCoreServices* host = Host();
    // The host name is fetched before anything is changed: if that fails, the old certificates and
    // key are still in place. Once past this point each run replaces the key, so a hash from an
    // earlier run no longer matches. Both callers hold the registration lock.
    if (host == nullptr || !GetHostNameA(hostName)) return false;
    // A new key makes the old certificates useless; whether they were there to remove does not matter.
    host->removeCertificate(u"HRKCertID");
    host->removeCertificate(u"rsa_priv_acc_key_CertificateMD5Id");
    if (!host->generateKeyPair()) return false;
    std::shared_ptr<const CJUXRSA> key = host->GetHostKeyPair();
    TJUXByteBuffer der;
    // The hash covers the encoded public key, so the service must hash the same encoding to
    // compare.
    if (key == nullptr || key->EncodePublicKey(&der) <= 0) return false;
    return FSSha256UpperHex(der.GetData(), static_cast<size_t>(der.GetLength()), publicKeyHash);
}

bool CFSHttpRegistration::StoreComputerId(const TJUXStringA& computerId) {
    CJUXSetting* setting = GetSettingsChild(u"ComputerID");
    if (setting == nullptr) return false;
    setting->SetStringUtf8(computerId.CStr());
    return setting->Store();
}

bool CFSHttpRegistration::RegisterHost(const TJUXStringA& email, const TJUXSecureStringA& password, int32_t buildNumber,
                                       DWORD* status) {
    CJUXLockGuard guard(&m_registrationLock);
    // A repeated call reports success without contacting the service or replacing the key. When
    // the preparation below fails instead, the status is left unwritten.
    if (m_registered.load()) {
        *status = 0;
        return true;
    }
    RegisterHostInput hostData;
    if (!PrepareHostKey(hostData.HostName, hostData.HRKPubHash)) return false;
    if (!Utils::GetComputerID(hostData.ComputerId)) return false;
    DWORD rawVersion = 0;
    DWORD packedCode = 0;
    JUXGetWindowsVersionCodes(&rawVersion, &packedCode);
    hostData.HostDescription = hostData.HostName;
    hostData.BuildNumber = buildNumber;
    // Only the low byte is sent, so a packed code of 0x0A05 goes out as 5; the login page query
    // carries the whole code.
    hostData.OSType = static_cast<uint8_t>(packedCode & 0xFF);
    RegisterHostOutput output;
    if (!RegisterHostV3(hostData, email, password, output, status)) return false;
    if (*status != 0) return true;  // a refusal: nothing changes, the caller reads the status
    // An accepted answer without a usable host id or code would leave this computer registered as no
    // host at all; it is refused like the login page's result is.
    if (output.HostId == 0 || output.AuthCode.IsEmpty()) return false;
    // Host() needs no null test here, as PrepareHostKey has already failed without one. The flag
    // is set last: if either store fails, it stays false and the next call registers afresh with a
    // new key.
    if (!Host()->storeRegistration(email, output.HostId, output.AuthCode)) return false;
    if (!StoreComputerId(hostData.ComputerId)) return false;
    m_registered.store(true);
    return true;
}

bool CFSHttpRegistration::BuildLoginPageQuery(TJUXStringA& query) {
    CJUXLockGuard guard(&m_registrationLock);
    // True with the query unchanged means the computer is registered already and needs no login
    // page, so a caller that passes an empty text can tell the two cases apart.
    if (m_registered.load()) return true;
    TJUXStringA hostName;
    TJUXStringA publicKeyHash;
    if (!PrepareHostKey(hostName, publicKeyHash)) return false;
    TJUXStringA computerId;
    if (!Utils::GetComputerID(computerId)) return false;
    DWORD rawVersion = 0;
    DWORD packedCode = 0;
    JUXGetWindowsVersionCodes(&rawVersion, &packedCode);
    TJUXStringA text = FSLoginPageQueryText(computerId, packedCode, rawVersion, publicKeyHash, hostName);
    // The caller's text changes only with a stored computer id: a failure leaves what it had.
    if (!StoreComputerId(computerId)) return false;
    query = text;
    return true;
}
