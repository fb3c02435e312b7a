/*
 * Checks how CFSHTTPResponseStream routes an answer's bytes by the status of its query, and how
 * ParseJson reads the kept error text. No network is involved: a stub query supplies a fixed
 * status, Deliver feeds a body in small pieces, and the assertions look at the inner stream, the
 * error text and the parsed envelope. The tests that expect delivery to work call SetQuery before
 * the first write, because a write without a serving query fails.
 */
#include "webservice/response_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "webservice/json_text.h"
#include "webservice/memory_stream.h"
#include "webservice/test_doubles.h"

namespace {

// A query whose status the test sets; nothing else of it is used by the stream.
class StatusQuery : public CFSHttpFormQuery {
public:
    explicit StatusQuery(DWORD status) : m_status(status) {}
    DWORD Execute(const char*, CJUXStream*, CJUXStream*, uint64_t, const char*) override { return m_status; }
    bool Reset() override { return true; }
    bool AppendHeaders(const char*, int64_t) override { return true; }
    bool AppendSecretHeader(const char*, const TJUXSecureStringA&) override { return true; }
    void SetTimeout(DWORD) override {}
    DWORD GetTimeout() override { return 0; }
    DWORD GetStatus() override { return m_status; }
    DWORD GetLastErrorCode() override { return 0; }
    void AbortConnection() override {}

private:
    DWORD m_status;
};

// A writer that keeps what it is given and can be told to fail.
class RecordingWriter : public CFSMemoryStream {
public:
    bool Write(const void* buffer, DWORD size, DWORD* count) override {
        // The error is set before the refusal, so that a stream wrapped around this writer can
        // report the code through its own GetLastError; nothing is stored.
        if (failWith != 0) {
            SetError(failWith, nullptr, u"Write");
            return false;
        }
        return CFSMemoryStream::Write(buffer, size, count);
    }
    DWORD failWith = 0;
};

// Splits the body into writes of at most 3 bytes, so that a token such as "StatusCode" arrives cut
// across calls and has to be joined again; "oops" becomes writes of 3 and 1 bytes. A short count
// fails the delivery just as a refused write does, and an empty body makes no write and returns
// true.
bool Deliver(CFSHTTPResponseStream& stream, const std::string& body) {
    DWORD count = 0;
    for (size_t at = 0; at < body.size(); at += 3) {
        DWORD n = static_cast<DWORD>(std::min<size_t>(3, body.size() - at));
        if (!stream.Write(body.data() + at, n, &count) || count != n) return false;
    }
    return true;
}

TEST(FSResponseEnvelope, Table) {
    struct Row {
        const char* body;
        bool parsed;
        DWORD status;
        const char* data;
    };
    // 4294968357 is 2^32 + 1061, so its low 32 bits give 1061; -1 wraps to 0xFFFFFFFF, and 1061.7
    // loses its fraction. Rows without a usable StatusCode expect empty data even where "Data"
    // holds "t". The parsed column tells only whether the text was valid JSON: [1058] parses and
    // still leaves status 0.
    const Row rows[] = {
        {"{\"StatusCode\":1058,\"Data\":[\"text\"]}", true, 1058, "text"},
        {"{\"StatusCode\":1027,\"Data\":[\"quota\",\"more\"]}", true, 1027, "quota"},
        {"{\"StatusCode\":1058,\"Data\":{\"a\":\"text\"}}", true, 1058, ""},
        {"{\"StatusCode\":1058,\"Data\":\"text\"}", true, 1058, ""},
        {"{\"StatusCode\":1058,\"Data\":[]}", true, 1058, ""},
        {"{\"StatusCode\":1058,\"Data\":[5,\"x\"]}", true, 1058, ""},
        {"{\"StatusCode\":true,\"Data\":[\"t\"]}", true, 1, "t"},
        {"{\"StatusCode\":1061.7,\"Data\":[\"t\"]}", true, 1061, "t"},
        {"{\"StatusCode\":-1}", true, 0xFFFFFFFFu, ""},
        {"{\"StatusCode\":4294968357}", true, 1061, ""},  // low 32 bits
        {"{\"StatusCode\":1e300,\"Data\":[\"t\"]}", true, 0, ""},
        {"{\"StatusCode\":\"1058\",\"Data\":[\"t\"]}", true, 0, ""},  // a string ends the reading
        {"{\"Data\":[\"t\"]}", true, 0, ""},
        {"[1058]", true, 0, ""},
        {"not json", false, 0, ""},
        {"{\"StatusCode\":", false, 0, ""},
    };
    for (const Row& row : rows) {
        StatusQuery query(400);
        CFSHTTPResponseStream stream(nullptr);
        stream.SetQuery(&query);
        ASSERT_TRUE(Deliver(stream, row.body));
        // The stale values "old" and 77 show that ParseJson resets both outputs, also for the rows
        // whose parse fails.
        TJUXStringA data("old");
        DWORD status = 77;
        EXPECT_EQ(stream.ParseJson(data, &status), row.parsed) << row.body;
        EXPECT_EQ(status, row.status) << row.body;
        EXPECT_STREQ(data.CStr(), row.data) << row.body;
    }
}

TEST(FSResponseStream, A200BodyGoesToTheInnerStreamAndNeverToTheErrorText) {
    StatusQuery query(200);
    CFSMemoryStream inner;
    CFSHTTPResponseStream stream(&inner);
    stream.SetQuery(&query);
    ASSERT_TRUE(Deliver(stream, "{\"StatusCode\":5,\"Data\":[\"x\"]}"));
    EXPECT_TRUE(stream.ErrorText().IsEmpty());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(inner.Data()), inner.Length()),
              "{\"StatusCode\":5,\"Data\":[\"x\"]}");
    TJUXStringA data;
    DWORD status = 9;
    // A 200 answer leaves no error text, so the call returns before it touches status and the 9
    // stays.
    EXPECT_FALSE(stream.ParseJson(data, &status));
    EXPECT_EQ(status, 9u);
}

TEST(FSResponseStream, ANon200BodyNeverReachesTheInnerStream) {
    StatusQuery query(500);
    CFSMemoryStream inner;
    CFSHTTPResponseStream stream(&inner);
    stream.SetQuery(&query);
    ASSERT_TRUE(Deliver(stream, "oops"));
    EXPECT_EQ(inner.Length(), 0u);
    EXPECT_STREQ(stream.ErrorText().CStr(), "oops");
    EXPECT_TRUE(stream.IsNon200());
}

TEST(FSResponseStream, WritesFailWithoutAQueryOrWithoutAnInnerStreamFor200) {
    CFSHTTPResponseStream lonely(nullptr);
    DWORD count = 0;
    EXPECT_FALSE(lonely.Write("x", 1, &count));
    StatusQuery query(200);
    lonely.SetQuery(&query);
    // The query is now there, but its status is 200 and there is no inner stream to take the body.
    EXPECT_FALSE(lonely.Write("x", 1, &count));
    EXPECT_FALSE(lonely.Read(nullptr, 0, &count));
    EXPECT_FALSE(lonely.Flush());
    EXPECT_FALSE(lonely.Close());
}

TEST(FSResponseStream, AFailedInnerWriteStopsWithThatWritersError) {
    StatusQuery query(200);
    RecordingWriter writer;
    writer.failWith = JUX_E_DISK_FULL;
    CFSHTTPResponseStream stream(&writer);
    stream.SetQuery(&query);
    DWORD count = 0;
    EXPECT_FALSE(stream.Write("abc", 3, &count));
    // The response stream has no error of its own here, so the writer's code must show through.
    EXPECT_EQ(stream.GetLastError(), JUX_E_DISK_FULL);
}

TEST(FSResponseStream, ErrorTextKeepsTheFirst64KAndCountsTheRestAsWritten) {
    StatusQuery query(502);
    CFSHTTPResponseStream stream(nullptr);
    stream.SetQuery(&query);
    std::string block(40000, 'e');
    DWORD count = 0;
    ASSERT_TRUE(stream.Write(block.data(), static_cast<DWORD>(block.size()), &count));
    EXPECT_EQ(count, block.size());
    // 40000 bytes are already held, so 25536 of this block fill the text to 65536 and 14464 are
    // dropped, yet count still reports all 40000.
    ASSERT_TRUE(stream.Write(block.data(), static_cast<DWORD>(block.size()), &count));
    EXPECT_EQ(count, block.size());
    // The text is full before this write, so its single byte is dropped whole and still counted.
    ASSERT_TRUE(stream.Write("z", 1, &count));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(stream.ErrorText().GetLength(), static_cast<int32_t>(CFSHTTPResponseStream::kMaxErrorText));
}

}  // namespace
