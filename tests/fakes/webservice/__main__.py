"""python3 -m webservice --ca-dir D --state DIR: runs the fake until standard input ends."""

import argparse
import copy
import os
import sys
import tempfile

from fakekit import control, pki

from gateway.server import Gateway
from kp2p.server import KP2PServer

from .login import LoginPages
from .model import Model
from .server import Server
from .updates import UpdateService


def _handlers(server, model):
    def seed(msg):
        server.locked(model.seed, msg)
        if server.gateway is not None:
            server.locked(server.gateway.on_model_change)

    def fault(msg):
        if msg.get("clear"):
            server.clear_faults()
        else:
            server.add_fault(msg)

    def requests(msg):
        entries, dropped = server.take_requests(bool(msg.get("clear")))
        return {"requests": entries, "dropped": dropped}

    def wait(msg):
        what = msg.get("for", "held")
        count = msg.get("count", 1)
        if server.wait(what, count, msg.get("timeout_ms", 30000) / 1000.0):
            return {}
        return {"ok": False, "error": "timed out waiting for %s >= %d" % (what, count)}

    def tx_id(msg):
        value = msg.get("tx_id")
        if isinstance(value, bool) or not isinstance(value, int):
            raise ValueError("tx_id must be an integer")
        return value

    def damage_body(msg):
        from_end = msg.get("from_end", 1)
        if isinstance(from_end, bool) or not isinstance(from_end, int):
            raise ValueError("from_end must be an integer")
        server.locked(model.damage_body, tx_id(msg), from_end)

    def drop_transaction(msg):
        server.locked(lambda: (model.drop_transaction(tx_id(msg)), model.save()))

    def outage(msg):
        ms = msg.get("ms")
        if isinstance(ms, bool) or not isinstance(ms, int) or ms < 0:
            raise ValueError("ms must be a non-negative integer")
        server.outage(ms)

    def state(msg):
        with server.cv:
            if server.gateway is not None:
                server.gateway.on_model_change()
            data = copy.deepcopy(model.data)
            if server.gateway is not None:
                data.setdefault("gateway", {})["online"] = sorted(server.gateway.online())
            kp2p = server.gateway.kp2p if server.gateway is not None else None
        if kp2p is not None:
            data["kp2p"] = kp2p.state()
        return {"state": data}

    handlers = {
        "reset": lambda msg: server.reset(),
        "seed": seed,
        "fault": fault,
        "release": lambda msg: {"released": server.release(msg.get("path"))},
        "requests": requests,
        "state": state,
        "stats": lambda msg: server.stats(),
        "wait": wait,
        "close_idle": lambda msg: {"closed": server.close_idle()},
        "outage": outage,
        "damage_body": damage_body,
        "drop_transaction": drop_transaction,
    }
    if server.gateway is not None:
        handlers.update(server.gateway.handlers())
        if server.gateway.kp2p is not None:
            handlers.update(server.gateway.kp2p.handlers())
    return handlers


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m webservice", description=__doc__)
    parser.add_argument("--ca-dir", help="test PKI folder to serve from; made in <state>/pki when absent")
    parser.add_argument("--state", help="folder for the service's state (a new temp folder when absent)")
    parser.add_argument("--leaf", default="localhost", help="leaf of the PKI folder to serve (default localhost)")
    parser.add_argument("--listen", default="127.0.0.1",
                        help="IPv4 address every listener binds (default 127.0.0.1; a network namespace's own)")
    parser.add_argument("--name", default=None,
                        help="the name hosts use for this machine: the ready URL, the gateway list and the "
                             "neighbour lists carry it (default: the address in the URL, localhost in the lists)")
    parser.add_argument("--port", type=int, default=0, help="port on the listen address (default: an ephemeral one)")
    parser.add_argument("--verbose", action="store_true", help="log connections to standard error")
    parser.add_argument("--gateway", action="store_true",
                        help="also run the fake gateway and central database on a port of their own")
    parser.add_argument("--gateway-port", type=int, default=0,
                        help="the gateway's port on the listen address (default: an ephemeral one); with --port, "
                             "a fake started again on its state answers where the first one did")
    parser.add_argument("--kp2p", action="store_true",
                        help="with --gateway, also run the KP2P server (NAT discovery on two UDP ports, direct "
                             "roads between clients); kp2p/README.md")
    parser.add_argument("--ephemeral", action="store_true",
                        help="keep the model in memory only, never in <state>/state.json (benchmarks)")
    args = parser.parse_args(argv)
    if args.kp2p and not args.gateway:
        parser.error("--kp2p runs beside the gateway: give --gateway too")

    state = os.path.abspath(args.state or tempfile.mkdtemp(prefix="vesku-webservice-"))
    os.makedirs(state, exist_ok=True)
    ca_dir = args.ca_dir
    if ca_dir is None:
        ca_dir = os.path.join(state, "pki")
        if not pki.has_layout(ca_dir):
            pki.make_layout(ca_dir)
    ca_dir = os.path.abspath(ca_dir)
    log = (lambda text: print("webservice: " + text, file=sys.stderr)) if args.verbose else None
    model = Model(state, persist=not args.ephemeral)
    server = Server(model, os.path.join(ca_dir, args.leaf + ".pem"),
                    os.path.join(ca_dir, args.leaf + ".key.pem"), args.port, log, args.listen)
    extra = {}
    if args.gateway:
        cert, key = os.path.join(ca_dir, args.leaf + ".pem"), os.path.join(ca_dir, args.leaf + ".key.pem")
        server.gateway = Gateway(model, server.cv, cert, key, log, port=args.gateway_port, address=args.listen,
                                 name=args.name or "localhost")
        server.gateway.start()
        extra = {"gateway": "%s:%d" % (args.listen, server.gateway.port), "gateway_port": server.gateway.port}
        if args.kp2p:
            kp2p = KP2PServer(server.gateway.send_p2p, address=args.listen, log=log)
            kp2p.start()
            server.gateway.attach_kp2p(kp2p)
            extra.update(kp2p="%s:%d" % (args.listen, kp2p.port), kp2p_ports=[kp2p.port, kp2p.port + 1])
    # The update listener (plain HTTP, loopback only): "updates" is the client's "AutoUpdateURL".
    updates = UpdateService(os.path.join(ca_dir, args.leaf + ".pem"), os.path.join(ca_dir, args.leaf + ".key.pem"),
                            log)
    updates.start()
    extra["updates"] = "http://127.0.0.1:%d/Host/versioncheck.ashx" % updates.port
    # The login pages (a second HTTPS listener, the client's "CLSBaseURL"; login.py).
    login = LoginPages(server, model, os.path.join(ca_dir, args.leaf + ".pem"),
                       os.path.join(ca_dir, args.leaf + ".key.pem"), log)
    login.start()
    extra.update(login.ready_fields())
    handlers = dict(_handlers(server, model), **updates.handlers())
    handlers.update(login.handlers())
    base_reset = handlers["reset"]
    handlers["reset"] = lambda msg: (login.reset(), base_reset(msg))[1]
    server.start()
    try:
        return control.run(server, "https", os.path.join(ca_dir, "ca.pem"), state, handlers,
                           host=args.name or args.listen, **extra)
    finally:
        login.stop()
        updates.stop()
        if server.gateway is not None:
            server.gateway.stop()
            if server.gateway.kp2p is not None:
                server.gateway.kp2p.stop()


if __name__ == "__main__":
    sys.exit(main())
