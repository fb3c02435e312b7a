"""Renames on the cloud road: a folder moved away while another takes its name at once, and a seeded storm
of renames and moves on both computers at once (tests/e2e/cloud/storm.py): two fixed seeds here (the peer
road runs two more, tests/e2e/peer/renames_test.py), more by hand, one seed per run (from tests/e2e, with
the environment CTest gives these scenarios: `ctest -R e2e.cloud.renames --show-only=json-v1` lists it):
  for s in $(seq 1 20); do VESKU_STORM_SEED=$s python3 -m unittest cloud.renames_test.CloudRenames.storm_by_hand; done
and peer.renames_test.PeerRenames.storm_by_hand for the peer road."""

import os
import sys
import unittest

from .harness import CloudTest
from .storm import Renames


def storm_by_hand(test):
    """One storm with the seed in VESKU_STORM_SEED, on a fresh pair (a loop in the shell runs many)."""
    seed = os.environ.get("VESKU_STORM_SEED")
    if not seed:
        raise unittest.SkipTest("VESKU_STORM_SEED is not set")
    sys.stderr.write("storm %s\n" % test.rename_storm(int(seed)))


class CloudRenames(Renames, CloudTest):
    def test_a_folder_swapped_under_its_name_with_no_gap(self):
        self.swap_a_folder_under_its_name()

    def test_rename_storm_seed_3(self):
        self.rename_storm(3)

    def test_rename_storm_seed_6(self):
        self.rename_storm(6)

    def storm_by_hand(self):
        storm_by_hand(self)


if __name__ == "__main__":
    unittest.main()
