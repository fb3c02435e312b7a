/*
 * Drives ExecuteDbCall and GetDbCallResultRow against a scripted gateway and compares the exact
 * request text, the result codes and the copied values. A call that wants a record blocks until it
 * is answered, so such calls run on another thread or get their answer from a responder. The usual
 * path is to start the call, wait for its request, take the id from that text, deliver an answer
 * with the same id, then read the future before touching the outputs. Channel and gateway are
 * declared before the calls that use them, so they outlive the threads. The time limit is tested
 * on a fake clock.
 */
#include "transport/gateway/db_call.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/time/clock.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scripted_db_gateway.h"

namespace {

using vesku::test::FakeClock;
using vesku::test::ScriptedDbGateway;

// The number after a type is zero where the type has no length. Values are given in this order,
// and the byte columns accept DbParam::Int32 values.
constexpr DbColumnType kOsTypeParams[] = {{kDbUInt8, 0}, {kDbUInt8, 0}, {kDbUInt8, 0}, {kDbUInt8, 0}, {kDbInt32, 0}};
constexpr DbCallDescriptor kOsType{"sy_SetHostOSType", kOsTypeParams, {}, {}, {}};

constexpr DbCallDescriptor kNoParams{"sy_Ping", {}, {}, {}, {}};

// One row of the table parameter: a 64-bit and a 32-bit column. Both table calls below share this
// layout and differ in the number beside kDbTable: 16 is the distance in bytes from one row to the
// next, while 0 means that each column is an array of its own.
constexpr DbColumnType kPairLayout[] = {{kDbInt64, 0}, {kDbInt32, 0}};
constexpr std::span<const DbColumnType> kPairTables[] = {kPairLayout};
constexpr DbColumnType kTableParam[] = {{kDbTable, 16}};
constexpr DbCallDescriptor kTableCall{"sy_Pairs", kTableParam, {}, {}, kPairTables};
constexpr DbColumnType kPackedTableParam[] = {{kDbTable, 0}};
constexpr DbCallDescriptor kPackedTableCall{"sy_Pairs", kPackedTableParam, {}, {}, kPairTables};

// Variable-length types appear with a fixed length and with -1, which goes with values of no set
// size. Their order must match the DbParam list and the expected lines in GoldenTexts.
constexpr DbColumnType kEveryTypeParams[] = {{kDbUInt8, 0},  {kDbUInt16, 0},    {kDbInt32, 0},    {kDbInt64, 0},
                                             {kDbText, 20},  {kDbWideText, -1}, {kDbDateTime, 0}, {kDbShortText, 0},
                                             {kDbBytes, -1}, {kDbBytes, 4}};
constexpr DbCallDescriptor kEveryType{"sy_Every", kEveryTypeParams, {}, {}, {}};

// Raw text replaces the whole parameter block, so the caller supplies the "--" prefixes and line
// feeds and no -PARAMS line is written.
constexpr DbColumnType kRawParam[] = {{kDbRawText, 0}};
constexpr DbCallDescriptor kRaw{"sy_Raw", kRawParam, {}, {}, {}};

// A list call: one version in, one version out, rows of (id, name, flag).
constexpr DbColumnType kVersionParam[] = {{kDbInt64, 0}};
// The 8 counts the terminating zero, so a name keeps at most seven UTF-16 units: "abcdefghij"
// comes back as "abcdefg".
constexpr DbColumnType kListColumns[] = {{kDbInt64, 0}, {kDbWideText, 8}, {kDbUInt8, 0}};
constexpr DbCallDescriptor kList{"sy_List", kVersionParam, kVersionParam, kListColumns, {}};

// Runs a call on its own thread (it blocks until answered) and gives its result with the record.
struct PendingCall {
    std::unique_ptr<DbCallResult> record;
    // Starts at -1 to tell an untouched output from one that was set: a successful answer without
    // -OUTPARAMS writes 0, a failed call leaves -1.
    int64_t outVersion = -1;
    // Declared last so that it is destroyed first. The destructor of a std::async future waits for
    // the thread, which still writes to the two members above.
    std::future<int32_t> result;
};

// The channel and the call are captured by reference and must outlive the thread; version is
// copied because this function returns at once. std::launch::async is needed: a deferred call
// would not send until get(), and a test waiting for the request would hang.
void StartList(DbCallChannel& channel, PendingCall& call, int64_t version = 5) {
    call.result = std::async(std::launch::async, [&channel, &call, version] {
        return ExecuteDbCall(&channel, kList, &call.record, false, {DbParam::Int64(version)},
                             {DbDest::Of(&call.outVersion)});
    });
}

struct Row {
    // These defaults differ from the zeros a missing column yields, so a comparison also shows
    // that each destination was really written.
    int64_t id = -1;
    std::u16string name;
    uint8_t flag = 0xFF;
    bool operator==(const Row&) const = default;
};

// Copies with the give-up argument false, so the record keeps its values and can be read again.
// The name buffer holds 8 units to match the list's name column.
std::vector<Row> RowsOf(DbCallResult& record) {
    std::vector<Row> rows;
    for (uint32_t i = 0; i < record.rowCount(); ++i) {
        Row row;
        WCHAR name[8] = {};
        EXPECT_EQ(
            GetDbCallResultRow(record, i, false, {DbDest::Of(&row.id), DbDest::Wide(name, 8), DbDest::Of(&row.flag)}),
            0);
        row.name = name;
        rows.push_back(row);
    }
    return rows;
}

// These calls pass no record, so their requests carry no -ID line and they return without an
// answer. The value count is left-aligned in a field of five characters: "5    ", "10   ". A value
// line is "--" plus the value, which is why -7 reads "---7".
TEST(DbCallRequest, GoldenTexts) {
    DbCallChannel channel;
    ScriptedDbGateway gateway(channel);
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        std::string text;
    };
    const int64_t ids[3] = {11, 22, 33};
    const int32_t flags[3] = {1, 0, -1};
    const DbTableColumn packed[] = {{ids, nullptr}, {flags, nullptr}};
    // The fields take 8 + 4 + 4 = 16 bytes, the row distance in kTableParam. The 9 in spare must
    // not show up in the request.
    struct Record {
        int64_t id;
        int32_t flag;
        int32_t spare;
    };
    const Record records[3] = {{11, 1, 9}, {22, 0, 9}, {33, -1, 9}};
    // Each column points at its field in the first record, and later rows are found by adding 16
    // bytes: the flag of row 1 lies at 8 + 16 = 24 bytes from the start of the array.
    const DbTableColumn strided[] = {{&records[0].id, nullptr}, {&records[0].flag, nullptr}};
    // Chosen to reach both special characters of Base64: FB FF 00 splits into the six-bit groups
    // 62, 63, 60 and 0, giving "+/8A".
    const uint8_t bytes[] = {0xFB, 0xFF, 0x00};
    const Case cases[] = {
        {"call 7 with four bytes and a 32-bit value",
         [&] {
             std::unique_ptr<DbCallResult> record;
             // The id does not appear in the expected text, since a request without a record has
             // no -ID line.
             SetNextDbCallIdForTesting(7);
             return ExecuteDbCall(
                 &channel, kOsType, nullptr, false,
                 {DbParam::Int32(1), DbParam::Int32(2), DbParam::Int32(3), DbParam::Int32(4), DbParam::Int32(5)});
         },
         "DBCALL:sy_SetHostOSType\n-PARAMS:5    \n--1\n--2\n--3\n--4\n--5\n\n"},
        {"no parameters: no -PARAMS line", [&] { return ExecuteDbCall(&channel, kNoParams, nullptr, false, {}); },
         "DBCALL:sy_Ping\n\n"},
        {"2x3 table of packed columns, column by column",
         [&] { return ExecuteDbCall(&channel, kPackedTableCall, nullptr, false, {DbParam::Table(3, packed)}); },
         "DBCALL:sy_Pairs\n-PARAMS:7    \n--2;3\n--11\n--22\n--33\n--1\n--0\n---1\n\n"},
        {"the same table as records 16 bytes apart",
         [&] { return ExecuteDbCall(&channel, kTableCall, nullptr, false, {DbParam::Table(3, strided)}); },
         "DBCALL:sy_Pairs\n-PARAMS:7    \n--2;3\n--11\n--22\n--33\n--1\n--0\n---1\n\n"},
        {"every type",
         [&] {
             // Quotes, backslashes, angle brackets and control characters below 0x20 are escaped,
             // while 0x7F and UTF-8 bytes pass unchanged. Wide text becomes UTF-8, the time is
             // written to hundredths of a second after an apostrophe, and empty bytes leave a bare
             // "--".
             return ExecuteDbCall(
                 &channel, kEveryType, nullptr, false,
                 {DbParam::Int32(255), DbParam::Int32(65535), DbParam::Int32(-7), DbParam::Int64(-9000000000LL),
                  DbParam::Text("a\"b'c\\d<e>\t\n\x01\x7f\xc3\xa9"), DbParam::Wide(u"\u00e9\u20ac\n"),
                  // 2024-02-29 13:05:09.870 UTC
                  DbParam::Int64(133536855098700000LL), DbParam::Text("0b0e1d2c-aaaa-bbbb-cccc-ddddeeeeffff"),
                  DbParam::Bytes(bytes, 3), DbParam::Bytes(nullptr, 0)});
         },
         "DBCALL:sy_Every\n-PARAMS:10   \n--255\n--65535\n---7\n---9000000000\n"
         "--a\\\"b\\'c\\\\d\\x3Ce\\x3E\\t\\n\\x01\x7f\xc3\xa9\n--\xc3\xa9\xe2\x82\xac\\n\n"
         "--2024-02-29 13:05:09'87\n--0b0e1d2c-aaaa-bbbb-cccc-ddddeeeeffff\n--+/8A\n--\n\n"},
        {"raw text is the whole parameter block",
         [&] { return ExecuteDbCall(&channel, kRaw, nullptr, false, {DbParam::Text("--1\n--2\n")}); },
         "DBCALL:sy_Raw\n--1\n--2\n\n"},
    };
    // Requests are numbered from zero over the gateway's life. Each case has to send exactly one,
    // or the later cases would be compared with the wrong text.
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(gateway.WaitForRequest(sent++), c.text);
    }
}

TEST(DbCallRequest, TheIdLineFollowsTheNameAndIdsSkipZero) {
    DbCallChannel channel;
    ScriptedDbGateway gateway(channel);
    // Answers as soon as a request arrives, which lets these calls run on the test's own thread
    // although they wait for an answer.
    gateway.SetResponder([](const std::string& request) { return ScriptedDbGateway::WithId("-ID:{id}\n\n", request); });
    SetNextDbCallIdForTesting(7);
    std::unique_ptr<DbCallResult> record;
    ASSERT_EQ(ExecuteDbCall(&channel, kNoParams, &record, false, {}), 0);
    EXPECT_EQ(gateway.WaitForRequest(0), "DBCALL:sy_Ping\n-ID:7\n\n");
    EXPECT_EQ(record->id(), 7u);
    // The counter wraps from 0xFFFFFFFF to 0, and 0 is skipped, so the call after this one gets id
    // 1.
    SetNextDbCallIdForTesting(0xFFFFFFFF);
    ASSERT_EQ(ExecuteDbCall(&channel, kNoParams, &record, false, {}), 0);
    EXPECT_EQ(record->id(), 0xFFFFFFFFu);
    ASSERT_EQ(ExecuteDbCall(&channel, kNoParams, &record, false, {}), 0);
    EXPECT_EQ(record->id(), 1u);
}

TEST(DbCallRequest, LimitsRefuseBeforeAnythingIsSent) {
    DbCallChannel channel;
    ScriptedDbGateway gateway(channel);
    std::vector<int64_t> ids(5000, 1);
    std::vector<int32_t> flags(5000, 1);
    const DbTableColumn columns[] = {{ids.data(), nullptr}, {flags.data(), nullptr}};
    // The table and its 2 x 4999 cells: 9999 values.
    EXPECT_EQ(ExecuteDbCall(&channel, kPackedTableCall, nullptr, false, {DbParam::Table(4999, columns)}), 0);
    // Four digits still leave one space in the five-character field.
    EXPECT_NE(gateway.WaitForRequest(0).find("-PARAMS:9999 \n"), std::string::npos);
    // 5000 rows are 10001 values: too many for four digits.
    EXPECT_EQ(ExecuteDbCall(&channel, kPackedTableCall, nullptr, false, {DbParam::Table(5000, columns)}),
              kDbCallTooLong);
    // A text that makes the request longer than 65536 bytes.
    const std::string huge(65536, 'x');
    EXPECT_EQ(ExecuteDbCall(&channel, kRaw, nullptr, false, {DbParam::Text(huge.c_str())}), kDbCallTooLong);
    // A short text holding a line break would end its line (or the message) early.
    static constexpr DbColumnType kShort[] = {{kDbShortText, 0}};
    constexpr DbCallDescriptor kShortCall{"sy_Short", kShort, {}, {}, {}};
    EXPECT_EQ(ExecuteDbCall(&channel, kShortCall, nullptr, false, {DbParam::Text("a\n\nDBCALL:x")}),
              kDbCallInvalidRequest);
    // Values that do not match the descriptor.
    EXPECT_EQ(ExecuteDbCall(&channel, kOsType, nullptr, false, {DbParam::Int32(1)}), kDbCallInvalidParameter);
    EXPECT_EQ(ExecuteDbCall(&channel, kNoParams, nullptr, false, {DbParam::Int32(1)}), kDbCallInvalidParameter);
    // The single request is the table of 4999 rows; the five refused calls never reached the
    // gateway.
    EXPECT_EQ(gateway.Requests().size(), 1u);
}

TEST(DbCallRequest, WithoutTransportOrWhenTheSendFailsTheCallIsOffline) {
    EXPECT_EQ(ExecuteDbCall(nullptr, kNoParams, nullptr, false, {}), kDbCallOffline);
    DbCallChannel channel;
    std::unique_ptr<DbCallResult> record;
    EXPECT_EQ(ExecuteDbCall(&channel, kNoParams, &record, false, {}), kDbCallOffline);
    EXPECT_EQ(record, nullptr);
    // Constructing the gateway attaches it to the channel. The call before this line was offline
    // because the channel had no transport yet.
    ScriptedDbGateway gateway(channel);
    gateway.FailSends(true);
    EXPECT_EQ(ExecuteDbCall(&channel, kNoParams, &record, false, {}), kDbCallOffline);
    // A call whose send fails must take itself off the waiting list, as no answer will ever remove
    // it.
    EXPECT_EQ(channel.WaitingCount(), 0u);
}

struct AnswerCase {
    const char* name;
    // A -RESULTSET line gives the set's index, its columns per row and its row count; the value
    // lines that follow fill the rows from left to right. An empty line ends the answer, and text
    // that stops before it makes the call offline.
    std::string body;  // "{id}" is the call's id
    int32_t result;
    // This and the fields below are compared only when result is 0. An answer without -RETVAL
    // gives 0, and a later -RETVAL replaces an earlier one: 9 and then 2 gives 2.
    int32_t returnValue;
    int64_t outVersion;
    // A column the answer lacks reads as zero or empty text. Four values at three columns
    // therefore make two rows, the second being (2, "", 0), whatever row count was announced.
    std::vector<Row> rows;
};

class DbCallAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(DbCallAnswer, FillsTheCall) {
    const AnswerCase& c = GetParam();
    DbCallChannel channel;
    ScriptedDbGateway gateway(channel);
    PendingCall call;
    StartList(channel, call);
    // The id is chosen inside the call, so the answer can be built only after the request has been
    // seen.
    const std::string request = gateway.WaitForRequest(0);
    EXPECT_EQ(request,
              "DBCALL:sy_List\n-ID:" + std::to_string(ScriptedDbGateway::IdOf(request)) + "\n-PARAMS:1    \n--5\n\n");
    gateway.Deliver(ScriptedDbGateway::WithId(c.body, request));
    // get() must come before any look at record or outVersion: it waits for the call's thread and
    // makes its writes visible here.
    EXPECT_EQ(call.result.get(), c.result);
    if (c.result != 0) {
        EXPECT_EQ(call.record, nullptr);
        EXPECT_EQ(call.outVersion, -1) << "out-parameters are copied on success only";
        return;
    }
    ASSERT_NE(call.record, nullptr);
    EXPECT_EQ(call.record->returnValue(), c.returnValue);
    EXPECT_EQ(call.outVersion, c.outVersion);
    EXPECT_EQ(RowsOf(*call.record), c.rows);
}

// Some rules show only in the data. A "+" line's value starts after its first colon, so
// "+NAME:a:b" gives "a:b" and "+FLAG" gives 0. A -RETVAL among the values of an unfinished set is
// skipped like noise. Numbers wrap to the column's width: 18446744073709551615 becomes -1 in 64
// signed bits, and 257 becomes 1 in a byte.
INSTANTIATE_TEST_SUITE_P(
    Table, DbCallAnswer,
    testing::Values(
        AnswerCase{"Plain",
                   "-ID:{id}\n-RETVAL:0\n-OUTPARAMS:1\n--9\n-RESULTSET:0,3,2\n--1\n--one\n--1\n--2\n--two\n--0\n\n",
                   0,
                   0,
                   9,
                   {{1, u"one", 1}, {2, u"two", 0}}},
        AnswerCase{"FewerColumnsLeaveZeros",
                   "-ID:{id}\n-RESULTSET:0,2,2\n--1\n--one\n--2\n--two\n\n",
                   0,
                   0,
                   0,
                   {{1, u"one", 0}, {2, u"two", 0}}},
        AnswerCase{"MoreColumnsAreIgnored",
                   "-ID:{id}\n-RESULTSET:0,4,2\n--1\n--a\n--1\n--x\n--2\n--b\n--1\n--y\n\n",
                   0,
                   0,
                   0,
                   {{1, u"a", 1}, {2, u"b", 1}}},
        AnswerCase{"PlusLinesCarryValuesAfterTheirColon",
                   "-ID:{id}\n-RESULTSET:0,3,1\n+ID:4\n+NAME:a:b\n+FLAG\n-OUTPARAMS:1\n+V:3\n\n",
                   0,
                   0,
                   3,
                   {{4, u"a:b", 0}}},
        AnswerCase{"OtherLinesAmongValuesAreSkipped",
                   "-ID:{id}\n-RESULTSET:0,3,1\n--1\nnoise\n-RETVAL:4\n--n\n--1\n\n",
                   0,
                   0,
                   0,
                   {{1, u"n", 1}}},
        AnswerCase{"TheGatewaysError", "-ID:{id}\n-ERROR:19503\n-OUTPARAMS:1\n--9\n\n", 19503, 0, 0, {}},
        AnswerCase{"ReturnValueIsSigned", "-ID:{id}\n-RETVAL:-5\n\n", 0, -5, 0, {}},
        AnswerCase{"OtherSetsAreDropped",
                   "-ID:{id}\n-RESULTSET:1,3,1\n--7\n--x\n--1\n-RESULTSET:0,3,1\n--8\n--y\n--0\n\n",
                   0,
                   0,
                   0,
                   {{8, u"y", 0}}},
        AnswerCase{"AnyKeywordOrder",
                   "-RETVAL:9\n-ID:{id}\n-RESULTSET:0,3,1\n--8\n--y\n--0\n-OUTPARAMS:1\n--4\n-RETVAL:2\n\n",
                   0,
                   2,
                   4,
                   {{8, u"y", 0}}},
        AnswerCase{"EscapesComeBack",
                   "-ID:{id}\n-RESULTSET:0,3,1\n--1\n--a\\nb\\x41\\\\\n--1\n\n",
                   0,
                   0,
                   0,
                   {{1, u"a\nbA\\", 1}}},
        AnswerCase{"TextsAreCutToTheirColumn",
                   "-ID:{id}\n-RESULTSET:0,3,1\n--1\n--abcdefghij\n--1\n\n",
                   0,
                   0,
                   0,
                   {{1, u"abcdefg", 1}}},
        AnswerCase{"CutShortIsOffline", "-ID:{id}\n-RESULTSET:0,3,1\n--1\n", kDbCallOffline, 0, 0, {}},
        AnswerCase{"AHugeAnnouncedRowCountHoldsOnlyWhatCame",
                   "-ID:{id}\n-RESULTSET:0,3,4000000000\n--1\n--a\n--1\n--2\n\n",
                   0,
                   0,
                   0,
                   {{1, u"a", 1}, {2, u"", 0}}},
        AnswerCase{"NumbersWrapAsTheRuntimeReadsThem",
                   "-ID:{id}\n-RESULTSET:0,3,1\n--18446744073709551615\n--\n--257\n\n",
                   0,
                   0,
                   0,
                   {{-1, u"", 1}}}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST(DbCallAnswerTest, AnAnswerForNobodyIsDroppedAndTheCallGetsItsOwn) {
    DbCallChannel channel;
    ScriptedDbGateway gateway(channel);
    PendingCall call;
    StartList(channel, call);
    const std::string request = gateway.WaitForRequest(0);
    gateway.Deliver("-ID:4000000000\n-RESULTSET:0,3,1\n--1\n--x\n--1\n\n");
    // Zero is never given to a call, so this answer has no owner either.
    gateway.Deliver("-ID:0\n-RETVAL:1\n\n");
    EXPECT_EQ(channel.WaitingCount(), 1u);
    gateway.Deliver(ScriptedDbGateway::WithId("-ID:{id}\n-RETVAL:3\n\n", request));
    ASSERT_EQ(call.result.get(), 0);
    EXPECT_EQ(call.record->returnValue(), 3);
    // An answer without a result set still yields a record, one with no rows.
    EXPECT_EQ(call.record->rowCount(), 0u);
}

TEST(DbCallAnswerTest, ASecondIdLineEndsTheFirstCallWithWhatItHas) {
    DbCallChannel channel;
    ScriptedDbGateway gateway(channel);
    PendingCall first;
    PendingCall second;
    // The second call starts after the first request has arrived, which fixes which request
    // belongs to which call.
    StartList(channel, first, 1);
    const std::string firstRequest = gateway.WaitForRequest(0);
    StartList(channel, second, 2);
    const std::string secondRequest = gateway.WaitForRequest(1);
    // Both answers share one message with a single empty line at its end. The second -ID line
    // completes the first call successfully, unlike text that merely stops.
    gateway.Deliver("-ID:" + std::to_string(ScriptedDbGateway::IdOf(firstRequest)) +
                    "\n-RETVAL:4\n-ID:" + std::to_string(ScriptedDbGateway::IdOf(secondRequest)) + "\n-RETVAL:5\n\n");
    ASSERT_EQ(first.result.get(), 0);
    ASSERT_EQ(second.result.get(), 0);
    EXPECT_EQ(first.record->returnValue(), 4);
    EXPECT_EQ(second.record->returnValue(), 5);
}

TEST(DbCallAnswerTest, RowsBeyondSixteenMebibytesFailTheCall) {
    // Static storage gives the array an address that a constexpr descriptor can hold.
    static constexpr DbColumnType kBig[] = {{kDbBytes, 65536}};
    constexpr DbCallDescriptor kBigCall{"sy_Big", {}, {}, kBig, {}};
    DbCallChannel channel;
    ScriptedDbGateway gateway(channel);
    size_t sent = 0;
    auto run = [&](int rows) {
        std::unique_ptr<DbCallResult> record;
        auto result =
            std::async(std::launch::async, [&] { return ExecuteDbCall(&channel, kBigCall, &record, false, {}); });
        const std::string request = gateway.WaitForRequest(sent++);
        // Announces far more rows than are sent. The limit applies to rows that arrive, so the
        // 255-row run succeeds despite this count.
        std::string body = ScriptedDbGateway::WithId("-ID:{id}\n-RESULTSET:0,1,100000\n", request);
        // "AQID" decodes to just three bytes, 1, 2 and 3, yet each row takes a full slot. 256 x
        // 65544 is 16779264, which is 2048 bytes over 16 MiB.
        for (int i = 0; i < rows; ++i) body += "--AQID\n";
        gateway.Deliver(body + "\n");
        const int32_t code = result.get();
        return std::make_pair(code, record != nullptr ? record->rowCount() : 0u);
    };
    // 65544-byte slots: 255 rows fit in 16 MiB, 256 do not.
    EXPECT_EQ(run(255), std::make_pair(0, 255u));
    EXPECT_EQ(run(256), std::make_pair(kDbCallFailed, 0u));
}

TEST(DbCallAnswerTest, EveryAnswerTypeConverts) {
    static constexpr DbColumnType kColumns[] = {{kDbUInt16, 0},    {kDbInt32, 0},     {kDbText, 4},
                                                {kDbText, -1},     {kDbWideText, -1}, {kDbDateTime, 0},
                                                {kDbShortText, 0}, {kDbBytes, 2},     {kDbBytes, -1}};
    constexpr DbCallDescriptor kCall{"sy_All", {}, {}, kColumns, {}};
    DbCallChannel channel;
    ScriptedDbGateway gateway(channel);
    std::unique_ptr<DbCallResult> record;
    auto result = std::async(std::launch::async, [&] { return ExecuteDbCall(&channel, kCall, &record, false, {}); });
    const std::string request = gateway.WaitForRequest(0);
    // The values are picked to overrun their columns: 65537 wraps to 1 in 16 bits, "abcdef" keeps
    // three characters plus the terminator in a length of 4, the 40 digits are cut to 36, and
    // three bytes are cut to two. The escapes \xC3\xA9 are undone before the UTF-8 is decoded, so
    // they join into one character.
    gateway.Deliver(ScriptedDbGateway::WithId(
        "-ID:{id}\n-RESULTSET:0,9,1\n--65537\n---2\n--abcdef\n--a\\tb\n--\\xC3\\xA9\xe2\x82\xac\n"
        "--2024-02-29 13:05:09'87\n--0123456789012345678901234567890123456789\n--AQID\n--AQID\n\n",
        request));
    ASSERT_EQ(result.get(), 0);
    uint16_t u16 = 0;
    int32_t i32 = 0;
    char fixed[8] = {};
    TJUXStringA any;
    TJUXStringW wide;
    int64_t time = 0;
    char shortText[40] = {};
    uint8_t bytes[4] = {};
    // Goes in as the buffer's capacity, 4, and comes out as the number of bytes copied, 2. The
    // second copy below reuses that 2 as its capacity, which is just enough.
    uint32_t byteCount = sizeof bytes;
    std::vector<uint8_t> anyBytes;
    // The true argument lets the record hand over the values it owns instead of copying them.
    // Columns of length -1 go to destinations that manage their own storage, the others to fixed
    // buffers.
    ASSERT_EQ(GetDbCallResultRow(*record, 0, true,
                                 {DbDest::Of(&u16), DbDest::Of(&i32), DbDest::Text(fixed, 8), DbDest::Of(&any),
                                  DbDest::Of(&wide), DbDest::Of(&time), DbDest::Text(shortText, 40),
                                  DbDest::Bytes(bytes, &byteCount), DbDest::Of(&anyBytes)}),
              0);
    EXPECT_EQ(u16, 1);
    EXPECT_EQ(i32, -2);
    EXPECT_STREQ(fixed, "abc");
    EXPECT_STREQ(any.CStr(), "a\tb");
    EXPECT_EQ(std::u16string(wide.CStr()), u"\u00e9\u20ac");
    EXPECT_EQ(time, 133536855098700000LL);
    EXPECT_STREQ(shortText, "012345678901234567890123456789012345");
    EXPECT_EQ(byteCount, 2u);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 2);
    EXPECT_EQ(anyBytes, (std::vector<uint8_t>{1, 2, 3}));
    // Given up: a second copy finds the owned values gone.
    ASSERT_EQ(GetDbCallResultRow(*record, 0, false,
                                 {DbDest::Of(&u16), DbDest::Of(&i32), DbDest::Text(fixed, 8), DbDest::Of(&any),
                                  DbDest::Of(&wide), DbDest::Of(&time), DbDest::Text(shortText, 40),
                                  DbDest::Bytes(bytes, &byteCount), DbDest::Of(&anyBytes)}),
              0);
    EXPECT_TRUE(any.IsEmpty());
    EXPECT_TRUE(anyBytes.empty());
    // The record has one row, so index 1 is out of range. The next check passes one destination
    // for nine columns.
    EXPECT_EQ(GetDbCallResultRow(*record, 1, false, {}), kDbCallInvalidParameter);
    EXPECT_EQ(GetDbCallResultRow(*record, 0, false, {DbDest::Of(&u16)}), kDbCallInvalidParameter);
}

TEST(DbCallChannelTest, DetachFailsWaitingCallsAtOnce) {
    DbCallChannel channel;
    ScriptedDbGateway gateway(channel);
    PendingCall first;
    PendingCall second;
    StartList(channel, first);
    StartList(channel, second);
    // Index 1 is the second request, so both calls have been sent before the detach. Without this
    // wait a call could start afterwards and fail for lack of a transport instead.
    gateway.WaitForRequest(1);
    gateway.Detach();
    EXPECT_EQ(first.result.get(), kDbCallOffline);
    EXPECT_EQ(second.result.get(), kDbCallOffline);
    EXPECT_EQ(channel.WaitingCount(), 0u);
    // Attached again, calls work again.
    gateway.Attach();
    gateway.SetResponder([](const std::string& request) { return ScriptedDbGateway::WithId("-ID:{id}\n\n", request); });
    PendingCall third;
    StartList(channel, third);
    EXPECT_EQ(third.result.get(), 0);
}

TEST(DbCallChannelTest, AHeldAnswerTimesOutAfterSixtySecondsAndALateOneIsDropped) {
    FakeClock clock;
    DbCallChannel channel;
    ScriptedDbGateway gateway(channel);
    PendingCall call;
    StartList(channel, call);
    const std::string request = gateway.WaitForRequest(0);
    // The call must already be waiting on the clock. If time moved first, its deadline would be
    // counted from the later time and the advances below would not reach it.
    vesku::platform::WaitForClockWaiters(1);
    // One millisecond short of the limit the call must still be waiting; the final millisecond
    // ends it, so the limit itself counts as expired.
    clock.Advance(kDbCallTimeoutMs - 1);
    EXPECT_EQ(call.result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(channel.WaitingCount(), 1u);
    clock.Advance(1);
    EXPECT_EQ(call.result.get(), kDbCallTimedOut);
    EXPECT_EQ(call.record, nullptr);
    EXPECT_EQ(channel.WaitingCount(), 0u);
    // The answer carries the id of a call that has already returned. It must not write through
    // that call's output pointers, whose targets may be gone by then in a real caller.
    gateway.Deliver(ScriptedDbGateway::WithId("-ID:{id}\n-RETVAL:0\n-OUTPARAMS:1\n--9\n\n", request));
    EXPECT_EQ(call.outVersion, -1);
}

TEST(DbCallChannelTest, DestroyingTheChannelFailsWaitingCalls) {
    // A transport that takes the request and never answers.
    struct Silent : IClientSocket {
        std::promise<void> sent;
        uint32_t SendToGateway(const char*, uint32_t length) override {
            // Tells the test that the request reached the transport. A promise can be set once, so
            // this transport serves a single send.
            sent.set_value();
            return length;
        }
        bool ReadResultLine(TJUXStringA&) override { return false; }
    } silent;
    // Held by pointer so the test can destroy it midway. The transport is declared earlier and
    // therefore outlives it.
    auto channel = std::make_unique<DbCallChannel>();
    channel->SetTransport(&silent);
    PendingCall call;
    StartList(*channel, call);
    silent.sent.get_future().wait();
    // The call's thread is still inside ExecuteDbCall with this channel, so the destructor itself
    // has to end the wait.
    channel.reset();
    EXPECT_EQ(call.result.get(), kDbCallOffline);
}

TEST(DbCallChannelTest, ConcurrentCallsAnsweredOutOfOrderEachGetTheirOwn) {
    DbCallChannel channel;
    ScriptedDbGateway gateway(channel);
    constexpr int kCalls = 8;
    PendingCall calls[kCalls];
    for (int i = 0; i < kCalls; ++i) StartList(channel, calls[i], i);
    std::vector<std::string> requests;
    // Requests are stored in order of arrival, which need not match the order of calls, since each
    // call runs on its own thread.
    for (int i = 0; i < kCalls; ++i) requests.push_back(gateway.WaitForRequest(i));
    // One gateway thread delivers, newest call first, while the callers wait on theirs.
    std::thread deliverers[1];
    for (int half = 0; half < 1; ++half) {
        deliverers[half] = std::thread([&] {
            for (int i = kCalls - 1; i >= 0; --i) {
                const std::string& request = requests[i];
                // Each answer names the version its request carried.
                const std::string version =
                    request.substr(request.find("--") + 2, request.find("\n\n") - request.find("--") - 2);
                gateway.Deliver(ScriptedDbGateway::WithId(
                    "-ID:{id}\n-OUTPARAMS:1\n--" + version + "\n-RESULTSET:0,3,1\n--" + version + "\n--r\n--1\n\n",
                    request));
            }
        });
    }
    // The thread reads requests and gateway by reference, so it is joined before they can go away.
    for (std::thread& t : deliverers) t.join();
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_EQ(calls[i].result.get(), 0);
        // Each call sent its own index as the version, so an answer delivered to the wrong call
        // would show a different number here and in the row's id.
        EXPECT_EQ(calls[i].outVersion, i);
        EXPECT_EQ(RowsOf(*calls[i].record), (std::vector<Row>{{i, u"r", 1}}));
    }
}

}  // namespace
