// Remote stored-procedure calls through the gateway (docs/formats/gateway-db-call.md).
//
// A call is one "DBCALL:<procedure>" message with the call's id and its typed parameters; the gateway
// answers with a "DBRESULT" message carrying the id, the procedure's return value, its out-parameters and
// its result set. Each procedure is described by a constant DbCallDescriptor (its parameter, out-parameter
// and result-column types); the answer's values land in slots of 8-byte multiples, one per column, in a
// row buffer and an out-parameter buffer of the call's DbCallResult.
//
// What it owns: DbCallChannel holds the calls waiting for their answer and the transport (the gateway
// connection's IClientSocket; none while no gateway is connected). A DbCallResult owns its buffers and the
// text and byte objects of its -1 (any length) slots until they are given up.
//
// Threads: any thread may call ExecuteDbCall; it sends under the channel mutex and then waits (the mutex
// released) until the answer, the loss of the connection (SetTransport(nullptr): 19501 at once) or 60 s on
// the platform clock (19507; the call leaves the list under the mutex, so a late answer finds nobody and is
// dropped). ParseDbCallAnswer runs on the thread that delivers the gateway's messages: it takes the
// answered call out of the list under the mutex, fills it without the mutex (nobody else touches a call
// that is out of the list) and signals it. The channel mutex is never held while a caller waits, and is
// taken after the application lock and before the gateway's send queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/base/types.h"
#include "runtime/text/ref_string.h"

class IClientSocket;

// Value types of parameters, out-parameters and result columns.
enum DbValueType : uint32_t {
    kDbUInt8 = 0,
    kDbUInt16 = 1,
    kDbInt32 = 2,
    kDbInt64 = 3,
    kDbText = 4,       // narrow text, escaped on the wire
    kDbWideText = 5,   // UTF-16 text, UTF-8 and escaped on the wire
    kDbDateTime = 6,   // FILETIME (UTC) as a 64-bit count
    kDbShortText = 7,  // at most 36 characters, not escaped
    kDbBytes = 8,      // Base64 on the wire
    kDbTable = 9,      // parameters only
    kDbRawText = 10,   // parameters only: the text is the whole parameter block
};

// One parameter, out-parameter or column: its type and size (texts: characters or bytes with their zero,
// bytes: bytes, or -1 for any length; tables: the row stride in bytes, or 0 for packed columns).
struct DbColumnType {
    uint32_t type = 0;
    int32_t size = 0;
};

inline constexpr int32_t kDbAnyLength = -1;

// A procedure as the client calls it. Constant tables: the spans point at static arrays.
struct DbCallDescriptor {
    const char* name = "";
    std::span<const DbColumnType> params;
    std::span<const DbColumnType> outParams;
    std::span<const DbColumnType> resultColumns;
    // For each table parameter, in parameter order: its column types.
    std::span<const std::span<const DbColumnType>> tables;
};

// Result codes.
inline constexpr int32_t kDbCallOffline = 19501;           // no transport, send failed, answer cut short
inline constexpr int32_t kDbCallInvalidRequest = 19504;    // a value the request cannot carry
inline constexpr int32_t kDbCallInvalidParameter = 19505;  // row index past the last row; mismatched values
inline constexpr int32_t kDbCallTimedOut = 19507;          // no answer within kDbCallTimeoutMs
inline constexpr int32_t kDbCallFailed = 19509;            // the answer's rows exceed kDbCallMaxRowBytes
inline constexpr int32_t kDbCallTooLong = 19510;           // request over the maximum, or > 9999 values

inline constexpr uint32_t kDbCallMaxRequest = 65536;
inline constexpr uint64_t kDbCallTimeoutMs = 60000;
inline constexpr size_t kDbCallMaxRowBytes = size_t{16} << 20;

// The slot bytes of a column in a row or out-parameter buffer (0 for tables and raw text).
uint32_t DbSlotSize(const DbColumnType& column);

// A table parameter's column: the address of its first cell (for bytes: of the first data pointer) and,
// for a bytes column, the address of the first length. Cells of types 0-2 are 32-bit, 3 and 6 64-bit,
// 4, 5 and 7 text pointers, 8 a data pointer with a 32-bit length. With the table's row stride the cells
// of a column lie that many bytes apart; with stride 0 each column is a packed array of its cells.
struct DbTableColumn {
    const void* first = nullptr;
    const void* firstLength = nullptr;
};

// One input value, in the form its type takes.
struct DbParam {
    enum class Form : uint8_t { Int32, Int64, Text, Wide, Bytes, Table };
    Form form = Form::Int32;
    int64_t number = 0;  // Int32, Int64; Table: the row count
    const void* pointer = nullptr;
    uint32_t count = 0;  // Bytes: the byte count
    std::span<const DbTableColumn> columns;

    static DbParam Int32(int32_t value) { return {Form::Int32, value, nullptr, 0, {}}; }  // types 0, 1, 2
    static DbParam Int64(int64_t value) { return {Form::Int64, value, nullptr, 0, {}}; }  // types 3, 6
    static DbParam Text(const char* text) { return {Form::Text, 0, text, 0, {}}; }        // types 4, 7, 10
    static DbParam Wide(const WCHAR* text) { return {Form::Wide, 0, text, 0, {}}; }       // type 5
    static DbParam Bytes(const void* data, uint32_t count) { return {Form::Bytes, 0, data, count, {}}; }
    static DbParam Table(uint32_t rows, std::span<const DbTableColumn> columns) {
        return {Form::Table, rows, nullptr, 0, columns};
    }
};

// One destination of an out-parameter or result column, in the form its type takes: a variable of the
// type's width (types 0-3, 6); a buffer and its capacity in characters (fixed texts: cut to fit, with the
// zero; type 7: at most capacity - 1 characters); a text or byte object (-1 types: the value is copied, or
// with the take-ownership flag moved out of the record); a buffer with a pointer to its capacity, which
// receives the byte count copied (fixed bytes); none (types above 8).
struct DbDest {
    enum class Form : uint8_t {
        None,
        U8,
        U16,
        I32,
        I64,
        TextBuffer,
        WideBuffer,
        TextObject,
        WideObject,
        ByteBuffer,
        ByteObject
    };
    Form form = Form::None;
    void* target = nullptr;
    uint32_t capacity = 0;
    uint32_t* capacityInOut = nullptr;

    static DbDest None() { return {}; }
    static DbDest Of(uint8_t* value) { return {Form::U8, value, 0, nullptr}; }
    static DbDest Of(uint16_t* value) { return {Form::U16, value, 0, nullptr}; }
    static DbDest Of(int32_t* value) { return {Form::I32, value, 0, nullptr}; }
    static DbDest Of(uint32_t* value) { return {Form::I32, value, 0, nullptr}; }
    static DbDest Of(int64_t* value) { return {Form::I64, value, 0, nullptr}; }
    static DbDest Of(uint64_t* value) { return {Form::I64, value, 0, nullptr}; }
    static DbDest Text(char* buffer, uint32_t capacity) { return {Form::TextBuffer, buffer, capacity, nullptr}; }
    static DbDest Wide(WCHAR* buffer, uint32_t capacity) { return {Form::WideBuffer, buffer, capacity, nullptr}; }
    static DbDest Of(TJUXStringA* text) { return {Form::TextObject, text, 0, nullptr}; }
    static DbDest Of(TJUXStringW* text) { return {Form::WideObject, text, 0, nullptr}; }
    static DbDest Bytes(void* buffer, uint32_t* capacity) { return {Form::ByteBuffer, buffer, 0, capacity}; }
    static DbDest Of(std::vector<uint8_t>* bytes) { return {Form::ByteObject, bytes, 0, nullptr}; }
};

class DbCallChannel;

// The record of one call. The answer fields are the parser's while the call is out of the channel's list
// and the caller's once ExecuteDbCall returned it.
class DbCallResult {
public:
    explicit DbCallResult(const DbCallDescriptor& descriptor);
    ~DbCallResult();
    DbCallResult(const DbCallResult&) = delete;
    DbCallResult& operator=(const DbCallResult&) = delete;

    const DbCallDescriptor& descriptor() const { return *m_descriptor; }
    uint32_t id() const { return m_id; }
    int32_t result() const { return m_result; }
    int32_t returnValue() const { return m_returnValue; }
    uint32_t rowSize() const { return m_rowSize; }
    uint32_t rowCount() const { return m_rowCount; }

private:
    friend class DbAnswerReader;
    friend class DbCallChannel;
    friend int32_t GetDbCallResultRow(DbCallResult&, uint32_t, bool, std::span<const DbDest>);
    friend int32_t ExecuteDbCall(DbCallChannel*, const DbCallDescriptor&, std::unique_ptr<DbCallResult>*, bool,
                                 std::span<const DbParam>, std::span<const DbDest>);
    friend void FreeDbCallResult(DbCallResult& record);

    const DbCallDescriptor* m_descriptor;
    uint32_t m_id;
    int32_t m_result = 0;
    int32_t m_returnValue = 0;
    uint32_t m_rowSize = 0;
    uint32_t m_rowCount = 0;
    std::vector<uint64_t> m_rows;  // m_rowCount x m_rowSize bytes (8-byte slots)
    std::vector<uint64_t> m_outs;  // the out-parameters' slots
    bool m_rowsOverflow = false;
    // Under the channel mutex:
    bool m_listed = false;  // in the waiting list
    bool m_done = false;    // answered, failed or timed out
};

// Sends the call and, when `record` is given, waits for its answer. Out-parameters are copied into `outs`
// (one destination per out-parameter) on result 0 only. `record` receives the call's record on result 0
// and none otherwise. Without `record` the call ends once sent (0), its answer unmatched.
int32_t ExecuteDbCall(DbCallChannel* channel, const DbCallDescriptor& descriptor, std::unique_ptr<DbCallResult>* record,
                      bool takeOwnership, std::span<const DbParam> params, std::span<const DbDest> outs = {});
inline int32_t ExecuteDbCall(DbCallChannel* channel, const DbCallDescriptor& descriptor,
                             std::unique_ptr<DbCallResult>* record, bool takeOwnership,
                             std::initializer_list<DbParam> params, std::initializer_list<DbDest> outs = {}) {
    return ExecuteDbCall(channel, descriptor, record, takeOwnership,
                         std::span<const DbParam>(params.begin(), params.size()),
                         std::span<const DbDest>(outs.begin(), outs.size()));
}

// Copies row `row` into one destination per result column: 0, or 19505 for an index past the last row
// or destinations that do not match the columns (nothing copied then).
int32_t GetDbCallResultRow(DbCallResult& record, uint32_t row, bool takeOwnership, std::span<const DbDest> dests);
inline int32_t GetDbCallResultRow(DbCallResult& record, uint32_t row, bool takeOwnership,
                                  std::initializer_list<DbDest> dests) {
    return GetDbCallResultRow(record, row, takeOwnership, std::span<const DbDest>(dests.begin(), dests.size()));
}

// Copies `types.size()` slots from `buffer` into `dests`: 0, or 19505 when a destination does not match
// its type (nothing copied then).
int32_t CopyDbValues(uint64_t* buffer, std::span<const DbColumnType> types, bool takeOwnership,
                     std::span<const DbDest> dests);

// Frees the owned values that were not given up and both buffers; the record stays usable as an empty one.
void FreeDbCallResult(DbCallResult& record);

// The id the next record draws (tests: golden requests, the wrap past 0xFFFFFFFF).
void SetNextDbCallIdForTesting(uint32_t id);

// Reads one answer from the channel's transport and completes the call it names.
void ParseDbCallAnswer(DbCallChannel* channel);

// Reads one answer line by line: `readLine` is the transport's ReadResultLine; `takeCall` takes the call
// of an id out of the waiting list (null when nobody waits); `finish` completes a call. The parser proper,
// shared by ParseDbCallAnswer and the tools that replay answers.
class DbAnswerReader {
public:
    virtual ~DbAnswerReader() = default;
    void Read();

protected:
    virtual bool ReadLine(TJUXStringA& line) = 0;
    virtual DbCallResult* TakeCall(uint32_t id) = 0;
    virtual void Finish(DbCallResult* call) = 0;

private:
    void OnLine(const char* text, size_t length);
    void OnKeyword(const char* text, size_t length);
    void OnValue(const char* value, size_t length);
    void Complete();
    void ClearValueState();

    DbCallResult* m_call = nullptr;
    uint64_t m_expectedRows = 0;  // R
    uint64_t m_columns = 0;       // C
    uint64_t m_row = 0;
    uint64_t m_column = 0;                  // i
    std::span<const DbColumnType> m_types;  // K = m_types.size()
    enum class Target : uint8_t { Drop, Outs, Rows } m_target = Target::Drop;
};

class DbCallChannel {
public:
    DbCallChannel() = default;
    // Fails every waiting call with 19501 and waits until every caller has left.
    ~DbCallChannel();
    DbCallChannel(const DbCallChannel&) = delete;
    DbCallChannel& operator=(const DbCallChannel&) = delete;

    // Attaches the gateway connection's socket, or with null detaches it: every waiting call ends at once
    // with 19501.
    void SetTransport(IClientSocket* transport);
    uint32_t maxRequest() const { return kDbCallMaxRequest; }
    // Calls waiting for their answer (tests and diagnostics).
    size_t WaitingCount();

private:
    friend int32_t ExecuteDbCall(DbCallChannel*, const DbCallDescriptor&, std::unique_ptr<DbCallResult>*, bool,
                                 std::span<const DbParam>, std::span<const DbDest>);
    friend void ParseDbCallAnswer(DbCallChannel* channel);
    friend class ChannelAnswerReader;

    // Sends and, with a record, waits for it: the call's result.
    int32_t SendAndWait(const char* text, uint32_t length, DbCallResult* record);
    DbCallResult* TakeCall(uint32_t id);
    void Finish(DbCallResult* call);
    // Under m_mutex: ends every waiting call with `result`.
    void FailWaiting(int32_t result);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<DbCallResult*> m_waiting;
    IClientSocket* m_transport = nullptr;
    size_t m_callers = 0;  // threads inside SendAndWait
    bool m_closing = false;
};
