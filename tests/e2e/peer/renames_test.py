"""Renames on the peer road (a share without cloud storage, over a punched TCP connection): a folder moved
away while another takes its name at once, and a seeded storm of renames and moves on both computers at
once (tests/e2e/cloud/storm.py): two fixed seeds here, more by hand (see tests/e2e/cloud/renames_test.py)."""

import unittest

from cloud.harness import CloudTest
from cloud.renames_test import storm_by_hand
from cloud.storm import Renames

from .road import PeerRoad


class PeerRenames(Renames, PeerRoad, CloudTest):
    START = False
    PEERS = True

    def setUp(self):
        super().setUp()
        self.start_on_tcp()

    def test_a_folder_swapped_under_its_name_with_no_gap(self):
        self.swap_a_folder_under_its_name()
        self.storage_saw_nothing()

    def test_rename_storm_seed_3(self):
        self.rename_storm(3)

    def test_rename_storm_seed_5(self):
        self.rename_storm(5)

    def storm_by_hand(self):
        storm_by_hand(self)


if __name__ == "__main__":
    unittest.main()
