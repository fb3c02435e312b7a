"""The control channel every fake shares: JSON lines on standard input, one reply line each.

A request is an object {"cmd": <verb>, ...}; the reply is {"ok": true, ...} or
{"ok": false, "error": <text>}, with the request's "id" echoed when it has one. The loop ends at
the end of standard input, which is how a fake is told to exit.
"""

import json
import os
import sys


def ready(stream, **fields):
    """Prints the one ready line ({url, ca, state, ...}) that tells the starter the fake listens."""
    stream.write(json.dumps(fields) + "\n")
    stream.flush()


def serve(handlers, stdin=None, stdout=None):
    """Answers control lines with handlers[cmd](message) -> dict until stdin ends."""
    stdin = stdin or sys.stdin
    stdout = stdout or sys.stdout
    for line in stdin:
        if not line.strip():
            continue
        reply = answer(handlers, line)
        stdout.write(json.dumps(reply) + "\n")
        stdout.flush()


def answer(handlers, line):
    try:
        msg = json.loads(line)
    except ValueError as e:
        return {"ok": False, "error": "not JSON: %s" % e}
    if not isinstance(msg, dict):
        return {"ok": False, "error": "a control line must be a JSON object"}
    handler = handlers.get(msg.get("cmd"))
    if handler is None:
        reply = {"ok": False, "error": "unknown cmd %r" % msg.get("cmd")}
    else:
        try:
            reply = {"ok": True}
            reply.update(handler(msg) or {})
        except (ValueError, TypeError, KeyError) as e:
            reply = {"ok": False, "error": str(e)}
    if "id" in msg:
        reply["id"] = msg["id"]
    return reply


def run(server, scheme, ca, state, handlers, host="127.0.0.1", **extra):
    """Announces a started server (its ready line, with the extra fields of further addresses), answers
    control lines until standard input ends, then stops the server. Returns the exit status."""
    ready(sys.stdout, url="%s://%s:%d" % (scheme, host, server.port), ca=ca, state=state, port=server.port,
          pid=os.getpid(), **extra)
    try:
        serve(handlers)
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()
    return 0
