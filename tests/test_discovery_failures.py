"""The discovery command as an operator meets it when something outside kt
goes wrong, and on input it must refuse or report: each run is its own
process against a moto server on 127.0.0.1 (or against no server at all)."""
import os
import re
import signal
import socket
import subprocess
import sys
import time

import boto3
import pytest
import yaml

pytest.importorskip("moto.server")
from fakes.awsserver import moto_server  # noqa: E402

ACCOUNT = "123456789012"
ROLE = "arn:aws:iam::%s:role/kt" % ACCOUNT
STOPPED = " - the run stopped early"


@pytest.fixture(scope="module")
def server():
    """A moto server holding two VPCs in us-east-1 (the second with an
    internet gateway); yields (url, first VPC id, second VPC id)."""
    with moto_server() as url:
        ec2 = boto3.client("ec2", endpoint_url=url, region_name="us-east-1", aws_access_key_id="testing",
                           aws_secret_access_key="testing")
        vpc = ec2.create_vpc(CidrBlock="10.1.0.0/16")["Vpc"]["VpcId"]
        other = ec2.create_vpc(CidrBlock="10.2.0.0/16")["Vpc"]["VpcId"]
        igw = ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
        ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=other)
        yield url, vpc, other


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def input_data(out, vpc, regions=("us-east-1",)):
    return {
        "terraform": {"terraform_output": out, "quorvel_provider": "2.23.0"},
        "quorvel": {k: "x" for k in ("controller_ip", "controller_account", "ctrl_role_app", "ctrl_role_ec2",
                                     "gateway_role_app", "gateway_role_ec2")},
        "account_info": [{
            "account_id": ACCOUNT, "role_name": "kt", "spoke_gw_size": "t3.small",
            "regions": [{"region": r, "vpcs": [{"vpc_id": vpc, "qvl_cidr": "100.64.0.0/26"}]} for r in regions],
        }],
    }


# Runs argv[1:] in place of itself with SIGINT back at its default.
DEFAULT_SIGINT = ("import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                  "os.execv(sys.argv[1], sys.argv[1:])")


def run(work, url, data=None, text=None, options=(), env_changes=None, wait=True, command="kt.discovery"):
    """Runs `python -m <command> in.yaml` in `work`; returns the finished
    process (or the running one when not `wait`)."""
    work.mkdir(exist_ok=True)
    (work / "in.yaml").write_text(text if text is not None else yaml.safe_dump(data))
    env = dict(os.environ)
    env.update(AWS_ENDPOINT_URL=url, AWS_ACCESS_KEY_ID="testing", AWS_SECRET_ACCESS_KEY="testing",
               AWS_DEFAULT_REGION="us-east-1", AWS_CONFIG_FILE=os.devnull, AWS_SHARED_CREDENTIALS_FILE=os.devnull,
               AWS_EC2_METADATA_DISABLED="true", AWS_MAX_ATTEMPTS="1", AWS_RETRY_MODE="standard")
    for name in ("AWS_PROFILE", "AWS_SESSION_TOKEN"):
        env.pop(name, None)
    env.update(env_changes or {})
    for name in [k for k, v in env.items() if v is None]:
        del env[name]
    argv = [sys.executable, "-m", command, "in.yaml"] + list(options)
    if not wait:
        # A process started in the background (as by some CI runners) ignores
        # SIGINT, and its children inherit that: the command is started with
        # the default handler, so a test of Ctrl-C checks the command, not how
        # pytest was started.
        argv = [sys.executable, "-c", DEFAULT_SIGINT] + argv
        return subprocess.Popen(argv, cwd=str(work), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
    return subprocess.run(argv, cwd=str(work), env=env, capture_output=True, text=True, timeout=120)


def stopped_line(text):
    lines = [line for line in text.splitlines() if line.endswith(STOPPED)]
    assert len(lines) == 1, text
    return lines[0]


def no_credentials(tmp_path, url):
    return {"AWS_ACCESS_KEY_ID": None, "AWS_SECRET_ACCESS_KEY": None}, None


def unknown_profile(tmp_path, url):
    return {"AWS_PROFILE": "no-such-profile"}, None


def unreachable(tmp_path, url):
    return {"AWS_ENDPOINT_URL": "http://127.0.0.1:%d" % free_port()}, None


def unwritable_folder(tmp_path, url):
    (tmp_path / "work" / "out").mkdir(parents=True)
    (tmp_path / "work" / "out" / ACCOUNT).write_text("a file where the account folder goes\n")
    return {}, None


def unknown_region(tmp_path, url):
    return {}, ("us-east-1", "xx-nowhere-1")


# name: (set-up, the stopped line's expected beginning, its expected cause)
FAILURES = {
    "no credentials": (no_credentials, "**Error** account %s, role %s: " % (ACCOUNT, ROLE),
                       "no AWS credentials found"),
    "unknown AWS_PROFILE": (unknown_profile, "**Error** account %s, role %s: " % (ACCOUNT, ROLE),
                            "no-such-profile"),
    "endpoint unreachable": (unreachable, "**Error** account %s, role %s: " % (ACCOUNT, ROLE),
                             "Could not connect to the endpoint URL"),
    "account folder not writable": (unwritable_folder, "**Error** account %s: cannot write " % ACCOUNT,
                                    "out/" + ACCOUNT),
    "region that does not exist": (unknown_region, "**Error** account %s region xx-nowhere-1: " % ACCOUNT, ""),
}


@pytest.mark.parametrize("setup, head, cause", FAILURES.values(), ids=list(FAILURES))
def test_failure_outside_kt_is_one_line_and_status_1(server, tmp_path, setup, head, cause):
    url, vpc, _ = server
    env, regions = setup(tmp_path, url)
    work = tmp_path / "work"
    data = input_data("out", vpc, regions or ("us-east-1",))
    if regions:
        # Given gateway names: the run reads no Name tag before its first
        # region, so the second region is met after the first is processed.
        for region in data["account_info"][0]["regions"]:
            region["vpcs"][0]["spoke_gw_name"] = "gw-" + region["region"]
    done = run(work, url, data, env_changes=env)

    assert done.returncode == 1, done.stderr
    assert "Traceback" not in done.stderr + done.stdout
    line = stopped_line(done.stderr)
    assert line.startswith(head) and cause in line, line
    log = (work / "out" / "log" / "kt.log").read_text()
    assert stopped_line(log).endswith(line)
    if regions:
        # The first region was processed, but the account is not complete:
        # nothing of it is put into the account folder.
        folder = work / "out" / ACCOUNT
        assert [p for p in folder.rglob("*") if p.is_file()] == []
        assert "- Process us-east-1/" + vpc in log


@pytest.mark.parametrize("command, options", [("kt.discovery", []), ("kt.planaid", ["--s3download"])])
def test_ctrl_c_is_one_line_and_status_130(tmp_path, command, options):
    # A server that accepts and never answers: the run waits on its first call.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        url = "http://127.0.0.1:%d" % silent.getsockname()[1]
        work = tmp_path / "work"
        data = input_data("out", "vpc-1")
        if command == "kt.planaid":  # it downloads from the store
            data["s3"] = {"name": "b", "account": "111122223333", "region": "us-east-1", "role_name": "r"}
        proc = run(work, url, data, options=options, wait=False, command=command)
        log = work / "out" / "log" / "kt.log"
        deadline = time.time() + 60
        while not (log.exists() and command in log.read_text()) and time.time() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    assert proc.returncode == 130, err
    assert "Traceback" not in out + err
    assert stopped_line(err) == "**Error** interrupted" + STOPPED
    assert stopped_line(log.read_text()).endswith("**Error** interrupted" + STOPPED)


# ------------------------------------------------------------ the input


def refused(done):
    """The one printed line of a refused input."""
    assert done.returncode == 1, done.stderr
    assert "Traceback" not in done.stdout + done.stderr
    lines = done.stdout.strip().splitlines()
    assert len(lines) == 1, done.stdout
    return lines[0]


@pytest.mark.parametrize("where, value, says", [
    # YAML reads these as numbers, which changes them: 2.2, an octal number.
    ("terraform:\n  quorvel_provider", "2.20", "terraform.quorvel_provider as text: quote it"),
    ("s3:\n  account", "012345670123", "s3.account as text: quote it"),
    # An output folder at the file-system root.
    ("terraform:\n  terraform_output", "''", "needs a folder at terraform.terraform_output, not an empty value"),
    ("terraform:\n  terraform_output", "", "needs a folder at terraform.terraform_output, not an empty value"),
    ("terraform:\n  terraform_output", "/", "other than the file-system root"),
    ("terraform:\n  terraform_output", "/tmp/..", "other than the file-system root"),
])
def test_input_that_would_change_a_value_or_write_at_the_root(server, tmp_path, where, value, says):
    url, vpc, _ = server
    data = input_data("out", vpc)
    data["s3"] = {"name": "b", "account": "111122223333", "region": "us-east-1", "role_name": "r"}
    text = yaml.safe_dump(data)
    section, key = where.split(":\n  ")
    # Put the raw value in place of the key's line, as an operator would write it.
    text = re.sub(r"(?m)^(%s:\n(?:  .*\n)*?)  %s: .*$" % (section, key), r"\g<1>  %s: %s" % (key, value), text)
    if key not in text:
        text = text.replace(section + ":\n", "%s:\n  %s: %s\n" % (section, key, value), 1)
    done = run(tmp_path / "work", url, text=text)
    line = refused(done)
    assert line.startswith("**Error** YAML File in.yaml ") and says in line, line
    assert not (tmp_path / "work" / "out").exists()


def test_long_value_is_cut_in_the_error_line(server, tmp_path):
    url, vpc, _ = server
    data = input_data("out", vpc)
    data["account_info"][0]["account_id"] = "1" * 4_000_000
    line = refused(run(tmp_path / "work", url, data))
    assert "account_info[0].account_id" in line and len(line) < 300


def test_unknown_keys_are_warned_with_the_key_meant(server, tmp_path):
    url, vpc, _ = server
    data = input_data("out", vpc)
    data["alert"] = {"check_gateway_existance": True}
    data["account_info"][0]["spoke_gw_sise"] = "t3.small"
    data["account_info"][0]["regions"][0]["vpcs"][0]["qvl_cdir"] = "100.64.0.0/26"
    data["account_info"][0]["regions"][0]["vpcs"].append("vpc-given-by-id")
    data["frobnicate"] = 1
    data["quorvel"]["tf_controller_access"] = {"mode": "SSM", "any_key": 1}  # a free map: not checked
    done = run(tmp_path / "work", url, data, options=["--discovery_only"])
    log = (tmp_path / "work" / "out" / "log" / "kt.log").read_text()
    warned = [line for line in log.splitlines() if "unknown key" in line]
    assert sorted(w[w.index("**Warning**"):] for w in warned) == sorted([
        "**Warning** unknown key alert.check_gateway_existance is not read, did you mean check_gateway_existence?",
        "**Warning** unknown key account_info[0].spoke_gw_sise is not read, did you mean spoke_gw_size?",
        "**Warning** unknown key account_info[0].regions[0].vpcs[0].qvl_cdir is not read, did you mean qvl_cidr?",
        "**Warning** unknown key frobnicate is not read",
    ])
    # The settings meant are not applied: the run stops before any account.
    assert done.returncode == 1, done.stderr
    assert done.stderr.rstrip().endswith("nothing was changed")
    assert "Account ID" not in done.stderr


def test_tfvars_json_with_import_warns_once_per_account(server, tmp_path):
    url, vpc, other = server
    data = input_data("out", vpc)
    account = data["account_info"][0]
    account["import_resources"] = True
    account["add_vpc_cidr"] = True
    account["regions"][0]["vpcs"].append({"vpc_id": other, "qvl_cidr": "100.64.0.64/26"})
    done = run(tmp_path / "work", url, data, options=["--tfvars_json"])
    assert done.returncode == 0, done.stderr
    log = (tmp_path / "work" / "out" / "log" / "kt.log").read_text()
    assert log.count("--tfvars_json writes no import scripts") == 1
    assert "internet gateways and subnets of account %s" % ACCOUNT in log
    folder = tmp_path / "work" / "out" / ACCOUNT
    assert not (folder / "terraform-import-subnets.sh").exists()
    # The internet gateway keeps its import form.
    assert "aws_internet_gateway.igw-%s.id" % other in (folder / ("aws-us-east-1-%s.tf" % other)).read_text()


@pytest.mark.parametrize("command", ["kt.discovery", "kt.planaid"])
def test_log_file_that_cannot_be_opened_is_one_line(server, tmp_path, command):
    url, vpc, _ = server
    work = tmp_path / "work"
    (work / "out" / "log" / "kt.log").mkdir(parents=True)
    (work / "out" / ACCOUNT).mkdir()  # kt-planaid's actions need the account folder
    work.joinpath("in.yaml").write_text(yaml.safe_dump(input_data("out", vpc)))
    options = ["--restore", "--dry_run"] if command == "kt.planaid" else []
    done = subprocess.run([sys.executable, "-m", command, "in.yaml"] + options, cwd=str(work), capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 1, done.stderr
    assert "Traceback" not in done.stdout + done.stderr
    assert done.stdout.strip() == "Cannot write the log file %s: Is a directory" % (work / "out" / "log" / "kt.log")


@pytest.mark.parametrize("setup, cause", [(no_credentials, "no AWS credentials found"),
                                          (unreachable, "Could not connect to the endpoint URL")],
                         ids=["no credentials", "endpoint unreachable"])
def test_download_failure_outside_kt_is_one_line_and_status_1(server, tmp_path, setup, cause):
    url, vpc, _ = server
    env, _ = setup(tmp_path, url)
    data = input_data("out", vpc)
    data["s3"] = {"name": "b", "account": "111122223333", "region": "us-east-1", "role_name": "r"}
    work = tmp_path / "work"
    done = run(work, url, data, options=["--s3download"], env_changes=env, command="kt.planaid")
    assert done.returncode == 1, done.stderr
    assert "Traceback" not in done.stderr + done.stdout
    line = stopped_line(done.stderr)
    assert line.startswith("**Error** account %s: " % ACCOUNT) and cause in line, line
    assert stopped_line((work / "out" / "log" / "kt.log").read_text()).endswith(line)


@pytest.mark.parametrize("options", [[], ["--discovery_only"]], ids=["full", "discovery only"])
def test_long_values_are_cut_in_the_logged_error_lines(server, tmp_path, options):
    url, vpc, _ = server
    long = "9" * 100_000
    data = input_data("out", vpc)
    data["alert"] = {"expect_vpc_prefixes": long, "expect_dest_cidrs": [long]}
    data["config"] = {"allow_vpc_cidrs": [long]}
    data["quorvel"]["tf_controller_access"] = {"local_port": long}
    account = data["account_info"][0]
    account["filter_cidrs"] = [long]
    account["regions"][0]["vpcs"][0].update(qvl_cidr=long, spoke_gw_name=long)
    done = run(tmp_path / "work", url, data, options=options)
    assert done.returncode == 40, done.stderr
    log = (tmp_path / "work" / "out" / "log" / "kt.log").read_text()
    errors = [line for line in log.splitlines() if "**Error**" in line]
    assert len(errors) >= 4, log
    assert max(len(line) for line in log.splitlines()) < 400
    assert max(len(line) for line in done.stderr.splitlines()) < 400

    # Values of another shape than their keys take are named as cut too.
    data["quorvel"]["tf_controller_access"] = long
    account["regions"][0]["vpcs"][0]["spoke_gw_name"] = [long]
    done = run(tmp_path / "again", url, data, options=options)
    assert done.returncode == 1, done.stderr
    assert done.stderr.count(" takes a ") == 2
    assert max(len(line) for line in done.stderr.splitlines()) < 400


def test_refused_upload_is_one_line_and_status_1(server, tmp_path):
    # The store's role may not put objects: every PutObject is refused.
    url, vpc, _ = server
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    (hooks / "sitecustomize.py").write_text(
        "import botocore.client\n"
        "from botocore.exceptions import ClientError\n"
        "call = botocore.client.BaseClient._make_api_call\n"
        "def refuse(self, name, params):\n"
        "    if name == 'PutObject':\n"
        "        raise ClientError({'Error': {'Code': 'AccessDenied', 'Message': 'Access Denied'}}, name)\n"
        "    return call(self, name, params)\n"
        "botocore.client.BaseClient._make_api_call = refuse\n")
    data = input_data("out", vpc)
    data["s3"] = {"name": "refusing-store", "account": "111122223333", "region": "us-east-1", "role_name": "r"}
    work = tmp_path / "work"
    done = run(work, url, data, options=["--s3backup"], env_changes={"PYTHONPATH": str(hooks)})
    assert done.returncode == 1, done.stderr
    assert "Traceback" not in done.stderr + done.stdout
    line = stopped_line(done.stderr)
    assert line.startswith("**Error** account %s: Failed to upload " % ACCOUNT) and "AccessDenied" in line, line
    assert stopped_line((work / "out" / "log" / "kt.log").read_text()).endswith(line)


@pytest.mark.parametrize("command, options", [("kt.discovery", ["--s3backup"]), ("kt.planaid", ["--s3download"])])
def test_the_region_comes_from_the_input(server, tmp_path, command, options):
    # No region in the process's settings: the input names the account's
    # regions and the store's.
    url, vpc, _ = server
    data = input_data("out", vpc)
    data["account_info"][0]["add_vpc_cidr"] = True
    bucket = "regional-store-" + command.replace(".", "-")
    data["s3"] = {"name": bucket, "account": "111122223333", "region": "eu-west-1", "role_name": "r"}
    if command == "kt.planaid":  # a store that holds the account's folder
        s3 = boto3.client("s3", endpoint_url=url, region_name="eu-west-1", aws_access_key_id="testing",
                          aws_secret_access_key="testing")
        s3.create_bucket(Bucket=bucket, CreateBucketConfiguration={"LocationConstraint": "eu-west-1"})
        s3.put_object(Bucket=bucket, Key="kt/%s/main.tf" % ACCOUNT, Body=b"")
    done = run(tmp_path / "work", url, data, options=options, command=command,
               env_changes={"AWS_DEFAULT_REGION": None, "AWS_REGION": None})
    assert done.returncode == 0, done.stderr
    assert "You must specify a region" not in done.stderr
