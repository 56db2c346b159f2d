"""Aws: the frame, subnet deletion, the route-table association switch (with
the real Terraform writer), the transit-gateway look-ups and routes, and the
Tgw record. moto serves EC2; botocore's Stubber stands in where moto lacks an
operation or a behaviour, and such a test says so in its name."""
import logging

import boto3
import pytest
from botocore.stub import Stubber

from test_aws_support import Aws, api_calls, aws_env, changing, lines, moto  # noqa: F401  (first)

import kt.aws  # noqa: E402
import kt.res.Globals  # noqa: E402
import kt.res.tgw  # noqa: E402
import kt.terraform  # noqa: E402

Terraform = kt.terraform.Terraform


@pytest.fixture
def latched(install_logging):
    """The package's logging installed (before `lines` attaches), so that an
    ERROR record sets the exit status."""
    install_logging()


@pytest.fixture
def ec2(moto):
    return boto3.client("ec2", region_name="us-east-1")


# ------------------------------------------------------------ frame and subnet deletion


def test_every_operation_is_class_level_and_dry_run_starts_off(python_run):
    done = python_run("""
        import inspect, kt.aws
        cls = kt.aws.Aws
        assert cls.DryRun is False
        names = [n for n, v in vars(cls).items() if isinstance(v, classmethod)]
        print(len(names), names[0], names[-1])
        cls.setDryRun(); cls.setDryRun()
        assert cls.DryRun is True
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["23", "setDryRun", "deleteSubnet"]


@pytest.mark.parametrize("dry", [False, True])
def test_delete_subnet(Aws, ec2, lines, dry):
    vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
    subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="10.0.1.0/24")["Subnet"]["SubnetId"]
    if dry:
        Aws.setDryRun()
    Aws.deleteSubnet(ec2, subnet)
    left = [s["SubnetId"] for s in ec2.describe_subnets(Filters=[{"Name": "vpc-id", "Values": [vpc]}])["Subnets"]]
    assert left == ([subnet] if dry else [])
    assert lines == [("INFO", "- Delete " + subnet)]


def test_refused_subnet_deletion_reaches_the_caller(Aws, ec2, lines):
    with pytest.raises(Exception, match="InvalidSubnetID"):
        Aws.deleteSubnet(ec2, "subnet-00000000000000000")
    assert lines.texts() == ["- Delete subnet-00000000000000000"]


# ------------------------------------------------------------ association switch


class Landscape:
    """A VPC whose table A serves two subnets (and an internet gateway's edge
    association), whose main table serves the rest, and the two tables the
    spoke module made for them."""

    def __init__(self, ec2):
        self.ec2 = ec2
        self.vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
        self.main = self.tables(main=True)[0]["RouteTableId"]
        self.a = ec2.create_route_table(VpcId=self.vpc)["RouteTable"]["RouteTableId"]
        self.new_a = ec2.create_route_table(VpcId=self.vpc)["RouteTable"]["RouteTableId"]
        self.new_main = ec2.create_route_table(VpcId=self.vpc)["RouteTable"]["RouteTableId"]
        self.subnets = []
        for n in (1, 2):
            sid = ec2.create_subnet(VpcId=self.vpc, CidrBlock=f"10.0.{n}.0/24")["Subnet"]["SubnetId"]
            ec2.associate_route_table(RouteTableId=self.a, SubnetId=sid)
            self.subnets.append(sid)
        igw = ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
        ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=self.vpc)
        ec2.associate_route_table(RouteTableId=self.a, GatewayId=igw)

    def tables(self, main=False):
        f = [{"Name": "vpc-id", "Values": [self.vpc]}]
        if main:
            f.append({"Name": "association.main", "Values": ["true"]})
        return self.ec2.describe_route_tables(Filters=f)["RouteTables"]

    def assocs(self, *tables):
        by_id = {t["RouteTableId"]: t.get("Associations", []) for t in self.tables()}
        return {t: by_id[t] for t in tables}

    def placement(self):
        """Route table of each subnet (and of the main association)."""
        out = {}
        for t in self.tables():
            for a in t.get("Associations", []):
                if a.get("SubnetId"):
                    out[a["SubnetId"]] = t["RouteTableId"]
                elif a.get("Main"):
                    out["main"] = t["RouteTableId"]
        return out


@pytest.fixture
def land(ec2):
    return Landscape(ec2)


@pytest.fixture
def writer(tmp_path, monkeypatch):
    """The real writer pointed at an account folder; returns the folder."""
    monkeypatch.setattr(Terraform, "DryRun", False)
    for name in ("base", "tmp", "template"):  # put back after the test
        monkeypatch.setattr(Terraform, name, getattr(Terraform, name, None), raising=False)
    acct = tmp_path / "out" / "111122223333"
    kt.res.Globals.Globals.setupAccountPath(str(acct), None)
    Terraform.setupAccountPath()
    Terraform.terraformTemplateExist("generic_template")
    return acct


@pytest.fixture
def account(writer, land):
    """The writer's account folder holding the discovery record."""
    acct = writer
    names = {land.subnets[0]: "subnet-one", land.subnets[1]: "subnet-two"}
    Terraform.storeDiscoveryInfo({"subnetResourceNames": {land.vpc: names}})
    return acct


def switch(Aws, land, revert, mapping, import_resources=True):
    Aws.updateSubnetAssociation(revert, land.ec2, "us-east-1", "spoke_us_east_1", land.vpc, mapping,
                                land.assocs(*mapping), {"import_resources": import_resources})


def account_files(acct, vpc):
    names = [f"aws-us-east-1-{vpc}.tf", "terraform-import-associations.sh",
             "tmp/terraform-undo-import-associations.sh"]
    return {n: (acct / n).read_text() if (acct / n).exists() else None for n in names}


def test_switch_forward_and_back(Aws, land, account, lines):
    start = land.placement()
    forward = {land.a: land.new_a, land.main: land.new_main}
    switch(Aws, land, False, forward)

    placed = land.placement()
    assert [placed[s] for s in land.subnets] == [land.new_a, land.new_a]
    assert placed["main"] == land.new_main
    files = account_files(account, land.vpc)
    tf_file = files[f"aws-us-east-1-{land.vpc}.tf"]
    ref_a = f'module.{land.vpc}.aws_route_table_quorvel_managed["org_{land.a}"].id'
    ref_main = f'module.{land.vpc}.aws_route_table_quorvel_managed["org_{land.main}"].id'
    assert tf_file.count('resource "aws_route_table_association"') == 2
    assert tf_file.count(ref_a) == 2 and "aws_subnet.subnet-one.id" in tf_file
    assert f'resource "aws_main_route_table_association" "{land.vpc}_{land.new_main}"' in tf_file
    assert ref_main in tf_file
    assert files["terraform-import-associations.sh"].splitlines() == [
        f"terraform import aws_route_table_association.{s}_{land.new_a} {s}/{land.new_a}" for s in land.subnets]
    assert files["tmp/terraform-undo-import-associations.sh"].splitlines() == [
        f"terraform state rm aws_route_table_association.{s}_{land.new_a}" for s in land.subnets]
    # The internet gateway's edge association stays on its table and is not taken for the main one.
    edge = [a for a in land.assocs(land.a)[land.a] if a.get("GatewayId")]
    assert len(edge) == 1
    assert len([m for m in lines.at("WARNING") if "gateway association - not switched" in m]) == 1

    back = land.assocs(land.new_a, land.new_main)
    lines.clear()
    switch(Aws, land, True, {land.new_a: land.a, land.new_main: land.main})
    assert land.placement() == start
    assert account_files(account, land.vpc) == files  # no blocks on the way back
    # The per-association lines are still logged, the association's id first.
    per_assoc = [m for m in lines.texts() if not m.startswith("- ")]
    assert per_assoc == [f"  {a['RouteTableAssociationId']} {a['SubnetId']}" for a in back[land.new_a]] + \
        [f"  {a['RouteTableAssociationId']} Main" for a in back[land.new_main]]


def test_dry_run_moves_nothing_and_logs_the_same(Aws, land, account, lines, api_calls, monkeypatch):
    mapping = {land.a: land.new_a, land.main: land.new_main}
    start = land.placement()
    Aws.setDryRun()
    monkeypatch.setattr(Terraform, "DryRun", True)
    api_calls.clear()
    switch(Aws, land, False, mapping)
    dry_lines = list(lines)
    assert changing(api_calls) == []
    assert land.placement() == start
    assert set(account_files(account, land.vpc).values()) == {None}

    lines.clear()
    monkeypatch.setattr(Aws, "DryRun", False)
    monkeypatch.setattr(Terraform, "DryRun", False)
    switch(Aws, land, False, mapping)
    assert lines == dry_lines


@pytest.mark.parametrize("record, error", [
    ({}, "  **Error** missing subnets info in discovery.json"),
    ({"subnetResourceNames": {"vpc-other": {"subnet-1": "x"}}}, "  **Error** missing {vpc} subnets info in discovery.json"),
])
def test_missing_discovery_record_moves_nothing(Aws, latched, land, account, lines, record, error, exit_status):
    Terraform.storeDiscoveryInfo(record)
    start = land.placement()
    for revert in (False, True):
        switch(Aws, land, revert, {land.a: land.new_a})
    assert land.placement() == start
    assert lines.at("ERROR") == [error.format(vpc=land.vpc)] * 2
    assert exit_status() == 40


def test_refused_move_is_an_error_and_the_rest_still_move(Aws, latched, land, account, lines, exit_status):
    Terraform.storeDiscoveryInfo({"subnetResourceNames": {land.vpc: {land.subnets[0]: "subnet-one"}}})
    mapping = {land.a: "rtb-00000000000000000", "rtb-absent": land.new_a, land.new_a: land.a,
               land.main: land.new_main}
    assocs = land.assocs(land.a, land.new_a, land.main)
    Aws.updateSubnetAssociation(False, land.ec2, "us-east-1", "spoke_us_east_1", land.vpc, mapping, assocs,
                                {"import_resources": True})
    assert land.placement()["main"] == land.new_main
    refused = "  **Alert** An error occurred (InvalidRouteTableID.NotFound) when calling the " \
              "ReplaceRouteTableAssociation operation: The routeTable ID 'rtb-00000000000000000' does not exist"
    assert lines.at("ERROR") == [refused, f"   **Error** aws_subnet resource name not found for {land.subnets[1]}",
                                 refused]
    assert "  **Alert** rtb-absent not found" in lines.at("WARNING")
    assert f"  **Alert** no subnets associated with {land.new_a}" in lines.at("WARNING")
    tf_file = account_files(account, land.vpc)[f"aws-us-east-1-{land.vpc}.tf"]
    assert "aws_subnet.subnet-one.id" in tf_file and tf_file.count('"aws_route_table_association"') == 1
    assert exit_status() == 40


def test_vpc_not_imported_moves_without_blocks_or_record(Aws, land, account, lines, monkeypatch):
    monkeypatch.setattr(Terraform, "readDiscoveryInfo", classmethod(lambda cls: pytest.fail("read")))
    switch(Aws, land, False, {land.a: land.new_a}, import_resources=False)
    assert [land.placement()[s] for s in land.subnets] == [land.new_a] * 2
    assert set(account_files(account, land.vpc).values()) == {None}
    assert [m for m in lines.texts() if not m.startswith(("- ", "  **Alert**"))] == []


def test_empty_switch_map_alerts(Aws, land, account, lines):
    switch(Aws, land, False, {}, import_resources=False)
    assert lines == [("INFO", "- Switch subnet(s)"),
                     ("WARNING", f"  **Alert** no subnet needs to be switched in {land.vpc}")]


# ------------------------------------------------------------ transit-gateway look-ups and the Tgw record


def attached_vpc(ec2, tgw, cidr="10.1.0.0/16"):
    vpc = ec2.create_vpc(CidrBlock=cidr)["Vpc"]["VpcId"]
    subnet = ec2.create_subnet(VpcId=vpc, CidrBlock=cidr.replace("/16", "/24"))["Subnet"]["SubnetId"]
    att = ec2.create_transit_gateway_vpc_attachment(TransitGatewayId=tgw, VpcId=vpc, SubnetIds=[subnet])
    return boto3.resource("ec2", region_name="us-east-1").Vpc(vpc), subnet, \
        att["TransitGatewayVpcAttachment"]["TransitGatewayAttachmentId"]


def test_transit_gateway_lookups(Aws, ec2, api_calls):
    assert Aws.getTgwId(ec2) is None
    first = ec2.create_transit_gateway()["TransitGateway"]["TransitGatewayId"]
    second = ec2.create_transit_gateway()["TransitGateway"]["TransitGatewayId"]
    assert Aws.getTgwId(ec2) == first
    vpc, subnet, _ = attached_vpc(ec2, second)
    assert Aws.getTgwAttachementSubnets(ec2, vpc, None) == [subnet]
    assert Aws.getTgwAttachementSubnets(ec2, vpc, second) == [subnet]
    assert Aws.getTgwAttachementSubnets(ec2, vpc, first) == []
    other = boto3.resource("ec2", region_name="us-east-1").create_vpc(CidrBlock="10.5.0.0/16")
    assert Aws.getTgwAttachementSubnets(ec2, other, None) == []


@pytest.mark.parametrize("given, level, text", [
    (None, "INFO", "  no given tgw, discovered {tgw}"),
    ("{tgw}", "INFO", "  given tgwId {tgw} matches the one discovered {tgw}"),
    ("tgw-other", "WARNING", "  **Alert** given tgw-other does not match the one discovered {tgw}"),
])
def test_tgw_record(Aws, ec2, lines, given, level, text):
    tgw = ec2.create_transit_gateway()["TransitGateway"]["TransitGatewayId"]
    record = kt.res.tgw.Tgw(ec2, {"region": "us-east-1", "diy_tgw_id": given and given.format(tgw=tgw)})
    assert record.getId() == tgw
    assert lines == [("INFO", "- Discover TGW"), (level, text.format(tgw=tgw))]
    assert record.tgwRouteCheck() is None and len(lines) == 2
    assert isinstance(record.logger, logging.Logger) and record.logger.name == "kt.res.tgw"


def test_tgw_record_without_gateway(Aws, ec2, lines):
    record = kt.res.tgw.Tgw(ec2, {"region": "eu-west-1"})  # diy_tgw_id is not read
    assert record.getId() is None
    assert lines.at("WARNING") == ["  **Alert** no TGW found for VPCs in eu-west-1"]


# ------------------------------------------------------------ attachment routes


@pytest.fixture
def attached(ec2):
    """A VPC attached to a transit gateway whose two route tables each hold a
    static route to the attachment (moto does not filter route searches by
    attachment, so no other attachment's routes are placed)."""
    tgw = ec2.create_transit_gateway()["TransitGateway"]["TransitGatewayId"]
    vpc, _, att = attached_vpc(ec2, tgw)
    tables = [t["TransitGatewayRouteTableId"] for t in ec2.describe_transit_gateway_route_tables()[
        "TransitGatewayRouteTables"]]
    tables.append(ec2.create_transit_gateway_route_table(TransitGatewayId=tgw)[
        "TransitGatewayRouteTable"]["TransitGatewayRouteTableId"])
    cidrs = {tables[0]: ["10.9.0.0/16", "10.8.0.0/16"], tables[1]: ["192.168.0.0/24"]}
    for table, wanted in cidrs.items():
        for cidr in wanted:
            ec2.create_transit_gateway_route(DestinationCidrBlock=cidr, TransitGatewayRouteTableId=table,
                                             TransitGatewayAttachmentId=att)
    return vpc, tgw, att, cidrs


def static_routes(ec2, table):
    found = ec2.search_transit_gateway_routes(TransitGatewayRouteTableId=table,
                                              Filters=[{"Name": "type", "Values": ["static"]}])["Routes"]
    return sorted(r["DestinationCidrBlock"] for r in found)


def test_static_routes_store_delete_restore(Aws, ec2, attached, writer, lines):
    vpc, tgw, att, cidrs = attached
    record = Terraform.readRevertInfo()
    Aws.mgmtTgwAttachmentStaticRoute(False, record["static"], "X", ec2, vpc, None)
    assert record["static"] == {f"X-{att}-{t}": c for t, c in cidrs.items()}
    assert all(static_routes(ec2, t) == [] for t in cidrs)
    t0 = next(iter(cidrs))
    assert lines.texts()[:3] == [f"- Delete static route(s) for {att} from {tgw}/{t0}", "  delete route 10.9.0.0/16",
                                 "  delete route 10.8.0.0/16"]
    Terraform.storeRevertInfo(record)  # kept between the switch run and the revert run

    lines.clear()
    store = Terraform.readRevertInfo()["static"]
    Aws.mgmtTgwAttachmentStaticRoute(None, store, "X", ec2, vpc, tgw)
    assert {t: static_routes(ec2, t) for t in cidrs} == {t: sorted(c) for t, c in cidrs.items()}
    assert lines.texts()[:2] == [f"- Restore static route(s) for {att} into {tgw}/{t0}", "  add route 10.9.0.0/16"]
    assert store == {f"X-{att}-{t}": c for t, c in cidrs.items()}  # restoring leaves the record

    # A second forward run records each CIDR once.
    Aws.mgmtTgwAttachmentStaticRoute(False, store, "X", ec2, vpc, None)
    assert store == {f"X-{att}-{t}": c for t, c in cidrs.items()}


def test_static_routes_dry_run(Aws, ec2, attached, lines, api_calls):
    vpc, tgw, att, cidrs = attached
    Aws.setDryRun()
    api_calls.clear()
    store = {}
    Aws.mgmtTgwAttachmentStaticRoute(False, store, "X", ec2, vpc, tgw)
    assert store == {}
    assert lines.texts() == [f"- Delete static route(s) for {att} from {tgw}/{t}" for t in cidrs]
    lines.clear()
    Aws.mgmtTgwAttachmentStaticRoute(True, {f"X-{att}-{t}": ["10.7.0.0/16"] for t in cidrs}, "X", ec2, vpc, tgw)
    assert len([m for m in lines.texts() if m == "  add route 10.7.0.0/16"]) == 2
    assert changing(api_calls) == []
    assert {t: static_routes(ec2, t) for t in cidrs} == {t: sorted(c) for t, c in cidrs.items()}


def stubbed_ec2():
    return boto3.client("ec2", region_name="us-east-1", aws_access_key_id="a", aws_secret_access_key="b")


class Vpc:
    id = "vpc-1"


def attachments_reply(*pairs):
    return {"TransitGatewayVpcAttachments": [{"TransitGatewayAttachmentId": a, "TransitGatewayId": t}
                                             for a, t in pairs]}


def test_refused_routes_stubbed_refusals(Aws, aws_env, lines):
    ec2 = stubbed_ec2()
    store = {"X-att-1-rt-1": ["10.1.0.0/16", "10.2.0.0/16"]}
    routes = [{"DestinationCidrBlock": c} for c in ("10.3.0.0/16", "10.4.0.0/16", "10.5.0.0/16")]
    with Stubber(ec2) as stub:
        stub.add_response("describe_transit_gateway_vpc_attachments", attachments_reply(("att-1", "tgw-1")))
        stub.add_response("describe_transit_gateway_route_tables",
                          {"TransitGatewayRouteTables": [{"TransitGatewayRouteTableId": "rt-1"}]})
        stub.add_client_error("create_transit_gateway_route", "RouteAlreadyExists", "route exists")
        stub.add_response("create_transit_gateway_route", {})
        Aws.restoreTgwAttachementStaticRoute(store, "X", ec2, Vpc(), None)

        stub.add_response("delete_transit_gateway_route", {})
        stub.add_response("delete_transit_gateway_route", {})
        stub.add_client_error("delete_transit_gateway_route", "IncorrectState", "busy")
        with pytest.raises(Exception, match="busy"):
            Aws.storeAndDeleteTgwRoute(store, "Y", ec2, "rt-1", routes)
        stub.assert_no_pending_responses()
    assert lines.at("ERROR") == ["  **Alert** route exists"]
    assert store["Y"] == ["10.3.0.0/16", "10.4.0.0/16"]


def test_prefix_list_route_is_left_with_an_error_stubbed_routes(Aws, aws_env, latched, lines, exit_status):
    # Its traffic would stay on the attachment that the clean-up deletes.
    ec2 = stubbed_ec2()
    store = {}
    routes = [{"PrefixListId": "pl-1", "Type": "static"}, {"DestinationCidrBlock": "10.3.0.0/16"}]
    with Stubber(ec2) as stub:
        stub.add_response("delete_transit_gateway_route", {},
                          {"TransitGatewayRouteTableId": "rt-1", "DestinationCidrBlock": "10.3.0.0/16"})
        Aws.storeAndDeleteTgwRoute(store, "Y", ec2, "rt-1", routes)
        stub.assert_no_pending_responses()
    assert lines.at("ERROR") == ["  **Error** route to prefix list pl-1 kept in rt-1: its traffic stays on the old "
                                 "attachment; move it by hand before the clean-up"]
    assert lines.at("WARNING") == []
    assert store == {"Y": ["10.3.0.0/16"]} and exit_status() == 40


def test_propagations_of_every_attachment_stubbed_propagations(Aws, aws_env, writer, lines):
    ec2 = stubbed_ec2()
    atts = attachments_reply(("att-1", "tgw-1"), ("att-2", "tgw-2"), ("att-3", "tgw-3"))
    props = {
        "att-1": [{"TransitGatewayRouteTableId": "rt-1a", "State": "enabled"},
                  {"TransitGatewayRouteTableId": "rt-1b", "State": "disabled"}],
        "att-2": [],
        "att-3": [{"TransitGatewayRouteTableId": "rt-3a", "State": "enabled"}],
    }
    store = {}
    with Stubber(ec2) as stub:
        stub.add_response("describe_transit_gateway_vpc_attachments", atts)
        for att, records in props.items():
            stub.add_response("get_transit_gateway_attachment_propagations",
                              {"TransitGatewayAttachmentPropagations": records},
                              {"TransitGatewayAttachmentId": att})
        for table, att in (("rt-1a", "att-1"), ("rt-1b", "att-1"), ("rt-3a", "att-3")):
            stub.add_response("disable_transit_gateway_route_table_propagation", {},
                              {"TransitGatewayRouteTableId": table, "TransitGatewayAttachmentId": att})
        Aws.mgmtTgwAttachementPropagatedRoute(False, store, "K", ec2, Vpc(), None)
        stub.assert_no_pending_responses()
    assert [(r["TransitGatewayRouteTableId"], r["State"]) for r in store["K"]] == [
        ("rt-1a", "enabled"), ("rt-1b", "disabled"), ("rt-3a", "enabled")]
    assert lines.texts() == [f"- Disable route table propogation for {t}" for t in ("rt-1a", "rt-1b", "rt-3a")]
    Terraform.storeRevertInfo({"vpcid-tf-size": {}, "static": {}, "propagated": store})
    store = Terraform.readRevertInfo()["propagated"]

    # The revert gives each enabled propagation back to its own attachment.
    lines.clear()
    with Stubber(ec2) as stub:
        stub.add_response("describe_transit_gateway_vpc_attachments", atts)
        stub.add_response("enable_transit_gateway_route_table_propagation", {},
                          {"TransitGatewayRouteTableId": "rt-1a", "TransitGatewayAttachmentId": "att-1"})
        stub.add_client_error("enable_transit_gateway_route_table_propagation", "InvalidState", "not now",
                              expected_params={"TransitGatewayRouteTableId": "rt-3a",
                                               "TransitGatewayAttachmentId": "att-3"})
        Aws.mgmtTgwAttachementPropagatedRoute(True, store, "K", ec2, Vpc(), None)
        stub.assert_no_pending_responses()
    assert lines == [("INFO", "- Enable route table propogation for rt-1a"),
                     ("INFO", "- Enable route table propogation for rt-3a"), ("ERROR", "  **Alert** not now")]


def test_second_forward_run_keeps_what_the_first_disabled_stubbed_propagations(Aws, aws_env, lines):
    """A first run disables rt-a but is refused rt-b; the retry sees only rt-b
    still propagating. The record must still hold rt-a for the revert."""
    ec2 = stubbed_ec2()
    enabled = {"TransitGatewayRouteTableId": "rt-a", "State": "enabled"}, \
        {"TransitGatewayRouteTableId": "rt-b", "State": "enabled"}
    store = {}
    with Stubber(ec2) as stub:
        for still in (list(enabled), [enabled[1]]):
            stub.add_response("describe_transit_gateway_vpc_attachments", attachments_reply(("att-1", "tgw-1")))
            stub.add_response("get_transit_gateway_attachment_propagations",
                              {"TransitGatewayAttachmentPropagations": still})
            if len(still) == 2:
                stub.add_response("disable_transit_gateway_route_table_propagation", {})
            stub.add_client_error("disable_transit_gateway_route_table_propagation", "IncorrectState", "busy")
            Aws.mgmtTgwAttachementPropagatedRoute(False, store, "K", ec2, Vpc(), None)
        stub.assert_no_pending_responses()
    assert [(r["TransitGatewayRouteTableId"], r["State"]) for r in store["K"]] == [("rt-a", "enabled"),
                                                                                   ("rt-b", "enabled")]
    lines.clear()
    with Stubber(ec2) as stub:
        stub.add_response("describe_transit_gateway_vpc_attachments", attachments_reply(("att-1", "tgw-1")))
        for table in ("rt-a", "rt-b"):
            stub.add_response("enable_transit_gateway_route_table_propagation", {},
                              {"TransitGatewayRouteTableId": table, "TransitGatewayAttachmentId": "att-1"})
        Aws.mgmtTgwAttachementPropagatedRoute(True, store, "K", ec2, Vpc(), None)
        stub.assert_no_pending_responses()


def test_propagations_dry_run_stubbed_propagations(Aws, aws_env, lines):
    ec2 = stubbed_ec2()
    Aws.setDryRun()
    store = {}
    records = [{"TransitGatewayRouteTableId": "rt-1", "State": "enabled"}]
    with Stubber(ec2) as stub:
        stub.add_response("describe_transit_gateway_vpc_attachments", attachments_reply(("att-1", "tgw-1")))
        stub.add_response("get_transit_gateway_attachment_propagations",
                          {"TransitGatewayAttachmentPropagations": records})
        Aws.mgmtTgwAttachementPropagatedRoute(False, store, "K", ec2, Vpc(), "tgw-1")
        stub.add_response("describe_transit_gateway_vpc_attachments", attachments_reply(("att-9", "tgw-1")))
        Aws.mgmtTgwAttachementPropagatedRoute(True, store, "K", ec2, Vpc(), "tgw-1")
        stub.assert_no_pending_responses()  # no enable or disable call
    assert store["K"] == [dict(records[0], TransitGatewayAttachmentId="att-1")]
    # A recorded attachment that is gone: its records are offered to the current one.
    assert lines.texts() == ["- Disable route table propogation for rt-1", "- Enable route table propogation for rt-1"]
