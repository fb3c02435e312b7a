"""The central database of the fake: the three versioned lists and the two reports, computed from the
web service's model (accounts, hosts, shares) and the gateway's sessions.

A list's version belongs to the caller's account and is raised whenever the list's content changes
(register, login, logout, create, join, leave, delete, rename, cloud state, invitation): the fake keeps
a digest of each list and compares it at every change of the model and at every call. A caller that
sends the current version gets that version back and no rows; any other version gets every row.

Threads: called with the web service's lock held (server.py of the web service).
"""

import hashlib
import json

from . import protocol

LISTS = ("host", "name", "member")
COLUMNS = {"host": 3, "name": 13, "member": 3}


def gateway_state(model):
    """The gateway's part of the model's data (created on first use)."""
    state = model.data.setdefault("gateway", {})
    state.setdefault("next_db_id", 1)
    state.setdefault("versions", {})
    state.setdefault("reports", [])
    return state


def _hosts_of(model, account):
    return [h for h in model.data["hosts"].values() if h["account"] == account]


def _shares_of(model, account):
    return [s for s in model.data["shares"].values() if s["owner"] == account or account in s["guests"]]


def _flag(value):
    return "1" if value else "0"


def host_rows(model, account, online):
    return [[str(h["id"]), protocol.escape(h.get("host_name", "")), _flag(h["id"] in online)]
            for h in sorted(_hosts_of(model, account), key=lambda h: h["id"])]


def name_rows(model, account, host_id):
    rows = []
    email = (model.account(account) or {}).get("email", account).lower()
    listed = set()
    for share in sorted(_shares_of(model, account), key=lambda s: s["id"]):
        listed.add(share["id"])
        rows.append(_name_row(model, share, account, str(host_id) in share["joined"], False))
    for share in sorted(model.data["shares"].values(), key=lambda s: s["id"]):
        if share["id"] in listed:
            continue
        if any(inv["Email"].lower() == email for inv in share.get("invitations", [])):
            rows.append(_name_row(model, share, account, False, True))
    return rows


def _name_row(model, share, account, member, invited):
    inviter = model.account(share["owner"]) or {"email": share["owner"]}
    own = share["owner"] == account
    return [str(share["id"]), str(share["network_db_id"]), protocol.escape(share["name"]),
            protocol.escape("" if own else inviter["email"]), protocol.escape(""), protocol.escape(""),
            _flag(member), _flag(share["is_cloud"]), _flag(own), "0", _flag(invited), str(share["shard_db_id"]),
            _flag(share.get("high_security", False))]


def member_rows(model, account):
    rows = []
    for share in sorted(_shares_of(model, account), key=lambda s: s["id"]):
        for host_id in sorted(share["joined"], key=int):
            host = model.data["hosts"].get(host_id)
            own = host is not None and host["account"] == account
            rows.append([str(share["id"]), host_id, _flag(own)])
    return rows


def _content(model, account, kind, online):
    """What the list's version stands for (the name list covers every host's IsMember)."""
    if kind == "host":
        return host_rows(model, account, online)
    if kind == "member":
        return member_rows(model, account)
    return {str(h["id"]): name_rows(model, account, h["id"]) for h in _hosts_of(model, account)}


def refresh_versions(model, online):
    """Raises the version of every list whose content changed since it was last looked at."""
    versions = gateway_state(model)["versions"]
    for account in model.data["accounts"]:
        entry = versions.setdefault(account, {})
        for kind in LISTS:
            digest = hashlib.sha256(json.dumps(_content(model, account, kind, online)).encode()).hexdigest()
            current = entry.get(kind) or {"version": 0, "digest": None}
            if current["digest"] != digest:
                entry[kind] = {"version": current["version"] + 1, "digest": digest}


def version_of(model, account, kind):
    return gateway_state(model)["versions"].get(account, {}).get(kind, {}).get("version", 0)


def run(model, host, call, online):
    """Runs one parsed call for the logged-in host: (retval, out_params, rows, columns) or raises KeyError
    for an unknown procedure."""
    procedure, params = call["procedure"], call["params"]
    account = host["account"]
    if procedure == "sy_ShareTrackingSet":
        gateway_state(model)["reports"].append({"procedure": procedure, "host": host["id"], "rows": params[0]})
        return 0, None, None, 0
    if procedure == "sy_SetHostOSType":
        gateway_state(model)["reports"].append({"procedure": procedure, "host": host["id"], "values": params})
        return 0, None, None, 0
    kind = {"sy_GetHostList": "host", "sy_NetworkNameListFromHost": "name",
            "sy_NetworksMemberList_v2": "member"}[procedure]
    refresh_versions(model, online)
    current = version_of(model, account, kind)
    asked = params[0]
    if asked == current:
        return 0, [str(current)], [], COLUMNS[kind]
    if kind == "host":
        rows = host_rows(model, account, online)
    elif kind == "name":
        rows = name_rows(model, account, host["id"])
    else:
        rows = member_rows(model, account)
    return 0, [str(current)], rows, COLUMNS[kind]
