"""The quota, route deletion and endpoint route commands: in-process against
moto (route deletion, endpoint route) or a Stubber'd Service Quotas client
(moto has no EC2 quota data and lacks the request calls), and as their own
processes against a moto server on 127.0.0.1."""
import datetime
import logging
import os
import subprocess
import sys

import boto3
import botocore.client
import botocore.exceptions
import botocore.parsers
import pytest
from botocore.stub import Stubber
from moto import mock_aws

import kt._limits_admin
import kt._portal_hop
import kt._purge_hop
import kt.groundwork

pytest.importorskip("moto.server")
from fakes.awsserver import moto_server  # noqa: E402

ACCOUNT = "123456789012"
REGION = "us-east-1"
ROLE_ARN = "arn:aws:iam::%s:role/kt-admin" % ACCOUNT
QUOTA = {"ServiceCode": "ec2", "QuotaCode": "L-0263D0A3"}
BIN = os.path.dirname(sys.executable)


def aws_env(url=None):
    env = dict(
        AWS_ACCESS_KEY_ID="testing",
        AWS_SECRET_ACCESS_KEY="testing",
        AWS_DEFAULT_REGION=REGION,
        AWS_CONFIG_FILE=os.devnull,
        AWS_SHARED_CREDENTIALS_FILE=os.devnull,
        AWS_EC2_METADATA_DISABLED="true",
        AWS_MAX_ATTEMPTS="1",
    )
    if url:
        env["AWS_ENDPOINT_URL"] = url
    return env


@pytest.fixture
def moto_aws(monkeypatch):
    for name in ("AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_ENDPOINT_URL"):
        monkeypatch.delenv(name, raising=False)
    for name, value in aws_env().items():
        monkeypatch.setenv(name, value)
    with mock_aws():
        yield boto3.client("ec2", region_name=REGION)


def seed(ec2):
    """A VPC with two route tables that share destinations, an IPv6 route and
    a gateway endpoint. Returns (vpc id, [table ids], endpoint id)."""
    vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16", AmazonProvidedIpv6CidrBlock=True)["Vpc"]["VpcId"]
    igw = ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
    ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=vpc)
    tables = []
    for cidrs in (["0.0.0.0/0", "192.168.0.0/16"], ["192.168.0.0/16", "172.16.0.0/12"]):
        table = ec2.create_route_table(VpcId=vpc)["RouteTable"]["RouteTableId"]
        for cidr in cidrs:
            ec2.create_route(RouteTableId=table, DestinationCidrBlock=cidr, GatewayId=igw)
        tables.append(table)
    ec2.create_route(RouteTableId=tables[0], DestinationIpv6CidrBlock="::/0", GatewayId=igw)
    endpoint = ec2.create_vpc_endpoint(
        VpcId=vpc, ServiceName="com.amazonaws.%s.s3" % REGION, VpcEndpointType="Gateway"
    )["VpcEndpoint"]["VpcEndpointId"]
    return vpc, tables, endpoint


def destinations(ec2, table):
    routes = ec2.describe_route_tables(RouteTableIds=[table])["RouteTables"][0]["Routes"]
    return sorted(r.get("DestinationCidrBlock") or r.get("DestinationIpv6CidrBlock") for r in routes)


def run_main(monkeypatch, module, prog, *args):
    monkeypatch.setattr(sys, "argv", [prog] + list(args))
    module.main()


def log_text(name):
    return open(name).read() if os.path.exists(name) else ""


def messages(name):
    """The messages of a log file, without their time stamps."""
    return [line.split(" ", 2)[2] for line in log_text(name).splitlines()]


# ---------------------------------------------------------------- route deletion


@pytest.mark.parametrize("dry_run", [False, True])
def test_purge_deletes_matching_routes_in_every_table(moto_aws, monkeypatch, capsys, dry_run):
    vpc, tables, _ = seed(moto_aws)
    before = [destinations(moto_aws, t) for t in tables]
    cidrs = "192.168.0.0/16, 0.0.0.0/0,10.0.0.1/16,,::/0"
    run_main(monkeypatch, kt._purge_hop, "kt-purge-hop", *(["--dry_run"] if dry_run else []),
             ACCOUNT, "kt-admin", REGION, vpc, cidrs)

    out = capsys.readouterr()
    # Only exact IPv4 texts match: " 0.0.0.0/0", host bits, the empty entry
    # and ::/0 do not, and each is named.
    warned = [
        '  **Warning** " 0.0.0.0/0" matches no route: it holds a blank',
        '  **Warning** "10.0.0.1/16" matches no route: 10.0.0.1/16 has host bits set',
        '  **Warning** "" matches no route: an empty entry',
        '  **Warning** "::/0" matches no route: not an IPv4 network',
    ]
    assert (out.out, out.err) == ("Done\n", "".join(line + "\n" for line in warned))
    assert messages("kt.log") == ["Dry run: nothing is deleted; the lines below say what a run would delete"] * dry_run + [
        "Remove %s from all route tables in %s:" % (cidrs, vpc)] + warned + [
        "  delete 192.168.0.0/16 in %s" % tables[0],
        "  delete 192.168.0.0/16 in %s" % tables[1],
    ]
    after = [destinations(moto_aws, t) for t in tables]
    if dry_run:
        assert after == before
    else:
        assert after == [[d for d in dests if d != "192.168.0.0/16"] for dests in before]
        assert "::/0" in after[0] and "0.0.0.0/0" in after[0]


@pytest.mark.parametrize("dry_run", [False, True])
def test_purge_never_deletes_the_local_route(moto_aws, monkeypatch, capsys, dry_run):
    vpc, tables, _ = seed(moto_aws)
    every = [t["RouteTableId"] for t in moto_aws.describe_route_tables(
        Filters=[{"Name": "vpc-id", "Values": [vpc]}])["RouteTables"]]
    run_main(monkeypatch, kt._purge_hop, "kt-purge-hop", *(["--dry_run"] if dry_run else []),
             ACCOUNT, "kt-admin", REGION, vpc, "10.0.0.0/16,172.16.0.0/12")
    out = capsys.readouterr()
    warned = ["  **Warning** 10.0.0.0/16 in %s goes to local, the VPC's own route: not deleted" % t for t in every]
    assert out.out == "Done\n" and sorted(out.err.splitlines()) == sorted(warned)
    assert [m for m in messages("kt.log") if m.startswith("  delete")] == ["  delete 172.16.0.0/12 in %s" % tables[1]]
    for table in every:
        assert "10.0.0.0/16" in destinations(moto_aws, table)
    assert ("172.16.0.0/12" in destinations(moto_aws, tables[1])) == dry_run


def test_purge_without_match_logs_only_its_heading(moto_aws, monkeypatch, capsys):
    vpc, tables, _ = seed(moto_aws)
    run_main(monkeypatch, kt._purge_hop, "kt-purge-hop", ACCOUNT, "kt-admin", REGION, vpc, "1.2.3.0/24")
    assert capsys.readouterr().out == "Done\n"
    assert messages("kt.log") == ["Remove 1.2.3.0/24 from all route tables in %s:" % vpc]


@pytest.mark.parametrize("where", ["unknown-id", "malformed-id", "other-region"])
def test_purge_names_a_vpc_it_cannot_find(moto_aws, monkeypatch, capsys, where):
    vpc, tables, _ = seed(moto_aws)
    vpc_id, region = {"unknown-id": ("vpc-0123456789abcdef0", REGION), "malformed-id": ("vpc-1", REGION),
                      "other-region": (vpc, "us-west-2")}[where]
    with pytest.raises(SystemExit) as ended:
        run_main(monkeypatch, kt._purge_hop, "kt-purge-hop", ACCOUNT, "kt-admin", region, vpc_id, "0.0.0.0/0")
    assert ended.value.code == 1
    line = "**Error** VPC %s not found in %s" % (vpc_id, region)
    assert capsys.readouterr() == ("", line + "\n")
    assert messages("kt.log") == ["Remove 0.0.0.0/0 from all route tables in %s:" % vpc_id, line]
    assert "0.0.0.0/0" in destinations(moto_aws, tables[0])


# ---------------------------------------------------------------- endpoint route


def test_portal_adds_route_table_to_endpoint(moto_aws, monkeypatch, capsys):
    _, tables, endpoint = seed(moto_aws)
    run_main(monkeypatch, kt._portal_hop, "kt-portal-hop", REGION, ROLE_ARN, endpoint, tables[1])
    assert capsys.readouterr() == ("", "")
    assert messages("kt.log") == ["- Added %s to %s" % (endpoint, tables[1])]
    ids = moto_aws.describe_vpc_endpoints(VpcEndpointIds=[endpoint])["VpcEndpoints"][0]["RouteTableIds"]
    assert tables[1] in ids


def test_portal_refusal_alerts_and_fails(moto_aws, monkeypatch, capsys):
    _, tables, _ = seed(moto_aws)
    with pytest.raises(SystemExit) as ended:
        run_main(monkeypatch, kt._portal_hop, "kt-portal-hop", REGION, ROLE_ARN, "vpce-0123456789abcdef0", tables[0])
    assert ended.value.code == 1
    alert = "  **Alert** %s - vpce-0123456789abcdef0 --> Please add this entry manually" % tables[0]
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 2 and err[1] == alert, err
    assert err[0].startswith("**Error** region %s: adding route table %s to endpoint vpce-0123456789abcdef0 failed: "
                             % (REGION, tables[0])) and "InvalidVpcEndpointId.NotFound" in err[0]
    for name in ("kt.log", "kt.alert.log"):
        assert messages(name) == err


STS_REFUSAL = ("1 validation error detected: Value 'kt-admin-for-the-endpoints' at 'roleArn' failed to satisfy "
               "constraint: Member must have length greater than or equal to 20")


@pytest.mark.parametrize("role, sts_refuses, cause", [
    # botocore refuses it before any call.
    ("kt-admin", False, "Parameter validation failed: Invalid length for parameter RoleArn, value: 8, valid min "
                        "length: 20"),
    # Long enough for botocore: STS refuses it (moto takes any text, so its
    # refusal is injected for this row alone).
    ("kt-admin-for-the-endpoints", True,
     "An error occurred (ValidationError) when calling the AssumeRole operation: " + STS_REFUSAL),
])
def test_portal_given_a_role_name_names_it_as_the_role_arn_refused(moto_aws, monkeypatch, capsys, role, sts_refuses,
                                                                    cause):
    _, tables, endpoint = seed(moto_aws)
    if sts_refuses:
        real = botocore.client.BaseClient._make_api_call

        def refuse(client, operation, params):
            if operation == "AssumeRole":
                raise botocore.exceptions.ClientError(
                    {"Error": {"Code": "ValidationError", "Message": STS_REFUSAL}}, operation)
            return real(client, operation, params)

        monkeypatch.setattr(botocore.client.BaseClient, "_make_api_call", refuse)
    with pytest.raises(SystemExit) as ended:
        run_main(monkeypatch, kt._portal_hop, "kt-portal-hop", REGION, role, endpoint, tables[1])
    assert ended.value.code == 1
    line = "**Error** role_arn %s: %s" % (role, cause)
    assert capsys.readouterr() == ("", line + "\n")
    assert messages("kt.log") == [line]
    assert tables[1] not in moto_aws.describe_vpc_endpoints(VpcEndpointIds=[endpoint])["VpcEndpoints"][0][
        "RouteTableIds"]


# ---------------------------------------------------------------- quota


@pytest.fixture
def quota_client(monkeypatch):
    """A Stubber'd Service Quotas client, handed to the command through its
    `common` alias; the calls of the account access are recorded."""
    client = boto3.client("service-quotas", region_name=REGION, aws_access_key_id="x", aws_secret_access_key="x")
    stubber = Stubber(client)
    calls = []

    class Common(kt.groundwork.Common):
        @classmethod
        def get_temp_creds_for_account(cls, role_arn, region=None):
            calls.append(("creds", role_arn))
            return {"AccessKeyId": "a", "SecretAccessKey": "s", "SessionToken": "t"}

        @classmethod
        def get_sq_client_handler(cls, region, creds):
            calls.append(("client", region))
            return client

    monkeypatch.setattr(kt._limits_admin, "common", Common)
    with stubber:
        yield stubber, calls
        stubber.assert_no_pending_responses()


def quota_reply(error=None):
    quota = {"QuotaName": "EC2-VPC Elastic IPs", "Value": 5.0}
    if error:
        quota["ErrorReason"] = {"ErrorCode": "DEPENDENCY_ACCESS_DENIED_ERROR", "ErrorMessage": error}
    return {"Quota": quota}


WHEN = datetime.datetime(2026, 1, 2, 3, 4, 5)
STATUS = {"Id": "req-1", "Requester": "ops", "QuotaName": "EC2-VPC Elastic IPs", "Status": "PENDING",
          "Created": WHEN, "LastUpdated": WHEN}
STATUS_LINES = [
    "ID:           req-1",
    "Requester:    ops",
    "Quota Name:   EC2-VPC Elastic IPs",
    "Status:       PENDING",
    "Created:      %s" % WHEN,
    "Last Updated: %s" % WHEN,
]
FILED = {"Id": "req-2", "QuotaName": "EC2-VPC Elastic IPs", "Status": "PENDING"}
FILED_LINES = ["Id:         req-2", "Quota Name: EC2-VPC Elastic IPs", "Status:     PENDING"]
QUOTA_LINE = "EC2-VPC Elastic IPs: 5.0"
ERR = "ERROR: **Error** region %s: " % REGION
WARN = "WARNING: **Alert** region %s: " % REGION


def status_call(reply):
    return ("get_requested_service_quota_change", {"RequestedQuota": reply}, {"RequestId": "req-1"})


def increase_call(value):
    return ("request_service_quota_increase", {"RequestedQuota": FILED}, dict(QUOTA, DesiredValue=value))


QUOTA_CALL = ("get_service_quota", quota_reply(), QUOTA)
MISSING_REQUESTER = {k: v for k, v in STATUS.items() if k != "Requester"}


def refused(operation, params, code="NoSuchResourceException", message="no quota"):
    return ("refused", operation, params, code, message)


def refusal_text(operation, code="NoSuchResourceException", message="no quota"):
    return "An error occurred (%s) when calling the %s operation: %s" % (code, operation, message)


@pytest.fixture
def problems(monkeypatch):
    """(level, message) of every WARNING and ERROR record of the `kt` logger,
    whatever handlers the command installs."""
    seen = []
    handle = logging.Logger.handle

    def record(self, rec):
        if self.name == "kt" and rec.levelno >= logging.WARNING:
            seen.append((rec.levelname, rec.getMessage()))
        return handle(self, rec)

    monkeypatch.setattr(logging.Logger, "handle", record)
    return seen


# A console line written "ERROR: text" or "WARNING: text" is `text`, logged at
# that level; every other line is logged at INFO. A step that failed is one
# line naming the region: "**Error**" for what the status tells, "**Alert**"
# for a look-up beside a filed request. Status 1 says that the
# request the command was run for was refused: the increase request with
# --req_quota, else the quota read and the --req_id look-up. A failed look-up
# beside a request filed is a warning, so that a wrapper retrying on failure
# files nothing twice.
@pytest.mark.parametrize(
    "resource, args, calls, lines, status",
    [
        pytest.param("eip", [], [QUOTA_CALL], [QUOTA_LINE], 0, id="quota"),
        pytest.param("eip", ["--req_id", "req-1", "--req_quota", "10"],
                     [QUOTA_CALL, status_call(STATUS), increase_call(10.0)],
                     [QUOTA_LINE] + STATUS_LINES + FILED_LINES, 0, id="status-then-request"),
        pytest.param("eip", ["--req_quota", "0", "--req_id", ""], [QUOTA_CALL, increase_call(0.0)],
                     [QUOTA_LINE] + FILED_LINES, 0, id="zero-request-empty-id"),
        pytest.param("eip", [], [("get_service_quota", quota_reply("Access denied"), QUOTA)], [ERR + "Access denied"],
                     1, id="quota-error-reason"),
        pytest.param("eip", ["--req_id", "req-1", "--req_quota", "7"],
                     [QUOTA_CALL, status_call(MISSING_REQUESTER), increase_call(7.0)],
                     [QUOTA_LINE, "ID:           req-1", WARN + "the answer has no 'Requester'"] + FILED_LINES, 0,
                     id="status-lacks-field-request-filed"),
        pytest.param("eip", ["--req_quota", "7"], [refused("get_service_quota", QUOTA), increase_call(7.0)],
                     [WARN + refusal_text("GetServiceQuota")] + FILED_LINES, 0,
                     id="quota-refused-request-filed"),
        pytest.param("eip", ["--req_quota", "7"], [("get_service_quota", quota_reply("Access denied"), QUOTA),
                                                   increase_call(7.0)],
                     [WARN + "Access denied"] + FILED_LINES, 0, id="quota-error-reason-request-filed"),
        pytest.param("eip", ["--req_id", "req-1", "--req_quota", "7"],
                     [QUOTA_CALL, status_call(STATUS),
                      refused("request_service_quota_increase", dict(QUOTA, DesiredValue=7.0), "QuotaExceededException",
                              "too many requests")],
                     [QUOTA_LINE] + STATUS_LINES
                     + [ERR + refusal_text("RequestServiceQuotaIncrease", "QuotaExceededException",
                                                 "too many requests")], 1, id="request-refused"),
        pytest.param("eip", ["--req_id", "req-1"],
                     [QUOTA_CALL, refused("get_requested_service_quota_change", {"RequestId": "req-1"},
                                          "NoSuchResourceException", "no request")],
                     [QUOTA_LINE, ERR + refusal_text("GetRequestedServiceQuotaChange",
                                                          "NoSuchResourceException", "no request")], 1,
                     id="status-refused"),
        pytest.param("eip", ["--req_id", "req-1"], [QUOTA_CALL, status_call(MISSING_REQUESTER)],
                     [QUOTA_LINE, "ID:           req-1", ERR + "the answer has no 'Requester'"], 1, id="status-lacks-field"),
    ],
)
def test_quota_command(quota_client, problems, monkeypatch, capsys, resource, args, calls, lines, status):
    stubber, access = quota_client
    for call in calls:
        if call[0] == "refused":
            _, operation, params, code, message = call
            stubber.add_client_error(operation, code, message, expected_params=params)
        else:
            stubber.add_response(*call)
    try:
        run_main(monkeypatch, kt._limits_admin, "kt-limits-admin", ACCOUNT, REGION, "kt-admin", resource, *args)
        code = 0
    except SystemExit as ended:
        code = ended.code
    assert code == status
    assert access == [("creds", ROLE_ARN), ("client", REGION)]
    out = capsys.readouterr()
    assert out.out == ""
    levelled = [line.partition(": ") if line.startswith(("ERROR: ", "WARNING: ")) else ("INFO", "", line)
                for line in lines]
    assert out.err.splitlines() == [text for _, _, text in levelled]
    assert problems == [(level, text) for level, _, text in levelled if level != "INFO"]
    # Console only: both files are opened, nothing is written to them.
    assert log_text("kt.log") == "" and log_text("kt.alert.log") == ""
    assert os.path.exists("kt.log") and os.path.exists("kt.alert.log")


@pytest.mark.parametrize("args, error", [
    (["EIP", "--req_quota", "7"], "argument resource: invalid choice: 'EIP' (choose from 'eip')"),
    (["vpc"], "argument resource: invalid choice: 'vpc' (choose from 'eip')"),
    (["eip", "--req_quota", "ten"], "argument --req_quota: not a number: 'ten'"),
    (["eip", "--req_quota", "nan"], "argument --req_quota: not a number: 'nan'"),
    (["eip", "--req_quota", ""], "argument --req_quota: not a number: ''"),  # an unset shell variable
])
def test_quota_usage_errors_come_before_any_aws_call(quota_client, monkeypatch, capsys, tmp_path, args, error):
    _, access = quota_client
    with pytest.raises(SystemExit) as ended:
        run_main(monkeypatch, kt._limits_admin, "kt-limits-admin", ACCOUNT, REGION, "kt-admin", *args)
    assert ended.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: kt-limits-admin ") and err.endswith("kt-limits-admin: error: %s\n" % error), err
    assert access == [] and list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------- all three

COMMANDS = {
    "quota": (kt._limits_admin, "kt-limits-admin", [ACCOUNT, REGION, "kt-admin", "eip"]),
    "purge": (kt._purge_hop, "kt-purge-hop", [ACCOUNT, "kt-admin", REGION, "vpc-1", "10.0.0.0/8"]),
    "portal": (kt._portal_hop, "kt-portal-hop", [REGION, ROLE_ARN, "vpce-1", "rtb-1"]),
}


@pytest.mark.parametrize(
    "command, args, error",
    [
        ("quota", [], "the following arguments are required: accountId, region, role_arn, resource"),
        ("quota", [ACCOUNT, REGION, "kt-admin"], "the following arguments are required: resource"),
        ("quota", [ACCOUNT, REGION, "kt-admin", "eip", "--req_quota"], "argument --req_quota: expected one argument"),
        ("purge", [ACCOUNT, "kt-admin", REGION, "vpc-1"], "the following arguments are required: cidrs"),
        ("purge", [ACCOUNT, "kt-admin", REGION, "vpc-1", "10.0.0.0/8", "extra"], "unrecognized arguments: extra"),
        ("purge", ["--dry_run=yes", ACCOUNT, "r", REGION, "v", "c"], "argument --dry_run: ignored explicit argument 'yes'"),
        ("portal", [REGION], "the following arguments are required: role_arn, vpc_endpoint_id, route_table_id"),
        ("portal", [REGION, ROLE_ARN, "vpce-1", "rtb-1", "--force"], "unrecognized arguments: --force"),
    ],
)
def test_bad_arguments_end_with_usage(monkeypatch, capsys, command, args, error):
    module, prog, _ = COMMANDS[command]
    with pytest.raises(SystemExit) as ended:
        run_main(monkeypatch, module, prog, *args)
    assert ended.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: %s " % prog)
    assert err.endswith("%s: error: %s\n" % (prog, error))


@pytest.mark.parametrize("log_file", ["kt.log", "kt.alert.log"])
@pytest.mark.parametrize("command", sorted(COMMANDS))
def test_a_log_file_that_cannot_be_opened_is_one_line(monkeypatch, capsys, tmp_path, command, log_file):
    module, prog, args = COMMANDS[command]

    class Common(kt.groundwork.Common):
        @classmethod
        def get_temp_creds_for_account(cls, role_arn, region=None):
            raise AssertionError("no AWS call without a log")

    monkeypatch.setattr(module, "common", Common)
    (tmp_path / log_file).mkdir()
    with pytest.raises(SystemExit) as ended:
        run_main(monkeypatch, module, prog, *args)
    assert ended.value.code == 1
    assert capsys.readouterr() == ("Cannot write the log file %s: Is a directory\n" % (tmp_path / log_file), "")


@pytest.mark.parametrize("command", sorted(COMMANDS))
@pytest.mark.parametrize(
    "failure, line, status",
    [
        (botocore.exceptions.NoCredentialsError(), "**Error** region us-east-1: Unable to locate credentials", 1),
        (botocore.exceptions.EndpointConnectionError(endpoint_url="http://127.0.0.1:9"),
         '**Error** region us-east-1: Could not connect to the endpoint URL: "http://127.0.0.1:9"', 1),
        (botocore.exceptions.ClientError({"Error": {"Code": "AccessDenied", "Message": "not allowed"}}, "AssumeRole"),
         "**Error** region us-east-1: An error occurred (AccessDenied) when calling the AssumeRole operation: "
         "not allowed", 1),
        # An endpoint that does not answer as AWS (a mistyped region against an emulator).
        (botocore.parsers.ResponseParserError("Unable to parse response (syntax error), invalid XML received.\n"
                                              "b'<!doctype html>'"),
         "**Error** region us-east-1: Unable to parse response (syntax error), invalid XML received.", 1),
        (KeyboardInterrupt(), "**Error** Interrupted", 130),
    ],
)
def test_account_access_failure_is_one_line(monkeypatch, capsys, command, failure, line, status):
    module, prog, args = COMMANDS[command]

    class Common(kt.groundwork.Common):
        @classmethod
        def get_temp_creds_for_account(cls, role_arn, region=None):
            raise failure

    monkeypatch.setattr(module, "common", Common)
    with pytest.raises(SystemExit) as ended:
        run_main(monkeypatch, module, prog, *args)
    assert ended.value.code == status
    assert capsys.readouterr().err == line + "\n"
    if command != "quota":
        assert messages("kt.log") == [line]


# ---------------------------------------------------------------- as processes


@pytest.fixture(scope="module")
def server():
    with moto_server() as url:
        ec2 = boto3.client("ec2", endpoint_url=url, region_name=REGION,
                           aws_access_key_id="testing", aws_secret_access_key="testing")
        yield url, ec2, seed(ec2)


def run(url, cwd, command, *args):
    env = dict(os.environ)
    for name in ("AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_REGION"):
        env.pop(name, None)
    env.update(aws_env(url))
    # The region is the one the command line gives.
    del env["AWS_DEFAULT_REGION"]
    argv = [os.path.join(BIN, command)] if command.startswith("kt-") else [sys.executable, "-m", command]
    return subprocess.run(argv + list(args), cwd=str(cwd), env=env, capture_output=True, text=True, timeout=120)


def test_purge_process(server, tmp_path):
    url, ec2, (vpc, tables, _) = server
    ec2.create_route(RouteTableId=tables[1], DestinationCidrBlock="100.64.0.0/10",
                     GatewayId=ec2.describe_internet_gateways()["InternetGateways"][0]["InternetGatewayId"])
    expected = ["Remove 100.64.0.0/10 from all route tables in %s:" % vpc, "  delete 100.64.0.0/10 in %s" % tables[1]]
    for form, options in (("kt-purge-hop", ["--dry_run"]), ("kt.purge_hop", [])):
        cwd = tmp_path / form
        cwd.mkdir()
        done = run(url, cwd, form, *options, ACCOUNT, "kt-admin", REGION, vpc, "100.64.0.0/10")
        assert (done.returncode, done.stdout, done.stderr) == (0, "Done\n", "")
        dry = ["Dry run: nothing is deleted; the lines below say what a run would delete"] if options else []
        assert [line.split(" ", 2)[2] for line in (cwd / "kt.log").read_text().splitlines()] == dry + expected
        assert ("100.64.0.0/10" in destinations(ec2, tables[1])) == (form == "kt-purge-hop")


def test_portal_process(server, tmp_path):
    url, ec2, (_, tables, endpoint) = server
    done = run(url, tmp_path, "kt-portal-hop", REGION, ROLE_ARN, endpoint, tables[0])
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert (tmp_path / "kt.log").read_text().endswith("- Added %s to %s\n" % (endpoint, tables[0]))

    refused = run(url, tmp_path, "kt.portal_hop", REGION, ROLE_ARN, "vpce-0000000000000000f", tables[0])
    alert = "  **Alert** %s - vpce-0000000000000000f --> Please add this entry manually\n" % tables[0]
    assert refused.returncode == 1
    assert refused.stderr.endswith(alert)
    for name in ("kt.log", "kt.alert.log"):
        assert (tmp_path / name).read_text().endswith(alert)


@pytest.mark.parametrize("command, args", [
    ("kt-purge-hop", [ACCOUNT, "kt-admin", "us-east1", "vpc-1", "10.0.0.0/8"]),
    ("kt-portal-hop", ["us-east1", ROLE_ARN, "vpce-1", "rtb-1"]),
])
def test_a_mistyped_region_is_one_line(server, tmp_path, command, args):
    done = run(server[0], tmp_path, command, *args)
    assert (done.returncode, done.stdout) == (1, ""), done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("**Error** region us-east1: "), done.stderr
    assert messages(str(tmp_path / "kt.log"))[-1] == lines[0]


# moto has no Elastic IP quota (the read is refused) and no request calls (it
# answers them with an HTML error page): each failed step is one line.
@pytest.mark.parametrize("options, lines", [
    ([], ["**Error** region us-east-1: An error occurred (NoSuchResourceException) when calling the "
          "GetServiceQuota operation"]),
    (["--req_id", "req-1"], ["**Error** region us-east-1: An error occurred (NoSuchResourceException) when calling "
                             "the GetServiceQuota operation",
                             "**Error** region us-east-1: An error occurred (500) when calling the "
                             "GetRequestedServiceQuotaChange operation"]),
    (["--req_quota", "10"], ["**Alert** region us-east-1: An error occurred (NoSuchResourceException) when calling "
                             "the GetServiceQuota operation",
                             "**Error** region us-east-1: An error occurred (500) when calling the "
                             "RequestServiceQuotaIncrease operation"]),
])
def test_quota_process_against_moto(server, tmp_path, options, lines):
    url = server[0]
    done = run(url, tmp_path, "kt.limits_admin", ACCOUNT, REGION, "kt-admin", "eip", *options)
    assert (done.returncode, done.stdout) == (1, "")
    err = done.stderr.splitlines()
    assert len(err) == len(lines) and all(line.startswith(start) for line, start in zip(err, lines)), done.stderr
    assert "<" not in done.stderr and all(len(line) < 300 for line in err), done.stderr
    assert (tmp_path / "kt.log").read_text() == "" and (tmp_path / "kt.alert.log").read_text() == ""


@pytest.mark.parametrize("command", ["kt-limits-admin", "kt-purge-hop", "kt-portal-hop", "kt-planaid"])
def test_help_writes_nothing_and_ends_with_environment_and_exit_statuses(tmp_path, command):
    import re

    done = subprocess.run([os.path.join(BIN, command), "--help"], cwd=str(tmp_path), capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("usage: %s " % command), done.stdout
    _, sep, rest = done.stdout.partition("\nenvironment:\n")
    environment, sep2, exits = rest.partition("\nexit status:\n")
    assert sep and sep2, done.stdout
    assert "AWS_ACCESS_KEY_ID" in environment and "AWS_ENDPOINT_URL" in environment
    statuses = re.findall(r"^  (\d+) ", exits, re.M)
    assert statuses[0] == "0" and statuses[-2:] == ["2", "130"] and "1" in statuses
    assert list(tmp_path.iterdir()) == []
    # What the help says of the arguments an operator gets wrong: the files by
    # the names they have in the folder, the role as the command takes it.
    words = " ".join(done.stdout.split())
    for said in HELP_SAYS.get(command, []):
        assert said in words, (said, done.stdout)
    files = re.findall(r"\S*<vpc-id>\S*", words)
    assert all(name.startswith("aws-<region>-<vpc-id>.") for name in files), files


HELP_SAYS = {
    "kt-planaid": ["aws-<region>-<vpc-id>.tf ", "aws-<region>-<vpc-id>.auto.tfvars ",
                   "aws-<region>-<vpc-id>.auto.tfvars.json ", "<file>.destroy "],
    "kt-portal-hop": ["role_arn the full ARN of the role to assume (arn:aws:iam::<account>:role/<name>)"],
    "kt-limits-admin": ["role_arn the name of the role to assume in the account (not an ARN)"],
}
