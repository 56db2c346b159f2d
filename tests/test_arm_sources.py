"""The Azure alert table and the two input sources of the VNet CIDR management
command."""
import os
import types

import pytest

import kt.arm.alert
import kt.arm.groundwork
import kt.arm.imp.SpanSources as sources
import kt.arm.inf.SpanSourceBase
import kt.tracesetup
from azfixtures import SUB_EAST, SUB_UNLISTED, SUB_WEST, fixture_path
from test_aws_support import lines  # noqa: F401

Alert = kt.arm.alert.Alert
Common = kt.arm.groundwork.Common


# ------------------------------------------------------------ alert table


@pytest.fixture(autouse=True)
def default_alerts(monkeypatch):
    monkeypatch.setattr(Alert, "AlertTable", {"vnet_name_length": 0, "vnet_peering": False, "vcpu_limit": False})


def vnet(name, peerings=()):
    return types.SimpleNamespace(name=name, virtual_network_peerings=list(peerings))


def test_without_setup_no_check_writes(lines):
    Alert.alertVnetNameLength(vnet("n" * 200))
    Alert.alertVnetPeering(vnet("v", ["p"]))
    assert lines == []


@pytest.mark.parametrize(
    "section, name, warned",
    [
        ({"VNET_Name_Length": 10}, "a" * 11, True),
        ({"vnet_name_length": 10}, "a" * 10, False),
        ({"vnet_name_length": 0}, "a" * 99, False),
        ({"vnet_name_length": -3}, "a" * 99, False),
    ],
)
def test_name_length_check(lines, section, name, warned):
    Alert.setupAlerts({"alert": section})
    Alert.alertVnetNameLength(vnet(name))
    expected = ["  **Alert** vnet name %s has more than 10 chars" % name] if warned else []
    assert lines.at("WARNING") == expected


@pytest.mark.parametrize(
    "setting, peerings, warned",
    [(True, [], False), (True, ["p1", "p2", "p3"], True), (1, ["p"], True), (False, ["p"], False), (None, ["p"], False)],
)
def test_peering_check(lines, setting, peerings, warned):
    Alert.setupAlerts({"alert": {} if setting is None else {"vnet_peering": setting}})
    Alert.alertVnetPeering(vnet("vnet-a", peerings))
    assert lines.at("WARNING") == (["  **Alert** vnet peering found in vnet-a"] if warned else [])


def test_setup_keeps_every_setting_and_tells_a_missing_section(lines):
    Alert.setupAlerts({"alert": {"vcpu_limit": True, "Vnet_Peering": True}})
    Alert.setupAlerts({"alert": None})
    Alert.setupAlerts({})
    assert Alert.AlertTable == {"vnet_name_length": 0, "vnet_peering": True, "vcpu_limit": True}
    assert lines.at("WARNING") == ["  **Alert** 'alert'"]


# ------------------------------------------------------------ input sources


def test_the_base_cannot_be_made_and_both_sources_can():
    with pytest.raises(TypeError):
        kt.arm.inf.SpanSourceBase.SpanSourceBase()
    for cls in (sources.ClusterVnetCidrMgmt, sources.MigrateVnetCidrMgmt):
        assert isinstance(cls(), kt.arm.inf.SpanSourceBase.SpanSourceBase)


def test_span_admin_source():
    data = Common.convert_yaml_to_json(fixture_path("span_admin"))
    source = sources.ClusterVnetCidrMgmt()
    assert source.intLogLocation(data) is kt.tracesetup
    assert kt.tracesetup.logging_config["handlers"]["logConsoleHandler"]["filename"] == "out/log/kt.log"
    assert os.path.isdir("out/log")
    creds = source.getVnetCidrSubscriptionInfo(data)
    assert creds[SUB_EAST]["app_id"] == "0d0d0d0d-0000-4000-8000-00000000000d"  # the second entry of the subscription
    accounts = source.getAccountList(data)
    assert accounts is data["vnet_cidr"] and len(accounts) == 3
    assert [Common.getSubscriptionVnets(a) for a in accounts][2] == {}


def test_migration_source():
    data = Common.convert_yaml_to_json(fixture_path("full"))
    data["account_info"][1]["vnets"].append({"vnet_name": "vnet-west", "qvl_cidr": "10.9.9.0/24"})
    source = sources.MigrateVnetCidrMgmt()
    assert source.intLogLocation(data) is kt.tracesetup and os.path.isdir("out/log")
    assert source.getVnetCidrSubscriptionInfo(data) == Common.getAzureSubscriptionInfo(data)
    accounts = source.getAccountList(data)
    assert [a["arm_subscription_id"] for a in accounts] == [SUB_EAST, SUB_WEST, SUB_UNLISTED]
    east, west, unlisted = accounts
    assert list(east) == ["arm_subscription_id", "arm_directory_id", "arm_application_id", "arm_application_secret_env",
                          "vwan", "vnets"]
    assert east["vnets"] == {"vnet-app1": "10.200.1.0/24", "vnet-app2": "10.200.2.0/24,10.200.3.0/24"}
    assert east["vwan"]["vhub"] == "hub-eastus" and west["vwan"] == {} and unlisted["vwan"] is None
    assert west["vnets"] == {"vnet-west": "10.9.9.0/24"}  # the later element wins
    assert (unlisted["arm_application_id"], unlisted["arm_application_secret_env"]) == (
        "0a0a0a0a-0000-4000-8000-00000000000a", "KT_TEST_ARM_SECRET_QUORVEL")


def full_without(path):
    data = Common.convert_yaml_to_json(fixture_path("full"))
    *parents, key = path
    node = data
    for p in parents:
        node = node[p]
    del node[key]
    return data


@pytest.mark.parametrize(
    "source, operation, data, message",
    [
        ("Cluster", "getAccountList", {"label": "SPAN_ADMIN"}, "**Error** YAML missing 'vnet_cidr'"),
        ("Cluster", "getAccountList", {"vnet_cidr": [{"arm_subscription_id": "s", "arm_directory_id": "d",
                                                      "arm_application_id": "a", "arm_application_secret_env": "E"}]},
         "**Error** YAML vnet_cidr[0] missing 'vwan'"),
        ("Cluster", "intLogLocation", {"vnet_cidr": []}, "**Error** YAML missing 'log_output'"),
        ("Migrate", "intLogLocation", {"terraform": {}}, "**Error** YAML terraform missing 'terraform_output'"),
        ("Migrate", "intLogLocation", {"label": "AZURE"}, "**Error** YAML missing 'terraform'"),
        ("Migrate", "getAccountList", ("account_info",), "**Error** YAML missing 'account_info'"),
        ("Migrate", "getAccountList", ("account_info", 1, "subscription_id"),
         "**Error** YAML account_info[1] missing 'subscription_id'"),
        ("Migrate", "getAccountList", ("account_info", 0, "vnets"), "**Error** YAML account_info[0] missing 'vnets'"),
        ("Migrate", "getAccountList", ("account_info", 0, "vnets", 1, "qvl_cidr"),
         "**Error** YAML account_info[0].vnets[1] missing 'qvl_cidr'"),
        ("Migrate", "getAccountList", ("azure_cred", "quorvel"),
         "**Error** YAML azure_cred has no entry for subscription %s and no 'quorvel' entry" % SUB_UNLISTED),
    ],
)
def test_faulty_inputs_end_with_one_error_line_naming_the_key(lines, source, operation, data, message):
    if isinstance(data, tuple):
        data = full_without(data)
    instance = getattr(sources, source + "VnetCidrMgmt")()
    with pytest.raises(SystemExit) as ended:
        getattr(instance, operation)(data)
    assert ended.value.code == 1
    assert lines.at("ERROR") == [message]
