"""Files and folders made, changed, removed and renamed on one computer reach the other."""

import os
import random
import unittest

from .harness import CloudTest, log_lines, tree


class Basic(CloudTest):
    def test_a_running_host_gets_the_file_once_the_gateway_says_the_cloud_holds_it(self):
        # Nothing else makes a running host ask for the share's news (its storage maintenance comes once a
        # day): no pause, resume or restart here, and a deadline far below a day.
        self.put("A", "news.txt", b"written while both run")
        self.converge(seconds=90)
        self.assertEqual((self.A.starts, self.B.starts), (1, 1))
        commands = self.cloud.must("gateway_log")["commands"]
        asked = [c for c in commands if c["share"] == self.share_id and c["action"] == 8 and c["acked"]]
        self.assertTrue(asked, commands)
        self.assertTrue(log_lines(self.B.home, r"DB command received: action=Ask storage, share: \[Id %d"
                                  % self.share_id))
        self.assertTrue(log_lines(self.B.home, r"Download queue needed for all shares\. Reason: DB command"))

    def test_files_folders_modify_and_delete_both_ways(self):
        rnd = random.Random(1)
        self.put("A", "a.txt", rnd.randbytes(1000))
        self.put("A", "empty.txt", b"")
        self.put("A", "x/y/z/deep.txt", rnd.randbytes(3000))
        self.mkdir("A", "empty folder/inside")
        self.converge()

        # A grows a file; B rewrites one with the same size and new bytes a later second.
        self.put("A", "a.txt", rnd.randbytes(5000))
        self.put("B", "x/y/z/deep.txt", rnd.randbytes(3000), later_than="x/y/z/deep.txt")
        self.put("B", "empty.txt", b"not empty any more")
        self.converge()

        self.delete("A", "a.txt")
        self.delete("B", "x")
        self.delete("A", "empty folder")
        self.converge()
        self.assertEqual(sorted(self.want), ["empty.txt"])

    def test_rename_a_file_and_a_folder_with_contents(self):
        rnd = random.Random(2)
        self.put("A", "top.txt", rnd.randbytes(700))
        self.put("A", "docs/report.txt", rnd.randbytes(2000))
        self.put("A", "docs/sub/notes.txt", rnd.randbytes(10))
        self.mkdir("A", "docs/sub/empty")
        self.converge()

        self.move("A", "top.txt", "top renamed.txt")
        self.move("B", "docs", "papers")
        self.converge()
        self.assertIn("papers/sub/notes.txt", self.want)

        self.move("B", "papers/report.txt", "report moved up.txt")
        self.converge()

    def test_five_hundred_small_files(self):
        rnd = random.Random(3)
        for i in range(500):
            self.put("A", "many/%02d/file-%03d.bin" % (i % 20, i), rnd.randbytes(rnd.randrange(0, 2048)))
        self.converge(seconds=600)
        self.assertEqual(sum(1 for v in self.want.values() if v != "dir"), 500)

    def test_non_ascii_names_and_names_with_blanks(self):
        names_a = ["Grüße aus Köln.txt", "日本語/ファイル.txt", "Ελληνικά/αρχείο ένα.txt", "emoji 😀.txt",
                   " leading blank.txt", "folder with blanks/and a file.txt"]
        names_b = ["ß.txt", "Æøå/Ünïcödé.md", "two  blanks.txt", "mixed/日本 and English.txt"]
        for side, names in (("A", names_a), ("B", names_b)):
            for name in names:
                self.put(side, name, name.encode("utf-8") * 3)
        self.converge()
        self.move("A", "Ελληνικά", "Ελληνικά μετονομασία")
        self.converge()

    def test_a_file_of_256_mib(self):
        digest = self.put_big("A", "big/256 MiB.bin", 256 << 20, seed=256)
        self.converge(seconds=900)
        path = os.path.join(self.fb, "big", "256 MiB.bin")
        self.assertEqual(os.path.getsize(path), 256 << 20)
        self.assertEqual(tree(self.fb)["big/256 MiB.bin"], digest)


if __name__ == "__main__":
    unittest.main()
