"""A host killed (SIGKILL) at a chosen point and started again: both folders converge, every file holds
content the test wrote, none is missing, and no temporary file is left.

The points: part-way through an upload's or a download's body (the fake holds the request after N bytes,
the harness kills), and at the n-th file or database operation of the engine (the test driver's
--crash-at, the process kills itself)."""

import random
import unittest

from .harness import CloudTest, HostExited, scale, tree

BIG = 8 << 20


class Crash(CloudTest):
    def kill_while_held(self, host, tail, where):
        """Holds every request to tail after 1 MiB of body (where: in_bytes or out_bytes), waits until one
        is held, kills host, lets the fake go on and starts the host again."""
        self.cloud.must("fault", kind="hold", path=tail, count=-1, **{where: 1 << 20})
        self.put_big("A", "big.bin", BIG, seed=7)
        self.put("A", "small.txt", b"a small file beside it")
        self.poll_hosts(lambda: self.cloud.must("stats")["held"] >= 1, "a held " + tail)
        host.kill()
        self.cloud.must("fault", clear=True)
        self.cloud.must("release")
        host.start()
        host.ready()
        self.converge()
        self.assertEqual(host.starts, 2)

    def crash_at(self, host, kind, seed):
        """Starts host again as the test driver that kills itself at the n-th call of kind (n drawn from the
        seed), writes batches of files in A until the driver is dead, then starts host as usual."""
        rnd = random.Random(seed)
        n = rnd.randint(*CRASH_RANGES[kind])
        host.stop()
        host.start(crash_at="%s:%d" % (kind, n))
        try:
            host.ready()
        except HostExited:
            pass  # it died while starting: as good a point as any
        batch = 0
        while not host.killed() and batch < 6:
            batch += 1
            for i in range(8):
                self.put("A", "batch %d/file %d.bin" % (batch, i), rnd.randbytes(rnd.randrange(1, 300000)))
            self.poll_hosts(lambda: host.killed() or self._synced(), "the batch to sync or %s to die" % host.name)
        if not host.killed():
            # The database syncs at its checkpoints, the last of them when the engine stops.
            host.send("stop")
            host.proc.wait(timeout=180 * scale())
        self.assertTrue(host.killed(), "%s never reached the %s call %d%s" % (host.name, kind, n, host.tail()))
        host.start()
        host.ready()
        self.converge()

    def _synced(self):
        want = dict(self.want)
        return tree(self.fa) == want and tree(self.fb) == want

    def test_kill_a_part_way_through_an_upload(self):
        self.kill_while_held(self.A, "UploadFileV3.aspx", "in_bytes")
        bodies = [t for t in self.cloud.transactions()
                  if t["file"]["FullPath"] == "big.bin" and t["body"] and "same_as" not in t["body"]]
        self.assertEqual(len(bodies), 1, "one whole body stored (B hands the same version back without one)")

    def test_kill_a_between_the_uploads_of_one_pass(self):
        """A pass announces a folder of files; their bodies go up one at a time, smallest first, so the
        service holds a later version in full while earlier ones still wait for theirs. A dies with the
        third body part-way up: once started again it must announce every file the service lacks, and
        B must get them all."""
        self.put("A", "first.txt", b"synced before the batch")
        self.converge()
        # Two uploads go through (a zero delay takes them), the third is held part-way through its body.
        self.cloud.must("fault", kind="delay", path="UploadFileV3.aspx", count=2, ms=0)
        self.cloud.must("fault", kind="hold", path="UploadFileV3.aspx", count=-1, in_bytes=1024)
        rnd = random.Random(8)
        # The last file written (the highest version) is the smallest: its body goes up early.
        for i, size in enumerate((300000, 280000, 260000, 240000, 220000, 200000, 180000, 4000)):
            self.put("A", "batch/file %d.bin" % i, rnd.randbytes(size))
        self.poll_hosts(lambda: self.cloud.must("stats")["held"] >= 1, "the third upload to be held")
        self.A.kill()
        self.cloud.must("fault", clear=True)
        self.cloud.must("release")
        self.A.start()
        self.A.ready()
        self.converge()

    def test_kill_b_part_way_through_a_download(self):
        self.kill_while_held(self.B, "DownloadFileV3.aspx", "out_bytes")

    def test_crash_at_a_file_write_in_b(self):
        self.crash_at(self.B, "write", seed=1)

    def test_crash_at_a_rename_in_b(self):
        self.crash_at(self.B, "renameat2", seed=2)

    def test_crash_at_a_file_time_in_b(self):
        self.crash_at(self.B, "futimens", seed=3)

    def test_crash_at_a_database_commit_in_b(self):
        self.crash_at(self.B, "dbsync", seed=4)

    def test_crash_at_a_database_write_in_a(self):
        self.crash_at(self.A, "dbwrite", seed=5)

    def test_crash_at_an_fsync_in_b(self):
        self.crash_at(self.B, "fsync", seed=6)


if __name__ == "__main__":
    unittest.main()


# Calls of each kind a host makes from its start; the n of a run is drawn from these. A host that was
# not killed by the end of the batches and its stop fails the test. Only the downloading host (B) flushes
# files; the database syncs at its checkpoints (write-ahead log), so few times.
CRASH_RANGES = {"write": (20, 400), "fsync": (1, 16), "renameat2": (1, 12), "futimens": (1, 12),
                "dbwrite": (5, 200), "dbsync": (1, 3)}
