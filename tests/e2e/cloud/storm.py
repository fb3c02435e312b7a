"""Renames as users make them, for the scenarios of both roads (cloud storage and peer-only shares): a
folder moved away while another folder takes its name, and a seeded storm of renames and moves on two
computers at once. A mixin for a CloudTest whose share is running (self.fa, self.fb set)."""

import ctypes
import errno
import os
import random
import threading
import time

from .harness import poll, sha, temp_files, tree

_libc = ctypes.CDLL(None, use_errno=True)
_AT_FDCWD = -100
_RENAME_NOREPLACE = 1


def rename_noreplace(root, old, new):
    """Moves old to new inside root as a file manager does: never over anything (OSError instead)."""
    src, dst = os.path.join(root, old).encode(), os.path.join(root, new).encode()
    if _libc.renameat2(_AT_FDCWD, src, _AT_FDCWD, dst, _RENAME_NOREPLACE) != 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code), old)


class Renames:
    # --- a folder moved away and another folder moved into its name, with no gap -----------------------

    SWAP_FILES = {
        "x0/sub/a.txt": b"a in x0/sub",
        "x0/sub/deep/d.txt": b"d deep in x0/sub",
        "z0/sub/b.txt": b"b in z0/sub",
        "z0/sub/inner/i.txt": b"i inner in z0/sub",
        "z0/sub/inner2/deeper/j.txt": b"j deeper in z0/sub",
    }

    def swap_a_folder_under_its_name(self):
        """On A: x0/sub goes to moved0 and, at once, z0/sub to x0/sub. Every computer ends with exactly
        A's tree, and every host is quiet."""
        for rel, data in self.SWAP_FILES.items():
            self.put("A", rel, data)
        self.converge()
        rename_noreplace(self.fa, "x0/sub", "moved0")
        rename_noreplace(self.fa, "z0/sub", "x0/sub")
        self.want = {
            "moved0": "dir", "moved0/a.txt": sha(b"a in x0/sub"), "moved0/deep": "dir",
            "moved0/deep/d.txt": sha(b"d deep in x0/sub"),
            "x0": "dir", "x0/sub": "dir", "x0/sub/b.txt": sha(b"b in z0/sub"), "x0/sub/inner": "dir",
            "x0/sub/inner/i.txt": sha(b"i inner in z0/sub"), "x0/sub/inner2": "dir", "x0/sub/inner2/deeper": "dir",
            "x0/sub/inner2/deeper/j.txt": sha(b"j deeper in z0/sub"), "z0": "dir",
        }
        self.converge()
        self.assert_no_job_left()

    # --- the storm -----------------------------------------------------------------------------------

    def rename_storm(self, seed, seconds=20.0, files=30):
        """Both computers rename and move files and folders, into each other too, for `seconds`; then
        quiet. Both end with one tree, every content written before is still there (at least once), no
        file holds anything else, no temporary file is left, no job is left and every host is quiet."""
        rnd = random.Random(seed)
        folders = ["d%d" % i for i in range(6)] + ["d0/e0", "d0/e0/g0", "d1/e1", "d3/e3"]
        contents = set()
        for i in range(files):
            rel = "%s/f%d.txt" % (rnd.choice(folders), i) if rnd.random() < 0.8 else "f%d.txt" % i
            contents.add(self.put("A", rel, rnd.randbytes(rnd.randrange(1, 6000))))
        for folder in folders:
            self.mkdir("A", folder)
        self.converge()

        done = {"A": [], "B": []}
        end = time.monotonic() + seconds
        sides = [threading.Thread(target=self._storm_side, args=(side, random.Random(seed * 10 + n), end, done))
                 for n, side in enumerate(("A", "B"))]
        for thread in sides:
            thread.start()
        for thread in sides:
            thread.join()
        what = "seed %d: A made %d moves, B %d" % (seed, len(done["A"]), len(done["B"]))
        final = self.converge_same(seconds=300)
        files_now = {v for v in final.values() if v != "dir"}
        self.assertEqual(contents - files_now, set(), what + ": contents lost\n" + "\n".join(done["A"] + done["B"]))
        self.assertEqual(files_now - contents, set(), what + ": contents never written")
        self.assert_no_job_left()
        return what

    def _storm_side(self, side, rnd, end, done):
        root = self.folder(side)
        count = 0
        while time.monotonic() < end:
            count += 1
            text = self._storm_move(root, rnd, count)
            if text:
                done[side].append("%s: %s" % (side, text))
            # A user's pace, drawn from the seed: bursts with no gap, then short pauses.
            if rnd.random() < 0.6:
                time.sleep(rnd.random() * 0.15)

    @staticmethod
    def _storm_move(root, rnd, count):
        """One move in root; what it did, or None when the tree changed under it (the other computer's
        changes arriving) and the move did not happen."""
        t = tree(root)
        if not t:
            return None
        # A download's temporary file is the client's own: a user moves the folder it lies in, never the file.
        temps = set(temp_files(t))
        files = sorted(p for p, v in t.items() if v != "dir" and p not in temps)
        folders = sorted(p for p, v in t.items() if v == "dir")

        def place(avoid=None):
            choices = [""] + [f for f in folders if avoid is None or (f != avoid and not f.startswith(avoid + "/"))]
            parent = rnd.choice(choices)
            return (parent + "/" if parent else "") + "n%d" % count

        kind = rnd.choice(["file", "file", "folder", "folder", "swap", "replace"])
        try:
            if kind == "file" and files:
                old = rnd.choice(files)
                new = place() + ".txt"
                rename_noreplace(root, old, new)
                return "file %s -> %s" % (old, new)
            if kind == "folder" and folders:
                old = rnd.choice(folders)
                new = place(avoid=old)
                rename_noreplace(root, old, new)
                return "folder %s -> %s" % (old, new)
            apart = [(a, b) for a in folders for b in folders
                     if a < b and not b.startswith(a + "/") and not a.startswith(b + "/")]
            if not apart:
                return None
            a, b = rnd.choice(apart)
            if kind == "swap":
                # Two folders trade names, through a third, with no gap.
                spare = "n%d" % count
                rename_noreplace(root, a, spare)
                rename_noreplace(root, b, a)
                rename_noreplace(root, spare, b)
                return "swap %s <-> %s" % (a, b)
            # One folder moves away, another takes its name at once.
            away = place(avoid=a)
            rename_noreplace(root, a, away)
            rename_noreplace(root, b, a)
            return "replace %s -> %s, %s -> %s" % (a, away, b, a)
        except OSError as e:
            if e.errno in (errno.ENOENT, errno.EEXIST, errno.ENOTEMPTY, errno.EINVAL, errno.ENOTDIR, errno.EBUSY):
                return None
            raise

    # --- checks --------------------------------------------------------------------------------------

    def assert_no_job_left(self):
        hosts = list(self.hosts.values())
        poll(lambda: all(not h.status().get("jobs") and not h.status().get("busy") for h in hosts),
             "no job left on any host", 120, 0.5,
             lambda: "".join("\n%s jobs: %s%s" % (h.name, h.status().get("jobs"), h.tail(15)) for h in hosts))
