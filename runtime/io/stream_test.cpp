/*
 * Tests the error model, the exact-size transfers, the filter, the memory stream and the line
 * reader. ScriptStream stands in for a transport: it hands out prepared chunks, ends or fails on
 * cue and counts its aborts, so tests can force short reads and see when a stream is ended.
 * CaptureLog collects the log lines, which lets tests check that a failure is logged once or not
 * at all. The read and line tests are parameterized, and the remaining ones loop over small case
 * tables or follow one stream through a sequence of calls.
 */
#include "runtime/io/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/last_error.h"
#include "tests/support/capture_log.h"
#include "tests/support/wide_text.h"

namespace {

using vesku::test::CaptureLog;

// A stream that plays a script: chunks of data (a read never crosses a chunk), then an end or a
// failure; writes are accepted up to a per-call count (0 plays a write that wrote nothing).
class ScriptStream : public CJUXStream {
public:
    struct Step {
        std::string data;
        DWORD error = 0;  // after the data: fail every further read with this code
    };

    // With endError 0 the script ends cleanly after its last chunk; any other code is recorded by
    // the read that finds no data left.
    explicit ScriptStream(std::vector<std::string> chunks, DWORD endError = 0) : m_endError(endError) {
        for (std::string& chunk : chunks) m_chunks.push_back(std::move(chunk));
    }

    bool Read(void* buffer, DWORD size, DWORD* count) override { return Take(buffer, size, count, true); }
    bool Peek(void* buffer, DWORD size, DWORD* count) override { return Take(buffer, size, count, false); }
    // Reports success even when writeLimit is 0, which is the case WriteAll has to catch by
    // itself.
    bool Write(const void* buffer, DWORD size, DWORD* count) override {
        *count = size < writeLimit ? size : writeLimit;
        written.append(static_cast<const char*>(buffer), *count);
        return true;
    }
    bool Available() override { return true; }
    bool WaitAvailable(DWORD) override { return true; }
    bool Shutdown() override { return true; }
    bool Close() override { return true; }
    bool Abort(const WCHAR*) override {
        ++aborts;
        return true;
    }
    const WCHAR* TypeName() override { return u"Script"; }
    const WCHAR* Name() override { return u"test"; }

    DWORD writeLimit = UINT32_MAX;
    std::string written;
    // Counts calls of Abort, whether they come from this stream's own SetError or are forwarded by
    // a filter.
    int aborts = 0;

private:
    // Delivers from the front chunk only. A read of 4 over the chunks "ab" and "cd" gives 2 bytes,
    // so callers that need more have to ask again.
    bool Take(void* buffer, DWORD size, DWORD* count, bool consume) {
        *count = 0;
        // Uses HasError, so a recorded closed code does not stop the script, unlike in the memory
        // stream.
        if (HasError()) return false;
        while (!m_chunks.empty() && m_chunks.front().empty()) m_chunks.pop_front();
        if (m_chunks.empty()) {
            if (m_endError == 0) return true;
            // The base SetError logs this and calls Abort, so the failing read itself raises
            // aborts by one.
            SetError(m_endError, nullptr, u"Read");
            return false;
        }
        std::string& chunk = m_chunks.front();
        DWORD n = size < chunk.size() ? size : static_cast<DWORD>(chunk.size());
        std::memcpy(buffer, chunk.data(), n);
        // A chunk that becomes empty stays in the queue until the next call drops it. An empty
        // chunk at the front is therefore never mistaken for the end.
        if (consume) chunk.erase(0, n);
        *count = n;
        return true;
    }

    std::deque<std::string> m_chunks;
    DWORD m_endError;
};

// The same reads over both kinds of stream: the memory stream over the whole text, and a script that
// hands it out two bytes at a time.
struct StreamKind {
    // Becomes the suffix of the test name, so it has to be a valid identifier part and unique
    // within the suite.
    const char* name;
    std::function<std::unique_ptr<CJUXStream>(const std::string&)> make;
};

class ReadAllTest : public testing::TestWithParam<StreamKind> {
protected:
    // The text is kept in the fixture because the memory stream reads it in place; a temporary
    // would be gone before the first read.
    std::unique_ptr<CJUXStream> Make(const std::string& text) {
        m_text = text;
        return GetParam().make(m_text);
    }
    std::string m_text;
    CaptureLog m_log;
};

// The script splits the text into "ab", "cd", "ef" and "g". Reading 5 takes 2, 2 and 1 bytes and
// leaves "f" behind; reading 2 then joins "f" and "g" across a chunk boundary. The memory stream
// serves the same requests in one step each.
TEST_P(ReadAllTest, DeliversExactlyTheAskedBytes) {
    auto stream = Make("abcdefg");
    char buffer[8] = {};
    EXPECT_TRUE(stream->ReadAll(buffer, 0)) << "size 0 reads nothing";
    EXPECT_TRUE(stream->ReadAll(buffer, 5));
    EXPECT_EQ(std::string(buffer, 5), "abcde");
    EXPECT_TRUE(stream->ReadAll(buffer, 2));
    EXPECT_EQ(std::string(buffer, 2), "fg");
    EXPECT_EQ(stream->GetLastError(), 0u);
    EXPECT_TRUE(m_log.Lines().empty());
}

// Of the 5 bytes asked for only 3 exist, so a step with count 0 follows the last data and turns
// the clean end into an error.
TEST_P(ReadAllTest, EarlyEndIsAPrematureClose) {
    auto stream = Make("abc");
    char buffer[8];
    EXPECT_FALSE(stream->ReadAll(buffer, 5));
    EXPECT_EQ(stream->GetLastError(), JUX_E_UNEXPECTED);
    EXPECT_TRUE(stream->HasError());
    // SetError also sets the last error of the thread, which is separate from the one kept in the
    // stream.
    EXPECT_EQ(::GetLastError(), JUX_E_UNEXPECTED);
    auto captured = m_log.Captured();
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].level, JUX_LOG_ERROR);
    EXPECT_EQ(captured[0].message, "Error in ReadAll. Premature close.");
    // The log tag is the type name of the stream, so the same check holds for both kinds.
    EXPECT_EQ(captured[0].tag, vesku::test::Narrow(stream->TypeName()));
    // The first error wins and is not logged again.
    EXPECT_FALSE(stream->ReadAll(buffer, 1));
    EXPECT_EQ(stream->GetLastError(), JUX_E_UNEXPECTED);
    EXPECT_EQ(m_log.Lines().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Streams, ReadAllTest,
                         testing::Values(StreamKind{"Memory",
                                                    [](const std::string& text) -> std::unique_ptr<CJUXStream> {
                                                        auto stream = std::make_unique<CJUXMemoryStream>();
                                                        stream->SetReadData(text.data(),
                                                                            static_cast<DWORD>(text.size()));
                                                        return stream;
                                                    }},
                                         StreamKind{"Script",
                                                    [](const std::string& text) -> std::unique_ptr<CJUXStream> {
                                                        std::vector<std::string> chunks;
                                                        // Pieces of two bytes; a text of odd length leaves a
                                                        // last piece of one, as substr stops at the end.
                                                        for (size_t i = 0; i < text.size(); i += 2)
                                                            chunks.push_back(text.substr(i, 2));
                                                        return std::make_unique<ScriptStream>(chunks);
                                                    }}),
                         [](const testing::TestParamInfo<StreamKind>& info) { return std::string(info.param.name); });

class StreamErrorTest : public testing::Test {
protected:
    CaptureLog m_log;
};

// With a limit of 2 the five bytes go out as "ab", "cd" and "e". With a limit of 0 the write
// succeeds without progress, which must end the loop with an error.
TEST_F(StreamErrorTest, ZeroByteWriteFailsWriteAll) {
    ScriptStream stream({});
    stream.writeLimit = 2;
    EXPECT_TRUE(stream.WriteAll("abcde", 5));
    EXPECT_EQ(stream.written, "abcde");
    stream.writeLimit = 0;
    EXPECT_FALSE(stream.WriteAll("x", 1));
    EXPECT_EQ(stream.GetLastError(), JUX_E_UNEXPECTED);
    EXPECT_EQ(m_log.Messages(),
              std::vector<std::string>{"Error in WriteAll. Write succeeded with zero bytes written."});
}

// The first two cases are real errors: one uses the text that belongs to the code, the other its
// own text without an operation prefix. The closed and aborted codes are recorded silently and
// must not abort.
TEST_F(StreamErrorTest, FirstRealErrorIsLoggedOnceAndAbortsTheStream) {
    struct Case {
        DWORD code;
        const WCHAR* text;
        const WCHAR* operation;
        const char* line;  // null: recorded without a line and without aborting
    } cases[] = {
        {JUX_E_TIMEOUT, nullptr, u"Read", "Error in Read. Operation timed out. (0x83FF0007)"},
        {JUX_E_UNEXPECTED, u"Own words.", nullptr, "Own words."},
        {JUX_E_STREAM_CLOSED, nullptr, u"Read", nullptr},
        {JUX_E_STREAM_ABORTED, nullptr, u"Read", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        m_log.Clear();
        ScriptStream stream({});
        stream.SetError(c.code, c.text, c.operation);
        // This second error must leave no trace in any of the cases: neither the code, the log nor
        // the abort count may change, even where the first code was the silent closed one.
        stream.SetError(JUX_E_ACCESS_DENIED, nullptr, u"Write");
        EXPECT_EQ(stream.GetLastError(), c.code);
        EXPECT_EQ(m_log.Messages(), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
        EXPECT_EQ(stream.aborts, c.line ? 1 : 0);
        // Clearing must bring the slot back to 0, the one value from which a new first error can
        // be recorded.
        stream.ClearError();
        EXPECT_EQ(stream.GetLastError(), 0u);
    }
}

// Closed and aborted are both silent, but only closed is exempt from HasError. The code is cleared
// in between because the second one would otherwise not be recorded.
TEST_F(StreamErrorTest, ClosedIsNotAnError) {
    ScriptStream stream({});
    stream.SetError(JUX_E_STREAM_CLOSED, nullptr, nullptr);
    EXPECT_FALSE(stream.HasError());
    stream.ClearError();
    stream.SetError(JUX_E_STREAM_ABORTED, nullptr, nullptr);
    EXPECT_TRUE(stream.HasError());
}

// Recording the error also calls Abort on the filter, which again finds no inner stream. The
// expected single line names Available, which shows that the nested report was dropped.
TEST_F(StreamErrorTest, FilterWithoutInnerStream) {
    CJUXFilterStream filter(nullptr, false);
    EXPECT_TRUE(filter.Available()) << "a read would not block: it fails";
    EXPECT_EQ(filter.GetLastError(), JUX_E_NO_FILTERED_STREAM);
    EXPECT_EQ(m_log.Messages(),
              std::vector<std::string>{"Error in Available. Filtered stream has not been set. (0x83FF0103)"});
    char c;
    DWORD count = 7;
    // The error is already recorded, so this read fails without changing the code.
    EXPECT_FALSE(filter.Read(&c, 1, &count));
    EXPECT_EQ(vesku::test::Narrow(filter.TypeName()), "Filter");
    EXPECT_EQ(vesku::test::Narrow(filter.Name()), "<unknown>");
}

// The first read gets the 2 bytes of the chunk although 4 were asked for, and the second one meets
// the scripted error. The inner stream logs that error; the filter's later one must go without a
// line of its own.
TEST_F(StreamErrorTest, FilterOverAFailedInnerStreamRecordsWithoutASecondLine) {
    // Deleted by the filter, which is created with ownership. The raw pointer remains usable for
    // checks while the filter lives.
    auto* inner = new ScriptStream({"ab"}, JUX_E_STREAM_ABORTED_BY_PEER);
    CJUXFilterStream filter(inner, true);
    char buffer[4];
    DWORD count;
    EXPECT_TRUE(filter.Read(buffer, 4, &count));
    EXPECT_FALSE(filter.Read(buffer, 4, &count));
    EXPECT_EQ(filter.GetLastError(), JUX_E_STREAM_ABORTED_BY_PEER) << "the inner error shows through";
    EXPECT_EQ(m_log.Messages().size(), 1u);
    filter.SetError(JUX_E_UNEXPECTED, nullptr, u"Parse");
    EXPECT_EQ(filter.GetLastError(), JUX_E_UNEXPECTED) << "its own error comes first";
    EXPECT_EQ(m_log.Messages().size(), 1u) << "the inner stream logged the failure already";
    EXPECT_EQ(inner->aborts, 2) << "once for its own error, once forwarded by the filter";
    EXPECT_EQ(vesku::test::Narrow(filter.TypeName()), "Script");
}

// Checks the branch of the filter's SetError for an inner stream that already failed. A real code
// is forwarded as one more Abort, while closed and aborted are only recorded.
TEST_F(StreamErrorTest, FilterOverAFailedInnerStreamEndsItOnlyForRealErrors) {
    struct Case {
        DWORD code;
        int innerAborts;  // beyond the inner stream's own one for its error
        bool real;
    } cases[] = {
        {JUX_E_UNEXPECTED, 1, true},
        {JUX_E_STREAM_CLOSED, 0, false},
        {JUX_E_STREAM_ABORTED, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        auto* inner = new ScriptStream({}, JUX_E_STREAM_ABORTED_BY_PEER);
        CJUXFilterStream filter(inner, true);
        char buffer[4];
        DWORD count;
        EXPECT_FALSE(filter.Read(buffer, 4, &count));
        // The baseline: the inner stream has aborted once because of its own error, and the table
        // counts from there. If this fails, the later counts mean nothing, hence the assertion
        // that stops the test.
        ASSERT_EQ(inner->aborts, 1);
        ::SetLastError(0);
        filter.SetError(c.code, nullptr, u"Read");
        EXPECT_EQ(filter.GetLastError(), c.code);
        EXPECT_EQ(::GetLastError(), c.code) << "the thread's last error, as for any stream";
        EXPECT_EQ(inner->aborts, 1 + c.innerAborts);
        // The filter's own code hides the inner one. With closed on top, HasError is false
        // although the inner stream holds a real error.
        EXPECT_EQ(filter.HasError(), c.real);
    }
}

// Covers a missing buffer and then a full one. The limit applies to the total length: after "abc"
// there is room for 2 of the 4 bytes, so "de" is appended and the call still fails.
TEST_F(StreamErrorTest, MemoryStreamWriteLimit) {
    TJUXByteBuffer buffer;
    CJUXMemoryStream stream;
    DWORD count = 9;
    EXPECT_FALSE(stream.Write("ab", 2, &count)) << "no buffer to write to";
    EXPECT_EQ(stream.GetLastError(), JUX_E_INVALID_PARAMETER);
    // The failed write left an error that would refuse further writes. Reset clears it and also
    // forgets the buffers, so the write buffer has to be set after it.
    stream.Reset();
    stream.SetWriteBuffer(&buffer, 5);
    EXPECT_TRUE(stream.Write("abc", 3, &count));
    EXPECT_EQ(count, 3u);
    EXPECT_FALSE(stream.Write("defg", 4, &count));
    EXPECT_EQ(count, 2u) << "what fitted was appended";
    // The failure made the stream drop its pointer to the buffer, but the bytes already appended
    // belong to the caller and remain.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetLength()), "abcde");
    EXPECT_EQ(stream.GetLastError(), JUX_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(m_log.Messages().back(), "Error in Write. The buffer is too small. (0x83FF000F)");
    EXPECT_TRUE(stream.Available()) << "an error waits to be reported";
}

// Peek sees 3 bytes and takes none, so the read after it starts at "a" again. Closing with "c"
// still unread makes the next read fail instead of delivering it.
TEST_F(StreamErrorTest, MemoryStreamCloseEndsReading) {
    std::string text = "abc";
    CJUXMemoryStream stream;
    stream.SetReadData(text.data(), 3);
    char buffer[4];
    DWORD count;
    EXPECT_TRUE(stream.Peek(buffer, 4, &count));
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(stream.Read(buffer, 2, &count));
    EXPECT_EQ(std::string(buffer, count), "ab");
    EXPECT_TRUE(stream.Close());
    EXPECT_EQ(stream.GetLastError(), JUX_E_STREAM_CLOSED);
    EXPECT_FALSE(stream.Read(buffer, 1, &count));
    EXPECT_TRUE(stream.Abort(nullptr));
    EXPECT_EQ(stream.GetLastError(), JUX_E_STREAM_CLOSED) << "the closed code stays";
    // Neither closing nor aborting a closed stream is a failure worth a line.
    EXPECT_TRUE(m_log.Lines().empty());
}

struct LineCase {
    const char* name;
    std::vector<std::string> chunks;
    bool keepLineEnd;
    std::vector<std::string> lines;  // every successful ReadLine in turn, until one answers false
};

class ReadLineTest : public testing::TestWithParam<LineCase> {
protected:
    CaptureLog m_log;
};

// The reader owns the script and reuses one string for the lines. After the last line ReadLine
// answers false with no error recorded, which is how a caller tells the end from a failure.
TEST_P(ReadLineTest, SplitsLines) {
    const LineCase& c = GetParam();
    CJUXLineReader reader(new ScriptStream(c.chunks), true);
    std::vector<std::string> lines;
    TJUXStringA line;
    // The bound of 10 keeps a reader that never reports the end from hanging the test; the tables
    // stay well below it.
    while (lines.size() < 10 && reader.ReadLine(line, c.keepLineEnd, false)) {
        // Built from pointer and length, since a zero byte would otherwise cut the line short.
        lines.emplace_back(line.CStr(), line.GetLength());
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(reader.GetLastError(), 0u);
    EXPECT_TRUE(m_log.Lines().empty());
}

// The reader looks ahead 64 bytes at a time, and several cases sit on that border. 63 letters and
// "\r" fill the first look exactly, so "\n" arrives in the next round and the "\r" must be found
// in bytes already taken. The long line needs looks of 64, 36, 64 and 37 bytes, because the script
// also stops at its own chunk borders. The zero-byte text gives its length of 7, as the literal
// alone would end after "a".
INSTANTIATE_TEST_SUITE_P(
    Lines, ReadLineTest,
    testing::Values(
        LineCase{"DropsLineEnd", {"abc\r\n"}, false, {"abc"}}, LineCase{"KeepsLineEnd", {"abc\r\n"}, true, {"abc\r\n"}},
        LineCase{"Sequence", {"one\ntwo\r", "\nthree\n"}, false, {"one", "two", "three"}},
        LineCase{"ReturnAtByte64NewlineAt65", {std::string(63, 'a') + "\r" + "\n"}, false, {std::string(63, 'a')}},
        LineCase{"ReturnAtByte64Kept", {std::string(63, 'a') + "\r" + "\n"}, true, {std::string(63, 'a') + "\r\n"}},
        LineCase{"ReturnEndsOneChunkNewlineBeginsNext", {"ab\r", "\ncd\n"}, false, {"ab", "cd"}},
        LineCase{"LastLineWithoutNewline", {"first\n", "tail"}, false, {"first", "tail"}},
        LineCase{"EmptyStream", {}, false, {}}, LineCase{"EmptyLines", {"\n\r\n"}, false, {"", ""}},
        LineCase{"ZeroByteStaysInTheLine", {std::string("a\0b\ncd\n", 7)}, false, {std::string("a\0b", 3), "cd"}},
        LineCase{"LongLineAcrossManyChunks",
                 {std::string(100, 'x'), std::string(100, 'y') + "\n"},
                 false,
                 {std::string(100, 'x') + std::string(100, 'y')}}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// The first call adds to "x" and drops the line end, the second adds to the result and keeps it.
// The third does not append, so the string is emptied before the end of the stream is noticed and
// stays empty.
TEST(ReadLineAppendTest, AppendKeepsWhatTheStringHeld) {
    CJUXLineReader reader(new ScriptStream({"abc\n", "def\n"}), true);
    TJUXStringA line("x");
    ASSERT_TRUE(reader.ReadLine(line, false, true));
    EXPECT_STREQ(line.CStr(), "xabc");
    ASSERT_TRUE(reader.ReadLine(line, true, true));
    EXPECT_STREQ(line.CStr(), "xabcdef\n");
    ASSERT_FALSE(reader.ReadLine(line, false, false)) << "the end before any byte";
    EXPECT_STREQ(line.CStr(), "");
}

// The cap of 100 counts the line end. 60 plus 40 bytes fit exactly and 60 plus 41 do not. In the
// last case 100 bytes are accepted without a line end, and the next look fails since nothing more
// is allowed.
TEST(ReadLineCapTest, LineLongerThanTheCapFails) {
    CaptureLog log;
    struct Case {
        std::vector<std::string> chunks;
        bool ok;
    } cases[] = {
        {{std::string(60, 'a'), std::string(39, 'a') + "\n"}, true},                   // cap bytes, line end included
        {{std::string(60, 'a'), std::string(40, 'a') + "\n"}, false},                  // cap + 1, split
        {{std::string(60, 'a'), std::string(40, 'a'), std::string(500, 'a')}, false},  // no line end at all
    };
    for (const Case& c : cases) {
        log.Clear();
        CJUXLineReader reader(new ScriptStream(c.chunks), true);
        reader.SetLineCap(100);
        TJUXStringA line;
        EXPECT_EQ(reader.ReadLine(line, false, false), c.ok);
        if (!c.ok) {
            EXPECT_EQ(reader.GetLastError(), JUX_E_UNEXPECTED);
            // The inner stream has no error here, so the reader logs the failure itself, exactly
            // once.
            ASSERT_EQ(log.Messages().size(), 1u);
            EXPECT_EQ(log.Messages()[0], "Error in Read. The line is longer than allowed.");
        }
    }
    // A reader whose cap was not set starts with the default of 16384 bytes.
    CJUXLineReader fresh(new ScriptStream({}), true);
    EXPECT_EQ(fresh.LineCap(), 16u * 1024u);
}

// ReadLine tests for the inner stream itself before it peeks, so the call ends with the filter's
// usual error code.
TEST(ReadLineCapTest, NoInnerStream) {
    CaptureLog log;
    CJUXLineReader reader(nullptr, false);
    TJUXStringA line;
    EXPECT_FALSE(reader.ReadLine(line, false, false));
    EXPECT_EQ(reader.GetLastError(), JUX_E_NO_FILTERED_STREAM);
}

}  // namespace
