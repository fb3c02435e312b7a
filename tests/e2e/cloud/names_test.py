"""Names the users' Windows computers cannot hold stay where they were made; of two names that differ
only in case one syncs, and neither is renamed or deleted."""

import unittest

from .harness import CloudTest, normalised, sha, tree, write


class Names(CloudTest):
    def test_names_windows_cannot_hold_stay_local(self):
        local_a = {"a:b": b"colon", "aux.txt": b"reserved", ".hidden": b"hidden", "ends with dot.": b"dot",
                   "ends with blank ": b"blank", "kept/inside?.txt": b"question", "pipe|d": b"pipe"}
        local_b = {"con": b"reserved too", "star*.txt": b"star", ".config/settings": b"hidden folder"}
        for side, names in (("A", local_a), ("B", local_b)):
            for name, data in names.items():
                write(self.folder(side), name, data)
        # What does sync, from both sides, shows that both folders were looked at.
        self.put("A", "ok from A.txt", b"synced")
        self.put("B", "ok from B.txt", b"synced too")
        self.mkdir("A", "kept")  # a valid folder syncs, its file with an invalid name does not

        have_a = dict(self.want, **{name: sha(data) for name, data in local_a.items()})
        have_b = dict(self.want, **{name: sha(data) for name, data in local_b.items()}, **{".config": "dir"})
        self.converge(have_a, have_b)
        sent = {t["file"]["FullPath"] for t in self.cloud.transactions()}
        self.assertEqual(sent, {"ok from A.txt", "ok from B.txt", "kept"}, "nothing else reached the service")

    def test_of_a_case_only_pair_one_syncs_and_neither_is_renamed_or_deleted(self):
        pair = {"Readme.txt": b"first of the pair", "README.txt": b"second of the pair, longer"}
        for name, data in pair.items():
            self.put("A", name, data)
        self.put("A", "other.txt", b"syncs as always")
        have_a = dict(self.want)
        del self.want["Readme.txt"], self.want["README.txt"]

        def b_has_one():
            t = tree(self.fb) or {}
            return [n for n in pair if n in t] if "other.txt" in t else None

        synced = self.poll_hosts(b_has_one, "B to get other.txt and one of the pair")
        self.assertEqual(len(synced), 1, synced)
        self.want[synced[0]] = sha(pair[synced[0]])
        self.converge(have_a, dict(self.want))
        # B's equal write-backs of what it fetched may follow A's writes; the other name never goes out.
        sent = {t["file"]["FullPath"] for t in self.cloud.transactions()}
        self.assertEqual(sent, {"other.txt", synced[0]})

        # A later change of the one that syncs still syncs; the other stays on A, untouched.
        self.put("A", synced[0], b"changed after the pair was found", later_than=synced[0])
        have_a[synced[0]] = self.want[synced[0]]
        self.converge(have_a, dict(self.want))
        self.assertEqual(normalised(tree(self.fa)), have_a)


if __name__ == "__main__":
    unittest.main()
