"""python3 -m netns.run NAME...: runs unittest names that need network namespaces.

Without them (not root, no namespace support, no nft) it prints why and exits 77, which CTest reports as
skipped (SKIP_RETURN_CODE); under CI=true the same is a failure, since CI runs as root."""

import os
import sys
import unittest

from . import lab

SKIPPED = 77


def main(argv=None):
    names = list(sys.argv[1:] if argv is None else argv)
    reason = lab.missing()
    if reason:
        if os.environ.get("CI") == "true":
            print("FAILED: namespaces are needed under CI: %s" % reason, flush=True)
            return 1
        print("SKIPPED: %s" % reason, flush=True)
        return SKIPPED
    lab.sweep()
    program = unittest.main(module=None, argv=["netns.run", "-v"] + names, exit=False)
    result = program.result
    if not result.wasSuccessful():
        return 1
    if result.testsRun and len(result.skipped) == result.testsRun:
        why = "; ".join(sorted({reason for _, reason in result.skipped}))
        print("%s: every test skipped: %s" % ("FAILED" if os.environ.get("CI") == "true" else "SKIPPED", why))
        return 1 if os.environ.get("CI") == "true" else SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
