"""python3 -m cloud.homes --out DIR: the signed-in computers every cloud scenario starts from.

Signing in makes a 4096-bit host key, so it is done once per test run (a CTest fixture) and each test
copies the result: DIR/A, DIR/B and DIR/C are the homes of three hosts of one account (most scenarios use
A and B), DIR/fake the fake service's state that knows the account and all three hosts. Made beside DIR
and renamed into place, so a reader never sees half of it.
"""

import argparse
import os
import shutil
import sys

from .harness import ACCOUNT, PASSWORD, Cloud, Host

NAMES = ("A", "B", "C")


def make(out):
    part = out + ".part"
    shutil.rmtree(part, ignore_errors=True)
    os.makedirs(part)
    logs = os.path.join(part, "logs")
    os.makedirs(logs)
    cloud = Cloud(part, fresh=True)
    try:
        cloud.must("seed", accounts=[{"email": ACCOUNT, "password": PASSWORD}])
        secret = os.path.join(part, "password")
        fd = os.open(secret, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(PASSWORD + "\n")
        hosts = [Host(name, os.path.join(part, name), cloud, logs) for name in NAMES]
        for host in hosts:  # side by side: each makes its key
            host.start(extra=["--account", ACCOUNT, "--password-file", secret])
        for host in hosts:
            signin = host.wait_event(lambda e: e.get("event") == "signin", "sign-in", 600)
            if not signin.get("ok"):
                raise SystemExit("%s: sign-in refused: %s%s" % (host.name, signin, host.tail()))
            host.ready(600)
        for host in hosts:
            host.stop()
        os.unlink(secret)
        known = cloud.state_data()["hosts"]
        if len(known) != len(NAMES):
            raise SystemExit("the fake knows %d hosts, not %d" % (len(known), len(NAMES)))
    finally:
        cloud.close()
    for name in NAMES:
        _clean(os.path.join(part, name))
    shutil.rmtree(logs)
    shutil.rmtree(out, ignore_errors=True)
    os.rename(part, out)


def _clean(home):
    """Drops what belongs to one run of the host (logs, its lock), so each test's logs start empty."""
    for base, _, files in os.walk(home):
        for name in files:
            if name.endswith(".log") or name == "vesku-engine.lock":
                os.unlink(os.path.join(base, name))


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m cloud.homes", description=__doc__)
    parser.add_argument("--out", required=True)
    args = parser.parse_args(argv)
    make(os.path.abspath(args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
