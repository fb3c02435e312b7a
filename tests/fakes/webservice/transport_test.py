"""The wire: TLS, keep-alive, framing, routing, the request log, the control channel, restart."""

import json
import os
import ssl
import unittest
import warnings

from fakekit.testing import FakeProcess, read_raw_response
from webservice.testcase import ANN, HOST_PATH, HOSTS, SEED, ServiceTest

LOGIN_BODY = json.dumps({"Email": ANN, "Password": "ann-pw", "Subscribe": False}).encode()


def login_request(target=HOST_PATH + "LoginUserV3", extra="", body=LOGIN_BODY):
    return ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n%s\r\n" % (
        target, len(body), extra)).encode() + body


class TransportTest(ServiceTest):
    def exchange(self, data, ctx=None):
        sock = self.fake.raw(ctx)
        try:
            sock.sendall(data)
            return read_raw_response(sock)
        finally:
            sock.close()

    def test_answer_head_is_spelled_exactly(self):
        head, body = self.exchange(login_request(extra="Connection: close\r\n"))
        lines = head.split("\r\n")
        self.assertEqual(lines[0], "HTTP/1.1 200 OK")
        self.assertIn("Content-Length: 2", lines)
        self.assertIn("Connection: close", lines)
        self.assertLessEqual(len(lines), 49)
        self.assertEqual(body, b"{}")

    def test_keep_alive_reuses_one_connection(self):
        for _ in range(3):
            self.ok("LogoutUserV3")
        other = self.fake.connection()
        self.request("POST", HOST_PATH + "LogoutUserV3", None, self.headers(), conn=other)
        other.close()
        logged = self.fake.must("requests")["requests"]
        self.assertEqual([r["connection"] for r in logged], [logged[0]["connection"]] * 3 + [logged[3]["connection"]])
        self.assertNotEqual(logged[0]["connection"], logged[3]["connection"])
        self.assertEqual(self.fake.must("stats")["connections"], 2)

    def test_routing_uses_the_path_tail_only(self):
        cases = [
            ("/api/ws/hostservice.svc/HostServiceV3/LoginUserV3", 200),
            ("/prefix/base/api/ws/hostservice.svc/HostServiceV3/LoginUserV3", 200),
            ("//api/ws/hostservice.svc/HostServiceV3/LoginUserV3", 200),
            ("/hostservice.svc/HostServiceV3/LoginUserV3?x=1", 200),
            ("https://elsewhere.invalid:1/api/ws/hostservice.svc/HostServiceV3/LoginUserV3", 200),
            ("/api/ws/hostservice.svc/HostServiceV3/NoSuchV3", 404),
            ("/api/ws/hostservice.svcHostServiceV3/LoginUserV3", 404),
            ("/api/ws/ReportService.svc/ReportServiceV3/LoginUserV3", 404),
            ("/", 404),
        ]
        for target, status in cases:
            with self.subTest(target):
                head, body = self.exchange(login_request(target, "Host: wrong.invalid\r\nConnection: close\r\n"))
                self.assertTrue(head.startswith("HTTP/1.1 %d " % status), head)
                if status == 404:
                    self.assertIn("\r\nContent-Length: 0", head)
                    self.assertEqual(body, b"")
        get = "GET %sLoginUserV3 HTTP/1.1\r\nConnection: close\r\n\r\n" % HOST_PATH
        self.assertTrue(self.exchange(get.encode())[0].startswith("HTTP/1.1 405 "))

    def test_request_bodies_by_length_or_any_chunking(self):
        def chunked(sizes, ext=""):
            out, at = b"", 0
            for size in sizes:
                out += b"%s%s\r\n%s\r\n" % (size.encode(), ext.encode(), LOGIN_BODY[at:at + int(size, 16)])
                at += int(size, 16)
            return out + b"0\r\n\r\n"
        whole = "%x" % len(LOGIN_BODY)
        cases = [("one chunk", [whole], ""), ("byte by byte", ["1"] * len(LOGIN_BODY), ""),
                 ("leading zeros and upper case", ["000A", "%X" % (len(LOGIN_BODY) - 10)], ""),
                 ("extensions", [whole], ";name=value")]
        for label, sizes, ext in cases:
            with self.subTest(label):
                self.fake.must("requests", clear=True)
                head, body = self.exchange(
                    ("POST %sLoginUserV3 HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                     % HOST_PATH).encode() + chunked(sizes, ext))
                self.assertEqual((head.split("\r\n")[0], body), ("HTTP/1.1 200 OK", b"{}"))
                logged = self.fake.must("requests")["requests"][0]
                self.assertEqual(logged["chunk_sizes"], [s + ext for s in sizes] + ["0"])
                self.assertEqual(logged["body"], LOGIN_BODY.decode())

    def test_unreadable_requests_are_answered_400_and_closed(self):
        cases = [
            ("bad chunk size", b"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
            ("chunk without CR LF", b"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY0\r\n\r\n"),
            ("bad length", b"POST /x HTTP/1.1\r\nContent-Length: -4\r\n\r\n"),
            ("two lengths", b"POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"),
            ("header without colon", b"POST /x HTTP/1.1\r\nNoColon\r\n\r\n"),
            ("request line", b"POST /x\r\n\r\n"),
        ]
        for label, data in cases:
            with self.subTest(label):
                head, _ = self.exchange(data)
                self.assertTrue(head.startswith("HTTP/1.1 400 Bad Request\r\n"), head)
                self.assertIn("\r\nConnection: close", head)
        head, _ = self.exchange(b"POST /x HTTP/1.1\r\n" + b"X-A: 1\r\n" * 101 + b"\r\n")
        self.assertTrue(head.startswith("HTTP/1.1 431 "), head)

    def test_expect_continue_is_answered(self):
        sock = self.fake.raw()
        sock.sendall(login_request(extra="Expect: 100-continue\r\nConnection: close\r\n", body=b""))
        self.assertEqual(sock.recv(100), b"HTTP/1.1 100 Continue\r\n\r\n")
        sock.close()

    def test_request_log_keeps_headers_in_arrival_order(self):
        self.fake.must("requests", clear=True)
        self.ok("LogoutUserV3", None, shares=())
        logged = self.fake.must("requests")["requests"][0]
        names = [name for name, _ in logged["headers"]]
        sent = list(self.headers())
        self.assertEqual([n for n in names if n.startswith("X-Sync-")], sent)
        self.assertEqual(dict(logged["headers"])["X-Sync-NetworkIds"], "")
        self.assertEqual((logged["method"], logged["target"], logged["body"], logged["status"]),
                         ("POST", HOST_PATH + "LogoutUserV3", "null\n", 200))

    def test_tls(self):
        plain = self.fake.ssl_context(maximum_version=ssl.TLSVersion.TLSv1_2)
        self.assertEqual(self.exchange(login_request(extra="Connection: close\r\n"), plain)[1], b"{}")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # the point is to offer old versions
            old = self.fake.ssl_context(minimum_version=ssl.TLSVersion.TLSv1,
                                        maximum_version=ssl.TLSVersion.TLSv1_1)
        old.set_ciphers("ALL:@SECLEVEL=0")
        with self.assertRaises((ssl.SSLError, OSError)):
            self.exchange(login_request(), old)

    def test_sessions_resume(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version.name):
                self.fake.must("reset")
                ctx = self.fake.ssl_context(maximum_version=version)
                first = self.fake.raw(ctx)
                first.sendall(login_request())
                first.recv(4096)  # a TLS 1.3 ticket arrives with the first answer
                second = self.fake.raw(ctx, session=first.session)
                self.assertTrue(second.session_reused)
                first.close()
                second.close()
                self.fake.must("wait", **{"for": "connections", "count": 2})
                self.assertEqual(self.fake.must("stats")["resumed"], 1)

    def test_idle_connections_can_be_closed(self):
        self.ok("LogoutUserV3")
        self.assertGreaterEqual(self.fake.must("close_idle")["closed"], 1)
        self.assertEqual(self.conn.sock.recv(1), b"", "the fake ended the kept-alive connection")


class ControlTest(unittest.TestCase):
    def test_ready_line_control_replies_and_exit_at_end_of_input(self):
        fake = FakeProcess("webservice")
        try:
            self.assertEqual(sorted(fake.ready), ["ca", "login_base", "login_foreign", "login_plain", "login_url", "pid",
                                              "port", "state", "updates", "url"])
            self.assertEqual(fake.ready["url"], "https://127.0.0.1:%d" % fake.port)
            self.assertTrue(os.path.isfile(fake.ready["ca"]))
            self.assertEqual(fake.control("nonsense", id=5), {"ok": False, "error": "unknown cmd 'nonsense'", "id": 5})
            self.assertFalse(fake.control("seed", hosts=[{"id": 0, "auth_code": "x", "account": ANN}])["ok"])
            self.assertFalse(fake.control("wait", **{"for": "held", "count": 1, "timeout_ms": 1})["ok"])
            fake.proc.stdin.write("not json\n")
            fake.proc.stdin.flush()
            self.assertFalse(json.loads(fake.proc.stdout.readline())["ok"])
        finally:
            self.assertEqual(fake.close(), 0)

    def test_started_without_a_pki_it_makes_one_in_its_state_folder(self):
        fake = FakeProcess("webservice", ca_dir=None)
        try:
            self.assertEqual(fake.ready["ca"], os.path.join(fake.state, "pki", "ca.pem"))
            conn = fake.connection()
            conn.request("POST", HOST_PATH + "LogoutUserV3", body=b"null\n")
            self.assertEqual(conn.getresponse().status, 400)
            conn.close()
        finally:
            fake.close()

    def test_state_survives_a_restart_in_the_same_folder(self):
        first = FakeProcess("webservice")
        try:
            first.must("seed", **SEED)
            conn = first.connection()
            conn.request("POST", HOST_PATH + "RegisterUserV3", body=json.dumps(
                {"Email": "new@example.test", "Password": "pw", "Subscribe": False}).encode())
            self.assertEqual(conn.getresponse().status, 200)
            conn.close()
        finally:
            first.owns_state = False
            first.close()
        second = FakeProcess("webservice", state=first.state)
        second.owns_state = True
        try:
            accounts = second.must("state")["state"]["accounts"]
            self.assertIn("new@example.test", accounts)
            self.assertEqual(second.must("state")["state"]["hosts"][str(HOSTS["A"]["id"])]["auth_code"], "AUTH-A")
        finally:
            second.close()

    def test_an_ephemeral_fake_keeps_nothing_in_its_folder(self):
        fake = FakeProcess("webservice", args=("--ephemeral",))
        try:
            fake.must("seed", **SEED)
            self.assertIn(ANN, fake.must("state")["state"]["accounts"])
            self.assertFalse(os.path.exists(os.path.join(fake.state, "state.json")))
            self.assertFalse(os.path.exists(os.path.join(fake.state, "journal.jsonl")))
        finally:
            fake.close()


if __name__ == "__main__":
    unittest.main()
