/*
 * Exercises the socket buffer against real pool buffers, comparing its totals with the pool's own
 * count of buffers in use. One case replays random appends, drops and copies against a plain
 * deque, others pin down the free-room arithmetic and the sizes a base gives its sockets, and the
 * last runs a waiting reader against a writer on another thread. Apart from the size cases, each
 * test uses the fixture's base, and the tests that touch a buffer hold its lock through a guard,
 * as its methods require.
 */
#include "transport/zelv/socket_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "runtime/system/error.h"
#include "transport/zelv/zelv_base.h"

namespace {

// A buffer whose one byte sits at the very end of its area: nothing can be merged behind it.
ZelvPacketBuffer* FullBuffer(ZelvBufferPool& pool, BYTE value) {
    ZelvPacketBuffer* buffer = pool.Get(false);
    buffer->data = buffer->AreaStart() + buffer->AreaSize() - 1;
    buffer->data[0] = value;
    buffer->length = 1;
    return buffer;
}

ZelvPacketBuffer* Bytes(ZelvBufferPool& pool, size_t length, BYTE value) {
    const std::vector<BYTE> bytes(length, value);
    return ZelvChainFromBytes(pool, bytes.data(), length);
}

// The test framework builds a new fixture for each test, so the pool counts checked below include
// no buffers from another test.
class ZelvSocketBufferTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(base_.Init()); }
    ZelvBase base_{ZelvBaseOptions{.manualTicks = true}};
};

TEST_F(ZelvSocketBufferTest, EveryPacketBufferIsAccounted256AndSmallAppendsMerge) {
    ZelvSocketBuffer buffer("so_rcv", base_.Pool(), base_.Ceiling(), base_.DataCeiling());
    CJUXLockGuard guard(buffer.Lock());
    ASSERT_TRUE(buffer.Reserve(100000));
    buffer.Append(FullBuffer(base_.Pool(), 9));
    // The first small chain cannot go behind a full buffer; the next two merge into it.
    for (BYTE i = 0; i < 3; ++i) buffer.Append(Bytes(base_.Pool(), 10, i));
    // 1 + 3 × 10 bytes in two buffers: the full one, and one that collected all three small
    // chains.
    EXPECT_EQ(31u, buffer.Bytes());
    EXPECT_EQ(2u * 256, buffer.Accounted());
    EXPECT_EQ(2u, base_.Pool().BuffersInUse());
    buffer.Append(Bytes(base_.Pool(), 1000, 4));
    EXPECT_EQ(1031u, buffer.Bytes());
    // How many buffers 1000 bytes take depends on the pool's buffer capacity, so the count is read
    // from the pool instead of being written down here.
    const size_t buffers = base_.Pool().BuffersInUse();
    EXPECT_EQ(buffers * 256, buffer.Accounted());
    BYTE out[32];
    // The 32 bytes cross three appends' boundaries: offset 0 is the 9, 1-10 are 0, 11-20 are 1,
    // 21-30 are 2, and 31 is the first 4.
    ASSERT_TRUE(buffer.CopyOut(0, 32, out));
    EXPECT_EQ(9, out[0]);
    EXPECT_EQ(0, out[1]);
    EXPECT_EQ(1, out[11]);
    EXPECT_EQ(2, out[30]);
    EXPECT_EQ(4, out[31]);
    // Dropping a buffer whole gives its accounting back; dropping part of one keeps it.
    buffer.Drop(1);
    EXPECT_EQ((buffers - 1) * 256, buffer.Accounted());
    // Takes 29 of the second buffer's 30 bytes; the one left keeps the whole 256 charged until the
    // next drop.
    buffer.Drop(29);
    EXPECT_EQ((buffers - 1) * 256, buffer.Accounted());
    buffer.Drop(1);
    EXPECT_EQ((buffers - 2) * 256, buffer.Accounted());
    EXPECT_EQ(1000u, buffer.Bytes());
    buffer.Flush();
    EXPECT_EQ(0u, buffer.Bytes());
    EXPECT_EQ(0u, buffer.Accounted());
    EXPECT_EQ(0u, base_.Pool().BuffersInUse());
}

// Copies start where the previous one began when they can: whatever mix of forward and backward copies,
// partial and whole drops and appends comes, every copy reads the bytes a plain model holds.
TEST_F(ZelvSocketBufferTest, CopiesAfterAnyMixOfDropsAndAppendsReadWhatTheBufferHolds) {
    ZelvSocketBuffer buffer("so_snd", base_.Pool(), base_.Ceiling(), base_.DataCeiling());
    CJUXLockGuard guard(buffer.Lock());
    ASSERT_TRUE(buffer.Reserve(200000));
    std::deque<BYTE> model;
    // The fixed seed makes a failing round repeatable.
    std::mt19937 random(11);
    BYTE next = 0;
    for (int round = 0; round < 4000; ++round) {
        const uint32_t op = random() % 10;
        // Of ten values three append, two drop and five copy; an empty model forces an append so
        // that the other two have bytes to work on.
        if (op < 3 || model.empty()) {
            std::vector<BYTE> bytes(1 + random() % 700);
            // The counter runs on across appends, so a copy taken from a wrong offset shows up
            // unless it is off by a multiple of 256.
            for (BYTE& b : bytes) b = next++;
            buffer.Append(ZelvChainFromBytes(base_.Pool(), bytes.data(), bytes.size()));
            model.insert(model.end(), bytes.begin(), bytes.end());
        } else if (op < 5) {
            const size_t n = std::min<size_t>(model.size(), random() % 600);
            buffer.Drop(n);
            model.erase(model.begin(), model.begin() + static_cast<long>(n));
        } else {
            // The + 1 lets the offset fall just past the last byte, where the length becomes 0 and
            // the copy must still succeed.
            const size_t offset = random() % (model.size() + 1);
            const size_t length = std::min<size_t>(model.size() - offset, random() % 1500);
            // Has room for one byte more than is held past the offset, because the failing copy
            // below asks for that much.
            std::vector<BYTE> out(model.size() - offset + 1);
            ASSERT_TRUE(buffer.CopyOut(offset, length, out.data())) << "round " << round;
            ASSERT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(length),
                                   model.begin() + static_cast<long>(offset)))
                << "round " << round << " offset " << offset << " length " << length;
            // One byte too many must be refused. This call also moves the remembered start, so
            // later rounds check that a failed copy leaves a usable one.
            EXPECT_FALSE(buffer.CopyOut(offset, model.size() - offset + 1, out.data()));
        }
        ASSERT_EQ(model.size(), buffer.Bytes());
    }
    buffer.Flush();
}

TEST_F(ZelvSocketBufferTest, FreeRoomIsTheSmallerOfBytesAndAccountingRoom) {
    ZelvSocketBuffer buffer("so_snd", base_.Pool(), base_.Ceiling(), base_.DataCeiling());
    CJUXLockGuard guard(buffer.Lock());
    ASSERT_TRUE(buffer.Reserve(1000));
    EXPECT_EQ(8000u, buffer.Limit());
    EXPECT_EQ(1000u, buffer.Space());
    buffer.Append(Bytes(base_.Pool(), 900, 1));
    EXPECT_EQ(100u, buffer.Space());  // bytes bind
    buffer.Flush();
    for (int i = 0; i < 31; ++i) buffer.Append(FullBuffer(base_.Pool(), 1));
    EXPECT_EQ(31u, buffer.Bytes());
    EXPECT_EQ(31u * 256, buffer.Accounted());
    // 31 × 256 = 7936 leaves 64 of the 8000, while the byte side would still allow 969.
    EXPECT_EQ(8000u - 31 * 256, buffer.Space());  // accounting binds
    // The 32nd buffer brings the charge to 8192, past the limit, and the free room must read 0 and
    // not wrap to a huge number.
    buffer.Append(FullBuffer(base_.Pool(), 1));
    EXPECT_EQ(0u, buffer.Space());
    // The limit never exceeds the ceiling.
    ASSERT_TRUE(buffer.Reserve(base_.DataCeiling()));
    // Eight times the data ceiling is far above the ceiling, so the ceiling is what binds.
    EXPECT_EQ(base_.Ceiling(), buffer.Limit());
}

TEST_F(ZelvSocketBufferTest, AReservationAboveTheDataCeilingIsRefusedAndTheOldSizeKept) {
    // B = 512 KiB: ceiling 2 MiB, data ceiling (2 MiB / 2304) × 2048.
    EXPECT_EQ(0x80000u, base_.BufferSize());
    // The division is whole: 2097152 / 2304 = 910, and 910 × 2048 = 1863680.
    EXPECT_EQ(2097152u / 2304 * 2048, base_.DataCeiling());
    std::unique_ptr<ZelvSocket> socket = base_.NewSocket();
    CJUXLockGuard guard(socket->receive.Lock());
    EXPECT_EQ(2 * 0x80000u, socket->receive.HighWater());
    EXPECT_EQ(1u, socket->receive.LowWater());
    EXPECT_EQ(0x80000u, socket->send.HighWater());
    EXPECT_EQ(2048u, socket->send.LowWater());
    EXPECT_TRUE(socket->receive.Reserve(base_.DataCeiling()));
    EXPECT_FALSE(socket->receive.Reserve(base_.DataCeiling() + 1));
    EXPECT_EQ(base_.DataCeiling(), socket->receive.HighWater());
    // The lock lives inside the socket, so the guard lets go before the socket is given up.
    guard.Leave();
    base_.FreeSocket(std::move(socket));
    EXPECT_EQ(0u, base_.SocketCount());
}

TEST(ZelvBaseSizes, SmallBuffersAreRaisedTo64KiBAndChunksToFourTimesThat) {
    ZelvBase base(ZelvBaseOptions{.bufferSize = 1000, .chunkSize = 4096, .manualTicks = true});
    ASSERT_TRUE(base.Init());
    EXPECT_EQ(65536u, base.BufferSize());
    EXPECT_EQ(262144u, base.ChunkSize());
    // 262144 bytes per chunk / 256 per buffer = 1024.
    EXPECT_EQ(1024u, base.Pool().BuffersPerChunk());
}

TEST(ZelvBaseSizes, SocketsTakeGenerationsInOrder) {
    ZelvBase base(ZelvBaseOptions{.manualTicks = true});
    ASSERT_TRUE(base.Init());
    auto first = base.NewSocket();
    auto second = base.NewSocket();
    EXPECT_EQ(first->generation + 1, second->generation);
    EXPECT_EQ(2u, base.SocketCount());
    base.FreeSocket(std::move(first));
    base.FreeSocket(std::move(second));
}

// A reader that waits whenever the buffer is empty and a writer that appends one byte at a time: a lost
// wake-up leaves the reader waiting, which the real clock's time-out then reports.
TEST_F(ZelvSocketBufferTest, AppendAndDropRoundsWithAWaitingReaderLoseNoWakeUpConcurrent) {
    constexpr int kRounds = 100000;
    std::unique_ptr<ZelvSocket> socket = base_.NewSocket();
    ZelvSocketBuffer& buffer = socket->receive;
    std::atomic<bool> timedOut{false};
    std::thread reader([&] {
        int received = 0;
        CJUXLockGuard guard(buffer.Lock());
        while (received < kRounds) {
            // A wake-up is no promise of bytes. Two appends may both see the flag and signal; if
            // the reader drains both after the first signal, the second ends its next wait on an
            // empty buffer.
            while (buffer.Bytes() == 0) {
                // A byte can arrive between the time-out and retaking the lock, so only a time-out
                // with the buffer still empty is a failure.
                if (buffer.Wait(guard, 10000) != 0 && buffer.Bytes() == 0) {
                    timedOut = true;
                    return;
                }
            }
            received += static_cast<int>(buffer.Bytes());
            buffer.Drop(buffer.Bytes());
        }
    });
    for (int i = 0; i < kRounds && !timedOut; ++i) {
        ZelvPacketBuffer* one = base_.Pool().Get(false);
        ASSERT_NE(nullptr, one);
        one->length = 1;
        // A new guard each round, because WakeAfterChange may return with the lock already left.
        CJUXLockGuard guard(buffer.Lock());
        buffer.Append(one);
        buffer.WakeAfterChange(guard);
    }
    reader.join();
    EXPECT_FALSE(timedOut.load());
    base_.FreeSocket(std::move(socket));
    EXPECT_EQ(0u, base_.Pool().BuffersInUse());
}

}  // namespace
