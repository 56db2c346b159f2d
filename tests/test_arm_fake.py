"""The fake ARM, tried with the real azure-mgmt clients, azure-identity and requests."""
import json

import pytest
import requests
from azure.core.exceptions import ClientAuthenticationError, HttpResponseError, ResourceExistsError
from azure.mgmt.network import NetworkManagementClient
from azure.mgmt.network import models as nm
from azure.mgmt.resource.locks import ManagementLockClient
from azure.mgmt.resourcegraph import ResourceGraphClient
from azure.mgmt.resourcegraph import models as gm

from fakes.arm import FakeArm

SUB = "6b1c3f0e-1111-4a2b-9c3d-000000000001"
SUB2 = "6b1c3f0e-2222-4a2b-9c3d-000000000002"


@pytest.fixture
def land(arm):
    """Two peered VNets, one with a route table and a gateway subnet, a hub
    connected to the second."""
    v1 = arm.add_vnet(SUB, "rg-a", "vnet-a", ["10.1.0.0/16"], subnets={"app": "10.1.1.0/24", "GatewaySubnet": "10.1.255.0/27"})
    v2 = arm.add_vnet(SUB, "rg-b", "vnet-b", ["10.2.0.0/16"], subnets={"web": "10.2.1.0/24"})
    rt = arm.add_route_table(SUB, "rg-a", "rt-app", tags={"Org_RT": "org_rt-old"})
    arm.associate(v1 + "/subnets/app", rt)
    arm.peer(v1, v2, "a-to-b", "b-to-a")
    hub = arm.add_hub(SUB, "rg-hub", "hub-east")
    arm.add_hub_connection(hub, "conn-b", v2)
    return {"v1": v1, "v2": v2, "rt": rt, "hub": hub}


@pytest.fixture
def nc(arm):
    return NetworkManagementClient(arm.credential(), SUB, base_url=arm.endpoint)


def rest(arm, method, path, body=None, token=True, **query):
    query.setdefault("api-version", "2021-02-01")
    headers = {"Authorization": "Bearer " + arm.token()} if token else {}
    return requests.request(method, arm.endpoint + path, params=query, json=body, headers=headers, timeout=10)


def test_vnets_subnets_route_tables_round_trip(arm, land, nc):
    vnets = {v.name: v for v in nc.virtual_networks.list_all()}
    assert sorted(vnets) == ["vnet-a", "vnet-b"]
    assert [s.name for s in vnets["vnet-a"].subnets] == ["app", "GatewaySubnet"]
    assert [p.name for p in vnets["vnet-a"].virtual_network_peerings] == ["a-to-b"]
    assert vnets["vnet-a"].virtual_network_peerings[0].peering_state == "Connected"

    table = nc.route_tables.get("rg-a", "rt-app")
    assert table.tags == {"Org_RT": "org_rt-old"}
    assert [s.id for s in table.subnets] == [land["v1"] + "/subnets/app"]
    # a route table in use cannot go; moved off, it can
    with pytest.raises(HttpResponseError, match="InUseRouteTableCannotBeDeleted"):
        nc.route_tables.begin_delete("rg-a", "rt-app").result()
    staged = nc.route_tables.begin_create_or_update(
        "rg-a", "vnet-a-main-1", nm.RouteTable(location="eastus", disable_bgp_route_propagation=True)
    ).result()
    assert staged.provisioning_state == "Succeeded" and staged.disable_bgp_route_propagation is True
    subnet = nc.subnets.get("rg-a", "vnet-a", "app")
    subnet.route_table = nm.RouteTable(id=staged.id)
    nc.subnets.begin_create_or_update("rg-a", "vnet-a", "app", subnet).result()
    assert nc.route_tables.get("rg-a", "rt-app").subnets == []
    nc.route_tables.begin_delete("rg-a", "rt-app").result()
    assert not arm.exists(land["rt"])
    assert [t.name for t in nc.route_tables.list_all()] == ["vnet-a-main-1"]
    # a subnet without table, and one deleted
    subnet.route_table = None
    nc.subnets.begin_create_or_update("rg-a", "vnet-a", "app", subnet).result()
    assert "routeTable" not in arm.get(land["v1"] + "/subnets/app")["properties"]
    nc.subnets.begin_delete("rg-a", "vnet-a", "app").result()
    assert [s.name for s in nc.subnets.list("rg-a", "vnet-a")] == ["GatewaySubnet"]
    assert [(r.method, r.status) for r in arm.changes()] == [
        ("DELETE", 400), ("PUT", 200), ("PUT", 200), ("DELETE", 200), ("PUT", 200), ("DELETE", 200)
    ]


def test_login_token_and_secret(arm, land):
    # no token, a made-up token, a wrong secret
    assert rest(arm, "GET", land["v1"], token=False).status_code == 401
    r = requests.get(arm.endpoint + land["v1"], params={"api-version": "2021-02-01"},
                     headers={"Authorization": "Bearer made-up"}, timeout=10)
    assert r.status_code == 401 and r.json()["error"]["code"] == "AuthenticationFailed"
    bad = NetworkManagementClient(arm.credential(secret="wrong"), SUB, base_url=arm.endpoint)
    with pytest.raises(ClientAuthenticationError):
        bad.virtual_networks.get("rg-a", "vnet-a")
    good = NetworkManagementClient(arm.credential(), SUB, base_url=arm.endpoint)
    assert good.virtual_networks.get("rg-a", "vnet-a").name == "vnet-a"
    logins = arm.received("POST", "*/oauth2/v2.0/token")
    assert len(logins) == 2 and {r.body["client_id"] for r in logins} == {arm.client_id}
    assert arm.client_secret not in repr(arm.requests) and "wrong" not in repr([r.body for r in arm.requests])
    assert arm.changes() == []


@pytest.mark.parametrize("end", ["Succeeded", "Failed"])
def test_async_operations(arm, land, nc, end):
    peering = nc.virtual_network_peerings.get("rg-a", "vnet-a", "a-to-b")
    peering.use_remote_gateways = True
    arm.go_async("PUT", "*/virtualnetworkpeerings/a-to-b", end=end)
    arm.go_async("DELETE", "*/virtualnetworkpeerings/b-to-a", end=end)
    poller = nc.virtual_network_peerings.begin_create_or_update("rg-a", "vnet-a", "a-to-b", peering)
    deleter = nc.virtual_network_peerings.begin_delete("rg-b", "vnet-b", "b-to-a")
    if end == "Succeeded":
        assert poller.result().use_remote_gateways is True
        deleter.result()
        assert arm.get(land["v1"] + "/virtualNetworkPeerings/a-to-b")["properties"]["peeringState"] == "Disconnected"
    else:
        for p in (poller, deleter):
            with pytest.raises(HttpResponseError, match="scripted asynchronous failure"):
                p.result()
        assert arm.get(land["v1"] + "/virtualNetworkPeerings/a-to-b")["properties"]["useRemoteGateways"] is False
        assert arm.exists(land["v2"] + "/virtualNetworkPeerings/b-to-a")
    assert [(r.method, r.status) for r in arm.changes()] == [("PUT", 201), ("DELETE", 202)]
    op = arm.received("PUT")[0]
    assert op.path.endswith("/a-to-b")


def test_paging_and_scripted_errors(arm, land, nc):
    arm.add_vnet(SUB, "rg-c", "vnet-c", ["10.3.0.0/16"])
    arm.page_size = 2
    assert [v.name for v in nc.virtual_networks.list_all()] == ["vnet-a", "vnet-b", "vnet-c"]
    assert [r.query.get("$skiptoken") for r in arm.received("GET", "*/virtualnetworks")] == [None, "2"]

    arm.fail("GET", "*/routetables/rt-app", status=403, code="AuthorizationFailed", message="no right")
    arm.fail("PUT", "*/subnets/*", status=409, code="AnotherOperationInProgress", times=2)
    with pytest.raises(HttpResponseError) as e:
        nc.route_tables.get("rg-a", "rt-app")
    assert e.value.status_code == 403 and e.value.error.code == "AuthorizationFailed"
    for _ in range(2):
        assert rest(arm, "PUT", land["v1"] + "/subnets/app", {"properties": {"addressPrefix": "10.1.1.0/24"}}).status_code == 409
    assert rest(arm, "PUT", land["v1"] + "/subnets/app", {"properties": {"addressPrefix": "10.1.1.0/24"}}).status_code == 200
    assert nc.route_tables.get("rg-a", "rt-app").name == "rt-app"


@pytest.mark.parametrize(
    "body",
    [
        {"address_space": {"address_prefixes": ["10.1.0.0/16"]}},
        {"properties": {"address_space": {"addressPrefixes": ["10.1.0.0/16"]}}},
    ],
    ids=["top-level", "properties"],
)
def test_non_arm_keys_refused(arm, land, body):
    r = rest(arm, "PUT", land["v1"], body)
    assert r.status_code == 400 and r.json()["error"]["code"] == "InvalidRequestContent"
    assert arm.get(land["v1"])["properties"]["addressSpace"]["addressPrefixes"] == ["10.1.0.0/16"]


def test_rest_vnet_update_and_peering_sync(arm, land):
    doc = rest(arm, "GET", land["v1"]).json()
    assert [s["name"] for s in doc["properties"]["subnets"]] == ["app", "GatewaySubnet"]
    # a subnet outside the new space
    doc["properties"]["addressSpace"]["addressPrefixes"] = ["10.1.0.0/24"]
    r = rest(arm, "PUT", land["v1"], doc)
    assert r.status_code == 400 and r.json()["error"]["code"] == "NetcfgSubnetRangeOutsideVnet"
    doc["properties"]["addressSpace"]["addressPrefixes"] = ["10.1.0.0/16", "10.9.0.0/16"]
    assert rest(arm, "PUT", land["v1"], doc).json()["properties"]["provisioningState"] == "Succeeded"
    back = rest(arm, "GET", land["v2"] + "/virtualNetworkPeerings/b-to-a").json()
    assert back["properties"]["peeringSyncLevel"] == "LocalNotInSync"
    assert back["properties"]["remoteAddressSpace"]["addressPrefixes"] == ["10.1.0.0/16"]
    r = rest(arm, "PUT", land["v2"] + "/virtualNetworkPeerings/b-to-a", back, syncRemoteAddressSpace="true")
    assert r.status_code == 200
    synced = arm.get(land["v2"] + "/virtualNetworkPeerings/b-to-a")["properties"]
    assert synced["remoteAddressSpace"]["addressPrefixes"] == ["10.1.0.0/16", "10.9.0.0/16"]
    assert synced["peeringSyncLevel"] == "FullyInSync"
    assert arm.get(land["v1"] + "/virtualNetworkPeerings/a-to-b")["properties"]["peeringSyncLevel"] == "FullyInSync"
    assert rest(arm, "GET", land["v1"], **{"api-version": None}).status_code == 400  # api-version required
    # a piece percent-encoded with its "/" stays one segment: no such VNet
    assert rest(arm, "GET", land["v1"].replace("/vnet-a", "/vnet-a%2Fsubnets")).status_code in (400, 404)


def test_hub_connections_and_their_peering(arm, land, nc):
    assert any(p["name"].startswith("HV_hub-east_") for p in arm.peerings_of(land["v2"]))
    before = arm.snapshot()
    conns = list(nc.hub_virtual_network_connections.list("rg-hub", "hub-east"))
    record = json.loads(json.dumps(conns[0].as_dict()))
    nc.hub_virtual_network_connections.begin_delete("rg-hub", "hub-east", "conn-b").result()
    assert [p["name"] for p in arm.peerings_of(land["v2"])] == ["b-to-a"]
    back = nc.hub_virtual_network_connections.begin_create_or_update("rg-hub", "hub-east", "conn-b", record).result()
    assert back.remote_virtual_network.id == land["v2"]
    hub_peering = [p for p in nc.virtual_network_peerings.list("rg-b", "vnet-b") if p.name != "b-to-a"][0]
    assert hub_peering.remote_virtual_network.id.split("/")[8].startswith("HV_hub-east_")
    assert arm.snapshot() == before
    # the hub peering blocks an address-space change; a scripted failure repeats
    doc = rest(arm, "GET", land["v2"]).json()
    doc["properties"]["addressSpace"]["addressPrefixes"].append("10.20.0.0/16")
    r = rest(arm, "PUT", land["v2"], doc)
    assert r.status_code == 400 and r.json()["error"]["code"] == "VnetAddressSpaceChangeNotAllowedWithHubPeering"
    arm.fail("*", "*/hubvirtualnetworkconnections/conn-b", status=409, code="Conflict", times=None)
    for _ in range(2):
        with pytest.raises(ResourceExistsError):
            nc.hub_virtual_network_connections.begin_delete("rg-hub", "hub-east", "conn-b").result()
    assert arm.snapshot() == before


def test_resource_graph_queries(arm, land):
    arm.add_subscription(SUB2)
    arm.add_hub(SUB2, "rg-other", "hub-east-2")
    arm.add_gateway(SUB, "rg-a", "er-gw", land["v1"], "ExpressRoute")
    client = ResourceGraphClient(arm.credential(), base_url=arm.endpoint)

    def query(text, subs=(SUB,)):
        req = gm.QueryRequest(subscriptions=list(subs), query=text, options=gm.QueryRequestOptions(result_format="objectArray"))
        return client.resources(req)

    hubs = "Resources | where type =~ 'microsoft.network/virtualhubs' and name contains '%s' | project resourceGroup"
    assert query(hubs % "HUB-east").data == [{"resourceGroup": "rg-hub"}]
    assert query(hubs % "east", subs=(SUB, SUB2)).total_records == 2
    # escaped literals: what stands inside is the value, never more query
    assert query(hubs % "east\\' or name contains \\'").total_records == 0
    assert query(hubs.replace("'%s'", "@'%s'") % "EAST").data == [{"resourceGroup": "rg-hub"}]
    assert query(hubs.replace("'%s'", '"%s"') % 'hub\\"').total_records == 0
    gws = (
        "Resources | where type =~ 'Microsoft.Network/virtualNetworkGateways' | mvexpand nics=properties.networkProfile"
        " | mvexpand ipconfig=properties.ipConfigurations | where ipconfig.properties.subnet.id =~ '%s'"
        " | project properties.gatewayType"
    )
    res = query(gws % (land["v1"] + "/subnets/GatewaySubnet").upper())
    assert (res.total_records, res.data) == (1, [{"properties_gatewayType": "ExpressRoute"}])
    assert query(gws % (land["v2"] + "/subnets/GatewaySubnet")).total_records == 0
    with pytest.raises(HttpResponseError) as e:
        query("Resources | project name")
    assert e.value.status_code == 400
    assert arm.changes() == []


def test_locks(arm, land, nc):
    arm.add_lock(land["v1"], "no-delete", "CanNotDelete")
    arm.add_lock(land["v1"], "frozen", "ReadOnly")
    locks = ManagementLockClient(arm.credential(), SUB, base_url=arm.endpoint).management_locks
    listed = [l.name for l in locks.list_at_resource_level("rg-a", "Microsoft.Network", "", "virtualNetworks", "vnet-a")]
    assert listed == ["no-delete", "frozen"]
    assert "//virtualNetworks" in arm.requests[-1].sent_path and "/resourcegroups/" in arm.requests[-1].sent_path
    with pytest.raises(ResourceExistsError, match="ScopeLocked"):
        peering = nc.virtual_network_peerings.get("rg-a", "vnet-a", "a-to-b")
        nc.virtual_network_peerings.begin_create_or_update("rg-a", "vnet-a", "a-to-b", peering).result()
    locks.delete_at_resource_level("rg-a", "Microsoft.Network", "", "virtualNetworks", "vnet-a", "frozen")
    assert [l["name"] for l in arm.locks_at(land["v1"])] == ["no-delete"]
    peering = nc.virtual_network_peerings.get("rg-a", "vnet-a", "a-to-b")
    nc.virtual_network_peerings.begin_create_or_update("rg-a", "vnet-a", "a-to-b", peering).result()
    with pytest.raises(ResourceExistsError, match="ScopeLocked"):
        nc.virtual_network_peerings.begin_delete("rg-a", "vnet-a", "a-to-b").result()
    assert arm.exists(land["v1"] + "/virtualNetworkPeerings/a-to-b")


def test_locks_listed_at_resource_level_include_the_inherited_ones(arm, land):
    group = "/subscriptions/%s/resourceGroups/rg-a" % SUB
    arm.add_lock(land["v1"], "own")
    arm.add_lock(group, "of-group")
    arm.add_lock("/subscriptions/" + SUB, "of-subscription")
    arm.add_lock(land["v2"], "elsewhere")
    locks = ManagementLockClient(arm.credential(), SUB, base_url=arm.endpoint).management_locks

    listed = locks.list_at_resource_level("rg-a", "Microsoft.Network", "", "virtualNetworks", "vnet-a")

    # Each with the id of its own scope: deleting it by name at the VNet's scope misses it.
    assert sorted((l.name, l.id.rsplit("/providers/Microsoft.Authorization/", 1)[0]) for l in listed) == [
        ("of-group", group), ("of-subscription", "/subscriptions/" + SUB), ("own", land["v1"])]
    locks.delete_at_resource_level("rg-a", "Microsoft.Network", "", "virtualNetworks", "vnet-a", "of-group")
    assert [l["name"] for l in arm.locks_at(group)] == ["of-group"]
    assert [l.name for l in locks.list_at_resource_group_level("rg-a")] == ["own", "of-group"]


def test_gateways_and_peering_recreation(arm, land, nc):
    arm.add_gateway(SUB, "rg-a", "vpn-gw", land["v1"], "Vpn")
    assert [(g.name, g.gateway_type) for g in nc.virtual_network_gateways.list("rg-a")] == [("vpn-gw", "Vpn")]
    with pytest.raises(HttpResponseError, match="InUseSubnetCannotBeDeleted"):
        nc.subnets.begin_delete("rg-a", "vnet-a", "GatewaySubnet").result()
    nc.virtual_network_gateways.begin_delete("rg-a", "vpn-gw").result()
    assert list(nc.virtual_network_gateways.list("rg-a")) == []

    # A Disconnected peering stays so, through updates and a new peering
    # back, until it is itself deleted and created again.
    saved = nc.virtual_network_peerings.get("rg-b", "vnet-b", "b-to-a")
    nc.virtual_network_peerings.begin_delete("rg-b", "vnet-b", "b-to-a").result()
    a_to_b = nc.virtual_network_peerings.get("rg-a", "vnet-a", "a-to-b")
    assert a_to_b.peering_state == "Disconnected"
    nc.virtual_network_peerings.begin_create_or_update("rg-b", "vnet-b", "b-to-a", saved).result()
    a_to_b.allow_forwarded_traffic = True
    updated = nc.virtual_network_peerings.begin_create_or_update("rg-a", "vnet-a", "a-to-b", a_to_b).result()
    assert updated.peering_state == "Disconnected" and updated.allow_forwarded_traffic is True
    assert nc.virtual_network_peerings.get("rg-a", "vnet-a", "a-to-b").peering_state == "Disconnected"
    assert nc.virtual_network_peerings.get("rg-b", "vnet-b", "b-to-a").peering_state == "Initiated"
    nc.virtual_network_peerings.begin_delete("rg-a", "vnet-a", "a-to-b").result()
    nc.virtual_network_peerings.begin_create_or_update("rg-a", "vnet-a", "a-to-b", a_to_b).result()
    for rg, vnet, name in (("rg-a", "vnet-a", "a-to-b"), ("rg-b", "vnet-b", "b-to-a")):
        assert nc.virtual_network_peerings.get(rg, vnet, name).peering_state == "Connected"


def test_extra_handlers(arm):
    arm.add_resource_group(SUB, "rg-vm")
    arm.powered = []

    def power_off(fake, request, sub, rg, vm):
        fake.powered.append((rg, vm, request.query["api-version"]))
        return fake.accepted()

    arm.route("POST", r"/subscriptions/(?P<sub>[^/]+)/resourcegroups/(?P<rg>[^/]+)/providers/microsoft\.compute/virtualmachines/(?P<vm>[^/]+)/poweroff", power_off)
    r = rest(arm, "POST", "/subscriptions/%s/resourceGroups/rg-vm/providers/Microsoft.Compute/virtualMachines/vm1/powerOff" % SUB)
    assert r.status_code == 202 and r.headers["Retry-After"] == "0"
    assert arm.powered == [("rg-vm", "vm1", "2021-02-01")]
    assert [c.method for c in arm.changes()] == ["POST"]

    @FakeArm.handler("GET", r"/subscriptions/[^/]+/providers/microsoft\.fake/things")
    def things(fake, request):
        return 200, {"value": [{"name": "thing"}]}

    try:
        other = FakeArm(arm.tls).start()
        token = other.token()
        r = requests.get(other.endpoint + "/subscriptions/x/providers/Microsoft.Fake/things", params={"api-version": "1"},
                         headers={"Authorization": "Bearer " + token}, timeout=10)
        assert r.json() == {"value": [{"name": "thing"}]}
        other.stop()
    finally:
        FakeArm._global_handlers.clear()


def test_child_process_reaches_the_fake(arm, land, python_run):
    code = """
        import os
        from azure.identity import ClientSecretCredential
        from azure.mgmt.network import NetworkManagementClient
        cred = ClientSecretCredential(%r, %r, %r, authority=os.environ["AZURE_AUTHORITY_HOST"],
                                      disable_instance_discovery=True)
        nc = NetworkManagementClient(cred, %r, base_url=os.environ["KT_ARM_ENDPOINT"])
        print(sorted(v.name for v in nc.virtual_networks.list_all()))
    """ % (arm.tenant_id, arm.client_id, arm.client_secret, SUB)
    result = python_run(code, env=arm.env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "['vnet-a', 'vnet-b']"


def test_vnet_put_honours_the_subnets_of_its_body(arm, land, nc):
    arm.add_gateway(SUB, "rg-a", "vpn-a", land["v1"])
    doc = rest(arm, "GET", land["v1"]).json()
    app, gateway = doc["properties"]["subnets"]
    # Written back as read: nothing changes.
    before = arm.snapshot()
    assert rest(arm, "PUT", land["v1"], doc).status_code == 200
    assert arm.snapshot() == before
    # A subnet in use by a gateway cannot be left out; nothing is applied.
    doc["properties"]["subnets"] = [app]
    r = rest(arm, "PUT", land["v1"], doc)
    assert r.status_code == 400 and r.json()["error"]["code"] == "InUseSubnetCannotBeDeleted"
    assert arm.snapshot() == before
    # A route table left out is taken off; a subnet left out is deleted; a new one is made.
    del app["properties"]["routeTable"]
    extra = {"name": "db", "properties": {"addressPrefix": "10.1.2.0/24", "routeTable": {"id": land["rt"]}}}
    arm.add_subnet(land["v1"], "old", "10.1.3.0/24")
    doc["properties"]["subnets"] = [app, gateway, extra]
    assert rest(arm, "PUT", land["v1"], doc).status_code == 200
    assert [s.name for s in nc.subnets.list("rg-a", "vnet-a")] == ["app", "GatewaySubnet", "db"]
    assert [s.id for s in nc.route_tables.get("rg-a", "rt-app").subnets] == [land["v1"] + "/subnets/db"]


def test_busy_hub_answers_409_to_connection_changes(arm, land, nc):
    record = next(iter(nc.hub_virtual_network_connections.list("rg-hub", "hub-east"))).as_dict()
    arm.hub_busy(land["hub"], times=1)
    with pytest.raises(ResourceExistsError, match="AnotherOperationInProgress"):
        nc.hub_virtual_network_connections.begin_delete("rg-hub", "hub-east", "conn-b").result()
    nc.hub_virtual_network_connections.begin_delete("rg-hub", "hub-east", "conn-b").result()
    with pytest.raises(ResourceExistsError, match="AnotherOperationInProgress"):
        nc.hub_virtual_network_connections.begin_create_or_update("rg-hub", "hub-east", "conn-b", record).result()
    nc.hub_virtual_network_connections.begin_create_or_update("rg-hub", "hub-east", "conn-b", record).result()
    assert sorted(p["name"][:12] for p in arm.peerings_of(land["v2"])) == ["HV_hub-east_", "b-to-a"]
