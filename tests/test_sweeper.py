"""CleanUp, the AWS clean-up library, against moto in-process, the fake
controller and, where moto lacks an operation or a behaviour, botocore's
Stubber (such a test says so in its name). Retry pauses are recorded, never
waited. Every operation runs in live, dry-run and report-only mode; the last two
must let no changing call through."""
import logging
import types

import boto3
import botocore.exceptions
import pytest
from botocore.stub import Stubber

from test_aws_support import api_calls, aws_env, changing, moto  # noqa: F401  (first: kt.aws needs it)

import kt.quorvel  # noqa: E402
import kt.sweeper  # noqa: E402
from fakes.controller import controller  # noqa: E402,F401  (fixture)
from test_quorvel import sleeps  # noqa: E402,F401  (fixture: retry and transport pauses, recorded)

REGION = "us-east-1"
MODES = ["live", "dry", "report", "both"]


# ------------------------------------------------------------ fixtures


@pytest.fixture
def CleanUp(monkeypatch):
    """The class, with its mode flags and DEL_VIF put back after the test."""
    cls = kt.sweeper.CleanUp
    for name in ("DryRun", "ReportOnly", "DEL_VIF"):
        monkeypatch.setattr(cls, name, getattr(cls, name))
    return cls


def set_mode(cls, mode):
    if mode in ("dry", "both"):
        cls.setDryRun()
    if mode in ("report", "both"):
        cls.setReportOnly()


class Out(list):
    """(logger, level, message) of every record of the library, the report
    logger, the layers it calls and the retry wrapper."""

    def of(self, logger="kt.sweeper", level=None):
        return [m for n, lvl, m in self if n == logger and (level is None or lvl == level)]

    @property
    def report(self):
        return self.of("res")


@pytest.fixture
def out():
    got = Out()

    class Catch(logging.Handler):
        def emit(self, record):
            got.append((record.name, record.levelname, record.getMessage()))

    handler = Catch(level=logging.DEBUG)
    saved = []
    for name in ("kt", "res", "retry"):
        logger = logging.getLogger(name)
        saved.append((logger, logger.level))
        logger.setLevel(logging.DEBUG)
        logger.disabled = False  # the caller opens the report logger
        logger.addHandler(handler)
    yield got
    for logger, level in saved:
        logger.removeHandler(handler)
        logger.setLevel(level)


@pytest.fixture
def latched(install_logging):
    """The package's logging installed before `out` attaches, so that an ERROR
    record sets the exit status."""
    install_logging()


@pytest.fixture
def ec2(moto):
    return boto3.client("ec2", region_name=REGION)


@pytest.fixture
def vpc(ec2):
    vpc_id = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
    return boto3.resource("ec2", region_name=REGION).Vpc(vpc_id)


def subnet(ec2, vpc, cidr):
    return ec2.create_subnet(VpcId=vpc.id, CidrBlock=cidr)["Subnet"]["SubnetId"]


def client_error(code, op="DeleteSubnet", message="refused"):
    error = {"Message": message} if code is None else {"Code": code, "Message": message}
    return botocore.exceptions.ClientError({"Error": error}, op)


def stubbed(service="ec2"):
    client = boto3.client(service, region_name=REGION)
    return client, Stubber(client)


# ------------------------------------------------------------ frame


def test_class_attributes_operations_and_bindings():
    cls = kt.sweeper.CleanUp
    names = list(vars(cls))
    assert [n for n in names if n in ("DryRun", "ReportOnly", "NOT_YET", "DONE", "DEL_VIF")] == [
        "DryRun", "ReportOnly", "NOT_YET", "DONE", "DEL_VIF"]
    assert (cls.DryRun, cls.ReportOnly, cls.NOT_YET, cls.DONE, cls.DEL_VIF) == (False, False, False, True, False)
    ops = [n for n, v in vars(cls).items() if isinstance(v, classmethod)]
    assert ops == ["setDryRun", "setReportOnly", "deleteSubnet", "deleteVpcCidr", "waitUntilVgwDetached",
                   "deleteVif", "detachVpnGateway", "deleteVpnGateway", "deleteRevertFile", "lookupOrgHopSheet",
                   "deleteHopSheet", "deleteVpcAttachement", "deleteNatGw", "deleteInternalLb",
                   "deleteElbListeners", "deleteTargetGroup"]
    assert kt.sweeper.aws is kt.aws.Aws and kt.sweeper.qv is kt.quorvel.Quorvel


def test_modes_only_switch_on(CleanUp):
    CleanUp.setDryRun()
    CleanUp.setDryRun()
    CleanUp.setReportOnly()
    assert CleanUp.DryRun is True and CleanUp.ReportOnly is True


# ------------------------------------------------------------ subnets


@pytest.mark.parametrize("mode", MODES)
def test_delete_subnets_in_each_mode(CleanUp, ec2, vpc, out, api_calls, mode):
    ids = [subnet(ec2, vpc, "10.0.1.0/24"), subnet(ec2, vpc, "10.0.2.0/24")]
    set_mode(CleanUp, mode)
    api_calls.clear()
    CleanUp.deleteSubnet(ec2, ids)
    assert out.of() == ["- Delete subnets associated with TGW"] + ["  Delete subnet " + i for i in ids]
    assert out.report == (["  deleted subnet: " + i for i in ids] if mode in ("live", "report") else [])
    assert changing(api_calls) == (["DeleteSubnet"] * 2 if mode == "live" else [])
    left = [s["SubnetId"] for s in ec2.describe_subnets(Filters=[{"Name": "vpc-id", "Values": [vpc.id]}])["Subnets"]]
    assert sorted(set(ids) & set(left)) == ([] if mode == "live" else sorted(ids))


def test_no_subnets_writes_and_calls_nothing(CleanUp, ec2, out, api_calls):
    CleanUp.deleteSubnet(ec2, [])
    assert out == [] and api_calls == []


def test_a_refused_subnet_is_an_error_and_the_next_is_still_deleted(CleanUp, ec2, vpc, latched, out,
                                                                    exit_status, sleeps):
    real = subnet(ec2, vpc, "10.0.1.0/24")
    CleanUp.deleteSubnet(ec2, ["subnet-0000000000000dead", real])
    [error] = out.of(level="ERROR")
    assert error.startswith("  **Error** ") and "InvalidSubnetID.NotFound" in error
    assert out.report == ["  deleted subnet: " + real]
    assert exit_status() == 40 and sleeps == []


def test_dependency_violation_for_good_retries_ten_times_stubbed(CleanUp, out, sleeps):
    client, stub = stubbed()
    for _ in range(10):
        stub.add_client_error("delete_subnet", "DependencyViolation")
    with stub, pytest.raises(botocore.exceptions.ClientError, match="DependencyViolation"):
        CleanUp.deleteSubnet(client, ["subnet-1"])
    stub.assert_no_pending_responses()
    assert sleeps == [30] * 9
    assert out.of() == ["- Delete subnets associated with TGW", "  Delete subnet subnet-1",
                        "  **Retrying** in next 30 sec.."] * 10
    assert out.report == [] and len(out.of("retry.api", "WARNING")) == 9


def test_a_retry_counts_subnets_an_earlier_attempt_deleted_as_done_stubbed(CleanUp, out, sleeps):
    # moto never answers DependencyViolation.
    client, stub = stubbed()
    stub.add_response("delete_subnet", {}, {"SubnetId": "subnet-1"})
    stub.add_response("delete_subnet", {}, {"SubnetId": "subnet-2"})
    stub.add_client_error("delete_subnet", "DependencyViolation", expected_params={"SubnetId": "subnet-3"})
    stub.add_client_error("delete_subnet", "InvalidSubnetID.NotFound", expected_params={"SubnetId": "subnet-1"})
    stub.add_client_error("delete_subnet", "InvalidSubnetID.NotFound", expected_params={"SubnetId": "subnet-2"})
    stub.add_response("delete_subnet", {}, {"SubnetId": "subnet-3"})
    with stub:
        CleanUp.deleteSubnet(client, ["subnet-1", "subnet-2", "subnet-3"])
    stub.assert_no_pending_responses()
    assert sleeps == [30]
    assert out.of().count("- Delete subnets associated with TGW") == 2
    assert out.of(level="ERROR") == []
    assert out.report == ["  deleted subnet: subnet-1", "  deleted subnet: subnet-2", "  deleted subnet: subnet-3"]


# ------------------------------------------------------------ client errors without a code


class Codeless:
    """An EC2 client whose change calls fail with a client error that has no
    code; the VPN gateway listing finds one available, attached gateway."""

    def __init__(self):
        self.calls = []

    def describe_vpn_gateways(self, Filters):
        return {"VpnGateways": [{"VpnGatewayId": "vgw-1", "State": "available",
                                 "VpcAttachments": [{"State": "attached"}]}]}

    def _fail(self, name, **kwargs):
        self.calls.append(name)
        raise client_error(None, name)

    def delete_subnet(self, **kw):
        self._fail("DeleteSubnet")

    def detach_vpn_gateway(self, **kw):
        self._fail("DetachVpnGateway")

    def delete_vpn_gateway(self, **kw):
        self._fail("DeleteVpnGateway")


@pytest.mark.parametrize("call", [
    lambda c, e: c.deleteSubnet(e, ["subnet-1"]),
    lambda c, e: c.detachVpnGateway(e, types.SimpleNamespace(id="vpc-1"), ["VGW"]),
    lambda c, e: c.deleteVpnGateway(e, types.SimpleNamespace(id="vpc-1"), ["VGW"]),
], ids=["deleteSubnet", "detachVpnGateway", "deleteVpnGateway"])
def test_a_client_error_without_code_is_an_error_line(CleanUp, out, sleeps, call):
    fake = Codeless()
    call(CleanUp, fake)
    assert len(fake.calls) == 1 and sleeps == []
    [error] = out.of(level="ERROR")
    assert error.startswith("  **Error** ") and "refused" in error
    assert out.report == []


# ------------------------------------------------------------ VPC CIDRs


@pytest.fixture
def spoke(controller):
    controller.add_gateway("spoke-1", account_name="acct", vpc_id="vpc-1")
    return controller, controller.url, controller.new_cid()


def secondary(ec2, vpc, cidr):
    return ec2.associate_vpc_cidr_block(VpcId=vpc.id, CidrBlock=cidr)["CidrBlockAssociation"]["AssociationId"]


def associated(ec2, vpc):
    [record] = ec2.describe_vpcs(VpcIds=[vpc.id])["Vpcs"]
    return sorted(a["CidrBlock"] for a in record["CidrBlockAssociationSet"]
                  if a["CidrBlockState"]["State"] == "associated")


@pytest.mark.parametrize("mode", MODES)
def test_cidrs_inside_a_request_are_removed_and_the_spoke_refreshed(CleanUp, ec2, vpc, spoke, out, api_calls,
                                                                   sleeps, mode):
    controller, url, cid = spoke
    secondary(ec2, vpc, "10.20.0.0/16")
    secondary(ec2, vpc, "10.21.0.0/16")
    set_mode(CleanUp, mode)
    api_calls.clear()
    CleanUp.deleteVpcCidr(ec2, vpc, ["10.20.0.0/15"], url, cid, "spoke-1")
    line = "- Delete CIDR 10.20.0.0/15 associated with VPC"
    assert out.of() == [line, line, "- Refresh spoke spoke-1 CIDRs"]
    assert out.report == (["  deleted VPC cidr: 10.20.0.0/15"] * 2 if mode in ("live", "report") else [])
    assert changing(api_calls) == (["DisassociateVpcCidrBlock"] * 2 if mode == "live" else [])
    refreshed = mode in ("live", "report")  # report-only still asks the controller
    assert controller.refreshed == (["spoke-1"] if refreshed else [])
    left = ["10.0.0.0/16"] if mode == "live" else ["10.0.0.0/16", "10.20.0.0/16", "10.21.0.0/16"]
    assert associated(ec2, vpc) == left
    if mode == "live":
        # A removed block stays listed as disassociated: a second run finds nothing to do.
        out.clear()
        CleanUp.deleteVpcCidr(ec2, vpc, ["10.20.0.0/15"], url, cid, "spoke-1")
        assert out == [] and controller.refreshed == ["spoke-1"]


def test_a_failed_disassociation_and_a_refused_refresh_are_errors(CleanUp, ec2, vpc, spoke, latched, out, sleeps,
                                                                 exit_status):
    controller, url, cid = spoke
    controller.refuse("update_encrypted_spoke_vpc_cidrs", reason="busy")
    secondary(ec2, vpc, "10.20.0.0/16")
    # The primary block cannot be disassociated.
    CleanUp.deleteVpcCidr(ec2, vpc, ["10.0.0.0/8"], url, cid, "spoke-1")
    [error] = out.of(level="ERROR")
    assert error.startswith("  **Error** ") and "OperationNotPermitted" in error
    assert out.report == ["  deleted VPC cidr: 10.0.0.0/8"]  # only the one that went
    assert out.of()[-1] == "- Refresh spoke spoke-1 CIDRs"
    assert out.of("kt.quorvel", "ERROR") == ["**Error** Failed to update spoke CIDR on spoke-1. busy"]
    assert associated(ec2, vpc) == ["10.0.0.0/16"] and exit_status() == 40


def test_no_request_list_calls_nothing_and_an_empty_one_only_describes(CleanUp, ec2, vpc, spoke, out, api_calls):
    controller, url, cid = spoke
    api_calls.clear()
    CleanUp.deleteVpcCidr(ec2, vpc, None, url, cid, "spoke-1")
    assert api_calls == []
    CleanUp.deleteVpcCidr(ec2, vpc, [], url, cid, "spoke-1")
    CleanUp.deleteVpcCidr(ec2, types.SimpleNamespace(id="vpc-00000000000000000"), ["10.0.0.0/8"], url, cid, "x")
    assert api_calls == ["DescribeVpcs", "DescribeVpcs"]
    assert out == [] and controller.requests == []


@pytest.mark.parametrize("bad", ["10.20.1.0/16", "not-a-network", "2001:db8::/32"])
def test_a_bad_request_stops_before_any_line_or_change(CleanUp, ec2, vpc, spoke, out, api_calls, bad):
    controller, url, cid = spoke
    secondary(ec2, vpc, "10.20.0.0/16")
    api_calls.clear()
    with pytest.raises(ValueError):
        CleanUp.deleteVpcCidr(ec2, vpc, ["10.20.0.0/16", bad], url, cid, "spoke-1")
    assert api_calls == ["DescribeVpcs"] and out == [] and controller.requests == []


# ------------------------------------------------------------ VPN gateway


@pytest.fixture
def vgw(ec2, vpc):
    gw = ec2.create_vpn_gateway(Type="ipsec.1")["VpnGateway"]["VpnGatewayId"]
    ec2.attach_vpn_gateway(VpcId=vpc.id, VpnGatewayId=gw)
    return gw


def attachment_state(ec2, gw):
    [record] = ec2.describe_vpn_gateways(VpnGatewayIds=[gw])["VpnGateways"]
    return [a["State"] for a in record.get("VpcAttachments", [])]


@pytest.mark.parametrize("mode", MODES)
def test_detach_vpn_gateway_in_each_mode(CleanUp, ec2, vpc, vgw, out, api_calls, mode):
    set_mode(CleanUp, mode)
    api_calls.clear()
    CleanUp.detachVpnGateway(ec2, vpc, ["NAT", "vgw", "VGW"])
    # Live: the second "VGW" finds no attached gateway and ends the operation.
    assert out.of() == ["- Detach Virtual Private Gateway " + vgw] * (1 if mode == "live" else 2)
    assert out.report == []
    assert changing(api_calls) == (["DetachVpnGateway"] if mode == "live" else [])
    assert attachment_state(ec2, vgw) == (["detached"] if mode == "live" else ["attached"])


@pytest.mark.parametrize("op", ["waitUntilVgwDetached", "deleteVif", "detachVpnGateway", "deleteVpnGateway"])
@pytest.mark.parametrize("kinds", [None, [], ["NAT", "Vgw "]])
def test_vgw_operations_need_the_vgw_kind(CleanUp, ec2, vpc, vgw, out, api_calls, sleeps, op, kinds):
    dc = boto3.client("directconnect", region_name=REGION)
    args = (ec2, dc, vpc, kinds) if op == "deleteVif" else (ec2, vpc, kinds)
    api_calls.clear()
    getattr(CleanUp, op)(*args)
    assert api_calls == [] and out == [] and sleeps == []


def test_only_detach_takes_lower_case_vgw(CleanUp, ec2, vpc, vgw, out, api_calls, sleeps):
    dc = boto3.client("directconnect", region_name=REGION)
    api_calls.clear()
    CleanUp.waitUntilVgwDetached(ec2, vpc, ["vgw"])
    CleanUp.deleteVif(ec2, dc, vpc, ["vgw"])
    CleanUp.deleteVpnGateway(ec2, vpc, ["vgw"])
    assert api_calls == []
    CleanUp.detachVpnGateway(ec2, vpc, ["vgw"])
    assert changing(api_calls) == ["DetachVpnGateway"]


@pytest.mark.parametrize("mode", MODES)
def test_delete_vpn_gateway_in_each_mode(CleanUp, ec2, vpc, vgw, out, api_calls, mode):
    set_mode(CleanUp, mode)
    api_calls.clear()
    CleanUp.deleteVpnGateway(ec2, vpc, ["VGW"])
    assert out.of() == ["- Delete %s in %s" % (vgw, vpc.id)]
    assert out.report == (["  deleted VGW: " + vgw] if mode in ("live", "report") else [])
    assert changing(api_calls) == (["DeleteVpnGateway"] if mode == "live" else [])


def gateways(*records):
    return {"VpnGateways": [{"VpnGatewayId": gw, "State": state, "VpcAttachments": [{"State": att}]}
                            for gw, state, att in records]}


VGW_FILTER = {"Filters": [{"Name": "attachment.vpc-id", "Values": ["vpc-1"]}]}
VPC1 = types.SimpleNamespace(id="vpc-1")


def test_delete_vpn_gateway_takes_the_last_available_and_retries_incorrect_state_stubbed(CleanUp, out, sleeps):
    # moto deletes an attached gateway at once and never says IncorrectState.
    client, stub = stubbed()
    listing = gateways(("vgw-1", "available", "attached"), ("vgw-2", "available", "attached"),
                       ("vgw-3", "deleted", "detached"))
    for _ in range(15):
        stub.add_response("describe_vpn_gateways", listing, VGW_FILTER)
        stub.add_client_error("delete_vpn_gateway", "IncorrectState", expected_params={"VpnGatewayId": "vgw-2"})
    with stub, pytest.raises(botocore.exceptions.ClientError, match="IncorrectState"):
        CleanUp.deleteVpnGateway(client, VPC1, ["VGW"])
    assert sleeps == [60] * 14 and out.report == []
    assert out.of() == ["- Delete vgw-2 in vpc-1", "  **Retrying** to delete the vgw in next 60 sec.."] * 15


def test_no_available_gateway_is_not_found_stubbed(CleanUp, out):
    client, stub = stubbed()
    stub.add_response("describe_vpn_gateways", gateways(("vgw-1", "deleting", "detached")), VGW_FILTER)
    stub.add_response("describe_vpn_gateways", {"VpnGateways": []}, VGW_FILTER)
    with stub:
        CleanUp.deleteVpnGateway(client, VPC1, ["VGW"])
        CleanUp.deleteVpnGateway(client, VPC1, ["VGW"])
    assert out.of() == ["- VGW not found in vpc-1"]


def test_detach_retries_invalid_parameter_value_stubbed(CleanUp, out, sleeps):
    client, stub = stubbed()
    attached = {"Filters": [{"Name": "attachment.vpc-id", "Values": ["vpc-1"]},
                            {"Name": "attachment.state", "Values": ["attached"]}]}
    listing = gateways(("vgw-1", "available", "attached"))
    stub.add_response("describe_vpn_gateways", listing, attached)
    stub.add_client_error("detach_vpn_gateway", "InvalidParameterValue")
    stub.add_response("describe_vpn_gateways", listing, attached)
    stub.add_response("detach_vpn_gateway", {}, {"VpcId": "vpc-1", "VpnGatewayId": "vgw-1"})
    with stub:
        CleanUp.detachVpnGateway(client, VPC1, ["VGW"])
    stub.assert_no_pending_responses()
    assert sleeps == [60]
    assert out.of() == ["- Detach Virtual Private Gateway vgw-1",
                        "  **Retrying** to detach the vgw in next 60 sec..",
                        "- Detach Virtual Private Gateway vgw-1"]


@pytest.mark.parametrize("mode", ["live", "dry", "report"])
def test_wait_polls_while_detaching_stubbed(CleanUp, out, sleeps, mode):
    # moto detaches at once: "detaching" never shows. A report-only run does
    # not wait: its report would otherwise stop here for 14 minutes and fail.
    set_mode(CleanUp, mode)
    client, stub = stubbed()
    listing = gateways(("vgw-1", "available", "detaching"), ("vgw-2", "available", "detached"))
    polls = 15 if mode == "live" else 1
    for _ in range(polls):
        stub.add_response("describe_vpn_gateways", listing, VGW_FILTER)
    with stub:
        if mode == "live":
            with pytest.raises(Exception, match="^  vgw-1 is still detaching$"):
                CleanUp.waitUntilVgwDetached(client, VPC1, ["VGW"])
        else:
            CleanUp.waitUntilVgwDetached(client, VPC1, ["VGW"])
    stub.assert_no_pending_responses()
    assert sleeps == [60] * (polls - 1)
    assert out.of(level="INFO") == []
    assert len(out.of(level="WARNING")) == polls - 1  # the wrapper's report, on kt.sweeper


def test_wait_ends_when_detached_or_attached_stubbed(CleanUp, sleeps):
    client, stub = stubbed()
    stub.add_response("describe_vpn_gateways", gateways(("vgw-1", "available", "detaching")), VGW_FILTER)
    stub.add_response("describe_vpn_gateways", gateways(("vgw-1", "available", "detached")), VGW_FILTER)
    stub.add_response("describe_vpn_gateways", gateways(("vgw-1", "available", "attached")), VGW_FILTER)
    with stub:
        CleanUp.waitUntilVgwDetached(client, VPC1, ["VGW"])
        CleanUp.waitUntilVgwDetached(client, VPC1, ["VGW"])
    stub.assert_no_pending_responses()
    assert sleeps == [60]


# ------------------------------------------------------------ Direct Connect virtual interfaces


def vifs(*records):
    return {"virtualInterfaces": [{"virtualInterfaceId": i, "virtualGatewayId": gw, "virtualInterfaceState": s}
                                  for i, gw, s in records]}


@pytest.fixture
def dc():
    """A Direct Connect client with a Stubber: moto does not serve Direct Connect."""
    client, stub = stubbed("directconnect")
    with stub:
        yield client, stub
        stub.assert_no_pending_responses()


def test_delete_vif_deletes_then_polls_until_deleted_stubbed(CleanUp, ec2, vpc, vgw, dc, out, api_calls, sleeps):
    client, stub = dc
    other = ("dxvif-9", "vgw-other", "available")
    stub.add_response("describe_virtual_interfaces", vifs(("dxvif-1", vgw, "available"), other,
                                                          ("dxvif-2", vgw, "down")))
    stub.add_response("delete_virtual_interface", {}, {"virtualInterfaceId": "dxvif-1"})
    stub.add_response("delete_virtual_interface", {}, {"virtualInterfaceId": "dxvif-2"})
    stub.add_response("describe_virtual_interfaces", vifs(("dxvif-1", vgw, "deleted"), ("dxvif-2", vgw, "deleting")))
    stub.add_response("describe_virtual_interfaces", vifs(("dxvif-1", vgw, "deleted"), ("dxvif-2", vgw, "deleted")))
    api_calls.clear()
    CleanUp.deleteVif(ec2, client, vpc, ["VGW"])
    assert sleeps == [60, 60]
    assert out.of(level="INFO") == ["- Discover VIF for %s in %s" % (vgw, vpc.id),
                                    "  Delete dxvif-1", "  Delete dxvif-2",
                                    "  dxvif-1 is deleted", "  dxvif-2 is deleted"]
    assert out.of(level="WARNING") == ["  Deleting ['dxvif-1', 'dxvif-2'], retrying in 60 seconds...",
                                       "  Deleting ['dxvif-2'], retrying in 60 seconds..."]
    assert out.report == ["  deleted VIF: dxvif-1", "  deleted VIF: dxvif-2"]
    assert changing(api_calls) == ["DeleteVirtualInterface"] * 2
    assert CleanUp.DEL_VIF is CleanUp.DONE

    # A later call, for this or another VPC, writes no discovery line.
    out.clear()
    stub.add_response("describe_virtual_interfaces", vifs(other))
    CleanUp.deleteVif(ec2, client, vpc, ["VGW"])
    assert out.of() == ["  No VIF found for " + vgw]


@pytest.mark.parametrize("mode", ["dry", "report", "both"])
def test_delete_vif_dry_and_report_only_stubbed(CleanUp, ec2, vpc, vgw, dc, out, api_calls, sleeps, mode):
    client, stub = dc
    set_mode(CleanUp, mode)
    stub.add_response("describe_virtual_interfaces", vifs(("dxvif-1", vgw, "available"), ("dxvif-2", vgw, "down")))
    api_calls.clear()
    CleanUp.deleteVif(ec2, client, vpc, ["VGW"])
    assert changing(api_calls) == [] and sleeps == []
    if mode == "report":
        assert out.of()[1:] == [] and out.report == ["  deleted VIF: dxvif-1", "  deleted VIF: dxvif-2"]
    else:
        assert out.of()[1:] == ["  Delete ['dxvif-1', 'dxvif-2']"] and out.report == []


@pytest.mark.parametrize("mode", ["dry", "report"])
def test_delete_vif_in_a_dry_or_report_only_run_reports_those_deleting_stubbed(CleanUp, ec2, vpc, vgw, dc, out,
                                                                                 api_calls, sleeps, mode):
    # Neither waits for an interface being deleted: the run goes on.
    client, stub = dc
    set_mode(CleanUp, mode)
    stub.add_response("describe_virtual_interfaces", vifs(("dxvif-1", vgw, "deleted"), ("dxvif-2", vgw, "deleting")))
    api_calls.clear()
    CleanUp.deleteVif(ec2, client, vpc, ["VGW"])
    assert out.of()[1:] == ["  Deleting ['dxvif-2']"] and sleeps == []
    assert out.report == [] and changing(api_calls) == []


@pytest.mark.parametrize("mode", ["live", "dry", "report"])
def test_delete_vif_leaves_deleted_interfaces_out_stubbed(CleanUp, ec2, vpc, vgw, dc, out, api_calls, sleeps, mode):
    # Direct Connect refuses to delete an interface that is already deleted:
    # sending it would fail every attempt and keep the live one behind it.
    client, stub = dc
    set_mode(CleanUp, mode)
    stub.add_response("describe_virtual_interfaces", vifs(("dxvif-1", vgw, "deleted"), ("dxvif-2", vgw, "available")))
    if mode == "live":
        stub.add_response("delete_virtual_interface", {}, {"virtualInterfaceId": "dxvif-2"})
        stub.add_response("describe_virtual_interfaces",
                          vifs(("dxvif-1", vgw, "deleted"), ("dxvif-2", vgw, "deleted")))
    api_calls.clear()
    CleanUp.deleteVif(ec2, client, vpc, ["VGW"])
    lines = {
        "live": ["  Delete dxvif-2", "  dxvif-1 is deleted", "  dxvif-2 is deleted"],
        "dry": ["  Delete ['dxvif-2']"],
        "report": [],
    }
    assert out.of(level="INFO")[1:] == lines[mode]
    assert out.of(level="WARNING") == (["  Deleting ['dxvif-2'], retrying in 60 seconds..."] if mode == "live" else [])
    assert out.report == ([] if mode == "dry" else ["  deleted VIF: dxvif-2"])
    assert changing(api_calls) == (["DeleteVirtualInterface"] if mode == "live" else [])
    assert sleeps == ([60] if mode == "live" else [])


def test_delete_vif_without_any_interface_stubbed(CleanUp, ec2, vpc, vgw, dc, out):
    client, stub = dc
    stub.add_response("describe_virtual_interfaces", {"virtualInterfaces": []})
    CleanUp.deleteVif(ec2, client, vpc, ["VGW"])
    assert out.of()[1:] == ["  No VIF found for " + vgw]


# ------------------------------------------------------------ revert records


STORE = "111122223333"
BUCKET = "kt-store-bucket"


@pytest.fixture
def accounts(moto, tmp_path):
    out_dir = tmp_path / "out"
    data = {"terraform": {"terraform_output": str(out_dir)},
            "s3": {"name": BUCKET, "account": STORE, "region": REGION, "role_name": "kt-s3"},
            "account_info": [{"account_id": 111}, {"account_id": "222"}, {"account_id": "333"}]}
    s3 = boto3.client("s3", region_name=REGION)
    s3.create_bucket(Bucket=BUCKET)
    for acct in ("111", "222", "333"):
        s3.put_object(Bucket=BUCKET, Key="kt/%s/tmp/revert.json" % acct, Body=b"{}")
        s3.put_object(Bucket=BUCKET, Key="kt/%s/main.tf" % acct, Body=b"")
    for acct in ("111", "333"):
        (out_dir / acct / "tmp").mkdir(parents=True)
        (out_dir / acct / "tmp" / "revert.json").write_text("{}")
    return data, out_dir, s3


def stored(s3):
    return sorted(o["Key"] for o in s3.list_objects_v2(Bucket=BUCKET).get("Contents", []))


@pytest.mark.parametrize("mode", MODES)
def test_revert_records_go_locally_and_in_s3(CleanUp, accounts, out, api_calls, mode):
    data, out_dir, s3 = accounts
    set_mode(CleanUp, mode)
    api_calls.clear()
    CleanUp.deleteRevertFile(data)
    local = sorted(p.parent.parent.name for p in out_dir.glob("*/tmp/revert.json"))
    if mode != "live":
        assert out.of() == ["- Delete tmp/revert.json in local", "- Delete tmp/revert.json in s3"]
        assert api_calls == [] and local == ["111", "333"] and len(stored(s3)) == 6
        return
    assert out.of() == ["- Delete tmp/revert.json in local"]
    assert out.of("kt.aws") == ["- Delete tmp/revert.json in S3"] * 3
    assert changing(api_calls) == ["DeleteObject"] * 3 and local == []
    assert stored(s3) == ["kt/111/main.tf", "kt/222/main.tf", "kt/333/main.tf"]
    assert out.report == []


def test_a_failed_local_removal_is_an_error_and_s3_still_follows(CleanUp, accounts, out, monkeypatch):
    data, out_dir, s3 = accounts
    data["account_info"] = [{"account_id": "111"}]
    data["terraform"]["terraform_output"] = "out"  # relative: joined as text
    monkeypatch.chdir(out_dir.parent)

    def refuse(path):
        raise PermissionError("no way: " + path)

    monkeypatch.setattr(kt.sweeper.os, "remove", refuse)
    CleanUp.deleteRevertFile(data)
    assert out.of(level="ERROR") == ["  Failed to delete the out/111/tmp/revert.json file no way: "
                                     "out/111/tmp/revert.json"]
    assert "kt/111/tmp/revert.json" not in stored(s3)


def test_no_accounts_writes_the_local_line_only(CleanUp, out):
    CleanUp.deleteRevertFile({"terraform": {"terraform_output": "out"}, "account_info": []})
    assert out.of() == ["- Delete tmp/revert.json in local"]


# ------------------------------------------------------------ replaced route tables


def tagged_table(ec2, vpc, value, key="Org_RT"):
    rtb = ec2.create_route_table(VpcId=vpc.id)["RouteTable"]["RouteTableId"]
    ec2.create_tags(Resources=[rtb], Tags=[{"Key": "Name", "Value": "x"}, {"Key": key, "Value": value}])
    return rtb


@pytest.mark.parametrize("mode", MODES)
def test_lookup_maps_old_tables_to_their_replacements(CleanUp, ec2, vpc, out, api_calls, mode):
    set_mode(CleanUp, mode)  # it only reads: alike in every mode
    first = tagged_table(ec2, vpc, "org_rtb-old1")
    tagged_table(ec2, vpc, "org_rtb-old1", key="org_rt")  # wrong key case: not a replacement
    bad = tagged_table(ec2, vpc, "ORG_rtb-old2")
    empty = tagged_table(ec2, vpc, "org_")
    mapping = {"rtb-kept": "rtb-new0"}
    CleanUp.lookupOrgHopSheet(vpc, mapping)
    assert mapping == {"rtb-kept": "rtb-new0", "rtb-old1": first, "": empty}
    assert out.of() == ["  **Alert** cannot find org_<hopSheetId> in the Org_RT tag of new route table " + bad]
    assert changing(api_calls) == ["CreateRouteTable", "CreateTags"] * 4


def test_lookup_takes_the_last_of_two_tables_naming_one_old_table(CleanUp, ec2, vpc):
    tables = [tagged_table(ec2, vpc, "org_rtb-old"), tagged_table(ec2, vpc, "org_rtb-old")]
    order = [t.id for t in vpc.route_tables.all() if t.id in tables]
    mapping = {}
    CleanUp.lookupOrgHopSheet(vpc, mapping)
    assert mapping == {"rtb-old": order[-1]}


@pytest.mark.parametrize("mode", MODES)
def test_delete_route_table_in_each_mode(CleanUp, ec2, vpc, out, api_calls, mode):
    rtb = ec2.create_route_table(VpcId=vpc.id)["RouteTable"]["RouteTableId"]
    set_mode(CleanUp, mode)
    api_calls.clear()
    CleanUp.deleteHopSheet(ec2, rtb)
    assert out.of() == ["  Delete route table " + rtb]
    assert out.report == (["  deleted rt: " + rtb] if mode in ("live", "report") else [])
    assert changing(api_calls) == (["DeleteRouteTable"] if mode == "live" else [])


def test_a_route_table_still_associated_is_an_error_without_report(CleanUp, ec2, vpc, out):
    rtb = ec2.create_route_table(VpcId=vpc.id)["RouteTable"]["RouteTableId"]
    ec2.associate_route_table(RouteTableId=rtb, SubnetId=subnet(ec2, vpc, "10.0.1.0/24"))
    CleanUp.deleteHopSheet(ec2, rtb)
    [error] = out.of(level="ERROR")
    assert error.startswith("  **Error** ") and "DependencyViolation" in error
    assert out.report == []


# ------------------------------------------------------------ transit-gateway attachments


@pytest.fixture
def tgw_attachments(ec2, vpc):
    sub = subnet(ec2, vpc, "10.0.1.0/24")
    tgws = [ec2.create_transit_gateway()["TransitGateway"]["TransitGatewayId"] for _ in range(2)]
    atts = [ec2.create_transit_gateway_vpc_attachment(TransitGatewayId=t, VpcId=vpc.id, SubnetIds=[sub])
            ["TransitGatewayVpcAttachment"]["TransitGatewayAttachmentId"] for t in tgws]
    return tgws, atts


def live_attachments(ec2, vpc):
    found = ec2.describe_transit_gateway_vpc_attachments(
        Filters=[{"Name": "vpc-id", "Values": [vpc.id]}])["TransitGatewayVpcAttachments"]
    return sorted(a["TransitGatewayAttachmentId"] for a in found if a["State"] not in ("deleting", "deleted"))


@pytest.mark.parametrize("mode", MODES)
def test_delete_the_attachment_to_the_given_tgw_in_each_mode(CleanUp, ec2, vpc, tgw_attachments, out, api_calls,
                                                             mode):
    (tgw, _), (att, other) = tgw_attachments
    set_mode(CleanUp, mode)
    api_calls.clear()
    CleanUp.deleteVpcAttachement(ec2, vpc, tgw, ["TGW_ATTACHMENT"])
    assert out.of() == ["- Delete TGW attachment", "  Delete Transit Gateway Attachment " + att]
    assert out.report == (["  deleted TGW attachment: " + att] if mode in ("live", "report") else [])
    assert changing(api_calls) == (["DeleteTransitGatewayVpcAttachment"] if mode == "live" else [])
    assert live_attachments(ec2, vpc) == sorted([other] if mode == "live" else [att, other])


def test_without_a_tgw_nothing_is_deleted(CleanUp, ec2, vpc, tgw_attachments, out, api_calls):
    api_calls.clear()
    CleanUp.deleteVpcAttachement(ec2, vpc, None, ["TGW_ATTACHMENT"])
    CleanUp.deleteVpcAttachement(ec2, vpc, "tgw-0000000000000000f", ["TGW_ATTACHMENT"])
    CleanUp.deleteVpcAttachement(ec2, vpc, None, ["NAT"])
    assert out.of() == ["- Delete TGW attachment", "- Delete TGW attachment", "  No TGW Attachment found"]
    assert changing(api_calls) == []


def test_a_failed_attachment_delete_is_an_error_and_the_next_follows_stubbed(CleanUp, latched, out,
                                                                           exit_status):
    # moto raises a Python KeyError on such a delete, not a client error.
    client, stub = stubbed()
    stub.add_response("describe_transit_gateway_vpc_attachments", {"TransitGatewayVpcAttachments": [
        {"TransitGatewayAttachmentId": "tgw-attach-1", "TransitGatewayId": "tgw-1"},
        {"TransitGatewayAttachmentId": "tgw-attach-2", "TransitGatewayId": "tgw-1"}]},
        {"Filters": [{"Name": "vpc-id", "Values": ["vpc-1"]}, {"Name": "state", "Values": ["available"]},
                     {"Name": "transit-gateway-id", "Values": ["tgw-1"]}]})
    stub.add_client_error("delete_transit_gateway_vpc_attachment", "IncorrectState")
    stub.add_response("delete_transit_gateway_vpc_attachment", {},
                      {"TransitGatewayAttachmentId": "tgw-attach-2"})
    with stub:
        CleanUp.deleteVpcAttachement(client, VPC1, "tgw-1", ["TGW_ATTACHMENT"])
    [error] = out.of(level="ERROR")
    assert error.startswith("  **Error** ") and "IncorrectState" in error
    assert out.report == ["  deleted TGW attachment: tgw-attach-2"]
    assert exit_status() == 40


# ------------------------------------------------------------ NAT gateways


@pytest.mark.parametrize("mode", MODES)
def test_delete_nat_gateways_in_each_mode(CleanUp, ec2, vpc, out, api_calls, mode):
    sub = subnet(ec2, vpc, "10.0.1.0/24")
    alloc = ec2.allocate_address(Domain="vpc")["AllocationId"]
    nat = ec2.create_nat_gateway(SubnetId=sub, AllocationId=alloc)["NatGateway"]["NatGatewayId"]
    set_mode(CleanUp, mode)
    api_calls.clear()
    CleanUp.deleteNatGw(ec2, vpc, ["NAT"])
    assert out.of() == ["- Delete NAT gateway", "  Delete %s in %s/%s" % (nat, vpc.id, sub)]
    assert out.report == (["  deleted NAT: " + nat] if mode in ("live", "report") else [])
    assert changing(api_calls) == (["DeleteNatGateway"] if mode == "live" else [])
    if mode == "live":
        out.clear()
        CleanUp.deleteNatGw(ec2, vpc, ["NAT"])
        assert out.of() == ["- Delete NAT gateway", "  Found %s deleted in %s/%s" % (nat, vpc.id, sub)]


def test_nat_gateways_without_nat_kind_or_none_found(CleanUp, ec2, vpc, out, api_calls):
    api_calls.clear()
    CleanUp.deleteNatGw(ec2, vpc, ["VGW"])
    assert api_calls == [] and out == []
    CleanUp.deleteNatGw(ec2, vpc, ["NAT"])
    assert out.of() == ["- Delete NAT gateway", "  no NAT Gateway found"]


def test_a_deleting_nat_gateway_is_passed_over_and_others_deleted_stubbed(CleanUp, out):
    # moto goes straight to "deleted".
    client, stub = stubbed()
    nat = lambda i, s: {"NatGatewayId": i, "State": s, "VpcId": "vpc-1", "SubnetId": "subnet-1"}  # noqa: E731
    stub.add_response("describe_nat_gateways", {"NatGateways": [nat("nat-1", "deleting"), nat("nat-2", "failed")]},
                      {"Filters": [{"Name": "vpc-id", "Values": ["vpc-1"]}]})
    stub.add_response("delete_nat_gateway", {}, {"NatGatewayId": "nat-2"})
    with stub:
        CleanUp.deleteNatGw(client, VPC1, ["NAT"])
    stub.assert_no_pending_responses()
    assert out.of()[1:] == ["  Found nat-1 deleting in vpc-1/subnet-1", "  Delete nat-2 in vpc-1/subnet-1"]
    assert out.report == ["  deleted NAT: nat-2"]


# ------------------------------------------------------------ internal load balancers


@pytest.fixture
def balancers(ec2, vpc):
    elb = boto3.client("elbv2", region_name=REGION)
    subs = [ec2.create_subnet(VpcId=vpc.id, CidrBlock=c, AvailabilityZone=REGION + z)["Subnet"]["SubnetId"]
            for c, z in (("10.0.1.0/24", "a"), ("10.0.2.0/24", "b"))]
    made = {}
    for name, scheme in (("outer", "internet-facing"), ("inner", "internal")):
        lb = elb.create_load_balancer(Name=name, Subnets=subs, Scheme=scheme, Type="application")
        made[name] = lb["LoadBalancers"][0]["LoadBalancerArn"]
    tg = elb.create_target_group(Name="tg-inner", Protocol="HTTP", Port=80, VpcId=vpc.id)["TargetGroups"][0]
    listener = elb.create_listener(LoadBalancerArn=made["inner"], Protocol="HTTP", Port=80,
                                   DefaultActions=[{"Type": "forward", "TargetGroupArn": tg["TargetGroupArn"]}])
    return elb, made, tg["TargetGroupArn"], listener["Listeners"][0]["ListenerArn"]


@pytest.mark.parametrize("mode", MODES)
def test_internal_load_balancers_go_with_listeners_and_target_groups(CleanUp, vpc, balancers, out, api_calls,
                                                                    mode):
    elb, made, tg, listener = balancers
    set_mode(CleanUp, mode)
    api_calls.clear()
    CleanUp.deleteInternalLb(elb, vpc)
    assert out.of() == [
        "- Delete internal LB",
        "  Skipped internet-facing application LB outer in " + vpc.id,
        "  Delete listener %s for LB inner" % listener,
        "  Delete target group tg-inner for LB inner",
        "  Delete application LB inner in " + vpc.id,
    ]
    reports = ["  deleted listener: " + listener, "  deleted target group: " + tg, "  deleted LB: inner"]
    assert out.report == (reports if mode in ("live", "report") else [])
    expected = ["DeleteListener", "DeleteTargetGroup", "DeleteLoadBalancer"]
    assert changing(api_calls) == (expected if mode == "live" else [])
    left = sorted(lb["LoadBalancerName"] for lb in elb.describe_load_balancers()["LoadBalancers"])
    assert left == (["outer"] if mode == "live" else ["inner", "outer"])


def test_load_balancers_of_other_vpcs_are_passed_over(CleanUp, ec2, balancers, out, api_calls):
    elb = balancers[0]
    other = boto3.resource("ec2", region_name=REGION).Vpc(
        ec2.create_vpc(CidrBlock="10.9.0.0/16")["Vpc"]["VpcId"])
    api_calls.clear()
    CleanUp.deleteInternalLb(elb, other)
    assert out.of() == ["- Delete internal LB"] and changing(api_calls) == []


def test_no_load_balancer_at_all(CleanUp, vpc, out):
    CleanUp.deleteInternalLb(boto3.client("elbv2", region_name=REGION), vpc)
    assert out.of() == ["- Delete internal LB", "  no ALB found"]


def test_a_target_group_in_use_stops_with_its_report_line_unwritten(CleanUp, balancers, out):
    elb, made, tg, listener = balancers
    groups = elb.describe_target_groups(LoadBalancerArn=made["inner"])
    with pytest.raises(botocore.exceptions.ClientError, match="ResourceInUse"):
        CleanUp.deleteTargetGroup(elb, "inner", groups)
    assert out.of() == ["  Delete target group tg-inner for LB inner"] and out.report == []


def test_an_internal_lb_without_listeners_or_target_groups_is_still_deleted_stubbed(CleanUp, out):
    # moto answers TargetGroupNotFound where this needs an empty list.
    client, stub = stubbed("elbv2")
    lb = {"LoadBalancerArn": "arn:lb/1", "LoadBalancerName": "bare", "VpcId": "vpc-1", "Scheme": "internal",
          "Type": "network"}
    stub.add_response("describe_load_balancers", {"LoadBalancers": [lb]}, {})
    stub.add_response("describe_target_groups", {"TargetGroups": []}, {"LoadBalancerArn": "arn:lb/1"})
    stub.add_response("describe_listeners", {"Listeners": []}, {"LoadBalancerArn": "arn:lb/1"})
    stub.add_response("delete_load_balancer", {}, {"LoadBalancerArn": "arn:lb/1"})
    with stub:
        CleanUp.deleteInternalLb(client, VPC1)
    stub.assert_no_pending_responses()
    assert out.of() == ["- Delete internal LB", "  no Listeners found for LB bare",
                        "  no Target Group found for LB bare", "  Delete network LB bare in vpc-1"]
    assert out.report == ["  deleted LB: bare"]
