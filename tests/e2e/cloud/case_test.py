"""Names that differ only in case, on three computers whose file systems tell case apart: a pair written
at once converges to one spelling with both contents kept, a rename that changes only the case reaches
the others, and files written afterwards on any computer reach all of them."""

import os
import unittest

from .harness import CloudTest, rename, sha, tree, write


class CaseNames(CloudTest):
    HOSTS = ("A", "B", "C")

    def test_a_pair_written_at_once_converges_and_later_files_flow(self):
        for host in (self.A, self.B):
            host.pause()
        mine = {"A": write(self.fa, "Report.txt", b"A's report"),
                "B": write(self.fb, "report.txt", b"B's report, which differs")}
        for host in (self.A, self.B):
            host.resume()
        self.assert_case_pair_settled(self.converge_all_same(), ("Report.txt", "report.txt"), mine.values())
        # Files written afterwards on each computer reach all the others.
        self.later_files_flow()

    def test_a_rename_of_the_case_alone_reaches_every_computer(self):
        write(self.fa, "Notes.txt", b"the notes")
        write(self.fa, "Docs/in.txt", b"inside the folder")
        self.converge_all_same()

        os.rename(os.path.join(self.fa, "Notes.txt"), os.path.join(self.fa, "notes.txt"))
        t = self.converge_all_same()
        self.assertEqual(set(t), {"notes.txt", "Docs", "Docs/in.txt"})

        # A folder renamed in case alone: the other computers keep their own spelling of it, and what
        # any of them puts in it goes into that one folder everywhere, never a second one; files written
        # afterwards on each computer reach the others.
        rename(self.fa, "Docs", "docs")
        write(self.fa, "docs/from A.txt", b"A writes into its docs")
        write(self.fb, "Docs/from B.txt", b"B writes into its Docs")
        files = {"in.txt": sha(b"inside the folder"), "from A.txt": sha(b"A writes into its docs"),
                 "from B.txt": sha(b"B writes into its Docs")}
        for h in self.hosts.values():
            write(h.folder, "later from %s.txt" % h.name, b"written afterwards on " + h.name.encode())

        def spelt(folder):
            return dict({"notes.txt": sha(b"the notes"), folder: "dir"},
                        **{folder + "/" + name: digest for name, digest in files.items()},
                        **{"later from %s.txt" % h.name: sha(b"written afterwards on " + h.name.encode())
                           for h in self.hosts.values()})

        want = {"A": spelt("docs"), "B": spelt("Docs"), "C": spelt("Docs")}

        def matches():
            return all(tree(h.folder) == want[h.name] for h in self.hosts.values())

        self.poll_hosts(matches, "each computer to hold the folder's files in its own spelling of it")
        self.poll_hosts(lambda: not any(h.status().get("busy") for h in self.hosts.values()), "every host quiet")
        self.assertTrue(matches())


if __name__ == "__main__":
    unittest.main()
