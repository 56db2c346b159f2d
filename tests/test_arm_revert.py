"""The revert of an Azure traffic switch (kt.arm.cutover --revert) where the
world does not go along: a hub that will not take a connection back, a
controller whose answer to a detach or an attach is lost, an input edited
between the switch and its revert. The landscape and the runs are those of
test_arm_cutover."""
import json

import pytest
import yaml

import kt.arm._cutover

from fakes.controller import controller  # noqa: F401  (fixture)
from test_arm_cutover import SUB, VNETS, land, main_run, rt_id, run_log  # noqa: F401  (fixtures)

ATTACHED = ("gw-plain", "transit-east")
UNDO = "terraform-undo-import-associations.sh"


def keys_of(record, vnet):
    """The record's members that hold something of `vnet` (and its gateway)."""
    gw = VNETS[vnet][1]
    return sorted(member for member, entries in record.items()
                  if (SUB + ":" + vnet) in entries or (vnet + ".tf") in entries or gw in entries)


def revert_until_done(land, main_run, path, runs=2):
    """Runs the revert until it ends with 0, at most `runs` times; the
    statuses in order."""
    statuses = []
    while len(statuses) < runs:
        status, printed = main_run(land, "--yaml_file", str(path), "--revert")
        statuses.append(status)
        if status == 0:
            break
    return statuses


# ------------------------------------------------------------------ the hub side first


def test_a_vnet_whose_hub_connection_cannot_be_restored_keeps_its_switched_path(land, main_run):
    path = land.input()
    before = land.state()
    assert main_run(land, "--yaml_file", str(path))[0] == 0
    switched, record = land.state(), land.record()
    # The hub runs another operation through the whole revert: every change of
    # its connections (plain's and vpn's) is refused.
    land.arm.hub_busy(land.hub, times=None)
    sent = len(land.ctrl.requests)

    status, printed = main_run(land, "--yaml_file", str(path), "--revert")

    assert status == 40
    after = land.state()
    for vnet in ("plain", "vpn"):
        # Its switched path is whole: subnets, file, peerings as the switch left them ...
        for part in (" subnets", " peerings", ".tf"):
            assert after[vnet + part] == switched[vnet + part], vnet + part
        assert ("**Error** hub connection conn-%s of %s is not restored" % (vnet, vnet)) in printed
        # ... and every entry of it stays for the next revert.
        assert keys_of(land.record(), vnet) == keys_of(record, vnet)
    # Its gateway keeps its attachment and its advertised CIDRs.
    assert after["attached"][ATTACHED] == switched["attached"][ATTACHED]
    assert after["advertised"]["gw-plain"] == switched["advertised"]["gw-plain"]
    assert not {r.get("spoke_gw") for r in land.ctrl.requests[sent:]} & {"gw-plain", "gw-vpn"}
    # The run went on with er, which has no hub connection.
    for part in (" subnets", " peerings", ".tf"):
        assert after["er" + part] == before["er" + part]
    assert keys_of(land.record(), "er") == []

    land.arm._scripts.clear()
    status, printed = main_run(land, "--yaml_file", str(path), "--revert")

    assert status == 0, printed
    assert land.state() == before and not land.record_file.exists()


@pytest.mark.parametrize("case", ["hub connection answer lost", "peering answer lost", "peering refused"])
def test_a_restore_of_the_old_path_is_judged_by_azure_and_a_refused_one_keeps_the_switched_path(land, main_run, case):
    path = land.input()
    before = land.state()
    assert main_run(land, "--yaml_file", str(path))[0] == 0
    switched, record = land.state(), land.record()
    connection = "*/hubvirtualnetworkconnections/conn-plain"
    peering = "*/virtualnetworks/plain/virtualnetworkpeerings/plain-to-shared"
    if case == "hub connection answer lost":
        # The hub makes the connection, the answer is lost, and the SDK's
        # second try is refused while the first one still runs.
        land.arm.lose("PUT", connection)
    elif case == "peering answer lost":
        land.arm.lose("PUT", peering)
    else:
        land.arm.fail("PUT", peering, 409, "AnotherOperationInProgress", "peering is busy", times=None)
    sent = len(land.arm.requests)

    status, printed = main_run(land, "--yaml_file", str(path), "--revert")

    if case != "peering refused":
        # The state says the restore went through: the revert goes on, with
        # no further pause and no third request (the lost one, the SDK's
        # retry refused as busy, nothing after).
        assert status == 0, printed
        assert land.state() == before and not land.record_file.exists()
        lost = connection if case == "hub connection answer lost" else peering
        assert len([r for r in land.arm.requests[sent:] if r in land.arm.received("PUT", lost)]) == 2
        assert "refused while Azure is busy" not in printed
        if lost == connection:
            assert printed.count("connection conn-plain is there (Succeeded): its creation is done") == 1
        return
    assert status == 40
    assert len([r for r in land.arm.received("PUT", peering)]) == 1 + kt.arm._cutover.cov.BusyTries
    assert ("**Error** use_remote_gateways of peering plain-to-shared of plain is not restored: plain is left on "
            "its switched path") in printed
    # Neither path lost: the hub connection is back, and the switched path
    # stays whole (subnets, file, gateway attachment, advertised CIDRs).
    after = land.state()
    assert ("conn-plain" in [c[0] for c in after["connections"]])
    for part in (" subnets", ".tf"):
        assert after["plain" + part] == switched["plain" + part]
    assert after["attached"][ATTACHED] == switched["attached"][ATTACHED]
    assert after["advertised"]["gw-plain"] == switched["advertised"]["gw-plain"]
    assert keys_of(land.record(), "plain") == keys_of(record, "plain")

    land.arm._scripts.clear()
    status, printed = main_run(land, "--yaml_file", str(path), "--revert")
    assert status == 0, printed
    assert land.state() == before and not land.record_file.exists()


# ------------------------------------------------------------------ lost controller answers


@pytest.mark.parametrize("run, action", [
    ("switch", "detach_spoke_from_transit_gw"),
    ("switch", "attach_spoke_to_transit_gw"),
    ("revert", "detach_spoke_from_transit_gw"),
    ("revert", "attach_spoke_to_transit_gw"),
    # A record an earlier kt left after a lost attach: detached by its word,
    # attached (with the staged tables) in truth.
    ("earlier record", "attach_spoke_to_transit_gw"),
])
def test_a_lost_controller_answer_is_reverted_to_the_recorded_attachment(land, main_run, run, action):
    # The controller carries out the first detach or attach (gw-plain's),
    # its answer is lost, and the client's second try is refused: "not
    # attached" to a detach, "already attached" to an attach.
    path = land.input()
    before = land.state()
    if run == "switch":
        land.ctrl.lose(action)

    status, printed = main_run(land, "--yaml_file", str(path))

    # The refusal states what was asked for: the switch goes on from there.
    assert status == 0, printed
    if run == "switch":
        done = {"detach_spoke_from_transit_gw": "is not attached to transit-east: the detach is done",
                "attach_spoke_to_transit_gw": "is already attached to transit-east: the attach is done"}
        assert "  gw-plain " + done[action] in printed
    assert len(land.ctrl.received(action)) == 3 + (run == "switch")
    assert land.ctrl.spoke_attachments[ATTACHED] == "plain-main-1:rg-app,plain-main-2:rg-app,plain-web-qv:rg-app"
    assert SUB + ":plain" in land.record()["switched_vnets"]
    if run == "revert":
        land.ctrl.lose(action)
    if run == "earlier record":
        record = land.record()
        record["gw_attachment"]["gw-plain"]["detached"] = True
        land.record_file.write_text(json.dumps(record))

    statuses = revert_until_done(land, main_run, path)

    assert statuses[-1] == 0, run_log(land)
    # The gateway is attached with the tables it had before, and the record is gone.
    assert land.state() == before and not land.record_file.exists()


# ------------------------------------------------------------------ subnets by the record


@pytest.mark.parametrize("case, status", [
    # The input names another default table at the revert than at the switch.
    ("default renamed", 0),
    # A record of the earlier format: read as then, by today's input.
    ("earlier record", 0),
    # The table a subnet had is gone: nothing of its VNet changes, and its
    # entries stay.
    ("table gone", 40),
])
def test_subnets_go_back_by_the_record(land, main_run, case, status):
    # plain's app is on the default table, bare on none at all.
    land.arm.add_subnet(land.ids["plain"], "bare", "10.1.3.0/24")
    path = land.input()
    before = land.state()
    assert main_run(land, "--yaml_file", str(path))[0] == 0
    switched = land.state()
    assert switched["plain subnets"]["app"] == "plain-main-1" and switched["plain subnets"]["bare"] == "plain-main-2"
    if case == "default renamed":
        path = land.input(forerun={"default_route_table": "rt-other"})
    elif case == "earlier record":
        record = land.record()
        del record["subnet_rtb_ids"]
        land.record_file.write_text(json.dumps(record))
    else:
        land.arm.fail("GET", "*/routetables/plain-rt-default", status=404, code="ResourceNotFound",
                      message="The Resource 'plain-rt-default' was not found.", times=None)

    got, printed = main_run(land, "--yaml_file", str(path), "--revert")

    assert got == status, printed
    after = land.state()
    if case == "default renamed":
        # Each subnet back on exactly the table it had, bare on none.
        assert after == before and not land.record_file.exists()
        assert "  re-associate bare from plain-main-2 to None" in printed
    elif case == "earlier record":
        # As before the member existed: main-table subnets onto the default table.
        assert after["plain subnets"] == dict(before["plain subnets"], bare="plain-rt-default")
        assert not land.record_file.exists()
    else:
        # Checked before plain's first change: its switched path stays whole.
        assert after["plain subnets"] == switched["plain subnets"]
        assert after["attached"][ATTACHED] == switched["attached"][ATTACHED]
        assert "  **Error** app of plain cannot go back to " + rt_id("plain-rt-default") in printed
        assert SUB + ":plain" in land.record()["subnet_rtb_ids"]
        assert "plain.tf" in land.record()["vnetid-tf-size"]  # not cut back: nothing of plain changed
        land.arm._scripts.clear()
        got, printed = main_run(land, "--yaml_file", str(path), "--revert")
        assert got == 0, printed
        assert land.state() == before and not land.record_file.exists()
        assert "has not been copied" not in printed


# ------------------------------------------------------------------ what the switch leaves


def test_the_undo_script_outlives_the_revert_and_a_second_switch_starts_it_afresh(land, main_run):
    path = land.input()
    undo = land.account / "tmp" / UNDO
    assert main_run(land, "--yaml_file", str(path))[0] == 0
    switched = undo.read_text()
    assert switched.count("terraform state rm") == 6  # web and app of each VNet

    assert main_run(land, "--yaml_file", str(path), "--revert")[0] == 0
    # The operator needs it now, to take the imports back out of the state.
    assert undo.read_text() == switched

    assert main_run(land, "--yaml_file", str(path))[0] == 0
    lines = undo.read_text().splitlines()
    assert undo.read_text() == switched and len(lines) == len(set(lines))


def test_a_refused_detach_leaves_the_gateway_out_of_the_record_and_alone(land, main_run):
    path = land.input()
    before = land.state()
    land.ctrl.refuse("detach_spoke_from_transit_gw", reason="scripted refusal")

    status, printed = main_run(land, "--yaml_file", str(path))

    assert status == 40
    assert "**Error** the controller refused to detach gw-plain from transit-east: scripted refusal" in printed
    assert "gw-plain" not in land.record()["gw_attachment"]
    sent = len(land.ctrl.requests)

    assert main_run(land, "--yaml_file", str(path), "--revert")[0] == 0
    # Neither a detach nor an attach: no break in its traffic.
    assert not [r for r in land.ctrl.requests[sent:] if r.get("spoke_gw") == "gw-plain"
                and r.action in ("detach_spoke_from_transit_gw", "attach_spoke_to_transit_gw")]
    assert land.state() == before and not land.record_file.exists()


def test_a_revert_whose_detach_is_refused_leaves_the_gateway_attached_for_the_next(land, main_run):
    path = land.input()
    before = land.state()
    assert main_run(land, "--yaml_file", str(path))[0] == 0
    switched = land.state()["attached"][ATTACHED]
    land.ctrl.refuse("detach_spoke_from_transit_gw", reason="scripted refusal")
    sent = len(land.ctrl.requests)

    status, printed = main_run(land, "--yaml_file", str(path), "--revert")

    assert status == 40
    assert "**Error** the controller refused to detach gw-plain from transit-east: scripted refusal" in printed
    # No attach onto an attachment that is still there; the record does not
    # say detached, so the next revert detaches it first.
    assert not [r for r in land.ctrl.requests[sent:] if r.get("spoke_gw") == "gw-plain"
                and r.action == "attach_spoke_to_transit_gw"]
    assert land.ctrl.spoke_attachments[ATTACHED] == switched
    assert "detached" not in land.record()["gw_attachment"]["gw-plain"]

    assert main_run(land, "--yaml_file", str(path), "--revert")[0] == 0
    assert land.state() == before and not land.record_file.exists()


def test_a_revert_whose_attaches_are_refused_says_each_gateway_detached(land, main_run):
    path = land.input()
    assert main_run(land, "--yaml_file", str(path))[0] == 0
    land.ctrl.refuse("attach_spoke_to_transit_gw", reason="scripted refusal", times=len(VNETS))

    status, printed = main_run(land, "--yaml_file", str(path), "--revert")

    assert status == 40
    assert printed.count("**Error** the controller refused to attach") == len(VNETS)
    # Each refusal is in the record at once, the last VNet's too: the next
    # revert sends no needless detach.
    assert {gw: entry.get("detached") for gw, entry in land.record()["gw_attachment"].items()} == \
        {gw: True for (_, gw, _, _) in VNETS.values()}
    sent = len(land.ctrl.requests)
    assert main_run(land, "--yaml_file", str(path), "--revert")[0] == 0
    assert not [r for r in land.ctrl.requests[sent:] if r.action == "detach_spoke_from_transit_gw"]


# ------------------------------------------------------------------ a subnet that cannot go back

WEB_TABLE = "*/routetables/plain-web"


def _web_table_deleted(land):
    # After the switch no subnet uses it: a person deletes it in the portal.
    from armswitch_kit import nc
    nc(land.arm).route_tables.begin_delete("rg-app", "plain-web").result()


def _web_table_back(land):
    land.arm.add_route_table(SUB, "rg-app", "plain-web", disable_bgp_route_propagation=True)


@pytest.mark.parametrize("case, plant, mend", [
    ("not found", lambda land: land.arm.fail("GET", WEB_TABLE, 404, "ResourceNotFound", "gone", times=None),
     lambda land: land.arm.forget_scripts()),
    ("refused", lambda land: land.arm.fail("GET", WEB_TABLE, 403, "AuthorizationFailed", "no read", times=None),
     lambda land: land.arm.forget_scripts()),
    ("failing", lambda land: land.arm.fail("GET", WEB_TABLE, 500, times=None),
     lambda land: land.arm.forget_scripts()),
    ("busy once", lambda land: land.arm.fail("GET", WEB_TABLE, 409, "AnotherOperationInProgress", "busy", times=1),
     None),
    ("table deleted", _web_table_deleted, _web_table_back),
])
def test_a_subnet_that_cannot_go_back_keeps_its_vnet_on_the_switched_path(land, main_run, case, plant, mend):
    path = land.input()
    before = land.state()
    assert main_run(land, "--yaml_file", str(path))[0] == 0
    switched = land.state()
    plant(land)

    status, printed = main_run(land, "--yaml_file", str(path), "--revert")

    if mend is None:
        # A busy read is asked again.
        assert status == 0, printed
        assert land.state() == before and not land.record_file.exists()
        return
    assert status == 40
    after = land.state()
    # web stays on the staged copy, and the gateway stays attached with the
    # staged tables, their propagation as the switch left it: web keeps a path.
    assert after["plain subnets"]["web"] == "plain-web-qv"
    assert after["attached"][ATTACHED] == switched["attached"][ATTACHED]
    assert after["advertised"]["gw-plain"] == switched["advertised"]["gw-plain"]
    for table in ("plain-main-1", "plain-main-2", "plain-web-qv"):
        assert after["propagation"][table] == switched["propagation"][table], table
    # The ERROR names the subnet, the table and the way on.
    assert "  **Error** web of plain cannot go back to " + rt_id("plain-web") in printed
    assert ("**Error** web of plain is not back on " + rt_id("plain-web") + ": plain stays on its switched path") \
        in printed
    assert "--revert again" in printed.strip().splitlines()[-1]
    record = land.record()
    assert SUB + ":plain" in record["subnet_rtb_ids"] and "gw-plain" in record["gw_attachment"]
    # The others went back.
    for vnet in ("er", "vpn"):
        assert after[vnet + " subnets"] == before[vnet + " subnets"]
        assert keys_of(record, vnet) == []

    # While the cause lasts a re-run changes nothing of plain's switched path.
    status, printed = main_run(land, "--yaml_file", str(path), "--revert")
    assert status == 40 and land.state()["attached"][ATTACHED] == switched["attached"][ATTACHED]
    assert land.state()["plain subnets"]["web"] == "plain-web-qv"

    mend(land)
    status, printed = main_run(land, "--yaml_file", str(path), "--revert")
    assert status == 0, printed
    assert land.state() == before and not land.record_file.exists()


def test_a_hub_connection_still_there_counts_as_back(land, main_run):
    # A person's ReadOnly lock on conn-plain: the switch cannot delete it and
    # stops there; the revert finds it there, as recorded, and sends no PUT.
    path = land.input()
    before = land.state()
    land.arm.add_lock(land.connections["plain"], "hold", level="ReadOnly")
    status, printed = main_run(land, "--yaml_file", str(path))
    assert status == 40
    assert "hub connection conn-plain is still there" in printed
    sent = len(land.arm.requests)

    status, printed = main_run(land, "--yaml_file", str(path), "--revert")

    assert status == 0, printed
    assert "  connection conn-plain is there (Succeeded) -- nothing to create" in printed
    assert not [r for r in land.arm.requests[sent:]
                if r.method == "PUT" and r.path.lower().endswith("/hubvirtualnetworkconnections/conn-plain")]
    assert land.state() == before and not land.record_file.exists()


# ------------------------------------------------------------------ a VNet the revert cannot see


def _delete_vnet(land, name):
    vid = land.ids[name].lower()
    with land.arm._lock:
        for key in [k for k in land.arm.resources if k == vid or k.startswith(vid + "/")]:
            del land.arm.resources[key]


@pytest.mark.parametrize("case", ["taken out of the input", "deleted from Azure"])
def test_a_vnet_the_revert_cannot_see_is_named_not_looped_on(land, main_run, case):
    path = land.input()
    before = land.state()
    assert main_run(land, "--yaml_file", str(path))[0] == 0
    data = yaml.safe_load(path.read_text())
    if case == "taken out of the input":
        data["account_info"][0]["vnets"] = [v for v in data["account_info"][0]["vnets"] if v["vnet_name"] != "plain"]
        short = land.folder / "short.yaml"
        short.write_text(yaml.safe_dump(data, sort_keys=False))
        status, printed = main_run(land, "--yaml_file", str(short), "--revert")
        assert status == 40
        assert ("**Error** revert.json of account %s holds what the switch changed of VNet plain, which the input "
                "does not list: list it again under account_info[0].vnets and run" % SUB) in printed
        assert keys_of(land.record(), "plain") != [] and keys_of(land.record(), "er") == []
        # Listed again, it is reverted.
        status, printed = main_run(land, "--yaml_file", str(path), "--revert")
        assert status == 0, printed
        assert land.state() == before and not land.record_file.exists()
        return
    _delete_vnet(land, "plain")
    del land.ids["plain"]
    status, printed = main_run(land, "--yaml_file", str(path), "--revert")
    # Nothing of it is left to undo: its entries go, with a line.
    assert status == 0, printed
    assert ("**Alert** VNet plain no longer exists in subscription %s: revert.json lets go of what the switch "
            "recorded of it" % SUB) in printed
    assert not land.record_file.exists()
    # The next switch is not refused.
    assert main_run(land, "--yaml_file", str(path))[0] == 40  # plain is not found: named, the others switch
    assert land.record_file.exists() and sorted(land.record()["switched_vnets"]) == [SUB + ":er", SUB + ":vpn"]


def test_a_switched_file_the_record_does_not_hold_fails_the_revert(land, main_run):
    path = land.input()
    assert main_run(land, "--yaml_file", str(path))[0] == 0
    # Another run's record written over this one: it holds nothing of plain.
    record = land.record()
    for member, entries in record.items():
        for key in [k for k in entries if k in (SUB + ":plain", "plain.tf", "gw-plain")]:
            del entries[key]
    land.record_file.write_text(json.dumps(record))

    status, printed = main_run(land, "--yaml_file", str(path), "--revert")

    assert status == 40
    assert ("**Error** plain.tf says cutover = true, but revert.json holds nothing of plain: nothing of it is "
            "reverted") in printed


def test_a_revert_that_restores_all_but_logged_an_error_says_so_on_its_last_line(land, main_run):
    # The input of the revert names a VNet that is nowhere (a slip of the
    # operator's): every switched VNet goes back and the record goes, but the
    # run ends 40, and its last line names the VNet and what became of the record.
    path = land.input()
    before = land.state()
    assert main_run(land, "--yaml_file", str(path))[0] == 0
    data = yaml.safe_load(path.read_text())
    data["account_info"][0]["vnets"].append(
        {"vnet_name": "plain-nowhere", "spoke_gw_name": "gw-nowhere", "transit_gw_name": "transit-east",
         "qvl_cidr": "10.201.99.0/24"})
    slip = land.folder / "slip.yaml"
    slip.write_text(yaml.safe_dump(data, sort_keys=False))

    status, printed = main_run(land, "--yaml_file", str(slip), "--revert")

    assert status == 40
    assert land.state() == before and not land.record_file.exists()
    last = [line for line in printed.splitlines() if line.strip()][-1]
    assert last.startswith("**Error** The revert ended with errors: account %s is restored and its revert.json "
                           "deleted." % SUB), last
    assert "VNet plain-nowhere of the input is not found" in last, last
