"""The route-table discovery: per-route checks, table checks, the take-over
decision and the copy summary, over crafted route records (instance routes,
inactive routes, odd origins and the like come from a small fake client)."""
import pytest

from kt.hopsheets import HopSheets
from test_inventory_support import (  # noqa: F401  (fixtures)
    FakeEc2,
    FakeTable,
    FakeVpc,
    Inventory,
    inventory_state,
    log,
    models,
    route_line,
)

LOCAL = {"DestinationCidrBlock": "10.1.0.0/16", "GatewayId": "local", "Origin": "CreateRouteTable", "State": "active"}
RTB = "rtb-1"


def manual(dest, **target):
    return dict(DestinationCidrBlock=dest, Origin="CreateRoute", State="active", **target)


def collection(expected=("52.0.0.0/8",), tgws=("tgw-known",)):
    hs = HopSheets("vpc-1")
    hs.setFilterCidrs([])
    hs.setExpectedCidrs(list(expected))
    hs.setTgwList(list(tgws))
    return hs


def discover(tables, hs=None, egress=False, attachment=(), tags=()):
    hs = hs or collection()
    options = {"route_table_tags": list(tags), "enable_spoke_egress": egress}
    Inventory.discoverHopSheets(FakeEc2(tables), FakeVpc("vpc-1", tables), ["10.1.0.0/16"], hs, list(attachment), options)
    return hs


def alert(text):
    return ("WARNING", "  **Alert** " + text)


UNSUPPORTED = manual("10.8.0.0/16", CarrierGatewayId="cagw-1")

# (route, spoke egress, the lines it gives, whether it reaches the model)
ROUTE_CASES = {
    "default route to the internet gateway": (
        manual("0.0.0.0/0", GatewayId="igw-1"), False,
        [("INFO", route_line("0.0.0.0/0", "igw-1", "manual"))], True),
    "IPv6 route": (
        {"DestinationIpv6CidrBlock": "::/0", "GatewayId": "igw-1", "Origin": "CreateRoute", "State": "active"}, False,
        [("INFO", "  CreateRoute - ::/0 - igw-1"),
         alert("unexpected IPv6 route detected ::/0 to igw-1 in rtb-1 - NOT copied")], True),
    "IPv6 local route": (
        {"DestinationIpv6CidrBlock": "2600:1f18:1::/56", "GatewayId": "local", "Origin": "CreateRouteTable",
         "State": "active"}, False,
        [("INFO", "  CreateRouteTable - 2600:1f18:1::/56 - local"), alert("empty route table rtb-1")], True),
    "inactive route": (
        dict(manual("52.0.0.0/8", NatGatewayId="nat-1"), State="blackhole"), False,
        [alert("Inactive route (blackhole) 52.0.0.0/8 to nat-1 in rtb-1 - NOT copied")], True),
    "next hop an instance id": (
        manual("10.9.0.0/16", GatewayId="i-0abc"), False,
        [("ERROR", "  **Error** Route 10.9.0.0/16 to i-0abc will NOT be copied during migration as the instance "
                   "next-hop has been depreciated by AWS."),
         ("ERROR", "            Please change the route to the instance ENI and run the discovery one more time")],
        False),
    "instance route as EC2 gives it, through its interface": (
        manual("10.9.0.0/16", InstanceId="i-0abc", InstanceOwnerId="123456789012", NetworkInterfaceId="eni-0abc"),
        False,
        [("INFO", route_line("10.9.0.0/16", "eni-0abc", "manual")),
         alert("unexpected private IP 10.9.0.0/16 to eni-0abc in rtb-1")], True),
    "instance route as EC2 gives it when it lists no interface": (
        manual("192.168.50.0/24", InstanceId="i-0abc", InstanceOwnerId="123456789012"), False,
        [("INFO", route_line("192.168.50.0/24", "i-0abc", "manual")),
         ("ERROR", "  **Error** Route 192.168.50.0/24 to i-0abc will NOT be copied during migration as the instance "
                   "next-hop has been depreciated by AWS."),
         ("ERROR", "            Please change the route to the instance ENI and run the discovery one more time")],
        False),
    "next hop of no known kind": (
        UNSUPPORTED, False, [("ERROR", "**Error** unsupported " + str(UNSUPPORTED) + " - NOT copied")], False),
    "transit gateway not expected": (
        manual("10.0.0.0/8", TransitGatewayId="tgw-other"), False,
        [alert("route 10.0.0.0/8 to unexpected tgw-other in rtb-1")], True),
    "expected transit gateway, RFC1918 block": (
        manual("10.0.0.0/8", TransitGatewayId="tgw-known"), False, [], True),
    "expected transit gateway, other private range": (
        manual("10.20.0.0/16", TransitGatewayId="tgw-known"), False,
        [alert("unexpected private IP 10.20.0.0/16 to tgw-known in rtb-1")], True),
    "public destination outside the expected ones": (
        manual("54.1.0.0/16", VpcPeeringConnectionId="pcx-1"), False,
        [alert("unexpected public IP 54.1.0.0/16 to pcx-1 in rtb-1")], True),
    "public destination among the expected ones": (
        manual("52.1.0.0/16", VpcPeeringConnectionId="pcx-1"), False, [], True),
    "NAT route with spoke egress": (
        manual("0.0.0.0/0", NatGatewayId="nat-1"), True,
        [("INFO", "  EGRESS enabled - Skipped RFC routes to nat-1")], True),
    "NAT route without spoke egress": (
        manual("0.0.0.0/0", NatGatewayId="nat-1"), False,
        [alert("unexpected public IP 0.0.0.0/0 to nat-1 in rtb-1")], True),
    "default route through an interface with spoke egress": (
        manual("0.0.0.0/0", NetworkInterfaceId="eni-1"), True,
        [("INFO", "  EGRESS enabled - Skipped quad zero route to eni-1")], True),
    "prefix list through a gateway endpoint": (
        {"DestinationPrefixListId": "pl-63a5400a", "GatewayId": "vpce-1", "Origin": "CreateRoute", "State": "active"},
        False,
        [("INFO", route_line("pl-63a5400a", "vpce-1", "manual")),
         alert("unexpected route pl-63a5400a to vpce-1 in rtb-1")], True),
    "prefix list through a transit gateway": (
        {"DestinationPrefixListId": "pl-1", "TransitGatewayId": "tgw-other", "Origin": "CreateRoute",
         "State": "active"}, False,
        [("INFO", route_line("pl-1", "tgw-other", "manual"))], True),
    "propagated from the VPN gateway": (
        {"DestinationCidrBlock": "192.168.0.0/16", "GatewayId": "vgw-1", "Origin": "EnableVgwRoutePropagation",
         "State": "active"}, False,
        [("INFO", route_line("192.168.0.0/16", "vgw-1", "VGW"))], True),
    "origin of another kind": (
        dict(manual("52.2.0.0/16", VpcPeeringConnectionId="pcx-1"), Origin="CreateRouteFuture"), False,
        [("INFO", route_line("52.2.0.0/16", "pcx-1", "CreateRouteFuture"))], True),
}


@pytest.mark.parametrize("route, egress, lines, copied", ROUTE_CASES.values(), ids=list(ROUTE_CASES))
def test_route_checks(log, models, route, egress, lines, copied):
    discover([FakeTable(RTB, [LOCAL, route], subnets=["subnet-1"])], egress=egress)

    for line in lines:
        assert line in log.lines
    # No other alert or error: the local route and the table raise none here.
    assert log.problems() == [line for line in lines if line[0] != "INFO"]
    model = models[RTB]
    dest = route.get("DestinationPrefixListId") or route.get("DestinationIpv6CidrBlock") or route["DestinationCidrBlock"]
    assert (dest in model.added) == copied
    assert "10.1.0.0/16" in model.added  # the local route is part of the model


def test_route_table_is_printed_in_columns(log, models):
    discover([FakeTable(RTB, [LOCAL, manual("0.0.0.0/0", GatewayId="igw-1")], subnets=["subnet-1"])])
    at = log.texts().index("- Discover route(s) for rtb-1")
    assert log.texts()[at + 1 : at + 6] == [
        "  " + "." * 63,
        "  Prefix                   Next-hop                      Origin",
        "  " + "." * 63,
        "  10.1.0.0/16              local                         auto",
        "  0.0.0.0/0                igw-1                         manual",
    ]


def test_nothing_not_copied_reaches_the_tfvars(models):
    routes = [LOCAL, ROUTE_CASES["IPv6 route"][0], ROUTE_CASES["inactive route"][0],
              manual("52.1.0.0/16", VpcPeeringConnectionId="pcx-1")]
    hs = discover([FakeTable(RTB, routes, subnets=["subnet-1"])])
    entry = hs.toDict()["route_tables_vpc-1"]["org_rtb-1"]
    assert list(entry["routes"]) == ["52.1.0.0/16"]


def table_of(n_static, extra=()):
    routes = [LOCAL] + [manual("52.0.%d.0/24" % i, VpcPeeringConnectionId="pcx-1") for i in range(n_static)]
    return FakeTable(RTB, routes + list(extra), subnets=["subnet-1"])


@pytest.mark.parametrize(
    "table, expected",
    [
        (FakeTable(RTB, [LOCAL], subnets=["subnet-1"]), [alert("empty route table rtb-1")]),
        (FakeTable(RTB, [LOCAL, UNSUPPORTED], subnets=["subnet-1"]),
         [("ERROR", "**Error** unsupported " + str(UNSUPPORTED) + " - NOT copied")]),
        (table_of(35), [("INFO", "  rtb-1 (Private) has 35 static routes")]),
        (table_of(36), [alert("rtb-1 (Private) has 36 (> 35) static routes")]),
        (FakeTable(RTB, [LOCAL, manual("0.0.0.0/0", GatewayId="igw-1"),
                         manual("10.20.0.0/16", TransitGatewayId="tgw-known")], subnets=["subnet-1"]),
         [alert("unexpected private IP 10.20.0.0/16 to tgw-known in rtb-1"),
          alert("rtb-1 is associated to an IGW and has RFC1918 routes"),
          ("INFO", "  rtb-1 (Public) has 2 static routes")]),
    ],
    ids=["only the local route", "local and an unsupported route", "35 static routes", "36 static routes",
         "public table with private routes"],
)
def test_table_checks(log, models, table, expected):
    discover([table])
    for line in expected:
        assert line in log.lines
    assert log.problems() == [line for line in expected if line[0] != "INFO"]


IGW = manual("0.0.0.0/0", GatewayId="igw-1")
TGW = manual("10.0.0.0/8", TransitGatewayId="tgw-known")

# (table, attachment subnets, taken over, ctrl_managed afterwards, skip reason)
TAKE_OVER = {
    "main table without subnets": (FakeTable(RTB, [LOCAL], main=True), [], True, False, None),
    "main table reaching the internal network": (FakeTable(RTB, [LOCAL, TGW], main=True), [], True, True, None),
    "no subnet associated": (FakeTable(RTB, [LOCAL, IGW]), [], False, None, " has no subnet associations (skipped)"),
    "only a gateway edge association": (
        FakeTable(RTB, [LOCAL, IGW], associations=[{"Main": False, "GatewayId": "igw-1", "RouteTableId": RTB}]),
        [], False, None, " has no subnet associations (skipped)"),
    "only attachment subnets": (
        FakeTable(RTB, [LOCAL, TGW], subnets=["subnet-tgw"]), ["subnet-tgw"], False, None,
        " associated ONLY to tgw VPC attachment subnet(s) (skipped)"),
    "public and reaching the internal network": (
        FakeTable(RTB, [LOCAL, IGW, TGW], subnets=["subnet-1"]), [], True, True, None),
    "public": (FakeTable(RTB, [LOCAL, IGW], subnets=["subnet-1"]), [], True, False, None),
    "private": (FakeTable(RTB, [LOCAL], subnets=["subnet-1", "subnet-tgw"]), ["subnet-tgw"], True, False, None),
    "private reaching the internal network": (
        FakeTable(RTB, [LOCAL, TGW], subnets=["subnet-1"]), [], True, True, None),
}


@pytest.mark.parametrize("table, attachment, taken, ctrl_managed, skipped", TAKE_OVER.values(), ids=list(TAKE_OVER))
def test_take_over(log, models, table, attachment, taken, ctrl_managed, skipped):
    hs = discover([table], attachment=attachment)

    assert (hs.get(RTB) is not None) == taken
    summary = log.texts("INFO")[-1]
    if taken:
        assert summary == "  rtb-1 copied"
        assert hs.get(RTB).ctrl_managed == ctrl_managed
        assert not [m for _, m in log.problems() if m.endswith("(skipped)")]
    else:
        assert summary == "  rtb-1" + skipped
        assert alert("rtb-1" + skipped) in log.lines
        assert "org_rtb-1" not in hs.toDict()["route_tables_vpc-1"]


def test_main_table_and_associations_land_in_the_collection(models):
    main = FakeTable("rtb-main", [LOCAL], main=True)
    other = FakeTable("rtb-2", [LOCAL, IGW], subnets=["subnet-1", "subnet-2"])
    hs = discover([main, other])
    assert hs.getMainHopSheet() == "rtb-main"
    assert hs.getRtbIdFromAssociation("subnet-2") == "rtb-2"
    assert hs.getRtbIdFromAssociation("subnet-elsewhere") == "rtb-main"
    assert models["rtb-main"].main is True and models["rtb-2"].main is False


def test_tags_filters_and_egress_reach_each_model(models):
    hs = HopSheets("vpc-1")
    hs.setFilterCidrs(["10.50.0.0/16"])
    hs.setExpectedCidrs(["52.0.0.0/8"])
    hs.setTgwList([])
    table = FakeTable(RTB, [LOCAL], subnets=["subnet-1"], tags=[{"Key": "Name", "Value": "app"}])
    discover([table], hs=hs, egress=True, tags=[{"Key": "team", "Value": "net"}])
    model = models[RTB]
    assert model.tags == {"Name": "quorvel-app", "team": "net"}
    assert [str(n) for n in model.filters] == ["10.50.0.0/16"]
    assert [str(n) for n in model.expectedCidrs] == ["52.0.0.0/8"]
    assert model.enableEgress is True


def test_copy_summary_has_one_line_per_table_in_listing_order(log, models):
    tables = [
        FakeTable("rtb-b", [LOCAL, IGW], subnets=["subnet-1"]),
        FakeTable("rtb-a", [LOCAL]),
        FakeTable("rtb-c", [LOCAL], main=True),
    ]
    discover(tables)
    texts = log.texts()
    assert texts[:4] == ["- Check Route Tables for vpc-1", "  rtb-b", "  rtb-a", "  rtb-c"]
    at = texts.index("- Route table copy summary for vpc-1")
    assert texts[at + 1 :] == [
        "  rtb-b copied",
        "  rtb-a has no subnet associations (skipped)",
        "  rtb-c copied",
    ]


@pytest.mark.parametrize("count, alerted", [(99, False), (100, True)])
def test_many_route_tables_are_recorded_per_region(log, models, count, alerted):
    Inventory.setRegion("eu-west-1")
    for vpc_id in ("vpc-1", "vpc-2"):
        tables = [FakeTable("rtb-%03d" % i, [LOCAL]) for i in range(count)]
        hs = HopSheets(vpc_id)
        hs.setTgwList([])
        Inventory.discoverHopSheets(FakeEc2(tables), FakeVpc(vpc_id, tables), [], hs, [],
                                    {"route_table_tags": [], "enable_spoke_egress": False})
    if alerted:
        assert Inventory.vpcHopSheetALert == {"eu-west-1": ["vpc-1", "vpc-2"]}
        assert alert("vpc-2 has 100 route table(s)") in log.lines
    else:
        assert Inventory.vpcHopSheetALert == {}
        assert ("DEBUG", "  vpc-1 has 99 route table(s)") in log.lines


# Routes the new table leaves out still count for the table's classification:
# the real route-table model sees every route and keeps these out of the copy.
@pytest.mark.parametrize("routes, public, managed, alerts", [
    pytest.param([ROUTE_CASES["IPv6 route"][0], manual("10.0.0.0/8", VpcPeeringConnectionId="pcx-1")],
                 True, True, [alert("rtb-1 is associated to an IGW and has RFC1918 routes")],
                 id="only internet route is ::/0"),
    pytest.param([dict(manual("10.0.0.0/8", TransitGatewayId="tgw-known"), State="blackhole")],
                 False, True, [], id="transit route a blackhole"),
    pytest.param([dict(manual("0.0.0.0/0", GatewayId="igw-1"), State="blackhole")],
                 True, False, [], id="internet route a blackhole"),
])
def test_left_out_routes_count_for_the_classification(log, routes, public, managed, alerts):
    hs = discover([FakeTable(RTB, [LOCAL] + routes, subnets=["subnet-1"])])
    entry = hs.toDict()["route_tables_vpc-1"]["org_rtb-1"]
    assert entry["routes"] == {}
    assert entry["ctrl_managed"] is managed
    assert ("INFO", "  rtb-1 (%s) has 0 static routes" % ("Public" if public else "Private")) in log.lines
    for line in alerts:
        assert line in log.lines
