"""The fake's update listener: the version check and the update's downloads over plain HTTP.

Two listeners on 127.0.0.1: the primary serves "/Host/versioncheck.ashx" (the signed version document) and the
files below "/dl/" (plain "<name>", "cabinets/<name>.cab", "patch10964.cab/<name>.cab"); the second exists so
redirects can cross hosts. Names are the document's (with "__" for folders); paths are percent-decoded first,
as the client escapes "." and "_".

Controls (see handlers): "update_offer" sets the offer, "update_fault" makes one path answer 404, cut its body,
wait first or redirect through both listeners, "update_requests" returns (and with clear empties) the log.

The document is signed with `openssl cms -sign -binary -md sha256 -outform PEM` (detached) by the leaf the fake
serves; cabinets come from this module's own writer (stored, or MSZIP through zlib) and patches from its own
differ, so neither mirrors the client's readers.
"""

import base64
import hashlib
import http.server
import os
import struct
import subprocess
import tempfile
import threading
import time
import urllib.parse
import zlib

BUILD = 10964
PATCH_FORMAT = "patch%d.cab" % BUILD
CABINET_FORMAT = "cabinets"
BLOCK = 32768


def _content(spec):
    """The bytes of a file given as {"text"}, {"base64"} or {"path"}."""
    if "text" in spec:
        return spec["text"].encode("utf-8")
    if "base64" in spec:
        return base64.b64decode(spec["base64"])
    with open(spec["path"], "rb") as handle:
        return handle.read()


def document_name(local):
    return local.replace("/", "__")


# ---- Cabinets ---------------------------------------------------------------------------------------------------

def _checksum(data, seed):
    """A data block's checksum: XOR of little-endian 32-bit words, a short tail taken high byte first."""
    whole = len(data) // 4 * 4
    # The words' XOR by folding the block, read as one little-endian number, in halves (C speed, not a word loop):
    # padded with zero words to a power of two, each fold XORs the upper half of the words onto the lower.
    words = whole // 4
    width = 1
    while width < words:
        width *= 2
    value = int.from_bytes(data[:whole], "little")
    while width > 1:
        width //= 2
        value = (value >> (32 * width)) ^ (value & ((1 << (32 * width)) - 1))
    value ^= seed
    tail = 0
    for byte in data[whole:]:
        tail = (tail << 8) | byte
    return value ^ tail


def cabinet(entries, mszip=False):
    """The bytes of a one-folder cabinet holding [(name, data)], stored or MSZIP-compressed."""
    everything = b"".join(data for _, data in entries)
    files = b""
    offset = 0
    for name, data in entries:
        # folder 0, 2025-01-01 12:00:00, archive attribute
        files += struct.pack("<IIHHHH", len(data), offset, 0, 0x5A21, 0x6000, 0x20) + name.encode("utf-8") + b"\0"
        offset += len(data)
    blocks = []
    count = 0
    for at in range(0, max(len(everything), 1), BLOCK):
        piece = everything[at:at + BLOCK]
        if mszip:
            # Each block a whole deflate stream: the reader may keep history, this writer never refers to it.
            packer = zlib.compressobj(9, zlib.DEFLATED, -15)
            packed = b"CK" + packer.compress(piece) + packer.flush()
        else:
            packed = piece
        sizes = struct.pack("<HH", len(packed), len(piece))
        blocks.append(struct.pack("<I", _checksum(sizes, _checksum(packed, 0))) + sizes + packed)
        count += 1
    blocks = b"".join(blocks)
    header_size = 36
    files_offset = header_size + 8
    data_offset = files_offset + len(files)
    total = data_offset + len(blocks)
    header = b"MSCF" + struct.pack("<IIIII", 0, total, 0, files_offset, 0) + bytes([3, 1])
    header += struct.pack("<HHHHH", 1, len(entries), 0, 0x1234, 0)
    folder = struct.pack("<IHH", data_offset, count, 1 if mszip else 0)
    return header + folder + files + blocks


# ---- Patches (docs/formats/patch-files.md) ------------------------------------------------------------------------

def diff(old, new, block=64):
    """The (control, data, meta) of a patch turning `old` into `new`: greedy matches of aligned old blocks."""
    records = []
    literal = bytearray()
    # A common prefix is the first match found anyway; taken in large steps, a program with bytes appended (the
    # end-to-end update's) is diffed in a moment instead of byte by byte.
    i = _common_prefix(old, new)
    if i >= block:
        records.append((0, 0, i))
    else:
        i = 0
    index = {}
    if len(new) - i >= block:
        for at in range(0, len(old) - block + 1, block):
            index.setdefault(old[at:at + block], at)
    while i < len(new):
        source = index.get(new[i:i + block]) if i + block <= len(new) else None
        if source is None:
            literal.append(new[i])
            i += 1
            continue
        length = block
        while i + length < len(new) and source + length < len(old) and new[i + length] == old[source + length]:
            length += 1
        records.append((source, i, length))
        i += length
    control = b"".join(struct.pack("<III", *record) for record in records)
    meta = (struct.pack("<I", len(new)) + hashlib.sha512(new).digest() + struct.pack("<I", len(old)) +
            hashlib.sha512(old).digest())
    return control, bytes(literal), meta


def _common_prefix(old, new, step=1 << 20):
    limit = min(len(old), len(new))
    length = 0
    while length + step <= limit and old[length:length + step] == new[length:length + step]:
        length += step
    while length < limit and old[length] == new[length]:
        length += 1
    return length


def apply_patch(old, control, data, meta):
    """Applies a patch as the format page gives it: the fake's own check of its differ."""
    new_size = struct.unpack("<I", meta[:4])[0]
    out = bytearray()
    taken = 0
    for at in range(0, len(control), 12):
        source, target, length = struct.unpack("<III", control[at:at + 12])
        if target < len(out) or source + length > len(old) or target + length > new_size:
            raise ValueError("bad record")
        gap = target - len(out)
        out += data[taken:taken + gap]
        taken += gap
        out += old[source:source + length]
    out += data[taken:]
    if len(out) != new_size or hashlib.sha512(out).digest() != meta[4:68]:
        raise ValueError("patched output differs")
    return bytes(out)


# ---- Signing ------------------------------------------------------------------------------------------------------

def sign(block, cert, key):
    """A detached SHA-256 PKCS#7 signature over `block` in PEM form ("-----BEGIN PKCS7-----")."""
    with tempfile.TemporaryDirectory(prefix="vesku-sign-") as folder:
        source = os.path.join(folder, "block")
        with open(source, "wb") as handle:
            handle.write(block)
        pem = subprocess.run(["openssl", "cms", "-sign", "-binary", "-md", "sha256", "-outform", "PEM",
                              "-signer", cert, "-inkey", key, "-in", source],
                             check=True, capture_output=True).stdout
    # The same ContentInfo under the label the document's signature block carries.
    return pem.replace(b"-----BEGIN CMS-----", b"-----BEGIN PKCS7-----").replace(b"-----END CMS-----",
                                                                                   b"-----END PKCS7-----")


# ---- The service --------------------------------------------------------------------------------------------------

class UpdateService:
    def __init__(self, cert, key, log=None):
        self.cert, self.key, self.log = cert, key, log
        self.lock = threading.Lock()
        self.document = None
        self.downloads = {}  # decoded path -> bytes
        self.faults = {}     # decoded path -> fault
        self.requests = []
        self.primary = _Listener(self, "primary")
        self.second = _Listener(self, "second")
        self.port = self.primary.port

    def start(self):
        for listener in (self.primary, self.second):
            threading.Thread(target=listener.serve_forever, daemon=True).start()

    def stop(self):
        for listener in (self.primary, self.second):
            listener.shutdown()
            listener.server_close()

    def handlers(self):
        return {"update_offer": self.offer, "update_fault": self.fault, "update_requests": self.take_requests}

    def offer(self, msg):
        """{files: {local path: spec}, version, applier, formats: [..], mszip, old: {local path: spec},
        critical, forced, extra}: the signed document and every download it names."""
        files = {path: _content(spec) for path, spec in msg["files"].items()}
        old = {path: _content(spec) for path, spec in msg.get("old", {}).items()}
        lines = ["Version: %s" % msg.get("version", "1.0.%d" % (BUILD + 1)),
                 "Applier: %s" % msg.get("applier", "vesku.exe"),
                 "Base server: 127.0.0.1:%d" % self.port, "Base directory: /dl/"]
        if msg.get("formats"):
            lines.append("Formats: %s" % ", ".join(msg["formats"]))
        for key in ("critical", "forced"):
            if msg.get(key):
                lines.append("%s: %s" % (key.capitalize(), msg[key]))
        downloads = {}
        for path, data in sorted(files.items()):
            name = document_name(path)
            lines.append("File: %s %x %s" % (hashlib.sha256(data).hexdigest(), len(data), name))
            downloads["/dl/" + name] = data
            downloads["/dl/%s/%s.cab" % (CABINET_FORMAT, name)] = cabinet([(name, data)], bool(msg.get("mszip")))
            if path in old:
                control, literal, meta = diff(old[path], data)
                entries = [(name + ".pzol.control", control), (name + ".pzol.data", literal),
                           (name + ".pzol.meta", meta)]
                downloads["/dl/%s/%s.cab" % (PATCH_FORMAT, name)] = cabinet(entries, bool(msg.get("mszip")))
        lines += msg.get("extra", [])
        block = ("-----BEGIN VERSION INFO-----\n" + "".join(line + "\n" for line in lines) +
                 "-----END VERSION INFO-----\n").encode("utf-8")
        document = block + sign(block, self.cert, self.key)
        with self.lock:
            self.document = document
            self.downloads = downloads
        return {"document": document.decode("utf-8"), "paths": sorted(downloads)}

    def fault(self, msg):
        """{path, status | cut_after | delay_ms | redirects}; {clear: true} removes them all."""
        with self.lock:
            if msg.get("clear"):
                self.faults.clear()
            else:
                self.faults[msg["path"]] = dict(msg)
        return {}

    def take_requests(self, msg):
        with self.lock:
            taken = list(self.requests)
            if msg.get("clear"):
                self.requests.clear()
        return {"requests": taken}

    def answer(self, handler, listener):
        raw = handler.path
        path = urllib.parse.unquote(raw.split("?", 1)[0])
        redirect_hops = 0
        if path.startswith("/hop/"):
            _, _, hops, rest = path.split("/", 3)
            redirect_hops, path = int(hops), "/" + rest
        with self.lock:
            self.requests.append({"listener": listener.name, "path": raw})
            fault = self.faults.get(path, {})
            if path == "/Host/versioncheck.ashx":
                body = self.document
            else:
                body = self.downloads.get(path)
        if fault.get("delay_ms"):
            time.sleep(fault["delay_ms"] / 1000.0)
        wanted = fault.get("redirects", 0)
        if redirect_hops < wanted:
            # Hops alternate between the listeners; the last one lands on the primary, which then serves.
            hop = redirect_hops + 1
            target = self.second if hop % 2 == 1 and hop < wanted else self.primary
            location = "http://127.0.0.1:%d/hop/%d%s" % (target.port, hop, path)
            return handler.reply(302, b"", {"Location": location})
        if fault.get("status"):
            return handler.reply(fault["status"], b"")
        if body is None:
            return handler.reply(404, b"")
        if "cut_after" in fault:
            return handler.reply(200, body, cut_after=fault["cut_after"])
        return handler.reply(200, body)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.server.service.answer(self, self.server)

    def reply(self, status, body, headers=None, cut_after=None):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        if cut_after is not None:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body if cut_after is None else body[:cut_after])
        self.wfile.flush()
        if cut_after is not None:
            self.close_connection = True

    def log_message(self, fmt, *args):
        if self.server.service.log is not None:
            self.server.service.log("updates: " + fmt % args)


class _Listener(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, service, name):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.service, self.name = service, name
        self.port = self.server_address[1]
