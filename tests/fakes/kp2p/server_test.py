"""The KP2P server's decisions against scripted packets and datagrams: the server runs in this process
with a recording stand-in for the gateway, and UDP sockets of this test play the clients' sockets."""

import json
import socket
import threading
import time
import unittest

from fakekit import control

from . import codec
from .server import KP2PServer

A, B = 5, 9  # B has the larger id: it connects, A listens
WAIT = 30.0


class Wire:
    """What the server sent, per client, decoded; a client id in `absent` has no gateway connection."""

    def __init__(self):
        self.cv = threading.Condition()
        self.sent = []  # (client id, decoded packet)
        self.absent = set()

    def send(self, client_id, data):
        with self.cv:
            if client_id in self.absent:
                return False
            self.sent.append((client_id, codec.read_server(data)))
            self.cv.notify_all()
        return True

    def take(self, client_id, kind):
        """The first packet of the type sent to the client and not taken yet (waits for it)."""
        end = time.monotonic() + WAIT
        with self.cv:
            while True:
                for i, (c, p) in enumerate(self.sent):
                    if c == client_id and p["type"] == kind:
                        del self.sent[i]
                        return p
                if not self.cv.wait(max(0.0, end - time.monotonic())):
                    raise AssertionError("no packet of type %d for %d; sent: %s" % (kind, client_id, self.sent))

    def clear(self):
        with self.cv:
            self.sent = []

    def of(self, client_id, kind):
        with self.cv:
            return [p for c, p in self.sent if c == client_id and p["type"] == kind]


class Endpoint:
    """A client's UDP socket on loopback."""

    def __init__(self, test):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(WAIT)
        test.addCleanup(self.sock.close)
        self.name = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.port = self.sock.getsockname()[1]

    def pings(self, entry):
        """Sends a ping-list entry as a client does: the payload to each port of its range."""
        for port in range(entry["port"], entry["port"] + entry["range"]):
            self.sock.sendto(entry["payload"], (entry["address"], port))


class ServerTest(unittest.TestCase):
    def setUp(self):
        self.wire = Wire()
        self.server = KP2PServer(self.wire.send)
        self.server.start()
        self.addCleanup(self.server.stop)
        self.control = self.server.handlers()

    def must(self, verb, **fields):
        reply = control.answer(self.control, json.dumps(dict(fields, cmd=verb)))
        self.assertTrue(reply["ok"], reply)
        return reply

    def refused(self, verb, **fields):
        reply = control.answer(self.control, json.dumps(dict(fields, cmd=verb)))
        self.assertFalse(reply["ok"], reply)

    def client(self, client_id):
        return self.server.state()["clients"][str(client_id)]

    def discover(self, client_id, endpoint, second=None):
        """A discovery as a client runs it: the request, then the listed pings (the P+1 one from `second`
        when given, as a NAT that maps each destination anew would); the answer's status."""
        self.server.on_packet(client_id, codec.nat_request("127.0.0.1", endpoint.port))
        listing = self.wire.take(client_id, codec.PING_LIST)
        self.assertEqual(len(listing["entries"]), 1)
        entry = listing["entries"][0]
        self.assertEqual((entry["address"], entry["port"], entry["range"], entry["ttl"]),
                         ("127.0.0.1", self.server.port, 2, 0))
        self.assertIsNotNone(codec.read_ping(entry["payload"]))
        endpoint.sock.sendto(entry["payload"], ("127.0.0.1", self.server.port))
        (second or endpoint).sock.sendto(entry["payload"], ("127.0.0.1", self.server.port + 1))
        return self.wire.take(client_id, codec.NAT_DISCOVERY)["status"]

    # --- discovery ----------------------------------------------------------------------------------------

    def test_pings_on_both_ports_from_one_source_map_the_endpoint_independently(self):
        a = Endpoint(self)
        self.assertEqual(self.discover(A, a), 1)
        record = self.client(A)
        self.assertEqual((record["local"], record["mapped"], record["kind"], record["pings_seen"]),
                         (a.name, a.name, "endpoint-independent", 2))
        self.assertEqual(record["discoveries"][0]["answer"], 1)

    def test_pings_from_two_sources_are_a_symmetric_mapping_named_by_the_first_port(self):
        a, other = Endpoint(self), Endpoint(self)
        self.assertEqual(self.discover(A, a, second=other), 1)
        record = self.client(A)
        self.assertEqual((record["mapped"], record["sources"], record["kind"]),
                         (a.name, [a.name, other.name], "symmetric"))

    def test_no_ping_within_the_deadline_asks_again_at_once_then_later(self):
        self.must("kp2p_discovery", deadline_ms=20)
        answers = []
        for _ in range(3):
            self.server.on_packet(A, codec.nat_request("127.0.0.1", 4000))
            self.wire.take(A, codec.PING_LIST)
            answers.append(self.wire.take(A, codec.NAT_DISCOVERY)["status"])
        self.assertEqual(answers, [128, 129, 128])
        # One ping on one port before the deadline still maps the client.
        self.must("kp2p_discovery", deadline_ms=600000)
        a = Endpoint(self)
        self.server.on_packet(A, codec.nat_request("127.0.0.1", a.port))
        entry = self.wire.take(A, codec.PING_LIST)["entries"][0]
        a.sock.sendto(entry["payload"], ("127.0.0.1", self.server.port))
        with self.server.lock:
            self.assertTrue(self.server.lock.wait_for(lambda: self.server.clients[A]["pings_seen"] == 1, WAIT))
        self.must("kp2p_discovery", expire=True)
        self.assertEqual(self.wire.take(A, codec.NAT_DISCOVERY)["status"], 1)
        self.assertEqual((self.client(A)["mapped"], self.client(A)["kind"]), (a.name, "one port"))
        # After a success a failure starts a new series.
        self.must("kp2p_discovery", deadline_ms=20)
        self.server.on_packet(A, codec.nat_request("127.0.0.1", 4000))
        self.wire.take(A, codec.PING_LIST)
        self.assertEqual(self.wire.take(A, codec.NAT_DISCOVERY)["status"], 128)

    def test_forced_answers_and_silence(self):
        self.must("kp2p_discovery", answer=129)
        self.must("kp2p_discovery", answer=2, count=2)
        self.must("kp2p_discovery", answer="silent")
        for want in (129, 2, 2):
            self.server.on_packet(A, codec.nat_request("127.0.0.1", 4000))
            self.assertEqual(self.wire.take(A, codec.NAT_DISCOVERY)["status"], want)
        self.server.on_packet(A, codec.nat_request("127.0.0.1", 4000))
        # The silent one sends nothing, not even a ping list; the next request is served normally.
        self.server.on_packet(A, codec.nat_request("127.0.0.1", 4000))
        self.wire.take(A, codec.PING_LIST)
        self.assertEqual([d["answer"] for d in self.client(A)["discoveries"]][:4], [129, 2, 2, "silent"])
        self.assertEqual(self.wire.of(A, codec.PING_LIST), [])
        self.refused("kp2p_discovery", answer="loud")
        self.refused("kp2p_discovery", answer=256)
        self.refused("kp2p_direct", kinds="udp")
        self.refused("kp2p_direct", result=1)

    def test_a_scripted_list_replaces_the_default_one_and_carries_the_discovery_ping(self):
        self.must("kp2p_discovery", list=[{"address": "127.0.0.1", "port": 40000, "range": 3, "ttl": 7},
                                          {"address": "10.1.2.3", "port": 9, "range": 0, "payload": "AAEC"}])
        self.server.on_packet(A, codec.nat_request("127.0.0.1", 4000))
        entries = self.wire.take(A, codec.PING_LIST)["entries"]
        self.assertEqual([(e["address"], e["port"], e["range"], e["ttl"]) for e in entries],
                         [("127.0.0.1", 40000, 3, 7), ("10.1.2.3", 9, 0, 0)])
        self.assertEqual(codec.read_ping(entries[0]["payload"]), self.client(A)["discoveries"][0]["id"])
        self.assertEqual(entries[1]["payload"], b"\x00\x01\x02")

    def test_malformed_packets_and_stray_datagrams_are_recorded_and_answer_nothing(self):
        self.server.on_packet(A, bytes.fromhex("00000000 0000000a 18 14 01".replace(" ", "")))
        self.server.on_packet(A, codec.ping_list([]))  # a server's packet from a client
        stray = Endpoint(self)
        stray.sock.sendto(codec.ping(12345), ("127.0.0.1", self.server.port))
        with self.server.lock:
            self.assertTrue(self.server.lock.wait_for(lambda: self.server.stray, WAIT))
        self.assertEqual(len(self.client(A)["malformed"]), 2)
        self.assertEqual(self.server.state()["stray"][0]["source"], stray.name)
        self.assertEqual(self.wire.sent, [])

    # --- a ZELV tunnel -------------------------------------------------------------------------------------

    def pair(self):
        a, b = Endpoint(self), Endpoint(self)
        self.assertEqual(self.discover(A, a), 1)
        self.assertEqual(self.discover(B, b), 1)
        return a, b

    def test_the_first_ping_report_makes_the_tunnel_for_both_sides(self):
        a, b = self.pair()
        self.server.connect_request(B, A)
        to_a = self.wire.take(A, codec.PING_LIST)["entries"]
        to_b = self.wire.take(B, codec.PING_LIST)["entries"]
        self.assertEqual([(e["address"], e["port"], e["range"], e["ttl"]) for e in to_a], [("127.0.0.1", b.port, 1, 0)])
        self.assertEqual([(e["address"], e["port"], e["range"]) for e in to_b], [("127.0.0.1", a.port, 1)])
        # A's ping arrives in B, which reports where it came from.
        a.pings(to_a[0])
        datagram, source = b.sock.recvfrom(2048)
        self.server.on_packet(B, codec.ping_received(codec.read_ping(datagram), *source))
        at_b, at_a = self.wire.take(B, codec.ZELV_TUNNEL), self.wire.take(A, codec.ZELV_TUNNEL)
        self.assertEqual((at_b["client"], at_b["result"], at_b["address"], at_b["port"]), (A, 1, "127.0.0.1", a.port))
        self.assertEqual((at_a["client"], at_a["result"], at_a["address"], at_a["port"]), (B, 1, "127.0.0.1", b.port))
        self.assertEqual((at_a["local_virtual"], at_a["remote_virtual"]), (at_b["remote_virtual"], at_b["local_virtual"]))
        self.assertNotEqual(at_a["local_virtual"], at_a["remote_virtual"])
        # The attempt's thread records its outcome after it sent the tunnels.
        self.must("kp2p_wait", clients=[A, B])
        attempt = self.server.state()["attempts"][0]
        self.assertEqual((attempt["outcome"], attempt["tried"]), ("zelv", [{"kind": "zelv", "result": "ok"}]))
        # A second tunnel gets its own virtual pair; a late report of the first one changes nothing.
        self.server.on_packet(B, codec.ping_received(codec.read_ping(datagram), *source))
        self.server.connect_request(A, B)
        a.pings(self.wire.take(A, codec.PING_LIST)["entries"][0])
        datagram, source = b.sock.recvfrom(2048)
        self.server.on_packet(B, codec.ping_received(codec.read_ping(datagram), *source))
        second = self.wire.take(A, codec.ZELV_TUNNEL)
        self.assertNotIn(second["local_virtual"], (at_a["local_virtual"], at_a["remote_virtual"]))
        self.assertEqual(self.wire.of(A, codec.ZELV_TUNNEL) + self.wire.of(B, codec.ZELV_TUNNEL)[1:], [])

    def test_pings_repeat_until_the_window_ends_then_both_sides_fail_once_per_request(self):
        self.pair()
        self.must("kp2p_direct", window_ms=300, every_ms=20)
        self.server.connect_request(A, B)
        self.server.connect_request(B, A)  # asked from both sides: one attempt, two requests
        failures = [self.wire.take(c, codec.ZELV_TUNNEL) for c in (A, B, A, B)]
        self.assertEqual([(p["client"], p["result"]) for p in failures], [(B, 0), (A, 0), (B, 0), (A, 0)])
        attempts = self.server.state()["attempts"]
        self.assertEqual([(t["requests"], t["outcome"]) for t in attempts], [(2, "failed")])
        self.assertGreater(attempts[0]["rounds"], 1)
        self.assertGreater(len(self.wire.of(A, codec.PING_LIST)), 0)

    def test_a_refused_decision_or_an_unmapped_side_fails_without_pings(self):
        self.pair()
        self.must("kp2p_direct", result=0)
        self.server.connect_request(A, B)
        self.assertEqual(self.wire.take(A, codec.ZELV_TUNNEL)["result"], 0)
        self.assertEqual(self.wire.take(B, codec.ZELV_TUNNEL)["result"], 0)
        self.must("kp2p_direct", result=None, window_ms=100)
        self.server.connect_request(A, 77)  # 77 never ran a discovery
        self.assertEqual(self.wire.take(77, codec.ZELV_TUNNEL)["client"], A)
        self.assertEqual(self.wire.of(A, codec.PING_LIST), [])
        self.assertEqual([t["tried"][0]["result"] for t in self.server.state()["attempts"]],
                         ["refused", "no mapped endpoint"])

    def test_a_report_from_the_pinging_side_or_of_an_unknown_ping_proves_nothing(self):
        a, b = self.pair()
        self.must("kp2p_direct", window_ms=500, every_ms=50)
        self.server.connect_request(A, B)
        ping = codec.read_ping(self.wire.take(A, codec.PING_LIST)["entries"][0]["payload"])
        self.server.on_packet(A, codec.ping_received(ping, "127.0.0.1", a.port))  # A's own ping
        self.server.on_packet(B, codec.ping_received(ping ^ 1, "127.0.0.1", a.port))
        self.assertEqual(self.wire.take(A, codec.ZELV_TUNNEL)["result"], 0)
        self.assertEqual(len(self.server.state()["stray"]), 2)

    def test_a_side_that_leaves_ends_the_attempt_without_a_word_and_loses_its_mapping(self):
        self.pair()
        self.must("kp2p_direct", window_ms=60000, every_ms=20)
        self.server.connect_request(A, B)
        self.wire.take(A, codec.PING_LIST)
        self.server.on_gone(B)
        self.must("kp2p_wait", clients=[A, B])
        self.assertEqual(self.server.state()["attempts"][0]["outcome"], "aborted")
        self.assertEqual(self.wire.of(A, codec.ZELV_TUNNEL), [])
        self.assertIsNone(self.client(B)["mapped"])
        self.wire.clear()
        # An attempt made before B discovered again waits for it, then pings its new endpoint.
        self.server.connect_request(A, B)
        b = Endpoint(self)
        self.assertEqual(self.discover(B, b), 1)
        self.assertEqual(self.wire.take(A, codec.PING_LIST)["entries"][0]["port"], b.port)

    # --- a TCP connection ----------------------------------------------------------------------------------

    def test_the_smaller_id_listens_the_larger_connects_raw_and_both_get_the_sockets(self):
        self.must("kp2p_direct", kinds="tcp")
        self.server.connect_request(B, A)
        order = self.wire.take(A, codec.OPEN_TCP)
        self.assertTrue(order["listener"])
        self.assertNotEqual(order["id"][0], 0)
        self.assertEqual(order["id"][1], 0)
        listener_id = (order["id"][0], 70)
        self.server.on_packet(A, codec.open_tcp_result(1, listener_id, "127.0.0.1", 40001))
        connect = self.wire.take(B, codec.CONNECT_TCP)
        self.assertEqual((connect["id"][1], connect["address"], connect["port"], connect["raw"]),
                         (0, "127.0.0.1", 40001, True))
        self.assertNotEqual(connect["id"][0], order["id"][0])
        connector_id = (connect["id"][0], 3)
        # The accept may be reported before the connect result.
        self.server.on_packet(A, codec.accept_tcp_report(listener_id, (0, 71), "127.0.0.1", 50000))
        self.server.on_packet(B, codec.connect_tcp_result(1, connector_id))
        keep = self.wire.take(A, codec.ACCEPT_TCP)
        self.assertEqual((keep["keep"], keep["listener"], keep["accepted"]), (True, listener_id, (0, 71)))
        at_b, at_a = self.wire.take(B, codec.TCP_TUNNEL), self.wire.take(A, codec.TCP_TUNNEL)
        self.assertEqual((at_b["client"], at_b["result"], at_b["id"]), (A, 1, connector_id))
        self.assertEqual((at_a["client"], at_a["result"], at_a["id"]), (B, 1, (0, 71)))
        self.assertEqual(self.wire.take(A, codec.CLOSE_TCP)["id"], listener_id)
        self.server.on_packet(A, codec.close_tcp_result(1, listener_id))
        self.control["kp2p_wait"]({"clients": [A, B]})
        attempt = self.server.state()["attempts"][0]
        self.assertEqual(attempt["outcome"], "tcp")
        self.assertEqual(attempt["tcp"]["accept"]["port"], 50000)
        self.assertEqual(attempt["tcp"]["closed"], [{"id": list(listener_id), "result": 1}])
        # A late answer to an order of the finished try is out of turn.
        self.server.on_packet(B, codec.connect_tcp_result(1, connector_id))
        self.assertEqual(self.server.state()["stray"][-1]["what"], "tcp answer after the try")

    def test_a_failed_connect_closes_the_listener_and_with_both_kinds_the_tunnel_is_tried_next(self):
        a, b = self.pair()
        self.must("kp2p_direct", kinds="both")
        self.server.connect_request(A, B)
        order = self.wire.take(A, codec.OPEN_TCP)
        self.server.on_packet(A, codec.open_tcp_result(1, (order["id"][0], 1), "127.0.0.1", 40001))
        connect = self.wire.take(B, codec.CONNECT_TCP)
        self.server.on_packet(B, codec.connect_tcp_result(255, connect["id"]))
        self.assertEqual(self.wire.take(A, codec.CLOSE_TCP)["id"], (order["id"][0], 1))
        # No TCP failure is told: the tunnel is the attempt's last kind.
        a.pings(self.wire.take(A, codec.PING_LIST)["entries"][0])
        datagram, source = b.sock.recvfrom(2048)
        self.server.on_packet(B, codec.ping_received(codec.read_ping(datagram), *source))
        self.assertEqual(self.wire.take(A, codec.ZELV_TUNNEL)["result"], 1)
        self.assertEqual(self.wire.of(A, codec.TCP_TUNNEL) + self.wire.of(B, codec.TCP_TUNNEL), [])
        self.must("kp2p_wait", clients=[A, B])
        self.assertEqual([t["kind"] for t in self.server.state()["attempts"][0]["tried"]], ["tcp", "zelv"])

    def test_tcp_alone_failing_tells_both_sides(self):
        self.must("kp2p_direct", kinds="tcp", window_ms=200)
        self.server.connect_request(A, B)
        order = self.wire.take(A, codec.OPEN_TCP)
        self.server.on_packet(A, codec.open_tcp_result(255, order["id"]))
        self.assertEqual(self.wire.take(A, codec.TCP_TUNNEL)["result"], 0)
        self.assertEqual(self.wire.take(B, codec.TCP_TUNNEL)["result"], 0)
        self.assertEqual(self.wire.of(B, codec.CONNECT_TCP), [])
        self.assertEqual(self.wire.of(A, codec.CLOSE_TCP), [])  # nothing was opened
        # An answer for an order nobody gave is stray.
        self.server.on_packet(B, codec.connect_tcp_result(1, (999, 1)))
        self.assertEqual(self.server.state()["stray"][-1]["what"], "tcp answer")


if __name__ == "__main__":
    unittest.main()
