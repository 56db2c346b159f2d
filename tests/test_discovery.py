"""The discovery command kt._discovery run in-process against moto: its
opening (options, input file, banner, bucket check, run-wide options), the
choices of its VPC loop, and the values it hands the Terraform writer."""
import shutil
import sys

import boto3
import botocore.exceptions
import pytest
import yaml
from moto import mock_aws

import kt._discovery as discovery
from conftest import _reset_runmark, moto_env

REGION = "us-east-1"


@pytest.fixture
def aws(monkeypatch):
    moto_env(monkeypatch, REGION)
    with mock_aws():
        yield boto3.client("ec2", region_name=REGION)


def make_vpc(ec2, cidr, name, igw_tags=None, private_zones=()):
    vpc = ec2.create_vpc(CidrBlock=cidr, TagSpecifications=[
        {"ResourceType": "vpc", "Tags": [{"Key": "Name", "Value": name}]}])["Vpc"]["VpcId"]
    if igw_tags is not None:
        igw = ec2.create_internet_gateway(TagSpecifications=[
            {"ResourceType": "internet-gateway", "Tags": [{"Key": k, "Value": v} for k, v in igw_tags]}])
        igw = igw["InternetGateway"]["InternetGatewayId"]
        ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=vpc)
    rtb = ec2.create_route_table(VpcId=vpc)["RouteTable"]["RouteTableId"]
    base = cidr.split(".")
    for i, zone in enumerate(private_zones):
        subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="%s.%s.%d.0/24" % (base[0], base[1], i),
                                   AvailabilityZone=REGION + zone)["Subnet"]["SubnetId"]
        ec2.associate_route_table(RouteTableId=rtb, SubnetId=subnet)
    return vpc


def write_input(tmp_path, vpcs, **changes):
    data = {
        "terraform": {"terraform_output": str(tmp_path / "out"), "quorvel_provider": "2.23.0"},
        "quorvel": {k: "x" for k in ("controller_ip", "controller_account", "ctrl_role_app", "ctrl_role_ec2",
                                     "gateway_role_app", "gateway_role_ec2")},
        "alert": {"check_gateway_existence": True},
        "config": {"filter_tgw_attachment_subnet": True},
        "account_info": [{
            "account_id": "123456789012",
            "role_name": "kt",
            "spoke_gw_size": "t3.small",
            "add_vpc_cidr": True,
            "regions": [{"region": REGION, "vpcs": vpcs}],
        }],
    }
    for path, value in changes.items():
        keys = path.split("__")
        node = data
        for key in keys[:-1]:
            node = node[key] if not isinstance(node, list) else node[int(key)]
        if value is None:
            del node[keys[-1]]
        else:
            node[keys[-1]] = value
    path = tmp_path / "in.yaml"
    path.write_text(yaml.safe_dump(data))
    return path


class Spy:
    """Stands in for a namespace class of the command: records every call by
    name and passes it on."""

    def __init__(self, real, calls):
        self._real, self._calls = real, calls

    def __getattr__(self, name):
        attr = getattr(self._real, name)
        if not callable(attr):
            return attr

        def call(*args, **kw):
            self._calls.append((name, args))
            return attr(*args, **kw)

        return call


@pytest.fixture
def calls(monkeypatch):
    recorded = []
    for alias in ("inv", "aws", "tf"):
        monkeypatch.setattr(discovery, alias, Spy(getattr(discovery, alias), recorded))
    return recorded


def called(calls, name):
    return [args for n, args in calls if n == name]


@pytest.fixture
def run_main(monkeypatch, capsys):
    def run(*argv):
        monkeypatch.setattr(sys, "argv", ["kt-discovery"] + [str(a) for a in argv])
        with pytest.raises(SystemExit) as stop:
            discovery.main()
        out = capsys.readouterr()
        return stop.value.code, out.out, out.err

    return run


# ---------------------------------------------------------------- opening


@pytest.mark.parametrize("where", ["absent.yaml", "."])
def test_missing_input_file(tmp_path, run_main, where):
    assert run_main(tmp_path / where)[:2] == (1, "YAML File does not exist: %s\n" % (tmp_path / where))
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("key, code", [("check_gateway_existance", 1), ("colour", 0)],
                         ids=["close to a known key", "close to none"])
def test_a_misspelt_key_stops_the_run_before_any_file(aws, tmp_path, run_main, key, code):
    # The misspelt check would not be made: the run stops before it writes.
    vpc = make_vpc(aws, "10.1.0.0/16", "web")
    path = write_input(tmp_path, [{"vpc_id": vpc, "qvl_cidr": "100.64.0.0/26"}], alert={key: True})
    status, _, err = run_main(path)
    assert status == code, err
    alerts = (tmp_path / "out" / "log" / "kt.alert.log").read_text()
    assert "  **Warning** unknown key alert.%s is not read" % key in alerts
    assert (tmp_path / "out" / "123456789012").exists() == (code == 0)


def test_repeats_in_the_input_are_named_with_both_entries(aws, tmp_path, run_main):
    vpcs = [
        {"vpc_id": "vpc-a", "qvl_cidr": "100.64.0.0/26", "spoke_gw_name": "gw-one"},
        {"vpc_id": "vpc-b", "qvl_cidr": "100.64.0.0/26"},
        {"vpc_id": "vpc-c", "qvl_cidr": "100.64.1.0/26", "spoke_gw_name": "gw-one"},
        "vpc-a",
    ]
    code, _, err = run_main("--discovery_only", write_input(tmp_path, vpcs))
    assert code == 40, err
    at = "account_info[0].regions[0].vpcs[%d] (%s)"
    for line in (
        "  **Error** %s has the qvl_cidr 100.64.0.0/26 of %s: two spoke gateways cannot share it"
        % (at % (1, "vpc-b"), at % (0, "vpc-a")),
        "  **Error** %s has the spoke_gw_name gw-one of %s: both would declare the same spoke gateway"
        % (at % (2, "vpc-c"), at % (0, "vpc-a")),
        "  **Error** %s lists the VPC of %s again in account 123456789012 region us-east-1: only the later entry "
        "counts" % (at % (3, "vpc-a"), at % (0, "vpc-a")),
    ):
        assert line + "\n" in err
    assert "overlaps" not in err  # a repeat is named once


@pytest.mark.parametrize(
    "text",
    [
        "terraform: [unclosed\n",
        "- just\n- a list\n",
        "terraform: {terraform_output: out}\naccount_info:\n  - account_id: '111122223333'\n    regions: []\n",
        "terraform: {terraform_output: out}\naccount_info: {a: 1}\n",
    ],
    ids=["not-yaml", "not-a-map", "missing-role", "accounts-not-a-list"],
)
def test_bad_input_ends_with_one_line(tmp_path, run_main, text):
    path = tmp_path / "in.yaml"
    path.write_text(text)
    code, out, err = run_main("--discovery_only", path)
    assert code == 1
    assert len(out.splitlines()) == 1 and str(path) in out
    assert "Traceback" not in err
    assert not (tmp_path / "out").exists()


def test_unreadable_input(tmp_path, run_main):
    path = tmp_path / "in.yaml"
    path.write_text("terraform: {}\n")
    path.chmod(0)
    try:
        open(path).close()
        pytest.skip("running with rights that read any file")
    except PermissionError:
        pass
    code, out, _ = run_main(path)
    assert code == 1 and len(out.splitlines()) == 1 and str(path) in out


def test_log_folder_that_cannot_be_made(tmp_path, run_main):
    (tmp_path / "plain").write_text("a file, not a folder\n")
    path = write_input(tmp_path, ["vpc-1"], terraform__terraform_output=str(tmp_path / "plain" / "out"))
    code, out, err = run_main("--discovery_only", path)
    assert code == 1
    assert out.startswith("Cannot make the log folder of " + str(tmp_path / "plain" / "out") + ": ")
    assert len(out.splitlines()) == 1 and "Traceback" not in err


@pytest.mark.parametrize("mode", [["--discovery_only"], []])
def test_refused_bucket_ends_before_any_account(aws, tmp_path, run_main, monkeypatch, calls, mode):
    class Refusing:
        @staticmethod
        def createBucketIfneeded(data):
            return False

    monkeypatch.setattr(discovery, "aws", Refusing)
    code, _, err = run_main(*mode, write_input(tmp_path, ["vpc-1"]))
    assert code == 1
    assert called(calls, "setRegion") == [] and called(calls, "generateModuleFolder") == []
    assert not (tmp_path / "out" / "123456789012").exists()


def test_banner_of_a_discovery_only_run(aws, tmp_path, run_main, calls):
    path = write_input(tmp_path, [make_vpc(aws, "10.1.0.0/16", "web")])
    code, _, err = run_main("--discovery_only", path)
    assert code == 0
    assert "\nkt.discovery --discovery_only %s\n" % path in err
    assert called(calls, "terraformTemplateExist")  # looked up in both modes
    assert called(calls, "generateModuleFolder") == []
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["log"]


def test_provider_version_flags(aws, tmp_path, run_main, calls):
    vpc = make_vpc(aws, "10.1.0.0/16", "web")
    code, _, err = run_main(write_input(tmp_path, [{"vpc_id": vpc, "qvl_cidr": "100.64.0.0/26"}],
                                        terraform__quorvel_provider="2.22.3"))
    assert code == 0, err
    (folder, options), = called(calls, "generateModuleFolder")
    assert folder == str(tmp_path / "out")
    assert (options["pre_v2_21_0"], options["pre_v2_22_3"], options["pre_v2_23_0"]) == (False, False, True)
    assert list(options)[:10] == [
        "subnet_tags", "route_table_tags", "filter_tgw_attachment_subnet", "template_type", "expect_vpc_prefixes",
        "expect_dest_cidrs", "check_gateway_existence", "allow_vpc_cidrs", "enable_s3_backend", "module_source"]
    assert called(calls, "generateModuleVersionsTf") == [(folder, options)]
    log = (tmp_path / "out" / "log" / "kt.log").read_text()
    assert "  support max_hpe_performance attribute if quorvel_provider >= 2.22.3" in log


# ---------------------------------------------------------------- the VPC loop


def vpc_values(calls):
    return {args[0]["vpc_id"]: args[0] for args in called(calls, "generateVpcTf")}


@pytest.mark.parametrize(
    "given, expected",
    [
        (["a", "b", "c"], '["us-east-1a", "us-east-1b"]'),
        (["b"], '["us-east-1b", "us-east-1c"]'),  # completed by the suggestion
        (["x", "y"], '["us-east-1c", "us-east-1d"]'),  # none exists: the suggestion
        (None, '["us-east-1c", "us-east-1d"]'),
    ],
)
def test_gateway_zones(aws, tmp_path, run_main, calls, given, expected):
    vpc = make_vpc(aws, "10.1.0.0/16", "web", private_zones="ccd")
    entry = {"vpc_id": vpc, "qvl_cidr": "100.64.0.0/26"}
    if given is not None:
        entry["gw_zones"] = given
    code, _, err = run_main(write_input(tmp_path, [entry]))
    assert vpc_values(calls)[vpc]["gw_zones"] == expected
    assert code == (40 if given == ["x", "y"] else 0), err


def test_values_handed_to_the_writer(aws, tmp_path, run_main, calls):
    tagged = make_vpc(aws, "10.1.0.0/16", "web", igw_tags=[("Name", "main"), ("time", "10:30"), ("q", 'say "hi"')])
    plain = make_vpc(aws, "10.2.0.0/16", "app", igw_tags=[("Name", "app")])
    bare = make_vpc(aws, "10.3.0.0/16", "bare")
    make_vpc(aws, "10.4.0.0/16", "unlisted")
    path = write_input(tmp_path, [
        {"vpc_id": tagged, "qvl_cidr": "100.64.0.0/26", "import_resources": True},
        {"vpc_id": plain, "qvl_cidr": "100.64.0.64/26", "import_resources": False},
        {"vpc_id": bare, "qvl_cidr": "100.64.0.128/26"},
        {"vpc_id": "vpc-0000000000000000", "qvl_cidr": "100.64.1.0/26"},
    ])
    code, _, err = run_main(path)
    # The listed VPC that the region does not have is an error, not a silence.
    assert code == 40, err
    assert "**Error** vpc-0000000000000000 is not in account 123456789012 region us-east-1: skipped" in err

    values = vpc_values(calls)
    assert sorted(values) == sorted([tagged, plain, bare])
    first = values[tagged]
    assert first["igw_id"] == "aws_internet_gateway.igw-%s.id" % tagged
    assert first["igw_tags"] == '{"Name"= "main", "time"= "10:30", "q"= "say \\"hi\\""}'
    assert (first["vpc_name"], first["region"], first["qvl_gw_size"]) == ("web", REGION, "t3.small")
    assert first["providers"] == "aws.spoke_us_east_1"
    assert first["route_tables"] == "route_tables_" + tagged
    assert (first["vpc_cidr"], first["vpc_cidr_for_snat"]) == ('["10.1.0.0/16"]', '["10.1.0.0/16"]')
    assert first["filter_cidrs"] == []
    igw = aws.describe_internet_gateways(Filters=[{"Name": "attachment.vpc-id", "Values": [plain]}])
    assert values[plain]["igw_id"] == '"%s"' % igw["InternetGateways"][0]["InternetGatewayId"]
    assert (values[bare]["igw_id"], values[bare]["igw_tags"]) == (None, "[]")

    # The run-wide map is untouched by what the accounts and VPCs add.
    (_, run_wide), = called(calls, "generateModuleFolder")
    assert "vpc_id" not in run_wide and "onboard_account" not in run_wide and "qvl_cidr" not in run_wide

    log = (tmp_path / "out" / "log" / "kt.log").read_text()
    assert log.count("- Process us-east-1/") == 3
    assert called(calls, "getTgwAttachementSubnets")  # the input asks to filter them
    assert len(called(calls, "discoverSpokeGw")) == 3


def test_switched_off_checks_are_not_called(aws, tmp_path, run_main, calls):
    vpc = make_vpc(aws, "10.1.0.0/16", "web")
    path = write_input(tmp_path, [{"vpc_id": vpc, "qvl_cidr": "100.64.0.0/26"}],
                       alert__check_gateway_existence=False, config__filter_tgw_attachment_subnet=False)
    code, _, err = run_main("--discovery_only", path)
    assert code == 0, err
    assert called(calls, "discoverSpokeGw") == []
    assert called(calls, "getTgwAttachementSubnets") == [] and called(calls, "discoverEniInSubnets") == []
    assert called(calls, "generateVpcTf") == [] and called(calls, "storeDiscoveryInfo") == []
    assert len(called(calls, "discoverHopSheets")) == 1


@pytest.mark.parametrize("qvl_cidr", [None, "100.64.0.1/26", "not a network"])
def test_vpc_without_a_usable_quorvel_cidr_is_left_out(aws, tmp_path, run_main, calls, qvl_cidr):
    bad = make_vpc(aws, "10.1.0.0/16", "bad")
    good = make_vpc(aws, "10.2.0.0/16", "good")
    entry = {"vpc_id": bad} if qvl_cidr is None else {"vpc_id": bad, "qvl_cidr": qvl_cidr}
    code, _, err = run_main(write_input(tmp_path, [entry, {"vpc_id": good, "qvl_cidr": "100.64.0.0/26"}]))
    assert code == 40, err
    assert sorted(vpc_values(calls)) == [good]
    assert "  **Error** %s skipped: it needs a valid qvl_cidr" % bad in (tmp_path / "out/log/kt.alert.log").read_text()


@pytest.mark.parametrize("skip", ["spoke gateway found", "no qvl_cidr"])
def test_a_skipped_vpc_whose_earlier_files_stay_is_named(aws, tmp_path, run_main, skip):
    # An earlier run wrote the VPC's files (check_gateway_existence misspelt,
    # or a qvl_cidr given then); Terraform still acts on them after this run.
    vpc = make_vpc(aws, "10.1.0.0/16", "web", igw_tags=[("Name", "web")], private_zones="a")
    entry = {"vpc_id": vpc, "qvl_cidr": "100.64.0.0/26", "import_resources": True}
    code, _, err = run_main(write_input(tmp_path, [entry], alert__check_gateway_existence=False))
    assert code == 0, err
    folder = tmp_path / "out" / "123456789012"
    stem = "aws-us-east-1-" + vpc
    before = {p.name: p.read_bytes() for p in folder.glob(stem + "*")}
    assert sorted(before) == [stem + ".auto.tfvars", stem + ".tf"]

    if skip == "spoke gateway found":
        subnet = aws.describe_subnets(Filters=[{"Name": "vpc-id", "Values": [vpc]}])["Subnets"][0]["SubnetId"]
        image = aws.describe_images()["Images"][0]["ImageId"]
        aws.run_instances(ImageId=image, MinCount=1, MaxCount=1, SubnetId=subnet, TagSpecifications=[
            {"ResourceType": "instance", "Tags": [{"Key": "Quorvel-Created-Resource", "Value": "x"},
                                                  {"Key": "Name", "Value": "spoke"}]}])
    else:
        del entry["qvl_cidr"]
    code, _, err = run_main(write_input(tmp_path, [entry]))
    assert code == 40, err
    alert = "  **Alert** %s is skipped, but %s still holds its files of an earlier run, which Terraform acts on: %s" % (
        vpc, folder, ", ".join([stem + ".tf", stem + ".auto.tfvars"]))
    alerts = (tmp_path / "out/log/kt.alert.log").read_text()
    assert alert in alerts
    # Named once, as the files of a VPC the input lists: not again as files
    # of a VPC taken out of the input.
    assert "left from an earlier run" not in alerts
    # Named, not removed: they may be the configuration of the gateway found.
    assert {p.name: p.read_bytes() for p in folder.glob(stem + "*")} == before


@pytest.mark.parametrize("mode, named", [([], True), (["--discovery_only"], False)], ids=["full", "discovery only"])
def test_earlier_files_of_a_listed_vpc_the_region_lacks(aws, tmp_path, run_main, mode, named):
    # The VPC was written by an earlier run and is gone from the region now.
    gone = "vpc-0123456789abcdef0"
    folder = tmp_path / "out" / "123456789012"
    folder.mkdir(parents=True)
    stem = "aws-us-east-1-" + gone
    for suffix in (".tf", ".auto.tfvars"):
        (folder / (stem + suffix)).write_text("# an earlier run\n")
    code, _, err = run_main(*mode, write_input(tmp_path, [{"vpc_id": gone, "qvl_cidr": "100.64.0.0/26"}]))
    assert code == 40, err
    alerts = (tmp_path / "out/log/kt.alert.log").read_text()
    alert = "  **Alert** %s is skipped, but %s still holds its files of an earlier run, which Terraform acts on: %s" % (
        gone, folder, stem + ".tf, " + stem + ".auto.tfvars")
    assert (alert in alerts) == named
    assert (stem in alerts) == named  # a discovery-only run writes no files and names none
    assert sorted(p.name for p in folder.glob(stem + "*")) == [stem + ".auto.tfvars", stem + ".tf"]


def test_files_of_a_vpc_taken_out_of_the_input_are_named(aws, tmp_path, run_main):
    kept = make_vpc(aws, "10.1.0.0/16", "kept")
    dropped = make_vpc(aws, "10.2.0.0/16", "dropped")
    entries = [{"vpc_id": kept, "qvl_cidr": "100.64.0.0/26"}, {"vpc_id": dropped, "qvl_cidr": "100.64.0.64/26"}]
    code, _, err = run_main(write_input(tmp_path, entries))
    assert code == 0, err
    folder = tmp_path / "out" / "123456789012"
    before = {p.name: p.read_bytes() for p in folder.glob("aws-*")}

    code, _, err = run_main(write_input(tmp_path, entries[:1]))
    assert code == 0, err
    left = ["aws-us-east-1-%s.auto.tfvars" % dropped, "aws-us-east-1-%s.tf" % dropped]
    alerts = (tmp_path / "out/log/kt.alert.log").read_text()
    for name in left:
        assert ("  **Alert** %s in %s is left from an earlier run (this run did not write it): Terraform still reads "
                "it until it is moved out of the folder" % (name, folder)) in alerts
    assert alerts.count("is left from an earlier run") == len(left)
    for name in left:  # named, and left where they are
        assert (folder / name).read_bytes() == before[name]


def test_each_account_folder_is_checked_on_its_own(aws, tmp_path, run_main):
    # The first account writes the VPC's file; the same name in the second
    # account's folder is not of this run.
    vpc = make_vpc(aws, "10.1.0.0/16", "web")
    other = tmp_path / "out" / "210987654321"
    other.mkdir(parents=True)
    stale = "aws-us-east-1-%s.tf" % vpc
    (other / stale).write_text("# an earlier run\n")
    creds = boto3.client("sts").assume_role(RoleArn="arn:aws:iam::210987654321:role/kt",
                                            RoleSessionName="kt-test")["Credentials"]
    second = boto3.client("ec2", region_name=REGION, aws_access_key_id=creds["AccessKeyId"],
                          aws_secret_access_key=creds["SecretAccessKey"], aws_session_token=creds["SessionToken"])
    own = make_vpc(second, "10.2.0.0/16", "second")
    path = write_input(tmp_path, [{"vpc_id": vpc, "qvl_cidr": "100.64.0.0/26"}])
    data = yaml.safe_load(path.read_text())
    data["account_info"].append({"account_id": "210987654321", "role_name": "kt", "spoke_gw_size": "t3.small",
                                 "add_vpc_cidr": True, "regions": [{"region": REGION,
                                              "vpcs": [{"vpc_id": own, "qvl_cidr": "100.64.1.0/26"}]}]})
    path.write_text(yaml.safe_dump(data))
    code, _, err = run_main(path)
    assert code == 0, err
    assert "  **Alert** %s in %s is left from an earlier run" % (stale, other) in err


@pytest.mark.parametrize("backup, code", [(["--s3backup"], 40), ([], 0)])
def test_a_backup_asked_for_and_not_made_fails_the_run(aws, tmp_path, run_main, backup, code):
    # A store without its name: nothing can be backed up.
    vpc = make_vpc(aws, "10.1.0.0/16", "web")
    path = write_input(tmp_path, [{"vpc_id": vpc, "qvl_cidr": "100.64.0.0/26"}],
                       s3={"account": "123456789012", "region": REGION, "role_name": "kt"})
    status, _, err = run_main(*backup, path)
    assert status == code, err
    alerts = (tmp_path / "out/log/kt.alert.log").read_text()
    assert ("  **Alert** failed to read S3 bucket name for upload" in alerts) == bool(backup)
    line = "  **Error** --s3backup: %s is not stored in S3 (see the line above)" % (tmp_path / "out" / "123456789012")
    assert (line in alerts) == bool(backup)


def test_a_backup_a_discovery_only_run_cannot_make_is_named(aws, tmp_path, run_main):
    vpc = make_vpc(aws, "10.1.0.0/16", "web")
    store = {"name": "kt-store", "account": "123456789012", "region": REGION, "role_name": "kt"}
    path = write_input(tmp_path, [{"vpc_id": vpc, "qvl_cidr": "100.64.0.0/26"}], s3=store)
    status, _, err = run_main("--discovery_only", "--s3backup", path)
    assert status == 40, err
    assert ("**Error** --s3backup: a --discovery_only run writes no account folder, so nothing is stored in S3 "
            "(run without --discovery_only to back up)") in (tmp_path / "out/log/kt.alert.log").read_text()
    s3 = boto3.client("s3", region_name=REGION)
    assert s3.list_objects_v2(Bucket="kt-store").get("Contents", []) == []


def test_a_vpc_tagged_for_destroy_that_discovery_writes_again_is_named(aws, tmp_path, run_main):
    vpc = make_vpc(aws, "10.1.0.0/16", "web")
    path = write_input(tmp_path, [{"vpc_id": vpc, "qvl_cidr": "100.64.0.0/26"}])
    assert run_main(path)[0] == 0
    folder = tmp_path / "out" / "123456789012"
    stem = "aws-us-east-1-" + vpc
    for suffix in (".tf", ".auto.tfvars"):  # as kt-planaid --pre_destroy leaves them
        (folder / (stem + suffix)).rename(folder / (stem + suffix + ".destroy"))
    code, _, err = run_main(path)
    assert code == 0, err
    assert ("  **Alert** discovery wrote %s.tf again beside its %s.tf.destroy in %s: Terraform reads the VPC's "
            "configuration again (its planned destroy is undone) until %s.tf is moved out of the folder"
            % (stem, stem, folder, stem)) in (tmp_path / "out/log/kt.alert.log").read_text()


def test_help_ends_with_the_environment_and_the_exit_statuses():
    import re
    import subprocess

    done = subprocess.run([sys.executable, "-m", "kt.discovery", "--help"], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("usage: kt-discovery "), done.stdout
    head, sep, rest = done.stdout.partition("\nenvironment:\n")
    assert sep and "--tfvars_json" in head, done.stdout
    environment, sep, exits = rest.partition("\nexit status:\n")
    assert sep, done.stdout
    for name in ("AWS_PROFILE", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_ENDPOINT_URL"):
        assert name in environment
    assert re.findall(r"^  (\d+) ", exits, re.M) == ["0", "40", "1", "2", "130"]
    assert "kt.alert.log" in exits


# ---------------------------------------------------------------- values read by their shape

ACCOUNT = "account_info__0__"
VPC1 = ACCOUNT + "regions__0__vpcs__1__"
SHAPE_CASES = {
    "number for a list": ({ACCOUNT + "filter_cidrs": 10},
                          "account_info[0].filter_cidrs takes a list of texts, got a number: 10"),
    "number for zones": ({VPC1 + "gw_zones": 5},
                         "account_info[0].regions[0].vpcs[1].gw_zones takes a list of texts, got a number: 5"),
    "list for a size": ({ACCOUNT + "spoke_gw_size": ["t3.small"]},
                        "account_info[0].spoke_gw_size takes a text, got a list: ['t3.small']"),
    "list for an address": ({"quorvel__controller_ip": ["10.0.0.1"]},
                            "quorvel.controller_ip takes a text, got a list: ['10.0.0.1']"),
    "list for a domain": ({VPC1 + "domain": ["prod"]},
                          "account_info[0].regions[0].vpcs[1].domain takes a text, got a list: ['prod']"),
    "one map for tags": ({"config__subnet_tags": {"key": "a", "value": "b"}},
                         "config.subnet_tags takes a list of key/value maps, got a map: {'key': 'a', 'value': 'b'}"),
    "number for tags": ({"config__subnet_tags": 5}, "config.subnet_tags takes a list of key/value maps, got a number: 5"),
    "tag without value": ({"config__route_table_tags": [{"key": "a"}]},
                          "config.route_table_tags[0] takes a key/value map, got a map without value: {'key': 'a'}"),
    "list for a gateway id": ({ACCOUNT + "regions__0__diy_tgw_id": ["tgw-1"]},
                              "account_info[0].regions[0].diy_tgw_id takes a text, got a list: ['tgw-1']"),
    "text for a boolean": ({"alert__check_gateway_existence": "yes"},
                           "alert.check_gateway_existence takes a boolean (true or false), got a text: yes"),
}


@pytest.mark.parametrize("changes, line", SHAPE_CASES.values(), ids=list(SHAPE_CASES))
def test_a_value_of_the_wrong_shape_stops_before_any_file(aws, tmp_path, run_main, calls, changes, line):
    vpcs = [{"vpc_id": "vpc-1", "qvl_cidr": "100.64.0.0/26"}, {"vpc_id": "vpc-2", "qvl_cidr": "100.64.1.0/26"}]
    code, _, err = run_main(write_input(tmp_path, vpcs, **changes))
    assert code == 1, err
    assert "Traceback" not in err
    assert "  **Error** %s\n" % line in err
    assert "  **Error** %s\n" % line in (tmp_path / "out" / "log" / "kt.alert.log").read_text()
    assert err.rstrip().endswith("nothing was changed")
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["log"]
    assert called(calls, "generateModuleFolder") == [] and called(calls, "createBucketIfneeded") == []


def test_one_text_where_a_list_of_texts_belongs_is_a_list_of_one(aws, tmp_path, run_main, calls):
    vpc = make_vpc(aws, "10.1.0.0/16", "web", private_zones="ccd")
    path = write_input(tmp_path, [{"vpc_id": vpc, "qvl_cidr": "100.64.0.0/26", "gw_zones": "d"}],
                       account_info__0__filter_cidrs="10.0.0.0/8", config__allow_vpc_cidrs="10.0.0.0/8")
    code, _, err = run_main(path)
    assert code == 0, err
    values = vpc_values(calls)[vpc]
    assert values["filter_cidrs"] == ["10.0.0.0/8"]
    assert values["gw_zones"] == '["us-east-1d", "us-east-1c"]'


ERR, NEAR = "  **Error** ", "  **Warning** "
PLACES = {
    # Another place is named only when it is the entry's own section or one
    # the entry inherits from.
    "size on a VPC": ({"account_info__0__regions__0__vpcs__0__spoke_gw_size": "t3.large"},
                      ERR + "key account_info[0].regions[0].vpcs[0].spoke_gw_size is not read there: kt reads it at "
                      "account_info[0].spoke_gw_size"),
    "name on the account": ({"account_info__0__spoke_gw_name": "gw"},
                            ERR + "key account_info[0].spoke_gw_name is not read there: kt reads it at "
                            "account_info[0].regions[].vpcs[].spoke_gw_name"),
    # Otherwise the plain line: moving the key to the place kt reads it would
    # set something else (the store's bucket, its owner).
    "a gateway's name on a VPC": ({"account_info__0__regions__0__vpcs__0__name": "web-spoke"},
                                  ERR + "unknown key account_info[0].regions[0].vpcs[0].name is not read"),
    "the store's owner on an account": ({"account_info__0__account": "123456789012"},
                                        NEAR + "unknown key account_info[0].account is not read, did you mean "
                                        "account_id?"),
    "alert key under config": ({"config__check_gateway_existence": True},
                               ERR + "unknown key config.check_gateway_existence is not read"),
}


@pytest.mark.parametrize("changes, line", PLACES.values(), ids=list(PLACES))
def test_a_key_read_in_another_place_is_named_with_that_place_only_on_its_way(aws, tmp_path, run_main, changes,
                                                                               line):
    path = write_input(tmp_path, [{"vpc_id": "vpc-1", "qvl_cidr": "100.64.0.0/26"}], **changes)
    code, _, err = run_main(path)
    assert code == 1, err  # the setting meant would not be applied
    assert line + "\n" in err
    assert ("kt reads it at s3." not in err) and ("kt reads it at alert." not in err)
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["log"]


def test_an_account_listed_once_per_region_is_read_as_one_account(aws, tmp_path, run_main, calls):
    east = make_vpc(aws, "10.1.0.0/16", "east")
    west = make_vpc(boto3.client("ec2", region_name="us-west-2"), "10.2.0.0/16", "west")
    path = write_input(tmp_path, [{"vpc_id": east, "qvl_cidr": "100.64.0.0/26"}])
    data = yaml.safe_load(path.read_text())
    second = dict(data["account_info"][0], regions=[
        {"region": "us-west-2", "vpcs": [{"vpc_id": west, "qvl_cidr": "100.64.1.0/26"}]}])
    data["account_info"].append(second)
    path.write_text(yaml.safe_dump(data))
    code, _, err = run_main(path)
    assert code == 0, err
    folder = tmp_path / "out" / "123456789012"
    assert {"aws-us-east-1-%s.tf" % east, "aws-us-west-2-%s.tf" % west} <= {p.name for p in folder.iterdir()}
    providers = (folder / "providers.tf").read_text()
    assert "us-east-1" in providers and "us-west-2" in providers
    assert "left from an earlier run" not in err
    assert ("  account_info[1] repeats account 123456789012 of account_info[0]: its regions are read as that "
            "account's") in (tmp_path / "out" / "log" / "kt.log").read_text()

    # Entries that set the account apart cannot be one account: nothing is written.
    shutil.rmtree(tmp_path / "out")
    data["account_info"][1]["spoke_gw_size"] = "t3.large"
    path.write_text(yaml.safe_dump(data))
    code, _, err = run_main(path)
    assert code == 1, err
    assert ("  **Error** account_info[1] repeats account 123456789012 of account_info[0] with another "
            "spoke_gw_size (t3.large, not t3.small): give the account once, or the same settings in each entry\n") in err
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["log"]


def test_overlapping_quorvel_cidrs_are_named_with_both_entries(aws, tmp_path, run_main):
    vpcs = [{"vpc_id": "vpc-a", "qvl_cidr": "100.64.0.0/25"}, {"vpc_id": "vpc-b", "qvl_cidr": "100.64.0.64/26"}]
    code, _, err = run_main("--discovery_only", write_input(tmp_path, vpcs))
    assert code == 40, err
    assert ("  **Error** account_info[0].regions[0].vpcs[1] (vpc-b) has the qvl_cidr 100.64.0.64/26, which overlaps "
            "the qvl_cidr 100.64.0.0/25 of account_info[0].regions[0].vpcs[0] (vpc-a): two spoke gateways cannot "
            "share addresses\n") in err


@pytest.mark.parametrize("regions", [[{"region": REGION}], [{"region": REGION, "vpcs": None}]],
                         ids=["no vpcs", "vpcs given empty"])
def test_a_vpc_tagged_tmp_folder_without_a_listed_vpc_is_named(aws, tmp_path, run_main, regions):
    path = write_input(tmp_path, [], terraform__tmp_folder_id="VPC_ID", account_info__0__regions=regions)
    code, _, err = run_main(path)
    assert code == 1, err
    assert "Traceback" not in err
    assert ("  **Error** terraform.tmp_folder_id VPC_ID names the tmp folder after the first VPC listed at "
            "account_info[0].regions[0].vpcs[0], and there is none: list it there, or use YAML_ID\n") in err
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["log"]


# ---------------------------------------------------------------- an early stop

SCRIPTS = ("terraform-import-subnets.sh", "tmp/terraform-import-subnets.sh", "tmp/terraform-undo-import-subnets.sh")


def scripts(folder):
    return {name: (folder / name).read_text() if (folder / name).exists() else None for name in SCRIPTS}


def refused_role(monkeypatch):
    class Refusing(discovery.common):
        @classmethod
        def get_temp_creds_for_account(cls, role_arn, region=None):
            raise botocore.exceptions.ClientError({"Error": {"Code": "AccessDenied", "Message": "no"}}, "AssumeRole")

    monkeypatch.setattr(discovery, "common", Refusing)


def interrupted_at_once(monkeypatch):
    class Interrupted(discovery.common):
        @classmethod
        def get_temp_creds_for_account(cls, role_arn, region=None):
            raise KeyboardInterrupt

    monkeypatch.setattr(discovery, "common", Interrupted)


def interrupted_after_the_first_vpc(monkeypatch):
    real = discovery.inv
    seen = []

    class Interrupting:
        def __getattr__(self, name):
            return getattr(real, name)

        def discoverSubnets(self, *args):
            seen.append(args)
            if len(seen) == 2:
                raise KeyboardInterrupt
            return real.discoverSubnets(*args)

    monkeypatch.setattr(discovery, "inv", Interrupting())


def test_a_killed_runs_half_written_scripts_do_not_reach_the_next_run(aws, tmp_path, run_main):
    # SIGKILL leaves the staged files half-written in the staging folder: no
    # handler ran to drop them. The next complete run starts its own afresh.
    web = make_vpc(aws, "10.1.0.0/16", "web", igw_tags=[("Name", "web")], private_zones="a")
    path = write_input(tmp_path, [{"vpc_id": web, "qvl_cidr": "100.64.0.0/26", "import_resources": True}])
    folder = tmp_path / "out" / "123456789012"
    staged = folder / ".kt-staged"
    (staged / "tmp").mkdir(parents=True)
    stale = "terraform import module.vpc-killed.aws_subnet.stale subnet-0killed\n"
    for name in SCRIPTS:
        (staged / name).write_text(stale)

    status, _, err = run_main(path)

    assert status == 0, err
    for name, text in scripts(folder).items():
        assert web in text and "killed" not in text, name
    assert not staged.exists()


def account_files(folder):
    """Every file under the account folder (hidden ones included), by its
    path in the folder, with its bytes."""
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


@pytest.mark.parametrize("stop, code", [(refused_role, 1), (interrupted_at_once, 130),
                                        (interrupted_after_the_first_vpc, 130)],
                         ids=["refused role", "Ctrl-C before any VPC", "Ctrl-C after the first VPC"])
def test_a_rerun_that_stops_early_keeps_every_file_of_the_last_good_run(aws, tmp_path, run_main, monkeypatch,
                                                                         stop, code):
    web = make_vpc(aws, "10.1.0.0/16", "web", igw_tags=[("Name", "web")], private_zones="a")
    app = make_vpc(aws, "10.2.0.0/16", "app", igw_tags=[("Name", "app")], private_zones="b")
    entries = [{"vpc_id": web, "qvl_cidr": "100.64.0.0/26", "import_resources": True},
               {"vpc_id": app, "qvl_cidr": "100.64.0.64/26", "import_resources": True}]
    path = write_input(tmp_path, entries)
    assert run_main(path)[0] == 0
    folder = tmp_path / "out" / "123456789012"
    module = tmp_path / "out" / "module_aws_brownfield_spoke_vpc"
    good, good_module = account_files(folder), account_files(module)
    for name in SCRIPTS:
        assert web in good[name].decode() and app in good[name].decode()

    # The stopped run would change every file: a mistyped role, other
    # controller roles and subnet tags, the other forms of the tfvars files,
    # and the shared module (route-table tags, the provider pin).
    _reset_runmark()  # a new process
    changed = write_input(tmp_path, entries, account_info__0__role_name="kt-discovry",
                          quorvel__ctrl_role_app="other", config__subnet_tags=[{"key": "k", "value": "v"}],
                          terraform__tf_cloud={"organization": "o", "workspace_name": "w"},
                          config__route_table_tags=[{"key": "team", "value": "net"}],
                          terraform__quorvel_provider="2.21.0")
    with monkeypatch.context() as patch:
        stop(patch)
        status, _, err = run_main(changed, "--tfvars_json")
    assert status == code, err
    assert account_files(folder) == good  # nothing half-written of the stopped run is left beside them
    # Every VPC file of the last good run uses the module as that run left it.
    assert account_files(module) == good_module
    assert b'aws_account_role = "kt-discovry"' not in good["terraform.tfvars"]

    # The next complete run puts its own files in place.
    _reset_runmark()
    path = write_input(tmp_path, entries[:1])
    status, _, err = run_main(path)
    assert status == 0, err
    now = account_files(folder)
    assert now[SCRIPTS[0]] == now[SCRIPTS[1]]
    assert web in now[SCRIPTS[0]].decode() and app not in now[SCRIPTS[0]].decode()
    assert sorted(now) == sorted(good)
    assert account_files(module) == good_module


def test_a_complete_run_puts_the_shared_module_in_place_with_its_first_account(aws, tmp_path, run_main, monkeypatch):
    # The second account stops: the first one's VPC files, placed, use the
    # module this run wrote; the second keeps the files of no run.
    web = make_vpc(aws, "10.1.0.0/16", "web")
    path = write_input(tmp_path, [{"vpc_id": web, "qvl_cidr": "100.64.0.0/26"}])
    assert run_main(path)[0] == 0
    module = tmp_path / "out" / "module_aws_brownfield_spoke_vpc"
    before = account_files(module)
    data = yaml.safe_load(write_input(tmp_path, [{"vpc_id": web, "qvl_cidr": "100.64.0.0/26"}],
                                      config__route_table_tags=[{"key": "team", "value": "net"}]).read_text())
    data["account_info"].append({"account_id": "210987654321", "role_name": "kt", "spoke_gw_size": "t3.small",
                                 "regions": [{"region": REGION, "vpcs": [{"vpc_id": "vpc-0000000000000001",
                                                                          "qvl_cidr": "100.64.1.0/26",
                                                                          "spoke_gw_name": "other"}]}]})
    path.write_text(yaml.safe_dump(data))
    real = discovery.common

    class RefusingTheSecond(real):
        @classmethod
        def get_temp_creds_for_account(cls, role_arn, region=None):
            if "210987654321" in role_arn:
                raise botocore.exceptions.ClientError({"Error": {"Code": "AccessDenied", "Message": "no"}},
                                                      "AssumeRole")
            return real.get_temp_creds_for_account(role_arn, region=region)

    monkeypatch.setattr(discovery, "common", RefusingTheSecond)
    _reset_runmark()
    status, _, err = run_main(path)
    assert status == 1, err
    now = account_files(module)
    assert now != before and '"team" = "net"' in now["main.tf"].decode()
    assert not (tmp_path / "out" / "210987654321").exists() or not list((tmp_path / "out" / "210987654321").rglob("*.tf"))
    assert not list(tmp_path.rglob(".kt-staged"))


# ---------------------------------------------------------------- paths of the input


def test_a_home_folder_output_is_expanded_as_a_shell_would(aws, tmp_path, run_main, monkeypatch):
    import kt._planaid as planaid

    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    vpc = make_vpc(aws, "10.1.0.0/16", "web", private_zones="a")
    path = write_input(tmp_path, [{"vpc_id": vpc, "qvl_cidr": "100.64.0.0/26"}], terraform__terraform_output="~/kt-out")
    code, _, err = run_main(path)
    assert code == 0, err
    folder = home / "kt-out" / "123456789012"
    assert (folder / ("aws-us-east-1-%s.tf" % vpc)).is_file()
    assert (home / "kt-out" / "log" / "kt.log").is_file()
    assert not (tmp_path / "~").exists()

    # kt-planaid reads the same input the same way.
    _reset_runmark()
    monkeypatch.setattr(sys, "argv", ["kt-planaid", str(path), "--pre_destroy"])
    with pytest.raises(SystemExit) as stop:
        planaid.main()
    assert stop.value.code == 0
    assert (folder / ("aws-us-east-1-%s.tf.destroy" % vpc)).is_file()
    assert not (tmp_path / "~").exists()


# ---------------------------------------------------------------- undo lines of what is still imported

UNDO = "tmp/terraform-undo-import-subnets.sh"


def undo_lines(folder):
    path = folder / UNDO
    if not path.exists():
        return set()
    script_words(path)  # the shell reads it whole
    return {line for line in path.read_text().splitlines() if line.startswith("terraform ")}


def script_words(path):
    import subprocess

    done = subprocess.run(["bash", "-n", str(path)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    for line in path.read_text().splitlines():
        assert line.startswith(("terraform state rm ", "#")), line


def spoke_gateway_in(ec2, vpc):
    subnet = ec2.describe_subnets(Filters=[{"Name": "vpc-id", "Values": [vpc]}])["Subnets"][0]["SubnetId"]
    ec2.run_instances(ImageId=ec2.describe_images()["Images"][0]["ImageId"], MinCount=1, MaxCount=1,
                      SubnetId=subnet, TagSpecifications=[{"ResourceType": "instance", "Tags": [
                          {"Key": "Name", "Value": "spoke-gw"}, {"Key": "Quorvel-Created-Resource", "Value": "true"}]}])


# name: (options, how the input changes for app, a gateway put into app, status)
KEPT = {
    "--tfvars_json": (["--tfvars_json"], None, False, 0),
    "import_resources false once imported": ([], {"import_resources": False}, False, 0),
    "skipped for its spoke gateway": ([], None, True, 40),
    "taken out of the input": ([], "drop", False, 0),
}


@pytest.mark.parametrize("options, change, gateway, status", KEPT.values(), ids=list(KEPT))
def test_a_complete_rerun_keeps_the_undo_lines_of_every_vpc_whose_files_stay(aws, tmp_path, run_main, monkeypatch,
                                                                              options, change, gateway, status):
    import kt._planaid as planaid

    web = make_vpc(aws, "10.1.0.0/16", "web", igw_tags=[("Name", "web")], private_zones="a")
    app = make_vpc(aws, "10.2.0.0/16", "app", igw_tags=[("Name", "app")], private_zones="bc")
    entries = [{"vpc_id": web, "qvl_cidr": "100.64.0.0/26", "import_resources": True},
               {"vpc_id": app, "qvl_cidr": "100.64.0.64/26", "import_resources": True}]
    full = tmp_path / "full.yaml"
    full.write_text(write_input(tmp_path, entries).read_text())
    assert run_main(full)[0] == 0
    folder = tmp_path / "out" / "123456789012"
    good = undo_lines(folder)
    app_lines = {line for line in good if app in line or any(
        s in line for s in (aws.describe_subnets(Filters=[{"Name": "vpc-id", "Values": [app]}])["Subnets"][i]["SubnetId"]
                            for i in range(2)))}
    assert len(app_lines) == 3 and len(good) == 5

    if gateway:
        spoke_gateway_in(aws, app)
    again = [dict(entries[0]), dict(entries[1])]
    if change == "drop":
        again = again[:1]
    elif change:
        again[1].update(change)
    variant = tmp_path / "variant.yaml"
    variant.write_text(write_input(tmp_path, again).read_text())
    _reset_runmark()
    code, _, err = run_main(variant, *options)
    assert code == status, err
    assert app_lines <= undo_lines(folder), err
    if "--tfvars_json" not in options:
        assert undo_lines(folder) == good

    # Once app is rolled back, its lines go with its files.
    for action in ("--pre_destroy", "--post_destroy"):
        _reset_runmark()
        monkeypatch.setattr(sys, "argv", ["kt-planaid", str(full), action, "--vpc", app])
        with pytest.raises(SystemExit) as stop:
            planaid.main()
        assert stop.value.code == 0
    assert not list(folder.glob("aws-*-%s.tf*" % app))
    _reset_runmark()
    code, _, err = run_main(write_input(tmp_path, again[:1]), *options)
    assert code == 0, err
    assert undo_lines(folder) == good - app_lines


# ---------------------------------------------------------------- the spoke gateway names a run writes

LIMIT = "  **Error** {0} gets the spoke gateway name %s made from its Name tag, which is longer than 50 characters: " \
        "give the VPC a spoke_gw_name, or a shorter Name tag"
SPACED = "  **Error** {0} gets the spoke gateway name %r made from its Name tag, which holds a blank or a control " \
         "character: give the VPC a spoke_gw_name, or another Name tag"
SAME = "  **Error** {1} has the %s of {0}: both would declare the same spoke gateway"

# name: the VPCs (Name tag, spoke_gw_name), the ERROR lines naming them ({n}: the n-th VPC's entry), the VPCs
# left out
GATEWAY_NAMES = {
    "two Name tags alike": ([("web", None), ("web", None)],
                            [SAME % "spoke gateway name web-spoke (made from its Name tag)"], {0, 1}),
    "a Name tag alike a given name": ([("app", None), ("db", "app-spoke")], [SAME % "spoke_gw_name app-spoke"], {0, 1}),
    "two given names alike": ([("a", "gw"), ("b", "gw")], [SAME % "spoke_gw_name gw"], {0, 1}),
    "a Name tag longer than the limit": ([("w" * 45, None), ("db", None)], [LIMIT % ("w" * 45 + "-spoke")], {0}),
    "a Name tag of the limit": ([("w" * 44, None)], [], set()),
    "a blank in a Name tag": ([("web prod", None)], [SPACED % "web prod-spoke"], {0}),
    "a newline in a Name tag": ([("web\nprod", None)], [SPACED % "web\nprod-spoke"], {0}),
    "a blank in a given name": ([("web", "web gw")],
                                ["  **Error** {0} has the spoke_gw_name 'web gw', which holds a blank or a control "
                                 "character: a gateway name cannot"], {0}),
    "a given name beside a Name tag with a blank": ([("web prod", "web-gw"), ("app", None)], [], set()),
}


@pytest.mark.parametrize("vpcs, lines, left_out", GATEWAY_NAMES.values(), ids=list(GATEWAY_NAMES))
def test_the_spoke_gateway_names_the_run_writes_are_checked_before_any_file(aws, tmp_path, run_main, calls, vpcs,
                                                                             lines, left_out):
    ids, entries = [], []
    for i, (tag, given) in enumerate(vpcs):
        ids.append(make_vpc(aws, "10.%d.0.0/16" % (i + 1), tag))
        entries.append({"vpc_id": ids[-1], "qvl_cidr": "100.64.%d.0/26" % i})
        if given:
            entries[-1]["spoke_gw_name"] = given
    code, _, err = run_main(write_input(tmp_path, entries))
    assert code == (40 if lines else 0), err
    at = ["account_info[0].regions[0].vpcs[%d] (%s)" % (i, vpc) for i, vpc in enumerate(ids)]
    errors = [line for line in err.splitlines() if "**Error**" in line]
    # Named before the first account is looked at, and each once.
    assert errors[:len(lines)] == [line.format(*at) for line in lines]
    if lines:
        assert err.index(lines[0].format(*at)) < err.index("Account ID")
    for i in left_out:
        assert "  **Error** %s skipped: its spoke gateway name " % ids[i] in err
    written = vpc_values(calls)
    assert sorted(written) == sorted(vpc for i, vpc in enumerate(ids) if i not in left_out)
    folder = tmp_path / "out" / "123456789012"
    assert sorted(p.name for p in folder.glob("aws-*.tf")) == sorted(
        "aws-us-east-1-%s.tf" % vpc for vpc in written)


def test_gateway_names_repeat_across_accounts_and_regions(aws, tmp_path, run_main):
    # Every spoke gateway lives under one controller: a name is unique over
    # the whole input, not within an account.
    web = make_vpc(aws, "10.1.0.0/16", "web")
    creds = boto3.client("sts").assume_role(RoleArn="arn:aws:iam::210987654321:role/kt",
                                            RoleSessionName="kt-test")["Credentials"]
    second = boto3.client("ec2", region_name="us-west-2", aws_access_key_id=creds["AccessKeyId"],
                          aws_secret_access_key=creds["SecretAccessKey"], aws_session_token=creds["SessionToken"])
    other = make_vpc(second, "10.2.0.0/16", "web")
    path = write_input(tmp_path, [{"vpc_id": web, "qvl_cidr": "100.64.0.0/26"}])
    data = yaml.safe_load(path.read_text())
    data["account_info"].append({"account_id": "210987654321", "role_name": "kt", "spoke_gw_size": "t3.small",
                                 "regions": [{"region": "us-west-2",
                                              "vpcs": [{"vpc_id": other, "qvl_cidr": "100.64.1.0/26"}]}]})
    path.write_text(yaml.safe_dump(data))
    code, _, err = run_main(path)
    assert code == 40, err
    assert (SAME % "spoke gateway name web-spoke (made from its Name tag)").format(
        "account_info[0].regions[0].vpcs[0] (%s)" % web, "account_info[1].regions[0].vpcs[0] (%s)" % other) in err
    assert not list((tmp_path / "out").glob("*/aws-*.tf"))


# ---------------------------------------------------------------- providers of the files that stay


def provider_aliases(folder):
    """The AWS provider aliases providers.tf declares, with their regions, and
    those the other files of the folder name (a planned destroy's too)."""
    import re

    from tfkit import hcl_read

    declared = {p["alias"]: p["region"] for block in hcl_read((folder / "providers.tf").read_text())["provider"]
                for kind, p in block.items() if kind == "aws"}
    named = set()
    for path in folder.iterdir():
        if path.name != "providers.tf" and path.name.endswith((".tf", ".tf.destroy")):
            named |= set(re.findall(r"\baws\.(\w+)", path.read_text()))
    return declared, named


@pytest.mark.parametrize("leave", ["tagged for destroy", "taken out of the input"])
def test_providers_stay_for_every_file_that_names_them(aws, tmp_path, run_main, monkeypatch, leave):
    # The region's VPCs stay in the folder once the region leaves the input:
    # a planned destroy (the README's order: kt-planaid --pre_destroy, then
    # the region out of the input, then the discovery) or files left over.
    import kt._planaid as planaid

    east = make_vpc(aws, "10.1.0.0/16", "east")
    west_ec2 = boto3.client("ec2", region_name="us-west-2")
    west = make_vpc(west_ec2, "10.2.0.0/16", "west")
    path = write_input(tmp_path, [{"vpc_id": east, "qvl_cidr": "100.64.0.0/26"}])
    data = yaml.safe_load(path.read_text())
    data["account_info"][0]["regions"].append({"region": "us-west-2",
                                                "vpcs": [{"vpc_id": west, "qvl_cidr": "100.64.1.0/26"}]})
    path.write_text(yaml.safe_dump(data))
    code, _, err = run_main(path)
    assert code == 0, err
    folder = tmp_path / "out" / "123456789012"
    if leave == "tagged for destroy":
        _reset_runmark()
        monkeypatch.setattr(sys, "argv", ["kt-planaid", str(path), "--pre_destroy", "--vpc", west])
        with pytest.raises(SystemExit) as stop:
            planaid.main()
        assert stop.value.code == 0
        assert (folder / ("aws-us-west-2-%s.tf.destroy" % west)).is_file()

    del data["account_info"][0]["regions"][1]
    path.write_text(yaml.safe_dump(data))
    _reset_runmark()
    code, _, err = run_main(path)
    assert code == 0, err
    declared, named = provider_aliases(folder)
    assert named == {"spoke_us_east_1", "spoke_us_west_2"}
    assert declared == {"spoke_us_east_1": "us-east-1", "spoke_us_west_2": "us-west-2"}

    # Once the files are gone, so is their provider.
    for stale in folder.glob("aws-us-west-2-*"):
        stale.unlink()
    _reset_runmark()
    code, _, err = run_main(path)
    assert code == 0, err
    assert provider_aliases(folder) == ({"spoke_us_east_1": "us-east-1"}, {"spoke_us_east_1"})


# ---------------------------------------------------------------- where the VPC files find the module


def module_sources(folder):
    from tfkit import hcl_read

    sources = set()
    for path in folder.glob("aws-*.tf"):
        for block in hcl_read(path.read_text()).get("module", []):
            sources |= {body["source"] for body in block.values()}
    return sources


# name: the terraform keys, the source every VPC file gives (None: the run names the pair and stops)
MODULE_PLACES = {
    "neither": ({}, "../module_aws_brownfield_spoke_vpc"),
    "module_name alone": ({"module_name": "spoke_module"}, "../spoke_module"),
    "both, alike": ({"module_name": "spoke_module", "module_source": "../spoke_module"}, "../spoke_module"),
    "module_source alone, elsewhere": ({"module_source": "../elsewhere"}, None),
    "both, apart": ({"module_name": "spoke_module", "module_source": "../module_aws_brownfield_spoke_vpc"}, None),
    "module_source of the operator's own": ({"module_source": "../own"}, "../own"),
    "module_source from a registry": ({"module_source": "example/spoke/aws"}, "example/spoke/aws"),
    "module_name not a folder name": ({"module_name": "a/b"}, None),
}


@pytest.mark.parametrize("keys, source", MODULE_PLACES.values(), ids=list(MODULE_PLACES))
def test_every_vpc_file_finds_its_module(aws, tmp_path, run_main, keys, source):
    (tmp_path / "out" / "own").mkdir(parents=True)  # a module the operator keeps there
    (tmp_path / "out" / "own" / "main.tf").write_text("# mine\n")
    vpc = make_vpc(aws, "10.1.0.0/16", "web")
    path = write_input(tmp_path, [{"vpc_id": vpc, "qvl_cidr": "100.64.0.0/26"}],
                       **{"terraform__" + key: value for key, value in keys.items()})
    code, _, err = run_main(path)
    folder = tmp_path / "out" / "123456789012"
    if source is None:
        assert code == 1, err
        line, = [line for line in err.splitlines() if "**Error**" in line]
        assert line.startswith("**Error** terraform.module_") and "terraform init" in line, line
        assert not folder.exists()
        assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["log", "own"]
        return
    assert code == 0, err
    assert module_sources(folder) == {source}
    if source.startswith("../"):
        # What terraform init reads: the module's files where the source points.
        assert (folder / source / "main.tf").is_file()
