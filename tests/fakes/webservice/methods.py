"""The JSON methods of the host, report and sync services.

Each handler takes (model, call, body) where body is the parsed JSON request and call carries the
authenticated host and the request headers; it returns the answer record (a JSON value answered
with HTTP 200) or raises Refusal (answered with HTTP 400 and the envelope). Handlers run under
the server's lock and may change the model; the server saves it afterwards.

Input members are checked strictly (kind and range): a malformed request is refused with 300
before anything changes.
"""

import re
import secrets

from .model import I64_MAX, U64, Refusal

# Methods that a caller without host credentials may use.
OPEN_METHODS = frozenset({"LoginUserV3", "RegisterUserV3", "RegisterHostV3", "CheckBetaInviteV3"})

_DATE = re.compile(r"/Date\((-?\d{1,20})(?:[+-]\d{4})?\)/\Z")
_HEX = re.compile(r"[0-9A-Fa-f]*\Z")


# --- member readers --------------------------------------------------------------------------

def _obj(value):
    if not isinstance(value, dict):
        raise Refusal(300)
    return value


def _int(obj, name, low, high):
    value = _obj(obj).get(name)
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise Refusal(300, "%s must be an integer in [%d, %d]" % (name, low, high))
    return value


def _u64(obj, name):
    return _int(obj, name, 0, U64 - 1)


def _i64(obj, name):
    return _int(obj, name, -(1 << 63), I64_MAX)


def _bool(obj, name):
    value = _obj(obj).get(name)
    if not isinstance(value, bool):
        raise Refusal(300, "%s must be a boolean" % name)
    return value


def _str(obj, name, allow_empty=True):
    value = _obj(obj).get(name)
    if not isinstance(value, str) or (not allow_empty and not value):
        raise Refusal(300, "%s must be a%s string" % (name, "" if allow_empty else " non-empty"))
    return value


def _list(obj, name):
    value = _obj(obj).get(name) if obj is not None else None
    if value is None:
        return []
    if not isinstance(value, list):
        raise Refusal(300, "%s must be an array or null" % name)
    return value


def check_db_ids(share, network_db_id, shard_db_id, where):
    """Database ids a client names for a share: 0 (a share it does not hold yet) or the share's own."""
    for given, key, name in ((network_db_id, "network_db_id", "NetworkDBId"),
                             (shard_db_id, "shard_db_id", "ShardDBId")):
        if given and given != share[key]:
            raise Refusal(300, "%s %d of %s is not share %d's" % (name, given, where, share["id"]))


def _share_of(model, call, obj, name="Network"):
    """The caller's share that a NetworkInfo member names; its database ids must be 0 or the share's."""
    info = _obj(_obj(obj).get(name))
    share_id = _u64(info, "NetworkId")
    ids = [_int(info, member, 0, high) if member in info else 0
           for member, high in (("NetworkDBId", 255), ("ShardDBId", 65535))]
    share = model.share_of_account(share_id, call.account)
    check_db_ids(share, ids[0], ids[1], "the body")
    return share


def _email(obj, name):
    value = _str(obj, name, allow_empty=False)
    if "@" not in value or any(c.isspace() for c in value):
        raise Refusal(300, "%s is not an e-mail address" % name)
    return value


def relative_path_ok(path):
    """A path inside a share: relative, '/'-separated, no empty, '.' or '..' component, no NUL."""
    if not path or "\0" in path or "\\" in path or path.startswith("/"):
        return False
    return all(part not in ("", ".", "..") for part in path.split("/"))


def parse_date_ms(text):
    match = _DATE.match(text)
    if not match:
        raise Refusal(300, "LastModifiedDate must be /Date(milliseconds)/")
    return int(match.group(1))


# --- account and host ------------------------------------------------------------------------

def _account_with_password(model, body, email_key, password_key):
    body = _obj(body)
    acc = model.account(_str(body, email_key))
    password = _str(body, password_key)
    if acc is None or not secrets.compare_digest(acc["password"].encode(), password.encode()):
        raise Refusal(1005)
    return acc


def login_user(model, call, body):
    _bool(body, "Subscribe")
    _account_with_password(model, body, "Email", "Password")
    return {}


def register_user(model, call, body):
    email = _email(body, "Email")
    password = _str(body, "Password", allow_empty=False)
    _bool(body, "Subscribe")
    if model.account(email):
        raise Refusal(1006)
    model.data["accounts"][email.lower()] = {
        "email": email, "password": password, "quota": model.data["defaults"]["quota"],
        "wrong_passwords": 0,
    }
    return {}


def register_host(model, call, body):
    acc = _account_with_password(model, body, "email", "password")
    data = _obj(_obj(body).get("hostData"))
    host = {
        "computer_id": _str(data, "ComputerId", allow_empty=False),
        "description": _str(data, "HostDescription"),
        "host_name": _str(data, "HostName"),
        "build": _u64(data, "BuildNumber"),
        "os_type": _u64(data, "OSType"),
        "pub_hash": _str(data, "HRKPubHash", allow_empty=False),
        "account": acc["email"].lower(),
    }
    if not _HEX.match(host["pub_hash"]) or len(host["pub_hash"]) != 64:
        raise Refusal(300, "HRKPubHash must be 64 hexadecimal digits")
    host_id = model.next_id("host")
    host.update(id=host_id, auth_code=secrets.token_hex(20).upper())
    model.data["hosts"][str(host_id)] = host
    return {"AuthCode": host["auth_code"], "HostId": host_id}


def unregister_host(model, call, body):
    code = _str(body, "AuthCode")
    if not secrets.compare_digest(code.encode(), call.host["auth_code"].encode()):
        raise Refusal(1001)
    del model.data["hosts"][str(call.host["id"])]
    for share in model.data["shares"].values():
        share["joined"].pop(str(call.host["id"]), None)
    return {}


def logout_user(model, call, body):
    if body is not None:
        _obj(body)
    return {}


def check_beta_invite(model, call, body):
    email = _email(body, "Email")
    known = model.account(email) is not None
    return {"IsNewReg": not known, "IsValid": known or email.lower() in model.data["beta_invites"]}


def storage_quota(model, call, body):
    if body is not None:
        _obj(body)
    acc = model.account(call.account)
    current, previous = model.usage(call.account)
    return {"FileSize": current, "PreviousVersionsSize": previous, "TotalQuotaSize": acc["quota"]}


# --- high-security password --------------------------------------------------------------------

def _check_account_password(model, call, share):
    """Shares marked high-security want the account password in X-Sync-AccPwd."""
    if not share["high_security"]:
        return
    acc = model.account(call.account)
    given = call.header("X-Sync-AccPwd")
    if given is None:
        raise Refusal(1061)
    if secrets.compare_digest(given.encode(), acc["password"].encode()):
        acc["wrong_passwords"] = 0
        return
    acc["wrong_passwords"] += 1
    if acc["wrong_passwords"] >= model.data["defaults"]["wrong_password_limit"]:
        acc["wrong_passwords"] = 0
        raise Refusal(1062)
    raise Refusal(1061)


# --- shares ----------------------------------------------------------------------------------

# The database commands the gateway sends the share's other members for these changes ("a" of "DBCMD").
COMMAND_SET, COMMAND_JOIN, COMMAND_LEAVE, COMMAND_DELETE = 2, 3, 4, 5


def _host_account(model, host_id):
    host = model.data["hosts"].get(str(host_id))
    return host["account"] if host else None


def _own_share(model, call, body):
    return _share_of(model, call, body)


def _owned_share(model, call, body):
    share = _own_share(model, call, body)
    if share["owner"] != call.account:
        raise Refusal(2)
    return share


def network_create(model, call, body):
    is_cloud = _bool(body, "IsCloud")
    name = _str(body, "NetworkName", allow_empty=False)
    acc = model.account(call.account)
    if is_cloud and sum(model.usage(call.account)) >= acc["quota"]:
        raise Refusal(1027)
    share = model.new_share(model.next_id("network"), call.account, name, is_cloud)
    return {"DataKey": share["data_key"], "Network": model.network_info(share),
            "VirtualClientID": model.virtual_client(share, call.host["id"])}


def network_join(model, call, body):
    share = _own_share(model, call, body)
    _check_account_password(model, call, share)
    answer = {"DataKey": share["data_key"], "VirtualClientID": model.virtual_client(share, call.host["id"])}
    model.note_command(COMMAND_JOIN, share, call.host["id"])
    return answer


def network_leave(model, call, body):
    share = _own_share(model, call, body)
    share["joined"].pop(str(call.host["id"]), None)
    model.note_command(COMMAND_LEAVE, share, call.host["id"])
    return {}


def network_delete(model, call, body):
    is_guest = _bool(body, "IsGuest")
    share = _own_share(model, call, body)
    if is_guest:
        if call.account in share["guests"]:
            share["guests"].remove(call.account)
        # The share is gone for the guest's account: its other computers drop it too.
        model.note_command(COMMAND_DELETE, share, call.host["id"],
                           [h for h in share["joined"] if _host_account(model, h) == call.account])
        return {}
    if share["owner"] != call.account:
        raise Refusal(2)
    model.note_command(COMMAND_DELETE, share, call.host["id"])
    del model.data["shares"][str(share["id"])]
    return {}


def network_set(model, call, body):
    is_cloud = _bool(body, "IsCloud")
    name = _str(body, "NetworkName")
    share = _owned_share(model, call, body)
    share["is_cloud"] = is_cloud
    if name:
        share["name"] = name
    model.note_command(COMMAND_SET, share, call.host["id"])
    return {}


def report_error(model, call, body):
    errors = []
    for item in _list(body, "Errors"):
        errors.append({"ErrorCode": _int(item, "ErrorCode", 0, 0xFFFFFFFF),
                       "Count": _int(item, "Count", 0, 0xFFFFFFFF)})
    report = {"host": call.host["id"], "Errors": errors or None,
              "OSJUX": _int(body, "OSJUX", 0, 0xFFFFFFFF), "OSType": _int(body, "OSType", 0, 0xFFFFFFFF)}
    model.data["reports"].append(report)
    return {}


# --- invitations and public links ----------------------------------------------------------------

# Invitation states as the service reports them: the share's owner, an invitation sent and not yet answered.
STATUS_OWNER, STATUS_SENT = 0, 6


def get_share_info(model, call, body):
    share = _own_share(model, call, body)
    owner = share["owner"]
    # The owner heads the list; the guests follow in the order they were invited.
    entries = [{"Email": owner, "GuestLoginUserId": 0, "Inviter": owner, "Name": owner.split("@")[0],
                "NetworkName": share["name"], "Status": STATUS_OWNER}] + share["invitations"]
    return [dict(entry, Network=model.network_info(share)) for entry in entries]


def share_vesku(model, call, body):
    email = _email(body, "Email")
    share = _owned_share(model, call, body)
    _check_account_password(model, call, share)
    slots = model.data["defaults"]["invitation_slots"]
    invitations = share["invitations"]
    known = [inv for inv in invitations if inv["Email"].lower() == email.lower()]
    if not known and len(invitations) >= slots:
        return {"InvitationMaxSlots": slots, "InvitationUsedSlots": len(invitations), "ReturnCode": 1}
    if not known:
        invitations.append({
            "Email": email, "GuestLoginUserId": model.next_id("guest"), "Inviter": call.account,
            "Name": email.split("@")[0], "NetworkName": share["name"], "Status": STATUS_SENT,
        })
    return {"InvitationMaxSlots": slots, "InvitationUsedSlots": len(invitations), "ReturnCode": 0}


def stop_share_vesku(model, call, body):
    guest = _i64(body, "GuestLoginUserId")
    share = _owned_share(model, call, body)
    for inv in share["invitations"]:
        if inv["GuestLoginUserId"] == guest:
            share["invitations"].remove(inv)
            if inv["Email"].lower() in share["guests"]:
                share["guests"].remove(inv["Email"].lower())
            return {}
    raise Refusal(101)


def get_public_links(model, call, body):
    share = _own_share(model, call, body)
    return [dict(link) for link in share["links"]] or None


def create_public_link(model, call, body):
    path = _str(body, "RelativePath")
    share = _own_share(model, call, body)
    # The empty path names the share itself; its link is the one with FileId 0.
    if path and not relative_path_ok(path):
        raise Refusal(300, "RelativePath is not a path inside the share")
    if not share["is_cloud"]:
        raise Refusal(300, "the share keeps no copy in the cloud")
    for link in share["links"]:
        if link["RelativePath"] == path:
            return {"FileId": link["FileId"], "URL": link["URL"]}
    file_id = model.next_id("file") if path else 0
    link = {"FileId": file_id, "Name": path.rsplit("/", 1)[-1] if path else share["name"],
            "RelativePath": path, "State": 1,
            "URL": "https://127.0.0.1/l/%s" % secrets.token_urlsafe(12)}
    share["links"].append(link)
    return {"FileId": file_id, "URL": link["URL"]}


def delete_public_link(model, call, body):
    value = _obj(body).get("FileId")
    file_id = 0 if value is None else _u64(body, "FileId")
    share = _own_share(model, call, body)
    for link in share["links"]:
        if link["FileId"] == file_id:
            share["links"].remove(link)
            return {}
    raise Refusal(101)


def networks_with_public_links(model, call, body):
    raw = _obj(body).get("Networks")
    if not isinstance(raw, list):
        raise Refusal(300, "Networks must be an array")
    answer = []
    for item in raw:
        share = _share_of(model, call, {"Network": item})
        if share["links"]:
            answer.append(model.network_info(share))
    return answer


# --- transaction exchange ----------------------------------------------------------------------

def _version_vector(obj):
    vv = {}
    for item in _list(obj, "VersionVector"):
        vv[_i64(item, "ClientId")] = _u64(item, "Version")
    return [[c, v] for c, v in vv.items()]


def _parse_transaction(model, call, item):
    share = _share_of(model, call, item)
    operation = _int(item, "Operation", 0, 0xFFFFFFFF)
    if operation not in (1, 3):
        raise Refusal(300, "Operation must be 1 or 3")
    f = _obj(_obj(item).get("File"))
    path = _str(f, "FullPath")
    if not relative_path_ok(path):
        raise Refusal(300, "FullPath is not a path inside the share")
    content_hash = _str(f, "ContentHash")
    if not _HEX.match(content_hash):
        raise Refusal(300, "ContentHash must be hexadecimal")
    date_text = _str(f, "LastModifiedDate")
    parse_date_ms(date_text)
    _u64(item, "TransactionId")
    return share, {
        "db_version": _u64(item, "DBVersion"),
        "operation": operation,
        "version_vector": _version_vector(item),
        "file": {"ContentHash": content_hash, "FullPath": path, "IsFile": _bool(f, "IsFile"),
                 "LastModifiedDate": date_text, "Size": _u64(f, "Size")},
    }


def _items_for(answer, order, model, share):
    if share["id"] not in answer:
        order.append(share["id"])
        answer[share["id"]] = {"DownloadQueue": [], "Network": model.network_info(share),
                               "SynchronizationPoint": 0, "UploadQueue": []}
    return answer[share["id"]]


def synchronize_transactions(model, call, body):
    if body is not None:
        _obj(body)
    # Everything is checked before anything is recorded, so a refused request changes nothing.
    sent = [_parse_transaction(model, call, item) for item in _list(body, "Transactions")]
    points = []
    for item in _list(body, "DownloadQueueIdsByNetwork"):
        share = _share_of(model, call, item)
        points.append((share, _u64(item, "LatestKnownTransactionId")))
    answer, order = {}, []
    for share, tx in sent:
        item = _items_for(answer, order, model, share)
        recorded = model.record_transaction(call.host["id"], share, tx)
        if recorded["state"] == "pending":
            echo = model.transaction_ws(recorded)
            item["UploadQueue"].append(echo)
    for share, point in points:
        item = _items_for(answer, order, model, share)
        queue, last = model.download_queue(call.host["id"], share["id"], point)
        item["DownloadQueue"] = [model.transaction_ws(tx) for tx in queue]
        item["SynchronizationPoint"] = last
    return [answer[share_id] for share_id in order]


def latest_transaction_id(model, call, body):
    if body is not None:
        _obj(body)
    answer = []
    for item in _list(body, "Networks"):
        share = _share_of(model, call, {"Network": item})
        answer.append({"LatestKnownTransactionId": model.latest_accepted(call.host["id"], share["id"]),
                       "Network": model.network_info(share)})
    return answer


HOST_SERVICE = {
    "LoginUserV3": login_user,
    "RegisterUserV3": register_user,
    "RegisterHostV3": register_host,
    "UnregisterHostV3": unregister_host,
    "LogoutUserV3": logout_user,
    "CheckBetaInviteV3": check_beta_invite,
    "GetStorageQuotaInformationV3": storage_quota,
    "GetShareInfoV3": get_share_info,
    "ShareVeskuV3": share_vesku,
    "StopShareVeskuV3": stop_share_vesku,
    "GetPublicLinksV3": get_public_links,
    "CreatePublicLinkV3": create_public_link,
    "DeletePublicLinkV3": delete_public_link,
    "GetNetworksWithPublicLinksV3": networks_with_public_links,
    "NetworkCreateV3": network_create,
    "NetworkJoinV3": network_join,
    "NetworkLeaveV3": network_leave,
    "NetworkDeleteV3": network_delete,
    "NetworkSetV3": network_set,
}

# (service segment, contract segment) -> methods, as the path's tail names them.
SERVICES = {
    ("hostservice.svc", "HostServiceV3"): HOST_SERVICE,
    ("ReportService.svc", "ReportServiceV3"): {"ReportErrorV3": report_error},
    ("SyncService.svc", "EventExchangeV3"): {
        "GetLatestTransactionIdV3": latest_transaction_id,
        "SynchronizeTransactionsV3": synchronize_transactions,
    },
}
