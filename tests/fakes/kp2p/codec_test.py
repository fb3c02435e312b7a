"""The fake's KP2P codec against golden bytes: the bytes a client writes, read here, and the bytes the
server writes, which the client's readers are checked against in its own tests."""

import unittest

from . import codec


def hx(text):
    return bytes.fromhex(text.replace(" ", ""))


def server_packet(kind, payload_hex):
    """A packet as the server writes it: zero, length (payload + 5), type, payload."""
    payload = hx(payload_hex)
    return (0).to_bytes(4, "big") + (len(payload) + 5).to_bytes(4, "big") + bytes([kind]) + payload


ADDRESS = "192.168.1.20"


class CodecTest(unittest.TestCase):
    def test_reads_every_packet_a_client_writes_from_its_golden_bytes(self):
        cases = [
            ("00000000 00000015 18  14 01 a8 c0  12 34  00000000  0000  00000000",
             {"type": 24, "address": ADDRESS, "port": 0x1234, "second_address": 0, "second_port": 0, "reserved": 0}),
            ("00000000 0000000f 1b  de ad be ef  01 00 00 0a  9c 40",
             {"type": 27, "ping": 0xDEADBEEF, "address": "10.0.0.1", "port": 40000}),
            ("00000000 00000014 31  01  01020304 05060708  14 01 a8 c0  1f 90",
             {"type": 49, "result": 1, "id": (0x01020304, 0x05060708), "address": ADDRESS, "port": 8080}),
            ("00000000 0000000e 31  ff  01020304 05060708", {"type": 49, "result": 255, "id": (0x01020304, 0x05060708)}),
            ("00000000 0000000e 32  01  01020304 05060708", {"type": 50, "result": 1, "id": (0x01020304, 0x05060708)}),
            ("00000000 0000000e 32  fd  01020304 05060708", {"type": 50, "result": 253, "id": (0x01020304, 0x05060708)}),
            ("00000000 0000001b 33  00000001 00000002  00000000 00000007  14 01 a8 c0  01 bb",
             {"type": 51, "listener": (1, 2), "accepted": (0, 7), "address": ADDRESS, "port": 443}),
            ("00000000 0000000e 34  fc  01020304 05060708", {"type": 52, "result": 252, "id": (0x01020304, 0x05060708)}),
        ]
        for text, want in cases:
            got = codec.read_client(hx(text))
            got.pop("name")
            self.assertEqual(got, want, text)
        # What the fake's own tests send as a client gives the same bytes.
        self.assertEqual(codec.nat_request(ADDRESS, 0x1234), hx(cases[0][0]))
        self.assertEqual(codec.ping_received(0xDEADBEEF, "10.0.0.1", 40000), hx(cases[1][0]))
        self.assertEqual(codec.open_tcp_result(1, (0x01020304, 0x05060708), ADDRESS, 8080), hx(cases[2][0]))
        self.assertEqual(codec.accept_tcp_report((1, 2), (0, 7), ADDRESS, 443), hx(cases[6][0]))

    def test_writes_every_server_packet_as_the_client_reads_it(self):
        cases = [
            (codec.nat_result(1), server_packet(24, "01")),
            (codec.ping_list([(ADDRESS, 8080, 3, 7, hx("aabbcc")), ("10.0.0.1", 80, 1, 0, b"")]),
             server_packet(25, "02  c0a80114 1f90 0003 07 03 aabbcc  0a000001 0050 0001 00 00")),
            (codec.ping_list([]), server_packet(25, "00")),
            (codec.ping(0x01020304), hx("00000000 00000009 1a 01020304")),
            (codec.zelv_tunnel(0x42, 1, ADDRESS, 8080, 0x0A000001, 0x0A000002, hx("abcd"), b"", 0),
             server_packet(28, "0000000000000042 01 c0a80114 1f90 0a000001 0a000002 02 abcd 00 00000000")),
            (codec.zelv_tunnel(0x42, 0), server_packet(28, "0000000000000042 00")),
            (codec.tcp_tunnel(0x42, 1, (0x01020304, 0x05060708), (0, 0), hx("aa"), 1, 0),
             server_packet(48, "0000000000000042 01 01020304 05060708 00000000 00000000 01 aa 01 00000000")),
            (codec.tcp_tunnel(0x42, 0), server_packet(48, "0000000000000042 00")),
            (codec.open_tcp((0x01020304, 0), True), server_packet(49, "01020304 00000000 01")),
            (codec.open_tcp((0x01020304, 0), False), server_packet(49, "01020304 00000000 00")),
            (codec.connect_tcp((0x01020304, 0x05060708), ADDRESS, 443, True),
             server_packet(50, "01020304 05060708 14 01 a8 c0 01bb 01")),
            (codec.accept_tcp(True, (1, 2), (3, 4)), server_packet(51, "01 00000001 00000002 00000003 00000004")),
            (codec.accept_tcp(False, (1, 2), (3, 4)), server_packet(51, "00 00000001 00000002 00000003 00000004")),
            (codec.close_tcp((0x01020304, 0x05060708)), server_packet(52, "01020304 05060708")),
        ]
        for written, want in cases:
            self.assertEqual(written.hex(), want.hex())
            # and its own reader gives back what went in (what the fake's tests rely on)
            self.assertEqual(codec.read_server(written)["type"], want[8])
        tunnel = codec.read_server(codec.zelv_tunnel(0xF000000000000042, 1, ADDRESS, 1, 2, 3, b"x", b"yz", 9))
        self.assertEqual((tunnel["client"], tunnel["address"], tunnel["first"], tunnel["second"], tunnel["trailer"]),
                         (0x42, ADDRESS, b"x", b"yz", 9))

    def test_varints_are_written_least_significant_group_first_and_read_to_five_bytes(self):
        for value, text in ((0, "00"), (127, "7f"), (128, "8001"), (300, "ac02"), (0x80000000, "8080808008"),
                            (0xFFFFFFFF, "ffffffff0f")):
            self.assertEqual(codec.varint(value).hex(), text)
            self.assertEqual(codec.Reader(hx(text)).varint("v"), value)
        self.assertRaises(ValueError, codec.varint, 1 << 32)
        for bad in ("", "80", "ffffffff", "ffffffffff", "ffffffff10", "808080807f"):
            self.assertRaises(codec.Malformed, codec.Reader(hx(bad)).varint, "v")
        # A long byte string gets a varint of two bytes and is cut nowhere.
        data = bytes(range(256)) * 2
        listed = codec.read_server(codec.ping_list([(ADDRESS, 1, 1, 0, data)]))
        self.assertEqual(listed["entries"][0]["payload"], data)

    def test_packets_missing_a_field_are_malformed(self):
        cases = [
            "00000000 00000005",                                  # no type
            "00000000 00000010 18  14 01 a8 c0  12 34  00000000  0000  000000",  # request cut in its reserved field
            "00000000 0000000e 1b  de ad be ef  01 00 00 0a  9c",
            "00000000 0000000e 31  01  01020304 05060708  14 01 a8 c0",  # done without its port
            "00000000 0000000a 32  01  01020304 050607",
            "00000000 0000001b 33  00000001 00000002  00000000 00000007  14 01 a8",
            "00000000 00000005 34",
            "00000000 00000009 19 00",                             # a server's type from a client
            "00000000 00000009 1a 01020304",
        ]
        for text in cases:
            self.assertRaises(codec.Malformed, codec.read_client, hx(text))
        self.assertRaises(codec.Malformed, codec.read_server, server_packet(25, "02 c0a80114 1f90 0001 00 01 aa"))
        self.assertRaises(codec.Malformed, codec.read_server, server_packet(25, "80 80 80 80 08 00 00 00 00 00 00"))

    def test_a_ping_is_any_datagram_of_its_type_with_an_id(self):
        for text, want in (("00000000 00000009 1a 01020304", 0x01020304),
                           ("ffffffff 12345678 1a 01020304 ffff", 0x01020304),
                           ("00000000 00000009 1a 010203", None),
                           ("00000000 00000009 19 01020304", None),
                           ("00000000 00000009 00 01020304", None),
                           ("", None)):
            self.assertEqual(codec.read_ping(hx(text)), want, text)


if __name__ == "__main__":
    unittest.main()
