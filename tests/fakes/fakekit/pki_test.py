"""The test PKI layout: what each leaf is good for, checked with the openssl command."""

import os
import subprocess
import unittest

from fakekit.testing import pki_dir


def openssl(*args):
    result = subprocess.run(["openssl", *args], capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


class PkiLayoutTest(unittest.TestCase):
    def setUp(self):
        self.dir = pki_dir()

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_leaves_verify_as_their_names_say(self):
        cases = [
            # leaf, extra verify options, verifies, expected text
            ("localhost", ["-verify_hostname", "localhost"], True, "OK"),
            ("localhost", ["-verify_ip", "127.0.0.1"], True, "OK"),
            ("localhost", ["-verify_hostname", "example.invalid"], False, "hostname mismatch"),
            ("wronghost", [], True, "OK"),
            ("wronghost", ["-verify_hostname", "localhost"], False, "hostname mismatch"),
            ("expired", [], False, "certificate has expired"),
            ("selfsigned", [], False, "self-signed certificate"),
            ("cloud.vesku.test", ["-verify_hostname", "cloud.vesku.test"], True, "OK"),
            ("cloud.vesku.test", ["-verify_hostname", "localhost"], False, "hostname mismatch"),
        ]
        for leaf, options, ok, text in cases:
            with self.subTest(leaf=leaf, options=options):
                code, out = openssl("verify", "-CAfile", self.path("ca.pem"), *options, self.path(leaf + ".pem"))
                self.assertEqual(code == 0, ok, out)
                self.assertIn(text, out)

    def test_keys_are_pkcs8_and_match_their_certificates(self):
        for leaf in ("localhost", "expired", "wronghost", "selfsigned", "cloud.vesku.test"):
            with self.subTest(leaf):
                with open(self.path(leaf + ".key.pem")) as f:
                    self.assertEqual(f.readline().strip(), "-----BEGIN PRIVATE KEY-----")
                self.assertEqual(os.stat(self.path(leaf + ".key.pem")).st_mode & 0o077, 0)
                _, cert_key = openssl("x509", "-in", self.path(leaf + ".pem"), "-noout", "-pubkey")
                _, key = openssl("pkey", "-in", self.path(leaf + ".key.pem"), "-pubout")
                self.assertEqual(cert_key, key)

    def test_the_namespace_leaf_carries_its_name_as_common_name_too(self):
        _, subject = openssl("x509", "-in", self.path("cloud.vesku.test.pem"), "-noout", "-subject")
        self.assertIn("CN = cloud.vesku.test", subject)

    def test_der_and_pem_hold_the_same_ca(self):
        _, from_pem = openssl("x509", "-in", self.path("ca.pem"), "-noout", "-fingerprint", "-sha256")
        _, from_der = openssl("x509", "-inform", "DER", "-in", self.path("ca.der"), "-noout", "-fingerprint",
                              "-sha256")
        self.assertEqual(from_pem, from_der)
        _, text = openssl("x509", "-in", self.path("ca.pem"), "-noout", "-ext", "basicConstraints")
        self.assertIn("CA:TRUE", text)


if __name__ == "__main__":
    unittest.main()
