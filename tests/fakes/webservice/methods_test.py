"""The host, sharing, share and report methods: each one's answer and its refusals."""

import re
import unittest

from webservice.testcase import (ANN, BIG, BOB_SHARE, HOST_PATH, HOSTS, HS_SHARE, REPORT_PATH, SEED, SHARE,
                                 SYNC_PATH, ServiceTest, net)

HEX64 = re.compile(r"[0-9A-F]{64}\Z")
QUOTA = 10 * 1024 ** 3

HOST_DATA = {"BuildNumber": 10964, "ComputerId": "C0MPUTER", "HRKPubHash": "AB" * 32,
             "HostDescription": "PC-01", "HostName": "PC-01", "OSType": 0}

AUTHENTICATED = [
    # (method, path, a body the method accepts)
    ("UnregisterHostV3", None, {"AuthCode": "AUTH-A"}),
    ("LogoutUserV3", None, None),
    ("GetStorageQuotaInformationV3", None, None),
    ("GetShareInfoV3", None, {"Network": net(SHARE)}),
    ("ShareVeskuV3", None, {"Email": "g@example.test", "Network": net(SHARE)}),
    ("StopShareVeskuV3", None, {"GuestLoginUserId": 1, "Network": net(SHARE)}),
    ("GetPublicLinksV3", None, {"Network": net(SHARE)}),
    ("CreatePublicLinkV3", None, {"Network": net(SHARE), "RelativePath": "a.txt"}),
    ("DeletePublicLinkV3", None, {"FileId": None, "Network": net(SHARE)}),
    ("GetNetworksWithPublicLinksV3", None, {"Networks": []}),
    ("NetworkCreateV3", None, {"IsCloud": True, "NetworkName": "N"}),
    ("NetworkJoinV3", None, {"Network": net(SHARE)}),
    ("NetworkLeaveV3", None, {"Network": net(SHARE)}),
    ("NetworkDeleteV3", None, {"IsGuest": False, "Network": net(SHARE)}),
    ("NetworkSetV3", None, {"IsCloud": True, "Network": net(SHARE), "NetworkName": ""}),
    ("ReportErrorV3", REPORT_PATH, {"Errors": None, "OSJUX": 1, "OSType": 2}),
    ("GetLatestTransactionIdV3", SYNC_PATH, {"Networks": None}),
    ("SynchronizeTransactionsV3", SYNC_PATH, {"DownloadQueueIdsByNetwork": None, "Transactions": None}),
]


class AuthenticationTest(ServiceTest):
    def test_unknown_credentials_are_refused_with_1001_by_every_authenticated_method(self):
        cases = [("unknown host", {"host": "nobody"}), ("no headers", {"host": None}),
                 ("wrong code", {"X-Sync-AuthCode": "AUTH-B"}),
                 ("id not a number", {"X-Sync-ClientId": "x%d" % HOSTS["A"]["id"]})]
        for name, path, body in AUTHENTICATED:
            for label, kw in cases:
                with self.subTest(method=name, case=label):
                    self.assertEqual(self.refused(name, body, path=path or HOST_PATH, **kw), 1001)
        self.assertEqual(self.state()["shares"][str(SHARE)]["name"], "Photos")

    def test_a_share_header_outside_the_account_is_refused_with_2(self):
        for name, path, body in AUTHENTICATED:
            with self.subTest(method=name):
                kw = {"path": path} if path else {}
                self.assertEqual(self.refused(name, body, shares=[SHARE, BOB_SHARE], **kw), 2)

    def test_the_open_methods_need_no_host(self):
        self.ok("LoginUserV3", {"Email": ANN, "Password": "ann-pw", "Subscribe": False}, host=None)
        self.ok("CheckBetaInviteV3", {"Email": ANN}, host=None)

    def test_host_ids_past_32_bits_authenticate(self):
        self.fake.must("seed", id_bases={"host": (1 << 40) + 5})
        answer = self.ok("RegisterHostV3", {"email": ANN, "hostData": HOST_DATA, "password": "ann-pw"},
                         host=None)
        self.assertEqual(answer["HostId"], (1 << 40) + 5)
        self.assertEqual(self.ok("LogoutUserV3", None, host=None,
                                 **{"X-Sync-ClientId": str(answer["HostId"]),
                                    "X-Sync-AuthCode": answer["AuthCode"]}), {})


class AccountMethodsTest(ServiceTest):
    def test_login_user(self):
        body = {"Email": ANN.upper(), "Password": "ann-pw", "Subscribe": False}
        self.assertEqual(self.ok("LoginUserV3", body, host=None), {})
        for label, change, code in [("wrong password", {"Password": "x"}, 1005),
                                    ("unknown account", {"Email": "x@example.test"}, 1005),
                                    ("password not a string", {"Password": 5}, 300)]:
            with self.subTest(label):
                self.assertEqual(self.refused("LoginUserV3", dict(body, **change), host=None), code)

    def test_register_user_creates_an_account_that_can_log_in(self):
        self.assertEqual(self.ok("RegisterUserV3", {"Email": "new@example.test", "Password": "pw",
                                                    "Subscribe": True}, host=None), {})
        self.ok("LoginUserV3", {"Email": "new@example.test", "Password": "pw", "Subscribe": False}, host=None)
        for label, body, code in [
                ("existing account", {"Email": ANN, "Password": "pw", "Subscribe": True}, 1006),
                ("not an address", {"Email": "nobody", "Password": "pw", "Subscribe": True}, 300),
                ("no subscribe flag", {"Email": "n2@example.test", "Password": "pw"}, 300)]:
            with self.subTest(label):
                self.assertEqual(self.refused("RegisterUserV3", body, host=None), code)

    def test_register_host_hands_out_credentials_that_work(self):
        answer = self.ok("RegisterHostV3", {"email": ANN, "hostData": HOST_DATA, "password": "ann-pw"},
                         host=None)
        self.assertEqual(sorted(answer), ["AuthCode", "HostId"])
        creds = {"X-Sync-ClientId": str(answer["HostId"]), "X-Sync-AuthCode": answer["AuthCode"]}
        self.ok("LogoutUserV3", None, host=None, **creds)
        for label, body, code in [
                ("wrong password", {"email": ANN, "hostData": HOST_DATA, "password": "x"}, 1005),
                ("no host data", {"email": ANN, "password": "ann-pw"}, 300),
                ("short key hash", {"email": ANN, "hostData": dict(HOST_DATA, HRKPubHash="AB"),
                                    "password": "ann-pw"}, 300)]:
            with self.subTest(label):
                self.assertEqual(self.refused("RegisterHostV3", body, host=None), code)

    def test_unregister_host_ends_its_credentials(self):
        self.assertEqual(self.refused("UnregisterHostV3", {"AuthCode": "AUTH-A"}, host="B"), 1001)
        self.assertEqual(self.ok("UnregisterHostV3", {"AuthCode": "AUTH-B"}, host="B"), {})
        self.assertEqual(self.refused("LogoutUserV3", None, host="B"), 1001)
        self.ok("LogoutUserV3", None, host="A")

    def test_logout_user(self):
        self.assertEqual(self.ok("LogoutUserV3", None), {})
        self.assertEqual(self.refused("LogoutUserV3", [1]), 300)

    def test_check_beta_invite(self):
        self.fake.must("seed", beta_invites=["Invited@example.test"])
        for email, expected in [(ANN, {"IsNewReg": False, "IsValid": True}),
                                ("invited@example.test", {"IsNewReg": True, "IsValid": True}),
                                ("stranger@example.test", {"IsNewReg": True, "IsValid": False})]:
            with self.subTest(email):
                self.assertEqual(self.ok("CheckBetaInviteV3", {"Email": email}, host=None), expected)
        self.assertEqual(self.refused("CheckBetaInviteV3", {"Email": 7}, host=None), 300)

    def test_storage_quota(self):
        self.fake.must("seed", quotas={ANN: (1 << 33) + 1})
        self.assertEqual(self.ok("GetStorageQuotaInformationV3", None, shares=[SHARE, HS_SHARE]),
                         {"FileSize": 0, "PreviousVersionsSize": 0, "TotalQuotaSize": (1 << 33) + 1})
        self.assertEqual(self.refused("GetStorageQuotaInformationV3", None, shares=[BOB_SHARE]), 2)
        self.assertEqual(self.refused("GetStorageQuotaInformationV3", None,
                                      **{"X-Sync-NetworkIds": "1;2"}), 300)


class ShareMethodsTest(ServiceTest):
    def test_network_create_gives_a_new_share_with_key_and_client_id(self):
        self.fake.must("seed", id_bases={"network": BIG + 500, "virtual_client": BIG + 900},
                       defaults={"network_db_id": 9, "shard_db_id": 1234})
        answer = self.ok("NetworkCreateV3", {"IsCloud": True, "NetworkName": "Ünïcode"})
        self.assertEqual(answer["Network"], net(BIG + 500, 9, 1234))
        self.assertEqual(answer["VirtualClientID"], BIG + 900)
        self.assertRegex(answer["DataKey"], HEX64)
        self.assertEqual(self.state()["shares"][str(BIG + 500)]["name"], "Ünïcode")
        self.assertEqual(self.refused("NetworkCreateV3", {"IsCloud": True}), 300)
        self.fake.must("seed", quotas={ANN: 0})
        self.assertEqual(self.refused("NetworkCreateV3", {"IsCloud": True, "NetworkName": "N"}), 1027)

    def test_virtual_client_ids_skip_the_values_the_client_reserves(self):
        self.fake.must("seed", id_bases={"virtual_client": (1 << 64) - 3})
        got = [self.ok("NetworkJoinV3", {"Network": net(SHARE)}, host=h)["VirtualClientID"]
               for h in ("A", "B")]
        self.assertEqual(got, [(1 << 64) - 2, 1])

    def test_network_join_gives_the_key_and_a_stable_client_id(self):
        first = self.ok("NetworkJoinV3", {"Network": net(SHARE)})
        again = self.ok("NetworkJoinV3", {"Network": net(SHARE, 3, 700)})
        other = self.ok("NetworkJoinV3", {"Network": net(SHARE)}, host="B")
        self.assertEqual(first, again)
        self.assertEqual(first["DataKey"], other["DataKey"])
        self.assertNotEqual(first["VirtualClientID"], other["VirtualClientID"])
        self.assertEqual(self.refused("NetworkJoinV3", {"Network": net(BOB_SHARE)}), 2)
        self.assertEqual(self.refused("NetworkJoinV3", {"Network": {"NetworkId": -1}}), 300)

    def test_leave_set_and_delete(self):
        self.ok("NetworkJoinV3", {"Network": net(SHARE)})
        self.assertEqual(self.ok("NetworkLeaveV3", {"Network": net(SHARE)}), {})
        self.assertNotIn(str(HOSTS["A"]["id"]), self.state()["shares"][str(SHARE)]["joined"])
        self.assertEqual(self.refused("NetworkLeaveV3", {"Network": net(BOB_SHARE)}), 2)

        self.ok("NetworkSetV3", {"IsCloud": False, "Network": net(SHARE), "NetworkName": ""})
        self.ok("NetworkSetV3", {"IsCloud": False, "Network": net(SHARE), "NetworkName": "Renamed"})
        share = self.state()["shares"][str(SHARE)]
        self.assertEqual((share["name"], share["is_cloud"]), ("Renamed", False))
        self.assertEqual(self.refused("NetworkSetV3", {"IsCloud": 1, "Network": net(SHARE),
                                                       "NetworkName": ""}), 300)

        self.assertEqual(self.refused("NetworkDeleteV3", {"IsGuest": False, "Network": net(BOB_SHARE)}), 2)
        self.ok("NetworkDeleteV3", {"IsGuest": False, "Network": net(SHARE)})
        self.assertEqual(self.refused("NetworkJoinV3", {"Network": net(SHARE)}), 2)

    def test_a_guest_reaches_the_share_until_it_leaves_by_delete(self):
        self.fake.must("seed", shares=[{"id": 400, "owner": "bob@example.test", "guests": [ANN]}])
        self.ok("NetworkJoinV3", {"Network": net(400)})
        self.assertEqual(self.refused("NetworkSetV3", {"IsCloud": True, "Network": net(400),
                                                       "NetworkName": "mine"}), 2)
        self.ok("NetworkDeleteV3", {"IsGuest": True, "Network": net(400)})
        self.assertEqual(self.refused("NetworkJoinV3", {"Network": net(400)}), 2)

    def test_report_error_records_what_arrives(self):
        errors = [{"Count": 1, "ErrorCode": 3584}, {"Count": 3, "ErrorCode": 4616}]
        self.ok("ReportErrorV3", {"Errors": errors, "OSJUX": 198144, "OSType": 498139398}, path=REPORT_PATH)
        self.ok("ReportErrorV3", {"Errors": None, "OSJUX": 1, "OSType": 2}, path=REPORT_PATH)
        self.assertEqual(self.state()["reports"], [
            {"host": HOSTS["A"]["id"], "Errors": errors, "OSJUX": 198144, "OSType": 498139398},
            {"host": HOSTS["A"]["id"], "Errors": None, "OSJUX": 1, "OSType": 2}])
        self.assertEqual(self.refused("ReportErrorV3", {"Errors": {}, "OSJUX": 1, "OSType": 2},
                                      path=REPORT_PATH), 300)


class HighSecurityTest(ServiceTest):
    def test_account_password_sequences(self):
        join = ("NetworkJoinV3", {"Network": net(HS_SHARE)})
        invite = ("ShareVeskuV3", {"Email": "g@example.test", "Network": net(HS_SHARE)})
        cases = [
            # passwords sent one call after another (None: no header) -> statuses
            ("missing", [None], [1061]),
            ("right", ["ann-pw"], [0]),
            ("wrong then right", ["x", "ann-pw"], [1061, 0]),
            ("third wrong in a row", ["x", "y", "z"], [1061, 1061, 1062]),
            ("a right one restarts the count", ["x", "y", "ann-pw", "x", "y"], [1061, 1061, 0, 1061, 1061]),
            ("counting restarts after 1062", ["x", "x", "x", "x"], [1061, 1061, 1062, 1061]),
        ]
        for name, body in (join, invite):
            for label, passwords, statuses in cases:
                with self.subTest(method=name, case=label):
                    self.fake.must("reset")
                    self.fake.must("seed", **SEED)
                    got = []
                    for password in passwords:
                        extra = {} if password is None else {"X-Sync-AccPwd": password}
                        status, value = self.call(name, body, **extra)
                        got.append(0 if status == 200 else value["StatusCode"])
                    self.assertEqual(got, statuses)

    def test_ordinary_shares_ignore_the_password_header(self):
        self.ok("NetworkJoinV3", {"Network": net(SHARE)}, **{"X-Sync-AccPwd": "wrong"})


class InvitationAndLinkTest(ServiceTest):
    def test_invite_list_and_stop(self):
        self.fake.must("seed", id_bases={"guest": BIG + 7}, defaults={"invitation_slots": 2})
        owner = {"Email": ANN, "GuestLoginUserId": 0, "Inviter": ANN, "Name": "ann", "Network": net(SHARE, 3, 700),
                 "NetworkName": "Photos", "Status": 0}
        self.assertEqual(self.ok("GetShareInfoV3", {"Network": net(SHARE)}), [owner])
        self.assertEqual(self.ok("ShareVeskuV3", {"Email": "g@example.test", "Network": net(SHARE)}),
                         {"InvitationMaxSlots": 2, "InvitationUsedSlots": 1, "ReturnCode": 0})
        self.assertEqual(self.ok("ShareVeskuV3", {"Email": "G@example.test", "Network": net(SHARE)}),
                         {"InvitationMaxSlots": 2, "InvitationUsedSlots": 1, "ReturnCode": 0})
        self.ok("ShareVeskuV3", {"Email": "h@example.test", "Network": net(SHARE)})
        self.assertEqual(self.ok("ShareVeskuV3", {"Email": "i@example.test", "Network": net(SHARE)}),
                         {"InvitationMaxSlots": 2, "InvitationUsedSlots": 2, "ReturnCode": 1})
        listed = self.ok("GetShareInfoV3", {"Network": net(SHARE)})
        self.assertEqual(listed[0], dict(owner, Network=net(SHARE, 3, 700)))
        self.assertEqual(listed[1], {"Email": "g@example.test", "GuestLoginUserId": BIG + 7, "Inviter": ANN,
                                     "Name": "g", "Network": net(SHARE, 3, 700), "NetworkName": "Photos",
                                     "Status": 6})
        self.assertEqual(self.ok("StopShareVeskuV3", {"GuestLoginUserId": BIG + 7, "Network": net(SHARE)}), {})
        self.assertEqual([i["Email"] for i in self.ok("GetShareInfoV3", {"Network": net(SHARE)})],
                         [ANN, "h@example.test"])
        for label, name, body, code in [
                ("unknown guest", "StopShareVeskuV3", {"GuestLoginUserId": 5, "Network": net(SHARE)}, 101),
                ("bad address", "ShareVeskuV3", {"Email": "nobody", "Network": net(SHARE)}, 300),
                ("other account's share", "GetShareInfoV3", {"Network": net(BOB_SHARE)}, 2)]:
            with self.subTest(label):
                self.assertEqual(self.refused(name, body), code)

    def test_public_links(self):
        self.fake.must("seed", id_bases={"file": BIG + 3})
        self.assertIsNone(self.ok("GetPublicLinksV3", {"Network": net(SHARE)}))
        self.assertEqual(self.ok("GetNetworksWithPublicLinksV3", {"Networks": [net(SHARE), net(HS_SHARE)]}), [])
        made = self.ok("CreatePublicLinkV3", {"Network": net(SHARE), "RelativePath": "docs/a.txt"})
        self.assertEqual(made["FileId"], BIG + 3)
        self.assertEqual(self.ok("CreatePublicLinkV3", {"Network": net(SHARE), "RelativePath": "docs/a.txt"}),
                         made)
        whole = self.ok("CreatePublicLinkV3", {"Network": net(SHARE), "RelativePath": ""})
        self.assertEqual(whole["FileId"], 0)
        links = self.ok("GetPublicLinksV3", {"Network": net(SHARE)})
        self.assertEqual(links[0], {"FileId": BIG + 3, "Name": "a.txt", "RelativePath": "docs/a.txt",
                                    "State": 1, "URL": made["URL"]})
        self.assertEqual(self.ok("GetNetworksWithPublicLinksV3", {"Networks": [net(SHARE), net(HS_SHARE)]}),
                         [net(SHARE, 3, 700)])
        self.assertEqual(self.ok("DeletePublicLinkV3", {"FileId": None, "Network": net(SHARE)}), {})
        self.assertEqual(self.ok("DeletePublicLinkV3", {"FileId": BIG + 3, "Network": net(SHARE)}), {})
        self.assertIsNone(self.ok("GetPublicLinksV3", {"Network": net(SHARE)}))
        for label, name, body, code in [
                ("deleted link", "DeletePublicLinkV3", {"FileId": BIG + 3, "Network": net(SHARE)}, 101),
                ("escaping path", "CreatePublicLinkV3", {"Network": net(SHARE), "RelativePath": "../x"}, 300),
                ("other account's share", "GetPublicLinksV3", {"Network": net(BOB_SHARE)}, 2),
                ("null list", "GetNetworksWithPublicLinksV3", {"Networks": None}, 300),
                ("foreign share in list", "GetNetworksWithPublicLinksV3", {"Networks": [net(BOB_SHARE)]}, 2)]:
            with self.subTest(label):
                self.assertEqual(self.refused(name, body), code)


if __name__ == "__main__":
    unittest.main()
