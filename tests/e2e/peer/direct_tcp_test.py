"""Two computers sync a share without cloud storage over a TCP connection the fake's KP2P server punched
on loopback: one side listens, the other connects raw to it, and the accepted connection carries the
session; no tunnel and no relay is used."""

import unittest

from cloud.harness import CloudTest

from .road import PeerRoad


class DirectTcp(PeerRoad, CloudTest):
    START = False
    PEERS = True

    def setUp(self):
        super().setUp()
        self.start_on_tcp()

    def test_discovery_then_a_punched_tcp_connection_carries_every_change_both_ways(self):
        self.assert_discovered()
        made = self.attempts("tcp")
        self.assertTrue(made, self.kp2p()["attempts"])
        tcp = made[0]["tcp"]
        self.assertEqual((tcp["listener"], tcp["connector"]), (min(self.a_id, self.b_id), max(self.a_id, self.b_id)))
        # The listener answered from the address its UDP socket is bound to and closed the listener after.
        self.assertEqual(tcp["open"]["address"], "127.0.0.1")
        self.poll_hosts(lambda: self.attempts("tcp")[0]["tcp"]["closed"] == [{"id": tcp["open"]["id"], "result": 1}],
                        "the listener to be closed")
        self.assertEqual(self.attempts("zelv"), [])
        self.changes_both_ways()
        self.assertTrue(self.on_road("TCP"))
        self.assertEqual(self.relays(), [])
        self.storage_saw_nothing()


if __name__ == "__main__":
    unittest.main()
