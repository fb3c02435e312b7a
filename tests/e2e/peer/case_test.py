"""Names that differ only in case on a share without cloud storage, three computers whose file systems tell
case apart: a pair written at once on two of them ends with one spelling and both contents on every
computer, whether the sessions run direct or through a relay; files written afterwards reach all."""

import unittest

from cloud.harness import SHARE_NAME, CloudTest, write

from .road import PeerRoad


class CasePair(PeerRoad, CloudTest):
    START = False
    PEERS = True
    HOSTS = ("A", "B", "C")

    def start_three(self, road, **direct):
        self.start_share(**direct)
        self.C.start(join=SHARE_NAME)
        self.assertEqual(self.C.ready(), self.share_id, "C joined another share" + self.C.tail())
        self.c_id = [int(h) for h in self.cloud.share()["joined"]][2]
        ids = {"A": self.a_id, "B": self.b_id, "C": self.c_id}

        def all_linked():
            for name, host in self.hosts.items():
                want = sorted((ids[other], road) for other in ids if other != name)
                if sorted(self.peers(host)) != want:
                    return False
            return True

        self.poll_hosts(all_linked, "every pair of computers to run a session over %s" % road)

    def pair_converges(self, first, second):
        """first writes Plan.txt while second writes plan.txt; every tree ends equal with one of the two
        names and a conflict copy, the two contents between them; later files flow from each computer."""
        writers = (self.hosts[first], self.hosts[second])
        for host in writers:
            host.pause()
        mine = {write(self.hosts[first].folder, "Plan.txt", b"the plan as %s wrote it" % first.encode()),
                write(self.hosts[second].folder, "plan.txt", b"%s's plan, which differs" % second.encode())}
        for host in writers:
            host.resume()
        self.assert_case_pair_settled(self.converge_all_same(), ("Plan.txt", "plan.txt"), mine)
        self.later_files_flow()

    def test_a_pair_written_at_once_converges_on_direct_roads(self):
        self.start_three("TCP", kinds="tcp")
        self.pair_converges("A", "B")

    def test_a_pair_written_at_once_converges_through_relays(self):
        self.cloud.must("gateway_p2p", mode="fail")  # no direct road: "P2P_CONNECT_FAILED"
        self.start_three("relayed")
        self.pair_converges("B", "C")


if __name__ == "__main__":
    unittest.main()
