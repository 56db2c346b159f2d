"""The writer's JSON records, the cutover line and the file-size revert, the
association and SNAT lines, and what the writer skips in a dry run."""
import json
import logging
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

from tfkit import (ACCOUNT, T, account_map, association_map, blocks, hcl_read, logged, main_association_map,
                   run_map, script_words, small_vpc, spoke, tf, tfvars_map, vpc_map)

ACC = f"out/{ACCOUNT}"
TMP = f"{ACC}/tmp"
VPC_FILE = f"{ACC}/aws-us-east-1-vpc-0a1b.tf"


def read(path):
    with open(path) as f:
        return f.read()


def write(path, text):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def messages(caplog, level=logging.DEBUG):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.levelno >= level]


# ---------------------------------------------------------------- JSON records


def test_revert_record_round_trip(tf):
    empty = tf.readRevertInfo()
    assert empty == {"vpcid-tf-size": {}, "static": {}, "propagated": {}}
    assert tf.readRevertInfo() is not empty and tf.readRevertInfo()["static"] is not empty["static"]
    tf.storeRevertInfo(empty)
    assert read(f"{TMP}/revert.json") == '{\n  "vpcid-tf-size": {},\n  "static": {},\n  "propagated": {}\n}'
    record = {"vpcid-tf-size": {f"{ACC}/aws-x.tf": 812, "b": 0}, "static": {"k": ["10.0.0.0/8"]},
              "propagated": {"p": [{"TransitGatewayRouteTableId": "tgw-rtb-1", "State": "enabled"}]}, "note": "\u00e9"}
    os.chmod(f"{TMP}/revert.json", 0o600)
    tf.storeRevertInfo(record)
    assert "\\u00e9" in read(f"{TMP}/revert.json") and os.stat(f"{TMP}/revert.json").st_mode & 0o777 == 0o600
    assert os.listdir(TMP) == ["revert.json"]
    back = tf.readRevertInfo()
    assert back == record and list(back["vpcid-tf-size"]) == [f"{ACC}/aws-x.tf", "b"]
    assert tf.isRevertInfoExist()
    write(f"{TMP}/revert.json", '{"vpcid-tf-size": {}}')
    assert tf.readRevertInfo() == {"vpcid-tf-size": {}}


def test_failed_store_keeps_the_earlier_record(tf):
    tf.storeRevertInfo({"static": {"a": ["10.0.0.0/8"]}})
    tf.storeDiscoveryInfo({"subnetResourceNames": {"vpc-1": {"subnet-1": "subnet-1"}}})
    before = {n: read(f"{TMP}/{n}") for n in os.listdir(TMP)}
    for store in (tf.storeRevertInfo, tf.storeDiscoveryInfo, lambda v: tf.storeJsonInfo("revert.json", v)):
        with pytest.raises(TypeError):
            store({"static": {"a": object()}})
    assert {n: read(f"{TMP}/{n}") for n in os.listdir(TMP)} == before


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
def test_a_record_reaches_the_disk_before_it_replaces_the_old_one(tmp_path):
    # After a crash the old record or the whole new one must be there, never an
    # empty file: the content is written and synced before the rename.
    script = textwrap.dedent(f"""
        import kt.arm.res.Globals as G, kt.terraform as t
        G.Globals.setupAccountPath("out/{ACCOUNT}", None)
        t.Terraform.setupAccountPath()
        t.Terraform.storeRevertInfo({{"static": {{"k": ["10.0.0.0/8"]}}}})
        t.Terraform.storeRevertInfo({{"static": {{"k": ["10.9.0.0/16"], "marker": "second-record"}}}})
    """)
    trace = tmp_path / "trace"
    subprocess.run(["strace", "-f", "-qq", "-s", "256", "-o", str(trace), "-e", "trace=write,fsync,fdatasync,rename,renameat,renameat2",
                    sys.executable, "-c", script], cwd=tmp_path, check=True)
    calls = trace.read_text().splitlines()
    written = next(i for i, c in enumerate(calls) if "second-record" in c and re.search(r"\bwrite\(", c))
    fd = re.search(r"write\((\d+),", calls[written]).group(1)
    renamed = next(i for i, c in enumerate(calls) if i > written and "rename" in c and "revert.json" in c)
    assert any(re.search(r"\bf(data)?sync\(%s\)" % fd, c) for c in calls[written + 1:renamed])
    assert json.loads(read(f"{tmp_path}/{TMP}/revert.json"))["static"]["marker"] == "second-record"


def test_delete_revert_record(tf, caplog):
    caplog.set_level(logging.INFO, "kt")
    tf.deleteRevertInfo()
    tf.storeRevertInfo(tf.readRevertInfo())
    tf.deleteRevertInfo()
    assert not tf.isRevertInfoExist()
    assert messages(caplog) == [
        ("INFO", f"- Remove {TMP}/revert.json"), ("WARNING", f"  {TMP}/revert.json NOT found"),
        ("INFO", f"- Remove {TMP}/revert.json")]


def test_named_and_discovery_records(tf, logged):
    assert tf.readJsonInfo("x.json") == {} and tf.readDiscoveryInfo() == {} and not os.path.exists(ACC)
    with pytest.raises(FileNotFoundError):
        tf.storeJsonInfo("x.json", [1])
    tf.storeDiscoveryInfo({"subnetResourceNames": {}})
    tf.storeJsonInfo("x.json", [1, {"b": None, "a": True}])
    assert tf.readJsonInfo("x.json") == [1, {"b": None, "a": True}]
    assert tf.readDiscoveryInfo() == {"subnetResourceNames": {}}
    for name in ("../escape.json", "..", "a/b.json", ""):
        tf.storeJsonInfo(name, {"x": 1})
        assert tf.readJsonInfo(name) == {}
    assert sorted(os.listdir(TMP)) == ["discovery.json", "x.json"] and not os.path.exists(f"{ACC}/escape.json")
    assert len(logged.errors()) == 8


# ---------------------------------------------------------------- cutover line


CUTOVER_FILE = 'module "vpc-0a1b" {\n  cutover = false\n  #cutover = false\n  x = 1\n}\n'


@pytest.mark.parametrize("before, cutover, after", [
    (CUTOVER_FILE, True, CUTOVER_FILE.replace("  cutover = false", "  cutover = true")),
    ("    cutover = true\r\n", False, "    cutover = false\r\n"),
    ("cutover = false\n", False, "cutover = false\n"),
    ("cutover=false\ncutover  =  false\n# cutover = false\n", True, "cutover=false\ncutover  =  false\n# cutover = false\n"),
    ("cutover = false\n  cutover = false # cutover = false", True, "cutover = true\n  cutover = true # cutover = true"),
    ("x = 1\n", True, "x = 1\n"),
])
def test_update_cutover(tf, before, cutover, after, caplog):
    caplog.set_level(logging.INFO, "kt")
    write(VPC_FILE, before)
    tf.updateCutover({"vpc_id": "vpc-0a1b", "region": "us-east-1", "cutover": cutover, "other": 1})
    with open(VPC_FILE, newline="") as f:
        assert f.read() == after
    assert os.listdir(ACC) == ["aws-us-east-1-vpc-0a1b.tf"]
    assert messages(caplog) == [("INFO", f"- Set cutover to {'true' if cutover else 'false'} in {VPC_FILE}")]


def test_update_cutover_of_a_missing_file(tf, logged):
    tf.updateCutover({"vpc_id": "vpc-0a1b", "region": "us-east-1", "cutover": True})
    assert [(r.levelname, r.getMessage()) for r in logged.records()] == [
        ("INFO", f"- Set cutover to true in {VPC_FILE}"), ("ERROR", f"  **Error** {VPC_FILE} NOT found")]
    assert not os.path.exists(ACC) and logged.status() == 40


# ---------------------------------------------------------------- file-size revert


def test_store_and_revert_file_size(tf, caplog):
    caplog.set_level(logging.INFO, "kt")
    write(VPC_FILE, "x" * 812)
    record = tf.readRevertInfo()
    tf.storeFileSize("aws-us-east-1-vpc-0a1b.tf", record)
    tf.storeFileSize("aws-new.tf", record)
    assert record["vpcid-tf-size"] == {VPC_FILE: 812, f"{ACC}/aws-new.tf": 0}
    tf.storeRevertInfo(record)
    with open(VPC_FILE, "a") as f:
        f.write("y" * 150)
    record = tf.readRevertInfo()
    tf.revertFile("aws-us-east-1-vpc-0a1b.tf", record)
    tf.revertFile("aws-new.tf", record)
    tf.revertFile("aws-new.tf", record)  # already gone: nothing left to do
    assert read(VPC_FILE) == "x" * 812 and not os.path.exists(f"{ACC}/aws-new.tf")
    assert f"{ACC}/aws-new.tf" in record["vpcid-tf-size"]
    assert messages(caplog)[:3] == [
        ("INFO", f"- Store {VPC_FILE} size 812 in revert info"),
        ("INFO", f"- Store {ACC}/aws-new.tf size 0 in revert info"),
        ("INFO", f"- Revert {VPC_FILE}")]


@pytest.mark.parametrize("content", ["short", None])
def test_revert_never_pads_or_creates(tf, content, logged):
    if content is not None:
        write(VPC_FILE, content)
    tf.revertFile("aws-us-east-1-vpc-0a1b.tf", {"vpcid-tf-size": {VPC_FILE: 812}})
    assert (read(VPC_FILE) if content else os.path.exists(VPC_FILE)) == (content or False)
    assert len(logged.errors()) == 1 and logged.status() == 40
    with pytest.raises(KeyError):
        tf.revertFile("aws-other.tf", {"vpcid-tf-size": {}})


# ---------------------------------------------------------------- associations and SNAT


def vpc_folder(tf):
    acc = account_map(run_map())
    tf.setupAccountFolder(acc)
    tf.generateVpcTf(vpc_map(acc, "vpc-0a1b", None))
    return read(VPC_FILE)


def test_association_blocks_and_their_scripts(tf):
    before = vpc_folder(tf)
    tf.createSubnetAssociationTf(association_map())
    tf.createSubnetAssociationTf(association_map(subnet_id="subnet-0b2", import_resources=False))
    tf.createMainRtbAssociationTf(main_association_map())
    assert read(VPC_FILE).startswith(before)
    resources = blocks(hcl_read(read(VPC_FILE)), "resource")
    assert resources["aws_route_table_association"] == {
        "subnet-0a1_rtb-0new": {"provider": "${aws.spoke_us_east_1}", "subnet_id": "${aws_subnet.subnet-0a1.id}",
                                "route_table_id": '${module.vpc-0a1b.aws_route_table_quorvel_managed["org_rtb-0app"].id}'},
        "subnet-0b2_rtb-0new": {"provider": "${aws.spoke_us_east_1}", "subnet_id": "subnet-0b2",
                                "route_table_id": '${module.vpc-0a1b.aws_route_table_quorvel_managed["org_rtb-0app"].id}'},
    }
    assert list(resources["aws_main_route_table_association"]) == ["vpc-0a1b_rtb-0nmain"]
    assert read(f"{ACC}/terraform-import-associations.sh") == (
        "terraform import aws_route_table_association.subnet-0a1_rtb-0new subnet-0a1/rtb-0new\n"
        "terraform import aws_route_table_association.subnet-0b2_rtb-0new subnet-0b2/rtb-0new\n")
    assert read(f"{TMP}/terraform-import-associations.sh") == read(f"{ACC}/terraform-import-associations.sh")
    assert read(f"{TMP}/terraform-undo-import-associations.sh") == (
        "terraform state rm aws_route_table_association.subnet-0a1_rtb-0new\n"
        "terraform state rm aws_route_table_association.subnet-0b2_rtb-0new\n")


def test_snat_lines(tf):
    vpc_folder(tf)
    tf.createSubnetAssociationTf(association_map())
    tf.updateImportTfWithSnat("vpc-1", spoke("gw-a"), 0)
    tf.updateImportTfWithSnat("vpc-1", spoke("gw b"), "2")
    assert read(f"{ACC}/terraform-import-associations.sh").splitlines()[1:] == [
        'terraform import "module.vpc-1.quorvel_gateway_snat.internet[0]" gw-a',
        "terraform import \"module.vpc-1.quorvel_gateway_snat.internet[2]\" 'gw b'"]
    assert read(f"{TMP}/terraform-undo-import-associations.sh").splitlines()[1:] == [
        'terraform state rm "module.vpc-1.quorvel_gateway_snat.internet[0]"',
        'terraform state rm "module.vpc-1.quorvel_gateway_snat.internet[2]"']
    assert len(read(f"{TMP}/terraform-import-associations.sh").splitlines()) == 1
    script_words(f"{ACC}/terraform-import-associations.sh")
    tf.deleteSubnetAssociationTf()
    tf.deleteUndoSubnetAssociationTf()
    tf.deleteSubnetAssociationTf()
    assert sorted(os.listdir(TMP)) == ["terraform-import-associations.sh"]


@pytest.mark.parametrize("call", [
    lambda tf: tf.createSubnetAssociationTf(association_map(rname="a b")),
    lambda tf: tf.createSubnetAssociationTf(association_map(region="../..")),
    lambda tf: tf.createSubnetAssociationTf(association_map(subnet_id_ref="aws_subnet.x.id\n}\nresource")),
    lambda tf: tf.createSubnetAssociationTf(association_map(route_table_id_ref='module.v.x["a\\" ${x}"].id')),
    lambda tf: tf.createMainRtbAssociationTf(dict(main_association_map(), provider="aws.${x}")),
    lambda tf: tf.updateImportTfWithSnat("vpc-1 $(id)", spoke("gw"), 0),
    lambda tf: tf.updateImportTfWithSnat("vpc-1", spoke("gw"), "0]$(id)"),
    lambda tf: tf.updateImportTfWithSnat("vpc-1", spoke("gw"), True),
])
def test_association_writers_refuse_unsafe_pieces(tf, call, logged):
    before = vpc_folder(tf)
    call(tf)
    assert read(VPC_FILE) == before and sorted(os.listdir(TMP)) == []
    assert not os.path.exists(f"{ACC}/terraform-import-associations.sh") and len(logged.errors()) == 1


# ---------------------------------------------------------------- dry run


def test_dry_run_skips_only_the_named_operations(tf, caplog):
    """In a dry run the writer still writes everything a discovery writes; the
    tfvars, the revert record, the cutover line, the file revert and the five
    association and SNAT operations are skipped."""
    caplog.set_level(logging.INFO, "kt")
    write(f"{ACC}/terraform.tfvars", "old")
    write(f"{ACC}/terraform-import-associations.sh", "old\n")
    write(f"{TMP}/terraform-undo-import-associations.sh", "old\n")
    write(f"{TMP}/revert.json", "{}")
    write("in.yaml", "a: 1\n")
    tf.setDryRun()
    assert tf.DryRun is True
    run = run_map()
    acc = account_map(run)
    hs, subnets, igw = small_vpc()

    tf.generateModuleFolder("out", run)
    tf.generateModuleVersionsTf("out", run)
    tf.setupAccountFolder(acc)
    tf.generateVersionTf(acc)
    tf.copyYaml(TMP, "in.yaml")
    tf.generateOnboardAccountTf(True)
    tf.updateVariablesTf("extra")
    tf.generateVpcTf(vpc_map(acc, "vpc-0a1b", None))
    tf.hopSheetsToHcl("us-east-1", "vpc-0a1b", hs)
    tf.hopSheetsToDict("us-east-1", "vpc-0c2d", hs)
    tf.subnetsToHcl("us-east-1", "vpc-0a1b", subnets)
    tf.subnetsToTfImport(subnets, igw)
    tf.undoSubnetsToTfImport("vpc-0a1b", subnets, igw)
    tf.storeDiscoveryInfo({"subnetResourceNames": {}})
    tf.storeJsonInfo("named.json", {})
    record = {"vpcid-tf-size": {}}
    tf.storeFileSize("aws-us-east-1-vpc-0a1b.tf", record)
    written = sorted(os.listdir(ACC)) + sorted(os.listdir(TMP))
    vpc_text = read(VPC_FILE)

    tf.generateTfVars(tfvars_map(acc))
    tf.storeRevertInfo({"vpcid-tf-size": {"x": 1}})
    tf.deleteRevertInfo()
    tf.updateCutover({"vpc_id": "vpc-0a1b", "region": "us-east-1", "cutover": True})
    tf.revertFile("aws-us-east-1-vpc-0a1b.tf", {"vpcid-tf-size": {VPC_FILE: 0}})
    tf.deleteSubnetAssociationTf()
    tf.deleteUndoSubnetAssociationTf()
    tf.createSubnetAssociationTf(association_map())
    tf.createMainRtbAssociationTf(main_association_map())
    tf.updateImportTfWithSnat("vpc-0a1b", spoke("gw"), 0)

    assert sorted(os.listdir(ACC)) + sorted(os.listdir(TMP)) == written
    assert read(VPC_FILE) == vpc_text and read(f"{ACC}/terraform.tfvars") == "old"
    assert read(f"{TMP}/revert.json") == "{}" and read(f"{ACC}/terraform-import-associations.sh") == "old\n"
    assert read(f"{TMP}/terraform-undo-import-associations.sh") == "old\n"
    assert {"main.tf", "variables.tf", "providers.tf", "versions.tf", "aws-us-east-1-vpc-0a1b.auto.tfvars",
            "aws-us-east-1-vpc-0c2d.auto.tfvars.json", "terraform-import-subnets.sh"} <= set(written)
    assert {"discovery.yaml", "discovery.json", "named.json", "terraform-undo-import-subnets.sh"} <= set(written)
    assert record["vpcid-tf-size"] == {VPC_FILE: os.path.getsize(VPC_FILE)}
    assert [m for _, m in messages(caplog) if m.startswith(("- Remove", "- Set cutover", "- Revert"))] == [
        f"- Remove {TMP}/revert.json", f"- Set cutover to true in {VPC_FILE}"]
