"""The Azure clean-up command, run as `python -m kt.arm.cleanup` against the
fake ARM and a moto S3 store."""
import json
import pathlib
import signal
import subprocess
import sys
import time

import armcmd_kit
import pytest
import yaml

from armcmd_kit import BUCKET, credential_section, run_command, s3_server, s3_store, write_yaml  # noqa: F401
from fakes.controller import controller  # noqa: F401  (fixture)
import test_arm_cutover as switch_run
from test_arm_cutover import land, main_run  # noqa: F401  (fixtures)

SUB = "11111111-1111-4111-8111-111111111111"
RG = "rg-app"
HUB_RG = "rg-hub"
RECORD_KEY = "kt/%s/tmp/revert.json" % SUB
APP_KEY, OTHER_KEY = SUB + ":vnet-app1", SUB + ":vnet-other"
# vnet-app1's spoke gateway as the switch names it: from its region and its qvl_cidr.
APP_QVL_CIDR, APP_GW = "10.1.250.0/28", "azu-use-0a01fa00-gw"
# The tag the pre-stage puts on the default route tables it makes.
MADE_BY_PRESTAGE = {"Quorvel-Created-Resource": "Do-Not-Delete-Quorvel-Created-Resource"}


def landscape(arm):
    """A switched VNet "vnet-app1" and its neighbours; returns the ids."""
    ids = {}
    ids["app"] = app = arm.add_vnet(SUB, RG, "vnet-app1", ["10.1.0.0/16"], subnets={
        "app": "10.1.1.0/24", "db": "10.1.2.0/24", "GatewaySubnet": "10.1.255.0/27"})
    ids["er"] = er = arm.add_vnet(SUB, HUB_RG, "vnet-er", ["10.50.0.0/16"], subnets={"GatewaySubnet": "10.50.255.0/27"})
    ids["er_gw"] = arm.add_gateway(SUB, HUB_RG, "er-hub-gw", er, "ExpressRoute")
    ids["plain"] = plain = arm.add_vnet(SUB, HUB_RG, "vnet-plain", ["10.60.0.0/16"])
    ids["vpn"] = vpn = arm.add_vnet(SUB, HUB_RG, "vnet-vpn", ["10.70.0.0/16"], subnets={"GatewaySubnet": "10.70.255.0/27"})
    arm.add_gateway(SUB, HUB_RG, "vpn-gw", vpn, "Vpn")
    ids["transit"] = transit = arm.add_vnet(SUB, HUB_RG, "vnet-transit", ["10.80.0.0/16"],
                                            subnets={"GatewaySubnet": "10.80.255.0/27"})
    arm.add_gateway(SUB, HUB_RG, "transit-er-gw", transit, "ExpressRoute")
    ids["to_er"], ids["er_back"] = arm.peer(app, er, "app-to-er", "er-to-app", useRemoteGateways=True)
    ids["to_plain"], _ = arm.peer(app, plain, "app-to-plain", "plain-to-app")
    ids["to_vpn"], _ = arm.peer(app, vpn, "app-to-vpn", "vpn-to-app")
    ids["to_transit"], _ = arm.peer(app, transit, "qv-peer-transit", "transit-to-app")
    hub = arm.add_hub(SUB, "rg-vwan", "hub-eastus")
    arm.add_hub_connection(hub, "conn-app", app)
    ids["app_gw"] = arm.add_gateway(SUB, RG, "app-er-gw", app, "ExpressRoute")

    ids["rt_app"] = arm.add_route_table(SUB, RG, "rt-app")
    ids["rt_app_qv"] = staged = arm.add_route_table(SUB, RG, "rt-app-qv", tags={"Org_RT": "org_rt-app"})
    arm.associate(app + "/subnets/app", staged)
    ids["main1"] = main1 = arm.add_route_table(SUB, RG, "vnet-app1-main-1")
    arm.associate(app + "/subnets/db", main1)
    ids["default"] = arm.add_route_table(SUB, RG, "vnet-app1-default-rt", tags=MADE_BY_PRESTAGE)

    # A VNet of the subscription that the input does not list.
    ids["other"] = other = arm.add_vnet(SUB, RG, "vnet-other", ["10.2.0.0/16"], subnets={"app": "10.2.1.0/24"})
    ids["rt_other"] = arm.add_route_table(SUB, RG, "rt-other")
    staged_other = arm.add_route_table(SUB, RG, "rt-other-qv", tags={"Org_RT": "org_rt-other"})
    arm.associate(other + "/subnets/app", staged_other)
    ids["other_default"] = arm.add_route_table(SUB, RG, "vnet-other-default-rt", tags=MADE_BY_PRESTAGE)
    arm.add_lock(app, "app-lock", "CanNotDelete")
    return ids


def azure_input(arm, s3, cleanup, **extra):
    data = {
        "label": "AZURE",
        "quorvel": {"controller_ip": "ctrl.example.test"},
        "terraform": {"terraform_output": "out"},
        "azure_cred": credential_section(arm),
        "s3": s3.section,
        "forerun": {"default_route_table": "default-rt"},
        "account_info": [{"subscription_id": SUB, "vnets": [{"vnet_name": "vnet-app1", "qvl_cidr": APP_QVL_CIDR}]}],
    }
    if cleanup is not None:
        data["cleanup"] = cleanup
    data.update(extra)
    return data


SWITCHED_TF = 'module "vnet" {\n  source  = "./vnet"\n  cutover = true\n}\n'
REVERTED_TF = SWITCHED_TF.replace("cutover = true", "cutover = false")


def revert_record(**members):
    """A stored revert record: the four first members, then `members`."""
    record = {"vnetid-tf-size": {}, "gw_adv_cidr": {}, "peering_prop": {}, "vhc_list": {}}
    record.update(members)
    return record


def write_tf(tmp_path, vnet, text):
    path = tmp_path / "out" / SUB / (vnet + ".tf")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


@pytest.fixture
def switched(arm, s3_store, tmp_path):
    """The landscape, the account's revert record locally and in S3, and the
    switch flag in vnet-app1's Terraform file."""
    ids = landscape(arm)
    record = tmp_path / "out" / SUB / "tmp" / "revert.json"
    record.parent.mkdir(parents=True)
    record.write_text('{"vnetid-tf-size": {}, "gw_adv_cidr": {}, "peering_prop": {}, "vhc_list": {}}')
    s3_store.put(RECORD_KEY)
    write_tf(tmp_path, "vnet-app1", SWITCHED_TF)
    return ids, record


def input_with_other(arm, s3, tmp_path, **entry):
    """The input listing vnet-other too, its file saying cutover = true."""
    write_tf(tmp_path, "vnet-other", SWITCHED_TF)
    data = azure_input(arm, s3, {"delete_vnet_lock": True})
    data["account_info"][0]["vnets"].append(dict(vnet_name="vnet-other", **entry))
    return data


def error_lines(result):
    return [line for line in result.stderr.splitlines() if "**Error**" in line]


def cleanup(arm, s3, tmp_path, data, *args):
    path = write_yaml(tmp_path / "input.yaml", data)
    return run_command("kt.arm.cleanup", ["--yaml_file", path] + list(args), arm, tmp_path, s3=s3)


# What the input's cleanup section selects: (section, peering to the
# ExpressRoute VNet deleted, the VNet's ExpressRoute gateway deleted).
SELECTIONS = [
    pytest.param({"delete_vnet_lock": True}, True, True, id="no-resources-list"),
    pytest.param({"delete_vnet_lock": True, "resources": ["PEERING", "VNG_ER"]}, True, True, id="both"),
    pytest.param({"delete_vnet_lock": True, "resources": ["VNG_ER"]}, False, True, id="gateway-only"),
    # One text is a list of one.
    pytest.param({"delete_vnet_lock": True, "resources": "PEERING"}, True, False, id="one-text"),
    pytest.param({"delete_vnet_lock": True, "resources": []}, False, False, id="empty-list"),
]


@pytest.mark.parametrize("section,peering_gone,gateway_gone", SELECTIONS)
def test_cleanup_selects_resources(arm, s3_store, switched, tmp_path, section, peering_gone, gateway_gone):
    ids, record = switched
    result = cleanup(arm, s3_store, tmp_path, azure_input(arm, s3_store, section))
    assert result.returncode == 0, result.stderr

    # Always: the record in both places, the lock, the original and the
    # default route table of the listed VNet.
    assert not record.exists() and s3_store.keys() == []
    assert arm.locks_at(ids["app"]) == []
    assert not arm.exists(ids["rt_app"]) and not arm.exists(ids["default"])
    # Never: staged tables, other peerings, remote sides, other gateways,
    # and anything of a VNet the input does not list.
    for kept in ("rt_app_qv", "main1", "to_plain", "to_vpn", "to_transit", "er_back", "er_gw",
                 "rt_other", "other_default"):
        assert arm.exists(ids[kept]), kept
    assert any(p["name"].startswith("HV_hub-eastus_") for p in arm.peerings_of(ids["app"]))
    # As selected.
    assert arm.exists(ids["to_er"]) is not peering_gone
    assert arm.exists(ids["app_gw"]) is not gateway_gone


ATTACHMENT = {"transit_gw": "azu-use-transit-gw", "attached": True, "route_table_list": "rt-app:rg-app"}
ATTACHED = {APP_GW: ATTACHMENT}


# What the record still holds of vnet-app1 while it is not switched: (its
# Terraform file, the record's members beside the first four (empty), a change
# to the input). A member "switched_vnets" marks vnet-other switched, as the
# switch writes it after a VNet's last step.
STILL_NEEDED = [
    pytest.param(REVERTED_TF, {"vnetid-tf-size": {"vnet-app1.tf": len(REVERTED_TF)}}, None, id="file-size"),
    pytest.param(REVERTED_TF, {"peering_prop": {APP_KEY: []}}, None, id="peerings"),
    pytest.param(REVERTED_TF, {"vhc_list": {APP_KEY: []}}, None, id="hub-connections"),
    pytest.param(REVERTED_TF, {"replaced_rtb_ids": {APP_KEY: {}}}, None, id="replaced-tables"),
    pytest.param(REVERTED_TF, {"switched_vnets": {APP_KEY: True, OTHER_KEY: True}}, None, id="marked-but-file-reverted"),
    pytest.param(REVERTED_TF, {"gw_attachment": ATTACHED}, None, id="attachment"),
    pytest.param(REVERTED_TF, {"gw_adv_cidr": {"app1-gw": []}},
                 lambda data: (data.update(config={"configure_gw_name": True}),
                               data["account_info"][0]["vnets"][0].update(spoke_gw_name="app1-gw")),
                 id="advertised-cidrs-of-a-configured-gateway"),
    # Its gateway cannot be named: any gateway entry may be its own.
    pytest.param(REVERTED_TF, {"gw_adv_cidr": {"azu-use-0a02fa00-gw": []}},
                 lambda data: data["account_info"][0]["vnets"][0].pop("qvl_cidr"), id="gateway-not-named"),
    # A switch stopped at vnet-app1's attach: the flag is set, the gateway
    # detached, but the VNet is not marked switched.
    pytest.param(SWITCHED_TF, {"vnetid-tf-size": {"vnet-app1.tf": len(SWITCHED_TF)}, "gw_attachment": ATTACHED,
                               "replaced_rtb_ids": {APP_KEY: {"rt-app-qv": "x"}, OTHER_KEY: {}},
                               "switched_vnets": {OTHER_KEY: True}}, None, id="stopped-at-attach"),
    # Such a stop, then a revert that cut the file back but failed to attach.
    pytest.param(REVERTED_TF, {"gw_attachment": ATTACHED, "switched_vnets": {OTHER_KEY: True}}, None,
                 id="stopped-then-revert-failed"),
]


@pytest.mark.parametrize("tf,members,change", STILL_NEEDED)
def test_record_still_needed_by_a_vnet_not_switched_is_kept(arm, s3_store, switched, tmp_path, tf, members, change):
    """The record is what reverts vnet-app1, so nothing of the account is
    deleted and the record stays."""
    _, record = switched
    (tmp_path / "out" / SUB / "vnet-app1.tf").write_text(tf)
    stored = revert_record(**members)
    stored["vnetid-tf-size"]["vnet-other.tf"] = len(SWITCHED_TF)
    record.write_text(json.dumps(stored))
    data = input_with_other(arm, s3_store, tmp_path, qvl_cidr="10.2.250.0/28")
    if change is not None:
        change(data)

    result = cleanup(arm, s3_store, tmp_path, data)

    assert result.returncode == 40, result.stderr
    (error,) = error_lines(result)
    assert "vnet vnet-app1" in error and "revert.json" in error and "kept" in error
    assert json.loads(record.read_text()) == stored and s3_store.keys() == [RECORD_KEY]
    assert arm.changes() == []


THIRD_KEY = SUB + ":vnet-third"


@pytest.mark.parametrize("members", [
    {"switched_vnets": {APP_KEY: True}, "vnetid-tf-size": {"vnet-third.tf": 10}},
    {"switched_vnets": {APP_KEY: True}, "replaced_rtb_ids": {THIRD_KEY: {}}},
    # vnet-third's switch ran to its end, but the input does not list it (or
    # misspells it): this clean-up would leave it unrevertable and, without a
    # record, never to be cleaned up.
    {"switched_vnets": {APP_KEY: True, THIRD_KEY: True}, "vhc_list": {THIRD_KEY: []}},
    # A record written before switched_vnets: its entries are all it tells.
    {"peering_prop": {THIRD_KEY: []}},
], ids=["file-size", "replaced-tables", "switched", "older-record"])
def test_record_of_an_unlisted_vnet_is_kept(arm, s3_store, switched, tmp_path, members):
    """vnet-third, which the input does not list, is in the record: the
    record still reverts it, so it stays and nothing of the account goes."""
    _, record = switched
    stored = revert_record(**members)
    record.write_text(json.dumps(stored))
    result = cleanup(arm, s3_store, tmp_path, azure_input(arm, s3_store, {"delete_vnet_lock": True}))
    assert result.returncode == 40, result.stderr
    (error,) = error_lines(result)
    assert "vnet vnet-third" in error and "kept" in error
    assert json.loads(record.read_text()) == stored and s3_store.keys() == [RECORD_KEY]
    assert arm.changes() == []


@pytest.mark.parametrize("text", ["{not json", "[]", json.dumps(revert_record(switched_vnets=[APP_KEY]))],
                         ids=["not-json", "not-a-map", "member-not-a-map"])
def test_a_record_that_cannot_be_read_is_kept(arm, s3_store, switched, tmp_path, text):
    """Every listed VNet carries cutover = true, but what the record proves
    cannot be read: nothing is deleted."""
    _, record = switched
    record.write_text(text)
    result = cleanup(arm, s3_store, tmp_path, azure_input(arm, s3_store, {"delete_vnet_lock": True}))
    assert result.returncode == 40, result.stderr
    (error,) = error_lines(result)
    assert "revert.json of account " + SUB in error and "kept" in error
    assert record.read_text() == text and s3_store.keys() == [RECORD_KEY]
    assert arm.changes() == []


@pytest.mark.parametrize("recorded", [False, True], ids=["not-in-record", "in-record"])
def test_a_vnet_name_borne_by_two_vnets_is_refused(arm, s3_store, switched, tmp_path, recorded):
    """A second vnet-app1 in another resource group: neither is touched; with
    entries of that name in the record, the record stays as well."""
    ids, record = switched
    twin = arm.add_vnet(SUB, "rg-app2", "vnet-app1", ["10.9.0.0/16"], subnets={"app": "10.9.1.0/24"})
    twin_default = arm.add_route_table(SUB, "rg-app2", "vnet-app1-default-rt", tags=MADE_BY_PRESTAGE)
    twin_original = arm.add_route_table(SUB, "rg-app2", "rt-twin")
    arm.associate(twin + "/subnets/app", arm.add_route_table(SUB, "rg-app2", "rt-twin-qv", tags={"Org_RT": "org_rt-twin"}))
    if recorded:
        record.write_text(json.dumps(revert_record(peering_prop={APP_KEY: []})))
    data = input_with_other(arm, s3_store, tmp_path)

    result = cleanup(arm, s3_store, tmp_path, data)

    assert result.returncode == 40, result.stderr
    errors = error_lines(result)
    assert "vnet vnet-app1 is ambiguous" in errors[0] and "rg-app, rg-app2" in errors[0], errors
    assert arm.locks_at(ids["app"]) != []
    for kept in (ids["rt_app"], ids["default"], ids["to_er"], ids["app_gw"], twin_default, twin_original):
        assert arm.exists(kept), kept
    if recorded:
        assert len(errors) == 2 and "revert.json" in errors[1] and "kept" in errors[1], errors
        assert record.exists() and s3_store.keys() == [RECORD_KEY]
        assert arm.changes() == []
    else:
        assert len(errors) == 1, errors
        assert not record.exists() and not arm.exists(ids["rt_other"])


@pytest.mark.parametrize("with_ids", [True, False], ids=["record-with-ids", "older-record"])
def test_only_the_table_the_switch_replaced_is_deleted(arm, s3_store, switched, tmp_path, with_ids):
    """The table a staged copy replaced lives in a network resource group; a
    table of the same name in the VNet's group is someone else's."""
    ids, record = switched
    replaced = arm.add_route_table(SUB, "rg-net", "rt-shared")
    unrelated = arm.add_route_table(SUB, RG, "rt-shared")
    staged = arm.add_route_table(SUB, RG, "rt-shared-qv", tags={"Org_RT": "org_rt-shared"})
    arm.add_subnet(ids["app"], "web", "10.1.3.0/24", route_table=staged)
    if with_ids:
        record.write_text(json.dumps(revert_record(
            replaced_rtb_ids={APP_KEY: {"rt-app-qv": ids["rt_app"], "rt-shared-qv": replaced}},
            switched_vnets={APP_KEY: True})))

    result = cleanup(arm, s3_store, tmp_path, azure_input(arm, s3_store, {"delete_vnet_lock": True}))

    assert result.returncode == 0, result.stderr
    assert not record.exists() and not arm.exists(ids["rt_app"]) and not arm.exists(ids["default"])
    assert arm.exists(unrelated) and arm.exists(staged)
    if with_ids:
        assert not arm.exists(replaced)
    else:
        # Which of the two the switch replaced is not recorded: neither goes.
        assert arm.exists(replaced)
        (alert,) = [line for line in result.stderr.splitlines() if "**Alert**" in line and "rt-shared" in line]
        assert replaced in alert and unrelated in alert


@pytest.mark.parametrize("recorded", [
    lambda ids: ids["rt_other"] + "/routes/rt-app",  # a route, whose last name is that of another table
    lambda ids: ids["rt_app"].replace(SUB, "99999999-9999-4999-8999-999999999999"),
], ids=["not-a-table-id", "another-subscription"])
def test_a_recorded_id_that_is_no_table_of_the_subscription_deletes_nothing(arm, s3_store, switched, tmp_path,
                                                                             recorded):
    ids, record = switched
    named = recorded(ids)
    record.write_text(json.dumps(revert_record(replaced_rtb_ids={APP_KEY: {"rt-app-qv": named}},
                                               switched_vnets={APP_KEY: True})))
    result = cleanup(arm, s3_store, tmp_path, azure_input(arm, s3_store, {"delete_vnet_lock": True}))
    assert result.returncode == 0, result.stderr
    assert "**Alert** revert.json names %s as the table rt-app-qv replaced" % named in result.stderr
    assert arm.exists(ids["rt_app"]) and arm.exists(ids["rt_other"])
    assert not record.exists() and not arm.exists(ids["default"])


def test_a_refused_route_table_listing_stops_before_anything_goes(arm, s3_store, switched, tmp_path):
    """An older record names the replaced tables by the staged copies' tags:
    the subscription's tables are listed before the record or a lock goes."""
    _, record = switched
    arm.fail("GET", "*/providers/microsoft.network/routetables", 403, "AuthorizationFailed", "no listing", times=None)
    result = cleanup(arm, s3_store, tmp_path, azure_input(arm, s3_store, {"delete_vnet_lock": True}))
    assert result.returncode == 1, result.stderr
    assert "**Error** (AuthorizationFailed) no listing" in result.stderr and "Traceback" not in result.stderr
    assert record.exists() and s3_store.keys() == [RECORD_KEY]
    assert arm.changes() == []


def test_a_default_table_the_prestage_did_not_make_is_kept(arm, s3_store, switched, tmp_path):
    ids, _ = switched
    arm.add_route_table(SUB, RG, "vnet-app1-default-rt")  # the same name, without the pre-stage's tag
    result = cleanup(arm, s3_store, tmp_path, azure_input(arm, s3_store, {"delete_vnet_lock": True}))
    assert result.returncode == 0, result.stderr
    assert arm.exists(ids["default"]) and not arm.exists(ids["rt_app"])
    assert "**Alert** route table vnet-app1-default-rt has no Quorvel-Created-Resource tag" in result.stderr


# A subnet still on a table the clean-up deletes: (the table, where the subnet
# is, its delegations, whether kt moves it and the record waits for it).
TABLE_USERS = [
    pytest.param("rt_app", "plain", (), False, id="replaced-table-used-by-another-vnet"),
    pytest.param("rt_app", "app", ("Microsoft.Netapp/volumes",), False, id="replaced-table-used-by-a-netapp-subnet"),
    pytest.param("default", "app", ("Microsoft.Netapp/volumes",), False, id="default-table-used-by-a-netapp-subnet"),
    # A subnet the switch moves, back on the old table: the migration's own.
    pytest.param("rt_app", "app", (), True, id="replaced-table-used-by-a-subnet-kt-moves"),
]


@pytest.mark.parametrize("table,vnet,delegations,waits", TABLE_USERS)
def test_a_table_a_subnet_still_uses_is_kept(arm, s3_store, switched, tmp_path, table, vnet, delegations, waits):
    """Only a subnet the switch moves keeps the record under clean-up; a table
    only subnets outside the migration use is named with them and let go."""
    ids, record = switched
    user = arm.add_subnet(ids[vnet], "files", "10.%d.9.0/24" % (1 if vnet == "app" else 60),
                          route_table=ids[table], delegations=delegations)
    name = arm.get(ids[table])["name"]

    result = cleanup(arm, s3_store, tmp_path, azure_input(arm, s3_store, {"delete_vnet_lock": True}))

    assert "Traceback" not in result.stderr
    assert arm.exists(ids[table]) and not arm.exists(ids["app_gw"])
    if waits:
        assert result.returncode == 40, result.stderr
        (error,) = error_lines(result)
        assert "route table %s still serves subnet(s) %s -- not deleted" % (name, user) in error
        assert "**Alert** route table" not in result.stderr
        assert json.loads(record.read_text())["under_cleanup"] == {APP_KEY: False}
        return
    assert result.returncode == 0, result.stderr
    (alert,) = [line for line in result.stderr.splitlines() if "**Alert** route table " + name in line]
    assert user in alert and "is kept" in alert and "kt does not move" in alert
    assert not record.exists() and s3_store.keys() == []


NO_AWS_KEYS = {"AWS_ACCESS_KEY_ID": None, "AWS_SECRET_ACCESS_KEY": None}


@pytest.mark.parametrize("with_s3", [True, False], ids=["s3-section", "no-s3-section"])
def test_dry_run_changes_nothing(arm, s3_store, switched, tmp_path, with_s3):
    # Without AWS credentials: any S3 request would end the run.
    ids, record = switched
    before = arm.snapshot()
    data = azure_input(arm, s3_store, {"delete_vnet_lock": True})
    if not with_s3:
        del data["s3"]
    path = write_yaml(tmp_path / "input.yaml", data)
    result = run_command("kt.arm.cleanup", ["--yaml_file", path, "--dry_run"], arm, tmp_path, s3=s3_store,
                         env=NO_AWS_KEYS)
    assert result.returncode == 0, result.stderr
    assert arm.changes() == []
    assert arm.snapshot() == before
    assert record.exists() and s3_store.keys() == [RECORD_KEY]
    log = (tmp_path / "out" / "log" / "kt.log").read_text()
    for line in ("delete lock app-lock", "delete route table rt-app in rg-app",
                 "delete route table vnet-app1-default-rt in rg-app", "delete peering app-to-er",
                 "delete virtual network gateway app-er-gw"):
        assert line in log
    # Nothing is tried in S3, so nothing is alerted of it.
    alerts = (tmp_path / "out" / "log" / "kt.alert.log").read_text()
    assert [line for line in alerts.splitlines() if "**" in line] == []


# Only a switched VNet is cleaned: the account holds its revert record and the
# VNet's Terraform file says cutover = true. vnet-app1 varies; vnet-other,
# listed too, is switched. (record present, or the record, vnet-app1.tf or
# None for no file, the reason in the error line.)
NOT_SWITCHED = [
    pytest.param(True, REVERTED_TF, "does not carry cutover = true", id="flag-false"),
    pytest.param(True, 'module "vnet" {\n}\n', "does not carry cutover = true", id="no-flag-line"),
    # The flag is the whole word true: a longer word is not it.
    *[pytest.param(True, SWITCHED_TF.replace("cutover = true", "cutover = " + word), "does not carry cutover = true",
                   id="flag-" + word) for word in ("truex", "true_x", "true1")],
    pytest.param(True, None, "vnet-app1.tf is not found", id="no-terraform-file"),
    pytest.param(False, SWITCHED_TF, "has no revert.json", id="no-record"),
    pytest.param(False, REVERTED_TF, "has no revert.json", id="reverted-account"),
    # A record that marks the VNets whose switch ran to its end, vnet-app1 not.
    pytest.param(revert_record(switched_vnets={OTHER_KEY: True}), SWITCHED_TF, "revert.json does not mark it switched",
                 id="not-marked"),
]


@pytest.mark.parametrize("has_record,tf,reason", NOT_SWITCHED)
def test_only_switched_vnets_are_cleaned(arm, s3_store, switched, tmp_path, has_record, tf, reason):
    ids, record = switched
    app_tf = tmp_path / "out" / SUB / "vnet-app1.tf"
    app_tf.unlink()
    if tf is not None:
        app_tf.write_text(tf)
    if not has_record:
        record.unlink()
    elif isinstance(has_record, dict):
        record.write_text(json.dumps(has_record))
    data = input_with_other(arm, s3_store, tmp_path)

    result = cleanup(arm, s3_store, tmp_path, data)

    assert result.returncode == 40, result.stderr
    errors = error_lines(result)
    assert len(errors) == (1 if has_record else 2), errors
    assert "vnet-app1" in errors[0] and reason in errors[0], errors
    deleted = {r.path.lower() for r in arm.changes()}
    # Nothing of vnet-app1: its lock, tables, peering and gateway stay.
    assert arm.locks_at(ids["app"]) != []
    for kept in ("rt_app", "default", "to_er", "app_gw"):
        assert arm.exists(ids[kept]), kept
    assert not any("vnet-app1" in path or "/rt-app" in path for path in deleted), deleted
    # vnet-other is cleaned only when the account has its record; without
    # one nothing is deleted, and the S3 copy stays: it is the only way left
    # to revert the account.
    assert arm.exists(ids["rt_other"]) is not has_record
    if has_record:
        assert not record.exists() and s3_store.keys() == []
    else:
        assert deleted == set() and s3_store.keys() == [RECORD_KEY]
        assert "**Alert** revert.json NOT found for account " + SUB in result.stderr


@pytest.mark.parametrize("secret,line", [
    (None, "Failed to get Azure account credential for " + SUB),
    ("wrong-secret", "**Error** Authentication failed"),
], ids=["no-secret", "wrong-secret"])
def test_credential_failure_keeps_revert_record(arm, s3_store, switched, tmp_path, secret, line):
    _, record = switched
    path = write_yaml(tmp_path / "input.yaml", azure_input(arm, s3_store, {}))
    result = run_command("kt.arm.cleanup", ["--yaml_file", path], arm, tmp_path, s3=s3_store,
                         env={"KT_TEST_CMD_ARM_SECRET": secret})
    assert result.returncode == 1
    assert line in result.stderr and "Traceback" not in result.stderr
    assert record.exists() and s3_store.keys() == [RECORD_KEY]
    assert arm.changes() == []


@pytest.mark.parametrize("with_s3", [True, False], ids=["s3-section", "no-s3-section"])
def test_missing_aws_credentials(arm, s3_store, switched, tmp_path, with_s3):
    """S3 is reached only when the input has an s3 section; then missing AWS
    credentials stop the run before anything is deleted, the revert record
    included."""
    ids, record = switched
    data = azure_input(arm, s3_store, {"delete_vnet_lock": True})
    if not with_s3:
        del data["s3"]
    path = write_yaml(tmp_path / "input.yaml", data)
    result = run_command("kt.arm.cleanup", ["--yaml_file", path], arm, tmp_path, s3=s3_store, env=NO_AWS_KEYS)
    assert "Traceback" not in result.stderr
    if with_s3:
        assert result.returncode == 1
        (error,) = error_lines(result)
        assert "Unable to locate credentials" in error and BUCKET in error
        assert record.exists() and s3_store.keys() == [RECORD_KEY]
        assert arm.changes() == []
    else:
        assert result.returncode == 0, result.stderr
        assert not record.exists() and not arm.exists(ids["rt_app"])
        assert s3_store.keys() == [RECORD_KEY]  # not asked to


def test_failed_s3_delete_names_the_key_and_the_account_goes_on(arm, s3_store, switched, tmp_path):
    ids, record = switched
    data = azure_input(arm, s3_store, {"delete_vnet_lock": True})
    data["s3"]["name"] = "kt-no-such-bucket"
    result = cleanup(arm, s3_store, tmp_path, data)
    assert result.returncode == 40, result.stderr
    (error,) = error_lines(result)
    assert "kt-no-such-bucket" in error and RECORD_KEY in error and "by hand" in error
    assert "Traceback" not in result.stderr
    assert not record.exists()
    assert not arm.exists(ids["rt_app"]) and not arm.exists(ids["app_gw"])


def _no_vnets(data):
    del data["account_info"][0]["vnets"]


def _no_cleanup(data):
    del data["cleanup"]


def _bad_label(data):
    data["label"] = "AWS"


def _lock_not_boolean(data):
    data["cleanup"]["delete_vnet_lock"] = "yes"


def _resources(value):
    def change(data):
        data["cleanup"]["resources"] = value
    return change


def _lock_kept(data):
    data["cleanup"]["delete_vnet_lock"] = False


def _cleanup_key(key):
    def change(data):
        data["cleanup"][key] = ["PEERING"]
    return change


def _cleanup_section(value):
    def change(data):
        data["cleanup"] = value
    return change


def _vnet_not_in_subscription(data):
    data["account_info"][0]["vnets"].append({"vnet_name": "vnet-gone"})


# (change to the input, extra arguments, status, a line of the output).
STATUSES = [
    pytest.param(None, [], 0, "", id="clean-run"),
    pytest.param(_lock_not_boolean, [], 1, "cleanup.delete_vnet_lock takes a boolean (true or false), got a text: yes",
                 id="lock-flag-not-boolean"),
    pytest.param(_lock_kept, [], 40, "ScopeLocked", id="peering-under-kept-lock"),
    pytest.param(_no_cleanup, [], 1, "Cleanup section in YAML File does not exist", id="no-cleanup-section"),
    pytest.param(_no_vnets, [], 1, "account_info[0].vnets", id="required-key-missing"),
    pytest.param(_bad_label, [], 1, "**Alert** Expect YAML for AZURE, got AWS instead!", id="wrong-label"),
    pytest.param(_resources(5), [], 1, "cleanup.resources takes a list of texts, got a number: 5",
                 id="resources-a-number"),
    # A word that is no kind would be skipped, and the record deleted without its deletion.
    pytest.param(_resources(["PEERING", "VNG-ER"]), [], 1,
                 "cleanup.resources[1] takes one of PEERING, VNG_ER, got another text: VNG-ER", id="unknown-word"),
    # Read at another place, it would leave the selection unset: both kinds.
    pytest.param(lambda data: data.update(resources=data["cleanup"].pop("resources")), [], 1,
                 "key resources is not read there: kt reads it at cleanup.resources", id="resources-at-the-top"),
    # A misspelled key must not leave resources unset, which selects both kinds.
    pytest.param(_cleanup_key("resource"), [], 1, "unknown key cleanup.resource, did you mean resources?",
                 id="misspelled-resources"),
    pytest.param(_cleanup_key("Resources"), [], 1, "unknown key cleanup.Resources", id="wrong-case"),
    pytest.param(_cleanup_section("PEERING"), [], 1, "cleanup takes a map, got a text: PEERING", id="cleanup-a-text"),
    # No value counts as not given; an empty map runs every step.
    pytest.param(_cleanup_section(None), [], 1, "Cleanup section in YAML File does not exist", id="cleanup-no-value"),
    pytest.param(_cleanup_section({}), [], 40, "ScopeLocked", id="cleanup-empty-reads-as-both"),
    # A misspelt name would leave its VNet as the switch left it, unsaid.
    pytest.param(_vnet_not_in_subscription, [], 40,
                 "**Error** vnet vnet-gone of the input is not found in subscription " + SUB, id="vnet-not-held"),
    pytest.param(None, ["--bogus"], 2, "unrecognized arguments", id="usage"),
]


@pytest.mark.parametrize("change,args,status,line", STATUSES)
def test_exit_statuses(arm, s3_store, switched, tmp_path, change, args, status, line):
    data = azure_input(arm, s3_store, {"delete_vnet_lock": True, "resources": ["PEERING"]})
    if change is not None:
        change(data)
    result = cleanup(arm, s3_store, tmp_path, data, *args)
    assert result.returncode == status, result.stdout + result.stderr
    assert line in result.stdout + result.stderr
    assert "Traceback" not in result.stderr
    if status in (1, 2):  # stopped before anything went
        _, record = switched
        assert arm.changes() == [] and record.exists()


def test_a_subscription_without_a_credential_stops_the_run_before_any_deletion(arm, s3_store, switched, tmp_path):
    ids, record = switched
    data = azure_input(arm, s3_store, {"delete_vnet_lock": True})
    other = "44444444-4444-4444-8444-444444444444"
    data["azure_cred"]["quorvel"]["arm_subscription_id"] = [SUB]
    data["azure_cred"] = {"app": data["azure_cred"]["quorvel"]}
    data["account_info"].append({"subscription_id": other, "vnets": [{"vnet_name": "vnet-other"}]})
    result = cleanup(arm, s3_store, tmp_path, data)
    assert result.returncode == 1
    assert ("account_info[1].subscription_id names subscription %s, which no application of azure_cred lists" % other
            in result.stdout)
    assert arm.changes() == [] and record.exists() and arm.exists(ids["rt_app"])


@pytest.mark.parametrize("args,line", [
    ([], "Missing input yaml! Please use --s3_yaml_download to download from S3  or --yaml_file"),
    (["--yaml_file", "nowhere.yaml"], "YAML File nowhere.yaml does not exist"),
    (["--s3_yaml_download", "a,b", "--yaml_file", "input.yaml"],
     "Failed to download YAML File from S3 using the yaml info: a,b"),
])
def test_input_file_failures(arm, s3_store, tmp_path, args, line):
    write_yaml(tmp_path / "input.yaml", azure_input(arm, s3_store, {}))
    result = run_command("kt.arm.cleanup", args, arm, tmp_path, s3=s3_store)
    assert result.returncode == 1
    assert line in result.stdout
    assert arm.changes() == []


def test_sample_input_dry_run(arm, s3_store, tmp_path):
    """examples/azure/cleanup.yaml is read whole and names each step."""
    sample = pathlib.Path(__file__).parent.parent / "examples" / "azure" / "cleanup.yaml"
    data = yaml.safe_load(sample.read_text())
    app = data["azure_cred"]["quorvel"]
    arm.add_app(app["arm_directory_id"], app["arm_application_id"], "sample-secret")
    sub = data["account_info"][0]["subscription_id"]
    vnet = arm.add_vnet(sub, RG, "vnet-app1", ["10.1.0.0/16"], subnets={"GatewaySubnet": "10.1.255.0/27"})
    arm.add_gateway(sub, RG, "app-er-gw", vnet, "ExpressRoute")
    arm.add_route_table(sub, RG, "vnet-app1-rt-default", tags=MADE_BY_PRESTAGE)
    arm.add_vnet(sub, RG, "vnet-app2", ["10.2.0.0/16"])
    account = tmp_path / data["terraform"]["terraform_output"] / sub
    (account / "tmp").mkdir(parents=True)
    (account / "tmp" / "revert.json").write_text("{}")
    (account / "vnet-app1.tf").write_text(SWITCHED_TF)
    (account / "vnet-app2.tf").write_text(SWITCHED_TF)
    path = tmp_path / "cleanup.yaml"
    path.write_text(sample.read_text())
    result = run_command("kt.arm.cleanup", ["--yaml_file", str(path), "--dry_run"], arm, tmp_path, s3=s3_store,
                         env={app["arm_application_secret_env"]: "sample-secret"})
    assert result.returncode == 0, result.stderr
    assert "delete route table vnet-app1-rt-default" in result.stderr
    assert "delete virtual network gateway app-er-gw" in result.stderr
    assert arm.changes() == []


# ------------------------------------------------------------ a gateway in use

OTHER_SUB = "33333333-3333-4333-8333-333333333333"


def _spoke_in(sub):
    def seed(arm, ids):
        """A VNet outside the migration that reaches the on-premises network
        through vnet-app1's gateway (gateway transit)."""
        spoke = arm.add_vnet(sub, "rg-spoke", "vnet-spoke", ["10.30.0.0/16"])
        arm.add_peering(ids["app"], "app-to-spoke", spoke, allowGatewayTransit=True)
        return arm.add_peering(spoke, "spoke-to-app", ids["app"], useRemoteGateways=True)
    return seed


def _only_own_subscription(data):
    cred = data["azure_cred"]["quorvel"]
    cred["arm_subscription_id"] = [SUB]
    data["azure_cred"] = {"app": cred}


# (where the VNet that uses the gateway lives, a change to the input, a text
# of the error line).
GATEWAY_USERS = [
    pytest.param(_spoke_in(SUB), None, "is used by vnet vnet-spoke", id="used-by-a-vnet"),
    # Whether it is used cannot be read: it is kept all the same.
    pytest.param(_spoke_in(OTHER_SUB), _only_own_subscription, "no Azure credential for subscription " + OTHER_SUB,
                 id="user-not-readable"),
]


@pytest.mark.parametrize("seed,change,line", GATEWAY_USERS)
def test_a_gateway_another_vnet_uses_is_kept_until_it_no_longer_does(arm, s3_store, switched, tmp_path, seed,
                                                                     change, line):
    ids, record = switched
    back = seed(arm, ids)
    data = azure_input(arm, s3_store, {"delete_vnet_lock": True})
    if change is not None:
        change(data)

    result = cleanup(arm, s3_store, tmp_path, data)

    assert result.returncode == 40, result.stderr
    errors = error_lines(result)
    assert any(line in error and "app-er-gw" in error and "kept" in error for error in errors), errors
    assert arm.exists(ids["app_gw"])
    # The rest of the VNet is cleaned; the record stays, marked, for the
    # gateway that is left.
    assert not arm.exists(ids["rt_app"]) and not arm.exists(ids["default"]) and not arm.exists(ids["to_er"])
    assert json.loads(record.read_text())["under_cleanup"] == {APP_KEY: False}
    assert s3_store.keys() == []

    # Once nothing uses it, the same command deletes it and the record.
    with arm._lock:
        arm.resources[back.lower()]["properties"]["useRemoteGateways"] = False
    result = cleanup(arm, s3_store, tmp_path, data)
    assert result.returncode == (40 if change else 0), result.stderr
    if change is None:
        assert not arm.exists(ids["app_gw"]) and not record.exists()


def test_a_gateway_whose_user_cannot_be_read_is_kept_and_the_run_goes_on(arm, s3_store, switched, tmp_path):
    """The read of the remote VNet behind a gateway-transit peering is refused
    (403): the gateway stays with an error naming that VNet and why, and the
    next VNet is still cleaned."""
    ids, record = switched
    _spoke_in(SUB)(arm, ids)
    spoke = arm.vnet_id(SUB, "rg-spoke", "vnet-spoke")
    arm.fail("GET", spoke, 403, "AuthorizationFailed", "no read access to vnet-spoke", times=None)
    data = input_with_other(arm, s3_store, tmp_path)
    data["cleanup"]["resources"] = ["VNG_ER"]

    result = cleanup(arm, s3_store, tmp_path, data)

    assert result.returncode == 40, result.stderr
    assert "Traceback" not in result.stderr
    (error,) = error_lines(result)
    assert ("**Error** remote vnet %s of peering app-to-spoke cannot be read (" % spoke) in error
    assert "no read access to vnet-spoke" in error and "app-er-gw of vnet vnet-app1 is kept" in error
    assert arm.exists(ids["app_gw"]) and not arm.exists(ids["rt_app"])
    assert not arm.exists(ids["rt_other"]) and not arm.exists(ids["other_default"])
    assert json.loads(record.read_text())["under_cleanup"] == {APP_KEY: False, OTHER_KEY: True}


def test_a_gateway_whose_transit_no_vnet_uses_is_deleted(arm, s3_store, switched, tmp_path):
    ids, record = switched
    spoke = arm.add_vnet(SUB, "rg-spoke", "vnet-spoke", ["10.30.0.0/16"])
    arm.peer(ids["app"], spoke, "app-to-spoke", "spoke-to-app", allowGatewayTransit=True)
    result = cleanup(arm, s3_store, tmp_path, azure_input(arm, s3_store, {"delete_vnet_lock": True}))
    assert result.returncode == 0, result.stderr
    assert not arm.exists(ids["app_gw"]) and not record.exists()


# ------------------------------------------------------------ an interrupted clean-up

# Runs argv[1:] in place of itself with SIGINT back at its default: a child
# of a process started in the background would ignore Ctrl-C.
DEFAULT_SIGINT = ("import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                  "os.execv(sys.argv[1], sys.argv[1:])")


class _Interruptible:
    """Stands for `subprocess` in run_command: the child runs with the default
    SIGINT handler, and `proc` is the running child."""
    PIPE = subprocess.PIPE
    proc = None

    def run(self, argv, timeout, capture_output, **options):
        self.proc = subprocess.Popen([sys.executable, "-c", DEFAULT_SIGINT] + argv, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, **options)
        out, err = self.proc.communicate(timeout=timeout)
        return subprocess.CompletedProcess(argv, self.proc.returncode, out, err)


VNET_LISTING = r"/subscriptions/(?P<sub>[^/]+)/providers/microsoft\.network/virtualnetworks"
ROUTE_TABLE = r"/subscriptions/(?P<sub>[^/]+)/resourcegroups/(?P<rg>[^/]+)/providers/microsoft\.network/routetables/(?P<name>[^/]+)"


LOCK = r"(?P<scope>.*)/providers/microsoft\.authorization/locks/(?P<name>[^/]+)"


# (the request the Ctrl-C comes with, the name it is sent for (None: the
# first), what the fake then does, a text of the line that says what was
# deleted and what is left).
INTERRUPTS = [
    pytest.param("GET", VNET_LISTING, None, "list_vnets", "nothing of account " + SUB + " was deleted",
                 id="while-reading"),
    pytest.param("DELETE", ROUTE_TABLE, "vnet-app1-default-rt", "delete_route_table",
                 "deleted: the S3 copy of revert.json, vnet vnet-app1's lock and original route tables; "
                 "left: vnet vnet-app1 from its default route table on, revert.json", id="while-deleting"),
    # The VNet under way has no step done yet: it is among what is left only.
    pytest.param("DELETE", LOCK, "app-lock", "delete_lock",
                 "deleted: the S3 copy of revert.json; left: vnet vnet-app1 from its lock on, revert.json",
                 id="while-deleting-the-lock"),
]


@pytest.mark.parametrize("method,pattern,name,serve,said", INTERRUPTS)
def test_an_interrupted_cleanup_says_what_is_left_and_a_second_run_finishes_it(
        arm, s3_store, switched, tmp_path, monkeypatch, method, pattern, name, serve, said):
    ids, record = switched
    child = _Interruptible()
    monkeypatch.setattr(armcmd_kit, "subprocess", child)
    fired = []

    def ctrl_c(fake, request, **groups):
        if not fired and (name is None or groups["name"] == name):
            fired.append(request.path)
            child.proc.send_signal(signal.SIGINT)
            time.sleep(1)  # the answer comes after the interrupt
        return getattr(fake, serve)(request.method, request.path, request.query, request.body, **groups)

    arm.route(method, pattern, ctrl_c)
    data = azure_input(arm, s3_store, {"delete_vnet_lock": True})

    result = cleanup(arm, s3_store, tmp_path, data)

    assert result.returncode == 130, result.stderr
    assert fired and "Traceback" not in result.stderr
    log = (tmp_path / "out" / "log" / "kt.log").read_text()
    for text in (said, "run the same command again to finish"):
        assert text in result.stderr and text in log, result.stderr
    assert "**Error** Interrupted" in result.stderr
    if method == "GET":
        assert arm.changes() == [] and s3_store.keys() == [RECORD_KEY]
        assert "under_cleanup" not in json.loads(record.read_text())
    else:
        assert arm.exists(ids["rt_app"]) is (name == "app-lock") and arm.exists(ids["app_gw"])
        assert json.loads(record.read_text())["under_cleanup"] == {APP_KEY: False}

    result = cleanup(arm, s3_store, tmp_path, data)

    assert result.returncode == 0, result.stderr
    assert not record.exists() and s3_store.keys() == []
    for gone in ("rt_app", "default", "to_er", "app_gw"):
        assert not arm.exists(ids[gone]), gone


def test_a_record_under_cleanup_is_not_reverted(land, main_run):
    """A clean-up has begun deleting what a revert would restore onto: the
    revert refuses the account and leaves everything as it is."""
    path = land.input()
    key = switch_run.SUB + ":plain"
    stored = revert_record(switched_vnets={key: True}, under_cleanup={key: False})
    land.record_file.parent.mkdir(parents=True)
    land.record_file.write_text(json.dumps(stored))

    status, printed = main_run(land, "--yaml_file", str(path), "--revert")

    assert status == 40 and land.arm.changes() == []
    assert ("revert.json of account %s is under clean-up" % switch_run.SUB) in printed, printed
    assert "kt-arm-cleanup" in printed
    assert json.loads(land.record_file.read_text()) == stored


def test_a_misspelt_cleanup_key_is_an_error_in_the_logs(arm, s3_store, switched, tmp_path):
    """The line that stops the run is an error in kt.log and kt.alert.log
    too, not only a printed line."""
    _, record = switched
    data = azure_input(arm, s3_store, {"delete_vnet_lock": True, "resource": ["PEERING"]})
    result = cleanup(arm, s3_store, tmp_path, data)
    assert result.returncode == 1, result.stderr
    line = "unknown key cleanup.resource, did you mean resources?"
    for name in ("kt.log", "kt.alert.log"):
        (logged,) = [text for text in (tmp_path / "out" / "log" / name).read_text().splitlines() if line in text]
        assert "**Error**" in logged
    assert arm.changes() == [] and record.exists()


@pytest.mark.parametrize("state, status, kept", [
    # The remote VNet reads as not found while the peering says it is there:
    # whether it holds an ExpressRoute gateway is unknown. The peering stays,
    # with an error naming it, and the same command finishes once it reads.
    ("Connected", 40, True),
    # Deleted for real: Azure leaves the peering Disconnected; nothing to decide.
    ("Disconnected", 0, True),
])
def test_a_remote_vnet_that_reads_as_not_found(arm, s3_store, switched, tmp_path, state, status, kept):
    ids, record = switched
    with arm._lock:
        arm.resources[ids["to_er"].lower()]["properties"]["peeringState"] = state
    arm.fail("GET", ids["er"], 404, "ResourceNotFound", "The Resource was not found.", times=None)
    data = azure_input(arm, s3_store, {"delete_vnet_lock": True})

    result = cleanup(arm, s3_store, tmp_path, data)

    assert result.returncode == status, result.stderr
    assert arm.exists(ids["to_er"]) is kept
    assert not arm.exists(ids["rt_app"]) and not arm.exists(ids["app_gw"])
    if status == 0:
        assert not record.exists()
        return
    (error,) = error_lines(result)
    assert "remote vnet %s of peering app-to-er reads as not found, but the peering is Connected" % ids["er"] in error
    assert "peering app-to-er is kept" in error
    assert json.loads(record.read_text())["under_cleanup"] == {APP_KEY: False}

    arm.forget_scripts()
    result = cleanup(arm, s3_store, tmp_path, data)
    assert result.returncode == 0, result.stderr
    assert not arm.exists(ids["to_er"]) and not record.exists()


@pytest.mark.parametrize("in_azure, in_input", [("VNET-APP1", "vnet-app1"), ("vnet-app1", "Vnet-App1")])
def test_a_vnet_spelt_in_another_letter_case_is_cleaned_under_its_recorded_name(arm, s3_store, switched, tmp_path,
                                                                                 in_azure, in_input):
    """Azure names ignore letter case: a VNet renamed in case since the switch
    (or spelt otherwise in the input) keeps its file and record entries under
    the spelling the switch wrote them in."""
    ids, record = switched
    record.write_text(json.dumps(revert_record(**{
        "vnetid-tf-size": {"vnet-app1.tf": len(SWITCHED_TF)}, "replaced_rtb_ids": {APP_KEY: {"rt-app-qv": ids["rt_app"]}},
        "switched_vnets": {APP_KEY: True}})))
    if in_azure != "vnet-app1":
        arm.respell(ids["app"], in_azure)
    data = azure_input(arm, s3_store, {"delete_vnet_lock": True})
    data["account_info"][0]["vnets"][0]["vnet_name"] = in_input

    result = cleanup(arm, s3_store, tmp_path, data)

    assert result.returncode == 0, result.stderr
    assert not record.exists() and not arm.exists(ids["rt_app"]) and not arm.exists(ids["to_er"])
    assert not arm.exists(ids["app_gw"]) and arm.exists(ids["rt_app_qv"])
