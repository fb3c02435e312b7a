#!/usr/bin/env python3
"""The demo scripts/run shows: two computers of one account syncing a file through the local fake service.

run_demo.py ENGINE VESKU DEMO_DIR
run_demo.py --new-user --engine ENGINE --vesku VESKU --walk VESKU_WALK --script WALK --dir DIR --shots DIR [--person]

Starts the fake web service with its gateway and KP2P server (state in DEMO_DIR/fake-service), seeds an
account, writes
the fake's addresses, "GatewayPort" and its update check ("AutoUpdateURL") as "Debug" overrides into two
scratch homes (DEMO_DIR/A and DEMO_DIR/B) with scripts/write-debug-overrides and trusts the fake's CA there.
Computer A is the client itself: the engine host signs A in, the client's executable is placed in A's data folder (so A counts as
installed), "vesku -add" makes A's folder the share "Demo" and "vesku -hidden" runs A. Computer B is the
engine host (signs in, joins "Demo"); a file written in B's folder must arrive in A's with the same SHA-256
while both run: that step goes through the fake's storage (the gateway names no computer to the other yet). Then both hosts restart, A creates "Demo
peers" without cloud storage, B joins, and a file written in A must reach B computer to computer while the
fake's storage holds nothing of it: both discover their NAT mapping through the fake's KP2P server, which
punches a direct road between them (a ZELV tunnel over UDP), and the step prints how B reaches A. Every step is printed with its time; at
the end both hosts and the fake are stopped. Exit 0 when both files arrived; otherwise the hosts' log tails
are printed and the exit is 1. DEMO_DIR is made afresh on every run; nothing outside it is touched.

--new-user: the same fake and account, and two fresh homes under DIR, but A is a real first run of the
client, signed in through the login service's pages in the browser (chromium): A's browser trusts the
fake's CA (A's NSS database, certutil) and A's "CLSBaseURL" names the fake's login listener. On an Xvfb
of its own with trayer as the tray, vesku-walk plays the new user through the walk WALK
(tests/e2e/new_user.walk: the login dialog, the service's form in the browser, the tour while the install
runs, the share list, the tray), pictures after each step in the --shots folder; once A's install made
"My Vesku", host B joins it and writes "from B.txt", and once that arrived "large from B.bin", whose
download the fake holds part-way until the walk has opened the syncing row's transfer panel (no computer
is named to the other, so both files travel through the fake's storage). The run checks what the walk
cannot see itself: the browser's window moved with the dialog, the fake served its form once (F5 did not
reload it), the window grows by whole rows. Exit 0 when the walk went through and B's files are in A's "My Vesku" with
B's SHA-256, 1 otherwise, 77 (skipped) when chromium is not installed. With --person the person at DISPLAY
is the new user instead of the walk (the account and password are printed); it ends when B's file
arrived and the client was ended.
"""
import argparse
import hashlib
import json
import os
import queue
import re
import select
import shutil
import signal
import subprocess
import sys
import struct
import threading
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ACCOUNT = "demo@example.test"
# The fake's seeded demo account; not a secret of anyone (the fake lives on loopback for this run only).
PASSWORD = "demo-password"
STEP_DEADLINE = 120.0
ROADS = {"ZELV": "a direct ZELV tunnel (UDP, hole-punched)", "TCP": "a direct TCP connection (hole-punched)",
         "relayed": "the gateway's relay"}
# One clock for the whole run: scripts/run passes the time its run began (the build included), so the steps
# here go on from its lines.
START = time.monotonic() - max(0.0, time.time() - float(os.environ.get("VESKU_RUN_START") or time.time()))


def step(text):
    print(f"[{time.monotonic() - START:7.1f} s] {text}", flush=True)


class Fail(Exception):
    pass


class Lines:
    """A child's standard output as JSON lines, read on a thread."""

    def __init__(self, stream):
        self.queue = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            try:
                self.queue.put(json.loads(raw))
            except ValueError:
                self.queue.put({"unparsed": raw.rstrip("\n")})
        self.queue.put(None)

    def wait(self, predicate, what, deadline=STEP_DEADLINE, start=0):
        end = time.monotonic() + deadline
        for line in self.seen[start:]:
            if predicate(line):
                return line
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise Fail(f"timed out waiting for {what}")
            try:
                line = self.queue.get(timeout=left)
            except queue.Empty:
                raise Fail(f"timed out waiting for {what}")
            if line is None:
                raise Fail(f"the process ended before {what}")
            self.seen.append(line)
            if predicate(line):
                return line


class Fake:
    def __init__(self, state):
        env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "tests", "fakes"), PYTHONDONTWRITEBYTECODE="1")
        self.process = subprocess.Popen([sys.executable, "-m", "webservice", "--gateway", "--kp2p", "--state", state],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        ready = self.process.stdout.readline()
        if not ready:
            raise Fail("the fake service did not start")
        self.ready = json.loads(ready)

    def control(self, message):
        self.process.stdin.write(json.dumps(message) + "\n")
        self.process.stdin.flush()
        reply = json.loads(self.process.stdout.readline())
        if not reply.get("ok"):
            raise Fail(f"the fake refused {message['cmd']}: {reply}")
        return reply

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()


class Host:
    def __init__(self, engine, home, args):
        self.home = home
        self.stderr = open(os.path.join(os.path.dirname(home), os.path.basename(home) + ".stderr"), "w")
        self.process = subprocess.Popen([engine, "--home", home, "--account", ACCOUNT, "--password-file", "-"] + args,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        self.process.stdin.write(PASSWORD + "\n")
        self.process.stdin.flush()
        self.lines = Lines(self.process.stdout)

    def event(self, name, what):
        return self.lines.wait(lambda line: line.get("event") == name, what)

    def status(self):
        start = len(self.lines.seen)
        self.process.stdin.write('{"cmd":"status"}\n')
        self.process.stdin.flush()
        return self.lines.wait(lambda line: line.get("event") == "reply" and line.get("cmd") == "status",
                               "a status reply", start=start)

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write('{"cmd":"stop"}\n')
                self.process.stdin.close()
            except OSError:
                pass
            try:
                return self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                return -9
        return self.process.returncode

    def log_tail(self, count=30):
        return read_tail(os.path.join(self.home, "data", "quorbel-vesku", "vesku-engine.log"), count)


def read_tail(path, count):
    try:
        with open(path, errors="replace") as log:
            return log.readlines()[-count:]
    except OSError:
        return ["(no log)\n"]


class App:
    """The client's executable on a home of its own: the home's folders are its environment."""

    def __init__(self, vesku, home):
        self.vesku = vesku
        self.home = home
        run = os.path.join(home, "run")
        os.makedirs(run, mode=0o700, exist_ok=True)
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                        XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                        XDG_RUNTIME_DIR=run)
        self.env.pop("DISPLAY", None)
        self.process = None

    def install(self):
        """Places the executable where an installation puts it, so the client counts as installed."""
        installed = os.path.join(self.home, "data", "quorbel-vesku", "vesku.exe")
        try:
            os.link(self.vesku, installed)
        except OSError:
            shutil.copy2(self.vesku, installed)

    def verb(self, *args):
        """Runs one shell verb to its end; its exit status."""
        return subprocess.run([self.vesku, *args], env=self.env, stdin=subprocess.DEVNULL,
                              timeout=STEP_DEADLINE).returncode

    def start_hidden(self):
        self.process = subprocess.Popen([self.vesku, "-hidden"], env=self.env, stdin=subprocess.DEVNULL)

    def stop(self):
        """SIGTERM, as a logout sends it; the exit status."""
        if self.process is None:
            return 0
        if self.process.poll() is None:
            self.process.terminate()
            try:
                return self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                return -9
        return self.process.returncode

    def log(self):
        return os.path.join(self.home, "data", "quorbel-vesku", "vesku.log")

    def log_tail(self, count=30):
        return read_tail(self.log(), count)


def prepare_home(home, ready):
    config = os.path.join(home, "config", "quorbel-vesku")
    os.makedirs(os.path.join(config, "certs", "root"), mode=0o700)
    for folder in (home, os.path.join(home, "config"), config, os.path.join(config, "certs"),
                   os.path.join(config, "certs", "root")):
        os.chmod(folder, 0o700)
    url = ready["url"]
    site = url.split("://", 1)[1]
    subprocess.run([os.path.join(ROOT, "scripts", "write-debug-overrides"), os.path.join(config, "user.reg.db"),
                    f"WebServiceURL={url}", f"StorageURL={url}/", f"GatewaySourceURL={url}/Host/GetGWList.ashx",
                    f"MainBaseURL={site}", f"StorageBaseURL={site}", f"GatewayPort:dword={ready['gateway_port']}",
                    f"AutoUpdateURL={ready['updates']}", f"CLSBaseURL={ready['login_base']}"],
                   check=True)
    subprocess.run(["openssl", "x509", "-in", ready["ca"], "-outform", "DER", "-out",
                    os.path.join(config, "certs", "root", "fake-service-ca.der")], check=True)


def trust_ca_for_browser(home, ca_pem):
    """Makes the NSS database of home (the browser's trust store there) trust the CA in ca_pem."""
    if shutil.which("certutil") is None:
        raise Fail("certutil is not installed (libnss3-tools, scripts/common.sh lists it)")
    nssdb = os.path.join(home, ".pki", "nssdb")
    os.makedirs(nssdb, mode=0o700, exist_ok=True)
    for args in (["-N", "--empty-password"], ["-A", "-t", "C,,", "-n", "vesku-test-ca", "-i", ca_pem]):
        subprocess.run(["certutil", "-d", "sql:" + nssdb, *args], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL)


def sha256(path):
    try:
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except OSError:
        return None


def start_host(engine, hosts, home, args, what):
    """Starts a host that creates or joins a share; its "share" event once it is ready."""
    host = Host(engine, home, args)
    hosts.append(host)
    share = host.event("share", what)
    if share["result"] != 0:
        raise Fail(f"{what} failed: {share}")
    host.event("ready", f"{what}: ready")
    return host, share


def write_and_wait(folder_a, folder_b, name, size):
    """Writes `size` random bytes as `name` in the first folder and waits until the second holds them; their
    SHA-256."""
    payload = os.urandom(size)
    with open(os.path.join(folder_a, name), "wb") as f:
        f.write(payload)
    digest = hashlib.sha256(payload).hexdigest()
    step(f"wrote {os.path.basename(folder_a)}/{name} ({size} bytes, SHA-256 {digest[:16]}...)")
    arrived = os.path.join(folder_b, name)
    end = time.monotonic() + STEP_DEADLINE
    while sha256(arrived) != digest:
        if time.monotonic() > end:
            raise Fail(f"{name} did not arrive")
        time.sleep(0.2)
    return digest


def log_holds(path, text, offset=0):
    """Whether the log holds `text` after its first `offset` bytes."""
    try:
        with open(path, "rb") as log:
            log.seek(offset)
            return text.encode() in log.read()
    except OSError:
        return False


def wait_for(check, what):
    end = time.monotonic() + STEP_DEADLINE
    while not check():
        if time.monotonic() > end:
            raise Fail(f"timed out waiting for {what}")
        time.sleep(0.2)


def demo(engine, vesku, demo_dir, hosts):
    fake = Fake(os.path.join(demo_dir, "fake-service"))
    hosts.append(fake)
    step(f"fake service at {fake.ready['url']}, gateway on port {fake.ready['gateway_port']}, KP2P server on UDP "
         f"ports {fake.ready['kp2p_ports'][0]} and {fake.ready['kp2p_ports'][1]}")
    fake.control({"cmd": "seed", "accounts": [{"email": ACCOUNT, "password": PASSWORD}]})
    step(f"account {ACCOUNT} seeded")
    home_a, home_b = os.path.join(demo_dir, "A"), os.path.join(demo_dir, "B")
    folder_a, folder_b = os.path.join(home_a, "Demo"), os.path.join(home_b, "Demo")
    for home in (home_a, home_b):
        prepare_home(home, fake.ready)
    step("addresses, GatewayPort and the fake's CA written into homes A and B")

    # The first step shows the storage road alone: the gateway names no computer to another yet.
    fake.control({"cmd": "gateway_neighbors", "none": True})
    signer = Host(engine, home_a, [])
    signer.event("ready", "A's sign-in")
    if signer.stop() != 0:
        raise Fail("the sign-in host of A did not stop cleanly")
    app = App(vesku, home_a)
    app.install()
    step("A signed in by the engine host; the client's executable placed in A's data folder")
    os.makedirs(folder_a, mode=0o700, exist_ok=True)
    if app.verb("-add", folder_a) != 0:
        raise Fail("vesku -add failed")
    shares = fake.control({"cmd": "state"})["state"]["shares"].values()
    share = next((s for s in shares if s["name"] == "Demo"), None)
    if share is None:
        raise Fail("vesku -add made no share Demo")
    step(f"vesku -add made A's folder the share Demo (id {share['id']})")
    hosts.append(app)
    logged = os.path.getsize(app.log()) if os.path.exists(app.log()) else 0
    app.start_hidden()
    wait_for(lambda: log_holds(app.log(), "VESKU ENGINE STARTED SUCCESSFULLY", logged), "A's engine start")
    step("vesku -hidden runs on A: its engine started")
    start_host(engine, hosts, home_b, ["--join", "Demo", "--folder", folder_b], "B's join of Demo")
    step("host B signed in, logged in at the gateway and joined Demo")

    # Both keep running: once the fake's storage holds B's upload, its gateway asks A to fetch the share's
    # news, and A downloads the file.
    digest = write_and_wait(folder_b, folder_a, "hello.bin", 256 * 1024)
    step(f"Demo/hello.bin written in B arrived in A with the same SHA-256 ({digest[:16]}...) while both ran")
    peer_step(engine, fake, hosts, home_a, home_b)


def peer_step(engine, fake, hosts, home_a, home_b):
    """A share without cloud storage: its files can only travel from one computer to the other."""
    for host in hosts[1:]:
        if host.stop() != 0:
            raise Fail(f"{os.path.basename(host.home)} did not stop cleanly")
    del hosts[1:]
    fake.control({"cmd": "gateway_neighbors", "clear": True})
    step("hosts stopped; the gateway now names each computer to the other")
    folder_a, folder_b = os.path.join(home_a, "Demo peers"), os.path.join(home_b, "Demo peers")
    _, share = start_host(engine, hosts, home_a, ["--create", "Demo peers", "--folder", folder_a, "--no-cloud"],
                          "A's creation of Demo peers")
    b, _ = start_host(engine, hosts, home_b, ["--join", "Demo peers", "--folder", folder_b], "B's join of Demo peers")
    step(f"A created Demo peers without cloud storage (id {share['share']}), B joined it")

    digest = write_and_wait(folder_a, folder_b, "between us.bin", 1024 * 1024)
    stored = [t for t in fake.control({"cmd": "state"})["state"]["transactions"] if t["share"] == share["share"]]
    if stored:
        raise Fail(f"the fake's storage holds {len(stored)} transaction(s) of a share without cloud storage")
    clients = b.status().get("clients", [])
    roads = ", ".join(f"client {c['client']} over {ROADS.get(c['type'], c['type'])}" for c in clients) or "none listed"
    step(f"Demo peers/between us.bin arrived in B with the same SHA-256 ({digest[:16]}...) computer to "
         f"computer ({roads}); the fake's storage holds nothing of that share")


# ---- The new user: a real first run of the client, signed in through the login service's pages ----

SKIPPED = 77
NEW_USER_FILE = "from B.txt"
# Written by B once the first file has arrived. The fake holds A's download of it part-way until the walk
# has seen the syncing row's transfer panel (or, without a walk, for a while): a transfer at full speed
# is over before the row's sync indicator (a one-second tick) and a pointer's rest could show it.
LARGE_FILE = "large from B.bin"
LARGE_SIZE = 8 * 1024 * 1024
LARGE_HELD_AT = LARGE_SIZE // 4
# The walk's step after the transfer panel: the held download may go on once the walk prints it.
PANEL_DONE_STEP = 'gone "transfer progress"'
# The longest the download is held when no walk says it is done with the panel.
LARGE_HOLD_SECONDS = 60
# The share list's rows are this high; the window keeps whole rows.
ROW_HEIGHT = 58


class Skip(Exception):
    pass


class Screen:
    """An X server of our own (Xvfb, which names its display through -displayfd) with trayer as the tray
    (without, tray=False: a desktop brings its own)."""

    def __init__(self, tray=True):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0",
                                      "1280x1024x24"], pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        end = time.monotonic() + 20
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0.0, end - time.monotonic()))
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                os.close(read_end)
                self.stop()
                raise Fail("Xvfb did not start")
            number += chunk
        os.close(read_end)
        self.name = ":" + number.decode().strip()
        if not tray:
            return
        self.trayer = subprocess.Popen(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                                        "--height", "32", "--SetDockType", "false", "--SetPartialStrut", "false"],
                                       env=dict(os.environ, DISPLAY=self.name), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        for process in (getattr(self, "trayer", None), self.xvfb):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()


def program_pids(log):
    """The client's processes the log names ("(PID: N"), those still running as the client."""
    try:
        with open(log, errors="replace") as f:
            text = f.read()
    except OSError:
        return []
    alive = []
    for pid in sorted({int(n) for n in re.findall(r"\(PID: (\d+)", text)}):
        try:
            exe = os.path.basename(os.readlink(f"/proc/{pid}/exe")).replace(" (deleted)", "")
        except OSError:
            continue
        if exe in ("vesku", "vesku.exe"):
            alive.append(pid)
    return alive


def end_program(log):
    """SIGTERM, as a logout sends it, to every client process the log names; SIGKILL after 30 s."""
    pids = program_pids(log)
    for pid in pids:
        os.kill(pid, signal.SIGTERM)
    end = time.monotonic() + 30
    while program_pids(log) and time.monotonic() < end:
        time.sleep(0.2)
    for pid in program_pids(log):
        os.kill(pid, signal.SIGKILL)


def stop_child(process):
    """SIGTERM to a child of ours still running; SIGKILL after 30 s."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def visible_files(folder):
    """The names of a share folder's files a person sees (no engine temporaries, which start with '.')."""
    try:
        return {name for name in os.listdir(folder) if not name.startswith(".")}
    except OSError:
        return set()


def last_tray_state(log):
    """The tray state the client's log last named ("Tray state N"), or None."""
    try:
        with open(log, errors="replace") as f:
            states = re.findall(r"Tray state (\d+)", f.read())
    except OSError:
        return None
    return int(states[-1]) if states else None


class Joiner(threading.Thread):
    """Computer B: once A's first run made "My Vesku", the engine host joins it and writes a file there; once
    that file has arrived in A and A is quiet again, a larger one."""

    def __init__(self, engine, fake, hosts, home_b, folder_a, log_a):
        super().__init__(daemon=True)
        self.engine, self.fake, self.hosts, self.home_b = engine, fake, hosts, home_b
        self.folder_a, self.log_a = folder_a, log_a
        self.digest = None
        self.large_digest = None
        self.error = None
        self.stopping = threading.Event()
        self.panel_done = threading.Event()

    def walk_says(self, line):
        """A line of the walk's output: past the transfer panel, A's held download may finish."""
        if PANEL_DONE_STEP in line:
            self.panel_done.set()

    def wait(self, check, what, deadline=1800):
        end = time.monotonic() + deadline
        while not check():
            if self.stopping.wait(0.2):
                return False
            if time.monotonic() > end:
                raise Fail(f"timed out waiting for {what}")
        return True

    def quiet_a(self, seconds=3.0):
        """Whether A's tray has shown idle (state 0) for `seconds`, so a new transfer turns it to syncing anew
        (the walk waits for that line)."""
        since = None
        while True:
            if last_tray_state(self.log_a) != 0:
                since = None
            elif since is None:
                since = time.monotonic()
            elif time.monotonic() - since >= seconds:
                return True
            if self.stopping.wait(0.2):
                return False

    def run(self):
        try:
            end = time.monotonic() + 1800
            while not any(share["name"] == "My Vesku"
                          for share in self.fake.control({"cmd": "state"})["state"]["shares"].values()):
                if self.stopping.wait(1.0) or time.monotonic() > end:
                    return
            step("A's first run made the share My Vesku at the fake; host B joins it")
            folder_b = os.path.join(self.home_b, "My Vesku")
            start_host(self.engine, self.hosts, self.home_b, ["--join", "My Vesku", "--folder", folder_b],
                       "B's join of My Vesku")
            payload = f"written by computer B at {time.ctime()}\n".encode() + os.urandom(4096)
            with open(os.path.join(folder_b, NEW_USER_FILE), "wb") as f:
                f.write(payload)
            self.digest = hashlib.sha256(payload).hexdigest()
            step(f"host B joined My Vesku and wrote {NEW_USER_FILE} (SHA-256 {self.digest[:16]}...)")
            if not self.wait(lambda: sha256(os.path.join(self.folder_a, NEW_USER_FILE)) == self.digest,
                             f"{NEW_USER_FILE} in A") or not self.quiet_a():
                return
            # The hold must catch A's download of the large file, not B's of a file of A's it still lacks.
            if not self.wait(lambda: visible_files(self.folder_a) <= visible_files(folder_b), "B to hold A's files"):
                return
            # Every attempt is held: on a loaded machine the walk may reach the panel after the client gave
            # a held attempt up (its read time-out) and started another.
            self.fake.control({"cmd": "fault", "kind": "hold", "path": "DownloadFileV3.aspx", "count": 1000,
                               "out_bytes": LARGE_HELD_AT})
            # Written beside the share and moved in whole: B's engine never sees half a file.
            payload = os.urandom(LARGE_SIZE)
            staging = os.path.join(self.home_b, LARGE_FILE)
            with open(staging, "wb") as f:
                f.write(payload)
            os.rename(staging, os.path.join(folder_b, LARGE_FILE))
            self.large_digest = hashlib.sha256(payload).hexdigest()
            step(f"host B wrote {LARGE_FILE} ({LARGE_SIZE >> 20} MiB, SHA-256 {self.large_digest[:16]}...)")
            if not self.wait(lambda: self.fake.control({"cmd": "stats"})["held"] > 0,
                             f"A's download of {LARGE_FILE}", deadline=STEP_DEADLINE):
                return
            step(f"the fake holds A's download of {LARGE_FILE} after {LARGE_HELD_AT >> 20} MiB: the row syncs (point "
                 "at its icon for the transfer panel)")
            end = time.monotonic() + LARGE_HOLD_SECONDS
            while not self.panel_done.is_set() and time.monotonic() < end:
                if self.stopping.wait(0.2):
                    return
            self.fake.control({"cmd": "fault", "clear": True})
            released = self.fake.control({"cmd": "release"})["released"]
            step(f"the fake let A's download of {LARGE_FILE} go on ({released} request released)")
        except (Fail, OSError, ValueError) as error:
            self.error = error


WALK_CLOCK = re.compile(r"^\[ *[0-9.]+ s\] ")


class ClientErrors:
    """The client's standard error: where its platform layer reports what it cannot return (X errors, the
    browser's start). Every line is kept in a file; the browser's sandbox note is told once in plain words,
    X errors are counted and told at the end, any other line is passed on as it comes."""

    SANDBOX = "browser: running as root, so the browser runs without its sandbox"

    def __init__(self, stream, path):
        self.path = path
        self.x_errors = []
        self.sandbox_told = False
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        with open(self.path, "w") as kept:
            for raw in stream:
                line = raw.rstrip("\n")
                kept.write(raw)
                kept.flush()
                if line == self.SANDBOX:
                    if not self.sandbox_told:
                        self.sandbox_told = True
                        step("running as root: chromium, which shows the login pages, does not start as root "
                             "with its sandbox, so it runs without one")
                elif line.startswith("X error: "):
                    self.x_errors.append(line)
                else:
                    step("  vesku: " + line)

    # The core requests an X error names by number (request 73.0: GetImage), and what the usual errors mean.
    X_REQUESTS = {2: "ChangeWindowAttributes", 3: "GetWindowAttributes", 4: "DestroyWindow", 8: "MapWindow",
                  10: "UnmapWindow", 12: "ConfigureWindow", 18: "ChangeProperty", 20: "GetProperty",
                  25: "SendEvent", 42: "SetInputFocus", 55: "CreateGC", 62: "CopyArea", 72: "PutImage",
                  73: "GetImage"}
    GONE = "a window hidden or gone by the time the request reached X"
    X_MEANINGS = {("BadWindow", None): GONE, ("BadDrawable", None): GONE, ("BadMatch", "GetImage"): GONE}
    X_ERROR = re.compile(r"^X error: (\w+).*\(request (\d+)\.\d+,")

    def tell(self):
        """Once the client has ended: the X errors it reported, if any, by error and request."""
        self.thread.join(timeout=10)
        if not self.x_errors:
            return
        kinds = {}
        for line in self.x_errors:
            match = self.X_ERROR.match(line)
            error, request = (match.group(1), self.X_REQUESTS.get(int(match.group(2)), f"request {match.group(2)}")) \
                if match else ("unknown", "unknown request")
            kinds[(error, request)] = kinds.get((error, request), 0) + 1
        told = []
        for (error, request), count in kinds.items():
            meaning = self.X_MEANINGS.get((error, request)) or self.X_MEANINGS.get((error, None))
            told.append(f"{count} × {error} on {request}" + (f" ({meaning})" if meaning else ""))
        step(f"X refused {len(self.x_errors)} of the client's requests, which it passes over: {'; '.join(told)}; "
             f"the lines are in {self.path}")


def run_walk(walk, script, app, folder_a, shots, on_line):
    """Runs the walk over the first run; its output lines, each handed to on_line as it comes."""
    env = dict(app.env, VESKU_WALK_PASSWORD=PASSWORD, A_SHARE=folder_a)
    step(f"vesku-walk plays the new user through {os.path.relpath(script, ROOT)}: each of its steps below is "
         "a \"walk:\" line, printed as the step begins")
    # The browser's window is a part of the login dialog a person sees and types into.
    walker = subprocess.Popen([walk, "--program", "vesku,vesku.exe,chromium", "--shots", shots, "--log", app.log(),
                               script], env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []

    def read():
        for line in walker.stdout:
            lines.append(line.rstrip("\n"))
            # The walk's own clock started with the walk; its steps are told on the run's.
            step("  walk: " + WALK_CLOCK.sub("", line.rstrip("\n"), count=1))
            on_line(line)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    walker.wait()
    reader.join(timeout=10)
    if walker.returncode != 0:
        raise Fail(f"the walk stopped (exit {walker.returncode}); its pictures are in {shots}")
    return lines


def geometries(lines, title):
    """The walk's `geometry` lines of the window named title: (width, height, x, y) each."""
    pattern = re.compile(r'geometry "' + re.escape(title) + r'" (\d+)x(\d+)\+(-?\d+)\+(-?\d+)$')
    return [tuple(int(n) for n in m.groups()) for m in (pattern.match(line) for line in lines) if m]


def check_rows(lines):
    """The geometries around the bottom edge's two 10-pixel drags: each ends on a whole row, so the window
    never shrinks and grows by less than the drag and a row, and at least once by more than the drag. The rows
    are counted from the list's height at that moment, which a transfer's bar below it changes: when the bar
    went between the drags, the list already had its room and the next drag may grow the window by less than
    the drag, so neither the heights nor each step need differ by whole rows."""
    heights = [g[1] for g in geometries(lines, "Vesku")]
    if len(heights) != 3:
        raise Fail(f"the walk printed {len(heights)} geometries of the share list, not 3")
    grown = [after - before for before, after in zip(heights, heights[1:])]
    if any(not 0 <= g < 10 + ROW_HEIGHT for g in grown) or max(grown) <= 10:
        raise Fail(f"10-pixel drags of the bottom edge changed the height by {grown[0]} and {grown[1]} pixels: not up "
                   f"to the next whole {ROW_HEIGHT}-pixel row ({' -> '.join(map(str, heights))})")
    step(f"10-pixel drags of its bottom edge grew the share list to whole rows ({' -> '.join(map(str, heights))})")


def check_browser_followed(lines):
    """The login dialog's and the browser window's geometries before and after the dialog's drag: the
    browser kept its place on the dialog and the dialog moved."""
    dialog, browser = geometries(lines, "Install"), geometries(lines, "Sign in")
    if len(dialog) != 2 or len(browser) != 2:
        raise Fail(f"the walk printed {len(dialog)} geometries of the dialog and {len(browser)} of the browser, "
                   "not 2 each")
    offsets = [(b[2] - d[2], b[3] - d[3]) for d, b in zip(dialog, browser)]
    if dialog[0][2:] == dialog[1][2:]:
        raise Fail(f"dragging the login dialog did not move it ({dialog[0]})")
    if offsets[0] != offsets[1] or browser[0][:2] != browser[1][:2]:
        raise Fail(f"the browser's window did not follow the dialog: dialog {dialog}, browser {browser}")
    step(f"the browser's window followed the dragged dialog (at {offsets[0][0]},{offsets[0][1]} on it, "
         f"{browser[0][0]}x{browser[0][1]})")


def read_png_rgb(path):
    """The rows of an 8-bit RGB PNG without interlacing (as vesku-walk writes its pictures): (width, rows)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise Fail(f"{path} is no PNG")
    pos, idat, width, height = 8, b"", 0, 0
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour != 2 or interlace != 0:
                raise Fail(f"{path} is not 8-bit RGB")
        elif kind == b"IDAT":
            idat += body
    raw, stride = zlib.decompress(idat), width * 3
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a, b = (line[i - 3] if i >= 3 else 0), previous[i]
            c = previous[i - 3] if i >= 3 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        previous = line
    return width, rows


# The fake's login pages have this background (tests/fakes/webservice/login.py MARKER).
PAGE_MARKER = bytes.fromhex("1fa37c")


def check_page_on_screen(lines, shots):
    """The root picture of the browser's last geometry step: the service's page (its marker colour) fills the
    browser window's rectangle, and the dialog, not the page, shows just outside it."""
    pictures = sorted(name for name in os.listdir(shots) if re.match(r"\d+_geometry_Sign-in\.png$", name))
    browser = geometries(lines, "Sign in")
    if not pictures or not browser:
        raise Fail("no picture of the browser's window")
    width, height, x, y = browser[-1]
    _, rows = read_png_rgb(os.path.join(shots, pictures[-1]))

    def pixel(px, py):
        return rows[py][px * 3:px * 3 + 3]

    inside = [(x + 2, y + 2), (x + width - 3, y + 2), (x + 2, y + height - 3), (x + width - 3, y + height - 3),
              (x + width // 2, y + height // 2)]
    if any(pixel(px, py) != PAGE_MARKER for px, py in inside):
        raise Fail(f"the service's page does not fill the browser's window {width}x{height}+{x}+{y} in {pictures[-1]}")
    if x >= 3 and pixel(x - 3, y + height // 2) == PAGE_MARKER:
        raise Fail(f"the service's page shows outside the browser's window {width}x{height}+{x}+{y}")
    step(f"the service's page fills the browser's window ({width}x{height}+{x}+{y}) on the dialog")


def check_form_served_once(fake):
    """F5 on the form did not reload it: the fake served the form once and took one sign-in."""
    counts = fake.control({"cmd": "login_requests"})["counts"]
    served, posted = counts.get("base GET /host/login.ashx", 0), counts.get("base POST /host/login.ashx", 0)
    if served != 1 or posted != 1:
        raise Fail(f"the fake served the sign-in form {served} time(s) and took {posted} sign-in(s), not 1 and 1")
    step("the service's form was served once (F5 did not reload it) and took one sign-in")


def new_user(engine, vesku, walk, script, demo_dir, shots, person, hosts, cleanup):
    fake = Fake(os.path.join(demo_dir, "fake-service"))
    hosts.append(fake)
    step(f"fake service at {fake.ready['url']}, gateway on port {fake.ready['gateway_port']}")
    fake.control({"cmd": "seed", "accounts": [{"email": ACCOUNT, "password": PASSWORD}]})
    home_a, home_b = os.path.join(demo_dir, "A"), os.path.join(demo_dir, "B")
    for home in (home_a, home_b):
        prepare_home(home, fake.ready)
    step(f"account {ACCOUNT} seeded; the fake's addresses and CA written into the fresh homes A and B")
    app = App(vesku, home_a)
    cleanup.append(lambda: end_program(app.log()))
    folder_a = os.path.join(home_a, "My Vesku")
    if person:
        display = os.environ["DISPLAY"]
    else:
        screen = Screen()
        cleanup.append(screen.stop)
        display = screen.name
        step(f"Xvfb on display {display} with trayer as the tray")
    app.env["DISPLAY"] = display
    if shutil.which("chromium", path=app.env.get("PATH")) is None:
        raise Skip("chromium is not installed: the login service's pages need it (scripts/common.sh lists it)")
    # The first run signs in through the login service's pages in the browser: A's browser trusts the
    # fake's CA and the client's "CLSBaseURL" names the fake's login listener.
    trust_ca_for_browser(home_a, fake.ready["ca"])
    step("A's browser trusts the fake's CA; the login service is the fake's login pages")
    # No computer is named to the other: B's files reach A through the fake's storage, where the large one's
    # download can be held while the walk looks at its transfer panel.
    fake.control({"cmd": "gateway_neighbors", "none": True})
    joiner = Joiner(engine, fake, hosts, home_b, folder_a, app.log())
    cleanup.append(joiner.stopping.set)
    joiner.start()
    first = subprocess.Popen([vesku], env=app.env, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                             errors="replace")
    client_errors = ClientErrors(first.stderr, os.path.join(demo_dir, "A.stderr"))
    cleanup.insert(0, client_errors.tell)  # told once every client process has ended
    cleanup.append(lambda: stop_child(first))
    step(f"vesku runs its first run in home A (process {first.pid})")
    if person:
        print(f"\n  You are the new user. Press \"get started\" and sign in on the service's page with {ACCOUNT},\n"
              f"  password {PASSWORD} (the fake's seeded account; it lives on this computer for this run only).\n",
              flush=True)
        while first.poll() is None:
            time.sleep(0.2)
        arrived = os.path.join(folder_a, NEW_USER_FILE)
        end = time.monotonic() + 1800
        while joiner.digest is None or sha256(arrived) != joiner.digest:
            if joiner.error is not None:
                raise Fail(f"host B: {joiner.error}")
            if time.monotonic() > end:
                raise Fail(f"{NEW_USER_FILE} from B did not arrive in A's My Vesku")
            time.sleep(0.5)
        step(f"{NEW_USER_FILE}, written by host B, arrived in A's My Vesku; end Vesku from its tray menu to finish")
        while program_pids(app.log()):
            time.sleep(0.5)
        return
    lines = run_walk(walk, script, app, folder_a, shots, joiner.walk_says)
    if joiner.error is not None:
        raise Fail(f"host B: {joiner.error}")
    if joiner.digest is None or sha256(os.path.join(folder_a, NEW_USER_FILE)) != joiner.digest:
        raise Fail(f"{NEW_USER_FILE} from B is not in A's My Vesku with B's SHA-256")
    step(f"{NEW_USER_FILE} from B arrived in A's My Vesku with the same SHA-256 and showed in A's share list")
    if joiner.large_digest is None or sha256(os.path.join(folder_a, LARGE_FILE)) != joiner.large_digest:
        raise Fail(f"{LARGE_FILE} from B is not in A's My Vesku with B's SHA-256")
    step(f"{LARGE_FILE} from B arrived in A's My Vesku with the same SHA-256; its transfer panel opened on the way")
    check_browser_followed(lines)
    check_page_on_screen(lines, shots)
    check_form_served_once(fake)
    check_rows(lines)
    step(f"the new user's walk is done; its pictures are in {shots}")


def main_new_user(args):
    demo_dir = os.path.abspath(args.dir)
    shutil.rmtree(demo_dir, ignore_errors=True)
    os.makedirs(demo_dir, mode=0o700)
    shutil.rmtree(args.shots, ignore_errors=True)
    os.makedirs(args.shots, exist_ok=True)
    hosts, cleanup = [], []
    failed = None
    skipped = None
    try:
        new_user(args.engine, args.vesku, args.walk, args.script, demo_dir, args.shots, args.person, hosts, cleanup)
    except Skip as reason:
        skipped = reason
    except (Fail, subprocess.CalledProcessError, OSError) as error:
        failed = error
    except KeyboardInterrupt:
        failed = Fail("interrupted")
    for undo in reversed(cleanup):
        undo()
    for process in reversed(hosts):
        if isinstance(process, Host):
            process.stop()
    if failed is not None:
        print(f"FAILED: {failed}", file=sys.stderr)
        for process in hosts:
            if isinstance(process, Host):
                print(f"--- host {os.path.basename(process.home)}: last log lines ---", file=sys.stderr)
                sys.stderr.writelines(process.log_tail())
        print("--- client A: last log lines ---", file=sys.stderr)
        sys.stderr.writelines(read_tail(os.path.join(demo_dir, "A", "data", "quorbel-vesku", "vesku.log"), 40))
    for process in hosts:
        if isinstance(process, Fake):
            process.stop()
    if skipped is not None:
        print(f"SKIPPED: {skipped}", flush=True)
        return SKIPPED
    step("hosts and fake stopped")
    return 1 if failed is not None else 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--new-user":
        parser = argparse.ArgumentParser(prog="run_demo.py --new-user")
        parser.add_argument("--engine", required=True)
        parser.add_argument("--vesku", required=True)
        parser.add_argument("--walk", required=True)
        parser.add_argument("--script", required=True)
        parser.add_argument("--dir", required=True)
        parser.add_argument("--shots", required=True)
        parser.add_argument("--person", action="store_true",
                            help="the person at DISPLAY is the new user: no walk, the account is printed")
        return main_new_user(parser.parse_args(sys.argv[2:]))
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    engine, vesku, demo_dir = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
    shutil.rmtree(demo_dir, ignore_errors=True)
    os.makedirs(demo_dir, mode=0o700)
    hosts = []
    failed = None
    try:
        demo(engine, vesku, demo_dir, hosts)
    except (Fail, subprocess.CalledProcessError, OSError) as error:
        failed = error
    for process in reversed(hosts):
        if isinstance(process, (Host, App)):
            code = process.stop()
            if code != 0 and failed is None:
                failed = Fail(f"host {os.path.basename(process.home)} exited with {code}")
    if failed is not None:
        print(f"FAILED: {failed}", file=sys.stderr)
        for process in hosts:
            if isinstance(process, (Host, App)):
                print(f"--- host {os.path.basename(process.home)}: last log lines ---", file=sys.stderr)
                sys.stderr.writelines(process.log_tail())
    for process in hosts:
        if isinstance(process, Fake):
            process.stop()
    step("hosts and fake stopped")
    return 1 if failed is not None else 0


if __name__ == "__main__":
    sys.exit(main())
