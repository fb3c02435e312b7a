"""The service is gone for about thirty seconds while A edits: the hosts back off instead of hammering
it, log in to the gateway again once it answers, and B gets the edits without a restart."""

import random
import unittest

from .harness import CloudTest, poll

OUTAGE_MS = 30000
# Connections both hosts may try during the outage and until the service answers again. The pass backs
# off 10 s then 60 s, the gateway 2, 4, 8, 16 s (and a half more at most); the poller, quota and upload
# jobs add a few. A host retrying in a loop would make thousands.
MOST_ATTEMPTS = 60


class Outage(CloudTest):
    def test_an_outage_of_thirty_seconds_while_a_edits(self):
        rnd = random.Random(30)
        self.put("A", "before.txt", rnd.randbytes(4000))
        self.put("A", "kept/changed.txt", rnd.randbytes(100))
        self.converge()
        logins = self.cloud.must("gateway_log")["counters"]["logins"]

        self.cloud.must("outage", ms=OUTAGE_MS)
        self.put("A", "during outage.txt", rnd.randbytes(9000))
        self.put("A", "kept/changed.txt", rnd.randbytes(100), later_than="kept/changed.txt")
        self.delete("A", "before.txt")
        self.mkdir("A", "new folder")

        # Both hosts come back to the gateway on their own once it answers again.
        poll(lambda: self.cloud.must("gateway_log")["counters"]["logins"] >= logins + 2,
             "both hosts to log in to the gateway again", 300, 0.5)
        self.converge(seconds=300)
        stats, gateway = self.cloud.must("stats"), self.cloud.must("gateway_log")["counters"]
        attempts = stats["refused"] + gateway["refused"]
        self.assertGreater(attempts, 0, "the hosts tried during the outage")
        self.assertLessEqual(attempts, MOST_ATTEMPTS, "no tight retry loop: %s %s" % (stats, gateway))
        for host in (self.A, self.B):
            self.assertEqual(host.starts, 1, "no restart")
            self.assertTrue(host.status()["online"])


if __name__ == "__main__":
    unittest.main()
