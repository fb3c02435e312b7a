"""The service gone for a while: an outage of the web service and its gateway, a restart on the same ports."""

import json
import socket
import ssl
import time
import unittest

from fakekit.testing import FakeProcess
from gateway.gateway_test import Client, login_text
from webservice.testcase import HOST_PATH, HOSTS, SEED, ServiceTest

DEADLINE = 60  # seconds; generous, the waits below poll


def web_request(fake):
    """One request on a fresh connection: the HTTP status, or the error that ended the attempt."""
    conn = fake.connection()
    try:
        conn.request("POST", HOST_PATH + "LogoutUserV3", body=b"null\n",
                     headers={"X-Sync-ClientId": str(HOSTS["A"]["id"]), "X-Sync-AuthCode": "AUTH-A"})
        return conn.getresponse().status
    except (OSError, ssl.SSLError) as e:
        return type(e).__name__
    finally:
        conn.close()


def gateway_login(fake, host="A"):
    """A login on a fresh gateway connection: the first answer, or the error that ended the attempt."""
    try:
        c = Client(fake)
    except (OSError, ssl.SSLError) as e:
        return type(e).__name__
    try:
        c.send(login_text(HOSTS[host]["id"], HOSTS[host]["auth_code"]))
        return c.message()
    except (OSError, ssl.SSLError) as e:
        return type(e).__name__
    finally:
        c.close()


def poll(check, what):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class OutageTest(ServiceTest):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeProcess("webservice", args=["--gateway"])

    def test_an_outage_cuts_and_refuses_both_services_until_ended(self):
        self.assertEqual(self.ok("LogoutUserV3"), {})
        logged_in = Client(self.fake)
        self.addCleanup(logged_in.close)
        logged_in.send(login_text(HOSTS["A"]["id"], "AUTH-A"))
        self.assertTrue(logged_in.message().startswith(b"AUTH_RESPONSE\nRESULT:0\n"))

        self.fake.must("outage", ms=600000)
        self.assertIsNone(logged_in.message(), "the gateway login is cut")
        with self.assertRaises((OSError, ssl.SSLError, ConnectionError)):
            self.ok("LogoutUserV3")  # the kept-alive connection is gone, and so is the service
        for _ in range(3):
            self.assertIsInstance(web_request(self.fake), str)
            self.assertIsInstance(gateway_login(self.fake), str)
        self.assertGreaterEqual(self.fake.must("stats")["refused"], 3)
        self.assertEqual(self.fake.must("gateway_log")["counters"]["refused"], 3)
        self.assertEqual(self.fake.must("stats")["requests"], 1, "no refused attempt reached a request")

        self.fake.must("outage", ms=0)
        self.assertEqual(web_request(self.fake), 200)
        self.assertTrue(gateway_login(self.fake).startswith(b"AUTH_RESPONSE\nRESULT:0\n"))

    def test_an_outage_ends_by_itself_after_its_period(self):
        self.fake.must("outage", ms=3000)
        attempts = []

        def answered():
            attempts.append(web_request(self.fake))
            return attempts[-1] == 200

        poll(answered, "the web service to answer again")
        self.assertIsInstance(attempts[0], str, "refused while the period lasted")
        self.assertTrue(poll(lambda: isinstance(gateway_login(self.fake), bytes), "the gateway to answer again"))

    def test_reset_ends_an_outage(self):
        self.fake.must("outage", ms=600000)
        self.assertIsInstance(web_request(self.fake), str)
        self.fake.must("reset")
        self.fake.must("seed", **SEED)
        self.assertEqual(web_request(self.fake), 200)
        self.assertTrue(gateway_login(self.fake).startswith(b"AUTH_RESPONSE\nRESULT:0\n"))
        self.assertEqual(self.fake.must("stats")["refused"], 0)

    def test_an_outage_needs_a_period(self):
        for fields in ({}, {"ms": -1}, {"ms": "10"}, {"ms": True}):
            with self.subTest(**fields):
                self.assertFalse(self.fake.control("outage", **fields)["ok"])


class RestartTest(unittest.TestCase):
    def test_a_restart_on_the_same_ports_and_state_serves_where_the_first_did(self):
        first = FakeProcess("webservice", args=["--gateway"])
        ports = [first.port, first.ready["gateway_port"]]
        try:
            first.must("seed", **SEED)
            self.assertTrue(gateway_login(first).startswith(b"AUTH_RESPONSE\nRESULT:0\n"))
            db_id = first.must("state")["state"]["hosts"][str(HOSTS["A"]["id"])]["db_id"]
        finally:
            first.owns_state = False
            first.close()
        second = FakeProcess("webservice", state=first.state,
                             args=["--gateway", "--port", str(ports[0]), "--gateway-port", str(ports[1])])
        second.owns_state = True
        try:
            self.assertEqual([second.port, second.ready["gateway_port"]], ports)
            self.assertEqual(web_request(second), 200, "the host's credentials were kept")
            answer = gateway_login(second)
            self.assertIn(b"DBID:%d\n" % db_id, answer)
        finally:
            second.close()


if __name__ == "__main__":
    unittest.main()
