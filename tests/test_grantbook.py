"""The IAM policy service against moto's IAM and STS (in-process)."""
import json
import logging

import boto3
import botocore.exceptions
import pytest
from moto import mock_aws

import kt.grantbook
import kt.groundwork
from kt.grantbook import MAX_VERSIONS, IAMException, IAMService

ACCOUNT = "123456789012"
POLICY_ARN = "arn:aws:iam::%s:policy/quorvel-app-policy" % ACCOUNT


def statement(sid, action="s3:GetObject"):
    out = {"Effect": "Allow", "Action": action, "Resource": "*"}
    if sid is not None:
        out["Sid"] = sid
    return out


def document(*statements):
    return json.dumps({"Version": "2012-10-17", "Statement": list(statements)})


@pytest.fixture
def iam(monkeypatch):
    for name, value in (("AWS_ACCESS_KEY_ID", "testing"), ("AWS_SECRET_ACCESS_KEY", "testing"),
                        ("AWS_DEFAULT_REGION", "us-east-1")):
        monkeypatch.setenv(name, value)
    monkeypatch.delenv("AWS_ENDPOINT_URL", raising=False)
    with mock_aws():
        client = boto3.client("iam")
        client.create_policy(
            PolicyName="quorvel-app-policy", PolicyDocument=document(statement("Base"), statement("Keep"))
        )
        yield client


def add_versions(client, count, doc=None):
    """Adds `count` non-default versions after the first."""
    for i in range(count):
        client.create_policy_version(
            PolicyArn=POLICY_ARN, PolicyDocument=doc or document(statement("Old%d" % i)), SetAsDefault=False
        )


def versions(client):
    return [v["VersionId"] for v in client.list_policy_versions(PolicyArn=POLICY_ARN)["Versions"]]


def default_statements(client):
    policy = client.get_policy(PolicyArn=POLICY_ARN)["Policy"]
    version = client.get_policy_version(PolicyArn=POLICY_ARN, VersionId=policy["DefaultVersionId"])
    return version["PolicyVersion"]["Document"]["Statement"]


def service(account_id=ACCOUNT):
    return IAMService({"account_id": account_id, "role_name": "kt-admin"})


def test_module_interface():
    assert MAX_VERSIONS == 5
    assert issubclass(IAMException, Exception)
    svc = IAMService({"account_id": 123456789012, "role_name": "r"})
    assert svc._policy_arn == POLICY_ARN
    assert svc._session is None


@pytest.mark.parametrize(
    "sid, map_sid, expected",
    [
        ("Arg", None, "Arg"),
        ("Arg", "Map", "Arg"),  # the argument overwrites the map's entry
        ("", "Map", "Map"),  # an empty argument falls back to the map
        (None, "Map", "Map"),
    ],
)
def test_add_makes_new_default_version(iam, sid, map_sid, expected):
    permissions = statement(map_sid, action="ec2:*")
    result = service().add_permissions(permissions, sid)
    assert result.version_id == "v2" and result.is_default_version
    assert permissions["Sid"] == expected
    assert default_statements(iam) == [statement("Base"), statement("Keep"), dict(statement(None, "ec2:*"), Sid=expected)]
    assert versions(iam) == ["v1", "v2"]


@pytest.mark.parametrize("sid", ["Base", "Base-in-map"])
def test_add_refuses_sid_of_default_version(iam, sid, caplog):
    permissions = statement("Base") if sid == "Base-in-map" else statement("Mine")
    result = service().add_permissions(permissions, None if sid == "Base-in-map" else "Base")
    assert result is False
    assert "IAM Policy already exists with SID: Base" in caplog.text
    assert permissions["Sid"] == ("Base" if sid == "Base-in-map" else "Mine")
    assert versions(iam) == ["v1"]


def test_sid_only_in_older_version_does_not_count(iam):
    add_versions(iam, 1, document(statement("Gone")))
    svc = service()
    assert svc.remove_permissions("Gone") is False
    assert svc.add_permissions(statement(None), "Gone").version_id == "v3"


def test_add_without_sid_refused_when_default_has_statement_without_sid(iam):
    iam.create_policy_version(PolicyArn=POLICY_ARN, PolicyDocument=document(statement(None)), SetAsDefault=True)
    assert service().add_permissions(statement(None)) is False


@pytest.mark.parametrize("older", [0, 3], ids=["below-limit", "at-limit"])
@pytest.mark.parametrize(
    "op, message",
    [
        ("add", "Add permission failed: the permission statement has no Sid"),
        ("remove", "Permission removal failed: removing SID 'Only' would leave the policy without any statement"),
    ],
    ids=["add-without-sid", "remove-only-statement"],
)
def test_a_change_iam_refuses_is_refused_before_any_version_is_deleted(iam, caplog, older, op, message):
    # IAM refuses a statement with "Sid": null and a document without
    # statements; at the limit the oldest version would be gone for nothing.
    add_versions(iam, older)
    iam.create_policy_version(PolicyArn=POLICY_ARN, PolicyDocument=document(statement("Only")), SetAsDefault=True)
    before = versions(iam)
    permissions = statement(None)
    svc = service()
    if op == "add":
        result = svc.add_permissions(permissions, delete_oldest=True)
    else:
        result = svc.remove_permissions("Only", delete_oldest=True)
    assert result is False
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.levelno >= logging.WARNING] == [
        ("ERROR", message)]
    assert versions(iam) == before and len(before) == older + 2
    assert default_statements(iam) == [statement("Only")]
    assert permissions == statement(None)


def test_four_versions_need_no_pruning(iam):
    add_versions(iam, 3)
    service().add_permissions(statement("New"))
    assert versions(iam) == ["v1", "v2", "v3", "v4", "v5"]


@pytest.mark.parametrize("default, deleted", [("v5", "v1"), ("v1", "v2")])
@pytest.mark.parametrize("op", ["add", "remove"])
def test_at_limit_deletes_oldest_non_default_version(iam, caplog, default, deleted, op):
    add_versions(iam, 4, document(statement("Base"), statement("X")))
    iam.set_default_policy_version(PolicyArn=POLICY_ARN, VersionId=default)
    svc = service()
    caplog.set_level(logging.INFO, logger="kt.grantbook")
    if op == "add":
        result = svc.add_permissions(statement("New"), delete_oldest=True)
    else:
        result = svc.remove_permissions("Base", delete_oldest=True)
    assert result.is_default_version
    left = [v for v in ["v1", "v2", "v3", "v4", "v5"] if v != deleted]
    assert versions(iam) == left + ["v6"]
    assert "Max number of policy versions exceeded." in caplog.text
    assert "Deleting oldest policy version: iam.PolicyVersion(arn='%s', version_id='%s')" % (
        POLICY_ARN, deleted) in caplog.text


@pytest.mark.parametrize(
    "op, message",
    [
        ("add", "Add permission failed: Max policies reached and deletion of oldest policy not enabled"),
        ("remove", "Permission removal failed: Max policies reached and deletion of oldest policy not enabled"),
    ],
)
def test_at_limit_refuses_without_delete_oldest(iam, caplog, op, message):
    add_versions(iam, 4)
    permissions = statement("Keep")
    svc = service()
    result = svc.add_permissions(permissions, "New") if op == "add" else svc.remove_permissions("Base")
    assert result is False
    assert message in caplog.text
    assert versions(iam) == ["v1", "v2", "v3", "v4", "v5"]
    assert permissions["Sid"] == "Keep"


def test_remove_takes_statement_out_of_new_version(iam):
    iam.create_policy_version(
        PolicyArn=POLICY_ARN, PolicyDocument=document(statement("A"), statement("B"), statement("C")), SetAsDefault=True
    )
    svc = service()
    assert svc.remove_permissions("B").version_id == "v3"
    assert default_statements(iam) == [statement("A"), statement("C")]
    assert versions(iam) == ["v1", "v2", "v3"]


def test_single_statement_document_is_edited_as_a_list(iam):
    iam.create_policy_version(
        PolicyArn=POLICY_ARN,
        PolicyDocument=json.dumps({"Version": "2012-10-17", "Statement": statement("One")}),
        SetAsDefault=True,
    )
    svc = service()
    assert svc.add_permissions(statement("Two"))
    assert default_statements(iam) == [statement("One"), statement("Two")]


def test_credentials_once_for_resource_anew_for_client(iam, monkeypatch):
    calls = []
    base = kt.groundwork.Common

    class Counting(base):
        @classmethod
        def get_temp_creds_for_account(cls, role_arn):
            calls.append(role_arn)
            return base.get_temp_creds_for_account(role_arn)

    monkeypatch.setattr(kt.grantbook, "common", Counting)
    svc = service()
    svc.add_permissions(statement("A"))
    svc.remove_permissions("A")
    assert calls == ["arn:aws:iam::%s:role/kt-admin" % ACCOUNT]
    assert svc.iam_client.list_policies(Scope="Local")["Policies"][0]["Arn"] == POLICY_ARN
    svc.iam_client
    assert len(calls) == 3


BIG = ["s3:GetObject%04d" % i for i in range(400)]  # some 6,400 characters


@pytest.mark.parametrize(
    "bad, cause",
    [
        ({"Effect": None}, "its Effect must be Allow or Deny, not None"),
        ({"Effect": "allow"}, "its Effect must be Allow or Deny, not allow"),
        ({"Action": None}, "it needs one of Action and NotAction"),
        ({"NotAction": "s3:PutObject"}, "it needs one of Action and NotAction"),
        ({"Resource": None}, "it needs one of Resource and NotResource"),
        ({"Sid": "read-only"}, "its Sid read-only may hold only letters and digits"),
        ({"Action": BIG}, "more than the 6144 characters IAM allows"),
    ],
    ids=["no Effect", "lower-case Effect", "no Action", "Action and NotAction", "no Resource", "Sid with a dash",
         "over the size limit"],
)
def test_a_statement_iam_refuses_is_refused_before_the_oldest_version_is_pruned(iam, caplog, bad, cause):
    add_versions(iam, 4)
    before = versions(iam)
    permissions = dict(statement("New"), **bad)
    permissions = {k: v for k, v in permissions.items() if v is not None}
    kept = dict(permissions)
    result = service().add_permissions(permissions, delete_oldest=True)
    assert result is False
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(errors) == 1 and errors[0].startswith("Add permission failed: ") and cause in errors[0], errors
    assert versions(iam) == before
    assert permissions == kept


def sized_statement(size):
    """A statement "New" whose policy document, after the two statements of
    the default version, has exactly `size` characters without white space."""
    def chars(extra):
        new = dict(statement("New", "s3:GetObject" + "x" * extra))
        doc = {"Version": "2012-10-17", "Statement": [statement("Base"), statement("Keep"), new]}
        return new, len("".join(json.dumps(doc).split()))

    _, base = chars(0)
    new, total = chars(size - base)
    assert total == size
    return new


@pytest.mark.parametrize("size, made", [(6144, True), (6145, False)])
def test_the_policy_size_limit_at_its_edge(iam, caplog, size, made):
    add_versions(iam, 4)  # at the limit: the oldest version goes for a new one
    before = versions(iam)
    permissions = sized_statement(size)
    result = service().add_permissions(permissions, delete_oldest=True)
    if made:
        assert result.is_default_version
        assert versions(iam) == ["v1", "v3", "v4", "v5", "v6"]
        assert default_statements(iam)[-1] == permissions
    else:
        assert result is False
        assert versions(iam) == before  # nothing pruned for a version IAM would refuse
        errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
        assert errors == ["Add permission failed: the new policy document would have 6145 characters (white space "
                          "not counted), more than the 6144 characters IAM allows"]


@pytest.mark.parametrize("failure", ["refused by IAM", "interrupted"])
def test_a_version_pruned_for_a_new_one_that_is_not_made_is_put_back(iam, caplog, failure):
    # IAM refuses what kt does not check (here an action without a service
    # prefix) only once the oldest version is gone; Ctrl-C may come while the
    # new version is being made. Either way the deleted document comes back.
    add_versions(iam, 4)
    oldest = iam.get_policy_version(PolicyArn=POLICY_ARN, VersionId="v2")["PolicyVersion"]["Document"]
    caplog.set_level(logging.INFO, logger="kt.grantbook")
    svc = service()
    permissions = statement("New", action="s3")
    if failure == "interrupted":
        permissions = statement("New")
        svc._session = boto3.session.Session()
        stops = []

        def ctrl_c(**kwargs):
            if not stops:
                stops.append(1)
                raise KeyboardInterrupt

        svc._session.events.register("before-call.iam.CreatePolicyVersion", ctrl_c)
    expected = (KeyboardInterrupt, None) if failure == "interrupted" else (
        botocore.exceptions.ClientError, "MalformedPolicyDocument")
    with pytest.raises(expected[0], match=expected[1]):
        svc.add_permissions(permissions, delete_oldest=True)
    assert versions(iam) == ["v1", "v3", "v4", "v5", "v6"]
    back = iam.get_policy_version(PolicyArn=POLICY_ARN, VersionId="v6")["PolicyVersion"]
    assert back["Document"] == oldest and not back["IsDefaultVersion"]
    assert default_statements(iam) == [statement("Base"), statement("Keep")]
    assert "the deleted version v2 is put back as v6" in caplog.text
