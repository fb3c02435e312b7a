"""HTTPS/1.1 server of the fake service: framing, routing, authentication and fault knobs.

Model: one listening socket on 127.0.0.1; a thread per connection (TLS 1.2+, server-side session
cache and tickets, so clients can resume); keep-alive until the client closes, asks to close, or a
fault cuts the connection. One condition lock (`cv`) guards the model, the fault table, the
request log, the held requests and the counters; it is never held while a socket is read or
written, except that holds and delays wait on it (which releases it).

A request is read completely (an upload's body is spooled into <state>/tmp), then faults that
replace the answer act, then the method runs under the lock, then the answer is written, where
framing faults act. Faults with in_bytes / out_bytes act part-way through the request body or the
answer body instead.
"""

import hashlib
import json
import os
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time
import traceback

from fakekit.serving import TlsServer, cut

from . import methods, storage
from .model import Refusal

MAX_LINE = 8192
MAX_HEADERS = 100
MAX_JSON_BODY = 64 << 20
MAX_CHUNK = 1 << 30
MAX_BODY = 1 << 40
LOG_LIMIT = 10000
BLOCK = 1 << 16
IDLE_TIMEOUT = 600

REASONS = {100: "Continue", 200: "OK", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
           404: "Not Found", 405: "Method Not Allowed", 411: "Length Required",
           413: "Payload Too Large", 431: "Request Header Fields Too Large",
           500: "Internal Server Error", 501: "Not Implemented", 502: "Bad Gateway",
           503: "Service Unavailable", 504: "Gateway Timeout"}

FAULT_KINDS = frozenset({"delay", "hold", "answer", "unauthorized", "not_found", "close",
                         "short_length", "bad_chunk", "early_answer", "chunked", "redirect"})

READ_ONLY_METHODS = frozenset({"LoginUserV3", "LogoutUserV3", "CheckBetaInviteV3",
                               "GetStorageQuotaInformationV3", "GetShareInfoV3", "GetPublicLinksV3",
                               "GetNetworksWithPublicLinksV3", "GetLatestTransactionIdV3"})


class _BadRequest(Exception):
    """The request cannot be read; answered with this status and the connection closed."""

    def __init__(self, status, text):
        super().__init__(text)
        self.status = status
        self.text = text


class _Cut(Exception):
    """A fault closes the connection now, without (the rest of) an answer."""


class Response:
    def __init__(self, status, body=b"", content_type=None, headers=(), file=None, close=False):
        self.status = status
        self.body = body
        self.file = file
        self.content_type = content_type
        self.headers = list(headers)
        self.close = close

    def length(self):
        return os.path.getsize(self.file) if self.file else len(self.body)

    def pieces(self):
        if self.file:
            with open(self.file, "rb") as f:
                for block in iter(lambda: f.read(BLOCK), b""):
                    yield block
        else:
            for start in range(0, len(self.body), BLOCK):
                yield self.body[start:start + BLOCK]


def json_response(status, value):
    body = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    return Response(status, body, "application/json; charset=utf-8")


def envelope(code, text):
    return json_response(400, {"Data": [text], "StatusCode": code})


class Call:
    """Who is calling: the host its credentials name (None for the open methods) and the headers."""

    def __init__(self, headers):
        self.headers = headers
        self.host = None
        self.account = None

    def header(self, name):
        name = name.lower()
        for key, value in self.headers:
            if key.lower() == name:
                return value
        return None


class _Sender:
    """Coalesces small writes and keeps the last one back until flush()."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""

    def send(self, data):
        if len(self.pending) + len(data) <= BLOCK:
            self.pending += data
            return
        if self.pending:
            self.sock.sendall(self.pending)
        self.pending = data

    def flush(self):
        if self.pending:
            self.sock.sendall(self.pending)
            self.pending = b""


def _split_first(pieces, size):
    """The answer body's pieces with its first `size` bytes as a piece of their own (its first chunk)."""
    first = True
    for piece in pieces:
        if first and len(piece) > size:
            yield piece[:size]
            piece = piece[size:]
        first = False
        yield piece


class Connection:
    def __init__(self, conn_id, sock):
        self.id = conn_id
        self.sock = sock
        self.idle = False

    def cut(self):
        cut(self.sock)


def _reset(sock):
    """Closes an accepted socket with a reset, as a host that refuses the connection would."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class Server(TlsServer):
    def __init__(self, model, cert, key, port=0, log=None, address="127.0.0.1"):
        super().__init__(cert, key, port, log, "conn", address)
        self.model = model
        self.cv = threading.Condition(threading.Lock())
        self.faults = []
        self.held = []
        self.requests = []
        self.dropped = 0
        self.seq = 0
        self.counters = self._zero_counters()
        self.refuse_until = 0.0  # monotonic time until which new connections are refused (outage)
        self.gateway = None  # the fake gateway, when run with --gateway

    @staticmethod
    def _zero_counters():
        return {"connections": 0, "closed": 0, "requests": 0, "resumed": 0, "handshake_failures": 0,
                "refused": 0}

    # --- life (start and stop: TlsServer) -----------------------------------------------------

    def _refusing(self):
        refusing = time.monotonic() < self.refuse_until
        self.counters["refused"] += 1 if refusing else 0
        return refusing

    def _refuse(self, raw):
        _reset(raw)

    def _handshake_failed(self, conn_id, error):
        self.log("connection %d: handshake failed: %s" % (conn_id, error))
        with self.cv:
            self.counters["handshake_failures"] += 1
            self.cv.notify_all()

    def _serve_tls(self, conn_id, tls):
        conn = Connection(conn_id, tls)
        with self.cv:
            self.counters["connections"] += 1
            self.counters["resumed"] += 1 if tls.session_reused else 0
            self.conns[conn_id] = conn
            self.cv.notify_all()
            stopping = self.stopping
        tls.settimeout(IDLE_TIMEOUT)
        reader = tls.makefile("rb", buffering=BLOCK)
        try:
            while not stopping and self._one_request(conn, reader):
                pass
        except (OSError, ssl.SSLError, _Cut, ValueError) as e:
            self.log("connection %d: %s" % (conn_id, e or type(e).__name__))
        finally:
            conn.cut()
            try:
                reader.close()
                tls.close()
            except OSError:
                pass
            with self.cv:
                del self.conns[conn_id]
                self.counters["closed"] += 1
                self.cv.notify_all()

    # --- one request -------------------------------------------------------------------------

    def _one_request(self, conn, reader):
        """Reads, answers and logs one request; False when the connection must end."""
        conn.idle = True
        line = reader.readline(MAX_LINE + 1)
        conn.idle = False
        if not line:
            return False
        try:
            method, target, headers = self._read_head(line, reader)
        except _BadRequest as e:
            self._write_plain(conn, e.status, e.text)
            return False
        path, _, query = target.partition("?")
        call = Call(headers)
        entry = self._log_request(conn.id, method, target, headers)
        fault = self._take_fault(path)
        kind = fault["kind"] if fault else None
        try:
            framing, length = self._framing(call)
        except _BadRequest as e:
            self._write_plain(conn, e.status, e.text)
            return False
        with self.cv:
            entry["framing"] = framing
        if kind == "early_answer":
            self._write(conn, self._fault_answer(fault), entry, None, close=True)
            self._drain(reader, framing, length, entry)
            return False
        if (call.header("Expect") or "").lower() == "100-continue":
            conn.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        route = self._route(path)
        try:
            spooled = self._read_body(reader, framing, length, entry, fault, route)
        except _BadRequest as e:
            self._write_plain(conn, e.status, e.text)
            return False
        try:
            response = self._before_method(fault, entry, path)
            if response is None:
                response = self._dispatch(route, method, call, query, spooled)
        finally:
            if spooled and os.path.exists(spooled[0]):
                os.unlink(spooled[0])
        close = response.close or (call.header("Connection") or "").lower() == "close"
        return self._write(conn, response, entry, fault, close) and not close

    def _read_head(self, line, reader):
        if len(line) > MAX_LINE or not line.endswith(b"\r\n"):
            raise _BadRequest(400, "request line too long or not ended by CR LF")
        parts = line[:-2].decode("latin-1").split(" ")
        if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
            raise _BadRequest(400, "malformed request line")
        headers = []
        while True:
            raw = reader.readline(MAX_LINE + 1)
            if raw == b"\r\n":
                break
            if not raw.endswith(b"\r\n") or len(raw) > MAX_LINE:
                raise _BadRequest(400, "header line too long or not ended by CR LF")
            if len(headers) == MAX_HEADERS:
                raise _BadRequest(431, "too many header lines")
            name, sep, value = raw[:-2].decode("utf-8", "replace").partition(":")
            if not sep or not name or name != name.strip():
                raise _BadRequest(400, "malformed header line")
            headers.append((name, value.strip()))
        target = parts[1]
        if "://" in target.split("?")[0]:
            target = "/" + target.split("://", 1)[1].partition("/")[2]
        return parts[0], target, headers

    @staticmethod
    def _framing(call):
        lengths = {v for k, v in call.headers if k.lower() == "content-length"}
        encoding = call.header("Transfer-Encoding")
        if encoding is not None:
            if encoding.lower() != "chunked":
                raise _BadRequest(501, "only the chunked transfer coding is understood")
            return "chunked", None
        if not lengths:
            return "none", 0
        if len(lengths) != 1 or not next(iter(lengths)).isdigit() or int(next(iter(lengths))) > MAX_BODY:
            raise _BadRequest(400, "bad Content-Length")
        return "length", int(next(iter(lengths)))

    def _route(self, path):
        parts = [p for p in path.split("/") if p]
        if self.gateway is not None and parts[-2:] == ["Host", "GetGWList.ashx"]:
            return ("gwlist", parts[-1], None)
        if parts and parts[-1] in ("UploadFileV3.aspx", "DownloadFileV3.aspx"):
            return ("storage", parts[-1], None)
        if len(parts) >= 3:
            service = methods.SERVICES.get((parts[-3], parts[-2]))
            if service and parts[-1] in service:
                return ("json", parts[-1], service[parts[-1]])
        return None

    # --- request bodies ----------------------------------------------------------------------

    def _pieces(self, reader, framing, length, entry):
        if framing == "length":
            left = length
            while left:
                piece = reader.read(min(BLOCK, left))
                if not piece:
                    raise _Cut("connection ended inside the body")
                left -= len(piece)
                yield piece
            return
        if framing != "chunked":
            return
        sizes = entry["chunk_sizes"] = []
        while True:
            line = reader.readline(1025)
            if not line.endswith(b"\r\n"):
                raise _BadRequest(400, "chunk-size line too long or cut")
            text = line[:-2].decode("latin-1")
            with self.cv:
                sizes.append(text)
            digits = text.split(";")[0].strip()
            if not digits or any(c not in "0123456789abcdefABCDEF" for c in digits):
                raise _BadRequest(400, "bad chunk size")
            left = int(digits, 16)
            if left > MAX_CHUNK:
                raise _BadRequest(400, "chunk too large")
            if left == 0:
                while reader.readline(MAX_LINE + 1) not in (b"\r\n", b""):
                    pass
                return
            while left:
                piece = reader.read(min(BLOCK, left))
                if not piece:
                    raise _Cut("connection ended inside a chunk")
                left -= len(piece)
                yield piece
            if reader.read(2) != b"\r\n":
                raise _BadRequest(400, "chunk data not followed by CR LF")

    def _read_body(self, reader, framing, length, entry, fault, route):
        """Reads the whole body: spooled to a file for uploads, kept in memory otherwise.

        Returns (path, size, sha256) for an upload, (bytes,) otherwise.
        """
        upload = route is not None and route[1] == "UploadFileV3.aspx"
        digest = hashlib.sha256()
        kept = bytearray()
        trip = fault.get("in_bytes") if fault and fault["kind"] in ("hold", "close") else None
        total = 0
        out = None
        if upload:
            fd, tmp = tempfile.mkstemp(dir=self.model.tmp_dir, suffix=".part")
            out = os.fdopen(fd, "wb")
        try:
            for piece in self._pieces(reader, framing, length, entry):
                if trip is not None and total < trip <= total + len(piece):
                    head, piece = piece[:trip - total], piece[trip - total:]
                    self._take(head, out, kept, digest, upload)
                    total += len(head)
                    self._trip(fault, entry)
                self._take(piece, out, kept, digest, upload)
                total += len(piece)
                if not upload and len(kept) > MAX_JSON_BODY:
                    raise _BadRequest(413, "body too large")
        except BaseException:
            if out:
                out.close()
                os.unlink(tmp)
            raise
        with self.cv:
            entry["body_length"] = total
            entry["body_sha256"] = digest.hexdigest()
            if not upload and len(kept) <= (1 << 20):
                entry["body"] = kept.decode("utf-8", "replace")
        if upload:
            out.close()
            return (tmp, total, digest.hexdigest())
        return (bytes(kept),)

    @staticmethod
    def _take(piece, out, kept, digest, upload):
        digest.update(piece)
        if upload:
            out.write(piece)
        else:
            kept += piece

    def _drain(self, reader, framing, length, entry):
        total = 0
        try:
            for piece in self._pieces(reader, framing, length, entry):
                total += len(piece)
        except (_BadRequest, _Cut, OSError, ssl.SSLError):
            pass
        with self.cv:
            entry["body_length"] = total

    # --- faults ------------------------------------------------------------------------------

    def _take_fault(self, path):
        with self.cv:
            for fault in self.faults:
                if fault["count"] != 0 and path.endswith(fault["path"]):
                    if fault["count"] > 0:
                        fault["count"] -= 1
                    return dict(fault)
        return None

    def _trip(self, fault, entry):
        """A hold or a cut part-way through a body."""
        if fault["kind"] == "close":
            raise _Cut("fault: cut part-way")
        self._hold(entry)

    def _hold(self, entry):
        with self.cv:
            record = {"seq": entry["seq"], "path": entry["target"].partition("?")[0], "released": False}
            self.held.append(record)
            self.cv.notify_all()
            self.cv.wait_for(lambda: record["released"] or self.stopping)
            self.held.remove(record)

    def _before_method(self, fault, entry, path):
        """Faults that act once the request is read; a Response replaces the method's answer."""
        kind = fault["kind"] if fault else None
        if kind == "delay":
            with self.cv:
                self.cv.wait_for(lambda: self.stopping, timeout=fault.get("ms", 0) / 1000.0)
        elif kind in ("hold", "close") and "in_bytes" not in fault and "out_bytes" not in fault:
            if kind == "close":
                raise _Cut("fault: closed before answering")
            self._hold(entry)
        elif kind == "answer":
            return self._fault_answer(fault)
        elif kind == "unauthorized":
            return Response(401, b"Authorization required", "text/plain; charset=utf-8",
                            [("WWW-Authenticate", 'Basic realm="vesku"')])
        elif kind == "not_found":
            return Response(404)
        elif kind == "redirect":
            body = fault.get("body", "").encode("utf-8")
            return Response(fault.get("status", 302), body, "text/html; charset=utf-8",
                            [("Location", fault["location"])])
        return None

    @staticmethod
    def _fault_answer(fault):
        status = fault.get("status", 400)
        if "body" in fault:
            content_type = fault.get("content_type", "application/json; charset=utf-8")
            return Response(status, fault["body"].encode("utf-8"), content_type)
        if "code" in fault:
            response = envelope(fault["code"], fault.get("data", ""))
            response.status = status
            return response
        return Response(status)

    # --- methods -----------------------------------------------------------------------------

    def _dispatch(self, route, method, call, query, spooled):
        if route is None:
            return Response(404)
        kind, name, handler = route
        wanted = "GET" if name in ("DownloadFileV3.aspx", "GetGWList.ashx") else "POST"
        if method != wanted:
            return Response(405, headers=[("Allow", wanted)])
        if kind == "gwlist":
            status, body = self.gateway.list_answer()
            return Response(status, body.encode("utf-8"), "text/plain; charset=utf-8")
        if kind == "json":
            try:
                body = json.loads(spooled[0].decode("utf-8")) if spooled[0].strip() else None
            except (ValueError, UnicodeDecodeError):
                return envelope(300, "the body is not JSON")
        try:
            return self._run_method(kind, name, handler, call, body if kind == "json" else None, query, spooled)
        finally:
            if self.gateway is not None:
                self.gateway.send_commands()

    def _run_method(self, kind, name, handler, call, body, query, spooled):
        with self.cv:
            try:
                self._authenticate(call, name)
                if kind == "json":
                    return json_response(200, handler(self.model, call, body))
                if name == "UploadFileV3.aspx":
                    return json_response(200, storage.upload(self.model, call, query, *spooled))
                return Response(200, content_type="application/octet-stream",
                                file=storage.download(self.model, call, query))
            except Refusal as r:
                return envelope(r.code, r.text)
            except Exception:  # a fault of the fake itself: say so loudly, keep serving
                traceback.print_exc(file=sys.stderr)
                return Response(500, b"fake service error", "text/plain; charset=utf-8")
            finally:
                if name not in READ_ONLY_METHODS and name != "DownloadFileV3.aspx":
                    if self.gateway is not None:
                        self.gateway.on_model_change()
                    self.model.save()

    def _authenticate(self, call, name):
        if name in methods.OPEN_METHODS:
            return
        text = call.header("X-Sync-ClientId") or ""
        digits = text[1:] if text[:1] == "-" else text
        host = None
        if digits.isdigit() and digits.isascii():
            host = self.model.host_by_credentials(int(text), call.header("X-Sync-AuthCode"))
        if host is None:
            raise Refusal(1001)
        call.host, call.account = host, host["account"]
        shares = [self.model.share_of_account(value, call.account)
                  for value in self._header_ids(call, "X-Sync-NetworkIds")]
        for header, key in (("X-Sync-NetworkDBIds", "network_db_id"), ("X-Sync-ShardDBIds", "shard_db_id")):
            if call.header(header) is None:
                continue
            values = self._header_ids(call, header)
            if len(values) != len(shares):
                raise Refusal(300, "%s must list one id per share of X-Sync-NetworkIds" % header)
            for share, value in zip(shares, values):
                ids = {"network_db_id": 0, "shard_db_id": 0, key: value}
                methods.check_db_ids(share, ids["network_db_id"], ids["shard_db_id"], header)

    @staticmethod
    def _header_ids(call, name):
        """The decimal ids of a comma-separated header (absent or empty: none)."""
        ids = []
        for item in filter(None, (call.header(name) or "").split(",")):
            if not (item.isdigit() and item.isascii()):
                raise Refusal(300, "%s must list decimal ids" % name)
            ids.append(int(item))
        return ids

    # --- answers -----------------------------------------------------------------------------

    def _write_plain(self, conn, status, text):
        entry = {"seq": 0}
        self._write(conn, Response(status, text.encode(), "text/plain; charset=utf-8"), entry, None, True)

    def _write(self, conn, response, entry, fault, close):
        """Writes the answer with its framing (and framing faults); False when the connection ends."""
        kind = fault["kind"] if fault else None
        length = response.length()
        chunked = kind in ("chunked", "bad_chunk")
        close = close or kind in ("short_length", "bad_chunk")
        lines = ["HTTP/1.1 %d %s" % (response.status, REASONS.get(response.status, "Status"))]
        if response.content_type:
            lines.append("Content-Type: " + response.content_type)
        if chunked:
            lines.append("Transfer-Encoding: chunked")
        else:
            extra = fault.get("extra", 10) if kind == "short_length" else 0
            lines.append("Content-Length: %d" % (length + extra))
        if close:
            lines.append("Connection: close")
        lines += ["%s: %s" % pair for pair in response.headers]
        with self.cv:
            entry["status"] = response.status
        out = _Sender(conn.sock)
        out.send(("\r\n".join(lines) + "\r\n\r\n").encode("utf-8"))
        if kind == "bad_chunk":
            self._send_bad_chunks(out, response, length, fault.get("mode", "not_hex"))
            out.flush()
            return False
        trip = fault.get("out_bytes") if kind in ("hold", "close") else None
        if trip == 0:
            out.flush()
            self._trip(fault, entry)
        sent = 0
        pieces = response.pieces()
        if kind == "chunked" and fault.get("first_chunk"):
            pieces = _split_first(pieces, fault["first_chunk"])
        for piece in pieces:
            if trip is not None and sent < trip <= sent + len(piece):
                head, piece = piece[:trip - sent], piece[trip - sent:]
                self._send_body(out, head, chunked, fault)
                sent += len(head)
                out.flush()
                self._trip(fault, entry)
            if piece:
                self._send_body(out, piece, chunked, fault)
                sent += len(piece)
        if chunked:
            out.send(b"0\r\n\r\n")
        # Idle from before the last bytes leave: a client that has read the whole answer and then
        # asks for idle connections to be closed finds this one among them.
        conn.idle = not close
        out.flush()
        return not close

    @staticmethod
    def _send_body(out, piece, chunked, fault):
        if not chunked:
            out.send(piece)
            return
        size = fault.get("chunk_size", 16384)
        for start in range(0, len(piece), size):
            part = piece[start:start + size]
            out.send(b"%x\r\n" % len(part) + part + b"\r\n")

    @staticmethod
    def _send_bad_chunks(out, response, length, mode):
        """One chunk holding the whole body, framed wrongly as mode says; the connection then ends."""
        if mode == "not_hex":
            out.send(b"zz\r\n")
            return
        declared = length + 100 if mode == "overlong" else length
        out.send(b"%x\r\n" % declared)
        for piece in response.pieces():
            out.send(piece)
        if mode == "no_crlf":
            out.send(b"0\r\n\r\n")

    # --- request log -------------------------------------------------------------------------

    def _log_request(self, conn_id, method, target, headers):
        with self.cv:
            self.seq += 1
            entry = {"seq": self.seq, "connection": conn_id, "method": method, "target": target,
                     "headers": [[k, v] for k, v in headers], "framing": None, "chunk_sizes": None,
                     "body": None, "body_length": 0, "body_sha256": None, "status": None}
            self.requests.append(entry)
            if len(self.requests) > LOG_LIMIT:
                del self.requests[0]
                self.dropped += 1
            self.counters["requests"] += 1
            self.cv.notify_all()
            return entry

    # --- control (called with the lock NOT held) -----------------------------------------------

    def add_fault(self, msg):
        kind = msg.get("kind")
        if kind not in FAULT_KINDS:
            raise ValueError("unknown fault kind %r" % kind)
        count = msg.get("count", 1)
        if isinstance(count, bool) or not isinstance(count, int) or count < -1 or count == 0:
            raise ValueError("count must be a positive integer or -1 (until cleared)")
        path = msg.get("path", "")
        if not isinstance(path, str):
            raise ValueError("path must be a string")
        for key in ("ms", "in_bytes", "out_bytes", "status", "code", "extra", "chunk_size", "first_chunk"):
            if key in msg and (isinstance(msg[key], bool) or not isinstance(msg[key], int) or msg[key] < 0):
                raise ValueError("%s must be a non-negative integer" % key)
        if kind == "redirect" and not isinstance(msg.get("location"), str):
            raise ValueError("a redirect needs a location")
        for key in ("body", "content_type"):
            if key in msg and not isinstance(msg[key], str):
                raise ValueError("%s must be a string" % key)
        if msg.get("chunk_size") == 0 or msg.get("first_chunk") == 0:
            raise ValueError("chunk sizes must be positive")
        if kind == "bad_chunk" and msg.get("mode", "not_hex") not in ("not_hex", "overlong", "no_crlf"):
            raise ValueError("mode must be not_hex, overlong or no_crlf")
        fault = {k: v for k, v in msg.items() if k not in ("cmd", "id")}
        fault.update(kind=kind, count=count, path=path)
        with self.cv:
            self.faults.append(fault)

    def clear_faults(self):
        with self.cv:
            self.faults = []

    def release(self, path=None):
        with self.cv:
            released = 0
            for record in self.held:
                if not record["released"] and (path is None or record["path"].endswith(path)):
                    record["released"] = True
                    released += 1
            self.cv.notify_all()
            return released

    def outage(self, ms):
        """Refuses new connections for ms milliseconds from now (0 ends an outage) and cuts the open
        ones, on the gateway too when it runs: the service is gone for a while."""
        with self.cv:
            self.refuse_until = time.monotonic() + ms / 1000.0 if ms else 0.0
            conns = list(self.conns.values()) if ms else []
            self.cv.notify_all()
        for conn in conns:
            conn.cut()
        if self.gateway is not None:
            self.gateway.refuse_for(ms)

    def close_idle(self):
        with self.cv:
            idle = [c for c in self.conns.values() if c.idle]
        for conn in idle:
            conn.cut()
        return len(idle)

    def take_requests(self, clear):
        with self.cv:
            out = json.loads(json.dumps(self.requests))
            dropped = self.dropped
            if clear:
                self.requests = []
                self.dropped = 0
            return out, dropped

    def stats(self):
        with self.cv:
            out = dict(self.counters)
            out.update(open=len(self.conns), held=len(self.held), cpu_seconds=time.process_time(),
                       saved_bytes=self.model.saved_bytes)
            return out

    def wait(self, what, count, timeout):
        names = {"held": lambda: len(self.held), "open": lambda: len(self.conns)}
        if what not in names and what not in self.counters:
            raise ValueError("cannot wait for %r" % what)
        value = names.get(what) or (lambda: self.counters[what])
        with self.cv:
            return self.cv.wait_for(lambda: value() >= count or self.stopping, timeout=timeout) \
                and value() >= count

    def reset(self):
        with self.cv:
            self.model.reset()
            if self.gateway is not None:
                self.gateway.reset()
            self.faults = []
            self.refuse_until = 0.0
            for record in self.held:
                record["released"] = True
            self.requests = []
            self.dropped = 0
            self.counters = self._zero_counters()
            self.cv.notify_all()

    def locked(self, fn, *args):
        with self.cv:
            return fn(*args)
