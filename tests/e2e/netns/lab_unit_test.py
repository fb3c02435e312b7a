"""The namespace harness's own checks, without privilege: the rule sets byte for byte against golden texts,
and the cleanup (namespaces and hosts files) after a failure, on a recording stand-in for iproute2."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from . import lab

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")


def golden(name):
    with open(os.path.join(GOLDEN, name)) as f:
        return f.read()


class RecordingRunner:
    """Keeps the namespaces `ip netns add/del` would make; fail_on: a word of the command that fails."""

    def __init__(self, existing=(), fail_on=None):
        self.spaces = set(existing)
        self.commands = []
        self.loaded = {}  # namespace -> [nft texts]
        self.fail_on = fail_on

    def run(self, argv, stdin=None):
        self.commands.append(argv)
        if self.fail_on is not None and self.fail_on in " ".join(argv):
            raise lab.LabError("%s: refused" % " ".join(argv))
        if argv[:3] == ["ip", "netns", "add"]:
            if argv[3] in self.spaces:
                raise lab.LabError("exists")
            self.spaces.add(argv[3])
        elif argv[:3] == ["ip", "netns", "del"]:
            if argv[3] not in self.spaces:
                raise lab.LabError("no such namespace")
            self.spaces.remove(argv[3])
        elif argv[:3] == ["ip", "netns", "exec"] and argv[4] == "nft" and stdin is not None:
            self.loaded.setdefault(argv[3], []).append(stdin)
        return ""

    def namespaces(self):
        return sorted(self.spaces)

    def pids(self, namespace):
        return []


def dead_pid():
    proc = subprocess.Popen([sys.executable, "-c", ""])
    proc.wait()
    return proc.pid


class RuleSets(unittest.TestCase):
    def test_each_nat_kind_writes_its_golden_rule_set(self):
        for kind in ("full", "restricted", "symmetric"):
            with self.subTest(kind):
                self.assertEqual(lab.rules(kind, 1), golden(kind + ".nft"))
        self.assertEqual(lab.loss_rules(2), golden("loss-2.nft"))
        self.assertEqual(lab.watch_rules(), golden("watch.nft"))

    def test_rules_follow_the_computer_and_only_documentation_addresses_are_used(self):
        self.assertIsNone(lab.rules("none", 1))
        self.assertIsNone(lab.loss_rules(0))
        self.assertEqual(lab.loss_rules(2, udp_only=False), golden("loss-2.nft").replace("meta l4proto udp ", ""))
        text = lab.rules("full", 3)
        self.assertIn("ip daddr 203.0.113.14 dnat to 192.0.2.50", text)
        self.assertIn("ip saddr 192.0.2.50 snat to 203.0.113.14", text)
        for index in range(1, 9):
            for address in lab.wan(index) + lab.lan(index):
                self.assertTrue(address.startswith(("192.0.2.", "198.51.100.", "203.0.113.")), address)
        self.assertNotEqual(lab.rules("symmetric", 1), lab.rules("restricted", 1))
        self.assertIn("masquerade fully-random", lab.rules("symmetric", 1))
        with self.assertRaises(ValueError):
            lab.rules("open", 1)
        with self.assertRaises(ValueError):
            lab.loss_rules(101)

    def test_the_lab_loads_each_router_its_kind_and_the_internet_its_loss(self):
        runner = RecordingRunner()
        etc = tempfile.mkdtemp(prefix="vesku-netns-etc-")
        self.addCleanup(shutil.rmtree, etc, True)
        with lab.Lab(runner, etc, pid=os.getpid()) as l:
            l.add("A", "restricted")
            l.add("B", "full", mtu=1280)
            l.add("C", "none")
            l.loss(2)
            self.assertEqual(runner.loaded[l.computers["A"]["router"]], [lab.rules("restricted", 1), lab.watch_rules()])
            self.assertEqual(runner.loaded[l.computers["B"]["router"]], [lab.rules("full", 2), lab.watch_rules()])
            self.assertEqual(runner.loaded[l.computers["C"]["router"]], [lab.watch_rules()])
            self.assertEqual(runner.loaded[l.internet], [lab.loss_rules(2)])
            self.assertEqual(l.wrap("B"), ["ip", "netns", "exec", "%s%d-hB" % (lab.PREFIX, os.getpid())])
            with open(os.path.join(etc, l.computers["B"]["lan"], "hosts")) as f:
                self.assertEqual(f.read(), "127.0.0.1\tlocalhost\n198.51.100.1\tcloud.vesku.test\n")
            mtu = [c for c in runner.commands if "mtu" in c]
            self.assertEqual(sorted(c[2] for c in mtu), sorted([l.computers["B"]["router"], l.computers["B"]["lan"]]))
            # Every veth is made inside a namespace with its peer placed in another: none in the root one.
            for command in runner.commands:
                if "veth" in command:
                    self.assertEqual(command[1], "-n")
                    self.assertEqual(command[-2], "netns")
        self.assertEqual(runner.namespaces(), [])
        self.assertEqual(os.listdir(etc), [])


class Cleanup(unittest.TestCase):
    def setUp(self):
        self.etc = tempfile.mkdtemp(prefix="vesku-netns-etc-")
        self.addCleanup(shutil.rmtree, self.etc, True)

    def test_an_exception_while_building_leaves_no_namespace_and_no_hosts_file(self):
        for fail_on in ("rB", "nft -f", "route add default"):
            with self.subTest(fail_on=fail_on):
                runner = RecordingRunner(fail_on=fail_on)
                with self.assertRaises(lab.LabError):
                    with lab.Lab(runner, self.etc, pid=os.getpid()) as l:
                        l.add("A", "symmetric")
                        l.add("B", "full")
                self.assertEqual(runner.namespaces(), [])
                self.assertEqual(os.listdir(self.etc), [])

    def test_an_exception_in_the_test_body_removes_everything_too(self):
        runner = RecordingRunner()
        with self.assertRaises(KeyError):
            with lab.Lab(runner, self.etc, pid=os.getpid()) as l:
                l.add("A", "full")
                raise KeyError("the test failed")
        self.assertEqual(runner.namespaces(), [])
        self.assertEqual(os.listdir(self.etc), [])

    def test_a_failed_start_removes_what_it_made(self):
        runner = RecordingRunner(fail_on="net.ipv4.ip_forward")
        with self.assertRaises(lab.LabError):
            lab.Lab(runner, self.etc, pid=os.getpid())
        self.assertEqual(runner.namespaces(), [])
        self.assertEqual(os.listdir(self.etc), [])

    def test_a_new_lab_sweeps_what_dead_runs_left_and_keeps_live_ones(self):
        dead = dead_pid()
        live = os.getppid()
        leftovers = ["%s%d-inet" % (lab.PREFIX, dead), "%s%d-hA" % (lab.PREFIX, dead), "%s%d-inet" % (lab.PREFIX, live),
                     "other"]
        for name in leftovers[:3] + ["%s%d-rB" % (lab.PREFIX, dead)]:  # rB: a hosts file whose namespace is gone
            os.makedirs(os.path.join(self.etc, name))
            open(os.path.join(self.etc, name, "hosts"), "w").close()
        runner = RecordingRunner(existing=leftovers)
        with lab.Lab(runner, self.etc, pid=os.getpid()):
            pass
        self.assertEqual(runner.namespaces(), sorted(["%s%d-inet" % (lab.PREFIX, live), "other"]))
        self.assertEqual(os.listdir(self.etc), ["%s%d-inet" % (lab.PREFIX, live)])

    def test_close_tries_every_namespace_and_raises_the_first_failure(self):
        runner = RecordingRunner()
        l = lab.Lab(runner, self.etc, pid=os.getpid())
        l.add("A", "full")
        runner.fail_on = "del %s" % l.internet
        with self.assertRaises(lab.LabError):
            l.close()
        self.assertEqual(runner.namespaces(), [l.internet])
        l.close()  # once closed, closed


if __name__ == "__main__":
    unittest.main()
