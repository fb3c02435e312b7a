// CFSHttpRegistration: the caller of the host service ("/api/ws/hostservice.svc/HostServiceV3/"):
// log in and out, sign up, register and unregister this computer, complete a registration made through the login
// page, check an invitation and read the storage quota. Wire format: docs/formats/web-service.md.
//
// Model: the engine's application object owns one instance. The registration lock (a critical
// section) is held for the whole of RegisterHost, BuildLoginPageQuery and UnregisterHost, so two
// registrations never overlap and a registration and an unregistration exclude each other;
// the other calls take no lock of this class and may run on any thread, each blocking it for the
// HTTP exchange. The registered and unregistered flags are only ever set, never cleared.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/system/lock.h"
#include "webservice/http_caller.h"
#include "webservice/share_calls.h"
#include "webservice/sharing_calls.h"

// The service path of the host service.
inline constexpr char kFSHostServicePath[] = "/api/ws/hostservice.svc/HostServiceV3/";
// The application's version and build number as the service knows them.
inline constexpr int32_t kFSBuildNumber = 10964;

// {"Email", "Password", "Subscribe"}; the password goes into the body only (BodySecret).
class RegisterUserInput : public IFSJsonSerializable {
public:
    TJUXStringA Email;
    TJUXSecureStringA Password;
    bool Subscribe = false;

    void ToJson(Json::Value& value) const override;
    const TJUXSecureStringA* BodySecret() const override { return &Password; }
    bool FromJson(const Json::Value&) override { return false; }
};

// {"ComputerId", "HostDescription", "HostName", "BuildNumber", "OSType", "HRKPubHash"}: this computer
// as a host of the account.
class RegisterHostInput : public IFSJsonSerializable {
public:
    TJUXStringA ComputerId;
    TJUXStringA HostDescription;
    TJUXStringA HostName;
    int32_t BuildNumber = 0;  // written widened with its sign
    uint8_t OSType = 0;
    TJUXStringA HRKPubHash;

    void ToJson(Json::Value& value) const override;
    bool FromJson(const Json::Value&) override { return false; }
};

// {"hostData", "email", "password"}; the password goes into the body only (BodySecret) and is
// blanked in the logged copy.
class RegisterHostInputPackage : public IFSJsonSerializable {
public:
    RegisterHostInput hostData;
    TJUXStringA email;
    TJUXSecureStringA password;

    void ToJson(Json::Value& value) const override;
    void MaskForLog(Json::Value& value) const override;
    const TJUXSecureStringA* BodySecret() const override { return &password; }
    bool FromJson(const Json::Value&) override { return false; }
};

// "AuthCode" (required string), then "HostId" (signed).
class RegisterHostOutput : public IFSJsonSerializable {
public:
    TJUXSecureStringA AuthCode;
    int64_t HostId = 0;

    void ToJson(Json::Value&) const override {}
    bool FromJson(const Json::Value& value) override;
};

// {"AuthCode"}; the code goes into the body only (BodySecret).
class UnregisterHostInput : public IFSJsonSerializable {
public:
    TJUXSecureStringA AuthCode;

    void ToJson(Json::Value& value) const override;
    bool FromJson(const Json::Value&) override { return false; }
    const TJUXSecureStringA* BodySecret() const override { return &AuthCode; }
};

// {"Email"}.
class CheckBetaInviteInput : public IFSJsonSerializable {
public:
    TJUXStringA Email;

    void ToJson(Json::Value& value) const override;
    bool FromJson(const Json::Value&) override { return false; }
};

// "IsNewReg" then "IsValid", both required booleans.
class CheckBetaInviteOutput : public IFSJsonSerializable {
public:
    bool IsValid = false;
    bool IsNewReg = false;

    void ToJson(Json::Value&) const override {}
    bool FromJson(const Json::Value& value) override;
};

// "TotalQuotaSize", "FileSize", "PreviousVersionsSize", all required, unsigned.
class GetStorageQuotaInformationOutput : public IFSJsonSerializable {
public:
    uint64_t TotalQuotaSize = 0;
    uint64_t FileSize = 0;
    uint64_t PreviousVersionsSize = 0;

    void ToJson(Json::Value&) const override {}
    bool FromJson(const Json::Value& value) override;
};

// A host id as the login page gives it back: optional leading blanks, an optional sign, then only
// decimal digits to the end, within signed 64 bits and not 0. False (id untouched) otherwise.
bool FSParseHostId(const char* text, int64_t* id);

// Appends "&" name "=" and the value percent-encoded as UTF-8: letters, digits and "-._~" stay,
// every other byte becomes "%" and two upper-case hex digits.
void FSAppendQueryParameter(TJUXStringA& query, const char* name, const TJUXStringA& value);

// The query the login page receives: appversion, then compid, juxostype, juxosversion, pubkey,
// hostname and hostdesc (the host name again), every value percent-encoded.
TJUXStringA FSLoginPageQueryText(const TJUXStringA& computerId, uint32_t packedOsCode, uint32_t rawVersion,
                                 const TJUXStringA& publicKeyHash, const TJUXStringA& hostName);

// The SHA-256 of `data` as 64 upper-case hex digits; false (hash untouched) when the digest fails.
bool FSSha256UpperHex(const BYTE* data, size_t length, TJUXStringA& hash);

// The computer's host name (gethostname) decoded as UTF-8; false when it cannot be read.
bool JUXGetHostName(TJUXStringW& name);
// The same as UTF-8; `name` unchanged on failure.
bool GetHostNameA(TJUXStringA& name);

class CFSHttpRegistration : public CFSHTTPCaller {
public:
    explicit CFSHttpRegistration(IFSEngineCoreServices* host);
    ~CFSHttpRegistration() override;

    // Each call: true when an answer came back (HTTP 200 read, or HTTP 400 with the service's status
    // in `status`), false otherwise; `status` is 0 after HTTP 200.
    bool LoginUserV3(const TJUXStringA& email, const TJUXSecureStringA& password, DWORD* status);
    bool RegisterHostV3(const RegisterHostInput& hostData, const TJUXStringA& email, const TJUXSecureStringA& password,
                        RegisterHostOutput& output, DWORD* status);
    bool UnregisterHostV3(DWORD* status);
    bool RegisterUserV3(const TJUXStringA& email, const TJUXSecureStringA& password, bool subscribe, DWORD* status);
    bool LogoutUserV3(DWORD* status);
    // The outs receive the answer when the call returned true (false after a refusal).
    bool CheckBetaInviteV3(const TJUXStringA& email, bool* isValid, bool* isNewRegistration, DWORD* status);
    // The outs receive the quota when the call returned true (0 after a refusal).
    bool GetStorageQuotaInformationV3(const std::vector<uint64_t>& shareIds, uint64_t* total, uint64_t* used,
                                      uint64_t* previousVersions, DWORD* status);

    // Registers this computer as a host of the account, under the registration lock. Once registered:
    // true at once, nothing sent. Otherwise a new host key is made (the old certificates removed
    // first), RegisterHostV3 is called with this computer's id, host name, `buildNumber`, OS code and
    // key hash, and on status 0 the registration is stored (host id and authentication code, the
    // "ComputerID" setting) and the registered flag set. False when a step before the call fails,
    // the call fails, or the answer cannot be stored (an answer without a host id or code is not
    // stored); true otherwise, also after a refusal (`status` says why).
    bool RegisterHost(const TJUXStringA& email, const TJUXSecureStringA& password, int32_t buildNumber, DWORD* status);
    // Prepares a registration through the login page, under the registration lock: once registered,
    // true with `query` untouched. Otherwise a new host key as for RegisterHost, then `query` becomes
    // the page's query text (FSLoginPageQueryText) and "ComputerID" is stored; the store's result is
    // returned. False, `query` untouched, when a step fails.
    bool BuildLoginPageQuery(TJUXStringA& query);

    // Under the registration lock: true at once once unregistered. Otherwise UnregisterHostV3; on
    // status 0 the host's certificates are removed and the flag set. True whenever the call answered.
    bool UnregisterHost(DWORD* status);
    // RegisterUserV3; whenever it answered, the "email" setting is set to `email` and stored, and the
    // store's result is returned.
    bool RegisterUser(const TJUXStringA& email, const TJUXSecureStringA& password, bool subscribe, DWORD* status);
    // Completes a registration made through the login page: a host id FSParseHostId accepts and a
    // non-empty authentication code are stored with the e-mail, and the registered flag set. False,
    // with nothing stored, otherwise.
    bool StoreHostRegistration(const char* hostIdText, const TJUXStringA& email, const TJUXSecureStringA& authCode);

    bool IsRegistered() const { return m_registered.load(); }
    bool IsUnregistered() const { return m_unregistered.load(); }

    // ---- Share calls and the error report (share_calls.h): true only when the service accepted
    // the request (status 0). Otherwise the failure is logged with the status and the service's data
    // text and its error code counted. Outputs are used only after true.
    bool AddNetwork(const NetworkAddInput& input, NetworkAddOutput& output, DWORD* status);
    bool JoinNetwork(const NetworkJoinInput& input, NetworkJoinOutput& output, DWORD* status);
    bool LeaveNetwork(const NetworkLeaveInput& input, DWORD* status);
    bool DeleteNetwork(const NetworkDeleteInput& input, DWORD* status);
    bool SetNetwork(const NetworkSetInput& input, DWORD* status);
    bool ReportErrors(const ReportErrorsInput& input, DWORD* status);

    // ---- Sharing and public links (sharing_calls.h): true when an answer came back. Lists are
    // replaced only by a read answer (emptied by a refusal); a failed exchange leaves them, except
    // GetNetworksWithPublicLinksV3, which always hands back what was read. CreatePublicLinkV3 sets
    // its outs only on status 0.
    bool GetShareInfoV3(uint64_t shareId, std::vector<InvitationInfo>& invitations, DWORD* status);
    bool ShareVeskuV3(IFSAccountPasswordProvider* provider, uint64_t shareId, const TJUXStringA& email,
                      ShareVeskuOutput& output, DWORD* status);
    bool StopShareVeskuV3(uint64_t shareId, int64_t guestLoginUserId, DWORD* status);
    bool GetPublicLinksV3(uint64_t shareId, std::vector<PublicLinkInfo>& links, DWORD* status);
    bool CreatePublicLinkV3(uint64_t shareId, const TJUXStringA& relativePath, uint64_t* fileId, TJUXStringA& url,
                            DWORD* status);
    bool DeletePublicLinkV3(uint64_t shareId, uint64_t fileId, DWORD* status);
    bool GetNetworksWithPublicLinksV3(const std::vector<uint64_t>& shareIds, std::vector<uint64_t>& withLinks,
                                      DWORD* status);

    // The node `name` below the engine's settings root, made when missing; null without a root.
    CJUXSetting* GetSettingsChild(const WCHAR* name);

private:
    // Steps shared by RegisterHost and BuildLoginPageQuery (the lock held, not yet registered): the
    // host name, the removal of the old certificates, a new key pair and its public key's hash.
    bool PrepareHostKey(TJUXStringA& hostName, TJUXStringA& publicKeyHash);
    // Sets the "ComputerID" setting and stores it.
    bool StoreComputerId(const TJUXStringA& computerId);
    bool CallHost(const std::vector<uint64_t>& shareIds, IFSJsonSerializable& output, const IFSJsonSerializable& input,
                  const char* method, DWORD* status, DWORD timeoutMs = 0);
    bool ShareCall(IFSJsonSerializable& output, const IFSJsonSerializable& input, const char* servicePath,
                   const char* method, const char* failure, uint32_t errorCode, DWORD* status);

    CJUXCriticalSection m_registrationLock;
    std::atomic<bool> m_registered{false};
    std::atomic<bool> m_unregistered{false};
};
