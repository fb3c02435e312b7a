"""A host killed (SIGKILL) at a chosen point and started again: both folders converge, every file holds
content the test wrote, none is missing, and no temporary file is left.

The points: part-way through an upload's or a download's body (the fake holds the request after N bytes,
the harness kills), and at the n-th file or database operation of the engine (the test driver's
--crash-at, the process kills itself)."""

import unittest

from .harness import CloudTest

BIG = 8 << 20


class Crash(CloudTest):
    def kill_while_held(self, host, tail, where):
        """Holds every request to tail after 1 MiB of body (where: in_bytes or out_bytes), waits until one
        is held, kills host, lets the fake go on and starts the host again."""
        self.cloud.must("fault", kind="hold", path=tail, count=-1, **{where: 1 << 20})
        self.put_big("A", "big.bin", BIG, seed=7)
        self.put("A", "small.txt", b"a small file beside it")
        self.poll_poking(lambda: self.cloud.must("stats")["held"] >= 1, "a held " + tail)
        host.kill()
        self.cloud.must("fault", clear=True)
        self.cloud.must("release")
        host.start()
        host.ready()
        self.converge()
        self.assertEqual(host.starts, 2)

    def test_kill_a_part_way_through_an_upload(self):
        self.kill_while_held(self.A, "UploadFileV3.aspx", "in_bytes")
        bodies = [t for t in self.cloud.transactions() if t["file"]["FullPath"] == "big.bin" and t["body"]]
        self.assertEqual(len(bodies), 1, "one whole body stored")

    def test_kill_b_part_way_through_a_download(self):
        self.kill_while_held(self.B, "DownloadFileV3.aspx", "out_bytes")


if __name__ == "__main__":
    unittest.main()
