"""KP2P packets as the fake server reads and writes them, written from the packet tables alone
(docs/formats/kp2p.md), independent of the client.

Every packet is a 9-byte header (zero u32, length u32 = payload + 5, type byte) and a payload. The
server writes the packets it sends (24 result, 25, 26, 28, 48, 49 to 52 orders) and reads what a client
sends (24 request, 27, 49 to 52 results, 51 report); for its own tests it also reads what it writes.
A packet that does not hold its fields raises Malformed; bytes after the last field are ignored.
IPv4 addresses are dotted texts here; "net" fields carry them in their usual byte order, "rev" fields
reversed.
"""

import socket
import struct

NAT_DISCOVERY = 24
PING_LIST = 25
PING = 26
PING_RECEIVED = 27
ZELV_TUNNEL = 28
TCP_TUNNEL = 48
OPEN_TCP = 49
CONNECT_TCP = 50
ACCEPT_TCP = 51
CLOSE_TCP = 52

NAMES = {NAT_DISCOVERY: "KP2P_NAT_DISCOVERY", PING_LIST: "KP2P_PING_LIST", PING: "KP2P_PING",
         PING_RECEIVED: "KP2P_PING_RECEIVED", ZELV_TUNNEL: "KP2P_ZELV_TUNNEL", TCP_TUNNEL: "KP2P_TCP_TUNNEL",
         OPEN_TCP: "KP2P_OPEN_TCP", CONNECT_TCP: "KP2P_CONNECT_TCP", ACCEPT_TCP: "KP2P_ACCEPT_TCP",
         CLOSE_TCP: "KP2P_CLOSE_TCP"}

HEADER = 9
ID_MASK = (1 << 60) - 1  # the top four bits of a client id field are not part of the id


class Malformed(ValueError):
    pass


# --- writing ------------------------------------------------------------------------------------------

def packet(kind, payload=b""):
    return struct.pack(">IIB", 0, len(payload) + 5, kind) + payload


def varint(value):
    if not 0 <= value < 1 << 32:
        raise ValueError("a varint holds 32 bits")
    out = bytearray()
    while True:
        group = value & 0x7F
        value >>= 7
        if value:
            out.append(group | 0x80)
        else:
            out.append(group)
            return bytes(out)


def byte_string(data):
    return varint(len(data)) + bytes(data)


def ip_net(address):
    return socket.inet_aton(address)


def ip_rev(address):
    return socket.inet_aton(address)[::-1]


def tcp_id(pair):
    return struct.pack(">II", *pair)


def nat_result(status):
    return packet(NAT_DISCOVERY, bytes([status]))


def ping_list(entries):
    """entries: (address, port, range, ttl, payload bytes) each."""
    body = bytearray(varint(len(entries)))
    for address, port, count, ttl, payload in entries:
        body += ip_net(address) + struct.pack(">HHB", port, count, ttl) + byte_string(payload)
    return packet(PING_LIST, bytes(body))


def ping(ping_id):
    return packet(PING, struct.pack(">I", ping_id))


def zelv_tunnel(client_id, result, remote=None, remote_port=0, local_virtual=0, remote_virtual=0,
                first=b"", second=b"", trailer=0):
    body = struct.pack(">QB", client_id, result)
    if result == 1:
        body += (ip_net(remote) + struct.pack(">HII", remote_port, local_virtual, remote_virtual) +
                 byte_string(first) + byte_string(second) + struct.pack(">I", trailer))
    return packet(ZELV_TUNNEL, body)


def tcp_tunnel(client_id, result, pair=(0, 0), values=(0, 0), data=b"", flag=0, trailer=0):
    body = struct.pack(">QB", client_id, result)
    if result == 1:
        body += tcp_id(pair) + struct.pack(">II", *values) + byte_string(data) + struct.pack(">BI", flag, trailer)
    return packet(TCP_TUNNEL, body)


def open_tcp(pair, listener):
    return packet(OPEN_TCP, tcp_id(pair) + bytes([1 if listener else 0]))


def connect_tcp(pair, address, port, raw):
    return packet(CONNECT_TCP, tcp_id(pair) + ip_rev(address) + struct.pack(">HB", port, 1 if raw else 0))


def accept_tcp(keep, listener, accepted):
    return packet(ACCEPT_TCP, bytes([1 if keep else 0]) + tcp_id(listener) + tcp_id(accepted))


def close_tcp(pair):
    return packet(CLOSE_TCP, tcp_id(pair))


# What a client writes, for the fake's own tests (a client under test writes these itself).

def nat_request(address, port):
    return packet(NAT_DISCOVERY, ip_rev(address) + struct.pack(">HIHI", port, 0, 0, 0))


def ping_received(ping_id, address, port):
    return packet(PING_RECEIVED, struct.pack(">I", ping_id) + ip_rev(address) + struct.pack(">H", port))


def open_tcp_result(result, pair, address=None, port=0):
    body = bytes([result]) + tcp_id(pair)
    if result == 1:
        body += ip_rev(address) + struct.pack(">H", port)
    return packet(OPEN_TCP, body)


def connect_tcp_result(result, pair):
    return packet(CONNECT_TCP, bytes([result]) + tcp_id(pair))


def accept_tcp_report(listener, accepted, address, port):
    return packet(ACCEPT_TCP, tcp_id(listener) + tcp_id(accepted) + ip_rev(address) + struct.pack(">H", port))


def close_tcp_result(result, pair):
    return packet(CLOSE_TCP, bytes([result]) + tcp_id(pair))


# --- reading ------------------------------------------------------------------------------------------

class Reader:
    def __init__(self, data):
        self.data = bytes(data)
        self.at = 0

    def left(self):
        return len(self.data) - self.at

    def take(self, n, what):
        if self.left() < n:
            raise Malformed("%s cut off" % what)
        piece = self.data[self.at:self.at + n]
        self.at += n
        return piece

    def byte(self, what):
        return self.take(1, what)[0]

    def u16(self, what):
        return struct.unpack(">H", self.take(2, what))[0]

    def u32(self, what):
        return struct.unpack(">I", self.take(4, what))[0]

    def u64(self, what):
        return struct.unpack(">Q", self.take(8, what))[0]

    def varint(self, what):
        value = 0
        for i in range(5):
            b = self.byte(what)
            if i == 4 and b > 0x0F:
                raise Malformed("%s: a fifth varint byte above 0x0F" % what)
            value |= (b & 0x7F) << (7 * i)
            if not b & 0x80:
                return value
        raise Malformed("%s: a varint past five bytes" % what)

    def bytes(self, what):
        n = self.varint(what)
        return self.take(n, what)

    def ip_net(self, what):
        return socket.inet_ntoa(self.take(4, what))

    def ip_rev(self, what):
        return socket.inet_ntoa(self.take(4, what)[::-1])

    def tcp_id(self, what):
        return (self.u32(what), self.u32(what))

    def client_id(self, what):
        return self.u64(what) & ID_MASK


def split(data):
    """(type, payload reader) of a packet; the header's zero and length fields are not looked at."""
    if len(data) < HEADER:
        raise Malformed("a packet of %d bytes has no header" % len(data))
    return data[8], Reader(data[HEADER:])


def read_client(data):
    """A packet a client sends: {"type", "name", fields...}. Types a client does not send are Malformed."""
    kind, r = split(data)
    out = {"type": kind, "name": NAMES.get(kind, "unknown")}
    if kind == NAT_DISCOVERY:
        out.update(address=r.ip_rev("local address"), port=r.u16("local port"), second_address=r.u32("second address"),
                   second_port=r.u16("second port"), reserved=r.u32("reserved"))
    elif kind == PING_RECEIVED:
        out.update(ping=r.u32("ping id"), address=r.ip_rev("source address"), port=r.u16("source port"))
    elif kind == OPEN_TCP:
        out.update(result=r.byte("result"), id=r.tcp_id("id"))
        if out["result"] == 1:
            out.update(address=r.ip_rev("local address"), port=r.u16("local port"))
    elif kind in (CONNECT_TCP, CLOSE_TCP):
        out.update(result=r.byte("result"), id=r.tcp_id("id"))
    elif kind == ACCEPT_TCP:
        out.update(listener=r.tcp_id("listener id"), accepted=r.tcp_id("accepted id"), address=r.ip_rev("peer address"),
                   port=r.u16("peer port"))
    else:
        raise Malformed("type %d is not sent by a client" % kind)
    return out


def read_server(data):
    """A packet the server sends, for the fake's own tests: {"type", "name", fields...}."""
    kind, r = split(data)
    out = {"type": kind, "name": NAMES.get(kind, "unknown")}
    if kind == NAT_DISCOVERY:
        out["status"] = r.byte("status")
    elif kind == PING_LIST:
        count = r.varint("count")
        if count * 10 > r.left():
            raise Malformed("%d entries cannot fit in %d bytes" % (count, r.left()))
        out["entries"] = [{"address": r.ip_net("address"), "port": r.u16("port"), "range": r.u16("range"),
                           "ttl": r.byte("ttl"), "payload": r.bytes("payload")} for _ in range(count)]
    elif kind == PING:
        out["ping"] = r.u32("ping id")
    elif kind == ZELV_TUNNEL:
        out.update(client=r.client_id("client id"), result=r.byte("result"))
        if out["result"] == 1:
            out.update(address=r.ip_net("remote address"), port=r.u16("remote port"),
                       local_virtual=r.u32("local virtual"), remote_virtual=r.u32("remote virtual"),
                       first=r.bytes("first string"), second=r.bytes("second string"), trailer=r.u32("trailer"))
    elif kind == TCP_TUNNEL:
        out.update(client=r.client_id("client id"), result=r.byte("result"))
        if out["result"] == 1:
            out.update(id=r.tcp_id("id"), values=(r.u32("value"), r.u32("value")), data=r.bytes("string"),
                       flag=r.byte("flag"), trailer=r.u32("trailer"))
    elif kind == OPEN_TCP:
        out.update(id=r.tcp_id("id"), listener=r.byte("listener") != 0)
    elif kind == CONNECT_TCP:
        out.update(id=r.tcp_id("id"), address=r.ip_rev("target"), port=r.u16("target port"), raw=r.byte("raw") != 0)
    elif kind == ACCEPT_TCP:
        out.update(keep=r.byte("flag") == 1, listener=r.tcp_id("listener id"), accepted=r.tcp_id("accepted id"))
    elif kind == CLOSE_TCP:
        out["id"] = r.tcp_id("id")
    else:
        raise Malformed("type %d is not sent by the server" % kind)
    return out


def read_ping(datagram):
    """The ping id of a UDP datagram that is a ping (type 26 and four id bytes), else None."""
    if len(datagram) < HEADER + 4 or datagram[8] != PING:
        return None
    return struct.unpack(">I", datagram[HEADER:HEADER + 4])[0]
