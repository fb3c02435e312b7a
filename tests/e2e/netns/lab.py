"""Computers behind simulated home routers, made of network namespaces (iproute2 and nftables).

Model: one "internet" namespace holds the fakes at 198.51.100.1 (on its loopback) and routes between the
routers; each computer has a router namespace (the NAT, its WAN side on a /30 of 203.0.113.0/24) and a
LAN namespace (the computer itself on a /28 of 192.0.2.0/24). Every link is a veth pair made inside the
namespaces it joins, so nothing is linked to the root namespace and no packet can leave the machine;
programs run inside with `ip netns exec`, driven through pipes. Each namespace resolves the fakes' name
through its own hosts file, /etc/netns/<namespace>/hosts, which `ip netns exec` puts over /etc/hosts.

Names carry the pid of the process that made them ("vqn<pid>-..."). Lab.close() removes everything made
(the processes inside, the namespaces, the hosts files), also on an exception; a SIGTERM, SIGINT or SIGHUP
runs it too, and a killed process's leftovers are removed by the next Lab (sweep()), which finds them by
the dead pid in their names.

NAT kinds (rules(): the nftables text each router loads):
  none        plain routing, nothing translated or filtered
  full        full cone: the host's source becomes the public address keeping the port, and everything
              that arrives at the public address goes on to the host
  restricted  port-restricted cone: masquerade; conntrack lets in only answers from the address and port
              written to
  symmetric   masquerade fully-random: a new public port for each destination
The last two drop new inbound flows in their filter chains as a home router does; else a datagram that
reaches the router before the host wrote to its sender leaves a conntrack entry that moves the host's
mapping to another port.
"""

import atexit
import os
import re
import shutil
import signal
import subprocess

PREFIX = "vqn"
INTERNET_ADDRESS = "198.51.100.1"
SERVICE_NAME = "cloud.vesku.test"
KINDS = ("none", "full", "restricted", "symmetric")
ETC_NETNS = "/etc/netns"


class LabError(RuntimeError):
    pass


# --- addresses --------------------------------------------------------------------------------------


def wan(index):
    """(internet side, router side) of router index's /30 on 203.0.113.0/24."""
    return "203.0.113.%d" % (4 * index + 1), "203.0.113.%d" % (4 * index + 2)


def lan(index):
    """(router side, computer side) of LAN index's /28 on 192.0.2.0/24."""
    return "192.0.2.%d" % (16 * index + 1), "192.0.2.%d" % (16 * index + 2)


def lan_net(index):
    return "192.0.2.%d/28" % (16 * index)


# --- rule sets --------------------------------------------------------------------------------------


def rules(kind, index):
    """The nftables text router index loads for a NAT of the kind (none: None)."""
    public = wan(index)[1]
    host = lan(index)[1]
    if kind == "none":
        return None
    if kind == "full":
        return ("table ip nat {\n"
                "\tchain prerouting {\n"
                "\t\ttype nat hook prerouting priority dstnat; policy accept;\n"
                "\t\tiifname \"wan\" ip daddr %s dnat to %s\n"
                "\t}\n"
                "\tchain postrouting {\n"
                "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
                "\t\toifname \"wan\" ip saddr %s snat to %s\n"
                "\t}\n"
                "}\n" % (public, host, host, public))
    if kind in ("restricted", "symmetric"):
        masquerade = "masquerade fully-random" if kind == "symmetric" else "masquerade"
        return ("table ip nat {\n"
                "\tchain postrouting {\n"
                "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
                "\t\toifname \"wan\" %s\n"
                "\t}\n"
                "}\n"
                "table ip filter {\n"
                "\tchain input {\n"
                "\t\ttype filter hook input priority filter; policy accept;\n"
                "\t\tiifname \"wan\" ct state != { established, related } drop\n"
                "\t}\n"
                "\tchain forward {\n"
                "\t\ttype filter hook forward priority filter; policy accept;\n"
                "\t\tiifname \"wan\" ct state != { established, related } drop\n"
                "\t}\n"
                "}\n" % masquerade)
    raise ValueError("no NAT kind %r (one of %s)" % (kind, ", ".join(KINDS)))


def loss_rules(percent, udp_only=True):
    """The internet's drop of a share of the datagrams it routes or receives (netem is not available
    everywhere: nftables' random numbers instead); udp_only=False drops that share of every packet (TCP
    too, for the benchmarks). None for no loss."""
    if not percent:
        return None
    per_mille = int(round(percent * 10))
    if not 0 < per_mille <= 1000:
        raise ValueError("loss must lie in (0, 100] percent")
    rule = "\t\t%snumgen random mod 1000 < %d counter drop\n" % ("meta l4proto udp " if udp_only else "", per_mille)
    return ("table ip loss {\n"
            "\tchain forward {\n"
            "\t\ttype filter hook forward priority filter; policy accept;\n" + rule +
            "\t}\n"
            "\tchain input {\n"
            "\t\ttype filter hook input priority filter; policy accept;\n" + rule +
            "\t}\n"
            "}\n")


def watch_rules():
    """Counters on a computer's router, LAN side: every datagram, those carrying more than 1100 bytes
    ("full"), those carrying more than 1168 ("over": more than the tunnel measured for a 1280 link) and
    fragments, which a tunnel that fits its datagrams to the path never makes."""
    return ("table ip watch {\n"
            "\tchain forward {\n"
            "\t\ttype filter hook forward priority -10; policy accept;\n"
            "\t\tiifname \"lan\" meta l4proto udp counter name \"datagrams\"\n"
            "\t\tiifname \"lan\" udp length > 1108 counter name \"full\"\n"
            "\t\tiifname \"lan\" udp length > 1176 counter name \"over\"\n"
            "\t\tiifname \"lan\" ip frag-off & 0x3fff != 0 counter name \"fragments\"\n"
            "\t}\n"
            "\tcounter datagrams {\n\t}\n"
            "\tcounter full {\n\t}\n"
            "\tcounter over {\n\t}\n"
            "\tcounter fragments {\n\t}\n"
            "}\n")


def hosts_file():
    return "127.0.0.1\tlocalhost\n%s\t%s\n" % (INTERNET_ADDRESS, SERVICE_NAME)


# --- privilege ----------------------------------------------------------------------------------------


def missing(runner=None):
    """Why namespaces cannot be made here (a text), or None when they can."""
    if os.geteuid() != 0:
        return "not root: network namespaces need CAP_SYS_ADMIN and CAP_NET_ADMIN"
    for tool, package in (("ip", "iproute2"), ("nft", "nftables"), ("unshare", "util-linux")):
        if shutil.which(tool) is None:
            return "%s not found (package %s)" % (tool, package)
    runner = runner or Runner()
    probe = "%s%d-probe" % (PREFIX, os.getpid())
    try:
        runner.run(["ip", "netns", "add", probe])
    except LabError as e:
        return "network namespaces unavailable: %s" % e
    try:
        runner.run(["ip", "netns", "exec", probe, "nft", "-f", "-"], "table ip probe {\n}\n")
    except LabError as e:
        return "nftables unavailable in a namespace: %s" % e
    finally:
        try:
            runner.run(["ip", "netns", "del", probe])
        except LabError:
            pass
    return None


# --- running commands ------------------------------------------------------------------------------


class Runner:
    """Runs iproute2 and nftables; LabError with the command's error text when one fails."""

    def run(self, argv, stdin=None):
        result = subprocess.run(argv, input=stdin, capture_output=True, text=True)
        if result.returncode != 0:
            raise LabError("%s: %s" % (" ".join(argv), (result.stderr or result.stdout).strip()))
        return result.stdout

    def namespaces(self):
        out = self.run(["ip", "netns", "list"])
        return [line.split()[0] for line in out.splitlines() if line.strip()]

    def pids(self, namespace):
        try:
            return [int(p) for p in self.run(["ip", "netns", "pids", namespace]).split()]
        except LabError:
            return []


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_namespace(runner, name, etc):
    """Ends the processes inside, deletes the namespace and its /etc/netns folder (what is gone stays gone)."""
    for pid in runner.pids(name):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    try:
        runner.run(["ip", "netns", "del", name])
    except LabError:
        if name in runner.namespaces():
            raise
    shutil.rmtree(os.path.join(etc, name), ignore_errors=True)


def sweep(runner=None, etc=ETC_NETNS):
    """Removes the namespaces and hosts files of labs whose process is gone; their names."""
    runner = runner or Runner()
    rx = re.compile(r"^%s(\d+)-" % PREFIX)
    gone = set()
    for name in runner.namespaces():
        m = rx.match(name)
        if m and not _alive(int(m.group(1))):
            gone.add(name)
    if os.path.isdir(etc):
        for name in os.listdir(etc):
            m = rx.match(name)
            if m and not _alive(int(m.group(1))):
                gone.add(name)
    for name in sorted(gone):
        remove_namespace(runner, name, etc)
    return sorted(gone)


# --- the lab ------------------------------------------------------------------------------------------


class Lab:
    """The internet namespace, and a router and a LAN namespace per computer added.

        with Lab() as lab:
            lab.add("A", "restricted")
            lab.add("B", "full", mtu=1280)
            lab.loss(2)
            proc = subprocess.Popen(lab.wrap("A") + [program, ...])
    """

    _open = set()
    _handlers_set = False

    def __init__(self, runner=None, etc=ETC_NETNS, pid=None):
        self.runner = runner or Runner()
        self.etc = etc
        self.tag = "%s%d" % (PREFIX, pid if pid is not None else os.getpid())
        self.made = []  # namespaces in the order made
        self.computers = {}  # name -> {"index", "kind", "router", "lan"}
        self.closed = False
        sweep(self.runner, etc)
        Lab._open.add(self)
        Lab._install_handlers()
        try:
            self.internet = self._namespace("inet")
            self._in(self.internet, "ip", "addr", "add", INTERNET_ADDRESS + "/32", "dev", "lo")
            self._forwarding(self.internet)
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- building ------------------------------------------------------------------------------------

    def _namespace(self, role):
        name = "%s-%s" % (self.tag, role)
        self.runner.run(["ip", "netns", "add", name])
        self.made.append(name)
        folder = os.path.join(self.etc, name)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "hosts"), "w") as f:
            f.write(hosts_file())
        self._in(name, "ip", "link", "set", "lo", "up")
        return name

    def _in(self, namespace, *argv, stdin=None):
        if argv[0] == "ip":
            return self.runner.run(["ip", "-n", namespace] + list(argv[1:]), stdin)
        return self.runner.run(["ip", "netns", "exec", namespace] + list(argv), stdin)

    def _forwarding(self, namespace):
        self._in(namespace, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1")

    def _veth(self, ns_a, name_a, ns_b, name_b, mtu=None):
        """A veth pair made inside ns_a with its peer moved straight into ns_b (never in the root namespace)."""
        self._in(ns_a, "ip", "link", "add", name_a, "type", "veth", "peer", "name", name_b, "netns", ns_b)
        for ns, name in ((ns_a, name_a), (ns_b, name_b)):
            if mtu:
                self._in(ns, "ip", "link", "set", name, "mtu", str(mtu))
            self._in(ns, "ip", "link", "set", name, "up")

    def add(self, name, kind, mtu=None):
        """A computer behind a router of the NAT kind; mtu: its LAN link's MTU (default 1500)."""
        if kind not in KINDS:
            raise ValueError("no NAT kind %r (one of %s)" % (kind, ", ".join(KINDS)))
        index = len(self.computers) + 1
        router = self._namespace("r" + name)
        computer = self._namespace("h" + name)
        outer, public = wan(index)
        gate, address = lan(index)
        self._veth(self.internet, "r" + name, router, "wan")
        self._in(self.internet, "ip", "addr", "add", outer + "/30", "dev", "r" + name)
        self._in(router, "ip", "addr", "add", public + "/30", "dev", "wan")
        self._in(router, "ip", "route", "add", "default", "via", outer)
        # For the rows without translation: the internet reaches the LAN through its router.
        self._in(self.internet, "ip", "route", "add", lan_net(index), "via", public)
        self._veth(router, "lan", computer, "eth0", mtu)
        self._in(router, "ip", "addr", "add", gate + "/28", "dev", "lan")
        self._in(computer, "ip", "addr", "add", address + "/28", "dev", "eth0")
        self._in(computer, "ip", "route", "add", "default", "via", gate)
        self._forwarding(router)
        text = rules(kind, index)
        if text is not None:
            self._in(router, "nft", "-f", "-", stdin=text)
        self._in(router, "nft", "-f", "-", stdin=watch_rules())
        self.computers[name] = {"index": index, "kind": kind, "router": router, "lan": computer,
                                "address": address, "public": public}
        return self.computers[name]

    def loss(self, percent, udp_only=True):
        """Drops about percent % of the datagrams (udp_only=False: packets) the internet routes or receives
        (replaces an earlier loss)."""
        try:
            self._in(self.internet, "nft", "delete", "table", "ip", "loss")
        except LabError:
            pass
        text = loss_rules(percent, udp_only)
        if text is not None:
            self._in(self.internet, "nft", "-f", "-", stdin=text)

    def counters(self, name):
        """The watch counters of the computer's router: {"datagrams", "full", "over", "fragments"} in packets."""
        out = self._in(self.computers[name]["router"], "nft", "list", "counters", "table", "ip", "watch")
        found = {}
        for counter, packets in re.findall(r"counter (\w+) \{\s*packets (\d+)", out):
            found[counter] = int(packets)
        return found

    # --- running --------------------------------------------------------------------------------------

    def wrap(self, name=None):
        """The command prefix that runs a program in the computer's LAN (None: in the internet)."""
        namespace = self.internet if name is None else self.computers[name]["lan"]
        return ["ip", "netns", "exec", namespace]

    # --- ending ---------------------------------------------------------------------------------------

    def close(self):
        """Removes everything made, newest first; the first failure is raised after all were tried."""
        if self.closed:
            return
        self.closed = True
        Lab._open.discard(self)
        failure = None
        for name in reversed(self.made):
            try:
                remove_namespace(self.runner, name, self.etc)
            except Exception as e:  # noqa: BLE001 - every namespace gets its chance
                failure = failure or e
        self.made = []
        if failure is not None:
            raise failure

    @classmethod
    def _install_handlers(cls):
        if cls._handlers_set:
            return
        cls._handlers_set = True
        atexit.register(cls._close_all)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            try:
                previous = signal.getsignal(sig)
                signal.signal(sig, lambda number, frame, previous=previous: cls._on_signal(number, frame, previous))
            except ValueError:  # not the main thread: atexit and the next sweep still clean up
                pass

    @classmethod
    def _close_all(cls):
        for lab in list(cls._open):
            try:
                lab.close()
            except Exception:  # noqa: BLE001
                pass

    @classmethod
    def _on_signal(cls, number, frame, previous):
        cls._close_all()
        if callable(previous):
            previous(number, frame)
        raise SystemExit(128 + number)
