"""Three computers behind three kinds of NAT in seeded rounds: A behind a port-restricted cone, B behind a
full cone, C behind a symmetric NAT, 2 % of datagrams lost on the way. All three join two shares, "Team"
with cloud storage and "Local" without (its bytes can only travel between the computers). Each round makes
seeded edits on all three computers in both shares, then one seeded event: a gateway restart (the fake's
outage drops the KP2P sockets and every ZELV connection) or a kill -9 of a seeded computer at a seeded
moment (mid-transfer when one runs), restarted on the same home. Every round ends converged:

  - the three trees of each share are identical (names, kinds, SHA-256), no temporary file is left, and
    every computer reports quiet within a bound;
  - nothing is lost: every content last written and not deleted is present at its path or in a conflict
    copy, and no file holds bytes the test never wrote (a computer killed mid-download holds the old or
    the new content, never a mix);
  - the sessions run over ZELV for A-B and B-C and over the relay for A-C, new ones after each event, and
    the storage holds nothing of "Local";
  - each computer's resident memory, sampled every few seconds, peaks in the last quarter of a process's
    life at most 10 % above its second quarter (a process judged once it has lived 10 minutes); LeakSanitizer
    is clean when the computers stop.

A failing round prints its seed, number and edits; the same arguments replay it. CI runs the seeds below;
by hand: tests/e2e/soak --netns --hosts 3 --minutes 60 --seed S. The memory bound is the optimised build's
(--build build/bench, scripts/bench makes it): in a sanitizer build the resident size also carries the
sanitizer's own bookkeeping, which grows with the run (about 1.3 MB a minute here), so there the figures are
printed, not judged; with --no-kills the hosts live long enough to be judged."""

import os
import random
import sys
import time
import unittest

from cloud.convergence_test import EMPTY
from cloud.harness import check_nothing_lost, diff, poll, program, temp_files, tree

from .road import NetnsTest
from .soak import Memory, SoakRound
SHARES = (("Team", False), ("Local", True))  # name, without cloud storage
ROADS = {frozenset("AB"): "ZELV", frozenset("BC"): "ZELV", frozenset("AC"): "relayed"}


def sanitized_build():
    """Whether the host program is a sanitizer build (its build folder's cache says so)."""
    cache = os.path.join(os.path.dirname(os.path.dirname(program())), "CMakeCache.txt")
    try:
        with open(cache) as f:
            return any(line.strip() == "VESKU_SANITIZE:BOOL=ON" for line in f)
    except OSError:
        return False


class Soak(NetnsTest):
    NATS = {"A": "restricted", "B": "full", "C": "symmetric"}
    LOSS = 2
    ROUNDS, EDITS = 6, 3
    # The CI seeds kill hosts too; by hand (soak()) kills are on unless VESKU_SOAK_KILLS=0.
    KILLS = True

    def test_seed_7(self):
        self.rounds(7, self.ROUNDS, self.EDITS)

    def test_seed_19(self):
        self.rounds(19, self.ROUNDS, self.EDITS)


    def soak(self):
        """By hand through tests/e2e/soak --netns, which sets VESKU_SOAK_SEED, _MINUTES, _ROUNDS (0: no limit),
        _EDITS."""
        env = os.environ
        rounds = int(env.get("VESKU_SOAK_ROUNDS", "0")) or None
        self.KILLS = env.get("VESKU_SOAK_KILLS", "1") != "0"
        self.rounds(int(env.get("VESKU_SOAK_SEED", "1")), rounds, int(env.get("VESKU_SOAK_EDITS", "3")),
                    float(env.get("VESKU_SOAK_MINUTES", "10")) * 60)

    def setUp(self):
        # By hand a replay may ask for the Debug lines (windows and their acknowledgements) in the homes' logs.
        if os.environ.get("VESKU_SOAK_LOG_LEVEL"):
            self.LOG_LEVEL = int(os.environ["VESKU_SOAK_LOG_LEVEL"])
        # A small quarantine, so that the resident size follows what the host holds, not what ASan keeps;
        # in an optimised build one malloc arena that gives back what is freed, for the same reason (with
        # an arena per thread the size kept the peaks of every thread: +13 % in 25 minutes, +3 % without).
        for name, value in (("MALLOC_ARENA_MAX", "1"), ("MALLOC_TRIM_THRESHOLD_", "131072"),
                            ("MALLOC_MMAP_THRESHOLD_", "131072")):
            if name not in os.environ:
                os.environ[name] = value
                self.addCleanup(os.environ.pop, name, None)
        asan = os.environ.get("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1")
        if "quarantine_size_mb" not in asan:
            old = os.environ.get("ASAN_OPTIONS")
            os.environ["ASAN_OPTIONS"] = asan + ":quarantine_size_mb=16"
            self.addCleanup(lambda: os.environ.pop("ASAN_OPTIONS") if old is None else
                            os.environ.__setitem__("ASAN_OPTIONS", old))
        super().setUp()
        self.memory = Memory(self.hosts)
        self.addCleanup(self.memory.close)
        self.join_all()

    # --- set-up --------------------------------------------------------------------------------------

    def join_all(self):
        """A makes both shares, B and C join them (one start each, as the host takes one share a start);
        then all three run."""
        self.roots = {name: {} for name in self.hosts}
        self.share_ids = {}
        for name, host in self.hosts.items():
            for share, local in SHARES:
                host.folder = self.roots[name][share] = os.path.join(self.dir, "%s-%s" % (share, name))
                if name == "A":
                    host.start(create=share, extra=["--no-cloud"] if local else [])
                else:
                    host.start(join=share)
                share_id = host.ready()
                self.assertNotEqual(share_id, 0, "%s: no share %s%s" % (name, share, host.tail()))
                self.assertEqual(self.share_ids.setdefault(share, share_id), share_id, name)
                host.stop()
        for host in self.hosts.values():
            host.start()
        for host in self.hosts.values():
            host.ready()
        joined = [int(h) for h in self.cloud.state_data()["shares"][str(self.share_ids["Local"])]["joined"]]
        self.assertEqual(len(joined), 3, joined)
        self.ids = dict(zip(("A", "B", "C"), joined))  # listed in the order they joined

    # --- checks ----------------------------------------------------------------------------------------

    def sessions(self):
        """{frozenset of two names: road} as the hosts' status shows them (both sides must agree)."""
        names = {v: k for k, v in self.ids.items()}
        seen = {}
        for name, host in self.hosts.items():
            for c in host.status().get("clients", []):
                other = names.get(c["client"])
                if other is not None:
                    seen.setdefault(frozenset((name, other)), set()).add(c["type"])
        return {pair: types.pop() for pair, types in seen.items() if len(types) == 1}

    def fake_roads(self):
        """{frozenset of two names: road} as the fake made them: the ZELV tunnels its KP2P server set up and the
        relays its gateway splices now."""
        names = {v: k for k, v in self.ids.items()}
        out = {}
        for t in self.attempts("zelv"):
            out[frozenset(names.get(c) for c in t["clients"])] = "ZELV"
        for r in self.relays():
            if r["spliced"] and not r["ended"]:
                pair = frozenset((names.get(r["master"]), names.get(r["slave"])))
                out[pair] = "relayed" if pair not in out else "both"
        return out

    def roads_up(self):
        return self.sessions() == ROADS and self.fake_roads() == ROADS

    def connections(self):
        """How many direct tunnels and relays the fake made so far."""
        return len(self.attempts("zelv")) + len(self.relays())

    def converge_share(self, share, seconds):
        roots = [self.roots[name][share] for name in self.hosts]
        last = {}

        def same():
            trees = [tree(r) for r in roots]
            last["trees"] = trees
            return trees[0] is not None and not temp_files(trees[0]) and all(t == trees[0] for t in trees[1:])

        def explain():
            trees = last.get("trees") or [None] * len(roots)
            text = "".join("\n%s/%s against A:\n%s" % (share, name, diff(t, trees[0] or {}))
                           for name, t in zip(list(self.hosts)[1:], trees[1:]))
            return text + self.describe()

        poll(same, "the three %s trees to be equal" % share, seconds, 0.25, explain)
        return last["trees"][0], explain

    def describe(self):
        out = []
        for name, host in self.hosts.items():
            try:
                status = host.command("status", seconds=20) if host.running() else "(not running)"
            except AssertionError as e:
                status = "(no status: %s)" % str(e)[:200]
            out.append("\n--- %s status: %s" % (name, status))
            out.append(host.tail(25))
        return "".join(out)

    def check_round(self, books):
        bound = 300
        finals = {}
        for share, _ in SHARES:
            finals[share], explain = self.converge_share(share, bound)
        poll(lambda: not any(h.status().get("busy") for h in self.hosts.values()), "every host quiet", bound, 0.5,
             self.describe)
        for share, _ in SHARES:
            final, explain = self.converge_share(share, bound)
            written, last = books[share]
            check_nothing_lost(self, final, written, last, share)
        poll(self.roads_up, "ZELV for A-B and B-C, the relay for A-C", 240, 0.5,
             lambda: "\nsessions: %s\nthe fake's: %s\nattempts: %s%s" % (
                 self.sessions(), self.fake_roads(), self.kp2p()["attempts"][-6:], self.describe()))
        self.assertEqual(self.cloud.transactions(self.share_ids["Local"]), [], "the storage holds part of Local")

    # --- events ----------------------------------------------------------------------------------------

    def event(self, rnd):
        """One seeded event: a gateway restart, or a kill -9 of a seeded host at a seeded moment (as soon as
        it is busy, when it gets busy before the moment), restarted on the same home. A text."""
        if not self.KILLS or rnd.random() < 0.4:
            ms = rnd.choice([500, 2000, 5000])
            self.cloud.must("outage", ms=ms)
            return "gateway restart (%d ms)" % ms
        name = rnd.choice(sorted(self.hosts))
        wait = rnd.uniform(0.0, 4.0)
        when_busy = rnd.random() < 0.5  # drawn here: how the wait goes must not move the seed's stream
        host = self.hosts[name]
        end = time.monotonic() + wait
        busy = False
        while time.monotonic() < end:
            busy = bool(host.status().get("busy"))
            if busy and when_busy:
                break
            time.sleep(0.1)
        host.kill()
        host.start()
        host.ready()
        return "kill -9 of %s after %.1f s%s" % (name, wait, " (mid-transfer)" if busy else "")

    # --- rounds ------------------------------------------------------------------------------------------

    def rounds(self, seed, count, edits, seconds=None):
        rnd = random.Random(seed)
        books = {share: ({EMPTY}, {}) for share, _ in SHARES}
        sides = {(share, name): SoakRound(rnd, *books[share]) for share, _ in SHARES for name in self.hosts}
        # The first sessions before the first round: a host restart counts from there.
        poll(self.roads_up, "the first sessions", 240, 0.5, lambda: "\nsessions: %s%s" % (self.sessions(),
                                                                                      self.describe()))
        end = time.monotonic() + seconds if seconds else None
        number = 0
        while (count is None or number < count) and (end is None or time.monotonic() < end):
            number += 1
            done = []
            for _ in range(edits * len(self.hosts) * len(SHARES)):
                share, _ = rnd.choice(SHARES)
                name = rnd.choice(sorted(self.hosts))
                done.append("%s/%s: %s" % (share, name, sides[(share, name)].edit(self.roots[name][share])))
            before = self.connections()
            done.append("event: " + self.event(rnd))
            where = "seed %d, round %d (replay: tests/e2e/soak --netns --hosts 3 --seed %d --edits %d --rounds %d)" \
                    "\n  %s" % (seed, number, seed, edits, number, "\n  ".join(done))
            sys.stderr.write(where + "\n")
            try:
                self.check_round(books)
                self.assertGreater(self.connections(), before, "no new connection after the event")
            except AssertionError as e:
                raise AssertionError("%s\n%s" % (where, e)) from None
        self.memory.close()
        # Printed for runs by hand: the CI seeds are too short for any process to be judged.
        for name, start, samples, second, last in self.memory.judged():
            sys.stderr.write("memory: host %s start %d, %d samples: second quarter's peak %d kB, last quarter's "
                             "%d kB (%+.1f %%)\n" % (name, start, samples, second, last, 100.0 * (last - second) / second))
        if sanitized_build():
            sys.stderr.write("memory: a sanitizer build, so the figures above are not judged (see the module's "
                             "notes)\n")
            return
        self.assertEqual(self.memory.growth(), [], "resident size still growing late in a process's life "
                                                   "(host, start, second quarter's peak, last quarter's peak in kB)")


if __name__ == "__main__":
    unittest.main()
