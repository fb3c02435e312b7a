"""The update listener: the signed document, cabinets read by an independent extractor (gcab), patches, faults."""

import http.client
import os
import random
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

from fakekit.testing import FakeProcess, pki_dir

from webservice import updates

OLD = bytes(random.Random(7).getrandbits(8) for _ in range(100000))
# The new program: most of the old one, a changed middle and a longer end (several MSZIP blocks).
NEW = OLD[:40000] + b"changed middle" * 100 + OLD[41000:] + b"tail" * 5000


class UpdateListenerTest(unittest.TestCase):
    fake = None

    @classmethod
    def setUpClass(cls):
        cls.fake = FakeProcess("webservice")
        cls.address = urllib.parse.urlsplit(cls.fake.ready["updates"])
        cls.folder = tempfile.mkdtemp(prefix="vesku-updates-test-")

    @classmethod
    def tearDownClass(cls):
        cls.fake.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.fake.must("update_fault", clear=True)
        self.fake.must("update_requests", clear=True)

    def get(self, path, port=None):
        connection = http.client.HTTPConnection("127.0.0.1", port or self.address.port, timeout=30)
        connection.request("GET", path)
        response = connection.getresponse()
        try:
            return response.status, response.getheader("Location"), response.read()
        finally:
            connection.close()

    def offer(self, **fields):
        files = {"vesku.exe": {"path": self.write("new.bin", NEW)}, "sub/small.txt": {"text": "small"}}
        return self.fake.must("update_offer", files=files, old={"vesku.exe": {"path": self.write("old.bin", OLD)}},
                              formats=["cabinets", updates.PATCH_FORMAT], **fields)

    def write(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as handle:
            handle.write(data)
        return path

    def extract(self, cab):
        """The entries of a cabinet as gcab extracts them."""
        out = tempfile.mkdtemp(dir=self.folder)
        subprocess.run(["gcab", "-x", "-C", out, self.write("x.cab", cab)], check=True, capture_output=True)
        entries = {}
        for name in os.listdir(out):
            with open(os.path.join(out, name), "rb") as handle:
                entries[name] = handle.read()
        return entries

    def test_the_document_is_signed_by_the_leaf_and_names_every_file(self):
        self.offer(critical="10000-10964")
        status, _, body = self.get("/Host/versioncheck.ashx?Version=10964&OS=Linux&Architecture=amd64")
        self.assertEqual(status, 200)
        end = body.index(b"-----END VERSION INFO-----\n") + len(b"-----END VERSION INFO-----\n")
        block, signature = body[:end], body[end:]
        text = block.decode()
        self.assertIn("Base server: 127.0.0.1:%d\n" % self.address.port, text)
        self.assertIn("Critical: 10000-10964\n", text)
        self.assertIn("File: %s %x vesku.exe\n" % (__import__("hashlib").sha256(NEW).hexdigest(), len(NEW)), text)
        self.assertIn(" 5 sub__small.txt\n", text)
        leaf = os.path.join(pki_dir(), "localhost.pem")

        def verify(data):
            return subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "PEM", "-noverify",
                                   "-certfile", leaf, "-content", self.write("block", data), "-in",
                                   self.write("sig", signature)], capture_output=True).returncode

        self.assertTrue(signature.startswith(b"-----BEGIN PKCS7-----\n"))
        self.assertEqual(verify(block), 0)
        self.assertNotEqual(verify(block.replace(b"10964", b"10965")), 0)
        printed = subprocess.run(["openssl", "cms", "-cmsout", "-print", "-inform", "PEM", "-in",
                                  self.write("sig", signature)], capture_output=True, text=True).stdout
        self.assertIn("sha256", printed)

    def test_cabinets_stored_and_mszip_extract_with_gcab(self):
        for mszip in (False, True):
            with self.subTest(mszip=mszip):
                self.offer(mszip=mszip)
                # The client escapes "." and "_": the listener decodes.
                status, _, cab = self.get("/dl/cabinets/vesku%2Eexe%2Ecab")
                self.assertEqual(status, 200)
                self.assertEqual(self.extract(cab), {"vesku.exe": NEW})
                status, _, cab = self.get("/dl/cabinets/sub%5F%5Fsmall%2Etxt%2Ecab")
                self.assertEqual(self.extract(cab), {"sub__small.txt": b"small"})

    def test_the_patch_cabinet_turns_the_old_file_into_the_new_one_mostly_from_the_old(self):
        self.offer(mszip=True)
        status, _, cab = self.get("/dl/%s/vesku.exe.cab" % updates.PATCH_FORMAT)
        self.assertEqual(status, 200)
        entries = self.extract(cab)
        self.assertEqual(sorted(entries), ["vesku.exe.pzol.control", "vesku.exe.pzol.data", "vesku.exe.pzol.meta"])
        self.assertEqual(len(entries["vesku.exe.pzol.meta"]), 136)
        self.assertEqual(updates.apply_patch(OLD, entries["vesku.exe.pzol.control"], entries["vesku.exe.pzol.data"],
                                             entries["vesku.exe.pzol.meta"]), NEW)
        self.assertLess(len(entries["vesku.exe.pzol.data"]), len(NEW) // 4)
        # No old file was given for the small one: no patch for it.
        self.assertEqual(self.get("/dl/%s/sub__small.txt.cab" % updates.PATCH_FORMAT)[0], 404)

    def test_the_differ_round_trips_with_or_without_a_common_prefix(self):
        big = OLD * 30  # past one step of the prefix scan
        cases = {
            "appended": (big, big + b"trailer"),
            "prefix only": (big, big[:len(big) // 2]),
            "changed in the first step": (big, big[:500] + b"x" + big[501:]),
            "changed past the first step": (big, big[:(1 << 20) + 3] + b"y" + big[(1 << 20) + 4:]),
            "no common start": (OLD, b"z" + OLD),
            "empty old": (b"", NEW),
            "shorter than a block": (b"abc", b"abd"),
        }
        for name, (old, new) in cases.items():
            with self.subTest(name):
                control, data, meta = updates.diff(old, new)
                self.assertEqual(updates.apply_patch(old, control, data, meta), new)
                if old and len(new) > 1000:
                    self.assertLess(len(data), 1000)
        # A program with bytes appended is one copy record and the bytes.
        control, data, _ = updates.diff(big, big + b"trailer")
        self.assertEqual((len(control), data), (12, b"trailer"))

    def test_faults_and_the_request_log(self):
        self.offer()
        self.fake.must("update_fault", path="/dl/sub__small.txt", status=404)
        self.assertEqual(self.get("/dl/sub%5F%5Fsmall%2Etxt")[0], 404)
        self.fake.must("update_fault", path="/dl/vesku.exe", cut_after=1000)
        with self.assertRaises(http.client.IncompleteRead):
            self.get("/dl/vesku.exe")
        # Three redirects: second, primary, then the real path on the primary.
        self.fake.must("update_fault", path="/Host/versioncheck.ashx", redirects=3)
        path = "/Host/versioncheck.ashx"
        port = None
        hops = 0
        while True:
            status, location, body = self.get(path, port)
            if status != 302:
                break
            hops += 1
            parts = urllib.parse.urlsplit(location)
            path, port = parts.path, parts.port
        self.assertEqual((status, hops), (200, 3))
        self.assertTrue(body.startswith(b"-----BEGIN VERSION INFO-----\n"))
        log = self.fake.must("update_requests", clear=True)["requests"]
        self.assertEqual([entry["listener"] for entry in log][-4:], ["primary", "second", "primary", "primary"])
        self.assertEqual(log[0]["path"], "/dl/sub%5F%5Fsmall%2Etxt")
        self.assertEqual(self.fake.must("update_requests")["requests"], [])


if __name__ == "__main__":
    unittest.main()
