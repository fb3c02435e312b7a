"""What the peer scenarios share: a share without cloud storage between computers A and B, the road their
session takes as each host's `status` and the fake's KP2P server see it, and a round of changes that can
only travel computer to computer."""

import os
import re

from cloud.harness import SHARE_NAME, log_lines, sha

MIB = 1 << 20


class PeerRoad:
    """A mixin for a CloudTest with START = False and PEERS = True."""

    def start_share(self, **direct):
        """Tells the fake's KP2P server how to run direct attempts (kp2p_direct fields), then A creates the
        share without cloud storage and B joins it."""
        if direct:
            self.cloud.must("kp2p_direct", **direct)
        self.A.start(create=SHARE_NAME, extra=["--no-cloud"])
        self.share_id = self.A.ready()
        self.assertNotEqual(self.share_id, 0, "A created no share" + self.A.tail())
        self.B.start(join=SHARE_NAME)
        self.assertEqual(self.B.ready(), self.share_id, "B joined another share" + self.B.tail())
        self.fa, self.fb = self.A.folder, self.B.folder
        joined = [int(h) for h in self.cloud.share()["joined"]]  # A made the share: it is listed first
        self.a_id, self.b_id = joined[0], joined[1]

    @staticmethod
    def peers(host):
        return [(c["client"], c["type"]) for c in host.status().get("clients", [])]

    def on_road(self, kind):
        return self.peers(self.A) == [(self.b_id, kind)] and self.peers(self.B) == [(self.a_id, kind)]

    def wait_road(self, kind):
        self.poll_hosts(lambda: self.on_road(kind), "both to run a session over %s" % kind)

    def start_on_tcp(self):
        """The share started with direct attempts over punched TCP only, once both run their session on it."""
        self.start_share(kinds="tcp")
        self.wait_road("TCP")

    def kp2p(self):
        return self.cloud.state_data()["kp2p"]

    def attempts(self, outcome):
        return [t for t in self.kp2p()["attempts"] if t["outcome"] == outcome]

    def relays(self):
        return self.cloud.must("gateway_relays")["relays"]

    def assert_discovered(self):
        """Both computers ran NAT discovery to its end: the fake mapped each one's UDP socket (on loopback
        the mapping is the socket itself), and each engine heard of the success."""
        clients = self.kp2p()["clients"]
        for name, host_id in (("A", self.a_id), ("B", self.b_id)):
            record = clients[str(host_id)]
            self.assertIn(1, [d["answer"] for d in record["discoveries"]], name)
            self.assertEqual(record["kind"], "endpoint-independent", name)
            self.assertEqual(record["mapped"], record["local"], name)
            self.assertGreaterEqual(record["pings_seen"], 2, name)
            self.assertEqual(record["malformed"], [], name)
            self.assertTrue(log_lines(self.hosts[name].home, r"NAT discovery succeeded\."), name)

    def storage_saw_nothing(self):
        self.assertEqual(self.cloud.transactions(self.share_id), [])
        self.assertEqual(self.cloud.requests("UploadFileV3.aspx"), [])

    def changes_both_ways(self):
        """A writes a file and a big one; an edit of the big one travels as a delta; a rename and a delete
        in A; an edit in B reaches A. Every file has the same SHA-256 on both sides (converge)."""
        self.put("A", "a.txt", b"first words, written in A")
        self.put_big("A", "big.bin", 8 * MIB, seed=11)
        self.mkdir("A", "folder/below")
        self.converge()
        self.assertTrue(log_lines(self.B.home, r"File copy started from remote client: %d, File: .*big\.bin"
                                  % self.a_id))
        path = os.path.join(self.fa, "big.bin")
        with open(path, "r+b") as f:
            f.seek(4 * MIB)
            f.write(os.urandom(4096))
        with open(path, "rb") as f:
            self.want["big.bin"] = sha(f.read())
        self.converge()
        self.assertTrue(log_lines(self.B.home, r"File sync started from remote client: %d, File: .*big\.bin"
                                  % self.a_id), "the edit did not travel as a delta")
        self.move("A", "a.txt", "folder/renamed.txt")
        self.delete("A", "folder/below")
        self.converge()
        self.put("B", "folder/renamed.txt", b"edited in B", later_than="folder/renamed.txt")
        self.put("B", "from b.txt", b"written in B")
        self.converge()

    def tunnel_roles(self):
        """From each host's log, whether its ZELV tunnel side accepts or connects (the larger id connects)."""
        roles = {}
        for name in ("A", "B"):
            lines = log_lines(self.hosts[name].home, r"ZELV tunnel created, clientID=\d+, .*, (accept|connect)$")
            roles[name] = sorted({re.search(r"(accept|connect)$", line).group(1) for line in lines})
        return roles
