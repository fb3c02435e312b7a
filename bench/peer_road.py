#!/usr/bin/env python3
"""The peer road end to end: two engine hosts on a share without cloud storage, over the gateway's relay,
a direct ZELV tunnel or a hole-punched TCP connection.

  bench/peer_road.py [--build build/bench] [--road relay|zelv|tcp] [--rounds 20] [--copy-mib 256]
                     [--idle SECONDS [--settle SECONDS]] [--netns KIND_A,KIND_B [--loss PERCENT]]
                     [--json FILE] [--keep]

Never run under ctest (bench/peer_road_bench.cpp runs it for `scripts/bench`). Needs a Release build with
the host (`cmake --build build/bench --target vesku-engine`), python3 and openssl. It signs two homes in to
the fake service, A creates a share without cloud storage, B joins it. On the relay road every direct
attempt is refused (the fake answers "P2P_CONNECT_FAILED"), so a relay of the fake's gateway carries the
session; on the zelv and tcp roads the fake's KP2P server makes that one direct kind. Then it measures:

- connection set-up, --rounds times: the road is reset (the fake cuts the relay; on the zelv road its
  gateway has a short outage, which drops the KP2P socket's tunnels; a punched TCP connection outlives
  that while the peer stays listed, so on the tcp road B starts again), both sessions end, and the time
  from the first neighbour answer either host logs after that until both logged their new session's
  handshake as succeeded ("Connecting to client ...: succeeded"); p50 and p95. Beside it, TLS handshakes
  made by `openssl s_client`, their wall time less the process starts: through the relay the same three
  (two to the fake's gateway, one to an `openssl s_server`), on a direct road the one end to end;
- a --copy-mib MiB file written in A until B holds it (SHA-256 checked): seconds, MB/s and each host's
  CPU seconds, and the transfer alone (from B's "File copy started" line until A's "Successfully sent
  file" line: the 2.5 s a change waits before A reports it, the hashing and the announcement left out);
  beside it `openssl s_client` sending the same bytes to `openssl s_server` (through the fake's own
  splice on the relay road; straight on a direct road, with TLS 1.3 and TLS_AES_256_GCM_SHA384, the
  suite the hosts' sessions negotiate);
- with --idle, the hosts at rest with their one peer session: --settle seconds (default 30) after the
  session is listed and the rest is done, then over --idle seconds each host's wake-ups (the voluntary and
  involuntary context switches of all its threads, from /proc/<pid>/task/*/status) and CPU, a second, with
  a table per thread name (a thread started by a thread carries its name).

With --netns the fake and both hosts run in network namespaces behind NATs of the given kinds
(tests/e2e/netns/lab.py: none, full, restricted, symmetric), --loss percent of every packet dropped on
the way; the openssl references give way to a kernel TCP copy of the same size from A's namespace to B's
(B's NAT must let it in: none or full). Root only: without the privilege it says why and exits 77.

The hosts' set-up includes the gateway's brokering (and on the relay road the relay's two TLS legs
ended before the splice); the copy includes the engine's hashing, the temporary file and its move into
place. --json writes every figure to FILE for the benchmark program.
"""

import argparse
import json
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time
from datetime import datetime

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "fakes"), os.path.join(ROOT, "tests", "e2e"),
                os.path.join(ROOT, "bench")]

from cloud.harness import ACCOUNT, PASSWORD, tree, write_big  # noqa: E402
from cloud_road import Meter, Road, cpu_seconds, start_hosts, wait_until  # noqa: E402
from gateway.server import Relay  # noqa: E402
from netns import lab as netns_lab  # noqa: E402
from netns.road import NetnsCloud  # noqa: E402

NOT_RUN = 77

LOG_TIME = "%Y-%m-%d %H:%M:%S.%f"


def peers(host):
    return [(c["client"], c["type"]) for c in host.status().get("clients", [])]


def log_times(host, text):
    """The times of the host's log lines holding text, as datetimes."""
    out = []
    path = os.path.join(host.home, "data", "quorbel-vesku", "vesku-engine.log")
    with open(path, errors="replace") as f:
        for line in f:
            if text in line:
                try:
                    out.append(datetime.strptime(line[:23], LOG_TIME))
                except ValueError:
                    pass
    return out


# The type each host's `status` gives a session on each road.
ROAD_TYPES = {"relay": "relayed", "zelv": "ZELV", "tcp": "TCP"}


def on_road(a, b, road):
    kind = ROAD_TYPES[road]
    return [t for _, t in peers(a)] == [kind] and [t for _, t in peers(b)] == [kind]


def end_sessions(cloud, road, b):
    """Ends both sessions so that the hosts make the road again."""
    if road == "relay":
        cloud.must("gateway_relay_cut")
    elif road == "zelv":
        cloud.must("outage", ms=200)  # the gateway goes for a moment, and the KP2P socket's tunnels with it
    else:
        # A punched TCP connection outlives a gateway outage whenever the peer is still listed after it:
        # B starts again instead (its start-up comes before the neighbour answer the round counts from).
        b.stop()
        b.start()
        b.ready(900)


def set_up_rounds(cloud, a, b, rounds, road):
    figures = []
    for i in range(rounds):
        cut = datetime.now()
        end_sessions(cloud, road, b)

        def after(host, text):
            return [t for t in log_times(host, text) if t >= cut]

        wait_until(lambda: all(after(h, "]: succeeded") for h in (a, b)), 120, "round %d's sessions" % (i + 1), 0.05)
        answers = [t for h in (a, b) for t in after(h, "Neighbors response received")]
        done = [after(h, "]: succeeded")[0] for h in (a, b)]
        if not answers:
            raise SystemExit("round %d: no neighbour answer was logged after the cut" % (i + 1))
        figures.append((max(done) - min(answers)).total_seconds())
        wait_until(lambda: on_road(a, b, road), 60, "both sessions to be listed")
    return figures


def openssl_handshakes(cloud, work, road):
    """Through the relay two handshakes with the fake's gateway and one with an openssl s_server, on a
    direct road the one with the s_server; their summed seconds."""
    cert, key = make_cert(work)
    port = free_port()
    server = subprocess.Popen(["openssl", "s_server", "-quiet", "-accept", str(port), "-cert", cert, "-key", key],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port)
        total = 0.0
        targets = ["127.0.0.1:%d" % port]
        if road == "relay":
            targets[:0] = ["127.0.0.1:%d" % cloud.gateway_port] * 2
        for target in targets:
            t0 = time.monotonic()
            done = subprocess.run(["openssl", "s_client", "-connect", target, "-brief"], input=b"",
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            total += time.monotonic() - t0
            if done.returncode != 0:
                raise SystemExit("openssl s_client to %s failed: %s" % (target, done.stderr.decode()[-500:]))
        # Each s_client is a process of its own: its start (what `openssl version` takes) is no handshake.
        start = min(_timed(["openssl", "version"]) for _ in range(5))
        return total - len(targets) * start
    finally:
        server.kill()
        server.wait()


def _timed(argv):
    t0 = time.monotonic()
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
    return time.monotonic() - t0


def make_cert(work):
    cert, key = os.path.join(work, "ref.crt"), os.path.join(work, "ref.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-subj", "/CN=localhost", "-days", "1", "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port):
    # A bare connect: s_server takes it as a failed handshake and goes on accepting.
    def up():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    wait_until(up, 30, "port %d" % port, 0.02)


class _SpliceGateway:
    """What the fake's relay asks of its gateway: a lock and the cut setting (never)."""
    cv = threading.Condition()
    relay_cut_after = None


# What the hosts' sessions negotiate: TLS 1.3, whose first suite by the server's preference is this one.
SESSION_SUITE = "TLS_AES_256_GCM_SHA384"


def openssl_copy(work, source, size, spliced=True):
    """openssl s_client -> (the fake's splice ->) openssl s_server, the file's bytes; seconds."""
    cert, key = make_cert(work)
    suite = ["-tls1_3", "-ciphersuites", SESSION_SUITE]
    server_port, splice_port = free_port(), free_port()
    received = os.path.join(work, "openssl.out")
    # s_server's standard input stays open: at its end s_server would close the connection.
    with open(received, "wb") as out:
        server = subprocess.Popen(["openssl", "s_server", "-quiet", "-accept", str(server_port), "-cert", cert,
                                   "-key", key] + suite, stdin=subprocess.PIPE, stdout=out,
                                  stderr=subprocess.DEVNULL)
    listener = socket.create_server(("127.0.0.1", splice_port))
    try:
        wait_for_port(server_port)

        def splice():
            client, _ = listener.accept()
            upstream = socket.create_connection(("127.0.0.1", server_port))
            relay = Relay(1, 1, 2)
            threading.Thread(target=relay.attach, args=(0, client, _SpliceGateway), daemon=True).start()
            relay.attach(1, upstream, _SpliceGateway)

        if spliced:
            threading.Thread(target=splice, daemon=True).start()
        target = splice_port if spliced else server_port
        # s_client sends what its standard input gives; fed through a pipe, since a file's end read
        # before the handshake ends the session before any byte went out.
        client = subprocess.Popen(["openssl", "s_client", "-quiet", "-connect", "127.0.0.1:%d" % target] + suite,
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        t0 = time.monotonic()
        try:
            with open(source, "rb") as data:
                for block in iter(lambda: data.read(1 << 20), b""):
                    client.stdin.write(block)
            client.stdin.flush()
            wait_until(lambda: os.path.getsize(received) >= size, 600, "s_server to hold the bytes", 0.01)
        finally:
            client.kill()
            client.wait()
        return time.monotonic() - t0
    finally:
        listener.close()
        server.kill()
        server.wait()


def transfer_span(a, b):
    """Seconds from B's "File copy started" line to A's "Successfully sent file" line of the last copy."""
    started = log_times(b, "File copy started from remote client")
    sent = log_times(a, "Successfully sent file to host")
    if not started or not sent or sent[-1] < started[-1]:
        return None
    return (sent[-1] - started[-1]).total_seconds()


# The kernel's TCP copy between the namespaces: B's side counts what arrives until the end, A's side sends.
_RECEIVE = """
import socket, sys, time
listener = socket.create_server(("0.0.0.0", int(sys.argv[1])))
print("ready", flush=True)
conn, _ = listener.accept()
t0, got = time.monotonic(), 0
buffer = bytearray(1 << 20)
while True:
    n = conn.recv_into(buffer)
    if not n:
        break
    got += n
print(got, time.monotonic() - t0, flush=True)
"""
_SEND = """
import os, socket, sys
conn = socket.create_connection((sys.argv[1], int(sys.argv[2])))
piece, left = os.urandom(1 << 20), int(sys.argv[3])
while left:
    left -= conn.send(piece[:min(len(piece), left)])
conn.close()
"""


def kernel_tcp_copy(lab, size, port=9100):
    """size bytes over one kernel TCP connection from A's namespace to B's; seconds (accept to end)."""
    b = lab.computers["B"]
    target = b["address"] if b["kind"] == "none" else b["public"]
    receiver = subprocess.Popen(lab.wrap("B") + [sys.executable, "-c", _RECEIVE, str(port)], stdout=subprocess.PIPE,
                                text=True)
    try:
        if receiver.stdout.readline().strip() != "ready":
            raise SystemExit("the kernel copy's receiver did not start")
        subprocess.run(lab.wrap("A") + [sys.executable, "-c", _SEND, target, str(port), str(size)], check=True,
                       timeout=3600)
        got, seconds = receiver.stdout.readline().split()
        if int(got) != size:
            raise SystemExit("the kernel copy delivered %s of %d bytes" % (got, size))
        return float(seconds)
    finally:
        receiver.kill()
        receiver.wait()
        receiver.stdout.close()


def thread_switches(pid):
    """{thread id: (name, voluntary + involuntary context switches so far)} of a process."""
    out = {}
    base = "/proc/%d/task" % pid
    for tid in os.listdir(base):
        try:
            with open(os.path.join(base, tid, "comm")) as f:
                name = f.read().strip()
            count = 0
            with open(os.path.join(base, tid, "status")) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        count += int(line.split()[1])
        except OSError:  # the thread ended meanwhile
            continue
        out[tid] = (name, count)
    return out


def idle_wakeups(hosts, seconds):
    """Each host's wake-ups a second over the spell, in all and per thread name ({name: [threads, rate]}),
    and its CPU in percent of a core. A thread that began during the spell counts from 0; one that ended is
    lost."""
    before = {h.name: (thread_switches(h.proc.pid), cpu_seconds(h.proc.pid)) for h in hosts}
    t0 = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    out = {}
    for h in hosts:
        threads, cpu = before[h.name]
        names = {}
        for tid, (name, count) in thread_switches(h.proc.pid).items():
            entry = names.setdefault(name, [0, 0.0])
            entry[0] += 1
            entry[1] += (count - threads.get(tid, (name, 0))[1]) / elapsed
        out[h.name] = {"wakeups_per_s": sum(e[1] for e in names.values()), "threads": names,
                       "cpu_percent": (cpu_seconds(h.proc.pid) - cpu) / elapsed * 100}
    return out


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--road", choices=sorted(ROAD_TYPES), default="relay")
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--copy-mib", type=int, default=256)
    parser.add_argument("--idle", type=float, default=0, help="seconds to count the hosts' wake-ups at rest")
    parser.add_argument("--settle", type=float, default=30, help="with --idle: seconds at rest before counting")
    parser.add_argument("--json", help="write the figures to this file")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    parser.add_argument("--netns", metavar="KIND_A,KIND_B", help="the hosts behind NATs in network namespaces")
    parser.add_argument("--loss", type=float, default=0, help="with --netns: percent of packets dropped")
    args = parser.parse_args()
    figures = {"road": args.road}
    if not args.netns:
        return run(args, figures, None)
    kinds = args.netns.split(",")
    if len(kinds) != 2 or any(k not in netns_lab.KINDS for k in kinds):
        parser.error("--netns wants two of %s, comma-separated" % ", ".join(netns_lab.KINDS))
    reason = netns_lab.missing()
    if reason:
        print("not run: %s" % reason, file=sys.stderr)
        return NOT_RUN
    with netns_lab.Lab() as lab:
        lab.add("A", kinds[0])
        lab.add("B", kinds[1])
        lab.loss(args.loss, udp_only=False)
        figures.update(loss_percent=args.loss)
        return run(args, figures, lab)


def run(args, figures, lab):
    make_cloud = None
    if lab is not None:
        def make_cloud(*a, **k):
            return NetnsCloud(*a, wrap=lab.wrap(), extra=[
                "--listen", netns_lab.INTERNET_ADDRESS, "--name", netns_lab.SERVICE_NAME, "--leaf",
                netns_lab.SERVICE_NAME, "--gateway-port", "443"], **k)
    with Road(args, "vesku-peer-road-", peers=True, make_cloud=make_cloud) as road:
        work, cloud = road.work, road.cloud
        cloud.must("seed", accounts=[{"email": ACCOUNT, "password": PASSWORD}])
        if args.road == "relay":
            cloud.must("gateway_p2p", mode="fail")
        else:
            cloud.must("kp2p_direct", kinds=args.road)
        a, b, _ = start_hosts(work, cloud, share="Peers", create_extra=["--no-cloud"],
                              wrap=lab.wrap if lab is not None else None)
        road.hosts = (a, b)
        wait_until(lambda: on_road(a, b, args.road), 120, "a %s session between A and B" % ROAD_TYPES[args.road])

        if args.rounds > 0:
            rounds = set_up_rounds(cloud, a, b, args.rounds, args.road)
            reference = openssl_handshakes(cloud, work, args.road) if lab is None else None
            q = statistics.quantiles(rounds, n=20, method="inclusive") if len(rounds) > 1 else rounds * 19
            p50 = statistics.median(rounds)
            figures.update(setup_p50_s=p50, setup_p95_s=q[18], openssl_handshakes_s=reference,
                           setup_rounds=len(rounds))
            print("%s set-up, neighbour answer -> both sessions up, %d rounds: p50 %.3f s, p95 %.3f s" % (
                ROAD_TYPES[args.road], len(rounds), p50, q[18]))
            if reference is not None:
                print("openssl s_client: %s: %.3f s (p50 / that: %.2f)" % (
                    "2 handshakes with the gateway + 1 end to end" if args.road == "relay" else
                    "1 handshake end to end", reference, p50 / reference))

        if args.copy_mib > 0:
            size = args.copy_mib << 20
            source = os.path.join(work, "copy.src")
            digest = write_big(work, "copy.src", size, seed=7)
            with Meter(cloud, (a, b)) as m:
                shutil.copyfile(source, os.path.join(a.folder, "copy.bin"))
                wait_until(lambda: (tree(b.folder) or {}).get("copy.bin") == digest, 3600, "B to hold the copy", 0.05)
            span = transfer_span(a, b)
            gb = size / 1e9
            figures.update(copy_bytes=size, copy_s=m.seconds, transfer_s=span, cpu_a_s=m.cpu["A"],
                           cpu_b_s=m.cpu["B"])
            if lab is None:
                before = children_cpu()
                theirs = openssl_copy(work, source, size, spliced=args.road == "relay")
                theirs_cpu = children_cpu() - before
                figures.update(openssl_copy_s=theirs, openssl_cpu_s=theirs_cpu)
            else:
                kernel = kernel_tcp_copy(lab, size)
                figures.update(kernel_copy_s=kernel)
            print("%-56s %9s %9s %8s %8s" % ("row", "seconds", "MB/s", "A cpu/GB", "B cpu/GB"))
            print("%-56s %9.2f %9.2f %8.2f %8.2f" % (
                "engine: %d MiB written in A -> in B, %s" % (args.copy_mib, ROAD_TYPES[args.road]), m.seconds,
                size / m.seconds / 1e6, m.cpu["A"] / gb, m.cpu["B"] / gb))
            if span:
                print("%-56s %9.2f %9.2f" % ("engine: the transfer alone (B's start -> A's end)", span,
                                             size / span / 1e6))
            if lab is None:
                print("%-56s %9.2f %9.2f %8.2f" % ("openssl s_client -> %ss_server (cpu: both)" % (
                    "splice -> " if args.road == "relay" else ""), theirs, size / theirs / 1e6, theirs_cpu / gb))
                print("%-56s %9.2f" % ("engine MB/s / openssl's", theirs / m.seconds))
            else:
                print("%-56s %9.2f %9.2f" % ("kernel TCP copy A -> B across the NATs (%g %% loss)" % args.loss, kernel,
                                             size / kernel / 1e6))
        if args.idle > 0:
            wait_until(lambda: on_road(a, b, args.road), 60, "both sessions to be listed")
            time.sleep(args.settle)
            spell = idle_wakeups((a, b), args.idle)
            if not on_road(a, b, args.road):
                raise SystemExit("the %s session ended during the idle spell" % ROAD_TYPES[args.road])
            for name in ("A", "B"):
                figures["idle_wakeups_%s" % name.lower()] = spell[name]["wakeups_per_s"]
                figures["idle_cpu_percent_%s" % name.lower()] = spell[name]["cpu_percent"]
            print("at rest with one %s session, %.0f s after %.0f s: wake-ups a second per thread name" % (
                ROAD_TYPES[args.road], args.idle, args.settle))
            print("%-28s %12s %12s" % ("thread (count)", "A", "B"))
            names = sorted(set(spell["A"]["threads"]) | set(spell["B"]["threads"]),
                           key=lambda n: -max(spell[h]["threads"].get(n, [0, 0])[1] for h in ("A", "B")))
            for n in names:
                cells = []
                for h in ("A", "B"):
                    threads, rate = spell[h]["threads"].get(n, [0, 0])
                    cells.append("%5.1f (%d)" % (rate, threads) if threads else "-")
                print("%-28s %12s %12s" % (n, cells[0], cells[1]))
            print("%-28s %12.1f %12.1f" % ("all", spell["A"]["wakeups_per_s"], spell["B"]["wakeups_per_s"]))
            print("%-28s %12.3f %12.3f" % ("CPU, % of a core", spell["A"]["cpu_percent"], spell["B"]["cpu_percent"]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
