"""The gateway protocol as the fake reads and writes it: framing, the login, keep-alive and the
stored-procedure call texts. Written from the protocol's description alone, independent of the client.

Everything here works on bytes. A parse failure raises ProtocolError with a reason; the server logs it
and closes the connection.
"""

import re

MAX_BLOCK = 16 << 20
MAX_PARTS = 64 << 10


class ProtocolError(Exception):
    pass


def split(buffer):
    """Takes whole messages off the front of a bytearray; returns them in order (bytes each)."""
    out = []
    while True:
        end = buffer.find(b"\n\n")
        if end < 0:
            if len(buffer) > MAX_BLOCK:
                raise ProtocolError("block without its empty line past 16 MiB")
            return out
        block = end + 2
        parts = 0
        for name, length in blob_items(bytes(buffer[:block])):
            parts += length
        if parts > MAX_PARTS:
            raise ProtocolError("byte parts above 64 KiB")
        if len(buffer) < block + parts:
            return out
        out.append(bytes(buffer[:block + parts]))
        del buffer[:block + parts]


def blob_items(block):
    """(name, length) of each "BLOB" item with "=" (the value of the first "BLOB:" in the block)."""
    at = block.find(b"BLOB:")
    if at < 0:
        return []
    line = block[at + 5:].split(b"\n", 1)[0]
    items = []
    for item in line.split(b";"):
        name, eq, digits = item.partition(b"=")
        if not eq:
            continue
        if not digits.isdigit():
            raise ProtocolError("BLOB length %r is not a number" % digits)
        items.append((name.decode("latin-1"), int(digits)))
    return items


def value(message, key):
    """The text after the first "KEY:" up to the line feed (None when absent)."""
    at = message.find(key.encode() + b":")
    if at < 0:
        return None
    return message[at + len(key) + 1:].split(b"\n", 1)[0].decode("latin-1")


def int_value(message, key):
    """The decimal number after the first "KEY:" (0 when absent or not a number)."""
    text = value(message, key) or ""
    digits = re.match(r"\s*([0-9]+)", text)
    return int(digits.group(1)) if digits else 0


_P2P_DATA = re.compile(rb"P2P_PROTO_DATA\nBLOB:P2PDATA=(0|[1-9][0-9]*);\n\n")


def parse_p2p_data(message):
    """The "P2PDATA" bytes of a "P2P_PROTO_DATA" message, byte for byte as the client writes it."""
    m = _P2P_DATA.match(message)
    if not m or len(message) != m.end() + int(m.group(1)):
        raise ProtocolError("not a P2P_PROTO_DATA message as the client writes it: %r" % message[:200])
    return message[m.end():]


# --- the login ---------------------------------------------------------------------------------

_LOGIN = re.compile(
    rb"CTYPROTO CTRL\nAUTH_REQUEST\nVERSION:1\nSERVICE:SYNC\nCLIENTID:(0|[1-9][0-9]*)\n"
    rb"(?:AUTHCODE:([^\n]+)|DBID:(0|[1-9][0-9]*))\nCOMPUTERID:([^\n]*)\nBUILDNUM:(0|[1-9][0-9]*)\n\n\Z")


def parse_login(message):
    """{client_id, auth_code (None), db_id (None), computer_id, build} of a login, byte for byte."""
    m = _LOGIN.match(message)
    if not m:
        raise ProtocolError("not a login as the client writes it: %r" % message[:200])
    client_id = int(m.group(1))
    db_id = int(m.group(3)) if m.group(3) is not None else None
    if client_id >= 1 << 64 or (db_id is not None and db_id >= 1 << 32):
        raise ProtocolError("login value out of range")
    return {"client_id": client_id, "auth_code": m.group(2).decode("latin-1") if m.group(2) else None,
            "db_id": db_id, "computer_id": m.group(4).decode("utf-8", "replace"), "build": int(m.group(5))}


_COOKIE = re.compile(rb"(KEEPALIVE_REQUEST|KEEPALIVE_RESPONSE)\nCOOKIE:(-?(?:0|[1-9][0-9]*))\n\n\Z")


def parse_cookie(message):
    """(name, cookie) of a keep-alive message, byte for byte."""
    m = _COOKIE.match(message)
    if not m or not -(1 << 31) <= int(m.group(2)) < 1 << 31:
        raise ProtocolError("not a keep-alive as the client writes it: %r" % message[:200])
    return m.group(1).decode(), int(m.group(2))


def cookie_message(name, cookie):
    return b"%s\nCOOKIE:%d\n\n" % (name.encode(), cookie)


def keepalive_options(interval, timeout, reconnect):
    return b"KEEPALIVE_OPTIONS\nINTERVAL:%d\nTIMEOUT:%d\nRECONNECT:%d\n\n" % (interval, timeout, reconnect)


# --- database commands ---------------------------------------------------------------------------

_ACK = re.compile(rb"DBCMDACK:(-?(?:0|[1-9][0-9]*))\n\n\Z")


def db_command(command_id, action, peer, share_id, network_version, member_version, storage):
    """A "DBCMD": the id on the name line, one key line, then the command as markup attributes (the
    client reads the text after the first two lines)."""
    return (b'DBCMD:%d\nSERVICE:SYNC\n<dbcmd a="%d" h="%d" n="%d" nv="%d" mv="%d" f="%d"/>\n\n'
            % (command_id, action, peer, share_id, network_version, member_version, 1 if storage else 0))


def parse_ack(message):
    """The id of a "DBCMDACK", byte for byte as the client writes it."""
    m = _ACK.match(message)
    if not m or not -(1 << 31) <= int(m.group(1)) < 1 << 31:
        raise ProtocolError("not a DB command acknowledgement as the client writes it: %r" % message[:200])
    return int(m.group(1))


# --- stored-procedure calls ---------------------------------------------------------------------

# Parameter forms: "u8", "i32", "i64", or ("table", [column forms]).
PROCEDURES = {
    "sy_NetworkNameListFromHost": ["i64"],
    "sy_NetworksMemberList_v2": ["i64"],
    "sy_GetHostList": ["i64"],
    "sy_ShareTrackingSet": [("table", ["i64", "i64"])],
    "sy_SetHostOSType": ["u8", "u8", "u8", "u8", "i32"],
}

_RANGES = {"u8": (0, 255), "i32": (-(1 << 31), (1 << 31) - 1), "i64": (-(1 << 63), (1 << 63) - 1)}
_INT = re.compile(r"-?(?:0|[1-9][0-9]*)\Z")


def _number(text, form):
    if not _INT.match(text):
        raise ProtocolError("value %r is not a decimal number" % text)
    number = int(text)
    low, high = _RANGES[form]
    if not low <= number <= high:
        raise ProtocolError("value %d out of range for %s" % (number, form))
    return number


def parse_call(message):
    """{procedure, id (None: no answer wanted), params} of a "DBCALL" message, byte for byte.

    A procedure the fake does not know gives params None (answered with an error, not a cut)."""
    if not message.endswith(b"\n\n") or message.count(b"\n\n") != 1:
        raise ProtocolError("a call ends at its only empty line")
    lines = message[:-2].decode("latin-1").split("\n")
    first = lines.pop(0)
    if not first.startswith("DBCALL:") or len(first) == 7:
        raise ProtocolError("call without its name line")
    call = {"procedure": first[7:], "id": None, "params": None}
    if lines and lines[0].startswith("-ID:"):
        digits = lines.pop(0)[4:]
        if not re.fullmatch(r"[1-9][0-9]*", digits) or int(digits) >= 1 << 32:
            raise ProtocolError("bad call id %r" % digits)
        call["id"] = int(digits)
    forms = PROCEDURES.get(call["procedure"])
    if forms is None:
        return call
    if not lines:
        raise ProtocolError("call without parameters")
    head = lines.pop(0)
    if not head.startswith("-PARAMS:") or len(head) != 13:
        raise ProtocolError("bad -PARAMS: line %r" % head)
    count = head[8:]
    if count.rstrip(" ") == "" or count != count.rstrip(" ").ljust(5) or not count.rstrip(" ").isdigit():
        raise ProtocolError("bad -PARAMS: count %r" % count)
    if int(count) != len(lines):
        raise ProtocolError("-PARAMS: says %s values, the call has %d" % (count.strip(), len(lines)))
    if any(not line.startswith("--") for line in lines):
        raise ProtocolError("value line without --")
    values = [line[2:] for line in lines]
    params = []
    for form in forms:
        if not values:
            raise ProtocolError("too few values")
        text = values.pop(0)
        if isinstance(form, tuple):
            m = re.fullmatch(r"(0|[1-9][0-9]*);(0|[1-9][0-9]*)", text)
            if not m or int(m.group(1)) != len(form[1]):
                raise ProtocolError("bad table header %r" % text)
            rows = int(m.group(2))
            if len(values) < rows * len(form[1]):
                raise ProtocolError("table cut short")
            columns = []
            for column_form in form[1]:
                columns.append([_number(values.pop(0), column_form) for _ in range(rows)])
            params.append([list(row) for row in zip(*columns)])
        else:
            params.append(_number(text, form))
    if values:
        raise ProtocolError("%d values too many" % len(values))
    call["params"] = params
    return call


def escape(text):
    """Escapes an answer text value (UTF-8 bytes) as the client unescapes it."""
    out = []
    named = {8: "\\b", 9: "\\t", 10: "\\n", 11: "\\v", 12: "\\f", 13: "\\r", 0x22: '\\"', 0x27: "\\'", 0x5C: "\\\\"}
    for byte in text.encode("utf-8"):
        if byte in named:
            out.append(named[byte])
        elif byte < 0x20 or byte in (0x3C, 0x3E):
            out.append("\\x%02X" % byte)
        else:
            out.append(chr(byte))
    return "".join(out)


def answer(call_id, retval=0, out_params=None, rows=None, columns=0, error=None,
           order=("RETVAL", "OUTPARAMS", "RESULTSET")):
    """A "DBRESULT" message: out_params a list of value texts, rows a list of lists of value texts
    (columns: the result set's column count)."""
    lines = ["DBRESULT", "-ID:%d" % call_id]
    if error is not None:
        lines.append("-ERROR:%d" % error)
    else:
        parts = {"RETVAL": ["-RETVAL:%d" % retval], "OUTPARAMS": [], "RESULTSET": []}
        if out_params is not None:
            parts["OUTPARAMS"] = ["-OUTPARAMS:%d" % len(out_params)] + ["--" + v for v in out_params]
        if rows is not None:
            parts["RESULTSET"] = ["-RESULTSET:0,%d,%d" % (columns, len(rows))]
            for row in rows:
                parts["RESULTSET"] += ["--" + v for v in row]
        for key in order:
            lines += parts[key]
    return ("\n".join(lines) + "\n\n").encode("latin-1")
