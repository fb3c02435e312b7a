#!/usr/bin/env python3
"""The cloud road, end to end: two engine hosts on one share against the fake service, beside curl.

  bench/cloud_road.py [--build build/bench] [--big-mib 1024] [--small 1000] [--saves 20] [--keep]

Never run under ctest. Needs a Release build with the host (`cmake -S . -B build/bench -G Ninja
-DCMAKE_BUILD_TYPE=Release -DVESKU_TESTS=OFF && cmake --build build/bench --target vesku-engine`),
python3, openssl and curl. It signs two homes in (each makes a 4096-bit key), A creates a share, B joins
it, then measures:

- save to arrival: a 4 KiB file saved in A, until B holds the new bytes (SHA-256 checked); p50 and p95
  over --saves saves, each at a random moment 0 to 6 s after the previous one arrived (--seed repeats
  the moments), so the saves meet the pass timers at every phase;
- --small files of 4 KiB, and one file of --big-mib MiB: from the first byte written in A until B holds
  every byte (SHA-256 checked): seconds and MB/s;
- beside each, curl uploading and then downloading the same bytes through the same fake over one kept
  connection (a share of the same account that no host holds, its transactions made by a plain client);
- for every row the fake's CPU seconds (its `stats`) and each host's (from /proc).

B learns of A's news as a user's computer does: once the fake's storage holds A's upload, its gateway
sends B "Ask storage" and B's next pass fetches the share's download queue. The hosts' figures include
everything the engine does on the way (waiting until a change is 2.5 s old,
the 3 s pass timer, encryption, the transaction passes of both hosts); curl's include none of it, which
is the point of putting them side by side.
"""

import argparse
import hashlib
import http.client
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "fakes"), os.path.join(ROOT, "tests", "e2e")]

from cloud.harness import ACCOUNT, PASSWORD, Cloud, Host, sha, tree, write_big  # noqa: E402

CURL_SHARE = 9_000_001
CURL_HOST = {"id": 9_000_002, "auth_code": "BENCH-CURL", "account": ACCOUNT}
HZ = os.sysconf("SC_CLK_TCK")
# Longer than the storage pass timer (3 s) plus a change's wait (2.5 s), so a save may fall anywhere
# in their phase.
SAVE_SPREAD_S = 6.0


def cpu_seconds(pid):
    """User + system CPU seconds of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / HZ


class Meter:
    """CPU of the fake and both hosts over one row."""

    def __init__(self, cloud, hosts):
        self.cloud, self.hosts = cloud, hosts

    def __enter__(self):
        self.start = self.read()
        self.t0 = time.monotonic()
        return self

    def __exit__(self, *exc):
        self.seconds = time.monotonic() - self.t0
        end = self.read()
        self.cpu = {k: end[k] - self.start[k] for k in end}

    def read(self):
        out = {"fake": self.cloud.must("stats")["cpu_seconds"]}
        for host in self.hosts:
            out[host.name] = cpu_seconds(host.proc.pid)
        return out


def wait_until(check, seconds, what, every=0.01):
    end = time.monotonic() + seconds
    while not check():
        if time.monotonic() > end:
            raise SystemExit("timed out waiting for " + what)
        time.sleep(every)


# --- the engine's road ---------------------------------------------------------------------------------------

def start_hosts(work, cloud, share="Bench", create_extra=(), wrap=None):
    """A and B signed in; A made `share` (with create_extra), B joined it. (A, B, share id). wrap: the
    command prefix each host runs under, by name (bench/peer_road.py --netns)."""
    secret = os.path.join(work, "password")
    fd = os.open(secret, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(PASSWORD + "\n")
    logs = os.path.join(work, "logs")
    os.makedirs(logs)
    sign_in = ["--account", ACCOUNT, "--password-file", secret]
    wrap = wrap or (lambda name: ())
    a = Host("A", os.path.join(work, "home-A"), cloud, logs, os.path.join(work, "share-A"), wrap=wrap("A"))
    b = Host("B", os.path.join(work, "home-B"), cloud, logs, os.path.join(work, "share-B"), wrap=wrap("B"))
    a.start(create=share, extra=sign_in + list(create_extra))
    share_id = a.ready(900)
    b.start(join=share, extra=sign_in)
    b.ready(900)
    return a, b, share_id


def save_to_arrival(a, b, saves, rng):
    latencies = []
    for i in range(saves):
        # A user saves at a moment of their own, not in step with the hosts' pass timers: a random
        # wait after the previous arrival spreads the saves over the whole timer phase.
        time.sleep(rng.uniform(0.0, SAVE_SPREAD_S))
        data = os.urandom(4096)
        want = sha(data)
        target = os.path.join(b.folder, "latency.bin")
        path = os.path.join(a.folder, "latency.bin")
        with open(path + ".new", "wb") as f:
            f.write(data)
        os.replace(path + ".new", path)  # a save as editors make it: the new file appears whole
        t0 = time.monotonic()
        wait_until(lambda: _digest(target) == want, 300, "save %d to arrive" % (i + 1))
        latencies.append(time.monotonic() - t0)
    return latencies


def _digest(path):
    try:
        with open(path, "rb") as f:
            return sha(f.read())
    except OSError:
        return None


def engine_row(a, b, cloud, write_files, expected, seconds=3600):
    """Times write_files() in A until B's folder holds expected (path -> (size, SHA-256)) among its files.

    While it waits it looks only at names and sizes: hashing B's folder on every look would compete with
    the engine it measures (and read the download's growing temporary file again and again). A download
    reaches its name whole, by one rename, so a name at its full size is the file; the bytes are checked
    once, after the clock stops."""
    def size_of(rel):
        try:
            return os.path.getsize(os.path.join(b.folder, rel))
        except OSError:
            return None

    with Meter(cloud, (a, b)) as m:
        write_files()
        wait_until(lambda: all(size_of(p) == size for p, (size, _) in expected.items()), seconds,
                   "B to hold the files", 0.05)
    for rel, (_, digest) in expected.items():
        if _file_sha(os.path.join(b.folder, rel)) != digest:
            raise SystemExit("B holds other bytes for " + rel)
    return m


# --- curl's road ---------------------------------------------------------------------------------------------

class PlainClient:
    """Makes the fake's transactions for curl's uploads (as the engine's pass would, without the engine)."""

    def __init__(self, cloud):
        self.cloud = cloud
        cloud.must("seed", hosts=[CURL_HOST], shares=[{"id": CURL_SHARE, "owner": ACCOUNT, "name": "curl"}])
        self.db_version = 0

    def transactions(self, files):
        """files: [(path, size)] -> their service transaction ids."""
        items = []
        for path, size in files:
            self.db_version += 1
            items.append({"DBVersion": self.db_version, "TransactionId": self.db_version, "Operation": 1,
                          "Network": {"NetworkDBId": 0, "NetworkId": CURL_SHARE, "ShardDBId": 0},
                          "VersionVector": [{"ClientId": CURL_HOST["id"], "Version": self.db_version}],
                          "File": {"ContentHash": "", "FullPath": path, "IsFile": True,
                                   "LastModifiedDate": "/Date(1700000000000)/", "Size": size}})
        ids = []
        for start in range(0, len(items), 500):
            answer = self.call("SynchronizeTransactionsV3", {"Transactions": items[start:start + 500],
                                                              "DownloadQueueIdsByNetwork": None})
            ids += [t["TransactionId"] for t in answer[0]["UploadQueue"]]
        return ids

    def call(self, method, body):
        conn = http.client.HTTPSConnection("127.0.0.1", self.cloud.port, context=self.cloud.fake.ssl_context())
        conn.request("POST", "/SyncService.svc/EventExchangeV3/" + method, json.dumps(body).encode(), self.headers())
        response = conn.getresponse()
        data = response.read()
        conn.close()
        if response.status != 200:
            raise SystemExit("%s: %d %s" % (method, response.status, data[:200]))
        return json.loads(data)

    @staticmethod
    def headers():
        return {"X-Sync-ClientId": str(CURL_HOST["id"]), "X-Sync-AuthCode": CURL_HOST["auth_code"],
                "X-Sync-NetworkIds": str(CURL_SHARE)}


def curl_rows(client, work, label, files):
    """Uploads then downloads files ([(local path, size)]) with one curl process each, one kept connection.
    Returns the two Meters."""
    cloud = client.cloud
    ids = client.transactions([("curl/%s/%d" % (label, i), size) for i, (_, size) in enumerate(files)])
    if len(ids) != len(files):
        raise SystemExit("the fake asked for %d uploads of %d files" % (len(ids), len(files)))
    headers = client.headers()
    up_cfg, down_cfg = os.path.join(work, "up.curl"), os.path.join(work, "down.curl")
    base = cloud.url
    # One operation per file ("next"), each with its own body (streamed from the file, POST) and headers;
    # the operations share curl's connection cache, so one kept connection carries them all.
    head = "".join('header = "%s: %s"\n' % kv for kv in headers.items())
    head += 'cacert = "%s"\nfail\nsilent\nshow-error\n' % cloud.ca
    ups, downs = [], []
    for tx, (path, size) in zip(ids, files):
        query = "TransactionId=%d&NetworkId=%d&NetworkDBId=0&ShardDBId=0" % (tx, CURL_SHARE)
        ups.append('url = "%s/UploadFileV3.aspx?%s&LastModifiedDate=1700000000000&Size=%d&ContentHash="\n'
                   'upload-file = "%s"\nrequest = "POST"\noutput = "/dev/null"\n'
                   'header = "Content-Type: application/octet-stream"\n'
                   '%s' % (base, query, size, path, head))
        downs.append('url = "%s/DownloadFileV3.aspx?%s"\noutput = "%s.down"\n%s' % (base, query, path, head))
    for cfg, blocks in ((up_cfg, ups), (down_cfg, downs)):
        with open(cfg, "w") as f:
            f.write("next\n".join(blocks))
    meters = []
    for cfg in (up_cfg, down_cfg):
        with Meter(cloud, ()) as m:
            subprocess.run(["curl", "--config", cfg], check=True)
        meters.append(m)
    for path, _ in files:
        if _file_sha(path + ".down") != _file_sha(path):
            raise SystemExit("curl fetched other bytes for " + path)
        os.unlink(path + ".down")
    return meters


def _file_sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


# --- the table -----------------------------------------------------------------------------------------------

def row(title, meter, total_bytes):
    mbps = total_bytes / meter.seconds / 1e6 if total_bytes else 0
    cpu = meter.cpu
    print("%-44s %9.2f %9.2f %8.2f %8.2f %8.2f" % (
        title, meter.seconds, mbps, cpu["fake"], cpu.get("A", 0), cpu.get("B", 0)))


class Road:
    """One run of a road bench: the host of --build, a scratch folder and the fake (peers: whether its
    gateway names the computers to each other; make_cloud: what starts it, Cloud by default); at the end
    the hosts in `hosts` stop, the fake closes and the folder goes unless --keep."""

    def __init__(self, args, prefix, peers=False, make_cloud=None):
        os.environ["VESKU_ENGINE"] = os.path.join(os.path.abspath(args.build), "tools", "vesku-engine")
        if not os.access(os.environ["VESKU_ENGINE"], os.X_OK):
            raise SystemExit("no host at %s: build the vesku-engine target there" % os.environ["VESKU_ENGINE"])
        if os.environ.get("VESKU_TEST_PKI_DIR"):  # the fake runs in another folder
            os.environ["VESKU_TEST_PKI_DIR"] = os.path.abspath(os.environ["VESKU_TEST_PKI_DIR"])
        self.keep = args.keep
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.cloud = (make_cloud or Cloud)(self.work, fresh=True, ephemeral=True, peers=peers)
        self.hosts = ()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for host in self.hosts:
            host.stop()
        self.cloud.close()
        if self.keep:
            print("scratch folder kept: " + self.work)
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--big-mib", type=int, default=1024)
    parser.add_argument("--small", type=int, default=1000)
    parser.add_argument("--saves", type=int, default=20)
    parser.add_argument("--seed", type=int, default=None, help="seed of the saves' random moments")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()
    with Road(args, "vesku-cloud-road-") as road:
        work, cloud = road.work, road.cloud
        cloud.must("seed", accounts=[{"email": ACCOUNT, "password": PASSWORD}])
        a, b, _ = start_hosts(work, cloud)
        road.hosts = (a, b)
        client = PlainClient(cloud)

        latencies = save_to_arrival(a, b, args.saves, random.Random(args.seed))
        q = statistics.quantiles(latencies, n=20, method="inclusive") if len(latencies) > 1 else latencies * 19
        print("save to arrival, 4 KiB, %d saves: p50 %.2f s, p95 %.2f s (min %.2f, max %.2f)" % (
            len(latencies), statistics.median(latencies), q[18], min(latencies), max(latencies)))

        print("%-44s %9s %9s %8s %8s %8s" % ("row", "seconds", "MB/s", "fake cpu", "A cpu", "B cpu"))
        small_dir = os.path.join(work, "small")
        os.makedirs(small_dir)
        small = {}
        for i in range(args.small):
            data = os.urandom(4096)
            with open(os.path.join(small_dir, "%04d" % i), "wb") as f:
                f.write(data)
            small["small/%02d/%04d.bin" % (i % 50, i)] = (os.path.join(small_dir, "%04d" % i), data)

        def write_small():
            for rel, (_, data) in small.items():
                path = os.path.join(a.folder, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(data)

        small_bytes = 4096 * args.small
        ours = engine_row(a, b, cloud, write_small, {rel: (len(d), sha(d)) for rel, (_, d) in small.items()})
        up, down = curl_rows(client, work, "small", [(p, 4096) for p, _ in small.values()])
        row("engine: %d x 4 KiB, written in A -> in B" % args.small, ours, small_bytes)
        row("curl: the same, up (one connection)", up, small_bytes)
        row("curl: the same, down (one connection)", down, small_bytes)
        print("%-44s %9.2f" % ("curl up + down / engine (time)", (up.seconds + down.seconds) / ours.seconds))

        size = args.big_mib << 20
        source = os.path.join(work, "big.src")
        digest = write_big(work, "big.src", size, seed=1)
        ours = engine_row(a, b, cloud, lambda: shutil.copyfile(source, os.path.join(a.folder, "big.bin")),
                          {"big.bin": (size, digest)})
        up, down = curl_rows(client, work, "big", [(source, size)])
        row("engine: one %d MiB file, written in A -> in B" % args.big_mib, ours, size)
        row("curl: the same, up", up, size)
        row("curl: the same, down", down, size)
        print("%-44s %9.2f" % ("curl up + down / engine (time)", (up.seconds + down.seconds) / ours.seconds))
        asked = [c for c in cloud.must("gateway_log")["commands"] if c["acked"]]
        print("(B acknowledged %d of the gateway's requests to fetch the share's news)" % len(asked))
    return 0


if __name__ == "__main__":
    sys.exit(main())
