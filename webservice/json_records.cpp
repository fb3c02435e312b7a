/*
 * Converts the service's records to and from JSON. The field readers look a member up without
 * creating it and report a missing or unsuitable one by returning false; a record's FromJson is a
 * chain of such reads that stops at the first failure. Records nest: a transaction reads its
 * network, version list and file through the same functions. Fields read before a failure keep
 * their new values, so a record whose FromJson returned false is only partly filled.
 */
#include "webservice/json_records.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "runtime/log/logger.h"

namespace {

// 2^64 and 2^63 as reals; both are exact in a double. A real at either bound no longer fits the
// integer it would be converted to, so the bounds are exclusive.
constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr double kTwoTo63 = 9223372036854775808.0;

// The member `name` of an object, or null when `value` is not an object or has no such member.
// find() is only asked of objects: the library refuses (throws) for other kinds.
const Json::Value* FindMember(const Json::Value& value, const char* name) {
    if (!value.isObject()) return nullptr;
    return value.find(name, name + std::strlen(name));
}

// A member that holds null counts as present; only a missing name makes this false.
bool HasMembers(const Json::Value& value, std::initializer_list<const char*> names) {
    if (!value.isObject()) return false;
    for (const char* name : names) {
        if (FindMember(value, name) == nullptr) return false;
    }
    return true;
}

}  // namespace

// The static is initialised once, even with several threads, and keeps the result: if Init failed,
// each later call returns false without another try.
bool WebServiceSecretHeapReady() {
    // Secrets live in the locked heap; this library registers as one of its users once.
    static const bool ready = CJUXLockedHeap::Init();
    return ready;
}

// `out` is 0 after any failure, and a null member succeeds with 0. So 7 gives 7, true gives 1 and
// 2.9 gives 2, while -1 and the string "7" are refused.
bool ReadJsonUInt64Field(const Json::Value& value, const char* name, uint64_t* out) {
    *out = 0;
    const Json::Value* member = FindMember(value, name);
    if (member == nullptr) return false;
    switch (member->type()) {
        case Json::nullValue:
            return true;
        case Json::intValue:
            if (member->asLargestInt() < 0) return false;
            *out = static_cast<uint64_t>(member->asLargestInt());
            return true;
        case Json::uintValue:
            *out = member->asLargestUInt();
            return true;
        case Json::booleanValue:
            *out = member->asBool() ? 1 : 0;
            return true;
        case Json::realValue: {
            double d = member->asDouble();
            // Converting a real that does not fit the target is undefined in C++, so the range is
            // checked first. The fraction is then cut off.
            if (!(d >= 0.0 && d < kTwoTo64)) return false;  // also refuses NaN
            *out = static_cast<uint64_t>(d);
            return true;
        }
        default:
            return false;
    }
}

// Follows the same rules as the unsigned reader, except that negative numbers are accepted.
bool ReadJsonInt64Field(const Json::Value& value, const char* name, int64_t* out) {
    *out = 0;
    const Json::Value* member = FindMember(value, name);
    if (member == nullptr) return false;
    switch (member->type()) {
        case Json::nullValue:
            return true;
        case Json::intValue:
            *out = member->asLargestInt();
            return true;
        case Json::uintValue:
            // The reader types every positive number above 2^31-1 as unsigned; all that fit are ids.
            if (member->asLargestUInt() > static_cast<uint64_t>(INT64_MAX)) return false;
            *out = static_cast<int64_t>(member->asLargestUInt());
            return true;
        case Json::booleanValue:
            *out = member->asBool() ? 1 : 0;
            return true;
        case Json::realValue: {
            double d = member->asDouble();
            // The lower bound is inclusive because -2^63 itself fits an int64_t, whereas 2^63 does
            // not. NaN fails both comparisons.
            if (!(d >= -kTwoTo63 && d < kTwoTo63)) return false;
            *out = static_cast<int64_t>(d);
            return true;
        }
        default:
            return false;
    }
}

namespace {

// The bytes of a string member, NULs included; the value stays owned by the document.
std::string_view StringBytes(const Json::Value& member) {
    const char* begin = nullptr;
    const char* end = nullptr;
    // Callers have checked isString. For another kind getString sets neither pointer, and the view
    // would be empty.
    member.getString(&begin, &end);
    return std::string_view(begin, static_cast<size_t>(end - begin));
}

}  // namespace

// Clears `out` first, so no failure leaves an earlier key in it. A null member means an empty key
// and succeeds, while a missing one fails. The bytes go from the document straight into the secure
// string, with no ordinary string between them.
bool ReadJsonDataKey(const Json::Value& value, TJUXSecureStringA& out) {
    out.Reset();
    if (!WebServiceSecretHeapReady()) return false;
    const Json::Value* member = FindMember(value, "DataKey");
    if (member == nullptr) return false;
    if (member->isNull()) return true;
    if (!member->isString()) return false;
    const std::string_view text = StringBytes(*member);
    return out.AssignText(text.data(), static_cast<int64_t>(text.size()));
}

// Stricter than the number readers: null is refused as well. When the member is missing or of
// another kind, `out` keeps its old value.
bool ReadJsonStringField(const Json::Value& value, const char* name, TJUXStringA& out) {
    const Json::Value* member = FindMember(value, name);
    if (member == nullptr || !member->isString()) return false;
    const std::string_view text = StringBytes(*member);
    return out.AssignText(text.data(), static_cast<int64_t>(text.size()));
}

bool ReadJsonWideStringField(const Json::Value& value, const char* name, TJUXStringW& out) {
    const Json::Value* member = FindMember(value, name);
    if (member == nullptr || !member->isString()) return false;
    const std::string_view text = StringBytes(*member);
    // Empty text is a valid value; it is answered here and does not go through the UTF-8
    // conversion.
    if (text.empty()) {
        out.Reset();
        return true;
    }
    return out.AssignUtf8Text(text.data(), static_cast<int64_t>(text.size()));
}

bool ReadJsonBoolField(const Json::Value& value, const char* name, bool* out) {
    const Json::Value* member = FindMember(value, name);
    // Only true and false are accepted; the number 1 is refused, although the number readers take
    // true as 1.
    if (member == nullptr || !member->isBool()) return false;
    *out = member->asBool();
    return true;
}

// ---- Date text ----

int64_t JsonDateMilliseconds(uint64_t fileTime) {
    // Signed: a file from before 1970 must keep its time, and the service compares this number with
    // the upload's LastModifiedDate.
    return (static_cast<int64_t>(fileTime) - static_cast<int64_t>(kJsonDateEpochFileTime)) / 10000;
}

// File times count 100 ns steps, 10000 to the millisecond, and the division cuts towards zero. A
// time 15000 steps after the epoch gives "/Date(1)/", and one 10000 steps before it gives
// "/Date(-1)/".
TJUXStringA FormatJsonDate(uint64_t fileTime) {
    TJUXStringA text("/Date(");
    text.AppendInt64(JsonDateMilliseconds(fileTime));
    text.AppendText(")/", 2);
    return text;
}

// Works by position: 6 is the length of "/Date(" and 2 that of ")/". For "/Date(1500)/", 12
// characters long, the digits lie from 6 up to 10, and the result is the epoch plus 15000000.
uint64_t JUXParseJsonDate(const char* text, size_t length) {
    size_t position = 6;
    size_t end = length >= 8 ? length - 2 : 0;
    // Null or too short a text leaves an empty range, so the result is the epoch itself and not an
    // error.
    if (text == nullptr || length < 8) position = end = 0;
    while (position < end && (text[position] == ' ' || (text[position] >= 9 && text[position] <= 13))) ++position;
    bool negative = false;
    if (position < end && (text[position] == '+' || text[position] == '-')) {
        negative = text[position] == '-';
        ++position;
    }
    uint64_t milliseconds = 0;  // modulo 2^64, as documented: no overflow check
    // Stops at the first character that is not a digit, so "/Date(1500+0200)/" also reads as 1500
    // and the offset is ignored.
    while (position < end && text[position] >= '0' && text[position] <= '9') {
        milliseconds = milliseconds * 10 + static_cast<uint64_t>(text[position] - '0');
        ++position;
    }
    // Unsigned negation wraps, and the sum below wraps back: -1 becomes 2^64-1, and the result is
    // the epoch minus 10000, the time that FormatJsonDate writes as -1.
    if (negative) milliseconds = 0 - milliseconds;
    return milliseconds * 10000 + kJsonDateEpochFileTime;
}

// ---- Version lists ----

void WriteVersionList(const VersionVector& list, Json::Value& value) {
    Json::ArrayIndex index = 0;
    for (const VersionVectorEntry& entry : list.entries()) {
        // Indexing past the end appends an element and turns a null value into an array. An empty
        // list therefore leaves a null value null, which ReadVersionList reads as an empty list.
        Json::Value& element = value[index++];
        // Ids are held unsigned but written signed: 2^64-5 goes out as -5, and the cast in
        // ReadVersionList brings it back.
        element["ClientId"] = Json::Value(static_cast<Json::Int64>(entry.clientId));
        element["Version"] = Json::Value(static_cast<Json::UInt64>(entry.counter));
    }
}

// Collects into a local list and assigns `out` only at the end, so a bad element leaves the old
// list in place.
bool ReadVersionList(const Json::Value& value, VersionVector& out, uint64_t shareId) {
    if (value.isNull()) {
        out.clear();
        return true;
    }
    if (!value.isArray()) return false;
    std::vector<VersionVectorEntry> entries;
    for (const Json::Value& element : value) {
        int64_t clientId = 0;
        uint64_t counter = 0;
        if (!ReadJsonInt64Field(element, "ClientId", &clientId)) return false;
        if (!ReadJsonUInt64Field(element, "Version", &counter)) return false;
        // An entry with counter 0 is dropped, so it is neither kept nor counted as a duplicate.
        if (counter != 0) entries.push_back({static_cast<uint64_t>(clientId), counter});
    }
    // Highest counter first within a client, so the entry kept for a client named twice is its highest.
    std::sort(entries.begin(), entries.end(), [](const VersionVectorEntry& a, const VersionVectorEntry& b) {
        return a.clientId != b.clientId ? a.clientId < b.clientId : a.counter > b.counter;
    });
    auto duplicate = [](const VersionVectorEntry& a, const VersionVectorEntry& b) { return a.clientId == b.clientId; };
    // Compacts the sorted list in place; `kept` never runs ahead of `it`, so no unread entry is
    // overwritten. Pairs (7,3), (5,2), (7,9) sort to (5,2), (7,9), (7,3), and (5,2), (7,9) remain.
    auto kept = entries.begin();
    for (auto it = entries.begin(); it != entries.end();) {
        auto next =
            std::find_if(it + 1, entries.end(), [&](const VersionVectorEntry& e) { return !duplicate(e, *it); });
        // `it` to `next` is the run of one client, so a client is reported once however often it
        // is repeated.
        if (next - it > 1) {
            JUXLogA(JUXMainLogger.load(std::memory_order_acquire), JUX_LOG_WARNING, "IFSJsonSerializable", "",
                    "Version vector of share %I64u names client %I64d more than once; its highest counter %I64u is "
                    "kept.",
                    shareId, static_cast<int64_t>(it->clientId), it->counter);
        }
        *kept++ = *it;
        it = next;
    }
    // Cuts off the leftovers behind the last kept entry.
    entries.erase(kept, entries.end());
    out = VersionVector(std::move(entries));
    return true;
}

// ---- NetworkInfo, NetworkVersion ----

void NetworkInfo::ToJson(Json::Value& value) const {
    value["NetworkId"] = Json::Value(static_cast<Json::UInt64>(NetworkId));
    value["NetworkDBId"] = Json::Value(static_cast<Json::UInt64>(NetworkDBId));
    value["ShardDBId"] = Json::Value(static_cast<Json::UInt64>(ShardDBId));
}

bool NetworkInfo::FromJson(const Json::Value& value) {
    if (!value.isObject()) return false;
    if (!ReadJsonUInt64Field(value, "NetworkId", &NetworkId)) return false;
    // The reader writes a full uint64_t, so the two narrower fields are read through this local.
    uint64_t number = 0;
    if (!ReadJsonUInt64Field(value, "NetworkDBId", &number)) return false;
    NetworkDBId = static_cast<uint8_t>(number);
    if (!ReadJsonUInt64Field(value, "ShardDBId", &number)) return false;
    ShardDBId = static_cast<uint16_t>(number);
    return true;
}

void NetworkVersion::ToJson(Json::Value& value) const {
    Network.ToJson(value["Network"]);
    value["LatestKnownTransactionId"] = Json::Value(static_cast<Json::UInt64>(LatestKnownTransactionId));
}

bool NetworkVersion::FromJson(const Json::Value& value) {
    const Json::Value* network = FindMember(value, "Network");
    if (network == nullptr || !Network.FromJson(*network)) return false;
    return ReadJsonUInt64Field(value, "LatestKnownTransactionId", &LatestKnownTransactionId);
}

// ---- FileWS ----

void FileWS::ToJson(Json::Value& value) const {
    value["IsFile"] = IsFile;
    // Held in a local because the begin and end pointers below refer to its buffer until
    // Json::Value has copied the text.
    TJUXStringA date = FormatJsonDate(LastModifiedDate);
    value["LastModifiedDate"] = Json::Value(date.CStr(), date.CStr() + date.GetLength());
    value["Size"] = Json::Value(static_cast<Json::UInt64>(Size));
    TJUXStringA path = TJUXStringA::ConvertWideUtf8(FullPath);
    value["FullPath"] = Json::Value(path.CStr(), path.CStr() + path.GetLength());
    value["ContentHash"] = Json::Value(ContentHash.CStr(), ContentHash.CStr() + ContentHash.GetLength());
}

bool FileWS::FromJson(const Json::Value& value) {
    // Tests all five names first, so a record that lacks one is refused before any field changes.
    if (!HasMembers(value, {"IsFile", "LastModifiedDate", "Size", "FullPath", "ContentHash"})) return false;
    if (!ReadJsonBoolField(value, "IsFile", &IsFile)) return false;
    TJUXStringA date;
    if (!ReadJsonStringField(value, "LastModifiedDate", date)) return false;
    // Only a missing date or one that is not a string fails; odd text still gives a time, by the
    // rules of JUXParseJsonDate.
    LastModifiedDate = JUXParseJsonDate(date.CStr(), static_cast<size_t>(date.GetLength()));
    if (!ReadJsonUInt64Field(value, "Size", &Size)) return false;
    if (!ReadJsonWideStringField(value, "FullPath", FullPath)) return false;
    return ReadJsonStringField(value, "ContentHash", ContentHash);
}

// ---- TransactionWS ----

void TransactionWS::ToJson(Json::Value& value) const {
    value["TransactionId"] = Json::Value(static_cast<Json::UInt64>(TransactionId));
    value["DBVersion"] = Json::Value(static_cast<Json::UInt64>(DBVersion));
    Network.ToJson(value["Network"]);
    // Widened without sign, as every number the service reads as unsigned.
    value["Operation"] = Json::Value(static_cast<Json::UInt64>(static_cast<uint32_t>(Operation)));
    Json::Value& vector = value["VersionVector"];
    WriteVersionList(VersionVector, vector);
    File.ToJson(value["File"]);
}

bool TransactionWS::FromJson(const Json::Value& value) {
    // Once the names are known to exist, the plain indexing below refers to real members.
    if (!HasMembers(value, {"TransactionId", "DBVersion", "Network", "Operation", "VersionVector", "File"})) {
        return false;
    }
    if (!ReadJsonUInt64Field(value, "TransactionId", &TransactionId)) return false;
    if (!ReadJsonUInt64Field(value, "DBVersion", &DBVersion)) return false;
    if (!Network.FromJson(value["Network"])) return false;
    uint64_t operation = 0;
    if (!ReadJsonUInt64Field(value, "Operation", &operation)) return false;
    // A number above INT32_MAX does not fail the record: 3000000000 is stored as operation 0 and
    // reading goes on.
    Operation = operation <= static_cast<uint64_t>(INT32_MAX) ? static_cast<int32_t>(operation) : 0;
    // Must come after Network has been read, because NetworkId names the share in the warning
    // about repeated clients.
    if (!ReadVersionList(value["VersionVector"], VersionVector, Network.NetworkId)) return false;
    if (!File.FromJson(value["File"])) return false;
    // StatusCode is optional: when it is missing the field keeps its value, but when present it
    // must be readable.
    if (FindMember(value, "StatusCode") != nullptr) {
        uint64_t status = 0;
        if (!ReadJsonUInt64Field(value, "StatusCode", &status)) return false;
        StatusCode = static_cast<uint32_t>(status);
    }
    return true;
}

// ---- UploadFileHTTPAnswer ----

bool UploadFileHTTPAnswer::FromJson(const Json::Value& value) {
    if (!HasMembers(value, {"StatusCode"})) return false;
    uint64_t status = 0;
    if (!ReadJsonUInt64Field(value, "StatusCode", &status)) return false;
    StatusCode = static_cast<uint32_t>(status);
    const Json::Value* data = FindMember(value, "Data");
    // Missing data means an empty version list, and so does null, which ReadVersionList handles.
    if (data == nullptr) {
        VersionVector.clear();
        return true;
    }
    // ShareId is not read from the answer; it has to be set beforehand for the warning to name the
    // right share.
    return ReadVersionList(*data, VersionVector, ShareId);
}
