"""The HTTPS server of the tlsweb fake.

Model: one listening socket on 127.0.0.1 and a thread per connection. Each connection makes one TLS
handshake, answers GET requests (keep-alive only when started with keep_alive; otherwise one request,
then the connection ends, so every request of a client comes on a new connection) and records what the
handshake was: protocol version, cipher, whether the client resumed a session, and the server name the
client sent (None without one). One lock guards the records and counters; it is never held while a
socket is read or written.

Sessions: the library's server-side session cache and tickets are on (the defaults), so a client that
offers its earlier session resumes on TLS 1.2 and 1.3.
"""

import socket
import ssl
import threading

MAX_LINE = 8192
MAX_HEADERS = 100
TIMEOUT = 60

VERSIONS = {
    "1.1": ssl.TLSVersion.TLSv1_1,
    "1.2": ssl.TLSVersion.TLSv1_2,
    "1.3": ssl.TLSVersion.TLSv1_3,
}


def check_versions(min_version, max_version):
    """Raises ValueError for an unknown or inverted version pair."""
    if min_version not in VERSIONS or max_version not in VERSIONS:
        raise ValueError("versions are one of %s" % ", ".join(sorted(VERSIONS)))
    if VERSIONS[min_version] > VERSIONS[max_version]:
        raise ValueError("the minimum version is above the maximum")


def make_context(cert, key, min_version="1.2", max_version="1.3"):
    """A server context for the leaf; raises ValueError for an unknown or inverted version pair."""
    check_versions(min_version, max_version)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if min_version == "1.1":
        # The library's default security level refuses TLS 1.1 outright; a fake that stands for an
        # old server must lower it on purpose.
        ctx.set_ciphers("DEFAULT@SECLEVEL=0")
    ctx.minimum_version = VERSIONS[min_version]
    ctx.maximum_version = VERSIONS[max_version]
    ctx.load_cert_chain(cert, key)
    return ctx


class Server:
    def __init__(self, ctx, port=0, keep_alive=False, log=None):
        self.ctx = ctx
        self.ctx.sni_callback = self._on_server_name
        self.keep_alive = keep_alive
        self.log = log or (lambda text: None)
        self.lock = threading.Condition(threading.Lock())
        self.listener = socket.create_server(("127.0.0.1", port))
        self.port = self.listener.getsockname()[1]
        self.next_id = 1
        self.sockets = {}
        self.names = {}
        self._clear()

    def _clear(self):
        self.records = []
        self.counters = {"connections": 0, "resumed": 0, "handshake_failures": 0, "requests": 0}

    # --- life --------------------------------------------------------------------------------

    def start(self):
        threading.Thread(target=self._accept_loop, name="accept", daemon=True).start()

    def stop(self):
        try:
            self.listener.close()
        except OSError:
            pass
        with self.lock:
            socks = list(self.sockets.values())
        for sock in socks:
            try:
                socket.socket.shutdown(sock, socket.SHUT_RDWR)
            except OSError:
                pass

    def _accept_loop(self):
        while True:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                conn_id = self.next_id
                self.next_id += 1
                self.sockets[conn_id] = raw
            threading.Thread(target=self._serve, args=(conn_id, raw), name="conn-%d" % conn_id,
                             daemon=True).start()

    # --- control -----------------------------------------------------------------------------

    def stats(self, clear=False, settle_s=0):
        """Counters and one record per completed handshake, oldest first; clear starts afresh.

        settle_s > 0 first waits up to that long until no connection is open, so a connection that the
        client has already given up on is counted; the answer's "open" says how many were still open.
        """
        with self.lock:
            self.lock.wait_for(lambda: not self.sockets, timeout=settle_s)
            answer = dict(self.counters, handshakes=[dict(r) for r in self.records], open=len(self.sockets))
            if clear:
                self._clear()
        return answer

    # --- one connection ----------------------------------------------------------------------

    def _on_server_name(self, sock, name, ctx):
        # Called during the client hello, with None when the client sent no name.
        self.names[id(sock)] = name

    def _serve(self, conn_id, raw):
        raw.settimeout(TIMEOUT)
        tls = None
        try:
            tls = self.ctx.wrap_socket(raw, server_side=True, do_handshake_on_connect=False)
            self.names[id(tls)] = None
            tls.do_handshake()
        except (OSError, ssl.SSLError) as e:
            self.log("connection %d: handshake failed: %s" % (conn_id, e))
            with self.lock:
                self.counters["handshake_failures"] += 1
            self._end(conn_id, tls or raw)
            return
        record = {"id": conn_id, "version": tls.version(), "cipher": tls.cipher()[0],
                  "resumed": bool(tls.session_reused), "server_name": self.names.pop(id(tls), None)}
        with self.lock:
            self.counters["connections"] += 1
            self.counters["resumed"] += 1 if record["resumed"] else 0
            self.records.append(record)
        try:
            reader = tls.makefile("rb")
            while self._one_request(tls, reader, record) and self.keep_alive:
                pass
            reader.close()
            tls.unwrap()  # a TLS close before the socket goes, so the client sees an orderly end
        except (OSError, ssl.SSLError, ValueError) as e:
            self.log("connection %d: %s" % (conn_id, e))
        self._end(conn_id, tls)

    def _end(self, conn_id, sock):
        self.names.pop(id(sock), None)
        try:
            sock.close()
        except OSError:
            pass
        with self.lock:
            self.sockets.pop(conn_id, None)
            self.lock.notify_all()

    def _one_request(self, tls, reader, record):
        """Reads one request and answers it; False when the connection must end."""
        line = reader.readline(MAX_LINE + 1)
        if not line:
            return False
        parts = line.rstrip(b"\r\n").decode("latin-1").split(" ")
        headers = []
        while len(headers) <= MAX_HEADERS:
            header = reader.readline(MAX_LINE + 1)
            if header in (b"\r\n", b"\n", b""):
                break
            headers.append(header.decode("latin-1").strip())
        with self.lock:
            self.counters["requests"] += 1
        if len(parts) != 3 or not parts[2].startswith("HTTP/1.") or len(headers) > MAX_HEADERS:
            self._answer(tls, 400, "Bad Request", b"malformed request\n", close=True)
            return False
        if parts[0] != "GET":
            self._answer(tls, 405, "Method Not Allowed", b"only GET\n", close=True)
            return False
        wants_close = any(h.lower().replace(" ", "") == "connection:close" for h in headers)
        close = wants_close or not self.keep_alive
        body = ("tlsweb GET %s connection %d %s %s %s\n" % (
            parts[1], record["id"], record["version"], record["cipher"],
            "Reused" if record["resumed"] else "New")).encode("ascii", "replace")
        self._answer(tls, 200, "OK", body, close)
        return not close

    @staticmethod
    def _answer(tls, status, reason, body, close):
        head = "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n%s\r\n" % (
            status, reason, len(body), "Connection: close\r\n" if close else "")
        tls.sendall(head.encode("ascii") + body)
