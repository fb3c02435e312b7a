"""The proxy's side of NTLM: MD4 of its own (hashlib may not offer it), the challenge message it
sends, and the check of a client's NTLMv2 and LMv2 responses with `hmac`.

Only NTLMv2 is accepted: an authenticate message whose NT response is 24 bytes (NTLMv1) or
shorter than a proof plus the smallest client blob is rejected.
"""

import hmac
import struct

SIGNATURE = b"NTLMSSP\0"
NEGOTIATE, CHALLENGE, AUTHENTICATE = 1, 2, 3
# Unicode, request target, NTLM, always sign, target type domain, extended session security,
# target information, 128-bit, 56-bit.
CHALLENGE_FLAGS = 0x00000001 | 0x00000004 | 0x00000200 | 0x00008000 | 0x00010000 | 0x00080000 | \
    0x00800000 | 0x20000000 | 0x80000000

_MASK = 0xFFFFFFFF


def _rotl(x, n):
    x &= _MASK
    return ((x << n) | (x >> (32 - n))) & _MASK


def md4(data):
    """MD4 (RFC 1320) of bytes."""
    message = bytes(data) + b"\x80"
    message += b"\0" * ((56 - len(message) % 64) % 64)
    message += struct.pack("<Q", (len(data) * 8) & 0xFFFFFFFFFFFFFFFF)
    a, b, c, d = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    for start in range(0, len(message), 64):
        x = struct.unpack("<16I", message[start:start + 64])
        aa, bb, cc, dd = a, b, c, d

        def f(x_, y, z):
            return (x_ & y) | (~x_ & z)

        def g(x_, y, z):
            return (x_ & y) | (x_ & z) | (y & z)

        def h(x_, y, z):
            return x_ ^ y ^ z

        for i in range(16):
            k, s = i, (3, 7, 11, 19)[i % 4]
            a, b, c, d = d, _rotl(a + f(b, c, d) + x[k], s), b, c
        for i in range(16):
            k, s = (i % 4) * 4 + i // 4, (3, 5, 9, 13)[i % 4]
            a, b, c, d = d, _rotl(a + g(b, c, d) + x[k] + 0x5A827999, s), b, c
        order = (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15)
        for i in range(16):
            k, s = order[i], (3, 9, 11, 15)[i % 4]
            a, b, c, d = d, _rotl(a + h(b, c, d) + x[k] + 0x6ED9EBA1, s), b, c
        a, b, c, d = (a + aa) & _MASK, (b + bb) & _MASK, (c + cc) & _MASK, (d + dd) & _MASK
    return struct.pack("<4I", a, b, c, d)


def _hmac_md5(key, data):
    return hmac.new(key, data, "md5").digest()


def ntowf_v2(user, domain, password):
    """HMAC-MD5 keyed with MD4(UTF-16LE password) over UTF-16LE(upper-cased user + domain)."""
    return _hmac_md5(md4(password.encode("utf-16-le")), (user.upper() + domain).encode("utf-16-le"))


def av_pair(av_id, text):
    value = text.encode("utf-16-le")
    return struct.pack("<HH", av_id, len(value)) + value


def target_info(domain="PROXYDOM", server="PROXY"):
    """Target information naming the domain and the computer, then the terminator."""
    return av_pair(2, domain) + av_pair(1, server) + struct.pack("<HH", 0, 0)


def challenge_message(server_challenge, info, pad_to=0):
    """A challenge message (type 2) carrying info; padded with zero bytes to pad_to bytes when larger."""
    name = "PROXYDOM".encode("utf-16-le")
    header = 48
    message = SIGNATURE + struct.pack("<I", CHALLENGE)
    message += struct.pack("<HHI", len(name), len(name), header)
    message += struct.pack("<I", CHALLENGE_FLAGS) + server_challenge + b"\0" * 8
    message += struct.pack("<HHI", len(info), len(info), header + len(name))
    message += name + info
    if pad_to > len(message):
        message += b"\0" * (pad_to - len(message))
    return message


def message_type(message):
    """The message's type (1, 2, 3), or 0 when it is not an NTLM message."""
    if len(message) < 12 or message[:8] != SIGNATURE:
        return 0
    return struct.unpack("<I", message[8:12])[0]


def _field(message, at):
    length, _, offset = struct.unpack("<HHI", message[at:at + 8])
    if offset + length > len(message):
        raise ValueError("field outside the message")
    return message[offset:offset + length]


def parse_authenticate(message):
    """The fields of an authenticate message (type 3): lm, nt (bytes), domain, user, workstation (text)."""
    if message_type(message) != AUTHENTICATE or len(message) < 64:
        raise ValueError("not an authenticate message")
    return {
        "lm": _field(message, 12),
        "nt": _field(message, 20),
        "domain": _field(message, 28).decode("utf-16-le"),
        "user": _field(message, 36).decode("utf-16-le"),
        "workstation": _field(message, 44).decode("utf-16-le"),
    }


def check_responses(fields, password, server_challenge):
    """Whether the NTLMv2 proof and the LMv2 response of an authenticate message's fields are right for
    password; a text naming what is wrong, or "" when both are right."""
    nt, lm = fields["nt"], fields["lm"]
    if len(nt) < 16 + 28:
        return "NT response of %d bytes is not NTLMv2" % len(nt)
    blob = nt[16:]
    if blob[:2] != b"\x01\x01":
        return "client blob has the wrong version"
    key = ntowf_v2(fields["user"], fields["domain"], password)
    if not hmac.compare_digest(_hmac_md5(key, server_challenge + blob), nt[:16]):
        return "NTLMv2 proof does not match"
    client_challenge = blob[16:24]
    if len(lm) != 24 or not hmac.compare_digest(_hmac_md5(key, server_challenge + client_challenge) +
                                                client_challenge, lm):
        return "LMv2 response does not match"
    return ""


def authenticate_message(user, domain, password, challenge, client_challenge, timestamp=0):
    """A client's authenticate message over a challenge message: for the fake's own tests."""
    server_challenge = challenge[24:32]
    info = _field(challenge, 40)
    key = ntowf_v2(user, domain, password)
    blob = b"\x01\x01" + b"\0" * 6 + struct.pack("<Q", timestamp) + client_challenge + b"\0" * 4 + info + b"\0" * 4
    nt = _hmac_md5(key, server_challenge + blob) + blob
    lm = _hmac_md5(key, server_challenge + client_challenge) + client_challenge
    payload = [lm, nt, domain.encode("utf-16-le"), user.encode("utf-16-le"), b""]
    offset = 64
    head = SIGNATURE + struct.pack("<I", AUTHENTICATE)
    body = b""
    for item in payload:
        head += struct.pack("<HHI", len(item), len(item), offset + len(body))
        body += item
    head += struct.pack("<HHI", 0, 0, offset + len(body))  # session key
    head += struct.pack("<I", CHALLENGE_FLAGS)
    return head + body
