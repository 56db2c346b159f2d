"""The dimensions the window's table (test_arm_window_dims) walks beyond the
changing requests, on the land and the runs of armwindow_kit:

- every read a clean run sends (`clean_reads`), with `ReadSurprise` on one
  of them: 404, 403 and 500 every time, busy once at its first, second and
  last read;
- the world changed by hand between two steps (`hand_changes`, `HandChange`):
  each resource the step reads or changes deleted, under a ReadOnly or a
  CanNotDelete lock, named in another letter case, or (a subnet) moved to
  another table of its VNet;
- the input edited before the revert (`INPUT_EDITS`);
- the same command twice at once (`SecondRun`): the second started, as a
  child process, while the first is between its checks and its first change;
- a right-shaped value with the wrong meaning in each name key (`NAME_EDITS`).

    import armdims_kit as dims
"""
import contextlib
import fcntl
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import urllib.parse

import pytest
import requests
import requests.adapters
import yaml

import armwindow_kit as kit
from conftest import isolation
from fakes.arm import FakeArm
from fakes.controller import FakeController
from fakes.tls import make_tls

LOCK = pathlib.Path("out") / kit.SUB / "tmp" / ".kt-run.lock"
RECORD = pathlib.Path("out") / kit.SUB / "tmp" / "revert.json"

# ------------------------------------------------------------------ reads


def arm_read_key(request):
    """What makes two ARM reads the same: the method and the path (a Resource
    Graph query by its text too)."""
    low = request.path.lower()
    if request.method == "POST":
        query = (request.body or {}).get("query", "") if isinstance(request.body, dict) else ""
        return ("POST", low, re.sub(r"\s+", " ", query).strip())
    return ("GET", low, "")


def ctrl_read_key(request):
    return ("controller", request.action, tuple(sorted((k, v) for k, v in request.fields if k not in ("CID",))))


def read_label(side, key):
    if side == "controller":
        fields = ",".join("%s=%s" % (k, v) for k, v in key[2] if k != "action")
        return "%s(%s)" % (key[1], fields[:60])
    path = key[1]
    tail = "/".join(path.split("/")[-2:]) if "/providers/" in path else path
    parts = path.split("/")
    if "virtualnetworks" in parts and parts.index("virtualnetworks") + 2 < len(parts):
        tail = parts[parts.index("virtualnetworks") + 1] + "/" + tail  # the VNet of a subnet or a peering
    if "/providers/microsoft.authorization/locks" in path:
        scope = path.split("/providers/microsoft.authorization/locks")[0].split("/")
        tail = "locks@" + "/".join(scope[-2:])
    if key[0] == "POST":
        tail = "graph:" + ("gateways" if "gateway" in key[2].lower() else "hubs" if "hub" in key[2].lower() else "q")
    return "%s %s" % (key[0], tail)


class Reads:
    """The reads of each clean run: `reads[command]` is a list of (side, key,
    label, count) in the order of their first read."""

    def __init__(self):
        self.reads = {}
        self.changes = {}  # command -> the lower-case paths of its changing ARM requests


_cache = {}


@contextlib.contextmanager
def scratch_fakes():
    """Fakes and a working folder of their own, for the runs made at collection."""
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="kt-dims-"))
    tls = make_tls(scratch / "tls")
    folder = scratch / "land"
    folder.mkdir()
    arm, ctrl = FakeArm(tls).start(), FakeController(tls).start()
    try:
        with pytest.MonkeyPatch.context() as mp, isolation(folder, mp), kit.no_pauses(mp):
            for name, value in arm.env.items():
                mp.setenv(name, value)
            yield arm, ctrl, folder, mp
    finally:
        arm.stop()
        ctrl.stop()
        shutil.rmtree(scratch, ignore_errors=True)


def clean_reads():
    """Runs each command of the window once more from its clean start,
    recording every read (the first call only)."""
    if "reads" in _cache:
        return _cache["reads"]
    clean = kit.clean_window()
    out = Reads()
    with scratch_fakes() as (arm, ctrl, folder, mp):
        seen = []
        arm.read_hooks.append(lambda fake, request: seen.append(("arm", arm_read_key(request))))
        ctrl.read_hooks.append(lambda fake, request: seen.append(("controller", ctrl_read_key(request))))
        changed = []
        arm.change_hooks.append(lambda fake, index, request: changed.append(request.path.lower()))
        for command, (_, _, start, _) in kit.COMMANDS.items():
            kit.put_back(clean.lands[start], arm, ctrl, folder)
            del seen[:]
            del changed[:]
            status, printed = kit.run_command(command, arm, ctrl, folder, mp)
            if status != 0:
                raise AssertionError("the clean %s run ended %r:\n%s" % (command, status, printed[-3000:]))
            counts, order = {}, []
            for side, key in seen:
                if (side, key) not in counts:
                    order.append((side, key))
                counts[(side, key)] = counts.get((side, key), 0) + 1
            out.changes[command] = sorted(set(changed))
            out.reads[command] = [(side, key, read_label(side, key), counts[(side, key)]) for side, key in order]
    _cache["reads"] = out
    return out


BUSY = kit.BUSY
FORBIDDEN = kit.FORBIDDEN
READ_KINDS = ("404", "403", "500", "busy-first", "busy-second", "busy-last")
_STATUS = {"404": (404, "ResourceNotFound", "The Resource was not found."),
           "403": (403, "AuthorizationFailed", None),
           "500": (500, "InternalServerError", "An internal server error occurred.")}


class ReadSurprise:
    """One surprise on one read of a clean run (the reads of the same key):
    404/403/500 every time, or busy (409 AnotherOperationInProgress; the
    controller's busy answer) once at its `at`th read (0-based)."""

    def __init__(self, side, key, kind, at=None):
        self.side, self.key, self.kind, self.at = side, key, kind, at
        self.fired = False
        self._seen = 0

    def plant(self, arm, ctrl):
        (arm if self.side == "arm" else ctrl).read_hooks.append(self._hook)

    def lift(self, arm, ctrl):
        for fake in (arm, ctrl):
            if self._hook in fake.read_hooks:
                fake.read_hooks.remove(self._hook)
            fake.forget_scripts()

    def _hook(self, fake, request):
        key = arm_read_key(request) if self.side == "arm" else ctrl_read_key(request)
        if key != self.key:
            return
        index, self._seen = self._seen, self._seen + 1
        if self.kind.startswith("busy") and index != self.at:
            return
        self.fired = True
        if self.side == "arm":
            if self.kind.startswith("busy"):
                fake.fail(request.method, fake.exact(request), 409, "AnotherOperationInProgress", BUSY, times=1)
            else:
                status, code, message = _STATUS[self.kind]
                fake.fail(request.method, fake.exact(request), status, code, message or FORBIDDEN % request.path,
                          times=1)
        elif self.kind.startswith("busy"):
            fake.refuse(request.action, kit.CTRL_BUSY)
        else:
            fake.fail(request.action, int(self.kind))


def read_rows(commands=None):
    """(command, side, key, label, kind, at) for every read of every clean run."""
    rows = []
    for command, reads in clean_reads().reads.items():
        if commands and command not in commands:
            continue
        for side, key, label, count in reads:
            for kind in READ_KINDS:
                at = {"busy-first": 0, "busy-second": 1, "busy-last": count - 1}.get(kind)
                if at is not None and (at >= count or (kind == "busy-last" and count - 1 <= 1)):
                    continue  # the same row as the first or the second
                rows.append((command, side, key, label, kind, at))
    return rows


# ------------------------------------------------------------------ the world changed by hand

# step -> the land it starts from
STEPS = {"switch": "staged", "revert": "switched", "cleanup": "switched"}
HAND_KINDS = ("deleted", "ReadOnly", "CanNotDelete", "case", "moved")


def _arm_rest(arm, method, resource_id, body=None):
    url = "%s%s?api-version=2023-09-01" % (arm.endpoint, urllib.parse.quote(resource_id))
    return requests.request(method, url, json=body, headers={"Authorization": "Bearer " + arm.token()}, timeout=30)


def touched_resources(command):
    """The resource ids (as the land holds them) that a clean run of
    `command` reads or changes, in a fixed order."""
    clean = kit.clean_window()
    land = clean.lands[STEPS[command]]["resources"]
    paths = set()
    for side, key, label, count in clean_reads().reads[command]:
        if side == "arm" and key[0] == "GET":
            paths.add(key[1])
    paths.update(clean_reads().changes[command])
    out = []
    for path in sorted(paths):
        path = path.split("/providers/microsoft.authorization/locks")[0]
        if path in land and path not in out:
            out.append(path)
    return out


def hand_rows(commands=STEPS):
    rows = []
    clean = kit.clean_window()
    for command in commands:
        land = clean.lands[STEPS[command]]["resources"]
        for key in touched_resources(command):
            doc = land[key]
            kind_of = doc["type"].split("/")[-1]
            for kind in HAND_KINDS:
                if kind == "moved" and kind_of != "subnets":
                    continue
                if kind == "moved" and doc["name"] in ("GatewaySubnet", kit.SPOKE_SUBNET):
                    continue
                owner = key.split("/virtualnetworks/")[1].split("/")[0] + "/" if "/subnets/" in key or \
                    "/virtualnetworkpeerings/" in key else ""
                rows.append((command, key, "%s/%s%s" % (kind_of, owner, doc["name"]), kind))
    return rows


class HandChange:
    """One resource changed by hand (in the portal) before a step. `done`
    is false when Azure refuses the change (then the row is moot)."""

    def __init__(self, key, kind):
        self.key, self.kind = key, kind
        self.done = False
        self.name = None  # the name a person sees (the lock's for a lock)
        self.far = None  # a peering's remote VNet (lower case)

    def make(self, arm):
        doc = arm.get(self.key)
        if doc is None:
            return self
        self.name = doc["name"]
        remote = (doc["properties"].get("remoteVirtualNetwork") or {}).get("id")
        self.far = remote.lower() if remote and "/virtualnetworkpeerings/" in self.key else None
        if self.kind == "deleted":
            answer = _arm_rest(arm, "DELETE", doc["id"])
            self.done = answer.status_code in (200, 202, 204) and arm.get(self.key) is None
        elif self.kind in ("ReadOnly", "CanNotDelete"):
            self.name = "hand-" + self.kind.lower()
            arm.add_lock(doc["id"], self.name, level=self.kind)
            self.done = True
        elif self.kind == "case":
            with arm._lock:
                stored = arm.resources[self.key]
                renamed = stored["name"].swapcase() if stored["name"].lower() != stored["name"] else \
                    stored["name"].upper()
                stored["name"] = renamed
                stored["id"] = stored["id"][: -len(renamed)] + renamed
            self.name = renamed
            self.done = True
        elif self.kind == "moved":
            current = ((doc["properties"].get("routeTable") or {}).get("id") or "").lower()
            vnet = self.key.split("/subnets/")[0]
            tables = []
            for sibling in arm.subnets_of(vnet):
                table = ((sibling["properties"].get("routeTable") or {}).get("id") or "")
                if table and table.lower() != current and table.lower() not in [t.lower() for t in tables]:
                    tables.append(table)
            if tables:
                arm.associate(doc["id"], tables[0])
                self.done = True
        return self


# ------------------------------------------------------------------ the input edited before the revert


def _vnets(data):
    return data["account_info"][0]["vnets"]


def _without(name):
    def edit(data):
        _vnets(data)[:] = [v for v in _vnets(data) if v["vnet_name"] != name]
    return edit


def _no_account(data):
    data["account_info"] = []


def _reversed(data):
    _vnets(data).reverse()


INPUT_EDITS = [("without-" + name, _without(name)) for name in kit.VNETS] + [
    ("without-the-account", _no_account), ("vnets-reversed", _reversed)]


def edit_input(folder, edit):
    path = folder / "window.yaml"
    data = yaml.safe_load(path.read_text())
    edit(data)
    path.write_text(yaml.safe_dump(data, sort_keys=False))


# ------------------------------------------------------------------ name keys


def _vnet_key(key, value):
    def edit(data):
        _vnets(data)[0][key] = value(_vnets(data)[0][key])
    return edit


def _section_key(section, key, value):
    def edit(data):
        data[section][key] = value(data[section][key])
    return edit


def _peer(value):
    def edit(data):
        peers = data["cutover"]["transit_peerings"]
        ((transit, peer),) = list(peers.items())
        peers[transit] = value(peer)
    return edit


def _vwan(key, value):
    def edit(data):
        data["account_info"][0]["vwan"][key] = value(data["account_info"][0]["vwan"][key])
    return edit


def _missing(text):
    return text + "-nowhere"


def _upper(text):
    return text.upper()


# (id, the edit of window.yaml, the wrong value as the operator would search for it in the last line)
NAME_EDITS = []
for _meaning, _value in (("names-nothing", _missing), ("other-case", _upper)):
    NAME_EDITS += [
        ("vnet_name-" + _meaning, _vnet_key("vnet_name", _value), _value("plain")),
        ("spoke_gw_name-" + _meaning, _vnet_key("spoke_gw_name", _value), _value("gw-plain")),
        ("transit_gw_name-" + _meaning, _vnet_key("transit_gw_name", _value), _value(kit.TRANSIT)),
        ("default_route_table-" + _meaning, _section_key("forerun", "default_route_table", _value),
         _value("rt-default")),
        ("transit_peerings-" + _meaning, _peer(_value), _value("transit-west")),
        ("vhub-" + _meaning, _vwan("vhub", _value), _value("hub-east")),
        ("vwan_resource_group-" + _meaning, _vwan("resource_group", _value), _value("rg-hub")),
    ]


# ------------------------------------------------------------------ two runs at once

LAUNCH = ("import sys, importlib; sys.argv[0] = %r; importlib.import_module(%r).main()")


class SecondRun:
    """Starts the same command again, as a child process in the same folder,
    as the first run (this process) sends its first change, and waits for it;
    `status`, `printed` and `changes` (the changing requests the fakes
    received while it ran) tell what it did."""

    def __init__(self, command, arm, ctrl, folder):
        self.command, self.arm, self.ctrl, self.folder = command, arm, ctrl, folder
        self.status = self.printed = None
        self.changes = None

    def plant(self, monkeypatch):
        send = requests.adapters.HTTPAdapter.send
        second = self

        def first_change_waits(adapter, request, *args, **kwargs):
            if second.status is None and second._is_change(request):
                second.run()
            return send(adapter, request, *args, **kwargs)

        monkeypatch.setattr(requests.adapters.HTTPAdapter, "send", first_change_waits)

    def _is_change(self, request):
        url = urllib.parse.urlsplit(request.url)
        if url.port == urllib.parse.urlsplit(self.arm.endpoint).port:
            low = url.path.lower()
            if request.method in ("PUT", "PATCH", "DELETE"):
                return True
            return request.method == "POST" and not low.endswith(("/resources", "/token"))
        body = request.body or ""
        if isinstance(body, bytes):
            body = body.decode("utf-8", "replace")
        action = dict(urllib.parse.parse_qsl(body)).get("action") or dict(
            urllib.parse.parse_qsl(url.query)).get("action")
        return bool(action) and action != "login" and not action.startswith(("list_", "get_"))

    def run(self):
        name, _, extra = self.command.partition(" ")
        module, options, _, _ = kit.COMMANDS[name]
        argv = list(options) + (extra.split() if extra else [])
        before = (len(self.arm.changes()), len(self.ctrl.changes()))
        done = subprocess.run([sys.executable, "-c", LAUNCH % (name + ".py", module)] + argv, cwd=str(self.folder),
                              env=dict(os.environ), input=self.ctrl.password + "\n", capture_output=True, text=True,
                              timeout=300)
        self.status, self.printed = done.returncode, done.stdout + done.stderr
        self.changes = [r.path for r in self.arm.changes()[before[0]:]] + [
            r.action for r in self.ctrl.changes()[before[1]:]]


# The commands that take their lock in the working folder, not the account's tmp folder.
FOLDER_LOCKS = ("stage", "qvl_widen")


def lock_path(folder, command):
    """Where `command` takes its lock: the account's tmp folder; the stage (the
    folder of its record of requests) and the product-CIDR command the working
    folder."""
    return folder / (LOCK if command.partition(" ")[0] not in FOLDER_LOCKS else ".kt-run.lock")


def plant_lock(path, live, command="kt-arm-cutover", pid=None):
    """A lock file at `path`: held (flock) by this process as a live run, or
    left by a run that is gone. Returns the open file of a live one (close it
    to let go)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    holder = {"command": command, "pid": pid or (os.getpid() if live else 4194300), "host": socket.gethostname(),
              "start": "2026-12-18T08:00:00Z"}
    if not live:
        path.write_text(json.dumps(holder))
        return None
    f = open(path, "a+")
    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    f.seek(0)
    f.truncate()
    f.write(json.dumps(holder))
    f.flush()
    return f
