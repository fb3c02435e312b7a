"""The fault knobs: each one's effect on the wire, and how knobs pick their requests."""

import http.client
import json
import threading
import unittest

from fakekit.testing import read_raw_response
from webservice.testcase import ANN, BODY, HOST_PATH, SHARE, ServiceTest, tx

LOGIN = HOST_PATH + "LoginUserV3"
LOGIN_BODY = {"Email": ANN, "Password": "ann-pw", "Subscribe": False}


def raw_request(target, body=b"", extra=""):
    return ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n%s\r\n" % (
        target, len(body), extra)).encode() + body


class FaultTest(ServiceTest):
    def login(self, conn=None):
        status, value, raw = self.request("POST", LOGIN, LOGIN_BODY, {}, conn=conn)
        return status, raw

    def fault(self, kind, path="LoginUserV3", **fields):
        self.fake.must("fault", kind=kind, path=path, **fields)

    def raw_exchange(self, data):
        sock = self.fake.raw()
        try:
            sock.sendall(data)
            return read_raw_response(sock)
        finally:
            sock.close()

    def in_thread(self, fn):
        """Runs fn on a thread; join() gives its result (or raises what it raised)."""
        out = {}

        def run():
            try:
                out["value"] = fn()
            except Exception as e:  # handed to the test thread
                out["error"] = e
        thread = threading.Thread(target=run)
        thread.start()

        def join():
            thread.join(60)
            if "error" in out:
                raise out["error"]
            return out["value"]
        return join

    def test_answers_replace_the_method(self):
        cases = [
            ("500 without envelope", {"status": 500}, 500, b""),
            ("400 with envelope", {"code": 1027, "data": "full"}, 400, b'{"Data":["full"],"StatusCode":1027}'),
            ("any status with envelope", {"status": 503, "code": 7}, 503, b'{"Data":[""],"StatusCode":7}'),
            ("raw body", {"status": 200, "body": "[{}]"}, 200, b"[{}]"),
        ]
        for label, fields, status, body in cases:
            with self.subTest(label):
                self.fault("answer", **fields)
                self.assertEqual(self.login(), (status, body))
        self.assertEqual(self.login(), (200, b"{}"), "the knob covered one request only")

    def test_unauthorized_and_not_found(self):
        self.fault("unauthorized")
        self.conn.request("POST", LOGIN, body=b"null\n")
        response = self.conn.getresponse()
        self.assertEqual((response.status, response.getheader("WWW-Authenticate")), (401, 'Basic realm="vesku"'))
        response.read()
        self.fault("not_found")
        head, body = self.raw_exchange(raw_request(LOGIN, b"null\n", "Connection: close\r\n"))
        self.assertTrue(head.startswith("HTTP/1.1 404 Not Found\r\n"), head)
        self.assertIn("\r\nContent-Length: 0", head)
        self.assertEqual(body, b"")

    def test_redirect_answers_its_location_once(self):
        self.fault("redirect", location="https://127.0.0.1/elsewhere/LoginUserV3", body="<p>moved</p>")
        self.conn.request("POST", LOGIN, body=b'{"Email":"ann@example.test","Password":"ann-pw","Subscribe":false}')
        response = self.conn.getresponse()
        self.assertEqual((response.status, response.getheader("Location"), response.getheader("Content-Type")),
                         (302, "https://127.0.0.1/elsewhere/LoginUserV3", "text/html; charset=utf-8"))
        self.assertEqual(response.read(), b"<p>moved</p>")
        self.fault("redirect", location="/x", status=307)
        self.assertEqual(self.login()[0], 307)
        self.assertEqual(self.login(), (200, b"{}"))

    def test_raw_answer_with_its_own_content_type(self):
        self.fault("answer", status=400, body="<html>proxy</html>", content_type="text/html")
        self.conn.request("POST", LOGIN, body=b"null\n")
        response = self.conn.getresponse()
        self.assertEqual((response.status, response.getheader("Content-Type"), response.read()),
                         (400, "text/html", b"<html>proxy</html>"))

    def test_count_and_path_tail_pick_the_requests(self):
        self.fault("answer", count=2, status=500)
        self.fault("answer", path="NoSuchMethod", count=-1, status=502)
        self.assertEqual([self.login()[0] for _ in range(3)], [500, 500, 200])
        self.assertEqual(self.ok("LogoutUserV3"), {})
        self.assertEqual(self.fake.control("fault", kind="explode")["ok"], False)
        self.fake.must("fault", clear=True)
        self.assertEqual(self.login()[0], 200)

    def test_hold_until_release(self):
        self.fault("hold")
        conn = self.fake.connection()
        self.addCleanup(conn.close)
        join = self.in_thread(lambda: self.login(conn))
        self.fake.must("wait", **{"for": "held", "count": 1})
        logged = self.fake.must("requests")["requests"][-1]
        self.assertEqual(json.loads(logged["body"]), LOGIN_BODY, "the request was read before the hold")
        self.assertEqual(self.fake.must("release", path="NoSuchMethod")["released"], 0)
        self.assertEqual(self.fake.must("release")["released"], 1)
        self.assertEqual(join(), (200, b"{}"))

    def test_hold_part_way_through_a_download(self):
        self.fake.must("seed", id_bases={"transaction": 1})
        self.sync("A", [tx(1, "a.txt")])
        self.assertEqual(self.upload("A", 1)[0], 200)
        self.fault("hold", path="DownloadFileV3.aspx", out_bytes=10)
        sock = self.fake.raw()
        sock.sendall(("GET /DownloadFileV3.aspx?TransactionId=1&NetworkId=%d&NetworkDBId=0&ShardDBId=0 HTTP/1.1"
                      "\r\nConnection: close\r\n%s\r\n" % (SHARE, "".join(
                          "%s: %s\r\n" % kv for kv in self.headers("B", [SHARE]).items()))).encode())
        head, first = read_raw_response_until_body(sock, 10)
        self.fake.must("wait", **{"for": "held", "count": 1})
        self.assertEqual(first, BODY[:10], "no byte passes the hold")
        self.fake.must("release")
        rest = b"".join(iter(lambda: sock.recv(4096), b""))
        sock.close()
        self.assertIn("\r\nContent-Length: %d" % len(BODY), head)
        self.assertEqual(first + rest, BODY)

    def test_cuts(self):
        cases = [
            ("before answering", {}, http.client.RemoteDisconnected),
            ("after N answer bytes", {"out_bytes": 1}, http.client.IncompleteRead),
            ("content length longer than the body", {"kind": "short_length"}, http.client.IncompleteRead),
            ("chunk size not hex", {"kind": "bad_chunk"}, http.client.HTTPException),
            ("chunk longer than sent", {"kind": "bad_chunk", "mode": "overlong"}, http.client.HTTPException),
            ("chunk without CR LF", {"kind": "bad_chunk", "mode": "no_crlf"}, http.client.HTTPException),
        ]
        for label, fields, error in cases:
            with self.subTest(label):
                self.fake.must("fault", **dict({"kind": "close", "path": "LoginUserV3"}, **fields))
                conn = self.fake.connection()
                with self.assertRaises(error):
                    self.login(conn)
                conn.close()
        self.assertEqual(self.login()[0], 200)

    def test_a_cut_inside_an_upload_stores_nothing(self):
        self.fault("close", path="UploadFileV3.aspx", in_bytes=10)
        head, body = self.raw_exchange(raw_request("/UploadFileV3.aspx?TransactionId=1", b"x" * 100))
        self.assertEqual((head, body), ("", b""))
        self.assertEqual(self.fake.must("requests")["requests"][-1]["status"], None)

    def test_hold_inside_a_request_body(self):
        self.fault("hold", path="LoginUserV3", in_bytes=4)
        body = json.dumps(LOGIN_BODY).encode()
        join = self.in_thread(lambda: self.raw_exchange(raw_request(LOGIN, body, "Connection: close\r\n")))
        self.fake.must("wait", **{"for": "held", "count": 1})
        self.assertIsNone(self.fake.must("requests")["requests"][-1]["status"])
        self.fake.must("release")
        head, answer = join()
        self.assertTrue(head.startswith("HTTP/1.1 200 OK"), head)
        self.assertEqual(answer, b"{}")

    def test_chunked_answer(self):
        self.fault("chunked", chunk_size=1)
        head, body = self.raw_exchange(raw_request(LOGIN, json.dumps(LOGIN_BODY).encode(), "Connection: close\r\n"))
        self.assertIn("\r\nTransfer-Encoding: chunked", head)
        self.assertNotIn("Content-Length", head)
        self.assertEqual(body, b"1\r\n{\r\n1\r\n}\r\n0\r\n\r\n")

    def test_chunked_answer_with_a_short_first_chunk(self):
        self.fault("chunked", chunk_size=4, first_chunk=1)
        head, body = self.raw_exchange(raw_request(LOGIN, json.dumps(LOGIN_BODY).encode(), "Connection: close\r\n"))
        self.assertIn("\r\nTransfer-Encoding: chunked", head)
        self.assertEqual(body, b"1\r\n{\r\n1\r\n}\r\n0\r\n\r\n")
        self.fault("chunked", chunk_size=4, first_chunk=3)
        head, body = self.raw_exchange(raw_request(LOGIN, json.dumps(LOGIN_BODY).encode(), "Connection: close\r\n"))
        self.assertEqual(body, b"2\r\n{}\r\n0\r\n\r\n", "a body shorter than the first chunk is one chunk")
        self.assertFalse(self.fake.control("fault", kind="chunked", first_chunk=0)["ok"])

    def test_early_answer_comes_before_the_body_is_read(self):
        self.fault("early_answer", path="UploadFileV3.aspx", code=1027, data="full")
        sock = self.fake.raw()
        sock.sendall(b"POST /UploadFileV3.aspx HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n")
        head, body = read_raw_response_until_body(sock, len(b'{"Data":["full"],"StatusCode":1027}'))
        sock.close()
        self.assertTrue(head.startswith("HTTP/1.1 400 Bad Request\r\n"), head)
        self.assertIn("\r\nConnection: close", head)
        self.assertEqual(json.loads(body), {"Data": ["full"], "StatusCode": 1027})

    def test_delay_still_answers(self):
        self.fault("delay", ms=1)
        self.assertEqual(self.login(), (200, b"{}"))


def read_raw_response_until_body(sock, size):
    data = b""
    while b"\r\n\r\n" not in data or len(data.partition(b"\r\n\r\n")[2]) < size:
        piece = sock.recv(4096)
        if not piece:
            break
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


if __name__ == "__main__":
    unittest.main()
