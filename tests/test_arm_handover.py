"""Cutover: the steps of an Azure traffic switch and its revert, with the real
network, Resource Graph and lock clients and the discovery library against the
fake ARM. The Terraform writer is a double that keeps the association records
it is handed."""
import argparse
import ipaddress
import logging

import pytest

import kt.arm.handover
from armswitch_kit import GUID, OTHER_SUB, SUB, changes, lines, logs, nc, scope  # noqa: F401
from kt.arm.handover import Cutover

LOG = "kt.arm.handover"


class Terraform:
    records = []

    @classmethod
    def createSubnetAssociationTf(cls, record):
        cls.records.append(record)


@pytest.fixture(autouse=True)
def doubles(monkeypatch):
    monkeypatch.setattr(Cutover, "DryRun", False)
    monkeypatch.setattr(Terraform, "records", [])
    monkeypatch.setattr(kt.arm.handover, "tf", Terraform)


def rt_id(name, rg="rg-app"):
    return "/subscriptions/%s/resourceGroups/%s/providers/Microsoft.Network/routeTables/%s" % (SUB, rg, name)


@pytest.fixture
def staged(arm):
    """VNet "app" with its staged tables, ready for a switch."""
    app = arm.add_vnet(SUB, "rg-app", "app", ["10.1.0.0/16", "192.168.0.0/24"])
    for name, tags in [
        ("app-main-1", None),
        ("app-main-2", None),
        ("rt-web", None),
        ("rt-web-qv", {"Org_RT": "org_rt-web"}),
        ("rt-odd", {"Org_RT": "rt-web"}),
        ("rt-gone-qv", {"Org_RT": "org_rt-gone"}),
        ("app-rt-default", None),
        ("rt-other", None),
    ]:
        arm.add_route_table(SUB, "rg-app", name, tags=tags)
    for name, prefix, table, delegations in [
        ("a", "10.1.1.0/24", None, ()),
        ("b", "10.1.2.0/24", None, ()),
        ("c", "10.1.3.0/24", "app-rt-default", ()),
        ("web", "10.1.4.0/24", "rt-web", ()),
        ("GatewaySubnet", "10.1.255.0/27", None, ()),
        ("files", "10.1.5.0/24", None, ("Microsoft.Netapp/volumes",)),
        ("sql", "10.1.6.0/24", None, ("Microsoft.Sql/managedInstances",)),
        ("quorvel-spoke-gw", "10.1.7.0/24", "rt-web", ()),
        ("orphan", "10.1.8.0/24", "rt-other", ()),
        # The spoke gateway's own subnet, as the stage makes it: without a table.
        ("quorvel-spoke-subnet", "10.1.255.240/28", None, ()),
    ]:
        arm.add_subnet(app, name, prefix, route_table=rt_id(table) if table else None, delegations=delegations)
    return app


def vnet(arm, name="app", rg="rg-app", sub=SUB):
    return nc(arm, sub).virtual_networks.get(rg, name)


def tables_of(arm, vnet_id):
    return {
        s["name"]: (s["properties"].get("routeTable") or {}).get("id", "").rsplit("/", 1)[-1] or None
        for s in arm.subnets_of(vnet_id)
    }


YAML = {"default_route_table": "rt-default", "subscriptionInfo": {"alias": "sub_app"}}


def switch(arm, revert, yaml=YAML):
    client = nc(arm)
    table_map = {}
    staged_list = Cutover.discoverHopSheet(client, revert, vnet(arm), table_map)
    Cutover.updateSubnetAssociation(yaml, revert, client, vnet(arm), table_map)
    return staged_list, table_map


def test_a_vnet_name_that_is_no_terraform_name_is_referred_to_by_its_module_label(arm, scope, monkeypatch):
    """The association records refer to the module of the VNet file under the
    label the Azure writer gives it."""
    from kt.arm.io import ArmIO

    monkeypatch.setattr(ArmIO, "base", ArmIO.base)
    name = "1app.db"
    arm.add_vnet(SUB, "rg-app", name, ["10.7.0.0/16"], subnets={"a": "10.7.1.0/24"})
    arm.add_route_table(SUB, "rg-app", name + "-main-1")
    client = nc(arm)
    the_vnet = client.virtual_networks.get("rg-app", name)
    Cutover.discoverHopSheet(client, False, the_vnet, {})
    Cutover.updateSubnetAssociation(YAML, False, client, the_vnet, {})

    (record,) = Terraform.records
    assert record["route_table_ref"] == "module._1app_db.azurerm_route_table_quorvel_managed_main[0].id"
    assert record["rname"] == "_1app_db_a_1app_db-main-1"
    ArmIO.setupAccountFolder("acc")
    ArmIO.generateVpcTf({"vpc_id": name, "region": "eastus", "route_tables": "route_tables_1app_db",
                         "module_source": "../m", "resource_group": "rg-app", "provider": "app"})
    assert open("acc/aws-eastus-1app.db.tf").read().startswith('module "_1app_db" {')


def test_forward_switch_and_revert_with_association_records(arm, scope, logs, staged):
    staged_list, table_map = switch(arm, False)

    assert staged_list == ["app-main-1:rg-app", "app-main-2:rg-app", "rt-web-qv:rg-app"]
    assert table_map == {"rt-web": "rt-web-qv"}
    assert tables_of(arm, staged) == {
        "a": "app-main-1", "b": "app-main-2", "c": "app-main-1", "web": "rt-web-qv", "GatewaySubnet": None,
        "files": None, "sql": "app-main-2", "quorvel-spoke-gw": "rt-web", "orphan": "rt-other",
        "quorvel-spoke-subnet": None,
    }
    first, _, _, web, _ = Terraform.records
    assert first == {
        "vnet_name": "app",
        "subnet_id": staged + "/subnets/a",
        "subnet_ref": "azurerm_subnet.app_a.id",
        "route_table_id": rt_id("app-main-1"),
        "route_table_ref": "module.app.azurerm_route_table_quorvel_managed_main[0].id",
        "rname": "app_a_app-main-1",
        "provider": "sub_app",
    }
    assert [r["route_table_ref"] for r in Terraform.records] == [
        "module.app.azurerm_route_table_quorvel_managed_main[0].id",
        "module.app.azurerm_route_table_quorvel_managed_main[1].id",
        "module.app.azurerm_route_table_quorvel_managed_main[0].id",
        'module.app.azurerm_route_table_quorvel_managed["rt-web-qv"].id',
        "module.app.azurerm_route_table_quorvel_managed_main[1].id",
    ]
    assert web["rname"] == "app_web_rt-web-qv"
    assert lines(logs, LOG, logging.WARNING) == [
        "  **Alert** cannot find org_<hopSheetId> in the Org_RT tag of new route table " + rt_id("rt-odd"),
    ]
    # Without a copy of its table the subnet loses its path through the hub
    # once the VNet's hub connection goes: an error, the rest switched.
    assert lines(logs, LOG, logging.ERROR) == ["  **Alert** orphan associated to rt-other not copied -- skipped"]
    for line in (
        "  found Azure GatewaySubnet -- skipped ",
        "  files delegated to Microsoft.Netapp/volumes -- skipped",
        "  spoke gw subnet quorvel-spoke-gw -- skipped",
        "  spoke gw subnet quorvel-spoke-subnet -- skipped",
        "  switch web from rt-web to rt-web-qv",
        "  associate a to app-main-1",
    ):
        assert line in lines(logs, LOG)

    logs.clear()
    staged_list, table_map = switch(arm, True)

    assert table_map == {"rt-web-qv": "rt-web"}  # rt-gone-qv holds no subnet of the VNet
    assert tables_of(arm, staged) == {
        "a": "app-rt-default", "b": "app-rt-default", "c": "app-rt-default", "web": "rt-web", "GatewaySubnet": None,
        "files": None, "sql": "app-rt-default", "quorvel-spoke-gw": "rt-web", "orphan": "rt-other",
        "quorvel-spoke-subnet": None,
    }
    assert len(Terraform.records) == 5  # none in the revert direction
    assert "  re-associate a from app-main-1 to app-rt-default" in lines(logs, LOG)
    assert "  **Alert** orphan is using a route table rt-other that has not been copied -- skipped" in lines(
        logs, LOG, logging.WARNING)
    # The spoke gateway's subnet is left without a table on purpose: no alert.
    assert "  spoke gw subnet quorvel-spoke-subnet -- skipped" in lines(logs, LOG, logging.INFO)


def test_revert_without_default_table_leaves_main_subnets_without_table(arm, scope, logs, staged):
    switch(arm, False)
    logs.clear()

    switch(arm, True, {"default_route_table": "missing", "subscriptionInfo": {"alias": "x"}})

    assert tables_of(arm, staged)["a"] is None and tables_of(arm, staged)["web"] == "rt-web"
    # Read once for the VNet, not once per subnet.
    assert lines(logs, LOG, logging.INFO).count("  **Alert** app-missing not found") == 1
    assert "  re-associate a from app-main-1 to None" in lines(logs, LOG)


def test_forward_stops_when_a_main_table_is_missing(arm, scope, logs):
    app = arm.add_vnet(SUB, "rg-app", "app", ["10.1.0.0/16"], subnets={"a": "10.1.1.0/24", "b": "10.1.2.0/24"})
    arm.add_route_table(SUB, "rg-app", "app-main-1")

    switch(arm, False, {"default_route_table": None, "subscriptionInfo": {"alias": "x"}})

    assert tables_of(arm, app) == {"a": "app-main-1", "b": None}
    assert len(lines(logs, LOG, logging.ERROR)) == 1


def test_switch_dry_run_writes_terraform_records_but_changes_no_subnet(arm, scope, logs, staged):
    Cutover.setDryRun()
    switch(arm, False)
    assert len(Terraform.records) == 5
    assert changes(arm) == []
    assert tables_of(arm, staged)["a"] is None


def test_revert_puts_a_subnet_back_on_its_own_table_in_another_group(arm, scope, logs):
    # The subnet's table lives in a network resource group; the VNet's group
    # holds an unrelated table of the same name, listed after it.
    app = arm.add_vnet(SUB, "rg-app", "app", ["10.1.0.0/16"])
    own = arm.add_route_table(SUB, "rg-net", "rt-web")
    for name, tags in [("app-main-1", None), ("app-main-2", None), ("rt-web-qv", {"Org_RT": "org_rt-web"}),
                       ("rt-web", None)]:
        arm.add_route_table(SUB, "rg-app", name, tags=tags)
    web = arm.add_subnet(app, "web", "10.1.4.0/24", route_table=own)
    client, table_map, replaced = nc(arm), {}, {}

    Cutover.discoverHopSheet(client, False, vnet(arm), table_map, replaced_ids=replaced)
    Cutover.updateSubnetAssociation(YAML, False, client, vnet(arm), table_map)

    assert replaced == {"rt-web-qv": own}
    assert tables_of(arm, app) == {"web": "rt-web-qv"}

    table_map = {}
    Cutover.discoverHopSheet(client, True, vnet(arm), table_map)
    Cutover.updateSubnetAssociation(YAML, True, client, vnet(arm), table_map, replaced_ids=replaced)

    assert arm.get(web)["properties"]["routeTable"]["id"] == own
    assert "  switch web from rt-web-qv to rt-web in resource group rg-net" in lines(logs, LOG)
    assert lines(logs, LOG, logging.ERROR) == []


def test_revert_with_an_unreadable_default_table_leaves_main_subnets_alone(arm, scope, logs, staged):
    switch(arm, False)
    logs.clear()
    arm.fail("GET", "*/routetables/app-rt-default", 403, "AuthorizationFailed", "no access to app-rt-default")

    switch(arm, True)

    # Subnets on staged main tables stay there; the others go back.
    assert {k: v for k, v in tables_of(arm, staged).items() if k in ("a", "b", "c", "sql", "web")} == {
        "a": "app-main-1", "b": "app-main-2", "c": "app-main-1", "sql": "app-main-2", "web": "rt-web"}
    (error,) = lines(logs, LOG, logging.ERROR)
    assert error.startswith("  **Error** app-rt-default") and "no access to app-rt-default" in error
    assert not [m for m in lines(logs, LOG) if "not found" in m or "to None" in m]
    assert "  **Alert** a stays on app-main-1: the default table app-rt-default could not be read" in lines(
        logs, LOG, logging.WARNING)


@pytest.mark.parametrize("revert", [False, True])
def test_staged_tables_from_a_listing_read_earlier(arm, scope, staged, revert):
    # The subscription's tables are listed once per run; which of them serve
    # the VNet is read afresh: here web changed tables after the listing.
    if not revert:
        arm.associate(staged + "/subnets/web", rt_id("rt-other"))
    listing = list(nc(arm).route_tables.list_all())
    if revert:
        switch(arm, False)  # web onto rt-web-qv
    else:
        arm.associate(staged + "/subnets/web", rt_id("rt-web"))
    listed = len(arm.received("GET", "/subscriptions/*/providers/microsoft.network/routetables"))
    table_map = {}

    staged_list = Cutover.discoverHopSheet(nc(arm), revert, vnet(arm), table_map, tables=listing)

    assert table_map == ({"rt-web-qv": "rt-web"} if revert else {"rt-web": "rt-web-qv"})
    assert staged_list == ["app-main-1:rg-app", "app-main-2:rg-app", "rt-web-qv:rg-app"]
    assert len(arm.received("GET", "/subscriptions/*/providers/microsoft.network/routetables")) == listed


# ------------------------------------------------------------ propagation


@pytest.mark.parametrize(
    "revert, table_map, expected",
    [
        (False, {"rt-web": "rt-web-qv"}, ["app-main-1", "rt-web-qv"]),
        (True, {"rt-web-qv": "rt-web"}, ["app-main-1", "rt-web-qv"]),
        (False, {"rt-x": "rt-missing"}, ["app-main-1"]),
    ],
)
def test_propagation_of_staged_tables(arm, scope, logs, staged, revert, table_map, expected):
    # app-main-2 already has propagation off; a table that does not exist is an
    # INFO alert and left out.
    Cutover.setDisableHopSheetPropagation(nc(arm), vnet(arm), "app-main-2", True)
    base = len(arm.changes())

    records = Cutover.setDisableAllHopSheetPropagationInVnet(
        argparse.Namespace(revert=revert), nc(arm), vnet(arm),
        ["app-main-1:rg-app", "app-main-2:rg-app", "rt-web-qv:rg-app"], table_map, disableFlag=True)

    assert [r["route_table_name"] for r in records] == expected
    assert records[0] == {"vnet": "app", "resource_group": "rg-app", "route_table_name": "app-main-1",
                          "disable_bgp_route_propagation": False}
    assert [p.rsplit("/", 1)[-1] for _, p in changes(arm)[base:]] == expected
    for name in expected:
        assert arm.get(rt_id(name))["properties"]["disableBgpRoutePropagation"] is True
    assert lines(logs, LOG, logging.ERROR) == []
    if "rt-missing" in table_map.values():
        assert "  **Alert** rt-missing not found" in lines(logs, LOG, logging.INFO)


def test_propagation_failure_other_than_a_missing_table_is_an_error(arm, scope, logs, staged):
    arm.fail("GET", "*/routetables/rt-web-qv", 403, "AuthorizationFailed", "no access to rt-web-qv")

    assert Cutover.setDisableHopSheetPropagation(nc(arm), vnet(arm), "rt-web-qv", True) is None
    Cutover.restoreHopSheetPropagationInVnet(nc(arm), [{"resource_group": "rg-app", "route_table_name": "gone"}])

    (error,) = lines(logs, LOG, logging.ERROR)
    assert error.startswith("  **Error** ") and "no access to rt-web-qv" in error
    assert not [m for m in lines(logs, LOG) if "rt-web-qv not found" in m]
    assert "  **Alert** gone not found" in lines(logs, LOG, logging.INFO)


def test_propagation_restore_and_dry_run(arm, scope, logs, staged):
    arm.add_route_table(SUB, "rg-app", "rt-off", disable_bgp_route_propagation=True)
    records = [{"resource_group": "rg-app", "route_table_name": "rt-off", "disable_bgp_route_propagation": True}]

    Cutover.setDryRun()
    assert Cutover.setDisableHopSheetPropagation(nc(arm), vnet(arm), "app-main-1", True)["route_table_name"] == "app-main-1"
    Cutover.restoreHopSheetPropagationInVnet(nc(arm), records)
    assert changes(arm) == []

    Cutover.DryRun = False
    Cutover.restoreHopSheetPropagationInVnet(nc(arm), records)
    assert arm.get(rt_id("rt-off"))["properties"]["disableBgpRoutePropagation"] is False
    assert lines(logs, LOG).count("  enable propagate-gateway-route in rt-off") == 2


@pytest.mark.parametrize("step", ["switch", "restore"])
def test_propagation_update_that_ends_failed_is_an_error(arm, scope, logs, staged, step):
    # ARM accepts the update and runs it as a long-running operation that ends
    # Failed: the table keeps its setting, and the run must see it.
    arm.add_route_table(SUB, "rg-app", "rt-off", disable_bgp_route_propagation=True)
    arm.go_async("PUT", "*/routetables/rt-off", end="Failed", message="route table is busy")

    if step == "switch":
        assert Cutover.setDisableHopSheetPropagation(nc(arm), vnet(arm), "rt-off", False) is None
    else:
        Cutover.restoreHopSheetPropagationInVnet(nc(arm), [{"resource_group": "rg-app", "route_table_name": "rt-off"}])

    assert arm.get(rt_id("rt-off"))["properties"]["disableBgpRoutePropagation"] is True
    (error,) = lines(logs, LOG, logging.ERROR)
    assert error.startswith("  **Error** rt-off: ") and "route table is busy" in error


# ------------------------------------------------------------ gateways


@pytest.mark.parametrize(
    "gateway, asked, found, line",
    [
        ("ExpressRoute", "ExpressRoute", True, "- vnet app has VNG - ExpressRoute"),
        ("ExpressRoute", "Vpn", False, "- vnet app has VNG but NOT type Vpn"),
        ("Vpn", "Vpn", True, "- vnet app has VNG - Vpn"),
        (None, "Vpn", False, "- vnet app has no VNG"),
    ],
)
def test_vnet_gateway_detection(arm, scope, logs, gateway, asked, found, line):
    # The resource group's quote goes into the query as a literal.
    app = arm.add_vnet(SUB, "rg-o'app", "app", ["10.1.0.0/16"], subnets={"GatewaySubnet": "10.1.255.0/27"})
    if gateway:
        arm.add_gateway(SUB, "rg-o'app", "gw", app, gateway_type=gateway)
    cred = scope.generateAzureCredential(SUB)

    assert Cutover.isVnetWithVng(cred, vnet(arm, rg="rg-o'app"), asked) is found

    assert lines(logs, LOG) == [line]
    (query,) = arm.received("POST", "/providers/microsoft.resourcegraph/resources")
    assert query.body["subscriptions"] == [SUB]
    assert "subnet.id =~ '%s/subnets/GatewaySubnet'" % app.replace("'", "\\'") in query.body["query"]


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: Cutover.deduceGwNameWithSubnetCidr("eastus", "10.20.0.0/16"), "azu-use-0a140000-gw"),
        (lambda: Cutover.deduceGwNameWithSubnetCidr("japaneast", "192.168.1.0"), "azu-jae-c0a80100-gw"),
        (lambda: Cutover.deduceGwNameWithSubnetCidr("chinanorth2", "256.1.2.3.4/8"), "azu-chn2-100010203-gw"),
        (lambda: Cutover.deduceTransitNameWithRegion("westeurope"), "azu-euw-transit-gw"),
        (lambda: Cutover.deduceGwName({"vpc-1-123": "mapped-gw"}, "vpc-1", "web", "123"), "mapped-gw"),
        (lambda: Cutover.deduceGwName({}, "vpc-1", "web", "123"), "web-123-gw"),
    ],
)
def test_gateway_names(call, expected):
    assert call() == expected


@pytest.mark.parametrize("region", ["EastUS", "brazilsouth"])
def test_gateway_name_of_unknown_region_fails(region):
    with pytest.raises(KeyError):
        Cutover.deduceGwNameWithSubnetCidr(region, "10.0.0.0/16")


def test_region_table_and_constants():
    assert list(Cutover.region.items())[:2] == [("eastus", "use"), ("centralus", "usc")]
    assert len(Cutover.region) == 10 and (Cutover.VPN, Cutover.ER) == ("Vpn", "ExpressRoute")


@pytest.mark.parametrize(
    "ip, allowed, inside",
    [
        ("10.1.0.0/16", ["10.1.0.0/16"], True),
        ("10.1.2.0/24", ["10.0.0.0/8"], True),
        ("10.1.0.0/16", ["10.1.0.0/24"], False),
        ("10.1.0.0/16", [], False),
        ("fd00::/48", ["0.0.0.0/0"], False),
    ],
)
def test_expected_prefix(ip, allowed, inside):
    assert Cutover.isExpectedVpcPrefix(ip, [ipaddress.ip_network(a) for a in allowed]) is inside


def test_vnet_cidrs_within_the_allowed_networks(arm, scope, staged):
    yaml = {"allow_vnet_cidrs": [ipaddress.ip_network("10.0.0.0/8")]}
    assert Cutover.discoverVpcCidr(vnet(arm), yaml) == ["10.1.0.0/16"]


# ------------------------------------------------------------ locks


@pytest.mark.parametrize("locks, deleted, line", [
    (["first", "second"], ["first"], "  delete lock first"),
    ([], [], "  no vnet lock found"),
])
def test_vnet_lock(arm, scope, logs, locks, deleted, line):
    app = arm.add_vnet(SUB, "rg-app", "app", ["10.1.0.0/16"])
    for name in locks:
        arm.add_lock(app, name)

    assert Cutover.deleteVnetLock(scope.generateAzureCredential(SUB), vnet(arm)) is True

    assert [lock["name"] for lock in arm.locks_at(app)] == [n for n in locks if n not in deleted]
    assert lines(logs, LOG) == ["- Delete vnet lock in app", line]
    (listing,) = arm.received("GET", "*/providers/microsoft.authorization/locks")
    assert "/providers/Microsoft.Network//virtualNetworks/app/" in listing.sent_path


@pytest.mark.parametrize("where", ["resource group", "subscription"])
def test_an_inherited_lock_is_not_deleted_and_holds_the_vnet_back(arm, scope, logs, where):
    app = arm.add_vnet(SUB, "rg-app", "app", ["10.1.0.0/16"])
    above = "/subscriptions/%s/resourceGroups/rg-app" % SUB if where == "resource group" else "/subscriptions/" + SUB
    arm.add_lock(above, "held-above")
    arm.add_lock(app, "own")

    assert Cutover.deleteVnetLock(scope.generateAzureCredential(SUB), vnet(arm)) is False

    assert changes(arm) == []
    assert [l["name"] for l in arm.locks_at(above) + arm.locks_at(app)] == ["held-above", "own"]
    (error,) = lines(logs, LOG, logging.ERROR)
    assert error == "  **Error** lock held-above of %s is not a lock of vnet app itself -- not deleted" % above


def test_vnet_lock_dry_run_and_nothing_given(arm, scope, logs):
    app = arm.add_vnet(SUB, "rg-app", "app", ["10.1.0.0/16"])
    arm.add_lock(app, "keep")
    Cutover.deleteVnetLock(None, vnet(arm))
    Cutover.deleteVnetLock(scope.generateAzureCredential(SUB), None)
    assert lines(logs, LOG) == []

    Cutover.setDryRun()
    Cutover.deleteVnetLock(scope.generateAzureCredential(SUB), vnet(arm))
    assert changes(arm) == [] and lines(logs, LOG)[-1] == "  delete lock keep"


def test_vnet_lock_listing_refused_is_an_error(arm, scope, logs):
    arm.add_vnet(SUB, "rg-app", "app", ["10.1.0.0/16"])
    arm.fail("GET", "*/providers/microsoft.authorization/locks", 403, "AuthorizationFailed", "no lock access")

    Cutover.deleteVnetLock(scope.generateAzureCredential(SUB), vnet(arm))

    (error,) = lines(logs, LOG, logging.ERROR)
    assert "no lock access" in error


# ------------------------------------------------------------ peerings


@pytest.fixture
def peered(arm):
    app = arm.add_vnet(SUB, "rg-app", "app", ["10.1.0.0/16"])
    remote = arm.add_vnet(OTHER_SUB, "rg-r", "remote", ["10.9.0.0/16"])
    arm.add_peering(app, "qv-peer-transit", remote, useRemoteGateways=True)
    hub = arm.add_hub(SUB, "rg-hub", "hub-east")
    arm.add_hub_connection(hub, "conn-app", app)
    arm.add_peering(app, "p-gw", remote, useRemoteGateways=True, allowForwardedTraffic=True)
    arm.add_peering(app, "p-plain", remote)
    return app


def test_remote_gateway_use_off_and_back(arm, scope, logs, peered):
    records = Cutover.disableUseRemoteGwInPeering(SUB, nc(arm), vnet(arm), exclude="qv-peer-")

    assert records == [{
        "localSubscriptionId": SUB,
        "localRgName": "rg-app",
        "localVnetName": "app",
        "localPeeringName": "p-gw",
        "localPeering": {
            "id": peered + "/virtualNetworkPeerings/p-gw",
            "name": "p-gw",
            "allow_virtual_network_access": True,
            "allow_forwarded_traffic": True,
            "allow_gateway_transit": False,
            "use_remote_gateways": True,
            "remote_virtual_network": {"id": vnet(arm, "remote", "rg-r", OTHER_SUB).id},
        },
    }]
    flags = {p["name"]: p["properties"]["useRemoteGateways"] for p in arm.peerings_of(peered)}
    assert flags["p-gw"] is False and flags["qv-peer-transit"] is True
    assert [m for m in lines(logs, LOG) if "skipped" in m] == [
        "  controller created peering qv-peer-transit -- skipped",
        "  virtual hub connection %s -- skipped" % [n for n in flags if n.startswith("HV_")][0],
    ]

    Cutover.restoreUseRemoteGwInPeering(nc(arm), records)

    assert {p["name"]: p["properties"]["useRemoteGateways"] for p in arm.peerings_of(peered)}["p-gw"] is True
    assert "  set use_remote_gateways to True in p-gw" in lines(logs, LOG)


def test_remote_gateway_use_dry_run(arm, scope, logs, peered):
    Cutover.setDryRun()
    records = Cutover.disableUseRemoteGwInPeering(SUB, nc(arm), vnet(arm), exclude="qv-peer-")
    Cutover.restoreUseRemoteGwInPeering(nc(arm), records)
    assert [r["localPeeringName"] for r in records] == ["p-gw"]
    assert changes(arm) == []


def test_remote_gateway_use_failure_costs_one_peering(arm, scope, logs, peered):
    # The others go on; the unreadable one is an ERROR and named to the
    # caller: whether it still uses the remote gateway is unknown.
    arm.fail("GET", "*/virtualnetworkpeerings/qv-peer-transit", 400, "BadRequest", "peering unreadable")
    unread = []
    records = Cutover.disableUseRemoteGwInPeering(SUB, nc(arm), vnet(arm), unread=unread)
    assert [r["localPeeringName"] for r in records] == ["p-gw"] and unread == ["qv-peer-transit"]
    (error,) = lines(logs, LOG, logging.ERROR)
    assert error.startswith("  **Error** peering qv-peer-transit of ") and "peering unreadable" in error


@pytest.mark.parametrize("step", ["disable", "restore"])
def test_remote_gateway_update_that_ends_failed_is_an_error(arm, scope, logs, peered, step):
    # The peering update is accepted and ends Failed: the setting is unchanged,
    # and the failure is an error, not a silent success.
    records = []
    if step == "restore":
        records = Cutover.disableUseRemoteGwInPeering(SUB, nc(arm), vnet(arm), exclude="qv-peer-")
    arm.go_async("PUT", "*/virtualnetworkpeerings/p-gw", end="Failed", message="peering is busy")

    if step == "disable":
        assert Cutover.disableUseRemoteGwInPeering(SUB, nc(arm), vnet(arm), exclude="qv-peer-") == []
    else:
        Cutover.restoreUseRemoteGwInPeering(nc(arm), records)

    flag = {p["name"]: p["properties"]["useRemoteGateways"] for p in arm.peerings_of(peered)}["p-gw"]
    assert flag is (step == "disable")
    (error,) = lines(logs, LOG, logging.ERROR)
    assert error.startswith("  **Error** ") and "peering is busy" in error


def test_remote_gateway_use_restored_on_a_disconnected_peering_is_an_alert(arm, scope, logs):
    # The remote side was deleted and made again between switch and revert:
    # the peering stays Disconnected, whatever the restore writes into it.
    app = arm.add_vnet(SUB, "rg-app", "app", ["10.1.0.0/16"])
    remote = arm.add_vnet(SUB, "rg-r", "remote", ["10.9.0.0/16"])
    arm.peer(app, remote, "p-gw", "p-back", useRemoteGateways=True)
    records = Cutover.disableUseRemoteGwInPeering(SUB, nc(arm), vnet(arm))
    back = nc(arm).virtual_network_peerings.get("rg-r", "remote", "p-back")
    nc(arm).virtual_network_peerings.begin_delete("rg-r", "remote", "p-back").result()
    nc(arm).virtual_network_peerings.begin_create_or_update("rg-r", "remote", "p-back", back).result()

    Cutover.restoreUseRemoteGwInPeering(nc(arm), records)

    (peering,) = [p for p in arm.peerings_of(app) if p["name"] == "p-gw"]
    assert peering["properties"]["useRemoteGateways"] is True
    assert peering["properties"]["peeringState"] == "Disconnected"
    assert lines(logs, LOG, logging.WARNING) == [
        "  **Alert** peering p-gw is Disconnected: use_remote_gateways is set back, but the peering carries no "
        "traffic until it is deleted and created again"]


def test_each_peering_is_handed_over_before_its_update_is_sent(arm, scope, peered):
    # The caller records each peering before its change is sent, so that a
    # stop right after the update still leaves the record of it.
    seen = []

    def before(record):
        seen.append((record["localPeeringName"], len(arm.received("PUT", "*/virtualnetworkpeerings/*"))))

    records = Cutover.disableUseRemoteGwInPeering(SUB, nc(arm), vnet(arm), exclude="qv-peer-", beforeChange=before)

    assert seen == [("p-gw", 0)] and [r["localPeeringName"] for r in records] == ["p-gw"]
    assert len(arm.received("PUT", "*/virtualnetworkpeerings/*")) == 1


# ------------------------------------------------------------ transit VNet


class Reply:
    def __init__(self, body):
        self.body = body

    def json(self):
        return self.body


def controller(gateways, accounts, refused=()):
    class Quorvel:
        calls = []

        @classmethod
        def list_gateway_info(cls, **kw):
            cls.calls.append(("list_gateway_info", kw))
            return Reply({"return": "gateways" not in refused, "results": gateways})

        @classmethod
        def list_accounts(cls, **kw):
            cls.calls.append(("list_accounts", kw))
            return Reply({"return": "accounts" not in refused, "results": {"account_list": accounts}})

    return Quorvel


ACCOUNT = {"account_name": "azure-transit", "arm_subscription_id": OTHER_SUB, "arm_ad_client_id": "c",
           "arm_ad_tenant_id": "t"}


@pytest.mark.parametrize(
    "gateways, accounts, refused, error",
    [
        ([{"gw_name": "azu-use-transit-gw", "account_name": "azure-transit", "vpc_id": "transit:rg-t:extra"}],
         [ACCOUNT], (), None),
        ([{"gw_name": "other", "account_name": "a", "vpc_id": "v:r"}], [ACCOUNT], (),
         "  **Error** No account info for transit gateway azu-use-transit-gw found in controller"),
        ([], [], ("gateways",), "  **Error** Failed to get gateway info from controller"),
        ([{"gw_name": "azu-use-transit-gw", "account_name": "azure-transit", "vpc_id": "transit:rg-t"}], [],
         ("accounts",), "  **Error** Failed to get account info from controller"),
        ([{"gw_name": "azu-use-transit-gw", "account_name": "azure-transit", "vpc_id": "transit:rg-t"}],
         [{"account_name": "someone-else"}], (), "  **Error** Failed to identify Azure account info for azure-transit"),
        ([{"gw_name": "azu-use-transit-gw", "account_name": "azure-transit", "vpc_id": "vpc-0a1b"}], [ACCOUNT], (),
         "  **Error** No account info for transit gateway azu-use-transit-gw found in controller"),
    ],
)
def test_transit_vnet(arm, scope, logs, monkeypatch, gateways, accounts, refused, error):
    arm.add_vnet(OTHER_SUB, "rg-t", "transit", ["10.200.0.0/16"])
    monkeypatch.setattr(kt.arm.handover, "qv", controller(gateways, accounts, refused))

    cred, transit = Cutover.getTransitVnet(api_endpoint_url="https://ctrl/v1/api", CID="cid",
                                           gw_name="azu-use-transit-gw")

    if error is None:
        assert cred.getSubId() == OTHER_SUB and transit.name == "transit"
        assert lines(logs, LOG)[-1] == "  azu-use-transit-gw in vnet transit resource group rg-t"
        assert kt.arm.handover.qv.calls[1] == (
            "list_accounts", {"api_endpoint_url": "https://ctrl/v1/api", "CID": "cid", "iam_based": "false"})
    else:
        assert (cred, transit) == (None, None)
        assert lines(logs, LOG, logging.ERROR) == [error]
