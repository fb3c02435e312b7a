/*
 * Drives CJUXPlainHTTPQuery over real loopback connections against a server that plays a prepared
 * script, and checks both sides: what arrives on the wire, and what the query reports as status,
 * body, error and log. A test lays out the script first, then runs the query, then calls WaitDone,
 * so that a mismatch on the server's side is noticed too. Hold and Release pin the script at a
 * named point where the order of events between the two sides matters. Tests that expect the query
 * to drop a connection by its own decision switch keepAlive on, because without it the connection
 * is closed after the answer anyway. Small stream and proxy doubles at the edges slow down,
 * redirect or record the traffic.
 */
#include "runtime/net/http_query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/last_error.h"
#include "runtime/net/proxy/inet_proxy.h"
#include "runtime/net/tcp_socket.h"
#include "runtime/system/error.h"
#include "tests/support/capture_log.h"
#include "tests/support/scripted_server.h"
#include "tests/support/socket_doubles.h"

namespace {

using testing::Contains;
using testing::HasSubstr;
using vesku::test::CaptureLog;
using vesku::test::ScriptedServer;

// The head the query sends, in its fixed order, after the caller's own lines.
std::string Head(const std::string& requestLine, const std::string& callerLines = "", bool keepAlive = false,
                 const std::string& bodyLines = "", const std::string& tail = "") {
    // Caller lines, body lines and tail are pasted in unchanged, so each must bring its own CRLF;
    // the last CRLF added below is the blank line that ends the head. Body lines and tail are
    // separate parameters because Expect and Cookie come after the content headers.
    std::string head = requestLine + "\r\n" + callerLines + "Host: 127.0.0.1\r\n";
    head += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    head += std::string("User-Agent: ") + CJUXPlainHTTPQuery::GetUserAgent().CStr() + "\r\n";
    return head + bodyLines + tail + "\r\n";
}

// Builds a complete 200 answer whose length is taken from the body, so the two cannot disagree:
// Ok("hello") gives Content-Length: 5, a blank line and hello. Extra header lines must end in
// CRLF, or the blank line after them is lost.
std::string Ok(const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// The type the query sends with a body when the caller passes a null content type, as the tests
// with a fixed-length body do.
const std::string kFormType = "Content-Type: application/x-www-form-urlencoded; charset=utf-8\r\n";

// Matches a whole message, not a part of it. Tests whose message has a variable tail use
// StartsWith on the list instead.
bool Logged(const CaptureLog& log, const std::string& message) {
    const auto messages = log.Messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// A request body from a text, handed out in blocks as a file would.
struct TextBody : CJUXMemoryStream {
    explicit TextBody(const std::string& text) : data(text) {
        // The stream is pointed at the member's characters and not at the argument's, so the text
        // passed in may be a temporary. The member must not change after this, since its buffer
        // could move.
        SetReadData(data.data(), static_cast<DWORD>(data.size()));
    }
    std::string data;
};

// The fragment #frag stays on the client while the query string is sent. ResponseHeaders holds
// just the header lines, without the status line before them or the blank line after them.
TEST(HttpQuery, SendsTheHeadInItsOrderAfterTheCallersLinesAndReadsTheBody) {
    ScriptedServer server;
    server.ExpectConnection()
        .ExpectHead(Head("GET /path?q=1 HTTP/1.1", "X-Sync-Test: 1\r\n"))
        .Send(Ok("hello"))
        .ExpectEnd();
    CJUXPlainHTTPQuery query;
    query.Headers().AppendText("X-Sync-Test: 1\r\n", -1);
    EXPECT_EQ(200u, query.Get(server.Url("/path?q=1#frag").c_str()));
    EXPECT_STREQ("hello", query.TextBody().CStr());
    EXPECT_STREQ("OK", query.StatusText().CStr());
    EXPECT_STREQ("Content-Length: 5\r\n", query.ResponseHeaders().CStr());
    EXPECT_EQ(nullptr, query.GetConnection()) << "without keep-alive the connection is closed";
    server.WaitDone();
    EXPECT_STREQ("X-Sync-Test: 1\r\n", query.Headers().CStr()) << "the caller's lines stay for the next request";
}

TEST(HttpQuery, PostsAFixedLengthBody) {
    ScriptedServer server;
    server.ExpectConnection()
        .ExpectHead(Head("POST /form HTTP/1.1", "", false, "Content-Length: 7\r\n" + kFormType))
        .Expect("a=1&b=2")
        .Send(Ok("done"))
        .ExpectEnd();
    CJUXPlainHTTPQuery query;
    TextBody body("a=1&b=2");
    TJUXStringA answer;
    CJUXStringWriterStream sink(&answer, 100);
    // The 7 is the body's exact size and becomes the Content-Length. Because a sink is given, the
    // answer is read from there and not from TextBody.
    EXPECT_EQ(200u, query.Execute(server.Url("/form").c_str(), &body, &sink, 7, nullptr));
    EXPECT_STREQ("done", answer.CStr());
    server.WaitDone();
}

// A length of UINT64_MAX means the size is not known beforehand and selects chunked transfer. The
// 32762 bytes go out as 16376 + 16376 + 10, with sizes written as four hex digits: 3ff8 is 16376
// and 000a is 10. With the size line and both line ends a full chunk takes 4 + 2 + 16376 + 2 =
// 16384 bytes.
TEST(HttpQuery, PostsAnOpenLengthBodyInChunksOfAtMost16376Bytes) {
    std::string data(16376 * 2 + 10, 'x');
    // A repeating alphabet instead of one letter makes a lost, repeated or swapped chunk show up
    // in the comparison, since 16376 is not a multiple of 26.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    ScriptedServer server;
    server.ExpectConnection()
        .ExpectHead(Head("POST /up HTTP/1.1", "", false, "Transfer-Encoding: chunked\r\nContent-Type: text/plain\r\n"))
        .Expect("3ff8\r\n" + data.substr(0, 16376) + "\r\n")
        .Expect("3ff8\r\n" + data.substr(16376, 16376) + "\r\n")
        .Expect("000a\r\n" + data.substr(32752) + "\r\n")
        .Expect("0\r\n\r\n")
        .Send(Ok(""))
        .ExpectEnd();
    CJUXPlainHTTPQuery query;
    TextBody body(data);
    EXPECT_EQ(200u, query.Execute(server.Url("/up").c_str(), &body, nullptr, UINT64_MAX, "text/plain"));
    server.WaitDone();
}

// The head has promised 10 bytes and the stream gives 5. The server cannot be sent a valid rest,
// so the connection is dropped with a reset and no answer is awaited.
TEST(HttpQuery, ABodyThatEndsEarlyFailsTheRequest) {
    ScriptedServer server;
    server.ExpectConnection().ExpectHead().Expect("short").ExpectReset();
    CaptureLog log;
    CJUXPlainHTTPQuery query;
    TextBody body("short");
    EXPECT_EQ(0u, query.Execute(server.Url("/").c_str(), &body, nullptr, 10, nullptr));
    EXPECT_EQ(JUX_E_UNEXPECTED, query.QueryError());
    EXPECT_EQ(JUX_E_UNEXPECTED, GetLastError()) << "the thread's last error tells callers why";
    EXPECT_TRUE(Logged(log, "Unexpected end of post data."));
    server.WaitDone();
}

// Setting continueWaitMs is what adds the Expect line; PostsAFixedLengthBody leaves the setting
// alone and its head has none. The three scenes cover the ways the wait can end: by the 100, by
// the timeout, or by a final status.
TEST(HttpQuery, HundredContinueAnsweredUnansweredAndReplacedByAFinalAnswer) {
    const std::string head =
        Head("POST / HTTP/1.1", "", false, "Content-Length: 4\r\n" + kFormType, "Expect: 100-continue\r\n");
    {
        SCOPED_TRACE("answered");
        ScriptedServer server;
        server.ExpectConnection()
            .ExpectHead(head)
            .Send("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n")
            .Expect("data")
            .Send(Ok("ok"))
            .ExpectEnd();
        CJUXPlainHTTPQuery query;
        query.GetSettings().continueWaitMs = ScriptedServer::kWatchdogMs;
        TextBody body("data");
        EXPECT_EQ(200u, query.Execute(server.Url().c_str(), &body, nullptr, 4, nullptr));
        server.WaitDone();
    }
    {
        SCOPED_TRACE("unanswered within 1 ms: the body goes anyway");
        ScriptedServer server;
        server.ExpectConnection().ExpectHead(head).Expect("data").Send(Ok("ok")).ExpectEnd();
        // The log is opened at debug level, as in the other tests whose message reports an
        // ordinary turn of a request and not a fault.
        CaptureLog log(JUX_LOG_DEBUG);
        CJUXPlainHTTPQuery query;
        query.GetSettings().continueWaitMs = 1;
        TextBody body("data");
        EXPECT_EQ(200u, query.Execute(server.Url().c_str(), &body, nullptr, 4, nullptr));
        EXPECT_TRUE(Logged(log, "Waiting for 100-continue timed out."));
        server.WaitDone();
    }
    {
        SCOPED_TRACE("a final answer instead: no body is sent");
        ScriptedServer server;
        server.ExpectConnection()
            .ExpectHead(
                Head("POST / HTTP/1.1", "", true, "Content-Length: 4\r\n" + kFormType, "Expect: 100-continue\r\n"))
            .Send("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n")
            .ExpectEnd();
        CJUXPlainHTTPQuery query;
        query.GetSettings().continueWaitMs = ScriptedServer::kWatchdogMs;
        // With keepAlive on, the closed connection checked below can be put down to the unsent
        // body. The head promised 4 bytes that never followed, so the server could take the start
        // of a next request for them.
        query.GetSettings().keepAlive = true;
        TextBody body("data");
        EXPECT_EQ(417u, query.Execute(server.Url().c_str(), &body, nullptr, 4, nullptr));
        EXPECT_EQ(nullptr, query.GetConnection()) << "a body cut short leaves the connection unusable";
        server.WaitDone();
    }
}

// Hands out blocks; the second waits until the server's answer has reached the connection, so the
// early-response watch sees it before the third block.
struct SlowBody : CJUXMemoryStream {
    SlowBody(CJUXPlainHTTPQuery* owner, size_t size) : query(owner), data(size, 'u') {
        SetReadData(data.data(), static_cast<DWORD>(data.size()));
    }
    bool Read(void* buffer, DWORD size, DWORD* count) override {
        // Waits in the second read, before its block is handed out. The server in the test below
        // answers after 16384 body bytes, so the first block has to supply them all; with a
        // smaller one the server would wait for more data and this call for an answer. The query
        // must already have its connection when the body is read.
        if (++reads == 2) query->GetConnection()->WaitAvailable(INFINITE);
        return CJUXMemoryStream::Read(buffer, size, count);
    }
    CJUXPlainHTTPQuery* query;
    std::string data;
    int reads = 0;
};

// The body is 1 MiB, far more than the server reads before it answers 400, so the upload has to be
// cut off midway. That is not an error of the query: the status is returned and QueryError stays
// 0.
TEST(HttpQuery, AnEarlyAnswerStopsTheUpload) {
    ScriptedServer server;
    server.ExpectConnection()
        .ExpectHead()
        .ExpectBytes(16384)
        .Send("HTTP/1.1 400 Bad Request\r\nContent-Length: 3\r\n\r\nbad")
        .Hold("end");
    CaptureLog log(JUX_LOG_DEBUG);
    CJUXPlainHTTPQuery query;
    query.GetSettings().earlyResponse = true;
    query.GetSettings().keepAlive = true;
    SlowBody body(&query, 1 << 20);
    EXPECT_EQ(400u, query.Execute(server.Url().c_str(), &body, nullptr, body.data.size(), nullptr));
    // One read is as good as two here, since the answer may already be noticed before the second
    // block is asked for.
    EXPECT_LE(body.reads, 2) << "the body stopped at the answer";
    EXPECT_EQ(0u, query.QueryError());
    EXPECT_EQ(nullptr, query.GetConnection()) << "the rest of the body can never follow";
    EXPECT_THAT(log.Messages(), Contains(testing::StartsWith("Early response at ")));
    // Up to here the server has kept its side open, so the null connection above is the query's
    // own doing and not a reaction to a close.
    server.Release("end");
    server.WaitDone();
}

// Numbers the names from X-H0 upwards so that no two lines are equal; a count of 0 gives an empty
// text.
std::string HeaderLines(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += "X-H" + std::to_string(i) + ": v\r\n";
    return lines;
}

// Tests both sides of the limit. Content-Length counts as a header line too, so HeaderLines makes
// one fewer: 48 + 1 = 49 passes and 49 + 1 = 50 fails the whole request.
TEST(HttpQuery, AtMost49HeaderLines) {
    for (int count : {49, 50}) {
        SCOPED_TRACE(count);
        ScriptedServer server;
        // The builder calls return a reference to the connection's script, so the ending can be
        // added afterwards to suit the case: an orderly end after success, a reset after failure.
        auto& script = server.ExpectConnection().ExpectHead().Send("HTTP/1.1 200 OK\r\n" + HeaderLines(count - 1) +
                                                                   "Content-Length: 2\r\n\r\nok");
        if (count == 49) {
            script.ExpectEnd();
        } else {
            script.ExpectReset();
        }
        CaptureLog log;
        CJUXPlainHTTPQuery query;
        const DWORD status = query.Get(server.Url().c_str());
        if (count == 49) {
            EXPECT_EQ(200u, status);
            EXPECT_STREQ("ok", query.TextBody().CStr());
        } else {
            EXPECT_EQ(0u, status);
            EXPECT_EQ(JUX_E_UNEXPECTED, query.QueryError());
            EXPECT_TRUE(Logged(log, "Too many response headers."));
        }
        server.WaitDone();
    }
}

// Three liberties are taken at once: names in lower and upper case, a tab or several spaces after
// the colon, and the value Close with a capital. Missing the first header would leave the framing
// in the body, and missing the second would keep the connection.
TEST(HttpQuery, HeaderNamesMatchWithoutRegardToCaseAndWithAnyBlanksAfterTheColon) {
    ScriptedServer server;
    server.ExpectConnection()
        .ExpectHead()
        .Send(
            "HTTP/1.1 200 OK\r\ntransfer-encoding:\t chunked\r\nCONNECTION:   Close\r\n\r\n"
            "4\r\nbody\r\n0\r\n\r\n",
            3)
        .Close();
    CJUXPlainHTTPQuery query;
    query.GetSettings().keepAlive = true;
    EXPECT_EQ(200u, query.Get(server.Url().c_str()));
    EXPECT_STREQ("body", query.TextBody().CStr()) << "the chunk framing never reaches the caller";
    EXPECT_EQ(nullptr, query.GetConnection()) << "the server asked to close";
    server.WaitDone();
}

// Every fault ends alike, with status 0, JUX_E_UNEXPECTED and a reset, so only the logged message
// tells which check refused the answer.
TEST(HttpQuery, MalformedAnswersFailTheRequest) {
    struct Case {
        const char* name;
        std::string answer;
        std::string message;  // a prefix of the logged line
    };
    const Case cases[] = {
        {"garbage status line", "ICY 200 OK\r\n\r\n", "Unexpected response: \"ICY 200 OK\"."},
        {"no status number", "HTTP/1.1 OK\r\n\r\n", "Unexpected response: \"HTTP/1.1 OK\"."},
        {"an over-long header line", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(20000, 'l') + "\r\n\r\n",
         "Error in Read. The line is longer than allowed."},
        {"a header line without CR", "HTTP/1.1 200 OK\r\nX-A: 1\n\r\n", "Invalid response:\r\nHTTP/1.1 200 OK"},
        {"a bad length", "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n", "Invalid response length."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.ExpectConnection().ExpectHead().Send(c.answer).ExpectReset();
        CaptureLog log;
        CJUXPlainHTTPQuery query;
        EXPECT_EQ(0u, query.Get(server.Url().c_str()));
        EXPECT_EQ(JUX_E_UNEXPECTED, query.QueryError());
        EXPECT_THAT(log.Messages(), Contains(testing::StartsWith(c.message)));
        server.WaitDone();
    }
}

// The relative Location replaces the last segment of the path, so new?x=1 seen from /old becomes
// /new?x=1. LastRedirect keeps the text as the server sent it. The redirect's empty body has a
// stated length of 0, which is what lets the same connection carry the next request.
TEST(HttpKeepAliveConcurrent, RedirectsOfAGetAreFollowedOnTheSameConnection) {
    for (int status : {301, 302, 303, 307}) {
        SCOPED_TRACE(status);
        ScriptedServer server;
        server.ExpectConnection()
            .ExpectHead(Head("GET /old HTTP/1.1", "", true))
            .Send("HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: new?x=1\r\nContent-Length: 0\r\n\r\n")
            .ExpectHead(Head("GET /new?x=1 HTTP/1.1", "", true))
            .Send(Ok("here"))
            .Hold("end");
        CJUXPlainHTTPQuery query;
        query.GetSettings().keepAlive = true;
        EXPECT_EQ(200u, query.Get(server.Url("/old").c_str()));
        EXPECT_STREQ("here", query.TextBody().CStr());
        EXPECT_STREQ("new?x=1", query.LastRedirect().CStr());
        EXPECT_EQ(1, server.connections());
        server.Release("end");
        server.WaitDone();
    }
}

// The 302 goes back to the caller as the result, and the one scripted connection ends there:
// neither a second POST nor a GET to /elsewhere is made.
TEST(HttpQuery, APostIsNotRedirected) {
    ScriptedServer server;
    server.ExpectConnection()
        .ExpectHead()
        .Expect("x")
        .Send("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n")
        .ExpectEnd();
    CJUXPlainHTTPQuery query;
    TextBody body("x");
    EXPECT_EQ(302u, query.Execute(server.Url().c_str(), &body, nullptr, 1, nullptr));
    server.WaitDone();
}

// Requests /r0 to /r5 make six heads on one connection. Five redirects are followed; the sixth
// answer, which points to /r6, is handed back as a plain 302 with no error set.
TEST(HttpQuery, TheSixthRedirectIsReturnedAsItStands) {
    ScriptedServer server;
    auto& script = server.ExpectConnection();
    for (int i = 0; i <= 5; ++i) {
        script.ExpectHead(Head("GET /r" + std::to_string(i) + " HTTP/1.1", "", true))
            .Send("HTTP/1.1 302 Found\r\nLocation: /r" + std::to_string(i + 1) + "\r\nContent-Length: 0\r\n\r\n");
    }
    script.Hold("end");
    CaptureLog log(JUX_LOG_DEBUG);
    CJUXPlainHTTPQuery query;
    query.GetSettings().keepAlive = true;
    EXPECT_EQ(302u, query.Get(server.Url("/r0").c_str()));
    EXPECT_TRUE(Logged(log, "Maximum redirection depth exceeded."));
    EXPECT_EQ(0u, query.QueryError());
    server.Release("end");
    server.WaitDone();
}

TEST(HttpQuery, ARedirectToAnotherPortIsRefusedUnlessAllowed) {
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        // This server is created first because its address goes into the Location that the other
        // one sends.
        ScriptedServer other;
        if (allowed) other.ExpectConnection().ExpectHead().Send(Ok("there")).ExpectEnd();
        ScriptedServer server;
        server.ExpectConnection()
            .ExpectHead()
            .Send("HTTP/1.1 307 Temporary\r\nLocation: " + other.Url("/x") + "\r\nContent-Length: 0\r\n\r\n")
            .ExpectEnd();
        CaptureLog log(JUX_LOG_DEBUG);
        CJUXPlainHTTPQuery query;
        query.GetSettings().crossSiteRedirects = allowed;
        const DWORD status = query.Get(server.Url("/").c_str());
        if (allowed) {
            EXPECT_EQ(200u, status);
            EXPECT_STREQ("there", query.TextBody().CStr());
        } else {
            EXPECT_EQ(307u, status);
            EXPECT_TRUE(Logged(log, "Refusing cross-site redirection."));
        }
        server.WaitDone();
        other.WaitDone();
    }
}

// The first answer is complete, so the query keeps the connection although the server closes right
// after it. The next request must notice the close before it writes and open a new connection.
TEST(HttpKeepAliveConcurrent, AKeptConnectionTheServerClosedIsReplacedBeforeSending) {
    ScriptedServer server;
    server.ExpectConnection().ExpectHead().Send(Ok("one")).Close();
    server.ExpectConnection().ExpectHead().Send(Ok("two")).Hold("end");
    CaptureLog log(JUX_LOG_DEBUG);
    CJUXPlainHTTPQuery query;
    query.GetSettings().keepAlive = true;
    ASSERT_EQ(200u, query.Get(server.Url().c_str()));
    ASSERT_NE(nullptr, query.GetConnection());
    // Without this wait the close could arrive only after the second request had been written, and
    // the test would run through a different path of the query.
    query.GetConnection()->WaitAvailable(INFINITE);  // the server's close has arrived
    EXPECT_EQ(200u, query.Get(server.Url().c_str()));
    EXPECT_STREQ("two", query.TextBody().CStr());
    EXPECT_TRUE(Logged(log, "Keep-alive expired."));
    server.Release("end");
    server.WaitDone();
}

// The stated length is 3, so "one" is the body and the 4 bytes of "junk" stay unread. Left there,
// they would be taken for the start of the next answer. The query finds them before sending, drops
// the connection and sends the request on a new one.
TEST(HttpKeepAliveConcurrent, DataWaitingOnAnIdleConnectionIsAFault) {
    ScriptedServer server;
    server.ExpectConnection().ExpectHead().Send(Ok("one") + "junk").Hold("drop").ExpectReset();
    server.ExpectConnection().ExpectHead().Send(Ok("two")).Hold("end");
    CaptureLog log;
    CJUXPlainHTTPQuery query;
    query.GetSettings().keepAlive = true;
    ASSERT_EQ(200u, query.Get(server.Url().c_str()));
    query.GetConnection()->WaitAvailable(INFINITE);
    EXPECT_EQ(200u, query.Get(server.Url().c_str()));
    EXPECT_STREQ("two", query.TextBody().CStr());
    EXPECT_TRUE(Logged(log, "Unexpected data on connection."));
    server.Release("drop");
    server.Release("end");
    server.WaitDone();
}

// A reset on a reused connection may only mean that the server had given it up, so the request is
// sent again on a new one. A reset on that new connection is final. Both cases therefore make
// exactly two connections.
TEST(HttpKeepAliveConcurrent, AKeptConnectionResetMidRequestIsRetriedOnceOnly) {
    for (bool secondResets : {false, true}) {
        SCOPED_TRACE(secondResets);
        ScriptedServer server;
        server.ExpectConnection().ExpectHead().Send(Ok("one")).ExpectHead().Reset();
        if (secondResets) {
            server.ExpectConnection().ExpectHead().Reset();
        } else {
            server.ExpectConnection().ExpectHead().Send(Ok("two")).Hold("end");
        }
        CJUXPlainHTTPQuery query;
        query.GetSettings().keepAlive = true;
        ASSERT_EQ(200u, query.Get(server.Url().c_str()));
        const DWORD status = query.Get(server.Url().c_str());
        if (secondResets) {
            EXPECT_EQ(0u, status);
            EXPECT_EQ(JUX_E_STREAM_ABORTED_BY_PEER, query.QueryError());
        } else {
            EXPECT_EQ(200u, status);
            EXPECT_STREQ("two", query.TextBody().CStr());
        }
        EXPECT_EQ(2, server.connections());
        server.Release("end");
        server.WaitDone();
    }
}

// HTTP/1.0 closes by default. The connection is kept only when the client has asked for it and the
// server has agreed; each of the other two rows lacks one half of that.
TEST(HttpKeepAliveConcurrent, AnHttp10AnswerClosesUnlessKeepAliveIsAskedAndAnswered) {
    struct Case {
        bool keepAlive;
        const char* connection;
        bool kept;
    };
    for (const Case& c : {Case{true, "Connection: keep-alive\r\n", true}, Case{true, "", false},
                          Case{false, "Connection: keep-alive\r\n", false}}) {
        SCOPED_TRACE(std::string(c.connection) + (c.keepAlive ? " keep-alive on" : " keep-alive off"));
        ScriptedServer server;
        auto& script = server.ExpectConnection().ExpectHead().Send(
            std::string("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n") + c.connection + "\r\nok");
        if (c.kept) {
            script.Hold("end");
        } else {
            script.ExpectEnd();
        }
        CJUXPlainHTTPQuery query;
        query.GetSettings().keepAlive = c.keepAlive;
        EXPECT_EQ(200u, query.Get(server.Url().c_str()));
        EXPECT_EQ(c.kept, query.GetConnection() != nullptr);
        // In the kept case this closes the connection that the query still holds. The other two
        // rows have none left at this point.
        query.CloseConnection(false);
        server.Release("end");
        server.WaitDone();
    }
}

// The server takes the request and never answers, so the abort is the only thing that ends the
// read. The error is JUX_E_STREAM_ABORTED, distinct from the BY_PEER code that a reset from the
// server gives.
TEST(HttpQueryConcurrent, AbortConnectionFromAnotherThreadEndsARequestTheServerHolds) {
    ScriptedServer server;
    server.ExpectConnection().ExpectHead().Hold("late").ExpectReset();
    CJUXPlainHTTPQuery query;
    vesku::test::SocketFaultGuard receives("recv", 0, 0);
    // Starts at 1 so that the 0 checked below must have come from Get. It is read only after join,
    // which makes the runner's write visible here.
    DWORD status = 1;
    std::thread runner([&] { status = query.Get(server.Url().c_str()); });
    // Holds the abort back until the runner sleeps in its receive. An earlier abort could come
    // before the connection exists and would test something else.
    receives.WaitUntilCallerSleeps();
    query.AbortConnection();
    runner.join();
    EXPECT_EQ(0u, status);
    EXPECT_EQ(JUX_E_STREAM_ABORTED, query.QueryError());
    server.Release("late");
    server.WaitDone();
}

// An abort ends one request and does not disable the query. The aborted connection must not be
// reused even with keepAlive on. The runner is joined before the second Get, so the two requests
// never run on the query at once.
TEST(HttpQueryConcurrent, KeepAliveRequestsAfterAnAbortUseANewConnection) {
    ScriptedServer server;
    server.ExpectConnection().ExpectHead().Hold("late").ExpectReset();
    server.ExpectConnection().ExpectHead().Send(Ok("fresh")).Hold("end");
    CJUXPlainHTTPQuery query;
    query.GetSettings().keepAlive = true;
    vesku::test::SocketFaultGuard receives("recv", 0, 0);
    std::thread runner([&] { query.Get(server.Url().c_str()); });
    receives.WaitUntilCallerSleeps();
    query.AbortConnection();
    runner.join();
    EXPECT_EQ(200u, query.Get(server.Url().c_str()));
    EXPECT_STREQ("fresh", query.TextBody().CStr());
    server.Release("late");
    server.Release("end");
    server.WaitDone();
}

// Masking concerns the log alone: the server must still receive the line with the secret in full,
// while the log shows ***** in its place.
TEST(HttpQuery, TheDebugLogHidesTheSecretSpan) {
    const std::string secret = "c2EyvwF3IDZjr5B5f2Sg";
    const std::string line = "Authorization: Basic " + secret + "\r\n";
    ScriptedServer server;
    server.ExpectConnection().ExpectHead(Head("GET / HTTP/1.1", line)).Send(Ok("")).ExpectEnd();
    CaptureLog log(JUX_LOG_TRACE);
    CJUXPlainHTTPQuery query;
    query.Headers().AppendText(line.c_str(), -1);
    // The span counts characters in the whole caller header text. This line is the only text
    // there, so its own offsets fit: the secret starts at 21, after "Authorization: Basic ", and
    // ends before 41. Text put in front of it would shift both.
    const DWORD start = static_cast<DWORD>(line.find(secret));
    query.SetSecretSpan(start, start + static_cast<DWORD>(secret.size()));
    EXPECT_EQ(200u, query.Get(server.Url().c_str()));
    server.WaitDone();
    // The absence of the secret alone would also hold if the header were not logged at all, so the
    // masked line has to turn up at least once.
    bool shown = false;
    for (const auto& captured : log.Captured()) {
        EXPECT_THAT(captured.line, testing::Not(HasSubstr(secret)));
        shown = shown || captured.message.find("Authorization: Basic *****\r\n") != std::string::npos;
    }
    EXPECT_TRUE(shown);
}

// Covers a body whose end is the server's close, a body whose end cannot be known, and a body
// larger than TextBody takes.
TEST(HttpQuery, BodiesUntilCloseUnknownLengthsAndTheTextLimit) {
    {
        SCOPED_TRACE("until close");
        ScriptedServer server;
        server.ExpectConnection()
            .ExpectHead()
            .Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end", 4)
            .Close();
        CJUXPlainHTTPQuery query;
        query.GetSettings().keepAlive = true;
        EXPECT_EQ(200u, query.Get(server.Url().c_str()));
        EXPECT_STREQ("to the end", query.TextBody().CStr());
        server.WaitDone();
    }
    {
        SCOPED_TRACE("unknown length on a kept connection");
        ScriptedServer server;
        // There is no length, no chunking and no announced close. Waiting for the end on a
        // connection meant to stay open could last forever, so the query gives up at once.
        server.ExpectConnection().ExpectHead().Send("HTTP/1.1 200 OK\r\n\r\nmore").ExpectReset();
        CaptureLog log;
        CJUXPlainHTTPQuery query;
        query.GetSettings().keepAlive = true;
        EXPECT_EQ(0u, query.Get(server.Url().c_str()));
        EXPECT_EQ(JUX_E_UNEXPECTED, query.QueryError());
        EXPECT_TRUE(Logged(log, "Cannot determine response length."));
        server.WaitDone();
    }
    {
        SCOPED_TRACE("over the text limit");
        std::string big(65536 + 100, 'b');
        // The body has 65636 bytes and the limit is 65536, so index 65535 is the last one kept.
        // Its different letter shows that the text is filled right up to the limit.
        big[65535] = 'E';
        ScriptedServer server;
        server.ExpectConnection().ExpectHead().Send(Ok(big)).ExpectReset();
        CJUXPlainHTTPQuery query;
        // The status line said 200, yet the call returns 0 because the body did not fit. What was
        // read up to the limit stays available in TextBody.
        EXPECT_EQ(0u, query.Get(server.Url().c_str()));
        EXPECT_EQ(JUX_E_BUFFER_TOO_SMALL, query.QueryError());
        EXPECT_EQ(JUX_E_BUFFER_TOO_SMALL, GetLastError());
        ASSERT_EQ(65536, query.TextBody().GetLength());
        EXPECT_EQ('E', query.TextBody()[65535]);
        server.WaitDone();
    }
}

// The caller sees no body for the 404, but its chunks, the closing one included, must be taken off
// the connection. Otherwise the next request would read "5" where it expects a status line.
TEST(HttpKeepAliveConcurrent, ADroppedBodyIsStillReadSoTheConnectionIsKept) {
    ScriptedServer server;
    server.ExpectConnection()
        .ExpectHead()
        .Send("HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nnope!\r\n0\r\n\r\n")
        .ExpectHead()
        .Send(Ok("found"))
        .Hold("end");
    CJUXPlainHTTPQuery query;
    query.GetSettings().keepAlive = true;
    EXPECT_EQ(404u, query.Get(server.Url("/missing").c_str()));
    EXPECT_STREQ("", query.TextBody().CStr()) << "only a 200's body goes to the caller";
    EXPECT_EQ(200u, query.Get(server.Url("/there").c_str()));
    EXPECT_STREQ("found", query.TextBody().CStr());
    EXPECT_EQ(1, server.connections());
    server.Release("end");
    server.WaitDone();
}

// The counterpart of the test above: with deliverAllBodies set, the 404's text reaches the caller
// too, and the status is still 404.
TEST(HttpQuery, EveryBodyGoesToTheSinkWhenAsked) {
    ScriptedServer server;
    server.ExpectConnection().ExpectHead().Send("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone").ExpectEnd();
    CJUXPlainHTTPQuery query;
    query.GetSettings().deliverAllBodies = true;
    EXPECT_EQ(404u, query.Get(server.Url().c_str()));
    EXPECT_STREQ("gone", query.TextBody().CStr());
    EXPECT_STREQ("Not Found", query.StatusText().CStr());
    server.WaitDone();
}

// Only the pair sid=42 goes back; the path attribute stays with the client. The Cookie line
// follows User-Agent, hence the tail parameter of Head, and each pair is followed by a semicolon
// and a space.
TEST(HttpQuery, CookiesSetByAnAnswerGoWithTheNextRequest) {
    ScriptedServer server;
    server.ExpectConnection()
        .ExpectHead(Head("GET /login HTTP/1.1", "", true))
        .Send(Ok("", "Set-Cookie: sid=42; path=/\r\n"))
        .ExpectHead(Head("GET /next HTTP/1.1", "", true, "", "Cookie: sid=42; \r\n"))
        .Send(Ok(""))
        .Hold("end");
    CJUXPlainHTTPQuery query;
    query.GetSettings().keepAlive = true;
    EXPECT_EQ(200u, query.Get(server.Url("/login").c_str()));
    EXPECT_EQ(200u, query.Get(server.Url("/next").c_str()));
    server.Release("end");
    server.WaitDone();
}

// No server is needed, since both URLs are turned down before a connection is made. The first has
// an opening bracket without its partner, the second a scheme other than http.
TEST(HttpQuery, ABadUrlIsAnInvalidParameter) {
    CaptureLog log;
    CJUXPlainHTTPQuery query;
    EXPECT_EQ(0u, query.Get("http://[::1/"));
    EXPECT_EQ(JUX_E_INVALID_PARAMETER, query.QueryError());
    EXPECT_EQ(JUX_E_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(0u, query.Get("ftp://127.0.0.1/"));
    EXPECT_EQ(JUX_E_INVALID_PARAMETER, query.QueryError()) << "only http is spoken here";
}

// A successful request comes first so that there is an old target which a refusal could leave
// behind. The refused URLs carry the second server's port, and that server is scripted for a
// single connection asking for /secret, so a stray request there would break its script. The
// caller's header line survives the refusals.
TEST(HttpQuery, ARefusedUrlLeavesNoTargetForTheNextOne) {
    ScriptedServer first;
    first.ExpectConnection().ExpectHead().Send(Ok("first")).ExpectEnd();
    ScriptedServer second;
    second.ExpectConnection()
        .ExpectHead(Head("GET /secret HTTP/1.1", "X-Sync-Test: 1\r\n"))
        .Send(Ok("second"))
        .ExpectEnd();
    CJUXPlainHTTPQuery query;
    query.Headers().AppendText("X-Sync-Test: 1\r\n", -1);
    const std::string port = std::to_string(second.port());
    EXPECT_EQ(200u, query.Get(first.Url("/").c_str()));
    for (const std::string& refused : {"ftp://127.0.0.1:" + port + "/", "http://*:" + port + "/"}) {
        EXPECT_EQ(0u, query.Get(refused.c_str())) << refused;
        EXPECT_EQ(JUX_E_INVALID_PARAMETER, query.QueryError());
        EXPECT_TRUE(query.Url().host.IsEmpty()) << "no target is left behind";
        EXPECT_EQ(nullptr, query.GetConnection());
        EXPECT_EQ(0u, query.Get("/relative")) << "after a refusal a relative URL has nothing to resolve against";
    }
    EXPECT_EQ(200u, query.Get(second.Url("/secret").c_str()));
    EXPECT_STREQ("second", query.TextBody().CStr());
    first.WaitDone();
    second.WaitDone();
}

// The status, body and headers seen by the caller are those of the final answer: the Link line of
// a 103 does not show up in ResponseHeaders. Sixteen interim answers in a row are still accepted.
TEST(HttpQuery, InterimAnswersArePassedOverUntilTheFinalOne) {
    const std::string interim = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
    struct Case {
        const char* name;
        std::string answer;
    } cases[] = {
        {"one 103", interim + Ok("hello")},
        {"102 and 103", "HTTP/1.1 102 Processing\r\n\r\n" + interim + Ok("hello")},
        {"a 100 nobody asked for", "HTTP/1.1 100 Continue\r\n\r\n" + Ok("hello")},
        {"an HTTP/1.0 interim answer", "HTTP/1.0 103 Early Hints\r\n\r\n" + Ok("hello")},
        {"sixteen of them",
         [&] {
             std::string all;
             for (int i = 0; i < 16; ++i) all += interim;
             return all + Ok("hello");
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.ExpectConnection().ExpectHead().Send(c.answer).ExpectEnd();
        CJUXPlainHTTPQuery query;
        EXPECT_EQ(200u, query.Get(server.Url().c_str()));
        EXPECT_STREQ("hello", query.TextBody().CStr());
        EXPECT_STREQ("Content-Length: 5\r\n", query.ResponseHeaders().CStr());
        server.WaitDone();
    }
}

// One more than the sixteen accepted above fails the request. The second answer is a single 103,
// but its five lines of 6 + 15000 + 2 bytes add up to 75040. Both are followed by a good 200,
// which must not be reached.
TEST(HttpQuery, InterimAnswersAreBoundedInCountAndSize) {
    std::string many;
    for (int i = 0; i < 17; ++i) many += "HTTP/1.1 103 Early Hints\r\n\r\n";
    std::string large = "HTTP/1.1 103 Early Hints\r\n";
    for (int i = 0; i < 5; ++i) large += "Link: " + std::string(15000, 'x') + "\r\n";
    large += "\r\n";
    for (const std::string& answer : {many, large}) {
        ScriptedServer server;
        server.ExpectConnection().ExpectHead().Send(answer + Ok("hello")).ExpectReset();
        CaptureLog log;
        CJUXPlainHTTPQuery query;
        EXPECT_EQ(0u, query.Get(server.Url().c_str()));
        EXPECT_EQ(JUX_E_UNEXPECTED, query.QueryError());
        server.WaitDone();
    }
}

TEST(HttpQuery, AnEarlyHintBeforeTheAwaitedContinueDoesNotReleaseTheBodyOrEndTheRequest) {
    ScriptedServer server;
    server.ExpectConnection()
        .ExpectHead(Head("POST / HTTP/1.1", "", false, "Content-Length: 4\r\n" + kFormType, "Expect: 100-continue\r\n"))
        .Send("HTTP/1.1 103 Early Hints\r\n\r\n")
        .Hold("continue")
        .Send("HTTP/1.1 100 Continue\r\n\r\n")
        .Expect("data")
        .Send(Ok("ok"))
        .ExpectEnd();
    CJUXPlainHTTPQuery query;
    query.GetSettings().continueWaitMs = ScriptedServer::kWatchdogMs;
    TextBody body("data");
    // Execute blocks this thread until the final answer is in, and the script holds the 100 until
    // it is released, so the release has to come from a second thread.
    std::thread release([&] {
        // The hint alone must not let the body go: the server holds the 100 until it has seen the
        // query wait for it again.
        while (server.Received(0).find("\r\n\r\n") == std::string::npos) std::this_thread::yield();
        server.Release("continue");
    });
    EXPECT_EQ(200u, query.Execute(server.Url().c_str(), &body, nullptr, 4, nullptr));
    release.join();
    server.WaitDone();
}

// These two statuses end at the blank line whatever their headers say. The 304 states a length of
// 5, and a query that believed it would wait for bytes that never come, since the server sends
// nothing more before it has the next head.
TEST(HttpKeepAliveConcurrent, NoContentAndNotModifiedCarryNoBody) {
    for (const std::string& answer : {std::string("HTTP/1.1 204 No Content\r\n\r\n"),
                                      std::string("HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n")}) {
        SCOPED_TRACE(answer);
        ScriptedServer server;
        server.ExpectConnection().ExpectHead().Send(answer).ExpectHead().Send(Ok("next")).Hold("end").ExpectEnd();
        CJUXPlainHTTPQuery query;
        query.GetSettings().keepAlive = true;
        const DWORD status = query.Get(server.Url("/first").c_str());
        EXPECT_TRUE(status == 204 || status == 304) << status;
        EXPECT_STREQ("", query.TextBody().CStr());
        EXPECT_NE(nullptr, query.GetConnection()) << "the connection is kept: nothing is left on it";
        EXPECT_EQ(200u, query.Get(server.Url("/next").c_str()));
        EXPECT_STREQ("next", query.TextBody().CStr());
        server.Release("end");
        // The script expects the connection to end after the hold, and a kept connection would not
        // end by itself at this point.
        query.CloseConnection(false);
        server.WaitDone();
    }
}

// Repeating the length is refused even when both values agree, and so is a list in one line.
// Otherwise the end of the body would depend on which value is believed: 5 gives "hello", 6 gives
// "hello!".
TEST(HttpQuery, ASecondContentLengthIsRefused) {
    for (const char* lengths : {"Content-Length: 5\r\nContent-Length: 5\r\n",
                                "Content-Length: 5\r\nContent-Length: 6\r\n", "Content-Length: 5, 5\r\n"}) {
        SCOPED_TRACE(lengths);
        ScriptedServer server;
        server.ExpectConnection()
            .ExpectHead()
            .Send(std::string("HTTP/1.1 200 OK\r\n") + lengths + "\r\nhello!")
            .ExpectReset();
        CaptureLog log;
        CJUXPlainHTTPQuery query;
        EXPECT_EQ(0u, query.Get(server.Url().c_str()));
        EXPECT_EQ(JUX_E_UNEXPECTED, query.QueryError());
        server.WaitDone();
    }
}

// The chunk framing decides in either order of the headers, so the body is 5 bytes and not 100.
// The contradiction costs the connection although keepAlive is on and the answer was read to its
// end.
TEST(HttpKeepAliveConcurrent, ChunkedFramingWinsOverALengthAndTheConnectionIsNotKept) {
    for (const char* headers : {"Content-Length: 100\r\nTransfer-Encoding: chunked\r\n",
                                "Transfer-Encoding: chunked\r\nContent-Length: 100\r\n"}) {
        SCOPED_TRACE(headers);
        ScriptedServer server;
        server.ExpectConnection()
            .ExpectHead()
            .Send(std::string("HTTP/1.1 200 OK\r\n") + headers + "\r\n5\r\nhello\r\n0\r\n\r\n")
            .ExpectEnd();
        CJUXPlainHTTPQuery query;
        query.GetSettings().keepAlive = true;
        EXPECT_EQ(200u, query.Get(server.Url().c_str()));
        EXPECT_STREQ("hello", query.TextBody().CStr());
        EXPECT_EQ(nullptr, query.GetConnection());
        server.WaitDone();
    }
}

// A null body with a length is a contradiction for a fixed size and for the open one alike.
// Nothing is scripted, so the server is ended with Finish and its connection count must still be
// 0.
TEST(HttpQuery, ABodyLengthWithoutABodyIsRefusedBeforeAnythingIsSent) {
    ScriptedServer server;  // scripted for no connection: one would be reported
    CaptureLog log;
    CJUXPlainHTTPQuery query;
    for (const uint64_t length : {uint64_t{10}, UINT64_MAX}) {
        EXPECT_EQ(0u, query.Execute(server.Url().c_str(), nullptr, nullptr, length, nullptr));
        EXPECT_EQ(JUX_E_INVALID_PARAMETER, query.QueryError());
    }
    server.Finish();
    EXPECT_EQ(0, server.connections());
}

}  // namespace

namespace {

// Sends every URL through the scripted server as a plain proxy.
class FixedProxy : public CJUXINetProxy {
public:
    explicit FixedProxy(uint16_t port) : port_(port) {}
    // Ignores the URL and gives the same address for each call. Returning true makes the query
    // connect there and not to the host in the URL.
    bool GetProxyForUrl(TJUXStringA* host, uint16_t* port, const char*) override {
        *host = "127.0.0.1";
        *port = port_;
        return true;
    }

private:
    uint16_t port_;
};

// The name origin.example needs no lookup, because the connection goes to the proxy's address. The
// request line holds the full URL without its fragment, and a Proxy-Connection line stands where
// Connection would.
TEST(HttpQuery, ThroughAPlainProxyTheRequestLineCarriesTheWholeUrl) {
    ScriptedServer proxy;
    proxy.ExpectConnection()
        .ExpectHead(
            "GET http://origin.example:8080/path?q=1 HTTP/1.1\r\nHost: origin.example\r\n"
            "Proxy-Connection: keep-alive\r\nUser-Agent: " +
            std::string(CJUXPlainHTTPQuery::GetUserAgent().CStr()) + "\r\n\r\n")
        .Send(Ok("via"))
        .ExpectEnd();
    // The query gets a plain pointer to the chooser, so the chooser is declared first and is
    // destroyed last.
    FixedProxy chooser(proxy.port());
    CJUXPlainHTTPQuery query(nullptr, &chooser);
    EXPECT_EQ(200u, query.Get("http://origin.example:8080/path?q=1#f"));
    EXPECT_STREQ("via", query.TextBody().CStr());
    // The proxy was asked for keep-alive although the setting is off, so the connection is closed
    // by hand before the script's end is awaited.
    query.CloseConnection(false);
    proxy.WaitDone();
}

// Records every write the query hands its connection (the list outlives the connection).
struct WriteRecorder : CJUXFilterStream {
    WriteRecorder(CJUXStream* inner, std::vector<std::string>& writes)
        : CJUXFilterStream(inner, true), writes(writes) {}
    bool Write(const void* buffer, DWORD size, DWORD* count) override {
        // Copies the bytes before passing them on, because the caller's buffer may be reused. One
        // call gives one entry, so the number of entries is the number of writes.
        writes.emplace_back(static_cast<const char*>(buffer), size);
        return CJUXFilterStream::Write(buffer, size, count);
    }
    std::vector<std::string>& writes;
};

struct RecordingQuery : CJUXPlainHTTPQuery {
    // Replaces the query's own way of connecting so that the recorder sits between the query and
    // the socket from the first byte. ConnectHost and ConnectPort supply the address that the
    // query has chosen.
    bool Connect() override {
        auto* socket = new CJUXTCPSocket(nullptr);
        ReplaceConnection(new WriteRecorder(socket, writes), true, nullptr);
        // The recorder now belongs to the query's connection, and the bare socket pointer is used
        // only while that connection is in place.
        return socket->ConnectAddress(ConnectHost().CStr(), ConnectPort());
    }
    std::vector<std::string> writes;
};

// Over TLS every write is a record of its own and a segment of its own: the head of a request goes
// in one, secret lines or not.
TEST(HttpQuery, TheHeadGoesOutInOneWrite) {
    const std::string secretLine = "Authorization: Bearer c2VjcmV0\r\n";
    for (const bool secret : {false, true}) {
        SCOPED_TRACE(secret ? "with a secret line" : "without");
        // The secret line is expected first because it is appended first below.
        const std::string head =
            Head("GET /one HTTP/1.1", secret ? secretLine + "X-Sync-Test: 1\r\n" : "X-Sync-Test: 1\r\n");
        ScriptedServer server;
        server.ExpectConnection().ExpectHead(head).Send(Ok("one")).ExpectEnd();
        RecordingQuery query;
        if (secret) {
            const std::string value = "Bearer c2VjcmV0";
            // The value is passed without name or line end, and the call adds both. The span to be
            // masked in the log must not split the head into several writes.
            ASSERT_TRUE(query.AppendSecretHeader("Authorization", value.c_str(), static_cast<int64_t>(value.size())));
        }
        query.Headers().AppendText("X-Sync-Test: 1\r\n", -1);
        ASSERT_EQ(200u, query.Get(server.Url("/one").c_str()));
        server.WaitDone();
        // A GET has no body, so the head is all that is written. A single entry equal to the whole
        // head shows that it was neither split nor sent in part.
        ASSERT_EQ(1u, query.writes.size());
        EXPECT_EQ(head, query.writes[0]);
    }
}

}  // namespace
