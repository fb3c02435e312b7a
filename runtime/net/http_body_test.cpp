/*
 * Tests the body readers and the string writer against an in-memory connection that hands out its
 * data in small pieces. ReadChunked drives a chunked reader to its end or first failure and
 * returns the body, the bytes left on the connection and the first logged message. The chunked
 * table runs through it once per piece size, so framing may be split at any byte. The other tests
 * check the fixed length, a truncation and the writer's limit directly.
 */
#include "runtime/net/http_body.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "runtime/system/error.h"
#include "tests/support/capture_log.h"

namespace {

using vesku::test::CaptureLog;

// Delivers a text at most `piece` bytes per read or peek, as a connection would deliver it in segments
// split anywhere; then the end of stream.
class TrickleStream : public CJUXStream {
public:
    TrickleStream(std::string data, size_t piece) : m_data(std::move(data)), m_piece(piece) {}

    bool Read(void* buffer, DWORD size, DWORD* count) override { return Take(buffer, size, count, true); }
    bool Peek(void* buffer, DWORD size, DWORD* count) override { return Take(buffer, size, count, false); }
    bool Write(const void*, DWORD, DWORD* count) override {
        *count = 0;
        // The readers under test only read, so a write is answered with a failure.
        return false;
    }
    bool Available() override { return true; }
    bool WaitAvailable(DWORD) override { return true; }
    bool Shutdown() override { return true; }
    bool Close() override { return true; }
    bool Abort(const WCHAR*) override {
        m_aborted = true;
        return true;
    }
    std::string Rest() const { return m_data.substr(m_at); }

private:
    // Shared by Read and Peek, which differ only in whether m_at moves. The amount is the smallest
    // of the caller's size, the piece and what is left, so at the end of the data the count is 0
    // and the result still true, which the readers take as the end of the stream.
    bool Take(void* buffer, DWORD size, DWORD* count, bool consume) {
        const size_t n = std::min({static_cast<size_t>(size), m_piece, m_data.size() - m_at});
        std::memcpy(buffer, m_data.data() + m_at, n);
        if (consume) m_at += n;
        *count = static_cast<DWORD>(n);
        return !m_aborted;
    }

    std::string m_data;
    size_t m_piece;
    size_t m_at = 0;
    bool m_aborted = false;
};

// What one run of the chunked reader left behind; body holds the data delivered before a failure
// as well.
struct Outcome {
    bool ok = true;
    std::string body;
    std::string rest;       // what the reader left on the connection
    std::string errorLine;  // the one error line, if any
};

Outcome ReadChunked(const std::string& wire, size_t piece) {
    CaptureLog log;
    TrickleStream connection(wire, piece);
    CJUXLineReader lines(&connection, false);
    // Data reads go to the connection directly and bypass the line reader. The cases therefore
    // hold only if reading a line takes nothing beyond that line's end.
    CJUXHTTPStream_Chunked reader(&connection, &lines);
    Outcome outcome;
    char buffer[7];  // smaller than most chunks, so one chunk takes several reads
    for (;;) {
        DWORD count = 0;
        if (!reader.Read(buffer, sizeof buffer, &count)) {
            outcome.ok = false;
            break;
        }
        if (count == 0) break;
        outcome.body.append(buffer, count);
    }
    outcome.rest = connection.Rest();
    const auto messages = log.Messages();
    // Left empty when nothing was captured, which is what the successful cases expect.
    if (!messages.empty()) outcome.errorLine = messages.front();
    if (!outcome.ok) {
        EXPECT_EQ(JUX_E_UNEXPECTED, lines.GetLastError());
    }
    return outcome;
}

// Lines(2) gives "X-Trailer-0: v" and "X-Trailer-1: v", each with CR LF. The empty line that ends
// a trailer is not included, so the cases add it themselves.
std::string Lines(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += "X-Trailer-" + std::to_string(i) + ": v\r\n";
    return lines;
}

TEST(HttpBody, ChunkedBodiesSplitAtEveryByteBoundary) {
    struct Case {
        const char* name;
        std::string wire;
        bool ok;
        std::string body;   // when ok
        std::string error;  // when not
    };
    // The numbers in the messages follow from the input: "XY" in place of CR LF shows as hex 58
    // 59, and a chunk of 5 that stops after "hel" lacks 5 - 3 = 2 bytes. The 49 and 50 line cases
    // stand on both sides of kJUXHTTPMaxHeaderLines.
    const Case cases[] = {
        {"plain", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", true, "hello world", ""},
        {"extension", "5;name=value\r\nhello\r\n0;last\r\n\r\n", true, "hello", ""},
        {"upper-case digits", "A\r\n0123456789\r\n0\r\n\r\n", true, "0123456789", ""},
        {"sixteen digits", "0000000000000003\r\nabc\r\n0\r\n\r\n", true, "abc", ""},
        {"trailers", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", true, "abc", ""},
        {"49 trailer lines", "1\r\na\r\n0\r\n" + Lines(49) + "\r\n", true, "a", ""},
        {"50 trailer lines", "1\r\na\r\n0\r\n" + Lines(50) + "\r\n", false, "", "Too many response trailer lines."},
        {"bad terminator", "3\r\nabcXY0\r\n\r\n", false, "", "Invalid chunk terminator (not CR/LF): 58 59."},
        {"truncated chunk", "5\r\nhel", false, "", "Truncated chunk (2 more bytes expected)."},
        {"truncated before the last chunk", "3\r\nabc\r\n", false, "", "Truncated chunked response data."},
        {"blank and text after the digits", "5 x\r\nhello\r\n0\r\n\r\n", false, "", "Invalid chunk header: \"5 x\"."},
        {"no digits", "\r\nhello\r\n0\r\n\r\n", false, "", "Invalid chunk header: \"\"."},
        {"seventeen digits", "00000000000000003\r\nabc\r\n0\r\n\r\n", false, "",
         "Invalid chunk header: \"00000000000000003\"."},
        {"all ones", "ffffffffffffffff\r\nabc\r\n0\r\n\r\n", false, "", "Invalid chunk header: \"ffffffffffffffff\"."},
    };
    for (const Case& c : cases) {
        // With pieces of 1, each CR LF and each digit arrives alone; with the largest piece the
        // framing can arrive in one go.
        for (size_t piece = 1; piece <= c.wire.size(); ++piece) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            // "NEXT" plays the start of a following response. It is added only where the body
            // completes, because after a failure the position on the connection is not checked.
            const Outcome outcome = ReadChunked(c.wire + (c.ok ? "NEXT" : ""), piece);
            ASSERT_EQ(c.ok, outcome.ok) << outcome.errorLine;
            if (c.ok) {
                EXPECT_EQ(c.body, outcome.body);
                EXPECT_EQ("NEXT", outcome.rest) << "the next answer stays on the connection";
                EXPECT_EQ("", outcome.errorLine);
            } else {
                // The body is not compared here, since whole chunks may have been delivered before
                // the error.
                EXPECT_EQ(c.error, outcome.errorLine);
            }
        }
    }
}

TEST(HttpBody, AFixedBodyStopsAtItsLengthAndReportsATruncation) {
    for (size_t piece = 1; piece <= 11; ++piece) {
        SCOPED_TRACE(piece);
        TrickleStream connection("hello world", piece);
        CJUXLineReader owner(&connection, false);
        CJUXHTTPStream_Fixed reader(&connection, 5, &owner);
        std::string body;
        // The buffer is larger than all of the data, so only the reader's own limit can stop it
        // after "hello".
        char buffer[16];
        DWORD count = 0;
        while (reader.Read(buffer, sizeof buffer, &count) && count > 0) body.append(buffer, count);
        EXPECT_EQ("hello", body);
        EXPECT_EQ(" world", connection.Rest());
    }
    CaptureLog log;
    TrickleStream connection("hello", 2);
    CJUXLineReader owner(&connection, false);
    // Twelve bytes are promised and five exist, so 12 - 5 = 7 are reported missing.
    CJUXHTTPStream_Fixed reader(&connection, 12, &owner);
    char buffer[16];
    DWORD count = 0;
    while (reader.Read(buffer, sizeof buffer, &count) && count > 0) {
    }
    EXPECT_EQ(JUX_E_UNEXPECTED, owner.GetLastError());
    // ElementsAre with one entry also requires that the failure is logged exactly once.
    EXPECT_THAT(log.Messages(), testing::ElementsAre("Truncated response data (7 more bytes expected)."));
}

TEST(HttpBody, TheStringWriterKeepsWhatFitsAndFailsOnTheRest) {
    TJUXStringA text;
    CJUXStringWriterStream writer(&text, 8);
    DWORD count = 0;
    EXPECT_TRUE(writer.Write("12345", 5, &count));
    EXPECT_EQ(5u, count);
    EXPECT_TRUE(writer.Write("678", 3, &count)) << "exactly the limit fits";
    CaptureLog log;
    EXPECT_FALSE(writer.Write("9", 1, &count));
    // 5 + 3 bytes have filled the limit of 8, so the ninth byte finds no room and the text stays
    // as it was.
    EXPECT_EQ(0u, count);
    EXPECT_STREQ("12345678", text.CStr());
    EXPECT_EQ(JUX_E_BUFFER_TOO_SMALL, writer.GetLastError());

    TJUXStringA partial;
    CJUXStringWriterStream small(&partial, 4);
    EXPECT_FALSE(small.Write("abcdef", 6, &count));
    // The count tells how much of a refused write was kept: four of the six bytes.
    EXPECT_EQ(4u, count);
    EXPECT_STREQ("abcd", partial.CStr());
}

}  // namespace
