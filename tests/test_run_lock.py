"""One changing run at a time per output folder: the discovery and
kt-planaid's changing actions meet the lock file of a run that still holds it
(they name it and stop, nothing changed) and the file of a run that is gone
(they name it and take it over). Each run is the command's main, in process,
against moto."""
import fcntl
import json
import sys

import boto3
import pytest
import yaml
from moto import mock_aws

import kt._discovery as discovery
import kt._planaid as planaid
import kt.aws
from conftest import _reset_runmark, moto_env

REGION = "us-east-1"
ACCOUNT = "123456789012"
HOLDER = {"command": "kt-discovery", "pid": 4242, "host": "ops-1", "start": "2026-12-18T08:00:00Z"}
NAMED = "kt-discovery (process 4242 on ops-1, started 2026-12-18T08:00:00Z)"


@pytest.fixture
def aws(monkeypatch):
    moto_env(monkeypatch, REGION)
    with mock_aws():
        yield boto3.client("ec2", region_name=REGION)


@pytest.fixture
def command(monkeypatch, capsys):
    """Runs kt-discovery or kt-planaid as a new process would: (status, stderr)."""
    # A dry run sets the store's flag on the class, which outlives the run in
    # this process: put it back after the test.
    monkeypatch.setattr(kt.aws.Aws, "DryRun", kt.aws.Aws.DryRun)

    def run(name, *argv):
        _reset_runmark()
        monkeypatch.setattr(sys, "argv", [name] + [str(a) for a in argv])
        with pytest.raises(SystemExit) as stop:
            (discovery if name == "kt-discovery" else planaid).main()
        return stop.value.code, capsys.readouterr().err

    return run


def write_input(tmp_path, vpc, size="t3.small"):
    data = {
        "terraform": {"terraform_output": str(tmp_path / "out"), "quorvel_provider": "2.23.0"},
        "quorvel": {k: "x" for k in ("controller_ip", "controller_account", "ctrl_role_app", "ctrl_role_ec2",
                                     "gateway_role_app", "gateway_role_ec2")},
        "s3": {"name": "kt-store", "account": ACCOUNT, "region": REGION, "role_name": "kt"},
        "account_info": [{"account_id": ACCOUNT, "role_name": "kt", "spoke_gw_size": size, "add_vpc_cidr": True,
                          "regions": [{"region": REGION, "vpcs": [{"vpc_id": vpc, "qvl_cidr": "100.64.0.0/26"}]}]}],
    }
    path = tmp_path / "in.yaml"
    path.write_text(yaml.safe_dump(data))
    return path


@pytest.fixture
def landscape(aws, tmp_path, command):
    """A VPC discovered and backed up to the store: (input, account folder, VPC id)."""
    vpc = aws.create_vpc(CidrBlock="10.1.0.0/16")["Vpc"]["VpcId"]
    aws.create_tags(Resources=[vpc], Tags=[{"Key": "Name", "Value": "web"}])
    aws.create_route_table(VpcId=vpc)
    path = write_input(tmp_path, vpc)
    status, err = command("kt-discovery", path, "--s3backup")
    assert status == 0, err
    return path, tmp_path / "out" / ACCOUNT, vpc


def output_and_store(tmp_path):
    """Every file of the output folder but the logs, with its bytes, and the
    store's keys with their contents."""
    out = tmp_path / "out"
    files = {str(p.relative_to(out)): p.read_bytes() for p in sorted(out.rglob("*"))
             if p.is_file() and p.relative_to(out).parts[0] != "log"}
    s3 = boto3.client("s3", region_name=REGION)
    store = {o["Key"]: s3.get_object(Bucket="kt-store", Key=o["Key"])["Body"].read()
             for o in s3.list_objects_v2(Bucket="kt-store").get("Contents", [])}
    return files, store


def tagged(folder):
    """The VPC files as kt-planaid --pre_destroy leaves them."""
    for path in list(folder.glob("aws-*.tf")) + list(folder.glob("aws-*.auto.tfvars")):
        path.rename(path.with_name(path.name + ".destroy"))


def gone(folder):
    (folder / "variables.tf").unlink()


# name: the command and its options, how the folder is made ready for it to change something
CHANGING = {
    "kt-discovery": (["kt-discovery", "--s3backup"], None),
    "--pre_destroy": (["kt-planaid", "--pre_destroy"], None),
    "--restore": (["kt-planaid", "--restore"], tagged),
    "--post_destroy": (["kt-planaid", "--post_destroy"], tagged),
    "--s3download": (["kt-planaid", "--s3download"], gone),
}


def hold(lock, record=HOLDER):
    """The lock file as a live run holds it: an exclusive flock on it, its
    record written."""
    held = open(lock, "a+")
    fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
    held.write(json.dumps(record))
    held.flush()
    return held


@pytest.mark.parametrize("argv, ready", CHANGING.values(), ids=list(CHANGING))
def test_a_run_meeting_a_live_run_names_it_and_changes_nothing(landscape, tmp_path, command, argv, ready):
    path, folder, vpc = landscape
    if ready:
        ready(folder)
    # The discovery's input changed: it would write every VPC file again.
    write_input(tmp_path, vpc, size="t3.large")
    lock = tmp_path / "out" / ".kt-run.lock"
    before = output_and_store(tmp_path)
    held = hold(lock)
    try:
        status, err = command(argv[0], path, *argv[1:])
        assert status == 1, err
        assert ("**Error** %s is held by %s: one changing run at a time; wait for it to end, then run this command "
                "again\n" % (lock, NAMED)) in err
        assert "Traceback" not in err
        lock_text = lock.read_text()
        now = output_and_store(tmp_path)
        del now[0][".kt-run.lock"]  # the holder's, checked below
        assert now == before
        assert json.loads(lock_text) == HOLDER  # the holder's file stays as it wrote it
    finally:
        held.close()

    # Once the first run has ended, the same command does its work and lets go.
    lock.unlink()
    status, err = command(argv[0], path, *argv[1:])
    assert status == 0, err
    assert output_and_store(tmp_path) != before
    assert not lock.exists()


@pytest.mark.parametrize("argv, ready", [CHANGING["kt-discovery"], CHANGING["--post_destroy"]],
                         ids=["kt-discovery", "--post_destroy"])
def test_the_lock_of_a_run_that_is_gone_is_named_and_taken_over(landscape, tmp_path, command, argv, ready):
    path, folder, _ = landscape
    if ready:
        ready(folder)
    lock = tmp_path / "out" / ".kt-run.lock"
    lock.write_text(json.dumps(HOLDER))  # a killed run leaves its file, not its flock
    status, err = command(argv[0], path, *argv[1:])
    assert status == 0, err
    assert "  **Alert** %s was left by %s, a run that is gone: taken over\n" % (lock, NAMED) in err
    assert not lock.exists()


@pytest.mark.parametrize("argv", [["kt-discovery", "--discovery_only"], ["kt-planaid", "--pre_destroy", "--dry_run"],
                                  ["kt-planaid", "--s3download", "--dry_run"]],
                         ids=["--discovery_only", "--pre_destroy --dry_run", "--s3download --dry_run"])
def test_a_run_that_changes_nothing_takes_no_lock(landscape, tmp_path, command, argv):
    path, folder, _ = landscape
    lock = tmp_path / "out" / ".kt-run.lock"
    before = output_and_store(tmp_path)
    held = hold(lock)
    try:
        status, err = command(argv[0], path, *argv[1:])
        assert status == 0, err
        assert "is held by" not in err
    finally:
        held.close()
    lock.unlink()
    assert output_and_store(tmp_path) == before
