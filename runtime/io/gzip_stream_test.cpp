/*
 * Checks the gzip stream against zlib itself, so that an error made alike in both directions can't
 * hide. ReferenceGzip and ReferenceGunzip call zlib directly, while Compress and ReadToEnd drive
 * the stream under test, all on repeatable bytes from Content. Memory streams serve as plain
 * sources and sinks; ScriptedStream stands in where a test controls availability or inspects the
 * calls and bytes that reach the inner stream. Failure tests also capture the log, because the
 * operation name and the number of lines are part of what they check.
 */
#include "runtime/io/gzip_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "runtime/io/file.h"
#include "runtime/openssl/testdata/scripted_stream.h"
#include "tests/support/capture_log.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::ElementsAre;
using vesku::test::ScriptedStream;

constexpr DWORD kNoLimit = 0x7FFFFFFF;

// Text-like bytes that compress, with some noise so that sizes around the buffer size stay interesting.
std::vector<BYTE> Content(size_t length, unsigned seed = 1) {
    // Of every 61 bytes, 50 follow the alphabet and 11 are noise; index 61 gives 'j', since 61 %
    // 26 is 9. The same seed gives the same bytes, so a test may call this again instead of
    // keeping a copy.
    std::vector<BYTE> bytes(length);
    unsigned state = seed;
    for (size_t i = 0; i < length; ++i) {
        // Unsigned arithmetic wraps by definition, so the sequence is the same everywhere. The
        // noise takes the top byte, as the low bits of such a generator repeat quickly.
        state = state * 1103515245u + 12345u;
        bytes[i] = (i % 61 < 50) ? static_cast<BYTE>('a' + (i % 26)) : static_cast<BYTE>(state >> 24);
    }
    return bytes;
}

// zlib's own gzip member of `data`, the reference our reader must accept.
std::vector<BYTE> ReferenceGzip(const std::vector<BYTE>& data, int level) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // Sized from deflateBound so that the single Z_FINISH call below can complete; it must be
    // asked after deflateInit2, as the bound depends on the settings.
    std::vector<BYTE> out(deflateBound(&z, data.size()) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Cuts the oversized buffer to the bytes really produced.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// zlib's reading of one gzip member; false when the member is broken or incomplete.
bool ReferenceGunzip(const std::vector<BYTE>& gzip, std::vector<BYTE>* out, bool wholeMember = true) {
    z_stream z{};
    if (inflateInit2(&z, 31) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(gzip.data());
    z.avail_in = static_cast<uInt>(gzip.size());
    int result = Z_OK;
    BYTE buffer[4096];
    // Z_OK means more may follow. Once the input runs out, inflate makes no progress and answers
    // Z_BUF_ERROR, which ends the loop and counts as an incomplete member.
    while (result == Z_OK) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        result = inflate(&z, Z_SYNC_FLUSH);
        // Appended before the result is judged, since the final round can deliver bytes together
        // with Z_STREAM_END.
        out->insert(out->end(), buffer, buffer + (sizeof buffer - z.avail_out));
        // Flushed output has no trailer yet, so running out of input is accepted as the end there.
        if (result == Z_BUF_ERROR && !wholeMember) result = Z_STREAM_END;
    }
    inflateEnd(&z);
    return result == Z_STREAM_END;
}

std::vector<BYTE> ToVector(const TJUXByteBuffer& buffer) {
    return std::vector<BYTE>(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

// The default piece doesn't divide 32768, so writes straddle the stream's buffer boundary. Empty
// data skips the loop and leaves the whole member to Close.
std::vector<BYTE> Compress(const std::vector<BYTE>& data, DWORD piece = 10000) {
    TJUXByteBuffer out;
    CJUXMemoryStream sink;
    sink.SetWriteBuffer(&out, kNoLimit);
    CJUXDeflateStream stream(&sink);
    for (size_t at = 0; at < data.size(); at += piece) {
        const DWORD n = static_cast<DWORD>(std::min<size_t>(piece, data.size() - at));
        DWORD count = 0;
        EXPECT_TRUE(stream.Write(data.data() + at, n, &count));
        EXPECT_EQ(count, n);
    }
    EXPECT_TRUE(stream.Close());
    // Copied only after Close, because the tail of the member stays in the stream until then.
    return ToVector(out);
}

// Count 0 is the end and false is a failure. Bytes read before a failure stay in the output, which
// the cut-off test uses.
bool ReadToEnd(CJUXStream* stream, std::vector<BYTE>* out, DWORD piece = 7000) {
    std::vector<BYTE> buffer(piece);
    for (;;) {
        DWORD count = 0;
        if (!stream->Read(buffer.data(), piece, &count)) return false;
        if (count == 0) return true;
        out->insert(out->end(), buffer.begin(), buffer.begin() + count);
    }
}

TEST(GzipStreamTest, CompressesIntoOneMemberThatZlibAndTheStreamReadBack) {
    // The sizes cover empty input, one byte either side of the 32768-byte buffer, and inputs that
    // need several buffers.
    for (size_t size :
         {size_t{0}, size_t{1}, size_t{32767}, size_t{32768}, size_t{32769}, size_t{100000}, size_t{1} << 20}) {
        SCOPED_TRACE(size);
        std::vector<BYTE> data = Content(size);
        std::vector<BYTE> gzip = Compress(data);
        // The smallest member is 20 bytes: 10 of header, 2 for an empty final block and 8 for
        // checksum and length.
        ASSERT_GE(gzip.size(), 20u);
        EXPECT_EQ(gzip[0], 0x1f);
        EXPECT_EQ(gzip[1], 0x8b);
        std::vector<BYTE> reference;
        ASSERT_TRUE(ReferenceGunzip(gzip, &reference));
        EXPECT_EQ(reference, data);

        CJUXMemoryStream source;
        source.SetReadData(gzip.data(), static_cast<DWORD>(gzip.size()));
        CJUXDeflateStream reader(&source);
        std::vector<BYTE> back;
        ASSERT_TRUE(ReadToEnd(&reader, &back));
        EXPECT_EQ(back, data);
        // Reading to the end has dropped the read side, so the leftover check in Close finds
        // nothing.
        EXPECT_TRUE(reader.Close());
    }
}

TEST(GzipStreamTest, ShutdownWithoutDataWritesACompleteEmptyMember) {
    TJUXByteBuffer out;
    CJUXMemoryStream sink;
    sink.SetWriteBuffer(&out, kNoLimit);
    CJUXDeflateStream stream(&sink);
    ASSERT_TRUE(stream.Shutdown());
    std::vector<BYTE> gzip = ToVector(out);
    EXPECT_EQ(gzip.size(), 20u) << "header and trailer only";
    std::vector<BYTE> reference;
    ASSERT_TRUE(ReferenceGunzip(gzip, &reference));
    EXPECT_TRUE(reference.empty());
    EXPECT_TRUE(stream.Close());
    // The write side is already gone, so Close's own finish request returns without output.
    EXPECT_EQ(out.GetLength(), 20) << "Close after Shutdown adds nothing";
}

TEST(GzipStreamTest, ReadsReferenceMembersOfEveryLevelThenLogsTheShutdown) {
    std::vector<BYTE> data = Content(70000, 3);
    for (int level : {1, 6, 9}) {
        SCOPED_TRACE(level);
        vesku::test::CaptureLog log(JUX_LOG_DEBUG);
        std::vector<BYTE> gzip = ReferenceGzip(data, level);
        CJUXMemoryStream source;
        source.SetReadData(gzip.data(), static_cast<DWORD>(gzip.size()));
        CJUXDeflateStream reader(&source);
        std::vector<BYTE> back;
        // Pieces of 1000 fill the destination long before the input is used up, so inflate must
        // resume from leftover input many times.
        ASSERT_TRUE(ReadToEnd(&reader, &back, 1000));
        EXPECT_EQ(back, data);
        // The write side is still open at this point; had it ended too, the message would be
        // "Closed." instead.
        EXPECT_THAT(log.Messages(), ElementsAre("Shutdown received."));
        std::vector<vesku::test::CapturedLine> lines = log.Captured();
        EXPECT_EQ(lines[0].tag, "Deflate");
        EXPECT_EQ(lines[0].level, JUX_LOG_DEBUG);
    }
}

TEST(GzipStreamTest, PeekThenReadDeliverTheSameBytesOnce) {
    std::vector<BYTE> data = Content(5000);
    std::vector<BYTE> gzip = ReferenceGzip(data, 9);
    CJUXMemoryStream source;
    source.SetReadData(gzip.data(), static_cast<DWORD>(gzip.size()));
    CJUXDeflateStream reader(&source);
    BYTE peeked[100], read[60];
    DWORD count = 0;
    // The 100 bytes are both given to the caller and kept in the stream.
    ASSERT_TRUE(reader.Peek(peeked, sizeof peeked, &count));
    ASSERT_EQ(count, 100u);
    ASSERT_TRUE(reader.Read(read, sizeof read, &count));
    ASSERT_EQ(count, 60u);
    EXPECT_EQ(std::vector<BYTE>(read, read + 60), std::vector<BYTE>(peeked, peeked + 60));
    std::vector<BYTE> rest;
    // The first of these reads returns the 40 kept bytes, then inflating goes on, for 4940 in all.
    ASSERT_TRUE(ReadToEnd(&reader, &rest));
    EXPECT_EQ(rest, std::vector<BYTE>(data.begin() + 60, data.end()));
}

TEST(GzipStreamTest, DataBehindTheMemberIsNotReadButUnreadContentIsExcessInput) {
    std::vector<BYTE> data = Content(3000);
    std::vector<BYTE> gzip = ReferenceGzip(data, 9);
    {
        std::vector<BYTE> trailing = gzip;
        // These bytes enter the input buffer along with the member, but inflate stops at the
        // trailer and Close doesn't look behind it.
        trailing.insert(trailing.end(), {'j', 'u', 'n', 'k'});
        CJUXMemoryStream source;
        source.SetReadData(trailing.data(), static_cast<DWORD>(trailing.size()));
        CJUXDeflateStream reader(&source);
        std::vector<BYTE> back;
        ASSERT_TRUE(ReadToEnd(&reader, &back));
        EXPECT_EQ(back, data);
        EXPECT_TRUE(reader.Close());
    }
    {
        vesku::test::CaptureLog log;
        ScriptedStream source;
        source.AddRead(gzip);
        CJUXDeflateStream reader(&source);
        BYTE part[100];
        DWORD count = 0;
        ASSERT_TRUE(reader.Read(part, sizeof part, &count));
        // 2900 bytes are still unread, so the one-byte read in Close succeeds, and that is the
        // failure.
        EXPECT_FALSE(reader.Close());
        EXPECT_EQ(reader.GetLastError(), JUX_E_STREAM_ABORTED);
        EXPECT_THAT(log.Messages(), ElementsAre("Error in Close. Excess input."));
        EXPECT_TRUE(source.Written().empty()) << "a stream that was only read writes no trailer";
    }
}

TEST(GzipStreamTest, WriteAfterShutdownFailsInDeflate) {
    vesku::test::CaptureLog log;
    ScriptedStream sink;
    CJUXDeflateStream stream(&sink);
    ASSERT_TRUE(stream.Shutdown());
    BYTE data[3] = {1, 2, 3};
    DWORD count = 0;
    EXPECT_FALSE(stream.Write(data, sizeof data, &count));
    EXPECT_EQ(stream.GetLastError(), JUX_E_STREAM_SHUT_DOWN);
    // Only the start of the line is compared, as the rest is the text for the error code.
    ASSERT_EQ(log.Messages().size(), 1u);
    EXPECT_EQ(log.Messages()[0].rfind("Error in Deflate. ", 0), 0u) << log.Messages()[0];
}

TEST(GzipStreamTest, FilesCutShortFailInsteadOfEndingEarly) {
    std::vector<BYTE> data = Content(50000, 9);
    std::vector<BYTE> gzip = ReferenceGzip(data, 9);
    // The cuts fall before any byte, inside the 10-byte header, right behind it, in the middle of
    // the data, before the 8-byte trailer and inside it.
    for (size_t cut : {size_t{0}, size_t{5}, size_t{10}, gzip.size() / 2, gzip.size() - 8, gzip.size() - 1}) {
        SCOPED_TRACE(cut);
        vesku::test::CaptureLog log;
        CJUXMemoryStream source;
        source.SetReadData(gzip.data(), static_cast<DWORD>(cut));
        CJUXDeflateStream reader(&source);
        std::vector<BYTE> back;
        EXPECT_FALSE(ReadToEnd(&reader, &back));
        // Equality is allowed: with just the trailer missing, all the content may be delivered
        // before the failure shows.
        EXPECT_LE(back.size(), data.size());
        EXPECT_EQ(reader.GetLastError(), JUX_E_STREAM_ABORTED);
        EXPECT_THAT(log.Messages(), ElementsAre("Error in Inflate. Unexpected end of compressed data."));
        // The recorded error makes Close fail as well, so a caller that checks only Close still
        // learns of it.
        EXPECT_FALSE(reader.Close());
    }
}

TEST(GzipStreamTest, BrokenDataFailsInInflate) {
    vesku::test::CaptureLog log;
    std::vector<BYTE> gzip = ReferenceGzip(Content(1000), 9);
    // Spoils the first of the two gzip signature bytes, so inflate rejects the header before
    // decoding anything.
    gzip[0] = 0x1e;
    CJUXMemoryStream source;
    source.SetReadData(gzip.data(), static_cast<DWORD>(gzip.size()));
    CJUXDeflateStream reader(&source);
    std::vector<BYTE> back;
    EXPECT_FALSE(ReadToEnd(&reader, &back));
    EXPECT_EQ(reader.GetLastError(), JUX_E_UNEXPECTED);
    ASSERT_EQ(log.Messages().size(), 1u);
    // -3 is Z_DATA_ERROR. The lower-case "inflate" marks an error from zlib; the stream's own read
    // failures say "Inflate".
    EXPECT_EQ(log.Messages()[0].rfind("Error in inflate. (-3) ", 0), 0u) << log.Messages()[0];
}

TEST(GzipStreamTest, CompressOnlyStreamNeverReadsItsInner) {
    ScriptedStream sink;
    // Any read of the inner stream would fail, so a stray one in Close would show up as an error
    // as well as in the call count.
    sink.FailReadsAtEnd(JUX_E_ACCESS_DENIED);
    sink.SetAvailable(false);
    CJUXDeflateStream stream(&sink);
    std::vector<BYTE> data = Content(40000);
    DWORD count = 0;
    ASSERT_TRUE(stream.Write(data.data(), static_cast<DWORD>(data.size()), &count));
    EXPECT_TRUE(stream.Close());
    EXPECT_EQ(sink.ReadCalls(), 0);
    std::vector<BYTE> reference;
    ASSERT_TRUE(ReferenceGunzip(sink.Written(), &reference));
    EXPECT_EQ(reference, data);
}

TEST(GzipStreamTest, CompressOnlyStreamOverAWriteOnlyFileClosesCleanly) {
    vesku::test::TempDir dir;
    const std::u16string path = (dir / "old.log.gz").u16string();
    auto* file = new CJUXFile;
    ASSERT_TRUE(file->Open(path.c_str(), JUX_FILE_CREATE_ALWAYS, JUX_FILE_WRITE));
    CJUXDeflateStream stream(file);
    // Hands the file over, which is why the test never deletes it. Close must then close the file
    // before it is opened again below.
    stream.SetOwnsInner(true);
    std::vector<BYTE> data = Content(70000);
    DWORD count = 0;
    ASSERT_TRUE(stream.Write(data.data(), static_cast<DWORD>(data.size()), &count));
    EXPECT_TRUE(stream.Close());

    // Not owned by the reader, so it is declared first and outlives it.
    CJUXFile readBack(path.c_str());
    CJUXDeflateStream reader(&readBack);
    std::vector<BYTE> back;
    ASSERT_TRUE(ReadToEnd(&reader, &back));
    EXPECT_EQ(back, data);
}

TEST(GzipStreamTest, FlushMakesEverythingWrittenSoFarDecodable) {
    ScriptedStream sink;
    CJUXDeflateStream stream(&sink);
    std::vector<BYTE> data = Content(1234);
    DWORD count = 0;
    ASSERT_TRUE(stream.Write(data.data(), static_cast<DWORD>(data.size()), &count));
    ASSERT_TRUE(stream.Flush());
    std::vector<BYTE> decoded;
    // The stream is not closed, so this decodes an unfinished member, and the content is what
    // counts.
    ReferenceGunzip(sink.Written(), &decoded, false);
    EXPECT_EQ(decoded, data);
}

TEST(GzipStreamTest, OwnedInnerIsClosedOnceWhenBothSidesEnd) {
    std::vector<BYTE> gzip = ReferenceGzip(Content(100), 9);
    auto* source = new ScriptedStream;
    source->AddRead(gzip);
    CJUXDeflateStream stream(source);
    stream.SetOwnsInner(true);
    std::vector<BYTE> back;
    ASSERT_TRUE(ReadToEnd(&stream, &back));
    // Only the read side has ended; the inner stream must stay open for the trailer that Shutdown
    // still writes.
    EXPECT_EQ(source->CloseCalls(), 0);
    ASSERT_TRUE(stream.Shutdown());
    // Being closed is recorded as a last error but doesn't count as a failure, so the Close and
    // Read below succeed.
    EXPECT_EQ(stream.GetLastError(), JUX_E_STREAM_CLOSED);
    EXPECT_EQ(source->CloseCalls(), 1);
    EXPECT_TRUE(stream.Close());
    EXPECT_EQ(source->CloseCalls(), 1);
    DWORD count = 0;
    BYTE byte = 0;
    EXPECT_TRUE(stream.Read(&byte, 1, &count)) << "a closed stream reads as ended";
    EXPECT_EQ(count, 0u);
}

TEST(GzipStreamTest, AvailabilityFollowsDecodedBytesAndTheInnerStream) {
    std::vector<BYTE> gzip = ReferenceGzip(Content(300), 9);
    ScriptedStream source;
    source.SetAvailable(false);
    CJUXDeflateStream reader(&source);
    // The probe finds no input and the inner stream not ready, so it gives up without calling
    // Read.
    EXPECT_FALSE(reader.Available()) << "nothing decoded and nothing to read";
    EXPECT_FALSE(reader.WaitAvailable(0));
    source.AddRead(gzip);
    source.SetAvailable(true);
    // The probe has room for at least 4096 bytes, so all 300 can be decoded here and kept until
    // they are read.
    EXPECT_TRUE(reader.Available());
    EXPECT_TRUE(reader.WaitAvailable(1000));
    std::vector<BYTE> back;
    ASSERT_TRUE(ReadToEnd(&reader, &back));
    // A probe that lost or repeated its bytes would break this comparison.
    EXPECT_EQ(back, Content(300)) << "what the probes decoded is read once";
    EXPECT_TRUE(reader.Available()) << "an ended stream does not block";
}

}  // namespace
