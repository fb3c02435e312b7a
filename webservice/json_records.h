// Web-service records: the base of every request and answer record, the member readers every answer
// uses, the records several calls share and the service's date text. docs/formats/web-service.md
// shows the bodies.
//
// Model: a record is a plain value type that owns its texts, lists and sub-records. A request record
// writes itself into a Json::Value (ToJson); the caller turns that value into the request body. An
// answer record reads itself from the parsed answer (FromJson) and answers whether every member it
// needs was read. Records have no locks and belong to the thread that uses them.
//
// Outside input never throws: every reader checks a value's kind and range before it converts, so
// the JSON library's own checks (which throw) are never reached from here.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <vector>

#include "engine/state/version_vector.h"
#include "platform/base/types.h"
#include "runtime/text/ref_string.h"

// FILETIME of 1970-01-01 00:00:00 UTC: 100-ns units since 1601-01-01.
inline constexpr uint64_t kJsonDateEpochFileTime = 116444736000000000ull;

// Operation codes of a transaction.
inline constexpr int32_t kTransactionOperationWrite = 1;
inline constexpr int32_t kTransactionOperationDelete = 3;

// The source of the account password of a high-security share; the application object supplies it.
// Reasons: 0 the cached password (asks the user when none is cached), 1 ask the user again (the
// service refused the last one), 2 tell the user the password was refused (answers false).
class IFSAccountPasswordProvider {
public:
    virtual ~IFSAccountPasswordProvider() = default;
    // True with `password` set when a password is at hand for `reason`; false otherwise.
    virtual bool GetAccountPassword(int32_t reason, TJUXSecureStringA& password) = 0;
};

// The base of every record.
class IFSJsonSerializable {
public:
    virtual ~IFSJsonSerializable() = default;
    // Writes the record's members into `value`, which becomes an object with its first member.
    // Answer-only records write nothing (the value stays null).
    virtual void ToJson(Json::Value& value) const = 0;
    // Overwrites members holding secrets in a value ToJson filled. The base changes nothing.
    virtual void MaskForLog(Json::Value& value) const { (void)value; }
    // Reads the record from a parsed answer; true when every member the record needs was read.
    // Request-only records answer false.
    virtual bool FromJson(const Json::Value& value) = 0;
    // The account-password provider the call must ask, or null.
    virtual IFSAccountPasswordProvider* GetAccountPasswordProvider() const { return nullptr; }
    // The secret a request carries where its ToJson wrote kFSJsonSecretPlaceholder (json_text.h), or
    // null: the body is then made in wiped memory with the secret put in its place.
    virtual const TJUXSecureStringA* BodySecret() const { return nullptr; }
};

// A request that may need the account password: its builder sets the provider (not owned) for a
// high-security share and leaves it null otherwise.
class IFSJsonSerializableHS : public IFSJsonSerializable {
public:
    IFSAccountPasswordProvider* GetAccountPasswordProvider() const override { return m_passwordProvider; }
    void SetAccountPasswordProvider(IFSAccountPasswordProvider* provider) { m_passwordProvider = provider; }

private:
    IFSAccountPasswordProvider* m_passwordProvider = nullptr;
};

// Registers this library as a user of the locked heap that its secure strings need (once per
// process); false when that heap cannot be made, and then no secret can be held.
bool WebServiceSecretHeapReady();

// ---- Member readers ----

// Reads member `name` of object `value` as an unsigned 64-bit number into `out` (0 first). A null
// member reads as 0. Accepted: a signed integer >= 0, an unsigned integer, a boolean (0/1), a real in
// [0, 2^64) truncated. Anything else, and a value that is not an object or lacks the member, fails.
bool ReadJsonUInt64Field(const Json::Value& value, const char* name, uint64_t* out);

// As ReadJsonUInt64Field for a signed 64-bit number: a signed integer, an unsigned integer up to
// 2^63-1, a boolean, a real in [-2^63, 2^63) truncated; null reads as 0.
bool ReadJsonInt64Field(const Json::Value& value, const char* name, int64_t* out);

// Reads member "DataKey" into `out` (emptied first): a string is copied, null leaves it empty; a
// missing member or another kind fails.
bool ReadJsonDataKey(const Json::Value& value, TJUXSecureStringA& out);

// Reads a member that must be present and a string: narrow text byte for byte.
bool ReadJsonStringField(const Json::Value& value, const char* name, TJUXStringA& out);
// The same for a UTF-8 member kept as wide text (converted by the runtime's UTF-8 converter).
bool ReadJsonWideStringField(const Json::Value& value, const char* name, TJUXStringW& out);
// Reads a member that must be present and a boolean.
bool ReadJsonBoolField(const Json::Value& value, const char* name, bool* out);

// ---- Date text "/Date(<ms>)/" ----

// Milliseconds since 1970-01-01 UTC of a FILETIME: signed (a time before 1970 is negative), truncated
// toward zero. The one conversion of the date text and of the storage's LastModifiedDate, so both
// name a file's time by the same number.
int64_t JsonDateMilliseconds(uint64_t fileTime);

// "/Date(" + JsonDateMilliseconds + ")/", a signed decimal.
TJUXStringA FormatJsonDate(uint64_t fileTime);

// The FILETIME of a date text: the characters after the first 6 and before the last 2 (not checked
// to be the prefix and suffix), blanks and controls 9-13 skipped, an optional sign, then decimal
// digits up to the first other character; ms x 10000 + epoch, modulo 2^64. No digits give the epoch.
uint64_t JUXParseJsonDate(const char* text, size_t length);

// ---- Shared records ----

// A version vector as the service carries it: an array of {"ClientId" (signed), "Version"}.
// Writes the entries as held; an empty vector leaves `value` null.
void WriteVersionList(const VersionVector& list, Json::Value& value);
// Reads null (empty) or an array of {"ClientId", "Version"} objects; entries with a counter of 0 are
// left out and the rest sorted by client id as unsigned numbers. A vector holds one entry per client:
// a client named more than once keeps its highest counter, with a Warning naming `shareId` and the
// client. Any failing element fails the read and leaves `out` unchanged.
bool ReadVersionList(const Json::Value& value, VersionVector& out, uint64_t shareId);

// A share as the service names it.
class NetworkInfo : public IFSJsonSerializable {
public:
    uint64_t NetworkId = 0;
    uint8_t NetworkDBId = 0;
    uint16_t ShardDBId = 0;

    void ToJson(Json::Value& value) const override;
    // Reads the members in order and stops at the first failure; earlier fields keep their values.
    bool FromJson(const Json::Value& value) override;
};

class NetworkVersion : public IFSJsonSerializable {
public:
    NetworkInfo Network;
    uint64_t LatestKnownTransactionId = 0;

    void ToJson(Json::Value& value) const override;
    bool FromJson(const Json::Value& value) override;
};

// A file or folder as a transaction carries it.
class FileWS : public IFSJsonSerializable {
public:
    bool IsFile = false;
    uint64_t LastModifiedDate = 0;  // FILETIME
    uint64_t Size = 0;
    TJUXStringW FullPath;     // relative to the share's folder
    TJUXStringA ContentHash;  // upper-case hexadecimal, empty for none

    void ToJson(Json::Value& value) const override;
    // All five members must be present (else nothing changes); then read in order, failing at the
    // first of the wrong kind.
    bool FromJson(const Json::Value& value) override;
};

// One change of one file.
class TransactionWS : public IFSJsonSerializable {
public:
    uint64_t TransactionId = 0;
    uint64_t DBVersion = 0;
    NetworkInfo Network;
    // 1 WRITE, 3 DELETE; any other value read is kept as it came (0 when it does not fit a signed
    // 32-bit number), so that the exchange can tell and drop an operation it does not know.
    int32_t Operation = kTransactionOperationWrite;
    ::VersionVector VersionVector;
    FileWS File;
    uint32_t StatusCode = 0;  // read only; low 32 bits of the member

    bool IsKnownOperation() const {
        return Operation == kTransactionOperationWrite || Operation == kTransactionOperationDelete;
    }
    void ToJson(Json::Value& value) const override;
    bool FromJson(const Json::Value& value) override;
};

// A record without members.
class JsonEmpty : public IFSJsonSerializable {
public:
    void ToJson(Json::Value& value) const override { (void)value; }
    bool FromJson(const Json::Value& value) override {
        (void)value;
        return true;
    }
};

// The storage upload's answer: {"StatusCode", "Data": version vector}.
class UploadFileHTTPAnswer : public IFSJsonSerializable {
public:
    ::VersionVector VersionVector;
    uint32_t StatusCode = 0;
    uint64_t ShareId = 0;  // not read: the share the upload was for, named in warnings

    void ToJson(Json::Value& value) const override { (void)value; }
    bool FromJson(const Json::Value& value) override;
};
