"""The VNet CIDR management command, run as `python -m kt.arm.span_admin`
against the fake ARM, on both kinds of input."""
import pathlib

import pytest
import yaml

from armcmd_kit import SECRET_ENV, credential_section, run_command, write_yaml
from fakes.arm import FakeArm

SUB = "11111111-1111-4111-8111-111111111111"
HUB_SUB = "33333333-3333-4333-8333-333333333333"


@pytest.fixture
def vnets(arm):
    """vnet-a peered with vnet-b; vnet-c without peerings."""
    ids = {
        "a": arm.add_vnet(SUB, "rg-a", "vnet-a", ["10.10.0.0/16"], subnets={"app": "10.10.1.0/24"}),
        "b": arm.add_vnet(SUB, "rg-b", "vnet-b", ["10.20.0.0/16"]),
        "c": arm.add_vnet(SUB, "rg-c", "vnet-c", ["10.30.0.0/16"]),
    }
    ids["a_to_b"], ids["b_to_a"] = arm.peer(ids["a"], ids["b"], "a-to-b", "b-to-a")
    return ids


def span_admin_input(arm, cidrs):
    return {
        "label": "SPAN_ADMIN",
        "log_output": "logs",
        "vnet_cidr": [{
            "arm_subscription_id": SUB,
            "arm_directory_id": arm.tenant_id,
            "arm_application_id": arm.client_id,
            "arm_application_secret_env": SECRET_ENV,
            "vwan": None,
            "vnets": dict(cidrs),
        }],
    }


def azure_input(arm, cidrs):
    return {
        "label": "AZURE",
        "quorvel": {"controller_ip": "ctrl.example.test"},
        "terraform": {"terraform_output": "out"},
        "azure_cred": credential_section(arm),
        "account_info": [{
            "subscription_id": SUB,
            "vwan": None,
            "vnets": [{"vnet_name": name, "qvl_cidr": cidr} for name, cidr in cidrs.items()],
        }],
    }


KINDS = [
    pytest.param(span_admin_input, "logs/log/kt.log", id="span-admin-input"),
    pytest.param(azure_input, "out/log/kt.log", id="azure-input"),
]
CIDRS = {"vnet-a": "10.11.0.0/16", "vnet-c": "10.31.0.0/16,10.32.0.0/16"}


def span_admin(arm, tmp_path, data, *args, env=None):
    path = write_yaml(tmp_path / "input.yaml", data)
    return run_command("kt.arm.span_admin", list(args) + [path], arm, tmp_path, env=env)


def prefixes(arm, vnet_id):
    return arm.get(vnet_id)["properties"]["addressSpace"]["addressPrefixes"]


@pytest.mark.parametrize("make_input,log_file", KINDS)
def test_add_then_remove(arm, vnets, tmp_path, make_input, log_file):
    data = make_input(arm, CIDRS)
    result = span_admin(arm, tmp_path, data)
    assert result.returncode == 0, result.stderr
    assert prefixes(arm, vnets["a"]) == ["10.10.0.0/16", "10.11.0.0/16"]
    assert prefixes(arm, vnets["c"]) == ["10.30.0.0/16", "10.31.0.0/16", "10.32.0.0/16"]
    # The peer learnt the new space; both peerings are still there.
    back = arm.get(vnets["b_to_a"])["properties"]
    assert back["remoteAddressSpace"]["addressPrefixes"] == ["10.10.0.0/16", "10.11.0.0/16"]
    assert arm.exists(vnets["a_to_b"])
    assert "- to add cidr 10.32.0.0/16" in (tmp_path / log_file).read_text()

    result = span_admin(arm, tmp_path, data, "--delete")
    assert result.returncode == 0, result.stderr
    assert prefixes(arm, vnets["a"]) == ["10.10.0.0/16"]
    assert prefixes(arm, vnets["c"]) == ["10.30.0.0/16"]
    assert arm.get(vnets["b_to_a"])["properties"]["remoteAddressSpace"]["addressPrefixes"] == ["10.10.0.0/16"]


@pytest.mark.parametrize("make_input,log_file", KINDS)
@pytest.mark.parametrize("delete", [False, True], ids=["add", "delete"])
def test_dry_run_changes_nothing(arm, vnets, tmp_path, make_input, log_file, delete):
    # A prefix no subnet uses: Azure would take it out.
    arm.add_vnet(SUB, "rg-e", "vnet-e", ["10.50.0.0/16", "10.51.0.0/16"], subnets={"app": "10.50.1.0/24"})
    cidrs = {"vnet-a": "10.11.0.0/16,10.10.0.0/16"} if not delete else {"vnet-e": "10.51.0.0/16"}
    before = arm.snapshot()
    args = ["--dry_run"] + (["--delete"] if delete else [])
    result = span_admin(arm, tmp_path, make_input(arm, cidrs), *args)
    assert result.returncode == 0, result.stderr
    assert arm.changes() == []
    assert arm.snapshot() == before
    log = (tmp_path / log_file).read_text()
    assert ("- to remove cidr 10.51.0.0/16" if delete else "- to add cidr 10.11.0.0/16") in log


def test_missing_vnet_is_an_error_and_the_others_run(arm, vnets, tmp_path):
    result = span_admin(arm, tmp_path, span_admin_input(arm, {"vnet-gone": "10.99.0.0/16", "vnet-c": "10.31.0.0/16"}))
    assert result.returncode == 40
    assert "**Error** vnet vnet-gone not found" in result.stderr
    assert prefixes(arm, vnets["c"]) == ["10.30.0.0/16", "10.31.0.0/16"]


def _label(value):
    def change(data):
        data["label"] = value
    return change


def _vnets(value):
    def change(data):
        data["vnet_cidr"][0]["vnets"] = value
    return change


def _vwan(value):
    def change(data):
        data["vnet_cidr"][0]["vwan"] = value
    return change


def _drop(*path):
    def change(data):
        node = data
        for key in path[:-1]:
            node = node[key]
        del node[path[-1]]
    return change


# (change to the SPAN_ADMIN input, extra arguments, environment, status, a line of the output).
STATUSES = [
    pytest.param(None, [], None, 0, "", id="clean-run"),
    pytest.param(_label("span_admin"), [], None, 1, "**Alert** expecting SPAN_ADMIN or AZURE type yaml", id="label-case"),
    pytest.param(_drop("label"), [], None, 1, "**Alert** expecting SPAN_ADMIN or AZURE type yaml", id="no-label"),
    pytest.param(_drop("log_output"), [], None, 1, "missing the required key log_output", id="no-log-output"),
    pytest.param(_drop("vnet_cidr", 0, "arm_subscription_id"), [], None, 1, "vnet_cidr[0].arm_subscription_id",
                 id="no-subscription-id"),
    # Left out, as null: no hub.
    pytest.param(_drop("vnet_cidr", 0, "vwan"), [], None, 0, "no virtual HUB connection found", id="no-vwan"),
    pytest.param(_vwan({"subscription_id": HUB_SUB, "resource_group": "rg-hub"}), [], None, 1,
                 "is missing the required key vnet_cidr[0].vwan.vhub", id="vwan-without-vhub"),
    pytest.param(_vnets({"vnet-c": "10.31.0.0/16", "vnet-a": "10.11.0.0/16,10.12.0.1/16"}), [], None, 1,
                 "invalid CIDR list at vnet_cidr[0].vnets.vnet-a", id="host-bits-set"),
    pytest.param(_vnets(["vnet-c"]), [], None, 1, "vnet_cidr[0].vnets takes a map, got a list: ['vnet-c']",
                 id="vnets-not-a-map"),
    pytest.param(None, [], {SECRET_ENV: None}, 1, "Failed to get Azure account credential for " + SUB,
                 id="no-credential"),
    pytest.param(None, ["--bogus"], None, 2, "unrecognized arguments", id="usage"),
]


@pytest.mark.parametrize("change,args,env,status,line", STATUSES)
def test_exit_statuses(arm, vnets, tmp_path, change, args, env, status, line):
    data = span_admin_input(arm, {"vnet-c": "10.31.0.0/16"})
    if change is not None:
        change(data)
    result = span_admin(arm, tmp_path, data, *args, env=env)
    assert result.returncode == status, result.stdout + result.stderr
    assert line in result.stdout + result.stderr
    assert "Traceback" not in result.stderr
    if status != 0:
        assert arm.changes() == []


def test_input_file_missing(arm, tmp_path):
    result = run_command("kt.arm.span_admin", ["nowhere.yaml"], arm, tmp_path)
    assert result.returncode == 1
    assert result.stdout.strip() == "YAML File does not exist"


def test_sample_input_dry_run(arm, tmp_path):
    """examples/azure/span_admin.yaml is read whole and names each change."""
    sample = pathlib.Path(__file__).parent.parent / "examples" / "azure" / "span_admin.yaml"
    entries = yaml.safe_load(sample.read_text())["vnet_cidr"]
    for entry in entries:
        arm.add_app(entry["arm_directory_id"], entry["arm_application_id"], "sample-secret")
        arm.add_subscription(entry["arm_subscription_id"])
    entry = entries[0]
    sub = entry["arm_subscription_id"]
    for name in entry["vnets"]:
        arm.add_vnet(sub, "rg-app", name, ["10.1.0.0/16"] if name == "vnet-app1" else ["10.2.0.0/16"])
    path = tmp_path / "span_admin.yaml"
    path.write_text(sample.read_text())
    result = run_command("kt.arm.span_admin", ["--dry_run", str(path)], arm, tmp_path,
                         env={e["arm_application_secret_env"]: "sample-secret" for e in entries})
    assert result.returncode == 0, result.stderr
    for cidr in ("10.200.1.0/24", "10.200.2.0/24", "10.200.3.0/24"):
        assert "- to add cidr " + cidr in result.stderr
    assert arm.changes() == []


def _twin(arm):
    arm.add_vnet(SUB, "rg-twin", "vnet-a", ["10.60.0.0/16"])


def test_a_qvl_cidr_of_two_azure_entries_names_both_before_any_change(arm, vnets, tmp_path):
    """vnet-c's qvl_cidr copied from vnet-a's, vnet-b's inside it: two spokes
    cannot draw one range, so no address space is widened."""
    data = azure_input(arm, {"vnet-a": "10.11.0.0/16", "vnet-b": "10.11.128.0/17",
                             "vnet-c": "10.31.0.0/16,10.11.0.0/16"})

    result = span_admin(arm, tmp_path, data)

    assert result.returncode == 1, result.stderr
    assert "Traceback" not in result.stderr
    log = (tmp_path / "out" / "log" / "kt.log").read_text()
    for mine, theirs in [("vnet-b (account_info[0].vnets[1].qvl_cidr 10.11.128.0/17)",
                          "vnet-a (account_info[0].vnets[0].qvl_cidr 10.11.0.0/16)"),
                         ("vnet-c (account_info[0].vnets[2].qvl_cidr 10.31.0.0/16,10.11.0.0/16)",
                          "vnet-a (account_info[0].vnets[0].qvl_cidr 10.11.0.0/16)"),
                         ("vnet-c (account_info[0].vnets[2].qvl_cidr 10.31.0.0/16,10.11.0.0/16)",
                          "vnet-b (account_info[0].vnets[1].qvl_cidr 10.11.128.0/17)")]:
        line = ("**Error** the qvl_cidr of vnet %s overlaps the qvl_cidr of vnet %s -- two spokes cannot advertise "
                "one range: give each VNet a qvl_cidr of its own; no vnet changed" % (mine, theirs))
        assert line in result.stderr and line in log
    assert arm.changes() == []


def test_ambiguous_vnet_name_is_refused_before_any_change(arm, vnets, tmp_path):
    _twin(arm)
    # vnet-c comes first and is unambiguous: it is not changed either.
    result = span_admin(arm, tmp_path, span_admin_input(arm, {"vnet-c": "10.31.0.0/16", "vnet-a": "10.11.0.0/16"}))
    assert result.returncode == 40, result.stderr
    assert ("**Error** vnet vnet-a is ambiguous: 2 vnets of that name in subscription " + SUB + ": " + vnets["a"]
            + ", " + FakeArm.vnet_id(SUB, "rg-twin", "vnet-a") + " -- no vnet changed") in result.stderr
    assert arm.changes() == []


def _rename(old, new):
    def change(data):
        entry = data["vnet_cidr"][0] if "vnet_cidr" in data else data["account_info"][0]
        entry[new] = entry.pop(old)
    return change


def _empty_vnets(data):
    if "vnet_cidr" in data:
        data["vnet_cidr"][0]["vnets"] = {}
    else:
        data["account_info"][0]["vnets"] = []


def _no_vnets(data):
    del data["vnet_cidr"][0]["vnets"]


@pytest.mark.parametrize(
    "make_input, change, status, lines",
    [
        # A near miss stops before the input is read further.
        (span_admin_input, _rename("vnets", "vnet"), 1,
         ["**Warning** unknown key vnet_cidr[0].vnet is not read, did you mean vnets?",
          "a key close to one that kt reads"]),
        (span_admin_input, _no_vnets, 40, ["**Error** YAML names no vnet to change (vnets of the vnet_cidr entries)"]),
        # An empty list or map is named by its place before anything is read of Azure.
        (span_admin_input, _empty_vnets, 1,
         ["vnet_cidr[0].vnets takes a map with at least one entry, got an empty map"]),
        (azure_input, _empty_vnets, 1,
         ["account_info[0].vnets takes a list of maps with at least one entry, got an empty list"]),
    ],
    ids=["misspelled-vnets", "span-admin-no-vnets", "span-admin-empty", "azure-empty"],
)
def test_input_naming_no_vnet_is_an_error(arm, vnets, tmp_path, make_input, change, status, lines):
    data = make_input(arm, {"vnet-c": "10.31.0.0/16"})
    change(data)
    result = span_admin(arm, tmp_path, data)
    assert result.returncode == status, result.stdout + result.stderr
    for line in lines:
        assert line in result.stdout + result.stderr
    assert "Traceback" not in result.stderr
    assert arm.changes() == []


def test_a_misspelt_key_stops_before_any_change(arm, vnets, tmp_path):
    # A second VNet under `vnet` beside `vnets`: run as written, one VNet
    # would change and the other silently not.
    data = span_admin_input(arm, {"vnet-c": "10.31.0.0/16"})
    data["vnet_cidr"][0]["vnet"] = {"vnet-d": "10.32.0.0/16"}
    result = span_admin(arm, tmp_path, data)
    assert result.returncode == 1, result.stderr
    assert "unknown key vnet_cidr[0].vnet is not read, did you mean vnets?" in result.stderr
    assert "a key close to one that kt reads" in result.stderr
    assert arm.changes() == []


FAST_LAUNCHER = """
import kt.arm.meshkeeper
kt.arm.meshkeeper.VnetManager.HubBusyPause = 0
kt.arm.meshkeeper.VnetManager.PeeringBusyPause = 0
import kt.arm._span_admin
kt.arm._span_admin.main()
"""


def test_connection_the_busy_hub_keeps_refusing_is_named_with_its_record_and_put_back_by_a_rerun(
        arm, vnets, tmp_path):
    """The CIDR is in place, the connection is not: a re-run finds the record
    and puts the connection back first; until then no run ends 0."""
    import json

    from kt.arm.meshkeeper import VnetManager

    hub = arm.add_hub(HUB_SUB, "rg-hub", "hub-east")
    conn = arm.add_hub_connection(hub, "conn-c", vnets["c"])
    arm.hub_busy(hub, times=VnetManager.HubBusyTries, methods=("PUT",))
    data = span_admin_input(arm, {"vnet-c": "10.31.0.0/16"})
    data["vnet_cidr"][0]["vwan"] = {"subscription_id": HUB_SUB, "resource_group": "rg-hub", "vhub": "hub-east"}
    hub_entry = dict(data["vnet_cidr"][0], arm_subscription_id=HUB_SUB, vwan=None)
    del hub_entry["vnets"]
    data["vnet_cidr"].append(hub_entry)
    (tmp_path / "fast_span_admin.py").write_text(FAST_LAUNCHER)
    path = write_yaml(tmp_path / "input.yaml", data)

    result = run_command("fast_span_admin", [path], arm, tmp_path)

    assert result.returncode == 40, result.stderr
    (record_file,) = (tmp_path / "logs" / "log").glob("vhc_vnet-c_*.json")
    line = "**Error** hub connection conn-c of vnet vnet-c not re-created; re-create it from its record in " + str(
        record_file)
    assert line in result.stderr and line in (tmp_path / "logs" / "log" / "kt.log").read_text()
    assert prefixes(arm, vnets["c"]) == ["10.30.0.0/16", "10.31.0.0/16"]
    assert not arm.exists(conn)
    (record,) = json.loads(record_file.read_text())["vhc_list"]
    assert record["id"].lower() == conn.lower()
    pending = record_file.read_text()

    # A run that does not list vnet-c cannot put it back: it says so.
    other = dict(data, vnet_cidr=[dict(data["vnet_cidr"][0], vnets={"vnet-a": "10.11.0.0/16"}), hub_entry])
    result = run_command("fast_span_admin", [write_yaml(tmp_path / "other.yaml", other)], arm, tmp_path)
    assert result.returncode == 40, result.stderr
    assert ("**Error** hub connections of vnet %s that a run of this command took down are not all back" % vnets["c"]
            in result.stderr) and str(record_file) in result.stderr
    assert not arm.exists(conn)

    # The same command again, the hub no longer busy: the connection is back.
    result = run_command("fast_span_admin", [path], arm, tmp_path)
    assert result.returncode == 0, result.stderr
    assert arm.exists(conn) and "that an earlier run took down" in result.stderr
    assert prefixes(arm, vnets["c"]) == ["10.30.0.0/16", "10.31.0.0/16"]
    assert json.loads(record_file.read_text())["restored"] is True
    # Nothing is left for a later run, whatever it lists; an operator's copy
    # of the pending record beside it is not one of kt's records.
    copy = record_file.with_name(record_file.name + ".orig")
    copy.write_text(pending)
    for later in (path, write_yaml(tmp_path / "other.yaml", other)):
        result = run_command("fast_span_admin", [later], arm, tmp_path)
        assert result.returncode == 0, result.stderr
        assert "earlier run" not in result.stderr and "not all back" not in result.stderr
    assert copy.read_text() == pending


def test_a_busy_peering_sync_is_asked_again_and_a_rerun_syncs_a_peering_left_out_of_sync(arm, vnets, tmp_path):
    """Azure answers the re-sync of b-to-a busy once: it is asked again. Busy
    on every try, the run ends 40 with b-to-a holding vnet-a's old space; a
    re-run finds the CIDR in place and the peering out of sync: it ends 40
    while Azure stays busy, and 0 once b-to-a is synced; a run after that has
    nothing to sync."""
    peering = "*/virtualnetworks/vnet-b/virtualnetworkpeerings/b-to-a"
    (tmp_path / "fast_span_admin.py").write_text(FAST_LAUNCHER)

    def remote_side():
        props = arm.get(vnets["b_to_a"])["properties"]
        return props["remoteAddressSpace"]["addressPrefixes"], props["peeringSyncLevel"]

    def busy(times):
        arm.fail("PUT", peering, 409, "AnotherOperationInProgress",
                 "Another operation on this or dependent resource is in progress.", times=times)

    def span_admin_run(cidrs):
        path = write_yaml(tmp_path / "input.yaml", span_admin_input(arm, cidrs))
        return run_command("fast_span_admin", [path], arm, tmp_path)

    busy(1)
    result = span_admin_run({"vnet-a": "10.11.0.0/16"})
    assert result.returncode == 0, result.stderr
    assert remote_side() == (["10.10.0.0/16", "10.11.0.0/16"], "FullyInSync")

    from kt.arm.meshkeeper import VnetManager
    busy(VnetManager.PeeringBusyTries)
    result = span_admin_run({"vnet-a": "10.11.0.0/16,10.12.0.0/16"})
    assert result.returncode == 40, result.stderr
    assert "AnotherOperationInProgress" in result.stderr and "Traceback" not in result.stderr
    assert prefixes(arm, vnets["a"]) == ["10.10.0.0/16", "10.11.0.0/16", "10.12.0.0/16"]
    assert remote_side() == (["10.10.0.0/16", "10.11.0.0/16"], "LocalNotInSync")

    busy(VnetManager.PeeringBusyTries)
    result = span_admin_run({"vnet-a": "10.11.0.0/16,10.12.0.0/16"})
    assert result.returncode == 40, result.stderr
    assert remote_side()[1] == "LocalNotInSync"

    result = span_admin_run({"vnet-a": "10.11.0.0/16,10.12.0.0/16"})
    assert result.returncode == 0, result.stderr
    assert remote_side() == (["10.10.0.0/16", "10.11.0.0/16", "10.12.0.0/16"], "FullyInSync")

    puts = len(arm.received("PUT", "*"))
    result = span_admin_run({"vnet-a": "10.11.0.0/16,10.12.0.0/16"})
    assert result.returncode == 0, result.stderr
    assert len(arm.received("PUT", "*")) == puts


@pytest.mark.parametrize("status, code, retry_after", [
    (403, "AuthorizationFailed", None), (503, "ServiceUnavailable", None), (429, "TooManyRequests", 1)])
def test_a_vnet_whose_read_is_refused_is_named_and_left_whole(arm, vnets, tmp_path, status, code, retry_after):
    """The hub-connected vnet-c cannot be read: its connection is never taken
    down and vnet-a is still changed; a throttled read is tried again after
    the wait ARM asks for."""
    hub = arm.add_hub(HUB_SUB, "rg-hub", "hub-east")
    conn = arm.add_hub_connection(hub, "conn-c", vnets["c"])
    data = span_admin_input(arm, {"vnet-c": "10.31.0.0/16", "vnet-a": "10.11.0.0/16"})
    data["vnet_cidr"][0]["vwan"] = {"subscription_id": HUB_SUB, "resource_group": "rg-hub", "vhub": "hub-east"}
    hub_entry = dict(data["vnet_cidr"][0], arm_subscription_id=HUB_SUB, vwan=None)
    del hub_entry["vnets"]
    data["vnet_cidr"].append(hub_entry)
    arm.fail("GET", "/subscriptions/%s/resourcegroups/rg-c/providers/microsoft.network/virtualnetworks/vnet-c" % SUB,
             status, code, "refused by the fake", retry_after=retry_after)

    result = span_admin(arm, tmp_path, data)

    assert "Traceback" not in result.stderr
    assert prefixes(arm, vnets["a"]) == ["10.10.0.0/16", "10.11.0.0/16"]
    assert arm.exists(conn)
    if status == 429:
        assert result.returncode == 0, result.stderr
        assert prefixes(arm, vnets["c"]) == ["10.30.0.0/16", "10.31.0.0/16"]
        reads = [r for r in arm.requests if r.method == "GET" and r.path.lower().endswith("/virtualnetworks/vnet-c")]
        assert [r.status for r in reads[:2]] == [429, 200]
        return
    assert result.returncode == 40, result.stderr
    assert ("**Error** vnet vnet-c cannot be read (HTTP %d %s: refused by the fake) -- not changed" % (status, code)
            in result.stderr)
    assert prefixes(arm, vnets["c"]) == ["10.30.0.0/16"]
    assert not arm.received("DELETE", "*/hubvirtualnetworkconnections/*")


def _connected_to_hub(arm, data, vnet_id, name):
    """The input's VNets connect to hub-east; `vnet_id` has its connection `name`."""
    hub = arm.add_hub(HUB_SUB, "rg-hub", "hub-east")
    conn = arm.add_hub_connection(hub, name, vnet_id)
    data["vnet_cidr"][0]["vwan"] = {"subscription_id": HUB_SUB, "resource_group": "rg-hub", "vhub": "hub-east"}
    hub_entry = dict(data["vnet_cidr"][0], arm_subscription_id=HUB_SUB, vwan=None)
    del hub_entry["vnets"]
    data["vnet_cidr"].append(hub_entry)
    return conn


@pytest.mark.parametrize("vnet, cidr, args, line", [
    ("vnet-c", "10.30.0.0/15", [],
     "**Error** 10.30.0.0/15 overlaps 10.30.0.0/16 of vnet vnet-c: Azure refuses overlapping address prefixes"
     " -- not changed"),
    ("vnet-d", "10.41.0.0/16", ["--delete"],
     "**Error** 10.41.0.0/16 of vnet vnet-d is used by subnet(s) data (10.41.1.0/24): Azure refuses to remove it"
     " -- not changed"),
    ("vnet-a", "10.11.0.0/16,10.20.128.0/17", [],
     "**Error** 10.20.128.0/17 overlaps 10.20.0.0/16 of vnet vnet-b, peered by a-to-b of vnet vnet-a: Azure refuses"
     " address spaces shared by peered vnets -- not changed"),
], ids=["overlaps-own-prefix", "delete-prefix-in-use", "overlaps-peered-vnet"])
def test_a_change_azure_would_refuse_keeps_the_hub_connection(arm, vnets, tmp_path, vnet, cidr, args, line):
    """Told from the VNet read before its hub connection is taken down: the
    connection stays, the VNet keeps its address space, and the run says why."""
    vnets["d"] = arm.add_vnet(SUB, "rg-d", "vnet-d", ["10.40.0.0/16", "10.41.0.0/16"],
                              subnets={"web": "10.40.1.0/24", "data": "10.41.1.0/24"})
    data = span_admin_input(arm, {vnet: cidr})
    conn = _connected_to_hub(arm, data, vnets[vnet[-1]], "conn-" + vnet)
    space = prefixes(arm, vnets[vnet[-1]])

    result = span_admin(arm, tmp_path, data, *args)

    assert result.returncode == 40, result.stderr
    assert line in result.stderr and line in (tmp_path / "logs" / "log" / "kt.log").read_text()
    assert arm.exists(conn) and arm.changes() == []
    assert prefixes(arm, vnets[vnet[-1]]) == space


NO_WAIT_LAUNCHER = """
import types
import kt.arm.meshkeeper
kt.arm.meshkeeper.time = types.SimpleNamespace(sleep=lambda seconds: None)
import kt.arm._span_admin
kt.arm._span_admin.main()
"""


def test_a_vnet_the_resource_manager_keeps_throttling_is_named_after_the_configured_tries(arm, vnets, tmp_path):
    import kt.arm.meshkeeper

    tries = kt.arm.meshkeeper.THROTTLE_TRIES
    data = span_admin_input(arm, {"vnet-c": "10.31.0.0/16", "vnet-a": "10.11.0.0/16"})
    conn = _connected_to_hub(arm, data, vnets["c"], "conn-c")
    path = "/subscriptions/%s/resourcegroups/rg-c/providers/microsoft.network/virtualnetworks/vnet-c" % SUB
    arm.fail("GET", path, 429, "TooManyRequests", "slow down", times=tries + 3, retry_after=30)
    (tmp_path / "no_wait_span_admin.py").write_text(NO_WAIT_LAUNCHER)

    result = run_command("no_wait_span_admin", [write_yaml(tmp_path / "input.yaml", data)], arm, tmp_path)

    assert result.returncode == 40, result.stderr
    reads = [r for r in arm.requests if r.method == "GET" and r.path.lower() == path]
    assert len(reads) == tries and {r.status for r in reads} == {429}
    assert ("**Error** vnet vnet-c cannot be read (HTTP 429 TooManyRequests: slow down) -- not changed"
            in result.stderr)
    assert prefixes(arm, vnets["c"]) == ["10.30.0.0/16"] and arm.exists(conn)
    assert not [r for r in arm.changes() if "vnet-c" in r.path.lower()]
    # The other VNet is still changed.
    assert prefixes(arm, vnets["a"]) == ["10.10.0.0/16", "10.11.0.0/16"]


@pytest.mark.parametrize("status, code, times", [
    (403, "AuthorizationFailed", None),
    (409, "AnotherOperationInProgress", None),
], ids=["refused", "busy-always"])
def test_a_vnet_whose_hub_connection_azure_does_not_take_back_is_named_last_and_a_rerun_puts_it_back(
        arm, vnets, tmp_path, status, code, times):
    """vnet-c reaches the hub by its connection alone. Azure takes the delete
    and the CIDR but refuses the re-creation (for good, or busy past every
    try): the run goes on with vnet-a, but leaves vnet-d, connected to the
    same hub, as it is (an ERROR names it), then ends non-zero with a last
    line that names vnet-c, its connection and the ways back; the record is
    kept. The same command again, Azure no longer refusing, puts the
    connection back and changes vnet-d."""
    import json

    vnet_d = arm.add_vnet(SUB, "rg-d", "vnet-d", ["10.40.0.0/16"])
    data = span_admin_input(arm, {"vnet-c": "10.31.0.0/16", "vnet-d": "10.41.0.0/16", "vnet-a": "10.11.0.0/16"})
    conn = _connected_to_hub(arm, data, vnets["c"], "conn-c")
    conn_d = arm.add_hub_connection(conn.split("/hubVirtualNetworkConnections/")[0], "conn-d", vnet_d)
    arm.fail("PUT", "*/hubvirtualnetworkconnections/conn-c", status, code, "refused by the fake", times=times)
    (tmp_path / "fast_span_admin.py").write_text(FAST_LAUNCHER)
    path = write_yaml(tmp_path / "input.yaml", data)

    result = run_command("fast_span_admin", [path], arm, tmp_path)

    assert result.returncode == 40, result.stderr
    assert "Traceback" not in result.stderr
    assert not arm.exists(conn)
    assert prefixes(arm, vnets["c"]) == ["10.30.0.0/16", "10.31.0.0/16"]
    assert prefixes(arm, vnets["a"]) == ["10.10.0.0/16", "10.11.0.0/16"]
    assert prefixes(arm, vnet_d) == ["10.40.0.0/16"] and arm.exists(conn_d)
    assert not [r for r in arm.changes() if "vnet-d" in r.path.lower() or "conn-d" in r.path.lower()]
    assert ("**Error** vnet vnet-d is not changed: hub hub-east did not take back the hub connection of vnet vnet-c "
            "in this run -- run the same command again once it does") in result.stderr
    (record_file,) = (tmp_path / "logs" / "log").glob("vhc_vnet-c_*.json")
    assert json.loads(record_file.read_text())["restored"] is False
    last = [line for line in result.stderr.splitlines() if line.strip()][-1]
    assert last.endswith(
        "**Error** vnet vnet-c is cut off from hub hub-east: its hub connection conn-c, taken down for the change, "
        "is not back -- run the same command again to put it back, or re-create it from its record in "
        + str(record_file)), result.stderr
    assert last in (tmp_path / "logs" / "log" / "kt.log").read_text()

    arm.forget_scripts()
    result = run_command("fast_span_admin", [path], arm, tmp_path)
    assert result.returncode == 0, result.stderr
    assert arm.exists(conn) and arm.exists(conn_d)
    assert json.loads(record_file.read_text())["restored"] is True
    assert prefixes(arm, vnet_d) == ["10.40.0.0/16", "10.41.0.0/16"]


@pytest.mark.parametrize("by_hand", [False, True], ids=["still-missing", "put-back-by-hand"])
def test_a_record_of_an_unlisted_vnet_is_named_while_its_connection_is_missing(arm, vnets, tmp_path, by_hand):
    """An earlier run took a connection of vnet-c down and kept its record. A
    run that lists vnet-a alone names that record (status 40) while the
    connection is missing, and says nothing of it (status 0) once a person
    has put the connection back."""
    import json

    data = span_admin_input(arm, {"vnet-a": "10.11.0.0/16"})
    conn = _connected_to_hub(arm, data, vnets["c"], "conn-c")
    taken = conn if by_hand else conn.replace("/conn-c", "/conn-gone")
    folder = tmp_path / "logs" / "log"
    folder.mkdir(parents=True)
    record_file = folder / "vhc_vnet-c_20261201T000000000000Z.json"
    record_file.write_text(json.dumps({"vnet": vnets["c"], "vhc_list": [{
        "id": taken, "name": taken.rsplit("/", 1)[-1], "type": "Microsoft.Network/virtualHubs/hubVirtualNetworkConnections",
        "properties": {"remoteVirtualNetwork": {"id": vnets["c"]}}}], "restored": False}, indent=2) + "\n")

    result = span_admin(arm, tmp_path, data)

    assert prefixes(arm, vnets["a"]) == ["10.10.0.0/16", "10.11.0.0/16"]
    line = ("**Error** hub connections of vnet %s that a run of this command took down are not all back -- list the "
            "vnet and run the command again, or re-create them from their record in %s" % (vnets["c"], record_file))
    if by_hand:
        assert result.returncode == 0, result.stderr
        assert "not all back" not in result.stderr
    else:
        assert result.returncode == 40, result.stderr
        assert line in result.stderr


@pytest.mark.parametrize("make_input, lock", [
    (span_admin_input, "logs/log/.kt-run.lock"),
    (azure_input, "out/%s/tmp/.kt-run.lock" % SUB),
], ids=["span-admin-input", "azure-input"])
def test_a_run_meeting_a_live_run_names_it_and_changes_nothing(arm, vnets, tmp_path, make_input, lock):
    """Another changing run (here a switch of the account) holds the lock of
    the log folder or the account: the run names it and changes nothing."""
    import fcntl
    import json
    import os
    import socket

    path = tmp_path / lock
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "a+") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        held.write(json.dumps({"command": "kt-arm-cutover", "pid": os.getpid(), "host": socket.gethostname(),
                               "start": "2026-12-18T08:00:00Z"}))
        held.flush()
        result = span_admin(arm, tmp_path, make_input(arm, CIDRS))

    assert result.returncode == 1, result.stderr
    assert ("**Error** %s is held by kt-arm-cutover (process %d on %s, started 2026-12-18T08:00:00Z)"
            % (path, os.getpid(), socket.gethostname())) in result.stderr
    assert "Traceback" not in result.stderr
    assert arm.changes() == []
