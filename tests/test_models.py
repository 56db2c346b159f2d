"""The VPC records that render Terraform text: subnets, the internet gateway,
the route-table collection with its table and route models, and the subnet
collection."""
import io
import json
import logging
import os
import shlex
import shutil
import subprocess
import types

import boto3
import hcl2
import moto
import pytest
from hcl2.utils import SerializationOptions

from kt.hopsheet import HopSheet
from kt.hopsheets import HopSheets
from kt.res.Igw import Igw
from kt.route import Route
from kt.subnet import Subnet
from kt.subnets import Subnets

REGION = {"region": "us-east-1", "alias": "spoke_us_east_1"}

# Outside texts an operator or the cloud can put into a tag or an id.
HOSTILE = [
    'say "hi"',
    "two\nlines",
    "${var.secret}",
    "%{ if true }x%{ endif }",
    "back\\slash\\",
    "a;b $(touch /tmp/x) `id`",
    "it's",
    "$${kept}",
    "tab\tcr\r\x01",
    "caf\u00e9 \U0001f600",
    "",
]


def hcl_read(text):
    """The values Terraform reads from `text`: HCL escapes resolved, and the
    template escapes $${ and %%{ taken as the literal ${ and %{."""
    options = SerializationOptions(strip_string_quotes=True, with_comments=False, explicit_blocks=False)

    def literal(value):
        if isinstance(value, dict):
            return {literal(k): literal(v) for k, v in value.items()}
        if isinstance(value, list):
            return [literal(v) for v in value]
        if isinstance(value, str):
            return value.replace("$${", "${").replace("%%{", "%{")
        return value

    return literal(hcl2.loads(text, serialization_options=options))


def render(obj, method="toHcl", *args):
    out = io.StringIO()
    getattr(obj, method)(out, *args)
    return out.getvalue()


def ec2_subnet(**overrides):
    fields = dict(
        subnet_id="subnet-0a1",
        map_public_ip_on_launch=False,
        availability_zone="us-east-1a",
        cidr_block="10.0.1.0/24",
        vpc_id="vpc-0a1b",
        tags=[{"Key": "Name", "Value": "app"}],
        assign_ipv6_address_on_creation=False,
        customer_owned_ipv4_pool=None,
        enable_dns64=False,
        ipv6_cidr_block_association_set=[],
        ipv6_native=False,
        map_customer_owned_ip_on_launch=False,
        outpost_arn=None,
        private_dns_name_options_on_launch={"HostnameType": "ip-name"},
    )
    fields.update(overrides)
    return types.SimpleNamespace(**fields)


def labelled(**overrides):
    sub = Subnet(ec2_subnet(**overrides), REGION)
    sub.setResourceName(sub.getId())
    return sub


# ---------------------------------------------------------------- Subnet


def test_subnet_block_with_every_line():
    sub = labelled(
        map_public_ip_on_launch=True,
        assign_ipv6_address_on_creation=True,
        customer_owned_ipv4_pool="pool-1",
        enable_dns64=True,
        ipv6_cidr_block_association_set=[{"Ipv6CidrBlock": "2600:1f18::/64"}, {"Ipv6CidrBlock": "2600:1f19::/64"}],
        ipv6_native=True,
        map_customer_owned_ip_on_launch=True,
        outpost_arn="arn:aws:outposts:op-1",
        private_dns_name_options_on_launch={
            "HostnameType": "resource-name",
            "EnableResourceNameDnsARecord": True,
            "EnableResourceNameDnsAAAARecord": True,
        },
        tags=[{"Key": "Name", "Value": "app"}, {"Key": "aws:cloudformation:stack", "Value": "s"}, {"Key": "AWS:x", "Value": "y"}],
    )
    assert render(sub, "toHcl", 2) == (
        '  resource "aws_subnet" "subnet-0a1" {\n'
        '    vpc_id = "vpc-0a1b"\n'
        '    cidr_block = "10.0.1.0/24"\n'
        '    availability_zone = "us-east-1a"\n'
        "    assign_ipv6_address_on_creation = true\n"
        '    customer_owned_ipv4_pool = "pool-1"\n'
        "    enable_dns64 = true\n"
        "    ipv6_native = true\n"
        '    ipv6_cidr_block = "2600:1f18::/64"\n'
        "    map_customer_owned_ip_on_launch = true\n"
        "    map_public_ip_on_launch = true\n"
        '    outpost_arn = "arn:aws:outposts:op-1"\n'
        "    enable_resource_name_dns_aaaa_record_on_launch = true\n"
        "    enable_resource_name_dns_a_record_on_launch = true\n"
        '    private_dns_hostname_type_on_launch = "resource-name"\n'
        "    tags = {\n"
        '      "Name" = "app"\n'
        '      "AWS:x" = "y"\n'
        "    }\n"
        "    provider = aws.spoke_us_east_1\n"
        "  }\n"
        "\n"
    )


def test_subnet_block_minimal():
    sub = labelled(cidr_block=None, tags=None, private_dns_name_options_on_launch={})
    assert render(sub) == (
        'resource "aws_subnet" "subnet-0a1" {\n'
        '  vpc_id = "vpc-0a1b"\n'
        '  availability_zone = "us-east-1a"\n'
        "  tags = {\n"
        "  }\n"
        "  provider = aws.spoke_us_east_1\n"
        "}\n"
        "\n"
    )


@pytest.mark.parametrize(
    "options, lines",
    [
        ({"EnableResourceNameDnsARecord": 1, "EnableResourceNameDnsAAAARecord": "true"}, []),
        ({"HostnameType": "ip-name", "EnableResourceNameDnsARecord": True}, ["enable_resource_name_dns_a_record_on_launch"]),
        ({"HostnameType": "other"}, ["private_dns_hostname_type_on_launch"]),
        (None, []),
    ],
)
def test_subnet_dns_options(options, lines):
    text = render(labelled(private_dns_name_options_on_launch=options))
    written = [name for name in ("enable_resource_name_dns_a_record_on_launch",
                                 "enable_resource_name_dns_aaaa_record_on_launch",
                                 "private_dns_hostname_type_on_launch") if name in text]
    assert written == lines


def test_subnet_additional_tags_keep_cloud_keys_and_share_maps():
    sub = labelled(tags=[{"Key": "Name", "Value": "app"}])
    extra = [{"Key": "Name", "Value": "other"}, {"Key": "team", "Value": "net"}, {"Key": "team", "Value": "net2"}]
    sub.addAdditonalTags(extra)
    assert sub.tags[1] is extra[1] and len(sub.tags) == 3
    assert sub.tagKeyList == ["Name"]
    text = render(sub)
    assert '"Name" = "app"' in text and '"team" = "net"' in text and '"team" = "net2"' in text


def test_subnet_block_is_written_whole_or_not_at_all():
    sub = labelled(tags=[{"Key": "Name", "Value": "app"}])
    sub.addAdditonalTags([{"Key": "broken"}])
    out = io.StringIO()
    with pytest.raises(KeyError):
        sub.toHcl(out)
    assert out.getvalue() == ""


def test_subnet_from_an_sdk_resource():
    with moto.mock_aws():
        ec2 = boto3.resource("ec2", region_name="us-east-1")
        vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")
        created = ec2.create_subnet(VpcId=vpc.id, CidrBlock="10.0.1.0/24", AvailabilityZone="us-east-1b")
        created.create_tags(Tags=[{"Key": "Name", "Value": "web"}])
        sub = Subnet(ec2.Subnet(created.id), REGION)
    sub.setResourceName(sub.getId())
    block = hcl_read(render(sub))["resource"][0]["aws_subnet"][created.id]
    assert block["vpc_id"] == vpc.id and block["cidr_block"] == "10.0.1.0/24"
    assert block["tags"] == {"Name": "web"}
    assert (sub.isPublic, sub.getResourceName()) == (False, created.id)


def test_subnet_needs_a_region_alias():
    with pytest.raises(KeyError):
        Subnet(ec2_subnet(), {"region": "us-east-1"})


def test_subnet_hostile_tags_read_back_exactly():
    sub = labelled(tags=[{"Key": f"k{i}", "Value": v} for i, v in enumerate(HOSTILE)] + [{"Key": 'odd "key" ${x}', "Value": "v"}])
    block = hcl_read(render(sub))["resource"][0]["aws_subnet"]["subnet-0a1"]
    expected = {f"k{i}": v for i, v in enumerate(HOSTILE)}
    expected['odd "key" ${x}'] = "v"
    assert block["tags"] == expected


def test_subnet_import_and_undo_lines(caplog):
    caplog.set_level(logging.INFO)
    sub = labelled()
    assert render(sub, "toTfImport", 4) == "terraform import aws_subnet.subnet-0a1 subnet-0a1\n"
    assert render(sub, "toUndoTfImport", 4) == "terraform state rm aws_subnet.subnet-0a1\n"
    assert [(r.name, r.getMessage()) for r in caplog.records] == [("res", "  imported subnet: subnet-0a1")]


@pytest.mark.parametrize("bad_id", HOSTILE)
def test_import_lines_quote_what_is_not_a_plain_id(bad_id, tmp_path):
    sub = labelled(subnet_id=bad_id)
    sub.setResourceName("web")
    gw = Igw({"InternetGatewayId": bad_id, "Tags": []}, types.SimpleNamespace(id="vpc-1"))
    for record, address in ((sub, "aws_subnet.web"), (gw, "aws_internet_gateway.igw-vpc-1")):
        line = render(record, "toTfImport")
        assert shlex.split(line) == ["terraform", "import", address, bad_id]
        script = tmp_path / "import.sh"
        script.write_text(line)
        assert subprocess.run(["bash", "-n", str(script)]).returncode == 0


@pytest.mark.parametrize("label", ["", "1st", "web.app", "a b", 'x"y', "sub\n"])
def test_subnet_refuses_a_label_that_is_not_an_identifier(label, install_logging, exit_status):
    install_logging()
    sub = labelled()
    sub.setResourceName(label)
    for method in ("toHcl", "toTfImport", "toUndoTfImport"):
        assert render(sub, method) == ""
    assert exit_status() == 40


def test_subnet_refuses_a_provider_alias_that_is_not_an_identifier(install_logging, exit_status):
    install_logging()
    sub = Subnet(ec2_subnet(), {"alias": "spoke_x}\nresource"})
    sub.setResourceName("web")
    assert render(sub) == ""
    assert exit_status() == 40


# ---------------------------------------------------------------- Igw


def test_igw_record_and_lines(caplog):
    caplog.set_level(logging.INFO)
    vpc = types.SimpleNamespace(id="vpc-0a1b")
    gw = Igw({"InternetGatewayId": "igw-9", "Tags": [{"Key": "a", "Value": "1"}, {"Key": "a", "Value": "2"}]}, vpc)
    assert (gw.igwId, gw.vpcId, gw.tags) == ("igw-9", "vpc-0a1b", {"a": "2"})
    assert render(gw, "toTfImport", 4) == "terraform import aws_internet_gateway.igw-vpc-0a1b igw-9\n"
    assert render(gw, "toUndoTfImport") == "terraform state rm aws_internet_gateway.igw-vpc-0a1b\n"
    assert [r.getMessage() for r in caplog.records if r.name == "res"] == ["  imported igw: igw-9"]


@pytest.mark.parametrize("gateway", [{"Tags": []}, {"InternetGatewayId": "igw-1"}, {"InternetGatewayId": "igw-1", "Tags": [{"Key": "a"}]}])
def test_igw_needs_its_fields(gateway):
    with pytest.raises(KeyError):
        Igw(gateway, types.SimpleNamespace(id="vpc-1"))


def test_igw_refuses_a_vpc_id_that_makes_no_label(install_logging, exit_status):
    install_logging()
    gw = Igw({"InternetGatewayId": "igw-1", "Tags": []}, types.SimpleNamespace(id="vpc-1; rm -rf /"))
    assert render(gw, "toTfImport") == render(gw, "toUndoTfImport") == ""
    assert exit_status() == 40


# ---------------------------------------------------------------- Route and HopSheet


def route(dest, nhop, field="GatewayId", state="active", kind="DestinationCidrBlock"):
    return Route({kind: dest, field: nhop, "State": state, "Origin": "CreateRoute"}, nhop)


@pytest.mark.parametrize(
    "record, nhop, target_type, dest_type",
    [
        ({"DestinationCidrBlock": "0.0.0.0/0", "GatewayId": "igw-1"}, "igw-1", "gateway_id", "destination_cidr_block"),
        ({"DestinationCidrBlock": "1.2.3.0/24", "GatewayId": "vgw-1"}, "vgw-1", "gateway_id", "destination_cidr_block"),
        ({"DestinationCidrBlock": "1.2.3.0/24", "GatewayId": "vpce-1"}, "vpce-1", "vpc_endpoint_id", "destination_cidr_block"),
        ({"DestinationCidrBlock": "1.2.3.0/24", "TransitGatewayId": "tgw-1"}, "tgw-1", "transit_gateway_id", "destination_cidr_block"),
        ({"DestinationCidrBlock": "1.2.3.0/24", "GatewayId": "", "VpcPeeringConnectionId": "pcx-1"}, "pcx-1", "vpc_peering_connection_id", "destination_cidr_block"),
        ({"DestinationCidrBlock": "1.2.3.0/24", "NatGatewayId": "nat-1"}, "nat-1", "nat_gateway_id", "destination_cidr_block"),
        ({"DestinationCidrBlock": "1.2.3.0/24", "NetworkInterfaceId": "eni-1", "InstanceId": "i-1"}, "eni-1", "network_interface_id", "destination_cidr_block"),
        ({"DestinationPrefixListId": "pl-1", "DestinationCidrBlock": "", "NatGatewayId": "nat-1"}, "nat-1", "nat_gateway_id", "destination_prefix_list_id"),
        ({"DestinationIpv6CidrBlock": "::/0", "GatewayId": "igw-1"}, "igw-1", "gateway_id", "destination_ipv6_cidr_block"),
    ],
)
def test_route_model(record, nhop, target_type, dest_type):
    r = Route(record, nhop)
    assert r.toDict() == {"destination": r.getDest(), "destination_type": dest_type, "target": nhop, "target_type": target_type}
    assert r.target == nhop and r.dest == r.getDest()


BASE_ROUTES = [
    ("10.0.0.0/16", "local"),
    ("0.0.0.0/0", "nat-1"),
    ("10.0.0.0/8", "tgw-1"),
    ("10.20.5.0/24", "tgw-1"),
    ("10.30.0.0/16", "pcx-1"),
    ("8.8.8.0/24", "igw-1"),
]


@pytest.mark.parametrize(
    "extra, egress, copied",
    [
        ([], False, ["0.0.0.0/0", "10.30.0.0/16", "8.8.8.0/24"]),
        ([], True, ["10.30.0.0/16", "8.8.8.0/24"]),
        ([route("1.1.1.0/24", "tgw-1", "TransitGatewayId", state="blackhole")], False, ["0.0.0.0/0", "10.30.0.0/16", "8.8.8.0/24"]),
        ([route("2600::/64", "igw-1")], False, ["0.0.0.0/0", "10.30.0.0/16", "8.8.8.0/24"]),
        ([route("pl-s3", "vpce-1", kind="DestinationPrefixListId"), route("pl-x", "nat-2", "NatGatewayId", kind="DestinationPrefixListId")],
         False, ["0.0.0.0/0", "10.30.0.0/16", "8.8.8.0/24", "pl-x"]),
    ],
)
def test_hopsheet_keeps_the_routes_the_new_table_carries(extra, egress, copied):
    table = HopSheet("rtb-1", None)
    table.addFilters(["10.20.0.0/16"])
    if egress:
        table.setEnableEgress()
    for r in [Route({"DestinationCidrBlock": d, "GatewayId": n, "State": "active"}, n) for d, n in BASE_ROUTES] + extra:
        table.add(r)
    assert list(table.toDict()["routes"]) == copied
    assert table.staticRouteCount == len(copied)


@pytest.mark.parametrize(
    "routes, public, rfc1918, internal",
    [
        ([("10.0.0.0/16", "local")], False, False, False),
        ([("0.0.0.0/0", "igw-1")], True, False, False),
        ([("0.0.0.0/0", "igw-1"), ("10.1.0.0/16", "pcx-1")], True, True, True),
        ([("0.0.0.0/0", "nat-1"), ("100.64.0.0/16", "tgw-1")], False, False, True),
        ([("1.2.0.0/16", "vgw-1")], False, False, True),
    ],
)
def test_hopsheet_flags(routes, public, rfc1918, internal):
    table = HopSheet("rtb-1", [])
    for d, n in routes:
        table.add(Route({"DestinationCidrBlock": d, "GatewayId": n, "State": "active"}, n))
    assert (table.isPublic(), table.hasRfc1918Route(), table.isAccessInternalNetwork()) == (public, rfc1918, internal)


def test_hopsheet_tests_of_the_discovery():
    import ipaddress

    table = HopSheet("rtb-1", None)
    assert table.isRfc1918ExactMatch("172.16.0.0/12") and not table.isRfc1918ExactMatch("172.16.0.0/16")
    assert table.isRfc1918(ipaddress.ip_network("192.168.4.0/24"))
    assert not table.isRfc1918(ipaddress.ip_network("fd00::/8"))
    assert table.isQuadZeroNonIgw("0.0.0.0/0", "nat-1") and not table.isQuadZeroNonIgw("0.0.0.0/0", "igw-1")
    assert table.isInExpectedCidrRange("8.8.8.0/24")  # nothing configured: nothing unexpected
    table.addExpectedCidrs(["100.64.0.0/10", ipaddress.ip_network("8.8.0.0/16")])
    assert table.isInExpectedCidrRange("8.8.8.0/24") and table.isInExpectedCidrRange("100.64.1.0/24")
    assert not table.isInExpectedCidrRange("9.9.9.0/24") and not table.isInExpectedCidrRange("pl-1")


def test_hopsheet_reports_a_filter_that_is_not_a_cidr(install_logging, exit_status):
    install_logging()
    table = HopSheet("rtb-1", None)
    table.addFilters(["10.20.0.0/16", "10.1.2.3/16", "nonsense"])
    assert [str(n) for n in table.filters] == ["10.20.0.0/16"]
    assert exit_status() == 40


def test_hopsheet_tags():
    table = HopSheet("rtb-1", [{"Key": "env", "Value": "prod"}, {"Key": "Name", "Value": "web"}, {"Key": "aws:x", "Value": "1"}])
    table.addAdditonalTags([{"Key": "env", "Value": "dev"}, {"Key": "owner", "Value": "net"}])
    assert table.toDict()["tags"] == {"env": "prod", "Name": "quorvel-web", "owner": "net"}
    assert HopSheet("rtb-2", None).toDict()["tags"] == {"Name": "quorvel-rtb-2"}


# ---------------------------------------------------------------- HopSheets


class FakeTable:
    def __init__(self, rtb_id, spoke=False):
        self.rtb_id, self.isSpokeRtb, self.idents = rtb_id, spoke, []

    def getId(self):
        return self.rtb_id

    def toDict(self):
        return {"id": self.rtb_id}

    def toHcl(self, outfile, ident):
        self.idents.append(ident)
        outfile.write(" " * ident + f"# {self.rtb_id}\n")


def test_empty_collection_renders_the_variable_alone():
    hs = HopSheets("vpc-0a1b")
    assert render(hs) == "route_tables_vpc-0a1b = {\n}\n"
    assert hs.toDict() == {"route_tables_vpc-0a1b": {}}
    assert json.dumps(hs.toDict(), indent=2) == '{\n  "route_tables_vpc-0a1b": {}\n}'


def test_collection_files_tables_in_order_and_skips_spoke_tables():
    hs = HopSheets("vpc-1")
    first, spoke, again = FakeTable("rtb-a"), FakeTable("rtb-s", spoke=True), FakeTable("rtb-a")
    hs.add(first)
    hs.add(spoke)
    hs.add(FakeTable("rtb-b"))
    hs.add(again)  # replaces rtb-a in place
    assert hs.get("rtb-a") is again and hs.get("rtb-s") is spoke and hs.get("rtb-x") is None
    assert list(hs.toDict()["route_tables_vpc-1"]) == ["org_rtb-a", "org_rtb-b"]
    assert render(hs, "toHcl", 4) == "    route_tables_vpc-1 = {\n      # rtb-a\n      # rtb-b\n    }\n"
    assert again.idents == [6] and spoke.idents == [] and first.idents == []


def test_collection_writes_nothing_when_a_table_fails():
    class Broken(FakeTable):
        def toHcl(self, outfile, ident):
            outfile.write("  partial\n")
            raise RuntimeError("broken")

    hs = HopSheets("vpc-1")
    hs.add(FakeTable("rtb-a"))
    hs.add(Broken("rtb-b"))
    out = io.StringIO()
    with pytest.raises(RuntimeError):
        hs.toHcl(out)
    assert out.getvalue() == ""


def test_collection_settings_and_associations():
    hs = HopSheets("vpc-1")
    assert (hs.getTgwId(), hs.getMainHopSheet(), hs.getTgwList(), hs.getFilterCidrs()) == (None, None, [], [])
    hs.setTgwList(None)
    assert hs.getTgwList() == []
    tgws, cidrs = [], ["10.0.0.0/8"]
    hs.setTgwList(tgws)
    hs.setFilterCidrs(cidrs)
    hs.setExpectedCidrs(cidrs)
    assert hs.getTgwList() is tgws and hs.getFilterCidrs() is cidrs and hs.getExpectedCidrs() is cidrs
    assert hs.getRtbIdFromAssociation("subnet-1") is None
    hs.addSubnetRtbAssociation("subnet-1", "rtb-1")
    hs.addSubnetRtbAssociation("subnet-1", "rtb-2")
    hs.setMainHopSheet("rtb-main")
    assert hs.getRtbIdFromAssociation("subnet-1") == "rtb-2"
    assert hs.getRtbIdFromAssociation("subnet-9") == "rtb-main"
    assert hs.association == {"subnet-1": "rtb-2"} and hs.mainHopSheetId == "rtb-main"


def test_collection_refuses_a_vpc_id_that_makes_no_variable_name(install_logging, exit_status):
    install_logging()
    assert render(HopSheets("vpc-1 = {}\nx")) == ""
    assert exit_status() == 40


def vpc_tables(tag_values):
    hs = HopSheets("vpc-0a1b")
    main = HopSheet("rtb-main", [{"Key": "Name", "Value": "main"}])
    main.setMain(True)
    main.ctrl_managed = False
    for d, n in [("10.0.0.0/16", "local"), ("0.0.0.0/0", "igw-1"), ("pl-1", "nat-1")]:
        kind = "DestinationPrefixListId" if d.startswith("pl-") else "DestinationCidrBlock"
        field = "NatGatewayId" if n.startswith("nat-") else "GatewayId"
        main.add(Route({kind: d, field: n, "State": "active"}, n))
    hs.add(main)
    tagged = HopSheet("rtb-app", [{"Key": f"k{i}", "Value": v} for i, v in enumerate(tag_values)])
    hs.add(tagged)
    return hs


def test_route_table_variable_reads_the_same_as_text_and_json():
    hs = vpc_tables(HOSTILE)
    from_text = hcl_read(render(hs))
    from_json = json.loads(json.dumps(hs.toDict(), indent=2))
    assert from_text == from_json
    tables = from_json["route_tables_vpc-0a1b"]
    assert tables["org_rtb-main"] == {
        "main": True,
        "ctrl_managed": False,
        "routes": {
            "0.0.0.0/0": {"destination": "0.0.0.0/0", "destination_type": "destination_cidr_block",
                          "target": "igw-1", "target_type": "gateway_id"},
            "pl-1": {"destination": "pl-1", "destination_type": "destination_prefix_list_id",
                     "target": "nat-1", "target_type": "nat_gateway_id"},
        },
        "tags": {"Name": "quorvel-main"},
    }
    expected_tags = {f"k{i}": v for i, v in enumerate(HOSTILE)}
    expected_tags["Name"] = "quorvel-rtb-app"
    assert tables["org_rtb-app"]["tags"] == expected_tags
    assert tables["org_rtb-app"]["routes"] == {} and tables["org_rtb-app"]["main"] is False


# The variable as the spoke-VPC module declares it, and the per-route map it
# builds; no provider and no resource, so Terraform runs without the network.
TF_CONSUMER = """
variable "route_tables_vpc-0a1b" {
  type = map(object({
    main         = bool
    ctrl_managed = bool
    routes = map(object({
      destination      = string
      destination_type = string
      target           = string
      target_type      = string
    }))
    tags = map(string)
  }))
}
locals {
  routes = merge([for rk, rt in var.route_tables_vpc-0a1b :
    { for dk, r in rt.routes : "${rk}/${dk}" => merge(r, { table = rk }) }]...)
}
output "tables" { value = var.route_tables_vpc-0a1b }
output "routes" { value = local.routes }
"""


@pytest.mark.skipif(shutil.which("terraform") is None, reason="terraform is not installed")
@pytest.mark.parametrize("form", ["text", "json"])
def test_terraform_reads_the_route_table_variable(form, tmp_path):
    hs = vpc_tables(HOSTILE)
    (tmp_path / "main.tf").write_text(TF_CONSUMER)
    if form == "text":
        (tmp_path / "aws-us-east-1-vpc-0a1b.auto.tfvars").write_text(render(hs))
    else:
        (tmp_path / "aws-us-east-1-vpc-0a1b.auto.tfvars.json").write_text(json.dumps(hs.toDict(), indent=2))
    (tmp_path / "cli.tfrc").write_text("")
    env = dict(os.environ, CHECKPOINT_DISABLE="1", TF_IN_AUTOMATION="1", TF_CLI_CONFIG_FILE=str(tmp_path / "cli.tfrc"))

    def tf(*args):
        done = subprocess.run(["terraform", *args], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return done.stdout

    tf("init", "-input=false", "-backend=false")
    tf("apply", "-auto-approve", "-input=false")
    assert json.loads(tf("output", "-json", "tables")) == hs.toDict()["route_tables_vpc-0a1b"]
    assert sorted(json.loads(tf("output", "-json", "routes"))) == ["org_rtb-main/0.0.0.0/0", "org_rtb-main/pl-1"]


def test_route_table_text_layout():
    hs = vpc_tables([])
    assert render(hs).splitlines()[:8] == [
        "route_tables_vpc-0a1b = {",
        '  "org_rtb-main" = {',
        "    main = true",
        "    ctrl_managed = false",
        "    routes = {",
        '      "0.0.0.0/0" = {',
        '        destination = "0.0.0.0/0"',
        '        destination_type = "destination_cidr_block"',
    ]


# ---------------------------------------------------------------- Subnets


def test_subnet_collection_labels_marks_public_and_renders_in_order():
    hs = HopSheets("vpc-0a1b")
    public = HopSheet("rtb-pub", None)
    public.add(Route({"DestinationCidrBlock": "0.0.0.0/0", "GatewayId": "igw-1", "State": "active"}, "igw-1"))
    hs.add(public)
    hs.add(HopSheet("rtb-main", None))
    hs.setMainHopSheet("rtb-main")
    hs.addSubnetRtbAssociation("subnet-b", "rtb-pub")
    hs.addSubnetRtbAssociation("subnet-c", "rtb-gone")
    subnets = Subnets("vpc-0a1b", hs)
    records = [Subnet(ec2_subnet(subnet_id=i), REGION) for i in ("subnet-a", "subnet-b", "subnet-c")]
    for r in records:
        subnets.add(r)
    assert [r.isPublic for r in records] == [False, True, False]
    assert subnets.getResourceNames() == {"subnet-a": "subnet-a", "subnet-b": "subnet-b", "subnet-c": "subnet-c"}
    blocks = hcl_read(render(subnets))["resource"]
    assert [list(b["aws_subnet"]) for b in blocks] == [["subnet-a"], ["subnet-b"], ["subnet-c"]]
    assert render(subnets, "toTfImport").splitlines()[1] == "terraform import aws_subnet.subnet-b subnet-b"
    assert render(subnets, "toUndoTfImport").splitlines()[2] == "terraform state rm aws_subnet.subnet-c"
