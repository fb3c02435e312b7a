/*
 * Tests the buffering of CFileTransferSocket against an in-memory connection. The double logs the
 * size of each write it receives, so the tests can tell when bytes left the buffer as well as
 * which bytes they were. Input is queued before the reads, and running out of it acts as a failed
 * read. Tests that expect a counted failure create a RecordingErrorCounter first and look up the
 * code in it.
 */
#include "engine/transfer/file_transfer_socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "tests/support/recording_error_counter.h"

namespace {

// Records the size of every write that reaches the connection and serves reads from a script.
class RecordingClientSocket : public CClientSocket {
public:
    // Hands over as much of the queue as fits, so a small value read through the socket can drain
    // more than it asked for. Empty input fails without setting a stream error.
    bool Read(void* buffer, DWORD n, DWORD* count) override {
        ++reads;
        *count = 0;
        if (failReads || input.empty()) return false;
        const DWORD take = std::min<DWORD>(n, static_cast<DWORD>(input.size()));
        for (DWORD i = 0; i < take; ++i) {
            static_cast<uint8_t*>(buffer)[i] = input.front();
            input.pop_front();
        }
        *count = take;
        return true;
    }
    // Bytes are recorded even when an error is set; the result only mirrors that error.
    bool Write(const void* bytes, DWORD n) override {
        writes.push_back(n);
        const auto* in = static_cast<const uint8_t*>(bytes);
        sent.insert(sent.end(), in, in + n);
        return error == 0;
    }
    bool ReadAll(void* buffer, DWORD n) override {
        DWORD got = 0;
        return Read(buffer, n, &got) && got == n;
    }
    DWORD LastError() override { return error; }

    std::deque<uint8_t> input;
    std::vector<DWORD> writes;
    std::vector<uint8_t> sent;
    DWORD error = 0;
    bool failReads = false;
    int reads = 0;
};

TEST(FileTransferSocketTest, WritesReachTheConnectionAtTheThresholdOrWhenTheBufferIsFull) {
    struct Case {
        const char* name;
        std::vector<DWORD> writes;
        bool flushAfter;
        std::vector<DWORD> expected;
    };
    // The threshold is 4096 and the buffer 65536. In the last case 3000 bytes stay pending, and
    // the fourth write brings them to 4100, which leave as one write rather than being cut at
    // 4096.
    const Case cases[] = {
        {"small write waits for a flush", {10}, false, {}},
        {"small write goes out with the flush", {10}, true, {10}},
        {"a write past the threshold goes at once", {5000}, false, {5000}},
        {"a write larger than the buffer fills it, then the rest passes the threshold", {70000}, false, {65536, 4464}},
        {"writes gather until the threshold", {1000, 1000, 1000, 1100}, false, {4100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingClientSocket connection;
        CFileTransferSocket socket(connection);
        socket.SetCompression(0);
        // Nothing is buffered yet, so this succeeds without a write and the recorded list starts
        // empty.
        ASSERT_TRUE(socket.CompressOut(false));
        socket.SetFlushThreshold(4096);
        std::vector<uint8_t> bytes;
        for (DWORD n : c.writes) {
            std::vector<uint8_t> data(n);
            // Values run on from one write to the next, modulo 256, so lost or swapped bytes show
            // up in the comparison.
            for (DWORD i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(bytes.size() + i);
            bytes.insert(bytes.end(), data.begin(), data.end());
            ASSERT_TRUE(socket.Write(data.data(), n));
        }
        if (c.flushAfter) {
            ASSERT_TRUE(socket.Flush());
        }
        EXPECT_EQ(connection.writes, c.expected);
        // In the case that expects no writes the bytes are still buffered, so there is nothing to
        // compare.
        if (!c.expected.empty()) {
            EXPECT_EQ(connection.sent, bytes);
        }
    }
}

// The first refill takes all six bytes; the last two must then come from the buffer, as the
// connection has no more to give.
TEST(FileTransferSocketTest, ReadIntIsLittleEndianAndKeepsWhatFollows) {
    RecordingClientSocket connection;
    connection.input = {0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB};
    CFileTransferSocket socket(connection);
    EXPECT_EQ(socket.ReadInt(), 0x04030201u);
    uint8_t rest[2] = {};
    ASSERT_TRUE(socket.ReadAll(rest, 2));
    EXPECT_EQ(rest[0], 0xAA);
    EXPECT_EQ(rest[1], 0xBB);
}

// Two bytes arrive and the next refill finds the input empty, so the value stays incomplete
// although LastError is 0.
TEST(FileTransferSocketTest, AFailedReadIntGivesAllOnesAndCountsIt) {
    vesku::test::RecordingErrorCounter counter;
    RecordingClientSocket connection;
    connection.input = {0x01, 0x02};
    CFileTransferSocket socket(connection);
    EXPECT_EQ(socket.ReadInt(), 4294967295u);
    EXPECT_EQ(counter.ErrorCount(0x1500), 1);
}

TEST(FileTransferSocketTest, AStreamErrorFailsReadsAndWrites) {
    RecordingClientSocket connection;
    connection.input = {1, 2, 3};
    connection.error = 5;
    CFileTransferSocket socket(connection);
    uint8_t byte = 0;
    DWORD count = 0;
    EXPECT_FALSE(socket.Read(&byte, 1, &count));
    // The error is checked before the connection is asked, so the three queued bytes are never
    // fetched.
    EXPECT_EQ(connection.reads, 0);
    // The one-byte write is only buffered and succeeds; the flush is what reports the error.
    EXPECT_FALSE(socket.Write("x", 1) && socket.Flush());
}

// After the first send the four new bytes are far below the threshold, so they wait for the flush.
TEST(FileTransferSocketTest, WriteIntFlushesAtTheThreshold) {
    RecordingClientSocket connection;
    CFileTransferSocket socket(connection);
    socket.SetFlushThreshold(4096);
    std::vector<uint8_t> filler(4094);
    ASSERT_TRUE(socket.Write(filler.data(), 4094));
    socket.WriteInt(0x11223344u);  // 4098 bytes would pass the threshold: the 4094 go first
    EXPECT_EQ(connection.writes, (std::vector<DWORD>{4094}));
    ASSERT_TRUE(socket.Flush());
    EXPECT_EQ(connection.writes, (std::vector<DWORD>{4094, 4}));
    EXPECT_EQ(std::vector<uint8_t>(connection.sent.end() - 4, connection.sent.end()),
              (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
}

// 90000 bytes exceed the initial 65536 buffer but not the new size or threshold, so nothing leaves
// before the flush.
TEST(FileTransferSocketTest, ALargerThresholdGrowsTheBuffers) {
    RecordingClientSocket connection;
    CFileTransferSocket socket(connection);
    socket.SetFlushThreshold(100000);
    EXPECT_EQ(socket.bufferSize(), 100000u);
    std::vector<uint8_t> data(90000, 7);
    ASSERT_TRUE(socket.Write(data.data(), 90000));
    EXPECT_TRUE(connection.writes.empty());
    ASSERT_TRUE(socket.Flush());
    EXPECT_EQ(connection.writes, (std::vector<DWORD>{90000}));
}

TEST(FileTransferSocketTest, SwitchingCompressionWithPendingOutputIsCountedAndStored) {
    vesku::test::RecordingErrorCounter counter;
    RecordingClientSocket connection;
    CFileTransferSocket socket(connection);
    EXPECT_EQ(socket.compressionLevel(), -1);
    ASSERT_TRUE(socket.Write("ab", 2));
    socket.SetCompression(0);
    EXPECT_EQ(counter.ErrorCount(0x1503), 1);
    EXPECT_EQ(socket.compressionLevel(), 0);
    // The level is already 0, so the call returns before the pending check and the count stays at
    // 1, though "ab" is still buffered.
    socket.SetCompression(0);
    EXPECT_EQ(counter.ErrorCount(0x1503), 1);
}

}  // namespace
