#!/usr/bin/env python3
"""The whole program, tried as a new user would (CTest e2e.new_user).

new_user_test.py ENGINE VESKU VESKU_WALK OUT_DIR SHOTS_DIR

Runs the walk scripts/run runs without a display of its own (tests/e2e/new_user.walk, through
scripts/run_demo.py --new-user): a fresh home, the fake service, host B, Xvfb with trayer, vesku-walk
playing the new user, who signs in through the login service's pages in the browser, with one picture
per step in SHOTS_DIR. Exit 0 passed, 1 failed, 77 skipped: Xvfb, trayer, chromium or certutil missing
(under CI=true that fails instead).
"""
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SKIPPED = 77


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    engine, vesku, walk, out_dir, shots = sys.argv[1:]
    for tool in ("Xvfb", "trayer", "chromium", "certutil"):
        if shutil.which(tool) is None:
            if os.environ.get("CI") == "true":
                print(f"FAILED: {tool} is not installed")
                return 1
            print(f"skipped: {tool} is not installed")
            return SKIPPED
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    return subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "run_demo.py"), "--new-user",
                           "--engine", engine, "--vesku", vesku, "--walk", walk,
                           "--script", os.path.join(ROOT, "tests", "e2e", "new_user.walk"),
                           "--dir", out_dir, "--shots", shots], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
