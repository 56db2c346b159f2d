"""Every surprise on every changing request of the Azure window.

The window (armwindow_kit) runs once, clean, at collection: the pre-stage,
the stage, the switch, the CIDR commands, the revert and the clean-up, each
from the land its command starts from, recording every changing request it
sends (ARM PUT, PATCH and DELETE; the controller's changing actions). Each
row then runs one command again from the same start with one surprise on one
of those requests (see armwindow_kit.Surprise), and afterwards what the last
line of its output tells the operator to do: the revert when the line names
it, else the same command again. At both ends it asserts:

- no traceback;
- status 0 only at the clean run's end state; after a Ctrl-C, 130 (the
  clean end with 0 only where the Ctrl-C came on the last change of the
  clean run: such rows are named "...-ctrl-c-after-the-last-change");
- confirm, then cut (armwindow_kit.OrderWatch, on every run but the CIDR
  commands', which take a link down around their change and put it back):
  no request that removes an old link of a VNet (its hub connection
  deleted, `useRemoteGateways` turned off, such a peering or its own gateway
  deleted) reaches Azure before the VNet's new path is in place (each of its
  subnets on a staged table its gateway is attached with, the gateway
  advertising the VNet's space and its qvl_cidr). The land has a VNet whose
  only old link is its hub connection and one whose only link is its
  peering's remote gateway, so a cut moved ahead of the attach shows;
- each subnet of each VNet on a path (armwindow_kit.paths: every subnet,
  names compared ignoring letter case). The old one:
  the VNet keeps its hub connection, a peering that uses the remote gateway
  or a VNet gateway of its own, and the subnet's table takes the gateway
  routes (a table that is not staged, or a staged one with route propagation
  on). The new one: the subnet is on a staged table the spoke gateway is
  attached with. Both at once (a subnet on both, subnets split between them,
  or the new path beside what the switch takes away) only while an ERROR
  names the VNet and the run did not end 0, with the VNet in the record;
  A CIDR command must take a VNet's hub connection down around its change:
  when Azure then does not take it back, a VNet whose only old link it was
  is on no path. That end is held to what the command can still do: the
  status is not 0, the VNet is on its path again with the connections of its
  pending record (out/log/vhc_*.json) back, the last line of the output
  names the VNet, the way back (the same command again) and that record, and
  the follow-up (that same command) puts it back;
- the command's undo (the revert for the switch and the revert, --revert for
  the pre-stage) run from that end gives the land before the command (the
  locks the switch deletes and the undo script aside); the table tries no
  undo of the stage (its revert stops at the lock of the VNet "plain", as
  Azure refuses to delete a subnet below it), the CIDR commands (they keep no
  record to undo by) or the clean-up (it cannot be undone);
- the follow-up ends 0 at the clean run's end state, or at the land before
  the command after its undo. A run that ended 0 has its follow-up too (the
  same command again): it changes nothing.

The surprises (armwindow_kit.Surprise): Azure busy (409
AnotherOperationInProgress; every time, and once), the answer lost after the
service acted, refused (403), Ctrl-C as the request is sent.

Sampling: of the pairs of a request and a surprise, the switch and the
revert get a drawn half, the other commands a drawn third (`SAMPLE`: a fixed
seed and the number of requests the clean run sent decide the draw, so it
stays the same from run to run), which keeps the table within a few minutes
on four workers. KT_TABLES_FULL=1 in the environment runs every pair.
"""
import json
import os
import random
import re

import pytest

import armwindow_kit as kit
from fakes.controller import controller  # noqa: F401  (fixture)

# The share of the pairs of a request and a surprise that get their rows (the
# switch's and the revert's, the other commands'), and the seed of the draw.
SAMPLE = ((1 / 2, 1 / 3), 46)
WIDER = ("switch", "revert")
# Every row of every command.
ALL_ROWS = os.environ.get("KT_TABLES_FULL") == "1"

# The land an undo run to its end gives back, and the parts of the state that
# count: the revert leaves the locks the switch deleted and the undo script.
GIVES = {
    "forerun --revert": ("raw", {}),
    "revert": ("staged", dict(locks=False, leave=("terraform-undo-import-associations.sh",))),
}
CTRL_C_LAST = "ctrl-c after the last change"


def _rows():
    clean = kit.clean_window()
    rows = []
    for command in kit.COMMANDS:
        sent = clean.requests[command]
        draw = random.Random("%s:%d:%d" % (command, len(sent), SAMPLE[1]))
        pairs = [(place, kind) for place in range(len(sent)) for kind in kit.SURPRISES]
        share = SAMPLE[0][0 if command in WIDER else 1]
        drawn = set(pairs if ALL_ROWS else draw.sample(pairs, max(1, round(len(pairs) * share))))
        for place, (side, index, label) in enumerate(sent):
            for kind in kit.SURPRISES:
                if (place, kind) not in drawn:
                    continue
                if kind == "ctrl-c" and place == len(sent) - 1:
                    kind = CTRL_C_LAST
                rows.append(pytest.param((command, side, index, kind), id="%s-%02d-%s-%s" % (
                    command, place, label.replace(" ", "_"), kind.replace(" ", "-"))))
    return rows


def _taken_down(held):
    """The hub connections a CIDR command took down and has not put back, by
    the record files it keeps in out/log: {vnet name (lower case): [(file,
    [record, ...]), ...]}."""
    out = {}
    for name, data in held["files"].items():
        base = name.rsplit("/", 1)[-1]
        if not (name.startswith("out/log/") and base.startswith("vhc_") and base.endswith(".json")):
            continue
        document = json.loads(data)
        if document.get("restored") is not False:
            continue
        vnet = document["vnet"].rstrip("/").rsplit("/", 1)[-1].lower()
        out.setdefault(vnet, []).append((name, document["vhc_list"]))
    return out


def _with_taken_down_back(held):
    """`held` with every connection of a pending record of a CIDR command there."""
    back = dict(held, resources=dict(held["resources"]))
    for files in _taken_down(held).values():
        for _, records in files:
            for record in records:
                back["resources"].setdefault(record["id"].lower(), record)
    return back


def pytest_generate_tests(metafunc):
    if "row" in metafunc.fixturenames:
        metafunc.parametrize("row", _rows())


class Row:
    def __init__(self, arm, ctrl, folder, monkeypatch):
        self.arm, self.ctrl, self.folder, self.mp = arm, ctrl, folder, monkeypatch
        self.clean = kit.clean_window()
        self.order_faults = []

    def run(self, command):
        """Runs `command`, watching the order of its cuts; returns (status, printed)."""
        watch = kit.OrderWatch().plant(self.arm, self.ctrl, command)
        try:
            status, printed = kit.run_command(command, self.arm, self.ctrl, self.folder, self.mp)
        finally:
            watch.lift()
        self.order_faults = watch.faults
        return status, printed

    def held(self):
        return kit.capture(self.arm, self.ctrl, self.folder)

    def target(self, command):
        """The land a run of `command` to its end gives, and how it is compared."""
        if command in GIVES:
            land, how = GIVES[command]
            return self.clean.lands[land], how
        return self.clean.ends[command], {}

    def record(self):
        path = self.folder / "out" / kit.SUB / "tmp" / "revert.json"
        return path.read_text() if path.exists() else ""

    def judge(self, command, status, printed, when, undo=None):
        """The rules at one end; returns the differences from the clean end.
        `undo`: the command whose run from this end must give the land before."""

        def fault(reason, *more):
            return "%s %s, status %r: %s\n%s\n--- its output, last lines:\n...%s" % (
                when, command, status, reason, "\n".join(more), printed[-2500:])

        assert status is not None and "Traceback" not in printed, fault("a traceback")
        assert not self.order_faults, fault("an old link cut before the new path was in place", *self.order_faults)
        held = self.held()
        end, how = self.target(command)
        off = kit.differences(kit.state(end, **how), kit.state(held, **how))
        assert status != 0 or not off, fault("status 0 away from the clean end", *off[:30])
        errors = [line for line in printed.splitlines() if "**Error**" in line or "ERROR" in line]
        lines = [line for line in printed.splitlines() if line.strip()]
        for vnet, (_, _, neither, both) in kit.paths(held).items():
            if neither and command.partition(" ")[0] in kit.AROUND_A_CHANGE:
                self.cut_off_by_its_change(vnet, neither, status, held, lines[-1] if lines else "", fault)
                neither = []
            assert not neither, fault("%s: subnets %s on no path" % (vnet, neither))
            if both:
                assert status != 0, fault("%s on both paths" % vnet)
                named = re.compile(r"\b%s\b" % vnet)
                assert any(named.search(line) for line in errors), fault("%s on both paths, no ERROR names it" % vnet)
                assert '"%s:%s"' % (kit.SUB, vnet) in self.record(), fault("%s on both paths, not in the record" % vnet)
        if undo is not None:
            land, how = self.target(undo)
            if kit.differences(kit.state(land, **how), kit.state(held, **how)):
                status, printed = self.run(undo)
                gone = kit.differences(kit.state(land, **how), kit.state(self.held(), **how))
                assert status == 0 and not gone, fault("its undo %s from there ended %r" % (undo, status), *gone[:30])
                kit.put_back(held, self.arm, self.ctrl, self.folder)
        return off

    def cut_off_by_its_change(self, vnet, neither, status, held, last, fault):
        """A CIDR command left subnets of `vnet` on no path: only where the
        hub connections it took down are not back, with the end the module
        docstring gives."""
        on_no_path = fault("%s: subnets %s on no path" % (vnet, neither))
        files = _taken_down(held).get(vnet.lower())
        assert files, on_no_path + "\n(and no pending record of a hub connection the command took down)"
        assert not kit.paths(_with_taken_down_back(held))[vnet][2], \
            on_no_path + "\n(not even with the connections of its pending record back)"
        assert status != 0, on_no_path + "\n(and status 0)"
        named = re.search(r"\b%s\b" % vnet, last) and "run the same command again" in last and any(
            name.rsplit("/", 1)[-1] in last for name, _ in files)
        assert named, on_no_path + "\n(the last line does not name the vnet, the same command again and its record: " \
            "%r)" % last

    def play(self, command, side, index, kind):
        """One surprise on one changing request of `command`, from its start,
        and the follow-up; returns the Surprise."""
        kit.put_back(self.clean.lands[kit.COMMANDS[command][2]], self.arm, self.ctrl, self.folder)
        surprise = kit.Surprise(side, index, "ctrl-c" if kind == CTRL_C_LAST else kind)
        surprise.plant(self.arm, self.ctrl, self.mp)
        status, printed = self.run(command)
        surprise.lift(self.arm, self.ctrl)
        assert surprise.fired, "the run sent no %s change #%d:\n%s" % (side, index, printed[-3000:])
        if kind.startswith("ctrl-c"):
            assert status in ((130, 0) if kind == CTRL_C_LAST else (130,)), \
                "with the surprise %s, %s ended %r:\n...%s" % (kind, command, status, printed[-2500:])
        # At status 0 the end is the clean one, whose undo test_the_clean_window_and_its_undos
        # proves; a follow-up that is the undo proves it itself.
        follow = self.follow_up(command, printed) if status != 0 else None
        undo = kit.COMMANDS[command][3]
        when = "with the surprise %s," % kind
        self.judge(command, status, printed, when, undo if follow not in (None, undo) else None)
        if status == 0:
            # Run again from the clean end, the command changes nothing (the
            # stage sends its tables and subnets again as they are; the switch
            # and the revert refuse a second run with 40).
            before = self.held()
            status, printed = self.run(command)
            self.judge(command, status, printed, "run again after %s ended 0:" % kind)
            gone = kit.differences(kit.state(before), kit.state(self.held()))
            assert not gone, "%s run again after %s ended 0 changed the land, status %r\n%s\n...%s" % (
                command, kind, status, "\n".join(gone[:30]), printed[-2500:])
            return surprise
        status, printed = self.run(follow)
        off = self.judge(follow, status, printed, "the follow-up (after %s):" % kind)
        assert status == 0 and not off, "the follow-up %s (after %s), status %r: not at its end\n%s\n--- %s" % (
            follow, kind, status, "\n".join(off[:30]), "its output:\n..." + printed[-2500:])
        return surprise

    def follow_up(self, command, printed):
        """What the last line tells the operator to run."""
        lines = [line for line in printed.splitlines() if line.strip()]
        last = lines[-1] if lines else ""
        name = command.partition(" ")[0]
        if "--revert" in last and kit.COMMANDS[name][3]:
            return kit.COMMANDS[name][3]
        return command


def test_a_surprise_on_a_changing_request_ends_where_the_next_run_finishes(row, arm, controller, tmp_path,  # noqa: F811
                                                                          monkeypatch):
    command, side, index, kind = row
    case = Row(arm, controller, tmp_path, monkeypatch)
    with kit.no_pauses(monkeypatch):
        if kind != "busy":
            case.play(command, side, index, kind)
        else:
            case.play(command, side, index, "busy-always")
            case.play(command, side, index, "busy-once")


def test_the_clean_window_and_its_undos(arm, controller, tmp_path, monkeypatch):  # noqa: F811
    """Each clean run of the window ended 0 (else the table is not made at
    all), and each command's undo from its clean end gives the land before."""
    case = Row(arm, controller, tmp_path, monkeypatch)
    cut = ["%s: %s" % (command, fault) for command, faults in case.clean.order_faults.items() for fault in faults]
    assert not cut, "old links cut before the new path was in place:\n" + "\n".join(cut)
    with kit.no_pauses(monkeypatch):
        for command, (_, _, _, undo) in kit.COMMANDS.items():
            if undo is None:
                continue
            land, how = case.target(undo)
            if not kit.differences(kit.state(land, **how), kit.state(case.clean.ends[command], **how)):
                continue  # nothing to undo: the revert's own end
            kit.put_back(case.clean.ends[command], arm, controller, tmp_path)
            status, printed = case.run(undo)
            gone = kit.differences(kit.state(land, **how), kit.state(case.held(), **how))
            assert status == 0 and not gone, "%s from the clean end of %s, status %r\n%s\n%s" % (
                undo, command, status, "\n".join(gone[:30]), printed[-2500:])
