"""The KP2P server inside the web-service fake (--gateway --kp2p), driven as clients drive it: KP2P
packets in "P2P_PROTO_DATA" messages on gateway connections, pings from UDP sockets of this test."""

import socket

from fakekit.testing import FakeProcess
from gateway import protocol
from gateway.gateway_test import Client, login_text
from webservice import testcase
from webservice.testcase import HOSTS

from . import codec


def wrapped(packet):
    return b"P2P_PROTO_DATA\nBLOB:P2PDATA=%d;\n\n" % len(packet) + packet


class KP2PClient(Client):
    """A gateway connection that reads KP2P packets out of the messages it gets."""

    def __init__(self, fake):
        super().__init__(fake)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.udp.settimeout(30)
        self.port = self.udp.getsockname()[1]

    def kp2p(self, packet):
        self.send(wrapped(packet))

    def next_kp2p(self):
        """The next KP2P packet sent here, decoded (other messages before it are skipped)."""
        while True:
            message = self.message()
            if message is None:
                raise AssertionError("the gateway closed the connection")
            if message.startswith(b"P2P_PROTO_DATA\n"):
                return codec.read_server(protocol.parse_p2p_data(message))

    def close(self):
        self.udp.close()
        super().close()


class GatewayKP2PTest(testcase.ServiceTest):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeProcess("webservice", args=["--gateway", "--kp2p"])

    def logged_in(self, host):
        c = KP2PClient(self.fake)
        self.addCleanup(c.close)
        c.send(login_text(HOSTS[host]["id"], HOSTS[host]["auth_code"]))
        self.assertTrue(c.message().startswith(b"AUTH_RESPONSE\nRESULT:0\n"))
        return c

    def discover(self, c):
        c.kp2p(codec.nat_request("127.0.0.1", c.port))
        entry = c.next_kp2p()["entries"][0]
        for port in range(entry["port"], entry["port"] + entry["range"]):
            c.udp.sendto(entry["payload"], (entry["address"], port))
        return c.next_kp2p()

    def test_the_ready_line_names_two_consecutive_udp_ports_that_discover_a_client(self):
        ports = self.fake.ready["kp2p_ports"]
        self.assertEqual(ports[1], ports[0] + 1)
        self.assertEqual(self.fake.ready["kp2p"], "127.0.0.1:%d" % ports[0])
        a = self.logged_in("A")
        self.assertEqual(self.discover(a), {"type": 24, "name": "KP2P_NAT_DISCOVERY", "status": 1})
        client = self.state()["kp2p"]["clients"][str(HOSTS["A"]["id"])]
        endpoint = "127.0.0.1:%d" % a.port
        self.assertEqual((client["local"], client["mapped"], client["kind"]),
                         (endpoint, endpoint, "endpoint-independent"))
        # Forced answers come through the control channel.
        self.fake.must("kp2p_discovery", answer=129)
        a.kp2p(codec.nat_request("127.0.0.1", a.port))
        self.assertEqual(a.next_kp2p()["status"], 129)

    def test_a_direct_request_is_passed_on_and_drives_a_tunnel_by_default(self):
        a, b = self.logged_in("A"), self.logged_in("B")
        self.discover(a)
        self.discover(b)
        target = HOSTS["B"]["id"]
        a.send(b"P2P_CONNECT_REQUEST\nTARGETID:%d\nDBID:0\nGATEWAY:localhost\nFLAGS:15\n\n" % target)
        self.assertTrue(a.message().startswith(b"P2P_CONNECT_RESPONSE\nTARGETID:%d\n" % target))
        self.assertTrue(b.message().startswith(b"P2P_CONNECT_REQUEST\nTARGETID:%d\n" % HOSTS["A"]["id"]))
        ping = a.next_kp2p()["entries"][0]
        self.assertEqual(ping["port"], b.port)
        b.next_kp2p()
        a.udp.sendto(ping["payload"], (ping["address"], ping["port"]))
        datagram, source = b.udp.recvfrom(2048)
        b.kp2p(codec.ping_received(codec.read_ping(datagram), *source))
        at_a, at_b = a.next_kp2p(), b.next_kp2p()
        while at_a["type"] != codec.ZELV_TUNNEL:  # ping lists of later rounds may come first
            at_a = a.next_kp2p()
        while at_b["type"] != codec.ZELV_TUNNEL:
            at_b = b.next_kp2p()
        self.assertEqual((at_a["client"], at_a["result"], at_a["port"]), (target, 1, b.port))
        self.assertEqual((at_b["client"], at_b["result"], at_b["port"]), (HOSTS["A"]["id"], 1, a.port))
        self.fake.must("kp2p_wait", clients=[HOSTS["A"]["id"], target])
        self.assertEqual([t["outcome"] for t in self.state()["kp2p"]["attempts"]], ["zelv"])
        # A reset forgets the clients and keeps passing requests on.
        self.fake.must("reset")
        self.assertEqual(self.state()["kp2p"]["clients"], {})

    def test_a_p2p_data_message_not_as_the_client_writes_it_is_a_protocol_error(self):
        a = self.logged_in("A")
        packet = codec.nat_request("127.0.0.1", a.port)
        a.send(b"P2P_PROTO_DATA\nBLOB:P2PDATA=%d;\nEXTRA:1\n\n" % len(packet) + packet)
        self.assertIsNone(a.message())
        self.assertEqual(self.fake.must("gateway_log")["counters"]["protocol_errors"], 1)
        self.assertEqual(self.state()["kp2p"]["clients"], {})
