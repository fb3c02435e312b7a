"""The namespace lab itself, as root (python3 -m netns.run; skipped without the privilege): each NAT kind
maps and filters as its name says, seen by UDP sockets in the namespaces; nothing reaches the root
namespace; a lab whose process is killed is swept by the next one, a terminated one cleans up itself."""

import os
import signal
import subprocess
import sys
import textwrap
import unittest

from . import lab

# A UDP echo in the internet: answers each datagram with the source it saw ("address:port").
ECHO = textwrap.dedent("""
    import socket, sys
    socks = []
    for port in (5000, 5001):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((sys.argv[1], port))
        socks.append(s)
    print("ready", flush=True)
    import selectors
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    while True:
        for key, _ in sel.select():
            data, source = key.fileobj.recvfrom(2048)
            key.fileobj.sendto(("%s:%d" % source).encode(), source)
""")

# From one socket on port 40000: a datagram to each target, the answers (or "-" after a second).
ASK = textwrap.dedent("""
    import socket, sys
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 40000))
    s.settimeout(1.0)
    for target in sys.argv[1:]:
        host, port = target.split(":")
        s.sendto(b"x", (host, int(port)))
        try:
            print(s.recvfrom(2048)[0].decode())
        except socket.timeout:
            print("-")
""")

# A child that makes a lab with one computer, says so, and waits to be ended.
CHILD = textwrap.dedent("""
    import sys, time
    from netns import lab
    l = lab.Lab()
    l.add("A", "restricted")
    print(l.tag, flush=True)
    time.sleep(600)
""")


class LabTest(unittest.TestCase):
    def setUp(self):
        reason = lab.missing()
        if reason:
            if os.environ.get("CI") == "true":
                self.fail("namespaces are needed under CI: " + reason)
            raise unittest.SkipTest(reason)

    def run_in(self, l, name, *argv):
        return subprocess.run(l.wrap(name) + [sys.executable, "-c"] + list(argv), capture_output=True, text=True,
                              timeout=60).stdout.split()

    @staticmethod
    def root_links():
        out = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True, check=True).stdout
        return sorted(line.split(":")[1].strip() for line in out.splitlines())

    def test_each_kind_maps_and_filters_as_named(self):
        root_before = self.root_links()
        with lab.Lab() as l:
            for name, kind in (("N", "none"), ("F", "full"), ("R", "restricted"), ("S", "symmetric"), ("X", "none")):
                l.add(name, kind)
            echo = subprocess.Popen(l.wrap() + [sys.executable, "-c", ECHO, lab.INTERNET_ADDRESS],
                                    stdout=subprocess.PIPE, text=True)
            self.addCleanup(echo.kill)
            self.addCleanup(echo.stdout.close)
            self.assertEqual(echo.stdout.readline().strip(), "ready")
            seen = {}
            for name in ("N", "F", "R", "S"):
                seen[name] = self.run_in(l, name, ASK, "cloud.vesku.test:5000", "cloud.vesku.test:5001")
            c = l.computers
            self.assertEqual(seen["N"], ["%s:40000" % c["N"]["address"]] * 2)
            self.assertEqual(seen["F"], ["%s:40000" % c["F"]["public"]] * 2)
            self.assertEqual(seen["R"], ["%s:40000" % c["R"]["public"]] * 2)
            self.assertEqual([s.split(":")[0] for s in seen["S"]], [c["S"]["public"]] * 2)
            self.assertNotEqual(seen["S"][0], seen["S"][1], "a symmetric NAT maps each destination apart")
            # Unasked datagrams from X: the full cone passes them on, the restricted cone and the symmetric
            # NAT drop them (also at the router itself); X reaches N without translation.
            for name, expect in (("F", True), ("R", False), ("S", False), ("N", True)):
                target = c[name]["address"] if name == "N" else c[name]["public"]
                one_port = ECHO.replace("(5000, 5001)", "(7000,)")
                listener = subprocess.Popen(l.wrap(name) + [sys.executable, "-c", one_port, "0.0.0.0"],
                                            stdout=subprocess.PIPE, text=True)
                self.assertEqual(listener.stdout.readline().strip(), "ready")
                answer = self.run_in(l, "X", ASK, "%s:7000" % target)
                listener.kill()
                listener.wait()
                listener.stdout.close()
                self.assertEqual(answer != ["-"], expect, "%s (%s): %s" % (name, c[name]["kind"], answer))
            # Loss: the internet drops a share of what it routes.
            l.loss(50)
            answers = self.run_in(l, "N", ASK, *["cloud.vesku.test:5000"] * 20)
            self.assertTrue(0 < answers.count("-") < 20, answers)
            l.loss(0)
            self.assertEqual(self.run_in(l, "N", ASK, "cloud.vesku.test:5000"), ["%s:40000" % c["N"]["address"]])
            # Nothing of the lab is in the root namespace: no link was added there.
            self.assertEqual(self.root_links(), root_before)
            made = list(l.made)
        self.assertEqual([n for n in lab.Runner().namespaces() if n in made], [])
        self.assertEqual([n for n in made if os.path.exists(os.path.join(lab.ETC_NETNS, n))], [])

    def child(self):
        env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        proc = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE, text=True, env=env)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        tag = proc.stdout.readline().strip()
        self.assertTrue(tag.startswith(lab.PREFIX), tag)
        return proc, tag

    def left(self, tag):
        spaces = [n for n in lab.Runner().namespaces() if n.startswith(tag + "-")]
        etc = os.listdir(lab.ETC_NETNS) if os.path.isdir(lab.ETC_NETNS) else []
        files = [n for n in etc if n.startswith(tag + "-")]
        return spaces, files

    def test_a_killed_lab_is_swept_by_the_next_and_a_terminated_one_cleans_up(self):
        proc, tag = self.child()
        spaces, files = self.left(tag)
        self.assertEqual(len(spaces), 3)
        self.assertEqual(sorted(files), sorted(spaces))
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        self.assertEqual(len(self.left(tag)[0]), 3, "nothing runs after a SIGKILL")
        lab.sweep()
        self.assertEqual(self.left(tag), ([], []))
        proc, tag = self.child()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 128 + signal.SIGTERM)
        self.assertEqual(self.left(tag), ([], []))


if __name__ == "__main__":
    unittest.main()
