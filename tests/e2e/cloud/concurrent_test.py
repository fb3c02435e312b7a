"""Both computers change the same paths while paused; once resumed, the conflict rule decides, the same
way on both sides, and no content is lost."""

import os
import unittest

from .harness import CloudTest, sha, write


class Concurrent(CloudTest):
    def test_edits_on_both_sides_while_paused_as_a_table(self):
        for name in ("edit-edit.txt", "edit-delete.txt", "equal.txt"):
            self.put("A", name, b"base of " + name.encode())
        self.converge()
        for host in (self.A, self.B):
            host.pause()
        self.assertTrue(self.A.status()["paused"] and self.B.status()["paused"])

        # (case, what A does, what B does, what both end with).
        table = [
            ("edit/edit: the later time wins the path, the other content is a conflict copy",
             lambda: write(self.fa, "edit-edit.txt", b"A's edit"),
             lambda: (write(self.fb, "edit-edit.txt", b"B's edit, later"), self._later("B", "edit-edit.txt")),
             {"edit-edit.txt": sha(b"B's edit, later"), "edit-edit (conflict).txt": sha(b"A's edit")}),
            ("edit/delete: the edit comes back",
             lambda: write(self.fa, "edit-delete.txt", b"A's edit survives"),
             lambda: os.unlink(os.path.join(self.fb, "edit-delete.txt")),
             {"edit-delete.txt": sha(b"A's edit survives")}),
            ("equal edits: no conflict copy",
             lambda: write(self.fa, "equal.txt", b"the same new bytes"),
             lambda: write(self.fb, "equal.txt", b"the same new bytes"),
             {"equal.txt": sha(b"the same new bytes")}),
            ("file/folder at one path: the folder wins, the file becomes a conflict copy",
             lambda: write(self.fa, "thing", b"A made a file"),
             lambda: write(self.fb, "thing/inside.txt", b"B made a folder"),
             {"thing": "dir", "thing/inside.txt": sha(b"B made a folder"), "thing (conflict)": sha(b"A made a file")}),
        ]
        want = {}
        for _, on_a, on_b, result in table:
            on_a()
            on_b()
            want.update(result)
        for host in (self.A, self.B):
            host.resume()
        self.converge(want)

    def _later(self, side, rel):
        """Dates a file ten seconds after the same path on the other side."""
        other = self.fa if side == "B" else self.fb
        t = os.stat(os.path.join(other, rel)).st_mtime_ns + 10_000_000_000
        os.utime(os.path.join(self.folder(side), rel), ns=(t, t))


if __name__ == "__main__":
    unittest.main()
