"""python3 -m proxy --ca-dir D --state DIR: runs the scripted proxy until standard input ends."""

import argparse
import os
import sys
import tempfile

from fakekit import control

from .server import ProxyServer


def _handlers(server):
    def requests(msg):
        records, counts = server.take_records(bool(msg.get("clear")))
        return {"requests": records, "counts": counts}

    return {
        "configure": server.configure,
        "fault": server.set_fault,
        "requests": requests,
        "stats": lambda msg: {"counts": server.take_records(False)[1], "connections": server.connections},
    }


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m proxy", description=__doc__)
    parser.add_argument("--ca-dir", help="test PKI folder (named in the ready line; the proxy speaks plain HTTP)")
    parser.add_argument("--state", help="folder of its own (a new temp folder when absent)")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: an ephemeral one)")
    parser.add_argument("--verbose", action="store_true", help="log connection problems to standard error")
    args = parser.parse_args(argv)

    state = os.path.abspath(args.state or tempfile.mkdtemp(prefix="vesku-proxy-"))
    os.makedirs(state, exist_ok=True)
    log = (lambda text: print("proxy: " + text, file=sys.stderr)) if args.verbose else None
    server = ProxyServer(args.port, log)
    server.start()
    ca = os.path.join(os.path.abspath(args.ca_dir), "ca.pem") if args.ca_dir else ""
    control.ready(sys.stdout, url="http://127.0.0.1:%d" % server.port, ca=ca, state=state, port=server.port,
                  pid=os.getpid())
    try:
        control.serve(_handlers(server))
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
