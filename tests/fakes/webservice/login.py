"""The fake's login pages: the web pages the client's login dialog shows in its embedded browser.

Three listeners of the web-service process:
- "base" (HTTPS, 127.0.0.1): the client's "CLSBaseURL" (the ready line's `login_base`, host:port without a
  scheme). `/ping.html` (GET and HEAD: the dialog's proxy probe), `/host/login.ashx` (GET: the sign-in form
  for the query's seven parameters; POST: the form's answer), `/host/loginresult.aspx` (the result page),
  `/errors/errorpage.aspx` (the service's error page, `?juxerrorticket=` or `?id=`).
- "foreign" (HTTPS, 127.0.0.2): another site, for redirects, frames and windows that leave the service.
- "plain" (HTTP, 127.0.0.1): the same pages without TLS.

A known account's POST registers the host through the web service's own RegisterHostV3 (the host then exists
in the model with the query's computer id, names, build, OS type and public-key hash) and answers 302 to
`/host/loginresult.aspx?hostid=..&authcode=..&useremail=..&statuscode=0`, the values percent-encoded; the auth
code holds a '+'. A refused one answers 302 to the error page with a `juxerrorticket` (counting from 1000).

Pages carry the marker colour MARKER (their background) so a screen capture can find them.

Controls:
- `login_fault`: `{"kind": K, ...}` adds a knob (one per kind, until cleared), `{"clear": true}` removes all:
  `redirect_foreign` (the form's GET answers 302 to the foreign site's form), `plain_http` (302 to the plain
  listener's form), `iframe_foreign` (the form holds a frame of the foreign site), `window_open` (the form's
  script opens a window of the foreign site on load and at the first key press), `forged_result` (the POST redirects to a result URL with made-up
  values, without registering; the result page answers 404), `auto_submit` (`email`, `password`: the form
  fills itself in and submits), `hold_ping` (`/ping.html` waits until `login_release`).
- `login_release`: lets held `/ping.html` requests go on: `{"released": n}`.
- `login_requests`: `{"counts": {"<listener> <METHOD> <path>": n}, "requests": [{listener, method, target}],
  "held": n}` (with `clear`, empties the counts and the log).
"""

import html
import http.server
import json
import re
import secrets
import ssl
import threading
import urllib.parse

from . import methods
from .model import Refusal

MARKER = "#1fa37c"
PARAMETERS = ("appversion", "compid", "juxostype", "juxosversion", "pubkey", "hostname", "hostdesc")
KNOBS = frozenset({"redirect_foreign", "plain_http", "iframe_foreign", "window_open", "forged_result",
                   "auto_submit", "hold_ping"})
_HEX64 = re.compile(r"^[0-9A-Fa-f]{64}$")
_APPVERSION = re.compile(r"^\d+\.\d+\.\d+\.(\d+)$")
_DIGITS = re.compile(r"^\d+$")
MAX_FORM = 64 << 10


def encode(value):
    """Percent-encodes every byte but ASCII letters and digits (as the service writes its result URL)."""
    return urllib.parse.quote(value, safe="")


def page(title, body, extra_head=""):
    return ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>%s</title>%s</head>"
            "<body style=\"background:%s;margin:0;font-family:sans-serif\">%s</body></html>"
            % (html.escape(title), extra_head, MARKER, body)).encode("utf-8")


def check_query(query):
    """The seven parameters of the login page's query, checked; a text naming the first problem, or None."""
    for name in PARAMETERS:
        values = query.get(name, [])
        if len(values) != 1 or values[0] == "":
            return "%s must be given once" % name
    if not _APPVERSION.match(query["appversion"][0]):
        return "appversion must be four numbers"
    for name in ("juxostype", "juxosversion"):
        if not _DIGITS.match(query[name][0]):
            return "%s must be a number" % name
    if not _HEX64.match(query["pubkey"][0]):
        return "pubkey must be 64 hexadecimal digits"
    return None


class LoginPages:
    def __init__(self, server, model, cert, key, log=None):
        self.server, self.model, self.log = server, model, log
        self.lock = threading.Condition()
        self.knobs = {}
        self.counts = {}
        self.requests = []
        self.held = 0
        self.release_round = 0
        self.ticket = 1000
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(cert, key)
        self.base = _Listener(self, "base", "127.0.0.1", context)
        self.foreign = _Listener(self, "foreign", "127.0.0.2", context)
        self.plain = _Listener(self, "plain", "127.0.0.1", None)

    # ---- lifecycle and controls -----------------------------------------------------------------------------

    def start(self):
        for listener in (self.base, self.foreign, self.plain):
            threading.Thread(target=listener.serve_forever, daemon=True).start()

    def stop(self):
        self.release({})
        for listener in (self.base, self.foreign, self.plain):
            listener.shutdown()
            listener.server_close()

    def ready_fields(self):
        return {"login_base": "127.0.0.1:%d" % self.base.port,
                "login_url": "https://127.0.0.1:%d" % self.base.port,
                "login_foreign": "https://127.0.0.2:%d" % self.foreign.port,
                "login_plain": "http://127.0.0.1:%d" % self.plain.port}

    def handlers(self):
        return {"login_fault": self.fault, "login_release": self.release, "login_requests": self.take_requests}

    def fault(self, msg):
        with self.lock:
            if msg.get("clear"):
                self.knobs.clear()
                return {}
            kind = msg.get("kind")
            if kind not in KNOBS:
                raise ValueError("unknown login fault kind %r" % kind)
            if kind == "auto_submit" and not (isinstance(msg.get("email"), str) and isinstance(msg.get("password"), str)):
                raise ValueError("auto_submit needs email and password")
            self.knobs[kind] = dict(msg)
        return {}

    def release(self, msg):
        with self.lock:
            released = self.held
            self.release_round += 1
            self.lock.notify_all()
        return {"released": released}

    def take_requests(self, msg):
        with self.lock:
            reply = {"counts": dict(self.counts), "requests": list(self.requests), "held": self.held}
            if msg.get("clear"):
                self.counts.clear()
                self.requests.clear()
        return reply

    def reset(self):
        with self.lock:
            self.knobs.clear()
            self.counts.clear()
            self.requests.clear()
        self.release({})

    # ---- pages ----------------------------------------------------------------------------------------------

    def knob(self, kind):
        with self.lock:
            return self.knobs.get(kind)

    def answer(self, handler, listener, method):
        target = handler.path
        path, _, raw_query = target.partition("?")
        with self.lock:
            key = "%s %s %s" % (listener.name, method, path)
            self.counts[key] = self.counts.get(key, 0) + 1
            self.requests.append({"listener": listener.name, "method": method, "target": target})
        query = urllib.parse.parse_qs(raw_query, keep_blank_values=True)
        if path == "/ping.html":
            if listener.name == "base" and self.knob("hold_ping"):
                self._hold()
            return handler.reply(200, page("ping", "<p>ping</p>"), head_only=method == "HEAD")
        if path == "/host/login.ashx" and method == "GET":
            return self._form(handler, listener, raw_query, query)
        if path == "/host/login.ashx" and method == "POST":
            return self._post(handler, listener, raw_query)
        if path == "/host/loginresult.aspx" and method == "GET":
            if self.knob("forged_result"):
                return handler.reply(404, page("not found", "<p>not found</p>"))
            return handler.reply(200, page("Signed in", "<p id=\"result\">Signed in</p>"))
        if path == "/errors/errorpage.aspx" and method == "GET":
            ticket = html.escape(",".join(query.get("juxerrorticket", query.get("id", [""]))))
            return handler.reply(200, page("Error", "<p id=\"ticket\">Error %s</p>" % ticket))
        if path == "/frame.html" and method == "GET":
            return handler.reply(200, page("frame", "<p>a frame</p>"))
        return handler.reply(404, b"")

    def _hold(self):
        with self.lock:
            self.held += 1
            start = self.release_round
            while self.release_round == start:
                self.lock.wait()
            self.held -= 1

    def _form(self, handler, listener, raw_query, query):
        problem = check_query(query)
        if problem is not None:
            return handler.reply(400, page("Bad request", "<p>%s</p>" % html.escape(problem)))
        if listener.name == "base":
            if self.knob("redirect_foreign"):
                return handler.reply(302, b"", {"Location": "https://127.0.0.2:%d/host/login.ashx?%s"
                                                % (self.foreign.port, raw_query)})
            if self.knob("plain_http"):
                return handler.reply(302, b"", {"Location": "http://127.0.0.1:%d/host/login.ashx?%s"
                                                % (self.plain.port, raw_query)})
        extra = ""
        if self.knob("iframe_foreign"):
            extra += "<iframe src=\"https://127.0.0.2:%d/frame.html\" width=\"50\" height=\"50\"></iframe>" \
                     % self.foreign.port
        script = ""
        if self.knob("window_open"):
            # On load (a browser that lets pages open windows unasked) and on the first key press (one that
            # wants a user's gesture first).
            opener = "window.open('https://127.0.0.2:%d/frame.html');" % self.foreign.port
            script += opener + "document.addEventListener('keydown',()=>{%s},{once:true});" % opener
        auto = self.knob("auto_submit")
        if auto:
            script += ("document.getElementById('email').value=%s;document.getElementById('password').value=%s;"
                       "document.getElementById('form').submit();"
                       % (json.dumps(auto["email"]), json.dumps(auto["password"])))
        body = ("<form id=\"form\" method=\"post\" action=\"/host/login.ashx?%s\">"
                "<p><input id=\"email\" name=\"email\" type=\"text\" placeholder=\"E-mail\" autofocus></p>"
                "<p><input id=\"password\" name=\"password\" type=\"password\" placeholder=\"Password\"></p>"
                "<p><input id=\"signin\" type=\"submit\" value=\"Sign in\"></p></form>%s"
                % (html.escape(raw_query, quote=True), extra))
        if script:
            body += "<script>window.addEventListener('load',()=>{%s});</script>" % script
        return handler.reply(200, page("Sign in", body))

    def _post(self, handler, listener, raw_query):
        length = handler.headers.get("Content-Length", "")
        if not _DIGITS.match(length) or int(length) > MAX_FORM:
            return handler.reply(400, page("Bad request", "<p>form too long</p>"))
        form = urllib.parse.parse_qs(handler.rfile.read(int(length)).decode("utf-8", "replace"),
                                     keep_blank_values=True)
        query = urllib.parse.parse_qs(raw_query, keep_blank_values=True)
        problem = check_query(query)
        if problem is not None:
            return handler.reply(400, page("Bad request", "<p>%s</p>" % html.escape(problem)))
        email = form.get("email", [""])[0]
        password = form.get("password", [""])[0]
        if self.knob("forged_result"):
            location = "/host/loginresult.aspx?hostid=77&authcode=%s&useremail=%s&statuscode=0" % (
                encode("forged+code"), encode(email))
            return handler.reply(302, b"", {"Location": location})
        body = {"email": email, "password": password, "hostData": {
            "ComputerId": query["compid"][0], "HostDescription": query["hostdesc"][0],
            "HostName": query["hostname"][0],
            "BuildNumber": int(_APPVERSION.match(query["appversion"][0]).group(1)),
            "OSType": int(query["juxostype"][0]), "HRKPubHash": query["pubkey"][0]}}
        try:
            host_id, auth_code = self.server.locked(self._register, body)
        except Refusal:
            with self.lock:
                self.ticket += 1
                ticket = self.ticket
            return handler.reply(302, b"", {"Location": "/errors/errorpage.aspx?juxerrorticket=%d" % ticket})
        location = "/host/loginresult.aspx?hostid=%d&authcode=%s&useremail=%s&statuscode=0" % (
            host_id, encode(auth_code), encode(email))
        return handler.reply(302, b"", {"Location": location})

    def _register(self, body):
        """Under the service's lock: RegisterHostV3 as the web service runs it, then an auth code with '+'."""
        answer = methods.register_host(self.model, None, body)
        host = self.model.data["hosts"][str(answer["HostId"])]
        host["auth_code"] = "L+" + secrets.token_hex(18).upper()
        self.model.save()
        return answer["HostId"], host["auth_code"]


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body go out in two writes: with Nagle's rule the body of a reply on a kept-open
    # connection would wait for the browser's delayed acknowledgement (about 40 ms a page).
    disable_nagle_algorithm = True

    def setup(self):
        if self.server.context is not None:
            # The handshake runs here, on the connection's own thread, so one slow client holds up no other.
            self.request = self.server.context.wrap_socket(self.request, server_side=True)
        super().setup()

    def do_GET(self):
        self.server.pages.answer(self, self.server, "GET")

    def do_HEAD(self):
        self.server.pages.answer(self, self.server, "HEAD")

    def do_POST(self):
        self.server.pages.answer(self, self.server, "POST")

    def reply(self, status, body, headers=None, head_only=False):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if body:
            self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head_only:
            self.wfile.write(body)
        self.wfile.flush()

    def log_message(self, fmt, *args):
        if self.server.pages.log is not None:
            self.server.pages.log("login: " + fmt % args)


class _Listener(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, pages, name, address, context):
        super().__init__((address, 0), _Handler)
        self.pages, self.name, self.context = pages, name, context
        self.port = self.server_address[1]

    def handle_error(self, request, client_address):
        pass  # a client that went away mid-answer (the browser cancels freely)
