/*
 * Turns the share and error-report records into JSON and back, and runs the calls that carry them.
 * Each public call hands its service path, method, log name and error code to ShareCall, which
 * sends the request through Call and is the one place here where a failure is logged and counted.
 * Answers are read member by member, so a FromJson that fails can leave earlier members already
 * set.
 */
#include "webservice/share_calls.h"

#include <cstring>

#include "engine/state/error_counters.h"
#include "runtime/log/logger.h"
#include "runtime/text/version_codes.h"
#include "webservice/host_service.h"

namespace {

constexpr char kTag[] = "CFSHttpRegistration";

JUXLogger* MainLogger() { return JUXMainLogger.load(std::memory_order_acquire); }

Json::Value Utf8(const TJUXStringW& text) {
    // The value is built from a begin and an end pointer, so its length is that of the converted
    // text and does not depend on a terminating zero.
    TJUXStringA utf8 = TJUXStringA::ConvertWideUtf8(text);
    return Json::Value(utf8.CStr(), utf8.CStr() + utf8.GetLength());
}

bool HasMember(const Json::Value& value, const char* name) {
    // The kind is tested first because JsonCpp's find asserts on a value such as an array; unlike
    // the non-const operator[], find does not create the member.
    return value.isObject() && value.find(name, name + std::strlen(name)) != nullptr;
}

}  // namespace

// ---- Records ----

void NetworkAddInput::ToJson(Json::Value& value) const {
    value["IsCloud"] = IsCloud;
    value["NetworkName"] = Utf8(NetworkName);
}

bool NetworkAddOutput::FromJson(const Json::Value& value) {
    if (!HasMember(value, "VirtualClientID") || !ReadJsonUInt64Field(value, "VirtualClientID", &VirtualClientID)) {
        return false;
    }
    if (!ReadJsonDataKey(value, DataKey)) return false;
    // On a const value operator[] gives null for an absent name, so presence is tested before
    // Network reads it.
    return HasMember(value, "Network") && Network.FromJson(value["Network"]);
}

bool NetworkJoinOutput::FromJson(const Json::Value& value) {
    if (!HasMember(value, "VirtualClientID") || !ReadJsonUInt64Field(value, "VirtualClientID", &VirtualClientID)) {
        return false;
    }
    return ReadJsonDataKey(value, DataKey);
}

void NetworkDeleteInput::ToJson(Json::Value& value) const {
    Network.ToJson(value["Network"]);
    value["IsGuest"] = IsGuest;
}

void NetworkSetInput::ToJson(Json::Value& value) const {
    Network.ToJson(value["Network"]);
    value["IsCloud"] = IsCloud;
    value["NetworkName"] = Utf8(NetworkName);
}

ReportErrorsInput::ReportErrorsInput() {
    DWORD rawVersion = 0;
    DWORD packedCode = 0;
    JUXGetWindowsVersionCodes(&rawVersion, &packedCode);
    OSJUX = packedCode;
    OSType = rawVersion;
}

void ReportErrorsInput::ToJson(Json::Value& value) const {
    // Taking the reference creates the member as null, so an empty map is sent as "Errors":null;
    // the first indexed element turns it into an array.
    Json::Value& errors = value["Errors"];
    Json::ArrayIndex index = 0;
    for (const auto& [code, count] : Errors) {
        Json::Value& element = errors[index++];
        element["ErrorCode"] = Json::Value(static_cast<Json::UInt>(code));
        element["Count"] = Json::Value(static_cast<Json::UInt>(count));
    }
    value["OSJUX"] = Json::Value(static_cast<Json::UInt>(OSJUX));
    value["OSType"] = Json::Value(static_cast<Json::UInt>(OSType));
}

// ---- Calls ----

bool CFSHttpRegistration::ShareCall(IFSJsonSerializable& output, const IFSJsonSerializable& input,
                                    const char* servicePath, const char* method, const char* failure,
                                    uint32_t errorCode, DWORD* status) {
    TJUXStringA data;
    bool answered = Call({}, output, input, BaseUrl().CStr(), servicePath, method, status, 0, &data);
    // Both tests are needed: a request that got no HTTP answer fails with status 0, while a
    // refusal carries a code such as 1027. The status pointer must not be null, as it is read here
    // and again for the log line.
    if (answered && *status == 0) return true;
    // The service's text is UTF-8, while the %ls in the log format takes wide text.
    TJUXStringW wide = TJUXStringW::ConvertUtf8(data);
    JUXLogA(MainLogger(), JUX_LOG_ERROR, kTag, "", "%hs failed, statusCode=%u, data=\"%ls\".", failure, *status,
            wide.CStr());
    FSAddError(static_cast<int32_t>(errorCode));
    return false;
}

bool CFSHttpRegistration::AddNetwork(const NetworkAddInput& input, NetworkAddOutput& output, DWORD* status) {
    return ShareCall(output, input, kFSHostServicePath, "NetworkCreateV3", "AddNetwork", kFSErrorAddNetworkFailed,
                     status);
}

bool CFSHttpRegistration::JoinNetwork(const NetworkJoinInput& input, NetworkJoinOutput& output, DWORD* status) {
    return ShareCall(output, input, kFSHostServicePath, "NetworkJoinV3", "JoinNetwork", kFSErrorJoinNetworkFailed,
                     status);
}

bool CFSHttpRegistration::LeaveNetwork(const NetworkLeaveInput& input, DWORD* status) {
    // The caller gets nothing from this answer but the status, so the output is an empty record.
    JsonEmpty output;
    return ShareCall(output, input, kFSHostServicePath, "NetworkLeaveV3", "LeaveNetwork", kFSErrorLeaveNetworkFailed,
                     status);
}

bool CFSHttpRegistration::DeleteNetwork(const NetworkDeleteInput& input, DWORD* status) {
    JsonEmpty output;
    return ShareCall(output, input, kFSHostServicePath, "NetworkDeleteV3", "DeleteNetwork", kFSErrorDeleteNetworkFailed,
                     status);
}

bool CFSHttpRegistration::SetNetwork(const NetworkSetInput& input, DWORD* status) {
    JsonEmpty output;
    return ShareCall(output, input, kFSHostServicePath, "NetworkSetV3", "SetNetwork", kFSErrorSetNetworkFailed, status);
}

bool CFSHttpRegistration::ReportErrors(const ReportErrorsInput& input, DWORD* status) {
    JsonEmpty output;
    return ShareCall(output, input, kFSReportServicePath, "ReportErrorV3", "ReportErrors", kFSErrorReportErrorsFailed,
                     status);
}
