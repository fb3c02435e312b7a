"""Two computers of one account sync a share without cloud storage through a relay of the gateway:
every direct attempt is refused, so the relayed session carries windows and file contents both ways."""

import os
import unittest

from cloud.harness import SHARE_NAME, CloudTest, log_lines, sha

MIB = 1 << 20


class Relayed(CloudTest):
    START = False
    PEERS = True

    def setUp(self):
        super().setUp()
        self.cloud.must("gateway_p2p", mode="fail")  # no direct road: "P2P_CONNECT_FAILED"
        self.A.start(create=SHARE_NAME, extra=["--no-cloud"])
        self.share_id = self.A.ready()
        self.assertNotEqual(self.share_id, 0, "A created no share" + self.A.tail())
        self.B.start(join=SHARE_NAME)
        self.assertEqual(self.B.ready(), self.share_id, "B joined another share" + self.B.tail())
        self.fa, self.fb = self.A.folder, self.B.folder
        self.a_id = self.host_id("A")
        self.b_id = self.host_id("B")
        self.poll_hosts(lambda: self.peers(self.A) == [(self.b_id, "relayed")] and
                        self.peers(self.B) == [(self.a_id, "relayed")], "both to run a relayed session")

    def host_id(self, name):
        """The computer's host id, its client id at the gateway: the share lists A, which made it, first."""
        joined = [int(h) for h in self.cloud.share()["joined"]]
        return joined[0] if name == "A" else joined[1]

    @staticmethod
    def peers(host):
        return [(c["client"], c["type"]) for c in host.status().get("clients", [])]

    def relays(self):
        return self.cloud.must("gateway_relays")["relays"]

    def relay_bytes(self):
        return sum(sum(r["bytes"].values()) for r in self.relays())

    def storage_saw_nothing(self):
        self.assertEqual([t for t in self.cloud.transactions(self.share_id)], [])
        self.assertEqual(self.cloud.requests("UploadFileV3.aspx"), [])

    def test_files_go_both_ways_over_the_relay_and_the_storage_sees_none(self):
        self.assertEqual(len(self.relays()), 1, "one relay for the pair")
        self.put("A", "a.txt", b"first words")
        self.put("A", "empty.txt", b"")
        self.put("A", "x/y/z/deep.txt", os.urandom(3000))
        self.mkdir("A", "empty folder")
        self.converge()
        self.put("A", "a.txt", b"first words, edited in A")
        self.move("A", "x/y/z/deep.txt", "x/moved.txt")
        self.delete("A", "empty.txt")
        self.converge()
        self.put("B", "from b.txt", b"written in B")
        self.put("B", "a.txt", b"edited again, in B")
        self.converge()
        self.storage_saw_nothing()

    def test_a_block_rewritten_in_a_big_file_travels_as_a_delta(self):
        self.put_big("A", "big.bin", 16 * MIB, seed=3)
        self.converge()
        before = self.relay_bytes()
        path = os.path.join(self.fa, "big.bin")
        with open(path, "r+b") as f:
            f.seek(8 * MIB)
            f.write(os.urandom(4096))
        with open(path, "rb") as f:
            self.want["big.bin"] = sha(f.read())
        self.converge()
        carried = self.relay_bytes() - before
        self.assertLess(carried, 16 * MIB * 5 // 100, "the change took %d bytes on the relay" % carried)
        self.assertTrue(log_lines(self.B.home, r"File sync started"))
        self.storage_saw_nothing()

    def test_a_cut_relay_forms_again_and_the_copy_arrives_intact(self):
        self.put_big("A", "huge.bin", 64 * MIB, seed=5)
        self.poll_hosts(lambda: self.relay_bytes() > 8 * MIB, "the copy to be under way")
        self.cloud.must("gateway_relay_cut")
        self.converge(seconds=480)
        self.assertGreaterEqual(len(self.relays()), 2, "a new relay formed without a restart")
        self.storage_saw_nothing()

    def test_after_b_leaves_a_acknowledges_and_its_edits_stay_away_from_b(self):
        self.put("A", "shared.txt", b"both are members")
        self.converge()
        status, answer = self.cloud.call_as(self.b_id, "NetworkLeaveV3", {"Network": {
            "NetworkDBId": 0, "NetworkId": self.share_id, "ShardDBId": 0}})
        self.assertEqual((status, answer), (200, {}))
        self.poll_hosts(lambda: [c for c in self.cloud.must("gateway_log")["commands"]
                                 if c["action"] == 4 and c["host"] == self.a_id and c["acked"]],
                        "A to acknowledge B's leave")
        self.put("A", "later.txt", b"B is no member any more")
        self.poll_hosts(lambda: log_lines(self.A.home, r"Broadcasting local change: \[M\]: .*later.txt"),
                        "A to record its later file")
        # A second edit after the first was recorded: once it too is recorded, anything A would still
        # send to B would have gone out with the first.
        self.put("A", "later2.txt", b"still no member")
        self.poll_hosts(lambda: log_lines(self.A.home, r"Broadcasting local change: \[M\]: .*later2.txt"),
                        "A to record its second later file")
        self.assertFalse(os.path.exists(os.path.join(self.fb, "later.txt")))

    def test_with_the_cloud_switched_on_both_roads_converge(self):
        self.put("A", "before.txt", b"over the relay")
        self.converge()
        reply = self.A.command("cloud", share=SHARE_NAME, on=True)
        self.assertEqual((reply["share"], reply["cloud"], reply["result"]), (self.share_id, True, 0))
        self.put("A", "with cloud.txt", b"both roads")
        self.put("B", "from b.txt", b"both roads, from B")
        self.converge()
        self.poll_hosts(lambda: {t["file"]["FullPath"] for t in self.cloud.transactions(self.share_id)
                                 if t["state"] == "uploaded"} >= {"with cloud.txt", "from b.txt"},
                        "the storage to hold the files written with the cloud on")


if __name__ == "__main__":
    unittest.main()
