"""The login pages: the query check, the form, registration through the service, the result redirect, knobs."""

import http.client
import ssl
import threading
import unittest
import urllib.parse

from fakekit.testing import FakeProcess

ANN, PASSWORD = "ann+x@example.test", "ann-pw"
PUBKEY = "AB" * 32
QUERY = {"appversion": "1.0.0.10964", "compid": "COMP-1", "juxostype": "2561", "juxosversion": "655360",
         "pubkey": PUBKEY, "hostname": "Ann's PC", "hostdesc": "Ann's PC"}


def query_text(**changes):
    values = dict(QUERY, **changes)
    return urllib.parse.urlencode({k: v for k, v in values.items() if v is not None})


class LoginPagesTest(unittest.TestCase):
    fake = None

    @classmethod
    def setUpClass(cls):
        cls.fake = FakeProcess("webservice")
        cls.base = urllib.parse.urlsplit(cls.fake.ready["login_url"])
        cls.foreign = urllib.parse.urlsplit(cls.fake.ready["login_foreign"])
        cls.plain = urllib.parse.urlsplit(cls.fake.ready["login_plain"])

    @classmethod
    def tearDownClass(cls):
        cls.fake.close()

    def setUp(self):
        self.fake.must("reset")
        self.fake.must("seed", accounts=[{"email": ANN, "password": PASSWORD}])

    def request(self, method, target, body=None, where=None):
        where = where or self.base
        if where.scheme == "https":
            ctx = ssl.create_default_context(cafile=self.fake.ready["ca"])
            connection = http.client.HTTPSConnection(where.hostname, where.port, context=ctx, timeout=30)
        else:
            connection = http.client.HTTPConnection(where.hostname, where.port, timeout=30)
        headers = {"Content-Type": "application/x-www-form-urlencoded"} if body is not None else {}
        connection.request(method, target, body=body, headers=headers)
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response.status, dict(response.getheaders()), data.decode("utf-8", "replace")

    def post(self, email, password, query=None):
        form = urllib.parse.urlencode({"email": email, "password": password})
        return self.request("POST", "/host/login.ashx?" + (query or query_text()), form)

    def test_ready_line_names_the_three_listeners(self):
        self.assertEqual("127.0.0.1:%d" % self.base.port, self.fake.ready["login_base"])
        self.assertEqual("127.0.0.2", self.foreign.hostname)
        self.assertEqual("http", self.plain.scheme)

    def test_ping_answers_get_and_head(self):
        self.assertEqual(200, self.request("HEAD", "/ping.html")[0])
        self.assertEqual(200, self.request("GET", "/ping.html")[0])

    def test_form_needs_the_seven_parameters(self):
        cases = [
            ({}, 200),
            ({"compid": None}, 400),
            ({"hostdesc": ""}, 400),
            ({"pubkey": "AB" * 31}, 400),
            ({"pubkey": "XY" * 32}, 400),
            ({"appversion": "1.0"}, 400),
            ({"juxostype": "two"}, 400),
        ]
        for changes, status in cases:
            with self.subTest(changes=changes):
                got, _, body = self.request("GET", "/host/login.ashx?" + query_text(**changes))
                self.assertEqual(status, got, body)
        _, _, body = self.request("GET", "/host/login.ashx?" + query_text())
        self.assertIn('name="password"', body)
        self.assertIn("#1fa37c", body)

    def test_known_account_registers_the_host_and_redirects_to_the_result(self):
        status, headers, _ = self.post(ANN, PASSWORD)
        self.assertEqual(302, status)
        location = urllib.parse.urlsplit(headers["Location"])
        self.assertEqual("/host/loginresult.aspx", location.path)
        values = urllib.parse.parse_qs(location.query)
        self.assertEqual(["0"], values["statuscode"])
        self.assertEqual([ANN], values["useremail"])
        self.assertIn("+", values["authcode"][0])
        # Written percent-encoded, so '+' stays a plus and never reads as a blank.
        self.assertIn("%2B", location.query)
        host = self.fake.must("state")["state"]["hosts"][values["hostid"][0]]
        self.assertEqual(values["authcode"][0], host["auth_code"])
        self.assertEqual("COMP-1", host["computer_id"])
        self.assertEqual(PUBKEY, host["pub_hash"])
        self.assertEqual(10964, host["build"])
        self.assertEqual(ANN.lower(), host["account"])
        self.assertEqual(200, self.request("GET", headers["Location"])[0])

    def test_refused_sign_in_gets_an_error_ticket_and_registers_nothing(self):
        status, headers, _ = self.post(ANN, "wrong")
        self.assertEqual(302, status)
        self.assertRegex(headers["Location"], r"^/errors/errorpage\.aspx\?juxerrorticket=\d+$")
        self.assertEqual({}, self.fake.must("state")["state"]["hosts"])
        self.assertEqual(200, self.request("GET", headers["Location"])[0])

    def test_post_with_a_bad_query_is_refused(self):
        status, _, _ = self.post(ANN, PASSWORD, query_text(pubkey="short"))
        self.assertEqual(400, status)
        self.assertEqual({}, self.fake.must("state")["state"]["hosts"])

    def test_redirect_knobs_leave_the_service(self):
        cases = [("redirect_foreign", "https://127.0.0.2:%d/host/login.ashx?" % self.foreign.port),
                 ("plain_http", "http://127.0.0.1:%d/host/login.ashx?" % self.plain.port)]
        for kind, prefix in cases:
            with self.subTest(kind=kind):
                self.fake.must("login_fault", clear=True)
                self.fake.must("login_fault", kind=kind)
                status, headers, _ = self.request("GET", "/host/login.ashx?" + query_text())
                self.assertEqual(302, status)
                self.assertTrue(headers["Location"].startswith(prefix), headers["Location"])
                target = urllib.parse.urlsplit(headers["Location"])
                self.assertEqual(200, self.request("GET", target.path + "?" + target.query, where=target)[0])

    def test_page_knobs_change_the_form(self):
        cases = [("iframe_foreign", {}, '<iframe src="https://127.0.0.2:'),
                 ("window_open", {}, "window.open('https://127.0.0.2:"),
                 ("auto_submit", {"email": ANN, "password": PASSWORD}, ".submit()")]
        for kind, fields, text in cases:
            with self.subTest(kind=kind):
                self.fake.must("login_fault", clear=True)
                self.fake.must("login_fault", kind=kind, **fields)
                _, _, body = self.request("GET", "/host/login.ashx?" + query_text())
                self.assertIn(text, body)
        self.assertFalse(self.fake.control("login_fault", kind="auto_submit")["ok"])
        self.assertFalse(self.fake.control("login_fault", kind="nonsense")["ok"])

    def test_forged_result_registers_nothing_and_its_page_is_missing(self):
        self.fake.must("login_fault", kind="forged_result")
        status, headers, _ = self.post(ANN, PASSWORD)
        self.assertEqual(302, status)
        self.assertIn("/host/loginresult.aspx?hostid=", headers["Location"])
        self.assertEqual(404, self.request("GET", headers["Location"])[0])
        self.assertEqual({}, self.fake.must("state")["state"]["hosts"])

    def test_held_ping_waits_for_release_and_requests_are_counted(self):
        self.fake.must("login_fault", kind="hold_ping")
        answers = []
        thread = threading.Thread(target=lambda: answers.append(self.request("HEAD", "/ping.html")[0]))
        thread.start()
        while self.fake.must("login_requests")["held"] < 1:
            pass
        self.assertEqual([], answers)
        self.assertEqual(1, self.fake.must("login_release")["released"])
        thread.join(30)
        self.assertEqual([200], answers)
        self.request("GET", "/host/login.ashx?" + query_text())
        reply = self.fake.must("login_requests", clear=True)
        self.assertEqual(1, reply["counts"]["base GET /host/login.ashx"])
        self.assertEqual({}, self.fake.must("login_requests")["counts"])


if __name__ == "__main__":
    unittest.main()
