"""The proxy's listener: one thread per connection, keep-alive, a lock over settings and records.

A request is read as a head of at most MAX_HEAD bytes. Absolute-form requests ("GET http://h:p/x")
are forwarded to their origin on a fresh connection; "CONNECT h:p" is relayed byte for byte after a
200; origin-form requests ("GET /x") are answered by the proxy itself, as a small origin server.
When authentication is on, a request without accepted credentials gets 407 with the configured
challenges; NTLM keeps its state on the connection (negotiate -> challenge -> authenticate).
"""

import base64
import os
import socket
import socketserver
import threading
import urllib.parse

from . import ntlm

MAX_HEAD = 65536
HOP_BY_HOP = {"connection", "proxy-connection", "keep-alive", "proxy-authorization", "proxy-authenticate",
              "te", "trailer", "transfer-encoding", "upgrade"}
REASONS = {200: "OK", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 407: "Proxy Authentication Required",
           502: "Bad Gateway"}


class Settings:
    """What the proxy asks for and which faults it plays; replaced whole by the control verbs."""

    def __init__(self):
        self.schemes = []       # challenges offered, in order: "basic", "ntlm"
        self.users = {}         # user name (as the client sends it, without domain) -> password
        self.realm = "vesku-proxy"
        self.fault = None       # {"kind": ...}


class Connection:
    """What the proxy knows about one client connection."""

    def __init__(self, number):
        self.number = number
        self.server_challenge = None
        self.authenticated = False


class ProxyServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port=0, log=None):
        super().__init__(("127.0.0.1", port), _Handler)
        self.port = self.server_address[1]
        self.lock = threading.Lock()
        self.settings = Settings()
        self.records = []
        self.counts = {}
        self.connections = 0
        self.log = log
        self.open_sockets = set()
        self._thread = None

    # --- control ----------------------------------------------------------------------------

    def start(self):
        self._thread = threading.Thread(target=self.serve_forever, args=(0.05,), name="proxy-listener", daemon=True)
        self._thread.start()

    def stop(self):
        self.shutdown()
        self.server_close()
        with self.lock:
            sockets = list(self.open_sockets)
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def configure(self, msg):
        settings = Settings()
        schemes = msg.get("auth", [])
        if isinstance(schemes, str):
            schemes = [schemes]
        for scheme in schemes:
            if scheme not in ("basic", "ntlm"):
                raise ValueError("unknown scheme %r" % scheme)
        settings.schemes = list(schemes)
        users = msg.get("users", {})
        if not isinstance(users, dict):
            raise TypeError("users must be an object")
        settings.users = dict(users)
        settings.realm = msg.get("realm", settings.realm)
        with self.lock:
            settings.fault = self.settings.fault
            self.settings = settings

    def set_fault(self, msg):
        kind = msg.get("kind")
        if msg.get("clear") or kind is None:
            fault = None
        elif kind in ("endless_407", "endless_401", "close_before_answer"):
            fault = {"kind": kind}
        elif kind == "oversized_token":
            fault = {"kind": kind, "size": int(msg.get("size", 4096))}
        elif kind == "connect_status":
            status = int(msg.get("status", 502))
            if status < 300 or status > 599:
                raise ValueError("connect_status needs a status from 300 to 599")
            fault = {"kind": kind, "status": status}
        else:
            raise ValueError("unknown fault %r" % kind)
        with self.lock:
            self.settings.fault = fault

    def take_records(self, clear):
        with self.lock:
            records = list(self.records)
            counts = dict(self.counts)
            if clear:
                self.records = []
                self.counts = {}
        return records, counts

    def count(self, name):
        with self.lock:
            self.counts[name] = self.counts.get(name, 0) + 1

    def snapshot(self):
        with self.lock:
            return self.settings

    def record(self, entry):
        with self.lock:
            self.records.append(entry)

    def new_connection(self, sock):
        with self.lock:
            self.connections += 1
            self.open_sockets.add(sock)
            return Connection(self.connections)

    def end_connection(self, sock):
        with self.lock:
            self.open_sockets.discard(sock)


class _Handler(socketserver.StreamRequestHandler):
    # Unbuffered reads: nothing the client sends after a CONNECT head may sit in a buffer the relay
    # does not see.
    rbufsize = 0

    def handle(self):
        proxy = self.server
        conn = proxy.new_connection(self.connection)
        try:
            while self.serve_one(proxy, conn):
                pass
        except (OSError, ValueError) as e:
            if proxy.log:
                proxy.log("connection %d: %s" % (conn.number, e))
        finally:
            proxy.end_connection(self.connection)

    # --- one request -------------------------------------------------------------------------

    def read_head(self):
        """(method, target, version, [(name, value)]) or None at the end of the connection."""
        lines = []
        size = 0
        while True:
            line = self.rfile.readline(MAX_HEAD + 1)
            if not line:
                return None
            size += len(line)
            if size > MAX_HEAD:
                raise ValueError("request head above %d bytes" % MAX_HEAD)
            line = line.rstrip(b"\r\n")
            if not line:
                if not lines:
                    continue
                break
            lines.append(line.decode("latin-1"))
        parts = lines[0].split(" ")
        if len(parts) != 3:
            raise ValueError("bad request line %r" % lines[0])
        headers = []
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            if not sep:
                raise ValueError("bad header line %r" % line)
            headers.append((name.strip(), value.strip()))
        return parts[0], parts[1], parts[2], headers

    def serve_one(self, proxy, conn):
        head = self.read_head()
        if head is None:
            return False
        method, target, version, headers = head
        settings = proxy.snapshot()
        entry = {"method": method, "target": target, "version": version, "headers": headers,
                 "connection": conn.number}
        proxy.record(entry)
        body = self.read_body(headers)
        fault = settings.fault or {}
        if fault.get("kind") == "close_before_answer":
            proxy.count("closed_before_answer")
            return False
        origin_form = target.startswith("/")
        if fault.get("kind") == "endless_401" and origin_form:
            proxy.count("endless_401")
            self.answer(401, [("WWW-Authenticate", 'Basic realm="%s"' % settings.realm)])
            return True
        if not origin_form and settings.schemes and not conn.authenticated:
            if not self.authenticate(proxy, conn, settings, headers, entry):
                return True
        if method == "CONNECT":
            if fault.get("kind") == "connect_status":
                proxy.count("connect_refused")
                self.answer(fault["status"], [("Connection", "close")], b"tunnel refused\n")
                return False
            self.relay(proxy, target)
            return False
        if origin_form:
            self.answer(200, [("Content-Type", "text/plain")], ("origin %s\n" % target).encode())
            return True
        return self.forward(proxy, method, target, headers, body)

    def read_body(self, headers):
        length = header(headers, "Content-Length")
        if length is None:
            return b""
        count = int(length)
        if count < 0 or count > 16 * 1024 * 1024:
            raise ValueError("request body of %d bytes" % count)
        return read_exact(self.rfile, count)

    def answer(self, status, extra, body=b""):
        lines = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status"))]
        lines += ["%s: %s" % pair for pair in extra]
        lines.append("Content-Length: %d" % len(body))
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
        self.wfile.flush()

    # --- authentication ----------------------------------------------------------------------

    def challenge(self, settings, ntlm_token=None):
        extra = []
        for scheme in settings.schemes:
            if scheme == "basic":
                extra.append(("Proxy-Authenticate", 'Basic realm="%s"' % settings.realm))
            elif ntlm_token is None:
                extra.append(("Proxy-Authenticate", "NTLM"))
        if ntlm_token is not None:
            extra = [("Proxy-Authenticate", "NTLM " + ntlm_token)]
        return extra

    def authenticate(self, proxy, conn, settings, headers, entry):
        """True when the request may go on; False when a 407 was sent instead (the connection stays)."""
        value = header(headers, "Proxy-Authorization")
        fault = settings.fault or {}
        if value is None:
            proxy.count("challenged")
            self.answer(407, self.challenge(settings))
            return False
        scheme, _, token = value.partition(" ")
        scheme = scheme.lower()
        proxy.count("credential_rounds")
        if fault.get("kind") == "endless_407":
            proxy.count("endless_407")
            self.answer(407, self.challenge(settings))
            return False
        if scheme == "basic" and "basic" in settings.schemes:
            return self.check_basic(proxy, settings, token.strip(), entry)
        if scheme == "ntlm" and "ntlm" in settings.schemes:
            return self.ntlm_leg(proxy, conn, settings, token.strip(), entry)
        proxy.count("rejected")
        self.answer(407, self.challenge(settings))
        return False

    def reject(self, proxy, settings, entry, why):
        proxy.count("rejected")
        entry["auth"] = {"accepted": False, "why": why}
        self.answer(407, self.challenge(settings))
        return False

    def check_basic(self, proxy, settings, token, entry):
        try:
            user, sep, password = base64.b64decode(token, validate=True).decode("utf-8").partition(":")
        except (ValueError, UnicodeDecodeError):
            return self.reject(proxy, settings, entry, "undecodable Basic token")
        if not sep or settings.users.get(user) != password:
            return self.reject(proxy, settings, entry, "wrong Basic credentials for %r" % user)
        proxy.count("accepted")
        entry["auth"] = {"accepted": True, "scheme": "basic", "user": user}
        return True

    def ntlm_leg(self, proxy, conn, settings, token, entry):
        try:
            message = base64.b64decode(token, validate=True)
        except ValueError:
            return self.reject(proxy, settings, entry, "undecodable NTLM token")
        kind = ntlm.message_type(message)
        fault = settings.fault or {}
        if kind == ntlm.NEGOTIATE:
            proxy.count("ntlm_negotiate")
            conn.server_challenge = os.urandom(8)
            pad = fault.get("size", 0) if fault.get("kind") == "oversized_token" else 0
            challenge = ntlm.challenge_message(conn.server_challenge, ntlm.target_info(), pad)
            entry["auth"] = {"ntlm": "negotiate", "challenge_bytes": len(challenge)}
            self.answer(407, self.challenge(settings, base64.b64encode(challenge).decode("ascii")))
            return False
        if kind != ntlm.AUTHENTICATE or conn.server_challenge is None:
            conn.server_challenge = None
            return self.reject(proxy, settings, entry, "NTLM message of type %d out of turn" % kind)
        proxy.count("ntlm_authenticate")
        server_challenge, conn.server_challenge = conn.server_challenge, None
        try:
            fields = ntlm.parse_authenticate(message)
        except (ValueError, UnicodeDecodeError, IndexError) as e:
            return self.reject(proxy, settings, entry, "malformed authenticate message: %s" % e)
        auth = {"scheme": "ntlm", "user": fields["user"], "domain": fields["domain"],
                "nt_bytes": len(fields["nt"])}
        password = settings.users.get(fields["user"])
        why = "unknown user %r" % fields["user"] if password is None else \
            ntlm.check_responses(fields, password, server_challenge)
        if why:
            proxy.count("rejected")
            auth.update(accepted=False, why=why)
            entry["auth"] = auth
            self.answer(407, self.challenge(settings))
            return False
        proxy.count("accepted")
        auth["accepted"] = True
        entry["auth"] = auth
        conn.authenticated = True
        return True

    # --- forwarding --------------------------------------------------------------------------

    def forward(self, proxy, method, target, headers, body):
        url = urllib.parse.urlsplit(target)
        if url.scheme != "http" or not url.hostname:
            self.answer(400, [], b"absolute http URL expected\n")
            return False
        path = url.path or "/"
        if url.query:
            path += "?" + url.query
        lines = ["%s %s HTTP/1.1" % (method, path)]
        lines += ["%s: %s" % (n, v) for n, v in headers if n.lower() not in HOP_BY_HOP]
        lines.append("Connection: close")
        try:
            upstream = socket.create_connection((url.hostname, url.port or 80), timeout=30)
        except OSError:
            proxy.count("upstream_failed")
            self.answer(502, [], b"origin unreachable\n")
            return True
        with upstream:
            upstream.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
            reply = b""
            while True:
                piece = upstream.recv(65536)
                if not piece:
                    break
                reply += piece
        status_head, _, reply_body = reply.partition(b"\r\n\r\n")
        head_lines = status_head.decode("latin-1").split("\r\n")
        try:
            status = int(head_lines[0].split(" ")[1])
        except (IndexError, ValueError):
            proxy.count("upstream_failed")
            self.answer(502, [], b"origin answer unreadable\n")
            return True
        kept = []
        for line in head_lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() not in HOP_BY_HOP and name.strip().lower() != "content-length":
                kept.append((name.strip(), value.strip()))
        proxy.count("forwarded")
        self.answer(status, kept, reply_body)
        return True

    def relay(self, proxy, target):
        host, _, port = target.rpartition(":")
        host = host.strip("[]")
        try:
            upstream = socket.create_connection((host, int(port)), timeout=30)
        except (OSError, ValueError):
            proxy.count("upstream_failed")
            self.answer(502, [("Connection", "close")], b"target unreachable\n")
            return
        proxy.count("tunnels")
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()
        client = self.connection

        def pump(source, sink):
            try:
                while True:
                    data = source.recv(65536)
                    if not data:
                        break
                    sink.sendall(data)
            except OSError:
                pass
            try:
                sink.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
        back.start()
        pump(client, upstream)
        back.join()
        upstream.close()


def header(headers, name):
    """The value of the first header line called name (any case), or None."""
    for n, v in headers:
        if n.lower() == name.lower():
            return v
    return None


def read_exact(stream, count):
    """count bytes from an unbuffered stream, which may return fewer per read."""
    data = b""
    while len(data) < count:
        piece = stream.read(count - len(data))
        if not piece:
            raise ValueError("connection ended inside a body")
        data += piece
    return data
