"""Every surprise on every changing request of the Azure window.

The window (armwindow_kit) runs once, clean, at collection: the pre-stage,
the stage, the switch, the CIDR command, the revert and the clean-up, each
from the land its command starts from, recording every changing request it
sends (ARM PUT, PATCH and DELETE; the controller's changing actions). Each
row then runs one command again from the same start with one surprise on one
of those requests (see armwindow_kit.Surprise), and afterwards what the last
line of its output tells the operator to do: the revert when the line names
it, else the same command again. At both ends it asserts:

- no traceback;
- status 0 only at the clean run's end state;
- each subnet of each VNet on a path (the old one: on a table that is not
  staged while the VNet keeps its hub connection, a peering that uses the
  remote gateway or its own ExpressRoute gateway; the new one: on a staged
  table the spoke gateway is attached with); both at once (subnets on both,
  or the new path beside what the switch takes away) only while an ERROR
  names the VNet and the run did not end 0, with the VNet in the record;
- the command's undo (the revert for the switch and the revert, the
  pre-stage's and the stage's --revert, the CIDR command's --delete) run
  from that end gives the land before the command (the locks the switch
  deletes, the undo script and, for the stage, the controller's gateways
  aside; the clean-up has none);
- the follow-up ends 0 at the clean run's end state, or at the land before
  the command after its undo.

Sampling: every request of the switch and the revert gets every surprise;
the other commands' requests get every surprise too, but only a fixed
sample of their requests: each `SAMPLE`th one (by its place in the clean
run, so the pick moves with the code only where the requests do), which
keeps the table within a few minutes on four workers.
"""
import pytest

import armwindow_kit as kit
from fakes.controller import controller  # noqa: F401  (fixture)

# Every how many-th request of the commands other than the switch and the revert gets its row.
SAMPLE = 2
FULL = ("switch", "revert")

# What a command's run to its end gives back: the land, and the parts of
# the state that count. The revert leaves the locks the switch deleted and
# the undo script; the stage's undo asks nothing of the controller.
WITHOUT_LOCKS = dict(locks=False, leave=("terraform-undo-import-associations.sh",))
GIVES = {
    "forerun --revert": ("land", "raw", {}),
    "revert": ("land", "staged", WITHOUT_LOCKS),
}


def _rows():
    clean = kit.clean_window()
    rows = []
    for command in kit.COMMANDS:
        for place, (side, index, label) in enumerate(clean.requests[command]):
            if command not in FULL and place % SAMPLE:
                continue
            for kind in kit.SURPRISES:
                rows.append(pytest.param((command, side, index, kind),
                                         id="%s-%02d-%s-%s" % (command, place, label.replace(" ", "_"), kind)))
    return rows


def pytest_generate_tests(metafunc):
    if "row" in metafunc.fixturenames:
        metafunc.parametrize("row", _rows())


class Row:
    def __init__(self, arm, ctrl, folder, monkeypatch):
        self.arm, self.ctrl, self.folder, self.mp = arm, ctrl, folder, monkeypatch
        self.clean = kit.clean_window()

    def run(self, command):
        status, printed = kit.run_command(command, self.arm, self.ctrl, self.folder, self.mp)
        import os
        if os.environ.get("KT_TRACE"):
            with open(os.environ["KT_TRACE"], "a") as f:
                f.write("\n\n======== %s -> %r\n%s" % (command, status, printed))
        return status, printed

    def held(self):
        return kit.capture(self.arm, self.ctrl, self.folder)

    def target(self, command):
        """The land a run of `command` to its end gives, and how it is compared."""
        if command in GIVES:
            _, land, how = GIVES[command]
            return self.clean.lands[land], how
        return self.clean.ends[command], {}

    def record(self):
        path = self.folder / "out" / kit.SUB / "tmp" / "revert.json"
        return path.read_text() if path.exists() else ""

    def judge(self, command, status, printed, when):
        """The rules at one end; returns the differences from the clean end."""

        def fault(reason, *more):
            return "%s %s, status %r: %s\n%s\n--- its output, last lines:\n...%s" % (
                when, command, status, reason, "\n".join(more), printed[-2500:])

        assert status is not None and "Traceback" not in printed, fault("a traceback")
        held = self.held()
        end, how = self.target(command)
        off = kit.differences(kit.state(end, **how), kit.state(held, **how))
        assert status != 0 or not off, fault("status 0 away from the clean end", *off[:30])
        errors = [line for line in printed.splitlines() if "**Error**" in line or "ERROR" in line]
        for vnet, (_, _, neither, both) in kit.paths(held).items():
            assert not neither, fault("%s: subnets %s on no path" % (vnet, neither))
            if both:
                assert status != 0, fault("%s on both paths" % vnet)
                assert any(vnet in line for line in errors), fault("%s on both paths, no ERROR names it" % vnet)
                assert ("%s:%s" % (kit.SUB, vnet)) in self.record(), fault("%s on both paths, not in the record" % vnet)
        undo = kit.COMMANDS[command][3] if command in kit.COMMANDS else None
        if undo is not None:
            land, how = self.target(undo)
            if kit.differences(kit.state(land, **how), kit.state(held, **how)):
                status, printed = self.run(undo)
                gone = kit.differences(kit.state(land, **how), kit.state(self.held(), **how))
                assert status == 0 and not gone, fault("its undo %s from there ended %r" % (undo, status), *gone[:30])
                kit.put_back(held, self.arm, self.ctrl, self.folder)
        return off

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
        kit.restore(case.clean.lands[kit.COMMANDS[command][2]], arm, controller, tmp_path)
        surprise = kit.Surprise(side, index, kind)
        surprise.plant(arm, controller, monkeypatch)
        status, printed = case.run(command)
        surprise.lift(arm, controller)
        assert surprise.fired, "the run sent no %s change #%d:\n%s" % (side, index, printed[-3000:])
        case.judge(command, status, printed, "with the surprise,")
        if status == 0:
            return
        follow = case.follow_up(command, printed)
        status, printed = case.run(follow)
        off = case.judge(follow, status, printed, "the follow-up:")
        assert status == 0 and not off, "the follow-up %s, status %r: not at its clean end\n%s\n--- its output:\n...%s" % (
            follow, status, "\n".join(off[:30]), printed[-2500:])
