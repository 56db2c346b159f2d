"""The product-CIDR command, run as `python -m kt.arm.qvl_widen` against the
fake ARM, and its look-up of the peering back."""
import pytest

import kt.arm._qvl_widen as qvl_widen
from armcmd_kit import run_command
from fakes.arm import FakeArm

SUB = "11111111-1111-4111-8111-111111111111"
SUB_REMOTE = "22222222-2222-4222-8222-222222222222"
PEERING_FIELDS = ("remoteVirtualNetwork", "allowVirtualNetworkAccess", "allowForwardedTraffic",
                  "allowGatewayTransit", "useRemoteGateways")


@pytest.fixture
def vnets(arm):
    """vnet-a peered with vnet-b (another subscription) and then vnet-c;
    vnet-d without peerings; vnet-e peered towards vnet-c with no peering back."""
    ids = {
        "a": arm.add_vnet(SUB, "rg-a", "vnet-a", ["10.10.0.0/16"]),
        "b": arm.add_vnet(SUB_REMOTE, "rg-b", "vnet-b", ["10.20.0.0/16"]),
        "c": arm.add_vnet(SUB, "rg-c", "vnet-c", ["10.30.0.0/16"]),
        "d": arm.add_vnet(SUB, "rg-d", "vnet-d", ["10.40.0.0/16"]),
        "e": arm.add_vnet(SUB, "rg-e", "vnet-e", ["10.50.0.0/16"]),
    }
    ids["a_to_b"], ids["b_to_a"] = arm.peer(ids["a"], ids["b"], "a-to-b", "b-to-a",
                                            allowForwardedTraffic=True, allowGatewayTransit=True)
    ids["a_to_c"], ids["c_to_a"] = arm.peer(ids["a"], ids["c"], "a-to-c", "c-to-a")
    ids["e_to_c"] = arm.add_peering(ids["e"], "e-to-c", ids["c"])
    return ids


def widen(arm, tmp_path, *args, env=None):
    full = {"ARM_TENANT_ID": arm.tenant_id, "ARM_CLIENT_ID": arm.client_id, "ARM_CLIENT_SECRET": arm.client_secret}
    full.update(env or {})
    return run_command("kt.arm.qvl_widen", list(args), arm, tmp_path, env=full)


def prefixes(arm, vnet_id):
    return arm.get(vnet_id)["properties"]["addressSpace"]["addressPrefixes"]


def settings(arm, peering_id):
    props = arm.get(peering_id)["properties"]
    return {k: props[k] for k in PEERING_FIELDS}


def test_add_and_remove_around_the_first_peering(arm, vnets, tmp_path):
    before = {k: settings(arm, vnets[k]) for k in ("a_to_b", "b_to_a")}
    result = widen(arm, tmp_path, SUB, "vnet-a", "10.11.0.0/16")
    assert result.returncode == 0, result.stderr
    steps = [line for line in result.stdout.splitlines() if not line.startswith("  ")]
    assert steps == ["- found vnet-a", "- getRemotePeering:", "- delete peering a-to-b", "- delete peering b-to-a",
                     "- add cidr 10.11.0.0/16", "- add peering a-to-b", "- add peering b-to-a"]
    assert "  found remote peering name: b-to-a" in result.stdout
    assert prefixes(arm, vnets["a"]) == ["10.10.0.0/16", "10.11.0.0/16"]
    assert {k: settings(arm, vnets[k]) for k in ("a_to_b", "b_to_a")} == before
    # The new space reached the peer; the second peering was never touched.
    assert "10.11.0.0/16" in arm.get(vnets["b_to_a"])["properties"]["remoteAddressSpace"]["addressPrefixes"]
    assert [r.method for r in arm.changes() if "a-to-c" in r.path] == []
    # ... and its remote side does not know the change: the operator is told.
    assert ("**Alert** peering a-to-c of vnet vnet-a is out of sync with vnet-c (RemoteNotInSync): it was not "
            "re-created; sync it on both sides") in result.stderr

    result = widen(arm, tmp_path, SUB, "vnet-a", "10.11.0.0/16", "--delete")
    assert result.returncode == 0, result.stderr
    assert "- remove cidr 10.11.0.0/16" in result.stdout
    assert prefixes(arm, vnets["a"]) == ["10.10.0.0/16"]


def test_vnet_without_peerings_is_updated_once(arm, vnets, tmp_path):
    result = widen(arm, tmp_path, SUB, "vnet-d", "10.41.0.0/16")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["- found vnet-d", "- add cidr 10.41.0.0/16"]
    assert [(r.method, r.path.rsplit("/", 1)[-1]) for r in arm.changes()] == [("PUT", "vnet-d")]
    assert prefixes(arm, vnets["d"]) == ["10.40.0.0/16", "10.41.0.0/16"]


def test_refused_update_puts_both_peerings_back(arm, vnets, tmp_path):
    before = {k: settings(arm, vnets[k]) for k in ("a_to_b", "b_to_a")}
    arm.fail("PUT", "*/virtualnetworks/vnet-a", 400, "InvalidAddressPrefix", "address space refused")
    result = widen(arm, tmp_path, SUB, "vnet-a", "10.11.0.0/16")
    assert result.returncode == 1
    assert "address space refused" in result.stderr and "Traceback" not in result.stderr
    assert "- re-create peering a-to-b" in result.stdout and "- re-create peering b-to-a" in result.stdout
    assert prefixes(arm, vnets["a"]) == ["10.10.0.0/16"]
    assert {k: settings(arm, vnets[k]) for k in ("a_to_b", "b_to_a")} == before


def test_refused_remote_deletion_puts_local_peering_back(arm, vnets, tmp_path):
    before = settings(arm, vnets["a_to_b"])
    arm.fail("DELETE", "*/virtualnetworks/vnet-b/virtualnetworkpeerings/b-to-a", 409, "Conflict", "busy")
    result = widen(arm, tmp_path, SUB, "vnet-a", "10.11.0.0/16")
    assert result.returncode == 1
    assert settings(arm, vnets["a_to_b"]) == before and arm.exists(vnets["b_to_a"])
    assert prefixes(arm, vnets["a"]) == ["10.10.0.0/16"]


def _twin(arm):
    arm.add_vnet(SUB, "rg-twin", "vnet-a", ["10.60.0.0/16"])


def _second_prefix_in_use(arm):
    vnet = FakeArm.vnet_id(SUB, "rg-a", "vnet-a")
    doc = arm.get(vnet)
    arm.add_vnet(SUB, "rg-a", "vnet-a", ["10.10.0.0/16", "10.12.0.0/16"])
    for peering in doc["properties"]["virtualNetworkPeerings"]:
        arm.add_peering(vnet, peering["name"], peering["properties"]["remoteVirtualNetwork"]["id"])
    arm.add_subnet(vnet, "db", "10.12.4.0/24")


def _hub_connected(arm):
    # The hub's peering comes last: the first peering is an ordinary one.
    hub = arm.add_hub(SUB_REMOTE, "rg-hub", "hub-east")
    arm.add_hub_connection(hub, "conn-a", FakeArm.vnet_id(SUB, "rg-a", "vnet-a"))


# (set-up, arguments, environment, status, a line of the output); nothing
# may change in any of them.
STATUSES = [
    pytest.param(None, [SUB, "vnet-a", "10.10.0.0/16"], None, 0, "  10.10.0.0/16 already existed in vnet-a",
                 id="already-there"),
    pytest.param(None, [SUB, "vnet-a", "10.12.0.0/16", "--delete"], None, 0, "  10.12.0.0/16 not found in vnet-a",
                 id="delete-absent"),
    # A prefix inside one the VNet has is there already, as for the VNet CIDR command.
    pytest.param(None, [SUB, "vnet-a", "10.10.4.0/24"], None, 0, "  10.10.4.0/24 already existed in vnet-a",
                 id="inside-a-prefix"),
    # Azure would refuse each change only after the peering was cut.
    pytest.param(None, [SUB, "vnet-a", "10.0.0.0/8"], None, 1,
                 "**Error** 10.0.0.0/8 overlaps 10.10.0.0/16 of vnet vnet-a: Azure refuses overlapping address "
                 "prefixes -- nothing changed", id="overlapping"),
    pytest.param(None, [SUB, "vnet-a", "10.20.128.0/17"], None, 1,
                 "**Error** 10.20.128.0/17 overlaps 10.20.0.0/16 of the vnet peered by a-to-b of vnet vnet-a: Azure "
                 "refuses address spaces shared by peered vnets -- nothing changed", id="overlapping-a-peer"),
    pytest.param(_second_prefix_in_use, [SUB, "vnet-a", "10.12.0.0/16", "--delete"], None, 1,
                 "**Error** 10.12.0.0/16 of vnet vnet-a is used by subnet(s) db (10.12.4.0/24): Azure refuses to "
                 "remove it -- nothing changed", id="prefix-in-use"),
    pytest.param(None, [SUB, "vnet-a", "10.11.0.1/16"], None, 1, "has host bits set", id="host-bits"),
    pytest.param(None, [SUB, "vnet-a", "10.011.0.0/16"], None, 1, "**Error** 10.011.0.0/16 is not", id="not-a-cidr"),
    pytest.param(None, [SUB, "vnet-gone", "10.11.0.0/16"], None, 1, "**Error** vnet vnet-gone not found",
                 id="vnet-not-found"),
    pytest.param(_twin, [SUB, "vnet-a", "10.11.0.0/16"], None, 1, "2 vnets are named vnet-a", id="name-twice"),
    pytest.param(None, [SUB, "vnet-e", "10.51.0.0/16"], None, 1, "leads back to vnet vnet-e", id="no-peering-back"),
    pytest.param(_hub_connected, [SUB, "vnet-a", "10.11.0.0/16"], None, 1,
                 "is connected to virtual hub hub-east: nothing changed; use kt.arm.span_admin", id="hub-connected"),
    # The line names the variables the command reads, and which of them is wanting.
    pytest.param(None, [SUB, "vnet-a", "10.11.0.0/16"], {"ARM_CLIENT_SECRET": None, "ARM_TENANT_ID": ""}, 1,
                 "Failed to get Azure account credential from environment variables ARM_TENANT_ID, ARM_CLIENT_ID and "
                 "ARM_CLIENT_SECRET: ARM_TENANT_ID, ARM_CLIENT_SECRET not set", id="no-credential"),
    pytest.param(None, [SUB, "vnet-a", "10.11.0.0/16"], {"ARM_TENANT_ID": "tenant/../other"}, 1,
                 "Failed to get Azure account credential from environment variables ARM_TENANT_ID, ARM_CLIENT_ID and "
                 "ARM_CLIENT_SECRET: their values make no credential", id="unusable-credential"),
    pytest.param(None, [SUB, "vnet-a"], None, 2, "the following arguments are required: cidr", id="usage"),
]


@pytest.mark.parametrize("setup,args,env,status,line", STATUSES)
def test_exit_statuses(arm, vnets, tmp_path, setup, args, env, status, line):
    if setup is not None:
        setup(arm)
    result = widen(arm, tmp_path, *args, env=env)
    assert result.returncode == status, result.stdout + result.stderr
    assert line in result.stdout + result.stderr
    assert "Traceback" not in result.stderr
    assert arm.changes() == []


def test_subnets_and_their_route_tables_stay(arm, vnets, tmp_path):
    table = arm.add_route_table(SUB, "rg-d", "rt-app")
    arm.add_subnet(vnets["d"], "app", "10.40.1.0/24", route_table=table)
    arm.add_subnet(vnets["a"], "web", "10.10.1.0/24", route_table=table)
    for vnet, cidr in (("vnet-d", "10.41.0.0/16"), ("vnet-a", "10.11.0.0/16")):
        result = widen(arm, tmp_path, SUB, vnet, cidr)
        assert result.returncode == 0, result.stderr
    assert sorted(s["id"] for s in arm.get(table)["properties"]["subnets"]) == sorted(
        [vnets["a"] + "/subnets/web", vnets["d"] + "/subnets/app"])


def test_remote_peering_matches_the_whole_vnet_id_without_case(arm):
    local = arm.add_vnet(SUB, "rg-a", "vnet-a", ["10.10.0.0/16"])
    namesake = arm.add_vnet(SUB_REMOTE, "rg-a", "vnet-a", ["10.70.0.0/16"])
    remote = arm.add_vnet(SUB_REMOTE, "rg-b", "vnet-b", ["10.20.0.0/16"])
    local_peering = arm.add_peering(local, "a-to-b", remote)
    arm.add_peering(remote, "b-to-namesake", namesake)  # same group and name, other subscription
    arm.add_peering(remote, "b-to-a", local.upper())
    cred = {"credentials": arm.credential()}

    found = qvl_widen.getRemotePeering(cred, remote, local_peering)
    assert found[:3] == ("rg-b", "vnet-b", "b-to-a") and found[3].name == "b-to-a"
    missing = qvl_widen.getRemotePeering(cred=cred, remotePeeringVnetId=namesake, localPeerId=local_peering)
    assert missing == (None, None, None, None)
    with pytest.raises(TypeError):
        qvl_widen.getRemotePeering(cred, remote)


def test_a_peering_refused_back_is_put_back_by_the_next_run(arm, vnets, tmp_path):
    """A side that could not be re-created lives in the command's record: the
    next run puts it back before anything else, fails while it cannot, and
    lets go of the record once it is back."""
    before = {k: settings(arm, vnets[k]) for k in ("a_to_b", "b_to_a")}
    arm.fail("PUT", "*/virtualnetworks/vnet-a/virtualnetworkpeerings/a-to-b", 403, "AuthorizationFailed",
             "refused", times=None)
    result = widen(arm, tmp_path, SUB, "vnet-a", "10.11.0.0/16")
    assert result.returncode == 1 and not arm.exists(vnets["a_to_b"])
    records = list(tmp_path.glob("qvl_widen_*.json"))
    assert len(records) == 1, sorted(p.name for p in tmp_path.iterdir())
    # The name the README gives: a record of an earlier run is found by it.
    assert records[0].name == "qvl_widen_%s_rg-a_vnet-a.json" % SUB
    assert vnets["a_to_b"] in records[0].read_text()
    # The CIDR is in place now: the run again must not call that success.
    for args in ([SUB, "vnet-a", "10.11.0.0/16"], [SUB, "vnet-a", "10.11.0.0/16", "--delete"]):
        result = widen(arm, tmp_path, *args)
        assert result.returncode == 1, result.stdout + result.stderr
        assert "already existed" not in result.stdout and "- remove cidr" not in result.stdout
        assert "peering a-to-b of vnet vnet-a" in result.stderr and records[0].name in result.stderr
        assert "Traceback" not in result.stderr
        assert prefixes(arm, vnets["a"]) == ["10.10.0.0/16", "10.11.0.0/16"]
    arm.forget_scripts()
    result = widen(arm, tmp_path, SUB, "vnet-a", "10.11.0.0/16")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "- re-create peering a-to-b" in result.stdout and "already existed" in result.stdout
    assert {k: settings(arm, vnets[k]) for k in ("a_to_b", "b_to_a")} == before
    assert list(tmp_path.glob("qvl_widen_*.json")) == []


def test_the_run_again_acts_around_the_peering_the_interrupted_run_took(arm, vnets, tmp_path):
    """A failed run puts its peering back, which lists it last; the run again
    still acts around that peering (by its id), not the one now listed first,
    whose far side here cannot be deleted."""
    arm.fail("DELETE", "*/virtualnetworks/vnet-b/virtualnetworkpeerings/b-to-a", 409, "Conflict", "busy")
    result = widen(arm, tmp_path, SUB, "vnet-a", "10.11.0.0/16")
    assert result.returncode == 1 and "- re-create peering a-to-b" in result.stdout
    listed = [p["name"] for p in arm.get(vnets["a"])["properties"]["virtualNetworkPeerings"]]
    assert listed == ["a-to-c", "a-to-b"]  # the order the fault needs
    arm.fail("DELETE", "*/virtualnetworks/vnet-c/virtualnetworkpeerings/c-to-a", 409, "ScopeLocked", "locked",
             times=None)
    result = widen(arm, tmp_path, SUB, "vnet-a", "10.11.0.0/16")
    assert result.returncode == 0, result.stdout + result.stderr
    assert [line for line in result.stdout.splitlines() if line.startswith("- delete")] == [
        "- delete peering a-to-b", "- delete peering b-to-a"]
    assert prefixes(arm, vnets["a"]) == ["10.10.0.0/16", "10.11.0.0/16"]
    assert arm.exists(vnets["a_to_c"]) and arm.exists(vnets["c_to_a"])
    assert list(tmp_path.glob("qvl_widen_*.json")) == []
