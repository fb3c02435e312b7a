"""A file above the free quota is refused; the share's uploads wait, nothing stored is lost, and once the
quota is raised (polling on) the file arrives."""

import random
import time
import unittest

from .harness import ACCOUNT, CloudTest, poll, scale

QUOTA = 64 << 10
# How long A is watched for a further upload after the refusal: ten ticks of the upload queue's timer.
WATCH_SECONDS = 10


class Quota(CloudTest):
    def uploads(self):
        return self.cloud.requests("UploadFileV3.aspx")

    def test_a_file_above_the_free_quota_waits_for_room(self):
        rnd = random.Random(27)
        self.cloud.must("seed", quotas={ACCOUNT: QUOTA})
        self.put("A", "small.txt", rnd.randbytes(10 << 10))
        self.converge()

        # Too big for what is left: refused, and A says so.
        self.put("A", "big.bin", rnd.randbytes(100 << 10))
        # (every upload that reached the service says whether the share is over its quota)
        event = self.A.wait_event(lambda e: e.get("event") == "quota_exceeded" and e.get("exceeded"),
                                  "the quota event")
        self.assertEqual(event["share"], self.share_id)
        refused = poll(lambda: [r for r in self.uploads() if r["status"] == 400], "the refused upload")
        self.assertEqual(len(refused), 1)

        # A file that would fit is recorded by the service, but the share uploads nothing more.
        self.put("A", "later.txt", rnd.randbytes(1 << 10))
        poll(lambda: [t for t in self.cloud.transactions() if t["file"]["FullPath"] == "later.txt"],
             "the service to hold later.txt's transaction")
        count = len(self.uploads())
        end = time.monotonic() + WATCH_SECONDS * scale()
        while time.monotonic() < end:
            self.assertEqual(len(self.uploads()), count, "an upload reached the service while over quota")
            time.sleep(0.5)
        # A's status lists what it holds: big.bin's upload, parked since the refusal (waiting for its next
        # try, or ready while the share stays suspended).
        jobs = {j["path"]: j for j in self.A.status()["jobs"] if j["kind"] == "upload"}
        self.assertIn("big.bin", jobs)
        self.assertIn(jobs["big.bin"]["place"], ("waiting", "ready"), jobs)
        self.assertGreaterEqual(jobs["big.bin"]["age_s"], WATCH_SECONDS * scale(), jobs)
        kept = [t["state"] for t in self.cloud.transactions() if t["file"]["FullPath"] == "small.txt"]
        # (B, having fetched small.txt, hands the same version back: the service holds it without an upload)
        self.assertEqual(set(kept), {"uploaded"}, "what was stored before is kept")

        # Room again: with polling on, A learns it and both files go up; B gets them.
        self.cloud.must("seed", quotas={ACCOUNT: 10 << 20})
        self.A.command("polling", on=True)
        self.converge(seconds=300)
        self.assertEqual(len([r for r in self.uploads() if r["status"] == 200]), 3)


if __name__ == "__main__":
    unittest.main()
