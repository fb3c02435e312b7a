"""File bodies: UploadFileV3.aspx and DownloadFileV3.aspx.

Bodies are stored opaque, exactly as they arrive (the client encrypts them; nothing here looks
inside). The server spools an upload's body into <state>/tmp before the handler runs, so the
handler only decides and commits by rename.
"""

import os
from urllib.parse import parse_qsl

from .methods import check_db_ids, parse_date_ms
from .model import I64_MAX, U64, Refusal

UPLOAD_PARAMS = ("TransactionId", "NetworkId", "NetworkDBId", "ShardDBId", "LastModifiedDate", "Size",
                 "ContentHash")
DOWNLOAD_PARAMS = ("TransactionId", "NetworkId", "NetworkDBId", "ShardDBId")


def _params(query, names):
    try:
        pairs = parse_qsl(query, keep_blank_values=True, strict_parsing=True)
    except ValueError:
        raise Refusal(300, "malformed query") from None
    values = dict(pairs)
    if len(values) != len(pairs) or any(name not in values for name in names):
        raise Refusal(300, "the query must name each of %s once" % ", ".join(names))
    out = {}
    for name in names:
        text = values[name]
        if name == "ContentHash":
            out[name] = text
            continue
        signed = name == "LastModifiedDate"
        if not text or not (text.isdigit() or (signed and text[0] == "-" and text[1:].isdigit())):
            raise Refusal(300, "%s must be a decimal number" % name)
        value = int(text)
        if not (-(1 << 63) <= value <= I64_MAX if signed else value < U64):
            raise Refusal(300, "%s is out of range" % name)
        out[name] = value
    return out


def _transaction(model, call, params):
    share = model.share_of_account(params["NetworkId"], call.account)
    check_db_ids(share, params["NetworkDBId"], params["ShardDBId"], "the query")
    tx = model.tx_index.get(params["TransactionId"])
    if tx is None or tx["share"] != share["id"] or tx["state"] == "superseded":
        raise Refusal(1058)
    return share, tx


def upload(model, call, query, spooled, size, digest):
    """Commits the spooled body for the transaction the query names; answers the envelope."""
    params = _params(query, UPLOAD_PARAMS)
    share, tx = _transaction(model, call, params)
    if tx["host"] != call.host["id"]:
        raise Refusal(301)
    if tx["state"] == "uploaded":
        raise Refusal(303)
    f = tx["file"]
    if (tx["state"] != "pending" or params["Size"] != f["Size"]
            or params["LastModifiedDate"] != parse_date_ms(f["LastModifiedDate"])
            or params["ContentHash"].upper() != f["ContentHash"].upper()):
        raise Refusal(302)
    owner = model.account(share["owner"])
    if model.stored_bytes(share["owner"]) + size > owner["quota"]:
        raise Refusal(1027)
    model.commit_body(tx, spooled, size, digest)
    return {"Data": [{"ClientId": c, "Version": v} for c, v in tx["version_vector"]], "StatusCode": 0}


def download(model, call, query):
    """The path of the stored body of the transaction the query names."""
    params = _params(query, DOWNLOAD_PARAMS)
    _, tx = _transaction(model, call, params)
    if tx["state"] != "uploaded":
        raise Refusal(1058)
    path = model.body_path(model.body_id(tx))
    if not os.path.isfile(path):
        raise Refusal(1058)
    return path
