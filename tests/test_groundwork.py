"""The AWS common module: the input file, the option readers, account access,
the S3 settings, the banners and the per-VPC resource log."""
import ipaddress
import logging
import os
import textwrap
import types

import boto3
import pytest

import kt.Keelbase
import kt.arm.res.Globals
import kt.groundwork
from test_aws_support import aws_env, lines, moto  # noqa: F401

Common = kt.groundwork.Common

FULL_INPUT = """\
terraform:
  terraform_output: {out}
  quorvel_provider: "2.23.0"
quorvel:
  controller_ip: 10.1.1.1
  controller_account: acct
  ctrl_role_app: app
  ctrl_role_ec2: ec2
  gateway_role_app: gapp
  gateway_role_ec2: gec2
account_info:
  - account_id: "111122223333"
    role_name: kt-role
    spoke_gw_size: t3.small
    regions:
      - region: us-east-1
        vpcs:
          - vpc_id: vpc-1
            qvl_cidr: 10.9.0.0/24
"""


@pytest.fixture(autouse=True)
def discovery_mode(monkeypatch):
    monkeypatch.setattr(Common, "DiscoveryOnly", False)


def write(tmp_path, text, name="in.yaml"):
    path = tmp_path / name
    path.write_text(textwrap.dedent(text))
    return str(path)


# ------------------------------------------------------------ input file


def test_full_input_reads_as_one_map_with_defaults(tmp_path):
    data = Common.convert_yaml_to_json(write(tmp_path, FULL_INPUT.format(out=tmp_path)), False)
    assert data["account_info"][0]["regions"][0]["vpcs"][0]["qvl_cidr"] == "10.9.0.0/24"
    assert data["alert"] == {"check_gateway_existence": False}
    assert Common.DiscoveryOnly is False


def test_discovery_only_input_needs_no_terraform_settings(tmp_path):
    text = """\
    terraform: {terraform_output: out}
    account_info:
      - {account_id: "111122223333", role_name: r, regions: [{region: us-east-1}]}
    alert: {check_gateway_existence: true}
    """
    data = Common.convert_yaml_to_json(write(tmp_path, text), True)
    assert data["alert"]["check_gateway_existence"] is True
    assert Common.DiscoveryOnly is True


ACCOUNT = "account_info:\n  - {account_id: '111122223333', role_name: r, spoke_gw_size: s, regions: [{region: x}]}\n"


@pytest.mark.parametrize(
    "text, discovery_only, expected",
    [
        ("terraform: [unclosed", True, "cannot be read"),
        ("- just\n- a list\n", True, "needs a map at the top level"),
        ("terraform: {}\naccount_info: []\n", True, "misses terraform.terraform_output"),
        ("terraform: {terraform_output: o}\naccount_info:\n  - {account_id: '111122223333', regions: []}\n", True,
         "misses account_info[0].role_name"),
        ("terraform: {terraform_output: o}\naccount_info:\n  - {account_id: '111122223333', role_name: r, regions: [{}]}\n",
         True, "misses account_info[0].regions[0].region"),
        ("terraform: {terraform_output: o}\naccount_info:\n  - {account_id: '111122223333', role_name: r, regions: "
         "[{region: x, vpcs: [vpc-1, {id: vpc-2}]}]}\n", True, "misses account_info[0].regions[0].vpcs[1].vpc_id"),
        ("terraform: {terraform_output: o}\naccount_info:\n  - {account_id: '111122223333', role_name: r, regions: "
         "[{region: x, vpcs: {vpc-1: {}}}]}\n", True, "needs a list at account_info[0].regions[0].vpcs"),
        ("terraform: {terraform_output: o}\naccount_info:\n  - {account_id: 012345670123, role_name: r}\n",
         True, "needs account_info[0].account_id as text: quote it"),
        ("terraform: {terraform_output: o}\naccount_info:\n  - {account_id: 123456789012, role_name: r}\n",
         True, 'needs account_info[0].account_id as text: quote it ("..."), it was read as 123456789012'),
        ("terraform: {terraform_output: o}\naccount_info:\n  - {account_id: '12345', role_name: r}\n",
         True, "needs a twelve-digit account id at account_info[0].account_id"),
        ("terraform: {terraform_output: o}\naccount_info:\n  - {account_id: '111122223333', role_name: r, "
         "regions: [{region: 'us east\"1'}]}\n", True, "needs a region name at account_info[0].regions[0].region"),
        ("terraform: {terraform_output: o}\naccount_info:\n  - {account_id: 12345, role_name: r}\n",
         True, "needs account_info[0].account_id as text: quote it"),
        ("terraform: {terraform_output: o}\naccount_info: []\n", True,
         "needs at least one entry at account_info, got an empty list"),
        ("terraform: {terraform_output: o}\naccount_info:\n  - {account_id: '111122223333', role_name: r, regions: []}\n",
         True, "needs at least one entry at account_info[0].regions, got an empty list"),
        ("terraform: {terraform_output: o}\naccount_info:\n  - {account_id: '111122223333', role_name: r, regions: "
         "[{region: x, vpcs: []}]}\n", True, "needs at least one entry at account_info[0].regions[0].vpcs, got an empty "
         "list: list the VPCs, or leave the key out for every VPC of the region"),
        ("terraform: {terraform_output: o}\n" + ACCOUNT, False, "misses terraform.quorvel_provider"),
        ("terraform: {terraform_output: o, quorvel_provider: '2'}\nquorvel: {controller_ip: x}\n" + ACCOUNT,
         False, "misses quorvel.controller_account"),
        # Given empty (null) is not given.
        ("terraform: {terraform_output: o, quorvel_provider: }\n" + ACCOUNT, False,
         "needs a text at terraform.quorvel_provider, got null"),
        ("terraform: {terraform_output: o, quorvel_provider: '2'}\nquorvel: {controller_ip: }\n" + ACCOUNT,
         False, "needs a text at quorvel.controller_ip, got null"),
        ("terraform: {terraform_output: o}\naccount_info:\n  - {account_id: '111122223333', role_name: r, "
         "spoke_gw_size: , regions: [{region: x}]}\n", False, "needs a text at account_info[0].spoke_gw_size, got null"),
    ],
)
def test_bad_input_stops_with_one_clear_line(tmp_path, capsys, text, discovery_only, expected):
    path = write(tmp_path, text)
    with pytest.raises(SystemExit) as stop:
        Common.convert_yaml_to_json(path, discovery_only)
    assert stop.value.code == 1
    out = capsys.readouterr().out
    assert out.count("\n") == 1 and path in out and expected in out


def test_missing_input_file_stops(tmp_path, capsys):
    with pytest.raises(SystemExit):
        Common.convert_yaml_to_json(str(tmp_path / "absent.yaml"), True)
    assert "cannot be read" in capsys.readouterr().out


# ------------------------------------------------------------ option readers


def test_run_wide_readers(lines):
    data = {
        "config": {"filter_tgw_attachment_subnet": True},
        "terraform": {"enable_s3_backend": "true", "terraform_template": "custom"},
        "alert": {"expect_vpc_prefixes": ["10.0.0.0/8"], "expect_dest_cidrs": ["8.8.8.8/32"]},
    }
    assert Common.getFilterAttachmentSubnetFlag(data) is True
    assert Common.getEnableS3Backend(data) is False  # only a boolean true counts
    assert lines.at("ERROR") == ["Invalid Global option enable_s3_backend. Valid input is True or False."]
    assert Common.getTemplateFormat(data) == "custom"
    assert Common.getExpectVpcPrefixes(data) == [ipaddress.ip_network("10.0.0.0/8")]
    assert Common.getExpectDestCidrs(data) == ["8.8.8.8/32"]


def test_run_wide_readers_defaults(lines):
    assert Common.getFilterAttachmentSubnetFlag({}) is False
    assert Common.getEnableS3Backend({}) is False
    assert Common.getTemplateFormat({}) == Common.generic_template
    assert Common.getExpectVpcPrefixes({}) == [ipaddress.ip_network("0.0.0.0/0")]
    assert Common.getExpectDestCidrs({}) == []
    assert lines == []


def test_a_bad_network_in_a_list_is_reported(lines):
    data = {"alert": {"expect_vpc_prefixes": ["10.0.0.0/8", "10.1.0.1/16"], "expect_dest_cidrs": "8.8.8.8/32"}}
    assert Common.getExpectVpcPrefixes(data) == [ipaddress.ip_network("0.0.0.0/0")]
    assert Common.getExpectDestCidrs(data) == []
    assert len(lines.at("ERROR")) == 2


def test_options_layer_run_account_vpc(lines):
    data = {
        "terraform": {"quorvel_provider": 2.23, "tf_cloud": {"org": "o"}},
        "quorvel": {"tf_controller_access": {"mode": "SSM", "region": "us-east-1"}},
    }
    run = {}
    Common.readGlobalConfigOption(data, run)
    assert run == {
        "quorvel_provider": "2.23",
        "module_name": "module_aws_brownfield_spoke_vpc",
        "tf_cloud": {"org": "o"},
        "tf_controller_access": {"mode": "SSM", "region": "us-east-1"},
    }
    account = {"account_id": 1, "tf_controller_access": {"mode": "ENV"}, "onboard_account": True,
               "import_resources": True, "hpe": True,
               "regions": [{"region": "us-east-1"}, {"region": "eu-west-1"}, {"region": "us-east-1"}]}
    acc = dict(run)
    Common.readAccountOption(account, acc)
    assert acc["regions"] == ["us-east-1", "eu-west-1"]
    assert acc["tf_controller_access"] == {"mode": "ENV"} and acc["tf_cloud"] == {"org": "o"}
    assert acc["onboard_account"] is True and acc["import_resources"] is True

    listed = Common.getVpcsInRegion({"vpcs": [{"vpc_id": "vpc-1", "qvl_cidr": "10.9.0.0/24",
                                               "import_resources": False, "enable_spoke_egress": True,
                                               "spoke_gw_name": "gw-1", "domain": "prod", "hpe": False,
                                               "max_hpe_performance": True},
                                              "vpc-2"]})
    assert listed["vpc-2"] == {"vpc_id": "vpc-2"}
    vpc1 = dict(acc)
    Common.readVpcOption(listed, types.SimpleNamespace(id="vpc-1"), vpc1)
    assert (vpc1["enable_spoke_egress"], vpc1["qvl_cidr"], vpc1["add_vpc_cidr"], vpc1["import_resources"]) == (
        True, "10.9.0.0/24", False, False)
    assert (vpc1["spoke_gw_name"], vpc1["transit_gw_name"], vpc1["domain"], vpc1["hpe"]) == ("gw-1", None, "prod", False)
    vpc2 = dict(acc)
    Common.readVpcOption(listed, types.SimpleNamespace(id="vpc-2"), vpc2)
    assert vpc2["import_resources"] is True and vpc2["qvl_cidr"] is None
    assert (vpc2["hpe"], vpc2["max_hpe_performance"], vpc2["spoke_gw_name"]) == (True, None, None)
    assert lines.at("ERROR") == ["  **Error** max_hpe_performance can only be set when hpe is set to True",
                                 "  **Error** missing qvl_cidr for vpc-2"]


@pytest.mark.parametrize("account, vpc, named", [
    ({}, {"hpe": False}, True),
    ({}, {}, True),  # no hpe anywhere: written beside hpe = null otherwise
    ({"hpe": False}, {}, True),
    ({"hpe": True}, {}, False),
    ({}, {"hpe": True}, False),
], ids=["hpe false", "no hpe", "account's hpe false", "account's hpe true", "own hpe true"])
def test_max_hpe_performance_is_read_only_with_hpe_true(lines, account, vpc, named):
    options = {}
    Common.readAccountOption(dict({"account_id": 1, "regions": []}, **account), options)
    listed = Common.getVpcsInRegion({"vpcs": [dict({"vpc_id": "vpc-1", "qvl_cidr": "10.9.0.0/24",
                                                    "max_hpe_performance": True}, **vpc)]})
    Common.readVpcOption(listed, types.SimpleNamespace(id="vpc-1"), options)
    assert lines.at("ERROR") == (["  **Error** max_hpe_performance can only be set when hpe is set to True"]
                                 if named else [])


def test_defaults_without_global_options(lines):
    acc = {}
    Common.readAccountOption({"account_id": 1, "tf_controller_access": "SSM"}, acc)
    assert acc == {"tf_controller_access": {"mode": "ENV"}, "tf_cloud": None, "onboard_account": False,
                   "regions": []}
    assert lines.at("ERROR") == ["  **Error** tf_controller_access of account 1 must be a map with a mode, got SSM"]


def test_discovery_only_vpc_options(monkeypatch):
    monkeypatch.setattr(Common, "DiscoveryOnly", True)
    vpc = {}
    Common.readVpcOption({}, types.SimpleNamespace(id="vpc-9"), vpc)
    assert vpc == {"enable_spoke_egress": False}


def test_region_and_account_readers():
    assert Common.getVpcsInRegion({"region": "us-east-1"}) == {}
    assert Common.getVpcsInRegion({"vpcs": None}) == {}
    assert Common.getTgwInGivenRegion({"diy_tgw_id": "tgw-1"}, {}, "1") == "tgw-1"
    assert Common.getTgwInGivenRegion({"region": "x"}, {}, "1") is None
    assert Common.getFilterCidrs({"filter_cidrs": ["10.0.0.0/8"]}) == ["10.0.0.0/8"]
    assert Common.getFilterCidrs({}) == []


def test_s3_settings():
    data = {"s3": {"name": "bucket", "account": 111122223333, "region": "eu-west-1", "role_name": "r"}}
    assert Common.getS3BucketName(data) == "bucket"
    assert Common.getS3BucketInfo(data) == ("111122223333", "eu-west-1", "r")
    assert Common.getS3BucketName({}) is None
    assert Common.getS3BucketInfo({"s3": {"name": "b"}}) == (None, None, None)


# ------------------------------------------------------------ inherited hooks


def test_inherited_operations_use_the_aws_hooks(tmp_path):
    assert Common.getTerraformModuleSrcAttribute({}) == "../module_aws_brownfield_spoke_vpc"
    data = {"terraform": {"tmp_folder_id": "VPC_ID"},
            "account_info": [{"regions": [{"vpcs": [{"vpc_id": "vpc-7"}]}]}]}
    Common.setupTargetFolder(data, "in.yaml", str(tmp_path / "acct"))
    assert kt.arm.res.Globals.Globals.getTmpPath() == str(tmp_path / "acct") + "/tmp/tmp-vpc-7"
    assert issubclass(Common, kt.Keelbase.Common)


# ------------------------------------------------------------ account access


def test_role_credentials_and_clients(moto):
    arn = Common.get_role_arn({"account_id": 111122223333, "role_name": "kt-role"})
    assert arn == "arn:aws:iam::111122223333:role/kt-role"
    creds = Common.get_temp_creds_for_account(arn)
    assert sorted(creds) == ["AccessKeyId", "SecretAccessKey", "SessionToken"]
    ec2 = Common.get_ec2_resource_handler("eu-west-1", creds)
    assert ec2.meta.client.meta.region_name == "eu-west-1"
    vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")
    assert vpc.id in [v.id for v in ec2.vpcs.all()]
    assert vpc.owner_id == "111122223333"  # made with the role's credentials
    assert Common.get_s3_resource_handler("us-east-1", creds).meta.client.meta.service_model.service_name == "s3"
    assert Common.get_sq_client_handler("us-east-1", creds).meta.service_model.service_name == "service-quotas"
    assert Common.get_iam_client(creds).meta.service_model.service_name == "iam"


# ------------------------------------------------------------ banners and the resource log


def test_vpc_header_gives_the_name(moto, lines):
    ec2 = boto3.resource("ec2", region_name="us-east-1")
    vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")
    assert Common.logVpcHeader(vpc) == ""
    vpc.create_tags(Tags=[{"Key": "Name", "Value": "prod"}])
    vpc.reload()
    assert Common.logVpcHeader(vpc) == "prod"
    assert "    VPC Name : prod" in lines.texts()
    Common.logAccountHeader({"account_id": 42})
    assert ("WARNING", "    Account ID :  42") in lines


def test_resource_logger_starts_afresh_per_vpc(tmp_path):
    data = {"terraform": {"terraform_output": str(tmp_path / "out")}}
    first = Common.initResourceLogger(data, 1, "vpc-1", "w")
    first.info("Account: 1")
    again = Common.initResourceLogger(data, 1, "vpc-1", "w")
    again.info("VPC: vpc-1")
    assert again is logging.getLogger("res") and len(again.handlers) == 1 and not again.propagate
    for h in again.handlers:
        h.flush()
    assert (tmp_path / "out/log/res-1-vpc-1.log").read_text() == "VPC: vpc-1\n"
    for h in list(again.handlers):
        again.removeHandler(h)
        h.close()
