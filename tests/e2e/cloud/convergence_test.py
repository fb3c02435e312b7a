"""Seeded random edits on both computers in rounds while both run; each round ends converged with nothing
lost: every content the test last wrote and did not delete is present (at its path or in a conflict copy
of it), and no file holds bytes the test never wrote.

A seed replays the same edits. CI runs the fixed seeds below; `tests/e2e/soak --seed N --minutes M` runs
rounds for a given time by hand."""

import os
import random
import sys
import time
import unittest

from .harness import CloudTest, check_nothing_lost, remove, rename, sha, tree, write

EMPTY = sha(b"")


class Round:
    """One side's edits of a round, drawn from the seed, with the bookkeeping of what must survive."""

    def __init__(self, rnd, written, last):
        self.rnd = rnd
        self.written = written  # every content ever written (SHA-256)
        self.last = last        # path -> the content last written there and not deleted since

    def name(self):
        # Lower-case only: no two names differ in case alone (that pair has its own scenario).
        return "".join(self.rnd.choice("abcdefgh") for _ in range(self.rnd.randint(1, 3)))

    def size(self):
        return self.rnd.choice([0, 1, 100, 4096, 65536]) if self.rnd.random() < 0.3 else self.rnd.randrange(1, 20000)

    def edit(self, root):
        """One random edit in root; returns a text saying what it did."""
        t = tree(root) or {}
        files = sorted(p for p, v in t.items() if v != "dir")
        folders = sorted(p for p, v in t.items() if v == "dir")
        kind = self.rnd.choice(["create", "create", "modify", "modify", "delete", "delete folder", "rename",
                                "rename folder", "mkdir"])
        if kind in ("modify", "delete", "rename") and not files or kind.endswith("folder") and not folders:
            kind = "create"
        if kind in ("create", "modify"):
            if kind == "create":
                parent = self.rnd.choice([""] + folders)
                path = (parent + "/" if parent else "") + self.name() + self.rnd.choice(["", ".txt", ".bin"])
                if path in t:
                    return "nothing (%s exists)" % path
            else:
                path = self.rnd.choice(files)
            data = self.rnd.randbytes(self.size())
            write(root, path, data)
            self.wrote(path, sha(data))
            return "%s %s (%d bytes)" % (kind, path, len(data))
        if kind == "mkdir":
            parent = self.rnd.choice([""] + folders)
            path = (parent + "/" if parent else "") + self.name()
            if path in t:
                return "nothing (%s exists)" % path
            os.makedirs(os.path.join(root, path))
            return "mkdir " + path
        old = self.rnd.choice(folders if kind.endswith("folder") else files)
        if kind.startswith("delete"):
            remove(root, old)
            self.deleted(t, old)
            return "%s %s" % (kind, old)
        parent = self.rnd.choice([""] + [f for f in folders if f != old and not f.startswith(old + "/")])
        new = (parent + "/" if parent else "") + self.name()
        if new in t or new.startswith(old + "/"):
            return "nothing (%s exists)" % new
        rename(root, old, new)
        self.renamed(t, old, new)
        return "%s %s -> %s" % (kind, old, new)

    # --- bookkeeping: seen is this side's tree just before its edit ----------------------------------

    def wrote(self, path, digest):
        self.written.add(digest)
        self.last[path] = digest

    def deleted(self, seen, gone):
        """A delete removes what this side had; a content the other side wrote there since stays required
        (an edit wins over a delete)."""
        for path, value in seen.items():
            if (path == gone or path.startswith(gone + "/")) and self.last.get(path) == value:
                del self.last[path]

    def renamed(self, seen, old, new):
        """A rename moves what this side had (not what the other side may have written meanwhile)."""
        for path, value in sorted(seen.items()):
            if value != "dir" and (path == old or path.startswith(old + "/")):
                self.last[new + path[len(old):]] = value
        self.deleted(seen, old)


class Convergence(CloudTest):
    ROUNDS, EDITS = 3, 5

    def test_seed_11(self):
        self.rounds(11, self.ROUNDS, self.EDITS)

    def test_seed_23(self):
        self.rounds(23, self.ROUNDS, self.EDITS)

    def soak(self):
        """By hand through tests/e2e/soak, which sets VESKU_SOAK_SEED, _MINUTES, _ROUNDS (0: no limit), _EDITS."""
        env = os.environ
        rounds = int(env.get("VESKU_SOAK_ROUNDS", "0")) or None
        self.rounds(int(env.get("VESKU_SOAK_SEED", "1")), rounds, int(env.get("VESKU_SOAK_EDITS", "8")),
                    float(env.get("VESKU_SOAK_MINUTES", "10")) * 60)

    def rounds(self, seed, count, edits, seconds=None):
        rnd = random.Random(seed)
        written, last = {EMPTY}, {}
        sides = {"A": Round(rnd, written, last), "B": Round(rnd, written, last)}
        end = time.monotonic() + seconds if seconds else None
        number = 0
        while (count is None or number < count) and (end is None or time.monotonic() < end):
            number += 1
            done = []
            for _ in range(2 * edits):
                side = rnd.choice("AB")
                done.append("%s: %s" % (side, sides[side].edit(self.folder(side))))
            where = "seed %d, round %d (replay: tests/e2e/soak --seed %d --edits %d --rounds %d)\n  %s" % (
                seed, number, seed, edits, number, "\n  ".join(done))
            sys.stderr.write(where + "\n")
            try:
                final = self.converge_same(seconds=300)
                check_nothing_lost(self, final, written, last)
            except AssertionError as e:
                raise AssertionError("%s\n%s" % (where, e)) from None


if __name__ == "__main__":
    unittest.main()
