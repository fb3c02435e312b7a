"""Helpers for the fakes' own Python tests: start a fake as its own process and talk to it.

The test PKI folder comes from VESKU_TEST_PKI_DIR (CTest's fixture makes it once per run); a test
run by hand without it gets one layout made once per process.
"""

import atexit
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile

from . import pki

FAKES_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_made_pki = []


def pki_dir():
    folder = os.environ.get("VESKU_TEST_PKI_DIR")
    if folder and pki.has_layout(folder):
        return folder
    if not _made_pki:
        tmp = tempfile.mkdtemp(prefix="vesku-pki-")
        atexit.register(shutil.rmtree, tmp, True)
        _made_pki.append(pki.make_layout(os.path.join(tmp, "pki")))
    return _made_pki[0]


class FakeProcess:
    """One fake started as `python3 -m <module> --ca-dir D --state DIR`, stopped by closing stdin."""

    def __init__(self, module, state=None, args=(), ca_dir=pki_dir, wrap=()):
        """ca_dir: a folder, a function giving one, or None to let the fake make its own. wrap: a command
        prefix the fake runs under (such as `ip netns exec NS`)."""
        self.owns_state = state is None
        self.state = state or tempfile.mkdtemp(prefix="vesku-%s-" % module)
        env = dict(os.environ, PYTHONPATH=FAKES_DIR)
        ca_dir = ca_dir() if callable(ca_dir) else ca_dir
        ca_args = ["--ca-dir", ca_dir] if ca_dir else []
        self.proc = subprocess.Popen(
            [*wrap, sys.executable, "-m", module, *ca_args, "--state", self.state, *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env, cwd=FAKES_DIR)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait()
            raise RuntimeError("%s exited before its ready line" % module)
        self.ready = json.loads(line)
        self.port = self.ready["port"]

    def control(self, cmd, **fields):
        """Sends one control line; returns the reply (a dict with "ok")."""
        self.proc.stdin.write(json.dumps(dict(fields, cmd=cmd)) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def must(self, cmd, **fields):
        reply = self.control(cmd, **fields)
        if not reply.get("ok"):
            raise AssertionError("control %s failed: %s" % (cmd, reply))
        return reply

    def close(self):
        """Ends the fake by closing its standard input; returns its exit status."""
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        status = self.proc.wait(timeout=60)
        self.proc.stdout.close()
        if self.owns_state:
            shutil.rmtree(self.state, ignore_errors=True)
        return status

    # --- talking to it -----------------------------------------------------------------------

    def ssl_context(self, **versions):
        ctx = ssl.create_default_context(cafile=self.ready["ca"])
        for key, value in versions.items():
            setattr(ctx, key, value)
        return ctx

    def connection(self, ctx=None):
        return http.client.HTTPSConnection("127.0.0.1", self.port, context=ctx or self.ssl_context(),
                                           timeout=60)

    def raw(self, ctx=None, session=None):
        """A TLS socket for byte-exact requests."""
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=60)
        return (ctx or self.ssl_context()).wrap_socket(sock, server_hostname="127.0.0.1", session=session)


def read_raw_response(sock):
    """Reads one answer from a raw socket until the connection ends: (head text, body bytes)."""
    data = b""
    while True:
        try:
            piece = sock.recv(65536)
        except (ssl.SSLError, OSError):
            break
        if not piece:
            break
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body
