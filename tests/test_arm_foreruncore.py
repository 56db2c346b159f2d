"""Forerun, the pre-stage of one VNet, against the fake ARM: the default route
table and the subnets without a route table, forward, revert and dry run.

Every case starts from one VNet "vnet-a" with a subnet without a route table
("bare"), one on another table ("on-other"), a "GatewaySubnet", a subnet
delegated to NetApp and, unless the case says otherwise, the spoke-gateway
subnet "quorvel-spoke-subnet" (also without a route table).
"""
import logging

import pytest
from azure.mgmt.network import NetworkManagementClient

from kt.arm.foreruncore import Forerun

SUB = "5b1c0e7a-0000-4000-8000-0000000000f1"
RG = "rg-a"
TABLE = "vnet-a-rt-default"
TAGS = {"name": TABLE, "Quorvel-Created-Resource": "Do-Not-Delete-Quorvel-Created-Resource"}
LOGGER = "kt.arm.foreruncore"


def table_id(arm, name=TABLE):
    return arm.route_table_id(SUB, RG, name)


def build(arm, spoke=True, table=None, on_table=()):
    """The VNet; `table` None, "tagged" or "untagged" (a default table made by
    someone else); `on_table` the subnets already on the default table."""
    vid = arm.add_vnet(SUB, RG, "vnet-a", ["10.1.0.0/16"])
    other = arm.add_route_table(SUB, RG, "other")
    arm.add_subnet(vid, "bare", "10.1.1.0/24")
    arm.add_subnet(vid, "on-other", "10.1.2.0/24", route_table=other)
    arm.add_subnet(vid, "GatewaySubnet", "10.1.255.0/27")
    arm.add_subnet(vid, "netapp", "10.1.3.0/24", delegations=["Microsoft.Netapp/volumes"])
    if spoke:
        arm.add_subnet(vid, "quorvel-spoke-subnet", "10.1.4.0/28")
    if table:
        arm.add_route_table(SUB, RG, TABLE, tags=TAGS if table == "tagged" else {"owner": "network-team"})
        for name in on_table:
            arm.associate(vid + "/subnets/" + name, table_id(arm))
    return vid


def assignments(arm, vid):
    return {s["name"]: (s["properties"].get("routeTable") or {}).get("id", "").rsplit("/", 1)[-1]
            for s in arm.subnets_of(vid)}


def changes(arm):
    return [(r.method, r.path.lower().split("/providers/microsoft.network/")[1]) for r in arm.changes()]


@pytest.fixture
def run(arm, monkeypatch, caplog):
    """Runs Forerun operations on vnet-a as the pre-stage command does;
    returns the library's (level, message) lines."""
    monkeypatch.setattr(Forerun, "DryRun", False)
    caplog.set_level(logging.DEBUG, logger="kt")

    def go(steps, revert, dry_run=False):
        nc = NetworkManagementClient(arm.credential(), SUB, base_url=arm.endpoint)
        vnet = nc.virtual_networks.get(RG, "vnet-a")
        arm.requests.clear()
        caplog.clear()
        if dry_run:
            Forerun.setDryRun()
        for step in steps:
            getattr(Forerun, step)({"default_route_table": "rt-default"}, revert, nc, vnet, TABLE)
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]

    return go


FORWARD = ["createHopSheet", "updateSubnetAssociation"]
REVERT = ["updateSubnetAssociation", "createHopSheet"]
NOT_MOVED = [("INFO", "  Found Azure GatewaySubnet -- skipped"),
             ("INFO", "  netapp delegated to Microsoft.Netapp/volumes -- skipped")]
ALERT = ("WARNING", "  **Alert** failed to locate route table %s in %s" % (TABLE, RG))
DRY_ABSENT = ("INFO", "  %s is not in %s yet: the real run makes it and puts the subnets below on it" % (TABLE, RG))
SPOKE_SKIPPED = ("INFO", "  Spoke gw subnet quorvel-spoke-subnet -- skipped")


def NOT_ASSOCIATED(subnets):
    return ("ERROR", "  **Error** subnet(s) %s of vnet-a left without a route table: %s " % (subnets, TABLE))


def KEPT(subnets):
    return ("ERROR", "  **Error** route table %s kept: still used by subnet(s) %s -- take them off it, then run this "
                     "revert again" % (TABLE, subnets))



# id, landscape, steps, revert, dry run, scripted ARM failure, subnets afterwards (None: as before),
# table afterwards, changing requests, lines that must be among the library's lines
CASES = [
    # The stage's spoke subnet is left alone: the pre-stage run again after the
    # stage changes nothing.
    ("forward makes the table and associates the bare subnets",
     {}, FORWARD, False, False, None,
     {"bare": TABLE}, "tagged",
     [("PUT", "routetables/" + TABLE), ("PUT", "virtualnetworks/vnet-a/subnets/bare")],
     [("INFO", "- Create " + TABLE), ("INFO", "- Associate subnet without UDR to default route table " + TABLE),
      ("INFO", "  Associate bare to " + TABLE), SPOKE_SKIPPED] + NOT_MOVED),
    ("forward again finds the table and changes nothing",
     {"table": "tagged", "on_table": ["bare"]}, FORWARD, False, False, None,
     None, "tagged", [],
     [("INFO", "- Found " + TABLE), ("INFO", "- Associate subnet without UDR to default route table " + TABLE)]),
    ("forward dry run reads and reports only",
     {}, FORWARD, False, True, None,
     None, None, [],
     [("INFO", "- Create " + TABLE), DRY_ABSENT, ("INFO", "  Associate bare to " + TABLE), SPOKE_SKIPPED]),
    ("forward leaves a same-named table made by someone else alone",
     {"table": "untagged"}, FORWARD, False, False, None,
     None, "untagged", [],
     [("INFO", "- Found " + TABLE),
      ("WARNING", "  **Alert** %s has no Quorvel-Created-Resource tag, the pre-stage did not make it -- left as it "
                  "is" % TABLE),
      ("WARNING", "  **Alert** %s has no Quorvel-Created-Resource tag, the pre-stage did not make it -- no subnet is "
                  "moved onto it" % TABLE)]),
    ("forward: a failed read other than not-found makes no table",
     {}, ["createHopSheet"], False, False, ("GET", "*/routetables/" + TABLE, 403),
     None, None, [],
     [("ERROR", "  **Error** failed to read route table %s in %s: " % (TABLE, RG))]),
    # Only what was sent is logged as done, and a subnet left without a table is an ERROR.
    ("forward: a table the association pass cannot read changes no subnet",
     {"table": "tagged"}, ["updateSubnetAssociation"], False, False, ("GET", "*/routetables/" + TABLE, 403),
     None, "tagged", [],
     [ALERT, NOT_ASSOCIATED("bare")]),
    ("forward: a table gone before the association pass changes no subnet",
     {}, ["updateSubnetAssociation"], False, False, None,
     None, None, [],
     [ALERT, NOT_ASSOCIATED("bare")]),
    ("forward: a read of the table busy once makes no table and says so",
     {}, FORWARD, False, False, ("GET", "*/routetables/" + TABLE, 409),
     None, None, [],
     [("ERROR", "  **Error** failed to read route table %s in %s: " % (TABLE, RG)), NOT_ASSOCIATED("bare")]),
    ("revert releases the subnets and keeps, with an ERROR, a table the spoke subnet still uses",
     {"table": "tagged", "on_table": ["bare", "quorvel-spoke-subnet"]}, REVERT, True, False, None,
     {"bare": "", "quorvel-spoke-subnet": TABLE}, "tagged",
     [("PUT", "virtualnetworks/vnet-a/subnets/bare")],
     [("INFO", "- Re-associate subnet without UDR to None"),
      ("INFO", "  Re-associate bare from %s to None" % TABLE),
      ("INFO", "  Spoke gw subnet quorvel-spoke-subnet -- skipped"),
      ("INFO", "- Delete " + TABLE), KEPT("quorvel-spoke-subnet")]),
    ("revert deletes the table once no subnet uses it",
     {"spoke": False, "table": "tagged", "on_table": ["bare"]}, REVERT, True, False, None,
     {"bare": ""}, None,
     [("PUT", "virtualnetworks/vnet-a/subnets/bare"), ("DELETE", "routetables/" + TABLE)],
     [("INFO", "- Delete " + TABLE)]),
    ("revert dry run changes nothing and says what it would keep",
     {"table": "tagged", "on_table": ["bare", "quorvel-spoke-subnet"]}, REVERT, True, True, None,
     None, "tagged", [],
     [("INFO", "  Re-associate bare from %s to None" % TABLE), ("INFO", "- Delete " + TABLE),
      KEPT("quorvel-spoke-subnet")]),
    ("revert dry run of a table only the bare subnet uses would delete it",
     {"spoke": False, "table": "tagged", "on_table": ["bare"]}, REVERT, True, True, None,
     None, "tagged", [],
     [("INFO", "  Re-associate bare from %s to None" % TABLE), ("INFO", "- Delete " + TABLE)]),
    ("revert leaves a same-named table made by someone else alone",
     {"spoke": False, "table": "untagged", "on_table": ["bare"]}, REVERT, True, False, None,
     None, "untagged", [],
     [("WARNING", "  **Alert** %s has no Quorvel-Created-Resource tag, the pre-stage did not make it -- its subnets "
                  "are left on it" % TABLE),
      ("WARNING", "  **Alert** %s has no Quorvel-Created-Resource tag, the pre-stage did not make it -- route table "
                  "kept" % TABLE)]),
    ("revert when the table cannot be read changes nothing",
     {"spoke": False, "table": "tagged", "on_table": ["bare"]}, REVERT, True, False,
     ("GET", "*/routetables/" + TABLE, 403, 2),
     None, "tagged", [],
     [ALERT, ("ERROR", "  **Error** failed to read route table %s in %s: " % (TABLE, RG))]),
    ("revert None takes the revert path; without a table there is nothing to do",
     {"spoke": False}, REVERT, None, False, None,
     None, None, [],
     [("INFO", "- Re-associate subnet without UDR to None"), ALERT,
      ("INFO", "  %s not found in %s -- nothing to delete" % (TABLE, RG))]),
]


@pytest.mark.parametrize(
    "landscape, steps, revert, dry_run, failure, subnets_after, table_after, expected_changes, expected_lines",
    [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_forerun_cases(arm, run, landscape, steps, revert, dry_run, failure, subnets_after, table_after,
                       expected_changes, expected_lines):
    vid = build(arm, **landscape)
    before = assignments(arm, vid)
    if failure:
        method, path, status = failure[:3]
        arm.fail(method, path, status, times=failure[3] if len(failure) > 3 else 1)

    logged = run(steps, revert, dry_run)

    assert changes(arm) == expected_changes
    expected_subnets = dict(before, **(subnets_after or {}))
    assert assignments(arm, vid) == expected_subnets
    assert expected_subnets["on-other"] == "other" and expected_subnets["GatewaySubnet"] == ""
    table = arm.get(table_id(arm))
    if table_after is None:
        assert table is None
    else:
        assert table is not None
        assert (table.get("tags") == TAGS) == (table_after == "tagged")
    for level, text in expected_lines:
        assert any(lv == level and msg.startswith(text) for lv, msg in logged), (level, text, logged)
    # An ERROR (the exit status 40) for a read it could not make, a subnet left without a table, a table kept.
    assert any(lv == "ERROR" for lv, _ in logged) == any(lv == "ERROR" for lv, _ in expected_lines)


def test_forward_table_has_exactly_the_documented_parameters(arm, run):
    build(arm)
    run(["createHopSheet"], False)
    put = [r for r in arm.requests if r.method == "PUT"][0]
    assert put.body == {"location": "eastus", "tags": TAGS, "properties": {"disableBgpRoutePropagation": False}}


def test_vnet_without_subnets_logs_the_heading_only(arm, run):
    arm.add_vnet(SUB, RG, "vnet-a", ["10.1.0.0/16"])
    logged = run(["updateSubnetAssociation"], False)
    assert logged == [("INFO", "- Associate subnet without UDR to default route table " + TABLE), ALERT]


@pytest.mark.parametrize("landscape", [{}, {"table": "tagged"}], ids=["no table yet", "table made before"])
def test_forward_dry_run_raises_no_alert_for_the_table_it_would_make(arm, run, landscape):
    build(arm, **landscape)
    logged = run(FORWARD, False, dry_run=True)
    assert [line for line in logged if line[0] != "INFO"] == []
    assert (DRY_ABSENT in logged) == (not landscape)
    assert ("INFO", "  Associate bare to " + TABLE) in logged
    assert arm.changes() == []
