"""A running host hears of the other computer's join and leave through the gateway's database commands,
acknowledges each and applies it to its member list."""

import unittest

from .harness import CloudTest, log_lines


class Membership(CloudTest):
    def commands_to_a(self, action):
        return [c for c in self.cloud.must("gateway_log")["commands"]
                if c["share"] == self.share_id and c["action"] == action and c["acked"]]

    def test_a_hears_of_b_joining_and_leaving_and_acknowledges_each(self):
        # B joined in setUp through the web service while A ran: A was told ("Join", naming B).
        [joined] = self.poll_hosts(lambda: self.commands_to_a(3), "A to acknowledge B's join")
        a_id = joined["host"]
        [b_id] = [int(h) for h in self.cloud.share()["joined"] if int(h) != a_id]
        self.poll_hosts(lambda: log_lines(self.A.home, r"DB command received: action=Join, share: \[Id %d.*" %
                                          self.share_id), "A to log the join")
        self.put("A", "shared.txt", b"both are members")
        self.converge()

        # B's computer leaves the share through the web service while its engine is off.
        self.B.stop()
        status, answer = self.cloud.call_as(b_id, "NetworkLeaveV3", {"Network": {
            "NetworkDBId": 0, "NetworkId": self.share_id, "ShardDBId": 0}})
        self.assertEqual((status, answer), (200, {}))
        self.assertEqual(list(self.cloud.share()["joined"]), [str(a_id)])
        [left] = self.poll_hosts(lambda: self.commands_to_a(4), "A to acknowledge B's leave")
        self.assertEqual(left["host"], a_id)
        self.poll_hosts(lambda: log_lines(self.A.home, r"DB command received: action=Leave, share: \[Id %d" %
                                          self.share_id), "A to log the leave")
        self.assertEqual(log_lines(self.A.home, r"Couldn't (join|leave) share"), [])
        # A carries on as the share's one member.
        self.put("A", "after.txt", b"B is gone")
        self.poll_hosts(lambda: [t for t in self.cloud.transactions(self.share_id)
                                 if t["file"]["FullPath"] == "after.txt" and t["state"] == "uploaded"],
                        "A's later file to reach the storage")
        self.assertTrue(self.A.status()["online"])


if __name__ == "__main__":
    unittest.main()
