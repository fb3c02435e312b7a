"""The fake KP2P server: NAT discovery on two UDP ports and the direct roads between two clients (a
ZELV tunnel after hole-punching pings, or a TCP connection punched through a listener), driven by
KP2P packets (codec.py) that travel inside the gateway's "P2P_PROTO_DATA" messages.

Model: the server owns two UDP sockets on consecutive ports P and P+1 of its address, a reader thread
for each, and one thread per running discovery deadline and per direct attempt. Everything it knows sits
under one condition lock (`lock`), which is never held while a packet goes out: `send(client id, packet)`
is the gateway's, takes the gateway's own lock and may block on a socket. The gateway calls in without
its lock held, except `reset`, which it calls under its lock (this lock is taken inside it, never the
other way round).

The method is ours and a test double, not a contract: README.md says what the server does and when.
"""

import base64
import random
import socket
import threading
import time

from . import codec

DISCOVERY_ANSWERS = ("normal", "silent", 2, 128, 129)
KINDS = {"tcp": ("tcp",), "zelv": ("zelv",), "both": ("tcp", "zelv")}


class KP2PServer:
    def __init__(self, send, address="127.0.0.1", log=None):
        self.send = send
        self.address = address
        self.log = log or (lambda text: None)
        self.lock = threading.Condition()
        self.socks = []
        self.threads = []
        self.port = 0
        self.stopping = False
        self.rng = random.Random()
        self.reset()

    # --- life -----------------------------------------------------------------------------------------

    def start(self):
        """Binds P and P+1 (two consecutive free ports) and starts their readers."""
        for _ in range(100):
            first = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            first.bind((self.address, 0))
            port = first.getsockname()[1]
            second = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                if port >= 65535:
                    raise OSError("no port above %d" % port)
                second.bind((self.address, port + 1))
            except OSError:
                first.close()
                second.close()
                continue
            self.socks, self.port = [first, second], port
            break
        else:
            raise OSError("no two consecutive free UDP ports on %s" % self.address)
        for index, sock in enumerate(self.socks):
            # A short receive time-out lets the reader see the stop: closing a socket does not wake a
            # thread blocked in it.
            sock.settimeout(0.2)
            t = threading.Thread(target=self._read_udp, args=(index, sock), name="kp2p-udp-%d" % index, daemon=True)
            t.start()
            self.threads.append(t)

    def stop(self):
        with self.lock:
            self.stopping = True
            self.lock.notify_all()
        for t in self.threads:
            t.join()
        for sock in self.socks:
            sock.close()

    def reset(self):
        """Settings, clients, attempts and logs back to their start; running attempts end unanswered."""
        with self.lock:
            for attempt in getattr(self, "attempts", []):
                attempt["aborted"] = True
            self.discovery_answers = []  # [{"answer", "count"}]
            self.discovery_list = None    # scripted ping-list entries, or None for the default list
            self.discovery_deadline = 3.0
            self.kinds = KINDS["zelv"]
            self.direct_result = None     # None: decided by the pings; 0: every attempt refused
            self.window = 3.0
            self.every = 0.2
            self.clients = {}             # client id -> record (see _client)
            self.pings = {}               # ping id -> ("discovery", client id, record) | ("attempt", attempt, from, to)
            self.halves = {}              # first half of a TCP id -> (attempt, "listen" | "connect")
            self.attempts = []
            self.stray = []               # packets and datagrams that matched nothing
            self.next_half = 1
            self.next_tunnel = 1
            self.lock.notify_all()

    # --- records (lock held) ------------------------------------------------------------------------------

    def _client(self, client_id):
        record = self.clients.get(client_id)
        if record is None:
            record = {"local": None, "mapped": None, "sources": [], "kind": None, "pings_seen": 0, "discoveries": [],
                      "packets": {}, "malformed": [], "failed_once": False}
            self.clients[client_id] = record
        return record

    def _ping_id(self):
        while True:
            ping_id = self.rng.randrange(1, 1 << 32)
            if ping_id not in self.pings:
                return ping_id

    def _half(self):
        half = self.next_half
        self.next_half = self.next_half + 1 if self.next_half < (1 << 32) - 1 else 1  # 0 is never a half
        return half

    def _note(self, what, **fields):
        entry = dict(fields, what=what)
        self.stray.append(entry)
        self.lock.notify_all()
        self.log("kp2p: %s %s" % (what, fields))

    # --- packets from clients -------------------------------------------------------------------------

    def on_packet(self, client_id, data):
        """One KP2P packet from a client's "P2P_PROTO_DATA" (gateway thread, gateway lock not held)."""
        try:
            p = codec.read_client(data)
        except codec.Malformed as e:
            with self.lock:
                self._client(client_id)["malformed"].append({"error": str(e), "bytes": base64.b64encode(data).decode()})
                self.lock.notify_all()
            self.log("kp2p: malformed packet from %d: %s" % (client_id, e))
            return
        out = []
        with self.lock:
            record = self._client(client_id)
            key = str(p["type"])
            record["packets"][key] = record["packets"].get(key, 0) + 1
            if p["type"] == codec.NAT_DISCOVERY:
                self._discovery(client_id, record, p, out)
            elif p["type"] == codec.PING_RECEIVED:
                self._ping_report(client_id, p)
            else:
                self._tcp_result(client_id, p)
            self.lock.notify_all()
        self._send_all(out)

    def _send_all(self, out):
        for client_id, packet in out:
            if not self.send(client_id, packet):
                self.log("kp2p: client %d is not connected; packet type %d dropped" % (client_id, packet[8]))

    # --- NAT discovery (lock held) -------------------------------------------------------------------------

    def _take_answer(self):
        for entry in self.discovery_answers:
            if entry["count"] != 0:
                if entry["count"] > 0:
                    entry["count"] -= 1
                return entry["answer"]
        return "normal"

    def _discovery(self, client_id, record, p, out):
        record["local"] = "%s:%d" % (p["address"], p["port"])
        answer = self._take_answer()
        discovery = {"id": None, "answer": None, "sources": {}, "expired": False}
        record["discoveries"].append(discovery)
        if answer == "silent":
            discovery["answer"] = "silent"
            return
        if answer != "normal":
            discovery["answer"] = answer
            out.append((client_id, codec.nat_result(answer)))
            return
        ping_id = self._ping_id()
        discovery["id"] = ping_id
        self.pings[ping_id] = ("discovery", client_id, discovery)
        entries = [(self.address, self.port, 2, 0, codec.ping(ping_id))]
        if self.discovery_list is not None:
            entries = [(e["address"], e["port"], e["range"], e["ttl"],
                        codec.ping(ping_id) if e["payload"] is None else e["payload"]) for e in self.discovery_list]
        out.append((client_id, codec.ping_list(entries)))
        threading.Thread(target=self._discovery_deadline, args=(client_id, discovery, self.discovery_deadline),
                         name="kp2p-discovery", daemon=True).start()

    def _discovery_deadline(self, client_id, discovery, seconds):
        end = time.monotonic() + seconds
        with self.lock:
            self.lock.wait_for(lambda: discovery["answer"] is not None or self.stopping or discovery["expired"] or
                               time.monotonic() >= end, timeout=seconds)
            if discovery["answer"] is not None or self.stopping:
                return
            record = self._client(client_id)
            if discovery["sources"]:
                status = self._mapped(record, discovery)
            else:
                # Nothing came back: the client is told to ask again at once, and when that finds nothing
                # either, to come back later.
                status = 129 if record["failed_once"] else 128
                record["failed_once"] = status == 128
                discovery["answer"] = status
            self.pings.pop(discovery["id"], None)
            self.lock.notify_all()
        self._send_all([(client_id, codec.nat_result(status))])

    def _mapped(self, record, discovery):
        """Settles a discovery that saw pings (lock held): the mapped endpoint and the mapping kind; 1."""
        sources = [discovery["sources"][i] for i in sorted(discovery["sources"])]
        record["mapped"] = sources[0]
        record["sources"] = sources
        if len(sources) == 1:
            record["kind"] = "one port"
        else:
            record["kind"] = "endpoint-independent" if sources[0] == sources[1] else "symmetric"
        record["failed_once"] = False
        discovery["answer"] = 1
        return 1

    def _read_udp(self, index, sock):
        while True:
            with self.lock:
                if self.stopping:
                    return
            try:
                data, source = sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            self._datagram(index, data, "%s:%d" % source[:2])

    def _datagram(self, index, data, source):
        ping_id = codec.read_ping(data)
        out = []
        with self.lock:
            entry = self.pings.get(ping_id) if ping_id is not None else None
            if entry is None or entry[0] != "discovery":
                self._note("datagram", port=self.port + index, source=source, size=len(data))
                return
            _, client_id, discovery = entry
            record = self._client(client_id)
            record["pings_seen"] += 1
            discovery["sources"].setdefault(index, source)
            if len(discovery["sources"]) == 2 and discovery["answer"] is None:
                self.pings.pop(ping_id, None)
                out.append((client_id, codec.nat_result(self._mapped(record, discovery))))
            self.lock.notify_all()
        self._send_all(out)

    # --- direct attempts -----------------------------------------------------------------------------------

    def connect_request(self, requester, target):
        """A "P2P_CONNECT_REQUEST" the gateway passed on from requester to target (gateway lock not held).
        A running attempt of the pair takes it over, so two clients asking for each other get one road."""
        with self.lock:
            pair = {requester, target}
            for attempt in self.attempts:
                if set(attempt["clients"]) == pair and attempt["outcome"] is None:
                    attempt["requests"] += 1
                    self.lock.notify_all()
                    return attempt["id"]
            attempt = {"id": len(self.attempts) + 1, "clients": [requester, target], "requests": 1,
                       "kinds": list(self.kinds), "refused": self.direct_result == 0, "window": self.window,
                       "every": self.every, "tried": [], "outcome": None, "aborted": False, "report": None,
                       "rounds": 0, "tunnel": None, "tcp": None}
            self.attempts.append(attempt)
            self.lock.notify_all()
        threading.Thread(target=self._drive, args=(attempt,), name="kp2p-attempt", daemon=True).start()
        return attempt["id"]

    def on_gone(self, client_id):
        """The client's last gateway connection closed: its running attempts end without a word."""
        with self.lock:
            for attempt in self.attempts:
                if client_id in attempt["clients"] and attempt["outcome"] is None:
                    attempt["aborted"] = True
            # Its next connection binds a new UDP socket: the old mapping leads nowhere.
            record = self.clients.get(client_id)
            if record is not None:
                record["mapped"], record["sources"], record["kind"] = None, [], None
            self.lock.notify_all()

    def _ended(self, attempt):
        return attempt["aborted"] or self.stopping

    def _drive(self, attempt):
        for kind in attempt["kinds"]:
            ok, why = self._zelv(attempt) if kind == "zelv" else self._tcp(attempt)
            with self.lock:
                attempt["tried"].append({"kind": kind, "result": "ok" if ok else why})
                if self._ended(attempt):
                    attempt["outcome"] = "aborted"
                    self.lock.notify_all()
                    return
                if ok:
                    attempt["outcome"] = kind
                    self.lock.notify_all()
                    return
        # Every kind failed: each side counts one attempt per request of the pair (its own and the ones
        # passed on to it), so each hears one failure per request.
        with self.lock:
            attempt["outcome"] = "failed"
            count = attempt["requests"]
            self.lock.notify_all()
        a, b = attempt["clients"]
        last = attempt["kinds"][-1]
        write = codec.zelv_tunnel if last == "zelv" else codec.tcp_tunnel
        self._send_all([(a, write(b, 0)), (b, write(a, 0))] * count)

    def _wait(self, attempt, done, end):
        """Waits under the lock until done() or the attempt ended or the end time passed; done()'s value."""
        self.lock.wait_for(lambda: done() or self._ended(attempt) or time.monotonic() >= end,
                           timeout=max(0.0, end - time.monotonic()))
        return done()

    # --- a ZELV tunnel ---------------------------------------------------------------------------------

    def _zelv(self, attempt):
        """Ping lists to both sides towards the other's mapped endpoint until one reports a ping: (ok, why)."""
        a, b = attempt["clients"]
        with self.lock:
            if attempt["refused"]:
                return False, "refused"
            end = time.monotonic() + attempt["window"]
            # A side whose discovery still runs (it logged in again just now) is waited for.
            if not self._wait(attempt, lambda: all(self._client(c)["mapped"] for c in (a, b)), end):
                return False, "no mapped endpoint"
            mapped = {c: self._client(c)["mapped"] for c in (a, b)}
            ids = {}
            for sender, receiver in ((a, b), (b, a)):
                ids[sender] = self._ping_id()
                self.pings[ids[sender]] = ("attempt", attempt, sender, receiver)
        try:
            while True:
                with self.lock:
                    if attempt["report"] is not None or self._ended(attempt) or time.monotonic() >= end:
                        break
                    attempt["rounds"] += 1
                out = []
                for sender, receiver in ((a, b), (b, a)):
                    host, port = _split(mapped[receiver])
                    out.append((sender, codec.ping_list([(host, port, 1, 0, codec.ping(ids[sender]))])))
                self._send_all(out)
                with self.lock:
                    self._wait(attempt, lambda: attempt["report"] is not None,
                               min(end, time.monotonic() + attempt["every"]))
            with self.lock:
                report = attempt["report"]
                if report is None or self._ended(attempt):
                    return False, "no ping reported"
                reporter, sender, source = report
                number = self.next_tunnel
                self.next_tunnel += 1
                base = 0x0A000000 | ((number & 0x3FFFFF) << 2)
                virtual = {a: base | 1, b: base | 2}
                attempt["tunnel"] = {"number": number, "reporter": reporter, "source": source,
                                     "virtual": {str(c): _dotted(v) for c, v in virtual.items()},
                                     "endpoints": {str(reporter): source, str(sender): mapped[reporter]}}
        finally:
            with self.lock:
                for ping_id in ids.values():
                    self.pings.pop(ping_id, None)
        # The reporter reaches the sender where its ping came from; the sender reaches the reporter where
        # it sent the ping that arrived.
        name = b"tunnel %d" % number
        out = []
        for side, other, (host, port) in ((reporter, sender, _split(source)), (sender, reporter, _split(mapped[reporter]))):
            out.append((side, codec.zelv_tunnel(other, 1, host, port, virtual[side], virtual[other], name, b"",
                                                number)))
        self._send_all(out)
        return True, None

    def _ping_report(self, client_id, p):
        """A "KP2P_PING_RECEIVED" (lock held): the first report of an attempt's ping proves its path."""
        entry = self.pings.get(p["ping"])
        if entry is None or entry[0] != "attempt" or entry[3] != client_id:
            self._note("ping report", client=client_id, ping=p["ping"], source="%s:%d" % (p["address"], p["port"]))
            return
        _, attempt, sender, receiver = entry
        self._client(client_id)["pings_seen"] += 1
        if attempt["report"] is None:
            attempt["report"] = (receiver, sender, "%s:%d" % (p["address"], p["port"]))

    # --- a TCP connection through a listener ------------------------------------------------------------

    def _tcp(self, attempt):
        """The smaller id listens, the larger connects raw to the listener's endpoint; the accepted
        connection is kept and both sockets are handed over as the road: (ok, why)."""
        a, b = attempt["clients"]
        listener, connector = min(a, b), max(a, b)
        with self.lock:
            if attempt["refused"]:
                return False, "refused"
            tcp = {"listener": listener, "connector": connector, "open": None, "connect": None, "accept": None,
                   "closed": []}
            attempt["tcp"] = tcp
            listen_half, connect_half = self._half(), self._half()
            self.halves[listen_half] = (attempt, "listen")
            self.halves[connect_half] = (attempt, "connect")
            end = time.monotonic() + attempt["window"]
        try:
            self._send_all([(listener, codec.open_tcp((listen_half, 0), True))])
            with self.lock:
                opened = self._wait(attempt, lambda: tcp["open"] is not None, end) and tcp["open"]["result"] == 1
                target = (tcp["open"]["address"], tcp["open"]["port"]) if opened else None
            if not opened:
                return False, self._tcp_undo(tcp, "listener not opened")
            self._send_all([(connector, codec.connect_tcp((connect_half, 0), target[0], target[1], True))])
            with self.lock:
                self._wait(attempt, lambda: tcp["connect"] is not None and
                           (tcp["accept"] is not None or tcp["connect"]["result"] != 1), end)
                connected = tcp["connect"] is not None and tcp["connect"]["result"] == 1 and tcp["accept"] is not None
                if self._ended(attempt) or not connected:
                    why = "connect result %s" % (tcp["connect"]["result"] if tcp["connect"] else "missing")
                    if tcp["connect"] and tcp["connect"]["result"] == 1:
                        why = "no accept report"
                    connected = False
            if not connected:
                return False, self._tcp_undo(tcp, why)
            listener_id, accepted = tcp["open"]["id"], tcp["accept"]["accepted"]
            self._send_all([(listener, codec.accept_tcp(True, listener_id, accepted)),
                            (connector, codec.tcp_tunnel(listener, 1, tcp["connect"]["id"])),
                            (listener, codec.tcp_tunnel(connector, 1, accepted)),
                            (listener, codec.close_tcp(listener_id))])
            return True, None
        finally:
            # The halves stay filed (they are never reused), so the answers to the closes that end the
            # try still find it; answers to anything else are out of turn by then.
            with self.lock:
                tcp["done"] = True

    def _tcp_undo(self, tcp, why):
        """Closes what a failed TCP try made on both sides; the reason."""
        out = []
        with self.lock:
            if tcp["accept"] is not None:
                out.append((tcp["listener"], codec.accept_tcp(False, tcp["accept"]["listener"],
                                                              tcp["accept"]["accepted"])))
            if tcp["open"] is not None and tcp["open"]["result"] == 1:
                out.append((tcp["listener"], codec.close_tcp(tcp["open"]["id"])))
            if tcp["connect"] is not None and tcp["connect"]["id"][1] != 0:
                out.append((tcp["connector"], codec.close_tcp(tcp["connect"]["id"])))
        self._send_all(out)
        return why

    def _tcp_result(self, client_id, p):
        """A client's answer to a TCP order (lock held), filed with the attempt that gave the order."""
        half = (p["listener"] if p["type"] == codec.ACCEPT_TCP else p["id"])[0]
        entry = self.halves.get(half)
        if entry is None:
            self._note("tcp answer", client=client_id, packet=_plain(p))
            return
        attempt, role = entry
        tcp = attempt["tcp"]
        expected = tcp["listener"] if role == "listen" else tcp["connector"]
        if client_id != expected:
            self._note("tcp answer from the wrong client", client=client_id, packet=_plain(p))
            return
        if p["type"] == codec.CLOSE_TCP:
            tcp["closed"].append({"id": list(p["id"]), "result": p["result"]})
        elif tcp.get("done"):
            self._note("tcp answer after the try", client=client_id, packet=_plain(p))
        elif p["type"] == codec.OPEN_TCP and role == "listen" and tcp["open"] is None:
            tcp["open"] = p
        elif p["type"] == codec.CONNECT_TCP and role == "connect" and tcp["connect"] is None:
            tcp["connect"] = p
        elif p["type"] == codec.ACCEPT_TCP and role == "listen" and tcp["accept"] is None:
            tcp["accept"] = p
        else:
            self._note("tcp answer out of turn", client=client_id, packet=_plain(p))

    # --- control (gateway lock not held) -----------------------------------------------------------------

    def state(self):
        with self.lock:
            clients = {}
            for client_id, r in self.clients.items():
                clients[str(client_id)] = {
                    "local": r["local"], "mapped": r["mapped"], "sources": list(r["sources"]), "kind": r["kind"],
                    "pings_seen": r["pings_seen"], "packets": dict(r["packets"]), "malformed": list(r["malformed"]),
                    "discoveries": [{"id": d["id"], "answer": d["answer"],
                                     "sources": [d["sources"][i] for i in sorted(d["sources"])]}
                                    for d in r["discoveries"]]}
            attempts = [{"id": t["id"], "clients": list(t["clients"]), "requests": t["requests"], "kinds": t["kinds"],
                         "tried": [dict(x) for x in t["tried"]], "outcome": t["outcome"], "rounds": t["rounds"],
                         "tunnel": t["tunnel"], "tcp": _tcp_summary(t["tcp"])} for t in self.attempts]
            return {"ports": [self.port, self.port + 1], "clients": clients, "attempts": attempts,
                    "stray": [dict(s) for s in self.stray]}

    def handlers(self):
        def discovery(msg):
            with self.lock:
                if msg.get("clear"):
                    self.discovery_answers, self.discovery_list = [], None
                    return {}
                if "answer" in msg:
                    answer = msg["answer"]
                    if answer not in DISCOVERY_ANSWERS and not (isinstance(answer, int) and 0 <= answer <= 255):
                        raise ValueError("answer must be normal, silent or a status byte")
                    self.discovery_answers.append({"answer": answer, "count": _count(msg)})
                if "list" in msg:
                    self.discovery_list = None if msg["list"] is None else [_entry(e) for e in msg["list"]]
                if "deadline_ms" in msg:
                    self.discovery_deadline = _ms(msg, "deadline_ms")
                if msg.get("expire"):
                    # The running discoveries end now, as if their deadline had passed.
                    for record in self.clients.values():
                        for d in record["discoveries"]:
                            d["expired"] = True
                    self.lock.notify_all()
            return {}

        def direct(msg):
            with self.lock:
                if "kinds" in msg:
                    if msg["kinds"] not in KINDS:
                        raise ValueError("kinds must be one of %s" % ", ".join(KINDS))
                    self.kinds = KINDS[msg["kinds"]]
                if "result" in msg:
                    if msg["result"] not in (None, 0):
                        raise ValueError("result must be null (decided by the pings) or 0 (refused)")
                    self.direct_result = msg["result"]
                if "window_ms" in msg:
                    self.window = _ms(msg, "window_ms")
                if "every_ms" in msg:
                    self.every = _ms(msg, "every_ms")
            return {}

        def send(msg):
            client = msg.get("client")
            if isinstance(client, bool) or not isinstance(client, int):
                raise ValueError("client must be a host id")
            data = base64.b64decode(msg.get("base64") or "")
            if not self.send(client, data):
                raise ValueError("client %d has no gateway connection" % client)
            return {}

        def wait(msg):
            """Until an attempt of the pair (any, when no clients) has an outcome, or a client's discovery
            has an answer (`discovered`: host id)."""
            timeout = msg.get("timeout_ms", 30000) / 1000.0
            if "discovered" in msg:
                client = msg["discovered"]
                done = lambda: any(d["answer"] == 1 for d in self._client(client)["discoveries"])
            else:
                pair = set(msg.get("clients") or [])
                done = lambda: any(t["outcome"] is not None and (not pair or set(t["clients"]) == pair)
                                   for t in self.attempts)
            with self.lock:
                if self.lock.wait_for(lambda: done() or self.stopping, timeout=timeout) and done():
                    return {}
            return {"ok": False, "error": "timed out waiting for kp2p %s" % msg}

        return {"kp2p_discovery": discovery, "kp2p_direct": direct, "kp2p_send": send, "kp2p_wait": wait}


def _split(endpoint):
    host, _, port = endpoint.rpartition(":")
    return host, int(port)


def _dotted(value):
    return socket.inet_ntoa(value.to_bytes(4, "big"))


def _plain(p):
    return {k: (list(v) if isinstance(v, tuple) else v) for k, v in p.items()}


def _tcp_summary(tcp):
    if tcp is None:
        return None
    return {"listener": tcp["listener"], "connector": tcp["connector"],
            "open": _plain(tcp["open"]) if tcp["open"] else None,
            "connect": _plain(tcp["connect"]) if tcp["connect"] else None,
            "accept": _plain(tcp["accept"]) if tcp["accept"] else None, "closed": list(tcp["closed"])}


def _count(msg):
    count = msg.get("count", 1)
    if isinstance(count, bool) or not isinstance(count, int) or count < -1 or count == 0:
        raise ValueError("count must be a positive integer or -1 (until cleared)")
    return count


def _ms(msg, key):
    value = msg[key]
    if isinstance(value, bool) or not isinstance(value, int) or not 1 <= value <= 600000:
        raise ValueError("%s must be an integer of milliseconds in [1, 600000]" % key)
    return value / 1000.0


def _entry(e):
    """A scripted ping-list entry: address, port, range, ttl, and either "payload" (Base64) or none, which
    sends the discovery's own ping."""
    if not isinstance(e, dict):
        raise ValueError("a ping-list entry is an object")
    socket.inet_aton(e.get("address", "127.0.0.1"))
    out = {"address": e.get("address", "127.0.0.1"), "port": e.get("port"), "range": e.get("range", 1),
           "ttl": e.get("ttl", 0), "payload": None}
    for key, high in (("port", 65535), ("range", 65535), ("ttl", 255)):
        if isinstance(out[key], bool) or not isinstance(out[key], int) or not 0 <= out[key] <= high:
            raise ValueError("%s must be an integer in [0, %d]" % (key, high))
    if "payload" in e:
        out["payload"] = base64.b64decode(e["payload"])
    return out
