// The share calls of the host service (create, join, leave, delete, change a share) and the error
// report of the report service: their records. The calls are operations of CFSHttpRegistration
// (host_service.h); each succeeds only when the service accepted the request (status 0) and logs and
// counts its own failure. Wire format: docs/formats/web-service.md.
#pragma once

#include <cstdint>
#include <map>

#include "webservice/json_records.h"

// The service path of the report service.
inline constexpr char kFSReportServicePath[] = "/api/ws/ReportService.svc/ReportServiceV3/";

// Counted when the share call of that kind failed.
inline constexpr uint32_t kFSErrorAddNetworkFailed = 0xF03;
inline constexpr uint32_t kFSErrorJoinNetworkFailed = 0xF04;
inline constexpr uint32_t kFSErrorLeaveNetworkFailed = 0xF05;
inline constexpr uint32_t kFSErrorDeleteNetworkFailed = 0xF06;
inline constexpr uint32_t kFSErrorSetNetworkFailed = 0xF07;
inline constexpr uint32_t kFSErrorReportErrorsFailed = 0xF08;

// {"IsCloud", "NetworkName"}.
class NetworkAddInput : public IFSJsonSerializable {
public:
    bool IsCloud = false;
    TJUXStringW NetworkName;

    void ToJson(Json::Value& value) const override;
    bool FromJson(const Json::Value&) override { return false; }
};

// "VirtualClientID", "DataKey" (null reads as empty) and "Network", all required, in this order.
class NetworkAddOutput : public IFSJsonSerializable {
public:
    uint64_t VirtualClientID = 0;
    NetworkInfo Network;
    TJUXSecureStringA DataKey;  // the share key as hexadecimal text

    void ToJson(Json::Value&) const override {}
    bool FromJson(const Json::Value& value) override;
};

// {"Network"}; asks the account password when its builder set a provider (a high-security share).
class NetworkJoinInput : public IFSJsonSerializableHS {
public:
    NetworkInfo Network;

    void ToJson(Json::Value& value) const override { Network.ToJson(value["Network"]); }
    bool FromJson(const Json::Value&) override { return false; }
};

// "VirtualClientID" then "DataKey" (null reads as empty).
class NetworkJoinOutput : public IFSJsonSerializable {
public:
    uint64_t VirtualClientID = 0;
    TJUXSecureStringA DataKey;

    void ToJson(Json::Value&) const override {}
    bool FromJson(const Json::Value& value) override;
};

// {"Network"}.
class NetworkLeaveInput : public IFSJsonSerializable {
public:
    NetworkInfo Network;

    void ToJson(Json::Value& value) const override { Network.ToJson(value["Network"]); }
    bool FromJson(const Json::Value&) override { return false; }
};

// {"Network", "IsGuest"}.
class NetworkDeleteInput : public IFSJsonSerializable {
public:
    NetworkInfo Network;
    bool IsGuest = false;

    void ToJson(Json::Value& value) const override;
    bool FromJson(const Json::Value&) override { return false; }
};

// {"Network", "IsCloud", "NetworkName"}; an empty name when only the cloud flag changes.
class NetworkSetInput : public IFSJsonSerializable {
public:
    NetworkInfo Network;
    bool IsCloud = false;
    TJUXStringW NetworkName;

    void ToJson(Json::Value& value) const override;
    bool FromJson(const Json::Value&) override { return false; }
};

// {"Errors": [{"ErrorCode", "Count"}...] in ascending code order or null, "OSJUX", "OSType"}. A new
// record holds this machine's codes (JUXGetWindowsVersionCodes): OSJUX the packed code word, OSType
// the raw version.
class ReportErrorsInput : public IFSJsonSerializable {
public:
    ReportErrorsInput();

    uint32_t OSJUX = 0;
    uint32_t OSType = 0;
    std::map<uint32_t, uint32_t> Errors;

    void ToJson(Json::Value& value) const override;
    bool FromJson(const Json::Value&) override { return false; }
};
