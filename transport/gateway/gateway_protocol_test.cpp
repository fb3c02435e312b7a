/*
 * Checks the codec from both ends: byte streams are cut into messages by the splitter, values are
 * read out of message texts, and written messages are compared with their exact bytes. The
 * splitter tests feed the same data in different pieces, since where a read ends must not change
 * the result, and they also pin the size limits and the amount of scanning. The reader and writer
 * tests are mostly tables of cases, with the failing key or text printed where the table is long.
 * Several inputs come from the writers themselves, so a change to WriteP2PProtoData affects
 * splitter and reader tests too.
 */
#include "transport/gateway/gateway_protocol.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/containers/locked_heap.h"

namespace {

using namespace std::string_literals;

// Feeds `stream` to a splitter in pieces of the given sizes (cycled) and collects the messages.
struct SplitResult {
    std::vector<std::string> messages;
    // The outcome that ended the last round of Next calls: kNeedMore when the stream was used up,
    // otherwise the error.
    GatewayFrame last = GatewayFrame::kNeedMore;
};

// `pieces` must not be empty, because its size is the divisor that cycles through it, and a list
// of only zeros would never reach the end of the stream.
SplitResult Split(const std::string& stream, const std::vector<size_t>& pieces) {
    GatewayMessageSplitter splitter;
    SplitResult result;
    size_t at = 0;
    size_t i = 0;
    while (at < stream.size()) {
        size_t n = std::min(pieces[i++ % pieces.size()], stream.size() - at);
        splitter.Append(stream.data() + at, n);
        at += n;
        std::string_view message;
        // Takes out everything complete after each append, as several messages may arrive in one
        // piece. Each view is copied into a string at once, because the next call to Next
        // invalidates it.
        while ((result.last = splitter.Next(&message)) == GatewayFrame::kComplete)
            result.messages.emplace_back(message);
        if (result.last != GatewayFrame::kNeedMore) break;
    }
    return result;
}

std::string Blob(const std::string& bytes) {
    return WriteP2PProtoData(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size());
}

const std::string kKeepAlive = "KEEPALIVE_REQUEST\nCOOKIE:77\n\n";
// The 6-byte part holds two empty lines of its own. A splitter that looked for the end of the
// message in the part, and not by its announced length, would cut it at the first one.
const std::string kTwoLineFeedsInPart = Blob("a\n\nb\n\n");
const std::string kDbResult = "DBRESULT\n-ID:4\n-RETVAL:0\n-RESULTSET:0,1,1\n--x\n\n";

TEST(GatewaySplitter, DeliversEveryMessageInOrderUnderEveryReadPattern) {
    // Blob("") announces a part of 0 bytes, so it is complete as soon as its block is. Messages
    // with and without parts alternate, which shows that the state of one does not leak into the
    // next.
    const std::string stream = kKeepAlive + kTwoLineFeedsInPart + kDbResult + Blob("") + kKeepAlive;
    const std::vector<std::string> expected = {kKeepAlive, kTwoLineFeedsInPart, kDbResult, Blob(""), kKeepAlive};
    // One byte at a time, everything at once, 2 and 3 bytes in turn, and 7 at a time. The single
    // bytes put a read boundary between the two line feeds of each empty line.
    std::vector<std::vector<size_t>> patterns = {{1}, {stream.size()}, {2, 3}, {7}};
    // The fixed seed gives the same patterns on every run, so a failure can be repeated.
    std::mt19937 random(20261215);
    for (int seed = 0; seed < 20; ++seed) {
        std::vector<size_t> pattern;
        // Pieces are 1 to 40 bytes long; a zero would only append nothing.
        for (int i = 0; i < 16; ++i) pattern.push_back(1 + random() % 40);
        patterns.push_back(pattern);
    }
    for (const auto& pattern : patterns) {
        SplitResult result = Split(stream, pattern);
        EXPECT_EQ(result.messages, expected) << "first piece " << pattern[0];
        EXPECT_EQ(result.last, GatewayFrame::kNeedMore);
    }
}

// A gateway may announce parts after a block of up to 16 MiB and send them a byte at a time: the
// block is read once, not again with every byte.
TEST(GatewaySplitter, AHugeBlockWithItsPartsByteByByteCostsLinearTime) {
    // The "BLOB" line last, after 8 MiB of lines that look like it at first.
    std::string block = "P2PPROTO\n";
    // Each line has "BLOB" followed by 'B' and not ':', so the key search has to reject it and go
    // on. A line is 1010 bytes long, which makes thousands of false matches before the real key.
    const std::string filler = "X-BLOBBY:" + std::string(1000, 'f') + "\n";
    while (block.size() < (size_t{8} << 20)) block += filler;
    // The item has no closing ';', so this also covers a list that ends with its line.
    block += "BLOB:P2PDATA=3000\n\n";
    std::string parts(3000, 'p');
    const std::string next = "KEEPALIVE_REQUEST\nCOOKIE:1\n\n";
    GatewayMessageSplitter splitter;
    std::string_view message;
    // The last of these appends completes the block, yet Next still asks for more because the 3000
    // announced bytes are missing.
    for (size_t at = 0; at < block.size(); at += 4096) {
        splitter.Append(block.data() + at, std::min<size_t>(4096, block.size() - at));
        ASSERT_EQ(GatewayFrame::kNeedMore, splitter.Next(&message));
    }
    // Stops one byte short of the whole part, so each of the 2999 calls has to find the message
    // incomplete.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        splitter.Append(parts.data() + i, 1);
        ASSERT_EQ(GatewayFrame::kNeedMore, splitter.Next(&message)) << i;
    }
    splitter.Append(parts.data() + parts.size() - 1, 1);
    // The following message arrives before Next is called again, so the buffer holds two whole
    // messages and the first must end exactly at its own length.
    splitter.Append(next.data(), next.size());
    ASSERT_EQ(GatewayFrame::kComplete, splitter.Next(&message));
    EXPECT_EQ(block.size() + parts.size(), message.size());
    EXPECT_EQ(std::vector<BYTE>(parts.begin(), parts.end()), GetMessageBlob(message));
    ASSERT_EQ(GatewayFrame::kComplete, splitter.Next(&message));
    EXPECT_EQ(next, message);
    const uint64_t total = block.size() + parts.size() + next.size();
    // The block costs about twice its length, once for the search and once for the key lines.
    // Reading 8 MiB again for each of the 2999 waiting calls would pass this bound by far.
    EXPECT_LE(splitter.ScannedBytes(), 3 * total);
}

TEST(GatewaySplitter, ABlockWaitsForItsAnnouncedPart) {
    GatewayMessageSplitter splitter;
    std::string message = Blob("0123456789");
    // One byte of the announced ten is held back.
    splitter.Append(message.data(), message.size() - 1);
    std::string_view out;
    EXPECT_EQ(splitter.Next(&out), GatewayFrame::kNeedMore);
    EXPECT_EQ(splitter.Buffered(), message.size() - 1);
    splitter.Append(message.data() + message.size() - 1, 1);
    ASSERT_EQ(splitter.Next(&out), GatewayFrame::kComplete);
    EXPECT_EQ(out, message);
    // This call does more than report that nothing is left: it drops the message handed out
    // before. Until then Buffered still counts that message, so the order of these two checks
    // matters.
    EXPECT_EQ(splitter.Next(&out), GatewayFrame::kNeedMore);
    EXPECT_EQ(splitter.Buffered(), 0u);
}

TEST(GatewaySplitter, LimitsEndTheStream) {
    struct Case {
        const char* what;
        std::string stream;
        GatewayFrame expected;
    };
    // One byte above the limit, with no part bytes at all: the announcement alone must be refused.
    std::string bigPart = "P2P_PROTO_DATA\nBLOB:P2PDATA=" + std::to_string(kGatewayMaxPartBytes + 1) + ";\n\n";
    // Each part fits by itself, but together they are 80000 bytes, above the limit of 65536.
    std::string twoParts = "X\nBLOB:A=40000;P2PDATA=40000;\n\n";
    // The fifth digit makes 99999, already above the limit, so the number is refused long before
    // it could wrap to something small.
    std::string hugeDigits = "X\nBLOB:P2PDATA=99999999999999999999999;\n\n";
    std::string atLimit =
        "X\nBLOB:P2PDATA=" + std::to_string(kGatewayMaxPartBytes) + ";\n\n" + std::string(kGatewayMaxPartBytes, 'z');
    std::string longBlock(kGatewayMaxBlockBytes + 1, 'a');
    // The two line feeds count towards the block, so it is exactly as long as the limit allows.
    std::string blockAtLimit = std::string(kGatewayMaxBlockBytes - 2, 'a') + "\n\n";
    const Case cases[] = {
        {"part above 64 KiB", bigPart, GatewayFrame::kPartTooLarge},
        {"parts adding up above 64 KiB", twoParts, GatewayFrame::kPartTooLarge},
        {"length overflowing 64 bits", hugeDigits, GatewayFrame::kPartTooLarge},
        {"part of exactly 64 KiB", atLimit, GatewayFrame::kNeedMore},
        {"block without its empty line past 16 MiB", longBlock, GatewayFrame::kBlockTooLarge},
        {"block of exactly 16 MiB", blockAtLimit, GatewayFrame::kNeedMore},
    };
    for (const Case& c : cases) {
        SplitResult result = Split(c.stream, {1 << 20});
        EXPECT_EQ(result.last, c.expected) << c.what;
        // An error stays: the connection is over.
        if (c.expected != GatewayFrame::kNeedMore) {
            // A fresh splitter gets the whole stream in one append, so the limits are also checked
            // without earlier partial reads. The valid message that follows must not clear the
            // error.
            GatewayMessageSplitter splitter;
            splitter.Append(c.stream.data(), c.stream.size());
            std::string_view out;
            EXPECT_EQ(splitter.Next(&out), c.expected);
            splitter.Append(kKeepAlive.data(), kKeepAlive.size());
            EXPECT_EQ(splitter.Next(&out), c.expected) << c.what;
        } else {
            // The streams at the limit are whole messages: one is delivered, and the final
            // kNeedMore only says that the buffer is empty.
            EXPECT_EQ(result.messages.size(), 1u) << c.what;
        }
    }
}

TEST(GatewayValues, ReadersFollowTheValueRules) {
    // There is no empty line and END has no line feed, so the readers are also shown to work on
    // text that is not a complete message. BIG is 2^32 + 5, which is why its 32-bit reading is 5.
    const std::string message =
        "AUTH_RESPONSE\nRESULT: -12x\nCLIENTID:18446744073709551615\nBIG:4294967301\nNAME:gw one\nEND:tail";
    struct IntCase {
        const char* key;
        int32_t value32;
        int64_t value64;
    };
    const IntCase ints[] = {
        {"RESULT", -12, -12}, {"CLIENTID", -1, -1}, {"BIG", 5, 4294967301},
        {"MISSING", 0, 0},    {"NAME", 0, 0},  // not a number
        {"RESPONSE", 0, 0},                    // "RESPONSE" is never followed by ':'
        {"ID", -1, -1},                        // found inside "CLIENTID:" (the lookup is not line-anchored)
    };
    for (const IntCase& c : ints) {
        EXPECT_EQ(GetMessageInt(message, c.key), c.value32) << c.key;
        EXPECT_EQ(GetMessageInt64(message, c.key), c.value64) << c.key;
    }
    // The id is the largest unsigned 64-bit number. It reads as -1 above, and the cast brings all
    // its bits back.
    EXPECT_EQ(uint64_t(GetMessageInt64(message, "CLIENTID")), 18446744073709551615ull);
    EXPECT_EQ(GetMessageString(message, "NAME"), "gw one");
    EXPECT_EQ(GetMessageString(message, "END"), "tail");
    EXPECT_EQ(GetMessageString(message, "NOPE"), "");
    EXPECT_EQ(GetMessageInt("X\nCOOKIE:+9\n\n", "COOKIE"), 9);
    EXPECT_EQ(GetMessageInt("X\nCOOKIE:\t 7\n\n", "COOKIE"), 7);
}

TEST(GatewayValues, BlobReaderFindsThePartAfterTheOthers) {
    // "bad" has no '=' and takes no bytes, so the wanted part starts right after "xyz". It begins
    // with two line feeds itself, which must not be taken for the end of the block.
    std::string message = "P2P_PROTO_DATA\nBLOB:A=3;bad;P2PDATA=4;\n\nxyz\n\nab";
    std::vector<BYTE> part = GetMessageBlob(message);
    EXPECT_EQ(std::string(part.begin(), part.end()), "\n\nab");
    // Only 3 of the 4 announced bytes are left, and a shortened part must not be returned.
    EXPECT_TRUE(GetMessageBlob(message.substr(0, message.size() - 1)).empty());  // not all there
    EXPECT_TRUE(GetMessageBlob("P2P_PROTO_DATA\nBLOB:A=3;\n\nxyz").empty());     // no P2PDATA
    std::string written = Blob("\x01\x02\n\n");
    part = GetMessageBlob(written);
    EXPECT_EQ(std::string(part.begin(), part.end()), "\x01\x02\n\n");
}

TEST(GatewayValues, MessagesAreRecognisedByTheirName) {
    EXPECT_TRUE(IsGatewayMessage("DBRESULT\n-ID:1\n\n", "DBRESULT"));
    EXPECT_FALSE(IsGatewayMessage("DBRESUL", "DBRESULT"));
    EXPECT_TRUE(IsGatewayDisconnect("DISCONNECT\nREASON:1\n\n"));
    EXPECT_TRUE(IsGatewayDisconnect("DISCONNECT"));
    EXPECT_FALSE(IsGatewayDisconnect("DISCONNEC"));
}

TEST(GatewayValues, DbCommandsGiveTheirIdAndTheTextAfterTwoLinesOrAreRefused) {
    struct Case {
        std::string message;
        bool read;
        int32_t id;
        std::string command;
    };
    // The command starts after the second line feed and keeps everything behind it:
    // "DBCMD:-3\nK:V\n\n" leaves one "\n", while in "DBCMD:7\n\n" the second line feed is the last
    // character and the command is empty. In "DBCMDACK:7" the character at index 6 is 'C', so no
    // number is found there.
    const Case cases[] = {
        {"DBCMD:7\nSERVICE:SYNC\n<c a=\"8\" n=\"5\"/>\n\n", true, 7, "<c a=\"8\" n=\"5\"/>\n\n"},
        {"DBCMD:7\n\n", true, 7, ""},
        {"DBCMD:7\n", true, 7, ""},
        {"DBCMD 42x\nK:V\nrest", true, 42, "rest"},
        {"DBCMD:-3\nK:V\n\n", true, -3, "\n"},
        {"DBCMD: \t+12\n\n", true, 12, ""},
        {"DBCMD:2147483647\n\n", true, 2147483647, ""},
        {"DBCMD:-2147483648\n\n", true, INT32_MIN, ""},
        // No id, an id out of range, the id on another line, or no line end: not acknowledged.
        {"DBCMD\n\n", false, 0, ""},
        {"DBCMD:\n\n", false, 0, ""},
        {"DBCMD:x\n\n", false, 0, ""},
        {"DBCMD:-\n\n", false, 0, ""},
        {"DBCMD:+-1\n\n", false, 0, ""},
        {"DBCMDACK:7\n\n", false, 0, ""},
        {"DBCMD:2147483648\n\n", false, 0, ""},
        {"DBCMD:-2147483649\n\n", false, 0, ""},
        {"DBCMD:99999999999999999999999\n\n", false, 0, ""},
        {"DBCMD\n7\n\n", false, 0, ""},
        {"DBCMD:7", false, 0, ""},
        {"DBCMD", false, 0, ""},
    };
    for (const Case& c : cases) {
        // No case has the id 99, so a write on a refused message would show.
        int32_t id = 99;
        std::string_view command = "untouched";
        EXPECT_EQ(ReadDbCommand(c.message, &id, &command), c.read) << c.message;
        if (!c.read) {
            EXPECT_EQ(id, 99) << c.message;
            continue;
        }
        EXPECT_EQ(id, c.id) << c.message;
        EXPECT_EQ(std::string(command), c.command) << c.message;
    }
}

TEST(GatewayWriters, WriteEveryMessageByteForByte) {
    // The secure strings of this test are filled after this, and the assertion ends the test if
    // the heap cannot be set up.
    ASSERT_TRUE(CJUXLockedHeap::Init());
    TJUXSecureStringA code;
    code.AppendText("AC-1", 4);
    std::string extra = WriteGatewayExtraAuthHeaders("PC-7", 10964);
    // The client id needs more than 32 bits, and the database id 9 must not appear in the text
    // because a code is given.
    TJUXSecureStringA withCode = WriteGatewayLogin("SYNC", 4294967301ull, code, 9, extra);
    // Without a code the database id is written even when it is 0.
    TJUXSecureStringA withDbId = WriteGatewayLogin("SYNC", 5, TJUXSecureStringA(), 0, extra);
    TJUXStringW gateway;
    gateway.AssignUtf8Text("gw-ä.example", -1);
    // A zero byte, two line feeds and 0xFF show that the part is copied by its length, not as
    // text.
    const BYTE bytes[] = {0, '\n', '\n', 0xFF};
    struct Case {
        std::string written;
        std::string expected;
    };
    // The expected P2P data text holds a zero byte, so it needs the `s` suffix: a plain literal
    // would end there. The gateway's "ä" is expected as its two UTF-8 bytes, C3 A4, and a null
    // pointer with length 0 gives a block without a part.
    const Case cases[] = {
        {std::string(withCode.CStr(), size_t(withCode.GetLength())),
         "CTYPROTO CTRL\nAUTH_REQUEST\nVERSION:1\nSERVICE:SYNC\nCLIENTID:4294967301\nAUTHCODE:AC-1\n"
         "COMPUTERID:PC-7\nBUILDNUM:10964\n\n"},
        {std::string(withDbId.CStr(), size_t(withDbId.GetLength())),
         "CTYPROTO "
         "CTRL\nAUTH_REQUEST\nVERSION:1\nSERVICE:SYNC\nCLIENTID:5\nDBID:0\nCOMPUTERID:PC-7\nBUILDNUM:10964\n\n"},
        {WriteKeepAliveRequest(-5), "KEEPALIVE_REQUEST\nCOOKIE:-5\n\n"},
        {WriteKeepAliveRequest(INT32_MIN), "KEEPALIVE_REQUEST\nCOOKIE:-2147483648\n\n"},
        {WriteKeepAliveResponse(123), "KEEPALIVE_RESPONSE\nCOOKIE:123\n\n"},
        {WriteGatewayClose(), "CLOSE\n\n"},
        {WriteNeighborsRequest(), "NEIGHBORS_REQUEST\n\n"},
        {WriteDbCmdAck(7), "DBCMDACK:7\n\n"},
        {WriteP2PConnectRequest(18446744073709551615ull, 4294967295u, gateway, 12),
         "P2P_CONNECT_REQUEST\nTARGETID:18446744073709551615\nDBID:4294967295\nGATEWAY:gw-\xC3\xA4.example\nFLAGS:"
         "12\n\n"},
        {WriteP2PProtoData(bytes, sizeof bytes), "P2P_PROTO_DATA\nBLOB:P2PDATA=4;\n\n\0\n\n\xFF"s},
        {WriteP2PProtoData(nullptr, 0), "P2P_PROTO_DATA\nBLOB:P2PDATA=0;\n\n"},
        {WriteAuthRelay("SYNC", 1, 2, gateway, 3, 4, ""),
         "CTYPROTO DATA\nAUTH_RELAY\nVERSION:1\nSERVICE:SYNC\nCLIENTID:1\nTARGETID:2\nGATEWAY:gw-\xC3\xA4.example\n"
         "FLAGS:3\nDBID:4\n\n"},
        {WriteAuthRelay("SYNC", 1, 2, gateway, 3, 4, "r-9"),
         "CTYPROTO DATA\nAUTH_RELAY\nVERSION:1\nSERVICE:SYNC\nCLIENTID:1\nTARGETID:2\nGATEWAY:gw-\xC3\xA4.example\n"
         "FLAGS:3\nRELAYID:r-9\n\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.written, c.expected);
}

}  // namespace
