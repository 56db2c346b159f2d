"""The S3 store of Aws: access, listing, bucket provisioning and the copies of
account folders, against moto (botocore's Stubber where moto lacks a
behaviour, named so in the test)."""
import datetime
import os
import stat
import sys

import boto3
import botocore.client
import botocore.exceptions
import pytest
import yaml
from botocore.stub import Stubber

from conftest import _reset_runmark
from hooked_clients import ctrl_c_lands, late_ctrl_c, press_ctrl_c

from test_aws_support import Aws, api_calls, aws_env, changing, lines, moto  # noqa: F401  (first: kt.aws needs it)

import kt.aws  # noqa: E402

STORE = "111122223333"
BUCKET = "kt-store-bucket"


def store_input(out, region="us-east-1", **s3):
    settings = {"name": BUCKET, "account": STORE, "region": region, "role_name": "kt-s3"}
    settings.update(s3)
    return {"terraform": {"terraform_output": str(out)}, "s3": settings}


def store_client(region="us-east-1"):
    return kt.aws.Aws.getS3Client(STORE, "kt-s3", region)


# ------------------------------------------------------------ access and listing


def test_access_needs_all_three_settings(Aws, moto, api_calls):
    assert Aws.getS3Access({"s3": {"name": BUCKET, "account": STORE, "region": "us-east-1"}}) is None
    assert Aws.getS3Access({}) is None
    assert api_calls == []
    client = Aws.getS3Access(store_input("out"))
    assert client.meta.region_name == "us-east-1"
    assert api_calls == ["AssumeRole"]


def test_listing_pages_lazily_stubbed_pages(Aws, lines):
    s3 = boto3.client("s3", region_name="us-east-1", aws_access_key_id="a", aws_secret_access_key="b")
    when = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    page = lambda keys, token=None: dict(  # noqa: E731
        {"Contents": [{"Key": k, "LastModified": when} for k in keys]},
        **({"NextContinuationToken": token} if token else {}))
    with Stubber(s3) as stub:
        stub.add_response("list_objects_v2", page(["kt/A/main.tf", "kt/A/tmp/x"], "t1"),
                          {"Bucket": BUCKET, "Prefix": "kt/A/"})
        stub.add_response("list_objects_v2", {"NextContinuationToken": "t2"},
                          {"Bucket": BUCKET, "Prefix": "kt/A/", "ContinuationToken": "t1"})
        stub.add_response("list_objects_v2", page(["kt/A/tmp/y"]),
                          {"Bucket": BUCKET, "Prefix": "kt/A/", "ContinuationToken": "t2"})
        listing = Aws.listAllFiles(BUCKET, "kt/A/", contains="tmp/", s3=s3)
        assert next(listing) == ("kt/A/tmp/x", when)
        assert len(stub._queue) == 2  # the second page is not asked for yet
        assert list(listing) == [("kt/A/tmp/y", when)]
        stub.assert_no_pending_responses()

    no_client = Aws.listAllFiles(BUCKET, "kt/A/")
    assert lines == []
    assert list(no_client) == [] and list(no_client) == []
    assert lines == [("WARNING", "  **Alert** failed to listAllFiles - no access to S3.")]


# ------------------------------------------------------------ provisioning


@pytest.mark.parametrize("region", ["us-east-1", "eu-west-1"])
def test_new_bucket_is_made_versioned_and_private(Aws, moto, lines, region):
    assert Aws.createBucketIfneeded(store_input("out", region=region)) is True
    s3 = store_client(region)
    assert s3.get_bucket_versioning(Bucket=BUCKET)["Status"] == "Enabled"
    flags = s3.get_public_access_block(Bucket=BUCKET)["PublicAccessBlockConfiguration"]
    assert flags == dict.fromkeys(["BlockPublicAcls", "IgnorePublicAcls", "BlockPublicPolicy",
                                   "RestrictPublicBuckets"], True)
    location = s3.get_bucket_location(Bucket=BUCKET)["LocationConstraint"]
    assert location == (None if region == "us-east-1" else region)
    assert lines.texts()[0] == f"- Check if S3 bucket {BUCKET} exists"
    assert lines.texts()[-3:] == [f"  created S3 bucket {BUCKET} in account {STORE}",
                                  f"  blocked public access to S3 bucket {BUCKET} in {STORE}",
                                  f"  enabled versioning for S3 bucket {BUCKET} in {STORE}"]


def make_existing(versioning=None, block=None):
    s3 = store_client()
    s3.create_bucket(Bucket=BUCKET)
    if versioning:
        s3.put_bucket_versioning(Bucket=BUCKET, VersioningConfiguration={"Status": versioning})
    if block is not None:
        s3.put_public_access_block(Bucket=BUCKET, PublicAccessBlockConfiguration=block)


ALL = dict.fromkeys(["BlockPublicAcls", "IgnorePublicAcls", "BlockPublicPolicy", "RestrictPublicBuckets"], True)
HALF = dict(ALL, BlockPublicPolicy=False, RestrictPublicBuckets=False)


@pytest.mark.parametrize(
    "versioning, block, result, alert",
    [
        ("Enabled", ALL, True, None),
        ("Suspended", ALL, False, "versioning disabled"),
        (None, ALL, False, "versioning disabled"),
        ("Enabled", HALF, False, "is NOT fully disabled for public access"),
        ("Enabled", None, False, "is NOT fully disabled for public access"),
    ],
)
def test_existing_bucket_is_checked_not_changed(Aws, moto, lines, api_calls, versioning, block, result, alert):
    make_existing(versioning, block)
    api_calls.clear()
    assert Aws.createBucketIfneeded(store_input("out")) is result
    assert changing(api_calls) == []
    warnings = lines.at("WARNING")
    if alert is None:
        assert warnings == []
    else:
        assert len(warnings) == 1 and alert in warnings[0]
    # A bucket without any public-access block is refused by S3: the error is logged too.
    assert len(lines.at("ERROR")) == (1 if block is None else 0)


def test_new_bucket_whose_block_is_refused_stubbed_refusal(Aws, aws_env, lines, monkeypatch):
    s3 = boto3.client("s3", region_name="us-east-1")
    monkeypatch.setattr(Aws, "getS3Access", classmethod(lambda cls, y: s3))
    with Stubber(s3) as stub:
        stub.add_client_error("head_bucket", "404", "Not Found", 404)
        stub.add_response("create_bucket", {})
        stub.add_client_error("put_public_access_block", "AccessDenied", "denied", 403)
        stub.add_response("put_bucket_versioning", {})
        assert Aws.createBucketIfneeded(store_input("out")) is False
        stub.assert_no_pending_responses()


def test_no_store_configured_makes_no_call(Aws, moto, lines, api_calls):
    assert Aws.createBucketIfneeded({"s3": {"name": BUCKET}}) is True
    assert Aws.createBucketIfneeded({}) is True
    assert api_calls == []
    assert lines == [("INFO", f"- Check if S3 bucket {BUCKET} exists"), ("INFO", "- Check if S3 bucket None exists")]


# ------------------------------------------------------------ account folders


def make_account_folder(out):
    acct = out / "ACCT"
    files = {
        "main.tf": "main", ".terraform.lock.hcl": "lock", "terraform.tfstate": "state",
        "terraform.tfstate.backup": "old", ".terraform/providers/x": "bin", "tmp/discovery.json": "{}",
        "tmp/tmp-tag/revert.json": "{}",
    }
    for rel, text in files.items():
        (acct / rel).parent.mkdir(parents=True, exist_ok=True)
        (acct / rel).write_text(text)
    (out / "log").mkdir()
    (out / "log/kt.log").write_text("run log\n")
    return acct


def stored_keys():
    s3 = store_client()
    return sorted(o["Key"] for o in s3.list_objects_v2(Bucket=BUCKET).get("Contents", []))


ACCT_KEYS = ["kt/ACCT/main.tf", "kt/ACCT/tmp/discovery.json", "kt/ACCT/tmp/tmp-tag/revert.json"]


@pytest.mark.parametrize("suffix", ["", "/"])
def test_upload_and_download_round_trip(Aws, moto, tmp_path, suffix):
    out = tmp_path / "out"
    acct = make_account_folder(out)
    data = store_input(out)
    assert Aws.createBucketIfneeded(data)
    Aws.uploadAllFiles("switch", data, str(acct) + suffix)
    # The files, the run log, and the backup's list of what it stored.
    assert stored_keys() == sorted(ACCT_KEYS + ["kt/ACCT/tmp/switch-kt.log", "kt/ACCT/.kt-backup.json"])

    fresh = tmp_path / "restore" / "ACCT"
    Aws.downloadAllFiles(data, str(fresh) + suffix)
    got = sorted(str(p.relative_to(fresh)) for p in fresh.rglob("*") if p.is_file())
    assert got == ["main.tf", "tmp/discovery.json", "tmp/tmp-tag/revert.json"]
    assert (fresh / "main.tf").read_text() == "main"

    Aws.deleteBucketObj(data, str(acct) + suffix, "tmp/tmp-tag/revert.json")
    assert stored_keys() == ["kt/ACCT/.kt-backup.json", "kt/ACCT/main.tf", "kt/ACCT/tmp/discovery.json",
                             "kt/ACCT/tmp/switch-kt.log"]
    # The deleted record is out of the backup's list too: the next download
    # does not bring it back.
    again = tmp_path / "again" / "ACCT"
    Aws.downloadAllFiles(data, str(again) + suffix)
    assert sorted(str(p.relative_to(again)) for p in again.rglob("*") if p.is_file()) == [
        "main.tf", "tmp/discovery.json"]


def test_download_keeps_local_changes_and_names_a_destroy_it_undoes(Aws, moto, tmp_path, lines):
    out = tmp_path / "out"
    acct = make_account_folder(out)
    (acct / "aws-us-east-1-vpc-1.tf").write_text("vpc\n")
    data = store_input(out)
    Aws.createBucketIfneeded(data)
    Aws.uploadAllFiles("discovery", data, str(acct))
    # Afterwards: a hand edit, a file the store lacks, and the VPC tagged for
    # destroy (kt-planaid --pre_destroy).
    (acct / "main.tf").write_text("main, edited by hand")
    (acct / "local.tf").write_text("only here")
    (acct / "aws-us-east-1-vpc-1.tf").rename(acct / "aws-us-east-1-vpc-1.tf.destroy")
    lines.clear()

    assert Aws.downloadAllFiles(data, str(acct)) is True
    assert (acct / "main.tf").read_text() == "main"
    assert (acct / "main.tf.before-download").read_text() == "main, edited by hand"
    assert (acct / "local.tf").read_text() == "only here"
    assert (acct / "tmp/discovery.json").read_text() == "{}"  # the same: left as it is
    assert sorted(p.name for p in acct.iterdir() if p.is_file()) == [
        ".terraform.lock.hcl", "aws-us-east-1-vpc-1.tf", "aws-us-east-1-vpc-1.tf.destroy", "local.tf", "main.tf",
        "main.tf.before-download", "terraform.tfstate", "terraform.tfstate.backup"]
    tf = str(acct / "aws-us-east-1-vpc-1.tf")
    assert sorted(lines.at("WARNING")) == [
        "  **Alert** %s/main.tf differed from its S3 copy: the local file is kept as %s/main.tf.before-download, "
        "which Terraform does not read" % (acct, acct),
        "  **Alert** the download brings %s back beside %s.destroy: Terraform reads the VPC's configuration again "
        "(its planned destroy is undone) until %s is moved out of the folder" % (tf, tf, tf),
    ]

    # A second download keeps the next edit under a name of its own.
    (acct / "main.tf").write_text("edited again")
    Aws.downloadAllFiles(data, str(acct))
    assert (acct / "main.tf.before-download").read_text() == "main, edited by hand"
    assert (acct / "main.tf.before-download-2").read_text() == "edited again"
    assert not [p for p in acct.rglob(".*.download")]  # no fetched copy left behind


def test_download_never_writes_outside_the_folder(Aws, moto, tmp_path, lines):
    data = store_input(tmp_path)
    Aws.createBucketIfneeded(data)
    s3 = store_client()
    outside = tmp_path / "outside"
    outside.mkdir()
    # A sibling whose name starts with the folder's own: "inside" must mean
    # below "ACCT/", not any path that begins with "ACCT".
    sibling = tmp_path / "out" / "ACCT-other"
    sibling.mkdir(parents=True)
    for key in ["kt/ACCT/ok.tf", "kt/ACCT/../evil.tf", "kt/ACCT/a/../../evil.tf", "kt/ACCT//abs/evil.tf",
                "kt/ACCT/link/evil.tf", "kt/ACCT/folder/", "kt/ACCT/../ACCT-other/evil.tf",
                "kt/ACCT/twin/evil.tf"]:
        s3.put_object(Bucket=BUCKET, Key=key, Body=b"x")
    acct = tmp_path / "out" / "ACCT"
    acct.mkdir(parents=True)
    os.symlink(outside, acct / "link")
    os.symlink("../ACCT-other", acct / "twin")
    Aws.downloadAllFiles(data, str(acct))
    assert (acct / "ok.tf").read_bytes() == b"x"
    assert (acct / "folder").is_dir()
    assert list(outside.iterdir()) == [] and list(sibling.iterdir()) == []
    assert not (tmp_path / "out" / "evil.tf").exists() and not os.path.exists("/abs/evil.tf")
    skipped = [m for m in lines.at("WARNING") if m.startswith("  **Alert** skipped S3 object")]
    assert len(skipped) == 6


def test_dry_run_changes_nothing_in_s3(Aws, moto, tmp_path, api_calls, lines):
    out = tmp_path / "out"
    acct = make_account_folder(out)
    data = store_input(out)
    Aws.createBucketIfneeded(data)
    store_client().put_object(Bucket=BUCKET, Key="kt/ACCT/tmp/revert.json", Body=b"{}")
    store_client().put_object(Bucket=BUCKET, Key="kt/OTHER/sub/dir/x.tf", Body=b"{}")
    Aws.setDryRun()
    api_calls.clear()

    Aws.uploadAllFiles("discovery", data, str(acct))
    Aws.deleteBucketObj(data, str(acct), "tmp/revert.json")
    fresh = tmp_path / "other" / "OTHER"
    Aws.downloadAllFiles(data, str(fresh))

    # Only the run log goes up in a dry run; nothing is deleted or fetched.
    assert changing(api_calls) == ["PutObject"]
    assert stored_keys() == ["kt/ACCT/tmp/discovery-kt.log", "kt/ACCT/tmp/revert.json", "kt/OTHER/sub/dir/x.tf"]
    assert "  " + str(acct) + "/main.tf to kt/ACCT/main.tf" in lines.texts()
    assert "- Delete tmp/revert.json in S3" in lines.texts()
    assert not fresh.exists()  # a dry run makes no folder either


def test_no_store_warns_and_moves_nothing(Aws, moto, tmp_path, lines, api_calls):
    # False: the caller that was asked for the copy tells the run it failed.
    assert Aws.uploadAllFiles("discovery", {}, str(tmp_path)) is False
    assert Aws.downloadAllFiles({}, str(tmp_path / "x")) is False
    Aws.deleteBucketObj({}, str(tmp_path), "tmp/revert.json")
    assert api_calls == [] and not (tmp_path / "x").exists()
    assert lines.at("WARNING") == ["  **Alert** failed to read S3 bucket name for upload",
                                   "  **Alert** failed to read S3 bucket name for download",
                                   "  **Alert** cannot delete tmp/revert.json in S3 - no S3 bucket name"]


# ------------------------------------------------------------ the stored input file


@pytest.fixture
def yaml_path(tmp_path, monkeypatch):
    path = tmp_path / "fetched" / "discovery.yaml"
    path.parent.mkdir()
    monkeypatch.setattr(kt.aws, "S3_YAML_PATH", str(path))
    return path


def test_stored_input_is_fetched_privately(Aws, moto, yaml_path, tmp_path):
    Aws.createBucketIfneeded(store_input(tmp_path))
    store_client().put_object(Bucket=BUCKET, Key="kt/ACCT/tmp/discovery.yaml", Body=b"label: AZURE\n")
    victim = tmp_path / "victim"
    victim.write_text("keep")
    os.symlink(victim, yaml_path)  # a link planted at the fixed path
    assert Aws.downloadS3Yaml(f"{STORE},kt-s3,{BUCKET},ACCT") is True
    assert not yaml_path.is_symlink() and yaml_path.read_text() == "label: AZURE\n"
    assert stat.S_IMODE(yaml_path.stat().st_mode) == 0o600
    assert victim.read_text() == "keep"


def test_missing_stored_input(Aws, moto, yaml_path, tmp_path, lines):
    Aws.createBucketIfneeded(store_input(tmp_path))
    yaml_path.write_text("stale")
    assert Aws.downloadS3Yaml(f"{STORE},kt-s3,{BUCKET},NOPE") is False
    assert not yaml_path.exists()
    assert "404" in lines.at("ERROR")[0]


@pytest.mark.parametrize("bucket_str, count", [("a,b,c", 3), ("a,b,c,d,e", 5)])
def test_bucket_string_needs_four_parts(Aws, moto, api_calls, lines, bucket_str, count):
    assert Aws.downloadS3Yaml(bucket_str) is False
    assert api_calls == []
    assert lines.at("ERROR") == [f"  s3_yaml_download should have 4 components - found {count} instead"]


# ------------------------------------------------------------ a refused bucket, a rolled-back VPC, a refused value


def refuse(monkeypatch, operation, code, message, status):
    """Makes every client's `operation` refused with `code` and `message`,
    before any other double (api_calls included) sees it."""
    real = botocore.client.BaseClient._make_api_call

    def call(client, name, params):
        if name == operation:
            raise botocore.exceptions.ClientError(
                {"Error": {"Code": code, "Message": message}, "ResponseMetadata": {"HTTPStatusCode": status}}, name)
        return real(client, name, params)

    monkeypatch.setattr(botocore.client.BaseClient, "_make_api_call", call)


@pytest.fixture
def commands(moto, monkeypatch, capsys):
    """Runs kt-discovery or kt-planaid in this process; answers (status, stderr)."""
    import kt._discovery
    import kt._planaid

    monkeypatch.setattr(kt.aws.Aws, "DryRun", False)

    def run(command, *argv):
        module = {"kt-discovery": kt._discovery, "kt-planaid": kt._planaid}[command]
        monkeypatch.setattr(sys, "argv", [command] + [str(a) for a in argv])
        kt.aws.Aws.DryRun = False  # a new process
        with pytest.raises(SystemExit) as stop:
            module.main()
        _reset_runmark()
        return stop.value.code, capsys.readouterr().err

    return run


def discovery_input(path, out, vpcs, **terraform):
    path.write_text(yaml.safe_dump({
        "terraform": dict({"terraform_output": str(out), "quorvel_provider": "2.23.0"}, **terraform),
        "quorvel": {k: "x" for k in ("controller_ip", "controller_account", "ctrl_role_app", "ctrl_role_ec2",
                                     "gateway_role_app", "gateway_role_ec2")},
        "s3": {"name": BUCKET, "account": STORE, "region": "us-east-1", "role_name": "kt-s3"},
        "account_info": [{"account_id": "123456789012", "role_name": "kt", "spoke_gw_size": "t3.small",
                          "add_vpc_cidr": True,
                          "regions": [{"region": "us-east-1", "vpcs": [
                              {"vpc_id": vpc, "qvl_cidr": "100.64.%d.0/26" % i} for i, vpc in enumerate(vpcs)]}]}],
    }))
    if not vpcs:  # no VPC listed: the key left out (an empty list is refused)
        data = yaml.safe_load(path.read_text())
        del data["account_info"][0]["regions"][0]["vpcs"]
        path.write_text(yaml.safe_dump(data))
    return path


def test_refused_head_changes_no_existing_bucket_injected_403(commands, tmp_path, api_calls, monkeypatch):
    # moto answers HeadBucket to any caller: the 403 of a store role that may
    # not read the bucket (or of an owner that is not s3.account) is injected
    # into the client calls, for this test alone.
    make_existing()  # unversioned, no public-access block: what a new bucket is given
    path = discovery_input(tmp_path / "in.yaml", tmp_path / "out", [])
    api_calls.clear()
    with monkeypatch.context() as m:
        refuse(m, "HeadBucket", "403", "Forbidden", 403)
        status, err = commands("kt-discovery", path)
    assert status == 1
    assert changing(api_calls) == []
    s3 = store_client()
    assert "Status" not in s3.get_bucket_versioning(Bucket=BUCKET)
    with pytest.raises(botocore.exceptions.ClientError):
        s3.get_public_access_block(Bucket=BUCKET)
    line = (f"  **Error** S3 bucket {BUCKET} in {STORE}: An error occurred (403) when calling the HeadBucket "
            "operation: Forbidden - not a missing bucket, so kt creates and changes nothing: give the store's role "
            f"kt-s3 s3:ListBucket on it, or name in s3.name a bucket of {STORE}")
    assert (tmp_path / "out/log/kt.alert.log").read_text().splitlines()[-1].endswith(line)
    assert "created S3 bucket" not in (tmp_path / "out/log/kt.log").read_text()


def test_a_vpc_rolled_back_does_not_come_back_with_the_download(commands, tmp_path, monkeypatch):
    ec2 = boto3.client("ec2", region_name="us-east-1")
    kept, gone = (ec2.create_vpc(CidrBlock=c)["Vpc"]["VpcId"] for c in ("10.1.0.0/16", "10.2.0.0/16"))
    here = discovery_input(tmp_path / "in.yaml", tmp_path / "out", [kept, gone])
    status, err = commands("kt-discovery", here, "--s3backup")
    assert status == 0, err
    stem = "kt/123456789012/aws-us-east-1-"
    assert {stem + gone + ".tf", stem + gone + ".auto.tfvars"} <= set(stored_keys())

    status, err = commands("kt-planaid", here, "--pre_destroy", "--vpc", gone)
    assert status == 0, err
    folder = tmp_path / "out" / "123456789012"
    tagged = sorted(p.name for p in folder.iterdir() if gone in p.name)
    assert tagged == ["aws-us-east-1-%s.auto.tfvars.destroy" % gone, "aws-us-east-1-%s.tf.destroy" % gone]
    before = stored_keys()
    # A dry run names the copies and deletes nothing; a store that refuses
    # the deletion stops the run before the VPC's files are removed.
    status, err = commands("kt-planaid", here, "--post_destroy", "--vpc", gone, "--dry_run")
    assert status == 0, err
    assert "  remove the S3 copy %s%s.tf (the bucket keeps its earlier versions)\n" % (stem, gone) in err
    with monkeypatch.context() as m:
        refuse(m, "DeleteObject", "AccessDenied", "Access Denied", 403)
        status, err = commands("kt-planaid", here, "--post_destroy", "--vpc", gone)
    assert status == 1 and err.splitlines()[-1] == (
        "**Error** account 123456789012: An error occurred (AccessDenied) when calling the DeleteObject operation: "
        "Access Denied - the run stopped early")
    assert stored_keys() == before
    assert sorted(p.name for p in folder.iterdir() if gone in p.name) == tagged

    status, err = commands("kt-planaid", here, "--post_destroy", "--vpc", gone)
    assert status == 0, err
    # The bucket keeps every version: the VPC's files are taken out of the
    # listing, not lost.
    assert not [k for k in stored_keys() if gone in k]
    versions = store_client().list_object_versions(Bucket=BUCKET, Prefix=stem + gone)
    assert sorted(v["Key"] for v in versions["Versions"]) == [stem + gone + ".auto.tfvars", stem + gone + ".tf"]

    # Another workstation: the folder comes back without the rolled-back VPC.
    there = discovery_input(tmp_path / "there.yaml", tmp_path / "there", [kept, gone])
    status, err = commands("kt-planaid", there, "--s3download")
    assert status == 0, err
    fetched = sorted(p.name for p in (tmp_path / "there" / "123456789012").iterdir())
    assert [n for n in fetched if gone in n] == []
    assert {"aws-us-east-1-%s.tf" % kept, "aws-us-east-1-%s.auto.tfvars" % kept} <= set(fetched)


@pytest.mark.parametrize("command, options, place", [
    ("kt-discovery", [], "S3 store"),
    ("kt-planaid", ["--s3download"], "account 123456789012"),
])
def test_a_refused_bucket_name_is_one_line_with_its_value(commands, tmp_path, command, options, place):
    path = discovery_input(tmp_path / "in.yaml", tmp_path / "out", [])
    path.write_text(path.read_text().replace("name: " + BUCKET, "name: kt store"))
    status, err = commands(command, path, *options)
    assert status == 1, err
    errors = [line for line in err.splitlines() if "**Error**" in line]
    assert len(errors) == 1 and "Traceback" not in err, err
    assert errors[0].startswith("**Error** %s: Parameter validation failed: Invalid bucket name \"kt store\": "
                                "Bucket name must match the regex" % place), errors[0]
    assert errors[0].endswith(" - the run stopped early")


# ------------------------------------------------------------ every file form, the download whole and staged


def files(folder):
    """Every file below `folder`, by its path within it: its bytes."""
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def make_vpcs(*cidrs):
    ec2 = boto3.client("ec2", region_name="us-east-1")
    return [ec2.create_vpc(CidrBlock=c)["Vpc"]["VpcId"] for c in cidrs]


TF_CLOUD = {"organization": "o", "workspace_name": "w"}

# The file forms the discovery writes, by how it runs: (its options, the
# input's terraform.tf_cloud, a VPC's files by their ending after
# "aws-<region>-<vpc-id>", the account's variables file).
FORMS = {
    "plain": ([], None, [".tf", ".auto.tfvars"], "terraform.tfvars"),
    "--tfvars_json": (["--tfvars_json"], None, [".tf", ".auto.tfvars.json"], "terraform.tfvars"),
    "tf_cloud": ([], TF_CLOUD, [".tf", ".auto.tfvars"], "terraform.auto.tfvars"),
    "--tfvars_json and tf_cloud": (["--tfvars_json"], TF_CLOUD, [".tf", ".auto.tfvars.json"], "terraform.auto.tfvars"),
}


@pytest.mark.parametrize("options, tf_cloud, endings, tfvars", FORMS.values(), ids=list(FORMS))
def test_each_file_form_through_each_planaid_action(commands, tmp_path, options, tf_cloud, endings, tfvars):
    kept, gone = make_vpcs("10.1.0.0/16", "10.2.0.0/16")
    here = discovery_input(tmp_path / "in.yaml", tmp_path / "out", [kept, gone], tf_cloud=tf_cloud)
    status, err = commands("kt-discovery", here, "--s3backup", *options)
    assert status == 0, err
    folder = tmp_path / "out" / "123456789012"
    written = files(folder)
    stem = "aws-us-east-1-" + gone
    assert sorted(n for n in written if n.startswith(stem)) == sorted(stem + e for e in endings)
    assert tfvars in written
    mine = lambda name: name.startswith(stem + ".")  # noqa: E731

    # Each action, and the folder it leaves: every file of the VPC tagged,
    # back, or gone; the account's files as they were.
    tagged = {(n + ".destroy" if mine(n) else n): b for n, b in written.items()}
    removed = {n: b for n, b in written.items() if not mine(n)}
    for action, after in [("--pre_destroy", tagged), ("--restore", written), ("--pre_destroy", tagged),
                          ("--post_destroy", removed)]:
        status, err = commands("kt-planaid", here, action, "--vpc", gone)
        assert status == 0, action + "\n" + err
        assert files(folder) == after, action
    assert [k for k in stored_keys() if gone in k] == []

    # Another workstation: the download gives the folder as it is here, the
    # VPC rolled back in none of its forms.
    there = discovery_input(tmp_path / "there.yaml", tmp_path / "there", [kept, gone], tf_cloud=tf_cloud)
    status, err = commands("kt-planaid", there, "--s3download")
    assert status == 0, err
    assert files(tmp_path / "there" / "123456789012") == removed


# Two backups of one account folder, the second in other forms: (the options
# and tf_cloud of each).
SWITCHES = {
    "--tfvars_json, then plain": ((["--tfvars_json"], None), ([], None)),
    "tf_cloud, then plain": (([], TF_CLOUD), ([], None)),
    "plain, then --tfvars_json and tf_cloud": (([], None), (["--tfvars_json"], TF_CLOUD)),
}


@pytest.mark.parametrize("first, second", SWITCHES.values(), ids=list(SWITCHES))
def test_the_download_gives_exactly_the_last_backup(commands, tmp_path, first, second):
    vpcs = make_vpcs("10.1.0.0/16")
    folder = tmp_path / "out" / "123456789012"
    for options, tf_cloud in (first, second):
        path = discovery_input(tmp_path / "in.yaml", tmp_path / "out", vpcs, tf_cloud=tf_cloud)
        status, err = commands("kt-discovery", path, "--s3backup", *options)
        assert status == 0, err
    last = files(folder)
    there = discovery_input(tmp_path / "there.yaml", tmp_path / "there", vpcs)
    status, err = commands("kt-planaid", there, "--s3download")
    assert status == 0, err
    assert files(tmp_path / "there" / "123456789012") == last


def stop_at(m, operation, n, stop):
    """Makes the n-th call of `operation` (from 1) raise what `stop` makes,
    before any other double sees it."""
    real = botocore.client.BaseClient._make_api_call
    seen = []

    def call(client, name, params):
        if name == operation:
            seen.append(name)
            if len(seen) == n:
                error = stop(name)
                if not isinstance(error, KeyboardInterrupt):
                    raise error
                press_ctrl_c(name)
        return real(client, name, params)

    m.setattr(botocore.client.BaseClient, "_make_api_call", call)
    return seen


STOPS = {
    "refused": (lambda name: botocore.exceptions.ClientError(
        {"Error": {"Code": "AccessDenied", "Message": "Access Denied"},
         "ResponseMetadata": {"HTTPStatusCode": 403}}, name), 1),
    "interrupted": (lambda name: KeyboardInterrupt(), 130),
}


@pytest.mark.parametrize("stop, code", STOPS.values(), ids=list(STOPS))
def test_a_backup_stopped_part_way_leaves_the_last_backup_to_download(commands, tmp_path, monkeypatch, stop, code):
    vpcs = make_vpcs("10.1.0.0/16", "10.2.0.0/16")
    path = discovery_input(tmp_path / "in.yaml", tmp_path / "out", vpcs)
    status, err = commands("kt-discovery", path, "--s3backup")
    assert status == 0, err
    good = files(tmp_path / "out" / "123456789012")

    # The next backup, in other forms, stops after its third file.
    path = discovery_input(tmp_path / "in.yaml", tmp_path / "out", vpcs, tf_cloud=TF_CLOUD)
    with monkeypatch.context() as m, ctrl_c_lands():
        stop_at(m, "PutObject", 4, stop)
        status, err = commands("kt-discovery", path, "--s3backup", "--tfvars_json")
    assert late_ctrl_c() == []
    assert status == code, err
    there = discovery_input(tmp_path / "there.yaml", tmp_path / "there", vpcs)
    status, err = commands("kt-planaid", there, "--s3download")
    assert status == 0, err
    assert files(tmp_path / "there" / "123456789012") == good


def test_a_store_written_before_the_backup_list_downloads_whole(commands, tmp_path):
    # Objects put one by one, as earlier versions stored a folder: every one
    # is fetched, the run logs left out.
    s3 = store_client()
    s3.create_bucket(Bucket=BUCKET)
    s3.put_bucket_versioning(Bucket=BUCKET, VersioningConfiguration={"Status": "Enabled"})
    stored = {"main.tf": b"main", "aws-us-east-1-vpc-1.auto.tfvars.json": b"{}", "tmp/discovery.json": b"{}",
              "tmp/discovery-kt.log": b"log"}
    for rel, body in stored.items():
        s3.put_object(Bucket=BUCKET, Key="kt/123456789012/" + rel, Body=body)
    there = discovery_input(tmp_path / "there.yaml", tmp_path / "there", [])
    status, err = commands("kt-planaid", there, "--s3download")
    assert status == 0, err
    del stored["tmp/discovery-kt.log"]
    assert files(tmp_path / "there" / "123456789012") == stored


@pytest.mark.parametrize("stop, code", STOPS.values(), ids=list(STOPS))
def test_a_download_stopped_at_any_fetch_leaves_the_folder_as_it_was(commands, tmp_path, monkeypatch, api_calls,
                                                                     stop, code):
    vpcs = make_vpcs("10.1.0.0/16", "10.2.0.0/16")
    path = discovery_input(tmp_path / "in.yaml", tmp_path / "out", vpcs)
    status, err = commands("kt-discovery", path, "--s3backup")
    assert status == 0, err
    folder = tmp_path / "out" / "123456789012"
    stored = files(folder)
    # The folder changes after the backup: every file the discovery writes
    # differs from its stored copy.
    path = discovery_input(tmp_path / "in.yaml", tmp_path / "out", vpcs, tf_cloud=TF_CLOUD)
    status, err = commands("kt-discovery", path, "--tfvars_json")
    assert status == 0, err
    (folder / "variables.tf").write_text("edited by hand\n")
    before = files(folder)

    # A dry run fetches and writes nothing.
    api_calls.clear()
    status, err = commands("kt-planaid", path, "--s3download", "--dry_run")
    assert status == 0, err
    assert files(folder) == before and changing(api_calls) == []

    # Stopped at each fetch in turn, until one run gets past them all.
    n = 0
    while True:
        n += 1
        with monkeypatch.context() as m, ctrl_c_lands():
            seen = stop_at(m, "GetObject", n, stop)
            status, err = commands("kt-planaid", path, "--s3download")
        assert late_ctrl_c() == []
        if len(seen) < n:
            break
        assert status == code, "fetch %d\n%s" % (n, err)
        assert err.splitlines()[-1].endswith(" - the run stopped early"), err
        assert files(folder) == before, "fetch %d" % n
        assert [p.name for p in folder.iterdir() if p.name.startswith(".")] == []
    assert n > len(stored)  # each stored file was fetched, and stopped once

    # The run that got through gives the stored folder; each local file it
    # changed is kept beside it under a name Terraform does not read.
    assert status == 0, err
    now = files(folder)
    assert {n: b for n, b in now.items() if n in stored} == stored
    assert {n: b for n, b in now.items() if n.endswith(".before-download")} == {
        n + ".before-download": b for n, b in before.items() if n in stored and stored[n] != b}
    assert {n: b for n, b in now.items() if n not in stored and not n.endswith(".before-download")} == {
        n: b for n, b in before.items() if n not in stored}


def lose_a_file(s3, acct):
    # Every version of variables.tf deleted, another content put there.
    key = "kt/%s/variables.tf" % acct
    for version in s3.list_object_versions(Bucket=BUCKET, Prefix=key)["Versions"]:
        s3.delete_object(Bucket=BUCKET, Key=key, VersionId=version["VersionId"])
    s3.put_object(Bucket=BUCKET, Key=key, Body=b"another\n")
    return "  **Error** S3 holds %s in no version with the content the last backup stored: nothing is downloaded" % key


def break_the_list(s3, acct):
    key = "kt/%s/.kt-backup.json" % acct
    s3.put_object(Bucket=BUCKET, Key=key, Body=b'{"files": ["main.tf"]}')
    return ("  **Error** S3 object %s in %s is not a backup list kt reads (a map \"files\" of paths to digests): "
            "nothing is downloaded" % (key, BUCKET))


@pytest.mark.parametrize("harm", [lose_a_file, break_the_list])
def test_a_backup_the_store_no_longer_holds_whole_is_named_and_nothing_is_fetched(commands, tmp_path, harm):
    vpcs = make_vpcs("10.1.0.0/16")
    path = discovery_input(tmp_path / "in.yaml", tmp_path / "out", vpcs)
    status, err = commands("kt-discovery", path, "--s3backup")
    assert status == 0, err
    line = harm(store_client(), "123456789012")
    there = discovery_input(tmp_path / "there.yaml", tmp_path / "there", vpcs)
    status, err = commands("kt-planaid", there, "--s3download")
    assert status == 40, err
    assert line in err
    assert not (tmp_path / "there" / "123456789012").exists()
