"""Two computers behind NATs sync a share without cloud storage: which road their session takes for each
pair of NAT kinds, as the hosts' `status` and the fake's `state` see it; a file written in A reaches B and an
edit goes back, with the same SHA-256 on both sides; the storage sees nothing of it.

Run as root (python3 -m netns.run reports 77, skipped, without the privilege; CI fails instead)."""

import unittest

from cloud.harness import log_lines

from .road import NetnsTest

MIB = 1 << 20

# test -> ({computer: NAT kind}, the fake's direct kinds, neighbour flags (15: mode 7, relay allowed; 3: direct
# kinds only), the road the session takes (None: no session)); A is always the first computer.
ROWS = {
    "test_no_nat_tcp_direct": ({"A": "none", "B": "none"}, "tcp", 15, "TCP"),
    "test_no_nat_zelv_direct": ({"A": "none", "B": "none"}, "zelv", 15, "ZELV"),
    "test_full_cone_both_zelv_direct": ({"A": "full", "B": "full"}, "zelv", 15, "ZELV"),
    "test_port_restricted_both_zelv_direct": ({"A": "restricted", "B": "restricted"}, "zelv", 15, "ZELV"),
    "test_symmetric_and_full_cone_zelv_direct_through_the_reported_source":
        ({"A": "symmetric", "B": "full"}, "zelv", 15, "ZELV"),
    "test_symmetric_and_port_restricted_relayed_after_the_failed_tunnel":
        ({"A": "symmetric", "B": "restricted"}, "zelv", 15, "relayed"),
    "test_symmetric_both_relayed_after_the_failed_tunnel":
        ({"A": "symmetric", "B": "symmetric"}, "zelv", 15, "relayed"),
    "test_symmetric_and_port_restricted_without_relay_no_session":
        ({"A": "symmetric", "B": "restricted"}, "zelv", 3, None),
    "test_symmetric_both_without_relay_no_session": ({"A": "symmetric", "B": "symmetric"}, "zelv", 3, None),
    "test_lan_mtu_1280_fits_the_tunnel_datagrams_to_the_link": ({"A": "restricted", "B": "full"}, "zelv", 15, "ZELV"),
}


class NatTable(NetnsTest):
    def setUp(self):
        self.NATS, self.kinds, self.flags, self.road = ROWS[self._testMethodName]
        if self._testMethodName.startswith("test_lan_mtu"):
            self.MTU = {"A": 1280}
            self.LOG_LEVEL = 7  # the datagram-size probe tells its result at Debug
        super().setUp()
        if self.flags != 15:
            hosts = self.cloud.state_data()["hosts"]
            self.cloud.must("gateway_neighbors", flags={h: self.flags for h in hosts})
        self.start_share(kinds=self.kinds)

    def row(self):
        """The row's common checks: mappings, the road on both sides and in the fake, a file from A to B and
        an edit back, and nothing of it in the storage."""
        self.gateway_port_default()
        self.wait_road(self.road)
        self.assert_mappings()
        if self.road == "relayed":
            self.assertTrue(self.attempts("failed"), self.kp2p()["attempts"])
            self.assertEqual(self.attempts("zelv") + self.attempts("tcp"), [])
            self.assertTrue(self.relays())
        else:
            self.assertTrue(self.attempts(self.road.lower()), self.kp2p()["attempts"])
            self.assertEqual(self.relays(), [])
        self.put("A", "from a.txt", b"written behind %s" % self.NATS["A"].encode())
        self.put_big("A", "big.bin", 3 * MIB, seed=5)
        self.converge()
        self.put("B", "from a.txt", b"edited behind %s" % self.NATS["B"].encode(), later_than="from a.txt")
        self.converge()
        self.assertTrue(self.on_road(self.road), (self.peers(self.A), self.peers(self.B)))
        self.storage_saw_nothing()

    def no_session(self):
        """Mode 3 (direct kinds only) and no direct road: B gives up on A and nothing connects, no relay."""
        self.poll_hosts(lambda: log_lines(self.B.home, r"Client failed to connect: ClientID=%d" % self.a_id) or
                        log_lines(self.A.home, r"Client failed to connect: ClientID=%d" % self.b_id),
                        "a computer to give up on the other")
        self.assert_mappings()
        self.assertEqual((self.peers(self.A), self.peers(self.B)), ([], []))
        self.assertEqual(self.relays(), [])
        self.assertEqual(self.cloud.must("gateway_log")["counters"]["relays_refused"], 0)
        self.assertTrue(self.attempts("failed"))
        self.assertEqual([t for t in self.kp2p()["attempts"] if t["outcome"] != "failed"], [])

    def test_no_nat_tcp_direct(self):
        self.row()

    def test_no_nat_zelv_direct(self):
        self.row()

    def test_full_cone_both_zelv_direct(self):
        self.row()

    def test_port_restricted_both_zelv_direct(self):
        self.row()

    def test_symmetric_and_full_cone_zelv_direct_through_the_reported_source(self):
        self.row()
        # B (full cone) heard A's ping from a port A's router chose for B alone, and reaches A there.
        tunnel = [t for t in self.attempts("zelv")][0]["tunnel"]
        a_mapped = self.kp2p()["clients"][str(self.a_id)]["mapped"]
        self.assertEqual(tunnel["reporter"], self.b_id, tunnel)
        self.assertEqual(tunnel["source"].split(":")[0], self.lab.computers["A"]["public"])
        self.assertNotEqual(tunnel["source"], a_mapped, "the symmetric NAT kept its mapping for another peer")

    def test_symmetric_and_port_restricted_relayed_after_the_failed_tunnel(self):
        self.row()

    def test_symmetric_both_relayed_after_the_failed_tunnel(self):
        self.row()

    def test_symmetric_and_port_restricted_without_relay_no_session(self):
        self.no_session()

    def test_symmetric_both_without_relay_no_session(self):
        self.no_session()

    def test_lan_mtu_1280_fits_the_tunnel_datagrams_to_the_link(self):
        self.row()
        probe = log_lines(self.A.home, r"getZelvMTU.*returning \d+")
        self.assertTrue(probe, "A's probe said nothing" + self.A.tail())
        self.assertTrue(all(line.endswith("returning 1168") for line in probe), probe)
        counters = self.lab.counters("A")
        # The 3 MiB file went out in datagrams of up to 1168 bytes (the measured size), none larger, none split.
        self.assertGreater(counters["full"], 2000, "the tunnel never filled its datagrams: %s" % counters)
        self.assertEqual((counters["over"], counters["fragments"]), (0, 0), counters)


if __name__ == "__main__":
    unittest.main()
