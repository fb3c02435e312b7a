"""The scripted proxy over the wire: forwarding, tunnels, Basic and NTLM challenges, faults, records."""

import base64
import http.server
import socket
import threading
import unittest

from fakekit.testing import FakeProcess
from proxy import ntlm


class _Origin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    seen = []

    def do_GET(self):
        _Origin.seen.append((self.path, dict(self.headers)))
        body = ("origin saw %s" % self.path).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


class ProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Origin)
        cls.origin_thread = threading.Thread(target=cls.origin.serve_forever, daemon=True)
        cls.origin_thread.start()
        cls.origin_url = "http://127.0.0.1:%d" % cls.origin.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.origin.shutdown()
        cls.origin.server_close()

    def setUp(self):
        self.fake = FakeProcess("proxy")
        self.addCleanup(self.fake.close)
        self.socks = []

    def tearDown(self):
        for sock in self.socks:
            sock.close()

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.fake.port), timeout=30)
        self.socks.append(sock)
        return sock

    def exchange(self, sock, request, extra=()):
        """Sends one request head; returns (status, {lower name: value}, body)."""
        lines = [request, "Host: x"] + ["%s: %s" % pair for pair in extra]
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        return read_answer(sock)

    def test_ready_line_names_a_plain_http_url(self):
        self.assertEqual(self.fake.ready["url"], "http://127.0.0.1:%d" % self.fake.port)

    def test_absolute_form_get_is_forwarded_and_recorded(self):
        sock = self.connect()
        status, _, body = self.exchange(sock, "GET %s/a?b=1 HTTP/1.1" % self.origin_url,
                                        [("Proxy-Connection", "keep-alive"), ("X-Mine", "1")])
        self.assertEqual((status, body), (200, b"origin saw /a?b=1"))
        path, headers = _Origin.seen[-1]
        self.assertEqual(headers.get("X-Mine"), "1")
        self.assertNotIn("Proxy-Connection", headers)
        # The connection stays for a second request.
        status, _, _ = self.exchange(sock, "GET %s/c HTTP/1.1" % self.origin_url)
        self.assertEqual(status, 200)
        reply = self.fake.must("requests")
        first = reply["requests"][0]
        self.assertEqual((first["method"], first["target"]), ("GET", self.origin_url + "/a?b=1"))
        self.assertIn(["Proxy-Connection", "keep-alive"], first["headers"])
        self.assertEqual(reply["counts"]["forwarded"], 2)
        self.assertEqual(self.fake.must("requests", clear=True)["requests"][1]["connection"], first["connection"])
        self.assertEqual(self.fake.must("requests")["requests"], [])

    def test_connect_relays_both_ways(self):
        sock = self.connect()
        authority = self.origin_url[len("http://"):]
        sock.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (authority, authority)).encode())
        status, _, _ = read_answer(sock, no_body=True)
        self.assertEqual(status, 200)
        status, _, body = self.exchange(sock, "GET /inside HTTP/1.1")
        self.assertEqual((status, body), (200, b"origin saw /inside"))
        self.assertEqual(self.fake.must("stats")["counts"]["tunnels"], 1)

    def test_basic_challenge_rejects_then_accepts(self):
        self.fake.must("configure", auth=["basic"], users={"ann": "s3cret"})
        sock = self.connect()
        target = "GET %s/ HTTP/1.1" % self.origin_url
        status, headers, _ = self.exchange(sock, target)
        self.assertEqual(status, 407)
        self.assertEqual(headers["proxy-authenticate"], 'Basic realm="vesku-proxy"')
        self.assertEqual(self.exchange(sock, target, [("Proxy-Authorization", basic("ann", "wrong"))])[0], 407)
        self.assertEqual(self.exchange(sock, target, [("Proxy-Authorization", basic("ann", "s3cret"))])[0], 200)
        reply = self.fake.must("requests")
        self.assertEqual(reply["counts"]["credential_rounds"], 2)
        self.assertEqual(reply["counts"]["rejected"], 1)
        self.assertEqual([r.get("auth", {}).get("accepted") for r in reply["requests"]], [None, False, True])

    def ntlm_round(self, sock, user, domain, password, target):
        negotiate = base64.b64encode(b"NTLMSSP\0\1\0\0\0" + b"\0" * 20).decode()
        status, headers, _ = self.exchange(sock, target, [("Proxy-Authorization", "NTLM " + negotiate)])
        self.assertEqual(status, 407)
        scheme, _, token = headers["proxy-authenticate"].partition(" ")
        self.assertEqual(scheme, "NTLM")
        challenge = base64.b64decode(token)
        message = ntlm.authenticate_message(user, domain, password, challenge, b"\x11" * 8)
        return self.exchange(sock, target, [("Proxy-Authorization", "NTLM " + base64.b64encode(message).decode())])

    def test_ntlm_exchange_checks_the_response(self):
        self.fake.must("configure", auth=["basic", "ntlm"], users={"Bob": "pw"})
        target = "GET %s/n HTTP/1.1" % self.origin_url
        sock = self.connect()
        status, _, _ = self.exchange(sock, target)
        self.assertEqual(status, 407)
        offered = [r["headers"] for r in self.fake.must("requests")["requests"]]
        self.assertEqual(len(offered), 1)
        self.assertEqual(self.ntlm_round(sock, "Bob", "CORP", "wrong", target)[0], 407)
        self.assertEqual(self.ntlm_round(sock, "Bob", "CORP", "pw", target)[0], 200)
        # The authenticated connection serves further requests without another exchange.
        self.assertEqual(self.exchange(sock, target)[0], 200)
        records = self.fake.must("requests")["requests"]
        outcomes = [r["auth"] for r in records if "auth" in r and "accepted" in r["auth"]]
        self.assertEqual([o["accepted"] for o in outcomes], [False, True])
        self.assertEqual((outcomes[1]["user"], outcomes[1]["domain"]), ("Bob", "CORP"))
        self.assertIn("proof", outcomes[0]["why"])

    def test_ntlm_authenticate_without_a_challenge_is_refused(self):
        self.fake.must("configure", auth=["ntlm"], users={"u": "p"})
        message = ntlm.authenticate_message("u", "", "p", ntlm.challenge_message(b"\0" * 8, b""), b"\0" * 8)
        status, _, _ = self.exchange(self.connect(), "GET %s/ HTTP/1.1" % self.origin_url,
                                     [("Proxy-Authorization", "NTLM " + base64.b64encode(message).decode())])
        self.assertEqual(status, 407)

    def test_faults(self):
        target = "GET %s/ HTTP/1.1" % self.origin_url
        right = [("Proxy-Authorization", basic("ann", "pw"))]
        self.fake.must("configure", auth=["basic", "ntlm"], users={"ann": "pw"})

        self.fake.must("fault", kind="endless_407")
        sock = self.connect()
        for _ in range(4):
            self.assertEqual(self.exchange(sock, target, right)[0], 407)
        self.assertEqual(self.fake.must("stats")["counts"]["endless_407"], 4)

        self.fake.must("fault", kind="oversized_token", size=9000)
        negotiate = base64.b64encode(b"NTLMSSP\0\1\0\0\0" + b"\0" * 20).decode()
        status, headers, _ = self.exchange(self.connect(), target, [("Proxy-Authorization", "NTLM " + negotiate)])
        self.assertEqual(status, 407)
        self.assertEqual(len(base64.b64decode(headers["proxy-authenticate"][5:])), 9000)

        self.fake.must("fault", kind="close_before_answer")
        sock = self.connect()
        sock.sendall(("%s\r\nHost: x\r\n\r\n" % target).encode())
        self.assertEqual(sock.recv(100), b"")

        for code in (403, 502):
            self.fake.must("fault", kind="connect_status", status=code)
            sock = self.connect()
            authority = self.origin_url[len("http://"):]
            sock.sendall(("CONNECT %s HTTP/1.1\r\nProxy-Authorization: %s\r\n\r\n" % (authority, right[0][1])).encode())
            self.assertEqual(read_answer(sock)[0], code)
            self.assertEqual(sock.recv(100), b"", "the refused tunnel's connection ends")

        self.fake.must("fault", clear=True)
        self.assertEqual(self.exchange(self.connect(), target, right)[0], 200)

    def test_origin_form_is_answered_by_the_proxy_itself_and_endless_401(self):
        sock = self.connect()
        status, _, body = self.exchange(sock, "GET /here HTTP/1.1")
        self.assertEqual((status, body), (200, b"origin /here\n"))
        self.fake.must("fault", kind="endless_401")
        status, headers, _ = self.exchange(sock, "GET /here HTTP/1.1", [("Authorization", basic("a", "b"))])
        self.assertEqual((status, headers["www-authenticate"]), (401, 'Basic realm="vesku-proxy"'))

    def test_bad_control_requests_are_answered_with_errors(self):
        for cmd, fields in (("fault", {"kind": "nonsense"}), ("configure", {"auth": ["digest"]}),
                            ("fault", {"kind": "connect_status", "status": 200})):
            reply = self.fake.control(cmd, **fields)
            self.assertFalse(reply["ok"], (cmd, fields))


def read_answer(sock, no_body=False):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(1)
        if not piece:
            raise AssertionError("connection ended inside a head: %r" % data)
        data += piece
    head = data.decode("latin-1").split("\r\n")
    status = int(head[0].split(" ")[1])
    headers = {}
    for line in head[1:]:
        if line:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
    body = b""
    length = 0 if no_body else int(headers.get("content-length", "0"))
    while len(body) < length:
        piece = sock.recv(length - len(body))
        if not piece:
            break
        body += piece
    return status, headers, body


if __name__ == "__main__":
    unittest.main()
