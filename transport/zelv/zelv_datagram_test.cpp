// The datagram layer: the format on the wire, what is dropped on input, what never leaves, the send
// function's answers, and the datagram-size probe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/sockets/socket_calls.h"
#include "runtime/system/random.h"
#include "tests/support/capture_log.h"
#include "tests/support/random_double.h"
#include "tests/support/socket_doubles.h"
#include "transport/zelv/tcp_internal.h"
#include "transport/zelv/zelv_tunnel_pair_test.h"

namespace {

using Pair = ZelvTunnelPair;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
constexpr int kA = Pair::kA, kB = Pair::kB;

// The test's own RFC 1071 sum: the complemented one's-complement sum of 16-bit big-endian words.
uint16_t Rfc1071(const std::vector<uint8_t>& bytes, size_t from, size_t length) {
    // The carries pile up in the upper half of the 32-bit sum and are folded back at the end. The
    // largest datagram has fewer than 32768 words of at most 65535, so the sum cannot overflow.
    uint32_t sum = 0;
    for (size_t i = 0; i < length; i += 2) {
        const uint32_t hi = bytes[from + i];
        // An odd last byte counts as the high half of a word padded with zero, and the byte past
        // the range is not read.
        const uint32_t lo = i + 1 < length ? bytes[from + i + 1] : 0;
        sum += hi << 8 | lo;
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // Over data that includes its own correct checksum the folded sum is 0xFFFF, so the result is
    // 0. That is why the tests compare with 0 to verify and store the result to sign.
    return static_cast<uint16_t>(~sum);
}

// The TCP checksum of a datagram's segment over the pseudo-header, by the same sum.
uint16_t TcpSum(const std::vector<uint8_t>& d) {
    // Bytes 12 to 19 are the source and destination addresses. The fixed offsets need an IP header
    // of exactly 20 bytes, and a datagram shorter than that would make tcpLength wrap.
    std::vector<uint8_t> pseudo(d.begin() + 12, d.begin() + 20);
    const size_t tcpLength = d.size() - 20;
    pseudo.push_back(0);
    pseudo.push_back(6);
    pseudo.push_back(static_cast<uint8_t>(tcpLength >> 8));
    pseudo.push_back(static_cast<uint8_t>(tcpLength));
    // The pseudo-header before this is 12 bytes, an even number, so the segment's 16-bit words
    // keep their alignment in the sum.
    pseudo.insert(pseudo.end(), d.begin() + 20, d.end());
    return Rfc1071(pseudo, 0, pseudo.size());
}

// Swaps the library-wide default TTL for one scope and puts the old value back on exit, also when
// a failed ASSERT returns early. It must outlive the pair whose datagrams depend on the value.
class TtlGuard {
public:
    explicit TtlGuard(uint8_t ttl) : m_previous(zelvDefaultTTL.exchange(ttl)) {}
    ~TtlGuard() { zelvDefaultTTL = m_previous; }

private:
    uint8_t m_previous;
};

// Pins the first SYN byte by byte. Everything that could vary is fixed first: the random bytes,
// the TTL, the ports and the datagram size. The MSS of 1348 in the result is the 1388 passed to
// Connect less 40 bytes of IP and TCP headers.
TEST(ZelvDatagram, GoldenSyn) {
    vesku::test::RandomDouble random;
    JUXRandomPoolResetForTesting();
    TtlGuard ttl(0);
    {
        // The inner block destroys the pair before the second pool reset and before the TTL and
        // random doubles are undone.
        Pair pair;
        ASSERT_TRUE(pair.Init());
        pair.Capture(true);
        ASSERT_GT(pair.Connect(kA, 80, 4000, 20000, 1388), 0);
        const auto sent = pair.Captured(kA);
        ASSERT_EQ(sent.size(), 1u);
        const std::vector<uint8_t>& d = sent[0];
        // clang-format off
        const std::vector<uint8_t> golden = {
            0x45, 0x00, 0x00, 0x40, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00,  // checksum checked below
            0x0A, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x02,
            0x0F, 0xA0, 0x00, 0x50,
        };
        // clang-format on
        std::vector<uint8_t> head(d.begin(), d.begin() + 24);
        // The golden head has zeros in the header checksum field, so the same two bytes are
        // cleared in the copy. The untouched datagram is used for the sums and for the full hex
        // comparison.
        head[10] = head[11] = 0;
        EXPECT_EQ(head, golden);
        EXPECT_EQ(Rfc1071(d, 0, 20), 0) << "mode A: the header checksum";
        EXPECT_EQ(TcpSum(d), 0) << "mode A: the TCP checksum";
        // The TCP flags are byte 13 of the TCP header, which is byte 33 of the datagram after the
        // 20-byte IP header.
        EXPECT_EQ(d[33], kThSyn);
        std::string hex;
        for (uint8_t b : d) {
            char two[4];
            std::snprintf(two, sizeof two, "%02X", b);
            hex += two;
        }
        // Sequence number from the scripted random bytes, window 65535, MSS 1348, SACK permitted, window
        // scale 5, timestamps at tick 0.
        EXPECT_EQ(hex,
                  "45000040000100000006A6B50A0000010A0000020FA000500C433CED00000000B002FFFFC949000002040544010104"
                  "02010303050101080A0000000000000000");
    }
    JUXRandomPoolResetForTesting();
}

}  // namespace

namespace {

// A datagram of A's established connection, delivered to B altered or not.
struct InputCase {
    const char* name;
    bool hostChecksums;
    // Null leaves the datagram as it was sent.
    std::function<void(std::vector<uint8_t>&)> alter;
    bool toUnknownTunnel;
    // True when B's socket must hand out all 8 payload bytes, false when its receive must time
    // out.
    bool delivered;
};
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class ZelvDatagramInput : public ::testing::TestWithParam<InputCase> {};

// Takes one real data datagram off the link, alters a copy and feeds it to zelvInput by hand.
// Whether the payload can then be read from B's socket tells whether the datagram was accepted.
TEST_P(ZelvDatagramInput, DropsWhatIsNotAnIntactSegmentForThisLibrary) {
    const InputCase& c = GetParam();
    ZelvPairOptions options;
    options.hostChecksums = c.hostChecksums;
    Pair pair(options);
    ASSERT_TRUE(pair.Init());
    int client = 0, server = 0;
    ASSERT_TRUE(pair.Establish(80, &client, &server));
    // Clears what the handshake left on the link before capture begins, so that the send below
    // yields exactly one captured datagram.
    pair.DeliverQueued();
    pair.Capture(true);
    ASSERT_EQ(zelvSend(client, reinterpret_cast<const BYTE*>("payload!"), 8, 0, nullptr), 0);
    auto sent = pair.Captured(kA);
    ASSERT_EQ(sent.size(), 1u);
    // The original must not reach B as well, or an intact payload could arrive beside the altered
    // copy.
    pair.DropQueued();
    std::vector<uint8_t> d = sent[0];
    if (c.alter) c.alter(d);
    zelvInput(c.toUnknownTunnel ? 77 : pair.Tunnel(kB), d.data(), static_cast<int>(d.size()));
    BYTE buffer[16];
    // The timeout of 0 makes this a poll: the input call has already returned, so there is nothing
    // to wait for.
    const int got = zelvRecv(server, buffer, sizeof buffer, 0, 0);
    if (c.delivered) {
        EXPECT_EQ(got, 8);
    } else {
        EXPECT_EQ(got, ZELV_E_TIMEOUT);
    }
}

// One byte less than the 40 that the IP and TCP headers need without options.
void Truncate39(std::vector<uint8_t>& d) { d.resize(39); }
// The header checksum is left stale, but mode A does not verify it, as a later row shows, so the
// drop is due to the protocol number.
void Udp(std::vector<uint8_t>& d) { d[9] = 17; }
// Flips one bit of the payload, turning the final '!' (0x21) into a space (0x20), which shifts the
// checksum by one.
void DataByte(std::vector<uint8_t>& d) { d[d.size() - 1] ^= 0x01; }
void HeaderChecksumOnly(std::vector<uint8_t>& d) { d[10] ^= 0xFF; }
// The total length field still gives the old size, so the extra byte lies outside the datagram it
// describes.
void LongerThanTotal(std::vector<uint8_t>& d) { d.push_back(0); }

// Some alterations appear under both modes. The damaged header checksum is the telling one: mode A
// still delivers the payload, while mode B drops it because its single checksum covers the header
// too.
INSTANTIATE_TEST_SUITE_P(Table, ZelvDatagramInput,
                         ::testing::Values(InputCase{"modeAIntact", true, nullptr, false, true},
                                           InputCase{"modeBIntact", false, nullptr, false, true},
                                           InputCase{"bytes39", true, Truncate39, false, false},
                                           InputCase{"protocol17", true, Udp, false, false},
                                           InputCase{"modeADataByte", true, DataByte, false, false},
                                           InputCase{"modeBDataByte", false, DataByte, false, false},
                                           InputCase{"modeAHeaderChecksumNotVerified", true, HeaderChecksumOnly, false,
                                                     true},
                                           InputCase{"modeBHeaderChecksum", false, HeaderChecksumOnly, false, false},
                                           InputCase{"modeATrailingByteIgnored", true, LongerThanTotal, false, true},
                                           InputCase{"unknownTunnel", true, nullptr, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Capture starts before the first handshake, since the check below needs each number from 1
// upwards and one missed datagram would leave a gap.
TEST(ZelvDatagram, IdentificationsCountUpAcrossConnectionsAndTunnels) {
    Pair pair;
    ASSERT_TRUE(pair.Init());
    pair.Capture(true);
    int ab = 0, ba = 0, server1 = 0, server2 = 0;
    ASSERT_TRUE(pair.Establish(80, &ab, &server1));
    // A second connection, the other way round: B's tunnel sends its SYN.
    server2 = pair.Listen(kA, 90);
    ba = pair.Connect(kB, 90);
    ASSERT_TRUE(pair.RunUntil([&] { return pair.ConnectOutcome(kB).value == 0; }, 100));
    ASSERT_EQ(zelvSend(ab, reinterpret_cast<const BYTE*>("one"), 3, 0, nullptr), 0);
    ASSERT_EQ(zelvSend(ba, reinterpret_cast<const BYTE*>("two"), 3, 0, nullptr), 0);
    pair.RunFor(100);
    std::vector<uint16_t> ids;
    for (int side : {kA, kB}) {
        // Zero works as the start because the first identification is 1.
        uint16_t previous = 0;
        for (const auto& d : pair.Captured(side)) {
            const uint16_t id = Load16(&d[4]);
            EXPECT_GT(id, previous) << "in the order each tunnel sent";
            previous = id;
            ids.push_back(id);
        }
    }
    // Each side alone shows gaps where the other side sent. Sorting the merged list turns it into
    // one run that can be checked against its index.
    std::sort(ids.begin(), ids.end());
    // Two handshakes of three datagrams and two data datagrams make at least 8; acknowledgements
    // come on top.
    ASSERT_GE(ids.size(), 8u);
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1) << "one counter, the first packet carries 1";
    // The counter equals the number captured, so no identification was used up without a datagram
    // leaving.
    EXPECT_EQ(pair.Library().LastIdentification(), ids.size());
    (void)server2;
}

TEST(ZelvDatagram, NoDatagramLeavesForAnUnknownConnectionOrFromTimeWaitAfterRelease) {
    Pair pair;
    ASSERT_TRUE(pair.Init());
    int client = 0, server = 0;
    ASSERT_TRUE(pair.Establish(80, &client, &server));
    pair.Capture(true);
    // Both close: A's FIN first, so A ends in time-wait with its socket released.
    ASSERT_EQ(zelvShutdown(client), 0);
    // Lets A's FIN arrive before B closes. If both closed at once, B could end in time-wait too.
    pair.RunFor(50);
    ASSERT_EQ(zelvShutdown(server), 0);
    pair.DeliverQueued();
    pair.DeliverQueued();
    std::vector<uint8_t> finFromB;
    for (const auto& d : pair.Captured(kB))
        if ((d[33] & kThFin) != 0) finFromB = d;
    ASSERT_FALSE(finFromB.empty());
    ASSERT_EQ(pair.Library().Engine().TimeWaitCount(), 1u);
    pair.ClearCaptured();
    // Counting calls as well as captured datagrams also catches a send that was attempted but
    // failed or answered busy.
    const int callsBefore = pair.side(kA).sendCalls.load();
    // B's FIN again: time-wait would acknowledge it, but nothing is sent for a released socket.
    zelvInput(pair.Tunnel(kA), finFromB.data(), static_cast<int>(finFromB.size()));
    // A segment for no connection at all: the reset answer is not sent either.
    std::vector<uint8_t> stray = finFromB;
    stray[22] = 0x12;  // another destination port
    // The checksum field must be zero while the new sum is taken. With a valid checksum the
    // segment is turned away for its unknown port and not as damaged. Only TCP bytes changed, so
    // the IP header checksum still holds.
    stray[36] = stray[37] = 0;
    const uint16_t sum = TcpSum(stray);
    stray[36] = static_cast<uint8_t>(sum >> 8);
    stray[37] = static_cast<uint8_t>(sum);
    zelvInput(pair.Tunnel(kA), stray.data(), static_cast<int>(stray.size()));
    EXPECT_TRUE(pair.Captured(kA).empty());
    EXPECT_EQ(pair.side(kA).sendCalls.load(), callsBefore) << "the send function was not even called";
}

TEST(ZelvDatagram, BusyAnswersAreRetriedAndAFailedSendIsRepairedByRetransmission) {
    Pair pair;
    ASSERT_TRUE(pair.Init());
    pair.Capture(true);
    // The script lists the send function's next answers: 1 is busy and 2 is failed. Here the SYN
    // is refused twice and goes out on the third call, still as one datagram.
    pair.Script(kA, {1, 1});
    const int server = pair.Listen(kB, 80);
    const int client = pair.Connect(kA, 80);
    ASSERT_GT(client, 0);
    EXPECT_EQ(pair.side(kA).sendCalls.load(), 3) << "busy, busy, sent";
    EXPECT_EQ(pair.Captured(kA).size(), 1u) << "one datagram";
    ASSERT_TRUE(pair.RunUntil([&] { return pair.ConnectOutcome(kA).value == 0; }, 100));
    // A failed send loses the datagram; TCP sends it again and the transfer completes.
    pair.Script(kA, {2});
    const std::vector<BYTE> data(5000, 0x5A);
    ASSERT_EQ(zelvSend(client, data.data(), static_cast<int>(data.size()), 0, nullptr), 0);
    // The room beyond 5000 bytes lets surplus data show: a count that jumps past data.size() never
    // equals it, and the wait fails.
    std::vector<BYTE> got(6000);
    size_t have = 0;
    ASSERT_TRUE(pair.RunUntil(
        [&] {
            const int n = zelvRecv(server, got.data() + have, static_cast<int>(got.size() - have), 0, 0);
            if (n > 0) have += static_cast<size_t>(n);
            return have == data.size();
        },
        2000));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
    const auto endpoints = pair.Endpoints(kA);
    ASSERT_FALSE(endpoints.empty());
    EXPECT_EQ(endpoints[0].address, Pair::Physical(kA).address);
    EXPECT_EQ(endpoints[0].port, Pair::Physical(kA).port);
}

// What a transfer puts on the wire: every datagram each side queued, in order, and the bytes received.
struct WireRecord {
    // Indexed by side, kA or kB, like batchSizes.
    std::vector<std::vector<uint8_t>> sent[2];
    std::vector<BYTE> received;
    std::vector<int> batchSizes[2];
};

// A deterministic transfer of 300 KB from A to B (scripted random bytes, manual ticks, the test's own thread
// writing what fits and reading what came between steps) with busy and failed answers and link faults.
WireRecord RecordTransfer(ZelvPairOptions options) {
    // The scripted random bytes and the fresh pool start over with each call, so two recordings
    // differ only through their options.
    vesku::test::RandomDouble random;
    JUXRandomPoolResetForTesting();
    WireRecord record;
    Pair pair(options);
    // A function that returns a value cannot use ASSERT, so failures here are recorded and the
    // transfer goes on.
    EXPECT_TRUE(pair.Init());
    pair.Capture(true);
    int client = 0, server = 0;
    EXPECT_TRUE(pair.Establish(80, &client, &server));
    // Set after the handshake, so the answers fall on data: three sent, one busy, one failed, one
    // sent, two busy, one failed.
    pair.Script(kA, {0, 0, 0, 1, 2, 0, 1, 1, 2});
    std::vector<BYTE> data(300000);
    // i * 7 alone repeats every 256 bytes. The i / 251 term breaks that period, so a block moved
    // by 256 bytes is noticed.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7 + i / 251);
    size_t sent = 0;
    std::vector<BYTE> buffer(65536);
    // The step limit ends a transfer that stalls; the comparison after the loop then reports the
    // missing bytes.
    for (int step = 0; step < 3000 && record.received.size() < data.size(); ++step) {
        ZelvSocket* socket = pair.Library().SocketOf(client);
        uint32_t space = 0;
        {
            // The free space is read under the send lock, and the lock is released before zelvSend
            // is called.
            CJUXLockGuard s(socket->send.Lock());
            space = socket->send.Space();
        }
        // Becomes 0 when the buffer is full or all data has been handed over; the loop then only
        // reads and steps.
        const size_t n = std::min<size_t>(space, data.size() - sent);
        if (n > 0) {
            // Success is 0 and not a byte count, so the whole of n counts as sent.
            EXPECT_EQ(0, zelvSend(client, data.data() + sent, static_cast<int>(n), 0, nullptr));
            sent += n;
        }
        for (int got; (got = zelvRecv(server, buffer.data(), static_cast<int>(buffer.size()), 0, 0)) > 0;)
            record.received.insert(record.received.end(), buffer.begin(), buffer.begin() + got);
        pair.Step();
    }
    EXPECT_EQ(data, record.received);
    for (int i : {kA, kB}) {
        record.sent[i] = pair.Captured(i);
        record.batchSizes[i] = pair.BatchSizes(i);
    }
    return record;
}

// Batched input and output change when datagrams are handed over, never what the engine sends: the same
// transfer puts the same datagrams on the wire in the same order, byte for byte, busy answers retried
// and failed ones repaired as before, while the batch send function carries several at once.
TEST(ZelvDatagram, BatchesPutTheSameDatagramsOnTheWireInTheSameOrder) {
    struct Case {
        const char* name;
        double loss, reorder, duplicate;
        bool hostChecksums;
    };
    const Case cases[] = {
        {"clean", 0, 0, 0, true},
        {"faults", 0.03, 0.1, 0.02, true},
        {"modeB", 0.01, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZelvPairOptions options;
        options.loss = c.loss;
        options.reorder = c.reorder;
        options.duplicate = c.duplicate;
        options.hostChecksums = c.hostChecksums;
        // The same seed gives both runs the same link faults; otherwise a difference could come
        // from the link and not from batching.
        options.seed = 11;
        const WireRecord single = RecordTransfer(options);
        // Only these two options change between the recordings.
        options.batchInput = true;
        options.batchSend = true;
        const WireRecord batched = RecordTransfer(options);
        for (int i : {kA, kB}) {
            EXPECT_TRUE(single.sent[i] == batched.sent[i])
                << "side " << i << ": " << single.sent[i].size() << " vs " << batched.sent[i].size() << " datagrams";
            EXPECT_TRUE(single.batchSizes[i].empty());
            // Must stop the test here, because max_element on an empty list returns the end, which
            // the next check would dereference.
            ASSERT_FALSE(batched.batchSizes[i].empty());
            // Without one batch larger than 1, equal wire records would prove nothing about
            // batching.
            EXPECT_GT(*std::max_element(batched.batchSizes[i].begin(), batched.batchSizes[i].end()), 1)
                << "side " << i << " never sent several datagrams at once";
        }
    }
}

TEST(ZelvDatagram, ModeBCarriesOneChecksumOverTheWholeDatagram) {
    ZelvPairOptions options;
    options.hostChecksums = false;
    // The loss forces retransmissions, so their checksums are checked along with those of first
    // sends.
    options.loss = 0.02;
    Pair pair(options);
    ASSERT_TRUE(pair.Init());
    pair.Capture(true);
    int client = 0, server = 0;
    ASSERT_TRUE(pair.Establish(80, &client, &server, 2000));
    std::vector<BYTE> data(200000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7);
    ASSERT_EQ(zelvSend(client, data.data(), static_cast<int>(data.size()), 0, nullptr), 0);
    std::vector<BYTE> got;
    ASSERT_TRUE(pair.RunUntil(
        [&] {
            BYTE buffer[8192];
            int n = 0;
            while ((n = zelvRecv(server, buffer, sizeof buffer, 0, 0)) > 0) got.insert(got.end(), buffer, buffer + n);
            return got.size() == data.size();
        },
        5000));
    EXPECT_EQ(got, data);
    for (int side : {kA, kB}) {
        for (const auto& d : pair.Captured(side)) {
            // Bytes 6 and 7 hold 0x0080 in mode B, where the golden mode A SYN has zeros. The TCP
            // checksum field, bytes 36 and 37, stays zero because one sum covers everything.
            EXPECT_EQ(d[6], 0);
            EXPECT_EQ(d[7], 0x80);
            EXPECT_EQ(d[36], 0);
            EXPECT_EQ(d[37], 0);
            EXPECT_EQ(Rfc1071(d, 0, d.size()), 0) << "the whole datagram sums to 0";
        }
    }
}

TEST(ZelvDatagram, ProbeOnLoopbackGives1388) {
    vesku::test::CaptureLog log(JUX_LOG_DEBUG);
    // The first size tried already passes, so there is no search: 1472 less 84 gives 1388.
    EXPECT_EQ(getZelvMTU(htonl(0x7F000001), htons(9)), 1388);
    std::vector<std::string> lines;
    for (const auto& line : log.Captured()) {
        EXPECT_EQ(line.tag, "NetUtils");
        EXPECT_EQ(line.subTag, "getZelvMTU");
        lines.push_back(line.message);
    }
    EXPECT_THAT(lines, ElementsAre("sendto succeeded at 1472", "returning 1388"));
}

struct ProbeFault {
    const char* name;
    const char* operation;
    // The fault begins at call number nth of the operation, counted from 1, and lasts for times
    // calls.
    int nth, error, times;
    int expected;
    const char* errorLine;  // the Error line expected, "" for none
};
void PrintTo(const ProbeFault& c, std::ostream* os) { *os << c.name; }

class ZelvProbeFault : public ::testing::TestWithParam<ProbeFault> {};

TEST_P(ZelvProbeFault, FallsBackAsDescribed) {
    const ProbeFault& c = GetParam();
    vesku::test::CaptureLog log(JUX_LOG_DEBUG);
    int result = 0;
    {
        // The guard covers the probe alone and is gone before the results are checked.
        vesku::test::SocketFaultGuard fault(c.operation, c.nth, c.error, c.times);
        result = getZelvMTU(htonl(0x7F000001), htons(9));
    }
    EXPECT_EQ(result, c.expected);
    std::vector<std::string> errors;
    for (const auto& line : log.Captured())
        if (line.level == JUX_LOG_ERROR) errors.push_back(line.message);
    if (c.errorLine[0] == 0) {
        EXPECT_THAT(errors, ElementsAre());
    } else {
        ASSERT_EQ(errors.size(), 1u);
        // Finding the text at position 0 is a prefix test, so the logged line may carry further
        // detail.
        EXPECT_EQ(errors[0].rfind(c.errorLine, 0), 0u) << errors[0];
    }
}

// The first setsockopt sets DF and the second the TTL. Refusing DF gives 1188 at once, while a
// refused TTL is only logged and the probe still reaches 1388. The log shows Winsock codes: EPERM
// appears as 10013 and ENETUNREACH as 10051.
INSTANTIATE_TEST_SUITE_P(
    Table, ZelvProbeFault,
    ::testing::Values(ProbeFault{"noSocket", "socket", 1, EMFILE, 1, 1188, "cannot create temporary UDP socket"},
                      ProbeFault{"dfRefused", "setsockopt", 1, EPERM, 1, 1188,
                                 "failed to set DF (10013), returning 1188"},
                      ProbeFault{"ttlRefused", "setsockopt", 2, EPERM, 1, 1388, "failed to set TTL to 1"},
                      ProbeFault{"otherSendErrorFirst", "sendto", 1, ENETUNREACH, 1, 1188,
                                 "sendto returned -1 for 1472 bytes, gle is 10051"},
                      ProbeFault{"tooLongEverySize", "sendto", 1, EMSGSIZE, 100, 256, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Imitates a path that carries at most 1400 bytes; smaller sends go to the real call.
ssize_t RefuseAbove1400(int fd, const void* buffer, size_t size, int flags, const sockaddr* to, socklen_t length) {
    if (size > 1400) {
        errno = EMSGSIZE;
        return -1;
    }
    return vesku::platform::RealSocketCalls().sendto(fd, buffer, size, flags, to, length);
}

TEST(ZelvDatagram, ProbeSearchEndsWhereItsHalvingStops) {
    vesku::test::CaptureLog log(JUX_LOG_DEBUG);
    auto& calls = vesku::platform::SocketCalls();
    const auto previous = calls.sendto;
    // The call table is shared, so the real function is put back right after the probe, before any
    // check can leave the test.
    calls.sendto = &RefuseAbove1400;
    const int result = getZelvMTU(htonl(0x7F000001), htons(9));
    calls.sendto = previous;
    // 1400 itself is never tried: the search as it stands finds 1399.
    EXPECT_EQ(result, 1315);
    // Each size is the midpoint, rounded down, of the largest that passed and the smallest
    // refused: (1330 + 1472) / 2 = 1401 is refused, then (1330 + 1401) / 2 = 1365 passes. The
    // search ends with 1399 and 1401 two apart, and 1399 less 84 is 1315.
    std::vector<std::string> lines;
    for (const auto& line : log.Captured()) lines.push_back(line.message);
    EXPECT_THAT(lines,
                ElementsAreArray({"sendto failed at 1472", "sendto succeeded at 905", "sendto succeeded at 1188",
                                  "sendto succeeded at 1330", "sendto failed at 1401", "sendto succeeded at 1365",
                                  "sendto succeeded at 1383", "sendto succeeded at 1392", "sendto succeeded at 1396",
                                  "sendto succeeded at 1398", "sendto succeeded at 1399", "returning 1315"}));
}

}  // namespace
