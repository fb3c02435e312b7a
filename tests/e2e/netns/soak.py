"""What the three-computer soak (soak_test.py) draws its edits with and samples memory with."""

import os
import threading

from cloud.convergence_test import Round
from cloud.harness import sha, tree, write

MIB = 1 << 20


class SoakRound(Round):
    """Round's edits with appends, truncations and in-place changes, and sizes up to 8 MiB (many above 704
    bytes, so that changes travel as deltas)."""

    def size(self):
        r = self.rnd.random()
        if r < 0.15:
            return self.rnd.choice([0, 1, 100, 704, 705])
        if r < 0.80:
            return self.rnd.randrange(705, 64 << 10)
        if r < 0.96:
            return self.rnd.randrange(64 << 10, MIB)
        return self.rnd.randrange(MIB, 8 * MIB + 1)

    def edit(self, root):
        t = tree(root) or {}
        files = sorted(p for p, v in t.items() if v != "dir")
        kind = self.rnd.choice(["round", "round", "round", "change", "append", "truncate"])
        if kind == "round" or not files:
            return Round.edit(self, root)
        path = self.rnd.choice(files)
        try:
            with open(os.path.join(root, path), "rb") as f:
                old = f.read()
        except OSError:
            return "nothing (%s went away)" % path
        if kind == "change":
            at = self.rnd.randrange(len(old) + 1)
            patch = self.rnd.randbytes(self.rnd.randrange(1, 4097))
            data = old[:at] + patch + old[at + len(patch):]
        elif kind == "append":
            data = old + self.rnd.randbytes(self.rnd.randrange(1, 256 << 10))
        else:
            data = old[:self.rnd.randrange(len(old) + 1)]
        write(root, path, data)
        self.wrote(path, sha(data))
        return "%s %s (%d -> %d bytes)" % (kind, path, len(old), len(data))


class Memory:
    """Samples each host process's resident size every few seconds."""

    EVERY = 3.0

    def __init__(self, hosts):
        self.hosts = hosts
        self.samples = {}  # (host, start) -> [kB]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, name="rss", daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.wait(self.EVERY):
            for host in list(self.hosts.values()):
                proc = host.proc
                if proc is None or proc.poll() is not None:
                    continue
                try:
                    with open("/proc/%d/status" % proc.pid) as f:
                        rss = [int(line.split()[1]) for line in f if line.startswith("VmRSS:")]
                except (OSError, ValueError):
                    continue
                if rss:
                    self.samples.setdefault((host.name, host.starts), []).append(rss[0])

    def close(self):
        self.stop.set()
        self.thread.join(30)

    def judged(self, least=200):
        """[(host, start, samples, second quarter's peak, last quarter's peak)] of the processes sampled at
        least `least` times (10 minutes: a younger process still warms its caches)."""
        out = []
        for (name, start), values in sorted(self.samples.items()):
            if len(values) < least:
                continue
            q = len(values) // 4
            out.append((name, start, len(values), max(values[q:2 * q]), max(values[-q:])))
        return out

    def growth(self, least=200):
        """The judged processes whose last quarter peaks more than 10 % above their second quarter, as
        (host, start, second quarter's peak, last quarter's peak)."""
        return [(name, start, second, last) for name, start, _, second, last in self.judged(least)
                if last > second * 1.10]
