"""What a computer holds is never lost to a change from elsewhere, and items that are no files never stop
the sync: a file's deletion leaves a folder with unsynced files in place; pipes, sockets and device
nodes are told about once and skipped while files keep flowing, and the host still stops."""

import os
import re
import socket
import stat
import time
import unittest

from .harness import CloudTest, log_lines, remove, sha, write

DELETE = 3


class Safety(CloudTest):
    def test_a_file_deletion_never_takes_a_folder_holding_files_never_synced(self):
        self.put("A", "dir/shared.txt", b"synced on both sides")
        self.converge()
        # B holds a file nobody else has seen in the folder A is about to replace.
        self.B.pause()
        write(self.fb, "dir/unsynced.txt", b"only B has this")

        # On A the folder goes, a file takes its name and goes too: the file's deletion is the newest
        # change of the path, and dominates what B knows of the folder.
        remove(self.fa, "dir")
        self._sent("dir", False, DELETE)
        write(self.fa, "dir", b"a file in the folder's place")
        self._sent("dir", True, 1)
        remove(self.fa, "dir")
        self._sent("dir", True, DELETE)

        self.B.resume()
        self.want = {"dir": "dir", "dir/unsynced.txt": sha(b"only B has this")}
        self.converge()

    def test_pipes_sockets_and_devices_are_skipped_while_files_flow_and_stop_still_ends(self):
        specials = []

        def make_fifo():
            os.mkfifo(os.path.join(self.fa, "a pipe"))
            specials.append("a pipe")

        def make_socket():
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.addCleanup(server.close)
            server.bind(os.path.join(self.fa, "a socket"))
            specials.append("a socket")

        def make_device():
            # A character device like /dev/null; a computer without the right to make one (no
            # CAP_MKNOD) gets a second pipe deeper down instead.
            try:
                os.mknod(os.path.join(self.fa, "a device"), 0o600 | stat.S_IFCHR, os.makedev(1, 3))
                specials.append("a device")
            except PermissionError:
                os.makedirs(os.path.join(self.fa, "deeper"), exist_ok=True)
                self.want["deeper"] = "dir"
                os.mkfifo(os.path.join(self.fa, "deeper", "a pipe"))
                specials.append("deeper/a pipe")

        for n, make in enumerate((make_fifo, make_socket, make_device)):
            self.put("A", "before %d.txt" % n, b"written before special item %d" % n)
            make()
            self.put("A", "after %d.txt" % n, b"written after special item %d" % n)
        have_a = dict(self.want, **{name: "other" for name in specials})
        self.converge(have_a, dict(self.want))
        self.put("A", "last.txt", b"still flowing")
        self.converge(have_a | {"last.txt": self.want["last.txt"]}, dict(self.want))
        sent = {t["file"]["FullPath"] for t in self.cloud.transactions()}
        self.assertFalse(sent & set(specials), "a special item reached the service")

        for name in specials:
            told = log_lines(self.A.home, "Not syncable: %s is a pipe, socket or device"
                             % re.escape(os.path.join(self.fa, name)))
            self.assertEqual(len(told), 1, "%s: %s" % (name, told))
        started = time.monotonic()
        self.A.stop(seconds=60)
        # A host stops in seconds; nothing may wait on an item that is no file.
        self.assertLess(time.monotonic() - started, 30)

    def _sent(self, path, is_file, operation):
        """Waits until the service's newest transaction of path is of that kind and operation."""
        def newest():
            mine = [t for t in self.cloud.transactions() if t["file"]["FullPath"] == path]
            return mine and mine[-1]["file"]["IsFile"] == is_file and mine[-1]["operation"] == operation

        self.poll_hosts(newest, "%s %s %s to reach the service" % (
            "file" if is_file else "folder", path, "deleted" if operation == DELETE else "written"))


if __name__ == "__main__":
    unittest.main()
