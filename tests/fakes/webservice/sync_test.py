"""The transaction exchange across hosts, and file bodies through upload and download."""

import hashlib
import os
import unittest

from fakekit.testing import FakeProcess
from webservice.testcase import ANN, BIG, BOB_SHARE, BODY, HASH, MS, SEED, SHARE, SYNC_PATH, ServiceTest, net, tx


class SyncTest(ServiceTest):
    # --- the exchange ------------------------------------------------------------------------

    def test_two_hosts_exchange_a_file_folder_and_deletion(self):
        self.fake.must("seed", id_bases={"transaction": BIG + 1000})
        answer = self.sync("A", [tx(41, "docs", is_file=False, size=0), tx(42, "docs/a.txt"),
                                 tx(43, "old.txt", operation=3)])
        self.assertEqual(len(answer), 1)
        item = answer[0]
        self.assertEqual(item["Network"], net(SHARE, 3, 700))
        self.assertEqual(item["DownloadQueue"], [])
        echo = item["UploadQueue"]
        self.assertEqual(len(echo), 1, "only the file write needs an upload")
        self.assertEqual(echo[0], dict(tx(42, "docs/a.txt"), TransactionId=BIG + 1001, StatusCode=0,
                                       Network=net(SHARE, 3, 700)))

        # B waits while A's upload is missing: the queue stops before it.
        first = self.sync("B", points=[(SHARE, 0)])[0]
        self.assertEqual([t["TransactionId"] for t in first["DownloadQueue"]], [BIG + 1000])
        self.assertEqual(first["SynchronizationPoint"], BIG + 1000)
        self.assertEqual(self.latest("A", SHARE), [(SHARE, 43)], "the folder and the deletion are held in full")

        self.assertEqual(self.upload("A", BIG + 1001),
                         (200, {"Data": [{"ClientId": BIG + 11, "Version": 1}], "StatusCode": 0}))
        self.assertEqual(self.latest("B", SHARE), [(SHARE, 0)])

        rest = self.sync("B", points=[(SHARE, BIG + 1000)])[0]
        self.assertEqual([(t["TransactionId"], t["DBVersion"], t["Operation"]) for t in rest["DownloadQueue"]],
                         [(BIG + 1001, 42, 1), (BIG + 1002, 43, 3)])
        self.assertEqual(rest["SynchronizationPoint"], BIG + 1002)
        self.assertEqual(self.download("B", BIG + 1001), (200, BODY))
        self.assertEqual(self.sync("A", points=[(SHARE, 0)])[0]["DownloadQueue"], [],
                         "a host never gets its own transactions back")

        # A write counts for the latest id once its body is stored.
        self.sync("A", [tx(50, "late.txt")])
        self.assertEqual(self.latest("A", SHARE), [(SHARE, 43)])
        self.assertEqual(self.upload("A", BIG + 1003)[0], 200)
        self.assertEqual(self.latest("A", SHARE), [(SHARE, 50)], "a DB version, never a service id")

    def test_a_newer_write_of_the_same_path_supersedes_a_pending_upload(self):
        self.fake.must("seed", id_bases={"transaction": 1})
        self.sync("A", [tx(1, "a.txt")])
        self.sync("A", [tx(2, "A.TXT", size=6)])
        self.assertEqual(self.upload("A", 1)[1]["StatusCode"], 1058)
        self.assertEqual(self.upload("A", 2, Size=6)[0], 200)
        queue = self.sync("B", points=[(SHARE, 0)])[0]["DownloadQueue"]
        self.assertEqual([t["TransactionId"] for t in queue], [2])

    def test_an_item_per_share_named(self):
        self.fake.must("seed", shares=[{"id": 500, "owner": ANN}])
        answer = self.sync("A", [tx(1, "x", share=500)], points=[(SHARE, 0)])
        self.assertEqual([a["Network"]["NetworkId"] for a in answer], [500, SHARE])
        self.assertEqual(self.sync("A"), [])

    def test_a_dropped_transaction_answers_unknown_and_never_counts(self):
        self.fake.must("seed", id_bases={"transaction": 70})
        self.sync("A", [tx(5, "a.txt"), tx(6, "b.txt")])
        self.fake.must("drop_transaction", tx_id=70)
        self.assertEqual(self.upload("A", 70)[1]["StatusCode"], 1058)
        self.assertEqual(self.upload("A", 71)[0], 200)
        self.assertEqual(self.latest("A", SHARE), [(SHARE, 6)])
        self.assertEqual(self.sync("B", points=[(SHARE, 0)])[0]["SynchronizationPoint"], 71,
                         "a dropped upload blocks no one")
        for tx_id in (70, 71, 99):
            with self.subTest(tx_id=tx_id):
                self.assertFalse(self.fake.control("drop_transaction", tx_id=tx_id)["ok"], "not waiting")

    def test_damage_body_flips_one_stored_byte(self):
        self.fake.must("seed", id_bases={"transaction": 80})
        self.sync("A", [tx(5, "a.txt")])
        self.assertEqual(self.upload("A", 80)[0], 200)
        self.fake.must("damage_body", tx_id=80)
        self.fake.must("damage_body", tx_id=80, from_end=17)
        damaged = bytearray(BODY)
        damaged[-1] ^= 1
        damaged[-17] ^= 1
        self.assertEqual(self.download("B", 80), (200, bytes(damaged)))
        for fields in ({"tx_id": 81}, {"tx_id": 80, "from_end": 0}, {"tx_id": 80, "from_end": len(BODY) + 1}):
            with self.subTest(**fields):
                self.assertFalse(self.fake.control("damage_body", **fields)["ok"])

    def test_latest_transaction_id_refusals(self):
        for label, body, code in [("other account's share", {"Networks": [net(BOB_SHARE)]}, 2),
                                  ("not a list", {"Networks": net(SHARE)}, 300)]:
            with self.subTest(label):
                self.assertEqual(self.refused("GetLatestTransactionIdV3", body, path=SYNC_PATH), code)
        self.assertEqual(self.ok("GetLatestTransactionIdV3", {"Networks": None}, path=SYNC_PATH), [])

    def test_a_bad_element_refuses_the_whole_request(self):
        for label, bad, code in [
                ("unknown operation", tx(2, "b", operation=2), 300),
                ("escaping path", tx(2, "../b"), 300),
                ("absolute path", tx(2, "/b"), 300),
                ("bad date", dict(tx(2, "b"), File=dict(tx(2, "b")["File"], LastModifiedDate="yesterday")), 300),
                ("negative size", dict(tx(2, "b"), File=dict(tx(2, "b")["File"], Size=-1)), 300),
                ("other account's share", tx(2, "b", share=BOB_SHARE), 2)]:
            with self.subTest(label):
                body = {"DownloadQueueIdsByNetwork": None, "Transactions": [tx(1, "a"), bad]}
                self.assertEqual(self.refused("SynchronizeTransactionsV3", body, path=SYNC_PATH), code)
                self.assertEqual(self.state()["transactions"], [])

    def test_database_ids_must_be_zero_or_the_shares_own(self):
        """SHARE is kept under NetworkDBId 3 and ShardDBId 700; a client sends 0 for a share it does not hold."""
        self.fake.must("seed", id_bases={"transaction": 1})
        self.sync("A", [tx(1, "a.txt")])
        self.assertEqual(self.upload("A", 1)[0], 200)
        target = "/storage/DownloadFileV3.aspx?TransactionId=1&NetworkId=%d&NetworkDBId=%d&ShardDBId=%d"

        def body_ids(db, shard):
            return self.call("GetLatestTransactionIdV3", {"Networks": [net(SHARE, db, shard)]}, shares=[SHARE],
                             path=SYNC_PATH)[0]

        def transaction_ids(db, shard):
            sent = dict(tx(2, "b.txt"), Network=net(SHARE, db, shard))
            body = {"DownloadQueueIdsByNetwork": None, "Transactions": [sent]}
            return self.call("SynchronizeTransactionsV3", body, shares=[SHARE], path=SYNC_PATH)[0]

        def point_ids(db, shard):
            body = {"DownloadQueueIdsByNetwork": [{"LatestKnownTransactionId": 0, "Network": net(SHARE, db, shard)}],
                    "Transactions": None}
            return self.call("SynchronizeTransactionsV3", body, shares=[SHARE], path=SYNC_PATH)[0]

        def host_method_ids(db, shard):
            return self.call("GetPublicLinksV3", {"Network": net(SHARE, db, shard)})[0]

        def upload_ids(db, shard):
            self.sync("A", [tx(9, "up-%d-%d.txt" % (db, shard))])
            tx_id = self.state()["transactions"][-1]["id"]
            return self.upload("A", tx_id, NetworkDBId=db, ShardDBId=shard)[0]

        def download_ids(db, shard):
            return self.request("GET", target % (SHARE, db, shard), None, self.headers("B", [SHARE]))[0]

        def header_ids(db, shard):
            headers = self.headers("A", [SHARE], **{"X-Sync-NetworkDBIds": str(db), "X-Sync-ShardDBIds": str(shard)})
            return self.request("POST", SYNC_PATH + "GetLatestTransactionIdV3", {"Networks": None}, headers)[0]

        for label, send in [("body", body_ids), ("transaction", transaction_ids), ("download point", point_ids),
                            ("host method", host_method_ids), ("upload query", upload_ids),
                            ("download query", download_ids), ("headers", header_ids)]:
            for db, shard, status in [(0, 0, 200), (3, 700, 200), (3, 0, 200), (4, 700, 400), (3, 701, 400),
                                      (0, 1, 400)]:
                with self.subTest(label, db=db, shard=shard):
                    self.assertEqual(send(db, shard), status)
        headers = self.headers("A", [SHARE], **{"X-Sync-NetworkDBIds": "3,3"})
        self.assertEqual(self.request("POST", SYNC_PATH + "GetLatestTransactionIdV3", {"Networks": None},
                                      headers)[0], 400, "one id per share")

    # --- bodies ------------------------------------------------------------------------------

    def test_upload_refusals(self):
        self.fake.must("seed", id_bases={"transaction": 10})
        self.sync("A", [tx(1, "a.txt"), tx(2, "dir", is_file=False, size=0)])
        self.fake.must("seed", hosts=[{"id": 88, "auth_code": "AUTH-D", "account": "bob@example.test"}])
        cases = [
            ("unknown transaction", {"tx_id": 99}, 1058),
            ("transaction of another share", {"tx_id": 10, "share": 600}, 1058),
            ("a folder needs no upload", {"tx_id": 11}, 302),
            ("size differs", {"tx_id": 10, "Size": 6}, 302),
            ("time differs", {"tx_id": 10, "LastModifiedDate": MS + 1}, 302),
            ("hash differs", {"tx_id": 10, "ContentHash": "00" * 32}, 302),
            ("another host of the account", {"tx_id": 10, "host": "B"}, 301),
            ("a host outside the share", {"tx_id": 10, "host": "C"}, 2),
            ("not a number", {"tx_id": 10, "Size": "five"}, 300),
            ("unknown credentials", {"tx_id": 10, "host": "nobody"}, 1001),
        ]
        self.fake.must("seed", shares=[{"id": 600, "owner": ANN}])
        for label, kw, code in cases:
            with self.subTest(label):
                status, value = self.upload(kw.pop("host", "A"), kw.pop("tx_id"), **kw)
                self.assertEqual((status, value["StatusCode"]), (400, code))
        self.assertEqual(self.upload("A", 10, ContentHash=HASH.lower())[0], 200, "hex compared case-blind")
        self.assertEqual(self.upload("A", 10)[1]["StatusCode"], 303)

    def test_quota_counts_stored_bodies(self):
        self.fake.must("seed", quotas={ANN: len(BODY) + 3}, id_bases={"transaction": 1})
        self.sync("A", [tx(1, "a.txt"), tx(2, "b.txt")])
        self.assertEqual(self.upload("A", 1)[0], 200)
        self.assertEqual(self.upload("A", 2)[1]["StatusCode"], 1027)
        self.assertEqual(self.download("B", 2)[1]["StatusCode"], 1058)
        self.sync("A", [tx(3, "a.txt")])
        self.assertEqual(self.ok("GetStorageQuotaInformationV3", None, shares=[SHARE]),
                         {"FileSize": len(BODY), "PreviousVersionsSize": 0, "TotalQuotaSize": len(BODY) + 3})

    def test_a_write_equal_to_the_stored_content_needs_no_upload(self):
        a, b = BIG + 11, BIG + 12
        self.fake.must("seed", quotas={ANN: 2 * len(BODY) + 3}, id_bases={"transaction": 1})
        self.sync("A", [tx(1, "docs/a.txt", vv=((a, 1),))])
        self.assertEqual(self.upload("A", 1)[0], 200)

        # B (after a restart, say) sends what the storage already holds: same vector, same hash.
        item = self.sync("B", [tx(7, "DOCS/A.TXT", content_hash=HASH.lower(), vv=((a, 1),))])[0]
        self.assertEqual(item["UploadQueue"], [], "no upload is asked for")
        self.assertEqual(self.state()["transactions"][-1]["state"], "uploaded")
        self.assertEqual(self.latest("B", SHARE), [(SHARE, 7)], "held in full at once")
        self.assertEqual(self.upload("B", 2)[1]["StatusCode"], 303)
        queue = self.sync("A", points=[(SHARE, 1)])[0]["DownloadQueue"]
        self.assertEqual([t["TransactionId"] for t in queue], [2])
        self.assertEqual(self.download("A", 2), (200, BODY), "served from the body already stored")

        # The stored bytes count once, for the quota and for the next upload.
        self.assertEqual(self.ok("GetStorageQuotaInformationV3", None, shares=[SHARE]),
                         {"FileSize": len(BODY), "PreviousVersionsSize": 0, "TotalQuotaSize": 2 * len(BODY) + 3})
        self.sync("A", [tx(2, "b.txt")])
        self.assertEqual(self.upload("A", 3)[0], 200)

    def test_a_write_differing_from_the_stored_content_is_uploaded(self):
        a, b = BIG + 11, BIG + 12
        other_hash = hashlib.sha256(b"other").hexdigest().upper()
        for label, setup, sent in [
                ("another hash", [], tx(7, "a.txt", content_hash=other_hash, vv=((a, 1),))),
                ("another vector", [], tx(7, "a.txt", vv=((a, 1), (b, 1)))),
                ("a subset of the vector", [], tx(7, "a.txt", vv=())),
                ("deleted since", [tx(2, "a.txt", operation=3, vv=((a, 2),))], tx(7, "a.txt", vv=((a, 1),))),
                ("newest write not uploaded", [tx(2, "a.txt", vv=((a, 2),))], tx(7, "a.txt", vv=((a, 2),))),
                ("another path", [], tx(7, "b.txt", vv=((a, 1),))),
                ("another share", [], tx(7, "a.txt", vv=((a, 1),), share=500))]:
            with self.subTest(label):
                self.fake.must("reset")
                self.fake.must("seed", **SEED)
                self.fake.must("seed", shares=[{"id": 500, "owner": ANN}], id_bases={"transaction": 1})
                self.sync("A", [tx(1, "a.txt", vv=((a, 1),))])
                self.assertEqual(self.upload("A", 1)[0], 200)
                if setup:
                    self.sync("A", setup)
                item = self.sync("B", [sent])[0]
                self.assertEqual([t["DBVersion"] for t in item["UploadQueue"]], [7])

    def test_an_upload_finished_after_a_newer_change_is_not_the_newest_content(self):
        a = BIG + 11
        self.fake.must("seed", id_bases={"transaction": 1})
        self.sync("A", [tx(1, "a.txt", vv=((a, 1),))])
        self.sync("B", [tx(2, "a.txt", operation=3, vv=((a, 2),))])
        self.assertEqual(self.upload("A", 1)[0], 200)
        item = self.sync("B", [tx(7, "a.txt", vv=((a, 1),))])[0]
        self.assertEqual([t["DBVersion"] for t in item["UploadQueue"]], [7], "the deletion is newer")

    def test_equal_writes_survive_a_restart(self):
        first = FakeProcess("webservice")
        try:
            first.must("seed", **SEED)
            first.must("seed", quotas={ANN: 2 * len(BODY) + 3}, id_bases={"transaction": 1})
            self.use(first)
            self.sync("A", [tx(1, "a.txt")])
            self.assertEqual(self.upload("A", 1)[0], 200)
            self.assertEqual(self.sync("B", [tx(4, "a.txt")])[0]["UploadQueue"], [])
        finally:
            self.conn.close()
            first.owns_state = False
            first.close()
        second = FakeProcess("webservice", state=first.state)
        second.owns_state = True
        try:
            self.use(second)
            self.assertEqual(self.download("A", 2), (200, BODY))
            self.sync("A", [tx(2, "b.txt")])
            self.assertEqual(self.upload("A", 3)[0], 200, "the shared body still counts once")
        finally:
            self.conn.close()
            second.close()

    def test_large_chunked_upload_comes_back_byte_identical(self):
        self.fake.must("seed", id_bases={"transaction": BIG})
        self.sync("A", [tx(7, "big.bin", size=5 * 1024 * 1024 + 7)])
        body = os.urandom(5 * 1024 * 1024 + 7)
        pieces = [body[i:i + 16376] for i in range(0, len(body), 16376)]
        target = ("/UploadFileV3.aspx?TransactionId=%d&NetworkId=%d&NetworkDBId=3&ShardDBId=700"
                  "&LastModifiedDate=%d&Size=%d&ContentHash=%s" % (BIG, SHARE, MS, len(body), HASH))
        self.fake.must("requests", clear=True)
        self.conn.request("POST", target, body=iter(pieces), encode_chunked=True,
                          headers=dict(self.headers("A", [SHARE]), **{"Transfer-Encoding": "chunked"}))
        response = self.conn.getresponse()
        self.assertEqual(response.status, 200, response.read())
        response.read()
        logged = self.fake.must("requests")["requests"][0]
        self.assertEqual(logged["framing"], "chunked")
        self.assertEqual(logged["chunk_sizes"], ["3FF8"] * 320 + ["%X" % (len(body) - 320 * 16376), "0"])
        self.assertEqual(logged["body_sha256"], hashlib.sha256(body).hexdigest())
        status, got = self.download("B", BIG)
        self.assertEqual((status, hashlib.sha256(got).hexdigest()), (200, hashlib.sha256(body).hexdigest()))


if __name__ == "__main__":
    unittest.main()
