"""The fake gateway: TLS control connections on 127.0.0.1, the login, keep-alive, the neighbour list and
the stored-procedure calls of the central database (central.py), with faults a test can script.

Model: one listening socket; a thread per connection reads, splits the bytes into messages
(protocol.py) and answers each in order. It shares the web service's model and its one condition lock
(`cv`), held around every look at the model, the sessions, the faults and the logs, never while a
socket is read; writes take the connection's own send lock (a leaf). Anything a connection sends that
is not what the client writes (protocol.py) is a protocol error: logged, and the connection closed.
"""

import base64
import socket
import ssl
import threading
import time

from fakekit.serving import TlsServer, cut

from . import central, protocol

LOGIN_MODES = ("normal", "refuse", "no_result", "no_clientid", "zero_clientid", "script")
FAULT_KINDS = ("hold", "cut", "error", "retval")
P2P_MODES = ("fail", "silent", "broker")
RELAY_MODES = ("normal", "refuse", "hold", "other_first", "no_sdata")
ORDER_KEYS = ("RETVAL", "OUTPARAMS", "RESULTSET")


class Connection:
    def __init__(self, conn_id, sock):
        self.id = conn_id
        self.sock = sock
        self.send_lock = threading.Lock()
        self.received = bytearray()
        self.sent = bytearray()
        self.errors = []
        self.host = None  # the logged-in host record
        self.answered = False  # a login answer went out (refused or not)
        self.open = True

    def send(self, data):
        with self.send_lock:
            # Only what went out is logged: a send that lost the race with a cut must not look delivered.
            try:
                self.sock.sendall(data)
            except OSError:
                return
            self.sent += data

    def cut(self):
        cut(self.sock)

    def summary(self):
        return {"id": self.id, "open": self.open, "host": self.host["id"] if self.host else None,
                "received": self.received.decode("latin-1"), "sent": self.sent.decode("latin-1"),
                "errors": list(self.errors)}


class Relay:
    """Two plain sockets spliced once both legs ended their TLS: leg 0 the master's, leg 1 the slave's.
    Bytes are counted per direction ("m2s", "s2m"); the end of one direction half-closes the other
    socket's sending side; `cut_after` (bytes in all) or `end` resets both."""

    def __init__(self, relay_id, master, slave):
        self.id = relay_id
        self.master, self.slave = master, slave
        self.pair = frozenset((master, slave))
        self.legs = [None, None]
        self.bytes = {"m2s": 0, "s2m": 0}
        self.ended = False
        self.lock = threading.Condition()

    def summary(self):
        with self.lock:
            return {"id": self.id, "master": self.master, "slave": self.slave, "bytes": dict(self.bytes),
                    "spliced": all(self.legs), "ended": self.ended}

    def wait_end(self):
        with self.lock:
            self.lock.wait_for(lambda: self.ended)

    def end(self):
        with self.lock:
            self.ended = True
            legs = list(self.legs)
            self.lock.notify_all()
        for sock in legs:
            if sock is not None:
                cut(sock)

    def attach(self, index, sock, gateway):
        """Hands a leg's plain socket over; the second leg's thread runs the splice, the first waits for
        its end (so each connection thread lives as long as its socket)."""
        with self.lock:
            if self.ended:
                cut(sock)
                return
            self.legs[index] = sock
            self.lock.notify_all()
            if not all(self.legs):
                self.lock.wait_for(lambda: self.ended)
                return
        threads = [threading.Thread(target=self._pump, args=(0, 1, "m2s", gateway), daemon=True),
                   threading.Thread(target=self._pump, args=(1, 0, "s2m", gateway), daemon=True)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.end()
        for leg in self.legs:
            try:
                leg.close()
            except OSError:
                pass

    def _pump(self, source, sink, key, gateway):
        src, dst = self.legs[source], self.legs[sink]
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            if not data:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            with gateway.cv:
                limit = gateway.relay_cut_after
            with self.lock:
                total = self.bytes["m2s"] + self.bytes["s2m"]
                if limit is not None and total + len(data) > limit:
                    data = data[:max(0, limit - total)]
                self.bytes[key] += len(data)
            try:
                dst.sendall(data)
            except OSError:
                self.end()
                return
            if limit is not None and total + len(data) >= limit:
                self.end()
                return


class Gateway(TlsServer):
    def __init__(self, model, cv, cert, key, log=None, port=0, address="127.0.0.1", name="localhost"):
        super().__init__(cert, key, port, log, "gateway", address)
        self.name = name  # how the hosts name this gateway: its list and the neighbour lists carry it
        self.model = model
        self.cv = cv
        self.closed = []
        self.generation = 0  # raised by reset: older connections no longer count
        self.commands = []  # the database commands sent: {id, connection, host, share, action, acked}
        self.next_command = 1
        model.stored_events = []  # the gateway tells the other members of what the storage came to hold
        model.command_events = []  # ... and of the share changes made through the web service
        self.kp2p = None  # the KP2P server beside it (attach_kp2p), when run with --kp2p
        self.reset_settings()

    def attach_kp2p(self, kp2p):
        """Runs the KP2P server beside the gateway: "P2P_PROTO_DATA" reaches it, and direct connection
        requests are passed on to the target (mode broker) and drive its direct attempts."""
        with self.cv:
            self.kp2p = kp2p
            self.p2p_mode = "broker"

    def send_p2p(self, host_id, packet):
        """Sends one KP2P packet in a "P2P_PROTO_DATA" message to the host's newest connection (cv NOT
        held); False when the host has none."""
        with self.cv:
            conn = self._host_conn(host_id)
        if conn is None:
            return False
        conn.send(b"P2P_PROTO_DATA\nBLOB:P2PDATA=%d;\n\n" % len(packet) + packet)
        return True

    def reset_settings(self):
        self.refusing = False
        self.refuse_until = 0.0  # monotonic; see refuse_for
        self.login_modes = []  # [{"mode", "text", "count"}]
        self.faults = []       # [{"procedure", "kind", "value", "count"}]
        self.held = []         # [(connection, answer bytes)]
        self.order = list(ORDER_KEYS)
        self.keepalive = None  # (interval, timeout, reconnect)
        self.list_status = 200
        self.list_body = None  # None: "OK" and one line for this gateway
        self.neighbor_flags = {}  # host id -> flags in the neighbour lists (default 15)
        self.neighbor_omit = set()  # host ids left out of the neighbour lists
        self.neighbor_result = 0  # RESULT of the next neighbour answers (non-zero: failed, empty list)
        self.neighbor_none = False  # every answer an empty list: no host is named to another
        # how "P2P_CONNECT_REQUEST" is answered: passed on when a KP2P server can drive the direct roads
        self.p2p_mode = "broker" if self.kp2p is not None else "fail"
        self.p2p_requests = []  # {"from", "target", "flags", "db_id", "gateway"}
        self.share_commands = True  # the web service's share changes go out as database commands
        self.relay_mode = "normal"
        self.relay_cut_after = None  # bytes in all after which a relay is cut (None: never)
        self.relays = {}  # relay id -> Relay
        self.next_relay = 1
        self.counters = {"connections": 0, "resumed": 0, "logins": 0, "refused_logins": 0, "closed": 0, "calls": 0,
                         "protocol_errors": 0, "refused": 0, "commands": 0, "acks": 0, "stray_acks": 0,
                         "neighbor_requests": 0, "p2p_requests": 0, "relays": 0, "relays_refused": 0}

    # --- life (start and stop: TlsServer) -----------------------------------------------------

    def refuse_for(self, ms):
        """The gateway's part of a service outage: new connections are closed unanswered for ms
        milliseconds from now (0 ends it), and the open ones are cut, so every host loses its login."""
        with self.cv:
            self.refuse_until = time.monotonic() + ms / 1000.0 if ms else 0.0
            conns = list(self.conns.values()) if ms else []
            self.cv.notify_all()
        for conn in conns:
            conn.cut()

    def online(self):
        """Host ids with a logged-in connection of the current generation (cv held): a connection cut by a
        reset leaves the online set at once, not when its thread gets round to closing it, which would
        raise the host list's version in the middle of the next scenario."""
        return {c.host["id"] for c in self.conns.values() if c.host is not None and c.generation == self.generation}

    def on_model_change(self):
        """The web service changed the model (cv held): raise the versions of changed lists."""
        central.refresh_versions(self.model, self.online())

    def send_commands(self):
        """After a web-service call (cv NOT held), the database commands it brought about, each to the
        logged-in connections of the hosts it concerns:
        - for each transaction the storage came to hold in full, "Ask storage" (8) to every other host that
          joined its share, so a running client fetches the share's download queue now;
        - for a change of the share made through the web service, "Set" (2: its name or cloud state),
          "Join" (3), "Leave" (4) or "Delete" (5) to the share's other members (for a guest's delete, the
          guest account's other members), naming the acting host."""
        out = []
        with self.cv:
            for share_id, writer in self.model.take_stored():
                share = self.model.share(share_id)
                if share is None:
                    continue
                self._commands_to(out, 8, share, writer, [int(h) for h in share["joined"] if int(h) != writer])
            for action, share, actor, hosts in self.model.take_commands():
                if self.share_commands:
                    self._commands_to(out, action, share, actor, hosts)
            self.cv.notify_all()
        for conn, data in out:
            conn.send(data)

    def _commands_to(self, out, action, share, peer, hosts):
        """Appends (connection, bytes) of one command for every logged-in connection of the hosts (cv held)."""
        hosts = set(hosts)
        for conn in sorted(self.conns.values(), key=lambda c: c.id):
            if conn.host is not None and conn.host["id"] in hosts:
                out.append((conn, self._command(conn, action, share, peer)))

    def _command(self, conn, action, share, peer):
        """A "DBCMD" for the connection's host, recorded in the log (cv held)."""
        command_id = self.next_command
        self.next_command = self.next_command + 1 if self.next_command < (1 << 31) - 1 else 1
        account = conn.host["account"]
        self.commands.append({"id": command_id, "connection": conn.id, "host": conn.host["id"], "share": share["id"],
                              "action": action, "acked": False})
        self.counters["commands"] += 1
        return protocol.db_command(command_id, action, peer, share["id"], central.version_of(self.model, account, "name"),
                                   central.version_of(self.model, account, "member"), share["is_cloud"])

    def _acknowledge(self, conn, message):
        """A "DBCMDACK": marks the connection's command of that id (cv taken here)."""
        command_id = protocol.parse_ack(message)
        with self.cv:
            for command in self.commands:
                if command["connection"] == conn.id and command["id"] == command_id and not command["acked"]:
                    command["acked"] = True
                    self.counters["acks"] += 1
                    break
            else:
                self.counters["stray_acks"] += 1
            self.cv.notify_all()

    def list_answer(self):
        """(status, body) of the gateway list route."""
        with self.cv:
            body = self.list_body if self.list_body is not None else "OK\n1 %s\n" % self.name
            return self.list_status, body

    def _refusing(self):
        refusing = self.refusing or time.monotonic() < self.refuse_until
        self.counters["refused"] += 1 if refusing else 0
        return refusing

    def _serve_tls(self, conn_id, tls):
        tls.settimeout(None)
        conn = Connection(conn_id, tls)
        with self.cv:
            conn.generation = self.generation
            self.conns[conn_id] = conn
            self.counters["connections"] += 1
            self.counters["resumed"] += 1 if tls.session_reused else 0
            self.cv.notify_all()
        buffer = bytearray()
        try:
            while not self.stopping:
                data = tls.recv(65536)
                if not data:
                    break
                with self.cv:
                    conn.received += data
                    self.cv.notify_all()
                buffer += data
                if not conn.answered and buffer.startswith(b"CTYPROTO DATA\n"):
                    messages = protocol.split(buffer)
                    if not messages:
                        continue
                    conn.answered = True
                    self._relay_leg(conn, tls, messages[0])
                    return
                if not all(self._handle(conn, m) for m in protocol.split(buffer)):
                    break
        except protocol.ProtocolError as e:
            with self.cv:
                conn.errors.append(str(e))
                self.counters["protocol_errors"] += 1
            self.log("gateway connection %d: protocol error: %s" % (conn_id, e))
        except (OSError, ssl.SSLError) as e:
            self.log("gateway connection %d: %s" % (conn_id, e))
        finally:
            conn.cut()
            try:
                tls.close()
            except OSError:
                pass
            with self.cv:
                conn.open = False
                del self.conns[conn_id]
                if conn.generation == self.generation:
                    self.closed.append(conn)
                    self.counters["closed"] += 1
                self.on_model_change()
                self.cv.notify_all()
                gone = conn.host["id"] if conn.host is not None and self.kp2p is not None and \
                    self._host_conn(conn.host["id"]) is None else None
            if gone is not None:
                self.kp2p.on_gone(gone)

    # --- messages ----------------------------------------------------------------------------

    def _handle(self, conn, message):
        """Answers one message; False when the connection ends."""
        if not conn.answered:
            return self._login(conn, message)
        if message.startswith(b"KEEPALIVE_"):
            name, cookie = protocol.parse_cookie(message)
            if name == "KEEPALIVE_REQUEST" and cookie != 0:
                conn.send(protocol.cookie_message("KEEPALIVE_RESPONSE", cookie))
            return True
        if message == b"CLOSE\n\n":
            return False
        if conn.host is None:
            raise protocol.ProtocolError("message before a successful login %r" % message[:100])
        if message == b"NEIGHBORS_REQUEST\n\n":
            with self.cv:
                answer = self._neighbors(conn)
                self.counters["neighbor_requests"] += 1
                self.cv.notify_all()
            conn.send(answer)
            return True
        if message.startswith(b"P2P_CONNECT_REQUEST\n"):
            self._p2p_request(conn, message)
            return True
        if message.startswith(b"DBCALL:"):
            return self._call(conn, protocol.parse_call(message))
        if message.startswith(b"DBCMDACK:"):
            self._acknowledge(conn, message)
            return True
        if message.startswith(b"P2P_PROTO_DATA\n") and self.kp2p is not None:
            self.kp2p.on_packet(conn.host["id"], protocol.parse_p2p_data(message))
            return True
        if message.startswith(b"P2P_"):
            return True  # KP2P packets without a KP2P server: recorded only
        raise protocol.ProtocolError("unexpected message %r" % message[:100])

    def _neighbors(self, conn):
        """The neighbour answer for the connection's host (cv held): every other logged-in host that
        joined a share the requester joined, as "id,gateway,flags,dbid;"."""
        if self.neighbor_result != 0:
            return b"NEIGHBORS_RESPONSE\nRESULT:%d\nCLIENTLIST:\n\n" % self.neighbor_result
        own = str(conn.host["id"])
        shares = [s for s in self.model.data["shares"].values() if own in s["joined"]]
        items = []
        seen = set()
        for other in sorted(self.conns.values(), key=lambda c: c.id):
            host = other.host
            if host is None or other.generation != self.generation or host["id"] == conn.host["id"]:
                continue
            if host["id"] in seen or host["id"] in self.neighbor_omit or self.neighbor_none:
                continue
            if not any(str(host["id"]) in s["joined"] for s in shares):
                continue
            seen.add(host["id"])
            items.append("%d,%s,%d,%d;" % (host["id"], self.name, self.neighbor_flags.get(host["id"], 15),
                                           host.get("db_id", 0)))
        return ("NEIGHBORS_RESPONSE\nRESULT:0\nCLIENTLIST:%s\n\n" % "".join(items)).encode()

    def _host_conn(self, host_id):
        """The newest logged-in connection of the host (cv held), or None."""
        conns = [c for c in self.conns.values()
                 if c.host is not None and c.host["id"] == host_id and c.generation == self.generation]
        return max(conns, key=lambda c: c.id) if conns else None

    @staticmethod
    def _sdata(host):
        """The host's key hash as the client reads it: Base64 of the bytes its stored HRKPubHash spells."""
        pub = host.get("pub_hash") or ""
        return base64.b64encode(bytes.fromhex(pub)).decode() if pub else ""

    def _p2p_request(self, conn, message):
        """A direct connection asked for: recorded, then answered by the mode."""
        request = {"from": conn.host["id"], "target": protocol.int_value(message, "TARGETID"),
                   "flags": protocol.int_value(message, "FLAGS"), "db_id": protocol.int_value(message, "DBID"),
                   "gateway": protocol.value(message, "GATEWAY")}
        out = []
        with self.cv:
            self.p2p_requests.append(request)
            self.counters["p2p_requests"] += 1
            target = self._host_conn(request["target"])
            if self.p2p_mode == "fail" or (self.p2p_mode == "broker" and target is None):
                out.append((conn, b"P2P_CONNECT_FAILED\nTARGETID:%d\n\n" % request["target"]))
            elif self.p2p_mode == "broker":
                out.append((conn, ("P2P_CONNECT_RESPONSE\nTARGETID:%d\nSDATA:%s\n\n"
                                   % (request["target"], self._sdata(target.host))).encode()))
                out.append((target, ("P2P_CONNECT_REQUEST\nTARGETID:%d\nFLAGS:%d\nSDATA:%s\n\n"
                                     % (conn.host["id"], request["flags"], self._sdata(conn.host))).encode()))
            self.cv.notify_all()
            drive = self.kp2p is not None and self.p2p_mode == "broker" and target is not None
        for target_conn, data in out:
            target_conn.send(data)
        if drive:
            self.kp2p.connect_request(request["from"], request["target"])

    # --- relays ----------------------------------------------------------------------------------

    def _relay_leg(self, conn, tls, message):
        """One leg of a relayed data connection ("AUTH_RELAY"): the master's (DBID) asks the slave over
        its control connection and is answered "RELAY_RESPONSE"; the slave's (RELAYID) joins the relay.
        Each leg then ends TLS with close_notify both ways (records read one by one) and the two plain
        sockets are spliced, half-closes passed on. Anything refused is closed unanswered."""
        own = protocol.int_value(message, "CLIENTID")
        target = protocol.int_value(message, "TARGETID")
        relay_id = protocol.value(message, "RELAYID")
        with self.cv:
            mode = self.relay_mode
            if relay_id is None:
                slave = self._host_conn(target)
                pair = frozenset((own, target))
                busy = any(r.pair == pair and not r.ended for r in self.relays.values())
                if slave is None or busy or mode == "refuse":
                    self.counters["relays_refused"] += 1
                    self.cv.notify_all()
                    return
                relay = Relay("R%d" % self.next_relay, own, target)
                self.next_relay += 1
                self.relays[relay.id] = relay
                self.counters["relays"] += 1
                master_host = self._host_conn(own)
                sdata_master = self._sdata(master_host.host) if master_host else ""
                sdata_slave = self._sdata(slave.host)
                request = ("RELAY_REQUEST\nTARGETID:%d\nFLAGS:%d\nRELAYID:%s\nSDATA:%s\n\n"
                           % (own, protocol.int_value(message, "FLAGS"), relay.id, sdata_master)).encode()
            else:
                relay = self.relays.get(relay_id)
                if relay is None or relay.slave != own or relay.legs[1] is not None:
                    self.counters["relays_refused"] += 1
                    self.cv.notify_all()
                    return
            self.cv.notify_all()
        if relay_id is None:
            slave.send(request)
            if mode == "hold":
                relay.wait_end()
                return
            if mode == "other_first":
                tls.sendall(b"AUTH_RESPONSE\nRESULT:0\n\n")
            else:
                tls.sendall(("RELAY_RESPONSE\nSDATA:%s\n\n" % ("" if mode == "no_sdata" else sdata_slave)).encode())
        try:
            plain = tls.unwrap()
        except (OSError, ssl.SSLError) as e:
            self.log("relay %s: unwrap: %s" % (relay.id, e))
            relay.end()
            return
        relay.attach(0 if relay_id is None else 1, plain, self)

    def _login(self, conn, message):
        login = protocol.parse_login(message)
        conn.answered = True
        with self.cv:
            replies = self._login_replies(conn, login)
            self.cv.notify_all()
        for reply in replies:
            conn.send(reply)
        return True

    def _login_replies(self, conn, login):
        """The answers to a login (cv held); marks the connection logged in when it is."""
        mode = self._take_login_mode()
        if mode["mode"] == "script":
            return [mode["text"].encode("latin-1")]
        host = self.model.data["hosts"].get(str(login["client_id"]))
        if login["auth_code"] is not None:
            known = self.model.host_by_credentials(login["client_id"], login["auth_code"]) is not None
        else:
            known = host is not None and login["db_id"] != 0 and host.get("db_id") == login["db_id"]
        if not known or mode["mode"] == "refuse":
            self.counters["refused_logins"] += 1
            return [b"AUTH_RESPONSE\nRESULT:1\n\n"]
        # Every login with the authentication code is offered the host's DB id (made at the first), so a
        # client that could not store it is offered it again.
        upgrade = login["auth_code"] is not None
        if upgrade and not host.get("db_id"):
            state = central.gateway_state(self.model)
            host["db_id"] = state["next_db_id"]
            state["next_db_id"] += 1
        lines = {"normal": ["RESULT:0", "CLIENTID:%d" % host["id"]],
                 "no_result": ["CLIENTID:%d" % host["id"]],
                 "no_clientid": ["RESULT:0"],
                 "zero_clientid": ["RESULT:0", "CLIENTID:0"]}[mode["mode"]]
        lines += ["UPGRADE:%d" % (1 if upgrade else 0), "DBID:%d" % host.get("db_id", 0)]
        replies = [("AUTH_RESPONSE\n" + "\n".join(lines) + "\n\n").encode()]
        if mode["mode"] in ("normal", "no_result"):
            conn.host = host
            self.counters["logins"] += 1
            self.on_model_change()
            self.model.save()
            if self.keepalive is not None:
                replies.append(protocol.keepalive_options(*self.keepalive))
        return replies

    def _take_login_mode(self):
        for entry in self.login_modes:
            if entry["count"] != 0:
                if entry["count"] > 0:
                    entry["count"] -= 1
                return entry
        return {"mode": "normal"}

    def _take_fault(self, procedure):
        for fault in self.faults:
            if fault["count"] != 0 and fault["procedure"] in (procedure, ""):
                if fault["count"] > 0:
                    fault["count"] -= 1
                return fault
        return None

    def _call(self, conn, call):
        with self.cv:
            self.counters["calls"] += 1
            self.cv.notify_all()
            fault = self._take_fault(call["procedure"])
            order = list(self.order)
            if fault is not None and fault["kind"] == "cut":
                return False
            if call["params"] is None:
                text = protocol.answer(call["id"] or 0, error=19502)
            elif fault is not None and fault["kind"] == "error":
                text = protocol.answer(call["id"] or 0, error=fault["value"])
            elif fault is not None and fault["kind"] == "retval":
                text = protocol.answer(call["id"] or 0, retval=fault["value"], order=order)
            else:
                retval, out, rows, columns = central.run(self.model, conn.host, call, self.online())
                self.model.save()
                text = protocol.answer(call["id"] or 0, retval, out, rows, columns, order=order)
            if call["id"] is None:
                return True
            if fault is not None and fault["kind"] == "hold":
                self.held.append((conn, text))
                self.cv.notify_all()
                return True
        conn.send(text)
        return True

    # --- control (cv NOT held) -------------------------------------------------------------------

    def _targets(self, msg):
        with self.cv:
            conns = sorted(self.conns.values(), key=lambda c: c.id)
        if "connection" in msg:
            conns = [c for c in conns if c.id == msg["connection"]]
        elif conns:
            conns = conns[-1:]
        if not conns:
            raise ValueError("no open gateway connection")
        return conns

    def handlers(self):
        def send(msg):
            if "base64" in msg:
                data = base64.b64decode(msg["base64"])
            else:
                data = _text(msg, "text").encode("latin-1")
            for conn in self._targets(msg):
                conn.send(data)
            return {}

        def disconnect(msg):
            reason = _int(msg, "reason", 0, (1 << 32) - 1, 0)
            for conn in self._targets(msg):
                conn.send(b"DISCONNECT\nREASON:%d\n\n" % reason)
                conn.cut()
            return {}

        def close(msg):
            for conn in self._targets(msg):
                conn.cut()
            return {}

        def login(msg):
            mode = msg.get("mode", "normal")
            if mode not in LOGIN_MODES:
                raise ValueError("mode must be one of %s" % ", ".join(LOGIN_MODES))
            entry = {"mode": mode, "count": _count(msg), "text": msg.get("text", "")}
            with self.cv:
                self.login_modes.append(entry)
            return {}

        def fault(msg):
            if msg.get("clear"):
                with self.cv:
                    self.faults = []
                return {}
            kind = msg.get("kind")
            if kind not in FAULT_KINDS:
                raise ValueError("kind must be one of %s" % ", ".join(FAULT_KINDS))
            entry = {"procedure": msg.get("procedure", ""), "kind": kind, "count": _count(msg),
                     "value": _int(msg, "value", -(1 << 31), (1 << 31) - 1, 0)}
            with self.cv:
                self.faults.append(entry)
            return {}

        def release(msg):
            with self.cv:
                held, self.held = self.held, []
            for conn, text in held:
                conn.send(text)
            return {"released": len(held)}

        def order(msg):
            keys = msg.get("order")
            if not isinstance(keys, list) or sorted(keys) != sorted(ORDER_KEYS):
                raise ValueError("order must list RETVAL, OUTPARAMS and RESULTSET")
            with self.cv:
                self.order = keys
            return {}

        def keepalive(msg):
            with self.cv:
                if msg.get("clear"):
                    self.keepalive = None
                else:
                    self.keepalive = tuple(_int(msg, k, 0, (1 << 31) - 1, d)
                                           for k, d in (("interval", 30000), ("timeout", 60000), ("reconnect", 2000)))
            return {}

        def gateway_list(msg):
            with self.cv:
                self.list_status = _int(msg, "status", 100, 599, 200)
                self.list_body = msg.get("body")
                if self.list_body is not None and not isinstance(self.list_body, str):
                    raise ValueError("body must be a string")
            return {}

        def refuse(msg):
            with self.cv:
                self.refusing = bool(msg.get("on", True))
            return {}

        def share_commands(msg):
            with self.cv:
                self.share_commands = bool(msg.get("on", True))
            return {}

        def log(msg):
            with self.cv:
                conns = self.closed + [c for c in self.conns.values() if c.generation == self.generation]
                return {"connections": sorted((c.summary() for c in conns), key=lambda c: c["id"]),
                        "counters": dict(self.counters), "held": len(self.held),
                        "commands": [dict(c) for c in self.commands]}

        def wait(msg):
            count = msg.get("count", 1)
            timeout = msg.get("timeout_ms", 30000) / 1000.0
            what = msg.get("for")
            text = msg.get("contains")
            if text is not None:
                needle = text.encode("latin-1")
                value = lambda: sum(bytes(c.received).count(needle) for c in self.closed + list(self.conns.values()))
            elif what == "open":
                value = lambda: len(self.conns)
            elif what == "held":
                value = lambda: len(self.held)
            elif what in self.counters:
                value = lambda: self.counters[what]
            else:
                raise ValueError("cannot wait for %r" % what)
            with self.cv:
                if self.cv.wait_for(lambda: value() >= count or self.stopping, timeout=timeout) and value() >= count:
                    return {}
            return {"ok": False, "error": "timed out waiting for gateway %s >= %d" % (text or what, count)}

        def neighbors(msg):
            with self.cv:
                if msg.get("clear"):
                    self.neighbor_flags, self.neighbor_omit, self.neighbor_result = {}, set(), 0
                    self.neighbor_none = False
                    return {}
                if "none" in msg:
                    self.neighbor_none = bool(msg["none"])
                for host_id, flags in (msg.get("flags") or {}).items():
                    self.neighbor_flags[int(host_id)] = _int({"f": flags}, "f", 0, (1 << 32) - 1, 15)
                for host_id in msg.get("omit") or []:
                    self.neighbor_omit.add(int(host_id))
                if "result" in msg:
                    self.neighbor_result = _int(msg, "result", 0, (1 << 31) - 1, 0)
            return {}

        def p2p(msg):
            mode = msg.get("mode", "fail")
            if mode not in P2P_MODES:
                raise ValueError("mode must be one of %s" % ", ".join(P2P_MODES))
            with self.cv:
                self.p2p_mode = mode
            return {}

        def relay(msg):
            with self.cv:
                if "mode" in msg:
                    if msg["mode"] not in RELAY_MODES:
                        raise ValueError("mode must be one of %s" % ", ".join(RELAY_MODES))
                    self.relay_mode = msg["mode"]
                if "cut_after" in msg:
                    self.relay_cut_after = msg["cut_after"]
            return {}

        def relay_cut(msg):
            with self.cv:
                relays = list(self.relays.values())
            for r in relays:
                r.end()
            return {}

        def relays(msg):
            with self.cv:
                return {"relays": [r.summary() for r in sorted(self.relays.values(), key=lambda r: r.id)]}

        def p2p_log(msg):
            with self.cv:
                return {"requests": [dict(r) for r in self.p2p_requests]}

        return {"gateway_relay": relay, "gateway_relay_cut": relay_cut, "gateway_relays": relays,
                "gateway_neighbors": neighbors, "gateway_p2p": p2p, "gateway_p2p_log": p2p_log,
                "gateway_send": send, "gateway_disconnect": disconnect, "gateway_close": close,
                "gateway_login": login, "gateway_fault": fault, "gateway_release": release,
                "gateway_order": order, "gateway_keepalive": keepalive, "gateway_list": gateway_list,
                "gateway_refuse": refuse, "gateway_share_commands": share_commands, "gateway_log": log,
                "gateway_wait": wait}

    def reset(self):
        """The web service's reset (cv held): settings, logs and counters back to their start."""
        held = self.held
        self.reset_settings()
        self.commands = []
        self.closed = []
        self.p2p_requests = []
        for r in list(self.relays.values()):
            r.end()
        self.relays = {}
        if self.kp2p is not None:
            self.kp2p.reset()
        self.generation += 1
        for conn in list(self.conns.values()):
            conn.cut()
        return held


def _text(msg, key):
    value = msg.get(key)
    if not isinstance(value, str):
        raise ValueError("%s must be a string" % key)
    return value


def _int(msg, key, low, high, default):
    value = msg.get(key, default)
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise ValueError("%s must be an integer in [%d, %d]" % (key, low, high))
    return value


def _count(msg):
    count = msg.get("count", 1)
    if isinstance(count, bool) or not isinstance(count, int) or count < -1 or count == 0:
        raise ValueError("count must be a positive integer or -1 (until cleared)")
    return count
