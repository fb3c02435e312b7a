/*
 * Pins the KP2P wire format to bytes written out by hand, so a layout change shows even if readers
 * and writers change alike. Hex turns text into bytes, and Packet puts a header in front of a
 * payload for the tests that go through KP2PReadServerPacket. Writers are compared as whole
 * packets; varints, pings and ping lists are also read directly, where the bytes left or the
 * output after a failure matter. The case tables are checked with EXPECT and print a name or the
 * bytes, so one run reports every failing case.
 */
#include "transport/kp2p_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/system/error.h"

namespace {

// "00 0a ff" -> bytes; spaces are ignored.
std::vector<BYTE> Hex(const std::string& text) {
    // Blanks are dropped before the digits are paired, so the grouping in a string is only for the
    // eye: "0102 0304" and "01 02 03 04" give the same bytes.
    std::vector<BYTE> bytes;
    std::string digits;
    for (char c : text) {
        if (c != ' ') digits.push_back(c);
    }
    // Written as i + 1 < size because size() - 1 would wrap around for an empty string, which
    // several cases pass. Digits are taken in pairs, so a text needs an even number of them.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<BYTE>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// A server packet with a header whose zero and length fields carry garbage: readers ignore both.
std::vector<BYTE> Packet(BYTE type, const std::string& payloadHex) {
    // The length field claims 65535 bytes, more than any payload here, so a reader that began to
    // rely on it would break the decoding tests.
    std::vector<BYTE> packet = Hex("de ad be ef 00 00 ff ff");
    packet.push_back(type);
    const std::vector<BYTE> payload = Hex(payloadHex);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// Its four bytes all differ, so a mistake in byte order cannot go unnoticed.
constexpr uint32_t kAddress = 0xC0A80114;  // 192.168.1.20

// In each expected string the second group is the payload size plus 5 and the ninth byte is the
// type. For the ping received, 4 + 4 + 2 bytes of payload give 0x0f, and port 40000 is 9c 40.
TEST(KP2PPacket, GoldenBytesOfEverythingTheClientWrites) {
    // Eight different bytes, so swapped halves or swapped bytes within a half would show.
    const KP2PTcpId id{0x01020304, 0x05060708};
    struct Case {
        const char* name;
        std::vector<BYTE> written;
        std::string expected;
    };
    const Case cases[] = {
        {"nat discovery request", KP2PWriteNatDiscoveryRequest(kAddress, 0x1234),
         "00000000 00000015 18  14 01 a8 c0  12 34  00000000  0000  00000000"},
        {"ping received", KP2PWritePingReceived(0xDEADBEEF, 0x0A000001, 40000),
         "00000000 0000000f 1b  de ad be ef  01 00 00 0a  9c 40"},
        {"open tcp done", KP2PWriteOpenTcpResult(1, id, kAddress, 8080),
         "00000000 00000014 31  01  01020304 05060708  14 01 a8 c0  1f 90"},
        {"open tcp failed", KP2PWriteOpenTcpResult(255, id, kAddress, 8080),
         "00000000 0000000e 31  ff  01020304 05060708"},
        {"connect tcp connected", KP2PWriteConnectTcpResult(1, id), "00000000 0000000e 32  01  01020304 05060708"},
        {"connect tcp failed", KP2PWriteConnectTcpResult(255, id), "00000000 0000000e 32  ff  01020304 05060708"},
        {"connect tcp no socket", KP2PWriteConnectTcpResult(252, id), "00000000 0000000e 32  fc  01020304 05060708"},
        {"connect tcp connecting", KP2PWriteConnectTcpResult(253, id), "00000000 0000000e 32  fd  01020304 05060708"},
        {"accept tcp report", KP2PWriteAcceptTcpReport(KP2PTcpId{1, 2}, 7, kAddress, 443),
         "00000000 0000001b 33  00000001 00000002  00000000 00000007  14 01 a8 c0  01 bb"},
        {"close tcp closed", KP2PWriteCloseTcpResult(1, id), "00000000 0000000e 34  01  01020304 05060708"},
        {"close tcp no such id", KP2PWriteCloseTcpResult(252, id), "00000000 0000000e 34  fc  01020304 05060708"},
    };
    // Whole vectors are compared, so a missing or surplus byte at the end fails as well.
    for (const Case& c : cases) EXPECT_EQ(Hex(c.expected), c.written) << c.name;
}

TEST(KP2PPacket, TheHeaderCountsThePayloadAndFiveAndCarriesTheType) {
    // 300 bytes push the length past one byte: 305 is 0x131, which also checks the order of the
    // length's bytes.
    const std::vector<BYTE> payload(300, 0xAB);
    const std::vector<BYTE> packet = KP2PPacketWriteHeader(KP2P_PING, payload);
    // An ASSERT, because the next line takes iterators to the first nine bytes and needs them to
    // exist.
    ASSERT_EQ(309u, packet.size());
    EXPECT_EQ(Hex("00000000 00000131 1a"), std::vector<BYTE>(packet.begin(), packet.begin() + 9));
    // An empty payload still counts 5.
    EXPECT_EQ(Hex("00000000 00000005 19"), KP2PPacketWriteHeader(KP2P_PING_LIST, {}));
}

TEST(KP2PPacket, DecodesEveryServerToClientType) {
    // One variant serves all the types in turn. Each read replaces its content, so references such
    // as list or zelv must not be used after the next KP2PReadServerPacket call.
    KP2PServerPacket packet;
    // Trailing bytes after the last field are ignored everywhere.
    ASSERT_EQ(0u, KP2PReadServerPacket(Packet(24, "01 ee"), &packet));
    EXPECT_EQ(1, std::get<KP2PNatDiscoveryResult>(packet).status);

    // Byte strings point into the packet: it must outlive the result.
    const std::vector<BYTE> listPacket = Packet(25, "02  c0a80114 1f90 0003 07 03 aabbcc  0a000001 0050 0001 00 00");
    // The first entry carries a three-byte string and the second an empty one. The second entry's
    // address comes out right only if the first string was skipped by exactly its length.
    ASSERT_EQ(0u, KP2PReadServerPacket(listPacket, &packet));
    const auto& list = std::get<KP2PPingList>(packet);
    ASSERT_EQ(2u, list.entries.size());
    EXPECT_EQ(kAddress, list.entries[0].address);
    EXPECT_EQ(8080, list.entries[0].port);
    EXPECT_EQ(3, list.entries[0].range);
    EXPECT_EQ(7, list.entries[0].ttl);
    // Copied into a vector because std::span has no operator==.
    EXPECT_EQ(Hex("aabbcc"), std::vector<BYTE>(list.entries[0].payload.begin(), list.entries[0].payload.end()));
    EXPECT_EQ(0x0A000001u, list.entries[1].address);
    EXPECT_EQ(80, list.entries[1].port);
    EXPECT_EQ(0u, list.entries[1].payload.size());

    // The byte strings are 02 abcd and an empty 00, followed by the four-byte trailer; the final
    // ff is surplus.
    ASSERT_EQ(0u,
              KP2PReadServerPacket(
                  Packet(28, "0000000000000042 01 c0a80114 1f90 0a000001 0a000002 02 abcd 00 00000000 ff"), &packet));
    const auto& zelv = std::get<KP2PZelvTunnel>(packet);
    EXPECT_EQ(0x42u, zelv.clientId);
    EXPECT_EQ(1, zelv.result);
    EXPECT_EQ(kAddress, zelv.remoteAddress);
    EXPECT_EQ(8080, zelv.remotePort);
    EXPECT_EQ(0x0A000001u, zelv.localVirtualAddress);
    EXPECT_EQ(0x0A000002u, zelv.remoteVirtualAddress);

    // After the id come two numbers, a one-byte string, a flag and a last number. None of them
    // reaches the struct, but all must be present.
    ASSERT_EQ(0u,
              KP2PReadServerPacket(
                  Packet(48, "0000000000000042 01 01020304 05060708 00000000 00000000 01 aa 01 00000000"), &packet));
    const auto& tcp = std::get<KP2PTcpTunnel>(packet);
    EXPECT_EQ(0x42u, tcp.clientId);
    EXPECT_EQ(1, tcp.result);
    // The extra parentheses keep the macro from taking the comma inside the braces as an argument
    // separator.
    EXPECT_EQ((KP2PTcpId{0x01020304, 0x05060708}), tcp.id);

    ASSERT_EQ(0u, KP2PReadServerPacket(Packet(49, "01020304 00000000 01"), &packet));
    EXPECT_EQ((KP2PTcpId{0x01020304, 0}), std::get<KP2POpenTcpOrder>(packet).id);
    EXPECT_TRUE(std::get<KP2POpenTcpOrder>(packet).listener);
    ASSERT_EQ(0u, KP2PReadServerPacket(Packet(49, "01020304 00000000 00"), &packet));
    EXPECT_FALSE(std::get<KP2POpenTcpOrder>(packet).listener);

    // The address is sent as 14 01 a8 c0 and must come out as the same number that the ping list
    // above sends as c0 a8 01 14.
    ASSERT_EQ(0u, KP2PReadServerPacket(Packet(50, "01020304 05060708 14 01 a8 c0 01bb 01"), &packet));
    const auto& connect = std::get<KP2PConnectTcpOrder>(packet);
    EXPECT_EQ(kAddress, connect.targetAddress);
    EXPECT_EQ(443, connect.targetPort);
    EXPECT_TRUE(connect.raw);

    ASSERT_EQ(0u, KP2PReadServerPacket(Packet(51, "01 00000001 00000002 00000003 00000004"), &packet));
    const auto& accept = std::get<KP2PAcceptTcpOrder>(packet);
    EXPECT_TRUE(accept.keep);
    EXPECT_EQ((KP2PTcpId{1, 2}), accept.listenerId);
    EXPECT_EQ((KP2PTcpId{3, 4}), accept.acceptedId);
    // A flag of 2 tells a test for exactly 1 from a test for nonzero.
    ASSERT_EQ(0u, KP2PReadServerPacket(Packet(51, "02 00000001 00000002 00000003 00000004"), &packet));
    EXPECT_FALSE(std::get<KP2PAcceptTcpOrder>(packet).keep);

    ASSERT_EQ(0u, KP2PReadServerPacket(Packet(52, "01020304 05060708"), &packet));
    EXPECT_EQ((KP2PTcpId{0x01020304, 0x05060708}), std::get<KP2PCloseTcpOrder>(packet).id);

    // Types the server does not send are no reader's business.
    for (BYTE type : {0, 26, 27, 53, 255}) {
        EXPECT_EQ(JUX_E_NOT_SUPPORTED, KP2PReadServerPacket(Packet(type, "00 00 00 00 00 00 00 00 00 00"), &packet));
        EXPECT_TRUE(std::holds_alternative<std::monostate>(packet));
    }
}

TEST(KP2PPacket, EdgeCasesThatAreValid) {
    KP2PServerPacket packet;
    // The reader passes on any status value; it does not judge whether it is known.
    ASSERT_EQ(0u, KP2PReadServerPacket(Packet(24, "02"), &packet));
    EXPECT_EQ(2, std::get<KP2PNatDiscoveryResult>(packet).status);

    // A count of 0 is a success: the variant holds an empty list, not the monostate of a failed
    // read.
    ASSERT_EQ(0u, KP2PReadServerPacket(Packet(25, "00"), &packet));
    EXPECT_TRUE(std::get<KP2PPingList>(packet).entries.empty());

    // Any result other than 1 ends a tunnel packet at once.
    ASSERT_EQ(0u, KP2PReadServerPacket(Packet(28, "0000000000000042 00"), &packet));
    EXPECT_EQ(0, std::get<KP2PZelvTunnel>(packet).result);
    ASSERT_EQ(0u, KP2PReadServerPacket(Packet(48, "0000000000000042 05"), &packet));
    EXPECT_EQ(5, std::get<KP2PTcpTunnel>(packet).result);

    // The top four bits of a client id field are not part of the id.
    ASSERT_EQ(0u, KP2PReadServerPacket(Packet(28, "f000000000000042 00"), &packet));
    EXPECT_EQ(0x42u, std::get<KP2PZelvTunnel>(packet).clientId);
    ASSERT_EQ(0u, KP2PReadServerPacket(Packet(28, "ffffffffffffffff 00"), &packet));
    EXPECT_EQ(0x0FFFFFFFFFFFFFFFu, std::get<KP2PZelvTunnel>(packet).clientId);

    // The two forms of one address.
    uint32_t address = 0;
    // Both byte vectors are named variables because a reader keeps only a pointer; a temporary
    // would be gone before the read.
    const std::vector<BYTE> reversed = Hex("14 01 a8 c0");
    const std::vector<BYTE> network = Hex("c0 a8 01 14");
    KP2PReader reversedReader(reversed);
    ASSERT_TRUE(reversedReader.ReadIPv4Reversed(&address));
    EXPECT_EQ(kAddress, address);
    KP2PReader networkReader(network);
    ASSERT_TRUE(networkReader.ReadIPv4Network(&address));
    EXPECT_EQ(kAddress, address);
    KP2PWriter writer;
    writer.WriteIPv4Reversed(kAddress);
    writer.WriteIPv4Network(kAddress);
    EXPECT_EQ(Hex("14 01 a8 c0 c0 a8 01 14"), writer.Bytes());
}

// The last column is what the reader has left: after 7f 01 one byte remains, since 7f has no
// continuation bit. For invalid input it is the full length, because a failed read consumes
// nothing.
TEST(KP2PPacket, VarintsOfOneToFiveBytes) {
    struct Case {
        std::string bytes;
        bool valid;
        uint32_t value;
        size_t left;
    };
    const Case cases[] = {
        {"00", true, 0, 0},
        {"7f 01", true, 127, 1},
        {"80 01", true, 128, 0},
        {"ac 02", true, 300, 0},
        {"ff ff ff ff 0f", true, 0xFFFFFFFF, 0},
        {"80 80 80 80 08", true, 0x80000000, 0},
        {"80 80 80 80 00 05", true, 0, 1},
        {"", false, 0, 0},
        {"80", false, 0, 1},
        {"ff ff ff ff", false, 0, 4},
        {"ff ff ff ff ff", false, 0, 5},
        {"ff ff ff ff ff 01", false, 0, 6},
        {"ff ff ff ff 10", false, 0, 5},
        {"80 80 80 80 7f", false, 0, 5},
    };
    for (const Case& c : cases) {
        const std::vector<BYTE> bytes = Hex(c.bytes);
        KP2PReader reader(bytes);
        // No valid case expects 99, so a read that reports success without writing its value is
        // caught.
        uint32_t value = 99;
        EXPECT_EQ(c.valid, KP2PReadVarint(reader, &value)) << c.bytes;
        if (c.valid) {
            EXPECT_EQ(c.value, value) << c.bytes;
        }
        EXPECT_EQ(c.left, reader.Left()) << c.bytes;
    }
}

// The cases fail at different stages. For "ping list entry missing" 10 bytes follow a count of 2,
// and 10 / 10 = 1 refuses the count before an entry is read. For "ping list byte string past the
// end" 23 bytes follow, the count passes, and the second entry's string fails.
TEST(KP2PPacket, MalformedPacketsAreRejectedWhole) {
    struct Case {
        const char* name;
        BYTE type;
        std::string payload;
    };
    const Case cases[] = {
        {"nat discovery result of 0 bytes", 24, ""},
        {"ping list count cut off", 25, "80"},
        {"ping list count of five bytes with the high bit", 25, "ff ff ff ff ff 00 00 00 00 00"},
        {"ping list count with a fifth byte 0x10", 25, "ff ff ff ff 10 00 00 00 00 00"},
        {"ping list count 2^31 in a 20-byte packet", 25, "80 80 80 80 08 00 00 00 00 00 00"},
        {"ping list entry missing", 25, "02 c0a80114 1f90 0001 00 00"},
        {"ping list byte string past the end", 25, "02 c0a80114 1f90 0001 00 01 aa  c0a80114 1f90 0001 00 05 aabb"},
        {"ping list byte string length cut off", 25, "01 c0a80114 1f90 0001 00 80"},
        {"zelv tunnel without result", 28, "0000000000000042"},
        {"zelv tunnel client id cut", 28, "00000000000000"},
        {"zelv tunnel established without trailer", 28,
         "0000000000000042 01 c0a80114 1f90 0a000001 0a000002 00 00 000000"},
        {"zelv tunnel byte string past the end", 28, "0000000000000042 01 c0a80114 1f90 0a000001 0a000002 09 00"},
        {"tcp tunnel created without id", 48, "0000000000000042 01 01020304"},
        {"tcp tunnel without trailer", 48, "0000000000000042 01 01020304 05060708 00000000 00000000 00 01"},
        {"open tcp without flag", 49, "01020304 05060708"},
        {"connect tcp without raw flag", 50, "01020304 05060708 14 01 a8 c0 01bb"},
        {"accept tcp without accepted id", 51, "01 00000001 00000002 00000003"},
        {"close tcp cut id", 52, "01020304 050607"},
    };
    for (const Case& c : cases) {
        KP2PServerPacket packet;
        EXPECT_EQ(JUX_E_UNEXPECTED, KP2PReadServerPacket(Packet(c.type, c.payload), &packet)) << c.name;
        EXPECT_TRUE(std::holds_alternative<std::monostate>(packet)) << c.name;
    }
    KP2PServerPacket packet;
    // Sizes 0 to 8 all stop short of the type byte at index 8, so the 0x19 filling is never taken
    // for a ping list.
    for (size_t size = 0; size < kKP2PHeaderSize; ++size) {
        const std::vector<BYTE> cut(size, 0x19);
        EXPECT_EQ(JUX_E_UNEXPECTED, KP2PReadServerPacket(cut, &packet)) << size;
    }
}

TEST(KP2PPacket, AMalformedPingListKeepsNoEntryAndSizesNothingFromItsCount) {
    KP2PPingList list;
    // Starts with a stale entry: in a list that was empty from the start, the check for emptiness
    // would prove nothing.
    list.entries.resize(1);
    // The first entry is whole; the second one's byte string runs past the end.
    const std::vector<BYTE> payload = Hex("02 c0a80114 1f90 0001 00 01 aa  c0a80114 1f90 0001 00 05 aabb");
    EXPECT_EQ(JUX_E_UNEXPECTED, KP2PReadPingList(payload, &list));
    EXPECT_TRUE(list.entries.empty());

    KP2PPingList huge;
    // The count decodes to 8 << 28 = 2^31 with only six bytes behind it.
    EXPECT_EQ(JUX_E_UNEXPECTED, KP2PReadPingList(Hex("80 80 80 80 08 00 00 00 00 00 00"), &huge));
    // Capacity is checked rather than size, because it would still show memory reserved in the
    // caller's list after the size went back to 0.
    EXPECT_EQ(0u, huge.entries.capacity());
}

// The valid cases show that the first eight bytes may hold anything and that bytes after the id do
// not matter. The others fail on a short or absent id, a wrong type or an incomplete header.
TEST(KP2PPacket, APingIsReadFromAnyDatagramOfItsType) {
    struct Case {
        std::string datagram;
        bool valid;
        uint32_t id;
    };
    const Case cases[] = {
        {"00000000 00000009 1a 01020304", true, 0x01020304},
        {"ffffffff 12345678 1a 01020304 ffff", true, 0x01020304},
        {"00000000 00000009 1a 010203", false, 0},
        {"00000000 00000009 1a", false, 0},
        {"00000000 00000009 19 01020304", false, 0},
        {"00000000 000000", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        uint32_t id = 0;
        // The temporary datagram lasts until the end of this statement. That is enough, because
        // the id is copied out as a number and nothing keeps pointing into the bytes.
        EXPECT_EQ(c.valid, KP2PReadPing(Hex(c.datagram), &id)) << c.datagram;
        if (c.valid) {
            EXPECT_EQ(c.id, id) << c.datagram;
        }
    }
}

}  // namespace
