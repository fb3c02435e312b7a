"""Shared fixture of the fake service's tests: one fake per test class, a fresh seed per test."""

import hashlib
import json
import unittest

from fakekit.testing import FakeProcess

HOST_PATH = "/api/ws/hostservice.svc/HostServiceV3/"
REPORT_PATH = "/api/ws/ReportService.svc/ReportServiceV3/"
SYNC_PATH = "/SyncService.svc/EventExchangeV3/"

BIG = 1 << 32  # ids past 32 bits, as long-lived accounts reach them

ANN, BOB = "ann@example.test", "bob@example.test"
HOSTS = {
    "A": {"id": BIG + 11, "auth_code": "AUTH-A", "account": ANN},
    "B": {"id": BIG + 12, "auth_code": "AUTH-B", "account": ANN},
    "C": {"id": 77, "auth_code": "AUTH-C", "account": BOB},
}
SHARE = BIG + 100     # ann's
BOB_SHARE = 200       # bob's
HS_SHARE = 300        # ann's, high-security

SEED = {
    "accounts": [{"email": ANN, "password": "ann-pw"}, {"email": BOB, "password": "bob-pw"}],
    "hosts": list(HOSTS.values()),
    "shares": [
        {"id": SHARE, "owner": ANN, "name": "Photos", "network_db_id": 3, "shard_db_id": 700},
        {"id": BOB_SHARE, "owner": BOB, "name": "Bob's"},
        {"id": HS_SHARE, "owner": ANN, "name": "Vault", "high_security": True},
    ],
}


def net(share_id, db=0, shard=0):
    return {"NetworkDBId": db, "NetworkId": share_id, "ShardDBId": shard}


MS = 1262304000000  # 2010-01-01 in milliseconds since 1970
BODY = b"encrypted bytes, stored as they come"
HASH = hashlib.sha256(b"plain").hexdigest().upper()


def tx(db_version, path, operation=1, is_file=True, size=5, ms=MS, content_hash=HASH, vv=((BIG + 11, 1),),
       share=SHARE):
    return {"DBVersion": db_version,
            "File": {"ContentHash": content_hash, "FullPath": path, "IsFile": is_file,
                     "LastModifiedDate": "/Date(%d)/" % ms, "Size": size},
            "Network": net(share), "Operation": operation, "TransactionId": db_version,
            "VersionVector": [{"ClientId": c, "Version": v} for c, v in vv] or None}


class ServiceTest(unittest.TestCase):
    fake = None

    @classmethod
    def setUpClass(cls):
        cls.fake = FakeProcess("webservice")

    @classmethod
    def tearDownClass(cls):
        cls.fake.close()

    def setUp(self):
        self.fake.must("reset")
        self.fake.must("seed", **SEED)
        self.conn = self.fake.connection()

    def tearDown(self):
        self.conn.close()

    def use(self, fake):
        """Points this test's requests at another fake (restart tests)."""
        self.conn.close()
        self.conn = fake.connection()

    def headers(self, host="A", shares=(), **extra):
        h = HOSTS.get(host, {"id": 999, "auth_code": "nope"}) if host else None
        out = {}
        if h:
            out["X-Sync-ClientId"] = str(h["id"])
            out["X-Sync-AuthCode"] = h["auth_code"]
        out.update({"X-Sync-Version": "1.0.0.10964", "X-Sync-OsVersion": "10.0.19045 (2) ",
                    "X-Sync-OsType": "0", "X-Sync-NetworkIds": ",".join(str(s) for s in shares),
                    "X-Sync-NetworkDBIds": ",".join("0" for _ in shares),
                    "X-Sync-ShardDBIds": ",".join("0" for _ in shares)})
        out.update(extra)
        return out

    def request(self, method, path, body=None, headers=None, conn=None):
        """One request; returns (status, parsed JSON or None, raw body bytes)."""
        conn = conn or self.conn
        if isinstance(body, (dict, list)) or body is None and method == "POST":
            body = (json.dumps(body, separators=(",", ":")) + "\n").encode()
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        raw = response.read()
        try:
            value = json.loads(raw) if raw else None
        except ValueError:
            value = None
        return response.status, value, raw

    def call(self, name, body=None, host="A", shares=(), path=HOST_PATH, **extra):
        status, value, _ = self.request("POST", path + name, body, self.headers(host, shares, **extra))
        return status, value

    def ok(self, name, body=None, **kw):
        status, value = self.call(name, body, **kw)
        self.assertEqual(status, 200, "%s answered %s %s" % (name, status, value))
        return value

    def refused(self, name, body=None, **kw):
        """The status code of a refusal (HTTP 400 with the envelope)."""
        status, value = self.call(name, body, **kw)
        self.assertEqual(status, 400, "%s answered %s %s" % (name, status, value))
        self.assertEqual(sorted(value), ["Data", "StatusCode"])
        self.assertIsInstance(value["Data"][0], str)
        return value["StatusCode"]

    def state(self):
        return self.fake.must("state")["state"]

    # --- transactions and bodies --------------------------------------------------------------

    def sync(self, host, transactions=(), points=()):
        shares = sorted({t["Network"]["NetworkId"] for t in transactions} | {s for s, _ in points})
        body = {"DownloadQueueIdsByNetwork": [{"LatestKnownTransactionId": p, "Network": net(s)}
                                              for s, p in points] or None,
                "Transactions": list(transactions) or None}
        return self.ok("SynchronizeTransactionsV3", body, host=host, shares=shares, path=SYNC_PATH)

    def latest(self, host, *shares):
        answer = self.ok("GetLatestTransactionIdV3", {"Networks": [net(s) for s in shares]}, host=host,
                         shares=shares, path=SYNC_PATH)
        return [(a["Network"]["NetworkId"], a["LatestKnownTransactionId"]) for a in answer]

    def upload(self, host, tx_id, body=BODY, share=SHARE, **params):
        query = {"TransactionId": tx_id, "NetworkId": share, "NetworkDBId": 0, "ShardDBId": 0,
                 "LastModifiedDate": MS, "Size": 5, "ContentHash": HASH}
        query.update(params)
        target = "/storage/UploadFileV3.aspx?" + "&".join("%s=%s" % kv for kv in query.items())
        headers = dict(self.headers(host, [share]), **{"Content-Type": "application/octet-stream"})
        status, value, _ = self.request("POST", target, body, headers)
        return status, value

    def download(self, host, tx_id, share=SHARE):
        target = "/storage/DownloadFileV3.aspx?TransactionId=%d&NetworkId=%d&NetworkDBId=0&ShardDBId=0" % (
            tx_id, share)
        status, value, raw = self.request("GET", target, None, self.headers(host, [share]))
        return status, (value if status != 200 else raw)
