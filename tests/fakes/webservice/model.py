"""The fake service's state: accounts, hosts, shares, transactions and stored bodies.

Everything here is plain JSON data (dicts with string keys) so that `state` can hand it out as is.
It is kept in <state>/state.json (a snapshot) and <state>/journal.jsonl (what changed since, one line
per save), so a save costs what the request changed, not what the service holds. Stored bodies are
files <state>/bodies/<transaction id>.bin, written elsewhere and committed here by rename.

A transaction changes only through the methods below, which note it for the next save. Whatever
else the service holds is small (accounts, hosts, shares, counters) and is saved whole when it
changed, except the report lists, which only grow and are saved by their new items.

Threads: the model has no lock of its own; the server's one condition lock is held around every
call into it (see server.py).
"""

import bisect
import hashlib
import json
import os
import secrets

U64 = 1 << 64
I64_MAX = (1 << 63) - 1

# Client ids the client reserves for itself (its storage peer and the latest-id marker), plus 0.
RESERVED_VIRTUAL_CLIENT_IDS = frozenset({0, U64 - 1, U64 - 3})

ID_KINDS = ("host", "network", "transaction", "virtual_client", "guest", "file")

# Status codes and texts the fake answers with. The 100x codes below 1027 that are not the
# client's own are this fake's choice for account failures.
STATUS_TEXTS = {
    1: "Unexpected error",
    2: "Host attempted to access a resource on a network it is currently not part of",
    101: "The requested item cannot be located in the WS database",
    300: "Invalid parameter passed to the service",
    301: "Access to the requested transaction is not allowed for host",
    302: "The file being uploaded does not match the one specified by the transaction",
    303: "The file had been already uploaded for the given transaction NO retry needed!",
    1001: "Host authentication failed",
    1005: "Wrong e-mail address or password",
    1006: "An account with this e-mail address already exists",
    1027: "Cloud quota exceeded",
    1058: "Unknown transaction",
    1061: "The account password is missing or wrong",
    1062: "The account password was wrong too many times",
}


class Refusal(Exception):
    """A service refusal: answered as HTTP 400 with the envelope {"StatusCode", "Data"}."""

    def __init__(self, code, text=None):
        super().__init__(code)
        self.code = code
        self.text = text if text is not None else STATUS_TEXTS.get(code, "Unknown error")


def _defaults():
    return {
        "quota": 10 * 1024 ** 3,
        "network_db_id": 1,
        "shard_db_id": 1,
        "invitation_slots": 5,
        "download_batch": 1000,
        "wrong_password_limit": 3,
    }


def empty_state():
    return {
        "version": 1,
        "next_ids": {kind: 1 for kind in ID_KINDS},
        "defaults": _defaults(),
        "accounts": {},
        "beta_invites": [],
        "hosts": {},
        "shares": {},
        "transactions": [],
        "reports": [],
    }


# Lists that only ever grow at their end: a save carries their new items, not the whole list.
APPENDED_LISTS = (("reports",), ("gateway", "reports"))

# A journal longer than this and than the snapshot is folded into a new snapshot: a save's cost
# stays bounded on average, whatever the service holds.
JOURNAL_FLOOR_BYTES = 1 << 20


def path_key(path):
    """Paths are compared without regard to case, as on the users' Windows computers."""
    return path.casefold()


class Model:
    def __init__(self, state_dir, persist=True):
        self.state_dir = state_dir
        self.persist = persist
        self.bodies_dir = os.path.join(state_dir, "bodies")
        self.tmp_dir = os.path.join(state_dir, "tmp")
        os.makedirs(self.bodies_dir, exist_ok=True)
        os.makedirs(self.tmp_dir, exist_ok=True)
        self.data = empty_state()
        # The journal: its generation (the snapshot names the one it goes with), the open file, its
        # length and the snapshot's; what was saved last, to tell what a save has to write.
        self.generation = 0
        self.journal = None
        self.journal_bytes = 0
        self.snapshot_bytes = 0
        # Every byte written to the state files since the start: what saving has cost so far.
        self.saved_bytes = 0
        self.changed_tx = set()
        self.saved_parts = {}
        self.saved_lengths = {}
        self._reindex()
        self._load()
        self._compact()
        # (share id, host id) of each transaction the storage came to hold in full since the gateway last
        # took them (take_stored); not saved. None: nobody takes them (no gateway), so none is kept.
        self.stored_events = None
        # (action, share snapshot, acting host id, host ids to tell) of each membership or setting change
        # made through the web service since the gateway last took them (take_commands); not saved. None:
        # nobody takes them (no gateway).
        self.command_events = None

    # --- persistence -------------------------------------------------------------------------

    def _state_file(self):
        return os.path.join(self.state_dir, "state.json")

    def _journal_file(self):
        return os.path.join(self.state_dir, "journal.jsonl")

    def _load(self):
        try:
            with open(self._state_file(), encoding="utf-8") as f:
                data = json.load(f)
        except FileNotFoundError:
            return
        if not isinstance(data, dict) or data.get("version") != 1:
            return
        generation = data.pop("journal", None)
        if isinstance(generation, int):
            self.generation = generation
        base = empty_state()
        base.update(data)
        base["defaults"] = {**_defaults(), **base.get("defaults", {})}
        self.data = base
        if generation is not None:
            self._replay(generation)
        self._reindex()

    def _replay(self, generation):
        """Applies the journal's saves when it goes with the snapshot; a torn last line (the process
        killed while writing it) is a save that never happened."""
        try:
            with open(self._journal_file(), "rb") as f:
                lines = f.read().split(b"\n")
        except FileNotFoundError:
            return
        entries = []
        for line in lines[:-1]:  # the part after the last newline is never a whole save
            try:
                entries.append(json.loads(line))
            except ValueError:
                break
        if not entries or entries[0] != {"journal": generation}:
            return  # left from before the snapshot was written: the snapshot holds it all
        for entry in entries[1:]:
            self._apply(entry)

    def _apply(self, entry):
        d = self.data
        for key, value in entry.get("set", {}).items():
            if key == "gateway" and "reports" in d.get("gateway", {}):
                value["reports"] = d["gateway"]["reports"]
            d[key] = value
        for at, tx in entry.get("tx", []):
            transactions = d["transactions"]
            if at < len(transactions):
                transactions[at] = tx
            elif at == len(transactions):
                transactions.append(tx)
            else:
                raise ValueError("the journal skips transaction %d" % at)
        for name, start, items in entry.get("lists", []):
            target = self._appended_list(name.split("."), create=True)
            del target[start:]
            target.extend(items)

    def _appended_list(self, path, create=False):
        node = self.data
        for key in path[:-1]:
            if key not in node and not create:
                return None
            node = node.setdefault(key, {})
        return node.setdefault(path[-1], []) if create else node.get(path[-1])

    def _parts(self):
        """Each top-level part but the transactions and the appended lists, as JSON text."""
        parts = {}
        for key, value in self.data.items():
            if key in ("transactions", "reports"):
                continue
            if key == "gateway" and isinstance(value, dict):
                value = {k: v for k, v in value.items() if k != "reports"}
            parts[key] = json.dumps(value, separators=(",", ":"))
        return parts

    def _reindex(self):
        self.tx_index = {tx["id"]: tx for tx in self.data["transactions"]}
        # Writes still waiting for their upload, by (host, share, path key); stored body bytes by share.
        self.pending = {}
        self.stored = {}
        # The newest stored write or folder change of each (share, path key): an announce looks it up
        # instead of walking every transaction (a first sync of many files made that quadratic).
        self.newest_stored = {}
        # The highest DB version held in full of each (host, share): what GetLatestTransactionIdV3 answers.
        self.accepted = {}
        self.position = {}
        # The transactions' ids in list order; while they rise, a download queue starts by bisection.
        self.ids = []
        self.ids_rise = True
        for at, tx in enumerate(self.data["transactions"]):
            self.position[tx["id"]] = at
            self._note_id(tx)
            self._note_newest(tx)
            if tx["state"] == "pending":
                self.pending.setdefault(self._pending_key(tx), []).append(tx)
            elif tx["state"] == "uploaded" and "same_as" not in tx["body"]:
                self.stored[tx["share"]] = self.stored.get(tx["share"], 0) + tx["body"]["size"]

    def _note_id(self, tx):
        if self.ids and tx["id"] <= self.ids[-1]:
            self.ids_rise = False
        self.ids.append(tx["id"])

    def _note_newest(self, tx):
        # Stored transactions never change state again; the newest is the latest in the list.
        if tx["state"] not in ("complete", "uploaded"):
            return
        held = (tx["host"], tx["share"])
        self.accepted[held] = max(self.accepted.get(held, 0), tx["db_version"])
        key = (tx["share"], path_key(tx["file"]["FullPath"]))
        known = self.newest_stored.get(key)
        if known is None or self.position[known["id"]] < self.position[tx["id"]]:
            self.newest_stored[key] = tx

    def _changed(self, tx):
        self.changed_tx.add(self.position[tx["id"]])

    @staticmethod
    def _pending_key(tx):
        return tx["host"], tx["share"], path_key(tx["file"]["FullPath"])

    def _unpend(self, tx):
        waiting = self.pending.get(self._pending_key(tx), [])
        if tx in waiting:
            waiting.remove(tx)

    def save(self):
        """Appends what changed since the last save to the journal as one line: a kill of the process
        loses at most that line, never half of it."""
        if not self.persist:
            return
        parts = self._parts()
        if not set(self.saved_parts) <= set(parts):
            return self._compact()  # a part went away: start again from a snapshot
        pieces = []
        changed = ["%s:%s" % (json.dumps(k), text) for k, text in parts.items() if self.saved_parts.get(k) != text]
        if changed:
            pieces.append('"set":{%s}' % ",".join(changed))
        if self.changed_tx:
            transactions = self.data["transactions"]
            pieces.append('"tx":' + _json([[at, transactions[at]] for at in sorted(self.changed_tx)]))
        lists = []
        for path in APPENDED_LISTS:
            name = ".".join(path)
            items = self._appended_list(path) or []
            saved = self.saved_lengths.get(name, 0)
            if len(items) < saved:
                return self._compact()  # a list emptied: start again from a snapshot
            if len(items) > saved:
                lists.append([name, saved, items[saved:]])
        if lists:
            pieces.append('"lists":' + _json(lists))
        if not pieces:
            return
        line = "{%s}\n" % ",".join(pieces)
        self.journal.write(line)
        self.journal.flush()
        self.journal_bytes += len(line)
        self.saved_bytes += len(line)
        self._mark_saved(parts)
        if self.journal_bytes > max(JOURNAL_FLOOR_BYTES, self.snapshot_bytes):
            self._compact()

    def _mark_saved(self, parts):
        self.saved_parts = parts
        self.changed_tx.clear()
        for path in APPENDED_LISTS:
            self.saved_lengths[".".join(path)] = len(self._appended_list(path) or [])

    def _compact(self):
        """Writes the whole state as a new snapshot and starts an empty journal of a new generation.
        Each file is replaced through a temp file; a kill between the two leaves a journal of the old
        generation, which the snapshot already holds."""
        if not self.persist:
            return
        if self.journal is not None:
            self.journal.close()
            self.journal = None
        self.generation += 1
        text = _json(dict(self.data, journal=self.generation))
        _write_replacing(self._state_file(), text)
        header = json.dumps({"journal": self.generation}) + "\n"
        _write_replacing(self._journal_file(), header)
        self.journal = open(self._journal_file(), "a", encoding="utf-8")
        self.snapshot_bytes = len(text)
        self.journal_bytes = len(header)
        self.saved_bytes += len(text) + len(header)
        self._mark_saved(self._parts())

    def close(self):
        """Closes the journal; the model saves nothing more."""
        if self.journal is not None:
            self.journal.close()
        self.journal = None
        self.persist = False

    def reset(self):
        self.data = empty_state()
        self._reindex()
        if self.stored_events is not None:
            self.stored_events = []
        if self.command_events is not None:
            self.command_events = []
        for folder in (self.bodies_dir, self.tmp_dir):
            for name in os.listdir(folder):
                os.unlink(os.path.join(folder, name))
        self._compact()

    def body_path(self, tx_id):
        return os.path.join(self.bodies_dir, "%d.bin" % tx_id)

    @staticmethod
    def body_id(tx):
        """The transaction whose stored file holds tx's body (an equal write shares its original's)."""
        return tx["body"].get("same_as", tx["id"])

    # --- seeding -----------------------------------------------------------------------------

    def seed(self, msg):
        """Adds what msg names. Raises ValueError with a reason on a malformed seed."""
        d = self.data
        for kind, value in (msg.get("id_bases") or {}).items():
            if kind not in ID_KINDS:
                raise ValueError("unknown id kind %r" % kind)
            _check_int(value, 0, U64 - 1, "id base " + kind)
            d["next_ids"][kind] = value
        for key, value in (msg.get("defaults") or {}).items():
            if key not in d["defaults"]:
                raise ValueError("unknown default %r" % key)
            _check_int(value, 0, U64 - 1, key)
            d["defaults"][key] = value
        for acc in msg.get("accounts") or []:
            email = _need_str(acc, "email")
            d["accounts"][email.lower()] = {
                "email": email,
                "password": _need_str(acc, "password"),
                "quota": acc.get("quota", d["defaults"]["quota"]),
                "wrong_passwords": 0,
            }
        for email, quota in (msg.get("quotas") or {}).items():
            _check_int(quota, 0, U64 - 1, "quota")
            self.account(email, required=True)["quota"] = quota
        for email in msg.get("beta_invites") or []:
            d["beta_invites"].append(_need_str({"e": email}, "e").lower())
        for host in msg.get("hosts") or []:
            host_id = host.get("id")
            _check_int(host_id, 1, I64_MAX, "host id")
            self.account(_need_str(host, "account"), required=True)
            d["hosts"][str(host_id)] = {
                "id": host_id,
                "auth_code": _need_str(host, "auth_code"),
                "account": host["account"].lower(),
                "computer_id": host.get("computer_id", ""),
                "host_name": host.get("host_name", ""),
            }
        for share in msg.get("shares") or []:
            self._seed_share(share)
        self.save()

    def _seed_share(self, share):
        share_id = share.get("id")
        _check_int(share_id, 1, U64 - 1, "share id")
        owner = self.account(_need_str(share, "owner"), required=True)["email"].lower()
        guests = [self.account(g, required=True)["email"].lower() for g in share.get("guests", [])]
        record = self.new_share(share_id, owner, share.get("name", "share %d" % share_id),
                                bool(share.get("is_cloud", True)))
        for key, low, high in (("network_db_id", 0, 255), ("shard_db_id", 0, 65535)):
            if key in share:
                _check_int(share[key], low, high, key)
                record[key] = share[key]
        record["guests"] = guests
        record["high_security"] = bool(share.get("high_security", False))
        if "data_key" in share:
            record["data_key"] = _need_str(share, "data_key")
        record["invitations"] = list(share.get("invitations", []))
        record["links"] = list(share.get("links", []))

    # --- look-ups ----------------------------------------------------------------------------

    def account(self, email, required=False):
        acc = self.data["accounts"].get(email.lower()) if isinstance(email, str) else None
        if acc is None and required:
            raise ValueError("unknown account %r" % email)
        return acc

    def host_by_credentials(self, client_id, auth_code):
        host = self.data["hosts"].get(str(client_id))
        if host is None or auth_code is None or not secrets.compare_digest(
                host["auth_code"].encode(), auth_code.encode()):
            return None
        return host

    def share(self, share_id):
        return self.data["shares"].get(str(share_id))

    def share_of_account(self, share_id, account):
        """The share when the account owns it or is its guest; else refusal 2."""
        share = self.share(share_id)
        if share is None or (share["owner"] != account and account not in share["guests"]):
            raise Refusal(2)
        return share

    @staticmethod
    def network_info(share):
        return {"NetworkDBId": share["network_db_id"], "NetworkId": share["id"],
                "ShardDBId": share["shard_db_id"]}

    # --- ids ---------------------------------------------------------------------------------

    def next_id(self, kind):
        ids = self.data["next_ids"]
        while True:
            value = ids[kind]
            ids[kind] = (value + 1) % U64
            if kind == "virtual_client":
                if value not in RESERVED_VIRTUAL_CLIENT_IDS:
                    return value
            elif kind == "host":
                if 0 < value <= I64_MAX:
                    return value
                ids[kind] = 1
            elif value != 0 and (kind != "network" or self.share(value) is None):
                return value

    def new_share(self, share_id, owner, name, is_cloud):
        d = self.data["defaults"]
        record = {
            "id": share_id, "owner": owner, "name": name, "is_cloud": is_cloud,
            "network_db_id": d["network_db_id"], "shard_db_id": d["shard_db_id"],
            "guests": [], "high_security": False, "data_key": secrets.token_hex(32).upper(),
            "joined": {}, "invitations": [], "links": [],
        }
        self.data["shares"][str(share_id)] = record
        return record

    def virtual_client(self, share, host_id):
        joined = share["joined"]
        if str(host_id) not in joined:
            joined[str(host_id)] = self.next_id("virtual_client")
        return joined[str(host_id)]

    # --- transactions ------------------------------------------------------------------------

    def record_transaction(self, host_id, share, sent):
        """Stores one sent transaction and gives it a service id.

        A file WRITE waits for its upload; folders and deletions need none. A new transaction of a
        host for a path supersedes that host's earlier ones still waiting for their upload, so an
        upload the client will never make cannot block the other hosts' download queues.
        """
        needs_upload = sent["operation"] == 1 and sent["file"]["IsFile"]
        key = (host_id, share["id"], path_key(sent["file"]["FullPath"]))
        for tx in self.pending.pop(key, []):
            tx["state"] = "superseded"
            self._changed(tx)
        held = self.equal_held_write(share["id"], sent) if needs_upload else None
        tx = {
            "id": self.next_id("transaction"),
            "host": host_id,
            "share": share["id"],
            "db_version": sent["db_version"],
            "operation": sent["operation"],
            "version_vector": sent["version_vector"],
            "file": sent["file"],
            "state": "pending" if needs_upload else "complete",
            "body": None,
        }
        if held is not None:
            # The storage already holds these very bytes for the path: nothing to upload again.
            tx["state"] = "uploaded"
            tx["body"] = {"size": held["body"]["size"], "sha256": held["body"]["sha256"],
                          "same_as": self.body_id(held)}
        self.data["transactions"].append(tx)
        self.tx_index[tx["id"]] = tx
        self.position[tx["id"]] = len(self.data["transactions"]) - 1
        self._note_id(tx)
        self._note_newest(tx)
        self._changed(tx)
        if tx["state"] == "pending":
            self.pending[key] = [tx]
        else:
            self._note_stored(share["id"], host_id)
        return tx

    def equal_held_write(self, share_id, sent):
        """The uploaded write the storage holds as the path's newest content when the sent write has
        the same version vector and content hash; else None."""
        newest = self.newest_stored.get((share_id, path_key(sent["file"]["FullPath"])))
        if (newest is None or newest["state"] != "uploaded"
                or newest["file"]["ContentHash"].upper() != sent["file"]["ContentHash"].upper()
                or _vector(newest["version_vector"]) != _vector(sent["version_vector"])):
            return None
        return newest

    def transaction_ws(self, tx):
        vv = [{"ClientId": c, "Version": v} for c, v in tx["version_vector"]]
        return {
            "DBVersion": tx["db_version"],
            "File": dict(tx["file"]),
            "Network": self.network_info(self.share(tx["share"]) or _gone_share(tx["share"])),
            "Operation": tx["operation"],
            "StatusCode": 0,
            "TransactionId": tx["id"],
            "VersionVector": vv or None,
        }

    def latest_accepted(self, host_id, share_id):
        """The highest DB version of the host's transactions the service holds in full."""
        return self.accepted.get((host_id, share_id), 0)

    def download_queue(self, host_id, share_id, point):
        """Other hosts' transactions after point, in id order, up to the first missing upload."""
        queue, last = [], point
        limit = self.data["defaults"]["download_batch"]
        transactions = self.data["transactions"]
        start = bisect.bisect_right(self.ids, point) if self.ids_rise else 0
        for tx in transactions[start:] if start else transactions:
            if tx["id"] <= point or tx["share"] != share_id or tx["state"] == "superseded":
                continue
            if tx["host"] == host_id:
                continue
            if tx["state"] == "pending" or len(queue) >= limit:
                break
            queue.append(tx)
            last = tx["id"]
        return queue, last

    def usage(self, account):
        """(bytes of current versions, bytes of older versions) stored for the account's shares."""
        newest = {}
        owned = {s["id"] for s in self.data["shares"].values() if s["owner"] == account}
        for tx in self.data["transactions"]:
            if tx["share"] in owned and tx["state"] in ("uploaded", "complete"):
                newest[(tx["share"], path_key(tx["file"]["FullPath"]))] = tx
        # Each stored file counts once, even when equal writes share it.
        current_ids = {self.body_id(tx) for tx in newest.values() if tx["state"] == "uploaded"}
        sizes = {}
        for tx in self.data["transactions"]:
            if tx["share"] in owned and tx["state"] == "uploaded":
                sizes[self.body_id(tx)] = tx["body"]["size"]
        current = sum(size for body, size in sizes.items() if body in current_ids)
        return current, sum(sizes.values()) - current

    def damage_body(self, tx_id, from_end):
        """Flips the lowest bit of the stored body's byte `from_end` bytes before its end."""
        tx = self.tx_index.get(tx_id)
        path = self.body_path(self.body_id(tx) if tx and tx["body"] else tx_id)
        if not os.path.isfile(path):
            raise ValueError("transaction %d has no stored body" % tx_id)
        size = os.path.getsize(path)
        if not 1 <= from_end <= size:
            raise ValueError("the body has %d bytes" % size)
        with open(path, "r+b") as f:
            f.seek(size - from_end)
            byte = f.read(1)[0]
            f.seek(size - from_end)
            f.write(bytes([byte ^ 1]))

    def drop_transaction(self, tx_id):
        """Forgets a transaction still waiting for its upload, as a newer one of its path would."""
        tx = self.tx_index.get(tx_id)
        if tx is None or tx["state"] != "pending":
            raise ValueError("transaction %d is not waiting for its upload" % tx_id)
        tx["state"] = "superseded"
        self._unpend(tx)
        self._changed(tx)

    def commit_body(self, tx, tmp_path, size, digest):
        os.replace(tmp_path, self.body_path(tx["id"]))
        tx["state"] = "uploaded"
        tx["body"] = {"size": size, "sha256": digest}
        self._unpend(tx)
        self._note_newest(tx)
        self._changed(tx)
        self.stored[tx["share"]] = self.stored.get(tx["share"], 0) + size
        self._note_stored(tx["share"], tx["host"])

    def _note_stored(self, share_id, host_id):
        if self.stored_events is not None:
            self.stored_events.append((share_id, host_id))

    def take_stored(self):
        """The distinct (share id, host id) pairs stored since the last call, in the order they came."""
        events, self.stored_events = self.stored_events or [], []
        return list(dict.fromkeys(events))

    def note_command(self, action, share, host_id, members=None):
        """A share change the gateway passes on as a database command: to the hosts in members (default:
        every host that joined the share) but the acting one. The share is copied as it is now, so a
        deleted share can still be named."""
        if self.command_events is None:
            return
        joined = share["joined"] if members is None else members
        tell = [int(h) for h in joined if int(h) != host_id]
        self.command_events.append((action, {"id": share["id"], "is_cloud": share["is_cloud"]}, host_id, tell))

    def take_commands(self):
        """The share changes noted since the last call, in the order they came."""
        events, self.command_events = self.command_events or [], []
        return events

    def stored_bytes(self, account):
        """Bytes of every stored body of the shares the account owns (what usage() adds up)."""
        return sum(self.stored.get(s["id"], 0) for s in self.data["shares"].values() if s["owner"] == account)


def _json(value):
    return json.dumps(value, separators=(",", ":"))


def _write_replacing(path, text):
    # Replaced through a temp file, so a crash never leaves half a file behind.
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def _vector(pairs):
    return {int(c): v for c, v in pairs}


def _gone_share(share_id):
    return {"id": share_id, "network_db_id": 0, "shard_db_id": 0}


def _check_int(value, low, high, what):
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise ValueError("%s must be an integer in [%d, %d]" % (what, low, high))


def _need_str(obj, key):
    value = obj.get(key) if isinstance(obj, dict) else None
    if not isinstance(value, str) or not value:
        raise ValueError("%r must be a non-empty string" % key)
    return value


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            h.update(block)
    return h.hexdigest()
