"""Runs vesku-fetch against loopback servers started here and checks what it prints and writes.

usage: fetch_smoke.py <vesku-fetch> <scratch folder>
"""

import base64
import http.server
import os
import shutil
import socket
import ssl
import subprocess
import sys
import threading

BODY = b"hello from the smoke server\n" * 100
PROXY_USER = "ann"
PROXY_PASSWORD = "planted-secret-7"


class Origin(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/file.txt":
            self.send_response(200)
            self.send_header("Content-Length", str(len(BODY)))
            self.end_headers()
            self.wfile.write(BODY)
        elif self.path == "/moved":
            self.send_response(302)
            self.send_header("Location", "/file.txt")
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

    def log_message(self, *args):
        pass


class Proxy(http.server.BaseHTTPRequestHandler):
    """A forward proxy that wants Basic credentials and answers for every origin itself."""

    asked = []

    def do_GET(self):
        expected = "Basic " + base64.b64encode(f"{PROXY_USER}:{PROXY_PASSWORD}".encode()).decode()
        got = self.headers.get("Proxy-Authorization")
        Proxy.asked.append(got)
        if got != expected:
            self.send_response(407)
            self.send_header("Proxy-Authenticate", 'Basic realm="smoke"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = ("proxied " + self.path).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def serve(handler):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what)


def run(tool, env, *args):
    result = subprocess.run([tool, *args], env=env, capture_output=True, text=True, timeout=60,
                            stdin=subprocess.DEVNULL)
    print("$ vesku-fetch", " ".join(args), "->", result.returncode)
    print(result.stdout + result.stderr)
    return result


def main():
    tool, scratch = sys.argv[1], sys.argv[2]
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "no_proxy")}
    env.pop("VESKU_PROXY_PASSWORD", None)
    env["HOME"] = scratch
    env["XDG_CONFIG_HOME"] = os.path.join(scratch, "config")
    env["XDG_DATA_HOME"] = os.path.join(scratch, "data")

    origin = serve(Origin)
    base = f"http://127.0.0.1:{origin.server_address[1]}"

    out = os.path.join(scratch, "out.bin")
    r = run(tool, env, "--out", out, base + "/moved")
    check(r.returncode == 0, "a plain fetch succeeds")
    check(r.stdout.startswith("200 OK\n"), "the status line is printed")
    check(f"URL: {base}/file.txt\n" in r.stdout, "the final URL after the redirect is printed")
    check(f"Body: {len(BODY)} bytes\n" in r.stdout, "the body size is printed")
    check(open(out, "rb").read() == BODY if os.path.exists(out) else False, "the body is written to --out")
    logs = os.listdir(os.path.join(scratch, "data", "quorbel-vesku")) if os.path.isdir(
        os.path.join(scratch, "data", "quorbel-vesku")) else []
    check("vesku-fetch.log" in logs, "the log file is written in the data folder")

    r = run(tool, env, base + "/missing")
    check(r.returncode != 0 and r.stdout.startswith("404 "), "a 404 is printed and fails")

    r = run(tool, env, f"http://127.0.0.1:{free_port()}/")
    check(r.returncode != 0 and r.stderr.startswith("vesku-fetch: ") and len(r.stderr.strip()) > 14,
          "a refused connection fails with the runtime's error text")

    r = run(tool, env, f"http://user:{PROXY_PASSWORD}@127.0.0.1/")
    check(r.returncode == 2, "credentials in the URL are refused")

    pki = os.environ.get("VESKU_TEST_PKI_DIR", "")
    check(os.path.isfile(os.path.join(pki, "ca.pem")), "the test PKI is there")
    if os.path.isfile(os.path.join(pki, "ca.pem")):
        secure = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(os.path.join(pki, "localhost.pem"), os.path.join(pki, "localhost.key.pem"))
        secure.socket = tls.wrap_socket(secure.socket, server_side=True)
        threading.Thread(target=secure.serve_forever, daemon=True).start()
        secure_url = f"https://localhost:{secure.server_address[1]}/file.txt"
        r = run(tool, env, "--ca", os.path.join(pki, "ca.pem"), secure_url)
        check(r.returncode == 0 and f"Body: {len(BODY)} bytes" in r.stdout, "https with the added trust anchor")
        r = run(tool, env, secure_url)
        check(r.returncode != 0 and r.stdout == "" and "Certificate not trusted." in r.stderr,
              "https without the anchor fails verification as not trusted")
        # Without --ca the application's default context applies: the user's trusted roots count.
        roots = os.path.join(env["XDG_CONFIG_HOME"], "quorbel-vesku", "certs", "root")
        os.makedirs(roots, exist_ok=True)
        shutil.copy(os.path.join(pki, "ca.der"), os.path.join(roots, "test-ca.der"))
        r = run(tool, env, secure_url)
        check(r.returncode == 0 and f"Body: {len(BODY)} bytes" in r.stdout,
              "https without --ca is verified by the default context over the user's store")
        os.remove(os.path.join(roots, "test-ca.der"))
        secure.shutdown()

    proxy = serve(Proxy)
    proxy_arg = f"127.0.0.1:{proxy.server_address[1]}"
    r = run(tool, env, "--proxy", proxy_arg, "http://origin.invalid/x")
    check(r.returncode != 0 and r.stdout.startswith("407 "), "without --proxy-user the 407 stands")

    with_password = dict(env, VESKU_PROXY_PASSWORD=PROXY_PASSWORD)
    r = run(tool, with_password, "--proxy", proxy_arg, "--proxy-user", PROXY_USER, "http://origin.invalid/x")
    check(r.returncode == 0 and r.stdout.startswith("200 "), "the proxy's Basic challenge is answered")
    check(f"Body: {len('proxied http://origin.invalid/x')} bytes" in r.stdout, "the proxied body arrives")
    log_text = ""
    for name in os.listdir(os.path.join(scratch, "data", "quorbel-vesku")):
        with open(os.path.join(scratch, "data", "quorbel-vesku", name), "rb") as f:
            log_text += f.read().decode("utf-8", "replace")
    check(PROXY_PASSWORD not in log_text, "the proxy password never reaches the log")
    check("- Trace     -" not in log_text, "no Trace lines at the default threshold")

    # The developer subkey's "LogLevel", as the engine reads it, sets the threshold: 8 lets Trace through.
    log_file = os.path.join(scratch, "data", "quorbel-vesku", "vesku-fetch.log")
    os.remove(log_file)
    writer = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "write-debug-overrides")
    subprocess.run([sys.executable, writer, os.path.join(env["XDG_CONFIG_HOME"], "quorbel-vesku", "user.reg.db"),
                    "LogLevel=8"], check=True)
    run(tool, env, base + "/file.txt")
    with open(log_file, "rb") as f:
        check("- Trace     -" in f.read().decode("utf-8", "replace"), "Debug\\LogLevel 8 lets Trace lines through")

    origin.shutdown()
    proxy.shutdown()
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
