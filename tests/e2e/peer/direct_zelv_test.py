"""Two computers sync a share without cloud storage over a ZELV tunnel on loopback: both discover their
NAT mapping through the fake's KP2P server, which then punches the tunnel with pings; no relay is used."""

import unittest

from cloud.harness import CloudTest

from .road import PeerRoad


class DirectZelv(PeerRoad, CloudTest):
    START = False
    PEERS = True

    def setUp(self):
        super().setUp()
        self.start_share(kinds="zelv")
        self.wait_road("ZELV")

    def test_discovery_then_a_zelv_tunnel_carries_every_change_both_ways(self):
        self.assert_discovered()
        self.assertTrue(self.attempts("zelv"), self.kp2p()["attempts"])
        self.assertEqual(self.attempts("tcp"), [])
        # The larger client id connects to the other's virtual port, the smaller accepts.
        larger = "A" if self.a_id > self.b_id else "B"
        smaller = "B" if larger == "A" else "A"
        roles = self.tunnel_roles()
        self.assertEqual((roles[larger], roles[smaller]), (["connect"], ["accept"]))
        self.changes_both_ways()
        self.assertTrue(self.on_road("ZELV"))
        self.assertEqual(self.relays(), [])
        self.storage_saw_nothing()


if __name__ == "__main__":
    unittest.main()
