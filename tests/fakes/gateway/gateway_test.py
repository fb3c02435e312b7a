"""The fake gateway and central database, driven over TLS as the client drives them."""

import http.client
import socket
import ssl
import unittest

from fakekit.testing import FakeProcess
from webservice import testcase
from webservice.testcase import ANN, BOB, BOB_SHARE, HOSTS, HS_SHARE, SHARE

from . import protocol


def login_text(client_id, auth_code=None, db_id=0):
    key = "AUTHCODE:%s" % auth_code if auth_code is not None else "DBID:%d" % db_id
    return ("CTYPROTO CTRL\nAUTH_REQUEST\nVERSION:1\nSERVICE:SYNC\nCLIENTID:%d\n%s\nCOMPUTERID:PC\nBUILDNUM:10964\n\n"
            % (client_id, key)).encode()


def call_text(procedure, call_id, *values):
    lines = ["DBCALL:" + procedure, "-ID:%d" % call_id, "-PARAMS:" + str(len(values)).ljust(5)]
    return ("\n".join(lines + ["--%s" % v for v in values]) + "\n\n").encode()


class Client:
    """One control connection to the fake gateway."""

    def __init__(self, fake):
        ctx = ssl.create_default_context(cafile=fake.ready["ca"])
        sock = socket.create_connection(("127.0.0.1", fake.ready["gateway_port"]), timeout=30)
        self.sock = ctx.wrap_socket(sock, server_hostname="localhost")
        self.buffer = bytearray()
        self.pending = []

    def send(self, data):
        self.sock.sendall(data)

    def message(self):
        while not self.pending:
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buffer += data
            self.pending += protocol.split(self.buffer)
        return self.pending.pop(0)

    def close(self):
        self.sock.close()


class GatewayTest(testcase.ServiceTest):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeProcess("webservice", args=["--gateway"])

    def client(self, host="A", auth=True, db_id=0):
        c = Client(self.fake)
        self.addCleanup(c.close)
        h = HOSTS[host]
        c.send(login_text(h["id"], h["auth_code"] if auth else None, db_id))
        return c

    def logged_in(self, host="A"):
        c = self.client(host)
        answer = c.message()
        self.assertTrue(answer.startswith(b"AUTH_RESPONSE\nRESULT:0\n"), answer)
        return c

    def list_call(self, c, procedure, version, call_id=1):
        c.send(call_text(procedure, call_id, version))
        answer = c.message()
        lines = answer.decode("latin-1").split("\n")
        self.assertEqual(lines[:3], ["DBRESULT", "-ID:%d" % call_id, "-RETVAL:0"])
        self.assertEqual(lines[3], "-OUTPARAMS:1")
        new_version = int(lines[4][2:])
        _, columns, count = (int(x) for x in lines[5][len("-RESULTSET:"):].split(","))
        values = [v[2:] for v in lines[6:6 + columns * count]]
        rows = [values[i:i + columns] for i in range(0, len(values), columns)]
        return new_version, rows

    def test_neighbour_lists_name_the_online_members_of_joined_shares(self):
        for host in ("A", "B"):
            self.ok("NetworkJoinV3", {"Network": testcase.net(SHARE)}, host=host)
        a, b = self.logged_in("A"), self.logged_in("B")
        self.logged_in("C")  # another account's host, in no share of A's
        db_b = self.state()["hosts"][str(HOSTS["B"]["id"])]["db_id"]
        a.send(b"NEIGHBORS_REQUEST\n\n")
        self.assertEqual(a.message(), b"NEIGHBORS_RESPONSE\nRESULT:0\nCLIENTLIST:%d,localhost,15,%d;\n\n"
                         % (HOSTS["B"]["id"], db_b))
        # Flags per host, an omitted host, a failed answer.
        self.fake.must("gateway_neighbors", flags={str(HOSTS["B"]["id"]): 7})
        a.send(b"NEIGHBORS_REQUEST\n\n")
        self.assertIn(b",localhost,7,", a.message())
        self.fake.must("gateway_neighbors", omit=[HOSTS["B"]["id"]])
        a.send(b"NEIGHBORS_REQUEST\n\n")
        self.assertEqual(a.message(), b"NEIGHBORS_RESPONSE\nRESULT:0\nCLIENTLIST:\n\n")
        self.fake.must("gateway_neighbors", clear=True)
        self.fake.must("gateway_neighbors", none=True)  # B would name A otherwise
        b.send(b"NEIGHBORS_REQUEST\n\n")
        self.assertEqual(b.message(), b"NEIGHBORS_RESPONSE\nRESULT:0\nCLIENTLIST:\n\n")
        self.fake.must("gateway_neighbors", result=1)
        b.send(b"NEIGHBORS_REQUEST\n\n")
        self.assertEqual(b.message(), b"NEIGHBORS_RESPONSE\nRESULT:1\nCLIENTLIST:\n\n")
        self.assertEqual(self.fake.must("gateway_log")["counters"]["neighbor_requests"], 5)

    def test_direct_connection_requests_fail_or_are_brokered_or_go_unanswered(self):
        a, b = self.logged_in("A"), self.logged_in("B")
        request = b"P2P_CONNECT_REQUEST\nTARGETID:%d\nDBID:5\nGATEWAY:localhost\nFLAGS:15\n\n" % HOSTS["B"]["id"]
        a.send(request)
        self.assertEqual(a.message(), b"P2P_CONNECT_FAILED\nTARGETID:%d\n\n" % HOSTS["B"]["id"])
        self.fake.must("gateway_p2p", mode="broker")
        a.send(request)
        # The seeded hosts registered no key hash: SDATA is empty.
        self.assertEqual(a.message(), b"P2P_CONNECT_RESPONSE\nTARGETID:%d\nSDATA:\n\n" % HOSTS["B"]["id"])
        self.assertEqual(b.message(), b"P2P_CONNECT_REQUEST\nTARGETID:%d\nFLAGS:15\nSDATA:\n\n" % HOSTS["A"]["id"])
        self.fake.must("gateway_p2p", mode="silent")
        a.send(request)
        self.fake.must("gateway_wait", **{"for": "p2p_requests", "count": 3})
        requests = self.fake.must("gateway_p2p_log")["requests"]
        self.assertEqual(requests[-1], {"from": HOSTS["A"]["id"], "target": HOSTS["B"]["id"], "flags": 15,
                                        "db_id": 5, "gateway": "localhost"})
        with self.assertRaises(AssertionError):
            self.fake.must("gateway_p2p", mode="nonsense")

    def relay_leg(self, own, target, db_id=0, relay_id=None):
        """A relayed data connection's TLS leg after its opening message."""
        ctx = ssl.create_default_context(cafile=self.fake.ready["ca"])
        sock = socket.create_connection(("127.0.0.1", self.fake.ready["gateway_port"]), timeout=30)
        tls = ctx.wrap_socket(sock, server_hostname="localhost")
        key = "RELAYID:%s" % relay_id if relay_id else "DBID:%d" % db_id
        tls.sendall(("CTYPROTO DATA\nAUTH_RELAY\nVERSION:1\nSERVICE:SYNC\nCLIENTID:%d\nTARGETID:%d\n"
                     "GATEWAY:localhost\nFLAGS:15\n%s\n\n" % (own, target, key)).encode())
        return tls

    def read_block(self, tls):
        data = b""
        while b"\n\n" not in data:
            chunk = tls.recv(4096)
            if not chunk:
                return None
            data += chunk
        return data

    def test_relays_splice_both_legs_after_their_tls_ends(self):
        a, b = self.logged_in("A"), self.logged_in("B")
        master = self.relay_leg(HOSTS["A"]["id"], HOSTS["B"]["id"], db_id=9)
        request = b.message()
        self.assertTrue(request.startswith(b"RELAY_REQUEST\nTARGETID:%d\nFLAGS:15\nRELAYID:" % HOSTS["A"]["id"]),
                        request)
        relay_id = protocol.value(request, "RELAYID")
        self.assertEqual(self.read_block(master), b"RELAY_RESPONSE\nSDATA:\n\n")
        # One relay per pair: a second opening is closed unanswered.
        second = self.relay_leg(HOSTS["A"]["id"], HOSTS["B"]["id"], db_id=9)
        self.assertIsNone(self.read_block(second))
        second.close()
        plain_m = master.unwrap()
        slave = self.relay_leg(HOSTS["B"]["id"], HOSTS["A"]["id"], relay_id=relay_id)
        plain_s = slave.unwrap()
        plain_m.sendall(b"from master")
        self.assertEqual(plain_s.recv(100), b"from master")
        # A half-close passes on; the other direction stays open.
        plain_s.shutdown(socket.SHUT_WR)
        self.assertEqual(plain_m.recv(100), b"")
        plain_m.sendall(b"still")
        self.assertEqual(plain_s.recv(100), b"still")
        plain_m.shutdown(socket.SHUT_WR)
        self.assertEqual(plain_s.recv(100), b"")
        plain_m.close()
        plain_s.close()
        [relay] = self.fake.must("gateway_relays")["relays"]
        self.assertEqual(relay["bytes"], {"m2s": 16, "s2m": 0})
        self.assertEqual(self.fake.must("gateway_log")["counters"]["relays_refused"], 1)

    def test_relay_faults(self):
        a, b = self.logged_in("A"), self.logged_in("B")
        for mode, answer in (("other_first", b"AUTH_RESPONSE\nRESULT:0\n\n"),
                             ("no_sdata", b"RELAY_RESPONSE\nSDATA:\n\n")):
            self.fake.must("gateway_relay", mode=mode)
            leg = self.relay_leg(HOSTS["A"]["id"], HOSTS["B"]["id"], db_id=9)
            self.assertEqual(self.read_block(leg), answer)
            b.message()
            self.fake.must("gateway_relay_cut")
            leg.close()
        self.fake.must("gateway_relay", mode="refuse")
        refused = self.relay_leg(HOSTS["A"]["id"], HOSTS["B"]["id"], db_id=9)
        self.assertIsNone(self.read_block(refused))
        refused.close()
        # Cut after N bytes: the relay ends mid-way.
        self.fake.must("gateway_relay", mode="normal", cut_after=4)
        master = self.relay_leg(HOSTS["A"]["id"], HOSTS["B"]["id"], db_id=9)
        relay_id = protocol.value(b.message(), "RELAYID")
        self.read_block(master)
        plain_m = master.unwrap()
        plain_s = self.relay_leg(HOSTS["B"]["id"], HOSTS["A"]["id"], relay_id=relay_id).unwrap()
        plain_m.sendall(b"0123456789")
        got = b""
        while True:
            try:
                chunk = plain_s.recv(100)
            except OSError:
                break
            if not chunk:
                break
            got += chunk
        self.assertEqual(got, b"0123")
        plain_m.close()
        plain_s.close()

    def test_the_first_code_login_gets_a_db_id_which_later_logins_use(self):
        c = self.client("A")
        first = c.message()
        self.assertEqual(first, b"AUTH_RESPONSE\nRESULT:0\nCLIENTID:%d\nUPGRADE:1\nDBID:1\n\n" % HOSTS["A"]["id"])
        c.send(b"CLOSE\n\n")
        self.assertIsNone(c.message())
        second = self.client("A", auth=False, db_id=1).message()
        self.assertEqual(second, b"AUTH_RESPONSE\nRESULT:0\nCLIENTID:%d\nUPGRADE:0\nDBID:1\n\n" % HOSTS["A"]["id"])
        self.assertEqual(self.state()["hosts"][str(HOSTS["A"]["id"])]["db_id"], 1)

    def test_unknown_logins_are_refused_and_the_connection_stays(self):
        for host, auth, db_id in (("A", False, 0), ("A", False, 5), ("B", False, 1)):
            c = self.client(host, auth, db_id)
            self.assertEqual(c.message(), b"AUTH_RESPONSE\nRESULT:1\n\n")
            c.send(b"KEEPALIVE_REQUEST\nCOOKIE:5\n\n")
            self.assertEqual(c.message(), b"KEEPALIVE_RESPONSE\nCOOKIE:5\n\n")
        c = Client(self.fake)
        c.send(login_text(999, "nope"))
        self.assertEqual(c.message(), b"AUTH_RESPONSE\nRESULT:1\n\n")
        c.close()

    def test_scripted_login_answers(self):
        cases = [("no_result", b"AUTH_RESPONSE\nCLIENTID:%d\nUPGRADE:1\nDBID:1\n\n" % HOSTS["A"]["id"]),
                 ("no_clientid", b"AUTH_RESPONSE\nRESULT:0\nUPGRADE:1\nDBID:1\n\n"),
                 ("zero_clientid", b"AUTH_RESPONSE\nRESULT:0\nCLIENTID:0\nUPGRADE:1\nDBID:1\n\n"),
                 ("refuse", b"AUTH_RESPONSE\nRESULT:1\n\n")]
        for mode, expected in cases:
            self.fake.must("gateway_login", mode=mode)
            self.assertEqual(self.client("A").message(), expected, mode)
        self.fake.must("gateway_login", mode="script", text="AUTH_RESPONSE\nRESULT:7\n\n")
        self.assertEqual(self.client("A").message(), b"AUTH_RESPONSE\nRESULT:7\n\n")

    def test_keep_alive_options_and_answers(self):
        self.fake.must("gateway_keepalive", interval=1000, timeout=5000, reconnect=0)
        c = self.logged_in()
        self.assertEqual(c.message(), b"KEEPALIVE_OPTIONS\nINTERVAL:1000\nTIMEOUT:5000\nRECONNECT:0\n\n")
        c.send(b"KEEPALIVE_REQUEST\nCOOKIE:0\n\nKEEPALIVE_REQUEST\nCOOKIE:-3\n\nNEIGHBORS_REQUEST\n\n")
        self.assertEqual(c.message(), b"KEEPALIVE_RESPONSE\nCOOKIE:-3\n\n")
        self.assertEqual(c.message(), b"NEIGHBORS_RESPONSE\nRESULT:0\nCLIENTLIST:\n\n")

    def test_lists_follow_the_web_service_with_versions(self):
        c = self.logged_in("A")
        version, rows = self.list_call(c, "sy_NetworkNameListFromHost", 0)
        self.assertEqual([r[0] for r in rows], [str(HS_SHARE), str(SHARE)])
        photos = rows[1]
        self.assertEqual(photos, [str(SHARE), "3", "Photos", "", "", "", "0", "1", "1", "0", "0", "700", "0"])
        # Unchanged: the caller's version and no rows.
        self.assertEqual(self.list_call(c, "sy_NetworkNameListFromHost", version, 2), (version, []))
        # A share created on the service side (the creating host joins it) raises the version.
        created = self.ok("NetworkCreateV3", {"IsCloud": False, "NetworkName": "New\nline"})
        newer, rows = self.list_call(c, "sy_NetworkNameListFromHost", version, 3)
        self.assertGreater(newer, version)
        made = [r for r in rows if r[0] == str(created["Network"]["NetworkId"])][0]
        self.assertEqual(made[2], "New\\nline")
        self.assertEqual(made[6:9], ["1", "0", "1"])
        # An invitation shows the share to the invited account.
        self.ok("ShareVeskuV3", {"Network": testcase.net(BOB_SHARE), "Email": ANN}, host="C")
        _, rows = self.list_call(c, "sy_NetworkNameListFromHost", newer, 4)
        bob = [r for r in rows if r[0] == str(BOB_SHARE)][0]
        self.assertEqual(bob[3], BOB)
        self.assertEqual(bob[10], "1")

    def test_host_and_member_lists(self):
        c = self.logged_in("A")
        version, rows = self.list_call(c, "sy_GetHostList", 0)
        self.assertEqual(rows, [[str(HOSTS["A"]["id"]), "", "1"], [str(HOSTS["B"]["id"]), "", "0"]])
        b = self.logged_in("B")
        newer, rows = self.list_call(c, "sy_GetHostList", version, 2)
        self.assertGreater(newer, version)
        self.assertEqual([r[2] for r in rows], ["1", "1"])
        b.send(b"CLOSE\n\n")
        self.assertIsNone(b.message())
        self.fake.must("gateway_wait", **{"for": "closed"})
        _, rows = self.list_call(c, "sy_GetHostList", newer, 3)
        self.assertEqual([r[2] for r in rows], ["1", "0"])
        version, rows = self.list_call(c, "sy_NetworksMemberList_v2", 0, 4)
        self.assertEqual(rows, [])
        self.ok("NetworkJoinV3", {"Network": testcase.net(SHARE)})
        newer, rows = self.list_call(c, "sy_NetworksMemberList_v2", version, 5)
        self.assertGreater(newer, version)
        self.assertEqual(rows, [[str(SHARE), str(HOSTS["A"]["id"]), "1"]])

    def versions(self):
        return {k: v["version"] for k, v in self.state()["gateway"]["versions"][ANN].items()}

    def test_a_stored_transaction_asks_the_shares_other_online_members_to_fetch_it(self):
        for host in ("A", "B"):
            self.ok("NetworkJoinV3", {"Network": testcase.net(SHARE)}, host=host)
        a, b = self.logged_in("A"), self.logged_in("B")
        c = self.logged_in("C")  # another account's host, in no share of ann's

        def commands():
            return [{k: v for k, v in command.items() if k != "connection"}
                    for command in self.fake.must("gateway_log")["commands"]]

        # A write waits for its upload: nobody hears of it until the storage holds it.
        tx_id = self.sync("A", [testcase.tx(1, "f.txt")])[0]["UploadQueue"][0]["TransactionId"]
        self.assertEqual(commands(), [])
        self.assertEqual(self.upload("A", tx_id)[0], 200)
        first = b.message()
        versions = self.versions()
        expected = b'DBCMD:%d\nSERVICE:SYNC\n<dbcmd a="8" h="%d" n="%d" nv="%d" mv="%d" f="1"/>\n\n'
        [sent] = commands()
        self.assertEqual(first, expected % (sent["id"], HOSTS["A"]["id"], SHARE, versions["name"], versions["member"]))
        self.assertEqual(sent, {"id": sent["id"], "host": HOSTS["B"]["id"], "share": SHARE, "action": 8,
                                "acked": False})
        # A folder is stored at once; its writer hears nothing of its own change (A's first message is
        # about B's folder, not its own upload).
        self.sync("B", [testcase.tx(2, "dir", is_file=False, vv=((HOSTS["B"]["id"], 1),))])
        self.assertTrue(a.message().startswith(b'DBCMD:%d\nSERVICE:SYNC\n<dbcmd a="8" h="%d" '
                                               % (sent["id"] + 1, HOSTS["B"]["id"])))
        # Acknowledgements are recorded; one of an id never sent on that connection is stray.
        b.send(b"DBCMDACK:%d\n\n" % sent["id"])
        b.send(b"DBCMDACK:%d\n\n" % (sent["id"] + 1))
        self.fake.must("gateway_wait", **{"for": "stray_acks"})
        self.assertEqual([x["acked"] for x in commands()], [True, False])
        counters = self.fake.must("gateway_log")["counters"]
        self.assertEqual((counters["commands"], counters["acks"], counters["stray_acks"]), (2, 1, 1))
        # An acknowledgement not written as the client writes it is a protocol error.
        c.send(b"DBCMDACK: 5\n\n")
        self.assertIsNone(c.message())

    def test_share_changes_made_through_the_web_service_are_told_to_the_other_members(self):
        self.fake.must("seed", shares=[{"id": BOB_SHARE, "owner": BOB, "name": "Bob's", "guests": [ANN]}])
        for host in ("A", "B", "C"):
            self.ok("NetworkJoinV3", {"Network": testcase.net(BOB_SHARE)}, host=host)
        self.ok("NetworkJoinV3", {"Network": testcase.net(SHARE)}, host="B")
        clients = {h: self.logged_in(h) for h in ("A", "B", "C")}
        net = testcase.net
        # (what, method, body, acting host, host told, action, share, f): each change reaches the share's
        # other logged-in members only, naming the acting host; f is the share's cloud state after it.
        steps = [
            ("join", "NetworkJoinV3", {"Network": net(SHARE)}, "A", "B", 3, SHARE, 1),
            ("cloud off", "NetworkSetV3", {"Network": net(SHARE), "IsCloud": False, "NetworkName": ""}, "A", "B", 2,
             SHARE, 0),
            ("rename", "NetworkSetV3", {"Network": net(SHARE), "IsCloud": False, "NetworkName": "New"}, "A", "B", 2,
             SHARE, 0),
            ("cloud on", "NetworkSetV3", {"Network": net(SHARE), "IsCloud": True, "NetworkName": ""}, "A", "B", 2,
             SHARE, 1),
            ("leave", "NetworkLeaveV3", {"Network": net(SHARE)}, "B", "A", 4, SHARE, 1),
            ("join again", "NetworkJoinV3", {"Network": net(SHARE)}, "B", "A", 3, SHARE, 1),
            ("owner's delete", "NetworkDeleteV3", {"Network": net(SHARE), "IsGuest": False}, "B", "A", 5, SHARE, 1),
            # A guest's delete concerns the guest account's computers, not the owner's (C).
            ("guest's delete", "NetworkDeleteV3", {"Network": net(BOB_SHARE), "IsGuest": True}, "A", "B", 5,
             BOB_SHARE, 1),
        ]
        for what, method, body, actor, told, action, share, cloud in steps:
            sent_before = len(self.fake.must("gateway_log")["commands"])
            self.ok(method, body, host=actor)
            versions = self.versions()
            commands = self.fake.must("gateway_log")["commands"][sent_before:]
            self.assertEqual([(c["host"], c["share"], c["action"]) for c in commands],
                             [(HOSTS[told]["id"], share, action)], what)
            self.assertEqual(clients[told].message(),
                             b'DBCMD:%d\nSERVICE:SYNC\n<dbcmd a="%d" h="%d" n="%d" nv="%d" mv="%d" f="%d"/>\n\n'
                             % (commands[0]["id"], action, HOSTS[actor]["id"], share, versions["name"],
                                versions["member"], cloud), what)
            clients[told].send(b"DBCMDACK:%d\n\n" % commands[0]["id"])
        self.fake.must("gateway_wait", **{"for": "acks", "count": len(steps)})
        self.assertTrue(all(c["acked"] for c in self.fake.must("gateway_log")["commands"]))
        # A refused change tells nobody; the other account's host never heard of any.
        self.assertEqual(self.refused("NetworkSetV3", {"Network": net(BOB_SHARE), "IsCloud": False, "NetworkName": ""},
                                      host="B"), 2)
        counters = self.fake.must("gateway_log")["counters"]
        self.assertEqual((counters["commands"], counters["stray_acks"]), (len(steps), 0))
        self.assertNotIn(HOSTS["C"]["id"], [c["host"] for c in self.fake.must("gateway_log")["commands"]])
        # Switched off, the changes go untold (the list calls alone bring them).
        self.fake.must("gateway_share_commands", on=False)
        self.ok("NetworkLeaveV3", {"Network": net(BOB_SHARE)}, host="C")
        self.assertEqual(self.fake.must("gateway_log")["counters"]["commands"], len(steps))

    def test_every_web_change_raises_the_versions_of_the_lists_it_changes(self):
        net = testcase.net
        steps = [
            ("join", "NetworkJoinV3", {"Network": net(SHARE)}, {}, {"name", "member"}),
            ("leave", "NetworkLeaveV3", {"Network": net(SHARE)}, {}, {"name", "member"}),
            ("rename", "NetworkSetV3", {"Network": net(SHARE), "IsCloud": True, "NetworkName": "Renamed"}, {},
             {"name"}),
            ("cloud state", "NetworkSetV3", {"Network": net(SHARE), "IsCloud": False, "NetworkName": ""}, {},
             {"name"}),
            ("create", "NetworkCreateV3", {"IsCloud": False, "NetworkName": "Made"}, {}, {"name", "member"}),
            ("invitation", "ShareVeskuV3", {"Network": net(BOB_SHARE), "Email": ANN}, {"host": "C"}, {"name"}),
            ("delete", "NetworkDeleteV3", {"Network": net(HS_SHARE), "IsGuest": False}, {}, {"name"}),
            ("register", "RegisterHostV3", {"email": ANN, "password": "ann-pw", "hostData": {
                "ComputerId": "PC-9", "HostDescription": "", "HostName": "nine", "BuildNumber": 1, "OSType": 0,
                "HRKPubHash": "AB" * 32}}, {"host": None}, {"host", "name"}),
            ("unregister", "UnregisterHostV3", {"AuthCode": HOSTS["B"]["auth_code"]}, {"host": "B"},
             {"host", "name"}),
            ("logout (nothing listed changes)", "LogoutUserV3", None, {}, set()),
        ]
        before = self.versions()
        for what, method, body, kw, changed in steps:
            self.ok(method, body, **kw)
            after = self.versions()
            raised = {k for k in after if after[k] != before[k]}
            self.assertEqual(raised, changed, what)
            for k in raised:
                self.assertEqual(after[k], before[k] + 1, what)
            before = after
        # A gateway login and its end change the host list (online).
        c = self.logged_in("A")
        self.assertEqual(self.versions()["host"], before["host"] + 1)
        c.send(b"CLOSE\n\n")
        self.assertIsNone(c.message())
        self.fake.must("gateway_wait", **{"for": "closed"})
        self.assertEqual(self.versions()["host"], before["host"] + 2)

    def test_reports_are_recorded(self):
        c = self.logged_in("A")
        c.send(b"DBCALL:sy_SetHostOSType\n-ID:7\n-PARAMS:5    \n--1\n--2\n--3\n--4\n--5\n\n")
        self.assertEqual(c.message(), b"DBRESULT\n-ID:7\n-RETVAL:0\n\n")
        c.send(b"DBCALL:sy_ShareTrackingSet\n-ID:8\n-PARAMS:5    \n--2;2\n--10\n--11\n--100\n--110\n\n")
        self.assertEqual(c.message(), b"DBRESULT\n-ID:8\n-RETVAL:0\n\n")
        reports = self.state()["gateway"]["reports"]
        self.assertEqual(reports[0]["values"], [1, 2, 3, 4, 5])
        self.assertEqual(reports[1]["rows"], [[10, 100], [11, 110]])

    def test_faults_and_keyword_order(self):
        c = self.logged_in("A")
        self.fake.must("gateway_fault", procedure="sy_GetHostList", kind="error", value=19506)
        c.send(call_text("sy_GetHostList", 3, 0))
        self.assertEqual(c.message(), b"DBRESULT\n-ID:3\n-ERROR:19506\n\n")
        self.fake.must("gateway_fault", procedure="sy_GetHostList", kind="retval", value=5)
        c.send(call_text("sy_GetHostList", 4, 0))
        self.assertEqual(c.message(), b"DBRESULT\n-ID:4\n-RETVAL:5\n\n")
        self.fake.must("gateway_order", order=["RESULTSET", "OUTPARAMS", "RETVAL"])
        self.fake.must("gateway_fault", procedure="sy_GetHostList", kind="hold")
        c.send(call_text("sy_GetHostList", 5, 0))
        self.fake.must("gateway_wait", **{"for": "held"})
        c.send(b"KEEPALIVE_REQUEST\nCOOKIE:1\n\n")
        self.assertEqual(c.message(), b"KEEPALIVE_RESPONSE\nCOOKIE:1\n\n")
        self.assertEqual(self.fake.must("gateway_release")["released"], 1)
        held = c.message().decode().split("\n")
        self.assertEqual(held[2].split(",")[0], "-RESULTSET:0")
        self.assertEqual(held[-3], "-RETVAL:0")
        self.fake.must("gateway_fault", procedure="sy_GetHostList", kind="cut")
        c.send(call_text("sy_GetHostList", 6, 0))
        self.assertIsNone(c.message())

    def test_malformed_client_text_is_a_protocol_error(self):
        bad = [b"DBCALL:sy_GetHostList\n-ID:1\n-PARAMS:2    \n--0\n\n",   # count says 2
               b"DBCALL:sy_GetHostList\n-ID:1\n-PARAMS:1\n--0\n\n",        # no padding
               b"DBCALL:sy_GetHostList\n-ID:1\n-PARAMS:1    \n--x\n\n",    # not a number
               b"DBCALL:sy_ShareTrackingSet\n-ID:1\n-PARAMS:3    \n--2;2\n--1\n--2\n\n",  # table cut short
               b"KEEPALIVE_REQUEST\nCOOKIE: 5\n\n",
               b"HELLO\n\n"]
        for text in bad:
            c = self.logged_in("A")
            c.send(text)
            self.assertIsNone(c.message(), text)
        log = self.fake.must("gateway_log")
        self.assertEqual(log["counters"]["protocol_errors"], len(bad))
        c = Client(self.fake)
        c.send(b"CTYPROTO CTRL\nAUTH_REQUEST\nVERSION:2\nSERVICE:SYNC\nCLIENTID:1\nDBID:0\nCOMPUTERID:x\nBUILDNUM:1\n\n")
        self.assertIsNone(c.message())
        c.close()

    def test_gateway_list_route_and_control(self):
        status, _, body = self.request("GET", "/Host/GetGWList.ashx")
        self.assertEqual((status, body), (200, b"OK\n1 localhost\n"))
        self.fake.must("gateway_list", status=500, body="nope")
        status, _, body = self.request("GET", "/x/Host/GetGWList.ashx")
        self.assertEqual((status, body), (500, b"nope"))

    def test_log_and_refusal(self):
        c = self.logged_in("A")
        c.send(b"CLOSE\n\n")
        self.assertIsNone(c.message())
        self.fake.must("gateway_wait", **{"for": "closed"})
        log = self.fake.must("gateway_log")["connections"]
        self.assertTrue(log[-1]["received"].endswith("BUILDNUM:10964\n\nCLOSE\n\n"))
        self.assertFalse(log[-1]["open"])
        self.fake.must("gateway_refuse", on=True)
        with self.assertRaises((ssl.SSLError, OSError)):
            Client(self.fake).message()



class ListenAddressTest(unittest.TestCase):
    """A fake on another address under another name (as in a network namespace): every listener binds that
    address alone, the leaf carries the name, and the gateway list and the ready line hand the name out."""

    ADDRESS, NAME = "127.0.0.2", "cloud.vesku.test"

    @classmethod
    def setUpClass(cls):
        cls.fake = FakeProcess("webservice", args=["--gateway", "--kp2p", "--listen", cls.ADDRESS, "--name", cls.NAME,
                                                   "--leaf", cls.NAME])

    @classmethod
    def tearDownClass(cls):
        cls.fake.close()

    def test_every_listener_is_on_the_address_and_the_list_names_the_host(self):
        ready = self.fake.ready
        self.assertEqual(ready["url"], "https://%s:%d" % (self.NAME, ready["port"]))
        self.assertEqual(ready["gateway"], "%s:%d" % (self.ADDRESS, ready["gateway_port"]))
        self.assertTrue(ready["kp2p"].startswith(self.ADDRESS + ":"))
        for port in (ready["port"], ready["gateway_port"]):
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=30).close()
        conn = http.client.HTTPSConnection(self.ADDRESS, ready["port"], timeout=60,
                                           context=ssl.create_default_context(cafile=ready["ca"]))
        conn.sock = conn._context.wrap_socket(socket.create_connection((self.ADDRESS, ready["port"]), timeout=60),
                                              server_hostname=self.NAME)  # verified against the name
        conn.request("GET", "/Host/GetGWList.ashx")
        response = conn.getresponse()
        self.assertEqual((response.status, response.read()), (200, b"OK\n1 %s\n" % self.NAME.encode()))
        conn.close()
