"""Two computers on one share against the fake service: the end-to-end harness.

Model: a test gets its own folder, its own fake service (web service, storage, gateway and central
database in one process, started on a copy of the signed-in fixture's fake state) and two engine hosts
(`tools/vesku-engine`, one process per computer) on copies of the fixture's two signed-in homes. Host A
creates the share, host B joins it. Every wait polls (the folders, a host's `status`, the fake's
`state`/`stats`) against a generous deadline; nothing sleeps for a fixed time to let something happen.

Threads: one reader thread per host turns its standard output into a list of JSON events under the
host's condition; everything else runs on the test's thread.

Environment (CTest sets it; by hand the defaults below serve a build in build/test):
  VESKU_ENGINE         the host program
  VESKU_ENGINE_CRASH   the test driver with --crash-at
  VESKU_CLOUD_HOMES    the fixture folder made by `python3 -m cloud.homes`
  VESKU_TEST_PKI_DIR   the test PKI (read by fakekit)
  VESKU_E2E_SCALE      multiplies every deadline (slow machines, sanitizers)
  VESKU_E2E_KEEP       keep the test folders (their path is printed)
"""

import errno
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from fakekit.testing import FakeProcess, pki_dir

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
ACCOUNT = "ann@example.test"
PASSWORD = "correct horse battery staple"
SHARE_NAME = "Team"
TEMP_MARKERS = (".$$$_JUX_", ".$$$_JUX-")
CONFLICT = re.compile(r"^(?P<stem>.*) \(conflict at [0-9_-]+\)(?P<n>\d*)(?P<ext>\.[^.]*)?$")


def scale():
    try:
        return max(1.0, float(os.environ.get("VESKU_E2E_SCALE", "1")))
    except ValueError:
        return 1.0


def deadline(seconds):
    return time.monotonic() + seconds * scale()


def program(crash=False):
    name = "VESKU_ENGINE_CRASH" if crash else "VESKU_ENGINE"
    default = os.path.join(ROOT, "build", "test", "tests", "e2e", "vesku-engine-crash") if crash else \
        os.path.join(ROOT, "build", "test", "tools", "vesku-engine")
    path = os.environ.get(name) or default
    if not os.access(path, os.X_OK):
        raise unittest.SkipTest("%s not built (%s)" % (name, path))
    return path


def homes_dir():
    return os.environ.get("VESKU_CLOUD_HOMES") or os.path.join(ROOT, "build", "test", "tests", "e2e", "cloud", "homes")


def poll(check, what, seconds=240, every=0.1, on_timeout=None):
    """Calls check() until it returns something true; its value. Raises AssertionError at the deadline."""
    end = deadline(seconds)
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= end:
            detail = on_timeout() if on_timeout else ""
            raise AssertionError("timed out after %.0f s waiting for %s%s" % (seconds * scale(), what, detail))
        time.sleep(every)


# --- trees ------------------------------------------------------------------------------------------

_digests = {}


def file_sha256(path, st):
    """SHA-256 of a file, cached by identity, size and time so that polling a large tree stays cheap."""
    key = (path, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
    cached = _digests.get(key)
    if cached is None:
        h = hashlib.sha256()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        cached = _digests[key] = h.hexdigest()
    return cached


def tree(root):
    """{relative path: "dir" | sha256 hex} of everything below root, links not followed.

    A file that changes or vanishes while it is read makes the whole reading None (read again)."""
    out = {}
    try:
        stack = [""]
        while stack:
            rel = stack.pop()
            with os.scandir(os.path.join(root, rel)) as it:
                for entry in it:
                    path = rel + "/" + entry.name if rel else entry.name
                    st = entry.stat(follow_symlinks=False)
                    if stat.S_ISDIR(st.st_mode):
                        out[path] = "dir"
                        stack.append(path)
                    elif stat.S_ISREG(st.st_mode):
                        out[path] = file_sha256(os.path.join(root, path), st)
                    else:
                        out[path] = "other"
    except OSError as e:
        if e.errno in (errno.ENOENT, errno.ENOTDIR, errno.ESTALE):
            return None
        raise
    return out


def conflict_origin(path):
    """The path a conflict copy was made from, or None when path is no conflict copy."""
    folder, _, name = path.rpartition("/")
    m = CONFLICT.match(name)
    if not m:
        return None
    return (folder + "/" if folder else "") + m.group("stem") + (m.group("ext") or "")


def check_nothing_lost(test, final, written, last, what=""):
    """A converged tree against the books of what was written: no file holds bytes never written (written:
    every SHA-256 ever written), and every content last written at a path and not deleted (last: path ->
    SHA-256) is at that path or in a conflict copy anywhere up its chain ("b (conflict at T) (conflict at
    T).txt" keeps a content of "b (conflict at T).txt" and of "b.txt": three computers writing one file at
    once make such chains). Then last becomes the tree's files: a content kept only in a conflict copy is
    that copy's from now on, which the test may edit or delete as a user would."""
    prefix = what + ": " if what else ""
    alien = sorted(p for p, v in final.items() if v != "dir" and v not in written)
    test.assertEqual(alien, [], prefix + "files holding bytes the test never wrote")
    copies = {}
    for path, value in final.items():
        origin = conflict_origin(path)
        while origin is not None:
            copies.setdefault(origin, set()).add(value)
            origin = conflict_origin(origin)
    lost = sorted(p for p, v in last.items() if final.get(p) != v and v not in copies.get(p, ()))
    test.assertEqual(lost, [], prefix + "contents last written and not deleted, found neither at their path nor "
                               "in a conflict copy of it")
    last.clear()
    last.update((p, v) for p, v in final.items() if v != "dir")


def normalised(t):
    """The tree with every conflict copy named "<stem> (conflict)<ext>" (copies of one file numbered
    " (conflict 2)", ... in content order), so that expected trees need not know the times in the names."""
    if t is None:
        return None
    out = {}
    copies = {}
    for path, value in t.items():
        origin = conflict_origin(path)
        if origin is None:
            out[path] = value
        else:
            copies.setdefault(origin, []).append(value)
    for origin, values in copies.items():
        folder, _, name = origin.rpartition("/")
        stem, dot, ext = name.rpartition(".") if "." in name[1:] else (name, "", "")
        for i, value in enumerate(sorted(values)):
            label = " (conflict)" if i == 0 else " (conflict %d)" % (i + 1)
            out[(folder + "/" if folder else "") + stem + label + (dot + ext)] = value
    return out


def temp_files(t):
    return sorted(p for p in (t or {}) if any(m in p.rpartition("/")[2] for m in TEMP_MARKERS))


def diff(got, want):
    if got is None:
        return "(the tree changed while it was read)"
    lines = []
    for path in sorted(set(got) | set(want)):
        if got.get(path) != want.get(path):
            lines.append("  %s: have %s, want %s" % (path, _short(got.get(path)), _short(want.get(path))))
    return "\n".join(lines[:40]) + ("\n  ..." if len(lines) > 40 else "")


def _short(value):
    return value[:12] if value and value not in ("dir", "other") else value


def sha(data):
    return hashlib.sha256(data).hexdigest()


# --- writing as a user does ----------------------------------------------------------------------------

def write(root, rel, data, later_than=None):
    """Writes a file in place (made with its folders when missing). later_than: a path whose time the new
    time must pass by at least two seconds (a same-size edit is found by its time, in whole seconds)."""
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    before = os.stat(path).st_mtime_ns if later_than is None and os.path.exists(path) else None
    with open(path, "wb") as f:
        f.write(data)
    if later_than is not None or before is not None:
        reference = os.stat(os.path.join(root, later_than)).st_mtime_ns if later_than is not None else before
        now = os.stat(path).st_mtime_ns
        if now < reference + 2_000_000_000:
            t = reference + 2_000_000_000
            os.utime(path, ns=(t, t))
    return sha(data)


def big_pieces(size, seed, piece=4 << 20):
    """size pseudo-random bytes that the seed decides, in pieces of at most `piece` bytes. No piece repeats
    another, nor any stretch of one: a copy, a resume or a delta of them sends what it claims to."""
    n = 0
    while size:
        length = min(piece, size)
        yield hashlib.shake_256(b"vesku-%d-%d" % (seed, n)).digest(length)
        size -= length
        n += 1


def write_big(root, rel, size, seed):
    """A file of size pseudo-random bytes (the seed decides them, see big_pieces); its SHA-256."""
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    h = hashlib.sha256()
    with open(path, "wb") as f:
        for piece in big_pieces(size, seed):
            f.write(piece)
            h.update(piece)
    return h.hexdigest()


def remove(root, rel):
    path = os.path.join(root, rel)
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    else:
        os.unlink(path)


def rename(root, old, new):
    os.makedirs(os.path.dirname(os.path.join(root, new)), exist_ok=True)
    os.rename(os.path.join(root, old), os.path.join(root, new))


# --- the fake -------------------------------------------------------------------------------------------

class Cloud:
    """The fake service of one test, started on a copy of the fixture's state (its account and hosts)."""

    # Whether hosts are told the gateway's port (--gateway); a fake on the default port 443 needs no override.
    GATEWAY_OVERRIDE = True

    def __init__(self, folder, port=0, gateway_port=0, fresh=False, ephemeral=False, peers=False, wrap=(), extra=()):
        """wrap: a command prefix the fake runs under; extra: more arguments for it."""
        self.state = os.path.join(folder, "fake")
        if not fresh and not os.path.isdir(self.state):
            shutil.copytree(os.path.join(homes_dir(), "fake"), self.state)
        # Sessions between the computers need the KP2P server: it answers their NAT discovery, after
        # which they ask for neighbours, and it makes the direct roads.
        args = ["--gateway"] + (["--kp2p"] if peers else []) + (["--ephemeral"] if ephemeral else [])
        if port:
            args += ["--port", str(port), "--gateway-port", str(gateway_port)]
        self.fake = FakeProcess("webservice", state=self.state, args=args + list(extra), wrap=wrap)
        self.url = self.fake.ready["url"]
        self.ca = self.fake.ready["ca"]
        self.updates = self.fake.ready.get("updates")
        self.port = self.fake.port
        self.gateway_port = self.fake.ready["gateway_port"]
        if not peers:
            # The cloud road alone: the gateway names no neighbours, so no session between the computers
            # carries what a test means to see travel through the storage.
            self.must("gateway_neighbors", none=True)

    def must(self, cmd, **fields):
        return self.fake.must(cmd, **fields)

    def control(self, cmd, **fields):
        return self.fake.control(cmd, **fields)

    def state_data(self):
        return self.must("state")["state"]

    def share(self, name=SHARE_NAME):
        for share in self.state_data()["shares"].values():
            if share["name"] == name:
                return share
        return None

    def transactions(self, share_id=None):
        return [t for t in self.state_data()["transactions"] if share_id is None or t["share"] == share_id]

    def requests(self, tail=None, clear=False):
        entries = self.must("requests", clear=clear)["requests"]
        return [e for e in entries if tail is None or e["target"].partition("?")[0].endswith(tail)]

    def call_as(self, host_id, method, body):
        """One host-service method called as the host does it (its credentials from the fake's state), for
        what another computer does through the web service while its engine is not running: (status, answer)."""
        host = self.state_data()["hosts"][str(host_id)]
        context = ssl.create_default_context(cafile=self.ca)
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=context, timeout=60 * scale())
        try:
            conn.request("POST", "/api/ws/hostservice.svc/HostServiceV3/" + method,
                         body=json.dumps(body).encode(), headers={
                             "Content-Type": "application/json", "X-Sync-ClientId": str(host_id),
                             "X-Sync-AuthCode": host["auth_code"]})
            response = conn.getresponse()
            raw = response.read()
        finally:
            conn.close()
        return response.status, json.loads(raw) if raw.strip() else None

    def close(self):
        self.fake.close()


# --- a host -----------------------------------------------------------------------------------------------

class HostExited(AssertionError):
    pass


class Host:
    """One computer: `vesku-engine --home DIR` against the test's fake, driven through its JSON lines."""

    def __init__(self, name, home, cloud, logs, folder=None, crash_at=None, wrap=()):
        self.name = name
        self.wrap = list(wrap)  # a command prefix the host runs under (such as `ip netns exec NS`)
        self.home = home
        self.cloud = cloud
        self.logs = logs
        self.folder = folder
        self.crash_at = crash_at
        self.proc = None
        self.starts = 0

    # --- life --------------------------------------------------------------------------------------

    def start(self, create=None, join=None, crash_at=None, extra=()):
        """Starts the host (with --create/--join on the first start); returns at once (see ready())."""
        assert self.proc is None or self.proc.poll() is not None, "%s is running" % self.name
        self.starts += 1
        args = self.wrap + [program(crash=crash_at is not None), "--home", self.home, "--service", self.cloud.url,
                            "--ca", self.cloud.ca]
        if self.cloud.GATEWAY_OVERRIDE:
            args += ["--gateway", str(self.cloud.gateway_port)]
        # The fake's update check where the host shares the fake's loopback; elsewhere (a namespace) the engine
        # host writes "SkipAutoUpdate" instead.
        if not self.wrap and self.cloud.updates:
            args += ["--updates", self.cloud.updates]
        if create or join:
            args += ["--create" if create else "--join", create or join, "--folder", self.folder]
        if crash_at:
            args += ["--crash-at", crash_at]
        args += list(extra)
        self.stderr_path = os.path.join(self.logs, "%s.%d.stderr" % (self.name, self.starts))
        self.events = []
        self.cv = threading.Condition()
        self.eof = False
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1")
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                         env=env, start_new_session=True)
        self.reader = threading.Thread(target=self._read, args=(self.proc, self.cv, self.events, self.starts),
                                       name="%s-stdout" % self.name, daemon=True)
        self.reader.start()
        return self

    def _read(self, proc, cv, events, starts):
        """Reads one start's output into that start's events. A reader that ends late, its host gone and the
        next one started, touches nothing of the next start (it once closed the new host's output)."""
        transcript = open(os.path.join(self.logs, "%s.%d.stdout" % (self.name, starts)), "w")
        for raw in proc.stdout:
            transcript.write(raw.decode("utf-8", "replace"))
            transcript.flush()
            try:
                event = json.loads(raw)
            except ValueError:
                event = {"event": "unreadable", "text": raw.decode("utf-8", "replace")}
            event["_t"] = time.monotonic()
            with cv:
                events.append(event)
                cv.notify_all()
        transcript.close()
        proc.stdout.close()
        with cv:
            if cv is self.cv:
                self.eof = True
            cv.notify_all()

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_event(self, match, what, seconds=240, start=0):
        """The first event from index start on for which match(event) holds; fails when the host exits first."""
        end = deadline(seconds)
        with self.cv:
            while True:
                for event in self.events[start:]:
                    if match(event):
                        return event
                if self.eof:
                    raise HostExited("%s ended (status %s) before %s%s" % (
                        self.name, self.proc.wait(), what, self.tail()))
                left = end - time.monotonic()
                if left <= 0:
                    self.dump_stacks("timed out waiting for " + what)
                    raise AssertionError("%s: timed out waiting for %s%s" % (self.name, what, self.tail()))
                self.cv.wait(min(left, 1.0))

    def ready(self, seconds=300):
        """Waits for the ready line; the share id it names."""
        event = self.wait_event(lambda e: e.get("event") == "ready", "ready", seconds)
        return event.get("share", 0)

    def send(self, cmd, **fields):
        line = json.dumps(dict(fields, cmd=cmd)) + "\n"
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()

    def command(self, cmd, seconds=120, **fields):
        with self.cv:
            start = len(self.events)
        self.send(cmd, **fields)
        reply = self.wait_event(lambda e: e.get("event") == "reply" and e.get("cmd") == cmd, "reply to " + cmd,
                                seconds, start)
        if not reply.get("ok"):
            raise AssertionError("%s: %s failed: %s" % (self.name, cmd, reply))
        return reply

    def status(self):
        return self.command("status")

    def pause(self):
        self.command("pause")

    def resume(self):
        self.command("resume")

    def stop(self, seconds=180):
        """Stops the host through its control line; asserts a clean exit (0)."""
        if not self.running():
            return self.proc.returncode if self.proc else None
        try:
            self.send("stop")
            self.proc.stdin.close()
        except (BrokenPipeError, OSError):
            pass
        try:
            status = self.proc.wait(timeout=seconds * scale())
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("%s did not stop within %.0f s%s" % (self.name, seconds * scale(), self.tail()))
        self.reader.join(30)
        if status != 0:
            raise AssertionError("%s exited with %s%s" % (self.name, status, self.tail()))
        return status

    def kill(self):
        """SIGKILL, as a crash or a pulled plug; waits for the process to be gone."""
        if self.running():
            os.kill(self.proc.pid, signal.SIGKILL)
        if self.proc is not None:
            self.proc.wait()
            self.reader.join(30)
            try:
                self.proc.stdin.close()
            except OSError:
                pass

    def killed(self):
        return self.proc is not None and self.proc.poll() == -signal.SIGKILL

    # --- diagnostics ---------------------------------------------------------------------------------

    def dump_stacks(self, why):
        """A running host that stopped answering: every thread's stack (with gdb, where it is installed),
        into the logs folder and at once to standard error, which a runner that kills the test later
        still shows."""
        if not self.running() or shutil.which("gdb") is None:
            return
        try:
            stacks = subprocess.run(["gdb", "-p", str(self.proc.pid), "-batch", "-ex", "thread apply all bt 40"],
                                    capture_output=True, text=True, timeout=120).stdout
        except (OSError, subprocess.SubprocessError) as e:
            stacks = "gdb failed: %s" % e
        text = "\n--- %s %s: the threads' stacks ---\n%s" % (self.name, why, stacks)
        with open(os.path.join(self.logs, "%s.%d.stacks" % (self.name, self.starts)), "w") as f:
            f.write(text)
        sys.stderr.write(text)
        sys.stderr.flush()

    def tail(self, lines=40):
        out = []
        for path in [self.stderr_path] + sorted(_log_files(self.home)):
            try:
                with open(path, "rb") as f:
                    text = f.read()[-20000:].decode("utf-8", "replace").splitlines()[-lines:]
            except OSError:
                continue
            if text:
                out.append("\n--- %s (%s) ---\n%s" % (self.name, os.path.basename(path), "\n".join(text)))
        return "".join(out)


def _log_files(home):
    for base, _, files in os.walk(home):
        for name in files:
            if name.endswith(".log"):
                yield os.path.join(base, name)


def log_lines(home, pattern):
    """Lines of the home's logs that match the regular expression."""
    rx = re.compile(pattern)
    found = []
    for path in _log_files(home):
        with open(path, "rb") as f:
            found += [line for line in f.read().decode("utf-8", "replace").splitlines() if rx.search(line)]
    return found


# --- the test case --------------------------------------------------------------------------------------

class CloudTest(unittest.TestCase):
    """Per test: a folder, a fake, homes A and B copied from the fixture, A creates the share, B joins it.

    Subclasses may set CRASH = {"A": "write:3"} (host -> --crash-at), START = False (start by hand) or
    HOSTS = ("A", "B", "C") (a third computer, self.C, joins the share after B)."""

    START = True
    PEERS = False  # whether the fake's gateway names the computers to one another (sessions between them)
    CRASH = {}
    HOSTS = ("A", "B")

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vesku-cloud-%s-" % self._testMethodName[5:30])
        keep = bool(os.environ.get("VESKU_E2E_KEEP"))
        self.addCleanup(self._remove_dir, keep)
        self.logs = os.path.join(self.dir, "logs")
        os.makedirs(self.logs)
        self.cloud = self.make_cloud()
        self.addCleanup(self.cloud.close)
        self.hosts = {}
        for name in self.HOSTS:
            home = os.path.join(self.dir, "home-" + name)
            shutil.copytree(os.path.join(homes_dir(), name), home, symlinks=True)
            self.prepare_home(name, home)
            folder = os.path.join(self.dir, "share-" + name)
            self.hosts[name] = Host(name, home, self.cloud, self.logs, folder, wrap=self.host_wrap(name))
        self.A, self.B, self.C = self.hosts["A"], self.hosts["B"], self.hosts.get("C")
        self.want = {}
        self.addCleanup(self._stop_hosts)
        if self.START:
            self.start_pair()

    # --- where the fake and the hosts run (tests/e2e/netns/ puts them in network namespaces) -----------

    def make_cloud(self):
        return Cloud(self.dir, peers=self.PEERS)

    def prepare_home(self, name, home):
        pass

    def host_wrap(self, name):
        return ()

    def start_pair(self, crash=None):
        crash = crash if crash is not None else self.CRASH
        self.A.start(create=SHARE_NAME, crash_at=crash.get("A"))
        self.share_id = self.A.ready()
        self.assertNotEqual(self.share_id, 0, "A created no share" + self.A.tail())
        self.B.start(join=SHARE_NAME, crash_at=crash.get("B"))
        self.assertEqual(self.B.ready(), self.share_id, "B joined another share" + self.B.tail())
        self.fa, self.fb = self.A.folder, self.B.folder
        if self.C is not None:
            self.C.start(join=SHARE_NAME, crash_at=crash.get("C"))
            self.assertEqual(self.C.ready(), self.share_id, "C joined another share" + self.C.tail())
            self.fc = self.C.folder

    def _stop_hosts(self):
        failures = []
        for host in self.hosts.values():
            try:
                if host.running():
                    host.stop()
            except AssertionError as e:
                failures.append(str(e))
        if failures:
            raise AssertionError("\n".join(failures))

    def _remove_dir(self, keep):
        if keep or not _passed(self):
            sys.stderr.write("test folder kept: %s\n" % self.dir)
            return
        shutil.rmtree(self.dir, ignore_errors=True)

    # --- changes as a user makes them, with the tree both sides must end with (self.want) -------------

    def folder(self, side):
        return self.hosts[side].folder

    def put(self, side, rel, data, later_than=None):
        """Writes rel on one side; the expected tree gets its content and its folders."""
        digest = write(self.folder(side), rel, data, later_than)
        self._parents(rel)
        self.want[rel] = digest
        return digest

    def put_big(self, side, rel, size, seed):
        digest = write_big(self.folder(side), rel, size, seed)
        self._parents(rel)
        self.want[rel] = digest
        return digest

    def mkdir(self, side, rel):
        os.makedirs(os.path.join(self.folder(side), rel), exist_ok=True)
        self._parents(rel)
        self.want[rel] = "dir"

    def delete(self, side, rel):
        remove(self.folder(side), rel)
        for path in [p for p in self.want if p == rel or p.startswith(rel + "/")]:
            del self.want[path]

    def move(self, side, old, new):
        rename(self.folder(side), old, new)
        self._parents(new)
        for path in [p for p in self.want if p == old or p.startswith(old + "/")]:
            self.want[new + path[len(old):]] = self.want.pop(path)

    def _parents(self, rel):
        parts = rel.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            self.want["/".join(parts[:i])] = "dir"

    # --- convergence -----------------------------------------------------------------------------------

    def poll_hosts(self, check, what, seconds=240):
        """poll() with every host's log tail when it times out."""
        return poll(check, what, seconds, 0.2, lambda: "".join(h.tail(15) for h in self.hosts.values()))

    def converge(self, want=None, want_b=None, seconds=240, quiet=True):
        """Waits until A's tree equals want and B's equals want_b (default: want), conflict copies
        normalised (see normalised()); then, when quiet, until both hosts report no transfer left."""
        want = dict(self.want) if want is None else want
        want_b = want if want_b is None else want_b
        last = {}

        def matches():
            last["A"], last["B"] = normalised(tree(self.fa)), normalised(tree(self.fb))
            return last["A"] == want and last["B"] == want_b

        def explain():
            return "\nA:\n%s\nB:\n%s%s%s" % (diff(last.get("A"), want), diff(last.get("B"), want_b),
                                            self.A.tail(15), self.B.tail(15))

        poll(matches, "both trees to match", seconds, 0.2, explain)
        if quiet:
            poll(lambda: not any(h.status().get("busy") for h in (self.A, self.B)), "both hosts quiet", seconds,
                 0.5, explain)
            poll(matches, "both trees to match once quiet", seconds, 0.2, explain)
        return last["A"]

    def converge_same(self, seconds=240):
        """Waits until both trees are equal (exact names) and both hosts quiet; the tree."""
        last = {}

        def same():
            last["A"], last["B"] = tree(self.fa), tree(self.fb)
            return last["A"] is not None and last["A"] == last["B"] and not temp_files(last["A"])

        def explain():
            return "\nA against B:\n%s%s%s" % (diff(last.get("A"), last.get("B") or {}), self.A.tail(15),
                                              self.B.tail(15))

        poll(same, "both trees to be equal", seconds, 0.2, explain)
        poll(lambda: not any(h.status().get("busy") for h in (self.A, self.B)), "both hosts quiet", seconds, 0.5,
             explain)
        poll(same, "both trees to be equal once quiet", seconds, 0.2, explain)
        return last["A"]


    def converge_all_same(self, seconds=240):
        """converge_same() over every host: all trees equal (exact names), no temporary file, all quiet."""
        hosts = list(self.hosts.values())
        last = {}

        def same():
            for h in hosts:
                last[h.name] = tree(h.folder)
            first = last[hosts[0].name]
            return first is not None and not temp_files(first) and all(last[h.name] == first for h in hosts)

        def explain():
            first = last.get(hosts[0].name) or {}
            return "".join("\n%s against %s:\n%s" % (h.name, hosts[0].name, diff(last.get(h.name), first))
                           for h in hosts[1:]) + "".join(h.tail(15) for h in hosts)

        poll(same, "every tree to be equal", seconds, 0.2, explain)
        poll(lambda: not any(h.status().get("busy") for h in hosts), "every host quiet", seconds, 0.5, explain)
        poll(same, "every tree to be equal once quiet", seconds, 0.2, explain)
        return last[hosts[0].name]


    def assert_case_pair_settled(self, t, spellings, contents):
        """The tree t of a pair written at once under two spellings of one name: one of the spellings
        and one conflict copy, the two contents (SHA-256s) between them."""
        plain = [p for p in t if conflict_origin(p) is None]
        copies = [p for p in t if conflict_origin(p) is not None]
        self.assertEqual(len(plain), 1, t)
        self.assertIn(plain[0], spellings)
        self.assertEqual(len(copies), 1, t)
        self.assertEqual({t[plain[0]], t[copies[0]]}, set(contents), "both contents are kept")

    def later_files_flow(self):
        """Every host writes a file of its own; each reaches all of them."""
        for h in self.hosts.values():
            write(h.folder, "later from %s.txt" % h.name, b"written afterwards on " + h.name.encode())
        t = self.converge_all_same()
        for h in self.hosts.values():
            self.assertEqual(t["later from %s.txt" % h.name], sha(b"written afterwards on " + h.name.encode()))

def _passed(test):
    """Whether the test has neither failed nor erred so far (read while its cleanups run)."""
    outcome = getattr(test, "_outcome", None)
    result = getattr(outcome, "result", None)
    if result is None:
        return getattr(outcome, "success", True)
    return not any(t is test for t, _ in result.failures + result.errors)
