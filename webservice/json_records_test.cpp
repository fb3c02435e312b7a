/*
 * Checks the records, member readers and date text against fixed texts. Write tests fill a record,
 * turn it into body text and compare that byte for byte; read tests parse JSON text and hand the
 * value to a reader or to FromJson, then look at the result and at what the target holds
 * afterwards. Most cases are table rows run in a loop, with the input streamed into the failure
 * message so that a broken row can be found. The hostile-input tests feed wrong kinds, non-objects
 * and deep nesting, and expect false instead of an exception.
 */
#include "webservice/json_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/capture_log.h"
#include "webservice/json_text.h"

namespace {

// A vector from {client id as the service writes it, counter} pairs, in the order given.
using Entries = std::vector<VersionVectorEntry>;
// The cast wraps a negative id modulo 2^64, so -2 is held as 18446744073709551614. Nothing is
// sorted or merged here: an expected list must already stand in the order the reader produces, by
// unsigned id, which puts -2 after 9.
Entries Vv(std::initializer_list<std::pair<int64_t, uint64_t>> pairs) {
    Entries entries;
    for (const auto& [client, counter] : pairs) entries.push_back({static_cast<uint64_t>(client), counter});
    return entries;
}

// Only for text that must parse. A refusal is recorded with EXPECT, so the test goes on with
// whatever value is left; tests of refused text call ParseJsonText themselves.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(ParseJsonText(text.data(), text.size(), value)) << text;
    return value;
}

// The copy takes its size from GetLength, not from a terminating zero, so a comparison covers the
// whole body including the newline at its end.
std::string Body(const IFSJsonSerializable& record) {
    Json::Value value;
    record.ToJson(value);
    TJUXStringA body = WriteJsonBody(value);
    return std::string(body.CStr(), static_cast<size_t>(body.GetLength()));
}

// The numbers are picked to expose narrowing: 4294967296 is 2^32 and would become 0 in 32 bits,
// 513 would become 1 in a byte, and Size is the largest unsigned 64-bit number. The path has
// letters outside ASCII so that the UTF-16 to UTF-8 conversion is exercised too.
TransactionWS SampleTransaction() {
    TransactionWS t;
    t.TransactionId = 4294967296ull;
    t.DBVersion = 7;
    t.Network.NetworkId = 12;
    t.Network.NetworkDBId = 3;
    t.Network.ShardDBId = 513;
    t.Operation = kTransactionOperationDelete;
    // Client -2 stands first although it is the larger unsigned id, which lets the golden body
    // show that writing keeps the order held.
    t.VersionVector = VersionVector(Vv({{-2, 5}, {9, 1}}));
    t.File.IsFile = true;
    t.File.LastModifiedDate = 129067776000000000ull;
    t.File.Size = 18446744073709551615ull;
    t.File.FullPath = TJUXStringW(u"Docs/\u00e9t\u00e9.txt");
    t.File.ContentHash = TJUXStringA("AB01");
    return t;
}

// ---- Golden bodies ----

TEST(JsonRecordBodies, EveryRecordWritesItsGoldenBody) {
    // Each field holds the maximum of its width, so a signed conversion on the way out would show
    // as -1, and an 8-bit field treated as a character would not print as 255.
    NetworkInfo network;
    network.NetworkId = 18446744073709551615ull;
    network.NetworkDBId = 255;
    network.ShardDBId = 65535;
    EXPECT_EQ(Body(network), "{\"NetworkDBId\":255,\"NetworkId\":18446744073709551615,\"ShardDBId\":65535}\n");

    // The two Network members left unset still appear as 0: default values are written, not
    // omitted.
    NetworkVersion version;
    version.Network.NetworkId = 1;
    version.LatestKnownTransactionId = 99;
    EXPECT_EQ(Body(version),
              "{\"LatestKnownTransactionId\":99,\"Network\":{\"NetworkDBId\":0,\"NetworkId\":1,\"ShardDBId\":0}}\n");

    // The date is (129067776000000000 - 116444736000000000) / 10000 = 1262304000000 ms. Client ids
    // go out signed, so the held 2^64-2 is written as -2. StatusCode is missing from the text
    // because it is only ever read.
    EXPECT_EQ(Body(SampleTransaction()),
              "{\"DBVersion\":7,\"File\":{\"ContentHash\":\"AB01\",\"FullPath\":\"Docs/\xc3\xa9t\xc3\xa9.txt\","
              "\"IsFile\":true,\"LastModifiedDate\":\"/Date(1262304000000)/\",\"Size\":18446744073709551615},"
              "\"Network\":{\"NetworkDBId\":3,\"NetworkId\":12,\"ShardDBId\":513},\"Operation\":3,"
              "\"TransactionId\":4294967296,\"VersionVector\":[{\"ClientId\":-2,\"Version\":5},"
              "{\"ClientId\":9,\"Version\":1}]}\n");

    // Neither ToJson touches the value, so it stays null and the body is the word null, not an
    // empty object.
    EXPECT_EQ(Body(JsonEmpty()), "null\n");
    EXPECT_EQ(Body(UploadFileHTTPAnswer()), "null\n");
}

// Pins the defaults a caller gets without setting anything: the operation is 1, and a vector
// without entries is written as null, not as []. The date of FILETIME 0 is -116444736000000000 /
// 10000 = -11644473600000 ms.
TEST(JsonRecordBodies, EmptyListIsNullAndFreshTransactionIsWrite) {
    TransactionWS fresh;
    // A FILETIME of 0 lies before 1970: its date text shows the documented unsigned wrap.
    EXPECT_EQ(Body(fresh),
              "{\"DBVersion\":0,\"File\":{\"ContentHash\":\"\",\"FullPath\":\"\",\"IsFile\":false,"
              "\"LastModifiedDate\":\"/Date(-11644473600000)/\",\"Size\":0},"
              "\"Network\":{\"NetworkDBId\":0,\"NetworkId\":0,\"ShardDBId\":0},\"Operation\":1,"
              "\"TransactionId\":0,\"VersionVector\":null}\n");
}

// The golden comparisons depend on this order. By byte value it is B (0x42), _ (0x5F), a (0x61), b
// (0x62), then 0xC3, which sorts last only when bytes are compared as unsigned.
TEST(JsonRecordBodies, MembersComeInAscendingByteOrderWhateverTheAssignmentOrder) {
    Json::Value value;
    value["b"] = 1;
    value["a"] = 2;
    value["_"] = 3;
    value["B"] = 4;
    value["\xc3\xa9"] = 5;  // a byte above 0x7F sorts last
    TJUXStringA body = WriteJsonBody(value);
    EXPECT_STREQ(body.CStr(), "{\"B\":4,\"_\":3,\"a\":2,\"b\":1,\"\xc3\xa9\":5}\n");
}

TEST(JsonRecordBodies, TextIsKeptAsUtf8AndEscapedOnlyWhereJsonRequires) {
    Json::Value value;
    value["t"] = "\xe2\x82\xac \"q\" \\ \n";
    EXPECT_STREQ(WriteJsonBody(value).CStr(), "{\"t\":\"\xe2\x82\xac \\\"q\\\" \\\\ \\n\"}\n");
}

// ---- Member readers ----

struct ReaderRow {
    const char* member;  // JSON text of the member's value; null: member absent
    bool ok;
    uint64_t value;  // as the unsigned reader gives it; the signed rows compare its bits
};

TEST(JsonReaders, UnsignedReaderTable) {
    // The edges sit where conversions go wrong. Doubles just below 2^64 are 2048 apart, so
    // 18446744073709549568 is the last real that fits. The range is checked before truncation:
    // -0.5 fails although cutting it would give 0, while 3.9 passes as 3.
    const ReaderRow rows[] = {
        {"0", true, 0},
        {"5", true, 5},
        {"4294967295", true, 4294967295ull},
        {"4294967296", true, 4294967296ull},
        {"18446744073709551615", true, 18446744073709551615ull},
        {"-1", false, 0},
        {"true", true, 1},
        {"false", true, 0},
        {"3.9", true, 3},
        {"0.0", true, 0},
        {"-0.5", false, 0},
        {"18446744073709549568.0", true, 18446744073709549568ull},  // the largest double below 2^64
        {"18446744073709551616.0", false, 0},                       // 2^64 as a real: out of range
        {"18446744073709551616", false, 0},                         // read as a real by the parser
        {"1e300", false, 0},
        {"null", true, 0},
        {"\"5\"", false, 0},
        {"[1]", false, 0},
        {"{}", false, 0},
        {nullptr, false, 0},
    };
    for (const ReaderRow& row : rows) {
        // The absent case still uses an object with another member, so the missing name is what
        // fails and not the kind of the value.
        Json::Value object =
            row.member == nullptr ? Parse("{\"other\":1}") : Parse(std::string("{\"n\":") + row.member + "}");
        // No row expects 77, so a failing row that ends with 0 proves the reader cleared the
        // target itself.
        uint64_t out = 77;
        EXPECT_EQ(ReadJsonUInt64Field(object, "n", &out), row.ok) << (row.member ? row.member : "absent");
        EXPECT_EQ(out, row.value) << (row.member ? row.member : "absent");
    }
}

TEST(JsonReaders, SignedReaderTable) {
    struct Row {
        const char* member;
        bool ok;
        int64_t value;
    };
    // Reals are cut toward zero, so -3.9 gives -3 and not -4. The lower bound is inclusive and the
    // upper one exclusive: -2^63 is accepted and 2^63 refused, both as an integer and as a real.
    // The next double below -2^63 is 2048 further down, hence the ...777856 row.
    const Row rows[] = {
        {"-1", true, -1},
        {"-9223372036854775808", true, INT64_MIN},
        {"4294967295", true, 4294967295ll},
        {"4294967296", true, 4294967296ll},  // ids beyond 32 bits are real ids
        {"9223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0},  // 2^63 does not fit
        {"18446744073709551615", false, 0},
        {"true", true, 1},
        {"-3.9", true, -3},
        {"-9223372036854775808.0", true, INT64_MIN},
        {"9223372036854775808.0", false, 0},   // 2^63 as a real: out of range
        {"-9223372036854777856.0", false, 0},  // the first double below -2^63
        {"null", true, 0},
        {"\"1\"", false, 0},
        {"{\"a\":1}", false, 0},
    };
    for (const Row& row : rows) {
        Json::Value object = Parse(std::string("{\"n\":") + row.member + "}");
        int64_t out = 77;
        EXPECT_EQ(ReadJsonInt64Field(object, "n", &out), row.ok) << row.member;
        EXPECT_EQ(out, row.value) << row.member;
    }
}

TEST(JsonReaders, ReadersOfANonObjectFailWithoutThrowing) {
    // JsonCpp throws when a member is looked up in an array, number, string or boolean, so the
    // readers have to test the kind first. The targets are cleared even on this early failure: 9
    // becomes 0 and the key is emptied.
    for (const char* text : {"null", "[1,2]", "3", "\"s\"", "true"}) {
        Json::Value value = Parse(text);
        uint64_t u = 9;
        int64_t s = 9;
        TJUXSecureStringA key("x");
        EXPECT_FALSE(ReadJsonUInt64Field(value, "n", &u)) << text;
        EXPECT_FALSE(ReadJsonInt64Field(value, "n", &s)) << text;
        EXPECT_FALSE(ReadJsonDataKey(value, key)) << text;
        EXPECT_EQ(u, 0u);
        EXPECT_EQ(s, 0);
        EXPECT_TRUE(key.IsEmpty());
    }
}

TEST(JsonReaders, DataKeyTable) {
    struct Row {
        const char* body;
        bool ok;
        const char* key;
    };
    const Row rows[] = {
        {"{\"DataKey\":\"k3y\"}", true, "k3y"},
        {"{\"DataKey\":null}", true, ""},
        {"{\"DataKey\":5}", false, ""},
        {"{\"Other\":\"k\"}", false, ""},
    };
    for (const Row& row : rows) {
        // Starting from an old key shows that a failed read cannot leave the previous secret in
        // place. A null member and a failure both end with an empty key, so only the return value
        // tells them apart.
        TJUXSecureStringA key("old");
        EXPECT_EQ(ReadJsonDataKey(Parse(row.body), key), row.ok) << row.body;
        EXPECT_STREQ(key.CStr(), row.key) << row.body;
    }
}

// ---- Records read back ----

TEST(JsonRecordReads, TransactionRoundTripsThroughItsBody) {
    TransactionWS written = SampleTransaction();
    // The sample's own vector has -2 first and would come back reordered; this one already has the
    // order the reader gives, so written and read entries can be compared directly.
    written.VersionVector =
        VersionVector(Vv({{9, 1}, {-2, 5}}));  // read back sorted by unsigned client id: 9 before -2
    TransactionWS read;
    // ASSERT, because the checks below mean nothing on a transaction that was not read.
    ASSERT_TRUE(read.FromJson(Parse(Body(written))));
    EXPECT_EQ(read.TransactionId, 4294967296ull);
    EXPECT_EQ(read.DBVersion, 7u);
    EXPECT_EQ(read.Network.NetworkId, 12u);
    EXPECT_EQ(read.Network.ShardDBId, 513);
    EXPECT_EQ(read.Operation, kTransactionOperationDelete);
    EXPECT_EQ(read.VersionVector.entries(), Vv({{9, 1}, {-2, 5}}));
    EXPECT_TRUE(read.File.IsFile);
    EXPECT_EQ(read.File.LastModifiedDate, 129067776000000000ull);
    EXPECT_EQ(read.File.Size, 18446744073709551615ull);
    EXPECT_EQ(std::u16string(read.File.FullPath.CStr()), u"Docs/\u00e9t\u00e9.txt");
    EXPECT_STREQ(read.File.ContentHash.CStr(), "AB01");
    // The body carries no StatusCode; the read accepts that and the field stays 0.
    EXPECT_EQ(read.StatusCode, 0u);
}

// The arguments are spliced in as raw JSON: a text value needs its own quotes, and `extra` must
// begin with a comma. NetworkDBId 300 and ShardDBId 65537 are deliberately too wide for their
// fields, so reads of this body also show the cut to 300 - 256 = 44 and 65537 - 65536 = 1.
std::string TransactionBody(const std::string& operation, const std::string& vector, const std::string& extra = "") {
    return "{\"TransactionId\":1,\"DBVersion\":2,\"Network\":{\"NetworkId\":3,\"NetworkDBId\":300,"
           "\"ShardDBId\":65537},\"Operation\":" +
           operation + ",\"VersionVector\":" + vector +
           ",\"File\":{\"IsFile\":false,\"LastModifiedDate\":\"/Date(0)/\",\"Size\":0,\"FullPath\":\"\","
           "\"ContentHash\":\"\"}" +
           extra + "}";
}

TEST(JsonRecordReads, TransactionEdgeTable) {
    struct Row {
        std::string body;
        bool ok;
        int32_t operation;
        Entries vector;
        uint32_t status;
    };
    // Operation 2^32 does not fit 32 signed bits and reads as 0, while -1 fails the whole read.
    // The entry with counter 0 is dropped, leaving only client 3. Client id 2^32 must keep its
    // full width. StatusCode 4294967298 is 2^32 + 2, so its low 32 bits are 2; the member may be
    // absent, but a present one of the wrong kind fails the read.
    const Row rows[] = {
        {TransactionBody("1", "null"), true, 1, {}, 0},
        {TransactionBody("3", "[]"), true, 3, {}, 0},
        // An operation this client does not know stays recognisable instead of turning into a write.
        {TransactionBody("2", "null"), true, 2, {}, 0},
        {TransactionBody("4294967296", "null"), true, 0, {}, 0},
        {TransactionBody("1", "[{\"ClientId\":5,\"Version\":0},{\"ClientId\":3,\"Version\":2}]"), true, 1, Vv({{3, 2}}),
         0},
        {TransactionBody("1", "[{\"ClientId\":4294967296,\"Version\":1}]"), true, 1, Vv({{4294967296ll, 1}}), 0},
        {TransactionBody("1", "[{\"ClientId\":\"5\",\"Version\":1}]"), false, 1, {}, 0},
        {TransactionBody("1", "[5]"), false, 1, {}, 0},
        {TransactionBody("1", "{}"), false, 1, {}, 0},
        {TransactionBody("1", "null", ",\"StatusCode\":4294967298"), true, 1, {}, 2},
        {TransactionBody("1", "null", ",\"StatusCode\":\"x\""), false, 1, {}, 0},
        {TransactionBody("-1", "null"), false, 1, {}, 0},
    };
    for (const Row& row : rows) {
        TransactionWS t;
        EXPECT_EQ(t.FromJson(Parse(row.body)), row.ok) << row.body;
        // A failed read may leave fields partly filled, so the remaining columns of a failing row
        // are fillers and are not compared.
        if (!row.ok) continue;
        EXPECT_EQ(t.Operation, row.operation) << row.body;
        EXPECT_EQ(t.VersionVector.entries(), row.vector) << row.body;
        EXPECT_EQ(t.StatusCode, row.status) << row.body;
        EXPECT_EQ(t.Network.NetworkDBId, 44) << row.body;  // 300, low 8 bits
        EXPECT_EQ(t.Network.ShardDBId, 1) << row.body;     // 65537, low 16 bits
        EXPECT_EQ(t.File.LastModifiedDate, kJsonDateEpochFileTime);
    }
}

TEST(JsonRecordReads, AClientNamedTwiceKeepsItsHighestCounterWithAWarning) {
    // Has to exist before the first read, whose warning it must catch.
    vesku::test::CaptureLog log;
    TransactionWS t;
    // Client 3 comes with counters 1, 5 and 4, so keeping the first or the last entry would give
    // the wrong answer. Its two extra entries still produce a single warning. Client 7's second
    // entry has counter 0 and is left out, so it does not count as a duplicate.
    ASSERT_TRUE(t.FromJson(Parse(
        TransactionBody("1",
                        "[{\"ClientId\":3,\"Version\":1},{\"ClientId\":7,\"Version\":2},{\"ClientId\":3,\"Version\":5},"
                        "{\"ClientId\":3,\"Version\":4},{\"ClientId\":7,\"Version\":0}]"))));
    EXPECT_EQ(t.VersionVector.entries(), Vv({{3, 5}, {7, 2}}));
    // One vector per client: the duplicate no longer makes equal vectors look like a conflict.
    EXPECT_EQ(VersionVector::compare(t.VersionVector, VersionVector(Vv({{3, 5}, {7, 2}}))), VersionVector::kEqual);
    std::vector<std::string> warnings;
    for (const auto& line : log.Captured()) {
        if (line.level == JUX_LOG_WARNING) warnings.push_back(line.message);
    }
    ASSERT_EQ(warnings.size(), 1u);
    // Share 3 is the NetworkId inside the transaction itself. The space at the end of the searched
    // text keeps a number such as 30 from matching.
    EXPECT_NE(warnings[0].find("share 3 "), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("client 3 "), std::string::npos) << warnings[0];

    UploadFileHTTPAnswer answer;
    // The upload answer does not name its share, so the caller sets ShareId before FromJson;
    // otherwise the warning would name share 0. The warning shows the client id signed, as -2,
    // although it is held as 2^64-2.
    answer.ShareId = 42;
    ASSERT_TRUE(
        answer.FromJson(Parse("{\"StatusCode\":0,\"Data\":[{\"ClientId\":-2,\"Version\":1},"
                              "{\"ClientId\":-2,\"Version\":9}]}")));
    EXPECT_EQ(answer.VersionVector.entries(), Vv({{-2, 9}}));
    EXPECT_NE(log.Captured().back().message.find("share 42 names client -2"), std::string::npos);
}

TEST(JsonRecordReads, UnknownOperationIsNotAKnownOne) {
    TransactionWS t;
    // Reading an unknown operation succeeds; rejecting it is left to whoever asks
    // IsKnownOperation. The second read reuses the record and replaces the operation.
    ASSERT_TRUE(t.FromJson(Parse(TransactionBody("2", "null"))));
    EXPECT_FALSE(t.IsKnownOperation());
    ASSERT_TRUE(t.FromJson(Parse(TransactionBody("3", "null"))));
    EXPECT_TRUE(t.IsKnownOperation());
}

TEST(JsonRecordReads, MissingMemberChangesNothing) {
    // ContentHash is the missing member, the last of the five. Size staying 5 and IsFile staying
    // false show that presence of all members is checked before the first one is stored.
    FileWS file;
    file.Size = 5;
    EXPECT_FALSE(
        file.FromJson(Parse("{\"IsFile\":true,\"LastModifiedDate\":\"/Date(1)/\",\"Size\":9,\"FullPath\":\"a\"}")));
    EXPECT_EQ(file.Size, 5u);
    EXPECT_FALSE(file.IsFile);

    // VersionVector is missing here. The empty Network and File would fail as well, but DBVersion
    // keeping 8 shows that the read gave up before storing anything.
    TransactionWS t;
    t.DBVersion = 8;
    EXPECT_FALSE(t.FromJson(Parse("{\"TransactionId\":1,\"DBVersion\":2,\"Network\":{},\"Operation\":1,\"File\":{}}")));
    EXPECT_EQ(t.DBVersion, 8u);
}

TEST(JsonRecordReads, NetworkInfoStopsAtTheFirstFailure) {
    // Unlike the presence check of a file or transaction, a failure here leaves a mixture: the new
    // NetworkId 5 beside the old ShardDBId 7.
    NetworkInfo n;
    n.ShardDBId = 7;
    EXPECT_FALSE(n.FromJson(Parse("{\"NetworkId\":5,\"NetworkDBId\":\"x\",\"ShardDBId\":1}")));
    EXPECT_EQ(n.NetworkId, 5u);
    EXPECT_EQ(n.ShardDBId, 7);
    // The field that fails does not keep its old value: the number reader clears it first, so 9
    // becomes 0. After a false result the record's contents must not be relied on.
    NetworkInfo m;
    m.NetworkId = 9;
    EXPECT_FALSE(m.FromJson(Parse("{\"NetworkId\":-5,\"NetworkDBId\":1,\"ShardDBId\":1}")));
    EXPECT_EQ(m.NetworkId, 0u);
}

TEST(JsonRecordReads, UploadAnswerTable) {
    struct Row {
        const char* body;
        bool ok;
        uint32_t status;
        Entries vector;
    };
    // StatusCode is required, while Data may be null or absent, both giving an empty vector, as an
    // answer with a failure status may carry none. Data that is present but neither null nor an
    // array fails the read.
    const Row rows[] = {
        {"{\"StatusCode\":0,\"Data\":[{\"ClientId\":7,\"Version\":3},{\"ClientId\":2,\"Version\":1}]}", true, 0,
         Vv({{2, 1}, {7, 3}})},
        {"{\"StatusCode\":0,\"Data\":null}", true, 0, {}},
        {"{\"StatusCode\":1058}", true, 1058, {}},
        {"{\"StatusCode\":0,\"Data\":\"text\"}", false, 0, {}},
        {"{\"Data\":[]}", false, 0, {}},
        {"[]", false, 0, {}},
    };
    for (const Row& row : rows) {
        UploadFileHTTPAnswer answer;
        EXPECT_EQ(answer.FromJson(Parse(row.body)), row.ok) << row.body;
        if (!row.ok) continue;
        EXPECT_EQ(answer.StatusCode, row.status) << row.body;
        EXPECT_EQ(answer.VersionVector.entries(), row.vector) << row.body;
    }
}

// ---- Hostile answers: false, never a throw ----

TEST(JsonRecordReads, WrongKindOfEveryMemberFails) {
    // Starts from a body that reads successfully, so a failure below comes from the one member
    // replaced.
    const std::string good = TransactionBody("1", "null");
    const char* members[] = {"TransactionId", "DBVersion", "Network",     "Operation",        "VersionVector",
                             "File",          "IsFile",    "Size",        "LastModifiedDate", "FullPath",
                             "ContentHash",   "NetworkId", "NetworkDBId", "ShardDBId"};
    // -1 and 1.5e300 are numbers and so pass a mere check of kind; they fail on range. The empty
    // object fails for Network and File because their members are missing.
    const char* wrongKinds[] = {"\"s\"", "[]", "{}", "-1", "1.5e300"};
    for (const char* member : members) {
        for (const char* wrong : wrongKinds) {
            Json::Value value = Parse(good);
            // Finds the object that owns the member: the transaction itself, else File, else
            // Network. The good body has both sub-objects, so the lookups do not create new ones.
            Json::Value* holder = &value;
            if (!value.isMember(member)) {
                holder = value["File"].isMember(member) ? &value["File"] : &value["Network"];
            }
            (*holder)[member] = Parse(wrong);
            TransactionWS t;
            // Preset to true so that an exception, which skips the assignment, also trips the
            // check for false below.
            bool ok = true;
            EXPECT_NO_THROW(ok = t.FromJson(value));
            // A few wrong kinds are acceptable for some members: an empty array is an empty vector.
            std::string name = member;
            // Any text is accepted for these three. The date reader does not check the form, so
            // "s", too short to hold digits, simply reads as the epoch.
            bool stringMember = name == "LastModifiedDate" || name == "FullPath" || name == "ContentHash";
            bool acceptable = (name == "VersionVector" && std::string(wrong) == "[]") ||
                              (stringMember && std::string(wrong) == "\"s\"");
            if (!acceptable) {
                EXPECT_FALSE(ok) << member << " = " << wrong;
            }
        }
    }
}

TEST(JsonRecordReads, NonObjectsAndNonJsonFailEveryRecord) {
    // Depth 10000 is tried with arrays and with objects, since either kind can nest.
    std::string deep(10000, '[');
    deep += std::string(10000, ']');
    std::string deepObject;
    for (int i = 0; i < 10000; ++i) deepObject += "{\"a\":";
    deepObject += "1" + std::string(10000, '}');
    const std::string texts[] = {"", "not json", "[1,2,3]", "\"text\"", "42", "null", deep, deepObject, "{\"a\":"};
    for (const std::string& text : texts) {
        Json::Value value;
        // The records are read whatever the parse answered: a refused text leaves null, and a
        // caller that passes this on must still get false. The texts that do parse supply an
        // array, a string, a number and a null.
        bool parsed = true;
        EXPECT_NO_THROW(parsed = ParseJsonText(text.data(), text.size(), value));
        if (!parsed) {
            EXPECT_TRUE(value.isNull());
        }
        NetworkInfo n;
        NetworkVersion v;
        FileWS f;
        TransactionWS t;
        UploadFileHTTPAnswer u;
        // Only the first 20 characters go into the message, because the nested texts run to 20000
        // characters and more.
        EXPECT_FALSE(n.FromJson(value)) << text.substr(0, 20);
        EXPECT_FALSE(v.FromJson(value)) << text.substr(0, 20);
        EXPECT_FALSE(f.FromJson(value)) << text.substr(0, 20);
        EXPECT_FALSE(t.FromJson(value)) << text.substr(0, 20);
        EXPECT_FALSE(u.FromJson(value)) << text.substr(0, 20);
        // A record without members needs nothing, so it accepts even null and arrays.
        EXPECT_TRUE(JsonEmpty().FromJson(value));
    }
}

TEST(JsonRecordReads, DeepNestingIsARefusedParse) {
    // JsonCpp's reader recurses once per level, so without a limit the input would decide how much
    // stack is used. The limit must lie between the two depths tried here: 10000 is refused and
    // 100 accepted.
    std::string deep(10000, '[');
    deep += std::string(10000, ']');
    Json::Value value;
    EXPECT_FALSE(ParseJsonText(deep.data(), deep.size(), value));
    EXPECT_TRUE(value.isNull());
    std::string shallow(100, '[');
    shallow += std::string(100, ']');
    EXPECT_TRUE(ParseJsonText(shallow.data(), shallow.size(), value));
}

TEST(JsonRecordReads, NetworkVersionNeedsItsNetwork) {
    // 4294967297 is 2^32 + 1 and would come back as 1 if the id passed through 32 bits. A null
    // Network fails the read, although a null number member would read as 0.
    NetworkVersion v;
    EXPECT_TRUE(
        v.FromJson(Parse("{\"Network\":{\"NetworkId\":4294967297,\"NetworkDBId\":1,\"ShardDBId\":2},"
                         "\"LatestKnownTransactionId\":9}")));
    EXPECT_EQ(v.Network.NetworkId, 4294967297ull);
    EXPECT_EQ(v.LatestKnownTransactionId, 9u);
    EXPECT_FALSE(NetworkVersion().FromJson(Parse("{\"LatestKnownTransactionId\":9}")));
    EXPECT_FALSE(NetworkVersion().FromJson(Parse("{\"Network\":null,\"LatestKnownTransactionId\":9}")));
}

TEST(JsonRecordReads, FileIsFileMustBeABoolean) {
    // The conversion works one way only: the number readers take true as 1, but a boolean member
    // does not take 1 as true.
    FileWS f;
    EXPECT_FALSE(f.FromJson(
        Parse("{\"IsFile\":1,\"LastModifiedDate\":\"/Date(0)/\",\"Size\":0,\"FullPath\":\"\",\"ContentHash\":\"\"}")));
}

// ---- Dates ----

TEST(JsonDates, FormatTable) {
    struct Row {
        uint64_t fileTime;
        const char* text;
    };
    // One millisecond is 10000 units. The difference to the epoch has to be signed before it is
    // divided: 9999 units before 1970 give 0, where rounding down would give -1, and an unsigned
    // difference would give a huge positive number.
    const Row rows[] = {
        {kJsonDateEpochFileTime, "/Date(0)/"},
        {129067776000000000ull, "/Date(1262304000000)/"},
        {129067776000009999ull, "/Date(1262304000000)/"},  // the rest below a millisecond is dropped
        {kJsonDateEpochFileTime + 12345ull * 10000, "/Date(12345)/"},
        // Before 1970 the milliseconds are negative, truncated toward zero.
        {kJsonDateEpochFileTime - 10000, "/Date(-1)/"},
        {kJsonDateEpochFileTime - 9999, "/Date(0)/"},
        {kJsonDateEpochFileTime - 31536000000ull * 10000, "/Date(-31536000000)/"},  // 1969-01-01
        {0, "/Date(-11644473600000)/"},
    };
    for (const Row& row : rows) EXPECT_STREQ(FormatJsonDate(row.fileTime).CStr(), row.text) << row.fileTime;
}

TEST(JsonDates, ParseTable) {
    struct Row {
        const char* text;
        uint64_t fileTime;
    };
    // Eight characters are taken off in total, so "1234567", "/Date(" and the empty text leave no
    // digits and must not make the length wrap. A zone such as +0100 ends the digits and has no
    // effect. In the last row the product 18446744073709550000 still fits 64 bits, but adding the
    // epoch wraps to 116444735999998384; the expected value is computed with the same wrap.
    const Row rows[] = {
        {"/Date(1262304000000)/", 129067776000000000ull},
        {"/Date(1262304000000+0100)/", 129067776000000000ull},
        {"/Date( \t1262304000000)/", 129067776000000000ull},
        {"/Date(+5)/", kJsonDateEpochFileTime + 50000},
        {"/Date(-1)/", kJsonDateEpochFileTime - 10000},
        {"/Date()/", kJsonDateEpochFileTime},
        {"/Date(", kJsonDateEpochFileTime},
        {"", kJsonDateEpochFileTime},
        {"1234567", kJsonDateEpochFileTime},
        {"XXXXXX42YY", kJsonDateEpochFileTime + 420000},  // prefix and suffix are not checked
        {"/Date(abc)/", kJsonDateEpochFileTime},
        // No overflow check: the digits wrap modulo 2^64.
        {"/Date(18446744073709551616)/", kJsonDateEpochFileTime},
        {"/Date(1844674407370955)/", kJsonDateEpochFileTime + 1844674407370955ull * 10000},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(JUXParseJsonDate(row.text, std::string(row.text).size()), row.fileTime) << row.text;
    }
}

TEST(JsonDates, WholeMillisecondsRoundTripBeforeAndAfter1970) {
    for (int64_t ms : {0ll, 1ll, -1ll, -31536000000ll, -11644473600000ll, 1262304000000ll, 253402300799999ll}) {
        // The product is formed signed and only then cast, so adding it modulo 2^64 subtracts for
        // times before 1970: -1 gives the epoch minus 10000, and -11644473600000 gives exactly 0.
        // The largest value times 10000 is about 2.5 x 10^18, which fits a signed 64-bit number.
        // Only whole milliseconds survive the round trip, since formatting drops the rest.
        uint64_t fileTime = kJsonDateEpochFileTime + static_cast<uint64_t>(ms * 10000);
        TJUXStringA text = FormatJsonDate(fileTime);
        EXPECT_EQ(JUXParseJsonDate(text.CStr(), static_cast<size_t>(text.GetLength())), fileTime) << ms;
        EXPECT_EQ(JsonDateMilliseconds(fileTime), ms);
    }
}

}  // namespace
