"""The discovery command end to end: run as its own process against a moto
server on 127.0.0.1 seeded with the sample landscape of examples/aws, with
the sample input, in the full mode (text and JSON route-table variables, with
the S3 backup) and in the discovery-only mode.

The landscape's ids come from moto's seeded generator, so the generated files
are compared with the golden files in tests/golden/discovery. After a wanted
change of the output, refresh them with KT_UPDATE_GOLDEN=1.
"""
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import boto3
import pytest
import yaml

import hclutil

pytest.importorskip("moto.server")
from fakes.awsserver import moto_server  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples" / "aws"
GOLDEN = pathlib.Path(__file__).resolve().parent / "golden" / "discovery"
SAMPLE = EXAMPLES / "discovery.yaml"
ACCOUNT = "123456789012"
BUCKET = "kt-discovery-123456789012"
UPDATE = os.environ.get("KT_UPDATE_GOLDEN") == "1"

sys.path.insert(0, str(EXAMPLES))
import seed_landscape  # noqa: E402

NAMES = {
    "web-prod": "us-east-1",
    "shared-services": "us-east-1",
    "app-prod": "us-east-1",
    "legacy-batch": "us-east-1",
    "spoke-migrated": "us-east-1",
    "web-dr": "us-west-2",
    "data-dr": "us-west-2",
}


@pytest.fixture(scope="module")
def landscape():
    with moto_server() as url:
        ids = seed_landscape.seed(url)
        sample = yaml.safe_load(SAMPLE.read_text())
        listed = {
            vpc["vpc_id"]
            for region in sample["account_info"][0]["regions"]
            for vpc in region["vpcs"]
        }
        assert listed == {ids[name] for name in NAMES}, (
            "the sample input lists other VPC ids than the seeded landscape holds: "
            "update examples/aws/discovery.yaml from seed_landscape.py's output"
        )
        yield url, ids


def run_discovery(url, work, *options, command="kt.discovery"):
    work.mkdir()
    shutil.copy(SAMPLE, work / "discovery.yaml")
    env = dict(os.environ)
    env.update(
        AWS_ENDPOINT_URL=url,
        AWS_ACCESS_KEY_ID="testing",
        AWS_SECRET_ACCESS_KEY="testing",
        AWS_DEFAULT_REGION="us-east-1",
        AWS_CONFIG_FILE=os.devnull,
        AWS_SHARED_CREDENTIALS_FILE=os.devnull,
        AWS_EC2_METADATA_DISABLED="true",
    )
    for name in ("AWS_PROFILE", "AWS_SESSION_TOKEN"):
        env.pop(name, None)
    return subprocess.run(
        [sys.executable, "-m", command, "discovery.yaml"] + list(options),
        cwd=str(work),
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )


def tree(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


def s3_keys(url):
    s3 = boto3.client(
        "s3", endpoint_url=url, region_name="us-east-1", aws_access_key_id="testing", aws_secret_access_key="testing"
    )
    keys = []
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=BUCKET):
        keys += [item["Key"] for item in page.get("Contents", [])]
    return sorted(keys)


def process_lines(log_text):
    return re.findall(r"- Process (\S+)", log_text)


def check_golden(folder, kind, names):
    """Compares the named files of `folder` with tests/golden/discovery/<kind>."""
    base = GOLDEN / kind
    if UPDATE:
        shutil.rmtree(base, ignore_errors=True)
        for name in names:
            (base / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(folder / name, base / name)
    assert sorted(names) == tree(base), "golden files of " + kind + " differ in their names"
    for name in names:
        assert (folder / name).read_text() == (base / name).read_text(), name


def check_parses(folder):
    """Every generated Terraform file and variables file parses."""
    count = 0
    for path in folder.rglob("*"):
        if path.name.endswith((".tf", ".tfvars")):
            hclutil.loads(path.read_text())
            count += 1
        elif path.name.endswith(".tfvars.json"):
            json.loads(path.read_text())
            count += 1
    return count


@pytest.fixture(scope="module")
def full_run(landscape, tmp_path_factory):
    url, ids = landscape
    work = tmp_path_factory.mktemp("full") / "work"
    proc = run_discovery(url, work, "--s3backup")
    return proc, work / "output", ids, url


def test_full_run_writes_the_account_folder(full_run):
    proc, out, ids, _ = full_run
    assert proc.returncode == 40, proc.stderr  # the migrated VPC's error line
    assert "Traceback" not in proc.stderr

    acct = out / ACCOUNT
    written = [ids[name] for name in NAMES if name != "spoke-migrated"]
    vpc_files = []
    for name in NAMES:
        if name == "spoke-migrated":
            continue
        stem = "aws-%s-%s" % (NAMES[name], ids[name])
        vpc_files += [stem + ".tf", stem + ".auto.tfvars"]
    assert tree(acct) == sorted(
        vpc_files
        + [
            "providers.tf",
            "terraform-import-subnets.sh",
            "terraform.tfvars",
            "tmp/discovery.json",
            "tmp/discovery.yaml",
            "tmp/terraform-import-subnets.sh",
            "tmp/terraform-undo-import-subnets.sh",
            "variables.tf",
            "versions.tf",
        ]
    )
    assert (acct / "tmp" / "discovery.yaml").read_text() == SAMPLE.read_text()
    assert (acct / "terraform-import-subnets.sh").read_text() == (
        acct / "tmp" / "terraform-import-subnets.sh"
    ).read_text()
    module = out / "module_aws_brownfield_spoke_vpc"
    assert tree(module) == ["main.tf", "variables.tf", "versions.tf"]

    # The discovery record names the subnets of every VPC written with text
    # variables; data-dr is not imported but has its entry all the same.
    record = json.loads((acct / "tmp" / "discovery.json").read_text())
    assert sorted(record["subnetResourceNames"]) == sorted(written)
    assert ids["web-pub-a"] in record["subnetResourceNames"][ids["web-prod"]]
    # Attachment subnets are filtered out.
    assert ids["web-tgw-a"] not in record["subnetResourceNames"][ids["web-prod"]]
    import_script = (acct / "terraform-import-subnets.sh").read_text()
    assert ids["data-dr-a"] not in import_script and ids["web-pub-a"] in import_script

    assert check_parses(out) == len(vpc_files) + 4 + 3
    # providers.tf declares the provider of each of the account's regions, and
    # every VPC file names one of them.
    declared = set(re.findall(r'alias\s*=\s*"(spoke_[a-z0-9_]+)"', (acct / "providers.tf").read_text()))
    assert declared == {"spoke_us_east_1", "spoke_us_west_2"}
    for name in vpc_files:
        assert set(re.findall(r"aws\.(spoke_[a-z0-9_]+)", (acct / name).read_text())) <= declared, name
    # What this run decided; the files that are the templates' own (providers,
    # variables, versions, the module folder) have the writer's golden files.
    template_only = {"providers.tf", "variables.tf", "versions.tf", "tmp/discovery.yaml"}
    check_golden(out, "full", [str(pathlib.Path(ACCOUNT) / n) for n in tree(acct) if n not in template_only])


def test_full_run_log(full_run):
    proc, out, ids, _ = full_run
    log = (out / "log" / "kt.log").read_text()
    alerts = (out / "log" / "kt.alert.log").read_text()
    expected = ["%s/%s" % (NAMES[name], ids[name]) for name in NAMES]
    assert sorted(process_lines(log)) == sorted(expected)
    assert "kt.discovery discovery.yaml --s3backup" in proc.stderr
    assert "  **Error** VPC %s already migrated, found an quorvel gateway aws-use1-spoke-mig-gw" % (
        ids["spoke-migrated"]) in alerts
    assert "**Alert** route 10.99.0.0/16 to unexpected %s" % ids["tgw-partner"] in alerts
    # Console without --verbose: warnings and errors only.
    assert "- Check EIP usage" in log and "- Check EIP usage" not in proc.stderr
    for name in ("web-prod", "legacy-batch"):
        assert "- Generate aws-us-east-1-%s.tf" % ids[name] in log
        assert "- Generate aws-us-east-1-%s.auto.tfvars" % ids[name] in log
    res_logs = sorted(p.name for p in (out / "log").glob("res-*.log"))
    assert res_logs == sorted("res-%s-%s.log" % (ACCOUNT, ids[n]) for n in NAMES if n != "spoke-migrated")
    res = (out / "log" / ("res-%s-%s.log" % (ACCOUNT, ids["web-prod"]))).read_text().splitlines()
    assert res[:2] == ["Account: " + ACCOUNT, "VPC: " + ids["web-prod"]]


def test_full_run_backs_up_the_account_folder(full_run):
    proc, out, ids, url = full_run
    acct = out / ACCOUNT
    expected = ["kt/%s/%s" % (ACCOUNT, name) for name in tree(acct)]
    expected += ["kt/%s/tmp/discovery-kt.log" % ACCOUNT, "kt/%s/tmp/discovery-kt.alert.log" % ACCOUNT]
    expected += ["kt/%s/.kt-backup.json" % ACCOUNT]  # the backup's list of what it stored
    assert s3_keys(url) == sorted(expected)


def test_json_route_tables(landscape, full_run, tmp_path):
    url, ids = landscape
    keys_before = s3_keys(url)
    proc = run_discovery(url, tmp_path / "work", "--tfvars_json")
    assert proc.returncode == 40, proc.stderr
    out = tmp_path / "work" / "output"
    acct = out / ACCOUNT
    names = tree(acct)
    stems = ["aws-%s-%s" % (NAMES[n], ids[n]) for n in NAMES if n != "spoke-migrated"]
    assert [n for n in names if n.startswith("aws-")] == sorted(
        [s + ".tf" for s in stems] + [s + ".auto.tfvars.json" for s in stems]
    )
    # No subnet blocks, no import scripts, no discovery entries.
    assert not any("import" in n for n in names)
    assert json.loads((acct / "tmp" / "discovery.json").read_text()) == {"subnetResourceNames": {}}
    web = (acct / ("aws-us-east-1-%s.tf" % ids["web-prod"])).read_text()
    assert "aws_subnet" not in web
    assert "aws_internet_gateway.igw-%s.id" % ids["web-prod"] in web  # the import form all the same
    log = (out / "log" / "kt.log").read_text()
    assert "- Generate aws-us-east-1-%s.auto.tfvars\n" % ids["web-prod"] in log

    tables = json.loads((acct / ("aws-us-east-1-%s.auto.tfvars.json" % ids["web-prod"])).read_text())
    assert list(tables) == ["route_tables_" + ids["web-prod"]]
    assert "org_" + ids["web-public"] in tables["route_tables_" + ids["web-prod"]]
    assert "org_" + ids["web-tgw"] not in tables["route_tables_" + ids["web-prod"]]
    check_parses(out)
    check_golden(out, "json", [str(pathlib.Path(ACCOUNT) / n) for n in names if n.endswith(".json")
                               and n.startswith("aws-")])
    assert s3_keys(url) == keys_before  # no --s3backup


def test_discovery_only_writes_nothing_but_the_logs(landscape, full_run, tmp_path):
    url, ids = landscape
    keys_before = s3_keys(url)
    proc = run_discovery(url, tmp_path / "work", "--discovery_only", "--s3backup", "-v")
    assert proc.returncode == 40, proc.stderr  # the migrated VPC is reported in this mode too
    out = tmp_path / "work" / "output"
    assert tree(out) == sorted(["log/kt.alert.log", "log/kt.log"])
    log = (out / "log" / "kt.log").read_text()
    # Every listed VPC is discovered, the migrated one included.
    assert sorted(process_lines(log)) == sorted("%s/%s" % (NAMES[n], ids[n]) for n in NAMES)
    assert "already migrated" in log
    assert "- Generate" not in log and "- Provider version" not in log
    assert "- Check EIP usage" in proc.stderr  # --verbose
    assert "Traceback" not in proc.stderr
    assert s3_keys(url) == keys_before


def test_account_folder_fetched_back_from_the_store(full_run, tmp_path):
    proc, out, ids, url = full_run
    work = tmp_path / "work"
    fetch = run_discovery(url, work, "--s3download", command="kt.planaid")
    assert fetch.returncode == 0, fetch.stderr
    acct = out / ACCOUNT
    fetched = work / "output" / ACCOUNT
    assert tree(fetched) == tree(acct)  # the run logs stay in the store
    for name in tree(acct):
        assert (fetched / name).read_bytes() == (acct / name).read_bytes(), name
