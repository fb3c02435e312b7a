"""The peer scenarios across simulated NATs: the fake in the internet namespace at 198.51.100.1 under the
name cloud.vesku.test (its gateway on port 443 itself, so the hosts use the default port, no override),
each computer in its own LAN behind a router of the kind the test names (lab.py)."""

import os
import sqlite3
import unittest

from cloud.harness import Cloud, CloudTest, log_lines
from peer.road import PeerRoad

from . import lab

# What the fake's KP2P server infers from the two discovery pings, by NAT kind.
MAPPING = {"none": "endpoint-independent", "full": "endpoint-independent", "restricted": "endpoint-independent",
           "symmetric": "symmetric"}


class NetnsCloud(Cloud):
    GATEWAY_OVERRIDE = False


def registry_edit(home, drop=(), dwords=None):
    """Edits the home's Debug settings before the host starts: drops the named values, sets DWORD ones."""
    path = os.path.join(home, "config", "quorbel-vesku", "user.reg.db")
    db = sqlite3.connect(path)
    try:
        row = db.execute("SELECT id FROM reg_key WHERE folded = 'debug'").fetchone()
        if row is None:
            raise AssertionError("%s holds no Debug key" % path)
        for name in drop:
            db.execute("DELETE FROM reg_value WHERE key = ? AND folded = ?", (row[0], name.lower()))
        for name, value in (dwords or {}).items():
            db.execute("INSERT OR REPLACE INTO reg_value (key, name, folded, type, data) VALUES (?, ?, ?, 4, ?)",
                       (row[0], name, name.lower(), int(value).to_bytes(4, "little")))
        db.commit()
    finally:
        db.close()


class NetnsTest(PeerRoad, CloudTest):
    """A CloudTest whose fake and hosts run in a Lab: NATS names each host's NAT kind, MTU a host's LAN MTU,
    LOSS the share of datagrams the internet drops (percent), LOG_LEVEL the hosts' log threshold (None:
    their default)."""

    START = False
    PEERS = True
    NATS = {"A": "none", "B": "none"}
    MTU = {}
    LOSS = 0
    LOG_LEVEL = None

    def setUp(self):
        reason = lab.missing()
        if reason:
            if os.environ.get("CI") == "true":
                self.fail("namespaces are needed under CI: " + reason)
            raise unittest.SkipTest(reason)
        self.HOSTS = tuple(self.NATS)
        self.lab = lab.Lab()
        self.addCleanup(self.lab.close)  # registered first: runs after the hosts and the fake have stopped
        for name, kind in self.NATS.items():
            self.lab.add(name, kind, mtu=self.MTU.get(name))
        if self.LOSS:
            self.lab.loss(self.LOSS)
        super().setUp()

    def make_cloud(self):
        return NetnsCloud(self.dir, peers=True, wrap=self.lab.wrap(),
                          extra=["--listen", lab.INTERNET_ADDRESS, "--name", lab.SERVICE_NAME, "--leaf",
                                 lab.SERVICE_NAME, "--gateway-port", "443"])

    def prepare_home(self, name, home):
        # The fixture's homes were signed in against a gateway on a port of its own: here the default holds.
        registry_edit(home, drop=["GatewayPort"],
                      dwords={"LogLevel": self.LOG_LEVEL} if self.LOG_LEVEL is not None else None)

    def host_wrap(self, name):
        return self.lab.wrap(name)

    # --- what the rows check ------------------------------------------------------------------------

    def assert_mappings(self):
        """The fake's KP2P server saw each computer's mapping as its NAT makes it: the public address (the
        LAN address without translation), and the kind."""
        clients = self.kp2p()["clients"]
        for name, host_id in (("A", self.a_id), ("B", self.b_id)):
            record = clients[str(host_id)]
            computer = self.lab.computers[name]
            kind = computer["kind"]
            self.assertEqual(record["kind"], MAPPING[kind], "%s behind %s: %s" % (name, kind, record))
            seen = computer["address"] if kind == "none" else computer["public"]
            self.assertEqual(record["mapped"].split(":")[0], seen, name)
            self.assertEqual(record["local"].split(":")[0], computer["address"], name)
            if kind in ("none", "full", "restricted"):
                # Port kept: the router translates the address alone (masquerade keeps a free port).
                self.assertEqual(record["mapped"].split(":")[1], record["local"].split(":")[1], name)
            self.assertTrue(log_lines(self.hosts[name].home, r"NAT discovery succeeded\."), name)

    def gateway_port_default(self):
        """Every host logged in to the gateway on 443: the fake's gateway serves nowhere else."""
        self.assertEqual(self.cloud.gateway_port, 443)
