"""The service's state on disk: a save costs what the request changed, a kill never leaves half a
state, and a fake started again on the folder carries on where the saved state ends."""

import copy
import hashlib
import os
import shutil
import statistics
import tempfile
import threading
import unittest
from unittest import mock

from fakekit.testing import FakeProcess
from webservice import model as model_module
from webservice.model import Model
from webservice.testcase import BIG, BODY, HASH, HOSTS, MS, SEED, SHARE, ServiceTest, tx

BATCH = 500
BATCHES = 10


class UploadCostTest(ServiceTest):
    def test_the_last_uploads_cost_the_service_no_more_than_the_first(self):
        # Counted in bytes the fake writes to its state files, not in time: a save that writes the
        # whole state, not what the request changed, grows with every batch. Now and then a batch
        # also folds the journal into a snapshot; that costs about what the state holds, which the
        # journal written since the last fold has paid for.
        self.fake.must("seed", id_bases={"transaction": 1})
        costs, point, next_id = [], 0, 1
        for batch in range(BATCHES):
            before = self.fake.must("stats")["saved_bytes"]
            first = batch * BATCH
            self.sync("A", [tx(first + i + 1, "docs/%02d/f%05d.txt" % (i % 20, first + i)) for i in range(BATCH)])
            for _ in range(BATCH):
                self.assertEqual(self.upload("A", next_id)[0], 200)
                next_id += 1
            item = self.sync("B", points=[(SHARE, point)])[0]
            self.assertEqual(len(item["DownloadQueue"]), BATCH)
            point = item["SynchronizationPoint"]
            self.assertEqual(self.latest("A", SHARE), [(SHARE, first + BATCH)])
            costs.append(self.fake.must("stats")["saved_bytes"] - before)
        half, message = BATCHES // 2, "bytes saved per %d uploads: %s" % (BATCH, costs)
        usual = statistics.median(costs[:half])
        self.assertLessEqual(statistics.median(costs[half:]), 1.1 * usual, message)
        self.assertLessEqual(sum(costs), 3 * BATCHES * usual, message)


def _sent(db_version, path, operation=1):
    return {"db_version": db_version, "operation": operation, "version_vector": [[HOSTS["A"]["id"], db_version]],
            "file": {"ContentHash": HASH, "FullPath": path, "IsFile": True, "LastModifiedDate": "/Date(%d)/" % MS,
                     "Size": 5}}


def dst_name(replaced):
    """The file the kill came before replacing (the snapshot and the journal take turns)."""
    return "journal.jsonl" if replaced and replaced[-1].endswith("state.json") else "state.json"


class KillTest(unittest.TestCase):
    """Cuts the saved files as a kill at any moment would leave them, and starts a model on them."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vesku-webservice-kill-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def copy_of(self, files):
        folder = tempfile.mkdtemp(prefix="vesku-webservice-restart-")
        self.addCleanup(shutil.rmtree, folder, True)
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        return folder

    def open_model(self, folder):
        model = Model(folder)
        self.addCleanup(model.close)
        return model

    def files(self):
        out = {}
        for name in ("state.json", "journal.jsonl"):
            with open(os.path.join(self.folder, name), "rb") as f:
                out[name] = f.read()
        return out

    def run_requests(self, model):
        """Changes the model as requests do, saving after each; the states after each save."""
        states = [copy.deepcopy(model.data)]

        def saved():
            model.save()
            states.append(copy.deepcopy(model.data))

        model.seed(SEED)
        states.append(copy.deepcopy(model.data))
        share = model.share(SHARE)
        for i in range(12):
            recorded = model.record_transaction(HOSTS["A"]["id"], share, _sent(i + 1, "f%d.txt" % (i % 5)))
            saved()
            if i % 3 != 2:
                spooled = os.path.join(model.tmp_dir, "spool")
                with open(spooled, "wb") as f:
                    f.write(BODY)
                model.commit_body(recorded, spooled, len(BODY), hashlib.sha256(BODY).hexdigest())
                saved()
            if i % 4 == 0:
                model.data["reports"].append({"host": HOSTS["A"]["id"], "Errors": None, "OSJUX": i, "OSType": 0})
                model.data.setdefault("gateway", {}).setdefault("reports", []).append({"host": i})
                model.data["gateway"]["next_db_id"] = i
                saved()
        pending = [t for t in model.data["transactions"] if t["state"] == "pending"]
        model.drop_transaction(pending[0]["id"])
        saved()
        return states

    def assert_a_saved_state(self, folder, states):
        loaded = self.open_model(folder).data
        self.assertIn(loaded, states, "a restart found a state no save left")
        return states.index(loaded)

    def test_a_journal_cut_anywhere_gives_a_state_one_save_left(self):
        states = self.run_requests(self.open_model(self.folder))
        files = self.files()
        journal = files["journal.jsonl"]
        # Inside each line, right before its newline and right after it.
        ends = [at for at, byte in enumerate(journal) if byte == ord("\n")]
        cuts = sorted({0, len(journal)} | {c for s, e in zip([-1] + ends, ends) for c in ((s + e) // 2, e, e + 1)})
        reached = []
        for cut in cuts:
            folder = self.copy_of(dict(files, **{"journal.jsonl": journal[:cut]}))
            reached.append(self.assert_a_saved_state(folder, states))
        self.assertEqual(reached, sorted(reached), "a longer journal never gives an older state")
        self.assertEqual(sorted(set(reached)), list(range(len(states))), "each save is a line of its own")

    def test_a_kill_while_folding_the_journal_into_a_snapshot_loses_nothing(self):
        real_replace = os.replace

        class Killed(Exception):
            pass

        kill_points = 0
        while True:
            folder = self.copy_of({})
            replaced = []

            def replace(src, dst):
                if os.path.basename(dst) in ("state.json", "journal.jsonl"):
                    if len(replaced) == kill_points:
                        raise Killed()
                    replaced.append(dst)
                real_replace(src, dst)

            model = None
            # A small floor folds the journal often, so the run passes through several snapshots.
            with mock.patch.object(model_module, "JOURNAL_FLOOR_BYTES", 500), mock.patch("os.replace", replace):
                try:
                    model = self.open_model(folder)
                    self.run_requests(model)
                except Killed:
                    pass
                else:
                    break
            with self.subTest(kill_point=kill_points, before=os.path.basename(dst_name(replaced))):
                # The save that folded the journal had written its line first: nothing of it is lost.
                expected = model.data if model is not None else model_module.empty_state()
                self.assertEqual(self.open_model(folder).data, expected)
            kill_points += 1
        self.assertGreater(kill_points, 8, "the run folded the journal several times")

    def test_a_restart_carries_on_from_the_loaded_state(self):
        states = self.run_requests(self.open_model(self.folder))
        again = self.open_model(self.folder)
        self.assertEqual(again.data, states[-1])
        share = again.share(SHARE)
        recorded = again.record_transaction(HOSTS["A"]["id"], share, _sent(40, "new.txt"))
        again.save()
        self.assertNotIn(recorded["id"], [t["id"] for t in states[-1]["transactions"]], "ids go on, never again")
        self.assertEqual(self.open_model(self.folder).data, again.data)
        self.assertEqual(self.open_model(self.folder).latest_accepted(HOSTS["A"]["id"], SHARE), 11)


class ProcessKillTest(ServiceTest):
    """The fake itself killed while a host keeps uploading, and started again on its folder."""

    def test_a_fake_killed_while_uploading_keeps_every_answered_upload(self):
        first = FakeProcess("webservice")
        first.must("seed", **SEED)
        first.must("seed", id_bases={"transaction": BIG})
        answered, errors = [], []
        self.use(first)
        killed = threading.Event()

        def uploads():
            try:
                for i in range(100000):
                    item = self.sync("A", [tx(i + 1, "k/%d.txt" % i)])[0]
                    tx_id = item["UploadQueue"][0]["TransactionId"]
                    if self.upload("A", tx_id)[0] == 200:
                        answered.append(tx_id)
            except (OSError, AssertionError) as e:
                if not killed.is_set():
                    errors.append(e)

        writer = threading.Thread(target=uploads)
        writer.start()
        first.must("wait", **{"for": "requests", "count": 300})
        killed.set()
        first.proc.kill()
        writer.join()
        first.proc.wait()
        first.proc.stdout.close()
        first.proc.stdin.close()

        self.assertEqual(errors, [])

        second = FakeProcess("webservice", state=first.state)
        second.owns_state = True
        try:
            self.use(second)
            self.assertGreater(len(answered), 50)
            for tx_id in answered[-20:]:
                self.assertEqual(self.download("B", tx_id), (200, BODY))
            item = self.sync("A", [tx(999999, "after.txt")])[0]
            tx_id = item["UploadQueue"][0]["TransactionId"]
            self.assertGreater(tx_id, answered[-1], "no id is given twice")
            self.assertEqual(self.upload("A", tx_id)[0], 200)
            self.assertEqual(self.download("B", tx_id), (200, BODY))
        finally:
            self.conn.close()
            second.close()


if __name__ == "__main__":
    unittest.main()
