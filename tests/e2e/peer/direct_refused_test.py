"""When the fake's KP2P server refuses every direct road, a share without cloud storage comes up relayed
where relay is allowed and not at all where it is not; a gateway outage drops the direct roads, and new
ones form once the hosts are back, without restarting them."""

import unittest

from cloud.harness import CloudTest, log_lines

from .road import PeerRoad


class DirectRefused(PeerRoad, CloudTest):
    START = False
    PEERS = True

    def test_refused_with_relay_allowed_the_session_comes_up_relayed_and_the_file_arrives(self):
        self.start_share(result=0)  # neighbour flags 15: mode 7, relay allowed
        self.wait_road("relayed")
        self.assertEqual(self.attempts("zelv") + self.attempts("tcp"), [])
        self.assertTrue(self.attempts("failed"))
        self.assertTrue(self.relays())
        self.assertTrue(log_lines(self.A.home, r"P2P connection setup failed with clientID=%d" % self.b_id) or
                        log_lines(self.B.home, r"P2P connection setup failed with clientID=%d" % self.a_id))
        self.put("A", "over the relay.txt", b"the direct road was refused")
        self.converge()
        self.storage_saw_nothing()

    def test_refused_without_relay_the_connect_fails_and_nothing_connects(self):
        hosts = self.cloud.state_data()["hosts"]
        self.cloud.must("gateway_neighbors", flags={h: 3 for h in hosts})  # mode 3: direct kinds only
        self.start_share(result=0)
        # B asks for A and gives up; A only answered B's request, so its attempt ends without a client entry.
        self.poll_hosts(lambda: log_lines(self.B.home, r"Client failed to connect: ClientID=%d" % self.a_id) and
                        log_lines(self.A.home, r"P2P connection setup failed with clientID=%d \(0 pending\)" % self.b_id),
                        "both to give up on the other")
        self.assertEqual((self.peers(self.A), self.peers(self.B)), ([], []))
        self.assertEqual(self.relays(), [])
        self.assertEqual(self.cloud.must("gateway_log")["counters"]["relays_refused"], 0)
        self.assertTrue(self.attempts("failed"))
        self.assertEqual([t for t in self.kp2p()["attempts"] if t["outcome"] != "failed"], [])

    def test_a_gateway_outage_drops_the_tunnel_and_a_new_one_forms_without_restarting_the_hosts(self):
        self.start_share()
        self.wait_road("ZELV")
        self.put("A", "before.txt", b"over the first tunnel")
        self.converge()
        pids = (self.A.proc.pid, self.B.proc.pid)
        tunnels = len(self.attempts("zelv"))
        self.cloud.must("outage", ms=2000)
        self.poll_hosts(lambda: len(self.attempts("zelv")) > tunnels, "a new tunnel after the outage")
        self.wait_road("ZELV")
        for host_id in (self.a_id, self.b_id):
            answers = [d["answer"] for d in self.kp2p()["clients"][str(host_id)]["discoveries"]]
            self.assertGreaterEqual(answers.count(1), 2, "discovery ran again after the login: %s" % answers)
        self.assertTrue(log_lines(self.A.home, r"Gateway disconnected") and log_lines(self.B.home, r"Gateway disconnected"))
        self.put("B", "after.txt", b"over the second tunnel")
        self.converge()
        self.assertEqual((self.A.proc.pid, self.B.proc.pid), pids)
        self.assertTrue(self.A.running() and self.B.running())
        self.assertEqual(self.relays(), [])
        self.storage_saw_nothing()


if __name__ == "__main__":
    unittest.main()
