"""A share made without cloud storage keeps its files off the storage until its cloud is switched on, and
stops sending new ones once it is switched off again; the other computer follows each switch."""

import os
import unittest

from .harness import SHARE_NAME, CloudTest, HostExited, log_lines, tree


class CloudSwitch(CloudTest):
    START = False

    def start_without_cloud(self):
        self.A.start(create=SHARE_NAME, extra=["--no-cloud"])
        self.share_id = self.A.ready()
        self.assertNotEqual(self.share_id, 0, "A created no share" + self.A.tail())
        self.B.start(join=SHARE_NAME)
        self.assertEqual(self.B.ready(), self.share_id, "B joined another share" + self.B.tail())
        self.fa, self.fb = self.A.folder, self.B.folder

    def cloud_of(self, host):
        [share] = [s for s in host.status()["shares"] if s["share"] == self.share_id]
        return share["cloud"]

    def seen_by_a(self, name):
        """Waits until A's engine recorded its own change of name (what it would upload with the cloud on)."""
        self.poll_hosts(lambda: log_lines(self.A.home, r"Broadcasting local change: \[M\]: .*%s" % name),
                        "A to record %s" % name)

    def uploads(self):
        """(paths of the share's transactions, count of upload requests) the fake has seen."""
        paths = [t["file"]["FullPath"] for t in self.cloud.transactions(self.share_id)]
        return paths, len(self.cloud.requests("UploadFileV3.aspx"))

    def switch(self, on):
        reply = self.A.command("cloud", share=SHARE_NAME, on=on)
        self.assertEqual((reply["share"], reply["cloud"], reply["result"]), (self.share_id, on, 0))
        self.assertEqual(self.cloud.share()["is_cloud"], on)
        # B hears of it from the gateway ("Set"), acknowledges it and follows: nobody restarts or polls it.
        self.poll_hosts(lambda: self.cloud_of(self.B) == on, "B to see the cloud %s" % ("on" if on else "off"))
        self.assertEqual(self.cloud_of(self.A), on)

    def test_no_cloud_stores_nothing_switched_on_it_syncs_switched_off_it_stops(self):
        self.start_without_cloud()
        self.assertFalse(self.cloud.share()["is_cloud"])
        self.assertFalse(self.cloud_of(self.A))
        self.assertFalse(self.cloud_of(self.B))

        self.put("A", "before.txt", b"written while the share has no cloud storage")
        self.put("A", "folder/inside.bin", os.urandom(70000))
        self.seen_by_a("before.txt")
        self.seen_by_a("inside.bin")
        self.assertEqual(self.uploads(), ([], 0))
        self.assertNotIn("before.txt", tree(self.fb) or {})

        self.switch(True)
        self.poll_hosts(lambda: [c for c in self.cloud.must("gateway_log")["commands"]
                                 if c["action"] == 2 and c["share"] == self.share_id and c["acked"]],
                        "B to acknowledge the cloud change")
        self.assertTrue(log_lines(self.B.home, r"DB command received: action=Set, share: \[Id %d" % self.share_id))
        self.put("A", "while on.txt", b"written with the cloud on")
        self.converge()
        paths, uploads = self.uploads()
        self.assertGreaterEqual(uploads, 3)

        self.switch(False)
        self.put("A", "after.txt", b"written after the cloud went off again")
        self.seen_by_a("after.txt")
        self.assertEqual(self.uploads(), (paths, uploads))
        self.assertNotIn("after.txt", tree(self.fb) or {})

    def test_the_cloud_control_names_a_share_of_this_computer_and_says_what_is_wrong(self):
        self.start_without_cloud()
        for fields, error in [({"share": "Nope", "on": True}, 'no share named "Nope"'),
                              ({"share": SHARE_NAME}, '"on":true|false'),
                              ({"share": 5, "on": True}, '"share":NAME'),
                              ({"share": SHARE_NAME, "on": "yes"}, '"on":true|false')]:
            with self.A.cv:
                start = len(self.A.events)
            self.A.send("cloud", **fields)
            reply = self.A.wait_event(lambda e: e.get("event") == "reply" and e.get("cmd") == "cloud", "reply",
                                      start=start)
            self.assertFalse(reply["ok"], fields)
            self.assertIn(error, reply["error"], fields)
        # The service refuses the change (the share is not this account's to set): said, and nothing changes.
        self.cloud.must("fault", kind="answer", path="NetworkSetV3", code=2, data="not the owner")
        with self.A.cv:
            start = len(self.A.events)
        self.A.send("cloud", share=SHARE_NAME, on=True)
        reply = self.A.wait_event(lambda e: e.get("event") == "reply" and e.get("cmd") == "cloud", "reply",
                                  start=start)
        self.assertFalse(reply["ok"], reply)
        self.assertNotEqual(reply["result"], 0)
        self.assertIn("stays as it was", reply["error"])
        self.assertFalse(self.cloud.share()["is_cloud"])
        self.assertFalse(self.cloud_of(self.A))

    def test_no_cloud_goes_with_create_only(self):
        self.A.start(join=SHARE_NAME, extra=["--no-cloud"])
        with self.assertRaises(HostExited):
            self.A.ready(60)
        self.assertEqual(self.A.proc.wait(), 2)
        self.A.kill()  # only closes what is left of the ended process


if __name__ == "__main__":
    unittest.main()
