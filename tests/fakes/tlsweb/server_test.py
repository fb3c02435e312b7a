"""The tlsweb fake seen from a standard-library client: answers, protocol limits, resumption, names."""

import os
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

from fakekit.testing import FAKES_DIR, FakeProcess, pki_dir, read_raw_response


class TlswebTest(unittest.TestCase):
    def start(self, *args):
        fake = FakeProcess("tlsweb", args=args)
        self.addCleanup(fake.close)
        return fake

    def get(self, fake, ctx=None, session=None, name="localhost"):
        """One GET on a new connection: (status line, body, the client's session, reused flag)."""
        ctx = ctx or fake.ssl_context()
        raw = socket.create_connection(("127.0.0.1", fake.port), timeout=60)
        sock = ctx.wrap_socket(raw, server_hostname=name, session=session)
        with sock:
            sock.sendall(b"GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n")
            head, body = read_raw_response(sock)
            return head.split("\r\n")[0], body.decode(), sock.session, sock.session_reused

    def test_get_is_answered_and_the_connection_ends(self):
        fake = self.start()
        status, body, _, _ = self.get(fake)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertRegex(body, r"^tlsweb GET /x connection 1 TLSv1\.3 \S+ New\n$")
        stats = fake.must("stats")
        self.assertEqual((stats["connections"], stats["requests"], stats["resumed"]), (1, 1, 0))

    def test_second_connection_resumes_on_each_version(self):
        for version in ("1.2", "1.3"):
            with self.subTest(version=version):
                fake = self.start("--min-version", version, "--max-version", version)
                ctx = fake.ssl_context()
                _, first, session, _ = self.get(fake, ctx)
                _, second, _, reused = self.get(fake, ctx, session)
                self.assertIn("TLSv%s" % version, first)
                self.assertTrue(first.endswith("New\n"))
                self.assertTrue(second.endswith("Reused\n"))
                self.assertTrue(reused)
                stats = fake.must("stats", clear=True)
                self.assertEqual((stats["connections"], stats["resumed"]), (2, 1))
                self.assertEqual([h["resumed"] for h in stats["handshakes"]], [False, True])
                self.assertEqual(fake.must("stats")["connections"], 0)

    def test_version_limits_refuse_other_clients(self):
        cases = [
            # server min, max, client max, handshake succeeds
            ("1.2", "1.2", ssl.TLSVersion.TLSv1_3, True),
            ("1.3", "1.3", ssl.TLSVersion.TLSv1_2, False),
            ("1.2", "1.3", ssl.TLSVersion.TLSv1_2, True),
        ]
        for low, high, client_max, ok in cases:
            with self.subTest(low=low, high=high, client_max=client_max):
                fake = self.start("--min-version", low, "--max-version", high)
                ctx = fake.ssl_context(maximum_version=client_max)
                if ok:
                    self.assertEqual(self.get(fake, ctx)[0], "HTTP/1.1 200 OK")
                else:
                    with self.assertRaises(ssl.SSLError):
                        self.get(fake, ctx)
                    self.assertEqual(fake.must("stats", settle_s=30)["handshake_failures"], 1)

    def test_server_name_is_recorded_only_when_sent(self):
        fake = self.start()
        ctx = fake.ssl_context()
        ctx.check_hostname = False
        self.get(fake, ctx, name="localhost")
        self.get(fake, ctx, name=None)
        names = [h["server_name"] for h in fake.must("stats")["handshakes"]]
        self.assertEqual(names, ["localhost", None])

    def test_leaf_choice_serves_that_certificate(self):
        fake = self.start("--leaf", "wronghost")
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.get(fake)

    def test_keep_alive_answers_several_requests_on_one_connection(self):
        fake = self.start("--keep-alive")
        conn = fake.connection()
        self.addCleanup(conn.close)
        for _ in range(2):
            conn.request("GET", "/k")
            self.assertEqual(conn.getresponse().read().split()[4], b"1")
        self.assertEqual(fake.must("stats")["requests"], 2)

    def test_bad_version_options_end_with_an_error_and_make_nothing(self):
        for options in (["--max-version", "1.0"], ["--min-version", "1.3", "--max-version", "1.2"]):
            with self.subTest(options=options), tempfile.TemporaryDirectory() as parent:
                state = os.path.join(parent, "state")
                result = subprocess.run([sys.executable, "-m", "tlsweb", "--ca-dir", pki_dir(), "--state", state,
                                         *options], cwd=FAKES_DIR, capture_output=True, text=True,
                                        stdin=subprocess.DEVNULL)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertFalse(os.path.exists(state))


if __name__ == "__main__":
    unittest.main()
