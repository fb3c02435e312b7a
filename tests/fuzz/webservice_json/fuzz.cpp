// Service answers: the body parsed as the caller parses it, the envelope read, and then every answer
// record read from the document and from its "data" member, whichever record the call expected. The
// first byte picks nothing; the whole input is the body.
#include <memory>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_input.h"
#include "webservice/host_service.h"
#include "webservice/json_records.h"
#include "webservice/json_text.h"
#include "webservice/response_stream.h"
#include "webservice/share_calls.h"
#include "webservice/sharing_calls.h"
#include "webservice/transaction_exchange.h"

namespace {

template <class... Records>
void ReadEvery(const Json::Value& value) {
    ((void)Records().FromJson(value), ...);
}

void ReadAll(const Json::Value& value) {
    ReadEvery<NetworkInfo, NetworkVersion, FileWS, TransactionWS, UploadFileHTTPAnswer, RegisterHostOutput,
              CheckBetaInviteOutput, GetStorageQuotaInformationOutput, NetworkAddOutput, NetworkJoinOutput,
              GetInvitationsForShareOutput, ShareVeskuOutput, GetPublicLinksForShareOutput, CreatePublicLinkOutput,
              GetNetworksWithPublicLinksOutput, NetworkVersionVector, SynchronizeTransactionsAnswerItem,
              SynchronizeTransactionsAnswer>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = vesku::fuzz::Text(data, size);
    Json::Value value;
    if (!ParseJsonText(text.data(), text.size(), value)) return 0;
    DWORD status = 0;
    TJUXStringA envelopeData;
    ReadResponseEnvelope(value, &status, envelopeData);
    ReadAll(value);
    if (value.isObject()) {
        const std::string_view key = "data";
        const Json::Value* inner = value.find(key.data(), key.data() + key.size());
        if (inner != nullptr) ReadAll(*inner);
    }
    if (!envelopeData.IsEmpty()) {
        Json::Value fromData;
        if (ParseJsonText(envelopeData.CStr(), static_cast<size_t>(envelopeData.GetLength()), fromData)) {
            ReadAll(fromData);
        }
    }
    if (value.isString()) {
        const std::string date = value.asString();
        (void)JUXParseJsonDate(date.data(), date.size());
        int64_t id = 0;
        (void)FSParseHostId(date.c_str(), &id);
    }
    return 0;
}
