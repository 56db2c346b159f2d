"""HubFabric: a VNet's virtual-hub connections found, deleted, kept as records
and re-created, with the real network and Resource Graph clients against the
fake ARM."""
import importlib.metadata
import json
import logging

import pytest

from armswitch_kit import GUID, HUB_SUB, OTHER_SUB, SUB, changes, lines, logs, nc, scope  # noqa: F401
from kt.arm.res.HubFabric import HubFabric

LOG = "kt.arm.res.HubFabric"
VWAN = {"subscription_id": HUB_SUB, "resource_group": "rg-hub", "vhub": "hub-east"}


def vnet_id(sub, rg, name):
    return "/subscriptions/%s/resourceGroups/%s/providers/Microsoft.Network/virtualNetworks/%s" % (sub, rg, name)


@pytest.mark.parametrize(
    "name, hub",
    [
        ("HV_hub-east_" + GUID, "hub-east"),
        ("HV_my_hub_2_" + GUID, "my_hub_2"),  # a hub name with "_" comes back whole
        ("HV_hub_xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", "hub"),  # any characters in the GUID's groups
        ("vnet-shared", None),
        ("HV_hub_" + GUID[:-1], None),  # last group one short
        ("HV_hub", None),
    ],
)
def test_hub_name_from_peering(name, hub):
    assert HubFabric.getVHubNameFromPeering(vnet_id(SUB, "rg", name)) == hub


def test_installs_only_a_network_sdk_whose_records_are_the_rest_form():
    # Before 31 the SDK's models serialise by attribute name and take no
    # document: the records kept for a revert could not be re-created.
    from packaging.requirements import Requirement

    (network,) = [Requirement(r) for r in importlib.metadata.requires("kt") if r.startswith("azure-mgmt-network")]
    assert not network.specifier.contains("30.2.0") and network.specifier.contains("31.0.0")


@pytest.fixture
def attached(arm):
    """VNet "app" attached to hub-east (hubs' subscription) beside an ordinary peering."""
    app = arm.add_vnet(SUB, "rg-app", "app", ["10.1.0.0/16"])
    shared = arm.add_vnet(OTHER_SUB, "rg-shared", "shared", ["10.9.0.0/16"])
    arm.peer(app, shared)
    hub = arm.add_hub(HUB_SUB, "rg-hub", "hub-east")
    conn = arm.add_hub_connection(hub, "conn-app", app, enableInternetSecurity=True)
    return app, hub, conn


def get_vnet(arm, sub, rg, name):
    return nc(arm, sub).virtual_networks.get(rg, name)


def test_delete_record_and_restore_through_json(arm, scope, logs, attached):
    app, hub, conn = attached
    vnet = get_vnet(arm, SUB, "rg-app", "app")

    found = HubFabric.deleteVHubConnection(vnet, {"vwan": VWAN})

    assert [c.name for c in found] == ["conn-app"]
    assert not arm.exists(conn)
    assert not [p for p in arm.peerings_of(app) if p["name"].startswith("HV_")]
    assert changes(arm) == [("DELETE", conn.lower())]

    # The record is the connection's REST form and survives the JSON revert record.
    records = json.loads(json.dumps(HubFabric.getSerialize(found)))
    assert records[0]["id"].lower() == conn.lower() and records[0]["name"] == "conn-app"
    assert records[0]["properties"]["remoteVirtualNetwork"]["id"].lower() == app.lower()

    HubFabric.restoreVhcConnection(vnet, {"vwan": VWAN}, records)

    assert arm.get(conn)["properties"]["enableInternetSecurity"] is True
    assert [p for p in arm.peerings_of(app) if p["name"].startswith("HV_")]
    assert lines(logs, LOG) == [
        "- Lookup virtual HUB connection to vnet app (rg-app in %s)" % SUB,
        "  delete connection conn-app in hub-east (rg-hub in %s)" % HUB_SUB,
        "- Restore virtual HUB connection to vnet app (rg-app in %s)" % SUB,
        "  create connection conn-app to hub-east (rg-hub in %s)" % HUB_SUB,
    ]


def test_each_connection_is_handed_over_before_its_delete_is_sent(arm, scope):
    # The caller keeps each record before the delete goes out, so that a stop
    # once Azure has accepted the delete still leaves the record of it.
    app = arm.add_vnet(SUB, "rg-app", "app", ["10.1.0.0/16"])
    conn = arm.add_hub_connection(arm.add_hub(SUB, "rg-hub", "hub-east"), "conn-app", app)
    west = arm.add_hub_connection(arm.add_hub(SUB, "rg-hub", "hub-west"), "conn-app-2", app)
    seen, handed = [], []

    def before(record):
        seen.append((record["name"], len(arm.received("DELETE"))))
        handed.append(record)

    found = HubFabric.deleteVHubConnection(get_vnet(arm, SUB, "rg-app", "app"), {"vwan": None}, beforeDelete=before)

    assert seen == [("conn-app", 0), ("conn-app-2", 1)]
    assert handed == HubFabric.getSerialize(found)  # the form the revert record keeps
    assert not arm.exists(conn) and not arm.exists(west)


def test_hub_found_through_resource_graph_with_an_escaped_name(arm, scope, logs):
    # Without a vwan entry the hub is searched in the VNet's own subscription;
    # the name goes into the query as a string literal, quote and all.
    app = arm.add_vnet(SUB, "rg-app", "app", ["10.1.0.0/16"])
    hub = arm.add_hub(SUB, "rg-o'hub", "o'hub")
    conn = arm.add_hub_connection(hub, "conn-app", app)

    found = HubFabric.deleteVHubConnection(get_vnet(arm, SUB, "rg-app", "app"), {"vwan": None})

    assert [c.name for c in found] == ["conn-app"]
    assert not arm.exists(conn)
    (query,) = arm.received("POST", "/providers/microsoft.resourcegraph/resources")
    assert query.body["subscriptions"] == [SUB]
    assert query.body["options"]["resultFormat"] == "objectArray"
    assert "name contains 'o\\'hub'" in query.body["query"]


def test_resource_graph_row_of_another_hub_is_passed_over(arm, scope, logs):
    # "hub-east" is contained in "hub-east-2", whose group comes first among
    # the query's rows; no hub "hub-east" lives there.
    app = arm.add_vnet(SUB, "rg-app", "app", ["10.1.0.0/16"])
    arm.add_hub(SUB, "rg-a", "hub-east-2")
    conn = arm.add_hub_connection(arm.add_hub(SUB, "rg-b", "hub-east"), "conn-app", app)

    found = HubFabric.deleteVHubConnection(get_vnet(arm, SUB, "rg-app", "app"), {"vwan": None})

    assert [c.name for c in found] == ["conn-app"]
    assert changes(arm) == [("DELETE", conn.lower())]
    assert lines(logs, LOG, logging.ERROR) == []


def test_vnet_without_hub_peering(arm, scope, logs):
    app = arm.add_vnet(SUB, "rg-app", "app", ["10.1.0.0/16"])
    arm.peer(app, arm.add_vnet(SUB, "rg-app", "other", ["10.2.0.0/16"]))

    assert HubFabric.deleteVHubConnection(get_vnet(arm, SUB, "rg-app", "app"), {"vwan": {}}) == []
    assert lines(logs, LOG)[-1] == "  no virtual HUB connection found"
    HubFabric.restoreVhcConnection(get_vnet(arm, SUB, "rg-app", "app"), {}, [])
    assert lines(logs, LOG)[-1] == "  no virtual HUB connection found"
    assert changes(arm) == []


def test_every_hub_check_runs_before_the_first_delete(arm, scope, logs, attached):
    # The second hub peering leads to a hub the input does not name: the
    # process ends, and the first connection is still in place.
    app, hub, conn = attached
    west = arm.add_hub(HUB_SUB, "rg-hub", "hub-west")
    arm.add_hub_connection(west, "conn-app-west", app)

    with pytest.raises(SystemExit) as ended:
        HubFabric.deleteVHubConnection(get_vnet(arm, SUB, "rg-app", "app"), {"vwan": VWAN})

    assert ended.value.code == 1
    assert changes(arm) == []
    assert arm.exists(conn)
    assert lines(logs, LOG, logging.ERROR) == [
        "  **Error** vnet app is connected to hub-west, not hub-east given in YAML"
    ]


def test_same_named_vnet_of_another_subscription_never_matches(arm, scope, logs):
    # Another subscription's "app" in a resource group of the same name is
    # connected to the hub; our "app" only has a hub peering.
    hub = arm.add_hub(SUB, "rg-hub", "hub-east")
    twin = arm.add_vnet(OTHER_SUB, "rg-app", "app", ["10.1.0.0/16"])
    twin_conn = arm.add_hub_connection(hub, "conn-twin", twin)
    hub_vnet = arm.peerings_of(twin)[0]["properties"]["remoteVirtualNetwork"]["id"]
    app = arm.add_vnet(SUB, "rg-app", "app", ["10.1.0.0/16"])
    arm.add_peering(app, "HV_hub-east_" + GUID, hub_vnet)

    with pytest.raises(SystemExit) as ended:
        HubFabric.deleteVHubConnection(get_vnet(arm, SUB, "rg-app", "app"), {"vwan": ""})

    assert ended.value.code == 1
    assert arm.exists(twin_conn) and changes(arm) == []
    assert lines(logs, LOG, logging.ERROR) == [
        "  **Error** connected to hub-east, but cannot find the connection in %s" % SUB
    ]


@pytest.mark.parametrize("app_side", ["no-hub-peering", "stale-hub-peering", "connected-too"])
def test_connection_belongs_to_the_exact_vnet_never_a_name_prefix(arm, scope, logs, app_side):
    # "app-dr" (same subscription and group, listed first in the hub) is
    # connected; switching "app" must never take its connection.
    app_dr = arm.add_vnet(SUB, "rg-app", "app-dr", ["10.2.0.0/16"])
    app = arm.add_vnet(SUB, "rg-app", "app", ["10.1.0.0/16"])
    hub = arm.add_hub(HUB_SUB, "rg-hub", "hub-east")
    dr_conn = arm.add_hub_connection(hub, "conn-app-dr", app_dr)
    own = []
    if app_side == "stale-hub-peering":  # a hub peering left without its connection
        (hv,) = [p["properties"]["remoteVirtualNetwork"]["id"] for p in arm.peerings_of(app_dr)]
        arm.add_peering(app, "HV_hub-east_" + GUID, hv)
    elif app_side == "connected-too":
        own = [arm.add_hub_connection(hub, "conn-app", app)]
    vnet = get_vnet(arm, SUB, "rg-app", "app")

    if app_side == "stale-hub-peering":
        with pytest.raises(SystemExit):
            HubFabric.deleteVHubConnection(vnet, {"vwan": VWAN})
    else:
        found = HubFabric.deleteVHubConnection(vnet, {"vwan": VWAN})
        assert [c.name for c in found] == ["conn-app" for _ in own]

    assert arm.exists(dr_conn)
    assert changes(arm) == [("DELETE", c.lower()) for c in own]


def test_failed_delete_keeps_the_connection_in_the_list(arm, scope, logs, attached):
    app, hub, conn = attached
    arm.fail("DELETE", "*/hubvirtualnetworkconnections/conn-app", 409, "Conflict", "hub is busy")

    found = HubFabric.deleteVHubConnection(get_vnet(arm, SUB, "rg-app", "app"), {"vwan": VWAN})

    assert [c.name for c in found] == ["conn-app"]
    assert any("hub is busy" in m for m in lines(logs, LOG, logging.ERROR))


def test_failed_create_is_logged_and_the_next_record_follows(arm, scope, logs, attached):
    app, hub, conn = attached
    vnet = get_vnet(arm, SUB, "rg-app", "app")
    records = HubFabric.getSerialize(HubFabric.deleteVHubConnection(vnet, {"vwan": VWAN}))
    broken = dict(records[0], name="conn-broken", id=records[0]["id"].replace("conn-app", "conn-broken"))
    arm.fail("PUT", "*/conn-broken", 400, "InvalidRequest", "refused")

    missing = HubFabric.restoreVhcConnection(vnet, {}, [broken] + records)

    # The caller learns which connections are not back.
    assert missing == ["conn-broken"]
    assert arm.exists(conn)
    assert [m for m in lines(logs, LOG, logging.ERROR) if "refused" in m]


def test_dry_run_looks_up_and_logs_but_changes_nothing(arm, scope, logs, attached):
    app, hub, conn = attached
    scope.setDryRun()
    vnet = get_vnet(arm, SUB, "rg-app", "app")

    found = HubFabric.deleteVHubConnection(vnet, {"vwan": VWAN})
    HubFabric.restoreVhcConnection(vnet, {}, HubFabric.getSerialize(found))

    assert [c.name for c in found] == ["conn-app"]
    assert changes(arm) == []
    assert "  delete connection conn-app in hub-east (rg-hub in %s)" % HUB_SUB in lines(logs, LOG)
    assert "  create connection conn-app to hub-east (rg-hub in %s)" % HUB_SUB in lines(logs, LOG)
