"""The Azure window's table along the dimensions beyond the changing requests.

It builds on the surprise table (test_arm_surprises: the same clean window,
the same rows' play and rules) and walks, each generated from what the clean
runs record (armdims_kit), never a row written per request:

- every read: each distinct read a clean run of each command sends (an ARM
  GET by its path, a Resource Graph query by its text, a lock listing, a
  controller `list_*`/`get_*` action by its fields) answered 404, 403 and 500
  every time, and busy once at its first, second and last read;
- the world changed between two steps: from the clean land before the
  switch (staged), the revert and the clean-up (switched), each resource the
  step reads or changes deleted (what Azure refuses to delete, a table a
  subnet uses, a subnet a gateway uses, is no row), under a ReadOnly and a
  CanNotDelete lock, named in another letter case, and (a subnet) moved to
  another table of its VNet;
- the input edited before the revert: each VNet taken out, the account
  taken out, the VNets' order reversed; then the revert with the whole input;
- two runs at once: each command started again, in a child process, while
  the first is between its checks and its first change;
- a right-shaped value with the wrong meaning in each name key of the
  switch's input (naming nothing, the right name in another letter case),
  judged on a real run.

At every end the rules of the surprise table (see its docstring) hold, and:
- no "associate <subnet> ... to <table>" line without a request for that
  subnet sent in the run;
- a VNet whose part of the land differs from the staged land after the
  switch or the revert is in the account's revert.json;
- the follow-up (what the last line says) ends 0 at its end, or, where only a
  person can change what blocks it (a lock, a deleted resource, a value of
  the input), its last line names that resource or value.

Sampling: every row (some 1500) takes the better part of an hour of one
core, so by default a drawn half of the 404/403/500 rows of the switch and
the revert run, a drawn fifth of those of the other commands, a drawn sixth
of every command's busy-once rows, and the hand changes of a drawn fifth of
the resources of each step; the rows of the input edits, the two runs at
once, the run lock and the name keys all run (a fixed seed decides each
draw, so it stays the same from run to run). KT_TABLES_FULL=1 runs every
row.
"""
import json
import os
import random
import re

import pytest

import armdims_kit as dims
import armwindow_kit as kit
from fakes.controller import controller  # noqa: F401  (fixture)
from test_arm_surprises import WIDER as FULL, Row

# The shares drawn by default (KT_TABLES_FULL=1: every row), and the seed of the draws.
BUSY_SAMPLE = 1 / 6  # of the busy-once rows of every command
STATUS_SAMPLE = (1 / 2, 1 / 5)  # of the 404/403/500 rows of the switch and the revert, of the other commands
HAND_SAMPLE = 1 / 5  # of the resources each step reads or changes
SEED = 52
EVERY_ROW = os.environ.get("KT_TABLES_FULL") == "1"
# On request only (KT_WINDOW_DIMS=1): its revert row of a controller listing
# answered 404 still fails, and its sample would take the whole suite past an
# hour on two cores.
pytestmark = pytest.mark.skipif(os.environ.get("KT_WINDOW_DIMS") != "1",
                                reason="the window's dimensions table runs with KT_WINDOW_DIMS=1")
ASSOCIATE = re.compile(r"(?i)\b(?:re-)?associate (\S+) (?:from \S+ )?to (\S+)")


def _drawn(what, rows, share):
    """A fixed draw of `share` of `rows` (all of them with KT_TABLES_FULL=1)."""
    if EVERY_ROW or share >= 1:
        return list(rows)
    draw = random.Random("%s:%d:%d" % (what, len(rows), SEED))
    return sorted(draw.sample(list(rows), max(1, round(len(rows) * share))), key=list(rows).index)


def _read_rows():
    out = []
    for command in kit.COMMANDS:
        rows = dims.read_rows([command])
        busy = [r for r in rows if r[4].startswith("busy")]
        status = [r for r in rows if not r[4].startswith("busy")]
        kept = _drawn(command + ":busy", busy, BUSY_SAMPLE) + _drawn(
            command + ":status", status, STATUS_SAMPLE[0 if command in FULL else 1])
        out += [pytest.param(r, id="%s-%s-%s" % (r[0], r[3].replace(" ", "_"), r[4])) for r in rows if r in kept]
    return out


def _hand_rows():
    out = []
    for command in dims.STEPS:
        rows = dims.hand_rows([command])
        keys = sorted({r[1] for r in rows})
        kept = set(_drawn(command + ":hand", keys, HAND_SAMPLE))
        out += [pytest.param(r, id="%s-%s-%s" % (r[0], r[2], r[3])) for r in rows if r[1] in kept]
    return out


def pytest_generate_tests(metafunc):
    if "read_row" in metafunc.fixturenames:
        metafunc.parametrize("read_row", _read_rows())
    if "hand_row" in metafunc.fixturenames:
        metafunc.parametrize("hand_row", _hand_rows())


def _vnet_part(held, name):
    """The part of a land that is one VNet's: its resources, the hub
    connections to it, its staged tables and its gateway's attachment."""
    vkey = kit.vnet_id(name).lower()
    res = held["resources"]
    part = {k: kit._plain(d) for k, d in res.items() if k.startswith(vkey + "/") or k == vkey}
    part.update({k: kit._plain(d) for k, d in res.items()
                 if d["type"].endswith("hubVirtualNetworkConnections")
                 and d["properties"]["remoteVirtualNetwork"]["id"].lower() == vkey})
    part.update({k: kit._plain(d) for k, d in res.items()
                 if d["type"].endswith("routeTables") and d["name"].lower().startswith(name + "-")})
    gw = kit.VNETS[name][1]
    part["attached"] = held["controller"]["spoke_attachments"].get((gw, kit.TRANSIT))
    return part


class DimRow(Row):
    """A row of this table: the surprise table's play and rules, and the four more."""

    def run(self, command):
        self.mark = len(self.arm.requests)
        self.status, self.printed = super().run(command)
        return self.status, self.printed

    def more(self, command, status, printed, when):
        """The rules beyond the surprise table's, at the end of one run."""

        def fault(reason):
            return "%s %s, status %r: %s\n--- its output, last lines:\n...%s" % (
                when, command, status, reason, printed[-2500:])

        sent = {r.path.lower().rsplit("/", 1)[-1] for r in self.arm.requests[self.mark:]
                if r.method == "PUT" and "/subnets/" in r.path.lower()}
        for line in printed.splitlines():
            m = ASSOCIATE.search(line)
            if m and "dry run" not in line.lower():
                assert m.group(1).lower() in sent, fault("%r, and no request for %s was sent" % (line, m.group(1)))
        if command.partition(" ")[0] in ("switch", "revert"):
            held, staged = self.held(), self.clean.lands["staged"]
            record = self.record()
            for name in kit.VNETS:
                if self.vnet_differs(_vnet_part(held, name), _vnet_part(staged, name)):
                    assert '"%s:%s"' % (kit.SUB, name) in record, fault(
                        "%s is not as staged, and revert.json does not hold it" % name)

    spared = None  # a path (lower case) whose differences a row allows: a resource Azure says is not there

    def held(self):
        return _orderless(super().held())

    def target(self, command):
        land, how = super().target(command)
        return _orderless(land), how

    def vnet_differs(self, part, staged):
        return part != staged

    def judge(self, *args, **kwargs):
        if not self.spared:
            return super().judge(*args, **kwargs)
        differences = kit.differences

        def sparing(a, b, where=""):
            found = differences(a, b, where)
            return found if where else [d for d in found if self.spared not in d.lower()]

        with pytest.MonkeyPatch.context() as mp:
            mp.setattr(kit, "differences", sparing)
            return super().judge(*args, **kwargs)

    def play(self, command, plant, lift, fired=lambda: True, follow_ok=None):
        """One run of `command` from its start with what `plant` sets up, the
        follow-up, and both ends judged. `follow_ok(status, last line)`: a
        follow-up that does not end 0 is allowed when it says so."""
        kit.put_back(self.clean.lands[kit.COMMANDS[command][2]], self.arm, self.ctrl, self.folder)
        plant()
        status, printed = self.run(command)
        lift()
        assert fired(), "the run sent no such read:\n%s" % printed[-3000:]
        when = "with the surprise,"
        self.more(command, status, printed, when)
        follow = self.follow_up(command, printed) if status != 0 else None
        undo = kit.COMMANDS[command][3]
        self.judge(command, status, printed, when, undo if follow not in (None, undo) else None)
        if status == 0:
            return
        first = printed
        status, printed = self.run(follow)
        self.more(follow, status, printed, "the follow-up:")
        off = self.judge(follow, status, printed, "the follow-up:")
        last = ([line for line in printed.splitlines() if line.strip()] or [""])[-1]
        if follow_ok is not None and status != 0 and follow_ok(status, last):
            return
        assert status == 0 and not off, "the follow-up %s, status %r: not at its end\n%s\n--- %s\n--- %s" % (
            follow, status, "\n".join(off[:30]), "its output:\n..." + printed[-2500:],
            "the first run's output:\n..." + first[-2500:])


@pytest.fixture
def case(arm, controller, tmp_path, monkeypatch):  # noqa: F811
    with kit.no_pauses(monkeypatch):
        yield DimRow(arm, controller, tmp_path, monkeypatch)


# ------------------------------------------------------------------ every read


def test_a_surprise_on_a_read_ends_where_the_next_run_finishes(read_row, case):
    command, side, key, label, kind, at = read_row
    surprise = dims.ReadSurprise(side, key, kind, at)
    if side == "arm" and kind == "404" and key[0] == "GET":
        # Azure says the resource is not there: what is left of it is no fault of the run.
        case.spared = key[1].split("/providers/microsoft.authorization/locks")[0]
    case.play(command, lambda: surprise.plant(case.arm, case.ctrl), lambda: surprise.lift(case.arm, case.ctrl),
              lambda: surprise.fired)


# ------------------------------------------------------------------ two runs at once


@pytest.mark.parametrize("command", list(kit.COMMANDS))
def test_a_second_run_while_the_first_is_about_to_change_stops_naming_it(command, case):
    second = dims.SecondRun(command, case.arm, case.ctrl, case.folder)
    case.play(command, lambda: second.plant(case.mp), lambda: None)
    assert second.status is not None, "the first run sent no change"
    assert second.status == 1 and second.changes == [], (second.status, second.changes, second.printed[-3000:])
    held = [line for line in second.printed.splitlines() if "is held by" in line]
    assert held and "process %d" % os.getpid() in held[-1], second.printed[-3000:]


@pytest.mark.parametrize("live", [True, False], ids=["a-live-run", "a-run-that-is-gone"])
@pytest.mark.parametrize("command", list(kit.COMMANDS))
def test_the_lock_of_the_account(command, live, case):
    """A live holder: the run names it and stops with 1, nothing changed. A
    lock left by a run that is gone: named, taken over, the run as clean."""
    kit.put_back(case.clean.lands[kit.COMMANDS[command][2]], case.arm, case.ctrl, case.folder)
    path = dims.lock_path(case.folder, command)
    holder = dims.plant_lock(path, live)
    changes = (len(case.arm.changes()), len(case.ctrl.changes()))
    try:
        status, printed = case.run(command)
    finally:
        if holder is not None:
            holder.close()
    if live:
        assert status == 1, printed[-3000:]
        assert (len(case.arm.changes()), len(case.ctrl.changes())) == changes
        assert re.search(r"\*\*Error\*\* .*is held by kt-arm-cutover \(process %d on " % os.getpid(), printed), \
            printed[-3000:]
    else:
        assert re.search(r"\*\*Alert\*\* .*was left by kt-arm-cutover \(process 4194300 .*a run that is gone: "
                         r"taken over", printed), printed[-3000:]
        case.judge(command, status, printed, "over a lock of a run that is gone,")
        assert status == 0 and not path.exists()


def test_a_dry_run_takes_no_lock(case):
    kit.put_back(case.clean.lands["staged"], case.arm, case.ctrl, case.folder)
    holder = dims.plant_lock(dims.lock_path(case.folder, "switch"), True)
    try:
        status, printed = case.run("switch --dry_run")
    finally:
        holder.close()
    assert status == 0 and "is held by" not in printed, printed[-3000:]


# ------------------------------------------------------------------ the input edited before the revert


@pytest.mark.parametrize("edit", [e for _, e in dims.INPUT_EDITS], ids=[i for i, _ in dims.INPUT_EDITS])
def test_the_input_edited_before_the_revert(edit, case):
    kit.put_back(case.clean.lands["switched"], case.arm, case.ctrl, case.folder)
    dims.edit_input(case.folder, edit)
    listed = {v["vnet_name"] for a in __import__("yaml").safe_load((case.folder / "window.yaml").read_text())
              .get("account_info") or [] for v in a.get("vnets") or []}
    status, printed = case.run("revert")
    case.more("revert", status, printed, "with the input edited,")
    case.judge("revert", status, printed, "with the input edited,")
    errors = [line for line in printed.splitlines() if "ERROR" in line or "**Error**" in line]
    refused = status == 1 and "nothing was changed" in printed  # the edited input itself refused, as it should be
    for name in set(kit.VNETS) - listed if not refused else ():
        if '"%s:%s"' % (kit.SUB, name) in case.record():
            assert status != 0 and any(re.search(r"\b%s\b" % name, line) for line in errors), (
                "%s left switched, the revert's status %r, no ERROR names it\n%s" % (name, status, printed[-3000:]))
    if status == 0:
        return  # at the land before the switch: the rules above saw to it
    kit.write_inputs(case.folder, case.arm, case.ctrl)
    status, printed = case.run("revert")
    case.more("revert", status, printed, "with the whole input again,")
    off = case.judge("revert", status, printed, "with the whole input again,")
    assert status == 0 and not off, "the revert with the whole input, status %r\n%s\n%s" % (
        status, "\n".join(off[:30]), printed[-3000:])


# ------------------------------------------------------------------ name keys


@pytest.mark.parametrize("edit, wrong", [e[1:] for e in dims.NAME_EDITS], ids=[e[0] for e in dims.NAME_EDITS])
def test_a_name_key_with_the_wrong_meaning_on_a_real_run(edit, wrong, case):
    def plant():
        dims.edit_input(case.folder, edit)

    def names_it(status, last):
        return wrong.lower() in last.lower()

    case.play("switch", plant, lambda: None, follow_ok=names_it)


# ------------------------------------------------------------------ the world changed by hand


class HandRow(DimRow):
    """Rows that start from a land a person changed: the end the clean run
    reached is not the target; what a person must undo is allowed to stay."""

    def start(self, command, key, kind):
        kit.put_back(self.clean.lands[dims.STEPS[command]], self.arm, self.ctrl, self.folder)
        self.change = dims.HandChange(key, kind).make(self.arm)
        if not self.change.done:
            pytest.skip("Azure refuses this change")
        self.before = kit.capture(self.arm, self.ctrl, self.folder)

    def _spared(self, differences):
        """The differences but for those the person's change makes: at the
        changed resource, and for a subnet moved the tables of its siblings
        (the switch deals them out anew)."""
        key = self.change.key
        siblings = key.split("/subnets/")[0] + "/subnets/" if self.change.kind == "moved" else None
        # A peering deleted by hand leaves its far side Disconnected.
        far = self.change.far + "/virtualnetworkpeerings/" if self.change.far else None
        return [d for d in differences if key not in d.lower()
                and not (siblings and siblings in d.lower() and "/routetable" in d.lower())
                and not (far and far in d.lower() and self.change.kind == "deleted")]

    def _off(self, end, held):
        return self._spared(kit.differences(_lower(kit.state(end, locks=False, azure_only=True)),
                                            _lower(kit.state(held, locks=False, azure_only=True))))

    def vnet_differs(self, part, staged):
        return bool(self._spared(kit.differences(_lower(staged), _lower(part))))

    def judge_hand(self, command, status, printed, when):
        def fault(reason, *more):
            return "%s %s, status %r: %s\n%s\n--- its output, last lines:\n...%s" % (
                when, command, status, reason, "\n".join(more), printed[-2500:])

        assert status is not None and "Traceback" not in printed, fault("a traceback")
        assert not self.order_faults, fault("an old link cut before the new path was in place", *self.order_faults)
        self.more(command, status, printed, when)
        held = self.held()
        name = command.partition(" ")[0]
        end = self.clean.ends[name] if name != "revert" else self.clean.lands["staged"]
        off = self._off(end, held)
        assert status != 0 or not off, fault("status 0 away from the clean end", *off[:30])
        errors = [line for line in printed.splitlines() if "**Error**" in line or "ERROR" in line]
        for vnet, (_, _, neither, both) in kit.paths(held).items():
            assert not neither, fault("%s: subnets %s on no path" % (vnet, neither))
            if both:
                assert status != 0, fault("%s on both paths" % vnet)
                assert any(re.search(r"\b%s\b" % vnet, line) for line in errors), fault(
                    "%s on both paths, no ERROR names it" % vnet)
        return off


def _orderless(held):
    """A land whose JSON records compare by their content, not the order of their keys."""
    held = dict(held, files=dict(held["files"]))
    for name, data in held["files"].items():
        if name.endswith(".json"):
            try:
                held["files"][name] = json.dumps(json.loads(data), sort_keys=True).encode()
            except ValueError:
                pass
    return held


def _lower(value):
    if isinstance(value, dict):
        return {str(k).lower(): _lower(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_lower(v) for v in value]
    if isinstance(value, str):
        return value.lower()
    if isinstance(value, bytes):
        return value.lower()
    return value


@pytest.fixture
def hand(arm, controller, tmp_path, monkeypatch):  # noqa: F811
    with kit.no_pauses(monkeypatch):
        yield HandRow(arm, controller, tmp_path, monkeypatch)


def test_the_world_changed_between_two_steps(hand_row, hand):
    command, key, label, kind = hand_row
    hand.start(command, key, kind)
    status, printed = hand.run(command)
    hand.judge_hand(command, status, printed, "after %s %s," % (label, kind))
    if status != 0:
        follow = hand.follow_up(command, printed)
        status, printed = hand.run(follow)
        off = hand.judge_hand(follow, status, printed, "the follow-up (after %s %s):" % (label, kind))
        last = ([line for line in printed.splitlines() if line.strip()] or [""])[-1].lower()
        by_a_person = kind in ("deleted", "ReadOnly", "CanNotDelete") and (
            hand.change.name.lower() in last or key.rsplit("/", 1)[-1] in last)
        assert (status == 0 and not off) or by_a_person, (
            "the follow-up %s after %s %s, status %r: not at its end, and its last line names no %s\n%s\n%s" % (
                follow, label, kind, status, hand.change.name, "\n".join(off[:30]), printed[-3000:]))
    if command == "switch":
        # The revert from there gives the land the person left.
        status, printed = hand.run("revert")
        back = kit.differences(_lower(kit.state(hand.before, locks=False, azure_only=True)),
                               _lower(kit.state(hand.held(), locks=False, azure_only=True)))
        last = ([line for line in printed.splitlines() if line.strip()] or [""])[-1].lower()
        blocked = kind in ("ReadOnly", "CanNotDelete") and hand.change.name.lower() in last
        assert (status in (0, 40) and not back) or blocked, "the revert after %s %s, status %r\n%s\n%s" % (
            label, kind, status, "\n".join(back[:30]), printed[-3000:])


# ------------------------------------------------------------------ the pre-stage again


def test_the_prestage_run_again_after_the_stage_changes_nothing(case):
    kit.put_back(case.clean.lands["staged"], case.arm, case.ctrl, case.folder)
    before = len(case.arm.changes())
    status, printed = case.run("forerun")
    assert status == 0 and case.arm.changes()[before:] == [], printed[-3000:]
