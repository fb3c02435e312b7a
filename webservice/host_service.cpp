#include "webservice/host_service.h"

#include <unistd.h>

#include <climits>
#include <cstring>

#include "runtime/encoding.h"
#include "webservice/json_records.h"

namespace {

const Json::Value* Member(const Json::Value& value, const char* name) {
    if (!value.isObject()) return nullptr;
    return value.find(name, name + std::strlen(name));
}

Json::Value Text(const TJUXStringA& text) { return Json::Value(text.CStr(), text.CStr() + text.GetLength()); }
Json::Value Text(const TJUXSecureStringA& text) { return Json::Value(text.CStr(), text.CStr() + text.GetLength()); }

bool IsUnreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

// ---- Records ----

void RegisterUserInput::ToJson(Json::Value& value) const {
    value["Email"] = Text(Email);
    value["Password"] = Text(Password);
    value["Subscribe"] = Subscribe;
}

void UnregisterHostInput::ToJson(Json::Value& value) const { value["AuthCode"] = Text(AuthCode); }

void CheckBetaInviteInput::ToJson(Json::Value& value) const { value["Email"] = Text(Email); }

bool CheckBetaInviteOutput::FromJson(const Json::Value& value) {
    return ReadJsonBoolField(value, "IsNewReg", &IsNewReg) && ReadJsonBoolField(value, "IsValid", &IsValid);
}

bool GetStorageQuotaInformationOutput::FromJson(const Json::Value& value) {
    for (const char* name : {"TotalQuotaSize", "FileSize", "PreviousVersionsSize"}) {
        if (Member(value, name) == nullptr) return false;
    }
    return ReadJsonUInt64Field(value, "TotalQuotaSize", &TotalQuotaSize) &&
           ReadJsonUInt64Field(value, "FileSize", &FileSize) &&
           ReadJsonUInt64Field(value, "PreviousVersionsSize", &PreviousVersionsSize);
}

// ---- Texts ----

bool FSParseHostId(const char* text, int64_t* id) {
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
        if (value < (INT64_MIN + digit) / 10) return false;
        value = value * 10 - digit;
    }
    if (!negative && value == INT64_MIN) return false;
    if (value == 0) return false;  // no host has id 0: an empty or zero id means the page gave none
    *id = negative ? value : -value;
    return true;
}

void FSAppendQueryParameter(TJUXStringA& query, const char* name, const TJUXStringA& value) {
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
        int count = JUXUrlEncodeChar(static_cast<BYTE>(c), encoded);
        query.AppendText(encoded, count);
    }
}

TJUXStringA FSLoginPageQueryText(const TJUXStringA& computerId, uint32_t packedOsCode, uint32_t rawVersion,
                                 const TJUXStringA& publicKeyHash, const TJUXStringA& hostName) {
    TJUXStringA query;
    query.Format("appversion=%d.%d.%d.%d", 1, 0, 0, kFSBuildNumber);
    TJUXStringA number;
    FSAppendQueryParameter(query, "compid", computerId);
    number.AppendUInt(packedOsCode);
    FSAppendQueryParameter(query, "juxostype", number);
    number.Reset();
    number.AppendUInt(rawVersion);
    FSAppendQueryParameter(query, "juxosversion", number);
    FSAppendQueryParameter(query, "pubkey", publicKeyHash);
    FSAppendQueryParameter(query, "hostname", hostName);
    FSAppendQueryParameter(query, "hostdesc", hostName);
    return query;
}

bool JUXGetHostName(TJUXStringW& name) {
    char buffer[1024] = {};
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

CFSHttpRegistration::CFSHttpRegistration(IFSWebServiceHost* host) : CFSHTTPCaller(host) {}

CFSHttpRegistration::~CFSHttpRegistration() = default;

bool CFSHttpRegistration::CallHost(const std::vector<uint64_t>& shareIds, IFSJsonSerializable& output,
                                   const IFSJsonSerializable& input, const char* method, DWORD* status,
                                   DWORD timeoutMs) {
    return Call(shareIds, output, input, BaseUrl().CStr(), kFSHostServicePath, method, status, timeoutMs, nullptr);
}

bool CFSHttpRegistration::LoginUserV3(const TJUXStringA& email, const TJUXSecureStringA& password, DWORD* status) {
    RegisterUserInput input;
    input.Email = email;
    input.Password = password;
    JsonEmpty output;
    return CallHost({}, output, input, "LoginUserV3", status);
}

bool CFSHttpRegistration::UnregisterHostV3(DWORD* status) {
    UnregisterHostInput input;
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
    if (!CallHost(shareIds, output, input, "GetStorageQuotaInformationV3", status)) return false;
    *total = output.TotalQuotaSize;
    *used = output.FileSize;
    *previousVersions = output.PreviousVersionsSize;
    return true;
}

bool CFSHttpRegistration::UnregisterHost(DWORD* status) {
    CJUXLockGuard guard(&m_registrationLock);
    if (m_unregistered.load()) {
        *status = 0;
        return true;
    }
    if (!UnregisterHostV3(status)) return false;
    if (*status == 0) {
        if (Host() != nullptr) Host()->RemoveCertificates();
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
    CJUXSetting* setting = GetSettingsChild(u"email");
    if (setting == nullptr) return false;
    setting->SetStringUtf8(email.CStr());
    return setting->Store();
}

bool CFSHttpRegistration::StoreHostRegistration(const char* hostIdText, const TJUXStringA& email,
                                                const TJUXSecureStringA& authCode) {
    int64_t hostId = 0;
    if (hostIdText == nullptr || !FSParseHostId(hostIdText, &hostId) || authCode.IsEmpty()) return false;
    if (Host() == nullptr || !Host()->StoreRegistration(email, hostId, authCode)) return false;
    m_registered.store(true);
    return true;
}
