"""The discovery library over a moto landscape (one VPC with public and
private route tables, NAT gateway, transit-gateway attachment, VPN gateway
and connection, gateway endpoint, peering and five CIDRs; a VPC holding a
tagged spoke gateway; the default VPC), and its checks over small fakes where
a reply shape matters more than a cloud."""
import ipaddress
import logging
from types import SimpleNamespace

import boto3
import pytest
from moto import mock_aws

import kt.inventory
from kt.hopsheets import HopSheets
from fakes.controller import controller  # noqa: F401  (fixture)
from test_inventory_support import FakeEc2, Inventory, inventory_state, log  # noqa: F401  (fixtures)
from conftest import moto_env

REGION = "us-east-1"
CREDS = {"AccessKeyId": "testing", "SecretAccessKey": "testing", "SessionToken": "testing"}


@pytest.fixture
def aws(monkeypatch):
    moto_env(monkeypatch, REGION, session_token=True)
    with mock_aws():
        yield boto3.resource("ec2", region_name=REGION)


@pytest.fixture
def landscape(aws):
    ec2 = aws
    c = ec2.meta.client
    vpc = ec2.create_vpc(CidrBlock="10.10.0.0/16")
    for second in (11, 12, 13, 14):
        c.associate_vpc_cidr_block(VpcId=vpc.id, CidrBlock="10.%d.0.0/16" % second)
    igw = ec2.create_internet_gateway()
    vpc.attach_internet_gateway(InternetGatewayId=igw.id)
    public = vpc.create_subnet(CidrBlock="10.10.1.0/24", AvailabilityZone=REGION + "a")
    private = vpc.create_subnet(CidrBlock="10.10.2.0/24", AvailabilityZone=REGION + "b")
    attach = vpc.create_subnet(CidrBlock="10.10.3.0/24", AvailabilityZone=REGION + "c")

    public_rt = vpc.create_route_table()
    public_rt.create_route(DestinationCidrBlock="0.0.0.0/0", GatewayId=igw.id)
    public_rt.associate_with_subnet(SubnetId=public.id)

    eip = c.allocate_address(Domain="vpc")
    nat = c.create_nat_gateway(SubnetId=public.id, AllocationId=eip["AllocationId"])["NatGateway"]["NatGatewayId"]
    tgw = c.create_transit_gateway()["TransitGateway"]["TransitGatewayId"]
    c.create_transit_gateway_vpc_attachment(TransitGatewayId=tgw, VpcId=vpc.id, SubnetIds=[attach.id])
    foreign_eni = attach.create_network_interface()
    vgw = c.create_vpn_gateway(Type="ipsec.1")["VpnGateway"]["VpnGatewayId"]
    c.attach_vpn_gateway(VpcId=vpc.id, VpnGatewayId=vgw)
    cgw = c.create_customer_gateway(Type="ipsec.1", PublicIp="198.51.100.1", BgpAsn=65000)["CustomerGateway"]
    vpn = c.create_vpn_connection(Type="ipsec.1", CustomerGatewayId=cgw["CustomerGatewayId"], VpnGatewayId=vgw)
    peer = ec2.create_vpc(CidrBlock="172.16.0.0/16")
    pcx = c.create_vpc_peering_connection(VpcId=vpc.id, PeerVpcId=peer.id)["VpcPeeringConnection"]

    private_rt = vpc.create_route_table()
    for target in (dict(NatGatewayId=nat), dict(TransitGatewayId=tgw)):
        dest = "0.0.0.0/0" if "NatGatewayId" in target else "10.0.0.0/8"
        c.create_route(RouteTableId=private_rt.id, DestinationCidrBlock=dest, **target)
    endpoint = c.create_vpc_endpoint(VpcId=vpc.id, ServiceName="com.amazonaws.%s.s3" % REGION,
                                     RouteTableIds=[private_rt.id], VpcEndpointType="Gateway")["VpcEndpoint"]
    c.create_route(RouteTableId=private_rt.id, DestinationCidrBlock="172.16.0.0/16",
                   VpcPeeringConnectionId=pcx["VpcPeeringConnectionId"])
    c.create_route(RouteTableId=private_rt.id, DestinationIpv6CidrBlock="::/0", GatewayId=igw.id)
    private_rt.associate_with_subnet(SubnetId=private.id)
    private_rt.associate_with_subnet(SubnetId=attach.id)

    spoke_vpc = ec2.create_vpc(CidrBlock="10.30.0.0/16")
    spoke_subnet = spoke_vpc.create_subnet(CidrBlock="10.30.1.0/24")
    ec2.create_instances(ImageId="ami-12c6146b", MinCount=1, MaxCount=1, SubnetId=spoke_subnet.id,
                         TagSpecifications=[{"ResourceType": "instance", "Tags": [
                             {"Key": "Quorvel-Created-Resource", "Value": "yes"},
                             {"Key": "Name", "Value": "spoke-gw-1"}]}])
    default = next(v for v in ec2.vpcs.all() if v.is_default)
    main_rt = next(t for t in vpc.route_tables.all() if any(a.get("Main") for a in t.associations_attribute))
    return SimpleNamespace(
        ec2=ec2, client=c, vpc=vpc, igw=igw.id, public=public.id, private=private.id, attach=attach.id,
        public_rt=public_rt.id, private_rt=private_rt.id, main_rt=main_rt.id, nat=nat, tgw=tgw, vgw=vgw,
        vpn=vpn["VpnConnection"]["VpnConnectionId"], endpoint=endpoint["VpcEndpointId"],
        pcx=pcx["VpcPeeringConnectionId"], peer=peer.id, spoke_vpc=spoke_vpc.id, default=default.id,
        foreign_eni=foreign_eni.id,
    )


def options(**extra):
    yaml = {
        "route_table_tags": [],
        "subnet_tags": [{"Key": "migrated", "Value": "yes"}],
        "enable_spoke_egress": False,
        "expect_vpc_prefixes": [ipaddress.ip_network("10.0.0.0/8")],
        "allow_vpc_cidrs": [ipaddress.ip_network("0.0.0.0/0")],
        "qvl_cidr": "10.10.200.0/24",
        "add_vpc_cidr": False,
    }
    yaml.update(extra)
    return yaml


FULL = SimpleNamespace(discovery_only=False)
DISCOVERY_ONLY = SimpleNamespace(discovery_only=True)


def alert(text):
    return ("WARNING", "  **Alert** " + text)


# ------------------------------------------------------------------ frame


def test_import_binds_the_collaborators_and_leaves_the_state_empty(python_run):
    result = python_run(
        """
        import logging
        seen = []
        class Keep(logging.Handler):
            def emit(self, record):
                seen.append(record)
        logging.getLogger("kt").addHandler(Keep())
        logging.getLogger("kt").setLevel(logging.DEBUG)
        import kt.inventory as m
        inv = m.Inventory
        assert inv.VPC_NAME_MAX_LENGTH == 50
        assert inv.vpcWithNoNameAlert == inv.vpcWithDuplicateNameAlert == inv.vpcWithNoIgwAlert == {}
        assert inv.vpcHopSheetALert == {} and not hasattr(inv, "region")
        assert (m.qv.__name__, m.aws.__name__, m.common.__module__, m.Igw.__name__, m.Route.__name__,
                m.HopSheet.__name__, m.Subnet.__name__, m.Subnets.__name__, m.RangePair.__name__) == (
            "Quorvel", "Aws", "kt.groundwork", "Igw", "Route", "HopSheet", "Subnet", "Subnets", "RangePair")
        assert seen == []
        inv.setRegion("us-east-1"); inv.setRegion("eu-west-1")
        assert inv.region == "eu-west-1"
        print([r.getMessage() for r in seen])
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "['', 'Region us-east-1:', '', 'Region eu-west-1:']"


# ------------------------------------------------------------------ one VPC, as the discovery command runs it


def test_vpc_checks(landscape, log):
    s = landscape
    igw = Inventory.checkVpcForIgw(s.client, s.vpc)
    Inventory.checkVpnConnection(s.client, s.vpc)
    Inventory.discoverEniInSubnets(s.vpc, [s.attach])
    peer_igw = Inventory.checkVpcForIgw(s.client, s.ec2.Vpc(s.peer))

    assert (igw.igwId, igw.vpcId) == (s.igw, s.vpc.id)
    assert peer_igw is None
    assert log.lines == [
        ("INFO", "- Check %s for IGW" % s.vpc.id),
        ("INFO", "  %s has %s" % (s.vpc.id, s.igw)),
        ("INFO", "- Check VPN connection in " + s.vpc.id),
        alert("%s associated with %s attached to %s" % (s.vpn, s.vgw, s.vpc.id)),
        ("INFO", "- Discover non-TGW ENI in TGW attachment subnet(s) ['%s'] for %s" % (s.attach, s.vpc.id)),
        alert("non-TGW ENI found in %s: %s" % (s.attach, s.foreign_eni)),
        ("INFO", "- Check %s for IGW" % s.peer),
        alert("%s has no IGW" % s.peer),
    ]


def test_vpc_cidrs_routes_subnets_and_zones(landscape, log):
    s = landscape
    yaml = options()
    Inventory.setRegion(REGION)
    cidrs = Inventory.discoverVpcCidr(s.client, s.vpc, yaml, FULL)
    hs = HopSheets(s.vpc.id)
    hs.setFilterCidrs([])
    hs.setExpectedCidrs([])
    hs.setTgwList([s.tgw])
    Inventory.discoverHopSheets(s.client, s.vpc, cidrs.getVpcCidrs(), hs, [s.attach], yaml)
    subnets = Inventory.discoverSubnets(s.client, s.vpc, hs, {"region": REGION, "alias": "spoke_us_east_1"},
                                        [s.attach], yaml, FULL)
    zones = Inventory.discoverAz(s.client, hs, s.vpc, [], [s.attach])

    all_five = ["10.10.0.0/16", "10.11.0.0/16", "10.12.0.0/16", "10.13.0.0/16", "10.14.0.0/16"]
    assert cidrs.getVpcCidrs() == all_five and cidrs.getVpcCidrsForSnat() == all_five
    texts = log.texts()
    assert alert("%s has 5 (>= 5) cidr(s)" % s.vpc.id) in log.lines
    # The operator's report of the route tables.
    assert "  0.0.0.0/0                %s         manual" % s.nat in texts
    assert "  CreateRoute - ::/0 - " + s.igw in texts
    assert log.problems() == [
        alert("%s has 5 (>= 5) cidr(s)" % s.vpc.id),
        alert("empty route table " + s.main_rt),
        alert("unexpected route %s to %s in %s" % (_prefix_list(s), s.endpoint, s.private_rt)),
        alert("unexpected private IP 172.16.0.0/16 to %s in %s" % (s.pcx, s.private_rt)),
        alert("unexpected IPv6 route detected ::/0 to %s in %s - NOT copied" % (s.igw, s.private_rt)),
        # Its ::/0 route through the internet gateway makes the table public.
        alert("%s is associated to an IGW and has RFC1918 routes" % s.private_rt),
    ]
    at = texts.index("- Route table copy summary for " + s.vpc.id)
    assert sorted(texts[at + 1 : at + 4]) == sorted("  %s copied" % t for t in (s.main_rt, s.public_rt, s.private_rt))
    # What reaches the route-table variable.
    tables = hs.toDict()["route_tables_" + s.vpc.id]
    assert set(tables) == {"org_" + t for t in (s.main_rt, s.public_rt, s.private_rt)}
    assert tables["org_" + s.public_rt]["routes"]["0.0.0.0/0"]["target"] == s.igw
    private_routes = tables["org_" + s.private_rt]["routes"]
    assert set(private_routes) == {"0.0.0.0/0", "172.16.0.0/16"} and "::/0" not in private_routes
    assert tables["org_" + s.main_rt]["main"] is True
    # Subnets: the attachment subnet is left out, the others say where they route.
    assert [sub.getId() for sub in subnets.subnets] == [s.public, s.private]
    assert "  %s (Public) %s" % (s.public, s.public_rt) in texts
    # Its table reaches the internet gateway over ::/0: a public one.
    assert "  %s (Public) %s" % (s.private, s.private_rt) in texts
    assert "  %s - tgw attachment subnet (skipped)" % s.attach in texts
    # No subnet routes privately (both tables are public): any two zones.
    assert zones == [REGION + "a", REGION + "b"]
    assert texts[-1] == "  Suggested AZ: ['us-east-1a', 'us-east-1b']"


def _prefix_list(s):
    routes = s.client.describe_route_tables(RouteTableIds=[s.private_rt])["RouteTables"][0]["Routes"]
    return next(r["DestinationPrefixListId"] for r in routes if "DestinationPrefixListId" in r)


def test_spoke_gateway_check(landscape, log, install_logging, exit_status):
    s = landscape
    install_logging()
    log.attach()
    assert Inventory.discoverSpokeGw(s.client, s.vpc.id) is False
    assert exit_status() == 0
    assert Inventory.discoverSpokeGw(s.client, s.spoke_vpc) is True
    assert log.lines[-3:] == [
        ("INFO", "  no spoke gateway found"),
        ("INFO", "- Check if %s has been migrated" % s.spoke_vpc),
        ("ERROR", "  **Error** VPC %s already migrated, found an quorvel gateway spoke-gw-1" % s.spoke_vpc),
    ]
    assert exit_status() == 40


def test_spoke_gateway_without_name_tag(log):
    reply = {"Reservations": [{"Instances": [{"InstanceId": "i-1", "Tags": [{"Key": "Quorvel-Created-Resource",
                                                                           "Value": ""}]}]},
                              {"Instances": [{"InstanceId": "i-2", "Tags": [{"Key": "Name", "Value": "gw"}]}]}]}
    client = FakeEc2(describe_instances=reply)
    assert Inventory.discoverSpokeGw(client, "vpc-1") is True
    assert log.problems() == [("ERROR", "  **Error** VPC vpc-1 already migrated, found an quorvel gateway with no Name tag")]
    assert client.calls[0][1] == {"Filters": [{"Name": "tag-key", "Values": ["Quorvel-Created-Resource"]},
                                              {"Name": "vpc-id", "Values": ["vpc-1"]}]}


def test_region_listings(landscape, log):
    s = landscape
    for op in ("discoverTgw", "discoverVgw", "discoverIgw", "discoverNatGw", "discoverEndpoint", "discoverPeering"):
        getattr(Inventory, op)(s.client)
    assert log.lines == [
        ("INFO", "- Discover TGW"),
        ("INFO", "  " + s.tgw),
        ("INFO", "- Discover VGW"),
        ("INFO", "  " + s.vgw),
        ("INFO", "- Discover IGW"),
        ("INFO", "  %s in %s" % (s.igw, s.vpc.id)),
        ("INFO", "- Discover NAT gateway"),
        ("INFO", "  %s in %s/%s" % (s.nat, s.vpc.id, s.public)),
        ("INFO", "- Discover Endpoint"),
        ("INFO", "  %s (%s/com.amazonaws.us-east-1.s3)" % (s.endpoint, s.vpc.id)),
        ("INFO", "- Discover Peering"),
        ("INFO", "  123456789012/us-east-1/%s 123456789012/us-east-1/%s Pending Acceptance by 123456789012"
         % (s.vpc.id, s.peer)),
    ]


def test_region_listings_of_an_empty_region(aws, log):
    client = aws.meta.client
    client.create_internet_gateway()  # not attached
    for op in ("discoverTgw", "discoverVgw", "discoverIgw", "discoverNatGw", "discoverEndpoint", "discoverPeering"):
        getattr(Inventory, op)(client)
    igw = client.describe_internet_gateways()["InternetGateways"][0]["InternetGatewayId"]
    assert log.texts() == [
        "- Discover TGW", "  no TGW found", "- Discover VGW", "  no VGW found", "- Discover IGW",
        "  %s not attached" % igw, "- Discover NAT gateway", "  no NAT Gateway found", "- Discover Endpoint",
        "  no Endpoint found", "- Discover Peering", "  no Peering found",
    ]


def test_zones_of_a_region(aws, log):
    found = Inventory.checkAz(aws.meta.client, REGION, ["b", "a", "x", "b"])
    assert found == [REGION + "b", REGION + "a", REGION + "b"]
    assert log.lines == [
        ("INFO", "- Check if az ['b', 'a', 'x', 'b'] exists in us-east-1"),
        ("INFO", "  found us-east-1b"),
        ("INFO", "  found us-east-1a"),
        ("ERROR", "  **Alert** us-east-1x is not available in us-east-1"),
        ("INFO", "  found us-east-1b"),
    ]


def peering(pcx, code, requester, accepter):
    return SimpleNamespace(id=pcx, status={"Code": code}, requester_vpc_info=requester, accepter_vpc_info=accepter)


def test_peerings_of_a_vpc(log):
    # moto lists a connection among both the accepted and the requested ones
    # of its requester, so the two sides are given here as EC2 reports them.
    me = {"VpcId": "vpc-1", "OwnerId": "111"}
    accepted = [peering("pcx-a", "active", {"VpcId": "vpc-2", "OwnerId": "222",
                                            "CidrBlockSet": [{"CidrBlock": "10.2.0.0/16"}, {"CidrBlock": "10.3.0.0/16"}]}, me),
                peering("pcx-gone", "deleted", {"VpcId": "vpc-9", "OwnerId": "999"}, me)]
    requested = [peering("pcx-r", "pending-acceptance", me, {"VpcId": "vpc-3", "OwnerId": "333"})]
    vpc = SimpleNamespace(id="vpc-1",
                          accepted_vpc_peering_connections=SimpleNamespace(all=lambda: iter(accepted)),
                          requested_vpc_peering_connections=SimpleNamespace(all=lambda: iter(requested)))
    Inventory.checkVpcForPeerings(vpc)
    assert log.lines == [
        ("INFO", "- Check vpc-1 for peerings"),
        alert("pcx-a - vpc-2 - 222 - ['10.2.0.0/16', '10.3.0.0/16']"),
        alert("pcx-r - vpc-3 - 333 - []"),
    ]
    log.lines.clear()
    vpc.requested_vpc_peering_connections = SimpleNamespace(all=lambda: iter([]))
    accepted.pop(0)
    Inventory.checkVpcForPeerings(vpc)
    assert log.texts() == ["- Check vpc-1 for peerings", "  No peering found"]


# ------------------------------------------------------------------ Elastic IPs


@pytest.mark.parametrize(
    "limit, in_use, listed, expected",
    [
        ("5", 3, {"vpc-1": {}}, ["  EIP limit:    5", "  EIP in use:   3", "  EIP required: 2"]),
        ("5", 3, {}, ["  EIP limit:    5", "  EIP in use:   3", "  EIP required: 4",
                      "  **Alert** only 2 left, require 4 EIP(s) for 2 VPC(s) in eu-west-1"]),
        ("five", 3, {"vpc-9": {}}, ["  EIP limit:    0", "  EIP in use:   3", "  EIP required: 0",
                                    "  **Alert** only -3 left, require 0 EIP(s) for 0 VPC(s) in eu-west-1"]),
        ("0", 0, {"vpc-9": {}}, ["  EIP limit:    0", "  EIP in use:   0", "  EIP required: 0"]),
    ],
    ids=["enough", "every VPC counted", "unreadable limit", "nothing needed"],
)
def test_eip_headroom(log, limit, in_use, listed, expected):
    client = FakeEc2(
        describe_account_attributes={"AccountAttributes": [{"AttributeValues": [{"AttributeValue": limit}]}]},
        describe_addresses={"Addresses": [{}] * in_use},
    )
    client.meta = SimpleNamespace(region_name="eu-west-1")  # an input can have several regions
    vpcs = [SimpleNamespace(id="vpc-1"), SimpleNamespace(id="vpc-2")]
    Inventory.checkEipUsage(client, listed, vpcs)
    assert log.texts() == ["- Check EIP usage"] + expected
    assert client.calls[0] == ("describe_account_attributes", {"AttributeNames": ["vpc-max-elastic-ips"]})


# ------------------------------------------------------------------ VPC CIDRs


def vpc_reply(*cidrs):
    assoc = [{"CidrBlock": c.split()[0], "CidrBlockState": {"State": c.split()[1] if " " in c else "associated"}}
             for c in cidrs]
    return FakeEc2(describe_vpcs={"Vpcs": [{"CidrBlockAssociationSet": assoc}]})


VPC = SimpleNamespace(id="vpc-1")


@pytest.mark.parametrize(
    "cidrs, extra, args, problems",
    [
        (["10.1.0.0/16", "10.2.0.0/16"], dict(qvl_cidr="10.1.0.0/24"), FULL, []),
        (["10.1.0.0/16", "10.2.0.0/16"], dict(qvl_cidr="10.3.0.0/24"), FULL,
         [("ERROR", "  **Error** add_vpc_cidr is False and qvl_cidr 10.3.0.0/24 is not within given VPC cidr ranges")]),
        (["10.1.0.0/16"], dict(qvl_cidr="10.1.0.0/16"), FULL, []),
        (["10.1.1.0/24"], dict(qvl_cidr="10.1.0.0/24", add_vpc_cidr=True), FULL, []),
        (["10.1.1.0/24", "10.1.2.0/24"], dict(qvl_cidr="10.1.0.0/16", add_vpc_cidr=True), FULL,
         [("ERROR", "  **Error** add_vpc_cidr is True and qvl_cidr 10.1.0.0/16 overlaps given VPC cidr range")]),
        (["10.1.0.0/16"], dict(qvl_cidr="10.1.0.0/24", add_vpc_cidr="False"), FULL,
         [("ERROR", "  **Error** add_vpc_cidr is True and qvl_cidr 10.1.0.0/24 overlaps given VPC cidr range")]),
        (["10.1.0.0/16", "10.9.0.0/16 disassociated"], {}, DISCOVERY_ONLY, []),
    ],
    ids=["qvl inside", "qvl outside", "qvl equal", "qvl beside", "qvl covering two", "flag as text",
         "discovery only"],
)
def test_quorvel_cidr_check(log, cidrs, extra, args, problems):
    yaml = options(**extra)
    if args is DISCOVERY_ONLY:
        del yaml["qvl_cidr"], yaml["add_vpc_cidr"]
    record = Inventory.discoverVpcCidr(vpc_reply(*cidrs), VPC, yaml, args)
    assert log.problems() == problems
    kept = [c for c in cidrs if " " not in c]
    assert record.getVpcCidrs() == kept and record.getVpcCidrsForSnat() == kept


def test_cidrs_sorted_by_expected_and_allowed_networks(log):
    yaml = options(expect_vpc_prefixes=[ipaddress.ip_network("10.0.0.0/8")],
                   allow_vpc_cidrs=[ipaddress.ip_network("10.1.0.0/16")])
    record = Inventory.discoverVpcCidr(vpc_reply("10.1.0.0/16", "100.64.0.0/16"), VPC, yaml, DISCOVERY_ONLY)
    assert record.getVpcCidrs() == ["10.1.0.0/16"]
    assert record.getVpcCidrsForSnat() == ["10.1.0.0/16", "100.64.0.0/16"]
    assert log.lines[1:] == [
        alert("vpc-1 with cidr 100.64.0.0/16 not matching expected VPC prefix"),
        ("INFO", "  vpc-1 with cidr 100.64.0.0/16 not matching accepted VPC cidr (filtered)"),
    ]

    log.lines.clear()
    yaml = options(expect_vpc_prefixes=[], allow_vpc_cidrs=[])
    record = Inventory.discoverVpcCidr(vpc_reply("10.1.0.0/16"), VPC, yaml, DISCOVERY_ONLY)
    assert record.getVpcCidrs() == [] and record.getVpcCidrsForSnat() == ["10.1.0.0/16"]
    assert log.lines[-1] == alert("vpc-1 with EMPTY cidr list - does not have any accepted VPC cidr(s)")


def test_cidr_failures_reach_the_caller():
    with pytest.raises(ValueError, match="host bits set"):
        Inventory.discoverVpcCidr(vpc_reply("10.1.0.0/16"), VPC, options(qvl_cidr="10.1.0.1/24"), FULL)
    v6_first = options(allow_vpc_cidrs=[ipaddress.ip_network("fd00::/8"), ipaddress.ip_network("0.0.0.0/0")])
    with pytest.raises(TypeError, match="10.1.0.0/16 and fd00::/8 are not of the same version"):
        Inventory.discoverVpcCidr(vpc_reply("10.1.0.0/16"), VPC, v6_first, DISCOVERY_ONLY)


def test_containment():
    net = ipaddress.ip_network
    assert Inventory._is_subnet_of(net("10.0.0.0/16"), net("10.0.0.0/8")) is True
    assert Inventory._is_subnet_of(net("10.0.0.0/8"), net("10.0.0.0/16")) is False
    assert Inventory._is_subnet_of(net("10.0.0.0/8"), net("10.0.0.0/8")) is True
    with pytest.raises(TypeError, match="^Unable to test subnet containment between 10.0.0.0/8 and x$"):
        Inventory._is_subnet_of(net("10.0.0.0/8"), "x")
    assert Inventory.isExpectedVpcPrefix("10.1.0.0/16", [net("192.168.0.0/16"), net("10.0.0.0/8")]) is True
    assert Inventory.isExpectedVpcPrefix("10.1.0.0/16", []) is False


# ------------------------------------------------------------------ subnets


def test_subnet_table_not_taken_over_and_unusable_qvl_cidr(landscape, log):
    s = landscape
    hs = HopSheets(s.vpc.id)  # nothing discovered: no table, no main table
    subnets = Inventory.discoverSubnets(s.client, s.vpc, hs, {"region": REGION, "alias": "spoke_us_east_1"}, [],
                                        options(qvl_cidr="10.10.0.0/16,10.11.0.0/16"), FULL)
    assert len(subnets.subnets) == 3
    problems = log.problems()
    assert problems[0][0] == "ERROR"
    assert problems[0][1].startswith("  **Error** qvl_cidr 10.10.0.0/16,10.11.0.0/16 is not a valid network")
    assert problems[1:] == [alert("%s route table None is not among the discovered route tables (counted as Private)"
                                  % sub) for sub in (s.public, s.private, s.attach)]


def test_subnet_overlapping_the_quorvel_cidr(landscape, log):
    s = landscape
    hs = HopSheets(s.vpc.id)
    hs.setMainHopSheet(s.main_rt)
    Inventory.discoverSubnets(s.client, s.vpc, hs, {"region": REGION, "alias": "a"}, [s.attach, s.private],
                              options(qvl_cidr="10.10.0.0/23"), FULL)
    assert [p for p in log.problems() if p[0] == "ERROR"] == [
        ("ERROR", "  **Error** existing subnet cidr 10.10.1.0/24 overlaps qvl_cidr 10.10.0.0/23")]
    log.lines.clear()
    Inventory.discoverSubnets(s.client, s.vpc, hs, {"region": REGION, "alias": "a"}, [],
                              options(qvl_cidr="10.10.0.0/23", add_vpc_cidr=True), FULL)
    assert not [p for p in log.problems() if p[0] == "ERROR"]


@pytest.mark.parametrize(
    "associations, result, lines",
    [
        ([{"Main": True}], (True, 0, 0), ["  main table"]),
        ([], (False, 0, 0), ["  rtb-1 has no associated subnet"]),
        ([{"SubnetId": "s-1"}, {"SubnetId": "s-tgw"}, {"SubnetId": "s-2"}], (False, 3, 2),
         ["  s-1", "  s-tgw - tgw attachment subnet (skipped)", "  s-2"]),
        ([{"SubnetId": "s-1", "Main": False}, {"Main": True}, {"SubnetId": "s-2", "Main": False}], (True, 2, 2),
         ["  main table", "  s-1", "  s-2"]),
    ],
    ids=["main only", "none", "with an attachment subnet", "main with subnets"],
)
def test_subnet_associations(log, associations, result, lines):
    hs = HopSheets("vpc-1")
    rtb = SimpleNamespace(id="rtb-1", associations_attribute=associations)
    assert Inventory.discoverSubnetAssociations(hs, rtb, ["s-tgw"]) == result
    assert log.texts() == ["- Discover Subnet Associations (rtb-1)"] + lines
    for a in associations:
        if "SubnetId" in a:
            assert hs.getRtbIdFromAssociation(a["SubnetId"]) == "rtb-1"


# ------------------------------------------------------------------ zones


def zones_client(zone_letters, subnets):
    return FakeEc2(
        describe_availability_zones={"AvailabilityZones": [{"ZoneName": "eu-west-1" + z} for z in zone_letters]},
        describe_subnets={"Subnets": [{"SubnetId": sid, "AvailabilityZone": "eu-west-1" + z} for sid, z in subnets]},
    )


def zone_tables():
    """rtb-priv private, rtb-pub public, and subnets associated by their names."""
    from kt.hopsheet import HopSheet
    from kt.route import Route

    hs = HopSheets("vpc-1")
    hs.add(HopSheet("rtb-priv"))
    public = HopSheet("rtb-pub")
    public.add(Route({"DestinationCidrBlock": "0.0.0.0/0", "GatewayId": "igw-1", "State": "active"}, "igw-1"))
    hs.add(public)
    return hs


@pytest.mark.parametrize(
    "subnet_zones, exclude, counts, result",
    [
        ("", [], [], ["a", "b"]),
        ("cc", [], ["c: 2"], ["c", "a"]),
        ("caacbac", [], ["c: 3", "a: 3", "b: 1"], ["a", "c"]),
        ("aabbbbccccc", ["b"], ["a: 2", "c: 5"], ["c"]),
        ("a", ["a"], [], ["b"]),
        ("", ["a", "b"], [], []),
    ],
    ids=["nothing private", "one zone found", "equal counts", "one excluded", "only the excluded", "two excluded"],
)
def test_zone_suggestion(log, subnet_zones, exclude, counts, result):
    subnets = [("s-%d" % i, z) for i, z in enumerate(subnet_zones)]
    subnets += [("s-pub", "a"), ("s-unknown", "a"), ("s-tgw", "b")]  # never counted
    hs = zone_tables()
    for sid, _ in subnets:
        hs.addSubnetRtbAssociation(sid, {"s-pub": "rtb-pub", "s-unknown": "rtb-gone"}.get(sid, "rtb-priv"))
    found = Inventory.discoverAz(zones_client("abc", subnets), hs, VPC, ["eu-west-1" + z for z in exclude], ["s-tgw"])
    assert found == ["eu-west-1" + z for z in result]
    texts = log.texts("INFO")
    if counts:
        assert texts[1:2 + len(counts)] == ["  Available zones with private subnet count:"] + [
            "    eu-west-1" + c for c in counts]
    else:
        assert texts[1] == "  no AZ has private subnet"
    assert texts[-1] == "  Suggested AZ: " + repr(found)


def test_zone_suggestion_when_the_region_has_no_other_zone(log):
    hs = zone_tables()
    hs.addSubnetRtbAssociation("s-1", "rtb-priv")
    found = Inventory.discoverAz(zones_client("a", [("s-1", "a")]), hs, VPC)
    assert found == ["eu-west-1a"]
    assert log.problems() == [alert("no other availability zone than ['eu-west-1a'] in the region")]
    assert log.texts()[-1] == "  Suggested AZ: ['eu-west-1a']"


def test_any_zones(log):
    client = zones_client("cab", [])
    assert Inventory.getAnyAzList(client, 2, ["eu-west-1a"]) == ["eu-west-1b", "eu-west-1c"]
    assert Inventory.getAnyAzList(client, 5) == ["eu-west-1a", "eu-west-1b", "eu-west-1c"]
    assert ("DEBUG", "  exclude - ['eu-west-1a']") in log.lines


# ------------------------------------------------------------------ names, suffix, onboarding


def test_vpc_names_of_an_account(aws, log):
    east = aws
    west = boto3.resource("ec2", region_name="us-west-2")

    def named(ec2, cidr, name):
        vpc = ec2.create_vpc(CidrBlock=cidr)
        if name is not None:
            vpc.create_tags(Tags=[{"Key": "Name", "Value": name}])
        return vpc.id

    web_east = named(east, "10.1.0.0/16", "web")
    digit = named(east, "10.2.0.0/16", "1web")
    long_name = named(east, "10.3.0.0/16", "a" * 51)
    named(east, "10.4.0.0/16", "unlisted")
    web_west = named(west, "10.5.0.0/16", "web")
    west_default = next(v.id for v in west.vpcs.all() if v.is_default)
    account = {"regions": [
        {"region": "us-east-1", "vpcs": [{"vpc_id": v} for v in (web_east, digit, long_name)]},
        {"region": "us-west-2", "vpcs": []},
    ]}
    result = Inventory.checkVpcsDuplicateName(account, CREDS)
    assert result == {"web": 0}
    assert log.problems() == [
        alert("VPC name 1web must start with a letter and can only contain alphamumeric characters and hypen (-)."),
        alert("VPC name %s > 50 chars, in us-east-1/%s" % ("a" * 51, long_name)),
        alert("Missing VPC name in us-west-2/" + west_default),
        alert("duplicate VPC name web 2 times:"),
        ("WARNING", "            us-east-1/" + web_east),
        ("WARNING", "            us-west-2/" + web_west),
    ]


def test_suffix_of_duplicated_names():
    names = {"web-42": 0}
    assert [Inventory.deduceSuffix(names, "web", 42) for _ in range(2)] == [1, 2]
    assert Inventory.deduceSuffix(names, "db", 42) == ""
    assert names == {"web-42": 2}


@pytest.mark.parametrize(
    "listed, expected, warning",
    [
        ([], True, None),
        ([("someone-else", "999988887777")], True, None),
        ([("prod-main", "111122223333"), ("aws-111122223333", "111122223333")], False, None),
        ([("prod-main", "111122223333")], None, "['prod-main']"),
        ([("AWS-111122223333", "111122223333")], None, "['AWS-111122223333']"),
    ],
    ids=["not onboarded", "other accounts only", "expected name among others", "other name", "letter case"],
)
def test_onboarding_check(controller, log, listed, expected, warning):
    for name, number in listed:
        controller.add_account(name, account_number=number)
    cid = controller.new_cid()
    assert Inventory.checkOnboardAccount(controller.base_url, cid, "111122223333") is expected
    request = controller.received("list_accounts")[-1]
    assert request.get("CID") == cid
    if warning:
        assert log.problems() == [("WARNING", "  **Error** account 111122223333 already onboarded with an unexpected "
                                              "account name " + warning)]
    else:
        assert log.problems() == []


# ------------------------------------------------------------------ spoke-subnet route tables


@pytest.fixture
def spoke_vpc(aws):
    vpc = aws.create_vpc(CidrBlock="10.40.0.0/16")
    s1 = vpc.create_subnet(CidrBlock="10.40.1.0/28")
    s2 = vpc.create_subnet(CidrBlock="10.40.1.16/28")
    other = vpc.create_subnet(CidrBlock="10.40.2.0/24")
    return SimpleNamespace(vpc=vpc, client=aws.meta.client, s1=s1.id, s2=s2.id, other=other.id)


def associate(vpc, *subnets):
    table = vpc.create_route_table()
    for subnet in subnets:
        table.associate_with_subnet(SubnetId=subnet)
    return table.id


def test_spoke_subnet_route_tables(spoke_vpc, log):
    s = spoke_vpc
    t1 = associate(s.vpc, s.s1)
    t2 = associate(s.vpc, s.s2)
    yaml = {"qvl_cidr": "10.40.1.0/28,10.40.1.16/28", "hpe": "false"}
    subnets, tables = Inventory.discoverSpokeSubnetHopsheet(s.client, s.vpc, yaml)
    assert subnets == [s.s1, s.s2]
    listing = [t.id for t in s.vpc.route_tables.all()]
    assert tables == sorted([t1, t2], key=listing.index)
    assert log.texts() == ["- Spoke subnet -> hopsheet identified", "  %s -> %s " % (s.s1, t1), "  %s -> %s " % (s.s2, t2)]


@pytest.mark.parametrize(
    "qvl_cidr, hpe",
    [("10.40.1.0/28", "false"), ("10.40.1.0/28,10.40.1.16/28,10.40.3.0/24", "false"),
     ("10.40.1.0/28,10.40.1.16/28", False), ("10.40.1.0/28,10.40.1.16/28", "False")],
    ids=["one CIDR", "three CIDRs", "hpe a boolean", "hpe other text"],
)
def test_spoke_subnet_route_tables_not_asked_for(spoke_vpc, log, qvl_cidr, hpe):
    associate(spoke_vpc.vpc, spoke_vpc.s1, spoke_vpc.other)
    result = Inventory.discoverSpokeSubnetHopsheet(spoke_vpc.client, spoke_vpc.vpc, {"qvl_cidr": qvl_cidr, "hpe": hpe})
    assert result == ([], []) and log.lines == []


def test_spoke_subnet_route_tables_stop_the_run(spoke_vpc, log):
    s = spoke_vpc
    shared = associate(s.vpc, s.s1, s.other)
    yaml = {"qvl_cidr": "10.40.1.0/28, 10.40.1.16/28", "hpe": "false"}
    with pytest.raises(SystemExit) as stop:
        Inventory.discoverSpokeSubnetHopsheet(s.client, s.vpc, yaml)
    assert stop.value.code == 1
    assert log.problems() == [
        ("ERROR", "   **Error subnet not found with  10.40.1.16/28"),
        ("ERROR", "  **Error non spoke gateway subnet %s is associated with spoke hopsheet %s" % (s.other, shared)),
    ]

    log.lines.clear()
    with pytest.raises(SystemExit) as stop:
        Inventory.discoverSpokeSubnetHopsheet(s.client, s.vpc, {"qvl_cidr": "10.40.1.0/28,10.40.1.16/28", "hpe": "false"})
    assert stop.value.code == 1
    assert log.problems()[-1] == ("ERROR", "  **Error %s not associated with any %s HopSheet" % (s.s2, s.vpc.id))


def test_spoke_route_table_that_is_the_main_one_stops_the_run(spoke_vpc, log):
    s = spoke_vpc
    spoke = associate(s.vpc, s.s1, s.s2)
    main = next(a for t in s.vpc.route_tables.all() for a in t.associations_attribute if a.get("Main"))
    s.client.replace_route_table_association(AssociationId=main["RouteTableAssociationId"], RouteTableId=spoke)
    with pytest.raises(SystemExit) as stop:
        Inventory.discoverSpokeSubnetHopsheet(s.client, s.vpc, {"qvl_cidr": "10.40.1.0/28,10.40.1.16/28", "hpe": "false"})
    assert stop.value.code == 1
    assert log.problems() == [("ERROR", "  **Error spoke hopsheet %s is the main hopsheet of %s" % (spoke, s.vpc.id))]
