"""Fixtures shared by the AWS service-layer and AWS common-module tests.

Every AWS call goes to moto in-process, with fake credentials and a region set
in the environment, so nothing can reach a real account.
"""
import logging

import botocore.client
import pytest

FAKE_ENV = {
    "AWS_ACCESS_KEY_ID": "testing",
    "AWS_SECRET_ACCESS_KEY": "testing",
    "AWS_SECURITY_TOKEN": "testing",
    "AWS_SESSION_TOKEN": "testing",
    "AWS_DEFAULT_REGION": "us-east-1",
}

# Operations that read only; every other one changes something.
READ_PREFIXES = ("Describe", "Get", "List", "Head", "Search", "AssumeRole")


@pytest.fixture
def aws_env(monkeypatch, tmp_path):
    for name in ("AWS_PROFILE", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL_EC2",
                 "AWS_ENDPOINT_URL_STS", "AWS_ROLE_ARN", "AWS_WEB_IDENTITY_TOKEN_FILE"):
        monkeypatch.delenv(name, raising=False)
    for name, value in FAKE_ENV.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("AWS_CONFIG_FILE", str(tmp_path / "no-aws-config"))
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(tmp_path / "no-aws-credentials"))


@pytest.fixture
def moto(aws_env):
    from moto import mock_aws

    with mock_aws():
        yield


@pytest.fixture
def api_calls(monkeypatch):
    """Every AWS operation any client makes, by name, in order."""
    calls = []
    original = botocore.client.BaseClient._make_api_call

    def record(client, operation, params):
        calls.append(operation)
        return original(client, operation, params)

    monkeypatch.setattr(botocore.client.BaseClient, "_make_api_call", record)
    return calls


def changing(calls):
    return [c for c in calls if not c.startswith(READ_PREFIXES)]


class Lines(list):
    """(level name, message) of every record under the `kt` logger."""

    def at(self, level):
        return [m for lvl, m in self if lvl == level]

    def texts(self):
        return [m for _, m in self]


@pytest.fixture
def lines():
    captured = Lines()

    class Catch(logging.Handler):
        def emit(self, record):
            captured.append((record.levelname, record.getMessage()))

    handler = Catch(level=logging.DEBUG)
    logger = logging.getLogger("kt")
    old_level = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    yield captured
    logger.removeHandler(handler)
    logger.setLevel(old_level)


@pytest.fixture
def Aws(monkeypatch):
    """The class Aws, with its dry-run flag put back after the test."""
    import kt.aws

    monkeypatch.setattr(kt.aws.Aws, "DryRun", False)
    return kt.aws.Aws

