"""The harness's own bookkeeping, which every scenario's verdict rests on (no host, no fake)."""

import contextlib
import os
import random
import shutil
import tempfile
import unittest

from .convergence_test import Round
from .harness import check_nothing_lost, conflict_origin, normalised, sha, temp_files, tree, write, write_big


class Trees(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vesku-harness-")
        self.addCleanup(shutil.rmtree, self.dir)

    def test_conflict_copies_are_told_by_name(self):
        for name, origin in [("a/b (conflict at 2026-12-15_08-00-00).txt", "a/b.txt"),
                             ("a/b (conflict at 2026-12-15_08-00-00)2.txt", "a/b.txt"),
                             ("thing (conflict at 2026-12-15_08-00-00)", "thing"),
                             ("x.tar (conflict at 2026-12-15_08-00-00).gz", "x.tar.gz"),
                             ("b (conflict at later).txt", None), ("b (conflict).txt", None), ("b.txt", None)]:
            with self.subTest(name):
                self.assertEqual(conflict_origin(name), origin)

    def test_normalised_trees_name_copies_by_content_not_time(self):
        one = {"d": "dir", "d/f.txt": "1", "d/f (conflict at 2026-01-01_00-00-00).txt": "3",
               "d/f (conflict at 2026-01-01_00-00-09)1.txt": "2"}
        other = {"d": "dir", "d/f.txt": "1", "d/f (conflict at 2027-05-05_10-10-10).txt": "2",
                 "d/f (conflict at 2027-05-05_10-10-11).txt": "3"}
        self.assertEqual(normalised(one), normalised(other))
        self.assertEqual(normalised(one), {"d": "dir", "d/f.txt": "1", "d/f (conflict).txt": "2",
                                           "d/f (conflict 2).txt": "3"})

    def test_tree_reads_kinds_and_contents_and_sees_temporary_files(self):
        write(self.dir, "x/y.bin", b"data")
        write(self.dir, "x/.$$$_JUX_y.bin.TMP_", b"part")
        os.makedirs(os.path.join(self.dir, "empty"))
        os.symlink("x", os.path.join(self.dir, "link"))
        t = tree(self.dir)
        self.assertEqual(t, {"x": "dir", "x/y.bin": sha(b"data"), "x/.$$$_JUX_y.bin.TMP_": sha(b"part"),
                             "empty": "dir", "link": "other"})
        self.assertEqual(temp_files(t), ["x/.$$$_JUX_y.bin.TMP_"])

    def test_a_same_size_rewrite_gets_a_later_second(self):
        write(self.dir, "f", b"aaaa")
        before = os.stat(os.path.join(self.dir, "f")).st_mtime_ns
        write(self.dir, "f", b"bbbb")
        self.assertGreaterEqual(os.stat(os.path.join(self.dir, "f")).st_mtime_ns - before, 2_000_000_000)


    def test_big_files_repeat_no_block_and_follow_their_seed(self):
        # A transfer, resume or delta measured on a file that repeats itself sends almost nothing: no
        # 4 KiB block (the smallest a delta matches) may occur twice, within a file or across seeds.
        size = 9 * (1 << 20) + 1234
        digest = write_big(self.dir, "one.bin", size, seed=3)
        write_big(self.dir, "again.bin", size, seed=3)
        write_big(self.dir, "other.bin", size, seed=4)
        with open(os.path.join(self.dir, "one.bin"), "rb") as f:
            one = f.read()
        with open(os.path.join(self.dir, "other.bin"), "rb") as f:
            other = f.read()
        self.assertEqual(len(one), size)
        self.assertEqual(sha(one), digest)
        self.assertEqual(tree(self.dir)["again.bin"], digest, "the seed decides the bytes")
        blocks = [data[i:i + 4096] for data in (one, other) for i in range(0, size - 4096, 4096)]
        self.assertEqual(len(set(blocks)), len(blocks), "a block repeats")


class Bookkeeping(unittest.TestCase):
    """What a convergence round requires to survive. Both sides start with f/x = "old"."""

    def setUp(self):
        self.written, self.last = {sha(b"old")}, {"f/x": sha(b"old")}
        self.before = {"f": "dir", "f/x": sha(b"old")}
        self.a = Round(random.Random(0), self.written, self.last)
        self.b = Round(random.Random(0), self.written, self.last)

    def test_an_edit_on_one_side_outlives_a_delete_on_the_other(self):
        for order in ("edit first", "delete first"):
            with self.subTest(order):
                self.setUp()
                steps = [lambda: self.a.wrote("f/x", sha(b"A's edit")), lambda: self.b.deleted(self.before, "f")]
                for step in (steps if order == "edit first" else steps[::-1]):
                    step()
                self.assertEqual(self.last, {"f/x": sha(b"A's edit")})

    def test_a_delete_forgets_what_that_side_had(self):
        self.b.deleted(self.before, "f")
        self.assertEqual(self.last, {})

    def test_a_rename_moves_what_that_side_had_and_keeps_the_other_sides_edit(self):
        self.a.wrote("f/x", sha(b"A's edit"))
        self.b.renamed(self.before, "f", "g")
        self.assertEqual(self.last, {"f/x": sha(b"A's edit"), "g/x": sha(b"old")})
        self.assertIn(sha(b"A's edit"), self.written)

    def test_the_verdict_follows_conflict_chains_and_hands_copies_on_to_the_next_round(self):
        c1 = "f/x (conflict at 2026-12-15_08-00-00)"
        c2 = c1 + " (conflict at 2026-12-15_08-00-01)"
        old, a, b, c = (sha(t) for t in (b"old", b"A", b"B", b"C"))
        self.written.update({a, b, c})
        cases = [  # name, final tree, last written, lost, alien
            ("at its path", {"f/x": a}, {"f/x": a}, [], []),
            ("in a copy", {"f/x": b, c1: a}, {"f/x": a}, [], []),
            ("in a copy of a copy", {"f/x": c, c1: b, c2: a}, {"f/x": a, c1: b}, [], []),
            ("gone", {"f/x": b}, {"f/x": a}, ["f/x"], []),
            ("never written", {"f/x": sha(b"?")}, {}, [], ["f/x"]),
        ]
        for name, final, last, lost, alien in cases:
            with self.subTest(name):
                with self.assertRaises(AssertionError) if lost or alien else contextlib.nullcontext() as raised:
                    check_nothing_lost(self, final, self.written, dict(last))
                if raised is not None:
                    self.assertIn(repr(lost or alien), str(raised.exception))
        # A content kept only in a copy is that copy's from now on: an edit of the copy in the next round
        # does not lose it.
        last = {"f/x": a}
        check_nothing_lost(self, {"f": "dir", "f/x": b, c1: a}, self.written, last)
        self.assertEqual(last, {"f/x": b, c1: a})
        last[c1] = c
        check_nothing_lost(self, {"f": "dir", "f/x": b, c1: c}, self.written, last)


if __name__ == "__main__":
    unittest.main()
