"""The TLS listener the fakes' servers share: one listening socket (on 127.0.0.1 unless told), a thread per accepted
connection, the TLS 1.2+ handshake, refusal during an outage and the stop that cuts every connection.

A server derives from TlsServer and provides, besides `_serve_tls(conn_id, tls)` (the connection once
its handshake is done, on its own thread):
- `cv`, its one condition lock, held around every look at `conns`, `next_conn` and what the hooks touch;
- `conns`: open connections by id, each with `cut()` (the subclass adds and removes them);
- `_refusing()` (cv held): whether a new connection is refused now; it counts the refusal itself.
Optional hooks: `_refuse(raw)` closes a refused socket (default: plainly), `_handshake_failed(conn_id,
error)` (cv NOT held) logs or counts a failed handshake.
"""

import socket
import ssl
import threading

HANDSHAKE_TIMEOUT = 30


def cut(sock):
    """Ends a connection now: the base-class shutdown acts on the descriptor, even while another thread
    reads it."""
    try:
        socket.socket.shutdown(sock, socket.SHUT_RDWR)
    except OSError:
        pass


class TlsServer:
    def __init__(self, cert, key, port, log, thread_name, address="127.0.0.1"):
        self.log = log or (lambda text: None)
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        self.ctx.load_cert_chain(cert, key)
        self.listener = socket.create_server((address, port))
        self.port = self.listener.getsockname()[1]
        self.thread_name = thread_name
        self.stopping = False
        self.conns = {}
        self.next_conn = 1

    def start(self):
        threading.Thread(target=self._accept_loop, name=self.thread_name + "-accept", daemon=True).start()

    def stop(self):
        with self.cv:
            self.stopping = True
            conns = list(self.conns.values())
            self.cv.notify_all()
        try:
            self.listener.close()
        except OSError:
            pass
        for conn in conns:
            conn.cut()

    def _refuse(self, raw):
        raw.close()

    def _handshake_failed(self, conn_id, error):
        self.log("%s connection %d: handshake failed: %s" % (self.thread_name, conn_id, error))

    def _accept_loop(self):
        while True:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            with self.cv:
                refusing = self._refusing()
                if refusing:
                    self.cv.notify_all()
                conn_id = self.next_conn
                self.next_conn += 1
            if refusing:
                self._refuse(raw)
                continue
            threading.Thread(target=self._serve, args=(conn_id, raw), name="%s-%d" % (self.thread_name, conn_id),
                             daemon=True).start()

    def _serve(self, conn_id, raw):
        # Answers go out as they are ready; small writes must not wait for the peer's delayed ACK.
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        raw.settimeout(HANDSHAKE_TIMEOUT)
        try:
            tls = self.ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError) as e:
            self._handshake_failed(conn_id, e)
            raw.close()
            return
        self._serve_tls(conn_id, tls)
