"""python3 -m tlsweb --ca-dir D --state DIR: serves HTTPS GET until standard input ends.

Options: --leaf (the PKI leaf to serve), --min-version / --max-version (1.1, 1.2 or 1.3; default
1.2 to 1.3), --keep-alive (answer several requests per connection). Control verbs: "stats"
(counters and one record per handshake: version, cipher, resumed, server_name; "clear": true starts
the records afresh; "settle_s": N first waits up to N seconds until no connection is open).
"""

import argparse
import os
import sys
import tempfile

from fakekit import control, pki

from .server import Server, check_versions, make_context


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m tlsweb", description=__doc__.splitlines()[0])
    parser.add_argument("--ca-dir", help="test PKI folder to serve from; made in <state>/pki when absent")
    parser.add_argument("--state", help="the fake's own folder (a new temp folder when absent)")
    parser.add_argument("--leaf", default="localhost", help="leaf of the PKI folder to serve (default localhost)")
    parser.add_argument("--min-version", default="1.2", help="lowest TLS version offered: 1.1, 1.2 or 1.3")
    parser.add_argument("--max-version", default="1.3", help="highest TLS version offered: 1.1, 1.2 or 1.3")
    parser.add_argument("--keep-alive", action="store_true", help="answer several requests per connection")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: an ephemeral one)")
    parser.add_argument("--verbose", action="store_true", help="log connection problems to standard error")
    args = parser.parse_args(argv)
    try:
        check_versions(args.min_version, args.max_version)  # before anything is made on disk
    except ValueError as e:
        print("tlsweb: %s" % e, file=sys.stderr)
        return 2

    state = os.path.abspath(args.state or tempfile.mkdtemp(prefix="vesku-tlsweb-"))
    os.makedirs(state, exist_ok=True)
    ca_dir = args.ca_dir
    if ca_dir is None:
        ca_dir = os.path.join(state, "pki")
        if not pki.has_layout(ca_dir):
            pki.make_layout(ca_dir)
    ca_dir = os.path.abspath(ca_dir)
    try:
        ctx = make_context(os.path.join(ca_dir, args.leaf + ".pem"), os.path.join(ca_dir, args.leaf + ".key.pem"),
                           args.min_version, args.max_version)
    except (ValueError, OSError) as e:
        print("tlsweb: %s" % e, file=sys.stderr)
        return 2
    log = (lambda text: print("tlsweb: " + text, file=sys.stderr)) if args.verbose else None
    server = Server(ctx, args.port, args.keep_alive, log)
    server.start()
    control.ready(sys.stdout, url="https://127.0.0.1:%d" % server.port, ca=os.path.join(ca_dir, "ca.pem"),
                  state=state, port=server.port, pid=os.getpid())
    try:
        control.serve({"stats": lambda msg: server.stats(bool(msg.get("clear")), float(msg.get("settle_s", 0)))})
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
